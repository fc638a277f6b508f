// Water survival: when a bot counts as in water or back on dry ground, and how it gets out.

#include <algorithm>
#include <cmath>

#include "server/bots/controller/simple_bot_brain.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using MA = MovementAffordance;

// Floor, not a bare cast, keeps negative coordinates in the right column: -0.5 gives -1, while a
// cast would give 0.
int column(double v) {
    return static_cast<int>(std::floor(v));
}

}  // namespace

// The wade flag settles it at once. Otherwise the surface near the body must have its support at
// WATER_SUPPORT_Z or a larger z, and lie within the release height of the body.
bool SimpleBotBrain::_water_contact(const PlayerSnapshot& observer) const {
    if (observer.wade) return true;
    const Vector3& p = observer.position;
    const auto found = world.surface(column(p.x), column(p.y), p.z, 3, 2, true);
    return found && found->support_z >= nav::WATER_SUPPORT_Z &&
           std::abs(found->position().z - p.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

// Not the negation of _water_contact. With no surface near and both flags unset, both return
// false; a bot that is wading and grounded gets true from both. Callers must not derive one from
// the other.
bool SimpleBotBrain::_landed_on_dry_surface(const PlayerSnapshot& observer) const {
    if (observer.grounded) return true;
    const Vector3& p = observer.position;
    const auto found = world.surface(column(p.x), column(p.y), p.z, 3, 2, false);
    return found && found->support_z < nav::WATER_SUPPORT_Z &&
           std::abs(found->position().z - p.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

// Joins the blocked edges with the shores marked by failed exits. It also changes the state,
// because lapsed shores are dropped first.
nav::EdgeSet SimpleBotBrain::_water_exclusions(_BotState& state, double now) {
    // A shore whose expiry equals `now` is already dropped: one marked at 100 s expires at 130 s
    // and no longer counts at exactly 130.
    std::erase_if(state.water_failed_shores,
                  [now](const auto& shore) { return shore.first <= now; });
    nav::EdgeSet out;
    for (const auto& [edge, expiry] : state.blocked_edges) out.insert(edge);
    for (const auto& [expiry, edges] : state.water_failed_shores)
        out.insert(edges.begin(), edges.end());
    return out;
}

// Blocks the edge behind a step and resets the progress watch, so the next step is measured afresh
// instead of inheriting an old stall time.
void SimpleBotBrain::_block_water_step(_BotState& state, const PlayerSnapshot& observer,
                                       const nav::RouteStep& step, double now) {
    std::optional<EdgeKey> edge = step.entry_edge;
    // A step without an entry edge gets one from the surfaces nearest the body and the waypoint.
    // If either lookup finds nothing, no edge is blocked, but the watch below is still reset.
    if (!edge) {
        const Vector3& p = observer.position;
        const auto from = world.surface(column(p.x), column(p.y), p.z, 8, 2, true);
        const auto to = world.surface(column(step.waypoint.x), column(step.waypoint.y),
                                      step.waypoint.z, 8, 2, true);
        if (from && to) edge = EdgeKey{from->node(), to->node()};
    }
    if (edge) _remember_blocked_edge(state, *edge, now, _WATER_BLOCKED_EDGE_SECONDS);
    state.water_step_key.reset();
    state.water_landing_step.reset();
    state.water_best_distance = INF;
    state.water_progress_at = now;
}

// Roams for a shore. The direction of each step found is saved as the next search heading, so
// successive calls carry on along the same course; the view direction serves only when no heading
// is saved.
std::optional<BotIntent> SimpleBotBrain::_water_search_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state, double now) {
    const Vector3 heading =
        state.water_search_heading ? *state.water_search_heading : observer.orientation;
    const auto step =
        world.water_roam_step(observer.position, heading, _water_exclusions(state, now));
    // Returning here leaves the saved heading as it was.
    if (!step) return std::nullopt;
    const Vector3& body = observer.position;
    state.water_search_heading =
        _normalized_xy(step->waypoint.x - body.x, step->waypoint.y - body.y);
    _IntentArgs args;
    args.movement.direction = *state.water_search_heading;
    args.movement.sprint = true;
    args.movement.affordance = MA::SWIM;
    args.look = LookIntent{step->waypoint, false, -1, 0, 0.0};
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::SURVIVAL;
    args.debug_goal = step->waypoint;
    args.debug_role = "water_search_shore";
    return _intent(frame, std::move(args));
}

// Order matters: first a search that has moved far enough is ended, then a running search may
// answer, and only then is the given step, or the lack of one, handled. `forced` means the present
// way out has to be given up, so it skips the running search and starts a new one.
BotIntent SimpleBotBrain::_water_intent(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer,
                                        const std::optional<nav::RouteStep>& step, double now,
                                        bool forced) {
    // at() throws when there is no entry, so the state for this player and generation must exist
    // before the call.
    _BotState& state = _states.at({observer.player_id, observer.generation});
    const Vector3& body = observer.position;
    // Stays empty once the water goal is reached or during recovery, so the bank lookups are then
    // not drawn towards the goal.
    std::optional<Vector3> preferred;
    if (state.goal && !state.water_goal_reached && !state.water_recovery)
        preferred = state.goal->position;

    // Six units of horizontal travel end a search before its time is up. A search begun at x = 10
    // stops at x = 16 if y is unchanged.
    if (state.water_search_origin && _planar_distance(*state.water_search_origin, body) >= 6.0) {
        state.water_search_until = 0.0;
        state.water_search_origin.reset();
    }
    const bool searching = now < state.water_search_until;
    std::optional<Vector3> failed_heading;
    // Must be read before _start_water_search overwrites the heading. A heading from a search that
    // has run out is not carried over.
    if (forced && searching) failed_heading = state.water_search_heading;
    // If the search finds no step, control falls through to the ordinary exit below.
    if (searching && !forced) {
        if (auto intent = _water_search_intent(frame, observer, state, now)) return *intent;
    }
    if (forced) _start_water_search(observer, state, step, failed_heading, now);
    if (!step)
        return _water_no_step_intent(frame, observer, state, preferred, failed_heading, forced,
                                     now);
    return _water_step_intent(frame, observer, state, *step, forced, now);
}

// A survival intent that only holds the weapon, towards `goal`.
BotIntent SimpleBotBrain::_water_survival_intent(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer,
                                                 const Vector3& goal, const std::string& role) {
    // Movement and look are left at their defaults; `goal` goes out as debug_goal and steers
    // nothing here.
    _IntentArgs args;
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::SURVIVAL;
    args.debug_goal = goal;
    args.debug_role = role;
    return _intent(frame, std::move(args));
}

// A forced exit starts a search: a heading across the failed step and the shore edges around
// the last bank marked failed for 30 s.
void SimpleBotBrain::_start_water_search(const PlayerSnapshot& observer, _BotState& state,
                                         const std::optional<nav::RouteStep>& step,
                                         const std::optional<Vector3>& failed_heading, double now) {
    const Vector3& body = observer.position;
    state.water_search_until = now + 8.0;
    state.water_search_origin = body;
    if (step) {
        // Points from the waypoint back to the body, directly away from the failed step.
        Vector3 heading = _normalized_xy(body.x - step->waypoint.x, body.y - step->waypoint.y);
        if (step->affordance == MA::WALK || step->affordance == MA::SWIM) {
            // Parity sends some bots left and others right, and one bot keeps its side while both
            // numbers stay the same. With the body at (10, 10) and the waypoint at (14, 10), away
            // is (-1, 0); an odd sum turns it to (0, -1), an even one to (0, 1).
            const bool odd = (observer.player_id + observer.generation) % 2 != 0;
            heading =
                odd ? Vector3{-heading.y, heading.x, 0.0} : Vector3{heading.y, -heading.x, 0.0};
        }
        state.water_search_heading = heading;
    } else {
        // A heading left from an earlier search must not steer this one.
        state.water_search_heading.reset();
    }
    // Overrides the heading chosen above with a quarter turn from the one that just failed.
    // Repeated failures with no search step between them go round: (1, 0), (0, 1), (-1, 0), (0,
    // -1).
    if (failed_heading)
        state.water_search_heading = Vector3{-failed_heading->y, failed_heading->x, 0.0};
    // A bank noted less than 30 s ago is the centre of the marked shore; an older one gives way to
    // the body's own position.
    const Vector3 around = state.water_last_bank && now - state.water_last_bank->first < 30.0
                               ? state.water_last_bank->second
                               : body;
    state.water_failed_shores.emplace_back(now + 30.0, world.water_shore_edges(around));
    // New entries go in at the back, so the cap discards the oldest shore first.
    while (state.water_failed_shores.size() > _MAX_FAILED_SHORES)
        state.water_failed_shores.pop_front();
}

// No water step: the nearest assisted bank, else a search, else a swim towards the goal.
BotIntent SimpleBotBrain::_water_no_step_intent(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BotState& state,
                                                const std::optional<Vector3>& preferred,
                                                const std::optional<Vector3>& failed_heading,
                                                bool forced, double now) {
    const Vector3& body = observer.position;
    const auto survival = [&](const Vector3& goal, const std::string& role) {
        return _water_survival_intent(frame, observer, goal, role);
    };
    // No step is being followed now, so nothing of the last one's progress may count against the
    // next.
    state.water_landing_step.reset();
    state.water_step_key.reset();
    state.water_best_distance = INF;
    state.water_progress_at = now;
    // The forced lookup leaves out the failed shores. _start_water_search has just marked the
    // edges around here, and with them excluded the very bank that has to be blocked could go
    // unfound.
    nav::EdgeSet plain;
    for (const auto& [edge, expiry] : state.blocked_edges) plain.insert(edge);
    const auto bank =
        world.assisted_water_step(body, preferred, forced ? plain : _water_exclusions(state, now));
    // Noted for a later forced exit, which centres its failed shore on this bank.
    if (bank) state.water_last_bank = std::make_pair(now, bank->waypoint);
    if (forced && bank) {
        // Without a failed heading the search leaves straight away from the bank; otherwise the
        // quarter turn already set is kept.
        if (!failed_heading)
            state.water_search_heading =
                _normalized_xy(body.x - bank->waypoint.x, body.y - bank->waypoint.y);
        _block_water_step(state, observer, *bank, now);
        return survival(bank->waypoint, "water_exit:cycle_blocked");
    }
    if (bank) return _water_bank_exit(frame, observer, state, *bank, preferred, now);
    // A step found here renews the search: eight more seconds, with the six-unit limit measured
    // from the present position.
    if (auto intent = _water_search_intent(frame, observer, state, now)) {
        state.water_search_until = now + 8.0;
        state.water_search_origin = body;
        return *intent;
    }
    _IntentArgs args;
    // Without a preferred goal, direction and look keep their defaults, and the swim intent still
    // goes out.
    if (preferred) {
        args.movement.direction = _normalized_xy(preferred->x - body.x, preferred->y - body.y);
        args.look = LookIntent{*preferred, false, -1, 0, 0.0};
    }
    args.movement.sprint = true;
    args.movement.affordance = MA::SWIM;
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::SURVIVAL;
    args.debug_goal = preferred;
    args.debug_role = "water_no_route";
    return _intent(frame, std::move(args));
}

// A bank in reach: a block to step up on, else a breach dug into it, else its edge is blocked.
BotIntent SimpleBotBrain::_water_bank_exit(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, _BotState& state,
                                           const nav::RouteStep& found,
                                           const std::optional<Vector3>& preferred, double now) {
    const Vector3& body = observer.position;
    const nav::RouteStep* bank = &found;
    const auto survival = [&](const Vector3& goal, const std::string& role) {
        return _water_survival_intent(frame, observer, goal, role);
    };
    // Both are needed, a block in stock and the block tool in the loadout; otherwise no build cell
    // is looked up.
    const bool carries_blocks =
        observer.blocks >= 1 && std::find(observer.loadout.begin(), observer.loadout.end(),
                                          retail::BLOCK_TOOL) != observer.loadout.end();
    const auto cell = carries_blocks ? world.jump_build_cell(body) : std::nullopt;
    // While the build interval is still running, control goes on to the breach below.
    if (cell && now >= state.next_water_build_at) {
        // _water_bridge_intent reads the same timer, so a step built here also holds back a bridge
        // line.
        state.next_water_build_at = now + _BRIDGE_BUILD_INTERVAL;
        const Vector3 target{double((*cell)[0]), double((*cell)[1]), double((*cell)[2])};
        _IntentArgs args;
        args.movement.direction =
            _normalized_xy(bank->waypoint.x - body.x, bank->waypoint.y - body.y);
        args.movement.jump = true;
        args.movement.affordance = MA::BUILD_STEP;
        args.action.kind = BotActionKind::BUILD;
        args.action.tool_id = retail::BLOCK_TOOL;
        args.action.position = target;
        args.look = LookIntent{target, false, -1, 0, 0.0};
        args.tool_id = retail::BLOCK_TOOL;
        args.priority = BotIntentPriority::SURVIVAL;
        args.debug_goal = bank->waypoint;
        args.debug_role = "water_bank_build_step";
        return _intent(frame, std::move(args));
    }
    if (const auto profile = _dig_profile(observer)) {
        const auto breach =
            world.water_bank_breach(body, *profile, preferred, _water_exclusions(state, now));
        if (breach && breach->breach) {
            // The breach intent needs a goal. The bot's own is used if there is one, else a local
            // goal placed at the bank.
            _Goal dig_goal;
            if (state.goal) {
                dig_goal = *state.goal;
            } else {
                dig_goal.key = {"water_bank"};
                dig_goal.position = bank->waypoint;
                dig_goal.role = "water_bank";
                dig_goal.arrival_radius = 1.0;
            }
            const Vector3 target = breach->breach->target();
            // Recognises that the last dig at this same target was refused: a melee action, not
            // accepted, at most 0.8 s old and within 0.25 of the target. At now = 20.0, a refusal
            // at 19.5 that lies 0.2 away matches; one at 19.0 is too old.
            if (observer.last_action_kind == "melee" && !observer.last_action_accepted &&
                observer.last_action_position && observer.last_action_at <= now &&
                now - observer.last_action_at <= 0.8 &&
                std::sqrt(_distance_squared(*observer.last_action_position, target)) <= 0.25) {
                // Blocked edges are part of _water_exclusions, so the next breach lookup is told
                // to leave this one out.
                _remember_blocked_edge(state, {breach->breach->source, breach->breach->destination},
                                       now, _WATER_BLOCKED_EDGE_SECONDS);
                _clear_route(state, now);
                state.water_step_key.reset();
                state.water_landing_step.reset();
                state.water_best_distance = INF;
                state.water_progress_at = now;
                // From now on _water_intent passes no preferred goal, which frees the choice of
                // bank.
                state.water_recovery = true;
                return survival(bank->waypoint, dig_goal.role + ":water_breach_rejected");
            }
            state.water_breach_target = breach->breach->target_cell;
            return _breach_intent(frame, observer, state, dig_goal, *breach, now);
        }
    }
    // Neither a block nor a breach was possible, so this bank's edge is blocked to let a later
    // lookup offer another.
    _block_water_step(state, observer, *bank, now);
    return survival(bank->waypoint, "water_bank:unusable_edge");
}

// Towards the step's waypoint, with its progress watched; a stalled or forced step is blocked.
BotIntent SimpleBotBrain::_water_step_intent(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             const nav::RouteStep& route_step, bool forced,
                                             double now) {
    const Vector3& body = observer.position;
    const nav::RouteStep* step = &route_step;
    const auto survival = [&](const Vector3& goal, const std::string& role) {
        return _water_survival_intent(frame, observer, goal, role);
    };
    const Vector3& w = step->waypoint;
    // The key holds whole columns and the support level, so a waypoint shifting inside one cell
    // does not restart the stall timer: x = 12.1 and x = 12.8 both give column 12.
    const _WaterStepKey key{column(w.x), column(w.y), nav::expected_support(w.z),
                            std::string(to_string(step->affordance))};
    const double d = _planar_distance(body, w);
    if (forced) {
        _block_water_step(state, observer, *step, now);
        return survival(w, "water_exit:cycle_blocked");
    }
    // A different step starts its own measurement; the old best distance says nothing about it.
    if (!state.water_step_key || !(*state.water_step_key == key)) {
        state.water_step_key = key;
        state.water_best_distance = d;
        state.water_progress_at = now;
    } else if (d + 0.35 < state.water_best_distance) {
        // Progress counts only when the best distance is beaten by more than 0.35. From a best of
        // 5.0, 4.7 is not enough but 4.6 is. Smaller gains leave the best untouched, so slow
        // progress adds up while swaying back and forth does not hold off the stall.
        state.water_best_distance = d;
        state.water_progress_at = now;
    } else if (now - state.water_progress_at >= _WAYPOINT_STALL_SECONDS) {
        _block_water_step(state, observer, *step, now);
        return survival(w, "water_exit:edge_blocked");
    }
    const bool jump = step->affordance == MA::JUMP;
    if (jump) {
        // Only a jump is treated as a landing on a bank. The bank noted here is what
        // _start_water_search centres on if the exit fails soon after.
        state.water_landing_step = *step;
        state.water_last_bank = std::make_pair(now, w);
    } else {
        state.water_landing_step.reset();
    }
    _IntentArgs args;
    args.movement.direction = _normalized_xy(w.x - body.x, w.y - body.y);
    args.movement.jump = jump;
    args.movement.sprint = true;
    // Whatever is not a jump goes out as a swim, even a step whose own affordance is WALK.
    args.movement.affordance = jump ? MA::JUMP : MA::SWIM;
    args.look = LookIntent{w, false, -1, 0, 0.0};
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::SURVIVAL;
    args.debug_goal = w;
    args.debug_path = {body, w};
    args.debug_role = "water_exit";
    // A jump has to keep its line to the bank, so crowd adjustment applies to swimming alone.
    args.crowd_adjust = !jump;
    return _intent(frame, std::move(args));
}

// Lays a line of blocks towards the goal. An empty result means no bridge is possible or sensible
// now, and the caller must move the bot some other way.
std::optional<BotIntent> SimpleBotBrain::_water_bridge_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state, const _Goal& goal,
                                                              double now) {
    const bool has_block_tool = std::find(observer.loadout.begin(), observer.loadout.end(),
                                          retail::BLOCK_TOOL) != observer.loadout.end();
    if (!has_block_tool || observer.blocks < 1 || !observer.grounded) return std::nullopt;
    const Vector3& body = observer.position;
    const Vector3 direction = _normalized_xy(goal.position.x - body.x, goal.position.y - body.y);
    // The count is capped while still 64 bits wide, so the narrowing to int cannot overflow.
    const int blocks = static_cast<int>(std::min<std::int64_t>(observer.blocks, 1000));
    // With 9 blocks the line may use 6, with 4 it may use 4.
    const int most = std::min(6, blocks);
    std::string line_role = "bridge_builder";
    auto line = world.water_bridge_line(body, direction, most, blocks + 1);
    if (!line) {
        // Widening a narrow bridge is tried only when no new line is found, and the role records
        // which of the two it was.
        line = world.narrow_bridge_shoulder_line(body, direction, most);
        line_role = "bridge_widener";
    }
    if (!line) return std::nullopt;
    const auto& [start, end] = *line;
    // A refused line is not tried again from the same cell for a while.
    if (observer.last_action_kind == "build_line" && !observer.last_action_accepted &&
        observer.last_action_position && now - observer.last_action_at < 10.0 &&
        std::lround(observer.last_action_position->x) == start[0] &&
        std::lround(observer.last_action_position->y) == start[1] &&
        std::lround(observer.last_action_position->z) == start[2])
        return std::nullopt;
    // Both ends are included, hence the extra one: from (10, 5, 60) to (13, 5, 60) costs 4 blocks.
    // A slanted line costs the length of its longest axis.
    const int cost = std::max({std::abs(end[0] - start[0]), std::abs(end[1] - start[1]),
                               std::abs(end[2] - start[2])}) +
                     1;
    if (blocks < cost) return std::nullopt;
    const Vector3 from{double(start[0]), double(start[1]), double(start[2])};
    const Vector3 to{double(end[0]), double(end[1]), double(end[2])};
    _IntentArgs args;
    // No direction is set, so the bot crouches in place of walking on while it builds.
    args.movement.crouch = true;
    args.movement.affordance = MA::BUILD_BRIDGE;
    args.look = LookIntent{to, false, -1, 0, 0.0};
    args.tool_id = retail::BLOCK_TOOL;
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = goal.position;
    // Until the interval has passed, the same stance goes out without an action. Returning nullopt
    // here would tell the caller that no bridge is possible.
    if (now < state.next_water_build_at) {
        args.debug_role = goal.role + ":" + line_role + "_wait";
        return _intent(frame, std::move(args));
    }
    // Set only when a line is actually sent, so waiting does not push the next build further away.
    state.next_water_build_at = now + _BRIDGE_BUILD_INTERVAL;
    args.action.kind = BotActionKind::BUILD_LINE;
    args.action.tool_id = retail::BLOCK_TOOL;
    args.action.position = from;
    args.action.end_position = to;
    args.debug_path = {body, from, to};
    args.debug_role = goal.role + ":" + line_role;
    return _intent(frame, std::move(args));
}

}  // namespace kelvarn::bots

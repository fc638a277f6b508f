// The brain's movement loop: goal commitment, progress watchdogs, segment planning under the
// planning budget, escapes, corridors, crowd detours, flight, coasting and edge steering.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/path_following.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using MA = MovementAffordance;

// Steps outside this group, such as breaches, swimming and flight, are not judged as walking in
// circles by _route_cycle_intent and get no travel points from _steer.
bool is_walking(MA a) {
    return a == MA::WALK || a == MA::CROUCH || a == MA::JUMP || a == MA::DROP;
}

// Reduces a dig profile to the tool id, which the planning and escape contexts can compare between
// decisions.
std::optional<int> dig_tool(const std::optional<dig::DigProfile>& profile) {
    if (!profile) return std::nullopt;
    return profile->tool_id;
}

// Copies each edge still held in the map and does not look at its expiry time.
nav::EdgeSet keys_of(const std::map<EdgeKey, double>& edges) {
    nav::EdgeSet out;
    for (const auto& [edge, expiry] : edges) out.insert(edge);
    return out;
}

}  // namespace

// Keeps the gaze at eye height 6 units along the heading, so the view stays level whatever the
// length or slope of the direction.
Vector3 SimpleBotBrain::_navigation_look_target(const PlayerSnapshot& observer,
                                                const Vector3& direction) {
    const Vector3 unit = _normalized_xy(direction.x, direction.y);
    return {observer.eye.x + unit.x * 6.0, observer.eye.y + unit.y * 6.0, observer.eye.z};
}

// Issues no movement, with the goal and role given for debugging. Callers use it in the decision
// where a route was dropped, and a later decision plans again.
BotIntent SimpleBotBrain::_stand(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 const _Goal& goal, BotIntentPriority priority,
                                 const std::string& role) const {
    _IntentArgs args;
    args.tool_id = _weapon_tool(observer);
    args.priority = priority;
    args.debug_goal = goal.position;
    args.debug_role = role;
    return _intent(frame, std::move(args));
}

// A chain of stages, the first of which to produce an intent ends the decision. The order matters:
// the goal is settled and waiting time credited before the watchdogs read their clocks, and the
// route is replanned before its steps are passed or followed. A caller's water_context replaces
// the observer's own wading state.
BotIntent SimpleBotBrain::_navigation_intent(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             const _Goal& offered, double now,
                                             std::optional<bool> water_context) {
    const Vector3& body = observer.position;
    // A flight in progress goes ahead of goal changes and watchdogs. When it returns nothing the
    // flight is over, and normal navigation goes on in the same decision.
    if (state.flight_step) {
        if (auto intent = _flight_intent(frame, observer, state, now)) return *intent;
    }
    const bool wading = water_context ? *water_context : observer.wade;
    const _Goal goal = _commit_navigation_goal(state, offered, body, now);
    _credit_planning_wait(state, now);

    // An escape ends on time or within 1.25 units of its target, with height counted. Clearing the
    // route as well makes the replan below aim at the real goal again.
    if (state.escape_goal &&
        (now >= state.escape_until || _distance_squared(body, *state.escape_goal) <= 1.25 * 1.25)) {
        state.escape_goal.reset();
        _clear_route(state, now);
    }

    // Copied before it is overwritten, because the step tests below need both ends of the movement
    // since the last decision.
    const std::optional<Vector3> previous_position = state.navigation_previous_position;
    state.navigation_previous_position = body;
    _move_navigation_anchors(state, body, now);
    const auto physical_edge_blocked = [&] {
        return _physical_edge_blocked(frame, observer, state, goal, now);
    };

    const double goal_distance = _planar_distance(body, goal.position);
    const int tool = _weapon_tool(observer);
    if (auto intent = _arrival_intent(frame, observer, state, goal, goal_distance, wading, tool))
        return *intent;

    if (!wading && skills) {
        const auto climb = skills->consider_stuck(observer, frame.profile, now, goal.position);
        if (auto intent = _skill_result(frame, observer, state, climb, now)) return *intent;
    }

    // Has to run in each decision that gets this far, since it also records the visited cells that
    // the circling test relies on.
    const bool circling = _navigation_revisits(state, body, goal, now);
    if (auto intent = _route_cycle_intent(frame, observer, state, goal, circling, now))
        return *intent;

    // A search still set after this call was deferred by the planner, so the bot waits. A finished
    // one has either installed a route or left none, and the stages below deal with both.
    if (state.escape_search) {
        _escape_empty_route(frame, observer, state, now);
        if (state.escape_search) return _planning_wait_intent(frame, observer, state, goal, now);
    }

    const nav::RouteStep* current =
        state.route_index < state.route.size() ? &state.route[state.route_index] : nullptr;
    // Breach steps are exempt because a digging bot stays in place on purpose.
    if (current && current->affordance != MA::BREACH &&
        now - state.navigation_window_at >= _NAVIGATION_WINDOW_SECONDS) {
        return physical_edge_blocked();
    }

    if (auto intent = _crowd_detour_intent(frame, observer, state, goal, goal_distance, now))
        return *intent;

    // A teammate already digging at the breach makes this bot queue instead of replanning around
    // it.
    if (const PlayerSnapshot* digger = _active_breach_digger(frame, observer, now))
        return _breach_assist_queue_intent(frame, observer, goal, *digger);

    // Comes before the test for an empty route because taking a new corridor clears the route, and
    // the replan below then follows the corridor at once.
    const std::optional<Vector3> corridor_goal = _corridor_segment_goal(state, observer, goal, now);

    // Gains smaller than a unit do not count: from a best of 50, 49.2 changes nothing and 48.9
    // restarts the stall clock that _corridor_segment_goal reads.
    if (goal_distance + 1.0 < state.goal_best_distance) {
        state.goal_best_distance = goal_distance;
        state.goal_progress_at = now;
    }

    std::optional<nav::RouteStep> previous_step;
    const bool terrain_changed = _terrain_needs_replan(frame, state, body, now, previous_step);

    if (state.route.empty() || state.route_index >= state.route.size() || terrain_changed) {
        if (auto intent = _replan(frame, observer, state, goal, now, wading, goal_distance,
                                  corridor_goal, previous_position, previous_step))
            return *intent;
    }

    // Skipping ahead comes first, then passing reached steps, then extending, so the extension
    // sees how much route is really left.
    _catch_up_walk_route(state, body);
    _pass_reached_steps(state, body, wading, previous_position, now);
    if (!wading) _extend_route(frame, observer, state, goal, now);
    if (auto intent = _route_end_intent(frame, observer, state, goal, tool, now)) return *intent;
    return _follow_route_step(frame, observer, state, goal, wading, tool, now);
}

// Casual errands commit to each other for a moment so they do not flap.
_Goal SimpleBotBrain::_commit_navigation_goal(_BotState& state, const _Goal& offered,
                                              const Vector3& body, double now) {
    _Goal goal = offered;
    // The old errand is kept when both are casual, it is still young and the body is more than its
    // radius plus 2 units away. With radius 2 and 3.5 units to go, the new errand takes over. An
    // offer with the same key is used as it comes, so its position stays current.
    if (state.goal && state.goal->key != offered.key && _is_casual_errand(state.goal->role) &&
        _is_casual_errand(offered.role) && now - state.goal_since < _ERRAND_COMMITMENT_SECONDS &&
        _planar_distance(state.goal->position, body) > state.goal->arrival_radius + 2.0) {
        goal = *state.goal;
    } else if (!state.goal || state.goal->key != offered.key) {
        state.goal_since = now;
    }
    _set_goal(state, goal, body, now);
    return goal;
}

// Waiting for the planner never counts against progress.
void SimpleBotBrain::_credit_planning_wait(_BotState& state, double now) {
    // Moves the progress clocks forward by the length of the wait. With a window clock at 100 and
    // a wait from 104 to 107, the clock becomes 103, so 4 seconds have elapsed at 107 and not 7.
    if (!state.planning_wait_at) return;
    const double wait = std::max(0.0, now - *state.planning_wait_at);
    state.waypoint_progress_at += wait;
    state.navigation_progress_at += wait;
    state.navigation_window_at += wait;
    state.navigation_coverage_at += wait;
    // The breach clock is moved just while a breach is recorded, since it has no meaning
    // otherwise.
    if (state.breach_key) state.breach_started_at += wait;
    state.planning_wait_at.reset();
}

// The progress and window anchors move with the body once it has made enough ground.
void SimpleBotBrain::_move_navigation_anchors(_BotState& state, const Vector3& body, double now) {
    // Two distances are watched side by side, each with its own anchor and clock. A body that
    // jitters about inside the distance moves neither, so the time keeps growing until a watchdog
    // reacts. The first call plants both anchors.
    if (!state.navigation_progress_position ||
        _planar_distance(*state.navigation_progress_position, body) >=
            _NAVIGATION_PROGRESS_DISTANCE) {
        state.navigation_progress_position = body;
        state.navigation_progress_at = now;
    }
    if (!state.navigation_window_position ||
        _planar_distance(*state.navigation_window_position, body) >= _NAVIGATION_WINDOW_DISTANCE) {
        state.navigation_window_position = body;
        state.navigation_window_at = now;
    }
}

// Restarts both watchdogs although the body has not moved. Without it, a bot that just dropped its
// route would be called blocked again in the next decision.
void SimpleBotBrain::_renew_navigation_anchors(_BotState& state, const Vector3& body, double now) {
    state.navigation_progress_position = body;
    state.navigation_progress_at = now;
    state.navigation_window_position = body;
    state.navigation_window_at = now;
}

// The body stopped making ground on its edge: exclude it and look for a way out.
BotIntent SimpleBotBrain::_physical_edge_blocked(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BotState& state,
                                                 const _Goal& goal, double now) {
    const Vector3& body = observer.position;
    const auto renew_anchors = [&] { _renew_navigation_anchors(state, body, now); };
    // The edge is excluded while the route still names it, and before the escape search, which
    // takes the blocked edges as they stand when it starts.
    _invalidate_current_edge(state, body, now);
    _clear_route(state, now);
    renew_anchors();
    _escape_empty_route(frame, observer, state, now);
    return _stand(frame, observer, goal, BotIntentPriority::TRAVERSAL,
                  goal.role + ":physical_edge_blocked");
}

// At the goal: the route ends and the bot watches what the goal asks it to.
std::optional<BotIntent> SimpleBotBrain::_arrival_intent(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer,
                                                         _BotState& state, const _Goal& goal,
                                                         double goal_distance, bool wading,
                                                         int tool) {
    const Vector3& body = observer.position;
    // The height limit stops a bot directly above or below the goal from counting as arrived, and
    // a wading bot does not arrive at all.
    if (goal_distance <= goal.arrival_radius && !wading &&
        std::abs(body.z - goal.position.z) <= 3.0) {
        // Reaching the last known position ends the chase. If the contact stayed, _select_goal
        // would send the bot to the same spot until the memory ran out.
        if (goal.role == "chase_last_seen") {
            state.contact_until = 0.0;
            state.contact_position.reset();
        }
        state.route.clear();
        state.route_index = 0;
        _IntentArgs args;
        args.tool_id = tool;
        args.debug_goal = goal.position;
        args.debug_role = goal.role + ":arrived";
        if (goal.watch_position) {
            const Vector3 d{goal.watch_position->x - body.x, goal.watch_position->y - body.y, 0};
            // A watch point straight above or below gives no direction, so the look is then left
            // out.
            if (std::hypot(d.x, d.y) > 0.0)
                args.look = LookIntent{_navigation_look_target(observer, d), false, -1, 0, 0.0};
        }
        return _intent(frame, std::move(args));
    }
    return std::nullopt;
}

// A special step keeps its coverage fresh; walking in circles excludes the edge and starts an
// escape.
std::optional<BotIntent> SimpleBotBrain::_route_cycle_intent(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer,
                                                             _BotState& state, const _Goal& goal,
                                                             bool circling, double now) {
    const Vector3& body = observer.position;
    const auto renew_anchors = [&] { _renew_navigation_anchors(state, body, now); };
    const nav::RouteStep* current =
        state.route_index < state.route.size() ? &state.route[state.route_index] : nullptr;
    // Swimming, flying or digging may keep the body in few cells without being lost, so the
    // coverage clock is refreshed. A breach also renews the anchors, since digging makes no
    // ground.
    if (current && !is_walking(current->affordance)) {
        state.navigation_coverage_at = now;
        if (current->affordance == MA::BREACH) renew_anchors();
    } else if (circling && !state.escape_search) {
        // The edge being walked is excluded and the escape target dropped, because both belong to
        // the loop. While an escape search is waiting for the planner this branch is skipped.
        _invalidate_current_edge(state, body, now, _JUMP_BLOCKED_EDGE_SECONDS);
        _clear_route(state, now);
        state.escape_goal.reset();
        // A corridor search still under way is kept with its work so far; a finished one is
        // discarded together with its join position.
        if (!state.corridor_search || state.corridor_search->done()) {
            state.corridor_search.reset();
            state.corridor_join_index = 0;
            state.corridor_yield_local = false;
        }
        // Lifts the pause between corridor searches, so a goal without progress for long enough
        // can start one in the next decision.
        state.corridor_retry_at = now;
        state.navigation_coverage_at = now;
        renew_anchors();
        _escape_empty_route(frame, observer, state, now);
        return _stand(frame, observer, goal, BotIntentPriority::TRAVERSAL,
                      goal.role + ":route_cycle");
    }
    return std::nullopt;
}

// Whether a terrain change since the route was planned touches what is left of it;
// `previous_step` keeps the step the bot was on.
bool SimpleBotBrain::_terrain_needs_replan(const PerceptionFrame& frame, _BotState& state,
                                           const Vector3& body, double now,
                                           std::optional<nav::RouteStep>& previous_step) {
    const nav::RouteStep* current = nullptr;
    bool terrain_changed =
        !state.route.empty() && state.route_topology_version != frame.topology_version;
    if (terrain_changed) {
        // Only the part still ahead matters; the min keeps the range valid when the index is
        // already past the end.
        const std::vector<nav::RouteStep> remaining(
            state.route.begin() + std::min(state.route_index, state.route.size()),
            state.route.end());
        const bool stuck = now - state.navigation_window_at >= _STUCK_REPLAN_SECONDS;
        // When the change does not touch the remaining steps, the route takes on the new version,
        // and the same change is not tested again.
        if (!world.route_needs_replan(state.route_topology_version, body, remaining, stuck)) {
            state.route_topology_version = frame.topology_version;
            terrain_changed = false;
        }
        current =
            state.route_index < state.route.size() ? &state.route[state.route_index] : nullptr;
        // With no planning to be had, a walking bot keeps its old route instead of stopping to
        // wait. The version is left old, so the next decision tests the change again.
        if (terrain_changed && current &&
            (current->affordance == MA::WALK || current->affordance == MA::CROUCH) &&
            !state.escape_goal && !world.planning_available())
            terrain_changed = false;
        // While a breach is recorded, a terrain change that affects the route counts as progress
        // towards the goal, which holds off the corridor stall clock.
        if (terrain_changed && state.breach_key) state.goal_progress_at = now;
        // Handed to _replan, which keeps the stall clocks running if the new route begins with the
        // same step.
        if (terrain_changed && current) previous_step = *current;
    }
    return terrain_changed;
}

// Steps the body has reached are passed, each resetting the waypoint's progress.
void SimpleBotBrain::_pass_reached_steps(_BotState& state, const Vector3& body, bool wading,
                                         const std::optional<Vector3>& previous_position,
                                         double now) {
    // Several steps can be passed in one decision when the body covered more than one waypoint.
    // The loop stops at the first step not reached, so later ones are not skipped over.
    while (state.route_index < state.route.size()) {
        const std::size_t i = state.route_index;
        const bool final_step = i + 1 == state.route.size();
        if (!_route_step_reached(state.route[i], body, wading, previous_position, final_step,
                                 _requires_traversal_entry(state.route, i)))
            break;
        ++state.route_index;
        state.waypoint_best_distance = INF;
        state.waypoint_progress_at = now;
    }
}

// A route run to its end coasts on, after an escape where progress stalled.
std::optional<BotIntent> SimpleBotBrain::_route_end_intent(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer,
                                                           _BotState& state, const _Goal& goal,
                                                           int tool, double now) {
    if (state.route_index >= state.route.size()) {
        // A successful escape installs a new route here, which is why the end of the route is
        // tested a second time below.
        if (now - state.navigation_progress_at >= _NAVIGATION_PROGRESS_SECONDS &&
            now >= state.escape_retry_at)
            _escape_empty_route(frame, observer, state, now);
        if (state.route_index >= state.route.size()) {
            state.route.clear();
            state.route_index = 0;
            _IntentArgs args;
            args.movement = _coast(observer, state, goal, now);
            args.tool_id = tool;
            args.debug_goal = goal.position;
            args.debug_role = goal.role + ":segment_complete";
            return _intent(frame, std::move(args));
        }
    }
    return std::nullopt;
}

// The current step: a fall past it, a breach, stalled progress, a flight, or steering.
BotIntent SimpleBotBrain::_follow_route_step(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer, _BotState& state,
                                             const _Goal& goal, bool wading, int tool, double now) {
    const Vector3& body = observer.position;
    const auto physical_edge_blocked = [&] {
        return _physical_edge_blocked(frame, observer, state, goal, now);
    };
    // A copy, not a reference, because the branches below may clear or replace the route while the
    // step is still needed.
    const nav::RouteStep step = state.route[state.route_index];
    // Height z grows downward, so a body at 61.7 has fallen past a waypoint at 60. The drop is no
    // longer there to take, and the route is dropped for a new plan.
    if (observer.grounded && !wading && step.affordance == MA::DROP &&
        body.z > step.waypoint.z + 1.6) {
        _clear_route(state, now);
        _IntentArgs args;
        args.movement = _coast(observer, state, goal, now);
        args.tool_id = tool;
        args.debug_goal = goal.position;
        args.debug_role = goal.role + ":fell_past_step";
        return _intent(frame, std::move(args));
    }
    if (step.affordance == MA::BREACH) {
        // A wading bot does not dig. The route is cleared and water_recovery set, so getting out
        // of the water comes first.
        if (wading) {
            _clear_route(state, now);
            state.water_recovery = true;
            return _stand(frame, observer, goal, BotIntentPriority::SURVIVAL,
                          goal.role + ":water_breach_handoff");
        }
        // Returns ahead of the stall checks below, so digging is not timed by the rules for
        // walking.
        return _breach_intent(frame, observer, state, goal, step, now);
    }
    if (now - state.navigation_progress_at >= _NAVIGATION_PROGRESS_SECONDS ||
        now - state.navigation_window_at >= _NAVIGATION_WINDOW_SECONDS) {
        return physical_edge_blocked();
    }
    // Reached just by steps that are not breaches, so what remains of an earlier breach or a
    // yielded one is cleared here.
    state.yielded_breach_edge.reset();
    state.yielded_breach_started_at = now;
    _reset_breach(state, now);

    const double d = _planar_distance(body, step.waypoint);
    // The best distance must shrink by more than 0.35 to restart the clock: from 3.0, reaching 2.7
    // is not enough and 2.6 is. Swaying in front of an obstacle thus still runs into the stall.
    if (d + 0.35 < state.waypoint_best_distance) {
        state.waypoint_best_distance = d;
        state.waypoint_progress_at = now;
    } else if (now - state.waypoint_progress_at >= _WAYPOINT_STALL_SECONDS) {
        // If the bot stalled while steering past the current step, look-ahead is off for 8 seconds
        // and the next route is followed step by step.
        if (state.lookahead_active) state.lookahead_off_until = now + 8.0;
        _invalidate_current_edge(state, body, now);
        _clear_route(state, now);
        return _stand(frame, observer, goal, BotIntentPriority::TRAVERSAL,
                      goal.role + ":edge_blocked");
    }

    // Records the takeoff and issues the first flight intent in the same decision. Later decisions
    // enter through the flight test at the start of _navigation_intent until the flight ends.
    if (step.affordance == MA::JETPACK || step.affordance == MA::JETPACK_CLIMB) {
        state.flight_step = step;
        state.flight_source = body;
        state.flight_started_at = now;
        state.flight_departed = false;
        state.flight_watch.reset();
        if (auto intent = _flight_intent(frame, observer, state, now)) return *intent;
        return _stand(frame, observer, goal, BotIntentPriority::TRAVERSAL,
                      goal.role + ":flight_aborted");
    }
    return _steer(frame, observer, state, goal, now, step, wading);
}

// Reports circling once neither a new cell nor a clear gain towards the goal has come for the
// revisit time. It complements the distance watchdogs, which a bot walking a loop would keep
// satisfied.
bool SimpleBotBrain::_navigation_revisits(_BotState& state, const Vector3& position,
                                          const _Goal& goal, double now) {
    // A gap of more than a second since the last call restarts the clock, so time spent on
    // something other than navigation is not taken for circling.
    if (now - state.navigation_coverage_last_at > 1.0) state.navigation_coverage_at = now;
    state.navigation_coverage_last_at = now;
    // Cells are cubes 2 units wide, so x from 10.0 up to just under 12.0 falls in cell 5.
    const NodeKey cell{static_cast<int>(std::floor(position.x / 2.0)),
                       static_cast<int>(std::floor(position.y / 2.0)),
                       static_cast<int>(std::floor(position.z / 2.0))};
    auto& visited = state.navigation_visited;
    const auto found = std::find_if(visited.begin(), visited.end(),
                                    [&](const auto& entry) { return entry.first == cell; });
    const bool fresh = found == visited.end();
    // Removing and appending a known cell keeps the list ordered by last visit, so the overflow
    // below drops the cell unvisited for longest.
    if (!fresh) visited.erase(found);
    visited.emplace_back(cell, now);
    if (visited.size() > _NAVIGATION_VISITED_CELLS) visited.erase(visited.begin());

    const double distance = std::sqrt(_distance_squared(position, goal.position));
    // Another goal, or the same goal moved 3 units or more, sets a new baseline. Otherwise an old
    // best distance could make progress to a farther target impossible to see.
    if (!state.navigation_coverage_goal || *state.navigation_coverage_goal != goal.key ||
        !state.navigation_coverage_target ||
        std::sqrt(_distance_squared(*state.navigation_coverage_target, goal.position)) >= 3.0) {
        state.navigation_coverage_goal = goal.key;
        state.navigation_coverage_target = goal.position;
        state.navigation_coverage_best = distance;
    }
    const bool improved = distance + _NAVIGATION_WINDOW_DISTANCE < state.navigation_coverage_best;
    if (improved) state.navigation_coverage_best = distance;
    if (fresh || improved) state.navigation_coverage_at = now;
    // Real progress makes the next escape start with the small ring again. During an escape the
    // count is kept, because the movement then serves the escape and not the goal.
    if (improved && !state.escape_goal) state.escape_attempts = 0;
    return now - state.navigation_coverage_at >= _NAVIGATION_REVISIT_SECONDS;
}

// Moves the index to the furthest reached step within the next seven, for a body that cut a corner
// or was pushed along. The scan stops at the first step that is neither walk nor crouch, so a
// jump, drop or breach is not skipped.
void SimpleBotBrain::_catch_up_walk_route(_BotState& state, const Vector3& position) {
    const std::size_t start = state.route_index;
    std::size_t best = start;
    for (std::size_t i = start; i < state.route.size() && i <= start + 7; ++i) {
        const MA a = state.route[i].affordance;
        if (a != MA::WALK && a != MA::CROUCH) break;
        if (i > start && _route_step_reached(state.route[i], position, false, std::nullopt,
                                             i + 1 == state.route.size(), true))
            best = i;
    }
    if (best > start) state.route_index = best;
}

// --- flight, planning waits and coasting -----------------------------------------------------

std::optional<BotIntent> SimpleBotBrain::_flight_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer,
                                                        _BotState& state, double now) {
    // Nothing is returned both when no flight is recorded and when this call ends one. In the
    // second case the route has been cleared, so the caller plans anew.
    if (!state.flight_step || !state.flight_source) return std::nullopt;
    const Vector3& body = observer.position;
    const Vector3 landing = state.flight_step->waypoint;
    const Vector3 source = *state.flight_source;
    const double elapsed = now - state.flight_started_at;
    const double distance = _planar_distance(body, landing);
    if (!observer.grounded) state.flight_departed = true;
    // The body has to have left the ground once and 0.35 seconds must have passed, otherwise
    // standing at the takeoff point would count as landing.
    const bool landed = state.flight_departed && observer.grounded && elapsed > 0.35;
    // With z growing downward, a source at 60 and a landing at 54 give a climb of 6 and a time
    // limit of 3.5 + 1.8 = 5.3 seconds. A landing level with or below the source gives 0.
    const double climb = std::max(0.0, source.z - landing.z);
    if (landed || observer.wade || elapsed >= 3.5 + 0.3 * climb) {
        // Ending more than a unit from the landing, or in water, blocks the edge for a while, so
        // the planner does not offer the same flight at once.
        if (distance > 1.0 || observer.wade) {
            const auto cell = [](const Vector3& p) {
                return NodeKey{static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
                               static_cast<int>(std::floor(p.z + nav::PLAYER_SUPPORT_OFFSET))};
            };
            const EdgeKey edge{cell(source), cell(landing)};
            state.blocked_edges[edge] = now + _BLOCKED_EDGE_SECONDS;
            state.blocked_edge_since[edge] = now;
        }
        state.flight_step.reset();
        state.flight_source.reset();
        state.flight_watch.reset();
        // Until this time _replan removes JETPACK from the abilities it plans with.
        state.next_flight_at = now + 4.0;
        _clear_route(state, now);
        return std::nullopt;
    }
    const double altitude = source.z - body.z;
    const double rising = std::max(0.0, -observer.velocity.z);
    // Height the body will still gain from its upward speed after thrust stops. Adding it to the
    // altitude lets the thrust end early instead of overshooting.
    const double coast = rising * rising / _COAST_DIVISOR;
    Vector3 direction = _normalized_xy(landing.x - body.x, landing.y - body.y);
    bool thrust;
    // A climb goes up first and sideways later. For a climb of 6 the sideways move waits for an
    // altitude of 6.6, so the body clears the ledge, thrust aims for 7.3 and is cut after 3.8
    // seconds at the latest. Within 0.4 units of the landing the sideways move stops.
    if (climb > 1.0) {
        const double target = climb + 1.3;
        if (altitude < climb + 0.6 || distance <= 0.4) direction = {};
        thrust = (elapsed < 0.2 || altitude + coast < target) && elapsed < 2.0 + 0.3 * climb;
    } else {
        // A level flight waits for 0.8 units of height or 0.6 seconds before it moves sideways,
        // and stops moving within 0.4 units of the landing.
        if ((altitude < 0.8 && elapsed < 0.6) || distance <= 0.4) direction = {};
        const double ceiling = observer.jetpack_id == retail::JETPACK_ENGINEER ? 5.0 : 2.5;
        const double burst = observer.jetpack_id == retail::JETPACK_NORMAL ? 0.25 : 0.5;
        // After the opening burst, thrust goes on while the expected height is under the ceiling,
        // the landing is more than 0.6 units away and 2.3 seconds have not passed. The pack type
        // sets the burst and the ceiling.
        thrust = elapsed < burst || (altitude + coast < ceiling && distance > 0.6 && elapsed < 2.3);
    }
    _IntentArgs args;
    args.movement.direction = direction;
    args.movement.affordance = MA::JETPACK;
    args.movement.jetpack_thrust = thrust;
    args.look = LookIntent{state.flight_watch ? *state.flight_watch : landing, false, -1, 0, 0.0};
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = landing;
    args.debug_role = std::string(state.flight_watch ? "combat_" : "") +
                      (thrust ? "jetpack_takeoff" : "jetpack_landing");
    args.crowd_adjust = false;
    return _intent(frame, std::move(args));
}

// Keeps the bot moving while the planner is busy and notes when the wait began.
// _credit_planning_wait uses that time in the next navigation decision, so the wait does not count
// as being stuck.
BotIntent SimpleBotBrain::_planning_wait_intent(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BotState& state,
                                                const _Goal& goal, double now) {
    if (!state.planning_wait_at) state.planning_wait_at = now;
    _IntentArgs args;
    args.movement = _coast(observer, state, goal, now);
    args.tool_id = _weapon_tool(observer);
    args.debug_goal = goal.position;
    args.debug_role = goal.role + ":planning_wait";
    return _intent(frame, std::move(args));
}

// Continues along the last walking heading, or straight at the goal when there is none yet, for as
// long as no route is at hand. An empty movement means stand still.
MovementIntent SimpleBotBrain::_coast(const PlayerSnapshot& observer, _BotState& state,
                                      const _Goal& goal, double now) const {
    const Vector3& body = observer.position;
    const Vector3 heading =
        state.travel_heading ? *state.travel_heading
                             : _normalized_xy(goal.position.x - body.x, goal.position.y - body.y);
    MovementIntent stand;
    // A heading shorter than 0.5 stands for no direction, since real headings have length 1. A bot
    // in a dead end or without ground gained for the replan time stands, as walking on would press
    // it against the same obstacle.
    if (!observer.grounded || observer.wade || std::hypot(heading.x, heading.y) < 0.5 ||
        state.dead_end || now - state.navigation_window_at >= _STUCK_REPLAN_SECONDS)
        return stand;
    const Vector3 ahead{body.x + heading.x * 4.0, body.y + heading.y * 4.0, body.z};
    // Without a route nothing has checked the ground ahead, so the next 4 units must be walkable
    // in a straight line.
    if (!nav::straight_walkable(world, body, ahead)) return stand;
    MovementIntent walk;
    walk.direction = heading;
    walk.travel_source = body;
    walk.travel_waypoint = ahead;
    return walk;
}

// --- empty-route escape and corridor guidance ------------------------------------------------

void SimpleBotBrain::_escape_empty_route(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, _BotState& state,
                                         double now) {
    // Works through a list of plan requests, over several decisions if the planner defers.
    // escape_search stays set only while such a wait is open, and callers test it to tell a wait
    // from a finished search. The retry time spaces searches a second apart.
    state.escape_retry_at = now + 1.0;
    if (!state.goal) {
        state.escape_search.reset();
        return;
    }
    const _Goal goal = *state.goal;
    const Vector3& body = observer.position;
    std::set<MovementAffordance> abilities = _movement_abilities(observer);
    // Dropping is added whatever the ordinary abilities say, since leaving a ledge may be the one
    // way out.
    abilities.insert(MA::DROP);
    const std::optional<dig::DigProfile> profile = _dig_profile(observer);
    const nav::EdgeSet current = keys_of(state.blocked_edges);
    // An edge without a recorded start is given one by counting the standard blocking time back
    // from its expiry.
    const auto since_of = [&](const EdgeKey& edge) {
        const auto since = state.blocked_edge_since.find(edge);
        if (since != state.blocked_edge_since.end()) return since->second;
        return state.blocked_edges.at(edge) - _BLOCKED_EDGE_SECONDS;
    };
    // Edges blocked less than 4 seconds ago. They stay excluded in each query below, while older
    // ones may be tried again.
    const auto recent_now = [&] {
        nav::EdgeSet out;
        for (const EdgeKey& edge : current)
            if (now - since_of(edge) < 4.0) out.insert(edge);
        return out;
    };

    bool resume = false;
    if (state.escape_search) {
        // A waiting search is resumed only if its list still fits: same goal key, body moved less
        // than 1 unit, goal less than 16, and unchanged abilities, dig tool and wading. Otherwise
        // a new list is built from the present position.
        const _EscapeContext& c = state.escape_search->context;
        resume = c.goal_key == goal.key && std::sqrt(_distance_squared(c.position, body)) < 1.0 &&
                 std::sqrt(_distance_squared(c.goal, goal.position)) < 16.0 &&
                 c.abilities == abilities && c.dig_tool == dig_tool(profile) &&
                 c.wade == observer.wade;
    }
    if (!resume) {
        _EscapeSearch search;
        search.context = {body,      goal.key,          goal.position, frame.topology_version,
                          abilities, dig_tool(profile), observer.wade, current};
        const double bearing = std::atan2(goal.position.y - body.y, goal.position.x - body.x);
        // Odd and even ids go round the ring in opposite senses, which parts bots that are stuck
        // in the same place.
        const double side = observer.player_id % 2 != 0 ? 1.0 : -1.0;
        // Each point is asked for first with all blocked edges excluded, then with just the recent
        // ones. The second set is left out when it is the same as the first.
        std::vector<nav::EdgeSet> sets{current};
        const nav::EdgeSet recent = recent_now();
        if (recent != current) sets.push_back(recent);
        std::vector<double> offsets{M_PI / 2,  -M_PI / 2,    M_PI,          M_PI / 4,
                                    -M_PI / 4, 3 * M_PI / 4, -3 * M_PI / 4, 0.0};
        // The first attempt begins at 90 degrees to the goal's bearing, the second at 45, the
        // third at -135. As 3 and 8 share no factor, eight attempts in a row start in eight
        // different directions.
        std::rotate(offsets.begin(), offsets.begin() + (3 * state.escape_attempts) % 8,
                    offsets.end());
        // The ring grows from 8 units by 2 for each attempt and stays at 16 from the fifth on.
        const double radius = 8.0 + 2.0 * std::min(state.escape_attempts, 4);
        std::vector<Vector3> ring;
        for (double offset : offsets) {
            const double a = bearing + offset * side;
            ring.push_back({body.x + std::cos(a) * radius, body.y + std::sin(a) * radius, body.z});
        }
        std::vector<bool> water_options;
        if (observer.wade)
            water_options = {true};
        else
            water_options = {false, true};
        // The queries run in order of preference: dry before wet, the stricter edge set before the
        // looser, digging last. A dry bot with a dig tool and two edge sets gets 2 x 2 x 8 = 32
        // ring queries, one to the goal and 2 x 9 = 18 with digging, 51 together.
        for (bool water : water_options)
            for (const nav::EdgeSet& set : sets)
                for (const Vector3& point : ring)
                    search.queries.push_back({point, water, std::nullopt, set});
        search.queries.push_back({goal.position, true, std::nullopt, recent});
        if (profile)
            for (bool water : water_options) {
                search.queries.push_back({goal.position, water, profile, recent});
                for (const Vector3& point : ring)
                    search.queries.push_back({point, water, profile, recent});
            }
        state.escape_search = std::move(search);
    }

    _EscapeSearch& search = *state.escape_search;
    std::optional<nav::RoutePlan> useful;
    nav::EdgeSet used;
    const nav::EdgeSet recent = recent_now();
    for (; search.next < search.queries.size(); ++search.next) {
        const _EscapeQuery& query = search.queries[search.next];
        nav::PlanOptions options;
        options.abilities = abilities;
        options.dig_profile = query.dig_profile;
        options.allow_water = query.allow_water;
        // Edges whose block has ended since the list was made are left out. Edges blocked after
        // that, and the recent ones, are added to each query, so a resumed search does not use old
        // knowledge.
        for (const EdgeKey& edge : query.exclusions)
            if (current.contains(edge)) options.blocked_edges.insert(edge);
        for (const EdgeKey& edge : current)
            if (!search.context.exclusions.contains(edge)) options.blocked_edges.insert(edge);
        options.blocked_edges.insert(recent.begin(), recent.end());
        if (query.dig_profile) options.prefer_existing_path = false;
        nav::RoutePlan plan = world.plan(body, query.target, options);
        // The index has not moved on, so the same query is asked again next time. Setting the
        // retry time to now takes back the pause of a second.
        if (plan.deferred) {
            state.escape_retry_at = now;
            return;
        }
        // A digging plan must contain a breach and be able to advance. Another plan must end at
        // least 6 units away, since a shorter one would leave the bot in the same pocket.
        const bool ok =
            query.dig_profile
                ? std::any_of(plan.steps.begin(), plan.steps.end(),
                              [](const auto& s) { return s.affordance == MA::BREACH; }) &&
                      _plan_can_advance(plan, body)
                : !plan.steps.empty() &&
                      std::sqrt(_distance_squared(plan.steps.back().waypoint, body)) >= 6.0;
        if (ok) {
            useful = std::move(plan);
            used = options.blocked_edges;
            break;
        }
    }
    // The list is finished with or without a find. The count goes up in both cases, which turns
    // and widens the next ring.
    state.escape_search.reset();
    ++state.escape_attempts;
    // _optional_support_decision reads this as a failed approach and may switch to the assault.
    if (goal.role == "tdm_squad_support") state.support_escape_attempted = true;
    if (!useful) return;

    const nav::EdgeSet crossed = _route_edges(body, useful->steps);
    // The accepted route may cross an older blocked edge that its query allowed. Those edges are
    // unblocked, otherwise the next replan would forbid the route just chosen.
    for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end();) {
        if (!used.contains(it->first) && crossed.contains(it->first)) {
            state.blocked_edge_since.erase(it->first);
            it = state.blocked_edges.erase(it);
        } else {
            ++it;
        }
    }
    state.escape_goal = useful->steps.back().waypoint;
    // Remembered because a replan during the escape goes through _search_route, which must allow
    // water again to find the same way.
    state.escape_allow_water =
        observer.wade || std::any_of(useful->steps.begin(), useful->steps.end(),
                                     [](const auto& s) { return s.affordance == MA::SWIM; });
    state.escape_until = now + 8.0;
    state.route = std::move(useful->steps);
    state.route_index = 0;
    state.route_topology_version = frame.topology_version;
    // The new route starts with fresh clocks, otherwise the stall that led to the escape would end
    // it at once.
    state.waypoint_best_distance = INF;
    state.waypoint_progress_at = now;
    state.navigation_progress_position = body;
    state.navigation_progress_at = now;
    state.navigation_window_position = body;
    state.navigation_window_at = now;
}

// Starts, advances and finishes the long-range search, then names the corridor point to plan for
// next. Nullopt means no guidance, and planning falls back to the goal or the team's lane. Wading
// bots get none.
std::optional<Vector3> SimpleBotBrain::_corridor_segment_goal(_BotState& state,
                                                              const PlayerSnapshot& observer,
                                                              const _Goal& goal, double now) {
    if (observer.wade || state.water_committed) return std::nullopt;
    const Vector3& body = observer.position;
    // A search needs a dead end or a goal distance that has stopped shrinking, each with its own
    // pause. A goal within 24 units of a recently rejected one is refused, because the same
    // overlong corridor would likely come back.
    if (state.corridor.empty() && !state.corridor_search &&
        ((state.dead_end && now >= state.dead_end_retry_at) ||
         (now >= state.corridor_retry_at && now - state.goal_progress_at >= _GOAL_STALL_SECONDS)) &&
        !(state.corridor_rejected_goal && now < state.corridor_rejected_until &&
          std::sqrt(_distance_squared(*state.corridor_rejected_goal, goal.position)) <= 24.0)) {
        std::unique_ptr<nav::BudgetedCorridorSearch> search =
            world.begin_corridor(body, goal.position, keys_of(state.blocked_edges));
        // No search object means it could not begin. For squad support the failure is also noted
        // for _optional_support_decision, which may then give up the point.
        if (!search) {
            state.corridor_failed_goal = goal.position;
            if (goal.role == "tdm_squad_support") {
                state.support_failed_goal = goal.position;
                state.support_failure_at = now;
            }
        } else {
            state.corridor_failed_goal.reset();
            state.corridor_search = std::move(search);
        }
        // Both pauses start whether or not the search began, so a failure is not repeated in each
        // decision.
        state.corridor_retry_at = now + 15.0;
        state.dead_end_retry_at = now + 5.0;
    }
    if (state.corridor_search) {
        nav::BudgetedCorridorSearch& search = *state.corridor_search;
        const bool spent = state.route_index >= state.route.size() ||
                           state.route_topology_version != world.topology_version();
        // After a slice of the long search, local planning gets its turn when the route is used up
        // or outdated. _plan_request clears the flag once it has an answer, and the search then
        // goes on.
        if (!search.done() && state.corridor_yield_local && spent) return std::nullopt;
        if (!search.done()) {
            search.advance();
            if (search.deferred()) return std::nullopt;
            state.corridor_yield_local = true;
        }
        if (search.done()) {
            const std::vector<Vector3>& path = search.path();
            std::optional<std::size_t> entry;
            if (!path.empty()) {
                std::vector<std::size_t> order(path.size());
                std::iota(order.begin(), order.end(), 0);
                // Path points are tried from the nearest outwards, and the stable sort lets the
                // earlier point win a tie.
                std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return _distance_squared(path[a], body) < _distance_squared(path[b], body);
                });
                const std::size_t tries = std::min<std::size_t>(8, order.size());
                // At most eight points within 12 units are tried. The count resumes from the
                // stored index, so points refused before a deferral are not planned again.
                for (std::size_t k = state.corridor_join_index; k < tries; ++k) {
                    const Vector3& point = path[order[k]];
                    const double d = std::sqrt(_distance_squared(point, body));
                    if (d > 12.0) break;
                    // The body is practically on the corridor here, so no joining route is needed.
                    if (d <= 0.75) {
                        entry = order[k];
                        break;
                    }
                    nav::PlanOptions options;
                    options.abilities = _movement_abilities(observer);
                    // The way onto the corridor may not dig, so a point behind a wall does not
                    // count as reachable through it.
                    options.abilities.erase(MA::BREACH);
                    options.blocked_edges = keys_of(state.blocked_edges);
                    const nav::RoutePlan join = world.plan(body, point, options);
                    if (join.deferred) {
                        // The finished search is kept, so the next decision comes back to this
                        // loop and asks for the same point again.
                        state.corridor_join_index = k;
                        return std::nullopt;
                    }
                    state.corridor_join_index = k + 1;
                    if (join.reached_segment_goal &&
                        (join.steps.empty() ||
                         std::sqrt(_distance_squared(join.steps.back().waypoint, point)) <= 1.25)) {
                        entry = order[k];
                        break;
                    }
                }
            }
            if (entry) {
                const std::vector<Vector3> remaining(path.begin() + *entry, path.end());
                // Only the part from the entry on is judged, as the bot does not walk what lies
                // before it. A rejected corridor keeps its goal from starting another search for
                // 45 seconds.
                if (_corridor_is_absurd(remaining, body, goal.position)) {
                    state.corridor_rejected_goal = goal.position;
                    state.corridor_rejected_until = now + 45.0;
                } else {
                    state.corridor = path;
                    state.corridor_index = *entry;
                    state.dry_detour_goal.reset();
                    // The old route led elsewhere. With it gone, the replan in the same decision
                    // heads for the first corridor point.
                    _clear_route(state, now);
                }
            }
            state.corridor_search.reset();
            state.corridor_join_index = 0;
            state.corridor_yield_local = false;
        }
    }
    return _corridor_point_ahead(state, body);
}

// Moves the corridor index past what the body has reached, then returns a point some way ahead of
// it. Clears the corridor at its end, after which planning aims at the goal itself.
std::optional<Vector3> SimpleBotBrain::_corridor_point_ahead(_BotState& state,
                                                             const Vector3& position) {
    if (state.corridor.empty()) return std::nullopt;
    // The nearest point is looked for just within the window, so a corridor that winds back close
    // to itself does not make the bot skip the loop between.
    const std::size_t end =
        std::min(state.corridor.size(), state.corridor_index + std::size_t(_CORRIDOR_WINDOW));
    if (state.corridor_index < end) {
        std::size_t nearest = state.corridor_index;
        for (std::size_t i = state.corridor_index; i < end; ++i)
            if (_distance_squared(state.corridor[i], position) <
                _distance_squared(state.corridor[nearest], position))
                nearest = i;
        if (std::sqrt(_distance_squared(state.corridor[nearest], position)) <= 1.25)
            state.corridor_index = nearest + 1;
    }
    if (state.corridor_index >= state.corridor.size()) {
        state.corridor.clear();
        state.corridor_index = 0;
        return std::nullopt;
    }
    const std::size_t window_end =
        std::min(state.corridor.size(), state.corridor_index + std::size_t(_CORRIDOR_WINDOW));
    // The next point is accepted at whatever distance, and later ones while the path length stays
    // within corridor_reach. With points 1 unit apart and a reach of 8, the choice is the eighth
    // point after the next if the window holds it; with a reach of 0 it is the next itself.
    std::size_t chosen = state.corridor_index;
    double along = 0.0;
    for (std::size_t i = state.corridor_index + 1; i < window_end; ++i) {
        along += std::sqrt(_distance_squared(state.corridor[i - 1], state.corridor[i]));
        if (along > state.corridor_reach) break;
        chosen = i;
    }
    return state.corridor[chosen];
}

// Lengths are measured in the plane. Up to 100 units from the goal the limit is 280, since 2.2 x
// 100 + 60 gives just that; at 200 units it is 500.
bool SimpleBotBrain::_corridor_is_absurd(const std::vector<Vector3>& corridor,
                                         const Vector3& position, const Vector3& goal) {
    double length = 0.0;
    for (std::size_t i = 1; i < corridor.size(); ++i)
        length += _planar_distance(corridor[i - 1], corridor[i]);
    return length > std::max(2.2 * _planar_distance(position, goal) + 60.0, 280.0);
}

// --- crowd detours ---------------------------------------------------------------------------

std::optional<BotIntent> SimpleBotBrain::_crowd_detour_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state, const _Goal& goal,
                                                              double goal_distance, double now) {
    const Vector3& body = observer.position;
    // A detour still running needs no intent here, because _planning_goal already steers towards
    // it. Reached or timed out, it is dropped and the crowd is judged anew.
    if (state.crowd_detour_goal) {
        if (now < state.crowd_detour_until &&
            _planar_distance(body, *state.crowd_detour_goal) > 1.25)
            return std::nullopt;
        state.crowd_detour_goal.reset();
        state.crowd_detour_until = now;
    }
    std::vector<int> bunch;
    std::vector<int> team;
    for (const PlayerSnapshot& other : frame.players) {
        if (!other.is_bot || !other.alive || !other.spawned || other.team != observer.team)
            continue;
        team.push_back(other.player_id);
        if (std::abs(other.position.z - body.z) <= _CROWD_VERTICAL_TOLERANCE &&
            _planar_distance(other.position, body) <= _CROWD_DETOUR_RADIUS)
            bunch.push_back(other.player_id);
    }
    // The observer may be missing from the bots in the frame. Adding it keeps the list non-empty
    // and lets the test for the lowest id below include this bot.
    if (std::find(bunch.begin(), bunch.end(), observer.player_id) == bunch.end())
        bunch.push_back(observer.player_id);
    // Near the goal a crowd is to be expected, so the watch is reset there, as it is when too few
    // bots are close.
    if (goal_distance < _CROWD_DETOUR_MIN_GOAL_DISTANCE || bunch.size() < _CROWD_DETOUR_BOTS) {
        state.crowd_anchor.reset();
        state.crowd_progress_at = now;
        return std::nullopt;
    }
    if (!state.crowd_anchor ||
        _planar_distance(*state.crowd_anchor, body) >= _CROWD_DETOUR_PROGRESS) {
        state.crowd_anchor = body;
        state.crowd_progress_at = now;
        return std::nullopt;
    }
    if (now - state.crowd_progress_at < _CROWD_DETOUR_SECONDS) return std::nullopt;
    state.crowd_anchor = body;
    state.crowd_progress_at = now;
    // The bot with the lowest id in the bunch keeps its route while the others step aside. The
    // clock was restarted just above, so it is asked again after a full interval.
    if (*std::min_element(bunch.begin(), bunch.end()) == observer.player_id) return std::nullopt;

    std::sort(team.begin(), team.end());
    team.erase(std::unique(team.begin(), team.end()), team.end());
    const auto it = std::find(team.begin(), team.end(), observer.player_id);
    // The place in the sorted team list gives each bot its own offset. Four bots get -1.5, -0.5,
    // 0.5 and 1.5, which become 11, 9, 9 and 11 units, two to each side. A bot missing from the
    // list takes rank 0.
    const double rank = it == team.end() ? 0.0 : static_cast<double>(it - team.begin());
    const double centred = rank - (static_cast<double>(team.size()) - 1.0) / 2.0;
    const double sign = centred < 0 ? -1.0 : 1.0;
    const double lateral = 8.0 + 2.0 * std::abs(centred);
    Vector3 forward = _normalized_xy(goal.position.x - body.x, goal.position.y - body.y);
    if (std::hypot(forward.x, forward.y) < 0.5) forward = {1.0, 0.0, 0.0};
    // The point lies 12 units back and the lateral distance to the side. With the goal along
    // positive x, the body at (100, 100), sign 1 and lateral 9 it is (88, 109). The clamp holds
    // both coordinates between 1 and 510.
    const Vector3 point{
        std::clamp(body.x - forward.y * lateral * sign - forward.x * 12.0, 1.0, 510.0),
        std::clamp(body.y + forward.x * lateral * sign - forward.y * 12.0, 1.0, 510.0), body.z};
    state.crowd_detour_goal = point;
    state.crowd_detour_until = now + _CROWD_DETOUR_ROUTE_SECONDS;
    // The edge is excluded before the route is cleared, so the plan for the detour does not lead
    // back through the crowded spot at once.
    _invalidate_current_edge(state, body, now, _CROWD_BLOCKED_EDGE_SECONDS);
    _clear_route(state, now);
    _IntentArgs args;
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = goal.position;
    args.debug_path = {body, point};
    args.debug_role = goal.role + ":crowd_detour";
    args.crowd_adjust = false;
    return _intent(frame, std::move(args));
}

// --- segment planning and route extension ----------------------------------------------------

nav::RoutePlan SimpleBotBrain::_plan_request(_BotState& state, const Vector3& start,
                                             const Vector3& destination,
                                             const nav::PlanOptions& options) {
    // Without a budget there is nothing to wait for, so the plan is made directly and not stored.
    if (world.planning_budget() == nullptr) {
        state.corridor_yield_local = false;
        return world.plan(start, destination, options);
    }
    _PlanKey key{start,
                 destination,
                 options.abilities,
                 dig_tool(options.dig_profile),
                 options.dig_profile && options.dig_profile->secondary,
                 options.allow_water,
                 options.blocked_edges,
                 options.prefer_existing_path};
    // A replan that was deferred halfway runs from the start in the next decision. Answers it
    // already had come from here, so the budget goes to the request that is still open.
    for (const auto& [held, plan] : state.planning_results)
        if (held == key) return plan;
    nav::RoutePlan plan = world.plan(start, destination, options);
    // Deferred plans are not stored, as they are no answer. When the store is full, further
    // results are still returned but not kept.
    if (!plan.deferred) {
        state.corridor_yield_local = false;
        if (state.planning_results.size() < _MAX_PLANNING_RESULTS)
            state.planning_results.emplace_back(std::move(key), plan);
    }
    return plan;
}

std::optional<BotIntent> SimpleBotBrain::_replan(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
    const _Goal& goal, double now, bool wading, double goal_distance,
    const std::optional<Vector3>& corridor_goal, const std::optional<Vector3>& previous_position,
    const std::optional<nav::RouteStep>& previous_step) {
    const Vector3& body = observer.position;
    // Saved because adopting the plan resets the breach, and the clocks are set again at the end.
    // They are restored if the new route starts with the same step.
    const double saved_best = state.waypoint_best_distance;
    const double saved_progress = state.waypoint_progress_at;
    const std::optional<_BreachKey> saved_breach = state.breach_key;
    const double saved_breach_started = state.breach_started_at;
    const double saved_next_breach = state.next_breach_at;

    const _TraversalPersonality personality = _traversal_personality(frame, observer);
    const bool crowd_active = state.crowd_detour_goal && now < state.crowd_detour_until;
    const Vector3 planning_goal =
        _planning_goal(frame, observer, state, goal, corridor_goal, crowd_active, now);

    nav::PlanOptions options;
    options.abilities = _movement_abilities(observer);
    if (now < state.next_flight_at) options.abilities.erase(MA::JETPACK);
    options.dig_profile = _dig_profile(observer);
    options.blocked_edges = keys_of(state.blocked_edges);

    const std::optional<Vector3> saved_dry_goal = state.dry_detour_goal;
    const double saved_dry_until = state.dry_detour_until;
    const int saved_dry_failures = state.dry_route_failures;
    // Undoes the changes to the dry detour before waiting. The next decision then takes the same
    // branches, counts no failure twice and builds an equal context, so the stored results still
    // apply.
    const auto wait = [&] {
        state.dry_detour_goal = saved_dry_goal;
        state.dry_detour_until = saved_dry_until;
        state.dry_route_failures = saved_dry_failures;
        return _planning_wait_intent(frame, observer, state, goal, now);
    };

    _PlanningContext context{body,
                             frame.topology_version,
                             goal.position,
                             planning_goal,
                             state.escape_goal,
                             saved_dry_goal,
                             saved_dry_until,
                             saved_dry_failures,
                             wading,
                             personality.style,
                             options.abilities,
                             dig_tool(options.dig_profile),
                             options.blocked_edges};
    // Stored results answer one situation only. A moved body, changed terrain, another goal or a
    // newly blocked edge makes the context differ and drops them.
    if (!state.planning_context || !(*state.planning_context == context)) {
        state.planning_context = context;
        state.planning_results.clear();
    }

    nav::RoutePlan plan;
    if (auto intent = _search_route(frame, observer, state, goal, planning_goal, options,
                                    personality, crowd_active, wading, wait, plan, now))
        return intent;
    // The steps depend on this order: adopting may swap in an escape route, the dead-end count
    // then judges that plan, and reached steps are skipped last, on the route finally installed.
    _adopt_plan(frame, observer, state, plan, now);
    _track_short_plans(state, plan, body, goal_distance, corridor_goal, planning_goal, now);
    _skip_reached_route_start(state, body, wading, previous_position);
    state.route_topology_version = frame.topology_version;

    const std::optional<nav::RouteStep> now_step =
        state.route_index < state.route.size()
            ? std::optional<nav::RouteStep>(state.route[state.route_index])
            : std::nullopt;
    // Keeps the clocks running when the replan led back to the same step. Otherwise a bot
    // replanning again and again in front of one obstacle would never count as stalled there.
    if (previous_step && _same_traversal_step(previous_step, now_step)) {
        state.waypoint_best_distance = saved_best;
        state.waypoint_progress_at = saved_progress;
        state.breach_key = saved_breach;
        state.breach_started_at = saved_breach_started;
        state.next_breach_at = saved_next_breach;
        if (now_step->affordance == MA::JUMP && previous_step->entry_edge)
            state.route[state.route_index].entry_edge = previous_step->entry_edge;
    } else {
        state.waypoint_best_distance = INF;
        state.waypoint_progress_at = now;
    }
    return std::nullopt;
}

// Where this plan goes: an escape, a crowd or dry detour, the corridor's segment or the team's
// lane towards the goal. A dry detour that ran out or was reached is dropped first.
Vector3 SimpleBotBrain::_planning_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       _BotState& state, const _Goal& goal,
                                       const std::optional<Vector3>& corridor_goal,
                                       bool crowd_active, double now) {
    const Vector3& body = observer.position;
    if (state.dry_detour_goal &&
        (now >= state.dry_detour_until || _planar_distance(body, *state.dry_detour_goal) <= 2.5)) {
        state.dry_detour_goal.reset();
        state.dry_detour_until = 0.0;
    }
    Vector3 planning_goal;
    // An escape wins over the detours, and they win over the corridor, because each is a way round
    // something that blocks the targets after it.
    if (state.escape_goal)
        planning_goal = *state.escape_goal;
    else if (crowd_active)
        planning_goal = *state.crowd_detour_goal;
    else if (state.dry_detour_goal)
        planning_goal = *state.dry_detour_goal;
    else if (corridor_goal)
        planning_goal = *corridor_goal;
    else
        planning_goal = _team_lane_segment_goal(frame, observer, goal.position);

    return planning_goal;
}

// The route search for the bot's traversal style: dry first with bridges, skills and dry
// detours before swimming, or the water at once. An intent ends the replan (a wait for the
// planner, a skill, a bridge); otherwise `plan` holds the route.
std::optional<BotIntent> SimpleBotBrain::_search_route(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
    const _Goal& goal, const Vector3& planning_goal, const nav::PlanOptions& options,
    const _TraversalPersonality& personality, bool crowd_active, bool wading,
    const std::function<BotIntent()>& wait, nav::RoutePlan& plan, double now) {
    const Vector3& body = observer.position;
    const auto with_water = [&](bool water) {
        nav::PlanOptions o = options;
        o.allow_water = water;
        return o;
    };
    if (state.escape_goal) {
        // The water rule of the escape is used again, since the escape target may lie across water
        // even when the bot is dry now. Dropping is allowed for the same reason as in the escape
        // search.
        nav::PlanOptions o = with_water(wading || state.escape_allow_water);
        o.abilities.insert(MA::DROP);
        o.prefer_existing_path = false;
        plan = _plan_request(state, body, planning_goal, o);
    } else if (wading) {
        plan = _plan_request(state, body, planning_goal, with_water(true));
    } else if (personality.style == _TraversalStyle::SWIM) {
        // This style takes water from the start, so dry detours and their failure count are
        // cleared. The dry plan is asked for just when the wet one cannot advance.
        state.dry_detour_goal.reset();
        state.dry_detour_until = 0.0;
        state.dry_route_failures = 0;
        plan = _plan_request(state, body, planning_goal, with_water(true));
        if (plan.deferred) return wait();
        if (!_plan_can_advance(plan, body))
            plan = _plan_request(state, body, planning_goal, with_water(false));
    } else {
        plan = _plan_request(state, body, planning_goal, with_water(false));
        if (plan.deferred) return wait();
        if (_plan_can_advance(plan, body)) {
            // Reaching a detour point or getting part of the way does not prove that the dry way
            // works, so the failure count stays in those cases.
            if (!state.dry_detour_goal && plan.reached_segment_goal) state.dry_route_failures = 0;
        } else {
            if (!crowd_active && skills) {
                // Up to 16 cells of gap may be bridged by bots of the bridging style, or by others
                // once a dry route has failed; before that the limit is 8.
                const int cells =
                    personality.style == _TraversalStyle::BRIDGE || state.dry_route_failures >= 1
                        ? 16
                        : 8;
                const auto bridge =
                    skills->consider_gap(observer, frame.profile, now, goal.position, cells);
                if (auto intent = _skill_result(frame, observer, state, bridge, now)) return intent;
            }
            if (personality.style == _TraversalStyle::BRIDGE && !crowd_active) {
                if (auto intent = _water_bridge_intent(frame, observer, state, goal, now)) {
                    state.route.clear();
                    state.route_index = 0;
                    return intent;
                }
            }
            nav::RoutePlan detour;
            if (!crowd_active && state.dry_route_failures < _DRY_DETOURS_BEFORE_SWIM) {
                // Counted before the plan is made, because the count also helps to choose the
                // detour point. If the plan is deferred, the wait puts the old count back.
                ++state.dry_route_failures;
                state.dry_detour_goal = _dry_detour_segment_goal(
                    observer, goal.position, personality, state.dry_route_failures);
                state.dry_detour_until = now + _DRY_DETOUR_SECONDS;
                detour = _plan_request(state, body, *state.dry_detour_goal, with_water(false));
                if (detour.deferred) return wait();
            }
            if (_plan_can_advance(detour, body)) {
                plan = std::move(detour);
            } else {
                // No dry way was found, so the detour is forgotten and the plan goes for the
                // original target with water allowed.
                state.dry_detour_goal.reset();
                state.dry_detour_until = 0.0;
                plan = _plan_request(state, body, planning_goal, with_water(true));
            }
        }
    }
    // Covers the branches above that end with a plan not yet tested for a wait, such as the
    // escape, the wading case and the last try through water.
    if (plan.deferred) return wait();
    // Last resort for a dry bot whose route leads nowhere: building across the gap, this time in
    // whichever style it travels.
    if (!wading && skills && !_plan_can_advance(plan, body)) {
        const auto bridge = skills->consider_gap(observer, frame.profile, now, goal.position);
        if (auto intent = _skill_result(frame, observer, state, bridge, now)) return intent;
    }

    return std::nullopt;
}

// The new route replaces the old; an escape that cannot advance gives way to an empty-route
// escape.
void SimpleBotBrain::_adopt_plan(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 _BotState& state, nav::RoutePlan& plan, double now) {
    const Vector3& body = observer.position;
    // The search is complete, so its context and stored answers are of no more use and must not
    // serve a later one.
    state.planning_context.reset();
    state.planning_results.clear();
    _reset_breach(state, now);

    if (state.escape_goal && !_plan_can_advance(plan, body)) {
        state.escape_goal.reset();
        _clear_route(state, now);
        // The escape search may put a route of its own into the state. Copying it into the plan
        // lets the assignment below keep it, and when none was found the plan becomes empty.
        if (now >= state.escape_retry_at) _escape_empty_route(frame, observer, state, now);
        plan.steps = state.route;
        plan.reached_segment_goal = false;
    }
    state.route = plan.steps;
    state.next_extension_at = now + 0.5;
}

// Short plans far from the goal in a row mark a dead end; the corridor learns how far it reached.
void SimpleBotBrain::_track_short_plans(_BotState& state, const nav::RoutePlan& plan,
                                        const Vector3& body, double goal_distance,
                                        const std::optional<Vector3>& corridor_goal,
                                        const Vector3& planning_goal, double now) {
    double reach = 0.0;
    Vector3 from = body;
    for (const nav::RouteStep& s : plan.steps) {
        reach += _planar_distance(from, s.waypoint);
        from = s.waypoint;
    }
    const bool digs = std::any_of(plan.steps.begin(), plan.steps.end(),
                                  [](const auto& s) { return s.affordance == MA::BREACH; });
    // Short means not reaching the target and at most 5 units long with the goal more than 12
    // away. Two such plans no more than 6 seconds apart mark a dead end. Digging plans are left
    // out, being short by nature.
    if (!state.escape_goal && !plan.reached_segment_goal && goal_distance > 12.0 &&
        !plan.steps.empty() && reach <= 5.0 && !digs) {
        state.short_plans = now - state.short_plan_at <= 6.0 ? state.short_plans + 1 : 1;
        state.short_plan_at = now;
    } else if (plan.reached_segment_goal || reach > 8.0) {
        state.short_plans = 0;
    }
    state.dead_end = state.short_plans >= 2;
    // A corridor point that was reached lets the next one lie up to 8 units further along. A miss
    // shortens the reach to 0, so the very next point is tried.
    if (corridor_goal && planning_goal == *corridor_goal)
        state.corridor_reach = plan.reached_segment_goal ? 8.0 : 0.0;
}

// The route starts at its first step the body has not reached yet.
void SimpleBotBrain::_skip_reached_route_start(_BotState& state, const Vector3& body, bool wading,
                                               const std::optional<Vector3>& previous_position) {
    // Uses the same test as _pass_reached_steps but leaves the clocks alone, because _replan sets
    // or restores them right after.
    state.route_index = 0;
    while (state.route_index < state.route.size()) {
        const std::size_t i = state.route_index;
        if (!_route_step_reached(state.route[i], body, wading, previous_position,
                                 i + 1 == state.route.size(),
                                 _requires_traversal_entry(state.route, i)))
            break;
        ++state.route_index;
    }
}

// Adds a further segment to a plain walking route before it runs out, so the bot need not stop at
// the join. Left out during escapes, detours and corridor guidance, which choose their own next
// target.
void SimpleBotBrain::_extend_route(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   _BotState& state, const _Goal& goal, double now) {
    if (state.route.empty() || state.route_index >= state.route.size() ||
        now < state.next_extension_at || state.escape_goal || !state.corridor.empty() ||
        state.corridor_search || state.dry_detour_goal ||
        (state.crowd_detour_goal && now < state.crowd_detour_until) ||
        state.route.back().affordance != MA::WALK ||
        state.route_topology_version != frame.topology_version)
        return;
    const Vector3 last = state.route.back().waypoint;
    if (_planar_distance(last, goal.position) <= goal.arrival_radius + 2.0) return;
    // More than 12 units of route still ahead means it is too early to spend planning on an
    // extension.
    if (nav::remaining_distance(state.route, state.route_index, observer.position) > 12.0) return;
    state.next_extension_at = now + 0.35;
    // The lane target depends on where the bot is, so it is worked out for a bot standing at the
    // end of the route.
    PlayerSnapshot there = observer;
    there.position = last;
    nav::PlanOptions options;
    options.abilities = _movement_abilities(observer);
    options.abilities.erase(MA::JETPACK);
    options.dig_profile = _dig_profile(observer);
    options.blocked_edges = keys_of(state.blocked_edges);
    const nav::RoutePlan plan =
        world.plan(last, _team_lane_segment_goal(frame, there, goal.position), options);
    if (plan.deferred) return;
    if (!_plan_can_advance(plan, last)) {
        // A deferred plan is tried again after 0.35 seconds, but an end that leads nowhere waits 3
        // seconds.
        state.next_extension_at = now + 3.0;
        return;
    }
    // Appending leaves the index and the current step unchanged, so no clock needs to restart.
    state.route.insert(state.route.end(), plan.steps.begin(), plan.steps.end());
}

// --- route edge steering ---------------------------------------------------------------------

bool SimpleBotBrain::_route_allows_sprint(const _BotState& state, const PlayerSnapshot& observer) {
    // Length of clear route wanted before sprinting, growing with speed: 0.3 gives 0.65 + 3.0 =
    // 3.65, and the result stays between 3 and 5. A route that ends sooner gives no sprint.
    const double braking =
        std::clamp(0.65 + 10.0 * std::hypot(observer.velocity.x, observer.velocity.y), 3.0, 5.0);
    Vector3 previous = observer.position;
    std::optional<Vector3> reference;
    double sum = 0.0;
    for (std::size_t i = state.route_index; i < state.route.size() && i < state.route_index + 8;
         ++i) {
        const nav::RouteStep& step = state.route[i];
        if (step.affordance != MA::WALK || std::abs(step.waypoint.z - previous.z) > 0.25)
            return false;
        const double dx = step.waypoint.x - previous.x, dy = step.waypoint.y - previous.y;
        const double length = std::hypot(dx, dy);
        if (length > 1e-6) {
            const Vector3 heading{dx / length, dy / length, 0.0};
            // Headings are compared with the first one, not the one before, so a gentle curve adds
            // up. A dot product of 0.94 allows about 20 degrees.
            if (!reference)
                reference = heading;
            else if (heading.x * reference->x + heading.y * reference->y < 0.94)
                return false;
        }
        sum += length;
        if (sum >= braking) return true;
        previous = step.waypoint;
    }
    return false;
}

// Turns the current step into movement. The motor may differ from the planned step, because water,
// a deep walk step or look-ahead change how it is carried out.
BotIntent SimpleBotBrain::_steer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 _BotState& state, const _Goal& goal, double now,
                                 const nav::RouteStep& step, bool wading) {
    const Vector3& body = observer.position;
    MA motor = step.affordance;
    if (wading && motor != MA::JUMP && motor != MA::BUILD_STEP) motor = MA::SWIM;
    // A walk step that ends between 1.5 and 4 units lower, z growing downward, is really a fall,
    // so it is carried out as a drop.
    if (motor == MA::WALK && step.waypoint.z - body.z > 1.5 && step.waypoint.z - body.z <= 4.0)
        motor = MA::DROP;
    Vector3 point = step.waypoint;
    state.lookahead_active = false;
    int walk_drop = 1;

    const bool suspended = now < state.lookahead_off_until;
    if (motor != MA::WALK && motor != MA::DROP) {
        state.step_note = "exact:" + std::string(to_string(motor));
    } else if (!observer.grounded) {
        state.step_note = "airborne";
    } else if (suspended) {
        state.step_note = "off";
    } else {
        const std::size_t end = nav::run_end(state.route, state.route_index);
        const std::size_t next = end + 1;
        // A provisional note; it is replaced below when look-ahead finds a farther target or the
        // body can run off the edge.
        state.step_note =
            "blocked:" + std::to_string(end - state.route_index) + ":" +
            (next < state.route.size() ? std::string(to_string(state.route[next].affordance))
                                       : std::string("end"));
    }

    bool sprint = false;
    if (motor == MA::SWIM)
        sprint = true;
    else if (motor == MA::WALK)
        sprint = body.z - step.waypoint.z <= 0.25 && _route_allows_sprint(state, observer);

    if ((motor == MA::WALK || motor == MA::DROP) && !wading && !suspended) {
        // Look-ahead is worked out from the ground. In the air the earlier target is held, so the
        // heading does not jump in mid-fall.
        const std::size_t target =
            observer.grounded
                ? nav::lookahead(world, state.route, state.route_index, body,
                                 state.lookahead_target)
                : nav::held_index(state.route, state.route_index, state.lookahead_target);
        state.lookahead_target = target > state.route_index
                                     ? std::optional<Vector3>(state.route[target].waypoint)
                                     : std::nullopt;
        if (target > state.route_index) {
            const std::size_t passed =
                nav::passed_index(state.route, state.route_index, target, body);
            // Steering at a farther target can leave nearer waypoints behind without touching
            // them. Moving the index past them and restarting the clock keeps the stall watch on a
            // step that still lies ahead.
            if (passed != state.route_index) {
                state.route_index = passed;
                state.waypoint_best_distance = INF;
                state.waypoint_progress_at = now;
            }
            point = state.route[target].waypoint;
            state.lookahead_active = true;
            state.step_note = "far";
            double height = body.z;
            for (std::size_t i = state.route_index; i <= target; ++i) {
                // Compares neighbouring heights along the stretch. A single fall of more than 1.05
                // units raises the permitted drop to 4, otherwise walking to the far target would
                // balk at that ledge.
                if (state.route[i].waypoint.z - height > 1.05) walk_drop = 4;
                height = state.route[i].waypoint.z;
            }
            motor = MA::WALK;
            // Steering past the current step, the room left before the run's exact step decides,
            // so the bot stops sprinting short of a jump or drop edge.
            const std::size_t end = nav::run_end(state.route, state.route_index);
            sprint = end + 1 >= state.route.size() ||
                     _planar_distance(body, state.route[end].waypoint) >= 4.5;
        } else if (motor == MA::DROP && nav::runs_off(world, step, body)) {
            // The drop can be taken by simply walking over the edge, so the line-up for jumps and
            // drops below is skipped.
            state.lookahead_active = true;
            state.step_note = "run_off";
            walk_drop = 4;
            motor = MA::WALK;
        }
    }

    Vector3 direction = _normalized_xy(point.x - body.x, point.y - body.y);
    if ((motor == MA::JUMP || motor == MA::DROP) && !wading && observer.grounded) {
        // A body that is off the line of the jump or drop first moves to the takeoff point while
        // already looking at the landing side. Leaving from the wrong place could miss the edge.
        if (auto align = nav::takeoff_alignment(step, body)) {
            _IntentArgs args;
            args.movement.direction = _normalized_xy(align->x - body.x, align->y - body.y);
            args.movement.travel_source = body;
            args.movement.travel_waypoint = *align;
            const auto gaze = _travel_gaze(state, observer, now);
            args.movement.gaze_waypoint = gaze ? *gaze : step.waypoint;
            args.look = LookIntent{
                _navigation_look_target(
                    observer, _normalized_xy(step.waypoint.x - body.x, step.waypoint.y - body.y)),
                false, -1, 0, 0.0};
            args.tool_id = _weapon_tool(observer);
            args.priority = BotIntentPriority::TRAVERSAL;
            args.debug_goal = goal.position;
            args.debug_role = goal.role + ":line_up";
            return _intent(frame, std::move(args));
        }
        // Once lined up, the bot moves along the edge's own axis instead of at the waypoint, so a
        // small offset does not turn into a slanted takeoff.
        if (auto axis = nav::edge_axis(step)) direction = *axis;
    }

    // _coast follows this heading when a later decision has no route. Drops, jumps and swimming
    // leave it alone, as their direction may not be walkable.
    if (motor == MA::WALK) state.travel_heading = direction;
    std::optional<Vector3> gaze;
    if (!wading && is_walking(motor)) gaze = _travel_gaze(state, observer, now);

    _IntentArgs args;
    args.movement.direction = direction;
    // Jump and crouch follow the planned step, not the motor, so they still apply when the motor
    // was changed above.
    args.movement.jump = step.affordance == MA::JUMP;
    args.movement.crouch = step.affordance == MA::CROUCH;
    // Both must agree: the goal has to want a sprint and the route has to leave room for it.
    args.movement.sprint = goal.sprint && sprint;
    args.movement.affordance = motor;
    if (is_walking(motor)) {
        args.movement.travel_source = body;
        args.movement.travel_waypoint = point;
    }
    args.movement.gaze_waypoint = gaze;
    args.movement.walk_drop = walk_drop;
    args.look = LookIntent{_navigation_look_target(observer, direction), false, -1, 0, 0.0};
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::TRAVERSAL;
    args.debug_goal = goal.position;
    args.debug_path.push_back(body);
    // The debug path shows the body and at most eight steps ahead, not the whole route.
    for (std::size_t i = state.route_index; i < state.route.size() && i < state.route_index + 8;
         ++i)
        args.debug_path.push_back(state.route[i].waypoint);
    args.debug_role = goal.role;
    return _intent(frame, std::move(args));
}

}  // namespace kelvarn::bots

// Progress clocks, refused-construction back-off, water recovery and the stuck ladder.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "server/bots/legacy/brain_util.h"

namespace kelvarn::bots::legacy {

using namespace util;

namespace {

// With no goal stored, the next `_path_direction` call counts the route as changed, so it restarts
// the progress clocks and skips the query interval.
void clear_route(_BrainState& s) {
    s.path_goal.reset();
    s.path_topology_version = -1;
}

void clear_escape_build(_BrainState& s) {
    s.escape_build_cell.reset();
    s.escape_build_until = 0.0;
}

// `route_escape_failures` is deliberately left out: it must survive the end of a detour so that
// the next escape can escalate.
void clear_detour(_BrainState& s) {
    s.route_escape_goal.reset();
    s.route_escape_until = 0.0;
    s.route_escape_started_at = 0.0;
}

// How far below its position a body reaches.
constexpr double BODY_DEPTH = 2.0;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Compares this position with the previous sample and feeds three clocks: recent movement,
// distance to the goal, and distance from a regional anchor. `_recovery_stalled` reads them later.
// Returns true only when the bot's memory was reset for a new life or a teleport.
bool BotBrain::_record_progress(_BrainState& state, const Vector3& position, double now,
                                std::optional<std::int64_t> life_id) {
    // A stored id of -1 means no life has been seen yet, so learning the first one is not a
    // change.
    const bool life_changed = life_id && state.life_id >= 0 && state.life_id != *life_id;
    if (life_id) state.life_id = *life_id;
    const std::optional<Vector3> previous = state.last_position;
    state.last_position = position;
    // One sample gives no movement to judge, so it only starts the clock.
    if (!previous) {
        state.last_progress_at = now;
        return false;
    }
    const Vector3 move = sub(position, *previous);
    // A shift of 16 cells between samples is treated as a relocation even when the life id is the
    // same, because the old route and contacts no longer fit the new place. Construction timers,
    // the patrol heading and `ignored_resources` survive the reset.
    if (life_changed || planar_length(move) >= 16.0 || std::abs(move.z) >= 16.0) {
        state.contacts.clear();
        state.target_id.reset();
        state.acquired_at = 0.0;
        clear_route(state);
        state.next_path_request_at = 0.0;
        state.last_path_direction = {};
        state.last_affordance = MovementAffordance::WALK;
        // The clocks restart at `now`, so time spent before the relocation cannot trigger a
        // recovery after it.
        state.last_progress_at = now;
        state.next_stuck_recovery_at = 0.0;
        state.stuck_attempts = 0;
        state.strategic_progress_at = now;
        state.strategic_goal_distance.reset();
        state.regional_progress_anchor.reset();
        state.regional_progress_at = now;
        clear_escape_build(state);
        clear_detour(state);
        state.route_escape_failures = 0;
        state.resource_target.reset();
        state.resource_target_since = 0.0;
        return true;
    }
    const Vector3& dir = state.last_path_direction;
    const double dir_length = planar_length(dir);
    // Only the part of the movement along the last ordered direction counts. With direction (1,
    // 0), a move of (0.3, 0.1) scores 0.3 and passes the 0.2 threshold, while sliding sideways
    // along a wall scores 0.
    const double forward = dir_length < 1e-6 ? 0.0 : (move.x * dir.x + move.y * dir.y) / dir_length;
    double goal_progress = 0.0;
    // Closing in on the goal also counts, even when the bot moves across its ordered direction.
    if (state.path_goal)
        goal_progress = planar_distance(*previous, *state.path_goal) -
                        planar_distance(position, *state.path_goal);
    // With neither a direction nor a goal there is nothing to measure against, so any planar move
    // of 0.35 counts; otherwise a wandering bot would look stuck.
    const bool uncommitted = planar_length(move) >= 0.35 && dir_length < 1e-6 && !state.path_goal;
    if (state.path_goal) {
        const double distance = planar_distance(position, *state.path_goal);
        if (!state.strategic_goal_distance) {
            state.strategic_goal_distance = distance;
            state.strategic_progress_at = now;
        } else if (distance <= *state.strategic_goal_distance - 3.0) {
            state.strategic_goal_distance = distance;
            state.strategic_progress_at = now;
        }
        if (!state.regional_progress_anchor) {
            state.regional_progress_anchor = position;
            state.regional_progress_at = now;
        } else if (planar_distance(position, *state.regional_progress_anchor) >=
                   _REGIONAL_PROGRESS_DISTANCE) {
            state.regional_progress_anchor = position;
            state.regional_progress_at = now;
        }
    }
    if (forward >= 0.2 || goal_progress >= 0.2 || uncommitted) {
        state.last_progress_at = now;
        const bool strategic_out = state.path_goal && state.strategic_progress_at > 0.0 &&
                                   now - state.strategic_progress_at >= 6.0;
        const bool regional_out = state.path_goal && state.regional_progress_at > 0.0 &&
                                  now - state.regional_progress_at >= _REGIONAL_STALL_SECONDS;
        // Short-term movement clears the attempts only while both long clocks are healthy. Without
        // this condition, a bot pacing to and fro would reset the ladder at each step and never
        // reach its later rungs.
        if (!strategic_out && !regional_out) {
            state.next_stuck_recovery_at = 0.0;
            state.stuck_attempts = 0;
            // Moving along a detour does not show that the original route works, so the failure
            // count is kept until the detour is over.
            if (!state.route_escape_goal) state.route_escape_failures = 0;
        }
    }
    return false;
}

// Turns a refused construction into a pause and a fresh route, so that the bot does not repeat the
// same refused action on each frame.
void BotBrain::_consume_action_feedback(const PlayerSnapshot& observer, _BrainState& state,
                                        double now) {
    // A snapshot can carry the same result again; the frame number makes sure it is handled once.
    if (observer.last_action_frame <= state.last_action_feedback_frame) return;
    state.last_action_feedback_frame = observer.last_action_frame;
    const std::string& kind = observer.last_action_kind;
    if (observer.last_action_accepted ||
        !(kind == "build" || kind == "build_line" || kind == "place_prefab" || kind == "deploy"))
        return;
    const double until = now + 2.5;
    for (double* timer :
         {&state.next_cover_build_at, &state.next_world_action_at, &state.next_traversal_prefab_at,
          &state.next_fortify_build_at, &state.next_zombie_build_at, &state.next_breach_at})
        *timer = std::max(*timer, until);
    clear_route(state);
    state.next_path_request_at = 0.0;
    clear_escape_build(state);
    clear_detour(state);
    // A refusal costs an extra attempt and so moves the ladder on. A bot refused at attempt 1 goes
    // to 2, and its next recovery runs as attempt 3, where a route escape becomes possible. The
    // count added here is capped at 8.
    state.stuck_attempts = std::min(8, state.stuck_attempts + 1);
}

// Prefers a way out that needs no building, and otherwise tries to place a step towards a bank. An
// empty result means the bot is not wading, no bank was found, or nothing can be built just now.
std::optional<BotIntent> BotBrain::_water_recovery(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& observer,
                                                   _BrainState& state, double now) {
    if (!observer.wade) return std::nullopt;
    VoxelActionPlanner& planner = world.action_planner();
    if (auto step = planner.water_exit(observer.position, 512, 128)) {
        state.last_path_direction = step->direction;
        state.last_affordance = step->affordance;
        state.path_goal = step->goal;
        state.path_topology_version = frame.topology_version;
        return _intent(
            frame, now,
            spec({step->direction, true, false, false, false, step->affordance},
                 look_at(step->waypoint), -1, {}, BotIntentPriority::SURVIVAL, "water_recovery"));
    }
    const auto bank = planner.assisted_water_bank(observer.position);
    if (!bank) return std::nullopt;
    // The route is pointed at the bank before the build is known to be possible, so later progress
    // checks measure against the bank even when this call returns nothing.
    state.last_path_direction = bank->direction;
    state.last_affordance = MovementAffordance::BUILD_STEP;
    state.path_goal = bank->goal;
    state.path_topology_version = frame.topology_version;
    std::optional<VoxelCoordinate> cell;
    if (has_tool(observer, retail::BLOCK_TOOL) && observer.blocks > 0)
        cell = world.jump_build_cell(observer.position);
    // `next_world_action_at` is also pushed back by refused constructions, so after a refusal this
    // step waits 2.5 s instead of the usual 0.8 s.
    if (!cell || now < state.next_world_action_at) return std::nullopt;
    state.next_world_action_at = now + 0.8;
    return _intent(
        frame, now,
        spec({bank->direction, true, false, false, false, MovementAffordance::BUILD_STEP},
             look_at(cell_point(*cell)), retail::BLOCK_TOOL,
             action(BotActionKind::BUILD, retail::BLOCK_TOOL, cell_point(*cell)),
             BotIntentPriority::SURVIVAL, "water_bank_build_step"));
}

// Plans a short local step and returns its direction. A zero result tells the caller that no step
// was found, although the state then still holds a direction.
Vector3 BotBrain::_local_objective_route(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer, _BrainState& state,
                                         const Vector3& objective) {
    const auto step = world.action_planner().plan_local(observer.position, objective,
                                                        _movement_abilities(observer),
                                                        frame.topology_version, 24, 4096);
    // The goal is stored whether or not planning succeeds, so the progress clocks keep running on
    // an objective the bot cannot reach.
    state.path_goal = objective;
    state.path_topology_version = frame.topology_version;
    if (step) {
        state.last_path_direction = step->direction;
        state.last_affordance = step->affordance;
        return step->direction;
    }
    // The straight line to the objective is remembered but not returned. `_stuck_recovery` can
    // then probe that way for walls and gaps instead of falling back to the patrol heading.
    state.last_path_direction =
        _normalized_xy(objective.x - observer.position.x, objective.y - observer.position.y);
    state.last_affordance = MovementAffordance::WALK;
    return {};
}

// Steps made on foot need 1.5 cells of dry, passable corridor ahead, so that momentum does not
// carry the bot past the planned cell. Other affordances, such as a jump or a drop, pass without
// this check.
bool BotBrain::_escape_step_has_braking_room(const VoxelActionPlanner& planner,
                                             const Vector3& position,
                                             const VoxelActionStep& step) const {
    if (step.affordance != MovementAffordance::WALK &&
        step.affordance != MovementAffordance::CROUCH)
        return true;
    return planner.terrain().dry_corridor_is_traversable(position, step.direction, 1.5);
}

namespace {

// The intent of a planner step of a detour.
IntentSpec step_spec(const VoxelActionStep& step, const std::string& role) {
    return spec({step.direction, step.affordance == MovementAffordance::JUMP, false, false, true,
                 step.affordance},
                look_at(step.waypoint), -1, {}, BotIntentPriority::TRAVERSAL, role);
}

}  // namespace

// Works as a ladder in which the first rung to produce an intent ends the call. Unfinished
// manoeuvres come first, then the stall check, then pit, wall, gap and zombie climb, and last the
// route escape. The attempt count decides which rungs are still open.
std::optional<BotIntent> BotBrain::_stuck_recovery(const PerceptionFrame& frame,
                                                   const PlayerSnapshot& observer,
                                                   _BrainState& state, double now) {
    const Vector3& position = observer.position;
    const bool has_blocks = has_tool(observer, retail::BLOCK_TOOL) && observer.blocks > 0;
    const bool may_prefab = has_tool(observer, retail::PREFAB_TOOL) && observer.blocks > 0;
    std::optional<std::string> bridge_prefab, climb_prefab;
    if (may_prefab) {
        // Adding the frame id makes the choice move on through equally ranked prefabs from frame
        // to frame, so one that does not fit is not offered each time.
        const std::int64_t selector = observer.player_id + frame.frame_id;
        bridge_prefab = _select_prefab(observer.prefabs, "traversal", selector, observer.blocks);
        climb_prefab = _select_prefab(observer.prefabs, "climb", selector, observer.blocks);
    }

    // A pending build comes before the stall and grounded checks because its block is placed in
    // mid-air, when those checks would end the call.
    if (state.escape_build_cell)
        if (auto intent = _escape_build_step(frame, observer, state, now, has_blocks))
            return intent;

    // A running detour also goes ahead of the ladder; otherwise a new attempt could be charged
    // while the bot is still carrying out the last remedy.
    if (auto intent = _active_route_escape(frame, observer, state, now)) return intent;

    const bool stalled = _recovery_stalled(state, now);
    // The rungs read the ground under the body: an attempt counted in mid-jump would find no
    // cell to build on and waste its rung, so it waits for the landing.
    if (!stalled || (!observer.grounded && !observer.wade)) return std::nullopt;

    // This is a copy, since `_pit_recovery` may overwrite it with the way out of the hole. The
    // later rungs then use the corrected direction, which is why the pit rung runs first.
    Vector3 direction = state.last_path_direction;
    const bool short_direction = planar_length(direction) <= 0.1;
    if (short_direction) direction = heading(state.patrol_heading);
    const auto ceiling = world.overhead_block(position);
    const auto hole = world.hole_escape(position, direction);
    // A bot with no direction, no goal and nothing enclosing it is idle, not stuck, so no attempt
    // is charged.
    if (short_direction && !ceiling && !hole && !state.path_goal) return std::nullopt;

    state.next_stuck_recovery_at = now + _STUCK_RETRY_SECONDS;
    // The attempt is charged before any rung runs, so a call that finds no remedy still brings the
    // bot closer to the route escape. The local copy is needed because starting a detour sets the
    // stored count back to 0.
    state.stuck_attempts += 1;
    const int attempts = state.stuck_attempts;
    const std::optional<int> melee = _preferred_melee_tool(observer);

    if (auto intent = _pit_recovery(frame, observer, state, now, direction, ceiling, hole, melee,
                                    attempts, has_blocks, climb_prefab))
        return intent;
    if (auto intent = _side_breach(frame, observer, now, direction, melee, attempts)) return intent;
    if (auto intent = _gap_recovery(frame, observer, state, now, direction, attempts, has_blocks,
                                    bridge_prefab))
        return intent;
    if (auto intent = _zombie_climb(frame, observer, state, now, direction, attempts))
        return intent;
    // The rungs above stop at attempt 3 or earlier, so from attempt 4 the call goes straight here.
    // At attempt 3 it comes here only if none of them had an answer.
    if (attempts >= 3) return _begin_route_escape(frame, observer, state, now, direction);
    return std::nullopt;
}

// A pending jump-and-build: launch on the ground, place once the jump has lifted the feet
// above the cell (the server refuses a block inside a body); until then keep jumping.
std::optional<BotIntent> BotBrain::_escape_build_step(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      _BrainState& state, double now,
                                                      bool has_blocks) {
    const Vector3& position = observer.position;
    const VoxelCoordinate cell = *state.escape_build_cell;
    // The plan ends when its time is up, when the cell has been filled by whatever means, or when
    // the blocks are gone. The empty result then lets `_stuck_recovery` carry on with its other
    // remedies in the same call.
    if (now > state.escape_build_until || world.solid(cell.x, cell.y, cell.z) || !has_blocks) {
        // Since z grows downward, the feet are clear once their z is smaller than the cell's. With
        // the position at 10.5 the body reaches 12.5, which is above a cell at 13, so the block
        // can be placed.
        clear_escape_build(state);
    } else if (!observer.grounded && position.z + BODY_DEPTH < cell.z) {
        // The plan is cleared as the build is issued, so the block is requested once.
        clear_escape_build(state);
        return _intent(frame, now,
                       spec({state.escape_direction, true, false, false, false,
                             MovementAffordance::BUILD_STEP},
                            look_at(cell_point(cell)), retail::BLOCK_TOOL,
                            action(BotActionKind::BUILD, retail::BLOCK_TOOL, cell_point(cell)),
                            BotIntentPriority::TRAVERSAL, "hole_jump_build_place"));
    } else {
        // The block tool is already selected during the jump, ahead of the frame in which the
        // block is placed.
        return _intent(
            frame, now,
            spec({state.escape_direction, true, false, false, false, MovementAffordance::JUMP},
                 std::nullopt, retail::BLOCK_TOOL, {}, BotIntentPriority::TRAVERSAL,
                 "hole_jump_build_launch"));
    }
    return std::nullopt;
}

// True once the retry pause has passed and at least one clock has run out: 0.6 s without movement,
// or 6 s without strategic or regional progress. The two long clocks need a goal to count. A clock
// at 0 has not been started and is ignored.
bool BotBrain::_recovery_stalled(const _BrainState& state, double now) const {
    return now >= state.next_stuck_recovery_at &&
           ((state.last_progress_at > 0.0 &&
             now - state.last_progress_at >= _STUCK_TRIGGER_SECONDS) ||
            (state.path_goal && state.strategic_progress_at > 0.0 &&
             now - state.strategic_progress_at >= 6.0) ||
            (state.path_goal && state.regional_progress_at > 0.0 &&
             now - state.regional_progress_at >= _REGIONAL_STALL_SECONDS));
}

// Deals with being enclosed: first the ceiling, then the hole. `direction` is changed to the
// hole's exit even when no intent results, and the caller relies on that.
std::optional<BotIntent> BotBrain::_pit_recovery(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state, double now,
    Vector3& direction, const std::optional<VoxelCoordinate>& ceiling,
    const std::optional<std::pair<Vector3, int>>& hole, const std::optional<int>& melee,
    int attempts, bool has_blocks, const std::optional<std::string>& climb_prefab) {
    const Vector3& position = observer.position;
    // The ceiling comes first because a jump or a raised step beneath it would be blocked. The
    // movement is left empty, so the bot stays under the cell it is hitting.
    if (ceiling && melee && attempts <= 2) {
        const Vector3 target = cell_centre(*ceiling);
        return _intent(frame, now,
                       spec({{}, false, false, false, false, MovementAffordance::BREACH},
                            look_at(target), *melee, action(BotActionKind::MELEE, *melee, target),
                            BotIntentPriority::TRAVERSAL, "hole_break_ceiling"));
    }
    if (hole) {
        direction = hole->first;
        const int rise = hole->second;
        // A rise of up to 2 is tried by jumping alone on attempts 1 and 2. If that fails, attempt
        // 3 goes on to the block below, so no block is spent on a hole the bot can leave unaided.
        if (rise <= 2 && attempts <= 2) {
            state.last_affordance = MovementAffordance::JUMP;
            return _intent(
                frame, now,
                spec({direction, true, false, false, true, MovementAffordance::JUMP}, std::nullopt,
                     -1, {}, BotIntentPriority::TRAVERSAL, "hole_two_block_jump"));
        }
        if (has_blocks && attempts <= 3)
            if (const auto cell = world.jump_build_cell(position)) {
                // This only launches the jump and records the cell. `_escape_build_step` places
                // the block on a later call, and the 1.25 s limit drops the plan if the jump never
                // gets high enough.
                state.escape_build_cell = *cell;
                state.escape_build_until = now + 1.25;
                state.escape_direction = direction;
                state.last_affordance = MovementAffordance::JUMP;
                return _intent(
                    frame, now,
                    spec({direction, true, false, false, false, MovementAffordance::JUMP},
                         std::nullopt, retail::BLOCK_TOOL, {}, BotIntentPriority::TRAVERSAL,
                         "hole_jump_build_launch"));
            }
        // A climbing prefab is considered only for rises above 2, and only when a single block
        // could not be used.
        if (rise > 2 && attempts <= 3)
            if (auto intent = _traversal_prefab_intent(frame, observer, state, now, direction,
                                                       climb_prefab, "hole_prefab_climb"))
                return intent;
    }
    return std::nullopt;
}

// Digs through the cell that blocks the way, aiming at its centre. While a ceiling is present, a
// bot with a melee tool spends attempts 1 and 2 on it, so it gets here at attempt 3 at the
// earliest.
std::optional<BotIntent> BotBrain::_side_breach(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, double now,
                                                const Vector3& direction,
                                                const std::optional<int>& melee, int attempts) {
    const Vector3& position = observer.position;
    if (melee && attempts <= 3)
        if (const auto wall = world.blocking_cell(position, direction)) {
            const Vector3 target = cell_centre(*wall);
            return _intent(
                frame, now,
                spec({{}, false, true, false, false, MovementAffordance::BREACH}, look_at(target),
                     *melee, action(BotActionKind::MELEE, *melee, target),
                     BotIntentPriority::TRAVERSAL, "stuck_side_breach"));
        }

    return std::nullopt;
}

// Tries the ways across in order: a line of blocks, a bridge prefab over water, a single block,
// and last a prefab over a single gap. When one lacks blocks or a fitting prefab, control falls
// through to the next.
std::optional<BotIntent> BotBrain::_gap_recovery(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 double now, const Vector3& direction, int attempts,
                                                 bool has_blocks,
                                                 const std::optional<std::string>& bridge_prefab) {
    const Vector3& position = observer.position;
    std::optional<CellLine> centre_line;
    if (has_blocks || bridge_prefab) {
        // The probe is no longer than the bot can pay for, and at most 6: 3 blocks give 3, 20
        // blocks give 6. Without usable blocks the full 6 are probed for the prefab's sake.
        const int limit = has_blocks ? static_cast<int>(std::min<std::int64_t>(
                                           6, std::max<std::int64_t>(1, observer.blocks)))
                                     : 6;
        centre_line = world.water_bridge_line(position, direction, limit);
        std::optional<CellLine> line = centre_line;
        std::string role = "water_gap_block_line";
        // The widening line is kept apart from `centre_line`, so it can be filled with blocks but
        // does not call for the water prefab below.
        if (!line && has_blocks) {
            line = world.narrow_bridge_shoulder_line(position, direction, limit);
            role = "water_gap_widen_block_line";
        }
        if (line && has_blocks && attempts <= 3) {
            const auto& [a, b] = *line;
            // The cost is the longest axis span plus one, because both ends are filled. A line
            // from x 10 to x 13 takes 4 blocks.
            const int cost =
                std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)}) + 1;
            if (observer.blocks >= cost)
                return _intent(
                    frame, now,
                    spec({{}, false, true, false, false, MovementAffordance::BUILD_BRIDGE},
                         look_at(cell_point(b)), retail::BLOCK_TOOL,
                         action(BotActionKind::BUILD_LINE, retail::BLOCK_TOOL, cell_point(a),
                                cell_point(b)),
                         BotIntentPriority::TRAVERSAL, role));
        }
    }
    // `centre_line` is set even for a bot without blocks, provided it has a bridge prefab, so such
    // a bot can still cross here.
    if (centre_line && attempts <= 3)
        if (auto intent = _traversal_prefab_intent(frame, observer, state, now, direction,
                                                   bridge_prefab, "water_gap_prefab_bridge"))
            return intent;
    const auto gap = world.bridge_cell(position, direction);
    if (gap && has_blocks && attempts <= 3)
        return _intent(frame, now,
                       spec({{}, false, true, false, false, MovementAffordance::BUILD_BRIDGE},
                            look_at(cell_point(*gap)), retail::BLOCK_TOOL,
                            action(BotActionKind::BUILD, retail::BLOCK_TOOL, cell_point(*gap)),
                            BotIntentPriority::TRAVERSAL, "single_gap_bridge"));
    // A bot with usable blocks has already returned with the single block above, so this prefab
    // serves only one without them.
    if (gap && attempts <= 3)
        if (auto intent = _traversal_prefab_intent(frame, observer, state, now, direction,
                                                   bridge_prefab, "single_gap_prefab_bridge"))
            return intent;

    return std::nullopt;
}

// Lets a zombie with at least 100 blocks raise a prefab in front of itself to climb on.
std::optional<BotIntent> BotBrain::_zombie_climb(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer, _BrainState& state,
                                                 double now, const Vector3& direction,
                                                 int attempts) {
    const Vector3& position = observer.position;
    if (is_zombie(observer) && has_tool(observer, retail::ZOMBIE_PREFAB_TOOL) &&
        observer.blocks >= 100 && attempts <= 3 && now >= state.next_zombie_build_at) {
        std::vector<std::string> zombie_prefabs;
        for (const auto& name : observer.prefabs) {
            if (lower(name).find("zombie") == std::string::npos) continue;
            const auto count = prefab_blocks(lower(name));
            // Prefabs of unknown or zero size are skipped along with those the bot cannot afford.
            if (count && *count != 0 && *count <= observer.blocks) zombie_prefabs.push_back(name);
        }
        if (!zombie_prefabs.empty()) {
            // The wanted name changes with the attempt: the hand on the first, the bone on the
            // second and third. If the bot does not have it, the first affordable zombie prefab is
            // used instead.
            const std::string wanted = attempts >= 2 ? "prefab_zombiebone" : "prefab_zombiehand";
            std::string chosen = zombie_prefabs.front();
            for (const auto& name : zombie_prefabs)
                if (lower(name) == wanted) {
                    chosen = name;
                    break;
                }
            const Vector3 target =
                add(position, scale(_normalized_xy(direction.x, direction.y), 4.0));
            // The 2 s pause is longer than the 0.6 s between attempts, so the attempt right after
            // a placement skips this rung.
            state.next_zombie_build_at = now + 2.0;
            BotAction place =
                action(BotActionKind::PLACE_PREFAB, retail::ZOMBIE_PREFAB_TOOL, target);
            place.argument = chosen;
            // The prefab is turned to face the blocked direction; a direction of (0, 1) gives a
            // yaw of a quarter turn.
            place.yaw = std::atan2(direction.y, direction.x);
            return _intent(frame, now,
                           spec({{}, false, true, false, false, MovementAffordance::BUILD_STEP},
                                look_at(target), retail::ZOMBIE_PREFAB_TOOL, place,
                                BotIntentPriority::TRAVERSAL, "zombie_build_climb"));
        }
    }
    return std::nullopt;
}

// Gives up the current route and escalates with each failure. The first two try to replan to the
// same goal, the third and later ones look for an emergency drop, and whatever is left tries four
// side or rear directions. Returns nothing if none of them works.
std::optional<BotIntent> BotBrain::_begin_route_escape(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer,
                                                       _BrainState& state, double now,
                                                       const Vector3& failed_direction) {
    // The goal has to be copied before `clear_route` erases it, since the replan below still aims
    // at it.
    const std::optional<Vector3> failed_goal = state.path_goal;
    const Vector3& position = observer.position;
    world.reset_agent_navigation(observer.player_id);
    clear_route(state);
    // Both long clocks start again here, so the stall that led to this escape does not trigger
    // another at once.
    state.strategic_progress_at = now;
    state.strategic_goal_distance.reset();
    state.regional_progress_anchor = position;
    state.regional_progress_at = now;
    clear_escape_build(state);
    state.route_escape_failures += 1;
    state.route_escape_started_at = 0.0;
    const int failures = state.route_escape_failures;
    VoxelActionPlanner& planner = world.action_planner();
    const Abilities abilities = _movement_abilities(observer);

    auto start_detour = [&](const Vector3& goal, double seconds) {
        state.route_escape_goal = goal;
        state.route_escape_until = now + seconds;
        state.route_escape_started_at = now;
        // If the detour ends without being given up, a later stall starts again from the first
        // rung.
        state.stuck_attempts = 0;
    };

    if (failed_goal && failures <= 2) {
        auto step =
            planner.plan_local(position, *failed_goal, abilities, frame.topology_version, 24, 4096);
        // A plan whose first step lacks braking room is treated like no plan at all, and the
        // search goes on to the other directions.
        if (step && _escape_step_has_braking_room(planner, position, *step)) {
            start_detour(*failed_goal, 3.0);
            state.last_path_direction = step->direction;
            state.last_affordance = step->affordance;
            return _intent(frame, now, step_spec(*step, "stuck_voxel_replan"));
        }
    }
    if (failures >= 3)
        if (const auto drop = world.emergency_drop(position)) {
            state.stuck_attempts = 0;
            state.last_path_direction = drop->first;
            state.last_affordance = MovementAffordance::DROP;
            // A zero turn time makes the next patrol call pick a new heading, so the bot does not
            // walk back to where it got stuck.
            state.next_patrol_turn = 0.0;
            return _intent(frame, now,
                           spec({drop->first, false, false, false, true, MovementAffordance::DROP},
                                look_at(drop->second), -1, {}, BotIntentPriority::SURVIVAL,
                                "stuck_emergency_drop"));
        }

    Vector3 forward = _normalized_xy(failed_direction.x, failed_direction.y);
    // The failed direction may be zero; the patrol heading then provides an axis from which to
    // build the sideways candidates.
    if (planar_length(forward) <= 0.0) forward = heading(state.patrol_heading);
    // The side tried first flips with each failure and differs between neighbouring ids. Player 7
    // gets +1 on failure 1 (sum 8) and -1 on failure 2 (sum 9).
    const double sign = (observer.player_id + failures) % 2 == 0 ? 1.0 : -1.0;
    const Vector3 left{-forward.y * sign, forward.x * sign, 0.0};
    auto unit = [](const Vector3& a, const Vector3& b, double k) {
        return _normalized_xy(a.x + k * b.x, a.y + k * b.y);
    };
    // Sideways moves come before retreat. With forward (1, 0) and sign 1 the candidates are about
    // (0.33, 0.94), (0.20, -0.98), (-0.41, 0.91) and (-1, 0), so going straight back is the last
    // resort.
    const Vector3 candidates[] = {unit(left, forward, 0.35), unit(scale(left, -1.0), forward, 0.2),
                                  unit(left, forward, -0.45), scale(forward, -1.0)};
    // Each failure reaches further: 8 cells, then 10, then 12 from the third on.
    const double distance = 6.0 + 2.0 * std::min(3, failures);
    for (const Vector3& candidate : candidates) {
        const Vector3 goal{position.x + candidate.x * distance, position.y + candidate.y * distance,
                           position.z};
        // Goals outside 8 to 504 on either axis are skipped, which keeps detours away from the
        // edges of that range.
        if (!(goal.x >= 8 && goal.x < 504 && goal.y >= 8 && goal.y < 504)) continue;
        if (planner.terrain().direction_is_traversable(position, candidate,
                                                       MovementAffordance::WALK) &&
            planner.terrain().dry_corridor_is_traversable(position, candidate, 1.5)) {
            // A direction that can simply be walked needs no plan. The detour then aims only 3
            // cells out, not the full distance, which is enough to leave the spot.
            const Vector3 retreat_goal = add(position, scale(candidate, 3.0));
            start_detour(retreat_goal, 2.0);
            state.last_path_direction = candidate;
            state.last_affordance = MovementAffordance::WALK;
            state.next_patrol_turn = 0.0;
            return _intent(frame, now,
                           spec({candidate}, look_at(retreat_goal), -1, {},
                                BotIntentPriority::TRAVERSAL, "stuck_route_retreat"));
        }
        // When the straight way is closed, the planner may still find a path around to the full
        // distance.
        auto step = planner.plan_local(position, goal, abilities, frame.topology_version, 16, 2048);
        if (!step || !_escape_step_has_braking_room(planner, position, *step)) continue;
        start_detour(goal, 2.0);
        state.last_path_direction = step->direction;
        state.last_affordance = step->affordance;
        state.next_patrol_turn = 0.0;
        return _intent(frame, now, step_spec(*step, "stuck_route_escape"));
    }
    // With all directions closed the stale one is dropped too. No goal is stored either, so the
    // next route request counts as changed and is not held back by the interval.
    state.last_path_direction = {};
    state.next_patrol_turn = 0.0;
    state.stuck_attempts = 0;
    return std::nullopt;
}

// Keeps a started detour going by planning again from the current position on each call. An empty
// result means there is no detour or it has just ended, and `_stuck_recovery` goes on to its stall
// check.
std::optional<BotIntent> BotBrain::_active_route_escape(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer,
                                                        _BrainState& state, double now) {
    if (!state.route_escape_goal) return std::nullopt;
    const Vector3 goal = *state.route_escape_goal;
    const bool reached = planar_distance(observer.position, goal) <= 1.0;
    // The second of grace runs from the later of the start and the last progress. A detour begun
    // at 20.0 with progress at 20.4 counts as stalled at 21.4.
    const bool stalled = state.route_escape_started_at > 0.0 &&
                         now >= std::max(state.route_escape_started_at, state.last_progress_at) +
                                    _ROUTE_ESCAPE_STALL_SECONDS;
    auto give_up = [&] {
        clear_detour(state);
        // Giving up raises the count to at least 3 and lifts the retry pause. The next attempt is
        // then 4 or more, past the limit of the pit, wall, gap and zombie rungs, so it leads
        // directly to another route escape.
        state.stuck_attempts = std::max(3, state.stuck_attempts);
        state.next_stuck_recovery_at = 0.0;
    };
    if (reached || stalled) {
        // If the bot has arrived but has also stalled, the stall wins and the detour counts as
        // given up.
        if (stalled)
            give_up();
        else
            clear_detour(state);
        return std::nullopt;
    }
    // Running out of time ends the detour without the penalty of `give_up`, since the bot was
    // still making progress.
    if (now > state.route_escape_until) {
        clear_detour(state);
        return std::nullopt;
    }
    VoxelActionPlanner& planner = world.action_planner();
    auto step = planner.plan_local(observer.position, goal, _movement_abilities(observer),
                                   frame.topology_version, 16, 2048);
    if (!step || !_escape_step_has_braking_room(planner, observer.position, *step)) {
        give_up();
        return std::nullopt;
    }
    // Recording the step lets `_record_progress` measure the next movement against the detour,
    // which in turn keeps the stall check above from firing.
    state.last_path_direction = step->direction;
    state.last_affordance = step->affordance;
    return _intent(frame, now, step_spec(*step, "stuck_route_escape"));
}

}  // namespace kelvarn::bots::legacy

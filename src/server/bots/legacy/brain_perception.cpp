// Sight, contact memory, rationed route queries, looks, patrol, prefab choice and intents.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <tuple>

#include "server/base/clock.h"
#include "server/bots/legacy/brain_util.h"

namespace kelvarn::bots::legacy {

using namespace util;

// Applies the cheap tests first and the line-of-sight query last, so that query runs only for
// living enemies in range and in the view cone. The result points into `players`, so it is valid
// only while that vector stays alive and unchanged.
std::vector<const PlayerSnapshot*> BotBrain::_visible_enemies(
    const PlayerSnapshot& observer, const std::vector<PlayerSnapshot>& players,
    const _BrainState& state) const {
    // One remembered contact widens the half-angle from 60 to 90 degrees. An enemy 75 degrees off
    // the facing has a cosine near 0.26: below the unalerted limit of 0.5, but above the alerted
    // one.
    const double limit = state.contacts.empty() ? _UNALERTED_FOV_COS : _ALERTED_FOV_COS;
    const Vector3 forward = _normalized_xy(observer.orientation.x, observer.orientation.y);
    std::vector<const PlayerSnapshot*> out;
    for (const auto& p : players) {
        if (p.player_id == observer.player_id || p.team == observer.team || !p.alive || !p.spawned)
            continue;
        const Vector3 delta = sub(p.eye, observer.eye);
        if (std::sqrt(dot(delta, delta)) > _VISUAL_RANGE) continue;
        const double planar = planar_length(delta);
        // An enemy directly above or below has no planar bearing to divide by, so it skips the
        // cone test and is judged by line of sight alone.
        if (planar > 1e-6) {
            const double facing = (forward.x * delta.x + forward.y * delta.y) / planar;
            if (facing < limit) continue;
        }
        if (world.has_line_of_sight(observer.eye, p.eye)) out.push_back(&p);
    }
    return out;
}

void BotBrain::_expire_contacts(_BrainState& state, double now) {
    // Ids are gathered first because erasing from the vector inside the loop would invalidate its
    // iterators.
    std::vector<int> gone;
    for (const auto& c : state.contacts)
        if (c.age(now) > _CONTACT_LIFETIME) gone.push_back(c.player_id);
    for (int id : gone) {
        state.contacts.erase(id);
        // The target goes with its contact, so `target_id` does not outlive the memory it refers
        // to.
        if (state.target_id == id) state.target_id.reset();
    }
}

// Returns the nearest contact, or null when there is none. The pointer leads into the contact
// vector, so a later put or erase may invalidate it.
LastSeenContact* BotBrain::_best_contact(const PlayerSnapshot& observer, _BrainState& state,
                                         double now) {
    LastSeenContact* best = nullptr;
    double best_d = 0.0;
    for (auto& c : state.contacts) {
        // Every contact is refreshed here, not just the winner: uncertainty grows 3 per second of
        // age, so one seen 2 s ago gets 6.
        c.uncertainty = std::min(24.0, 3.0 * c.age(now));
        const double d = _distance_squared(c.position, observer.position);
        if (!best || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    return best;
}

// Route queries draw on a token bucket shared by all bots, while the answer is cached per bot. A
// caller that is refused a query gets its previous direction back.
Vector3 BotBrain::_path_direction(const Vector3& start, const Vector3& goal, _BrainState& state,
                                  double now, int agent_id, const Vector3& velocity,
                                  const Abilities& abilities) {
    const std::int64_t version = world.topology_version;
    // The comparison is with the goal of the previous call, since `path_goal` is overwritten each
    // time. A goal drifting 2 cells per call therefore never counts as changed and is picked up by
    // the timed refresh.
    const bool changed = !state.path_goal || planar_distance(*state.path_goal, goal) >= 6.0 ||
                         state.path_topology_version != version;
    if (!state.path_goal) {
        state.regional_progress_anchor = start;
        state.regional_progress_at = now;
    }
    // A new goal gets a fresh strategic clock; otherwise time lost on the old one would count as a
    // stall on this one.
    if (changed || state.strategic_progress_at <= 0.0) {
        state.strategic_progress_at = now;
        state.strategic_goal_distance = planar_distance(start, goal);
    }
    state.path_goal = goal;
    state.path_topology_version = version;
    // The bucket holds at most one second's worth of tokens. At a rate of 4, half a second adds 2
    // and a long idle spell still stops at 4. A clock that steps back adds nothing.
    const double elapsed = std::max(0.0, now - _path_refill_at);
    _path_refill_at = now;
    _path_tokens = std::min(_path_rate, _path_tokens + elapsed * _path_rate);
    // Spreads the rate over the known bots: 12 states at a rate of 4 give each one a query every 3
    // s.
    const double interval = std::max<double>(1.0, double(_states.size())) / _path_rate;
    if (!changed && now + 1e-9 < state.next_path_request_at) return state.last_path_direction;
    // A changed route skips the interval but not the bucket. Refusal leaves `next_path_request_at`
    // alone, so a bot that is due can try again on its next call.
    if (_path_tokens < 1.0) return state.last_path_direction;
    _path_tokens -= 1.0;
    state.next_path_request_at = now + interval;
    state.last_path_direction =
        world.next_path_direction(start, goal, agent_id, velocity, abilities);
    state.last_affordance = world.last_affordance(agent_id);
    return state.last_path_direction;
}

Vector3 BotBrain::_path_for(const PlayerSnapshot& observer, const Vector3& goal, _BrainState& state,
                            double now) {
    return _path_direction(observer.position, goal, state, now, observer.player_id,
                           observer.velocity, _movement_abilities(observer));
}

Abilities BotBrain::_movement_abilities(const PlayerSnapshot& observer) {
    Abilities out{MovementAffordance::CROUCH, MovementAffordance::JUMP, MovementAffordance::DROP};
    const int j = observer.jetpack_id;
    // Below 10 fuel the jetpack is not offered, so routes are planned as if the bot had none.
    if ((j == retail::JETPACK_NORMAL || j == retail::JETPACK2 || j == retail::JETPACK_ENGINEER ||
         j == retail::JETPACK_UGCBUILDER) &&
        observer.jetpack_fuel >= 10.0)
        out.insert(MovementAffordance::JETPACK);
    return out;
}

Vector3 BotBrain::_navigation_look(const PlayerSnapshot& observer, const Vector3& direction,
                                   const Vector3& goal) {
    Vector3 head = _normalized_xy(direction.x, direction.y);
    // Without a usable direction the bot faces the goal, and when it already stands on the goal it
    // keeps its current facing.
    if (planar_length(direction) <= 0.1) {
        head = _normalized_xy(goal.x - observer.position.x, goal.y - observer.position.y);
        if (planar_distance(goal, observer.position) <= 0.1)
            head = _normalized_xy(observer.orientation.x, observer.orientation.y);
    }
    // The look point stays 4 to 10 cells ahead and within 2 cells of eye height. A goal 30 cells
    // off and 12 higher gives a point 10 ahead and 2 up.
    const double reach = std::clamp(planar_distance(observer.position, goal), 4.0, 10.0);
    const double rise = std::clamp(goal.z - observer.eye.z, -2.0, 2.0);
    return {observer.eye.x + head.x * reach, observer.eye.y + head.y * reach,
            observer.eye.z + rise};
}

BotIntent BotBrain::_patrol(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                            _BrainState& state, double now) {
    state.last_affordance = MovementAffordance::WALK;
    // Setting `next_patrol_turn` to 0 elsewhere forces a new heading on the next patrol call.
    if (now >= state.next_patrol_turn) {
        state.patrol_heading = _rng.uniform(-std::numbers::pi, std::numbers::pi);
        state.next_patrol_turn = now + _rng.uniform(1.5, 3.5);
    }
    const Vector3 direction = heading(state.patrol_heading);
    // The gaze swings 0.7 rad to either side of the heading about every 7 s; the player id shifts
    // the phase so bots do not sweep in step.
    const double scan = state.patrol_heading + 0.7 * std::sin(0.9 * now + observer.player_id);
    const Vector3 point{observer.eye.x + 8.0 * std::cos(scan),
                        observer.eye.y + 8.0 * std::sin(scan), observer.eye.z};
    return _intent(frame, now,
                   spec({direction}, look_at(point), -1, {}, BotIntentPriority::ROUTINE, ""));
}

std::optional<int> BotBrain::_preferred_melee_tool(const PlayerSnapshot& observer) {
    static const std::array<int, 6> preferred{retail::SUPERSPADE_TOOL, retail::UGC_SUPERSPADE_TOOL,
                                              retail::ZOMBIEHAND_TOOL, retail::SPADE_TOOL,
                                              retail::MACHETE_TOOL,    retail::PICKAXE_TOOL};
    static const std::array<int, 12> melee{
        retail::PICKAXE_TOOL,    retail::KNIFE_TOOL,         retail::SPADE_TOOL,
        retail::SUPERSPADE_TOOL, retail::CLASSIC_SPADE_TOOL, retail::ZOMBIEHAND_TOOL,
        retail::CROWBAR_TOOL,    retail::UGC_PICKAXE_TOOL,   retail::UGC_SUPERSPADE_TOOL,
        retail::RIOTSTICK_TOOL,  retail::MACHETE_TOOL,       retail::RIOTSHIELD_TOOL};
    for (int tool : preferred)
        if (has_tool(observer, tool)) return tool;
    // Taking the lowest id makes the fallback independent of loadout order.
    std::optional<int> lowest;
    for (int tool : observer.loadout)
        if (contains(melee, tool) && (!lowest || tool < *lowest)) lowest = tool;
    return lowest;
}

std::optional<std::string> BotBrain::_select_prefab(const std::vector<std::string>& prefabs,
                                                    std::string_view purpose, std::int64_t selector,
                                                    std::optional<std::int64_t> budget) const {
    std::vector<std::string_view> tokens;
    if (purpose == "traversal")
        tokens.assign(_TRAVERSAL_PREFAB_TOKENS.begin(), _TRAVERSAL_PREFAB_TOKENS.end());
    else if (purpose == "climb")
        tokens.assign(_CLIMB_PREFAB_TOKENS.begin(), _CLIMB_PREFAB_TOKENS.end());
    else
        tokens.assign(_COVER_PREFAB_TOKENS.begin(), _COVER_PREFAB_TOKENS.end());
    using Row = std::tuple<std::size_t, std::size_t, std::string, std::string>;
    std::vector<Row> rows;
    for (const auto& name : prefabs) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // With no suitability service installed, every prefab is rejected.
        if (!services_.prefab_is_suitable || !services_.prefab_is_suitable(lower, purpose))
            continue;
        if (budget) {
            const auto count = prefab_blocks(lower);
            // Under a budget, a prefab of unknown size is refused as well as one that is too
            // large.
            if (!count || *count > *budget) continue;
        }
        std::optional<std::size_t> rank;
        // The rank is the index of the first matching token, so earlier tokens in the list are
        // preferred.
        for (std::size_t i = 0; i < tokens.size() && !rank; ++i)
            if (lower.find(tokens[i]) != std::string::npos) rank = i;
        if (!rank) continue;
        rows.emplace_back(*rank, lower.size(), lower, name);
    }
    if (rows.empty()) return std::nullopt;
    // Sorting makes the pick independent of the order in which prefabs were listed.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> candidates;
    for (const auto& row : rows)
        if (std::get<0>(row) == std::get<0>(rows.front())) candidates.push_back(std::get<3>(row));
    const auto n = static_cast<std::int64_t>(candidates.size());
    // The double modulo keeps a negative selector in range: -1 with 3 candidates gives 2.
    return candidates[static_cast<std::size_t>(((selector % n) + n) % n)];
}

BotIntent BotBrain::_intent(const PerceptionFrame& frame, double now, IntentSpec s) const {
    const PlayerSnapshot* observer = nullptr;
    for (const auto& p : frame.players)
        if (p.player_id == frame.observer_id) {
            observer = &p;
            break;
        }
    int tool = s.tool_id;
    // A negative tool means no choice was made. The held weapon fills in only when there is no
    // action, so an action's missing tool is not disguised.
    if (tool < 0 && s.action.kind == BotActionKind::NONE && observer &&
        has_tool(*observer, observer->weapon_tool))
        tool = observer->weapon_tool;
    BotIntent intent;
    const Vector3& d = s.movement.direction;
    if (std::hypot(d.x, d.y) > 1e-6 && observer)
        intent.debug_path = {observer->position, add(observer->position, scale(d, 4.0))};
    // The lifetime counts from emission, not from the frame. A frame made at 10.0 and answered at
    // 10.3 yields an intent valid until 10.7.
    const double emitted = std::max({clock_(), frame.created_at, now});
    intent.bot_id = frame.observer_id;
    intent.bot_generation = frame.observer_generation;
    intent.frame_id = frame.frame_id;
    intent.map_epoch = frame.map_epoch;
    intent.mode_epoch = frame.mode_epoch;
    intent.topology_version = frame.topology_version;
    intent.created_at = emitted;
    intent.expires_at = emitted + _INTENT_TTL_SECONDS;
    intent.movement = s.movement;
    intent.look = s.look;
    intent.tool_id = tool;
    intent.action = std::move(s.action);
    intent.priority = s.priority;
    intent.secondary_fire = s.secondary_fire;
    intent.zoom = s.zoom;
    if (s.look) intent.debug_goal = s.look->target;
    intent.debug_role = std::move(s.debug_role);
    return intent;
}

}  // namespace kelvarn::bots::legacy

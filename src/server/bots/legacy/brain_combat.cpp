// Fighting a visible enemy: movement by weapon envelope and cover, reloads, melee, throws,
// bursts, combat jumps, cover building, and the infected's contact pursuit.

#include <algorithm>
#include <cmath>

#include "server/bots/legacy/brain_util.h"

namespace kelvarn::bots::legacy {

using namespace util;

namespace {

// Turns a visible enemy into one combat intent per call. `_engage` settles movement first, then
// the action, then the aim; zombies holding their hand tool are passed to `_engage_zombie`, which
// closes in and strikes. Building cover can replace the whole intent after movement has been
// chosen. Random choices such as strafe side, hold time and next jump are stored in `_BrainState`
// with an expiry time, so they last over many calls instead of changing on each one. Larger z is
// lower, so a positive aim offset points below the eye.
double coin(BotRandom& rng) {
    return rng.random() < 0.5 ? -1.0 : 1.0;
}

// A tool missing from the stock list counts as one in hand, so it can still be thrown; only a
// listed count of zero or less rules it out.
int stock_of(const PlayerSnapshot& p, int tool) {
    for (const auto& [t, count] : p.oriented_stock)
        if (t == tool) return count;
    return 1;
}

}  // namespace

// The action is filled in by priority: reload, melee when out of ammunition, cover, throw, then
// fire. The later steps run only while the action is still NONE, so their order is the priority
// order.
BotIntent BotBrain::_engage(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                            const PlayerSnapshot& target, _BrainState& state,
                            const BotProfile& profile, double now) {
    if (is_zombie(observer) && has_tool(observer, retail::ZOMBIEHAND_TOOL))
        return _engage_zombie(frame, observer, target, state, now);
    const double dx = target.position.x - observer.position.x;
    const double dy = target.position.y - observer.position.y;
    const double distance = std::hypot(dx, dy);
    const bool immediate = distance <= 8.0;
    const int weapon =
        has_tool(observer, observer.weapon_tool) ? observer.weapon_tool : observer.tool;
    const std::optional<int> melee = _preferred_melee_tool(observer);
    const bool dry = observer.ammo_clip <= 0 && observer.ammo_reserve <= 0;
    const EngagementEnvelope env = envelope_for(weapon);

    // A zero vector means no cover. It stays that way unless health is under 40 or a cautious bot
    // is closer than its weapon's ideal range, and also when the search finds no direction.
    Vector3 cover;
    if (observer.health < 40 || (profile.caution > 0.75 && distance < env.ideal_min))
        cover = world.cover_direction(observer.position, target.eye);
    bool seeking_cover = planar_length(cover) > 0.1;
    // Gives the direction at right angles to the enemy: for an enemy at dx 10, dy 0, sign 1 gives
    // (0, 1) and sign -1 gives (0, -1). State is captured by reference, so a sign changed further
    // down takes effect in the same call.
    auto strafe = [&] { return _normalized_xy(-dy * state.strafe_sign, dx * state.strafe_sign); };

    Vector3 direction;
    bool stationary_hold = false;
    // With no ammunition at all the bot charges to use its melee tool. Clearing `seeking_cover`
    // keeps the later stance and jump decisions from treating it as hiding.
    if (dry && melee) {
        direction = _path_for(observer, target.position, state, now);
        seeking_cover = false;
    } else if (seeking_cover) {
        // Holding and peeking take turns. Once both have run out, the one that ended last decides
        // what follows: a hold ended at 12 and a peek at 10 start a peek, whose later end then
        // makes the next turn a hold.
        if (now >= state.hold_until && now >= state.peek_until) {
            if (state.peek_until >= state.hold_until) {
                state.hold_until = now + _rng.uniform(1.2, 2.5);
            } else {
                state.peek_until = now + _rng.uniform(0.6, 1.2);
                state.strafe_sign = coin(_rng);
            }
        }
        direction = now < state.hold_until ? cover : strafe();
        // This direction did not come from the path search, so an affordance left from an earlier
        // path must not be sent along with it.
        state.last_affordance = MovementAffordance::WALK;
    } else if (distance > env.ideal_max) {
        direction = _path_for(observer, target.position, state, now);
    } else if (distance < std::max(2.0, 0.6 * env.ideal_min)) {
        // Backs straight off when too close: an ideal minimum of 10 sets the limit at 6, and it
        // never drops below 2. Between that limit and the ideal minimum even a stationary weapon
        // falls through to strafing.
        direction = _normalized_xy(-dx, -dy);
        state.last_affordance = MovementAffordance::WALK;
    } else if (env.prefers_stationary && distance >= env.ideal_min) {
        // A move lasts at most 1.5 s and the next is at least 4 s after this one began, so the bot
        // stands still for at least 2.5 s between moves.
        if (now >= state.next_reposition_at) {
            state.strafe_sign = coin(_rng);
            state.reposition_until = now + _rng.uniform(0.8, 1.5);
            state.next_reposition_at = now + _rng.uniform(4.0, 7.0);
        }
        if (now < state.reposition_until)
            direction = strafe();
        else
            stationary_hold = true;
        state.last_affordance = MovementAffordance::WALK;
    } else {
        if (now >= state.next_strafe_switch_at) {
            state.strafe_sign = coin(_rng);
            state.next_strafe_switch_at = now + _rng.uniform(0.7, 1.6);
        }
        direction = strafe();
        state.last_affordance = MovementAffordance::WALK;
    }

    std::vector<std::pair<double, int>> throws;
    for (int tool : observer.loadout)
        if (is_oriented_tool(tool) && stock_of(observer, tool) > 0) {
            const double utility = _oriented_attack_utility(frame, observer, target, tool);
            if (utility > 0.0) throws.emplace_back(utility, tool);
        }
    // Sorted ascending, so the best throw is at the back. Equal utilities are ordered by tool
    // number and the higher one is used.
    std::sort(throws.begin(), throws.end());

    BotAction act;
    int tool = weapon;
    const bool pressed_cover = seeking_cover && observer.health < 30 && !immediate;
    // The empty branches matter. A bot that is reloading, or badly hurt and moving into cover,
    // takes no action here and must not reach the cover builder further down the chain.
    if (observer.reloading) {
    } else if (observer.ammo_clip <= 0 && observer.ammo_reserve > 0) {
        act = action(BotActionKind::RELOAD, weapon);
    } else if (dry) {
        if (melee && distance <= 4.25) {
            act = action(BotActionKind::MELEE, *melee);
            tool = *melee;
        }
    } else if (pressed_cover) {
    } else if (auto cover_intent =
                   _combat_cover_intent(frame, observer, target, state, profile, now)) {
        // Replaces the movement chosen above, although timers and the strafe sign already changed
        // for it stay changed.
        return *cover_intent;
    }

    // Throwing and firing wait until the enemy has been held for the reaction time plus the bonus.
    // Reloading, melee and building cover do not wait.
    const bool reacted = now - state.acquired_at >= profile.reaction_time + state.reaction_bonus;
    const bool armed = !dry && !observer.reloading;
    bool thrown = false;
    if (act.kind == BotActionKind::NONE && armed && !pressed_cover && reacted && !throws.empty() &&
        distance >= 12.0 && distance <= 65.0 && now >= state.next_oriented_at) {
        // A team with no entry yet is ready. A failed roll starts no cooldown, so it is repeated
        // on later calls while the conditions last; creativity 0.5 gives a 21% chance each time.
        auto team_ready = _team_oriented_ready_at.find(observer.team);
        if ((team_ready == _team_oriented_ready_at.end() || now >= team_ready->second) &&
            _rng.random() < 0.1 + 0.22 * profile.creativity) {
            state.next_oriented_at = now + _rng.uniform(5.0, 11.0);
            // Shared by the whole team, so one bot's throw holds back its teammates as well as
            // itself.
            _team_oriented_ready_at[observer.team] = now + _TEAM_ORIENTED_SPACING_SECONDS;
            act = action(BotActionKind::ORIENTED, throws.back().second);
            tool = throws.back().second;
            thrown = true;
        }
    }
    if (!thrown && act.kind == BotActionKind::NONE && armed && !pressed_cover &&
        observer.ammo_clip > 0 && distance <= env.hard_max && reacted) {
        act = action(BotActionKind::FIRE, weapon);
        // Burst length and pause come from the weapon's envelope. Discipline scales only the
        // pause: 0 stretches it by 1.3 and 1 shortens it to 0.8.
        act.burst = static_cast<int>(_rng.randint(env.burst_shots.first, env.burst_shots.second));
        act.burst_pause = _rng.uniform(env.burst_pause.first, env.burst_pause.second) *
                          (1.3 - 0.5 * profile.burst_discipline);
    }
    // This call may advance the jump timer and draw a random number, so it belongs here once per
    // decision and not inside a condition that may be repeated.
    const bool jump = _combat_jump_due(observer, state, profile, now, distance, seeking_cover);
    // Aims ahead by at most 0.18 s of the target's delayed velocity: at speed 5 and a delay of 0.1
    // the aim moves 0.5.
    const double lead = std::clamp(profile.tracking_delay, 0.0, 0.18);
    const double offset = state.aim_head ? 0.0 : 1.15;
    Vector3 aim = add(target.eye, scale(state.delayed_target_velocity, lead));
    aim.z += offset;
    // Tests the tool finally chosen, so a sniper that picks a throw this time is not scoped. The
    // same flag sets the role, secondary fire and zoom together.
    const bool scoped = contains(_SNIPER_TOOLS, tool) && distance >= 18.0 && !dry;

    IntentSpec s = spec(
        {direction, jump, (seeking_cover && observer.health < 35) || stationary_hold,
         seeking_cover && observer.health<55, distance> env.ideal_max || (dry && melee.has_value()),
         state.last_affordance},
        look_at(aim, true), tool, act, BotIntentPriority::COMBAT,
        scoped ? "marksman_scoped_engage" : "combat_engage");
    s.look->target_player_id = target.player_id;
    s.look->target_generation = target.generation;
    // Has to equal the offset already added to `aim.z`, since the intent carries both the point
    // and its distance below the eye.
    s.look->aim_offset_z = offset;
    s.secondary_fire = scoped;
    s.zoom = scoped;
    return _intent(frame, now, std::move(s));
}

// Builds cover for a hurt bot more than 8 from its enemy: at 35 health or less, or up to 55 for a
// cautious one. A row of blocks is preferred, then a single cell, and a prefab may stand in for
// either.
std::optional<BotIntent> BotBrain::_combat_cover_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer,
                                                        const PlayerSnapshot& target,
                                                        _BrainState& state,
                                                        const BotProfile& profile, double now) {
    if (distance3(observer.position, target.position) <= 8.0) return std::nullopt;
    const bool pressured =
        observer.health <= 35 || (observer.health <= 55 && profile.caution >= 0.75);
    if (!pressured || now < state.next_cover_build_at) return std::nullopt;
    const auto line = world.cover_build_line(observer.position, target.eye);
    std::optional<VoxelCoordinate> cell;
    if (!line) cell = world.cover_build_cell(observer.position, target.eye);
    if (!line && !cell) {
        // Finding no place to build waits 1 s before the world is searched again. Lacking the
        // blocks or tools further down sets no such wait.
        state.next_cover_build_at = now + 1.0;
        return std::nullopt;
    }
    int cost = 1;
    Vector3 point;
    if (line) {
        const auto& [a, b] = *line;
        // The longest axis span plus one, as both ends are filled: from (10, 5, 3) to (13, 5, 3)
        // costs 4 blocks, and the look point is the middle, (11.5, 5, 3).
        cost = std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)}) + 1;
        point = {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0, (a.z + b.z) / 2.0};
    } else {
        point = cell_point(*cell);
    }
    const bool can_block = has_tool(observer, retail::BLOCK_TOOL) && observer.blocks >= cost;
    const auto prefab = _select_prefab(observer.prefabs, "cover",
                                       observer.player_id + frame.frame_id, observer.blocks);
    const bool can_prefab = has_tool(observer, retail::PREFAB_TOOL) && prefab.has_value();
    if (!can_block && !can_prefab) return std::nullopt;
    // Blocks are the normal choice. The prefab is used when blocks are not possible, or by a roll
    // at 22 health or less: creativity 1 makes that 80%.
    bool use_prefab = can_prefab && !can_block;
    if (can_prefab && can_block && observer.health <= 22)
        use_prefab = _rng.random() < 0.35 + 0.45 * profile.creativity;
    const double yaw = std::atan2(target.position.y - observer.position.y,
                                  target.position.x - observer.position.x);
    BotAction act;
    int tool = retail::BLOCK_TOOL;
    std::string role;
    if (use_prefab) {
        state.next_cover_build_at = now + _rng.uniform(6.0, 9.0);
        act = action(BotActionKind::PLACE_PREFAB, retail::PREFAB_TOOL, point);
        act.argument = *prefab;
        act.yaw = yaw;
        tool = retail::PREFAB_TOOL;
        role = "combat_prefab_cover";
    } else if (line) {
        state.next_cover_build_at = now + _rng.uniform(1.1, 1.8);
        act = action(BotActionKind::BUILD_LINE, retail::BLOCK_TOOL, cell_point(line->first),
                     cell_point(line->second));
        role = "combat_block_line_cover";
    } else {
        state.next_cover_build_at = now + _rng.uniform(1.1, 1.8);
        act = action(BotActionKind::BUILD, retail::BLOCK_TOOL, cell_point(*cell));
        role = "combat_block_cover";
    }
    // The map is also read by `_class_world_action`, so a prefab placed here keeps that method
    // from placing one for 15 s.
    state.last_world_action[tool] = now;
    return _intent(frame, now,
                   spec({{}, false, true, true, false, MovementAffordance::BUILD_STEP},
                        look_at(point), tool, act, BotIntentPriority::COMBAT, role));
}

// Allows a jump only on the ground, out of cover, not reloading and between 5 and 45 from the
// enemy. Calls that fail these tests leave the timer alone.
bool BotBrain::_combat_jump_due(const PlayerSnapshot& observer, _BrainState& state,
                                const BotProfile& profile, double now, double distance,
                                bool seeking_cover) {
    if (!observer.grounded || observer.reloading || seeking_cover || distance < 5.0 ||
        distance > 45.0 || now < state.next_combat_jump_at)
        return false;
    // Set before the roll, so a failed roll also uses up the interval and the odds do not grow
    // with the call rate. Skill 0.5 gives a wait of 1.6 to 2.8 s.
    state.next_combat_jump_at = now + std::max(1.1, _rng.uniform(2.0, 3.2) - 0.8 * profile.skill);
    if (profile.skill + profile.aggression >= 1.6) return true;
    // Reached when skill and aggression add up to less than 1.6; at 0.5 each the chance is 0.1 +
    // 0.16 + 0.09 = 35%.
    return _rng.random() < 0.1 + 0.32 * profile.skill + 0.18 * profile.aggression;
}

// Steers by the local planner within 24, straight at the target within 6 if the planner has no
// step, and by the longer path search otherwise. It strikes only when close enough and facing the
// target.
BotIntent BotBrain::_engage_zombie(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const PlayerSnapshot& target, _BrainState& state, double now) {
    const double dx = target.position.x - observer.position.x;
    const double dy = target.position.y - observer.position.y;
    const double distance = std::hypot(dx, dy);
    const Vector3 direct = _normalized_xy(dx, dy);
    std::optional<VoxelActionStep> step;
    if (distance <= 24.0)
        step = world.action_planner().plan_local(observer.position, target.position,
                                                 _movement_abilities(observer),
                                                 frame.topology_version);
    Vector3 direction;
    if (step) {
        direction = step->direction;
        // The planner's result is written to the same path fields that are kept with a route, so
        // they describe the direction now being walked and the topology it was found in.
        state.last_path_direction = direction;
        state.last_affordance = step->affordance;
        state.path_goal = target.position;
        state.path_topology_version = frame.topology_version;
    } else if (distance <= 6.0) {
        direction = direct;
        state.last_path_direction = direct;
        state.last_affordance = MovementAffordance::WALK;
    } else {
        direction = _path_for(observer, target.position, state, now);
    }
    if (planar_length(direction) <= 0.1 && distance > 6.0) {
        state.last_path_direction = direct;
        state.last_affordance = MovementAffordance::WALK;
        state.path_goal = target.position;
        state.path_topology_version = frame.topology_version;
    }
    // Makes a fast zombie weave: a sideways share of 0.18 turns the heading by about 10 degrees,
    // so (1, 0) becomes roughly (0.98, 0.18). The side flips every 0.55 to 0.9 s, and close to the
    // target the weave stops.
    if (observer.class_id == retail::CLASS::FAST_ZOMBIE && distance > 4.0 && distance < 24.0) {
        if (now >= state.next_strafe_switch_at) {
            state.strafe_sign = -state.strafe_sign;
            state.next_strafe_switch_at = now + _rng.uniform(0.55, 0.9);
        }
        const double s = state.strafe_sign;
        direction = _normalized_xy(direction.x - 0.18 * s * direction.y,
                                   direction.y + 0.18 * s * direction.x);
    }
    Vector3 aim = target.eye;
    aim.z += 1.0;
    const Vector3 to_aim = sub(aim, observer.eye);
    const double la = std::sqrt(dot(to_aim, to_aim));
    const double lo = std::sqrt(dot(observer.orientation, observer.orientation));
    // The cosine of the angle between view and target. A zero-length vector gives -1, which avoids
    // a division by zero and counts as facing away.
    const double alignment =
        la <= 1e-6 || lo <= 1e-6 ? -1.0 : dot(to_aim, observer.orientation) / (la * lo);
    // The closer the target, the looser the facing rule: any facing up to 1.2, then a steady rise
    // to 0.72, about 44 degrees, at 2.5. At 1.85 it is 0.72 * 0.65 / 1.3 = 0.36.
    const double required = distance <= 1.2   ? -1.0
                            : distance <= 2.5 ? 0.72 * (distance - 1.2) / 1.3
                                              : 0.72;
    BotAction act;
    if (distance <= 4.25 && alignment >= required)
        act = action(BotActionKind::MELEE, retail::ZOMBIEHAND_TOOL);
    // A jump the path calls for is tested first, so it neither waits for the combat jump timer nor
    // uses it up.
    const bool jump = state.last_affordance == MovementAffordance::JUMP ||
                      _zombie_jump_due(observer, target, state, now, distance);
    const bool strike = act.kind == BotActionKind::MELEE;
    IntentSpec s = spec({direction, jump, false, false,
                         state.last_affordance == MovementAffordance::WALK && distance > 3.0,
                         state.last_affordance},
                        look_at(aim, true), retail::ZOMBIEHAND_TOOL, act, BotIntentPriority::COMBAT,
                        strike ? "zombie_contact_strike" : "zombie_contact_charge");
    s.look->target_player_id = target.player_id;
    s.look->target_generation = target.generation;
    s.look->aim_offset_z = 1.0;
    return _intent(frame, now, std::move(s));
}

// Each class has its own jump range and pace, and classes not listed never jump here. The timer
// moves only when the class's range test passes.
bool BotBrain::_zombie_jump_due(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                _BrainState& state, double now, double distance) {
    if (!observer.grounded || now < state.next_combat_jump_at) return false;
    // Smaller z is higher: a target at 40 is above an observer at 41. For jump and fast zombies
    // this overrides the distance range.
    const bool higher = target.position.z < observer.position.z - 0.75;
    switch (observer.class_id) {
        case retail::CLASS::JUMP_ZOMBIE:
            if (!(higher || (distance >= 2.0 && distance <= 38.0))) return false;
            state.next_combat_jump_at = now + _rng.uniform(0.65, 0.9);
            return true;
        case retail::CLASS::FAST_ZOMBIE:
            if (!(higher || (distance >= 5.0 && distance <= 28.0))) return false;
            state.next_combat_jump_at = now + _rng.uniform(1.15, 1.7);
            // The timer is already set, so a lost roll waits as long as a jump would. A higher
            // target skips the roll.
            return higher || _rng.random() < 0.45;
        case retail::CLASS::ZOMBIE:
            // A plain zombie jumps only to reach a higher target within 18, never just to close
            // distance.
            if (!(higher && distance <= 18.0)) return false;
            state.next_combat_jump_at = now + _rng.uniform(1.4, 2.0);
            return true;
        default:
            return false;
    }
}

}  // namespace kelvarn::bots::legacy

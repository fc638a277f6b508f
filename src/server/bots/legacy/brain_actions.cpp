// Reloads, medic support, miner and zombie digging, traversal prefabs, class deployables, the
// mode decision and supply crates.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "server/bots/legacy/brain_util.h"
#include "server/data/weapons.h"

namespace kelvarn::bots::legacy {

using namespace util;

namespace {

// Turns a player's non-combat needs into bot intents: reloading, healing, digging, placing prefabs
// and deployables, plus a position to walk to for supplies. Each method tests its gates first and
// returns nullopt when it has nothing to do, so an empty result means no action was chosen.
// Cooldowns live in `_BrainState` as absolute times compared with `now`. The three digging methods
// that swing a melee tool share `next_breach_at`, so a swing by one holds back the others, and
// they build the swing through the same helper. `_resource_goal` differs in returning a place
// instead of an intent and in tracking progress toward it between calls.
BotIntent dig(const BotBrain& brain, const PerceptionFrame& frame, double now, int tool,
              const Vector3& target, const std::string& role) {
    return brain._intent(
        frame, now,
        spec({{}, false, true, false, false, MovementAffordance::BREACH}, look_at(target), tool,
             action(BotActionKind::MELEE, tool, target), BotIntentPriority::ROUTINE, role));
}

// Within a swing's reach of the eye (the melee world range less 0.4).
constexpr double SWING_REACH = 3.6;

// The cell a swing aimed from the eye toward the target strikes: the first solid cell on that
// line, followed to the line through that cell's own centre, which is where the swing is aimed.
// The director swings only when its ray's first hit is the aimed cell, so an aim past a nearer
// solid cell would never land.
std::optional<VoxelCoordinate> struck_cell(const WorkerVoxelWorld& world, const Vector3& eye,
                                           const Vector3& target) {
    // The limit is measured from the eye, so a target beyond 3.6 yields a cell only if something
    // solid lies on the line within that range.
    std::optional<VoxelCoordinate> hit = world.first_solid_on_line(eye, target, SWING_REACH);
    // Aiming at the centre of the hit cell tilts the line slightly, and the new line may clip
    // another cell first. The loop moves to that cell and tries again until the line and the hit
    // agree. After three rounds the last hit is returned even if it has not settled.
    for (int settle = 0; hit && settle < 3; ++settle) {
        const auto nearer = world.first_solid_on_line(eye, cell_centre(*hit), SWING_REACH);
        if (!nearer || *nearer == *hit) break;
        hit = nearer;
    }
    return hit;
}

// The position is part of the key, so an entity that keeps its id but turns up elsewhere gets a
// new key and no longer matches an entry in `ignored_resources`.
ResourceKey key_of(const EntitySnapshot& e) {
    return {e.entity_id, {e.position.x, e.position.y, e.position.z}};
}

}  // namespace

// Reloads only from an empty clip: one round left is enough to skip it, as is an empty reserve. It
// keeps no timer of its own and relies on `observer.reloading` to stop the request from being
// repeated once the reload is under way.
std::optional<BotIntent> BotBrain::_maintenance_intent(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, double now) {
    if (is_zombie(observer) || !has_tool(observer, observer.weapon_tool) || observer.reloading ||
        observer.ammo_clip > 0 || observer.ammo_reserve <= 0)
        return std::nullopt;
    return _intent(frame, now,
                   spec({{}, false, true}, std::nullopt, observer.weapon_tool,
                        action(BotActionKind::RELOAD, observer.weapon_tool),
                        BotIntentPriority::ROUTINE, "maintenance_reload"));
}

// Picks one patient and either drops a medpack beside them or walks toward them. Only the drop
// starts the 6 s cooldown; while walking, the patient is chosen afresh on each call, so a teammate
// who falls lower can take over.
std::optional<BotIntent> BotBrain::_medic_support_intent(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer,
                                                         _BrainState& state, double now) {
    if (observer.class_id != retail::CLASS::MEDIC || !has_tool(observer, retail::MEDPACK_TOOL) ||
        now < state.next_medic_support_at)
        return std::nullopt;
    const PlayerSnapshot* patient = nullptr;
    for (const auto& p : frame.players) {
        if (p.player_id == observer.player_id || p.team != observer.team || !p.alive ||
            !p.spawned || p.health >= 60 || distance3(p.position, observer.position) > 30.0)
            continue;
        // Lowest health wins and distance only breaks ties: a teammate at 20 health 25 away is
        // chosen over one at 40 health 5 away. With both equal, the earlier entry in
        // `frame.players` stays.
        if (!patient || p.health < patient->health ||
            (p.health == patient->health &&
             _distance_squared(p.position, observer.position) <
                 _distance_squared(patient->position, observer.position)))
            patient = &p;
    }
    if (!patient) return std::nullopt;
    if (distance3(patient->position, observer.position) <= 4.0) {
        state.next_medic_support_at = now + 6.0;
        return _intent(frame, now,
                       spec({{}, false, true}, look_at(patient->position), retail::MEDPACK_TOOL,
                            action(BotActionKind::DEPLOY, retail::MEDPACK_TOOL, patient->position),
                            BotIntentPriority::ROUTINE, "medic_support"));
    }
    // The path is computed in its own statement, ahead of the spec that reads
    // `state.last_affordance`, because the helper receives the state and the affordance has to
    // belong to this direction.
    const Vector3 direction = _path_for(observer, patient->position, state, now);
    return _intent(frame, now,
                   spec({direction, false, false, false, true, state.last_affordance},
                        look_at(_navigation_look(observer, direction, patient->position)), -1, {},
                        BotIntentPriority::ROUTINE, "medic_support"));
}

// Plants dynamite on the wall blocking the way to an enemy who has been out of sight for at least
// 2 s. With a contact seen at 98.5 and `now` at 100, only 1.5 s have passed and nothing happens.
std::optional<BotIntent> BotBrain::_miner_demolition(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer,
                                                     _BrainState& state,
                                                     const LastSeenContact& contact, double now,
                                                     const Vector3& direction) {
    if (observer.class_id != retail::CLASS::MINER || !has_tool(observer, retail::DYNAMITE_TOOL) ||
        now < state.next_dynamite_at || now - contact.seen_at < 2.0 ||
        planar_length(direction) <= 0.1)
        return std::nullopt;
    const auto wall = world.blocking_cell(observer.position, direction);
    if (!wall) return std::nullopt;
    const Vector3 target = cell_centre(*wall);
    // A refused spot costs a short 2.5 s wait, so the check is not repeated on each call while the
    // bot stands at the same wall.
    if (!_explosive_target_safe(frame, observer, target, retail::DYNAMITE_TOOL, true)) {
        state.next_dynamite_at = now + 2.5;
        return std::nullopt;
    }
    // The retreat is recorded together with the charge: planting at 100 sets the next charge to
    // 115 and keeps `retreat_from` in force until 108. Leaving out the retreat fields would give
    // the bot no record of the blast point to move away from.
    state.next_dynamite_at = now + 15.0;
    state.retreat_from = target;
    state.retreat_until = now + 8.0;
    return _intent(
        frame, now,
        spec({{}, false, true, false, false, MovementAffordance::BREACH}, look_at(target),
             retail::DYNAMITE_TOOL, action(BotActionKind::DEPLOY, retail::DYNAMITE_TOOL, target),
             BotIntentPriority::ROUTINE, "miner_demolition"));
}

// Digs through whatever blocks the walking direction, for miners and zombies only. The timer moves
// only once both a wall and a melee tool are found, so a call that finds neither costs no delay
// and the next one can swing at once.
std::optional<BotIntent> BotBrain::_proactive_breach(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer,
                                                     _BrainState& state, double now,
                                                     const Vector3& direction) {
    const bool zombie = is_zombie(observer);
    if (!(observer.class_id == retail::CLASS::MINER || zombie) || now < state.next_breach_at ||
        planar_length(direction) <= 0.1)
        return std::nullopt;
    const auto wall = world.blocking_cell(observer.position, direction);
    const auto melee = _preferred_melee_tool(observer);
    if (!wall || !melee) return std::nullopt;
    state.next_breach_at = now + (zombie ? 0.4 : 0.55);
    return dig(*this, frame, now, *melee, cell_centre(*wall),
               zombie ? "zombie_fast_breach" : "proactive_breach");
}

// Digs toward an objective at most 8 away in plan, looking along the line from the eye instead of
// the walking direction, so it also finds cells above or below the path. An objective straight
// above or below is rejected by the planar test.
std::optional<BotIntent> BotBrain::_zombie_hunt_breach(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer,
                                                       _BrainState& state, const Vector3& objective,
                                                       double now) {
    const auto melee = _preferred_melee_tool(observer);
    const double planar = planar_distance(observer.position, objective);
    if (!is_zombie(observer) || now < state.next_breach_at || !melee || planar <= 1e-6 ||
        planar > 8.0)
        return std::nullopt;
    const Vector3 delta = sub(objective, observer.eye);
    const double distance = std::sqrt(dot(delta, delta));
    if (distance <= 1e-6) return std::nullopt;
    const double reach = std::min(3.5, distance);
    // Samples are at most half a cell apart and there are at least two. With the objective 7 away,
    // reach is 3.5 and steps is 7, so the first fraction is 1/7 * 3.5/7, about 0.071, which lies
    // 0.5 along the line. Starting at 1 leaves out the eye's own position.
    const int steps = std::max(2, static_cast<int>(std::ceil(reach * 2.0)));
    for (int i = 1; i <= steps; ++i) {
        const double fraction = double(i) / steps * reach / distance;
        const Vector3 p = add(observer.eye, scale(delta, fraction));
        const VoxelCoordinate cell{static_cast<int>(std::floor(p.x)),
                                   static_cast<int>(std::floor(p.y)),
                                   static_cast<int>(std::floor(p.z))};
        // Samples run outward from the eye, so the first solid one found is the nearest sampled
        // cell. The timer is set only here, and a line with nothing solid leaves it untouched.
        if (!world.solid(cell.x, cell.y, cell.z)) continue;
        state.next_breach_at = now + 0.4;
        return dig(*this, frame, now, *melee, cell_centre(cell), "zombie_hunt_breach");
    }
    return std::nullopt;
}

// Works in two phases on one timer. Until `next_breach_at` it holds the aim on the cell chosen
// last, without an action; after that it looks for a new cell around the bot and swings. With no
// melee tool it does neither.
std::optional<BotIntent> BotBrain::_diamond_mine_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer,
                                                        _BrainState& state, double now) {
    const auto melee = _preferred_melee_tool(observer);
    if (!melee) return std::nullopt;
    if (now < state.next_breach_at) {
        // Between swings the bot keeps facing its cell: a walk in the meantime turns it away
        // before the director, which swings only once the aim is on the cell, can swing.
        if (!state.mine_cell ||
            !world.solid(state.mine_cell->x, state.mine_cell->y, state.mine_cell->z))
            return std::nullopt;
        const Vector3 target = cell_centre(*state.mine_cell);
        // The hold allows half a cell more than the swing reach, so small shifts of the eye do not
        // drop the aim. Past 4.1 the bot has moved off and is released.
        if (distance3(observer.eye, target) > SWING_REACH + 0.5) return std::nullopt;
        return _intent(
            frame, now,
            spec({{}, false, true, false, false, MovementAffordance::BREACH}, look_at(target),
                 *melee, {}, BotIntentPriority::ROUTINE, "diamond_mine_blocks"));
    }
    // Cleared before the search so that a search finding nothing leaves no old cell behind for a
    // later hold phase.
    state.mine_cell.reset();
    // Each of these columns is two cells away along one axis, which keeps the candidates outside
    // the 3 by 3 block around the bot.
    static const std::array<std::pair<int, int>, 8> ring{
        {{2, 0}, {2, 1}, {0, 2}, {-1, 2}, {-2, 0}, {-2, -1}, {0, -2}, {1, -2}}};
    const int bx = static_cast<int>(std::floor(observer.position.x));
    const int by = static_cast<int>(std::floor(observer.position.y));
    const int level = round_even(observer.position.z + PLAYER_STANDING_OFFSET);
    // The starting column depends on the player and moves on every half second, which spreads the
    // digging around the ring. Player 3 at 10.2 s gives (3 + 20) & 7 = 7, so the scan starts at
    // (1, -2) and wraps to (2, 0).
    const int phase = (observer.player_id + static_cast<int>(std::floor(2.0 * now))) & 7;
    for (int i = 0; i < 8; ++i) {
        const auto [dx, dy] = ring[static_cast<std::size_t>((phase + i) % 8)];
        // A solid ring cell is only a candidate to aim at. The line to it may meet another cell
        // first, so the cell actually struck is tested and stored instead.
        if (!world.solid(bx + dx, by + dy, level)) continue;
        const auto cell = struck_cell(world, observer.eye, cell_centre({bx + dx, by + dy, level}));
        // The own column is the bot's support, and the columns next to it the ground it steps
        // onto: a swing that would strike one of them (a step beside the bot meets the line
        // first) digs the pit it falls into.
        if (!cell || (std::abs(cell->x - bx) <= 1 && std::abs(cell->y - by) <= 1)) continue;
        const auto* profile = weapons::find_weapon_profile(*melee);
        // The weapon's own fire interval sets the pace, but never faster than one swing per 0.35
        // s. A tool without a profile gets 0.35.
        state.next_breach_at = now + std::max(0.35, profile ? profile->fire_interval : 0.0);
        state.mine_cell = cell;
        return dig(*this, frame, now, *melee, cell_centre(*cell), "diamond_mine_blocks");
    }
    return std::nullopt;
}

// Places a bridge or step prefab ahead of a walking bot. An unknown prefab, or one costing more
// blocks than the bot carries, is turned down before the 4 s timer starts, so another choice can
// be tried on the next call.
std::optional<BotIntent> BotBrain::_traversal_prefab_intent(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state, double now,
    const Vector3& direction, const std::optional<std::string>& prefab, const std::string& role) {
    if (!prefab || now < state.next_traversal_prefab_at) return std::nullopt;
    const auto count = prefab_blocks(*prefab);
    if (!count || *count > observer.blocks) return std::nullopt;
    if (planar_length(direction) <= 0.1) return std::nullopt;
    const Vector3 head = _normalized_xy(direction.x, direction.y);
    // The role text decides both distance and affordance: any role containing "bridge" is placed 4
    // ahead as BUILD_BRIDGE, any other 2.5 ahead as BUILD_STEP. Renaming a role can therefore
    // change where the prefab goes.
    const bool bridge = role.find("bridge") != std::string::npos;
    const Vector3 target = add(observer.position, scale(head, bridge ? 4.0 : 2.5));
    state.next_traversal_prefab_at = now + 4.0;
    BotAction place = action(BotActionKind::PLACE_PREFAB, retail::PREFAB_TOOL, target);
    place.argument = *prefab;
    place.yaw = std::atan2(head.y, head.x);
    return _intent(
        frame, now,
        spec({{},
              false,
              true,
              false,
              false,
              bridge ? MovementAffordance::BUILD_BRIDGE : MovementAffordance::BUILD_STEP},
             look_at(target), retail::PREFAB_TOOL, place, BotIntentPriority::TRAVERSAL, role));
}

// Now and then places a class deployable or, in a defensive role, a cover prefab. The timer is
// pushed on before the later checks, so a call that fails one of them still waits a full interval
// before the next try.
std::optional<BotIntent> BotBrain::_class_world_action(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer,
                                                       _BrainState& state,
                                                       const BotProfile& profile, double now,
                                                       const std::string& role) {
    std::string lowered = role;
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values
    // other than EOF, which a signed char can hold.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool defensive = false;
    for (const char* word : {"defend", "guard", "fortify", "escort"})
        if (lowered.find(word) != std::string::npos) defensive = true;
    // Zero marks a timer that was never set. The first call only arms it with a random delay, so
    // bots that start together do not all act at the same moment.
    if (state.next_world_action_at <= 0.0) {
        state.next_world_action_at =
            now + (defensive ? _rng.uniform(0.8, 2.5) : _rng.uniform(2.0, 6.0));
        return std::nullopt;
    }
    if (now < state.next_world_action_at) return std::nullopt;
    state.next_world_action_at =
        now + (defensive ? _rng.uniform(6.0, 14.0) : _rng.uniform(18.0, 35.0));
    std::vector<int> deployables;
    for (int tool : observer.loadout)
        if (contains(_DEPLOYABLE_TOOLS, tool) && !contains(_GENERIC_DEPLOYABLE_EXCLUSIONS, tool))
            deployables.push_back(tool);
    const auto prefab = _select_prefab(observer.prefabs, "cover",
                                       observer.player_id + frame.frame_id, observer.blocks);
    const bool can_prefab = defensive && has_tool(observer, retail::PREFAB_TOOL) && prefab;
    if (deployables.empty() && !can_prefab) return std::nullopt;
    // A bot outside a defensive role acts on only part of its chances: creativity 0.5 gives 0.45 +
    // 0.25, a 70% chance of going on.
    if (!defensive && _rng.random() > 0.45 + 0.5 * profile.creativity) return std::nullopt;
    bool use_prefab = can_prefab && deployables.empty();
    if (can_prefab && !deployables.empty())
        use_prefab = _rng.random() < (defensive ? 0.45 : 0.15) + 0.35 * profile.creativity;
    // The modulo is valid because an empty list gets this far only with `can_prefab` set, which
    // forces `use_prefab`. The player id keeps a bot on the same tool while its list is unchanged:
    // id 5 with three tools gives index 2.
    const int tool =
        use_prefab ? retail::PREFAB_TOOL
                   : deployables[static_cast<std::size_t>(observer.player_id) % deployables.size()];
    if (auto it = state.last_world_action.find(tool);
        it != state.last_world_action.end() && now - it->second < 15.0)
        return std::nullopt;
    // One living entity of any type owned by the bot blocks a further deployment. Disguises and
    // prefabs are exempt.
    if (tool != retail::DISGUISE_TOOL && tool != retail::PREFAB_TOOL)
        for (const auto& e : frame.entities)
            if (e.alive && e.owner_id == observer.player_id) return std::nullopt;
    const Vector3 facing = _normalized_xy(observer.orientation.x, observer.orientation.y);
    Vector3 point = add(observer.position, scale(facing, use_prefab ? 4.0 : 1.5));
    // Larger z is lower in this world, so this moves the point down from the player's position
    // toward the ground.
    point.z += 2.0;
    if ((tool == retail::DYNAMITE_TOOL || tool == retail::LANDMINE_TOOL ||
         tool == retail::C4_TOOL) &&
        !_explosive_target_safe(frame, observer, point, tool, true))
        return std::nullopt;
    // Stamped only after the last check, so a rejected explosive spot does not start the 15 s wait
    // for that tool.
    state.last_world_action[tool] = now;
    const double yaw = std::atan2(observer.orientation.y, observer.orientation.x);
    if (use_prefab) {
        BotAction place = action(BotActionKind::PLACE_PREFAB, retail::PREFAB_TOOL, point);
        place.argument = *prefab;
        place.yaw = yaw;
        return _intent(
            frame, now,
            spec({{}, false, true, false, false, MovementAffordance::PLACE_PREFAB}, look_at(point),
                 retail::PREFAB_TOOL, place, BotIntentPriority::ROUTINE, ""));
    }
    BotAction deploy = action(BotActionKind::DEPLOY, tool,
                              tool == retail::DISGUISE_TOOL ? std::nullopt : std::optional(point));
    deploy.face = 4;
    deploy.yaw = yaw;
    return _intent(frame, now,
                   spec({}, look_at(point), tool, deploy, BotIntentPriority::ROUTINE, ""));
}

// Returns the position of the nearest crate the bot needs. Without a state or a time it is a plain
// lookup; with both it also watches progress and gives up on a crate that gets no closer. Having
// no need or no candidate forgets the current target.
std::optional<Vector3> BotBrain::_resource_goal(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer, _BrainState* state,
                                                std::optional<double> now) const {
    std::vector<int> wanted;
    if (observer.health < 50) wanted.push_back(retail::HEALTH_CRATE);
    if (observer.ammo_clip <= 1 && observer.ammo_reserve <= 12)
        wanted.push_back(retail::AMMO_CRATE);
    if (observer.blocks < 12 && has_tool(observer, retail::BLOCK_TOOL))
        wanted.push_back(retail::BLOCK_CRATE);
    auto clear = [&] {
        if (state) {
            state->resource_target.reset();
            state->resource_target_since = 0.0;
        }
    };
    if (wanted.empty()) {
        clear();
        return std::nullopt;
    }
    // These pointers refer into `frame.entities` and are good only while the frame lives; what is
    // kept in the state is the key, not the pointer.
    std::vector<const EntitySnapshot*> candidates;
    for (const auto& e : frame.entities)
        if (e.alive && contains(wanted, e.entity_type) &&
            (e.team == -1 || e.team == retail::TEAM_NEUTRAL || e.team == observer.team) &&
            distance3(e.position, observer.position) <= 160.0 &&
            !(state && state->ignored_resources.count(key_of(e))))
            candidates.push_back(&e);
    auto nearest = [&](const std::optional<ResourceKey>& skip) -> const EntitySnapshot* {
        const EntitySnapshot* best = nullptr;
        for (const EntitySnapshot* e : candidates) {
            if (skip && key_of(*e) == *skip) continue;
            if (!best || _distance_squared(e->position, observer.position) <
                             _distance_squared(best->position, observer.position))
                best = e;
        }
        return best;
    };
    const EntitySnapshot* selected = nearest(std::nullopt);
    if (!selected) {
        clear();
        return std::nullopt;
    }
    if (!state || !now) return selected->position;
    const ResourceKey key = key_of(*selected);
    const auto choose = [&](const EntitySnapshot& crate) {
        state->resource_target = key_of(crate);
        state->resource_target_since = *now;
        state->resource_target_best = distance3(crate.position, observer.position);
    };
    // A different nearest crate, for example one that has just appeared, restarts both the clock
    // and the best distance.
    if (state->resource_target != key) {
        choose(*selected);
        return selected->position;
    }
    // A crate is given up after 3 s without coming a cell nearer, not 3 s after it was chosen:
    // a crate more than a few seconds' walk away (they are wanted up to 160 off) could never be
    // reached.
    const double range = distance3(selected->position, observer.position);
    // Progress counts in whole cells against the best range so far. With a best of 40, reaching
    // 39.2 changes nothing, while 38.9 becomes the new best and restarts the 3 s.
    if (range <= state->resource_target_best - 1.0) {
        state->resource_target_best = range;
        state->resource_target_since = *now;
    }
    if (*now - state->resource_target_since < 3.0) return selected->position;
    // Emptying the set at 128 entries bounds its size, at the price that crates given up earlier
    // can be chosen again.
    if (state->ignored_resources.size() >= 128) state->ignored_resources.clear();
    state->ignored_resources.insert(key);
    clear();
    // The candidate list was built before this crate was ignored, so it has to be skipped by key
    // here or it would be picked again at once.
    const EntitySnapshot* next = nearest(key);
    if (!next) return std::nullopt;
    choose(*next);
    return next->position;
}

}  // namespace kelvarn::bots::legacy

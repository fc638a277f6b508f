// Perception: when each bot is due for a frame, the shared snapshot cache rebuilt in batches of
// twelve players and the budgeted publishing step; each observer's bounded cohort is cut from
// the cache here or, for a worker thread, on the worker (records.cpp).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "modes/base_mode.h"
#include "modes/ctf_mode.h"
#include "modes/demolition_mode.h"
#include "modes/diamond_mine_mode.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/senses/stimulus_bus.h"
#include "server/data/weapons.h"
#include "server/entities/deployable_stock.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/machine_gun.h"
#include "server/entities/rocket_turrets.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

// The static is built on the first call and then shared, so the logger is not requested again on
// later log lines.
const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

Vector3 vec(const Vec3& v) {
    return {v[0], v[1], v[2]};
}

double distance_squared(const Vector3& a, const Vector3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Maps an entity type to the tool id that places it, for example type 9 to tool 20 and type 36 to
// tool 56. A type outside the table gives -1, which ends up as tool_id in the entity snapshot.
int placing_tool(int entity_type) {
    switch (entity_type) {
        case 7:
            return 15;
        case 8:
            return 16;
        case 9:
            return 20;
        case 10:
            return 21;
        case 30:
            return 51;
        case 36:
            return 56;
        case 38:
            return 59;
        default:
            return -1;
    }
}

// Placed entities that pass this test never reach a bot, as _seen_entities drops them before
// ranking. Projectiles in flight are not lost by the "projectile" test, because they are read
// separately from the projectile engine's own list.
bool decorative(const MapEntity& entity) {
    return entity.kind == "map_flare" || entity.kind == "static_flare" ||
           entity.kind == "flare_block" || entity.kind == "projectile" || entity.type == 13;
}

// The team of a placed entity: its turret row, else its behaviour's, else for a lit charge its
// thrower's (so a bot runs from its own team's dynamite and C4), else -1.
int entity_team(KelvarnServer& server, const MapEntity& entity) {
    // A turret row whose pointer is empty falls through to the behaviour checks below instead of
    // being dereferenced.
    if (auto turret = server.rocket_turrets.find(entity.entity_id);
        turret != server.rocket_turrets.end() && turret->second)
        return turret->second->team;
    // The behaviour may be null. dynamic_cast on a null pointer gives null, so such an entity
    // passes through every check and ends at -1.
    const EntityBehavior* behavior = entity.behavior.get();
    if (const auto* mine = dynamic_cast<const ProximityMineBehavior*>(behavior)) return mine->team;
    if (const auto* medpack = dynamic_cast<const MedpackBehavior*>(behavior)) return medpack->team;
    if (const auto* radar = dynamic_cast<const RadarStationBehavior*>(behavior)) return radar->team;
    if (const auto* gun = dynamic_cast<const MachineGunBehavior*>(behavior)) return gun->team;
    if (dynamic_cast<const TimedExplosiveBehavior*>(behavior) != nullptr ||
        dynamic_cast<const RemoteChargeBehavior*>(behavior) != nullptr) {
        // The pointer is used without a null check, so this relies on both behaviours tested above
        // being kinds of ExplosiveCharge. If the thrower has left the server, the lookup fails and
        // the charge has no team (-1).
        const auto* charge = dynamic_cast<const ExplosiveCharge*>(behavior);
        if (const PlayerPtr thrower = server.players.get(charge->thrower_id)) return thrower->team;
    }
    return -1;
}

// Compares without regard to case, but folds only the first argument: the second must already be
// lower case or it can never match a capital.
bool equals_lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               // tolower is undefined for negative values other than EOF, so a plain char has to
               // go through unsigned char first.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Order of importance for entities that are neither hazardous nor carried; a lower rank is kept
// first when the frame is full. Unknown kinds share the last rank, 5, so a new kind is dropped
// before the listed ones unless it is added here.
int kind_rank(std::string_view kind) {
    if (equals_lower(kind, "base") || equals_lower(kind, "intel") ||
        equals_lower(kind, "objective"))
        return 2;
    if (equals_lower(kind, "projectile")) return 3;
    if (equals_lower(kind, "crate") || equals_lower(kind, "pickup") ||
        equals_lower(kind, "resource"))
        return 4;
    return 5;
}

// The smallest squared distance from a point to any live player (0 when there is none), the
// value the plain scan over every player gives: the players sorted by x are walked outwards
// from the point's x only while the x term alone does not exceed the best so far, since the
// whole rounded sum is never below that term.
class NearestLive {
  public:
    // Players with a NaN x are held apart because comparing NaN breaks the strict ordering that
    // std::sort and lower_bound depend on.
    explicit NearestLive(const std::vector<Vector3>& live) : _any(!live.empty()) {
        for (const Vector3& p : live) (std::isnan(p.x) ? _unordered : _by_x).push_back(p);
        std::sort(_by_x.begin(), _by_x.end(),
                  [](const Vector3& a, const Vector3& b) { return a.x < b.x; });
    }

    // With live players at x 0, 10 and 40 and a point at x 12 on the same y and z, the upward walk
    // takes 40 (784), the downward walk takes 10 (4), then stops at 0 since 144 exceeds 4. The
    // result is 4.
    double operator()(const Vector3& at) const {
        if (!_any) return 0.0;
        double best = std::numeric_limits<double>::infinity();
        const auto consider = [&](const Vector3& p) {
            // The argument order matters: std::min returns its first argument when the comparison
            // fails, so a NaN distance leaves best as it was. The result is therefore never NaN
            // and can be used as a sort key.
            best = std::min(best, distance_squared(p, at));
        };
        for (const Vector3& p : _unordered) consider(p);
        // A NaN point has no place to start the walk from. Each distance is then NaN too, so the
        // answer stays infinity and the entity sorts behind those with a finite distance in the
        // same group.
        if (std::isnan(at.x)) {
            for (const Vector3& p : _by_x) consider(p);
            return best;
        }
        const auto split = std::lower_bound(_by_x.begin(), _by_x.end(), at.x,
                                            [](const Vector3& p, double x) { return p.x < x; });
        for (auto it = split; it != _by_x.end(); ++it) {
            const double dx = it->x - at.x;
            // Later players lie at least this far away along x, so none of them can beat best. The
            // downward loop stops for the same reason.
            if (dx * dx > best) break;
            consider(*it);
        }
        for (auto it = split; it != _by_x.begin();) {
            --it;
            const double dx = it->x - at.x;
            if (dx * dx > best) break;
            consider(*it);
        }
        return best;
    }

  private:
    bool _any;
    std::vector<Vector3> _by_x;
    std::vector<Vector3> _unordered;  // NaN x: no place in the order
};

}  // namespace

// A player carrying a burdensome pickup can shoot only when the current mode sets
// shoot_with_intel; with no mode loaded such a carrier cannot shoot at all.
bool BotDirector::_can_shoot(const Player& player) const {
    return !(player.pickup_burdensome && !(server.mode && server.mode->shoot_with_intel));
}

// Lets a consumer tell two occupants of the same player id apart. A bot brings its own generation.
// Others are counted per id: the first roster identity seen gets 1, a different identity under
// that id gets 2, and an unchanged identity keeps its number.
std::int64_t BotDirector::_player_generation(const Player& player) {
    if (player.is_bot && player.bot_generation) return *player.bot_generation;
    // try_emplace leaves an existing entry untouched, so the old identity is still there to
    // compare with on the next line.
    auto [entry, inserted] = _human_generations.try_emplace(player.id, player.roster_identity, 1);
    if (!inserted && entry->second.first != player.roster_identity)
        entry->second = {player.roster_identity, entry->second.second + 1};
    return entry->second.second;
}

// The lookup for callers that must not change the table. It gives -1 when the id has not been
// recorded or now belongs to another identity, whereas _player_generation would record the
// newcomer and raise the count.
std::int64_t BotDirector::_player_generation_readonly(const Player& player) const {
    if (player.is_bot && player.bot_generation) return *player.bot_generation;
    auto found = _human_generations.find(player.id);
    if (found == _human_generations.end() || found->second.first != player.roster_identity)
        return -1;
    return found->second.second;
}

// Copies what the bots may read about a player into a plain value, so that later stages need not
// touch the live Player. It is not const because _player_generation may add or update an entry in
// _human_generations.
PlayerSnapshot BotDirector::_snapshot_player(const Player& player) {
    PlayerSnapshot s;
    s.player_id = player.id;
    s.generation = _player_generation(player);
    s.team = player.team;
    s.class_id = player.class_id;
    s.alive = player.alive;
    s.spawned = player.spawned;
    s.position = vec(player.position());
    s.eye = vec(player.eye());
    s.orientation = vec(player.orientation());
    s.velocity = vec(player.velocity());
    s.health = player.health;
    s.tool = player.tool;
    s.blocks = player.blocks;
    s.ammo_clip = player.ammo_clip;
    s.ammo_reserve = player.ammo_reserve;
    s.is_bot = player.is_bot;
    s.weapon_tool = player.weapon;
    s.loadout = player.loadout;
    s.prefabs = player.prefabs;
    for (const auto& [tool, stock] : player.oriented_stock)
        s.oriented_stock.emplace_back(tool, stock);
    // A value of -1 means nothing is carried; _select_perception_entities relies on that when it
    // collects the carried ids.
    s.carried_entity_id = player.pickup_id.value_or(-1);
    s.jetpack_id = player.jetpack_id;
    s.jetpack_fuel = player.jetpack_fuel;
    s.grounded = player.grounded;
    s.reloading = player.reloading;
    s.life_id = player.replication_generation;
    s.can_shoot = _can_shoot(player);
    s.spawn_protected = player.spawn_protection_remaining() > 0.0;
    // Damage without a known source or a positive time is left out, and the snapshot keeps its
    // default values. The source position is checked separately because it can be missing even
    // when the source id is known.
    if (player._last_damage_source_id >= 0 && player._last_combat_damage_at > 0.0) {
        s.last_damage_at = player._last_combat_damage_at;
        s.last_damage_source_id = player._last_damage_source_id;
        if (player._last_damage_source_position)
            s.last_damage_source_position = vec(*player._last_damage_source_position);
    }
    for (const auto& [tool, stock] : deployable_inventory_snapshot(player))
        s.deployable_stock.emplace_back(tool, stock);
    // Looks at no more than the first 16 loadout entries. The count includes tools that are not
    // hitscan weapons, so with 20 entries the last four are ignored even if few of the earlier
    // ones were weapons.
    std::size_t seen = 0;
    for (int tool : player.loadout) {
        if (seen++ >= 16) break;
        if (hitscan_weapon_profile(tool) == nullptr) continue;
        // The ammunition of the player's current weapon is in the live clip and reserve fields,
        // while the others are in the stowed table. Reading the table for the current weapon would
        // not give these live counts. A weapon found in neither place is reported as empty, not
        // omitted.
        if (tool == player.weapon) {
            s.weapon_ammo.push_back({tool, player.ammo_clip, player.ammo_reserve});
        } else if (auto stowed = player._weapon_ammo.find(tool);
                   stowed != player._weapon_ammo.end()) {
            s.weapon_ammo.push_back({tool, stowed->second.clip, stowed->second.reserve});
        } else {
            s.weapon_ammo.push_back({tool, 0, 0});
        }
    }
    const RuntimeBot* runtime = player.is_bot ? _record(player.id) : nullptr;
    // The record is looked up by id, so the pointer comparison makes sure it belongs to this very
    // player and not to another holder of the id. Without a matching record the feedback fields
    // keep their defaults.
    if (runtime != nullptr && runtime->player.get() == &player) {
        // An observed wade stays true until its deadline on the monotonic clock, even if
        // player.wade has already dropped back to false.
        s.wade = player.wade || runtime->wade_observed_until > monotonic_seconds();
        s.last_action_kind = runtime->feedback_action_kind;
        s.last_action_accepted = runtime->feedback_action_accepted;
        s.last_action_position = runtime->feedback_action_position;
        s.last_action_frame = runtime->feedback_action_frame;
        s.last_action_at = runtime->feedback_action_at;
        s.last_action_request_id = runtime->feedback_request_id;
        s.last_action_reason = runtime->feedback_reason;
        s.last_task_accepted = runtime->feedback_task_accepted;
        s.last_task_at = runtime->feedback_task_at;
    } else {
        s.wade = player.wade;
    }
    return s;
}

// Collects the little that ranking needs for each candidate, placed entities first and projectiles
// after them. The full snapshots are built later by _entity_snapshot, which finds the object again
// through the source index.
BotDirector::SeenEntities BotDirector::_seen_entities() const {
    SeenEntities all;
    for (MapEntityPtr& entity : server.entity_registry.all()) {
        if (!entity || !entity->alive || decorative(*entity)) continue;
        EntityRankInput seen;
        seen.source = all.placed.size();
        seen.entity_id = entity->entity_id;
        seen.position = {entity->x, entity->y, entity->z};
        seen.kind = entity->kind;
        // Only these types can be hazardous here, and only while their behaviour is a charge with
        // a positive blast radius. Other charges still report their blast radius in the snapshot
        // but compete for frame space as ordinary entities.
        if (entity->type == 9 || entity->type == 10 || entity->type == 38) {
            const auto* charge = dynamic_cast<const ExplosiveCharge*>(entity->behavior.get());
            seen.hazardous = charge != nullptr && charge->blast_radius > 0.0;
        }
        all.seen.push_back(seen);
        all.placed.push_back(std::move(entity));
    }
    static constexpr std::string_view PROJECTILE_KIND = "projectile";
    const auto& flying = server.projectile_engine.projectiles;
    for (std::size_t i = 0; i < flying.size(); ++i) {
        const projectiles::Projectile* p = flying[i].get();
        if (p == nullptr || !p->spec) continue;
        EntityRankInput seen;
        // The source index carries both the list and the slot: below placed.size() it is a placed
        // entity, above it a projectile. With 3 placed entities, projectile slot 2 gets source 5,
        // and 5 - 3 leads back to slot 2. This needs the placed loop to be finished, and i must
        // count skipped slots as well.
        seen.source = all.placed.size() + i;
        // A projectile without an id gets a negative one made from its slot: slot 0 gives -1, slot
        // 4 gives -5. These stay distinct from one another and cannot match a carried id, since
        // carried ids below zero are ignored.
        seen.entity_id = p->entity_id.value_or(-1 - static_cast<int>(i));
        seen.position = {p->x, p->y, p->z};
        seen.kind = PROJECTILE_KIND;
        seen.hazardous = p->spec->damage > 0.0 && p->spec->blast_radius > 0.0;
        all.seen.push_back(seen);
    }
    return all;
}

// Builds the full snapshot of one candidate. The SeenEntities must be the one the candidate came
// from, and the projectile list must not have changed since, because the source index refers to
// positions in both.
EntitySnapshot BotDirector::_entity_snapshot(const SeenEntities& all, const EntityRankInput& seen,
                                             double now, double wall_now) const {
    // Entity and projectile times run on the wall clock; frames carry the monotonic one.
    const auto frame_time = [&](std::optional<double> wall) {
        // Shifts a wall-clock time by its distance from the present: with now 500, wall_now 1000
        // and a detonation at wall time 1003 the frame gets 503. A missing or zero time stays 0.0,
        // so that "no time set" does not turn into a real moment.
        return wall && *wall != 0.0 ? now + (*wall - wall_now) : 0.0;
    };
    EntitySnapshot e;
    e.entity_id = seen.entity_id;
    e.position = seen.position;
    e.hazardous = seen.hazardous;
    if (seen.source < all.placed.size()) {
        const MapEntity& entity = *all.placed[seen.source];
        const EntityBehavior* behavior = entity.behavior.get();
        e.entity_type = entity.type;
        e.team = entity_team(server, entity);
        e.owner_id = entity.player_id;
        e.kind = entity.kind;
        e.tool_id = placing_tool(entity.type);
        e.velocity = {entity.vel[0], entity.vel[1], entity.vel[2]};
        if (const auto* charge = dynamic_cast<const ExplosiveCharge*>(behavior)) {
            e.blast_radius = charge->blast_radius;
        }
        if (const auto* medpack = dynamic_cast<const MedpackBehavior*>(behavior)) {
            e.uses_remaining = medpack->uses;
        }
        if (const auto* timed = dynamic_cast<const TimedExplosiveBehavior*>(behavior)) {
            e.detonate_at = frame_time(timed->_detonate_at);
        } else if (const auto* grave = dynamic_cast<const GraveBehavior*>(behavior)) {
            e.detonate_at = frame_time(grave->_detonate_at);
        }
        // The hit centre is asked for only when the radius is positive; otherwise hit_position
        // keeps its default.
        if (behavior) {
            e.hit_radius = behavior->hit_radius();
            if (e.hit_radius > 0.0) {
                const auto centre = behavior->get_hit_center(entity);
                e.hit_position = Vector3{centre[0], centre[1], centre[2]};
            }
        }
        return e;
    }
    // A source past the placed entities is a projectile slot. _seen_entities has already skipped
    // empty slots and projectiles without a spec, which is why neither is checked again here.
    const projectiles::Projectile& p =
        *server.projectile_engine.projectiles[seen.source - all.placed.size()];
    e.entity_type = p.spec->entity_type > 0 ? p.spec->entity_type : -1;
    const PlayerPtr thrower = server.players.get(p.thrower_id);
    e.team = thrower ? thrower->team : -1;
    e.owner_id = p.thrower_id;
    e.velocity = {p.vx, p.vy, p.vz};
    e.kind = seen.kind;
    e.tool_id = p.tool;
    e.blast_radius = p.spec->blast_radius;
    // An explicit explosion time takes precedence; without one the end of the projectile's
    // lifespan is reported instead.
    e.detonate_at = p.explode_at ? frame_time(p.explode_at) : frame_time(p.lifespan_at);
    return e;
}

std::vector<EntitySnapshot> BotDirector::_snapshot_entities(
    const std::vector<PlayerSnapshot>& players, double now) {
    // Read once, so that the times of all entities in this snapshot are shifted by the same
    // offset.
    const double wall_now = wall_clock_seconds();
    const SeenEntities all = _seen_entities();
    std::vector<EntitySnapshot> result;
    // Past the limit only the kept entities are snapshotted: the choice reads no more than
    // their ids, positions, kinds and hazards.
    if (all.seen.size() <= FRAME_ENTITY_LIMIT) {
        // Below the limit the order is simply that of collection, entries sharing an id are all
        // kept, and the ranking cache is neither read nor refreshed.
        result.reserve(all.seen.size());
        for (const EntityRankInput& seen : all.seen)
            result.push_back(_entity_snapshot(all, seen, now, wall_now));
        return result;
    }
    const std::vector<std::size_t> kept = _select_perception_entities(all.seen, players, now);
    result.reserve(kept.size());
    for (std::size_t index : kept)
        result.push_back(_entity_snapshot(all, all.seen[index], now, wall_now));
    return result;
}

// Chooses which candidates fit in a frame and returns their indices into seen. Hazards come first,
// then carried entities, both by fresh distance to the nearest live player. The remaining room
// goes to ordinary entities in an order that is cached for a short time, so their distances may be
// slightly old.
std::vector<std::size_t> BotDirector::_select_perception_entities(
    const std::vector<EntityRankInput>& seen, const std::vector<PlayerSnapshot>& players,
    double now) {
    std::vector<int> carried;
    std::vector<Vector3> live;
    for (const PlayerSnapshot& p : players) {
        if (p.carried_entity_id >= 0) carried.push_back(p.carried_entity_id);
        if (p.alive && p.spawned) live.push_back(p.position);
    }
    // The binary searches below need this order.
    std::sort(carried.begin(), carried.end());
    const NearestLive nearest(live);
    const auto distance = [&](const EntityRankInput& e) { return nearest(e.position); };
    std::vector<std::tuple<int, double, int, std::size_t>> urgent;
    // By id; of entries sharing an id the last one seen stands.
    std::vector<std::pair<int, std::size_t>> ordinary;
    ordinary.reserve(seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const EntityRankInput& e = seen[i];
        // A hazard that is also carried counts as a hazard (0), ahead of entities that are merely
        // carried (1). Ties in distance are settled by id and then by index, which keeps the
        // choice repeatable.
        if (e.hazardous || std::binary_search(carried.begin(), carried.end(), e.entity_id))
            urgent.emplace_back(e.hazardous ? 0 : 1, distance(e), e.entity_id, i);
        else
            ordinary.emplace_back(e.entity_id, i);
    }
    std::sort(urgent.begin(), urgent.end());
    std::sort(ordinary.begin(), ordinary.end());
    // Running unique over the reversed range keeps the highest index of each id and packs the
    // survivors at the back. From (5,1), (5,4), (7,2) it leaves (5,4), (7,2), still in ascending
    // order; base() marks where they begin and the erase removes what is in front.
    const auto last_of_each_id =
        std::unique(ordinary.rbegin(), ordinary.rend(),
                    [](const auto& a, const auto& b) { return a.first == b.first; });
    ordinary.erase(ordinary.begin(), last_of_each_id.base());
    bool stale = now >= _entity_rank_until;
    if (!stale) {
        // An ordinary id the cached order does not know forces a new ranking at once, as it would
        // otherwise be left out until the cache expires. That includes an entity that was
        // hazardous or carried when the order was made. Ids that have disappeared do not force
        // one; they are skipped when the frame is filled.
        for (const auto& [id, index] : ordinary)
            if (!std::binary_search(_entity_rank_ids.begin(), _entity_rank_ids.end(), id)) {
                stale = true;
                break;
            }
    }
    if (stale) {
        std::vector<std::tuple<int, double, int>> ranked;
        ranked.reserve(ordinary.size());
        // With no live players every distance is 0, so the order falls back to kind and then id.
        for (const auto& [id, index] : ordinary)
            ranked.emplace_back(kind_rank(seen[index].kind), distance(seen[index]), id);
        std::sort(ranked.begin(), ranked.end());
        _entity_rank_order.clear();
        _entity_rank_order.reserve(ranked.size());
        for (const auto& [rank, d, id] : ranked) _entity_rank_order.push_back(id);
        // The same ids as in the order list, but sorted by id because they are copied from
        // ordinary. The staleness check above searches them by halving and would fail on the
        // ranked order.
        _entity_rank_ids.clear();
        _entity_rank_ids.reserve(ordinary.size());
        for (const auto& [id, index] : ordinary) _entity_rank_ids.push_back(id);
        _entity_rank_until = now + ENTITY_RANK_CACHE_SECONDS;
    }
    std::vector<std::size_t> out;
    out.reserve(FRAME_ENTITY_LIMIT);
    for (const auto& entry : urgent) {
        if (out.size() >= FRAME_ENTITY_LIMIT) break;
        out.push_back(std::get<3>(entry));
    }
    // The cached order holds ids, not indices, because indices into seen change from one call to
    // the next. Each id is looked up again in this call's list.
    for (int id : _entity_rank_order) {
        if (out.size() >= FRAME_ENTITY_LIMIT) break;
        // Index 0 is the smallest possible second value, so the search lands on the entry for this
        // id if there is one.
        const auto found =
            std::lower_bound(ordinary.begin(), ordinary.end(), std::pair{id, std::size_t{0}});
        if (found != ordinary.end() && found->first == id) out.push_back(found->second);
    }
    // Counts everything that was left out, including earlier entries dropped because a later one
    // had the same id.
    if (server.metrics) server.metrics->bot_perception_entity_overflow += seen.size() - out.size();
    return out;
}

namespace {

// Turns a missing owner, or any value other than the two playing teams, into TEAM_NEUTRAL, so that
// bots see just three possible owners.
int owner_team(std::optional<int> team) {
    return team && (*team == retail::TEAM1 || *team == retail::TEAM2) ? *team
                                                                      : retail::TEAM_NEUTRAL;
}

Vector3 point(const std::array<double, 3>& p) {
    return {p[0], p[1], p[2]};
}

std::vector<int> bounds_of(const Bounds& b) {
    return {b.begin(), b.end()};
}

// The mode code is lowered on a copy, so the comparisons with "tc", "dia", "oc" and "dem" work
// however the mode spells it.
std::string mode_code_of(const BaseMode& mode) {
    std::string code = mode.mode_code;
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

ObjectiveSnapshot objective(std::string kind, int team, Vector3 position) {
    ObjectiveSnapshot o;
    o.kind = std::move(kind);
    o.team = team;
    o.position = position;
    return o;
}

std::vector<ObjectiveSnapshot> objectives_multi_hill(const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* mh = dynamic_cast<const MultiHillMode*>(&mode);
    if (mh == nullptr) return out;
    // The rotation time is a wall-clock time.
    const double expires = mh->_next_rotation_at > 0.0
                               ? std::max(0.0, mh->_next_rotation_at - wall_clock_seconds())
                               : -1.0;
    for (const ObjectiveZone& zone : mh->active_zones) {
        const auto owner = mh->zone_owner.find(zone.index);
        const auto contested = mh->zone_contested.find(zone.index);
        ObjectiveSnapshot o = objective(
            "mh_hill", owner_team(owner != mh->zone_owner.end() ? owner->second : std::nullopt),
            point(zone.center));
        o.state = contested != mh->zone_contested.end() && contested->second ? 1 : 0;
        o.bounds = bounds_of(zone.bounds);
        o.expires_in = expires;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_territory_control(const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* tc = dynamic_cast<const TerritoryControlMode*>(&mode);
    // The cast also accepts classes derived from this mode, so the code is checked as well. The
    // diamond mine, occupation and demolition builders use the same pair of tests.
    if (tc == nullptr || mode_code_of(mode) != "tc") return out;
    for (const Territory& territory : tc->territories) {
        ObjectiveSnapshot o =
            objective("tc_territory", owner_team(territory.owner), point(territory.zone.center));
        o.state = territory.contested ? 1 : 0;
        o.progress = territory.progress;
        const int attacker = owner_team(territory.attacker);
        // No attacker is reported as -1 here, not as the neutral team used for owners.
        o.attacker = attacker == retail::TEAM_NEUTRAL ? -1 : attacker;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_diamond_mine(const KelvarnServer& server,
                                                       const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* dia = dynamic_cast<const DiamondMineMode*>(&mode);
    if (dia == nullptr || mode_code_of(mode) != "dia") return out;
    for (const std::size_t index : dia->active_dropoffs) {
        // active_dropoffs holds positions in another list; an index beyond its end is skipped
        // instead of read.
        if (index >= dia->dropoffs.size()) continue;
        const DiamondDropoff& dropoff = dia->dropoffs[index];
        ObjectiveSnapshot o =
            objective("dia_dropoff", owner_team(dropoff.team), point(dropoff.zone.center));
        o.state = std::max(0, dropoff.remaining);
        out.push_back(std::move(o));
    }
    // Diamonds on the ground are neutral with the default state, while the carried ones below
    // share the kind but have state 1, a carrier id and the carrier's team and position.
    for (const auto& [entity, diamond] : dia->ground_diamonds)
        out.push_back(objective("dia_diamond", retail::TEAM_NEUTRAL, point(diamond.position)));
    for (const auto& [player_id, serial] : dia->carriers) {
        const PlayerPtr carrier = server.players.get(player_id);
        if (!carrier) continue;
        ObjectiveSnapshot o = objective("dia_diamond", carrier->team, vec(carrier->position()));
        o.carrier_id = player_id;
        o.state = 1;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_occupation(const KelvarnServer& server,
                                                     const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* oc = dynamic_cast<const OccupationMode*>(&mode);
    if (oc == nullptr || mode_code_of(mode) != "oc") return out;
    if (oc->target_zone) {
        ObjectiveSnapshot o = objective("oc_target", retail::TEAM2, point(oc->target_zone->center));
        o.bounds = bounds_of(oc->target_zone->bounds);
        out.push_back(std::move(o));
    }
    for (const auto& [serial, bomb] : oc->bombs) {
        // A carrier id that no longer resolves to a player is treated like no carrier: the bomb is
        // reported as neutral at its own stored position.
        const PlayerPtr carrier = bomb.carrier_id ? server.players.get(*bomb.carrier_id) : nullptr;
        ObjectiveSnapshot o =
            carrier ? objective("oc_bomb", owner_team(carrier->team), vec(carrier->position()))
                    : objective("oc_bomb", retail::TEAM_NEUTRAL, point(bomb.position));
        if (carrier) o.carrier_id = carrier->id;
        o.state = bomb.armed ? 1 : 0;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_ctf(const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* ctf = dynamic_cast<const CTFMode*>(&mode);
    if (ctf == nullptr) return out;
    for (int team : {retail::TEAM1, retail::TEAM2}) {
        const auto base = ctf->base_positions.find(team);
        // A team without a base position is skipped altogether, so its intel is not reported
        // either.
        if (base == ctf->base_positions.end()) continue;
        out.push_back(objective("ctf_base", team, point(base->second)));
        const auto holder = ctf->intel_holder.find(team);
        const PlayerPtr carrier = holder != ctf->intel_holder.end() ? holder->second : nullptr;
        const auto lying = ctf->intel_positions.find(team);
        // The team is that of the intel's owner, not of whoever carries it. State 2 means carried,
        // 1 dropped (a positive drop time) and 0 lying without one. The holder is checked first,
        // so a stored position is ignored while someone carries the intel.
        if (carrier) {
            ObjectiveSnapshot o = objective("ctf_intel", team, vec(carrier->position()));
            o.carrier_id = carrier->id;
            o.state = 2;
            out.push_back(std::move(o));
        } else if (lying != ctf->intel_positions.end()) {
            const auto dropped = ctf->intel_drop_time.find(team);
            ObjectiveSnapshot o = objective("ctf_intel", team, point(lying->second));
            o.state = dropped != ctf->intel_drop_time.end() && dropped->second > 0.0 ? 1 : 0;
            out.push_back(std::move(o));
        }
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_team_anchors(KelvarnServer& server) {
    std::vector<ObjectiveSnapshot> out;
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return out;
    for (int team : {retail::TEAM1, retail::TEAM2}) {
        // Failures are caught for each team separately, so a missing anchor for the first team
        // does not lose the second one's. Left to the handler in _snapshot_objectives, the
        // exception would discard both.
        try {
            const auto anchor = world->team_base_anchor(team);
            out.push_back(objective("team_anchor", team, {anchor[0], anchor[1], anchor[2]}));
        } catch (const std::runtime_error& error) {
            log().debug("No base anchor for team %s: %s", team, error.what());
        } catch (const std::logic_error& error) {
            log().debug("No base anchor for team %s: %s", team, error.what());
        }
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_vip(const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* vip = dynamic_cast<const VIPMode*>(&mode);
    if (vip == nullptr) return out;
    for (const auto& [team, player] : vip->vips) {
        if (!player || !player->alive || !player->spawned) continue;
        const auto marked = vip->vip_alive.find(team);
        // Only an explicit false mark hides the player; a team with no entry in vip_alive is still
        // reported.
        if (marked != vip->vip_alive.end() && !marked->second) continue;
        ObjectiveSnapshot o = objective("vip", team, vec(player->position()));
        o.carrier_id = player->id;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<ObjectiveSnapshot> objectives_last_survivor(const KelvarnServer& server,
                                                        const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* zombie = dynamic_cast<const ZombieMode*>(&mode);
    if (zombie == nullptr || !zombie->last_survivor_id) return out;
    const PlayerPtr survivor = server.players.get(*zombie->last_survivor_id);
    if (!survivor) return out;
    ObjectiveSnapshot o = objective("last_survivor", survivor->team, vec(survivor->position()));
    // The survivor's own id goes into carrier_id, as it does for a VIP, so that bots can link the
    // objective to a player snapshot.
    o.carrier_id = survivor->id;
    out.push_back(std::move(o));
    return out;
}

}  // namespace

// Limits each objective name to one log entry per 60 seconds. A failure at 100 is logged, one at
// 130 is dropped and one at 160 is logged again. Dropped failures do not move the stored time, so
// a constant failure still shows up every minute.
void BotDirector::_log_objective_failure(const std::string& name, const std::exception& error) {
    const double now = monotonic_seconds();
    auto [entry, fresh] = _objective_failure_logged_at.try_emplace(name, now);
    if (!fresh && now - entry->second < 60.0) return;
    entry->second = now;
    log().exception(error, "Bot objective snapshot '%s' failed; skipping it", name);
}

std::vector<ObjectiveSnapshot> BotDirector::_objectives_demolition(const BaseMode& mode) {
    std::vector<ObjectiveSnapshot> out;
    const auto* dem = dynamic_cast<const DemolitionMode*>(&mode);
    if (dem == nullptr || mode_code_of(mode) != "dem") return out;
    // Static, so that cells_of can return its address: the pointer outlives the call, and the
    // address is the same each time when it becomes part of the cache key.
    static const DemolitionMode::CellSet NONE;
    const auto cells_of = [](const std::map<int, DemolitionMode::CellSet>& by_team, int team) {
        const auto found = by_team.find(team);
        return found == by_team.end() ? &NONE : &found->second;
    };
    const auto coordinate = [](const CellTriple& c) { return VoxelCoordinate{c[0], c[1], c[2]}; };
    for (int team : {retail::TEAM1, retail::TEAM2}) {
        const auto zone = dem->base_zones.find(team);
        if (zone == dem->base_zones.end()) continue;
        const DemolitionMode::CellSet& cells = *cells_of(dem->objective_cells, team);
        const DemolitionMode::CellSet& destroyed = *cells_of(dem->destroyed_cells, team);
        ObjectiveSnapshot o = objective("dem_base", team, point(zone->second.center));
        // Destroyed share in whole percent, rounded down: 3 of 8 cells gives 37. The divisor is at
        // least 1 so that an empty base does not divide by zero, and the result is capped at 100.
        o.state = static_cast<int>(std::min<std::size_t>(
            100, 100 * destroyed.size() / std::max<std::size_t>(1, cells.size())));
        // Sorting the cells is the costly part, so the hints are kept per team until this key
        // changes. It notices another mode instance, another cell set or a change in either count;
        // a change of cells that leaves the counts equal does not rebuild the hints.
        const auto key = std::make_tuple(mode.instance_key, static_cast<const void*>(&cells),
                                         cells.size(), destroyed.size());
        DemolitionHints& hints = _demolition_hints[team];
        if (hints.key != key) {
            hints.key = key;
            std::vector<CellTriple> intact;
            for (const CellTriple& cell : cells)
                if (!destroyed.contains(cell)) intact.push_back(cell);
            // Highest first (z grows downward), so bots attack the top of the base.
            std::sort(intact.begin(), intact.end(), [](const CellTriple& a, const CellTriple& b) {
                return std::tie(a[2], a[0], a[1]) < std::tie(b[2], b[0], b[1]);
            });
            // Spreads the hints over the top of the base instead of packing them together. With at
            // least four times DEM_HINT_CELLS intact the step is 4, so every fourth cell is taken;
            // with fewer than twice that number the step is 1 and the topmost cells are taken in
            // order.
            const std::size_t taken = std::min<std::size_t>(intact.size(), 4 * DEM_HINT_CELLS);
            const std::size_t step = std::max<std::size_t>(1, taken / DEM_HINT_CELLS);
            hints.cells.clear();
            for (std::size_t i = 0; i < taken && hints.cells.size() < DEM_HINT_CELLS; i += step)
                hints.cells.push_back(coordinate(intact[i]));
            // Lowest first: a repair builds from the bottom up.
            std::vector<CellTriple> lost(destroyed.begin(), destroyed.end());
            std::sort(lost.begin(), lost.end(), [](const CellTriple& a, const CellTriple& b) {
                // Because z grows downward, negating it puts the greatest z first: a cell at z 60
                // comes before one at 59.
                return std::make_tuple(-a[2], a[0], a[1]) < std::make_tuple(-b[2], b[0], b[1]);
            });
            hints.repair_cells.clear();
            for (std::size_t i = 0; i < lost.size() && i < DEM_HINT_CELLS; ++i)
                hints.repair_cells.push_back(coordinate(lost[i]));
        }
        o.cells = hints.cells;
        o.repair_cells = hints.repair_cells;
        const auto authored = dem->_authored_base.find(team);
        const bool whole_volume = authored != dem->_authored_base.end() && authored->second;
        // Bounds are passed on only for a base marked as authored; for others the field keeps its
        // default and bots have just the centre and the hint cells.
        if (whole_volume) o.bounds = bounds_of(zone->second.bounds);
        out.push_back(std::move(o));
    }
    return out;
}

// Runs every builder whatever the mode is; each one returns an empty list when the mode is not its
// own. The order of the calls is the order of the objectives in the frame.
std::vector<ObjectiveSnapshot> BotDirector::_snapshot_objectives() {
    std::vector<ObjectiveSnapshot> out;
    if (!server.mode) return out;
    const BaseMode& mode = *server.mode;
    const auto run = [&](const std::string& name, const auto& block) {
        try {
            // The builder finishes before anything is appended, so one that throws halfway adds
            // nothing and the builders after it still run.
            std::vector<ObjectiveSnapshot> part = block();
            out.insert(out.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
        } catch (const std::exception& error) {
            _log_objective_failure(name, error);
        }
    };
    run("mh_hill", [&] { return objectives_multi_hill(mode); });
    run("tc_territory", [&] { return objectives_territory_control(mode); });
    run("dia", [&] { return objectives_diamond_mine(server, mode); });
    run("oc", [&] { return objectives_occupation(server, mode); });
    run("dem_base", [&] { return _objectives_demolition(mode); });
    run("ctf", [&] { return objectives_ctf(mode); });
    run("team_anchor", [&] { return objectives_team_anchors(server); });
    run("zombie_refuge", [&] {
        std::vector<ObjectiveSnapshot> refuge;
        if (auto o = _zombie_refuge_objective(mode)) refuge.push_back(std::move(*o));
        return refuge;
    });
    run("zombie_order", [&] { return _objectives_zombie_horde(mode); });
    run("vip", [&] { return objectives_vip(mode); });
    run("last_survivor", [&] { return objectives_last_survivor(server, mode); });
    return out;
}

// Does one step of work for the bots that are due: either part of a cache rebuild, which returns
// true, or publishing from a finished cache, which returns false. False is also returned when no
// bot is due. During a rebuild no bot's next time moves, so they stay due and are served by a
// later call.
bool BotDirector::_publish_due_perception(double now) {
    if (_runtime.empty()) return false;
    const BotConfig& settings = server.config.bots;
    // Rates below 1 Hz are raised to 1, so the interval is at most one second and the division
    // cannot fail; 20 Hz gives 0.05 seconds.
    const double interval = 1.0 / std::max(1.0, settings.perception_hz);
    // The list is a member so that its storage is reused from call to call; it holds plain
    // pointers and is refilled before each use.
    std::vector<RuntimeBot*>& due = _perception_due;
    due.clear();
    for (auto& [id, runtime] : _runtime)
        if (runtime->next_perception_at <= now) due.push_back(runtime.get());
    if (due.empty()) return false;
    // The longest overdue bot goes first. A bot cut off by the budget keeps its old time and so
    // moves ahead of those just served, which stops the same bots from being left out again and
    // again.
    std::sort(due.begin(), due.end(), [](const RuntimeBot* a, const RuntimeBot* b) {
        return std::make_pair(a->next_perception_at, a->player->id) <
               std::make_pair(b->next_perception_at, b->player->id);
    });
    const auto started = std::chrono::steady_clock::now();
    // Converts milliseconds to seconds with a floor of 0.1 ms. Publishing gets a share of that,
    // with its own floor, so a tiny setting cannot reduce the time allowed to nothing.
    const double budget = std::max(0.0001, settings.main_thread_budget_ms / 1000.0);
    const double publish_budget = std::max(0.00005, budget * PERCEPTION_PUBLISH_BUDGET_SHARE);

    // A rebuild in progress continues even if the time test alone would not ask for one. With 30
    // players it takes three calls, of 12, 12 and 6; the third also adds entities and objectives,
    // and frames go out from the next call on.
    if (now >= _perception_cache_until || _perception_building) {
        if (!_perception_building) {
            _perception_building = true;
            _perception_build_players.clear();
            for (const PlayerPtr& player : server.players)
                if (player) _perception_build_players.push_back(player);
            _perception_build_snapshots.clear();
            _perception_build_snapshots.reserve(_perception_build_players.size());
            _perception_build_index = 0;
        }
        const std::size_t stop = std::min(_perception_build_players.size(),
                                          _perception_build_index + PERCEPTION_SNAPSHOT_BATCH);
        for (; _perception_build_index < stop; ++_perception_build_index) {
            // The build spans ticks: a player who left since it began is no longer seen.
            const PlayerPtr& player = _perception_build_players[_perception_build_index];
            // The pointer is compared, not just the id, so a newcomer who took over the id does
            // not count as the player in this build.
            if (server.players.find(player->id) != player.get()) continue;
            _perception_build_snapshots.push_back(_snapshot_player(*player));
        }
        if (_perception_build_index < _perception_build_players.size()) return true;
        // A new object replaces the old cache instead of changing it in place, because frames
        // already submitted may still share the previous one with a worker.
        auto cache = std::make_shared<PerceptionCache>();
        cache->players = std::move(_perception_build_snapshots);
        // The players must be in the cache before this call: ranking entities needs their
        // positions and the ids of what they carry.
        cache->entities = _snapshot_entities(cache->players, now);
        cache->objectives = _snapshot_objectives();
        _perception = std::move(cache);
        _perception_building = false;
        _perception_build_players.clear();
        _perception_build_snapshots.clear();
        _perception_build_index = 0;
        // The cache lives no longer than 0.1 seconds even for slow bots: at 5 Hz the interval is
        // 0.2 but the cache still expires after 0.1. At 20 Hz it lasts 0.05.
        _perception_cache_until = now + std::min(interval, 0.1);
        return true;
    }

    const std::string mode_id = _mode_id();
    const std::string phase = _mode_phase();
    // Cutting the cohorts and copying the snapshots is most of a frame's cost; a worker thread
    // does it on its side.
    const bool worker_fills = supervisor->fills_frames_from_cache();
    bool first = true;
    for (RuntimeBot* runtime : due) {
        // The budget is not checked for the first bot, so at least one frame goes out per
        // publishing call even when the time is already used up.
        if (!first &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                publish_budget)
            break;
        first = false;
        // The next time is counted from now, not from the missed due time, so a late bot does not
        // get a burst of frames to catch up.
        runtime->next_perception_at = now + interval;
        auto frame = std::make_shared<PerceptionFrame>();
        frame->frame_id = ++_frame_id;
        frame->map_epoch = _map_epoch;
        frame->mode_epoch = _mode_epoch;
        frame->topology_version = _topology_version;
        frame->observer_id = runtime->player->id;
        frame->observer_generation = runtime->generation;
        frame->created_at = now;
        frame->mode_id = mode_id;
        frame->mode_phase = phase;
        // Sharing the pointer costs almost nothing on this thread. In the other branch players,
        // entities and objectives are filled in here, and the observer's cohort is cut at once.
        if (worker_fills) {
            frame->cache = _perception;
        } else {
            frame->players =
                observer_cohort(_perception->players, runtime->player->id, _perception->objectives);
            frame->entities = _perception->entities;
            frame->objectives = _perception->objectives;
        }
        frame->profile = runtime->profile;
        // Stimuli are gathered on this thread in both cases, since they depend on the live
        // player's position and draw on the bot's own random generator.
        if (server.bot_stimuli)
            frame->stimuli =
                server.bot_stimuli->perceive(vec(runtime->player->position()), now, runtime->rng);
        frame->behavior_version = settings.behavior_version;
        frame->friendly_mischief = settings.friendly_mischief;
        // True when the whole player list fits within the frame limit. Above it the cohort may
        // leave players out, so a bot must not take the absence of a player from its frame as
        // proof that nobody is there.
        frame->local_safety_complete = _perception->players.size() <= FRAME_PLAYER_LIMIT;
        supervisor->submit_frame(std::move(frame));
    }
    return false;
}

}  // namespace kelvarn::bots

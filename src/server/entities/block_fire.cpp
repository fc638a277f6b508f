/*
 * Lights, ages, moves and puts out burning voxels, and keeps a separate record of players who are
 * alight. ignite_impact opens a cluster and lights its voxels through ignite_block, the one place
 * where a fire is recorded; update then takes the fires through update_fire, which may damage the
 * voxel, spread, move down or end in remove_fire. A fire stands in block_fires_ by entity id, in
 * fire_by_block_ by voxel and in its cluster's member count, and these three must change together.
 * Fires reach players through ignite_player, after which the burn runs on its own clock in
 * burning_players_.
 */
#include "server/entities/block_fire.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/entities/area_effects.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// Squared, unlike CHARACTER_REACH, since it is compared with a squared distance: the reach is 3
// blocks.
constexpr double IMPACT_REACH_SQUARED = 9.0;
constexpr double CHARACTER_REACH = 3.0;
constexpr double MIN_LIFESPAN = 0.05;
constexpr int BURN_HP_DAMAGE_TYPE = 3;
constexpr int SPREAD_RADIUS = 2;

}  // namespace

FireController::FireController(KelvarnServer& server, Random random)
    : server_(server), random_(std::move(random)) {
    // Without a supplied source, one engine is seeded here and lives inside the closure; the
    // lambda is mutable so that each draw advances it.
    if (!random_) {
        random_ = [engine = std::mt19937_64(std::random_device{}())]() mutable {
            return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        };
    }
}

std::vector<int> FireController::ignite_impact(double x, double y, double z, Player* owner,
                                               std::optional<double> now_) {
    std::vector<int> lit;
    // Besides dropping ownerless impacts, this bounds the casts below: converting a NaN or a
    // double outside int's range to int is undefined.
    if (owner == nullptr || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) ||
        std::abs(x) > 1e6 || std::abs(y) > 1e6 || std::abs(z) > 1e6) {
        return lit;
    }
    const double now = now_.value_or(wall_clock_seconds());
    const world::WorldManager* world = server_.world_manager.get();
    const EntityCell base{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                          static_cast<int>(std::floor(z))};
    // The squared distance comes first in the tuple, so sorting puts the nearest voxel in front
    // and settles equal distances by cell coordinates, which keeps the choice repeatable.
    std::vector<std::tuple<double, EntityCell>> candidates;
    for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                const EntityCell cell{base[0] + dx, base[1] + dy, base[2] + dz};
                if (!area_effects::in_effect_bounds(cell) || !area_effects::solid(world, cell) ||
                    !area_effects::open_side_anchor(world, cell)) {
                    continue;
                }
                // Measured to the middle of the voxel's upper face, as z grows downwards. From an
                // impact at (10.2, 20.5, 30.0), cell (12, 20, 30) gives 2.3² = 5.29 and is kept,
                // while (12, 22, 30) gives 5.29 + 4 = 9.29 and is out of reach although it lies in
                // the searched box.
                const double ex = cell[0] + 0.5 - x, ey = cell[1] + 0.5 - y, ez = cell[2] - z;
                const double distance = ex * ex + ey * ey + ez * ez;
                if (distance <= IMPACT_REACH_SQUARED) candidates.emplace_back(distance, cell);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const int cluster_id = next_cluster_id_++;
    // The same constant sets the spread budget here and the number of first fires below. With a
    // value of 5, an impact lights up to 5 voxels and its cluster can pay for 5 spread attempts
    // more.
    clusters_[cluster_id] = _FireCluster{cluster_id, retail::BLOCKFIRE_SPREAD_COUNT(), 0};
    const std::size_t count =
        std::min<std::size_t>(candidates.size(), retail::BLOCKFIRE_SPREAD_COUNT());
    for (std::size_t i = 0; i < count; ++i) {
        IgniteOptions options;
        options.cluster_id = cluster_id;
        if (const auto id = ignite_block(std::get<1>(candidates[i]), *owner, now, options))
            lit.push_back(*id);
    }
    // If no voxel took fire, no remove_fire will ever count this cluster down, so it is dropped
    // here. It is looked up again because a failed ignite_block may already have erased it.
    if (const auto cluster = clusters_.find(cluster_id);
        cluster != clusters_.end() && cluster->second.members == 0) {
        clusters_.erase(cluster);
    }
    return lit;
}

std::optional<int> FireController::ignite_block(const EntityCell& block, const Player& owner,
                                                double now, const IgniteOptions& options) {
    const world::WorldManager* world = server_.world_manager.get();
    // One fire per voxel: a voxel already burning is refused, and its fire keeps its old expiry
    // and owner.
    if (fire_by_block_.contains(block) || !area_effects::solid(world, block)) return std::nullopt;
    // Eviction must come before the cluster lookup below, because remove_fire may erase the very
    // cluster the options name when its last member goes.
    if (block_fires_.size() >= MAX_ACTIVE_BLOCK_FIRES) {
        if (!options.allow_evict) return std::nullopt;
        // Closest to expiry goes; the map's order settles ties by the lower id.
        auto oldest = std::min_element(
            block_fires_.begin(), block_fires_.end(),
            [](const auto& a, const auto& b) { return a.second.expires_at < b.second.expires_at; });
        remove_fire(oldest->first);
    }
    int cluster_id = 0;
    if (!options.cluster_id) {
        cluster_id = next_cluster_id_++;
        clusters_[cluster_id] = _FireCluster{cluster_id, retail::BLOCKFIRE_SPREAD_COUNT(), 0};
    } else {
        cluster_id = *options.cluster_id;
        if (!clusters_.contains(cluster_id)) {
            // Spreading and moving down pass allow_evict as false, so besides never pushing out
            // another fire they cannot open a fresh spread budget for a cluster that has ended.
            if (!options.allow_evict) return std::nullopt;
            clusters_[cluster_id] = _FireCluster{cluster_id, retail::BLOCKFIRE_SPREAD_COUNT(), 0};
        }
    }
    const double lifespan =
        std::max(MIN_LIFESPAN, options.lifespan.value_or(retail::BLOCKFIRE_MAX_LIFESPAN()));
    const MapEntityPtr entity =
        area_effects::place_effect_entity(server_, retail::BLOCKFIRE, "blockfire", owner,
                                          area_effects::effect_anchor(world, block), lifespan);
    if (!entity) {
        // A cluster made for this fire, or one still without members, must not outlive the failed
        // placement.
        if (clusters_[cluster_id].members == 0) clusters_.erase(cluster_id);
        return std::nullopt;
    }
    _BlockFire fire;
    fire.entity = entity;
    fire.block = block;
    fire.owner_id = owner.id;
    fire.expires_at = now + lifespan;
    // Due at once, so the first update_fire that does timed work already reaches players, whereas
    // block damage and spreading wait a full interval.
    fire.next_character_damage = now;
    fire.next_block_damage = now + retail::BLOCKFIRE_BLOCK_DAMAGE_TIMER();
    fire.next_spread = now + retail::BLOCKFIRE_SPREAD_TIMER();
    fire.cluster_id = cluster_id;
    fire.spread_pending = options.keep_spread;
    block_fires_[entity->entity_id] = fire;
    fire_by_block_[block] = entity->entity_id;
    clusters_[cluster_id].members += 1;
    return entity->entity_id;
}

void FireController::ignite_player(Player& player, int owner_id, double now) {
    // Protection is tested here, when the flames touch the player, and not again in this class
    // while the burn runs.
    if (!player.alive || !player.spawned) return;
    if (area_effects::protected_from(server_, player, owner_id)) return;
    const double until = now + retail::BLOCKFIRE_CHARACTER_DURATION();
    auto found = burning_players_.find(player.id);
    if (found == burning_players_.end()) {
        burning_players_[player.id] =
            _BurningPlayer{owner_id, until, now + retail::BLOCKFIRE_CHARACTER_DAMAGE_TIMER(), 0.0};
    } else {
        // A repeated touch hands the burn to the latest owner and can only lengthen it.
        // next_damage and fractional_damage stay as they are; resetting them on each touch would
        // keep pushing the next damage away from a player who stands in the fire.
        found->second.owner_id = owner_id;
        found->second.expires_at = std::max(found->second.expires_at, until);
    }
    player.on_fire = true;
}

void FireController::extinguish_player(int player_id) {
    burning_players_.erase(player_id);
    if (const PlayerPtr player = server_.players.get(player_id)) player->on_fire = false;
}

void FireController::update(std::optional<double> now_) {
    if (block_fires_.empty() && burning_players_.empty()) return;
    const double now = now_.value_or(wall_clock_seconds());
    // A fire's timed work (block damage, spreading, moving down, burning out) sends to every
    // client: on a tick that ends in a WorldUpdate broadcast, the cadence's heaviest send, it
    // waits for the next tick and only the fuses are kept current.
    if (server_.defer_to_quiet_tick()) {
        for (auto& [id, fire] : block_fires_)
            fire.entity->fuse = std::max(0.0, fire.expires_at - now);
    } else {
        // update_fire erases fires and lights new ones, so the walk goes over a copy of the ids.
        // Fires lit during it are not in the copy and get their first turn in a later update.
        std::vector<int> ids;
        ids.reserve(block_fires_.size());
        for (const auto& entry : block_fires_) ids.push_back(entry.first);
        for (const int id : ids) update_fire(id, now);
    }

    // Burns are handled on held ticks too. The ids are copied because extinguish_player erases
    // from the map being walked.
    std::vector<int> burning;
    for (const auto& entry : burning_players_) burning.push_back(entry.first);
    for (const int player_id : burning) {
        const auto found = burning_players_.find(player_id);
        if (found == burning_players_.end()) continue;
        const PlayerPtr player = server_.players.get(player_id);
        // Wading puts the flames out, as do death, despawning, leaving the roster and the end of
        // the burn.
        if (!player || !player->alive || !player->spawned || player->wade ||
            now >= found->second.expires_at) {
            extinguish_player(player_id);
            continue;
        }
        _BurningPlayer& burn = found->second;
        // The owner may have left since the burn began, so this pointer can be null. The damage
        // schedule and the fraction belong to the burn and carry over from tick to tick.
        const PlayerPtr owner = server_.players.get(burn.owner_id);
        area_effects::deal_burn_damage(*player, owner.get(), burn.next_damage,
                                       burn.fractional_damage, now, retail::BLOCKFIRE_KILL,
                                       BURN_HP_DAMAGE_TYPE);
    }
}

void FireController::update_fire(int entity_id, double now) {
    const auto found = block_fires_.find(entity_id);
    if (found == block_fires_.end()) return;
    _BlockFire& fire = found->second;
    if (now >= fire.expires_at) {
        remove_fire(entity_id);
        return;
    }
    const world::WorldManager* world = server_.world_manager.get();
    const PlayerPtr owner = server_.players.get(fire.owner_id);
    // The voxel is gone. Its fire tries the one below, z + 1, and the old fire ends whether or not
    // the new one was lit.
    if (!area_effects::solid(world, fire.block)) {
        const EntityCell below{fire.block[0], fire.block[1], fire.block[2] + 1};
        if (owner && below[2] <= MAX_DAMAGEABLE_Z && area_effects::solid(world, below)) {
            IgniteOptions options;
            options.cluster_id = fire.cluster_id;
            options.allow_evict = false;
            // The moved fire inherits what is left of the time: with 4 s to go it burns 4 s below,
            // not a full lifespan. It makes no spread attempt of its own, since keep_spread is
            // false.
            options.lifespan = fire.expires_at - now;
            options.keep_spread = false;
            // The new fire is lit before the old one is removed, so the cluster keeps at least one
            // member and its budget survives the move. Inserting into a std::map leaves the fire
            // reference valid.
            ignite_block(below, *owner, now, options);
        }
        remove_fire(entity_id);
        return;
    }
    fire.entity->fuse = std::max(0.0, fire.expires_at - now);
    if (now >= fire.next_character_damage) {
        // The next time is counted from now and not from the missed due time, so a late tick
        // causes one round and no burst of catching up.
        fire.next_character_damage = now + retail::BLOCKFIRE_CHARACTER_DAMAGE_TIMER();
        reach_players(fire, now);
    }
    if (now >= fire.next_block_damage) {
        fire.next_block_damage = now + retail::BLOCKFIRE_BLOCK_DAMAGE_TIMER();
        if (owner) {
            get_combat_system(server_)._apply_block_damage(
                owner.get(), fire.block, retail::BLOCKFIRE_BLOCK_DAMAGE(), retail::BLOCKFIRE_DAMAGE,
                fire.entity->entity_id);
        }
    }
    const auto cluster = clusters_.find(fire.cluster_id);
    if (fire.spread_pending && cluster != clusters_.end() && cluster->second.spreads_left > 0 &&
        now >= fire.next_spread) {
        // The fire's single attempt and one unit of the shared budget are spent before the outcome
        // is known: a missing owner, no free neighbour or an unlucky draw still uses them up.
        fire.spread_pending = false;
        cluster->second.spreads_left -= 1;
        if (owner) spread_from(fire, *owner, now);
    }
}

void FireController::reach_players(const _BlockFire& fire, double now) {
    const double cx = fire.block[0] + 0.5, cy = fire.block[1] + 0.5, cz = fire.block[2] + 0.5;
    for (const PlayerPtr& player : server_.players.snapshot()) {
        if (!player->alive || !player->spawned) continue;
        const double feet = player->z + player->_current_contact_offset();
        // Takes the point of the upright line from the player's z down to the feet that is nearest
        // to the fire's centre. With z 58, feet 60.25 and a centre at 60.5 it is 60.25, so only
        // 0.25 of height counts towards the reach of 3.
        const double z = std::clamp(cz, player->z, feet);
        const double dx = player->x - cx, dy = player->y - cy, dz = z - cz;
        if (dx * dx + dy * dy + dz * dz <= CHARACTER_REACH * CHARACTER_REACH)
            ignite_player(*player, fire.owner_id, now);
    }
}

void FireController::spread_from(const _BlockFire& fire, const Player& owner, double now) {
    const world::WorldManager* world = server_.world_manager.get();
    std::vector<EntityCell> candidates;
    for (int dx = -SPREAD_RADIUS; dx <= SPREAD_RADIUS; ++dx) {
        for (int dy = -SPREAD_RADIUS; dy <= SPREAD_RADIUS; ++dy) {
            // Stays in the fire's own layer and trims the corners of the 5 by 5 square: (1, 1) has
            // 2 and (2, 0) has 4, both within 4, but (2, 1) has 5. That leaves 12 neighbours.
            if ((dx == 0 && dy == 0) || dx * dx + dy * dy > SPREAD_RADIUS * SPREAD_RADIUS) continue;
            const EntityCell cell{fire.block[0] + dx, fire.block[1] + dy, fire.block[2]};
            if (fire_by_block_.contains(cell) || !area_effects::solid(world, cell) ||
                !area_effects::open_side_anchor(world, cell)) {
                continue;
            }
            candidates.push_back(cell);
        }
    }
    if (candidates.empty()) return;
    if (random_() > retail::BLOCKFIRE_MAX_RANDOM_CHANCE()) return;
    // Scales a second draw to an index: with 12 candidates, 0.5 picks index 6. The min keeps the
    // index in range even if the supplied source returns exactly 1.
    const auto pick = std::min<std::size_t>(
        candidates.size() - 1, static_cast<std::size_t>(random_() * candidates.size()));
    IgniteOptions options;
    options.cluster_id = fire.cluster_id;
    options.allow_evict = false;
    ignite_block(candidates[pick], owner, now, options);
}

void FireController::remove_fire(int entity_id) {
    const auto found = block_fires_.find(entity_id);
    if (found == block_fires_.end()) return;
    // A copy, because erasing destroys the record while its voxel, cluster and entity are still
    // needed below.
    const _BlockFire fire = found->second;
    block_fires_.erase(found);
    // The voxel's entry goes only if it still names this fire, so a newer fire on the same voxel
    // would keep its own.
    if (const auto mapped = fire_by_block_.find(fire.block);
        mapped != fire_by_block_.end() && mapped->second == entity_id) {
        fire_by_block_.erase(mapped);
    }
    if (const auto cluster = clusters_.find(fire.cluster_id); cluster != clusters_.end()) {
        if (--cluster->second.members <= 0) clusters_.erase(cluster);
    }
    area_effects::remove_effect_entity(server_, fire.entity);
}

void FireController::clear() {
    // Drops the records alone: unlike remove_fire, no entity is removed here. Cluster ids go on
    // counting, so a later impact does not reuse one.
    for (const PlayerPtr& player : server_.players) player->on_fire = false;
    block_fires_.clear();
    fire_by_block_.clear();
    clusters_.clear();
    burning_players_.clear();
}

void FireController::forget_player(int player_id) {
    // Ids are gathered first because remove_fire and extinguish_player erase from the maps being
    // read. A burn ends for either role, victim or owner.
    std::vector<int> owned;
    for (const auto& [id, fire] : block_fires_)
        if (fire.owner_id == player_id) owned.push_back(id);
    for (const int id : owned) remove_fire(id);
    std::vector<int> ended;
    for (const auto& [victim, burn] : burning_players_)
        if (victim == player_id || burn.owner_id == player_id) ended.push_back(victim);
    for (const int victim : ended) extinguish_player(victim);
}

}  // namespace kelvarn

/*
 * Coats voxels with goo, wears those voxels down and hurts players for as long as their hull box
 * meets a coated cell. splash picks the voxels of an impact and coat_block records each patch in
 * both goo_ (by entity id) and goo_by_block_ (by voxel); remove_patch takes it out of both, so the
 * two must stay in step. update first ages, moves or ends patches and then asks touching_owner
 * about each player, so contacts are judged against the patches left after that step. A contact
 * carries the damage schedule between ticks and ends when the touch does.
 */
#include "server/entities/chemical_goo.h"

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

constexpr double MIN_LIFESPAN = 0.05;
constexpr double HULL_HALF_WIDTH = 0.45;
constexpr double CONTACT_MARGIN = 0.1;
constexpr double HEAD_ABOVE_EYE = 0.5;

int goo_radius() {
    // Rounded to whole blocks, since splash uses it as a loop bound over cells.
    return static_cast<int>(std::lround(retail::CHEMICALBOMB_EXPLOSION_RADIUS()));
}

}  // namespace

std::vector<int> ChemicalGooController::splash(double x, double y, double z, Player* owner,
                                               std::optional<double> now_) {
    std::vector<int> ids;
    // The limits also protect the casts to int below, which are undefined for NaN and for values
    // outside int's range.
    if (owner == nullptr || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) ||
        std::abs(x) > 1e6 || std::abs(y) > 1e6 || std::abs(z) > 1e6) {
        return ids;
    }
    const double now = now_.value_or(wall_clock_seconds());
    const world::WorldManager* world = server_.world_manager.get();
    const int radius = goo_radius();
    // The extra half block rounds the ball out. Were the radius 3, the limit would be 12.25:
    // offset (2, 2, 2) with 12 is in and (3, 2, 0) with 13 is out.
    const double reach = (radius + 0.5) * (radius + 0.5);
    const EntityCell centre{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                            static_cast<int>(std::floor(z))};
    std::vector<std::tuple<double, EntityCell>> candidates;
    for (int dx = -radius; dx <= radius; ++dx) {
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dz = -radius; dz <= radius; ++dz) {
                if (dx * dx + dy * dy + dz * dz >= reach) continue;
                const EntityCell cell{centre[0] + dx, centre[1] + dy, centre[2] + dz};
                // Voxels that already carry goo are left out, so a second bomb neither renews nor
                // takes over their patches and spends its share on bare ones.
                if (!area_effects::in_effect_bounds(cell) || goo_by_block_.contains(cell) ||
                    !area_effects::solid(world, cell) ||
                    !area_effects::open_side_anchor(world, cell)) {
                    continue;
                }
                const double ex = cell[0] + 0.5 - x, ey = cell[1] + 0.5 - y, ez = cell[2] + 0.5 - z;
                candidates.emplace_back(ex * ex + ey * ey + ez * ez, cell);
            }
        }
    }
    // Nearest first, with equal distances settled by cell coordinates, so the cap below cuts off
    // the farthest voxels.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [distance, cell] : candidates) {
        // Counts patches really made: a voxel that coat_block refuses does not use up a place.
        if (ids.size() >= MAX_GOO_PER_BOMB) break;
        if (const auto id = coat_block(cell, *owner, now)) ids.push_back(*id);
    }
    return ids;
}

std::optional<int> ChemicalGooController::coat_block(const EntityCell& block, const Player& owner,
                                                     std::optional<double> now_,
                                                     std::optional<double> lifespan_) {
    const world::WorldManager* world = server_.world_manager.get();
    if (goo_by_block_.contains(block) || !area_effects::solid(world, block)) return std::nullopt;
    const double now = now_.value_or(wall_clock_seconds());
    // At the cap a new patch always pushes an old one out, so a splash can replace up to one older
    // patch for each voxel it coats.
    if (goo_.size() >= MAX_ACTIVE_GOO) {
        // Closest to expiry goes; the map's order settles ties by the lower id.
        auto oldest = std::min_element(goo_.begin(), goo_.end(), [](const auto& a, const auto& b) {
            return a.second.expires_at < b.second.expires_at;
        });
        remove_patch(oldest->first);
    }
    // Goo borrows the block fire's lifespan and, below, its block damage interval, so changing
    // those constants changes both effects. A given lifespan, as from a patch moving down, is
    // raised to at least 0.05 s.
    const double lifespan =
        std::max(MIN_LIFESPAN, lifespan_.value_or(retail::BLOCKFIRE_MAX_LIFESPAN()));
    const MapEntityPtr entity =
        area_effects::place_effect_entity(server_, retail::BLOCK_GOO_ENTITY, "blockgoo", owner,
                                          area_effects::effect_anchor(world, block), lifespan);
    if (!entity) return std::nullopt;
    goo_[entity->entity_id] =
        _Goo{entity, block, owner.id, now + lifespan, now + retail::BLOCKFIRE_BLOCK_DAMAGE_TIMER()};
    goo_by_block_[block] = entity->entity_id;
    return entity->entity_id;
}

std::optional<int> ChemicalGooController::touching_owner(const Player& player) const {
    if (goo_by_block_.empty()) return std::nullopt;
    // The fallback distance from the player's z to the feet, used when the player's own offset
    // cannot be had.
    double offset = 2.25;
    try {
        offset = player._current_contact_offset();
    } catch (const std::exception&) {
        offset = 2.25;
    }
    const double feet = player.z + offset;
    const double reach = HULL_HALF_WIDTH + CONTACT_MARGIN;
    // The hull box, widened by 0.1 so that resting against a voxel counts as touching it. With the
    // feet at 59.95 the box reaches down to 60.05, so the voxel whose upper face is at 60 is
    // included; without the margin it would be missed.
    const double lows[3] = {player.x - reach, player.y - reach, player.z - HEAD_ABOVE_EYE};
    const double highs[3] = {player.x + reach, player.y + reach, feet + CONTACT_MARGIN};
    // Checked before the casts to int, for which NaN and very large values are undefined.
    for (const double v : lows)
        if (!std::isfinite(v) || std::abs(v) > 1e6) return std::nullopt;
    for (const double v : highs)
        if (!std::isfinite(v) || std::abs(v) > 1e6) return std::nullopt;
    // Cells the box overlaps, both ends included: x = 10.3 spans 9.75 to 10.85 and so covers cells
    // 9 and 10.
    const int x0 = static_cast<int>(std::floor(lows[0])),
              x1 = static_cast<int>(std::floor(highs[0]));
    const int y0 = static_cast<int>(std::floor(lows[1])),
              y1 = static_cast<int>(std::floor(highs[1]));
    const int z0 = static_cast<int>(std::floor(lows[2])),
              z1 = static_cast<int>(std::floor(highs[2]));
    // The coated cells of the box in x, then y, then z order, the map's own order: a range of
    // the map per x rather than a lookup per cell of the box.
    for (int x = x0; x <= x1; ++x) {
        const EntityCell last{x, y1, z1};
        for (auto it = goo_by_block_.lower_bound({x, y0, z0});
             it != goo_by_block_.end() && it->first <= last; ++it) {
            const auto& [cx, cy, cz] = it->first;
            // The key range is ordered by y before z, so it also holds cells above or below the
            // box. With y 20 to 21 and z 57 to 60, cell (x, 20, 70) falls inside the range but
            // outside the box.
            if (cy < y0 || cy > y1 || cz < z0 || cz > z1) continue;
            const auto patch = goo_.find(it->second);
            // The first match in map order decides who owns the contact, not the nearest or newest
            // patch.
            if (patch != goo_.end()) return patch->second.owner_id;
        }
    }
    return std::nullopt;
}

void ChemicalGooController::update(std::optional<double> now_) {
    // Contacts count as well: after the last patch has gone, one more pass is needed to end them
    // and clear touching_goo.
    if (goo_.empty() && contacts_.empty()) return;
    const double now = now_.value_or(wall_clock_seconds());
    const world::WorldManager* world = server_.world_manager.get();
    // A splash's patches keep one schedule, so their damage, their moves down and their expiry
    // each send to every client for all of them in one tick: on a tick that ends in a WorldUpdate
    // broadcast, the cadence's heaviest send, they wait for the next tick and only the fuses are
    // kept current.
    const bool hold = server_.defer_to_quiet_tick();
    // The loop below removes patches and adds moved ones, so it works from a copy of the ids. On a
    // held tick the list stays empty and that loop does nothing, while contacts are still handled.
    std::vector<int> ids;
    ids.reserve(hold ? 0 : goo_.size());
    for (auto& [id, patch] : goo_) {
        if (hold) {
            patch.entity->fuse = std::max(0.0, patch.expires_at - now);
        } else {
            ids.push_back(id);
        }
    }
    for (const int id : ids) {
        const auto found = goo_.find(id);
        if (found == goo_.end()) continue;
        _Goo& patch = found->second;
        if (now >= patch.expires_at) {
            remove_patch(id);
            continue;
        }
        const PlayerPtr owner = server_.players.get(patch.owner_id);
        if (!area_effects::solid(world, patch.block)) {
            const EntityCell below{patch.block[0], patch.block[1], patch.block[2] + 1};
            // Everything the move needs is read before remove_patch, which destroys the record
            // that patch refers to.
            const double left = patch.expires_at - now;
            // Removing first frees a slot, so at the cap the move below does not evict someone
            // else's patch. If the lower voxel is not solid or already coated, the goo simply ends
            // here.
            remove_patch(id);
            if (owner && below[2] <= MAX_DAMAGEABLE_Z) coat_block(below, *owner, now, left);
            continue;
        }
        patch.entity->fuse = std::max(0.0, patch.expires_at - now);
        if (now >= patch.next_block_damage) {
            // Counted from now, so after a delay there is one hit and no series of missed ones.
            patch.next_block_damage = now + retail::BLOCKFIRE_BLOCK_DAMAGE_TIMER();
            if (owner) {
                get_combat_system(server_)._apply_block_damage(
                    owner.get(), patch.block, retail::BLOCKFIRE_BLOCK_DAMAGE(),
                    CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE, patch.entity->entity_id);
            }
        }
    }

    for (const PlayerPtr& player : server_.players.snapshot()) {
        std::optional<int> owner_id;
        if (player->alive && player->spawned) owner_id = touching_owner(*player);
        // A protected player is treated as not touching at all, which also ends a contact already
        // running.
        if (owner_id && area_effects::protected_from(server_, *player, *owner_id)) owner_id.reset();
        if (!owner_id) {
            if (contacts_.contains(player->id)) end_contact(player->id);
            continue;
        }
        // try_emplace leaves a running contact alone, so its schedule and fractional damage
        // continue. A new one is due at once, because its next_damage is now.
        _GooContact& contact =
            contacts_.try_emplace(player->id, _GooContact{*owner_id, now, 0.0}).first->second;
        // Needed for a contact that already existed: the player may have moved on to another
        // owner's goo.
        contact.owner_id = *owner_id;
        player->touching_goo = true;
        const PlayerPtr owner = server_.players.get(contact.owner_id);
        area_effects::deal_burn_damage(*player, owner.get(), contact.next_damage,
                                       contact.fractional_damage, now, retail::CHEMICALBOMB_KILL,
                                       GOO_HP_DAMAGE_TYPE);
        // When this damage kills, the contact ends at once, so the flag does not stay set on a
        // dead player until the next update.
        if (!player->alive) end_contact(player->id);
    }
}

void ChemicalGooController::remove_patch(int entity_id) {
    const auto found = goo_.find(entity_id);
    if (found == goo_.end()) return;
    // Copied before the erase, as the voxel and the entity are still needed afterwards.
    const _Goo patch = found->second;
    goo_.erase(found);
    if (const auto mapped = goo_by_block_.find(patch.block);
        mapped != goo_by_block_.end() && mapped->second == entity_id) {
        goo_by_block_.erase(mapped);
    }
    area_effects::remove_effect_entity(server_, patch.entity);
}

// Also discards the fractional damage, so a later touch starts a new contact from zero.
void ChemicalGooController::end_contact(int player_id) {
    contacts_.erase(player_id);
    if (const PlayerPtr player = server_.players.get(player_id)) player->touching_goo = false;
}

void ChemicalGooController::clear() {
    // Forgets the records and resets the flags; unlike remove_patch it removes no entity.
    for (const PlayerPtr& player : server_.players) player->touching_goo = false;
    goo_.clear();
    goo_by_block_.clear();
    contacts_.clear();
}

void ChemicalGooController::forget_player(int player_id) {
    // Two passes for each map, since remove_patch and end_contact erase from what is being walked.
    std::vector<int> owned;
    for (const auto& [id, patch] : goo_)
        if (patch.owner_id == player_id) owned.push_back(id);
    for (const int id : owned) remove_patch(id);
    std::vector<int> ended;
    for (const auto& [victim, contact] : contacts_)
        if (victim == player_id || contact.owner_id == player_id) ended.push_back(victim);
    for (const int victim : ended) end_contact(victim);
}

}  // namespace kelvarn

#pragma once

// What block fire and chemical goo share: where an effect sits on a voxel, whether a voxel can
// carry one, who is spared from another player's effect, and the 2, 3, 2, 3 ... damage pattern.
// Gameplay thread only.

#include <optional>

#include "server/entities/entity_registry.h"

namespace kelvarn {

namespace world {
class WorldManager;
}

// The lowest layer an effect may sit on.
inline constexpr int MAX_DAMAGEABLE_Z = 238;

namespace area_effects {

/// Inside 0 <= x < 512, 0 <= y < 512, 0 <= z <= 238.
bool in_effect_bounds(const EntityCell& cell);
/// Whether the voxel is solid (false without a world).
bool solid(const world::WorldManager* world, const EntityCell& cell);
/// Where an effect on the voxel sits: on its first open side (above, +x, -x, +y, -y, below),
/// or none when every side is closed.
std::optional<EntityVec> open_side_anchor(const world::WorldManager* world, const EntityCell& cell);
/// The first open side's anchor, else the top anchor.
EntityVec effect_anchor(const world::WorldManager* world, const EntityCell& cell);
/// Whether `player` is spared from `owner_id`'s fire or goo: friendly fire off, the owner
/// present and on the same team; never for the owner.
bool protected_from(const KelvarnServer& server, const Player& player, int owner_id);
/// Advances a carried fraction by `per_hit` and returns the whole hit points now due.
int take_whole_damage(double& fraction, double per_hit);
/// Deals the burn-rate hits due by `now` to `player` from `owner` (may be null), one per burn
/// timer step from `next_damage`, carrying the fraction; stops once the player dies.
void deal_burn_damage(Player& player, Player* owner, double& next_damage, double& fraction,
                      double now, int kill_type, int damage_type);
/// Places and announces an effect entity (no behaviour, no support cell, face 4).
MapEntityPtr place_effect_entity(KelvarnServer& server, int type, const char* kind,
                                 const Player& owner, const EntityVec& at, double lifespan);
/// Removes an effect entity, with DestroyEntity, while the registry still holds that object.
void remove_effect_entity(KelvarnServer& server, const MapEntityPtr& entity);

}  // namespace area_effects
}  // namespace kelvarn

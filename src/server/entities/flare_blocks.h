#pragma once

// Flare blocks: coloured light blocks that players place with the flare tool. A flare is an
// entity occupying one voxel cell, not a voxel of the map; it must stay connected, directly or
// through other player flares, to real terrain, and a group that loses its last terrain contact
// disappears instead of floating. Static map lights ("map_flare") are solid voxels of the map
// and hold up player flares like any terrain. Gameplay thread only.

#include <optional>

#include "server/entities/entity_behaviors.h"
#include "server/entities/entity_registry.h"

namespace kelvarn {

namespace world {
class WorldManager;
}

// The kind of a player-placed flare.
inline constexpr const char* FLARE_BLOCK_KIND = "flare_block";

/// The entity's position truncated to integers; none for a position far off any map.
std::optional<EntityCell> flare_cell(const MapEntity& entity);

/// Whether a living registered entity other than `ignore_entity_id` and not of kind
/// "projectile" has `cell` as its truncated position.
bool entity_occupies_cell(const EntityRegistry& registry, const EntityCell& cell,
                          std::optional<int> ignore_entity_id = std::nullopt);

/// Whether `cell` (which need not hold a flare) reaches a solid voxel of `world` through a chain
/// of face-adjacent living player flares, `ignore_entity_id` left out. A null world has no
/// solid voxel.
bool flare_is_supported(const world::WorldManager* world, const EntityRegistry& registry,
                        const EntityCell& cell, std::optional<int> ignore_entity_id = std::nullopt);

// One placed flare: five points of damage remove it, and it removes itself (no blast) on the
// first tick it finds no path to terrain. One instance per flare, since it holds its health.
class FlareBlockBehavior : public DamageableEntityBehavior {
  public:
    FlareBlockBehavior();
    bool ticks() const override { return true; }
    double hit_radius() const override { return 0.75; }
    EntityVec hit_center_offset() const override { return {0.5, 0.5, 0.5}; }
    /// Vanishes when its own cell, ignoring itself, is no longer supported.
    void on_tick(MapEntity& entity, double dt, EntityContext& ctx) override;
};

}  // namespace kelvarn

#pragma once

// The read-only view of the terrain that the locomotion skills plan and act on. Production passes
// the worker's collision world through VoxelWorldReader; table tests pass small fixtures. Reads
// outside the map answer solid, so the skills never bound-check a read. Worker owner only.

#include <optional>

#include "server/bots/navigation/navigation_atlas.h"

namespace kelvarn::bots {

class WorldReader {
  public:
    virtual ~WorldReader() = default;
    /// Whether the cell is solid; true outside the map.
    virtual bool solid(int x, int y, int z) const = 0;
    /// The cell's health when this world tracks health; none when it offers none.
    virtual std::optional<double> block_health(int x, int y, int z) const {
        (void)x, (void)y, (void)z;
        return std::nullopt;
    }
    /// The map's navigation atlas, or null when the world has none.
    virtual const nav::NavigationAtlas* atlas() const { return nullptr; }
};

}  // namespace kelvarn::bots

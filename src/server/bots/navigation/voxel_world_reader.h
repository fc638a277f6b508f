#pragma once

// The worker's collision world seen as a WorldReader. Borrows the world; the owner keeps it alive
// and changes it only between decisions.

#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

class VoxelWorldReader final : public WorldReader {
  public:
    explicit VoxelWorldReader(const nav::SimpleVoxelWorld& world) : world_(&world) {}
    bool solid(int x, int y, int z) const override { return world_->solid(x, y, z); }
    std::optional<double> block_health(int x, int y, int z) const override {
        return world_->block_health(x, y, z);
    }
    const nav::NavigationAtlas* atlas() const override { return world_->atlas(); }

  private:
    const nav::SimpleVoxelWorld* world_;
};

}  // namespace kelvarn::bots

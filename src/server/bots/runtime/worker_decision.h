#pragma once

// What the worker thread keeps of the world and how it answers a frame. The terrain copy holds
// the map of the last snapshot it loaded with every change applied since; the decision turns a
// frame into an idle or a walk-to-goal intent. Worker thread only: nothing here is shared.

#include <memory>
#include <optional>

#include "server/bots/runtime/records.h"

namespace kelvarn::vrnlib {
class VXL;
}

namespace kelvarn::bots {

// How long an intent of the worker stays valid, in seconds.
inline constexpr double WORKER_INTENT_LIFETIME = 1.0;

class WorkerTerrain {
  public:
    WorkerTerrain();
    ~WorkerTerrain();
    WorkerTerrain(WorkerTerrain&&) noexcept;
    WorkerTerrain& operator=(WorkerTerrain&&) noexcept;

    /// Replaces the terrain with the snapshot's map and its changed cells; throws for map
    /// bytes that do not decode, leaving the terrain without a map epoch.
    void load(const MapSnapshot& snapshot);
    /// Applies one delta of the loaded epoch; a delta of another epoch is ignored.
    void apply(const WorldDelta& delta);

    std::optional<std::int64_t> map_epoch() const { return map_epoch_; }
    std::int64_t topology_version() const { return topology_version_; }
    /// Whether the cell is solid; false without a map or outside it.
    bool solid(int x, int y, int z) const;
    /// Whether no solid cell lies between the two points (sampled twice per block, at most 384
    /// samples); false without a map.
    bool has_line_of_sight(const Vector3& origin, const Vector3& target) const;

  private:
    void apply_change(const VoxelChange& change);

    std::unique_ptr<vrnlib::VXL> map_;
    std::optional<std::int64_t> map_epoch_;
    std::int64_t topology_version_ = -1;
};

/// The intent for one frame at `now` (monotonic seconds): aim and fire at the nearest living
/// enemy in sight, else walk toward the nearest enemy or the mode policy's goal, else stand
/// still; none for a frame of another map epoch than the terrain's or without its observer.
/// This stands in for the bot brain, which decides with far more than this.
std::optional<BotIntent> decide_frame(const WorkerTerrain& terrain, const PerceptionFrame& frame,
                                      double now);

}  // namespace kelvarn::bots

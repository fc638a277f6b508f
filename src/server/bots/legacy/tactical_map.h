#pragma once

// A coarse height picture of the map for the legacy worker: 32 x 32 cells of 16 x 16 columns,
// each summarised from 16 sampled columns as the mean surface, the highest surface (the smallest
// z) and the spread. Loads and terrain changes only mark cells; `rebuild` recomputes a bounded
// number of them, and a marked cell keeps serving its previous summary until then. Reads the
// worker's private collision copy; worker thread only.

#include <array>
#include <optional>
#include <unordered_set>

#include "server/bots/navigation/compact_voxel_map.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::legacy {

struct TacticalCell {
    double mean_z = 0.0;
    int highest_z = 0;
    double roughness = 0.0;
    bool operator==(const TacticalCell&) const = default;
};

class TacticalMap {
  public:
    static constexpr int GRID = 32;
    static constexpr int CELL = 16;
    static constexpr std::array<int, 4> _SAMPLE_OFFSETS{2, 6, 10, 14};

    /// Takes the map (none detaches) and marks every cell for recomputation. The map must
    /// outlive its attachment.
    void attach(const nav::CompactVoxelMap* map);
    /// Marks the cell holding the column; columns outside the map are ignored.
    void mark_dirty(int x, int y);
    std::size_t pending_cells() const { return dirty_.size(); }
    /// Recomputes at most `budget` marked cells; returns how many.
    int rebuild(int budget = 64);
    /// The summary of the cell under the point, none outside or before its first computation.
    std::optional<TacticalCell> cell_at(const Vector3& point) const;
    /// A standing anchor on the highest nearby cell, a little penalised by distance; or none.
    std::optional<Vector3> high_ground_near(const Vector3& point, int radius_cells = 2) const;

  private:
    TacticalCell summarise(int index) const;

    const nav::CompactVoxelMap* map_ = nullptr;
    std::array<std::optional<TacticalCell>, GRID * GRID> cells_{};
    std::unordered_set<int> dirty_;
};

}  // namespace kelvarn::bots::legacy

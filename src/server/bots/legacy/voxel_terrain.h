#pragma once

// The legacy worker's rules for where a body can stand: the support nearest a body height in one
// column, and whether a body one voxel wide can step along a direction. Cells are read through a
// solid query in which unreadable and out-of-map cells count as solid, so an unknown region never
// yields ground. Stateless apart from the query; worker thread only.

#include <functional>
#include <optional>
#include <tuple>

#include "server/bots/navigation/compact_voxel_map.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::legacy {

inline constexpr int MAP_X = nav::MAP_SIZE;
inline constexpr int MAP_Y = nav::MAP_SIZE;
inline constexpr int MAP_Z = nav::MAP_HEIGHT;
inline constexpr double PLAYER_STANDING_OFFSET = 2.25;
// One below the last cell above the water plane: a support here is the waterbed.
inline constexpr int WATERBED_SUPPORT_Z = nav::FLOOR_Z;

/// Whether the cell is solid; may throw, which the terrain counts as solid.
using SolidQuery = std::function<bool(int, int, int)>;

// (x, y, support z) of a standing position.
using StandingNode = std::tuple<int, int, int>;

struct SurfaceSample {
    int x = 0;
    int y = 0;
    int support_z = 0;
    bool water = false;
    bool head_clear = true;

    /// The standing anchor on this support.
    Vector3 player_position() const {
        return {x + 0.5, y + 0.5, support_z - PLAYER_STANDING_OFFSET};
    }
    bool operator==(const SurfaceSample&) const = default;
};

/// z + 2.25 rounded to the nearest whole number, a half to the even neighbour.
int support_of(double body_z);
/// floor(v) as an integer, far outside the map for a value that is not finite.
int floor_cell(double v);
/// trunc(v) as an integer, far outside the map for a value that is not finite.
int trunc_cell(double v);
/// (dx / L, dy / L, 0) with L = hypot(dx, dy); the zero vector when L is at most 1e-6.
Vector3 heading_of(double dx, double dy);

class VoxelTerrain {
  public:
    explicit VoxelTerrain(SolidQuery solid);

    /// Solid; true outside the map and when the query fails.
    bool solid(int x, int y, int z) const;
    /// The support nearest the body height within the span whose `clearance` cells above are
    /// air; the waterbed only with `allow_water`.
    std::optional<SurfaceSample> classify(int x, int y, double body_z, bool allow_water = false,
                                          int vertical_span = 3, int clearance = 2) const;
    std::optional<StandingNode> standing_node(int x, int y, double body_z, bool allow_water = false,
                                              int vertical_span = 3, int clearance = 2) const;
    /// A body-wide probe of one step along the direction with the affordance's climb and drop.
    bool direction_is_traversable(const Vector3& start, const Vector3& direction,
                                  MovementAffordance affordance, bool allow_water = false) const;
    /// Whether every probe up to `distance` along the direction stands on dry ground.
    bool dry_corridor_is_traversable(const Vector3& start, const Vector3& direction,
                                     double distance = 1.5) const;

  private:
    SolidQuery solid_;
};

}  // namespace kelvarn::bots::legacy

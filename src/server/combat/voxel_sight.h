#pragma once

// The geometry every reach and sight decision of combat rests on: an exact voxel walk between
// two points, the visibility of a cell from a set of eyes, the eyes the server itself simulated
// for an action's frame label, and the movement allowance when only the current eye is known.
// Points are (x, y, z) in blocks with z growing downward; cells are integer triples.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kelvarn {
class Player;
namespace world {
class WorldManager;
}
}  // namespace kelvarn

namespace kelvarn::combat {

using Point = std::array<double, 3>;
using CellIndex = std::array<int, 3>;
using CellSet = std::set<CellIndex>;

inline constexpr double SHOT_ORIGIN_TOLERANCE = 8.0;
inline constexpr double BUILD_REACH = 19.0;          // MAX_BLOCK_DISTANCE + 1 + 8
inline constexpr double CLASSIC_BUILD_REACH = 14.0;  // CLASSIC_MAX_BLOCK_DISTANCE + 1 + 8
inline constexpr double DIG_REACH = 13.0;            // MELEE_RANGE + 1 + 8
inline constexpr double LOS_SHRINK = 0.3;
inline constexpr double MELEE_EYE_SLACK = 1.5;
inline constexpr double _CELL_HALF_DIAGONAL = 0.8660254037844386;  // sqrt(3) / 2
inline constexpr double FALLBACK_LAG_SECONDS = 0.3;
inline constexpr double MAX_LAG_SLACK = 4.0;
inline constexpr std::array<int, 3> _HISTORY_LOOKBACK{6, 12, 24};
inline constexpr int MAP_X = 512, MAP_Y = 512, MAP_Z = 240;

/// Whether the cell is solid, as the sight walk asks it. A null world answers nothing: every
/// segment over it is clear.
using SolidQuery = bool (*)(const void* world, int x, int y, int z);

/// True when every cell the segment, shortened at both ends, passes through is air (or in
/// `ignore`); cells outside the 512 x 512 x 240 map are air. Clear without a world or for a
/// usable length of at most 1e-6; blocked for a non-finite end or shortening.
bool segment_clear(const world::WorldManager* world, const Point& start, const Point& end,
                   double shrink_start = LOS_SHRINK, double shrink_end = LOS_SHRINK,
                   const CellSet* ignore = nullptr);
/// The same walk over any solidity test (benchmarks and tests use small worlds of their own);
/// a null test makes every segment clear.
bool segment_clear(SolidQuery solid, const void* world, const Point& start, const Point& end,
                   double shrink_start = LOS_SHRINK, double shrink_end = LOS_SHRINK,
                   const CellSet* ignore = nullptr);

/// The 15 sample points of a cell: centre, six face points, eight inset corners.
std::array<Point, 15> cell_sample_points(const CellIndex& cell, double inset = 0.1);

/// True when some sample point of the cell is in sight of some eye; the cell and `ignore`
/// count as air.
bool cell_visible(const world::WorldManager* world, const std::vector<Point>& eyes,
                  const CellIndex& cell, const CellSet* ignore = nullptr);
/// The same visibility over any solidity test.
bool cell_visible(SolidQuery solid, const void* world, const std::vector<Point>& eyes,
                  const CellIndex& cell, const CellSet* ignore = nullptr);

struct ReferenceEyes {
    std::optional<Point> at_label;  // the eye after that label's input frame
    std::vector<Point> candidates;  // at most five, possibly none
};

/// The eye at the label, the current eye, and the eyes 6, 12 and 24 frames before the last
/// applied input label; all positions the server simulated, each listed once.
ReferenceEyes reference_eyes(const Player& player,
                             std::optional<std::int64_t> label = std::nullopt);

/// The player's speed x 32 x 0.3 s, at most 4.0 blocks; 0 without a finite velocity.
double lag_slack(const Player& player);

/// 0 <= x < 512, 0 <= y < 512, 0 <= z < 240.
bool _cell_in_map(const CellIndex& cell);
/// The current eye lies within `reach` of the cell centre; a non-finite eye is infinitely far.
bool _cell_within_reach(const Player& player, const CellIndex& cell, double reach);
/// Passes without an eye list; fails for a non-finite point or an empty list; else whether
/// any eye is within `reach` of the point.
bool _within_eye_reach(const std::vector<Point>* eyes, const Point& point, double reach);

/// True when every value is a finite real.
template <class... Values>
bool _finite(Values... values) {
    return (std::isfinite(static_cast<double>(values)) && ...);
}
/// The unit vector, or none when the length is at most 1e-6 or not finite.
std::optional<Point> _normalize(double x, double y, double z);
/// The same for a point.
std::optional<Point> _normalize(const Point& v);
/// Euclidean distance.
double _distance(const Point& a, const Point& b);
/// The cell plus 0.5 on each axis.
Point _block_center(const CellIndex& cell);

}  // namespace kelvarn::combat

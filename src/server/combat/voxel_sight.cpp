/*
 * Decides whether a straight segment through the block map meets a solid cell, and answers
 * visibility and reach questions for combat. A segment is checked for finite ends, shortened, cut
 * to a box slightly larger than the map, and then walked cell by cell through a solidity callback.
 * Cell visibility runs that test from a list of eyes to sample points in the cell. Separate
 * helpers gather the eye positions known for a player and measure distances. Nothing is stored
 * between calls, so results depend on the arguments and on the world and player read during the
 * call.
 */
#include "server/combat/voxel_sight.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "server/players/player.h"
#include "server/world/world_manager.h"

namespace kelvarn::combat {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Direction components no larger than this are treated as parallel to the axis, so the walk never
// divides by a nearly zero number.
constexpr double STEP_EPSILON = 1e-12;
constexpr double MIN_USABLE_LENGTH = 1e-6;
// One cell of air around the map: a walk clipped to this box visits every map cell the whole
// segment would, and a tie on the box face can only skip a cell outside the map.
constexpr double BOX_LOW = -1.0;
constexpr std::array<double, 3> BOX_HIGH{MAP_X + 1.0, MAP_Y + 1.0, MAP_Z + 1.0};

// Adapts WorldManager to the SolidQuery signature. The cast is unchecked, so this function must be
// paired with a WorldManager pointer, as the two overloads that take a world do.
bool world_solid(const void* world, int x, int y, int z) {
    return static_cast<const world::WorldManager*>(world)->get_solid(x, y, z);
}

bool finite_point(const Point& p) {
    return _finite(p[0], p[1], p[2]);
}

bool inside_box(const Point& p) {
    for (int axis = 0; axis < 3; ++axis) {
        if (p[axis] < BOX_LOW || p[axis] > BOX_HIGH[axis]) return false;
    }
    return true;
}

// The part [t0, t1] of o + d t, t in [0, length], inside the box; false when it misses it.
bool clip_to_box(const Point& o, const Point& d, double length, double& t0, double& t1) {
    // Each axis narrows the interval to the stretch between its two faces, and what is left after
    // three axes is inside the box. With o.x = -11, d.x = 1 and length 20, the x faces are met at
    // 10 and 524, so [0, 20] becomes [10, 20].
    t0 = 0.0;
    t1 = length;
    for (int axis = 0; axis < 3; ++axis) {
        // A direction parallel to this pair of faces never crosses them: the start is either
        // between them for the whole segment or never. Handling it here also avoids a division by
        // zero.
        if (d[axis] == 0.0) {
            if (o[axis] < BOX_LOW || o[axis] > BOX_HIGH[axis]) return false;
            continue;
        }
        double enter = (BOX_LOW - o[axis]) / d[axis];
        double leave = (BOX_HIGH[axis] - o[axis]) / d[axis];
        // Going toward lower coordinates, the high face is met first, so the two crossings come
        // out reversed.
        if (enter > leave) std::swap(enter, leave);
        t0 = std::max(t0, enter);
        t1 = std::min(t1, leave);
    }
    return t0 <= t1;
}

// Amanatides-Woo from `o` along the unit `d` for `usable` blocks; every coordinate walked lies
// within the box, so the cell conversions are in range.
bool walk(SolidQuery solid, const void* world, const Point& o, const Point& d, double usable,
          const CellSet* ignore) {
    CellIndex cell{};
    CellIndex last{};
    std::array<int, 3> step{};
    std::array<double, 3> t_max{};
    std::array<double, 3> t_delta{};
    for (int axis = 0; axis < 3; ++axis) {
        // Floor rather than a plain cast, because the box reaches down to -1: -0.5 belongs to cell
        // -1, while truncation would put it in cell 0.
        cell[axis] = static_cast<int>(std::floor(o[axis]));
        last[axis] = static_cast<int>(std::floor(o[axis] + d[axis] * usable));
        if (d[axis] > STEP_EPSILON) {
            step[axis] = 1;
            // Distance along the ray to the first boundary on this axis, then the distance between
            // boundaries. With o = 2.3 and d = 0.5 the first boundary, 3, is 1.4 away and later
            // ones follow every 2.0.
            t_max[axis] = (cell[axis] + 1 - o[axis]) / d[axis];
            t_delta[axis] = 1.0 / d[axis];
        } else if (d[axis] < -STEP_EPSILON) {
            step[axis] = -1;
            // Moving down, the first boundary is the cell's own lower face: o = 2.3 and d = -0.5
            // give 0.6. A start exactly on that face gives 0, so the first step leaves the cell at
            // once, after it has been tested.
            t_max[axis] = (o[axis] - cell[axis]) / -d[axis];
            t_delta[axis] = 1.0 / -d[axis];
        } else {
            step[axis] = 0;
            // Infinity loses the comparisons below against a finite value, so an axis without a
            // step is not chosen. A unit direction has at least one axis that moves.
            t_max[axis] = INF;
            t_delta[axis] = INF;
        }
    }
    // A backstop that ends the loop even if rounding makes the walk miss its last cell. A unit
    // direction crosses at most about 1.74 boundaries per block plus a few at the ends, so this
    // count is above what a full walk needs.
    const auto repetitions = static_cast<std::int64_t>(std::floor(3.0 * usable)) + 8;
    for (std::int64_t i = 0; i < repetitions; ++i) {
        // The map test comes first, so the callback is asked solely about coordinates inside the
        // map.
        const bool air = !_cell_in_map(cell) || (ignore != nullptr && ignore->contains(cell));
        if (!air && solid(world, cell[0], cell[1], cell[2])) return false;
        // Checked after the solidity test, so the cell holding the end point can block too.
        if (cell == last) return true;
        int axis = 0;
        // Strict comparisons settle ties in the order x, y, z. A ray through an exact edge or
        // corner therefore passes through the neighbouring cells one at a time instead of jumping
        // diagonally.
        if (t_max[1] < t_max[axis]) axis = 1;
        if (t_max[2] < t_max[axis]) axis = 2;
        // The nearest boundary lies past the end of the segment, so no further cell is entered.
        if (t_max[axis] > usable) return true;
        cell[axis] += step[axis];
        t_max[axis] += t_delta[axis];
    }
    return true;
}

}  // namespace

bool segment_clear(const world::WorldManager* world, const Point& start, const Point& end,
                   double shrink_start, double shrink_end, const CellSet* ignore) {
    return segment_clear(world != nullptr ? &world_solid : nullptr, world, start, end, shrink_start,
                         shrink_end, ignore);
}

bool segment_clear(SolidQuery solid, const void* world, const Point& start, const Point& end,
                   double shrink_start, double shrink_end, const CellSet* ignore) {
    // Tested before the points are looked at, so without a solidity test even non-finite ends
    // count as clear.
    if (solid == nullptr) return true;
    if (!finite_point(start) || !finite_point(end) || !_finite(shrink_start, shrink_end)) {
        return false;
    }
    const Point delta{end[0] - start[0], end[1] - start[1], end[2] - start[2]};
    const double length =
        std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    // Ends far enough apart to overflow the length are no usable segment.
    if (!std::isfinite(length)) return false;
    // Ends 10 blocks apart with 0.3 taken off both leave 9.4. Ends 0.5 apart leave -0.1, which the
    // next line treats as clear.
    double usable = length - shrink_start - shrink_end;
    // The length test matters for negative shortenings, which can leave a positive usable length
    // between identical points; the division below would then be by zero.
    if (usable <= MIN_USABLE_LENGTH || length <= 0.0) return true;
    const Point d{delta[0] / length, delta[1] / length, delta[2] / length};
    Point o{start[0] + d[0] * shrink_start, start[1] + d[1] * shrink_start,
            start[2] + d[2] * shrink_start};
    const Point tip{o[0] + d[0] * usable, o[1] + d[1] * usable, o[2] + d[2] * usable};
    // The box is convex, so when both ends are inside, the whole segment is and no clipping is
    // needed.
    if (!inside_box(o) || !inside_box(tip)) {
        // Cells outside the map are air, so only the part within the box can block; walking
        // just that part bounds the walk and keeps every cell index in range.
        double t0 = 0.0;
        double t1 = 0.0;
        if (!clip_to_box(o, d, usable, t0, t1)) return true;
        o = {o[0] + d[0] * t0, o[1] + d[1] * t0, o[2] + d[2] * t0};
        for (int axis = 0; axis < 3; ++axis) {
            // Rounding in the move to t0 can leave the point a hair outside the face it should lie
            // on; clamping restores the range that walk relies on.
            o[axis] = std::clamp(o[axis], BOX_LOW, BOX_HIGH[axis]);
        }
        usable = t1 - t0;
    }
    return walk(solid, world, o, d, usable, ignore);
}

std::array<Point, 15> cell_sample_points(const CellIndex& cell, double inset) {
    // With an inset of 0.1, cell 5 is sampled at 5.1, 5.5 and 5.9 on an axis, which keeps the
    // points off the faces shared with neighbours.
    const Point low{cell[0] + inset, cell[1] + inset, cell[2] + inset};
    const Point high{cell[0] + 1.0 - inset, cell[1] + 1.0 - inset, cell[2] + 1.0 - inset};
    const Point centre = _block_center(cell);
    std::array<Point, 15> points{};
    std::size_t n = 0;
    points[n++] = centre;
    for (int axis = 0; axis < 3; ++axis) {
        for (const Point* side : {&low, &high}) {
            // A face point is the centre with one coordinate moved to the low or high side.
            Point p = centre;
            p[axis] = (*side)[axis];
            points[n++] = p;
        }
    }
    for (const Point* sx : {&low, &high}) {
        for (const Point* sy : {&low, &high}) {
            for (const Point* sz : {&low, &high}) points[n++] = {(*sx)[0], (*sy)[1], (*sz)[2]};
        }
    }
    return points;
}

bool cell_visible(const world::WorldManager* world, const std::vector<Point>& eyes,
                  const CellIndex& cell, const CellSet* ignore) {
    return cell_visible(world != nullptr ? &world_solid : nullptr, world, eyes, cell, ignore);
}

bool cell_visible(SolidQuery solid, const void* world, const std::vector<Point>& eyes,
                  const CellIndex& cell, const CellSet* ignore) {
    if (eyes.empty()) return false;
    // A copy, because the target cell is added to it and the caller's set must stay as it was.
    CellSet air = ignore != nullptr ? *ignore : CellSet{};
    // The sample points lie inside the target, so a solid target would otherwise block the view of
    // itself.
    air.insert(cell);
    for (const Point& point : cell_sample_points(cell)) {
        for (const Point& eye : eyes) {
            // Just the eye end is shortened; the walk runs all the way to the sample point. The
            // first clear pair settles the answer, and a hidden cell costs 15 walks per eye.
            if (segment_clear(solid, world, eye, point, LOS_SHRINK, 0.0, &air)) return true;
        }
    }
    return false;
}

ReferenceEyes reference_eyes(const Player& player, std::optional<std::int64_t> label) {
    ReferenceEyes result;
    auto listed = [&result](const Point& eye) {
        return std::find(result.candidates.begin(), result.candidates.end(), eye) !=
               result.candidates.end();
    };
    // Adds an eye unless it is absent, non-finite or already listed, and tells whether it was
    // added.
    auto add = [&](const std::optional<Point>& eye) {
        if (!eye || !finite_point(*eye) || listed(*eye)) return false;
        result.candidates.push_back(*eye);
        return true;
    };
    if (label) {
        const std::optional<Point> eye = player.eye_at_loop(label);
        // The label's eye goes in first, while the list is still empty, so it cannot be turned
        // away as a duplicate; at_label stays empty when that eye is absent or not finite.
        if (add(eye)) result.at_label = eye;
    }
    add(player.eye());
    if (const std::optional<std::int64_t> applied = player.applied_loop()) {
        for (const int back : _HISTORY_LOOKBACK) {
            // Keeps the subtraction below from overflowing near the smallest 64-bit value. An
            // applied loop of 100 asks for loops 94, 88 and 76.
            if (*applied < std::numeric_limits<std::int64_t>::min() + back) continue;
            add(player.eye_at_loop(*applied - back));
        }
    }
    return result;
}

double lag_slack(const Player& player) {
    const Point v = player.velocity();
    if (!finite_point(v)) return 0.0;
    // A velocity of length 0.25 becomes 8 and gives 2.4 blocks of slack; one of length 0.5 becomes
    // 16, and its 4.8 is capped at 4.0.
    const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * 32.0;
    return std::min(MAX_LAG_SLACK, speed * FALLBACK_LAG_SECONDS);
}

bool _cell_in_map(const CellIndex& cell) {
    return cell[0] >= 0 && cell[0] < MAP_X && cell[1] >= 0 && cell[1] < MAP_Y && cell[2] >= 0 &&
           cell[2] < MAP_Z;
}

bool _cell_within_reach(const Player& player, const CellIndex& cell, double reach) {
    const Point eye = player.eye();
    if (!finite_point(eye)) return false;
    return _distance(eye, _block_center(cell)) <= reach;
}

bool _within_eye_reach(const std::vector<Point>* eyes, const Point& point, double reach) {
    // A null list means no eye restriction applies, unlike an empty list, for which any_of below
    // returns false.
    if (eyes == nullptr) return true;
    if (!finite_point(point)) return false;
    return std::any_of(eyes->begin(), eyes->end(),
                       [&](const Point& eye) { return _distance(eye, point) <= reach; });
}

std::optional<Point> _normalize(double x, double y, double z) {
    const double length = std::sqrt(x * x + y * y + z * z);
    // A NaN or infinite length has no direction either.
    if (!(length > 1e-6) || !std::isfinite(length)) return std::nullopt;
    return Point{x / length, y / length, z / length};
}

std::optional<Point> _normalize(const Point& v) {
    return _normalize(v[0], v[1], v[2]);
}

double _distance(const Point& a, const Point& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Point _block_center(const CellIndex& cell) {
    return {cell[0] + 0.5, cell[1] + 0.5, cell[2] + 0.5};
}

}  // namespace kelvarn::combat

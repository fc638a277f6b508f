/*
 * Decides where a body can stand and whether it can move in a given direction, all from one
 * question: is this cell solid. `classify` finds the support nearest an expected height in one
 * column, and both direction checks call it at three points across the body's width. The helpers
 * turn non-finite or huge coordinates into harmless integers first, because converting such values
 * directly to int is undefined.
 */
#include "server/bots/legacy/voxel_terrain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "server/bots/navigation/simple_voxel_world.h"

namespace kelvarn::bots::legacy {

namespace {

// Far outside the map, yet safe to add small offsets to.
constexpr int OUTSIDE = std::numeric_limits<int>::min() / 4;

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}

// The longest corridor a caller may have probed; beyond it the answer would not change a step.
constexpr double MAX_CORRIDOR_DISTANCE = 64.0;

// Cells the support may rise (`climb`) or fall (`drop`) relative to the start.
struct Limits {
    int climb;
    int drop;
};

Limits limits_for(MovementAffordance affordance) {
    switch (affordance) {
        case MovementAffordance::JUMP:
            return {2, 3};
        case MovementAffordance::DROP:
            return {1, 4};
        case MovementAffordance::JETPACK:
            return {8, 8};
        // WALK and BUILD_STEP land here with one cell either way.
        default:
            return {1, 1};
    }
}

}  // namespace

int support_of(double body_z) {
    if (!std::isfinite(body_z)) return OUTSIDE;
    return nav::expected_support(std::clamp(body_z, -1e6, 1e6));
}

// Differs from `trunc_cell` just below zero: -0.5 becomes -1 here, outside the map, but 0 there,
// inside it.
int floor_cell(double v) {
    if (!std::isfinite(v)) return OUTSIDE;
    return int(std::clamp(std::floor(v), -1e6, 1e6));
}

int trunc_cell(double v) {
    if (!std::isfinite(v)) return OUTSIDE;
    return int(std::clamp(std::trunc(v), -1e6, 1e6));
}

// A unit vector without a vertical part: (3, 4) becomes (0.6, 0.8). The zero vector stands for no
// usable direction, and callers test for it.
Vector3 heading_of(double dx, double dy) {
    const double length = std::hypot(dx, dy);
    if (!std::isfinite(length) || length <= 1e-6) return {};
    return {dx / length, dy / length, 0.0};
}

VoxelTerrain::VoxelTerrain(SolidQuery solid) : solid_(std::move(solid)) {}

// Cells outside the map, a missing query and a query that throws all count as solid, so space that
// cannot be confirmed as free blocks the body.
bool VoxelTerrain::solid(int x, int y, int z) const {
    if (!in_columns(x, y) || z < 0 || z >= MAP_Z) return true;
    try {
        return !solid_ || solid_(x, y, z);
    } catch (...) {
        return true;
    }
}

std::optional<SurfaceSample> VoxelTerrain::classify(int x, int y, double body_z, bool allow_water,
                                                    int vertical_span, int clearance) const {
    if (!in_columns(x, y) || !std::isfinite(body_z)) return std::nullopt;
    const int expected = support_of(body_z);
    const int span = std::clamp(vertical_span, 0, MAP_Z);
    // Starting no higher than `clearance` keeps the headroom cells at z 0 or below it in the
    // world; at a smaller z they would fall outside the map and read as solid.
    const int low = std::max(clearance, expected - span);
    const int high = std::min(WATERBED_SUPPORT_Z, expected + span);
    if (low > high) return std::nullopt;
    // A support is a solid cell with `clearance` free cells directly above it. The waterbed level
    // qualifies only when water is allowed.
    const auto fits = [&](int z) {
        if (z < low || z > high) return false;
        if (z >= WATERBED_SUPPORT_Z && !allow_water) return false;
        if (!solid(x, y, z)) return false;
        for (int k = 1; k <= clearance; ++k)
            if (solid(x, y, z - k)) return false;
        return true;
    };
    // With an expected support of 50 and a span of 2 the order is 50, 49, 51, 48, 52, and the
    // first fit is returned.
    for (int distance = 0; distance <= span; ++distance) {
        // The higher candidate (smaller z) first at equal distance.
        const std::array<int, 2> candidates{expected - distance, expected + distance};
        for (int c = 0; c < (distance == 0 ? 1 : 2); ++c) {
            const int z = candidates[std::size_t(c)];
            if (fits(z)) return SurfaceSample{x, y, z, z >= WATERBED_SUPPORT_Z, true};
        }
    }
    return std::nullopt;
}

std::optional<StandingNode> VoxelTerrain::standing_node(int x, int y, double body_z,
                                                        bool allow_water, int vertical_span,
                                                        int clearance) const {
    const auto sample = classify(x, y, body_z, allow_water, vertical_span, clearance);
    if (!sample) return std::nullopt;
    return StandingNode{sample->x, sample->y, sample->support_z};
}

// The centre and both sides, 0.45 away, must all find support, so a body that would clip a corner
// is refused. No horizontal direction means no movement and passes.
bool VoxelTerrain::direction_is_traversable(const Vector3& start, const Vector3& direction,
                                            MovementAffordance affordance, bool allow_water) const {
    const Vector3 h = heading_of(direction.x, direction.y);
    if (h.x == 0.0 && h.y == 0.0) return true;
    if (!std::isfinite(start.x) || !std::isfinite(start.y) || !std::isfinite(start.z)) return false;
    const double sx = -0.45 * h.y;
    const double sy = 0.45 * h.x;
    const int expected = support_of(start.z);
    const Limits limits = limits_for(affordance);
    const int span = std::max(limits.climb, limits.drop);
    const auto probes = [&](double d) {
        const double cx = start.x + d * h.x;
        const double cy = start.y + d * h.y;
        return std::array<std::array<int, 2>, 3>{{{floor_cell(cx), floor_cell(cy)},
                                                  {floor_cell(cx + sx), floor_cell(cy + sy)},
                                                  {floor_cell(cx - sx), floor_cell(cy - sy)}}};
    };
    const auto supported = [&](double d) {
        for (const auto& [x, y] : probes(d)) {
            // The span is the larger limit, so the difference is checked again per direction: DROP
            // searches 4 cells both ways but accepts at most 1 up.
            const auto sample = classify(x, y, start.z, allow_water, span, 2);
            if (!sample) return false;
            const int delta = sample->support_z - expected;
            if (delta < -limits.climb || delta > limits.drop) return false;
        }
        return true;
    };
    if (supported(0.65)) return true;
    if (affordance != MovementAffordance::JUMP) return false;
    const int body = floor_cell(start.z);
    // A jump may cross a near point without support, but only if the two body cells there are free
    // on all three lines; the landing is then tested at 2.05.
    for (const auto& [x, y] : probes(0.65))
        if (solid(x, y, body) || solid(x, y, body + 1)) return false;
    return supported(2.05);
}

// Probes every half cell plus the exact end: a distance of 1.2 gives 0.5, 1.0 and 1.2. A
// non-finite distance is treated as 0.5. Heights are compared with the start throughout, so a long
// slope may differ by at most 8 cells in total.
bool VoxelTerrain::dry_corridor_is_traversable(const Vector3& start, const Vector3& direction,
                                               double distance) const {
    const Vector3 h = heading_of(direction.x, direction.y);
    if (h.x == 0.0 && h.y == 0.0) return true;
    if (!std::isfinite(start.x) || !std::isfinite(start.y) || !std::isfinite(start.z)) return false;
    const double sx = -0.45 * h.y;
    const double sy = 0.45 * h.x;
    const double limit =
        std::isfinite(distance) ? std::clamp(distance, 0.5, MAX_CORRIDOR_DISTANCE) : 0.5;
    const int n = std::max(1, int(std::ceil(limit / 0.5)));
    for (int i = 1; i <= n; ++i) {
        const double d = std::min(limit, 0.5 * i);
        const double cx = start.x + d * h.x;
        const double cy = start.y + d * h.y;
        const std::array<std::array<double, 2>, 3> points{
            {{cx, cy}, {cx + sx, cy + sy}, {cx - sx, cy - sy}}};
        for (const auto& [px, py] : points) {
            // Water is allowed in the query so that it is found and refused; otherwise the search
            // could pass over it and settle on a dry support farther up.
            const auto sample = classify(floor_cell(px), floor_cell(py), start.z, true, 8, 2);
            if (!sample || sample->water) return false;
        }
    }
    return true;
}

}  // namespace kelvarn::bots::legacy

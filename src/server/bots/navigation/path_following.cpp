/*
 * Chooses where along a route a bot steers and looks. run_end bounds the stretch of plain walking,
 * lookahead picks a far point on it that straight_walkable accepts, and ground_at judges each
 * sampled column. Nothing is remembered between calls, so the caller passes its kept waypoint back
 * in. z grows downwards: a positive change in z is a descent.
 */
#include "server/bots/navigation/path_following.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvarn::bots::nav {

namespace {

double planar(const Vector3& a, const Vector3& b) {
    return std::hypot(b.x - a.x, b.y - a.y);
}

bool walking(const RouteStep& step) {
    return step.affordance == MovementAffordance::WALK ||
           step.affordance == MovementAffordance::DROP;
}

int sign(int v) {
    return (v > 0) - (v < 0);
}

// Converting an out-of-range double to int is undefined, so non-finite input becomes a hugely
// negative column and finite input is held within 1e9.
int floor_int(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<int>::min() / 2;
    return int(std::clamp(std::floor(v), -1e9, 1e9));
}

// The body z after stepping onto the column under (x, y) from height h, or none.
std::optional<double> ground_at(const SimpleVoxelWorld& world, double x, double y, double h) {
    const int cx = floor_int(x);
    const int cy = floor_int(y);
    const int feet = expected_support(h);
    if (const auto near = world.surface(cx, cy, h, 1, 2, false)) {
        const double z = near->position().z;
        if (std::abs(z - h) <= STEP_HEIGHT) {
            // The space must be clear from three cells above the higher support down to the new
            // one: with feet 60 and support 61, cells 57 to 60. A blocked step is refused
            // outright, not retried as a drop.
            for (int c = std::min(feet, near->support_z) - 3; c < near->support_z; ++c)
                if (world.solid(cx, cy, c)) return std::nullopt;
            return z;
        }
    }
    // No step is in reach, so the body must fit over the column at its present height, then fall.
    // For feet 60, the first solid cell from 60 to 64 decides; a deeper gap gives none.
    for (int c = feet - 3; c <= feet - 1; ++c)
        if (world.solid(cx, cy, c)) return std::nullopt;
    for (int c = feet; c <= feet + int(SAFE_DROP); ++c) {
        if (!world.solid(cx, cy, c)) continue;
        const auto landing = world.surface(cx, cy, c - PLAYER_SUPPORT_OFFSET, 0, 2, false);
        if (!landing) return std::nullopt;
        return landing->position().z;
    }
    return std::nullopt;
}

}  // namespace

std::size_t run_end(const Route& route, std::size_t index) {
    if (index >= route.size() || !walking(route[index])) return index;
    std::size_t last = index;
    for (std::size_t i = index + 1; i < route.size() && i <= index + MAX_LOOKAHEAD_STEPS; ++i) {
        if (!walking(route[i])) break;
        const double stride = planar(route[i - 1].waypoint, route[i].waypoint);
        const double change = route[i].waypoint.z - route[i - 1].waypoint.z;
        // Both limits grow with waypoint spacing: a stride of 1 allows 1.05 up and 4 down, a
        // stride of 5 allows 5.25 either way.
        if (-change > STEP_HEIGHT * std::max(1.0, stride)) break;
        if (change > std::max(SAFE_DROP, STEP_HEIGHT * stride)) break;
        last = i;
    }
    return last;
}

std::optional<Vector3> edge_axis(const RouteStep& step) {
    if (!step.entry_edge) return std::nullopt;
    const Node& from = step.entry_edge->first;
    const Node& to = step.entry_edge->second;
    const int ax = sign(to[0] - from[0]);
    const int ay = sign(to[1] - from[1]);
    // True for no horizontal movement and for a diagonal, neither of which has a single axis: (10,
    // 5) to (12, 5) gives +x, (10, 5) to (11, 6) gives none.
    if ((ax == 0) == (ay == 0)) return std::nullopt;
    return Vector3{double(ax), double(ay), 0.0};
}

// Splits the offset from the source column's centre into parts along and across the edge
// direction. With source (10, 5) and axis +x, a body at (9.9, 6.1) is 0.6 behind and 0.6 aside, so
// it is sent to (9.9, 5.5).
std::optional<Vector3> takeoff_alignment(const RouteStep& step, const Vector3& position) {
    const auto axis = edge_axis(step);
    if (!axis) return std::nullopt;
    const Node& source = step.entry_edge->first;
    const double ox = position.x - (source[0] + 0.5);
    const double oy = position.y - (source[1] + 0.5);
    const double along = ox * axis->x + oy * axis->y;
    const double lateral = -ox * axis->y + oy * axis->x;
    if (std::abs(lateral) <= TAKEOFF_TOLERANCE || along > 0.45 || std::abs(lateral) > 2.5)
        return std::nullopt;
    // A body more than 0.1 past the centre is also drawn back to that point.
    const double back = std::min(along, 0.1);
    return Vector3{source[0] + 0.5 + axis->x * back, source[1] + 0.5 + axis->y * back, position.z};
}

bool straight_walkable(const SimpleVoxelWorld& world, const Vector3& origin, const Vector3& target,
                       double half_width) {
    const double length = planar(origin, target);
    if (!std::isfinite(length)) return false;
    if (length < 1e-6) return true;
    const double ux = (target.x - origin.x) / length;
    const double uy = (target.y - origin.y) / length;
    const double side_x = -uy * half_width;
    const double side_y = ux * half_width;
    double height = origin.z;
    // A length of 1.2 is sampled at 0.5, 1.0 and 1.2; the starting point itself is not tested.
    const int samples = std::max(1, int(std::ceil(length / SAMPLE_SPACING)));
    for (int n = 1; n <= samples; ++n) {
        const double d = std::min(length, n * SAMPLE_SPACING);
        const double x = origin.x + ux * d;
        const double y = origin.y + uy * d;
        const auto centre = ground_at(world, x, y, height);
        if (!centre) return false;
        // The sides need only some ground within reach of the previous height; the centre alone
        // sets the height for the next sample.
        if (!ground_at(world, x + side_x, y + side_y, height)) return false;
        if (!ground_at(world, x - side_x, y - side_y, height)) return false;
        height = *centre;
    }
    // Refuses a line that arrives at the right column but on another layer.
    return std::abs(height - target.z) <= STEP_HEIGHT;
}

bool runs_off(const SimpleVoxelWorld& world, const RouteStep& step, const Vector3& position) {
    return step.affordance == MovementAffordance::DROP &&
           step.waypoint.z - position.z <= SAFE_DROP + 0.05 &&
           straight_walkable(world, position, step.waypoint, NEAR_HALF_WIDTH);
}

std::size_t lookahead(const SimpleVoxelWorld& world, const Route& route, std::size_t index,
                      const Vector3& position, const std::optional<Vector3>& kept) {
    const std::size_t end = run_end(route, index);
    if (end <= index) return index;
    if (kept) {
        for (std::size_t i = index + 1; i <= end; ++i) {
            if (!(route[i].waypoint == *kept)) continue;
            // Holding the kept point avoids a new target at each decision. Nearer than 6.5 it is
            // released so that a farther one can be chosen, unless it already ends the run.
            if ((planar(position, *kept) >= RETARGET_DISTANCE || i == end) &&
                straight_walkable(world, position, *kept, BODY_HALF_WIDTH))
                return i;
            break;
        }
    }
    // Farthest first, clamped to the run: index 3 with end 8 tries 8, 8, 8, 7, 5 and 4.
    for (const std::size_t offset : {16u, 11u, 7u, 4u, 2u, 1u}) {
        const std::size_t candidate = std::min(index + offset, end);
        if (candidate <= index) continue;
        const double distance = planar(position, route[candidate].waypoint);
        if (distance > MAX_LOOKAHEAD_DISTANCE) continue;
        const double half = distance < NEAR_DISTANCE ? NEAR_HALF_WIDTH : BODY_HALF_WIDTH;
        if (straight_walkable(world, position, route[candidate].waypoint, half)) return candidate;
    }
    return index;
}

std::size_t held_index(const Route& route, std::size_t index, const std::optional<Vector3>& kept) {
    if (!kept) return index;
    const std::size_t end = run_end(route, index);
    // Tests only exact equality within the run, not whether the straight line is still walkable.
    for (std::size_t i = index + 1; i <= end && i < route.size(); ++i)
        if (route[i].waypoint == *kept) return i;
    return index;
}

std::size_t passed_index(const Route& route, std::size_t index, std::size_t target,
                         const Vector3& position) {
    if (target >= route.size()) return index;
    const double hx = route[target].waypoint.x - position.x;
    const double hy = route[target].waypoint.y - position.y;
    while (index < target) {
        const Vector3& w = route[index].waypoint;
        // Zero or less means beside or behind. At (0, 0) heading for (4, 0), a waypoint at (-0.5,
        // 1.5) gives -2 and is passed, although it is 1.58 away.
        const double ahead = (w.x - position.x) * hx + (w.y - position.y) * hy;
        if (ahead > 0.0 && planar(position, w) > 0.9) break;
        ++index;
    }
    return index;
}

std::optional<Vector3> gaze_waypoint(const Route& route, std::size_t index,
                                     const Vector3& position) {
    std::optional<Vector3> candidate;
    double sum = 0.0;
    Vector3 previous = position;
    for (std::size_t i = index; i < route.size() && i < index + 2 * MAX_LOOKAHEAD_STEPS; ++i) {
        sum += planar(previous, route[i].waypoint);
        previous = route[i].waypoint;
        candidate = route[i].waypoint;
        if (sum >= GAZE_DISTANCE) break;
    }
    // On a winding route, 10 blocks of path can end less than 3 blocks away; there is then no gaze
    // point.
    if (!candidate || planar(position, *candidate) < 3.0) return std::nullopt;
    return candidate;
}

double remaining_distance(const Route& route, std::size_t index, const Vector3& position) {
    if (index >= route.size()) return 0.0;
    double total = planar(position, route[index].waypoint);
    for (std::size_t i = index + 1; i < route.size(); ++i)
        total += planar(route[i - 1].waypoint, route[i].waypoint);
    return total;
}

}  // namespace kelvarn::bots::nav

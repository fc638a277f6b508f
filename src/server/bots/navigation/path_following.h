#pragma once

// Steering by stretches along a route: aim at the farthest point of the plain walking ahead that a
// body reaches in a straight line and hold it, line up before a jump or drop edge, keep the eyes a
// few blocks ahead, and count a waypoint as passed by progress along the heading. Jumps, drops
// over a ledge, digs and builds stay exact single steps. Stateless; the controller keeps the
// waypoint it steered at between decisions. Worker thread only.

#include <optional>
#include <vector>

#include "server/bots/navigation/simple_voxel_world.h"

namespace kelvarn::bots::nav {

inline constexpr int MAX_LOOKAHEAD_STEPS = 16;
inline constexpr double MAX_LOOKAHEAD_DISTANCE = 12.0;
inline constexpr double BODY_HALF_WIDTH = 0.42;
inline constexpr double NEAR_HALF_WIDTH = 0.25;
inline constexpr double NEAR_DISTANCE = 3.5;
inline constexpr double SAMPLE_SPACING = 0.5;
inline constexpr double STEP_HEIGHT = 1.05;
inline constexpr double SAFE_DROP = 4.0;
inline constexpr double RETARGET_DISTANCE = 6.5;
inline constexpr double TAKEOFF_TOLERANCE = 0.3;
inline constexpr double GAZE_DISTANCE = 10.0;

using Route = std::vector<RouteStep>;

/// The last step of the walkable run starting at `index` (the index itself without a run).
std::size_t run_end(const Route& route, std::size_t index);
/// The unit direction of the step's cardinal entry edge, or none.
std::optional<Vector3> edge_axis(const RouteStep& step);
/// The point to side-step to before taking the step's edge, or none when lined up.
std::optional<Vector3> takeoff_alignment(const RouteStep& step, const Vector3& position);
/// Whether a body of that half width walks the straight line over real ground.
bool straight_walkable(const SimpleVoxelWorld& world, const Vector3& origin, const Vector3& target,
                       double half_width = BODY_HALF_WIDTH);
/// Whether a planned drop is a harmless ledge to run straight off.
bool runs_off(const SimpleVoxelWorld& world, const RouteStep& step, const Vector3& position);
/// The steering target: the farthest reachable waypoint of the run, or the index itself.
std::size_t lookahead(const SimpleVoxelWorld& world, const Route& route, std::size_t index,
                      const Vector3& position, const std::optional<Vector3>& kept = std::nullopt);
/// The kept waypoint's index while it is still on the run, else the index.
std::size_t held_index(const Route& route, std::size_t index,
                       const std::optional<Vector3>& kept = std::nullopt);
/// The first index not yet passed on the way to `target`.
std::size_t passed_index(const Route& route, std::size_t index, std::size_t target,
                         const Vector3& position);
/// A waypoint about 10 blocks along the route for the eyes, or none.
std::optional<Vector3> gaze_waypoint(const Route& route, std::size_t index,
                                     const Vector3& position);
/// Planar length of the route still ahead.
double remaining_distance(const Route& route, std::size_t index, const Vector3& position);

}  // namespace kelvarn::bots::nav

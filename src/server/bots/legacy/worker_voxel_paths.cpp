// The routing half of the legacy worker's voxel world: native crowd steering over tiles built
// one per batch, checked by a body-width probe, and the bounded A* over standing nodes that
// answers whenever the native side cannot.

#include <algorithm>
#include <cmath>

#include "server/base/logging.h"
#include "server/bots/legacy/bounded_search.h"
#include "server/bots/legacy/worker_voxel_world.h"

namespace kelvarn::bots::legacy {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

constexpr int CARDINAL[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}

bool allowed(const Abilities& abilities, MovementAffordance a) {
    return abilities.count(a) > 0;
}

// Rounds toward negative infinity where plain division rounds toward zero: with d = 16, v = -1
// gives -((1 + 15) / 16) = -1, not 0. Columns left of the map therefore stay apart from tile 0.
// The divisor has to be positive.
int floor_div(int v, int d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Undoes support_of: support 60 gives a body height of 57.75, and 57.75 + 2.25 rounds back to 60.
// Half a cell is added in x and y so the point lies at the column's centre.
Vector3 anchor(const StandingNode& node) {
    return {std::get<0>(node) + 0.5, std::get<1>(node) + 0.5,
            std::get<2>(node) - PLAYER_STANDING_OFFSET};
}

// The binding's y-up frame: the height of a standing body is minus its support.
NativeVector to_native(const Vector3& p) {
    // Map z grows downward, so height changes sign as y and z swap places. A body at 57.75 becomes
    // -60, the same height _rebuild_native_tile gives the floor of support 60; the two conversions
    // have to stay in step.
    return {float(p.x), float(-(p.z + PLAYER_STANDING_OFFSET)), float(p.y)};
}

// A velocity is a difference between positions, so it takes the sign change and the axis swap but
// not the standing offset.
NativeVector velocity_to_native(const Vector3& v) {
    return {float(v.x), float(-v.z), float(v.y)};
}

}  // namespace

// An agent that already has an entry is overwritten without evicting anyone. A new agent arriving
// at a full map pushes out whichever entry comes first in the container's order, which need not be
// the oldest; the evicted agent then reads as WALK.
void WorkerVoxelWorld::record_affordance(int agent_id, MovementAffordance affordance) {
    if (last_affordance_.size() >= MAX_TRACKED_AGENTS && !last_affordance_.count(agent_id))
        last_affordance_.erase(last_affordance_.begin());
    last_affordance_[agent_id] = affordance;
}

// WALK also stands for "nothing recorded", as after a reset, a load or an eviction.
MovementAffordance WorkerVoxelWorld::last_affordance(int agent_id) const {
    const auto found = last_affordance_.find(agent_id);
    return found != last_affordance_.end() ? found->second : MovementAffordance::WALK;
}

// The recorded affordance goes even when there is no native side. A standard exception from the
// crowd is logged and swallowed, so the caller can carry on with its own reset.
void WorkerVoxelWorld::reset_agent_navigation(int agent_id) {
    last_affordance_.erase(agent_id);
    if (!native_) return;
    try {
        native_->remove_crowd_agent(agent_id);
    } catch (const std::exception& error) {
        log().exception(error, "Native Recast crowd reset failed for bot %s", agent_id);
    }
}

int WorkerVoxelWorld::native_tile_count() const {
    if (!native_) return 0;
    try {
        return native_->tile_count();
    } catch (...) {
        return 0;
    }
}

// Asks the native side first and takes its heading only if the body probe agrees. A zero vector
// from it means no answer, whatever the cause, and the search over standing nodes then decides.
// The affordance belonging to the returned heading is recorded on the way out. Without a map the
// result is zero and the earlier record is left alone.
Vector3 WorkerVoxelWorld::next_path_direction(const Vector3& start, const Vector3& goal,
                                              int agent_id, const Vector3& velocity,
                                              const Abilities& abilities) {
    if (!collision_) return {};
    const Vector3 native = _native_path_direction(start, goal, agent_id, velocity);
    if (std::hypot(native.x, native.y) > 1e-6) {
        const Vector3 heading = heading_of(native.x, native.y);
        // The affordance has to be known before the probe, because it sets how much climb and drop
        // the probe tolerates.
        const MovementAffordance affordance = _immediate_affordance(start, heading, abilities);
        if (_direction_is_traversable(start, heading, affordance)) {
            record_affordance(agent_id, affordance);
            return heading;
        }
    }
    const auto [path, affordance] = _a_star(start, goal, abilities);
    if (path.empty()) {
        // Overwrites what an earlier call recorded, so a stale JUMP or DROP does not accompany a
        // zero direction.
        record_affordance(agent_id, MovementAffordance::WALK);
        return {};
    }
    record_affordance(agent_id, affordance);
    // The first point is the start column's own centre, so the second is the step to take. A
    // single-point path steers back to that centre, and heading_of turns it into zero once the
    // body is there.
    const Vector3& next = path.size() > 1 ? path[1] : path[0];
    return heading_of(next.x - start.x, next.y - start.y);
}

bool WorkerVoxelWorld::_direction_is_traversable(const Vector3& start, const Vector3& heading,
                                                 MovementAffordance affordance) const {
    return terrain_.direction_is_traversable(start, heading, affordance, false);
}

// Compares the support underfoot with the first usable support ahead. Support z grows downward, so
// a negative delta is a climb. From support 60, a near column at 58 gives -2 and JUMP, while one
// at 63 gives 3 and DROP, each only if the abilities hold it. Anything else is WALK.
MovementAffordance WorkerVoxelWorld::_immediate_affordance(const Vector3& start,
                                                           const Vector3& heading,
                                                           const Abilities& abilities) const {
    const int sx = floor_cell(start.x);
    const int sy = floor_cell(start.y);
    const auto here = terrain_.classify(sx, sy, start.z, false, 5, 2);
    if (!here) return MovementAffordance::WALK;
    std::vector<std::pair<int, int>> tested;
    for (const double d : {1.05, 2.05}) {
        const int x = floor_cell(start.x + heading.x * d);
        const int y = floor_cell(start.y + heading.y * d);
        // A diagonal heading covers only about 0.74 per axis at the first distance, so the sample
        // can still lie in the start column, and both samples can share one column.
        if ((x == sx && y == sy) ||
            std::find(tested.begin(), tested.end(), std::pair{x, y}) != tested.end())
            continue;
        tested.emplace_back(x, y);
        const auto sample = terrain_.classify(x, y, start.z, false, 8, 2);
        // Only a column without support passes the decision on to the farther sample. That is why
        // a support at 2.05 within two cells of height reads as a gap to jump.
        if (!sample) continue;
        const int delta = sample->support_z - here->support_z;
        if (allowed(abilities, MovementAffordance::JUMP) &&
            (delta == -2 || (d == 2.05 && std::abs(delta) <= 2)))
            return MovementAffordance::JUMP;
        if (delta > 1 && allowed(abilities, MovementAffordance::DROP))
            return MovementAffordance::DROP;
        return MovementAffordance::WALK;
    }
    return MovementAffordance::WALK;
}

// Samples the straight line between the two tiles, start first, so the nearest tiles are built
// first when the budget is short. From (0,0) to (4,2), n is 4 and the rows 0, 0.5, 1, 1.5, 2 round
// half to even, giving (0,0), (1,0), (2,1), (3,2), (4,2).
std::vector<Tile> WorkerVoxelWorld::_tile_corridor(const Vector3& start, const Vector3& goal) {
    const int sx = floor_div(trunc_cell(start.x), NATIVE_TILE_COLUMNS);
    const int sy = floor_div(trunc_cell(start.y), NATIVE_TILE_COLUMNS);
    const int gx = floor_div(trunc_cell(goal.x), NATIVE_TILE_COLUMNS);
    const int gy = floor_div(trunc_cell(goal.y), NATIVE_TILE_COLUMNS);
    const int dx = gx - sx;
    const int dy = gy - sy;
    // At least 1, so that two points in the same tile do not divide by zero below.
    const int n = std::max({1, std::abs(dx), std::abs(dy)});
    std::vector<Tile> tiles;
    for (int i = 0; i <= n; ++i) {
        const int tx = int(std::nearbyint(sx + double(dx) * i / n));
        const int ty = int(std::nearbyint(sy + double(dy) * i / n));
        const Tile tile{std::clamp(tx, 0, NATIVE_TILES - 1), std::clamp(ty, 0, NATIVE_TILES - 1)};
        if (std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) tiles.push_back(tile);
    }
    return tiles;
}

void WorkerVoxelWorld::_rebuild_native_tile(int tile_x, int tile_y) {
    if (!native_) return;
    std::vector<float> vertices;
    std::vector<int> triangles;
    // Geometry is gathered two columns past each side of the tile, clipped to the map, while the
    // box passed to build_tile covers the tile alone. This overlap is why a changed cell also
    // dirties the neighbouring tiles in apply.
    const int x0 = std::max(0, tile_x * NATIVE_TILE_COLUMNS - 2);
    const int x1 = std::min(MAP_X, (tile_x + 1) * NATIVE_TILE_COLUMNS + 2);
    const int y0 = std::max(0, tile_y * NATIVE_TILE_COLUMNS - 2);
    const int y1 = std::min(MAP_Y, (tile_y + 1) * NATIVE_TILE_COLUMNS + 2);
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            // The scan starts as if two open cells lay above z 2, so a solid cell right there
            // yields a floor.
            int air = 2;
            for (int z = 2; z < MAP_Z; ++z) {
                if (!solid(x, y, z)) {
                    ++air;
                    continue;
                }
                // A floor needs room for a standing body; the water surface is never one.
                if (z != WATERBED_SUPPORT_Z && air >= 2) {
                    // Index of this quad's first corner, at three floats per vertex; it must be
                    // read before the corners are appended.
                    const int b = int(vertices.size() / 3);
                    const float h = float(-z);
                    const float fx = float(x);
                    const float fy = float(y);
                    vertices.insert(vertices.end(),
                                    {fx, h, fy, fx + 1, h, fy, fx + 1, h, fy + 1, fx, h, fy + 1});
                    // Both triangles are wound so that their normals point up in the y-up frame.
                    // Reversing the order would turn the floors into ceilings.
                    triangles.insert(triangles.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
                }
                // A solid cell ends the gap above it, so a column can give several floors. With
                // solids at 40, 41 and 60, cells 40 and 60 become floors and 41 does not.
                air = 0;
            }
        }
    }
    bool built = false;
    try {
        // A tile with no floor left is removed instead of built, so old geometry does not linger
        // there.
        if (vertices.empty()) {
            built = native_->remove_tile(tile_x, tile_y);
        } else {
            const NativeVector low{float(tile_x * NATIVE_TILE_COLUMNS), -240.0f,
                                   float(tile_y * NATIVE_TILE_COLUMNS)};
            const NativeVector high{float((tile_x + 1) * NATIVE_TILE_COLUMNS), 0.0f,
                                    float((tile_y + 1) * NATIVE_TILE_COLUMNS)};
            built = native_->build_tile(tile_x, tile_y, vertices, triangles, low, high);
        }
    } catch (const std::exception& error) {
        log().exception(error, "Native Recast tile build failed at (%s,%s)", tile_x, tile_y);
        built = false;
    }
    // After a failure both sets stay as they were, so the tile remains unbuilt or dirty and a
    // later query tries it again.
    if (!built) return;
    built_tiles_.insert({tile_x, tile_y});
    dirty_tiles_.erase({tile_x, tile_y});
}

// Steers only when each tile of the corridor is built and clean. With two builds left, a corridor
// missing five tiles gets two of them and returns zero; the finished tiles are kept, so later
// batches complete the rest while the caller uses its fallback.
Vector3 WorkerVoxelWorld::_native_path_direction(const Vector3& start, const Vector3& goal,
                                                 int agent_id, const Vector3& velocity) {
    if (!native_) return {};
    try {
        for (const Tile& tile : _tile_corridor(start, goal)) {
            if (built_tiles_.count(tile) && !dirty_tiles_.count(tile)) continue;
            if (tile_budget_ <= 0) return {};
            // Charged before the attempt, so a failing tile uses up budget too and cannot be
            // retried without end within one batch.
            --tile_budget_;
            _rebuild_native_tile(tile.first, tile.second);
            if (!built_tiles_.count(tile) || dirty_tiles_.count(tile)) return {};
        }
        // A negative id still gets its tiles built above but has no crowd agent to steer.
        if (agent_id < 0) return {};
        const std::vector<float> steer =
            native_->crowd_steer(agent_id, to_native(start), to_native(goal),
                                 velocity_to_native(velocity), 4.5f, 12.0f, 0.2f);
        if (steer.size() != 3) return {};
        // The steering vector is in the y-up frame: element 2 is map y, and the height in element
        // 1 is dropped.
        return heading_of(steer[0], steer[2]);
    } catch (const std::exception& error) {
        log().exception(error, "Native Recast path query failed");
        return {};
    }
}

// Yields at most one edge per cardinal direction, trying the adjacent column first, then crouching
// into it, then leaping beyond it. The first case that fits ends the direction.
std::vector<std::tuple<StandingNode, MovementAffordance, double>> WorkerVoxelWorld::_neighbors(
    const StandingNode& node, const Abilities& abilities) const {
    std::vector<std::tuple<StandingNode, MovementAffordance, double>> edges;
    const auto& [nx, ny, nz] = node;
    const double body_z = nz - PLAYER_STANDING_OFFSET;
    const bool jump = allowed(abilities, MovementAffordance::JUMP);
    const bool drop = allowed(abilities, MovementAffordance::DROP);
    const bool jetpack = allowed(abilities, MovementAffordance::JETPACK);
    const bool crouch = allowed(abilities, MovementAffordance::CROUCH);
    for (const auto& [dx, dy] : CARDINAL) {
        const int ax = nx + dx;
        const int ay = ny + dy;
        if (!in_columns(ax, ay)) continue;
        if (const auto adjacent = _standing_node(ax, ay, body_z, 8, 2)) {
            const int delta = std::get<2>(*adjacent) - nz;
            if (std::abs(delta) <= 1) {
                edges.emplace_back(*adjacent, MovementAffordance::WALK,
                                   1.0 + 0.25 * std::abs(delta));
                continue;
            }
            // Exactly two up is a jump costing 2.5. Falling is cheaper: a drop of three costs 1.2
            // + 0.45 = 1.65.
            if (delta == -2 && jump) {
                edges.emplace_back(*adjacent, MovementAffordance::JUMP, 1.8 + 0.35 * 2);
                continue;
            }
            if (delta >= 2 && delta <= 4 && drop) {
                edges.emplace_back(*adjacent, MovementAffordance::DROP, 1.2 + 0.15 * delta);
                continue;
            }
            // Takes what the cases above left over, such as a climb of five for 4.0, or a drop of
            // three when DROP is not among the abilities.
            if (std::abs(delta) <= 8 && jetpack) {
                edges.emplace_back(*adjacent, MovementAffordance::JETPACK,
                                   3.0 + 0.2 * std::abs(delta));
                continue;
            }
        }
        // Repeats the lookup with one clear cell instead of two, which finds passages too low for
        // a standing body, within one cell of height.
        if (crouch) {
            const auto low = _standing_node(ax, ay, body_z, 1, 1);
            if (low && std::abs(std::get<2>(*low) - nz) <= 1) {
                edges.emplace_back(*low, MovementAffordance::CROUCH, 1.4);
                continue;
            }
        }
        if (!jump && !jetpack) continue;
        const int reach = jetpack ? 4 : 2;
        for (int d = 2; d <= reach; ++d) {
            const int lx = nx + dx * d;
            const int ly = ny + dy * d;
            // Columns farther out would be off the map as well, so the direction ends here. A
            // missing landing below only moves on to the next distance.
            if (!in_columns(lx, ly)) break;
            const auto landing = _standing_node(lx, ly, body_z, 8, 2);
            if (!landing) continue;
            const int delta = std::abs(std::get<2>(*landing) - nz);
            if (d == 2 && delta <= 2 && jump) {
                edges.emplace_back(*landing, MovementAffordance::JUMP, 2.6 + 0.3 * delta);
                break;
            }
            if (delta <= 8 && jetpack) {
                edges.emplace_back(*landing, MovementAffordance::JETPACK, 3.5 + 0.5 * d);
                break;
            }
        }
    }
    return edges;
}

std::pair<std::vector<Vector3>, MovementAffordance> WorkerVoxelWorld::_a_star(
    const Vector3& start, const Vector3& goal, const Abilities& abilities) const {
    const auto first = _standing_node(trunc_cell(start.x), trunc_cell(start.y), start.z);
    if (!first) return {{}, MovementAffordance::WALK};
    const int sx = std::get<0>(*first);
    const int sy = std::get<1>(*first);
    // A far goal is pulled in to the radius on each axis, so the path then leads toward the goal
    // and not all the way to it.
    const int gx = std::clamp(trunc_cell(goal.x), sx - _MAX_PATH_RADIUS, sx + _MAX_PATH_RADIUS);
    const int gy = std::clamp(trunc_cell(goal.y), sy - _MAX_PATH_RADIUS, sy + _MAX_PATH_RADIUS);
    // No edge in _neighbors costs less than the columns it crosses (1.0 for one, 2.6 or more for
    // two, 5.5 for four), so this distance does not overestimate the cost left. Cheaper edges
    // would break that. Height is ignored, so any support in the goal column will do.
    const auto distance = [gx, gy](const StandingNode& n) {
        return std::hypot(double(std::get<0>(n) - gx), double(std::get<1>(n) - gy));
    };

    // Nodes and goal are whole columns and the next column is 1 away, so 0.25 means an exact
    // match.
    const auto is_goal = [&distance](const StandingNode& n) { return distance(n) <= 0.25; };
    const auto edges = [this, &abilities](const StandingNode& n, bool) {
        return _neighbors(n, abilities);
    };
    const BoundedPath found =
        bounded_best_first(*first, std::size_t(_MAX_PATH_EXPANSIONS), distance, is_goal, edges);
    std::vector<Vector3> points;
    points.reserve(found.nodes.size());
    for (const StandingNode& n : found.nodes) points.push_back(anchor(n));
    // Affordances run parallel to the nodes, each naming the move that reached its node; index 1
    // is therefore the first move.
    const MovementAffordance affordance =
        found.nodes.size() > 1 ? found.affordances[1] : MovementAffordance::WALK;
    return {std::move(points), affordance};
}

}  // namespace kelvarn::bots::legacy

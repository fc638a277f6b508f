// The bounded surface route search of the worker collision world: one segment toward a goal over
// body-clear standing nodes, every edge a move a body can make in the current copy.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <queue>

#include "server/bots/navigation/simple_voxel_world.h"

namespace kelvarn::bots::nav {

// One edge out of a node. Cost is counted in level walking cells, so 1.0 is one cell walked and
// digging time is converted to the same unit; breach is filled in only for BREACH edges.
struct SimpleVoxelWorld::Candidate {
    Node destination;
    MovementAffordance kind;
    double cost;
    std::optional<BreachPlan> breach;
};

namespace {

constexpr int CARDINAL[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

bool has(const PlanOptions& options, MovementAffordance a) {
    return options.abilities.count(a) > 0;
}

// A non-finite value becomes half the lowest int rather than the lowest, so callers can still add
// offsets such as -1 or a route radius without overflow. Such a column lies outside the map and
// yields no surface.
int floor_coordinate(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<int>::min() / 2;
    return int(std::clamp(std::floor(v), -1e9, 1e9));
}

// The floor of 0.05 seconds keeps a profile with a zero or tiny interval from making digging free
// in the edge costs.
double dig_interval(const dig::DigProfile& profile) {
    return std::max(0.05, profile.fire_interval);
}

bool contains_cell(const std::vector<dig::Cell>& cells, const dig::Cell& cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

int sign_beyond(double delta) {
    if (std::abs(delta) <= 0.25) return 0;
    return delta > 0 ? 1 : -1;
}

// Drops the inner steps of straight level walks so only their corners remain.
std::vector<RouteStep> compact_straight_steps(const Vector3& start, std::vector<RouteStep> steps) {
    // A route of one or two steps is returned untouched.
    if (steps.size() < 3) return steps;
    std::vector<std::array<int, 2>> direction(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Vector3& prev = i == 0 ? start : steps[i - 1].waypoint;
        direction[i] = {sign_beyond(steps[i].waypoint.x - prev.x),
                        sign_beyond(steps[i].waypoint.y - prev.y)};
    }
    std::vector<RouteStep> kept;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        // A step goes only if the moves before, into and after it share one direction and it and
        // the next are plain walks. Directions east, north, north, north lose just the third step:
        // the first is the corner, the second follows a turn and the last is always kept. Walk
        // steps carry neither a breach nor an entry edge, so no such data is lost.
        bool drop = !last && steps[i].affordance == MovementAffordance::WALK &&
                    steps[i + 1].affordance == MovementAffordance::WALK &&
                    direction[i + 1] == direction[i] &&
                    (i == 0 || direction[i - 1] == direction[i]);
        if (drop) {
            // Heights are compared with the neighbours in the full list, not with the last kept
            // step, so one raised or sunken cell inside a straight run keeps the steps around it.
            const Vector3& prev = i == 0 ? start : steps[i - 1].waypoint;
            drop = std::abs(steps[i].waypoint.z - prev.z) <= 0.25 &&
                   std::abs(steps[i + 1].waypoint.z - steps[i].waypoint.z) <= 0.25;
        }
        if (!drop) kept.push_back(steps[i]);
    }
    return kept;
}

}  // namespace

// Tests the body's own column for a vertical rise, from four cells above the landing support down
// to the cell just above the source support. With source 50 and landing 45, cells 41 to 49 must be
// empty. A climb whose top cell would be above z 1 is refused.
bool SimpleVoxelWorld::climb_column_is_clear(int x, int y, int source_support,
                                             int landing_support) const {
    const int low = landing_support - 4;
    if (low < 1) return false;
    for (int z = low; z <= source_support - 1; ++z)
        if (solid(x, y, z)) return false;
    return true;
}

// Picks the cell to hit and the swings needed to open the blockers, or no cell and 0 when nothing
// can be dug. The blockers must share one column, since the floor to preserve is taken from the
// first blocker's x and y.
std::pair<std::optional<CellTriple>, int> SimpleVoxelWorld::clearance_target(
    const std::vector<CellTriple>& blockers, int support_z, const dig::DigProfile& profile) const {
    if (blockers.empty() || profile.swings_per_block() <= 0) return {std::nullopt, 0};
    const CellTriple floor{blockers[0][0], blockers[0][1], support_z};
    // A single-cell pattern removes one block per target, so the swings add up: blockers needing 3
    // and 2 swings cost 5. The topmost blocker, the one with the smallest z, becomes the target.
    if (profile.pattern == dig::DIG_SINGLE) {
        CellTriple target = blockers[0];
        int swings = 0;
        for (const CellTriple& b : blockers) {
            if (b[2] < target[2]) target = b;
            swings += profile.swings_for_health(block_health(b[0], b[1], b[2]));
        }
        return {target, swings};
    }
    std::optional<CellTriple> best;
    int best_cover = 0;
    int best_swings = 0;
    for (const CellTriple& b : blockers) {
        if (!solid(b[0], b[1], b[2])) continue;
        // A wider pattern hits its whole footprint at once, so the swings are those of the
        // toughest covered blocker: 3 and 2 cost 3. A target whose footprint holds the support
        // cell is rejected, since digging there would remove the floor.
        const auto footprint = dig::melee_dig_positions(b, profile.pattern);
        if (contains_cell(footprint, floor)) continue;
        int cover = 0;
        int swings = 0;
        for (const CellTriple& other : blockers) {
            if (!contains_cell(footprint, other)) continue;
            ++cover;
            swings = std::max(
                swings, profile.swings_for_health(block_health(other[0], other[1], other[2])));
        }
        if (cover == 0) continue;
        // The most blockers covered wins, then the higher cell, then the larger triple, so the
        // choice is the same on every run.
        const bool better =
            !best || cover > best_cover ||
            (cover == best_cover && (b[2] < (*best)[2] || (b[2] == (*best)[2] && b > *best)));
        if (better) {
            best = b;
            best_cover = cover;
            best_swings = swings;
        }
    }
    if (!best) return {std::nullopt, 0};
    return {best, best_swings};
}

// Plans tunnels into the neighbouring column at the same level, one up and one down. Each needs a
// solid support cell and at least one solid cell in the two above it. With support 60, those are
// cells 58 and 59.
std::vector<BreachPlan> SimpleVoxelWorld::breach_plans(const Node& source, int x, int y,
                                                       const dig::DigProfile& profile) const {
    std::vector<BreachPlan> plans;
    const int s = source[2];
    for (const int z : {s, s - 1, s + 1}) {
        // The lower bound keeps z - 2 inside the map, where an outside cell would read as solid.
        if (z < 2 || z > 238 || !solid(x, y, z)) continue;
        std::vector<CellTriple> blocking;
        for (const int c : {z - 2, z - 1})
            if (solid(x, y, c)) blocking.push_back({x, y, c});
        // With both body cells open there is nothing to dig, and the column is left to the
        // ordinary moves.
        if (blocking.empty()) continue;
        const auto [target, swings] = clearance_target(blocking, z, profile);
        if (!target || swings <= 0) continue;
        BreachPlan plan;
        plan.source = source;
        plan.destination = {x, y, z};
        plan.target_cell = *target;
        plan.blocking_cells = std::move(blocking);
        plan.tool_id = profile.tool_id;
        plan.secondary = profile.secondary;
        plan.fire_interval = dig_interval(profile);
        plan.estimated_swings = swings;
        plans.push_back(std::move(plan));
    }
    return plans;
}

// Checks the arc of a jump column by column, all from four cells above the higher support. With
// source 50, landing 48 and distance 2, the source column must be open from 44 to 49, the middle
// and the landing column from 44 to 47.
bool SimpleVoxelWorld::jump_gap_clear(const Node& source, int dx, int dy, int d,
                                      int landing) const {
    const int s = source[2];
    const int higher = std::min(s, landing);
    const int top = higher - 4;
    const int last = std::max(1, d);
    for (int o = 0; o <= last; ++o) {
        const int lowest = o == 0 ? s - 1 : (o == d ? landing - 1 : higher - 1);
        const int cx = source[0] + dx * o;
        const int cy = source[1] + dy * o;
        for (int z = top; z <= lowest; ++z)
            if (solid(cx, cy, z)) return false;
    }
    return true;
}

// Unlike the jump test, this demands the same tall box in each column, the source and landing ones
// included. A level flight at support 50 needs cells 41 to 49 open all the way.
bool SimpleVoxelWorld::flight_gap_clear(const Node& source, int dx, int dy, int d,
                                        int landing) const {
    const int low = std::min(source[2], landing) - 9;
    const int high = std::max(source[2], landing) - 1;
    if (low < 1 || high >= 238) return false;
    for (int o = 0; o <= d; ++o)
        for (int z = low; z <= high; ++z)
            if (solid(source[0] + dx * o, source[1] + dy * o, z)) return false;
    return true;
}

// Appends the moves possible from a node in the four cardinal directions. Within a direction the
// moves are tried from ordinary to special, and a continue ends the direction, so crossing a gap
// is considered only when stepping, crouching and tunnelling into the next column gave nothing.
// The order of the tests therefore decides which moves exist, not only their cost.
void SimpleVoxelWorld::neighbour_edges(const Node& node, const PlanOptions& options, bool digging,
                                       std::vector<Candidate>& out) const {
    const int x = node[0];
    const int y = node[1];
    const int s = node[2];
    const double body = s - PLAYER_SUPPORT_OFFSET;
    const bool water_ok = options.allow_water;
    // The profile may be read only while digging is on, since search sets that flag only when a
    // profile is present.
    const double interval = digging ? dig_interval(*options.dig_profile) : 0.05;
    // Turns swings into walking cells: four swings 0.5 seconds apart are 2 seconds, divided by the
    // time one walked cell takes.
    const auto dig_cost = [&](int swings) { return swings * interval / WALK_SECONDS_PER_CELL; };
    // Adds the tunnels into one column and returns how many, which tells the gap search whether it
    // is still needed. It reads the dig profile, so it may be called only while digging.
    const auto tunnels = [&](int nx, int ny) {
        int added = 0;
        for (BreachPlan& plan : breach_plans(node, nx, ny, *options.dig_profile)) {
            // Copied first because the plan that holds it is moved into the edge below.
            const Node dest = plan.destination;
            const double cost =
                2.5 + 0.25 * std::abs(dest[2] - s) + dig_cost(plan.estimated_swings);
            out.push_back({dest, MovementAffordance::BREACH, cost, std::move(plan)});
            ++added;
        }
        return added;
    };

    for (const auto& dir : CARDINAL) {
        const int dx = dir[0];
        const int dy = dir[1];
        const int nx = x + dx;
        const int ny = y + dy;
        const auto sample = surface(nx, ny, body, 8, 2, water_ok);
        if (sample) {
            const int t = sample->support_z;
            // z grows downward, so a negative delta is a step up and a positive one a step down.
            const int delta = t - s;
            const Node dest{nx, ny, t};
            // When either end is at water level, swimming within two cells of height is the only
            // move offered. Climbing out onto land becomes a JUMP, and a larger height difference
            // leaves this direction without an edge.
            if (water_ok && (s >= WATER_SUPPORT_Z || t >= WATER_SUPPORT_Z)) {
                if (std::abs(delta) <= 2) {
                    const bool leaving = s >= WATER_SUPPORT_Z && t < WATER_SUPPORT_Z;
                    out.push_back({dest,
                                   leaving ? MovementAffordance::JUMP : MovementAffordance::SWIM,
                                   2.75 + 0.35 * std::abs(delta), std::nullopt});
                }
                continue;
            }
            // Rising one or two cells lifts the head within the current column, so the cells above
            // it must be open. At support 50 a step up of one checks cells 46 and 47, a step up of
            // two checks 45 to 47.
            std::vector<CellTriple> ceiling;
            if (delta == -1 || delta == -2)
                for (int z = s - 3 + delta; z <= s - 3; ++z)
                    if (solid(x, y, z)) ceiling.push_back({x, y, z});
            if (!ceiling.empty()) {
                if (!digging) continue;
                const auto [target, swings] = clearance_target(ceiling, s, *options.dig_profile);
                if (target && swings > 0) {
                    // Opening the ceiling must take away neither the block the body stands on nor
                    // the one it will land on, so a footprint touching either gives no edge.
                    const auto footprint =
                        dig::melee_dig_positions(*target, options.dig_profile->pattern);
                    if (!contains_cell(footprint, {x, y, s}) &&
                        !contains_cell(footprint, {nx, ny, t})) {
                        BreachPlan plan{node,
                                        dest,
                                        *target,
                                        ceiling,
                                        options.dig_profile->tool_id,
                                        options.dig_profile->secondary,
                                        interval,
                                        swings};
                        out.push_back({dest, MovementAffordance::BREACH, 2.75 + dig_cost(swings),
                                       std::move(plan)});
                    }
                }
                // Reached with or without a breach edge: under a closed ceiling no other upward
                // move is tried.
                continue;
            }
            // The head needs a third open cell over the landing. Stepping down, it also enters the
            // new column at the old height: from 50 to 51, cells 48 and 47 must both be open to
            // walk upright.
            const bool overhang = solid(nx, ny, t - 3) || (delta > 0 && solid(nx, ny, s - 3));
            if (std::abs(delta) <= 1 && !overhang) {
                out.push_back(
                    {dest, MovementAffordance::WALK, 1.0 + 0.25 * std::abs(delta), std::nullopt});
                continue;
            }
            if (std::abs(delta) <= 1 && overhang && has(options, MovementAffordance::CROUCH)) {
                out.push_back(
                    {dest, MovementAffordance::CROUCH, 1.4 + 0.25 * std::abs(delta), std::nullopt});
                continue;
            }
            // Reached only without the crouch ability: the one low block over a level step is dug
            // away. If no target is found, the later moves still get their turn.
            if (delta == 0 && overhang && digging) {
                const std::vector<CellTriple> blocking{{nx, ny, s - 3}};
                const auto [target, swings] = clearance_target(blocking, t, *options.dig_profile);
                if (target && swings > 0) {
                    BreachPlan plan{node,
                                    dest,
                                    *target,
                                    blocking,
                                    options.dig_profile->tool_id,
                                    options.dig_profile->secondary,
                                    interval,
                                    swings};
                    out.push_back({dest, MovementAffordance::BREACH, 2.5 + dig_cost(swings),
                                   std::move(plan)});
                    continue;
                }
            }
            // A jump and a tunnel into the same column can both be offered here, leaving the
            // search to choose by total cost.
            if (delta == -2 && has(options, MovementAffordance::JUMP)) {
                if (!overhang) out.push_back({dest, MovementAffordance::JUMP, 2.5, std::nullopt});
                if (digging) tunnels(nx, ny);
                continue;
            }
            // The body first rises in its own column, so that column is tested rather than the
            // neighbour's. A climb of four cells costs 3.0 + 1.4 = 4.4.
            if (delta >= -MAX_JETPACK_CLIMB && delta <= -3 &&
                has(options, MovementAffordance::JETPACK_CLIMB) && s < 238 &&
                climb_column_is_clear(x, y, s, t)) {
                out.push_back({dest, MovementAffordance::JETPACK, 3.0 + 0.35 * std::abs(delta),
                               std::nullopt});
                continue;
            }
            // The neighbouring column must be open from head height down to the landing. Falling
            // from 50 to 53 checks cells 47 to 52 and costs 1.65; a blocked shaft falls through to
            // the moves below.
            if (delta >= 2 && delta <= 4 && has(options, MovementAffordance::DROP)) {
                bool clear = true;
                for (int z = s - 3; z <= t - 1 && clear; ++z) clear = !solid(nx, ny, z);
                if (clear) {
                    out.push_back(
                        {dest, MovementAffordance::DROP, 1.2 + 0.15 * delta, std::nullopt});
                    continue;
                }
            }
        }
        if (has(options, MovementAffordance::CROUCH)) {
            // Asks for one open cell above the support instead of two, which finds low passages
            // the first lookup skips. The height may differ by at most one cell.
            const auto low = surface(nx, ny, body, 1, 1, water_ok);
            if (low && std::abs(low->support_z - s) <= 1) {
                out.push_back({low->node(), MovementAffordance::CROUCH, 1.4, std::nullopt});
                continue;
            }
        }
        if (digging && tunnels(nx, ny) > 0) continue;
        // The next column has already been handled, so landings are sought from two cells away,
        // and up to four only with a jetpack.
        const int reach = has(options, MovementAffordance::JETPACK) ? 4 : 2;
        for (int d = 2; d <= reach; ++d) {
            const auto landing = surface(x + dx * d, y + dy * d, body, 8, 2, water_ok);
            if (!landing) continue;
            const int delta = landing->support_z - s;
            // Jumps span exactly two cells and may change height by up to two. They are tested
            // before flight, so a two-cell gap that can be jumped gets no jetpack edge.
            if (d == 2 && std::abs(delta) <= 2 && has(options, MovementAffordance::JUMP) &&
                jump_gap_clear(node, dx, dy, d, landing->support_z)) {
                out.push_back({landing->node(), MovementAffordance::JUMP,
                               2.6 + 0.3 * std::abs(delta), std::nullopt});
                break;
            }
            // Flights across a gap land on the level they left. Only the nearest usable landing is
            // added: one four cells away costs 5.5.
            if (delta == 0 && has(options, MovementAffordance::JETPACK) &&
                flight_gap_clear(node, dx, dy, d, landing->support_z)) {
                out.push_back(
                    {landing->node(), MovementAffordance::JETPACK, 3.5 + 0.5 * d, std::nullopt});
                break;
            }
        }
    }
}

// Finds a standing place in the eight columns around the start, for a body hanging over an edge or
// pressed into a wall. The nearest by squared distance wins, ties going to the smaller x, then y.
std::optional<SurfaceNode> SimpleVoxelWorld::adjacent_start_surface(const Vector3& start,
                                                                    bool allow_water) const {
    const int cx = floor_coordinate(start.x);
    const int cy = floor_coordinate(start.y);
    std::optional<SurfaceNode> best;
    std::tuple<double, int, int> best_key{};
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const auto found = surface(cx + dx, cy + dy, start.z, 8, 2, allow_water);
            if (!found) continue;
            const Vector3 p = found->position();
            const double score = (p.x - start.x) * (p.x - start.x) +
                                 (p.y - start.y) * (p.y - start.y) +
                                 (p.z - start.z) * (p.z - start.z);
            const std::tuple<double, int, int> key{score, found->x, found->y};
            if (!best || key < best_key) {
                best = found;
                best_key = key;
            }
        }
    }
    return best;
}

// Shifts a waypoint away from a wall beside the path, looking only across the direction of travel
// so a wall ahead has no effect. Moving along y with a wall at x - 1 shifts it toward larger x;
// walls on both sides cancel out.
Vector3 SimpleVoxelWorld::wall_biased_waypoint(const Node& from, const Node& node) const {
    const int x = node[0];
    const int y = node[1];
    const int s = node[2];
    const auto wall = [&](int cx, int cy) {
        return (solid(cx, cy, s - 1) || solid(cx, cy, s - 2)) ? 1 : 0;
    };
    double ox = 0.0;
    double oy = 0.0;
    if (node[1] != from[1]) ox = wall(x - 1, y) - wall(x + 1, y);
    if (node[0] != from[0]) oy = wall(x, y - 1) - wall(x, y + 1);
    return {x + 0.5 + WALL_CLEARANCE_BIAS * ox, y + 0.5 + WALL_CLEARANCE_BIAS * oy,
            s - PLAYER_SUPPORT_OFFSET};
}

// Admits one route request through the budget and runs the search. A refusal comes back marked as
// deferred, so the caller can tell it from a search that found no way.
RoutePlan SimpleVoxelWorld::plan(const Vector3& start, const Vector3& goal,
                                 const PlanOptions& options) {
    planning_requested_ = true;
    // The second condition serves the nested call that search makes for a plain walk: it runs
    // inside the job already admitted instead of asking for another.
    if (!budget_ || planning_job_) return search(start, goal, options);
    if (!planning_observer_) return RoutePlan{{}, false, 0, true};
    std::optional<PlanningJob> job = budget_->try_acquire(*planning_observer_, planning_time_);
    if (!job) return RoutePlan{{}, false, 0, true};
    // This points at a local, so it must be cleared on each way out, exceptions included; a stale
    // pointer would let a later request skip admission.
    planning_job_ = &*job;
    const auto started = std::chrono::steady_clock::now();
    const auto release = [&] {
        planning_job_ = nullptr;
        budget_->finish(
            *job,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    try {
        RoutePlan result = search(start, goal, options);
        release();
        return result;
    } catch (...) {
        release();
        throw;
    }
}

// A best-first search from the surface under the start. It returns the route to the target, or
// else to the expanded node nearest to it, so a far or unreachable goal can still give a useful
// partial route.
RoutePlan SimpleVoxelWorld::search(const Vector3& start, const Vector3& goal,
                                   const PlanOptions& options) {
    const bool water_ok = options.allow_water;
    const int sx = floor_coordinate(start.x);
    const int sy = floor_coordinate(start.y);
    const int e = expected_support(start.z);
    std::optional<SurfaceNode> first = surface(sx, sy, start.z, 8, 2, water_ok);
    // When the surface under the start is over two cells from the expected height, a neighbouring
    // one is used, but only if its height is strictly closer.
    if (!first || std::abs(first->support_z - e) > 2) {
        const auto recovery = adjacent_start_surface(start, water_ok);
        if (recovery &&
            (!first || std::abs(recovery->support_z - e) < std::abs(first->support_z - e)))
            first = recovery;
    }
    if (!first) return RoutePlan{};

    const bool digging = options.dig_profile && options.abilities.count(MovementAffordance::BREACH);
    // Walking is tried before digging, and even a partial walk wins over a tunnel. Start recovery
    // is off in that attempt, because its single step would look like a walked route and stop the
    // digging search. Within a budgeted job both attempts draw on the same allowance.
    if (digging && options.prefer_existing_path) {
        PlanOptions plain = options;
        plain.dig_profile.reset();
        plain.recover_start = false;
        RoutePlan walked = plan(start, goal, plain);
        if (walked.deferred || !walked.steps.empty()) return walked;
    }

    const Node origin = first->node();
    const int gx = floor_coordinate(goal.x);
    const int gy = floor_coordinate(goal.y);
    // A goal farther than the radius is pulled to the border of the square around the origin.
    // Reaching that border cell is progress, not arrival, which is why goal_inside is part of the
    // final result.
    const int tx = std::clamp(gx, origin[0] - MAX_ROUTE_RADIUS, origin[0] + MAX_ROUTE_RADIUS);
    const int ty = std::clamp(gy, origin[1] - MAX_ROUTE_RADIUS, origin[1] + MAX_ROUTE_RADIUS);
    const bool goal_inside = tx == gx && ty == gy;
    // Without a surface near the goal height, height is ignored and any node in the target column
    // counts as arrival.
    std::optional<int> target_support;
    if (const auto t = surface(tx, ty, goal.z, 12, 2, water_ok)) target_support = t->support_z;
    const auto distance = [&](const Node& n) {
        const double dz = target_support ? n[2] - *target_support : 0.0;
        return std::sqrt(double(n[0] - tx) * (n[0] - tx) + double(n[1] - ty) * (n[1] - ty) +
                         dz * dz);
    };

    int limit = MAX_ROUTE_EXPANSIONS;
    // Starting a search uses up part of the job, and a spent job returns a deferral instead of an
    // empty route.
    if (planning_job_) limit = planning_job_->begin_search(MAX_ROUTE_EXPANSIONS);
    if (limit <= 0) return RoutePlan{{}, false, 0, true};

    struct Open {
        double priority;
        std::uint64_t sequence;
        Node node;
        bool operator>(const Open& o) const {
            // Equal priorities are popped in the order they were pushed, which makes the route
            // repeatable.
            return priority != o.priority ? priority > o.priority : sequence > o.sequence;
        }
    };
    struct Arrival {
        double cost;
        Node from;
        MovementAffordance kind;
        std::optional<BreachPlan> breach;
    };
    std::priority_queue<Open, std::vector<Open>, std::greater<Open>> open;
    std::map<Node, Arrival> known;
    std::uint64_t sequence = 0;
    // The origin points to itself at cost 0. No edge can improve on that, so this link stays and
    // ends the walk back from the best node.
    known[origin] = {0.0, origin, MovementAffordance::WALK, std::nullopt};
    open.push({0.0, sequence++, origin});
    Node best = origin;
    double best_distance = distance(origin);
    bool reached = false;
    int expansions = 0;
    std::vector<Candidate> edges;
    while (!open.empty() && expansions < limit) {
        const Open entry = open.top();
        open.pop();
        ++expansions;
        // Updated during the loop rather than after it, so the budget gets the right count even if
        // the search throws.
        if (planning_job_) ++planning_job_->expansions;
        const Node node = entry.node;
        const double here = distance(node);
        if (here < best_distance) {
            best = node;
            best_distance = here;
        }
        if (node[0] == tx && node[1] == ty && (!target_support || node[2] == *target_support)) {
            best = node;
            reached = true;
            break;
        }
        // A node can be queued more than once. An outdated entry still uses an expansion, but
        // works with the best cost known now.
        const double cost_here = known.at(node).cost;
        edges.clear();
        neighbour_edges(node, options, digging, edges);
        for (Candidate& edge : edges) {
            if (!std::isfinite(edge.cost) || edge.cost < 0.0) continue;
            if (options.blocked_edges.count({node, edge.destination})) continue;
            const double cost = cost_here + edge.cost;
            const auto seen = known.find(edge.destination);
            // Only a strictly cheaper arrival replaces a known one. Together with the refusal of
            // negative costs this keeps equal routes from requeuing each other.
            if (seen != known.end() && !(cost < seen->second.cost)) continue;
            known[edge.destination] = {cost, node, edge.kind, std::move(edge.breach)};
            open.push({cost + distance(edge.destination), sequence++, edge.destination});
        }
    }

    // Nothing nearer to the target than the origin was expanded. If the body is off its surface,
    // one step onto that surface may be returned: up to 0.75 higher or 2.0 lower, since a positive
    // rise points down. A body 1.2 above its support thus gets a single recovery step.
    if (best == origin) {
        const Vector3 p = first->position();
        const double rise = p.z - start.z;
        const bool moved = first->x != sx || first->y != sy || std::abs(rise) > 0.75;
        if (options.recover_start && moved && rise >= -0.75 && rise <= 2.0) {
            RouteStep step;
            step.waypoint = p;
            return RoutePlan{{step}, false, expansions, false};
        }
        return RoutePlan{{}, false, expansions, false};
    }

    std::vector<Node> chain{best};
    while (chain.back() != origin) chain.push_back(known.at(chain.back()).from);
    std::reverse(chain.begin(), chain.end());
    std::vector<RouteStep> steps;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const Arrival& arrival = known.at(chain[i]);
        RouteStep step;
        step.affordance = arrival.kind;
        step.breach = arrival.breach;
        step.waypoint =
            arrival.kind == MovementAffordance::BREACH
                ? Vector3{chain[i][0] + 0.5, chain[i][1] + 0.5, chain[i][2] - PLAYER_SUPPORT_OFFSET}
                : wall_biased_waypoint(chain[i - 1], chain[i]);
        // Kept in the same from-and-to form as blocked_edges, so the caller can exclude this very
        // jump or drop from a later plan.
        if (arrival.kind == MovementAffordance::JUMP || arrival.kind == MovementAffordance::DROP)
            step.entry_edge = Edge{chain[i - 1], chain[i]};
        steps.push_back(std::move(step));
    }
    return RoutePlan{compact_straight_steps(start, std::move(steps)), reached && goal_inside,
                     expansions, false};
}

}  // namespace kelvarn::bots::nav

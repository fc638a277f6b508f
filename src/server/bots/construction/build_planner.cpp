/*
 * Turns a placement into an ordered list of straight block runs, each with a place to stand if
 * asked for, and checks such a plan by replaying it. plan_build works greedily: candidate_runs
 * lists what can be placed now, a score ranks the runs, find_stand looks for a builder position
 * through walk distances and ray_clear, and the chosen cells join a VoxelView that the next round
 * reads. validate_plan repeats that order with its own checks, and the step helpers compare a plan
 * with the current world. z grows downward throughout, so a smaller z is higher up.
 */
#include "server/bots/construction/build_planner.h"

#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "vrnlib/physics_constants.h"

namespace kelvarn::bots::schematics {

namespace {

constexpr std::array<Cell, 6> FACES{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
constexpr std::array<Column, 4> DIRECTIONS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// std::nearbyint follows the current rounding mode, which by default sends halves to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and 4.
int round_half_even(double value) {
    return static_cast<int>(std::nearbyint(value));
}

std::string cell_text(const Cell& cell) {
    return "(" + std::to_string(cell[0]) + ", " + std::to_string(cell[1]) + ", " +
           std::to_string(cell[2]) + ")";
}

// Breadth-first walk over stands; `parents` records links when given.
WalkMap walk(const SolidFn& solid, const Region& region, const std::vector<Node>& sources,
             std::size_t limit, bool check_sources, const Node* goal,
             std::map<Node, Node>* parents) {
    WalkMap map;
    std::deque<Node> queue;
    for (const Node& source : sources) {
        if (map.contains(source)) continue;
        if (check_sources && (!region.contains(source[0], source[1]) || !is_stand(solid, source)))
            continue;
        map.steps[source] = 0;
        map.order.push_back({source, 0});
        queue.push_back(source);
    }
    // The limit is tested once per expanded node, so the map can end slightly above it. Nodes
    // leave the queue in order of steps, which leaves map.order sorted by step count.
    while (!queue.empty() && map.size() < limit) {
        const Node node = queue.front();
        queue.pop_front();
        if (goal != nullptr && node == *goal) break;
        const auto [x, y, s] = node;
        const int steps = map.steps[node];
        for (const auto& [dx, dy] : DIRECTIONS) {
            const int nx = x + dx;
            const int ny = y + dy;
            if (!region.contains(nx, ny)) continue;
            // Levels are tried flat, one up, one down, two down, and the first that works ends the
            // search in this direction. A level reached earlier is passed over, so a later one can
            // still be taken.
            for (const int level : {s, s - 1, s + 1, s + 2}) {
                const Node next{nx, ny, level};
                if (map.contains(next) || !is_stand(solid, next)) continue;
                bool passes = true;
                if (level == s - 1) {
                    // Stepping up lifts the body before it moves, so the cell above the present
                    // head must be free: from s = 60 the body fills 57 to 59 and needs 56.
                    passes = !solid(x, y, s - 4);
                } else if (level == s + 1) {
                    passes = !solid(nx, ny, s - 3);
                } else if (level == s + 2) {
                    // Stepping down moves across at the old height first, so the cells between the
                    // old head and the new one must be free. From 60 to 62 the new body fills 59
                    // to 61, which leaves 57 and 58 to check.
                    passes = !solid(nx, ny, s - 3) && !solid(nx, ny, s - 2);
                }
                if (!passes) continue;
                map.steps[next] = steps + 1;
                map.order.push_back({next, steps + 1});
                // Sources get no parent, so a walk back along the links must stop at its start.
                if (parents != nullptr) (*parents)[next] = node;
                queue.push_back(next);
                break;
            }
        }
    }
    return map;
}

using Run = std::vector<Cell>;

// The longest supported straight runs through the cells left to build.
std::set<Run> candidate_runs(const SolidFn& solid,
                             const std::vector<std::pair<Cell, std::string>>& remaining, int line,
                             const std::set<Cell>& foundation) {
    std::set<Run> runs;
    for (int axis = 0; axis < 3; ++axis) {
        // (other coordinates, token, foundation) -> axis coordinates
        std::map<std::tuple<int, int, std::string, bool>, std::vector<int>> groups;
        for (const auto& [cell, token] : remaining) {
            const int a = axis == 0 ? cell[1] : cell[0];
            const int b = axis == 2 ? cell[1] : cell[2];
            // Token and foundation flag are part of the key, so a run has one token and is wholly
            // foundation or wholly not. plan_build relies on this when it takes a step's color
            // from the first cell.
            groups[{a, b, token, foundation.contains(cell)}].push_back(cell[axis]);
        }
        for (auto& [key, coordinates] : groups) {
            std::sort(coordinates.begin(), coordinates.end());
            auto make = [&](int value) {
                Cell cell{};
                const int a = std::get<0>(key);
                const int b = std::get<1>(key);
                if (axis == 0) cell = {value, a, b};
                if (axis == 1) cell = {a, value, b};
                if (axis == 2) cell = {a, b, value};
                return cell;
            };
            std::size_t begin = 0;
            while (begin < coordinates.size()) {
                // Splits at gaps: 3, 4, 5, 9 gives 3 to 5 and 9 alone.
                std::size_t end = begin + 1;
                while (end < coordinates.size() && coordinates[end] == coordinates[end - 1] + 1)
                    ++end;
                const int low = coordinates[begin];
                const int high = coordinates[end - 1];
                for (std::size_t i = begin; i < end; ++i) {
                    const int v = coordinates[i];
                    const Cell first = make(v);
                    // Only the first cell is tested for support, since each later one touches the
                    // cell before it.
                    if (!supported(solid, first)) continue;
                    // Vertical runs come from the descending branch alone, and descending z is
                    // upward: cells 10 to 12 above ground at 13 can give 12, 11, 10. Horizontal
                    // runs go both ways, so with line = 2 the cell 4 of 3, 4, 5 gives (4, 5) and
                    // (4, 3).
                    if (axis < 2) {
                        Run up;
                        for (int w = v; w <= high && static_cast<int>(up.size()) < line; ++w)
                            up.push_back(make(w));
                        runs.insert(up);
                    }
                    Run down;
                    for (int w = v; w >= low && static_cast<int>(down.size()) < line; --w)
                        down.push_back(make(w));
                    runs.insert(down);
                }
                begin = end;
            }
        }
    }
    return runs;
}

}  // namespace

// Mixes the values in order into a 32-bit accumulator and returns a multiple of 1 / modulus, from
// 0 up to but not including 1. The same inputs give the same fraction; modulus must not be 0.
double hash_fraction(std::uint32_t start, std::uint32_t modulus,
                     const std::vector<long long>& values) {
    std::uint32_t accumulator = start;
    for (long long value : values) {
        // A negative value enters by its low 32 bits, so -1 becomes 4294967295.
        accumulator ^= static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
        accumulator =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(accumulator) * 16777619u);
    }
    return static_cast<double>(accumulator % modulus) / static_cast<double>(modulus);
}

double plan_mix(const std::vector<long long>& values) {
    return hash_fraction(2654435769u, 1000u, values);
}

// Copies the cells already added and leaves this view as it was, so a caller can try out cells
// without altering the source view.
VoxelView VoxelView::with_cells(const std::vector<Cell>& cells) const {
    VoxelView view(base_);
    view.added = added;
    view.added.insert(cells.begin(), cells.end());
    return view;
}

int BuildPlan::cost() const {
    int total = 0;
    for (const BuildStep& step : steps) total += static_cast<int>(step.cells.size());
    return total;
}

// The pointers lead into steps, so they go stale once steps is changed or the plan is destroyed.
// The same holds for singles.
std::vector<const BuildStep*> BuildPlan::lines() const {
    std::vector<const BuildStep*> found;
    for (const BuildStep& step : steps)
        if (step.is_line()) found.push_back(&step);
    return found;
}

std::vector<const BuildStep*> BuildPlan::singles() const {
    std::vector<const BuildStep*> found;
    for (const BuildStep& step : steps)
        if (!step.is_line()) found.push_back(&step);
    return found;
}

int BuildPlan::line_cells() const {
    int total = 0;
    for (const BuildStep* step : lines()) total += static_cast<int>(step->cells.size());
    return total;
}

// Scans downward from z_top, so the highest support comes first; a column under a roof can yield
// several levels.
std::vector<int> Region::supports(const SolidFn& solid, int x, int y) const {
    std::vector<int> levels;
    for (int s = z_top; s <= z_bottom; ++s)
        if (is_stand(solid, {x, y, s})) levels.push_back(s);
    return levels;
}

// A cell outside the build height range fails before its neighbours are looked at, so solid ground
// beside it does not help. Cells in pending count as solid, which lets a caller test a line before
// it is placed.
bool supported(const SolidFn& solid, const Cell& cell, const std::set<Cell>* pending) {
    if (cell[2] < MIN_BUILD_Z || cell[2] > MAX_BUILD_Z) return false;
    for (const Cell& face : FACES) {
        const Cell next{cell[0] + face[0], cell[1] + face[1], cell[2] + face[2]};
        if (solid(next[0], next[1], next[2])) return true;
        if (pending != nullptr && pending->contains(next)) return true;
    }
    return false;
}

// Order matters: when only the last of three cells touches the ground, the line fails at its first
// cell, while the reverse order passes. Cells that are already solid are skipped and need no
// support of their own.
bool line_valid(const SolidFn& solid, const std::vector<Cell>& cells) {
    std::set<Cell> pending;
    for (const Cell& cell : cells) {
        if (solid(cell[0], cell[1], cell[2])) continue;
        if (!supported(solid, cell, &pending)) return false;
        pending.insert(cell);
    }
    return true;
}

Vector3 cell_centre(const Cell& cell) {
    return {cell[0] + 0.5, cell[1] + 0.5, cell[2] + 0.5};
}

// Steps from cell to cell along the ray to the target's centre, crossing the nearest border each
// time. The origin's own cell is not tested, and the target is recognised before the solid test,
// so a solid target still counts as visible. Cells in ignored do not block.
bool ray_clear(const SolidFn& solid, const Vector3& origin, const Cell& target,
               const std::set<Cell>* ignored) {
    const Vector3 centre = cell_centre(target);
    const std::array<double, 3> o{origin.x, origin.y, origin.z};
    const std::array<double, 3> d{centre.x - origin.x, centre.y - origin.y, centre.z - origin.z};
    // Must come before the casts, since converting NaN or infinity to int is undefined.
    if (!std::isfinite(o[0]) || !std::isfinite(o[1]) || !std::isfinite(o[2])) return false;
    std::array<int, 3> voxel{static_cast<int>(std::floor(o[0])), static_cast<int>(std::floor(o[1])),
                             static_cast<int>(std::floor(o[2]))};
    std::array<int, 3> step{};
    std::array<double, 3> next{};
    std::array<double, 3> spacing{};
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        step[axis] = d[axis] > 0.0 ? 1 : -1;
        // A ray that hardly moves along an axis meets no border there; infinity keeps that axis
        // from being picked and avoids a division by zero.
        if (std::abs(d[axis]) < 1e-12) {
            next[axis] = inf;
            spacing[axis] = inf;
            continue;
        }
        // next holds the fraction of the ray at which each axis meets its next border, with 1 at
        // the target's centre. From 0.5 to 3.5 the first border lies at 0.5 / 3 = 0.17 and the
        // others follow every 0.33.
        next[axis] = step[axis] > 0 ? (voxel[axis] + 1 - o[axis]) / d[axis]
                                    : (voxel[axis] - o[axis]) / d[axis];
        spacing[axis] = 1.0 / std::abs(d[axis]);
    }
    // Caps the walk at 64 border crossings; a target beyond that counts as not visible.
    for (int moves = 0; moves < 64; ++moves) {
        if (voxel == target) return true;
        int axis = 2;
        // Ties go to x, then y, so a ray through an exact edge visits, and can be blocked by, the
        // neighbour on the earlier axis.
        if (next[0] <= next[1] && next[0] <= next[2]) {
            axis = 0;
        } else if (next[1] <= next[2]) {
            axis = 1;
        }
        voxel[axis] += step[axis];
        next[axis] += spacing[axis];
        if (voxel == target) return true;
        if (solid(voxel[0], voxel[1], voxel[2]) &&
            (ignored == nullptr || !ignored->contains(voxel)))
            return false;
    }
    return false;
}

// node[2] is the supporting cell, so these are the three cells above it, from the feet up.
std::array<Cell, 3> body_cells(const Node& node) {
    return {{{node[0], node[1], node[2] - 1},
             {node[0], node[1], node[2] - 2},
             {node[0], node[1], node[2] - 3}}};
}

std::vector<Cell> body_reach(const Vector3& position) {
    std::vector<Cell> cells;
    if (!finite(position)) return cells;
    constexpr double r = vrnlib::physics::PLAYER_RADIUS;
    const int top = static_cast<int>(std::floor(position.z));
    for (int x = static_cast<int>(std::floor(position.x - r));
         x <= static_cast<int>(std::floor(position.x + r)); ++x)
        for (int y = static_cast<int>(std::floor(position.y - r));
             y <= static_cast<int>(std::floor(position.y + r)); ++y)
            for (int z = top; z <= top + 2; ++z) cells.push_back({x, y, z});
    return cells;
}

Vector3 node_position(const Node& node) {
    return {node[0] + 0.5, node[1] + 0.5, node[2] - EYE_ABOVE_SUPPORT};
}

bool is_stand(const SolidFn& solid, const Node& node) {
    if (!solid(node[0], node[1], node[2])) return false;
    for (const Cell& cell : body_cells(node))
        if (solid(cell[0], cell[1], cell[2])) return false;
    return true;
}

// Reverses node_position: adding the eye height gives the support level, and nearby levels are
// tried so that a position slightly off still resolves. The next lower level comes before the next
// higher one.
std::optional<Node> node_for_position(const SolidFn& solid, const Vector3& position) {
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
        return std::nullopt;
    // The bound keeps the casts to int below within range.
    const double limit = 1e6;
    if (std::abs(position.x) > limit || std::abs(position.y) > limit ||
        std::abs(position.z) > limit)
        return std::nullopt;
    const int x = static_cast<int>(std::floor(position.x));
    const int y = static_cast<int>(std::floor(position.y));
    const int expected = round_half_even(position.z + EYE_ABOVE_SUPPORT);
    for (const int s : {expected, expected + 1, expected - 1, expected + 2})
        if (is_stand(solid, {x, y, s})) return Node{x, y, s};
    return std::nullopt;
}

// Covers the placement's bounds plus margin, clamped to fixed limits, and the levels from one
// above the highest cell to three below ground_z. With the highest cell at 50 and the ground at 60
// that is 49 to 63. An empty placement takes ground_z - 1 as its highest cell, which keeps the
// starting maximum out of the result.
Region region_for(const Placement& placement, int margin) {
    const auto [bx0, bx1, by0, by1] = placement.bounds(margin);
    int top = std::numeric_limits<int>::max();
    for (const auto& [cell, token] : placement.cells) top = std::min(top, cell[2]);
    if (placement.cells.empty()) top = placement.ground_z() - 1;
    return {std::max(1, bx0),   std::min(510, bx1),   std::max(1, by0),
            std::min(510, by1), std::max(4, top - 1), std::min(238, placement.ground_z() + 3)};
}

// Sources outside the region or not standable are dropped without notice, so the map may be empty.
// The walk tests the region by x and y only and may leave its range of levels.
WalkMap walk_distances(const SolidFn& solid, const Region& region, const std::vector<Node>& sources,
                       std::size_t limit) {
    return walk(solid, region, sources, limit, true, nullptr, nullptr);
}

// Returns the nodes after start, up to and including goal. An empty path means either that start
// is the goal or that goal was not reached within limit, so a caller that cares must compare the
// two first. start is taken as given, without the stand check.
std::vector<Node> walk_path(const SolidFn& solid, const Region& region, const Node& start,
                            const Node& goal, std::size_t limit) {
    if (start == goal) return {};
    std::map<Node, Node> parents;
    const WalkMap map = walk(solid, region, {start}, limit, false, &goal, &parents);
    if (!map.contains(goal)) return {};
    std::vector<Node> path;
    for (Node node = goal; node != start; node = parents.at(node)) path.push_back(node);
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<Node> boundary_sources(const SolidFn& solid, const Region& region) {
    std::vector<Node> nodes;
    auto column = [&](int x, int y) {
        for (int s : region.supports(solid, x, y)) nodes.push_back({x, y, s});
    };
    for (int x = region.x0; x <= region.x1; ++x) {
        column(x, region.y0);
        column(x, region.y1);
    }
    // Starts and ends one short, since the corners were added with the rows above.
    for (int y = region.y0 + 1; y <= region.y1 - 1; ++y) {
        column(region.x0, y);
        column(region.x1, y);
    }
    return nodes;
}

// A node on the border counts as out at once, with no stand check. Otherwise a walk from it must
// touch the border; a node that is not a stand gives an empty walk and so false.
bool escapes(const SolidFn& solid, const Region& region, const Node& node) {
    if (region.border(node[0], node[1])) return true;
    const WalkMap map = walk_distances(solid, region, {node});
    return std::any_of(map.order.begin(), map.order.end(), [&](const auto& entry) {
        return region.border(entry.first[0], entry.first[1]);
    });
}

// Filters the reachable stands by hard rules, scores the rest with lower being better and, if
// require_escape is set, returns the best one that can still walk out once cells are built. The
// first and last entries of cells serve as the line's ends. The returned int is the number of walk
// steps to the stand.
std::optional<std::pair<Node, int>> find_stand(const SolidFn& solid, const std::vector<Cell>& cells,
                                               const Region& region, const StandOptions& options) {
    if (cells.empty()) return std::nullopt;
    WalkMap own;
    // A walk handed in by the caller saves repeating it for each line; the sources option is not
    // read then.
    const WalkMap* map = options.distances;
    if (map == nullptr) {
        own = walk_distances(solid, region,
                             options.sources ? *options.sources : boundary_sources(solid, region));
        map = &own;
    }
    int lowest = std::numeric_limits<int>::min();
    // The largest z is the lowest cell, so the default ground is the level just below the line.
    for (const Cell& cell : cells) lowest = std::max(lowest, cell[2]);
    const int ground = options.ground_z ? *options.ground_z : lowest + 1;
    const std::set<Cell> own_cells(cells.begin(), cells.end());
    const Vector3 start_centre = cell_centre(cells.front());
    const Vector3 end_centre = cell_centre(cells.back());

    struct Scored {
        double score;
        Node node;
        int steps;
    };
    std::vector<Scored> scored;
    for (const auto& [node, steps] : map->order) {
        const auto [x, y, s] = node;
        const Column column{x, y};
        if (options.avoid_columns.contains(column)) continue;
        if (options.allowed_columns && !options.allowed_columns->contains(column)) continue;
        bool blocked = false;
        for (const Cell& body : body_cells(node))
            if (own_cells.contains(body) || options.avoid_cells.contains(body)) blocked = true;
        if (blocked) continue;
        const Vector3 eye = node_position(node);
        const double to_start = distance(eye, start_centre);
        const double to_end = distance(eye, end_centre);
        const double far = std::max(to_start, to_end);
        const double near = std::min(to_start, to_end);
        if (far > options.reach || near < 0.9) continue;
        // Rejects a line with a cell in the builder's own column at or below the support level.
        if (std::any_of(cells.begin(), cells.end(),
                        [&](const Cell& c) { return c[0] == x && c[1] == y && c[2] >= s; }))
            continue;
        // Only the two ends need a clear sight, and the line's own cells are ignored so that they
        // cannot hide each other.
        if (!ray_clear(solid, eye, cells.front(), &own_cells) ||
            !ray_clear(solid, eye, cells.back(), &own_cells))
            continue;
        // Five steps, one level off the ground, a line beside the body and a far end at 4.2 come
        // to 5 + 0.6 + 1.5 + 0.35 = 7.45, before the jitter and the preference.
        double score = steps * 1.0 + std::abs(s - ground) * 0.6;
        const bool beside = std::any_of(cells.begin(), cells.end(), [&](const Cell& c) {
            if (c[2] < s - 3 || c[2] > s - 1) return false;
            for (const auto& [dx, dy] : DIRECTIONS)
                if (c[0] == x + dx && c[1] == y + dy) return true;
            return false;
        });
        if (beside) score += 1.5;
        score += std::abs(far - 3.2) * 0.35;
        // Adds less than 0.4, enough to vary stands between seeds but less than one walking step.
        score += plan_mix({options.seed, x, y, s}) * 0.4;
        if (options.prefer)
            score +=
                0.8 * std::hypot(x + 0.5 - options.prefer->first, y + 0.5 - options.prefer->second);
        scored.push_back({score, node, steps});
    }
    // Node and steps settle equal scores, so the result does not hang on how std::sort orders
    // ties.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return std::tie(a.score, a.node, a.steps) < std::tie(b.score, b.node, b.steps);
    });
    if (!options.require_escape) {
        if (scored.empty()) return std::nullopt;
        return std::pair{scored.front().node, scored.front().steps};
    }
    VoxelView built(solid);
    built.added = own_cells;
    const SolidFn built_solid = built.query();
    // Each try can cost a whole walk, so only the twelve best are tested. If all of those are
    // walled in, no stand is returned, even if a worse one would escape.
    for (std::size_t i = 0; i < scored.size() && i < 12; ++i)
        if (escapes(built_solid, region, scored[i].node))
            return std::pair{scored[i].node, scored[i].steps};
    return std::nullopt;
}

// Picks one run per round until nothing is left or no run can be placed; what remains then goes to
// unbuildable. A plan can therefore be partial, and callers must look at unbuildable to know.
BuildPlan plan_build(const SolidFn& solid, const Placement& placement, const PlanOptions& options) {
    if (options.max_line < 1 || options.max_line > SERVER_LINE_CELLS)
        throw std::invalid_argument("line length outside the server limit");
    const Region region = region_for(placement);
    VoxelView view(solid);
    const SolidFn view_solid = view.query();
    std::vector<std::pair<Cell, std::string>> remaining;
    // Cells that are already solid need no step and appear neither in steps nor in unbuildable.
    for (const auto& [cell, token] : placement.cells)
        if (!solid(cell[0], cell[1], cell[2])) remaining.push_back({cell, token});

    BuildPlan plan;
    plan.placement = placement;
    plan.region = {region.x0, region.x1, region.y0, region.y1};
    auto finish_unbuildable = [&] {
        for (const auto& [cell, token] : remaining) plan.unbuildable.push_back(cell);
        std::sort(plan.unbuildable.begin(), plan.unbuildable.end());
    };
    // Too large a job is refused whole: every open cell is listed as unbuildable and no step is
    // planned.
    if (remaining.size() > MAX_PLAN_CELLS) {
        finish_unbuildable();
        return plan;
    }
    const int ground = placement.ground_z();
    std::optional<std::pair<double, double>> prefer;
    if (options.prefer_occupant && placement.occupant)
        prefer = std::pair{(*placement.occupant)[0], (*placement.occupant)[1]};

    std::optional<Node> previous;
    double seconds = 0.0;
    while (!remaining.empty()) {
        const std::set<Run> runs =
            candidate_runs(view_solid, remaining, options.max_line, placement.foundation);
        if (runs.empty()) break;
        int low = std::numeric_limits<int>::max();
        bool footing = false;
        for (const auto& [cell, token] : remaining) {
            // Height above ground: a cell at ground - 1 counts as 0, so low is the lowest level
            // still open.
            low = std::min(low, ground - 1 - cell[2]);
            if (placement.foundation.contains(cell)) footing = true;
        }
        std::vector<std::pair<double, const Run*>> ranked;
        for (const Run& run : runs) {
            int lowest = std::numeric_limits<int>::max();
            for (const Cell& cell : run) lowest = std::min(lowest, ground - 1 - cell[2]);
            // Long, flat and low runs win. A flat run of 6 two levels above the lowest open one
            // scores 6 + 0.4 - 4 = 2.4 and beats a single cell at the bottom with 1.4. While
            // foundation cells are open it drops to -5.6 unless it is foundation itself.
            double score = static_cast<double>(run.size());
            if (run.front()[2] == run.back()[2]) score += 0.4;
            score -= 2.0 * (lowest - low);
            if (footing && !placement.foundation.contains(run.front())) score -= 8.0;
            ranked.push_back({score, &run});
        }
        // Ties are settled by comparing the cells, not their addresses, so the same input gives
        // the same order.
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return *a.second < *b.second;
        });

        WalkMap walk_map;
        if (options.require_stands) {
            // The builder walks on from the last stand. If that spot is no longer a stand or leads
            // nowhere, the walk starts afresh from the region's border.
            if (previous && is_stand(view_solid, *previous)) {
                walk_map = walk_distances(view_solid, region, {*previous});
                if (walk_map.size() <= 1)
                    walk_map =
                        walk_distances(view_solid, region, boundary_sources(view_solid, region));
            } else {
                walk_map = walk_distances(view_solid, region, boundary_sources(view_solid, region));
            }
        }
        const Run* chosen = nullptr;
        std::optional<std::pair<Node, int>> stand;
        for (const auto& [score, run] : ranked) {
            // A run that touches a keep-clear cell is dropped whole, not shortened.
            if (std::any_of(run->begin(), run->end(),
                            [&](const Cell& c) { return placement.clear.contains(c); }))
                continue;
            if (!options.require_stands) {
                chosen = run;
                break;
            }
            StandOptions stand_options;
            stand_options.reach = options.reach;
            stand_options.ground_z = ground;
            stand_options.prefer = prefer;
            stand_options.seed = options.seed + static_cast<int>(plan.steps.size());
            // One walk serves every run of this round, as the view does not change until a run is
            // chosen.
            stand_options.distances = &walk_map;
            stand = find_stand(view_solid, *run, region, stand_options);
            if (stand) {
                chosen = run;
                break;
            }
        }
        if (chosen == nullptr) break;
        BuildStep step;
        step.index = static_cast<int>(plan.steps.size());
        step.cells = *chosen;
        std::map<Cell, std::string> tokens;
        for (const auto& [cell, token] : remaining) tokens[cell] = token;
        step.color = tokens[chosen->front()];
        if (stand) step.stand = node_position(stand->first);
        step.foundation = std::all_of(chosen->begin(), chosen->end(), [&](const Cell& c) {
            return placement.foundation.contains(c);
        });
        const std::set<Cell> taken(chosen->begin(), chosen->end());
        std::erase_if(remaining, [&](const auto& entry) { return taken.contains(entry.first); });
        // The chosen cells count as solid from the next round on, so later runs can rest on them
        // and walks must go round them.
        view.added.insert(chosen->begin(), chosen->end());
        const int steps = stand ? stand->second : 0;
        plan.walk_cells += steps;
        // Walking 8 cells and placing 6 takes 2 + 0.55 + 0.24 = 2.79 seconds.
        seconds += steps / 4.0 + 0.55 + 0.04 * static_cast<double>(chosen->size());
        if (stand) previous = stand->first;
        // Has to run before the move below, after which step.cells can no longer be relied on.
        for (const Cell& cell : step.cells) plan.cell_step[cell] = step.index;
        plan.steps.push_back(std::move(step));
    }
    finish_unbuildable();
    plan.estimated_seconds = std::round(seconds * 100.0) / 100.0;
    return plan;
}

// Replays the steps in order on a view of the given world and collects problems rather than
// stopping at the first; an empty result means none was found. Support, reach and sight are judged
// before the step's own cells are added.
std::vector<std::string> validate_plan(const SolidFn& solid, const BuildPlan& plan, int max_line,
                                       double reach) {
    std::vector<std::string> problems;
    const Region region = region_for(plan.placement);
    VoxelView view(solid);
    const SolidFn view_solid = view.query();
    std::map<Cell, int> covered;
    for (const BuildStep& step : plan.steps) {
        const std::string name = "step " + std::to_string(step.index);
        const int count = static_cast<int>(step.cells.size());
        if (count < 1 || count > max_line) {
            problems.push_back(name + ": length " + std::to_string(count));
            // An empty step has no start or end to read, so its other checks are skipped; one that
            // is too long still goes through them.
            if (count < 1) continue;
        }
        int differing = 0;
        for (int axis = 0; axis < 3; ++axis)
            if (step.start()[axis] != step.end()[axis]) ++differing;
        if (differing > 1) problems.push_back(name + ": not a straight line");
        if (std::set<Cell>(step.cells.begin(), step.cells.end()).size() != step.cells.size())
            problems.push_back(name + ": repeated cell");
        for (const Cell& cell : step.cells) {
            if (auto it = covered.find(cell); it != covered.end())
                problems.push_back("cell " + cell_text(cell) + " built twice (steps " +
                                   std::to_string(it->second) + ", " + std::to_string(step.index) +
                                   ")");
            covered[cell] = step.index;
            if (plan.placement.clear.contains(cell))
                problems.push_back("cell " + cell_text(cell) + " is a keep-clear cell");
        }
        if (!line_valid(view_solid, step.cells))
            problems.push_back(name + ": unsupported cell in line order");
        const std::set<Cell> own(step.cells.begin(), step.cells.end());
        if (step.stand) {
            const auto node = node_for_position(view_solid, *step.stand);
            if (!node) {
                problems.push_back(name + ": stand is not body-clear support");
            } else {
                for (const Cell& body : body_cells(*node))
                    if (own.contains(body)) {
                        problems.push_back(name + ": line passes through the builder");
                        break;
                    }
                const Vector3 eye = node_position(*node);
                for (const Cell* end : {&step.start(), &step.end()}) {
                    // The small margin allows for floating-point rounding at the exact limit.
                    if (distance(eye, cell_centre(*end)) > reach + 0.000001)
                        problems.push_back(name + ": " + cell_text(*end) + " out of reach");
                    if (!ray_clear(view_solid, eye, *end, &own))
                        problems.push_back(name + ": " + cell_text(*end) + " not visible");
                }
            }
        }
        // From here on the step counts as built: the escape test needs its cells in place, and so
        // do the later steps.
        view.added.insert(step.cells.begin(), step.cells.end());
        if (step.stand) {
            const auto node = node_for_position(view_solid, *step.stand);
            if (node && !escapes(view_solid, region, *node))
                problems.push_back(name + ": builder walled in");
        }
    }
    int never = 0;
    for (const auto& [cell, token] : plan.placement.cells)
        if (!covered.contains(cell) && !solid(cell[0], cell[1], cell[2])) ++never;
    if (never > 0) problems.push_back(std::to_string(never) + " planned cells never built");
    // Every covered cell must reach the given world through covered cells.
    std::set<Cell> anchored;
    // The fill starts from cells that touch the world as given, not the view. A successful insert
    // lets each cell enter the queue once, and whatever is missing from anchored at the end
    // floats.
    std::deque<Cell> queue;
    for (const auto& [cell, step] : covered) {
        for (const Cell& face : FACES) {
            if (solid(cell[0] + face[0], cell[1] + face[1], cell[2] + face[2])) {
                if (anchored.insert(cell).second) queue.push_back(cell);
                break;
            }
        }
    }
    while (!queue.empty()) {
        const Cell cell = queue.front();
        queue.pop_front();
        for (const Cell& face : FACES) {
            const Cell next{cell[0] + face[0], cell[1] + face[1], cell[2] + face[2]};
            if (covered.contains(next) && anchored.insert(next).second) queue.push_back(next);
        }
    }
    const std::size_t floating = covered.size() - anchored.size();
    if (floating > 0) problems.push_back(std::to_string(floating) + " cells float");
    return problems;
}

// Asks solid afresh on each call, so cells filled by other means count as done and blocks lost
// since show up again.
std::vector<Cell> step_remaining(const SolidFn& solid, const BuildStep& step) {
    std::vector<Cell> left;
    for (const Cell& cell : step.cells)
        if (!solid(cell[0], cell[1], cell[2])) left.push_back(cell);
    return left;
}

// A finished step is not ready. Otherwise the first cell decides, being solid already or
// supported, because the rest of the line grows from it.
bool step_ready(const SolidFn& solid, const BuildStep& step) {
    if (step_remaining(solid, step).empty()) return false;
    const Cell& start = step.start();
    return solid(start[0], start[1], start[2]) || supported(solid, start);
}

// Counts open cells of the planned steps only; those listed in unbuildable are not included.
int placement_cells_left(const SolidFn& solid, const BuildPlan& plan) {
    int left = 0;
    for (const BuildStep& step : plan.steps)
        left += static_cast<int>(step_remaining(solid, step).size());
    return left;
}

}  // namespace kelvarn::bots::schematics

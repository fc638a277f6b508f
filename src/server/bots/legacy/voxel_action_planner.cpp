/*
 * Picks the next move of a bot that must leave water or cross nearby ground. `water_exit` asks the
 * attached atlas first, then the flow left by shores found earlier, and only then runs a
 * breadth-first search whose state waits in `searches_` between calls; `shore_found` turns a
 * finished search into flow for later callers. `plan_local` is separate and keeps no state.
 * Terrain changes must be reported through `invalidate_water_routes`, because cached routes and
 * dead ends are not fully checked again when used.
 */
#include "server/bots/legacy/voxel_action_planner.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/bots/legacy/bounded_search.h"

namespace kelvarn::bots::legacy {

namespace {

constexpr int CARDINAL[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}

VoxelCoordinate cell_of(const SurfaceSample& s) {
    return {s.x, s.y, s.support_z};
}

// The middle of the node's column. Since z grows downward, subtracting the offset places the body
// above its support cell.
Vector3 anchor(const StandingNode& node) {
    return {std::get<0>(node) + 0.5, std::get<1>(node) + 0.5,
            std::get<2>(node) - PLAYER_STANDING_OFFSET};
}

bool allowed(const Abilities& abilities, MovementAffordance a) {
    return abilities.count(a) > 0;
}

}  // namespace

VoxelActionPlanner::VoxelActionPlanner(VoxelTerrain terrain) : terrain_(std::move(terrain)) {}

// The disabled marks judged the previous atlas and would bar good routes of a new one, so they go
// together with the water caches, which are refilled on demand.
void VoxelActionPlanner::attach_navigation_atlas(const nav::NavigationAtlas* atlas) {
    atlas_ = atlas;
    atlas_disabled_.clear();
    flow_.clear();
    dead_ends_.clear();
    route_columns_.clear();
    searches_.clear();
}

bool VoxelActionPlanner::has_water_search(int x, int y) const {
    const int key = index(x, y);
    return std::any_of(searches_.begin(), searches_.end(),
                       [key](const auto& entry) { return entry.first == key; });
}

void VoxelActionPlanner::invalidate_water_routes(
    const std::vector<std::pair<int, int>>& changed_columns) {
    // A change anywhere may open a way out of a closed pool, so every dead end is forgotten, not
    // just those near the changed columns.
    dead_ends_.clear();
    bool route_touched = false;
    std::unordered_set<int> changed;
    for (const auto& [x, y] : changed_columns) {
        if (!in_columns(x, y)) continue;
        const int key = index(x, y);
        changed.insert(key);
        // The mark lasts until another atlas is attached; from then on this column relies on the
        // flow and the search.
        atlas_disabled_.insert(key);
        route_touched = route_touched || route_columns_.count(key) > 0;
    }
    // A search that has already visited a changed column holds an old sample of it and must start
    // again. One that has not reached it yet will classify the column as it is now, so it keeps
    // its progress.
    std::erase_if(searches_, [&](const auto& entry) {
        for (const int key : changed)
            if (entry.second.came_from.count(key)) return true;
        return false;
    });
    // Flow entries chain through their successors and take over their goals and distances, so one
    // changed route column can falsify entries far from it. The whole field is dropped rather than
    // traced.
    if (route_touched) {
        flow_.clear();
        route_columns_.clear();
    }
}

// The support nearest the expected height wins, so a bot over a dry ledge that is closer than the
// waterbed does not count as a swimmer.
std::optional<SurfaceSample> VoxelActionPlanner::swimmer(const Vector3& point) const {
    const auto start =
        terrain_.classify(floor_cell(point.x), floor_cell(point.y), point.z, true, 4, 2);
    if (!start || !start->water) return std::nullopt;
    return start;
}

// The heading starts from the body's real position, and there is no step when the body is already
// at the target horizontally. A dry first column means leaving the water, hence JUMP instead of
// WALK. The cells name the first column and the final goal, not the path between them.
std::optional<VoxelActionStep> VoxelActionPlanner::_water_step(const Vector3& point,
                                                               const SurfaceSample& first,
                                                               const SurfaceSample& goal) {
    const Vector3 target = first.player_position();
    const Vector3 heading = heading_of(target.x - point.x, target.y - point.y);
    if (heading.x == 0.0 && heading.y == 0.0) return std::nullopt;
    VoxelActionStep step;
    step.direction = heading;
    step.waypoint = target;
    step.goal = goal.player_position();
    step.affordance = first.water ? MovementAffordance::WALK : MovementAffordance::JUMP;
    step.cells = {cell_of(first), cell_of(goal)};
    return step;
}

// Checks the atlas's stored route against the present terrain. A missing or mismatching route
// disables the atlas for the start column only, so neighbouring columns still get their own try. A
// bank too tall to climb returns early without that mark, which keeps it available to
// `assisted_water_bank`.
std::optional<VoxelActionStep> VoxelActionPlanner::atlas_exit(const Vector3& point,
                                                              const SurfaceSample& start) {
    const int start_key = index(start.x, start.y);
    const auto route = atlas_->water_route(start.x, start.y);
    if (route) {
        if (route->distance == 1 && !route->climbable) return std::nullopt;
        const double anchor_z = start.player_position().z;
        const auto next = terrain_.classify(route->next_x, route->next_y, anchor_z, true, 3);
        const auto goal = terrain_.classify(
            route->goal_x, route->goal_y, route->goal_support_z - PLAYER_STANDING_OFFSET, false, 1);
        // With distance above 1 the next column must still be water; at distance 1 it is the shore
        // itself and must be dry. A height change of more than 2 cells also rejects it, although
        // the span of 3 can find one.
        const bool next_ok = next && std::abs(next->support_z - start.support_z) <= 2 &&
                             (route->distance > 1 ? next->water : !next->water) &&
                             !atlas_disabled(route->next_x, route->next_y);
        // The goal must stand at exactly the stored height; a support one cell off is found by the
        // span of 1 but refused here.
        const bool goal_ok = goal && !goal->water && goal->support_z == route->goal_support_z &&
                             !atlas_disabled(route->goal_x, route->goal_y);
        if (next_ok && goal_ok) return _water_step(point, *next, *goal);
    }
    atlas_disabled_.insert(start_key);
    return std::nullopt;
}

// None can also mean that the search is still under way: calling again from the same column with
// the same radius continues it, while another radius starts it anew.
std::optional<VoxelActionStep> VoxelActionPlanner::water_exit(const Vector3& point,
                                                              int search_radius, int max_nodes) {
    const auto start = swimmer(point);
    if (!start) return std::nullopt;
    const int start_key = index(start->x, start->y);

    if (atlas_ && !atlas_disabled(start->x, start->y)) {
        const auto route = atlas_->water_route(start->x, start->y);
        // An adjacent bank too tall to climb ends the call before the flow and the search are
        // consulted, so no farther shore is looked for.
        if (route && route->distance == 1 && !route->climbable) return std::nullopt;
        if (auto step = atlas_exit(point, *start)) return step;
    }

    if (const auto cached = flow_.find(start_key); cached != flow_.end()) {
        // Undoes `index`: the key is y * MAP_X + x, so the remainder is x and the quotient is y.
        const int nx = cached->second.next % MAP_X;
        const int ny = cached->second.next / MAP_X;
        // Only the next column is classified again; the goal is used as stored. If the next column
        // no longer fits, the entry is dropped and the search below takes over.
        const auto next = terrain_.classify(nx, ny, start->player_position().z, true, 3);
        if (next) return _water_step(point, *next, cached->second.goal);
        flow_.erase(cached);
    }

    // The mark does not record the radius it was reached with, and it stands until terrain changes
    // are reported or an atlas is attached.
    if (dead_ends_.count(start_key)) return std::nullopt;

    const int radius = std::clamp(search_radius, 1, 512);
    auto found = std::find_if(searches_.begin(), searches_.end(),
                              [start_key](const auto& entry) { return entry.first == start_key; });
    if (found == searches_.end() || found->second.radius != radius) {
        if (found != searches_.end()) searches_.erase(found);
        // The front entry is the oldest search. Its progress is lost, and its start column begins
        // from scratch if it is asked for again.
        if (int(searches_.size()) >= MAX_WATER_SEARCHES) searches_.erase(searches_.begin());
        WaterSearchState fresh;
        fresh.start = *start;
        fresh.radius = radius;
        fresh.frontier.push_back(start_key);
        fresh.came_from[start_key] = -1;
        fresh.samples[start_key] = *start;
        searches_.emplace_back(start_key, std::move(fresh));
        // Erasing and appending invalidate iterators into the vector, so the new entry has to be
        // looked up afresh.
        found = searches_.end() - 1;
    }
    // Refers into `searches_`, so it dies with its entry: `shore_found` and `drop_search` both
    // remove it, and nothing may use it after them.
    WaterSearchState& search = found->second;

    // Even a limit of zero or less handles one column, so repeated calls always move the search
    // forward.
    const int budget = std::max(1, max_nodes);
    for (int processed = 0; processed < budget && !search.frontier.empty(); ++processed) {
        const int current = search.frontier.front();
        search.frontier.pop_front();
        const SurfaceSample sample = search.samples.at(current);
        // Columns leave the queue in order of their step count, so the first dry one taken out is
        // a nearest shore by steps. Dry columns are never expanded, which keeps every earlier
        // column on the path in water.
        if (!sample.water) return shore_found(point, search, current);
        const double anchor_z = sample.player_position().z;
        for (const auto& [dx, dy] : CARDINAL) {
            const int x = sample.x + dx;
            const int y = sample.y + dy;
            if (!in_columns(x, y)) continue;
            const int key = index(x, y);
            if (search.came_from.count(key)) continue;
            // The window is a square around the start: with radius 10, a column 10 away on both
            // axes is still inside.
            if (std::abs(x - search.start.x) > search.radius ||
                std::abs(y - search.start.y) > search.radius)
                continue;
            // Heights are compared with the column being expanded, not with the start, so the
            // supports may drift over a long swim. A refused neighbour is not recorded and can
            // still be reached from another side.
            const auto next = terrain_.classify(x, y, anchor_z, true, 3);
            if (!next || std::abs(next->support_z - sample.support_z) > 2) continue;
            search.came_from[key] = current;
            search.samples[key] = *next;
            search.frontier.push_back(key);
        }
    }
    // A non-empty queue means the node limit ran out, and the saved state resumes on the next
    // call. An empty one means everything reachable in the window was seen without a shore.
    if (!search.frontier.empty()) return std::nullopt;
    drop_search(start_key);
    dead_ends_.insert(start_key);
    return std::nullopt;
}

// Rebuilds the path from shore to start through `came_from`, then writes flow for its water
// columns. For a path A, B, C, shore, the distances become C 1, B 2 and A 3, so a bot later found
// at B needs no search.
std::optional<VoxelActionStep> VoxelActionPlanner::shore_found(const Vector3& point,
                                                               WaterSearchState& search,
                                                               int shore) {
    std::vector<int> path;
    for (int at = shore; at != -1; at = search.came_from.at(at)) path.push_back(at);
    std::reverse(path.begin(), path.end());
    // Both samples are copied because `drop_search` destroys the state that `search` refers to
    // before the step is built.
    const SurfaceSample dry = search.samples.at(shore);
    const SurfaceSample first = search.samples.at(path.size() > 1 ? path[1] : path[0]);
    const int start_key = path.front();

    // Runs from the last water column back to the start, so a successor's entry is already written
    // when its predecessor reads it. The shore gets no entry of its own.
    for (std::size_t i = path.size() - 1; i-- > 0;) {
        const int column = path[i];
        const int successor = path[i + 1];
        // A successor may already have a shorter way to another shore; its goal and its distance
        // plus 1 are then adopted. An existing entry is replaced only by a strictly shorter one.
        const auto next_entry = flow_.find(successor);
        const int distance = next_entry != flow_.end() ? next_entry->second.distance + 1 : 1;
        const auto existing = flow_.find(column);
        if (existing == flow_.end() || distance < existing->second.distance) {
            const SurfaceSample goal = next_entry != flow_.end() ? next_entry->second.goal : dry;
            flow_[column] = FlowEntry{successor, goal, distance};
        }
        route_columns_.insert(column);
        route_columns_.insert(successor);
    }
    route_columns_.insert(shore);
    drop_search(start_key);
    return _water_step(point, first, dry);
}

void VoxelActionPlanner::drop_search(int start) {
    std::erase_if(searches_, [start](const auto& entry) { return entry.first == start; });
}

// Takes just the case that `atlas_exit` declines without a mark: a bank at distance 1 that cannot
// be climbed. Without an atlas there is no hint, since neither the flow nor the search records
// such banks.
std::optional<VoxelActionStep> VoxelActionPlanner::assisted_water_bank(const Vector3& point) {
    if (!atlas_) return std::nullopt;
    const auto start = swimmer(point);
    if (!start || atlas_disabled(start->x, start->y)) return std::nullopt;
    const auto route = atlas_->water_route(start->x, start->y);
    if (!route || route->distance != 1 || route->climbable) return std::nullopt;
    if (atlas_disabled(route->goal_x, route->goal_y)) return std::nullopt;
    const auto goal = terrain_.classify(route->goal_x, route->goal_y,
                                        route->goal_support_z - PLAYER_STANDING_OFFSET, false, 1);
    // The bank has changed since the atlas was built, so the start column is disabled and later
    // `water_exit` calls there go past the atlas.
    if (!goal || goal->water || goal->support_z != route->goal_support_z) {
        atlas_disabled_.insert(index(start->x, start->y));
        return std::nullopt;
    }
    const Vector3 heading =
        heading_of(route->goal_x + 0.5 - point.x, route->goal_y + 0.5 - point.y);
    if (heading.x == 0.0 && heading.y == 0.0) return std::nullopt;
    VoxelActionStep step;
    step.direction = heading;
    step.waypoint = goal->player_position();
    step.goal = goal->player_position();
    step.affordance = MovementAffordance::BUILD_STEP;
    // Here the first cell is the swimmer's own, unlike in `_water_step`, where it is the column to
    // enter.
    step.cells = {cell_of(*start), cell_of(*goal)};
    return step;
}

// A node 3 and 4 columns away and 2 cells higher scores 5 + 0.7 = 5.7.
double VoxelActionPlanner::_goal_score(const StandingNode& node, int goal_x, int goal_y,
                                       int goal_support) {
    const auto& [x, y, z] = node;
    return std::hypot(double(x - goal_x), double(y - goal_y)) +
           0.35 * std::abs(double(z) - double(goal_support));
}

// Tests seven points, at 1/8 to 7/8 of the way; the two ends are left to the callers. The sine
// term lifts the body by up to 1.25 cells halfway, subtracted because z grows downward. At each
// point the cell at z and the one below it must be free.
bool VoxelActionPlanner::_jump_arc_clear(const Vector3& start, const Vector3& landing) const {
    for (int k = 1; k <= 7; ++k) {
        const double f = k / 8.0;
        const double x = start.x + (landing.x - start.x) * f;
        const double y = start.y + (landing.y - start.y) * f;
        const double z =
            start.z + (landing.z - start.z) * f - 1.25 * std::sin(std::numbers::pi * f);
        const int cx = floor_cell(x);
        const int cy = floor_cell(y);
        if (terrain_.solid(cx, cy, floor_cell(z)) || terrain_.solid(cx, cy, floor_cell(z + 1)))
            return false;
    }
    return true;
}

// Edges go to the four side columns, or two columns ahead over a gap. `origin` is where the body
// really stands and matters only for the traversability check; heights and arcs are measured from
// the node's own anchor.
std::vector<std::tuple<StandingNode, MovementAffordance, double>>
VoxelActionPlanner::_local_neighbors(const StandingNode& current, const Abilities& abilities,
                                     const Vector3& origin) const {
    std::vector<std::tuple<StandingNode, MovementAffordance, double>> edges;
    const auto& [cx, cy, cz] = current;
    const Vector3 here = anchor(current);
    const auto fits = [&](const StandingNode& to, MovementAffordance affordance) {
        const Vector3 target = anchor(to);
        return terrain_.direction_is_traversable(
            origin, {target.x - origin.x, target.y - origin.y, 0.0}, affordance, false);
    };
    for (const auto& [dx, dy] : CARDINAL) {
        const int x = cx + dx;
        const int y = cy + dy;
        // Any standable support within 8 cells settles this side, even if no edge comes of it: a
        // side column 5 cells lower yields neither a step nor a leap across it.
        const auto adjacent = terrain_.classify(x, y, here.z, false, 8, 2);
        if (adjacent) {
            const StandingNode to{x, y, adjacent->support_z};
            const int delta = adjacent->support_z - cz;
            // Walking needs no ability. A level step costs 1, a step up or down by one cell 1.25,
            // a jump up two cells 2.5 and a drop of three 1.85, so flat ground is preferred where
            // it exists.
            if (std::abs(delta) <= 1) {
                if (fits(to, MovementAffordance::WALK))
                    edges.emplace_back(to, MovementAffordance::WALK, 1.0 + 0.25 * std::abs(delta));
            } else if (delta == -2) {
                if (allowed(abilities, MovementAffordance::JUMP) &&
                    _jump_arc_clear(here, anchor(to)) && fits(to, MovementAffordance::JUMP))
                    edges.emplace_back(to, MovementAffordance::JUMP, 1.8 + 0.35 * 2);
            } else if (delta >= 2 && delta <= 4) {
                if (allowed(abilities, MovementAffordance::DROP) &&
                    fits(to, MovementAffordance::DROP))
                    edges.emplace_back(to, MovementAffordance::DROP, 1.25 + 0.2 * delta);
            }
            continue;
        }
        // Reached only when the side column has nothing to stand on, such as a deep gap or a wall.
        // The leap lands within 2 cells of the current height and is judged by its arc alone,
        // without the body-width check.
        if (!allowed(abilities, MovementAffordance::JUMP)) continue;
        const auto landing = terrain_.classify(cx + 2 * dx, cy + 2 * dy, here.z, false, 4, 2);
        if (!landing || std::abs(landing->support_z - cz) > 2) continue;
        const StandingNode to{landing->x, landing->y, landing->support_z};
        if (_jump_arc_clear(here, anchor(to)))
            edges.emplace_back(to, MovementAffordance::JUMP, 2.6);
    }
    return edges;
}

// Gives none when the start has no dry support within 4 cells. The goal itself is not classified;
// it counts as reached in its column within one cell of its height. `reached_goal` tells a
// complete route from a partial one, so callers should read it before relying on arrival.
std::optional<VoxelActionStep> VoxelActionPlanner::plan_local(
    const Vector3& start, const Vector3& goal, const Abilities& abilities,
    std::int64_t topology_version, int search_radius, int max_expansions) const {
    const auto first =
        terrain_.classify(floor_cell(start.x), floor_cell(start.y), start.z, false, 4, 2);
    if (!first) return std::nullopt;
    const int goal_x = floor_cell(goal.x);
    const int goal_y = floor_cell(goal.y);
    const int goal_support = support_of(goal.z);
    const int radius = std::clamp(search_radius, 1, 64);
    const std::size_t limit = std::size_t(std::clamp(max_expansions, 16, 16384));

    const StandingNode origin{first->x, first->y, first->support_z};
    const auto score = [&](const StandingNode& n) {
        return _goal_score(n, goal_x, goal_y, goal_support);
    };
    const auto is_goal = [&](const StandingNode& n) {
        return std::get<0>(n) == goal_x && std::get<1>(n) == goal_y &&
               std::abs(std::get<2>(n) - goal_support) <= 1;
    };
    // Edges leaving the start are fitted to the body where it stands, not its column's centre.
    const auto edges = [&](const StandingNode& n, bool is_start) {
        auto found = _local_neighbors(n, abilities, is_start ? start : anchor(n));
        // Cuts the search to a square around the start column, so a goal outside it can only be
        // approached.
        std::erase_if(found, [&](const auto& edge) {
            return std::abs(std::get<0>(std::get<0>(edge)) - first->x) > radius ||
                   std::abs(std::get<1>(std::get<0>(edge)) - first->y) > radius;
        });
        return found;
    };
    const BoundedPath path = bounded_best_first(origin, limit, score, is_goal, edges);
    // Node 0 is the start, so a path of one node offers no move; node 1 is the first move and
    // affordance 1 the way of entering it.
    if (path.nodes.size() < 2) return std::nullopt;
    const StandingNode& step_node = path.nodes[1];
    const Vector3 waypoint = anchor(step_node);
    const Vector3 heading = heading_of(waypoint.x - start.x, waypoint.y - start.y);
    if (heading.x == 0.0 && heading.y == 0.0) return std::nullopt;
    VoxelActionStep step;
    step.direction = heading;
    step.waypoint = waypoint;
    step.goal = goal;
    step.affordance = path.affordances[1];
    // At most the first four cells are handed out, start included, which covers three moves ahead.
    for (std::size_t i = 0; i < path.nodes.size() && i < 4; ++i) {
        const auto& [x, y, z] = path.nodes[i];
        step.cells.push_back({x, y, z});
    }
    step.reached_goal = path.reached_goal;
    step.topology_version = topology_version;
    return step;
}

}  // namespace kelvarn::bots::legacy

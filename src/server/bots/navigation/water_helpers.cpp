// Water and bank helpers of the worker collision world: one good move at a time for a swimmer,
// the tall-bank alternatives (build a step, dig an entrance) and short bridge lines from a shore.

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <tuple>

#include "server/bots/navigation/bridge_lines.h"
#include "server/bots/navigation/simple_voxel_world.h"

namespace kelvarn::bots::nav {

namespace {

// The order of the rows is part of the behaviour: roam turns the row index into its last
// tie-break, and bounded_water_search stops at the first shore it meets in this order. The greedy
// helpers break ties by column instead, so they do not depend on it.
constexpr int CARDINAL[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// A NaN or infinite input becomes half of the lowest int, so adding a small neighbour offset
// cannot overflow and in_columns still rejects the result. Finite values are clamped before the
// cast because converting a double outside the range of int is undefined.
int floor_coordinate(double v) {
    if (!std::isfinite(v)) return std::numeric_limits<int>::min() / 2;
    return int(std::clamp(std::floor(v), -1e9, 1e9));
}

// Measures from the centre of the column and ignores height, so a bank and the water beside it are
// compared on the same terms.
double planar_to(int x, int y, const Vector3& goal) {
    return std::hypot(x + 0.5 - goal.x, y + 0.5 - goal.y);
}

// Smaller z is higher in this world, so the difference is how far the bank rises above the
// swimmer. water_step gives up on a tall bank, while assisted_water_step accepts nothing else.
bool tall(const SurfaceNode& bank, const SurfaceNode& swimmer) {
    return swimmer.support_z - bank.support_z > MAX_NATIVE_WATER_BANK_RISE;
}

// The entry edge is the first crossing out of the start node. It is passed separately because the
// waypoint may lie several columns beyond that crossing.
RouteStep step_to(const SurfaceNode& node, MovementAffordance kind,
                  std::optional<Edge> entry = std::nullopt) {
    RouteStep step;
    step.waypoint = node.position();
    step.affordance = kind;
    step.entry_edge = std::move(entry);
    return step;
}

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_SIZE && y >= 0 && y < MAP_SIZE;
}

}  // namespace

// Gates water_step and assisted_water_step: both return nothing unless the support found here is
// exactly WATER_SUPPORT_Z, so a bot standing on a bank gets no swimmer moves.
std::optional<SurfaceNode> SimpleVoxelWorld::swimmer_node(const Vector3& position) const {
    const auto node =
        surface(floor_coordinate(position.x), floor_coordinate(position.y), position.z, 6, 2, true);
    if (!node || node->support_z != WATER_SUPPORT_Z) return std::nullopt;
    return node;
}

// Looks for a standable top in the column as the world is now, trying heights outward from the
// expected support. Unlike surface(), it sets no small limit on the climb, so it can return a bank
// far above the swimmer; callers must test the rise themselves.
std::optional<SurfaceNode> SimpleVoxelWorld::live_dry_bank(int x, int y, int expected) const {
    if (!in_columns(x, y)) return std::nullopt;
    // Ground has to reach the waterline. A column with nothing solid at 237 or 238, such as one
    // that holds just an overhang, is not a bank.
    if (!solid(x, y, 238) && !solid(x, y, 237)) return std::nullopt;
    const int high = std::min(238, expected + 12);
    std::vector<int> order;
    // Starting at 3 keeps the headroom test below, which reads z - 3, from going under zero.
    for (int z = 3; z <= high; ++z) order.push_back(z);
    // Nearest height first, and the higher cell on a tie. With expected 237 the order begins 237,
    // 236, 238, 235, 234.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const int da = std::abs(a - expected);
        const int db = std::abs(b - expected);
        return da != db ? da < db : a < b;
    });
    for (const int z : order) {
        if (!solid(x, y, z)) continue;
        // Three open cells are needed above the support. In a column solid from 234 to 238, the
        // cells 235 to 238 fail because the cell above each is solid, and 234 is returned if 231
        // to 233 are open.
        if (solid(x, y, z - 1) || solid(x, y, z - 2) || solid(x, y, z - 3)) continue;
        return SurfaceNode{x, y, z};
    }
    return std::nullopt;
}

// Picks the neighbour closest to the goal among those that bring the swimmer strictly nearer. It
// tests neither the blocked edges nor the rise, so both callers look the column up again with
// live_dry_bank before they rely on it.
std::optional<RouteStep> SimpleVoxelWorld::preferred_water_bank(const SurfaceNode& swimmer,
                                                                const Vector3& goal) const {
    const double here = planar_to(swimmer.x, swimmer.y, goal);
    std::optional<SurfaceNode> best;
    std::tuple<double, int, int> best_key{};
    for (const auto& dir : CARDINAL) {
        const int nx = swimmer.x + dir[0];
        const int ny = swimmer.y + dir[1];
        const double there = planar_to(nx, ny, goal);
        if (!(there < here - 1e-6)) continue;
        const auto found = surface(nx, ny, swimmer.position().z, 12, 2, false);
        if (!found) continue;
        // Equal distances fall back to the lower x, then the lower y, which keeps the choice
        // repeatable. From (10, 10) with the goal at (15.5, 15.5), columns (11, 10) and (10, 11)
        // are equally near and (10, 11) wins.
        const std::tuple<double, int, int> key{there, nx, ny};
        if (!best || key < best_key) {
            best = found;
            best_key = key;
        }
    }
    if (!best) return std::nullopt;
    return step_to(*best, MovementAffordance::BUILD_STEP);
}

// Walks greedily through up to WATER_FLOW_LOOKAHEAD columns and returns the last water column as
// one waypoint. It does not backtrack: where no neighbour is nearer to the goal it stops, and if
// that happens on the first pass water_step goes on to the atlas and the search.
std::optional<RouteStep> SimpleVoxelWorld::goal_directed_water_step(const SurfaceNode& swimmer,
                                                                    const Vector3& goal,
                                                                    const EdgeSet& blocked) const {
    SurfaceNode current = swimmer;
    std::set<std::pair<int, int>> visited{{swimmer.x, swimmer.y}};
    std::optional<Edge> entry;
    std::optional<SurfaceNode> last_water;
    for (int pass = 0; pass < WATER_FLOW_LOOKAHEAD; ++pass) {
        const double here = planar_to(current.x, current.y, goal);
        std::optional<SurfaceNode> choice;
        std::tuple<double, int, int> best_key{};
        for (const auto& dir : CARDINAL) {
            const int nx = current.x + dir[0];
            const int ny = current.y + dir[1];
            if (visited.count({nx, ny})) continue;
            const auto sample = surface(nx, ny, current.position().z, 5, 2, true);
            if (!sample) continue;
            // The edge is tested from the column reached so far, so a blocked crossing further
            // along also turns the walk aside.
            if (blocked.count({current.node(), sample->node()})) continue;
            const double there = planar_to(nx, ny, goal);
            // The small margin stops rounding from counting as progress. The support may change by
            // at most 2 between neighbouring columns.
            if (!(there < here - 1e-6) || std::abs(sample->support_z - current.support_z) > 2)
                continue;
            const std::tuple<double, int, int> key{there, nx, ny};
            if (!choice || key < best_key) {
                choice = sample;
                best_key = key;
            }
        }
        if (!choice) break;
        // Kept from the first pass alone, so it names the crossing the swimmer makes next even
        // when the waypoint ends up many columns away.
        if (pass == 0) entry = Edge{swimmer.node(), choice->node()};
        // Support above the water level means land. Next to the swimmer it is answered with a
        // jump; further out the walk ends at the last water column, and the landing is left to a
        // later call made from there.
        if (choice->support_z < WATER_SUPPORT_Z) {
            if (pass == 0) return step_to(*choice, MovementAffordance::JUMP, entry);
            break;
        }
        current = *choice;
        visited.insert({choice->x, choice->y});
        last_water = choice;
    }
    if (!last_water) return std::nullopt;
    return step_to(*last_water, MovementAffordance::SWIM, entry);
}

// Breadth-first search for the nearest shore by column count, used when neither the goal nor the
// atlas gives a move. It returns just the first step of the path, so the caller asks again after
// moving.
std::optional<RouteStep> SimpleVoxelWorld::bounded_water_search(const SurfaceNode& swimmer,
                                                                const EdgeSet& blocked) const {
    struct Entered {
        std::pair<int, int> from;
        SurfaceNode node;
    };
    std::map<std::pair<int, int>, Entered> entered;
    // The swimmer's column is its own parent. That marks it as visited and gives the walk back
    // from the shore a place to stop.
    entered[{swimmer.x, swimmer.y}] = {{swimmer.x, swimmer.y}, swimmer};
    std::deque<SurfaceNode> queue{swimmer};
    const int expected = expected_support(swimmer.position().z);
    std::optional<std::pair<int, int>> shore;
    int taken = 0;
    // The expansion cap bounds the work in open water. If it is reached before a shore is found,
    // there is no step.
    while (!queue.empty() && taken < MAX_WATER_EXPANSIONS && !shore) {
        const SurfaceNode current = queue.front();
        queue.pop_front();
        ++taken;
        for (const auto& dir : CARDINAL) {
            const int nx = current.x + dir[0];
            const int ny = current.y + dir[1];
            if (entered.count({nx, ny})) continue;
            if (const auto bank = live_dry_bank(nx, ny, expected)) {
                // A blocked column is left out of the entered map on purpose, so another water
                // column can still reach it across a different edge.
                if (blocked.count({current.node(), bank->node()})) continue;
                entered[{nx, ny}] = {{current.x, current.y}, *bank};
                shore = std::pair{nx, ny};
                break;
            }
            const auto sample = surface(nx, ny, current.position().z, 4, 2, true);
            if (!sample || std::abs(sample->support_z - current.support_z) > 2 ||
                blocked.count({current.node(), sample->node()}))
                continue;
            entered[{nx, ny}] = {{current.x, current.y}, *sample};
            if (sample->support_z < WATER_SUPPORT_Z) {
                shore = std::pair{nx, ny};
                break;
            }
            // Water columns alone are queued; land ends the search as soon as it is entered.
            queue.push_back(*sample);
        }
    }
    if (!shore) return std::nullopt;
    // Follows the parents back until the parent is the swimmer. For a swimmer at (5, 5) and a
    // shore at (8, 5) reached through (6, 5) and (7, 5), this stops at (6, 5), and the step is a
    // WALK to that column.
    std::pair<int, int> at = *shore;
    while (entered.at(at).from != std::pair{swimmer.x, swimmer.y}) at = entered.at(at).from;
    const SurfaceNode first = entered.at(at).node;
    const bool dry = first.support_z < WATER_SUPPORT_Z;
    // The first step is dry only when the shore touches the swimmer. A rise of more than 1 is not
    // offered as a jump.
    if (dry && swimmer.support_z - first.support_z > 1) return std::nullopt;
    return step_to(first, dry ? MovementAffordance::JUMP : MovementAffordance::WALK);
}

// Tries the sources in a fixed order: the goal, then the atlas flow, then the bounded search. An
// empty result can also mean that a tall bank is the right way out, and assisted_water_step
// repeats the same tests to answer that case.
std::optional<RouteStep> SimpleVoxelWorld::water_step(const Vector3& position,
                                                      const std::optional<Vector3>& goal,
                                                      const EdgeSet& blocked) const {
    const auto swimmer = swimmer_node(position);
    if (!swimmer) return std::nullopt;
    const int expected = expected_support(swimmer->position().z);
    if (goal) {
        if (const auto preferred = preferred_water_bank(*swimmer, *goal)) {
            const int bx = floor_coordinate(preferred->waypoint.x);
            const int by = floor_coordinate(preferred->waypoint.y);
            const auto bank = live_dry_bank(bx, by, expected);
            // Stopping here matters: otherwise the later stages would lead the swimmer away from a
            // tall bank that lies towards the goal.
            if (bank && !blocked.count({swimmer->node(), bank->node()}) && tall(*bank, *swimmer))
                return std::nullopt;
        }
        if (auto step = goal_directed_water_step(*swimmer, *goal, blocked)) return step;
    }
    if (atlas_) {
        if (const auto route = atlas_->water_route(swimmer->x, swimmer->y)) {
            // One pass is needed for each column plus one for the bank check. With distance 3 and
            // enough lookahead, two passes move through water and the third finds distance 1 and
            // checks the bank.
            const int steps = std::min(WATER_FLOW_LOOKAHEAD, std::max(1, route->distance));
            SurfaceNode current = *swimmer;
            std::optional<SurfaceNode> furthest;
            std::optional<Edge> entry;
            bool flow_blocked = false;
            for (int i = 0; i < steps; ++i) {
                const auto flow = atlas_->water_route(current.x, current.y);
                if (!flow) break;
                if (flow->distance == 1) {
                    // The atlas only names the bank; live_dry_bank confirms that it stands in the
                    // current world. A missing or blocked bank discards the whole flow, including
                    // water columns already accepted, and leaves the choice to the search.
                    const auto bank = live_dry_bank(flow->goal_x, flow->goal_y, expected);
                    if (!bank || blocked.count({current.node(), bank->node()})) {
                        flow_blocked = true;
                        break;
                    }
                    if (current == *swimmer) {
                        if (!tall(*bank, *swimmer)) return step_to(*bank, MovementAffordance::JUMP);
                        return std::nullopt;
                    }
                    // The bank is good but not yet adjacent, so the last water column reached
                    // becomes the waypoint.
                    break;
                }
                // A flow that does not lead to a direct neighbour cannot be followed; the progress
                // made so far is kept.
                if (std::abs(flow->next_x - current.x) + std::abs(flow->next_y - current.y) != 1)
                    break;
                const auto sample =
                    surface(flow->next_x, flow->next_y, swimmer->position().z, 5, 2, true);
                // A poor height match merely ends the walk and keeps what was gained, while a
                // blocked edge below throws the flow away.
                if (!sample || std::abs(sample->support_z - current.support_z) > 2) break;
                if (blocked.count({current.node(), sample->node()})) {
                    flow_blocked = true;
                    break;
                }
                if (!entry) entry = Edge{current.node(), sample->node()};
                if (sample->support_z < WATER_SUPPORT_Z) break;
                furthest = sample;
                current = *sample;
            }
            if (furthest && !flow_blocked)
                return step_to(*furthest, MovementAffordance::WALK, entry);
        }
    }
    return bounded_water_search(*swimmer, blocked);
}

// Last resort of assisted_water_step: any tall neighbour will do, even one that leads away from
// the goal. Without a goal all scores are 0, so the lowest x and then the lowest y decides.
std::optional<RouteStep> SimpleVoxelWorld::adjacent_high_water_bank(
    const SurfaceNode& swimmer, const std::optional<Vector3>& goal, const EdgeSet& blocked) const {
    const int expected = expected_support(swimmer.position().z);
    std::optional<SurfaceNode> best;
    std::tuple<double, int, int> best_key{};
    for (const auto& dir : CARDINAL) {
        const auto bank = live_dry_bank(swimmer.x + dir[0], swimmer.y + dir[1], expected);
        if (!bank || !tall(*bank, swimmer) || blocked.count({swimmer.node(), bank->node()}))
            continue;
        const double score = goal ? planar_to(bank->x, bank->y, *goal) : 0.0;
        const std::tuple<double, int, int> key{score, bank->x, bank->y};
        if (!best || key < best_key) {
            best = bank;
            best_key = key;
        }
    }
    if (!best) return std::nullopt;
    return step_to(*best, MovementAffordance::BUILD_STEP);
}

// Offers a BUILD_STEP for a bank too high to jump. Preferred bank, atlas bank and adjacent bank
// are tried in that order, and the first two match the cases where water_step returns nothing.
std::optional<RouteStep> SimpleVoxelWorld::assisted_water_step(const Vector3& position,
                                                               const std::optional<Vector3>& goal,
                                                               const EdgeSet& blocked) const {
    const auto swimmer = swimmer_node(position);
    if (!swimmer) return std::nullopt;
    const int expected = expected_support(swimmer->position().z);
    if (goal) {
        if (auto preferred = preferred_water_bank(*swimmer, *goal)) {
            const auto bank = live_dry_bank(floor_coordinate(preferred->waypoint.x),
                                            floor_coordinate(preferred->waypoint.y), expected);
            if (bank && !blocked.count({swimmer->node(), bank->node()}) && tall(*bank, *swimmer))
                return preferred;
        }
    }
    if (atlas_) {
        const auto flow = atlas_->water_route(swimmer->x, swimmer->y);
        if (flow && flow->distance == 1) {
            const auto bank = live_dry_bank(flow->goal_x, flow->goal_y, expected);
            if (bank && !blocked.count({swimmer->node(), bank->node()}) && tall(*bank, *swimmer))
                return step_to(*bank, MovementAffordance::BUILD_STEP);
        }
    }
    return adjacent_high_water_bank(*swimmer, goal, blocked);
}

// Gives the cell to fill under a jumping bot so that it lands one cell higher. The bed at 239 must
// be solid and 238 still open.
std::optional<CellTriple> SimpleVoxelWorld::jump_build_cell(const Vector3& position) const {
    const int x = floor_coordinate(position.x);
    const int y = floor_coordinate(position.y);
    if (!in_columns(x, y) || !vxl_) return std::nullopt;
    // The height test asks for the bot to have left the cell: z 235.9 gives 237 and passes, while
    // z 236.0 gives 238 and is refused. A NaN height fails the comparison too.
    if (solid(x, y, 239) && !solid(x, y, 238) && std::floor(position.z + 2.0) < 238.0)
        return CellTriple{x, y, 238};
    return std::nullopt;
}

// Turns a tall bank into a doorway by clearing 235 to 237 and keeping 238 as the floor. The bank
// comes from assisted_water_step, so the same blocked edges apply, and the edge to the dug floor
// is then tested separately.
std::optional<RouteStep> SimpleVoxelWorld::water_bank_breach(const Vector3& position,
                                                             const dig::DigProfile& profile,
                                                             const std::optional<Vector3>& goal,
                                                             const EdgeSet& blocked) const {
    const auto bank = assisted_water_step(position, goal, blocked);
    if (!bank) return std::nullopt;
    const int bx = floor_coordinate(bank->waypoint.x);
    const int by = floor_coordinate(bank->waypoint.y);
    const Node source{floor_coordinate(position.x), floor_coordinate(position.y), WATER_SUPPORT_Z};
    const Node destination{bx, by, 238};
    if (!solid(bx, by, 238) || blocked.count({source, destination})) return std::nullopt;
    std::vector<CellTriple> blocking;
    for (const int z : {235, 236, 237})
        if (solid(bx, by, z)) blocking.push_back({bx, by, z});
    if (profile.swings_per_block() <= 0) return std::nullopt;
    const CellTriple floor{bx, by, 238};
    std::optional<CellTriple> best;
    int best_cover = 0;
    for (const CellTriple& b : blocking) {
        const auto footprint = dig::melee_dig_positions(b, profile.pattern);
        // A swing that would also remove the floor cell is ruled out, since the bot has to stand
        // there afterwards.
        if (std::find(footprint.begin(), footprint.end(), floor) != footprint.end()) continue;
        int cover = 0;
        for (const CellTriple& other : blocking)
            cover += std::find(footprint.begin(), footprint.end(), other) != footprint.end();
        if (cover == 0) continue;
        // The widest cover wins, then the lower cell. If a swing clears three cells in a vertical
        // line, 237 is skipped for touching the floor and 236 covers all three; if it clears one,
        // 237 is chosen.
        if (!best || cover > best_cover ||
            (cover == best_cover && (b[2] > (*best)[2] || (b[2] == (*best)[2] && b > *best)))) {
            best = b;
            best_cover = cover;
        }
    }
    // Also the exit when nothing blocks the column, and the reason best_cover is at least 1 in the
    // division below.
    if (!best) return std::nullopt;
    int worst = 0;
    for (const CellTriple& b : blocking)
        worst = std::max(worst, profile.swings_for_health(block_health(b[0], b[1], b[2])));
    // Rounds up, then charges each round at the toughest cell's price. Three cells with cover 1
    // give 3 rounds, and at 5 swings for the worst cell the plan allows 15; with cover 3 it is one
    // round.
    const int rounds = (int(blocking.size()) + best_cover - 1) / best_cover;
    RouteStep step;
    step.waypoint = {bx + 0.5, by + 0.5, 235.75};
    step.affordance = MovementAffordance::BREACH;
    step.breach = BreachPlan{source,
                             destination,
                             *best,
                             blocking,
                             profile.tool_id,
                             profile.secondary,
                             std::max(0.05, profile.fire_interval),
                             rounds * worst};
    return step;
}

// Collects the crossings from nearby water to its banks. Heights come from a fixed swimming level
// and not from the position, so just the x and y of the argument matter.
EdgeSet SimpleVoxelWorld::water_shore_edges(const Vector3& position, int radius) const {
    radius = std::clamp(radius, 1, 4);
    EdgeSet edges;
    const int cx = floor_coordinate(position.x);
    const int cy = floor_coordinate(position.y);
    const int expected = expected_support(236.75);
    for (int y = cy - radius; y <= cy + radius; ++y) {
        for (int x = cx - radius; x <= cx + radius; ++x) {
            const auto water = surface(x, y, 236.75, 2, 2, true);
            if (!water || water->support_z != WATER_SUPPORT_Z) continue;
            for (const auto& dir : CARDINAL) {
                const auto bank = live_dry_bank(x + dir[0], y + dir[1], expected);
                if (!bank) continue;
                edges.insert({water->node(), bank->node()});
                // The same bank is listed at 238 and 239 as well as at its present top, because
                // digging or building changes the height of its node. 238 is also the destination
                // water_bank_breach checks. Repeats collapse in the set.
                edges.insert({water->node(), Node{bank->x, bank->y, 238}});
                edges.insert({water->node(), Node{bank->x, bank->y, 239}});
            }
        }
    }
    return edges;
}

// Follows each direction for up to four water columns and keeps the best end point. The start may
// be dry, but the columns along the run must be water.
std::optional<RouteStep> SimpleVoxelWorld::roam(const Vector3& position, const Vector3& heading,
                                                const EdgeSet& blocked) const {
    const auto start =
        surface(floor_coordinate(position.x), floor_coordinate(position.y), position.z, 3, 2, true);
    if (!start) return std::nullopt;
    std::optional<RouteStep> best;
    std::tuple<int, double, int, int> best_key{};
    for (int rank = 0; rank < 4; ++rank) {
        const int dx = CARDINAL[rank][0];
        const int dy = CARDINAL[rank][1];
        SurfaceNode previous = *start;
        std::optional<Edge> entry;
        for (int run = 1; run <= 4; ++run) {
            const auto sample =
                surface(previous.x + dx, previous.y + dy, previous.position().z, 2, 3, true);
            if (!sample || sample->support_z != WATER_SUPPORT_Z ||
                blocked.count({previous.node(), sample->node()}))
                break;
            if (!entry) entry = Edge{previous.node(), sample->node()};
            const double alignment = dx * heading.x + dy * heading.y;
            // Runs of 2 or more count alike at first, so heading outranks length except against a
            // dead end. With heading (1, 0), a run of 1 along +x loses to a run of 2 along +y, yet
            // a run of 2 along +x beats a run of 4 along +y.
            const std::tuple<int, double, int, int> key{std::min(run, 2), alignment, run, -rank};
            if (!best || key > best_key) {
                best = step_to(*sample, MovementAffordance::SWIM, entry);
                best_key = key;
            }
            previous = *sample;
        }
    }
    return best;
}

std::optional<RouteStep> SimpleVoxelWorld::water_roam_step(const Vector3& position,
                                                           const Vector3& heading,
                                                           const EdgeSet& blocked) const {
    if (auto step = roam(position, heading, blocked)) return step;
    // If the blocked edges leave no run at all, moving across one is preferred to staying put.
    // With an empty set the second attempt would give the same result, so it is skipped.
    if (!blocked.empty()) return roam(position, heading, {});
    return std::nullopt;
}

// Returns the first and last cell of a straight line to build at the level the bot stands on. The
// bot must be on solid ground, and the line ends before the first cell that is solid, off the map
// or short of headroom.
std::optional<std::pair<CellTriple, CellTriple>> SimpleVoxelWorld::water_bridge_line(
    const Vector3& position, const Vector3& direction, int max_cells,
    std::optional<int> require_landing_within) const {
    const auto step = bridge_step(direction);
    if (!step) return std::nullopt;
    const int x = floor_coordinate(position.x);
    const int y = floor_coordinate(position.y);
    const int level = expected_support(position.z);
    if (!in_columns(x, y) || !solid(x, y, level)) return std::nullopt;
    const auto head_blocked = [&](int cx, int cy) {
        return solid(cx, cy, level - 1) || solid(cx, cy, level - 2) || solid(cx, cy, level - 3);
    };
    if (require_landing_within) {
        // The landing search is separate from the build length. With a gap at x 11 to 13 and
        // ground at 14, a bot at 10 needs a reach of at least 4, while max_cells 2 would still
        // return just 11 to 12.
        const int reach = std::max(1, std::min(128, *require_landing_within));
        bool landing = false;
        for (int i = 1; i <= reach && !landing; ++i) {
            const int cx = x + (*step)[0] * i;
            const int cy = y + (*step)[1] * i;
            if (!in_columns(cx, cy) || head_blocked(cx, cy)) break;
            landing = solid(cx, cy, level);
        }
        if (!landing) return std::nullopt;
    }
    std::vector<CellTriple> cells;
    const int limit = std::max(1, std::min(8, max_cells));
    for (int i = 1; i <= limit; ++i) {
        const int cx = x + (*step)[0] * i;
        const int cy = y + (*step)[1] * i;
        if (!in_columns(cx, cy) || solid(cx, cy, level) || head_blocked(cx, cy)) break;
        cells.push_back({cx, cy, level});
    }
    // Ground directly ahead leaves nothing to build, even though it satisfied the landing test.
    if (cells.empty()) return std::nullopt;
    return std::pair{cells.front(), cells.back()};
}

// Leaves the geometry to shoulder_line and lets it read this world through the callback. The level
// is derived as in water_bridge_line, so both plan at the height the bot stands on.
std::optional<std::pair<CellTriple, CellTriple>> SimpleVoxelWorld::narrow_bridge_shoulder_line(
    const Vector3& position, const Vector3& direction, int max_cells) const {
    return shoulder_line([this](int x, int y, int z) { return solid(x, y, z); }, position,
                         direction, expected_support(position.z), max_cells);
}

}  // namespace kelvarn::bots::nav

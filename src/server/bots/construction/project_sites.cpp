/*
 * Finds places for bot projects: sniper posts, prefab cover, bridges, mines, breaches, decoration
 * and rampart pieces. Each finder first checks the bot and its tools, then tests a small fixed set
 * of candidates against the collision world and returns a `ProjectSite` or nothing; none of them
 * changes the world. `Geometry` supplies the shared walking, sight and body tests, where `added`
 * holds planned blocks that are treated as if already built. Z grows downward, so the cells above
 * a floor at `support_z` have smaller z.
 */
#include "server/bots/construction/project_sites.h"

#include "server/bots/construction/points.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/bots/construction/build_planner.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/data/dig_profiles.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

using nav::SimpleVoxelWorld;
using nav::SurfaceNode;

constexpr std::array<std::pair<int, int>, 4> CARDINALS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Rounds toward minus infinity, so -0.5 falls in cell -1, where a plain cast would give 0. The
// value must be within the range of int, which is why positions go through `finite` first.
int floor_int(double v) {
    return static_cast<int>(std::floor(v));
}

bool has_tool(const PlayerSnapshot& bot, int tool) {
    return std::find(bot.loadout.begin(), bot.loadout.end(), tool) != bot.loadout.end();
}

// Projects start only from firm, dry ground. The finite checks also protect the later conversions
// of these positions to cells.
bool eligible(const PlayerSnapshot& bot) {
    return bot.alive && bot.spawned && bot.grounded && !bot.wade && finite(bot.position) &&
           finite(bot.eye);
}

// The horizontal unit vector between two points; height is ignored. A step of (3, 4) gives (0.6,
// 0.8). Points that coincide in the plane have no direction and give none, which also avoids a
// division by zero.
std::optional<std::pair<double, double>> heading(const Vector3& from, const Vector3& to) {
    if (!finite(from) || !finite(to)) return std::nullopt;
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    if (!(length > 1e-6)) return std::nullopt;
    return std::pair{dx / length, dy / length};
}

// Moves along the heading and at right angles to it, keeping z. With heading (1, 0), forward 2 and
// side 4 the result is (x + 2, y + 4).
Vector3 offset(const Vector3& at, std::pair<double, double> h, double forward, double side) {
    return {at.x + forward * h.first - side * h.second, at.y + forward * h.second + side * h.first,
            at.z};
}

bool in_box(const Cell& c) {
    return c[0] >= 0 && c[0] <= 511 && c[1] >= 0 && c[1] <= 511 && c[2] >= 1 && c[2] <= 238;
}

// The finders' shared geometry over one collision world.
class Geometry {
  public:
    explicit Geometry(const SimpleVoxelWorld& world) : world_(world) {}

    // The range check must come before the conversion to cells.
    std::optional<SurfaceNode> surface_at(const Vector3& position) const {
        if (!finite(position)) return std::nullopt;
        return world_.surface(floor_int(position.x), floor_int(position.y), position.z, 1, 3);
    }

    // Tests the three cells a body fills above this floor: for support 60 they are 59, 58 and 57.
    bool above_added(const SurfaceNode& node, const CellSet& added) const {
        for (int k = 1; k <= 3; ++k)
            if (added.contains({node.x, node.y, node.support_z - k})) return true;
        return false;
    }

    // Whether the bot can walk between two points on one level, with the planned blocks in place.
    // Only the two L-shaped routes are tried, x first and then y first, so a longer way round does
    // not count. Any step up or down fails the route.
    bool walk_clear(const Vector3& start, const Vector3& end, const CellSet& added) const {
        const auto from = surface_at(start);
        const auto to = surface_at(end);
        if (!from || !to) return false;
        if (std::abs(from->x - to->x) + std::abs(from->y - to->y) > MAX_WALK_CELLS) return false;
        for (const bool x_first : {true, false}) {
            SurfaceNode current = *from;
            bool ok = true;
            for (int leg = 0; leg < 2 && ok; ++leg) {
                // With `x_first` the legs run x then y, otherwise y then x.
                const bool along_x = (leg == 0) == x_first;
                while (ok && (along_x ? current.x != to->x : current.y != to->y)) {
                    int nx = current.x;
                    int ny = current.y;
                    if (along_x) {
                        nx += to->x > current.x ? 1 : -1;
                    } else {
                        ny += to->y > current.y ? 1 : -1;
                    }
                    const auto next = world_.surface(nx, ny, current.position().z, 0, 3);
                    // The world lookup knows nothing of planned blocks, so they are tested
                    // separately for each step.
                    if (!next || next->support_z != current.support_z ||
                        above_added(*next, added)) {
                        ok = false;
                    } else {
                        current = *next;
                    }
                }
            }
            // The loop tests only the cells it steps onto, so the starting cell is checked for
            // planned blocks here. When both points share a cell this is the whole test.
            if (ok && current.support_z == to->support_z && current.x == to->x &&
                current.y == to->y)
                return !above_added(*from, added);
        }
        return false;
    }

    // The cardinal directions in which the bot can walk three cells on the level, so from none to
    // four points. The finders use the count to avoid boxing someone in.
    std::vector<Vector3> exits(const Vector3& position, const CellSet& added) const {
        std::vector<Vector3> found;
        for (const auto& [dx, dy] : CARDINALS) {
            const Vector3 point{position.x + 3.0 * dx, position.y + 3.0 * dy, position.z};
            if (walk_clear(position, point, added)) found.push_back(point);
        }
        return found;
    }

    // Whether a planned cell falls in the 3 by 3 by 3 block of cells around a body, which leaves a
    // margin of one cell to each side. A position in cell (10, 20, 57) blocks x 9 to 11, y 19 to
    // 21 and z 57 to 59. The limit has room for the bot ahead of its friends.
    static bool body_overlap(const std::vector<Cell>& cells, const Positions& positions) {
        CellSet blocks;
        for (std::size_t i = 0; i < positions.size() && i < MAX_FRIENDLIES + 1; ++i) {
            const Vector3& p = positions[i];
            if (!finite(p)) continue;
            const int px = floor_int(p.x), py = floor_int(p.y), pz = floor_int(p.z);
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = 0; c <= 2; ++c) blocks.insert({px + a, py + b, pz + c});
        }
        return std::any_of(cells.begin(), cells.end(),
                           [&](const Cell& cell) { return blocks.contains(cell); });
    }

    // Whether sight is free in the world and also past the planned cells. The negated comparison
    // turns away distances that are not numbers.
    bool ray_clear(const Vector3& origin, const Vector3& target, const CellSet& added) const {
        const double d = distance(origin, target);
        if (!(d <= 96.0) || !world_.has_line_of_sight(origin, target)) return false;
        // Samples lie at most a quarter cell apart: 10 cells give 40 steps. The two end points are
        // left out, so a planned cell counts only if it lies between them.
        const int n = std::max(1, static_cast<int>(std::ceil(d * 4.0)));
        for (int k = 1; k < n; ++k) {
            const double t = static_cast<double>(k) / n;
            const Cell point{floor_int(origin.x + (target.x - origin.x) * t),
                             floor_int(origin.y + (target.y - origin.y) * t),
                             floor_int(origin.z + (target.z - origin.z) * t)};
            if (added.contains(point)) return false;
        }
        return true;
    }

    // The columns a body touches with a half width of 0.45. At x 10.5 it covers column 10 alone,
    // at x 10.2 both 9 and 10. This is tighter than `body_overlap`, with no extra margin.
    static std::set<schematics::Column> body_columns(const Positions& positions) {
        std::set<schematics::Column> columns;
        for (std::size_t i = 0; i < positions.size() && i < MAX_FRIENDLIES + 1; ++i) {
            const Vector3& p = positions[i];
            if (!finite(p)) continue;
            for (int x = floor_int(p.x - 0.45); x <= floor_int(p.x + 0.45); ++x)
                for (int y = floor_int(p.y - 0.45); y <= floor_int(p.y + 0.45); ++y)
                    columns.insert({x, y});
        }
        return columns;
    }

    // Held by reference, so the world must outlive this object; the finders only create it as a
    // local.
    const SimpleVoxelWorld& world_;
};

// The bot comes first, so it is kept when the list of friends is cut to its limit.
Positions with_bot(const PlayerSnapshot& bot, const Positions& friends) {
    Positions all{bot.position};
    for (std::size_t i = 0; i < friends.size() && i < MAX_FRIENDLIES; ++i)
        all.push_back(friends[i]);
    return all;
}

Vector3 body_of(const SurfaceNode& node) {
    return node.position();
}

}  // namespace

// Scores up to twelve places around the bot and returns the best from which the lane point can be
// seen. A place must be reachable on the level, unreserved, away from friends and have two exits.
// Too many friends make the search fail rather than be cut short, because the crowding test has to
// cover them all.
std::optional<ProjectSite> find_sniper_outpost(const SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& lane,
                                               const Positions& friendly_positions,
                                               const CellSet& reserved_cells) {
    if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
    const auto h = heading(bot.position, lane);
    if (!h || !eligible(bot)) return std::nullopt;
    if (!has_tool(bot, retail::SNIPER_TOOL) && !has_tool(bot, retail::SNIPER2_TOOL))
        return std::nullopt;
    const double reach = distance(bot.eye, lane);
    if (!(reach >= 12.0 && reach <= 96.0)) return std::nullopt;
    const Geometry g(world);
    // The bot's present eye height is carried over to each candidate, so sight is judged for the
    // posture it has now.
    const Vector3 eye_offset{bot.eye.x - bot.position.x, bot.eye.y - bot.position.y,
                             bot.eye.z - bot.position.z};
    std::optional<ProjectSite> best;
    double best_score = -1e18;
    // Pairs of forward and side steps relative to the lane. The bot's own place comes first and
    // wins ties, since a later candidate must score strictly higher.
    constexpr std::array<std::pair<double, double>, MAX_OUTPOST_CANDIDATES> offsets{{{0, 0},
                                                                                     {0, 3},
                                                                                     {0, -3},
                                                                                     {3, 0},
                                                                                     {-3, 0},
                                                                                     {3, 3},
                                                                                     {3, -3},
                                                                                     {-3, 3},
                                                                                     {-3, -3},
                                                                                     {0, 6},
                                                                                     {0, -6},
                                                                                     {-6, 0}}};
    for (const auto& [forward, side] : offsets) {
        const auto node = g.surface_at(offset(bot.position, *h, forward, side));
        if (!node) continue;
        const Vector3 body = body_of(*node);
        if (!g.walk_clear(bot.position, body, {})) continue;
        bool reserved = false;
        // Covers the floor cell as well as the body space, so the post neither stands on nor fills
        // cells reserved for another project.
        for (int k = 0; k <= 3; ++k)
            if (reserved_cells.contains({node->x, node->y, node->support_z - k})) reserved = true;
        if (reserved) continue;
        bool crowded = false;
        for (std::size_t i = 0; i < friendly_positions.size(); ++i)
            if (distance(friendly_positions[i], body) <= 2.0) crowded = true;
        if (crowded) continue;
        const auto exits = g.exits(body, {});
        if (exits.size() < 2) continue;
        const Vector3 eye{body.x + eye_offset.x, body.y + eye_offset.y, body.z + eye_offset.z};
        if (!g.ray_clear(eye, lane, {})) continue;
        // Counts solid cells two steps away at the height of the feet, one per cardinal direction.
        int walls = 0;
        for (const auto& [dx, dy] : CARDINALS)
            if (world.solid(node->x + 2 * dx, node->y + 2 * dy, node->support_z - 1)) ++walls;
        // Walls dominate: two walls, two exits and a walk of 3 cells score 6 + 0.5 - 0.3 = 6.2,
        // while open ground under the bot with four exits scores 1.0.
        const double score = 3.0 * walls + 0.25 * static_cast<double>(exits.size()) -
                             0.1 * distance(body, bot.position);
        if (score > best_score) {
            best_score = score;
            best =
                ProjectSite{.kind = "outpost", .position = body, .approach = body, .exits = exits};
        }
    }
    return best;
}

// Tries the bot's first three prefabs in four yaws on both sides of the heading and keeps the
// placement that needs the fewest new blocks. Cover goes ahead and to the side, or behind the bot
// with `rear`. A placement must rest against something solid, shield the bot from its own
// direction and leave the shot down the lane and the ways out open.
std::optional<ProjectSite> find_prefab_cover(
    const SimpleVoxelWorld& world, const PlayerSnapshot& bot, const Vector3& lane,
    const std::map<std::string, PrefabGeometry>* geometries, bool rear,
    const Positions& friendly_positions, const CellSet& reserved_cells) {
    if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
    const auto h = heading(bot.position, lane);
    if (!h || !eligible(bot) || !has_tool(bot, retail::PREFAB_TOOL)) return std::nullopt;
    const auto& shapes = geometries != nullptr ? *geometries : world.prefab_geometry();
    const Geometry g(world);
    const Positions bodies = with_bot(bot, friendly_positions);
    std::optional<ProjectSite> best;
    int attempts = 0;
    for (std::size_t p = 0; p < bot.prefabs.size() && p < 3; ++p) {
        const std::string name = text::to_lower(bot.prefabs[p]);
        auto it = shapes.find(name);
        if (it == shapes.end()) continue;
        const PrefabGeometry& geometry = it->second;
        // The bot must own enough blocks for the whole model, even where some of its cells are
        // solid already.
        const std::int64_t limit = std::min<std::int64_t>(128, bot.blocks);
        if (geometry.block_count < 1 || geometry.block_count > limit) continue;
        for (int yaw = 0; yaw < 4; ++yaw) {
            const auto& [low, high] = geometry.bounds_by_yaw[static_cast<std::size_t>(yaw)];
            // Bounds are inclusive, so this asks for at least two layers and at most nine cells in
            // x and y.
            if (high.z - low.z < 1 || high.x - low.x > 8 || high.y - low.y > 8) continue;
            for (const int sign : {-1, 1}) {
                // The count runs over all prefabs, yaws and sides together. When it is used up,
                // the best placement so far still stands.
                if (++attempts > MAX_PREFAB_ATTEMPTS) return best;
                const Vector3 centre = rear ? offset(bot.position, *h, -4.0, 1.0 * sign)
                                            : offset(bot.position, *h, 2.0, 4.0 * sign);
                // Shifts the anchor so that the middle of the turned shape lands on `centre`. With
                // centre 100.2 and bounds 0 to 4 the anchor is 98.
                const int x = static_cast<int>(std::nearbyint(centre.x - (low.x + high.x) / 2.0));
                const int y = static_cast<int>(std::nearbyint(centre.y - (low.y + high.y) / 2.0));
                const auto node = world.surface(x, y, bot.position.z, 1, 3);
                if (!node || world.collision_map() == nullptr ||
                    world.collision_map()->surface_z(x, y) != node->support_z)
                    continue;
                // Puts the lowest layer right on the floor: with support 60 and `high.z` 3 the
                // anchor is 56, and the bottom cells lie at 59.
                const Cell anchor{x, y, node->support_z - high.z - 1};
                const Vector3 anchor_point{static_cast<double>(anchor[0]),
                                           static_cast<double>(anchor[1]),
                                           static_cast<double>(anchor[2])};
                if (distance(anchor_point, bot.eye) > MAX_PROJECT_BUILD_REACH) continue;
                std::vector<Cell> cells;
                bool bad = false;
                for (const VoxelCoordinate& c :
                     geometry.cells_by_yaw[static_cast<std::size_t>(yaw)]) {
                    const Cell cell{anchor[0] + c.x, anchor[1] + c.y, anchor[2] + c.z};
                    if (!in_box(cell) || reserved_cells.contains(cell)) bad = true;
                    cells.push_back(cell);
                }
                if (bad || Geometry::body_overlap(cells, bodies)) continue;
                const CellSet added(cells.begin(), cells.end());
                // Cells that are solid already need no block. A placement made up only of such
                // cells would add nothing and is dropped.
                int fresh = 0;
                for (const Cell& c : cells)
                    if (!world.solid(c[0], c[1], c[2])) ++fresh;
                if (fresh == 0 || !g.ray_clear(bot.eye, lane, added)) continue;
                // One unit down from the position, since z grows downward.
                const Vector3 chest{bot.position.x, bot.position.y, bot.position.z + 1.0};
                // Mirrors the chest through the centre of the cover, so the ray crosses the middle
                // of the shape. From x 10 with the centre at 14 it runs to 18. It must be free now
                // and blocked once the prefab stands, which shows that the prefab itself gives the
                // shelter.
                const Vector3 mirrored{2.0 * centre.x - chest.x, 2.0 * centre.y - chest.y, chest.z};
                if (!g.ray_clear(chest, mirrored, {}) || g.ray_clear(chest, mirrored, added))
                    continue;
                // Collects solid cells that share a face with the prefab but are not part of it.
                // With none, the shape would hang free and the site is refused.
                CellSet supports;
                for (const Cell& c : cells)
                    for (const Cell& f : std::array<Cell, 6>{{{1, 0, 0},
                                                              {-1, 0, 0},
                                                              {0, 1, 0},
                                                              {0, -1, 0},
                                                              {0, 0, 1},
                                                              {0, 0, -1}}}) {
                        const Cell n{c[0] + f[0], c[1] + f[1], c[2] + f[2]};
                        if (n[2] < 0 || n[2] > 239 || added.contains(n)) continue;
                        if (world.solid(n[0], n[1], n[2])) supports.insert(n);
                    }
                if (supports.empty()) continue;
                const auto exits = g.exits(bot.position, added);
                if (exits.size() < 2) continue;
                bool trapped = false;
                // Friends further than 10 cells away are not checked. A nearer one must keep at
                // least one exit.
                for (std::size_t i = 0; i < friendly_positions.size() && i < MAX_FRIENDLIES; ++i)
                    if (distance(friendly_positions[i], bot.position) <= 10.0 &&
                        g.exits(friendly_positions[i], added).empty())
                        trapped = true;
                if (trapped) continue;
                ProjectSite site;
                site.kind = rear ? "rear_cover" : "cover";
                site.position = anchor_point;
                site.approach = bot.position;
                site.exits = exits;
                site.prefab_name = name;
                site.yaw = yaw * std::numbers::pi / 2.0;
                site.cells = cells;
                // The two counts differ where the shape overlaps solid ground: `required_blocks`
                // holds just the new cells, `authored_blocks` the full model.
                site.required_blocks = fresh;
                site.authored_blocks = geometry.block_count;
                site.support_cells.assign(supports.begin(), supports.end());
                site.tool_id = retail::PREFAB_TOOL;
                if (!best || site.required_blocks < best->required_blocks) best = std::move(site);
            }
        }
    }
    return best;
}

// Plans a straight row of blocks over water toward the goal. The row must be affordable and
// unreserved, and end at a bank from which the bot can walk on.
std::optional<ProjectSite> find_bridge_project(const SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& goal,
                                               const CellSet& reserved_cells) {
    const auto h = heading(bot.position, goal);
    if (!h || !eligible(bot) || !has_tool(bot, retail::BLOCK_TOOL)) return std::nullopt;
    // The landing lies one cell past the last block, so 4 blocks allow a landing within 5 cells.
    // More blocks do not raise it above 7.
    const int landing_within = static_cast<int>(std::min<std::int64_t>(7, bot.blocks + 1));
    const auto line =
        world.water_bridge_line(bot.position, {h->first, h->second, 0.0}, 6, landing_within);
    if (!line) return std::nullopt;
    const auto& [first, last] = *line;
    if (first[2] < 1 || first[2] > 238) return std::nullopt;
    // Each comparison gives 1 or 0, so the difference is the sign of the step: -1, 0 or 1.
    int dx = (last[0] > first[0]) - (last[0] < first[0]);
    int dy = (last[1] > first[1]) - (last[1] < first[1]);
    // A bridge of one cell has the same first and last cell and so no direction; the stronger axis
    // of the heading is used.
    if (dx == 0 && dy == 0) {
        if (std::abs(h->first) >= std::abs(h->second)) {
            dx = h->first >= 0 ? 1 : -1;
        } else {
            dy = h->second >= 0 ? 1 : -1;
        }
    }
    // Both ends count: x 10 to 13 makes 4 cells. The row matches the end cells only when the line
    // runs along one axis, because a diagonal step would move x and y together.
    const int count = std::abs(last[0] - first[0]) + std::abs(last[1] - first[1]) + 1;
    std::vector<Cell> cells;
    for (int i = 0; i < count; ++i)
        cells.push_back({first[0] + i * dx, first[1] + i * dy, first[2]});
    const Cell& end = cells.back();
    const auto landing = world.surface(end[0] + dx, end[1] + dy, bot.position.z, 0, 3);
    if (!landing || count > bot.blocks) return std::nullopt;
    for (const Cell& c : cells)
        if (reserved_cells.contains(c)) return std::nullopt;
    const Geometry g(world);
    const Vector3 land = landing->position();
    // The bank must be walkable for two more cells, or the bridge would lead to a dead end.
    const Vector3 far{land.x + 2.0 * dx, land.y + 2.0 * dy, land.z};
    if (!g.walk_clear(land, far, {})) return std::nullopt;
    ProjectSite site;
    site.kind = "bridge";
    site.position = {static_cast<double>(first[0]), static_cast<double>(first[1]),
                     static_cast<double>(first[2])};
    site.approach = bot.position;
    site.exits = {bot.position, far};
    site.cells = cells;
    site.required_blocks = count;
    // The row starts from the bank cell just behind its first block, at the same height.
    site.support_cells = {{first[0] - dx, first[1] - dy, first[2]}};
    site.landing = land;
    site.tool_id = retail::BLOCK_TOOL;
    return site;
}

// Returns the first of five places that fits for a landmine; there is no scoring. The places
// behind the bot, as seen from the lane, are tried before those beside it.
std::optional<ProjectSite> find_mine_approach(const SimpleVoxelWorld& world,
                                              const PlayerSnapshot& bot, const Vector3& lane,
                                              const Positions& friendly_positions,
                                              const CellSet& reserved_cells) {
    if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
    const auto h = heading(bot.position, lane);
    if (!h || !has_tool(bot, retail::LANDMINE_TOOL) || !eligible(bot)) return std::nullopt;
    int stock = 0;
    for (const auto& [tool, count] : bot.deployable_stock)
        if (tool == retail::LANDMINE_TOOL) stock = count;
    if (stock <= 0) return std::nullopt;
    const Geometry g(world);
    for (const auto& [forward, side] :
         std::array<std::pair<double, double>, 5>{{{-7, 0}, {-6, 3}, {-6, -3}, {0, 7}, {0, -7}}}) {
        const auto node = g.surface_at(offset(bot.position, *h, forward, side));
        if (!node) continue;
        const Vector3 body = node->position();
        if (!g.walk_clear(bot.position, body, {})) continue;
        // Both the bot and the place beside the mine need two ways out, so that neither depends on
        // a single path.
        if (g.exits(bot.position, {}).size() < 2 || g.exits(body, {}).size() < 2) continue;
        // The floor cell, its eight neighbours and the two layers below them must all be solid and
        // unreserved.
        bool thick = true;
        for (int a = -1; a <= 1 && thick; ++a)
            for (int b = -1; b <= 1 && thick; ++b)
                for (int c = 0; c <= 2 && thick; ++c) {
                    const Cell cell{node->x + a, node->y + b, node->support_z + c};
                    thick = in_box(cell) && world.solid(cell[0], cell[1], cell[2]) &&
                            !reserved_cells.contains(cell);
                }
        if (!thick) continue;
        // On the upper face of the floor cell, in its middle.
        const Vector3 mine{node->x + 0.5, node->y + 0.5, static_cast<double>(node->support_z)};
        // The bot is not in this list. The offsets themselves keep the mine away from it, the
        // shortest being about 6.7 cells.
        bool near_friend = false;
        for (std::size_t i = 0; i < friendly_positions.size(); ++i)
            if (distance(friendly_positions[i], mine) < 6.0) near_friend = true;
        if (near_friend) continue;
        ProjectSite site;
        site.kind = "mine_approach";
        site.position = mine;
        site.approach = body;
        site.exits = {bot.position};
        site.support_cells = {{node->x, node->y, node->support_z}};
        site.tool_id = retail::LANDMINE_TOOL;
        return site;
    }
    return std::nullopt;
}

// Plans a tunnel through a wall, walking column by column along the main axis toward the lane. It
// tracks which cells the swings would remove and what they cost in time, and succeeds at the first
// opened column with walkable ground behind it. Nothing is dug here.
std::optional<ProjectSite> find_breach_project(const SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& lane,
                                               const CellSet& reserved_cells) {
    const auto h = heading(bot.position, lane);
    if (!h || !eligible(bot)) return std::nullopt;
    const Geometry g(world);
    const auto start = g.surface_at(bot.position);
    // Only the first 16 tools are considered, and the lower bound keeps a shorter loadout within
    // its range.
    std::vector<int> tools(bot.loadout.begin(),
                           bot.loadout.begin() + std::min<std::size_t>(16, bot.loadout.size()));
    const auto profile = dig::best_navigation_dig_profile(tools);
    if (!start || !profile) return std::nullopt;
    int ax = 0, ay = 0;
    if (std::abs(h->first) >= std::abs(h->second)) {
        ax = h->first >= 0 ? 1 : -1;
    } else {
        ay = h->second >= 0 ? 1 : -1;
    }
    // Whole cells only: a lane point 4.7 cells away allows 4 columns, and 6 is the most.
    const int limit = static_cast<int>(
        std::min(6.0, std::hypot(lane.x - bot.position.x, lane.y - bot.position.y)));
    const int s = start->support_z;
    CellSet removed;
    std::vector<Cell> supports;
    std::optional<Cell> first_target;
    Vector3 approach = start->position();
    double work = 0.0;
    for (int d = 1; d <= limit; ++d) {
        const int x = start->x + d * ax;
        const int y = start->y + d * ay;
        // A floor at z 4 or more keeps the three body cells above it at z 1 or more.
        if (x < 1 || x > 510 || y < 1 || y > 510 || s < 4 || s > 238) return std::nullopt;
        // The floor has to go on at the same level below the whole tunnel; a gap or a drop ends
        // the search.
        if (!world.solid(x, y, s)) return std::nullopt;
        supports.push_back({x, y, s});
        std::vector<Cell> blockers;
        // A swing can reach into later columns, so cells it already removes are not counted as
        // blockers again.
        for (int z : {s - 3, s - 2, s - 1})
            if (world.solid(x, y, z) && !removed.contains({x, y, z})) blockers.push_back({x, y, z});
        if (blockers.empty()) {
            const Vector3 body{x + 0.5, y + 0.5, s - nav::PLAYER_SUPPORT_OFFSET};
            // Nothing dug yet means open ground before the wall, so the standing place moves
            // forward with it.
            if (removed.empty()) {
                approach = body;
                continue;
            }
            const auto exit = g.surface_at(body);
            const Vector3 beyond{body.x + 2.0 * ax, body.y + 2.0 * ay, body.z};
            // An opening that leads nowhere is not a breach yet; the search goes on into the next
            // column.
            if (!exit || !g.walk_clear(body, beyond, {})) continue;
            ProjectSite site;
            site.kind = "breach";
            site.position = {(*first_target)[0] + 0.5, (*first_target)[1] + 0.5,
                             (*first_target)[2] + 0.5};
            site.approach = approach;
            site.exits = {start->position(), beyond};
            site.cells.assign(removed.begin(), removed.end());
            site.support_cells = supports;
            site.landing = body;
            site.tool_id = profile->tool_id;
            site.estimated_seconds = work;
            return site;
        }
        // Up to three aim points per column. One swing pattern may clear several blockers at once,
        // and those it clears are dropped before the next aim.
        for (int aim = 0; aim < 3 && !blockers.empty(); ++aim) {
            const auto [target, swings] = world.clearance_target(blockers, s, *profile);
            if (!target || swings <= 0) return std::nullopt;
            const auto footprint = dig::melee_dig_positions(*target, profile->pattern);
            int most = 0;
            for (const Cell& cell : footprint) {
                // A swing that would hit the floor, leave the map or touch a reserved cell ends
                // the whole search, as its side effects cannot be avoided from this aim.
                if (cell[0] < 0 || cell[0] > 511 || cell[1] < 0 || cell[1] > 511 || cell[2] < 1 ||
                    cell[2] > s - 1 || reserved_cells.contains(cell))
                    return std::nullopt;
            }
            for (const Cell& cell : footprint)
                if (world.solid(cell[0], cell[1], cell[2])) removed.insert(cell);
            if (!first_target) first_target = *target;
            // The toughest blocker in the footprint sets the number of swings, because the others
            // fall along the way. At 0.5 s a swing, 4 swings add 2 s to `work`.
            for (const Cell& blocker : blockers)
                if (std::find(footprint.begin(), footprint.end(), blocker) != footprint.end())
                    most = std::max(most, profile->swings_for_health(world.block_health(
                                              blocker[0], blocker[1], blocker[2])));
            work += profile->fire_interval * most;
            if (removed.size() > 64 || work > 8.0) return std::nullopt;
            std::erase_if(blockers, [&](const Cell& c) { return removed.contains(c); });
        }
        if (!blockers.empty()) return std::nullopt;
    }
    return std::nullopt;
}

// Finds a diagonal spot three cells off for a single decorative block. The diagonals keep it out
// of the straight exits, and the first spot that fits is returned.
std::optional<ProjectSite> find_decorative_site(const SimpleVoxelWorld& world,
                                                const PlayerSnapshot& bot,
                                                const Positions& friendly_positions,
                                                const CellSet& reserved_cells) {
    if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
    if (!eligible(bot) || bot.blocks < 1 || !has_tool(bot, retail::BLOCK_TOOL)) return std::nullopt;
    const Geometry g(world);
    const Positions bodies = with_bot(bot, friendly_positions);
    for (const auto& [dx, dy] :
         std::array<std::pair<int, int>, 4>{{{3, 3}, {3, -3}, {-3, 3}, {-3, -3}}}) {
        const auto node = g.surface_at({bot.position.x + dx, bot.position.y + dy, bot.position.z});
        if (!node || !g.walk_clear(bot.position, node->position(), {})) continue;
        const Cell block{node->x, node->y, node->support_z - 1};
        if (reserved_cells.contains(block) || block[2] < 1 || block[2] > 238) continue;
        if (Geometry::body_overlap({block}, bodies)) continue;
        const CellSet added{block};
        // Stricter than the other finders: with the block in place the bot must keep three of its
        // four exits.
        if (g.exits(bot.position, added).size() < 3) continue;
        bool trapped = false;
        // Friends are checked at any distance here, unlike in `find_prefab_cover`, and each must
        // keep an exit.
        for (std::size_t i = 0; i < friendly_positions.size() && i < MAX_FRIENDLIES; ++i)
            if (g.exits(friendly_positions[i], added).empty()) trapped = true;
        if (trapped) continue;
        ProjectSite site;
        site.kind = "decoration";
        site.position = {static_cast<double>(block[0]), static_cast<double>(block[1]),
                         static_cast<double>(block[2])};
        site.approach = bot.position;
        site.exits = g.exits(bot.position, added);
        site.cells = {block};
        site.required_blocks = 1;
        site.support_cells = {{node->x, node->y, node->support_z}};
        site.tool_id = retail::BLOCK_TOOL;
        return site;
    }
    return std::nullopt;
}

namespace {

// One side of the square ring, with the step that leads from it toward the centre.
struct RingSide {
    std::vector<schematics::Column> columns;
    std::pair<int, int> inward;
};

// Walks once round the square and gives each corner to one side only, so no column appears twice.
// With `hw` 2 the sides hold 5, 4, 4 and 3 columns, 16 in all. Neighbours in a list touch each
// other, which lets `find_rampart_segment` cut them into unbroken runs.
std::vector<RingSide> rampart_columns(int cx, int cy, int hw) {
    std::vector<RingSide> sides(4);
    for (int x = cx - hw; x <= cx + hw; ++x) sides[0].columns.push_back({x, cy - hw});
    sides[0].inward = {0, 1};
    for (int y = cy - hw + 1; y <= cy + hw; ++y) sides[1].columns.push_back({cx + hw, y});
    sides[1].inward = {-1, 0};
    for (int x = cx + hw - 1; x >= cx - hw; --x) sides[2].columns.push_back({x, cy + hw});
    sides[2].inward = {0, -1};
    for (int y = cy + hw - 1; y >= cy - hw + 1; --y) sides[3].columns.push_back({cx - hw, y});
    sides[3].inward = {1, 0};
    return sides;
}

}  // namespace

// Lists, for each ring column, the empty cells still needed to bring the wall to `height` cells
// above the plateau floor. Columns that are finished, have no ground near the level or lie at the
// map edge are left out, so an empty result may mean either a complete wall or no plateau.
std::vector<std::pair<schematics::Column, std::vector<int>>> rampart_cells(
    const SimpleVoxelWorld& world, const Vector3& centre, int half_width, int height) {
    std::vector<std::pair<schematics::Column, std::vector<int>>> needs;
    if (!finite(centre)) return needs;
    const auto plateau = world.surface(floor_int(centre.x), floor_int(centre.y), centre.z, 2, 3);
    if (!plateau) return needs;
    const int t = plateau->support_z;
    for (const RingSide& side : rampart_columns(plateau->x, plateau->y, half_width)) {
        for (const auto& [x, y] : side.columns) {
            if (x < 1 || x > 510 || y < 1 || y > 510) continue;
            std::optional<int> floor;
            // Searches downward from three cells above the plateau level, so the first hit is the
            // highest solid cell in that window.
            for (int z = std::max(1, t - 3); z <= std::min(237, t + 3); ++z)
                if (world.solid(x, y, z)) {
                    floor = z;
                    break;
                }
            // Ground three cells or more below the plateau is too deep to build up, and ground at
            // the planned top needs nothing.
            if (!floor || *floor >= t + 3 || *floor <= t - height) continue;
            std::vector<int> cells;
            // Runs from the ground up. With t 60 and height 2, a floor at 60 needs 59 and 58, a
            // floor at 62 needs 61, 60, 59 and 58.
            for (int z = *floor - 1; z >= t - height; --z)
                if (z >= 1 && z <= 237 && !world.solid(x, y, z)) cells.push_back(z);
            if (!cells.empty()) needs.push_back({{x, y}, cells});
        }
    }
    return needs;
}

// Chooses the next short row of rampart blocks for one bot, lower layers before higher ones and
// then the nearest approach. `rampart_cells` says what is missing; this method splits it into runs
// the bot can pay for and reach from inside the ring. The returned site carries no exits.
std::optional<ProjectSite> find_rampart_segment(const SimpleVoxelWorld& world,
                                                const PlayerSnapshot& bot, const Vector3& refuge,
                                                const Positions& friendly_positions,
                                                const CellSet& reserved_cells, int half_width,
                                                int height) {
    if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
    if (!eligible(bot) || !has_tool(bot, retail::BLOCK_TOOL) || bot.blocks < 2 || !finite(refuge))
        return std::nullopt;
    // The same lookup as in `rampart_cells`, so both work on the same ring.
    const auto plateau = world.surface(floor_int(refuge.x), floor_int(refuge.y), refuge.z, 2, 3);
    if (!plateau) return std::nullopt;
    const auto needs = rampart_cells(world, refuge, half_width, height);
    if (needs.empty()) return std::nullopt;
    std::map<schematics::Column, std::set<int>> needed;
    for (const auto& [column, cells] : needs) needed[column].insert(cells.begin(), cells.end());
    // Columns under the bot or a friend are skipped, so no one is built in.
    const auto occupied = Geometry::body_columns(with_bot(bot, friendly_positions));
    const int run_limit = static_cast<int>(std::min<std::int64_t>(RAMPART_MAX_RUN, bot.blocks));
    struct Best {
        int z;
        double approach_distance;
        std::vector<Cell> run;
        Vector3 approach;
    };
    std::optional<Best> best;
    for (const RingSide& side : rampart_columns(plateau->x, plateau->y, half_width)) {
        // Sorted from large z to small, which means from the lowest layer upward.
        std::set<int, std::greater<int>> levels;
        for (const auto& column : side.columns)
            if (auto it = needed.find(column); it != needed.end())
                levels.insert(it->second.begin(), it->second.end());
        for (const int z : levels) {
            std::vector<std::vector<Cell>> runs(1);
            for (const auto& column : side.columns) {
                auto it = needed.find(column);
                // The cell below must be solid already, so each layer waits for the one under it.
                const bool buildable = it != needed.end() && it->second.contains(z) &&
                                       world.solid(column.first, column.second, z + 1) &&
                                       !reserved_cells.contains({column.first, column.second, z}) &&
                                       !occupied.contains(column);
                // A gap closes the current run, while several gaps in a row leave just one empty
                // run behind.
                if (!buildable) {
                    if (!runs.back().empty()) runs.emplace_back();
                    continue;
                }
                // Seven buildable columns with a limit of 3 give runs of 3, 3 and 1.
                if (static_cast<int>(runs.back().size()) >= run_limit) runs.emplace_back();
                runs.back().push_back({column.first, column.second, z});
            }
            for (const auto& run : runs) {
                if (run.empty()) continue;
                const Cell& middle = run[run.size() / 2];
                std::optional<Vector3> approach;
                // Tries to stand two cells inside the wall first, then one, then three. The bot
                // must reach the whole run from there without moving.
                for (const int step : {2, 1, 3}) {
                    const int x = middle[0] + step * side.inward.first;
                    const int y = middle[1] + step * side.inward.second;
                    const auto node = world.surface(x, y, refuge.z, 2, 3);
                    if (!node) continue;
                    const Vector3 body = node->position();
                    const bool reach = std::all_of(run.begin(), run.end(), [&](const Cell& c) {
                        return distance(body, schematics::cell_centre(c)) <=
                               MAX_PROJECT_BUILD_REACH;
                    });
                    if (reach) {
                        approach = body;
                        break;
                    }
                }
                if (!approach) continue;
                const double d = distance(bot.position, *approach);
                // Negating z puts the lower layer first, and distance decides within a layer. On a
                // full tie the earlier run stays.
                if (!best || std::pair{-z, d} < std::pair{-best->z, best->approach_distance})
                    best = Best{z, d, run, *approach};
            }
            // `best` carries over between sides: once one is found, each later side is tried at
            // its lowest layer only.
            if (best) break;
        }
    }
    if (!best) return std::nullopt;
    ProjectSite site;
    site.kind = "rampart";
    site.position = schematics::cell_centre(best->run.front());
    site.approach = best->approach;
    site.cells = best->run;
    site.required_blocks = static_cast<int>(best->run.size());
    // Each block rests on the cell straight below it, which was tested as solid above.
    for (const Cell& c : best->run) site.support_cells.push_back({c[0], c[1], c[2] + 1});
    site.tool_id = retail::BLOCK_TOOL;
    site.estimated_seconds = 2.0;
    return site;
}

}  // namespace kelvarn::bots

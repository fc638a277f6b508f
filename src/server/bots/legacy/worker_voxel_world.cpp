// The terrain half of the legacy worker's voxel world: loading, change batches and the terrain
// probes the brain asks.

#include "server/bots/legacy/worker_voxel_world.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "server/base/logging.h"
#include "server/bots/navigation/bridge_lines.h"
#include "server/bots/navigation/navigation_cache.h"
#include "server/bots/navigation/sight_line.h"

namespace kelvarn::bots::legacy {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

bool in_columns(int x, int y) {
    return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}

// Uses the same 1e-6 limit as heading_of and ignores z, so a purely vertical direction counts as
// none.
bool has_direction(const Vector3& direction) {
    return std::hypot(direction.x, direction.y) > 1e-6;
}

// An exact comparison is enough for results of heading_of, which returns true zeros for a short
// vector.
bool zero(const Vector3& v) {
    return v.x == 0.0 && v.y == 0.0;
}

VoxelCoordinate cell(const nav::BridgeCell& c) {
    return {c[0], c[1], c[2]};
}

// Rounds down for negative values as well: with d = 16, -1 gives -1 where plain division gives 0.
// The divisor has to be positive.
int floor_div(int v, int d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

}  // namespace

// The terrain calls back into solid() through this object's address, so the object must not be
// copied or moved with that query in place. The query reads the map at each call, which lets
// load() swap maps without rebuilding the terrain. The factory is only stored here and runs on
// each load.
WorkerVoxelWorld::WorkerVoxelWorld(NativeNavigatorFactory native)
    : atlas_dirty_(std::size_t(MAP_X) * MAP_Y, 0),
      native_factory_(std::move(native)),
      terrain_([this](int x, int y, int z) { return solid(x, y, z); }),
      planner_(terrain_) {}

// Refills the budget instead of adding to it, so builds left over from one batch are not carried
// into the next. All agents draw on the same budget.
void WorkerVoxelWorld::begin_batch() {
    tile_budget_ = _NATIVE_TILE_BUILDS_PER_BATCH;
}

// Uses the map without checking for it, so callers must hold a loaded one. The low 24 bits of the
// colour are kept and the top byte is forced to 0x80: 0x12345678 is stored as 0x80345678.
void WorkerVoxelWorld::apply_change(const VoxelChange& change) {
    if (change.solid)
        collision_->set_point(change.x, change.y, change.z,
                              (change.color & 0xFFFFFFu) | 0x80000000u);
    else
        collision_->remove_point_nochecks(change.x, change.y, change.z);
}

// Takes the snapshot's versions first, drops everything derived from the old map, then builds the
// new state. If decoding or the atlas fails, the world stays without a map: solid() reports each
// cell as solid and path directions are zero. The new epoch is kept even then, so deltas for it
// are still accepted.
void WorkerVoxelWorld::load(const MapSnapshot& snapshot) {
    map_epoch = snapshot.map_epoch;
    topology_version = snapshot.topology_version;
    // The planner holds a pointer into the atlas, so it has to let go before the atlas is reset
    // below.
    planner_.attach_navigation_atlas(nullptr);
    // Detached before the copy goes, so the grid never reads a freed map.
    tactical_.attach(nullptr);
    collision_.reset();
    native_.reset();
    atlas_.reset();
    cache_hit_ = false;
    // The atlas about to be built matches the new map, so no column starts out stale.
    std::fill(atlas_dirty_.begin(), atlas_dirty_.end(), 0);
    built_tiles_.clear();
    dirty_tiles_.clear();
    last_affordance_.clear();
    tile_budget_ = _NATIVE_TILE_BUILDS_PER_BATCH;

    std::string bytes;
    try {
        bytes = map_snapshot_vxl_bytes(snapshot);
    } catch (const std::exception& error) {
        log().exception(error, "AI worker could not decode navigation VXL");
        return;
    }
    if (bytes.empty()) return;

    try {
        collision_ = std::make_unique<nav::CompactVoxelMap>(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        // Applied before the atlas is built, so the atlas already describes the changed cells and
        // their columns need no dirty mark.
        for (const VoxelChange& change : snapshot.changed_cells) apply_change(change);
        // A changed map never uses the cache file: its atlas is built from the changed copy.
        const bool pristine = snapshot.changed_cells.empty();
        nav::LoadedAtlas loaded =
            nav::load_or_build_atlas(*collision_, bytes, pristine ? snapshot.map_name : "",
                                     pristine ? snapshot.map_directory : "");
        atlas_ = std::move(loaded.atlas);
        cache_hit_ = loaded.from_cache;
        planner_.attach_navigation_atlas(&*atlas_);
    } catch (const std::exception& error) {
        log().exception(error, "AI worker could not load navigation VXL");
        // Rolls back in the same order as above, pointer first and atlas after, so a failure
        // halfway does not leave a map without its atlas.
        planner_.attach_navigation_atlas(nullptr);
        atlas_.reset();
        collision_.reset();
        cache_hit_ = false;
        return;
    }

    try {
        // Throwing here sends a missing factory down the same path as a failing one. The native
        // side is optional: without it the map stays usable and routes come from the search over
        // standing nodes.
        if (!native_factory_) throw std::runtime_error("no native navigation binding");
        std::unique_ptr<NativeNavigator> made = native_factory_();
        if (made && made->ready()) native_ = std::move(made);
    } catch (...) {
        log().warning("Native Recast extension unavailable; using fallback");
    }
    // Reached whether or not the native side came up, but only once the map has loaded.
    tactical_.attach(collision_.get());
}

// Ignores deltas for another map or an older topology; an equal version is accepted. The first
// pass marks columns and works without a map, while the second edits the map and marks the tiles
// and the tactical grid.
void WorkerVoxelWorld::apply(const WorldDelta& delta) {
    if (delta.map_epoch != map_epoch || delta.topology_version < topology_version) return;
    std::vector<std::pair<int, int>> columns;
    std::set<std::pair<int, int>> seen;
    for (const VoxelChange& change : delta.changed_cells) {
        if (!in_columns(change.x, change.y)) continue;
        // The atlas is not rebuilt after a change. A marked column is answered by live probes
        // until the next load clears the mark.
        atlas_dirty_[std::size_t(change.y) * MAP_X + std::size_t(change.x)] = 1;
        // Lists a column once however many of its cells changed, in the order of first change.
        if (seen.insert({change.x, change.y}).second) columns.emplace_back(change.x, change.y);
    }
    planner_.invalidate_water_routes(columns);
    if (!collision_) {
        // The version moves on even without a map, so an older delta arriving later is still
        // refused.
        topology_version = delta.topology_version;
        return;
    }
    for (const VoxelChange& change : delta.changed_cells) {
        apply_change(change);
        const int tx = floor_div(change.x, NATIVE_TILE_COLUMNS);
        const int ty = floor_div(change.y, NATIVE_TILE_COLUMNS);
        // A tile's geometry reaches two columns into its neighbours, so a change near an edge
        // alters them too. The whole block of three by three is marked, clipped to the grid; the
        // marks cost nothing until a corridor needs one of those tiles.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (tx + dx >= 0 && tx + dx < NATIVE_TILES && ty + dy >= 0 &&
                    ty + dy < NATIVE_TILES)
                    dirty_tiles_.insert({tx + dx, ty + dy});
        tactical_.mark_dirty(change.x, change.y);
    }
    topology_version = delta.topology_version;
}

// The bounds are tested before the map is read. Cells above the map (z < 0) count as solid too, so
// upward scans need their own limit if they return cells.
bool WorkerVoxelWorld::solid(int x, int y, int z) const {
    if (!collision_) return true;
    if (!in_columns(x, y) || z < 0 || z >= MAP_Z) return true;
    return collision_->get_solid(x, y, z);
}

std::optional<nav::NavigationContext> WorkerVoxelWorld::navigation_context(
    const Vector3& point) const {
    if (!atlas_) return std::nullopt;
    const int x = floor_cell(point.x);
    const int y = floor_cell(point.y);
    // A changed column gives no context at all instead of one from before the change.
    if (!in_columns(x, y) || atlas_dirty(x, y)) return std::nullopt;
    return atlas_->context(x, y, support_of(point.z));
}

// Answers from the atlas when the column is unchanged, dry and has a single layer, for then there
// is no nearer support to look for. Body height 50 means support 52, so a primary support of 60 is
// accepted with a span of 8 but not with 2. Any other case goes to the full column scan, which
// must give the same kind of answer: dry ground only.
std::optional<StandingNode> WorkerVoxelWorld::_standing_node(int x, int y, double body_z,
                                                             int vertical_span,
                                                             int clearance) const {
    if (atlas_ && in_columns(x, y) && !atlas_dirty(x, y) && atlas_->contains(x, y) &&
        (clearance == 1 || clearance == 2) && std::isfinite(body_z)) {
        const std::size_t i = std::size_t(y) * std::size_t(atlas_->width) + std::size_t(x);
        const int primary = atlas_->primary_support[i];
        if (primary != nav::NO_SUPPORT && !(atlas_->flags[i] & nav::ColumnFlag::WATER) &&
            atlas_->layer_count[i] == 1 &&
            std::abs(primary - support_of(body_z)) <= std::max(0, vertical_span))
            return StandingNode{x, y, primary};
    }
    return terrain_.standing_node(x, y, body_z, false, vertical_span, clearance);
}

bool WorkerVoxelWorld::has_line_of_sight(const Vector3& origin, const Vector3& target) const {
    if (!collision_) return false;
    return nav::sampled_line_of_sight([this](int x, int y, int z) { return solid(x, y, z); },
                                      origin, target, MAX_LINE_OF_SIGHT_STEPS);
}

// Walks the ray in steps of 0.05 and returns the first solid cell. The limit alone ends the walk,
// so it can run past the target, which only gives the direction. Cells off the map count as solid,
// so a ray leaving the map returns the cell where it left.
std::optional<VoxelCoordinate> WorkerVoxelWorld::first_solid_on_line(const Vector3& origin,
                                                                     const Vector3& target,
                                                                     double limit) const {
    const Vector3 d{target.x - origin.x, target.y - origin.y, target.z - origin.z};
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // The negated comparisons also reject NaN, which would slip through a plain "length <= 1e-6".
    if (!collision_ || !(length > 1e-6) || !std::isfinite(length) || !(limit > 0.0))
        return std::nullopt;
    // The cap at 1024 bounds the walk to 20480 samples, even for an infinite limit; a limit of 1.0
    // gives 20.
    const int samples = static_cast<int>(std::ceil(std::min(limit, 1024.0) / 0.05));
    std::optional<VoxelCoordinate> previous;
    for (int i = 1; i <= samples; ++i) {
        const double t = i * 0.05 / length;
        const VoxelCoordinate cell{floor_cell(origin.x + d.x * t), floor_cell(origin.y + d.y * t),
                                   floor_cell(origin.z + d.z * t)};
        // Many samples in a row share a cell, so the map is asked only when the cell changes.
        if (previous && *previous == cell) continue;
        previous = cell;
        if (solid(cell.x, cell.y, cell.z)) return cell;
    }
    return std::nullopt;
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::blocking_cell(const Vector3& point,
                                                               const Vector3& direction) const {
    if (!has_direction(direction)) return std::nullopt;
    const int x = floor_cell(point.x + 0.9 * direction.x);
    const int y = floor_cell(point.y + 0.9 * direction.y);
    const int s = support_of(point.z);
    if (solid(x, y, s - 2)) return VoxelCoordinate{x, y, s - 2};
    if (solid(x, y, s - 1)) return VoxelCoordinate{x, y, s - 1};
    return std::nullopt;
}

// Finds the floor cell to fill so that the body can walk on at its own level. It must stand on
// solid ground, and the cell ahead and the two above it must be open, or there is nothing to
// bridge or no room to pass.
std::optional<VoxelCoordinate> WorkerVoxelWorld::bridge_cell(const Vector3& point,
                                                             const Vector3& direction) const {
    if (!has_direction(direction)) return std::nullopt;
    const int s = support_of(point.z);
    if (!solid(floor_cell(point.x), floor_cell(point.y), s)) return std::nullopt;
    // A unit step of 1.05 along an axis always leaves the own column. A diagonal one may not, and
    // the solid support underfoot then rejects it below.
    const int x = floor_cell(point.x + 1.05 * direction.x);
    const int y = floor_cell(point.y + 1.05 * direction.y);
    if (solid(x, y, s) || solid(x, y, s - 1) || solid(x, y, s - 2)) return std::nullopt;
    return VoxelCoordinate{x, y, s};
}

// Collects floor cells outward from the body's own column until something blocks the way, the map
// ends or the limit is reached. A gap of three gives the first and third cell as the line's ends.
// A single open cell is not a line, so max_cells of 1 gives nothing.
std::optional<CellLine> WorkerVoxelWorld::water_bridge_line(const Vector3& point,
                                                            const Vector3& direction,
                                                            int max_cells) const {
    const auto step = nav::bridge_step(direction);
    if (!step) return std::nullopt;
    const int s = support_of(point.z);
    const int x = floor_cell(point.x);
    const int y = floor_cell(point.y);
    if (!solid(x, y, s)) return std::nullopt;
    std::vector<VoxelCoordinate> cells;
    const int limit = std::clamp(max_cells, 1, 8);
    for (int n = 1; n <= limit; ++n) {
        const int cx = x + (*step)[0] * n;
        const int cy = y + (*step)[1] * n;
        if (!in_columns(cx, cy) || solid(cx, cy, s) || solid(cx, cy, s - 1) || solid(cx, cy, s - 2))
            break;
        cells.push_back({cx, cy, s});
    }
    if (cells.size() < 2) return std::nullopt;
    return CellLine{cells.front(), cells.back()};
}

std::optional<CellLine> WorkerVoxelWorld::narrow_bridge_shoulder_line(const Vector3& point,
                                                                      const Vector3& direction,
                                                                      int max_cells) const {
    const auto line = nav::shoulder_line([this](int x, int y, int z) { return solid(x, y, z); },
                                         point, direction, support_of(point.z), max_cells);
    if (!line) return std::nullopt;
    return CellLine{cell(line->first), cell(line->second)};
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::overhead_block(const Vector3& point) const {
    const int x = floor_cell(point.x);
    const int y = floor_cell(point.y);
    const int s = support_of(point.z);
    // The body fills s - 1 and s - 2, so the scan starts just above it and goes up; with support
    // 60 it tests 57 to 54 and the lowest block wins. The z >= 0 test is needed because solid() is
    // true above the map and would yield a cell that does not exist.
    for (int z = s - 3; z >= s - 6 && z >= 0; --z)
        if (solid(x, y, z)) return VoxelCoordinate{x, y, z};
    return std::nullopt;
}

// Searches the eight neighbouring columns for the shortest fall of at least five cells, deeper
// than the DROP edges of the path search reach. Returns the heading to step off and the standing
// anchor at the landing.
std::optional<std::pair<Vector3, Vector3>> WorkerVoxelWorld::emergency_drop(const Vector3& point,
                                                                            int max_drop) const {
    const int px = floor_cell(point.x);
    const int py = floor_cell(point.y);
    const auto here = terrain_.classify(px, py, point.z, false, 5, 2);
    if (!here) return std::nullopt;
    const int s = here->support_z;
    constexpr int OFFSETS[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                   {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    std::optional<std::pair<Vector3, Vector3>> best;
    int best_fall = 0;
    // An exclusive end, so the + 1 lets a fall of exactly max_drop count: from 60 with 10,
    // landings 65 to 70 are tested. Stopping at the waterbed keeps it from being chosen as a
    // landing.
    const int end = std::min(WATERBED_SUPPORT_Z, s + std::clamp(max_drop, 0, MAP_Z) + 1);
    for (const auto& [dx, dy] : OFFSETS) {
        const int x = px + dx;
        const int y = py + dy;
        if (x < 1 || x >= MAP_X - 1 || y < 1 || y >= MAP_Y - 1) continue;
        // The body has to fit into the neighbouring column at its present height before it can
        // fall there.
        if (solid(x, y, s - 1) || solid(x, y, s - 2)) continue;
        for (int t = s + 5; t < end; ++t) {
            if (!solid(x, y, t) || solid(x, y, t - 1) || solid(x, y, t - 2)) continue;
            const int fall = t - s;
            // The strict comparison keeps the earlier offset on a tie, so a straight step wins
            // over a diagonal one.
            if (!best || fall < best_fall) {
                best = std::pair{heading_of(dx, dy),
                                 Vector3{x + 0.5, y + 0.5, t - PLAYER_STANDING_OFFSET}};
                best_fall = fall;
            }
            break;
        }
    }
    return best;
}

// Looks one and two columns out along each axis for a support higher than the present one, and
// returns that axis with the climb in cells. The caller gets the rise so that it can tell a step
// from a taller wall.
std::optional<std::pair<Vector3, int>> WorkerVoxelWorld::hole_escape(
    const Vector3& point, const Vector3& preferred) const {
    const int px = floor_cell(point.x);
    const int py = floor_cell(point.y);
    const auto here = terrain_.classify(px, py, point.z, false, 5, 2);
    if (!here) return std::nullopt;
    const Vector3 h = heading_of(preferred.x, preferred.y);
    constexpr int AXES[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    std::optional<std::pair<Vector3, int>> best;
    double best_score = 0.0;
    for (const auto& [dx, dy] : AXES) {
        const double alignment = dx * h.x + dy * h.y;
        for (int distance = 1; distance <= 2; ++distance) {
            const auto sample =
                terrain_.classify(px + dx * distance, py + dy * distance, point.z, false, 16, 2);
            if (!sample || sample->water) continue;
            // Smaller z is higher, so a positive rise is a climb; level and lower ground is no way
            // out.
            const int rise = here->support_z - sample->support_z;
            if (rise <= 0) continue;
            // The lowest score wins. One column away with a rise of 4, the preferred side scores 1
            // + 0.6 - 0.35 = 1.25 and the opposite side 1.95. Without a preferred direction the
            // alignment is 0 and only distance and rise count.
            const double score = distance + 0.15 * rise - 0.35 * alignment;
            if (!best || score < best_score) {
                best = std::pair{Vector3{double(dx), double(dy), 0.0}, rise};
                best_score = score;
            }
        }
    }
    return best;
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::jump_build_cell(const Vector3& point) const {
    const int x = floor_cell(point.x);
    const int y = floor_cell(point.y);
    const int s = support_of(point.z);
    // With the block placed, the support becomes s - 1 and the body needs the two cells above it.
    // At s = 3 those are cells 1 and 0, the last that fit under the top of the map.
    if (s <= 2 || !solid(x, y, s) || solid(x, y, s - 1)) return std::nullopt;
    return VoxelCoordinate{x, y, s - 1};
}

// Tests eight bearings at two radii and keeps standing places near the present height from which
// the threat cannot be seen. Only the heading to the best one is returned, and zero when there is
// none.
Vector3 WorkerVoxelWorld::cover_direction(const Vector3& point, const Vector3& threat) const {
    std::optional<Vector3> best;
    double best_score = 0.0;
    for (const double r : {3.0, 5.0}) {
        for (int i = 0; i < 8; ++i) {
            const double a = i * std::numbers::pi / 4.0;
            const int x = floor_cell(point.x + r * std::cos(a));
            const int y = floor_cell(point.y + r * std::sin(a));
            const auto node = _standing_node(x, y, point.z, 2, 2);
            if (!node) continue;
            const Vector3 cover{x + 0.5, y + 0.5, std::get<2>(*node) - PLAYER_STANDING_OFFSET};
            if (has_line_of_sight(cover, threat)) continue;
            const double travel = std::hypot(cover.x - point.x, cover.y - point.y);
            const double separation = std::hypot(cover.x - threat.x, cover.y - threat.y);
            // Travel dominates: being 20 farther from the threat makes up for just 1 more of
            // travel.
            const double score = travel - 0.05 * separation;
            if (!best || score < best_score) {
                best = cover;
                best_score = score;
            }
        }
    }
    if (!best) return {};
    return heading_of(best->x - point.x, best->y - point.y);
}

// Picks the next cell of a low wall toward the threat. With support 60 the first answer is cell
// 59, resting on the floor; once that is filled, the same call gives 58 on top of it. When both
// are filled, the farther distance is tried.
std::optional<VoxelCoordinate> WorkerVoxelWorld::cover_build_cell(const Vector3& point,
                                                                  const Vector3& threat) const {
    const Vector3 h = heading_of(threat.x - point.x, threat.y - point.y);
    // A threat straight above or below gives no bearing to build along.
    if (zero(h)) return std::nullopt;
    const int s = support_of(point.z);
    for (const double d : {1.35, 1.85}) {
        const int x = floor_cell(point.x + d * h.x);
        const int y = floor_cell(point.y + d * h.y);
        if (!solid(x, y, s - 1) && solid(x, y, s)) return VoxelCoordinate{x, y, s - 1};
        if (solid(x, y, s - 1) && !solid(x, y, s - 2)) return VoxelCoordinate{x, y, s - 2};
    }
    return std::nullopt;
}

std::optional<CellLine> WorkerVoxelWorld::cover_build_line(const Vector3& point,
                                                           const Vector3& threat) const {
    const Vector3 h = heading_of(threat.x - point.x, threat.y - point.y);
    if (zero(h)) return std::nullopt;
    const int s = support_of(point.z);
    // The wall stands across the line to the threat.
    const bool along_y = std::abs(h.x) >= std::abs(h.y);
    // The preference runs from the outer loop inward: farther before nearer, then the bottom row
    // before the second, then five cells before three. A full bottom row thus leads a later call
    // to the row above it.
    for (const double d : {1.85, 1.35}) {
        const int cx = floor_cell(point.x + d * h.x);
        const int cy = floor_cell(point.y + d * h.y);
        for (const int z : {s - 1, s - 2}) {
            for (const int length : {5, 3}) {
                // Integer halves keep the wall centred on the line to the threat: 5 gives offsets
                // -2 to 2, and 3 gives -1 to 1.
                const int half = length / 2;
                bool ok = true;
                for (int k = -half; k <= half && ok; ++k) {
                    const int x = along_y ? cx : cx + k;
                    const int y = along_y ? cy + k : cy;
                    // Each cell must be open and rest on a solid one, so a single hole or bump
                    // rejects this length and the shorter wall is tried.
                    ok = !solid(x, y, z) && solid(x, y, z + 1);
                }
                if (!ok) continue;
                if (along_y) return CellLine{{cx, cy - half, z}, {cx, cy + half, z}};
                return CellLine{{cx - half, cy, z}, {cx + half, cy, z}};
            }
        }
    }
    return std::nullopt;
}

}  // namespace kelvarn::bots::legacy

// Surface queries and spawn placement of WorldManager.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <thread>

#include "server/base/logging.h"
#include "server/world/world_manager.h"

namespace kelvarn::world {
namespace {

// Answers height and solidity questions about columns and uses them to find, check and repair
// player positions. Heights grow downwards: z 0 is the top of the map and 239 the bottom row.
// get_height caches each column's surface and _safe_spawn_column remembers its terrain verdicts,
// so forget_surface has to run after a terrain change or both go stale. _get_spawn_candidates
// keeps one list per team, built from spawn zones or else from sampled terrain. get_spawn_point
// shuffles that list and tests each pick again with spawn_candidate_position, then falls back to a
// ring search and at last to a dry column.
Logger logger() {
    return get_logger("server.world_manager");
}

// Static initialisation runs on the process's main thread.
const std::thread::id MAIN_THREAD = std::this_thread::get_id();

// Half a block more than PLAYER_STANDING_POS_ABOVE_GROUND, so a spawned player starts just above
// the floor. Over a floor at z 62 the eye point is 59.25, and the body probes at 59.25, 60.25 and
// 61.25 fall in the three cells above the floor.
constexpr double SPAWN_ABOVE_SUPPORT = 2.75;

bool column_in_map(int x, int y) {
    return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y;
}
// Leaves out the outermost columns, so a test that reads the eight neighbours of a core column
// stays inside the map.
bool column_in_core(int x, int y) {
    return x >= 1 && x <= 510 && y >= 1 && y <= 510;
}

// As a script prints a tuple of reals: each in its shortest form, "(10.5, 10.0, 59.25)".
std::string position_text(const Position& p) {
    return format_log_message("(%s, %s, %s)", {p[0], p[1], p[2]});
}

// Calls visit(dx, dy) for the ring of Chebyshev radius r, dx outermost from -r to r and dy
// inside, ascending; stops when visit returns true.
template <class Visit>
bool walk_ring(int r, Visit visit) {
    // The order is part of the result for callers that stop at the first hit. Radius 0 visits the
    // centre once; radius 1 visits 3 + 2 + 3 = 8 offsets, starting at (-1, -1).
    for (int dx = -r; dx <= r; ++dx) {
        if (std::abs(dx) == r) {
            for (int dy = -r; dy <= r; ++dy) {
                if (visit(dx, dy)) return true;
            }
        } else {
            if (visit(dx, -r)) return true;
            if (r != 0 && visit(dx, r)) return true;
        }
    }
    return false;
}

}  // namespace

// Pauses a worker-thread scan 1 ms every 2 ms so the event loop keeps running.
void WorldManager::pace_scan() {
    // The main thread never sleeps here, so a scan that runs there goes through without pauses.
    if (std::this_thread::get_id() == MAIN_THREAD) return;
    const auto now = std::chrono::steady_clock::now();
    // A zero mark means no time slice has begun, so the first call starts one instead of sleeping.
    if (pace_mark_ == std::chrono::steady_clock::time_point{}) pace_mark_ = now;
    if (now - pace_mark_ >= std::chrono::milliseconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pace_mark_ = std::chrono::steady_clock::now();
    }
}

int WorldManager::get_height(int x, int y) {
    if (!state_->map || !column_in_map(x, y)) return 239;
    auto& cache = state_->surface_cache;
    // The table is allocated at the first query. A height read once is served from here until
    // forget_surface resets it.
    if (cache.empty()) cache.assign(std::size_t{MAP_X} * MAP_Y, SURFACE_UNREAD);
    std::int16_t& cached = cache[static_cast<std::size_t>(y) * MAP_X + static_cast<std::size_t>(x)];
    if (cached != SURFACE_UNREAD) return cached;
    int z = state_->map->surface_z(x, y);
    // An empty column gets the same height as the waterbed, so is_water_column is true for it and
    // no spawn test accepts it as dry.
    if (z >= MAP_Z) z = 239;
    cached = static_cast<std::int16_t>(z);
    return z;
}

namespace {

// Columns as far as this from a changed one read it in their spawn column test (the roof
// samples lie farthest).
constexpr int SPAWN_TEST_REACH = 16;

}  // namespace

void WorldManager::forget_surface(int x, int y) {
    if (!column_in_map(x, y)) return;
    auto& cache = state_->surface_cache;
    if (!cache.empty())
        cache[static_cast<std::size_t>(y) * MAP_X + static_cast<std::size_t>(x)] = SURFACE_UNREAD;
    // Every terrain change passes here, as the surface cache needs: so does the memo's.
    auto& memo = state_->spawn_column_memo;
    if (memo.empty()) return;
    // The square of columns whose verdict may have read this one, cut off at the map's edges. A
    // change at (100, 5) clears x 84 to 116 in rows 0 to 21. SPAWN_TEST_REACH must grow with the
    // farthest column that _spawn_column_terrain_clear reads.
    const int x0 = std::max(0, x - SPAWN_TEST_REACH),
              x1 = std::min(MAP_X - 1, x + SPAWN_TEST_REACH);
    const int y0 = std::max(0, y - SPAWN_TEST_REACH),
              y1 = std::min(MAP_Y - 1, y + SPAWN_TEST_REACH);
    for (int row = y0; row <= y1; ++row) {
        const auto start = memo.begin() + static_cast<std::ptrdiff_t>(row) * MAP_X + x0;
        std::fill(start, start + (x1 - x0 + 1), std::uint8_t{0});
    }
}

bool WorldManager::is_water_column(int x, int y) {
    return get_height(x, y) > Z_ABOVE_WATERPLANE;
}

bool WorldManager::clipbox(double x, double y, double z) const {
    // Written as a negated range so that a NaN x or y also counts as blocked, like a point beside
    // the map.
    if (!(x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y)) return true;
    // Above the map is open sky, minus infinity included. This comes before the finite test, which
    // blocks NaN and plus infinity and keeps them out of the integer cast.
    if (z < 0) return false;
    if (!std::isfinite(z)) return true;
    int c = static_cast<int>(std::floor(z));
    if (c >= MAP_Z) return true;
    // The bottom row answers with the row above it. Where 239 is the only solid cell of a column,
    // a point at z 239.5 is therefore not blocked, and body_supported finds no floor there.
    if (c == 239) c = 238;
    return get_solid(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), c);
}

bool WorldManager::_player_body_is_clear(double x, double y, double z) const {
    static constexpr std::array<std::array<double, 2>, 9> PROBES{
        {{0, 0},
         {PLAYER_RADIUS, 0},
         {-PLAYER_RADIUS, 0},
         {0, PLAYER_RADIUS},
         {0, -PLAYER_RADIUS},
         {PLAYER_RADIUS, PLAYER_RADIUS},
         {PLAYER_RADIUS, -PLAYER_RADIUS},
         {-PLAYER_RADIUS, PLAYER_RADIUS},
         {-PLAYER_RADIUS, -PLAYER_RADIUS}}};
    // Within the map, a probe's answer depends on its column alone, and at a column centre all
    // nine probes share one column: each column is tested once.
    std::array<std::array<int, 2>, PROBES.size()> tested{};
    std::size_t columns = 0;
    for (const auto& p : PROBES) {
        const double px = x + p[0], py = y + p[1];
        // A body that reaches over the map's edge is refused: at x 0.3 one probe lies at -0.15.
        // The same negated form refuses NaN.
        if (!(px >= 0 && px < MAP_X && py >= 0 && py < MAP_Y)) return false;
        const std::array<int, 2> column{static_cast<int>(std::floor(px)),
                                        static_cast<int>(std::floor(py))};
        if (std::find(tested.begin(), tested.begin() + columns, column) !=
            tested.begin() + columns) {
            continue;
        }
        tested[columns++] = column;
        // The eye point and one and two blocks below it, which covers the three cells a standing
        // body fills.
        for (double dz : {0.0, 1.0, 2.0}) {
            if (clipbox(px, py, z + dz)) return false;
        }
    }
    return true;
}

// Looks for a solid cell from standing height down to 0.75 below it. At eye height 59.25 the
// samples are 61.5, 61.75, 62.0 and 62.25, so a floor at 62 is met by the third. The probes reach
// only 0.3375 sideways, so a body that overlaps a ledge by its outer rim alone is not supported.
// clipbox also reports points beside the map as solid, which is why the caller tests the body
// first.
bool WorldManager::body_supported(double x, double y, double z) const {
    constexpr double r = PLAYER_RADIUS * 0.75;
    static constexpr std::array<std::array<double, 2>, 5> PROBES{
        {{0, 0}, {r, 0}, {-r, 0}, {0, r}, {0, -r}}};
    for (const auto& p : PROBES) {
        for (double s : {0.0, 0.25, 0.5, 0.75}) {
            if (clipbox(x + p[0], y + p[1], z + PLAYER_STANDING_POS_ABOVE_GROUND + s)) return true;
        }
    }
    return false;
}

double WorldManager::shifted_zone_z(const MapZone& zone) const {
    // The z extents of a zone are offsets from this height, not from zone.z, because the loaded
    // map may be shifted against the heights in its metadata.
    return zone.z + (state_->map ? state_->map->source_z_shift() : 0);
}

// Bounds are inclusive, and where zones overlap the earlier one in the list wins. The pointer
// points into `zones`, so it lasts only as long as that vector is unchanged.
const MapZone* WorldManager::_zone_at(const std::vector<MapZone>& zones, int x, int y) {
    for (const MapZone& zone : zones) {
        const auto b = zone.xy_bounds();
        if (b[0] <= x && x <= b[1] && b[2] <= y && y <= b[3]) return &zone;
    }
    return nullptr;
}

bool WorldManager::spawn_position_is_safe(const Position& p, std::optional<int> team) {
    for (double v : p) {
        if (!std::isfinite(v)) return false;
    }
    // Negative heights pass because a body may be partly above the map; the support test below
    // still demands a floor within reach.
    if (!(p[0] >= 0 && p[0] < MAP_X && p[1] >= 0 && p[1] < MAP_Y && p[2] >= -240 && p[2] < 240)) {
        return false;
    }
    if (!state_->map) return false;
    const int cx = static_cast<int>(std::floor(p[0]));
    const int cy = static_cast<int>(std::floor(p[1]));
    // A water column is refused unless one of this team's zombie_spawn_area zones covers it.
    // Without a team it is always refused.
    if (is_water_column(cx, cy)) {
        if (!team) return false;
        bool admitted = false;
        for (const MapZone& zone : state_->metadata.zones("spawn", *team)) {
            const auto b = zone.xy_bounds();
            if (zone.item == "zombie_spawn_area" && b[0] <= cx && cx <= b[1] && b[2] <= cy &&
                cy <= b[3]) {
                admitted = true;
            }
        }
        // body_supported cannot see the waterbed, since clipbox reads row 239 as 238, so depth is
        // compared directly. The eye point must be at z 235 or lower: a spawn over floor 239 is at
        // 236.25 and passes.
        return admitted && _player_body_is_clear(p[0], p[1], p[2]) &&
               p[2] + PLAYER_STANDING_POS_ABOVE_GROUND >= 238 - 0.75;
    }
    return _player_body_is_clear(p[0], p[1], p[2]) && body_supported(p[0], p[1], p[2]);
}

// Takes the closest passing column of the first ring that has one. Rings are square, so this is
// not strictly the nearest overall: a corner of ring 3 at squared distance 18 is found before a
// column of ring 4 at 16. x and y must be finite, which sanitize_spawn_point checks before
// calling.
std::optional<Position> WorldManager::_nearest_safe_spawn_point(double x, double y, int search) {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    for (int r = 0; r <= search; ++r) {
        std::vector<std::array<double, 3>> ring;  // (distance², x, y)
        walk_ring(r, [&](int dx, int dy) {
            const int px = cx + dx, py = cy + dy;
            if (column_in_core(px, py)) {
                const double ex = px + 0.5 - x, ey = py + 0.5 - y;
                ring.push_back({ex * ex + ey * ey, double(px), double(py)});
            }
            return false;
        });
        // Sorts by distance, then x, then y, so equal distances give the same choice every time.
        std::sort(ring.begin(), ring.end());
        for (const auto& c : ring) {
            const int px = static_cast<int>(c[1]), py = static_cast<int>(c[2]);
            if (_safe_spawn_column(px, py, nullptr, true)) {
                return Position{px + 0.5, py + 0.5, get_height(px, py) - SPAWN_ABOVE_SUPPORT};
            }
        }
    }
    return std::nullopt;
}

Position WorldManager::sanitize_spawn_point(const Position& position, int team, int local_search) {
    if (spawn_position_is_safe(position, team)) return position;
    std::optional<Position> result;
    // A non-finite x or y names no column to search from and goes straight to the team's spawn. A
    // bad z alone does not matter, as the search takes its height from the terrain.
    if (std::isfinite(position[0]) && std::isfinite(position[1])) {
        result = _nearest_safe_spawn_point(position[0], position[1], local_search);
    }
    if (!result) result = get_spawn_point(team);
    logger().warning(
        "Relocated invalid spawn on %s for team %s: %s -> %s",
        state_->map_name.empty() || !state_->map ? std::string("<unloaded>") : state_->map_name,
        team, position_text(position), position_text(*result));
    return *result;
}

Position WorldManager::dry_ground_anchor(double x, double y, int search) {
    auto p = dry_surface_anchor(x, y, search);
    p[2] -= PLAYER_STANDING_POS_ABOVE_GROUND;
    return p;
}

Position WorldManager::dry_surface_anchor(double x, double y, int search) {
    // The clamp comes before the integer cast so that a huge coordinate cannot overflow it. One
    // million is still far outside the map, so such a point simply finds no column.
    const double tx = std::isfinite(x) ? std::clamp(std::trunc(x), -1e6, 1e6) : 0.0;
    const double ty = std::isfinite(y) ? std::clamp(std::trunc(y), -1e6, 1e6) : 0.0;
    const int cx = static_cast<int>(tx), cy = static_cast<int>(ty);
    std::optional<Position> found;
    for (int r = 0; r <= search && !found; ++r) {
        // The first dry column in walk order wins, not the closest of the ring: with (-1, -1) and
        // (1, 0) both dry, the corner (-1, -1) is taken.
        walk_ring(r, [&](int dx, int dy) {
            const int px = cx + dx, py = cy + dy;
            if (!column_in_map(px, py)) return false;
            const int s = get_height(px, py);
            if (s <= Z_ABOVE_WATERPLANE) found = Position{px + 0.5, py + 0.5, double(s)};
            return found.has_value();
        });
    }
    if (found) return *found;
    // With no dry column in reach, the caller's x and y come back unchanged with the surface of
    // their own column. The result is therefore no proof of dry ground.
    return {x, y, double(get_height(cx, cy))};
}

Rect WorldManager::_spawn_region(int team) const {
    auto it = state_->metadata.fallback_spawn_regions.find(team);
    if (it != state_->metadata.fallback_spawn_regions.end()) return it->second;
    // A team without a region of its own gets the middle 129 by 129 columns of the map.
    return {192, 192, 320, 320};
}

bool WorldManager::_safe_spawn_column(int x, int y, const MapZone* zone, bool reject_roofs) {
    if (!column_in_core(x, y)) return false;
    const int s = get_height(x, y);
    if (s > Z_ABOVE_WATERPLANE) return false;
    // The zone's height limits are checked before the memo is read, because the memo holds terrain
    // verdicts only and is shared by all zones.
    if (zone != nullptr) {
        const double zz = shifted_zone_z(*zone);
        if (!(zz + zone->extents[4] <= s && s <= zz + zone->extents[5])) return false;
    }
    auto& memo = state_->spawn_column_memo;
    if (memo.empty()) memo.assign(std::size_t{MAP_X} * MAP_Y, 0);
    std::uint8_t& entry = memo[static_cast<std::size_t>(y) * MAP_X + static_cast<std::size_t>(x)];
    // Each kind of test has a known bit with its safe bit just above: 1 and 2 without the roof
    // test, 4 and 8 with it. An entry of 0b1100 answers a query with the roof test, while one
    // without it still runs and adds its own bits.
    const std::uint8_t known = reject_roofs ? 0b0100 : 0b0001;
    const auto safe = static_cast<std::uint8_t>(known << 1);
    if ((entry & known) != 0) return (entry & safe) != 0;
    // `entry` stays a valid reference across this call, since the terrain test may allocate the
    // surface cache but never touches the memo. Keep it that way if the test grows.
    const bool clear = _spawn_column_terrain_clear(x, y, s, reject_roofs);
    entry = static_cast<std::uint8_t>(entry | known | (clear ? safe : 0));
    return clear;
}

bool WorldManager::_spawn_column_terrain_clear(int x, int y, int s, bool reject_roofs) {
    int lo = s, hi = s;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            const int n = get_height(x + dx, y + dy);
            if (n > Z_ABOVE_WATERPLANE) return false;
            lo = std::min(lo, n);
            hi = std::max(hi, n);
        }
    }
    // The nine surfaces may differ by two blocks in total, not two from the centre: with the
    // centre at 60, neighbours at 59 and 61 pass, but 59 and 62 together fail.
    if (hi - lo > 2) return false;
    // Up to eight cells below the surface must be solid, which turns down thin floors and hollow
    // ground. The check ends at the bottom of the map, so a surface at 235 needs only 236 to 239.
    for (int z = s + 1; z <= s + 8 && z < MAP_Z; ++z) {
        if (!get_solid(x, y, z)) return false;
    }
    if (reject_roofs) {
        std::array<int, 16> samples{};
        std::size_t count = 0;
        // Eight directions at two distances give at most 16 samples, the size of the array.
        // Samples beside the map or over water are left out.
        for (int r : {8, 16}) {
            for (int a = -1; a <= 1; ++a) {
                for (int b = -1; b <= 1; ++b) {
                    if (a == 0 && b == 0) continue;
                    const int px = x + a * r, py = y + b * r;
                    if (!column_in_map(px, py)) continue;
                    const int h = get_height(px, py);
                    if (h <= Z_ABOVE_WATERPLANE) samples[count++] = h;
                }
            }
        }
        if (count > 0) {
            // The value at the three-quarter rank, as a full sort would place it.
            const auto rank = samples.begin() + static_cast<std::ptrdiff_t>(count * 3 / 4);
            std::nth_element(samples.begin(), rank, samples.begin() + count);
            // A larger height is lower ground, so this refuses a column when about a quarter or
            // more of the samples lie over four blocks below it. With s 50, twelve samples at 51
            // and four at 62, rank 12 reads 62 and the column counts as a roof. With no samples
            // the test is passed.
            if (*rank - s > 4) return false;
        }
    }
    return _player_body_is_clear(x + 0.5, y + 0.5, s - SPAWN_ABOVE_SUPPORT);
}

// Floods through air from the given cell, face to face, and calls the space sealed when it runs
// out of new cells. The start is taken to be air and is not checked. Cells outside the map act as
// walls.
bool WorldManager::sealed_air_pocket(int x, int y, int z) const {
    std::vector<Cell> stack{{x, y, z}};
    std::set<Cell> seen{{x, y, z}};
    static constexpr std::array<Cell, 6> FACES{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}}};
    while (!stack.empty()) {
        const Cell c = stack.back();
        stack.pop_back();
        for (const Cell& o : FACES) {
            const Cell n{c.x + o.x, c.y + o.y, c.z + o.z};
            if (!in_map(n.x, n.y, n.z) || get_solid(n.x, n.y, n.z) || seen.contains(n)) continue;
            seen.insert(n);
            // Bounds the cost in open terrain: a space of 64 cells can still be sealed, while the
            // 65th cell ends the flood as open.
            if (seen.size() > 64) return false;
            stack.push_back(n);
        }
    }
    return true;
}

namespace {
// The heights, both inclusive, in which an air run must begin for its floor to belong to a zone.
// `top` may be negative, so users clamp it to 0.
struct DropRange {
    int top;
    int bottom;
};
}  // namespace

static DropRange drop_range(const MapZone& zone, double zz) {
    const int top = static_cast<int>(std::floor(zz + zone.extents[4]));
    double bottom = zz + zone.extents[5];
    // Where a spawn area reaches further down than up, its lower limit becomes the mirror of its
    // upper one. With the zone at 100 and extents -10 and 40, the range is 90 to 110 rather than
    // 90 to 140.
    if (zone.item.ends_with("spawn_area") && zone.extents[5] > -zone.extents[4]) {
        bottom = zz - zone.extents[4];
    }
    return {top, static_cast<int>(std::min(239.0, std::ceil(bottom)))};
}

std::vector<int> WorldManager::zone_floor_levels(const MapZone& zone, int x, int y) {
    const DropRange range = drop_range(zone, shifted_zone_z(zone));
    std::vector<int> floors;
    std::optional<int> air_start;
    // Scans past the lower limit on purpose: only the start of an air run must be in range, not
    // its floor. For range 90 to 110, air from 100 to 119 yields the floor at 120.
    for (int z = std::max(0, range.top); z <= 239; ++z) {
        if (!get_solid(x, y, z)) {
            if (!air_start) air_start = z;
            continue;
        }
        if (air_start && *air_start <= range.bottom) floors.push_back(z);
        air_start.reset();
        // An air run after this cell would begin below the range, so no further floor can count.
        if (z >= range.bottom) break;
    }
    return floors;
}

// Tests one floor against the terrain as it is now. It runs both when candidates are collected and
// when a stored one is about to be used, as the ground may have changed in between.
bool WorldManager::floor_test(const MapZone& zone, int x, int y, int f) {
    if (!column_in_core(x, y) || !(f > 0 && f < 240) || !get_solid(x, y, f)) return false;
    const bool water = zone.item == "zombie_spawn_area";
    if (f > Z_ABOVE_WATERPLANE && !water) return false;
    const DropRange range = drop_range(zone, shifted_zone_z(zone));
    if (get_solid(x, y, f - 1) || f - 1 < range.top) return false;
    // Climbs to the start of the air run, but no higher than the zone's top, to apply the same
    // range rule as zone_floor_levels.
    int highest_air = f - 1;
    while (highest_air - 1 >= std::max(0, range.top) && !get_solid(x, y, highest_air - 1)) {
        --highest_air;
    }
    if (highest_air > range.bottom) return false;
    for (int k = 1; k <= 3; ++k) {
        if (get_solid(x, y, f - k)) return false;
    }
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (dx == 0 && dy == 0) continue;
            // Each neighbouring column needs something solid between three above and two below the
            // floor, for floor 62 the cells 59 to 64. This turns down floors beside a deeper drop;
            // a wall satisfies it as well as ground.
            bool any = false;
            for (int z = f - 3; z <= f + 2 && !any; ++z) any = get_solid(x + dx, y + dy, z);
            if (!any) return false;
        }
    }
    if (!_player_body_is_clear(x + 0.5, y + 0.5, f - SPAWN_ABOVE_SUPPORT)) return false;
    // A floor that is the column's surface needs no flood. One under cover is accepted only if its
    // air connects to more than 64 cells, so nobody spawns walled in.
    return get_height(x, y) == f || !sealed_air_pocket(x, y, f - 1);
}

std::vector<SpawnCandidate> WorldManager::zone_candidates(const MapZone& zone) {
    std::vector<SpawnCandidate> out;
    const auto b = zone.xy_bounds();
    for (int x = std::max(1, b[0]); x <= std::min(510, b[1]); ++x) {
        for (int y = std::max(1, b[2]); y <= std::min(510, b[3]); ++y) {
            pace_scan();
            // No roof test inside a zone: a zone placed on top of a building keeps its columns.
            // Its candidates must be revalidated the same way.
            const bool column_ok = _safe_spawn_column(x, y, &zone, false);
            if (column_ok) out.push_back({x, y, std::nullopt});
            const int surface = get_height(x, y);
            for (int f : zone_floor_levels(zone, x, y)) {
                // The surface is already listed as a column candidate, so listing it again as a
                // floor would double its chance of being drawn.
                if (column_ok && f == surface) continue;
                if (floor_test(zone, x, y, f)) out.push_back({x, y, f});
            }
        }
    }
    return out;
}

std::vector<SpawnCandidate> WorldManager::team_zone_candidates(int team) {
    const auto& zones = state_->metadata.zones("spawn", team);
    std::vector<SpawnCandidate> water, all;
    for (const MapZone& zone : zones) {
        auto c = zone_candidates(zone);
        if (zone.item == "zombie_spawn_area") water.insert(water.end(), c.begin(), c.end());
        all.insert(all.end(), c.begin(), c.end());
    }
    // As soon as a zombie_spawn_area yields a candidate, those from the team's other zones are
    // dropped.
    return water.empty() ? all : water;
}

std::optional<Position> WorldManager::spawn_candidate_position(const SpawnCandidate& c,
                                                               const std::vector<MapZone>* zones) {
    static const std::vector<MapZone> none;
    const std::vector<MapZone>& list = zones ? *zones : none;
    // An inner floor is usable only through a zone that still accepts it, and every zone covering
    // the column gets a try. Without zones there is no result.
    if (c.floor_z) {
        for (const MapZone& zone : list) {
            const auto b = zone.xy_bounds();
            if (b[0] <= c.x && c.x <= b[1] && b[2] <= c.y && c.y <= b[3] &&
                floor_test(zone, c.x, c.y, *c.floor_z)) {
                return Position{c.x + 0.5, c.y + 0.5, *c.floor_z - SPAWN_ABOVE_SUPPORT};
            }
        }
        return std::nullopt;
    }
    // Mirrors how columns are collected: within a zone its height limits apply and roofs are
    // allowed, elsewhere the roof test applies. Only the first zone that covers the column is
    // asked.
    const MapZone* zone = _zone_at(list, c.x, c.y);
    const bool ok = zone ? _safe_spawn_column(c.x, c.y, zone, false)
                         : _safe_spawn_column(c.x, c.y, nullptr, true);
    if (!ok) return std::nullopt;
    return Position{c.x + 0.5, c.y + 0.5, get_height(c.x, c.y) - SPAWN_ABOVE_SUPPORT};
}

std::vector<SpawnCandidate> WorldManager::_fallback_spawn_candidates(int team) {
    const Rect r = _spawn_region(team);
    std::vector<SpawnCandidate> safe, dry;
    // Samples every fourth column, which for the default region is 33 by 33, or 1089 columns.
    for (int x = r[0]; x <= r[2]; x += 4) {
        for (int y = r[1]; y <= r[3]; y += 4) {
            pace_scan();
            if (_safe_spawn_column(x, y, nullptr, true)) safe.push_back({x, y, std::nullopt});
            if (column_in_map(x, y) && get_height(x, y) <= Z_ABOVE_WATERPLANE) {
                dry.push_back({x, y, std::nullopt});
            }
        }
    }
    // Merely dry columns stand in only when no sample passes. spawn_candidate_position tests them
    // again, so get_spawn_point does not use them untested.
    return safe.empty() ? dry : safe;
}

std::vector<SpawnCandidate>& WorldManager::_get_spawn_candidates(int team) {
    auto& list = state_->spawn_candidates[team];
    // An empty list counts as not built. get_spawn_point erases failing candidates through this
    // reference, so once it has emptied the list the next call collects again.
    if (!list.empty()) return list;
    std::string source = "authored metadata";
    list = team_zone_candidates(team);
    if (list.empty()) {
        source = "safe terrain fallback";
        list = _fallback_spawn_candidates(team);
    }
    logger().info("TEAM%d has %d spawn columns from %s", team, list.size(), source);
    return list;
}

void WorldManager::prewarm_spawn_candidates() {
    // Clears the mark of an earlier scan, so the first pause is measured from the start of this
    // one.
    pace_mark_ = {};
    for (int team : {TEAM1, TEAM2}) {
        _get_spawn_candidates(team);
        team_base_anchor(team);
    }
}

std::optional<SpawnCandidate> WorldManager::nearest_to_region_centre(
    int team, const std::vector<SpawnCandidate>& candidates) {
    const Rect r = _spawn_region(team);
    const double cx = (r[0] + r[2]) / 2.0, cy = (r[1] + r[3]) / 2.0;
    std::optional<SpawnCandidate> best;
    double best_d = 0;
    for (const auto& c : candidates) {
        const double d = (c.x - cx) * (c.x - cx) + (c.y - cy) * (c.y - cy);
        // Ties go to the smaller x, then the smaller y, so the result does not depend on the order
        // of the list.
        if (!best || d < best_d ||
            (d == best_d && (c.x < best->x || (c.x == best->x && c.y < best->y)))) {
            best = c;
            best_d = d;
        }
    }
    return best;
}

// Tries base zones, then spawn zones, then the candidate list, then a fixed column per team, and
// stores the first result. A stored anchor is returned without looking at the terrain again.
Position WorldManager::team_base_anchor(int team) {
    auto cached = state_->base_anchors.find(team);
    if (cached != state_->base_anchors.end()) return cached->second;
    std::optional<Position> anchor;
    for (const MapZone& zone : state_->metadata.zones("base", team)) {
        const auto b = zone.xy_bounds();
        std::optional<std::array<int, 2>> best;
        double best_d = 0;
        for (int x = std::max(1, b[0]); x <= std::min(510, b[1]); ++x) {
            for (int y = std::max(1, b[2]); y <= std::min(510, b[3]); ++y) {
                pace_scan();
                if (!_safe_spawn_column(x, y, &zone, false)) continue;
                const double d = (x - zone.x) * (x - zone.x) + (y - zone.y) * (y - zone.y);
                if (!best || d < best_d) {
                    best = std::array<int, 2>{x, y};
                    best_d = d;
                }
            }
        }
        // The first base zone with a passing column settles the anchor, even if a later zone has
        // one closer to its own centre.
        if (best) {
            anchor = dry_ground_anchor((*best)[0], (*best)[1]);
            break;
        }
    }
    const auto& spawn_zones = state_->metadata.zones("spawn", team);
    if (!anchor && !spawn_zones.empty()) {
        auto candidates = team_zone_candidates(team);
        std::vector<SpawnCandidate> columns;
        for (const auto& c : candidates) {
            if (!c.floor_z) columns.push_back(c);
        }
        // Open columns are preferred; inner floors are used only when the zones offer nothing
        // else.
        const auto& pool = columns.empty() ? candidates : columns;
        const MapZone& first = spawn_zones.front();
        std::optional<SpawnCandidate> best;
        double best_d = 0;
        for (const auto& c : pool) {
            const double d = (c.x - first.x) * (c.x - first.x) + (c.y - first.y) * (c.y - first.y);
            if (!best || d < best_d) {
                best = c;
                best_d = d;
            }
        }
        if (best) {
            // An inner floor keeps its own height, because dry_ground_anchor would lift the anchor
            // to the column's surface. A floor on the waterbed is moved to the nearby dry ground
            // instead.
            if (best->floor_z && *best->floor_z <= Z_ABOVE_WATERPLANE) {
                anchor = Position{best->x + 0.5, best->y + 0.5,
                                  *best->floor_z - PLAYER_STANDING_POS_ABOVE_GROUND};
            } else {
                anchor = dry_ground_anchor(best->x, best->y);
            }
        }
    }
    if (!anchor) {
        const auto& list = _get_spawn_candidates(team);
        if (auto best = nearest_to_region_centre(team, list)) {
            anchor = dry_ground_anchor(best->x, best->y);
        }
    }
    if (!anchor) anchor = team == TEAM1 ? dry_ground_anchor(64, 256) : dry_ground_anchor(448, 256);
    state_->base_anchors[team] = *anchor;
    return *anchor;
}

Position WorldManager::get_spawn_point(int team) {
    if (!state_->map) return {256.0, 256.0, 234.75};
    const Rect r = _spawn_region(team);
    if (team != TEAM1 && team != TEAM2) {
        const Cell c = state_->map->get_random_pos(r[0], r[1], r[2], r[3]);
        return {c.x + 0.5, c.y + 0.5, get_height(c.x, c.y) - SPAWN_ABOVE_SUPPORT};
    }
    auto& list = _get_spawn_candidates(team);
    const auto& zones = state_->metadata.zones("spawn", team);
    if (!list.empty()) {
        // A copy, because the loop below erases from the cached list while walking the choices.
        std::vector<SpawnCandidate> choices = list;
        if (zones.empty()) {
            if (auto base = nearest_to_region_centre(team, list)) {
                // Without spawn zones the candidates are spread over the whole region, so the team
                // is gathered around the one nearest its centre. The radius grows from 24 to 64
                // until 8 candidates are in it, or all of them if there are fewer. At 64 the
                // cluster is used whatever its size; it holds at least the centre candidate.
                const std::size_t target = std::min<std::size_t>(8, list.size());
                std::vector<SpawnCandidate> cluster;
                for (int radius = 24; radius <= 64; radius += 4) {
                    cluster.clear();
                    for (const auto& c : list) {
                        const double dx = c.x - base->x, dy = c.y - base->y;
                        if (dx * dx + dy * dy <= double(radius) * radius) cluster.push_back(c);
                    }
                    if (cluster.size() >= target) break;
                }
                if (!cluster.empty()) choices = std::move(cluster);
            }
        }
        std::shuffle(choices.begin(), choices.end(), random_);
        for (const auto& c : choices) {
            if (auto p = spawn_candidate_position(c, &zones)) return *p;
            // A candidate that no longer passes leaves the cached list, so later spawns do not try
            // it again.
            auto it = std::find(list.begin(), list.end(), c);
            if (it != list.end()) list.erase(it);
        }
    }
    const int cx = (r[0] + r[2]) / 2, cy = (r[1] + r[3]) / 2;
    const int max_r = std::max(r[2] - r[0], r[3] - r[1]);
    std::optional<Position> found;
    // Reached when no candidate passed. This tries every column of the region outwards from the
    // centre, including those the four-column sampling stepped over.
    for (int radius = 0; radius <= max_r && !found; ++radius) {
        walk_ring(radius, [&](int dx, int dy) {
            const int x = cx + dx, y = cy + dy;
            if (x < r[0] || x > r[2] || y < r[1] || y > r[3]) return false;
            if (_safe_spawn_column(x, y, nullptr, true)) {
                found = Position{x + 0.5, y + 0.5, get_height(x, y) - SPAWN_ABOVE_SUPPORT};
            }
            return found.has_value();
        });
    }
    if (found) return *found;
    // The last resort has not passed the column test; it is only a dry column near the centre, if
    // there is one in reach.
    return dry_ground_anchor(cx, cy);
}

}  // namespace kelvarn::world

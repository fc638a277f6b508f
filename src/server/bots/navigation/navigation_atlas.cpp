/*
 * Condenses a voxel map into flat arrays with one entry per column, indexed y * width + x, that
 * answer ground and water questions by lookup. Classification by solid-cell masks comes first and
 * sets flags and the top support, from which dry regions, border distances and water routes are
 * derived by breadth-first floods over the four side neighbours. The clearance flood reads the
 * finished regions, so the order of the builds matters. Zero in the region, clearance and distance
 * arrays doubles as "not visited". Queries then only read the arrays, while a separate check
 * throws on the first broken invariant. Smaller z is higher up.
 */
#include "server/bots/navigation/navigation_atlas.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

namespace kelvarn::bots::nav {

namespace {

// Bit z of the result is bit z - k of the mask (the cell k above); cells above the top are air.
ColumnMask shifted_down(const ColumnMask& m, int k) {
    ColumnMask out;
    for (std::size_t i = 0; i < 4; ++i) {
        // k must lie between 1 and 63, because a k of 0 would make the carry below shift by 64,
        // which is undefined. With k = 1, bit 63 of one word arrives as bit 0 of the next.
        std::uint64_t w = m.words[i] << k;
        if (i > 0) w |= m.words[i - 1] >> (64 - k);
        out.words[i] = w;
    }
    return out;
}

// Solid cells z >= 2 of the column with air in the two cells above.
ColumnMask standable_cells(const ColumnMask& raw) {
    ColumnMask m = raw;
    m.words[3] &= (std::uint64_t{1} << (MAP_HEIGHT - 192)) - 1;  // bits 240 and up are no cells
    // For a solid block at z 10 to 20 under open air, z 10 survives because 9 and 8 are empty,
    // while 11 is rejected because 10 is solid.
    const ColumnMask one = shifted_down(m, 1);
    const ColumnMask two = shifted_down(m, 2);
    ColumnMask out;
    for (std::size_t i = 0; i < 4; ++i) out.words[i] = m.words[i] & ~one.words[i] & ~two.words[i];
    // Cells 0 and 1 lack two real cells above them; the zeros shifted in would pass for headroom.
    out.words[0] &= ~std::uint64_t{3};
    return out;
}

[[noreturn]] void fail(const char* message) {
    throw std::invalid_argument(message);
}

}  // namespace

NavigationAtlas::NavigationAtlas(int width_, int height_, int water_support_)
    : width(width_), height(height_), water_support(water_support_) {
    // Checked before the product below, since a negative size would turn into a huge unsigned
    // count.
    if (width <= 0 || height <= 0) fail("navigation atlas dimensions must be positive");
    if (water_support < 2 || water_support > 239) fail("navigation atlas water support is invalid");
    const std::size_t n = std::size_t(width) * std::size_t(height);
    primary_support.assign(n, NO_SUPPORT);
    layer_count.assign(n, 0);
    flags.assign(n, ColumnFlag::NONE);
    clearance.assign(n, 0);
    regions.assign(n, 0);
    water_next.assign(n, NO_INDEX);
    water_goal.assign(n, NO_INDEX);
    water_distance.assign(n, 0);
}

NavigationAtlas NavigationAtlas::from_vxl(const CompactVoxelMap& map) {
    return from_masks(map.iter_column_masks(), DEFAULT_MAP_SIZE, DEFAULT_MAP_SIZE);
}

// Masks must come row by row, exactly width * height of them, or this throws. A column with a
// standable cell other than the one at water level is dry; failing that, a solid cell at water
// level makes it water; otherwise it gets no flag and stays out of every region and route.
NavigationAtlas NavigationAtlas::from_masks(std::span<const ColumnMask> masks, int width,
                                            int height, int water_support) {
    NavigationAtlas atlas(width, height, water_support);
    const std::size_t area = std::size_t(atlas.area());
    if (masks.size() < area) fail("navigation atlas received too few columns");
    if (masks.size() > area) fail("navigation atlas received too many columns");
    for (std::size_t i = 0; i < area; ++i) {
        ColumnMask dry = standable_cells(masks[i]);
        // The bed at water level can look standable itself, so it is removed before counting;
        // otherwise open water would be classed as dry ground.
        dry.clear(water_support);
        const int count = dry.count();
        if (count > 0) {
            // The smallest z is the topmost surface. Regions, clearance and banks are all judged
            // on this one layer, and lower layers only show up in the count.
            atlas.primary_support[i] = std::uint8_t(dry.lowest());
            atlas.layer_count[i] = std::uint8_t(std::min(count, 255));
            atlas.flags[i] = ColumnFlag::DRY | (count > 1 ? ColumnFlag::LAYERED : 0);
        } else if (masks[i].test(water_support)) {
            atlas.flags[i] = ColumnFlag::WATER;
        }
    }
    // Clearance compares region ids, and its chokepoint pass needs the main ground flag, so
    // regions must be built first. The water flow needs only the flags and supports set above.
    atlas.build_regions();
    atlas.build_clearance();
    atlas.build_water_flow();
    return atlas;
}

// Links two dry columns whose top surfaces differ by at most 2 in either direction: 60 and 62
// connect, 60 and 63 do not. It does not check adjacency, so callers pass neighbouring indices.
bool NavigationAtlas::dry_connected(int a, int b) const {
    if (!(flags[std::size_t(a)] & ColumnFlag::DRY) || !(flags[std::size_t(b)] & ColumnFlag::DRY))
        return false;
    return std::abs(int(primary_support[std::size_t(a)]) - int(primary_support[std::size_t(b)])) <=
           2;
}

// Fills out from the front and returns how many entries are valid, two in a corner of a larger
// map. The fixed order +x, -x, +y, -y settles ties between equally good banks.
int NavigationAtlas::neighbours(int index, int out[4]) const {
    const int x = index % width;
    const int y = index / width;
    int n = 0;
    if (x + 1 < width) out[n++] = index + 1;
    if (x > 0) out[n++] = index - 1;
    if (y + 1 < height) out[n++] = index + width;
    if (y > 0) out[n++] = index - width;
    return n;
}

bool NavigationAtlas::on_edge(int index) const {
    const int x = index % width;
    const int y = index / width;
    return x == 0 || y == 0 || x == width - 1 || y == height - 1;
}

// Flood fills dry columns into regions numbered from 1 in index order, then flags the largest as
// main ground. A region can span any height as long as each single step stays within the
// connection limit.
void NavigationAtlas::build_regions() {
    const int n = area();
    // The dummy entry for id 0 lets sizes be indexed directly by region id.
    std::vector<std::uint32_t> sizes{0};
    std::deque<int> queue;
    for (int i = 0; i < n; ++i) {
        if (!(flags[std::size_t(i)] & ColumnFlag::DRY) || regions[std::size_t(i)] != 0) continue;
        const std::uint32_t id = std::uint32_t(sizes.size());
        sizes.push_back(1);
        regions[std::size_t(i)] = id;
        queue.push_back(i);
        while (!queue.empty()) {
            const int at = queue.front();
            queue.pop_front();
            int nb[4];
            const int count = neighbours(at, nb);
            for (int k = 0; k < count; ++k) {
                if (regions[std::size_t(nb[k])] != 0 || !dry_connected(at, nb[k])) continue;
                // Marked when queued, not when taken out, so a column reachable from two sides is
                // queued and counted once.
                regions[std::size_t(nb[k])] = id;
                ++sizes[id];
                queue.push_back(nb[k]);
            }
        }
    }
    region_count = std::uint32_t(sizes.size() - 1);
    main_region_id = 0;
    // The strict comparison keeps the lower id when two regions are equally large, so the result
    // is repeatable.
    for (std::uint32_t id = 1; id < sizes.size(); ++id)
        if (main_region_id == 0 || sizes[id] > sizes[main_region_id]) main_region_id = id;
    // Without any dry column the main id stays 0, and the loop below would flag every column,
    // since they all have region 0.
    if (main_region_id == 0) return;
    for (int i = 0; i < n; ++i)
        if (regions[std::size_t(i)] == main_region_id)
            flags[std::size_t(i)] |= ColumnFlag::MAIN_GROUND;
}

// Gives each dry column its step distance from the border of its connected ground, starting at 1
// on the border itself. Across a level strip five columns wide the values run 1, 2, 3, 2, 1.
// Columns without a region keep 0.
void NavigationAtlas::build_clearance() {
    const int n = area();
    std::deque<int> queue;
    const auto same_region = [&](int a, int b) {
        // Equal ids are not enough: two neighbours may belong to one region by way of a detour and
        // still have a ledge of more than 2 between them, which counts as a border.
        return regions[std::size_t(a)] == regions[std::size_t(b)] && dry_connected(a, b);
    };
    for (int i = 0; i < n; ++i) {
        if (regions[std::size_t(i)] == 0) continue;
        bool seed = on_edge(i);
        int nb[4];
        const int count = neighbours(i, nb);
        for (int k = 0; k < count && !seed; ++k) seed = !same_region(i, nb[k]);
        if (!seed) continue;
        clearance[std::size_t(i)] = 1;
        queue.push_back(i);
    }
    while (!queue.empty()) {
        const int at = queue.front();
        queue.pop_front();
        int nb[4];
        const int count = neighbours(at, nb);
        for (int k = 0; k < count; ++k) {
            if (clearance[std::size_t(nb[k])] != 0 || !same_region(at, nb[k])) continue;
            // Capped because 256 would be stored as 0, which means unvisited, and the column could
            // then be queued again.
            clearance[std::size_t(nb[k])] =
                std::uint8_t(std::min(255, int(clearance[std::size_t(at)]) + 1));
            queue.push_back(nb[k]);
        }
    }
    // Flags main ground with at most two linked neighbours. A level corridor one column wide
    // qualifies, while one two columns wide has three links per column and does not. The clearance
    // test merely skips open ground early, since a column with so few links is always a border
    // seed with clearance 1.
    for (int i = 0; i < n; ++i) {
        if (!(flags[std::size_t(i)] & ColumnFlag::MAIN_GROUND) || clearance[std::size_t(i)] > 2)
            continue;
        int nb[4];
        const int count = neighbours(i, nb);
        int connected = 0;
        for (int k = 0; k < count; ++k) connected += same_region(i, nb[k]) ? 1 : 0;
        if (connected <= 2) flags[std::size_t(i)] |= ColumnFlag::CHOKEPOINT;
    }
}

// Routes water to banks in three passes with a growing limit on bank height. Each pass floods
// outward from water touching an acceptable bank and skips water already routed. A pool with one
// low bank is therefore led there even past a nearer cliff, and higher banks serve pools that have
// nothing lower.
void NavigationAtlas::build_water_flow() {
    const int n = area();
    for (const int limit : {MAX_NATIVE_WATER_BANK_RISE, 16, 240}) {
        std::deque<int> queue;
        for (int i = 0; i < n; ++i) {
            if (!(flags[std::size_t(i)] & ColumnFlag::WATER) || water_distance[std::size_t(i)] != 0)
                continue;
            int nb[4];
            const int count = neighbours(i, nb);
            int bank = NO_INDEX;
            int best_rise = 0;
            for (int k = 0; k < count; ++k) {
                const int j = nb[k];
                // Banks on the map edge are never used as exits.
                if (!(flags[std::size_t(j)] & ColumnFlag::DRY) || on_edge(j)) continue;
                // Positive when the bank stands above the water: water at 238 and ground at 235
                // give 3. Lower ground gives a negative rise, which passes the limit and wins over
                // higher banks.
                const int rise = water_support - int(primary_support[std::size_t(j)]);
                if (rise > limit) continue;
                if (bank == NO_INDEX || rise < best_rise) {
                    bank = j;
                    best_rise = rise;
                }
            }
            if (bank == NO_INDEX) continue;
            // The last water column steps straight onto the bank, so next and goal are equal
            // exactly at distance 1.
            water_next[std::size_t(i)] = bank;
            water_goal[std::size_t(i)] = bank;
            water_distance[std::size_t(i)] = 1;
            flags[std::size_t(bank)] |= ColumnFlag::SHORE;
            queue.push_back(i);
        }
        while (!queue.empty()) {
            const int at = queue.front();
            queue.pop_front();
            const int distance = water_distance[std::size_t(at)];
            // One more step would wrap the 16-bit distance to 0, the mark for unrouted water.
            if (distance >= 65535) continue;
            int nb[4];
            const int count = neighbours(at, nb);
            for (int k = 0; k < count; ++k) {
                const int j = nb[k];
                if (!(flags[std::size_t(j)] & ColumnFlag::WATER) ||
                    water_distance[std::size_t(j)] != 0)
                    continue;
                // Points back to the column the flood came from, so following next lowers the
                // distance by one each step and ends at the shared goal.
                water_next[std::size_t(j)] = at;
                water_goal[std::size_t(j)] = water_goal[std::size_t(at)];
                water_distance[std::size_t(j)] = std::uint16_t(distance + 1);
                queue.push_back(j);
            }
        }
    }
}

// Describes a column relative to the support the caller stands on, which is copied through
// unchecked. Outside the map the result is empty.
std::optional<NavigationContext> NavigationAtlas::context(int x, int y, int support_z) const {
    if (!contains(x, y)) return std::nullopt;
    const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
    NavigationContext c;
    c.support_z = support_z;
    const int primary = primary_support[i];
    if (primary != NO_SUPPORT) c.primary_support_z = primary;
    c.layer_count = layer_count[i];
    c.region_id = regions[i];
    c.clearance = clearance[i];
    c.water = flags[i] & ColumnFlag::WATER;
    c.main_ground = flags[i] & ColumnFlag::MAIN_GROUND;
    c.shore = flags[i] & ColumnFlag::SHORE;
    // With a top surface at 60 in a layered column, a support at 62 counts as underground and one
    // at 61 does not.
    c.underground = layer_count[i] > 1 && primary != NO_SUPPORT && support_z >= primary + 2;
    // The flag was computed for the top surface only, so a body in a tunnel beneath it must not
    // inherit it.
    c.chokepoint = (flags[i] & ColumnFlag::CHOKEPOINT) && primary != NO_SUPPORT &&
                   std::abs(support_z - primary) <= 1;
    return c;
}

// Gives the next column towards the bank, to be asked again from each new column. Empty outside
// the map, on dry ground and for water without a route.
std::optional<WaterRouteStep> NavigationAtlas::water_route(int x, int y) const {
    if (!contains(x, y)) return std::nullopt;
    const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
    const int next = water_next[i];
    const int goal = water_goal[i];
    if (water_distance[i] == 0 || next < 0 || goal < 0 || next >= area() || goal >= area())
        return std::nullopt;
    const int goal_support = primary_support[std::size_t(goal)];
    if (goal_support == NO_SUPPORT) return std::nullopt;
    WaterRouteStep step;
    step.next_x = next % width;
    step.next_y = next / width;
    step.goal_x = goal % width;
    step.goal_y = goal / width;
    step.goal_support_z = goal_support;
    step.distance = water_distance[i];
    // False for banks accepted only by the higher limits, so a route alone does not mean the body
    // can get out unaided.
    step.climbable = water_support - goal_support <= MAX_NATIVE_WATER_BANK_RISE;
    return step;
}

// Throws on the first broken rule. Array lengths are checked first because everything after
// indexes them.
void NavigationAtlas::validate() const {
    const std::size_t n = std::size_t(width) * std::size_t(height);
    if (width <= 0 || height <= 0 || primary_support.size() != n || layer_count.size() != n ||
        flags.size() != n || clearance.size() != n || regions.size() != n ||
        water_next.size() != n || water_goal.size() != n || water_distance.size() != n)
        fail("navigation atlas array length is invalid");
    if (main_region_id > region_count) fail("navigation atlas main region is invalid");
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t f = flags[i];
        if (f & ~ColumnFlag::KNOWN) fail("navigation atlas contains unknown flags");
        const bool water = f & ColumnFlag::WATER;
        const bool dry = f & ColumnFlag::DRY;
        if (water && dry) fail("navigation column is both water and dry");
        const int support = primary_support[i];
        if (support != NO_SUPPORT && (support < 2 || support > 239))
            fail("navigation support is out of bounds");
        if (regions[i] > region_count) fail("navigation region is out of bounds");
        if (dry && (support == NO_SUPPORT || regions[i] == 0))
            fail("dry navigation column has no surface region");
        if (!dry && regions[i] != 0) fail("non-dry navigation column owns a region");
        const int distance = water_distance[i];
        const std::int32_t next = water_next[i];
        const std::int32_t goal = water_goal[i];
        if (distance == 0) {
            if (next != NO_INDEX || goal != NO_INDEX) fail("unrouted water metadata is not empty");
            continue;
        }
        if (!water) fail("non-water column owns a water route");
        if (next < 0 || goal < 0 || std::size_t(next) >= n || std::size_t(goal) >= n)
            fail("water route index is out of bounds");
        const int x = int(i % std::size_t(width));
        const int y = int(i / std::size_t(width));
        const int nx = next % width;
        const int ny = next / width;
        // Bounds alone do not prove adjacency: with a width of 10, indices 9 and 10 follow each
        // other but lie at opposite ends of two rows.
        if (std::abs(nx - x) + std::abs(ny - y) != 1) fail("water route edge is not adjacent");
        if (!(flags[std::size_t(goal)] & ColumnFlag::DRY))
            fail("water route goal is not dry ground");
        // Together these checks rule out loops: every step keeps the goal and lowers the distance
        // by one until the bank is entered.
        if (distance == 1) {
            if (next != goal) fail("shore water route does not enter its goal");
        } else if (!(flags[std::size_t(next)] & ColumnFlag::WATER) ||
                   water_distance[std::size_t(next)] != distance - 1 ||
                   water_goal[std::size_t(next)] != goal) {
            fail("water route distance is not strictly decreasing");
        }
    }
}

NavigationAtlasStats NavigationAtlas::stats() const {
    NavigationAtlasStats s;
    s.width = width;
    s.height = height;
    s.regions = region_count;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::uint8_t f = flags[i];
        if (f & ColumnFlag::DRY) ++s.dry_columns;
        if (f & ColumnFlag::LAYERED) ++s.layered_columns;
        if (f & ColumnFlag::MAIN_GROUND) ++s.main_region_columns;
        if (f & ColumnFlag::CHOKEPOINT) ++s.chokepoints;
        // Taken before the water test below, which is harmless because columns without a route
        // hold 0.
        s.maximum_water_distance = std::max<int>(s.maximum_water_distance, water_distance[i]);
        if (!(f & ColumnFlag::WATER)) continue;
        ++s.water_columns;
        if (water_distance[i] == 0) continue;
        ++s.reachable_water_columns;
        const std::int32_t goal = water_goal[i];
        // Counts routed water whose bank differs from water level by more than 2 in either
        // direction, unlike climbable, which looks only at the rise.
        if (goal >= 0 && std::size_t(goal) < flags.size() &&
            std::abs(int(primary_support[std::size_t(goal)]) - water_support) > 2)
            ++s.assisted_water_columns;
    }
    s.unreachable_water_columns = s.water_columns - s.reachable_water_columns;
    return s;
}

}  // namespace kelvarn::bots::nav

#pragma once

// Map-wide facts about every column that a local route search cannot answer cheaply: water or
// dry ground, the topmost standable surface, stacked layers, ground regions and the main one,
// distance to a region's edge, narrow main-ground passages and, for water, the neighbour one step
// nearer to a shore. Built once per map (or read from the map's cache) and never changed after;
// one owner at a time, so handing a finished atlas to another thread needs no lock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/bots/navigation/compact_voxel_map.h"

namespace kelvarn::bots::nav {

inline constexpr int DEFAULT_MAP_SIZE = 512;
inline constexpr int DEFAULT_WATER_SUPPORT = 239;
inline constexpr std::uint8_t NO_SUPPORT = 255;
inline constexpr std::int32_t NO_INDEX = -1;
inline constexpr int MAX_NATIVE_WATER_BANK_RISE = 1;

namespace ColumnFlag {
inline constexpr std::uint8_t NONE = 0;
inline constexpr std::uint8_t WATER = 1;
inline constexpr std::uint8_t DRY = 2;
inline constexpr std::uint8_t LAYERED = 4;
inline constexpr std::uint8_t MAIN_GROUND = 8;
inline constexpr std::uint8_t SHORE = 16;
inline constexpr std::uint8_t CHOKEPOINT = 32;
inline constexpr std::uint8_t KNOWN = 63;
}  // namespace ColumnFlag

struct NavigationContext {
    int support_z = 0;
    std::optional<int> primary_support_z;
    int layer_count = 0;
    std::uint32_t region_id = 0;
    int clearance = 0;
    bool water = false;
    bool underground = false;
    bool main_ground = false;
    bool shore = false;
    bool chokepoint = false;
};

struct WaterRouteStep {
    int next_x = 0;
    int next_y = 0;
    int goal_x = 0;
    int goal_y = 0;
    int goal_support_z = 0;
    int distance = 0;
    bool climbable = false;
};

struct NavigationAtlasStats {
    int width = 0;
    int height = 0;
    int dry_columns = 0;
    int water_columns = 0;
    int reachable_water_columns = 0;
    int assisted_water_columns = 0;
    int unreachable_water_columns = 0;
    int layered_columns = 0;
    std::uint32_t regions = 0;
    int main_region_columns = 0;
    int chokepoints = 0;
    int maximum_water_distance = 0;
};

class NavigationAtlas {
  public:
    /// Every array at its default; throws std::invalid_argument for non-positive dimensions or
    /// a water support outside 2 to 239.
    NavigationAtlas(int width, int height, int water_support = DEFAULT_WATER_SUPPORT);

    /// The 512 x 512 atlas of a collision copy.
    static NavigationAtlas from_vxl(const CompactVoxelMap& map);
    /// A complete atlas from exactly width * height masks in row-major order.
    static NavigationAtlas from_masks(std::span<const ColumnMask> masks, int width, int height,
                                      int water_support = DEFAULT_WATER_SUPPORT);

    /// What a body standing on `support_z` in column (x, y) is on; none outside the atlas.
    std::optional<NavigationContext> context(int x, int y, int support_z) const;
    /// The next swim toward the column's shore; none without a route.
    std::optional<WaterRouteStep> water_route(int x, int y) const;
    /// Throws std::invalid_argument naming the first broken invariant.
    void validate() const;
    NavigationAtlasStats stats() const;

    int area() const { return width * height; }
    bool contains(int x, int y) const { return x >= 0 && x < width && y >= 0 && y < height; }

    // Read directly by the atlas's users; written only while building or reading a cache.
    int width;
    int height;
    int water_support;
    std::vector<std::uint8_t> primary_support;
    std::vector<std::uint8_t> layer_count;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint8_t> clearance;
    std::vector<std::uint32_t> regions;
    std::vector<std::int32_t> water_next;
    std::vector<std::int32_t> water_goal;
    std::vector<std::uint16_t> water_distance;
    std::uint32_t main_region_id = 0;
    std::uint32_t region_count = 0;

  private:
    bool dry_connected(int a, int b) const;
    // Neighbour indices in the order +x, -x, +y, -y, inside the atlas only; returns the count.
    int neighbours(int index, int out[4]) const;
    bool on_edge(int index) const;
    void build_regions();
    void build_clearance();
    void build_water_flow();
};

}  // namespace kelvarn::bots::nav

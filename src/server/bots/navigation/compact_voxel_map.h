#pragma once

// The bot worker's collision-only copy of the map: one 240-bit solid set per column and nothing
// else. Loaded from the same VXL bytes as the server's map it holds exactly the server's solid
// cells: the same vertical shift of a shallow file, the same implicit underground and the same
// removal of exposed marker voxels. One owner (a bot worker); never shared.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvarn::bots::nav {

inline constexpr int MAP_SIZE = 512;
inline constexpr int MAP_AREA = MAP_SIZE * MAP_SIZE;
inline constexpr int MAP_HEIGHT = 240;
inline constexpr int FLOOR_Z = 239;

// Bit z set: cell z solid. Four words so the topmost solid cell is a trailing-zero count; bits
// 240 to 255 stay clear.
struct ColumnMask {
    std::array<std::uint64_t, 4> words{};

    bool test(int z) const { return (words[std::size_t(z) >> 6] >> (z & 63)) & 1u; }
    void set(int z) { words[std::size_t(z) >> 6] |= std::uint64_t{1} << (z & 63); }
    void clear(int z) { words[std::size_t(z) >> 6] &= ~(std::uint64_t{1} << (z & 63)); }
    // Cells first..last (inclusive) made solid, clipped to the column.
    void set_range(int first, int last);
    // The lowest set bit, MAP_HEIGHT when none is.
    int lowest() const {
        for (std::size_t i = 0; i < 4; ++i)
            if (words[i]) return int(i) * 64 + std::countr_zero(words[i]);
        return MAP_HEIGHT;
    }
    int count() const {
        int n = 0;
        for (auto w : words) n += std::popcount(w);
        return n;
    }
    bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
    bool operator==(const ColumnMask&) const = default;
};

class CompactVoxelMap {
  public:
    /// Decodes a whole VXL file; throws std::invalid_argument with the decoder's message.
    explicit CompactVoxelMap(std::span<const std::uint8_t> bytes);

    /// Whether the cell is solid; false outside the map.
    bool get_solid(int x, int y, int z) const;
    /// The topmost solid z of the column; MAP_HEIGHT for an empty column or outside the map.
    int surface_z(int x, int y) const;
    /// Every column mask in row-major order (index y * 512 + x).
    std::span<const ColumnMask> iter_column_masks() const { return columns_; }
    /// Sets or clears a cell; a cell outside the map is ignored. The waterbed is not protected.
    void set_solid(int x, int y, int z, bool value);
    /// set_solid(true); the colour is ignored (the collision copy holds none).
    void set_point(int x, int y, int z, std::uint32_t color = 0);
    void remove_point_nochecks(int x, int y, int z);
    /// How far every cell of the source file was moved down at load.
    int source_z_shift() const { return source_z_shift_; }

  private:
    static bool in_map(int x, int y, int z) {
        return x >= 0 && x < MAP_SIZE && y >= 0 && y < MAP_SIZE && z >= 0 && z < MAP_HEIGHT;
    }
    std::vector<ColumnMask> columns_;
    int source_z_shift_ = 0;
};

}  // namespace kelvarn::bots::nav

#pragma once

// The Map Creator's voxel capacity: one solid-cell mask per column and one counter per 16-cube
// chunk, counted once from the project VXL and kept current from the terrain mutation feed in
// constant time per cell. Event-loop thread only; no lock.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvarn::ugc {

inline constexpr int CAPACITY_WORLD_XY = 512;
inline constexpr int GRID_Z = 240;
inline constexpr int CHUNK = 16;
inline constexpr int CHUNKS_Z = 15;
inline constexpr int CHUNK_COUNT = 32 * 32 * CHUNKS_Z;
inline constexpr std::int64_t SOLID_LIMIT = 2800000;
inline constexpr std::int64_t CHUNK_LIMIT = 3200;

// Bit z set when cell z of the column is solid (z grows downward); bits 240..255 stay clear.
using ColumnMask = std::array<std::uint64_t, 4>;

/// The 512 x 512 column masks of a VXL (x + 512 y order); ValueError on malformed data.
std::vector<ColumnMask> parse_column_masks(std::span<const std::uint8_t> raw);

class UGCCapacity {
  public:
    /// ValueError "capacity model needs 512x512 columns" for any other count.
    explicit UGCCapacity(std::vector<ColumnMask> masks);
    static UGCCapacity from_vxl(std::span<const std::uint8_t> raw);

    bool is_solid(int x, int y, int z) const;
    /// Records one committed cell state; a repeat of the current state changes nothing.
    void apply(int x, int y, int z, bool solid);
    /// False only when both the solid and the chunk counts reached their limits.
    bool has_space() const;

    std::int64_t solid_count() const { return solid_count_; }
    std::int64_t chunk_count() const { return chunk_count_; }

    static int chunk_index(int x, int y, int z) {
        return (x >> 4) + 32 * ((y >> 4) + 32 * (z >> 4));
    }

  private:
    std::vector<ColumnMask> masks_;
    std::vector<std::uint16_t> counters_;
    std::int64_t solid_count_ = 0;
    std::int64_t chunk_count_ = 0;
};

}  // namespace kelvarn::ugc

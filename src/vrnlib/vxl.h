#pragma once

// The VXL voxel map: 512 x 512 columns of 240 cells, z growing downward, cell 239 the waterbed.
//
// File format (no header; columns one after another, row-major, x fastest, of an n x n square
// with 1 <= n <= 512, placed centred in the world at offset (512 - n) / 2):
//   A column is a chain of spans. Each span starts with a 4-byte header
//     N  length of the span in 4-byte words, header included; 0 marks the column's last span
//     S  top start: z of the first cell of the top colour run
//     E  top end: z of the last cell of that run (E < S: the run is empty)
//     A  air start: z of the first air cell above this span's solid region (ignored on a
//        column's first span, written as 0 there)
//   followed by T = E - S + 1 colour words (the top run, cells S..E). A span with N > 0 then
//   holds B = N - 1 - T colour words, the bottom run of its solid region: the cells directly
//   above the next span's air start A', that is A' - B .. A' - 1. Cells E + 1 .. A' - 1 are
//   solid (the implicit interior plus the bottom run). The last span (N = 0) holds its top run
//   only; when any span of the column had a non-empty top run, every cell from E + 1 down to
//   239 is solid too (the implicit underground). Cell 239 is solid in every column regardless.
//   A colour word is 32-bit little-endian: blue, green, red, then a fourth byte kept as is;
//   0xRRGGBB sits in the low 24 bits.
//   A file whose header bytes never reach 239 is lowered by source_z_shift = 239 - the largest
//   header byte (S, E or A over every span), so its deepest row lands on row 239.
// Cells reached by no colour word are implicit: solid with IMPLICIT_COLOR and no explicit
// colour. Written files (generate_vxl, serialize_columns) use the same format; since the
// format only carries colours at the top and bottom of a solid region, an explicit colour in
// the middle of a region is written by extending the top or bottom run over it, so the implicit
// cells it passes become explicit on reload. A last solid region that no longer reaches 239
// (the waterbed removed without checks) is written, and so reloads, as reaching it. A whole
// file from generate_vxl always has a header byte of 239, so it reloads with no shift.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrnlib/column_colors.h"

namespace kelvarn::vrnlib {

inline constexpr int MAP_X = 512;
inline constexpr int MAP_Y = 512;
inline constexpr int MAP_Z = 240;
inline constexpr int MAP_SIZE = 512;
inline constexpr int MAP_HEIGHT = 240;
// The waterbed row, solid in every column of a loaded or empty map.
inline constexpr int WATERBED_Z = 239;
// Highest z taken for a source without data.
inline constexpr int EMPTY_TOP_END = 239;
// Deepest row that can_build permits (the waterbed is never built on or removed with checks).
inline constexpr int MAX_BUILD_Z = 238;
// Colour reported for solid cells that no colour word reached (brown earth, canonical high byte).
inline constexpr std::uint32_t IMPLICIT_COLOR = 0x80674028u;
// Files larger than this are refused before they are read.
inline constexpr std::size_t MAX_VXL_FILE_BYTES = std::size_t{128} << 20;
// Map transfer stream: one zlib stream at this level, cut into chunks of this many bytes.
inline constexpr int TRANSFER_ZLIB_LEVEL = 6;
inline constexpr std::size_t TRANSFER_CHUNK_SIZE = 1024;

using Bytes = std::vector<std::uint8_t>;

// Raised for VXL data that cannot be read; the message names the problem.
class VxlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Cell {
    int x = 0;
    int y = 0;
    int z = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

struct Column {
    int x = 0;
    int y = 0;
    friend bool operator==(const Column&, const Column&) = default;
    friend auto operator<=>(const Column&, const Column&) = default;
};

// Result of raw_vxl_size: (0, 0) for bytes that end inside a column or leave a remainder.
struct RawVxlSize {
    int columns = 0;
    int highest_z = 0;
    friend bool operator==(const RawVxlSize&, const RawVxlSize&) = default;
};

// One explicit colour word of a file in a marker colour family; x, y in world columns, z in the
// file's own rows, colour the 24-bit 0xRRGGBB.
struct MarkerVoxel {
    int x = 0;
    int y = 0;
    int z = 0;
    std::uint32_t color = 0;
    friend bool operator==(const MarkerVoxel&, const MarkerVoxel&) = default;
};

// Walks bytes as consecutive columns: the column count and the largest S, E or A byte.
RawVxlSize raw_vxl_size(std::span<const std::uint8_t> bytes);

// Every explicit colour word of an n x n file whose colour is in a marker family (0x00F000 or
// 0x0000F0 after masking with 0xF0F0F0), in file order; empty for bytes that do not decode.
std::vector<MarkerVoxel> find_marker_voxels(std::span<const std::uint8_t> bytes);

// Unsigned CRC-32 (zlib polynomial) of the bytes.
std::uint32_t file_crc32(std::span<const std::uint8_t> bytes);

// Compresses bytes as one zlib stream at TRANSFER_ZLIB_LEVEL and cuts it into
// TRANSFER_CHUNK_SIZE chunks (the last may be shorter); empty input gives no chunks.
std::vector<Bytes> compress_to_chunks(std::span<const std::uint8_t> bytes);

class VXL;

// The map's own whole-map transfer stream: every column's record (y outermost, x inside) as the
// map stood when the chunker was made, one zlib stream, 1024-byte chunks. Owns its data, so it
// may be drained on any thread.
class VxlChunker {
  public:
    explicit VxlChunker(const VXL& map);
    ~VxlChunker();
    VxlChunker(VxlChunker&&) noexcept;
    VxlChunker& operator=(VxlChunker&&) noexcept;
    VxlChunker(const VxlChunker&) = delete;
    VxlChunker& operator=(const VxlChunker&) = delete;

    // The next chunk, or nothing once the stream has ended.
    std::optional<Bytes> next();
    // Every remaining chunk, in order.
    std::vector<Bytes> iter();

  private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// Not thread-safe: one owner (the gameplay thread) reads and changes it.
class VXL {
  public:
    // Empty map: every column holds only the waterbed cell (implicit colour).
    VXL();
    VXL(const VXL& other);
    VXL& operator=(const VXL& other);
    VXL(VXL&& other) noexcept;
    VXL& operator=(VXL&& other) noexcept;
    ~VXL();
    // Decodes a whole file; throws VxlError for malformed or oversized data.
    static VXL from_bytes(std::span<const std::uint8_t> bytes);
    // Reads and decodes a file; throws VxlError when it cannot be read or decoded.
    static VXL from_file(const std::filesystem::path& path);

    // True once the map holds loadable data (always, for a constructed map).
    bool ready() const { return true; }
    // Cells by which the source file's rows were moved down at load (0 for full-height files).
    int source_z_shift() const { return source_z_shift_; }

    // Solidity of a cell; false outside the map.
    bool get_solid(int x, int y, int z) const;
    // Colour word of a solid cell as stored (IMPLICIT_COLOR for implicit cells); 0 for air or
    // outside the map.
    std::uint32_t get_color(int x, int y, int z) const;
    // Whether a solid cell carries a colour of its own (set, coloured or read from a file).
    bool has_explicit_color(int x, int y, int z) const;
    // Build permission: an air cell inside the map at z <= MAX_BUILD_Z.
    bool can_build(int x, int y, int z) const;

    // Makes the cell solid with the colour word; false outside the map.
    bool set_point(int x, int y, int z, std::uint32_t color);
    // Removes a solid cell above the waterbed; false (nothing changed) for air, the waterbed
    // row or outside the map.
    bool remove_point(int x, int y, int z);
    // Removes any cell inside the map; false when it was not solid.
    bool remove_point_nochecks(int x, int y, int z);
    // Gives a solid cell an explicit colour without changing solidity; false for air.
    bool color_block(int x, int y, int z, std::uint32_t color);

    // First solid z at or below start (start below 0 counts as 0); MAP_Z when there is none or
    // the column is outside the map.
    int get_z(int x, int y, int start = 0) const;
    // Topmost solid z of the column; MAP_Z when there is none or outside the map.
    int surface_z(int x, int y) const { return get_z(x, y, 0); }

    // A uniformly chosen column of the rectangle (inclusive, clipped to the map) with its
    // surface z; the map's own generator, reseedable for repeatable tests.
    Cell get_random_pos(int x0, int y0, int x1, int y1);
    void seed_random(std::uint32_t seed) { random_.seed(seed); }

    // The whole map as a full-height (512 x 512) VXL file in world coordinates.
    Bytes generate_vxl() const;
    // Appends the spans of one column (the part of a record after x and y) to out.
    void serialize_column_spans(int x, int y, Bytes& out) const;
    // Column records (x and y as u32 little-endian, then the spans) of the given columns in the
    // given order; columns outside the map are skipped.
    Bytes serialize_columns(std::span<const Column> columns) const;
    // A chunker over the map as it stands now.
    VxlChunker get_chunker() const { return VxlChunker(*this); }

    // Solid components next to the removed cells, joined through offsets, that reach neither
    // the waterbed row nor a supported cell; a flood exceeding budget neighbour visits counts
    // as supported. Chunks list cells in flood order.
    std::vector<std::vector<Cell>> find_unsupported_chunks(std::span<const Cell> removed,
                                                           std::span<const Cell> offsets,
                                                           std::uint64_t budget) const;

    // Count of explicit colours held (memory and load diagnostics).
    std::size_t explicit_color_count() const;

    // Drops the columns of at most `blocks` of the built column blocks, for an owner that frees
    // a whole map in slices: each column frees its own colours, and a map's worth freed at once
    // costs the allocator milliseconds wherever it next gathers its free lists. True once no
    // block is left; the map then reads as the bare waterbed everywhere.
    bool release_blocks(std::size_t blocks);

  private:
    struct ColumnData {
        std::uint64_t solid[4] = {0, 0, 0, 0};
        std::uint64_t explicit_[4] = {0, 0, 0, 0};
        // Explicit colours in ascending z; index = count of explicit bits below z.
        ColumnColors colors;
    };

    static bool in_map(int x, int y, int z) {
        return x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y && z >= 0 && z < MAP_Z;
    }
    // Columns live in square blocks of one mapped region, each block constructed on its first
    // change: a map that is mostly the bare waterbed costs little to build, copy or drop, while
    // a full map still sits in one region with no per-block heap traffic.
    static constexpr int BLOCK_EDGE = 16;
    static constexpr int BLOCKS_X = MAP_X / BLOCK_EDGE;
    static constexpr std::size_t BLOCK_COLUMNS = std::size_t(BLOCK_EDGE) * BLOCK_EDGE;
    static constexpr std::size_t BLOCK_COUNT = std::size_t(BLOCKS_X) * (MAP_Y / BLOCK_EDGE);
    static std::size_t block_of(int x, int y) {
        return std::size_t(y / BLOCK_EDGE) * BLOCKS_X + std::size_t(x / BLOCK_EDGE);
    }
    static std::size_t slot_of(int x, int y) {
        return block_of(x, y) * BLOCK_COLUMNS + std::size_t(y % BLOCK_EDGE) * BLOCK_EDGE +
               std::size_t(x % BLOCK_EDGE);
    }
    static const ColumnData& bare_column();
    ColumnData& column(int x, int y) {
        return made_[block_of(x, y)] ? slots_[slot_of(x, y)] : make_block(x, y);
    }
    ColumnData& make_block(int x, int y);
    const ColumnData& column(int x, int y) const {
        return made_[block_of(x, y)] ? slots_[slot_of(x, y)] : bare_column();
    }
    void decode(std::span<const std::uint8_t> bytes, const RawVxlSize& size);
    // One column's spans; close_at_waterbed writes a last region that runs to the waterbed
    // with an explicit empty span at row 239, the same cells in a form whose headers reach it.
    void write_column(int x, int y, Bytes& out, bool close_at_waterbed) const;
    static void set_explicit(ColumnData& col, int z, std::uint32_t color);
    static void clear_cell(ColumnData& col, int z);

    static ColumnData* reserve_slots();
    void release();

    // Raw storage for every column; only the blocks marked in made_ hold live objects.
    ColumnData* slots_ = nullptr;
    std::array<bool, BLOCK_COUNT> made_{};
    int source_z_shift_ = 0;
    std::mt19937 random_{0x5eed};
};

}  // namespace kelvarn::vrnlib

#include "vrnlib/vxl.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>

#include "shared/bounded_file.h"

namespace kelvarn::vrnlib {

namespace {

// A column's 240 cells as four 64-bit words; bits 240..255 stay clear.
using Mask = std::uint64_t[4];

bool test_bit(const Mask& m, int z) {
    return (m[z >> 6] >> (z & 63)) & 1u;
}
void set_bit(Mask& m, int z) {
    m[z >> 6] |= std::uint64_t{1} << (z & 63);
}
void clear_bit(Mask& m, int z) {
    m[z >> 6] &= ~(std::uint64_t{1} << (z & 63));
}

// Sets bits a..b inclusive, clipped to the column.
void set_range(Mask& m, int a, int b) {
    a = std::max(a, 0);
    b = std::min(b, MAP_Z - 1);
    for (int z = a; z <= b;) {
        int word = z >> 6;
        int lo = z & 63;
        int hi = std::min(63, b - (word << 6));
        std::uint64_t bits = (hi == 63 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (hi + 1)) - 1)) &
                             ~((std::uint64_t{1} << lo) - 1);
        m[word] |= bits;
        z = (word + 1) << 6;
    }
}

// First set bit at or after z, or MAP_Z.
int next_set(const Mask& m, int z) {
    if (z < 0) z = 0;
    while (z < MAP_Z) {
        int word = z >> 6;
        std::uint64_t bits = m[word] & (~std::uint64_t{0} << (z & 63));
        if (bits) return std::min(MAP_Z, (word << 6) + std::countr_zero(bits));
        z = (word + 1) << 6;
    }
    return MAP_Z;
}

// Last set bit at or before z, or -1.
int prev_set(const Mask& m, int z) {
    if (z >= MAP_Z) z = MAP_Z - 1;
    while (z >= 0) {
        int word = z >> 6;
        std::uint64_t bits = m[word] & (~std::uint64_t{0} >> (63 - (z & 63)));
        if (bits) return (word << 6) + 63 - std::countl_zero(bits);
        z = (word << 6) - 1;
    }
    return -1;
}

// First clear bit at or after z, or MAP_Z.
int next_clear(const Mask& m, int z) {
    while (z < MAP_Z) {
        int word = z >> 6;
        std::uint64_t bits = ~m[word] & (~std::uint64_t{0} << (z & 63));
        if (bits) return std::min(MAP_Z, (word << 6) + std::countr_zero(bits));
        z = (word + 1) << 6;
    }
    return MAP_Z;
}

// Set bits below z.
int rank_below(const Mask& m, int z) {
    int count = 0;
    int word = z >> 6;
    for (int i = 0; i < word; ++i) count += std::popcount(m[i]);
    if (z & 63) count += std::popcount(m[word] & ((std::uint64_t{1} << (z & 63)) - 1));
    return count;
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t pos) {
    return std::uint32_t(b[pos]) | (std::uint32_t(b[pos + 1]) << 8) |
           (std::uint32_t(b[pos + 2]) << 16) | (std::uint32_t(b[pos + 3]) << 24);
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Four bytes at the end of `out` in one step: serialising a map appends millions of them.
void put4(Bytes& out, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::uint8_t* p = out.data() + at;
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
    p[3] = b3;
}

void put_u32(Bytes& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    store_u32(out.data() + at, v);
}

int top_length(int s, int e) {
    return e >= s ? e - s + 1 : 0;
}

// Edge of an n x n square of columns, or 0 when the count is not one with 1 <= n <= 512.
int square_edge(int columns) {
    if (columns <= 0) return 0;
    for (int n = 1; n <= MAP_SIZE; ++n) {
        if (n * n == columns) return n;
        if (n * n > columns) break;
    }
    return 0;
}

bool is_marker_color(std::uint32_t rgb) {
    std::uint32_t masked = rgb & 0xF0F0F0u;
    return masked == 0x00F000u || masked == 0x0000F0u;
}

// Opened without blocking and refused unless a regular file: a FIFO or a device named as a map
// would otherwise hang the reader or never end.
Bytes read_whole_file(const std::filesystem::path& path, std::size_t limit, const char* kind) {
    try {
        const std::string bytes = read_regular_file(path, limit);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        return Bytes(data, data + bytes.size());
    } catch (const UnreadableFile& refusal) {
        throw VxlError(std::string("cannot read ") + kind + " file: " + refusal.what());
    }
}

// Membership of cells packed as (z * 512 + y) * 512 + x: a hash set while small, a dense bit
// set over the whole map once large, so a huge flood costs 8 MB rather than a hash node each.
class CellSet {
  public:
    bool contains(std::uint32_t key) const {
        if (!dense_.empty()) return (dense_[key >> 6] >> (key & 63)) & 1u;
        return sparse_.count(key) != 0;
    }
    void insert(std::uint32_t key) {
        if (!dense_.empty()) {
            dense_[key >> 6] |= std::uint64_t{1} << (key & 63);
            return;
        }
        sparse_.insert(key);
        if (sparse_.size() > DENSE_AFTER) {
            dense_.assign((std::size_t(MAP_X) * MAP_Y * MAP_Z + 63) / 64, 0);
            for (auto k : sparse_) dense_[k >> 6] |= std::uint64_t{1} << (k & 63);
            sparse_.clear();
        }
    }

  private:
    static constexpr std::size_t DENSE_AFTER = 1u << 16;
    std::unordered_set<std::uint32_t> sparse_;
    std::vector<std::uint64_t> dense_;
};

std::uint32_t pack(int x, int y, int z) {
    return (std::uint32_t(z) * MAP_Y + std::uint32_t(y)) * MAP_X + std::uint32_t(x);
}

}  // namespace

RawVxlSize raw_vxl_size(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    std::size_t pos = 0;
    int columns = 0;
    int highest = 0;
    while (pos < size) {
        for (;;) {
            if (pos > size || size - pos < 4) return {};
            int n = bytes[pos];
            int s = bytes[pos + 1];
            int e = bytes[pos + 2];
            int a = bytes[pos + 3];
            highest = std::max(highest, std::max(s, std::max(e, a)));
            if (n == 0) {
                pos += 4 + 4 * std::size_t(top_length(s, e));
                break;
            }
            pos += 4 * std::size_t(n);
        }
        if (pos > size) return {};
        if (columns == std::numeric_limits<int>::max()) return {};
        ++columns;
    }
    return {columns, highest};
}

std::vector<MarkerVoxel> find_marker_voxels(std::span<const std::uint8_t> bytes) {
    std::vector<MarkerVoxel> found;
    RawVxlSize size = raw_vxl_size(bytes);
    int n = square_edge(size.columns);
    if (n == 0) return {};
    const int offset = (MAP_SIZE - n) / 2;
    std::size_t pos = 0;
    for (int index = 0; index < size.columns; ++index) {
        const int x = index % n + offset;
        const int y = index / n + offset;
        for (;;) {
            int len = bytes[pos];
            int s = bytes[pos + 1];
            int e = bytes[pos + 2];
            int t = top_length(s, e);
            if (pos + 4 + 4 * std::size_t(t) > bytes.size()) return {};
            for (int i = 0; i < t; ++i) {
                std::uint32_t rgb = read_u32(bytes, pos + 4 + 4 * std::size_t(i)) & 0xFFFFFFu;
                if (is_marker_color(rgb)) found.push_back({x, y, s + i, rgb});
            }
            if (len == 0) {
                pos += 4 + 4 * std::size_t(t);
                break;
            }
            int b = len - 1 - t;
            if (b < 0) return {};
            int next_air = bytes[pos + 4 * std::size_t(len) + 3];
            for (int i = 0; i < b; ++i) {
                std::uint32_t rgb = read_u32(bytes, pos + 4 + 4 * std::size_t(t + i)) & 0xFFFFFFu;
                if (is_marker_color(rgb)) found.push_back({x, y, next_air - b + i, rgb});
            }
            pos += 4 * std::size_t(len);
        }
    }
    return found;
}

std::uint32_t file_crc32(std::span<const std::uint8_t> bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - pos, 1u << 30));
        crc = crc32(crc, bytes.data() + pos, piece);
        pos += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// ---------------------------------------------------------------------------------------------
// Compression and the chunker.

struct VxlChunker::Stream {
    Bytes input;
    z_stream z{};
    bool started = false;
    bool finished = false;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (started) deflateEnd(&z);
    }

    std::optional<Bytes> next() {
        if (finished) return std::nullopt;
        if (!started) {
            if (input.empty()) {
                finished = true;
                return std::nullopt;
            }
            if (deflateInit(&z, TRANSFER_ZLIB_LEVEL) != Z_OK) throw VxlError("zlib init failed");
            started = true;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(input.size());
        }
        Bytes chunk(TRANSFER_CHUNK_SIZE);
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        while (z.avail_out > 0) {
            int rc = deflate(&z, Z_FINISH);
            if (rc == Z_STREAM_END) {
                finished = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw VxlError("zlib compression failed");
        }
        chunk.resize(chunk.size() - z.avail_out);
        if (chunk.empty()) return std::nullopt;
        return chunk;
    }
};

VxlChunker::VxlChunker(const VXL& map) : stream_(std::make_unique<Stream>()) {
    Bytes& out = stream_->input;
    out.reserve(std::size_t(MAP_X) * MAP_Y * 24);
    for (int y = 0; y < MAP_Y; ++y) {
        for (int x = 0; x < MAP_X; ++x) {
            put_u32(out, std::uint32_t(x));
            put_u32(out, std::uint32_t(y));
            map.serialize_column_spans(x, y, out);
        }
    }
    if (out.size() > std::numeric_limits<uInt>::max()) throw VxlError("map stream too large");
}

VxlChunker::~VxlChunker() = default;
VxlChunker::VxlChunker(VxlChunker&&) noexcept = default;
VxlChunker& VxlChunker::operator=(VxlChunker&&) noexcept = default;

std::optional<Bytes> VxlChunker::next() {
    return stream_ ? stream_->next() : std::nullopt;
}

std::vector<Bytes> VxlChunker::iter() {
    std::vector<Bytes> chunks;
    while (auto chunk = next()) chunks.push_back(std::move(*chunk));
    return chunks;
}

std::vector<Bytes> compress_to_chunks(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> chunks;
    if (bytes.empty()) return chunks;
    uLong bound = compressBound(static_cast<uLong>(bytes.size()));
    Bytes packed(bound);
    uLongf packed_size = bound;
    if (compress2(packed.data(), &packed_size, bytes.data(), static_cast<uLong>(bytes.size()),
                  TRANSFER_ZLIB_LEVEL) != Z_OK) {
        throw VxlError("zlib compression failed");
    }
    for (std::size_t pos = 0; pos < packed_size; pos += TRANSFER_CHUNK_SIZE) {
        std::size_t end = std::min<std::size_t>(packed_size, pos + TRANSFER_CHUNK_SIZE);
        chunks.emplace_back(packed.begin() + std::ptrdiff_t(pos),
                            packed.begin() + std::ptrdiff_t(end));
    }
    return chunks;
}

// ---------------------------------------------------------------------------------------------
// The map.

namespace {
// One released region is kept for the next map: its pages are already mapped, so building map
// after map (a reload, a test, a fuzz run) does not fault the whole region in again.
std::atomic<void*> spare_region{nullptr};
}  // namespace

VXL::ColumnData* VXL::reserve_slots() {
    // Mapped directly: untouched pages cost nothing, so only the blocks a map changes are ever
    // paid for, and making or dropping a map needs no allocator work over the whole region.
    void* region = spare_region.exchange(nullptr);
    if (region == nullptr) {
        region = ::mmap(nullptr, sizeof(ColumnData) * BLOCK_COUNT * BLOCK_COLUMNS,
                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) throw std::bad_alloc();
    }
    return static_cast<ColumnData*>(region);
}

VXL::VXL() : slots_(reserve_slots()) {}

VXL::VXL(const VXL& other) : VXL() {
    for (std::size_t block = 0; block < BLOCK_COUNT; ++block) {
        if (!other.made_[block]) continue;
        ColumnData* first = slots_ + block * BLOCK_COLUMNS;
        std::uninitialized_copy_n(other.slots_ + block * BLOCK_COLUMNS, BLOCK_COLUMNS, first);
        made_[block] = true;
    }
    source_z_shift_ = other.source_z_shift_;
    random_ = other.random_;
}

VXL& VXL::operator=(const VXL& other) {
    if (this != &other) *this = VXL(other);
    return *this;
}

VXL::VXL(VXL&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      made_(std::exchange(other.made_, {})),
      source_z_shift_(other.source_z_shift_),
      random_(other.random_) {}

VXL& VXL::operator=(VXL&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::exchange(other.slots_, nullptr);
        made_ = std::exchange(other.made_, {});
        source_z_shift_ = other.source_z_shift_;
        random_ = other.random_;
    }
    return *this;
}

VXL::~VXL() {
    release();
}

void VXL::release() {
    if (slots_ == nullptr) return;
    // Row order, as a loaded map allocated its colours: the heap frees them without churn.
    for (int y = 0; y < MAP_Y; ++y)
        for (int x = 0; x < MAP_X; x += BLOCK_EDGE)
            if (made_[block_of(x, y)]) std::destroy_n(slots_ + slot_of(x, y), BLOCK_EDGE);
    if (void* previous = spare_region.exchange(slots_); previous != nullptr)
        ::munmap(previous, sizeof(ColumnData) * BLOCK_COUNT * BLOCK_COLUMNS);
    slots_ = nullptr;
    made_.fill(false);
}

bool VXL::release_blocks(std::size_t blocks) {
    std::size_t released = 0;
    for (std::size_t block = 0; block < BLOCK_COUNT; ++block) {
        if (!made_[block]) continue;
        if (released == blocks) return false;
        std::destroy_n(slots_ + block * BLOCK_COLUMNS, BLOCK_COLUMNS);
        made_[block] = false;
        ++released;
    }
    return true;
}

const VXL::ColumnData& VXL::bare_column() {
    static const ColumnData bare = [] {
        ColumnData col;
        set_bit(col.solid, WATERBED_Z);
        return col;
    }();
    return bare;
}

VXL::ColumnData& VXL::make_block(int x, int y) {
    const std::size_t block = block_of(x, y);
    if (slots_ == nullptr) slots_ = reserve_slots();  // a map that was moved from
    std::uninitialized_fill_n(slots_ + block * BLOCK_COLUMNS, BLOCK_COLUMNS, bare_column());
    made_[block] = true;
    return slots_[slot_of(x, y)];
}

VXL VXL::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > MAX_VXL_FILE_BYTES) throw VxlError("VXL data too large");
    // The input is checked against the map's shape before the map's columns are allocated.
    const RawVxlSize size = raw_vxl_size(bytes);
    if (square_edge(size.columns) == 0) throw VxlError("invalid VXL column stream");
    VXL map;
    map.decode(bytes, size);
    return map;
}

VXL VXL::from_file(const std::filesystem::path& path) {
    Bytes data = read_whole_file(path, MAX_VXL_FILE_BYTES, "VXL");
    return from_bytes(data);
}

void VXL::decode(std::span<const std::uint8_t> bytes, const RawVxlSize& size) {
    const int n = square_edge(size.columns);
    if (n == 0) throw VxlError("invalid VXL column stream");
    const int shift = std::max(0, EMPTY_TOP_END - size.highest_z);
    const int offset = (MAP_SIZE - n) / 2;
    std::uint32_t colors[MAP_Z];
    std::size_t pos = 0;
    for (int index = 0; index < size.columns; ++index) {
        ColumnData& col = column(index % n + offset, index / n + offset);
        Mask have = {0, 0, 0, 0};
        bool any_top = false;
        // The size scan guarantees that every header read below lies inside the data.
        for (;;) {
            const int len = bytes[pos];
            const int s = bytes[pos + 1];
            const int e = bytes[pos + 2];
            const int t = top_length(s, e);
            if (pos + 4 + 4 * std::size_t(t) > bytes.size()) {
                throw VxlError("truncated VXL top colors");
            }
            for (int i = 0; i < t; ++i) {
                int z = s + shift + i;
                if (z < MAP_Z) {
                    set_bit(col.solid, z);
                    set_bit(have, z);
                    colors[z] = read_u32(bytes, pos + 4 + 4 * std::size_t(i));
                }
            }
            any_top = any_top || t > 0;
            if (len == 0) {
                if (any_top) set_range(col.solid, e + 1 + shift, MAP_Z - 1);
                pos += 4 + 4 * std::size_t(t);
                break;
            }
            const int b = len - 1 - t;
            if (b < 0) throw VxlError("invalid VXL bottom span");
            const int next_air = bytes[pos + 4 * std::size_t(len) + 3];
            if (next_air - b < e + 1) throw VxlError("overlapping VXL spans");
            set_range(col.solid, e + 1 + shift, next_air - 1 + shift);
            for (int i = 0; i < b; ++i) {
                int z = next_air - b + i + shift;
                if (z < MAP_Z) {
                    set_bit(have, z);
                    colors[z] = read_u32(bytes, pos + 4 + 4 * std::size_t(t + i));
                }
            }
            pos += 4 * std::size_t(len);
        }
        std::memcpy(col.explicit_, have, sizeof(Mask));
        col.colors.clear();
        col.colors.reserve(std::size_t(rank_below(have, MAP_Z)));
        for (int z = next_set(have, 0); z < MAP_Z; z = next_set(have, z + 1)) {
            col.colors.push_back(colors[z]);
        }
    }
    source_z_shift_ = shift;
}

bool VXL::get_solid(int x, int y, int z) const {
    return in_map(x, y, z) && test_bit(column(x, y).solid, z);
}

std::uint32_t VXL::get_color(int x, int y, int z) const {
    if (!in_map(x, y, z)) return 0;
    const ColumnData& col = column(x, y);
    if (!test_bit(col.solid, z)) return 0;
    if (!test_bit(col.explicit_, z)) return IMPLICIT_COLOR;
    return col.colors[std::size_t(rank_below(col.explicit_, z))];
}

bool VXL::has_explicit_color(int x, int y, int z) const {
    return in_map(x, y, z) && test_bit(column(x, y).explicit_, z);
}

bool VXL::can_build(int x, int y, int z) const {
    return in_map(x, y, z) && z <= MAX_BUILD_Z && !test_bit(column(x, y).solid, z);
}

void VXL::set_explicit(ColumnData& col, int z, std::uint32_t color) {
    auto index = std::ptrdiff_t(rank_below(col.explicit_, z));
    if (test_bit(col.explicit_, z)) {
        col.colors[std::size_t(index)] = color;
    } else {
        col.colors.insert(std::size_t(index), color);
        set_bit(col.explicit_, z);
    }
    set_bit(col.solid, z);
}

void VXL::clear_cell(ColumnData& col, int z) {
    if (test_bit(col.explicit_, z)) {
        col.colors.erase(std::size_t(rank_below(col.explicit_, z)));
        clear_bit(col.explicit_, z);
    }
    clear_bit(col.solid, z);
}

bool VXL::set_point(int x, int y, int z, std::uint32_t color) {
    if (!in_map(x, y, z)) return false;
    set_explicit(column(x, y), z, color);
    return true;
}

bool VXL::remove_point(int x, int y, int z) {
    if (!in_map(x, y, z) || z >= WATERBED_Z) return false;
    return remove_point_nochecks(x, y, z);
}

bool VXL::remove_point_nochecks(int x, int y, int z) {
    if (!get_solid(x, y, z)) return false;
    clear_cell(column(x, y), z);
    return true;
}

bool VXL::color_block(int x, int y, int z, std::uint32_t color) {
    if (!get_solid(x, y, z)) return false;
    set_explicit(column(x, y), z, color);
    return true;
}

int VXL::get_z(int x, int y, int start) const {
    if (x < 0 || x >= MAP_X || y < 0 || y >= MAP_Y) return MAP_Z;
    return next_set(column(x, y).solid, std::max(start, 0));
}

Cell VXL::get_random_pos(int x0, int y0, int x1, int y1) {
    x0 = std::clamp(x0, 0, MAP_X - 1);
    x1 = std::clamp(x1, 0, MAP_X - 1);
    y0 = std::clamp(y0, 0, MAP_Y - 1);
    y1 = std::clamp(y1, 0, MAP_Y - 1);
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    int x = std::uniform_int_distribution<int>(x0, x1)(random_);
    int y = std::uniform_int_distribution<int>(y0, y1)(random_);
    return {x, y, get_z(x, y)};
}

void VXL::serialize_column_spans(int x, int y, Bytes& out) const {
    write_column(x, y, out, false);
}

void VXL::write_column(int x, int y, Bytes& out, bool close_at_waterbed) const {
    const ColumnData& col = column(x, y);
    // The colours of the solid cells from..to, four bytes each. The explicit cells' rank is
    // counted once for the run, not once per cell: a map's serialisation is mostly this.
    auto put_colors = [&](int from, int to) {
        if (to < from) return;
        std::size_t at = out.size();
        out.resize(at + 4 * std::size_t(to - from + 1));
        std::uint8_t* p = out.data() + at;
        std::size_t rank = std::size_t(rank_below(col.explicit_, from));
        for (int z = from; z <= to; ++z, p += 4)
            store_u32(p, test_bit(col.explicit_, z) ? col.colors[rank++] : IMPLICIT_COLOR);
    };
    int a = next_set(col.solid, 0);
    if (a >= MAP_Z) {
        // Nothing solid: written as the bare waterbed, the least the format can say.
        put4(out, 0, std::uint8_t(WATERBED_Z), std::uint8_t(WATERBED_Z - 1), 0);
        return;
    }
    int air_start = 0;
    for (;;) {
        int b = next_clear(col.solid, a) - 1;
        int next_a = next_set(col.solid, b + 1);
        const bool last = next_a >= MAP_Z;
        if (last) {
            // The last region runs to the waterbed; its colours are one top run down to the
            // deepest explicit cell.
            const int deepest = prev_set(col.explicit_, MAP_Z - 1);
            int e = deepest >= a ? deepest : (a == WATERBED_Z ? a - 1 : a);
            if (close_at_waterbed && e < WATERBED_Z && a < WATERBED_Z) {
                // The same cells with a header byte at the waterbed: a span of the top run
                // whose implicit interior ends at an empty last span with air start 239.
                put4(out, std::uint8_t(1 + e - a + 1), std::uint8_t(a), std::uint8_t(e),
                     std::uint8_t(air_start));
                put_colors(a, e);
                put4(out, 0, std::uint8_t(WATERBED_Z), std::uint8_t(WATERBED_Z - 1),
                     std::uint8_t(WATERBED_Z));
                return;
            }
            put4(out, 0, std::uint8_t(a), std::uint8_t(e), std::uint8_t(air_start));
            put_colors(a, e);
            return;
        }
        // Top run: the explicit cells from the region's top (at least its first cell); bottom
        // run: from the next explicit cell below it to the region's end.
        int e = a;
        while (e + 1 <= b && test_bit(col.explicit_, e + 1)) ++e;
        int bottom = next_set(col.explicit_, e + 1);
        int bottom_count = bottom <= b ? b - bottom + 1 : 0;
        int len = 1 + (e - a + 1) + bottom_count;
        put4(out, std::uint8_t(len), std::uint8_t(a), std::uint8_t(e), std::uint8_t(air_start));
        put_colors(a, e);
        put_colors(b - bottom_count + 1, b);
        air_start = b + 1;
        a = next_a;
    }
}

Bytes VXL::generate_vxl() const {
    Bytes out;
    out.reserve(std::size_t(MAP_X) * MAP_Y * 16);
    std::size_t first_column_end = 0;
    for (int y = 0; y < MAP_Y; ++y) {
        for (int x = 0; x < MAP_X; ++x) {
            write_column(x, y, out, false);
            if (first_column_end == 0) first_column_end = out.size();
        }
    }
    // A file whose header bytes all stay above the waterbed row would reload lowered by the
    // depth shift (a map whose every column ends in implicit underground, as the flat map
    // does); the first column then carries the waterbed row in a header of its own.
    if (raw_vxl_size(out).highest_z >= WATERBED_Z) return out;
    Bytes closed;
    closed.reserve(out.size() + 4);
    write_column(0, 0, closed, true);
    closed.insert(closed.end(), out.begin() + std::ptrdiff_t(first_column_end), out.end());
    return closed;
}

Bytes VXL::serialize_columns(std::span<const Column> columns) const {
    Bytes out;
    for (const Column& c : columns) {
        if (c.x < 0 || c.x >= MAP_X || c.y < 0 || c.y >= MAP_Y) continue;
        put_u32(out, std::uint32_t(c.x));
        put_u32(out, std::uint32_t(c.y));
        serialize_column_spans(c.x, c.y, out);
    }
    return out;
}

std::size_t VXL::explicit_color_count() const {
    std::size_t count = 0;
    for (std::size_t block = 0; block < BLOCK_COUNT; ++block) {
        if (!made_[block]) continue;
        for (std::size_t i = 0; i < BLOCK_COLUMNS; ++i)
            count += slots_[block * BLOCK_COLUMNS + i].colors.size();
    }
    return count;
}

std::vector<std::vector<Cell>> VXL::find_unsupported_chunks(std::span<const Cell> removed,
                                                            std::span<const Cell> offsets,
                                                            std::uint64_t budget) const {
    std::vector<std::vector<Cell>> chunks;
    if (removed.empty()) return chunks;
    // The flood in the given neighbour order proves support by wandering along the surface
    // (the last offset pushed is taken first), hundreds of microseconds a removal on hilly
    // ground. A probe that takes the steps towards the waterbed first proves it within a few
    // cells; only a component the probe finds unsupported is flooded again in the given order,
    // so every chunk keeps its cells and their order. Whether a component is supported does not
    // depend on the order: an unsupported one is explored whole either way, with the same work.
    std::vector<Cell> downward(offsets.begin(), offsets.end());
    std::stable_sort(downward.begin(), downward.end(), [](const Cell& a, const Cell& b) {
        const auto key = [](const Cell& c) { return c.z * 4 - (std::abs(c.x) + std::abs(c.y)); };
        return key(a) < key(b);
    });
    // With the straight step down among the offsets, a cell whose column is solid from it to
    // the waterbed row reaches that row through its own column: the probe is grounded there,
    // without walking the column. Most removals leave only such neighbours.
    const bool steps_down = std::any_of(offsets.begin(), offsets.end(), [](const Cell& step) {
        return step.x == 0 && step.y == 0 && step.z == 1;
    });
    const auto grounded_column = [&](const Cell& c) {
        return steps_down && next_clear(column(c.x, c.y).solid, c.z) >= MAP_Z;
    };
    CellSet visited;
    CellSet safe;
    // Scratch of the probes, kept across the floods of one call: a removal starts up to 18.
    std::vector<Cell> stack;
    std::vector<std::uint32_t> seen;
    std::vector<Cell> chunk;
    // Small floods are searched in `seen` itself; a hash set is built only past this size.
    constexpr std::size_t LINEAR_SEEN = 32;
    std::optional<CellSet> seen_set;
    const auto was_seen = [&](std::uint32_t key) {
        if (seen_set) return seen_set->contains(key);
        return std::find(seen.begin(), seen.end(), key) != seen.end();
    };
    const auto mark_seen = [&](std::uint32_t key) {
        seen.push_back(key);
        if (seen_set) {
            seen_set->insert(key);
        } else if (seen.size() > LINEAR_SEEN) {
            seen_set.emplace();
            for (const std::uint32_t k : seen) seen_set->insert(k);
        }
    };
    // The support probe: true when grounded or exhausted; `seen` then holds the cells met.
    const auto probe = [&](const Cell& start) {
        stack.assign(1, start);
        seen.clear();
        seen_set.reset();
        mark_seen(pack(start.x, start.y, start.z));
        std::uint64_t work = 0;
        while (!stack.empty()) {
            const Cell c = stack.back();
            stack.pop_back();
            if (c.z > MAX_BUILD_Z || safe.contains(pack(c.x, c.y, c.z)) || grounded_column(c))
                return true;
            for (const Cell& step : downward) {
                if (++work > budget) return true;  // exhausted: counts as supported
                const Cell nb{c.x + step.x, c.y + step.y, c.z + step.z};
                if (!get_solid(nb.x, nb.y, nb.z)) continue;
                const std::uint32_t key = pack(nb.x, nb.y, nb.z);
                if (safe.contains(key)) return true;
                if (!was_seen(key)) {
                    mark_seen(key);
                    stack.push_back(nb);
                }
            }
        }
        return false;
    };
    // The unsupported component the probe explored whole, in the given order: it holds every
    // solid neighbour of its cells and none of them is safe, so membership in it is the only
    // test left and the walk meets the cells and takes them exactly as the full flood would.
    // The cells it takes are marked visited as it goes: none of them was before.
    const auto component_in_order = [&](const Cell& start) {
        chunk.clear();
        chunk.reserve(seen.size());
        stack.assign(1, start);
        visited.insert(pack(start.x, start.y, start.z));
        while (!stack.empty()) {
            const Cell c = stack.back();
            stack.pop_back();
            chunk.push_back(c);
            for (const Cell& step : offsets) {
                const Cell nb{c.x + step.x, c.y + step.y, c.z + step.z};
                if (!in_map(nb.x, nb.y, nb.z)) continue;
                const std::uint32_t key = pack(nb.x, nb.y, nb.z);
                if (!was_seen(key) || visited.contains(key)) continue;
                visited.insert(key);
                stack.push_back(nb);
            }
        }
    };
    for (const Cell& cell : removed) {
        for (const Cell& off : offsets) {
            const Cell start{cell.x + off.x, cell.y + off.y, cell.z + off.z};
            if (!get_solid(start.x, start.y, start.z)) continue;
            if (visited.contains(pack(start.x, start.y, start.z))) continue;
            if (probe(start)) {
                for (const std::uint32_t key : seen) {
                    visited.insert(key);
                    safe.insert(key);
                }
                continue;
            }
            component_in_order(start);
            if (!chunk.empty()) chunks.push_back(std::move(chunk));
            chunk = {};
        }
    }
    return chunks;
}

}  // namespace kelvarn::vrnlib

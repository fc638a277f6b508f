/*
 * Decodes a VXL column stream into one solid bitmask per column and answers cell queries on it.
 * The constructor walks the bytes twice: scan_columns checks the framing and finds the column
 * count and the largest header byte, then the main loop fills the masks and notes marker voxels.
 * Exposed markers are taken out last, once the whole map stands. Queries and edits afterwards
 * share columns_, indexed y * 512 + x.
 */
#include "server/bots/navigation/compact_voxel_map.h"

#include <algorithm>
#include <stdexcept>

namespace kelvarn::bots::nav {

namespace {

struct Candidate {
    int x;
    int y;
    int z;
};

// Tests the high nibbles of the low three bytes: the first or the second must be F and the other
// two 0. Bytes 0A F3 05 mask to 0x00F000 and match; the fourth byte is ignored.
bool is_marker_word(std::span<const std::uint8_t> data, std::size_t at) {
    const std::uint32_t word = std::uint32_t(data[at]) | (std::uint32_t(data[at + 1]) << 8) |
                               (std::uint32_t(data[at + 2]) << 16);
    const std::uint32_t masked = word & 0xF0F0F0u;
    return masked == 0x0000F0u || masked == 0x00F000u;
}

// Walks the column stream without decoding: the column count and the largest header byte, or
// zero columns when the walk does not end exactly at the end of the data.
std::size_t scan_columns(std::span<const std::uint8_t> data, int& max_reference) {
    std::size_t pos = 0;
    std::size_t columns = 0;
    max_reference = 0;
    const std::size_t size = data.size();
    while (pos < size) {
        for (;;) {
            // The size < 4 test comes first because size - 4 would wrap on a shorter input.
            if (size < 4 || pos > size - 4) return 0;
            const int n = data[pos];
            const int s = data[pos + 1];
            const int e = data[pos + 2];
            max_reference = std::max({max_reference, s, e, int(data[pos + 3])});
            if (n == 0) {
                const std::size_t t = e >= s ? std::size_t(e - s + 1) : 0;
                pos += 4 + 4 * t;
                break;
            }
            // n counts four-byte words from this header to the next; n == 0 marks the column's
            // last span, whose length follows from its top colours alone.
            pos += 4 * std::size_t(n);
        }
        ++columns;
    }
    return pos == size ? columns : 0;
}

}  // namespace

// A range with last below first sets nothing, so adjoining spans need no special case.
void ColumnMask::set_range(int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, MAP_HEIGHT - 1);
    for (int z = first; z <= last; ++z) set(z);
}

CompactVoxelMap::CompactVoxelMap(std::span<const std::uint8_t> data) {
    int max_reference = 0;
    const std::size_t columns = scan_columns(data, max_reference);
    std::size_t edge = 0;
    while ((edge + 1) * (edge + 1) <= columns) ++edge;
    if (columns == 0 || edge * edge != columns || edge > std::size_t(MAP_SIZE))
        throw std::invalid_argument("invalid VXL column stream");
    // Shallow files are pushed down until their largest header byte meets the floor: a largest
    // byte of 63 gives a shift of 176.
    source_z_shift_ = std::max(0, FLOOR_Z - max_reference);
    const int shift = source_z_shift_;
    // A smaller square map is centred: an edge of 256 starts at column 128, and the columns around
    // it keep just the floor cell.
    const int offset = (MAP_SIZE - int(edge)) / 2;

    ColumnMask floor;
    floor.set(FLOOR_Z);
    columns_.assign(std::size_t(MAP_AREA), floor);
    std::vector<Candidate> candidates;

    std::size_t pos = 0;
    for (std::size_t index = 0; index < columns; ++index) {
        const int x = int(index % edge) + offset;
        const int y = int(index / edge) + offset;
        ColumnMask mask = floor;
        bool any_top = false;
        for (;;) {
            const int n = data[pos];
            const int s = data[pos + 1];
            const int e = data[pos + 2];
            const int t = e >= s ? e - s + 1 : 0;
            const std::size_t words_at = pos + 4;
            if (words_at + 4 * std::size_t(t) > data.size())
                throw std::invalid_argument("truncated VXL top colors");
            if (t > 0) {
                any_top = true;
                mask.set_range(s + shift, s + shift + t - 1);
                for (int i = 0; i < t; ++i)
                    if (is_marker_word(data, words_at + 4 * std::size_t(i)))
                        candidates.push_back({x, y, s + shift + i});
            }
            if (n == 0) {
                // Below its last top run a column is solid down to the floor; one without top
                // colours gets no such fill.
                if (any_top) mask.set_range(e + 1 + shift, FLOOR_Z);
                pos = words_at + 4 * std::size_t(t);
                break;
            }
            // The words left after the header and top colours are bottom colours, ending just
            // above the next span's air. With n = 6 and t = 3, b is 2; if that air starts at 40,
            // they colour cells 38 and 39.
            const int b = n - 1 - t;
            if (b < 0) throw std::invalid_argument("invalid VXL bottom span");
            const std::size_t next = pos + 4 * std::size_t(n);
            const int air_start = data[next + 3];
            const int bottom = air_start - b;
            if (bottom < e + 1) throw std::invalid_argument("overlapping VXL spans");
            mask.set_range(e + 1 + shift, air_start - 1 + shift);
            const std::size_t bottom_at = words_at + 4 * std::size_t(t);
            for (int i = 0; i < b; ++i)
                if (is_marker_word(data, bottom_at + 4 * std::size_t(i)))
                    candidates.push_back({x, y, bottom + shift + i});
            pos = next;
        }
        columns_[std::size_t(y) * MAP_SIZE + std::size_t(x)] = mask;
    }

    // Every candidate is judged on the fully decoded map before any is removed.
    std::vector<Candidate> exposed;
    for (const Candidate& c : candidates) {
        if (!get_solid(c.x, c.y, c.z)) continue;
        // Exposed means two clear cells above. Of two markers stacked at 50 and 51 only 50 goes,
        // because 51 is judged while 50 is still solid.
        if (get_solid(c.x, c.y, c.z - 1) || get_solid(c.x, c.y, c.z - 2)) continue;
        exposed.push_back(c);
    }
    for (const Candidate& c : exposed) set_solid(c.x, c.y, c.z, false);
}

bool CompactVoxelMap::get_solid(int x, int y, int z) const {
    if (!in_map(x, y, z)) return false;
    return columns_[std::size_t(y) * MAP_SIZE + std::size_t(x)].test(z);
}

int CompactVoxelMap::surface_z(int x, int y) const {
    if (x < 0 || x >= MAP_SIZE || y < 0 || y >= MAP_SIZE) return MAP_HEIGHT;
    // z grows downward, so the lowest set bit is the topmost solid cell.
    return columns_[std::size_t(y) * MAP_SIZE + std::size_t(x)].lowest();
}

void CompactVoxelMap::set_solid(int x, int y, int z, bool value) {
    if (!in_map(x, y, z)) return;
    ColumnMask& mask = columns_[std::size_t(y) * MAP_SIZE + std::size_t(x)];
    if (value) {
        mask.set(z);
    } else {
        mask.clear(z);
    }
}

void CompactVoxelMap::set_point(int x, int y, int z, std::uint32_t) {
    set_solid(x, y, z, true);
}

void CompactVoxelMap::remove_point_nochecks(int x, int y, int z) {
    set_solid(x, y, z, false);
}

}  // namespace kelvarn::bots::nav

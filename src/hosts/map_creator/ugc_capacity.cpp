/*
 * Tracks the solid cells and occupied chunks of a 512x512 map so that has_space can answer without
 * a scan. parse_column_masks turns VXL bytes into one bit mask per column, centred on the full
 * grid and moved down to its floor. The constructor counts those masks once, and apply then keeps
 * masks, chunk counters and both totals in step as cells change.
 */
#include "hosts/map_creator/ugc_capacity.h"

#include <algorithm>
#include <bit>

#include "shared/errors.h"

namespace kelvarn::ugc {

namespace {

constexpr std::size_t COLUMNS = std::size_t(CAPACITY_WORLD_XY) * CAPACITY_WORLD_XY;

void set_bits(ColumnMask& mask, int from, int to_exclusive) {
    from = std::max(from, 0);
    to_exclusive = std::min(to_exclusive, 256);
    for (int z = from; z < to_exclusive; ++z) mask[z >> 6] |= std::uint64_t{1} << (z & 63);
}

ColumnMask shifted_to_floor(const ColumnMask& mask, int shift) {
    ColumnMask out{};
    for (int z = 0; z + shift < GRID_Z; ++z) {
        if ((mask[z >> 6] >> (z & 63)) & 1u) {
            const int to = z + shift;
            out[to >> 6] |= std::uint64_t{1} << (to & 63);
        }
    }
    return out;
}

ColumnMask clipped(ColumnMask mask) {
    // Bits 240..255 live in the last word's top 16 bits.
    mask[3] &= (std::uint64_t{1} << (GRID_Z - 192)) - 1;
    return mask;
}

// A 16-bit layer never straddles two words, since 64 is a multiple of 16. Layer 5 starts at bit
// 80, which is word 1 shifted by 16.
int layer_bits(const ColumnMask& mask, int layer) {
    const int first = layer * CHUNK;
    const std::uint64_t word = mask[first >> 6] >> (first & 63);
    return std::popcount(word & 0xFFFFu);
}

}  // namespace

std::vector<ColumnMask> parse_column_masks(std::span<const std::uint8_t> raw) {
    std::vector<ColumnMask> columns;
    std::size_t at = 0;
    int deepest = 0;
    while (at < raw.size()) {
        if (columns.size() >= COLUMNS) throw ValueError("unsupported VXL dimensions");
        ColumnMask mask{};
        bool surface = false;
        for (;;) {
            if (raw.size() - at < 4) throw ValueError("truncated VXL column data");
            // n is the span's length in 4-byte words, or 0 for the column's last span. The solid
            // run begun at s ends at the a value of the next span's header.
            const int n = raw[at], s = raw[at + 1], e = raw[at + 2], a = raw[at + 3];
            deepest = std::max({deepest, s, e, a});
            if (e >= s) surface = true;
            if (n == 0) {
                // The last span's size comes from its colours: one header word plus e - s + 1
                // entries, so s = 10 and e = 12 take 16 bytes.
                at += e >= s ? std::size_t(4) * std::size_t(e - s + 2) : 4;
                // The last run goes on to the bottom, and clipped later cuts the excess. A column
                // with no coloured run in any span stays empty.
                if (surface) set_bits(mask, e >= s ? s : e + 1, 256);
                break;
            }
            const std::size_t next = at + std::size_t(4) * std::size_t(n);
            // Testing next > raw.size() first keeps the unsigned subtraction from wrapping.
            if (next > raw.size() || raw.size() - next < 4) throw ValueError("truncated VXL span");
            const int next_a = raw[next + 3];
            if (next_a > s) set_bits(mask, s, next_a);
            at = next;
        }
        columns.push_back(mask);
    }
    std::size_t edge = 0;
    while ((edge + 1) * (edge + 1) <= columns.size()) ++edge;
    if (edge == 0 || edge * edge != columns.size() || edge > std::size_t(CAPACITY_WORLD_XY) ||
        deepest > GRID_Z) {
        throw ValueError("unsupported VXL dimensions");
    }
    // With GRID_Z at 240, a deepest value of 63 gives a shift of 176, which puts z 63 at 239.
    const int shift = std::max(0, (GRID_Z - 1) - deepest);
    // A 256-wide map gets offset 128, so its column 257 (x 1, y 1) lands at 129, 129.
    const std::size_t offset = (std::size_t(CAPACITY_WORLD_XY) - edge) / 2;
    std::vector<ColumnMask> masks(COLUMNS);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::size_t x = i % edge + offset, y = i / edge + offset;
        masks[x + std::size_t(CAPACITY_WORLD_XY) * y] =
            clipped(shift > 0 ? shifted_to_floor(columns[i], shift) : columns[i]);
    }
    return masks;
}

UGCCapacity::UGCCapacity(std::vector<ColumnMask> masks)
    : masks_(std::move(masks)), counters_(CHUNK_COUNT, 0) {
    if (masks_.size() != COLUMNS) throw ValueError("capacity model needs 512x512 columns");
    for (std::size_t i = 0; i < masks_.size(); ++i) {
        masks_[i] = clipped(masks_[i]);
        const ColumnMask& mask = masks_[i];
        if ((mask[0] | mask[1] | mask[2] | mask[3]) == 0) continue;
        const int x = static_cast<int>(i % CAPACITY_WORLD_XY);
        const int y = static_cast<int>(i / CAPACITY_WORLD_XY);
        for (int layer = 0; layer < CHUNKS_Z; ++layer) {
            const int bits = layer_bits(mask, layer);
            if (bits == 0) continue;
            counters_[static_cast<std::size_t>(chunk_index(x, y, layer * CHUNK))] +=
                static_cast<std::uint16_t>(bits);
            solid_count_ += bits;
        }
    }
    chunk_count_ =
        std::count_if(counters_.begin(), counters_.end(), [](std::uint16_t c) { return c != 0; });
}

UGCCapacity UGCCapacity::from_vxl(std::span<const std::uint8_t> raw) {
    return UGCCapacity(parse_column_masks(raw));
}

bool UGCCapacity::is_solid(int x, int y, int z) const {
    if (x < 0 || y < 0 || x >= CAPACITY_WORLD_XY || y >= CAPACITY_WORLD_XY || z < 0 ||
        z >= GRID_Z) {
        return false;
    }
    const ColumnMask& mask = masks_[std::size_t(x) + std::size_t(CAPACITY_WORLD_XY) * y];
    return (mask[z >> 6] >> (z & 63)) & 1u;
}

void UGCCapacity::apply(int x, int y, int z, bool solid) {
    // Only a real change goes further, so a repeated edit is not counted twice. Outside cells read
    // as empty: clearing one ends here, setting one at the bounds check below.
    if (is_solid(x, y, z) == solid) return;
    if (x < 0 || y < 0 || x >= CAPACITY_WORLD_XY || y >= CAPACITY_WORLD_XY || z < 0 ||
        z >= GRID_Z) {
        return;
    }
    ColumnMask& mask = masks_[std::size_t(x) + std::size_t(CAPACITY_WORLD_XY) * y];
    std::uint16_t& counter = counters_[static_cast<std::size_t>(chunk_index(x, y, z))];
    const std::uint64_t bit = std::uint64_t{1} << (z & 63);
    if (solid) {
        mask[z >> 6] |= bit;
        ++solid_count_;
        if (counter++ == 0) ++chunk_count_;
    } else {
        mask[z >> 6] &= ~bit;
        --solid_count_;
        // The cell was solid, so its counter is at least 1 before this; the chunk leaves the count
        // with its last cell.
        if (--counter == 0) --chunk_count_;
    }
}

bool UGCCapacity::has_space() const {
    // False only once both limits are reached.
    return solid_count_ < SOLID_LIMIT || chunk_count_ < CHUNK_LIMIT;
}

}  // namespace kelvarn::ugc

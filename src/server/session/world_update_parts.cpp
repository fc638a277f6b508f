/*
 * Assembles each recipient's WorldUpdate packets from byte ranges of a snapshot that is already
 * serialised. For observers, the rows picked by observer_rows and the tail from
 * filter_world_update_tail go into cut_world_update_parts, which asks the layout functions how
 * many rows go where and joins each part with world_update_part. The picked rows are views, so the
 * snapshot's bytes must stay alive and unchanged until the parts are built. Both filters use
 * binary search and rely on ordered held keys. The owner's packet is built separately, around a
 * single row.
 */
#include "server/session/world_update_parts.h"

#include <algorithm>
#include <string>

#include "shared/errors.h"

namespace kelvarn {

using packets::Bytes;

namespace {

// Low byte first, without a bounds check: the caller must know that offset + 1 lies inside data.
std::uint16_t u16_at(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

// Bytes FF FF read as -1 here, not 65535, which matches the signed ids in the held list.
int i16_at(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::int16_t>(u16_at(data, offset));
}

// Only the low 16 bits are written, so a count must not exceed 65535.
void put_u16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

Bytes empty_tail() {
    return Bytes(packets::WORLD_UPDATE_EMPTY_TRAILER.begin(),
                 packets::WORLD_UPDATE_EMPTY_TRAILER.end());
}

}  // namespace

std::vector<WorldUpdateRowBytes> observer_rows(const packets::WorldUpdateView& snapshot,
                                               std::optional<int> own_player_id,
                                               std::span<const SnapshotRowKey> held) {
    std::vector<WorldUpdateRowBytes> rows;
    rows.reserve(snapshot.rows.size());
    for (const auto& row : snapshot.rows) {
        if (own_player_id && row.player_id == *own_player_id) continue;
        if (std::binary_search(held.begin(), held.end(), SnapshotRowKey::player_row(row.player_id)))
            continue;
        // Stores a view of the row, not a copy of its 56 bytes.
        rows.push_back(row.bytes);
    }
    return rows;
}

std::vector<int> held_entity_ids(std::span<const SnapshotRowKey> held) {
    std::vector<int> ids;
    for (const SnapshotRowKey& key : held) {
        // The ids keep the order of the keys, which the binary search in filter_world_update_tail
        // depends on.
        if (key.entity) ids.push_back(key.id);
    }
    return ids;
}

Bytes filter_world_update_tail(std::span<const std::uint8_t> tail,
                               const std::vector<int>& held_ids) {
    if (tail.size() < 2) return empty_tail();
    const std::size_t entity_count = u16_at(tail, 0);
    std::size_t offset = 2;
    std::vector<std::span<const std::uint8_t>> entities;
    for (std::size_t i = 0; i < entity_count; ++i) {
        const auto size = packets::world_update_entity_row_size(tail.subspan(offset));
        // Checked before the row is sliced, so offset never passes the end of the tail and the
        // next subspan stays valid.
        if (!size || offset + *size > tail.size()) return empty_tail();
        entities.push_back(tail.subspan(offset, *size));
        offset += *size;
    }
    if (offset + 2 > tail.size()) return empty_tail();
    const std::size_t turret_count = u16_at(tail, offset);
    offset += 2;
    // An exact match is required: leftover bytes empty the tail just as missing ones do. It also
    // keeps the turret slices below in range.
    if (offset + turret_count * packets::WORLD_UPDATE_TURRET_ROW_SIZE != tail.size()) {
        return empty_tail();
    }

    auto kept = [&](std::span<const std::uint8_t> row) {
        return !std::binary_search(held_ids.begin(), held_ids.end(), i16_at(row, 0));
    };
    Bytes out;
    out.reserve(tail.size());
    // The count precedes the rows on the wire, so the survivors are counted before any is copied.
    const auto kept_entities = std::count_if(entities.begin(), entities.end(), kept);
    put_u16(out, static_cast<std::size_t>(kept_entities));
    for (const auto& row : entities) {
        if (kept(row)) out.insert(out.end(), row.begin(), row.end());
    }
    std::vector<std::span<const std::uint8_t>> turrets;
    for (std::size_t i = 0; i < turret_count; ++i) {
        const auto row = tail.subspan(offset + i * packets::WORLD_UPDATE_TURRET_ROW_SIZE,
                                      packets::WORLD_UPDATE_TURRET_ROW_SIZE);
        if (kept(row)) turrets.push_back(row);
    }
    put_u16(out, turrets.size());
    for (const auto& row : turrets) out.insert(out.end(), row.begin(), row.end());
    return out;
}

Bytes world_update_part(std::span<const std::uint8_t> prefix,
                        std::span<const WorldUpdateRowBytes> rows,
                        std::span<const std::uint8_t> tail) {
    Bytes out;
    out.reserve(prefix.size() + 2 + rows.size() * packets::WORLD_UPDATE_PLAYER_ROW_SIZE +
                tail.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    put_u16(out, rows.size());
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

WorldUpdatePartLayout world_update_part_layout(std::size_t tail_size, std::int64_t limit) {
    constexpr auto header = static_cast<std::int64_t>(packets::WORLD_UPDATE_HEADER_SIZE);
    constexpr auto row_size = static_cast<std::int64_t>(packets::WORLD_UPDATE_PLAYER_ROW_SIZE);
    constexpr auto min_tail = static_cast<std::int64_t>(packets::WORLD_UPDATE_TRAILER_MIN_SIZE);
    const std::int64_t room = limit - header;
    // Signed on purpose: a tail larger than the room gives a negative number here, which an
    // unsigned type would turn into a huge row count.
    const std::int64_t beside_tail = room - static_cast<std::int64_t>(tail_size);
    // With a limit of 500 and a tail of 100 bytes, room is 493: 393 / 56 gives 7 rows beside the
    // tail, and 489 / 56 gives 8 in each further part. The minimum of 1 keeps the loop in
    // world_update_part_row_counts advancing, even if that one row exceeds a tiny limit.
    return {static_cast<std::size_t>(std::max<std::int64_t>(0, beside_tail) / row_size),
            static_cast<std::size_t>(std::max<std::int64_t>(1, (room - min_tail) / row_size))};
}

std::vector<std::size_t> world_update_part_row_counts(std::size_t row_count, std::size_t tail_size,
                                                      std::int64_t limit) {
    const WorldUpdatePartLayout layout = world_update_part_layout(tail_size, limit);
    // For 20 rows with 7 in the first part and 8 in the others, the counts are 7, 8, 5. The first
    // entry is 0 when there are no rows or the tail leaves no room for one.
    std::vector<std::size_t> counts{std::min(layout.first_rows, row_count)};
    for (std::size_t start = counts.front(); start < row_count; start += layout.rows_per_part)
        counts.push_back(std::min(layout.rows_per_part, row_count - start));
    return counts;
}

std::vector<Bytes> cut_world_update_parts(std::span<const std::uint8_t> prefix,
                                          const std::vector<WorldUpdateRowBytes>& rows,
                                          std::span<const std::uint8_t> tail, std::int64_t limit) {
    const std::span<const WorldUpdateRowBytes> all(rows);
    const Bytes none = empty_tail();
    std::vector<Bytes> parts;
    std::size_t start = 0;
    // The counts add up to rows.size(), so each subspan stays within the list.
    for (const std::size_t count : world_update_part_row_counts(rows.size(), tail.size(), limit)) {
        // parts is still empty only for the first part, so the real tail goes out exactly once.
        parts.push_back(world_update_part(prefix, all.subspan(start, count),
                                          parts.empty() ? tail : std::span(none)));
        start += count;
    }
    return parts;
}

Bytes world_update_owner_packet(std::int64_t owner_loop, std::span<const std::uint8_t> row) {
    // The copy below fills a fixed slot in a buffer of fixed size, so a longer row would overwrite
    // the tail or run past the end.
    if (row.size() != packets::WORLD_UPDATE_PLAYER_ROW_SIZE) {
        throw ValueError("WorldUpdate player row must be 56 bytes: " + std::to_string(row.size()));
    }
    const auto loop = static_cast<std::uint32_t>(packets::wire_cast<std::int32_t>(
        std::max<std::int64_t>(0, owner_loop), "WorldUpdate.loop_count"));
    // Written in place: most broadcasts make one for every recipient.
    Bytes out(packets::WORLD_UPDATE_HEADER_SIZE + packets::WORLD_UPDATE_PLAYER_ROW_SIZE +
              packets::WORLD_UPDATE_TRAILER_MIN_SIZE);
    out[0] = packets::WorldUpdate::id;
    // Low byte first: loop 0x01020304 is stored as 04 03 02 01 in bytes 1 to 4.
    for (std::size_t i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(loop >> (8 * i));
    // The low byte of the row count; its high byte is already zero.
    out[packets::WORLD_UPDATE_PREFIX_SIZE] = 1;
    std::copy(row.begin(), row.end(), out.begin() + packets::WORLD_UPDATE_HEADER_SIZE);
    // Must follow the copy, which would otherwise put the row's own tool byte back. The source row
    // stays untouched.
    out[packets::WORLD_UPDATE_HEADER_SIZE + packets::WORLD_UPDATE_PLAYER_TOOL_OFFSET] =
        static_cast<std::uint8_t>(packets::WORLD_UPDATE_NO_TOOL);
    // The empty tail: the zeros the buffer starts with.
    return out;
}

void blank_own_tool_byte(Bytes& data, int player_id) {
    // The edit overwrites one byte in place, so the packet keeps its length and the offsets stay
    // valid.
    for (const auto& [id, offset] : packets::world_update_player_row_offsets(data)) {
        if (id != player_id) continue;
        data[offset + packets::WORLD_UPDATE_PLAYER_TOOL_OFFSET] =
            static_cast<std::uint8_t>(packets::WORLD_UPDATE_NO_TOOL);
        return;
    }
}

}  // namespace kelvarn

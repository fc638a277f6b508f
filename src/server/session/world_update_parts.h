#pragma once

// The byte work of WorldUpdate delivery: one serialised snapshot becomes every recipient's
// packets by slicing. Observer parts leave out the recipient's own row and the rows it may not
// see yet, and are cut so that each fits one unfragmented ENet command; the owner packet
// carries one row with its tool byte blanked. Nothing here decodes a player row beyond its id
// and tool bytes. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/session/connection.h"
#include "shared/packets/world_update_packets.h"

namespace kelvarn {

using WorldUpdateRowBytes = std::span<const std::uint8_t>;

/// The rows one recipient observes: every row of `snapshot` but the one of `own_player_id` and
/// those of held player ids, in wire order. `held` is in key order.
std::vector<WorldUpdateRowBytes> observer_rows(const packets::WorldUpdateView& snapshot,
                                               std::optional<int> own_player_id,
                                               std::span<const SnapshotRowKey> held);

/// The entity ids (in the signed 16-bit form) among held row keys, which are in key order: so
/// ascending.
std::vector<int> held_entity_ids(std::span<const SnapshotRowKey> held);

/// `tail` without the entity and turret rows whose leading signed 16-bit id is in `held_ids`
/// (ascending); the empty tail when the tail does not parse (a truncated entity row, or turret
/// rows that do not end it exactly), so a held row never goes out unfiltered.
packets::Bytes filter_world_update_tail(std::span<const std::uint8_t> tail,
                                        const std::vector<int>& held_ids);

// How many rows the observer parts hold under one part size limit beside one tail.
struct WorldUpdatePartLayout {
    std::size_t first_rows = 0;     // beside the tail, in the first part
    std::size_t rows_per_part = 1;  // in every further part, beside the empty tail
};

/// The part layout for a tail of `tail_size` bytes under a part size limit of `limit` body bytes.
WorldUpdatePartLayout world_update_part_layout(std::size_t tail_size, std::int64_t limit);

/// How many rows each observer part holds for `row_count` rows beside a tail of `tail_size`
/// bytes under a part size limit of `limit` body bytes; always at least the first part.
std::vector<std::size_t> world_update_part_row_counts(std::size_t row_count, std::size_t tail_size,
                                                      std::int64_t limit);

/// One observer part: `prefix`, the row count, `rows`, then `tail`.
packets::Bytes world_update_part(std::span<const std::uint8_t> prefix,
                                 std::span<const WorldUpdateRowBytes> rows,
                                 std::span<const std::uint8_t> tail);

/// Observer parts for a part size limit of `limit` body bytes: the first holds the rows that fit
/// beside `tail` and the tail itself (sent even without rows, for the tail); further parts hold
/// at most (limit - 11) / 56 rows each (at least one) and the empty tail. Each part repeats
/// `prefix` (id and loop count) before its own row count.
std::vector<packets::Bytes> cut_world_update_parts(std::span<const std::uint8_t> prefix,
                                                   const std::vector<WorldUpdateRowBytes>& rows,
                                                   std::span<const std::uint8_t> tail,
                                                   std::int64_t limit);

/// The split owner form: a one-row WorldUpdate headed by `owner_loop` (at least 0) whose row is
/// `row` with tool byte 255, and the empty tail; 67 bytes.
packets::Bytes world_update_owner_packet(std::int64_t owner_loop,
                                         std::span<const std::uint8_t> row);

/// Sets the tool byte of `player_id`'s row in a whole WorldUpdate to 255 when it is not
/// already; nothing when the player has no row. ValueError for a truncated player section or a
/// repeated player id.
void blank_own_tool_byte(packets::Bytes& data, int player_id);

}  // namespace kelvarn

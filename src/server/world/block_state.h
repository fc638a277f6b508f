#pragma once

// The server's side of the client's block ledger on the wire. A map transfer carries voxels and
// colours only, and a cell created from BlockBuildColored starts at a lower health than the
// server records, so without these packets a client would break some cells before or after the
// server does: BlockManagerState (38) rows of initial and remaining health, PaintBlock shade
// pins, and single-cell Damage replays of the hits a client-coloured cell took.
//
// Gameplay thread only.

#include <cstdint>
#include <vector>

#include "server/world/world_manager.h"

namespace kelvarn {

class KelvarnServer;
class Connection;

inline constexpr std::size_t BLOCK_STATE_DEFAULT_ROWS = 128;
inline constexpr std::size_t BLOCK_STATE_MAX_ROWS = 4096;

using PacketBytes = std::vector<std::uint8_t>;

/// One BlockManagerState packet of the given rows.
PacketBytes encode_block_manager_state(const std::vector<world::UserRow>& user_rows,
                                       const std::vector<world::DamagedRow>& damaged_rows = {});
/// The rows cut into packets of at most `batch` rows (1..4096): user rows first.
std::vector<PacketBytes> block_state_packets(
    const std::vector<world::UserRow>& user_rows,
    const std::vector<world::DamagedRow>& damaged_rows = {},
    std::size_t batch = BLOCK_STATE_DEFAULT_ROWS);
/// One PaintBlock per shade row, stamped with `loop_count` (negative raised to 0).
std::vector<PacketBytes> block_shade_packets(const std::vector<world::ShadeRow>& shade_rows,
                                             std::int64_t loop_count = 0);
/// One exact type-6 Damage per recorded hit amount, in order.
std::vector<PacketBytes> block_hit_replay_packets(const std::vector<world::HitReplay>& replays,
                                                  int actor_id);
/// The block health reveal to a joiner (after its terrain catch-up, before it enters the
/// game): user rows, damaged rows, shade pins, hit replays. The number of rows sent.
std::size_t reveal_block_state_to(KelvarnServer& server, Connection& connection);

}  // namespace kelvarn

#pragma once

// The server's side of the client's block ledger on the wire. A map transfer carries voxels and
// colours only, and a cell created from BlockBuildColored starts at a lower health than the
// server records, so without these packets a client would break some cells before or after the
// server does: BlockManagerState (38) rows of initial and remaining health, PaintBlock shade
// pins, and single-cell Damage replays of the hits a client-coloured cell took.
//
// Gameplay thread only.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "server/world/world_manager.h"

namespace kelvarn {

class KelvarnServer;
class Connection;

inline constexpr std::size_t BLOCK_STATE_DEFAULT_ROWS = 128;
inline constexpr std::size_t BLOCK_STATE_MAX_ROWS = 4096;

using PacketBytes = std::vector<std::uint8_t>;
/// Takes one packet body (id byte first); the bytes live only for the call.
using PacketSink = std::function<void(std::span<const std::uint8_t>)>;

/// One BlockManagerState packet of the given rows.
PacketBytes encode_block_manager_state(const std::vector<world::UserRow>& user_rows,
                                       const std::vector<world::DamagedRow>& damaged_rows = {});
/// The rows cut into packets of at most `batch` rows (1..4096): user rows first.
std::vector<PacketBytes> block_state_packets(
    const std::vector<world::UserRow>& user_rows,
    const std::vector<world::DamagedRow>& damaged_rows = {},
    std::size_t batch = BLOCK_STATE_DEFAULT_ROWS);
/// The same packets handed to `sink` one at a time, in that order.
void for_each_block_state_packet(const std::vector<world::UserRow>& user_rows,
                                 const std::vector<world::DamagedRow>& damaged_rows,
                                 std::size_t batch, const PacketSink& sink);
/// One PaintBlock per shade row, stamped with `loop_count` (negative raised to 0).
std::vector<PacketBytes> block_shade_packets(const std::vector<world::ShadeRow>& shade_rows,
                                             std::int64_t loop_count = 0);
/// The same packets handed to `sink` one at a time, in that order.
void for_each_block_shade_packet(const std::vector<world::ShadeRow>& shade_rows,
                                 std::int64_t loop_count, const PacketSink& sink);
/// One exact type-6 Damage per recorded hit amount, in order.
std::vector<PacketBytes> block_hit_replay_packets(const std::vector<world::HitReplay>& replays,
                                                  int actor_id);
/// The same packets handed to `sink` one at a time, in that order.
void for_each_block_hit_replay_packet(const std::vector<world::HitReplay>& replays, int actor_id,
                                      const PacketSink& sink);
/// Every packet of the block health reveal of `world` in reveal order (user rows, damaged rows,
/// shade pins stamped `loop_count`, hit replays by `actor_id`), handed to `sink` one at a time.
/// The number of user and damaged rows.
std::size_t for_each_block_reveal_packet(world::WorldManager& world, std::size_t batch,
                                         std::int64_t loop_count, int actor_id,
                                         const PacketSink& sink);
/// The block health reveal to a joiner (after its terrain catch-up, before it enters the
/// game): user rows, damaged rows, shade pins, hit replays. The number of rows sent.
std::size_t reveal_block_state_to(KelvarnServer& server, Connection& connection);

}  // namespace kelvarn

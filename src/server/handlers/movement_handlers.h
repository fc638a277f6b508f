#pragma once

// The high-frequency client packets: ClientData (input, aim, held tool), PositionData (the
// client's own position sample) and ClockSync. Each passes a per-player token bucket first
// (client_rates.h) and then goes to the player, or to the connection for the clock answer.
// Nothing here logs or formats per frame (the optional jump trace aside). Event-loop thread only;
// no handler suspends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "server/handlers/client_rates.h"
#include "shared/packets/client_packets.h"

namespace kelvarn {

class KelvarnServer;
class Player;

/// The packet's movement-key byte (bit i the i-th key: up, down, left, right, jump, crouch,
/// sneak, sprint).
std::uint8_t _input_flags(const packets::ClientData& packet);
/// The packet's action byte (primary, secondary, zoom, can_pickup, can_display_weapon,
/// is_on_fire, is_weapon_deployed, hover).
std::uint8_t _action_flags(const packets::ClientData& packet);

/// One client frame: buffered for the tick that consumes its label; a fresh label also
/// refreshes the held input and aim and the held tool (a tool the life may not hold is refused
/// and counted as "tool_rejected").
asio::awaitable<void> handle_client_data(KelvarnServer& server,
                                         const std::shared_ptr<Player>& player,
                                         const packets::ClientData& packet);
/// Answers a clock-sync request through the player's connection.
asio::awaitable<void> handle_clock_sync(KelvarnServer& server,
                                        const std::shared_ptr<Player>& player,
                                        const packets::ClockSync& packet);
/// Records the client's position sample and its drift from the server position; a value that
/// is not finite is counted as "position_nonfinite" and one outside the map volume as
/// "position_out_of_map", and either is dropped.
asio::awaitable<void> handle_position_data(KelvarnServer& server,
                                           const std::shared_ptr<Player>& player,
                                           const packets::PositionData& packet);

}  // namespace kelvarn

#pragma once

#include <cstdint>

#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/test_client.h"

namespace kelvarn::test {

// The reveal budget a turn the catch-up tests are sized by: a few turns' worth each.
inline constexpr std::int64_t SIZED_REVEAL_BUDGET = 640;

// A line of the join's greeting: a system chat line from no player.
inline bool greeting_line(const ServerPacket& packet) {
    if (packet.id() != packets::ChatMessage::id) return false;
    const auto chat = decode<packets::ChatMessage>(packet);
    return chat.player_id == 255 && chat.chat_type == retail::CHAT_SYSTEM;
}

}  // namespace kelvarn::test

#pragma once

// Packets of the held tool: the reload request a client sends and the reload state the server
// announces to every in-game client. Same struct shape as server_packets.h; the layout is in
// docs/protocol.md.

#include <cstdint>
#include <vector>

#include "shared/packets/byte_codec.h"

namespace kelvarn::packets {

struct WeaponReload {
    static constexpr std::uint8_t id = 76;
    int player_id = 0;
    int tool_id = 0;
    int is_done = 0;  // 0 when a reload starts, 1 when it completed

    void read(ByteReader& reader);
    Bytes generate() const;
    std::vector<PacketField> fields() const;
};

}  // namespace kelvarn::packets

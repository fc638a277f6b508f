#include "shared/packets/change_player_packets.h"

#include <string>

namespace kelvarn::packets {

// No fixed numbering exists for this packet; the id is ours and docs/protocol.md records it.
const std::uint8_t ChangePlayer::id = 14;

void ChangePlayer::read(ByteReader& reader) {
    // Fields the type does not carry keep their defaults, never a value from an earlier read.
    ChangePlayer out;
    out.player_id = reader.read_byte();
    out.type = reader.read_byte();
    if (out.type == CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY)
        out.high_minimap_visibility = reader.read_byte();
    *this = out;
}

Bytes ChangePlayer::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "ChangePlayer.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(type, "ChangePlayer.type"));
    if (type == CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY) {
        if (high_minimap_visibility != 0 && high_minimap_visibility != 1) {
            throw ValueError("ChangePlayer.high_minimap_visibility out of range: " +
                             std::to_string(high_minimap_visibility));
        }
        writer.write_byte(static_cast<std::uint8_t>(high_minimap_visibility));
    }
    return writer.take();
}

std::vector<PacketField> ChangePlayer::fields() const {
    std::vector<PacketField> out = {{"player_id", std::to_string(player_id)},
                                    {"type", std::to_string(type)}};
    if (type == CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY)
        out.push_back({"high_minimap_visibility", std::to_string(high_minimap_visibility)});
    return out;
}

}  // namespace kelvarn::packets

/*
 * Carries the reload state as three single bytes after the id, with read replacing the object once
 * all three have arrived.
 */
#include "shared/packets/tool_packets.h"

#include <string>

namespace kelvarn::packets {

void WeaponReload::read(ByteReader& reader) {
    WeaponReload out;
    out.player_id = reader.read_byte();
    out.tool_id = reader.read_byte();
    out.is_done = reader.read_byte();
    *this = out;
}

Bytes WeaponReload::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "WeaponReload.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(tool_id, "WeaponReload.tool_id"));
    // Sent as a plain byte rather than reduced to a flag, so the number set here is the number
    // read back.
    writer.write_byte(wire_cast<std::uint8_t>(is_done, "WeaponReload.is_done"));
    return writer.take();
}

std::vector<PacketField> WeaponReload::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"tool_id", std::to_string(tool_id)},
            {"is_done", std::to_string(is_done)}};
}

}  // namespace kelvarn::packets

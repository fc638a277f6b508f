/*
 * Turns the two requests into wire bytes and back. Each read decodes into a local object and
 * assigns it last, so a reader that throws leaves the target as it was. Each generate starts with
 * the id byte, which read expects to be consumed already.
 */
#include "shared/packets/team_packets.h"

#include <string>

namespace kelvarn::packets {

// --- ChangeTeam -----------------------------------------------------------------------------

void ChangeTeam::read(ByteReader& reader) {
    ChangeTeam out;
    out.player_id = reader.read_byte();
    // The team byte is signed on both sides, so -1 travels as 0xFF.
    out.team = reader.read_signed_byte();
    *this = out;
}

Bytes ChangeTeam::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "ChangeTeam.player_id"));
    writer.write_signed_byte(wire_cast<std::int8_t>(team, "ChangeTeam.team"));
    return writer.take();
}

std::vector<PacketField> ChangeTeam::fields() const {
    return {{"player_id", std::to_string(player_id)}, {"team", std::to_string(team)}};
}

// --- ChangeClass ----------------------------------------------------------------------------

void ChangeClass::read(ByteReader& reader) {
    ChangeClass out;
    out.player_id = reader.read_byte();
    // A missing class stays distinct from class 0, and generate keeps that by leaving the byte
    // out.
    if (reader.remaining() > 0) out.class_id = reader.read_byte();
    *this = out;
}

Bytes ChangeClass::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "ChangeClass.player_id"));
    if (class_id) writer.write_byte(wire_cast<std::uint8_t>(*class_id, "ChangeClass.class_id"));
    return writer.take();
}

std::vector<PacketField> ChangeClass::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"class_id", class_id ? std::to_string(*class_id) : std::string("None")}};
}

}  // namespace kelvarn::packets

/*
 * Converts SetHP, KillAction and Restock between their fields and wire bytes. Each `generate`
 * writes the id byte and then the fields in the order `read` takes them, so the two must change
 * together; `read` itself starts after the id. Integer fields are ints in memory but one byte on
 * the wire, and wire_cast narrows them under a label that names the field.
 */
#include "shared/packets/player_packets.h"

#include <string>

namespace kelvarn::packets {

// No fixed numbering exists for these packets; the ids are ours and docs/protocol.md records
// them.
const std::uint8_t SetHP::id = 28;
// This id and the one above are only declared in the header, so other source files cannot use them
// as compile-time constants, unlike Restock::id.
const std::uint8_t KillAction::id = 29;

// Decodes into a fresh local and assigns it last, so a body that ends after hp but before source_z
// leaves the old values in place.
void SetHP::read(ByteReader& reader) {
    SetHP out;
    out.hp = reader.read_byte();
    out.damage_type = reader.read_byte();
    out.source_x = reader.read_float();
    out.source_y = reader.read_float();
    out.source_z = reader.read_float();
    *this = out;
}

Bytes SetHP::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    // An hp of 255 still fits the byte; 256 or -1 raises ValueError, and the half-filled local
    // writer is dropped with it.
    writer.write_byte(wire_cast<std::uint8_t>(hp, "SetHP.hp"));
    writer.write_byte(wire_cast<std::uint8_t>(damage_type, "SetHP.damage_type"));
    writer.write_float(source_x);
    writer.write_float(source_y);
    writer.write_float(source_z);
    return writer.take();
}

std::vector<PacketField> SetHP::fields() const {
    return {{"hp", std::to_string(hp)},
            {"damage_type", std::to_string(damage_type)},
            {"source_x", real_text(source_x)},
            {"source_y", real_text(source_y)},
            {"source_z", real_text(source_z)}};
}

void KillAction::read(ByteReader& reader) {
    KillAction out;
    out.player_id = reader.read_byte();
    out.killer_id = reader.read_byte();
    out.kill_type = reader.read_byte();
    out.respawn_time = reader.read_byte();
    out.kill_count = reader.read_byte();
    // Both flags keep the raw byte, so a received 2 stays 2 when the packet is generated again.
    out.isDominationKill = reader.read_byte();
    out.isRevengeKill = reader.read_byte();
    *this = out;
}

Bytes KillAction::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "KillAction.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(killer_id, "KillAction.killer_id"));
    writer.write_byte(wire_cast<std::uint8_t>(kill_type, "KillAction.kill_type"));
    writer.write_byte(wire_cast<std::uint8_t>(respawn_time, "KillAction.respawn_time"));
    writer.write_byte(wire_cast<std::uint8_t>(kill_count, "KillAction.kill_count"));
    writer.write_byte(wire_cast<std::uint8_t>(isDominationKill, "KillAction.isDominationKill"));
    writer.write_byte(wire_cast<std::uint8_t>(isRevengeKill, "KillAction.isRevengeKill"));
    return writer.take();
}

std::vector<PacketField> KillAction::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"killer_id", std::to_string(killer_id)},
            {"kill_type", std::to_string(kill_type)},
            {"respawn_time", std::to_string(respawn_time)},
            {"kill_count", std::to_string(kill_count)},
            {"isDominationKill", std::to_string(isDominationKill)},
            {"isRevengeKill", std::to_string(isRevengeKill)}};
}

void Restock::read(ByteReader& reader) {
    Restock out;
    out.player_id = reader.read_byte();
    out.type = reader.read_byte();
    *this = out;
}

Bytes Restock::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "Restock.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(type, "Restock.type"));
    return writer.take();
}

std::vector<PacketField> Restock::fields() const {
    return {{"player_id", std::to_string(player_id)}, {"type", std::to_string(type)}};
}

}  // namespace kelvarn::packets

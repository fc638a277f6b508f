/*
 * Converts the three shot-effect packets between field values and wire bytes. Each generate
 * range-checks its integer fields, then writes the id byte and the body in the order that read
 * consumes it. A read starts after the id, so the caller must have taken that byte off the reader
 * already. It decodes into a fresh local and assigns it last, so a body that ends early leaves the
 * object as it was.
 */
#include "shared/packets/combat_packets.h"

#include <string>
#include <string_view>

namespace kelvarn::packets {

namespace {

// Narrows a field to its wire byte; 256 raises ValueError with the field name in it instead of
// wrapping to 0.
std::uint8_t u8(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint8_t>(value, field);
}

}  // namespace

// --- ShootFeedbackPacket ----------------------------------------------------------------------

void ShootFeedbackPacket::read(ByteReader& reader) {
    ShootFeedbackPacket out;
    out.loop_count = reader.read_int();
    out.shooter_id = reader.read_byte();
    out.tool_id = reader.read_byte();
    out.shot_on_world_update = reader.read_int();
    out.seed = reader.read_byte();
    *this = out;
}

Bytes ShootFeedbackPacket::generate() const {
    // Checked before the first byte so a refused packet builds nothing.
    const auto wire_shooter = u8(shooter_id, "ShootFeedbackPacket.shooter_id");
    const auto wire_tool = u8(tool_id, "ShootFeedbackPacket.tool_id");
    // A wider seed has to be reduced before it is stored here: 300 is refused, not cut to 44.
    const auto wire_seed = u8(seed, "ShootFeedbackPacket.seed");
    ByteWriter writer;
    writer.write_byte(id);
    // The two 32-bit fields already have their wire width, so they need no cast. The whole packet
    // is 12 bytes with its id.
    writer.write_int(loop_count);
    writer.write_byte(wire_shooter);
    writer.write_byte(wire_tool);
    writer.write_int(shot_on_world_update);
    writer.write_byte(wire_seed);
    return writer.take();
}

std::vector<PacketField> ShootFeedbackPacket::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"shooter_id", std::to_string(shooter_id)},
            {"tool_id", std::to_string(tool_id)},
            {"shot_on_world_update", std::to_string(shot_on_world_update)},
            {"seed", std::to_string(seed)}};
}

// --- ShootResponse ----------------------------------------------------------------------------

void ShootResponse::read(ByteReader& reader) {
    ShootResponse out;
    out.damage_by = reader.read_byte();
    out.damaged = reader.read_byte();
    out.blood = reader.read_byte();
    out.position_x = reader.read_float();
    out.position_y = reader.read_float();
    out.position_z = reader.read_float();
    *this = out;
}

Bytes ShootResponse::generate() const {
    const auto wire_by = u8(damage_by, "ShootResponse.damage_by");
    const auto wire_damaged = u8(damaged, "ShootResponse.damaged");
    const auto wire_blood = u8(blood, "ShootResponse.blood");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_by);
    writer.write_byte(wire_damaged);
    writer.write_byte(wire_blood);
    // Floats go out without a range check. Their order must stay x, y, z to match read.
    for (const float value : {position_x, position_y, position_z}) writer.write_float(value);
    return writer.take();
}

std::vector<PacketField> ShootResponse::fields() const {
    return {{"damage_by", std::to_string(damage_by)}, {"damaged", std::to_string(damaged)},
            {"blood", std::to_string(blood)},         {"position_x", real_text(position_x)},
            {"position_y", real_text(position_y)},    {"position_z", real_text(position_z)}};
}

// --- HitEntity --------------------------------------------------------------------------------

void HitEntity::read(ByteReader& reader) {
    HitEntity out;
    // Read unsigned, unlike the ids in the entity packets: the bytes of 40000 give 40000 here, not
    // -25536.
    out.entity_id = reader.read_ushort();
    out.x = reader.read_float();
    out.y = reader.read_float();
    out.z = reader.read_float();
    out.type = reader.read_byte();
    *this = out;
}

Bytes HitEntity::generate() const {
    // The id is not folded into a signed form here, so a negative one is refused.
    const auto wire_entity = wire_cast<std::uint16_t>(entity_id, "HitEntity.entity_id");
    const auto wire_type = u8(type, "HitEntity.type");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_ushort(wire_entity);
    for (const float value : {x, y, z}) writer.write_float(value);
    writer.write_byte(wire_type);
    return writer.take();
}

std::vector<PacketField> HitEntity::fields() const {
    return {{"entity_id", std::to_string(entity_id)},
            {"x", real_text(x)},
            {"y", real_text(y)},
            {"z", real_text(z)},
            {"type", std::to_string(type)}};
}

}  // namespace kelvarn::packets

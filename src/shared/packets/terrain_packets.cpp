/*
 * Encodes and decodes the two terrain packets field by field, in the same order in both
 * directions. Each read fills a local object and assigns it at the end, so a body that stops early
 * changes nothing. Each generate first converts the range-limited fields through the helpers above
 * it, which throw, and then writes the results. The order of the write calls is the wire layout
 * and must stay in step with read.
 */
#include "shared/packets/terrain_packets.h"

#include <cmath>
#include <string>
#include <string_view>

namespace kelvarn::packets {

namespace {

std::uint8_t u8(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint8_t>(value, field);
}

std::uint16_t u16(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint16_t>(value, field);
}

// Rounds to the nearest quarter, halves upward: 1.3 gives floor(5.7) = 5, which read turns back
// into 1.25. The range test applies after rounding, so 63.8 still fits as 255 while 63.9 becomes
// 256 and is refused.
std::uint8_t quarters(float damage) {
    const double scaled = std::floor(static_cast<double>(damage) * 4.0 + 0.5);
    // The test is written as a negated "in range" so that NaN, which fails both comparisons,
    // throws too; casting NaN to an integer would be undefined.
    if (!(scaled >= 0.0 && scaled <= 255.0)) {
        throw ValueError("Damage.damage out of range: " + real_text(damage));
    }
    return static_cast<std::uint8_t>(scaled);
}

}  // namespace

// --- BlockBuildColored --------------------------------------------------------------------------

void BlockBuildColored::read(ByteReader& reader) {
    BlockBuildColored out;
    out.loop_count = reader.read_int();
    out.player_id = reader.read_byte();
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    out.color = reader.read_uint();
    *this = out;
}

Bytes BlockBuildColored::generate() const {
    const auto wire_player = u8(player_id, "BlockBuildColored.player_id");
    const auto wire_x = u16(x, "BlockBuildColored.x");
    const auto wire_y = u16(y, "BlockBuildColored.y");
    const auto wire_z = u16(z, "BlockBuildColored.z");
    // The colour travels in 32 bits but has to fit in the low 24, so 0xFFFFFF passes and 0x1000000
    // throws.
    if (color > 0xFFFFFFu) {
        throw ValueError("BlockBuildColored.color out of range: " + std::to_string(color));
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(wire_player);
    writer.write_ushort(wire_x);
    writer.write_ushort(wire_y);
    writer.write_ushort(wire_z);
    writer.write_uint(color);
    return writer.take();
}

std::vector<PacketField> BlockBuildColored::fields() const {
    return {{"loop_count", std::to_string(loop_count)},
            {"player_id", std::to_string(player_id)},
            {"x", std::to_string(x)},
            {"y", std::to_string(y)},
            {"z", std::to_string(z)},
            {"color", std::to_string(color)}};
}

// --- Damage -------------------------------------------------------------------------------------

void Damage::read(ByteReader& reader) {
    Damage out;
    // Signed, so that 0xFF comes back as -1, the value for no acting player.
    out.player_id = reader.read_signed_byte();
    out.type = reader.read_byte();
    // Dividing by 4 is exact in a float; the largest byte, 255, gives 63.75.
    out.damage = static_cast<float>(reader.read_byte()) / 4.0f;
    out.face = reader.read_byte();
    out.chunk_check = reader.read_byte();
    out.seed = reader.read_byte();
    out.causer_id = reader.read_ushort();
    for (float& value : out.position) value = reader.read_float();
    *this = out;
}

Bytes Damage::generate() const {
    const auto wire_player = wire_cast<std::int8_t>(player_id, "Damage.player_id");
    const auto wire_type = u8(type, "Damage.type");
    const auto wire_damage = quarters(damage);
    const auto wire_face = u8(face, "Damage.face");
    const auto wire_check = u8(chunk_check, "Damage.chunk_check");
    const auto wire_seed = u8(seed, "Damage.seed");
    const auto wire_causer = u16(causer_id, "Damage.causer_id");
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_signed_byte(wire_player);
    writer.write_byte(wire_type);
    writer.write_byte(wire_damage);
    writer.write_byte(wire_face);
    writer.write_byte(wire_check);
    writer.write_byte(wire_seed);
    writer.write_ushort(wire_causer);
    for (const float value : position) writer.write_float(value);
    return writer.take();
}

std::vector<PacketField> Damage::fields() const {
    // The position array is listed as separate x, y and z entries, in wire order.
    return {{"player_id", std::to_string(player_id)},
            {"type", std::to_string(type)},
            {"damage", real_text(damage)},
            {"face", std::to_string(face)},
            {"chunk_check", std::to_string(chunk_check)},
            {"seed", std::to_string(seed)},
            {"causer_id", std::to_string(causer_id)},
            {"x", real_text(position[0])},
            {"y", real_text(position[1])},
            {"z", real_text(position[2])}};
}

}  // namespace kelvarn::packets

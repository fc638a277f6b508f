/*
 * Encodes and decodes the packets exchanged while a client joins. Each generate puts the id byte
 * first, and each read expects that byte to have been consumed already. Packets with one field
 * assign it straight from the reader, while those with several collect the values in locals first,
 * so a body that ends early changes nothing. Values are range-checked as they are written, which
 * is enough because the writer is local and is lost with the exception.
 */
#include "shared/packets/join_packets.h"

#include <array>
#include <cstdio>

#include "shared/errors.h"
#include "shared/packets/client_packets.h"

namespace kelvarn::packets {

namespace {

// Renders the low 24 bits as six hex digits with leading zeros, so 255 gives 0x0000ff. The text
// and its NUL take 9 of the 16 characters.
std::string hex_colour(std::uint32_t value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%06x", static_cast<unsigned>(value & 0xFFFFFF));
    return text.data();
}

// Turns a list size into its count byte. The limit must not exceed 255, or the cast could drop
// high bits and announce fewer items than follow.
std::uint8_t list_count(std::size_t size, std::size_t limit, std::string_view field) {
    if (size > limit) throw ValueError(std::string(field) + " has too many items");
    return static_cast<std::uint8_t>(size);
}

}  // namespace

// --- MapDataValidation ----------------------------------------------------------------------

void MapDataValidation::read(ByteReader& reader) {
    // The checksum is held signed, so one with its top bit set appears negative: 0xFFFFFFFF is
    // stored and traced as -1. Compare it with another value in the same 32-bit form.
    crc = reader.read_int();
}

Bytes MapDataValidation::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(crc);
    return writer.take();
}

std::vector<PacketField> MapDataValidation::fields() const {
    return {{"crc", std::to_string(crc)}};
}

// --- map sync -------------------------------------------------------------------------------

void MapSyncStart::read(ByteReader& reader) {
    size = reader.read_uint();
}

Bytes MapSyncStart::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_uint(size);
    return writer.take();
}

std::vector<PacketField> MapSyncStart::fields() const {
    return {{"size", std::to_string(size)}};
}

void MapSyncChunk::read(ByteReader& reader) {
    // Both members are assigned only after the data has been read, so a chunk cut short cannot
    // leave a new percentage beside the old data.
    const int percent = reader.read_byte();
    const std::uint16_t length = reader.read_ushort();
    Bytes bytes = reader.read(length);
    percent_complete = percent;
    data = std::move(bytes);
}

Bytes MapSyncChunk::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(percent_complete, "MapSyncChunk.percent_complete"));
    // The length field has 16 bits: 65535 bytes fit, while 65536 raise ValueError instead of being
    // announced as 0. Splitting a larger map is up to the caller.
    writer.write_ushort(wire_cast<std::uint16_t>(static_cast<std::int64_t>(data.size()),
                                                 "MapSyncChunk.data length"));
    writer.write(data);
    return writer.take();
}

std::vector<PacketField> MapSyncChunk::fields() const {
    return {{"percent_complete", std::to_string(percent_complete)}, {"data", trace_bytes(data)}};
}

// The packet has no body, so there is nothing to take from the reader.
void MapSyncEnd::read(ByteReader& /*reader*/) {}

Bytes MapSyncEnd::generate() const {
    return {id};
}

std::vector<PacketField> MapSyncEnd::fields() const {
    return {};
}

// --- SkyboxData -----------------------------------------------------------------------------

void SkyboxData::read(ByteReader& reader) {
    // If the string cannot be read, the exception comes before the assignment and the previous
    // name stays.
    name = reader.read_string();
}

Bytes SkyboxData::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_string(name);
    return writer.take();
}

std::vector<PacketField> SkyboxData::fields() const {
    return {{"name", trace_text(name)}};
}

// --- CreatePlayer ---------------------------------------------------------------------------

void CreatePlayer::read(ByteReader& reader) {
    // Starting from a fresh object also empties both lists, so the items pushed below never add to
    // those of an earlier read.
    CreatePlayer out;
    out.player_id = reader.read_byte();
    out.demo_player = reader.read_byte();
    out.class_id = reader.read_byte();
    // The team is the one signed byte in this packet: 0xFF is -1, where an unsigned read would
    // give 255.
    out.team = reader.read_signed_byte();
    out.dead = reader.read_byte();
    out.local_language = reader.read_byte();
    out.x = reader.read_float();
    out.y = reader.read_float();
    out.z = reader.read_float();
    out.ori_x = reader.read_float();
    out.ori_y = reader.read_float();
    out.ori_z = reader.read_float();
    out.name = reader.read_string();
    const std::size_t tools = reader.read_byte();
    // Each tool takes one byte, so the count can be compared directly with what remains: 200 tools
    // with 50 bytes left fail before the first one is stored.
    if (tools > reader.remaining()) throw NoDataLeft();
    for (std::size_t i = 0; i < tools; ++i) out.loadout.push_back(reader.read_byte());
    const std::size_t names = reader.read_byte();
    // Every name takes at least its NUL.
    if (names > reader.remaining()) throw NoDataLeft();
    for (std::size_t i = 0; i < names; ++i) out.prefabs.push_back(reader.read_string());
    *this = std::move(out);
}

// Writes the fields in the order read consumes them. With an empty name and empty lists the packet
// is 34 bytes: the id, six single bytes, six floats, the NUL of the name and two counts.
Bytes CreatePlayer::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "CreatePlayer.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(demo_player, "CreatePlayer.demo_player"));
    writer.write_byte(wire_cast<std::uint8_t>(class_id, "CreatePlayer.class_id"));
    writer.write_signed_byte(wire_cast<std::int8_t>(team, "CreatePlayer.team"));
    writer.write_byte(wire_cast<std::uint8_t>(dead, "CreatePlayer.dead"));
    writer.write_byte(wire_cast<std::uint8_t>(local_language, "CreatePlayer.local_language"));
    for (const float value : {x, y, z, ori_x, ori_y, ori_z}) writer.write_float(value);
    writer.write_string(name);
    // The count must come right before its items, since read uses it to find where the tools end
    // and the prefab count begins.
    writer.write_byte(list_count(loadout.size(), CREATE_PLAYER_MAX_ITEMS, "CreatePlayer.loadout"));
    for (const int tool : loadout)
        writer.write_byte(wire_cast<std::uint8_t>(tool, "CreatePlayer.loadout"));
    writer.write_byte(list_count(prefabs.size(), CREATE_PLAYER_MAX_ITEMS, "CreatePlayer.prefabs"));
    for (const auto& prefab : prefabs) writer.write_string(prefab);
    return writer.take();
}

std::vector<PacketField> CreatePlayer::fields() const {
    return {{"player_id", std::to_string(player_id)},
            {"demo_player", std::to_string(demo_player)},
            {"class_id", std::to_string(class_id)},
            {"team", std::to_string(team)},
            {"dead", std::to_string(dead)},
            {"local_language", std::to_string(local_language)},
            {"x", real_text(x)},
            {"y", real_text(y)},
            {"z", real_text(z)},
            {"ori_x", real_text(ori_x)},
            {"ori_y", real_text(ori_y)},
            {"ori_z", real_text(ori_z)},
            {"name", trace_text(name)},
            {"loadout", trace_list(loadout)},
            {"prefabs", trace_list(prefabs)}};
}

// --- SetColor -------------------------------------------------------------------------------

void SetColor::read(ByteReader& reader) {
    const int player = reader.read_byte();
    // The channels arrive blue first. The bytes 0x33, 0x22, 0x11 become 0x112233 once red is
    // shifted up by 16 and green by 8.
    const std::uint32_t b = reader.read_byte();
    const std::uint32_t g = reader.read_byte();
    const std::uint32_t r = reader.read_byte();
    player_id = player;
    value = (r << 16) | (g << 8) | b;
}

Bytes SetColor::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "SetColor.player_id"));
    // Bits above the 24 of the colour are dropped without an error, unlike a player_id outside its
    // range, which raises ValueError.
    const std::uint32_t colour = value & 0xFFFFFF;
    // Lowest byte first, which gives the blue, green, red order that read expects.
    writer.write_byte(static_cast<std::uint8_t>(colour & 0xFF));
    writer.write_byte(static_cast<std::uint8_t>((colour >> 8) & 0xFF));
    writer.write_byte(static_cast<std::uint8_t>((colour >> 16) & 0xFF));
    return writer.take();
}

std::vector<PacketField> SetColor::fields() const {
    return {{"player_id", std::to_string(player_id)}, {"value", hex_colour(value)}};
}

// --- ClientInMenu ---------------------------------------------------------------------------

void ClientInMenu::read(ByteReader& reader) {
    // Any non-zero byte counts as true, so a received 7 is sent again as 1.
    in_menu = reader.read_byte() != 0;
}

Bytes ClientInMenu::generate() const {
    return {id, static_cast<std::uint8_t>(in_menu ? 1 : 0)};
}

std::vector<PacketField> ClientInMenu::fields() const {
    return {{"in_menu", in_menu ? "1" : "0"}};
}

}  // namespace kelvarn::packets

/*
 * Converts client packets between wire bytes and structs, and renders them for the packet trace. A
 * `read` starts after the id byte and assigns the object once decoding has succeeded, so a
 * malformed body leaves its earlier values in place even though the reader may have advanced. The
 * matching `generate` writes the id byte and then the body in the same field order, while `fields`
 * lists the values as text. Two 16-bit sign-and-magnitude formats serve the compact floats, and
 * the placement ids share one reader and one writer driven by a constant table.
 */
#include "shared/packets/client_packets.h"

#include <array>
#include <cmath>

#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::packets {

namespace {

// The two masks split a 16-bit code without overlap. MAGNITUDE is also the largest magnitude both
// encoders accept, so a rounded value can never spill into the sign bit.
constexpr std::uint16_t SIGN_BIT = 0x8000;
constexpr std::uint16_t MAGNITUDE = 0x7FFF;
constexpr std::size_t TRACE_TEXT_CHARACTERS = 50;
constexpr std::size_t TRACE_BYTES = 32;
constexpr std::size_t TRACE_LIST_ITEMS = 5;

std::string flag(bool value) {
    return value ? "True" : "False";
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

// Callers must have checked that `magnitude_code` lies in 0..0x7FFF, since the cast checks
// nothing. `signbit` is used rather than `value < 0` so that -0.0 keeps its sign: it becomes
// 0x8000, which the decoders turn back into -0.0.
std::uint16_t signed_code(float value, double magnitude_code) {
    const auto code = static_cast<std::uint16_t>(magnitude_code);
    return std::signbit(value) ? static_cast<std::uint16_t>(code | SIGN_BIT) : code;
}

// Writes one count byte, then one byte per item. An item outside 0..255 throws with part of the
// list already written, which is harmless because the writer is a local of the calling `generate`
// and is dropped with the exception.
void write_list(ByteWriter& writer, const std::vector<int>& items, std::string_view field) {
    if (items.size() > SET_CLASS_LOADOUT_MAX_ITEMS) {
        throw ValueError(std::string(field) +
                         " count out of range: " + std::to_string(items.size()));
    }
    writer.write_byte(static_cast<std::uint8_t>(items.size()));
    for (int item : items) writer.write_byte(wire_cast<std::uint8_t>(item, field));
}

}  // namespace

// --- number formats -------------------------------------------------------------------------

float decode_orientation(std::uint16_t code) {
    const int magnitude = code & MAGNITUDE;
    // The two forms overlap between 1 and 2: 12288 gives 12288 / 8192 = 1.5, and 20480 gives
    // (20480 - 8192) / 8192 = 1.5 as well. A 15-bit magnitude divided by a power of two is exact
    // in a float.
    const float value =
        magnitude < 16384 ? magnitude / 8192.0F : static_cast<float>(magnitude - 8192) / 8192.0F;
    return (code & SIGN_BIT) != 0 ? -value : value;
}

std::uint16_t encode_orientation(float value, std::string_view field) {
    const double size = std::fabs(static_cast<double>(value));
    // NaN has to be stopped here: it would pass the range test below, because every ordered
    // comparison with NaN is false, and converting it to an integer is undefined.
    if (!std::isfinite(size)) throw ValueError(std::string(field) + " is not finite");
    double magnitude = std::nearbyint(size * 8192.0);
    // The choice of form looks at the value before rounding. 1.5 gives 12288 + 8192 = 20480.
    // 0.99999 rounds up to 8192 but stays in the first form, where 8192 still decodes to 1.0. A
    // received code of 8192 therefore goes out again as 16384: the same value, in the other form.
    if (size >= 1.0) magnitude += 8192.0;
    // The test runs on the rounded magnitude: 2.9999 gives 24575 + 8192 = 32767 and fits, while
    // 2.99999 rounds to 24576, reaches 32768 and is rejected just as 3.0 is.
    if (magnitude > MAGNITUDE) {
        throw ValueError(std::string(field) + " out of range: " + real_text(value));
    }
    return signed_code(value, magnitude);
}

float decode_sixty_fourths(std::uint16_t code) {
    const float value = static_cast<float>(code & MAGNITUDE) / 64.0F;
    return (code & SIGN_BIT) != 0 ? -value : value;
}

// Example: -1.5 scales to 96 and goes out as 0x8060. The largest size that fits is 32767 / 64 =
// 511.984375.
std::uint16_t encode_sixty_fourths(float value, std::string_view field) {
    const double size = std::fabs(static_cast<double>(value));
    if (!std::isfinite(size)) throw ValueError(std::string(field) + " is not finite");
    // Under the default rounding mode a tie goes to the even code, so 1/128, which scales to 0.5,
    // becomes 0.
    const double magnitude = std::nearbyint(size * 64.0);
    if (magnitude > MAGNITUDE) {
        throw ValueError(std::string(field) + " out of range: " + real_text(value));
    }
    return signed_code(value, magnitude);
}

// --- trace rendering ------------------------------------------------------------------------

std::string trace_text(std::string_view text) {
    // Decoding first makes the limit count code points rather than bytes, so the cut cannot fall
    // inside a multi-byte character. The parameter `text` does not hide the namespace in
    // `text::quoted`, because a name before `::` is looked up among namespaces and types.
    const std::u32string characters = utf8::decode(text);
    if (characters.size() <= TRACE_TEXT_CHARACTERS) return text::quoted(text);
    return text::quoted(
               utf8::encode(std::u32string_view(characters).substr(0, TRACE_TEXT_CHARACTERS))) +
           "...";
}

std::string trace_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > TRACE_BYTES) return "bytes[" + std::to_string(bytes.size()) + "]";
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : bytes) {
        // High half first, so 0x4F becomes "4f" and a full 32 bytes give 64 digits. Empty input
        // gives an empty string.
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

std::string trace_list(const std::vector<int>& items) {
    if (items.size() > TRACE_LIST_ITEMS) return "list[" + std::to_string(items.size()) + " items]";
    std::vector<std::string> shown;
    for (int item : items) shown.push_back(std::to_string(item));
    return "[" + text::join(shown, ", ") + "]";
}

std::string trace_list(const std::vector<std::string>& items) {
    if (items.size() > TRACE_LIST_ITEMS) return "list[" + std::to_string(items.size()) + " items]";
    std::vector<std::string> shown;
    // Going through trace_text bounds the line twice: at most 5 items, and at most 50 characters
    // of each.
    for (const auto& item : items) shown.push_back(trace_text(item));
    return "[" + text::join(shown, ", ") + "]";
}

// --- session and clock ----------------------------------------------------------------------

void SteamSessionTicket::read(ByteReader& reader) {
    const std::int32_t length = reader.read_int();
    // The length is signed on the wire and must be checked before the cast, where -1 would turn
    // into the largest size_t value.
    if (length < 0) {
        throw ValueError("SteamSessionTicket ticket length out of range: " +
                         std::to_string(length));
    }
    // A length beyond the end of the body raises NoDataLeft before the assignment, so the old
    // ticket stays.
    ticket = reader.read(static_cast<std::size_t>(length));
}

Bytes SteamSessionTicket::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(wire_cast<std::int32_t>(static_cast<std::int64_t>(ticket.size()),
                                             "SteamSessionTicket.ticket length"));
    writer.write(ticket);
    return writer.take();
}

std::vector<PacketField> SteamSessionTicket::fields() const {
    return {{"ticket", "bytes[" + std::to_string(ticket.size()) + "]"}};
}

void ClockSync::read(ByteReader& reader) {
    // Both values go through locals so that a body ending after the first one does not leave a
    // half-updated pair.
    const std::int32_t client = reader.read_int();
    const std::int32_t server = reader.read_int();
    client_time = client;
    server_loop_count = server;
}

Bytes ClockSync::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(client_time);
    writer.write_int(server_loop_count);
    return writer.take();
}

std::vector<PacketField> ClockSync::fields() const {
    return {{"client_time", number(client_time)}, {"server_loop_count", number(server_loop_count)}};
}

// --- input ----------------------------------------------------------------------------------

void ClientData::read(ByteReader& reader) {
    const std::size_t size = reader.remaining();
    // 15 bytes is the fixed part: 4 for the loop count, 1 player, 1 tool, 3 × 2 orientation, then
    // `ooo` and the two flag bytes. The yaw that may follow is not counted.
    if (size < 15) throw ValueError("ClientData payload too short: " + std::to_string(size));
    ClientData out;
    out.loop_count = reader.read_int();
    // One byte carries two fields: 0x85 means palette enabled and player 5.
    const std::uint8_t player = reader.read_byte();
    out.palette_enabled = (player & 0x80) != 0;
    out.player_id = player & 0x7F;
    out.tool_id = reader.read_byte();
    out.o_x = decode_orientation(reader.read_ushort());
    out.o_y = decode_orientation(reader.read_ushort());
    out.o_z = decode_orientation(reader.read_ushort());
    out.ooo = reader.read_byte();
    out.input_flags = reader.read_byte();
    out.action_flags = reader.read_byte();
    // The length of the tail selects the yaw format, and the wider one must be tested first
    // because a 4-byte tail also satisfies the second test. With 0 or 1 bytes left the yaw stays
    // 0.
    if (reader.remaining() >= 4) {
        out.weapon_deployment_yaw = reader.read_float();
    } else if (reader.remaining() >= 2) {
        out.weapon_deployment_yaw = decode_sixty_fourths(reader.read_ushort());
    }
    // Bit n of a flag byte maps to the nth boolean below. `generate` lists the booleans in this
    // same order, so a change here needs the same change there.
    const auto bit = [](int flags, int n) { return ((flags >> n) & 1) != 0; };
    const int in = out.input_flags;
    out.up = bit(in, 0);
    out.down = bit(in, 1);
    out.left = bit(in, 2);
    out.right = bit(in, 3);
    out.jump = bit(in, 4);
    out.crouch = bit(in, 5);
    out.sneak = bit(in, 6);
    out.sprint = bit(in, 7);
    const int act = out.action_flags;
    out.primary = bit(act, 0);
    out.secondary = bit(act, 1);
    out.zoom = bit(act, 2);
    out.can_pickup = bit(act, 3);
    out.can_display_weapon = bit(act, 4);
    out.is_on_fire = bit(act, 5);
    out.is_weapon_deployed = bit(act, 6);
    out.hover = bit(act, 7);
    *this = out;
}

Bytes ClientData::generate() const {
    // The first flag in the list lands in bit 0, the next in bit 1, and so on.
    const auto bits = [](std::initializer_list<bool> flags) {
        int out = 0;
        int n = 0;
        for (bool set : flags) out |= (set ? 1 : 0) << n++;
        return out;
    };
    // A bit goes out if either the raw byte or its boolean has it: `input_flags` 1 with `jump` set
    // gives 1 | 16 = 17. After a `read` both hold the same bits, so clearing one before sending
    // means clearing it in both places.
    const int in = wire_cast<std::uint8_t>(input_flags, "ClientData.input_flags") |
                   bits({up, down, left, right, jump, crouch, sneak, sprint});
    const int act = wire_cast<std::uint8_t>(action_flags, "ClientData.action_flags") |
                    bits({primary, secondary, zoom, can_pickup, can_display_weapon, is_on_fire,
                          is_weapon_deployed, hover});
    // wire_cast to a byte would be too loose here: an id of 128..255 would pass and set the bit
    // that carries `palette_enabled`.
    if (player_id < 0 || player_id > 0x7F) {
        throw ValueError("ClientData.player_id out of range: " + std::to_string(player_id));
    }
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_byte(static_cast<std::uint8_t>(player_id | (palette_enabled ? 0x80 : 0)));
    writer.write_byte(wire_cast<std::uint8_t>(tool_id, "ClientData.tool_id"));
    writer.write_ushort(encode_orientation(o_x, "ClientData.o_x"));
    writer.write_ushort(encode_orientation(o_y, "ClientData.o_y"));
    writer.write_ushort(encode_orientation(o_z, "ClientData.o_z"));
    writer.write_byte(wire_cast<std::uint8_t>(ooo, "ClientData.ooo"));
    writer.write_byte(static_cast<std::uint8_t>(in));
    writer.write_byte(static_cast<std::uint8_t>(act));
    // The 4-byte float makes the body 19 bytes, so `read` takes its float branch on it.
    writer.write_float(weapon_deployment_yaw);
    return writer.take();
}

std::vector<PacketField> ClientData::fields() const {
    return {{"loop_count", number(loop_count)},
            {"player_id", number(player_id)},
            {"tool_id", number(tool_id)},
            {"o_x", real_text(o_x)},
            {"o_y", real_text(o_y)},
            {"o_z", real_text(o_z)},
            {"ooo", number(ooo)},
            {"weapon_deployment_yaw", real_text(weapon_deployment_yaw)},
            {"input_flags", number(input_flags)},
            {"action_flags", number(action_flags)},
            {"up", flag(up)},
            {"down", flag(down)},
            {"left", flag(left)},
            {"right", flag(right)},
            {"jump", flag(jump)},
            {"crouch", flag(crouch)},
            {"sneak", flag(sneak)},
            {"sprint", flag(sprint)},
            {"primary", flag(primary)},
            {"secondary", flag(secondary)},
            {"zoom", flag(zoom)},
            {"can_pickup", flag(can_pickup)},
            {"can_display_weapon", flag(can_display_weapon)},
            {"is_on_fire", flag(is_on_fire)},
            {"is_weapon_deployed", flag(is_weapon_deployed)},
            {"hover", flag(hover)},
            {"palette_enabled", flag(palette_enabled)}};
}

void PositionData::read(ByteReader& reader) {
    const std::size_t size = reader.remaining();
    // Three 2-byte codes are the least a body can hold. Sizes 6 to 11 are read as 1/64 codes, and
    // 12 or more as floats. The size is measured once, before the loop, because `remaining()`
    // shrinks: after the first float of a 12-byte body it would be 8 and the format would switch
    // midway.
    if (size < 6) throw ValueError("PositionData payload too short: " + std::to_string(size));
    std::array<float, 3> xyz{};
    for (float& value : xyz)
        value = size >= 12 ? reader.read_float() : decode_sixty_fourths(reader.read_ushort());
    x = xyz[0];
    y = xyz[1];
    z = xyz[2];
}

Bytes PositionData::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_float(x);
    writer.write_float(y);
    writer.write_float(z);
    return writer.take();
}

std::vector<PacketField> PositionData::fields() const {
    return {{"x", real_text(x)}, {"y", real_text(y)}, {"z", real_text(z)}};
}

// --- placements -----------------------------------------------------------------------------

void PlaceFlareBlock::read(ByteReader& reader) {
    const std::size_t size = reader.remaining();
    // 4 bytes of loop count plus three 2-byte coordinates; extra bytes are refused too.
    if (size != 10) {
        throw ValueError("PlaceFlareBlock payload must be 10 bytes: " + std::to_string(size));
    }
    PlaceFlareBlock out;
    out.loop_count = reader.read_int();
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    *this = out;
}

Bytes PlaceFlareBlock::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_int(loop_count);
    writer.write_ushort(wire_cast<std::uint16_t>(x, "PlaceFlareBlock.x"));
    writer.write_ushort(wire_cast<std::uint16_t>(y, "PlaceFlareBlock.y"));
    writer.write_ushort(wire_cast<std::uint16_t>(z, "PlaceFlareBlock.z"));
    return writer.take();
}

std::vector<PacketField> PlaceFlareBlock::fields() const {
    return {
        {"loop_count", number(loop_count)}, {"x", number(x)}, {"y", number(y)}, {"z", number(z)}};
}

namespace {

// Columns follow PlacementLayout: id, name, size, player, face, yaw, ugc. The size must agree with
// the flags: 10 bytes for loop count and coordinates, plus 1 for player, 1 for face, 2 for yaw and
// 2 for ugc. PlaceMG is 10 + 1 + 2 = 13. An id used with PlacementPacket but lacking a row here
// compiles, and raises ValueError when read or generated.
constexpr std::array<PlacementLayout, 8> PLACEMENT_LAYOUTS = {{
    {1, "PlaceDynamite", 11, false, true, false, false},
    {87, "PlaceMG", 13, true, false, true, false},
    {88, "PlaceRocketTurret", 13, true, false, true, false},
    {89, "PlaceLandmine", 11, true, false, false, false},
    {90, "PlaceMedPack", 12, true, true, false, false},
    {91, "PlaceRadarStation", 11, true, false, false, false},
    {92, "PlaceC4", 11, false, true, false, false},
    {97, "PlaceUGC", 12, false, false, false, true},
}};

// Turns the null of placement_layout into a ValueError. The reference points into the constant
// table, so it stays valid for the whole run.
const PlacementLayout& require_layout(int packet_id) {
    const PlacementLayout* layout = placement_layout(packet_id);
    if (layout == nullptr) {
        throw ValueError("Unsupported deployable packet id: " + std::to_string(packet_id));
    }
    return *layout;
}

}  // namespace

const PlacementLayout* placement_layout(int packet_id) {
    for (const auto& layout : PLACEMENT_LAYOUTS)
        if (layout.id == packet_id) return &layout;
    return nullptr;
}

Placement read_placement(int packet_id, ByteReader& reader) {
    const PlacementLayout& layout = require_layout(packet_id);
    const std::size_t size = reader.remaining();
    // An exact match means the reads below cannot run short and nothing is left over. They must
    // consume just the bytes the table's size counts.
    if (size != layout.size) {
        throw ValueError("Place packet " + std::to_string(packet_id) + " payload must be " +
                         std::to_string(layout.size) + " bytes: " + std::to_string(size));
    }
    Placement out;
    out.loop_count = reader.read_int();
    // The player byte sits before the coordinates and the other optional fields after them.
    // PlaceMedPack reads 4 + 1 + 6 + 1 = 12 bytes. Optionals the layout lacks stay empty.
    if (layout.player) out.player_id = reader.read_byte();
    out.x = reader.read_ushort();
    out.y = reader.read_ushort();
    out.z = reader.read_ushort();
    if (layout.face) out.face = reader.read_byte();
    if (layout.yaw) out.yaw = decode_sixty_fourths(reader.read_ushort());
    if (layout.ugc) {
        out.ugc_item_id = reader.read_byte();
        out.placing = reader.read_byte();
    }
    return out;
}

Bytes generate_placement(int packet_id, const Placement& placement) {
    const PlacementLayout& layout = require_layout(packet_id);
    // A std::string lets `name + ".x"` build a temporary, which lives until the full call ends and
    // so outlasts the string_view that wire_cast takes.
    const std::string name(layout.name);
    ByteWriter writer;
    writer.write_byte(layout.id);
    writer.write_int(placement.loop_count);
    // The layout decides what is written, not which optionals are set: a `face` given to a layout
    // without one is left out silently.
    if (layout.player)
        writer.write_byte(
            wire_cast<std::uint8_t>(placement.player_id.value_or(0), name + ".player_id"));
    writer.write_ushort(wire_cast<std::uint16_t>(placement.x, name + ".x"));
    writer.write_ushort(wire_cast<std::uint16_t>(placement.y, name + ".y"));
    writer.write_ushort(wire_cast<std::uint16_t>(placement.z, name + ".z"));
    if (layout.face)
        writer.write_byte(wire_cast<std::uint8_t>(placement.face.value_or(0), name + ".face"));
    if (layout.yaw) writer.write_ushort(encode_sixty_fourths(placement.yaw, name + ".yaw"));
    if (layout.ugc) {
        writer.write_byte(
            wire_cast<std::uint8_t>(placement.ugc_item_id.value_or(0), name + ".ugc_item_id"));
        writer.write_byte(
            wire_cast<std::uint8_t>(placement.placing.value_or(0), name + ".placing"));
    }
    return writer.take();
}

std::vector<PacketField> placement_fields(const Placement& placement) {
    const auto optional = [](const std::optional<int>& value) {
        return value ? std::to_string(*value) : std::string("None");
    };
    // The packet id is not known here, so all fields are listed: absent optionals show as "None",
    // and `yaw` shows 0 where the layout has none.
    return {{"loop_count", number(placement.loop_count)},
            {"x", number(placement.x)},
            {"y", number(placement.y)},
            {"z", number(placement.z)},
            {"player_id", optional(placement.player_id)},
            {"face", optional(placement.face)},
            {"yaw", real_text(placement.yaw)},
            {"ugc_item_id", optional(placement.ugc_item_id)},
            {"placing", optional(placement.placing)}};
}

// --- selection and voice --------------------------------------------------------------------

void SetClassLoadout::read(ByteReader& reader) {
    // Takes everything left in the reader, so the reader ends up at its end even when the parsing
    // below fails. From here `at` is the cursor into `body` and never exceeds `size`, which keeps
    // `size - at` from wrapping around.
    const Bytes body = reader.read(reader.remaining());
    const std::size_t size = body.size();
    if (size < 4) throw ValueError("SetClassLoadout payload too short: " + std::to_string(size));
    std::size_t at = 0;
    const auto take = [&](const char* field) -> int {
        if (at >= size) throw ValueError(std::string("SetClassLoadout missing ") + field);
        return body[at++];
    };
    // Does no bounds check of its own: callers must first make sure that `count` is at most `size
    // - at`. The bytes widen to int as the vector is built.
    const auto tools = [&](std::size_t count) {
        std::vector<int> out(body.begin() + static_cast<std::ptrdiff_t>(at),
                             body.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
        return out;
    };
    SetClassLoadout out;
    out.player_id = take("player_id");
    out.class_id = take("class_id");
    out.instant = take("instant");
    const std::size_t loadout_count = static_cast<std::size_t>(take("loadout_count"));
    // Example body 5 2 1, 2 7 9, 1 'a' 0, 1 3 (11 bytes): the count 2 is read with `at` then at 4,
    // 2 fits in the 7 bytes left, and the loadout becomes {7, 9}.
    if (loadout_count > SET_CLASS_LOADOUT_MAX_ITEMS || loadout_count > size - at)
        throw ValueError("SetClassLoadout invalid loadout_count");
    out.loadout = tools(loadout_count);
    const std::size_t prefab_count = static_cast<std::size_t>(take("prefab_count"));
    // No comparison with the bytes left is needed, because every name must find its own terminator
    // in the loop.
    if (prefab_count > SET_CLASS_LOADOUT_MAX_ITEMS)
        throw ValueError("SetClassLoadout invalid prefab_count");
    for (std::size_t i = 0; i < prefab_count; ++i) {
        // Scans for the NUL without passing the end. In the example the name starts at 7 and its
        // NUL is at 8, so `raw` is "a" and the cursor moves to 9. A lone NUL is a valid empty
        // name.
        std::size_t end = at;
        while (end < size && body[end] != 0) ++end;
        if (end >= size) throw ValueError("SetClassLoadout unterminated prefab");
        const std::string_view raw(reinterpret_cast<const char*>(body.data()) + at, end - at);
        out.prefabs.push_back(utf8::sanitize(raw));
        at = end + 1;
    }
    // The UGC section is optional: a body that ends after the prefabs leaves `ugc_tools` empty.
    if (at < size) {
        const std::size_t ugc_count = body[at++];
        // As the last section it must account for all remaining bytes, hence `!=` where the
        // loadout uses `>`. In the example the count is 1 and one byte is left.
        if (ugc_count > SET_CLASS_LOADOUT_MAX_ITEMS || ugc_count != size - at)
            throw ValueError("SetClassLoadout invalid ugc_count");
        out.ugc_tools = tools(ugc_count);
    }
    *this = std::move(out);
}

Bytes SetClassLoadout::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "SetClassLoadout.player_id"));
    writer.write_byte(wire_cast<std::uint8_t>(class_id, "SetClassLoadout.class_id"));
    writer.write_byte(wire_cast<std::uint8_t>(instant, "SetClassLoadout.instant"));
    write_list(writer, loadout, "SetClassLoadout.loadout");
    if (prefabs.size() > SET_CLASS_LOADOUT_MAX_ITEMS) {
        throw ValueError("SetClassLoadout.prefabs count out of range: " +
                         std::to_string(prefabs.size()));
    }
    writer.write_byte(static_cast<std::uint8_t>(prefabs.size()));
    for (const auto& prefab : prefabs) writer.write_string(prefab);
    // Written even when empty. The resulting 0 count is accepted by `read`, since no bytes follow
    // it.
    write_list(writer, ugc_tools, "SetClassLoadout.ugc_tools");
    return writer.take();
}

std::vector<PacketField> SetClassLoadout::fields() const {
    return {{"player_id", number(player_id)}, {"class_id", number(class_id)},
            {"instant", number(instant)},     {"loadout", trace_list(loadout)},
            {"prefabs", trace_list(prefabs)}, {"ugc_tools", trace_list(ugc_tools)}};
}

void VoiceData::read(ByteReader& reader) {
    // 3 bytes are the player and the 2-byte length; a length of 0 is accepted. Bytes after the
    // announced data stay unread.
    if (reader.remaining() < 3) throw ValueError("VoiceData too short");
    const int player = reader.read_byte();
    const int size = reader.read_ushort();
    if (static_cast<std::size_t>(size) > reader.remaining())
        throw ValueError("VoiceData truncated");
    // The data comes first because its copy can still throw, for example when memory runs out; the
    // two plain assignments after it cannot.
    data = reader.read(static_cast<std::size_t>(size));
    player_id = player;
    data_size = size;
}

Bytes VoiceData::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(wire_cast<std::uint8_t>(player_id, "VoiceData.player_id"));
    // The length comes from `data` itself, and more than 65535 bytes raises ValueError instead of
    // wrapping.
    writer.write_ushort(
        wire_cast<std::uint16_t>(static_cast<std::int64_t>(data.size()), "VoiceData.data_size"));
    writer.write(data);
    return writer.take();
}

std::vector<PacketField> VoiceData::fields() const {
    // `data_size` is the stored field, so a packet filled by hand shows whatever was put there,
    // not the length `generate` will write.
    return {{"player_id", number(player_id)},
            {"data_size", number(data_size)},
            {"data", trace_bytes(data)}};
}

}  // namespace kelvarn::packets

/*
 * Serialises two large snapshots, one describing the server, map and rules and the other the
 * current match state, and renders both as text for tracing. The helpers at the top handle the
 * repeated shapes: counted lists, fixed colour channels, three-float vectors and range-checked
 * bytes. The packet methods chain them in wire order. There are no field tags or offsets, so one
 * field read or written out of step shifts everything after it. Encoders build into a local
 * writer, so an exception discards the partial bytes and the caller receives nothing.
 */
#include "shared/packets/state_packets.h"

#include <cmath>
#include <string>
#include <string_view>

#include "shared/text.h"

namespace kelvarn::packets {

namespace {

// A count byte followed by that many elements of at least `min_width` bytes each; the count is
// checked against what remains before anything is allocated.
std::size_t read_count(ByteReader& reader, std::size_t min_width) {
    // One byte, so at most 255 elements; the product below stays small and cannot overflow.
    const std::size_t count = reader.read_byte();
    // For example, a count of 3 with a minimum width of 46 needs 138 bytes, so 100 remaining bytes
    // fail here. Passing proves only that the minimum fits: variable-length elements can still run
    // out while being read.
    if (count * min_width > reader.remaining()) throw NoDataLeft();
    return count;
}

void write_count(ByteWriter& writer, std::size_t count, std::string_view field) {
    // The count travels in one byte, and the plain cast below would turn 256 into 0, leaving the
    // elements to be read as later fields. Throwing keeps the count and the elements in agreement.
    if (count > 255) {
        throw ValueError(std::string(field) + " count out of range: " + std::to_string(count));
    }
    writer.write_byte(static_cast<std::uint8_t>(count));
}

// Takes a 64-bit value so that a wider integer reaches the range check intact instead of being
// narrowed on the way in.
std::uint8_t u8(std::int64_t value, std::string_view field) {
    return wire_cast<std::uint8_t>(value, field);
}

// The 1/64 fixed point of the speed list: value × 64, nearest integer, ties to even.
std::uint16_t fixed64(double value, std::string_view field) {
    // 1.1 becomes 70.4, is sent as 70 and reads back as 1.09375, so a value that is not a multiple
    // of 1/64 changes on a round trip. The rounding follows the current floating-point mode, whose
    // default gives the tie rule above.
    const double scaled = std::nearbyint(value * 64.0);
    // Tested after rounding, so the largest accepted multipliers lie around 65535/64, about
    // 1023.98, and a tiny negative such as -0.005 rounds to zero and passes. The condition is
    // written as a negated range because every comparison with NaN is false; the plain opposite,
    // below 0 or above 65535, would let NaN reach the cast.
    if (!(scaled >= 0.0 && scaled <= 65535.0)) {  // also NaN
        throw ValueError(std::string(field) +
                         " out of range: " + real_text(static_cast<float>(value)));
    }
    return static_cast<std::uint16_t>(scaled);
}

std::vector<int> read_byte_list(ByteReader& reader) {
    // An element is exactly one byte, so once this check passes the whole list is known to be
    // present.
    const std::size_t count = read_count(reader, 1);
    std::vector<int> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(reader.read_byte());
    return out;
}

void write_byte_list(ByteWriter& writer, const std::vector<int>& items, std::string_view field) {
    // The same field name serves the count and the items; a count error is distinguished by the
    // word "count" in its message.
    write_count(writer, items.size(), field);
    for (int item : items) writer.write_byte(u8(item, field));
}

std::vector<std::string> read_string_list(ByteReader& reader) {
    // One byte is the least a string is taken to occupy, so this bounds the reserve but not the
    // total length of the strings.
    const std::size_t count = read_count(reader, 1);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(reader.read_string());
    return out;
}

void write_string_list(ByteWriter& writer, const std::vector<std::string>& items,
                       std::string_view field) {
    write_count(writer, items.size(), field);
    for (const auto& item : items) writer.write_string(item);
}

template <std::size_t N>
std::array<int, N> read_channels(ByteReader& reader) {
    // The number of channels is fixed by the type and no count is sent, so reader and writer must
    // use the same N: 3 for the light, fog and team colours, 4 for the ground colours.
    std::array<int, N> out{};
    for (auto& channel : out) channel = reader.read_byte();
    return out;
}

template <std::size_t N>
void write_channels(ByteWriter& writer, const std::array<int, N>& channels,
                    std::string_view field) {
    // Channels are held as int but must lie in 0 to 255; a value such as 256 throws instead of
    // wrapping to 0.
    for (int channel : channels) writer.write_byte(u8(channel, field));
}

StateData::Vec3 read_vec3(ByteReader& reader) {
    // Components are taken in index order with no count before them, matching write_vec3.
    StateData::Vec3 out{};
    for (auto& component : out) component = reader.read_float();
    return out;
}

void write_vec3(ByteWriter& writer, const StateData::Vec3& vector) {
    for (float component : vector) writer.write_float(component);
}

std::vector<StateData::Vec3> read_vec3_list(ByteReader& reader) {
    // Three floats of four bytes each make 12, so a count of 10 needs 120 bytes to remain.
    const std::size_t count = read_count(reader, 12);
    std::vector<StateData::Vec3> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(read_vec3(reader));
    return out;
}

void write_vec3_list(ByteWriter& writer, const std::vector<StateData::Vec3>& items,
                     std::string_view field) {
    write_count(writer, items.size(), field);
    for (const auto& item : items) write_vec3(writer, item);
}

// Works on anything iterable, including the class-to-tools mapping, whose items are key and value
// pairs. The formatter decides how one item looks; an empty range gives "[]".
template <class Range, class Format>
std::string list_text(const Range& items, Format format) {
    std::vector<std::string> parts;
    for (const auto& item : items) parts.push_back(format(item));
    return "[" + text::join(parts, ", ") + "]";
}

// A named function so that it can be handed to list_text as the formatter, as well as being called
// directly.
std::string int_text(std::int64_t value) {
    return std::to_string(value);
}

template <std::size_t N>
std::string channels_text(const std::array<int, N>& channels) {
    // Round brackets set a fixed-size tuple apart from the square brackets of a counted list, so a
    // list of colours reads like "[(1, 2, 3, 4), (5, 6, 7, 8)]".
    std::vector<std::string> parts;
    for (int channel : channels) parts.push_back(std::to_string(channel));
    return "(" + text::join(parts, ", ") + ")";
}

std::string vec3_text(const StateData::Vec3& vector) {
    return "(" + real_text(vector[0]) + ", " + real_text(vector[1]) + ", " + real_text(vector[2]) +
           ")";
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// --- InitialInfo ----------------------------------------------------------------------------

void InitialInfo::read(ByteReader& reader) {
    // Everything is decoded into this local and moved over at the very end. A failure in any of
    // the later lists therefore leaves the existing object whole, although the reader is not
    // rewound.
    InitialInfo out;
    // The 64-bit id travels as two 32-bit halves, low half first. They are read in separate
    // statements because the order of two reads inside one expression would not be guaranteed.
    const std::uint64_t steam_low = reader.read_uint();
    const std::uint64_t steam_high = reader.read_uint();
    // The high half is held in 64 bits before the shift, so no bits are lost: low 5 and high 1
    // give 4294967301.
    out.server_steam_id = steam_low | (steam_high << 32);
    out.server_ip = reader.read_uint();
    out.server_port = reader.read_ushort();
    out.query_port = reader.read_ushort();
    out.server_name = reader.read_string();
    out.mode_name = reader.read_string();
    out.mode_description = reader.read_string();
    out.mode_infographic_text1 = reader.read_string();
    out.mode_infographic_text2 = reader.read_string();
    out.mode_infographic_text3 = reader.read_string();
    out.mode_key = reader.read_byte();
    out.map_name = reader.read_string();
    out.filename = reader.read_string();
    out.checksum = reader.read_int();
    out.map_is_ugc = reader.read_byte();
    out.ugc_mode = reader.read_byte();
    out.classic = reader.read_byte();
    out.enable_minimap = reader.read_byte();
    out.same_team_collision = reader.read_byte();
    out.max_draw_distance = reader.read_ushort();
    out.enable_colour_picker = reader.read_byte();
    out.enable_colour_palette = reader.read_byte();
    out.enable_deathcam = reader.read_byte();
    out.enable_sniper_beam = reader.read_byte();
    out.enable_spectator = reader.read_byte();
    out.exposed_teams_always_on_minimap = reader.read_byte();
    out.enable_numeric_hp = reader.read_byte();
    // A presence flag: 1 means a string follows, 0 means the next byte already belongs to
    // beach_z_modifiable and the skin keeps its default.
    const int has_skin = reader.read_byte();
    if (has_skin == 1) {
        out.texture_skin = reader.read_string();
    } else if (has_skin != 0) {
        // The flag decides the layout of everything after it, so it is not guessed at.
        throw ValueError("InitialInfo.texture_skin flag must be 0 or 1: " +
                         std::to_string(has_skin));
    }
    out.beach_z_modifiable = reader.read_byte();
    out.enable_minimap_height_icons = reader.read_byte();
    out.enable_fall_on_water_damage = reader.read_byte();
    out.block_wallet_multiplier = reader.read_float();
    out.block_health_multiplier = reader.read_float();
    out.enable_player_score = reader.read_byte();
    out.allow_shooting_holding_intel = reader.read_byte();
    out.friendly_fire = reader.read_byte();
    out.enable_corpse_explosion = reader.read_byte();
    // From here on the body is a run of counted lists. Each count must be read immediately before
    // its own elements, since no list records where it ends.
    out.disabled_tools = read_byte_list(reader);
    out.disabled_classes = read_byte_list(reader);
    // Two bytes per speed, the size of the fixed-point value on the wire.
    const std::size_t speeds = read_count(reader, 2);
    out.movement_speed_multipliers.reserve(speeds);
    for (std::size_t i = 0; i < speeds; ++i) {
        // Dividing by 64.0 rather than 64 keeps the fraction: a wire value of 96 becomes 1.5,
        // where integer division would give 1. The result is exact, so encoding it again yields
        // the same 96.
        out.movement_speed_multipliers.push_back(reader.read_ushort() / 64.0);
    }
    out.ugc_prefab_sets = read_string_list(reader);
    // Four one-byte channels per colour.
    const std::size_t grounds = read_count(reader, 4);
    out.ground_colors.reserve(grounds);
    for (std::size_t i = 0; i < grounds; ++i) out.ground_colors.push_back(read_channels<4>(reader));
    // The minimum of 5 is one byte for the key string plus four for the float.
    const std::size_t rules = read_count(reader, 5);
    out.custom_game_rules.reserve(rules);
    for (std::size_t i = 0; i < rules; ++i) {
        CustomGameRule rule;
        rule.key = reader.read_string();
        rule.value = reader.read_float();
        out.custom_game_rules.push_back(std::move(rule));
    }
    // The smallest entry is two bytes: the class id and the count of an empty tool list. Repeated
    // classes collapse into one entry, so the mapping can end up smaller than this count and
    // encode to fewer bytes than were read.
    const std::size_t overrides = read_count(reader, 2);
    for (std::size_t i = 0; i < overrides; ++i) {
        const int class_id = reader.read_byte();
        // A repeated class keeps its last list, as a mapping would.
        out.loadout_overrides[class_id] = read_byte_list(reader);
    }
    *this = std::move(out);
}

Bytes InitialInfo::generate() const {
    ByteWriter writer;
    writer.write_byte(id);
    // Low half first, then the high half, as read expects. The mask keeps the lower 32 bits and
    // the shift below brings down the upper 32, so both casts are lossless.
    writer.write_uint(static_cast<std::uint32_t>(server_steam_id & 0xFFFFFFFFu));
    writer.write_uint(static_cast<std::uint32_t>(server_steam_id >> 32));
    writer.write_uint(server_ip);
    writer.write_ushort(wire_cast<std::uint16_t>(server_port, "InitialInfo.server_port"));
    writer.write_ushort(wire_cast<std::uint16_t>(query_port, "InitialInfo.query_port"));
    writer.write_string(server_name);
    writer.write_string(mode_name);
    writer.write_string(mode_description);
    writer.write_string(mode_infographic_text1);
    writer.write_string(mode_infographic_text2);
    writer.write_string(mode_infographic_text3);
    writer.write_byte(u8(mode_key, "InitialInfo.mode_key"));
    writer.write_string(map_name);
    writer.write_string(filename);
    // Written without a range-checked cast, as are server_ip and the floats; the neighbouring int
    // fields go through one because their wire slot is narrower.
    writer.write_int(checksum);
    writer.write_byte(u8(map_is_ugc, "InitialInfo.map_is_ugc"));
    writer.write_byte(u8(ugc_mode, "InitialInfo.ugc_mode"));
    writer.write_byte(u8(classic, "InitialInfo.classic"));
    writer.write_byte(u8(enable_minimap, "InitialInfo.enable_minimap"));
    writer.write_byte(u8(same_team_collision, "InitialInfo.same_team_collision"));
    writer.write_ushort(
        wire_cast<std::uint16_t>(max_draw_distance, "InitialInfo.max_draw_distance"));
    writer.write_byte(u8(enable_colour_picker, "InitialInfo.enable_colour_picker"));
    writer.write_byte(u8(enable_colour_palette, "InitialInfo.enable_colour_palette"));
    writer.write_byte(u8(enable_deathcam, "InitialInfo.enable_deathcam"));
    writer.write_byte(u8(enable_sniper_beam, "InitialInfo.enable_sniper_beam"));
    writer.write_byte(u8(enable_spectator, "InitialInfo.enable_spectator"));
    writer.write_byte(
        u8(exposed_teams_always_on_minimap, "InitialInfo.exposed_teams_always_on_minimap"));
    writer.write_byte(u8(enable_numeric_hp, "InitialInfo.enable_numeric_hp"));
    // The flag reflects presence, not content: a skin that is present but empty still writes 1
    // followed by its string. The flag and the string must be decided by the same test, or the
    // reader would misplace everything after them.
    writer.write_byte(texture_skin ? 1 : 0);
    if (texture_skin) writer.write_string(*texture_skin);
    writer.write_byte(u8(beach_z_modifiable, "InitialInfo.beach_z_modifiable"));
    writer.write_byte(u8(enable_minimap_height_icons, "InitialInfo.enable_minimap_height_icons"));
    writer.write_byte(u8(enable_fall_on_water_damage, "InitialInfo.enable_fall_on_water_damage"));
    writer.write_float(block_wallet_multiplier);
    writer.write_float(block_health_multiplier);
    writer.write_byte(u8(enable_player_score, "InitialInfo.enable_player_score"));
    writer.write_byte(u8(allow_shooting_holding_intel, "InitialInfo.allow_shooting_holding_intel"));
    writer.write_byte(u8(friendly_fire, "InitialInfo.friendly_fire"));
    writer.write_byte(u8(enable_corpse_explosion, "InitialInfo.enable_corpse_explosion"));
    write_byte_list(writer, disabled_tools, "InitialInfo.disabled_tools");
    write_byte_list(writer, disabled_classes, "InitialInfo.disabled_classes");
    write_count(writer, movement_speed_multipliers.size(),
                "InitialInfo.movement_speed_multipliers");
    // Each multiplier is rounded to the nearest 1/64 here, and one that is negative beyond
    // rounding, too large or NaN aborts the whole packet.
    for (double speed : movement_speed_multipliers) {
        writer.write_ushort(fixed64(speed, "InitialInfo.movement_speed_multipliers"));
    }
    write_string_list(writer, ugc_prefab_sets, "InitialInfo.ugc_prefab_sets");
    write_count(writer, ground_colors.size(), "InitialInfo.ground_colors");
    // No per-colour count is written; the four channels are implied by the array type and by
    // read_channels<4> on the other side.
    for (const auto& rgba : ground_colors)
        write_channels(writer, rgba, "InitialInfo.ground_colors");
    write_count(writer, custom_game_rules.size(), "InitialInfo.custom_game_rules");
    for (const auto& rule : custom_game_rules) {
        writer.write_string(rule.key);
        writer.write_float(rule.value);
    }
    // The count is the number of distinct classes. Each entry then carries its own nested count,
    // so both the number of classes and the number of tools per class are limited to 255.
    write_count(writer, loadout_overrides.size(), "InitialInfo.loadout_overrides");
    for (const auto& [class_id, tools] : loadout_overrides) {
        writer.write_byte(u8(class_id, "InitialInfo.loadout_overrides"));
        write_byte_list(writer, tools, "InitialInfo.loadout_overrides");
    }
    return writer.take();
}

std::vector<PacketField> InitialInfo::fields() const {
    // Shared by the plain int lists and by the nested tool lists of loadout_overrides below.
    const auto ints = [](const std::vector<int>& items) { return list_text(items, int_text); };
    const auto strings = [](const std::vector<std::string>& items) {
        return list_text(items, [](const std::string& s) { return text::quoted(s); });
    };
    // Entries follow the wire order, so a trace can be compared with the bytes from top to bottom.
    // An absent skin appears as the bare word None, while a present one goes through the quoting
    // helper.
    return {
        {"server_steam_id", std::to_string(server_steam_id)},
        {"server_ip", std::to_string(server_ip)},
        {"server_port", int_text(server_port)},
        {"query_port", int_text(query_port)},
        {"server_name", text::quoted(server_name)},
        {"mode_name", text::quoted(mode_name)},
        {"mode_description", text::quoted(mode_description)},
        {"mode_infographic_text1", text::quoted(mode_infographic_text1)},
        {"mode_infographic_text2", text::quoted(mode_infographic_text2)},
        {"mode_infographic_text3", text::quoted(mode_infographic_text3)},
        {"mode_key", int_text(mode_key)},
        {"map_name", text::quoted(map_name)},
        {"filename", text::quoted(filename)},
        {"checksum", int_text(checksum)},
        {"map_is_ugc", int_text(map_is_ugc)},
        {"ugc_mode", int_text(ugc_mode)},
        {"classic", int_text(classic)},
        {"enable_minimap", int_text(enable_minimap)},
        {"same_team_collision", int_text(same_team_collision)},
        {"max_draw_distance", int_text(max_draw_distance)},
        {"enable_colour_picker", int_text(enable_colour_picker)},
        {"enable_colour_palette", int_text(enable_colour_palette)},
        {"enable_deathcam", int_text(enable_deathcam)},
        {"enable_sniper_beam", int_text(enable_sniper_beam)},
        {"enable_spectator", int_text(enable_spectator)},
        {"exposed_teams_always_on_minimap", int_text(exposed_teams_always_on_minimap)},
        {"enable_numeric_hp", int_text(enable_numeric_hp)},
        {"texture_skin", texture_skin ? text::quoted(*texture_skin) : "None"},
        {"beach_z_modifiable", int_text(beach_z_modifiable)},
        {"enable_minimap_height_icons", int_text(enable_minimap_height_icons)},
        {"enable_fall_on_water_damage", int_text(enable_fall_on_water_damage)},
        {"block_wallet_multiplier", real_text(block_wallet_multiplier)},
        {"block_health_multiplier", real_text(block_health_multiplier)},
        {"enable_player_score", int_text(enable_player_score)},
        {"allow_shooting_holding_intel", int_text(allow_shooting_holding_intel)},
        {"friendly_fire", int_text(friendly_fire)},
        {"enable_corpse_explosion", int_text(enable_corpse_explosion)},
        {"disabled_tools", ints(disabled_tools)},
        {"disabled_classes", ints(disabled_classes)},
        {"movement_speed_multipliers",
         list_text(movement_speed_multipliers,
                   [](double v) { return real_text(static_cast<float>(v)); })},
        {"ugc_prefab_sets", strings(ugc_prefab_sets)},
        {"ground_colors", list_text(ground_colors, channels_text<4>)},
        {"custom_game_rules", list_text(custom_game_rules,
                                        [](const CustomGameRule& rule) {
                                            // Each rule is shown as a bracketed key and value
                                            // pair, with the key quoted so that punctuation inside
                                            // it does not blur the pair.
                                            return "(" + text::quoted(rule.key) + ", " +
                                                   real_text(rule.value) + ")";
                                        })},
        {"loadout_overrides", list_text(loadout_overrides,
                                        [&](const auto& entry) {
                                            // One class prints as its id, a colon and its tool
                                            // list; class 3 with tools 1 and 2 gives "3: [1, 2]".
                                            return int_text(entry.first) + ": " +
                                                   ints(entry.second);
                                        })},
    };
}

// --- StateData ------------------------------------------------------------------------------

void StateData::read(ByteReader& reader) {
    // As with the other packet, the fields gather in a local so that a short or malformed body
    // cannot leave half of a new match state mixed with the old one.
    StateData out;
    out.player_id = reader.read_byte();
    out.fog_color = read_channels<3>(reader);
    out.gravity = reader.read_float();
    out.light_color = read_channels<3>(reader);
    out.light_direction = read_vec3(reader);
    out.back_light_color = read_channels<3>(reader);
    out.back_light_direction = read_vec3(reader);
    out.ambient_light_color = read_channels<3>(reader);
    out.ambient_light_intensity = reader.read_float();
    out.time_scale = reader.read_float();
    out.score_limit = reader.read_int();
    out.mode_type = reader.read_byte();
    out.team_headcount_type = reader.read_byte();
    out.team1_name = reader.read_string();
    out.team1_color = read_channels<3>(reader);
    out.team1_score = reader.read_int();
    out.team1_classes = read_byte_list(reader);
    out.team2_name = reader.read_string();
    out.team2_color = read_channels<3>(reader);
    out.team2_score = reader.read_int();
    out.team2_classes = read_byte_list(reader);
    // Fourteen one-byte flags, stored through pointers in exactly the order listed. The list in
    // generate must match it item by item: swapping two entries in only one of them would still
    // decode without an error but exchange their meanings.
    for (bool* flag : {&out.team1_show_score, &out.team2_show_score, &out.team1_show_max_score,
                       &out.team2_show_max_score, &out.team1_locked_class, &out.team2_locked_class,
                       &out.team1_locked, &out.team2_locked, &out.team1_can_see_team2,
                       &out.team2_can_see_team1, &out.lock_team_swap, &out.lock_spectator_swap,
                       &out.team1_infinite_blocks, &out.team2_infinite_blocks}) {
        *flag = reader.read_byte() != 0;
    }
    out.prefabs = read_string_list(reader);
    // An Entity record is at least 46 bytes.
    const std::size_t entities = read_count(reader, 46);
    out.entities.reserve(entities);
    // Entities are decoded one after another from the same reader, so each must consume exactly
    // its own record for the next to start in the right place.
    for (std::size_t i = 0; i < entities; ++i) out.entities.push_back(read_packet<Entity>(reader));
    // Points and rotations are separate lists with separate counts. Nothing here requires equal
    // lengths, so code that pairs them by index must check that itself.
    out.screenshot_cameras_points = read_vec3_list(reader);
    out.screenshot_cameras_rotations = read_vec3_list(reader);
    // Kept as the raw byte value, unlike the flags above, so a value other than 0 or 1 survives a
    // round trip.
    out.has_map_ended = reader.read_byte();
    *this = std::move(out);
}

Bytes StateData::generate() const {
    // A local writer, filled in the same order as read consumes. A field out of range throws from
    // the middle of the sequence, and the bytes gathered so far are dropped with the writer.
    ByteWriter writer;
    writer.write_byte(id);
    writer.write_byte(u8(player_id, "StateData.player_id"));
    write_channels(writer, fog_color, "StateData.fog_color");
    writer.write_float(gravity);
    write_channels(writer, light_color, "StateData.light_color");
    write_vec3(writer, light_direction);
    write_channels(writer, back_light_color, "StateData.back_light_color");
    write_vec3(writer, back_light_direction);
    write_channels(writer, ambient_light_color, "StateData.ambient_light_color");
    writer.write_float(ambient_light_intensity);
    writer.write_float(time_scale);
    writer.write_int(wire_cast<std::int32_t>(score_limit, "StateData.score_limit"));
    writer.write_byte(u8(mode_type, "StateData.mode_type"));
    writer.write_byte(u8(team_headcount_type, "StateData.team_headcount_type"));
    writer.write_string(team1_name);
    write_channels(writer, team1_color, "StateData.team1_color");
    writer.write_int(wire_cast<std::int32_t>(team1_score, "StateData.team1_score"));
    write_byte_list(writer, team1_classes, "StateData.team1_classes");
    writer.write_string(team2_name);
    write_channels(writer, team2_color, "StateData.team2_color");
    writer.write_int(wire_cast<std::int32_t>(team2_score, "StateData.team2_score"));
    write_byte_list(writer, team2_classes, "StateData.team2_classes");
    // The flags are copied by value into the list, in the same order as the pointer list in read;
    // here each is written as exactly 0 or 1.
    for (bool flag : {team1_show_score, team2_show_score, team1_show_max_score,
                      team2_show_max_score, team1_locked_class, team2_locked_class, team1_locked,
                      team2_locked, team1_can_see_team2, team2_can_see_team1, lock_team_swap,
                      lock_spectator_swap, team1_infinite_blocks, team2_infinite_blocks}) {
        writer.write_byte(flag ? 1 : 0);
    }
    write_string_list(writer, prefabs, "StateData.prefabs");
    // The count comes from the vector itself, and more than 255 entities makes the packet throw
    // rather than send a shortened list.
    write_count(writer, entities.size(), "StateData.entities");
    // Each entity appends to this same writer, so its bytes land directly after the count and the
    // previous entity.
    for (const auto& entity : entities) entity.write(writer);
    write_vec3_list(writer, screenshot_cameras_points, "StateData.screenshot_cameras_points");
    write_vec3_list(writer, screenshot_cameras_rotations, "StateData.screenshot_cameras_rotations");
    writer.write_byte(u8(has_map_ended, "StateData.has_map_ended"));
    return writer.take();
}

std::vector<PacketField> StateData::fields() const {
    // Used for the two team class lists; an empty one prints as "[]".
    const auto ints = [](const std::vector<int>& items) { return list_text(items, int_text); };
    // The order follows the wire. Entities are the exception to full detail: only their number is
    // given, as in "<3 entities>", so a trace cannot show which entity differs.
    return {
        {"player_id", int_text(player_id)},
        {"fog_color", channels_text(fog_color)},
        {"gravity", real_text(gravity)},
        {"light_color", channels_text(light_color)},
        {"light_direction", vec3_text(light_direction)},
        {"back_light_color", channels_text(back_light_color)},
        {"back_light_direction", vec3_text(back_light_direction)},
        {"ambient_light_color", channels_text(ambient_light_color)},
        {"ambient_light_intensity", real_text(ambient_light_intensity)},
        {"time_scale", real_text(time_scale)},
        {"score_limit", int_text(score_limit)},
        {"mode_type", int_text(mode_type)},
        {"team_headcount_type", int_text(team_headcount_type)},
        {"team1_name", text::quoted(team1_name)},
        {"team1_color", channels_text(team1_color)},
        {"team1_score", int_text(team1_score)},
        {"team1_classes", ints(team1_classes)},
        {"team2_name", text::quoted(team2_name)},
        {"team2_color", channels_text(team2_color)},
        {"team2_score", int_text(team2_score)},
        {"team2_classes", ints(team2_classes)},
        {"team1_show_score", bool_text(team1_show_score)},
        {"team2_show_score", bool_text(team2_show_score)},
        {"team1_show_max_score", bool_text(team1_show_max_score)},
        {"team2_show_max_score", bool_text(team2_show_max_score)},
        {"team1_locked_class", bool_text(team1_locked_class)},
        {"team2_locked_class", bool_text(team2_locked_class)},
        {"team1_locked", bool_text(team1_locked)},
        {"team2_locked", bool_text(team2_locked)},
        {"team1_can_see_team2", bool_text(team1_can_see_team2)},
        {"team2_can_see_team1", bool_text(team2_can_see_team1)},
        {"lock_team_swap", bool_text(lock_team_swap)},
        {"lock_spectator_swap", bool_text(lock_spectator_swap)},
        {"team1_infinite_blocks", bool_text(team1_infinite_blocks)},
        {"team2_infinite_blocks", bool_text(team2_infinite_blocks)},
        {"prefabs", list_text(prefabs, [](const std::string& name) { return text::quoted(name); })},
        {"entities", "<" + std::to_string(entities.size()) + " entities>"},
        {"screenshot_cameras_points", list_text(screenshot_cameras_points, vec3_text)},
        {"screenshot_cameras_rotations", list_text(screenshot_cameras_rotations, vec3_text)},
        {"has_map_ended", int_text(has_map_ended)},
    };
}

}  // namespace kelvarn::packets

/*
 * Checks the two large packets InitialInfo and StateData against annotated hex strings and against
 * broken input. The full_ builders give packets whose values match the golden strings one for one,
 * so a change to a builder or to the layout needs the same change in the string. from_hex turns a
 * string into bytes, generate must produce those bytes, and decode must turn them back into an
 * equal packet. Other tests alter the builders' packets or default ones to cover rounding, cut-off
 * bodies, bad counts and flags, and values out of range.
 */
#include "shared/packets/state_packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "shared/errors.h"

namespace kelvarn::packets {
namespace {

// Keeps only hex digits and joins them in pairs, so the spacing in the golden strings is free:
// "8769 8869" gives 87 69 88 69. A 0x prefix must not appear, since its 0 would count as a digit.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    // Writing i + 1 < size avoids subtracting from an unsigned size, which would wrap for an empty
    // string; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Takes a whole packet: the id is compared with P::id and then left out of the span, because
// read_packet expects only the body.
template <class P>
P decode(const Bytes& packet) {
    EXPECT_FALSE(packet.empty());
    EXPECT_EQ(packet[0], P::id);
    ByteReader reader(std::span<const std::uint8_t>(packet).subspan(1));
    P out = read_packet<P>(reader);
    // A read that stops too early can still return plausible fields, so leftover bytes are checked
    // as well.
    EXPECT_EQ(reader.remaining(), 0u) << "body longer than its fields";
    return out;
}

// Every field away from its default, speeds on the 1/64 grid so they survive the wire.
InitialInfo full_initial_info() {
    InitialInfo p;
    p.server_steam_id = 76561197960265729ull;  // 0x0110000100000001
    p.server_ip = 0x7F000001;
    p.server_port = 27015;
    p.query_port = 27016;
    p.server_name = "K";
    p.mode_name = "T";
    p.mode_description = "";
    p.mode_infographic_text1 = "a";
    p.mode_infographic_text2 = "b";
    p.mode_infographic_text3 = "c";
    p.mode_key = 3;
    p.map_name = "Map";
    p.filename = "M";
    p.checksum = -1;
    p.map_is_ugc = 0;
    p.ugc_mode = 3;
    p.classic = 1;
    p.enable_minimap = 0;
    p.same_team_collision = 1;
    p.max_draw_distance = 192;
    p.enable_colour_picker = 1;
    p.enable_colour_palette = 1;
    p.enable_deathcam = 0;
    p.enable_sniper_beam = 1;
    p.enable_spectator = 1;
    p.exposed_teams_always_on_minimap = 0;
    p.enable_numeric_hp = 1;
    p.texture_skin = "mafia";
    p.beach_z_modifiable = 1;
    p.enable_minimap_height_icons = 0;
    p.enable_fall_on_water_damage = 1;
    p.block_wallet_multiplier = 1.5f;
    p.block_health_multiplier = 0.5f;
    p.enable_player_score = 1;
    p.allow_shooting_holding_intel = 0;
    p.friendly_fire = 1;
    p.enable_corpse_explosion = 0;
    p.disabled_tools = {4, 31};
    p.disabled_classes = {2};
    // In sixty-fourths these are 90, 2 and 0, which the golden string shows as 5A00 0200 0000.
    p.movement_speed_multipliers = {1.40625, 0.03125, 0.0};
    p.ugc_prefab_sets = {"u"};
    p.ground_colors = {{59, 58, 55, 238}};
    p.custom_game_rules = {{"R", 2.0f}};
    p.loadout_overrides = {{5, {7}}};
    return p;
}

StateData full_state_data() {
    StateData p;
    p.player_id = 7;
    p.fog_color = {12, 13, 11};
    p.gravity = 2.0f;
    p.light_color = {1, 2, 3};
    p.light_direction = {1.0f, -2.0f, 0.5f};
    p.back_light_color = {4, 5, 6};
    p.back_light_direction = {0.0f, 0.0f, 0.0f};
    p.ambient_light_color = {7, 8, 9};
    p.ambient_light_intensity = 0.0f;
    p.time_scale = 1.0f;
    p.score_limit = 200;
    p.mode_type = 3;
    p.team_headcount_type = 6;
    p.team1_name = "A";
    p.team1_color = {44, 117, 179};
    // Scores are signed 32-bit on the wire: -1 becomes FFFFFFFF and 300, which is 0x012C, becomes
    // 2C010000.
    p.team1_score = -1;
    p.team1_classes = {0, 12};
    p.team2_name = "";
    p.team2_color = {137, 179, 44};
    p.team2_score = 300;
    p.team2_classes = {};
    p.team1_show_score = true;
    p.team2_show_score = true;
    // From here down to the infinite-blocks switches each pair holds opposite values, so
    // exchanging the two switches of a pair would change the bytes.
    p.team1_show_max_score = true;
    p.team2_show_max_score = false;
    p.team1_locked_class = false;
    p.team2_locked_class = true;
    p.team1_locked = true;
    p.team2_locked = false;
    p.team1_can_see_team2 = true;
    p.team2_can_see_team1 = false;
    p.lock_team_swap = true;
    p.lock_spectator_swap = false;
    p.team1_infinite_blocks = false;
    p.team2_infinite_blocks = true;
    p.prefabs = {"p"};
    p.screenshot_cameras_points = {{0.0f, 0.0f, 0.0f}};
    p.screenshot_cameras_rotations = {{1.0f, 0.0f, 0.0f}};
    p.has_map_ended = 1;
    return p;
}

// Adjacent literals join into one string, and from_hex removes the spaces. Numbers of more than
// one byte have the low byte first: 27015 is 0x6987 and appears as 8769. Lists begin with a
// one-byte count and texts end with 00.
const char* const INITIAL_INFO_GOLDEN =
    "72"                    // id 114
    "01000000 01001001"     // server_steam_id
    "0100007F"              // server_ip 127.0.0.1 as 0x7F000001
    "8769 8869"             // server_port 27015, query_port 27016
    "4B00 5400 00"          // server_name "K", mode_name "T", mode_description ""
    "6100 6200 6300"        // infographics "a", "b", "c"
    "03"                    // mode_key
    "4D617000 4D00"         // map_name "Map", filename "M"
    "FFFFFFFF"              // checksum -1
    "00 03 01 00 01"        // map_is_ugc, ugc_mode, classic, enable_minimap, collision
    "C000"                  // max_draw_distance 192
    "01 01 00 01 01 00 01"  // picker, palette, deathcam, sniper beam, spectator, exposed, hp
    "01 6D6166696100"       // texture_skin present: "mafia"
    "01 00 01"              // beach, height icons, fall on water
    "0000C03F 0000003F"     // wallet 1.5, block health 0.5
    "01 00 01 00"           // player score, intel, friendly fire, corpse explosion
    "02 04 1F"              // disabled_tools [4, 31]
    "01 02"                 // disabled_classes [2]
    "03 5A00 0200 0000"     // speeds ×64: 90, 2, 0
    "01 7500"               // ugc_prefab_sets ["u"]
    "01 3B3A37EE"           // ground_colors [(59, 58, 55, 238)]
    "01 5200 00000040"      // custom_game_rules [("R", 2.0)]
    "01 05 01 07";          // loadout_overrides {5: [7]}

// The tail from entities on is one count byte, two lists of 1 + 12 bytes and the final flag; the
// test that patches the entity count relies on the same shape.
const char* const STATE_DATA_GOLDEN =
    "2D"                                         // id 45
    "07"                                         // player_id
    "0C0D0B"                                     // fog_color
    "00000040"                                   // gravity 2.0
    "010203"                                     // light_color
    "0000803F 000000C0 0000003F"                 // light_direction (1, -2, 0.5)
    "040506"                                     // back_light_color
    "00000000 00000000 00000000"                 // back_light_direction
    "070809"                                     // ambient_light_color
    "00000000"                                   // ambient_light_intensity 0.0
    "0000803F"                                   // time_scale 1.0
    "C8000000"                                   // score_limit 200
    "03 06"                                      // mode_type, team_headcount_type
    "4100 2C75B3 FFFFFFFF 02 000C"               // team 1: "A", colour, score -1, classes [0, 12]
    "00 89B32C 2C010000 00"                      // team 2: "", colour, score 300, no classes
    "01 01 01 00 00 01 01 00 01 00 01 00 00 01"  // the fourteen switches, in table order
    "01 7000"                                    // prefabs ["p"]
    "00"                                         // entities []
    "01 00000000 00000000 00000000"              // screenshot_cameras_points [(0, 0, 0)]
    "01 0000803F 00000000 00000000"              // screenshot_cameras_rotations [(1, 0, 0)]
    "01";                                        // has_map_ended

TEST(StatePackets, InitialInfoGoldenBytes) {
    // Both directions are compared with the literal, because a mistake shared by generate and read
    // would pass a plain round trip.
    InitialInfo packet = full_initial_info();
    EXPECT_EQ(packet.generate(), from_hex(INITIAL_INFO_GOLDEN));
    EXPECT_EQ(decode<InitialInfo>(from_hex(INITIAL_INFO_GOLDEN)), packet);
}

TEST(StatePackets, StateDataGoldenBytes) {
    StateData packet = full_state_data();
    EXPECT_EQ(packet.generate(), from_hex(STATE_DATA_GOLDEN));
    EXPECT_EQ(decode<StateData>(from_hex(STATE_DATA_GOLDEN)), packet);
}

TEST(StatePackets, SpeedsTravelInSixtyFourthsTiesToEven) {
    InitialInfo packet;
    // 1.5/64 and 0.5/64 are ties; 1.4 lies between grid points.
    packet.movement_speed_multipliers = {1.5 / 64, 0.5 / 64, 2.5 / 64, 1.4, 1023.984375};
    const InitialInfo back = decode<InitialInfo>(packet.generate());
    // Times 64 the inputs are 1.5, 0.5, 2.5, 89.6 and 65535. Ties go to the even neighbour, giving
    // 2, 0 and 2, and 89.6 rounds to 90, which is 1.40625. 65535 is the largest step the 16-bit
    // field holds.
    EXPECT_EQ(back.movement_speed_multipliers,
              (std::vector<double>{2.0 / 64, 0.0, 2.0 / 64, 1.40625, 1023.984375}));
}

TEST(StatePackets, RoundTripWithoutOptionalsAndWithEntities) {
    InitialInfo info = full_initial_info();
    // Covers the absent skin, which the golden packet does not have.
    info.texture_skin.reset();
    info.server_steam_id = std::numeric_limits<std::uint64_t>::max();
    info.loadout_overrides = {{0, {}}, {17, {1, 2, 3}}};
    info.ground_colors = {{0, 0, 0, 0}, {255, 255, 255, 255}};
    EXPECT_EQ(decode<InitialInfo>(info.generate()), info);

    StateData state = full_state_data();
    Entity entity;
    entity.entity_id = -25536;
    entity.pos_x = 10.5f;
    entity.color = std::array<std::uint8_t, 3>{1, 2, 3};
    entity.int_properties = {9};
    // A filled entity followed by a default one checks that the reader finds where the first ends.
    state.entities = {entity, Entity{}};
    state.score_limit = std::numeric_limits<std::int32_t>::min();
    state.team2_score = std::numeric_limits<std::int32_t>::max();
    // Rotations keep their one entry, so this shows that the two camera lists have separate
    // counts.
    state.screenshot_cameras_points.clear();
    EXPECT_EQ(decode<StateData>(state.generate()), state);
}

// A cut-off body never decodes and leaves the object as it was.
template <class P>
void expect_every_prefix_refused(const Bytes& packet, const P& sentinel) {
    // Lengths run from 0 to packet.size() - 2; the complete body, which is packet.size() - 1
    // bytes, is left out because it must decode.
    for (std::size_t length = 0; length + 1 < packet.size(); ++length) {
        const auto body = std::span<const std::uint8_t>(packet).subspan(1, length);
        ByteReader reader(body);
        P target = sentinel;
        EXPECT_THROW(target.read(reader), NoDataLeft) << "body of " << length << " bytes";
        EXPECT_EQ(target, sentinel);
    }
}

TEST(StatePackets, TruncatedBodiesAreRefused) {
    InitialInfo info = full_initial_info();
    InitialInfo info_sentinel;
    // A value other than the default is needed here: a failed read that reset the object to its
    // defaults would otherwise look unchanged.
    info_sentinel.server_name = "untouched";
    expect_every_prefix_refused(info.generate(), info_sentinel);

    StateData state = full_state_data();
    state.entities = {Entity{}};
    StateData state_sentinel;
    state_sentinel.team1_name = "untouched";
    expect_every_prefix_refused(state.generate(), state_sentinel);
}

TEST(StatePackets, CountsLargerThanTheBodyAreRefusedBeforeAllocating) {
    // A StateData body cut right after the prefab list, claiming 255 entities.
    StateData state;
    Bytes bytes = state.generate();
    // Counts back from the end: 1 byte for has_map_ended, two camera lists with a count byte and
    // one 12-byte entry each, and 1 for the entity count itself, 28 in all. This relies on a
    // default StateData having exactly one point and one rotation.
    const std::size_t entities_at = bytes.size() - 1 - 2 * (1 + 12) - 1;
    // Stops the test if that layout changes, before another byte is overwritten by mistake.
    ASSERT_EQ(bytes[entities_at], 0);
    bytes[entities_at] = 255;
    ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    StateData out;
    // Only 27 bytes follow the count, far too few for 255 entities.
    EXPECT_THROW(out.read(reader), NoDataLeft);
}

TEST(StatePackets, SkinFlagOtherThanZeroOrOneIsRefused) {
    InitialInfo info;
    Bytes bytes = info.generate();
    // The skin flag follows the seven one-byte switches after max_draw_distance; find it by
    // generating once with a skin and comparing.
    InitialInfo skinned;
    // Setting the optional at all turns the flag on; the text does not matter.
    skinned.texture_skin = "";
    const Bytes with_skin = skinned.generate();
    std::size_t at = 0;
    while (bytes[at] == with_skin[at]) ++at;
    // The two packets first differ at the flag, 0 here and 1 in the other, so the loop stops
    // there; the skin must be the only difference between them.
    ASSERT_EQ(bytes[at], 0);
    bytes[at] = 2;
    ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    EXPECT_THROW(read_packet<InitialInfo>(reader), ValueError);
}

TEST(StatePackets, OutOfRangeFieldsAreRefusedNotTruncated) {
    // Each change is applied to a fresh default packet, which generates without error, so the
    // altered field causes the ValueError. The limits follow from the wire: 65536 is one past a
    // 16-bit port, 256 one past a byte, and speed 1024.0 times 64 is 65536.
    const std::vector<std::pair<std::string, std::function<void(InitialInfo&)>>> info_cases{
        {"port", [](InitialInfo& p) { p.server_port = 65536; }},
        {"query port", [](InitialInfo& p) { p.query_port = -1; }},
        {"mode key", [](InitialInfo& p) { p.mode_key = 256; }},
        {"tool id", [](InitialInfo& p) { p.disabled_tools = {300}; }},
        {"tool count", [](InitialInfo& p) { p.disabled_tools.assign(256, 1); }},
        {"negative speed", [](InitialInfo& p) { p.movement_speed_multipliers = {-0.01}; }},
        {"huge speed", [](InitialInfo& p) { p.movement_speed_multipliers = {1024.0}; }},
        {"nan speed",
         [](InitialInfo& p) {
             // NaN is neither below the minimum nor above the maximum, so two such comparisons
             // alone would let it pass.
             p.movement_speed_multipliers = {std::numeric_limits<double>::quiet_NaN()};
         }},
        {"ground channel",
         [](InitialInfo& p) {
             p.ground_colors = {{0, 0, 0, 256}};
         }},
        {"override class",
         [](InitialInfo& p) {
             p.loadout_overrides = {{256, {}}};
         }},
    };
    for (const auto& [name, change] : info_cases) {
        InitialInfo packet;
        change(packet);
        EXPECT_THROW(packet.generate(), ValueError) << name;
    }
    // The score members are wider than the 32-bit fields they are written to, so a value one past
    // either end reaches generate instead of wrapping on assignment.
    const std::vector<std::pair<std::string, std::function<void(StateData&)>>> state_cases{
        {"player id", [](StateData& p) { p.player_id = 256; }},
        {"fog channel",
         [](StateData& p) {
             p.fog_color = {-1, 0, 0};
         }},
        {"score limit", [](StateData& p) { p.score_limit = 2147483648LL; }},
        {"team score", [](StateData& p) { p.team1_score = -2147483649LL; }},
        {"class id", [](StateData& p) { p.team2_classes = {256}; }},
        {"prefab count", [](StateData& p) { p.prefabs.assign(256, "x"); }},
        {"camera count", [](StateData& p) { p.screenshot_cameras_points.resize(256); }},
    };
    for (const auto& [name, change] : state_cases) {
        StateData packet;
        change(packet);
        EXPECT_THROW(packet.generate(), ValueError) << name;
    }
}

TEST(StatePackets, TraceListsEveryField) {
    // A map keeps one entry per name, so comparing its size with the number of fields reveals a
    // name listed twice.
    const auto by_name = [](const std::vector<PacketField>& fields) {
        std::map<std::string, std::string> out;
        for (const auto& field : fields) out[field.name] = field.value;
        return out;
    };
    const auto info_fields = full_initial_info().fields();
    EXPECT_EQ(info_fields.size(), 44u);
    EXPECT_EQ(info_fields.front().name, "server_steam_id");
    EXPECT_EQ(info_fields.back().name, "loadout_overrides");
    const auto info = by_name(info_fields);
    EXPECT_EQ(info.size(), 44u) << "a field listed twice";
    EXPECT_EQ(info.at("texture_skin"), "'mafia'");
    // Speeds print as plain multipliers, not as sixty-fourths, and 0.0 prints as 0.
    EXPECT_EQ(info.at("movement_speed_multipliers"), "[1.40625, 0.03125, 0]");
    EXPECT_EQ(info.at("loadout_overrides"), "[5: [7]]");

    const auto state = by_name(full_state_data().fields());
    EXPECT_EQ(state.size(), 40u);
    EXPECT_EQ(state.at("team1_classes"), "[0, 12]");
    // Colours print in parentheses, while lists use square brackets.
    EXPECT_EQ(state.at("fog_color"), "(12, 13, 11)");
    EXPECT_EQ(state.at("team2_locked_class"), "true");
}

}  // namespace
}  // namespace kelvarn::packets

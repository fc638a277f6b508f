/*
 * Checks the packet that build_initial_info makes from a server's configuration, game rules, mode
 * data and loaded map, together with the helpers for map names, the checksum, disabled classes and
 * the payload trailer. Values are set in config before a test body first calls server(), or in
 * server().config afterwards; the packet is then built and compared field by field. A mode's hook
 * edits the packet after the defaults are filled in, so its changes are what the caller receives.
 * The plain TEST cases need no server, because their functions work from their arguments alone.
 */
#include "server/builders/initial_info_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "builder_fixture.h"
#include "server/data/class_tables.h"
#include "server/data/flight_profile.h"
#include "server/data/game_rules.h"
#include "server/data/mode_data.h"
#include "server/world/world_manager.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::builders {
namespace {

using test::BuilderTest;

// Ascending complement of tdm's class list: of the ids 0 to 17, tdm allows 0, 1, 2, 3, 12, 16 and
// 17, which leaves these eleven. A class added to the mode has to leave this list.
const std::vector<int> TDM_DISABLED_CLASSES{4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15};

// Title, description and id are compared with the mode data, so editing tdm's texts does not break
// this test. Most other values are literals, and a changed default must be changed here as well.
TEST_F(BuilderTest, InitialInfoFromDefaults) {
    const auto packet = build_initial_info(server());
    const auto& tdm = mode_data::get("tdm");

    EXPECT_EQ(packet.server_steam_id, 90087911866072064ull);
    EXPECT_EQ(packet.server_ip, 0u);
    EXPECT_EQ(packet.server_port, 27015);
    EXPECT_EQ(packet.query_port, 27015);
    EXPECT_EQ(packet.server_name, "Kelvarn Server");
    EXPECT_EQ(packet.mode_name, tdm.title_string);
    EXPECT_EQ(packet.mode_description, tdm.description_string);
    EXPECT_EQ(packet.mode_infographic_text1, "TDM_INFOGRAPHIC_TEXT1");
    EXPECT_EQ(packet.mode_infographic_text2, "TDM_INFOGRAPHIC_TEXT2");
    EXPECT_EQ(packet.mode_infographic_text3, "TDM_INFOGRAPHIC_TEXT3");
    EXPECT_EQ(packet.mode_key, tdm.mode_id);
    // No map loaded: the configured default map, whose stem has a display-name row.
    EXPECT_EQ(packet.map_name, "Mayan Jungle");
    EXPECT_EQ(packet.filename, "DarudOduvov");
    // Without a loaded map there is nothing to sum, so the checksum is 0 even though a filename is
    // sent.
    EXPECT_EQ(packet.checksum, 0);
    EXPECT_EQ(packet.map_is_ugc, 0);
    EXPECT_EQ(packet.ugc_mode, tdm.mode_id);
    EXPECT_EQ(packet.classic, 0);
    EXPECT_EQ(packet.enable_minimap, 1);
    EXPECT_EQ(packet.same_team_collision, 0);
    EXPECT_EQ(packet.max_draw_distance, 192);
    EXPECT_EQ(packet.enable_colour_picker, 1);
    EXPECT_EQ(packet.enable_colour_palette, 1);
    EXPECT_EQ(packet.enable_deathcam, 1);
    EXPECT_EQ(packet.enable_sniper_beam, 1);
    EXPECT_EQ(packet.enable_spectator, 1);
    EXPECT_EQ(packet.exposed_teams_always_on_minimap, 0);
    EXPECT_EQ(packet.enable_numeric_hp, 1);
    EXPECT_FALSE(packet.texture_skin.has_value());
    EXPECT_EQ(packet.beach_z_modifiable, 1);
    EXPECT_EQ(packet.enable_minimap_height_icons, 0);
    EXPECT_EQ(packet.enable_fall_on_water_damage, 1);
    EXPECT_EQ(packet.block_wallet_multiplier, 1.0f);
    EXPECT_EQ(packet.block_health_multiplier, 1.0f);
    EXPECT_EQ(packet.enable_player_score, 1);
    EXPECT_EQ(packet.allow_shooting_holding_intel, 0);
    EXPECT_EQ(packet.friendly_fire, 0);
    EXPECT_EQ(packet.enable_corpse_explosion, 1);
    // The classic weapons are off by default.
    EXPECT_EQ(packet.disabled_tools, config.game_rules.selection_disabled_tools());
    // The comparison above would also hold for two empty lists; finding tool 37 proves that the
    // defaults really disable something.
    EXPECT_NE(std::find(packet.disabled_tools.begin(), packet.disabled_tools.end(), 37),
              packet.disabled_tools.end());
    EXPECT_EQ(packet.disabled_classes, TDM_DISABLED_CLASSES);
    // ASSERT ends the test on a wrong size, because the loop below would otherwise index past the
    // end of the vector.
    ASSERT_EQ(packet.movement_speed_multipliers.size(), 18u);
    for (int id = 0; id < 18; ++id) {
        // The packet carries rounded speeds, so the expected multiplier must go through wire_round
        // too; the raw value need not compare equal.
        EXPECT_EQ(packet.movement_speed_multipliers[id],
                  classes::wire_round(classes::get_movement(id).sprint_multiplier))
            << "class " << id;
    }
    EXPECT_TRUE(packet.ugc_prefab_sets.empty());
    EXPECT_EQ(packet.ground_colors,
              (std::vector<packets::InitialInfo::Rgba>{{59, 58, 55, 238}, {40, 54, 64, 239}}));
    EXPECT_TRUE(packet.custom_game_rules.empty());
    EXPECT_TRUE(packet.loadout_overrides.empty());
    // The result goes on the wire as it is.
    EXPECT_NO_THROW(packet.generate());
}

// Each value set here differs from its default, so a field that ignored its setting would still
// show the value from the defaults test and fail.
TEST_F(BuilderTest, InitialInfoFollowsAChangedConfiguration) {
    config.name = "An exceptionally long server name that the client cuts";
    config.port = 30000;
    config.steam_id = 1234;
    config.same_team_collision = true;
    config.friendly_fire = true;
    config.default_mode = "vip";
    apply_rules({{"RULE_ENABLE_MINI_MAP", false},
                 {"RULE_ENABLE_COLOUR_PICKER", false},
                 {"RULE_ENABLE_DEATH_CAM", false},
                 {"RULE_ENABLE_SNIPER_BEAM", false},
                 {"RULE_ENABLE_SPECTATORS", false},
                 {"RULE_ENABLE_FALL_ON_WATER_DAMAGE", false},
                 {"RULE_ENABLE_CORPSE_EXPLOSION", false},
                 {"RULE_CHARACTER_BLOCK_WALLETS", 2.0},
                 {"RULE_BLOCK_HEALTH", 0.5},
                 {"RULE_ENABLE_BLOCKS", false},
                 {"RULE_ENABLE_CLASS_MEDIC", false},
                 {"RULE_CHARACTER_SPEED", 2.0}});
    const auto packet = build_initial_info(server());
    const auto& vip = mode_data::get("vip");

    // The name is cut to 31 characters, which leaves "An exceptionally long server na".
    EXPECT_EQ(packet.server_name, std::string(config.name).substr(0, 31));
    EXPECT_EQ(packet.server_steam_id, 1234u);
    EXPECT_EQ(packet.server_port, 30000);
    EXPECT_EQ(packet.query_port, 30000);
    EXPECT_EQ(packet.mode_name, vip.title_string);
    EXPECT_EQ(packet.mode_infographic_text1, "VIP_INFOGRAPHIC_TEXT1");
    EXPECT_EQ(packet.mode_key, vip.mode_id);
    EXPECT_EQ(packet.ugc_mode, vip.mode_id);
    EXPECT_EQ(packet.texture_skin, std::optional<std::string>("mafia"));
    EXPECT_EQ(packet.same_team_collision, 1);
    EXPECT_EQ(packet.friendly_fire, 1);
    EXPECT_EQ(packet.enable_minimap, 0);
    EXPECT_EQ(packet.enable_colour_picker, 0);
    // No rule above names the palette: the colour picker rule switches both fields off.
    EXPECT_EQ(packet.enable_colour_palette, 0);
    EXPECT_EQ(packet.enable_deathcam, 0);
    EXPECT_EQ(packet.enable_sniper_beam, 0);
    EXPECT_EQ(packet.enable_spectator, 0);
    EXPECT_EQ(packet.enable_fall_on_water_damage, 0);
    EXPECT_EQ(packet.enable_corpse_explosion, 0);
    EXPECT_EQ(packet.block_wallet_multiplier, 2.0f);
    EXPECT_EQ(packet.block_health_multiplier, 0.5f);
    EXPECT_NE(std::find(packet.disabled_tools.begin(), packet.disabled_tools.end(), 5),
              packet.disabled_tools.end());
    // The mode's class list decides, and the medic rule adds its class.
    std::vector<int> expected;
    // Walks CLASS_IDS because the vectors are compared element by element, order included. The
    // single condition pushes class 17 once, whether or not vip allows it.
    for (int id : classes::CLASS_IDS) {
        if (std::find(vip.allowed_classes.begin(), vip.allowed_classes.end(), id) ==
                vip.allowed_classes.end() ||
            id == 17) {
            expected.push_back(id);
        }
    }
    EXPECT_EQ(packet.disabled_classes, expected);
    // Character speed 2.0: Soldier 2.796875, Scout 2.90625, Engineer 2.5.
    EXPECT_EQ(packet.movement_speed_multipliers[0], 2.796875);
    EXPECT_EQ(packet.movement_speed_multipliers[1], 2.90625);
    EXPECT_EQ(packet.movement_speed_multipliers[12], 2.5);
}

// The two rules multiply: 0.5 * 2.0 gives the zombie mode a factor of 1.0, while tdm and ctf
// ignore the class rule and stay at 0.5. "ZOM" and "zombie" must both select the zombie mode.
TEST_F(BuilderTest, ClassSpeedRuleScalesSpeedsOnlyInTheZombieMode) {
    apply_rules({{"RULE_CHARACTER_SPEED", 0.5}, {"RULE_CLASS_SPEED", 2.0}});
    struct Case {
        std::string mode;
        double soldier;
    };
    // Soldier at 0.5 is 0.703125; with the class-speed rule 2.0 the factor is 1.0.
    for (const auto& c : std::vector<Case>{{"tdm", 0.703125},
                                           {"ZOM", classes::speed_scale(0, 1.0)},
                                           {"zombie", classes::speed_scale(0, 1.0)},
                                           {"ctf", 0.703125}}) {
        config.default_mode = c.mode;
        // Each mode gets its own server, constructed from config after default_mode has been
        // changed.
        KelvarnServer fresh(io.get_executor(), config);
        const auto packet = build_initial_info(fresh);
        EXPECT_EQ(packet.movement_speed_multipliers[0], c.soldier) << c.mode;
        // Classic soldier at 0.5 alone.
        if (c.mode == "tdm") {
            // Class 5 ends at 43/64 where class 0 ends at 45/64: the same factor gives different
            // speeds per class.
            EXPECT_EQ(packet.movement_speed_multipliers[5], 0.671875);
        }
    }
}

// The minimap is on in the defaults test and no rule is touched here, so the mode alone turns it
// off.
TEST_F(BuilderTest, ClassicModeSwitchesTheMinimapOff) {
    config.default_mode = "classic_ctf";
    const auto packet = build_initial_info(server());
    EXPECT_EQ(packet.classic, 1);
    EXPECT_EQ(packet.enable_minimap, 0);
    // "classic_ctf" is another name for the mode stored under "cctf"; both must lead to the same
    // id.
    EXPECT_EQ(packet.mode_key, mode_data::get("cctf").mode_id);
}

// An empty allowed_classes means that the mode sets no restriction, and then the rules are not
// consulted either. Once the list has entries, a class is disabled if the mode omits it or a rule
// switches it off.
TEST(InitialInfoDisabledClasses, EmptyModeListDisablesNothingEvenWhenRulesDo) {
    GameRules rules = GameRules::server_defaults();
    rules.apply({{"RULE_ENABLE_CLASS_MINER", false}, {"RULE_ENABLE_CLASS_COMMANDO", false}});
    mode_data::ModeData open;
    EXPECT_TRUE(initial_info_disabled_classes(open, rules).empty());

    mode_data::ModeData listed;
    // The list is deliberately out of order, so an ascending result cannot come from copying its
    // order.
    listed.allowed_classes = {17, 3, 0, 1};
    // Only 1 and 17 are both listed and enabled, so the other sixteen ids are expected: 0, 2, 3
    // and then 4 to 16.
    std::vector<int> expected{0, 2, 3};
    for (int id = 4; id < 17; ++id) expected.push_back(id);
    // 0 and 3 come from the rules, the rest from the mode; each once, ascending.
    EXPECT_EQ(initial_info_disabled_classes(listed, rules), expected);
}

// The hook is called once the packet is complete, and nothing may overwrite its edits afterwards.
// friendly_fire shows both halves: configured as 1, seen as 1 by the hook, returned as 0.
TEST_F(BuilderTest, ModeHookRunsAfterEveryDefault) {
    auto& mode = install_mode();
    packets::InitialInfo seen;
    mode.on_initial_info = [&](packets::InitialInfo& packet) {
        // The copy has to come before the edits, otherwise seen would hold the hook's own values
        // instead of the defaults.
        seen = packet;
        packet.classic = 1;
        packet.enable_minimap = 0;
        packet.friendly_fire = 0;
        packet.disabled_tools.push_back(60);
    };
    server().config.friendly_fire = true;
    const auto packet = build_initial_info(server());

    // The hook saw the finished defaults.
    EXPECT_EQ(seen.server_name, "Kelvarn Server");
    EXPECT_EQ(seen.friendly_fire, 1);
    EXPECT_EQ(seen.enable_minimap, 1);
    EXPECT_EQ(seen.ground_colors.size(), 2u);
    EXPECT_EQ(seen.movement_speed_multipliers.size(), 18u);
    // Its changes are the packet's.
    EXPECT_EQ(packet.classic, 1);
    EXPECT_EQ(packet.enable_minimap, 0);
    EXPECT_EQ(packet.friendly_fire, 0);
    // The tool added by the hook is still the last entry, so no tool is appended after the hook
    // has run.
    EXPECT_EQ(packet.disabled_tools.back(), 60);
}

// The builder lets the exception through instead of returning a packet that the hook left half
// edited.
TEST_F(BuilderTest, ModeHookFailureReachesTheCaller) {
    install_mode().on_initial_info = [](packets::InitialInfo&) {
        throw std::runtime_error("hook failed");
    };
    EXPECT_THROW(build_initial_info(server()), std::runtime_error);
}

// A loaded map takes the place of the configured one: its stem, the checksum of its file and its
// ground colours all reach the packet.
TEST_F(BuilderTest, LoadedMapGivesStemChecksumAndGroundColours) {
    test::TempDir dir;
    config.maps_path = dir.path().string();
    test::VxlWriter writer;
    writer.fill_column(10, 10, 200, 0x00FF0000);
    const auto path = writer.write(dir / "ToTheBridge.vxl");
    const auto bytes = writer.bytes();
    // The checksum is zlib's CRC-32 over the whole file as written, starting from 0.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));

    auto& world = *server().world_manager;
    ASSERT_TRUE(world.load_map("ToTheBridge"));
    // Set after the load, on the metadata of the map now in place. This one colour replaces both
    // default colours; it is not added to them.
    world.map_metadata().ground_colors = {{1, 2, 3, 4}};
    const auto packet = build_initial_info(server());

    EXPECT_EQ(packet.filename, "ToTheBridge");
    // This stem has no display-name row, so the name comes from splitting the stem at its
    // capitals.
    EXPECT_EQ(packet.map_name, "To The Bridge");
    // The field is signed: a CRC of 2147483648 or more arrives as a negative number with the same
    // 32 bits.
    EXPECT_EQ(packet.checksum, static_cast<std::int32_t>(crc));
    EXPECT_EQ(packet.ground_colors, (std::vector<packets::InitialInfo::Rgba>{{1, 2, 3, 4}}));
    EXPECT_TRUE(supports_game_stats_screen(server()));
}

// The builder and both map helpers must cope with a null world manager; the stem then comes from
// the configuration.
TEST_F(BuilderTest, WithoutWorldManagerTheConfiguredMapAndDefaultsApply) {
    config.default_map = "CityOfChicago";
    server().world_manager.reset();
    const auto packet = build_initial_info(server());
    EXPECT_EQ(packet.filename, "CityOfChicago");
    EXPECT_EQ(packet.map_name, "City of Chicago");
    EXPECT_EQ(packet.checksum, 0);
    EXPECT_EQ(packet.ground_colors.size(), 2u);
    EXPECT_TRUE(supports_game_stats_screen(server()));

    // An empty configured map falls back to a built-in stem, so the filename is not left blank.
    server().config.default_map.clear();
    EXPECT_EQ(map_file_stem(server()), "DarudOduvov");
}

// No map is loaded, so the stem is read from the configuration on each call and one server can
// serve all cases. "Training" shows that a map can be unsupported without being a custom one.
TEST_F(BuilderTest, StatisticsScreenOnlyForStockScreenshotMaps) {
    for (const auto& [stem, supported] :
         std::vector<std::pair<std::string, bool>>{{"CityOfChicago", true},
                                                   {"DarudOduvov", true},
                                                   {"20thCenturyTown", true},
                                                   {"TokyoNeon", true},
                                                   {"Training", false},
                                                   {"MyOwnMap", false}}) {
        server().config.default_map = stem;
        EXPECT_EQ(supports_game_stats_screen(server()), supported) << stem;
    }
}

// A row wins over spacing: "CityOfChicago" would otherwise become "City Of Chicago". Without a
// row, a space goes before a capital that follows a lowercase letter or a digit, so "Map2Go" is
// split before the G but "ABCMap" is not split. Only ASCII letters count: the byte before the R in
// the accented name is not one, so that name stays whole.
TEST(MapDisplayName, RowsThenSpacing) {
    for (const auto& [stem, display] :
         std::vector<std::pair<std::string, std::string>>{{"CityOfChicago", "City of Chicago"},
                                                          {"20thCenturyTown", "WW1"},
                                                          {"ArcticBase", "Arctic Base"},
                                                          {"DarudOduvov", "Mayan Jungle"},
                                                          {"ToTheBridge", "To The Bridge"},
                                                          {"Training", "Training"},
                                                          {"Map2Go", "Map2 Go"},
                                                          {"ABCMap", "ABCMap"},
                                                          {"lower", "lower"},
                                                          {"Caf\xc3\xa9Rouge", "Caf\xc3\xa9Rouge"},
                                                          {"", ""}}) {
        EXPECT_EQ(map_display_name(stem), display) << stem;
    }
}

// Bits above the low 32 are dropped, so 2^32 + 5 gives 5; bit 31 then becomes the sign, so
// 4294967295 gives -1.
TEST(WireMapChecksum, LowThirtyTwoBitsReadSigned) {
    EXPECT_EQ(wire_map_checksum(4294967295u), -1);
    EXPECT_EQ(wire_map_checksum(592649088u), 592649088);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int before
    // the minus sign is applied.
    EXPECT_EQ(wire_map_checksum(2147483648u), -2147483647 - 1);
    EXPECT_EQ(wire_map_checksum(2147483647u), 2147483647);
    EXPECT_EQ(wire_map_checksum((std::uint64_t{1} << 32) + 5), 5);
}

// The second argument is the profile version the client can handle: 0 adds nothing, 1 and 2 add
// their own trailer, and a higher number gets the version 2 trailer.
TEST_F(BuilderTest, FlightProfileFollowsInitialInfoOnlyForACapableClient) {
    const auto packet = build_initial_info(server());
    const auto plain = packet.generate();
    EXPECT_EQ(initial_info_payload(packet, 0), plain);

    // Expected payload: the unchanged packet bytes, the four-letter marker, then the profile
    // bytes.
    const auto with = [&](std::vector<std::uint8_t> tail) {
        std::vector<std::uint8_t> out = plain;
        out.insert(out.end(), {'Q', 'K', 'F', 'P'});
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const std::vector<std::uint8_t> v1{0x01, 0x03, 0x40, 0x00, 0x80, 0x07, 0x40, 0x02,
                                       0xE0, 0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05};
    const std::vector<std::uint8_t> v2{0x02, 0x07, 0x40, 0x00, 0x80, 0x07, 0x40, 0x02, 0xE0, 0x01,
                                       0x00, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00, 0x01, 0xA0, 0x00};
    EXPECT_EQ(initial_info_payload(packet, 1), with(v1));
    EXPECT_EQ(initial_info_payload(packet, 2), with(v2));
    EXPECT_EQ(initial_info_payload(packet, 7), with(v2));

    // A client reads the packet and ignores the trailer behind it.
    const auto payload = initial_info_payload(packet, 2);
    // Reading starts behind the payload's first byte. The span only views payload, which therefore
    // has to be a named variable that outlives the reader.
    packets::ByteReader reader(std::span<const std::uint8_t>(payload).subspan(1));
    EXPECT_EQ(packets::read_packet<packets::InitialInfo>(reader), packet);
    // What is left is exactly the trailer: 4 marker bytes and 20 profile bytes.
    EXPECT_EQ(reader.remaining(), 24u);
}

}  // namespace
}  // namespace kelvarn::builders

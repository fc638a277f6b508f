/*
 * Checks the packet that build_state_data makes from the teams, the configuration, the map's
 * metadata and the mode. Several fields have a chain of sources, and the tests add one source at a
 * time to show which wins. The order of the build matters: defaults are filled in first, the
 * mode's hook edits them, and the classes switched off by the rules are removed last, so a hook
 * cannot bring such a class back.
 */
#include "server/builders/state_data_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "builder_fixture.h"
#include "server/data/mode_data.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn::builders {
namespace {

using test::BuilderTest;
using Vec3 = packets::StateData::Vec3;

// In the order of the mode's own list, which is not ascending; the packet must keep that order.
const std::vector<int> TDM_CLASSES{0, 1, 12, 3, 2, 16, 17};

TEST_F(BuilderTest, StateDataFromDefaults) {
    const auto packet = build_state_data(server());

    EXPECT_EQ(packet.player_id, 0);
    EXPECT_EQ(packet.fog_color, (packets::StateData::Rgb{12, 13, 11}));
    EXPECT_EQ(packet.gravity, 1.0f);
    EXPECT_EQ(packet.light_color, (packets::StateData::Rgb{180, 192, 220}));
    // The light values are multiples of 1/64 (here 13/64 and 51/64), which a float holds exactly,
    // so they can be compared with plain equality.
    EXPECT_EQ(packet.light_direction, (Vec3{0.203125f, 0.796875f, 0.0f}));
    EXPECT_EQ(packet.back_light_color, (packets::StateData::Rgb{64, 64, 64}));
    EXPECT_EQ(packet.back_light_direction, (Vec3{-0.078125f, -0.578125f, 0.296875f}));
    EXPECT_EQ(packet.ambient_light_color, (packets::StateData::Rgb{52, 56, 64}));
    EXPECT_EQ(packet.ambient_light_intensity, 0.203125f);
    EXPECT_EQ(packet.time_scale, 1.0f);
    EXPECT_EQ(packet.score_limit, 10);  // no mode: the configured limit
    EXPECT_EQ(packet.mode_type, mode_data::get("tdm").mode_id);
    EXPECT_EQ(packet.team_headcount_type, 6);
    EXPECT_EQ(packet.team1_name, "TEAM1_COLOR");
    EXPECT_EQ(packet.team1_color, (packets::StateData::Rgb{44, 117, 179}));
    EXPECT_EQ(packet.team1_score, 0);
    EXPECT_EQ(packet.team1_classes, TDM_CLASSES);
    EXPECT_EQ(packet.team2_name, "TEAM2_COLOR");
    EXPECT_EQ(packet.team2_color, (packets::StateData::Rgb{137, 179, 44}));
    EXPECT_EQ(packet.team2_score, 0);
    EXPECT_EQ(packet.team2_classes, TDM_CLASSES);
    EXPECT_TRUE(packet.team1_show_score);
    EXPECT_TRUE(packet.team2_show_score);
    EXPECT_TRUE(packet.team1_show_max_score);
    EXPECT_TRUE(packet.team2_show_max_score);
    EXPECT_FALSE(packet.team1_locked_class);
    EXPECT_FALSE(packet.team2_locked_class);
    EXPECT_FALSE(packet.team1_locked);
    EXPECT_FALSE(packet.team2_locked);
    EXPECT_TRUE(packet.prefabs.empty());
    EXPECT_TRUE(packet.entities.empty());
    // The default is one camera at the origin with a matching rotation, not an empty list.
    EXPECT_EQ(packet.screenshot_cameras_points, (std::vector<Vec3>{{0.0f, 0.0f, 0.0f}}));
    EXPECT_EQ(packet.screenshot_cameras_rotations, (std::vector<Vec3>{{0.0f, 0.0f, 0.0f}}));
    EXPECT_EQ(packet.has_map_ended, 0);
    EXPECT_NO_THROW(packet.generate());
}

// The id is optional and a negative one is raised to 0; the defaults test, which passes none, also
// gets 0.
TEST_F(BuilderTest, PlayerIdBelowZeroIsSentAsZero) {
    EXPECT_EQ(build_state_data(server(), -1).player_id, 0);
    EXPECT_EQ(build_state_data(server(), 0).player_id, 0);
    EXPECT_EQ(build_state_data(server(), 17).player_id, 17);
}

// Team 1's name comes from the configuration, while team 2 is changed on the live server. Both
// reach the packet, so names, colours and scores are read from the teams at build time.
TEST_F(BuilderTest, StateDataFollowsTeamsAndAChangedConfiguration) {
    config.default_mode = "vip";
    config.fog_color_rgb = {1, 2, 3};
    config.team1_name = "Reds";
    auto& teams = server().teams;
    teams.at(retail::TEAM1).score = 4;
    teams.at(retail::TEAM2).name = "Blues";
    teams.at(retail::TEAM2).color = {9, 8, 7};
    teams.at(retail::TEAM2).score = 11;
    const auto packet = build_state_data(server(), 3);
    const auto& vip = mode_data::get("vip");

    EXPECT_EQ(packet.fog_color, (packets::StateData::Rgb{1, 2, 3}));
    EXPECT_EQ(packet.mode_type, vip.mode_id);
    EXPECT_EQ(packet.team1_name, "Reds");
    EXPECT_EQ(packet.team1_score, 4);
    EXPECT_EQ(packet.team2_name, "Blues");
    EXPECT_EQ(packet.team2_color, (packets::StateData::Rgb{9, 8, 7}));
    EXPECT_EQ(packet.team2_score, 11);
    EXPECT_EQ(packet.team1_classes, vip.allowed_classes);
    // Both flags are false for tdm in the defaults test; changing the mode to vip is enough to set
    // them.
    EXPECT_TRUE(packet.team1_locked_class);
    EXPECT_TRUE(packet.team2_locked_class);
}

// Sources are added from weakest to strongest and none is removed, so each build shows the newer
// one winning over those still set. The metadata reference stays in use between builds, and each
// build reads it afresh.
TEST_F(BuilderTest, FogOverrideThenMapThenConfiguration) {
    config.fog_color_rgb = {1, 1, 1};
    auto& metadata = server().world_manager->map_metadata();
    EXPECT_EQ(build_state_data(server()).fog_color, (packets::StateData::Rgb{1, 1, 1}));
    metadata.fog_color = world::Rgb{0, 0, 0};  // black is a colour the map set
    EXPECT_EQ(build_state_data(server()).fog_color, (packets::StateData::Rgb{0, 0, 0}));
    server().fog_color_override = RgbColor{200, 100, 50};
    EXPECT_EQ(build_state_data(server()).fog_color, (packets::StateData::Rgb{200, 100, 50}));
}

TEST_F(BuilderTest, MapLightingReplacesEachDefaultItSets) {
    auto& metadata = server().world_manager->map_metadata();
    metadata.gravity = 0.5;
    metadata.light_color = world::Rgb{1, 2, 3};
    metadata.back_light_direction = world::Vec3{0.25, -0.5, 1.0};
    // Zero is a value the map has set and must not be taken for an unset one, which would give the
    // default 0.203125.
    metadata.ambient_light_intensity = 0.0;
    const auto packet = build_state_data(server());

    EXPECT_EQ(packet.gravity, 0.5f);
    EXPECT_EQ(packet.light_color, (packets::StateData::Rgb{1, 2, 3}));
    EXPECT_EQ(packet.back_light_direction, (Vec3{0.25f, -0.5f, 1.0f}));
    EXPECT_EQ(packet.ambient_light_intensity, 0.0f);
    // What the map leaves unset keeps its default.
    EXPECT_EQ(packet.light_direction, (Vec3{0.203125f, 0.796875f, 0.0f}));
    EXPECT_EQ(packet.back_light_color, (packets::StateData::Rgb{64, 64, 64}));
    EXPECT_EQ(packet.ambient_light_color, (packets::StateData::Rgb{52, 56, 64}));
}

// With a null world manager the map step is skipped: fog comes from the configuration and lighting
// from the defaults.
TEST_F(BuilderTest, WithoutWorldManagerLightingDefaultsApply) {
    server().world_manager.reset();
    const auto packet = build_state_data(server());
    EXPECT_EQ(packet.gravity, 1.0f);
    EXPECT_EQ(packet.fog_color, (packets::StateData::Rgb{12, 13, 11}));
    EXPECT_EQ(packet.ambient_light_intensity, 0.203125f);
}

// Zero means different things by source. In the configuration it means unset, so the mode data's
// default applies; in an installed mode it is final, so the last build gives 0 although the
// configuration still says 7.
TEST_F(BuilderTest, ScoreLimitFromModeThenConfigurationThenModeData) {
    server().config.score_limit = 0;
    // tdm's own default.
    EXPECT_EQ(build_state_data(server()).score_limit, mode_data::get("tdm").default_score_limit);
    server().config.score_limit = 7;
    EXPECT_EQ(build_state_data(server()).score_limit, 7);
    auto& mode = install_mode();
    mode.score_limit = 25;
    EXPECT_EQ(build_state_data(server()).score_limit, 25);
    mode.score_limit = 0;  // a mode without a limit publishes none
    EXPECT_EQ(build_state_data(server()).score_limit, 0);
}

// Classes 12 and 17 drop out and the rest keep their places: 3 still comes before 2, so the list
// is filtered and not sorted.
TEST_F(BuilderTest, RulesDropDisabledClassesFromBothListsInOrder) {
    apply_rules({{"RULE_ENABLE_CLASS_ENGINEER", false}, {"RULE_ENABLE_CLASS_MEDIC", false}});
    const auto packet = build_state_data(server());
    EXPECT_EQ(packet.team1_classes, (std::vector<int>{0, 1, 3, 2, 16}));
    EXPECT_EQ(packet.team2_classes, (std::vector<int>{0, 1, 3, 2, 16}));
}

// The miner is class 3. The hook still sees it in the full list, and it is removed from the lists
// the hook writes: {4, 3} becomes {4} and {3, 0, 1} becomes {0, 1}.
TEST_F(BuilderTest, ModeHookRunsAfterDefaultsAndBeforeTheClassFilter) {
    apply_rules({{"RULE_ENABLE_CLASS_MINER", false}});
    auto& mode = install_mode();
    packets::StateData seen;
    mode.on_state_data = [&](packets::StateData& packet) {
        seen = packet;
        packet.team1_name = "ZOMBIE_TEAM";
        packet.team1_classes = {4, 3};
        packet.team2_classes = {3, 0, 1};
        packet.team1_locked = true;
        packet.lock_team_swap = true;
        packet.team1_show_score = false;
        packet.team_headcount_type = 0;
    };
    const auto packet = build_state_data(server(), 2);

    // The hook saw the finished defaults with the mode's whole class list.
    EXPECT_EQ(seen.player_id, 2);
    EXPECT_EQ(seen.team_headcount_type, 6);
    EXPECT_EQ(seen.team1_classes, TDM_CLASSES);
    EXPECT_EQ(seen.screenshot_cameras_points.size(), 1u);
    // Its changes stand, except the class the rules switch off.
    EXPECT_EQ(packet.team1_name, "ZOMBIE_TEAM");
    // Class 4 is not in tdm's list yet it stays, so the last filter looks at the rules alone and a
    // hook may hand out classes the mode does not list.
    EXPECT_EQ(packet.team1_classes, (std::vector<int>{4}));
    EXPECT_EQ(packet.team2_classes, (std::vector<int>{0, 1}));
    EXPECT_TRUE(packet.team1_locked);
    EXPECT_TRUE(packet.lock_team_swap);
    EXPECT_FALSE(packet.team1_show_score);
    EXPECT_EQ(packet.team_headcount_type, 0);
}

// As no packet is returned when the hook throws, the caller has to handle the exception.
TEST_F(BuilderTest, StateDataHookFailureReachesTheCaller) {
    install_mode().on_state_data = [](packets::StateData&) {
        throw std::runtime_error("hook failed");
    };
    EXPECT_THROW(build_state_data(server()), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn::builders

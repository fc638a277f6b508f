/*
 * Checks the tutorial's rules by calling the mode's hooks directly and reading back the sessions,
 * loadouts and packets they fill. The fixture writes a training map into a temporary root, locks
 * the configuration, loads the map and starts the mode, in that order. A test then takes lanes
 * through pupil(), since asking for a spawn point is what gives a player a lane, and moves a
 * session on with _enter_stage or a tick. The last test needs no server and checks the
 * configuration lock alone.
 */
#include "hosts/tutorial/tutorial_mode.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "hosts/tutorial/tutorial_launcher.h"
#include "server/base/runtime_paths.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "training_map.h"

namespace kelvarn::tutorial {
namespace {

class TutorialModeTest : public ::testing::Test {
  protected:
    // The map must be on disk before load_map looks for it, and the configuration locked before
    // the server is built from it, because TutorialMode refuses a server without the lock. The
    // server takes ownership of the mode, so the raw pointer is taken before the move.
    void SetUp() override {
        test::write_training_map(root.path());
        configure_tutorial_runtime(config, RuntimePaths::from_root(root.path()));
        server = std::make_unique<KelvarnServer>(io.get_executor(), config);
        ASSERT_TRUE(server->world_manager->load_map("Training"));
        auto made = std::make_unique<TutorialMode>(*server);
        mode = made.get();
        server->mode = std::move(made);
        test::run_awaitable(io, mode->on_mode_start());
    }
    void TearDown() override {
        // gtest runs TearDown even when the ASSERT in SetUp gave up early; mode is still null
        // then.
        if (mode != nullptr) test::run_awaitable(io, mode->deactivate());
    }

    // A player in the roster that has taken its lane.
    PlayerPtr pupil(int id) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, nullptr);
        server->players.add(player);
        // Called for its side effect: it assigns the lane, and session() depends on that.
        EXPECT_TRUE(mode->get_spawn_point(*player).has_value());
        return player;
    }
    // Dereferences the lookup without a check, so the player must have come through pupil() first.
    // The const is cast away because _enter_stage takes a session it can change.
    TutorialSession& session(const Player& player) {
        return const_cast<TutorialSession&>(*mode->session_for(player));
    }

    test::TempDir root;
    asio::io_context io;
    ServerConfig config;
    std::unique_ptr<KelvarnServer> server;
    // Points at the object server->mode owns, so it must not be used once the server is gone.
    TutorialMode* mode = nullptr;
};

TEST_F(TutorialModeTest, TheModeRunsOnlyInTheTutorialHost) {
    ServerConfig plain;
    // This configuration has not been through configure_tutorial_runtime, which is what makes the
    // constructor throw.
    KelvarnServer ordinary(io.get_executor(), plain);
    try {
        TutorialMode refused(ordinary);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TutorialMode is isolated; launch it with KelvarnTutorial");
    }
}

TEST_F(TutorialModeTest, TheModeNamesAndDescribesItself) {
    EXPECT_EQ(mode->name, "Tutorial");
    EXPECT_EQ(mode->mode_code, "tut");
    EXPECT_EQ(mode->description, "Learn the basics of playing Cinderfall");
}

TEST_F(TutorialModeTest, TwelveLanesThenNoMore) {
    std::vector<PlayerPtr> players;
    for (int id = 0; id < 12; ++id) {
        players.push_back(pupil(id));
        // Lanes go out in the order players first ask, so here the lane index equals the id.
        EXPECT_EQ(session(*players.back()).lane_index, static_cast<std::size_t>(id));
    }
    // Asking again gives a player its own lane back. Lane 7 adds its offset (148, 246) to the spot
    // (140.5, 76.5) where lane 0 spawns, which makes (288.5, 322.5).
    const auto spawn = mode->get_spawn_point(*players[7]);
    EXPECT_EQ(*spawn, (SpawnPosition{148 + 140.5, 246 + 76.5, 230.75}));
    Player thirteenth(12, "late", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    try {
        (void)mode->get_spawn_point(thirteenth);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "all twelve tutorial lanes are occupied");
    }
    // Probes either side of the lane edges: x 148 belongs to lane 1 but 147 to none, and x 443 is
    // still lane 11 while 444 is off the lanes.
    EXPECT_EQ(lane_for_coordinate(147, 10), std::nullopt);
    EXPECT_EQ(lane_for_coordinate(148, 119), 1u);
    EXPECT_EQ(lane_for_coordinate(443, 491), 11u);
    EXPECT_EQ(lane_for_coordinate(444, 491), std::nullopt);
}

TEST_F(TutorialModeTest, ToolsFollowTheStage) {
    const PlayerPtr player = pupil(0);
    // value() throws on an empty answer, so the mode has to decide here and cannot leave the tool
    // to a default.
    auto allowed = [&](int tool) { return mode->allows_equipped_tool(*player, tool).value(); };
    // In the opening stage the pistol is put in the player's hand at spawn, yet it is not allowed
    // as an equipped tool.
    EXPECT_FALSE(allowed(retail::PISTOL_TOOL));
    mode->prepare_player_spawn(*player);
    EXPECT_EQ(player->tool, retail::PISTOL_TOOL);

    mode->_enter_stage(session(*player), TutorialStage::SHOOTING, 1.0);
    EXPECT_TRUE(allowed(retail::PISTOL_TOOL));
    EXPECT_FALSE(allowed(retail::BLOCK_TOOL));
    EXPECT_EQ(player->loadout, std::vector<int>{retail::PISTOL_TOOL});

    mode->_enter_stage(session(*player), TutorialStage::CLIMB, 2.0);
    for (int tool : {retail::PISTOL_TOOL, retail::BLOCK_TOOL, retail::SPADE_TOOL})
        EXPECT_TRUE(allowed(tool)) << tool;
    // The rifle is what pupil() constructed the player with, so this shows that the stage decides
    // and not the starting tool.
    EXPECT_FALSE(allowed(retail::RIFLE_TOOL));
    // A death in the climb comes back with the spade.
    player->set_tool(retail::PISTOL_TOOL, true);
    // The pistol was put in hand just before, so the spade can only come from this call.
    mode->prepare_player_spawn(*player);
    EXPECT_EQ(player->tool, retail::SPADE_TOOL);
    // Stages never go back.
    mode->_enter_stage(session(*player), TutorialStage::JUMP, 3.0);
    EXPECT_EQ(session(*player).stage, TutorialStage::CLIMB);

    EXPECT_EQ(mode->allows_class_selection(*player, ClassSelection(0, {})), false);
    EXPECT_EQ(mode->allows_team_change(*player, retail::TEAM2), false);
    EXPECT_EQ(mode->modify_incoming_damage(*player, 100.0, nullptr, 0), 0.0);
    EXPECT_EQ(mode->prepare_join_team(retail::TEAM2), retail::TEAM1);
}

TEST_F(TutorialModeTest, TargetsDownedEarlySkipTheShootingStage) {
    const PlayerPtr player = pupil(0);
    const PlayerPtr neighbour = pupil(1);
    // A red cell of lane 1 counts for lane 1's player only.
    const auto theirs = mode->target_voxels(1, 0).begin()->first;
    // The block is cleared straight in the world, with no player named, so the credit has to come
    // from the lane the cell lies in.
    server->world_manager->set_block(theirs.x, theirs.y, theirs.z, false);
    for (int target = 0; target < TARGET_COUNT; ++target) {
        // One red cell is enough to down a target; the rest of its voxels stay standing.
        const auto red = mode->target_voxels(0, target).begin()->first;
        server->world_manager->set_block(red.x, red.y, red.z, false);
    }
    test::run_awaitable(io, mode->on_tick(1));
    EXPECT_EQ(session(*player).destroyed_targets.size(), 5u);
    EXPECT_EQ(session(*neighbour).destroyed_targets, std::set<int>{0});
    // Downing targets early is remembered but does not move the stage. Entering SHOOTING with all
    // five already down then passes straight on to CLIMB.
    EXPECT_EQ(session(*player).stage, TutorialStage::INTRO);
    mode->_enter_stage(session(*player), TutorialStage::SHOOTING, 5.0);
    EXPECT_EQ(session(*player).stage, TutorialStage::CLIMB);
    EXPECT_EQ(player->loadout,
              (std::vector<int>{retail::PISTOL_TOOL, retail::BLOCK_TOOL, retail::SPADE_TOOL}));
}

TEST_F(TutorialModeTest, TheClientIsToldOnlyTheLessonsKit) {
    packets::InitialInfo info;
    mode->configure_initial_info(info);
    // The client is sent what is forbidden, not what is allowed, so the three lesson tools are
    // checked by their absence from the list.
    EXPECT_EQ(info.disabled_tools.size(), 62u);
    for (int tool : {retail::PISTOL_TOOL, retail::BLOCK_TOOL, retail::SPADE_TOOL}) {
        EXPECT_EQ(std::count(info.disabled_tools.begin(), info.disabled_tools.end(), tool), 0);
    }
    EXPECT_EQ(info.disabled_classes.size(), 17u);
    EXPECT_EQ(info.enable_colour_picker, 0);
    EXPECT_EQ(info.enable_colour_palette, 1);
    EXPECT_EQ(info.enable_player_score, 0);
    packets::StateData state;
    mode->configure_state_data(state);
    EXPECT_EQ(state.team1_classes, std::vector<int>{retail::CLASS_SOLDIER});
    EXPECT_TRUE(state.team2_classes.empty());
    EXPECT_TRUE(state.team2_locked && state.lock_team_swap && state.lock_spectator_swap);
    EXPECT_FALSE(state.team1_locked);
    EXPECT_EQ(state.score_limit, 0);
}

TEST(TutorialConfig, TheLockHoldsWhateverTheFileSaid) {
    test::TempDir root;
    ServerConfig config;
    // Each setting starts at a value the lock has to overturn, so a field it left alone would show
    // up below.
    config.bots.enabled = true;
    config.bot_count = 6;
    config.plugins_enabled = true;
    config.steam.enabled = true;
    config.velmora.enabled = true;
    config.map_rotation = {"a", "b"};
    config.max_players = 32;
    config.port = 4000;
    // The port argument wins over the port already in the configuration: 4000 becomes 4100.
    configure_tutorial_runtime(config, RuntimePaths::from_root(root.path()), 4100);
    EXPECT_TRUE(config.tutorial_runtime);
    EXPECT_FALSE(config.bots.enabled || config.plugins_enabled || config.steam.enabled ||
                 config.velmora.enabled);
    EXPECT_EQ(config.bot_count, 0);
    EXPECT_TRUE(config.map_rotation.empty());
    EXPECT_EQ(config.max_players, 12);
    EXPECT_EQ(config.default_map, "Training");
    EXPECT_EQ(config.default_mode, "tut");
    EXPECT_EQ(config.port, 4100);
    try {
        // 70000 lies above the 16-bit port range, and the call throws instead of cutting the
        // number down.
        configure_tutorial_runtime(config, RuntimePaths::from_root(root.path()), 70000);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "tutorial port must be between 1 and 65535");
    }
}

}  // namespace
}  // namespace kelvarn::tutorial

// The tutorial mode on the stand-in training map, in a live server with real clients on
// loopback: lanes, lesson stages, targets and the restore of a reused lane.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "hosts/tutorial/tutorial_launcher.h"
#include "hosts/tutorial/tutorial_mode.h"
#include "server/base/runtime_paths.h"
#include "server/combat/combat_system.h"
#include "server/handlers/handler_modules.h"
#include "server/online/profile_stats.h"
#include "server/online/velmora_master.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/terrain_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "training_map.h"

namespace kelvarn {
namespace {
using std::chrono::milliseconds;
using tutorial::LANE_ORIGINS;
using tutorial::TutorialMode;
using tutorial::TutorialStage;

constexpr milliseconds LESSON_WAIT{20000};
// A joiner behind some 14,000 reliable catch-up packets (a sanitized build needs over 20 s).
constexpr milliseconds CATCH_UP_WAIT{120000};

class TutorialLive : public test::JoinedClientsTest {
  protected:
    void start_tutorial(int without_lane = -1) {
        test::write_training_map(root.path(), without_lane);
        pristine = test::training_map(without_lane);
        tutorial::register_tutorial_mode();
        const RuntimePaths paths = RuntimePaths::from_root(root.path());
        start(
            [paths](ServerConfig& config) { tutorial::configure_tutorial_runtime(config, paths); },
            [] { register_social_handlers(); });
    }

    TutorialMode& mode() { return dynamic_cast<TutorialMode&>(*live->server().mode); }

    // Joins and reveals the world as the client's first ClientData does.
    int enter(test::TestClient& client, const std::string& name, milliseconds wait = LESSON_WAIT) {
        const int id = join(client, name, 2, false);
        packets::ClientData data;
        data.player_id = id;
        data.tool_id = retail::PISTOL_TOOL;
        data.o_x = -1.0f;
        // Sent again and again as the game client does: a joiner behind a long terrain
        // catch-up is revealed over several of them.
        const auto until = std::chrono::steady_clock::now() + wait;
        bool helped = false;
        while (!helped && std::chrono::steady_clock::now() < until) {
            client.send_packet(data);
            helped = client.wait_until([&] { return !help(client).empty(); }, milliseconds(100));
        }
        EXPECT_TRUE(helped);
        return id;
    }

    std::size_t lane_of(int id) {
        return with_player(id, [&](Player& player) {
            const auto* session = mode().session_for(player);
            return session ? session->lane_index : tutorial::LANE_COUNT;
        });
    }

    TutorialStage stage_of(int id) {
        return with_player(id, [&](Player& player) { return mode().session_for(player)->stage; });
    }

    // Puts the player at lane-local (x, y) and absolute z.
    void move(int id, double local_x, double local_y, double z) {
        with_player(id, [&](Player& player) {
            const auto& origin = LANE_ORIGINS[mode().session_for(player)->lane_index];
            player.set_position(origin.x + local_x, origin.y + local_y, z);
        });
    }

    static std::vector<std::vector<std::string>> help(const test::TestClient& client) {
        std::vector<std::vector<std::string>> panels;
        for (const auto& message : collected<packets::HelpMessage>(client)) {
            EXPECT_FLOAT_EQ(message.delay, 0.35f);
            panels.push_back(message.message_ids);
        }
        return panels;
    }

    bool wait_help(test::TestClient& client, const std::string& first) {
        return client.wait_until(
            [&] {
                for (const auto& panel : help(client))
                    if (!panel.empty() && panel[0] == first) return true;
                return false;
            },
            LESSON_WAIT);
    }

    // Whether lane `lane` of the live world equals the authored map cell for cell.
    std::size_t differences_from_pristine(std::size_t lane) {
        return live->call([&] {
            const auto& world = *live->server().world_manager;
            std::size_t differ = 0;
            const auto& origin = LANE_ORIGINS[lane];
            for (int x = origin.x; x < origin.x + tutorial::LANE_EXTENT_X; ++x) {
                for (int y = origin.y; y < origin.y + tutorial::LANE_EXTENT_Y; ++y) {
                    for (int z = 180; z < 239; ++z) {
                        const bool want = pristine.solid(x, y, z);
                        if (want != world.get_solid(x, y, z)) {
                            ++differ;
                        } else if (want && pristine.color(x, y, z) != 0 &&
                                   (pristine.color(x, y, z) & 0xFFFFFF) !=
                                       (world.get_color(x, y, z) & 0xFFFFFF)) {
                            ++differ;
                        }
                    }
                }
            }
            return differ;
        });
    }

    void leave(test::TestClient& client, int id) {
        client.disconnect();
        ASSERT_TRUE(
            test::eventually([&] { return live->call([&] { return !player(id); }); }, LESSON_WAIT));
    }

    test::TempDir root;
    test::VxlWriter pristine{512, 240};
};

TEST_F(TutorialLive, AMapWithoutOneLanesTargetsDoesNotStart) {
    try {
        start_tutorial(5);
        FAIL() << "started";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(),
                     "Training.vxl target geometry is missing at lane=5 center=(337, 188, 221)");
    }
    live.reset();
}

TEST_F(TutorialLive, EveryJoinerGetsALaneOfItsOwnAndAFreedLaneComesBack) {
    start_tutorial();
    test::TestClient first, second, third;
    const int a = enter(first, "Ann");
    const int b = enter(second, "Ben");
    EXPECT_EQ(lane_of(a), 0u);
    EXPECT_EQ(lane_of(b), 1u);
    const auto spawned = with_player(b, [](Player& p) { return std::array{p.x, p.y}; });
    EXPECT_DOUBLE_EQ(spawned[0], 148 + 140.5);
    EXPECT_DOUBLE_EQ(spawned[1], 76.5);
    leave(first, a);
    const int c = enter(third, "Cid");
    EXPECT_EQ(lane_of(c), 0u);
    // The intro panel came with the reveal, alone.
    EXPECT_EQ(help(third).front(), std::vector<std::string>{"TUTORIAL_INTRO"});
}

TEST_F(TutorialLive, TheLessonRunsFromTheIntroToTheFinalDisconnect) {
    start_tutorial();
    test::TestClient pupil, watcher;
    const int id = enter(pupil, "Pia");
    const int other = enter(watcher, "Wes");
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_BASIC_CONTROLS_1"));
    EXPECT_EQ(stage_of(id), TutorialStage::BASIC_CONTROLS);
    // Before the shooting no tool may be held.
    EXPECT_FALSE(with_player(id, [&](Player& p) {
        return mode().allows_equipped_tool(p, retail::PISTOL_TOOL).value();
    }));

    move(id, 134.0, 76.5, tutorial::SPAWN_Z);
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_JUMP_1"));
    // Passing the jump without jumping still counts once far enough along.
    move(id, 125.0, 76.5, tutorial::SPAWN_Z);
    pupil.pump(milliseconds(300));
    EXPECT_EQ(stage_of(id), TutorialStage::JUMP);
    move(id, 118.0, 76.5, tutorial::SPAWN_Z);
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_CROUCH_1"));
    // Walking back never undoes a stage.
    move(id, 140.0, 76.5, tutorial::SPAWN_Z);
    pupil.pump(milliseconds(300));
    EXPECT_EQ(stage_of(id), TutorialStage::CROUCH);
    move(id, 98.0, 76.5, tutorial::SPAWN_Z);
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_SHOOTING_1"));
    const auto pistol = collected<packets::SetClassLoadout>(pupil);
    ASSERT_FALSE(pistol.empty());
    EXPECT_EQ(pistol.back().loadout, std::vector<int>{retail::PISTOL_TOOL});
    EXPECT_EQ(pistol.back().instant, 1);
    EXPECT_TRUE(with_player(id, [&](Player& p) {
        return mode().allows_equipped_tool(p, retail::PISTOL_TOOL).value() &&
               !mode().allows_equipped_tool(p, retail::SPADE_TOOL).value();
    }));
    pupil.take_packets();
    watcher.take_packets();

    // One scratch on a red cell drops the whole disc: one Damage per disc cell for everyone.
    const std::size_t disc = live->call([&] { return mode().target_disc(0, 0).size(); });
    EXPECT_EQ(disc, 21u);
    live->call([&] {
        const auto red = mode().target_voxels(0, 0).begin()->first;
        ASSERT_TRUE(get_combat_system(live->server())
                        ._apply_block_damage(live->server().players.get(id).get(),
                                             {red.x, red.y, red.z}, 1.0));
    });
    ASSERT_TRUE(pupil.wait_until(
        [&] { return !collected<packets::LocalisedMessage>(pupil).empty(); }, LESSON_WAIT));
    const auto removed = collected<packets::Damage>(received(watcher, other));
    std::set<std::array<int, 3>> removed_cells;
    for (const auto& damage : removed) {
        if (damage.damage == 31.75f) {
            removed_cells.insert({static_cast<int>(damage.position[0]),
                                  static_cast<int>(damage.position[1]),
                                  static_cast<int>(damage.position[2])});
            EXPECT_EQ(damage.player_id, id);
        }
    }
    EXPECT_EQ(removed_cells.size(), disc);
    const auto left = collected<packets::LocalisedMessage>(pupil);
    EXPECT_EQ(left.back().string_id, "TUTORIAL_DESTROY_TARGET");
    ASSERT_EQ(left.back().parameters.size(), 1u);
    EXPECT_EQ(left.back().parameters[0], "4");
    // Knocking a disc down is the lesson, not a score.
    EXPECT_EQ(with_player(id,
                          [](Player& p) {
                              return std::array{p.score, p.kills};
                          }),
              (std::array<std::int64_t, 2>{0, 0}));
    EXPECT_FALSE(live->call([&] {
        const auto cell = mode().target_disc(0, 0).begin()->first;
        return live->server().world_manager->get_solid(cell.x, cell.y, cell.z);
    }));

    // Any cause that turns a red cell to air knocks its target down; the last one opens the
    // climb with its kit.
    live->call([&] {
        for (int target = 1; target < tutorial::TARGET_COUNT; ++target) {
            const auto red = mode().target_voxels(0, target).begin()->first;
            live->server().world_manager->set_block(red.x, red.y, red.z, false);
        }
    });
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_CLIMB1"));
    const auto climb = collected<packets::SetClassLoadout>(pupil);
    EXPECT_EQ(climb.back().loadout,
              (std::vector<int>{retail::PISTOL_TOOL, retail::BLOCK_TOOL, retail::SPADE_TOOL}));
    EXPECT_EQ(with_player(id, [](Player& p) { return p.tool; }), retail::SPADE_TOOL);
    // The watcher sees the kit too.
    ASSERT_TRUE(watcher.wait_until(
        [&] { return !collected<packets::SetClassLoadout>(watcher).empty(); }, LESSON_WAIT));

    // The tower top ends the lesson: sound, a ten-second countdown, then the disconnect.
    pupil.take_packets();
    move(id, tutorial::TOWER_OFFSET_X, tutorial::TOWER_OFFSET_Y, 199.0);
    ASSERT_TRUE(wait_help(pupil, "TUTORIAL_COMPLETE_1"));
    ASSERT_NE(pupil.wait_for_packet(packets::DisplayCountdown::id, LESSON_WAIT), nullptr);
    const auto countdown = collected<packets::DisplayCountdown>(pupil);
    ASSERT_FALSE(countdown.empty());
    EXPECT_FLOAT_EQ(countdown.front().timer, 10.0f);
    ASSERT_TRUE(pupil.wait_disconnected(std::chrono::seconds(30)));
    EXPECT_EQ(pupil.disconnect_reason(), retail::DISCONNECT::ERROR_MATCH_ENDED);
    const auto counted = collected<packets::DisplayCountdown>(pupil);
    EXPECT_GE(counted.size(), 5u) << "about one a second";
    EXPECT_LE(counted.size(), 13u);
    // The last second, sent right before the disconnect, arrives too.
    ASSERT_FALSE(counted.empty());
    EXPECT_FLOAT_EQ(counted.back().timer, 0.0f);
}

TEST_F(TutorialLive, TheNextOccupantFindsTheLaneAsAuthored) {
    start_tutorial();
    test::TestClient first, watcher, next;
    const int a = enter(first, "Ann");
    const int w = enter(watcher, "Wes");
    ASSERT_EQ(lane_of(a), 0u);
    // Ann digs 30 cells of ground, builds 10 and knocks a target down.
    live->call([&] {
        auto& world = *live->server().world_manager;
        std::vector<vrnlib::Cell> dig;
        for (int i = 0; i < 30; ++i) dig.push_back({20 + i, 30, test::TRAINING_GROUND_Z});
        ASSERT_EQ(world.destroy_blocks(dig).size(), 30u);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(world.set_block(20 + i, 40, test::TRAINING_GROUND_Z - 1, true, 0x123456));
        }
    });
    EXPECT_EQ(live->call([&] { return mode().touched_count(0); }), 40u);
    leave(first, a);
    watcher.take_packets();

    const int b = enter(next, "Bea");
    ASSERT_EQ(lane_of(b), 0u);
    EXPECT_EQ(differences_from_pristine(0), 0u);
    const auto seen = received(watcher, w);
    const auto builds = collected<packets::BlockBuildColored>(seen);
    EXPECT_EQ(builds.size(), 30u);
    for (const auto& build : builds) {
        EXPECT_EQ(build.player_id, b);
        EXPECT_EQ(build.color, test::TRAINING_GROUND & 0xFFFFFF);
    }
    EXPECT_EQ(collected<packets::Damage>(seen).size(), 10u);
    // A second restore without play in between changes nothing.
    live->call([&] {
        const auto before = live->server().world_manager->topology_version();
        mode()._restore_lane_targets(0);
        EXPECT_EQ(live->server().world_manager->topology_version(), before);
    });
    // No statistic or round result is ever kept for a pupil, even when a round end is asked for.
    EXPECT_EQ(with_player(b, [](Player& p) { return profile_stats::tracker(&p); }), nullptr);
    live->call([&] {
        auto& master = live->server().velmora_master;
        if (!master) return;
        master->schedule_round_results(retail::TEAM1);
        EXPECT_EQ(master->pending_results(), 0u);
    });
}

TEST_F(TutorialLive, ALaneWhoseChangesOverflowedTheQueueIsRestoredWhole) {
    start_tutorial();
    test::TestClient first, next;
    const int a = enter(first, "Ann");
    // More changes in one go than the queue holds.
    live->call([&] {
        auto& world = *live->server().world_manager;
        std::vector<vrnlib::Cell> dig;
        for (int x = 2; x < 102; ++x)
            for (int y = 2; y < 52; ++y) dig.push_back({x, y, test::TRAINING_GROUND_Z});
        ASSERT_GT(dig.size(), tutorial::MUTATION_QUEUE_LIMIT);
        world.destroy_blocks(dig);
        world.set_block(60, 100, test::TRAINING_GROUND_Z - 1, true, 0x00FF00);
        EXPECT_TRUE(mode().lane_overflowed(0));
    });
    EXPECT_GT(differences_from_pristine(0), 5000u);
    leave(first, a);
    // Thousands of restored cells reach the joiner without overflowing its catch-up; the
    // lesson's first help comes behind them on the reliable channel.
    const int b = enter(next, "Bea", CATCH_UP_WAIT);
    ASSERT_EQ(lane_of(b), 0u);
    EXPECT_EQ(differences_from_pristine(0), 0u);
    EXPECT_FALSE(live->call([&] { return mode().lane_overflowed(0); }));
    EXPECT_TRUE(next.connected());
}

TEST_F(TutorialLive, MapAndRoundCommandsAreRefused) {
    start_tutorial();
    test::TestClient client;
    const int id = enter(client, "Ann");
    with_player(id, [](Player& p) { p.admin = true; });
    for (const char* command : {"/map Training", "/mode tdm", "/restart", "/endround"}) {
        client.take_packets();
        say(client, id, command);
        EXPECT_TRUE(heard(client, packets::SERVER_PLAYER_ID, "Not available in the Tutorial."))
            << command;
    }
}

}  // namespace
}  // namespace kelvarn

// The plugin host in a running server: a real client joins, dies, respawns and leaves, and a test
// plugin module loaded from the plugin folder at start records what its hooks received.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server/handlers/handler_modules.h"
#include "server/plugins/plugin_manager.h"
#include "shared/packets/player_packets.h"
#include "support/build_paths.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn::test {
namespace {

using std::chrono::milliseconds;

class PluginEventsLive : public JoinedClientsTest {
  protected:
    void start_with_plugins(bool enabled) {
        std::filesystem::copy_file(
            std::filesystem::path(kelvarn::test::test_plugin_dir()) / "plugin_alpha.so",
            folder.path() / "recorder.so");
        start(
            [&](ServerConfig& config) {
                config.plugins_enabled = enabled;
                config.plugins_path = folder.path().string();
                config.respawn_time = 0.5;
            },
            [] { register_social_handlers(); });
    }

    // Waits, polling the loop thread, until `done` holds there.
    bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (live->call(done)) return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }

    LogCapture log;
    TempDir folder;
};

TEST_F(PluginEventsLive, AJoinerDiesRespawnsAndLeavesThroughThePluginHooks) {
    start_with_plugins(true);
    ASSERT_EQ(live->call([&] { return live->server().plugin_manager->get_all_plugins().size(); }),
              1u);
    TestClient ann_client;
    const int ann = join(ann_client, "Ann");
    ASSERT_GE(ann, 0);

    say(ann_client, ann, "/kill");
    ASSERT_TRUE(
        ann_client.wait_until([&] { return !collected<packets::KillAction>(ann_client).empty(); },
                              std::chrono::seconds(10)));
    // The respawn after the death is the round life cycle's, and a spawn event.
    ann_client.take_packets();
    ASSERT_TRUE(ann_client.wait_until(
        [&] {
            for (const auto& create : collected<packets::CreatePlayer>(ann_client))
                if (create.player_id == ann) return true;
            return false;
        },
        std::chrono::seconds(20)));
    // Its event drains in a later tick's mode stage, before the connection goes.
    const std::int64_t spawned_by = live->call([&] { return live->server().loop_count; });
    ASSERT_TRUE(eventually([&] { return live->server().loop_count > spawned_by + 1; }));

    ann_client.disconnect();
    ASSERT_TRUE(eventually([&] { return live->server().players.empty(); }));
    live->stop();

    EXPECT_EQ(log.count("Loaded 1 plugin(s)"), 1u);
    EXPECT_TRUE(log.contains("Alpha on_load"));
    EXPECT_TRUE(log.contains("Alpha on_player_spawn Ann"));
    EXPECT_TRUE(log.contains("Alpha on_player_death Ann by"));
    // The leave hook runs while the player is still on the roster.
    EXPECT_TRUE(log.contains("Alpha on_player_leave Ann on_roster=1"));
    EXPECT_TRUE(log.contains("Alpha on_tick "));
    // Death, respawn and leave reach the plugin in the order they happened.
    const auto& lines = log.lines();
    auto first = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return lines.size();
    };
    EXPECT_LT(first("Alpha on_player_death"), first("Alpha on_player_spawn"));
    EXPECT_LT(first("Alpha on_player_spawn"), first("Alpha on_player_leave"));
}

TEST_F(PluginEventsLive, SwitchedOffLoadsNothing) {
    start_with_plugins(false);
    EXPECT_TRUE(
        live->call([&] { return live->server().plugin_manager->get_all_plugins().empty(); }));
    live->stop();
    EXPECT_TRUE(log.contains("Plugin loading disabled by configuration"));
    EXPECT_FALSE(log.contains("Alpha on_load"));
}

}  // namespace
}  // namespace kelvarn::test

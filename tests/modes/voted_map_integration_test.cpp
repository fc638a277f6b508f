// The end of a round whose ballot chose another map that cannot be played, on a server with its
// real vote and transition services: a map that fails its preflight is logged and the round
// restarts here once; a change that failed after it had to disconnect the players revived the
// round already, so nothing restarts it a second time. Each case waits the real five seconds
// before the statistics.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "mode_fixture.h"
#include "modes/mode_registry.h"
#include "server/host/match_transition.h"
#include "server/moderation/vote_manager.h"
#include "server/session/connection.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {
namespace {

// A team deathmatch that counts its round starts and in-place restarts.
class CountingMode : public TDMMode {
  public:
    using TDMMode::TDMMode;
    asio::awaitable<void> on_mode_start() override {
        ++starts;
        co_await TDMMode::on_mode_start();
    }
    asio::awaitable<void> _restart_round() override {
        ++restarts;
        co_await TDMMode::_restart_round();
    }
    int starts = 0;
    int restarts = 0;
};

// The mode a failed change installs: its start fails, so the change rolls back.
class BrokenMode : public TDMMode {
  public:
    using TDMMode::TDMMode;
    asio::awaitable<void> on_mode_start() override {
        throw std::runtime_error("broken start");
        co_return;
    }
};

std::unique_ptr<BaseMode> make_broken(KelvarnServer& server) {
    return std::make_unique<BrokenMode>(server);
}

const modes::ModeClass BROKEN_TDM{"tdm", &make_broken};

class VotedMapFailure : public ModeTest {
  protected:
    VotedMapFailure() {
        std::filesystem::create_directories(maps_.path());
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.remove(0, 0, 200);
        writer.write(maps_.path() / "voted.vxl");
        writer.write(maps_.path() / "current.vxl");
        config.maps_path = maps_.path().string();
        config.default_map = "current";
        config.default_mode = "tdm";
        config.end_screen_seconds = 0.0;
        config.transition_grace_seconds = 0.0;
    }

    // Ends the round with `map` chosen and runs the end task to its end.
    void end_round_choosing(CountingMode& mode, const std::string& map) {
        run(mode.on_mode_start());
        server->vote_manager->next_map = map;
        run(mode.on_mode_end(retail::TEAM1));
        io.restart();
        io.run();
    }

    TempDir maps_;
};

TEST_F(VotedMapFailure, AMapThatFailsItsPreflightIsLoggedAndTheRoundRestartsHereOnce) {
    LogCapture logs;
    auto& mode = install<CountingMode>();
    end_round_choosing(mode, "nowhere");
    EXPECT_EQ(server->mode.get(), &mode);
    EXPECT_EQ(mode.restarts, 1);
    EXPECT_EQ(mode.starts, 2);  // the restart starts the round again
    EXPECT_FALSE(mode.ended);
    EXPECT_TRUE(logs.contains(
        "voted map nowhere failed preflight; restarting current map: Map not found: nowhere"));
}

TEST_F(VotedMapFailure, AChangeThatHadToDisconnectThePlayersIsNotRestartedAgain) {
    const modes::ModeClass* tdm = modes::get_mode_class("tdm");
    ASSERT_NE(tdm, nullptr);
    modes::register_mode("tdm", BROKEN_TDM);
    struct Restore {
        const modes::ModeClass* original;
        ~Restore() { modes::register_mode("tdm", *original); }
    } restore{tdm};

    LogCapture logs;
    auto& mode = install<CountingMode>();
    const auto peer = std::make_shared<Connection>(*server, nullptr);
    server->connections.add(peer);
    end_round_choosing(mode, "voted");
    // The rollback put this mode back and started its round again; that was the one restart.
    EXPECT_EQ(server->mode.get(), &mode);
    EXPECT_EQ(mode.starts, 2);
    EXPECT_EQ(mode.restarts, 0);
    EXPECT_FALSE(mode.ended);
    EXPECT_EQ(peer->disconnect_reason, std::optional<std::uint32_t>(13));  // the data error
    EXPECT_FALSE(logs.contains("failed preflight"));
}

// A mode whose settings fail its construction leaves the running mode in place.
TEST_F(VotedMapFailure, AModeThatCannotBeBuiltLeavesTheRunningOneInstalled) {
    config.mode_settings["dia"] = ConfigTable{{"score_limit", std::string("lots")}};
    auto& mode = install<CountingMode>();
    run(mode.on_mode_start());
    const TransitionResult result = run(server->match_transition->change_mode("dia"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(server->mode.get(), &mode);
    EXPECT_EQ(server->config.default_mode, "tdm");
}

}  // namespace
}  // namespace kelvarn::test

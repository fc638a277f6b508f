// Bots of a live server whose worker runs as a child process, seen by a real client.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/worker_process.h"
#include "support/build_paths.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;
using test::TestClient;

// The worker child is the server program, not this test program.
[[maybe_unused]] const bool worker_program_set =
    (set_worker_program(kelvarn::test::kelvarn_binary()), true);

class ProcessBots : public test::JoinedClientsTest {
  protected:
    // Whether `done` holds within a minute of game.
    bool eventually(const std::function<bool()>& done) {
        return test::within_game_seconds(*live, 60.0, done, [this] {
            // The human's client is serviced, so a long wait does not time it out.
            for (TestClient* client : serviced) client->pump(20ms);
            if (serviced.empty()) std::this_thread::sleep_for(20ms);
        });
    }
    WorkerStatus status() {
        return live->call([&] { return live->server().bots->status(); });
    }
    // Whether the bot moves by more than a block within the wait.
    bool walks(int bot) {
        const Vec3 first = with_player(bot, [](Player& p) { return p.position(); });
        return eventually([&] {
            const Vec3 now = with_player(bot, [](Player& p) { return p.position(); });
            return std::hypot(now[0] - first[0], now[1] - first[1]) > 1.0;
        });
    }
};

TEST_F(ProcessBots, BotsKeepPlayingAfterEveryWorkerRestart) {
    test::LogCapture capture;
    start([](ServerConfig& config) {
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.worker = "process";
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 2;
        config.bots.fill_target = 3;
        config.bots.seed = 9;
    });
    TestClient client;
    const int human = join(client, "target", 2);
    ASSERT_GE(human, 0);
    serviced.push_back(&client);
    int enemy = -1;
    live->call([&] {
        const int team = player(human)->team;
        for (const PlayerPtr& bot : live->server().bots->bots)
            if (bot->team != team) enemy = bot->id;
    });
    ASSERT_GE(enemy, 0);
    std::int64_t pid = -1;
    for (int restart = 0; restart <= 2; ++restart) {
        ASSERT_TRUE(eventually([&] {
            const WorkerStatus s = status();
            if (!s.running || !s.process_id || *s.process_id == pid) return false;
            pid = *s.process_id;
            return true;
        })) << "a worker child runs, restart "
            << restart;
        ASSERT_TRUE(eventually([&] { return status().last_acknowledged_frame_id >= 0; }))
            << "the new child answers frames, restart " << restart;
        // Put the bot back where it started, so each walk is the new child's doing.
        const bool placed = live->call([&] {
            const PlayerPtr target = player(human);
            const PlayerPtr bot = player(enemy);
            if (!target || !bot) return false;
            const Vec3 at = target->position();
            bot->set_position(std::fmod(at[0] + 40.0, 500.0) + 5.0, at[1], bot->position()[2]);
            return true;
        });
        ASSERT_TRUE(placed) << "the human and the bot are still in the game, restart " << restart;
        EXPECT_TRUE(walks(enemy)) << "the bot walks toward the human, restart " << restart;
        if (restart < 2) {
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        }
    }
    EXPECT_EQ(status().crash_restarts, 2);
    live->stop();
    EXPECT_EQ(capture.count("AI worker exited code=-9; restart in 1.0s"), 1u);
    EXPECT_EQ(capture.count("AI worker exited code=-9; restart in 2.0s"), 1u);
}

}  // namespace
}  // namespace kelvarn::bots

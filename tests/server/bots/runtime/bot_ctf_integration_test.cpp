// Two bots play capture the flag on a small flat map whose bases lie 80 blocks apart, in a
// live server on loopback: a bot fetches the enemy intel past its rival and brings it home.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "support/joined_clients.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

class BotCaptureTheFlag : public test::JoinedClientsTest {};

TEST_F(BotCaptureTheFlag, BotsCaptureTheEnemyIntel) {
    static const test::FixtureMap map("nearbases", [](int, int) { return 200; },
                                      {{"ctf_base_points", {{216, 256, 198}, {296, 256, 198}}},
                                       {"ctf_base_w_h_d", {{10, 10, 8}, {10, 10, 8}}}});
    start([](ServerConfig& config) { test::bots_only(config, map, "ctf", 2, 40); });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    // A capture takes some 25 seconds of game; a loaded machine slows the worker against the
    // game loop, so the test allows two minutes of game and a generous wall clock.
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    int captures = 0;
    std::int64_t loops = 0;
    while (std::chrono::steady_clock::now() < deadline && loops < 120 * 60 && captures == 0) {
        std::this_thread::sleep_for(100ms);
        live->call([&] {
            KelvarnServer& server = live->server();
            loops = server.loop_count - first_loop;
            int total = 0;
            for (const PlayerPtr& bot : server.bots->bots) total += bot->captures;
            captures = total;
        });
    }
    EXPECT_GT(captures, 0) << "after " << loops << " loops";
}

}  // namespace
}  // namespace kelvarn::bots

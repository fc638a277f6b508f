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
    // game loop, so the test allows two minutes of game.
    const std::int64_t loops = test::play_until(*live, 120.0, [](KelvarnServer& server) {
        int captures = 0;
        for (const PlayerPtr& bot : server.bots->bots) captures += bot->captures;
        return captures > 0;
    });
    EXPECT_GE(loops, 0) << "no capture in 120 s of game";
}

}  // namespace
}  // namespace kelvarn::bots

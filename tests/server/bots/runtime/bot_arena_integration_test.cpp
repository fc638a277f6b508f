// A bot plays arena in a live server on loopback against one enemy who has left his side of the
// map: with no respawn to bring anyone back to the enemy spawn, the bot has to go and look for
// him, and it never learns where he hides while it cannot see or hear him.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

class BotArena : public test::JoinedClientsTest {};

TEST_F(BotArena, BotSearchesForAnEnemyWhoLeftHisSideWithoutKnowingWhereHeHides) {
    static const test::FixtureMap map("arena", [](int, int) { return 200; });
    start([](ServerConfig& config) { test::bots_only(config, map, "arena", 1, 41); });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    // The enemy waits in a far corner, out of sight of both spawns and of the lane between them.
    constexpr double CORNER_X = 500.0;
    constexpr double CORNER_Y = 8.0;
    constexpr double CORNER_Z = 198.0;
    PlayerPtr enemy;
    const auto first_loop = live->call([&] { return live->server().loop_count; });
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    double nearest_goal = std::numeric_limits<double>::infinity();
    std::set<std::pair<int, int>> pushes;
    std::int64_t loops = 0;
    // A minute and a half of game: three of the search's slots.
    while (std::chrono::steady_clock::now() < deadline && loops < 90 * 60) {
        std::this_thread::sleep_for(100ms);
        live->call([&] {
            KelvarnServer& server = live->server();
            loops = server.loop_count - first_loop;
            if (server.bots->bots.empty()) return;
            const PlayerPtr& bot = server.bots->bots.front();
            if (!enemy) {
                const int team = bot->team == retail::TEAM1 ? retail::TEAM2 : retail::TEAM1;
                enemy = std::make_shared<Player>(40, "corner", team, 6, nullptr);
                server.players.add(enemy);
                server.teams.at(team).add_player(enemy.get());
            }
            // A new round respawns everyone at the team spawn; the enemy goes back to his corner.
            const auto at = enemy->position();
            if (!enemy->alive || std::hypot(at[0] - CORNER_X, at[1] - CORNER_Y) > 3.0)
                enemy->spawn(CORNER_X, CORNER_Y, CORNER_Z);
            if (!bot->alive) return;
            const auto& runtime = server.bots->_runtime.at(bot->id);
            if (!runtime->intent || !runtime->intent->debug_goal) return;
            const Vector3 goal = *runtime->intent->debug_goal;
            nearest_goal = std::min(nearest_goal, std::hypot(goal.x - CORNER_X, goal.y - CORNER_Y));
            if (runtime->intent->debug_role == "arena_elimination_push")
                pushes.insert({static_cast<int>(goal.x), static_cast<int>(goal.y)});
        });
    }
    ASSERT_GE(loops, 90 * 60) << "the match ran too slowly to judge";
    EXPECT_GT(nearest_goal, 12.0) << "the bot made for the hidden enemy's own spot";
    // Under the sanitizers on a loaded machine one search point can last the whole run.
    EXPECT_GE(pushes.size(), 1u) << "the bot searched for the enemy";
}

}  // namespace
}  // namespace kelvarn::bots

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
#include <vector>

#include "bot_match.h"
#include "server/bots/controller/team_policies.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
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
    double nearest_goal = std::numeric_limits<double>::infinity();
    // Every goal the bot followed, whatever its role: a sweep that never moves on, or a search
    // stuck around one spot, shows as goals about a single hunt point.
    std::vector<Vector3> goals;
    std::vector<Vector3> sweep;
    std::int64_t loops = 0;
    // A minute and a half of game: six of the sweep's 15-second spots.
    test::play_until(*live, 90.0, [&](KelvarnServer& server) {
        loops = server.loop_count - first_loop;
        [&] {
            if (server.bots->bots.empty()) return;
            const PlayerPtr& bot = server.bots->bots.front();
            const int team = bot->team == retail::TEAM1 ? retail::TEAM2 : retail::TEAM1;
            if (!enemy) {
                enemy = std::make_shared<Player>(40, "corner", team, 6, nullptr);
                server.players.add(enemy);
                server.teams.at(team).add_player(enemy.get());
                // The sweep runs from the lower team's anchor to the other's.
                const auto low = server.world_manager->team_base_anchor(std::min(bot->team, team));
                const auto high = server.world_manager->team_base_anchor(std::max(bot->team, team));
                sweep = _arena_search_points({low[0], low[1], low[2]}, {high[0], high[1], high[2]},
                                             bot->id);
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
            if (goals.empty() || goals.back().x != goal.x || goals.back().y != goal.y)
                goals.push_back(goal);
        }();
        return false;
    });
    ASSERT_GE(loops, 90 * 60) << "the server stopped stepping";
    EXPECT_GT(nearest_goal, 12.0) << "the bot made for the hidden enemy's own spot";
    // A goal at a hunt point, or on the search ring of 20 to 32 cells around it, counts for
    // that point; the sweep's points lie a quarter of the lane apart.
    std::set<std::pair<int, int>> centres;
    for (const Vector3& goal : goals) {
        for (const Vector3& point : sweep)
            if (std::hypot(goal.x - point.x, goal.y - point.y) <= 34.0)
                centres.insert({static_cast<int>(point.x), static_cast<int>(point.y)});
    }
    EXPECT_GE(centres.size(), 2u) << "the bot searched around one spot only; " << goals.size()
                                  << " goals";
}

}  // namespace
}  // namespace kelvarn::bots

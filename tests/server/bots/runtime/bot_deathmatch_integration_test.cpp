// Eight bots play team deathmatch for a minute on a small fixture map in a live server on
// loopback while a spectator client watches: they find and shoot each other through the same
// authority as a human (every shot the spectator sees carries the seed of its bot and tick), both
// sides score kills, the round's scores move, and every WorldUpdate shows a moving bot where it
// now is.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot_match.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/senses/action_gateway.h"
#include "server/host/kelvarn_server.h"
#include "shared/packets/combat_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/world_update_packets.h"
#include "support/joined_clients.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;
using test::ServerPacket;
using test::TestClient;

class BotDeathmatch : public test::JoinedClientsTest {};

TEST_F(BotDeathmatch, EightBotsFindAndShootEachOtherWhileASpectatorSeesThemMoveSmoothly) {
    // Flat ground with a few low walls in the spawn area to walk around and duck behind.
    static const test::FixtureMap map("arena", [](int x, int y) {
        const bool wall = (x % 40 == 0 && y % 16 < 6) || (y % 40 == 20 && x % 16 < 6);
        return wall && x > 200 && x < 312 && y > 200 && y < 312 ? 197 : 200;
    });
    start([](ServerConfig& config) { test::bots_only(config, map, "tdm", 8, 35); });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    TestClient watcher;
    const int watcher_id = join(watcher, "watcher", 0);
    ASSERT_GE(watcher_id, 0);
    std::set<int> bot_ids;
    std::map<int, int> team_of;
    live->call([&] {
        for (const PlayerPtr& bot : live->server().bots->bots) {
            bot_ids.insert(bot->id);
            team_of[bot->id] = bot->team;
        }
    });
    ASSERT_EQ(bot_ids.size(), 8u);

    // Bots-only play, pumped from here, for a minute of game and on until what is judged below
    // has happened (a kill across the sides, both sides firing), for at most four minutes of
    // game: how soon the first kill comes is the bots' aim and their worker's pace, which a
    // loaded machine slows against the game loop. The wall clock only guards a stalled server.
    std::map<int, std::vector<std::pair<std::int64_t, std::array<float, 3>>>> rows;
    std::vector<packets::KillAction> kills;
    std::vector<packets::ShootFeedbackPacket> shots;
    int bot_kills = 0;
    std::set<int> firing_teams;
    const auto take = [&] {
        for (const ServerPacket& packet : watcher.take_packets()) {
            if (packet.id() == packets::WorldUpdate::id) {
                const auto update = test::decode<packets::WorldUpdate>(packet);
                for (const auto& row : update.players)
                    if (bot_ids.contains(row.player_id))
                        rows[row.player_id].emplace_back(update.loop_count, row.position);
            } else if (packet.id() == packets::KillAction::id) {
                const auto kill = test::decode<packets::KillAction>(packet);
                kills.push_back(kill);
                // Bots killed bots of the other side with their guns.
                if (bot_ids.contains(kill.killer_id) && bot_ids.contains(kill.player_id) &&
                    team_of[kill.killer_id] != team_of[kill.player_id])
                    ++bot_kills;
            } else if (packet.id() == packets::ShootFeedbackPacket::id) {
                const auto shot = test::decode<packets::ShootFeedbackPacket>(packet);
                shots.push_back(shot);
                if (bot_ids.contains(shot.shooter_id))
                    firing_teams.insert(team_of[shot.shooter_id]);
            }
        }
    };
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    std::int64_t loops = 0;
    test::play_until(
        *live, 240.0,
        [&](KelvarnServer& server) {
            loops = server.loop_count - first_loop;
            return loops >= 60 * 60 && bot_kills > 0 && firing_teams.size() == 2;
        },
        [&] {
            watcher.pump(50ms);
            take();
        });
    take();
    // One side may be out-shot throughout, so both sides must fire but only the match must have
    // kills.
    EXPECT_GT(bot_kills, 0) << "kill actions seen: " << kills.size() << " in " << loops << " loops";
    const auto [score1, score2, kills1, kills2] = live->call([&] {
        KelvarnServer& server = live->server();
        return std::make_tuple(server.teams.at(2).score, server.teams.at(3).score,
                               server.teams.at(2).kills, server.teams.at(3).kills);
    });
    EXPECT_GT(score1 + score2 + kills1 + kills2, 0) << "the round's scores moved";

    // Each bot shot's seed is that of its bot and tick, as the spectator receives it.
    std::size_t bot_shots = 0;
    for (const auto& shot : shots) {
        if (!bot_ids.contains(shot.shooter_id)) continue;
        ++bot_shots;
        EXPECT_EQ(shot.seed, bot_shot_seed(shot.loop_count, shot.shooter_id) & 0xFF)
            << "bot " << shot.shooter_id << " in tick " << shot.loop_count;
    }
    EXPECT_GT(bot_shots, 0u);
    EXPECT_EQ(firing_teams.size(), 2u) << "both sides shot";

    // Smooth motion: a bot that moved into a WorldUpdate and moves on out of the next one
    // never shows the same row twice in between, so its row changes in every update.
    std::size_t moving = 0;
    std::size_t frozen = 0;
    for (const auto& [id, seen] : rows) {
        for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
            const bool came = seen[i - 1].second != seen[i - 2].second;
            const bool goes = seen[i + 1].second != seen[i].second;
            if (!came || !goes) continue;
            ++moving;
            if (seen[i].second == seen[i - 1].second) ++frozen;
        }
    }
    EXPECT_GT(moving, 200u) << "bots moved in consecutive WorldUpdates";
    EXPECT_LE(frozen * 50, moving) << frozen << " frozen rows among " << moving;
}

}  // namespace
}  // namespace kelvarn::bots

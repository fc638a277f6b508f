// The kill feed fields of KillAction as a real ENet client receives them from the death path:
// the multikill chain, the domination on the fourth unanswered kill and the revenge.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/roster_catch_up.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/flat_ground.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::TestClient;

using test::EYE_Z;

// (victim, killer, kill_count, isDominationKill, isRevengeKill) of one KillAction.
struct Feed {
    int victim = 0;
    int killer = 0;
    int kill_count = 0;
    int domination = 0;
    int revenge = 0;
    bool operator==(const Feed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Feed& feed) {
    return out << "{victim " << feed.victim << ", killer " << feed.killer << ", count "
               << feed.kill_count << ", domination " << feed.domination << ", revenge "
               << feed.revenge << "}";
}

ServerConfig flat_config() {
    ServerConfig config;
    config.default_map = "no-such-map";
    config.respawn_time = 600.0;
    return config;
}

class KillFeedLive : public ::testing::Test {
  protected:
    void SetUp() override { live.start(); }

    PlayerPtr join(TestClient& client, int team) {
        const std::size_t before = live.call([&] { return live.server().connections.size(); });
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live.port())));
        EXPECT_TRUE(test::eventually(
            [&] { return live.call([&] { return live.server().connections.size(); }) > before; }));
        return live.call([&] {
            KelvarnServer& server = live.server();
            const auto connection = server.connections.snapshot().back();
            const int id = server.get_next_player_id();
            auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = true;
            server.players.add(player);
            server.teams.at(team).add_player(player.get());
            player->spawn(100.5 + 3 * id, 100.5, EYE_Z);
            return player;
        });
    }

    // `killer` (none: a death without killer) kills `victim`, who lives again at once.
    void kill(const PlayerPtr& killer, const PlayerPtr& victim) {
        live.call([&] {
            victim->die(killer.get(), retail::WEAPON_KILL);
            victim->spawn(100.5 + 3 * victim->id, 100.5, EYE_Z);
        });
    }

    // The KillActions the client received, once `count` arrived.
    std::vector<Feed> feed(TestClient& client, std::size_t count) {
        std::vector<Feed> feeds;
        client.wait_until([&] {
            std::size_t seen = 0;
            for (const auto& packet : client.packets())
                if (packet.id() == packets::KillAction::id) ++seen;
            return seen >= count;
        });
        for (const auto& packet : client.take_packets()) {
            if (packet.id() != packets::KillAction::id) continue;
            const auto kill = test::decode<packets::KillAction>(packet);
            feeds.push_back({kill.player_id, kill.killer_id, kill.kill_count, kill.isDominationKill,
                             kill.isRevengeKill});
        }
        return feeds;
    }

    test::LiveServer live{flat_config()};
};

TEST_F(KillFeedLive, TheFourthKillDominatesAndTheAnswerIsARevenge) {
    TestClient a_client, b_client, ally_client;
    const PlayerPtr a = join(a_client, retail::TEAM1);
    const PlayerPtr b = join(b_client, retail::TEAM2);
    const PlayerPtr ally = join(ally_client, retail::TEAM1);
    const int A = a->id, B = b->id;

    for (int i = 0; i < 5; ++i) kill(a, b);
    kill(b, a);
    kill(a, b);
    kill(ally, a);     // a team kill
    kill(nullptr, b);  // no killer
    const std::vector<Feed> expected{
        {B, A, 1, 0, 0},        {B, A, 2, 0, 0}, {B, A, 3, 0, 0},
        {B, A, 4, 1, 0},        {B, A, 5, 0, 0},  // the domination lasts; it is not announced again
        {A, B, 1, 0, 1},                          // the dominated player's answer
        {B, A, 1, 0, 0},  // the killer's death ended its chain and its count on B
        {A, ally->id, 0, 0, 0}, {B, B, 0, 0, 0},
    };
    EXPECT_EQ(feed(ally_client, expected.size()), expected);

    // A copy without banners is kept for late joiners; the team kill ended a's chain.
    const auto stored = live.call([&] {
        b->die(a.get(), retail::WEAPON_KILL);
        packets::ByteReader reader(
            std::span<const std::uint8_t>(*b->last_kill_action_data).subspan(1));
        return packets::read_packet<packets::KillAction>(reader);
    });
    EXPECT_EQ(feed(ally_client, 1), (std::vector<Feed>{{B, A, 1, 0, 0}}));
    EXPECT_EQ(stored.kill_count, 0);
    EXPECT_EQ(stored.isDominationKill, 0);
    EXPECT_EQ(stored.isRevengeKill, 0);
}

// A fall death soon after an enemy's hit is that enemy's kill: the feed names it and its kill and
// streak grow. A stale hit or a teammate's leaves the fall to the victim.
TEST_F(KillFeedLive, AFallSoonAfterAnEnemysHitIsThatEnemysKill) {
    TestClient v_client, e_client, a_client;
    const PlayerPtr victim = join(v_client, retail::TEAM1);
    const PlayerPtr enemy = join(e_client, retail::TEAM2);
    const PlayerPtr ally = join(a_client, retail::TEAM1);
    struct Case {
        const char* name;
        PlayerPtr attacker;
        double seconds_ago;
        PlayerPtr credited;  // null: the victim itself
    };
    const std::vector<Case> cases{
        {"enemy 3 s ago", enemy, 3.0, enemy},
        {"enemy 6 s ago", enemy, 6.0, nullptr},
        {"teammate 3 s ago", ally, 3.0, nullptr},
    };
    for (const Case& c : cases) {
        const auto [kills, streak] = live.call([&] {
            const std::pair<int, int> before{c.attacker->kills, c.attacker->kill_streak};
            victim->damage(10.0, c.attacker.get(), retail::WEAPON_KILL);
            // The hit and the life began earlier, as a manual clock would have it.
            victim->spawned_at -= 10.0;
            victim->_last_combat_damage_at -= c.seconds_ago;
            EXPECT_TRUE(victim->damage(500.0, nullptr, retail::FALL_KILL));
            return std::pair<int, int>{c.attacker->kills - before.first,
                                       c.attacker->kill_streak - before.second};
        });
        const int killer = c.credited ? c.credited->id : victim->id;
        const test::ServerPacket* sent = v_client.wait_for_packet(packets::KillAction::id);
        ASSERT_NE(sent, nullptr) << c.name;
        const auto kill = test::decode<packets::KillAction>(*sent);
        EXPECT_EQ(kill.player_id, victim->id) << c.name;
        EXPECT_EQ(kill.killer_id, killer) << c.name;
        EXPECT_EQ(kill.kill_type, retail::FALL_KILL) << c.name;
        EXPECT_EQ(kills, c.credited ? 1 : 0) << c.name;
        EXPECT_EQ(streak, c.credited ? 1 : 0) << c.name;
        for (TestClient* client : {&v_client, &e_client, &a_client}) client->take_packets();
        live.call([&] { victim->spawn(100.5 + 3 * victim->id, 100.5, EYE_Z); });
    }
}

}  // namespace
}  // namespace kelvarn

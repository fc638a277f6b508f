// The mid-match balancer of a live server as real clients see it: the moved player hears why
// and comes back on the other team.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/base/clock.h"
#include "server/players/team_balance.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

class BalanceLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.auto_balance = true;
            config.balance_grace_seconds = 0.0;
            // Long enough that the balancer, due within a second, moves the player first.
            config.respawn_time = 2.0;
        });
    }

    test::LogCapture logs;
};

TEST_F(BalanceLive, ADeadPlayerOfTheBiggerTeamIsToldAndRespawnsOnTheOtherTeam) {
    test::TestClient mover_client;
    test::TestClient watcher_client;
    const int mover = join(mover_client, "Mover", retail::TEAM1);
    join(watcher_client, "Watcher", retail::TEAM2);
    live->call([&] {
        // Three bots on the mover's side make a lead of three.
        for (int id = 20; id < 23; ++id) add_roster_player(id, retail::TEAM1)->alive = true;
        player(mover)->die(nullptr, retail::WEAPON_KILL);
    });

    const bool respawned = mover_client.wait_until(
        [&] {
            for (const auto& create : collected<packets::CreatePlayer>(mover_client))
                if (create.player_id == mover) return true;
            return false;
        },
        milliseconds(8000));
    ASSERT_TRUE(respawned);
    EXPECT_EQ(with_player(mover, [](Player& p) { return p.team; }), retail::TEAM2);
    EXPECT_TRUE(with_player(mover, [](Player& p) { return p.alive; }));

    // After the death, the notices come before the new life, which starts on the other side.
    std::vector<std::string> order;
    bool died = false;
    for (const auto& packet : mover_client.packets()) {
        if (packet.id() == packets::KillAction::id)
            died = died || test::decode<packets::KillAction>(packet).player_id == mover;
        if (!died) continue;
        if (packet.id() == packets::LocalisedMessage::id) {
            order.push_back(test::decode<packets::LocalisedMessage>(packet).string_id);
        } else if (packet.id() == packets::ChatMessage::id) {
            const auto line = test::decode<packets::ChatMessage>(packet);
            EXPECT_EQ(line.player_id, 255);
            EXPECT_EQ(line.chat_type, packets::CHAT_SYSTEM);
            order.push_back(line.value);
        } else if (packet.id() == packets::CreatePlayer::id) {
            const auto create = test::decode<packets::CreatePlayer>(packet);
            if (create.player_id != mover) continue;
            EXPECT_EQ(create.team, retail::TEAM2);
            order.push_back("CreatePlayer");
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{std::string(TeamBalancer::TEAM_FULL_STRING_ID),
                                        std::string(TeamBalancer::MOVED_NOTICE), "CreatePlayer"}));

    // The other client sees the new life on the other side and no notice.
    ASSERT_TRUE(watcher_client.wait_until([&] {
        for (const auto& create : collected<packets::CreatePlayer>(watcher_client))
            if (create.player_id == mover) return create.team == retail::TEAM2;
        return false;
    }));
    for (const auto& line : collected<packets::ChatMessage>(watcher_client))
        EXPECT_NE(line.value, TeamBalancer::MOVED_NOTICE);
    EXPECT_EQ(logs.count("Auto-balance: moved Mover from team 2 to team 3"), 1u);
}

}  // namespace
}  // namespace kelvarn

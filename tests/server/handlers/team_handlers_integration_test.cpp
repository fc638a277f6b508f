// Team moves, spectators, class changes and the colour relay as real clients see them after a
// real join.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/handlers/team_change.h"
#include "server/base/clock.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// The fixture starts a server with the movement, equipment and team handlers registered; the tests
// then join clients and compare what those clients received with the player state held by the
// server. Server state is read and changed inside live->call or with_player, not straight from the
// test body.
class TeamLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] {
            register_movement_handlers();
            register_equipment_handlers();
            register_team_handlers();
        });
    }

    // Wire team numbers are not the retail team constants: in these tests 3 leads to TEAM2 and 0
    // to TEAM_SPECTATOR.
    static void ask_team(test::TestClient& client, int wire_team) {
        packets::ChangeTeam request;
        request.team = wire_team;
        client.send_packet(request);
    }

    // Gives -1 when the id has no player, so a polling test can keep asking instead of
    // dereferencing null.
    int team_of(int id) {
        return live->call([&] {
            const PlayerPtr found = player(id);
            return found ? found->team : -1;
        });
    }

    // The string ids of the localised notices `client` collected.
    static std::vector<std::string> notices(const test::TestClient& client) {
        std::vector<std::string> ids;
        for (const auto& message : collected<packets::LocalisedMessage>(client))
            ids.push_back(message.string_id);
        return ids;
    }

    // Keeps a line only if both the sender id and the chat type mark it as a system line, so
    // ordinary chat cannot satisfy or upset a check.
    static std::vector<std::string> system_lines(const test::TestClient& client) {
        std::vector<std::string> lines;
        for (const auto& line : collected<packets::ChatMessage>(client)) {
            if (line.player_id == SYSTEM_SENDER_ID && line.chat_type == packets::CHAT_SYSTEM)
                lines.push_back(line.value);
        }
        return lines;
    }
};

TEST_F(TeamLive, AChangeTeamTwoSecondsAfterAMoveGetsOnlyTheWaitNotice) {
    test::TestClient client;
    const int id = join(client, "Mover");
    ask_team(client, 3);
    // The request is handled asynchronously, so the new team is polled for; the steps below rely
    // on this first move having been made.
    ASSERT_TRUE(test::eventually([&] { return team_of(id) == retail::TEAM2; }));
    // The old life ended as a transition death, announced to the in-game client itself.
    const test::ServerPacket* death = client.wait_for_packet(packets::KillAction::id);
    ASSERT_NE(death, nullptr);
    EXPECT_EQ(test::decode<packets::KillAction>(*death).kill_type, retail::TEAM_CHANGE_KILL);
    // A transition death without a recent attacker is shown to clients but does not raise the
    // death count.
    EXPECT_EQ(with_player(id, [](const Player& p) { return p.deaths; }), 0);

    // Backdating the first move by two seconds puts the next request inside the wait, however
    // quickly the test got here.
    live->call([&] { *last_team_change_at(player(id)) = monotonic_seconds() - 2.0; });
    // Drops what was collected so far, so the exact notice list below holds only answers to the
    // second request.
    client.take_packets();
    ask_team(client, 2);
    ASSERT_NE(client.wait_for_packet(packets::LocalisedMessage::id), nullptr);
    // Keeps receiving for a while after the first notice, so a surplus notice or chat line would
    // be seen by the exact checks.
    client.pump(milliseconds(200));
    EXPECT_EQ(notices(client), std::vector<std::string>{"TEAM_SWITCH_WAIT"});
    EXPECT_TRUE(system_lines(client).empty());
    EXPECT_EQ(team_of(id), retail::TEAM2);

    // The team command asks with explain and also gets the remaining time.
    client.take_packets();
    // Moved two seconds back again in the same call: the wait's whole seconds are counted from
    // then, and a slow machine may have spent one since the notice above.
    const bool moved = live->call([&] {
        *last_team_change_at(player(id)) = monotonic_seconds() - 2.0;
        return change_team(live->server(), player(id), 2, true);
    });
    EXPECT_FALSE(moved);
    ASSERT_TRUE(client.wait_until([&] { return !system_lines(client).empty(); }));
    EXPECT_EQ(notices(client), std::vector<std::string>{"TEAM_SWITCH_WAIT"});
    // The wait works out at five seconds: the change was set two seconds back, and the time left,
    // just under three seconds by now, is reported as 3.
    EXPECT_EQ(system_lines(client),
              std::vector<std::string>{"You can change team again in 3 second(s)."});
}

TEST_F(TeamLive, AnEnemyWhoHitTheMoverRecentlyGetsTheKillAndSeesTheSpectator) {
    test::TestClient mover_client;
    test::TestClient enemy_client;
    const int mover = join(mover_client, "Runaway", 2);
    const int enemy = join(enemy_client, "Hunter", 3);
    live->call([&] {
        const PlayerPtr victim = player(mover);
        // The life has to be older than the hit, so the spawn goes back 30 seconds and the damage
        // 4.
        victim->spawned_at = monotonic_seconds() - 30.0;
        victim->_last_combat_damage_at = monotonic_seconds() - 4.0;
        victim->_last_damage_source_id = enemy;
    });
    // Clears the join traffic, so the KillAction found below comes from the move to spectator.
    enemy_client.take_packets();
    ask_team(mover_client, 0);

    ASSERT_TRUE(test::eventually([&] { return team_of(mover) == retail::TEAM_SPECTATOR; }));
    const test::ServerPacket* death = enemy_client.wait_for_packet(packets::KillAction::id);
    ASSERT_NE(death, nullptr);
    const auto kill = test::decode<packets::KillAction>(*death);
    EXPECT_EQ(kill.player_id, mover);
    EXPECT_EQ(kill.killer_id, enemy);
    // With a recent attacker the death is sent as that player's weapon kill, not as a
    // TEAM_CHANGE_KILL.
    EXPECT_EQ(kill.kill_type, retail::WEAPON_KILL);
    // The spectator is announced again, on the spectator team.
    ASSERT_TRUE(enemy_client.wait_until([&] {
        for (const auto& create : collected<packets::CreatePlayer>(enemy_client))
            if (create.player_id == mover && create.team == 0) return true;
        return false;
    }));
    // Unlike the uncredited move in the previous test, this death counts for both sides: one death
    // for the mover and one kill for the enemy.
    EXPECT_EQ(with_player(mover, [](const Player& p) { return p.deaths; }), 1);
    EXPECT_EQ(with_player(enemy, [](const Player& p) { return p.kills; }), 1);
    EXPECT_EQ(checks("transition_death_credited"), 1u);
}

TEST_F(TeamLive, ASpectatorEntersOnLeavingTheMenuAndPicksASideWithNewPlayerConnection) {
    test::TestClient client;
    const int id = join(client, "Watcher", 0, false);
    EXPECT_EQ(team_of(id), retail::TEAM_SPECTATOR);
    packets::ClientInMenu menu;
    menu.in_menu = false;
    client.send_packet(menu);
    // The greeting is the first thing an admitted spectator reads.
    ASSERT_TRUE(client.wait_until([&] { return !system_lines(client).empty(); }));
    EXPECT_TRUE(live->call([&] { return connection_of(id)->in_game; }));

    client.take_packets();
    packets::NewPlayerConnection pick;
    pick.team = 3;
    pick.name = "Watcher";
    client.send_packet(pick);
    ASSERT_TRUE(test::eventually([&] { return team_of(id) == retail::TEAM2; }));
    // A set death_time shows that the former spectator is waiting to spawn and was not put
    // straight into a life.
    EXPECT_GT(with_player(id, [](const Player& p) { return p.death_time; }), 0.0);

    // Leaving spectator started the cooldown.
    ask_team(client, 2);
    ASSERT_NE(client.wait_for_packet(packets::LocalisedMessage::id), nullptr);
    EXPECT_EQ(notices(client), std::vector<std::string>{"TEAM_SWITCH_WAIT"});
    // Another NewPlayerConnection now means nothing.
    pick.team = 2;
    client.send_packet(pick);
    // An ignored packet draws no answer to wait for, so the client just runs long enough for a
    // wrong move to show.
    client.pump(milliseconds(200));
    EXPECT_EQ(team_of(id), retail::TEAM2);
}

TEST_F(TeamLive, TenColoursInOneInstantReachOthersAsOneImmediateAndOneTrailingRelay) {
    test::TestClient painter;
    test::TestClient viewer;
    const int id = join(painter, "Painter");
    join(viewer, "Viewer");
    painter.pump(milliseconds(50));
    painter.take_packets();
    // The ten packets have to reach the server in one drain; spread over time, more of them could
    // be relayed.
    in_one_drain(painter, [&] {
        for (std::uint32_t value = 1; value <= 10; ++value) {
            packets::SetColor colour;
            colour.player_id = id;
            // Each packet carries its own colour, from 0x010100 for the first to 0x0A0A00 for the
            // tenth, so a relayed value tells which packet it came from.
            colour.value = 0x010100u * value;
            painter.send_packet(colour);
        }
    });
    ASSERT_TRUE(
        viewer.wait_until([&] { return collected<packets::SetColor>(viewer).size() >= 2; }));
    // Two relays are already in; the extra time would let a wrong third one arrive before the
    // count is checked.
    viewer.pump(milliseconds(300));
    painter.pump(milliseconds(50));
    const auto relays = collected<packets::SetColor>(viewer);
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0].player_id, id);
    EXPECT_EQ(relays[0].value, 0x010100u);
    // The trailing relay carries the newest colour, so the eight between the first and the last
    // never reach the viewer.
    EXPECT_EQ(relays[1].value, 0x010100u * 10);
    EXPECT_TRUE(collected<packets::SetColor>(painter).empty());  // never echoed
    // Only the relay is thinned out: the server itself ends up with the last colour sent.
    EXPECT_EQ(with_player(id, [](const Player& p) { return p.block_color; }), 0x0A0A00u);
}

TEST_F(TeamLive, AClassChangeEndsTheLifeAndTheStockClientsSetClassLoadoutStagesIt) {
    test::TestClient client;
    const int id = join(client, "Switcher");
    packets::ChangeClass request;
    request.player_id = id;
    request.class_id = retail::CLASS_SCOUT;
    client.send_packet(request);
    const test::ServerPacket* death = client.wait_for_packet(packets::KillAction::id);
    ASSERT_NE(death, nullptr);
    EXPECT_EQ(test::decode<packets::KillAction>(*death).kill_type, retail::CLASS_CHANGE_KILL);
    // Reads the staged choice, not the class in use; -1 stands for no pending selection.
    const auto staged = with_player(id, [](const Player& p) {
        return p.pending_selection ? p.pending_selection->class_id() : -1;
    });
    EXPECT_EQ(staged, retail::CLASS_SCOUT);
}

}  // namespace
}  // namespace kelvarn

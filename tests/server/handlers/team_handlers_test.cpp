// The team, colour and menu handlers routed through the dispatcher, against a server object
// without a network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a server object with hand-built players and feeds it packet bodies through the
// dispatcher. The handler has finished when route returns, so its effects can be checked on the
// next line without polling.
class TeamHandlers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        find_handler(0);
        register_team_handlers();
    }

    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        return c;
    }

    // Builds a joined player by hand: connection, player, the links between them, the server
    // lists, the team roster, the class and, for a playing team, a spawn. Ids must differ within a
    // test, because the player is registered and named by its id.
    PlayerPtr add_player(int id, int team) {
        // The null second argument stands where a network peer would be; nothing here sends to a
        // real client.
        auto connection = std::make_shared<Connection>(server, nullptr);
        server.connections.add(connection);
        // The name is built from the id, and the log checks below look for it as p1. The player
        // gets only a raw connection pointer, so the server's connection list has to keep the
        // connection alive.
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        server.players.add(player);
        if (Team* record = server.team(team)) record->add_player(player.get());
        player->apply_class_selection(
            normalize_server_selection(server.config, retail::CLASS_SOLDIER));
        // Spectators have no life to start, so they stay unspawned.
        if (team != retail::TEAM_SPECTATOR) player->spawn(256.0, 256.0, 50.0);
        return player;
    }

    void route(const PlayerPtr& player, Bytes body) {
        test::run_awaitable(io, PacketHandler(server).handle(player, std::move(body)));
    }

    static Bytes change_team_body(int wire_team) {
        packets::ChangeTeam packet;
        packet.team = wire_team;
        return packet.generate();
    }

    static Bytes rejoin_body(int wire_team) {
        packets::NewPlayerConnection packet;
        packet.team = wire_team;
        packet.name = "again";
        return packet.generate();
    }

    // Leaves player_id unset: the handler colours the player the packet was routed for.
    static Bytes color_body(std::uint32_t value) {
        packets::SetColor packet;
        packet.value = value;
        return packet.generate();
    }

    static Bytes menu_body(bool in_menu) {
        packets::ClientInMenu packet;
        packet.in_menu = in_menu;
        return packet.generate();
    }

    // Declared before the server, which takes its executor from it; members are destroyed in
    // reverse order, so the context also outlives the server.
    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
};

TEST_F(TeamHandlers, ChangeTeamTakesOnlySpectatorAndThePlayingWireTeams) {
    const auto player = add_player(1, retail::TEAM1);
    test::LogCapture capture;
    route(player, change_team_body(1));
    route(player, change_team_body(-4));
    EXPECT_EQ(player->team, retail::TEAM1);
    // A refused team leaves the player in place and logs the wire number as it was sent, negative
    // values included.
    EXPECT_EQ(capture.count("Ignoring ChangeTeam from p1 for wire team 1"), 1u);
    EXPECT_EQ(capture.count("Ignoring ChangeTeam from p1 for wire team -4"), 1u);
    route(player, change_team_body(3));
    EXPECT_EQ(player->team, retail::TEAM2);
}

TEST_F(TeamHandlers, ASecondNewPlayerConnectionMovesOnlyASpectator) {
    const auto joined = add_player(1, retail::TEAM1);
    test::LogCapture capture;
    route(joined, rejoin_body(3));
    EXPECT_EQ(joined->team, retail::TEAM1);
    EXPECT_EQ(capture.count("Ignoring NewPlayerConnection from joined p1"), 1u);

    const auto spectator = add_player(2, retail::TEAM_SPECTATOR);
    // ChangeTeam uses wire team 0 for spectating, but here it is refused like 1 and 7, since this
    // packet only picks a playing side.
    for (const int wire : {0, 1, 7}) {
        route(spectator, rejoin_body(wire));
        EXPECT_EQ(spectator->team, retail::TEAM_SPECTATOR) << wire;
    }
    route(spectator, rejoin_body(3));
    EXPECT_EQ(spectator->team, retail::TEAM2);
    EXPECT_GT(spectator->death_time, 0.0);  // waiting for its first life on the new side
}

TEST_F(TeamHandlers, SetColorTakesEffectOnlyForALivingPlayerWithThePickerOn) {
    const auto player = add_player(1, retail::TEAM1);
    route(player, color_body(0xFF123456u));
    // The top byte is dropped: 0xFF123456 is stored as 0x123456.
    EXPECT_EQ(player->block_color, 0x123456u);

    player->die();
    route(player, color_body(0x00AA00u));
    EXPECT_EQ(player->block_color, 0x123456u);

    // The first player is dead by now, so a second living one is needed to show that the rule
    // alone blocks the colour.
    const auto other = add_player(2, retail::TEAM1);
    server.config.game_rules.apply({{"RULE_ENABLE_COLOUR_PICKER", false}});
    const std::uint32_t before = other->block_color;
    route(other, color_body(0x00AA00u));
    EXPECT_EQ(other->block_color, before);
}

TEST_F(TeamHandlers, ClientInMenuRecordsTheMenuAndAdmitsASpectatorThatLeftIt) {
    const auto player = add_player(1, retail::TEAM1);
    route(player, menu_body(false));
    // in_menu is optional, so a client that has reported nothing can be told from one that
    // reported false.
    ASSERT_TRUE(player->connection->in_menu.has_value());
    EXPECT_FALSE(*player->connection->in_menu);
    // A playing team enters on its first ClientData, never here.
    EXPECT_FALSE(player->connection->in_game);

    const auto spectator = add_player(2, retail::TEAM_SPECTATOR);
    // Being in the menu must not admit the spectator; only the later report of having left it
    // does.
    route(spectator, menu_body(true));
    EXPECT_FALSE(spectator->connection->in_game);
    route(spectator, menu_body(false));
    EXPECT_TRUE(spectator->connection->in_game);
}

TEST_F(TeamHandlers, ASpectatorIsAdmittedOnlyWhileItStillOwnsItsId) {
    // A null connection is answered with false, so callers need no check of their own.
    EXPECT_FALSE(admit_spectator(server, nullptr));
    const auto spectator = add_player(1, retail::TEAM_SPECTATOR);
    Connection* connection = spectator->connection;
    // The local pointer keeps the player object alive, so only its place in the player list is
    // lost, and that alone must stop the admission.
    server.players.remove(spectator->id);
    EXPECT_FALSE(admit_spectator(server, connection));
    EXPECT_FALSE(connection->in_game);
    server.players.add(spectator);
    EXPECT_TRUE(admit_spectator(server, connection));
    // Admitting twice is harmless: the second call reports success again.
    EXPECT_TRUE(admit_spectator(server, connection));  // already in the game
}

}  // namespace
}  // namespace kelvarn

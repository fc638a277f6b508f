/*
 * Checks the record each connection keeps of the player lives, deaths and corpse clean-ups its
 * client has been told about. The tests set up players and connections on a real KelvarnServer,
 * change a player through spawn or its fields, call a roster function and compare the result with
 * the player's state. The ledger maps are keyed by player id, but their values are life tokens,
 * which differ between two objects with one id and between two lives of one object. A token must
 * therefore be read before or after spawn according to which life is meant.
 */
#include "server/session/roster_catch_up.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/join_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

class RosterLedgerTest : public ::testing::Test {
  protected:
    RosterLedgerTest() : server(io.get_executor(), ServerConfig{}) {}

    std::shared_ptr<Connection> add_connection(bool in_game) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        connection->in_game = in_game;
        // The broadcast test passes only the server and a player, so its recipients have to be
        // found through this registration.
        server.connections.add(connection);
        return connection;
    }

    // The name comes from the id, so player 7 is P7. The connection is handed over as a raw
    // pointer, so the caller keeps its own shared_ptr while the player is in use.
    PlayerPtr add_player(int id, int team = retail::TEAM1, Connection* connection = nullptr) {
        auto player = std::make_shared<Player>(id, "P" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection);
        server.players.add(player);
        return player;
    }

    // Declared before server because members are built in declaration order and server takes io's
    // executor. Destruction runs the other way, so io also outlives server.
    asio::io_context io;
    KelvarnServer server;
};

TEST_F(RosterLedgerTest, ALifeTokenNamesOneLifeOfOnePlayerObject) {
    const PlayerPtr first = add_player(1);
    const PlayerPtr same_id =
        std::make_shared<Player>(1, "Other", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    const PlayerLifeToken before = player_life_token(*first);
    // Reading a token must not itself start a new life, so two reads without a spawn between them
    // agree.
    EXPECT_EQ(before, player_life_token(*first));
    EXPECT_NE(before, player_life_token(*same_id));
    first->spawn(10.0, 10.0, 50.0);
    EXPECT_NE(player_life_token(*first), before);
    EXPECT_EQ(player_life_token(*first).generation, before.generation + 1);
}

TEST_F(RosterLedgerTest, ALaterPlayerObjectNeverTakesOverALeaversToken) {
    // The allocator readily hands a freed block to the next object of the same size, so an
    // identity taken from the address would make the newcomer look like the leaver.
    for (int round = 0; round < 8; ++round) {
        auto leaver =
            std::make_shared<Player>(3, "Leaver", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
        const PlayerLifeToken old_token = player_life_token(*leaver);
        // The last reference goes before the newcomer is made; otherwise the block could not be
        // reused and the case under test would never arise.
        leaver.reset();
        const auto newcomer =
            std::make_shared<Player>(3, "Newcomer", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
        EXPECT_NE(player_life_token(*newcomer), old_token);
    }
}

TEST_F(RosterLedgerTest, RememberingALifeForgetsTheEarlierDeathAndCleanUp) {
    auto connection = add_connection(true);
    const PlayerPtr player = add_player(4);
    connection->known_player_deaths[4] = player_life_token(*player);
    connection->known_corpse_cleanups[4] = player_life_token(*player);
    // This entry sits under id 5 but holds player 4's token. It must survive, which shows that
    // forgetting goes by the map key.
    connection->known_player_deaths[5] = player_life_token(*player);
    player->spawn(1.0, 2.0, 3.0);
    remember_player_life(*connection, *player);
    EXPECT_EQ(known_player_lives(*connection).at(4), player_life_token(*player));
    EXPECT_FALSE(known_player_deaths(*connection).contains(4));
    EXPECT_FALSE(connection->known_corpse_cleanups.contains(4));
    EXPECT_TRUE(known_player_deaths(*connection).contains(5));
}

TEST_F(RosterLedgerTest, SendingADeathRecordsTheCurrentLife) {
    auto connection = add_connection(true);
    const PlayerPtr player = add_player(2);
    player->spawn(1.0, 2.0, 3.0);
    send_player_death(*connection, *player);
    EXPECT_EQ(known_player_deaths(*connection).at(2), player_life_token(*player));
}

TEST_F(RosterLedgerTest, CreatePlayerDescribesTheCurrentLife) {
    const PlayerPtr player = add_player(7, retail::TEAM2);
    player->class_id = retail::CLASS_SCOUT;
    player->local_language = 3;
    player->set_position(11.0, 12.0, 13.0);
    player->set_orientation_vector(0.0, 1.0, 0.0);
    player->loadout = {6, 5};
    player->prefabs = {"tower"};

    const packets::CreatePlayer here = build_create_player(*player);
    EXPECT_EQ(here.player_id, 7);
    EXPECT_EQ(here.class_id, retail::CLASS_SCOUT);
    // A literal, so the test pins the number that the packet carries for TEAM2.
    EXPECT_EQ(here.team, 3);
    EXPECT_EQ(here.dead, 0);
    EXPECT_EQ(here.demo_player, 0);
    EXPECT_EQ(here.local_language, 3);
    EXPECT_FLOAT_EQ(here.x, 11.0f);
    EXPECT_FLOAT_EQ(here.z, 13.0f);
    EXPECT_FLOAT_EQ(here.ori_y, 1.0f);
    EXPECT_EQ(here.name, "P7");
    EXPECT_EQ(here.loadout, (std::vector<int>{6, 5}));
    EXPECT_EQ(here.prefabs, (std::vector<std::string>{"tower"}));

    // The optional position replaces the player's own, which is still 11, 12, 13.
    const packets::CreatePlayer there = build_create_player(*player, {{40.0, 41.0, 42.0}});
    EXPECT_FLOAT_EQ(there.x, 40.0f);
    EXPECT_FLOAT_EQ(there.y, 41.0f);
    EXPECT_FLOAT_EQ(there.z, 42.0f);
    // A bot has no language.
    player->local_language.reset();
    EXPECT_EQ(build_create_player(*player).local_language, 0);
}

TEST_F(RosterLedgerTest, ANewLifeIsRecordedOnlyForClientsInTheGame) {
    auto playing = add_connection(true);
    auto loading = add_connection(false);
    const PlayerPtr player = add_player(3);
    playing->known_player_deaths[3] = player_life_token(*player);
    player->spawn(5.0, 5.0, 5.0);
    broadcast_create_player(server, *player, {5.0, 5.0, 5.0});
    EXPECT_EQ(playing->known_player_lives.at(3), player_life_token(*player));
    EXPECT_FALSE(playing->known_player_deaths.contains(3));
    // An entry here would claim that a client still loading already knows this life.
    EXPECT_FALSE(loading->known_player_lives.contains(3));
}

TEST_F(RosterLedgerTest, DeadJoinRepairIsAttemptedOnceAndOnlyForANewLife) {
    struct Case {
        const char* name;
        bool respawned;
        bool alive;
        bool repaired;
    };
    for (const Case c :
         {Case{"same life", false, true, false}, Case{"still dead", true, false, false},
          Case{"new life", true, true, true}}) {
        SCOPED_TRACE(c.name);
        auto connection = add_connection(false);
        // Players stay registered from case to case, so the count before adding serves as a fresh
        // id.
        const PlayerPtr player =
            add_player(static_cast<int>(server.players.size()), retail::TEAM1, connection.get());
        connection->player = player;
        // Taken before the possible spawn, so it names the life the player had at the join.
        connection->join_death_token = player_life_token(*player);
        if (c.respawned) player->spawn(1.0, 1.0, 1.0);
        // Set after spawn so that "still dead" gets a new generation while its flags say dead.
        player->alive = player->spawned = c.alive;
        repair_dead_join_respawn(*connection);
        // The token is cleared in all three cases, even without a repair, so a second call has
        // nothing left to act on.
        EXPECT_FALSE(connection->join_death_token);
        EXPECT_EQ(connection->known_player_lives.contains(player->id), c.repaired);
    }
}

}  // namespace
}  // namespace kelvarn

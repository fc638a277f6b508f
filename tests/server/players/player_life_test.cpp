/*
 * Follows a Player from construction through spawn, death and respawn, on a server whose
 * io_context no test here runs. The fixture loads a map and registers players with the server and
 * their team; the tests then call spawn, die, disconnect or the send helpers and read the player's
 * public fields directly. Several tests depend on order: fields are spoiled between two spawns, so
 * that the value seen after the second one proves a reset and not an untouched default. The last
 * test checks the memory layout of the class instead of its behaviour.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"

namespace kelvarn {
namespace {

using test::EYE_Z;

// Players of a real server on the flat fallback map, reached through a peerless connection.
class PlayerLifeTest : public ::testing::Test {
  protected:
    PlayerLifeTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        server.world_manager->load_map("missing");
    }

    // The server's list shares ownership while the team receives a raw pointer, so the player must
    // stay in the list or in the returned handle for as long as the team may use it. A team id
    // without a record skips the team step, where at() would throw.
    PlayerPtr add(int id, int team = retail::TEAM1, int weapon = retail::RIFLE_TOOL) {
        auto player =
            std::make_shared<Player>(id, "p" + std::to_string(id), team, weapon, &connection);
        server.players.add(player);
        if (server.teams.contains(team)) server.teams.at(team).add_player(player.get());
        return player;
    }

    // Declaration order is initialisation order: the server takes its executor from io, and the
    // connection refers to the server, so neither may move up.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
};

// Guns are kept as given, while tools such as the spade and numbers such as -1 and 400 all turn
// into the rifle. The tool in hand follows the corrected weapon, not the argument.
TEST_F(PlayerLifeTest, ConstructorKeepsOnlyHitScanWeapons) {
    struct Case {
        int weapon;
        int expected;
    };
    for (const Case c : std::vector<Case>{{retail::SMG_TOOL, retail::SMG_TOOL},
                                          {retail::MG_TOOL, retail::MG_TOOL},
                                          {retail::RPG_TOOL, retail::RIFLE_TOOL},
                                          {retail::SPADE_TOOL, retail::RIFLE_TOOL},
                                          {retail::BLOCK_TOOL, retail::RIFLE_TOOL},
                                          {-1, retail::RIFLE_TOOL},
                                          {400, retail::RIFLE_TOOL}}) {
        const Player player(0, "p", retail::TEAM1, c.weapon, nullptr);
        EXPECT_EQ(player.weapon, c.expected) << c.weapon;
        EXPECT_EQ(player.tool, c.expected) << c.weapon;
        EXPECT_TRUE(player.tool_is_raw);
    }
}

// Construction hands out health and stocks but starts no life: alive and spawned stay false and
// the generation stays 0 until the first spawn.
TEST_F(PlayerLifeTest, NewPlayerIsNotAliveAndHoldsTheStartingStocks) {
    const PlayerPtr player = add(0);
    EXPECT_FALSE(player->alive);
    EXPECT_FALSE(player->spawned);
    EXPECT_EQ(player->death_time, 0.0);
    EXPECT_EQ(player->replication_generation, 0);
    EXPECT_EQ(player->health, 100);
    EXPECT_EQ(player->max_health, 100);
    EXPECT_EQ(player->block_color, 0x707070u);
    EXPECT_EQ(player->blocks, 200);  // the Soldier's start
    EXPECT_EQ(player->grenades, 2);
    EXPECT_EQ(player->rocket_turret_stock, 2);
    EXPECT_EQ(player->disguise_stock, 2);
    // at() throws on a missing key and so fails the test, where operator[] would quietly insert a
    // zero entry.
    EXPECT_EQ(player->oriented_stock.at(retail::RPG2_TOOL), 6);
    EXPECT_EQ(player->oriented_stock.at(retail::MOLOTOV_TOOL), 3);
    EXPECT_EQ(player->_last_damage_source_id, -1);
    // The text prints the raw team id, which is 2 for TEAM1.
    EXPECT_EQ(player->debug_text(), "Player(id=0, name='p0', team=2)");
}

TEST_F(PlayerLifeTest, EverySpawnRaisesTheGenerationAndRestartsTheLife) {
    const PlayerPtr player = add(3);
    player->spawn(100.5, 200.5, EYE_Z);
    EXPECT_EQ(player->replication_generation, 1);
    EXPECT_TRUE(player->alive);
    EXPECT_TRUE(player->spawned);
    EXPECT_EQ(player->position(), (Vec3{100.5, 200.5, EYE_Z}));
    // The spawn arguments name the eye, not the feet, so both accessors return the same point.
    EXPECT_EQ(player->eye(), player->position());

    player->die(nullptr, retail::FALL_KILL);
    // Makes sure there is a kill record to clear; without it, the check after the second spawn
    // would pass even if nothing was reset.
    ASSERT_TRUE(player->last_kill_action_data.has_value());
    // These values all differ from what the next spawn must leave behind, such as a maximum of 150
    // that has to return to 100.
    player->max_health = 150;
    player->spawn_protection_cap = 1.0;
    player->spawn_protection_cancelled = true;
    player->on_fire = true;
    player->pickup_id = 7;
    player->_teabagged_deaths.insert({1, 2.0});

    player->spawn(50.5, 60.5, EYE_Z);
    EXPECT_EQ(player->replication_generation, 2);
    EXPECT_FALSE(player->last_kill_action_data.has_value());
    EXPECT_EQ(player->health, 100);
    EXPECT_EQ(player->max_health, 100);
    EXPECT_FALSE(player->spawn_protection_cap.has_value());
    EXPECT_FALSE(player->spawn_protection_cancelled);
    EXPECT_FALSE(player->on_fire);
    EXPECT_FALSE(player->pickup_id.has_value());
    EXPECT_TRUE(player->_teabagged_deaths.empty());
    EXPECT_EQ(player->eye(), (Vec3{50.5, 60.5, EYE_Z}));
}

TEST_F(PlayerLifeTest, SpawnGivesABotADisplayedWeaponAndAHumanNoInput) {
    const PlayerPtr human = add(0);
    const PlayerPtr bot = add(1);
    // The bot flag has to be set before spawn, which chooses by it what to do with the input. The
    // human's two flags are raised first, so that finding idle input afterwards proves a reset.
    bot->is_bot = true;
    human->input.sprint = true;
    human->input.can_display_weapon = true;
    human->spawn(100.5, 100.5, EYE_Z);
    bot->spawn(110.5, 100.5, EYE_Z);
    EXPECT_EQ(human->input.movement_flags(), IDLE_INPUT_FLAGS);
    EXPECT_EQ(human->input.action_flags(), ActionFlags{});
    EXPECT_TRUE(bot->input.can_display_weapon);
}

TEST_F(PlayerLifeTest, SpawnRestartsStocksAndHoldsTheWeapon) {
    const PlayerPtr player = add(0, retail::TEAM1, retail::SMG_TOOL);
    player->spawn(100.5, 100.5, EYE_Z);
    player->blocks = 3;
    player->grenades = 0;
    // Grenades are counted twice, in the grenades field and in this table, and a spawn has to
    // restore both to 2.
    player->oriented_stock[retail::GRENADE_TOOL] = 0;
    player->rocket_turret_stock = 0;
    player->disguise_stock = 0;
    player->_launcher_rounds[retail::RPG_TOOL] = LauncherClip{0, 1.0};
    // Leaves the gun, so that the check of the tool shows spawn returning to it. The clip is
    // emptied after the switch, which therefore can't refill it.
    player->set_tool(retail::SPADE_TOOL, true);
    player->ammo_clip = 0;

    player->spawn(100.5, 100.5, EYE_Z);
    EXPECT_EQ(player->blocks, 200);
    EXPECT_EQ(player->grenades, 2);
    EXPECT_EQ(player->oriented_stock.at(retail::GRENADE_TOOL), 2);
    EXPECT_EQ(player->rocket_turret_stock, 2);
    EXPECT_EQ(player->disguise_stock, 2);
    EXPECT_TRUE(player->_launcher_rounds.empty());
    EXPECT_EQ(player->tool, retail::SMG_TOOL);
    EXPECT_TRUE(player->tool_is_raw);
    EXPECT_EQ(player->ammo_clip, weapons::find_weapon_profile(retail::SMG_TOOL)->clip_size);
}

TEST_F(PlayerLifeTest, SpawnTakesTheFirstJetpackOfTheLoadout) {
    const PlayerPtr player = add(0);
    player->loadout = {retail::BLOCK_TOOL, retail::JETPACK2, retail::JETPACK_NORMAL};
    player->spawn(100.5, 100.5, EYE_Z);
    EXPECT_EQ(player->jetpack_id, retail::JETPACK2);
    EXPECT_EQ(player->jetpack_fuel, 100.0);
    // With no pack in the loadout the id must fall to 0; a spawn that wrote the id only on finding
    // a pack would carry JETPACK2 into this life.
    player->loadout = {retail::BLOCK_TOOL};
    player->spawn(100.5, 100.5, EYE_Z);
    EXPECT_EQ(player->jetpack_id, 0);
}

TEST_F(PlayerLifeTest, SpawnPaintsPlayingTeamsInTheirColourAndLeavesSpectatorsAlone) {
    const PlayerPtr blue = add(0, retail::TEAM1);
    const PlayerPtr spectator = add(1, retail::TEAM_SPECTATOR);
    spectator->set_color(0x123456);
    blue->spawn(100.5, 100.5, EYE_Z);
    spectator->spawn(110.5, 100.5, EYE_Z);
    EXPECT_EQ(blue->block_color, server.teams.at(retail::TEAM1).color_int());
    EXPECT_EQ(spectator->block_color, 0x123456u);
}

TEST_F(PlayerLifeTest, SpawnStartsTheWalletUnderTheWalletRule) {
    server.config.game_rules.apply({{"RULE_CHARACTER_BLOCK_WALLETS", 0.5}});
    const PlayerPtr player = add(0);
    EXPECT_EQ(player->blocks, 200);  // the constructor ignores the rule
    player->spawn(100.5, 100.5, EYE_Z);
    EXPECT_EQ(player->blocks, 100);
}

TEST_F(PlayerLifeTest, SendHelpersWithoutAConnectionDoNothing) {
    // A null connection leaves the player without a server, and each call below has to notice that
    // before using one. Spawning must still complete, with the wallet and colour rules left out.
    Player player(0, "loner", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_EQ(player.get_server(), nullptr);
    packets::Restock restock;
    player.send_packet(restock);
    player.send(restock.generate());
    player.disconnect(2);
    player.spawn(10.5, 10.5, EYE_Z);
    EXPECT_TRUE(player.alive);
    EXPECT_EQ(player.replication_generation, 1);
    EXPECT_EQ(player.block_color, 0x707070u);  // no server, no team colour
}

TEST_F(PlayerLifeTest, DisconnectReachesThePeerlessConnection) {
    const PlayerPtr player = add(0);
    player->disconnect(11);
    EXPECT_EQ(connection.disconnect_reason, 11u);
}

// Every tick of every player reads these: they share at most two cache lines, and the large
// rings of the label histories lie behind the input side's counters, not between them and the
// rest of the input state.
TEST_F(PlayerLifeTest, TheFieldsEveryTickReadsLieTogether) {
    const PlayerPtr p = add(1);
    // Gives the byte offset of a member within the player. The parameter must stay a reference,
    // because the address of a copy would say nothing about the layout.
    const auto at = [&p](const auto& field) {
        return reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(p.get());
    };
    const auto begin = at(p->id);
    const auto end = at(p->profile_stats) + static_cast<std::ptrdiff_t>(sizeof(p->profile_stats));
    for (const auto field :
         {at(p->team), at(p->connection), at(p->is_bot), at(p->alive), at(p->spawned),
          at(p->on_fire), at(p->health), at(p->max_health), at(p->replication_generation),
          at(p->spawned_at), at(p->_lag_history)}) {
        EXPECT_GE(field, begin);
        EXPECT_LT(field, end);
    }
    // With 64-byte cache lines, 80 bytes that start at a multiple of 16 end within the second
    // line: from offset 48 they reach 128 exactly. A field added inside this span can break the
    // limit.
    EXPECT_LE(end - begin, 80);
    EXPECT_LT(at(p->input_frames_starvation_steps), at(p->_eye_history));
    EXPECT_LT(at(p->_eye_history), at(p->id));
}

}  // namespace
}  // namespace kelvarn

/*
 * Exercises what a living player can spend and get back: blocks, thrown and launched items,
 * magazines, jetpack fuel and the palette colour. The fixture spawns one Soldier, so each test
 * starts from the stocks of a fresh life and then sets fields by hand before calling a restock or
 * use method. Item use passes two gates, a cadence per tool and, for some launchers of human
 * players, a clip inferred from the time of the last shot. Since those methods take the time as an
 * argument, the tests step through reloads without waiting.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/base/clock.h"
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
// A monotonic origin far from zero so that gaps are exact differences.
constexpr double T0 = 1000.0;

// One live Soldier of a real server on the flat fallback map, reached through a peerless
// connection.
class PlayerStocksTest : public ::testing::Test {
  protected:
    PlayerStocksTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        server.world_manager->load_map("missing");
        player = std::make_shared<Player>(0, "p0", retail::TEAM1, retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        server.teams.at(retail::TEAM1).add_player(player.get());
        // Spawning comes after the player has joined the server and the team, because spawn reads
        // the wallet rule and the team colour through them.
        player->spawn(100.5, 100.5, EYE_Z);
    }

    // Changes the server's rule only; a wallet already handed out stays as it is until the next
    // spawn.
    void wallet_rule(double scale) {
        server.config.game_rules.apply({{"RULE_CHARACTER_BLOCK_WALLETS", scale}});
    }

    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    PlayerPtr player;
};

// --- block wallet ------------------------------------------------------------------------------

TEST_F(PlayerStocksTest, WalletBoundsFollowTheClassAndTheRuleRoundingHalfToEven) {
    struct Case {
        double scale;
        int class_id;
        std::int64_t start;
        std::int64_t maximum;
    };
    // Start and maximum are the class values times the scale. The UGCBUILDER shows the rounding:
    // its 1 block at scale 0.5 gives 0.5, which goes to the even 0, where rounding half up would
    // give 1.
    for (const Case c : std::vector<Case>{{1.0, retail::CLASS::SOLDIER, 200, 1000},
                                          {0.5, retail::CLASS::SOLDIER, 100, 500},
                                          {0.5, retail::CLASS::CLASSIC_SOLDIER, 12, 50},
                                          {0.5, retail::CLASS::UGCBUILDER, 0, 0},
                                          {1.0, retail::CLASS::UGCBUILDER, 1, 1},
                                          {2.0, retail::CLASS::ENGINEER, 4000, 6000},
                                          {1.0, retail::CLASS::MINER, 0, 1000},
                                          {2.0, retail::CLASS::MEDIC, 1800, 4000}}) {
        wallet_rule(c.scale);
        player->set_class_id(c.class_id);
        EXPECT_EQ(player->_block_wallet_start(), c.start) << c.scale << " " << c.class_id;
        EXPECT_EQ(player->_block_wallet_max(), c.maximum) << c.scale << " " << c.class_id;
        // Spawning must fill the wallet from the same start value, even where that is 0, as for
        // the MINER.
        player->spawn(100.5, 100.5, EYE_Z);
        EXPECT_EQ(player->blocks, c.start);
    }
}

TEST_F(PlayerStocksTest, AddBlocksStopsAtTheMaximum) {
    player->blocks = 990;
    player->add_blocks();
    EXPECT_EQ(player->blocks, 991);
    // 991 + 50 would be 1041, so the sum is cut to the Soldier's 1000.
    player->add_blocks(50);
    EXPECT_EQ(player->blocks, 1000);
    player->blocks = 10;
    // Adding this to 10 first and limiting afterwards would overflow a signed 64-bit integer,
    // which is undefined in C++. The method has to limit the amount without forming that sum.
    player->add_blocks(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(player->blocks, 1000);
    // A negative amount takes blocks away but stops at 0 instead of leaving a debt of 4000.
    player->add_blocks(-5000);
    EXPECT_EQ(player->blocks, 0);
}

TEST_F(PlayerStocksTest, RemoveBlockSpendsOneUnlessTheTeamBuildsForFree) {
    player->blocks = 1;
    EXPECT_TRUE(player->remove_block());
    EXPECT_EQ(player->blocks, 0);
    EXPECT_FALSE(player->remove_block());
    EXPECT_EQ(player->blocks, 0);
    // With free building the call succeeds on an empty wallet and spends nothing, so the count
    // stays 0 rather than falling to -1.
    server.teams.at(retail::TEAM1).infinite_blocks = true;
    EXPECT_TRUE(player->remove_block());
    EXPECT_EQ(player->blocks, 0);
}

TEST_F(PlayerStocksTest, BlockCrateFillsTheWalletOfTheLivingOnly) {
    // The MINER starts a life with 0 blocks and may hold 1000, so a full wallet here shows that
    // the crate goes by the maximum and not by the start.
    player->set_class_id(retail::CLASS::MINER);
    player->blocks = 40;
    player->restock_blocks();
    EXPECT_EQ(player->blocks, 1000);
    player->die();
    player->blocks = 40;
    player->restock_blocks();
    EXPECT_EQ(player->blocks, 40);
}

// --- restocks ----------------------------------------------------------------------------------

TEST_F(PlayerStocksTest, AmmoCrateTopsUpThrowablesBeyondTheLifeStart) {
    // The crate has its own ceilings: grenades reach 4 although a life starts with 2, molotovs
    // return to their starting 3, and a sticky stock of 3 gains just one. The separate grenades
    // field must follow the table.
    player->oriented_stock[retail::GRENADE_TOOL] = 0;
    player->oriented_stock[retail::MOLOTOV_TOOL] = 0;
    player->oriented_stock[retail::STICKY_GRENADE_TOOL] = 3;
    player->grenades = 0;
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(player->oriented_stock.at(retail::GRENADE_TOOL), 4);
    EXPECT_EQ(player->grenades, 4);
    EXPECT_EQ(player->oriented_stock.at(retail::MOLOTOV_TOOL), 3);
    EXPECT_EQ(player->oriented_stock.at(retail::STICKY_GRENADE_TOOL), 4);
}

TEST_F(PlayerStocksTest, AmmoCrateRefillsALauncherReserveAroundItsClip) {
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0));  // 4 -> 3
    // The crate reads the clip at the present; a last use ahead of it keeps the clip empty.
    player->_launcher_rounds[retail::RPG_TOOL] = LauncherClip{0, monotonic_seconds() + 3600.0};
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    // The stock counts loaded and spare rockets together. With an empty clip all 3 are spare,
    // which is already the most the reserve holds, so nothing is added.
    EXPECT_EQ(player->oriented_stock.at(retail::RPG_TOOL), 3);  // the reserve is full

    player->oriented_stock[retail::RPG_TOOL] = 2;  // one loaded, one in reserve
    // Without a record the clip counts as full. One of the 2 rockets is then loaded and one is
    // spare; filling the spares to 3 gives 4 in total.
    player->_launcher_rounds.clear();
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(player->oriented_stock.at(retail::RPG_TOOL), 4);
    EXPECT_TRUE(player->_launcher_rounds.empty());
}

TEST_F(PlayerStocksTest, TurretAndDisguiseStocksByRestockType) {
    EXPECT_EQ(player->rocket_turret_stock, 2);
    player->disguise_stock = 0;
    player->restock_ammo(packets::RESTOCK_SPAWN);
    EXPECT_EQ(player->rocket_turret_stock, 2);  // a respawned life holds the per-life 2
    EXPECT_EQ(player->disguise_stock, 2);
    player->rocket_turret_stock = 0;
    player->restock_ammo(packets::RESTOCK_SPAWN);
    EXPECT_EQ(player->rocket_turret_stock, 2);

    player->rocket_turret_stock = 1;
    player->disguise_stock = 0;
    // Turrets go from 1 to 3 and disguises from 0 to 3, so the crate fills to a ceiling of 3 and
    // doesn't add a fixed number.
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(player->rocket_turret_stock, 3);
    EXPECT_EQ(player->disguise_stock, 3);
    player->disguise_stock = 2;
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(player->disguise_stock, 3);
}

TEST_F(PlayerStocksTest, SpawnRestockResetsGunsAndEquipmentWhileTheCrateKeepsMagazines) {
    player->ammo_clip = 3;
    player->ammo_reserve = 0;
    player->oriented_stock[retail::GRENADE_TOOL] = 0;
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    // The crate adds spare rounds but leaves the three in the magazine, so the player still has to
    // reload.
    EXPECT_EQ(player->ammo_clip, 3);
    EXPECT_GT(player->ammo_reserve, 0);
    // Four grenades are more than a life starts with. The spawn restock sets stocks instead of
    // topping them up, so it has to lower this to 2.
    player->oriented_stock[retail::GRENADE_TOOL] = 4;
    player->restock_ammo(packets::RESTOCK_SPAWN);
    EXPECT_EQ(player->ammo_clip, 10);
    EXPECT_EQ(player->ammo_reserve, 30);
    EXPECT_EQ(player->oriented_stock.at(retail::GRENADE_TOOL), 2);
}

TEST_F(PlayerStocksTest, DeadPlayersAreNotRestocked) {
    // Death comes first and the stocks are emptied after it, so a restock that ignored alive would
    // show up as a count above 0. Both restock types are tried.
    player->die();
    player->oriented_stock[retail::GRENADE_TOOL] = 0;
    player->rocket_turret_stock = 0;
    player->restock_ammo(packets::RESTOCK_SPAWN);
    player->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(player->oriented_stock.at(retail::GRENADE_TOOL), 0);
    EXPECT_EQ(player->rocket_turret_stock, 0);
}

TEST_F(PlayerStocksTest, JetpackCrateRefillsOnlyAPack) {
    // An id of 0 means no pack, and then the fuel stays as it was, even when it is below 100.
    player->jetpack_id = 0;
    player->jetpack_fuel = 10.0;
    player->restock_jetpack();
    EXPECT_EQ(player->jetpack_fuel, 10.0);
    player->jetpack_id = retail::JETPACK_ENGINEER;
    player->restock_jetpack();
    EXPECT_EQ(player->jetpack_fuel, 100.0);
}

TEST_F(PlayerStocksTest, RestockPacketKeepsItsLayout) {
    packets::Restock packet;
    packet.player_id = 7;
    packet.type = packets::RESTOCK_JETPACK_CRATE;
    const packets::Bytes bytes = packet.generate();
    EXPECT_EQ(bytes, (packets::Bytes{69, 7, 6}));
    // The first byte, 69, identifies the packet and isn't part of what read() expects, so the
    // reader starts at the player id.
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::Restock back;
    back.read(reader);
    EXPECT_EQ(back.player_id, 7);
    EXPECT_EQ(back.type, 6);
    // Only the type byte, 6, is left here. A read that stored each field as it went would put that
    // 6 into player_id before running out of data, so the 7 below shows that nothing is stored
    // until the whole body has been read.
    packets::ByteReader short_body(std::span<const std::uint8_t>(bytes).subspan(2));
    EXPECT_THROW(back.read(short_body), packets::NoDataLeft);
    EXPECT_EQ(back.player_id, 7);  // unchanged by a failed read
}

// --- oriented items ----------------------------------------------------------------------------

TEST_F(PlayerStocksTest, RpgCadenceThenClipThenReload) {
    // The RPG clip holds one round, so two different gates refuse the next shot: first the
    // cadence, then the empty clip until the reload ends 1.8 seconds after the shot.
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0));
    EXPECT_FALSE(player->can_use_oriented_item(retail::RPG_TOOL, T0 + 0.5));   // cadence
    EXPECT_FALSE(player->can_use_oriented_item(retail::RPG_TOOL, T0 + 1.0));   // empty clip
    EXPECT_FALSE(player->consume_oriented_item(retail::RPG_TOOL, T0 + 1.79));  // still loading
    EXPECT_TRUE(player->can_use_oriented_item(retail::RPG_TOOL, T0 + 1.8));
    EXPECT_EQ(player->oriented_stock.at(retail::RPG_TOOL), 3);  // refusals spend nothing
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0 + 1.8));
    EXPECT_EQ(player->oriented_stock.at(retail::RPG_TOOL), 2);
}

TEST_F(PlayerStocksTest, Rpg2ReloadsOneRoundPerReloadTime) {
    // Shots 0.75 seconds apart pass the cadence and empty the clip of three.
    for (const double at : {T0, T0 + 0.75, T0 + 1.5}) {
        ASSERT_TRUE(player->consume_oriented_item(retail::RPG2_TOOL, at)) << at;
    }
    const double last = T0 + 1.5;
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG2_TOOL, last + 1.0), 0);
    // The reload counts from the last shot: the first round is in after 1.4 seconds and each
    // further one a second later, at 2.4 and 3.4. After that the clip stays at 3 however long the
    // wait.
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG2_TOOL, last + 1.4), 1);
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG2_TOOL, last + 2.4), 2);
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG2_TOOL, last + 3.4), 3);
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG2_TOOL, last + 30.0), 3);
    EXPECT_FALSE(player->can_use_oriented_item(retail::RPG2_TOOL, last + 1.0));
    EXPECT_TRUE(player->can_use_oriented_item(retail::RPG2_TOOL, last + 1.4));
}

TEST_F(PlayerStocksTest, ClipModelAppliesOnlyToReloadingLaunchersOfHumans) {
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG_TOOL, T0), 1);  // nothing recorded
    // No value means that the clip model doesn't apply to this tool, which differs from 0, an
    // empty clip that refuses the shot.
    EXPECT_EQ(player->_inferred_launcher_clip(retail::GRENADE_TOOL, T0), std::nullopt);
    EXPECT_EQ(player->_inferred_launcher_clip(retail::SNOWBLOWER_TOOL, T0), std::nullopt);
    player->is_bot = true;
    EXPECT_EQ(player->_inferred_launcher_clip(retail::RPG_TOOL, T0), std::nullopt);
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0));
    // A human would wait until 1.8 seconds here. For a bot the clip is neither consulted nor
    // recorded, which leaves the cadence and the stock.
    EXPECT_TRUE(player->can_use_oriented_item(retail::RPG_TOOL, T0 + 0.7));  // cadence only
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0 + 0.7));
    EXPECT_TRUE(player->_launcher_rounds.empty());
}

TEST_F(PlayerStocksTest, ThrowablesStopAtAnEmptyStockAndMirrorGrenades) {
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(player->consume_oriented_item(retail::GRENADE_TOOL, T0 + i));
    }
    EXPECT_EQ(player->grenades, 0);
    // Ten seconds is far beyond the cadence, so it is the empty stock that refuses.
    EXPECT_FALSE(player->can_use_oriented_item(retail::GRENADE_TOOL, T0 + 10));
    EXPECT_FALSE(player->consume_oriented_item(retail::GRENADE_TOOL, T0 + 10));
    EXPECT_EQ(player->oriented_stock.at(retail::GRENADE_TOOL), 0);
}

TEST_F(PlayerStocksTest, CadenceCountsFromTheLaterOfNowAndTheLastDueTime) {
    ASSERT_TRUE(player->consume_oriented_item(retail::GRENADE_TOOL, T0));  // due T0 + 0.5
    EXPECT_FALSE(player->can_use_oriented_item(retail::GRENADE_TOOL, T0 + 0.44));
    ASSERT_TRUE(player->consume_oriented_item(retail::GRENADE_TOOL, T0 + 0.46));  // in grace
    // The next due time is the later of now and the old due time, plus 0.5: max(0.46, 0.5) + 0.5 =
    // 1.0. Counting from the actual use would give 0.96, and a client could gain time with each
    // slightly early throw.
    EXPECT_DOUBLE_EQ(player->_oriented_next_use.at(retail::GRENADE_TOOL), T0 + 1.0);
}

TEST_F(PlayerStocksTest, SnowblowersSpendTheWallet) {
    player->blocks = 1;
    ASSERT_TRUE(player->consume_oriented_item(retail::SNOWBLOWER_TOOL, T0));
    EXPECT_EQ(player->blocks, 0);
    // The cadence has long passed, so the refusal comes from the wallet. The UGC tool on the next
    // line works with the same empty wallet.
    EXPECT_FALSE(player->can_use_oriented_item(retail::SNOWBLOWER_TOOL, T0 + 10));
    EXPECT_TRUE(player->consume_oriented_item(retail::UGC_SNOWBLOWER_TOOL, T0 + 10));
    server.teams.at(retail::TEAM1).infinite_blocks = true;
    ASSERT_TRUE(player->consume_oriented_item(retail::SNOWBLOWER_TOOL, T0 + 20));
    EXPECT_EQ(player->blocks, 0);
}

TEST_F(PlayerStocksTest, ToolsWithoutAStockRowAreLimitedByCadenceAlone) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(player->consume_oriented_item(retail::UGC_RPG2_TOOL, T0 + i)) << i;
    }
    // Using such a tool mustn't create a stock entry either, because an entry of 0 would read as
    // an empty stock from then on.
    EXPECT_FALSE(player->oriented_stock.contains(retail::UGC_RPG2_TOOL));
}

TEST_F(PlayerStocksTest, LauncherReloadIsRelayedOnlyWhenTheClipCanGrow) {
    // The relay check takes no tool argument and goes by the tool in hand, so each part of this
    // test has to switch first.
    player->set_tool(retail::RPG_TOOL, true);
    const double now = monotonic_seconds();
    EXPECT_FALSE(player->launcher_reload_relayable(now));  // full clip
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, now));
    EXPECT_TRUE(player->launcher_reload_relayable(now + 0.1));
    // The clip is still empty, but with no rocket left it can't grow, and so the reload isn't
    // relayed.
    player->oriented_stock[retail::RPG_TOOL] = 0;
    EXPECT_FALSE(player->launcher_reload_relayable(now + 0.1));  // nothing to load
    player->set_tool(retail::GRENADE_TOOL, true);
    EXPECT_FALSE(player->launcher_reload_relayable(now + 0.1));
    player->set_tool(retail::UGC_DRILLGUN_TOOL, true);
    ASSERT_TRUE(player->consume_oriented_item(retail::UGC_DRILLGUN_TOOL, now));
    EXPECT_TRUE(player->launcher_reload_relayable(now + 0.1));  // no stock row: the clip alone
}

TEST_F(PlayerStocksTest, SpawnForgetsClipsAndCadence) {
    ASSERT_TRUE(player->consume_oriented_item(retail::RPG_TOOL, T0));
    player->spawn(100.5, 100.5, EYE_Z);
    EXPECT_TRUE(player->_launcher_rounds.empty());
    EXPECT_TRUE(player->_oriented_next_use.empty());
    // Only 0.1 seconds after the shot, both the cadence and the 1.8 second reload would still
    // refuse if the old life's records had survived.
    EXPECT_TRUE(player->can_use_oriented_item(retail::RPG_TOOL, T0 + 0.1));
}

// --- palette colour ----------------------------------------------------------------------------

TEST_F(PlayerStocksTest, PaletteColourIsMaskedAndTeamColoured) {
    player->set_color(0xFF123456);
    EXPECT_EQ(player->block_color, 0x123456u);
    // Each channel is cut to its low 8 bits and not clamped: 300 becomes 44 (0x2C), 17 stays 0x11
    // and -1 becomes 0xFF, which packs to 0x2C11FF. Clamping would give 0xFF1100.
    server.teams.at(retail::TEAM1).color = {300, 17, -1};
    EXPECT_EQ(player->reset_block_color_for_spawn(), 0x2C11FFu);
    EXPECT_EQ(player->block_color, 0x2C11FFu);
    // Without a team record there is no colour to take, so the reset keeps and returns the
    // player's present one.
    player->team = retail::TEAM_NEUTRAL;  // no team record
    player->set_color(0xABCDEF);
    EXPECT_EQ(player->reset_block_color_for_spawn(), 0xABCDEFu);
}

}  // namespace
}  // namespace kelvarn

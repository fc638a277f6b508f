// The action gateway on a real server over the flat map: every bot action meets the same
// services as a client's packet.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "modes/base_mode.h"
#include "modes/demolition_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "server/bots/senses/action_gateway.h"
#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/construction_safety.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

// Height falls as z grows, so this is the empty cell resting on the ground, where a new block has
// support.
constexpr int AIR_Z = world::FLAT_MAP_GROUND_Z - 1;
using test::EYE_Z;

// Gives each test a gateway over the base fixture's server and one live bot, id 3, standing in
// column (100, 100). Tests place blocks along y 100 from x 101 on, clear of the bot's body.
class ActionGatewayTest : public test::FlatServerTest {
  protected:
    ActionGatewayTest() : gateway(server) { bot = add_bot(3, retail::TEAM1, 100.5, 100.5); }
    // Takes out blocks left by a test, from the ground cell up to three cells above it. The
    // longest line reaches x 164, inside the box. A test that builds outside these bounds has to
    // widen them.
    ~ActionGatewayTest() override {
        world::WorldManager& world = *server.world_manager;
        for (int x = 90; x <= 180; ++x)
            for (int y = 90; y <= 110; ++y)
                for (int z = AIR_Z - 3; z <= AIR_Z; ++z)
                    if (world.get_solid(x, y, z)) world.set_block(x, y, z, false);
    }

    PlayerPtr add_bot(int id, int team, double x, double y) {
        PlayerPtr player = add_player(id, team);
        player->is_bot = true;
        player->bot_generation = 1;
        player->loadout = {retail::RIFLE_TOOL, retail::SPADE_TOOL, retail::BLOCK_TOOL};
        player->spawn(x, y, EYE_Z);
        // Set after spawn, so the stock is exactly 64 whatever spawn itself hands out. The line
        // test depends on that number.
        player->blocks = 64;
        return player;
    }

    static BotAction block_at(double x, double y, double z) {
        BotAction action;
        action.kind = BotActionKind::BUILD;
        action.position = Vector3{x, y, z};
        return action;
    }

    std::size_t commit() {
        // Puts the bot's applied input well ahead of the server loop, so a queued build is not
        // held back waiting for the bot's input to catch up.
        bot->last_applied_input_loop = server.loop_count + 100;
        return server.world_mutations->commit_ready();
    }
    bool solid(int x, int y, int z) { return server.world_manager->get_solid(x, y, z); }

    BotActionGateway gateway;
    PlayerPtr bot;
};

TEST(ActionGatewayValues, SeedsRoundingAndQuarterTurns) {
    // Both values fit first * 1103515245 + second * 12345 kept to 31 bits: 1000 and 3 give
    // 1103515282035, which leaves 1856170611. The seed must stay reproducible, so a change in this
    // arithmetic shows up here.
    EXPECT_EQ(bot_shot_seed(1000, 3), 1856170611);
    EXPECT_EQ(bot_shot_seed(0, 1), 12345);
    // Halves go to the even neighbour, so 10.5 falls to 10 while 11.5 rises to 12. A value that is
    // not a number gives an empty result, not a cell.
    EXPECT_EQ(round_cell(10.5), 10);
    EXPECT_EQ(round_cell(11.5), 12);
    EXPECT_EQ(round_cell(-0.5), 0);
    EXPECT_FALSE(round_cell(std::nan("")));
    // 3 pi / 4 is 1.5 quarter turns, and the half goes to the even 2. For -pi / 2 the result is
    // -1, which wraps to 3.
    EXPECT_EQ(prefab_quarter_turn(3 * std::numbers::pi / 4), 2);
    EXPECT_EQ(prefab_quarter_turn(-std::numbers::pi / 2), 3);
    EXPECT_EQ(oriented_launch_speed(13), 150.0);
    EXPECT_FALSE(oriented_launch_speed(5));
    EXPECT_EQ(charge_radius(21), 8.0);
    EXPECT_EQ(charge_radius(20), 6.0);
    EXPECT_EQ(charge_radius(59), 8.0);
}

TEST_F(ActionGatewayTest, OnlyALiveBotInItsOwnSlotActs) {
    const BotAction build = block_at(101, 100, AIR_Z);
    // The id now belongs to another player object.
    PlayerPtr stranger =
        std::make_shared<Player>(3, "other", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    // The slot keeps id 3 but now holds a different object, so a lookup by id alone would let the
    // replaced bot act. The gateway has to compare the player object itself.
    server.players.remove(3);
    server.players.add(stranger);
    EXPECT_FALSE(gateway.execute(*bot, build));
    EXPECT_EQ(bot->blocks, 64);
    EXPECT_FALSE(solid(101, 100, AIR_Z));
    server.players.remove(3);
    // The bot gets its slot back, so the refusals that follow come from its own state and not from
    // the slot.
    server.players.add(bot);

    bot->alive = false;
    for (BotActionKind kind : {BotActionKind::NONE, BotActionKind::BUILD, BotActionKind::FIRE}) {
        BotAction action = build;
        action.kind = kind;
        EXPECT_FALSE(gateway.execute(*bot, action)) << to_string(kind);
    }
    bot->alive = true;
    BotAction mine;
    mine.kind = BotActionKind::MINE;
    EXPECT_FALSE(gateway.execute(*bot, mine));
    bot->is_bot = false;
    EXPECT_FALSE(gateway.execute(*bot, build)) << "a human never acts through the gateway";
}

TEST_F(ActionGatewayTest, BlockCadenceComesBeforeAnyReservation) {
    // The stamp is back-dated instead of sleeping. 0.09 s is refused and 0.11 s accepted, which
    // puts the limit between them.
    bot->_last_block_build_at = monotonic_seconds() - 0.09;
    EXPECT_FALSE(gateway.execute(*bot, block_at(101, 100, AIR_Z)));
    // A build refused by the cadence must not leave a claim on the cell, since nothing would
    // follow to use it.
    EXPECT_EQ(server.construction->active_count(), 0u);
    bot->_last_block_build_at = monotonic_seconds() - 0.11;
    EXPECT_TRUE(gateway.execute(*bot, block_at(101, 100, AIR_Z)));
    EXPECT_EQ(bot->tool, retail::BLOCK_TOOL);
    EXPECT_EQ(server.construction->active_count(), 1u) << "the accepted build keeps its claim";
    commit();
    EXPECT_TRUE(solid(101, 100, AIR_Z));
}

// In demolition a bot rebuilding a lost cell of its own base takes no construction claim (the
// mode's repair rules judge it); any other block, an enemy base's included, is claimed.
TEST_F(ActionGatewayTest, RepairingItsOwnDemolitionBaseTakesNoConstructionClaim) {
    server.mode = modes::get_mode_class("dem")->create(server);
    // A reference cast throws if the registry returns another class, so the test stops here
    // instead of running against the wrong mode.
    auto& dem = dynamic_cast<DemolitionMode&>(*server.mode);
    ASSERT_EQ(dem.mode_code, "dem");
    dem.destroyed_cells[retail::TEAM1] = {{101, 100, AIR_Z}};
    dem.destroyed_cells[retail::TEAM2] = {{103, 100, AIR_Z}};
    struct Case {
        int x;
        bool claimed;
        const char* why;
    };
    for (const Case& c :
         {Case{101, false, "its own lost cell"}, Case{103, true, "the enemy's lost cell"},
          Case{105, true, "an ordinary cell"}}) {
        // Clears the time of the last build, so the block cadence cannot refuse a case that is
        // about claims.
        bot->_last_block_build_at.reset();
        // Accepted builds keep their claims, so each case measures the increase and not the total.
        const std::size_t before = server.construction->active_count();
        EXPECT_TRUE(gateway.execute(*bot, block_at(c.x, 100, AIR_Z))) << c.why;
        EXPECT_EQ(server.construction->active_count() - before, c.claimed ? 1u : 0u) << c.why;
    }
    // The same mode class running under another code exempts nothing.
    dem.mode_code = "tdm";
    // The cell is listed as lost by the bot's own team, just like x 101 above, so the mode code is
    // the only thing that can make the claim necessary.
    dem.destroyed_cells[retail::TEAM1].insert({107, 100, AIR_Z});
    bot->_last_block_build_at.reset();
    const std::size_t before = server.construction->active_count();
    EXPECT_TRUE(gateway.execute(*bot, block_at(107, 100, AIR_Z)));
    EXPECT_EQ(server.construction->active_count() - before, 1u) << "only in demolition itself";
}

TEST_F(ActionGatewayTest, APaletteArgumentRecoloursOnlyUnderTheColourPicker) {
    bot->set_color(0x112233);
    struct Case {
        const char* argument;
        bool picker;
        std::uint32_t colour;
    };
    // The cases share one bot and build on each other: the first two must leave the starting
    // colour in place, so one added after the third starts from a changed colour.
    const Case cases[] = {
        {"rgb:00ff00", false, 0x112233},  // the rule is off: the current colour
        {"rgb:zz", true, 0x112233},       // not hexadecimal: ignored
        {"rgb:00ff00", true, 0x00FF00},
        {"rgb:1ff0000", true, 0xFF0000},  // masked to 24 bits
    };
    int x = 101;
    // Every build uses a new cell, x 101 to 104, because an occupied one could refuse the build
    // for a reason unrelated to colour.
    for (const Case& c : cases) {
        server.config.game_rules.apply({{"RULE_ENABLE_COLOUR_PICKER", c.picker}});
        BotAction build = block_at(x++, 100, AIR_Z);
        build.argument = c.argument;
        bot->_last_block_build_at.reset();
        EXPECT_TRUE(gateway.execute(*bot, build)) << c.argument;
        EXPECT_EQ(bot->block_color & 0xFFFFFFu, c.colour) << c.argument;
    }
}

TEST_F(ActionGatewayTest, ALineAtTheLimitGoesOutWholeAndOneBeyondItIsRefused) {
    BotAction line;
    line.kind = BotActionKind::BUILD_LINE;
    line.position = Vector3{101, 100, AIR_Z};
    // Both ends count, so 101 to 165 is 165 - 101 + 1 = 65 cells, one more than the bot has
    // blocks. The line is refused whole, with nothing spent, claimed or queued.
    line.end_position = Vector3{165, 100, AIR_Z};  // 65 cells
    EXPECT_FALSE(gateway.execute(*bot, line));
    EXPECT_EQ(bot->blocks, 64);
    EXPECT_EQ(server.construction->active_count(), 0u);
    EXPECT_EQ(server.world_mutations->pending_count(), 0u);

    line.end_position = Vector3{164.4, 100.2, AIR_Z};  // rounds to 64 cells
    ASSERT_TRUE(gateway.execute(*bot, line));
    // The blocks are paid when the line is accepted, before the commit puts them into the world.
    EXPECT_EQ(bot->blocks, 0);
    EXPECT_EQ(server.world_mutations->pending_count(), 1u) << "one BlockLine request";
    EXPECT_EQ(commit(), 1u);
    EXPECT_TRUE(solid(101, 100, AIR_Z));
    EXPECT_TRUE(solid(164, 100, AIR_Z));
}

TEST_F(ActionGatewayTest, ARefusedBuildReleasesItsReservation) {
    // A cell inside the bot's own body: reserved for a moment, refused by combat's body check
    // or by the reservation itself; either way nothing stays claimed.
    EXPECT_FALSE(gateway.execute(*bot, block_at(100, 100, AIR_Z)));
    EXPECT_EQ(server.construction->active_count(), 0u);
    EXPECT_EQ(bot->blocks, 64);
}

TEST_F(ActionGatewayTest, ExplosiveGateKeepsChargesAwayFromTeammates) {
    // The teammate stands exactly where the bot does, so an offset along x is the distance to
    // both, and the limit lies at 9.5.
    PlayerPtr mate = add_bot(4, retail::TEAM1, 100.5, 100.5);
    // Dynamite radius 8 plus 1.5: a teammate at 9.4 blocks refuses, at 9.6 it passes.
    EXPECT_FALSE(gateway.explosive_gate(*bot, 21, {100.5 + 9.4, 100.5, EYE_Z}));
    EXPECT_TRUE(gateway.explosive_gate(*bot, 21, {100.5 + 9.6, 100.5, EYE_Z}));
    mate->alive = false;
    EXPECT_TRUE(gateway.explosive_gate(*bot, 21, {100.5 + 1.0, 100.5, EYE_Z}))
        << "the placing bot itself and dead teammates do not count";
    EXPECT_FALSE(gateway.explosive_gate(*bot, 15, {120, 100, EYE_Z})) << "no charge radius";
    // Comparisons with NaN are false, so a distance check alone could let this position through;
    // it has to be refused explicitly.
    EXPECT_FALSE(gateway.explosive_gate(*bot, 21, {std::nan(""), 100, EYE_Z}));
}

TEST_F(ActionGatewayTest, LaunchLaneRefusesNearTargetsAndTeammatesOnTheLine) {
    PlayerPtr mate = add_bot(4, retail::TEAM1, 120.5, 101.5);
    const Vector3 eye{bot->eye_x, bot->eye_y, bot->eye_z};
    const Vector3 east{1, 0, 0};
    // A teammate's eye 1.0 block beside the line 20 blocks ahead.
    EXPECT_FALSE(gateway.launch_lane_clear(*bot, eye, east, 4.0, std::nullopt));
    // Now the teammate is also only 0.5 beside the line, closer than before, yet passes because he
    // is behind the launch point.
    mate->set_position(100.0, 101.0, EYE_Z);  // 0.5 behind the eye
    EXPECT_TRUE(gateway.launch_lane_clear(*bot, eye, east, 4.0, std::nullopt));
    // A direct target nearer than the blast radius plus 3.
    EXPECT_FALSE(
        gateway.launch_lane_clear(*bot, eye, east, 4.0, Vector3{eye.x + 6.9, eye.y, eye.z}));
    EXPECT_TRUE(
        gateway.launch_lane_clear(*bot, eye, east, 4.0, Vector3{eye.x + 30.0, eye.y, eye.z}));
    const int tool = bot->tool;
    BotAction rocket;
    rocket.kind = BotActionKind::ORIENTED;
    rocket.tool_id = 12;
    rocket.end_position = Vector3{eye.x + 2.0, eye.y, eye.z};
    // The bot owns the tool and faces the target, and the teammate is still behind it, so the
    // target 2 blocks away is what remains to refuse the launch.
    bot->loadout.push_back(12);
    bot->set_orientation_vector(1, 0, 0);
    EXPECT_FALSE(gateway.execute(*bot, rocket));
    EXPECT_EQ(bot->tool, tool) << "an unsafe launch never changes the held tool";
}

TEST_F(ActionGatewayTest, AShotAtOpenSkySpendsAmmunitionAndStrikesNothing) {
    bot->set_tool(retail::RIFLE_TOOL, true);
    bot->set_orientation_vector(0.0, 0.0, -1.0);
    for (int i = 0; i < 3; ++i) bot->simulate_tick(server.tick_interval);
    // Read after the ticks, so that the difference below is the shot alone.
    const int clip = bot->ammo_clip;
    BotAction fire;
    fire.kind = BotActionKind::FIRE;
    fire.tool_id = retail::RIFLE_TOOL;
    // False here means that nothing was struck, not that nothing happened: the round is still
    // spent. Callers cannot take a false result as free of side effects.
    EXPECT_FALSE(gateway.execute(*bot, fire));
    EXPECT_EQ(bot->ammo_clip, clip - 1);
}

}  // namespace
}  // namespace kelvarn::bots

namespace kelvarn::bots {
namespace {

// A mode whose tool check throws something that is no std::exception, as a hook written
// against another convention may.
class ThrowingToolMode : public BaseMode {
  public:
    // It has no base class, so a handler for std::exception would miss it; only a catch-all
    // handler stops it.
    struct Broken {};
    explicit ThrowingToolMode(KelvarnServer& server) : BaseMode(server) {}
    std::optional<bool> allows_equipped_tool(const Player&, int) const override { throw Broken{}; }
};

TEST_F(ActionGatewayTest, AnythingThrownDuringAnActionFailsItClosed) {
    test::LogCapture capture;
    server.mode = std::make_unique<ThrowingToolMode>(server);
    // The bot must own the tool, or the action could be refused before the mode's throwing check
    // is reached.
    bot->loadout.push_back(retail::DISGUISE_TOOL);
    BotAction disguise;
    disguise.kind = BotActionKind::DEPLOY;
    disguise.tool_id = retail::DISGUISE_TOOL;
    // Starts as true, so the false checked below must come from the gateway's return value.
    bool accepted = true;
    EXPECT_NO_THROW(accepted = gateway.execute(*bot, disguise));
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(bot->disguised);
    EXPECT_EQ(capture.count("Bot action failed closed: player=3 kind=deploy tool=64"), 1u);
    // Removes the throwing mode before teardown, so its hook cannot be called from there.
    server.mode.reset();
}

}  // namespace
}  // namespace kelvarn::bots

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "modes/diamond_mine_mode.h"
#include "server/base/clock.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

constexpr int TEAM1 = retail::TEAM1;
constexpr int TEAM2 = retail::TEAM2;
constexpr int G = world::FLAT_MAP_GROUND_Z;

class DiamondMineOnFlatGround : public FlatServerTest {
  protected:
    ~DiamondMineOnFlatGround() override {
        server.mode.reset();
        server.entity_registry.clear();
    }
    DiamondMineMode& start() {
        auto mode = std::make_unique<DiamondMineMode>(server);
        DiamondMineMode& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }
    PlayerPtr digger(int id, int team) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        player->set_position(200.5, 200.5, G - 2.25);
        return player;
    }
    void dig(DiamondMineMode& mode, const PlayerPtr& player, bool mined, int cells = 1) {
        std::vector<CellTriple> removed;
        for (int i = 0; i < cells; ++i) removed.push_back({200 + i, 200, G - 1});
        run_awaitable(io, mode.on_blocks_destroyed(player, removed, mined));
    }
};

TEST_F(DiamondMineOnFlatGround, AMapWithoutDropOffsPlaysOnThreeCorridorZonesOneOpen) {
    DiamondMineMode& mode = start();
    ASSERT_EQ(mode.dropoffs.size(), 3u);
    ASSERT_EQ(mode.active_dropoffs.size(), 1u);
    EXPECT_TRUE(mode.dropoffs[0].active);
    EXPECT_FALSE(mode.dropoffs[1].active);
    EXPECT_EQ(mode.score_limit, 15);
    EXPECT_EQ(mode.map_vote_trigger_score(), 12);
    EXPECT_EQ(mode.max_active_diamonds, 2);
}

TEST_F(DiamondMineOnFlatGround, OnlyDiggingUncoversDiamondsAndTheGuaranteeMakesItCertain) {
    DiamondMineMode& mode = start();
    const auto player = digger(0, TEAM1);
    mode._mined_since_discovery = 299;
    dig(mode, player, false);  // an explosion never counts
    EXPECT_TRUE(mode.ground_diamonds.empty());
    EXPECT_EQ(mode._mined_since_discovery, 299);
    dig(mode, player, true);
    ASSERT_EQ(mode.ground_diamonds.size(), 1u);
    const GroundDiamond& diamond = mode.ground_diamonds.begin()->second;
    EXPECT_EQ(diamond.position, (std::array<double, 3>{200.5, 200.5, G - 0.5}));
    EXPECT_EQ(player->score, 10);
    const auto entity = server.entity_registry.get(diamond.entity_id);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->type, retail::DIAMOND_PICKUP);
    // The next discovery waits its time, even when overdue.
    mode._mined_since_discovery = 1000;
    mode.ground_diamonds.clear();
    dig(mode, player, true);
    EXPECT_TRUE(mode.ground_diamonds.empty());
}

TEST_F(DiamondMineOnFlatGround, ACashInScoresAndTheWinningCountEndsTheRound) {
    server.config.mode_settings["dia"] = ConfigTable{{"score_limit", std::int64_t{2}}};
    DiamondMineMode& mode = start();
    EXPECT_EQ(mode.score_limit, 2);
    const auto player = digger(0, TEAM1);
    const auto centre = mode.dropoffs[mode.active_dropoffs[0]].zone.center;
    for (int round = 1; round <= 2; ++round) {
        mode._next_discovery_at = 0.0;
        mode._mined_since_discovery = 300;
        player->set_position(200.5, 200.5, G - 2.25);
        dig(mode, player, true);
        ASSERT_EQ(mode.ground_diamonds.size(), 1u) << round;
        const auto at = mode.ground_diamonds.begin()->second.position;
        player->set_position(at[0], at[1], G - 2.25);
        tick();
        ASSERT_TRUE(mode.carriers.contains(player->id)) << round;
        EXPECT_EQ(player->pickup_id, retail::DIAMOND_PICKUP);
        const auto& open = mode.dropoffs[mode.active_dropoffs[0]].zone.center;
        player->set_position(open[0], open[1], open[2]);
        tick();
        EXPECT_FALSE(mode.carriers.contains(player->id)) << round;
        EXPECT_EQ(server.teams.at(TEAM1).score, round);
    }
    // Each capacity-1 drop-off was replaced after its cash-in: the first two alternate.
    EXPECT_NE(centre, mode.dropoffs[mode.active_dropoffs[0]].zone.center);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
}

TEST_F(DiamondMineOnFlatGround, ADroppedDiamondWaitsAndIsCashedInLooseInsideAnOpenDropOff) {
    DiamondMineMode& mode = start();
    const auto player = digger(0, TEAM2);
    mode._mined_since_discovery = 300;
    dig(mode, player, true);
    const auto at = mode.ground_diamonds.begin()->second.position;
    player->set_position(at[0], at[1], G - 2.25);
    tick();
    ASSERT_TRUE(mode.carriers.contains(player->id));
    // Refused when too far; a drop next to him puts a diamond down that nobody takes at once.
    const auto here = player->position();
    EXPECT_EQ(run_awaitable(
                  io, mode.handle_drop_pickup(player, {here[0] + 6, here[1], here[2]}, {0, 0, 0})),
              std::optional<bool>(true));
    EXPECT_TRUE(mode.carriers.contains(player->id));
    EXPECT_EQ(run_awaitable(io, mode.handle_drop_pickup(player, here, {0, 0, 0})),
              std::optional<bool>(true));
    ASSERT_EQ(mode.ground_diamonds.size(), 1u);
    tick();
    EXPECT_EQ(mode.ground_diamonds.size(), 1u);  // within its pickup delay
    EXPECT_FALSE(mode.carriers.contains(player->id));

    // Carried into the open drop-off and dropped there: cashed in for the dropper's team.
    mode.ground_diamonds.begin()->second.pickup_after = 0.0;
    tick();
    ASSERT_TRUE(mode.carriers.contains(player->id));
    const auto& open = mode.dropoffs[mode.active_dropoffs[0]].zone;
    const std::int64_t before = player->score;
    mode.loose_cash_in = true;
    player->set_position(open.center[0], open.center[1], open.center[2]);
    run_awaitable(io, mode.on_player_team_change(player, TEAM2, TEAM1));
    EXPECT_TRUE(mode.ground_diamonds.empty());
    EXPECT_EQ(server.teams.at(TEAM2).score, 1);
    EXPECT_EQ(player->score, before);  // a loose cash-in pays nobody
}

// A setting of the mode's table that is no number fails the construction; false and a
// missing key fall to the rule and the built-in default.
TEST_F(DiamondMineOnFlatGround, ASettingThatIsNoNumberFailsTheConstruction) {
    for (const char* key : {"score_limit", "max_active_bases", "max_active_diamonds",
                            "diamond_lifetime", "discovery_guarantee_blocks", "time_limit"}) {
        server.config.mode_settings["dia"] = ConfigTable{{key, std::string("lots")}};
        EXPECT_THROW(DiamondMineMode{server}, std::runtime_error) << key;
    }
    server.config.mode_settings["dia"] =
        ConfigTable{{"score_limit", false}, {"diamond_lifetime", std::string("30")}};
    const DiamondMineMode mode(server);
    EXPECT_EQ(mode.score_limit, 15);
    EXPECT_EQ(mode.diamond_lifetime, 30.0);
}

TEST_F(DiamondMineOnFlatGround, ADiamondExpiresAfterItsLifetime) {
    DiamondMineMode& mode = start();
    const auto player = digger(0, TEAM1);
    mode._mined_since_discovery = 300;
    dig(mode, player, true);
    ASSERT_EQ(mode.ground_diamonds.size(), 1u);
    const int id = mode.ground_diamonds.begin()->first;
    player->set_position(10, 10, G - 2.25);
    mode.ground_diamonds.begin()->second.expires_at = wall_clock_seconds() - 0.1;
    tick();
    EXPECT_TRUE(mode.ground_diamonds.empty());
    EXPECT_EQ(server.entity_registry.get(id), nullptr);
}

}  // namespace
}  // namespace kelvarn::test

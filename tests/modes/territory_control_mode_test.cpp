// Territory control driven capture tick by capture tick on the flat map: the HUD arithmetic, the
// five corridor territories and their start, captures by head count with their awards, contests,
// a stalled loop, the settings, the spread of authored territories and the win by owning all.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modes/territory_control_mode.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
constexpr int NEUTRAL = retail::TEAM_NEUTRAL;

// The table holds one rate for each head count from 0 to 16. Up to five players each extra one
// adds 0.75, up to ten 0.6 and up to fifteen 0.4, after which the rate stays at 9.0. A negative
// count gives 0.0, like an empty territory.
TEST(TerritoryControlRules, CaptureRateByHeadCountLettersAndTheHudView) {
    const std::vector<double> rates{0.0, 1.0, 1.75, 2.5, 3.25, 4.0, 4.6, 5.2, 5.8,
                                    6.4, 7.0, 7.4,  7.8, 8.2,  8.6, 9.0, 9.0};
    for (int players = 0; players <= 16; ++players)
        EXPECT_NEAR(tc_capture_percent_per_tick(players), rates[players], 1e-12) << players;
    EXPECT_EQ(tc_capture_percent_per_tick(-3), 0.0);
    // Indexes 0 to 9 map to letters. From index 10 on the name is the one-based number, hence "11"
    // and not "10".
    EXPECT_EQ(territory_name(0), "A");
    EXPECT_EQ(territory_name(9), "J");
    EXPECT_EQ(territory_name(10), "11");

    struct Case {
        int owner;
        double progress;
        int attacker;
        int attacked_by;
        double amount;
    };
    // The amount is the share of the current half of the axis already covered. TEAM1's territory
    // at 0.3 is 0.3 / 0.5 = 60 percent lost to TEAM2, and a neutral one at 0.4 is (0.5 - 0.4) /
    // 0.5 = 20 percent won by TEAM1. TEAM2's territory at 0.0 has covered two halves, but the
    // amount stops at 100.
    for (const Case& c : std::vector<Case>{{TEAM1, 0.3, TEAM2, TEAM2, 60.0},
                                           {NEUTRAL, 0.4, TEAM1, TEAM1, 20.0},
                                           {NEUTRAL, 0.5, TEAM2, TEAM2, 0.0},
                                           {TEAM2, 1.0, NEUTRAL, NEUTRAL, 0.0},
                                           {TEAM2, 0.0, TEAM1, TEAM1, 100.0}}) {
        Territory territory;
        territory.owner = c.owner;
        territory.progress = c.progress;
        territory.attacker = c.attacker;
        const auto [attacked_by, amount] = _wire_capture(territory);
        EXPECT_EQ(attacked_by, c.attacked_by) << c.owner << " " << c.progress;
        EXPECT_NEAR(amount, c.amount, 1e-9) << c.owner << " " << c.progress;
    }
}

class TerritoryControlTest : public FlatServerTest {
  protected:
    explicit TerritoryControlTest(FlatMap map = FlatMap::shared) : FlatServerTest(map) {}
    // The mode was built on a reference to the server, so it is released here, before the base
    // fixture tears the server down.
    ~TerritoryControlTest() override { server.mode.reset(); }
    // Installs the mode and runs its start to completion. The reference stays valid after the move
    // because only the owning pointer changes hands. The test clock is set to the first due
    // capture time, which exists only once on_mode_start has run.
    TerritoryControlMode& start() {
        auto mode = std::make_unique<TerritoryControlMode>(server);
        TerritoryControlMode& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        now = ref._next_capture_at;
        return ref;
    }
    // `count` capture ticks of half a second each.
    void ticks(TerritoryControlMode& mode, int count) {
        // The loop stops as soon as the mode has ended, so `count` is an upper limit.
        for (int i = 0; i < count && !mode.ended; ++i) {
            now += 0.5;
            run_awaitable(io, mode._capture_tick(0.5, now));
        }
    }
    // The player is put into play by setting the flags directly, without going through a spawn,
    // and stands at the exact centre of the zone.
    PlayerPtr fighter(int id, int team, const Territory& in) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        stand_in(player, in);
        return player;
    }
    static void stand_in(const PlayerPtr& player, const Territory& territory) {
        const auto& c = territory.zone.center;
        player->set_position(c[0], c[1], c[2]);
    }
    // The tests rely on this point lying outside the territories they use.
    static void step_off(const PlayerPtr& player) { player->set_position(3.0, 3.0, 10.0); }
    Team& team(int id) { return server.teams.at(id); }

    double now = 0.0;
};

TEST_F(TerritoryControlTest, FiveCorridorTerritoriesStartSplitWithTheMiddleNeutral) {
    TerritoryControlMode& mode = start();
    ASSERT_EQ(mode.territories.size(), 5u);
    const std::vector<int> owners{TEAM1, TEAM1, NEUTRAL, TEAM2, TEAM2};
    // Progress agrees with the owner from the start: 0.0 for TEAM1, 1.0 for TEAM2 and 0.5 for
    // neutral. A mismatch would give the first attacker a head start or a longer way to go.
    const std::vector<double> progress{0.0, 0.0, 0.5, 1.0, 1.0};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(mode.territories[i].zone.index, static_cast<int>(i));
        EXPECT_EQ(mode.territories[i].owner, owners[i]) << i;
        EXPECT_EQ(mode.territories[i].progress, progress[i]) << i;
        EXPECT_EQ(mode.territories[i].last_non_neutral_owner, owners[i]) << i;
    }
    // The team score is the number of territories held, so the limit of 5 below means owning all
    // of them.
    EXPECT_EQ(team(TEAM1).score, 2);
    EXPECT_EQ(team(TEAM2).score, 2);
    EXPECT_EQ(mode.score_limit, 5);
    EXPECT_EQ(mode.name, "Territory Control");
    EXPECT_DOUBLE_EQ(mode.time_limit, 1500.0);
}

TEST_F(TerritoryControlTest, OnePlayerTakesTheNeutralMiddleInAHundredCaptureTicks) {
    TerritoryControlMode& mode = start();
    const auto blue = fighter(1, TEAM1, mode.territories[2]);
    // One player moves progress by 1 percent of the half axis, 0.005, in each tick. After 99 ticks
    // it has gone from 0.5 to about 0.005, just short of the capture.
    ticks(mode, 99);
    EXPECT_EQ(mode.territories[2].owner, NEUTRAL);
    EXPECT_EQ(mode.territories[2].attacker, TEAM1);
    EXPECT_EQ(blue->score, 0);
    ticks(mode, 1);
    EXPECT_EQ(mode.territories[2].owner, TEAM1);
    // The comparison is exact although a hundred subtractions of 0.005 carry rounding error, so
    // the capture itself must set progress to 0.0.
    EXPECT_EQ(mode.territories[2].progress, 0.0);
    EXPECT_EQ(blue->score, 150);
    EXPECT_EQ(team(TEAM1).score, 3);
    EXPECT_EQ(team(TEAM2).score, 2);
}

TEST_F(TerritoryControlTest, TwoPlayersTurnAnEnemyTerritoryNeutralThenTheirOwn) {
    TerritoryControlMode& mode = start();
    Territory& d = mode.territories[3];
    const auto first = fighter(1, TEAM1, d);
    const auto second = fighter(2, TEAM1, d);
    // Two players move 0.00875 a tick. After 57 ticks progress is 1.0 - 0.49875 = 0.50125, still
    // on TEAM2's side, and tick 58 crosses 0.5.
    ticks(mode, 57);
    EXPECT_EQ(d.owner, TEAM2);
    ticks(mode, 1);
    EXPECT_EQ(d.owner, NEUTRAL);
    EXPECT_EQ(d.last_non_neutral_owner, TEAM2);
    EXPECT_EQ(team(TEAM2).score, 1);
    // The whole way from 1.0 to 0.0 takes 1.0 / 0.00875 = 114.3, so 115 ticks. That holds only if
    // the overshoot past 0.5 is kept when the territory turns neutral. Snapping back to 0.5 there
    // would need 58 + 58 = 116 ticks and fail the check on the last tick.
    ticks(mode, 115 - 58 - 1);
    EXPECT_EQ(d.owner, NEUTRAL);
    ticks(mode, 1);
    EXPECT_EQ(d.owner, TEAM1);
    EXPECT_EQ(first->score, 100);
    EXPECT_EQ(second->score, 100);
    EXPECT_EQ(team(TEAM1).score, 3);
    EXPECT_EQ(team(TEAM2).score, 1);
}

TEST_F(TerritoryControlTest, AContestHoldsTheProgressAndPaysBothSidesPerPeriod) {
    TerritoryControlMode& mode = start();
    Territory& c = mode.territories[2];
    const auto blue = fighter(1, TEAM1, c);
    // Ten ticks bring progress to about 0.45, so there is a partial capture for the contest to
    // hold.
    ticks(mode, 10);
    const double held = c.progress;
    EXPECT_LT(held, 0.5);
    const auto green = fighter(2, TEAM2, c);
    ticks(mode, 1);
    EXPECT_TRUE(c.contested);
    EXPECT_EQ(c.attacker, NEUTRAL);
    ticks(mode, 4);
    EXPECT_EQ(c.progress, held);
    // The step runs five seconds past the due time, so the award due then and the next one are
    // both paid in a single call, 25 points each to both sides.
    run_awaitable(io, mode._step(mode._next_personal_score_at + 5.0));  // two periods due
    EXPECT_EQ(blue->score, 2 * 25);
    EXPECT_EQ(green->score, 2 * 25);
    step_off(green);
    ticks(mode, 1);
    EXPECT_FALSE(c.contested);
    EXPECT_LT(c.progress, held);
    // Blue leaves too: the progress stays where it was.
    step_off(blue);
    ticks(mode, 3);
    const double left = c.progress;
    ticks(mode, 3);
    EXPECT_EQ(c.progress, left);
    // With nobody inside, the HUD view still names TEAM1, because a neutral territory below 0.5
    // leans towards TEAM1.
    EXPECT_EQ(_wire_capture(c).first, TEAM1);
}

TEST_F(TerritoryControlTest, AStallOfFourSecondsMakesUpThreeCaptureTicksOnly) {
    TerritoryControlMode& mode = start();
    fighter(1, TEAM1, mode.territories[2]);
    const double due = mode._next_capture_at;
    // Capture ticks at due, due + 0.5 and so on up to due + 4.0 make nine, but only three are
    // applied, 0.015 in all. The other six are dropped and not carried over: the next tick is due
    // at due + 4.5.
    run_awaitable(io, mode._step(due + 4.0));
    EXPECT_NEAR(mode.territories[2].progress, 0.5 - 3 * 0.005, 1e-12);
    EXPECT_DOUBLE_EQ(mode._next_capture_at, due + 4.5);
}

TEST_F(TerritoryControlTest, SettingsClampFallBackToTheRuleAndNameABadKey) {
    // Values out of range are clamped and not refused: 0.05 rises to 0.1 and 9 falls to 5. In the
    // next table 1 rises to 2. These modes are only constructed, never started, so the constructor
    // does the reading.
    server.config.mode_settings["tc"] =
        ConfigTable{{"capture_rate", 0.05}, {"max_active_bases", std::int64_t{9}}};
    {
        TerritoryControlMode mode(server);
        EXPECT_DOUBLE_EQ(mode.capture_multiplier, 0.1);
        EXPECT_EQ(mode.max_active_bases, 5);
        EXPECT_EQ(mode.score_limit, 5);
    }
    // A capture rate of false is not read as zero, which would clamp to 0.1. It falls back to the
    // game rule, which stands at 1.0 here.
    server.config.mode_settings["tc"] =
        ConfigTable{{"capture_rate", false}, {"max_active_bases", std::int64_t{1}}};
    {
        TerritoryControlMode mode(server);
        EXPECT_DOUBLE_EQ(mode.capture_multiplier, 1.0);
        EXPECT_EQ(mode.max_active_bases, 2);
    }
    // The table has to go first so that the rule decides the rate. At 2.0 one player moves 0.01 a
    // tick and covers the half axis in 50 ticks.
    server.config.mode_settings.erase("tc");
    server.config.game_rules.set("RULE_CAPTURE_RATE", 2.0);
    {
        TerritoryControlMode& mode = start();
        EXPECT_DOUBLE_EQ(mode.capture_multiplier, 2.0);
        fighter(1, TEAM1, mode.territories[2]);
        ticks(mode, 50);  // half the time
        EXPECT_EQ(mode.territories[2].owner, TEAM1);
    }
    // Text where a number belongs makes the constructor throw, and the message has to contain the
    // key so that the setting can be found.
    for (const std::string key : {"capture_rate", "max_active_bases"}) {
        server.config.mode_settings["tc"] = ConfigTable{{key, std::string("fast")}};
        try {
            TerritoryControlMode mode(server);
            ADD_FAILURE() << key << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
}

TEST_F(TerritoryControlTest, OwningEveryTerritoryEndsTheRoundInThatCaptureTick) {
    TerritoryControlMode& mode = start();
    // Owner and progress are changed together to keep them in agreement. The team scores are left
    // alone, so the final 5 and 0 show that they are counted afresh from the owners.
    for (int i : {3, 4}) {
        mode.territories[i].owner = TEAM1;
        mode.territories[i].progress = 0.0;
    }
    // 0.004 is less than one player's step of 0.005, so a single tick completes the capture.
    mode.territories[2].progress = 0.004;
    fighter(1, TEAM1, mode.territories[2]);
    ticks(mode, 1);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
    EXPECT_EQ(team(TEAM1).score, 5);
    EXPECT_EQ(team(TEAM2).score, 0);
}

TEST_F(TerritoryControlTest, EntryShoutsWaitFiveSecondsAndOwnTerritoryGivesNone) {
    TerritoryControlMode& mode = start();
    const auto blue = fighter(1, TEAM1, mode.territories[0]);  // its own
    ticks(mode, 1);
    EXPECT_TRUE(mode._enter_shout_at.empty());
    stand_in(blue, mode.territories[2]);
    ticks(mode, 1);
    // Shouts are timed per territory and team, not per player.
    const std::pair<int, int> key{2, TEAM1};
    ASSERT_TRUE(mode._enter_shout_at.contains(key));
    const double first = mode._enter_shout_at[key];
    step_off(blue);
    ticks(mode, 1);
    stand_in(blue, mode.territories[2]);
    // Blue is back one second after the first shout, inside the five-second wait, so the stored
    // time must not move.
    ticks(mode, 1);
    EXPECT_EQ(mode._enter_shout_at[key], first);
    step_off(blue);
    // Ten ticks outside add five seconds, so the next entry comes 6.5 seconds after the first
    // shout and counts again.
    ticks(mode, 10);
    stand_in(blue, mode.territories[2]);
    ticks(mode, 1);
    EXPECT_GT(mode._enter_shout_at[key], first);
}

TEST_F(TerritoryControlTest, KillsPayDefendInAnOwnTerritoryAndAssaultInAnother) {
    TerritoryControlMode& mode = start();
    // With generic scoring off, the score difference measured by `extra` is the territory award
    // alone.
    mode.generic_scoring_enabled = false;
    const auto blue = fighter(1, TEAM1, mode.territories[0]);
    const auto green = fighter(2, TEAM2, mode.territories[4]);
    const auto extra = [&](const PlayerPtr& killer, const PlayerPtr& victim) {
        const std::int64_t before = killer->score;
        run_awaitable(io, mode.on_player_kill(killer, victim, retail::WEAPON_KILL));
        return killer->score - before;
    };
    // Both conditions hold here, as blue stands in its own territory and green in one blue does
    // not own. The result is 100 and not 150, so defending takes precedence and the awards do not
    // add up.
    EXPECT_EQ(extra(blue, green), 100);
    step_off(blue);
    EXPECT_EQ(extra(blue, green), 50);   // green in a territory blue does not own
    EXPECT_EQ(extra(green, blue), 100);  // green defends its own
    step_off(green);
    stand_in(blue, mode.territories[1]);
    EXPECT_EQ(extra(green, blue), 50);
}

// The test rewrites the map's zone metadata, so it asks for its own map in place of the shared
// default.
class AuthoredTerritoriesTest : public TerritoryControlTest {
  protected:
    AuthoredTerritoriesTest() : TerritoryControlTest(FlatMap::own) {}
};

TEST_F(AuthoredTerritoriesTest, TenAuthoredWithFiveInPlayKeepEveryOtherAlongTheTeamAxis) {
    const auto a = world().team_base_anchor(TEAM1);
    const auto b = world().team_base_anchor(TEAM2);
    // Authored out of order: zone k lies at fraction (k + 1) / 11 of the way from A to B.
    const std::vector<int> order{4, 9, 0, 7, 2, 5, 1, 8, 3, 6};
    auto& zones = world().map_metadata().neutral_base_zones;
    zones.clear();
    for (const int k : order) {
        world::MapZone zone;
        zone.kind = "base";
        // Dividing by 11 puts the ten zones strictly between the two anchors, at 1/11 to 10/11 of
        // the way.
        const double f = (k + 1) / 11.0;
        zone.x = std::round(a[0] + (b[0] - a[0]) * f);
        zone.y = std::round(a[1] + (b[1] - a[1]) * f);
        zone.z = 50.0;
        zone.extents = {-2, 2, -2, 2, -4, 4};
        zones.push_back(zone);
    }
    // The zones must be in the metadata before this call, since the mode builds its territories
    // from them.
    TerritoryControlMode& mode = start();
    ASSERT_EQ(mode.territories.size(), 5u);
    // Five evenly spread picks out of ten lie at i * 9 / 4, that is 0, 2.25, 4.5, 6.75 and 9.
    // Rounded, with 4.5 going to 4, they are the indexes kept here, both ends included.
    const std::vector<int> kept{0, 2, 4, 7, 9};
    for (std::size_t i = 0; i < 5; ++i) {
        const double f = (kept[i] + 1) / 11.0;
        EXPECT_EQ(mode.territories[i].zone.center[0], std::round(a[0] + (b[0] - a[0]) * f)) << i;
        EXPECT_EQ(mode.territories[i].zone.center[1], std::round(a[1] + (b[1] - a[1]) * f)) << i;
        // The kept zones are numbered anew from 0 along the way from A to B, whatever their
        // authored place.
        EXPECT_EQ(mode.territories[i].zone.index, static_cast<int>(i));
    }
}

}  // namespace
}  // namespace kelvarn::test

/*
 * Runs arena rounds without waiting for real time. Tests move the mode's stored times (countdown
 * end, round start, next round) into the past and call on_tick once, which makes the mode act on
 * them. fighting() brings a match to the point where the round is live; kill() then reports
 * deaths, and the tests read the round, score and match state that results. Settings must be
 * written to the configuration before the mode is installed, since the constructor reads them.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mode_fixture.h"
#include "modes/arena_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

class ArenaTest : public ModeTest {
  protected:
    // Starts the mode with `per_team` fighters on each team and calls "FIGHT!".
    ArenaMode& fighting(int per_team) {
        // The fighters join before on_mode_start, so both teams are present when the countdown is
        // checked. Ids are 0, 1, ... for one team and 10, 11, ... for the other, so they do not
        // clash in these small teams.
        auto& mode = install<ArenaMode>();
        for (int i = 0; i < per_team; ++i) {
            fighters1.push_back(add_player(i, TEAM1));
            fighters2.push_back(add_player(10 + i, TEAM2));
        }
        run(mode.on_mode_start());
        // Puts the end of the countdown just behind the clock, so a single tick starts the round.
        mode.countdown_end_time = wall_clock_seconds() - 0.1;
        run(mode.on_tick(1));
        EXPECT_TRUE(mode.round_started);
        return mode;
    }

    // Marks the victim dead before the event goes out, because the mode judges the round by who is
    // alive when the event arrives.
    void kill(ArenaMode& mode, const PlayerPtr& victim) {
        victim->alive = false;
        run(mode.dispatch_event(ModeEvent::player_death(victim, nullptr, retail::WEAPON_KILL)));
    }

    std::vector<PlayerPtr> fighters1, fighters2;
};

TEST_F(ArenaTest, IsRegisteredAndReadsItsTable) {
    const auto* cls = modes::get_mode_class("arena");
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->create, nullptr);

    struct Case {
        ConfigTable table;
        std::int64_t rounds;
        double round_time;
    };
    // rounds_to_win takes precedence over score_limit, and 5 rounds of 180 seconds apply when
    // nothing is set. Values below the minimum are raised, 0 rounds to 1 and 0.25 seconds to 1.0,
    // and a number written as a string is still read.
    const std::vector<Case> cases{
        {{}, 5, 180.0},
        {{{"score_limit", std::int64_t{3}}}, 3, 180.0},
        {{{"score_limit", std::int64_t{3}}, {"rounds_to_win", std::int64_t{2}}}, 2, 180.0},
        {{{"rounds_to_win", std::int64_t{0}}, {"round_time_limit", 0.25}}, 1, 1.0},
        {{{"round_time_limit", "90"}}, 5, 90.0},
    };
    for (const auto& c : cases) {
        config.mode_settings["arena"] = c.table;
        make_server();
        const ArenaMode mode(*server);
        EXPECT_EQ(mode.rounds_to_win, c.rounds);
        EXPECT_EQ(mode.score_limit, c.rounds);
        EXPECT_DOUBLE_EQ(mode.round_time_limit, c.round_time);
        EXPECT_EQ(mode.name, "Arena");
    }
    // A string that is no number stops the construction, with the offending key named in the
    // message.
    config.mode_settings["arena"] = ConfigTable{{"round_time_limit", "long"}};
    make_server();
    try {
        ArenaMode mode(*server);
        FAIL() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("round_time_limit"), std::string::npos);
    }
}

TEST_F(ArenaTest, CountdownWaitsForBothTeamsAndRestartsWhenTheyAreThere) {
    auto& mode = install<ArenaMode>();
    add_player(0, TEAM1);
    run(mode.on_mode_start());
    EXPECT_EQ(mode.current_round, 1);
    EXPECT_TRUE(mode.countdown_started);
    // The countdown has run out with one team empty, so the tick must set a new one instead of
    // starting the round. More than 4 seconds left shows that it was set again.
    mode.countdown_end_time = wall_clock_seconds() - 1.0;
    run(mode.on_tick(1));
    EXPECT_FALSE(mode.round_started);
    EXPECT_TRUE(mode.waiting_for_players);
    EXPECT_GT(mode.countdown_end_time, wall_clock_seconds() + 4.0);

    add_player(1, TEAM2);
    mode.countdown_end_time = wall_clock_seconds() - 1.0;
    run(mode.on_tick(2));
    // Released: the countdown starts again from its full length.
    EXPECT_FALSE(mode.waiting_for_players);
    EXPECT_FALSE(mode.round_started);
    EXPECT_GT(mode.countdown_end_time, wall_clock_seconds() + 4.0);

    // Before "FIGHT!" everyone may respawn and nobody is hurt, falls included.
    Player& p = *server->players.get(0);
    EXPECT_EQ(mode.can_player_respawn(p), true);
    EXPECT_EQ(mode.modify_incoming_damage(p, 50.0, nullptr, retail::FALL_KILL), 0.0);
    EXPECT_EQ(mode.respawn_time_for(p), server->config.respawn_time);
}

TEST_F(ArenaTest, LastFighterDownWinsTheRoundAndTheNextStartsAfterThePause) {
    auto& mode = fighting(2);
    EXPECT_EQ(mode.alive_players.size(), 4u);
    Player& someone = *fighters1[0];
    EXPECT_EQ(mode.can_player_respawn(someone), false);
    EXPECT_EQ(mode.modify_incoming_damage(someone, 50.0, fighters2[0].get(), 0), 50.0);
    EXPECT_FALSE(mode.bot_retire_safe(someone));

    kill(mode, fighters2[0]);
    EXPECT_FALSE(mode.round_ended);
    kill(mode, fighters2[1]);
    EXPECT_TRUE(mode.round_ended);
    EXPECT_EQ(mode.round_wins[TEAM1], 1);
    EXPECT_EQ(team(TEAM1).score, 1);
    EXPECT_EQ(team(TEAM2).score, 0);
    ASSERT_TRUE(mode.next_round_at.has_value());
    // Half a second of tolerance covers the time the test takes on the real clock.
    EXPECT_NEAR(*mode.next_round_at - wall_clock_seconds(), 5.0, 0.5);
    EXPECT_EQ(mode.modify_incoming_damage(someone, 50.0, nullptr, retail::FALL_KILL), 0.0);
    // After the round is over, a dead fighter's wait is what is left of the pause.
    EXPECT_NEAR(*mode.respawn_time_for(*fighters2[0]), 5.0, 0.5);
    EXPECT_TRUE(mode.bot_retire_safe(someone));

    // Kept to prove a real respawn: the generation has to rise, not just the alive flag change
    // back.
    const auto life = fighters2[0]->replication_generation;
    mode.next_round_at = wall_clock_seconds() - 0.1;
    run(mode.on_tick(3));
    EXPECT_EQ(mode.current_round, 2);
    EXPECT_FALSE(mode.round_started);
    EXPECT_TRUE(mode.countdown_started);
    EXPECT_TRUE(fighters2[0]->alive);
    EXPECT_GT(fighters2[0]->replication_generation, life);
}

TEST_F(ArenaTest, RoundEndsInADrawOnASharedDeathOrEqualCountsAtTime) {
    {
        auto& mode = fighting(1);
        // Both are down before the one event is sent, so the mode finds nobody alive on either
        // side. Two kill() calls would have given the round to the second victim's team at the
        // first event.
        fighters1[0]->alive = false;
        fighters2[0]->alive = false;
        run(mode.dispatch_event(
            ModeEvent::player_death(fighters1[0], nullptr, retail::CLASSIC_GRENADE_KILL)));
        EXPECT_TRUE(mode.round_ended);
        EXPECT_EQ(mode.round_wins[TEAM1] + mode.round_wins[TEAM2], 0);
    }
    // fighting() appends to these lists and uses the same ids again, so the lists and the server
    // are cleared before the second half.
    fighters1.clear();
    fighters2.clear();
    server.reset();
    auto& mode = fighting(2);
    mode.round_start_time = wall_clock_seconds() - mode.round_time_limit - 0.1;
    run(mode.on_tick(4));
    EXPECT_TRUE(mode.round_ended);
    EXPECT_EQ(mode.round_wins[TEAM1] + mode.round_wins[TEAM2], 0);
}

TEST_F(ArenaTest, RoundClockGoesToTheTeamWithMoreFightersAlive) {
    auto& mode = fighting(2);
    // One fighter against two when the clock runs out, so the larger side takes the round.
    kill(mode, fighters1[0]);
    mode.round_start_time = wall_clock_seconds() - mode.round_time_limit - 0.1;
    run(mode.on_tick(5));
    EXPECT_TRUE(mode.round_ended);
    EXPECT_EQ(mode.round_wins[TEAM2], 1);
}

TEST_F(ArenaTest, LeavingLastFighterLosesTheRoundAndAReusedIdIsNotCounted) {
    auto& mode = fighting(1);
    // The fixture's own pointer keeps the leaver's object alive for on_player_leave after it has
    // left the roster.
    server->players.remove(fighters2[0]->id);
    // A newcomer under the leaver's id was never in the snapshot.
    add_player(fighters2[0]->id, TEAM2, "newcomer");
    EXPECT_EQ(mode.alive_count(TEAM2), 0);
    run(mode.on_player_leave(fighters2[0]));
    EXPECT_TRUE(mode.round_ended);
    EXPECT_EQ(mode.round_wins[TEAM1], 1);
}

TEST_F(ArenaTest, KilledFighterWaitsForTheRoundClockPlusThePause) {
    config.mode_settings["arena"] = ConfigTable{{"round_time_limit", std::int64_t{60}}};
    auto& mode = fighting(2);
    mode.round_start_time = wall_clock_seconds() - 20.0;
    // 60 seconds of round less 20 played, plus the pause of 5, makes 45.
    EXPECT_NEAR(*mode.respawn_time_for(*fighters1[0]), 45.0, 0.5);
    mode.round_time_limit = 1000.0;
    // The same sum now gives 1000 - 20 + 5 = 985, which is capped at 255.
    EXPECT_EQ(*mode.respawn_time_for(*fighters1[0]), 255.0);
}

TEST_F(ArenaTest, ReachingTheRoundsToWinEndsTheMatch) {
    config.mode_settings["arena"] = ConfigTable{{"rounds_to_win", std::int64_t{1}}};
    auto& mode = fighting(1);
    kill(mode, fighters1[0]);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM2);
    // A won match schedules no further round.
    EXPECT_FALSE(mode.next_round_at.has_value());
    run(mode.cancel_end_sequence());
}

}  // namespace
}  // namespace kelvarn::test

/*
 * Checks the team deathmatch rules: where the settings come from, what a kill pays to the team and
 * to the player, and how the score limit and the clock end a round. Settings are read when the
 * mode is constructed, so a test has to change the configuration before install or start_round.
 * Kills are mostly handed straight to dispatch_event and take effect without a tick; one test uses
 * the queue to check the order of a kill and the expiry.
 */
#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "modes/mode_registry.h"
#include "server/session/connection.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

class TDMModeTest : public ModeTest {
  protected:
    // A TDM round with a killer on TEAM1 and a victim on TEAM2.
    Announcing<TDMMode>& start_round() {
        auto& mode = install<Announcing<TDMMode>>();
        killer = add_player(0, TEAM1, "killer");
        victim = add_player(1, TEAM2, "victim");
        run(mode.on_mode_start());
        return mode;
    }
    // Sends the kill event alone, without the matching death event, and bypasses the queue, so the
    // scores can be read right after the call.
    void kill(BaseMode& mode, int kill_type = retail::WEAPON_KILL) {
        run(mode.dispatch_event(ModeEvent::player_kill(killer, victim, kill_type)));
    }

    // Null until start_round has added the players.
    PlayerPtr killer, victim;
};

TEST_F(TDMModeTest, DefaultSettings) {
    auto& mode = install<TDMMode>();
    EXPECT_EQ(mode.name, "Team Deathmatch");
    EXPECT_TRUE(mode.GENERIC_TEAMPLAY_AWARDS);
    EXPECT_TRUE(mode.mode_code.empty());
    EXPECT_EQ(mode.score_limit, 200);
    EXPECT_EQ(mode.time_limit, 900.0);
    EXPECT_EQ(mode.kill_points, 1);
    EXPECT_EQ(mode.headshot_bonus, 0);
}

// The mode table comes before the other two sources: 25 beats the rule's 50, and 300 seconds beat
// the 20 minutes of the lobby.
TEST_F(TDMModeTest, SettingsFromTheModeTableWin) {
    config.mode_settings["tdm"] = ConfigTable{{"score_limit", std::int64_t{25}},
                                              {"time_limit", 300.0},
                                              {"kill_points", std::int64_t{2}},
                                              {"headshot_bonus", std::int64_t{3}}};
    config.match_length_minutes = 20;
    config.game_rules.apply({{"RULE_TDM_SCORE_TARGET", std::int64_t{50}}});
    auto& mode = install<TDMMode>();
    EXPECT_EQ(mode.score_limit, 25);
    EXPECT_EQ(mode.time_limit, 300.0);
    EXPECT_EQ(mode.kill_points, 2);
    EXPECT_EQ(mode.headshot_bonus, 3);
}

TEST_F(TDMModeTest, SettingsFromTheRulesAndTheLobby) {
    config.match_length_minutes = 20;
    config.game_rules.apply({{"RULE_TDM_SCORE_TARGET", std::int64_t{50}}});
    auto& mode = install<TDMMode>();
    EXPECT_EQ(mode.score_limit, 50);
    // The match length is given in minutes and the limit in seconds: 20 times 60 is 1200.
    EXPECT_EQ(mode.time_limit, 1200.0);
}

TEST_F(TDMModeTest, ScoreTargetOffMeansNoLimit) {
    config.game_rules.apply({{"RULE_TDM_SCORE_TARGET", false}});
    // A limit of 0 stands for no limit, and the rule gives it as false instead of a number.
    EXPECT_EQ(install<TDMMode>().score_limit, 0);

    server->config.mode_settings["tdm"] = ConfigTable{{"score_limit", "off"}};
    EXPECT_EQ(install<TDMMode>().score_limit, 0);
    // Text is accepted as a number after its outer spaces are dropped, and it wins over the rule,
    // which is still switched off.
    server->config.mode_settings["tdm"] = ConfigTable{{"score_limit", " 15 "}};
    EXPECT_EQ(install<TDMMode>().score_limit, 15);
    // A table value that is no number at all stops the construction naming its key.
    server->config.game_rules.apply({{"RULE_TDM_SCORE_TARGET", std::int64_t{45}}});
    // The rule now holds a usable 45, so the throw shows that a bad table value is not quietly
    // replaced by the next source.
    server->config.mode_settings["tdm"] = ConfigTable{{"score_limit", ConfigArray{}}};
    EXPECT_THROW(install<TDMMode>(), std::runtime_error);
}

TEST_F(TDMModeTest, TheRegistryBuildsTheMode) {
    make_server();
    // The lookup ignores case and outer spaces.
    const modes::ModeClass* cls = modes::get_mode_class(" TDM ");
    ASSERT_NE(cls, nullptr);
    ASSERT_NE(cls->create, nullptr);
    auto mode = cls->create(*server);
    ASSERT_NE(dynamic_cast<TDMMode*>(mode.get()), nullptr);
    EXPECT_EQ(mode->name, "Team Deathmatch");
}

TEST_F(TDMModeTest, StartResetsTheTeamsAndLogs) {
    LogCapture logs;
    auto& mode = install<TDMMode>();
    team(TEAM1).score = 12;
    team(TEAM2).kills = 4;
    team(TEAM1).locked_score = true;
    run(mode.on_mode_start());
    EXPECT_EQ(team(TEAM1).score, 0);
    EXPECT_EQ(team(TEAM2).kills, 0);
    EXPECT_TRUE(team(TEAM1).locked_score) << "rule flags survive the reset";
    EXPECT_TRUE(mode.started);
    EXPECT_TRUE(logs.contains("TDM mode started (score_limit=200, time_limit=900s)"));
}

// One kill gives the team 1 point and the killer 100, so two give 2 and 200.
TEST_F(TDMModeTest, EachEnemyKillAddsTheKillPoints) {
    auto& mode = start_round();
    kill(mode);
    kill(mode);
    EXPECT_EQ(team(TEAM1).score, 2);
    EXPECT_EQ(team(TEAM2).score, 0);
    EXPECT_EQ(killer->score, 200);
    EXPECT_FALSE(mode.ended);
}

TEST_F(TDMModeTest, HeadshotBonusFromTheTable) {
    config.mode_settings["tdm"] = ConfigTable{{"headshot_bonus", std::int64_t{2}}};
    auto& mode = start_round();
    kill(mode, retail::HEADSHOT_KILL);
    // The kill point and the bonus add up, 1 + 2 = 3. The melee kill below earns only the 1, which
    // makes 4.
    EXPECT_EQ(team(TEAM1).score, 3);
    EXPECT_EQ(killer->score, 150);
    kill(mode, retail::MELEE_KILL);
    EXPECT_EQ(team(TEAM1).score, 4);
}

TEST_F(TDMModeTest, TeamKillAndSuicideScoreNoTeamPoints) {
    auto& mode = start_round();
    const auto mate = add_player(2, TEAM1, "mate");
    // Mind the argument order: a death event takes the victim first, a kill event the killer.
    run(mode.dispatch_event(ModeEvent::player_death(mate, killer, retail::WEAPON_KILL)));
    run(mode.dispatch_event(ModeEvent::player_kill(killer, mate, retail::WEAPON_KILL)));
    // The death and the kill describe one act, so the penalty of 100 is taken once and not twice.
    EXPECT_EQ(killer->score, -100);
    EXPECT_EQ(mate->score, 0);
    run(mode.dispatch_event(ModeEvent::player_death(victim, victim, retail::GRENADE_KILL)));
    run(mode.dispatch_event(ModeEvent::player_kill(victim, victim, retail::GRENADE_KILL)));
    EXPECT_EQ(victim->score, -100);
    EXPECT_EQ(team(TEAM1).score, 0);
    EXPECT_EQ(team(TEAM2).score, 0);

    const auto spectator = add_player(3, retail::TEAM_SPECTATOR, "watcher");
    run(mode.dispatch_event(ModeEvent::player_kill(spectator, victim, retail::WEAPON_KILL)));
    // A killer outside the two playing teams earns nothing, even for hitting a player.
    EXPECT_EQ(spectator->score, 0);
}

// The lock holds the team score where it is and leaves personal scores alone.
TEST_F(TDMModeTest, LockedScoreStaysButThePlayerIsPaid) {
    auto& mode = start_round();
    team(TEAM1).locked_score = true;
    team(TEAM1).score = 5;
    kill(mode);
    EXPECT_EQ(team(TEAM1).score, 5);
    EXPECT_EQ(killer->score, 100);
}

// The limit is inclusive: at 2 of 3 the round goes on, and the kill that makes it 3 ends it.
TEST_F(TDMModeTest, ReachingTheLimitEndsByScoreOnce) {
    config.mode_settings["tdm"] = ConfigTable{{"score_limit", std::int64_t{3}}};
    auto& mode = start_round();
    kill(mode);
    kill(mode);
    EXPECT_FALSE(mode.ended);
    kill(mode);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
    ASSERT_EQ(mode.announced.size(), 1u);
    EXPECT_EQ(mode.announced[0].string_id, "TEAM_DEFEAT");
    EXPECT_EQ(mode.announced[0].parameters, std::vector<std::string>{team(TEAM1).name});
    EXPECT_EQ(mode.end_message_id(mode.winner), TEAM_SCORES_MESSAGE);

    // A kill drained after the end changes no score.
    const std::int64_t personal = killer->score;
    kill(mode, retail::HEADSHOT_KILL);
    EXPECT_EQ(team(TEAM1).score, 3);
    EXPECT_EQ(killer->score, personal);
    EXPECT_EQ(mode.announced.size(), 1u);
}

TEST_F(TDMModeTest, WithoutALimitOnlyTheClockEnds) {
    config.game_rules.apply({{"RULE_TDM_SCORE_TARGET", false}});
    auto& mode = start_round();
    // 250 kills go past the default limit of 200, so a limit that had silently fallen back to it
    // would end the round.
    for (int i = 0; i < 250; ++i) kill(mode);
    EXPECT_EQ(team(TEAM1).score, 250);
    EXPECT_FALSE(mode.ended);
}

// The clock is one second past its limit of 60 when the first tick runs, but the queued kill came
// earlier and reaches the score limit of 1. The round must go to the killer's team and not be
// closed on the clock at 0:0.
TEST_F(TDMModeTest, AKillQueuedBeforeTheExpiryStillEndsByScore) {
    config.mode_settings["tdm"] =
        ConfigTable{{"score_limit", std::int64_t{1}}, {"time_limit", 60.0}};
    auto& mode = start_round();
    server->queue_mode_event(ModeEvent::player_kill(killer, victim, retail::WEAPON_KILL));
    mode.start_time -= 61.0;
    run(mode.on_tick(1));
    EXPECT_FALSE(mode.ended) << "the queued kill is settled first";

    // What the game loop's drain does next tick: hand the event over, then tick.
    run(mode.dispatch_event(server->_mode_events.front()));
    server->_mode_events.pop_front();
    mode._timeout_events_remaining = 0;
    run(mode.on_tick(2));
    EXPECT_EQ(mode.winner, TEAM1);
    // A single cue shows that the second tick, with the count at zero, did not end the round again
    // by time.
    ASSERT_EQ(mode.announced.size(), 1u);
    EXPECT_EQ(mode.announced[0].string_id, "TEAM_DEFEAT");
}

TEST_F(TDMModeTest, StartCueForEveryone) {
    auto& mode = start_round();
    EXPECT_EQ(mode.start_cue_for(killer.get()), "TEAM_DEATHMATCH_START");
    // The cue does not depend on the player, so a null one is accepted.
    EXPECT_EQ(mode.start_cue_for(nullptr), "TEAM_DEATHMATCH_START");
    Connection connection(*server, nullptr);
    connection.player = killer;
    EXPECT_TRUE(mode.send_start_cue_to(connection));
    EXPECT_FALSE(install<BaseMode>().send_start_cue_to(connection)) << "the base has no cue";
}

}  // namespace
}  // namespace kelvarn::test

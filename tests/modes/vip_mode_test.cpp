/*
 * Runs VIPMode in process, calling its hooks and internal steps directly and passing the time in
 * where a step takes it, so no test has to wait for a countdown. The crowned() helper writes the
 * state of a running sub-round straight into the mode, and the tests on damage, deaths, payment
 * and scoring start from it. Settings tests change the configuration first and then build a new
 * server and mode, since the constructor reads the values. Tests that loop over whole matches drop
 * the server between cases so that scores and phase start afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "mode_fixture.h"
#include "modes/mode_registry.h"
#include "modes/vip_mode.h"
#include "server/base/clock.h"
#include "server/session/connection.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

class VIPTest : public ModeTest {
  protected:
    // A started match in ACTIVE with `blue` and `green` crowned.
    Announcing<VIPMode>& crowned() {
        // install comes first because it has to provide a server for the players to join, also
        // after a looping test has reset the old one.
        auto& mode = install<Announcing<VIPMode>>();
        blue = add_player(1, TEAM1, "blue");
        green = add_player(2, TEAM2, "green");
        run(mode.on_mode_start());
        // The state is written after on_mode_start, which leaves the mode in WAITING. The real
        // crowning is bypassed, so class changes and announcements that belong to it do not happen
        // here.
        mode.phase = VIPPhase::ACTIVE;
        mode.vips[TEAM1] = blue;
        mode.vips[TEAM2] = green;
        mode.vip_alive[TEAM1] = mode.vip_alive[TEAM2] = true;
        return mode;
    }
    PlayerPtr blue, green;
};

TEST_F(VIPTest, SettingsComeFromTheTableAndTheRulesWithTheirClamps) {
    const auto* cls = modes::get_mode_class("vip");
    ASSERT_NE(cls, nullptr);
    EXPECT_NE(cls->create, nullptr);
    {
        make_server();
        const VIPMode mode(*server);
        EXPECT_EQ(mode.score_limit, 3);
        EXPECT_DOUBLE_EQ(mode.time_limit, 900.0);
        EXPECT_DOUBLE_EQ(mode.selection_delay, 10.0);
        EXPECT_DOUBLE_EQ(mode.round_intermission, 7.0);
        EXPECT_EQ(mode.round_respawns_per_tick, 4);
        EXPECT_EQ(mode.minimum_team_size, 1);
        EXPECT_TRUE(mode.sudden_death_enabled);
        EXPECT_DOUBLE_EQ(mode.vip_health_multiplier, 1.0);
        EXPECT_EQ(mode.leave_policy, "reassign");
        EXPECT_EQ(mode.end_message_id(TEAM1), VIP_TEAM1_WIN_MESSAGE);
        EXPECT_EQ(mode.end_message_id(TEAM2), VIP_TEAM2_WIN_MESSAGE);
        EXPECT_EQ(mode.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
    }
    // Numbers below the minimum are raised, -2.0 to 0.0 and the two zeros to 1, and the policy is
    // read without regard to case. The multiplier of 2.0 passes unchanged.
    config.mode_settings["vip"] = ConfigTable{{"score_limit", std::int64_t{5}},
                                              {"selection_delay", -2.0},
                                              {"round_respawns_per_tick", std::int64_t{0}},
                                              {"minimum_team_size", std::int64_t{0}},
                                              {"sudden_death", false},
                                              {"vip_health_multiplier", 2.0},
                                              {"leave_policy", "DEATH"}};
    {
        make_server();
        const VIPMode mode(*server);
        EXPECT_EQ(mode.score_limit, 5);
        EXPECT_DOUBLE_EQ(mode.selection_delay, 0.0);
        EXPECT_EQ(mode.round_respawns_per_tick, 1);
        EXPECT_EQ(mode.minimum_team_size, 1);
        EXPECT_FALSE(mode.sudden_death_enabled);
        EXPECT_DOUBLE_EQ(mode.vip_health_multiplier, 2.0);
        EXPECT_EQ(mode.leave_policy, "death");
    }
    // A value of the wrong type is not clamped or replaced by the default: the constructor throws
    // and names the key.
    for (const char* key : {"selection_delay", "minimum_team_size", "round_intermission"}) {
        config.mode_settings["vip"] = ConfigTable{{key, "many"}};
        make_server();
        try {
            const VIPMode mode(*server);
            ADD_FAILURE() << key << " that is no number was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos);
        }
    }
}

// A policy it does not know is named, as written, and "reassign" is played: once a start,
// however often the mode is built again (at every map change), as a doubtful switch is.
TEST_F(VIPTest, AnUnknownLeavePolicyIsNamedOnceAndReassignIsPlayed) {
    struct Case {
        ConfigValue value;
        std::string shown;
    };
    // An empty `shown` marks a value that is accepted: " Death " is trimmed and lowered to
    // "death". For the others it is the text expected in the log, where a string is quoted and a
    // number or switch is not.
    const Case cases[] = {{ConfigValue("kick"), "'kick'"},
                          {ConfigValue(" Death "), ""},
                          {ConfigValue(std::int64_t{1}), "1"},
                          {ConfigValue(true), "true"}};
    for (const Case& c : cases) {
        config.mode_settings["vip"] =
            ConfigTable{{"leave_policy", c.value}, {"sudden_death", ConfigValue("off")}};
        make_server();
        // The capture begins after the server is built, so it covers the three constructions of
        // the mode.
        LogCapture logs;
        for (int build = 0; build < 3; ++build) {
            const VIPMode mode(*server);
            EXPECT_EQ(mode.leave_policy, c.shown.empty() ? "death" : "reassign") << c.shown;
            EXPECT_FALSE(mode.sudden_death_enabled);
        }
        const auto lines = logs.stop_and_read();
        const auto count = [&lines](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        };
        EXPECT_EQ(count("Unknown [modes.vip] leave_policy"), c.shown.empty() ? 0 : 1) << c.shown;
        if (!c.shown.empty()) {
            EXPECT_EQ(count("Unknown [modes.vip] leave_policy " + c.shown + "; using 'reassign'"),
                      1)
                << c.shown;
        }
        // Every case uses the same "off" and still expects one line, so the record of what has
        // been reported outlasts a rebuilt mode but starts anew with each server.
        EXPECT_EQ(count("modes.vip.sudden_death is the text 'off'; taken as false"), 1);
    }
}

TEST_F(VIPTest, SelectionCountsDownOnceBothTeamsAreReadyAndStopsWhenOneIsNot) {
    auto& mode = install<Announcing<VIPMode>>();
    Connection blue_link(*server, nullptr), green_link(*server, nullptr);
    blue_link.in_game = green_link.in_game = true;
    blue = add_player(1, TEAM1, "blue");
    green = add_player(2, TEAM2, "green");
    blue->connection = &blue_link;
    // Green has no connection yet, so its team is not ready and the start leaves the mode waiting.
    run(mode.on_mode_start());
    EXPECT_EQ(mode.phase, VIPPhase::WAITING);
    green->connection = &green_link;
    const double now = monotonic_seconds();
    mode._arm_selection_if_ready(now);
    EXPECT_EQ(mode.phase, VIPPhase::SELECTING);
    // The deadline is the time passed in plus the default delay of 10 seconds, with no second
    // reading of the clock, so the exact comparison holds.
    EXPECT_EQ(mode.selection_deadline, now + 10.0);
    ASSERT_FALSE(mode.announced.empty());
    EXPECT_EQ(mode.announced.back().string_id, "VIP_AWAITING_CHOICE");
    EXPECT_TRUE(mode.announced.back().override_previous);
    // Still ready: the countdown keeps running.
    mode._arm_selection_if_ready(now + 3.0);
    // Arming again while the countdown runs must not restart it. Otherwise the deadline would move
    // to now + 13 and repeated calls could put it off without end.
    EXPECT_EQ(mode.selection_deadline, now + 10.0);
    // Green leaves the game scene: back to waiting, no promotion.
    green_link.in_game = false;
    mode._arm_selection_if_ready(now + 4.0);
    EXPECT_EQ(mode.phase, VIPPhase::WAITING);
    EXPECT_FALSE(mode.selection_deadline.has_value());
    EXPECT_EQ(mode.vips.at(TEAM1), nullptr);
    // The connections are locals and the players are also held by the fixture, so the pointers are
    // cleared before the connections go out of scope.
    blue->connection = nullptr;
    green->connection = nullptr;
}

TEST_F(VIPTest, ALiveVipTakesHalfRoundedToEvenAndEveryoneElseTheWholePart) {
    auto& mode = crowned();
    const auto mate = add_player(3, TEAM1, "mate");
    struct Case {
        Player* victim;
        double amount;
        double taken;
    };
    // Halves round to the even number: 5 gives 2.5 and then 2, while 3 gives 1.5 and then 2. A hit
    // of 1 would round to 0 but is raised to 1, whereas zero and negative amounts do no damage to
    // the VIP. For the mate the fraction is cut off towards zero, so -2.7 becomes -2 and not -3.
    const std::vector<Case> cases{
        {blue.get(), 5.0, 2.0},   {blue.get(), 7.0, 4.0},   {blue.get(), 1.0, 1.0},
        {blue.get(), 0.0, 0.0},   {blue.get(), -4.0, 0.0},  {blue.get(), 3.0, 2.0},
        {mate.get(), 37.8, 37.0}, {mate.get(), -2.7, -2.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode.modify_incoming_damage(*c.victim, c.amount, green.get(), 0), c.taken)
            << c.victim->name << " " << c.amount;
    // A dead VIP is no longer crowned.
    mode.vip_alive[TEAM1] = false;
    // The entry in `vips` is still blue. It is `vip_alive` that decides, so the full 5.0 is taken.
    EXPECT_EQ(mode.modify_incoming_damage(*blue, 5.0, green.get(), 0), 5.0);
}

TEST_F(VIPTest, TheLiveVipNeverRespawnsAndDiesByTheVipKillType) {
    auto& mode = crowned();
    // 255 stands for no respawn. The mate gets the configured time as long as the team's respawns
    // are on.
    EXPECT_EQ(mode.respawn_time_for(*blue), 255.0);
    EXPECT_EQ(mode.death_kill_type_for(*blue, green.get(), retail::WEAPON_KILL),
              retail::VIP_MODE_KILL);
    const auto mate = add_player(3, TEAM1, "mate");
    EXPECT_EQ(mode.respawn_time_for(*mate), config.respawn_time);
    EXPECT_EQ(mode.death_kill_type_for(*mate, green.get(), retail::WEAPON_KILL),
              retail::WEAPON_KILL);
    EXPECT_FALSE(*mode.allows_team_change(*blue, TEAM2));
    // The class choice is refused even to the mate, who wears no crown.
    EXPECT_FALSE(*mode.allows_class_selection(*mate, normalize_class_selection(6)));
    // Once the team's respawns are off, its dead wait for ever.
    mode.respawn_enabled[TEAM1] = false;
    mate->alive = false;
    EXPECT_FALSE(*mode.can_player_respawn(*mate));
    EXPECT_EQ(mode.respawn_time_for(*mate), 255.0);
}

TEST_F(VIPTest, TheVipKillBonusIsATenthOfTheVipsScoreAndRecentAttackersShareTheAssault) {
    struct Case {
        std::int64_t vip_score;
        std::int64_t paid;
    };
    // The tenth is cut towards zero, so a score of -15 pays -1 and not -2. A negative score
    // therefore costs the killer points.
    for (const Case c : {Case{250, 25}, Case{0, 0}, Case{-15, -1}}) {
        auto& mode = crowned();
        green->score = c.vip_score;
        blue->score = 0;
        mode._pay_vip_kill(TEAM2, green, blue, {});
        EXPECT_EQ(blue->score, c.paid) << c.vip_score;
        server.reset();
    }
    auto& mode = crowned();
    const auto early = add_player(3, TEAM1, "early");
    const auto late = add_player(4, TEAM1, "late");
    const double now = monotonic_seconds();
    // The map holds each attacker with the time of the last hit. Three seconds ago still earns 50
    // points, twelve seconds ago earns none, so the limit lies between the two.
    mode._pay_vip_kill(TEAM2, green, blue,
                       {{early->id, {early, now - 3.0}}, {late->id, {late, now - 12.0}}});
    EXPECT_EQ(early->score, 50);
    EXPECT_EQ(late->score, 0);
}

TEST_F(VIPTest, AMatchOfThreeSubRoundsGoesToTheTeamWithMoreWins) {
    struct Case {
        std::vector<std::optional<int>> results;
        std::optional<int> winner;
        std::int64_t team1_score;
    };
    // An empty result is a drawn sub-round: it counts towards the three played but gives neither
    // team a point. In the first case TEAM1 wins with 2 points, below the score limit of 3,
    // because the sub-rounds have run out. In the second, one win each leaves no winner.
    const std::vector<Case> cases{
        {{TEAM1, std::nullopt, TEAM1}, TEAM1, 2},
        {{TEAM1, TEAM2, std::nullopt}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        auto& mode = crowned();
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            ASSERT_FALSE(mode.ended) << i;
            // Each finish leaves the mode in INTERMISSION, so the phase is set back by hand in
            // place of waiting for the next sub-round.
            mode.phase = VIPPhase::ACTIVE;
            run(mode._finish_round(c.results[i]));
            EXPECT_EQ(mode.phase, VIPPhase::INTERMISSION);
        }
        EXPECT_TRUE(mode.ended);
        EXPECT_EQ(mode.rounds_played, 3);
        EXPECT_EQ(mode.winner, c.winner);
        EXPECT_EQ(team(TEAM1).score, c.team1_score);
        EXPECT_EQ(mode.end_message_id(mode.winner),
                  c.winner ? VIP_TEAM1_WIN_MESSAGE : TEAM_SCORES_DRAW);
        // The finished match has an end sequence under way, which is cancelled before the server
        // it works on is destroyed.
        run(mode.cancel_end_sequence());
        server.reset();
    }
}

TEST_F(VIPTest, AVipKilledWhileEveryMateIsDeadEndsTheSubRoundAtOnce) {
    auto& mode = crowned();
    const auto mate = add_player(3, TEAM1, "mate");
    mate->alive = false;
    // The event only reports a death and does not cause one, so both players are marked dead
    // beforehand. With no TEAM1 player left alive, the mode has to finish the sub-round within
    // this one dispatch, without sudden death.
    blue->alive = false;
    run(mode.dispatch_event(ModeEvent::player_death(blue, green, retail::VIP_MODE_KILL)));
    EXPECT_EQ(mode.phase, VIPPhase::INTERMISSION);
    EXPECT_EQ(team(TEAM2).score, 1);
    EXPECT_EQ(mode.rounds_played, 1);
    EXPECT_FALSE(mode.respawn_enabled.at(TEAM1));
}

}  // namespace
}  // namespace kelvarn::test

/*
 * Checks how a round counts down, expires, ends, recovers and resets by calling the mode's methods
 * directly and moving its clock by hand. Shifting start_time into the past lets a single tick see
 * a long round without any waiting. Tests that tick call on_mode_start first, because it writes
 * start_time and clears the round state. Ending a round spawns an end task on io: a test that
 * needs its outcome calls io.restart and then io.run, the others look only at the flags.
 * Announcing wraps a mode and keeps its cues in announced for comparison.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "server/base/clock.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
using Names = std::vector<std::string>;

class RoundClockTest : public ModeTest {
  protected:
    // Steps the countdown from `from` down to `to` (inclusive) in steps of `step` seconds.
    static void count_down(BaseMode& mode, double from, double to, double step) {
        // The steps used here, 0.25 and 1.0, are exact in binary, so the subtraction has no
        // rounding error and the call for `to` itself is made: 200 down to 0 by 0.25 gives 801
        // calls. A step such as 0.1 would drift and could miss the last value.
        for (double remaining = from; remaining >= to; remaining -= step)
            mode._announce_countdown(remaining);
    }
};

// The clock starts at 200, already 100 seconds below the five minute mark, so that cue is passed
// over instead of being announced late. The first cue counts in minutes and is reached at 120
// seconds. Zero has no cue of its own, so the list ends with 1.
TEST_F(RoundClockTest, ShortRoundSkipsTheFiveMinuteCue) {
    auto& mode = install<Announcing<BaseMode>>();
    count_down(mode, 200.0, 0.0, 0.25);
    EXPECT_EQ(mode.cue_names(),
              (Names{"COUNTDOWN_MINUTES:2", "ONE_MINUTE_LEFT", "COUNTDOWN_SECONDS:30",
                     "COUNTDOWN_SECONDS:10", "COUNTDOWN_FROM_TEN:9", "COUNTDOWN_FROM_TEN:8",
                     "COUNTDOWN_FROM_TEN:7", "COUNTDOWN_FROM_TEN:6", "COUNTDOWN_FROM_TEN:5",
                     "COUNTDOWN_FROM_TEN:4", "COUNTDOWN_FROM_TEN:3", "COUNTDOWN_FROM_TEN:2",
                     "COUNTDOWN_FROM_TEN:1"}));
    for (const auto& a : mode.announced) {
        EXPECT_TRUE(a.override_previous) << a.string_id;
        EXPECT_FALSE(a.localise_parameters) << a.string_id;
    }
}

// Cues that have fired or been passed must not stay spent once the clock jumps up. Going from 30
// to 600 is a rise of 570 seconds and re-arms them, so the fall to 295 crosses 300 and fires the
// five minute cue, which the earlier drop from 900 to 30 had skipped.
TEST_F(RoundClockTest, ClockSetBackReArmsEveryCue) {
    auto& mode = install<Announcing<BaseMode>>();
    count_down(mode, 1000.0, 900.0, 1.0);
    EXPECT_TRUE(mode.announced.empty());

    // An operator cuts the round to 30 seconds: the higher cues pass silently.
    mode._announce_countdown(30.0);
    EXPECT_EQ(mode.cue_names(), (Names{"COUNTDOWN_SECONDS:30"}));

    // ... and later sets it back up to 600 seconds: every cue is armed again.
    mode.announced.clear();
    count_down(mode, 600.0, 295.0, 1.0);
    EXPECT_EQ(mode.cue_names(), (Names{"COUNTDOWN_MINUTES:5"}));

    // A small upward wobble (one second or less) re-arms nothing.
    mode.announced.clear();
    // Going from 295 to 296 is a rise of exactly one second, which tests the edge of that rule.
    mode._announce_countdown(296.0);
    mode._announce_countdown(295.0);
    EXPECT_TRUE(mode.announced.empty());
}

// A cue crossed between two calls is still announced if the clock is at most a little late for it.
// At 9.5 the ten is 0.5 seconds late and fires; at 6.5 the eight is 1.5 late and is dropped, while
// the seven is 0.5 late and fires. The second call at 6.5 adds nothing, because a cue that has
// fired stays spent.
TEST_F(RoundClockTest, FinalCountStaysSilentForASkippedSecond) {
    auto& mode = install<Announcing<BaseMode>>();
    mode._announce_countdown(9.5);  // the ten only: nine is still ahead
    mode._announce_countdown(9.0);
    mode._announce_countdown(6.5);  // skipped 8 by more than a second, 7 by less
    mode._announce_countdown(6.5);
    EXPECT_EQ(mode.cue_names(),
              (Names{"COUNTDOWN_SECONDS:10", "COUNTDOWN_FROM_TEN:9", "COUNTDOWN_FROM_TEN:7"}));
}

// A time limit of 0 means no limit, not an immediate expiry: with 100000 seconds on the clock the
// round goes on, no cue is given and no expiry is noted. elapsed_time is still kept up to date.
TEST_F(RoundClockTest, NoTimeLimitNeverCountsDownOrEnds) {
    auto& mode = install<Announcing<BaseMode>>();
    run(mode.on_mode_start());
    mode.time_limit = 0.0;
    mode.start_time = wall_clock_seconds() - 100000.0;
    run(mode.on_tick(1));
    EXPECT_FALSE(mode.ended);
    EXPECT_TRUE(mode.announced.empty());
    EXPECT_FALSE(mode._timeout_events_remaining.has_value());
    EXPECT_GT(mode.elapsed_time, 99999.0);
}

// An expired clock does not end the round at once, since events queued earlier may still change
// the result. The tick that sees the expiry stores how many events are waiting, and the round ends
// by time only when that count is down to zero.
TEST_F(RoundClockTest, ExpiryWaitsForTheEventsQueuedBeforeIt) {
    auto& mode = install<Announcing<BaseMode>>();
    run(mode.on_mode_start());
    const auto a = add_player(0, TEAM1);
    mode.time_limit = 100.0;

    mode.start_time = wall_clock_seconds() - 50.0;
    run(mode.on_tick(1));
    EXPECT_FALSE(mode._timeout_events_remaining.has_value());

    for (int i = 0; i < 3; ++i) server->queue_mode_event(ModeEvent::player_spawn(a));
    mode.start_time = wall_clock_seconds() - 100.5;
    run(mode.on_tick(2));
    EXPECT_FALSE(mode.ended);
    // Empty means that the clock has not expired, so it differs from a stored 0, which means
    // expired with nothing left to settle.
    ASSERT_TRUE(mode._timeout_events_remaining.has_value());
    EXPECT_EQ(*mode._timeout_events_remaining, 3);

    // A later tick keeps the count it took at the expiry, whatever is queued now.
    server->queue_mode_event(ModeEvent::player_spawn(a));
    run(mode.on_tick(3));
    EXPECT_EQ(*mode._timeout_events_remaining, 3);
    EXPECT_FALSE(mode.ended);

    // Once the drain has settled them, the round ends by time.
    mode._timeout_events_remaining = 0;
    run(mode.on_tick(4));
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.cue_names().back(), "GAME_DRAWN");

    // The clock stops at the end.
    const double stopped = mode.elapsed_time;
    // While the clock ran, this shift would add ten seconds to elapsed_time at the next tick. The
    // exact comparison shows that a tick after the end leaves the value alone.
    mode.start_time -= 10.0;
    run(mode.on_tick(5));
    EXPECT_EQ(mode.elapsed_time, stopped);
}

// With 31 seconds gone of 30 and nothing queued there is nothing to wait for, so the tick that
// notices the expiry also ends the round.
TEST_F(RoundClockTest, ExpiryWithAnEmptyQueueEndsAtOnce) {
    auto& mode = install<Announcing<BaseMode>>();
    run(mode.on_mode_start());
    mode.time_limit = 30.0;
    mode.start_time = wall_clock_seconds() - 31.0;
    run(mode.on_tick(1));
    EXPECT_TRUE(mode.ended);
}

// Time hands the round to the team with the higher score. At 4:4 the winner stays empty, which is
// how a draw is recorded; at 3:4 it is TEAM2.
TEST_F(RoundClockTest, EndByTimeNamesTheLeaderOrADraw) {
    {
        auto& mode = install<Announcing<BaseMode>>();
        run(mode.on_mode_start());
        team(TEAM1).score = 4;
        team(TEAM2).score = 4;
        run(mode._end_by_time());
        EXPECT_TRUE(mode.ended);
        EXPECT_FALSE(mode.winner.has_value());
        EXPECT_EQ(mode.cue_names(), (Names{"GAME_DRAWN"}));
        EXPECT_EQ(mode.end_message_id(mode.winner), TEAM_SCORES_DRAW);
    }
    {
        auto& mode = install<Announcing<BaseMode>>();
        run(mode.on_mode_start());
        team(TEAM1).score = 3;
        team(TEAM2).score = 4;
        run(mode._end_by_time());
        EXPECT_EQ(mode.winner, TEAM2);
        ASSERT_EQ(mode.announced.size(), 1u);
        EXPECT_EQ(mode.announced[0].string_id, "TEAM_DEFEAT");
        // The parameter is the name of the winning team, and it is flagged for localisation,
        // unlike the numbers in the countdown cues.
        EXPECT_EQ(mode.announced[0].parameters, Names{team(TEAM2).name});
        EXPECT_TRUE(mode.announced[0].localise_parameters);

        // Ending again changes nothing.
        run(mode._end_by_time());
        // The second call names the other team on purpose: if the ended round did not turn it
        // away, the winner would change to TEAM1.
        run(mode._end_by_score(TEAM1));
        EXPECT_EQ(mode.announced.size(), 1u);
        EXPECT_EQ(mode.winner, TEAM2);
    }
}

TEST_F(RoundClockTest, EndByScoreFiresOnceAndNotWhileRetiring) {
    auto& mode = install<Announcing<BaseMode>>();
    run(mode.on_mode_start());
    run(mode._end_by_score(TEAM1));
    run(mode._end_by_score(TEAM1));
    run(mode._end_by_score(TEAM2));
    EXPECT_EQ(mode.cue_names(), (Names{"TEAM_DEFEAT:" + team(TEAM1).name}));
    EXPECT_TRUE(mode.announced[0].localise_parameters);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
    // The end task has been started but not finished, since it goes on after the call that ended
    // the round has returned.
    EXPECT_TRUE(mode._end_sequence_running);
    EXPECT_TRUE(mode.end_task_running());

    auto& retiring = install<Announcing<BaseMode>>();
    run(retiring.on_mode_start());
    // With false the mode is retiring but not yet ended, so the check that follows can only pass
    // because of the retiring flag. Without an argument the round is marked ended as well.
    retiring.begin_retirement(false);
    EXPECT_FALSE(retiring.ended);
    run(retiring._end_by_score(TEAM1));
    EXPECT_TRUE(retiring.announced.empty());
    EXPECT_FALSE(retiring.ended);

    // A match transition's own end marks the round ended but starts no end sequence.
    run(retiring.on_mode_end(TEAM2));
    // While retiring, the winner passed in is not recorded either, so no later step can take this
    // for a won round.
    EXPECT_TRUE(retiring.ended);
    EXPECT_FALSE(retiring.end_task_running());
    EXPECT_FALSE(retiring.winner.has_value());
}

// A stopping server still records the end and the winner, unlike a retiring mode, but starts no
// task that would outlive the round.
TEST_F(RoundClockTest, NoEndSequenceWhileTheServerStops) {
    auto& mode = install<BaseMode>();
    run(mode.on_mode_start());
    server->_stopping = true;
    run(mode.on_mode_end(TEAM1));
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
    EXPECT_FALSE(mode._end_sequence_running);
    EXPECT_FALSE(mode.end_task_running());
}

TEST_F(RoundClockTest, EndMessageIdTable) {
    auto& mode = install<BaseMode>();
    struct Case {
        std::optional<int> winner;
        std::int64_t team1, team2;
        int expected;
    };
    // Without a winner the message is the draw, whatever the scores say. A team that is strictly
    // ahead gets the plain score message, as with TEAM1 at 5:3. A team that wins while behind or
    // level, as with TEAM1 at 3:5 or 4:4, gets its own win message, because the scores would not
    // explain the result. A neutral winner gets the score message.
    const Case cases[] = {
        {std::nullopt, 5, 3, TEAM_SCORES_DRAW}, {TEAM1, 5, 3, TEAM_SCORES_MESSAGE},
        {TEAM2, 3, 5, TEAM_SCORES_MESSAGE},     {TEAM1, 3, 5, VIP_TEAM1_WIN_MESSAGE},
        {TEAM2, 5, 3, VIP_TEAM2_WIN_MESSAGE},   {TEAM1, 4, 4, VIP_TEAM1_WIN_MESSAGE},
        {TEAM2, 4, 4, VIP_TEAM2_WIN_MESSAGE},   {retail::TEAM_NEUTRAL, 4, 4, TEAM_SCORES_MESSAGE},
    };
    for (const auto& c : cases) {
        team(TEAM1).score = c.team1;
        team(TEAM2).score = c.team2;
        EXPECT_EQ(mode.end_message_id(c.winner), c.expected)
            << c.winner.value_or(-1) << " " << c.team1 << ":" << c.team2;
    }
}

// Every field is first set to a value that a finished round could leave behind, so a reset that
// forgets one shows up here. The scores of players are cleared as well.
TEST_F(RoundClockTest, ModeStartResetsTheRoundState) {
    auto& mode = install<BaseMode>();
    const auto a = add_player(0, TEAM1);
    a->score = 700;
    mode.ended = mode.retiring = true;
    mode.winner = TEAM2;
    mode._timeout_events_remaining = 2;
    mode._countdown_fired = {300.0, 9.0};
    mode._countdown_last_remaining = 3.0;
    mode.elapsed_time = 50.0;
    const double before = wall_clock_seconds();
    run(mode.on_mode_start());
    EXPECT_TRUE(mode.started);
    EXPECT_FALSE(mode.ended);
    EXPECT_FALSE(mode.retiring);
    EXPECT_FALSE(mode.winner.has_value());
    EXPECT_FALSE(mode._timeout_events_remaining.has_value());
    EXPECT_TRUE(mode._countdown_fired.empty());
    // Infinity stands for no earlier reading: no first remaining time can look like a jump upwards
    // from it.
    EXPECT_TRUE(std::isinf(mode._countdown_last_remaining));
    EXPECT_EQ(mode.elapsed_time, 0.0);
    EXPECT_GE(mode.start_time, before);
    EXPECT_EQ(a->score, 0);
}

TEST_F(RoundClockTest, RetirementAndDeactivationFlags) {
    auto& mode = install<BaseMode>();
    run(mode.on_mode_start());
    mode.begin_retirement();
    EXPECT_TRUE(mode.retiring);
    EXPECT_TRUE(mode.ended);
    // Deactivating clears only the started flag here; ended and retiring keep what the retirement
    // set.
    run(mode.deactivate());
    EXPECT_FALSE(mode.started);
    EXPECT_TRUE(mode.ended);
    EXPECT_TRUE(mode.retiring);
}

TEST_F(RoundClockTest, DeactivateCancelsASleepingEndTaskForGood) {
    auto& mode = install<TDMMode>();
    run(mode.on_mode_start());
    run(mode._end_by_score(TEAM1));
    ASSERT_TRUE(mode.end_task_running());
    team(TEAM1).score = 7;  // an in-place restart would zero it

    run(mode.deactivate());
    EXPECT_FALSE(mode.end_task_running());
    EXPECT_FALSE(mode._end_sequence_running);
    EXPECT_FALSE(mode.started);

    // Nothing is left to run: had the task survived, this would sleep and then restart.
    io.restart();
    io.run();
    EXPECT_EQ(team(TEAM1).score, 7);
    EXPECT_FALSE(mode.started);
    EXPECT_TRUE(mode.ended);
}

// The flag is set by hand with no task behind it, so the cancellation has nothing to wait for and
// must still return.
TEST_F(RoundClockTest, CancelWithoutATaskOnlyClearsTheFlag) {
    auto& mode = install<BaseMode>();
    mode._end_sequence_running = true;
    run(mode.cancel_end_sequence());
    EXPECT_FALSE(mode._end_sequence_running);
}

// An end sequence that asks for its own cancellation, as a same-map restart started by the
// sequence itself does.
class SelfCancellingMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    // Becomes true only if the cancellation returns to the sequence that asked for it.
    bool went_on = false;

  protected:
    asio::awaitable<void> _end_sequence(std::optional<int>) override {
        co_await cancel_end_sequence();
        went_on = true;
    }
};

TEST_F(RoundClockTest, TheEndTaskIsNotCancelledByItsOwnRequest) {
    auto& mode = install<SelfCancellingMode>();
    run(mode.on_mode_start());
    run(mode.on_mode_end(TEAM1));
    // An io_context that has run out of work stays stopped, and run would return at once without
    // this call.
    io.restart();
    io.run();
    EXPECT_TRUE(mode.went_on);
    EXPECT_FALSE(mode.end_task_running());
    EXPECT_FALSE(mode._end_sequence_running);
}

// An end sequence that fails at once; the in-place restart may be made to fail too.
class FailingEndMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    bool end_fails = true;
    bool restart_fails = false;
    int restarts = 0;

    asio::awaitable<void> _restart_round() override {
        // Counted before the possible throw, so a failed attempt is counted too.
        ++restarts;
        if (restart_fails) throw std::runtime_error("restart broke");
        co_await BaseMode::_restart_round();
    }

  protected:
    asio::awaitable<void> _end_sequence(std::optional<int> winner) override {
        // Thrown before the first co_await, so the failure needs no waiting time.
        if (end_fails) throw std::runtime_error("stats broke");
        co_await BaseMode::_end_sequence(winner);
    }
};

// A failed end sequence must not leave the server in an ended round. The task catches the error,
// logs it and restarts the round in place, which clears the score of 9 and the ended flag.
TEST_F(RoundClockTest, FailedEndSequenceRestartsInPlace) {
    LogCapture logs;
    auto& mode = install<FailingEndMode>();
    run(mode.on_mode_start());
    team(TEAM2).score = 9;
    run(mode.on_mode_end(TEAM2));
    io.restart();
    io.run();
    EXPECT_EQ(mode.restarts, 1);
    EXPECT_TRUE(mode.started);
    EXPECT_FALSE(mode.ended);
    EXPECT_FALSE(mode._end_sequence_running);
    EXPECT_EQ(team(TEAM2).score, 0);
    const auto lines = logs.stop_and_read();
    bool failed = false, trace = false;
    for (const auto& line : lines) {
        failed = failed || line.find("end sequence failed") != std::string::npos;
        trace = trace || line.find("stats broke") != std::string::npos;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(trace);
}

// The restart is tried once and not repeated. Its own failure is caught and logged, and the flag
// and the task are still cleared.
TEST_F(RoundClockTest, FailedRecoveryLeavesTheRoundEndedAndLogs) {
    LogCapture logs;
    auto& mode = install<FailingEndMode>();
    mode.restart_fails = true;
    run(mode.on_mode_start());
    run(mode.on_mode_end(TEAM1));
    io.restart();
    io.run();
    EXPECT_EQ(mode.restarts, 1);
    EXPECT_TRUE(mode.ended);
    EXPECT_FALSE(mode._end_sequence_running);
    EXPECT_FALSE(mode.end_task_running());
    EXPECT_TRUE(logs.contains("fallback in-place restart failed"));
}

TEST_F(RoundClockTest, NoRecoveryForAModeThatIsNoLongerActive) {
    LogCapture logs;
    auto& mode = install<FailingEndMode>();
    run(mode.on_mode_start());
    // Taking ownership here keeps the object behind the mode reference alive while the server no
    // longer holds it as its current mode. The failure is then logged, but the restart is left
    // out.
    auto detached = std::move(server->mode);  // a transition replaced it meanwhile
    run(mode.on_mode_end(TEAM1));
    io.restart();
    io.run();
    EXPECT_EQ(mode.restarts, 0);
    EXPECT_TRUE(mode.ended);
    EXPECT_TRUE(logs.contains("end sequence failed"));
}

TEST_F(RoundClockTest, FailedSubRoundResetFallsBackToRestartThenToTheMatchEnd) {
    LogCapture logs;
    auto& mode = install<FailingEndMode>();
    // The end sequence has to work here, because the second recovery below falls back on it.
    mode.end_fails = false;
    run(mode.on_mode_start());
    team(TEAM1).score = 3;
    // The team passed in matters only if the restart fails: here it succeeds, so the round goes on
    // without a winner.
    run(mode._recover_failed_round_restart(TEAM1));
    EXPECT_EQ(mode.restarts, 1);
    EXPECT_EQ(team(TEAM1).score, 0);
    EXPECT_FALSE(mode.ended);

    mode.restart_fails = true;
    run(mode._recover_failed_round_restart(TEAM2));
    EXPECT_EQ(mode.restarts, 2);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM2);
    EXPECT_TRUE(mode.end_task_running());
    // Stops the pending end task before the test ends; the count of 2 shows that it did not
    // restart the round first.
    run(mode.cancel_end_sequence());
    EXPECT_EQ(mode.restarts, 2);
    EXPECT_TRUE(logs.contains("fallback in-place restart after failed sub-round failed"));
}

}  // namespace
}  // namespace kelvarn::test

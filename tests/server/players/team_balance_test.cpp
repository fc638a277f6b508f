// The mid-match team balancer on a real server object: its checks driven with chosen monotonic
// times, and one real gameplay step for the move-then-respawn ordering.

#include "server/players/team_balance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "modes/vip_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// A mode whose team hooks a test sets.
class BalanceMode : public BaseMode {
  public:
    // Counts as a running match from construction, so balancing applies without further setup. A
    // test that wants the checks to move nobody sets started back to false.
    explicit BalanceMode(KelvarnServer& server) : BaseMode(server) { started = true; }

    // A returned team marks a mode that picks teams itself, which stops even a forced balance. An
    // empty result leaves the balancer free to act.
    std::optional<int> prepare_join_team(int requested) override {
        if (assigns_teams) return requested;
        return std::nullopt;
    }
    // Three outcomes: a throw, a refusal, or no opinion. The throw is tested first, so with
    // team_change_fails set it hits every player, locked or not.
    std::optional<bool> allows_team_change(Player& player, int) override {
        if (team_change_fails) throw std::runtime_error("team lock broke");
        if (locked.contains(player.id)) return false;
        return std::nullopt;
    }
    // The balancer is expected to heed this answer as well: a player whose id is in protected_ids
    // keeps its team.
    bool bot_retire_safe(const Player& player) const override {
        return !protected_ids.contains(player.id);
    }

    bool assigns_teams = false;
    bool team_change_fails = false;
    std::set<int> locked;
    std::set<int> protected_ids;
};

// Only the mode name is set here. The timed tests rely on the other settings giving a five second
// grace period and a threshold that a 6 v 4 lead meets.
ServerConfig balance_config() {
    ServerConfig config;
    config.default_mode = "tdm";
    return config;
}

class TeamBalanceTest : public test::FlatServerTest {
  protected:
    TeamBalanceTest() : FlatServerTest(test::FlatMap::shared, balance_config()) {
        connection.in_game = true;
        install_mode();
    }

    // server.mode owns the mode and mode_ merely points at it, so the pointer is taken before the
    // move empties the local. Once a test replaces or resets server.mode directly, mode() must not
    // be used until this has run again.
    BalanceMode& install_mode() {
        auto mode = std::make_unique<BalanceMode>(server);
        mode_ = mode.get();
        server.mode = std::move(mode);
        return *mode_;
    }
    BalanceMode& mode() { return *mode_; }

    // A living player of `team` (not spawned, so no gameplay stage touches its body).
    PlayerPtr living(int id, int team) {
        PlayerPtr player = add_player(id, team);
        player->alive = true;
        return player;
    }
    // A player of `team` who died a minute ago.
    PlayerPtr dead(int id, int team) {
        // This is wall clock time, unlike the chosen times passed to tick. A death this old is due
        // for respawn when a real gameplay step runs.
        PlayerPtr player = add_player(id, team);
        player->death_time = wall_clock_seconds() - 60.0;
        return player;
    }
    // Living fillers from id `first` on, until the teams hold `team1` and `team2` players.
    void fill(int team1, int team2, int first = 100) {
        // Players already present count towards the targets, and a team at or above its target is
        // left alone. After dead(0, TEAM1), fill(6, 4) adds ids 100 to 104 to TEAM1 and 105 to 108
        // to TEAM2. A second call in the same test needs another `first`, or the ids collide.
        const TeamCounts counts = team_counts(server);
        for (int i = counts.team1; i < team1; ++i) living(first++, TEAM1);
        for (int i = counts.team2; i < team2; ++i) living(first++, TEAM2);
    }
    void clear_roster() {
        // The roster and the player lists of the teams are separate, so both are emptied. Dropping
        // the queued events keeps one case's moves out of the next case's checks.
        server.players.clear();
        for (auto& [id, team] : server.teams) team.players.clear();
        server._mode_events.clear();
    }
    // The players the team-change events name, in order.
    std::vector<int> moved_ids() const {
        std::vector<int> ids;
        for (const ModeEvent& event : queued_events(ModeHook::on_player_team_change))
            ids.push_back(event.first->id);
        return ids;
    }

    // Looked up on each call because the step test replaces the server's balancer.
    TeamBalancer& balancer() { return *server.team_balance; }
    // Runs one check to its end at time `now` and returns whether a player was moved. The times
    // need not match any real clock, but the spacing, grace and cooldown rules are all measured
    // between them.
    bool tick(TeamBalancer& balancer, double now) {
        return test::run_awaitable(io, balancer.tick(now));
    }
    // Returns the number of players moved. It takes no time, and the tests expect it to ignore the
    // grace period, the cooldown and the two balance switches.
    int force(TeamBalancer& balancer) { return test::run_awaitable(io, balancer.force_balance()); }

  private:
    BalanceMode* mode_ = nullptr;
};

TEST_F(TeamBalanceTest, OnlyALeadOfTwoOrMoreAndAtLeastTheThresholdIsBalanced) {
    struct Case {
        int team1;
        int team2;
        std::int64_t threshold;
        bool moves;
    };
    // A lead of one stays put even with a threshold of 1, 0 or -3, since a move would only turn 5
    // v 4 into 4 v 5. From two up the threshold decides: 6 v 4 moves at 2 but not at 3, while 7 v
    // 4 moves at 3.
    const std::vector<Case> cases = {
        {5, 4, 2, false}, {5, 4, 1, false}, {5, 4, 0, false}, {5, 4, -3, false}, {6, 4, 2, true},
        {6, 4, 0, true},  {6, 4, 3, false}, {7, 4, 3, true},  {4, 6, 2, true},   {5, 5, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.team1) + " v " + std::to_string(c.team2) + ", threshold " +
                     std::to_string(c.threshold));
        clear_roster();
        server.config.balance_threshold = c.threshold;
        const int bigger = c.team1 >= c.team2 ? TEAM1 : TEAM2;
        const int smaller = bigger == TEAM1 ? TEAM2 : TEAM1;
        const PlayerPtr mover = dead(0, bigger);
        fill(c.team1, c.team2);
        // A new balancer per case, so no lead clock, check time or cooldown carries over.
        TeamBalancer fresh(server);
        bool moved = false;
        // tick stands before the || so that it still runs after a move; the other order would skip
        // the remaining checks. The 21 checks reach well past the grace period.
        for (double t = 100.0; t <= 120.0; t += 1.0) moved = tick(fresh, t) || moved;
        EXPECT_EQ(moved, c.moves);
        EXPECT_EQ(mover->team, c.moves ? smaller : bigger);
        EXPECT_FALSE(mover->alive) << "a moved player stays dead until the respawn pass";
    }
}

TEST_F(TeamBalanceTest, ALeadMustLastTheGracePeriodAndEveryMoveRestartsIt) {
    const PlayerPtr first = dead(0, TEAM1);
    const PlayerPtr second = dead(1, TEAM1);
    second->score = 5;  // moved after the other
    // Two dead and six living on TEAM1 against four: 8 v 4 becomes 7 v 5, then 6 v 6.
    fill(8, 4);

    // The first check to see the lead only starts its clock. At 104 the lead is four seconds old,
    // at 105 it is five, and reaching the limit exactly is enough.
    EXPECT_FALSE(tick(balancer(), 100.0));
    EXPECT_FALSE(tick(balancer(), 104.0));
    EXPECT_TRUE(tick(balancer(), 105.0));
    EXPECT_EQ(first->team, TEAM2);
    EXPECT_EQ(second->team, TEAM1);
    // 7 v 5 still leads by two, but the next move waits a whole grace period again.
    EXPECT_FALSE(tick(balancer(), 106.0));
    EXPECT_FALSE(tick(balancer(), 109.0));
    // Checks are spaced by the interval less a tenth: 109.8 is too early after 109.
    EXPECT_FALSE(tick(balancer(), 109.8));
    // The clock restarted at the move itself: counted from the check at 106, the lead would be
    // only four seconds old. The call at 109.8 must also leave no trace, because a check recorded
    // there would make 110 too early.
    EXPECT_TRUE(tick(balancer(), 110.0));
    EXPECT_EQ(second->team, TEAM2);
    // 6 v 6: nothing left to do.
    EXPECT_FALSE(tick(balancer(), 120.0));
    EXPECT_EQ(moved_ids(), (std::vector<int>{0, 1}));
}

TEST_F(TeamBalanceTest, WithEveryCandidateAliveNobodyMovesButTheLeadClockRuns) {
    const PlayerPtr soldier = living(0, TEAM1);
    fill(6, 4);
    std::vector<int> teams_before;
    for (const PlayerPtr& player : server.players) teams_before.push_back(player->team);
    // From 105 on the grace period is over and each check looks for a candidate in vain.
    for (double t = 100.0; t <= 107.0; t += 1.0) EXPECT_FALSE(tick(balancer(), t));
    std::vector<int> teams_after;
    for (const PlayerPtr& player : server.players) {
        EXPECT_TRUE(player->alive) << "the balancer never kills anyone";
        teams_after.push_back(player->team);
    }
    EXPECT_EQ(teams_after, teams_before);
    // The grace period is long over: the first death is acted on at the next check.
    soldier->alive = false;
    // A fruitless attempt must not restart the clock. Had the one at 105 done so, nobody could
    // move before 110.
    EXPECT_TRUE(tick(balancer(), 108.0));
    EXPECT_EQ(soldier->team, TEAM2);
}

TEST_F(TeamBalanceTest, TheLeastInvestedPlayerMovesFirst) {
    // Arrivals are what the balancer has seen at its checks; the mode is not started yet, so
    // those checks only record the roster.
    mode().started = false;
    const PlayerPtr capturer = dead(0, TEAM1);
    capturer->captures = 1;
    capturer->score = -50;
    const PlayerPtr high_score = dead(1, TEAM1);
    high_score->score = 10;
    const PlayerPtr early = dead(2, TEAM1);
    early->score = 5;
    // Records ids 0, 1 and 2 as arrived at 100; the check at 200 adds the later ones and must not
    // overwrite these times.
    tick(balancer(), 100.0);
    const PlayerPtr late_low_id = dead(3, TEAM1);
    late_low_id->score = 5;
    const PlayerPtr late_high_id = dead(4, TEAM1);
    late_high_id->score = 5;
    // Five dead and five living make 10 v 0, so reaching 5 v 5 takes all five dead players and the
    // events show the complete ranking.
    fill(10, 0);
    tick(balancer(), 200.0);
    EXPECT_EQ(balancer().joined_at(*early), 100.0);
    EXPECT_EQ(balancer().joined_at(*late_low_id), 200.0);

    mode().started = true;
    EXPECT_EQ(force(balancer()), 5);
    // Captures weigh first, so id 0 goes last despite its score of -50. Then the lower score goes
    // first, which puts id 1 with 10 points behind the three with 5. Among those, the arrivals at
    // 200 precede id 2 from 100, and the higher id breaks the last tie, 4 before 3.
    EXPECT_EQ(moved_ids(), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST_F(TeamBalanceTest, PlayersWhoMustStayAreNeverMoved) {
    // Lives outside the table because one case stores its address in a player. Unlike the
    // fixture's connection, it is not marked in_game here.
    Connection loading(server, nullptr);
    struct Case {
        std::string name;
        std::function<void(Player&, BalanceMode&)> setup;
    };
    const std::vector<Case> cases = {
        {"alive", [](Player& p, BalanceMode&) { p.alive = true; }},
        {"carries an objective", [](Player& p, BalanceMode&) { p.pickup_id = 1; }},
        {"protected by the mode", [](Player& p, BalanceMode& m) { m.protected_ids.insert(p.id); }},
        {"locked to its team", [](Player& p, BalanceMode& m) { m.locked.insert(p.id); }},
        {"team lock fails", [](Player&, BalanceMode& m) { m.team_change_fails = true; }},
        {"still loading", [&](Player& p, BalanceMode&) { p.connection = &loading; }},
        {"without a connection", [](Player& p, BalanceMode&) { p.connection = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_roster();
        BalanceMode& fresh_mode = install_mode();
        const PlayerPtr stayer = dead(0, TEAM1);
        // The fillers are alive, so the stayer is the only possible candidate for a lead of four.
        fill(7, 3);
        c.setup(*stayer, fresh_mode);
        TeamBalancer fresh(server);
        for (double t = 100.0; t <= 120.0; t += 1.0) EXPECT_FALSE(tick(fresh, t));
        // Even the forced balance must refuse, so these are firm exclusions, unlike the cooldown.
        // In the failing lock case the exception must not escape either call.
        EXPECT_EQ(force(fresh), 0);
        EXPECT_EQ(stayer->team, TEAM1);
    }
}

// A dead VIP whose team change the VIP mode itself would allow (its sub-round is over) still
// stays where it is.
TEST_F(TeamBalanceTest, AVipIsNeverMoved) {
    server.mode = modes::get_mode_class("vip")->create(server);
    // The cast to a reference throws if the registry hands out another type, so the test cannot go
    // on with the wrong mode.
    auto& vip_mode = dynamic_cast<VIPMode&>(*server.mode);
    vip_mode.started = true;
    const PlayerPtr vip = dead(0, TEAM1);
    vip_mode.vips[TEAM1] = vip;
    fill(7, 3);
    EXPECT_EQ(force(balancer()), 0);
    EXPECT_EQ(vip->team, TEAM1);
    vip_mode.vips.clear();
    // Shows that the role alone held the player back. One move gives 6 v 4, and the count stops at
    // 1 because only living players remain on TEAM1.
    EXPECT_EQ(force(balancer()), 1) << "the same player without the role moves";
    EXPECT_EQ(vip->team, TEAM2);
    // Brings mode_ back in line with server.mode, which the VIP mode had replaced.
    install_mode();
}

TEST_F(TeamBalanceTest, NothingIsBalancedOutsideARunningMatchOfAModeThatLetsItBalance) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        int forced_moves;  // what the balance command still does
    };
    // The match and mode states block both paths. The last two rows are settings that silence only
    // the periodic check, so the forced balance still turns 6 v 4 into 5 v 5 with one move.
    const std::vector<Case> cases = {
        {"no mode", [this] { server.mode.reset(); }, 0},
        {"mode not started", [this] { mode().started = false; }, 0},
        {"round ended", [this] { mode().ended = true; }, 0},
        {"mode retiring", [this] { mode().retiring = true; }, 0},
        {"mode assigns teams", [this] { mode().assigns_teams = true; }, 0},
        {"transition running", [this] { server.match_transition->in_progress = true; }, 0},
        {"map preparing", [this] { server.match_transition->_preparing_map = true; }, 0},
        {"auto balance off", [this] { server.config.auto_balance = false; }, 1},
        {"mid-match balance off", [this] { server.config.balance_mid_match = false; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_roster();
        install_mode();
        // The setups change the shared server, so every switch is put back before the next case
        // applies its own.
        server.config.auto_balance = true;
        server.config.balance_mid_match = true;
        server.match_transition->in_progress = false;
        server.match_transition->_preparing_map = false;
        const PlayerPtr mover = dead(0, TEAM1);
        fill(6, 4);
        c.setup();
        TeamBalancer fresh(server);
        for (double t = 100.0; t <= 120.0; t += 1.0) EXPECT_FALSE(tick(fresh, t));
        EXPECT_EQ(mover->team, TEAM1);
        EXPECT_EQ(force(fresh), c.forced_moves);
    }
    server.match_transition->in_progress = false;
    server.match_transition->_preparing_map = false;
}

TEST_F(TeamBalanceTest, APauseInApplicabilityRestartsTheGraceClock) {
    const PlayerPtr mover = dead(0, TEAM1);
    fill(6, 4);
    EXPECT_FALSE(tick(balancer(), 100.0));
    server.match_transition->in_progress = true;
    // A check during the transition forgets the lead seen at 100. Without that, the check at 108
    // would find it eight seconds old and move the player.
    EXPECT_FALSE(tick(balancer(), 103.0));
    server.match_transition->in_progress = false;
    EXPECT_FALSE(tick(balancer(), 104.0));  // the lead is new from here
    EXPECT_FALSE(tick(balancer(), 108.0));
    EXPECT_TRUE(tick(balancer(), 109.0));
    EXPECT_EQ(mover->team, TEAM2);
}

TEST_F(TeamBalanceTest, AMovedHumanIsNotMovedAgainWithinTheCooldown) {
    const PlayerPtr mover = dead(0, TEAM1);
    fill(6, 4);
    ASSERT_FALSE(tick(balancer(), 100.0));
    ASSERT_TRUE(tick(balancer(), 105.0));
    ASSERT_EQ(mover->team, TEAM2);
    EXPECT_EQ(balancer().balance_moved_at(mover), 105.0);
    // Two joiners make TEAM2 the bigger side; the still dead mover is its only candidate.
    fill(5, 7, 200);
    // The lead clock starts at 106, so from 156 on only the cooldown holds the player back. The
    // last check in the loop is at 656.
    for (double t = 106.0; t < 705.0; t += 50.0) EXPECT_FALSE(tick(balancer(), t));
    EXPECT_EQ(mover->team, TEAM2);
    // The cooldown is 600 seconds from the move at 105 and ends exactly at 705.
    EXPECT_TRUE(tick(balancer(), 705.0));
    EXPECT_EQ(mover->team, TEAM1);
}

TEST_F(TeamBalanceTest, TheBalanceCommandIgnoresACooldownTheBalancerSet) {
    const PlayerPtr mover = dead(0, TEAM1);
    fill(6, 4);
    ASSERT_FALSE(tick(balancer(), 100.0));
    ASSERT_TRUE(tick(balancer(), 105.0));
    ASSERT_EQ(mover->team, TEAM2);
    fill(5, 7, 200);
    EXPECT_FALSE(tick(balancer(), 200.0));
    EXPECT_FALSE(tick(balancer(), 210.0)) << "the lead is old enough; the cooldown holds";
    EXPECT_EQ(force(balancer()), 1);
    EXPECT_EQ(mover->team, TEAM1);
}

TEST_F(TeamBalanceTest, ArrivalTimesBelongToThePlayerObjectNotItsId) {
    const PlayerPtr first = dead(3, TEAM1);
    tick(balancer(), 100.0);
    EXPECT_EQ(balancer().joined_at(*first), 100.0);
    // `first` still holds the old object while its id is given to a new one, so a lookup by id
    // would mix up the two.
    server.players.remove(3);
    const PlayerPtr reused = dead(3, TEAM1);
    tick(balancer(), 200.0);
    EXPECT_EQ(balancer().joined_at(*reused), 200.0);
    // 0.0 means no recorded arrival: the check at 200 dropped the player who had left the roster.
    EXPECT_EQ(balancer().joined_at(*first), 0.0);
    server.players.remove(3);
    tick(balancer(), 300.0);
    EXPECT_EQ(balancer().joined_at(*reused), 0.0);
}

// The gameplay step: once a second the balancer runs just before the respawn pass, so the dead
// player it moves comes back on the new side within the same tick.
class TeamBalanceStepTest : public TeamBalanceTest {
  protected:
    // Each case runs a single step with a new balancer, so the first check to see the lead must be
    // allowed to act.
    TeamBalanceStepTest() { server.config.balance_grace_seconds = 0.0; }
    void step() { test::run_to_end(io, server.simulation_runtime.step()); }
};

TEST_F(TeamBalanceStepTest, TheMovedPlayerRespawnsOnTheNewSideInTheSameTick) {
    struct Case {
        std::int64_t loop_count;
        int team_after;
    };
    // 120 is a second boundary at 60 ticks per second; 121 is not, so the player respawns
    // where it died.
    for (const Case& c : {Case{120, TEAM2}, Case{121, TEAM1}}) {
        SCOPED_TRACE(c.loop_count);
        clear_roster();
        // The server's own balancer is replaced because the step uses that one, and the previous
        // case's check time must not hold back this one.
        server.team_balance = std::make_unique<TeamBalancer>(server);
        const PlayerPtr mover = dead(0, TEAM1);
        fill(6, 4);
        server.loop_count = c.loop_count;
        step();
        EXPECT_TRUE(mover->alive);
        EXPECT_TRUE(mover->spawned);
        EXPECT_EQ(mover->team, c.team_after);
        // The spawn was queued after the team change in the one step.
        std::vector<ModeHook> hooks;
        // Keeps only the mover's events.
        for (const ModeEvent& event : server._mode_events)
            if (event.first == mover) hooks.push_back(event.hook);
        if (c.team_after == TEAM2) {
            EXPECT_EQ(hooks, (std::vector<ModeHook>{ModeHook::on_player_team_change,
                                                    ModeHook::on_player_spawn}));
        }
    }
}

}  // namespace
}  // namespace kelvarn

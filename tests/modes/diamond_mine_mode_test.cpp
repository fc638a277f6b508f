/*
 * Drives a diamond mine mode on a flat map through a whole round: digging up a diamond, picking it
 * up, carrying it, cashing it in and the payments around it. The fixture installs the mode in the
 * server, and the tests call its hooks and ticks by hand on one event loop. They write straight
 * into the mode's counters, due times and maps, so that chance and waiting drop out of the
 * results. A diamond moves between two maps, from ground_diamonds to carriers on a tick and back
 * again on a drop. Settings must be in the server's config before the mode is constructed.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modes/diamond_mine_mode.h"
#include "server/base/clock.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
// Heights below are written relative to this: players stand at G - 2.25, dug cells lie at G - 1
// and diamonds rest at G - 0.5.
constexpr int G = world::FLAT_MAP_GROUND_Z;

class DiamondMineOnFlatGround : public FlatServerTest {
  protected:
    // The mode was built on a reference to the server, so it is destroyed here, while the base
    // fixture's members still exist. Entities the tests left behind go after it.
    ~DiamondMineOnFlatGround() override {
        server.mode.reset();
        server.entity_registry.clear();
    }
    // Ownership moves to the server but the object itself stays put, so the returned reference
    // holds until server.mode is replaced or reset. The mode is installed before its start hook
    // runs, so code that looks it up through the server finds it.
    DiamondMineMode& start() {
        auto mode = std::make_unique<DiamondMineMode>(server);
        DiamondMineMode& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    // Runs one tick through the installed mode. loop_count is passed as it stands and is not
    // advanced here.
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }
    // Puts the player in the middle of column (200, 200), the first one that dig() opens. The
    // alive and spawned flags are set by hand because no spawn sequence runs.
    PlayerPtr digger(int id, int team) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        player->set_position(200.5, 200.5, G - 2.25);
        return player;
    }
    // Digs up a diamond, guaranteed, and walks `player` onto it; whether he then carries it.
    bool uncover_and_carry(DiamondMineMode& mode, const PlayerPtr& player) {
        // The counter is set to the guarantee, so the dig cannot miss by chance. It can still
        // yield nothing while the wait after an earlier discovery runs, and the caller then gets
        // false.
        mode._mined_since_discovery = 300;
        dig(mode, player, true);
        if (mode.ground_diamonds.empty()) return false;
        const auto at = mode.ground_diamonds.begin()->second.position;
        player->set_position(at[0], at[1], G - 2.25);
        // Pickup happens in the tick, not on movement, so moving the player alone would change
        // nothing.
        tick();
        return mode.carriers.contains(player->id);
    }
    // Reports removed cells to the mode without touching the map. With `mined` false the same
    // cells count as destroyed by something other than digging.
    void dig(DiamondMineMode& mode, const PlayerPtr& player, bool mined, int cells = 1) {
        std::vector<CellTriple> removed;
        // The cells run along x: three of them would be x = 200, 201 and 202, in the same row and
        // at the same height.
        for (int i = 0; i < cells; ++i) removed.push_back({200 + i, 200, G - 1});
        run_awaitable(io, mode.on_blocks_destroyed(player, removed, mined));
    }
};

// With no settings and no drop-offs in the map, this pins the defaults the other tests build on: a
// score limit of 15, a map vote at 12 and at most two active diamonds.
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
    // One block short of certainty: the single mined cell below brings the count to 300.
    mode._mined_since_discovery = 299;
    dig(mode, player, false);  // an explosion never counts
    EXPECT_TRUE(mode.ground_diamonds.empty());
    // The explosion must leave the counter alone as well as uncover nothing, otherwise blasting
    // would bring the guarantee closer.
    EXPECT_EQ(mode._mined_since_discovery, 299);
    dig(mode, player, true);
    ASSERT_EQ(mode.ground_diamonds.size(), 1u);
    const GroundDiamond& diamond = mode.ground_diamonds.begin()->second;
    // This is the centre of the removed cell (200, 200, G - 1): half a block is added on each
    // axis, and G - 1 + 0.5 gives G - 0.5.
    EXPECT_EQ(diamond.position, (std::array<double, 3>{200.5, 200.5, G - 0.5}));
    // The discovery itself pays the digger 10 points, before anyone carries the diamond.
    EXPECT_EQ(player->score, 10);
    const auto entity = server.entity_registry.get(diamond.entity_id);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->type, retail::DIAMOND_PICKUP);
    // The next discovery waits its time, even when overdue.
    mode._mined_since_discovery = 1000;
    // Emptying the map lets the check below show that no new diamond appeared. It also ends the
    // `diamond` reference taken above, which must not be used from here on.
    mode.ground_diamonds.clear();
    dig(mode, player, true);
    EXPECT_TRUE(mode.ground_diamonds.empty());
}

TEST_F(DiamondMineOnFlatGround, ACashInScoresAndTheWinningCountEndsTheRound) {
    // Set before start(), because the mode reads its table while it is constructed.
    server.config.mode_settings["dia"] = ConfigTable{{"score_limit", std::int64_t{2}}};
    DiamondMineMode& mode = start();
    EXPECT_EQ(mode.score_limit, 2);
    const auto player = digger(0, TEAM1);
    // A copy of the first open zone's centre, kept for comparison after the open drop-off has
    // changed.
    const auto centre = mode.dropoffs[mode.active_dropoffs[0]].zone.center;
    for (int round = 1; round <= 2; ++round) {
        // The previous round's discovery started a wait. Clearing it lets this round's dig succeed
        // at once.
        mode._next_discovery_at = 0.0;
        mode._mined_since_discovery = 300;
        // The last round left the player inside a drop-off, so he goes back to the digging spot.
        player->set_position(200.5, 200.5, G - 2.25);
        dig(mode, player, true);
        ASSERT_EQ(mode.ground_diamonds.size(), 1u) << round;
        const auto at = mode.ground_diamonds.begin()->second.position;
        player->set_position(at[0], at[1], G - 2.25);
        tick();
        ASSERT_TRUE(mode.carriers.contains(player->id)) << round;
        EXPECT_EQ(player->pickup_id, retail::DIAMOND_PICKUP);
        // The open drop-off is looked up again in each round, since a cash-in closes the one that
        // was used and opens another.
        const auto& open = mode.dropoffs[mode.active_dropoffs[0]].zone.center;
        player->set_position(open[0], open[1], open[2]);
        tick();
        EXPECT_FALSE(mode.carriers.contains(player->id)) << round;
        EXPECT_EQ(server.teams.at(TEAM1).score, round);
    }
    // Each capacity-1 drop-off was replaced after its cash-in: the first two alternate.
    EXPECT_NE(centre, mode.dropoffs[mode.active_dropoffs[0]].zone.center);
    // The second cash-in reaches the limit of 2, and the tick that scored it also ended the round.
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
}

TEST_F(DiamondMineOnFlatGround, ADroppedDiamondWaitsAndIsCashedInLooseInsideAnOpenDropOff) {
    DiamondMineMode& mode = start();
    const auto player = digger(0, TEAM2);
    ASSERT_TRUE(uncover_and_carry(mode, player));
    // Refused when too far; a drop next to him puts a diamond down that nobody takes at once.
    const auto here = player->position();
    // The drop point is 6 blocks away along x. The result is true although he keeps the diamond:
    // it tells that the mode handled the request, not that the drop went through.
    EXPECT_EQ(run_awaitable(
                  io, mode.handle_drop_pickup(player, {here[0] + 6, here[1], here[2]}, {0, 0, 0})),
              std::optional<bool>(true));
    EXPECT_TRUE(mode.carriers.contains(player->id));
    EXPECT_EQ(run_awaitable(io, mode.handle_drop_pickup(player, here, {0, 0, 0})),
              std::optional<bool>(true));
    ASSERT_EQ(mode.ground_diamonds.size(), 1u);
    // He stands right on the diamond during this tick, so only the pickup delay keeps it on the
    // ground.
    tick();
    EXPECT_EQ(mode.ground_diamonds.size(), 1u);  // within its pickup delay
    EXPECT_FALSE(mode.carriers.contains(player->id));

    // Carried into the open drop-off and dropped there: cashed in for the dropper's team.
    mode.ground_diamonds.begin()->second.pickup_after = 0.0;
    tick();
    ASSERT_TRUE(mode.carriers.contains(player->id));
    const auto& open = mode.dropoffs[mode.active_dropoffs[0]].zone;
    // Taken after the discovery was paid, so the comparison at the end covers the cash-in alone.
    const std::int64_t before = player->score;
    mode.loose_cash_in = true;
    // No tick may run between this move and the team change: it would cash the diamond in as a
    // carried one, and the loose path would go untested.
    player->set_position(open.center[0], open.center[1], open.center[2]);
    // Leaving TEAM2 for TEAM1 forces the drop. The point goes to TEAM2, the team he carried it
    // for.
    run_awaitable(io, mode.on_player_team_change(player, TEAM2, TEAM1));
    EXPECT_TRUE(mode.ground_diamonds.empty());
    EXPECT_EQ(server.teams.at(TEAM2).score, 1);
    EXPECT_EQ(player->score, before);  // a loose cash-in pays nobody
}

// A carrier who leaves with a drop the rules refuse (here his carry state is already gone)
// still lets the diamond go: no entry is left for a newcomer with the same id to inherit.
TEST_F(DiamondMineOnFlatGround, ARefusedDropOfADepartingCarrierStillReleasesTheDiamond) {
    DiamondMineMode& mode = start();
    const auto player = digger(0, TEAM2);
    ASSERT_TRUE(uncover_and_carry(mode, player));
    // The player no longer shows a carried item while the mode's carriers map still lists him. The
    // leave hook has to go by the map to release the diamond.
    player->pickup_id.reset();
    run_awaitable(io, mode.on_player_leave(player));
    EXPECT_FALSE(mode.carriers.contains(player->id));
    EXPECT_EQ(mode.ground_diamonds.size(), 1u) << "the diamond is put down where he stood";
    // Only the mode's hook has run, so the player is taken off the team and the roster by hand.
    // That frees id 0 for the newcomer.
    server.teams.at(TEAM2).remove_player(player.get());
    server.players.remove(player->id);
    const auto newcomer = digger(0, TEAM1);
    EXPECT_FALSE(mode.carriers.contains(newcomer->id));
}

// A setting of the mode's table that is no number fails the construction; false and a
// missing key fall to the rule and the built-in default.
TEST_F(DiamondMineOnFlatGround, ASettingThatIsNoNumberFailsTheConstruction) {
    for (const char* key : {"score_limit", "max_active_bases", "max_active_diamonds",
                            "diamond_lifetime", "discovery_guarantee_blocks", "time_limit"}) {
        // The whole table is replaced for each key, so a throw can only come from the key under
        // test.
        server.config.mode_settings["dia"] = ConfigTable{{key, std::string("lots")}};
        EXPECT_THROW(DiamondMineMode{server}, std::runtime_error) << key;
    }
    // Text that reads as a number is accepted, so "30" gives 30.0 where "lots" was refused.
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
    // Moved well away, so that the tick cannot empty the map by a pickup instead of the expiry.
    player->set_position(10, 10, G - 2.25);
    // Expiry is compared with the wall clock. A time 0.1 s in the past stands in for waiting out
    // the lifetime.
    mode.ground_diamonds.begin()->second.expires_at = wall_clock_seconds() - 0.1;
    tick();
    EXPECT_TRUE(mode.ground_diamonds.empty());
    // The map key is also the entity id, so the registry can be checked for the removed pickup
    // after the map entry is gone.
    EXPECT_EQ(server.entity_registry.get(id), nullptr);
}

// Carry and escort payments: a late payment pays every missed period at once, and an escort
// within 15 blocks stays one out to 25 until it leaves that ring.
TEST_F(DiamondMineOnFlatGround, CarriersAndEscortsArePaidPerPeriodWithEscortHysteresis) {
    DiamondMineMode& mode = start();
    const auto carrier = digger(0, TEAM1);
    const auto escort = digger(1, TEAM1);
    const auto enemy = digger(2, TEAM2);
    carrier->set_position(200.5, 200.5, G - 2.25);
    // Only 3 blocks from the carrier and so nearer than the escort in each case, which shows that
    // the escort payment depends on the team.
    enemy->set_position(203.5, 200.5, G - 2.25);
    // Entered directly rather than through a discovery, so no discovery points mix with the carry
    // payments.
    mode.carriers[carrier->id] = 1;
    struct Case {
        const char* name;
        double late;             // seconds after the due time
        double escort_distance;  // from the carrier, along x
        std::int64_t carrier_paid, escort_paid;
        double next_due_after;  // from the due time
    };
    // The order of the rows matters, because the mode remembers who is an escort between them: 20
    // blocks pays after 10 but not after 26. Payments fall due every 5 s, so at 12 s late those
    // for 0, 5 and 10 s are owed. That makes 3 x 50 = 150 and 3 x 10 = 30, with the next one due
    // at 15 s.
    const std::vector<Case> cases{
        {"on time, escort near", 0.0, 10.0, 50, 10, 5.0},
        {"12 s late: three periods", 12.0, 10.0, 150, 30, 15.0},
        {"escort out to 20: still one", 0.0, 20.0, 50, 10, 5.0},
        {"escort past 25: none", 0.0, 26.0, 50, 0, 5.0},
        {"back to 20: not again", 0.0, 20.0, 50, 0, 5.0},
        {"back within 15", 0.0, 14.0, 50, 10, 5.0},
    };
    double due = wall_clock_seconds();
    for (const Case& c : cases) {
        escort->set_position(200.5 + c.escort_distance, 200.5, G - 2.25);
        const std::int64_t carrier_before = carrier->score, escort_before = escort->score;
        mode._next_carry_score_at = due;
        // The time is passed in, so lateness is exact and the test never sleeps.
        mode._pay_carriers(due + c.late);
        EXPECT_EQ(carrier->score - carrier_before, c.carrier_paid) << c.name;
        EXPECT_EQ(escort->score - escort_before, c.escort_paid) << c.name;
        EXPECT_EQ(enemy->score, 0) << c.name;
        EXPECT_DOUBLE_EQ(mode._next_carry_score_at, due + c.next_due_after) << c.name;
        // Each case starts from the due time the last one left, so the schedule runs on without
        // gaps.
        due = mode._next_carry_score_at;
    }
    // Nothing is due before its time.
    const std::int64_t before = carrier->score;
    mode._pay_carriers(due - 0.1);
    EXPECT_EQ(carrier->score, before);
}

// The objective kill events: the first that applies is paid to the killer, and a victim who
// fell near its own team's carrier is paid the distraction.
TEST_F(DiamondMineOnFlatGround, KillEventsPayTheFirstEventThatApplies) {
    DiamondMineMode& mode = start();
    const auto killer = digger(0, TEAM1);
    const auto victim = digger(1, TEAM2);
    const auto ally = digger(2, TEAM1);     // the killer's teammate
    const auto friend_ = digger(3, TEAM2);  // the victim's teammate
    // A reference on purpose: the cases rewrite this drop-off's team and remaining capacity in the
    // live mode.
    DiamondDropoff& open = mode.dropoffs[mode.active_dropoffs[0]];
    const auto centre = open.zone.center;
    // Out of reach of the open drop-off, as the rows that pay nothing here confirm, so assault
    // cannot hide the event under test.
    const std::array<double, 3> far{20.5, 20.5, G - 2.25};
    const auto at = [&](const std::array<double, 3>& base, double dx) {
        return std::array<double, 3>{base[0] + dx, base[1], base[2]};
    };
    // An empty position means that there is no such carrier or ground diamond in the case. A
    // remaining capacity of 0 makes the drop-off full.
    struct Case {
        const char* name;
        std::array<double, 3> killer_at, victim_at;
        std::optional<std::array<double, 3>> ally_carrier_at, friend_carrier_at, ground_at;
        bool victim_carries;
        int dropoff_team;
        int dropoff_remaining;
        std::int64_t killer_paid, victim_paid;
    };
    const int N = retail::TEAM_NEUTRAL;
    // The rows come in pairs on either side of a limit. An ally carrying 8 blocks from the fallen
    // victim pays the defence and one 11 blocks away does not. The victim's carrying teammate pays
    // the distraction at 12 blocks but not at 16.
    const std::vector<Case> cases{
        {"intercept", far, at(far, 3), {}, {}, {}, true, N, 1, 50, 0},
        {"carrier defend", far, at(far, 3), at(far, 11), {}, {}, false, N, 1, 100, 0},
        {"a carrier too far to defend", far, at(far, 3), at(far, 14), {}, {}, false, N, 1, 0, 0},
        {"defend a ground diamond", far, at(far, 3), {}, {}, at(far, 20), false, N, 1, 50, 0},
        {"assault from near the drop-off",
         at(centre, 5),
         at(centre, 60),
         {},
         {},
         {},
         false,
         N,
         1,
         50,
         0},
        {"assault on the enemy near it",
         at(centre, 60),
         at(centre, 5),
         {},
         {},
         {},
         false,
         N,
         1,
         50,
         0},
        {"the victim's own drop-off is none",
         at(centre, 5),
         far,
         {},
         {},
         {},
         false,
         TEAM2,
         1,
         0,
         0},
        {"the killer's own drop-off is one",
         at(centre, 5),
         far,
         {},
         {},
         {},
         false,
         TEAM1,
         1,
         50,
         0},
        {"a full drop-off is none", at(centre, 5), far, {}, {}, {}, false, N, 0, 0, 0},
        {"distraction", far, at(far, 3), {}, at(far, 15), {}, false, N, 1, 0, 100},
        {"too far to distract", far, at(far, 3), {}, at(far, 19), {}, false, N, 1, 0, 0},
    };
    for (const Case& c : cases) {
        for (const auto& p : {killer, victim, ally, friend_}) p->score = 0;
        mode.carriers.clear();
        mode.ground_diamonds.clear();
        killer->set_position(c.killer_at[0], c.killer_at[1], c.killer_at[2]);
        victim->set_position(c.victim_at[0], c.victim_at[1], c.victim_at[2]);
        // The two teammates are parked far off, so they matter only in the cases that move them in
        // and make them carriers.
        ally->set_position(400.5, 400.5, G - 2.25);
        friend_->set_position(400.5, 100.5, G - 2.25);
        if (c.victim_carries) mode.carriers[victim->id] = 1;
        if (c.ally_carrier_at) {
            ally->set_position((*c.ally_carrier_at)[0], (*c.ally_carrier_at)[1],
                               (*c.ally_carrier_at)[2]);
            mode.carriers[ally->id] = 2;
        }
        if (c.friend_carrier_at) {
            friend_->set_position((*c.friend_carrier_at)[0], (*c.friend_carrier_at)[1],
                                  (*c.friend_carrier_at)[2]);
            mode.carriers[friend_->id] = 3;
        }
        if (c.ground_at) {
            GroundDiamond diamond;
            diamond.entity_id = 900;
            // Only x and y come from the case. The height is that of a diamond lying in a dug
            // cell.
            diamond.position = {(*c.ground_at)[0], (*c.ground_at)[1], G - 0.5};
            mode.ground_diamonds[diamond.entity_id] = diamond;
        }
        open.team = c.dropoff_team;
        open.remaining = c.dropoff_remaining;
        // Called directly and with the dead player first, so the ordinary kill score does not mix
        // into the sums.
        mode._award_kill_events(victim, killer, retail::WEAPON_KILL);
        EXPECT_EQ(killer->score, c.killer_paid) << c.name;
        EXPECT_EQ(victim->score, c.victim_paid) << c.name;
    }
    // A team kill pays nothing.
    mode.carriers.clear();
    mode.carriers[victim->id] = 1;
    killer->score = 0;
    // The roles change here: `victim` is now the killer and its teammate the dead player. Its
    // score is still 0 from the last case, so any payment would show.
    mode._award_kill_events(friend_, victim, retail::WEAPON_KILL);
    EXPECT_EQ(victim->score, 0);
}

}  // namespace
}  // namespace kelvarn::test

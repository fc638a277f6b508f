// The Zombie mode's round engine and hooks on a real server with the flat map: players share a
// peerless connection, so they all count as playing, and the queued mode events are handed to
// the mode as the loop would.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/players/class_selection.h"
#include "shared/packets/state_packets.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

// Short names for the two side numbers; the helpers and expectations below compare them with a
// player's `team` field.
constexpr int ZOMBIES = ZombieMode::ZOMBIE_TEAM;
constexpr int SURVIVORS = ZombieMode::SURVIVOR_TEAM;
using test::EYE_Z;

// Drives the mode by hand: no loop runs here, so deaths, deadlines and departures take effect only
// when a test calls `drain_events`, `tick` or `leave`. A test normally adds its players first,
// then calls `start`, then `outbreak`.
class ZombieRounds : public FlatServerTest {
  protected:
    // The mode was built on the server, so it is destroyed here, while the base fixture's server
    // still exists.
    ~ZombieRounds() override { server.mode.reset(); }

    // Puts a mode in place without starting it. Installing again destroys the previous mode, so a
    // reference returned by an earlier call must not be used afterwards.
    ZombieMode& install(ConfigTable settings = {}) {
        // The constructor reads this table, so the settings have to be stored before the mode is
        // built.
        server.config.mode_settings["zom"] = std::move(settings);
        auto created = std::make_unique<ZombieMode>(server);
        ZombieMode& ref = *created;
        server.mode = std::move(created);
        return ref;
    }
    // Runs the mode's start to completion. Players added beforehand are counted by it: with two of
    // them the mode is already in its countdown on return, which `outbreak` relies on.
    ZombieMode& start(ConfigTable settings = {}) {
        ZombieMode& ref = install(std::move(settings));
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    ZombieMode& mode() { return dynamic_cast<ZombieMode&>(*server.mode); }

    // Spawns the player directly at a place derived from its id, three units apart along x, so id
    // 0 stands at 100.5 and id 2 at 106.5 and no two share a spot.
    PlayerPtr living(int id, int team = SURVIVORS) {
        PlayerPtr player = add_player(id, team);
        player->spawn(100.5 + 3.0 * id, 100.5, EYE_Z);
        return player;
    }
    std::vector<PlayerPtr> living_players(int count) {
        std::vector<PlayerPtr> out;
        for (int id = 0; id < count; ++id) out.push_back(living(id));
        return out;
    }
    // The queued mode events, handed to the mode in order, as the tick's drain does.
    void drain_events() {
        // Runs until the queue is empty rather than for a fixed count, so events queued by a
        // handler are delivered in the same call.
        while (!server._mode_events.empty()) {
            // Taken as a copy because the entry is popped before the dispatch; a reference to the
            // front would dangle by then.
            const ModeEvent event = server._mode_events.front();
            server._mode_events.pop_front();
            run_awaitable(io, server.mode->dispatch_event(event));
        }
    }
    // Drains on both sides of the mode's tick: first so that the tick sees the outcome of earlier
    // deaths, then so that whatever the tick itself queued is settled before a test checks it.
    void tick() {
        drain_events();
        run_awaitable(io, server.mode->on_tick(server.loop_count));
        drain_events();
    }
    // Forces the infection by moving its deadline 10 ms into the past instead of waiting for it.
    // The phase must be the countdown. A failed assertion leaves only this helper; the calling
    // test carries on.
    void outbreak() {
        ASSERT_EQ(mode().phase, ZombiePhase::COUNTDOWN);
        mode().infection_deadline = wall_clock_seconds() - 0.01;
        tick();
        ASSERT_EQ(mode().phase, ZombiePhase::ACTIVE);
    }
    std::vector<PlayerPtr> on_team(int team) {
        std::vector<PlayerPtr> out;
        for (const auto& player : server.players)
            if (player->team == team) out.push_back(player);
        return out;
    }
    // The mode's hook runs while the leaver is still on its team and in the player list, so the
    // mode has to discount that player itself. The team is looked up after the hook, so a side
    // changed by the hook is the one the player is removed from.
    void leave(const PlayerPtr& player) {
        run_awaitable(io, mode().on_player_leave(player));
        if (Team* team = server.team(player->team)) team->remove_player(player.get());
        server.players.remove(player->id);
    }
};

// The first mode has an empty table and shows the defaults. The second has each value below its
// minimum: counts rise to 1, the player minimum to 2, and negative times become 0, except for the
// infection delay.
TEST_F(ZombieRounds, SettingsComeFromTheTableThenTheRulesAndAreClamped) {
    ZombieMode& defaults = install();
    EXPECT_EQ(defaults.score_limit, 3);
    EXPECT_EQ(defaults.first_infected_count, 2);
    EXPECT_EQ(defaults.time_limit, 600.0);
    EXPECT_EQ(defaults.infection_delay, 60.0);
    EXPECT_EQ(defaults.minimum_players, 2);
    EXPECT_EQ(defaults.round_intermission, 5.0);
    EXPECT_EQ(defaults.round_respawns_per_tick, 4);
    EXPECT_EQ(defaults.zombie_respawn_time, 0.0);
    EXPECT_FALSE(defaults.generic_scoring_enabled);
    EXPECT_EQ(defaults.phase, ZombiePhase::WAITING);

    // This replaces and destroys the mode behind `defaults`, so its values are all checked above
    // this point.
    ZombieMode& clamped = install({{"score_limit", std::int64_t{0}},
                                   {"first_infected", std::int64_t{0}},
                                   {"minimum_players", std::int64_t{1}},
                                   {"round_respawns_per_tick", std::int64_t{0}},
                                   {"time_limit", -5.0},
                                   {"round_intermission", -1.0},
                                   {"zombie_respawn_time", -2.0},
                                   {"infection_delay", -3.0}});
    EXPECT_EQ(clamped.score_limit, 1);
    EXPECT_EQ(clamped.first_infected_count, 1);
    EXPECT_EQ(clamped.minimum_players, 2);
    EXPECT_EQ(clamped.round_respawns_per_tick, 1);
    EXPECT_EQ(clamped.time_limit, 0.0);
    EXPECT_EQ(clamped.round_intermission, 0.0);
    EXPECT_EQ(clamped.zombie_respawn_time, 0.0);
    // A negative delay stays as written and counts as 0 when the countdown is armed.
    EXPECT_EQ(clamped.infection_delay, -3.0);
}

// Each pass replaces the whole table, so exactly one key is bad at a time and the error can only
// come from that key. The mode is a local that is never installed.
TEST_F(ZombieRounds, ASettingThatIsNoNumberFailsTheConstructionNamingItsKey) {
    for (const char* key :
         {"score_limit", "round_intermission", "round_respawns_per_tick", "time_limit",
          "infection_delay", "first_infected", "minimum_players", "zombie_respawn_time"}) {
        server.config.mode_settings["zom"] = ConfigTable{{key, std::string("many")}};
        try {
            ZombieMode failed(server);
            ADD_FAILURE() << key << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
}

// The number infected is the smaller of the setting and the player count less one: 2 players with
// a setting of 2 give 1, 4 with 5 give 3, and 5 with 2 give 2.
TEST_F(ZombieRounds, TheOutbreakAlwaysLeavesOneSurvivor) {
    struct Case {
        int players;
        std::int64_t first;
        std::size_t patient_zeros;
    };
    for (const Case c : {Case{2, 2, 1}, Case{4, 5, 3}, Case{5, 2, 2}}) {
        // The cases share one server, so the previous case's players are cleared from both the
        // player list and the team rosters; leftovers would change the counts.
        server.players.clear();
        for (auto& [id, team] : server.teams) team.players.clear();
        living_players(c.players);
        start({{"first_infected", c.first}});
        outbreak();
        EXPECT_EQ(mode().patient_zero_ids.size(), c.patient_zeros) << c.players;
        EXPECT_EQ(on_team(ZOMBIES).size(), c.patient_zeros);
        EXPECT_EQ(on_team(SURVIVORS).size(), c.players - c.patient_zeros);
        // A last survivor is recorded only when exactly one is left: true for the first two cases,
        // false for the third, where 5 - 2 leaves three.
        EXPECT_EQ(mode().last_survivor_id.has_value(), c.players - c.patient_zeros == 1);
        for (const auto& zombie : on_team(ZOMBIES)) {
            EXPECT_EQ(zombie->class_id, retail::CLASS_ZOMBIE);
            EXPECT_FALSE(zombie->alive);  // replaced, not killed
            EXPECT_EQ(zombie->deaths, 0);
        }
    }
}

TEST_F(ZombieRounds, APatientZeroRisesWhereItStoodWithHalfASecondOfProtectionOnce) {
    // Three seconds of ordinary protection makes the half-second cap of the first zombie life
    // distinguishable from the rule.
    server.config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    living_players(2);
    start({{"first_infected", std::int64_t{1}}});
    // Every position is recorded because the test does not know in advance which of the two
    // players will be picked.
    const auto before = [&] {
        std::map<int, Vec3> at;
        for (const auto& player : server.players) at[player->id] = player->position();
        return at;
    }();
    outbreak();
    const PlayerPtr zero = on_team(ZOMBIES).at(0);
    server.respawn_player(zero);
    drain_events();
    EXPECT_EQ(zero->position(), before.at(zero->id));
    ASSERT_TRUE(zero->spawn_protection_cap.has_value());
    EXPECT_EQ(*zero->spawn_protection_cap, 0.5);
    EXPECT_LE(zero->spawn_protection_remaining(), 0.5);
    // The next zombie life has the ordinary protection.
    zero->die(nullptr, retail::FALL_KILL);
    server.respawn_player(zero);
    drain_events();
    EXPECT_FALSE(zero->spawn_protection_cap.has_value());
    // Above 2.0 rather than equal to 3.0, because some time passes between the respawn and this
    // check; a life still capped at 0.5 could not reach it.
    EXPECT_GT(zero->spawn_protection_remaining(), 2.0);
}

// With one of two players dead when the deadline passes, the mode does not settle for the living
// one: it stays in the countdown and sets a new deadline.
TEST_F(ZombieRounds, ABetweenLivesCandidateMakesTheOutbreakRetryWithoutReplayingTheTimer) {
    const auto players = living_players(2);
    start({{"infection_delay", 5.0}});
    EXPECT_TRUE(mode()._pick_timer_sounded);  // 8 s or less: at once
    players[1]->die(nullptr, retail::FALL_KILL);
    drain_events();
    mode().infection_deadline = wall_clock_seconds() - 0.01;
    // The tick hook is called directly because the `outbreak` helper asserts that the phase
    // becomes active, which must not happen here.
    run_awaitable(io, mode().on_tick(0));
    EXPECT_EQ(mode().phase, ZombiePhase::COUNTDOWN);
    ASSERT_TRUE(mode().infection_deadline.has_value());
    // The old deadline lay in the past, so one more than half a second ahead proves that a retry
    // was scheduled. The flag checked next stays set, which keeps the timer sound from playing
    // again.
    EXPECT_GT(*mode().infection_deadline, wall_clock_seconds() + 0.5);
    EXPECT_TRUE(mode()._pick_timer_sounded);
}

// Each death is followed by a drain, since scores and sides change when the mode handles the
// event. The same zombie kill is worth 0 with two survivors and 50 once `b` is the last one.
TEST_F(ZombieRounds, EverySurvivorDeathInfectsAndOnlyZombieAndLastManKillsScore) {
    const auto players = living_players(3);
    start({{"first_infected", std::int64_t{1}}});
    outbreak();
    const PlayerPtr zombie = on_team(ZOMBIES).at(0);
    server.respawn_player(zombie);
    auto survivors = on_team(SURVIVORS);
    ASSERT_EQ(survivors.size(), 2u);
    const PlayerPtr a = survivors[0];
    const PlayerPtr b = survivors[1];

    // A survivor that is not the last killing a zombie scores nothing.
    zombie->die(a.get(), retail::WEAPON_KILL);
    drain_events();
    EXPECT_EQ(a->score, 0);
    server.respawn_player(zombie);

    // A fall infects and nobody scores.
    a->die(nullptr, retail::FALL_KILL);
    drain_events();
    EXPECT_EQ(a->team, ZOMBIES);
    EXPECT_EQ(zombie->score, 0);
    EXPECT_EQ(mode().last_survivor_id, b->id);

    // The last survivor's zombie kill scores 50, a zombie's kill of it 100 and ends the round.
    zombie->die(b.get(), retail::WEAPON_KILL);
    drain_events();
    EXPECT_EQ(b->score, 50);
    server.respawn_player(zombie);
    b->die(zombie.get(), retail::WEAPON_KILL);
    drain_events();
    // The zombie still had 0 after the fall, so the 100 comes entirely from this kill. One round
    // of the default three is now played, so a follow-up round is pending and the match has not
    // ended.
    EXPECT_EQ(zombie->score, 100);
    EXPECT_EQ(b->team, ZOMBIES);
    EXPECT_EQ(mode().phase, ZombiePhase::INTERMISSION);
    EXPECT_EQ(mode().rounds_played, 1);
    EXPECT_EQ(server.teams.at(ZOMBIES).score, 1);
    EXPECT_TRUE(mode().round_task_pending());
    EXPECT_FALSE(mode().ended);
}

// Four players less the leaver make three; one of them is infected at once by the leave hook,
// without a tick, and two survivors remain. The patient zero set then holds only the replacement,
// not the departed id.
TEST_F(ZombieRounds, TheOnlyZombieLeavingHandsItsPartToARandomSurvivor) {
    living_players(4);
    start({{"first_infected", std::int64_t{1}}});
    outbreak();
    const PlayerPtr zombie = on_team(ZOMBIES).at(0);
    leave(zombie);
    EXPECT_EQ(mode().phase, ZombiePhase::ACTIVE);
    const auto zombies = on_team(ZOMBIES);
    ASSERT_EQ(zombies.size(), 1u);
    EXPECT_EQ(mode().patient_zero_ids, std::set<int>{zombies[0]->id});
    EXPECT_EQ(on_team(SURVIVORS).size(), 2u);
}

// With a minimum of three, one departure leaves two and the round is dropped. The mode goes back
// to waiting, the zombie returns to the survivors, and neither players nor teams gain points.
TEST_F(ZombieRounds, TooFewPlayersAbortTheRoundWithoutCountingItOrScoring) {
    living_players(3);
    start({{"first_infected", std::int64_t{1}}, {"minimum_players", std::int64_t{3}}});
    outbreak();
    leave(on_team(SURVIVORS).at(0));
    EXPECT_EQ(mode().phase, ZombiePhase::WAITING);
    EXPECT_EQ(mode().rounds_played, 0);
    EXPECT_TRUE(on_team(ZOMBIES).empty());
    EXPECT_TRUE(mode().patient_zero_ids.empty());
    for (const auto& player : server.players) EXPECT_EQ(player->score, 0);
    for (auto& [id, team] : server.teams) EXPECT_EQ(team.score, 0);
}

// Two of three are infected, so the departure leaves no survivor. The two zombies still meet the
// default minimum of two players, which is why this counts as a zombie win and not an aborted
// round.
TEST_F(ZombieRounds, TheLastSurvivorLeavingHandsTheZombiesTheRound) {
    living_players(3);
    start({{"first_infected", std::int64_t{2}}});
    outbreak();
    ASSERT_TRUE(mode().last_survivor_id.has_value());
    leave(server.players.get(*mode().last_survivor_id));
    EXPECT_EQ(mode().phase, ZombiePhase::INTERMISSION);
    EXPECT_EQ(server.teams.at(ZOMBIES).score, 1);
    EXPECT_FALSE(mode().last_survivor_id.has_value());
}

TEST_F(ZombieRounds, AStalledLoopPaysTheMissedSurvivalIntervalsAtOnce) {
    living_players(4);
    start({{"first_infected", std::int64_t{1}}});
    outbreak();
    // 25 s after a payment made on time: two intervals are due.
    const double due = wall_clock_seconds() - 15.0;
    mode()._next_survival_score_at = due;
    tick();
    for (const auto& survivor : on_team(SURVIVORS)) EXPECT_EQ(survivor->score, 100);
    // The schedule advances from the missed due time, not from the current time, so a stall does
    // not shift later payments.
    EXPECT_EQ(*mode()._next_survival_score_at, due + 20.0);
}

// Nobody is infected yet, so both players are still survivors and each receives the 200 bonus. The
// default limit of three rounds keeps the match going.
TEST_F(ZombieRounds, EndingTheRoundDuringTheCountdownIsASurvivorWinWithItsBonus) {
    living_players(2);
    start();
    run_awaitable(io, mode()._end_by_time());
    EXPECT_EQ(mode().phase, ZombiePhase::INTERMISSION);
    EXPECT_EQ(server.teams.at(SURVIVORS).score, 1);
    for (const auto& survivor : on_team(SURVIVORS)) EXPECT_EQ(survivor->score, 200);
    EXPECT_FALSE(mode().ended);
}

// With a limit of one, the first round is also the last: the match ends instead of scheduling
// another round.
TEST_F(ZombieRounds, TheLastRoundEndsTheMatchWithItsWinner) {
    living_players(2);
    start({{"score_limit", std::int64_t{1}}});
    run_awaitable(io, mode()._end_by_time());
    EXPECT_TRUE(mode().ended);
    EXPECT_EQ(mode().winner, SURVIVORS);
    EXPECT_FALSE(mode().round_task_pending());
    EXPECT_EQ(mode().end_message_id(SURVIVORS), retail::SURVIVOR_WIN_MESSAGE);
    EXPECT_EQ(mode().end_message_id(ZOMBIES), retail::ZOMBIE_WIN_MESSAGE);
    // The finished match has started its end sequence, which is cancelled here before the fixture
    // destroys the mode.
    run_awaitable(io, mode().cancel_end_sequence());
}

// The default of four respawns per tick splits six players into 4 and 2. The tick that empties the
// queue also arms the next countdown.
TEST_F(ZombieRounds, TheResetRespawnsAFewPlayersPerTickAsSurvivors) {
    living_players(6);
    start({{"first_infected", std::int64_t{3}}});
    outbreak();
    // Finishing the round and beginning the next are called back to back, which skips the
    // five-second intermission. The three zombies from the outbreak give the reset players to turn
    // back.
    run_awaitable(io, mode()._finish_round(ZOMBIES, "ZOMBIE_WIN"));
    mode()._begin_next_round();
    EXPECT_EQ(mode().phase, ZombiePhase::RESETTING);
    tick();
    EXPECT_EQ(mode()._round_reset_queue.size(), 2u);
    tick();
    EXPECT_TRUE(mode()._round_reset_queue.empty());
    EXPECT_EQ(mode().phase, ZombiePhase::COUNTDOWN);
    for (const auto& player : server.players) {
        EXPECT_EQ(player->team, SURVIVORS);
        EXPECT_TRUE(player->alive);
        EXPECT_TRUE(ZombieMode::is_survivor_class(player->class_id));
    }
}

// Sets the phase directly to ask the hooks what they allow, without running a round. Before the
// outbreak joiners are steered to the survivors, during it to the zombies.
TEST_F(ZombieRounds, SidesAndClassesFollowThePhase) {
    const auto players = living_players(2);
    const PlayerPtr spectator = add_player(9, retail::TEAM_SPECTATOR);
    ZombieMode& zombie_mode = start();
    const ClassSelection scout = normalize_class_selection(retail::CLASS_SCOUT);
    const ClassSelection zombie = ZombieMode::zombie_selection();
    const ClassSelection fast = normalize_class_selection(retail::CLASS_FAST_ZOMBIE);
    const ClassSelection gangster = normalize_class_selection(6);

    for (const ZombiePhase phase : {ZombiePhase::WAITING, ZombiePhase::COUNTDOWN}) {
        zombie_mode.phase = phase;
        EXPECT_EQ(zombie_mode.prepare_join_team(ZOMBIES), SURVIVORS);
        EXPECT_EQ(zombie_mode.allows_team_change(*spectator, SURVIVORS), true);
        EXPECT_EQ(zombie_mode.allows_team_change(*spectator, ZOMBIES), false);
        EXPECT_EQ(zombie_mode.allows_class_selection(*players[0], scout), true);
    }
    zombie_mode.phase = ZombiePhase::ACTIVE;
    EXPECT_EQ(zombie_mode.prepare_join_team(SURVIVORS), ZOMBIES);
    EXPECT_EQ(zombie_mode.allows_team_change(*spectator, ZOMBIES), true);
    EXPECT_EQ(zombie_mode.allows_team_change(*spectator, SURVIVORS), false);
    // A player already in the round cannot leave its side during the outbreak, either for the
    // zombies or for the spectators.
    EXPECT_EQ(zombie_mode.allows_team_change(*players[0], ZOMBIES), false);
    EXPECT_EQ(zombie_mode.allows_team_change(*players[0], retail::TEAM_SPECTATOR), false);
    // A survivor keeps its class during the outbreak; its loadout may change.
    EXPECT_EQ(zombie_mode.allows_class_selection(*players[0], scout), false);
    EXPECT_EQ(zombie_mode.allows_class_selection(*players[0],
                                                 normalize_class_selection(players[0]->class_id)),
              true);
    EXPECT_EQ(zombie_mode.allows_class_selection(*players[0], zombie), false);
    // Only the player's field changes, not the team roster, which is enough for the class check.
    // Even a zombie may pick only the standard zombie class; the fast one is refused.
    players[1]->team = ZOMBIES;
    EXPECT_EQ(zombie_mode.allows_class_selection(*players[1], zombie), true);
    EXPECT_EQ(zombie_mode.allows_class_selection(*players[1], fast), false);

    // Joiners and bots never arrive with the other side's class.
    EXPECT_EQ(zombie_mode.prepare_join_selection(ZOMBIES, scout), zombie);
    EXPECT_EQ(zombie_mode.prepare_join_selection(SURVIVORS, scout)->class_id(),
              retail::CLASS_SCOUT);
    // A class outside the survivors' list falls back to the soldier, while the scout above is kept
    // as requested.
    EXPECT_EQ(zombie_mode.prepare_join_selection(SURVIVORS, gangster)->class_id(),
              retail::CLASS_SOLDIER);
    EXPECT_EQ(zombie_mode.prepare_bot_selection(ZOMBIES, fast, 3)->class_id(),
              retail::CLASS_ZOMBIE);
    EXPECT_EQ(zombie_mode.prepare_bot_selection(SURVIVORS, zombie, 3)->class_id(),
              retail::CLASS_SOLDIER);
    EXPECT_EQ(zombie.prefabs(), (std::vector<std::string>{"prefab_zombiehand", "prefab_zombiebone",
                                                          "prefab_zombiehead"}));
}

TEST_F(ZombieRounds, SameSideDamageIsNothingEvenWithFriendlyFire) {
    server.config.friendly_fire = true;
    living(0, ZOMBIES);
    living(1, ZOMBIES);
    living(2, SURVIVORS);
    start();
    mode().phase = ZombiePhase::ACTIVE;
    // Sides are set again after the start, whatever it did with them, and everyone is respawned on
    // that side. Ids 0 and 1 are zombies and id 2 the survivor.
    for (auto& player : server.players) {
        player->team = player->id == 2 ? SURVIVORS : ZOMBIES;
        player->spawn(100.5 + 3.0 * player->id, 100.5, EYE_Z);
    }
    const PlayerPtr z0 = server.players.get(0);
    const PlayerPtr z1 = server.players.get(1);
    const PlayerPtr s = server.players.get(2);
    z1->damage(40.0, z0.get(), retail::WEAPON_KILL);
    EXPECT_EQ(z1->health, z1->max_health);
    // The counterpart to the blocked hit: the same damage from the other side does get through.
    z1->damage(40.0, s.get(), retail::WEAPON_KILL);
    EXPECT_LT(z1->health, z1->max_health);
    // Damage a player does to itself, or that has no attacker, passes unchanged at 30; the
    // same-side rule covers only other players.
    EXPECT_EQ(mode().modify_incoming_damage(*s, 30.0, s.get(), 0), 30.0);
    EXPECT_EQ(mode().modify_incoming_damage(*s, 30.0, nullptr, 0), 30.0);
}

// Team 1 is the zombies and team 2 the survivors. The two team locks are always opposite: zombies
// are closed during the countdown, survivors during the outbreak. The survivors' class lock
// follows the phase, while the zombies' stays on.
TEST_F(ZombieRounds, StateDataLocksFollowThePhase) {
    living_players(2);
    start();
    for (const bool active : {false, true}) {
        mode().phase = active ? ZombiePhase::ACTIVE : ZombiePhase::COUNTDOWN;
        packets::StateData packet;
        mode().configure_state_data(packet);
        EXPECT_EQ(packet.team1_name, "ZOMBIE_TEAM");
        EXPECT_EQ(packet.team2_name, "SURVIVOR_TEAM");
        EXPECT_EQ(packet.team1_classes, std::vector<int>{retail::CLASS_ZOMBIE});
        EXPECT_EQ(packet.team2_classes, (std::vector<int>{0, 1, 12, 3, 2, 16, 17}));
        EXPECT_EQ(packet.team1_locked, !active);
        EXPECT_EQ(packet.team2_locked, active);
        EXPECT_EQ(packet.team2_locked_class, active);
        EXPECT_TRUE(packet.team1_locked_class);
        EXPECT_TRUE(packet.team1_can_see_team2);
        EXPECT_FALSE(packet.team2_can_see_team1);
        EXPECT_TRUE(packet.lock_team_swap);
        EXPECT_FALSE(packet.team1_show_score || packet.team2_show_max_score);
    }
}

// Retiring is unsafe for the only member of a side once the outbreak has begun; during the
// countdown it is safe for a survivor.
TEST_F(ZombieRounds, BotRetirementNeverDecidesTheRound) {
    living_players(4);
    start({{"first_infected", std::int64_t{1}}});
    EXPECT_TRUE(mode().bot_retire_safe(*server.players.get(0)));
    outbreak();
    const PlayerPtr zombie = on_team(ZOMBIES).at(0);
    EXPECT_FALSE(mode().bot_retire_safe(*zombie));
    EXPECT_EQ(mode().bot_retire_rank(*zombie), 0);
    const auto survivors = on_team(SURVIVORS);
    EXPECT_TRUE(mode().bot_retire_safe(*survivors[0]));
    EXPECT_EQ(mode().bot_retire_rank(*survivors[0]), 1);
    // Two falls turn two of the three survivors, so the roles swap: the remaining survivor is now
    // the only one on its side and must stay, while the first zombie is one of three and may go.
    survivors[0]->die(nullptr, retail::FALL_KILL);
    survivors[1]->die(nullptr, retail::FALL_KILL);
    drain_events();
    EXPECT_FALSE(mode().bot_retire_safe(*survivors[2]));
    EXPECT_TRUE(mode().bot_retire_safe(*zombie));
}

}  // namespace
}  // namespace kelvarn::test

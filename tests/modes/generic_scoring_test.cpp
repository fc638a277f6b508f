/*
 * Checks the points that kills and deaths bring in any mode: the kill score with its bonuses, the
 * death penalty, and the conditions that switch both off. Three players are enough, a killer and a
 * team-mate against one victim. Most tests call the mode's two scoring methods directly and
 * compare the returned sum with the players' scores, and the last one goes through the event
 * dispatch instead. BaseMode shows the plain economy, while TDMMode adds the team-play events,
 * which rely on the damage records kept on the hurt player.
 */
#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "server/base/clock.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

class GenericScoringTest : public ModeTest {
  protected:
    // The server has to exist first, because add_player enters each player in its roster and
    // teams.
    void SetUp() override {
        make_server();
        killer = add_player(0, TEAM1, "killer");
        victim = add_player(1, TEAM2, "victim");
        mate = add_player(2, TEAM1, "mate");
    }

    // Shared ownership keeps a player object usable after it has left the roster, which the reused
    // id test depends on.
    PlayerPtr killer, victim, mate;
};

struct KillCase {
    const char* label;
    int kill_type;
    std::int64_t points;
};

TEST_F(GenericScoringTest, EnemyKillPaysByKillType) {
    auto& mode = install<BaseMode>();
    // The points are the full sum for the kill, so a headshot or melee kill replaces the plain 100
    // rather than adding to it.
    const KillCase cases[] = {
        {"weapon", retail::WEAPON_KILL, 100},
        {"headshot is 150, not 100 plus 50", 1, 150},
        {"melee", retail::MELEE_KILL, 150},
        {"grenade", retail::GRENADE_KILL, 100},
        {"airstrike kill", retail::AIRSTRIKE_KILL, 100},
    };
    for (const auto& c : cases) {
        killer->score = 0;
        // The method both returns the sum and credits it, so the two are checked against the same
        // number.
        EXPECT_EQ(mode.award_generic_kill_score(killer, victim, c.kill_type), c.points) << c.label;
        EXPECT_EQ(killer->score, c.points) << c.label;
        EXPECT_EQ(victim->score, 0) << c.label;
    }
}

TEST_F(GenericScoringTest, RevengeAndPaybackComeOnTopAndAreConsumed) {
    auto& mode = install<BaseMode>();
    // Bonuses are stored on the killer under the victim's id. Both flags together add 100 to the
    // plain kill, which gives 200.
    killer->kill_bonuses[victim->id] = KillBonus{true, true};
    killer->kill_bonuses[mate->id] = KillBonus{true, false};  // another victim's entry stays
    EXPECT_EQ(mode.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 200);
    EXPECT_EQ(killer->score, 200);
    EXPECT_FALSE(killer->kill_bonuses.contains(victim->id));
    EXPECT_TRUE(killer->kill_bonuses.contains(mate->id));

    // The entry was used up: the next kill of the same victim is a plain kill.
    EXPECT_EQ(mode.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 100);
    // 200 from the first kill and a plain 100 from the second.
    EXPECT_EQ(killer->score, 300);
}

TEST_F(GenericScoringTest, SameTeamSelfAndMissingPlayersPayNoKillScore) {
    auto& mode = install<BaseMode>();
    EXPECT_EQ(mode.award_generic_kill_score(killer, mate, retail::WEAPON_KILL), 0);
    EXPECT_EQ(mode.award_generic_kill_score(killer, killer, retail::WEAPON_KILL), 0);
    // Either player may be null, and the call then answers 0 instead of failing.
    EXPECT_EQ(mode.award_generic_kill_score(nullptr, victim, retail::WEAPON_KILL), 0);
    EXPECT_EQ(mode.award_generic_kill_score(killer, nullptr, retail::WEAPON_KILL), 0);
    EXPECT_EQ(killer->score, 0);
    EXPECT_EQ(mate->score, 0);
}

// The indices pick from the `people` array in the test. The killer's expected change is compared
// only when there is a killer other than the dead player.
struct DeathCase {
    const char* label;
    int who;     // 0 killer, 1 victim, 2 mate: the dead player
    int killer;  // -1 none, else as above
    int kill_type;
    std::int64_t dead_delta;
    std::int64_t killer_delta;
};

TEST_F(GenericScoringTest, DeathPenaltyTable) {
    auto& mode = install<BaseMode>();
    // A team kill charges the killer and leaves the dead player alone, while a suicide or a fall
    // charges the dead player. A weapon death without a killer is free, and so are airstrike, bomb
    // and class or team change deaths, even where the killer is a team-mate or the player himself.
    const DeathCase cases[] = {
        {"team kill costs the killer", 2, 0, retail::WEAPON_KILL, 0, -100},
        {"enemy kill costs nothing here", 1, 0, retail::WEAPON_KILL, 0, 0},
        {"suicide", 0, 0, retail::GRENADE_KILL, -100, -100},
        {"fall without killer", 0, -1, retail::FALL_KILL, -100, 0},
        {"unattributed death is free", 0, -1, retail::WEAPON_KILL, 0, 0},
        {"airstrike by an enemy", 0, 1, retail::AIRSTRIKE_KILL, 0, 0},
        {"bomb of a team-mate", 0, 2, retail::BOMB_KILL, 0, 0},
        {"own airstrike", 0, 0, retail::AIRSTRIKE_KILL, 0, 0},
        {"unattributed airstrike", 0, -1, retail::AIRSTRIKE_KILL, 0, 0},
        {"team change", 0, 0, retail::TEAM_CHANGE_KILL, 0, 0},
        {"forced team change", 0, 0, retail::FORCED_TEAM_CHANGE_KILL, 0, 0},
        {"class change", 0, 0, retail::CLASS_CHANGE_KILL, 0, 0},
        {"team kill by a team change", 2, 0, retail::TEAM_CHANGE_KILL, 0, 0},
    };
    const PlayerPtr people[] = {killer, victim, mate};
    for (const auto& c : cases) {
        for (const auto& p : people) p->score = 0;
        const PlayerPtr& dead = people[c.who];
        const PlayerPtr by = c.killer < 0 ? nullptr : people[c.killer];
        mode.apply_generic_death_penalty(dead, by, c.kill_type);
        EXPECT_EQ(dead->score, c.dead_delta) << c.label;
        // For a suicide both pointers name the same player, whose score was already checked above.
        if (by && by != dead) {
            EXPECT_EQ(by->score, c.killer_delta) << c.label;
        }
    }
}

TEST_F(GenericScoringTest, ExemptDeathIsFreeOnce) {
    auto& mode = install<BaseMode>();
    killer->death_penalty_exempt = true;
    EXPECT_EQ(mode.apply_generic_death_penalty(killer, nullptr, retail::FALL_KILL), 0);
    // The exemption is used up by the death it covers, so the second fall costs the usual 100.
    EXPECT_FALSE(killer->death_penalty_exempt);
    EXPECT_EQ(mode.apply_generic_death_penalty(killer, nullptr, retail::FALL_KILL), -100);
    EXPECT_EQ(killer->score, -100);
}

TEST_F(GenericScoringTest, TransitionKillsPayNoKillScore) {
    auto& mode = install<BaseMode>();
    // These deaths come from a switch of team or class, so they pay nothing even when an enemy is
    // named as the killer.
    for (int kill_type :
         {retail::FORCED_TEAM_CHANGE_KILL, retail::TEAM_CHANGE_KILL, retail::CLASS_CHANGE_KILL}) {
        EXPECT_EQ(mode.award_generic_kill_score(killer, victim, kill_type), 0) << kill_type;
    }
    EXPECT_EQ(killer->score, 0);
}

TEST_F(GenericScoringTest, EconomyClosedAfterTheEndAndOffTheTeams) {
    auto& mode = install<BaseMode>();
    // Once the round has ended neither kills nor deaths move a score, and that includes the team
    // kill and the fall below.
    mode.ended = true;
    mode.award_generic_kill_score(killer, victim, retail::WEAPON_KILL);
    mode.apply_generic_death_penalty(mate, killer, retail::WEAPON_KILL);
    mode.apply_generic_death_penalty(killer, nullptr, retail::FALL_KILL);
    EXPECT_EQ(killer->score, 0);
    // Reopened so that the next block tests the switch alone. A mode still ended would hide its
    // effect.
    mode.ended = false;

    mode.generic_scoring_enabled = false;
    mode.award_generic_kill_score(killer, victim, retail::WEAPON_KILL);
    EXPECT_EQ(killer->score, 0);
    mode.generic_scoring_enabled = true;

    // A spectator (or any non-playing team) on either side closes it.
    const auto spectator = add_player(5, retail::TEAM::SPECTATOR);
    EXPECT_EQ(mode.award_generic_kill_score(spectator, victim, retail::WEAPON_KILL), 0);
    EXPECT_EQ(mode.award_generic_kill_score(killer, spectator, retail::WEAPON_KILL), 0);
    EXPECT_EQ(mode.apply_generic_death_penalty(spectator, nullptr, retail::FALL_KILL), 0);
    EXPECT_EQ(killer->score, 0);
    EXPECT_EQ(spectator->score, 0);
}

TEST_F(GenericScoringTest, TutorialAndMapCreatorScoreNothing) {
    for (const char* code : {"tut", "UGC", "tutorial"}) {
        // Set before the mode is installed, and each code gets a new mode, so nothing carries over
        // from the last one.
        server->config.default_mode = code;
        auto& mode = install<BaseMode>();
        EXPECT_TRUE(mode._generic_scoring_blocked({killer.get()}, retail::WEAPON_KILL)) << code;
        EXPECT_EQ(mode.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 0) << code;
    }
    server->config.default_mode = "tdm";
    // The runtime flag is enough by itself: scoring stays closed although the mode code is back to
    // an ordinary one.
    server->config.ugc_runtime = true;
    auto& mode = install<BaseMode>();
    EXPECT_EQ(mode.award_generic_kill_score(killer, victim, retail::HEADSHOT_KILL), 0);
    EXPECT_EQ(mode.apply_generic_death_penalty(killer, nullptr, retail::FALL_KILL), 0);
    EXPECT_EQ(killer->score, 0);
}

TEST_F(GenericScoringTest, ReusedIdPaysNoOne) {
    auto& mode = install<BaseMode>();
    // The killer left and a newcomer took its id before the kill event was drained.
    server->players.remove(killer->id);
    // The newcomer has the same id and team as the player who left. Only the player object tells
    // them apart, and a lookup by id would pay the wrong one.
    const auto newcomer = add_player(killer->id, TEAM1, "newcomer");
    mode.award_generic_kill_score(killer, victim, retail::HEADSHOT_KILL);
    EXPECT_EQ(killer->score, 0);
    EXPECT_EQ(newcomer->score, 0);
    // A slot belongs to the object now in the roster, not to whoever once held the id. A null
    // player owns none.
    EXPECT_FALSE(mode._owns_slot(killer.get()));
    EXPECT_TRUE(mode._owns_slot(newcomer.get()));
    EXPECT_FALSE(mode._owns_slot(nullptr));

    // Likewise a team kill charges nobody once the killer's slot is gone.
    mode.apply_generic_death_penalty(mate, killer, retail::WEAPON_KILL);
    EXPECT_EQ(newcomer->score, 0);
}

// The victim hurt the killer's team-mate `seconds_ago` seconds before the kill.
void hurt(const PlayerPtr& mate, const PlayerPtr& by, double seconds_ago) {
    // Stored on the hurt player under the attacker's id, so a second call for the same pair
    // replaces the first record. The touch time is moved back on the monotonic clock, which spares
    // the test a real wait.
    DamageContribution record;
    record.attacker = by;
    record.team = by->team;
    record.damage = 30.0;
    record.touched = monotonic_seconds() - seconds_ago;
    mate->damage_contributions[by->id] = record;
}

TEST_F(GenericScoringTest, DefendAndDistractionWithinTheWindowInTeamPlayModes) {
    auto& tdm = install<TDMMode>();
    // Just inside the window; the next test uses 5.1 s to fall just outside it.
    hurt(mate, victim, 4.9);
    // 100 for the kill and 50 for defending the hurt team-mate, who receives 50 for the
    // distraction.
    EXPECT_EQ(tdm.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 150);
    EXPECT_EQ(killer->score, 150);
    EXPECT_EQ(mate->score, 50);
    // Each paid event also counts toward its round award, for its own receiver only.
    EXPECT_EQ(killer->round_combat_stats.count(retail::MOST_DEFENDS), 1);
    EXPECT_EQ(killer->round_combat_stats.count(retail::MOST_DISTRACTIONS), 0);
    EXPECT_EQ(mate->round_combat_stats.count(retail::MOST_DISTRACTIONS), 1);
    EXPECT_EQ(mate->round_combat_stats.count(retail::MOST_DEFENDS), 0);
}

TEST_F(GenericScoringTest, NoDefendOutsideTheWindowOrForOtherHurt) {
    auto& tdm = install<TDMMode>();
    hurt(mate, victim, 5.1);
    EXPECT_EQ(tdm.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 100);
    EXPECT_EQ(mate->score, 0);

    // Damage by someone else, or to a dead team-mate, does not count either.
    const auto other = add_player(3, TEAM2, "other");
    hurt(mate, other, 1.0);
    // The record still sits under the victim's id but names another attacker, so a check that
    // trusted the key alone would wrongly pay a defend.
    mate->damage_contributions[victim->id].attacker = other;
    mate->damage_contributions[victim->id].touched = monotonic_seconds();
    EXPECT_EQ(tdm.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 100);
    // Restores a record that would count, so that only the team-mate's death can stop the payment.
    hurt(mate, victim, 1.0);
    mate->alive = false;
    EXPECT_EQ(tdm.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 100);
    EXPECT_EQ(mate->score, 0);
}

TEST_F(GenericScoringTest, TeamPlayEventsOnlyWhereSwitchedOn) {
    auto& base = install<BaseMode>();
    hurt(mate, victim, 1.0);
    // Both the damage record and this flag stay in place for the second half, where the same kill
    // is scored by the other mode.
    victim->died_reloading = true;
    EXPECT_EQ(base.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 100);
    EXPECT_EQ(mate->score, 0);
    EXPECT_EQ(killer->round_combat_stats.count(retail::MOST_DEFENDS), 0);
    EXPECT_EQ(mate->round_combat_stats.count(retail::MOST_DISTRACTIONS), 0);

    killer->score = 0;
    // Installing replaces the active mode and destroys the first one, so `base` must not be used
    // after this.
    auto& tdm = install<TDMMode>();
    // Reloading kill and defend for the killer, distraction for the team-mate.
    EXPECT_EQ(tdm.award_generic_kill_score(killer, victim, retail::WEAPON_KILL), 200);
    EXPECT_EQ(killer->score, 200);
    EXPECT_EQ(mate->score, 50);
}

TEST_F(GenericScoringTest, QueuedEventsReachTheScoringHooks) {
    auto& mode = install<BaseMode>();
    // A kill event names the killer first, whereas the death event below names the dead player
    // first.
    run(mode.dispatch_event(ModeEvent::player_kill(killer, victim, retail::MELEE_KILL)));
    run(mode.dispatch_event(ModeEvent::player_death(mate, killer, retail::WEAPON_KILL)));
    // The melee kill pays 150 and the team kill costs 100, so 50 remain. A hook that did not run,
    // or ran twice, would give another sum.
    EXPECT_EQ(killer->score, 150 - 100);
}

}  // namespace
}  // namespace kelvarn::test

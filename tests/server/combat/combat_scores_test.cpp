// Round awards, assists, kill steals, the teabag rule and the objective toolkit, on a real server
// with the flat map and players reached through a peerless connection.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "modes/zombie_mode.h"
#include "server/combat/combat_scores.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

namespace cs = combat_scores;

using test::EYE_Z;

// It adds nothing to the base mode. The tests need a live mode object whose public flags and mode
// code they can set to open or close scoring.
class PlainMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
};

// The victim is blue; two green enemies and a blue ally stand beside it.
class CombatScoresTest : public test::FlatServerTest {
  protected:
    // No mode is installed here, so tests run without one unless they call install_mode(). The
    // order of the ids also fixes where respawn() puts each player.
    CombatScoresTest() {
        victim = add_player(0, retail::TEAM1);
        ally = add_player(1, retail::TEAM1);
        enemy = add_player(2, retail::TEAM2);
        other_enemy = add_player(3, retail::TEAM2);
        for (const PlayerPtr& p : {victim, ally, enemy, other_enemy}) respawn(*p);
    }

    // Ids 0 to 3 stand at x = 100.5, 102.5, 104.5 and 106.5. Besides the position, a respawn
    // begins a new life, and several tests call it just for that.
    void respawn(Player& p) { p.spawn(100.5 + 2.0 * p.id, 100.5, EYE_Z); }

    // The server owns the mode. The reference is taken before the pointer is moved and is good
    // only until server.mode is replaced or reset, so a second call invalidates the first result.
    PlainMode& install_mode() {
        auto mode = std::make_unique<PlainMode>(server);
        PlainMode& ref = *mode;
        server.mode = std::move(mode);
        return ref;
    }

    // An attacker without an entry counts as 0.0, the same as one whose damage was healed away
    // entirely. Tests that care about the difference look at the map itself.
    double contribution(const Player& target, const Player& attacker) const {
        const auto it = target.damage_contributions.find(attacker.id);
        return it == target.damage_contributions.end() ? 0.0 : it->second.damage;
    }

    static std::int64_t count(const Player& p, int award) {
        return p.round_combat_stats.count(award);
    }

    // The victim's death at `now` with `killer`, as the death path calls it.
    void score_death(Player* killer, int kill_type, double now, bool domination = false) {
        // The dead state is set by hand, because record_death expects a victim who has already
        // died. death_time is the same for every call and unrelated to `now`, which the damage
        // history is measured against.
        victim->alive = false;
        victim->death_time = 1000.0;
        cs::record_death(&server, *victim, killer, kill_type, now, domination);
    }

    PlayerPtr victim, ally, enemy, other_enemy;
};

// --- gates -----------------------------------------------------------------------------------

TEST_F(CombatScoresTest, ScoringStopsInTutorialAndEditorHostsAndOnceTheModeEnded) {
    EXPECT_TRUE(cs::scoring_active(&server));
    EXPECT_FALSE(cs::scoring_active(nullptr));
    for (const char* code : {"tut", "ugc", "tutorial", "TUT", "TutoriaL", "uGc"}) {
        server.config.default_mode = code;
        EXPECT_FALSE(cs::scoring_active(&server)) << code;
    }
    // Only the whole code counts, in any case.
    for (const char* code : {"tu", "tuts", "ugc ", "tutorials", "", "tdm"}) {
        // A prefix, a longer word or a trailing space does not match, so "tuts" and "ugc " still
        // score.
        server.config.default_mode = code;
        EXPECT_TRUE(cs::scoring_active(&server)) << code;
    }
    server.config.default_mode = "tdm";
    // The Map Creator flag stops scoring by itself, even with an ordinary mode code.
    server.config.ugc_runtime = true;
    EXPECT_FALSE(cs::scoring_active(&server));
    server.config.ugc_runtime = false;

    PlainMode& mode = install_mode();
    EXPECT_TRUE(cs::objective_scoring_open(&server));
    // A retiring mode closes only the objective awards, while general scoring goes on. An ended
    // mode, checked further down, stops general scoring.
    mode.retiring = true;
    EXPECT_TRUE(cs::scoring_active(&server));
    EXPECT_FALSE(cs::objective_scoring_open(&server));
    mode.retiring = false;
    mode.ended = true;
    EXPECT_FALSE(cs::scoring_active(&server));

    // A mode handed in is judged on its own flags as well.
    mode.ended = false;
    // This mode is never installed. The server's own mode is open again at this point, so the
    // refusal can only come from the flag on the mode passed in.
    PlainMode other(server);
    other.retiring = true;
    EXPECT_FALSE(cs::objective_scoring_open(&server, &other));
}

TEST_F(CombatScoresTest, TheZombieModeIsRecognisedByTheModeCodeBeforeTheConfiguredOne) {
    struct Case {
        std::optional<std::string> mode_code;  // none: no live mode
        std::string configured;
        bool infected;
        bool generic_assists;
    };
    // A live mode's code decides about the infected team, and an empty one falls back to the
    // configured mode. Generic assists go by the configured mode instead: with code "zom" over
    // "tdm" there is an infected team, yet assists still pay, and with "tdm" over "zom" it is the
    // other way round.
    for (const Case& c : std::vector<Case>{{std::nullopt, "tdm", false, true},
                                           {std::nullopt, "zom", true, false},
                                           {std::nullopt, "Zombie", true, false},
                                           {std::string("zom"), "tdm", true, true},
                                           {std::string(""), "zombie", true, false},
                                           {std::string("tdm"), "zom", false, false}}) {
        // The mode of the previous row has to go first, or the rows without a live mode would be
        // judged by its code.
        server.mode.reset();
        if (c.mode_code) install_mode().mode_code = *c.mode_code;
        server.config.default_mode = c.configured;
        const auto infected = cs::infected_team(&server);
        EXPECT_EQ(infected.has_value(), c.infected) << c.configured;
        // This checks that the infected team, where there is one, is TEAM1. Without one the
        // fallback makes the line pass, and the check above covers that case.
        EXPECT_EQ(infected.value_or(retail::TEAM1), retail::TEAM1);
        EXPECT_EQ(cs::generic_assist_scoring(&server), c.generic_assists) << c.configured;
    }
    server.mode.reset();
    server.config.default_mode = "tdm";
    // A mode can also switch generic assists off itself, whatever the configured code.
    install_mode().generic_scoring_enabled = false;
    EXPECT_FALSE(cs::generic_assist_scoring(&server));
}

TEST_F(CombatScoresTest, TheZombieModeClassNamesTheInfectedTeamWhateverItsCode) {
    server.config.default_mode = "tdm";
    auto zombie = std::make_unique<ZombieMode>(server);
    // Both the code and the configured mode say "tdm", so only the class of the object is left to
    // identify the zombie mode.
    zombie->mode_code = "tdm";
    server.mode = std::move(zombie);
    EXPECT_EQ(cs::infected_team(&server), ZombieMode::ZOMBIE_TEAM);
    EXPECT_FALSE(cs::generic_assist_scoring(&server));
    server.mode.reset();
}

// --- the damage history ----------------------------------------------------------------------

TEST_F(CombatScoresTest, ContributionsCapAtFullHealthAndRestartWithANewLife) {
    cs::record_damage(&server, *victim, enemy.get(), 80, 10.0);
    cs::record_damage(&server, *victim, enemy.get(), 40, 11.0);
    // 80 + 40 would be 120; a contribution stops at the 100 of full health.
    EXPECT_EQ(contribution(*victim, *enemy), 100.0);

    victim->damage_contributions.clear();
    cs::record_damage(&server, *victim, enemy.get(), 80, 10.0);
    // It is the attacker who respawns here, not the victim. The entry remembers the attacker's
    // life, so the next hit replaces the 80 with 40 instead of adding up to the cap.
    respawn(*enemy);
    cs::record_damage(&server, *victim, enemy.get(), 40, 11.0);
    EXPECT_EQ(contribution(*victim, *enemy), 40.0);
    EXPECT_EQ(victim->damage_contributions.at(enemy->id).life, enemy->replication_generation);

    // A hit outside the window starts afresh as well.
    cs::record_damage(&server, *victim, enemy.get(), 30, 16.5);
    // 16.5 is 5.5 seconds after the hit at 11.0, past the five-second window, so the old 40 is
    // dropped and 30 stands alone.
    EXPECT_EQ(contribution(*victim, *enemy), 30.0);
}

TEST_F(CombatScoresTest, OnlyEnemyDamageOfPlayableTeamsIsRemembered) {
    // In turn: a teammate, the victim itself, no attacker, and an enemy hit of zero. None of them
    // may leave even an empty entry.
    cs::record_damage(&server, *victim, ally.get(), 50, 1.0);
    cs::record_damage(&server, *victim, victim.get(), 50, 1.0);
    cs::record_damage(&server, *victim, nullptr, 50, 1.0);
    cs::record_damage(&server, *victim, enemy.get(), 0, 1.0);
    EXPECT_TRUE(victim->damage_contributions.empty());

    enemy->team = retail::TEAM_SPECTATOR;
    cs::record_damage(&server, *victim, enemy.get(), 50, 1.0);
    EXPECT_TRUE(victim->damage_contributions.empty());
    // The enemy is eligible again from here, so the refusal below is due to the tutorial mode
    // alone.
    enemy->team = retail::TEAM2;

    server.config.default_mode = "tut";
    cs::record_damage(&server, *victim, enemy.get(), 50, 1.0);
    EXPECT_TRUE(victim->damage_contributions.empty());
}

TEST_F(CombatScoresTest, HealingScalesEveryContributionDownBelowTheAssistThreshold) {
    cs::record_damage(&server, *victim, enemy.get(), 60, 10.0);
    cs::record_damage(&server, *victim, other_enemy.get(), 30, 10.0);
    // The history holds 60 + 30 = 90. Healing 45 takes half of the total, so each share is halved;
    // the healing is not charged to one attacker first.
    cs::record_healing(*victim, 45);
    EXPECT_DOUBLE_EQ(contribution(*victim, *enemy), 30.0);
    EXPECT_DOUBLE_EQ(contribution(*victim, *other_enemy), 15.0);

    const std::int64_t score = enemy->score;
    // With 30 left, the enemy's share is too small for an assist, and so the other enemy's kill is
    // no steal either.
    score_death(other_enemy.get(), retail::WEAPON_KILL, 11.0);
    EXPECT_EQ(count(*enemy, cs::MOST_ASSISTS), 0);
    EXPECT_EQ(count(*other_enemy, cs::MOST_KILL_STEALS), 0);
    EXPECT_EQ(enemy->score, score);

    cs::record_damage(&server, *victim, enemy.get(), 60, 20.0);
    // Healing more than was dealt brings the share to zero and not below it.
    cs::record_healing(*victim, 500);
    EXPECT_EQ(contribution(*victim, *enemy), 0.0);
}

// --- deaths ----------------------------------------------------------------------------------

TEST_F(CombatScoresTest, ATeammatesHeavyHitEarnsAnAssistAndMakesTheKillASteal) {
    struct Case {
        const char* configured;
        bool generic_scoring;
        std::int64_t points;
    };
    // Only the first row pays the 50 points. The assist and the steal are counted in all four,
    // because those awards do not depend on generic scoring.
    for (const Case& c : std::vector<Case>{
             {"tdm", true, 50}, {"zom", true, 0}, {"zombie", true, 0}, {"tdm", false, 0}}) {
        server.config.default_mode = c.configured;
        install_mode().generic_scoring_enabled = c.generic_scoring;
        respawn(*victim);
        // Awards would add up over the rows, so they are cleared. The score is left running and
        // compared with its value before the row.
        enemy->round_combat_stats = {};
        other_enemy->round_combat_stats = {};
        const std::int64_t before = other_enemy->score;

        // The assistant's 60 outweighs the 30 of the killer, who is on the same team. Both hits
        // fall within five seconds of the death.
        cs::record_damage(&server, *victim, other_enemy.get(), 60, 100.0);
        cs::record_damage(&server, *victim, enemy.get(), 30, 101.0);
        score_death(enemy.get(), retail::WEAPON_KILL, 102.0);

        // The death uses up the history, so the next life starts without old hits.
        EXPECT_TRUE(victim->damage_contributions.empty());
        EXPECT_EQ(count(*enemy, cs::MOST_KILL_STEALS), 1) << c.configured;
        EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 1) << c.configured;
        EXPECT_EQ(other_enemy->score - before, c.points) << c.configured;
    }
}

TEST_F(CombatScoresTest, StaleDepartedRespawnedOrSwitchedAssistantsEarnNothing) {
    // A hit more than five seconds before the death.
    cs::record_damage(&server, *victim, other_enemy.get(), 60, 100.0);
    // The hit is 5.5 seconds old. Without a valid assistant the kill is not counted as a steal
    // either.
    score_death(enemy.get(), retail::WEAPON_KILL, 105.5);
    EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 0);
    EXPECT_EQ(count(*enemy, cs::MOST_KILL_STEALS), 0);

    // The assistant started a new life since its hit.
    respawn(*victim);
    cs::record_damage(&server, *victim, other_enemy.get(), 60, 200.0);
    // The hit was recorded under the assistant's earlier life, so although it is only a second old
    // it no longer counts.
    respawn(*other_enemy);
    score_death(enemy.get(), retail::WEAPON_KILL, 201.0);
    EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 0);

    // The assistant changed sides since its hit.
    respawn(*victim);
    cs::record_damage(&server, *victim, other_enemy.get(), 60, 300.0);
    // The team is changed directly and without a respawn, which keeps the life the same and tests
    // the change of side by itself.
    other_enemy->team = retail::TEAM1;
    score_death(enemy.get(), retail::WEAPON_KILL, 301.0);
    EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 0);
    other_enemy->team = retail::TEAM2;

    // The assistant left and a newcomer holds its id.
    respawn(*victim);
    cs::record_damage(&server, *victim, other_enemy.get(), 60, 400.0);
    // The newcomer takes over id 3 in the player list while the fixture still holds the old
    // object. The history is keyed by id, so this makes sure that neither the departed player nor
    // the one now found under that id is credited.
    const PlayerPtr newcomer = std::make_shared<Player>(other_enemy->id, "new", retail::TEAM2,
                                                        retail::RIFLE_TOOL, &connection);
    server.players.add(newcomer);
    score_death(enemy.get(), retail::WEAPON_KILL, 401.0);
    EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 0);
    EXPECT_EQ(count(*newcomer, cs::MOST_ASSISTS), 0);
    EXPECT_EQ(newcomer->score, 0);
}

TEST_F(CombatScoresTest, TransitionDeathsConsumeTheHistoryAndCountNothing) {
    for (const int kill_type :
         {retail::FORCED_TEAM_CHANGE_KILL, retail::TEAM_CHANGE_KILL, retail::CLASS_CHANGE_KILL}) {
        respawn(*victim);
        // The hit is large and recent enough to earn an assist in an ordinary death, so the empty
        // awards below are due to the kill type.
        cs::record_damage(&server, *victim, other_enemy.get(), 60, 10.0);
        score_death(enemy.get(), kill_type, 11.0);
        EXPECT_TRUE(victim->damage_contributions.empty()) << kill_type;
    }
    // Comparing with a fresh set of awards covers every award at once, including the kill itself.
    for (const PlayerPtr& p : {victim, enemy, other_enemy}) {
        EXPECT_EQ(p->round_combat_stats.awards, RoundCombatStats{}.awards) << p->id;
    }
}

TEST_F(CombatScoresTest, FallsAndOwnKillsAreSuicidesButObjectiveDeathsAreNot) {
    struct Case {
        bool self_killer;
        int kill_type;
        std::int64_t suicides;
    };
    // Without a killer, only the fall counts as a suicide. With the victim as its own killer a
    // grenade does, but an airstrike still does not.
    for (const Case& c : std::vector<Case>{{false, retail::FALL_KILL, 1},
                                           {false, retail::AIRSTRIKE_KILL, 0},
                                           {false, retail::BOMB_KILL, 0},
                                           {false, retail::WEAPON_KILL, 0},
                                           {true, retail::GRENADE_KILL, 1},
                                           {true, retail::AIRSTRIKE_KILL, 0}}) {
        respawn(*victim);
        victim->round_combat_stats = {};
        score_death(c.self_killer ? victim.get() : nullptr, c.kill_type, 10.0);
        EXPECT_EQ(count(*victim, cs::MOST_SUICIDES), c.suicides) << c.kill_type;
    }
}

TEST_F(CombatScoresTest, ALifeIsScoredOnce) {
    score_death(enemy.get(), retail::WEAPON_KILL, 10.0);
    // The second call repeats the same death and must add nothing. After the respawn the next one
    // counts, although score_death() stores the same death_time again.
    score_death(enemy.get(), retail::WEAPON_KILL, 10.0);
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS), 1);
    respawn(*victim);
    score_death(enemy.get(), retail::WEAPON_KILL, 20.0);
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS), 2);
}

TEST_F(CombatScoresTest, KillerAwardsFollowTheKill) {
    victim->set_position(100.5, 100.5, EYE_Z);
    // The distance award keeps whole blocks, so 30.4 counts as 30.
    enemy->set_position(100.5, 130.9, EYE_Z);  // 30.4 blocks away
    enemy->health = 20;
    // The award takes the streak as it stands, without adding this kill. The streak must therefore
    // already include the kill when a death is recorded.
    enemy->kill_streak = 4;
    // The victim's weapon, not the killer's, makes this a sniper kill.
    victim->tool = retail::SNIPER2_TOOL;
    score_death(enemy.get(), retail::HEADSHOT_KILL, 10.0, true);
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_HEADSHOTS), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS_AT_LOW_HEALTH), 1);
    EXPECT_EQ(count(*enemy, cs::BIGGEST_KILL_STREAK), 4);
    EXPECT_EQ(count(*enemy, cs::LONGEST_RANGED_KILL), 30);
    EXPECT_EQ(count(*enemy, cs::MOST_SNIPERS_KILLED), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_DOMINATIONS), 1);
    EXPECT_EQ(count(*victim, cs::MOST_DOMINATED), 1);

    // A melee kill is no ranged kill; in the Zombie mode the infected eat brains instead.
    respawn(*victim);
    server.config.default_mode = "zom";
    // The teams are swapped because TEAM1 is the infected side, so the killer now has to be on it.
    enemy->team = retail::TEAM1;
    victim->team = retail::TEAM2;
    // Full health keeps this kill out of the low-health award, which has to stay at 1.
    enemy->health = 100;
    victim->set_position(100.5, 160.5, EYE_Z);
    score_death(enemy.get(), retail::MELEE_KILL, 20.0);
    // The brain replaces the ordinary kill, so this is still the one from the first part. The
    // melee award is counted alongside it.
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_BRAINS_EATEN), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_MELEE_KILLS), 1);
    EXPECT_EQ(count(*enemy, cs::LONGEST_RANGED_KILL), 30);
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS_AT_LOW_HEALTH), 1);
}

TEST_F(CombatScoresTest, TeamKillsCountNothing) {
    // Not even the victim's side changes: being killed by a teammate is no suicide.
    score_death(ally.get(), retail::WEAPON_KILL, 10.0);
    EXPECT_EQ(ally->round_combat_stats.awards, RoundCombatStats{}.awards);
    EXPECT_EQ(victim->round_combat_stats.awards, RoundCombatStats{}.awards);
}

// --- damage taken ----------------------------------------------------------------------------

TEST_F(CombatScoresTest, SurvivedAirstrikeHitsCloserThanThreeSecondsCountOnce) {
    struct Case {
        std::vector<double> hits;
        std::int64_t survived;
    };
    // The gap is measured from the latest hit, not from the first. The hit at 4.0 is four seconds
    // after the first but only two after the second, so the chain counts once. A gap of exactly
    // 3.0 counts as a new airstrike.
    for (const Case& c : std::vector<Case>{{{0.0, 2.0, 4.0}, 1}, {{0.0, 3.0}, 2}}) {
        victim->round_combat_stats = {};
        for (const double at : c.hits) {
            cs::record_damage_taken(&server, *victim, nullptr, 5, retail::AIRSTRIKE_KILL, at);
        }
        EXPECT_EQ(count(*victim, cs::MOST_AIRSTRIKES_SURVIVED), c.survived);
        // The three-second rule limits only the survival award; damage is added for every hit, 15
        // in the first case and 10 in the second.
        EXPECT_EQ(count(*victim, cs::MOST_DAMAGE_TAKEN), 5 * std::ssize(c.hits));
    }
    // A lethal airstrike hit is no survival.
    victim->round_combat_stats = {};
    // Survival is judged by the health left after the hit, so health has to be lowered before the
    // damage is recorded.
    victim->health = 0;
    cs::record_damage_taken(&server, *victim, nullptr, 5, retail::AIRSTRIKE_KILL, 0.0);
    EXPECT_EQ(count(*victim, cs::MOST_AIRSTRIKES_SURVIVED), 0);
}

TEST_F(CombatScoresTest, OnlyEnemyHeadshotsCountAsReceived) {
    cs::record_damage_taken(&server, *victim, enemy.get(), 40, retail::HEADSHOT_KILL, 0.0);
    cs::record_damage_taken(&server, *victim, ally.get(), 40, retail::HEADSHOT_KILL, 0.0);
    cs::record_damage_taken(&server, *victim, victim.get(), 40, retail::HEADSHOT_KILL, 0.0);
    cs::record_damage_taken(&server, *victim, enemy.get(), 40, retail::WEAPON_KILL, 0.0);
    EXPECT_EQ(count(*victim, cs::MOST_HEADSHOTS_RECEIVED), 1);
    // All four hits of 40 count as damage taken, including those from the ally and from the victim
    // itself. Only the headshot award looks at who fired.
    EXPECT_EQ(count(*victim, cs::MOST_DAMAGE_TAKEN), 160);
}

// --- per tick --------------------------------------------------------------------------------

TEST_F(CombatScoresTest, RoundTickCountsGroundStepsAirTimeAndFire) {
    const double dt = 0.5;
    bool in_air = false;
    // The flag is set after the move, which reads it back from the mover.
    auto step_to = [&](double y) {
        victim->set_position(victim->x, y, victim->z);
        victim->airborne = in_air;
        cs::round_tick(*victim, &server, dt);
    };
    step_to(100.5);   // first tick: no previous position
    step_to(102.0);   // 1.5 blocks
    step_to(104.5);   // 2.5 blocks: a teleport
    step_to(106.25);  // 1.75 blocks
    EXPECT_EQ(count(*victim, cs::MOST_DISTANCE_RAN), 3);
    // Only 1.5 and 1.75 are added. The 2.5 jump is left out but still moves the remembered
    // position, so the next step is measured from 104.5. The total keeps the fraction that count()
    // cuts off: 3.25 against 3.
    EXPECT_DOUBLE_EQ(victim->round_combat_stats.total(cs::MOST_DISTANCE_RAN), 3.25);

    in_air = true;
    victim->on_fire = true;
    step_to(107.0);
    step_to(107.5);
    step_to(108.0);
    // Three ticks of 0.5 make 1.5 seconds, shown as 1. Movement in the air adds nothing to the
    // distance run.
    EXPECT_EQ(count(*victim, cs::MOST_TIME_IN_AIR), 1);
    EXPECT_EQ(count(*victim, cs::MOST_TIME_ON_FIRE), 1);
    EXPECT_EQ(count(*victim, cs::MOST_DISTANCE_RAN), 3);

    // A tick longer than a second and a dead body count nothing, but a dead body's position
    // is still remembered.
    cs::round_tick(*victim, &server, 1.5);
    victim->alive = false;
    step_to(109.0);
    EXPECT_EQ(victim->round_combat_stats.last_position.value()[1], 109.0);
    // The total is still the 1.5 of the three airborne ticks, so neither the long tick nor the
    // dead one was added. The victim is still flagged airborne, which makes the check meaningful.
    EXPECT_DOUBLE_EQ(victim->round_combat_stats.total(cs::MOST_TIME_IN_AIR), 1.5);
}

// --- teabags ---------------------------------------------------------------------------------

class TeabagTest : public CombatScoresTest {
  protected:
    // The roles are turned round: the fixture's victim does the crouching and the enemy is the
    // body. The body is placed by hand within reach, without the real death path, so no kill or
    // score disturbs the counts.
    TeabagTest() {
        enemy->set_position(victim->x + 1.0, victim->y + 1.0, victim->z + 0.9);
        enemy->alive = false;
        enemy->death_time = 5000.0;
    }
    // Only the answer to the last press is returned, so a teabag completed earlier in the list
    // would go unnoticed. An empty list gives false.
    bool presses(std::initializer_list<double> times) {
        bool done = false;
        for (const double at : times) done = cs::record_teabag_crouch(&server, *victim, at);
        return done;
    }
};

TEST_F(TeabagTest, ThreeQuickPressesBesideADeadEnemyCompleteOneTeabagPerDeath) {
    EXPECT_TRUE(presses({0.0, 0.4, 0.8}));
    EXPECT_EQ(count(*victim, cs::MOST_TEABAGS), 1);
    EXPECT_EQ(victim->score, 0);  // the points rule is off by default
    // The same death earns nothing more; a later death of the same enemy does.
    EXPECT_FALSE(presses({1.0, 1.2, 1.4}));
    // A new death_time stands for another death. The single press at 1.6 is enough, because the
    // presses just before it still count: the run of presses belongs to the croucher, not to the
    // body.
    enemy->death_time = 5020.0;
    EXPECT_TRUE(presses({1.6}));
    EXPECT_EQ(count(*victim, cs::MOST_TEABAGS), 2);
    EXPECT_EQ(victim->_teabagged_deaths.size(), 1u);  // the finished death is forgotten
}

TEST_F(TeabagTest, ASlowPressStartsOver) {
    // The gap of 0.6 seconds is too long, so the press at 0.6 becomes the first of a new run. 0.9
    // is the second, and 1.2 below completes it.
    EXPECT_FALSE(presses({0.0, 0.6, 0.9}));
    EXPECT_TRUE(presses({1.2}));
}

TEST_F(TeabagTest, OnlyNearDeadEnemiesCount) {
    // The body is moved 1.8 blocks aside, then 3.5 lower, then back within reach but as a teammate
    // and as a living enemy. The presses go on at 0.1 second intervals, so once the body qualifies
    // a single press completes the teabag.
    enemy->set_position(victim->x + 1.8, victim->y, victim->z);
    EXPECT_FALSE(presses({0.0, 0.1, 0.2}));
    enemy->set_position(victim->x, victim->y, victim->z + 3.5);
    EXPECT_FALSE(presses({0.3}));
    enemy->set_position(victim->x, victim->y, victim->z + 1.0);
    enemy->team = retail::TEAM1;
    EXPECT_FALSE(presses({0.4}));
    enemy->team = retail::TEAM2;
    enemy->alive = true;
    EXPECT_FALSE(presses({0.5}));
    enemy->alive = false;
    EXPECT_TRUE(presses({0.6}));
}

TEST_F(TeabagTest, PointsArePaidOnlyUnderTheRuleAndWhileScoringIsOpen) {
    server.config.game_rules.apply({{"RULE_POINTS_FROM_TEABAGGING", true}});
    EXPECT_TRUE(presses({0.0, 0.1, 0.2}));
    EXPECT_EQ(victim->score, 2);

    // A new death is needed, as the first one has been used up and would be refused anyway. Then
    // the retiring mode is the reason why nothing is paid.
    enemy->death_time = 6000.0;
    install_mode().retiring = true;
    EXPECT_FALSE(presses({0.3, 0.4, 0.5}));
    EXPECT_EQ(victim->score, 2);
}

// --- mode toolkit ----------------------------------------------------------------------------

TEST_F(CombatScoresTest, ScoreEventsPayOnlyPlayersWhoStillOwnTheirSlot) {
    EXPECT_TRUE(cs::award_score_event(&server, enemy.get(), 100, 11, cs::MOST_DEFENDS));
    EXPECT_EQ(enemy->score, 100);
    EXPECT_EQ(count(*enemy, cs::MOST_DEFENDS), 1);
    // No points means no event, and the call says so by returning false.
    EXPECT_FALSE(cs::award_score_event(&server, enemy.get(), 0, 11));
    EXPECT_FALSE(cs::award_score_event(&server, nullptr, 100, 11));

    // This player is in the list under its own id, so the refusal is due to the spectator team.
    const PlayerPtr spectator = std::make_shared<Player>(7, "watcher", retail::TEAM_SPECTATOR,
                                                         retail::RIFLE_TOOL, &connection);
    server.players.add(spectator);
    EXPECT_FALSE(cs::award_score_event(&server, spectator.get(), 100, 11));

    const PlayerPtr newcomer =
        std::make_shared<Player>(enemy->id, "new", retail::TEAM2, retail::RIFLE_TOOL, &connection);
    // Adding the newcomer under the same id takes the slot away from the old object. The player is
    // checked by object and not by id, so a reward arriving late goes to nobody.
    server.players.add(newcomer);
    EXPECT_FALSE(cs::award_score_event(&server, enemy.get(), 100, 11));
    EXPECT_EQ(enemy->score, 100);

    // "distract" has an amount but no reason. An event needs both entries, so it is refused
    // although it is worth 50.
    const std::map<std::string, std::int64_t, std::less<>> amounts{{"defend", 100},
                                                                   {"distract", 50}};
    const std::map<std::string, int, std::less<>> reasons{{"defend", 11}};
    EXPECT_TRUE(cs::award_kill_event(&server, newcomer.get(), "defend", amounts, reasons));
    EXPECT_FALSE(cs::award_kill_event(&server, newcomer.get(), "distract", amounts, reasons));
    EXPECT_EQ(newcomer->score, 100);
    // No award is passed here; the event name "defend" alone leads to the award.
    EXPECT_EQ(count(*newcomer, cs::MOST_DEFENDS), 1);
}

TEST_F(CombatScoresTest, ObjectiveKillsTakeTheFirstEventThatApplies) {
    // The killer and the victim are 30 blocks apart, so with radii of 10 a point can be near one
    // of them but not both. The carrier is 5 from the victim, and the two near points lie 8 from
    // theirs.
    victim->set_position(100.0, 100.0, EYE_Z);
    enemy->set_position(130.0, 100.0, EYE_Z);
    other_enemy->set_position(105.0, 100.0, EYE_Z);  // a carrier of the killer's team
    const std::vector<const Player*> carriers{other_enemy.get()};
    const std::vector<cs::Position> near_victim{{100.0, 108.0, EYE_Z}};
    const std::vector<cs::Position> near_killer{{130.0, 108.0, EYE_Z}};
    const std::vector<cs::Position> far{{300.0, 300.0, EYE_Z}};

    // The inputs for several later events hold here too, which shows that intercept comes first.
    // Each following call removes the condition that won before and so uncovers the next event in
    // the order.
    EXPECT_EQ(cs::classify_objective_kill(*enemy, *victim, true, carriers, near_victim, near_killer,
                                          10.0, 10.0),
              "intercept");
    EXPECT_EQ(cs::classify_objective_kill(*enemy, *victim, false, carriers, near_victim,
                                          near_killer, 10.0, 10.0),
              "carrier_defend");
    // A dead carrier no longer counts, so the point near the victim decides.
    other_enemy->alive = false;
    EXPECT_EQ(cs::classify_objective_kill(*enemy, *victim, false, carriers, near_victim,
                                          near_killer, 10.0, 10.0),
              "defend");
    EXPECT_EQ(
        cs::classify_objective_kill(*enemy, *victim, false, carriers, far, near_killer, 10.0, 10.0),
        "assault");
    // The second list now has its point near the victim and about 31 blocks from the killer. That
    // makes the difference between "assault" and "assault_enemy".
    EXPECT_EQ(
        cs::classify_objective_kill(*enemy, *victim, false, carriers, far, near_victim, 10.0, 10.0),
        "assault_enemy");
    EXPECT_EQ(cs::classify_objective_kill(*enemy, *victim, false, carriers, far, far, 10.0, 10.0),
              std::nullopt);
}

TEST_F(CombatScoresTest, ADistractionNeedsAnEligibleKillNearALiveCarrierOfTheVictimsTeam) {
    victim->set_position(100.0, 100.0, EYE_Z);
    ally->set_position(110.0, 100.0, EYE_Z);
    // The victim is in the list as well. At distance zero it would satisfy any radius, so the
    // refusals at radius 5 and after the ally's death also show that it does not count as its own
    // carrier.
    const std::vector<const Player*> carriers{ally.get(), victim.get()};
    EXPECT_TRUE(cs::is_distraction(*victim, enemy.get(), retail::WEAPON_KILL, carriers, 20.0));
    EXPECT_FALSE(cs::is_distraction(*victim, enemy.get(), retail::WEAPON_KILL, carriers, 5.0));
    EXPECT_FALSE(
        cs::is_distraction(*victim, enemy.get(), retail::TEAM_CHANGE_KILL, carriers, 20.0));
    EXPECT_FALSE(cs::is_distraction(*victim, ally.get(), retail::WEAPON_KILL, carriers, 20.0));
    EXPECT_FALSE(cs::is_distraction(*victim, nullptr, retail::WEAPON_KILL, carriers, 20.0));
    ally->alive = false;
    EXPECT_FALSE(cs::is_distraction(*victim, enemy.get(), retail::WEAPON_KILL, carriers, 20.0));
}

TEST_F(CombatScoresTest, EscortsKeepTheirPlaceWithinTheHysteresisOnly) {
    // An escort joins within 20 blocks and stays until it is more than 20 + 1 away. The margin
    // stops a player at the edge from flickering in and out.
    cs::EscortTracker tracker(20.0, 1.0);
    victim->set_position(100.0, 100.0, EYE_Z);  // the carrier
    // The carrier itself and an enemy are offered on purpose. The tracker has to sort both out, so
    // callers can pass the whole player list.
    const std::vector<PlayerPtr> candidates{victim, ally, enemy};
    enemy->set_position(100.0, 105.0, EYE_Z);  // near, but an enemy
    auto escorts_at = [&](double distance) {
        ally->set_position(100.0 + distance, 100.0, EYE_Z);
        return tracker.escorts(*victim, candidates);
    };
    EXPECT_TRUE(escorts_at(20.5).empty());
    EXPECT_EQ(escorts_at(19.0), std::vector<PlayerPtr>{ally});
    // The same 20.5 blocks that were too far to join are near enough to stay.
    EXPECT_EQ(escorts_at(20.5), std::vector<PlayerPtr>{ally});
    EXPECT_TRUE(escorts_at(21.5).empty());
    // Having left at 21.5, the ally has to come within 20 again; being inside the margin is not
    // enough.
    EXPECT_TRUE(escorts_at(20.5).empty());

    EXPECT_EQ(escorts_at(19.0), std::vector<PlayerPtr>{ally});
    tracker.forget_carrier(*victim);
    EXPECT_TRUE(escorts_at(20.5).empty());

    // Membership belongs to the objects: a newcomer under the carrier's id inherits nothing.
    EXPECT_EQ(escorts_at(19.0), std::vector<PlayerPtr>{ally});
    // This carrier is never added to the server or spawned, so the flags that make it a living
    // player are set by hand below.
    Player newcomer(victim->id, "new", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    newcomer.alive = newcomer.spawned = true;
    newcomer.set_position(100.0, 100.0, EYE_Z);
    ally->set_position(120.5, 100.0, EYE_Z);
    // The old carrier is now an ordinary teammate standing at distance zero, so it joins. The
    // ally, at 20.5, would be listed too if it had kept its place from the earlier carrier with
    // the same id.
    EXPECT_EQ(tracker.escorts(newcomer, candidates), std::vector<PlayerPtr>{victim});

    ally->alive = false;
    EXPECT_TRUE(escorts_at(1.0).empty());
}

// --- through the real damage, heal, death and input paths ------------------------------------

TEST_F(CombatScoresTest, DamageHealAndDeathOfPlayersFeedTheScores) {
    // Health goes from 100 to 20 and back to 40. The healing takes the contribution from 80 to 60,
    // still enough for an assist.
    victim->damage(80.0, other_enemy.get());
    victim->heal(20.0);
    EXPECT_DOUBLE_EQ(contribution(*victim, *other_enemy), 60.0);
    EXPECT_TRUE(victim->damage(200.0, enemy.get(), retail::HEADSHOT_KILL));

    // Only the 40 health left counted; the overkill did not.
    EXPECT_EQ(count(*victim, cs::MOST_DAMAGE_TAKEN), 120);
    EXPECT_EQ(count(*victim, cs::MOST_HEADSHOTS_RECEIVED), 1);
    EXPECT_TRUE(victim->damage_contributions.empty());
    EXPECT_EQ(count(*enemy, cs::MOST_KILLS), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_HEADSHOTS), 1);
    // The streak was not set by hand here, so the real death path raises it to 1 before the awards
    // read it.
    EXPECT_EQ(count(*enemy, cs::BIGGEST_KILL_STREAK), 1);
    EXPECT_EQ(count(*enemy, cs::MOST_KILL_STEALS), 1);
    EXPECT_EQ(count(*other_enemy, cs::MOST_ASSISTS), 1);
    EXPECT_EQ(other_enemy->score, 50);

    // A fall to death without a killer is the victim's own.
    respawn(*victim);
    victim->damage(150.0, nullptr, retail::FALL_KILL);
    EXPECT_EQ(count(*victim, cs::MOST_SUICIDES), 1);
}

TEST_F(CombatScoresTest, ACrouchPressOnArrivalFeedsTheTeabagRule) {
    // The sixth argument is the crouch key. A press is recorded only when it changes from up to
    // down, so repeating the same input adds nothing.
    victim->update_input(false, false, false, false, false, true, false, false);
    EXPECT_EQ(victim->_teabag_presses.size(), 1u);
    victim->update_input(false, false, false, false, false, true, false, false);  // held
    EXPECT_EQ(victim->_teabag_presses.size(), 1u);

    // Neither an installed buffered frame nor a dead player's input counts.
    victim->update_input(false, false, false, false, false, false, false, false);
    // The key was released just before, so the next input would be a new press; the flag alone
    // keeps it from being counted.
    victim->_applying_buffered_frame = true;
    victim->update_input(false, false, false, false, false, true, false, false);
    victim->_applying_buffered_frame = false;
    EXPECT_EQ(victim->_teabag_presses.size(), 1u);
    // The ally dies through the real path and then presses the key for the first time, so its list
    // stays empty only because it is dead.
    ally->die(enemy.get());
    ally->update_input(false, false, false, false, false, true, false, false);
    EXPECT_TRUE(ally->_teabag_presses.empty());
}

}  // namespace
}  // namespace kelvarn

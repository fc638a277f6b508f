/*
 * Checks how players lose health, gain it, die and come back, by calling damage, heal and die
 * directly and then reading what they leave behind. A lethal hit runs through damage into the
 * death bookkeeping: counters on both players, the KillAction bytes kept on the victim and, when a
 * mode is installed, events queued on the server. The fixture gives the tests three spawned
 * players and a server whose rules, configuration and mode they change in place. Since die does
 * nothing to a dead player, cases that kill the same player again must spawn it first.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using test::EYE_Z;

// A mode whose respawn countdown the test sets; none means the configured one.
class CountdownMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    std::optional<double> respawn_time_for(Player&) override { return countdown; }
    // Read afresh at each death, so a test can change it between deaths without installing a new
    // mode.
    std::optional<double> countdown;
};

// The first byte is the packet id, which the reader must not see, so reading starts at the second.
// Requiring zero bytes left over catches a layout that grew without the reader following. The
// checks are EXPECT because gtest's ASSERT macros do not compile in a function that returns a
// value.
packets::KillAction decode_kill_action(const std::vector<std::uint8_t>& bytes) {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front(), packets::KillAction::id);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::KillAction packet;
    packet.read(reader);
    EXPECT_EQ(reader.remaining(), 0u);
    return packet;
}

// A mode that owns part of the damage rules: it halves hits and restates headshot deaths.
class RuleMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    // Halving keeps its effect easy to tell apart: a 30 point hit costs 15, so a full-health
    // player ends at 85 and not at 70.
    std::optional<double> modify_incoming_damage(Player&, double amount, Player*, int) override {
        return amount / 2.0;
    }
    // Only a headshot gets a replacement type; an empty result means the mode has no override for
    // that death.
    std::optional<int> death_kill_type_for(Player&, Player*, int kill_type) override {
        if (kill_type == retail::HEADSHOT_KILL) return retail::WEAPON_KILL;
        return std::nullopt;
    }
};

// Live players of a real server on the flat fallback map, reached through a peerless
// connection; the blue victim stands between two green enemies.
class PlayerDamageTest : public test::FlatServerTest {
  protected:
    // Ids follow the order of creation and also set the places: victim at x 100.5, ally at 101.5,
    // enemy at 102.5, all on the same y. Victim and ally share TEAM1, enemy is alone on TEAM2.
    PlayerDamageTest() : FlatServerTest(test::FlatMap::own) {
        victim = add_player(0, retail::TEAM1);
        ally = add_player(1, retail::TEAM1);
        enemy = add_player(2, retail::TEAM2);
        for (const PlayerPtr& p : {victim, ally, enemy}) p->spawn(100.5 + p->id, 100.5, EYE_Z);
    }

    // Changes the live rules of a server whose players have already spawned. Tests that need a
    // full protection window therefore spawn again after calling this.
    void rules(const RawRules& entries) { server.config.game_rules.apply(entries); }

    // The reference is taken before the move, because the local pointer is null afterwards. The
    // server owns the mode, so the reference holds only until server.mode is replaced.
    CountdownMode& install_mode() {
        auto mode = std::make_unique<CountdownMode>(server);
        CountdownMode& ref = *mode;
        server.mode = std::move(mode);
        return ref;
    }

    // Protection that ran out long ago.
    static void expire_protection(Player& player) { player.spawned_at = monotonic_seconds() - 60; }

    PlayerPtr victim, ally, enemy;
};

// --- rounding and the damage rules ----------------------------------------------------------

TEST_F(PlayerDamageTest, AmountsRoundHalfToEvenAndNeverBelowZero) {
    struct Case {
        double amount;
        int taken;
    };
    // Ties go to the even neighbour: 2.5 costs 2 but 3.5 costs 4, and 0.5 costs nothing. A
    // negative amount must not heal, and NaN must count as zero and not reach the integer health.
    for (const Case c : std::vector<Case>{{2.5, 2},
                                          {3.5, 4},
                                          {1.5, 2},
                                          {0.5, 0},
                                          {0.4, 0},
                                          {10.49, 10},
                                          {-20.0, 0},
                                          {std::nan(""), 0}}) {
        // Each case starts from full health again; otherwise the losses would add up and 100 -
        // taken would no longer hold.
        victim->health = 100;
        const bool killed = victim->damage(c.amount);
        EXPECT_FALSE(killed) << c.amount;
        EXPECT_EQ(victim->health, 100 - c.taken) << c.amount;
        EXPECT_TRUE(victim->alive);
    }
}

TEST_F(PlayerDamageTest, LethalAmountsStopAtZeroAndKill) {
    for (const double amount : {150.0, std::numeric_limits<double>::infinity()}) {
        // The previous amount killed the victim, and a dead player takes no damage, so the
        // infinite case needs a new life.
        victim->spawn(100.5, 100.5, EYE_Z);
        EXPECT_TRUE(victim->damage(amount)) << amount;
        // 150 against 100 health ends at 0, not -50, and infinity must stop there too.
        EXPECT_EQ(victim->health, 0);
        EXPECT_FALSE(victim->alive);
        EXPECT_FALSE(victim->spawned);
    }
}

TEST_F(PlayerDamageTest, DeadAndGodModePlayersTakeNothing) {
    victim->god_mode = true;
    EXPECT_FALSE(victim->damage(500.0, enemy.get()));
    EXPECT_EQ(victim->health, 100);
    // A hit swallowed by god mode leaves no timestamp either, so it counts as no damage at all.
    EXPECT_EQ(victim->_last_damage_at, 0.0);
    victim->god_mode = false;
    victim->die();
    // A nonzero value is set by hand on the dead player so that a wrongly applied hit would show,
    // as 30 instead of 40.
    victim->health = 40;
    EXPECT_FALSE(victim->damage(10.0, enemy.get()));
    EXPECT_EQ(victim->health, 40);
}

TEST_F(PlayerDamageTest, WeaponDamageRuleScalesOnlyAnotherPlayersDamage) {
    // With a factor of 2, the enemy's 30 becomes 60 and leaves 40. The victim's own grenade and a
    // fall without a source both stay at 30 and leave 70.
    rules({{"RULE_WEAPON_DAMAGE", 2.0}});
    victim->damage(30.0, enemy.get());
    EXPECT_EQ(victim->health, 40);
    victim->health = 100;
    victim->damage(30.0, victim.get(), retail::GRENADE_KILL);
    EXPECT_EQ(victim->health, 70);
    victim->health = 100;
    victim->damage(30.0, nullptr, retail::FALL_KILL);
    EXPECT_EQ(victim->health, 70);
}

TEST_F(PlayerDamageTest, ZombieClassDamageAppliesOnlyInTheZombieModeToZombies) {
    // Health carries over from step to step: 10 outside the mode gives 90, a doubled 10 gives 70,
    // and a plain 10 from a soldier gives 60. It is the attacker's class that counts, not the
    // victim's.
    rules({{"RULE_ZOMBIE_CLASS_DAMAGE", 2.0}});
    enemy->set_class_id(retail::CLASS::ZOMBIE);
    victim->damage(10.0, enemy.get());
    EXPECT_EQ(victim->health, 90);  // not the zombie mode
    // The rule looks at the configured mode name, so no mode object has to be installed for it to
    // apply.
    server.config.default_mode = "zom";
    victim->damage(10.0, enemy.get());
    EXPECT_EQ(victim->health, 70);
    enemy->set_class_id(retail::CLASS::SOLDIER);
    victim->damage(10.0, enemy.get());
    EXPECT_EQ(victim->health, 60);
}

TEST_F(PlayerDamageTest, OneHitKillRaisesWeaponKillsButNotFalls) {
    rules({{"RULE_ONE_HIT_KILL", true}});
    // Starting at 30 separates the two outcomes: the fall takes its plain 10 and leaves 20, then a
    // weapon hit of 10 kills although the plain amount would leave 10.
    victim->health = 30;
    victim->damage(10.0, nullptr, retail::FALL_KILL);
    EXPECT_EQ(victim->health, 20);
    EXPECT_TRUE(victim->damage(10.0, enemy.get(), retail::WEAPON_KILL));
    EXPECT_FALSE(victim->alive);
}

TEST_F(PlayerDamageTest, SetHpDamageTypeFollowsTheSourceUnlessOverridden) {
    struct Case {
        const Player* source;
        std::optional<int> hp_damage_type;
        int expected;
    };
    // Without an override the type depends on whether the source is somebody else, not on teams:
    // the victim itself counts as plain, the ally as player damage. An explicit type wins with or
    // without a source.
    for (const Case c :
         std::vector<Case>{{nullptr, std::nullopt, packets::HP_PLAIN},
                           {victim.get(), std::nullopt, packets::HP_PLAIN},
                           {enemy.get(), std::nullopt, packets::HP_PLAYER_DAMAGE},
                           {ally.get(), std::nullopt, packets::HP_PLAYER_DAMAGE},
                           {nullptr, packets::HP_BURN, packets::HP_BURN},
                           {enemy.get(), packets::HP_SUDDEN_DEATH, packets::HP_SUDDEN_DEATH}}) {
        EXPECT_EQ(victim->_hp_damage_type(c.source, c.hp_damage_type), c.expected);
    }
}

TEST_F(PlayerDamageTest, SetHpKeepsItsLayout) {
    packets::SetHP packet;
    packet.hp = 255;
    packet.damage_type = packets::HP_PLAYER_DAMAGE;
    packet.source_x = 1.5f;
    packet.source_y = -2.0f;
    packet.source_z = 60.25f;
    const packets::Bytes bytes = packet.generate();
    // One byte each for id, health and damage type, then three four-byte floats: 3 + 12 = 15.
    ASSERT_EQ(bytes.size(), 15u);
    EXPECT_EQ(bytes[0], packets::SetHP::id);
    EXPECT_EQ(bytes[1], 255);
    EXPECT_EQ(bytes[2], packets::HP_PLAYER_DAMAGE);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::SetHP back;
    back.read(reader);
    EXPECT_EQ(back.hp, 255);
    EXPECT_EQ(back.source_x, 1.5f);
    EXPECT_EQ(back.source_y, -2.0f);
    EXPECT_EQ(back.source_z, 60.25f);
    // Health travels in one byte, so 255 is the largest value that fits. 256 must throw, since
    // cutting it to a byte would send 0.
    packet.hp = 256;
    EXPECT_THROW(packet.generate(), ValueError);
}

TEST_F(PlayerDamageTest, DamageRemembersItsSource) {
    victim->damage(10.0, enemy.get());
    EXPECT_EQ(victim->_last_damage_source_id, enemy->id);
    EXPECT_EQ(victim->_last_damage_source_position, enemy->position());
    EXPECT_GT(victim->_last_combat_damage_at, 0.0);
    EXPECT_GT(victim->_last_damage_at, 0.0);
    victim->damage(10.0, nullptr, retail::FALL_KILL);
    EXPECT_EQ(victim->_last_damage_source_id, enemy->id);  // sourceless damage keeps it
}

// --- spawn protection --------------------------------------------------------------------------

TEST_F(PlayerDamageTest, ProtectionLastsTheRuleCappedByTheModeAndOnlyWhileAlive) {
    EXPECT_EQ(victim->spawn_protection_remaining(), 0.0);  // server default 0 s
    rules({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    victim->spawn(100.5, 100.5, EYE_Z);
    // Time passes between the spawn and the reading, so the remaining protection is checked as a
    // range and not as exactly 3.
    EXPECT_GT(victim->spawn_protection_remaining(), 2.0);
    EXPECT_LE(victim->spawn_protection_remaining(), 3.0);
    // The cap shortens the window and never lengthens it: the smaller of 3 and 1 applies. A cap of
    // 0 is a real value that switches protection off, unlike having no cap.
    victim->spawn_protection_cap = 1.0;
    EXPECT_LE(victim->spawn_protection_remaining(), 1.0);
    victim->spawn_protection_cap = 0.0;
    EXPECT_EQ(victim->spawn_protection_remaining(), 0.0);
    victim->spawn(100.5, 100.5, EYE_Z);  // a spawn forgets the cap
    EXPECT_GT(victim->spawn_protection_remaining(), 2.0);
    expire_protection(*victim);
    EXPECT_EQ(victim->spawn_protection_remaining(), 0.0);
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die();
    EXPECT_EQ(victim->spawn_protection_remaining(), 0.0);

    Player loner(9, "loner", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    loner.spawn(10.5, 10.5, EYE_Z);
    EXPECT_EQ(loner.spawn_protection_remaining(), 0.0);  // no configuration
}

TEST_F(PlayerDamageTest, EndingProtectionHoldsUntilTheNextSpawn) {
    rules({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    victim->spawn(100.5, 100.5, EYE_Z);
    // The result tells whether this call ended a running protection, so the second call returns
    // false.
    EXPECT_TRUE(victim->end_spawn_protection());
    EXPECT_FALSE(victim->end_spawn_protection());
    EXPECT_EQ(victim->spawn_protection_remaining(), 0.0);
    victim->spawn(100.5, 100.5, EYE_Z);
    EXPECT_GT(victim->spawn_protection_remaining(), 0.0);
}

TEST_F(PlayerDamageTest, ProtectedVictimIgnoresEnemiesAndTheAttackerKeepsItsProtection) {
    rules({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    victim->spawn(100.5, 100.5, EYE_Z);
    enemy->spawn(102.5, 100.5, EYE_Z);
    EXPECT_FALSE(victim->damage(50.0, enemy.get()));
    EXPECT_EQ(victim->health, 100);
    // Protection is decided before the bookkeeping: a refused hit records neither time nor source,
    // and it does not cost the attacker its own protection.
    EXPECT_EQ(victim->_last_damage_at, 0.0);
    EXPECT_EQ(victim->_last_damage_source_id, -1);
    EXPECT_FALSE(enemy->spawn_protection_cancelled);
    // Sourceless damage passes the protection.
    victim->damage(5.0, nullptr, retail::FALL_KILL);
    EXPECT_EQ(victim->health, 95);
}

TEST_F(PlayerDamageTest, HitOnAnUnprotectedVictimEndsTheAttackersProtectionEvenForNothing) {
    rules({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    victim->spawn(100.5, 100.5, EYE_Z);
    enemy->spawn(102.5, 100.5, EYE_Z);
    // The victim's window must be over first, because a protected victim turns the hit away before
    // the attacker's protection is touched.
    expire_protection(*victim);
    // 0.4 rounds to 0, so health stays at 100 and the call returns false. Ending the attacker's
    // protection and stamping the damage time must therefore not depend on the rounded amount.
    EXPECT_FALSE(victim->damage(0.4, enemy.get()));
    EXPECT_EQ(victim->health, 100);
    EXPECT_TRUE(enemy->spawn_protection_cancelled);
    EXPECT_EQ(enemy->spawn_protection_remaining(), 0.0);
    EXPECT_GT(victim->_last_damage_at, 0.0);  // delays the jetpack refill all the same
}

// --- healing -----------------------------------------------------------------------------------

TEST_F(PlayerDamageTest, HealNeverLowersHealthNorPassesTheCap) {
    struct Case {
        int health;
        int max_health;
        double amount;
        int expected;
    };
    // A maximum of 0 stands for the usual 100, so 40 + 100 stops at 100, while a maximum of 150
    // lets it reach 140. Health already above the cap, 120 of 100, is left alone and not pulled
    // down. Ties round to even as with damage: 2.5 adds 2.
    for (const Case c : std::vector<Case>{{40, 100, 30.0, 70},
                                          {90, 100, 30.0, 100},
                                          {100, 100, 10.0, 100},
                                          {120, 100, 10.0, 120},
                                          {40, 0, 100.0, 100},
                                          {40, 150, 100.0, 140},
                                          {40, 100, -10.0, 40},
                                          {40, 100, std::nan(""), 40},
                                          {40, 100, 2.5, 42}}) {
        victim->health = c.health;
        victim->max_health = c.max_health;
        victim->heal(c.amount);
        EXPECT_EQ(victim->health, c.expected) << c.health << " " << c.amount;
    }
    // Healing must not bring a dead player's health above zero, since health alone does not
    // revive.
    victim->die();
    victim->health = 0;
    victim->heal(50.0);
    EXPECT_EQ(victim->health, 0);
}

// --- death -------------------------------------------------------------------------------------

TEST_F(PlayerDamageTest, EnemyKillCountsBothSidesAndAnnouncesTheKill) {
    server.config.respawn_time = 7.0;
    // The streak and the reload are set beforehand so that their reset shows. The reload flag is
    // cleared by the death, and died_reloading keeps the fact that it was on.
    victim->kill_streak = 4;
    victim->reloading = true;
    EXPECT_TRUE(victim->damage(150.0, enemy.get(), retail::HEADSHOT_KILL));
    EXPECT_FALSE(victim->alive);
    EXPECT_GT(victim->death_time, 0.0);
    EXPECT_EQ(victim->deaths, 1);
    EXPECT_EQ(victim->kill_streak, 0);
    EXPECT_TRUE(victim->died_reloading);
    EXPECT_FALSE(victim->reloading);
    EXPECT_EQ(victim->last_killed_by_id, enemy->id);
    EXPECT_EQ(enemy->kills, 1);
    EXPECT_EQ(enemy->kill_streak, 1);
    ASSERT_TRUE(enemy->kill_bonuses.contains(victim->id));
    // The victim had never killed this enemy, so the bonus entry, filed under the victim's id, is
    // not a payback.
    EXPECT_FALSE(enemy->kill_bonuses.at(victim->id).payback);

    ASSERT_TRUE(victim->last_kill_action_data.has_value());
    const packets::KillAction packet = decode_kill_action(*victim->last_kill_action_data);
    EXPECT_EQ(packet.player_id, victim->id);
    EXPECT_EQ(packet.killer_id, enemy->id);
    EXPECT_EQ(packet.kill_type, retail::HEADSHOT_KILL);
    EXPECT_EQ(packet.respawn_time, 7);
    // The packet carries zero here although the enemy's own kill counter is already 1.
    EXPECT_EQ(packet.kill_count, 0);
    EXPECT_EQ(packet.isDominationKill, 0);
    EXPECT_EQ(packet.isRevengeKill, 0);
}

TEST_F(PlayerDamageTest, DeathWithoutKillerNamesTheVictimAndCreditsNobody) {
    victim->die(nullptr, retail::FALL_KILL);
    const packets::KillAction packet = decode_kill_action(*victim->last_kill_action_data);
    // The wire always names a killer, so the victim's own id fills the field, while the player's
    // last_killed_by_id stays at -1 for nobody.
    EXPECT_EQ(packet.killer_id, victim->id);
    EXPECT_EQ(packet.kill_type, retail::FALL_KILL);
    EXPECT_EQ(victim->deaths, 1);
    EXPECT_EQ(victim->last_killed_by_id, -1);
}

TEST_F(PlayerDamageTest, TeamKillsAndSuicidesCountADeathButNoKill) {
    victim->die(ally.get(), retail::WEAPON_KILL);
    EXPECT_EQ(victim->deaths, 1);
    EXPECT_EQ(ally->kills, 0);
    EXPECT_TRUE(ally->kill_bonuses.empty());
    // The ally is its own killer here: the death counts, the kill does not.
    ally->die(ally.get(), retail::GRENADE_KILL);
    EXPECT_EQ(ally->deaths, 1);
    EXPECT_EQ(ally->kills, 0);
}

TEST_F(PlayerDamageTest, TransitionDeathsCountNothingButStillAnnounceTheDeath) {
    for (const int kill_type :
         {retail::FORCED_TEAM_CHANGE_KILL, retail::TEAM_CHANGE_KILL, retail::CLASS_CHANGE_KILL}) {
        // Needed in each round, because die on an already dead player would leave the previous
        // packet in place and the kill type check would read the old one.
        victim->spawn(100.5, 100.5, EYE_Z);
        victim->kill_streak = 3;
        // A killer is passed on purpose: these kill types must ignore it and leave deaths, kills,
        // bonuses and last killer alone. The victim's streak of 3 is still lost, and the packet
        // still carries the type unchanged.
        victim->die(enemy.get(), kill_type);
        EXPECT_FALSE(victim->alive) << kill_type;
        EXPECT_GT(victim->death_time, 0.0);
        EXPECT_EQ(victim->deaths, 0) << kill_type;
        EXPECT_EQ(victim->kill_streak, 0);
        EXPECT_EQ(victim->last_killed_by_id, -1);
        EXPECT_EQ(enemy->kills, 0) << kill_type;
        EXPECT_EQ(enemy->kill_streak, 0);
        EXPECT_TRUE(enemy->kill_bonuses.empty());
        ASSERT_TRUE(victim->last_kill_action_data.has_value());
        EXPECT_EQ(decode_kill_action(*victim->last_kill_action_data).kill_type, kill_type);
    }
}

TEST_F(PlayerDamageTest, SecondDeathOfADeadPlayerDoesNothing) {
    victim->die(enemy.get(), retail::WEAPON_KILL);
    const double first = victim->death_time;
    const auto bytes = victim->last_kill_action_data;
    victim->die(ally.get(), retail::GRENADE_KILL);
    EXPECT_EQ(victim->deaths, 1);
    EXPECT_EQ(enemy->kills, 1);
    // Keeping the first time matters because the respawn delay counts from it; a later one would
    // prolong the wait.
    EXPECT_EQ(victim->death_time, first);
    EXPECT_EQ(victim->last_kill_action_data, bytes);
}

TEST_F(PlayerDamageTest, KillingYourLastKillerIsAPayback) {
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // The memory of the last killer has to survive this spawn, or the next kill would not count as
    // a payback.
    victim->spawn(100.5, 100.5, EYE_Z);
    enemy->die(victim.get(), retail::WEAPON_KILL);
    ASSERT_TRUE(victim->kill_bonuses.contains(enemy->id));
    EXPECT_TRUE(victim->kill_bonuses.at(enemy->id).payback);
    // Taking revenge clears the memory, so a further kill of the same enemy is not a payback
    // again.
    EXPECT_EQ(victim->last_killed_by_id, -1);
    EXPECT_EQ(enemy->last_killed_by_id, victim->id);
}

TEST_F(PlayerDamageTest, KillStreakStopsAt255) {
    enemy->kill_streak = 255;
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // The streak saturates instead of wrapping or reaching 256, while the total kill count still
    // goes up.
    EXPECT_EQ(enemy->kill_streak, 255);
    EXPECT_EQ(enemy->kills, 1);
}

TEST_F(PlayerDamageTest, RespawnCountdownIsWholeSecondsInOneByte) {
    struct Case {
        double seconds;
        int advertised;
    };
    CountdownMode& mode = install_mode();
    // 4.5 gives 5, where rounding half to even as damage does would give 4, and 4.0000001 gives 4,
    // where a plain ceiling would give 5. The result is then held to one byte: 300 and infinity
    // become 255, negatives and NaN become 0.
    for (const Case c : std::vector<Case>{{4.0000001, 4},
                                          {4.5, 5},
                                          {5.0, 5},
                                          {0.0, 0},
                                          {300.0, 255},
                                          {-3.0, 0},
                                          {std::numeric_limits<double>::infinity(), 255},
                                          {std::nan(""), 0}}) {
        mode.countdown = c.seconds;
        victim->spawn(100.5, 100.5, EYE_Z);
        victim->die();
        EXPECT_EQ(decode_kill_action(*victim->last_kill_action_data).respawn_time, c.advertised)
            << c.seconds;
    }
    // An empty countdown hands the choice back to the configuration, whose 2.9 goes through the
    // same rounding and is sent as 3.
    mode.countdown.reset();
    server.config.respawn_time = 2.9;
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die();
    EXPECT_EQ(decode_kill_action(*victim->last_kill_action_data).respawn_time, 3);
}

TEST_F(PlayerDamageTest, DeathsQueueModeEventsOnlyWithAMode) {
    victim->die(enemy.get(), retail::WEAPON_KILL);
    EXPECT_TRUE(server._mode_events.empty());

    install_mode();
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die(enemy.get(), retail::WEAPON_KILL);
    // The order is part of the check: the death is queued before the kill, and the two events name
    // the same players with first and second swapped.
    ASSERT_EQ(server._mode_events.size(), 2u);
    const ModeEvent& death = server._mode_events[0];
    EXPECT_EQ(death.hook, ModeHook::on_player_death);
    EXPECT_EQ(death.first, victim);
    EXPECT_EQ(death.second, enemy);
    EXPECT_EQ(death.kill_type, retail::WEAPON_KILL);
    const ModeEvent& kill = server._mode_events[1];
    EXPECT_EQ(kill.hook, ModeHook::on_player_kill);
    EXPECT_EQ(kill.first, enemy);
    EXPECT_EQ(kill.second, victim);

    // Emptying the queue makes index 0 the next death again. The references death and kill point
    // into it, so they must not be read after this.
    server._mode_events.clear();
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die(enemy.get(), retail::CLASS_CHANGE_KILL);
    // A class change queues the death but no kill event, even though an enemy was passed as
    // killer.
    ASSERT_EQ(server._mode_events.size(), 1u);
    EXPECT_EQ(server._mode_events[0].hook, ModeHook::on_player_death);

    server._mode_events.clear();
    victim->spawn(100.5, 100.5, EYE_Z);
    victim->die(nullptr, retail::FALL_KILL);
    ASSERT_EQ(server._mode_events.size(), 1u);
    EXPECT_EQ(server._mode_events[0].second, nullptr);
}

TEST_F(PlayerDamageTest, RespawnWaitsForTheDelayFromTheDeath) {
    server.config.respawn_time = 5.0;
    victim->die(enemy.get(), retail::WEAPON_KILL);
    test::run_awaitable(io, server.round_lifecycle.process_respawns());
    EXPECT_FALSE(victim->alive);
    // Instead of waiting, the death is moved 6 seconds back, past the delay of 5. death_time is on
    // the wall clock, unlike spawned_at, which expire_protection sets from the monotonic clock;
    // mixing the two would make the wait meaningless.
    victim->death_time = wall_clock_seconds() - 6.0;
    test::run_awaitable(io, server.round_lifecycle.process_respawns());
    EXPECT_TRUE(victim->alive);
    EXPECT_EQ(victim->death_time, 0.0);
}

// --- the grave ---------------------------------------------------------------------------------

TEST_F(PlayerDamageTest, GraveIsPlacedOncePerLiveGraveAndOnlyWhenEntitiesReachTheWire) {
    victim->die(enemy.get(), retail::WEAPON_KILL);
    victim->_spawn_death_grave();
    ASSERT_TRUE(victim->_grave_entity_id.has_value());
    const MapEntityPtr grave = server.entity_registry.get(victim->_grave_entity_id);
    ASSERT_TRUE(grave);
    EXPECT_EQ(grave->type, retail::GRAVE_ENTITY);
    EXPECT_EQ(grave->kind, "grave");
    EXPECT_EQ(grave->state, retail::TEAM1);
    EXPECT_EQ(grave->player_id, victim->id);
    EXPECT_EQ(grave->color, server.teams.at(retail::TEAM1).color);
    EXPECT_EQ(grave->x, victim->x);
    // While the first grave still exists, a second call must add nothing, so the registry stays at
    // one entity.
    victim->_spawn_death_grave();
    EXPECT_EQ(server.entity_registry.size(), 1u);

    // With this flag off no grave is made at all, so the ally ends up without a grave id.
    server.config.entities_wire_ready = false;
    ally->die();
    ally->_spawn_death_grave();
    EXPECT_FALSE(ally->_grave_entity_id.has_value());
}

TEST_F(PlayerDamageTest, DeadBodyMovesOnlyWhileDead) {
    victim->_simulate_dead_corpse_tick(server.tick_interval);  // alive: nothing
    EXPECT_EQ(victim->z, EYE_Z);
    // Subtracting lifts the player by 10, which gives the body room to fall during the 30 ticks.
    victim->set_position(100.5, 100.5, EYE_Z - 10.0);
    victim->die();
    const double before = victim->z;
    for (int i = 0; i < 30; ++i) victim->_simulate_dead_corpse_tick(server.tick_interval);
    EXPECT_GT(victim->z, before);  // the body falls (z grows downward)
}

TEST_F(PlayerDamageTest, TheModesHooksChangeTheAmountAndTheKillType) {
    server.mode = std::make_unique<RuleMode>(server);
    expire_protection(*victim);
    victim->damage(30.0, enemy.get(), retail::WEAPON_KILL);
    EXPECT_EQ(victim->health, 85);
    // Halved to 200, the hit still exceeds the 85 health left, so the death goes through. The
    // packet must then show the mode's restated type and not the headshot passed in.
    victim->damage(400.0, enemy.get(), retail::HEADSHOT_KILL);
    EXPECT_FALSE(victim->alive);
    ASSERT_TRUE(victim->last_kill_action_data.has_value());
    EXPECT_EQ(decode_kill_action(*victim->last_kill_action_data).kill_type, retail::WEAPON_KILL);
}

}  // namespace
}  // namespace kelvarn

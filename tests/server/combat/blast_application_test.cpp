/*
 * Sets off blasts by calling the server's _apply_blast directly and reads the result back from the
 * player's health and velocity, the queue of delayed pushes, entity health and the world's block
 * damage. The fixture supplies a thrower and an enemy target. Since damage and pushes add up, the
 * table-driven tests put the victim back at rest with full health before each blast. Walls and
 * terrain damage are noted in two lists and undone when the fixture is destroyed. The last test
 * skips the blast and calls the sight test itself.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/base/clock.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

// Blasts go off high above the flat map's ground (z 62), so only cells a test builds get in the
// way. The second rocket's stock row (kill type 5, damage 40) gives radius 6 and knockback 0 to
// 0.25 whatever the caller passes.
constexpr Vec3 BLAST{100.5, 100.5, 30.5};
constexpr int ROCKET2_KILL = 5;
constexpr double ROCKET2_DAMAGE = 40.0;
// Falloff is (r² - d²) / r², so with radius 6 a victim at 3 blocks gets 27/36 = 0.75 of the damage
// and push.
constexpr double ROCKET2_RADIUS = 6.0;
// The row's minimum is 0, so the expected push is simply this maximum times the falloff: 0.1875 at
// 3 blocks.
constexpr double ROCKET2_KNOCKBACK_MAX = 0.25;

double length(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

class BlastTest : public test::FlatServerTest {
  protected:
    BlastTest() {
        thrower = add(0, retail::TEAM1);
        target = add(1, retail::TEAM2);
        // About 283 blocks from BLAST, beyond any radius passed here, so the thrower is unaffected
        // unless a test moves it close.
        place(thrower, {300.5, 300.5, 30.0});
    }
    // Runs even when a fatal assertion ends a test body early, so walls and damage are undone on
    // that path too. The server belongs to the base class and is still alive here.
    ~BlastTest() override {
        for (const auto& cell : built_) {
            server.world_manager->set_block(cell[0], cell[1], cell[2], false);
            server.world_manager->clear_block_damage(cell[0], cell[1], cell[2]);
        }
        // The crater test clears its cells after each case without emptying the list, so they may
        // be cleared again here. This pass matters when that test returns early.
        for (const auto& cell : damaged_)
            server.world_manager->clear_block_damage(cell[0], cell[1], cell[2]);
    }

    PlayerPtr add(int id, int team) {
        auto player = add_player(id, team);
        // The id shifts x, so players added one after another do not spawn on the same spot.
        player->spawn(200.5 + id, 200.5, 30.0);
        // Past its spawn protection, so blasts hurt it.
        player->spawned_at = monotonic_seconds() - 60.0;
        return player;
    }

    // Puts the player's eye at `eye`, at rest with full health.
    static void place(const PlayerPtr& player, const Vec3& eye) {
        player->set_position(eye[0], eye[1], eye[2]);
        // Tests read the velocity after a blast as the push itself, so nothing may be left over
        // from an earlier one.
        player->set_velocity(0, 0, 0);
        player->health = 100;
    }

    // An eye whose standing body centre lies `d` blocks from the blast along +y.
    static Vec3 at_distance(double d) { return {BLAST[0], BLAST[1] + d, BLAST[2] - 0.75}; }

    void build(int x, int y, int z) {
        // A fatal failure here returns from build alone: the cell is not listed for removal and
        // the calling test carries on.
        ASSERT_TRUE(server.world_manager->set_block(x, y, z, true, 0x808080));
        built_.push_back({x, y, z});
    }

    void rocket2(const BlastOptions& options = {}, double damage = ROCKET2_DAMAGE,
                 int kill_type = ROCKET2_KILL) {
        // The 0.0 is the block damage, which the crater test passes as 2.0 and reads back from
        // each cell. At zero, a test's walls can be reused without counting wear.
        server._apply_blast(BLAST[0], BLAST[1], BLAST[2], damage, 0.0, kill_type, thrower, options);
    }

    PlayerPtr thrower, target;
    std::vector<std::array<int, 3>> built_;
    std::vector<std::array<int, 3>> damaged_;
};

// --- falloff, sight and the stock rows --------------------------------------------------------

TEST_F(BlastTest, DamageAndPushFallOffWithTheSquareOfTheDistanceToTheBodyCentre) {
    struct Case {
        double distance;
        int health;  // 100 - round(40 x falloff)
    };
    // With radius 6: 3.0 gives 0.75 and 30 damage; 4.2 gives 0.51 and 20.4, rounded to 20; 5.5
    // gives 0.16 and 6.4, rounded to 6; 6.0 is the edge, where both damage and push reach zero.
    for (const Case c : {Case{3.0, 70}, Case{4.2, 80}, Case{5.5, 94}, Case{6.0, 100}}) {
        place(target, at_distance(c.distance));
        BlastOptions options;
        // If this value were used, the hit at 3 blocks would be 40 x 247/256, about 39, instead of
        // 30.
        options.blast_radius = 16.0;  // replaced by the stock row's 6
        rocket2(options);
        EXPECT_EQ(target->health, c.health) << c.distance;
        const double falloff =
            std::max(0.0, (ROCKET2_RADIUS * ROCKET2_RADIUS - c.distance * c.distance) /
                              (ROCKET2_RADIUS * ROCKET2_RADIUS));
        // Along the line from the blast to the eye, 0.75 above the body centre.
        const Vec3 away{0.0, c.distance, -0.75};
        const double magnitude = ROCKET2_KNOCKBACK_MAX * falloff;
        const Vec3 v = target->velocity();
        for (std::size_t axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(v[axis], away[axis] / length(away) * magnitude, 1e-9)
                << c.distance << " axis " << axis;
        }
    }
}

// With movement debugging on, the push is kept on the pushed player as the blast decided it;
// without it nothing is kept.
TEST_F(BlastTest, MovementDebuggingKeepsTheLastPushOnThePlayer) {
    place(target, at_distance(3.0));
    rocket2();
    EXPECT_FALSE(target->last_explosion_impulse_debug.has_value());

    server.config.movement_debug_capture = true;
    // The first blast already pushed and hurt the target. Without this reset, velocity_before
    // would not be zero below.
    place(target, at_distance(3.0));
    const Vec3 before = target->position();
    const std::int64_t loop = server.loop_count;
    rocket2();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(target->last_explosion_impulse_debug.has_value());
    const BlastImpulseDebug& record = *target->last_explosion_impulse_debug;
    EXPECT_EQ(record.server_loop, loop);
    EXPECT_FALSE(record.prediction_frame_delay.has_value());  // no native cue: pushed at once
    EXPECT_FALSE(record.target_input_sequence.has_value());
    EXPECT_EQ(record.last_applied_input_loop, target->last_applied_input_loop);
    EXPECT_TRUE(record.queued_input_loops.empty());
    EXPECT_EQ(record.position_before, before);
    EXPECT_EQ(record.velocity_before, (Vec3{0.0, 0.0, 0.0}));
    EXPECT_EQ(record.origin, BLAST);
    // The preview is the push the velocity took.
    for (std::size_t axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(record.impulse_preview[axis], target->velocity()[axis], 1e-12) << axis;
    // The comparison above would also pass if preview and velocity were both zero, so a real push
    // is required as well.
    EXPECT_GT(length(record.impulse_preview), 0.0);
}

// The weights follow from the cases: the eye ray alone leaves 0.5, the lowest ray alone 0.2, and
// all three 1.0, so the middle ray carries 0.3. Damage and push are both scaled by the sum.
TEST_F(BlastTest, EachOfTheThreeSightRaysAddsItsWeight) {
    // The rays to the eye and to the points 0.9 and 1.8 below it cross y 103 in cells z 29, 30
    // and 31; walls there hide exactly those rays.
    place(target, at_distance(3.0));
    struct Case {
        std::vector<int> wall;
        bool ignore_sight;
        double fraction;
    };
    for (const Case& c :
         {Case{{}, false, 1.0}, Case{{30, 31}, false, 0.5}, Case{{29, 30}, false, 0.2},
          Case{{29, 30, 31}, false, 0.0}, Case{{29, 30, 31}, true, 1.0}}) {
        for (const int z : c.wall) build(100, 103, z);
        place(target, at_distance(3.0));
        BlastOptions options;
        options.ignore_player_los = c.ignore_sight;
        rocket2(options);
        // The unobstructed hit at 3 blocks is 30, so the fractions 0.5 and 0.2 take 15 and 6
        // health.
        EXPECT_EQ(target->health, 100 - static_cast<int>(std::lround(30.0 * c.fraction)))
            << c.fraction;
        EXPECT_NEAR(length(target->velocity()), ROCKET2_KNOCKBACK_MAX * 0.75 * c.fraction, 1e-9)
            << c.fraction;
        // The next case must start in the open. The cells stay in built_, so the destructor also
        // clears any damage they hold.
        for (const int z : c.wall) server.world_manager->set_block(100, 103, z, false);
    }
}

TEST_F(BlastTest, AStockRowReplacesTheCallersRadiusOnlyWhenKillTypeAndDamageMatch) {
    struct Case {
        int kill_type;
        double damage;
        double caller_radius;
        int health;
    };
    // At 3 blocks: the stock row's radius 6 reaches; the caller's 1 does not; a kill type
    // without a row (a turret's destruction) keeps the caller's 5, falloff 0.64.
    for (const Case c : {Case{ROCKET2_KILL, 40.0, 1.0, 70}, Case{ROCKET2_KILL, 41.0, 1.0, 100},
                         Case{retail::ENTITY_KILL, 100.0, 5.0, 36}}) {
        place(target, at_distance(3.0));
        BlastOptions options;
        options.blast_radius = c.caller_radius;
        rocket2(options, c.damage, c.kill_type);
        EXPECT_EQ(target->health, c.health) << c.kill_type << " " << c.damage;
    }
}

// --- who is hurt ------------------------------------------------------------------------------

TEST_F(BlastTest, TeamSelfNeutralAndClassRulesDecideTheDamageNotThePush) {
    struct Case {
        const char* who;
        int team;
        int class_id;
        bool friendly_fire;
        bool self;
        int health;
        double push;
    };
    // Falloff 0.75 at 3 blocks gives 0.1875, expected for teammates and neutrals too, although
    // their damage differs.
    const double stock = ROCKET2_KNOCKBACK_MAX * 0.75;
    for (const Case c : {
             Case{"enemy", retail::TEAM2, retail::CLASS_SOLDIER, false, false, 70, stock},
             Case{"teammate", retail::TEAM1, retail::CLASS_SOLDIER, false, false, 100, stock},
             Case{"teammate, friendly fire", retail::TEAM1, retail::CLASS_SOLDIER, true, false, 70,
                  stock},
             Case{"neutral", retail::TEAM_NEUTRAL, retail::CLASS_SOLDIER, false, false, 85, stock},
             // Class 4 takes 0.6 of blast damage: 30 x 0.6.
             Case{"class 4 enemy", retail::TEAM2, 4, false, false, 82, stock},
             // Half its own damage and its own knockback pair (1.0 to 1.0).
             Case{"thrower", retail::TEAM1, retail::CLASS_SOLDIER, false, true, 85, 1.0},
         }) {
        const PlayerPtr victim = c.self ? thrower : target;
        victim->team = c.team;
        victim->class_id = c.class_id;
        // Set in each case, so the one that turns friendly fire on does not affect those after it.
        server.config.friendly_fire = c.friendly_fire;
        place(victim, at_distance(3.0));
        BlastOptions options;
        // Given in all cases, yet the other victims still get the stock push, which shows that
        // this pair applies to the thrower's own blast alone. Equal ends make the result 1.0 at
        // any falloff.
        options.self_knockback_min = 1.0;
        options.self_knockback_max = 1.0;
        rocket2(options);
        EXPECT_EQ(victim->health, c.health) << c.who;
        EXPECT_NEAR(length(victim->velocity()), c.push, 1e-9) << c.who;
        // Team, class and position go back to their defaults so that the next case has one player
        // in reach, with the team it names.
        target->team = retail::TEAM2;
        target->class_id = retail::CLASS_SOLDIER;
        thrower->team = retail::TEAM1;
        place(thrower, {300.5, 300.5, 30.0});
        place(target, {300.5, 200.5, 30.0});
    }
    // Its own rocket's push counts as a rocket jump for its fall damage.
    EXPECT_TRUE(thrower->_rocket_jump_blast_at.has_value());
    // The target was pushed by several of these blasts, but none was its own, so no rocket jump is
    // recorded.
    EXPECT_FALSE(target->_rocket_jump_blast_at.has_value());
}

TEST_F(BlastTest, AClassicBlastHalvesNeitherTheThrowersNorANeutralTargetsDamage) {
    // The classic grenade's row (kill 22, damage 130): radius 9; at falloff 0.1 a hit is 13.
    const double d = std::sqrt(0.9 * 81.0);
    struct Case {
        bool self;
        double damage;
        double radius;
        int health;
    };
    // Here d² is 72.9, so falloff is 8.1/81 = 0.1. The row's 130 gives 13 and leaves 87. With 131
    // the hit is 13.1, halved to 6.55 and rounded to 7, which leaves 93.
    for (const Case c : {Case{true, 130.0, 9.0, 87}, Case{false, 130.0, 9.0, 87},
                         // One point of damage more matches no row: the halving applies.
                         Case{true, 131.0, 9.0, 93}, Case{false, 131.0, 9.0, 93}}) {
        const PlayerPtr victim = c.self ? thrower : target;
        if (!c.self) victim->team = retail::TEAM_NEUTRAL;
        place(victim, at_distance(d));
        BlastOptions options;
        // The caller's radius equals the row's, so falloff is the same with or without a row match
        // and only the halving can change the result.
        options.blast_radius = c.radius;
        server._apply_blast(BLAST[0], BLAST[1], BLAST[2], c.damage, 0.0,
                            retail::CLASSIC_GRENADE_KILL, thrower, options);
        EXPECT_EQ(victim->health, c.health) << c.self << " " << c.damage;
        target->team = retail::TEAM2;
        place(thrower, {300.5, 300.5, 30.0});
        place(target, {300.5, 200.5, 30.0});
    }
}

TEST_F(BlastTest, ABlastWithoutAThrowerHurtsEveryoneFully) {
    place(target, at_distance(3.0));
    // Options are left at their defaults, as the stock row supplies the radius. The full 40 x 0.75
    // = 30 is taken.
    server._apply_blast(BLAST[0], BLAST[1], BLAST[2], ROCKET2_DAMAGE, 0.0, ROCKET2_KILL, nullptr);
    EXPECT_EQ(target->health, 70);
    EXPECT_FALSE(target->_rocket_jump_blast_at.has_value());
}

TEST_F(BlastTest, EntitiesTakeFalloffDamageUnlessTheirOneRayIsBlocked) {
    // A destructible's hit centre is 0.5 below its position.
    const auto place_entity = [&](double y) {
        auto behavior = std::make_shared<DamageableEntityBehavior>(100.0);
        EntityPlacement placement;
        placement.behavior = behavior;
        // Placed 0.5 above the blast so that the hit centre is level with it. The distance is then
        // just the offset in y: exactly 3 for the near pair, and 6.5 for the one outside the
        // radius.
        server.entity_registry.place(retail::ENTITY::DYNAMITE, BLAST[0], y, BLAST[2] - 0.5,
                                     placement);
        return behavior;
    };
    const auto open = place_entity(BLAST[1] + 3.0);
    const auto hidden = place_entity(BLAST[1] - 3.0);
    const auto far = place_entity(BLAST[1] + 6.5);
    // This cell spans y 98 to 99, between the blast at 100.5 and the hidden entity at 97.5. The
    // ray towards +y stays open.
    build(100, 98, 30);
    rocket2();
    EXPECT_DOUBLE_EQ(open->health, 70.0);
    EXPECT_DOUBLE_EQ(hidden->health, 100.0);
    EXPECT_DOUBLE_EQ(far->health, 100.0);

    BlastOptions options;
    options.ignore_player_los = true;
    // The option named for players lifts the entity's sight check too. The open entity is in reach
    // again, so the hidden one, still at 100, is the one read.
    rocket2(options);
    EXPECT_DOUBLE_EQ(hidden->health, 70.0);
}

// --- terrain and the delayed push -------------------------------------------------------------

TEST_F(BlastTest, WithoutANativeFootprintTheCraterCubeIsDamagedCellByCellAndThePushIsAtOnce) {
    // Centre cell floor(p + 0.5) = (101, 101, 62); the ground is solid from z 62 down.
    const Vec3 ground{100.5, 100.5, 61.5};
    struct Case {
        std::optional<int> damage_type;
        int crater_radius;
        int half;
    };
    // The second case shows that a crater radius of 0 still damages one cell to each side of the
    // centre.
    for (const Case c : {Case{std::nullopt, 1, 1}, Case{retail::WEAPON_DAMAGE, 0, 1},
                         Case{retail::WEAPON_DAMAGE, 2, 2}}) {
        // The body centre is about 4.1 blocks from the blast, inside the radius of 6, so a push is
        // due although player damage is 0.
        place(target, {100.5, 104.5, 59.75});
        BlastOptions options;
        options.terrain_damage_type = c.damage_type;
        options.crater_radius = c.crater_radius;
        options.blast_radius = 6.0;
        options.knockback_max = 0.5;
        server._apply_blast(ground[0], ground[1], ground[2], 0.0, 2.0, retail::ENTITY_KILL, thrower,
                            options);
        int damaged = 0;
        // The scan reaches 4 cells each way from the centre while the widest cube reaches 2, so
        // damage that spills outside the cube is found.
        for (int x = 97; x <= 105; ++x) {
            for (int y = 97; y <= 105; ++y) {
                for (int z = 58; z <= 66; ++z) {
                    const double* taken = server.world_manager->block_damage().find({x, y, z});
                    const bool inside = std::abs(x - 101) <= c.half &&
                                        std::abs(y - 101) <= c.half && std::abs(z - 62) <= c.half;
                    if (taken == nullptr) {
                        // A missing entry is an error only for ground inside the cube. Damage
                        // wrongly recorded in the air part would pass the checks here but upset
                        // the count below.
                        EXPECT_FALSE(inside && z >= 62) << x << "," << y << "," << z;
                        continue;
                    }
                    ++damaged;
                    damaged_.push_back({x, y, z});
                    EXPECT_TRUE(inside) << x << "," << y << "," << z;
                    EXPECT_DOUBLE_EQ(*taken, 2.0);
                }
            }
        }
        const int side = 2 * c.half + 1;
        // Only the centre layer and those below it are ground, c.half + 1 in all: 3 x 3 x 2 = 18
        // cells for half 1 and 5 x 5 x 3 = 75 for half 2.
        EXPECT_EQ(damaged, side * side * (c.half + 1));
        EXPECT_TRUE(target->_pending_explosion_impulses.empty());
        EXPECT_GT(length(target->velocity()), 0.0);
        for (const auto& cell : damaged_)
            server.world_manager->clear_block_damage(cell[0], cell[1], cell[2]);
    }

    // The loop has just cleared its damage, so an entry at the centre cell could only come from
    // the next blast.
    server.config.build_damage = false;
    server._apply_blast(ground[0], ground[1], ground[2], 0.0, 2.0, retail::ENTITY_KILL, thrower);
    EXPECT_EQ(server.world_manager->block_damage().find({101, 101, 62}), nullptr);
}

TEST_F(BlastTest, AStockTypeOverOpenAirStillCuesTheClientsSoThePushWaitsThreeFrames) {
    const auto bot = add(2, retail::TEAM2);
    bot->is_bot = true;
    struct Case {
        const char* what;
        int damage_type;
        std::optional<int> delay;
        std::optional<int> frames;  // none: pushed at once
    };
    for (const Case c :
         {Case{"grenade", retail::GRENADE_DAMAGE, std::nullopt, 3},
          Case{"grave type, nothing hit", retail::GRAVE_DAMAGE, std::nullopt, std::nullopt},
          Case{"explicit delay", retail::GRAVE_DAMAGE, 5, 5}}) {
        place(target, at_distance(2.0));
        place(bot, {BLAST[0], BLAST[1] - 2.0, BLAST[2] - 0.75});
        // Nothing here consumes the queue, so the previous case's push would still be in it and
        // break the size check.
        target->_pending_explosion_impulses.clear();
        // Read before the blast, because the push is due a number of frames after this one:
        // sequence + 3 for the grenade.
        const std::int64_t sequence = target->_input_receive_sequence;
        BlastOptions options;
        options.terrain_damage_type = c.damage_type;
        options.prediction_frame_delay = c.delay;
        options.blast_radius = 4.0;
        options.knockback_min = 0.5;
        options.knockback_max = 1.0;
        server._apply_blast(BLAST[0], BLAST[1], BLAST[2], 1.0, 4.0, retail::GRENADE_KILL, thrower,
                            options);
        if (c.frames) {
            // Fatal, since front() on an empty queue is undefined.
            ASSERT_EQ(target->_pending_explosion_impulses.size(), 1u) << c.what;
            const auto& pending = target->_pending_explosion_impulses.front();
            EXPECT_EQ(pending.target_input_sequence, sequence + *c.frames) << c.what;
            EXPECT_EQ(pending.origin, BLAST);
            EXPECT_EQ(pending.blast_radius, 4.0);
            EXPECT_EQ(pending.knockback_max, 1.0);
            // The push is still waiting, so the velocity must be exactly zero.
            EXPECT_EQ(length(target->velocity()), 0.0) << c.what;
        } else {
            EXPECT_TRUE(target->_pending_explosion_impulses.empty()) << c.what;
            EXPECT_GT(length(target->velocity()), 0.0) << c.what;
        }
        // A bot has no input frames to wait for.
        EXPECT_GT(length(bot->velocity()), 0.0) << c.what;
    }
}

// --- the plain sight test ---------------------------------------------------------------------

TEST_F(BlastTest, TheSightTestSkipsTheLastHalfBlockAndNeverBlocksAPoint) {
    // The cell fills y 103 to 104, and the first two segments lie inside it. Their zero or tiny
    // length is what keeps them from counting as blocked.
    build(100, 103, 30);
    EXPECT_FALSE(server._blocked_los(100.5, 103.5, 30.5, 100.5, 103.5, 30.5));
    EXPECT_FALSE(server._blocked_los(100.5, 103.5, 30.5, 100.5, 103.5 + 1e-7, 30.5));
    // The cell's near face is 2.5 blocks away: reached only by segments longer than 3.0.
    EXPECT_FALSE(server._blocked_los(100.5, 100.5, 30.5, 100.5, 102.9, 30.5));
    // The segment is 2.9 long and is tested up to 2.4, short of the face at 2.5. The next one, 3.1
    // long, is tested up to 2.6 and hits it.
    EXPECT_FALSE(server._blocked_los(100.5, 100.5, 30.5, 100.5, 103.4, 30.5));
    EXPECT_TRUE(server._blocked_los(100.5, 100.5, 30.5, 100.5, 103.6, 30.5));
    EXPECT_TRUE(server._blocked_los(100.5, 100.5, 30.5, 100.5, 110.0, 30.5));
    // Runs along x, away from the wall, so a long segment is not blocked merely for its length.
    EXPECT_FALSE(server._blocked_los(100.5, 100.5, 30.5, 110.0, 100.5, 30.5));
}

}  // namespace
}  // namespace kelvarn

/*
 * Steps simulated player bodies through the world of a real `KelvarnServer` and checks what
 * becomes of input, teleports, client reports, falls, blasts and water. A test adds a player with
 * `add_player`, lets it come to rest with `settle` where it needs a standing body, sets input or
 * fields, calls `update` with the fixed step `DT`, and reads the result from the player or from
 * its mover in `_world_object`. z grows downwards, so a higher start has a smaller z. Movement
 * authority and the mover's debug overrides belong to the whole process, and a test that changes
 * them has to put them back.
 */
#include "server/players/player_body.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/base/clock.h"
#include "server/data/class_tables.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"
#include "vrnlib/physics_constants.h"

namespace kelvarn {
namespace {

constexpr double DT = 1.0 / 60.0;
// The eye of a standing body is 2.25 above the ground, which makes its z smaller by that much.
constexpr double STANDING_EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;
// The half puts a body in the middle of a cell and not on the border between two.
constexpr double CENTRE = 256.5;

using test::borrow_flat_world;
using test::return_flat_world;

// Restores the process-wide movement authority when a test changes it.
struct AuthorityGuard {
    // A destructor also runs when a failed ASSERT leaves the test early, so the next test starts
    // under server authority again.
    ~AuthorityGuard() { set_movement_authority("server"); }
};

// Humans on the flat map of a real server, each behind a peerless connection.
class BodyTest : public ::testing::Test {
  protected:
    // `flat` is false for a fixture that loads a map of its own. `flat_` remembers the choice, so
    // that the destructor gives back a world only if one was borrowed.
    explicit BodyTest(bool flat = true) : server(io.get_executor(), ServerConfig{}), flat_(flat) {
        if (flat_) borrow_flat_world(server);
    }
    // The world goes back while the server still exists, since members are destroyed after this
    // body has run.
    ~BodyTest() override {
        if (flat_) return_flat_world(server);
    }

    // The player gets a raw pointer to its connection, so the fixture has to keep the connection
    // alive. With `spawn` false the player is listed on the server but has no living body.
    PlayerPtr add_player(int id, int team = retail::TEAM1, bool spawn = true,
                         double z = STANDING_EYE_Z, double x = CENTRE) {
        connections.push_back(std::make_unique<Connection>(server, nullptr));
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team, 6,
                                               connections.back().get());
        server.players.add(player);
        if (spawn) player->spawn(x, CENTRE, z);
        return player;
    }

    // Steps until the body has rested on the ground for a few steps.
    static void settle(Player& p) {
        // Takes at least ten steps and at most 120, which is two seconds. A body still in the air
        // after that fails the assertion, but an ASSERT in a helper returns from the helper only
        // and the calling test continues.
        for (int i = 0; i < 120 && (p.airborne || i < 10); ++i) p.update(DT);
        ASSERT_TRUE(p.grounded);
    }

    asio::io_context io;
    KelvarnServer server;
    // The `unique_ptr` keeps a connection at its address when the vector grows, so the pointers
    // held by earlier players stay valid. Declared after `server`, the connections are destroyed
    // before it.
    std::vector<std::unique_ptr<Connection>> connections;

  private:
    bool flat_;
};

// --- movement authority and profiles ----------------------------------------------------------

TEST(MovementAuthority, AcceptsTheTwoWordsInAnyCase) {
    AuthorityGuard guard;
    EXPECT_EQ(get_movement_authority(), "server");
    set_movement_authority("CLIENT");
    EXPECT_EQ(get_movement_authority(), "client");
    set_movement_authority("Server");
    EXPECT_EQ(get_movement_authority(), "server");
}

TEST(MovementAuthority, RefusesAnyOtherValueAndKeepsTheOldOne) {
    AuthorityGuard guard;
    // Starts from "client", because a refused value that fell back to "server" would otherwise go
    // unnoticed.
    set_movement_authority("client");
    // The last value has a trailing space: case is ignored, but the text is not trimmed before it
    // is compared.
    for (const std::string bad : {"hybrid", "", "server "}) {
        try {
            set_movement_authority(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "movement_authority must be 'server' or 'client', got '" + bad + "'");
        }
    }
    EXPECT_EQ(get_movement_authority(), "client");
}

TEST(MovementProfileTest, TakesTheClassRowsAndFallsBackToTheSoldier) {
    const MovementProfile soldier = get_movement_profile(retail::CLASS_SOLDIER);
    // A profile draws on two tables: sprint and fall values come from the movement row, the damage
    // multiplier from the damage row.
    const auto& movement = classes::get_movement(retail::CLASS_SOLDIER);
    EXPECT_EQ(soldier.starting_blocks, 200);
    EXPECT_GE(soldier.max_blocks, soldier.starting_blocks);
    EXPECT_EQ(soldier.sprint_multiplier, movement.sprint_multiplier);
    EXPECT_EQ(soldier.falling_damage_max_damage, movement.falling_damage_max_damage);
    EXPECT_EQ(soldier.damage_multiplier,
              classes::get_damage(retail::CLASS_SOLDIER).damage_multiplier);

    const MovementProfile unknown = get_movement_profile(99);
    EXPECT_EQ(unknown.sprint_multiplier, soldier.sprint_multiplier);
    EXPECT_EQ(unknown.falling_damage_min_distance, soldier.falling_damage_min_distance);
}

// --- the mover bridge ---------------------------------------------------------------------------

TEST_F(BodyTest, MoverLivesOnTheCurrentWorldAndIsRebuiltAfterAMapChange) {
    auto p = add_player(1);
    ASSERT_NE(p->_world_object, nullptr);
    EXPECT_EQ(p->_world_parent, server.world_manager->world_ptr());
    const vrnlib::Player* first = p->_world_object.get();

    // Loading a name without a map still succeeds and replaces the world. The player's
    // `_world_parent` is out of date until the next `update`, which builds a new mover on the new
    // world.
    ASSERT_TRUE(server.world_manager->load_map("another-missing"));
    ASSERT_NE(p->_world_parent, server.world_manager->world_ptr());
    p->update(DT);
    EXPECT_NE(p->_world_object.get(), first);
    EXPECT_EQ(p->_world_parent, server.world_manager->world_ptr());
}

TEST_F(BodyTest, WithoutAWorldTeleportsTouchOnlyTheCache) {
    // Without a connection there is no server and no world, so no mover is made. Position and
    // velocity can still be set and read, but `update` moves nothing and adds no movement time.
    auto orphan = std::make_shared<Player>(7, "orphan", retail::TEAM1, 6, nullptr);
    orphan->spawn(10.0, 10.0, 10.0);
    EXPECT_EQ(orphan->_world_object, nullptr);
    orphan->update(DT);  // nothing to step
    EXPECT_EQ(orphan->position(), (Vec3{10.0, 10.0, 10.0}));
    EXPECT_EQ(orphan->movement_time, 0.0);
    orphan->set_position(1.0, 2.0, 3.0);
    orphan->set_velocity(0.1, 0.0, 0.0);
    EXPECT_EQ(orphan->position(), (Vec3{1.0, 2.0, 3.0}));
    EXPECT_EQ(orphan->eye(), (Vec3{1.0, 2.0, 3.0}));
    EXPECT_EQ(orphan->velocity(), (Vec3{0.1, 0.0, 0.0}));
}

TEST_F(BodyTest, FacingIsNormalisedAndBadVectorsAreIgnored) {
    auto p = add_player(1);
    p->set_orientation_vector(3.0, 0.0, 0.0);
    EXPECT_EQ(p->orientation(), (Vec3{1.0, 0.0, 0.0}));
    p->set_orientation_vector(0.0, 0.0, 0.0);
    EXPECT_EQ(p->orientation(), (Vec3{1.0, 0.0, 0.0}));
    p->set_orientation_vector(std::nan(""), 0.0, 0.0);
    p->set_orientation_vector(0.0, INFINITY, 0.0);
    EXPECT_EQ(p->orientation(), (Vec3{1.0, 0.0, 0.0}));
    // The NaN and the infinite vector are counted, which makes two. The zero vector is ignored as
    // well but leaves no count.
    EXPECT_EQ(anticheat::summary(*p).at("orientation_nonfinite"), 2);
    p->set_orientation_vector(0.0, 2.0, 0.0);
    EXPECT_EQ(p->orientation(), (Vec3{0.0, 1.0, 0.0}));
    // The side vector comes back from the mover, and head = facing x side.
    EXPECT_NEAR(p->side_x, -1.0, 1e-9);
    EXPECT_NEAR(p->side_y, 0.0, 1e-9);
    // Facing (0, 1, 0) with side (-1, 0, 0) gives the cross product (0, 0, 1).
    EXPECT_NEAR(p->head_x, 0.0, 1e-9);
    EXPECT_NEAR(p->head_y, 0.0, 1e-9);
    EXPECT_NEAR(p->head_z, 1.0, 1e-9);
}

TEST_F(BodyTest, StraightDownFacingIsTiltedForTheMoverOnly) {
    auto p = add_player(1);
    ASSERT_NEAR(p->side_y, 1.0, 1e-9);  // facing +x
    p->set_orientation_vector(0.0, 0.0, 1.0);
    EXPECT_EQ(p->orientation(), (Vec3{0.0, 0.0, 1.0}));
    // The player keeps exactly (0, 0, 1) while the mover gets x = 0.001 and a z shortened to
    // match, so the length stays 1. A purely vertical facing has no horizontal part from which a
    // side vector could be worked out.
    const auto given = p->_world_object->orientation();
    EXPECT_NEAR(given.x, 0.001, 1e-9);
    EXPECT_NEAR(given.y, 0.0, 1e-9);
    EXPECT_NEAR(given.z, std::sqrt(1.0 - 0.000001), 1e-9);
}

TEST_F(BodyTest, SmallVelocityComponentsReadBackAsZero) {
    auto p = add_player(1);
    // Each component is judged alone: the two tiny ones read as zero and -0.2 passes unchanged.
    p->set_velocity(0.00005, -0.2, 0.00009);
    EXPECT_EQ(p->velocity(), (Vec3{0.0, -0.2, 0.0}));
    const auto mover = p->_world_object->velocity();
    EXPECT_EQ(mover.x, 0.00005);  // the mover keeps what it was given
}

TEST_F(BodyTest, ContactOffsetFollowsCrouchWadingAndOverrides) {
    auto p = add_player(1);
    EXPECT_DOUBLE_EQ(p->_current_contact_offset(), 2.25);
    EXPECT_DOUBLE_EQ(p->_current_height(), 2.7);
    // The input flag alone changes offset and height, both by 0.9, before any step has run.
    // `hitbox_crouched` further down reads the simulated body and needs an `update` first.
    p->input.crouch = true;
    EXPECT_DOUBLE_EQ(p->_current_contact_offset(), 1.35);
    EXPECT_DOUBLE_EQ(p->_current_height(), 1.8);
    p->wade = true;  // a crouching player in water stands
    EXPECT_DOUBLE_EQ(p->_current_contact_offset(), 2.25);
    EXPECT_DOUBLE_EQ(p->_current_height(), 2.7);

    p->wade = false;
    p->update(DT);
    EXPECT_TRUE(p->hitbox_crouched());  // the simulated body crouched
    p->input.crouch = false;
    // The override holds for the whole process, so the value is read into a local and the override
    // is gone before anything is checked.
    vrnlib::set_debug_movement_override("standing_pos_above_ground", 2.5);
    const double overridden = p->_current_contact_offset();
    vrnlib::reset_debug_movement_overrides();
    EXPECT_DOUBLE_EQ(overridden, 2.5);
    EXPECT_DOUBLE_EQ(p->_current_contact_offset(), 2.25);
}

TEST_F(BodyTest, CollisionListHoldsLiveEnemiesAndAlliesOnlyWhenSwitchedOn) {
    auto me = add_player(1, retail::TEAM1);
    auto ally = add_player(2, retail::TEAM1, true, STANDING_EYE_Z, 250.5);
    auto enemy = add_player(3, retail::TEAM2, true, STANDING_EYE_Z, 260.5);
    auto dead_enemy = add_player(4, retail::TEAM2, true, STANDING_EYE_Z, 262.5);
    add_player(5, retail::TEAM2, false);  // never spawned
    dead_enemy->die();
    // Set without a step: the list takes its height from the current input, 1.8 instead of 2.7.
    enemy->input.crouch = true;

    // Of the five players one remains. The player itself, the ally, the dead enemy and the one
    // that never spawned are left out.
    auto list = me->_build_player_collision_positions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].x, 260.5);
    EXPECT_DOUBLE_EQ(list[0].height, 1.8);

    server.config.same_team_collision = true;
    list = me->_build_player_collision_positions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].x, 250.5);  // server order
    EXPECT_EQ(list[1].x, 260.5);
}

TEST_F(BodyTest, CharacterSpeedRuleScalesWalkingButNotJumping) {
    auto walk_distance = [&](double rule, int id) {
        server.config.game_rules.apply({{"RULE_CHARACTER_SPEED", rule}});
        // The two walkers start at 140.5 and 180.5, far enough apart not to meet during the one
        // second each of them walks.
        auto p = add_player(id, retail::TEAM1, true, STANDING_EYE_Z, 100.5 + id * 40);
        settle(*p);
        const double start = p->x;
        p->input.up = true;
        for (int i = 0; i < 60; ++i) p->update(DT);
        return p->x - start;
    };
    const double normal = walk_distance(1.0, 1);
    const double fast = walk_distance(2.0, 2);
    // Without a real distance in the normal walk the ratio below would say nothing.
    ASSERT_GT(normal, 0.5);
    EXPECT_NEAR(fast / normal, 2.0, 0.2);
}

TEST_F(BodyTest, TeleportClearsWadingAndTheCanopyLatchButKeepsVelocity) {
    auto p = add_player(1);
    settle(*p);
    p->set_velocity(0.1, 0.0, 0.0);
    p->_parachute_used_this_fall = true;
    // Twenty blocks up, into the air. What the mover last knew about water belongs to the old
    // place, so the wading flag is cleared and marked stale until the body stands on ground again.
    p->set_position(CENTRE, CENTRE, STANDING_EYE_Z - 20.0);
    EXPECT_EQ(p->position(), (Vec3{CENTRE, CENTRE, STANDING_EYE_Z - 20.0}));
    EXPECT_EQ(p->eye(), p->position());
    EXPECT_DOUBLE_EQ(p->vx, 0.1);
    EXPECT_FALSE(p->wade);
    EXPECT_TRUE(p->_wade_stale_after_teleport);
    EXPECT_FALSE(p->_parachute_used_this_fall);
    settle(*p);
    EXPECT_FALSE(p->_wade_stale_after_teleport);  // the first grounded read clears it
}

TEST_F(BodyTest, ClientAuthorityPinsToFreshReportsOnly) {
    AuthorityGuard guard;
    set_movement_authority("client");
    auto p = add_player(1);
    settle(*p);
    const Vec3 report{CENTRE + 3.0, CENTRE, STANDING_EYE_Z};

    // The report lies three blocks east, within one tick's reach, so its age alone decides. At 1.2
    // s it is too old and the body stays; at 0.5 s it is fresh and the body takes the reported
    // position.
    p->last_reported_position = report;
    p->last_position_update = wall_clock_seconds() - 1.2;
    p->update(DT);
    EXPECT_NEAR(p->x, CENTRE, 1e-6);

    p->last_position_update = wall_clock_seconds() - 0.5;
    p->update(DT);
    EXPECT_EQ(p->position(), report);
    // The drift is zero because the body now stands exactly on the report.
    EXPECT_EQ(p->last_position_drift, 0.0);

    set_movement_authority("server");
    // A new report back at the start, three blocks from the body, so that following it would show
    // in the position.
    p->last_reported_position = Vec3{CENTRE, CENTRE, STANDING_EYE_Z};
    p->last_position_update = wall_clock_seconds();
    p->update(DT);
    EXPECT_EQ(p->position(), report);  // server authority never follows reports
}

// A fresh report pins the body only where it could be: inside the map, within one tick's travel
// of the server's own step (8 blocks per update unit, 4.27 blocks an axis at 60 Hz), clear of
// solid cells and with none on the way. A refused report leaves the server's step standing.
TEST_F(BodyTest, ClientAuthorityPinIsBoundedByTheMapATicksReachAndSolidCells) {
    AuthorityGuard guard;
    set_movement_authority("client");
    // A wall three cells high across the way of the last case.
    constexpr int WALL_X = 202;
    // The wall covers y from 255 to 257 and so stands across the body's path at 256.5.
    for (int y = 255; y <= 257; ++y)
        for (int z = world::FLAT_MAP_GROUND_Z - 3; z < world::FLAT_MAP_GROUND_Z; ++z)
            ASSERT_TRUE(server.world_manager->set_block(WALL_X, y, z, true, 0x808080));
    struct Case {
        const char* name;
        Vec3 start;
        Vec3 offset;
        bool pinned;
    };
    // 4.0 and 4.5 lie on either side of the 4.27 limit. The case through the wall goes from 200.5
    // to 203.5, which is within reach, so it is the solid cells at 202 on the way that refuse it.
    const std::vector<Case> cases{
        {"near, in the map", {CENTRE, CENTRE, STANDING_EYE_Z}, {4.0, 0.0, -1.0}, true},
        {"beyond a tick's reach", {CENTRE, CENTRE, STANDING_EYE_Z}, {4.5, 0.0, 0.0}, false},
        {"sunk into the ground", {CENTRE, CENTRE, STANDING_EYE_Z}, {0.0, 0.0, 1.0}, false},
        {"through a wall", {WALL_X - 1.5, CENTRE, STANDING_EYE_Z}, {3.0, 0.0, 0.0}, false},
        {"near, past the map's edge", {1.0, CENTRE, STANDING_EYE_Z}, {-2.0, 0.0, 0.0}, false},
        {"far above the sky", {CENTRE, CENTRE, STANDING_EYE_Z}, {0.0, 0.0, -1e30}, false},
        {"huge and finite", {CENTRE, CENTRE, STANDING_EYE_Z}, {1e30, 1e30, 1e30}, false},
    };
    int id = 1;
    for (const Case& c : cases) {
        auto p = add_player(id++, retail::TEAM1, true, c.start[2], c.start[0]);
        settle(*p);
        // The offset is added to the position after settling, so that the distance of the report
        // is exact whatever the body did while it came to rest.
        const Vec3 before = p->position();
        const Vec3 report{before[0] + c.offset[0], before[1] + c.offset[1],
                          before[2] + c.offset[2]};
        p->last_reported_position = report;
        p->last_position_update = wall_clock_seconds();
        p->update(DT);
        if (c.pinned) {
            EXPECT_EQ(p->position(), report) << c.name;
        } else {
            // A small tolerance and not equality, because after a refusal the server's own step
            // decides the position.
            EXPECT_NEAR(p->x, before[0], 1e-6) << c.name;
            EXPECT_NEAR(p->y, before[1], 1e-6) << c.name;
            EXPECT_NEAR(p->z, before[2], 1e-6) << c.name;
        }
    }
}

// A mover that cannot climb (no step-up) and a client that walks up a one-block step and on: each
// report is measured from the one before it, so the climb the server's own step never makes is
// followed tick after tick, while a report through a wall is still refused and counted once.
TEST_F(BodyTest, ClientAuthorityFollowsAClimbTheMoverCannotMakeAndCountsRefusals) {
    AuthorityGuard guard;
    // Clears the override at the end of the test, also when an ASSERT leaves it early.
    struct OverrideGuard {
        ~OverrideGuard() { vrnlib::reset_debug_movement_overrides(); }
    } overrides;
    set_movement_authority("client");
    vrnlib::set_debug_movement_override("step_up_height", 0.0);
    constexpr int G = world::FLAT_MAP_GROUND_Z;
    constexpr int STEP_X = 260;  // the step's first column; it runs 12 columns east
    constexpr int WALL_X = STEP_X + 6;
    for (int x = STEP_X; x < STEP_X + 12; ++x)
        for (int y = 250; y <= 262; ++y) {
            ASSERT_TRUE(server.world_manager->set_block(x, y, G - 1, true, 0x808080));
            // A wall three cells high on the step.
            for (int z = G - 4; z < G - 1 && x == WALL_X; ++z)
                ASSERT_TRUE(server.world_manager->set_block(x, y, z, true, 0x808080));
        }
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z, STEP_X - 2.5);
    settle(*p);
    // Returns the player's own count of refusals and requires the server's metric to be the same.
    // That holds as long as this is the only player on the server with refused reports. A key that
    // is not there yet counts as zero.
    const auto refusals = [&] {
        const auto& counts = p->moderation.anticheat_counts;
        const auto found = counts.find("position_unreachable");
        const std::int64_t mine = found == counts.end() ? 0 : found->second;
        const auto& metric = server.metrics->client_check_failures;
        const auto total = metric.find("position_unreachable");
        EXPECT_EQ(total == metric.end() ? 0 : static_cast<std::int64_t>(total->second), mine);
        return mine;
    };
    const auto report = [&](double x, double z) {
        p->last_reported_position = Vec3{x, CENTRE, z};
        p->last_position_update = wall_clock_seconds();
        p->update(DT);
    };

    // The server's step walks into the step's face; the reports climb it 0.1 a tick and go on.
    p->input.up = true;
    const double start = p->x;
    // From 257.5 the reports reach 263.5 after 60 ticks. The body's front edge, x plus its radius,
    // passes the step at 260 on the way, and from then on the reported z is one block smaller, on
    // top of the step.
    for (int tick = 1; tick <= 60; ++tick) {
        const double x = start + 0.1 * tick;
        const bool on_step = x + vrnlib::physics::PLAYER_RADIUS > STEP_X;
        const double z = on_step ? STANDING_EYE_Z - 1.0 : STANDING_EYE_Z;
        report(x, z);
        ASSERT_EQ(p->position(), (Vec3{x, CENTRE, z})) << "tick " << tick << " at x " << x;
    }
    EXPECT_EQ(refusals(), 0);

    // A push the client has not felt yet carries the server's step four blocks west; the client
    // goes one block east, well within a tick's travel of its last report though not of the
    // server's step.
    const Vec3 last = p->position();
    p->set_velocity(-8.0, 0.0, 0.0);
    report(last[0] + 1.0, last[2]);
    EXPECT_EQ(p->position(), (Vec3{last[0] + 1.0, CENTRE, last[2]}));
    p->set_velocity(0.0, 0.0, 0.0);
    // Guards the setup: a report that already touched the wall at 266 would be refused for the
    // wrong reason.
    ASSERT_LT(p->x + vrnlib::physics::PLAYER_RADIUS, WALL_X);
    EXPECT_EQ(refusals(), 0);

    // Through the wall: refused, and counted once however many steps meet the same report.
    p->input.up = false;
    const Vec3 taken = p->position();
    // Three blocks on from the last position taken, so the distance is allowed and the wall in
    // between is the cause of the refusal.
    p->last_reported_position = Vec3{WALL_X + 1.5, CENTRE, taken[2]};
    p->last_position_update = wall_clock_seconds();
    for (int i = 0; i < 3; ++i) p->update(DT);
    EXPECT_LT(p->x, WALL_X);
    EXPECT_EQ(refusals(), 1);
    // A new position with a new time is a new report, which is judged and counted again.
    report(WALL_X + 1.6, taken[2]);
    EXPECT_LT(p->x, WALL_X);
    EXPECT_EQ(refusals(), 2);
    // The next report on this side is measured from the last one taken and followed.
    report(taken[0] - 0.2, taken[2]);
    EXPECT_EQ(p->position(), (Vec3{taken[0] - 0.2, CENTRE, taken[2]}));
    EXPECT_EQ(refusals(), 2);
}

// A client that walks through a wall only the server holds is refused from the wall on, and keeps
// walking: 30 blocks past the wall, farther from its last report taken than the mover's longest
// step travels (25.6 blocks an axis). Once the server's world opens the way (the wall is dug
// out), the next report is followed, however long the refusals lasted; a report farther than a
// tick travels from it is refused again.
TEST_F(BodyTest, ClientAuthorityFollowsAClientAgainAfterALongWalkPastAServerOnlyWall) {
    AuthorityGuard guard;
    set_movement_authority("client");
    constexpr int G = world::FLAT_MAP_GROUND_Z;
    constexpr int WALL_X = 270;
    // Builds the wall with `solid` true and digs it out again with false.
    const auto wall = [&](bool solid) {
        for (int y = 250; y <= 262; ++y)
            for (int z = G - 3; z < G; ++z)
                ASSERT_TRUE(server.world_manager->set_block(WALL_X, y, z, solid, 0x808080));
    };
    wall(true);
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z, WALL_X - 3.5);
    settle(*p);
    const auto refusals = [&] {
        const auto& counts = p->moderation.anticheat_counts;
        const auto found = counts.find("position_unreachable");
        return found == counts.end() ? std::int64_t{0} : found->second;
    };
    const auto report = [&](double x) {
        p->last_reported_position = Vec3{x, CENTRE, STANDING_EYE_Z};
        p->last_position_update = wall_clock_seconds();
        p->update(DT);
        return p->position() == (Vec3{x, CENTRE, STANDING_EYE_Z});
    };

    // 0.2 blocks a tick, about the pace of a sprint: followed up to the wall's face.
    double x = p->x;
    std::optional<double> last_taken;
    int refused = 0, refused_near = 0;
    while (x < WALL_X + 31.0) {
        x += 0.2;
        if (report(x)) {
            // The first refusal comes at the wall, and from there on no report may be taken while
            // the wall stands.
            ASSERT_EQ(refused, 0) << "followed through the wall at x " << x;
            last_taken = x;
        } else {
            ++refused;
            // Counts the refusals near enough to the last report taken to be looked at each time;
            // the bounds below rest on this number.
            if (x - *last_taken <= Player::FAR_REPORT_DISTANCE) ++refused_near;
        }
    }
    ASSERT_TRUE(last_taken);
    EXPECT_LT(*last_taken + vrnlib::physics::PLAYER_RADIUS, WALL_X);
    EXPECT_GT(x - *last_taken, 30.0);
    EXPECT_LT(p->x, WALL_X);
    // Each report looked at is counted once; those farther from the last taken than a step
    // goes are looked at four times a second.
    EXPECT_GT(refusals(), refused_near);
    // The count lies strictly between the two numbers: some of the far reports are looked at, but
    // not all of them.
    EXPECT_LT(refusals(), refused);

    // Followed within a quarter of a second (15 ticks) of the way opening.
    wall(false);
    // The client keeps walking 0.2 a tick while the server makes up its mind. The loop ends with
    // the first report followed, or after a sixteenth refusal, which fails the check below.
    int ticks = 0;
    do {
        x += 0.2;
        ++ticks;
    } while (!report(x) && ticks <= 15);
    EXPECT_LE(ticks, 15) << "refused in open ground " << x - *last_taken << " blocks on";
    EXPECT_TRUE(report(x + 0.2));
    const std::int64_t counted = refusals();
    // `x` itself is not advanced, so the last report taken is x + 0.2 and this one lies 4.5 beyond
    // it, more than the 4.27 of one tick.
    EXPECT_FALSE(report(x + 0.2 + 4.5)) << "beyond a tick's travel of the last report taken";
    EXPECT_EQ(refusals(), counted + 1);
    // A refused report does not move the point of reference: measured from x + 0.2 this is a
    // normal 0.2 step.
    EXPECT_TRUE(report(x + 0.4));
}

TEST_F(BodyTest, SoftDriftCorrectionClampsAndSnaps) {
    struct Case {
        Vec3 offset;
        Vec3 expected_move;
    };
    // The correction is 12 % of the drift, so 2.0 gives 0.24 and -1.0 gives -0.12. A drift of 5.0
    // would give 0.6 and is held at 0.5, while 10.0 is too far to correct gently and is taken over
    // whole.
    const std::vector<Case> cases{
        {{0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}},      // inside the dead zone
        {{2.0, -1.0, 0.0}, {0.24, -0.12, 0.0}},  // 12 % of the drift
        {{5.0, 0.0, 0.0}, {0.5, 0.0, 0.0}},      // horizontal clamp
        {{1.0, 0.0, 1.0}, {0.12, 0.0, 0.0}},     // z drift above 0.75: x only
        {{10.0, 0.0, 0.0}, {10.0, 0.0, 0.0}},    // above 6: snap to the report
    };
    int id = 1;
    for (const auto& c : cases) {
        auto p = add_player(id, retail::TEAM1, true, STANDING_EYE_Z, 60.5 + 20.0 * id);
        ++id;
        settle(*p);
        const Vec3 start = p->position();
        p->last_reported_position =
            Vec3{start[0] + c.offset[0], start[1] + c.offset[1], start[2] + c.offset[2]};
        p->last_position_update = wall_clock_seconds();
        // Called directly and not through `update`, so that no movement step adds to the measured
        // distance.
        p->_apply_soft_drift_correction();
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(p->position()[axis] - start[axis], c.expected_move[axis], 1e-9)
                << "offset " << c.offset[0] << "," << c.offset[1] << "," << c.offset[2];
        }
    }
}

// --- movement step and fall damage ------------------------------------------------------------

TEST(FallScaling, AirTimeAndOwnRocketPushScaleTheRawDamage) {
    // Needs no server, as the scaling works on the numbers passed in and on two time fields of the
    // player.
    Player p(1, "p", retail::TEAM1, 6, nullptr);
    struct Case {
        int airborne_steps;
        double expected;
    };
    // The factor is (steps - 1) / 3, held between 0 and 1. A raw damage of 30 gives 10 after two
    // airborne steps, 20 after three and the full 30 from four on.
    for (const Case c :
         {Case{0, 0.0}, Case{1, 0.0}, Case{2, 10.0}, Case{3, 20.0}, Case{4, 30.0}, Case{9, 30.0}}) {
        EXPECT_NEAR(p.scaled_fall_damage(30.0, c.airborne_steps * DT), c.expected, 1e-9)
            << c.airborne_steps << " airborne steps";
    }
    p._airborne_since = 100.0;
    p._rocket_jump_blast_at = 99.7;  // 0.3 s before takeoff
    // Three steps alone would give 20. A blast of the player's own 0.3 s before takeoff cuts that
    // to a fifth, 4.
    EXPECT_NEAR(p.scaled_fall_damage(30.0, 3 * DT), 4.0, 1e-9);
    p._rocket_jump_blast_at = 99.4;  // 0.6 s before takeoff: not this jump
    EXPECT_NEAR(p.scaled_fall_damage(30.0, 3 * DT), 20.0, 1e-9);
}

TEST(FallScaling, OnlyOwnRocketKillTypesCount) {
    Player p(1, "p", retail::TEAM1, 6, nullptr);
    p.note_own_blast_push(retail::GRENADE_KILL);
    EXPECT_FALSE(p._rocket_jump_blast_at);
    for (int kill : {retail::ROCKET_KILL, retail::ROCKET2_KILL, retail::UGC_ROCKET2_KILL}) {
        // Emptied before each kill type, so that a time left by the one before cannot pass for a
        // new one.
        p._rocket_jump_blast_at.reset();
        p.note_own_blast_push(kill);
        EXPECT_TRUE(p._rocket_jump_blast_at) << kill;
    }
}

TEST_F(BodyTest, AirTimeGrowsOneStepPerAirborneStepAndEndsOnLanding) {
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z - 0.5);
    int airborne_steps = 0;
    for (int i = 0; i < 200; ++i) {
        // Read before the step, because a step adds air time if the body began it in the air.
        const bool began_airborne = p->airborne;
        p->update(DT);
        if (began_airborne) ++airborne_steps;
        // Leaves before the comparison: the landing step has already set the air time back to
        // zero.
        if (p->last_landed) break;
        EXPECT_NEAR(p->_fall_air_time, airborne_steps * DT, 1e-12);
    }
    ASSERT_TRUE(p->last_landed);
    EXPECT_TRUE(p->grounded);
    EXPECT_EQ(p->_fall_air_time, 0.0);
    EXPECT_EQ(p->health, 100);  // half a block hurts nobody
}

TEST_F(BodyTest, HighFallDamagesWithTheFullRawAmount) {
    // A fall long enough that air time no longer scales the landing.
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z - 25.0);
    int raw = 0;
    for (int i = 0; i < 600 && raw == 0; ++i) {
        p->update(DT);
        raw = p->last_fall_result;
    }
    ASSERT_GT(raw, 0);
    // Below 100 the body survives, and its health then shows whether the raw amount was taken off
    // whole. A result of 100 or more would hide any scaling.
    ASSERT_LT(raw, 100);
    EXPECT_TRUE(p->alive);
    EXPECT_EQ(p->health, 100 - raw);
    EXPECT_EQ(p->_fall_air_time, 0.0);
}

TEST_F(BodyTest, FallFromAGreatHeightKillsWithTheFallKillType) {
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z - 55.0);
    // The limit of 900 steps is 15 seconds of movement; the loop normally ends with the death on
    // landing.
    for (int i = 0; i < 900 && p->alive; ++i) p->update(DT);
    EXPECT_FALSE(p->alive);
    EXPECT_EQ(p->health, 0);
    EXPECT_EQ(p->deaths, 1);
}

TEST_F(BodyTest, FallDamageSwitchedOffHurtsNobody) {
    server.config.fall_damage = false;
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z - 55.0);
    bool landed = false;
    for (int i = 0; i < 900 && !landed; ++i) {
        p->update(DT);
        landed = p->last_landed;
    }
    ASSERT_TRUE(landed);
    // The landing is still measured and gives a raw result. The switch keeps it from the health,
    // even from a height that kills in the test above.
    EXPECT_GT(p->last_fall_result, 0);
    EXPECT_TRUE(p->alive);
    EXPECT_EQ(p->health, 100);
}

TEST_F(BodyTest, StepRecordsLandingDeltaAndTheRetailJumpLabel) {
    auto p = add_player(1);
    settle(*p);
    // The number of the input frame last applied; the takeoff in the step below has to record it
    // as the jump's label.
    p->last_applied_input_loop = 42;
    p->input.jump = true;
    p->update(DT);
    EXPECT_TRUE(p->last_trigger_jump);
    EXPECT_TRUE(p->airborne);
    EXPECT_LT(p->last_step_delta, 0.0);  // up is smaller z
    EXPECT_EQ(p->last_retail_jump_loop, std::optional<std::int64_t>(42));
    p->update(DT);
    EXPECT_FALSE(p->last_trigger_jump);  // held jump in the air triggers nothing
}

TEST_F(BodyTest, BotJumpsLeaveNoRetailJumpLabel) {
    auto bot = add_player(1);
    bot->is_bot = true;
    settle(*bot);
    bot->last_applied_input_loop = 42;
    bot->input.jump = true;
    bot->update(DT);
    // Shows that the jump itself took place, so that the missing label is due to the bot flag.
    EXPECT_TRUE(bot->airborne);
    EXPECT_FALSE(bot->last_retail_jump_loop);
}

TEST_F(BodyTest, DeadBodiesDoNotStep) {
    auto p = add_player(1);
    settle(*p);
    p->die();
    // The time is compared with and without a step while `up` is held: unchanged, it shows that a
    // dead body's `update` never reached the mover.
    const double time = p->movement_time;
    p->input.up = true;
    p->update(DT);
    EXPECT_EQ(p->movement_time, time);
    EXPECT_TRUE(p->_world_object->dead());
}

TEST_F(BodyTest, DebugCaptureRecordsTheMoverAroundEachStep) {
    auto p = add_player(1, retail::TEAM1, true, STANDING_EYE_Z - 3.0);
    auto enemy = add_player(2, retail::TEAM2, true, STANDING_EYE_Z, CENTRE + 5.0);
    p->update(DT);
    EXPECT_FALSE(p->last_native_pre_update);  // off by default

    server.config.movement_debug_capture = true;
    p->update(DT);
    ASSERT_TRUE(p->last_native_pre_update);
    ASSERT_TRUE(p->last_native_post_update);
    EXPECT_EQ(p->last_native_pre_update->phase, "pre_update");
    EXPECT_EQ(p->last_native_post_update->phase, "post_update");
    // The body falls during the step, so the record taken after it has the larger z. The two
    // records therefore come from before and after the same move.
    EXPECT_GT(p->last_native_post_update->position[2], p->last_native_pre_update->position[2]);
    EXPECT_EQ(p->last_native_pre_update->collision_count, 1u);
    EXPECT_DOUBLE_EQ(p->last_native_pre_update->height, 2.7);

    const MovementDebugState state = p->get_debug_movement_state();
    EXPECT_EQ(state.collision_count, 1u);
    ASSERT_EQ(state.collision_preview.size(), 1u);
    EXPECT_EQ(state.collision_preview[0].x, enemy->x);
    // The debug state rounds the step to six decimals, 0.016667 for one tick.
    EXPECT_DOUBLE_EQ(state.dt, std::nearbyint(DT * 1e6) / 1e6);
    EXPECT_EQ(state.native_result, std::optional<int>(0));
    EXPECT_DOUBLE_EQ(state.step_delta, p->last_step_delta);
    EXPECT_GT(state.step_delta, 0.0);  // falling
}

// --- disguise -----------------------------------------------------------------------------------

TEST_F(BodyTest, DisguiseSurvivesSneakAndCrouchButNotWalkingOrDisplacement) {
    auto p = add_player(1);
    settle(*p);
    p->disguised = true;
    p->input.sneak = true;
    p->input.crouch = true;
    for (int i = 0; i < 10; ++i) p->update(DT);
    EXPECT_TRUE(p->disguised);
    // The anchor is set by the steps while disguised and marks the place from which displacement
    // is measured.
    ASSERT_TRUE(p->_disguise_anchor);

    // The input is cleared first, so that the 0.6 blocks sideways are the one thing that can break
    // the disguise.
    p->input = InputState{};
    p->set_position(p->x + 0.6, p->y, p->z);  // a blast push sideways
    p->update(DT);
    EXPECT_FALSE(p->disguised);

    p->disguised = true;
    // Without the old anchor the displacement above cannot count a second time; now the walking
    // input has to do it.
    p->_disguise_anchor.reset();
    p->input.left = true;
    p->update(DT);
    EXPECT_FALSE(p->disguised);
    // Returns false because there is no disguise left to break.
    EXPECT_FALSE(p->break_disguise());
}

TEST_F(BodyTest, FramesOlderThanTheActivationCannotBreakTheDisguise) {
    auto p = add_player(1);
    settle(*p);
    p->disguised = true;
    // The pair holds the frame label of the activation and a time limit. The limit is a minute
    // away, so here it is the labels that end the window.
    p->_disguise_pending_input =
        std::make_pair<std::int64_t, double>(100, monotonic_seconds() + 60);
    p->_input_newest_label = 100;  // the client has reached the activation's frame
    // The input being simulated is still one frame older than the activation, so the held `up` is
    // not held against the disguise.
    p->_applied_input_source_loop = 99;
    p->input.up = true;
    for (int i = 0; i < 5; ++i) p->update(DT);
    EXPECT_TRUE(p->disguised);
    EXPECT_EQ(*p->_disguise_anchor, p->position());  // re-anchored while the window lasts

    // Frame 100 is the activation's own frame: the window closes in this step, and the `up` still
    // held breaks the disguise at once.
    p->_applied_input_source_loop = 100;
    p->update(DT);
    EXPECT_FALSE(p->_disguise_pending_input);
    EXPECT_FALSE(p->disguised);
}

TEST_F(BodyTest, AnActivationLabelTheClientCannotHaveMadeOpensNoWindow) {
    auto p = add_player(1);
    settle(*p);
    p->disguised = true;
    p->_input_newest_label = 100;
    // Label 104 is four frames ahead of the newest one known from the client. The window is
    // dropped in the first step, and the held `up` counts although its source frame, 99, is older.
    p->_disguise_pending_input =
        std::make_pair<std::int64_t, double>(104, monotonic_seconds() + 60);
    p->_applied_input_source_loop = 99;
    p->input.up = true;
    p->update(DT);
    EXPECT_FALSE(p->_disguise_pending_input);
    EXPECT_FALSE(p->disguised);
}

// --- impulses ---------------------------------------------------------------------------------

TEST_F(BodyTest, VelocityImpulsesWaitForTheirFrame) {
    auto p = add_player(1);
    settle(*p);
    p->last_applied_input_loop = 10;
    p->queue_velocity_impulse(10, {0.0, 0.1, 0.0});  // already simulated: at once
    EXPECT_DOUBLE_EQ(p->vy, 0.1);
    // Queued out of order, 12 before 11, so the impulses have to be picked by frame and not by
    // their place in the queue.
    p->queue_velocity_impulse(12, {0.0, 0.0, -0.2});
    p->queue_velocity_impulse(11, {0.3, 0.0, 0.0});
    EXPECT_EQ(p->_pending_velocity_impulses.size(), 2u);

    // Applies frame 11 and leaves frame 12 waiting, which is why one velocity changes and the
    // other is still zero.
    p->_apply_velocity_impulses_through(11);
    EXPECT_DOUBLE_EQ(p->vx, 0.3);
    EXPECT_DOUBLE_EQ(p->vz, 0.0);
    ASSERT_EQ(p->_pending_velocity_impulses.size(), 1u);
    p->_apply_velocity_impulses_through(12);
    EXPECT_DOUBLE_EQ(p->vz, -0.2);
    EXPECT_TRUE(p->_pending_velocity_impulses.empty());
    EXPECT_DOUBLE_EQ(p->_world_object->velocity().x, 0.3);  // through the mover
}

TEST_F(BodyTest, The65thVelocityImpulseAndBotImpulsesApplyAtOnce) {
    auto p = add_player(1);
    p->last_applied_input_loop = 0;
    // Frame 100 lies ahead of the applied frame 0, so these 64 fill the queue without moving the
    // body.
    for (int i = 0; i < 64; ++i) p->queue_velocity_impulse(100, {0.001, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(p->vx, 0.0);
    p->queue_velocity_impulse(100, {0.01, 0.0, 0.0});
    // Exactly 0.01, the newest impulse alone: it is applied at once because the queue is full, and
    // the 64 waiting ones, 0.064 together, stay where they are.
    EXPECT_DOUBLE_EQ(p->vx, 0.01);
    EXPECT_EQ(p->_pending_velocity_impulses.size(), 64u);

    auto bot = add_player(2, retail::TEAM1, true, STANDING_EYE_Z, 200.5);
    bot->is_bot = true;
    bot->queue_velocity_impulse(1000, {0.02, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(bot->vx, 0.02);
}

TEST_F(BodyTest, ExplosionImpulseLandsOnItsReceiveSequence) {
    auto p = add_player(1);
    settle(*p);
    // The first argument below is a delay in frames added to this number: 5 + 2 = 7. A delay of 0
    // is raised to 1 and gives 6.
    p->_input_receive_sequence = 5;
    const Vec3 origin{p->x - 2.0, p->y, p->z + 0.75};
    const auto target = p->queue_explosion_impulse(2, origin, 6.0, 0.1, 0.5);
    ASSERT_EQ(target, std::optional<std::int64_t>(7));
    EXPECT_EQ(p->queue_explosion_impulse(0, origin, 6.0, 0.1, 0.5),
              std::optional<std::int64_t>(6));  // at least one frame ahead
    // Removes the impulse for 6, so that the next call shows that the one for 7 is not applied too
    // early.
    p->_pending_explosion_impulses.pop_back();

    p->_apply_explosion_impulses_through(6);
    EXPECT_EQ(p->vx, 0.0);
    p->_apply_explosion_impulses_through(7);
    EXPECT_GT(p->vx, 0.1);  // pushed away from the blast, +x
    EXPECT_TRUE(p->_pending_explosion_impulses.empty());

    // With the debug capture on, the applied record is logged with all its fields.
    server.config.movement_debug_capture = true;
    // Has to exist before the impulse is applied, as that is when the line is logged.
    test::LogCapture logs;
    p->_input_receive_sequence = 7;
    p->queue_explosion_impulse(1, {p->x - 2.0, p->y, p->z}, 6.0, 0.1, 0.5);
    p->_apply_explosion_impulses_through(8);
    const auto& record = p->last_applied_explosion_impulse_debug;
    ASSERT_TRUE(record.has_value());
    // Formats the numbers as the logger does, so that the expected text matches it digit for
    // digit.
    const auto vector = [](const Vec3& v) {
        return format_log_message("(%s, %s, %s)", {v[0], v[1], v[2]});
    };
    EXPECT_TRUE(
        logs.contains("BLAST IMPULSE APPLY DEBUG player=p1 {receive_sequence=8, target=8, "
                      "position=" +
                      vector(record->position) + ", push=" + vector(record->push) +
                      ", origin=" + vector(record->origin) + "}"));
    server.config.movement_debug_capture = false;

    const double before = p->vx;
    p->queue_explosion_impulse(1, {p->x - 50.0, p->y, p->z}, 6.0, 0.1, 0.5);
    p->_apply_explosion_impulses_through(100);  // out of range: no push
    EXPECT_EQ(p->vx, before);
}

TEST_F(BodyTest, BotsTakeExplosionImpulsesAtOnce) {
    auto bot = add_player(1);
    bot->is_bot = true;
    const auto target =
        bot->queue_explosion_impulse(3, {bot->x - 2.0, bot->y, bot->z + 0.75}, 6.0, 0.1, 0.5);
    // No target frame comes back, because nothing was queued.
    EXPECT_FALSE(target);
    EXPECT_GT(bot->vx, 0.1);
}

TEST_F(BodyTest, DeathAndSpawnDropPendingImpulses) {
    auto p = add_player(1);
    // Puts frames 5 and 3 in the future, so that both impulses really are pending when the player
    // dies.
    p->last_applied_input_loop = 0;
    p->queue_velocity_impulse(5, {0.1, 0.0, 0.0});
    p->queue_explosion_impulse(3, {p->x, p->y, p->z}, 6.0, 0.1, 0.5);
    p->die();
    EXPECT_TRUE(p->_pending_velocity_impulses.empty());
    EXPECT_TRUE(p->_pending_explosion_impulses.empty());
    p->spawn(CENTRE, CENTRE, STANDING_EYE_Z);
    // Neither the old velocity nor a dropped impulse carries over into the new life.
    EXPECT_EQ(p->velocity(), (Vec3{0.0, 0.0, 0.0}));
    EXPECT_FALSE(p->_world_object->dead());
}

// --- water ------------------------------------------------------------------------------------

// A map of open water with one tall pillar, loaded by the world manager from a real file.
class WaterBodyTest : public BodyTest {
  protected:
    WaterBodyTest() : BodyTest(false) {
        test::VxlWriter writer;
        writer.fill_column(256, 256, 150, 0x7F808080u);
        writer.write(dir / "water.vxl");
        server.config.maps_path = dir.path().string();
        // Made anew after `maps_path` has been set, so that the manager is built from the changed
        // configuration and finds the file written above.
        server.world_manager = std::make_unique<world::WorldManager>(server.config);
        EXPECT_TRUE(server.world_manager->load_map("water"));
    }
    // A member of this class exists before the constructor's body runs, so the map can be written
    // into it there, and it lasts as long as the fixture.
    test::TempDir dir;
};

TEST_F(WaterBodyTest, WaterLandingHurtsOnlyWithTheWaterRule) {
    int id = 1;
    for (const bool rule : {true, false}) {
        server.config.game_rules.apply({{"RULE_ENABLE_FALL_ON_WATER_DAMAGE", rule}});
        // Both rounds fall from z = 120 to the water below 237, over a hundred blocks. Each uses a
        // new player at its own x, so the health starts at 100 and the rule is the difference.
        auto p = add_player(id, retail::TEAM1, true, 120.0, 60.5 + 20.0 * id);
        ++id;
        bool landed = false;
        for (int i = 0; i < 900 && !landed; ++i) {
            p->update(DT);
            landed = p->last_landed;
        }
        ASSERT_TRUE(landed);
        // Makes sure that the body landed at the bottom in the water and on nothing higher up.
        EXPECT_GT(p->z, 237.0);
        EXPECT_TRUE(p->wade);
        if (rule) {
            EXPECT_LT(p->health, 100);
        } else {
            EXPECT_EQ(p->health, 100);
        }
    }
}

TEST_F(WaterBodyTest, TeleportOutOfWaterIntoTheAirReadsDryUntilGround) {
    auto p = add_player(1, retail::TEAM1, true, 230.0, 100.5);
    settle(*p);
    // The test needs a body that really wades first; otherwise the dry readings after the teleport
    // would prove nothing.
    ASSERT_TRUE(p->wade);
    // Onto the pillar's column, mid-air above its top.
    p->set_position(256.5, 256.5, 140.0);
    EXPECT_FALSE(p->wade);
    // One step in mid-air: the wet state from the old place must not come back while the body has
    // not touched ground.
    p->update(DT);
    EXPECT_TRUE(p->airborne);
    EXPECT_FALSE(p->wade);
    // Falls from 140 onto the pillar, whose top is at 150. Standing on dry ground, the player's
    // wading can be read from the mover again.
    settle(*p);
    EXPECT_FALSE(p->wade);
    EXPECT_FALSE(p->_wade_stale_after_teleport);
}

}  // namespace
}  // namespace kelvarn

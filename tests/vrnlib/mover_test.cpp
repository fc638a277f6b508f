/*
 * Steps Player bodies through a small World and checks falling, fall damage, walking, jumping,
 * crouching, water, jetpack and parachute, and blocking by other bodies. Each test gets a fresh
 * map with flat land at z 200 and water from x 400, places a body by its eye position, sets its
 * input and calls update at a fixed step. z grows downward, so up means smaller z and negative
 * velocity. Two long randomised tests at the end guard the collision code: one against recorded
 * hashes, one by comparing full and filtered body lists.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "support/vxl_writer.h"
#include "vrnlib/world.h"

namespace kelvarn::vrnlib {
namespace {

constexpr double DT = 1.0 / 60.0;
constexpr int FLOOR_Z = 200;  // top solid cell of the land

// Land with its surface at z = 200 everywhere but a water strip at x >= 400.
std::shared_ptr<VXL> floor_map() {
    // The file bytes are built once and kept, but each call parses them into a new map, so a test
    // can edit its map without touching another's.
    static const Bytes bytes = [] {
        test::VxlWriter w(512, 240);
        // A top of -1 lies above row 0 and leaves the column as water.
        w.heightmap([](int x, int) { return x >= 400 ? -1 : FLOOR_Z; }, 0x80406020u);
        return w.bytes();
    }();
    return std::make_shared<VXL>(VXL::from_bytes(bytes));
}

class MoverTest : public ::testing::Test {
  protected:
    // Also called directly by the crowd test to get a clean map and world for each of its cases.
    void SetUp() override {
        reset_debug_movement_overrides();
        map = floor_map();
        world = std::make_shared<World>(map);
    }
    void TearDown() override { reset_debug_movement_overrides(); }

    // Steps until the body has been grounded for a few steps; returns every fall result.
    std::vector<int> settle(Player& p, int max_steps = 1200) {
        std::vector<int> results;
        // Three grounded steps in a row are needed; one airborne step starts the count again. At
        // the cap of 1200 steps, 20 seconds at DT, it returns even if the body is still falling,
        // so callers check airborne() or the position themselves.
        int grounded_steps = 0;
        for (int i = 0; i < max_steps && grounded_steps < 3; ++i) {
            int r = p.update(DT, {});
            if (r != 0) results.push_back(r);
            grounded_steps = p.airborne() ? 0 : grounded_steps + 1;
        }
        return results;
    }

    // The world shares this map, so blocks set or removed through it in mid-test change what the
    // bodies collide with.
    std::shared_ptr<VXL> map;
    std::shared_ptr<World> world;
};

TEST_F(MoverTest, FallsUnderGravityOntoTheFloorWithFallDamage) {
    struct Case {
        double drop;  // feet above the floor's top face
        double gravity;
        int damage;
    };
    // fall = drop x gravity; damage = trunc(100 x clamp((fall - 10) / 30)).
    for (auto c : {Case{0.5, 1.0, 0}, Case{5.0, 1.0, 0}, Case{20.0, 1.0, 33}, Case{30.0, 1.0, 66},
                   Case{20.0, 2.0, 100}, Case{60.0, 1.0, 100}, Case{30.0, 0.5, 16}}) {
        SCOPED_TRACE(testing::Message() << "drop " << c.drop << " gravity " << c.gravity);
        world->set_gravity(c.gravity);
        Player p(world);
        // The position is the eye, so the standing offset comes off as well: a drop of 20 starts
        // the eye at 200 - 20 - 2.25 = 177.75.
        p.set_position(100.5, 100.5, FLOOR_Z - c.drop - physics::STANDING_POS_ABOVE_GROUND);
        auto results = settle(p);
        if (c.damage == 0) {
            EXPECT_TRUE(results.empty());
        } else {
            // The damage comes back from one step only; the grounded steps that follow return 0.
            EXPECT_EQ(results, std::vector<int>{c.damage});
        }
        EXPECT_FALSE(p.airborne());
        EXPECT_FALSE(p.wade());
        EXPECT_NEAR(p.position().z, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND, 1e-9);
        EXPECT_EQ(p.velocity().z, 0.0);
    }
}

TEST_F(MoverTest, StepsAreDeterministic) {
    Player a(world);
    Player b(world);
    for (Player* p : {&a, &b}) {
        p->set_position(50.5, 60.5, 150.0);
        p->set_velocity(0.1, -0.05, -0.2);
        p->set_orientation({0.6, 0.8, 0.0});
        p->set_walk(true, false, false, true);
    }
    for (int i = 0; i < 400; ++i) {
        a.flags.jump = b.flags.jump = (i % 50) == 0;
        // Neither body is passed to the other as an obstacle, so they can share a path. The
        // comparisons are exact, with no tolerance.
        ASSERT_EQ(a.update(DT, {}), b.update(DT, {}));
        ASSERT_EQ(a.position(), b.position()) << i;
        ASSERT_EQ(a.velocity(), b.velocity()) << i;
        ASSERT_EQ(a.airborne(), b.airborne());
    }
}

TEST_F(MoverTest, WaterLandingUsesTheWaterMultiplier) {
    Player p(world);
    p.set_position(450.5, 100.5, 200.0);  // feet at 202.25, water below
    auto results = settle(p);
    // Falls to feet 240 (the waterbed is water to the body): 37.75 blocks, 92, halved.
    EXPECT_EQ(results, std::vector<int>{46});
    EXPECT_TRUE(p.wade());
    EXPECT_NEAR(p.position().z, 240.0 - physics::STANDING_POS_ABOVE_GROUND, 1e-9);
    p.set_class_fall_on_water_damage_multiplier(0.0);
    p.set_position(450.5, 100.5, 200.0);
    // With a multiplier of 0 the landing returns 0, which settle does not record.
    EXPECT_TRUE(settle(p).empty());
}

TEST_F(MoverTest, WalksClimbsOneBlockAndStopsAtAWall) {
    Player p(world);
    p.set_position(100.5, 100.5, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND);
    p.set_orientation({1.0, 0.0, 0.0});
    settle(p);
    map->set_point(104, 100, FLOOR_Z - 1, 0x80FFFFFFu);  // a one-block step
    // The wall is four blocks high, z 196 to 199, too tall to climb like the single block at x
    // 104.
    for (int z = FLOOR_Z - 4; z < FLOOR_Z; ++z) map->set_point(110, 100, z, 0x80FFFFFFu);
    p.set_walk(true, false, false, false);
    for (int i = 0; i < 600; ++i) p.update(DT, {});
    EXPECT_NEAR(p.position().x, 110.0 - physics::PLAYER_RADIUS, 1e-9);
    EXPECT_NEAR(p.position().y, 100.5, 1e-9);
    // The eye is back at floor height, so the body went over the step and down again before it met
    // the wall.
    EXPECT_NEAR(p.position().z, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND, 1e-9);
    p.set_walk(false, false, false, false);
    for (int i = 0; i < 120; ++i) p.update(DT, {});
    EXPECT_NEAR(p.velocity().x, 0.0, 1e-3);
}

TEST_F(MoverTest, JumpLaunchesAndLandsWithoutDamage) {
    Player p(world);
    p.set_position(100.5, 100.5, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND);
    settle(p);
    p.flags.jump = true;
    EXPECT_EQ(p.update(DT, {}), 0);
    EXPECT_TRUE(p.jump_this_frame());
    EXPECT_TRUE(p.airborne());
    EXPECT_LT(p.velocity().z, 0.0);
    // Cleared so that no step in the loop below asks for another jump.
    p.flags.jump = false;
    double highest = p.position().z;
    int steps = 0;
    // The step cap keeps a body that never lands from hanging the test; the airborne check after
    // the loop then reports it.
    while (p.airborne() && steps++ < 600) {
        EXPECT_EQ(p.update(DT, {}), 0);
        EXPECT_FALSE(p.jump_this_frame());
        highest = std::min(highest, p.position().z);
    }
    EXPECT_FALSE(p.airborne());
    EXPECT_LT(highest, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND - 1.0);
}

TEST_F(MoverTest, CrouchLowersTheEyeAndALowCeilingKeepsItDown) {
    Player p(world);
    const double standing = FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND;
    p.set_position(100.5, 100.5, standing);
    settle(p);
    p.set_crouch(true, {});
    EXPECT_TRUE(p.crouch());
    // The eye moves within set_crouch itself, with no update in between.
    EXPECT_NEAR(p.position().z, FLOOR_Z - physics::CROUCHING_POS_ABOVE_GROUND, 1e-9);
    // This cell spans z 197 to 198, and a standing eye would be at 197.75, inside it. The request
    // to stand is dropped and the body stays crouched until a later call finds room.
    map->set_point(100, 100, FLOOR_Z - 3, 0x80FFFFFFu);
    p.set_crouch(false, {});
    EXPECT_TRUE(p.crouch());
    map->remove_point(100, 100, FLOOR_Z - 3);
    p.set_crouch(false, {});
    EXPECT_FALSE(p.crouch());
    EXPECT_NEAR(p.position().z, standing, 1e-9);
}

TEST_F(MoverTest, OtherBodiesBlock) {
    Player p(world);
    p.set_position(100.5, 100.5, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND);
    p.set_orientation({1.0, 0.0, 0.0});
    settle(p);
    p.set_walk(true, false, false, false);
    // The world does not supply other bodies; the caller passes their boxes to every update. Two
    // bodies touch when their centres are two radii apart.
    std::vector<BodyBox> others = {{103.0, 100.5, p.position().z, 2.7}};
    for (int i = 0; i < 300; ++i) p.update(DT, others);
    EXPECT_NEAR(p.position().x, 103.0 - 2 * physics::PLAYER_RADIUS, 1e-9);
}

TEST_F(MoverTest, StandingOffsetOverrideMovesTheRestingEye) {
    set_debug_movement_override("standing_pos_above_ground", 2.0);
    Player p(world);
    p.set_position(100.5, 100.5, 150.0);
    settle(p);
    EXPECT_NEAR(p.position().z, FLOOR_Z - 2.0, 1e-9);
}

TEST_F(MoverTest, DeadBodyIgnoresInputButFalls) {
    Player p(world);
    p.set_position(100.5, 100.5, 150.0);
    p.set_dead(true);
    p.set_walk(true, false, false, false);
    p.flags.jump = true;
    settle(p);
    EXPECT_NEAR(p.position().x, 100.5, 1e-12);
    EXPECT_FALSE(p.airborne());
    // A step of zero or NaN length returns no damage.
    EXPECT_EQ(p.update(0.0, {}), 0);
    EXPECT_EQ(p.update(NAN, {}), 0);
}

TEST_F(MoverTest, JetpackLiftsAndCanopySlowsTheFall) {
    Player p(world);
    p.set_position(100.5, 100.5, FLOOR_Z - physics::STANDING_POS_ABOVE_GROUND);
    settle(p);
    p.flags.jetpack = 66;
    p.flags.jetpack_active = true;
    for (int i = 0; i < 60; ++i) p.update(DT, {});
    EXPECT_TRUE(p.airborne());
    // The eye began at 197.75, so it must have risen more than 7.75 blocks within one second.
    EXPECT_LT(p.position().z, FLOOR_Z - 10.0);
    p.flags.jetpack_active = false;

    // A canopy falls at its terminal speed and lands without a fall.
    p.flags.parachute = 72;
    p.flags.parachute_active = true;
    // The slow descent may need far more than settle's default 20 seconds.
    auto results = settle(p, 20000);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(p.airborne());
}

// A body far outside the map (a teleport to a huge finite coordinate) steps like one just past
// the edge: the sky is air and columns beyond the map block, and no conversion overflows.
TEST_F(MoverTest, AHugeCoordinateStepsLikeTheMapsEdge) {
    struct Case {
        const char* name;
        Vec3 start;
        bool falls;
    };
    const std::vector<Case> cases{
        {"far above the sky", {100.5, 100.5, -1e30}, true},
        {"far past the columns", {1e30, 100.5, 100.0}, false},
        {"far below the bottom", {100.5, -1e30, 1e30}, false},
    };
    for (const Case& c : cases) {
        Player p(world);
        p.set_position(c.start.x, c.start.y, c.start.z);
        for (int i = 0; i < 3; ++i) p.update(DT, {});
        const Vec3 at = p.position();
        EXPECT_TRUE(std::isfinite(at.x) && std::isfinite(at.y) && std::isfinite(at.z)) << c.name;
        // Near 1e30 neighbouring doubles lie more than 1e14 apart, so one step's motion cannot
        // show in the position. Only the velocity can tell that the body falls.
        if (c.falls) EXPECT_GT(p.velocity().z, 0.0) << c.name;
    }
}

// A crowd of bodies pressed together on broken ground, stepped with random input for
// thousands of steps: every position, velocity and contact flag, and every fall result, hashed
// bit for bit, so any drift of a faster body or terrain test shows. The first hash was taken
// before the body tests were narrowed to the bodies within a step's reach; the others pin the
// map's corners (one over the waterbed) and bodies starting at the top of the map.
TEST_F(MoverTest, CrowdOnBrokenGroundStepsExactlyAsBefore) {
    struct Case {
        const char* name;
        // The corners at -8 and -7 bring the crowd to the map's edge: -8 + 8.5 puts the first body
        // at x 0.5. Some of the blocks set below then have coordinates outside the map.
        int x, y;      // corner of the broken ground; the crowd stands 8 and 7 cells in
        double eye_z;  // first body's eye
        std::uint64_t hash;
        bool wades;
    };
    const std::vector<Case> cases{
        {"water's edge", 386, 92, FLOOR_Z - 2.25, 4618441837908340870ull, true},
        {"land corner", -8, 502, FLOOR_Z - 2.25, 7653878875412372793ull, false},
        {"water corner", 501, -7, FLOOR_Z - 2.25, 9160083877171219703ull, true},
        {"top of the map", 60, 60, 0.5, 1031034246124610063ull, false},
    };
    for (const Case& c : cases) {
        SetUp();
        // The same seed in each case makes it independent of the cases before it. The hashes
        // depend on the exact sequence of draws, so adding, removing or reordering a roll changes
        // them.
        std::mt19937 random(20261218u);
        // A plain remainder repeats everywhere because the engine's output is fixed by the
        // standard, while the sequence of a standard distribution is left to the library.
        const auto roll = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
        // Steps, pillars and low ceilings around the crowd.
        for (int i = 0; i < 90; ++i) {
            const int x = c.x + static_cast<int>(roll(20)), y = c.y + static_cast<int>(roll(16));
            const int height = 1 + static_cast<int>(roll(4));
            // One time in four this is a ceiling block at z 196 or 195, leaving a gap of three or
            // four blocks above the floor; otherwise it is a pillar one to four blocks high.
            if (roll(4) == 0) {
                map->set_point(x, y, FLOOR_Z - 4 - static_cast<int>(roll(2)), 0x80FFFFFFu);
            } else {
                for (int z = FLOOR_Z - height; z < FLOOR_Z; ++z)
                    map->set_point(x, y, z, 0x80FFFFFFu);
            }
        }
        constexpr int BODIES = 9;
        std::vector<Player> crowd;
        for (int i = 0; i < BODIES; ++i) {
            crowd.emplace_back(world);
            // Two pairs start inside each other; the rest a body's width or two apart.
            const double x = c.x + 8.5 + 0.8 * (i % 3) + (i == 4 ? -0.8 : 0.0);
            const double y = c.y + 7.5 + 0.8 * (i / 3);
            // Each body starts 0.1 higher than the one before. From an eye of 0.5 the last begins
            // at -0.3, above the map's first row.
            crowd.back().set_position(x, y, c.eye_z - 0.1 * i);
        }
        // DT fills five of the nine places, so ordinary steps prevail among long, very short and
        // zero ones.
        const double steps[] = {DT, DT, DT, DT, DT, 1.0 / 30.0, 0.1, 0.004, 0.0};
        // Each byte is xored in and then multiplied, as in FNV-1a. The start value and multiplier
        // are part of the expected hashes.
        std::uint64_t hash = 1469598103934665603ull;
        const auto mix = [&hash](std::uint64_t v) {
            for (int b = 0; b < 8; ++b) {
                hash ^= (v >> (8 * b)) & 0xFF;
                hash *= 1099511628211ull;
            }
        };
        const auto mix_vec = [&mix](const Vec3& v) {
            // Hashing the bits catches a change in the last place, and even 0.0 turning into -0.0.
            mix(std::bit_cast<std::uint64_t>(v.x));
            mix(std::bit_cast<std::uint64_t>(v.y));
            mix(std::bit_cast<std::uint64_t>(v.z));
        };
        std::vector<BodyBox> others;
        int landings = 0, waded = 0, crouched = 0;
        for (int step = 0; step < 3000; ++step) {
            for (int i = 0; i < BODIES; ++i) {
                Player& me = crowd[static_cast<std::size_t>(i)];
                others.clear();
                for (int j = 0; j < BODIES; ++j) {
                    if (j == i) continue;
                    const Player& o = crowd[static_cast<std::size_t>(j)];
                    // Bodies move one after another, so a later one sees where the earlier ones
                    // ended up in this same step.
                    const Vec3 at = o.position();
                    // The box height is eye to feet plus 0.45 above the eye: 2.7 standing, 1.8
                    // crouched.
                    others.push_back({at.x, at.y, at.z, (o.crouch() ? 1.35 : 2.25) + 0.45});
                }
                if (i == 0) others.push_back({NAN, 100.0, 190.0, 2.7});  // never blocks
                // Six random key bits: four walk directions, then sprint (16) and crouch (32). The
                // rolls joined by && below are drawn only when their left side holds.
                const unsigned keys = roll(64);
                me.set_walk(keys & 1, (keys & 2) && roll(3) == 0, keys & 4, keys & 8);
                const double heading = 0.001 * roll(6284);
                // Headings run from 0 to 6.283, about a full turn. Subtracting 2.0 as a double
                // keeps the unsigned roll from wrapping, so the vertical part lies between -0.4
                // and 0.4.
                me.set_orientation({std::cos(heading), std::sin(heading), 0.2 * (roll(5) - 2.0)});
                me.flags.jump = roll(6) == 0;
                me.flags.sprint = keys & 16;
                me.flags.sneak = roll(8) == 0;
                me.flags.jetpack = i == 5 ? physics::JETPACK_BUILDER_ID : physics::NO_JETPACK_ID;
                me.flags.jetpack_active = i == 5 && roll(3) == 0;
                me.flags.hover = i == 5 && roll(2) == 0;
                // Takes the same boxes as update, since standing up can be blocked by a body as
                // well as by terrain.
                me.set_crouch(keys & 32 && roll(2) == 0, others);
                const int result = me.update(steps[roll(std::size(steps))], others);
                mix_vec(me.position());
                mix_vec(me.velocity());
                // Packs the result above three flag bits: a result of 33 on a grounded, dry,
                // crouched body gives 33 * 8 + 1 = 265.
                mix(static_cast<std::uint64_t>(result) << 3 | me.airborne() << 2 | me.wade() << 1 |
                    me.crouch());
                landings += result > 0;
                waded += me.wade();
                crouched += me.crouch();
            }
        }
        // The run really covers landings, wading and crouching, not one of them alone.
        EXPECT_EQ(waded > 0, c.wades) << c.name;
        EXPECT_GT(crouched, 0) << c.name;
        EXPECT_EQ(hash, c.hash) << c.name << ": landings " << landings;
    }
}

// Runs each random step with all bodies and again with only those inside Player::step_reach, and
// demands identical results. It fails if the reach is too short for something that can still
// affect a step.
TEST_F(MoverTest, BodiesBeyondTheStepReachChangeNoStep) {
    std::mt19937 random(77u);
    // Gives -1 to 1 in steps of 0.001.
    const auto unit = [&random] { return static_cast<double>(random() % 2001) / 1000.0 - 1.0; };
    for (int x = 80; x < 120; x += 3) map->set_point(x, 100 + x % 7, FLOOR_Z - 1, 0x80FFFFFFu);
    int touched = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const double dt = std::array{DT, 0.1, 1.0 / 30.0, 0.25}[random() % 4];
        const Vec3 start{100.5 + 4.0 * unit(), 100.5 + 4.0 * unit(),
                         FLOOR_Z - 2.25 - (random() % 3 == 0 ? 6.0 * std::abs(unit()) : 0.0)};
        const double speed = physics::MAX_SPEED * std::abs(unit());
        std::vector<BodyBox> all;
        for (int i = 0; i < 24; ++i) {
            // Spread from touching to well past the reach of the longest step.
            const double spread = 1.0 + 40.0 * std::abs(unit());
            all.push_back({start.x + spread * unit(), start.y + spread * unit(),
                           start.z + 3.0 * unit(), 2.7});
        }
        std::vector<BodyBox> near;
        const double reach = Player::step_reach(dt);
        for (const BodyBox& b : all) {
            // The reach is a square: a body is left out as soon as either axis is at or beyond it.
            if (std::abs(b.x - start.x) < reach && std::abs(b.y - start.y) < reach)
                near.push_back(b);
        }
        // Draws the velocity, keys and flags itself, so the generator must be put back to the same
        // seed before each call for the runs to be comparable.
        const auto run = [&](std::span<const BodyBox> bodies) {
            Player p(world);
            p.set_position(start.x, start.y, start.z);
            p.set_velocity(speed * unit(), speed * unit(), speed * unit());
            p.set_walk(true, false, random() % 2, false);
            p.flags.sprint = true;
            p.flags.jump = random() % 3 == 0;
            p.set_crouch(random() % 2, bodies);
            const int result = p.update(dt, bodies);
            return std::tuple{p.position(), p.velocity(), p.airborne(), p.crouch(), result};
        };
        const auto seed = random();
        random.seed(seed);
        const auto with_all = run(all);
        random.seed(seed);
        const auto with_near = run(near);
        const auto [pa, va, aa, ca, ra] = with_all;
        const auto [pn, vn, an, cn, rn] = with_near;
        const auto bits = [](const Vec3& v) {
            return std::array{std::bit_cast<std::uint64_t>(v.x), std::bit_cast<std::uint64_t>(v.y),
                              std::bit_cast<std::uint64_t>(v.z)};
        };
        ASSERT_EQ(bits(pa), bits(pn)) << trial;
        ASSERT_EQ(bits(va), bits(vn)) << trial;
        ASSERT_EQ(aa, an) << trial;
        ASSERT_EQ(ca, cn) << trial;
        ASSERT_EQ(ra, rn) << trial;
        // Count the steps that a body in reach actually changed.
        random.seed(seed);
        // The third run repeats the step with no bodies at all; a different end position means a
        // body mattered in this trial.
        const auto alone = run({});
        touched += std::get<0>(alone).x != pa.x || std::get<0>(alone).y != pa.y ||
                   std::get<0>(alone).z != pa.z;
        // Starts the next trial from a state that does not depend on how many numbers the run
        // drew.
        random.seed(seed + 1);
    }
    // Without enough trials where a body changed the outcome, the equal results above would prove
    // little.
    EXPECT_GT(touched, 100);
}

}  // namespace
}  // namespace kelvarn::vrnlib

#include "server/combat/hitboxes.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "server/players/player.h"
#include "shared/retail_enums.h"

namespace kelvarn::combat {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr Point T{100.0, 200.0, 50.0};  // the body position (its eye point)
constexpr Point AIM_Y{0.0, 1.0, 0.0};   // yaw 0
constexpr Point AIM_X{1.0, 0.0, 0.0};   // yaw 90 degrees

Point at(double dx, double dy, double dz) {
    return {T[0] + dx, T[1] + dy, T[2] + dz};
}

// A body of the class at T; its target carries the class only.
class HitboxTest : public ::testing::Test {
  protected:
    lag_compensation::Body body(int class_id, const Point& aim, bool crouched = false) {
        player.class_id = class_id;
        return lag_compensation::Body{T, aim, crouched, 0.0, &player};
    }

    Player player{1, "target", retail::TEAM1, retail::RIFLE_TOOL, nullptr};
};

TEST_F(HitboxTest, ZombieAndUnknownClassesShareTables) {
    EXPECT_EQ(&class_hitboxes(retail::CLASS_FAST_ZOMBIE), &class_hitboxes(retail::CLASS_ZOMBIE));
    EXPECT_EQ(&class_hitboxes(retail::CLASS_JUMP_ZOMBIE), &class_hitboxes(retail::CLASS_ZOMBIE));
    for (const int unknown : {-1, 18, 99})
        EXPECT_EQ(&class_hitboxes(unknown), &class_hitboxes(retail::CLASS_SOLDIER)) << unknown;
    EXPECT_EQ(class_hitboxes(retail::CLASS_ZOMBIE).arms.pivot, (std::array<double, 3>{12, 10, 6}));
    EXPECT_EQ(class_hitboxes(retail::CLASS_MEDIC).arms.pivot, (std::array<double, 3>{12, 2, 1}));
}

TEST_F(HitboxTest, CrouchedLegModelPointUsesTheClientsForwardOffset) {
    // Only the left leg reaches down to 1.0 below the eye on the side the rays pass.
    const auto along_y = _ray_hits_target(at(-0.25, -5.0, 1.0), {0, 1, 0}, 100.0,
                                          body(retail::CLASS_SOLDIER, AIM_Y, true));
    ASSERT_TRUE(along_y);
    EXPECT_EQ(along_y->part, retail::PART_LEFT_LEG);
    EXPECT_FALSE(along_y->head);
    // Model point (x - 0.25, y + 0.3): entered 0.35 before it, at y - 0.05.
    EXPECT_NEAR(along_y->distance, 4.95, 1e-9);
    EXPECT_NEAR(along_y->point[1], T[1] - 0.05, 1e-9);

    const auto along_x = _ray_hits_target(at(-5.0, 0.25, 1.0), {1, 0, 0}, 100.0,
                                          body(retail::CLASS_SOLDIER, AIM_X, true));
    ASSERT_TRUE(along_x);
    EXPECT_EQ(along_x->part, retail::PART_LEFT_LEG);
    // Model point (x - 0.3, y + 0.25): entered 0.35 before it.
    EXPECT_NEAR(along_x->point[0], T[0] - 0.3 - 0.35, 1e-9);

    // Standing, the same ray meets the torso, which reaches lower than a crouched one.
    const auto standing = _ray_hits_target(at(-0.25, -5.0, 1.0), {0, 1, 0}, 100.0,
                                           body(retail::CLASS_SOLDIER, AIM_Y, false));
    ASSERT_TRUE(standing);
    EXPECT_EQ(standing->part, retail::PART_TORSO);
}

TEST_F(HitboxTest, LegSpansAlongTheSideAxis) {
    // Rays along the forward axis at leg height; side +s lies at x - s for a body aiming +y.
    struct Case {
        int class_id;
        double side;
        std::optional<int> part;
    };
    const std::vector<Case> cases = {
        {retail::CLASS_MEDIC, 0.44, retail::PART_LEFT_LEG},
        {retail::CLASS_MEDIC, 0.46, std::nullopt},
        {retail::CLASS_MEDIC, 0.06, retail::PART_LEFT_LEG},
        // The Medic's right leg spans -0.35 to 0.05, not a mirror of the left's 0.05 to 0.45.
        {retail::CLASS_MEDIC, 0.04, retail::PART_RIGHT_LEG},
        {retail::CLASS_MEDIC, -0.34, retail::PART_RIGHT_LEG},
        {retail::CLASS_MEDIC, -0.36, std::nullopt},
        {retail::CLASS_MEDIC, -0.40, std::nullopt},
        {retail::CLASS_SOLDIER, -0.38, retail::PART_RIGHT_LEG},
        {retail::CLASS_SOLDIER, 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hit =
            _ray_hits_target(at(-c.side, -5.0, 1.5), {0, 1, 0}, 100.0, body(c.class_id, AIM_Y));
        ASSERT_EQ(hit.has_value(), c.part.has_value()) << c.class_id << " " << c.side;
        if (hit) {
            EXPECT_EQ(hit->part, *c.part) << c.class_id << " " << c.side;
        }
    }
}

TEST_F(HitboxTest, TheFirstPartInTestOrderDecidesNotTheNearest) {
    // Straight down through the head into the torso: a torso hit, at the torso's entry.
    const auto down =
        _ray_hits_target(at(0, 0, -5.0), {0, 0, 1}, 100.0, body(retail::CLASS_SOLDIER, AIM_Y));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->part, retail::PART_TORSO);
    EXPECT_FALSE(down->head);
    EXPECT_NEAR(down->distance, 5.0 + 0.3 - 0.025, 1e-9);

    const auto face =
        _ray_hits_target(at(0, 5.0, -0.2), {0, -1, 0}, 100.0, body(retail::CLASS_SOLDIER, AIM_Y));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->part, retail::PART_HEAD);
    EXPECT_TRUE(face->head);
}

TEST_F(HitboxTest, OrientedBoxEdgeCases) {
    const HitboxBox cube{{20, 20, 20}, {10, 10, 10}};  // 0.5 blocks around the model point
    const Point none{0, 0, 0};
    struct Case {
        const char* name;
        Point origin;
        Point direction;
        double cap;
        Point aim;
        std::optional<double> distance;
    };
    const std::vector<Case> cases = {
        {"ahead", at(0, -5, 0), {0, 1, 0}, 100, AIM_Y, 4.5},
        {"from inside", at(0.1, 0.2, 0.3), {0, 1, 0}, 100, AIM_Y, 0.0},
        {"entry at the cap", at(0, -5, 0), {0, 1, 0}, 4.5, AIM_Y, 4.5},
        {"beyond the cap", at(0, -5, 0), {0, 1, 0}, 4.4, AIM_Y, std::nullopt},
        {"behind", at(0, 5, 0), {0, 1, 0}, 100, AIM_Y, std::nullopt},
        {"parallel outside", at(0.6, -5, 0), {0, 1, 0}, 100, AIM_Y, std::nullopt},
        {"parallel inside", at(0.4, -5, 0), {0, 1, 0}, 100, AIM_Y, 4.5},
        {"vertical aim is yaw 0", at(0.4, -5, 0), {0, 1, 0}, 100, {0, 0, 1}, 4.5},
        {"non-finite origin", {NaN, 0, 0}, {0, 1, 0}, 100, AIM_Y, std::nullopt},
        {"non-finite aim", at(0, -5, 0), {0, 1, 0}, 100, {NaN, 1, 0}, std::nullopt},
        {"non-finite cap", at(0, -5, 0), {0, 1, 0}, NaN, AIM_Y, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hit = _ray_hits_model_bounds(c.origin, c.direction, c.cap, T, c.aim, none, cube);
        ASSERT_EQ(hit.has_value(), c.distance.has_value()) << c.name;
        if (!hit) continue;
        EXPECT_NEAR(hit->distance, *c.distance, 1e-9) << c.name;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(hit->point[i], c.origin[i] + c.direction[i] * *c.distance, 1e-9) << c.name;
    }
}

TEST_F(HitboxTest, ClassicCorpseIsOneBoxOrientedByItsAim) {
    // Lying along the aim: 2.5 blocks long forward, 2.4 wide, 0.7 deep.
    const auto down = ray_hits_classic_corpse(at(0, 0, -5), {0, 0, 1}, 100.0, T, AIM_Y);
    ASSERT_TRUE(down);
    EXPECT_NEAR(down->distance, 5.0 - 0.35, 1e-9);
    EXPECT_TRUE(ray_hits_classic_corpse(at(0, 1.2, -5), {0, 0, 1}, 100.0, T, AIM_Y));
    EXPECT_FALSE(ray_hits_classic_corpse(at(0, 1.3, -5), {0, 0, 1}, 100.0, T, AIM_Y));
    // Turned a quarter, the long side lies along x.
    EXPECT_FALSE(ray_hits_classic_corpse(at(0, 1.2, -5), {0, 0, 1}, 100.0, T, AIM_X));
    EXPECT_TRUE(ray_hits_classic_corpse(at(1.2, 0, -5), {0, 0, 1}, 100.0, T, AIM_X));
}

// Rays aimed at random points about bodies of every class, pose and yaw, many of them grazing
// a box: the parts and entries they give are pinned, so a faster test that skips bodies or
// shares the pose between parts must decide exactly the same.
TEST_F(HitboxTest, RaysAboutEveryClassAndPoseKeepTheirResults) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto uniform = [&state](double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::array<int, 6> parts{};  // misses, then PART_HEAD .. PART_RIGHT_LEG
    double distances = 0.0;
    int heads = 0;
    for (int i = 0; i < 20000; ++i) {
        const int class_id = i % 18;
        const bool crouched = (i / 18) % 2 == 1;
        const double yaw = uniform(-3.2, 3.2);
        const Point aim =
            i % 97 == 0 ? Point{0, 0, 1} : Point{std::sin(yaw), std::cos(yaw), uniform(-0.9, 0.9)};
        const Point aimed = at(uniform(-1.2, 1.2), uniform(-1.2, 1.2), uniform(-0.9, 2.6));
        const double from = uniform(0.0, 6.0);
        const Point origin = at(uniform(-6, 6), uniform(-6, 6), uniform(-4, 4));
        Point direction{aimed[0] - origin[0], aimed[1] - origin[1], aimed[2] - origin[2]};
        const double length = std::hypot(direction[0], direction[1], direction[2]);
        for (double& v : direction) v /= length;
        // Some rays stop short of the body, some start inside it.
        const double cap = i % 5 == 0 ? length * uniform(0.5, 1.1) : 100.0;
        const Point start = i % 7 == 0 ? Point{aimed[0] - direction[0] * 0.01 * from,
                                               aimed[1] - direction[1] * 0.01 * from,
                                               aimed[2] - direction[2] * 0.01 * from}
                                       : origin;
        const auto hit = _ray_hits_target(start, direction, cap, body(class_id, aim, crouched));
        if (!hit) {
            ++parts[0];
            continue;
        }
        ++parts.at(static_cast<std::size_t>(hit->part) + 1);
        if (hit->head) ++heads;
        distances += hit->distance;
        ASSERT_EQ(hit->head, hit->part == retail::PART_HEAD);
    }
    EXPECT_EQ(parts, (std::array<int, 6>{14069, 1213, 2174, 1353, 708, 483}));
    EXPECT_EQ(heads, 1213);
    EXPECT_NEAR(distances, 26201.591452581324, 1e-6);
}

TEST_F(HitboxTest, DegenerateRaysAndCapsOfABody) {
    // The body's bounds must not decide rays whose boxes decide otherwise: a zero direction is
    // parallel to every axis, so it enters a box it starts in at 0 whatever the cap.
    constexpr double INF = std::numeric_limits<double>::infinity();
    const Point in_torso = at(0, 0, 0.8);
    struct Case {
        const char* name;
        Point origin;
        Point direction;
        double cap;
        std::optional<int> part;
        double distance = 0.0;
    };
    const std::vector<Case> cases = {
        {"zero direction inside", in_torso, {0, 0, 0}, 100, retail::PART_TORSO, 0.0},
        {"zero direction, negative cap", in_torso, {0, 0, 0}, -1, retail::PART_TORSO, 0.0},
        {"zero direction outside", at(0, -5, 0.8), {0, 0, 0}, 100, std::nullopt},
        {"negative cap", in_torso, {0, 1, 0}, -1, std::nullopt},
        {"infinite cap", at(0, -5, 0.8), {0, 1, 0}, INF, retail::PART_TORSO, 5.0 - 0.3},
        {"long direction", at(0, -5, 0.8), {0, 1000, 0}, 1, retail::PART_TORSO, 0.0047},
    };
    for (const Case& c : cases) {
        const auto hit =
            _ray_hits_target(c.origin, c.direction, c.cap, body(retail::CLASS_SOLDIER, AIM_Y));
        ASSERT_EQ(hit.has_value(), c.part.has_value()) << c.name;
        if (!hit) continue;
        EXPECT_EQ(hit->part, *c.part) << c.name;
        EXPECT_NEAR(hit->distance, c.distance, 1e-9) << c.name;
    }
}

TEST(RaySphereEntry, EntryDistances) {
    const Point centre{10, 0, 0};
    struct Case {
        const char* name;
        Point origin;
        Point direction;
        double cap;
        std::optional<double> entry;
    };
    const std::vector<Case> cases = {
        {"ahead", {0, 0, 0}, {1, 0, 0}, 100, 9.0},
        {"from inside", {10.5, 0, 0}, {1, 0, 0}, 100, 0.0},
        {"from inside, facing away", {10.5, 0, 0}, {-1, 0, 0}, 100, 0.0},
        {"behind", {12, 0, 0}, {1, 0, 0}, 100, std::nullopt},
        {"beside", {0, 1.01, 0}, {1, 0, 0}, 100, std::nullopt},
        {"grazing", {0, 1, 0}, {1, 0, 0}, 100, 10.0},
        {"beyond the cap", {0, 0, 0}, {1, 0, 0}, 8.9, std::nullopt},
        {"at the cap", {0, 0, 0}, {1, 0, 0}, 9.0, 9.0},
        {"non-finite", {NaN, 0, 0}, {1, 0, 0}, 100, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto hit = _ray_sphere_entry(c.origin, c.direction, c.cap, centre, 1.0);
        ASSERT_EQ(hit.has_value(), c.entry.has_value()) << c.name;
        if (hit) {
            EXPECT_NEAR(hit->distance, *c.entry, 1e-9) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelvarn::combat

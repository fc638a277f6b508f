/*
 * Pins the explosion maths with worked numbers: how strongly a blast reaches a body, what it
 * pushes, what blocks it and what damage is left. Falloff is the base quantity; impulse and player
 * damage build on it, and sight fraction, self or neutral halving then scale the result. Cases
 * share one blast point and mostly use offsets whose squares are exact in binary, so expected
 * values can be written out in full. Victim multipliers are tested apart from the blast, since
 * they depend on class and jetpack alone.
 */
#include "server/data/blast.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvarn::blast {
namespace {

// z grows downwards in these cases: body offsets are added to z, so a target at z 49.25 has its
// standing body centre at 50, level with this point.
const Vec3 ORIGIN{100.0, 100.0, 50.0};

// Falloff is 1 - d²/R², with d measured to the position lowered by the body offset. Standing: d² =
// 2² + 0.75² = 4.5625, and 1 - 4.5625/16 = 0.71484375. Crouching uses 1.25, so d² = 5.5625 and
// less gets through.
TEST(Blast, FalloffToTheBodyCentre) {
    const Vec3 two_east{102.0, 100.0, 50.0};
    EXPECT_DOUBLE_EQ(explosion_falloff(ORIGIN, two_east, 4.0, BODY_OFFSET_STANDING), 0.71484375);
    EXPECT_DOUBLE_EQ(explosion_falloff(ORIGIN, two_east, 4.0, BODY_OFFSET_CROUCHING), 0.65234375);
    EXPECT_DOUBLE_EQ(impulse::explosion_falloff(ORIGIN, two_east, 4.0, false), 0.71484375);
    EXPECT_DOUBLE_EQ(impulse::explosion_falloff(ORIGIN, two_east, 4.0, true), 0.65234375);
    // A zero or negative radius gives 0, so the division by R² never yields an infinite or
    // inverted falloff.
    EXPECT_EQ(explosion_falloff(ORIGIN, two_east, 0.0, 0.75), 0.0);
    EXPECT_EQ(explosion_falloff(ORIGIN, two_east, -3.0, 0.75), 0.0);
    EXPECT_EQ(explosion_falloff(ORIGIN, {104.0, 100.0, 50.0}, 4.0, 0.0), 0.0);  // d = R
    EXPECT_EQ(explosion_falloff(ORIGIN, ORIGIN, 4.0, 0.0), 1.0);
}

TEST(Blast, RetailExplosionRows) {
    ASSERT_EQ(RETAIL_EXPLOSIONS().size(), 23u);
    EXPECT_EQ(retail_explosion_for(6, 95)->name, "drill_destroyed");
    EXPECT_EQ(retail_explosion_for(6, 50 + 0.5e-6)->name, "drill");
    EXPECT_EQ(retail_explosion_for(6, 50 + 2e-6), nullptr);
    EXPECT_EQ(retail_explosion_for(6, 60), nullptr);
    EXPECT_EQ(retail_explosion_for(18, 50)->name, "rocket_turret_rocket");
    EXPECT_EQ(retail_explosion_for(18, 100)->name, "rocket_turret");
    EXPECT_EQ(retail_explosion_for(99, 50), nullptr);
    // NaN compares false with everything, so it must fall out as no match rather than as the first
    // row.
    EXPECT_EQ(retail_explosion_for(6, std::nan("")), nullptr);
    const auto* classic = retail_explosion_by_name("classic_grenade");
    ASSERT_NE(classic, nullptr);
    EXPECT_TRUE(classic->classic);
    EXPECT_EQ(classic->radius, 9.0);
    EXPECT_EQ(retail_explosion_by_name("dynamite")->radius, 8.0);
    EXPECT_EQ(retail_explosion_by_name("landmine")->radius, 6.0);
    EXPECT_EQ(retail_explosion_by_name("nuke"), nullptr);
}

TEST(Blast, ImpulsePointsFromTheBlastToThePosition) {
    const Vec3 two_east{102.0, 100.0, 50.0};
    // Strength runs from the lower figure to the upper one with falloff: 0.5 + 0.71484375 * (1.0 -
    // 0.5) = 0.857421875. Falloff still uses the body centre, although the direction does not.
    const auto push = explosion_impulse(ORIGIN, two_east, 4.0, 0.5, 1.0, false);
    ASSERT_TRUE(push.has_value());
    EXPECT_DOUBLE_EQ((*push)[0], 0.5 + 0.71484375 * 0.5);
    EXPECT_EQ((*push)[1], 0.0);
    EXPECT_EQ((*push)[2], 0.0);  // towards the position itself, not the body centre
    // No push comes back as an empty optional in three cases: no direction to normalise, a target
    // 10 away from a blast of radius 4, and zero strength at both ends.
    EXPECT_FALSE(explosion_impulse(ORIGIN, ORIGIN, 4.0, 0.5, 1.0, false).has_value());
    EXPECT_FALSE(explosion_impulse(ORIGIN, {110.0, 100.0, 50.0}, 4.0, 0.5, 1.0, false));
    EXPECT_FALSE(explosion_impulse(ORIGIN, two_east, 4.0, 0.0, 0.0, false).has_value());
    // On the blast point the target still takes damage.
    EXPECT_GT(explosion_player_damage(ORIGIN, ORIGIN, 4.0, 100.0), 0.0);
}

TEST(Blast, SightPointsAndRays) {
    // Standing sight points step down by 0.9 from the position, crouched ones by 0.45, so a
    // crouched body is probed over half the height.
    const auto standing = los_sight_points({1.0, 2.0, 3.0}, false);
    EXPECT_EQ(standing[1], (Vec3{1.0, 2.0, 3.9}));
    EXPECT_EQ(standing[2], (Vec3{1.0, 2.0, 4.8}));
    const auto crouched = los_sight_points({1.0, 2.0, 3.0}, true);
    EXPECT_EQ(crouched[1], (Vec3{1.0, 2.0, 3.45}));
    // The ray starts a little off the blast point and ends past the target; a target on the blast
    // point gives no ray at all.
    const auto ray = los_ray_segment({0, 0, 0}, {10, 0, 0});
    ASSERT_TRUE(ray.has_value());
    EXPECT_DOUBLE_EQ(ray->start[0], 1.0);
    EXPECT_DOUBLE_EQ(ray->end[0], 11.0);
    EXPECT_FALSE(los_ray_segment({1, 1, 1}, {1, 1, 1}).has_value());
}

TEST(Blast, RaycastSegmentBlocker) {
    int calls = 0;
    Vec3 seen_direction{};
    double seen_length = 0.0;
    // The adapter turns a raycast taking origin, direction and length into a segment test. For (0,
    // 3, 4) the raycast must see length 5 and a unit direction, hence 3/5 = 0.6 on y.
    const auto test = raycast_segment_blocker([&](const Vec3&, const Vec3& direction, double l) {
        ++calls;
        seen_direction = direction;
        seen_length = l;
        return true;
    });
    EXPECT_TRUE(test(Segment{{0, 0, 0}, {0, 3, 4}}));
    EXPECT_DOUBLE_EQ(seen_length, 5.0);
    EXPECT_DOUBLE_EQ(seen_direction[1], 0.6);
    // A segment of no length counts as clear without asking the raycast, which would have no
    // direction to follow; the call count stays at 1.
    EXPECT_FALSE(test(Segment{{1, 1, 1}, {1, 1, 1}}));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(los_ray_blocked(test, {2, 2, 2}, {2, 2, 2}));
}

TEST(Blast, SightFractionWeighsTheClearRays) {
    const Vec3 target{104.0, 100.0, 49.0};
    // Without a segment test there is nothing to block sight, so the blast counts as fully
    // visible.
    EXPECT_EQ(explosion_los_fraction(nullptr, ORIGIN, target, false), 1.0);
    const SegmentTest all_blocked = [](const Segment&) { return true; };
    EXPECT_EQ(explosion_los_fraction(&all_blocked, ORIGIN, target, false), 0.0);
    // Only the first (eye-level) ray is clear: its end lies at the position's own height.
    const SegmentTest eye_clear = [&](const Segment& s) {
        // Rays overshoot the target by a tenth, so the eye ray ends at z 50 + 1.1 * (49 - 50) =
        // 48.9. Rays to the lower body points end at a larger z and are reported as blocked.
        return std::fabs(s.end[2] - (ORIGIN[2] + 1.1 * (target[2] - ORIGIN[2]))) > 1e-9;
    };
    // The eye ray alone carries half the weight, so one clear ray gives 0.5 and not a third.
    const double s = explosion_los_fraction(&eye_clear, ORIGIN, target, false);
    EXPECT_DOUBLE_EQ(s, 0.5);
    const double full = explosion_player_damage(ORIGIN, target, 6.0, 100.0);
    PlayerDamageOptions half_sight;
    half_sight.sight_fraction = s;
    EXPECT_DOUBLE_EQ(explosion_player_damage(ORIGIN, target, 6.0, 100.0, half_sight), full / 2);
    EXPECT_EQ(scale_knockback(0.5, 1.0, s), (std::pair<double, double>{0.25, 0.5}));
    // A negative sight fraction is held at 0; otherwise it would turn the push round towards the
    // blast.
    EXPECT_EQ(scale_knockback(0.5, 1.0, -1.0), (std::pair<double, double>{0.0, 0.0}));
    PlayerDamageOptions hidden;
    hidden.sight_fraction = 0.0;
    EXPECT_EQ(explosion_player_damage(ORIGIN, target, 6.0, 100.0, hidden), 0.0);
}

TEST(Blast, SelfAndNeutralReductions) {
    const Vec3 near{101.0, 100.0, 49.25};  // body centre one block east
    const double full = explosion_player_damage(ORIGIN, near, 4.0, 230.0);
    // The centre is 1 away with radius 4, so falloff is 1 - 1/16 and full damage 215.625; the
    // halved cases below compare against it.
    EXPECT_DOUBLE_EQ(full, 230.0 * 15.0 / 16.0);
    PlayerDamageOptions self;
    self.self = true;
    EXPECT_DOUBLE_EQ(explosion_player_damage(ORIGIN, near, 4.0, 230.0, self), full / 2);
    // The classic flag is set on top of self and lifts the halving, so the same options now give
    // full damage.
    self.classic = true;
    EXPECT_DOUBLE_EQ(explosion_player_damage(ORIGIN, near, 4.0, 230.0, self), full);
    PlayerDamageOptions neutral;
    neutral.target_team = 1;
    EXPECT_DOUBLE_EQ(explosion_player_damage(ORIGIN, near, 4.0, 230.0, neutral), full / 2);
    neutral.target_team = 2;
    EXPECT_DOUBLE_EQ(explosion_player_damage(ORIGIN, near, 4.0, 230.0, neutral), full);
    // Entities are measured to the given position with no body offset: d² = 4, so 100 * (1 - 4/16)
    // = 75.
    EXPECT_DOUBLE_EQ(explosion_entity_damage(ORIGIN, {102.0, 100.0, 50.0}, 4.0, 100.0), 75.0);
}

TEST(Blast, VictimMultipliers) {
    // Class 2 takes 1.43, doubled while jetpack 66 is active. With the jetpack off and a headshot,
    // its class headshot factor 1.5 takes part instead.
    Victim rocketeer{2, true, 66};
    EXPECT_DOUBLE_EQ(victim_damage_multiplier(rocketeer), 1.43 * 2.0);
    rocketeer.jetpack_active = false;
    EXPECT_DOUBLE_EQ(victim_damage_multiplier(rocketeer), 1.43);
    EXPECT_DOUBLE_EQ(victim_damage_multiplier(rocketeer, true), 1.43 * 1.5);
    // Only an active 66 or 67 doubles damage in these cases; 65, 68 and 69 leave it unchanged even
    // while active.
    EXPECT_EQ(jetpack_damage_multiplier({0, true, 67}), 2.0);
    EXPECT_EQ(jetpack_damage_multiplier({0, true, 68}), 1.0);
    EXPECT_EQ(jetpack_damage_multiplier({0, true, 69}), 1.0);
    EXPECT_EQ(jetpack_damage_multiplier({0, true, 65}), 1.0);
    // A missing or unknown class is neutral at 1.0, while class 13 has a real factor of 0 and
    // takes no damage.
    EXPECT_EQ(class_damage_multiplier({std::nullopt}), 1.0);
    EXPECT_EQ(class_damage_multiplier({13}), 0.0);
    EXPECT_EQ(class_damage_multiplier({42}), 1.0);
    EXPECT_EQ(class_headshot_multiplier({3}), 0.5);
    EXPECT_EQ(class_headshot_multiplier({-1}), 1.0);
}

}  // namespace
}  // namespace kelvarn::blast

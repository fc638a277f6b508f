#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "server/bots/senses/aim_motor.h"

namespace kelvarn::bots {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double DEGREE = PI / 180.0;

BotProfile profile(double aim_noise = 0.05) {
    BotProfile p;
    p.skill = 0.5;
    p.caution = 0.5;
    p.aim_noise = aim_noise;
    p.turn_speed = 4.0;
    p.turn_acceleration = 14.0;
    return p;
}

TEST(AimMotor, WrapAndAxes) {
    EXPECT_DOUBLE_EQ(wrap_angle(PI), -PI);
    EXPECT_NEAR(wrap_angle(3 * PI / 2), -PI / 2, 1e-12);
    EXPECT_NEAR(wrap_angle(-3 * PI / 2), PI / 2, 1e-12);
    // A yaw target just across +-pi is reached by the shorter turn.
    const auto [angle, velocity] =
        second_order_axis(PI - 0.05, 0.0, -PI + 0.05, 4.0, 14.0, 0.1, true);
    EXPECT_GT(velocity, 0.0);
    EXPECT_TRUE(angle > PI - 0.05 || angle < -PI + 0.06) << angle;
    // dt 0.4 integrates only 0.25 s.
    EXPECT_EQ(second_order_axis(0.0, 0.0, 2.0, 4.0, 14.0, 0.4, false),
              second_order_axis(0.0, 0.0, 2.0, 4.0, 14.0, 0.25, false));
    EXPECT_EQ(smooth_gaze_axis(0.0, 0.0, 0.0, 1.0, 10.0, 15.0, 0.4, false),
              smooth_gaze_axis(0.0, 0.0, 0.0, 1.0, 10.0, 15.0, 0.25, false));
}

TEST(AimMotor, TargetsAtTheEyeOrStraightAboveAndThePitchLimit) {
    AimMotor motor;
    BotRandom rng(1);
    motor.yaw = 0.7;
    motor.yaw_velocity = 1.0;
    EXPECT_FALSE(update_aim(motor, profile(), rng, {5, 5, 5}, {5, 5, 5}, 0.1));
    EXPECT_EQ(motor.yaw_velocity, 0.0) << "held";
    for (int i = 0; i < 40; ++i)
        update_aim(motor, profile(0.0), rng, {5, 5, 5}, {5, 5, 50}, 0.1, 1.0, "precise");
    EXPECT_DOUBLE_EQ(motor.yaw, 0.7) << "straight below keeps the yaw";
    EXPECT_DOUBLE_EQ(motor.pitch, AIM_PITCH_LIMIT);
    EXPECT_EQ(motor.pitch_velocity, 0.0) << "stopped at the limit";
}

TEST(AimMotor, SeededCombatNoiseIsTheMeanRevertingDraw) {
    // The bot's own stream draws normal(0, sigma) for yaw, then normal(0, 0.6 sigma) for pitch.
    const BotProfile p = profile(0.08);
    const double dt = 0.1;
    const double noise_factor = 0.5;
    AimMotor motor;
    motor.yaw_noise = 0.02;
    motor.pitch_noise = -0.01;
    BotRandom rng(4242);
    BotRandom oracle(4242);
    update_aim(motor, p, rng, {0, 0, 0}, {10, 0, 0}, dt, noise_factor, "combat");
    const double decay = 1.0 - 4.0 * dt;
    const double sigma = 0.08 * std::sqrt(dt) * 2.0 * noise_factor;
    const double yaw = 0.02 * decay + oracle.gauss(0.0, sigma);
    const double pitch = -0.01 * decay + oracle.gauss(0.0, 0.6 * sigma);
    EXPECT_DOUBLE_EQ(motor.yaw_noise, yaw);
    EXPECT_DOUBLE_EQ(motor.pitch_noise, pitch);

    // The same bot and tick give the same noise on every run.
    AimMotor again;
    again.yaw_noise = 0.02;
    again.pitch_noise = -0.01;
    BotRandom same(4242);
    update_aim(again, p, same, {0, 0, 0}, {10, 0, 0}, dt, noise_factor, "combat");
    EXPECT_EQ(again.yaw_noise, motor.yaw_noise);

    // With aim noise 0 only the decay acts; another purpose decays by exp(-4 dt).
    AimMotor quiet;
    quiet.yaw_noise = 0.1;
    BotRandom r(1);
    update_aim(quiet, profile(0.0), r, {0, 0, 0}, {10, 0, 0}, dt);
    EXPECT_DOUBLE_EQ(quiet.yaw_noise, 0.1 * decay);
    update_aim(quiet, profile(0.0), r, {0, 0, 0}, {10, 0, 0}, dt, 1.0, "precise");
    EXPECT_DOUBLE_EQ(quiet.yaw_noise, 0.1 * decay * std::exp(-0.4));
}

TEST(AimMotor, PurposefulGazeDeadZonesAndDwell) {
    const BotProfile p = profile();
    BotRandom rng(1);
    const auto point_at = [](double yaw) {
        return Vector3{std::cos(yaw) * 10, std::sin(yaw) * 10, 0};
    };

    // A first purposeful update after combat takes a change beyond the dead zone at once.
    AimMotor motor;
    update_aim(motor, p, rng, {0, 0, 0}, point_at(0.0), 0.1, 1.0, "combat");
    update_aim(motor, p, rng, {0, 0, 0}, point_at(5 * DEGREE), 0.01, 1.0, "travel");
    EXPECT_NEAR(*motor.gaze_yaw, 5 * DEGREE, 1e-9);

    // Travel never follows 2 degrees or less, follows larger changes after the dwell.
    const double start = *motor.gaze_yaw;
    update_aim(motor, p, rng, {0, 0, 0}, point_at(start + 1.9 * DEGREE), 1.0, 1.0, "travel");
    EXPECT_DOUBLE_EQ(*motor.gaze_yaw, start);
    update_aim(motor, p, rng, {0, 0, 0}, point_at(start + 5 * DEGREE), 0.01, 1.0, "travel");
    EXPECT_NEAR(*motor.gaze_yaw, start + 5 * DEGREE, 1e-9) << "after the dwell";
    update_aim(motor, p, rng, {0, 0, 0}, point_at(start + 9 * DEGREE), 0.01, 1.0, "travel");
    EXPECT_NEAR(*motor.gaze_yaw, start + 5 * DEGREE, 1e-9) << "within the dwell";
    update_aim(motor, p, rng, {0, 0, 0}, point_at(start + 25 * DEGREE), 0.01, 1.0, "travel");
    EXPECT_NEAR(*motor.gaze_yaw, start + 25 * DEGREE, 1e-9) << "12 degrees or more at once";

    // Traverse has no dwell: any change beyond 1 degree is taken.
    AimMotor walk;
    update_aim(walk, p, rng, {0, 0, 0}, point_at(0.0), 0.01, 1.0, "traverse");
    update_aim(walk, p, rng, {0, 0, 0}, point_at(1.5 * DEGREE), 0.01, 1.0, "traverse");
    EXPECT_NEAR(*walk.gaze_yaw, 1.5 * DEGREE, 1e-9);
    hold_aim(walk);
    EXPECT_FALSE(walk.gaze_yaw);
    EXPECT_TRUE(walk.gaze_purpose.empty());
}

}  // namespace
}  // namespace kelvarn::bots

/*
 * Turns a target point into a gradual change of yaw and pitch. update_aim computes the wanted
 * angles, adds noise for combat, and then moves the view by one of two followers: the gaze
 * purposes go through a held target and a damped spring, and the rest through a follower limited
 * in speed and acceleration. The state between calls is in the caller's AimMotor, so one bot must
 * keep passing the same motor.
 */
#include "server/bots/senses/aim_motor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvarn::bots {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double DEGREE = PI / 180.0;

// Negative time counts as zero and a long stall as a quarter second, so a late tick cannot swing
// the view in one huge turn.
double elapsed(double dt) {
    return std::clamp(dt, 0.0, 0.25);
}

void purposeful_gaze(AimMotor& motor, const BotProfile& profile, double yaw, double pitch,
                     double dt, std::string_view purpose) {
    // Cautious and less skilled bots wait longer before shifting their gaze: caution 0.5 and skill
    // 0.5 give 0.16 + 0.05 + 0.03 = 0.24 seconds. Traverse does not wait.
    const double dwell =
        purpose == "traverse" ? 0.0 : 0.16 + 0.1 * profile.caution + 0.06 * (1.0 - profile.skill);
    // A new purpose starts from the current view, and its age is set to the full dwell so that the
    // first real change is followed without waiting.
    if (motor.gaze_purpose != purpose || !motor.gaze_yaw || !motor.gaze_pitch) {
        motor.gaze_yaw = motor.yaw;
        motor.gaze_pitch = motor.pitch;
        motor.gaze_age = dwell;
        motor.gaze_purpose = std::string(purpose);
    }
    motor.gaze_age += std::max(0.0, dt);
    const double yaw_change = std::abs(wrap_angle(yaw - *motor.gaze_yaw));
    const double pitch_change = std::abs(pitch - *motor.gaze_pitch);
    const double dead_zone = (purpose == "travel" ? 2.0 : 1.0) * DEGREE;
    const bool large = yaw_change >= 12.0 * DEGREE || pitch_change >= 12.0 * DEGREE;
    const bool settled =
        motor.gaze_age >= dwell && (yaw_change > dead_zone || pitch_change > 0.6 * DEGREE);
    // A jump of 12 degrees or more on either axis is taken at once. Smaller changes must leave the
    // dead zone and outlast the dwell, which keeps the view from trembling after a target that
    // barely moves.
    if (large || settled) {
        motor.gaze_yaw = yaw;
        motor.gaze_pitch = pitch;
        motor.gaze_age = 0.0;
    }
    // A turn speed of 5 gives stiffness 17 and a limit of 11 radians a second, with pitch held to
    // three quarters of that. Both axes follow the held gaze, not the latest angles.
    const double k = 9.0 + 1.6 * profile.turn_speed;
    const double speed = 6.0 + profile.turn_speed;
    std::tie(motor.yaw, motor.yaw_velocity, motor.yaw_acceleration) = smooth_gaze_axis(
        motor.yaw, motor.yaw_velocity, motor.yaw_acceleration, *motor.gaze_yaw, speed, k, dt, true);
    std::tie(motor.pitch, motor.pitch_velocity, motor.pitch_acceleration) =
        smooth_gaze_axis(motor.pitch, motor.pitch_velocity, motor.pitch_acceleration,
                         *motor.gaze_pitch, 0.75 * speed, k, dt, false);
}

}  // namespace

double wrap_angle(double angle) {
    double wrapped = std::fmod(angle + PI, 2.0 * PI);
    // fmod keeps the sign of its input, so negative results are shifted up first: -3 pi/2 becomes
    // -pi/2, then 3 pi/2, and returns as pi/2.
    if (wrapped < 0.0) wrapped += 2.0 * PI;
    return wrapped - PI;
}

std::pair<double, double> second_order_axis(double current, double velocity, double target,
                                            double max_speed, double max_acceleration, double dt,
                                            bool wrap) {
    const double span = elapsed(dt);
    // A dt of 0.04 gives 2.4, rounded up to three substeps. The minimum of one avoids dividing by
    // zero when dt is 0.
    const int steps = std::max(1, static_cast<int>(std::ceil(span * 60.0)));
    const double step = span / steps;
    for (int i = 0; i < steps; ++i) {
        const double error = wrap ? wrap_angle(target - current) : target - current;
        // The wanted speed is seven times the error, so the turn slows as it nears the target: 0.5
        // radians away asks for 3.5 radians a second, if the limit allows it.
        const double desired = std::clamp(error * 7.0, -max_speed, max_speed);
        const double change = max_acceleration * step;
        velocity += std::clamp(desired - velocity, -change, change);
        current += velocity * step;
        if (wrap) current = wrap_angle(current);
    }
    return {current, velocity};
}

std::tuple<double, double, double> smooth_gaze_axis(double current, double velocity,
                                                    double acceleration, double target,
                                                    double max_speed, double stiffness, double dt,
                                                    bool wrap) {
    const double span = elapsed(dt);
    const int steps = std::max(1, static_cast<int>(std::ceil(span * 120.0)));
    const double step = span / steps;
    for (int i = 0; i < steps; ++i) {
        const double error = wrap ? wrap_angle(target - current) : target - current;
        // A spring pull and a damping term; the factor 2 gives critical damping, which approaches
        // without swinging back and forth. At stiffness 17, an error of 0.1 from rest gives 28.9.
        acceleration = stiffness * stiffness * error - 2.0 * stiffness * velocity;
        velocity = std::clamp(velocity + acceleration * step, -max_speed, max_speed);
        current += velocity * step;
        if (wrap) current = wrap_angle(current);
        // Close to the target and nearly still, the motion is stopped outright so that it does not
        // creep on.
        if (std::abs(error) < 0.1 * DEGREE && std::abs(velocity) < 0.5 * DEGREE) {
            velocity = 0.0;
            acceleration = 0.0;
        }
    }
    return {current, velocity, acceleration};
}

std::optional<Vector3> update_aim(AimMotor& motor, const BotProfile& profile, BotRandom& rng,
                                  const Vector3& eye, const Vector3& target, double dt,
                                  double noise_factor, std::string_view purpose) {
    const double dx = target.x - eye.x;
    const double dy = target.y - eye.y;
    const double dz = target.z - eye.z;
    const double planar = std::hypot(dx, dy);
    if (planar <= 1e-6 && std::abs(dz) <= 1e-6) {
        hold_aim(motor);
        return std::nullopt;
    }
    double yaw_error = 0.0;
    double pitch_error = 0.0;
    if (purpose == "combat") {
        // Old noise fades by 4 dt, so dt 0.05 keeps 80 percent and 0.25 or more keeps none. New
        // noise grows with the square root of dt, which keeps the spread similar across tick
        // rates.
        const double decay = std::max(0.0, 1.0 - 4.0 * dt);
        const double sigma = profile.aim_noise * std::sqrt(std::max(dt, 1e-6)) * 2.0 * noise_factor;
        motor.yaw_noise = motor.yaw_noise * decay + rng.gauss(0.0, sigma);
        motor.pitch_noise = motor.pitch_noise * decay + rng.gauss(0.0, 0.6 * sigma);
        yaw_error = motor.yaw_noise;
        pitch_error = motor.pitch_noise;
    } else {
        const double decay = std::exp(-4.0 * std::max(0.0, dt));
        motor.yaw_noise *= decay;
        motor.pitch_noise *= decay;
    }
    // A target straight above or below has no meaningful yaw, so the current one is kept.
    const double yaw = planar > 1e-6 ? std::atan2(dy, dx) + yaw_error : motor.yaw;
    const double pitch = std::clamp(std::atan2(dz, std::max(planar, 1e-6)) + pitch_error,
                                    -AIM_PITCH_LIMIT, AIM_PITCH_LIMIT);
    if (purpose == "focus" || purpose == "travel" || purpose == "traverse") {
        purposeful_gaze(motor, profile, yaw, pitch, dt, purpose);
    } else {
        motor.gaze_purpose = std::string(purpose);
        // Dropping the held gaze makes a later gaze purpose start afresh from wherever the view is
        // then.
        motor.gaze_yaw.reset();
        motor.gaze_pitch.reset();
        motor.yaw_acceleration = 0.0;
        motor.pitch_acceleration = 0.0;
        std::tie(motor.yaw, motor.yaw_velocity) =
            second_order_axis(motor.yaw, motor.yaw_velocity, yaw, profile.turn_speed,
                              profile.turn_acceleration, dt, true);
        std::tie(motor.pitch, motor.pitch_velocity) =
            second_order_axis(motor.pitch, motor.pitch_velocity, pitch, 0.75 * profile.turn_speed,
                              0.75 * profile.turn_acceleration, dt, false);
    }
    // The follower can still carry the view past the limit. Velocity is cleared only when it
    // points outward, so a turn back toward level goes on undisturbed.
    if (motor.pitch >= AIM_PITCH_LIMIT || motor.pitch <= -AIM_PITCH_LIMIT) {
        const bool pushing = motor.pitch >= AIM_PITCH_LIMIT ? motor.pitch_velocity > 0.0
                                                            : motor.pitch_velocity < 0.0;
        motor.pitch = std::clamp(motor.pitch, -AIM_PITCH_LIMIT, AIM_PITCH_LIMIT);
        if (pushing) {
            motor.pitch_velocity = 0.0;
            motor.pitch_acceleration = 0.0;
        }
    }
    return aim_facing(motor);
}

void hold_aim(AimMotor& motor) {
    motor.yaw_velocity = 0.0;
    motor.pitch_velocity = 0.0;
    motor.yaw_acceleration = 0.0;
    motor.pitch_acceleration = 0.0;
    motor.gaze_purpose.clear();
    motor.gaze_yaw.reset();
    motor.gaze_pitch.reset();
}

Vector3 aim_facing(const AimMotor& motor) {
    return {std::cos(motor.yaw) * std::cos(motor.pitch),
            std::sin(motor.yaw) * std::cos(motor.pitch), std::sin(motor.pitch)};
}

}  // namespace kelvarn::bots

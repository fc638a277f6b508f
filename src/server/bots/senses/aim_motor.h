#pragma once

// A bot's view turns as a player's does, never at once. Combat aim adds mean-reverting noise to
// the target direction and turns with a speed- and acceleration-limited follower; precise aim
// turns the same way without noise; the purposeful gaze of travel holds a gaze target, moves it
// only for a real change after a short dwell and follows it critically damped. Angles are
// radians; pitch is positive looking down (z grows downward). Gameplay thread only.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "server/bots/runtime/bot_random.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr double AIM_PITCH_LIMIT = 1.35;

struct AimMotor {
    double yaw = 0.0;
    double pitch = 0.0;
    double yaw_velocity = 0.0;
    double pitch_velocity = 0.0;
    double yaw_noise = 0.0;
    double pitch_noise = 0.0;
    double yaw_acceleration = 0.0;
    double pitch_acceleration = 0.0;
    // "combat", "precise", "focus", "travel", "traverse", or empty after a hold.
    std::string gaze_purpose;
    std::optional<double> gaze_yaw;
    std::optional<double> gaze_pitch;
    double gaze_age = 0.0;
};

/// The angle wrapped to -pi inclusive .. pi exclusive.
double wrap_angle(double angle);

/// One speed- and acceleration-limited turn over dt (at most 0.25 s, 60 substeps a second):
/// (angle, velocity).
std::pair<double, double> second_order_axis(double current, double velocity, double target,
                                            double max_speed, double max_acceleration, double dt,
                                            bool wrap);

/// One critically damped turn over dt (at most 0.25 s, 120 substeps a second):
/// (angle, velocity, acceleration).
std::tuple<double, double, double> smooth_gaze_axis(double current, double velocity,
                                                    double acceleration, double target,
                                                    double max_speed, double stiffness, double dt,
                                                    bool wrap);

/// Turns the motor toward `target` seen from `eye` over dt with a gaze purpose; the new facing
/// (a unit vector) or none when the target sits at the eye (the aim is then held).
std::optional<Vector3> update_aim(AimMotor& motor, const BotProfile& profile, BotRandom& rng,
                                  const Vector3& eye, const Vector3& target, double dt,
                                  double noise_factor = 1.0, std::string_view purpose = "combat");

/// Stops turning and forgets the gaze target; the view and the noise terms stay.
void hold_aim(AimMotor& motor);

/// The facing of the motor's view: (cos yaw cos pitch, sin yaw cos pitch, sin pitch).
Vector3 aim_facing(const AimMotor& motor);

}  // namespace kelvarn::bots

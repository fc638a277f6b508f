#pragma once

// Every constant of the movement model, in one place so that matching the retail client's feel
// later is a change here only. Units: positions in blocks; velocities in blocks per update unit,
// where a step moves a body by velocity x dt x UPDATE_UNITS_PER_SECOND; gravity adds
// dt x gravity to the vertical velocity per step; z grows downward.

namespace kelvarn::vrnlib::physics {

inline constexpr double UPDATE_UNITS_PER_SECOND = 32.0;
inline constexpr double PLAYER_RADIUS = 0.45;
// Eye-to-feet distance standing (also wading) and crouched; the body top is HEAD_ABOVE_EYE
// above the eye, so the body is the offset plus 0.45 tall.
inline constexpr double STANDING_POS_ABOVE_GROUND = 2.25;
inline constexpr double CROUCHING_POS_ABOVE_GROUND = 1.35;
inline constexpr double HEAD_ABOVE_EYE = 0.45;

// Horizontal acceleration per second of held walk keys, before the class multipliers.
inline constexpr double WALK_ACCEL = 1.0;
// Friction: horizontal velocity is divided by (1 + dt x friction) each step.
inline constexpr double GROUND_FRICTION = 4.0;
// Airborne bodies divide all three components by (1 + dt x AIR_FRICTION), which with the
// gravity term gives the free-fall step (vz + dt x g) / (1 + dt).
inline constexpr double AIR_FRICTION = 1.0;
// Walk acceleration factors by state.
inline constexpr double AIR_ACCEL_FACTOR = 0.1;
inline constexpr double WATER_ACCEL_FACTOR = 0.5;
inline constexpr double BURDENED_FACTOR = 0.75;
// Upward velocity given by a jump, times the class jump multiplier.
inline constexpr double JUMP_VELOCITY = 0.30;
// A grounded body walking into a ledge at most this high climbs onto it.
inline constexpr double STEP_UP_HEIGHT = 1.0;
// Upward acceleration of an active pack, in multiples of gravity.
inline constexpr double JETPACK_THRUST = 2.0;
// Gravity factor of the second pack's passive thrust (a glide).
inline constexpr double JETPACK_PASSIVE_GRAVITY_SCALE = 0.25;
// Vertical damping of a hovering builder pack (gravity is off while hovering).
inline constexpr double HOVER_DAMPING = 4.0;

// A body whose feet are deeper than this is wading (the waterbed row is water to the body).
inline constexpr double WATER_SURFACE_Z = 239.0;
// A landing with the eye deeper than this lands in water.
inline constexpr double WATER_LANDING_Z = 237.0;
// Distance below the feet probed for ground contact.
inline constexpr double GROUND_PROBE = 0.01;
// Longest straight move tested at once, so no body tunnels through a cell.
inline constexpr double MAX_SUBSTEP = 0.25;
// Velocity components are clamped to this magnitude (256 blocks per second).
inline constexpr double MAX_SPEED = 8.0;
// Steps longer than this are clamped (a stalled loop never launches a body through the map).
inline constexpr double MAX_STEP_SECONDS = 0.1;

// Class tuning before the first set_class_* call (the Soldier's values).
inline constexpr double DEFAULT_ACCEL_MULTIPLIER = 1.0;
inline constexpr double DEFAULT_SPRINT_MULTIPLIER = 1.4;
inline constexpr double DEFAULT_JUMP_MULTIPLIER = 1.2;
inline constexpr double DEFAULT_CROUCH_SNEAK_MULTIPLIER = 0.5;
inline constexpr double DEFAULT_WATER_FRICTION = 8.0;
inline constexpr double DEFAULT_FALL_ON_WATER_DAMAGE_MULTIPLIER = 0.5;
inline constexpr int DEFAULT_FALLING_DAMAGE_MIN_DISTANCE = 10;
inline constexpr int DEFAULT_FALLING_DAMAGE_MAX_DISTANCE = 40;
inline constexpr int DEFAULT_FALLING_DAMAGE_MAX_DAMAGE = 100;

// Flight tunings before the first write (the stock profile).
inline constexpr double DEFAULT_ENGINEER_FLIGHT_ACCEL = 0.1;
inline constexpr double DEFAULT_PARACHUTE_GRAVITY_SCALE = 0.05;

// Equipment ids the model reacts to.
inline constexpr int NO_JETPACK_ID = 65;
inline constexpr int JETPACK_SECOND_ID = 67;
inline constexpr int JETPACK_ENGINEER_ID = 68;
inline constexpr int JETPACK_BUILDER_ID = 69;
inline constexpr int PARACHUTE_ID = 72;

}  // namespace kelvarn::vrnlib::physics

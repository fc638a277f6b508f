#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/retail_enums.h"

namespace kelvarn::blast {

// Positions in blocks; z grows downward. A player's position is its eye-level position.
using Vec3 = std::array<double, 3>;

inline constexpr double BODY_OFFSET_STANDING = 0.75;
inline constexpr double BODY_OFFSET_CROUCHING = 1.25;
inline constexpr std::array<double, 3> LOS_OFFSETS_STANDING{0.0, 0.9, 1.8};
inline constexpr std::array<double, 3> LOS_OFFSETS_CROUCHING{0.0, 0.45, 0.9};
inline constexpr std::array<double, 3> LINE_OF_SIGHT_WEIGHTS{0.5, 0.3, 0.2};
inline constexpr double LOS_RAY_START_FRACTION = 0.1;
inline constexpr int JETPACK_DAMAGE_MULTIPLIER_FIELD = retail::JETPACK_DAMAGE_MULTIPLIER;

/// Share of a blast the thrower takes off its own damage (retail 0.5).
double SELF_EXPLOSION_DAMAGE_REDUCTION();
/// Share of a blast taken off damage to a neutral-team target (retail 0.5).
double TEAM_EXPLOSION_DAMAGE_REDUCTION();

// Stock figures of one kind of explosion.
struct RetailExplosion {
    std::string_view name;
    int kill_type = 0;
    double radius = 0.0;         // blocks
    double knockback_min = 0.0;  // velocity added at the edge
    double knockback_max = 0.0;  // velocity added at the centre
    double damage = 0.0;         // health points at the centre
    bool classic = false;        // no self or neutral reduction
};

/// Every stock explosion in table order.
const std::vector<RetailExplosion>& RETAIL_EXPLOSIONS();
/// The stock explosion of that name, or null.
const RetailExplosion* retail_explosion_by_name(std::string_view name);

/// The first row with this kill type and a damage within 1e-6, or null.
const RetailExplosion* retail_explosion_for(int kill_type, double damage);

/// (R² − d²)/R² with d measured to the position moved down by `body_offset`; 0 outside.
double explosion_falloff(const Vec3& blast, const Vec3& position, double radius,
                         double body_offset);

namespace impulse {
inline constexpr double STANDING_BODY_OFFSET = BODY_OFFSET_STANDING;
inline constexpr double CROUCHING_BODY_OFFSET = BODY_OFFSET_CROUCHING;

/// The falloff with the body offset chosen by the crouched flag.
double explosion_falloff(const Vec3& blast, const Vec3& target, double radius, bool crouched);
}  // namespace impulse

/// The velocity a blast adds to a target, or nothing when it adds none.
std::optional<Vec3> explosion_impulse(const Vec3& blast, const Vec3& target, double radius,
                                      double knockback_min, double knockback_max, bool crouched);

/// The three sight points below a position, in offset order.
std::array<Vec3, 3> los_sight_points(const Vec3& position, bool crouched);

struct Segment {
    Vec3 start;
    Vec3 end;
};

/// The sight ray from blast + 0.1 v to blast + 1.1 v (v: blast to sight point), or nothing.
std::optional<Segment> los_ray_segment(const Vec3& blast, const Vec3& sight_point);

// A raycast of the world: start, unit direction and length; true when it hits.
using Raycast = std::function<bool(const Vec3& start, const Vec3& direction, double length)>;
// True when a segment is blocked.
using SegmentTest = std::function<bool(const Segment&)>;

/// A segment test over a raycast; segments shorter than 1e-9 are never blocked.
SegmentTest raycast_segment_blocker(Raycast raycast);

/// True when the sight ray from the blast to the point is blocked.
bool los_ray_blocked(const SegmentTest& test, const Vec3& blast, const Vec3& sight_point);

/// Sum of the weights of the unblocked sight rays (0.0 to 1.0); 1.0 without a test.
double explosion_los_fraction(const SegmentTest* test, const Vec3& blast, const Vec3& position,
                              bool crouched);

struct PlayerDamageOptions {
    bool crouched = false;
    double sight_fraction = 1.0;
    bool self = false;               // the thrower's own damage
    std::optional<int> target_team;  // none: unknown
    bool classic = false;
};

/// Blast damage to a player before class multipliers.
double explosion_player_damage(const Vec3& blast, const Vec3& position, double radius,
                               double damage, const PlayerDamageOptions& options = {});

/// Blast damage to an entity's centre, without sight weighting.
double explosion_entity_damage(const Vec3& blast, const Vec3& centre, double radius, double damage);

// What the damage multipliers read from a victim.
struct Victim {
    std::optional<int> class_id;  // none: Soldier
    bool jetpack_active = false;
    int jetpack_id = 65;
};

/// The retail damage-taken multiplier of the victim's class (1.0 for a class without one).
double class_damage_multiplier(const Victim& target);
/// The retail head-hit multiplier of the victim's class (1.0 for a class without one).
double class_headshot_multiplier(const Victim& target);
/// The active jetpack's retail damage multiplier, else 1.0.
double jetpack_damage_multiplier(const Victim& target);
/// Class times jetpack multiplier, times the head-hit multiplier for a head hit.
double victim_damage_multiplier(const Victim& target, bool headshot = false);

/// (min × s, max × s) for sight fraction s, never below 0.
std::pair<double, double> scale_knockback(double knockback_min, double knockback_max,
                                          double sight_fraction);

}  // namespace kelvarn::blast

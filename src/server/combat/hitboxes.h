#pragma once

// The retail client's model bounds as the server tests shots against them: per-class boxes of
// the five body parts in model units of 0.05 blocks, standing and crouched poses, the Classic
// corpse box, and the oriented ray tests over them.

#include <array>
#include <limits>
#include <optional>

#include "server/combat/lag_compensation.h"
#include "server/combat/voxel_sight.h"

namespace kelvarn::combat {

inline constexpr double HITBOX_SCALE = 0.05;  // blocks per model unit

// One box: extents and the pivot that sits at the part's model point, both in model units and
// in the axis order side, forward, down.
struct HitboxBox {
    std::array<double, 3> size{};
    std::array<double, 3> pivot{};
};

// One class's five boxes: head, torso, arms, left leg, right leg (the body-part ids).
struct ClassHitboxes {
    HitboxBox head, torso, arms, left_leg, right_leg;
};

/// The boxes of a class; the soldier's for an unknown class, the zombie table for the three
/// zombie classes.
const ClassHitboxes& class_hitboxes(int class_id);

inline constexpr HitboxBox CROUCH_TORSO{{16, 16, 14}, {8, 14, 2}};
inline constexpr HitboxBox CROUCH_LEG{{6, 14, 16}, {3, 7, 3}};
inline constexpr HitboxBox CLASSIC_CORPSE_BOX{{48, 50, 14}, {24.5, 25.0, 7.0}};

struct RayHit {
    double distance = 0.0;  // along the unit direction; 0 from inside
    Point point{};
};

struct PartHit {
    double distance = 0.0;
    Point point{};
    bool head = false;
    int part = 0;  // PART_HEAD .. PART_RIGHT_LEG
};

/// Entry of the ray into one box of a body at `position` aiming `aim`, placed at the model
/// offset (side, forward, down, in blocks); none when it misses within `cap`.
std::optional<RayHit> _ray_hits_model_bounds(const Point& origin, const Point& direction,
                                             double cap, const Point& position, const Point& aim,
                                             const Point& model_offset, const HitboxBox& box);
/// The first part (torso, head, arms, left leg, right leg in that order) the ray enters. None
/// may also come when that part would be entered at `nearer_than` or beyond.
std::optional<PartHit> _ray_hits_target(
    const Point& origin, const Point& direction, double cap, const lag_compensation::Body& body,
    double nearer_than = std::numeric_limits<double>::infinity());
/// The ray's entry into a Classic corpse lying at `position` with the aim frozen at death.
std::optional<RayHit> ray_hits_classic_corpse(const Point& origin, const Point& direction,
                                              double cap, const Point& position, const Point& aim);
/// Entry into a sphere; from inside at distance 0; none behind the origin or beyond `cap`.
std::optional<RayHit> _ray_sphere_entry(const Point& origin, const Point& direction, double cap,
                                        const Point& centre, double radius);

}  // namespace kelvarn::combat

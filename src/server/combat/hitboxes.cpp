#include "server/combat/hitboxes.h"

#include <cmath>

#include "server/players/player.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::combat {

namespace {

constexpr double PARALLEL_RATE = 1e-9;

constexpr HitboxBox part_box(double sx, double sf, double sd, double px, double pf, double pd) {
    return HitboxBox{{sx, sf, sd}, {px, pf, pd}};
}

constexpr HitboxBox COMMON_ARMS = part_box(24, 20, 12, 12, 2, 1);
constexpr HitboxBox ZOMBIE_ARMS = part_box(24, 20, 12, 12, 10, 6);

constexpr ClassHitboxes both_legs(HitboxBox head, HitboxBox torso, HitboxBox arms, HitboxBox leg) {
    return ClassHitboxes{head, torso, arms, leg, leg};
}

constexpr ClassHitboxes SOLDIER =
    both_legs(part_box(14, 16, 15, 7, 8, 13), part_box(16, 9, 19, 7, 6, 0.5), COMMON_ARMS,
              part_box(6, 11, 24, 3, 5.5, 0));
constexpr ClassHitboxes SCOUT =
    both_legs(part_box(16, 16, 12, 8, 8, 11.5), part_box(16, 8, 18, 8, 5.5, 0), COMMON_ARMS,
              part_box(6, 11, 24, 3, 5.5, 0));
constexpr ClassHitboxes ROCKETEER =
    both_legs(part_box(16, 14, 12, 8, 7, 11.5), part_box(16, 10, 18, 8, 5, 0), COMMON_ARMS,
              part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes MINER =
    both_legs(part_box(16, 17, 12, 8, 8.5, 11.5), part_box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS,
              part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes ZOMBIE =
    both_legs(part_box(11, 12, 12, 5.5, 6, 11.5), part_box(16, 8, 18, 8, 4, 0), ZOMBIE_ARMS,
              part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes CLASSIC_SOLDIER =
    both_legs(part_box(14, 14, 12, 7, 8, 11.5), part_box(18, 12, 20, 8, 7.5, 1), COMMON_ARMS,
              part_box(6, 10, 24, 3, 5, 0));
constexpr HitboxBox GANGSTER_TORSO = part_box(16, 8, 19, 7.5, 4.5, 1);
constexpr ClassHitboxes GANGSTER_1 = both_legs(part_box(16, 19, 16, 8, 8.5, 13), GANGSTER_TORSO,
                                               COMMON_ARMS, part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes GANGSTER_2 = both_legs(part_box(12, 16, 12, 6, 6.5, 11.5), GANGSTER_TORSO,
                                               COMMON_ARMS, part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes GANGSTER_3 = both_legs(part_box(14, 16, 11, 7, 7.5, 10.5), GANGSTER_TORSO,
                                               COMMON_ARMS, part_box(6, 9, 24, 3, 4, 0));
constexpr ClassHitboxes GANGSTER_4 = both_legs(part_box(20, 21, 13, 10, 10.5, 12), GANGSTER_TORSO,
                                               COMMON_ARMS, part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes GANGSTER_VIP_1 =
    both_legs(part_box(12, 15, 12, 6, 6.5, 11.5), part_box(18, 11, 26, 8.5, 6.5, 1), COMMON_ARMS,
              part_box(6, 9, 24, 3, 4, 0));
constexpr ClassHitboxes GANGSTER_VIP_2 = both_legs(
    part_box(14, 15, 11, 7, 6.5, 10.5), GANGSTER_TORSO, COMMON_ARMS, part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes ENGINEER =
    both_legs(part_box(16, 13, 12, 8, 6.5, 11.5), part_box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS,
              part_box(6, 11, 24, 3, 5.5, 0));
constexpr ClassHitboxes UGCBUILDER =
    both_legs(part_box(16, 17, 12, 8, 8.5, 11.5), part_box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS,
              part_box(6, 10, 24, 3, 5, 0));
constexpr ClassHitboxes SPECIALIST =
    both_legs(part_box(14, 15, 13, 7, 8, 12.5), part_box(16, 10, 18, 8, 6.5, -1), COMMON_ARMS,
              part_box(8, 11, 24, 4, 5.5, 0));
// The retail Medic's right leg is not a mirror of its left: its pivot sits at 2, not 4.
constexpr ClassHitboxes MEDIC{part_box(14, 13, 13, 7, 7, 11.5), part_box(16, 11, 17, 7, 7, -0.5),
                              COMMON_ARMS, part_box(8, 12, 24, 4, 6, 0),
                              part_box(8, 12, 24, 2, 6, 0)};

// Model offsets (side, forward, down) in blocks from the body position.
constexpr Point TORSO_OFFSET{0.0, 0.0, 0.3};
constexpr Point HEAD_OFFSET{0.0, 0.0, 0.3};
constexpr Point ARMS_OFFSET{0.0, 0.0, 0.5};
constexpr Point LEFT_LEG_OFFSET{0.25, 0.0, 1.1};
constexpr Point RIGHT_LEG_OFFSET{-0.25, 0.0, 1.1};
constexpr double CROUCH_LEG_SIDE = 0.25;
constexpr double CROUCH_LEG_DOWN = 0.7;

double dot(const Point& a, const Point& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool finite_point(const Point& p) {
    return _finite(p[0], p[1], p[2]);
}

}  // namespace

const ClassHitboxes& class_hitboxes(int class_id) {
    switch (class_id) {
        case retail::CLASS_SCOUT:
            return SCOUT;
        case retail::CLASS_ROCKETEER:
            return ROCKETEER;
        case retail::CLASS_MINER:
            return MINER;
        case retail::CLASS_ZOMBIE:
        case retail::CLASS_FAST_ZOMBIE:
        case retail::CLASS_JUMP_ZOMBIE:
            return ZOMBIE;
        case retail::CLASS_CLASSIC_SOLDIER:
            return CLASSIC_SOLDIER;
        case retail::CLASS_GANGSTER_1:
            return GANGSTER_1;
        case retail::CLASS_GANGSTER_2:
            return GANGSTER_2;
        case retail::CLASS_GANGSTER_3:
            return GANGSTER_3;
        case retail::CLASS_GANGSTER_4:
            return GANGSTER_4;
        case retail::CLASS_GANGSTER_VIP_1:
            return GANGSTER_VIP_1;
        case retail::CLASS_GANGSTER_VIP_2:
            return GANGSTER_VIP_2;
        case retail::CLASS_ENGINEER:
            return ENGINEER;
        case retail::CLASS_UGCBUILDER:
            return UGCBUILDER;
        case retail::CLASS_SPECIALIST:
            return SPECIALIST;
        case retail::CLASS_MEDIC:
            return MEDIC;
        default:
            return SOLDIER;
    }
}

namespace {

// A body's yaw as the boxes use it, worked out once for all of its parts.
struct Yaw {
    double s = 0.0, c = 0.0;
};

Yaw yaw_of(const Point& aim) {
    const double yaw = std::atan2(aim[0], aim[1]);  // a vertical aim gives 0
    return {std::sin(yaw), std::cos(yaw)};
}

std::optional<RayHit> posed_box_entry(const Point& origin, const Point& direction, double cap,
                                      const Point& position, Yaw yaw, const Point& model_offset,
                                      const HitboxBox& box) {
    const double s = yaw.s, c = yaw.c;
    const auto [mx, my, mz] = model_offset;
    // The forward offset enters as (my s, -my c), which is not my times the forward axis; the
    // client places its parts this way.
    const Point model{position[0] - mx * c + my * s, position[1] + mx * s - my * c,
                      position[2] + mz};
    const std::array<Point, 3> axes{Point{-c, s, 0.0}, Point{s, c, 0.0}, Point{0.0, 0.0, 1.0}};
    const Point relative{origin[0] - model[0], origin[1] - model[1], origin[2] - model[2]};

    double entry = 0.0, exit = cap;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double size = box.size[axis];
        const double k = dot(relative, axes[axis]) / HITBOX_SCALE + box.pivot[axis];
        const double rate = dot(direction, axes[axis]) / HITBOX_SCALE;
        if (std::abs(rate) < PARALLEL_RATE) {
            if (k < 0.0 || k > size) return std::nullopt;
            continue;
        }
        double t1 = -k / rate, t2 = (size - k) / rate;
        if (t1 > t2) std::swap(t1, t2);
        entry = std::max(entry, t1);
        exit = std::min(exit, t2);
        if (entry > exit) return std::nullopt;
    }
    return RayHit{entry,
                  {origin[0] + direction[0] * entry, origin[1] + direction[1] * entry,
                   origin[2] + direction[2] * entry}};
}

struct Part {
    int id;
    const HitboxBox* box;
    Point offset;
};

// Slack on the bounding sphere, far above the rounding of the box test.
constexpr double REACH_SLACK = 0.01;
// Below this squared length a direction may be parallel to every box axis at once, so a box
// is entered at 0 whatever the cap; the bounding test leaves such rays to the boxes.
constexpr double DEGENERATE_DIRECTION = 1e-18;

// A sphere about the body position holding every box of `parts` at any yaw.
struct Reach {
    double down = 0.0;  // the centre's offset below the position
    double radius = 0.0;
};

Reach reach_of(const std::array<Part, 5>& parts) {
    double side = 0.0, top = 0.0, bottom = 0.0;
    bool any = false;
    for (const Part& part : parts) {
        const auto [mx, my, mz] = part.offset;
        if (!finite_point(part.offset)) continue;
        std::array<double, 3> far{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            far[axis] = std::max(std::abs(part.box->pivot[axis]),
                                 std::abs(part.box->size[axis] - part.box->pivot[axis])) *
                        HITBOX_SCALE;
        }
        // The model point lies within |mx| + |my| of the position, whatever the yaw.
        side = std::max(side,
                        std::abs(mx) + std::abs(my) + std::sqrt(far[0] * far[0] + far[1] * far[1]));
        const double low = mz - part.box->pivot[2] * HITBOX_SCALE;
        const double high = mz + (part.box->size[2] - part.box->pivot[2]) * HITBOX_SCALE;
        top = any ? std::min(top, low) : low;
        bottom = any ? std::max(bottom, high) : high;
        any = true;
    }
    const double half = (bottom - top) / 2.0;
    return {top + half, std::sqrt(side * side + half * half) + REACH_SLACK};
}

// Where the segment [0, cap] of the ray first comes within the sphere, along the ray; none when
// it passes outside, so that no box within can be entered. Never beyond the entry into any box
// within the sphere; 0 when that is not certain.
std::optional<double> reach_entry(const Point& origin, const Point& direction, double cap,
                                  const Point& centre, double radius) {
    const double length2 = dot(direction, direction);
    if (!(length2 > DEGENERATE_DIRECTION)) return 0.0;
    const Point v{centre[0] - origin[0], centre[1] - origin[1], centre[2] - origin[2]};
    const double along = dot(v, direction);
    const double t = std::max(0.0, std::min(along / length2, cap));
    const Point off{v[0] - direction[0] * t, v[1] - direction[1] * t, v[2] - direction[2] * t};
    if (dot(off, off) > radius * radius) return std::nullopt;
    const double square = along * along - length2 * (dot(v, v) - radius * radius);
    const double entry = (along - std::sqrt(std::max(0.0, square))) / length2;
    return entry > 0.0 ? entry : 0.0;
}

// The five parts in test order: torso, head, arms, left leg, right leg.
std::array<Part, 5> parts_of(const ClassHitboxes& table, bool crouched) {
    if (crouched) {
        const double arms_down = retail::BODY_PART_ARMS_CROUCH_Z();
        const double leg_forward = retail::BODY_PART_LEG_CROUCH_Y();
        return {Part{retail::PART_TORSO, &CROUCH_TORSO, TORSO_OFFSET},
                Part{retail::PART_HEAD, &table.head, HEAD_OFFSET},
                Part{retail::PART_ARMS, &table.arms, {0.0, 0.0, arms_down}},
                Part{retail::PART_LEFT_LEG,
                     &CROUCH_LEG,
                     {CROUCH_LEG_SIDE, leg_forward, CROUCH_LEG_DOWN}},
                Part{retail::PART_RIGHT_LEG,
                     &CROUCH_LEG,
                     {-CROUCH_LEG_SIDE, leg_forward, CROUCH_LEG_DOWN}}};
    }
    return {Part{retail::PART_TORSO, &table.torso, TORSO_OFFSET},
            Part{retail::PART_HEAD, &table.head, HEAD_OFFSET},
            Part{retail::PART_ARMS, &table.arms, ARMS_OFFSET},
            Part{retail::PART_LEFT_LEG, &table.left_leg, LEFT_LEG_OFFSET},
            Part{retail::PART_RIGHT_LEG, &table.right_leg, RIGHT_LEG_OFFSET}};
}

constexpr int CLASS_IDS = retail::CLASS_NOOF;

// The standing pose's reach of every class, worked out once; the crouched pose reads retail
// numbers, so its reach is worked out per body.
Reach standing_reach(int class_id) {
    static const std::array<Reach, CLASS_IDS> reaches = [] {
        std::array<Reach, CLASS_IDS> all{};
        for (int id = 0; id < CLASS_IDS; ++id)
            all[static_cast<std::size_t>(id)] = reach_of(parts_of(class_hitboxes(id), false));
        return all;
    }();
    // Other ids have the soldier's table.
    const bool known = class_id >= 0 && class_id < CLASS_IDS;
    return reaches[static_cast<std::size_t>(known ? class_id : retail::CLASS_SOLDIER)];
}

}  // namespace

std::optional<RayHit> _ray_hits_model_bounds(const Point& origin, const Point& direction,
                                             double cap, const Point& position, const Point& aim,
                                             const Point& model_offset, const HitboxBox& box) {
    if (!finite_point(origin) || !finite_point(direction) || !finite_point(position) ||
        !finite_point(aim) || !finite_point(model_offset) || std::isnan(cap)) {
        return std::nullopt;
    }
    return posed_box_entry(origin, direction, cap, position, yaw_of(aim), model_offset, box);
}

std::optional<PartHit> _ray_hits_target(const Point& origin, const Point& direction, double cap,
                                        const lag_compensation::Body& body, double nearer_than) {
    if (!finite_point(origin) || !finite_point(direction) || !finite_point(body.position) ||
        !finite_point(body.orientation) || std::isnan(cap)) {
        return std::nullopt;
    }
    const int class_id = body.target ? body.target->class_id : 0;
    const std::array<Part, 5> parts = parts_of(class_hitboxes(class_id), body.hitbox_crouched);
    // Most rays of a shot pass every body far off, or behind a nearer one: a sphere about the
    // body rules them out before any box or the yaw is worked out.
    const Reach reach = body.hitbox_crouched ? reach_of(parts) : standing_reach(class_id);
    const Point centre{body.position[0], body.position[1], body.position[2] + reach.down};
    const std::optional<double> entry = reach_entry(origin, direction, cap, centre, reach.radius);
    if (!entry || !(*entry < nearer_than)) return std::nullopt;
    const Yaw yaw = yaw_of(body.orientation);
    // The first part in this order that the ray enters decides, not the nearest one.
    for (const Part& part : parts) {
        if (!finite_point(part.offset)) continue;
        if (const auto hit = posed_box_entry(origin, direction, cap, body.position, yaw,
                                             part.offset, *part.box)) {
            return PartHit{hit->distance, hit->point, part.id == retail::PART_HEAD, part.id};
        }
    }
    return std::nullopt;
}

std::optional<RayHit> ray_hits_classic_corpse(const Point& origin, const Point& direction,
                                              double cap, const Point& position, const Point& aim) {
    return _ray_hits_model_bounds(origin, direction, cap, position, aim, {0.0, 0.0, 0.0},
                                  CLASSIC_CORPSE_BOX);
}

std::optional<RayHit> _ray_sphere_entry(const Point& origin, const Point& direction, double cap,
                                        const Point& centre, double radius) {
    if (!finite_point(origin) || !finite_point(direction) || !finite_point(centre) ||
        !_finite(radius) || std::isnan(cap)) {
        return std::nullopt;
    }
    const Point v{centre[0] - origin[0], centre[1] - origin[1], centre[2] - origin[2]};
    const double along = dot(v, direction);
    const double closest = dot(v, v) - along * along;
    const double r2 = radius * radius;
    if (closest > r2) return std::nullopt;
    const double half_chord = std::sqrt(std::max(0.0, r2 - closest));
    if (along + half_chord < 0.0) return std::nullopt;
    const double entry = std::max(0.0, along - half_chord);
    if (entry > cap) return std::nullopt;
    return RayHit{entry,
                  {origin[0] + direction[0] * entry, origin[1] + direction[1] * entry,
                   origin[2] + direction[2] * entry}};
}

}  // namespace kelvarn::combat

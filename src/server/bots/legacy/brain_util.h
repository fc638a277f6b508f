/*
 * Stateless inline helpers that turn a tactic's choices into the structs of an intent. `spec`
 * joins the pieces: it converts a `Move` through `movement` and packs it with an optional look, a
 * tool, an action and a priority. The vector helpers return new values and leave their arguments
 * unchanged.
 */
#pragma once

// Small builders the brain's tactics share. Internal to the legacy worker.

#include <optional>

#include "server/bots/legacy/bot_brain.h"

namespace kelvarn::bots::legacy::util {

struct Move {
    Vector3 direction;
    bool jump = false;
    bool crouch = false;
    bool sneak = false;
    bool sprint = false;
    MovementAffordance affordance = MovementAffordance::WALK;
};

// Copies field by field, so a field added to `Move` is lost until it is copied here too.
inline MovementIntent movement(const Move& m) {
    MovementIntent out;
    out.direction = m.direction;
    out.jump = m.jump;
    out.crouch = m.crouch;
    out.sneak = m.sneak;
    out.sprint = m.sprint;
    out.affordance = m.affordance;
    return out;
}

inline LookIntent look_at(const Vector3& target, bool visible = false) {
    LookIntent look;
    look.target = target;
    look.visible = visible;
    return look;
}

// An omitted position stays empty, which is distinct from the point (0, 0, 0).
inline BotAction action(BotActionKind kind, int tool, std::optional<Vector3> position = {},
                        std::optional<Vector3> end_position = {}) {
    BotAction out;
    out.kind = kind;
    out.tool_id = tool;
    out.position = position;
    out.end_position = end_position;
    return out;
}

/// The cell's integer coordinates as a point.
inline Vector3 cell_point(const VoxelCoordinate& c) {
    // Braces reject an implicit integer to double conversion, hence the casts.
    return {double(c.x), double(c.y), double(c.z)};
}
/// The centre of the cell.
inline Vector3 cell_centre(const VoxelCoordinate& c) {
    return {c.x + 0.5, c.y + 0.5, c.z + 0.5};
}
inline Vector3 add(const Vector3& a, const Vector3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vector3 sub(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3 scale(const Vector3& a, double k) {
    return {a.x * k, a.y * k, a.z * k};
}
inline double dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3 heading(double angle) {
    // Radians; a level vector of length 1, so angle 0 gives (1, 0, 0).
    return {std::cos(angle), std::sin(angle), 0.0};
}
inline bool is_zombie(const PlayerSnapshot& p) {
    return contains(_ZOMBIE_CLASSES, p.class_id);
}
/// Round half to even.
inline int round_even(double v) {
    // Relies on the default rounding mode: 2.5 gives 2 and 3.5 gives 4. The value must fit an int.
    return static_cast<int>(std::nearbyint(v));
}

inline IntentSpec spec(const Move& m, std::optional<LookIntent> look, int tool, BotAction act,
                       BotIntentPriority priority, std::string role) {
    IntentSpec s;
    s.movement = movement(m);
    s.look = look;
    // Set independently of the `tool_id` inside `act`; the two are not compared.
    s.tool_id = tool;
    s.action = std::move(act);
    s.priority = priority;
    s.debug_role = std::move(role);
    return s;
}

}  // namespace kelvarn::bots::legacy::util

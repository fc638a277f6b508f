/*
 * Translates a directive's text and a target position into a request with the sizes and direction
 * that its kind needs. Sizes come from the offset between the observer's body and the target,
 * bounded before they become integers. Fields that a kind does not use keep their defaults.
 */
#include "server/bots/navigation/skill_request.h"

#include <algorithm>
#include <cmath>

namespace kelvarn::bots {

bool is_skill_directive(std::string_view directive) {
    return std::find(SKILL_DIRECTIVES.begin(), SKILL_DIRECTIVES.end(), directive) !=
           SKILL_DIRECTIVES.end();
}

SkillRequest SkillRequest::from_directive(std::string_view directive, const Vector3& position,
                                          const PlayerSnapshot& observer) {
    const Vector3& body = observer.position;
    const double dx = position.x - body.x;
    const double dy = position.y - body.y;
    // Height grows as z falls, so a body at 200 and a target at 195.4 give 4.6, rounded to 5
    // levels.
    const double raw_rise = std::nearbyint(body.z - position.z);
    // The finite test and the clamp come before the cast, since converting NaN or a huge double to
    // int is undefined. Targets below give 0, which the orders raise to 1.
    const int rise = std::isfinite(raw_rise) ? int(std::clamp(raw_rise, 0.0, 1e6)) : 0;
    SkillRequest request;
    request.target = position;
    if (directive == DIRECTIVE_PILLAR_UP) {
        request.kind = std::string(DIRECTIVE_PILLAR_UP);
        request.levels = std::max(1, rise);
    } else if (directive == DIRECTIVE_STAIRCASE_UP) {
        request.kind = std::string(DIRECTIVE_STAIRCASE_UP);
        request.direction = Vector3{dx, dy, 0.0};
        request.levels = std::max(1, rise);
    } else if (directive == DIRECTIVE_BRIDGE) {
        request.kind = std::string(DIRECTIVE_BRIDGE);
        request.direction = Vector3{dx, dy, 0.0};
        // The longer axis counts, matching the single axis a bridge follows: offsets 7.2 and -3
        // give 8 columns.
        const double span = std::ceil(std::max(std::abs(dx), std::abs(dy)));
        request.length = std::isfinite(span) ? std::max(1, int(std::min(span, 1e6))) : 1;
    } else {
        // Any other text, known or not, becomes a climb.
        request.kind = std::string(DIRECTIVE_CLIMB);
    }
    return request;
}

// Direction, levels and length are not compared, so a moving observer does not turn the same order
// into a new one.
bool SkillRequest::same_as(const SkillRequest& other) const {
    if (kind != other.kind) return false;
    if (!target && !other.target) return true;
    if (!target || !other.target) return false;
    const double dx = target->x - other.target->x;
    const double dy = target->y - other.target->y;
    const double dz = target->z - other.target->z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) <= 2.5;
}

}  // namespace kelvarn::bots

#pragma once

// An explicit order for a locomotion skill, as a mode decision's directive asks for it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr std::string_view DIRECTIVE_CLIMB = "climb";
inline constexpr std::string_view DIRECTIVE_PILLAR_UP = "pillar_up";
inline constexpr std::string_view DIRECTIVE_STAIRCASE_UP = "dig_staircase_up";
inline constexpr std::string_view DIRECTIVE_BRIDGE = "bridge";
inline constexpr std::array<std::string_view, 4> SKILL_DIRECTIVES = {
    DIRECTIVE_CLIMB, DIRECTIVE_PILLAR_UP, DIRECTIVE_STAIRCASE_UP, DIRECTIVE_BRIDGE};

/// Whether a mode directive asks for a locomotion skill.
bool is_skill_directive(std::string_view directive);

struct SkillRequest {
    std::string kind;  // a directive text
    std::optional<Vector3> target;
    std::optional<Vector3> direction;
    int levels = 0;
    int length = 0;

    /// The request for a directive toward a position, seen from the body.
    static SkillRequest from_directive(std::string_view directive, const Vector3& position,
                                       const PlayerSnapshot& observer);
    /// One order: the same kind, and targets both absent or within 2.5 cells.
    bool same_as(const SkillRequest& other) const;
};

}  // namespace kelvarn::bots

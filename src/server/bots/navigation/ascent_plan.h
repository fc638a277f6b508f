#pragma once

// The records a climb plan is made of. A node is a standing position (x, y, support z); a cell is
// a voxel. Both are whole-number triples in the map's axes, z growing downward.

#include <optional>
#include <string_view>
#include <vector>

#include "server/bots/navigation/simple_voxel_world.h"
#include "server/data/dig_profiles.h"

namespace kelvarn::bots {

using SkillNode = nav::Node;
using SkillCell = dig::Cell;

enum class StepKind { WALK, SWIM, STAIR, PILLAR, BRIDGE };

/// "walk", "swim", "stair", "pillar" or "bridge": role texts carry it.
std::string_view to_string(StepKind kind);

// One physical move of a plan.
struct ClimbStep {
    StepKind kind = StepKind::WALK;
    SkillNode source{};
    SkillNode destination{};
    std::vector<SkillCell> dig_cells;    // dug out before the body moves
    std::vector<SkillCell> build_cells;  // placed before the body moves
    bool operator==(const ClimbStep&) const = default;
};

struct AscentPlan {
    std::vector<ClimbStep> steps;  // each source is the previous destination
    double cost = 0.0;             // planning seconds with block penalties, 3 decimals
    int blocks = 0;                // blocks placed
    int swings = 0;                // swing estimate (0 for the straight planners)
    int expansions = 0;            // nodes the search expanded
    double seconds = 0.0;          // estimated seconds without block penalties (search only)

    std::optional<SkillNode> destination() const {
        if (steps.empty()) return std::nullopt;
        return steps.back().destination;
    }
    /// Levels gained; z grows downward, so a climb is positive.
    int rise() const {
        if (steps.empty()) return 0;
        return steps.front().source[2] - steps.back().destination[2];
    }
};

}  // namespace kelvarn::bots

#pragma once

// What finishes an ascent search and how far a node still is from it: standing near a target at
// its height or higher, or standing on the map's main ground near the start.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "server/bots/navigation/ascent_plan.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

struct AscentGoal {
    std::function<bool(const SkillNode&)> is_goal;
    /// (horizontal cells, levels still to climb) from the node.
    std::function<std::pair<double, int>(const SkillNode&)> estimate;
    std::string label;

    /// Standing within `radius` of the target, at most one level below its support.
    static AscentGoal toward(const Vector3& target, double radius = 1.5);
    /// Standing within a level of a main-ground column near the start; none without an atlas,
    /// a main region or such a column within the radius.
    static std::optional<AscentGoal> main_ground(const WorldReader& world, const SkillNode& start,
                                                 int radius = 18, int candidates = 12);
};

/// A target's support: its z + 2.25 rounded, a half to the even neighbour.
int target_support(const Vector3& target);

}  // namespace kelvarn::bots

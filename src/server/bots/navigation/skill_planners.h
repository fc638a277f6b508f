#pragma once

// Straight plans for explicit orders (pillar up, dig a staircase, lay a bridge), the recogniser
// of a bridgeable chasm straight ahead, and a cheap estimate of the time to climb onto nearby
// main ground. Pure functions of a read-only world; worker owner only.

#include <optional>
#include <utility>

#include "server/bots/navigation/ascent_plan.h"
#include "server/bots/navigation/climb_abilities.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

/// Up to `levels` pillar steps in place; none when not even one is possible.
std::optional<AscentPlan> plan_pillar_up(const WorldReader& world, const SkillNode& start,
                                         int levels, const ClimbAbilities& abilities);
/// Up to `levels` stair steps along the direction's dominant axis.
std::optional<AscentPlan> plan_staircase_up(const WorldReader& world, const SkillNode& start,
                                            const Vector3& direction, int levels,
                                            const ClimbAbilities& abilities);
/// Up to `length` columns along the axis at the start's level, bridging air floors.
std::optional<AscentPlan> plan_fast_bridge(const WorldReader& world, const SkillNode& start,
                                           const Vector3& direction, int length,
                                           const ClimbAbilities& abilities);
/// A bridge over a chasm straight toward the goal, or none.
std::optional<AscentPlan> find_gap_bridge(const WorldReader& world, const Vector3& position,
                                          const Vector3& goal, const ClimbAbilities& abilities,
                                          int max_cells = 16, int min_gap = 2);
/// Seconds to climb onto main ground within the radius; infinity when that cannot be had.
double quick_climb_estimate(const WorldReader& world, const SkillNode& start,
                            const ClimbAbilities& abilities, int radius = 12);
/// The cardinal (dx, dy) that dominates a horizontal direction; +x for none.
std::pair<int, int> dominant_axis(const Vector3& direction);

}  // namespace kelvarn::bots

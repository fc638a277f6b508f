/*
 * Small inline tests on a bot's snapshot, its tools, stock, ammunition and position, plus a
 * builder that packs the fields of a TacticalOrder. They keep no state and change nothing they are
 * given, so they can be called in any order. The one call between them is supports_objective,
 * which ends by asking can_stop_for_supplies. Lookups hand back a plain default when nothing
 * matches: zero for a count, null for a player.
 */
#pragma once

// What the cooperative coordinator's files share: small tests of a bot's snapshot and the order
// maker. Bot worker owner only.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/construction/cooperative_behavior.h"

namespace kelvarn::bots::coop {

inline constexpr double INF = std::numeric_limits<double>::infinity();

inline bool has_tool(const PlayerSnapshot& bot, int tool) {
    return std::find(bot.loadout.begin(), bot.loadout.end(), tool) != bot.loadout.end();
}

inline int stock_of(const ToolCounts& counts, int tool) {
    for (const auto& [id, count] : counts)
        if (id == tool) return count;
    return 0;
}

inline std::int64_t total_stock(const ToolCounts& counts) {
    std::int64_t total = 0;
    for (const auto& [id, count] : counts) total += count;
    return total;
}

// Per-weapon entries win over the single clip and reserve fields: two entries holding 5 and 20,
// then 0 and 10, at indexes 1 and 2 give 35, and ammo_clip and ammo_reserve are ignored.
inline int ammunition(const PlayerSnapshot& bot) {
    if (!bot.weapon_ammo.empty()) {
        int total = 0;
        for (const auto& entry : bot.weapon_ammo) total += entry[1] + entry[2];
        return total;
    }
    return bot.ammo_clip + bot.ammo_reserve;
}

inline bool can_stop_for_supplies(const ModeBotDecision* decision) {
    if (decision == nullptr) return true;
    const std::string& role = decision->role;
    if (role.ends_with("_passive")) return false;
    for (const char* blocked :
         {"vip_retreat", "occupation_dispose_bomb", "multihill_evade_airstrike",
          "demolition_escape_airstrike", "zombie_last_survivor_escape"})
        if (role == blocked) return false;
    return true;
}

inline bool supports_objective(const CooperativeBehavior::Task& task, const PlayerSnapshot& bot,
                               const ModeBotDecision* decision, double now) {
    if (decision == nullptr) return false;
    if (task.kind != "heal" && task.kind != "resupply") return false;
    if (!(now - task.started_at < 4.0)) return false;
    const double d = distance(bot.position, task.goal);
    // Extra distance caused by going through the task's goal. A goal 4 away on a straight line to
    // a position 10 away costs 4 + 6 - 10 = 0; a goal 4 to the side of a position 3 away costs 4 +
    // 5 - 3 = 6 and is refused.
    const double detour =
        d + distance(task.goal, decision->position) - distance(bot.position, decision->position);
    return d <= 6.0 && detour <= 3.0 && can_stop_for_supplies(decision);
}

inline const PlayerSnapshot* find_life(const std::vector<const PlayerSnapshot*>& players,
                                       const Identity& who) {
    for (const PlayerSnapshot* p : players)
        if (identity(*p) == who) return p;
    return nullptr;
}

inline std::pair<double, double> facing_to(const Vector3& origin, const Vector3& target) {
    const double dx = target.x - origin.x;
    const double dy = target.y - origin.y;
    const double length = std::hypot(dx, dy);
    // The negated test also catches NaN, so bad or coinciding points give the fixed +x direction
    // instead of a division by zero.
    if (!(length >= 1e-6)) return {1.0, 0.0};
    return {dx / length, dy / length};
}

// An order without an action.
inline TacticalOrder make_order(std::int64_t task_id, std::string role, const Vector3& goal,
                                std::optional<Vector3> look, double radius = 1.5, bool hold = false,
                                int tool_id = -1) {
    TacticalOrder order;
    order.task_id = task_id;
    order.role = std::move(role);
    order.goal = goal;
    order.look = look;
    order.arrival_radius = radius;
    order.hold = hold;
    order.tool_id = tool_id;
    return order;
}

}  // namespace kelvarn::bots::coop

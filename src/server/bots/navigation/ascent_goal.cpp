/*
 * Builds the two finish conditions an ascent search can run towards, each as a pair of closures:
 * one tests a node, the other estimates the cells and levels still to go. The closures copy or
 * share what they need, so a goal stays usable after its factory returns. The ground goal gathers
 * its columns from the atlas once, at creation, and later atlas changes do not reach it.
 */
#include "server/bots/navigation/ascent_goal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "server/bots/navigation/skill_geometry.h"

namespace kelvarn::bots {

int target_support(const Vector3& target) {
    return nav::expected_support(target.z);
}

AscentGoal AscentGoal::toward(const Vector3& target, double radius) {
    const int t = target_support(target);
    const auto distance = [target](const SkillNode& n) {
        return std::hypot(n[0] + 0.5 - target.x, n[1] + 0.5 - target.y);
    };
    AscentGoal goal;
    goal.label = "toward";
    // Height has no upper limit because z shrinks as you rise: a target at z 57.75 has support 60,
    // so supports 61, 60, 59 and smaller all pass.
    goal.is_goal = [=](const SkillNode& n) { return distance(n) <= radius && n[2] <= t + 1; };
    goal.estimate = [=](const SkillNode& n) {
        return std::pair<double, int>{std::max(0.0, distance(n) - radius),
                                      std::max(0, n[2] - t - 1)};
    };
    return goal;
}

std::optional<AscentGoal> AscentGoal::main_ground(const WorldReader& world, const SkillNode& start,
                                                  int radius, int candidates) {
    const nav::NavigationAtlas* atlas = world.atlas();
    if (!atlas || atlas->main_region_id == 0) return std::nullopt;
    const auto [x0, y0, s0] = start;
    struct Column {
        double price;
        int x, y, primary;
    };
    std::vector<Column> found;
    auto columns = std::make_shared<std::map<std::pair<int, int>, int>>();
    for (int y = std::max(0, y0 - radius); y <= std::min(atlas->height - 1, y0 + radius); ++y) {
        for (int x = std::max(0, x0 - radius); x <= std::min(atlas->width - 1, x0 + radius); ++x) {
            const std::size_t index = std::size_t(y) * atlas->width + x;
            if (atlas->regions[index] != atlas->main_region_id) continue;
            const int primary = atlas->primary_support[index];
            if (primary >= nav::WATER_SUPPORT_Z) continue;
            // Only height to gain is charged: three columns away and two levels up costs 0.81 +
            // 0.90 = 1.71, while a lower column pays for distance alone.
            const double price =
                (std::abs(x - x0) + std::abs(y - y0)) * 0.27 + std::max(0, s0 - primary) * 0.45;
            found.push_back({price, x, y, primary});
            (*columns)[{x, y}] = primary;
        }
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end(), [](const Column& a, const Column& b) {
        return std::tie(a.price, a.x, a.y, a.primary) < std::tie(b.price, b.x, b.y, b.primary);
    });
    found.resize(std::min(found.size(), static_cast<std::size_t>(std::max(1, candidates))));
    auto memo = std::make_shared<std::map<SkillNode, std::pair<double, int>>>();
    AscentGoal goal;
    goal.label = "main_ground";
    // The finish test keeps every column gathered, while the estimate sees just the cheapest few,
    // so a search may end on ground it was not steering for.
    goal.is_goal = [columns](const SkillNode& n) {
        const auto it = columns->find({n[0], n[1]});
        return it != columns->end() && std::abs(n[2] - it->second) <= 1;
    };
    // Copies of the closure share the memo, whose entries stay valid because the candidate list is
    // fixed. Pairs compare by distance first, so (3, 4) beats (4, 0) despite the climb.
    goal.estimate = [memo, found = std::move(found)](const SkillNode& n) {
        if (const auto it = memo->find(n); it != memo->end()) return it->second;
        std::pair<double, int> best{0.0, 0};
        bool any = false;
        for (const Column& c : found) {
            const std::pair<double, int> pair{std::abs(n[0] - c.x) + std::abs(n[1] - c.y),
                                              std::max(0, n[2] - c.primary)};
            if (!any || pair < best) best = pair;
            any = true;
        }
        memo->emplace(n, best);
        return best;
    };
    return goal;
}

}  // namespace kelvarn::bots

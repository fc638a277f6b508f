/*
 * Turns a direct order or a goal position into a list of steps along one cardinal axis. Pillar and
 * staircase orders share a loop that asks climb_move for the same move until it refuses, while the
 * two bridge planners lay out their own columns at the start's level. Each planner works on local
 * copies of the node and the block count, so the world and the abilities stay unchanged. The z
 * axis points down: a smaller support is a higher floor. The climb estimate is separate and yields
 * only a price, never steps.
 */
#include "server/bots/navigation/skill_planners.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "server/bots/navigation/ascent_search.h"
#include "server/bots/navigation/skill_geometry.h"

namespace kelvarn::bots {

namespace {

constexpr double BRIDGE_STEP_COST = WALK_COST + BUILD_COST;

// Chains one kind of move, each starting where the last one landed. The first refusal ends the
// plan but keeps the steps already found, so callers may get fewer than they asked for; zero or
// negative counts give none.
std::optional<AscentPlan> repeat_move(const WorldReader& world, const SkillNode& start,
                                      StepKind kind, int dx, int dy, int count,
                                      const ClimbAbilities& abilities) {
    AscentPlan plan;
    SkillNode node = start;
    int wallet = abilities.blocks;
    double cost = 0.0;
    for (int i = 0; i < std::max(0, count); ++i) {
        auto move = climb_move(world, abilities, node, kind, dx, dy, wallet);
        if (!move) break;
        // Blocks dug on the way pay for later placements: a wallet of 2 after a move that digs 2
        // and spends 1 becomes 3.
        wallet += move->dug - move->spent;
        cost += move->cost;
        // The destination and the build cells must be read before the step is moved into the plan.
        node = move->step.destination;
        plan.blocks += static_cast<int>(move->step.build_cells.size());
        plan.steps.push_back(std::move(move->step));
    }
    if (plan.steps.empty()) return std::nullopt;
    plan.cost = round3(cost);
    return plan;
}

ClimbStep plain_step(StepKind kind, const SkillNode& from, const SkillNode& to) {
    ClimbStep step;
    step.kind = kind;
    step.source = from;
    step.destination = to;
    return step;
}

}  // namespace

std::pair<int, int> dominant_axis(const Vector3& d) {
    // The comparisons are negated so that NaN counts as too small: with both parts NaN or near
    // zero, the result is still a usable axis.
    if (!(std::abs(d.x) >= 1e-6) && !(std::abs(d.y) >= 1e-6)) return {1, 0};
    // A tie goes to x, so (3, -3) gives (1, 0), while (-2, 5) gives (0, 1).
    if (std::abs(d.x) >= std::abs(d.y)) return {d.x > 0 ? 1 : -1, 0};
    return {0, d.y > 0 ? 1 : -1};
}

std::optional<AscentPlan> plan_pillar_up(const WorldReader& world, const SkillNode& start,
                                         int levels, const ClimbAbilities& abilities) {
    return repeat_move(world, start, StepKind::PILLAR, 0, 0, levels, abilities);
}

std::optional<AscentPlan> plan_staircase_up(const WorldReader& world, const SkillNode& start,
                                            const Vector3& direction, int levels,
                                            const ClimbAbilities& abilities) {
    const auto [dx, dy] = dominant_axis(direction);
    return repeat_move(world, start, StepKind::STAIR, dx, dy, levels, abilities);
}

// Walks where the floor is solid and places a block where it is air, never changing level. An
// obstacle, the map edge or an empty wallet ends the plan early with the steps so far. With 3
// blocks and a length of 5 over one solid floor and then air, it yields one walk and three bridge
// steps.
std::optional<AscentPlan> plan_fast_bridge(const WorldReader& world, const SkillNode& start,
                                           const Vector3& direction, int length,
                                           const ClimbAbilities& abilities) {
    const auto [dx, dy] = dominant_axis(direction);
    const int s = start[2];
    AscentPlan plan;
    SkillNode node = start;
    int wallet = abilities.blocks;
    double cost = 0.0;
    for (int i = 0; i < std::max(0, length); ++i) {
        const SkillNode next{node[0] + dx, node[1] + dy, s};
        if (!in_map(next[0], next[1])) break;
        // The body must fit before the floor matters; this planner never digs, so one solid cell
        // in the way stops it.
        const auto body = body_cells(next);
        if (std::any_of(body.begin(), body.end(),
                        [&](const SkillCell& c) { return world.solid(c[0], c[1], c[2]); })) {
            break;
        }
        if (world.solid(next[0], next[1], s)) {
            plan.steps.push_back(plain_step(StepKind::WALK, node, next));
            cost += WALK_COST;
        } else {
            const SkillCell floor{next[0], next[1], s};
            if (!abilities.can_build || wallet < 1 || !buildable(floor)) break;
            ClimbStep step = plain_step(StepKind::BRIDGE, node, next);
            step.build_cells = {floor};
            plan.steps.push_back(std::move(step));
            --wallet;
            ++plan.blocks;
            cost += BRIDGE_STEP_COST;
        }
        node = next;
    }
    if (plan.steps.empty()) return std::nullopt;
    plan.cost = round3(cost);
    return plan;
}

// Succeeds only when the far side is found; unlike the fast bridge, it never returns a partial
// crossing. The goal sets the axis alone, and neither its height nor its distance limits the
// search.
std::optional<AscentPlan> find_gap_bridge(const WorldReader& world, const Vector3& position,
                                          const Vector3& goal, const ClimbAbilities& abilities,
                                          int max_cells, int min_gap) {
    if (!abilities.can_build || abilities.blocks < min_gap) return std::nullopt;
    const SkillNode start = node_of(position);
    // The first block needs solid ground behind it, so a swimmer or a body over air gets no plan.
    if (start[2] >= SKILL_WATER_SUPPORT_Z || !world.solid(start[0], start[1], start[2])) {
        return std::nullopt;
    }
    const auto [dx, dy] = dominant_axis({goal.x - position.x, goal.y - position.y, 0.0});
    const int s = start[2];
    std::vector<ClimbStep> steps;
    SkillNode node = start;
    // The chasm need not begin at the feet: up to two level columns are walked first to reach its
    // edge.
    for (int i = 0; i < 2; ++i) {
        const SkillNode next{node[0] + dx, node[1] + dy, s};
        if (!standable(world, next)) break;
        steps.push_back(plain_step(StepKind::WALK, node, next));
        node = next;
    }
    const int limit = std::min(max_cells, abilities.blocks);
    int gap = 0;
    // The bound is inclusive because the last round may only find a landing. With 5 blocks, five
    // columns are bridged and the sixth is tested as the far side; if it is no landing, the loop
    // ends without a plan.
    for (int i = 0; i <= limit; ++i) {
        const int x = node[0] + dx;
        const int y = node[1] + dy;
        if (!in_map(x, y)) return std::nullopt;
        // The same level is tried first, then one higher, then one lower, and the first standable
        // one wins.
        for (const int level : {s, s - 1, s + 1}) {
            const SkillNode landing{x, y, level};
            if (!standable(world, landing)) continue;
            // Ground reached too soon means there is no real chasm: with the default minimum of 2,
            // a one-column hole is left to other movement.
            if (gap < min_gap) return std::nullopt;
            steps.push_back(
                plain_step(level == s - 1 ? StepKind::STAIR : StepKind::WALK, node, landing));
            AscentPlan plan;
            plan.steps = std::move(steps);
            // The size is read from the plan because the local list has just been moved away. The
            // price is flat per step: one walk, three bridges and the landing make 5 * 0.52 = 2.6.
            plan.cost = round3(plan.steps.size() * 0.52);
            plan.blocks = gap;
            return plan;
        }
        // A gap column must be open from three cells above the floor level to two below it. For s
        // = 200 that is z 197 to 202, so a shallow dip or an overhang rejects the whole plan.
        for (int z = s - 3; z <= s + 2; ++z) {
            if (world.solid(x, y, z)) return std::nullopt;
        }
        const SkillNode cell{x, y, s};
        ClimbStep step = plain_step(StepKind::BRIDGE, node, cell);
        step.build_cells = {cell};
        steps.push_back(std::move(step));
        node = cell;
        ++gap;
    }
    return std::nullopt;
}

// Prices a straight-line trip to every main-region column in a square window and keeps the
// cheapest. Obstacles between are not examined, so the result ranks options and does not prove a
// route.
double quick_climb_estimate(const WorldReader& world, const SkillNode& start,
                            const ClimbAbilities& abilities, int radius) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    const nav::NavigationAtlas* atlas = world.atlas();
    if (!atlas || atlas->main_region_id == 0) return INF;
    const bool builds = abilities.can_build && abilities.blocks > 0;
    if (!abilities.dig && !builds) return INF;
    double per_level = PILLAR_COST + BUILD_COST;
    if (abilities.dig) {
        const auto& p = *abilities.dig;
        const double dig_level =
            STEP_UP_COST + 2.0 * (p.fire_interval + AIM_COST) * std::max(1, p.swings_per_block());
        per_level = dig_level;
        // With a dig profile, pillaring competes only when more than 4 blocks are held, and it
        // then carries the block penalty. Without one, a single block is enough and no penalty is
        // added.
        if (abilities.can_build && abilities.blocks > 4) {
            per_level = std::min(PILLAR_COST + BUILD_COST + abilities.block_penalty(), dig_level);
        }
    }
    const auto [x0, y0, s0] = start;
    double best = INF;
    for (int y = std::max(0, y0 - radius); y <= std::min(atlas->height - 1, y0 + radius); ++y) {
        for (int x = std::max(0, x0 - radius); x <= std::min(atlas->width - 1, x0 + radius); ++x) {
            const std::size_t index = std::size_t(y) * atlas->width + x;
            if (atlas->regions[index] != atlas->main_region_id) continue;
            // Lower ground adds no climbing cost. From support 239 to 235, 3 columns across and 2
            // along, the price is 5 * SWIM_COST + 4 * per_level.
            const double price = (std::abs(x - x0) + std::abs(y - y0)) * SWIM_COST +
                                 std::max(0, s0 - int(atlas->primary_support[index])) * per_level;
            best = std::min(best, price);
        }
    }
    return best;
}

}  // namespace kelvarn::bots

/*
 * Finds a climb with a best-first search over standing positions that can be spread over many time
 * slices. The constructor queues the start; each advance pops the most promising node, asks
 * climb_move for the moves out of it, and records the cheaper arrivals with their parent and block
 * wallet. All progress lives in members keyed by packed position, so a search resumes where the
 * last slice stopped. Once a goal node is popped, reconstruct follows the parents back to the
 * start and totals the plan.
 */
#include "server/bots/navigation/ascent_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "server/base/clock.h"
#include "server/bots/navigation/skill_geometry.h"

namespace kelvarn::bots {

namespace {

// The offset of 2^20 makes slightly negative coordinates positive before masking: -1 becomes
// 1048575 and 0 becomes 1048576. Three fields of 21 bits fill 63, so keys stay non-negative and
// distinct within that range.
std::int64_t pack(int x, int y, int z) {
    // Reads stay within a few cells of the map, far inside 21 bits per axis.
    const auto part = [](int v) { return std::int64_t((v + (1 << 20)) & 0x1FFFFF); };
    return (part(x) << 42) | (part(y) << 21) | part(z);
}

std::int64_t pack(const SkillNode& n) {
    return pack(n[0], n[1], n[2]);
}

constexpr int DIRECTIONS[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

double fire_interval(const ClimbAbilities& abilities) {
    return abilities.dig ? abilities.dig->fire_interval : 0.0;
}

}  // namespace

SliceClock monotonic_slice_clock() {
    return [] { return monotonic_seconds(); };
}

double round3(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// The kind passed in is a request: a WALK may come back as SWIM, BRIDGE or a step down, so callers
// must read the kind from the result. The wallet is the number of blocks in hand at this node, and
// a PILLAR ignores dx and dy.
std::optional<ClimbMove> climb_move(const WorldReader& world, const ClimbAbilities& abilities,
                                    const SkillNode& node, StepKind kind, int dx, int dy,
                                    int wallet, const std::set<SkillCell>& avoid) {
    const auto [x, y, s] = node;
    const double penalty = abilities.block_penalty();
    const double swing_cost = fire_interval(abilities) + AIM_COST;
    if (kind == StepKind::PILLAR) {
        const SkillCell floor{x, y, s - 1};
        if (!abilities.can_build || wallet < 1 || !buildable(floor) || s - 4 < 1 ||
            avoid.contains(floor) || s >= SKILL_WATER_SUPPORT_Z) {
            return std::nullopt;
        }
        // From support 50 the new floor fills z 49 and the body then takes 46 to 48, so 46 must be
        // clear; 45 is cleared too unless it lies above z 1.
        std::vector<SkillCell> dig_cells{{x, y, s - 4}};
        if (s - 5 >= 1) dig_cells.push_back({x, y, s - 5});
        const SkillCell protect[] = {{x, y, s}, floor};
        const auto swings = estimate_swings(world, dig_cells, protect, abilities.dig);
        if (!swings) return std::nullopt;
        ClimbMove move;
        move.cost = PILLAR_COST + BUILD_COST + penalty + *swings * swing_cost;
        move.step.kind = StepKind::PILLAR;
        move.step.source = node;
        move.step.destination = {x, y, s - 1};
        move.step.dig_cells = solid_cells(world, dig_cells);
        move.step.build_cells = {floor};
        move.spent = 1;
        move.dug = static_cast<int>(move.step.dig_cells.size());
        return move;
    }
    const int nx = x + dx;
    const int ny = y + dy;
    if (!in_map(x, y) || !in_map(nx, ny)) return std::nullopt;
    SkillNode destination;
    std::vector<SkillCell> dig_cells;
    SkillCell floor;
    double base;
    if (kind == StepKind::STAIR) {
        destination = {nx, ny, s - 1};
        // The first three cells are the body's space at the new height; the fourth is above the
        // head in the current column, needed because the body rises before it crosses.
        dig_cells = {{nx, ny, s - 4}, {nx, ny, s - 3}, {nx, ny, s - 2}, {x, y, s - 4}};
        floor = {nx, ny, s - 1};
        base = STEP_UP_COST;
    } else {
        destination = {nx, ny, s};
        dig_cells = {{nx, ny, s - 3}, {nx, ny, s - 2}, {nx, ny, s - 1}};
        floor = {nx, ny, s};
        if (s >= SKILL_WATER_SUPPORT_Z) {
            kind = StepKind::SWIM;
            base = SWIM_COST;
        } else {
            kind = StepKind::WALK;
            base = WALK_COST;
        }
    }
    // The top body cell sits three above the support and must stay at z 1 or deeper, so the
    // smallest support allowed here is 4.
    if (destination[2] - 3 < 1 || avoid.contains(destination)) return std::nullopt;
    std::vector<SkillCell> build_cells;
    int spent = 0;
    if (!world.solid(floor[0], floor[1], floor[2])) {
        // With a gap ahead, a standable floor one level lower wins over placing a block, even when
        // blocks are available. This move digs and spends nothing.
        if (kind == StepKind::WALK && s + 1 < SKILL_WATER_SUPPORT_Z) {
            const SkillNode lower{nx, ny, s + 1};
            if (standable(world, lower)) {
                ClimbMove move;
                move.step.kind = StepKind::WALK;
                move.step.source = node;
                move.step.destination = lower;
                move.cost = STEP_DOWN_COST;
                return move;
            }
        }
        // The body's own cells and those about to be dug are passed as ignored, so the new block
        // does not lean on something that will be gone.
        std::vector<SkillCell> ignore = body_cells(node);
        ignore.insert(ignore.end(), dig_cells.begin(), dig_cells.end());
        if (!abilities.can_build || wallet < 1 || !buildable(floor) || avoid.contains(floor) ||
            !face_supported(world, floor, {}, ignore)) {
            return std::nullopt;
        }
        if (kind == StepKind::WALK && floor[2] >= MAX_EDIT_Z) return std::nullopt;
        build_cells.push_back(floor);
        spent = 1;
        // The rename has to follow the tests above, which still ask for WALK.
        if (kind == StepKind::WALK) kind = StepKind::BRIDGE;
    }
    std::vector<SkillCell> solid = solid_cells(world, dig_cells);
    // Swimming never digs: one solid cell in the way rejects the move.
    if (kind == StepKind::SWIM && !solid.empty()) return std::nullopt;
    const SkillCell protect[] = {{x, y, s}, floor};
    const auto swings = estimate_swings(world, dig_cells, protect, abilities.dig);
    if (!swings) return std::nullopt;
    ClimbMove move;
    move.cost = base + spent * (BUILD_COST + penalty);
    if (*swings > 0) {
        move.cost += *swings * swing_cost;
        if (kind == StepKind::STAIR && abilities.dig && abilities.dig->pattern == dig::DIG_CUBE) {
            move.cost += BUILD_COST + penalty * 0.5;
        }
    }
    move.step.kind = kind;
    move.step.source = node;
    move.step.destination = destination;
    move.step.dig_cells = std::move(solid);
    move.step.build_cells = std::move(build_cells);
    move.spent = spent;
    // Counted from the step because the local list has already been moved into it.
    move.dug = static_cast<int>(move.step.dig_cells.size());
    return move;
}

// Prices one level of climbing for the heuristic as the cheaper of building a step and digging
// one, or 4.0 when neither is possible. A single-cell tool is charged for four cells, the same
// number a stair move may have to clear.
double typical_level_cost(const ClimbAbilities& abilities) {
    std::optional<double> best;
    const auto offer = [&best](double option) {
        if (!best || option < *best) best = option;
    };
    if (abilities.can_build && abilities.blocks >= 1) {
        offer(STEP_UP_COST + BUILD_COST + abilities.block_penalty());
    }
    if (abilities.dig && abilities.dig->block_damage > 0.0) {
        const auto& p = *abilities.dig;
        const int cells = p.pattern == dig::DIG_SINGLE ? 4 : p.pattern == dig::DIG_CUBE ? 1 : 2;
        double option =
            STEP_UP_COST + cells * (p.fire_interval + AIM_COST) * std::max(1, p.swings_per_block());
        if (p.pattern == dig::DIG_CUBE) option += 0.5;
        offer(option);
    }
    return best.value_or(4.0);
}

// The first answer for a cell is kept and repeated, so a later change of that cell in the world is
// not noticed through this method.
bool AscentSearch::CachedWorld::solid(int x, int y, int z) const {
    const std::int64_t key = pack(x, y, z);
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    const bool value = world_->solid(x, y, z);
    memo_.emplace(key, value);
    return value;
}

AscentSearch::AscentSearch(const WorldReader& world, const SkillNode& start, AscentGoal goal,
                           const ClimbAbilities& abilities, AscentSearchOptions options)
    : world_(world),
      start_(start),
      goal_(std::move(goal)),
      abilities_(abilities),
      options_(std::move(options)),
      level_cost_(typical_level_cost(abilities)),
      cube_(abilities.dig && abilities.dig->pattern == dig::DIG_CUBE) {
    // The heuristic reads goal_ and level_cost_, so the first push has to wait until the
    // initializer list has set both.
    best_[pack(start_)] = 0.0;
    wallets_[pack(start_)] = abilities_.blocks;
    open_.emplace(heuristic(start_), 0.0, counter_, start_);
}

// A step up over existing terrain costs STEP_UP_COST alone, less than a level that needs a block.
// The estimate can therefore exceed the real cost, and the plan found is not guaranteed to be the
// cheapest.
double AscentSearch::heuristic(const SkillNode& node) const {
    const auto [horizontal, levels] = goal_.estimate(node);
    return (horizontal * WALK_COST + levels * level_cost_) * HEURISTIC_WEIGHT;
}

void AscentSearch::push(const SkillNode& node, double cost) {
    open_.emplace(cost + heuristic(node), cost, ++counter_, node);
}

// Returns "pending" when the slice runs out, and the caller calls again to go on. After "found" or
// "failed" further calls do no work and repeat that status.
const std::string& AscentSearch::advance(double time_budget, const SliceClock& clock) {
    if (status_ != "pending") return status_;
    const double deadline = clock() + std::max(0.0005, time_budget);
    const auto allowed = [this](StepKind kind) {
        return options_.allowed_kinds.empty() || options_.allowed_kinds.contains(kind);
    };
    int pops = 0;
    while (!open_.empty() && expansions_ < options_.max_expansions) {
        // The clock is read only on every 32nd pop, so a slice handles 31 entries however small
        // its budget. Leaving before the top is taken keeps that entry for the next slice.
        if (++pops % 32 == 0 && clock() > deadline) return status_;
        const auto [priority, cost, counter, node] = open_.top();
        open_.pop();
        (void)priority, (void)counter;
        const std::int64_t key = pack(node);
        // A cheaper route to a queued node adds a second entry instead of changing the first; the
        // dearer one is dropped here when it surfaces.
        if (cost > best_[key] + 1e-9) continue;
        ++expansions_;
        // The start is never accepted as the finish, so a found plan has at least one step.
        if (node != start_ && goal_.is_goal(node)) {
            plan_ = reconstruct(node, cost);
            status_ = "found";
            return status_;
        }
        // Nodes are told apart by position alone, so the wallet is the one left by the cheapest
        // route recorded so far.
        const auto wallet_it = wallets_.find(key);
        const int wallet = wallet_it == wallets_.end() ? abilities_.blocks : wallet_it->second;
        const auto parent_it = parents_.find(key);
        const Parent* parent = parent_it == parents_.end() ? nullptr : &parent_it->second;
        for (int m = 0; m < 9; ++m) {
            // Move 0 is the pillar; after it each direction gets a stair, then a walk. For
            // example, m = 5 is a stair along DIRECTIONS[2], which is +y.
            const StepKind kind = m == 0             ? StepKind::PILLAR
                                  : (m - 1) % 2 == 0 ? StepKind::STAIR
                                                     : StepKind::WALK;
            const int dx = m == 0 ? 0 : DIRECTIONS[(m - 1) / 2][0];
            const int dy = m == 0 ? 0 : DIRECTIONS[(m - 1) / 2][1];
            // A walk is not filtered yet because its final kind is known only after climb_move;
            // the test below covers it.
            if ((kind == StepKind::PILLAR || kind == StepKind::STAIR) && !allowed(kind)) continue;
            const int nx = node[0] + dx;
            const int ny = node[1] + dy;
            if (kind == StepKind::STAIR && parent && parent->step.kind == StepKind::STAIR) {
                if (!parent->step.build_cells.empty() && nx == parent->node[0] &&
                    ny == parent->node[1]) {
                    continue;
                }
                // With a cube tool two stairs in a row must go straight on: from parent (10, 10)
                // to node (11, 10), only (12, 10) remains, while (11, 9), (11, 11) and (10, 10)
                // are refused.
                if (cube_ && std::abs(nx - parent->node[0]) <= 1 &&
                    std::abs(ny - parent->node[1]) <= 1) {
                    continue;
                }
            }
            if (std::abs(nx - start_[0]) > options_.radius ||
                std::abs(ny - start_[1]) > options_.radius) {
                continue;
            }
            // The move is judged against the world as it stands; digs and blocks of earlier steps
            // in the route are not applied to it.
            auto move = climb_move(world_, abilities_, node, kind, dx, dy, wallet, options_.avoid);
            if (!move || !allowed(move->step.kind)) continue;
            if (move->step.kind == StepKind::SWIM && !options_.allow_swim) continue;
            const double next_cost = cost + move->cost;
            const SkillNode destination = move->step.destination;
            const std::int64_t dkey = pack(destination);
            const auto best_it = best_.find(dkey);
            if (best_it != best_.end() && !(next_cost < best_it->second - 1e-9)) continue;
            best_[dkey] = next_cost;
            // Dug cells are credited as blocks: a wallet of 2 that spends 1 and digs 3 goes on
            // with 4.
            wallets_[dkey] = wallet - move->spent + move->dug;
            parents_[dkey] = Parent{node, std::move(move->step), move->spent, move->dug};
            push(destination, next_cost);
        }
    }
    // Reached both when no entries are left and when the expansion limit stops the search.
    status_ = "failed";
    return status_;
}

AscentPlan AscentSearch::reconstruct(const SkillNode& goal_node, double cost) const {
    AscentPlan plan;
    SkillNode node = goal_node;
    while (node != start_) {
        // Every queued node except the start has a parent entry, so at() finds one at each step
        // back.
        const Parent& parent = parents_.at(pack(node));
        plan.steps.push_back(parent.step);
        plan.blocks += parent.spent;
        node = parent.node;
    }
    std::reverse(plan.steps.begin(), plan.steps.end());
    for (const ClimbStep& step : plan.steps) {
        if (step.dig_cells.empty() || !abilities_.dig) continue;
        // Steps that dig 3, 0 and 2 cells count as 5 swings for a single-cell tool and as 2 for
        // other patterns.
        plan.swings += abilities_.dig->pattern == dig::DIG_SINGLE
                           ? static_cast<int>(step.dig_cells.size())
                           : 1;
    }
    plan.cost = round3(cost);
    // Takes the block penalties out again: a cost of 7.5 with 2 blocks at a penalty of 1.25 leaves
    // 5.0 seconds.
    plan.seconds = round3(std::max(0.0, cost - plan.blocks * abilities_.block_penalty()));
    plan.expansions = expansions_;
    return plan;
}

std::optional<AscentPlan> plan_ascent(const WorldReader& world, const SkillNode& start,
                                      AscentGoal goal, const ClimbAbilities& abilities,
                                      AscentSearchOptions options, double time_budget,
                                      const SliceClock& clock) {
    AscentSearch search(world, start, std::move(goal), abilities, std::move(options));
    // There is just one slice here, so running out of time gives the same empty result as finding
    // no route.
    if (search.advance(time_budget, clock) != "found") return std::nullopt;
    return search.plan();
}

}  // namespace kelvarn::bots

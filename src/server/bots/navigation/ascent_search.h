#pragma once

// A bounded, resumable, weighted best-first search over standing nodes whose moves walk, swim,
// step down, dig a stair, pillar up on placed blocks and bridge a missing floor, priced in
// seconds from the body's own tool and wallet. Each `advance` spends at most one time slice on
// the injected clock and keeps its frontier for the next call, so one hard climb costs a worker
// small slices over several decisions. Worker owner only; the world is only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "server/bots/navigation/ascent_goal.h"
#include "server/bots/navigation/ascent_plan.h"
#include "server/bots/navigation/climb_abilities.h"
#include "server/bots/navigation/world_reader.h"

namespace kelvarn::bots {

// Monotonic seconds; tests step it by hand.
using SliceClock = std::function<double()>;
/// The process's monotonic clock.
SliceClock monotonic_slice_clock();

inline constexpr double WALK_COST = 0.27;
inline constexpr double SWIM_COST = 0.36;
inline constexpr double STEP_UP_COST = 0.45;
inline constexpr double STEP_DOWN_COST = 0.32;
inline constexpr double PILLAR_COST = 0.85;
inline constexpr double BUILD_COST = 0.25;
inline constexpr double AIM_COST = 0.12;
inline constexpr double HEURISTIC_WEIGHT = 2.2;

// The named options of a search.
struct AscentSearchOptions {
    int radius = 18;
    int max_expansions = 2500;
    bool allow_swim = true;
    std::set<StepKind> allowed_kinds;  // empty: every kind
    std::set<SkillCell> avoid;         // no step ends on or builds into these
};

// One validated move.
struct ClimbMove {
    ClimbStep step;
    double cost = 0.0;
    int spent = 0;  // blocks placed
    int dug = 0;    // cells dug, each returning one block
};

/// One move from the node, or none when it is impossible.
std::optional<ClimbMove> climb_move(const WorldReader& world, const ClimbAbilities& abilities,
                                    const SkillNode& node, StepKind kind, int dx, int dy,
                                    int wallet, const std::set<SkillCell>& avoid = {});

/// The usual seconds this body needs to gain one level.
double typical_level_cost(const ClimbAbilities& abilities);

class AscentSearch {
  public:
    AscentSearch(const WorldReader& world, const SkillNode& start, AscentGoal goal,
                 const ClimbAbilities& abilities, AscentSearchOptions options = {});

    /// Runs until a plan is found, the search fails or the slice is spent: "found", "failed"
    /// or "pending". A finished search answers its status again at once.
    const std::string& advance(double time_budget = 0.015,
                               const SliceClock& clock = monotonic_slice_clock());

    const std::string& status() const { return status_; }
    const std::optional<AscentPlan>& plan() const { return plan_; }
    int expansions() const { return expansions_; }
    const SkillNode& start() const { return start_; }
    const AscentSearchOptions& options() const { return options_; }

  private:
    // The search's memo of the world: each cell is read once per search.
    class CachedWorld final : public WorldReader {
      public:
        explicit CachedWorld(const WorldReader& world) : world_(&world) {}
        bool solid(int x, int y, int z) const override;
        std::optional<double> block_health(int x, int y, int z) const override {
            return world_->block_health(x, y, z);
        }
        const nav::NavigationAtlas* atlas() const override { return world_->atlas(); }

      private:
        const WorldReader* world_;
        mutable std::unordered_map<std::int64_t, bool> memo_;
    };
    struct Parent {
        SkillNode node;
        ClimbStep step;
        int spent = 0;
        int dug = 0;
    };
    using Entry = std::tuple<double, double, std::int64_t, SkillNode>;

    double heuristic(const SkillNode& node) const;
    void push(const SkillNode& node, double cost);
    AscentPlan reconstruct(const SkillNode& goal_node, double cost) const;

    CachedWorld world_;
    SkillNode start_;
    AscentGoal goal_;
    ClimbAbilities abilities_;
    AscentSearchOptions options_;
    double level_cost_;
    bool cube_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open_;
    std::unordered_map<std::int64_t, double> best_;
    std::unordered_map<std::int64_t, Parent> parents_;
    std::unordered_map<std::int64_t, int> wallets_;
    std::int64_t counter_ = 0;
    int expansions_ = 0;
    std::optional<AscentPlan> plan_;
    std::string status_ = "pending";
};

/// One slice of a fresh search: its plan when found within the budget.
std::optional<AscentPlan> plan_ascent(const WorldReader& world, const SkillNode& start,
                                      AscentGoal goal, const ClimbAbilities& abilities,
                                      AscentSearchOptions options = {}, double time_budget = 0.06,
                                      const SliceClock& clock = monotonic_slice_clock());

/// Rounds to 3 decimals.
double round3(double value);

}  // namespace kelvarn::bots

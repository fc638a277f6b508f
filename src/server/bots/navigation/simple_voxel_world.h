#pragma once

// The bot worker's single model of the terrain: a private collision copy kept in step with every
// committed change, the navigation atlas built for it at load, and every geometric question the
// worker's brains ask (solid cells, sight, standing surfaces, bounded route segments, water moves,
// whether edits touch a route). It also attributes route work to one bot's decision at a time so
// the planning budget can ration searches fairly. One instance per worker owner, used on that one
// thread only; nothing here changes the real map.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/navigation/compact_voxel_map.h"
#include "server/bots/navigation/navigation_atlas.h"
#include "server/bots/navigation/planning_budget.h"
#include "server/bots/navigation/surface_corridor.h"
#include "server/bots/runtime/records.h"
#include "server/data/dig_profiles.h"

namespace kelvarn::bots::nav {

inline constexpr double PLAYER_SUPPORT_OFFSET = 2.25;
inline constexpr int WATER_SUPPORT_Z = 239;
inline constexpr int MAX_ROUTE_VALIDATION_STEPS = 64;
inline constexpr int MAX_ROUTE_RADIUS = 64;
inline constexpr int MAX_ROUTE_EXPANSIONS = 256;
inline constexpr double WALK_SECONDS_PER_CELL = 0.25;
inline constexpr int MAX_JETPACK_CLIMB = 8;
inline constexpr double BREACH_SETUP_COST = 1.5;
inline constexpr double WALL_CLEARANCE_BIAS = 0.18;
inline constexpr int MAX_WATER_EXPANSIONS = 8192;
inline constexpr int WATER_FLOW_LOOKAHEAD = 4;

// (x, y, support z): a column and the solid cell a body stands on.
using Node = std::array<int, 3>;
using Edge = std::pair<Node, Node>;
using EdgeSet = std::set<Edge>;
using CellTriple = dig::Cell;

/// The support under a body at height z: z + 2.25 rounded, a half to the even neighbour.
int expected_support(double body_z);

struct SurfaceNode {
    int x = 0;
    int y = 0;
    int support_z = 0;
    Vector3 position() const { return {x + 0.5, y + 0.5, support_z - PLAYER_SUPPORT_OFFSET}; }
    Node node() const { return {x, y, support_z}; }
    bool operator==(const SurfaceNode&) const = default;
};

struct BreachPlan {
    Node source{};
    Node destination{};
    CellTriple target_cell{};
    std::vector<CellTriple> blocking_cells;
    int tool_id = 0;
    bool secondary = false;
    double fire_interval = 0.05;
    int estimated_swings = 0;
    Vector3 target() const {
        return {target_cell[0] + 0.5, target_cell[1] + 0.5, target_cell[2] + 0.5};
    }
    bool operator==(const BreachPlan&) const = default;
};

struct RouteStep {
    Vector3 waypoint;
    MovementAffordance affordance = MovementAffordance::WALK;
    std::optional<BreachPlan> breach;
    std::optional<Edge> entry_edge;
    bool operator==(const RouteStep&) const = default;
};

struct RoutePlan {
    std::vector<RouteStep> steps;
    bool reached_segment_goal = false;
    int expansions = 0;
    bool deferred = false;
};

// The named arguments of plan.
struct PlanOptions {
    std::set<MovementAffordance> abilities;
    std::optional<dig::DigProfile> dig_profile;
    bool allow_water = false;
    EdgeSet blocked_edges;
    bool recover_start = true;
    bool prefer_existing_path = true;
};

class SimpleVoxelWorld;

// A corridor search whose every slice is charged to the world's planning budget (when it has
// one); a refused slice sets `deferred` and leaves the frontier for a later decision.
class BudgetedCorridorSearch {
  public:
    BudgetedCorridorSearch(SimpleVoxelWorld& world, SurfaceCorridorSearch search)
        : world_(&world), search_(std::move(search)) {}
    void advance();
    void exclude_edge(const Node& source, const Node& target) {
        search_.exclude_edge(source[0], source[1], source[2], target[0], target[1], target[2]);
    }
    bool done() const { return search_.done(); }
    const std::vector<Vector3>& path() const { return search_.path(); }
    int expansions() const { return search_.expansions(); }
    bool deferred() const { return deferred_; }

  private:
    SimpleVoxelWorld* world_;
    SurfaceCorridorSearch search_;
    bool deferred_ = false;
};

class SimpleVoxelWorld {
  public:
    explicit SimpleVoxelWorld(std::shared_ptr<PlanningBudget> planning_budget = nullptr);

    bool ready() const { return vxl_ != nullptr; }
    std::int64_t map_epoch() const { return map_epoch_; }
    std::int64_t topology_version() const { return topology_version_; }
    PlanningBudget* planning_budget() const { return budget_.get(); }
    const CompactVoxelMap* collision_map() const { return vxl_.get(); }
    const NavigationAtlas* atlas() const { return atlas_ ? &*atlas_ : nullptr; }
    bool atlas_from_cache() const { return atlas_from_cache_; }
    const std::map<std::string, PrefabGeometry>& prefab_geometry() const { return prefabs_; }

    /// Replaces all map state from a snapshot; decoding failures propagate (the world then holds
    /// the new epoch and no copy). An atlas that cannot be had leaves the world without one.
    void load(const MapSnapshot& snapshot);
    /// Applies one terrain batch of the current epoch; others are ignored.
    void apply(const WorldDelta& delta);
    /// The full health a dig plan budgets for the cell.
    double block_health(int x, int y, int z) const;

    /// Attributes the following route work to one bot's decision.
    void begin_planning(const ObserverKey& observer, double now);
    /// Whether this decision can obtain a route now; when not, the bot keeps its queue place.
    bool planning_available();
    /// Ends the attribution; with cancel_unused, a decision that never asked for route work
    /// gives up its queue place.
    void end_planning(bool cancel_unused = false);

    /// Whether edits since `version` touch the body's surroundings or the route ahead.
    bool route_needs_replan(std::int64_t version, const Vector3& position,
                            const std::vector<RouteStep>& steps, bool stuck = false) const;
    /// A corridor search from start toward goal, or none (no atlas, no usable end).
    std::unique_ptr<BudgetedCorridorSearch> begin_corridor(const Vector3& start,
                                                           const Vector3& goal,
                                                           const EdgeSet& blocked_edges = {});

    /// Solid; true outside the map and before a map is loaded.
    bool solid(int x, int y, int z) const;
    bool has_line_of_sight(const Vector3& origin, const Vector3& target) const;
    /// The nearest body-clear standing node of the column near the body's height, or none.
    std::optional<SurfaceNode> surface(int x, int y, double player_z, int vertical_span = 4,
                                       int clearance = 2, bool allow_water = false) const;

    // --- bounded surface route search -------------------------------------------------------
    /// One bounded route segment toward the goal (deferred when the budget refuses).
    RoutePlan plan(const Vector3& start, const Vector3& goal, const PlanOptions& options);
    /// Whether a body can rise straight up in the column from `source_support` until its feet
    /// clear `landing_support`.
    bool climb_column_is_clear(int x, int y, int source_support, int landing_support) const;
    /// The cell to aim a dig at among blockers of one column and its swings, or (none, 0).
    std::pair<std::optional<CellTriple>, int> clearance_target(
        const std::vector<CellTriple>& blockers, int support_z,
        const dig::DigProfile& profile) const;

    // --- water and bank helpers -------------------------------------------------------------
    std::optional<RouteStep> water_step(const Vector3& position,
                                        const std::optional<Vector3>& preferred_goal = {},
                                        const EdgeSet& blocked_edges = {}) const;
    std::optional<RouteStep> assisted_water_step(const Vector3& position,
                                                 const std::optional<Vector3>& preferred_goal = {},
                                                 const EdgeSet& blocked_edges = {}) const;
    std::optional<CellTriple> jump_build_cell(const Vector3& position) const;
    std::optional<RouteStep> water_bank_breach(const Vector3& position,
                                               const dig::DigProfile& profile,
                                               const std::optional<Vector3>& preferred_goal = {},
                                               const EdgeSet& blocked_edges = {}) const;
    EdgeSet water_shore_edges(const Vector3& position, int radius = 4) const;
    std::optional<RouteStep> water_roam_step(const Vector3& position, const Vector3& heading,
                                             const EdgeSet& blocked_edges = {}) const;
    std::optional<std::pair<CellTriple, CellTriple>> water_bridge_line(
        const Vector3& position, const Vector3& direction, int max_cells = 6,
        std::optional<int> require_landing_within = std::nullopt) const;
    std::optional<std::pair<CellTriple, CellTriple>> narrow_bridge_shoulder_line(
        const Vector3& position, const Vector3& direction, int max_cells = 6) const;

  private:
    friend class BudgetedCorridorSearch;
    struct Candidate;

    RoutePlan search(const Vector3& start, const Vector3& goal, const PlanOptions& options);
    void neighbour_edges(const Node& node, const PlanOptions& options, bool digging,
                         std::vector<Candidate>& out) const;
    std::vector<BreachPlan> breach_plans(const Node& source, int x, int y,
                                         const dig::DigProfile& profile) const;
    std::optional<SurfaceNode> adjacent_start_surface(const Vector3& start, bool allow_water) const;
    Vector3 wall_biased_waypoint(const Node& from, const Node& node) const;
    bool jump_gap_clear(const Node& source, int dx, int dy, int d, int landing) const;
    bool flight_gap_clear(const Node& source, int dx, int dy, int d, int landing) const;

    std::optional<SurfaceNode> swimmer_node(const Vector3& position) const;
    std::optional<SurfaceNode> live_dry_bank(int x, int y, int expected) const;
    std::optional<RouteStep> preferred_water_bank(const SurfaceNode& swimmer,
                                                  const Vector3& goal) const;
    std::optional<RouteStep> goal_directed_water_step(const SurfaceNode& swimmer,
                                                      const Vector3& goal,
                                                      const EdgeSet& blocked) const;
    std::optional<RouteStep> bounded_water_search(const SurfaceNode& swimmer,
                                                  const EdgeSet& blocked) const;
    std::optional<RouteStep> adjacent_high_water_bank(const SurfaceNode& swimmer,
                                                      const std::optional<Vector3>& goal,
                                                      const EdgeSet& blocked) const;
    std::optional<RouteStep> roam(const Vector3& position, const Vector3& heading,
                                  const EdgeSet& blocked) const;

    bool dirty(int x, int y) const {
        return dirty_[std::size_t(y) * MAP_SIZE + std::size_t(x)] != 0;
    }

    std::int64_t map_epoch_ = -1;
    std::int64_t topology_version_ = -1;
    std::unique_ptr<CompactVoxelMap> vxl_;
    std::optional<NavigationAtlas> atlas_;
    bool atlas_from_cache_ = false;
    std::vector<std::uint8_t> dirty_;
    std::vector<int> dirty_list_;
    std::optional<std::vector<std::uint8_t>> corridor_supports_;
    std::map<std::string, PrefabGeometry> prefabs_;
    std::shared_ptr<PlanningBudget> budget_;
    std::optional<ObserverKey> planning_observer_;
    double planning_time_ = 0.0;
    PlanningJob* planning_job_ = nullptr;
    bool planning_requested_ = false;
    std::vector<std::int64_t> column_versions_;
    std::int64_t column_version_base_ = -1;
    std::map<CellTriple, double> cell_health_;
};

}  // namespace kelvarn::bots::nav

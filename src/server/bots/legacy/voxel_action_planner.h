#pragma once

// The legacy worker's bounded local searches over its terrain rules: the first move of a short
// route toward a nearby goal, the first swim toward the nearest dry shore, and a build-step hint
// toward a bank too tall to climb. Water exits come from the navigation atlas's flow when it
// still holds, from a flow field of earlier found shores, or from a breadth-first search that
// resumes across calls within a per-call node limit. Worker thread only; nothing here changes
// any map.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/bots/legacy/voxel_terrain.h"
#include "server/bots/navigation/navigation_atlas.h"

namespace kelvarn::bots::legacy {

inline constexpr int MAX_WATER_SEARCHES = 32;

using Abilities = std::set<MovementAffordance>;

struct VoxelActionStep {
    Vector3 direction;
    Vector3 waypoint;
    Vector3 goal;
    MovementAffordance affordance = MovementAffordance::WALK;
    std::vector<VoxelCoordinate> cells;
    bool reached_goal = false;
    std::int64_t topology_version = -1;
    bool operator==(const VoxelActionStep&) const = default;
};

class VoxelActionPlanner {
  public:
    explicit VoxelActionPlanner(VoxelTerrain terrain);

    const VoxelTerrain& terrain() const { return terrain_; }

    /// Replaces the atlas (none detaches it) and forgets every water route, search and mark.
    /// The atlas must outlive its attachment.
    void attach_navigation_atlas(const nav::NavigationAtlas* atlas);
    /// Forgets what the changed columns may have made stale.
    void invalidate_water_routes(const std::vector<std::pair<int, int>>& changed_columns);
    /// The first swim toward the nearest dry shore of a bot in water, or none (dry ground, no
    /// shore found yet, a dead end, or an adjacent bank too tall to climb).
    std::optional<VoxelActionStep> water_exit(const Vector3& point, int search_radius = 512,
                                              int max_nodes = 128);
    /// A build step toward an adjacent bank too tall to climb, from the atlas, or none.
    std::optional<VoxelActionStep> assisted_water_bank(const Vector3& point);
    /// The first move of a bounded route toward the goal, or none.
    std::optional<VoxelActionStep> plan_local(const Vector3& start, const Vector3& goal,
                                              const Abilities& abilities,
                                              std::int64_t topology_version, int search_radius = 24,
                                              int max_expansions = 4096) const;

    /// Horizontal distance to the goal column plus 0.35 per cell of height difference.
    static double _goal_score(const StandingNode& node, int goal_x, int goal_y, int goal_support);
    /// (neighbour, affordance, cost) of every local edge leaving `current`.
    std::vector<std::tuple<StandingNode, MovementAffordance, double>> _local_neighbors(
        const StandingNode& current, const Abilities& abilities, const Vector3& origin) const;
    /// Whether a jump's arc between two anchors passes through air only.
    bool _jump_arc_clear(const Vector3& start, const Vector3& landing) const;

    // Read by tests and the worker's diagnostics.
    std::size_t pending_water_searches() const { return searches_.size(); }
    bool has_water_search(int x, int y) const;
    std::size_t flow_cache_size() const { return flow_.size(); }
    bool is_dead_end(int x, int y) const { return dead_ends_.count(index(x, y)) > 0; }
    bool atlas_disabled(int x, int y) const { return atlas_disabled_.count(index(x, y)) > 0; }

  private:
    struct FlowEntry {
        int next = 0;
        SurfaceSample goal;
        int distance = 0;
    };
    struct WaterSearchState {
        SurfaceSample start;
        int radius = 0;
        std::deque<int> frontier;
        std::unordered_map<int, int> came_from;  // -1: the start
        std::unordered_map<int, SurfaceSample> samples;
    };

    static int index(int x, int y) { return y * MAP_X + x; }
    static std::optional<VoxelActionStep> _water_step(const Vector3& point,
                                                      const SurfaceSample& first,
                                                      const SurfaceSample& goal);
    std::optional<SurfaceSample> swimmer(const Vector3& point) const;
    std::optional<VoxelActionStep> atlas_exit(const Vector3& point, const SurfaceSample& start);
    std::optional<VoxelActionStep> shore_found(const Vector3& point, WaterSearchState& search,
                                               int shore);
    void drop_search(int start);

    VoxelTerrain terrain_;
    const nav::NavigationAtlas* atlas_ = nullptr;
    std::unordered_map<int, FlowEntry> flow_;
    std::unordered_set<int> dead_ends_;
    std::unordered_set<int> route_columns_;
    // In creation order, at most MAX_WATER_SEARCHES.
    std::vector<std::pair<int, WaterSearchState>> searches_;
    std::unordered_set<int> atlas_disabled_;
};

}  // namespace kelvarn::bots::legacy

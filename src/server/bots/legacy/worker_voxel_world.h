#pragma once

// The legacy worker's private model of the map: a collision copy built from the map snapshot
// and kept in step with every committed change after it, the map's navigation atlas (never
// trusted again in a column changed since the load), the terrain classifier and local planner,
// the tactical grid, and the terrain questions the legacy brain asks. Path directions come from
// the optional native navigation mesh when its tile can be built within this batch's budget and
// a body-width probe agrees, and from a bounded A* over standing nodes otherwise. Every answer is
// a suggestion; nothing here changes gameplay state. One per worker; worker thread only; not
// movable (the planner and grid hold pointers into it).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "server/bots/legacy/recast_navigator.h"
#include "server/bots/legacy/tactical_map.h"
#include "server/bots/legacy/voxel_action_planner.h"
#include "server/bots/legacy/voxel_terrain.h"
#include "server/bots/navigation/compact_voxel_map.h"
#include "server/bots/navigation/navigation_atlas.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::legacy {

inline constexpr int _NATIVE_TILE_BUILDS_PER_BATCH = 1;
inline constexpr int _MAX_PATH_EXPANSIONS = 2048;
inline constexpr int _MAX_PATH_RADIUS = 64;
inline constexpr int NATIVE_TILES = 16;
inline constexpr int NATIVE_TILE_COLUMNS = 32;
inline constexpr int MAX_LINE_OF_SIGHT_STEPS = 320;
// Agents whose last affordance is remembered; far above any bot count.
inline constexpr std::size_t MAX_TRACKED_AGENTS = 1024;

// (first cell, last cell) of a straight block line.
using CellLine = std::pair<VoxelCoordinate, VoxelCoordinate>;
using Tile = std::pair<int, int>;

class WorkerVoxelWorld {
  public:
    /// `native` makes the optional native navigator at every load; null: never any.
    explicit WorkerVoxelWorld(NativeNavigatorFactory native = make_recast_navigator);
    WorkerVoxelWorld(const WorkerVoxelWorld&) = delete;
    WorkerVoxelWorld& operator=(const WorkerVoxelWorld&) = delete;

    std::int64_t map_epoch = -1;
    std::int64_t topology_version = -1;

    bool ready() const { return collision_ != nullptr; }
    const nav::CompactVoxelMap* collision_copy() const { return collision_.get(); }
    const nav::NavigationAtlas* navigation_atlas() const { return atlas_ ? &*atlas_ : nullptr; }
    bool navigation_cache_hit() const { return cache_hit_; }
    VoxelActionPlanner& action_planner() { return planner_; }
    const VoxelActionPlanner& action_planner() const { return planner_; }
    TacticalMap& tactical() { return tactical_; }
    const TacticalMap& tactical() const { return tactical_; }
    const std::set<Tile>& built_tiles() const { return built_tiles_; }
    const std::set<Tile>& dirty_tiles() const { return dirty_tiles_; }
    int tile_build_budget() const { return tile_budget_; }
    bool has_native_navigator() const { return native_ != nullptr; }

    /// Renews the native tile-build budget; called before each input batch is decided.
    void begin_batch();
    /// Replaces all map state from a snapshot; failures leave the world unloaded and logged.
    void load(const MapSnapshot& snapshot);
    /// Applies one batch of committed changes of the current epoch.
    void apply(const WorldDelta& delta);

    // --- terrain queries (every one fails closed without a map) -----------------------------
    /// True outside the map, before a load and when the read fails.
    bool solid(int x, int y, int z) const;
    /// The atlas context of the point; none without an atlas or in a changed column.
    std::optional<nav::NavigationContext> navigation_context(const Vector3& point) const;
    /// Whether no solid cell lies strictly between the two points (at most 319 cells read).
    bool has_line_of_sight(const Vector3& origin, const Vector3& target) const;
    /// The first solid cell the line from origin toward target enters within `limit` blocks
    /// (sampled every 0.05 blocks, so a corner clipped by less may be passed).
    std::optional<VoxelCoordinate> first_solid_on_line(const Vector3& origin, const Vector3& target,
                                                       double limit) const;
    /// The body cell that blocks a step along the direction.
    std::optional<VoxelCoordinate> blocking_cell(const Vector3& point,
                                                 const Vector3& direction) const;
    /// The cell a block placed ahead would fill to extend the floor.
    std::optional<VoxelCoordinate> bridge_cell(const Vector3& point,
                                               const Vector3& direction) const;
    std::optional<CellLine> water_bridge_line(const Vector3& point, const Vector3& direction,
                                              int max_cells = 6) const;
    std::optional<CellLine> narrow_bridge_shoulder_line(const Vector3& point,
                                                        const Vector3& direction,
                                                        int max_cells = 6) const;
    /// The first solid cell above the head.
    std::optional<VoxelCoordinate> overhead_block(const Vector3& point) const;
    /// (heading, landing point) of the shortest drop of 5 to `max_drop` cells, or none.
    std::optional<std::pair<Vector3, Vector3>> emergency_drop(const Vector3& point,
                                                              int max_drop = 32) const;
    /// (axis direction, rise in cells) of the ledge to climb out of a hole, or none.
    std::optional<std::pair<Vector3, int>> hole_escape(const Vector3& point,
                                                       const Vector3& preferred) const;
    /// The cell a block placed during a jump fills.
    std::optional<VoxelCoordinate> jump_build_cell(const Vector3& point) const;
    /// Heading to the nearest standing point hidden from the threat; zero when none.
    Vector3 cover_direction(const Vector3& point, const Vector3& threat) const;
    std::optional<VoxelCoordinate> cover_build_cell(const Vector3& point,
                                                    const Vector3& threat) const;
    std::optional<CellLine> cover_build_line(const Vector3& point, const Vector3& threat) const;
    /// (x, y, support z) of a standing node of the column near the body height, or none.
    std::optional<StandingNode> _standing_node(int x, int y, double body_z, int vertical_span = 3,
                                               int clearance = 2) const;

    // --- path direction ---------------------------------------------------------------------
    /// Heading toward the next waypoint to the goal, or the zero vector.
    Vector3 next_path_direction(const Vector3& start, const Vector3& goal, int agent_id = -1,
                                const Vector3& velocity = {}, const Abilities& abilities = {});
    /// The first edge kind of the agent's last answer; WALK when none.
    MovementAffordance last_affordance(int agent_id) const;
    /// Forgets the agent's affordance and its native crowd agent.
    void reset_agent_navigation(int agent_id);
    int native_tile_count() const;

    MovementAffordance _immediate_affordance(const Vector3& start, const Vector3& heading,
                                             const Abilities& abilities) const;
    bool _direction_is_traversable(const Vector3& start, const Vector3& heading,
                                   MovementAffordance affordance) const;
    Vector3 _native_path_direction(const Vector3& start, const Vector3& goal, int agent_id,
                                   const Vector3& velocity);
    static std::vector<Tile> _tile_corridor(const Vector3& start, const Vector3& goal);
    void _rebuild_native_tile(int tile_x, int tile_y);
    /// (points from the start node to the best node, first-edge affordance).
    std::pair<std::vector<Vector3>, MovementAffordance> _a_star(const Vector3& start,
                                                                const Vector3& goal,
                                                                const Abilities& abilities) const;
    std::vector<std::tuple<StandingNode, MovementAffordance, double>> _neighbors(
        const StandingNode& node, const Abilities& abilities) const;

  private:
    bool atlas_dirty(int x, int y) const {
        return atlas_dirty_[std::size_t(y) * MAP_X + std::size_t(x)] != 0;
    }
    void apply_change(const VoxelChange& change);
    void record_affordance(int agent_id, MovementAffordance affordance);

    std::unique_ptr<nav::CompactVoxelMap> collision_;
    std::unique_ptr<NativeNavigator> native_;
    std::optional<nav::NavigationAtlas> atlas_;
    bool cache_hit_ = false;
    std::vector<std::uint8_t> atlas_dirty_;
    std::set<Tile> built_tiles_;
    std::set<Tile> dirty_tiles_;
    int tile_budget_ = _NATIVE_TILE_BUILDS_PER_BATCH;
    std::map<int, MovementAffordance> last_affordance_;
    NativeNavigatorFactory native_factory_;
    VoxelTerrain terrain_;
    VoxelActionPlanner planner_;
    TacticalMap tactical_;
};

}  // namespace kelvarn::bots::legacy

#pragma once

// Small construction and positioning projects for one bot: a sniper outpost, a prefab as cover,
// a short floor across a gap, a landmine on the approach, a short tunnel toward the lane, one
// decorative block and a ring wall around the team's refuge. Each finder tries a short fixed
// list of spots near the bot in the worker's collision copy, rejects anything uncertain and
// proposes at most one costed site. Finders never change the world, read no disk and run no
// route search; the action gateway stays the authority over what a site leads to. Bot worker
// owner only.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/bots/construction/schematic_model.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

namespace nav {
class SimpleVoxelWorld;
}

inline constexpr int MAX_OUTPOST_CANDIDATES = 12;
inline constexpr int MAX_PREFAB_ATTEMPTS = 12;
inline constexpr int MAX_WALK_CELLS = 16;
inline constexpr std::size_t MAX_FRIENDLIES = 32;
inline constexpr double MAX_PROJECT_BUILD_REACH = 6.0;
inline constexpr int RAMPART_HALF_WIDTH = 4;
inline constexpr int RAMPART_HEIGHT = 2;
inline constexpr int RAMPART_MAX_RUN = 9;

using schematics::Cell;

struct ProjectSite {
    std::string kind;
    Vector3 position;
    Vector3 approach;
    std::vector<Vector3> exits;
    std::string prefab_name;
    double yaw = 0.0;
    std::vector<Cell> cells;
    int required_blocks = 0;
    int authored_blocks = 0;
    std::vector<Cell> support_cells;
    std::optional<Vector3> landing;
    int tool_id = -1;
    double estimated_seconds = 0.0;
};

using Positions = std::vector<Vector3>;
using CellSet = std::set<Cell>;

std::optional<ProjectSite> find_sniper_outpost(const nav::SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& lane,
                                               const Positions& friendly_positions,
                                               const CellSet& reserved_cells);
/// `geometries` null: the world's prefab geometry.
std::optional<ProjectSite> find_prefab_cover(
    const nav::SimpleVoxelWorld& world, const PlayerSnapshot& bot, const Vector3& lane,
    const std::map<std::string, PrefabGeometry>* geometries, bool rear,
    const Positions& friendly_positions, const CellSet& reserved_cells);
std::optional<ProjectSite> find_bridge_project(const nav::SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& goal,
                                               const CellSet& reserved_cells);
std::optional<ProjectSite> find_mine_approach(const nav::SimpleVoxelWorld& world,
                                              const PlayerSnapshot& bot, const Vector3& lane,
                                              const Positions& friendly_positions,
                                              const CellSet& reserved_cells);
std::optional<ProjectSite> find_breach_project(const nav::SimpleVoxelWorld& world,
                                               const PlayerSnapshot& bot, const Vector3& lane,
                                               const CellSet& reserved_cells);
std::optional<ProjectSite> find_decorative_site(const nav::SimpleVoxelWorld& world,
                                                const PlayerSnapshot& bot,
                                                const Positions& friendly_positions,
                                                const CellSet& reserved_cells);
std::optional<ProjectSite> find_rampart_segment(const nav::SimpleVoxelWorld& world,
                                                const PlayerSnapshot& bot, const Vector3& refuge,
                                                const Positions& friendly_positions,
                                                const CellSet& reserved_cells,
                                                int half_width = RAMPART_HALF_WIDTH,
                                                int height = RAMPART_HEIGHT);
/// Each ring column in walking order with the wall cells it still misses, lowest first.
std::vector<std::pair<schematics::Column, std::vector<int>>> rampart_cells(
    const nav::SimpleVoxelWorld& world, const Vector3& centre, int half_width = RAMPART_HALF_WIDTH,
    int height = RAMPART_HEIGHT);

}  // namespace kelvarn::bots

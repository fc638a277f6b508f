#pragma once

// How the infected beat a survivor who stands out of reach (a pillar, a platform, a tower): the
// world drops every solid component that has lost its connection, through the 18 face and edge
// neighbours, to the base plane. These are pure functions of a solid probe (z grows downward;
// cells with z > 238 are indestructible ground): whether the survivor's floor can be walked to,
// the horde's floor, the claw cost of a cell, and the cheapest set of cells whose removal makes
// the survivor's support fall (a minimum vertex cut by maximum flow). The isolation test and
// the cut planner are incremental jobs: each step does a small fixed amount of work, so their
// owner can spread them over several ticks. Gameplay thread; no shared state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr int COLLAPSE_MAP_SIZE = 512;
inline constexpr int COLLAPSE_GROUND_Z = 238;
inline constexpr double PLAYER_SUPPORT_OFFSET = 2.25;
inline constexpr int CLAW_REACH = 3;
inline constexpr int UNREACHABLE_COST = 25;
inline constexpr std::int64_t UNBOUNDED_CAPACITY = std::int64_t{1} << 30;

// Whether cell (x, y, z) is solid.
using SolidProbe = std::function<bool(int, int, int)>;
// The claw cost of one cell.
using CellCost = std::function<std::int64_t(const VoxelCoordinate&)>;

struct Isolation {
    bool isolated = false;
    int standing_cells = 0;
    int support_z = 0;
    bool operator==(const Isolation&) const = default;
};

struct CollapsePlan {
    std::vector<VoxelCoordinate> support;
    std::vector<VoxelCoordinate> cut;    // ascending
    std::vector<VoxelCoordinate> sites;  // in the order chosen
    std::int64_t cost = 0;
    int falling = 0;
    int explored = 0;
};

/// The support level of a body at height z: z + 2.25 rounded to the nearest, halves to even.
int support_level(double z);
/// The solid cells under the body's footprint at the first level that has any.
std::vector<VoxelCoordinate> support_cells(const SolidProbe& solid, const Vector3& position);
/// The claw cost of `cell` for a horde standing at `ground_floor_z` (absent: anywhere).
std::int64_t dig_cost(const SolidProbe& solid, const VoxelCoordinate& cell,
                      std::optional<int> ground_floor_z = std::nullopt);
/// The level at which the infected stand around `position`.
int horde_floor(const SolidProbe& solid, const Vector3& position,
                const std::vector<Vector3>& hunters, double radius = 32.0);
/// Greedy cover of the cut with 3x3x3 cubes; without a probe every cut cell counts as exposed.
std::vector<VoxelCoordinate> claw_sites(const std::vector<VoxelCoordinate>& cut,
                                        const SolidProbe* solid = nullptr);
/// Whether the support loses every connection to the base plane once `removed` is gone.
bool falls_after(const SolidProbe& solid, const std::vector<VoxelCoordinate>& removed,
                 const std::vector<VoxelCoordinate>& support, int limit = 20000);

// An incremental computation: step until it reports done, then read its result.
class IsolationJob {
  public:
    IsolationJob(SolidProbe solid, const Vector3& position, const std::vector<Vector3>& hunters,
                 int limit = 400, double hunter_radius = 1.5);
    ~IsolationJob();
    IsolationJob(IsolationJob&&) noexcept;
    IsolationJob& operator=(IsolationJob&&) noexcept;
    /// At most one quantum of work; true once the result is there.
    bool step();
    /// The result, once step has returned true.
    const Isolation& result() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class CollapseJob {
  public:
    CollapseJob(SolidProbe solid, std::vector<VoxelCoordinate> support,
                std::optional<int> ground_floor_z = std::nullopt, int node_limit = 2500,
                std::int64_t max_cost = 48, CellCost cost_fn = {});
    ~CollapseJob();
    CollapseJob(CollapseJob&&) noexcept;
    CollapseJob& operator=(CollapseJob&&) noexcept;
    bool step();
    /// The plan, or none when no cut of at most max_cost exists; once step returned true.
    const std::optional<CollapsePlan>& result() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// IsolationJob run to its end.
Isolation isolation(const SolidProbe& solid, const Vector3& position,
                    const std::vector<Vector3>& hunters, int limit = 400,
                    double hunter_radius = 1.5);
/// CollapseJob run to its end.
std::optional<CollapsePlan> plan_collapse(const SolidProbe& solid,
                                          std::vector<VoxelCoordinate> support,
                                          std::optional<int> ground_floor_z = std::nullopt,
                                          int node_limit = 2500, std::int64_t max_cost = 48,
                                          CellCost cost_fn = {});

}  // namespace kelvarn::bots

#pragma once

// The block-line build planner: how bots build a set of cells, in which straight lines (one
// block-line drag each) or single blocks, in which order and from which stand. Every planned
// step follows the server's block-line support walk in the world the earlier steps leave and
// stays far below the server's line limit; the server may still refuse it. Pure and bounded:
// the world is read through a solid query, nothing is kept between calls, and the jitter is a
// hash of the inputs, so equal inputs give equal plans. Bot worker owner only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/construction/schematic_model.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots::schematics {

inline constexpr int MAX_LINE_CELLS = 8;
inline constexpr int SERVER_LINE_CELLS = 64;
inline constexpr double PLAN_REACH = 5.5;
inline constexpr double EYE_ABOVE_SUPPORT = 2.25;
inline constexpr int STAND_MARGIN = 4;
inline constexpr std::size_t MAX_PLAN_CELLS = 400;
inline constexpr std::size_t WALK_LIMIT = 2048;

// (x, y, s): a stand on the support cell (x, y, s).
using Node = std::array<int, 3>;

// A base solid query plus planned cells; it only ever adds solids.
class VoxelView {
  public:
    explicit VoxelView(SolidFn base) : base_(std::move(base)) {}
    bool solid(int x, int y, int z) const {
        return added.contains(Cell{x, y, z}) || base_(x, y, z);
    }
    /// A new view over the same base with these cells added as well.
    VoxelView with_cells(const std::vector<Cell>& cells) const;
    /// This view as a solid query; the view must outlive it.
    SolidFn query() const {
        return [this](int x, int y, int z) { return solid(x, y, z); };
    }
    std::set<Cell> added;

  private:
    SolidFn base_;
};

struct BuildStep {
    int index = 0;
    std::vector<Cell> cells;  // drag order; the first is supported when the step begins
    std::string color = "team";
    std::optional<Vector3> stand;
    bool foundation = false;

    const Cell& start() const { return cells.front(); }
    const Cell& end() const { return cells.back(); }
    bool is_line() const { return cells.size() > 1; }
    bool operator==(const BuildStep&) const = default;
};

struct BuildPlan {
    Placement placement;
    std::vector<BuildStep> steps;
    std::vector<Cell> unbuildable;  // sorted
    std::array<int, 4> region{0, 0, 0, 0};
    double estimated_seconds = 0.0;
    int walk_cells = 0;
    std::map<Cell, int> cell_step;

    bool feasible() const { return unbuildable.empty() && !steps.empty(); }
    int cost() const;
    std::vector<const BuildStep*> lines() const;
    std::vector<const BuildStep*> singles() const;
    int line_cells() const;
};

struct Region {
    int x0 = 0;
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;
    int z_top = 0;
    int z_bottom = 0;
    bool contains(int x, int y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
    bool border(int x, int y) const { return x == x0 || x == x1 || y == y0 || y == y1; }
    /// Every support level of the column, highest first, on which a body stands.
    std::vector<int> supports(const SolidFn& solid, int x, int y) const;
    bool operator==(const Region&) const = default;
};

// Stands in the order they were found, with their walking steps.
struct WalkMap {
    std::vector<std::pair<Node, int>> order;
    std::map<Node, int> steps;
    bool contains(const Node& node) const { return steps.contains(node); }
    std::size_t size() const { return order.size(); }
};

bool supported(const SolidFn& solid, const Cell& cell, const std::set<Cell>* pending = nullptr);
bool line_valid(const SolidFn& solid, const std::vector<Cell>& cells);
Vector3 cell_centre(const Cell& cell);
bool ray_clear(const SolidFn& solid, const Vector3& origin, const Cell& target,
               const std::set<Cell>* ignored = nullptr);
std::array<Cell, 3> body_cells(const Node& node);
/// The cells a living body at `position` reaches into: every column its radius touches, over the
/// three cells of its height, as the server counts them when it refuses a block that overlaps
/// a body; none for a position that is not finite.
std::vector<Cell> body_reach(const Vector3& position);
Vector3 node_position(const Node& node);
std::optional<Node> node_for_position(const SolidFn& solid, const Vector3& position);
bool is_stand(const SolidFn& solid, const Node& node);
Region region_for(const Placement& placement, int margin = STAND_MARGIN);
WalkMap walk_distances(const SolidFn& solid, const Region& region, const std::vector<Node>& sources,
                       std::size_t limit = WALK_LIMIT);
std::vector<Node> walk_path(const SolidFn& solid, const Region& region, const Node& start,
                            const Node& goal, std::size_t limit = WALK_LIMIT);
std::vector<Node> boundary_sources(const SolidFn& solid, const Region& region);
bool escapes(const SolidFn& solid, const Region& region, const Node& node);

struct StandOptions {
    std::optional<std::vector<Node>> sources;
    double reach = PLAN_REACH;
    std::set<Cell> avoid_cells;
    std::set<Column> avoid_columns;
    std::optional<std::set<Column>> allowed_columns;
    std::optional<std::pair<double, double>> prefer;
    std::optional<int> ground_z;
    bool require_escape = true;
    int seed = 0;
    const WalkMap* distances = nullptr;  // when given, no walk is made
};

/// The best stand for one step and its walking steps, or none.
std::optional<std::pair<Node, int>> find_stand(const SolidFn& solid, const std::vector<Cell>& cells,
                                               const Region& region,
                                               const StandOptions& options = {});

struct PlanOptions {
    int max_line = MAX_LINE_CELLS;
    double reach = PLAN_REACH;
    bool prefer_occupant = false;
    int seed = 0;
    bool require_stands = true;
};

/// Plans a placement; std::invalid_argument "line length outside the server limit" for a
/// line length outside 1..64.
BuildPlan plan_build(const SolidFn& solid, const Placement& placement,
                     const PlanOptions& options = {});
/// The problems a replay of the plan finds; empty for a sound plan.
std::vector<std::string> validate_plan(const SolidFn& solid, const BuildPlan& plan,
                                       int max_line = MAX_LINE_CELLS, double reach = PLAN_REACH);
std::vector<Cell> step_remaining(const SolidFn& solid, const BuildStep& step);
bool step_ready(const SolidFn& solid, const BuildStep& step);
int placement_cells_left(const SolidFn& solid, const BuildPlan& plan);

/// A fraction in [0, 1) hashed from the values alone: each value's low 32 bits are folded into
/// the accumulator by exclusive or and multiplication by 16777619, then (result mod modulus) /
/// modulus. Bots vary their behaviour with it instead of drawing random numbers.
double hash_fraction(std::uint32_t start, std::uint32_t modulus,
                     const std::vector<long long>& values);
/// The planner's jitter in [0, 1).
double plan_mix(const std::vector<long long>& values);

}  // namespace kelvarn::bots::schematics

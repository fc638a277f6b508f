// The legacy bot worker's terrain on a full 512 x 512 hill map, without the native binding, so
// every path direction runs the bounded A* (2048 discovered nodes, goal within 64 columns) and
// every local plan its bounded search (4096 nodes and 24 columns by default, 16384 and 64 at
// most). Each search is timed toward a reachable goal and toward a goal on a pillar no edge
// reaches, where it runs until its limits stop it. Counters give each as a share of the 16.7 ms
// tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "bench_budget.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "support/vxl_writer.h"

namespace {

using namespace kelvarn;
using namespace kelvarn::bots::legacy;
using kelvarn::bots::MapSnapshot;
using kelvarn::bots::MovementAffordance;
using kelvarn::bots::Vector3;
using kelvarn::bots::VoxelChange;
using kelvarn::bots::WorldDelta;

// The pillar columns: thirty cells above the ground, so no walk, jump or drop reaches their top.
constexpr std::pair<int, int> PATH_PILLAR{160, 160};
constexpr std::pair<int, int> PLAN_PILLAR{130, 130};

WorkerVoxelWorld& world() {
    static WorkerVoxelWorld* w = [] {
        auto* made = new WorkerVoxelWorld(nullptr);
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto bytes = test::hill_map().bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        made->load(snapshot);
        WorldDelta pillars;
        pillars.map_epoch = made->map_epoch;
        pillars.topology_version = made->topology_version;
        for (const auto& [x, y] : {PATH_PILLAR, PLAN_PILLAR}) {
            const int top = made->collision_copy()->surface_z(x, y);
            for (int z = top - 30; z < top; ++z) {
                VoxelChange cell;
                cell.x = x;
                cell.y = y;
                cell.z = z;
                cell.solid = true;
                pillars.changed_cells.push_back(cell);
            }
        }
        made->apply(pillars);
        return made;
    }();
    return *w;
}

Vector3 standing(int x, int y) {
    const auto node = world()._standing_node(x, y, 0.0, 240);
    return node ? Vector3{x + 0.5, y + 0.5, std::get<2>(*node) - 2.25}
                : Vector3{x + 0.5, y + 0.5, 0.0};
}

const Abilities ABILITIES{MovementAffordance::JUMP, MovementAffordance::DROP};

void path_direction(benchmark::State& state, int goal_x, int goal_y) {
    const Vector3 start = standing(100, 100);
    const Vector3 goal = standing(goal_x, goal_y);
    for (auto _ : state) {
        world().begin_batch();
        benchmark::DoNotOptimize(world().next_path_direction(start, goal, 1, {}, ABILITIES));
    }
    state.counters["tick_share"] = bench::budget_fraction(state);
}

// A goal 300 columns off on both axes: searched toward the column 64 off on both.
void BM_LegacyPathDirection(benchmark::State& state) {
    path_direction(state, 400, 400);
}
BENCHMARK(BM_LegacyPathDirection)->Unit(benchmark::kMicrosecond);

void BM_LegacyPathDirectionUnreachable(benchmark::State& state) {
    path_direction(state, PATH_PILLAR.first, PATH_PILLAR.second);
}
BENCHMARK(BM_LegacyPathDirectionUnreachable)->Unit(benchmark::kMicrosecond);

void local_plan(benchmark::State& state, int goal_x, int goal_y, int radius, int expansions) {
    const Vector3 start = standing(100, 100);
    const Vector3 goal = standing(goal_x, goal_y);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            world().action_planner().plan_local(start, goal, ABILITIES, 0, radius, expansions));
    state.counters["tick_share"] = bench::budget_fraction(state);
}

void BM_LegacyLocalPlan(benchmark::State& state) {
    local_plan(state, 120, 118, 24, 4096);
}
BENCHMARK(BM_LegacyLocalPlan)->Unit(benchmark::kMicrosecond);

// The defaults, the goal beyond the radius: the search covers the whole square of 24 columns
// around the start.
void BM_LegacyLocalPlanUnreachable(benchmark::State& state) {
    local_plan(state, PLAN_PILLAR.first, PLAN_PILLAR.second, 24, 4096);
}
BENCHMARK(BM_LegacyLocalPlanUnreachable)->Unit(benchmark::kMicrosecond);

// The largest limits a caller may ask for.
void BM_LegacyLocalPlanUnreachableLargest(benchmark::State& state) {
    local_plan(state, PLAN_PILLAR.first, PLAN_PILLAR.second, 64, 16384);
}
BENCHMARK(BM_LegacyLocalPlanUnreachableLargest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

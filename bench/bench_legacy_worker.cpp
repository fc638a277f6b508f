// The legacy bot worker's terrain on a full 512 x 512 map: one path direction answered by the
// bounded A* (2048 nodes, 64 columns) and one local plan (4096 nodes, 24 columns). Counters give
// each as a share of the 16.7 ms tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_budget.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "support/vxl_writer.h"

namespace {

using namespace kelvarn;
using namespace kelvarn::bots::legacy;
using kelvarn::bots::MapSnapshot;
using kelvarn::bots::MovementAffordance;
using kelvarn::bots::Vector3;

// Without the native binding, so every query runs the full bounded search.
WorkerVoxelWorld& world() {
    static WorkerVoxelWorld* w = [] {
        auto* made = new WorkerVoxelWorld(nullptr);
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto bytes = test::hill_map().bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        made->load(snapshot);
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

void BM_LegacyPathDirection(benchmark::State& state) {
    const Vector3 start = standing(100, 100);
    const Vector3 goal = standing(400, 400);
    for (auto _ : state) {
        world().begin_batch();
        benchmark::DoNotOptimize(world().next_path_direction(start, goal, 1, {}, ABILITIES));
    }
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_LegacyPathDirection)->Unit(benchmark::kMicrosecond);

void BM_LegacyLocalPlan(benchmark::State& state) {
    const Vector3 start = standing(100, 100);
    const Vector3 goal = standing(120, 118);
    for (auto _ : state)
        benchmark::DoNotOptimize(world().action_planner().plan_local(start, goal, ABILITIES, 0));
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_LegacyLocalPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

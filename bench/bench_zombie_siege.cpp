// The collapse analysis a Zombie siege runs for an isolated survivor: the isolation flood and a
// whole collapse plan, on flat ground with a 10-high pillar and on a 3x3 tower 30 high.
// Figures are shares of one 60 Hz tick (budget_fraction).

#include <benchmark/benchmark.h>

#include <set>

#include "bench_budget.h"
#include "server/bots/runtime/collapse_analysis.h"

namespace kelvarn::bench {
namespace {

using bots::VoxelCoordinate;

struct Terrain {
    std::set<VoxelCoordinate> extra;
    bool operator()(int x, int y, int z) const { return z >= 200 || extra.contains({x, y, z}); }
};

Terrain tower(int width, int height) {
    Terrain terrain;
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < width; ++y)
            for (int z = 200 - height; z < 200; ++z) terrain.extra.insert({100 + x, 100 + y, z});
    return terrain;
}

void BM_IsolationOnOpenGround(benchmark::State& state) {
    const Terrain terrain;
    const bots::SolidProbe solid = [&](int x, int y, int z) { return terrain(x, y, z); };
    for (auto _ : state)
        benchmark::DoNotOptimize(bots::isolation(solid, {300.5, 300.5, 197.75}, {}));
    state.counters["tick_share"] = budget_fraction(state);
}
BENCHMARK(BM_IsolationOnOpenGround);

void BM_CollapsePlan(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const Terrain terrain = tower(width, height);
    const bots::SolidProbe solid = [&](int x, int y, int z) { return terrain(x, y, z); };
    const std::vector<VoxelCoordinate> support = {{100, 100, 200 - height}};
    for (auto _ : state) benchmark::DoNotOptimize(bots::plan_collapse(solid, support, 200));
    state.counters["tick_share"] = budget_fraction(state);
}
BENCHMARK(BM_CollapsePlan)->Args({1, 10})->Args({3, 30});

// One step of a plan job: the unit the siege service spends its time allowance in.
void BM_CollapseJobStep(benchmark::State& state) {
    const Terrain terrain = tower(3, 30);
    const bots::SolidProbe solid = [&](int x, int y, int z) { return terrain(x, y, z); };
    std::optional<bots::CollapseJob> job;
    for (auto _ : state) {
        if (!job || job->step())
            job.emplace(solid, std::vector<VoxelCoordinate>{{100, 100, 170}}, 200);
    }
    state.counters["tick_share"] = budget_fraction(state);
}
BENCHMARK(BM_CollapseJobStep);

}  // namespace
}  // namespace kelvarn::bench

BENCHMARK_MAIN();

// The collapse analysis a Zombie siege runs for an isolated survivor: the isolation flood and a
// whole collapse plan, on flat ground with a 10-high pillar and on a 3x3 tower 30 high.
// Figures are shares of one 60 Hz tick (budget_fraction); the horde pass is also given as a share
// of the siege service's 1 ms per call (call_share).

#include <benchmark/benchmark.h>

#include <map>
#include <set>

#include "bench_budget.h"
#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/horde_coordinator.h"

namespace kelvarn::bench {
namespace {

using bots::VoxelCoordinate;

// The siege service's time allowance per objective rebuild.
constexpr double SIEGE_CALL_BUDGET_SECONDS = 0.001;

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

// One coordinator pass for 24 infected bots and 8 survivors, half of them besieged on pillars
// with their collapse plans, the clock stepped as the director's objective rebuilds step it.
void BM_HordePass(benchmark::State& state) {
    Terrain terrain;
    std::vector<bots::SurvivorTarget> survivors;
    std::vector<bots::HordeMember> zombies;
    for (int i = 0; i < 24; ++i)
        zombies.push_back({100 + i, {60.5 + 7.0 * (i % 8), 60.5 + 9.0 * (i / 8), 197.75}});
    for (int i = 0; i < 8; ++i) {
        const int x = 50 + 12 * i;
        const int y = 70 + (i % 2) * 10;
        const bool pillar = i % 2 == 0;
        if (pillar)
            for (int z = 190; z < 200; ++z) terrain.extra.insert({x, y, z});
        survivors.push_back({i + 1, {x + 0.5, y + 0.5, (pillar ? 190 : 200) - 2.25}});
    }
    const bots::SolidProbe solid = [&](int x, int y, int z) { return terrain(x, y, z); };
    std::vector<bots::Vector3> hunters;
    for (const auto& z : zombies) hunters.push_back(z.position);
    std::map<int, bots::SiegeInfo> sieges;
    for (const auto& s : survivors) {
        if (!bots::isolation(solid, s.position, hunters).isolated) continue;
        const int floor_z = bots::horde_floor(solid, s.position, hunters);
        sieges[s.player_id] = {
            true, floor_z,
            bots::plan_collapse(solid, bots::support_cells(solid, s.position), floor_z), 0.0};
    }
    bots::HordeCoordinator coordinator;
    double now = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(coordinator.plan(zombies, survivors, sieges, now, &solid));
        now += 0.1;
    }
    state.counters["tick_share"] = budget_fraction(state);
    state.counters["call_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * SIEGE_CALL_BUDGET_SECONDS,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sieges"] = static_cast<double>(sieges.size());
}
BENCHMARK(BM_HordePass);

}  // namespace
}  // namespace kelvarn::bench

BENCHMARK_MAIN();

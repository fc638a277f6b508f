// The collapse analysis a Zombie siege runs for an isolated survivor: the isolation flood and a
// whole collapse plan, on flat ground with a 10-high pillar and on a 3x3 tower 30 high.
// Figures are shares of one 60 Hz tick (budget_fraction); the horde pass also as a share of the
// siege service's 1 ms per call (call_share), and the refuge election and the siege service
// calls as shares of their per-call allowances of 2 ms and 1 ms (allowance_share).

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <set>

#include "bench_budget.h"
#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/horde_coordinator.h"
#include "server/bots/runtime/zombie_refuge.h"
#include "server/bots/runtime/zombie_siege_service.h"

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

// Seconds per iteration as a share of `allowance` seconds.
benchmark::Counter allowance_share(const benchmark::State& state, double allowance) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * allowance,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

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
    state.counters["call_share"] = allowance_share(state, bots::SIEGE_BUDGET_SECONDS);
    state.counters["sieges"] = static_cast<double>(sieges.size());
}
BENCHMARK(BM_HordePass);

// Rolling hills: every grid point is examined, few are flat high points.
int hills(int x, int y) {
    return 200 - static_cast<int>(std::lround(6.0 * std::sin(x / 9.0) * std::cos(y / 7.0)));
}

// A whole election over the 56-block disc (every candidate in one go).
void BM_RefugeElectionWhole(benchmark::State& state) {
    const std::vector<bots::Vector3> survivors = {{250, 250, 190}, {262, 255, 190}};
    const std::vector<bots::Vector3> zombies = {{300, 250, 195}};
    for (auto _ : state) benchmark::DoNotOptimize(bots::elect_refuge(hills, survivors, zombies));
    state.counters["allowance_share"] =
        allowance_share(state, bots::refuge::_REFUGE_ELECTION_BUDGET_SECONDS);
}
BENCHMARK(BM_RefugeElectionWhole);

// One director call that starts an election: it stops at its 2 ms allowance.
void BM_RefugeElectionCall(benchmark::State& state) {
    bots::ZombieRefuge refuges;
    int mode = 0;
    bots::RefugeView view;
    view.mode = &mode;
    view.map_name = "hills";
    view.survivors = {{250, 250, 190}, {262, 255, 190}};
    view.zombies = {{300, 250, 195}};
    view.surface_z = hills;
    double now = 0.0;
    for (auto _ : state) {
        view.phase = ZombiePhase::WAITING;  // clears the refuge, so the next call elects anew
        refuges.objective(view, now);
        view.phase = ZombiePhase::ACTIVE;
        benchmark::DoNotOptimize(refuges.objective(view, now));
        now += 1.0;
    }
    state.counters["allowance_share"] =
        allowance_share(state, bots::refuge::_REFUGE_ELECTION_BUDGET_SECONDS);
}
BENCHMARK(BM_RefugeElectionCall);

// One siege service call for twelve infected bots around four survivors on 3x3 towers, the
// clock moving 1 s a call so isolation tests and plans keep coming due.
void BM_SiegeServiceCall(benchmark::State& state) {
    Terrain terrain;
    for (int t = 0; t < 4; ++t)
        for (int x = 0; x < 3; ++x)
            for (int y = 0; y < 3; ++y)
                for (int z = 180; z < 200; ++z)
                    terrain.extra.insert({100 + 20 * t + x, 100 + y, z});
    bots::ZombieSiegeService service;
    int mode = 0;
    bots::SiegeView view;
    view.mode = &mode;
    view.map_name = "towers";
    view.phase = ZombiePhase::ACTIVE;
    view.probe = [&terrain](int x, int y, int z) { return terrain(x, y, z); };
    for (int t = 0; t < 4; ++t) view.survivors.push_back({t + 1, {101.5 + 20 * t, 101.5, 177.75}});
    for (int b = 0; b < 12; ++b)
        view.members.push_back(
            {20 + b, {95.0 + 6.0 * b, 96.0 + (b % 3) * 5.0, 197.75}, true, true, false});
    double now = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(service.objectives(view, now));
        now += 1.0;
    }
    state.counters["allowance_share"] = allowance_share(state, bots::SIEGE_BUDGET_SECONDS);
    state.counters["plans"] = service.stats().at("plans");
}
BENCHMARK(BM_SiegeServiceCall);

}  // namespace
}  // namespace kelvarn::bench

BENCHMARK_MAIN();

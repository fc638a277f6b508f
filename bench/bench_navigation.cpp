// Bot navigation terrain on a full 512 x 512 map: the atlas build and the cache read that replaces
// it at map load, one bounded route search and one corridor slice. Counters give each as a share
// of the 16.7 ms tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_budget.h"
#include "server/bots/navigation/navigation_cache.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "support/botnav_cache.h"
#include "support/vxl_writer.h"

namespace {

using namespace kelvarn;
using namespace kelvarn::bots::nav;
using kelvarn::bots::MapSnapshot;
using kelvarn::bots::Vector3;

// Generated on the first call and kept for the whole run, so the benchmarks share the same bytes
// and the returned reference stays valid.
const std::vector<std::uint8_t>& map_bytes() {
    static const std::vector<std::uint8_t> bytes = test::hill_map().bytes();
    return bytes;
}

void BM_AtlasBuild(benchmark::State& state) {
    // Built before the loop, so the time covers only the making of the atlas from it.
    const CompactVoxelMap map(map_bytes());
    for (auto _ : state) benchmark::DoNotOptimize(NavigationAtlas::from_vxl(map));
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_AtlasBuild)->Unit(benchmark::kMillisecond);

void BM_CacheRead(benchmark::State& state) {
    // Cache and digest come from the same map bytes, so they belong together; both are prepared
    // before the loop and cost the measured read nothing.
    const std::string cache = test::botnav_cache_bytes(map_bytes());
    const SourceDigest digest = source_digest(map_bytes());
    for (auto _ : state) benchmark::DoNotOptimize(from_cache_bytes(cache, digest));
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_CacheRead)->Unit(benchmark::kMillisecond);

// Loaded on the first call and never freed; the route and corridor benchmarks work on this one
// instance.
SimpleVoxelWorld& world() {
    static SimpleVoxelWorld* w = [] {
        auto* made = new SimpleVoxelWorld(std::make_shared<PlanningBudget>(1e9, 8.0));
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto& bytes = map_bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        made->load(snapshot);
        return made;
    }();
    return *w;
}

// Without a surface in the column it falls back to the column's centre at height zero, so (20, 20)
// would give {20.5, 20.5, 0}.
Vector3 standing(int x, int y) {
    const auto node = world().surface(x, y, 0.0, 240);
    return node ? node->position() : Vector3{x + 0.5, y + 0.5, 0.0};
}

// One route request: at most two searches and 512 expansions under the budget.
void BM_RouteSearch(benchmark::State& state) {
    // The first call also builds the shared world, which keeps the map load out of the timed loop.
    const Vector3 start = standing(20, 20);
    const Vector3 goal = standing(490, 490);
    PlanOptions options;
    options.abilities = {bots::MovementAffordance::JUMP, bots::MovementAffordance::DROP};
    double now = 0.0;
    for (auto _ : state) {
        // Each request runs between its own begin and end, with a clock one second later than the
        // last: 1.0, 2.0, 3.0.
        world().begin_planning({1, 0}, now += 1.0);
        benchmark::DoNotOptimize(world().plan(start, goal, options));
        world().end_planning();
    }
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_RouteSearch)->Unit(benchmark::kMicrosecond);

// One corridor slice of 512 expansions across the map.
void BM_CorridorSlice(benchmark::State& state) {
    const Vector3 start = standing(20, 20);
    const Vector3 goal = standing(490, 490);
    double now = 0.0;
    // Lives across iterations, so successive slices carry the same search forward.
    std::unique_ptr<BudgetedCorridorSearch> corridor;
    for (auto _ : state) {
        // True on the first iteration and again once a search has finished. The replacement starts
        // with the timer paused, so only the slices count.
        if (!corridor || corridor->done()) {
            state.PauseTiming();
            corridor = world().begin_corridor(start, goal);
            state.ResumeTiming();
        }
        // The clock moves on a second per slice, as in the route benchmark, so every slice opens a
        // planning period of its own.
        world().begin_planning({1, 0}, now += 1.0);
        corridor->advance();
        world().end_planning();
    }
    state.counters["tick_share"] = bench::budget_fraction(state);
}
BENCHMARK(BM_CorridorSlice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The voxel sight walk on the flat map: a long open segment, one that grazes the ground for
// most of the map before the terrain stops it, and the worst visibility test (a hidden cell:
// every one of its 15 sample points against five eyes). "tick_percent" is one call's time in
// per cent of the 16.7 ms tick of 60 Hz.

#include <benchmark/benchmark.h>

#include <vector>

#include <asio/io_context.hpp>

#include "server/combat/voxel_sight.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"

namespace {

using namespace kelvarn;
using combat::CellIndex;
using combat::Point;

constexpr double TICK_SECONDS = 1.0 / 60.0;
constexpr int GROUND = world::FLAT_MAP_GROUND_Z;

// The world manager of a real server on the flat fallback map, built once for every benchmark.
struct FlatServer {
    FlatServer() { server.world_manager->load_map("missing"); }
    asio::io_context io;
    KelvarnServer server{io.get_executor(), ServerConfig{}};
};

const world::WorldManager& flat_world() {
    static FlatServer flat;
    return *flat.server.world_manager;
}

// One call's time in per cent of the 16.7 ms tick budget.
void per_tick(benchmark::State& state) {
    state.counters["tick_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * TICK_SECONDS / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SegmentClearLongOpen(benchmark::State& state) {
    const world::WorldManager& world = flat_world();
    const Point start{5.5, 5.5, GROUND - 20.5};
    const Point end{505.5, 500.5, GROUND - 30.5};
    bool clear = false;
    for (auto _ : state) {
        clear = combat::segment_clear(&world, start, end);
        benchmark::DoNotOptimize(clear);
    }
    if (!clear) state.SkipWithError("the open segment is blocked");
    per_tick(state);
}
BENCHMARK(BM_SegmentClearLongOpen);

void BM_SegmentClearThroughTerrain(benchmark::State& state) {
    const world::WorldManager& world = flat_world();
    const Point start{5.5, 5.5, GROUND - 0.6};
    const Point end{505.5, 300.5, GROUND + 0.5};
    bool clear = true;
    for (auto _ : state) {
        clear = combat::segment_clear(&world, start, end);
        benchmark::DoNotOptimize(clear);
    }
    if (clear) state.SkipWithError("the terrain does not block the segment");
    per_tick(state);
}
BENCHMARK(BM_SegmentClearThroughTerrain);

void BM_CellVisibleHiddenFiveEyes(benchmark::State& state) {
    const world::WorldManager& world = flat_world();
    const CellIndex hidden{256, 256, GROUND + 2};
    const std::vector<Point> eyes{{250.5, 256.5, GROUND - 2.25},
                                  {262.5, 250.5, GROUND - 2.25},
                                  {256.5, 270.5, GROUND - 10.0},
                                  {230.5, 230.5, GROUND - 2.25},
                                  {256.5, 256.5, GROUND - 40.0}};
    bool visible = true;
    for (auto _ : state) {
        visible = combat::cell_visible(&world, eyes, hidden);
        benchmark::DoNotOptimize(visible);
    }
    if (visible) state.SkipWithError("the buried cell is visible");
    per_tick(state);
}
BENCHMARK(BM_CellVisibleHiddenFiveEyes);

}  // namespace

BENCHMARK_MAIN();

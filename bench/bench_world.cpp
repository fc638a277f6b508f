// Map-stream build against plain zlib over the same bytes, the flat map's load, and the collapse
// check on a large floating structure.

#include <benchmark/benchmark.h>

#include <memory>

#include "server/base/server_config.h"
#include "server/world/map_sync.h"
#include "server/world/world_manager.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"
#include "vrnlib/vxl.h"

namespace {

using namespace kelvarn;

// A hilly 512 x 512 map with some floating colour runs, as raw bytes.
std::shared_ptr<const world::Bytes> hilly_map() {
    test::VxlWriter w(512, 240);
    w.heightmap([](int x, int y) { return 120 + (x * 7 + y * 3) % 40; }, 0x80407020u);
    for (int x = 0; x < 512; x += 3) w.set(x, 100, 60, 0x80FF0000u);
    const auto b = w.bytes();
    return std::make_shared<const world::Bytes>(b.begin(), b.end());
}

// Two maps in turn, so that each build compresses its stream: the process keeps the chunks of
// only the last stream it compressed.
void BM_FullMapStream(benchmark::State& state) {
    world::MapSyncSnapshot snaps[2];
    for (int i = 0; i < 2; ++i) {
        snaps[i].raw = hilly_map();
        snaps[i].z_shift = i;
        snaps[i].map_name = "bench";
    }
    int turn = 0;
    for (auto _ : state) benchmark::DoNotOptimize(snaps[turn++ % 2].build_chunks());
    state.counters["raw_MB"] = static_cast<double>(snaps[0].raw->size()) / 1e6;
}
BENCHMARK(BM_FullMapStream)->Unit(benchmark::kMillisecond);

// The generated flat map's stream: compressed in turn with the same map one cell lower, and sent
// again.
void BM_FlatMapStream(benchmark::State& state) {
    const ServerConfig config;
    world::WorldManager manager(config);
    manager.load_map("missing");
    world::MapSyncSnapshot snaps[2];
    snaps[0] = snaps[1] = manager.capture_map_sync(world::SyncColumns::none, true);
    snaps[1].z_shift = snaps[0].z_shift + 1;
    const bool again = state.range(0) != 0;
    int turn = 0;
    for (auto _ : state) benchmark::DoNotOptimize(snaps[again ? 0 : turn++ % 2].build_chunks());
}
BENCHMARK(BM_FlatMapStream)->ArgName("sent_before")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The flat map a server without a map file plays on: generated, decoded, written again as the
// map stream's bytes and made ready to spawn on.
void BM_FlatMapLoad(benchmark::State& state) {
    const ServerConfig config;
    for (auto _ : state) {
        world::WorldManager manager(config);
        benchmark::DoNotOptimize(manager.load_map("missing"));
    }
}
BENCHMARK(BM_FlatMapLoad)->Unit(benchmark::kMillisecond);

void BM_PlainZlibSameBytes(benchmark::State& state) {
    const auto raw = hilly_map();
    const auto stream = world::build_full_stream(*raw, {}, 0, "bench");
    for (auto _ : state) benchmark::DoNotOptimize(world::zlib_compress(*stream));
}
BENCHMARK(BM_PlainZlibSameBytes)->Unit(benchmark::kMillisecond);

void BM_FullMapStreamShifted(benchmark::State& state) {
    test::VxlWriter w(512, 64);
    w.heightmap([](int x, int y) { return 20 + (x + y) % 30; }, 0x80407020u);
    w.fill_column(0, 0, 63, 0x80407020u);
    const auto b = w.bytes();
    world::MapSyncSnapshot snap;
    snap.raw = std::make_shared<const world::Bytes>(b.begin(), b.end());
    snap.z_shift = 176;
    snap.map_name = "bench";
    for (auto _ : state) benchmark::DoNotOptimize(snap.build_chunks());
}
BENCHMARK(BM_FullMapStreamShifted)->Unit(benchmark::kMillisecond);

// A floating 64 x 64 x 48 slab held by one cell: removing it leaves 196,608 cells to flood.
void BM_CollapseLargeFloatingStructure(benchmark::State& state) {
    test::TempDir dir;
    ServerConfig config;
    config.maps_path = dir.path().string();
    world::WorldManager wm(config);
    wm.load_map("flat");
    std::vector<world::Cell> slab;
    for (int x = 100; x < 164; ++x)
        for (int y = 100; y < 164; ++y)
            for (int z = 10; z < 58; ++z) wm.set_block(x, y, z, true, 0x808080);
    for (int z = 58; z <= 61; ++z) wm.set_block(130, 130, z, true, 0x808080);
    const auto removed = wm.destroy_blocks({{130, 130, 59}});
    std::size_t cells = 0;
    for (auto _ : state) {
        const auto chunks = wm.find_unsupported_chunks(removed);
        cells = chunks.empty() ? 0 : chunks[0].size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunk_cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_CollapseLargeFloatingStructure)->Unit(benchmark::kMillisecond)->Iterations(5);

// The load tool's hill map, loaded by a world manager over a maps folder of its own.
struct HillWorld {
    HillWorld() : manager(with_maps()) { manager.load_map("hills"); }
    const ServerConfig& with_maps() {
        test::hill_map().write(dir.path() / "hills.vxl");
        config.maps_path = dir.path().string();
        return config;
    }
    test::TempDir dir;
    ServerConfig config;
    world::WorldManager manager;
};

// The collapse check after one surface voxel of the load tool's hill map is dissolved or shot
// away, the removal that burning, goo and blasts make dozens of a tick: the ground holds, so
// no chunk falls, and the figure is what proving that costs. The voxel is put back after each.
void BM_CollapseHillSurface(benchmark::State& state) {
    HillWorld hill;
    world::WorldManager& wm = hill.manager;
    std::vector<world::Cell> surface;
    for (int x = 40; x < 472; x += 27) {
        for (int y = 40; y < 472; y += 31) {
            for (int z = 0; z <= vrnlib::MAX_BUILD_Z; ++z) {
                if (!wm.get_solid(x, y, z)) continue;
                surface.push_back({x, y, z});
                break;
            }
        }
    }
    std::size_t next = 0;
    std::size_t fallen = 0;
    for (auto _ : state) {
        const world::Cell cell = surface[next++ % surface.size()];
        state.PauseTiming();
        const std::uint32_t colour = wm.get_color(cell.x, cell.y, cell.z);
        const auto removed = wm.destroy_blocks({cell});
        state.ResumeTiming();
        const auto chunks = wm.find_unsupported_chunks(removed);
        fallen += chunks.size();
        state.PauseTiming();
        wm.set_block(cell.x, cell.y, cell.z, true, colour);
        state.ResumeTiming();
    }
    state.counters["fallen_chunks"] = static_cast<double>(fallen);
    state.counters["surface_cells"] = static_cast<double>(surface.size());
}
BENCHMARK(BM_CollapseHillSurface)->Unit(benchmark::kMicrosecond);

// What a map-stream rebuild captures on the loop once `range(0)` columns of the hill map have
// been changed since it loaded, with `range(1)` of them changed again since the last capture
// (a rebuild follows half the journal, 4096 changes).
void BM_MapStreamCapture(benchmark::State& state) {
    HillWorld hill;
    world::WorldManager& wm = hill.manager;
    const auto columns = static_cast<int>(state.range(0));
    const auto between = static_cast<int>(state.range(1));
    const auto change = [&](int k) {
        // Spread over the map as digging and building are.
        const int x = (k * 37) % 512;
        const int y = (k * 37 / 512 * 7 + k) % 512;
        wm.set_block(x, y, 20 + k % 7, true, 0x80A0A0A0u);
    };
    for (int k = 0; k < columns; ++k) change(k);
    benchmark::DoNotOptimize(wm.capture_map_sync(world::SyncColumns::changed, true));
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < between; ++k) change(next++ % columns);
        state.ResumeTiming();
        benchmark::DoNotOptimize(wm.capture_map_sync(world::SyncColumns::changed, true));
    }
    state.counters["dirty_columns"] = static_cast<double>(wm.dirty_columns().size());
}
BENCHMARK(BM_MapStreamCapture)
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Args({100000, 1})
    ->Args({2000, 2000})
    ->Args({20000, 2000})
    ->Args({100000, 2000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

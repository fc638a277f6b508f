// One grenade blast on the ground of the flat map: the seeded terrain footprint applied to the
// canonical map and broadcast, then 32 players in range with falloff, three sight rays each,
// the queued push and the damage call, as a fraction of the 16.7 ms budget of a 60 Hz tick.
// The footprint damages the ground without breaking it, so no collapse search is measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;

void BM_GrenadeBlast(benchmark::State& state) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");  // the flat map
    Connection connection(server, nullptr);
    auto thrower =
        std::make_shared<Player>(0, "thrower", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    server.players.add(thrower);
    thrower->spawn(300.5, 300.5, EYE_Z);
    // 32 enemies on a ring within the grenade's radius of 4, in god mode so the bench kills
    // nobody; each still takes the whole falloff, sight and push path.
    for (int i = 1; i <= 32; ++i) {
        auto target = std::make_shared<Player>(i, "target" + std::to_string(i), retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(target);
        const double angle = i * 0.19634954084936207;  // 2 pi / 32
        const double reach = 1.0 + (i % 3);
        target->spawn(200.5 + reach * std::cos(angle), 200.5 + reach * std::sin(angle), EYE_Z);
        target->god_mode = true;
    }
    BlastOptions options;
    options.terrain_damage_type = retail::GRENADE_DAMAGE;
    for (auto _ : state) {
        server._apply_blast(200.5, 200.5, world::FLAT_MAP_GROUND_Z - 0.5, 230.0, 4.0,
                            retail::GRENADE_KILL, thrower, options);
        // Outside the timing: the pushes wait for input frames that never come, and the
        // footprint's damage (4 points, below the 5 that break a map voxel) is forgotten, so
        // every blast meets the same ground.
        state.PauseTiming();
        for (const auto& player : server.players) player->_pending_explosion_impulses.clear();
        for (int x = 195; x <= 206; ++x)
            for (int y = 195; y <= 206; ++y)
                for (int z = world::FLAT_MAP_GROUND_Z; z <= world::FLAT_MAP_GROUND_Z + 5; ++z)
                    server.world_manager->clear_block_damage(x, y, z);
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_GrenadeBlast);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

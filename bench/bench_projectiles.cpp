// One tick of the projectile engine with 100 projectiles in flight over the flat map and 32
// players to collide with, as a fraction of the 16.7 ms budget of a 60 Hz tick. Rockets run the
// sub-stepped contact flight and the player sweep, grenades bounce on the ground, sticky grenades
// stick to players and ride them; whatever ends is thrown again, so every tick flies 100.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/combat/projectiles.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double DT = 1.0 / 60.0;
constexpr double EYE_Z = world::FLAT_MAP_GROUND_Z - 2.25;
constexpr double NOW = 1000.0;  // the clock stands still: no fuse or flight limit runs out
constexpr std::size_t IN_FLIGHT = 100;

// The n-th throw of the mix: 4 rockets, 4 grenades and 2 sticky grenades in every ten.
void throw_one(projectiles::ProjectileEngine& engine, std::size_t n) {
    const double lane = 100.5 + static_cast<double>(n % 50) * 6.0;
    switch (n % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
            engine.spawn(retail::RPG_TOOL, {20.5, lane, EYE_Z - 3.0}, {75.0, 0.0, 0.0}, {}, 99,
                         NOW);
            break;
        case 8:
        case 9:
            engine.spawn(retail::STICKY_GRENADE_TOOL, {200.5, lane, EYE_Z}, {20.0, 0.0, -5.0}, 60.0,
                         99, NOW);
            break;
        default:
            engine.spawn(retail::GRENADE_TOOL, {300.5, lane, EYE_Z}, {8.0, 3.0, -12.0}, 1e6, 99,
                         NOW);
    }
}

void BM_ProjectileTick(benchmark::State& state) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");  // the flat map
    Connection connection(server, nullptr);
    std::vector<PlayerPtr> players;
    for (int i = 0; i < 32; ++i) {
        auto player = std::make_shared<Player>(i, "p" + std::to_string(i), retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        player->spawn(230.5 + (i % 8) * 3.0, 100.5 + (i / 8) * 60.0, EYE_Z);
        players.push_back(player);
    }
    const world::WorldManager* world = server.world_manager.get();
    const projectiles::SolidQuery solid = [world](int x, int y, int z) {
        return world->get_solid(x, y, z);
    };
    projectiles::ProjectileEngine engine;
    std::size_t thrown = 0;
    while (engine.projectiles.size() < IN_FLIGHT) throw_one(engine, thrown++);
    std::size_t events = 0;
    for (auto _ : state) {
        events += engine.update(DT, solid, NOW, players).size();
        engine.attachment_events.clear();
        while (engine.projectiles.size() < IN_FLIGHT) throw_one(engine, thrown++);
    }
    benchmark::DoNotOptimize(events);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_ProjectileTick);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

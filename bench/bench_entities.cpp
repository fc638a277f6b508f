// The entity stages of one tick (the registry's tick, the rocket turrets, block fire and goo)
// with 96 fires, 192 goo patches, 8 turrets and 200 static entities around 32 players, as a
// fraction of the 16.7 ms budget of a 60 Hz tick. The clock advances a tick per iteration;
// fires and patches that burn out are lit again and turrets never run dry, so every tick carries
// the full load.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/rocket_turrets.h"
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
constexpr int GROUND = world::FLAT_MAP_GROUND_Z;
constexpr double EYE_Z = GROUND - 2.25;

// Keeps 96 fires and 192 patches alive, lit by the same thrower in fixed spots.
void refill(KelvarnServer& server, Player& thrower, double now) {
    FireController& fire = *server.fire_controller;
    for (int spot = 0; fire.block_fires().size() < MAX_ACTIVE_BLOCK_FIRES && spot < 64; ++spot) {
        fire.ignite_impact(120.5 + (spot % 8) * 7.0, 120.5 + (spot / 8) * 7.0, GROUND - 0.5,
                           &thrower, now);
    }
    ChemicalGooController& goo = *server.goo_controller;
    for (int spot = 0; goo.goo().size() < MAX_ACTIVE_GOO && spot < 16; ++spot) {
        goo.splash(330.5 + (spot % 4) * 9.0, 330.5 + (spot / 4) * 9.0, GROUND - 0.5, &thrower, now);
    }
}

void BM_EntityStages(benchmark::State& state) {
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");  // the flat map
    Connection connection(server, nullptr);
    for (int i = 0; i < 32; ++i) {
        auto player = std::make_shared<Player>(i, "p" + std::to_string(i),
                                               i < 16 ? retail::TEAM1 : retail::TEAM2,
                                               retail::RIFLE_TOOL, &connection);
        player->spawn(150.5 + (i % 8) * 8.0, 150.5 + (i / 8) * 30.0, EYE_Z);
        server.players.add(player);
    }
    Player& thrower = *server.players.get(0);
    // 200 static entities: mines of the first team among its own players and packs of the
    // second team, so neither goes off or heals.
    for (int i = 0; i < 200; ++i) {
        EntityPlacement options;
        options.kind = "deployable";
        const double x = 140.5 + (i % 20) * 4.0, y = 140.5 + (i / 20) * 10.0;
        if (i % 2 == 0) {
            options.behavior =
                std::make_shared<ProximityMineBehavior>(0, retail::TEAM1, 100.0, 15.0, 1, 14);
        } else {
            options.behavior = std::make_shared<MedpackBehavior>(retail::TEAM2, 25, 3, 1.0);
            options.kind = "medpack";
        }
        options.support_cell = EntityCell{static_cast<int>(x), static_cast<int>(y), GROUND};
        server.entity_registry.place(i % 2 == 0 ? retail::LANDMINE_ENTITY : retail::MEDPACK_ENTITY,
                                     x, y, GROUND - 0.5, options);
    }
    std::vector<RocketTurretPtr> turrets;
    for (int i = 0; i < 8; ++i) {
        thrower.rocket_turret_stock = 1;
        turrets.push_back(server.rocket_turret_controller->place(
            thrower, {170.5 + i * 6.0, 200.5, GROUND - 0.5}, 0.0, 0.0));
    }
    double now = 1000.0;
    refill(server, thrower, now);
    std::size_t touched = 0;
    for (auto _ : state) {
        now += DT;
        EntityContext ctx = server._build_entity_ctx();
        ctx.now = now;
        server.entity_registry.tick(ctx, server.config.entity_tick_batch_limit);
        server.rocket_turret_controller->update(DT, now);
        server.fire_controller->update(now);
        server.goo_controller->update(now);
        touched +=
            server.fire_controller->block_fires().size() + server.goo_controller->goo().size();
        state.PauseTiming();
        for (const auto& turret : turrets) turret->ammo = 10;
        server.projectile_engine.projectiles.clear();
        for (const auto& player : server.players) {
            if (!player->alive) player->spawn(player->x, player->y, EYE_Z);
            player->health = 100;
        }
        refill(server, thrower, now);
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(touched);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_EntityStages)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

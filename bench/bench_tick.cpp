// The fixed step and the network loop's idle wake, as fractions of the 16.7 ms budget of a
// 60 Hz tick.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/base/logging.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"

#include "bench_budget.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

void run(asio::io_context& io, asio::awaitable<void> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
    io.restart();
}

void BM_FixedStep(benchmark::State& state) {
    asio::io_context io;
    ServerConfig config;
    config.default_map = "bench-missing-map";  // the flat map
    KelvarnServer server(io.get_executor(), config);
    server.world_manager->load_map(config.default_map);
    server.mode = modes::get_mode_class("tdm")->create(server);
    run(io, server.mode->on_mode_start());
    for (int id = 0; id < state.range(0); ++id) {
        auto player = std::make_shared<Player>(id, "idle" + std::to_string(id),
                                               id % 2 ? retail::TEAM2 : retail::TEAM1, 0, nullptr);
        player->alive = player->spawned = true;
        server.players.add(player);
        server.teams.at(player->team).add_player(player.get());
    }
    for (auto _ : state) {
        ++server.loop_count;
        run(io, server.simulation_runtime.step());
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_FixedStep)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_NetworkIdleWake(benchmark::State& state) {
    asio::io_context io;
    ServerConfig config;
    config.port = test::free_udp_port();
    KelvarnServer server(io.get_executor(), config);
    server.host = server._create_enet_host(static_cast<int>(config.port), 64);
    for (auto _ : state) server._net_update();
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_NetworkIdleWake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

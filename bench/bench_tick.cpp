// The fixed step, the network loop's idle wake, one wake of the network loop under the arrivals
// of a tick of 64 in-game clients, and those arrivals through the drain to their handler, as
// fractions of the 16.7 ms budget of a 60 Hz tick.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/loopback_peers.h"

#include "bench_budget.h"
#include "walking_players.h"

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

// One pump wake that finds one ClientData-sized unreliable datagram from each in-game client
// waiting, as between two ticks: the socket read, the acknowledgements, the events and the
// in-game queue. The clients' sends and the drain of the queue are off the clock.
void BM_NetworkArrivals(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    test::LoopbackPeers network(count, true);
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.host = network.server;
    bench::WalkingPlayers walkers(server, network.peers);
    const std::vector<std::uint8_t> datagram(38, 0x5A);
    std::uint64_t queued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (ENetHost* client : network.clients) {
            ENetPacket* packet = enet_packet_create(datagram.data(), datagram.size(), 0);
            if (enet_peer_send(&client->peers[0], 0, packet) < 0) enet_packet_destroy(packet);
            enet_host_flush(client);
        }
        state.ResumeTiming();
        server._net_update();
        state.PauseTiming();
        queued += server._pending_ingame_packets.size();
        server._pending_ingame_packets.clear();
        server._pending_ingame_counts.clear();
        network.drain();
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
    state.counters["queued_per_wake"] =
        static_cast<double>(queued) /
        static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    walkers.connections.clear();
    server.connections.clear();
    server.host = nullptr;
}
BENCHMARK(BM_NetworkArrivals)->Arg(64)->Unit(benchmark::kMicrosecond);

// One tick's arrivals of 64 in-game clients end to end: the pump wake that takes one masked
// ClientData datagram from each, then the drain that unmasks, decodes and hands each to its
// handler, as the loop runs them on the flat map. The clients' sends and the step that consumes
// the frames are off the clock.
void BM_InGameArrivals(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    test::LoopbackPeers network(count, true);
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    server.world_manager->load_map("bench-missing-map");
    server.host = network.server;
    bench::WalkingPlayers walkers(server, network.peers);
    // A session ticket's length, as clients send them.
    std::vector<std::uint8_t> key(240);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 151 + 7);
    for (const auto& connection : walkers.connections) {
        connection->steam_key = key;
        // The route of a connect, without the ticket deadline's timer.
        connection->route = Connection::received_route();
        // A session's budget, raised so that the benchmark's pace never runs it dry.
        connection->decode_budget.set_rate(1024 * SESSION_DECODE_BUDGET, monotonic_seconds());
    }
    std::int32_t label = 0;
    std::uint64_t applied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++label;
        for (std::size_t i = 0; i < network.clients.size(); ++i) {
            packets::ClientData frame;
            frame.loop_count = label;
            frame.player_id = walkers.players[i]->id;
            frame.tool_id = retail::RIFLE_TOOL;
            frame.up = frame.sprint = true;
            const double heading = 0.02 * static_cast<double>(label) + static_cast<double>(i);
            frame.o_x = static_cast<float>(std::cos(heading));
            frame.o_y = static_cast<float>(std::sin(heading));
            std::vector<std::uint8_t> datagram = frame.generate();
            for (std::size_t b = 0; b < datagram.size(); ++b) datagram[b] ^= key[b % key.size()];
            datagram.insert(datagram.begin(), PACKET_PREFIX);
            ENetPacket* packet = enet_packet_create(datagram.data(), datagram.size(), 0);
            ENetHost* client = network.clients[i];
            if (enet_peer_send(&client->peers[0], 0, packet) < 0) enet_packet_destroy(packet);
            enet_host_flush(client);
        }
        state.ResumeTiming();
        server._net_update();
        run(io, server._drain_ingame_packets());
        state.PauseTiming();
        ++server.loop_count;
        for (const auto& player : walkers.players) {
            applied += player->input_history.size();
            player->simulate_tick(server.tick_interval);
        }
        network.drain();
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
    // Shows that the frames really reach the players, one per player per tick.
    state.counters["frames_per_player"] =
        static_cast<double>(applied) /
        static_cast<double>(std::max<std::int64_t>(1, state.iterations()) * count);
    walkers.connections.clear();
    server.connections.clear();
    server.host = nullptr;
}
BENCHMARK(BM_InGameArrivals)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

// One replication broadcast for 32 in-game humans on real ENet peers over loopback: the snapshot
// of the 32 players built and serialised once, every client's observer parts (the 31 others)
// and owner row sliced from it and queued, and the host flushed through the range coder. Shown
// as a fraction of the 16.7 ms budget of a 60 Hz tick, with what each client receives per
// second at the default cadence of one broadcast every second tick.
#include <benchmark/benchmark.h>

#include <enet/enet.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"
#include "walking_players.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double BROADCASTS_PER_SECOND = 60.0 / 2.0;

// A server-side ENet host with `count` connected loopback clients.
class LoopbackPeers {
  public:
    explicit LoopbackPeers(int count) {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        server = enet_host_create(&address, static_cast<std::size_t>(count), 1, 0, 0);
        if (server == nullptr) throw std::runtime_error("server host failed");
        enet_host_compress_with_range_coder(server);
        enet_socket_get_address(server->socket, &address);
        for (int i = 0; i < count; ++i) {
            ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
            if (client == nullptr) throw std::runtime_error("client host failed");
            enet_host_compress_with_range_coder(client);
            enet_host_connect(client, &address, 1, 168);
            clients.push_back(client);
        }
        for (int round = 0; round < 2000 && static_cast<int>(peers.size()) < count; ++round) {
            drain(1);
        }
        if (static_cast<int>(peers.size()) != count) throw std::runtime_error("peers missing");
    }
    ~LoopbackPeers() {
        for (ENetHost* client : clients) enet_host_destroy(client);
        enet_host_destroy(server);
    }

    // Services every host without keeping anything the clients receive.
    void drain(enet_uint32 wait_ms = 0) {
        ENetEvent event;
        while (enet_host_service(server, &event, wait_ms) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(event.peer);
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            wait_ms = 0;
        }
        for (ENetHost* client : clients) {
            while (enet_host_service(client, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            }
        }
    }

    ENetHost* server = nullptr;
    std::vector<ENetHost*> clients;
    std::vector<ENetPeer*> peers;
};

void BM_ReplicationBroadcast(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    LoopbackPeers network(count);
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    bench::WalkingPlayers walkers(server, network.peers);

    std::int64_t label = 0;
    const auto broadcast = [&] {
        // Every broadcast moves the bodies and acknowledges a new label, as walking clients do.
        walkers.step(++label);
        server.loop_count += 2;
        server._broadcast_world_updates();
        enet_host_flush(network.server);
    };

    const RuntimeMetrics& metrics = *server.metrics;
    const std::uint64_t bytes_before = metrics.world_bytes;
    const std::uint64_t sends_before = metrics.world_sends;
    const enet_uint32 udp_before = network.server->totalSentData;
    std::uint64_t udp_bytes = 0;
    std::int64_t broadcasts = 0;
    for (auto _ : state) {
        broadcast();
        ++broadcasts;
        if (broadcasts % 256 == 0) {
            // Keeps the loopback sockets and ENet's acknowledgements flowing, off the clock.
            state.PauseTiming();
            network.drain();
            state.ResumeTiming();
        }
    }
    udp_bytes = network.server->totalSentData - udp_before;
    const double per_client = static_cast<double>(broadcasts) * count;
    state.counters["budget_fraction"] = budget_fraction(state);
    state.counters["bytes_per_client_per_s"] =
        static_cast<double>(metrics.world_bytes - bytes_before) / per_client *
        BROADCASTS_PER_SECOND;
    state.counters["udp_bytes_per_client_per_s"] =
        static_cast<double>(udp_bytes) / per_client * BROADCASTS_PER_SECOND;
    state.counters["packets_per_client"] =
        static_cast<double>(metrics.world_sends - sends_before) / per_client;
    walkers.connections.clear();
    server.connections.clear();
}
BENCHMARK(BM_ReplicationBroadcast)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

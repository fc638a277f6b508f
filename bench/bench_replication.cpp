// One replication broadcast for 32 or 64 in-game humans on real ENet peers over loopback: the
// snapshot of every player built and serialised once, every client's observer parts (all the
// others) and owner row sliced from it and queued, and the host flushed through the range coder;
// and the same without the flush, the encoding alone, also in a join wave whose new rows most
// recipients may not see yet and after a goo splash whose new entities nobody may see yet.
// Shown as a fraction of the 16.7 ms budget of a 60 Hz tick, with what each client receives per
// second at the default cadence of one broadcast every second tick.
#include <benchmark/benchmark.h>

#include <enet/enet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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
#include "support/loopback_peers.h"
#include "walking_players.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr double BROADCASTS_PER_SECOND = 60.0 / 2.0;

// `count` in-game humans on real loopback peers, walking, and the server their broadcasts run on.
class ReplicationScene {
  public:
    explicit ReplicationScene(int count)
        : network(count, true),
          server(io.get_executor(), ServerConfig{}),
          walkers(server, network.peers) {}
    ~ReplicationScene() {
        walkers.connections.clear();
        server.connections.clear();
    }

    // Every broadcast moves the bodies and acknowledges a new label, as walking clients do.
    void broadcast() {
        walkers.step(++label);
        server.loop_count += 2;
        server._broadcast_world_updates();
    }

    test::LoopbackPeers network;
    asio::io_context io;
    KelvarnServer server;
    bench::WalkingPlayers walkers;
    std::int64_t label = 0;
};

void BM_ReplicationBroadcast(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    ReplicationScene scene(count);
    test::LoopbackPeers& network = scene.network;
    const RuntimeMetrics& metrics = *scene.server.metrics;
    const std::uint64_t bytes_before = metrics.world_bytes;
    const std::uint64_t sends_before = metrics.world_sends;
    const enet_uint32 udp_before = network.server->totalSentData;
    std::uint64_t udp_bytes = 0;
    std::int64_t broadcasts = 0;
    for (auto _ : state) {
        scene.broadcast();
        enet_host_flush(network.server);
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
}
BENCHMARK(BM_ReplicationBroadcast)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// The same broadcast up to the point where every packet is queued on its peer: the snapshot,
// every recipient's parts and owner row, framed and handed to ENet, without the host flush
// (whose datagram compression belongs to the host). The queues are flushed off the clock.
void time_encoding(benchmark::State& state, ReplicationScene& scene) {
    for (auto _ : state) {
        scene.broadcast();
        state.PauseTiming();
        enet_host_flush(scene.network.server);
        scene.network.drain();
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}

void BM_ReplicationEncode(benchmark::State& state) {
    ReplicationScene scene(static_cast<int>(state.range(0)));
    time_encoding(state, scene);
}
BENCHMARK(BM_ReplicationEncode)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// The encoding in a join wave: the last `joiners` of 64 humans are new, so every other
// recipient holds their rows (and every joiner the rows of the joiners after it) until its
// CreatePlayer is acknowledged, and recipients observe different row sets.
void BM_ReplicationEncodeJoinWave(benchmark::State& state) {
    constexpr int count = 64;
    const auto joiners = static_cast<int>(state.range(0));
    ReplicationScene scene(count);
    for (int i = 0; i < count; ++i) {
        Connection& connection = *scene.walkers.connections[static_cast<std::size_t>(i)];
        for (int joiner = std::max(count - joiners, i + 1); joiner < count; ++joiner)
            connection.hold_snapshot_row(SnapshotRowKey::player_row(joiner), 1,
                                         std::numeric_limits<std::int64_t>::max());
    }
    time_encoding(state, scene);
}
BENCHMARK(BM_ReplicationEncodeJoinWave)->Arg(31)->Unit(benchmark::kMicrosecond);

// The encoding in the broadcast after a chemical bomb's patches moved down onto fresh voxels:
// every recipient holds the rows of `entities` new goo entities until their CreateEntity is
// acknowledged (none of them has a row in the snapshot).
void BM_ReplicationEncodeAfterSplash(benchmark::State& state) {
    constexpr int count = 64;
    const auto entities = static_cast<int>(state.range(0));
    ReplicationScene scene(count);
    for (const auto& connection : scene.walkers.connections) {
        for (int entity = 0; entity < entities; ++entity) {
            connection->hold_snapshot_row(SnapshotRowKey::entity_row(-25536 + entity), 1,
                                          std::numeric_limits<std::int64_t>::max());
        }
    }
    time_encoding(state, scene);
}
BENCHMARK(BM_ReplicationEncodeAfterSplash)->Arg(48)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

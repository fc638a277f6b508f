// What gameplay broadcasts cost the loop with 64 in-game humans on real loopback peers: one
// terrain Damage to everyone (the packet a burning or dissolving voxel sends each time its
// damage is due), a block-fire volley of small actions to everyone but the shooter, one
// CreateEntity and DestroyEntity pair (a goo patch or fire coming and going), and the goo stage
// of the tick in which a whole splash's 48 patches damage their voxels at once, the flush that
// takes that tick's datagrams to the wire, and the goo stage once the splash's voxels dissolved
// and every patch moves down. Figures are per iteration and as a fraction of the 16.7 ms budget
// of a 60 Hz tick.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "server/entities/chemical_goo.h"
#include "server/host/datagram_compression.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/loopback_peers.h"

#include "bench_budget.h"
#include "walking_players.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

constexpr int PEERS = 64;
constexpr int GROUND = world::FLAT_MAP_GROUND_Z;

struct Room {
    // `coded`: the server host has the game port's compressor and the clients the range coder.
    explicit Room(bool coded = false) : network{PEERS, coded} {
        if (coded) install_datagram_compression(network.server);
        server.world_manager->load_map("bench-missing-map");  // the flat map
        // A tick without a WorldUpdate broadcast, the one on which fire and goo do their work.
        server.loop_count = 1;
    }

    test::LoopbackPeers network;
    asio::io_context io;
    KelvarnServer server{io.get_executor(), ServerConfig{}};
    bench::WalkingPlayers walkers{server, network.peers};

    ~Room() { server.connections.clear(); }
    // Hands what was queued to the wire and lets the clients take it, outside the timing.
    void flush() {
        enet_host_flush(network.server);
        network.drain();
    }
    // Flushes after every `every` sends, outside the timing, so queues stay short.
    void flush_every(benchmark::State& state, int every) {
        if (++sent_ % every != 0) return;
        state.PauseTiming();
        flush();
        state.ResumeTiming();
    }

  private:
    int sent_ = 0;
};

// One voxel's share of burning or dissolving: a quarter of its health.
std::vector<std::uint8_t> damage_bytes() {
    packets::Damage damage;
    damage.player_id = 0;
    damage.type = retail::WEAPON_DAMAGE;
    damage.damage = 0.75f;
    damage.chunk_check = 1;
    damage.position = {200.0f, 200.0f, static_cast<float>(GROUND)};
    return damage.generate();
}

void BM_BroadcastDamage(benchmark::State& state) {
    Room room;
    const auto bytes = damage_bytes();
    for (auto _ : state) {
        room.server.broadcast(bytes, nullptr, true, true, false);
        room.flush_every(state, 64);
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_BroadcastDamage)->Unit(benchmark::kMicrosecond);

// A hundred Damage broadcasts in one tick, as a burning or dissolving area sends them, before the
// flush: what queuing and tracking cost when the queues hold thousands of reliable packets.
void BM_BroadcastDamageRun(benchmark::State& state) {
    Room room;
    const auto bytes = damage_bytes();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) room.server.broadcast(bytes, nullptr, true, true, false);
        state.PauseTiming();
        room.flush();
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_BroadcastDamageRun)->Unit(benchmark::kMicrosecond);

// A block-fire volley's BlockLine actions, each to every player but the one who fired: 48
// reliable broadcasts of a small action packet to 63 connections in one tick, before the flush.
// items_per_second counts sends, so its inverse is the cost of one send.
void BM_BroadcastActionVolley(benchmark::State& state) {
    constexpr int ACTIONS = 48;
    Room room;
    const Player* shooter = room.walkers.players.front().get();
    packets::BlockLine line;
    line.loop_count = 1000;
    line.player_id = shooter->id;
    line.x1 = 200;
    line.y1 = 200;
    line.z1 = GROUND - 1;
    line.x2 = 203;
    line.y2 = 201;
    line.z2 = GROUND - 1;
    const auto bytes = line.generate();
    for (auto _ : state) {
        for (int i = 0; i < ACTIONS; ++i) room.server.broadcast(bytes, shooter, true, true, false);
        state.PauseTiming();
        room.flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ACTIONS * (PEERS - 1));
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_BroadcastActionVolley)->Unit(benchmark::kMicrosecond);

// The same Damage sent connection by connection, each framing it again: what a broadcast cost
// before it framed once.
void BM_SendDamageToEach(benchmark::State& state) {
    Room room;
    const auto bytes = damage_bytes();
    for (auto _ : state) {
        for (const auto& connection : room.server.connections.snapshot())
            if (connection->in_game) connection->send(bytes, true);
        room.flush_every(state, 64);
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_SendDamageToEach)->Unit(benchmark::kMicrosecond);

void BM_BroadcastEntityPair(benchmark::State& state) {
    Room room;
    const Player& owner = *room.walkers.players.front();
    for (auto _ : state) {
        EntityPlacement placement;
        placement.kind = "blockgoo";
        placement.player_id = owner.id;
        placement.fuse = 4.0;
        placement.face = 4;
        const MapEntityPtr entity = room.server.entity_registry.place(
            retail::BLOCK_GOO_ENTITY, 200.5, 200.5, GROUND - 0.5, placement);
        room.server.broadcast_create_entity(*entity);
        room.server.entity_registry.remove(entity->entity_id);
        room.server.broadcast_destroy_entity(entity->entity_id);
        room.flush_every(state, 32);
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_BroadcastEntityPair)->Unit(benchmark::kMicrosecond);

// A splash by the room's first player on the next fresh spot, ten seconds after the last, with
// what it sent flushed: its patches' first damage is due 0.41 s after `now`.
void splash_fresh_spot(Room& room, int& spot, double& now) {
    ChemicalGooController& goo = *room.server.goo_controller;
    goo.clear();
    room.server.entity_registry.clear();
    now += 10.0;
    // A fresh spot each time: the damage stays in the voxels.
    const double x = 20.5 + (spot % 40) * 12.0, y = 20.5 + (spot / 40) * 12.0;
    ++spot;
    goo.splash(x, y, GROUND - 0.5, room.walkers.players.front().get(), now);
    room.flush();
}

// The goo stage of one tick after a fresh splash, `after` seconds on; with `dissolved`, the
// splash's voxels are gone first, so every patch moves down.
void time_goo_stage(benchmark::State& state, double after, bool dissolved) {
    Room room;
    ChemicalGooController& goo = *room.server.goo_controller;
    double now = 1000.0;
    std::size_t patches = 0;
    int spot = 0;
    for (auto _ : state) {
        state.PauseTiming();
        splash_fresh_spot(room, spot, now);
        patches += goo.goo().size();
        if (dissolved) {
            for (const auto& [id, patch] : goo.goo())
                room.server.world_manager->set_block(patch.block[0], patch.block[1], patch.block[2],
                                                     false);
            room.flush();
        }
        state.ResumeTiming();
        goo.update(now + after);
    }
    state.counters["patches"] =
        benchmark::Counter(static_cast<double>(patches), benchmark::Counter::kAvgIterations);
    state.counters["budget_fraction"] = budget_fraction(state);
}

// The tick in which a fresh splash's patches first damage their voxels.
void BM_GooDamageWave(benchmark::State& state) {
    time_goo_stage(state, 0.41, false);
}
// Each spot is splashed once, so the run stays within the 40 x 40 spots of the map.
BENCHMARK(BM_GooDamageWave)->Unit(benchmark::kMicrosecond)->Iterations(400);

// The tick after a fresh splash's voxels dissolved: every patch goes (DestroyEntity) and coats
// the voxel below (CreateEntity), a pair of sends to every peer each.
void BM_GooMoveWave(benchmark::State& state) {
    time_goo_stage(state, 0.1, true);
}
BENCHMARK(BM_GooMoveWave)->Unit(benchmark::kMicrosecond)->Iterations(400);

// The same wave's way to the wire: the ENet flush that frames, codes and sends the 64 peers'
// datagrams, through the game port's own compressor.
void BM_GooDamageWaveFlush(benchmark::State& state) {
    Room room(true);
    double now = 1000.0;
    int spot = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        splash_fresh_spot(room, spot, now);
        room.server.goo_controller->update(now + 0.41);
        const std::uint32_t sent = room.network.server->totalSentPackets;
        const std::uint32_t sent_bytes = room.network.server->totalSentData;
        state.ResumeTiming();
        enet_host_flush(room.network.server);
        state.PauseTiming();
        datagrams += room.network.server->totalSentPackets - sent;
        bytes += room.network.server->totalSentData - sent_bytes;
        room.network.drain();
        state.ResumeTiming();
    }
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
    state.counters["wire_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_GooDamageWaveFlush)->Unit(benchmark::kMicrosecond)->Iterations(400);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

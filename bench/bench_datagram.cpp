// What the host's range coder costs and saves per datagram kind, on datagrams that a real ENet
// host assembles: the map stream's chunk datagrams of the load tool's hill map, and the
// WorldUpdate datagrams of one replication broadcast for 32 in-game humans. Each benchmark
// compresses the captured datagrams one by one as ENet would; the counters give the CPU per
// datagram, the share of bytes saved, and for WorldUpdate what one client receives per second
// with and without the range coder at one broadcast every second tick.
#include <benchmark/benchmark.h>

#include <enet/enet.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/host/peer_rates.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/map_stream.h"
#include "server/world/map_sync.h"
#include "shared/retail_enums.h"
#include "support/loopback_peers.h"
#include "support/vxl_writer.h"
#include "walking_players.h"

namespace kelvarn {
namespace {

using Datagram = std::vector<std::uint8_t>;

constexpr double BROADCASTS_PER_SECOND = 60.0 / 2.0;
constexpr int PLAYERS = 32;
constexpr int BROADCASTS = 64;

// Keeps every datagram the host assembles, as the compressor sees it, and sends it raw.
std::vector<Datagram>* capture = nullptr;

std::size_t ENET_CALLBACK record(void*, const ENetBuffer* in, std::size_t count, std::size_t,
                                 enet_uint8*, std::size_t) {
    if (capture != nullptr) {
        Datagram& datagram = capture->emplace_back();
        for (std::size_t i = 0; i < count; ++i) {
            const auto* data = static_cast<const std::uint8_t*>(in[i].data);
            datagram.insert(datagram.end(), data, data + in[i].dataLength);
        }
    }
    return 0;
}

std::size_t ENET_CALLBACK no_decompress(void*, const enet_uint8*, std::size_t, enet_uint8*,
                                        std::size_t) {
    return 0;
}

// `count` loopback peers whose server host records every datagram instead of compressing it.
struct Network : test::LoopbackPeers {
    explicit Network(int count) : test::LoopbackPeers(count) {
        static int context = 0;
        const ENetCompressor recorder{&context, &record, &no_decompress, nullptr};
        enet_host_compress(server, &recorder);
    }
    // Lets acknowledgements travel before the next pass.
    void service() {
        drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

// Datagrams of a whole map stream sent to one joiner.
std::vector<Datagram> map_chunk_datagrams() {
    const auto file = test::hill_map().bytes();
    const world::Bytes raw(file.begin(), file.end());
    const auto records = world::build_full_stream(raw, {}, 176, "hills");
    if (!records) throw std::runtime_error("hill map stream failed");
    const auto stream = frame_map_stream(world::split_chunks(world::zlib_compress(*records)));
    Network network(1);
    std::vector<Datagram> out;
    capture = &out;
    ENetPeer* peer = network.peers[0];
    for (const auto& [offset, size] : stream->packets) {
        ENetPacket* packet =
            enet_packet_create(stream->framed.data() + offset, size, ENET_PACKET_FLAG_RELIABLE);
        enet_peer_send(peer, 0, packet);
    }
    // ENet sends a window per pass; acknowledgements open the next one.
    for (int round = 0; round < 20000 && (!enet_list_empty(&peer->outgoingCommands) ||
                                          !enet_list_empty(&peer->sentReliableCommands));
         ++round)
        network.service();
    capture = nullptr;
    return out;
}

// Datagrams of BROADCASTS replication broadcasts of PLAYERS walking players to each of them.
std::vector<Datagram> world_update_datagrams() {
    Network network(PLAYERS);
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    bench::WalkingPlayers walkers(server, network.peers);
    std::vector<Datagram> out;
    capture = &out;
    for (std::int64_t label = 1; label <= BROADCASTS; ++label) {
        walkers.step(label);
        server.loop_count += 2;
        server._broadcast_world_updates();
        enet_host_flush(network.server);
        network.service();
    }
    capture = nullptr;
    server.connections.clear();
    return out;
}

void compress_each(benchmark::State& state, const std::vector<Datagram>& datagrams,
                   double datagrams_per_client_per_second) {
    if (datagrams.empty()) {
        state.SkipWithError("no datagram was captured");
        return;
    }
    void* coder = enet_range_coder_create();
    std::vector<enet_uint8> out(ENET_PROTOCOL_MAXIMUM_MTU);
    std::size_t next = 0;
    std::uint64_t in_bytes = 0;
    std::uint64_t saved = 0;
    for (auto _ : state) {
        const Datagram& datagram = datagrams[next];
        next = (next + 1) % datagrams.size();
        const ENetBuffer buffer{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
        const std::size_t size =
            enet_range_coder_compress(coder, &buffer, 1, datagram.size(), out.data(), out.size());
        benchmark::DoNotOptimize(size);
        in_bytes += datagram.size();
        // ENet keeps the raw datagram when the coder gives nothing or nothing smaller.
        if (size > 0 && size < datagram.size()) saved += datagram.size() - size;
    }
    enet_range_coder_destroy(coder);
    const double mean_in = static_cast<double>(in_bytes) / static_cast<double>(state.iterations());
    const double mean_saved = static_cast<double>(saved) / static_cast<double>(state.iterations());
    state.counters["bytes_per_datagram"] = mean_in;
    state.counters["saved_share"] = mean_in > 0 ? mean_saved / mean_in : 0.0;
    state.counters["datagrams"] = static_cast<double>(datagrams.size());
    if (datagrams_per_client_per_second > 0) {
        state.counters["raw_bytes_per_client_per_s"] = mean_in * datagrams_per_client_per_second;
        state.counters["coded_bytes_per_client_per_s"] =
            (mean_in - mean_saved) * datagrams_per_client_per_second;
    }
}

void BM_RangeCoderMapChunks(benchmark::State& state) {
    static const auto datagrams = map_chunk_datagrams();
    compress_each(state, datagrams, 0.0);
}
BENCHMARK(BM_RangeCoderMapChunks)->Unit(benchmark::kMicrosecond);

void BM_RangeCoderWorldUpdate(benchmark::State& state) {
    static const auto datagrams = world_update_datagrams();
    const double per_client_per_second =
        static_cast<double>(datagrams.size()) / (PLAYERS * BROADCASTS) * BROADCASTS_PER_SECOND;
    compress_each(state, datagrams, per_client_per_second);
}
BENCHMARK(BM_RangeCoderWorldUpdate)->Unit(benchmark::kMicrosecond);

// What the network pump costs the loop per received datagram with 64 in-game humans: each client
// sends one reliable datagram the size of an input frame, and one pump takes them all in
// (receive, acknowledgement, the copy into the in-game queue).
void BM_PumpInboundDatagrams(benchmark::State& state) {
    constexpr int PEERS = 64;
    Network network(PEERS);
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    bench::WalkingPlayers walkers(server, network.peers);
    server.host = network.server;
    const auto framed = frame_packet(Datagram(24, 7), PACKET_PREFIX);
    std::uint64_t queued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (ENetHost* client : network.clients) {
            enet_peer_send(
                &client->peers[0], 0,
                enet_packet_create(framed.data(), framed.size(), ENET_PACKET_FLAG_RELIABLE));
            enet_host_flush(client);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        state.ResumeTiming();
        server._net_update();
        state.PauseTiming();
        queued += server._pending_ingame_packets.size();
        server._pending_ingame_packets.clear();
        // The clients take their acknowledgements.
        network.service();
        state.ResumeTiming();
    }
    state.counters["datagrams_per_pump"] =
        benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kAvgIterations);
    server.host = nullptr;
    server.connections.clear();
}
BENCHMARK(BM_PumpInboundDatagrams)->Unit(benchmark::kMicrosecond);

// What the intercept's reading of one datagram costs: `range(0)` reliable sends of an input
// frame's size, read as a new peer's (no channel state: every send counts, as before copies
// were told apart) or against the channel's last taken sequence, with `range(1)` of them copies
// of packets taken already (a client's resends to a server that acknowledged late).
void BM_ReadDatagramCommands(benchmark::State& state) {
    const auto sends = static_cast<std::uint16_t>(state.range(0));
    const auto copies = static_cast<std::uint16_t>(state.range(1));
    Datagram commands;
    for (std::uint16_t i = 0; i < sends; ++i) {
        ENetProtocolSendReliable fixed{};
        fixed.header.command = static_cast<enet_uint8>(int{ENET_PROTOCOL_COMMAND_SEND_RELIABLE} |
                                                       int{ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE});
        fixed.header.reliableSequenceNumber =
            ENET_HOST_TO_NET_16(static_cast<enet_uint16>(101 + i));
        fixed.dataLength = ENET_HOST_TO_NET_16(24);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&fixed);
        commands.insert(commands.end(), bytes, bytes + sizeof fixed);
        commands.insert(commands.end(), 24, 7);
    }
    const std::uint16_t taken[] = {static_cast<std::uint16_t>(100 + copies)};
    const bool with_state = state.range(2) != 0;
    std::size_t charged = 0;
    for (auto _ : state) {
        const DatagramCommands read = with_state
                                          ? read_commands(commands, MAX_INBOUND_PACKET_BYTES, taken)
                                          : read_commands(commands, MAX_INBOUND_PACKET_BYTES);
        charged += read.sends;
        benchmark::DoNotOptimize(read);
    }
    state.counters["charged_per_datagram"] =
        benchmark::Counter(static_cast<double>(charged), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadDatagramCommands)
    ->ArgNames({"sends", "copies", "channel_state"})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({45, 0, 0})
    ->Args({45, 0, 1})
    ->Args({45, 45, 1});

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

// A flood of server-browser queries from one source against the game port's intercept, with a
// real ENet host so every admitted reply leaves through its socket. One iteration is one
// second of the flood: 1000 bare INFO requests, 1 ms apart on the handler's clock, against a
// server of 24 players. `share_of_each_tick` is the CPU the second's queries take as a share of
// each 60 Hz tick they are spread over (the queries of one second over that second);
// `replies_per_second` is what the source got back once its burst was spent.
#include <benchmark/benchmark.h>

#include <enet/enet.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/online/a2s_handler.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"

namespace kelvarn {
namespace {

constexpr int QUERIES_PER_SECOND = 1000;

void BM_QueryFloodFromOneSource(benchmark::State& state) {
    asio::io_context io;
    ServerConfig config;
    config.default_map = "no-such-map";
    KelvarnServer server(io.get_executor(), config);
    server.host = server._create_enet_host(test::free_udp_port(), 64);
    for (int id = 0; id < 24; ++id) {
        server.players.add(
            std::make_shared<Player>(id, "player" + std::to_string(id), retail::TEAM1, 0, nullptr));
    }
    double now = 0.0;
    A2SHandler handler(server, [&] { return now; });
    const std::vector<std::uint8_t> request{0xFF, 0xFF, 0xFF, 0xFF, 0x54};
    // A loopback port nobody reads: the replies are sent and dropped.
    const QuerySender source{htonl(0x7F000001), 9};
    std::uint64_t queries = 0;
    for (auto _ : state) {
        for (int i = 0; i < QUERIES_PER_SECOND; ++i) {
            now += 1.0 / QUERIES_PER_SECOND;
            handler.intercept(source, request);
        }
        queries += QUERIES_PER_SECOND;
    }
    const double replies = static_cast<double>(queries - handler.rate_limited);
    const double seconds = static_cast<double>(state.iterations());
    state.counters["share_of_each_tick"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["replies_per_second"] = (replies - handler.rate_limit.burst) / seconds;
    state.counters["limit_per_second"] = handler.rate_limit.per_second;
    enet_host_destroy(server.host);
    server.host = nullptr;
}
BENCHMARK(BM_QueryFloodFromOneSource)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

// A flood of server-browser queries from one source against the game port's intercept, with a
// real ENet host so every admitted reply leaves through its socket. One iteration is one
// second of the flood: 1000 bare INFO requests, 1 ms apart on the handler's clock, against a
// server of 24 players. `share_of_each_tick` is the CPU the second's queries take as a share of
// each 60 Hz tick they are spread over (the queries of one second over that second);
// `replies_per_second` is what the source got back once its burst was spent.
#include <benchmark/benchmark.h>

#include <enet/enet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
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

// Spoofed requests from `range(0)` rotating sources (40,000: more than the source table holds,
// so each is new when it comes back), `range(1)` a second on the handler's clock, in turn a bare
// INFO, an INFO without a challenge, a challenge request and an INFO with a guessed challenge; one
// iteration is one second of it. With `range(2)` 0 the sources are 127.2.0.0 upwards; otherwise
// they are spread over that many /24s as loadgen's query flood spreads them (the k-th in the /24
// k % prefixes, past 256 hosts a /24 from other ports). `core_share` is the share of one core
// the second's requests take, `ns_per_request` the same per request; `challenges_per_second`
// the challenge replies sent, `large_per_second` the larger ones.
void BM_QueryFloodFromRotatingSources(benchmark::State& state) {
    const auto PER_SECOND = static_cast<int>(state.range(1));
    asio::io_context io;
    ServerConfig config;
    config.default_map = "no-such-map";
    KelvarnServer server(io.get_executor(), config);
    server.host = server._create_enet_host(test::free_udp_port(), 64);
    double now = 0.0;
    A2SHandler handler(server, [&] { return now; });
    std::vector<std::uint8_t> info{0xFF, 0xFF, 0xFF, 0xFF, 0x54};
    const char query[] = "Source Engine Query";
    info.insert(info.end(), query, query + sizeof query);
    std::vector<std::uint8_t> guessed = info;
    for (std::uint8_t b : {0x78, 0x56, 0x34, 0x12}) guessed.push_back(b);
    const std::vector<std::vector<std::uint8_t>> requests{
        {0xFF, 0xFF, 0xFF, 0xFF, 0x54}, info, {0xFF, 0xFF, 0xFF, 0xFF, 0x57}, guessed};
    const auto sources = static_cast<std::uint64_t>(state.range(0));
    const auto prefixes = static_cast<std::uint64_t>(state.range(2));
    const auto source = [&](std::uint64_t k) -> std::pair<std::uint32_t, std::uint16_t> {
        if (prefixes == 0) return {0x7F020000u + static_cast<std::uint32_t>(k), 0};
        const auto network = static_cast<std::uint32_t>(0x200 + k % prefixes);
        const auto host = static_cast<std::uint32_t>((k / prefixes) % 256);
        return {0x7F000000u | (network << 8) | host,
                static_cast<std::uint16_t>(k / (prefixes * 256))};
    };
    // The replies reach a socket that never reads them, as a spoofer's victims' would: the
    // kernel queues and then drops them, with no port-unreachable answer to build.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    socklen_t length = sizeof bound;
    if (sink < 0 || ::bind(sink, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        state.SkipWithError("no socket for the replies");
        return;
    }
    const std::uint16_t reply_port = ntohs(bound.sin_port);
    std::uint64_t sent = 0;
    std::uint64_t large = 0;
    for (auto _ : state) {
        for (int i = 0; i < PER_SECOND; ++i, ++sent) {
            now += 1.0 / PER_SECOND;
            const auto [host, port] = source(sent % sources);
            const std::uint64_t before = handler.answered;
            const auto& request = requests[(sent + sent / sources) % requests.size()];
            handler.intercept({htonl(host), static_cast<std::uint16_t>(reply_port + port)},
                              request);
            if (handler.answered > before && request.size() == 5 && request[4] == 0x54) ++large;
        }
    }
    const double seconds = static_cast<double>(state.iterations());
    state.counters["core_share"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_request"] =
        benchmark::Counter(static_cast<double>(sent) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["large_per_second"] = static_cast<double>(large) / seconds;
    state.counters["challenges_per_second"] =
        static_cast<double>(handler.answered - large) / seconds;
    ::close(sink);
    enet_host_destroy(server.host);
    server.host = nullptr;
}
BENCHMARK(BM_QueryFloodFromRotatingSources)
    ->Args({40000, 30000, 0})
    ->Args({40000, 120000, 0})
    ->Args({4500, 150000, 0})
    ->Args({65000 * 256, 120000, 65000})
    ->Args({65000 * 256, 250000, 65000})
    ->Args({65000, 120000, 65000})
    ->Args({65000, 250000, 65000})
    ->Args({40000, 250000, 4})
    ->Unit(benchmark::kMillisecond);

// The check a spread flood meets once the budget of small replies ran out: an INFO without a
// challenge, each from a new sender in another of 65,000 /24s, counted among the recent senders
// and refused. `ns_per_request` is the handler's whole cost of one, decoding included.
void BM_SpreadRequestRefusedBySharedBudget(benchmark::State& state) {
    asio::io_context io;
    ServerConfig config;
    config.default_map = "no-such-map";
    KelvarnServer server(io.get_executor(), config);
    double now = 0.0;
    A2SHandler handler(server, [&] { return now; });
    handler.rate_limit.small_burst = 0.0;
    handler.rate_limit.small_per_second = 0.0;
    std::vector<std::uint8_t> info{0xFF, 0xFF, 0xFF, 0xFF, 0x54};
    const char query[] = "Source Engine Query";
    info.insert(info.end(), query, query + sizeof query);
    std::uint64_t k = 0;
    for (auto _ : state) {
        now += 1.0 / 250000;
        const auto network = static_cast<std::uint32_t>(0x200 + k % 65000);
        const auto host = static_cast<std::uint32_t>((k / 65000) % 256);
        handler.intercept({htonl(0x7F000000u | (network << 8) | host), 27005}, info);
        ++k;
    }
    state.counters["ns_per_request"] = benchmark::Counter(
        static_cast<double>(k) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["refused"] = static_cast<double>(handler.rate_limited);
}
BENCHMARK(BM_SpreadRequestRefusedBySharedBudget);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

// Join-and-leave churn against a live server on loopback: four clients at a time join as the
// retail client does, the server queues a burst of reliable packets to each (so every leave
// finds packets waiting behind ENet), and each leaves at once; for `range(0)` seconds. The
// counters say where the process's memory went: resident set before and after the churn, after
// a quiet second and after malloc_trim, and glibc's own count of what it holds (in use, and
// free but kept in its arenas) and how long malloc_trim took. The clients run in this process too,
// so the figures include theirs; they leave with the churn.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/base/heap_trim.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "support/joined_clients.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// glibc's heap: bytes in use, and bytes free but kept (in MiB).
std::pair<double, double> heap_mib() {
    const struct mallinfo2 info = mallinfo2();
    return {static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0,
            static_cast<double>(info.fordblks) / 1048576.0};
}

// The retail join up to the restock; false when a step did not come.
bool join(test::TestClient& client, int port, const std::string& name) {
    if (!client.connect(static_cast<std::uint16_t>(port))) return false;
    const std::vector<std::uint8_t> ticket{0x21, 0x42, 0x63};
    client.send_ticket(ticket);
    if (client.wait_for_packet(packets::InitialInfo::id, milliseconds(10000)) == nullptr)
        return false;
    client.send_packet(packets::MapDataValidation{});
    if (client.wait_for_packet(packets::SkyboxData::id, milliseconds(10000)) == nullptr)
        return false;
    packets::NewPlayerConnection request;
    request.team = 2;
    request.name = name;
    client.send_packet(request);
    return client.wait_for_packet(packets::Restock::id, milliseconds(10000)) != nullptr;
}

void BM_JoinAndLeaveChurn(benchmark::State& state) {
    ServerConfig config;
    config.maps_path = test::joined_clients_map().maps();
    config.default_map = test::JoinedClientsMap::NAME;
    config.auto_balance = false;
    test::LiveServer live(std::move(config));
    live.start();
    live.call([] { find_handler(0); });
    const int port = live.port();
    // One join first, so the figures start from a server that has served a client.
    {
        test::TestClient warm;
        join(warm, port, "warm");
        warm.disconnect();
    }
    std::this_thread::sleep_for(milliseconds(500));
    const double before = resident_mib();
    int joins = 0;
    int failed = 0;
    std::vector<std::uint8_t> body(1000, 7);
    body[0] = 200;
    for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(state.range(0));
        while (std::chrono::steady_clock::now() < until) {
            std::vector<std::unique_ptr<test::TestClient>> wave;
            for (int i = 0; i < 4; ++i) {
                auto client = std::make_unique<test::TestClient>();
                if (join(*client, port, "churn" + std::to_string(joins++ % 100)))
                    wave.push_back(std::move(client));
                else
                    ++failed;
            }
            live.call([&] {
                for (const auto& connection : live.server().connections)
                    for (int i = 0; i < 600; ++i) connection->send(body, true);
            });
            for (auto& client : wave) client->disconnect();
        }
    }
    const double churned = resident_mib();
    const auto [used_churned, kept_churned] = heap_mib();
    std::this_thread::sleep_for(milliseconds(1000));
    const double quiet = resident_mib();
    const auto connections = live.call([&] { return live.server().connections.size(); });
    const auto [used_quiet, kept_quiet] = heap_mib();
    const auto trim_began = std::chrono::steady_clock::now();
    malloc_trim(0);
    const double trim_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trim_began)
            .count();
    const double trimmed = resident_mib();
    const auto [used_trimmed, kept_trimmed] = heap_mib();
    live.stop();
    state.counters["joins"] = joins;
    state.counters["failed_joins"] = failed;
    state.counters["connections_left"] = static_cast<double>(connections);
    state.counters["rss_before_mib"] = before;
    state.counters["rss_churned_mib"] = churned;
    state.counters["rss_quiet_mib"] = quiet;
    state.counters["rss_trimmed_mib"] = trimmed;
    state.counters["trim_ms"] = trim_ms;
    state.counters["heap_used_quiet_mib"] = used_quiet;
    state.counters["heap_kept_quiet_mib"] = kept_quiet;
    state.counters["heap_used_trimmed_mib"] = used_trimmed;
    state.counters["heap_kept_trimmed_mib"] = kept_trimmed;
    (void)used_churned;
    (void)kept_churned;
}
BENCHMARK(BM_JoinAndLeaveChurn)->Arg(60)->Arg(180)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvarn

namespace kelvarn {
namespace {

// A heap of `range(0)` MiB left free between blocks still in use, as a departed fragment bomber
// or a wave of leavers leaves it, then trimmed: inline on the calling thread as the server did
// (range(1) 0), or by the HeapTrimmer (1). The calling thread stands in for the game loop: it
// allocates and frees as a turn does meanwhile, and `longest_stall_ms` is its longest wait on
// one of them, `stall_budget_share` that wait as a share of the 16.7 ms step; `trim_ms` is how
// long the trim took.
void BM_TrimOfALargeHeap(benchmark::State& state) {
    const auto mib = static_cast<std::size_t>(state.range(0));
    const bool on_thread = state.range(1) != 0;
    constexpr std::size_t BLOCK = 4000;
    double longest = 0.0;
    double trim_ms = 0.0;
    for (auto _ : state) {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < mib * (1 << 20) / BLOCK; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(BLOCK)));
            std::memset(blocks.back(), 1, BLOCK);
        }
        // One block in fifty stays, so glibc keeps the holes.
        for (std::size_t i = 0; i < blocks.size(); ++i)
            if (i % 50 != 0) std::free(blocks[i]);
        using Clock = std::chrono::steady_clock;
        const auto began = Clock::now();
        if (!on_thread) {
            malloc_trim(0);
            longest = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            trim_ms = longest;
        } else {
            HeapTrimmer trimmer;
            trimmer.on_window(1);
            trimmer.on_window(2);
            const auto asked = Clock::now();
            trimmer.on_window(2);
            longest = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            std::optional<std::size_t> returned;
            while (!(returned = trimmer.take_result())) {
                const auto at = Clock::now();
                void* turn = std::malloc(200);
                void* large = std::malloc(5000);
                std::free(large);
                std::free(turn);
                longest = std::max(
                    longest, std::chrono::duration<double, std::milli>(Clock::now() - at).count());
            }
            trim_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        }
        for (std::size_t i = 0; i < blocks.size(); i += 50) std::free(blocks[i]);
        malloc_trim(0);
    }
    state.counters["longest_stall_ms"] = longest;
    state.counters["stall_budget_share"] = longest / (1000.0 / 60.0);
    state.counters["trim_ms"] = trim_ms;
}
BENCHMARK(BM_TrimOfALargeHeap)
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

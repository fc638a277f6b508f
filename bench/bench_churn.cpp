// Join-and-leave churn against a live server on loopback: four clients at a time join as the
// retail client does, the server queues a burst of reliable packets to each (so every leave
// finds packets waiting behind ENet), and each leaves at once; for `range(0)` seconds. The
// counters say where the process's memory went: resident set before and after the churn, after
// a quiet second and after malloc_trim, and glibc's own count of what it holds (in use, and
// free but kept in its arenas) and how long malloc_trim took. The clients run in this process too,
// so the figures include theirs; they leave with the churn.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

BENCHMARK_MAIN();

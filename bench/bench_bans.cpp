// What one change of a full ban list costs the game loop (the list is changed on the loop and its
// file written beside it), and what reading and writing the file of a full list costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_budget.h"
#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"
#include "server/host/simulation_runtime.h"
#include "server/moderation/ban_manager.h"
#include "support/live_server.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

BanManager::Bans ban_list(std::int64_t size) {
    BanManager::Bans list;
    for (std::int64_t i = 0; i < size; ++i) {
        list.emplace_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                              "." + std::to_string(i % 256),
                          BanEntry{"Name" + std::to_string(i), "reason", 0.0});
    }
    return list;
}

void BM_BanChangeWithAFullList(benchmark::State& state) {
    test::TempDir dir;
    dir.write("bans.json", format_ban_file(ban_list(state.range(0))));
    BanManager bans(dir / "bans.json");
    for (auto _ : state) {
        bans.add("192.0.2.1", "Late", "spam", 0);  // a ban and an unban: two changes
        bans.remove("192.0.2.1");
    }
    state.counters["tick_fraction"] = bench::budget_fraction(state);
}
BENCHMARK(BM_BanChangeWithAFullList)->Arg(1000)->Arg(9999)->Unit(benchmark::kMillisecond);

// What the loop waits for in a burst of console bans and unbans: 200 bans, then 200 unbans,
// back to back as the console runs queued commands, beside a list of `range(0)` bans. With
// `range(1)`, every sync of the writer thread (its journal rewrites) takes that many more
// milliseconds, a slow disk for the writer; the loop's own sync of each ban stays the disk's.
// `longest_change_ms` and `p99_change_ms` are the loop's longest and 99th-percentile wait for
// one change, against the 16.7 ms tick.
void BM_ConsoleBanBurst(benchmark::State& state) {
    test::TempDir dir;
    dir.write("bans.json", format_ban_file(ban_list(state.range(0))));
    BanManager bans(dir / "bans.json");
    const auto loop = std::this_thread::get_id();
    const auto slow = std::chrono::milliseconds(state.range(1));
    bans.sync_journal = [loop, slow](int fd) {
        if (std::this_thread::get_id() != loop) std::this_thread::sleep_for(slow);
        return ::fdatasync(fd);
    };
    std::vector<double> waits;
    for (auto _ : state) {
        for (int i = 0; i < 400; ++i) {
            const std::string key = "192.0.2." + std::to_string(i % 200);
            const auto started = std::chrono::steady_clock::now();
            if (i < 200) {
                bans.add(key, "Late", "spam", 0);
            } else {
                bans.remove(key);
            }
            waits.push_back(std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - started)
                                .count());
        }
        bans.flush();
    }
    std::sort(waits.begin(), waits.end());
    state.counters["longest_change_ms"] = waits.back();
    state.counters["p99_change_ms"] = waits[waits.size() * 99 / 100];
}
BENCHMARK(BM_ConsoleBanBurst)
    ->Args({1000, 0})
    ->Args({1000, 50})
    ->Args({9800, 50})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// How long a running server's loop (the generated map, no players) is held while it makes 200
// bans and then 200 unbans in a burst, the calls the console's `ban` and `unban` make, with every
// journal sync of the writer thread slowed by `range(0)` ms: another thread hands the loop an
// empty task every millisecond for two seconds from the burst's start, and the counters are the
// p50, p99 and longest wait of those tasks in ms (a stalled loop delays its steps as long), and
// the longest whole turn.
void BM_BanBurstOnALiveServer(benchmark::State& state) {
    test::TempDir dir;
    ServerConfig config;
    config.default_map = "no-such-map";
    config.bans_path = (dir / "bans.json").string();
    config.log_console = false;
    test::LiveServer live(std::move(config), dir.path() / "logs");
    live.start();
    const auto slow = std::chrono::milliseconds(state.range(0));
    live.call([&] {
        const auto loop = std::this_thread::get_id();
        live.server().ban_manager->sync_journal = [loop, slow](int fd) {
            if (std::this_thread::get_id() != loop) std::this_thread::sleep_for(slow);
            return ::fdatasync(fd);
        };
    });
    using Clock = std::chrono::steady_clock;
    std::vector<double> waits;
    std::vector<double> turns;
    for (auto _ : state) {
        live.call([&] { live.server().metrics->reset_timing_samples(); });
        const auto started = Clock::now();
        std::thread probe([&] {
            while (Clock::now() < started + std::chrono::seconds(2)) {
                const auto asked = Clock::now();
                live.call([] {});
                waits.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int i = 0; i < 400; ++i) {
            live.call([&] {
                BanManager& bans = *live.server().ban_manager;
                const std::string key = "198.51.100." + std::to_string(i % 200);
                if (i < 200) {
                    bans.add(key, "Player" + std::to_string(i), "Banned by admin");
                } else {
                    bans.remove(key);
                }
            });
        }
        probe.join();
        live.call([&] {
            const RuntimeMetrics& metrics = *live.server().metrics;
            const auto found = metrics.subsystem_samples_ms.find(SimulationRuntime::TURN_SERIES);
            if (found != metrics.subsystem_samples_ms.end()) turns = found->second.sorted();
        });
    }
    live.server().ban_manager->flush();
    live.stop();
    if (waits.empty() || turns.empty()) {
        state.SkipWithError("nothing measured");
        return;
    }
    std::sort(waits.begin(), waits.end());
    state.counters["loop_wait_p50_ms"] = waits[waits.size() / 2];
    state.counters["loop_wait_p99_ms"] = waits[waits.size() * 99 / 100];
    state.counters["loop_wait_max_ms"] = waits.back();
    state.counters["turn_max_ms"] = turns.back();
}
BENCHMARK(BM_BanBurstOnALiveServer)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

// The writer thread formats the whole list for every change it writes.
void BM_BanFileWrite(benchmark::State& state) {
    const BanManager::Bans list = ban_list(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(format_ban_file(list));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BanFileWrite)
    ->Arg(1000)
    ->Arg(static_cast<std::int64_t>(MAX_BANS))
    ->Unit(benchmark::kMillisecond);

// Start-up reads the whole file before the server takes its first player.
void BM_BanFileRead(benchmark::State& state) {
    const std::string text = format_ban_file(ban_list(state.range(0)));
    for (auto _ : state) {
        const auto bans = parse_ban_file(text);
        if (!bans || bans->size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("the list did not read back whole");
        benchmark::DoNotOptimize(bans);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BanFileRead)
    ->Arg(1000)
    ->Arg(static_cast<std::int64_t>(MAX_BANS))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

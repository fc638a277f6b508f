// What one change of a full ban list costs the game loop: the list is changed on the loop and its
// file written beside it.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_budget.h"
#include "server/moderation/ban_manager.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

void BM_BanChangeWithAFullList(benchmark::State& state) {
    test::TempDir dir;
    std::vector<std::pair<std::string, BanEntry>> list;
    for (int i = 0; i < state.range(0); ++i) {
        list.emplace_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                              "." + std::to_string(i % 256),
                          BanEntry{"Name" + std::to_string(i), "reason", 0.0});
    }
    dir.write("bans.json", format_ban_file(list));
    BanManager bans(dir / "bans.json");
    for (auto _ : state) {
        bans.add("192.0.2.1", "Late", "spam", 0);  // a ban and an unban: two changes
        bans.remove("192.0.2.1");
    }
    state.counters["tick_fraction"] = bench::budget_fraction(state);
}
BENCHMARK(BM_BanChangeWithAFullList)->Arg(1000)->Arg(9999)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

// The bot director's share of a 60 Hz tick with 32 bots: perception publishing, intent intake
// and motors, then the whole fixed step with those bots walking. Perception is paced as the
// live server paces it: each tick a sixth of the bots (10 Hz at 60 Hz) is due a frame. Last,
// the roster a map change joins in one turn: 31 bots beside 32 humans.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"
#include "hill_server.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

void run(asio::io_context& io, asio::awaitable<void> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
    io.restart();
}

struct BotServer {
    explicit BotServer(int count) : server(io.get_executor(), make_config(count)) {
        server.world_manager->load_map(server.config.default_map);
        server.mode = modes::get_mode_class("tdm")->create(server);
        run(io, server.mode->on_mode_start());
        server.bots = std::make_unique<bots::BotDirector>(server);
        run(io, server.bots->start(count));
        // One human for the bots of the other side to walk to.
        human = std::make_shared<Player>(63, "human", retail::TEAM1, 6, nullptr);
        human->spawn(256.0, 256.0, 60.0);
        server.players.add(human);
        server.teams.at(retail::TEAM1).add_player(human.get());
    }

    static ServerConfig make_config(int count) {
        ServerConfig config;
        config.default_map = "bench-missing-map";  // the flat map
        config.max_players = 64;
        config.bots.population_mode = "admin";
        config.bots.max_bots = count;
        return config;
    }

    // Makes the sixth of the bots whose turn it is due a frame this tick.
    void pace(std::int64_t tick) {
        for (auto& [id, runtime] : server.bots->_runtime)
            if ((id + tick) % 6 == 0) runtime->next_perception_at = 0.0;
    }

    asio::io_context io;
    KelvarnServer server;
    PlayerPtr human;
};

void BM_BotDirectorTick(benchmark::State& state) {
    BotServer bench(static_cast<int>(state.range(0)));
    std::int64_t tick = 0;
    for (auto _ : state) {
        bench.pace(++tick);
        run(bench.io, bench.server.bots->update(bench.server.tick_interval));
    }
    state.counters["budget_fraction"] = budget_fraction(state);
    state.counters["bots"] = static_cast<double>(bench.server.bots->bots.size());
    state.counters["intents_dropped"] =
        static_cast<double>(bench.server.bots->status().dropped_intents);
}
BENCHMARK(BM_BotDirectorTick)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_FixedStepWithBots(benchmark::State& state) {
    BotServer bench(static_cast<int>(state.range(0)));
    std::int64_t tick = 0;
    for (auto _ : state) {
        bench.pace(++tick);
        ++bench.server.loop_count;
        run(bench.io, bench.server.simulation_runtime.step());
    }
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_FixedStepWithBots)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_RefillBotRoster(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    asio::io_context io;
    ServerConfig config = BotServer::make_config(count);
    KelvarnServer server(io.get_executor(), config);
    server.world_manager->load_map(server.config.default_map);
    server.mode = modes::get_mode_class("tdm")->create(server);
    run(io, server.mode->on_mode_start());
    server.bots = std::make_unique<bots::BotDirector>(server);
    run(io, server.bots->start(0));
    // Humans whose names the bots' are checked against, lookalikes and suffixed ones among them.
    std::vector<PlayerPtr> humans;
    for (int i = 0; i < 63 - count; ++i) {
        const std::string name = i % 3 == 0   ? "Player~" + std::to_string(i + 2)
                                 : i % 3 == 1 ? "xX_Sn1per_" + std::to_string(i) + "_Xx"
                                              : "\u0421\u0430mper" + std::to_string(i);
        auto human = std::make_shared<Player>(count + i, name, retail::TEAM1, 6, nullptr);
        server.players.add(human);
        server.teams.at(retail::TEAM1).add_player(human.get());
        humans.push_back(std::move(human));
    }
    for (auto _ : state) {
        run(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) co_await server.bots->add_bot();
        }());
        state.PauseTiming();
        run(io, [&]() -> asio::awaitable<void> {
            for (const PlayerPtr& bot : std::vector<PlayerPtr>(server.bots->bots))
                co_await server.bots->remove_bot(bot, true, false);
        }());
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
    state.counters["players"] = static_cast<double>(humans.size()) + count;
    run(io, server.bots->close());
}
BENCHMARK(BM_RefillBotRoster)->Arg(31)->Unit(benchmark::kMicrosecond);

// What one piece of loop work costs: the loop's time in its handlers while `work` runs (the
// waits between them left out), and the longest single handler, the longest stretch the loop ran
// without a turn in between.
struct LoopStretches {
    double work_seconds = 0.0;
    double longest_seconds = 0.0;
    int stretches = 0;
};

LoopStretches run_in_stretches(asio::io_context& io, asio::awaitable<void> work) {
    using Clock = std::chrono::steady_clock;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&done](std::exception_ptr) { done = true; });
    LoopStretches out;
    while (!done) {
        const auto started = Clock::now();
        if (io.poll_one() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        out.work_seconds += seconds;
        out.longest_seconds = std::max(out.longest_seconds, seconds);
        ++out.stretches;
    }
    io.restart();
    return out;
}

// The roster a map change joins on the hill map, on a freshly loaded world as the rollover
// installs it: no human is in the game yet, so every bot spawns against the bots already back on
// the other side, and the world's lazily read caches start cold. The time is the loop's work
// (its waits between batches left out); `longest_stretch_us` is the longest piece of it.
void BM_RefillBotRosterAfterMapChange(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    bench::HillServer hill;
    KelvarnServer& server = hill.server;
    server.config.max_players = 64;
    server.config.bots.population_mode = "admin";
    server.config.bots.max_bots = count;
    server.mode = modes::get_mode_class("tdm")->create(server);
    run(hill.io, server.mode->on_mode_start());
    server.bots = std::make_unique<bots::BotDirector>(server);
    run(hill.io, server.bots->start(count));
    double longest = 0.0;  // summed over the iterations
    int stretches = 0;
    for (auto _ : state) {
        run(hill.io, server.bots->prepare_for_game_transition());
        auto fresh = std::make_unique<world::WorldManager>(server.config);
        fresh->load_map("hills");
        std::swap(server.world_manager, fresh);
        const LoopStretches rebind =
            run_in_stretches(hill.io, server.bots->rebind_after_match_transition());
        state.SetIterationTime(rebind.work_seconds);
        longest += rebind.longest_seconds;
        stretches = rebind.stretches;
        fresh.reset();
    }
    state.counters["longest_stretch_us"] =
        benchmark::Counter(longest * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["stretches"] = stretches;
    state.counters["bots"] = static_cast<double>(server.bots->bots.size());
    run(hill.io, server.bots->close());
}
BENCHMARK(BM_RefillBotRosterAfterMapChange)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

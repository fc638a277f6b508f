// The publishing and commit costs of 32 bots per tick against the director's perception share
// of its main-thread budget (55 % of main_thread_budget_ms, 0.4125 ms with the defaults):
// one tick of frame publishing from a warm cache with every bot due (also among 64 players,
// filled by the worker or on the loop, and the worker's side of it), a steady tick with a sixth
// of them due, and one tick of intents, motors for every bot and the commit of one converged
// shot; and the gameplay thread's side of handing a period's frames to a running worker thread.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/thread_supervisor.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

void run(asio::io_context& io, asio::awaitable<void> work) {
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
    io.restart();
}

// A thread worker whose frames the director fills on the loop, as every frame was once.
class LoopFilledSupervisor : public bots::AIThreadSupervisor {
  public:
    bool fills_frames_from_cache() const override { return false; }
};

struct SensesServer {
    explicit SensesServer(int count, int humans = 0,
                          std::unique_ptr<bots::WorkerSupervisor> supervisor = nullptr)
        : server(io.get_executor(), make_config(count)) {
        server.world_manager->load_map(server.config.default_map);
        server.mode = modes::get_mode_class("tdm")->create(server);
        run(io, server.mode->on_mode_start());
        // Humans without a peer, spread over the map so that each cohort is a different cut.
        for (int i = 0; i < humans; ++i) {
            const int team = i % 2 != 0 ? retail::TEAM1 : retail::TEAM2;
            auto player = std::make_shared<Player>(40 + i, "h" + std::to_string(i), team,
                                                   retail::RIFLE_TOOL, nullptr);
            server.players.add(player);
            player->spawn(64.5 + 11.0 * i, 100.5 + 7.0 * (i % 9), 40.0);
        }
        server.bots = std::make_unique<bots::BotDirector>(server, std::move(supervisor));
        run(io, server.bots->start(count));
    }

    static ServerConfig make_config(int count) {
        ServerConfig config;
        config.default_map = "bench-missing-map";  // the flat map
        config.max_players = 64;
        config.bots.population_mode = "admin";
        config.bots.max_bots = count;
        // Serve every due bot: the figure is the whole cost, not what the budget lets through.
        config.bots.main_thread_budget_ms = 1000.0;
        return config;
    }

    asio::io_context io;
    KelvarnServer server;
};

void BM_PublishFramesFor32Bots(benchmark::State& state) {
    SensesServer bench(static_cast<int>(state.range(0)));
    bots::BotDirector& director = *bench.server.bots;
    double now = monotonic_seconds() + 100.0;
    while (director._publish_due_perception(now)) {
    }
    const std::int64_t first_frame = director._frame_id;
    for (auto _ : state) {
        for (auto& [id, runtime] : director._runtime) runtime->next_perception_at = 0.0;
        director._perception_cache_until = now + 1.0;  // publish from the warm cache only
        benchmark::DoNotOptimize(director._publish_due_perception(now));
    }
    state.counters["bots"] = static_cast<double>(director.bots.size());
    state.counters["frames_per_tick"] = static_cast<double>(director._frame_id - first_frame) /
                                        static_cast<double>(state.iterations());
    state.counters["perception_share"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.75e-3 * bots::PERCEPTION_PUBLISH_BUDGET_SHARE,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishFramesFor32Bots)->Arg(32)->Unit(benchmark::kMicrosecond);

// One tick of frame publishing for 32 bots among 64 players, where each frame is its observer's
// cut of 32: with the thread worker filling its frames (the default), and with the director
// filling them on the loop.
void publish_among_64(benchmark::State& state, std::unique_ptr<bots::WorkerSupervisor> supervisor) {
    SensesServer bench(32, 32, std::move(supervisor));
    bots::BotDirector& director = *bench.server.bots;
    const double now = monotonic_seconds() + 100.0;
    while (director._publish_due_perception(now)) {
    }
    const std::int64_t first_frame = director._frame_id;
    for (auto _ : state) {
        for (auto& [id, runtime] : director._runtime) runtime->next_perception_at = 0.0;
        director._perception_cache_until = now + 1.0;
        benchmark::DoNotOptimize(director._publish_due_perception(now));
    }
    state.counters["players"] = static_cast<double>(director._perception->players.size());
    state.counters["frames_per_tick"] = static_cast<double>(director._frame_id - first_frame) /
                                        static_cast<double>(state.iterations());
}

void BM_PublishFramesFor32BotsAmong64Players(benchmark::State& state) {
    publish_among_64(state, nullptr);
}
BENCHMARK(BM_PublishFramesFor32BotsAmong64Players)->Unit(benchmark::kMicrosecond);

void BM_PublishLoopFilledFramesFor32BotsAmong64Players(benchmark::State& state) {
    publish_among_64(state, std::make_unique<LoopFilledSupervisor>());
}
BENCHMARK(BM_PublishLoopFilledFramesFor32BotsAmong64Players)->Unit(benchmark::kMicrosecond);

// The worker's side of the same period: filling the 32 frames that carry only the cache.
void BM_WorkerFillsFramesFor32BotsAmong64Players(benchmark::State& state) {
    SensesServer bench(32, 32);
    bots::BotDirector& director = *bench.server.bots;
    const double now = monotonic_seconds() + 100.0;
    while (director._publish_due_perception(now)) {
    }
    std::vector<bots::Shared<bots::PerceptionFrame>> period;
    for (auto& [id, runtime] : director._runtime) {
        auto frame = std::make_shared<bots::PerceptionFrame>();
        frame->observer_id = id;
        frame->cache = director._perception;
        period.push_back(std::move(frame));
    }
    for (auto _ : state) {
        for (const auto& frame : period)
            benchmark::DoNotOptimize(bots::filled_perception_frame(frame));
    }
}
BENCHMARK(BM_WorkerFillsFramesFor32BotsAmong64Players)->Unit(benchmark::kMicrosecond);

// The last tick of a perception rebuild, which snapshots every entity and, past 192 of them,
// ranks them by their distance to the live players: 32 bots and 32 humans among N crates.
void BM_RebuildLastTickAmongEntities(benchmark::State& state) {
    SensesServer bench(32, 32);
    bots::BotDirector& director = *bench.server.bots;
    bench.server.entity_registry.clear();
    for (int i = 0; i < state.range(0); ++i)
        bench.server.entity_registry.place(5, 20.5 + (i * 7) % 470, 20.5 + (i * 13) % 470, 60);
    double now = monotonic_seconds() + 100.0;
    for (auto _ : state) {
        state.PauseTiming();
        now += 1.0;  // a stale rank cache, as every half second
        director._perception_cache_until = 0.0;
        director._publish_due_perception(now);
        while (director._perception_build_index + bots::PERCEPTION_SNAPSHOT_BATCH <
               director._perception_build_players.size())
            director._publish_due_perception(now);
        state.ResumeTiming();
        benchmark::DoNotOptimize(director._publish_due_perception(now));
    }
    state.counters["entities_kept"] = static_cast<double>(director._perception->entities.size());
}
BENCHMARK(BM_RebuildLastTickAmongEntities)
    ->Arg(32)
    ->Arg(512)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

// The steady tick of the same roster: at the default 10 frames per second per bot and 60 ticks
// per second about a sixth of the bots are due in each tick (six of 32), in rotation.
void BM_PublishSteadyTickFor32Bots(benchmark::State& state) {
    SensesServer bench(static_cast<int>(state.range(0)));
    bots::BotDirector& director = *bench.server.bots;
    double now = monotonic_seconds() + 100.0;
    while (director._publish_due_perception(now)) {
    }
    std::vector<bots::RuntimeBot*> roster;
    for (auto& [id, runtime] : director._runtime) roster.push_back(runtime.get());
    std::size_t next = 0;
    for (auto _ : state) {
        for (auto* runtime : roster) runtime->next_perception_at = now + 1.0;
        for (int i = 0; i < 6; ++i) roster[next++ % roster.size()]->next_perception_at = 0.0;
        director._perception_cache_until = now + 1.0;
        benchmark::DoNotOptimize(director._publish_due_perception(now));
    }
    state.counters["perception_share"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.75e-3 * bots::PERCEPTION_PUBLISH_BUDGET_SHARE,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishSteadyTickFor32Bots)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_IntentsMotorsAndCommitFor32Bots(benchmark::State& state) {
    SensesServer bench(static_cast<int>(state.range(0)));
    bots::BotDirector& director = *bench.server.bots;
    std::int64_t frame = 1000;
    for (auto _ : state) {
        const double now = monotonic_seconds();
        // Every bot gets a fresh walking intent with a visible enemy and a shot to converge.
        for (auto& [id, runtime] : director._runtime) {
            auto intent = std::make_shared<bots::BotIntent>();
            intent->bot_id = id;
            intent->bot_generation = runtime->generation;
            intent->frame_id = ++frame;
            intent->map_epoch = director._map_epoch;
            intent->mode_epoch = director._mode_epoch;
            intent->topology_version = director._topology_version;
            intent->created_at = now;
            intent->expires_at = now + 0.4;
            intent->movement.direction = {1.0, 0.0, 0.0};
            intent->look = bots::LookIntent{
                {runtime->player->x + 10.0, runtime->player->y, runtime->player->eye_z},
                true,
                -1,
                0,
                0.0};
            intent->action.kind = bots::BotActionKind::FIRE;
            runtime->intent = intent;
        }
        for (auto& [id, runtime] : director._runtime) director._apply_motor(*runtime, now, 0.1);
        benchmark::DoNotOptimize(director.drain_actions(1));
    }
    state.counters["bots"] = static_cast<double>(director.bots.size());
    state.counters["perception_share"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.75e-3 * bots::PERCEPTION_PUBLISH_BUDGET_SHARE,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IntentsMotorsAndCommitFor32Bots)->Arg(32)->Unit(benchmark::kMicrosecond);

// One perception period of 32 bots (32 frames of 32 players) submitted to a running worker
// thread that takes, answers and frees batches beside it, as the director's publishing step does
// it. Time per period; the counter is the slowest single submission, where a worker holding the
// shared lock, or preempting the submitter when it wakes, shows. Pinned to one core (taskset) the
// worker shares the submitter's core, as it may when the scheduler wakes it there.
void BM_SubmitFramesToARunningWorker(benchmark::State& state) {
    const int bots = static_cast<int>(state.range(0));
    bots::AIThreadSupervisor supervisor;
    auto map = std::make_shared<bots::MapSnapshot>();
    map->map_epoch = 1;
    map->mode_id = "tdm";
    map->map_name = "empty";
    supervisor.start(map);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!supervisor.status().running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bots::PerceptionFrame model;
    model.map_epoch = 1;
    model.mode_epoch = 1;
    model.mode_id = "tdm";
    for (int id = 0; id < bots; ++id) {
        bots::PlayerSnapshot player;
        player.player_id = id;
        player.generation = 1;
        player.alive = player.spawned = true;
        player.position = {100.0 + id, 200.0, 40.0};
        player.loadout = {2, 3, 1, 0};
        player.weapon_ammo = {{2, 10, 50}};
        model.players.push_back(player);
    }
    std::int64_t frame_id = 0;
    double worst_us = 0.0;
    std::vector<std::shared_ptr<bots::PerceptionFrame>> period(static_cast<std::size_t>(bots));
    for (auto _ : state) {
        state.PauseTiming();
        for (int bot = 0; bot < bots; ++bot) {
            auto frame = std::make_shared<bots::PerceptionFrame>(model);
            frame->frame_id = ++frame_id;
            frame->observer_id = bot;
            frame->observer_generation = 1;
            period[static_cast<std::size_t>(bot)] = std::move(frame);
        }
        state.ResumeTiming();
        for (auto& frame : period) {
            const auto started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(supervisor.submit_frame(std::move(frame)));
            worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
        }
        benchmark::DoNotOptimize(supervisor.drain_intents(1000));
    }
    supervisor.close();
    state.counters["worst_submit_us"] = worst_us;
    state.counters["perception_share"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 0.75e-3 * bots::PERCEPTION_PUBLISH_BUDGET_SHARE,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SubmitFramesToARunningWorker)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

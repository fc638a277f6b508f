// One tick of the players stage for walking humans: the tick's ClientData arrivals, then the
// per-tick input consumption and one movement step each, as a fraction of the 16.7 ms budget
// of a 60 Hz tick; the same arrivals through the ClientData handler, with its rate, conduct and
// tool checks. Also the release of a finished game's roster, freed at once or a few a tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "server/combat/combat_scores.h"
#include "server/combat/lag_compensation.h"
#include "server/handlers/movement_handlers.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/players/class_selection.h"
#include "server/players/escape_watch.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_enums.h"

#include "bench_budget.h"

namespace kelvarn {
namespace {

using bench::budget_fraction;

// A server on the flat map.
struct FlatServer {
    asio::io_context io;
    ServerConfig config;
    KelvarnServer server{io.get_executor(), config};
    std::vector<std::unique_ptr<Connection>> connections;
    FlatServer() { server.world_manager->load_map("bench-missing-map"); }

    // `count` connected players with rifles in an 8 x 8 grid, 6 blocks apart, standing on the
    // flat ground; soldiers carry the class's loadout, the others none.
    std::vector<PlayerPtr> add_walkers(int count, bool soldiers) {
        std::vector<PlayerPtr> players;
        for (int id = 0; id < count; ++id) {
            connections.push_back(std::make_unique<Connection>(server, nullptr));
            auto player = std::make_shared<Player>(id, "walker" + std::to_string(id),
                                                   id % 2 ? retail::TEAM2 : retail::TEAM1,
                                                   retail::RIFLE_TOOL, connections.back().get());
            server.players.add(player);
            if (soldiers) {
                player->apply_class_selection(
                    normalize_server_selection(server.config, retail::CLASS_SOLDIER));
            }
            player->spawn(200.5 + 6.0 * (id % 8), 200.5 + 6.0 * (id / 8),
                          world::FLAT_MAP_GROUND_Z - 2.25);
            players.push_back(std::move(player));
        }
        return players;
    }
};

// Each player's sprinting frame `label`, then the loop count moves on. Each body turns slowly,
// so it walks in circles and stays on the map.
void record_walking_frames(const std::vector<PlayerPtr>& players, std::int64_t label,
                           KelvarnServer& server) {
    MovementFlags walking = IDLE_INPUT_FLAGS;
    walking[MOVE_UP] = true;
    walking[MOVE_SPRINT] = true;
    for (const auto& player : players) {
        const double heading = 0.02 * static_cast<double>(label) + player->id;
        player->record_input_frame(label, walking, {std::cos(heading), std::sin(heading), 0.0},
                                   ActionFlags{}, server.loop_count);
    }
    ++server.loop_count;
}

void BM_PlayersTick(benchmark::State& state) {
    FlatServer flat;
    KelvarnServer& server = flat.server;
    const std::vector<PlayerPtr> players =
        flat.add_walkers(static_cast<int>(state.range(0)), false);
    std::int64_t label = 0;
    const auto tick = [&] {
        record_walking_frames(players, ++label, server);
        for (const auto& player : players) player->simulate_tick(server.tick_interval);
    };
    for (auto _ : state) tick();
    state.counters["budget_fraction"] = budget_fraction(state);

    // Shows that the bodies really walk: mean horizontal distance of one more tick.
    std::vector<Vec3> before;
    for (const auto& player : players) before.push_back(player->position());
    tick();
    double walked = 0.0;
    for (std::size_t i = 0; i < players.size(); ++i) {
        walked += std::hypot(players[i]->x - before[i][0], players[i]->y - before[i][1]);
    }
    state.counters["step_blocks"] = players.empty() ? 0.0 : walked / players.size();
}
BENCHMARK(BM_PlayersTick)->Arg(64)->Unit(benchmark::kMicrosecond);

// The players stage of the step as the loop runs it for walking humans: each frame's arrival,
// then per player the step, the profile and round statistics. With `range(1)` set, a 32 MB
// sweep off the clock leaves the caches as the network service between two ticks does, so
// the time counts the players' cold memory.
void BM_PlayersStage(benchmark::State& state) {
    FlatServer flat;
    KelvarnServer& server = flat.server;
    const std::vector<PlayerPtr> players =
        flat.add_walkers(static_cast<int>(state.range(0)), false);
    const bool cold = state.range(1) != 0;
    std::vector<std::uint64_t> sweep(cold ? (32u << 20) / sizeof(std::uint64_t) : 0);
    std::int64_t label = 0;
    std::uint64_t swept = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            for (auto& word : sweep) swept += ++word;
            state.ResumeTiming();
        }
        record_walking_frames(players, ++label, server);
        for (const auto& player : players) {
            player->simulate_tick(server.tick_interval);
            profile_stats::tick(player.get(), &server, server.tick_interval);
            combat_scores::round_tick(*player, &server, server.tick_interval);
        }
    }
    benchmark::DoNotOptimize(swept);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_PlayersStage)->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMicrosecond);

// One ClientData frame from each of `range(0)` walking soldiers through the handler, as the
// in-game queue hands a tick's arrivals to it; the step that consumes them is off the clock.
void BM_ClientDataArrivals(benchmark::State& state) {
    FlatServer flat;
    KelvarnServer& server = flat.server;
    const auto count = static_cast<int>(state.range(0));
    const std::vector<PlayerPtr> players = flat.add_walkers(count, true);
    std::int32_t label = 0;
    std::uint64_t applied = 0;
    const auto arrivals = [&]() -> asio::awaitable<void> {
        for (const auto& player : players) {
            packets::ClientData packet;
            packet.loop_count = label;
            packet.tool_id = player->loadout.front();  // held, so the tool check passes
            packet.up = packet.sprint = true;
            const double heading = 0.02 * static_cast<double>(label) + player->id;
            packet.o_x = static_cast<float>(std::cos(heading));
            packet.o_y = static_cast<float>(std::sin(heading));
            co_await handle_client_data(server, player, packet);
        }
    };
    for (auto _ : state) {
        ++label;
        asio::co_spawn(flat.io, arrivals(), asio::detached);
        flat.io.run();
        flat.io.restart();
        state.PauseTiming();
        ++server.loop_count;
        for (const auto& player : players) {
            applied += player->input_history.size();
            player->simulate_tick(server.tick_interval);
        }
        state.ResumeTiming();
    }
    state.counters["budget_fraction"] = budget_fraction(state);
    // Shows that the frames really reach the buffer, one per player per tick, and that none
    // was refused its tool.
    state.counters["frames_per_player"] =
        static_cast<double>(applied) /
        static_cast<double>(std::max<std::int64_t>(1, state.iterations()) * count);
    std::int64_t refused = 0;
    for (const auto& player : players) refused += player->rejected_tool_updates;
    state.counters["tools_refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ClientDataArrivals)->Arg(64)->Unit(benchmark::kMicrosecond);

// Frees `range(0)` players that played a few seconds (full input, eye and hitbox histories):
// all of them when `range(1)` is 0, else one tick's share of the escape watch's release.
void BM_PlayerRosterRelease(benchmark::State& state) {
    FlatServer flat;
    KelvarnServer& server = flat.server;
    const auto count = static_cast<int>(state.range(0));
    const std::size_t freed =
        state.range(1) == 0 ? static_cast<std::size_t>(count)
                            : std::min<std::size_t>(count, escape_watch::RETIRED_RELEASES_PER_TICK);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int id = 0; id < count; ++id)
        connections.push_back(std::make_unique<Connection>(server, nullptr));
    MovementFlags walking = IDLE_INPUT_FLAGS;
    walking[MOVE_UP] = true;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PlayerPtr> players;
        for (int id = 0; id < count; ++id) {
            auto player = std::make_shared<Player>(id, "walker" + std::to_string(id),
                                                   id % 2 ? retail::TEAM2 : retail::TEAM1, 6,
                                                   connections[id].get());
            player->spawn(200.5 + 6.0 * (id % 8), 200.5 + 6.0 * (id / 8),
                          world::FLAT_MAP_GROUND_Z - 2.25);
            players.push_back(std::move(player));
        }
        for (std::int64_t label = 1; label <= 180; ++label) {
            for (const auto& player : players) {
                const double heading = 0.02 * static_cast<double>(label) + player->id;
                player->record_input_frame(label + 200, walking,
                                           {std::cos(heading), std::sin(heading), 0.0},
                                           ActionFlags{}, label);
                player->simulate_tick(server.tick_interval);
                lag_compensation::record_player(*player, label);
            }
        }
        std::vector<PlayerPtr> timed(players.end() - static_cast<std::ptrdiff_t>(freed),
                                     players.end());
        players.clear();  // the rest of the roster waits for later ticks
        state.ResumeTiming();
        timed.clear();
        benchmark::ClobberMemory();
    }
    state.counters["freed"] = static_cast<double>(freed);
    state.counters["budget_fraction"] = budget_fraction(state);
}
BENCHMARK(BM_PlayerRosterRelease)
    ->Args({94, 0})
    ->Args({94, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

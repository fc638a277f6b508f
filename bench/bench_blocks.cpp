// One 64-cell block line on the flat map, from the packet to the committed cells: validation
// (reach, sight, support walk, cadence, charge), the mutation queue's pass and the commit with
// every packet it builds (the builder's echo and colour pins, one BlockBuildColored per cell and
// the observers' BlockManagerState rows). The two in-game connections have no peer, so packets
// are built and checked but not framed or sent. The cells are cleared between iterations
// outside the timing. "tick_percent" is one line's time in per cent of the 16.7 ms tick of 60 Hz.
// Also a terrain repair send tick: one batch of damaged, painted cells to 63 settled clients.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"

namespace {

using namespace kelvarn;

constexpr double TICK_SECONDS = 1.0 / 60.0;
constexpr int AIR_Z = world::FLAT_MAP_GROUND_Z - 1;
constexpr int FIRST_X = 101, LAST_X = 164, ROW_Y = 100;

struct FlatBuildServer {
    FlatBuildServer() {
        server.world_manager->load_map("missing");
        builder = join(0, retail::TEAM1);
        observer = join(1, retail::TEAM2);
        builder->spawn(100.5, 100.5, world::FLAT_MAP_GROUND_Z - 2.25);
        observer->spawn(300.5, 300.5, world::FLAT_MAP_GROUND_Z - 2.25);
        builder->set_tool(retail::BLOCK_TOOL, true);
    }

    PlayerPtr join(int id, int team) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        connection->in_game = true;
        server.connections.add(connection);
        server.players.add(player);
        server.teams.at(team).add_player(player.get());
        return player;
    }

    asio::io_context io;
    KelvarnServer server{io.get_executor(), ServerConfig{}};
    PlayerPtr builder;
    PlayerPtr observer;
};

void BM_BlockLineCommit64(benchmark::State& state) {
    FlatBuildServer flat;
    KelvarnServer& server = flat.server;
    Player& builder = *flat.builder;
    CombatSystem& combat = get_combat_system(server);
    packets::BlockLine line;
    line.x1 = FIRST_X;
    line.x2 = LAST_X;
    line.y1 = line.y2 = ROW_Y;
    line.z1 = line.z2 = AIR_Z;
    std::int32_t label = 0;
    std::int64_t built = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int x = FIRST_X; x <= LAST_X; ++x)
            server.world_manager->set_block(x, ROW_Y, AIR_Z, false);
        builder.blocks = 64;
        // Labels a build interval apart, each one already simulated.
        label += 6;
        line.loop_count = label;
        builder._input_newest_label = label;
        builder.last_applied_input_loop = label;
        server._mode_events.clear();
        state.ResumeTiming();

        const bool queued = combat.handle_block_line(builder, line);
        const std::size_t committed = server.world_mutations->commit_ready();
        benchmark::DoNotOptimize(queued);
        built += static_cast<std::int64_t>(committed);
    }
    if (built != static_cast<std::int64_t>(state.iterations()) ||
        !server.world_manager->get_solid(LAST_X, ROW_Y, AIR_Z)) {
        state.SkipWithError("a line was not committed");
    }
    if (server.terrain_repair->pending_count() != 0) state.SkipWithError("a cell was refused");
    state.counters["tick_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * TICK_SECONDS / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BlockLineCommit64);

// One send tick of the terrain repair: a full batch of prediction repairs, each a built cell
// with its own colour, damaged once, to 63 settled clients. The connections have no peer, so
// the time is the encoding of every client's packets.
void BM_TerrainRepairSend(benchmark::State& state) {
    FlatBuildServer flat;
    KelvarnServer& server = flat.server;
    server.config.terrain_repair_delay_ticks = 1;
    server.config.terrain_repair_interval_ticks = 1;
    for (int id = 2; id < 64; ++id) flat.join(id, id % 2 ? retail::TEAM2 : retail::TEAM1);
    const int batch = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(server.config.terrain_repair_batch_limit, 64)));
    std::vector<RepairCell> cells;
    for (int i = 0; i < batch; ++i) {
        const int x = FIRST_X + i;
        server.world_manager->set_block(x, ROW_Y, AIR_Z, true, 0x203040u + i, 9.0);
        server.world_manager->apply_block_damage(x, ROW_Y, AIR_Z, 2.0);
        cells.push_back({x, ROW_Y, AIR_Z});
    }
    std::size_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.terrain_repair->record_cells(cells);
        server.loop_count += 1;
        state.ResumeTiming();
        sent += server.terrain_repair->tick();
    }
    if (sent != static_cast<std::size_t>(state.iterations()) * cells.size())
        state.SkipWithError("a batch was not sent");
    state.counters["tick_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * TICK_SECONDS / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TerrainRepairSend);

}  // namespace

BENCHMARK_MAIN();

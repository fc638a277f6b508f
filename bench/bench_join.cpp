// A retail client's join on loopback, from ENet connect to its first life (the Restock of its
// spawn), against a real server with a full 512 x 512 map: once with the whole map streamed
// ("full", or "auto" with a stale checksum) and once with "auto" and a matching checksum, when
// no chunk goes out. The loop's ticks during the join show the chunks never stall it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/lzf.h"
#include "server/session/map_stream.h"
#include "server/session/roster_catch_up.h"
#include "server/world/block_state.h"
#include "server/world/world_manager.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/state_packets.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// Rolling hills with a colour per column and scattered overhangs: a map whose columns compress
// about as well as a played one.
class BenchMap {
  public:
    BenchMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                const int top =
                    150 + static_cast<int>(30.0 * std::sin(x / 23.0) + 20.0 * std::cos(y / 17.0));
                const auto shade = static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF);
                const auto green = static_cast<std::uint32_t>(x & 0xFF);
                const auto blue = static_cast<std::uint32_t>(y & 0xFF);
                writer.fill_column(x, y, top, 0xFF000000u | shade << 16 | green << 8 | blue);
                if ((x * 31 + y * 17) % 11 == 0) writer.set(x, y, top - 6, 0xFF808080u);
            }
        }
        writer.write(dir.path() / "maps" / "benchmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

const BenchMap& bench_map() {
    static const BenchMap map;
    return map;
}

void BM_JoinToFirstLife(benchmark::State& state, const char* sync_mode, bool matching_crc) {
    ServerConfig config;
    config.maps_path = bench_map().maps();
    config.default_map = "benchmap";
    config.map_sync_mode = sync_mode;
    test::LiveServer live(std::move(config));
    live.start();
    const std::uint32_t crc =
        live.call([&] { return live.server().world_manager->map_file_crc(); });
    const std::vector<std::uint8_t> ticket = {0x10, 0x20, 0x30, 0x40};

    std::int64_t chunks = 0;
    std::int64_t ticks = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const std::int64_t ticks_before = live.call([&] { return live.server().loop_count; });
        const auto started = std::chrono::steady_clock::now();
        test::TestClient client;
        if (!client.connect(static_cast<std::uint16_t>(live.port()))) {
            state.SkipWithError("connect failed");
            break;
        }
        client.send_ticket(ticket);
        if (client.wait_for_packet(packets::InitialInfo::id) == nullptr) {
            state.SkipWithError("no InitialInfo");
            break;
        }
        packets::MapDataValidation validation;
        validation.crc = matching_crc ? static_cast<std::int32_t>(crc) : 0;
        client.send_packet(validation);
        if (client.wait_for_packet(packets::SkyboxData::id, milliseconds(30000)) == nullptr) {
            state.SkipWithError("no SkyboxData");
            break;
        }
        packets::NewPlayerConnection join;
        join.team = 2;
        join.name = "Bencher";
        client.send_packet(join);
        if (client.wait_for_packet(packets::Restock::id) == nullptr) {
            state.SkipWithError("no first life");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
        seconds += took.count();
        ticks += live.call([&] { return live.server().loop_count; }) - ticks_before;
        for (const auto& packet : client.packets())
            chunks += packet.id() == packets::MapSyncChunk::id;

        client.disconnect();
        test::eventually([&] { return live.call([&] { return live.server().players.empty(); }); });
    }
    live.stop();
    const auto joins = static_cast<double>(state.iterations());
    state.counters["chunks_per_join"] = joins > 0 ? static_cast<double>(chunks) / joins : 0.0;
    // Ticks the loop ran during the joins over the ticks 60 Hz owes in that time; 1 means the
    // transfer never held the loop up.
    state.counters["tick_ratio"] =
        seconds > 0 ? static_cast<double>(ticks) / (seconds * 60.0) : 0.0;
}

BENCHMARK_CAPTURE(BM_JoinToFirstLife, full, "full", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_JoinToFirstLife, auto_stale_crc, "auto", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_JoinToFirstLife, auto_matching_crc, "auto", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The block health reveal of one joiner without its sends: the ledger's rows (about 1,700 user
// rows, 300 damaged rows, shade pins and hit replays of a fought-over map) encoded and framed.
// With argument 1 the ledger takes a hit before each reveal, as in play, so every reveal also
// builds the rows; with 0 the joiners share one build.
void BM_BlockStateReveal(benchmark::State& state) {
    const bool changing = state.range(0) != 0;
    ServerConfig config;
    config.maps_path = bench_map().maps();
    world::WorldManager wm(config);
    wm.load_map("benchmap");
    auto top = [&](int x, int y) {
        for (int z = 0; z < 240; ++z)
            if (wm.get_solid(x, y, z)) return z;
        return 239;
    };
    for (int i = 0; i < 1700; ++i) {
        const int x = 20 + (i % 200) * 2;
        const int y = 20 + (i / 200) * 9;
        const int z = top(x, y) - 1;
        wm.set_block(x, y, z, true, i % 9 == 0 ? 0 : 0x406080u + i, 9.0);
        if (i % 6 == 0) wm.apply_block_damage(x, y, z, 1.25);
        if (i % 12 == 0) wm.apply_block_damage(x, y, z, 0.5);
    }
    for (int i = 0; i < 300; ++i) {
        const int x = 30 + (i % 60) * 7;
        const int y = 300 + (i / 60) * 11;
        wm.apply_block_damage(x, y, top(x, y), i % 2 == 0 ? 2.0 : 1.0);
        if (i % 3 == 0) wm.apply_block_damage(x, y, top(x, y), 1.0);
    }
    std::size_t rows = 0;
    std::size_t packets = 0;
    std::vector<std::uint8_t> framed;
    for (auto _ : state) {
        if (changing) wm.apply_block_damage(30, 300, top(30, 300), 0.25);
        packets = 0;
        // What the reveal hands each connection: every body framed as it is made.
        rows =
            for_each_block_reveal_packet(wm, 128, 1000, 7, [&](std::span<const std::uint8_t> body) {
                framed.clear();
                framed.push_back(PACKET_PREFIX);
                lzf_compress_into(body, framed);
                benchmark::DoNotOptimize(framed.data());
                ++packets;
            });
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_BlockStateReveal)
    ->ArgName("ledger_changing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The ledger of a wave at a minute of a 32-player match (the tail scenario's): about 2,500 user
// rows, 3,000 damaged rows, 160 shade pins and 2,200 hit replays.
void fight_over(world::WorldManager& wm) {
    auto top = [&](int x, int y) {
        for (int z = 0; z < 240; ++z)
            if (wm.get_solid(x, y, z)) return z;
        return 239;
    };
    for (int i = 0; i < 2500; ++i) {
        const int x = 20 + (i % 250) * 2;
        const int y = 20 + (i / 250) * 9;
        const int z = top(x, y) - 1;
        wm.set_block(x, y, z, true, i % 9 == 0 ? 0 : 0x406080u + i, 9.0);
        if (i % 5 == 0) wm.apply_block_damage(x, y, z, 1.25);
    }
    for (int i = 0; i < 3000; ++i) {
        const int x = 21 + (i % 250) * 2;
        const int y = 200 + (i / 250) * 7;
        wm.apply_block_damage(x, y, top(x, y), i % 2 == 0 ? 2.0 : 1.0);
    }
    for (int i = 0; i < 2000; ++i) {
        const int x = 20 + (i % 250) * 2;
        const int y = 300 + (i / 250) * 7;
        const int z = top(x, y);
        wm.set_block(x, y, z, true, 0);
        wm.apply_block_damage(x, y, z, 1.0);
    }
}

// The block reveal's rows for the first joiner after `range(0)` cells of the fought-over ledger
// changed since the last reveal: what the first joining turn of a wave pays for the minute of
// digging and shooting before it.
void BM_RevealAfterPlay(benchmark::State& state) {
    ServerConfig config;
    config.maps_path = bench_map().maps();
    world::WorldManager wm(config);
    wm.load_map("benchmap");
    fight_over(wm);
    benchmark::DoNotOptimize(wm.block_reveal());
    const auto changes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // The same columns every time, so the ledger keeps its size: each of them is hit or
        // dug one cell deeper.
        for (int k = 0; k < changes; ++k) {
            const int x = 16 + (k * 13) % 480;
            const int y = 16 + (k * 7 / 480 * 5 + k) % 480;
            int z = 0;
            while (z < 239 && !wm.get_solid(x, y, z)) ++z;
            if (k % 4 == 0) {
                wm.destroy_blocks({{x, y, z}});
            } else {
                wm.apply_block_damage(x, y, z, 0.5);
            }
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(wm.block_reveal());
    }
}
BENCHMARK(BM_RevealAfterPlay)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond);

// Joiners loaded over loopback and admitted to their first life on a live server whose map is
// the fought-over ledger above: the connections a wave's reveals serve. False, with the state
// skipped, when a join does not get through.
struct AdmittedJoiners {
    std::vector<std::unique_ptr<test::TestClient>> clients;
    std::vector<std::shared_ptr<Connection>> connections;
};

bool admit_joiners(benchmark::State& state, test::LiveServer& live, int count,
                   AdmittedJoiners& joiners) {
    const std::uint32_t crc =
        live.call([&] { return live.server().world_manager->map_file_crc(); });
    live.call([&] {
        fight_over(*live.server().world_manager);
        live.server().map_stream->world_installed();
    });
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<test::TestClient>();
        if (!client->connect(static_cast<std::uint16_t>(live.port()))) {
            state.SkipWithError("connect failed");
            return false;
        }
        const std::vector<std::uint8_t> ticket = {0x10, 0x20, 0x30, static_cast<std::uint8_t>(i)};
        client->send_ticket(ticket);
        if (client->wait_for_packet(packets::InitialInfo::id, milliseconds(20000)) == nullptr) {
            state.SkipWithError("no InitialInfo");
            return false;
        }
        packets::MapDataValidation validation;
        validation.crc = static_cast<std::int32_t>(crc);
        client->send_packet(validation);
        if (client->wait_for_packet(packets::SkyboxData::id, milliseconds(30000)) == nullptr) {
            state.SkipWithError("no SkyboxData");
            return false;
        }
        const std::string suffix = ":" + std::to_string(client->local_port());
        auto connection = live.call([&] {
            for (const auto& c : live.server().connections)
                if (c->address().ends_with(suffix)) return c;
            return std::shared_ptr<Connection>();
        });
        live.call([&] { live.server().mark_map_snapshot_complete(*connection); });
        packets::NewPlayerConnection join;
        join.team = 2;
        join.name = "Wave" + std::to_string(i);
        client->send_packet(join);
        if (client->wait_for_packet(packets::Restock::id, milliseconds(20000)) == nullptr) {
            state.SkipWithError("no first life");
            return false;
        }
        joiners.connections.push_back(connection);
        joiners.clients.push_back(std::move(client));
    }
    return true;
}

ServerConfig live_bench_config() {
    ServerConfig config;
    config.maps_path = bench_map().maps();
    config.default_map = "benchmap";
    config.map_sync_mode = "auto";
    return config;
}

// One joiner's whole reveal (reveal_world_to) on the loop of a live server, with the fought-over
// ledger above and four joiners loaded and admitted on loopback: the wave's reveal turn as the
// loop pays it, sends to ENet included. The clients drain between iterations, untimed. With
// argument 1 the ledger changes between two reveals, as it does in play.
void BM_WaveReveal(benchmark::State& state) {
    const bool changing = state.range(0) != 0;
    test::LiveServer live(live_bench_config());
    live.start();
    constexpr int JOINERS = 4;
    AdmittedJoiners admitted;
    if (!admit_joiners(state, live, JOINERS, admitted)) return;
    auto& clients = admitted.clients;
    auto& joiners = admitted.connections;
    std::size_t next = 0;
    std::int64_t packets_sent = 0;
    for (auto _ : state) {
        Connection& connection = *joiners[next];
        const auto [seconds, sent] = live.call([&] {
            KelvarnServer& server = live.server();
            // Play between two reveals: one more hit on the ledger.
            if (changing) {
                world::WorldManager& wm = *server.world_manager;
                int z = 0;
                while (z < 239 && !wm.get_solid(21, 200, z)) ++z;
                wm.apply_block_damage(21, 200, z, 0.25);
            }
            // A fresh turn's budget: the reveal runs however much the last one overdrew.
            server._reveal_budget_turn = -1;
            server._reveal_budget_left = 0;
            const std::int64_t before = connection.reliable_send_index;
            const auto started = std::chrono::steady_clock::now();
            const bool done = reveal_world_to(server, connection);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            return std::pair<double, std::int64_t>(done ? took.count() : -1.0,
                                                   connection.reliable_send_index - before);
        });
        if (seconds < 0) {
            state.SkipWithError("reveal incomplete");
            break;
        }
        state.SetIterationTime(seconds);
        packets_sent = sent;
        for (auto& client : clients) client->pump(milliseconds(1));
        clients[next]->pump(milliseconds(30));
        clients[next]->take_packets();
        next = (next + 1) % joiners.size();
    }
    state.counters["packets"] = static_cast<double>(packets_sent);
    clients.clear();
    live.stop();
}
BENCHMARK(BM_WaveReveal)
    ->ArgName("ledger_changing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

// The terrain catch-up of one admitted joiner owing `range(0)` cells changed since its snapshot,
// as play changes them: half dug out of the surface (an exact removal each) and half built on
// it in colour (the build, its paint and its health row). The same columns every time, dug and
// built back in turn, so the map keeps its shape. With `sends` 1 the whole replay is timed, its
// sends to ENet included; with 0 only the making of the cells' packets.
void BM_TerrainCatchUp(benchmark::State& state) {
    const bool sends = state.range(1) != 0;
    test::LiveServer live(live_bench_config());
    live.start();
    AdmittedJoiners admitted;
    if (!admit_joiners(state, live, 1, admitted)) return;
    Connection& connection = *admitted.connections.front();
    const auto cells = static_cast<int>(state.range(0));
    std::int64_t packets_sent = 0;
    int round = 0;
    for (auto _ : state) {
        const auto [seconds, sent] = live.call([&] {
            KelvarnServer& server = live.server();
            world::WorldManager& wm = *server.world_manager;
            const std::uint64_t pin = server.pin_map_journals();
            for (int k = 0; k < cells; ++k) {
                const int x = 40 + (k % 200) * 2;
                const int y = 60 + (k / 200) * 3;
                int z = 0;
                while (z < 239 && !wm.get_solid(x, y, z)) ++z;
                if ((k + round) % 2 == 0) {
                    wm.destroy_blocks({{x, y, z}});
                } else {
                    wm.set_block(x, y, z - 1, true, 0x406080u + static_cast<std::uint32_t>(k), 9.0);
                }
            }
            server.mark_map_snapshot_complete(connection, server.map_journal_pin(pin));
            server.unpin_map_journals(pin);
            if (!sends) {
                std::vector<KelvarnServer::MapCell> owed;
                for (const auto& [sequence, cell] : server._map_cell_journal)
                    if (sequence > *connection.map_cell_watermark) owed.push_back(cell);
                std::int64_t made = 0;
                const auto started = std::chrono::steady_clock::now();
                for (const auto& cell : owed) {
                    const auto packets = server.canonical_packets(cell, connection.player->id);
                    benchmark::DoNotOptimize(packets.data());
                    made += static_cast<std::int64_t>(packets.size());
                }
                const std::chrono::duration<double> took =
                    std::chrono::steady_clock::now() - started;
                server.replay_map_mutations(connection);  // the joiner is current again
                return std::pair<double, std::int64_t>(took.count(), made);
            }
            const std::int64_t before = connection.reliable_send_index;
            const auto started = std::chrono::steady_clock::now();
            server.replay_map_mutations(connection);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            return std::pair<double, std::int64_t>(took.count(),
                                                   connection.reliable_send_index - before);
        });
        state.SetIterationTime(seconds);
        packets_sent = sent;
        ++round;
        admitted.clients.front()->pump(milliseconds(30));
        admitted.clients.front()->take_packets();
    }
    state.counters["packets"] = static_cast<double>(packets_sent);
    state.counters["per_cell"] =
        benchmark::Counter(static_cast<double>(cells) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    admitted.clients.clear();
    live.stop();
}
BENCHMARK(BM_TerrainCatchUp)
    ->ArgNames({"cells", "sends"})
    ->ArgsProduct({{640, 1280, 4096}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

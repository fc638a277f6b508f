// Clients that take the map and stay in the team and class menus, sending their ticket again
// every 25 s, on loopback against a real server with idle kicks after 40 s: how many are still
// there after 95 s, when the first and the last was ended, with which reason, and whether any
// was warned first. The server and the readers share the process; pin it with taskset.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/packets/join_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int READERS = 6;
constexpr auto TICKET_AGAIN = 25s;
// The watch spans more than two idle limits of 40 s and takes in three repeated tickets, at 25, 50
// and 75 s. Since 25 s is shorter than the limit, a server that counted a ticket as activity would
// never see a reader idle for 40 s.
constexpr auto WATCHED = 95s;

// Counts over all packets the client holds, so a caller notices a new arrival by comparing with an
// earlier count.
std::size_t count_of(const test::TestClient& client, int id) {
    return static_cast<std::size_t>(
        std::count_if(client.packets().begin(), client.packets().end(),
                      [id](const auto& packet) { return packet.id() == id; }));
}

void BM_MenuReaders(benchmark::State& state) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "maps");
    test::VxlWriter writer(512, 240);
    writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
    writer.write(dir.path() / "maps" / "flat.vxl");
    ServerConfig config;
    config.maps_path = (dir.path() / "maps").string();
    config.default_map = "flat";
    config.log_console = false;
    // All readers come from loopback and so share one address; both limits stay well above their
    // number so that neither decides who gets in.
    config.max_connections_per_address = 64;
    config.max_joining_per_address = 64;
    config.conduct.afk_kick_seconds = static_cast<double>(state.range(0));
    test::LiveServer live(std::move(config));
    live.start();
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    for (auto _ : state) {
        std::vector<std::unique_ptr<test::TestClient>> readers;
        for (int i = 0; i < READERS; ++i) {
            readers.push_back(std::make_unique<test::TestClient>());
            // A reader that fails to connect stays in the vector, which keeps index i in step with
            // infos and ended below.
            if (!readers.back()->connect(static_cast<std::uint16_t>(live.port()))) continue;
            readers.back()->send_ticket(ticket);
        }
        for (const auto& reader : readers)
            if (reader->wait_for_packet(packets::InitialInfo::id) != nullptr)
                reader->send_packet(packets::MapDataValidation{});
        int in_menus = 0;
        // Counts the readers that got SkyboxData within the wait, so the counter shows whether the
        // joins worked before the idle watch begins.
        for (const auto& reader : readers)
            in_menus += reader->wait_for_packet(packets::SkyboxData::id, 30s) != nullptr;
        const auto began = Clock::now();
        // Starts at 1 for the InitialInfo of the join. When a repeated ticket brings another, the
        // count of 2 exceeds it and the map is confirmed again.
        std::vector<std::size_t> infos(READERS, 1);
        std::vector<std::optional<double>> ended(READERS);
        auto next_ticket = began + TICKET_AGAIN;
        int tickets = 0;
        while (Clock::now() - began < WATCHED) {
            // Decided once per pass, so every reader still connected sends its ticket in the same
            // round.
            const bool again = Clock::now() >= next_ticket;
            if (again) {
                // Stepping from the previous due time keeps the tickets on the 25 s grid instead
                // of drifting with the length of each pass.
                next_ticket += TICKET_AGAIN;
                ++tickets;
            }
            for (int i = 0; i < READERS; ++i) {
                auto& reader = *readers[i];
                // Keeps the first recorded end; without the skip each later pass would overwrite
                // it.
                if (ended[i]) continue;
                if (again && reader.connected()) reader.send_ticket(ticket);
                reader.pump(0ms);
                if (count_of(reader, packets::InitialInfo::id) > infos[i]) {
                    infos[i] = count_of(reader, packets::InitialInfo::id);
                    reader.send_packet(packets::MapDataValidation{});
                }
                if (!reader.connected())
                    ended[i] = std::chrono::duration<double>(Clock::now() - began).count();
            }
            // Sets the pace of the passes, so an end time is recorded up to about 20 ms late.
            std::this_thread::sleep_for(20ms);
        }
        int stayed = 0;
        int warned = 0;
        double first = 0.0;
        double last = 0.0;
        std::int64_t reason = -1;
        for (int i = 0; i < READERS; ++i) {
            // Adds up messages rather than readers: one reader warned twice counts as two.
            for (const auto& packet : readers[i]->packets())
                if (packet.id() == packets::ChatMessage::id &&
                    test::decode<packets::ChatMessage>(packet).value.starts_with("You are AFK"))
                    ++warned;
            if (!ended[i]) {
                ++stayed;
                continue;
            }
            // Zero stands for no end seen yet. Ends at 41.2 and then 40.8 give 40.8, and zero
            // remains if everyone stayed.
            first = first == 0.0 ? *ended[i] : std::min(first, *ended[i]);
            last = std::max(last, *ended[i]);
            // The highest-numbered ended reader with a reason wins, not the latest to end; -1
            // means none gave one.
            if (readers[i]->disconnect_reason()) reason = *readers[i]->disconnect_reason();
        }
        state.counters["in_menus"] = in_menus;
        state.counters["stayed"] = stayed;
        state.counters["tickets_again"] = tickets;
        state.counters["warned"] = warned;
        state.counters["first_end_s"] = first;
        state.counters["last_end_s"] = last;
        state.counters["reason"] = static_cast<double>(reason);
    }
    live.stop();
}

// The idle limit of the row.
BENCHMARK(BM_MenuReaders)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

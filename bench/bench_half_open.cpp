// Joins at once while connects are half-open, on loopback against a real server: many clients
// from one address or many, clients whose acknowledgement of the server's reply comes 100 or
// 300 ms late or that service their link once a 16 ms frame, under spoofed CONNECT datagrams at a
// steady rate from the clients' own address or from 64 others. Reports how many of the clients
// were admitted ("joined" of "clients") and how long the last took. The server, the clients and
// the spoofer share the process; pin it with taskset to load one core.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "support/live_server.h"
#include "support/raw_datagrams.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Clients = std::vector<std::unique_ptr<test::TestClient>>;

class SmallMap {
  public:
    SmallMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.remove(0, 0, 200);
        writer.write(dir.path() / "maps" / "flat.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

// Spoofed CONNECTs at `rate` a second from `sources` in turn, each address from a socket of its
// own, until stopped.
class Spoofer {
  public:
    Spoofer(int port, int rate, const std::vector<std::string>& sources) {
        if (rate <= 0) return;
        for (const std::string& source : sources) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            sockets_.push_back(fd);
        }
        thread_ = std::thread([this, port, rate] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            std::mt19937 random(92);
            const auto began = Clock::now();
            std::uint64_t sent = 0;
            std::size_t next = 0;
            while (!stop_) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
                const auto due = static_cast<std::uint64_t>(elapsed * rate);
                for (; sent < due; ++sent) {
                    const test::RawBytes bytes = test::raw_connect(random(), 168);
                    ::sendto(sockets_[next++ % sockets_.size()], bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
                std::this_thread::sleep_for(1ms);
            }
            sent_ = sent;
        });
    }
    ~Spoofer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : sockets_) ::close(fd);
    }
    std::uint64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_;
    }

  private:
    std::vector<int> sockets_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::uint64_t sent_ = 0;
};

bool all_until(const Clients& clients, const std::function<bool(test::TestClient&)>& done,
               std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        bool all = true;
        for (const auto& client : clients) {
            client->pump(0ms);
            all = all && done(*client);
        }
        if (all) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool has(test::TestClient& client, int id) {
    for (const auto& packet : client.packets())
        if (packet.id() == id) return true;
    return false;
}

// The clients (connecting already) through the join at once, as the retail client goes; how
// many were admitted.
int join_all(const Clients& clients, const std::string& prefix) {
    const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
    all_until(
        clients, [](test::TestClient& client) { return client.connected(); }, 15s);
    for (const auto& client : clients)
        if (client->connected()) client->send_ticket(ticket);
    all_until(
        clients, [](test::TestClient& c) { return has(c, packets::InitialInfo::id); }, 15s);
    for (const auto& client : clients)
        if (has(*client, packets::InitialInfo::id))
            client->send_packet(packets::MapDataValidation{});
    all_until(
        clients, [](test::TestClient& c) { return has(c, packets::SkyboxData::id); }, 30s);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!has(*clients[i], packets::SkyboxData::id)) continue;
        packets::NewPlayerConnection request;
        request.team = 2;
        request.name = prefix + std::to_string(i);
        clients[i]->send_packet(request);
    }
    all_until(
        clients, [](test::TestClient& c) { return has(c, packets::Restock::id); }, 15s);
    int joined = 0;
    for (const auto& client : clients)
        joined += client->connected() && has(*client, packets::Restock::id);
    return joined;
}

enum class Service { continuous, frame_paced, late_100, late_300 };

struct Case {
    int clients;
    bool one_address;
    int beside;  // players already in before the joiners come
    Service service;
    int spoof_rate;
    bool own_address;  // spoofs from the clients' address, else from 64 others
};

void BM_HalfOpenJoins(benchmark::State& state, Case c) {
    static SmallMap map;
    ServerConfig config;
    config.maps_path = map.maps();
    config.default_map = "flat";
    config.auto_balance = false;
    config.max_players = 64;
    config.max_connections = 64;
    // The guide's advice for a LAN behind one address.
    config.max_joining_per_address = 64;
    config.max_connections_per_address = 64;
    config.log_console = false;
    test::LiveServer live(std::move(config));
    live.start();
    std::vector<std::string> many;
    for (int i = 0; i < 64; ++i) many.push_back("127.0.1." + std::to_string(1 + i));
    int round = 0;
    int joined_total = 0;
    int asked_total = 0;
    double longest = 0.0;
    double spoofed = 0.0;
    double spoofed_seconds = 0.0;
    Clients beside;
    for (int i = 0; i < c.beside; ++i) beside.push_back(std::make_unique<test::TestClient>());
    for (const auto& client : beside)
        client->start_connect(static_cast<std::uint16_t>(live.port()));
    join_all(beside, "B");
    for (auto _ : state) {
        Spoofer spoofer(live.port(), c.spoof_rate,
                        c.own_address ? std::vector<std::string>{"127.0.0.1"} : many);
        // The flood fills what it can before the clients come.
        std::this_thread::sleep_for(c.spoof_rate > 0 ? 1000ms : 0ms);
        Clients clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::make_unique<test::TestClient>(
                true, c.one_address ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i)));
            if (c.service == Service::frame_paced) clients.back()->pace(16ms);
        }
        const auto began = Clock::now();
        for (const auto& client : clients)
            client->start_connect(static_cast<std::uint16_t>(live.port()));
        if (c.service == Service::late_100) std::this_thread::sleep_for(100ms);
        if (c.service == Service::late_300) std::this_thread::sleep_for(300ms);
        const int joined = join_all(clients, "R" + std::to_string(++round) + "_");
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - began).count());
        spoofed += static_cast<double>(spoofer.stop());
        spoofed_seconds += std::chrono::duration<double>(Clock::now() - began).count() + 1.0;
        joined_total += joined;
        asked_total += c.clients;
        for (const auto& client : clients) client->disconnect();
        const auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline && live.call([&] {
            return live.server().connections.size();
        }) > static_cast<std::size_t>(c.beside)) {
            for (const auto& client : beside) client->pump(0ms);
            std::this_thread::sleep_for(5ms);
        }
    }
    state.counters["joined"] = joined_total;
    state.counters["clients"] = asked_total;
    state.counters["seconds"] = longest;
    // The rate the spoofer reached, over the flood's whole time.
    if (spoofed_seconds > 0) state.counters["spoofed_per_s"] = spoofed / spoofed_seconds;
#ifdef HALF_OPEN_DEBUG  // the server's own counts of half-open peers given up and told
    state.counters["given_up"] =
        live.call([&] { return live.server().metrics->given_up_half_open; });
    state.counters["told"] = live.call([&] { return live.server().metrics->told_given_up; });
    state.counters["half_open"] = live.call([&] { return live.server()._half_open_peers.held(); });
#endif
    live.stop();
}

constexpr auto C = Service::continuous;
constexpr auto P = Service::frame_paced;
constexpr auto L1 = Service::late_100;
constexpr auto L3 = Service::late_300;

#define HALF_OPEN_CASE(name, rounds, ...)                        \
    BENCHMARK_CAPTURE(BM_HalfOpenJoins, name, Case{__VA_ARGS__}) \
        ->Iterations(rounds)                                     \
        ->Unit(benchmark::kMillisecond)                          \
        ->UseRealTime()

// The joins of the table: at once, from one address or many, beside a player.
HALF_OPEN_CASE(lan24_one_address, 3, 24, true, 0, C, 0, false);
HALF_OPEN_CASE(at_once16_one_address, 8, 16, true, 0, C, 0, false);
HALF_OPEN_CASE(at_once63_beside_one, 1, 63, true, 1, C, 0, false);
HALF_OPEN_CASE(at_once24_24_addresses, 6, 24, false, 0, C, 0, false);
// Twenty joiners at once under spoofed CONNECTs: frame-paced, 100 and 300 ms late.
HALF_OPEN_CASE(paced_own_1000, 1, 20, true, 0, P, 1000, true);
HALF_OPEN_CASE(late100_own_1000, 1, 20, true, 0, L1, 1000, true);
HALF_OPEN_CASE(late300_own_1000, 1, 20, true, 0, L3, 1000, true);
HALF_OPEN_CASE(paced_own_5000, 1, 20, true, 0, P, 5000, true);
HALF_OPEN_CASE(late300_own_5000, 1, 20, true, 0, L3, 5000, true);
HALF_OPEN_CASE(late300_own_7000, 1, 20, true, 0, L3, 7000, true);
HALF_OPEN_CASE(late300_own_10000, 1, 20, true, 0, L3, 10000, true);
HALF_OPEN_CASE(paced_own_20000, 1, 20, true, 0, P, 20000, true);
HALF_OPEN_CASE(paced_own_50000, 1, 20, true, 0, P, 50000, true);
HALF_OPEN_CASE(paced_64_5000, 1, 20, true, 0, P, 5000, false);
HALF_OPEN_CASE(late100_64_5000, 1, 20, true, 0, L1, 5000, false);
HALF_OPEN_CASE(late300_64_5000, 1, 20, true, 0, L3, 5000, false);
HALF_OPEN_CASE(paced_64_20000, 1, 20, true, 0, P, 20000, false);
HALF_OPEN_CASE(late100_64_20000, 1, 20, true, 0, L1, 20000, false);
HALF_OPEN_CASE(late300_64_20000, 1, 20, true, 0, L3, 20000, false);
HALF_OPEN_CASE(late300_64_50000, 1, 20, true, 0, L3, 50000, false);
HALF_OPEN_CASE(late300_64_100000, 1, 20, true, 0, L3, 100000, false);

}  // namespace
}  // namespace kelvarn

BENCHMARK_MAIN();

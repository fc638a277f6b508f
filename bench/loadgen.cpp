// loadgen: real clients against a Kelvarn game port on loopback. It starts a server in this
// process (or targets one already running on 127.0.0.1), joins N clients through the whole
// handshake and lets them play at the retail client's rates for a fixed time, then prints the
// server's step-time distribution, join times, traffic per client, resident memory and every
// kick or counted client check it saw. Every wait is bounded in count and time; the tool ends by
// itself.

#include <enet/enet.h>
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot_population.h"
#include "command_line.h"
#include "flood_load.h"
#include "process_stats.h"
#include "scenario_load.h"
#include "server/base/logging.h"
#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"
#include "soak/game_client.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using bench::cpu_seconds;
using bench::LevelCounter;
using bench::thread_stat_named;
using std::chrono::duration;
using std::chrono::milliseconds;
using test::GameClient;
using test::SteadyClock;

constexpr int MAX_CLIENTS = 64;
// The most joiners of one wave, on top of the clients in play.
constexpr int MAX_WAVE = 64;
constexpr int MAX_SECONDS = 600;
constexpr double TICK_BUDGET_MS = 1000.0 / 60.0;
// Joins start this far apart, so each join time is one client's rather than a queue's.
constexpr milliseconds JOIN_SPACING{100};
// The longest the join phase may take before play starts with whoever made it.
constexpr std::chrono::seconds JOIN_PHASE_LIMIT{90};
// How often the loop services every client.
constexpr milliseconds STEP_PERIOD{2};
// How often threads are moved off the server's own core while the clients play.
constexpr milliseconds CORE_SWEEP_PERIOD{250};

struct Options {
    int clients = 32;
    int seconds = 30;
    std::string map;
    std::string target;
    std::string client_address = "127.0.0.1";
    std::string name_prefix = "load";
    std::string status_file;
    std::string generate_map;
    std::uint64_t seed = 15;
    int wave = 0;                    // joiners that start together while the others play
    double wave_after = 5.0;         // seconds of play before the wave starts
    int server_core = -1;            // CPU for the in-process server's loop thread alone; -1: any
    int bots = 0;                    // bots the in-process server keeps beside the clients
    double map_change_after = -1.0;  // seconds of play before a map change; negative: none
    std::string flood;               // one of flood::kinds(), or none
    int flooders = 1;                // joined clients that flood beside the others
    bool flood_unsequenced = false;  // the short floods unsequenced instead of reliable
    double flood_rate = 4000.0;      // packets a second of each flooder (queries: of all sources)
    int query_sources = 4500;        // sources of the query flood
    int query_prefixes = 0;          // /24s they are spread over; 0: 127.2.0.0 upwards
    int browser_tries = 3;           // exchanges a fresh browser tries before it gives up
    int browser_wait_ms = 1000;      // how long it waits for each answer
    std::string scenario;            // a preset of the options above ("tail")
};

// The map a map change goes to: a copy of the played map under another name.
constexpr const char* CHANGED_MAP = "loadgen-b";

// VmRSS of a process in MiB; none when it cannot be read.
std::optional<double> resident_mib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        std::string rest;
        std::getline(status, rest);
    }
    return std::nullopt;
}

// "p50 .. p90 .. p99 .. p99.9 .. mean .. max .." of a sorted series in milliseconds.
std::string distribution_text(const std::vector<double>& sorted) {
    const double mean = sorted.empty() ? 0.0
                                       : std::accumulate(sorted.begin(), sorted.end(), 0.0) /
                                             static_cast<double>(sorted.size());
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f mean %.3f max %.3f",
                  percentile(sorted, 0.50), percentile(sorted, 0.90), percentile(sorted, 0.99),
                  percentile(sorted, 0.999), mean, sorted.empty() ? 0.0 : sorted.back());
    return text;
}

std::string mib_text(std::optional<double> mib) {
    if (!mib) return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", *mib);
    return text;
}

// The loopback host a target names, or none for any other host. ENet speaks IPv4 here, so an
// IPv6 loopback target is reached on 127.0.0.1, where the server's wildcard bind answers too.
std::optional<std::string> loopback_host(const std::string& host) {
    if (host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]")
        return "127.0.0.1";
    return std::nullopt;
}

// Splits "HOST:PORT" (IPv6 in brackets or bare "::1:PORT"); none when malformed.
std::optional<std::pair<std::string, int>> split_target(const std::string& target) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= target.size()) return std::nullopt;
    const std::string port_text = target.substr(colon + 1);
    if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5)
        return std::nullopt;
    const int port = std::stoi(port_text);
    if (port < 1 || port > 65535) return std::nullopt;
    return std::pair{target.substr(0, colon), port};
}

void write_hill_map(const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    test::hill_map().write(path);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What the server reports about itself at the end of a run, when it runs in this process.
struct ServerFigures {
    std::vector<double> ticks_ms;
    // The whole loop turn, and its broadcast and ENet service parts.
    std::vector<double> turns_ms;
    std::vector<double> world_updates_ms;
    std::vector<double> network_ms;
    std::uint64_t wire_sent = 0;
    std::uint64_t wire_received = 0;
    std::uint64_t wire_sent_datagrams = 0;
    std::uint64_t wire_received_datagrams = 0;
    std::map<std::string, std::uint64_t, std::less<>> checks;
    std::uint64_t dropped_ingame_packets = 0;
    std::uint64_t committed_mutations = 0;
    std::uint64_t lzf_decoded_bytes = 0;
    std::uint64_t decode_budget_drops = 0;
    // What the map feed last measured the loop's network work to cost per datagram sent.
    double map_feed_datagram_ms = 0.0;
    std::size_t players = 0;
    scenario::TurnSeries series;
};

struct WireCounters {
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    // Datagrams: on loopback each one's kernel path runs on the sending thread.
    std::uint32_t sent_datagrams = 0;
    std::uint32_t received_datagrams = 0;
};

WireCounters wire_counters(test::LiveServer& live) {
    return live.call([&] {
        const ENetHost* host = live.server().host;
        return host == nullptr ? WireCounters{}
                               : WireCounters{host->totalSentData, host->totalReceivedData,
                                              host->totalSentPackets, host->totalReceivedPackets};
    });
}

int run(Options options) {
    if (!options.generate_map.empty()) {
        write_hill_map(options.generate_map);
        std::printf("loadgen: wrote a 512x512x64 hill map to %s\n", options.generate_map.c_str());
        return 0;
    }

    std::optional<test::TempDir> dir;
    std::shared_ptr<LevelCounter> levels;
    std::optional<LoggingRuntime> logging;
    std::unique_ptr<test::LiveServer> live;
    std::uint16_t port = 0;
    std::string map_label = "flat map";
    std::optional<std::string> target_pid;
    // With --server-core: the loop thread, and the CPUs every other thread here keeps to.
    pid_t loop_tid = 0;
    cpu_set_t other_cpus;
    CPU_ZERO(&other_cpus);

    if (options.target.empty()) {
        dir.emplace();
        if (options.map.empty() && options.scenario == "tail") {
            write_hill_map(dir->path() / "hill.vxl");
            options.map = (dir->path() / "hill.vxl").string();
        }
        levels = std::make_shared<LevelCounter>();
        LoggingSettings settings;
        settings.log_console = false;
        settings.log_level = "INFO";
        settings.log_file = "loadgen-server.log";
        logging.emplace(configure_logging(settings, dir->path() / "logs", {levels}));
        ServerConfig config;
        config.default_map = "no-such-map";  // the generated flat map
        if (!options.map.empty()) {
            const std::filesystem::path source(options.map);
            if (!std::filesystem::is_regular_file(source)) {
                std::fprintf(stderr, "loadgen: no map file at %s\n", options.map.c_str());
                return 2;
            }
            const auto maps = dir->path() / "maps";
            std::filesystem::create_directories(maps);
            std::filesystem::copy_file(source, maps / ("loadgen.vxl"));
            if (options.map_change_after >= 0.0)
                std::filesystem::copy_file(source, maps / (std::string(CHANGED_MAP) + ".vxl"));
            config.maps_path = maps.string();
            config.default_map = "loadgen";
            map_label = "map " + source.filename().string();
        }
        const int flooders = flood::in_game(options.flood) ? options.flooders : 0;
        config.max_players = std::max(24, options.clients + options.wave + options.bots + flooders);
        config.max_connections = options.clients + options.wave + flooders + 8;
        if (options.bots > 0) bench::keep_fixed_bots(config, options.bots);
        // Every load client is on loopback, one address.
        config.max_connections_per_address = config.max_connections;
        config.max_joining_per_address = config.max_connections;
        // Kick floods need ballots that a few players may open.
        if (!options.flood.empty()) config.votekick_min_team_players = 0;
        config.match_length_minutes = 60;
        config.log_console = false;
        live = std::make_unique<test::LiveServer>(std::move(config), dir->path() / "logs");
        live->start();
        port = static_cast<std::uint16_t>(live->port());
        if (options.server_core >= 0) {
            // The loop thread alone on its core, so its turn is not shared with the clients.
            const auto tid = live->call([] { return static_cast<pid_t>(::gettid()); });
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(options.server_core, &cpus);
            if (::sched_getaffinity(0, sizeof other_cpus, &other_cpus) != 0) CPU_ZERO(&other_cpus);
            CPU_CLR(options.server_core, &other_cpus);
            if (CPU_COUNT(&other_cpus) == 0 || ::sched_setaffinity(tid, sizeof cpus, &cpus) != 0)
                throw std::runtime_error("cannot pin the server to CPU " +
                                         std::to_string(options.server_core));
            loop_tid = tid;
            bench::keep_core_for(loop_tid, options.server_core, other_cpus);
        }
        std::printf(
            "loadgen: %d clients, %d s of play, %s, seed %llu, in-process server on "
            "127.0.0.1:%u\n",
            options.clients, options.seconds, map_label.c_str(),
            static_cast<unsigned long long>(options.seed), port);
    } else {
        const auto parts = split_target(options.target);
        const auto host = parts ? loopback_host(parts->first) : std::nullopt;
        if (!parts || !host) {
            std::fprintf(stderr,
                         "loadgen: refused target '%s': only 127.0.0.1, ::1 or localhost with a "
                         "port (HOST:PORT) may be loaded\n",
                         options.target.c_str());
            return 2;
        }
        port = static_cast<std::uint16_t>(parts->second);
        if (!options.status_file.empty()) {
            try {
                std::ifstream in(options.status_file);
                const auto status = nlohmann::json::parse(in);
                target_pid = std::to_string(status.at("pid").get<std::int64_t>());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "loadgen: cannot read the pid from %s: %s\n",
                             options.status_file.c_str(), error.what());
            }
        }
        std::printf("loadgen: %d clients, %d s of play, seed %llu, target server on %s:%u\n",
                    options.clients, options.seconds, static_cast<unsigned long long>(options.seed),
                    host->c_str(), port);
    }
    std::fflush(stdout);
    const std::string self_pid = std::to_string(::getpid());
    const auto rss = [&] { return resident_mib(target_pid ? *target_pid : self_pid); };
    const auto rss_before = rss();

    std::mt19937_64 seeds(options.seed);
    std::vector<std::unique_ptr<GameClient>> clients;
    for (int i = 0; i < options.clients + options.wave; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%02d", options.name_prefix.c_str(), i);
        clients.push_back(std::make_unique<GameClient>(name, seeds()));
        clients.back()->bind_to(options.client_address);
    }

    // The flooders join with the others; the first regular client watches.
    const bool in_game_flood = flood::in_game(options.flood);
    std::vector<std::unique_ptr<GameClient>> flood_clients;
    std::vector<flood::Flooder> flooders;
    if (in_game_flood) {
        for (int i = 0; i < options.flooders; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "flood%02d", i);
            flood_clients.push_back(std::make_unique<GameClient>(name, seeds()));
        }
        for (std::size_t i = 0; i < flood_clients.size(); ++i)
            flooders.emplace_back(*flood_clients[i], options.flood, options.flood_rate, i == 0,
                                  options.flood_unsequenced);
    }
    flood::Watcher watcher(*clients.front());

    // Join phase: one client starts every JOIN_SPACING; play starts once every client has
    // joined or left, or when the phase runs out.
    const auto join_started = SteadyClock::now();
    int started = 0;
    bool flooders_started = false;
    bool flooding = false;
    auto next_core_sweep = SteadyClock::now();
    const auto step_all = [&](SteadyClock::time_point now) {
        // Threads the server starts meanwhile (its workers) inherit the loop's one CPU.
        if (loop_tid != 0 && now >= next_core_sweep) {
            bench::keep_core_for(loop_tid, options.server_core, other_cpus);
            next_core_sweep = now + CORE_SWEEP_PERIOD;
        }
        for (auto& client : clients) client->step(now);
        // Once the flood runs its clients are the flood thread's.
        if (!flooding)
            for (auto& client : flood_clients) client->step(now);
        watcher.step(now);
    };
    // The flooders run on a thread of their own: a refused reliable flood makes their ENet
    // hosts walk long queues of retransmissions, which would otherwise delay the watcher's
    // servicing and so show in its figures as the server's.
    std::atomic<bool> flood_running{false};
    std::thread flood_thread;
    const auto start_flood = [&] {
        const int watcher_id = clients.front()->player_id();
        const int victim = clients.size() > 1 ? clients[1]->player_id() : watcher_id;
        flooding = true;
        flood_running = true;
        flood_thread = std::thread([&, watcher_id, victim] {
            while (flood_running) {
                const auto now = SteadyClock::now();
                for (auto& client : flood_clients) client->step(now);
                for (auto& flooder : flooders) flooder.step(now, watcher_id, victim);
                std::this_thread::sleep_for(STEP_PERIOD);
            }
        });
    };
    const auto stop_flood = [&] {
        flood_running = false;
        if (flood_thread.joinable()) flood_thread.join();
        flooding = false;
    };
    for (;;) {
        const auto now = SteadyClock::now();
        while (started < options.clients && now - join_started >= JOIN_SPACING * started) {
            clients[static_cast<std::size_t>(started)]->start(port);
            ++started;
        }
        if (started == options.clients && !flooders_started) {
            flooders_started = true;
            for (auto& client : flood_clients) client->start(port);
        }
        step_all(SteadyClock::now());
        const bool flooders_settled = std::all_of(
            flood_clients.begin(), flood_clients.end(),
            [](const auto& c) { return c->playing() || c->phase() == GameClient::Phase::gone; });
        const bool settled =
            flooders_settled && started == options.clients &&
            std::all_of(clients.begin(), clients.begin() + options.clients, [](const auto& c) {
                return c->playing() || c->phase() == GameClient::Phase::gone;
            });
        if (settled || now - join_started > JOIN_PHASE_LIMIT) break;
        std::this_thread::sleep_for(STEP_PERIOD);
    }
    std::vector<double> joins_ms;
    for (int i = 0; i < options.clients; ++i)
        if (const auto time = clients[static_cast<std::size_t>(i)]->join_time())
            joins_ms.push_back(time->count() * 1000.0);

    // Play phase: the server's step series starts afresh, so it covers only full load.
    WireCounters wire_before{};
    std::uint64_t lzf_decoded_before = 0;
    std::uint64_t budget_drops_before = 0;
    if (live) {
        live->call([&] {
            live->server().metrics->reset_timing_samples();
            lzf_decoded_before = live->server().metrics->lzf_decoded_bytes;
            budget_drops_before = live->server().metrics->decode_budget_drops;
        });
        wire_before = wire_counters(*live);
    }
    // CPU of the server: its loop thread when it runs here, the whole process when targeted.
    std::optional<std::string> cpu_stat;
    if (live) {
        const auto tid = live->call([] { return static_cast<long>(::gettid()); });
        cpu_stat = "/proc/" + self_pid + "/task/" + std::to_string(tid) + "/stat";
    } else if (target_pid) {
        cpu_stat = "/proc/" + *target_pid + "/stat";
    }
    // Negative: unknown.
    const double cpu_before = cpu_stat ? cpu_seconds(*cpu_stat).value_or(-1.0) : -1.0;
    // The bot worker's own thread, when bots play in this process.
    const std::optional<std::string> worker_stat =
        live && options.bots > 0 ? thread_stat_named(self_pid, "KelvarnAI") : std::nullopt;
    const double worker_before = worker_stat ? cpu_seconds(*worker_stat).value_or(-1.0) : -1.0;
    std::vector<test::ClientTraffic> traffic_before;
    for (const auto& client : clients) traffic_before.push_back(client->traffic());
    const auto play_started = SteadyClock::now();
    const auto play_until = play_started + std::chrono::seconds(options.seconds);
    const std::uint64_t log_bytes_before = levels ? levels->bytes() : 0;
    watcher.begin(play_started);
    if (in_game_flood) start_flood();
    std::optional<flood::QueryFlood> queries;
    if (options.flood == "query") {
        queries.emplace(port, options.query_sources, options.flood_rate, options.query_prefixes);
        queries->start(true, options.browser_tries, milliseconds(options.browser_wait_ms));
    }
    std::optional<flood::BombFlood> bombs;
    if (options.flood == "bomb") {
        bombs.emplace(port, options.flooders, options.flood_rate);
        bombs->start();
    }
    // The wave: every joiner starts in one go while the others play (and build) on; the play
    // phase lasts until each of them joined or left, within JOIN_PHASE_LIMIT.
    const auto wave_at = play_started + std::chrono::duration_cast<SteadyClock::duration>(
                                            duration<double>(options.wave_after));
    bool wave_started = options.wave == 0;
    std::optional<scenario::StealWatch> steal;
    if (loop_tid != 0) steal.emplace(options.server_core);
    std::optional<scenario::MapChange> map_change;
    if (live && options.map_change_after >= 0.0)
        map_change.emplace(*live, CHANGED_MAP, duration<double>(options.map_change_after));
    const auto wave_settled = [&] {
        return std::all_of(clients.begin() + options.clients, clients.end(), [](const auto& c) {
            return c->playing() || c->phase() == GameClient::Phase::gone;
        });
    };
    while (
        SteadyClock::now() < play_until ||
        (!wave_started || (!wave_settled() && SteadyClock::now() < wave_at + JOIN_PHASE_LIMIT)) ||
        (map_change &&
         (!map_change->started() ||
          (!map_change->done() && SteadyClock::now() < play_until + JOIN_PHASE_LIMIT)))) {
        if (!wave_started && SteadyClock::now() >= wave_at) {
            for (auto it = clients.begin() + options.clients; it != clients.end(); ++it)
                (*it)->start(port);
            wave_started = true;
        }
        if (map_change) map_change->poll(play_started);
        if (steal) steal->poll(SteadyClock::now(), play_started);
        step_all(SteadyClock::now());
        std::this_thread::sleep_for(STEP_PERIOD);
    }
    const double played = duration<double>(SteadyClock::now() - play_started).count();
    if (queries) queries->stop();
    if (bombs) bombs->stop();
    stop_flood();
    const std::uint64_t log_bytes = levels ? levels->bytes() - log_bytes_before : 0;
    const double cpu_after = cpu_stat ? cpu_seconds(*cpu_stat).value_or(-1.0) : -1.0;
    const double worker_after = worker_stat ? cpu_seconds(*worker_stat).value_or(-1.0) : -1.0;

    ServerFigures figures;
    if (live) {
        const WireCounters wire_after = wire_counters(*live);
        figures.wire_sent = static_cast<std::uint32_t>(wire_after.sent - wire_before.sent);
        figures.wire_received =
            static_cast<std::uint32_t>(wire_after.received - wire_before.received);
        figures.wire_sent_datagrams =
            static_cast<std::uint32_t>(wire_after.sent_datagrams - wire_before.sent_datagrams);
        figures.wire_received_datagrams = static_cast<std::uint32_t>(
            wire_after.received_datagrams - wire_before.received_datagrams);
        live->call([&] {
            const RuntimeMetrics& metrics = *live->server().metrics;
            figures.ticks_ms = metrics.tick_samples_ms.sorted();
            const auto series = [&](std::string_view name) {
                const auto it = metrics.subsystem_samples_ms.find(name);
                return it == metrics.subsystem_samples_ms.end() ? std::vector<double>{}
                                                                : it->second.sorted();
            };
            figures.turns_ms = series(SimulationRuntime::TURN_SERIES);
            figures.world_updates_ms = series(SimulationRuntime::WORLD_UPDATES_SERIES);
            figures.network_ms = series(SimulationRuntime::NETWORK_SERIES);
            figures.checks = metrics.client_check_failures;
            figures.dropped_ingame_packets = metrics.dropped_ingame_packets;
            figures.committed_mutations = metrics.committed_world_mutations;
            figures.lzf_decoded_bytes = metrics.lzf_decoded_bytes - lzf_decoded_before;
            figures.decode_budget_drops = metrics.decode_budget_drops - budget_drops_before;
            figures.players = live->server().players.size();
            figures.series = scenario::take_series(metrics, SimulationRuntime::TURN_SERIES);
            figures.map_feed_datagram_ms = live->server().map_feeds.pacer().datagram_ms();
        });
    }
    const auto rss_after = rss();

    // --- report -------------------------------------------------------------------------
    int playing = 0;
    std::map<std::uint32_t, int> reasons;
    test::ClientTraffic total;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto& client = *clients[i];
        if (client.playing()) ++playing;
        if (const auto reason = client.disconnect_reason()) ++reasons[*reason];
        const auto& now = client.traffic();
        const auto& before = traffic_before[i];
        total.bytes_sent += now.bytes_sent - before.bytes_sent;
        total.bytes_received += now.bytes_received - before.bytes_received;
        total.lines_sent += now.lines_sent - before.lines_sent;
        total.lines_echoed += now.lines_echoed - before.lines_echoed;
        total.shots_sent += now.shots_sent - before.shots_sent;
        total.chats_sent += now.chats_sent - before.chats_sent;
    }
    const double per_client_second =
        static_cast<double>(std::max<std::size_t>(1, clients.size())) * std::max(played, 1e-9);

    std::printf(
        "joins: %zu/%d joined in %.1f s; join ms (connect to admitted, full map stream) "
        "min %.1f median %.1f max %.1f\n",
        joins_ms.size(), options.clients, duration<double>(play_started - join_started).count(),
        joins_ms.empty() ? 0.0 : *std::min_element(joins_ms.begin(), joins_ms.end()),
        median(joins_ms),
        joins_ms.empty() ? 0.0 : *std::max_element(joins_ms.begin(), joins_ms.end()));
    if (options.wave > 0) {
        std::vector<double> wave_ms;
        std::string each;
        for (auto it = clients.begin() + options.clients; it != clients.end(); ++it) {
            const auto time = (*it)->join_time();
            char text[24];
            std::snprintf(text, sizeof text, " %.0f", time ? time->count() * 1000.0 : -1.0);
            each += text;
            if (time) wave_ms.push_back(time->count() * 1000.0);
        }
        std::printf(
            "wave: %zu/%d joined, started together after %.1f s of play; join ms min %.1f "
            "median %.1f max %.1f; each (-1: never joined):%s\n",
            wave_ms.size(), options.wave, options.wave_after,
            wave_ms.empty() ? 0.0 : *std::min_element(wave_ms.begin(), wave_ms.end()),
            median(wave_ms),
            wave_ms.empty() ? 0.0 : *std::max_element(wave_ms.begin(), wave_ms.end()),
            each.c_str());
    }
    if (live) {
        const auto& ticks = figures.ticks_ms;
        const auto& turns = figures.turns_ms;
        const double p99 = percentile(ticks, 0.99);
        const double turn_p99 = percentile(turns, 0.99);
        std::printf("ticks: %zu steps in %.1f s of play (budget %.2f ms)\n", ticks.size(), played,
                    TICK_BUDGET_MS);
        // Sample N of a series is about N/60 s after this moment, on the clock that
        // `perf record -k CLOCK_MONOTONIC` stamps its samples with.
        std::printf("  play began at %.3f s of the monotonic clock\n",
                    duration<double>(play_started.time_since_epoch()).count());
        std::printf("  step alone ms: %s (p99 is %.1f%% of the budget)\n",
                    distribution_text(ticks).c_str(), 100.0 * p99 / TICK_BUDGET_MS);
        std::printf(
            "  whole turn ms (step + WorldUpdate broadcast + ENet service): %s (p99 is %.1f%% of "
            "the budget)\n",
            distribution_text(turns).c_str(), 100.0 * turn_p99 / TICK_BUDGET_MS);
        std::printf("  of it, WorldUpdate broadcast ms: %s\n",
                    distribution_text(figures.world_updates_ms).c_str());
        std::printf("  of it, ENet service ms: %s\n",
                    distribution_text(figures.network_ms).c_str());
        scenario::print_turn_tail(figures.series, steal ? &*steal : nullptr);
        std::printf(
            "  map feed: the loop's network work last measured at %.1f us a datagram sent\n",
            figures.map_feed_datagram_ms * 1000.0);
        if (map_change) {
            map_change->print();
            int reloaded = 0;
            for (const auto& client : clients) reloaded += client->reloads() > 0 ? 1 : 0;
            std::printf("  clients taken through the map change: %d\n", reloaded);
        }
    } else {
        std::printf(
            "ticks: not exposed by the target (neither its status file nor its game port "
            "carries step times; its log writes a 'tick stats' line every 600 steps)\n");
    }
    if (cpu_before >= 0.0 && cpu_after >= 0.0) {
        const double ticks_played = played * 60.0;
        std::printf("server cpu (%s): %.3f s in %.1f s of play, %.3f ms per 60 Hz tick\n",
                    live ? "its loop thread" : "the target process", cpu_after - cpu_before, played,
                    (cpu_after - cpu_before) * 1000.0 / std::max(ticks_played, 1.0));
    }
    if (options.bots > 0 && live) {
        const int bots = live->call([&] {
            int count = 0;
            for (const PlayerPtr& player : live->server().players)
                if (player && player->is_bot) ++count;
            return count;
        });
        if (worker_before >= 0.0 && worker_after >= 0.0) {
            std::printf(
                "bots: %d playing; worker thread cpu %.3f s in %.1f s of play (%.1f%% of a "
                "core)\n",
                bots, worker_after - worker_before, played,
                100.0 * (worker_after - worker_before) / std::max(played, 1e-9));
        } else {
            std::printf("bots: %d playing; worker thread not found\n", bots);
        }
    }
    std::printf("traffic per client per second: client datagrams sent %.2f KB received %.2f KB",
                total.bytes_sent / per_client_second / 1000.0,
                total.bytes_received / per_client_second / 1000.0);
    if (live) {
        std::printf("; server wire (ENet, range coded) sent %.2f KB received %.2f KB",
                    figures.wire_sent / per_client_second / 1000.0,
                    figures.wire_received / per_client_second / 1000.0);
        // Per 60 Hz tick of play, all clients together.
        const double ticks_played = std::max(played * 60.0, 1e-9);
        std::printf("; datagrams per tick sent %.1f received %.1f",
                    static_cast<double>(figures.wire_sent_datagrams) / ticks_played,
                    static_cast<double>(figures.wire_received_datagrams) / ticks_played);
    }
    std::printf("\n");
    std::printf("bytes per client per second: %.0f received, %.0f sent by the client\n",
                total.bytes_received / per_client_second, total.bytes_sent / per_client_second);
    std::printf("actions: %llu lines sent, %llu acknowledged; %llu shots; %llu chat lines\n",
                static_cast<unsigned long long>(total.lines_sent),
                static_cast<unsigned long long>(total.lines_echoed),
                static_cast<unsigned long long>(total.shots_sent),
                static_cast<unsigned long long>(total.chats_sent));
    if (live) {
        std::printf(
            "server rss: %s before the clients, %s after the run (VmRSS of this process, "
            "clients included)\n",
            mib_text(rss_before).c_str(), mib_text(rss_after).c_str());
    } else if (target_pid) {
        std::printf("server rss: %s before the clients, %s after the run (VmRSS of pid %s)\n",
                    mib_text(rss_before).c_str(), mib_text(rss_after).c_str(), target_pid->c_str());
    } else {
        std::printf("server rss: unknown (give --status-file for the target's pid)\n");
    }
    std::printf("clients: %d playing at the end", playing);
    if (live) std::printf(", %zu players on the server", figures.players);
    if (reasons.empty()) {
        std::printf("; no kicks or disconnects\n");
    } else {
        std::printf("; disconnects by reason:");
        for (const auto& [reason, count] : reasons) std::printf(" %u x%d", reason, count);
        std::printf("\n");
    }
    if (live) {
        std::printf("counted client checks:");
        if (figures.checks.empty()) std::printf(" none");
        for (const auto& [kind, count] : figures.checks)
            std::printf(" %s=%llu", kind.c_str(), static_cast<unsigned long long>(count));
        std::printf("; dropped in-game packets %llu; committed terrain changes %llu\n",
                    static_cast<unsigned long long>(figures.dropped_ingame_packets),
                    static_cast<unsigned long long>(figures.committed_mutations));
    }

    {
        const auto round_trips = watcher.round_trips();
        const auto gaps = watcher.gaps();
        std::printf("watcher %s: clock-sync round trip ms %s (%zu probes)\n",
                    clients.front()->name().c_str(), distribution_text(round_trips).c_str(),
                    round_trips.size());
        // A broadcast every second tick is 33.3 ms apart: one missed shows as 50 ms or more.
        const auto missed = std::count_if(gaps.begin(), gaps.end(),
                                          [](double gap) { return gap >= 3 * TICK_BUDGET_MS; });
        std::printf(
            "watcher %s: WorldUpdate broadcast gap ms %s (%zu gaps, its reloads left out); %lld "
            "of three ticks or more\n",
            clients.front()->name().c_str(), distribution_text(gaps).c_str(), gaps.size(),
            static_cast<long long>(missed));
    }
    if (!options.flood.empty()) {
        std::uint64_t flood_sent = 0;
        for (const auto& flooder : flooders) flood_sent += flooder.sent;
        if (queries) flood_sent = queries->sent();
        if (bombs) flood_sent = bombs->sent();
        std::printf("flood %s: %llu packets sent (%.0f a second)", options.flood.c_str(),
                    static_cast<unsigned long long>(flood_sent),
                    static_cast<double>(flood_sent) / std::max(played, 1e-9));
        if (bombs) {
            std::printf(" by %d bombers before their ticket, in %llu connections", options.flooders,
                        static_cast<unsigned long long>(bombs->connections()));
            if (live)
                std::printf(
                    "; the server decoded %llu bytes of them and dropped %llu for the "
                    "decode budget",
                    static_cast<unsigned long long>(figures.lzf_decoded_bytes),
                    static_cast<unsigned long long>(figures.decode_budget_drops));
        } else if (!queries) {
            int flooding_at_end = 0;
            for (const auto& client : flood_clients) flooding_at_end += client->playing() ? 1 : 0;
            std::printf(" by %d flooders (%d still joined)", options.flooders, flooding_at_end);
        } else {
            std::printf(" from %d sources", options.query_sources);
            if (options.query_prefixes > 0) std::printf(" in %d /24s", options.query_prefixes);
            std::printf(
                "; fresh browsers (%d tries, %d ms each) answered %d of %d, %d at the "
                "first try",
                options.browser_tries, options.browser_wait_ms, queries->answered(),
                queries->asked(), queries->answered_first_try());
        }
        std::printf("\n");
    }
    if (levels)
        std::printf("server log during play: %llu bytes, %.0f bytes a second\n",
                    static_cast<unsigned long long>(log_bytes),
                    static_cast<double>(log_bytes) / std::max(played, 1e-9));

    // The report is out before the server stops, whatever the stop does.
    std::fflush(stdout);
    for (auto& client : clients) client->leave();
    for (auto& client : flood_clients) client->leave();
    if (live) live->stop();
    if (levels) {
        logging->stop();
        std::printf("server log: %zu errors, %zu warnings\n", levels->errors(), levels->warnings());
        for (const auto& line : levels->first_errors()) std::printf("  %s\n", line.c_str());
    }
    return 0;
}

}  // namespace
}  // namespace kelvarn

int main(int argc, char** argv) {
    kelvarn::Options options;
    CLI::App app{
        "Runs real clients against a Kelvarn game port on loopback and prints the "
        "server's step times, join times, traffic and memory."};
    app.add_option("--clients", options.clients, "clients to run")
        ->check(CLI::Range(1, kelvarn::MAX_CLIENTS));
    app.add_option("--seconds", options.seconds, "seconds of play after the joins")
        ->check(CLI::Range(1, kelvarn::MAX_SECONDS));
    app.add_option("--map", options.map, "a VXL map for the in-process server (default: flat)");
    app.add_option("--target", options.target,
                   "HOST:PORT of a running server; loopback only (127.0.0.1, ::1, localhost)");
    app.add_option("--client-address", options.client_address,
                   "the loopback address the clients send from (127.0.0.1 by default), so a link "
                   "shaper can pick out their traffic");
    app.add_option("--name-prefix", options.name_prefix,
                   "the start of every client's name (\"load\"), so a second loadgen's clients "
                   "beside the first keep names of their own")
        ->check([](const std::string& prefix) {
            return prefix.empty() || prefix.size() > 8 ? std::string("1 to 8 characters")
                                                       : std::string();
        });
    app.add_option("--status-file", options.status_file,
                   "the target's status file, for its pid and resident memory");
    app.add_option("--seed", options.seed, "seed of every client's schedule");
    app.add_option("--wave", options.wave,
                   "joiners that start together once the other clients play and build")
        ->check(CLI::Range(0, kelvarn::MAX_WAVE));
    app.add_option("--wave-after", options.wave_after, "seconds of play before the wave")
        ->check(CLI::Range(0.0, 300.0));
    app.add_option("--server-core", options.server_core,
                   "pin the in-process server's loop thread to this CPU (the clients stay on the "
                   "others)")
        ->check(CLI::Range(0, CPU_SETSIZE - 1));
    app.add_option("--bots", options.bots,
                   "bots the in-process server keeps beside the clients (thread worker)")
        ->check(CLI::Range(0, 64));
    app.add_option("--map-change-after", options.map_change_after,
                   "seconds of play before the in-process server changes to a copy of its map "
                   "(needs --map)")
        ->check(CLI::Range(0.0, 300.0));
    app.add_option("--scenario", options.scenario,
                   "a preset: 'tail' is 32 clients, 32 bots, a 31-joiner wave after 60 s and a "
                   "map change after 150 s in 300 s of play on a hill map; options given "
                   "beside it win")
        ->check(CLI::IsMember({"tail"}));
    app.add_option(
           "--flood", options.flood,
           "joined clients (or, for 'query', loopback sources) flood beside the players: "
           "kick-self, kick-open, kick-cancel, vote (flipped kick-ballot votes; needs "
           "--clients of at least twice the flooders and two), vote-idle, loadout, "
           "command, build, query, or the short kinds sent many to a datagram: id200 (no "
           "handler), clock, team, spectate, use or prefab; held (1,000 reliable sends "
           "left past a sequence gap, then ENet pings alone at the rate, one a datagram) "
           "or ping (the pings alone), or held-sends (1,016 left, then one unsequenced send a "
           "datagram); bomb (--flooders clients that never send their ticket send LZF bombs "
           "of the framing limit, --flood-rate of them a second in all)")
        ->check(CLI::IsMember(kelvarn::flood::kinds()));
    app.add_option("--flooders", options.flooders, "flooding clients")->check(CLI::Range(1, 32));
    app.add_flag("--flood-unsequenced", options.flood_unsequenced,
                 "send the short floods (id200 ... prefab) unsequenced instead of reliable");
    app.add_option("--flood-rate", options.flood_rate,
                   "packets a second of each flooder, or of all query sources")
        ->check(CLI::Range(1.0, 1000000.0));
    app.add_option("--query-sources", options.query_sources,
                   "sources of the query flood: addresses 127.2.0.0 upwards, or with "
                   "--query-prefixes addresses and ports spread over that many /24s")
        ->check(CLI::Range(1, kelvarn::test::QueryFlood::MAX_PREFIXES * 256 *
                                  kelvarn::test::QueryFlood::MAX_PORTS));
    app.add_option("--query-prefixes", options.query_prefixes,
                   "spread the query flood's sources over this many /24s (127.2.0.0/24 upwards), "
                   "each datagram from the next /24; past 256 addresses a /24 from more ports")
        ->check(CLI::Range(0, kelvarn::test::QueryFlood::MAX_PREFIXES));
    app.add_option("--browser-tries", options.browser_tries,
                   "exchanges a fresh browser of the query flood tries before it gives up")
        ->check(CLI::Range(1, 10));
    app.add_option("--browser-wait-ms", options.browser_wait_ms,
                   "how long that browser waits for each answer")
        ->check(CLI::Range(10, 10000));
    app.add_option("--generate-map", options.generate_map,
                   "write a 512x512x64 hill map to this path and exit");
    if (const auto status = kelvarn::bench::parse_command_line(app, argc, argv)) return *status;
    if (options.scenario == "tail") {
        const auto unless_given = [&](const char* name, auto& field, auto value) {
            if (app.count(name) == 0) field = value;
        };
        unless_given("--clients", options.clients, 32);
        unless_given("--bots", options.bots, 32);
        unless_given("--wave", options.wave, 31);
        unless_given("--wave-after", options.wave_after, 60.0);
        unless_given("--map-change-after", options.map_change_after, 150.0);
        unless_given("--seconds", options.seconds, 300);
    }
    if (!options.target.empty() && (options.map_change_after >= 0.0 || !options.scenario.empty())) {
        std::fprintf(stderr,
                     "loadgen: --map-change-after and --scenario apply to the in-process "
                     "server only\n");
        return 2;
    }
    if (options.map_change_after >= 0.0 && options.map.empty() && options.scenario.empty()) {
        std::fprintf(stderr, "loadgen: --map-change-after needs --map\n");
        return 2;
    }
    if (options.query_prefixes == 0 && options.query_sources > 65536) {
        std::fprintf(stderr, "loadgen: more than 65536 query sources need --query-prefixes\n");
        return 2;
    }
    if (!options.target.empty() && options.bots > 0) {
        std::fprintf(stderr, "loadgen: --bots applies to the in-process server only\n");
        return 2;
    }
    if (!options.target.empty() && options.server_core >= 0) {
        std::fprintf(stderr, "loadgen: --server-core applies to the in-process server only\n");
        return 2;
    }
    if (!options.target.empty() && !options.map.empty()) {
        std::fprintf(stderr, "loadgen: --map applies to the in-process server only\n");
        return 2;
    }
    if (options.client_address.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "loadgen: --client-address must be a loopback address (127.x.y.z)\n");
        return 2;
    }
    try {
        return kelvarn::run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "loadgen: %s\n", error.what());
        return 1;
    }
}

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace kelvarn {

struct ServerConfig;

inline constexpr std::int64_t STATUS_SCHEMA = 1;
inline constexpr double STATUS_INTERVAL_SECONDS = 1.0;
inline constexpr std::size_t MAX_STATUS_PLAYERS = 64;

// One row of `player_list`. Never holds an address.
struct StatusPlayer {
    std::int64_t id = -1;
    std::string name;
    std::int64_t team = -1;
    bool bot = false;
    std::int64_t kills = 0;
};

// One snapshot of the status file. Every default is the neutral value written when the server
// lacks that part; `players` is always `humans` + `bots`. Holds no password and no address.
struct StatusSnapshot {
    std::string state;
    std::int64_t pid = 0;
    double updated_at = 0.0;  // seconds since 1970 UTC
    double uptime_seconds = 0.0;
    std::string name;
    std::int64_t port = 0;
    std::int64_t max_players = 0;
    std::int64_t humans = 0;  // joiners still loading included
    std::int64_t bots = 0;
    std::string map;
    std::string mode;
    std::string mode_name;
    bool password = false;  // whether a join password is set
    bool steam_p2p_enabled = false;
    bool steam_p2p_hosted = false;
    bool steam_master_enabled = false;
    bool velmora_enabled = false;
    bool velmora_registering = false;  // enabled with its write token set; the token stays out
    std::vector<StatusPlayer> player_list;
};

// The status state shared by the process entry, the status writer and the console. Event-loop
// thread only.
struct StatusState {
    std::string state = "starting";
    // When the status loop started; none while no status file is written.
    std::optional<std::chrono::steady_clock::time_point> loop_started;
    // Whether the last write failed: a failing write is logged once, not every second.
    bool write_failing = false;
};

// The server's side of a snapshot (everything but state, pid, time and uptime). Called on the
// event-loop thread; empty means a server with no parts yet.
using StatusSource = std::function<StatusSnapshot()>;
// The server object's `running` flag; empty means never running.
using RunningProbe = std::function<bool()>;

// The fields a snapshot takes from the configuration alone: name, port, configured map and mode,
// whether a join password is set, Steam relay hosting and the Steam master switch.
StatusSnapshot status_from_config(const ServerConfig& config);

// The snapshot of `source` stamped with `state`, this process id and the time now;
// `uptime_seconds` counts from `started_at` (0 without one).
StatusSnapshot build_status(const StatusSource& source, std::string_view state,
                            std::optional<std::chrono::steady_clock::time_point> started_at);

// The JSON text of the status file; the player list is cut to MAX_STATUS_PLAYERS entries.
std::string status_json(const StatusSnapshot& snapshot);

// Replaces the file at `path` with `payload` (via `path` + ".tmp"); false on any file error,
// whose text goes to `error` when given.
bool write_status(const std::filesystem::path& path, std::string_view payload,
                  std::string* error = nullptr);

// The refresh task: notes its start in `state`, creates the file's folder, then once a
// STATUS_INTERVAL_SECONDS writes a snapshot with the held state, turning "starting" into
// "running" once `running` reports true. Runs until cancelled; a failed snapshot is logged at
// DEBUG and retried a second later; a write that fails warns once until one succeeds again.
asio::awaitable<void> publish_status_loop(StatusSource source, RunningProbe running,
                                          std::filesystem::path path,
                                          std::shared_ptr<StatusState> state);

}  // namespace kelvarn

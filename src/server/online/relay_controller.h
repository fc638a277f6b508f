#pragma once

// The controller of the outside relay helper: it launches the helper with a loopback control
// port and a per-start token in its environment, accepts the helper's one control connection,
// authenticates it and exchanges short TAB-separated text lines with it. Game traffic never
// passes here. Every call does a bounded amount of work and returns; single-threaded (the
// owner's loop calls poll and reap).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/child_process.h"

namespace kelvarn {

namespace relay {

inline constexpr std::size_t MAX_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_FIELDS = 24;
inline constexpr std::size_t MAX_BUFFER_BYTES = 262144;
inline constexpr int READS_PER_POLL = 16;
inline constexpr std::size_t READ_CHUNK = 4096;
inline constexpr std::size_t LINES_PER_POLL = 128;
inline constexpr double HELLO_TIMEOUT_SECONDS = 2.0;
inline constexpr double STEAM_STARTUP_SECONDS = 25.0;
inline constexpr double REAP_GRACE_SECONDS = 2.0;

/// Text (or bytes) to the lower-case hexadecimal digits of its bytes.
std::string encode(std::string_view value);
/// Hexadecimal field back to strict UTF-8 text of at most `limit` bytes without control
/// characters; ValueError otherwise.
std::string decode(std::string_view value, std::size_t limit = 160);
/// A decimal field of 1 to 20 digits within the bounds; ValueError otherwise.
std::uint64_t integer(std::string_view value, std::uint64_t minimum = 0,
                      std::uint64_t maximum = 4294967295ULL);
/// A public individual SteamID64 as canonical decimal text; ValueError otherwise.
std::string steam_id(std::string_view value);
/// 32 lower-case hexadecimal digits; ValueError otherwise.
std::string instance_id(std::string_view value);
/// The local-host record of a relay host in LOCALAPPDATA; ValueError when unavailable.
std::filesystem::path local_host_path(std::string_view steam, std::string_view virtual_port);

// One browser row of the patched client's "ROW" lines.
struct Row {
    std::uint64_t request = 0;
    std::string lobby;
    std::string steam;
    std::uint64_t virtual_port = 0;
    std::string instance;
    std::string name;
    std::string map;
    std::string mode;
    std::uint64_t maximum = 0;
    std::uint64_t players = 0;
    bool password = false;
    std::uint64_t classic = 0;
    std::string skin;
    std::int64_t ping = -1;
    std::string key;  // "steam:<id>:<virtual port>"
};

/// Parses the 15 fields of a "ROW" line; ValueError on the first bad field.
Row parse_row(const std::vector<std::string>& fields);
/// The game port of a fresh local record for the row (a host on this machine), or none.
std::optional<int> local_host_port(const Row& row);

/// One received control line, split at TAB.
using Event = std::vector<std::string>;

/// Splits and checks one received line (without its line feed); ValueError like poll.
Event split_line(std::string_view line);

}  // namespace relay

class BridgeClient {
  public:
    using LogCallback = std::function<void(std::string_view)>;
    using Clock = std::function<double()>;  // monotonic seconds

    /// Stores the helper's absolute path; nothing starts.
    explicit BridgeClient(std::filesystem::path executable, LogCallback log = {}, Clock clock = {});
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    /// Launches the helper with a fresh token and control port; nothing while one is held.
    /// Throws when the helper or its library is missing or the launch fails.
    void start();
    /// Queues one line; ValueError for a field with CR, LF or TAB, a non-ASCII line, or a full
    /// queue.
    void send(const std::vector<std::string>& fields);
    /// One non-blocking pass; the lines received after authentication, and at most one failure
    /// event ("ERROR", "0", hex message) at the end. Never throws.
    std::vector<relay::Event> poll();
    /// Lets the helper go without waiting; it stays pending until it exits or is reaped.
    void close();
    /// Ends let-go helpers: an exited one is forgotten; one let go more than 2 s ago (or any,
    /// with `force`) is asked to terminate.
    void reap(bool force = false);

    bool has_process() const { return process_.has_value(); }
    std::size_t pending() const { return pending_.size(); }

    const std::filesystem::path executable;
    bool authenticated = false;
    bool ready = false;
    std::optional<std::string> steam;
    std::optional<std::string> error;

  private:
    void _fail(std::vector<relay::Event>& events, const std::string& message);
    void _close_connection();
    void _close_listener();

    LogCallback log_;
    Clock clock_;
    std::optional<ChildProcess> process_;
    int listener_ = -1;
    int connection_ = -1;
    std::string input_;
    std::string output_;
    std::string token_;
    // The message of the helper's own "ERROR 0" line, once one arrived: its exit or end of
    // stream then closes without a failure of ours, whichever pass sees it.
    std::optional<std::string> helper_error_;
    double started_ = 0.0;
    double accepted_ = 0.0;
    std::vector<std::pair<ChildProcess, double>> pending_;
};

}  // namespace kelvarn

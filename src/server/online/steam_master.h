#pragma once

// The listing in Steam's master server through the outside 32-bit helper program. The helper
// owns every Steam call and the Steam query socket; the server starts it with the advertised
// state on its command line, updates it with "SET" lines on its input and reads "READY",
// "STATUS" and "FATAL" lines from its output. Everything runs as event-loop tasks; a missing
// runtime or a failing helper only leaves the server unlisted, unless registration is required.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/base/child_process.h"
#include "server/base/server_config.h"
#include "server/base/task_set.h"
#include "server/online/steam_runtime.h"

namespace kelvarn {

class KelvarnServer;

struct SteamAdvertisement {
    std::string server_name;
    std::string map_name;
    int max_players = 0;
    int player_count = 0;
    int bot_count = 0;  // compared only, never sent
    std::string tags;
    std::string region;
    bool operator==(const SteamAdvertisement&) const = default;
};

// Waits after consecutive failed helper runs; every later one waits the last.
inline constexpr std::array<double, 4> STEAM_BRIDGE_BACKOFF{1.0, 2.0, 5.0, 30.0};

/// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

class SteamMasterService {
  public:
    /// Reads the `steam` settings; starts nothing.
    explicit SteamMasterService(KelvarnServer& server);
    ~SteamMasterService();
    SteamMasterService(const SteamMasterService&) = delete;
    SteamMasterService& operator=(const SteamMasterService&) = delete;

    bool enabled() const { return steam_.enabled; }
    /// True while READY was seen and the helper still runs (it then owns the query socket).
    bool query_active();
    /// The advertisement of the current state; throws when the tags exceed their limit.
    SteamAdvertisement snapshot() const;
    /// Validates the runtime and starts the supervisor and publisher; see the admin guide.
    asio::awaitable<void> start();
    /// Asks the helper to quit, ends it within 5 s, stops the tasks, removes the staging folder.
    asio::awaitable<void> close();

    /// The helper's command line for one start.
    std::vector<std::string> command_line(const SteamAdvertisement& ad,
                                          const std::filesystem::path& runtime) const;
    /// The "SET" line of an advertisement, without its line feed.
    static std::string set_line(const SteamAdvertisement& ad);
    /// The wait before the next run after `attempt` consecutive failures (0-based).
    static double backoff_delay(int attempt);

    /// One line of the helper's output or error stream, as read (line end included or not).
    void _handle_stdout_line(std::string_view raw);
    void _handle_stderr_line(std::string_view raw);

    // Live values the helper reported; zero and false when unknown.
    std::uint64_t steam_id = 0;
    std::uint32_t public_ip = 0;
    bool logged_on = false;
    bool secure = false;
    std::string last_error;
    // The staging folder of the running helper, if any.
    std::optional<std::filesystem::path> staging_folder;
    // Scales the back-off waits (never the logged figures); tests shorten them.
    double backoff_scale = 1.0;

  private:
    asio::awaitable<void> _supervise();
    asio::awaitable<void> _run_once();
    asio::awaitable<void> _publish_loop();
    asio::awaitable<void> _read_lines(int fd, bool is_stdout);
    asio::awaitable<void> _wait_exit(double seconds);
    bool _send_line(std::string_view line);
    void _forget_live_values();

    KelvarnServer& server_;
    SteamMasterConfig steam_;
    std::optional<SteamRuntimeSetup> setup_;
    std::optional<ChildProcess> process_;
    bool started_ = false;
    bool closing_ = false;
    bool ready_ = false;
    bool registered_ = false;
    bool stdout_open_ = false;
    int attempts_ = 0;
    std::optional<SteamAdvertisement> last_sent_;
    TaskSet tasks_;
    TaskSet readers_;
};

}  // namespace kelvarn

#pragma once

// The supervised server child: its command line, the control lines on its standard input, the
// stop with escalation, its merged output read line by line, and its status file.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/base/child_process.h"

namespace kelvarn::desktop {

inline constexpr double STOP_TIMEOUT_SECONDS = 25.0;
inline constexpr double STATUS_STALE_SECONDS = 6.0;
// A status file past this is not one the server wrote.
inline constexpr std::uintmax_t MAX_STATUS_FILE_BYTES = 1048576;
inline constexpr std::size_t MAX_COMMAND_CHARS = 1024;
// Each later step of a stop (closed input, terminate, kill) waits this long.
inline constexpr double STOP_STEP_SECONDS = 5.0;
// A longer output line reaches on_line in pieces of this size, so a child that never writes a
// line feed cannot grow the reader without bound.
inline constexpr std::size_t MAX_OUTPUT_LINE_BYTES = 65536;

// `base`, then "--control-stdin" and the given options in their fixed order.
std::vector<std::string> build_command(std::vector<std::string> base, bool steam_p2p = false,
                                       const std::optional<std::filesystem::path>& status_file = {},
                                       const std::optional<std::filesystem::path>& config_path = {},
                                       std::optional<int> port = {});

// The variables laid over the host's environment for the child. The server writes its output
// unbuffered and as UTF-8 already, so nothing needs adding; `base` passes through.
std::map<std::string, std::string> child_environment(std::map<std::string, std::string> base = {});

// The text after collapsing white space runs to one blank and trimming.
std::string collapse_whitespace(std::string_view text);

// One server child. on_line and on_exit are called on the output thread ("server-output");
// everything else may be called from any thread.
class ServerProcess {
  public:
    using LineCallback = std::function<void(const std::string&)>;
    using ExitCallback = std::function<void(int)>;

    ServerProcess(std::vector<std::string> command, std::filesystem::path cwd, LineCallback on_line,
                  ExitCallback on_exit, std::map<std::string, std::string> env = {});
    // Kills a child still running, then waits for the output and stop threads.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::vector<std::string>& command() const { return command_; }
    bool running();
    std::optional<int> pid();
    // Wall-clock seconds since the epoch of the last start; 0 before.
    double started_at() const { return started_at_.load(); }
    bool stopping() const { return stopping_.load(); }

    // Starts the child; throws std::runtime_error("the server is already running") while one
    // runs, and ChildProcessError when it cannot be created.
    void start();
    // Writes "command <text>"; false when nothing was written.
    bool send_command(std::string_view text);
    // Whether the child runs with its input open: a refused write then only found the pipe
    // without room for the line, and a later one may go in.
    bool input_open();
    // Writes "shutdown"; returns at once.
    bool request_stop();
    // Stops the child with escalation and returns its exit status; none without a child. Throws
    // std::runtime_error when even the kill is not confirmed in time.
    std::optional<int> stop(double timeout = STOP_TIMEOUT_SECONDS);
    // Runs stop on the "server-stop" thread, then `done` with the status (none when the stop
    // timed out or there was no child). Replaces no running stop: a second call while one runs
    // does nothing.
    void stop_async(std::function<void(std::optional<int>)> done = {});

  private:
    bool write_line(const std::string& line);
    std::optional<int> wait_exit(double seconds);
    void pump(int fd);

    std::vector<std::string> command_;
    std::filesystem::path cwd_;
    LineCallback on_line_;
    ExitCallback on_exit_;
    std::map<std::string, std::string> env_;

    std::mutex mutex_;  // guards child_ (its pipe writes and reaping)
    std::optional<ChildProcess> child_;
    std::atomic<double> started_at_{0.0};
    std::atomic<bool> stopping_{false};
    std::thread output_thread_;
    std::thread stop_thread_;
    std::atomic<bool> stop_running_{false};
};

// The newest status snapshot with the added key "stale", or none for a missing, unreadable or
// foreign file. `now` is wall-clock seconds since the epoch (the current time by default).
std::optional<nlohmann::json> read_status(const std::filesystem::path& path,
                                          std::optional<double> now = {});

// "9s", "1m 05s", "1h 02m".
std::string format_uptime(double seconds);

// Wall-clock seconds since the epoch.
double wall_clock_seconds();

}  // namespace kelvarn::desktop

#pragma once

// The bot worker as a child process: a fresh start of this very program (fork, then exec of
// the executable), recognised by its first argument before anything else runs, bound to two
// bounded record queues on descriptors 3 (input) and 4 (output), and ended with its parent.
// `run_worker` is the child's whole life: it turns queued records into one heartbeat and the
// intents of each batch.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/logging.h"
#include "server/base/unique_fd.h"
#include "server/bots/runtime/worker_channel.h"

namespace kelvarn::bots {

// The first argument that makes a start of the program a worker child.
inline constexpr const char* WORKER_CHILD_FLAG = "--kelvarn-bot-worker";

// What one worker child is started with.
struct WorkerLaunch {
    std::filesystem::path program;  // empty: this program
    std::string name = "KelvarnAI";
    std::int64_t seed = 0;
    double decision_hz = 8.0;
    double path_requests_per_second = 24.0;
    std::size_t input_capacity = 64;
    std::size_t output_capacity = 128;
    // The child logs at this process's level in the log's line format onto a pipe that
    // `relay_log` forwards into this process's log; off: its records that pass before logging
    // exists (warnings and above) go bare to this process's standard error.
    bool relay_log = false;
};

// The environment variable that hands a relayed child its log level.
inline constexpr const char* WORKER_LOG_LEVEL_ENV = "KELVARN_WORKER_LOG_LEVEL";
// Bytes of the child's log taken per relay, and the longest line kept whole.
inline constexpr std::size_t WORKER_LOG_RELAY_BYTES = 65536;
inline constexpr std::size_t WORKER_LOG_LINE_LIMIT = 4096;

/// Logs one line of a worker child's log here, under the child's level and logger name; a line
/// that is not a record (a trace line, or text written past logging) keeps the level of the
/// record before it under "server.bots.worker".
void relay_worker_log_line(std::string_view line, LogLevel& level);

/// The running program's executable.
std::filesystem::path this_program();
/// The executable a launch without a program starts: this program unless set. A test program,
/// which is no server, names the server program here.
void set_worker_program(std::filesystem::path program);
std::filesystem::path worker_program();

// One running worker child and the server's ends of its two queues. Owned by one thread.
class WorkerProcess {
  public:
    /// Forks and execs the program as a worker child; std::runtime_error when it cannot.
    static WorkerProcess start(const WorkerLaunch& launch);

    WorkerProcess(WorkerProcess&& other) noexcept
        : input(std::move(other.input)),
          output(std::move(other.output)),
          pid_(std::exchange(other.pid_, -1)),
          status_(other.status_),
          log_(std::move(other.log_)),
          log_partial_(std::move(other.log_partial_)),
          log_level_(other.log_level_) {}
    WorkerProcess& operator=(WorkerProcess&&) = delete;
    /// A child still running is killed and reaped.
    ~WorkerProcess();

    pid_t pid() const { return pid_; }
    /// The exit status once ended, without waiting: the exit code, or minus the signal.
    std::optional<int> poll();
    bool alive() { return !poll().has_value(); }
    /// poll(), waiting up to `timeout` seconds.
    std::optional<int> wait(double timeout);
    void terminate();
    void kill();
    /// Closes both queues at once, dropping whatever was not delivered.
    void close_queues();
    /// Forwards the complete lines the child has logged since the last call (at most
    /// WORKER_LOG_RELAY_BYTES), without waiting; `final`: the child has ended, so a last line
    /// without its newline goes too. Nothing without `relay_log`.
    void relay_log(bool final = false);

    RecordSender input;
    RecordReceiver output;

  private:
    WorkerProcess(pid_t pid, RecordSender in, RecordReceiver out, UniqueFd log)
        : input(std::move(in)), output(std::move(out)), pid_(pid), log_(std::move(log)) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
    UniqueFd log_;
    std::string log_partial_;
    LogLevel log_level_ = LogLevel::INFO;
};

// What the worker loop needs of the decision-maker behind it, all on the worker's one thread.
struct WorkerBinding {
    /// Applies one decoded batch; (shutdown seen, intents in decision order).
    std::function<std::pair<bool, std::vector<Shared<BotIntent>>>(const std::vector<WorkerInput>&)>
        process_batch;
    /// The world's (map epoch or -1, topology version) after the last batch.
    std::function<std::pair<std::int64_t, std::int64_t>()> world_version;
    /// Renderings of the planning budget and the behaviour metrics for the periodic log lines.
    std::function<std::string()> planning_metrics;
    std::function<std::string()> behavior_metrics;
};

/// The decision-maker a worker child runs.
WorkerBinding make_worker_binding(double decision_hz, double path_requests_per_second);

/// The worker's message loop until a WorkerShutdown (0). A snapshot transport fault is logged
/// and rethrown, as is a closed input queue. `binding` empty: make_worker_binding. `clock`:
/// monotonic seconds, for the metrics cadence.
int run_worker(RecordReceiver& input_queue, RecordSender& output_queue, std::int64_t seed = 0,
               double decision_hz = 8.0, double path_requests_per_second = 24.0,
               WorkerBinding binding = {}, std::function<double()> clock = {});

/// The exit status of a worker child when `argv` asks for one, else none: called first in the
/// entry of every program.
std::optional<int> run_worker_child_if_requested(int argc, char** argv);

}  // namespace kelvarn::bots

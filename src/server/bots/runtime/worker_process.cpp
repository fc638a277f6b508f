/*
 * Starts bot worker children and holds the code those children run. In the parent a launch becomes
 * arguments, an environment and descriptors, then a fork and exec; the returned handle polls,
 * signals and reaps the child and forwards its log. In the child the arguments are parsed back,
 * descriptors 3 and 4 become the record queues, and a loop answers batches of input with a
 * heartbeat and intents. Both sides meet in argument positions, descriptor numbers and one
 * environment variable, so a change to one of these must be made on both.
 */
#include "server/bots/runtime/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/controller/worker_loop.h"
#include "server/bots/navigation/planning_budget.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/snapshot_transfer.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots.worker");
    return logger;
}

// The lowest level this process logs now; CRITICAL when it takes none lower.
LogLevel lowest_enabled_level() {
    for (LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARNING, LogLevel::ERROR})
        if (logging_detail::enabled(level)) return level;
    return LogLevel::CRITICAL;
}

constexpr double METRICS_INTERVAL = 10.0;
constexpr std::size_t BATCH_LIMIT = 64;
constexpr double INPUT_WAIT = 0.25;
constexpr double HEARTBEAT_WAIT = 0.05;

// The whole text must be the number: for "8x" parsing stops at the x, ptr differs from end and the
// result is false. Empty text fails too.
template <class T>
bool parse_number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::filesystem::path this_program() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find this program: " + error.message());
    return path;
}

namespace {
// Function-local, so a setter running during another file's static initialisation finds it.
std::pair<std::mutex, std::filesystem::path>& configured_program() {
    static std::pair<std::mutex, std::filesystem::path> program;
    return program;
}
}  // namespace

void set_worker_program(std::filesystem::path program) {
    auto& [mutex, path] = configured_program();
    std::lock_guard lock(mutex);
    path = std::move(program);
}

std::filesystem::path worker_program() {
    {
        auto& [mutex, path] = configured_program();
        std::lock_guard lock(mutex);
        if (!path.empty()) return path;
    }
    return this_program();
}

// An exec that fails is not reported here: the child ends with 127, which poll() returns later.
// Failures before that close the descriptors already open and throw.
WorkerProcess WorkerProcess::start(const WorkerLaunch& launch) {
    const std::string program =
        (launch.program.empty() ? worker_program() : launch.program).string();
    // run_worker_child_if_requested reads these by position and wants exactly eight, so a new
    // value must be added there too.
    std::vector<std::string> args = {program,
                                     WORKER_CHILD_FLAG,
                                     launch.name,
                                     std::to_string(launch.seed),
                                     std::to_string(launch.decision_hz),
                                     std::to_string(launch.path_requests_per_second),
                                     std::to_string(launch.input_capacity),
                                     std::to_string(launch.output_capacity)};
    std::vector<char*> argv;
    // These pointers lead into `args`, which must stay unchanged until the exec.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Made before the fork: the child may only exec.
    std::vector<std::string> environment;
    // The inherited level variable is left out even without relay, because its mere presence makes
    // a child set up relayed logging.
    for (char** entry = environ; entry && *entry; ++entry)
        if (!std::string_view(*entry).starts_with(std::string(WORKER_LOG_LEVEL_ENV) + "="))
            environment.emplace_back(*entry);
    if (launch.relay_log)
        environment.push_back(std::string(WORKER_LOG_LEVEL_ENV) + "=" +
                              std::string(log_level_name(lowest_enabled_level())));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // In both pairs index 0 stays with the parent and index 1 goes to the child. Close-on-exec
    // keeps them out of other programs this process starts.
    int in_pair[2];
    int out_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
        throw std::runtime_error(std::string("worker queue: ") + std::strerror(errno));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pair) != 0) {
        const int error = errno;
        ::close(in_pair[0]);
        ::close(in_pair[1]);
        throw std::runtime_error(std::string("worker queue: ") + std::strerror(error));
    }
    int log_pair[2] = {-1, -1};
    if (launch.relay_log && ::pipe2(log_pair, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {in_pair[0], in_pair[1], out_pair[0], out_pair[1]}) ::close(fd);
        throw std::runtime_error(std::string("worker log: ") + std::strerror(error));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent may have other threads.
        sigset_t none;
        // Blocked and ignored signals stay so across exec, so the child clears the mask and puts
        // these three back to their defaults.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        // Linux sends this when the thread that forked ends, not only the whole process, so that
        // thread must outlive the worker.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, no signal will come, but the child already has
        // another parent and leaves by itself.
        if (::getppid() != parent) _exit(127);
        // Copied to 10 or above first, since an end may already sit on 3 or 4. With the output end
        // on 3, copying the input straight there would destroy it. The dup2 copies do not close on
        // exec.
        const int in_fd = ::fcntl(in_pair[1], F_DUPFD, 10);
        const int out_fd = ::fcntl(out_pair[1], F_DUPFD, 10);
        if (in_fd < 0 || out_fd < 0 || ::dup2(in_fd, 3) < 0 || ::dup2(out_fd, 4) < 0) _exit(127);
        if (log_pair[1] >= 0 && ::dup2(log_pair[1], 2) < 0) _exit(127);
        ::close_range(5, ~0u, 0);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and buffered output
        // inherited from the parent, which must not run twice.
        _exit(127);
    }
    const int error = errno;
    ::close(in_pair[1]);
    ::close(out_pair[1]);
    if (log_pair[1] >= 0) ::close(log_pair[1]);
    UniqueFd log(log_pair[0]);
    if (pid < 0) {
        ::close(in_pair[0]);
        ::close(out_pair[0]);
        throw std::runtime_error(std::string("worker fork: ") + std::strerror(error));
    }
    // Only the read end stops blocking. A child writing to a full pipe still waits, so relay_log
    // must be called regularly.
    if (log.get() >= 0) ::fcntl(log.get(), F_SETFL, ::fcntl(log.get(), F_GETFL) | O_NONBLOCK);
    return WorkerProcess(pid, RecordSender(UniqueFd(in_pair[0]), launch.input_capacity),
                         RecordReceiver(UniqueFd(out_pair[0]), launch.output_capacity),
                         std::move(log));
}

// Text after the last newline waits in log_partial_: reads of "ab" and "c\nd" log "abc" and keep
// "d".
void WorkerProcess::relay_log(bool final) {
    if (log_.get() < 0) return;
    char buffer[8192];
    std::size_t taken = 0;
    while (taken < WORKER_LOG_RELAY_BYTES) {
        const ssize_t got = ::read(log_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        taken += static_cast<std::size_t>(got);
        std::string_view data(buffer, static_cast<std::size_t>(got));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            // A line past the limit is cut; the rest of it is dropped up to its newline.
            if (log_partial_.size() < WORKER_LOG_LINE_LIMIT)
                log_partial_.append(piece.substr(
                    0, std::min(piece.size(), WORKER_LOG_LINE_LIMIT - log_partial_.size())));
            if (end == std::string_view::npos) break;
            relay_worker_log_line(log_partial_, log_level_);
            log_partial_.clear();
            data.remove_prefix(end + 1);
        }
    }
    if (final && !log_partial_.empty()) {
        relay_worker_log_line(log_partial_, log_level_);
        log_partial_.clear();
    }
}

// `level` is read and written: a record sets it, so trace lines after an ERROR record are logged
// as ERROR too.
void relay_worker_log_line(std::string_view line, LogLevel& level) {
    // "<date> <time> [LEVEL] logger: message", as the log writes it.
    static const Logger fallback = get_logger("server.bots.worker");
    const std::size_t open = line.find(" [");
    const std::size_t close = open == std::string_view::npos ? open : line.find("] ", open);
    const std::size_t colon = close == std::string_view::npos ? close : line.find(": ", close);
    // Date and time must fill exactly 19 characters, so brackets elsewhere in free text are not
    // taken for a level.
    if (colon != std::string_view::npos && open == 19) {
        const std::string_view name = line.substr(open + 2, close - open - 2);
        const std::string_view logger = line.substr(close + 2, colon - close - 2);
        const LogLevel parsed = log_level_from_name(name);
        const bool known = log_level_name(parsed) == name;
        // This name goes to get_logger, so the child may only use short, plain ones.
        const bool plain =
            !logger.empty() && logger.size() <= 64 &&
            std::all_of(logger.begin(), logger.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_';
            });
        if (known && plain) {
            level = parsed;
            // Passed as an argument, so a percent sign in the message is not read as a format.
            get_logger(logger).log(level, "%s", std::string(line.substr(colon + 2)));
            return;
        }
    }
    fallback.log(level, "%s", std::string(line));
}

// A moved-from handle has pid_ -1 and does nothing, so only the last owner ends the child.
WorkerProcess::~WorkerProcess() {
    if (pid_ <= 0) return;
    if (alive()) {
        kill();
        (void)wait(2.0);
    }
}

// The first result is kept: after a reap the pid may belong to another process and must not be
// waited for or signalled again.
std::optional<int> WorkerProcess::poll() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
        // Exit code 1 gives 1; death by SIGKILL gives -9.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    } else if (got < 0 && errno == ECHILD) {
        // Already reaped elsewhere, so the true status is lost; without some value the child would
        // seem alive for ever.
        status_ = -1;
    }
    return status_;
}

// Checks every 5 ms. A timeout of zero or less polls without sleeping, and the last poll catches
// an end during the final sleep.
std::optional<int> WorkerProcess::wait(double timeout) {
    const double until = monotonic_seconds() + std::max(0.0, timeout);
    while (!poll() && monotonic_seconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return poll();
}

void WorkerProcess::terminate() {
    if (!poll()) ::kill(pid_, SIGTERM);
}

void WorkerProcess::kill() {
    if (!poll()) ::kill(pid_, SIGKILL);
}

void WorkerProcess::close_queues() {
    input.close();
    output.close();
}

// One holder is shared by all the callbacks, so world and brain live as long as any copy of the
// binding.
WorkerBinding make_worker_binding(double decision_hz, double path_requests_per_second) {
    struct Worker {
        // Declared before the brain, which is built on a reference to it, so the brain is
        // destroyed first.
        std::unique_ptr<nav::SimpleVoxelWorld> world;
        std::unique_ptr<SimpleBotBrain> brain;
    };
    auto worker = std::make_shared<Worker>();
    worker->world = std::make_unique<nav::SimpleVoxelWorld>(
        std::make_shared<nav::PlanningBudget>(path_requests_per_second, decision_hz));
    worker->brain = std::make_unique<SimpleBotBrain>(*worker->world, decision_hz);
    worker->brain->prefab_suitable = bot_prefab_is_suitable;
    worker->brain->prefab_block_count = bot_prefab_block_count;
    WorkerBinding binding;
    binding.process_batch = [worker](const std::vector<WorkerInput>& messages) {
        WorkerBatchResult result = _process_worker_batch(*worker->world, *worker->brain, messages);
        std::vector<Shared<BotIntent>> intents;
        intents.reserve(result.intents.size());
        for (BotIntent& intent : result.intents)
            intents.push_back(std::make_shared<const BotIntent>(std::move(intent)));
        return std::pair{result.shutdown, std::move(intents)};
    };
    binding.world_version = [worker] {
        return std::pair{worker->world->map_epoch(), worker->world->topology_version()};
    };
    binding.planning_metrics = [worker] {
        std::string text = "{";
        if (const nav::PlanningBudget* budget = worker->world->planning_budget())
            for (const auto& [key, value] : budget->snapshot())
                text += (text.size() > 1 ? ", " : "") + key + ": " + std::to_string(value);
        return text + "}";
    };
    binding.behavior_metrics = [worker] {
        return behavior_metrics_snapshot(*worker->brain).dump();
    };
    return binding;
}

int run_worker(RecordReceiver& input_queue, RecordSender& output_queue, std::int64_t /*seed*/,
               double decision_hz, double path_requests_per_second, WorkerBinding binding,
               std::function<double()> clock) {
    // The negated tests also refuse NaN, for which every > is false.
    if (!(decision_hz > 0.0) || !(path_requests_per_second > 0.0) || !std::isfinite(decision_hz) ||
        !std::isfinite(path_requests_per_second))
        throw std::invalid_argument("worker rates must be positive and finite");
    if (!binding.process_batch)
        binding = make_worker_binding(decision_hz, path_requests_per_second);
    if (!clock) clock = monotonic_seconds;
    MapSnapshotAssembler assembler;
    std::int64_t batch_id = 0;
    double next_metrics_at = clock() + METRICS_INTERVAL;
    for (;;) {
        std::optional<WorkerRecord> first = input_queue.take(INPUT_WAIT, &output_queue);
        // Silence is normal and waits again; a finished queue is an error, since an orderly end
        // arrives as a shutdown record.
        if (!first) {
            if (input_queue.finished()) throw std::runtime_error("worker input queue closed");
            continue;
        }
        std::vector<WorkerInput> batch;
        auto add = [&batch](const WorkerRecord& record) {
            if (auto input = as_worker_input(record)) batch.push_back(std::move(*input));
        };
        add(*first);
        // Starts at 1 for the record already taken, and ends as soon as the queue has nothing
        // more, so a lone record is not held back.
        for (std::size_t taken = 1; taken < BATCH_LIMIT; ++taken) {
            std::optional<WorkerRecord> more = input_queue.try_take();
            if (!more) break;
            add(*more);
        }
        std::vector<WorkerInput> decoded;
        try {
            decoded = assembler.consume(batch);
        } catch (const SnapshotTransportError& e) {
            log().exception(e, "Simple AI worker rejected map snapshot transport");
            throw;
        }
        // The highest id, not the last: frames 4, 7 and 6 report 7, and a batch without frames
        // reports -1.
        std::int64_t processed_frame_id = -1;
        for (const WorkerInput& record : decoded)
            if (const auto* frame = std::get_if<Shared<PerceptionFrame>>(&record))
                processed_frame_id = std::max(processed_frame_id, (*frame)->frame_id);
        auto [shutdown, intents] = binding.process_batch(decoded);
        // A shutdown ends the loop before the heartbeat, so intents decided in the same batch are
        // not sent.
        if (shutdown) return 0;
        if (clock() >= next_metrics_at) {
            log().info("AI planning budget: %s",
                       binding.planning_metrics ? binding.planning_metrics() : std::string("{}"));
            log().info("AI behavior: %s",
                       binding.behavior_metrics ? binding.behavior_metrics() : std::string("{}"));
            // Counted from now, not from the missed time, so a long pause is followed by one
            // report and not several.
            next_metrics_at = clock() + METRICS_INTERVAL;
        }
        auto heartbeat = std::make_shared<WorkerHeartbeat>();
        heartbeat->batch_id = ++batch_id;
        heartbeat->processed_frame_id = processed_frame_id;
        if (binding.world_version)
            std::tie(heartbeat->map_epoch, heartbeat->topology_version) = binding.world_version();
        // Repeated in each heartbeat, so one that finds no room in the queue does not lose it.
        heartbeat->snapshot_transfer_id = assembler.last_completed_transfer_id;
        (void)output_queue.put(Shared<WorkerHeartbeat>(std::move(heartbeat)), HEARTBEAT_WAIT);
        // The first refusal drops the rest: with room for three of five intents, the last two are
        // lost.
        for (const auto& intent : intents)
            if (!output_queue.try_put(intent)) break;
    }
}

std::optional<int> run_worker_child_if_requested(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], WORKER_CHILD_FLAG) != 0) return std::nullopt;
    std::int64_t seed = 0;
    double decision_hz = 0.0;
    double path_rate = 0.0;
    std::size_t in_capacity = 0;
    std::size_t out_capacity = 0;
    // The rates are only parsed here; run_worker refuses zero or NaN by throwing, which ends in
    // status 1.
    if (argc != 8 || !parse_number(argv[3], seed) || !parse_number(argv[4], decision_hz) ||
        !parse_number(argv[5], path_rate) || !parse_number(argv[6], in_capacity) ||
        !parse_number(argv[7], out_capacity) || in_capacity == 0 || out_capacity == 0) {
        log().error("AI worker started with invalid arguments");
        return 2;
    }
    ::prctl(PR_SET_NAME, argv[2]);
    // A relayed child logs in the line format on its standard error, which its parent reads.
    std::optional<LoggingRuntime> logging;
    if (const char* level = std::getenv(WORKER_LOG_LEVEL_ENV)) {
        LoggingSettings settings;
        settings.log_level = level;
        settings.log_console = true;
        settings.log_file = "/dev/null";
        try {
            logging.emplace(configure_logging(settings, "/dev"));
        } catch (const std::exception& e) {
            log().warning("AI worker logs bare: %s", e.what());
        }
    }
    RecordReceiver input(UniqueFd(3), in_capacity);
    RecordSender output(UniqueFd(4), out_capacity);
    try {
        const int status = run_worker(input, output, seed, decision_hz, path_rate);
        // Gives queued records up to a second to leave; after an exception this is skipped.
        output.drain(1.0);
        return status;
    } catch (const std::exception& e) {
        log().error("AI worker failed: %s", e.what());
        return 1;
    }
}

}  // namespace kelvarn::bots

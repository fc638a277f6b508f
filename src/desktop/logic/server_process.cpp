/*
 * Runs one server child process and reads the status snapshot it writes to disk. start launches
 * the child with a reader thread, and that thread, in pump, cuts the merged output into lines,
 * reaps the child and reports its exit status. Control lines travel the other way, through
 * write_line into the child's standard input, and stop escalates from a polite request to a kill.
 * Callers, the reader and the stop thread share child_, so each use of it holds mutex_, while
 * joins and sleeps happen with the lock released.
 */
#include "desktop/logic/server_process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "server/base/bounded_json.h"
#include "server/base/thread_name.h"
#include "shared/bounded_file.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace fs = std::filesystem;

// An option and its value are separate elements, so a path with blanks stays one argument. {"srv"}
// with port 5000 and steam_p2p gives srv --control-stdin --port 5000 --steam-p2p.
std::vector<std::string> build_command(std::vector<std::string> base, bool steam_p2p,
                                       const std::optional<fs::path>& status_file,
                                       const std::optional<fs::path>& config_path,
                                       std::optional<int> port) {
    base.emplace_back("--control-stdin");
    if (config_path) {
        base.emplace_back("--config");
        base.push_back(config_path->string());
    }
    if (port) {
        base.emplace_back("--port");
        base.push_back(std::to_string(*port));
    }
    if (status_file) {
        base.emplace_back("--status-file");
        base.push_back(status_file->string());
    }
    if (steam_p2p) base.emplace_back("--steam-p2p");
    return base;
}

std::map<std::string, std::string> child_environment(std::map<std::string, std::string> base) {
    return base;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    for (char c : text) {
        const bool blank =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (blank) {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing runs vanish: "  say \n hi " becomes "say hi".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += c;
    }
    return out;
}

double wall_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ServerProcess::ServerProcess(std::vector<std::string> command, fs::path cwd, LineCallback on_line,
                             ExitCallback on_exit, std::map<std::string, std::string> env)
    : command_(std::move(command)),
      cwd_(std::move(cwd)),
      on_line_(std::move(on_line)),
      on_exit_(std::move(on_exit)),
      env_(std::move(env)) {}

// Must not run on the output or stop thread, for instance from inside a callback: a thread cannot
// join itself.
ServerProcess::~ServerProcess() {
    {
        std::lock_guard lock(mutex_);
        if (child_ && child_->running()) child_->kill();
    }
    // Both threads take mutex_ to poll the child, so the lock has to be released before these
    // joins.
    if (stop_thread_.joinable()) stop_thread_.join();
    if (output_thread_.joinable()) output_thread_.join();
}

bool ServerProcess::running() {
    std::lock_guard lock(mutex_);
    return child_ && child_->running();
}

std::optional<int> ServerProcess::pid() {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

void ServerProcess::start() {
    {
        std::lock_guard lock(mutex_);
        if (child_ && child_->running()) throw std::runtime_error("the server is already running");
    }
    // The previous child has exited, so its reader is reporting that or done; it takes the lock
    // to reap, so it is awaited without holding it.
    if (output_thread_.joinable()) output_thread_.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    ChildOptions options;
    for (const auto& [name, value] : child_environment(env_)) {
        options.environment.emplace_back(name, value);
    }
    options.standard_output = ChildOutput::pipe;
    // One pipe carries both streams, so a single reader thread is enough.
    options.standard_error = ChildOutput::merge;
    // Keeps signals sent to the host's own group, such as Ctrl+C in a terminal, away from the
    // child.
    options.new_process_group = true;
    child_.emplace(ChildProcess::start(command_, cwd_, options));
    // write_line holds mutex_ while it writes; a blocking pipe to a child that stops reading would
    // hang the writer and all who wait for the lock.
    child_->set_stdin_nonblocking();
    started_at_ = wall_clock_seconds();
    // From here the descriptor belongs to pump, which closes it after the last read.
    const int fd = child_->take_stdout_fd();
    output_thread_ = std::thread([this, fd] {
        set_current_thread_name("server-output");
        pump(fd);
    });
}

void ServerProcess::pump(int fd) {
    std::string pending;
    auto deliver = [&](std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // An exception leaving the thread function would end the whole host process, so callback
        // failures stop here.
        try {
            if (on_line_) on_line_(utf8::sanitize(line));
        } catch (...) {
        }
    };
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; end of file and other errors end the loop.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Delivers the complete lines and keeps the rest for the next read: "a\nbc" delivers "a"
        // and leaves "bc".
        for (std::size_t at = pending.find('\n'); at != std::string::npos;
             at = pending.find('\n', start)) {
            deliver(pending.substr(start, at + 1 - start));
            start = at + 1;
        }
        pending.erase(0, start);
        // Only an unfinished line is left by now. With 70000 bytes pending, 65536 are delivered
        // and 4464 stay.
        while (pending.size() >= MAX_OUTPUT_LINE_BYTES) {
            deliver(pending.substr(0, MAX_OUTPUT_LINE_BYTES));
            pending.erase(0, MAX_OUTPUT_LINE_BYTES);
        }
    }
    if (!pending.empty()) deliver(pending);
    ::close(fd);
    // A closed output does not prove that the child has exited, so its status is polled. The lock
    // is taken per poll, leaving room for stop and write_line in between.
    std::optional<int> status;
    while (!status) {
        {
            std::lock_guard lock(mutex_);
            status = child_ ? child_->poll() : std::optional<int>(-1);
        }
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Comes after the last deliver, so on_exit follows all output lines of this child.
    try {
        if (on_exit_) on_exit_(*status);
    } catch (...) {
    }
}

bool ServerProcess::write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!child_ || !child_->has_stdin() || !child_->running()) return false;
    return child_->write_line(line);
}

bool ServerProcess::input_open() {
    std::lock_guard lock(mutex_);
    return child_ && child_->has_stdin() && child_->running();
}

bool ServerProcess::send_command(std::string_view text) {
    const std::string collapsed = collapse_whitespace(text);
    // The limit counts code points, not bytes: 1024 two-byte letters still pass. Line feeds were
    // collapsed above, so the text cannot begin a second control line.
    if (collapsed.empty() || utf8::decode(collapsed).size() > MAX_COMMAND_CHARS) return false;
    return write_line("command " + collapsed);
}

bool ServerProcess::request_stop() {
    // Set before the write, so an exit that follows at once is already seen as requested; it stays
    // set when the write is refused.
    stopping_ = true;
    return write_line("shutdown");
}

// Needs an existing child, which stop checks first. Polling precedes the deadline test, so even a
// wait of 0 seconds looks once.
std::optional<int> ServerProcess::wait_exit(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (auto status = child_->poll()) return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With the default timeout the four waits add up to at most about 40 seconds: 25, then three times
// 5.
std::optional<int> ServerProcess::stop(double timeout) {
    {
        std::lock_guard lock(mutex_);
        if (!child_) return std::nullopt;
        if (auto status = child_->poll()) return status;
    }
    (void)request_stop();
    // A refused shutdown line is not an error; the wait runs out and the next step follows.
    if (auto status = wait_exit(timeout)) return status;
    {
        std::lock_guard lock(mutex_);
        child_->close_stdin();
    }
    if (auto status = wait_exit(STOP_STEP_SECONDS)) return status;
    {
        std::lock_guard lock(mutex_);
        child_->terminate();
    }
    if (auto status = wait_exit(STOP_STEP_SECONDS)) return status;
    {
        std::lock_guard lock(mutex_);
        child_->kill();
    }
    if (auto status = wait_exit(STOP_STEP_SECONDS)) return status;
    throw std::runtime_error("the server did not stop in time");
}

void ServerProcess::stop_async(std::function<void(std::optional<int>)> done) {
    if (stop_running_.exchange(true)) return;
    // The previous thread may still be inside its done callback, and assigning over a joinable
    // std::thread would terminate the process.
    if (stop_thread_.joinable()) stop_thread_.join();
    stop_thread_ = std::thread([this, done = std::move(done)] {
        set_current_thread_name("server-stop");
        std::optional<int> status;
        try {
            status = stop();
        } catch (...) {
        }
        // Cleared before done runs, so another thread's new stop is accepted and waits in the join
        // instead of being dropped.
        stop_running_ = false;
        if (done) done(status);
    });
}

std::optional<nlohmann::json> read_status(const fs::path& path, std::optional<double> now) {
    std::string text;
    try {
        text = read_regular_file(path, MAX_STATUS_FILE_BYTES);
    } catch (const UnreadableFile&) {
        return std::nullopt;
    }
    nlohmann::json document = parse_bounded(text);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto schema = document.find("schema");
    // The type is tested first because get would throw on a string or an object.
    if (schema == document.end() || !schema->is_number_integer() || schema->get<long long>() != 1) {
        return std::nullopt;
    }
    double updated = 0.0;
    if (const auto it = document.find("updated_at"); it != document.end() && it->is_number()) {
        updated = it->get<double>();
    }
    const double current = now ? *now : wall_clock_seconds();
    // A missing updated_at counts as 0 and so reads as stale against the real clock. An age of
    // exactly 6 seconds is still fresh, as is a time in the future.
    document["stale"] = current - updated > STATUS_STALE_SECONDS;
    return document;
}

std::string format_uptime(double seconds) {
    long long whole = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Converting a double beyond the integer's range is undefined, hence the cap; NaN,
        // infinities and negative values stay 0. 3725 seconds give 3725 / 3600 = 1 and 125 / 60 =
        // 2, so "1h 02m".
        whole = seconds >= 9.0e18 ? 9000000000000000000LL : static_cast<long long>(seconds);
    }
    auto two = [](long long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (whole >= 3600) return std::to_string(whole / 3600) + "h " + two(whole % 3600 / 60) + "m";
    if (whole >= 60) return std::to_string(whole / 60) + "m " + two(whole % 60) + "s";
    return std::to_string(whole) + "s";
}

}  // namespace kelvarn::desktop

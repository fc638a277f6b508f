#pragma once

// A small POSIX child-process layer for the launchers: a program started from an argument list
// without a shell, its standard input a pipe the parent keeps, its standard output and error
// shared with the parent. Not thread-safe: one owner starts, polls and stops a child.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn {

// A child that could not be started; the message names the program and the reason.
class ChildProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where a child's standard output or error goes. `merge` (for standard error only) sends it
// wherever standard output goes, so one pipe carries both in the order they were written.
enum class ChildOutput { inherit, pipe, null, merge };

struct ChildOptions {
    // Added to (or replacing in) the parent's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    ChildOutput standard_output = ChildOutput::inherit;
    ChildOutput standard_error = ChildOutput::inherit;
    // Starts the child as the leader of a new process group, so signals from the parent's
    // terminal do not reach it.
    bool new_process_group = false;
};

class ChildProcess {
  public:
    // Starts argv[0] (a path, not looked up in PATH) with `argv` in `cwd`. Every descriptor of
    // the parent except the three standard ones stays out of the child; its signal mask is
    // cleared and SIGINT, SIGTERM and SIGPIPE have their default action. Throws
    // ChildProcessError when the program cannot be started.
    static ChildProcess start(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd);
    // As above, with an environment of its own and piped or discarded output.
    static ChildProcess start(const std::vector<std::string>& argv,
                              const std::filesystem::path& cwd, const ChildOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped (bounded), so none outlives its owner unseen.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The exit status once the child has ended, without waiting: the exit code, or the negated
    // signal number for a child ended by a signal.
    std::optional<int> poll();
    // poll(), waiting up to `timeout` for the child to end.
    std::optional<int> wait(std::chrono::duration<double> timeout);
    bool running() { return !poll().has_value(); }

    // Asks the child to end (SIGTERM); nothing once it has been reaped.
    void terminate();
    // Ends the child (SIGKILL); nothing once it has been reaped.
    void kill();

    // Whether the input pipe is still open on the parent's side.
    bool has_stdin() const { return stdin_fd_ >= 0; }
    // Writes `line` and a line feed to the child's input. False, without raising SIGPIPE in the
    // parent, when the pipe is closed or the child no longer reads it; the pipe is then closed.
    bool write_line(std::string_view line);
    // From now on write_line never waits: a line the pipe has no room for at once is refused
    // (false) and the pipe stays open for the next one, so a child that stops reading cannot
    // hold the caller's thread.
    void set_stdin_nonblocking();
    void close_stdin();
    // The read ends of piped output; the caller takes ownership (-1 when not piped or taken).
    int take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
    int take_stderr_fd() { return std::exchange(stderr_fd_, -1); }

  private:
    ChildProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
    void release();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool stdin_nonblocking_ = false;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
};

}  // namespace kelvarn

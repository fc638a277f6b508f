#include "server/base/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace kelvarn {

namespace {

std::string start_error(const std::string& program, int error) {
    return "cannot start " + program + ": " + std::strerror(error);
}

// Frees the spawn descriptions on every path out of start().
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool have_actions = false;
    bool have_attributes = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attributes) posix_spawnattr_destroy(&attributes);
    }
};

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return raw;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::filesystem::path& cwd) {
    return start(argv, cwd, ChildOptions{});
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::filesystem::path& cwd, const ChildOptions& options) {
    if (argv.empty() || argv.front().empty()) {
        throw ChildProcessError("cannot start a child process without a program");
    }
    const std::string& program = argv.front();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The parent's environment with the options' entries put in place.
    std::vector<std::string> env_entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view key = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [name, value] : options.environment) replaced = replaced || key == name;
        if (!replaced) env_entries.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw ChildProcessError(start_error(program, errno));
    int out_fds[2] = {-1, -1};
    int err_fds[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {pipe_fds[0], pipe_fds[1], out_fds[0], out_fds[1], err_fds[0], err_fds[1]})
            if (fd >= 0) ::close(fd);
    };
    if ((options.standard_output == ChildOutput::pipe && ::pipe2(out_fds, O_CLOEXEC) != 0) ||
        (options.standard_error == ChildOutput::pipe && ::pipe2(err_fds, O_CLOEXEC) != 0)) {
        const int error = errno;
        close_all();
        throw ChildProcessError(start_error(program, error));
    }

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    setup.have_actions = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[0], STDIN_FILENO);
    auto direct = [&](ChildOutput mode, int pipe_write, int target) {
        if (rc != 0) return;
        if (mode == ChildOutput::pipe) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe_write, target);
        } else if (mode == ChildOutput::merge && target == STDERR_FILENO) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
        } else if (mode == ChildOutput::null) {
            rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        }
    };
    direct(options.standard_output, out_fds[1], STDOUT_FILENO);
    direct(options.standard_error, err_fds[1], STDERR_FILENO);
    // Descriptors the parent opened without close-on-exec (logs, sockets) stay out of the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc == 0 && !cwd.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    }
    if (rc == 0) rc = posix_spawnattr_init(&setup.attributes);
    setup.have_attributes = setup.have_actions && rc == 0;
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigemptyset(&empty);
    // The launcher may itself have been started with these ignored (a background job).
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal_number);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, flags);
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(),
                         envp.data());
    }
    ::close(std::exchange(pipe_fds[0], -1));
    if (out_fds[1] >= 0) ::close(std::exchange(out_fds[1], -1));
    if (err_fds[1] >= 0) ::close(std::exchange(err_fds[1], -1));
    if (rc != 0) {
        close_all();
        throw ChildProcessError(start_error(program, rc));
    }
    ChildProcess child(pid, pipe_fds[1]);
    child.stdout_fd_ = out_fds[0];
    child.stderr_fd_ = err_fds[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdin_nonblocking_(std::exchange(other.stdin_nonblocking_, false)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdin_nonblocking_ = std::exchange(other.stdin_nonblocking_, false);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    close_stdin();
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (pid_ > 0 && !status_) {
        kill();
        (void)wait(std::chrono::seconds(2));
    }
    pid_ = -1;
}

std::optional<int> ChildProcess::poll() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    pid_t done = -1;
    do {
        done = ::waitpid(pid_, &raw, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
        status_ = decode_status(raw);
    } else if (done < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored): gone, with no status to tell.
        status_ = -1;
    }
    return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::duration<double> timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(timeout);
    for (;;) {
        if (auto status = poll()) return status;
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) return std::nullopt;
        std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(10)));
    }
}

void ChildProcess::terminate() {
    // Until it is reaped the pid stays ours (a zombie holds it), so the signal cannot reach a
    // stranger.
    if (pid_ > 0 && !poll()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !poll()) ::kill(pid_, SIGKILL);
}

namespace {

// Whether a write of `bytes` goes in whole. Every unread write may hold a page of the pipe's
// ring to itself, so free bytes say nothing of free pages: only an empty pipe is sure to take
// a write as large as its capacity.
bool pipe_has_room(int fd, std::size_t bytes) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity < 0 || ::ioctl(fd, FIONREAD, &queued) < 0) return false;
    return queued == 0 && bytes <= static_cast<std::size_t>(capacity);
}

}  // namespace

bool ChildProcess::write_line(std::string_view line) {
    if (stdin_fd_ < 0) return false;
    std::string data(line);
    data += '\n';
    // Only a write of at most PIPE_BUF bytes is whole or nothing; a part of a line would be
    // joined to the next one by the reader. A longer line goes only into an empty pipe that
    // holds all of it: this is the pipe's one writer, and its reader only ever makes room.
    if (stdin_nonblocking_ && data.size() > PIPE_BUF && !pipe_has_room(stdin_fd_, data.size())) {
        return false;
    }

    // A reader that has gone raises SIGPIPE, whose default action would end the launcher: it is
    // held back in this thread, and one raised by this write is taken off again.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = true;
    bool full = false;
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(stdin_fd_, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            full = true;
            ok = false;
            break;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!ok && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ok && !full) close_stdin();
    return ok;
}

void ChildProcess::set_stdin_nonblocking() {
    if (stdin_fd_ < 0) return;
    const int flags = ::fcntl(stdin_fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(stdin_fd_, F_SETFL, flags | O_NONBLOCK) == 0)
        stdin_nonblocking_ = true;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

}  // namespace kelvarn

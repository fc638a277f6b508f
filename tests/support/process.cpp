#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kelvarn::test {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::string& input, int timeout_seconds) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    int to_child = in_pipe[1], from_out = out_pipe[0], from_err = err_pipe[0];
    ::signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    std::size_t written = 0;
    if (input.empty()) close_fd(to_child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool killed = false;
    while (from_out >= 0 || from_err >= 0) {
        std::vector<pollfd> fds;
        if (from_out >= 0) fds.push_back({from_out, POLLIN, 0});
        if (from_err >= 0) fds.push_back({from_err, POLLIN, 0});
        if (to_child >= 0) fds.push_back({to_child, POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::poll(fds.data(), fds.size(),
               left > 0 ? static_cast<int>(std::min<long>(left, 1000)) : 100);
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == to_child) {
                ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written == input.size()) close_fd(to_child);
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (p.fd == from_out)
                    close_fd(from_out);
                else
                    close_fd(from_err);
                continue;
            }
            (p.fd == from_out ? result.out : result.err)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    close_fd(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace kelvarn::test

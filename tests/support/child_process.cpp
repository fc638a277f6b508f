/*
 * Runs a program as a child with fork and exec, feeds it through a pipe and reads its output back
 * from two files. The exit status is stored once the child has been reaped, and from then on no
 * signal is sent, since the system may give the pid to another process. The port pickers at the
 * end choose random ports outside the system's ephemeral range where that range leaves room.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kelvarn::test {

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::filesystem::path& output_dir,
                           const std::map<std::string, std::string>& environment)
    : out_path_(output_dir / "child.out"), err_path_(output_dir / "child.err") {
    int in_pipe[2];
    // Close-on-exec keeps the write end out of the started programs; a copy held there would keep
    // the child from seeing end of input after close_stdin(). The dup2 onto descriptor 0 clears
    // the flag for the child's own input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change or go away before the exec.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Opened before the chdir, so a relative output folder means the same place here as in
        // out() and err().
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Failures after the fork reach the test only as an exit status: 126 for the output files,
        // 127 for the folder or the exec.
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(in_pipe[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    close_stdin();
}

void ChildProcess::write_stdin(const std::string& text) {
    std::size_t written = 0;
    while (stdin_fd_ >= 0 && written < text.size()) {
        const ssize_t n = ::write(stdin_fd_, text.data() + written, text.size() - written);
        // With SIGPIPE ignored, writing to a child that has closed its input returns an error
        // instead of ending the test program; the rest of the text is dropped.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The -1 makes a second close harmless and turns later writes into no-ops.
    stdin_fd_ = -1;
}

void ChildProcess::send_signal(int signal_number) {
    if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

bool ChildProcess::running() {
    if (status_) return false;
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
        // An exit code of 3 stays 3; death by SIGKILL, signal 9, becomes 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // Checked only after running() has said yes, so a child that has already ended reports its
        // own status even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
            status_ = 128 + SIGKILL;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return *status_;
}

std::string ChildProcess::out() const {
    return slurp(out_path_);
}
std::string ChildProcess::err() const {
    return slurp(err_path_);
}

namespace {
// The ports the system hands out to sockets bound to port 0, as it reports them.
std::pair<int, int> ephemeral_ports() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && low > 0 && low <= high) return {low, high};
    return {32768, 60999};
}
}  // namespace

int free_udp_port() {
    static std::mt19937 rng(std::random_device{}());
    // Below the system's ephemeral range: every client socket of every suite running beside
    // takes a port from that range, and one could take a port picked here before its server
    // binds it.
    const int below = ephemeral_ports().first - 1;
    // With an ephemeral range of 32768 to 60999 this picks from 10000 to 32767. If the range
    // starts too low for that, it picks from 20000 to 60000, which may overlap it.
    std::uniform_int_distribution<int> pick(below > 12000 ? 10000 : 20000,
                                            below > 12000 ? below : 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(rng);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Binding is the probe: it fails if another socket holds the port.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free UDP port");
}

int spoof_source_port() {
    thread_local std::mt19937 rng(std::random_device{}());
    const auto [low, high] = ephemeral_ports();
    // Above the range where it leaves room; below it (among the servers' ports) otherwise.
    std::uniform_int_distribution<int> pick(65535 - high >= 1024 ? high + 1 : 1024,
                                            65535 - high >= 1024 ? 65535 : low - 1);
    // For 32768 to 60999, 4536 ports remain above, so the pick is from 61000 to 65535.
    return pick(rng);
}

}  // namespace kelvarn::test

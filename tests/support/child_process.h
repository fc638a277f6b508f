#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvarn::test {

// A child process that runs while the test talks to it: its standard input is a pipe the test
// writes, its standard output and error go to files. The destructor kills a child still running.
class ChildProcess {
  public:
    // Starts `program` with `args` in `cwd`; `environment` adds or replaces variables.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::filesystem::path& output_dir,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_stdin(const std::string& text);
    void close_stdin();
    void send_signal(int signal_number);
    // The exit status (128 + signal when killed); kills the child with SIGKILL after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    bool running();

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_, err_path_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes; its last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port();

// A source port for a spoofed datagram: one the system never hands to a socket bound to port 0,
// so that no real client of the test takes it while the server's answer is on its way there.
int spoof_source_port();

}  // namespace kelvarn::test

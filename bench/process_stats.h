#pragma once

// What the load tools read about a server process from /proc and from its log records: CPU
// seconds of a process or one of its threads, and the count of warnings and errors it wrote.

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/logging.h"

namespace kelvarn::bench {

// Counts the server's records by level and keeps the first few errors to show.
class LevelCounter : public LogSink {
  public:
    void write(std::string_view line) override {
        const std::lock_guard lock(mutex_);
        bytes_ += line.size() + 1;
        if (line.find("[WARNING]") != std::string_view::npos) ++warnings_;
        if (line.find("[ERROR]") != std::string_view::npos ||
            line.find("[CRITICAL]") != std::string_view::npos) {
            if (errors_++ < 5) first_errors_.emplace_back(line.substr(0, line.find('\n')));
        }
    }
    std::size_t warnings() const {
        const std::lock_guard lock(mutex_);
        return warnings_;
    }
    std::size_t errors() const {
        const std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::string> first_errors() const {
        const std::lock_guard lock(mutex_);
        return first_errors_;
    }
    // Bytes of every record written, a line break each.
    std::uint64_t bytes() const {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    mutable std::mutex mutex_;
    std::uint64_t bytes_ = 0;
    std::size_t warnings_ = 0;
    std::size_t errors_ = 0;
    std::vector<std::string> first_errors_;
};

// The stat file of the thread of process `pid` whose name is `name`; none when there is none.
inline std::optional<std::string> thread_stat_named(const std::string& pid,
                                                    const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return (task.path() / "stat").string();
    }
    return std::nullopt;
}

// The fields of a stat file after the command name (which may hold blanks), from field 3 on;
// empty when it cannot be read.
inline std::vector<std::string> stat_fields(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return {};
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream in(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// User plus system CPU seconds of the process or thread whose stat file is `path` (for example
// /proc/PID/stat or /proc/PID/task/TID/stat); none when it cannot be read.
inline std::optional<double> cpu_seconds(const std::string& path) {
    const auto fields = stat_fields(path);
    // utime and stime are fields 14 and 15; the list starts at field 3.
    if (fields.size() < 13) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    try {
        return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
               static_cast<double>(ticks);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pids of the running children of process `parent`.
inline std::vector<std::string> child_pids(const std::string& parent) {
    std::vector<std::string> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = stat_fields(entry.path() / "stat");
        // The parent pid is field 4.
        if (fields.size() > 1 && fields[1] == parent) children.push_back(pid);
    }
    return children;
}

// Moves every thread of this process but `kept` that may run on CPU `core` onto `others`
// (CPUs without `core`), so that core serves `kept` alone among them; threads started later
// inherit their creator's CPUs, so callers repeat it. Returns the threads moved.
inline int keep_core_for(pid_t kept, int core, const cpu_set_t& others) {
    int moved = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string name = task.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto tid = static_cast<pid_t>(std::stol(name));
        if (tid == kept) continue;
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(tid, sizeof cpus, &cpus) != 0 || !CPU_ISSET(core, &cpus)) continue;
        if (::sched_setaffinity(tid, sizeof others, &others) == 0) ++moved;
    }
    return moved;
}

}  // namespace kelvarn::bench

#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "support/temp_dir.h"

namespace kelvarn::test {

// Routes every log record of its lifetime at `level` and above into memory; `lines()` stops the
// pipeline first so that every record submitted before it is included.
class LogCapture {
  public:
    explicit LogCapture(std::string level = "DEBUG") : sink_(std::make_shared<Sink>()) {
        // Each capture sees its own lines, whatever earlier tests of the process wrote.
        client_log_limiter().clear();
        LoggingSettings settings;
        settings.log_console = false;
        settings.log_level = std::move(level);
        settings.log_file = "capture.log";
        runtime_.emplace(configure_logging(settings, dir_.path() / "logs", {sink_}));
    }
    ~LogCapture() {
        if (runtime_) runtime_->stop();
    }

    const std::vector<std::string>& lines() {
        if (runtime_) runtime_->stop();
        return sink_->lines;
    }

    // How many records contain `text`.
    std::size_t count(const std::string& text) {
        const auto& all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool contains(const std::string& text) { return count(text) > 0; }

    // Whether a record containing `text` was written so far, the pipeline left running: for a
    // test to wait on a line as it comes.
    bool saw(const std::string& text) {
        const std::lock_guard lock(sink_->mutex);
        return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }

    // The bytes of every record, a line break each.
    std::size_t bytes() {
        std::size_t total = 0;
        for (const auto& line : lines()) total += line.size() + 1;
        return total;
    }

  private:
    struct Sink : LogSink {
        std::mutex mutex;
        std::vector<std::string> lines;
        void write(std::string_view line) override {
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        }
    };
    TempDir dir_;
    std::shared_ptr<Sink> sink_;
    std::optional<LoggingRuntime> runtime_;
};

}  // namespace kelvarn::test

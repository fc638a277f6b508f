#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvarn {

// While it lives, the messages of WARNING and worse records logged on the constructing thread
// are collected here instead of being logged, so a check run on one thread (a configuration
// validation, a map import) sees only its own warnings. Captures nest: the innermost one
// collects. Use on the thread that made it only.
class ThreadWarningCapture {
  public:
    ThreadWarningCapture();
    ~ThreadWarningCapture();
    ThreadWarningCapture(const ThreadWarningCapture&) = delete;
    ThreadWarningCapture& operator=(const ThreadWarningCapture&) = delete;

    // The collected messages (record text without time, level or logger), in order.
    const std::vector<std::string>& messages() const { return messages_; }

    // The innermost capture of the calling thread, or nullptr.
    static ThreadWarningCapture* current();
    // Adds one message; for the logging pipeline.
    void add(std::string message) { messages_.push_back(std::move(message)); }

  private:
    ThreadWarningCapture* outer_ = nullptr;
    std::vector<std::string> messages_;
};

}  // namespace kelvarn

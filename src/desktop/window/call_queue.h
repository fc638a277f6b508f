#pragma once

// The hand-over from every other thread to the window thread. Server output lines are bounded:
// beyond MAX_QUEUED_LINES they are dropped and counted, so a child that floods its output
// cannot grow the window's memory; other calls (worker results, the exit) are few and always
// kept.

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <typeinfo>

namespace kelvarn::desktop {

inline constexpr std::size_t MAX_QUEUED_LINES = 20000;
inline constexpr std::size_t DRAIN_LIMIT = 400;

class CallQueue {
  public:
    using Call = std::function<void()>;

    explicit CallQueue(std::size_t max_lines = MAX_QUEUED_LINES) : max_lines_(max_lines) {}

    // Any thread.
    void call_soon(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(call), false});
    }
    // Any thread; false when the line was dropped because too many wait.
    bool post_line(Call call) {
        std::lock_guard lock(mutex_);
        if (queued_lines_ >= max_lines_) {
            ++dropped_;
            return false;
        }
        ++queued_lines_;
        calls_.push_back({std::move(call), true});
        return true;
    }

    // The name of an error's own type, such as "std::out_of_range", so a report tells a failed
    // lookup from a failed conversion.
    static std::string error_kind(const std::exception& error) {
        const char* mangled = typeid(error).name();
        int status = 0;
        char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string kind = status == 0 && name != nullptr ? name : mangled;
        std::free(name);
        return kind;
    }

    // Window thread: runs up to `limit` calls, oldest first. A call that throws is reported to
    // `on_error` with its kind and text and the drain goes on. The number of calls run.
    std::size_t drain(std::size_t limit, const std::function<void(const std::string&)>& on_error) {
        std::size_t ran = 0;
        while (ran < limit) {
            Item item;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty()) break;
                item = std::move(calls_.front());
                calls_.pop_front();
                if (item.line) --queued_lines_;
            }
            ++ran;
            try {
                item.call();
            } catch (const std::exception& error) {
                if (on_error) on_error(error_kind(error) + ": " + error.what());
            } catch (...) {
                if (on_error) on_error("unknown error");
            }
        }
        return ran;
    }

    // The lines dropped since the last call.
    std::size_t take_dropped() {
        std::lock_guard lock(mutex_);
        const std::size_t count = dropped_;
        dropped_ = 0;
        return count;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

  private:
    struct Item {
        Call call;
        bool line = false;
    };
    std::size_t max_lines_;
    mutable std::mutex mutex_;
    std::deque<Item> calls_;
    std::size_t queued_lines_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace kelvarn::desktop

#pragma once

// Tasks a service runs beside the loops: each one is a coroutine on the event loop that can be
// cancelled, and the owner can wait until every one has ended. Event-loop thread only.

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace kelvarn {

class TaskSet {
  public:
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    explicit TaskSet(asio::any_io_executor executor);
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // Cancels what still runs; nothing waits for it.
    ~TaskSet();

    /// Starts `task` at once: called on the event-loop thread it runs inline up to its first
    /// wait. It stays in the set until it ends; an error it raises (cancellation aside) goes to
    /// `on_error`, else it is dropped.
    void spawn(std::string name, asio::awaitable<void> task, ErrorHandler on_error = {});
    /// Cancels every task in the set and waits until all have ended; the set is empty after.
    asio::awaitable<void> cancel_all();
    /// Tasks still running.
    std::size_t size() const;

  private:
    struct Entry {
        std::string name;
        asio::cancellation_signal signal;
        bool done = false;
    };
    struct State {
        std::list<Entry> entries;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace kelvarn

/*
 * Runs named coroutines on one executor and tracks them in a list held by a shared State. spawn
 * adds an entry, and the completion handler marks it done; cancel_all signals the unfinished
 * entries and then polls those flags. The handlers hold State weakly, so a task may end after the
 * TaskSet is gone.
 */
#include "server/base/task_set.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/async_tools.h"

namespace kelvarn {

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() {
    for (auto& entry : state_->entries)
        if (!entry.done) entry.signal.emit(asio::cancellation_type::terminal);
}

void TaskSet::spawn(std::string name, asio::awaitable<void> task, ErrorHandler on_error) {
    // Finished entries are dropped here rather than in their own completion handler, which
    // still runs inside the entry's cancellation slot.
    state_->entries.remove_if([](const Entry& entry) { return entry.done; });
    auto& entry = state_->entries.emplace_back();
    entry.name = std::move(name);
    // The raw pointer holds because std::list never moves its elements and an entry is erased only
    // once done. The handler follows it only while the weak pointer still locks.
    Entry* slot_owner = &entry;
    std::weak_ptr<State> weak = state_;
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       entry.signal.slot(),
                       [weak, slot_owner, on_error = std::move(on_error)](std::exception_ptr e) {
                           if (auto state = weak.lock()) slot_owner->done = true;
                           if (e && on_error && !is_cancellation(e)) on_error(e);
                       }));
}

asio::awaitable<void> TaskSet::cancel_all() {
    // This copy keeps the entries alive across the waits below, even if the TaskSet is destroyed
    // meanwhile.
    auto state = state_;
    for (auto& entry : state->entries)
        if (!entry.done) entry.signal.emit(asio::cancellation_type::terminal);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        bool pending = false;
        for (const auto& entry : state->entries) pending = pending || !entry.done;
        if (!pending) break;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    state->entries.clear();
}

std::size_t TaskSet::size() const {
    std::size_t count = 0;
    for (const auto& entry : state_->entries) count += entry.done ? 0 : 1;
    return count;
}

}  // namespace kelvarn

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvarn {

// A fixed-capacity FIFO. A full queue refuses the newest item: try_push returns false and the
// caller counts the drop. Safe for any number of producers and consumers; the lock is held only
// to move one item in or out, never while waiting for room, so a producer never waits on a
// consumer's work. Also fine on a single thread (the lock is then uncontended).
template <typename T>
class BoundedQueue {
  public:
    // `capacity` is at least 1.
    explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends `item` unless the queue is full; on false `item` is left unchanged.
    bool try_push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }
    bool try_push(const T& item) {
        T copy(item);
        return try_push(std::move(copy));
    }

    // The oldest item, or none when the queue is empty. Never waits.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    // The oldest item; waits until there is one.
    T pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        return std::move(*take_locked());
    }

    // The oldest item, waiting at most `timeout` for one.
    template <typename Rep, typename Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); }))
            return std::nullopt;
        return take_locked();
    }

    // Items queued now.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return capacity_; }

  private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    const std::size_t capacity_;
    std::deque<T> items_;  // grows on demand up to capacity_, so a large bound costs nothing idle
};

}  // namespace kelvarn

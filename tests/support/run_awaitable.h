#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace kelvarn::test {

namespace detail {

template <class T>
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
};

template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, Outcome<T>& outcome) {
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(task), [&outcome](std::exception_ptr e) {
            outcome.error = e;
            outcome.done = true;
        });
    } else {
        asio::co_spawn(io, std::move(task), [&outcome](std::exception_ptr e, T value) {
            outcome.error = e;
            if (!e) outcome.result.emplace(std::move(value));
            outcome.done = true;
        });
    }
}

template <class T>
T finish(Outcome<T>& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.result);
}

}  // namespace detail

// Runs `task` to completion on `io`, running whatever else becomes ready meanwhile (timers of
// other tasks included); rethrows its error.
template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> task) {
    detail::Outcome<T> outcome;
    detail::spawn(io, std::move(task), outcome);
    io.restart();
    while (!outcome.done) {
        if (io.run_one() == 0) {
            ADD_FAILURE() << "the event loop ran dry before the task completed";
            break;
        }
    }
    return detail::finish(outcome);
}

// Runs `task` and everything else on `io` until the loop has no work left; rethrows the task's
// error.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
    detail::Outcome<T> outcome;
    detail::spawn(io, std::move(task), outcome);
    io.restart();
    io.run();
    EXPECT_TRUE(outcome.done) << "the task never completed";
    return detail::finish(outcome);
}

}  // namespace kelvarn::test

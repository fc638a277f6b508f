#pragma once

// Small awaits shared by the loop's coroutines: a sleep in seconds, the test for a
// cancellation, and work handed to a worker thread whose answer comes back to the loop.

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn {

inline std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

inline asio::awaitable<void> sleep_seconds(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(seconds_to_duration(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

/// Whether `error` is the operation_aborted of a cancelled await.
inline bool is_cancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace detail {

template <typename Result>
struct OffLoopOutcome {
    explicit OffLoopOutcome(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    Result result{};
    std::exception_ptr error;
    bool done = false;
};

template <typename Result>
asio::awaitable<Result> await_off_loop(std::shared_ptr<OffLoopOutcome<Result>> outcome) {
    // The wait outlasts a cancellation: the worker posts back to this loop, which must still
    // exist then.
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!outcome->done) {
        std::error_code ignored;
        co_await outcome->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->result);
}

}  // namespace detail

/// Starts `work()` on `pool` at once and gives the await of its answer (or its error) on the
/// loop of `executor`. A cancellation of the await takes effect once the worker is done.
/// `work` must own everything it touches.
// Not a coroutine itself: `work` never lives in a coroutine frame, only the shared outcome does.
template <typename Result, typename Work>
asio::awaitable<Result> run_off_loop(asio::thread_pool& pool, asio::any_io_executor executor,
                                     Work work) {
    auto outcome = std::make_shared<detail::OffLoopOutcome<Result>>(executor);
    outcome->timer.expires_at(asio::steady_timer::time_point::max());
    asio::post(pool, [outcome, executor, work = std::move(work)]() mutable {
        auto answer = std::make_shared<Result>();
        std::exception_ptr error;
        try {
            *answer = work();
        } catch (...) {
            error = std::current_exception();
        }
        // The outcome is written only on the loop, after the worker is done with it.
        asio::post(executor, [outcome, answer, error] {
            outcome->result = std::move(*answer);
            outcome->error = error;
            outcome->done = true;
            outcome->timer.cancel();
        });
    });
    return detail::await_off_loop<Result>(std::move(outcome));
}

}  // namespace kelvarn

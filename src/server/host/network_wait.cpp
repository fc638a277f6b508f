#include "server/host/network_wait.h"

#include <poll.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn {

NetworkWait::NetworkWait(asio::any_io_executor executor) : socket_(executor), timer_(executor) {}

NetworkWait::~NetworkWait() {
    release();
}

void NetworkWait::watch(int fd) {
    release();
    if (fd >= 0) socket_.assign(fd);
}

void NetworkWait::release() {
    timer_.cancel();
    // release() cancels the pending wait and hands the descriptor back unclosed.
    if (socket_.is_open()) socket_.release();
}

asio::awaitable<bool> NetworkWait::wait_until(Clock::time_point deadline, bool readable) {
    using namespace asio::experimental::awaitable_operators;
    if (wake_pending_) {
        wake_pending_ = false;
        co_return true;
    }
    // Cancellation and a socket error both just end the wait; the pump's next service sees
    // whatever happened.
    std::error_code socket_error;
    std::error_code timer_error;
    if (readable && socket_.is_open()) {
        // The reactor reports only new arrivals; a datagram that came while nobody waited
        // would otherwise sleep until the deadline.
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) co_return false;
    }
    timer_.expires_at(deadline);
    if (readable && socket_.is_open()) {
        co_await (socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, socket_error)) ||
                  timer_.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    } else {
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
    }
    const bool woken = wake_pending_;
    wake_pending_ = false;
    co_return woken;
}

void NetworkWait::wake() {
    wake_pending_ = true;
    timer_.cancel();
}

}  // namespace kelvarn

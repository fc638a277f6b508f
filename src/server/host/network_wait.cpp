#include "server/host/network_wait.h"

#include <poll.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kelvarn {

NetworkWait::NetworkWait(asio::any_io_executor executor) : socket_(executor), timer_(executor) {}

NetworkWait::~NetworkWait() {
    release();
}

void NetworkWait::watch(int fd) {
    release();
    fd_ = fd >= 0 ? fd : -1;
}

void NetworkWait::release() {
    timer_.cancel();
    register_socket(false);
    fd_ = -1;
}

void NetworkWait::register_socket(bool wanted) {
    // release() hands the descriptor back unclosed and ends a pending socket wait.
    if (!wanted && socket_.is_open()) socket_.release();
    if (wanted && fd_ >= 0 && !socket_.is_open()) socket_.assign(fd_);
}

asio::awaitable<bool> NetworkWait::wait_until(Clock::time_point deadline, bool readable) {
    using namespace asio::experimental::awaitable_operators;
    // A wait that ends at once still gives the loop's other work its turn first. Under a flood
    // that outpaces the server the socket is readable at every wait, and a pump that never
    // suspended held back the step owed between catch-up steps and every call posted to the
    // loop until the flood ended: a sanitized server on two busy cores ran no step for 38 s.
    const auto at_once = [&](bool woken) -> asio::awaitable<bool> {
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        co_return woken;
    };
    if (wake_pending_) {
        wake_pending_ = false;
        co_return co_await at_once(true);
    }
    // Cancellation and a socket error both just end the wait; the pump's next service sees
    // whatever happened.
    std::error_code socket_error;
    std::error_code timer_error;
    register_socket(readable);
    // The reactor reports only new arrivals; a datagram that came while nobody waited would
    // otherwise sleep until the deadline.
    if (readable && readable_now()) co_return co_await at_once(false);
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

asio::awaitable<bool> NetworkWait::wait_after_service(Clock::time_point serviced,
                                                      Clock::time_point latest) {
    const auto soonest = serviced + NETWORK_SERVICE_MIN_SPACING;
    if (busy_) {
        if (co_await wait_until(soonest, false)) co_return true;
        busy_ = readable_now();
        if (busy_) co_return false;
        co_return co_await wait_until(latest);
    }
    if (co_await wait_until(latest)) co_return true;
    if (Clock::now() >= soonest) co_return false;
    busy_ = true;
    co_return co_await wait_until(soonest, false);
}

bool NetworkWait::readable_now() const {
    if (fd_ < 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

void NetworkWait::wake() {
    wake_pending_ = true;
    timer_.cancel();
}

}  // namespace kelvarn

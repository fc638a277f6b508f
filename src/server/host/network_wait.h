#pragma once

// The network pump's sleep: it waits until the ENet host's socket turns readable, a deadline
// passes, or somebody wakes it (the game loop after a tick, so queued packets go out at once;
// `stop`). The socket is watched, never owned: `release` must run before ENet closes it. It is
// registered with the reactor only while a wait looks for datagrams: the reactor watches it
// edge-triggered, so a registered socket wakes the thread for every datagram that arrives,
// also during sleeps that must not end for one. Event-loop thread only.

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace kelvarn {

// Under load the socket turns readable datagram by datagram; the pump still services at most
// once per NETWORK_SERVICE_MIN_SPACING unless woken or the map streams have more for the idle
// time, so arrivals are handled in batches.
inline constexpr std::chrono::milliseconds NETWORK_SERVICE_MIN_SPACING{1};
// While any peer exists ENet has timed work (retransmits, pings, disconnects) that no datagram
// announces, so the pump services at least this often.
inline constexpr std::chrono::milliseconds NETWORK_SERVICE_MAX_SPACING{5};
// Without peers only a datagram or a wake has work for the pump; this bounds the sleep anyway.
inline constexpr std::chrono::milliseconds NETWORK_IDLE_WAIT{1000};

class NetworkWait {
  public:
    using Clock = std::chrono::steady_clock;

    explicit NetworkWait(asio::any_io_executor executor);
    NetworkWait(const NetworkWait&) = delete;
    NetworkWait& operator=(const NetworkWait&) = delete;
    ~NetworkWait();

    /// Watches `fd` for readability from the next wait on; a negative fd watches nothing.
    void watch(int fd);
    /// Cancels any wait and lets go of the socket without closing it.
    void release();
    /// Whether a socket is watched.
    bool watching() const { return fd_ >= 0; }
    /// Completes when the socket is readable (with `readable`), at `deadline`, or on `wake`;
    /// at once when a wake came since the last wait. True when a wake ended it.
    asio::awaitable<bool> wait_until(Clock::time_point deadline, bool readable = true);
    /// The pump's sleep after a service at `serviced`: until NETWORK_SERVICE_MIN_SPACING has
    /// passed, then until a datagram is waiting or `latest`; a wake ends it at any point. True
    /// when a wake ended it.
    asio::awaitable<bool> wait_after_service(Clock::time_point serviced, Clock::time_point latest);
    /// Ends the current wait, or the next one at once.
    void wake();

  private:
    bool readable_now() const;
    void register_socket(bool wanted);

    int fd_ = -1;
    asio::posix::stream_descriptor socket_;
    asio::steady_timer timer_;
    bool wake_pending_ = false;
    // Datagrams came faster than the minimum spacing at the last service, so the next sleep
    // waits out the spacing first: waiting for the socket then would cost a second wake, for a
    // datagram that must wait for the spacing anyway.
    bool busy_ = false;
};

}  // namespace kelvarn

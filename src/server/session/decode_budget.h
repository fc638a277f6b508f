#pragma once

// How many decoded inbound bytes one connection may take per second. A token bucket that holds
// one second's worth and refills continuously: a retail client's burst (its session ticket, a
// large build) fits at once, while a stream of LZF bombs runs dry within its first packet.
// Every packet also pays a fixed charge, so that a flood of tiny packets drains it too.
// Times are monotonic seconds. Event-loop thread only.

#include <cstdint>

namespace kelvarn {

// Before the session ticket a retail client sends only the ticket and a few small packets.
inline constexpr std::int64_t PRE_TICKET_DECODE_BUDGET = 64 * 1024;
// From the ticket on: room for one body of the framing limit every second.
inline constexpr std::int64_t SESSION_DECODE_BUDGET = 1024 * 1024;
// Charged for every packet ENet delivers (not per datagram) on top of its decoded bytes.
inline constexpr std::int64_t DECODE_CHARGE_PER_PACKET = 64;

class DecodeBudget {
  public:
    /// A full bucket of `bytes_per_second` at time `now`.
    DecodeBudget(std::int64_t bytes_per_second, double now);

    /// Bytes that may still be decoded at `now` (never negative).
    std::int64_t available(double now);
    /// Takes `bytes` at `now`; false, leaving the bucket empty, when fewer were available.
    bool charge(std::int64_t bytes, double now);
    /// Changes the rate from `now` on; the bucket keeps what it holds and gains the difference
    /// of a raise at once.
    void set_rate(std::int64_t bytes_per_second, double now);
    std::int64_t rate() const { return rate_; }

  private:
    void refill(double now);

    std::int64_t rate_;
    double level_;
    double updated_at_;
};

}  // namespace kelvarn

/*
 * Meters bytes against a level that grows with elapsed time; reading, charging and changing the
 * rate all refill first, so level and timestamp move together.
 */
#include "server/session/decode_budget.h"

#include <algorithm>
#include <cmath>

namespace kelvarn {

DecodeBudget::DecodeBudget(std::int64_t bytes_per_second, double now)
    : rate_(std::max<std::int64_t>(0, bytes_per_second)),
      level_(static_cast<double>(rate_)),
      updated_at_(now) {}

void DecodeBudget::refill(double now) {
    // A clock that steps back refills nothing.
    const double elapsed = std::max(0.0, now - updated_at_);
    // Keeps the later stamp, so no second is credited twice: after a call at 10 s, one at 8 s adds
    // nothing and one at 11 s adds one second.
    updated_at_ = std::max(updated_at_, now);
    level_ = std::min(static_cast<double>(rate_), level_ + elapsed * static_cast<double>(rate_));
}

std::int64_t DecodeBudget::available(double now) {
    refill(now);
    return static_cast<std::int64_t>(std::floor(level_));
}

bool DecodeBudget::charge(std::int64_t bytes, double now) {
    refill(now);
    const double cost = static_cast<double>(std::max<std::int64_t>(0, bytes));
    if (cost > level_) {
        level_ = 0.0;
        return false;
    }
    level_ -= cost;
    return true;
}

void DecodeBudget::set_rate(std::int64_t bytes_per_second, double now) {
    // Time already elapsed is paid at the old rate.
    refill(now);
    const auto rate = std::max<std::int64_t>(0, bytes_per_second);
    // From 65536 to 1048576, 983040 bytes are added at once.
    if (rate > rate_) level_ += static_cast<double>(rate - rate_);
    rate_ = rate;
    level_ = std::min(level_, static_cast<double>(rate_));
}

}  // namespace kelvarn

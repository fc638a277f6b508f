#include "server/base/log_rate_limit.h"

#include <algorithm>

namespace kelvarn {

namespace {

// Keys unused this long hold nothing but a count nobody will read.
constexpr double STALE_SECONDS = 60.0;

std::string key_of(std::string_view source, std::string_view kind) {
    std::string key;
    key.reserve(source.size() + kind.size() + 1);
    key.append(source);
    // A separator no address or kind contains.
    key.push_back('\x1f');
    key.append(kind);
    return key;
}

}  // namespace

LogRateLimiter::LogRateLimiter(std::size_t max_keys, Clock clock)
    : max_keys_(std::max<std::size_t>(1, max_keys)), clock_(std::move(clock)) {}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view source, std::string_view kind,
                                                   LogLimit limit) {
    const double now = clock_();
    const std::string key = key_of(source, kind);
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= max_keys_) make_room(now);
        found = entries_.emplace(key, Entry{now, now, 0, 0}).first;
    }
    Entry& entry = found->second;
    entry.last_seen = now;
    if (now - entry.window_start >= limit.window_seconds || now < entry.window_start) {
        entry.window_start = now;
        entry.written = 0;
    }
    if (entry.written >= limit.lines) {
        ++entry.suppressed;
        return std::nullopt;
    }
    ++entry.written;
    return std::exchange(entry.suppressed, 0);
}

std::size_t LogRateLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void LogRateLimiter::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void LogRateLimiter::make_room(double now) {
    std::erase_if(entries_,
                  [now](const auto& item) { return now - item.second.last_seen >= STALE_SECONDS; });
    while (entries_.size() >= max_keys_) {
        const auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        entries_.erase(oldest);
    }
}

LogRateLimiter& client_log_limiter() {
    static LogRateLimiter limiter;
    return limiter;
}

}  // namespace kelvarn

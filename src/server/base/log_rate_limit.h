#pragma once

// Rate limits for the log lines that outside input can cause. Each line belongs to a source (a
// connection's address, or a bare host before a connection exists) and a kind (a short fixed
// name per call site); one key may write a few lines per window, the rest are counted, and the
// next line the key may write is preceded by the count. The key table is bounded. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/clock.h"
#include "server/base/logging.h"

namespace kelvarn {

// At most `lines` lines per `window_seconds` for one key.
struct LogLimit {
    double window_seconds = 10.0;
    std::uint32_t lines = 5;
};

// What one client may write of one kind: enough to see what it does, never a flood.
inline constexpr LogLimit CLIENT_LOG_LIMIT{10.0, 5};
// What all the connections of one host may write of one kind together.
inline constexpr LogLimit HOST_LOG_LIMIT{10.0, 20};

class LogRateLimiter {
  public:
    using Clock = std::function<double()>;
    // Keys kept at most; when full, lapsed windows go first, then the longest unused key.
    static constexpr std::size_t DEFAULT_MAX_KEYS = 4096;

    explicit LogRateLimiter(std::size_t max_keys = DEFAULT_MAX_KEYS,
                            Clock clock = monotonic_seconds);

    /// Whether a line of `kind` from `source` may be written now. Admitted: how many lines of
    /// that key were suppressed since its previous written line. Refused: none, and the line
    /// is counted.
    std::optional<std::uint64_t> admit(std::string_view source, std::string_view kind,
                                       LogLimit limit = CLIENT_LOG_LIMIT);
    /// Keys held now.
    std::size_t tracked() const;
    /// Forgets every key and count.
    void clear();

  private:
    struct Entry {
        double window_start = 0.0;
        double last_seen = 0.0;
        std::uint32_t written = 0;
        std::uint64_t suppressed = 0;
    };

    void make_room(double now);

    std::size_t max_keys_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

/// The limiter every client-caused log line goes through.
LogRateLimiter& client_log_limiter();

// Who caused a line: its own key (a connection's address, or a host), and the host it belongs
// to, whose connections share HOST_LOG_LIMIT per kind so that reconnecting buys no new lines.
struct LogSource {
    LogSource(std::string_view key_, std::string_view host_ = {}) : key(key_), host(host_) {}
    LogSource(const std::string& key_, std::string_view host_ = {}) : key(key_), host(host_) {}
    LogSource(const char* key_, std::string_view host_ = {}) : key(key_), host(host_) {}
    std::string_view key;
    std::string_view host;
};

/// Writes one line at `level` when the client limiter admits `kind` from `source` under
/// `limit` (and under HOST_LOG_LIMIT for its host); a count of the lines suppressed before it
/// goes first as a line of its own. Nothing is counted for a level that is not logged.
template <typename... Args>
bool log_limited(const Logger& logger, LogLevel level, LogSource source, std::string_view kind,
                 LogLimit limit, std::string_view format, const Args&... args) {
    if (!logger.is_enabled_for(level)) return false;
    LogRateLimiter& limiter = client_log_limiter();
    const auto own = limiter.admit(source.key, kind, limit);
    if (!own) return false;
    std::uint64_t suppressed = *own;
    if (!source.host.empty() && source.host != source.key) {
        const auto shared = limiter.admit(source.host, kind, HOST_LOG_LIMIT);
        if (!shared) return false;
        suppressed += *shared;
    }
    if (suppressed > 0) {
        logger.log(level, "Suppressed %d log lines (%s) from %s", suppressed, kind,
                   source.host.empty() ? source.key : source.host);
    }
    logger.log(level, format, args...);
    return true;
}

}  // namespace kelvarn

#include "server/base/log_rate_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_capture.h"

namespace kelvarn {
namespace {

struct ManualClock {
    double now = 100.0;
    LogRateLimiter::Clock clock() {
        return [this] { return now; };
    }
};

TEST(LogRateLimiter, WritesAFewLinesPerWindowAndCountsTheRest) {
    ManualClock time;
    LogRateLimiter limiter(16, time.clock());
    const LogLimit limit{10.0, 2};
    EXPECT_EQ(limiter.admit("a", "kind", limit), std::optional<std::uint64_t>(0));
    EXPECT_EQ(limiter.admit("a", "kind", limit), std::optional<std::uint64_t>(0));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.admit("a", "kind", limit), std::nullopt);
    // Another kind and another source have limits of their own.
    EXPECT_EQ(limiter.admit("a", "other", limit), std::optional<std::uint64_t>(0));
    EXPECT_EQ(limiter.admit("b", "kind", limit), std::optional<std::uint64_t>(0));
    time.now += 9.9;
    EXPECT_EQ(limiter.admit("a", "kind", limit), std::nullopt);
    // The next window's first line carries what was held back.
    time.now += 0.1;
    EXPECT_EQ(limiter.admit("a", "kind", limit), std::optional<std::uint64_t>(6));
    EXPECT_EQ(limiter.admit("a", "kind", limit), std::optional<std::uint64_t>(0));
}

TEST(LogRateLimiter, KeepsItsKeyTableBounded) {
    ManualClock time;
    LogRateLimiter limiter(8, time.clock());
    for (int i = 0; i < 100; ++i) {
        time.now += 0.01;
        limiter.admit("source" + std::to_string(i), "kind", {10.0, 1});
        EXPECT_LE(limiter.tracked(), 8u);
    }
    // The newest keys stay; the longest unused went.
    EXPECT_EQ(limiter.admit("source99", "kind", {10.0, 1}), std::nullopt);
    EXPECT_EQ(limiter.admit("source0", "kind", {10.0, 1}), std::optional<std::uint64_t>(0));
}

TEST(LogLimited, WritesTheSuppressedCountBeforeTheNextLine) {
    test::LogCapture capture;
    const Logger logger = get_logger("test.limited");
    // A window long enough that the test's own pace cannot lapse it.
    const LogLimit limit{3600.0, 3};
    int written = 0;
    for (int i = 0; i < 50; ++i) {
        if (log_limited(logger, LogLevel::WARNING, "127.0.0.1:5000", "flood", limit, "line %d", i))
            ++written;
    }
    EXPECT_EQ(written, 3);
    EXPECT_EQ(capture.count("line "), 3u);
    EXPECT_EQ(capture.count("Suppressed"), 0u);
    // Below the logged level nothing is counted, so debug floods cost nothing.
    LogRateLimiter& limiter = client_log_limiter();
    const auto before = limiter.tracked();
    log_limited(logger, LogLevel::NOTSET, "127.0.0.1:5001", "quiet", limit, "never");
    EXPECT_EQ(limiter.tracked(), before);
}

}  // namespace
}  // namespace kelvarn

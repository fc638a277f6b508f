#include "server/handlers/client_rates.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "server/base/clock.h"
#include "server/combat/shot_counters.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/player_side_table.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"

namespace kelvarn {

namespace {

std::atomic<RateLimitClock> rate_clock{nullptr};

double rate_clock_now() {
    const RateLimitClock clock = rate_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : monotonic_seconds();
}

struct RateBucket {
    double tokens = 0.0;
    double wall_at = 0.0;  // monotonic seconds of the last packet
    double sim_at = 0.0;   // simulation seconds of the last packet
};

using RateBuckets = std::array<std::optional<RateBucket>, INPUT_RATE_LIMITS.size()>;

// The refusal counts, in the order of INPUT_RATE_LIMITS.
const std::array<std::string, INPUT_RATE_LIMITS.size()>& rate_check_kinds() {
    static const auto kinds = [] {
        std::array<std::string, INPUT_RATE_LIMITS.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = "rate:" + std::string(INPUT_RATE_LIMITS[i].name);
        return out;
    }();
    return kinds;
}

// The buckets belong on the player record and would go with it (requested as a Player field);
// until then they live in this bounded table.
RateBuckets* rate_buckets(const PlayerPtr& player) {
    thread_local PlayerSideTable<RateBuckets> table;
    return table.of(player);
}

double simulation_seconds(const KelvarnServer& server) {
    const double rate = server.tick_rate > 0 ? static_cast<double>(server.tick_rate) : 60.0;
    return static_cast<double>(server.loop_count) / rate;
}

}  // namespace

void set_rate_limit_clock(RateLimitClock clock) {
    rate_clock.store(clock, std::memory_order_relaxed);
}

bool _rate_allowed(KelvarnServer& server, const PlayerPtr& player, InputRateKind kind,
                   std::optional<double> now) {
    if (!player || player->is_bot) return true;
    const InputRateLimit& limit = INPUT_RATE_LIMITS[static_cast<std::size_t>(kind)];
    if (limit.rate <= 0.0) return true;
    RateBuckets* buckets = rate_buckets(player);
    if (buckets == nullptr) return true;
    std::optional<RateBucket>& bucket = (*buckets)[static_cast<std::size_t>(kind)];

    const double wall = now.value_or(rate_clock_now());
    const double sim = simulation_seconds(server);
    double tokens = limit.burst;
    if (bucket) {
        const double elapsed = std::max({0.0, wall - bucket->wall_at, sim - bucket->sim_at});
        const double capacity =
            std::max(limit.burst, limit.rate * std::min(elapsed, RATE_CATCH_UP_CAP_SECONDS));
        tokens = std::max(bucket->tokens, 0.0);
        // Growth stops at the capacity; tokens a catch-up already granted are kept, so the
        // queued packets of a stall pass in the instant they are drained.
        tokens = std::max(tokens, std::min(tokens + limit.rate * elapsed, capacity));
    }
    const bool admitted = tokens >= 1.0;
    if (admitted) tokens -= 1.0;
    bucket = RateBucket{tokens, wall, sim};
    if (!admitted) {
        report_client_check(
            server, player.get(), rate_check_kinds()[static_cast<std::size_t>(kind)],
            {{"rate", combat::shortest(limit.rate)}, {"burst", combat::shortest(limit.burst)}});
    }
    return admitted;
}

}  // namespace kelvarn

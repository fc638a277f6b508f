#pragma once

// The route-work rate limiter shared by all bots of one worker: route requests are admitted in
// first-come order whatever order the worker visits its bots in, and each admitted request is
// bounded. A refusal is a deferral, never evidence about the terrain. Time is perception time
// (the frames' creation times); only job durations are worker-clock. Worker thread only.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvarn::bots::nav {

inline constexpr std::size_t MAX_PENDING_OBSERVERS = 128;
inline constexpr int MAX_BURST_JOBS = 8;
inline constexpr double REQUESTS_PER_BOT = 6.0;
inline constexpr int MAX_SEARCHES_PER_JOB = 2;
inline constexpr int MAX_EXPANSIONS_PER_JOB = 512;
inline constexpr std::size_t MAX_PROFILE_SAMPLES = 256;

// (player id, life generation) of the deciding bot.
using ObserverKey = std::pair<int, std::int64_t>;

// One admitted request; the caller keeps `expansions` current as it searches.
struct PlanningJob {
    int searches = 0;
    int expansions = 0;

    /// The expansion limit the next search may use; 0 once the job has no search or no
    /// expansion left.
    int begin_search(int limit);
};

class PlanningBudget {
  public:
    /// Throws std::invalid_argument for a rate or frequency that is not finite and positive.
    explicit PlanningBudget(double rate = 24.0, double decision_hz = 8.0);

    /// Forgets the queue, the grants and the time base and refills the credits; the counters
    /// and durations stay.
    void reset();
    /// Raises the rate to 6 per bot, never below the configured rate.
    void scale_for(int bots);
    /// Keeps the given waiting observers alive up to `now`, without moving them in the queue.
    void refresh_waiters(const std::vector<ObserverKey>& observers, double now);
    void cancel(const ObserverKey& observer);
    /// A job when admitted now, none when deferred.
    std::optional<PlanningJob> try_acquire(const ObserverKey& observer, double now);
    /// Whether try_acquire at `now` would admit the observer; changes nothing.
    bool would_grant(const ObserverKey& observer, double now) const;
    /// Adds the job's work to the totals and records its duration.
    void finish(const PlanningJob& job, double seconds);
    /// The counters and timings, in the logged order.
    std::vector<std::pair<std::string, double>> snapshot() const;

    double configured_rate() const { return configured_rate_; }
    double decision_hz() const { return decision_hz_; }
    double requests_per_second() const { return rate_; }
    int burst() const { return burst_; }
    double stale_seconds() const { return stale_seconds_; }
    double credits() const { return credits_; }
    std::size_t pending() const { return waiting_.size(); }

    struct Counters {
        std::int64_t requested = 0;
        std::int64_t granted = 0;
        std::int64_t deferred = 0;
        std::int64_t expired = 0;
        std::int64_t queue_full = 0;
        std::int64_t searches = 0;
        std::int64_t expansions = 0;
    };
    const Counters& counters() const { return counters_; }

  private:
    struct Entry {
        ObserverKey observer;
        double time;
    };
    static int burst_for(double rate, double hz);

    double configured_rate_;
    double decision_hz_;
    double rate_;
    int burst_;
    double stale_seconds_;
    std::deque<Entry> waiting_;
    std::deque<Entry> grants_;
    std::optional<double> last_time_;
    double credits_;
    std::deque<double> durations_;
    Counters counters_;
};

}  // namespace kelvarn::bots::nav

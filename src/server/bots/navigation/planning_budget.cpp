/*
 * Rations route planning among observers with a credit bucket and a first-come queue. try_acquire
 * refills credits from elapsed time, drops stale entries, then grants a job only to the observer
 * at the head of the queue. A deferred observer keeps its place by asking again or through
 * refresh_waiters, and finish feeds a job's cost into the figures snapshot reports.
 */
#include "server/bots/navigation/planning_budget.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvarn::bots::nav {

namespace {

constexpr double EPSILON = 1e-9;

void require_finite(double now) {
    if (!std::isfinite(now)) throw std::invalid_argument("planning timestamp must be finite");
}

}  // namespace

// Returns the expansions this search may use, 0 once either job limit is reached. The search
// counts even if the given limit is zero or negative; expansions is not changed here.
int PlanningJob::begin_search(int limit) {
    if (searches >= MAX_SEARCHES_PER_JOB || expansions >= MAX_EXPANSIONS_PER_JOB) return 0;
    ++searches;
    return std::min(std::max(limit, 0), MAX_EXPANSIONS_PER_JOB - expansions);
}

int PlanningBudget::burst_for(double rate, double hz) {
    const double wanted = std::ceil(rate / hz);
    return int(std::clamp(wanted, 1.0, double(MAX_BURST_JOBS)));
}

PlanningBudget::PlanningBudget(double rate, double decision_hz)
    : configured_rate_(rate), decision_hz_(decision_hz) {
    if (!std::isfinite(rate) || !(rate > 0.0))
        throw std::invalid_argument("planning rate must be finite and positive");
    if (!std::isfinite(decision_hz) || !(decision_hz > 0.0))
        throw std::invalid_argument("decision frequency must be finite and positive");
    rate_ = rate;
    burst_ = burst_for(rate_, decision_hz_);
    // At least two decision intervals, so an observer asking at each decision does not expire
    // between them: 1 s at 10 Hz, 2 s at 1 Hz.
    stale_seconds_ = std::max(1.0, 2.0 / decision_hz_);
    credits_ = burst_;
}

void PlanningBudget::reset() {
    waiting_.clear();
    grants_.clear();
    // Forgetting the clock lets timestamps restart lower; try_acquire would otherwise hold them at
    // the old time. Counters and durations survive a reset.
    last_time_.reset();
    credits_ = burst_;
}

void PlanningBudget::scale_for(int bots) {
    const double rate = std::max(configured_rate_, REQUESTS_PER_BOT * std::max(bots, 0));
    if (rate == rate_) return;
    rate_ = rate;
    // Credits stay as they are; the next refill applies the new cap.
    burst_ = burst_for(rate_, decision_hz_);
}

void PlanningBudget::refresh_waiters(const std::vector<ObserverKey>& observers, double now) {
    require_finite(now);
    // Times only move forward, and the place in the queue does not change.
    for (const ObserverKey& observer : observers)
        for (Entry& entry : waiting_)
            if (entry.observer == observer) entry.time = std::max(entry.time, now);
}

void PlanningBudget::cancel(const ObserverKey& observer) {
    // Past grants stay, so cancelling does not allow a second grant at the same timestamp.
    std::erase_if(waiting_, [&](const Entry& e) { return e.observer == observer; });
}

std::optional<PlanningJob> PlanningBudget::try_acquire(const ObserverKey& observer, double now) {
    require_finite(now);
    ++counters_.requested;
    if (last_time_) {
        now = std::max(now, *last_time_);
        credits_ = std::min(double(burst_), credits_ + (now - *last_time_) * rate_);
    }
    last_time_ = now;

    const double cutoff = now - stale_seconds_;
    const auto before = waiting_.size();
    // With a limit of 1 s, an entry from 5.0 survives at 6.0 and goes at 6.1. This also frees a
    // queue whose head stopped asking.
    std::erase_if(waiting_, [&](const Entry& e) { return e.time < cutoff; });
    counters_.expired += std::int64_t(before - waiting_.size());
    std::erase_if(grants_, [&](const Entry& e) { return e.time < cutoff; });

    auto grant = std::find_if(grants_.begin(), grants_.end(),
                              [&](const Entry& e) { return e.observer == observer; });
    if (grant != grants_.end() && grant->time == now) {
        ++counters_.deferred;
        return std::nullopt;
    }
    auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const Entry& e) { return e.observer == observer; });
    if (waiting == waiting_.end() && waiting_.size() >= MAX_PENDING_OBSERVERS) {
        ++counters_.queue_full;
        ++counters_.deferred;
        return std::nullopt;
    }
    if (waiting == waiting_.end()) {
        waiting_.push_back({observer, now});
        waiting = std::prev(waiting_.end());
    } else {
        waiting->time = now;
    }
    // Credits alone are not enough: those behind the head wait even when credits remain. EPSILON
    // absorbs rounding, as ten refills of 0.1 sum to slightly less than 1.
    if (waiting != waiting_.begin() || credits_ < 1.0 - EPSILON) {
        ++counters_.deferred;
        return std::nullopt;
    }
    waiting_.pop_front();
    credits_ = std::max(0.0, credits_ - 1.0);
    if (grant != grants_.end()) {
        grant->time = now;
    } else {
        grants_.push_back({observer, now});
        if (grants_.size() > MAX_PENDING_OBSERVERS) grants_.pop_front();
    }
    ++counters_.granted;
    return PlanningJob{};
}

// Predicts try_acquire without changing anything. Stale waiters are skipped rather than erased, so
// the first live one stands for the head of the queue.
bool PlanningBudget::would_grant(const ObserverKey& observer, double now) const {
    double credits = credits_;
    if (last_time_ && now > *last_time_)
        credits = std::min(double(burst_), credits + (now - *last_time_) * rate_);
    if (credits < 1.0 - EPSILON) return false;
    for (const Entry& e : grants_)
        if (e.observer == observer && e.time == now) return false;
    const double cutoff = now - stale_seconds_;
    for (const Entry& e : waiting_)
        if (!(e.time < cutoff)) return e.observer == observer;
    return true;
}

void PlanningBudget::finish(const PlanningJob& job, double seconds) {
    counters_.searches += job.searches;
    counters_.expansions += job.expansions;
    // An unusable duration loses only its timing sample; the work totals above are already
    // counted.
    if (!std::isfinite(seconds)) return;
    durations_.push_back(std::max(0.0, seconds) * 1000.0);
    if (durations_.size() > MAX_PROFILE_SAMPLES) durations_.pop_front();
}

std::vector<std::pair<std::string, double>> PlanningBudget::snapshot() const {
    std::vector<double> sorted(durations_.begin(), durations_.end());
    std::sort(sorted.begin(), sorted.end());
    double p95 = 0.0;
    double max = 0.0;
    if (!sorted.empty()) {
        // Nearest rank: 20 samples give rank 19, index 18. The small subtraction stops a product
        // rounded just above a whole number from moving up one rank.
        const long rank = long(std::ceil(0.95 * double(sorted.size()) - 1e-9)) - 1;
        p95 = sorted[std::size_t(std::max(0L, rank))];
        max = sorted.back();
    }
    return {{"requested", double(counters_.requested)},
            {"granted", double(counters_.granted)},
            {"deferred", double(counters_.deferred)},
            {"expired", double(counters_.expired)},
            {"queue_full", double(counters_.queue_full)},
            {"pending", double(waiting_.size())},
            {"searches", double(counters_.searches)},
            {"expansions", double(counters_.expansions)},
            {"samples", double(sorted.size())},
            {"work_p95_ms", p95},
            {"work_max_ms", max},
            {"rate", rate_},
            {"burst", double(burst_)}};
}

}  // namespace kelvarn::bots::nav

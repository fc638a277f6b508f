/*
 * Checks the shared budget that decides which observer may run a planning job, and the limits
 * inside one job. Credits refill according to the timestamps the callers pass in, so the cases
 * control time completely. A refused request can wait in a first-come queue whose head is served
 * first, while waiters that are not refreshed fall out. Finished jobs feed the duration and work
 * metrics, which the checks read by name from a snapshot.
 */
#include "server/bots/navigation/planning_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace kelvarn::bots::nav {
namespace {

double metric(const PlanningBudget& budget, const std::string& key) {
    for (const auto& [name, value] : budget.snapshot())
        if (name == key) return value;
    ADD_FAILURE() << "no " << key;
    return -1;
}

const ObserverKey A{1, 0};
const ObserverKey B{2, 0};
const ObserverKey C{3, 0};
const ObserverKey D{4, 0};

TEST(PlanningBudgetAdmission, CreditsAndOneGrantPerObserverAndTimestamp) {
    PlanningBudget budget;
    EXPECT_EQ(budget.burst(), 3);
    EXPECT_DOUBLE_EQ(budget.stale_seconds(), 1.0);
    EXPECT_TRUE(budget.try_acquire(A, 10.0));
    EXPECT_TRUE(budget.try_acquire(B, 10.0));
    EXPECT_TRUE(budget.try_acquire(C, 10.0));
    EXPECT_FALSE(budget.try_acquire(D, 10.0));  // no credit left; D waits at the head
    EXPECT_EQ(budget.pending(), 1u);
    EXPECT_FALSE(budget.try_acquire(A, 10.0));  // second ask at the same timestamp
    // 1/24 s later one credit has come back; D at the head takes it.
    EXPECT_FALSE(budget.would_grant(A, 10.0 + 1.0 / 24.0));
    EXPECT_TRUE(budget.would_grant(D, 10.0 + 1.0 / 24.0));
    EXPECT_TRUE(budget.try_acquire(D, 10.0 + 1.0 / 24.0));
    // Of the six calls to try_acquire, A, B, C and the later D are granted; D's first and A's
    // second are deferred.
    EXPECT_EQ(metric(budget, "requested"), 6);  // would_grant asks without counting
    EXPECT_EQ(metric(budget, "granted"), 4);
    EXPECT_EQ(metric(budget, "deferred"), 2);
}

TEST(PlanningBudgetAdmission, FirstComeFirstServedWhateverTheVisitOrder) {
    PlanningBudget budget;
    for (const ObserverKey& o : {C, D, ObserverKey{5, 0}}) ASSERT_TRUE(budget.try_acquire(o, 0.0));
    EXPECT_FALSE(budget.try_acquire(A, 0.0));
    EXPECT_FALSE(budget.try_acquire(B, 0.0));
    const double later = 0.1;                    // 2.4 credits back
    EXPECT_FALSE(budget.try_acquire(B, later));  // not at the head
    // The two grants here use 2 of the 2.4 credits and leave 0.4, too little for another.
    EXPECT_TRUE(budget.try_acquire(A, later));
    EXPECT_TRUE(budget.try_acquire(B, later));
    // Time never runs backward: an earlier timestamp refills nothing and counts as the last.
    EXPECT_FALSE(budget.try_acquire(C, 0.0));
}

TEST(PlanningBudgetAdmission, StaleWaitersExpireUnlessRefreshedAndTheQueueIsBounded) {
    PlanningBudget budget;
    for (const ObserverKey& o : {B, C, D}) ASSERT_TRUE(budget.try_acquire(o, 0.0));
    EXPECT_FALSE(budget.try_acquire(A, 0.0));
    budget.refresh_waiters({A}, 0.9);
    // Credits have long refilled by 1.5, so only A's place at the head holds this observer back. A
    // was refreshed at 0.9, which is 0.6 s ago here and 1.1 s ago at 2.0.
    EXPECT_FALSE(budget.try_acquire(ObserverKey{9, 0}, 1.5));  // A still waits (refreshed)
    EXPECT_EQ(metric(budget, "expired"), 0);
    // A, not refreshed for more than 1.0 s, is dropped; the waiter behind it is served.
    EXPECT_TRUE(budget.try_acquire(ObserverKey{9, 0}, 2.0));
    EXPECT_EQ(metric(budget, "expired"), 1);
    EXPECT_THROW(budget.refresh_waiters({A}, std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
    EXPECT_THROW(budget.try_acquire(A, std::numeric_limits<double>::quiet_NaN()),
                 std::invalid_argument);

    // At this tiny rate there is a single credit, and with time held at 0.0 none comes back, so
    // every later observer has to queue. Observer 129 finds 128 waiting and is counted instead of
    // queued.
    PlanningBudget full(0.001, 8.0);
    ASSERT_TRUE(full.try_acquire(ObserverKey{0, 0}, 0.0));
    for (int i = 1; i <= 128; ++i) EXPECT_FALSE(full.try_acquire(ObserverKey{i, 0}, 0.0));
    EXPECT_EQ(full.pending(), 128u);
    EXPECT_FALSE(full.try_acquire(ObserverKey{129, 0}, 0.0));
    EXPECT_EQ(metric(full, "queue_full"), 1);
    EXPECT_EQ(full.pending(), 128u);
    full.cancel(ObserverKey{1, 0});
    EXPECT_EQ(full.pending(), 127u);
}

TEST(PlanningBudgetAdmission, RateScalesWithTheBotCountNeverBelowTheConfiguredRate) {
    PlanningBudget budget(24.0, 8.0);
    budget.scale_for(10);
    // Ten bots give 60 requests per second and twenty give 120, six each; two would give 12, so
    // the configured 24 holds. The burst follows the rate, 24 / 8 = 3, and stays at 8 although 120
    // / 8 is 15.
    EXPECT_DOUBLE_EQ(budget.requests_per_second(), 60.0);
    EXPECT_EQ(budget.burst(), 8);
    budget.scale_for(20);
    EXPECT_DOUBLE_EQ(budget.requests_per_second(), 120.0);
    EXPECT_EQ(budget.burst(), 8);
    budget.scale_for(2);
    EXPECT_DOUBLE_EQ(budget.requests_per_second(), 24.0);
    EXPECT_EQ(budget.burst(), 3);
    budget.scale_for(-4);
    EXPECT_DOUBLE_EQ(budget.requests_per_second(), 24.0);
    EXPECT_THROW(PlanningBudget(0.0, 8.0), std::invalid_argument);
    EXPECT_THROW(PlanningBudget(24.0, std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
}

TEST(PlanningBudgetAdmission, JobsAreBoundedAndDurationsGiveTheNearestRankPercentile) {
    PlanningJob job;
    EXPECT_EQ(job.begin_search(256), 256);
    job.expansions = 300;
    // A job has 512 expansions over at most two searches: after 300, the second may use 512 - 300
    // = 212 rather than the 256 asked for.
    EXPECT_EQ(job.begin_search(256), 212);
    EXPECT_EQ(job.begin_search(256), 0);  // a third search
    PlanningJob spent;
    spent.expansions = 512;
    EXPECT_EQ(spent.begin_search(256), 0);

    PlanningBudget budget;
    for (int i = 1; i <= 20; ++i) budget.finish(PlanningJob{1, 10}, i / 1000.0);
    // 95 percent of 20 samples is the 19th in order, and the samples run from 1 to 20 ms.
    EXPECT_DOUBLE_EQ(metric(budget, "work_p95_ms"), 19.0);
    EXPECT_DOUBLE_EQ(metric(budget, "work_max_ms"), 20.0);
    EXPECT_EQ(metric(budget, "searches"), 20);
    EXPECT_EQ(metric(budget, "expansions"), 200);
    PlanningBudget one;
    one.finish(PlanningJob{}, 0.004);
    EXPECT_DOUBLE_EQ(metric(one, "work_p95_ms"), 4.0);

    ASSERT_TRUE(budget.try_acquire(A, 0.0));
    // B and C take the remaining credits, so && goes on to D, which is refused; with A's that
    // makes four requests. The reset then refills the credits and empties the queue but keeps the
    // counters and samples.
    EXPECT_FALSE(budget.try_acquire(B, 0.0) && budget.try_acquire(C, 0.0) &&
                 budget.try_acquire(D, 0.0));
    budget.reset();
    EXPECT_DOUBLE_EQ(budget.credits(), 3.0);
    EXPECT_EQ(budget.pending(), 0u);
    EXPECT_EQ(metric(budget, "requested"), 4);
    EXPECT_EQ(metric(budget, "samples"), 20);
}

}  // namespace
}  // namespace kelvarn::bots::nav

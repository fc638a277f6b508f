#include "server/session/decode_budget.h"

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

TEST(DecodeBudget, HoldsOneSecondAndRefillsAtItsRate) {
    DecodeBudget budget(1000, 10.0);
    EXPECT_EQ(budget.available(10.0), 1000);
    EXPECT_TRUE(budget.charge(600, 10.0));
    EXPECT_EQ(budget.available(10.0), 400);
    // Half a second brings back half the rate; it never holds more than one second's worth.
    EXPECT_EQ(budget.available(10.5), 900);
    EXPECT_EQ(budget.available(20.0), 1000);
    // A clock that steps back refills nothing.
    EXPECT_TRUE(budget.charge(1000, 20.0));
    EXPECT_EQ(budget.available(19.0), 0);
}

TEST(DecodeBudget, AnOverdraftEmptiesIt) {
    DecodeBudget budget(1000, 0.0);
    EXPECT_FALSE(budget.charge(1001, 0.0));
    EXPECT_EQ(budget.available(0.0), 0);
    EXPECT_EQ(budget.available(0.25), 250);
}

TEST(DecodeBudget, ARaiseAddsTheDifferenceAtOnce) {
    DecodeBudget budget(PRE_TICKET_DECODE_BUDGET, 0.0);
    EXPECT_TRUE(budget.charge(PRE_TICKET_DECODE_BUDGET - 100, 0.0));
    budget.set_rate(SESSION_DECODE_BUDGET, 0.0);
    EXPECT_EQ(budget.available(0.0), SESSION_DECODE_BUDGET - PRE_TICKET_DECODE_BUDGET + 100);
    budget.set_rate(10, 0.0);
    EXPECT_EQ(budget.available(0.0), 10);
}

TEST(DecodeBudget, FitsTheLargestBodyAfterTheTicketButNoBombBefore) {
    // One body of the framing limit fits the session's bucket; before the ticket a client has
    // room for its ticket and small packets only.
    EXPECT_GT(SESSION_DECODE_BUDGET, 1000000 + DECODE_CHARGE_PER_PACKET);
    EXPECT_LT(PRE_TICKET_DECODE_BUDGET * 8, SESSION_DECODE_BUDGET);
    // Tiny packets drain it too: a flood of a thousand in one second does not fit.
    DecodeBudget budget(PRE_TICKET_DECODE_BUDGET, 0.0);
    int taken = 0;
    while (budget.charge(2 + DECODE_CHARGE_PER_PACKET, 0.0)) ++taken;
    EXPECT_LT(taken, 1100);
    EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace kelvarn

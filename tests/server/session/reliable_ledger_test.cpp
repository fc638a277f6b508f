// The reliable-packet ledger against the ordered map it replaces, and its bounds.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>

#include "server/session/reliable_ledger.h"

namespace kelvarn {
namespace {

// The reference: an ordered map, pruned and capped the way the ledger must be.
struct MapLedger {
    std::size_t limit;
    std::map<std::int64_t, std::int64_t> entries;
    // A held number only has its expiry overwritten, so the size cannot grow and nothing is
    // dropped. A new number beyond the limit pushes out the lowest, which is the new one itself if
    // it is lowest.
    void insert(std::int64_t number, std::int64_t expiry) {
        entries[number] = expiry;
        while (entries.size() > limit) entries.erase(entries.begin());
    }
    // The query prunes as it walks, so it changes the size too. It stops at the first number above
    // index, leaving lapsed entries beyond it in place, and an expiry equal to now still counts as
    // outstanding.
    bool unacked_through(std::int64_t index, std::int64_t now) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->first > index) return false;
            if (it->second < now) {
                it = entries.erase(it);
                continue;
            }
            return true;
        }
        return false;
    }
};

TEST(ReliableLedgerTest, EvictsTheLowestNumbersFirstAndSkipsReleasedOnes) {
    ReliableLedger ledger(4);
    // The four entries fill the limit. Releasing 2 leaves 1, 3, 4, so 5 fits without eviction; 6
    // then pushes out 1 and leaves 3, 4, 5, 6.
    for (std::int64_t n = 1; n <= 4; ++n) ledger.insert(n, 100 + n);
    EXPECT_TRUE(ledger.erase(2));
    EXPECT_FALSE(ledger.erase(2)) << "released once only";
    ledger.insert(5, 105);
    EXPECT_EQ(ledger.size(), 4u) << "the gap left room";
    EXPECT_EQ(ledger.lowest(), 1);
    ledger.insert(6, 106);
    EXPECT_EQ(ledger.size(), 4u);
    EXPECT_EQ(ledger.lowest(), 3) << "1 went; released 2 is no entry to evict";
    EXPECT_FALSE(ledger.expiry(1));
    EXPECT_EQ(ledger.expiry(6), 106);
    ledger.insert(5, 205);  // a number held already takes the new expiry
    EXPECT_EQ(ledger.expiry(5), 205);
    EXPECT_EQ(ledger.size(), 4u);
}

TEST(ReliableLedgerTest, OneStuckPacketBehindManyReleasedOnesKeepsTheSlotsBounded) {
    ReliableLedger ledger(8192);
    ledger.insert(1, 1000);  // never acknowledged
    for (std::int64_t n = 2; n < 200'000; ++n) {
        ledger.insert(n, 1000);
        EXPECT_TRUE(ledger.erase(n));
        // After each release only packet 1 is held, so the bound is 2 * 1 + 64 = 66 slots, however
        // far the numbers run ahead of it.
        ASSERT_LE(ledger.slots(), 2 * ledger.size() + 64) << n;
    }
    EXPECT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger.lowest(), 1);
    EXPECT_TRUE(ledger.unacked_through(1, 1000));
    // The query itself drops the entry once 1000 < 1001, which is why the ledger is empty and
    // without slots right after it.
    EXPECT_FALSE(ledger.unacked_through(1, 1001)) << "lapsed";
    EXPECT_TRUE(ledger.empty());
    EXPECT_EQ(ledger.slots(), 0u);
}

// Random sends, releases in and out of order, expiry probes and evictions: the ledger answers
// and holds exactly what the map does.
TEST(ReliableLedgerTest, MatchesTheOrderedMapUnderRandomTraffic) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
        // Seeding with the limit makes each run repeatable, so a failing step number can be
        // reached again.
        std::mt19937 random(static_cast<std::uint32_t>(limit));
        ReliableLedger ledger(limit);
        MapLedger reference{limit, {}};
        std::int64_t number = 0;
        std::int64_t now = 0;
        for (int step = 0; step < 60'000; ++step) {
            const auto roll = random() % 100;
            // Of 100 rolls, 45 insert, 40 release, 10 probe and 5 move the clock. With nothing
            // held, the release rolls fall through to the probe.
            if (roll < 45) {
                ++number;
                ledger.insert(number, now + 40);
                reference.insert(number, now + 40);
            } else if (roll < 85 && !reference.entries.empty()) {
                // Mostly the oldest, as acknowledgements come; sometimes any.
                auto it = reference.entries.begin();
                if (roll >= 70)
                    std::advance(it,
                                 static_cast<std::ptrdiff_t>(random() % reference.entries.size()));
                EXPECT_TRUE(ledger.erase(it->first));
                reference.entries.erase(it);
            } else if (roll < 95) {
                // The probe lies 0 to 49 below the newest number, so early on it can be zero or
                // negative, below every entry.
                const std::int64_t index = number - static_cast<std::int64_t>(random() % 50);
                ASSERT_EQ(ledger.unacked_through(index, now), reference.unacked_through(index, now))
                    << "limit " << limit << " step " << step;
            } else {
                now += static_cast<std::int64_t>(random() % 8);
            }
            ASSERT_EQ(ledger.size(), reference.entries.size()) << "step " << step;
            // Numbers start at 1, so -1 can stand for an empty ledger.
            ASSERT_EQ(ledger.lowest().value_or(-1),
                      reference.entries.empty() ? -1 : reference.entries.begin()->first);
            ASSERT_LE(ledger.slots(), 2 * ledger.size() + 64);
        }
        // Walking the reference alone is enough: the sizes matched after the last step, so the
        // ledger can hold no extra number.
        for (const auto& [held, expiry] : reference.entries) EXPECT_EQ(ledger.expiry(held), expiry);
    }
}

}  // namespace
}  // namespace kelvarn

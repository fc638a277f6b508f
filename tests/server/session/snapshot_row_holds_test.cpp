// The per-connection snapshot holds and known-entity set against the ordered trees they replace.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "server/session/entity_id_set.h"
#include "server/session/snapshot_row_holds.h"

namespace kelvarn {
namespace {

// The reference: hold token to expiry, per row, pruned the way the holds must be.
struct MapHolds {
    // Both levels are ordered maps, so held returns its keys in sorted order, and the rows under
    // test have to match that order too.
    std::map<SnapshotRowKey, std::map<std::uint64_t, std::int64_t>> rows;
    void hold(const SnapshotRowKey& key, std::uint64_t token, std::int64_t expiry) {
        // Holding the same token on the same row again replaces its expiry and does not add a
        // second hold.
        rows[key][token] = expiry;
    }
    void release(const SnapshotRowKey& key, std::uint64_t token) {
        const auto row = rows.find(key);
        if (row == rows.end()) return;
        row->second.erase(token);
        // A row goes with its last hold, so one that is still present has at least one.
        if (row->second.empty()) rows.erase(row);
    }
    std::vector<SnapshotRowKey> held(std::int64_t now) {
        std::vector<SnapshotRowKey> keys;
        for (auto row = rows.begin(); row != rows.end();) {
            // A hold lapses only once its expiry is below now; one that expires exactly at now
            // still counts.
            std::erase_if(row->second, [now](const auto& hold) { return hold.second < now; });
            if (row->second.empty()) {
                // erase returns the next row, so the loop advances by itself only when the row is
                // kept.
                row = rows.erase(row);
                continue;
            }
            keys.push_back(row->first);
            ++row;
        }
        return keys;
    }
};

TEST(SnapshotRowHoldsTest, MatchesTheOrderedMapThroughHoldsReleasesAndLapses) {
    // Tokens mostly rise and releases mostly come in sending order, as on the wire; some come
    // out of order, repeat, name the wrong row, or are for holds that already lapsed.
    std::mt19937 random(7);
    SnapshotRowHolds holds;
    MapHolds reference;
    std::vector<std::pair<SnapshotRowKey, std::uint64_t>> sent;
    std::uint64_t token = 0;
    std::int64_t now = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto roll = random() % 100;
        if (roll < 40) {
            // Two flag values and ids from -5 to 34 make only 80 keys, so holds often pile up on
            // one row.
            const SnapshotRowKey key{random() % 2 == 0, static_cast<int>(random() % 40) - 5};
            const std::uint64_t used =
                random() % 20 == 0 && token > 3 ? token - random() % 3 : ++token;
            const std::int64_t expiry = now + static_cast<std::int64_t>(random() % 150);
            holds.hold(key, used, expiry);
            reference.hold(key, used, expiry);
            sent.emplace_back(key, used);
        } else if (roll < 75 && !sent.empty()) {
            // Three times in four the oldest sent hold is released; otherwise a random one.
            const std::size_t at = random() % 4 == 0 ? random() % sent.size() : 0;
            auto [key, used] = sent[at];
            if (random() % 30 == 0) key.id += 1;  // no such hold
            holds.release(key, used);
            reference.release(key, used);
            // One release in ten stays in the list and can be repeated later.
            if (random() % 10 != 0) sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            now += static_cast<std::int64_t>(random() % 12);
            const std::vector<SnapshotRowKey> expected = reference.held(now);
            ASSERT_EQ(holds.rows(now), expected) << "step " << step;
            // size counts rows and not single holds. It is compared after rows has been given the
            // same time, so lapsed rows do not blur the result.
            ASSERT_EQ(holds.size(), expected.size());
        }
    }
    holds.clear();
    EXPECT_TRUE(holds.empty());
    EXPECT_TRUE(holds.rows(now).empty());
}

TEST(EntityIdSetTest, MatchesTheOrderedSetInsideAndOutsideTheIdSpace) {
    std::mt19937 random(11);
    EntityIdSet ids;
    std::set<int> reference;
    // Negative ids, both sides of 64, and the last id inside SPACE next to the first one outside
    // it.
    const std::vector<int> edges{-1, 0, 63, 64, EntityIdSet::SPACE - 1, EntityIdSet::SPACE, -70000};
    for (int step = 0; step < 20000; ++step) {
        const int id =
            random() % 8 == 0 ? edges[random() % edges.size()] : static_cast<int>(random() % 3000);
        const auto roll = random() % 10;
        if (roll < 5) {
            ASSERT_EQ(ids.insert(id), reference.insert(id).second) << id;
        } else if (roll < 9) {
            // std::set returns the number erased, 0 or 1, so erasing a missing id has to report 0.
            ASSERT_EQ(ids.erase(id), reference.erase(id)) << id;
        } else {
            ASSERT_EQ(ids.contains(id), reference.contains(id)) << id;
        }
        ASSERT_EQ(ids.size(), reference.size());
    }
    // The result is in ascending order over the whole range, so negative ids come first and those
    // at or past SPACE come last.
    EXPECT_EQ(ids.ids(), std::vector<int>(reference.begin(), reference.end()));
    ids.clear();
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(ids.contains(0));
}

}  // namespace
}  // namespace kelvarn

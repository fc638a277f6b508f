/*
 * Tracks which snapshot rows are held back, each hold ending by release or by expiry. Holds are
 * sorted by token and key and consumed from the front through head_, while rows_ lists each held
 * key once, with its number of holds at the same index in counts_. Both sides must change
 * together, so every added or ended hold also goes through add_row or drop_row.
 */
#include "server/session/snapshot_row_holds.h"

#include <algorithm>

namespace kelvarn {

namespace {

// Below this many consumed holds the front is not worth moving.
constexpr std::size_t TIDY_FLOOR = 32;

}  // namespace

void SnapshotRowHolds::hold(const SnapshotRowKey& key, std::uint64_t token, std::int64_t expiry) {
    // A lower bound on all expiries, which lets rows() skip its scan.
    lapse_from_ = std::min(lapse_from_, expiry);
    const Hold fresh{token, key, expiry};
    // Every tracked send: a token above every held one.
    if (head_ == holds_.size() || holds_.back().order() < fresh.order()) {
        holds_.push_back(fresh);
        add_row(key);
        return;
    }
    const auto at = std::lower_bound(
        holds_.begin() + static_cast<std::ptrdiff_t>(head_), holds_.end(), fresh.order(),
        [](const Hold& held, const auto& order) { return held.order() < order; });
    // The same token and key again only renews the expiry. Counting it twice would leave the row
    // held after its single release.
    if (at != holds_.end() && at->order() == fresh.order()) {
        at->expiry = expiry;
        return;
    }
    holds_.insert(at, fresh);
    add_row(key);
}

// Releasing the oldest hold just advances head_. A hold that is unknown or has already lapsed is
// ignored, so its row is not counted down twice.
void SnapshotRowHolds::release(const SnapshotRowKey& key, std::uint64_t token) {
    if (head_ == holds_.size()) return;
    const std::pair order{token, key};
    if (holds_[head_].order() == order) {
        ++head_;
    } else {
        const auto at = std::lower_bound(
            holds_.begin() + static_cast<std::ptrdiff_t>(head_), holds_.end(), order,
            [](const Hold& held, const auto& wanted) { return held.order() < wanted; });
        if (at == holds_.end() || at->order() != order) return;
        holds_.erase(at);
    }
    drop_row(key);
    tidy();
}

// A hold still counts at its expiry: with expiries 10 and 12, rows(10) returns at once, and
// rows(11) drops the first and moves lapse_from_ to 12. The returned reference shows later changes
// too.
const std::vector<SnapshotRowKey>& SnapshotRowHolds::rows(std::int64_t now) {
    if (now <= lapse_from_) return rows_;
    std::int64_t lapse_from = std::numeric_limits<std::int64_t>::max();
    const auto kept = std::remove_if(holds_.begin() + static_cast<std::ptrdiff_t>(head_),
                                     holds_.end(), [&](const Hold& held) {
                                         if (held.expiry >= now) {
                                             lapse_from = std::min(lapse_from, held.expiry);
                                             return false;
                                         }
                                         drop_row(held.key);
                                         return true;
                                     });
    holds_.erase(kept, holds_.end());
    lapse_from_ = lapse_from;
    tidy();
    return rows_;
}

void SnapshotRowHolds::clear() {
    holds_.clear();
    head_ = 0;
    rows_.clear();
    counts_.clear();
    lapse_from_ = std::numeric_limits<std::int64_t>::max();
}

void SnapshotRowHolds::add_row(const SnapshotRowKey& key) {
    // A splash's entities take rising ids: mostly the last row.
    if (rows_.empty() || rows_.back() < key) {
        rows_.push_back(key);
        counts_.push_back(1);
        return;
    }
    // Cannot be the end, since the last row is not below the key.
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), key);
    const auto index = at - rows_.begin();
    if (*at == key) {
        ++counts_[static_cast<std::size_t>(index)];
        return;
    }
    rows_.insert(at, key);
    counts_.insert(counts_.begin() + index, 1);
}

// A key held twice stays listed until both holds have ended.
void SnapshotRowHolds::drop_row(const SnapshotRowKey& key) {
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), key);
    if (at == rows_.end() || *at != key) return;
    const auto index = at - rows_.begin();
    if (--counts_[static_cast<std::size_t>(index)] != 0) return;
    rows_.erase(at);
    counts_.erase(counts_.begin() + index);
}

// Erases the consumed front only when it outnumbers the rest, which keeps the moves cheap: 33
// consumed of 60 is erased, 33 of 70 waits.
void SnapshotRowHolds::tidy() {
    if (head_ == holds_.size()) {
        holds_.clear();
        head_ = 0;
    } else if (head_ > TIDY_FLOOR && head_ > holds_.size() - head_) {
        holds_.erase(holds_.begin(), holds_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace kelvarn

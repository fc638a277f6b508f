#include "server/session/reliable_ledger.h"

#include <algorithm>

namespace kelvarn {

void ReliableLedger::insert_anywhere(std::int64_t number, std::int64_t expiry) {
    if (head_ == slots_.size() || slots_.back().number < number) {
        slots_.push_back({number, expiry, true});
        ++live_;
        // One more live slot at the back leaves nothing for tidy() to do: every change ends in
        // it, so the front is live and the gaps were within bounds already.
        if (live_ <= limit_) return;
    } else {
        const auto at = std::lower_bound(
            slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), number,
            [](const Slot& slot, std::int64_t value) { return slot.number < value; });
        if (at != slots_.end() && at->number == number) {
            if (!at->live) ++live_;
            *at = {number, expiry, true};
        } else {
            slots_.insert(at, {number, expiry, true});
            ++live_;
        }
    }
    while (live_ > limit_) {
        while (!slots_[head_].live) ++head_;
        kill(head_);
    }
    tidy();
}

std::optional<std::size_t> ReliableLedger::find(std::int64_t number) const {
    if (head_ == slots_.size()) return std::nullopt;
    // Releases mostly come in sending order: the front first.
    if (slots_[head_].number == number)
        return slots_[head_].live ? std::optional<std::size_t>(head_) : std::nullopt;
    const auto at =
        std::lower_bound(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), number,
                         [](const Slot& slot, std::int64_t value) { return slot.number < value; });
    if (at == slots_.end() || at->number != number || !at->live) return std::nullopt;
    return static_cast<std::size_t>(at - slots_.begin());
}

void ReliableLedger::kill(std::size_t index) {
    slots_[index].live = false;
    --live_;
}

bool ReliableLedger::erase_anywhere(std::int64_t number) {
    const auto index = find(number);
    if (!index) return false;
    kill(*index);
    tidy();
    return true;
}

bool ReliableLedger::unacked_through(std::int64_t index, std::int64_t now) {
    bool held = false;
    for (std::size_t i = head_; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!slot.live) continue;
        if (slot.number > index) break;
        if (slot.expiry < now) {
            kill(i);
            continue;
        }
        held = true;
        break;
    }
    tidy();
    return held;
}

std::optional<std::int64_t> ReliableLedger::lowest() const {
    for (std::size_t i = head_; i < slots_.size(); ++i)
        if (slots_[i].live) return slots_[i].number;
    return std::nullopt;
}

std::optional<std::int64_t> ReliableLedger::expiry(std::int64_t number) const {
    const auto index = find(number);
    if (!index) return std::nullopt;
    return slots_[*index].expiry;
}

void ReliableLedger::clear() {
    slots_.clear();
    head_ = 0;
    live_ = 0;
}

void ReliableLedger::tidy() {
    while (head_ < slots_.size() && !slots_[head_].live) ++head_;
    if (head_ == slots_.size()) {
        slots_.clear();
        head_ = 0;
        return;
    }
    const std::size_t used = slots_.size() - head_;
    // A gap costs a slot until the front passes it; one stuck packet behind thousands of
    // released ones must not let the array grow without bound. (reclaimable() asks the same.)
    if (used > 2 * live_ + TIDY_FLOOR) {
        const auto kept = std::remove_if(slots_.begin() + static_cast<std::ptrdiff_t>(head_),
                                         slots_.end(), [](const Slot& slot) { return !slot.live; });
        slots_.erase(kept, slots_.end());
        slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    } else if (head_ > TIDY_FLOOR && head_ > used) {
        slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace kelvarn

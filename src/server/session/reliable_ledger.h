#pragma once

// The numbered reliable packets of one connection that ENet has not freed yet, each with the
// tick it stops counting. Numbers arrive rising and are mostly released in the order they went
// out, so the entries sit in number order in one array: a send appends, an in-order release
// pops the front, and a release out of order leaves a gap that goes once it reaches the front
// or the array is compacted. No allocation per packet. Event-loop thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvarn {

class ReliableLedger {
  public:
    /// At most `limit` entries are held; more evicts the lowest numbers.
    explicit ReliableLedger(std::size_t limit) : limit_(limit) {}

    /// Records `number` until `expiry`; evicts the lowest numbers while more than the limit are
    /// held. A number not above every held one replaces or joins them in order.
    void insert(std::int64_t number, std::int64_t expiry) {
        // Every reliable send: the next number, with room under the limit.
        // (tidy() empties the array once its whole front is consumed.)
        if (live_ < limit_ && (slots_.empty() || slots_.back().number < number)) {
            slots_.push_back({number, expiry, true});
            ++live_;
            return;
        }
        insert_anywhere(number, expiry);
    }
    /// Forgets `number`; false when it was not held.
    bool erase(std::int64_t number) {
        // Most releases, acknowledged in sending order: the front goes, and the next one is live.
        if (head_ != slots_.size() && slots_[head_].number == number && slots_[head_].live) {
            slots_[head_].live = false;
            --live_;
            ++head_;
            if (head_ != slots_.size() && slots_[head_].live && !reclaimable()) return true;
            tidy();
            return true;
        }
        return erase_anywhere(number);
    }
    /// Whether a number at most `index` is held with an expiry not below `now`; forgets the
    /// expired entries it passes on the way.
    bool unacked_through(std::int64_t index, std::int64_t now);
    /// The lowest number held; none when empty.
    std::optional<std::int64_t> lowest() const;
    /// The expiry of `number`; none when it is not held.
    std::optional<std::int64_t> expiry(std::int64_t number) const;
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    std::size_t limit() const { return limit_; }
    /// Slots in use, gaps included: bounded by a small multiple of the limit.
    std::size_t slots() const { return slots_.size() - head_; }
    void clear();

  private:
    struct Slot {
        std::int64_t number = 0;
        std::int64_t expiry = 0;
        bool live = false;
    };
    // The held slot of `number`, or none.
    std::optional<std::size_t> find(std::int64_t number) const;
    void kill(std::size_t index);
    void insert_anywhere(std::int64_t number, std::int64_t expiry);
    bool erase_anywhere(std::int64_t number);
    // Drops dead slots at the front, and reclaims space once gaps or the consumed front outgrow
    // the live entries.
    void tidy();
    // Whether tidy() would move slots, the front being live.
    bool reclaimable() const {
        const std::size_t used = slots_.size() - head_;
        return used > 2 * live_ + TIDY_FLOOR || (head_ > TIDY_FLOOR && head_ > used);
    }

    // Below this many slots nothing is worth moving.
    static constexpr std::size_t TIDY_FLOOR = 64;

    std::size_t limit_;
    std::vector<Slot> slots_;  // [head_, end) in rising number order
    std::size_t head_ = 0;
    std::size_t live_ = 0;
};

}  // namespace kelvarn

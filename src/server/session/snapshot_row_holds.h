#pragma once

// The snapshot rows one connection withholds from unsequenced snapshots, each until the reliable
// packet that creates it is acknowledged or its hold lapses. Asked for at every broadcast and
// changed at every CreateEntity and its acknowledgement, so it lives in two arrays without an
// allocation per hold: the holds in token order (tokens rise, and acknowledgements mostly come in
// sending order, so a hold is appended and released from the front), and the held rows in key
// order with their hold counts, which is what a broadcast reads. Event-loop thread only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kelvarn {

// A snapshot row: a player's, or an entity's.
struct SnapshotRowKey {
    bool entity = false;
    int id = 0;
    static SnapshotRowKey player_row(int player_id) { return {false, player_id}; }
    static SnapshotRowKey entity_row(int entity_id) { return {true, entity_id}; }
    auto operator<=>(const SnapshotRowKey&) const = default;
};

class SnapshotRowHolds {
  public:
    /// Holds `key` under `token` until tick `expiry` (inclusive); the same token and key again
    /// only move the expiry.
    void hold(const SnapshotRowKey& key, std::uint64_t token, std::int64_t expiry);
    /// Ends the hold of `key` under `token`; nothing when there is none.
    void release(const SnapshotRowKey& key, std::uint64_t token);
    /// The rows held at tick `now`, in key order, after the holds that lapsed before it went.
    /// Valid until the next change.
    const std::vector<SnapshotRowKey>& rows(std::int64_t now);
    /// Rows held, lapsed holds included until rows() drops them.
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void clear();

  private:
    struct Hold {
        std::uint64_t token = 0;
        SnapshotRowKey key;
        std::int64_t expiry = 0;
        auto order() const { return std::pair{token, key}; }
    };
    void add_row(const SnapshotRowKey& key);
    void drop_row(const SnapshotRowKey& key);
    // Forgets the consumed front once it outgrows the rest.
    void tidy();

    std::vector<Hold> holds_;  // [head_, end) in (token, key) order
    std::size_t head_ = 0;
    std::vector<SnapshotRowKey> rows_;   // in key order, each with a hold
    std::vector<std::uint32_t> counts_;  // holds per row of rows_
    // No hold lapses before this tick, so rows() before it drops nothing.
    std::int64_t lapse_from_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace kelvarn

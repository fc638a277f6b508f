#pragma once

// The owner-row policy of replication. The retail client reconciles its predicted movement
// against its own player's row, so that row (the owner row) is timed apart from the observer
// stream: every broadcast on the ground, by the airborne cadence in the air, held after a retail
// client's jump while the client replays its correction, and sent at once (reliably) when the
// jetpack or canopy state the owner was last told changes. This is what replication remembers
// about each owner, keyed by player id; every entry goes when the id starts a new life or
// leaves. Gameplay thread only.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvarn {

class Player;
struct ServerConfig;

// The owner-row settings of one broadcast, read from the configuration at every use.
struct OwnerRowSettings {
    bool include_self = true;
    // The larger of the broadcast interval and `worldupdate_self_row_interval`.
    std::int64_t ground_interval = 2;
    std::int64_t airborne_interval = 6;         // flight-capable clients
    std::int64_t retail_airborne_interval = 2;  // retail clients
    std::int64_t loop_offset = 0;

    /// The settings for a broadcast interval (at least 1) under `config`.
    static OwnerRowSettings from(const ServerConfig& config, std::int64_t broadcast_interval);
};

// (launch label, through label, expiry loop count) of a player's last retail jump.
struct RetailJumpRecovery {
    std::int64_t launch = 0;
    std::int64_t through = 0;
    std::int64_t expiry = 0;
    bool operator==(const RetailJumpRecovery&) const = default;
};

/// The ENet smoothed round-trip time of the player's peer in milliseconds; 0.0 for a bot or a
/// player without a peer.
double replication_rtt_ms(const Player& player);

// A map from player id to `T` in one sorted array: an owner entry is read and written for every
// player at every broadcast, and ids join and leave rarely.
template <class T>
class PlayerIdMap {
  public:
    using value_type = std::pair<int, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

    iterator find(int id) {
        const auto at = lower(id);
        return at != entries_.end() && at->first == id ? at : entries_.end();
    }
    const_iterator find(int id) const {
        const auto at = std::lower_bound(entries_.begin(), entries_.end(), id, before);
        return at != entries_.end() && at->first == id ? at : entries_.end();
    }
    bool contains(int id) const { return find(id) != end(); }
    const T& at(int id) const {
        const auto found = find(id);
        if (found == end()) throw std::out_of_range("PlayerIdMap::at");
        return found->second;
    }
    T& operator[](int id) {
        auto at = lower(id);
        if (at == entries_.end() || at->first != id) at = entries_.insert(at, {id, T{}});
        return at->second;
    }
    std::size_t erase(int id) {
        const auto found = find(id);
        if (found == end()) return 0;
        entries_.erase(found);
        return 1;
    }

  private:
    static bool before(const value_type& entry, int id) { return entry.first < id; }
    iterator lower(int id) {
        return std::lower_bound(entries_.begin(), entries_.end(), id, before);
    }

    std::vector<value_type> entries_;
};

class OwnerRowPolicy {
  public:
    /// Whether a player's owner row may be refreshed: always (every tool, the block tool
    /// included, needs a current owner row; block placement is acknowledged by its own echo).
    static bool self_row_is_safe(const Player& player);
    /// max(0, last applied label + offset): the pong stamp of an owner row; 0 without a label.
    static std::int64_t owner_stamp(const Player& player, std::int64_t loop_offset);
    /// Whether the hold after a jump may apply: a retail client (flight capability known to be
    /// absent), not a bot, without any jetpack or canopy activity.
    static bool jump_hold_allowed(const Player& player);

    /// Whether the player's owner row is due at this broadcast.
    bool row_due(const Player& player, std::int64_t loop_count,
                 const OwnerRowSettings& settings) const;
    /// Whether the player's jetpack or canopy state differs from what its owner was last told
    /// (only once it applied an input frame).
    bool has_transition(const Player& player, const OwnerRowSettings& settings) const;
    /// Notes an owner row queued with `stamp`: the jump hold, its cadence and advertised states,
    /// the player's owner anchor and, for a transition row, its transition record.
    void record(Player& player, std::int64_t stamp, std::int64_t loop_count, bool transition);
    /// An owner row was due but the player has no row (dead, not spawned): its cadence restarts
    /// and its advertised states follow its current ones, without an anchor.
    void settle(const Player& player, std::int64_t loop_count);
    /// Drops every entry of the id.
    void forget_player(int player_id);

    // Loop count of the last owner row queued (or settled) per player.
    PlayerIdMap<std::int64_t> _last_self_row_loop;
    // Jetpack and canopy states last sent to the owner; missing means not active.
    PlayerIdMap<bool> _last_advertised_jetpack_active;
    PlayerIdMap<bool> _last_advertised_parachute_active;
    PlayerIdMap<RetailJumpRecovery> _retail_jump_recovery;

  private:
    void record_jump(const Player& player, std::int64_t stamp, std::int64_t loop_count);
};

}  // namespace kelvarn

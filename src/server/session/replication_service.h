#pragma once

// WorldUpdate replication: after every simulation step the game loop calls the service, and at
// a fixed cadence (every second tick by default) it builds one snapshot of every live player and
// rocket turret, serialises it once and delivers it to every in-game connection as two streams.
// The observer stream carries everybody's rows but the recipient's own, unsequenced by default,
// cut into parts that each fit one unfragmented ENet command, without the rows whose reliable
// creation the recipient has not acknowledged yet. The owner stream carries the recipient's own
// row by the owner-row policy. One service per server object, which reaches it through its
// replication delegates. Gameplay thread only; nothing here blocks (`send` only queues).

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "server/session/world_update_owner_rows.h"
#include "shared/packets/world_update_packets.h"

namespace kelvarn {

class Connection;
class KelvarnServer;
class Player;

// Part size for a connection that cannot tell its own limit.
inline constexpr std::int64_t WORLD_UPDATE_DEFAULT_PAYLOAD_LIMIT = 1329;
// Input reorder spread at which observer spacing widens, the spacing added above the spread,
// and the widest spacing still sent unsequenced.
inline constexpr std::int64_t REORDER_GUARD_MIN_FRAMES = 2;
inline constexpr std::int64_t REORDER_GUARD_MARGIN_FRAMES = 1;
inline constexpr std::int64_t REORDER_GUARD_MAX_INTERVAL = 6;
// Action bits cleared for a tool the player's life may not hold: primary, secondary, weapon
// displayed, zoom, deployed (jetpack, second jetpack and on fire stay).
inline constexpr std::uint8_t WORLD_UPDATE_WEAPON_ACTION_MASK = 211;
inline constexpr int WIRE_PING_MAX_MS = 999;
inline constexpr int BOT_PING_BASE_MIN_MS = 24;
inline constexpr int BOT_PING_BASE_MAX_MS = 72;
inline constexpr int BOT_PING_JITTER_MS = 3;
inline constexpr std::int64_t BOT_PING_BUCKET_LOOPS = 120;

/// The signed 16-bit value the client knows an entity id (0..65535) by: 40000 is -25536.
int wire_entity_id(int entity_id);
/// The peer's smoothed round trip in whole milliseconds (halves to even), at most 999; 0 when
/// there is no measurement.
int human_ping_ms(const Player& player);
/// A bot's stable ping: a base of 24..72 ms from its name and id, drifting by at most 3 ms once
/// every 120 ticks; always 1..999.
int bot_ping_ms(const Player& player, std::int64_t loop_count);
/// The ping a row shows: bot_ping_ms for a bot, human_ping_ms otherwise.
int wire_ping_ms(const Player& player, std::int64_t loop_count);

class ReplicationService {
  public:
    /// Binds the service to the server object; all state starts empty.
    explicit ReplicationService(KelvarnServer& server);
    ReplicationService(const ReplicationService&) = delete;
    ReplicationService& operator=(const ReplicationService&) = delete;

    /// Runs once after every simulation step: a broadcast when the cadence says so, otherwise
    /// only the urgent owner rows of jetpack and canopy transitions. Errors reach the caller.
    void broadcast_world_updates();
    /// Whether the cadence broadcasts after the step of `loop`: `interval` ticks apart (at
    /// least 1), the first on a multiple of it.
    bool broadcast_due(std::int64_t loop, std::int64_t interval) const;
    /// One WorldUpdate of the live players (roster order) and rocket turrets at the override
    /// loop count, else the server's (never below 0); `exclude_player_id` leaves that row out,
    /// `local_player_id` shows that player with tool 255.
    packets::WorldUpdate build_world_update_packet(
        std::optional<int> exclude_player_id = std::nullopt,
        std::optional<std::int64_t> loop_count_override = std::nullopt,
        std::optional<int> local_player_id = std::nullopt);
    /// The serialised bytes of build_world_update_packet with the same arguments.
    packets::Bytes build_world_update_data(
        std::optional<int> exclude_player_id = std::nullopt,
        std::optional<std::int64_t> loop_count_override = std::nullopt,
        std::optional<int> local_player_id = std::nullopt);
    /// Whether a player's owner row may be refreshed; always true.
    bool self_row_is_safe(const Player& player) const;
    /// Forgets the owner state of a player id, at every new life and at departure.
    void forget_player(int player_id);

    // The cadence bucket of the last broadcast; none before the first.
    std::optional<std::int64_t> _last_broadcast_bucket;
    OwnerRowPolicy owner_rows;

  private:
    struct Broadcast;
    struct ObserverDecision {
        bool send = true;
        bool unsequenced = true;
        std::int64_t spacing = 1;
    };

    void _send_urgent_owner_rows(const Broadcast& b);
    bool _split_delivery(const Broadcast& b);
    void _grouped_delivery(const Broadcast& b);
    ObserverDecision _observer_delivery(Connection& connection, const Broadcast& b);
    bool _observer_due(Connection& connection, const ObserverDecision& decision,
                       const Broadcast& b) const;
    void _flush(const Connection& connection);

    KelvarnServer& server_;
};

}  // namespace kelvarn

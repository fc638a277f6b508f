#pragma once

// Lag compensation: the shooter aimed at remote bodies as its own screen showed them, about one
// round trip in the past, so every shot of a human is tested against target hitboxes of that
// earlier moment. Only the hit test is rewound; live players, terrain, sight lines and every
// consequence of a hit stay in the present.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/combat/hitbox_history.h"
#include "server/combat/voxel_sight.h"

namespace kelvarn {
class CombatSystem;
class KelvarnServer;
class Player;
namespace packets {
struct ShootPacket;
}
}  // namespace kelvarn

namespace kelvarn::lag_compensation {

inline constexpr double TELEPORT_BLOCKS_PER_TICK = 5.0;
inline constexpr double DEFAULT_MAX_MS = 250.0;
inline constexpr double DEFAULT_EXTRA_MS = 50.0;
inline constexpr double DEFAULT_VIEW_DELAY_MS = 0.0;
inline constexpr double DEFAULT_LATE_SHOT_MS = 400.0;
inline constexpr std::int64_t LATE_SEARCH_FRAMES = 8;
inline constexpr double _MIN_REWIND_TICKS = 0.5;

// What the hit test sees of one target: the rewound pose, or the live one. Everything else
// (class, input, team, id) is read from `target`.
struct Body {
    combat::Point position{};
    combat::Point orientation{};
    bool hitbox_crouched = false;
    double rewound_ticks = 0.0;
    Player* target = nullptr;  // the live player
};

// A shot's rewound bodies by roster identity, in its order.
using RewoundBodies = std::vector<std::pair<std::uint64_t, Body>>;

// The rewind chosen for one shot; every pellet and log line of the shot sees the same bodies.
struct RewindContext {
    std::int64_t current_tick = 0;
    double view_tick = 0.0;
    double rewind_ms = 0.0;
    double allowed_ms = 0.0;
    double rtt_ms = 0.0;
    std::optional<std::int64_t> snapshot_tick;
    // A shot looks its targets up once per pellet, and players join in roster order, so a
    // body is nearly always appended.
    RewoundBodies bodies;

    /// The target's rewound body, computed once per shot; the reference lasts until the body
    /// of another target is added.
    const Body& body(Player& target);
};

/// Stores the player's present hitbox state under the tick label (the server's loop count - 1
/// by default); never fails.
void record_player(Player& player, std::optional<std::int64_t> tick = std::nullopt);
/// Drops the player's history.
void forget_player(Player& player);
/// ENet's round trip of a human's peer in milliseconds; 0 for a bot, without a peer, or for an
/// unusable value.
double shooter_rtt_ms(const Player& player);
/// loop_count - 1: the label of the last state sent out.
std::int64_t current_tick(const KelvarnServer& server);
/// The rewind of one shot, or none when no rewind applies.
std::optional<RewindContext> rewind_targets(KelvarnServer& server, Player& shooter,
                                            const packets::ShootPacket& packet);
/// Extra rewind in milliseconds for a shot held back by retransmission.
double late_shot_ms(const KelvarnServer& server, const Player& shooter,
                    const packets::ShootPacket& packet, double tick_ms);
/// The live pose of a target as a body (no rewind).
Body live_body(Player& target);
/// The target's rewound body under the installed rewind, or its live body without one.
Body body_for(CombatSystem& combat, Player& target);

// Installs the rewind of one shot on the combat service and restores the previous one when it
// ends, also when resolution throws. The bodies' storage is handed from shot to shot.
class Compensated {
  public:
    Compensated(CombatSystem& combat, KelvarnServer& server, Player& shooter,
                const packets::ShootPacket& packet);
    ~Compensated();
    Compensated(const Compensated&) = delete;
    Compensated& operator=(const Compensated&) = delete;

  private:
    CombatSystem& combat_;
    std::optional<RewindContext> previous_;
};

/// The scope of `Compensated`, as its callers name it.
inline Compensated compensated(CombatSystem& combat, KelvarnServer& server, Player& shooter,
                               const packets::ShootPacket& packet) {
    return Compensated(combat, server, shooter, packet);
}

}  // namespace kelvarn::lag_compensation

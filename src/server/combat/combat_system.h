#pragma once

// The one authority for shots and melee swings of players and bots. The server creates one at
// start and keeps it as `combat`; callers reach it through `get_combat_system`. The service is
// split by concern across files: this one (tables, departure), shot_authority.cpp (deciding a
// trigger pull), hit_tracing.cpp (rays against terrain, bodies, entities and corpses, damage),
// pellet_spread.cpp (bloom and seeded directions) and shot_counters.cpp (tallies, rejections,
// shot-log lines). Gameplay thread only: shots are handled one at a time, and the per-shot
// slots (tally, drop reason, installed rewind) rely on that.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/combat/lag_compensation.h"
#include "server/combat/pellet_spread.h"
#include "server/combat/shot_counters.h"
#include "server/combat/voxel_sight.h"

namespace kelvarn {

class KelvarnServer;
class Player;
struct MapEntity;
struct ClassicCorpseState;
namespace packets {
struct ShootPacket;
}
namespace weapons {
struct WeaponProfile;
}

inline constexpr int ASSAULT_BURST_SIZE = 3;
inline constexpr double ASSAULT_BURST_WINDOW = 0.3;
inline constexpr std::int64_t ASSAULT_BURST_LOOP_INTERVAL = 6;
inline constexpr double MINIGUN_INTERVAL_INITIAL = 0.3;
inline constexpr double MINIGUN_INTERVAL_MIN = 0.1;
inline constexpr double MINIGUN_INTERVAL_RAMP_PER_SECOND = 0.15;
inline constexpr double MINIGUN_INTERVAL_RECOVER_PER_SECOND = 0.075;
inline constexpr double MINIGUN_FIRST_SHOT_INTERVAL = 0.28;
inline constexpr double MINIGUN_CONTINUITY_SLACK = 0.1;
inline constexpr double MINIGUN_HELD_GAP_LIMIT = 1.0;
inline constexpr double SHOT_ORIENTATION_DOT_TOLERANCE = 0.25;
inline constexpr double MG_DEPLOYED_SHOOT_INTERVAL = 0.1;

// The running three-round burst of an assault rifle.
struct AssaultBurst {
    int count = 0;
    std::int64_t last_loop = 0;
    std::optional<std::int64_t> first_loop;
    double started_at = 0.0;  // server monotonic seconds
};

// The modelled spin of a minigun.
struct MinigunRun {
    double last_packet_at = 0.0;
    double interval = 0.0;  // the shoot interval after the last accepted round
    std::optional<std::int64_t> loop;
};

// The tally of the shot being resolved.
struct ShotTally {
    Player* shooter = nullptr;
    bool hit = false;
    bool headshot = false;
    std::int64_t pellet_hits = 0;
};

// What packet validation leaves for resolution: the candidate eyes and the reach slack.
struct ShotValidation {
    std::vector<combat::Point> eyes;
    double slack = 0.0;
};

enum class TraceKind { player, corpse, entity, block };

// The nearest thing a ray struck.
struct TraceHit {
    TraceKind kind = TraceKind::block;
    Player* player = nullptr;                    // kind player: the live player
    std::shared_ptr<ClassicCorpseState> corpse;  // kind corpse
    std::shared_ptr<MapEntity> entity;           // kind entity
    std::optional<combat::CellIndex> cell;       // kind block
    bool head = false;
    combat::Point point{};
    std::optional<int> part;  // players only
};

// The players-only trace: target and point are empty when no player is hit.
struct PlayerTrace {
    Player* target = nullptr;
    bool head = false;
    std::optional<combat::Point> point;
    std::optional<combat::CellIndex> capping_cell;
};

struct PlayerHit {
    Player* target = nullptr;  // the live player, never the rewound body
    bool head = false;
    double distance = 0.0;
    combat::Point point{};
    int part = 0;
};

struct EntityHit {
    std::shared_ptr<MapEntity> entity;
    double distance = 0.0;
    combat::Point point{};
};

struct CorpseHit {
    std::shared_ptr<ClassicCorpseState> corpse;
    double distance = 0.0;
    combat::Point point{};
};

// The player a shot was aimed at, for log lines only.
struct IntendedTarget {
    Player* target = nullptr;
    double along = 0.0;    // distance along the ray
    double miss_by = 0.0;  // distance of the reference point from the ray
};

class CombatSystem {
  public:
    explicit CombatSystem(KelvarnServer& server);

    /// Forgets a departing id's spread, burst and minigun state.
    void forget_player(int player_id);

    // --- shot authority (shot_authority.cpp) -------------------------------------------------
    /// Decides one trigger pull; true when it dug terrain or hit a player, entity, corpse or
    /// block; false when refused or when it hit nothing.
    bool handle_shot(Player& player, const packets::ShootPacket& packet);
    /// Starts the player's reload and relays it; true when accepted.
    bool handle_weapon_reload(Player& player);
    /// The hard and soft checks of a shot packet; none (with `_shot_drop_reason` set) refuses.
    std::optional<ShotValidation> _validate_shot_packet(Player& player,
                                                        const packets::ShootPacket& packet);
    /// The assault rifle's three-round burst.
    bool _accept_assault_burst_packet(Player& player, const packets::ShootPacket& packet,
                                      const weapons::WeaponProfile& profile, double now);
    /// The minigun's modelled spin-up.
    bool _accept_minigun_packet(Player& player, const packets::ShootPacket& packet, double now);

    // --- hit tracing and damage (hit_tracing.cpp) ----------------------------------------------
    /// One pellet ray of the attacker's held weapon; true when it hit and applied something.
    bool _resolve_hitscan(Player& attacker, const combat::Point& direction,
                          std::optional<combat::Point> origin = std::nullopt);
    /// One melee swing; true when a player was struck within reach.
    bool _resolve_melee_hit(Player& attacker, std::optional<combat::Point> origin = std::nullopt,
                            std::optional<combat::Point> direction = std::nullopt,
                            const std::vector<combat::Point>* candidate_eyes = nullptr,
                            double reach_slack = 0.0);
    /// The nearest hit of any kind within `range`, terrain capping the ray first.
    std::optional<TraceHit> _trace_authoritative_hit(Player& attacker, const combat::Point& origin,
                                                     const combat::Point& direction, double range);
    /// Players only.
    PlayerTrace _trace_player_hit(Player& attacker, const combat::Point& origin,
                                  const combat::Point& direction, double range);
    std::optional<PlayerHit> _find_first_player_hit(Player& attacker, const combat::Point& origin,
                                                    const combat::Point& direction, double cap);
    std::optional<EntityHit> _find_first_entity_hit(const combat::Point& origin,
                                                    const combat::Point& direction, double cap);
    std::optional<CorpseHit> _find_first_classic_corpse_hit(const combat::Point& origin,
                                                            const combat::Point& direction,
                                                            double cap);
    /// Unrounded damage of one hit: the part's figure times the victim's multiplier.
    double _calculate_damage(const Player& attacker, const weapons::WeaponProfile& profile,
                             bool head, const Player* target, std::optional<int> part);
    /// Damage one bullet of the weapon deals to an entity.
    static double _entity_damage(const weapons::WeaponProfile& profile);
    /// The damage left after a riot shield carried in front.
    double _apply_riot_shield_mitigation(Player& target, const Player& attacker, double damage,
                                         std::optional<combat::Point> impact, bool melee);
    /// Pushes the target away from a shield bash.
    void _apply_riot_shield_knockback(const Player& attacker, Player& target);
    /// HitEntity at the impact point to every in-game client (an effect only).
    void _broadcast_entity_hit(const MapEntity& entity, const combat::Point& position);
    /// ShootResponse at the impact point to every in-game client, after health dropped.
    void _broadcast_player_hit_feedback(const Player& attacker, const combat::Point& position);

    // --- pellet spread (pellet_spread.cpp) ---------------------------------------------------
    /// The unit pellet directions of the shot, in draw order; updates the shooter's bloom.
    std::vector<combat::Point> _seeded_pellet_directions(Player& shooter, const combat::Point& aim,
                                                         const weapons::WeaponProfile& profile,
                                                         const packets::ShootPacket& packet,
                                                         double now);
    /// The time between two shots measured by their labels, when usable.
    static std::optional<double> _shot_label_gap(const Player& shooter,
                                                 std::optional<std::int64_t> previous_label,
                                                 const packets::ShootPacket& packet);

    // --- shot counters and shot logs (shot_counters.cpp) ---------------------------------------
    /// A refused action of `kind`: reported as enforced and, for a human, counted.
    void _reject(Player& player, std::string_view kind, const combat::Details& details = {});
    /// An observed-only finding of `kind` (never refuses).
    void _observe(Player& player, std::string_view kind, const combat::Details& details = {});
    void _begin_shot_tally(Player& player);
    void _note_player_hit(const Player& attacker, bool head);
    void _end_shot_tally(Player& player);
    /// Counts the shot's seed and reports skew.
    void _observe_pellet_seed(Player& player, const packets::ShootPacket& packet);
    /// One "shot dropped" line under the player's rate limit.
    void _log_shot_drop(Player& player, const packets::ShootPacket& packet, std::string_view reason,
                        const combat::Details& details = {});
    /// Classifies a cadence refusal ("reloading", "empty_clip", "fire_rate") and logs it.
    void _log_cadence_drop(Player& player, const packets::ShootPacket& packet, double now);
    /// One "shot missed" line when the shot qualifies as a near miss.
    void _log_near_miss(Player& player, const packets::ShootPacket& packet,
                        const combat::Point& origin, const combat::Point& direction,
                        const weapons::WeaponProfile& profile);
    /// The player the shot was aimed at, for log lines.
    std::optional<IntendedTarget> _intended_target(Player& shooter, const combat::Point& origin,
                                                   const combat::Point& direction);
    /// Whether the player's shot-log window lets one more line through now; fills
    /// `suppressed_before` with what the previous window held back.
    bool _shot_log_allows(Player& player, std::int64_t& suppressed_before);

    KelvarnServer& server;

    std::map<int, combat::PelletSpreadState> _pellet_spread;
    std::map<int, AssaultBurst> _assault_bursts;
    std::map<int, MinigunRun> _minigun_runs;
    std::optional<ShotTally> _shot_tally;
    std::optional<std::string> _shot_drop_reason;
    std::optional<lag_compensation::RewindContext> _lag_rewind;
};

/// The server's combat service, created and stored as its `combat` when it has none.
CombatSystem& get_combat_system(KelvarnServer& server);

}  // namespace kelvarn

#pragma once

// The one authority for shots, melee swings and terrain edits of players and bots. The server
// creates one at start and keeps it as `combat`; callers reach it through `get_combat_system`.
// The service is split by concern across files: this one (tables, departure, sight gate),
// shot_authority.cpp (deciding a trigger pull), hit_tracing.cpp (rays against terrain, bodies,
// entities and corpses, damage), pellet_spread.cpp (bloom and seeded directions),
// shot_counters.cpp (tallies, rejections, shot-log lines), block_damage.cpp (terrain Damage
// broadcasts and collapse), terrain_digging.cpp (spade digs and block removal),
// block_building.cpp (blocks and lines) and block_painting.cpp (paint and the paintbrush).
// Gameplay thread only: shots are handled one at a time, and the per-shot slots (tally, drop
// reason, installed rewind) rely on that.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
struct BlockBuild;
struct BlockLine;
struct BlockLiberate;
struct PaintBlockPacket;
struct ClientData;
struct Damage;
}  // namespace packets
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

// What one footprint did to the canonical map; nothing is sent yet.
struct NativeTerrainDamage {
    int seed = 0;
    double amount = 0.0;  // as the client decodes it
    std::vector<combat::CellIndex> destroyed;
    std::vector<std::pair<combat::CellIndex, double>> damaged;  // survivors and their damage
};

// What a swing digs with.
struct SpadeProfile {
    int damage_type = 2;
    double block_damage = 5.0;
    std::string pattern = "column";
};

// One player's paint budget on the monotonic clock.
struct PaintBudget {
    double tokens = 0.0;
    double refilled_at = 0.0;
};

inline constexpr double BUILD_REACH_CLASSIC = 14.0;
inline constexpr int BLOCK_LINE_MAX_CELLS = 64;
inline constexpr double MIN_BLOCK_INTERVAL = 0.1;
inline constexpr double MIN_BLOCK_INTERVAL_GRACE = 0.02;
inline constexpr double USER_BLOCK_HEALTH = 9.0;
inline constexpr double BLOCK_KILL_DAMAGE = 31.75;
inline constexpr double MELEE_EYE_SLACK = 1.5;
inline constexpr double DIG_REACH = 13.0;
inline constexpr double BLOCK_TOOL_LIBERATE_INTERVAL = 0.2;
inline constexpr double PAINT_BURST = 16.0;
inline constexpr double PAINT_RATE = 30.0;
inline constexpr double PAINT_EDITOR_BURST = 256.0;
inline constexpr double PAINT_EDITOR_RATE = 4400.0;
inline constexpr double PAINTBRUSH_RANGE = 15.0;
inline constexpr double PAINTBRUSH_SHOOT_INTERVAL = 0.03;
inline constexpr int PAINTBRUSH_SECONDARY_RADIUS = 3;
inline constexpr std::size_t PAINTBRUSH_STROKE_CAP = 128;

// The player a shot was aimed at, for log lines only.
struct IntendedTarget {
    Player* target = nullptr;
    double along = 0.0;    // distance along the ray
    double miss_by = 0.0;  // distance of the reference point from the ray
};

class CombatSystem {
  public:
    explicit CombatSystem(KelvarnServer& server);

    /// Forgets a departing id's spread, burst, minigun, paint and removal state.
    void forget_player(int player_id);
    /// The sight gate of a cell a client chose: bots pass; otherwise a rejection of `kind`.
    bool _cell_in_sight(Player& player, const combat::CellIndex& cell,
                        std::optional<std::int64_t> loop, std::string_view kind);
    /// Hands refused or cancelled cells to the terrain repair, when there is one.
    void _queue_canonical_terrain_repair(const std::vector<combat::CellIndex>& cells);
    /// Queues on_blocks_destroyed for a player and at least one cell.
    void _queue_blocks_destroyed(Player* player, const std::vector<combat::CellIndex>& cells,
                                 bool mined);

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

    // --- terrain damage broadcasts (block_damage.cpp) ------------------------------------------
    /// A Damage packet of the system's variants; `player` may be null.
    packets::Damage _build_block_damage_packet(const Player* player, const combat::CellIndex& cell,
                                               double damage, int damage_type, int seed = 0,
                                               std::optional<int> causer_id = std::nullopt);
    /// Broadcasts one Damage reliably (journalled) and plays the type's block-hit sound.
    void _broadcast_block_damage(const Player* player, const combat::CellIndex& cell, double damage,
                                 int damage_type, int seed = 0,
                                 std::optional<int> causer_id = std::nullopt);
    /// Removal packets for cells already removed, then the collapse and the mode event.
    void _broadcast_block_destroy(Player* player, const std::vector<combat::CellIndex>& cells,
                                  int damage_type = 6, std::optional<int> causer_id = std::nullopt);
    /// Damage to one cell from any source; true when the cell took damage.
    bool _apply_block_damage(Player* attacker, const combat::CellIndex& cell, double damage,
                             int damage_type = 6, std::optional<int> causer_id = std::nullopt);
    /// Applies one footprint to the canonical map and sends nothing.
    NativeTerrainDamage apply_native_terrain_damage(Player* player, const combat::Point& position,
                                                    int damage_type, double amount,
                                                    std::optional<int> seed = std::nullopt);
    /// Replicates a footprint already applied, naming the charge entity that caused it.
    void broadcast_native_radius_destroy(
        Player* player, const combat::Point& center,
        const std::vector<combat::CellIndex>& destroyed, double damage, int damage_type,
        int causer_entity_id, int seed = 0,
        const std::vector<std::pair<combat::CellIndex, double>>& damaged = {});
    /// Replicates a footprint already applied, naming the actor.
    void broadcast_native_terrain_damage(Player* player, const combat::Point& center,
                                         const std::vector<combat::CellIndex>& destroyed,
                                         double damage, int damage_type, int seed,
                                         bool mined = false);
    /// Exact removals, then exact partial damages, as packet bytes.
    std::vector<std::vector<std::uint8_t>> _exact_outcome_packets(
        const Player* player, const std::vector<combat::CellIndex>& destroyed,
        const std::vector<std::pair<combat::CellIndex, double>>& damaged);
    /// Journals exact removals for joiners without sending them.
    void record_exact_block_destroy_catchup(const Player* player,
                                            const std::vector<combat::CellIndex>& cells,
                                            std::optional<int> causer_id = std::nullopt);
    /// Removes what the removals left floating and confirms it through the repair lane.
    void _collapse_unsupported(Player* player, const std::vector<combat::CellIndex>& removed);

    // --- spade digs and block removal (terrain_digging.cpp) ------------------------------------
    /// The dig of a validated swing; true when terrain took damage.
    bool _resolve_spade_dig(Player& player, const combat::Point& origin,
                            const combat::Point& direction, const packets::ShootPacket& packet,
                            const std::vector<combat::Point>* reach_eyes, double reach_slack = 0.0);
    /// BlockLiberate in the Map Creator: a block tool removes through the queue, a spade digs.
    bool handle_block_destroy(Player& player, const packets::BlockLiberate& packet);
    /// The swing's (damage type, block damage, pattern), with the secondary rule.
    SpadeProfile _spade_profile_for_packet(const Player& player,
                                           const packets::ShootPacket& packet) const;
    /// The column and cube digs: one seeded footprint.
    bool _apply_native_dig(Player& player, const combat::CellIndex& cell,
                           const std::vector<combat::CellIndex>& positions, int damage_type,
                           double amount);
    /// The machete pair: unquantised damage on each cell.
    bool _apply_accumulating_melee_footprint(Player& player, const combat::CellIndex& cell,
                                             const std::vector<combat::CellIndex>& positions,
                                             int damage_type, double block_damage);
    /// The queued commit of a block-tool removal.
    void _commit_block_tool_destroy(Player& player, const combat::CellIndex& cell);

    // --- block building (block_building.cpp) ---------------------------------------------------
    /// BlockLine (40); true when accepted and queued.
    bool handle_block_line(Player& player, const packets::BlockLine& packet);
    /// BlockBuild (32); true when accepted and queued.
    bool handle_block_build(Player& player, const packets::BlockBuild& packet);
    /// The face-connected cells from a to b inclusive, in the native line's order.
    static std::vector<combat::CellIndex> block_line_cells(const combat::CellIndex& a,
                                                           const combat::CellIndex& b);
    /// Buildable layer and a solid (or pending) face neighbour.
    bool _block_supported(int x, int y, int z, const combat::CellSet& pending) const;
    /// The build cadence; an enforced refusal records `cells` for repair.
    bool _block_interval_ok(Player& player, const std::vector<combat::CellIndex>& cells,
                            std::optional<std::int64_t> loop);
    /// 14.0 in "cctf", else 19.0.
    double _build_reach() const;

    // --- paint and the paintbrush (block_painting.cpp) -----------------------------------------
    /// PaintBlock (7); true when at least one cell changed colour.
    bool handle_paint_packet(Player& player, const packets::PaintBlockPacket& packet);
    /// A Map Creator brush stroke from the held buttons; true when a cell changed.
    bool handle_paintbrush_input(Player& player, const packets::ClientData& packet);
    /// Recolours solid cells and broadcasts each change; the number changed.
    std::size_t _commit_paint(Player& player, const std::vector<combat::CellIndex>& cells,
                              std::uint32_t colour, std::int64_t loop_count);
    /// The exposed surface patch of a stroke, nearest first, at most 128 cells.
    std::vector<combat::CellIndex> _paintbrush_surface_cells(const combat::CellIndex& centre,
                                                             int radius) const;
    /// Whether the player may use the editor paintbrush now.
    bool _paintbrush_authorized(const Player& player) const;
    /// Spends one paint token; false when the bucket is empty.
    bool _consume_paint_budget(const Player& player, bool editor);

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
    /// Writes the "shot dropped" line the rate limit let through.
    void _write_shot_drop(Player& player, const packets::ShootPacket& packet,
                          std::string_view reason, const combat::Details& details,
                          std::int64_t suppressed_before);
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
    combat::SeedDraws _seed_draws;
    std::map<int, AssaultBurst> _assault_bursts;
    std::map<int, MinigunRun> _minigun_runs;
    std::optional<ShotTally> _shot_tally;
    std::optional<std::string> _shot_drop_reason;
    std::optional<lag_compensation::RewindContext> _lag_rewind;
    // The storage of the last rewind's bodies, kept for the next shot.
    lag_compensation::RewoundBodies _spare_rewind_bodies;
    std::map<int, PaintBudget> _paint_budgets;
    std::map<int, double> _paintbrush_next_stroke;  // monotonic seconds
    std::map<int, double> _block_liberate_next;     // monotonic seconds
};

/// The server's combat service, created and stored as its `combat` when it has none.
CombatSystem& get_combat_system(KelvarnServer& server);

}  // namespace kelvarn

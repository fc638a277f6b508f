#pragma once

// The bot director owns the server's bots. A bot is an ordinary Player (is_bot, with a
// bot_generation) that joins through the same boundaries as a human: a free player id, the
// mode's team and selection hooks, the class selection boundary, the spawn resolver, the
// CreatePlayer announcement and the mode's join hook. The director never plans: each tick it
// takes the worker's expiring intents, publishes staggered perception frames to the worker and
// drives each bot's inputs, while the worker (a thread, see thread_supervisor.h) decides.
//
// Gameplay thread only. The awaitable operations suspend only inside mode hooks and, after a map
// or mode change, between the fresh roster's join batches, while the director stays in
// transition; that is why a departing bot's id stays reserved while the mode's leave hook runs.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/bots/runtime/bot_banter.h"
#include "server/bots/runtime/bot_random.h"
#include "server/bots/runtime/profile_factory.h"
#include "server/bots/runtime/records.h"
#include "server/bots/runtime/worker_supervisor.h"
#include "server/bots/senses/action_gateway.h"
#include "server/bots/senses/aim_motor.h"
#include "server/players/player.h"

namespace kelvarn {
class BaseMode;
class Connection;
class KelvarnServer;
struct MapEntity;
}  // namespace kelvarn

namespace kelvarn::bots {

inline constexpr int MOTOR_PHASE_COUNT = 6;
inline constexpr int INTENTS_PER_TICK = 12;
inline constexpr int DEBUG_ROW_LIMIT = 32;
inline constexpr double POPULATION_INTERVAL_SECONDS = 1.0;
inline constexpr double MAX_MOTOR_STEP_SECONDS = 0.25;
inline constexpr int FIRST_CLASS_LIVES = 3;
// Bots a map change's fresh roster joins per tick, each batch a tick after the last: a join
// chooses, spawns and announces the bot, and a roster of 32 joined in one go held the loop for
// over 5 ms right after the new world and mode were installed.
inline constexpr int REJOINS_PER_TICK = 8;

// Whether a prefab may serve a bot for a purpose ("traversal", "cover", "variety"). The prefab
// policy of the construction subsystem provides it; without one no prefab is suitable.
using PrefabSuitability = std::function<bool(const std::string& name, std::string_view purpose)>;

// Perception, intents and the motor.
inline constexpr int PERCEPTION_SNAPSHOT_BATCH = 12;
inline constexpr double PERCEPTION_PUBLISH_BUDGET_SHARE = 0.55;
inline constexpr double ENTITY_RANK_CACHE_SECONDS = 0.5;
inline constexpr double ACTION_CONVERGENCE_GRACE = 0.15;
inline constexpr double SWING_CADENCE_GRACE = 1.0 / 60.0;
inline constexpr double SWING_CADENCE_MAX_HOLD = 0.25;
inline constexpr double LOCK_LEASE = 0.45;
inline constexpr double LOCK_SETTLE_TIME = 1.2;
inline constexpr double WALL_PROBE_INTERVAL = 0.1;
inline constexpr int WALL_PROBE_TICK_BUDGET = 4;
inline constexpr std::size_t TASK_MEMORY_LIMIT = 64;
inline constexpr int JUMP_PULSE_TICKS = 2;
// The longest a jump's crouch is held: every class's jump at a two-cell rise lands on the rim
// or back on its floor sooner.
inline constexpr int LEDGE_CROUCH_TICKS = 60;
inline constexpr double STEERING_PROBE_INTERVAL = 0.05;
inline constexpr double STEERING_PROBE_MAX_TRAVEL = 1.25;
inline constexpr double STEERING_PROBE_DEFER_TRAVEL = 1.75;
inline constexpr int MOVEMENT_PROBE_TICK_BUDGET = 1;

// Movement flags in key order: up, down, left, right, jump, crouch, sneak, sprint.
using MovementKeys = std::array<bool, 8>;

// The per-bot record.
struct RuntimeBot {
    PlayerPtr player;
    std::int64_t generation = 0;
    BotProfile profile;
    BotRandom rng;
    std::shared_ptr<Connection> connection;  // the peerless connection the player holds
    Shared<BotIntent> intent;
    std::int64_t last_intent_frame = -1;
    double last_motor_at = 0.0;
    bool motor_started = false;
    double next_perception_at = 0.0;
    int class_lives_remaining = FIRST_CLASS_LIVES;
    bool was_alive = true;
    AimMotor aim;

    // The action latch; the serial tells a queued entry whether it is still the latched one.
    std::optional<BotAction> pending_action;
    std::uint64_t pending_action_serial = 0;
    std::int64_t pending_action_life_id = -1;
    std::optional<Vector3> pending_action_look;
    bool pending_action_visible = false;
    double pending_action_deadline = 0.0;
    BotIntentPriority pending_action_priority = BotIntentPriority::ROUTINE;
    bool pending_action_secondary = false;
    bool pending_action_zoom = false;
    bool pending_action_breach = false;  // latched from a BREACH intent
    std::int64_t last_action_frame = -1;

    // The target lock and sustained fire.
    int lock_player_id = -1;
    std::int64_t lock_generation = 0;
    double lock_confirmed_at = 0.0;
    double lock_started_at = 0.0;
    double next_fire_at = 0.0;
    int burst_remaining = 0;
    double next_wall_probe_at = 0.0;
    bool wall_probe_clear = true;

    // The input flags last written.
    bool action_primary = false;
    bool action_secondary = false;
    bool action_zoom = false;
    bool action_hover = false;
    std::optional<bool> action_display;
    std::int64_t action_primary_until_loop = -1;
    BotActionKind action_primary_kind = BotActionKind::NONE;
    std::optional<MovementKeys> movement_input;

    // Task deduplication of one life: (life id, request id) -> accepted, oldest first.
    std::deque<std::pair<std::pair<std::int64_t, std::int64_t>, bool>> committed_requests;
    std::int64_t committed_request_life = -1;
    std::int64_t committed_request_high_water = 0;

    // Action feedback for the next frame.
    std::string feedback_action_kind;
    bool feedback_action_accepted = true;
    std::optional<Vector3> feedback_action_position;
    std::int64_t feedback_action_frame = -1;
    double feedback_action_at = 0.0;
    std::int64_t feedback_request_id = 0;
    std::string feedback_reason;
    bool feedback_task_accepted = true;
    double feedback_task_at = 0.0;

    // The motor.
    std::int64_t last_jump_frame = -1;
    std::int64_t jump_until_loop = -1;
    std::int64_t jump_rearm_loop = -1;
    // A jump at a two-cell rise: the loop its pulse began, and whether the body has left the
    // ground since; from take-off to landing the crouch is held, which lifts the feet.
    std::int64_t ledge_crouch_armed_loop = -1;
    bool ledge_crouch_airborne = false;
    int walk_drop_allowance = 1;
    std::pair<double, double> key_residual{0.0, 0.0};
    std::optional<std::array<std::int64_t, 12>> waypoint_probe_key;
    bool waypoint_probe_result = false;
    std::optional<std::array<std::int64_t, 7>> steering_cache_key;
    Vector3 steering_cache_direction;
    std::optional<Vector3> steering_cache_position;
    double steering_cache_until = 0.0;
    double wade_observed_until = 0.0;
    double water_landed_at = -std::numeric_limits<double>::infinity();
    std::optional<double> buried_since;
    std::optional<std::pair<double, double>> buried_anchor;
};

// One row of the operator's debug view.
struct DebugRow {
    int id = 0;
    std::string name;
    std::string action;
    std::string affordance;
    std::optional<Vector3> goal;
    std::vector<Vector3> path;
    std::string role;
};

class ZombieRefuge;
class RefugeRegionCache;
class ZombieSiegeService;

class BotDirector {
  public:
    /// Reads the [bots] settings; without a supervisor it makes the thread one. Starts nothing.
    explicit BotDirector(KelvarnServer& server,
                         std::unique_ptr<WorkerSupervisor> supervisor = nullptr);
    ~BotDirector();
    BotDirector(const BotDirector&) = delete;
    BotDirector& operator=(const BotDirector&) = delete;

    // --- life -----------------------------------------------------------------------------
    /// Starts the worker on the world as it stands and adds the first roster (the given count,
    /// else fill_target in backfill mode, else max_bots); stops at the first bot that cannot
    /// be added. Nothing when already started.
    asio::awaitable<void> start(std::optional<int> initial_count = std::nullopt);
    /// Retires every bot with force, releases the terrain subscription, stops the worker.
    asio::awaitable<void> close();
    /// Remembers the roster size and retires every bot without telling the mode; once per
    /// transition.
    asio::awaitable<void> prepare_for_game_transition();
    /// After a map or mode change (or a failed one): binds the current world, refreshes the
    /// epochs and joins a fresh roster of the remembered size, REJOINS_PER_TICK a tick; the
    /// director stays in transition until the last has joined.
    asio::awaitable<void> rebind_after_match_transition();
    /// After a same-map restart: a new mode epoch and a fresh roster.
    asio::awaitable<void> reset_after_round_restart();
    /// One tick: orphans, epochs, the population step when due, up to 12 intents, then
    /// perception or motors.
    asio::awaitable<void> update(double dt);
    /// Commits at most `limit` queued converged bot actions through the gateway; the count.
    int drain_actions(int limit = 1);
    /// After a player's simulation step: the wade lease and the landing of a bot.
    void observe_player_physics(Player& player, double now);
    /// The cells just ahead of the moving bots of `team` other than `exclude_owner`.
    std::set<std::array<int, 3>> friendly_path_cells(int team, int exclude_owner = -1) const;
    /// Kill chatter when `chatter` is on; team kills (other than suicides) say nothing.
    void on_player_killed(Player& victim, Player* killer, int kill_type);
    /// Phase chatter ("start" or "end") `delay` seconds from now, when `chatter` is on.
    void on_match_phase(std::string_view kind, double delay = 0.0);
    /// Sends the banter line now due, if any, as all-chat from its bot; once a second.
    void _release_banter(double now);
    /// The worker supervisor's status.
    WorkerStatus status() const;
    /// Up to 32 rows for bots whose display name begins with `name` (case ignored); empty while
    /// debug_visualization is off.
    std::vector<DebugRow> debug_snapshot(std::optional<std::string> name = std::nullopt) const;

    // --- roster ---------------------------------------------------------------------------
    /// Joins one bot; null when the roster is full, no id is free or the mode refuses the team.
    asio::awaitable<PlayerPtr> add_bot(std::optional<int> team = std::nullopt,
                                       std::optional<std::string> name = std::nullopt,
                                       std::optional<int> class_id = std::nullopt,
                                       std::optional<std::string> difficulty = std::nullopt);
    /// Retires one bot, the safest first, so a joining human gets its slot.
    asio::awaitable<bool> make_room_for_human();
    /// Retires a bot of the roster with full clean-up; unless forced, only when it is safe.
    asio::awaitable<bool> remove_bot(PlayerPtr bot, bool force = false, bool notify_mode = true);
    /// The next update runs the population step.
    void request_population_refresh() { _next_population_at = 0.0; }

    // --- choices (bot_choice.cpp) -------------------------------------------------------------
    /// The side a bot joins when none is requested.
    int _balanced_team() const;
    /// A class for a bot of `team` (profile may be null), drawn from the director's stream.
    int _choose_class(int team, const BotProfile* profile);
    /// At most `limit` of the available prefabs: traversal, cover, then variety.
    static std::vector<std::string> _choose_bot_prefabs(std::vector<std::string> available,
                                                        BotRandom& rng, int limit,
                                                        const PrefabSuitability& suitable);
    /// One tool per selectable slot of the class, avoiding the hidden tools.
    static std::vector<int> _choose_bot_loadout(int class_id, BotRandom& rng,
                                                const std::vector<int>& disabled_tools);
    /// Makes the player hold its first gun, else digging tool, else first tool.
    static void _select_spawn_weapon(Player& player);
    /// A bot's alive state changed: counts lives and stages a new class when they run out.
    void _update_class_lifetime(RuntimeBot& runtime);
    int _mode_retire_rank(const Player& player) const;
    /// False for a carrier, a bot the mode vetoes, or a live bot in a visible fight.
    bool _safe_to_retire(const Player& player) const;
    /// The canonical mode code for frames, snapshots and the class weights.
    std::string _mode_id() const;
    /// The running mode's phase in lower case; empty when it has none.
    std::string _mode_phase() const;

    // --- state read by other services -------------------------------------------------------
    KelvarnServer& server;
    std::unique_ptr<WorkerSupervisor> supervisor;
    ProfileFactory profile_factory;
    BotRandom random;
    BotBanter banter;
    // The prefab policy of the construction subsystem.
    PrefabSuitability prefab_suitable;
    std::vector<PlayerPtr> bots;
    std::map<int, std::unique_ptr<RuntimeBot>> _runtime;
    std::vector<int> _runtime_order;  // ids in join order
    // Reused each tick: the motors' copy of the join order and the bots due a frame.
    std::vector<int> _motor_order;
    std::vector<RuntimeBot*> _perception_due;
    std::map<int, std::int64_t> _generation_counter;
    BotActionGateway gateway;
    std::int64_t _frame_id = 0;
    // Perception cache (see bot_perception.cpp); replaced whole, never changed, since queued
    // frames share it.
    std::shared_ptr<const PerceptionCache> _perception = std::make_shared<PerceptionCache>();
    double _perception_cache_until = 0.0;
    std::vector<PlayerPtr> _perception_build_players;
    std::vector<PlayerSnapshot> _perception_build_snapshots;
    std::size_t _perception_build_index = 0;
    bool _perception_building = false;
    std::vector<int> _entity_rank_order;
    std::vector<int> _entity_rank_ids;  // ascending
    double _entity_rank_until = 0.0;
    // Monotonic time of the last failure log of each objective block.
    std::map<std::string, double> _objective_failure_logged_at;
    // Demolition cell hints by team, at most this many of each list, recomputed only when
    // their key changes.
    static constexpr std::size_t DEM_HINT_CELLS = 32;
    struct DemolitionHints {
        std::tuple<std::uint64_t, const void*, std::size_t, std::size_t> key;
        std::vector<VoxelCoordinate> cells;
        std::vector<VoxelCoordinate> repair_cells;
    };
    std::map<int, DemolitionHints> _demolition_hints;
    // The Zombie mode's refuge of the survivor team, the navigation-cache region labels it
    // filters by, and the horde's siege planner; each made on first use, kept for the
    // director's lifetime.
    std::unique_ptr<ZombieRefuge> _zombie_refuge;
    std::unique_ptr<RefugeRegionCache> _refuge_regions;
    std::unique_ptr<ZombieSiegeService> _siege_service;
    // Converged actions: (player id, generation, action serial, queue time), insertion order.
    struct PendingGatewayAction {
        int player_id = 0;
        std::int64_t generation = 0;
        std::uint64_t serial = 0;
        double queued_at = 0.0;
    };
    std::vector<PendingGatewayAction> _pending_gateway_actions;
    int _wall_probes_this_tick = 0;
    int _steering_evaluations_this_tick = 0;
    std::int64_t _map_epoch = 0;
    std::int64_t _mode_epoch = 0;
    std::int64_t _topology_version = 0;
    std::int64_t _games_since_recycle = 0;
    std::optional<int> _reconnect_count;
    double _next_population_at = 0.0;
    bool _started = false;
    int _next_motor_phase = 0;

  private:
    struct MapSignature {
        std::string name;
        std::uint32_t crc = 0;
        const void* map = nullptr;
        bool operator==(const MapSignature&) const = default;
    };

    RuntimeBot* _record(int id);
    const RuntimeBot* _record(int id) const;
    bool _runtime_is_live(const RuntimeBot& runtime) const;
    void _drop_record(int id);
    void _drop_queued_action(int id, std::int64_t generation);
    void _drop_orphans();
    asio::awaitable<void> _population_step(double now);
    // `per_tick` 0: every bot in this stretch of the loop; otherwise that many a tick, the
    // first batch a tick from now. False when the director closed during a wait.
    asio::awaitable<bool> _reconnect_roster(int per_tick = 0);
    void _record_game_boundary();
    void _clear_timeline();
    void _refresh_epochs(bool force);
    Shared<MapSnapshot> _map_snapshot() const;
    void _bind_world_mutations();
    void _release_world_mutations();
    void _on_terrain_change(int x, int y, int z, bool solid, std::uint32_t color,
                            std::uint64_t version);
    void _on_static_light(int x, int y, int z, std::uint32_t color);
    void _replay_static_lights();

  public:
    // --- perception (bot_perception.cpp) --------------------------------------------------
    /// True when this tick worked on the snapshot cache (and published nothing).
    bool _publish_due_perception(double now);
    PlayerSnapshot _snapshot_player(const Player& player);
    bool _can_shoot(const Player& player) const;
    /// The entities and projectiles seen, chosen by their distance to `players` when too many.
    std::vector<EntitySnapshot> _snapshot_entities(const std::vector<PlayerSnapshot>& players,
                                                   double now);
    /// What the overflow choice reads of one seen entity or projectile; `source` indexes the
    /// placed entities, then the flying projectiles.
    struct EntityRankInput {
        std::size_t source = 0;
        int entity_id = 0;
        Vector3 position;
        std::string_view kind;
        bool hazardous = false;
    };
    /// The entities and projectiles a frame may see, in the order they are reported; what it
    /// points at lives while `placed` and the projectile engine's list are unchanged.
    struct SeenEntities {
        std::vector<std::shared_ptr<const MapEntity>> placed;
        std::vector<EntityRankInput> seen;
    };
    SeenEntities _seen_entities() const;
    EntitySnapshot _entity_snapshot(const SeenEntities& all, const EntityRankInput& seen,
                                    double now, double wall_now) const;
    /// Indices into `seen` of the entities a frame keeps, in the frame's order.
    std::vector<std::size_t> _select_perception_entities(const std::vector<EntityRankInput>& seen,
                                                         const std::vector<PlayerSnapshot>& players,
                                                         double now);
    std::vector<ObjectiveSnapshot> _snapshot_objectives();
    std::vector<ObjectiveSnapshot> _objectives_demolition(const BaseMode& mode);
    /// The survivor team's "zombie_refuge" snapshot in the Zombie mode, or none.
    std::optional<ObjectiveSnapshot> _zombie_refuge_objective(const BaseMode& mode);
    /// The region labels of the current map's navigation cache, or none while they load or
    /// without a verified cache; starts the loader the first time a map is seen.
    std::function<std::uint32_t(int, int)> _refuge_region_lookup();
    /// The horde's "zombie_order" snapshots in the Zombie mode.
    std::vector<ObjectiveSnapshot> _objectives_zombie_horde(const BaseMode& mode);
    void _log_objective_failure(const std::string& name, const std::exception& error);
    std::int64_t _player_generation(const Player& player);
    std::int64_t _player_generation_readonly(const Player& player) const;

    // --- intents and commits (bot_actions.cpp) ----------------------------------------------
    void _drain_intents(double now);
    void _latch_action(RuntimeBot& runtime, const BotIntent& intent);
    /// Latches or commits the intent's action once per frame id; nothing for an action-less one.
    void _run_due_action(RuntimeBot& runtime, const BotIntent& intent, double now);
    void _try_pending_action(RuntimeBot& runtime, double now);
    void _clear_pending_action(RuntimeBot& runtime);
    std::optional<Vector3> _pending_look_goal(const RuntimeBot& runtime) const;
    std::pair<Vector3, double> _live_aim_point(const RuntimeBot& runtime, const LookIntent& look,
                                               double now) const;
    bool _enforce_weapon_capability(RuntimeBot& runtime);
    bool _execute_task_action(RuntimeBot& runtime, const BotAction& action);
    void _record_action_result(RuntimeBot& runtime, const BotAction& action, bool accepted,
                               double now);
    void _set_movement_state(RuntimeBot& runtime, const MovementKeys& flags);
    void _set_action_state(RuntimeBot& runtime, bool primary, bool secondary = false,
                           bool zoom = false, bool hover = false);
    Player* _lock_target(const RuntimeBot& runtime, const LookIntent& look, double now) const;
    bool _fire_lane_clear(RuntimeBot& runtime, const Vector3& delta, double distance, double now);
    bool _breach_ray_hits_target(const RuntimeBot& runtime, const BotAction& action) const;
    double _facing_threshold(const RuntimeBot& runtime, const BotAction& action,
                             double distance) const;
    void _execute_pending(RuntimeBot& runtime, double now);
    void _commit_pending_action(RuntimeBot& runtime, const BotAction& action, double now);
    void _apply_recoil(RuntimeBot& runtime);

    // --- motor (bot_motor.cpp) ----------------------------------------------------------------
    void _apply_motor(RuntimeBot& runtime, double now, double dt);
    void _drop_stale_motor_state(RuntimeBot& runtime, double now);
    void _aim_motor_at(RuntimeBot& runtime, const Vector3& target, double noise,
                       std::string_view purpose, double dt);
    void _idle_motor(RuntimeBot& runtime, bool alive, double now, double dt);
    void _aim_for_intent(RuntimeBot& runtime, const BotIntent& intent, const Vector3& heading,
                         double now, double dt);
    void _steer_out_of_water(RuntimeBot& runtime, const BotIntent& intent, Vector3& steered,
                             MovementAffordance& affordance, double now);
    void _press_movement_keys(RuntimeBot& runtime, const BotIntent& intent, const Vector3& steered,
                              MovementAffordance affordance, bool completed, double now);
    std::pair<int, int> _movement_keys(RuntimeBot& runtime, double forward, double side);
    Vector3 _travel_movement_direction(const RuntimeBot& runtime, const BotIntent& intent) const;
    Vector3 _live_movement_direction(RuntimeBot& runtime, const Vector3& direction,
                                     MovementAffordance affordance, double now);
    bool _waypoint_is_live(RuntimeBot& runtime, const Vector3& direction,
                           MovementAffordance affordance);
    bool _probe_surface_is_live(const Player& player, double x, double y,
                                MovementAffordance affordance, int walk_drop) const;
    bool _rises_two_cells(const Player& player, const Vector3& direction) const;
    bool _hold_ledge_crouch(RuntimeBot& runtime);
    void _recover_buried_bot(RuntimeBot& runtime, double now);
    void _brake_completed_water_movement(RuntimeBot& runtime, double now);
    bool _water_movement_completed(const RuntimeBot& runtime) const;

  private:
    void _announce_bot(Player& player);

    int _callsign_budget = 15;
    std::optional<MapSignature> _map_signature;
    const void* _mode_signature = nullptr;
    bool _mode_signature_set = false;
    const void* _subscribed_world = nullptr;
    std::optional<std::uint64_t> _subscription;
    // The human generation table: player id -> (roster identity, generation); one entry per
    // id, replaced whenever a new player object holds the id.
    std::map<int, std::pair<std::uint64_t, std::int64_t>> _human_generations;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace kelvarn::bots

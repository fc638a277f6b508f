#pragma once

// The bot director owns the server's bots. A bot is an ordinary Player (is_bot, with a
// bot_generation) that joins through the same boundaries as a human: a free player id, the
// mode's team and selection hooks, the class selection boundary, the spawn resolver, the
// CreatePlayer announcement and the mode's join hook. The director never plans: each tick it
// takes the worker's expiring intents, publishes staggered perception frames to the worker and
// drives each bot's inputs, while the worker (a thread, see thread_supervisor.h) decides.
//
// Gameplay thread only. The awaitable operations suspend only inside mode hooks; that is why a
// departing bot's id stays reserved while the mode's leave hook runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/bots/runtime/bot_random.h"
#include "server/bots/runtime/profile_factory.h"
#include "server/bots/runtime/records.h"
#include "server/bots/runtime/worker_supervisor.h"
#include "server/players/player.h"

namespace kelvarn {
class Connection;
class KelvarnServer;
}  // namespace kelvarn

namespace kelvarn::bots {

inline constexpr int MOTOR_PHASE_COUNT = 6;
inline constexpr int INTENTS_PER_TICK = 12;
inline constexpr int DEBUG_ROW_LIMIT = 32;
inline constexpr double POPULATION_INTERVAL_SECONDS = 1.0;
inline constexpr double MAX_MOTOR_STEP_SECONDS = 0.25;
inline constexpr int FIRST_CLASS_LIVES = 3;

// Whether a prefab may serve a bot for a purpose ("traversal", "cover", "variety"). The prefab
// policy of the construction subsystem provides it; without one no prefab is suitable.
using PrefabSuitability = std::function<bool(const std::string& name, std::string_view purpose)>;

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
    std::optional<std::array<bool, 8>> movement_input;
    std::optional<std::array<bool, 3>> action_input;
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
    /// epochs and joins a fresh roster of the remembered size.
    asio::awaitable<void> rebind_after_match_transition();
    /// After a same-map restart: a new mode epoch and a fresh roster.
    asio::awaitable<void> reset_after_round_restart();
    /// One tick: orphans, epochs, the population step when due, up to 12 intents, then
    /// perception or motors.
    asio::awaitable<void> update(double dt);
    /// Commits at most `limit` queued bot actions; the action gateway does not exist yet, so
    /// none is ever queued and this answers 0.
    int drain_actions(int limit);
    /// Kill chatter; bot banter does not exist yet, so nothing is said.
    void on_player_killed(Player& victim, Player* killer, int kill_type);
    /// Phase chatter ("start" or "end"); nothing without banter.
    void on_match_phase(std::string_view kind, double delay = 0.0);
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
    // The prefab policy; null until the construction subsystem provides it.
    PrefabSuitability prefab_suitable;
    std::vector<PlayerPtr> bots;
    std::map<int, std::unique_ptr<RuntimeBot>> _runtime;
    std::vector<int> _runtime_order;  // ids in join order
    std::map<int, std::int64_t> _generation_counter;
    std::int64_t _frame_id = 0;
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
    void _drop_orphans();
    asio::awaitable<void> _population_step(double now);
    asio::awaitable<void> _reconnect_roster();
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
    void _drain_intents(double now);
    bool _intent_acceptable(const RuntimeBot& runtime, const BotIntent& intent, double now) const;
    void _publish_perception(double now);
    PlayerSnapshot _snapshot_of(const Player& player) const;
    void _apply_motor(RuntimeBot& runtime, double step);
    void _announce_bot(Player& player);

    int _callsign_budget = 15;
    std::optional<MapSignature> _map_signature;
    const void* _mode_signature = nullptr;
    bool _mode_signature_set = false;
    const void* _subscribed_world = nullptr;
    std::optional<std::uint64_t> _subscription;
    // The human generation table: a per-id counter bumped whenever a new player object holds
    // the id, keyed by the player's roster identity.
    mutable std::map<int, std::pair<std::uint64_t, std::int64_t>> _human_generations;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace kelvarn::bots

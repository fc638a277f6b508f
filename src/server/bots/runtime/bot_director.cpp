#include "server/bots/runtime/bot_director.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/thread_supervisor.h"
#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

Vector3 vec(const Vec3& v) {
    return {v[0], v[1], v[2]};
}

// Milliseconds since `started`, for the tick's timing series.
double elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

}  // namespace

BotDirector::BotDirector(KelvarnServer& server_, std::unique_ptr<WorkerSupervisor> supervisor_)
    : server(server_),
      supervisor(std::move(supervisor_)),
      profile_factory(server_.config.bots.seed,
                      15 - static_cast<int>(server_.config.bots.name_prefix.size())),
      random(server_.config.bots.seed) {
    const BotConfig& settings = server.config.bots;
    _callsign_budget = 15 - static_cast<int>(settings.name_prefix.size());
    if (!supervisor) {
        // Process mode is not part of this build; every worker runs as a thread.
        if (text::to_lower(settings.worker) == "process")
            log().warning(
                "bots.worker=process is not available; running the bot worker as a "
                "thread");
        supervisor = std::make_unique<AIThreadSupervisor>(
            settings.seed, settings.decision_hz,
            static_cast<double>(settings.path_requests_per_second));
    }
    if (server.world_manager)
        _topology_version = static_cast<std::int64_t>(server.world_manager->topology_version());
}

BotDirector::~BotDirector() {
    *_alive = false;
    _release_world_mutations();
    if (supervisor) supervisor->close();
}

// --- life --------------------------------------------------------------------------------------

asio::awaitable<void> BotDirector::start(std::optional<int> initial_count) {
    if (_started) co_return;
    _started = true;
    _refresh_epochs(true);
    supervisor->start(_map_snapshot());
    _bind_world_mutations();
    _replay_static_lights();
    const BotConfig& settings = server.config.bots;
    const int count = initial_count.value_or(static_cast<int>(
        settings.population_mode == "backfill" ? settings.fill_target : settings.max_bots));
    for (int i = 0; i < count; ++i) {
        if (!co_await add_bot()) break;
    }
}

asio::awaitable<void> BotDirector::close() {
    for (const PlayerPtr& bot : std::vector<PlayerPtr>(bots)) co_await remove_bot(bot, true);
    _release_world_mutations();
    supervisor->close();
    _reconnect_count.reset();
    _started = false;
}

void BotDirector::_clear_timeline() {
    // Latched actions, perception caches and entity ranks join this once they exist.
    for (auto& [id, runtime] : _runtime) runtime->intent.reset();
}

asio::awaitable<void> BotDirector::prepare_for_game_transition() {
    if (!_started || _reconnect_count) co_return;
    _reconnect_count = static_cast<int>(bots.size());
    _clear_timeline();
    for (const PlayerPtr& bot : std::vector<PlayerPtr>(bots)) co_await remove_bot(bot, true, false);
}

asio::awaitable<void> BotDirector::rebind_after_match_transition() {
    if (!_started) co_return;
    co_await prepare_for_game_transition();
    _release_world_mutations();
    _bind_world_mutations();
    _clear_timeline();
    _refresh_epochs(false);
    const int count = _reconnect_count.value_or(0);
    co_await _reconnect_roster();
    _record_game_boundary();
    on_match_phase("start", 10.0);
    const std::string map = server.world_manager ? server.world_manager->map_name() : "";
    log().info("Reconnected %d fresh bot(s) for map=%s epoch=%d", count, map, _map_epoch);
}

asio::awaitable<void> BotDirector::reset_after_round_restart() {
    if (!_started) co_return;
    co_await prepare_for_game_transition();
    ++_mode_epoch;
    _clear_timeline();
    supervisor->discard_timeline();
    const int count = _reconnect_count.value_or(0);
    co_await _reconnect_roster();
    _record_game_boundary();
    log().info("Reconnected %d fresh bot(s) for same-map game epoch=%d", count, _mode_epoch);
}

asio::awaitable<void> BotDirector::_reconnect_roster() {
    const int count = _reconnect_count.value_or(0);
    // The remembered count stays set while the new bots join, so team balance keeps away.
    std::vector<PlayerPtr> joined;
    for (int i = 0; i < count; ++i) {
        PlayerPtr bot = co_await add_bot();
        if (!bot) break;
        joined.push_back(std::move(bot));
    }
    // Every in-game client learned the score rows in each bot's announcement.
    _reconnect_count.reset();
    _next_population_at = monotonic_seconds() + POPULATION_INTERVAL_SECONDS;
}

void BotDirector::_record_game_boundary() {
    ++_games_since_recycle;
    const std::int64_t interval = std::max<std::int64_t>(0, server.config.bots.clean_slate_games);
    if (interval == 0 || _games_since_recycle < interval) return;
    supervisor->request_restart();
    log().info("Recycling isolated bot planner after %d game(s)", interval);
    _games_since_recycle = 0;
}

// --- epochs, snapshots and terrain ---------------------------------------------------------------

void BotDirector::_refresh_epochs(bool force) {
    world::WorldManager* world = server.world_manager.get();
    MapSignature signature;
    if (world) signature = {world->map_name(), world->map_file_crc(), world->map()};
    if (force || !_map_signature || *_map_signature != signature) {
        _map_signature = signature;
        ++_map_epoch;
        if (world) _topology_version = static_cast<std::int64_t>(world->topology_version());
        if (_started && !force) {
            supervisor->publish_map(_map_snapshot());
            _replay_static_lights();
        }
    }
    const void* mode = server.mode.get();
    if (force || !_mode_signature_set || mode != _mode_signature) {
        _mode_signature = mode;
        _mode_signature_set = true;
        ++_mode_epoch;
    }
}

Shared<MapSnapshot> BotDirector::_map_snapshot() const {
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = _map_epoch;
    snapshot->topology_version = _topology_version;
    snapshot->mode_id = _mode_id();
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return snapshot;
    snapshot->map_name = world->map_name();
    snapshot->map_directory = world->maps_path().string();
    // A director started mid-game gets the world as it stands: the committed terrain, not the
    // file as it was loaded, so nothing committed before the subscription is missing.
    if (world->map() != nullptr) {
        const auto current = world->map()->generate_vxl();
        snapshot->raw_vxl = std::make_shared<const std::string>(current.begin(), current.end());
    } else if (const auto& raw = world->map_raw_bytes()) {
        snapshot->raw_vxl = std::make_shared<const std::string>(raw->begin(), raw->end());
    }
    return snapshot;
}

void BotDirector::_bind_world_mutations() {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return;
    if (_subscription && _subscribed_world == world) return;
    _release_world_mutations();
    std::weak_ptr<bool> alive = _alive;
    _subscription = world->subscribe_mutations(
        [this, alive](int x, int y, int z, bool solid, std::uint32_t color, std::uint64_t version) {
            if (alive.lock()) _on_terrain_change(x, y, z, solid, color, version);
        });
    _subscribed_world = world;
    if (!world->static_light_listeners) world->static_light_listeners.emplace();
    // Added once per world: the list stays with that world when the director moves on.
    world->static_light_listeners->push_back(
        [this, alive](int x, int y, int z, std::uint32_t color) {
            if (alive.lock()) _on_static_light(x, y, z, color);
        });
}

void BotDirector::_release_world_mutations() {
    world::WorldManager* world = server.world_manager.get();
    if (_subscription && world != nullptr && world == _subscribed_world)
        world->unsubscribe_mutations(*_subscription);
    _subscription.reset();
    _subscribed_world = nullptr;
}

void BotDirector::_on_terrain_change(int x, int y, int z, bool solid, std::uint32_t color,
                                     std::uint64_t version) {
    _topology_version = std::max(_topology_version, static_cast<std::int64_t>(version));
    double health = 0.0;
    if (solid && server.world_manager) {
        if (const double* recorded = server.world_manager->block_health().find({x, y, z}))
            health = *recorded;
    }
    supervisor->publish_world_change({x, y, z, solid, color & 0xFFFFFFu, health}, _map_epoch,
                                     _topology_version);
}

void BotDirector::_on_static_light(int x, int y, int z, std::uint32_t color) {
    supervisor->publish_world_change({x, y, z, true, color & 0xFFFFFFu, 0.0}, _map_epoch,
                                     _topology_version);
}

void BotDirector::_replay_static_lights() {
    if (!server.world_manager) return;
    for (const auto& [cell, color] : server.world_manager->static_light_cells())
        _on_static_light(cell.x, cell.y, cell.z, color);
}

// --- the tick ----------------------------------------------------------------------------------

asio::awaitable<void> BotDirector::update(double dt) {
    if (!_started || _reconnect_count) co_return;
    const double now = monotonic_seconds();
    _drop_orphans();
    _refresh_epochs(false);
    bool population_tick = false;
    if (now >= _next_population_at) {
        supervisor->recover_if_stopped();
        co_await _population_step(now);
        population_tick = true;
    }
    auto started = std::chrono::steady_clock::now();
    _drain_intents(now);
    if (server.metrics) server.metrics->record_subsystem("bots_intents", elapsed_ms(started));
    if (population_tick) co_return;

    started = std::chrono::steady_clock::now();
    _publish_perception(now);
    if (server.metrics) server.metrics->record_subsystem("bots_perception", elapsed_ms(started));

    started = std::chrono::steady_clock::now();
    const int phase = _next_motor_phase;
    _next_motor_phase = (_next_motor_phase + 1) % MOTOR_PHASE_COUNT;
    for (int id : std::vector<int>(_runtime_order)) {
        RuntimeBot* runtime = _record(id);
        if (runtime == nullptr) continue;
        if (runtime->player->alive != runtime->was_alive) _update_class_lifetime(*runtime);
        if (runtime->player->id % MOTOR_PHASE_COUNT != phase) continue;
        double step = MOTOR_PHASE_COUNT * dt;
        if (runtime->motor_started)
            step = std::clamp(now - runtime->last_motor_at, dt, MAX_MOTOR_STEP_SECONDS);
        runtime->motor_started = true;
        runtime->last_motor_at = now;
        _apply_motor(*runtime, step);
    }
    if (server.metrics) server.metrics->record_subsystem("bots_motors", elapsed_ms(started));
}

int BotDirector::drain_actions(int /*limit*/) {
    return 0;
}

void BotDirector::on_player_killed(Player& /*victim*/, Player* /*killer*/, int /*kill_type*/) {
    // Kill banter joins here once the banter chooser exists; `chatter` has nothing to say yet.
}

void BotDirector::on_match_phase(std::string_view /*kind*/, double /*delay*/) {
    // Start and end lines join here once the banter chooser exists.
}

WorkerStatus BotDirector::status() const {
    return supervisor->status();
}

std::vector<DebugRow> BotDirector::debug_snapshot(std::optional<std::string> name) const {
    std::vector<DebugRow> rows;
    if (!server.config.bots.debug_visualization) return rows;
    const std::string filter = text::to_lower(name.value_or(""));
    int looked = 0;
    for (int id : _runtime_order) {
        if (looked++ >= DEBUG_ROW_LIMIT) break;
        const RuntimeBot* runtime = _record(id);
        if (runtime == nullptr) continue;
        if (!text::to_lower(runtime->player->name).starts_with(filter)) continue;
        DebugRow row;
        row.id = id;
        row.name = runtime->player->name;
        const BotIntent* intent = runtime->intent.get();
        row.action = intent ? std::string(to_string(intent->action.kind)) : "idle";
        row.affordance = intent ? std::string(to_string(intent->movement.affordance)) : "walk";
        row.role = intent ? intent->debug_role : "idle";
        if (intent) {
            row.goal = intent->debug_goal;
            row.path = intent->debug_path;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// --- intents, perception and motors
// ----------------------------------------------------------------

bool BotDirector::_intent_acceptable(const RuntimeBot& runtime, const BotIntent& intent,
                                     double now) const {
    if (!_runtime_is_live(runtime)) return false;
    if (intent.expires_at <= now) return false;
    if (intent.bot_generation != runtime.generation) return false;
    if (intent.life_id >= 0 && intent.life_id != runtime.player->replication_generation)
        return false;
    if (intent.map_epoch != _map_epoch || intent.mode_epoch != _mode_epoch) return false;
    if (intent.topology_version > _topology_version) return false;
    return intent.frame_id > runtime.last_intent_frame;
}

void BotDirector::_drain_intents(double now) {
    for (Shared<BotIntent>& intent : supervisor->drain_intents(INTENTS_PER_TICK)) {
        RuntimeBot* runtime = _record(intent->bot_id);
        if (runtime == nullptr || !_intent_acceptable(*runtime, *intent, now)) continue;
        runtime->last_intent_frame = intent->frame_id;
        runtime->intent = std::move(intent);
    }
}

PlayerSnapshot BotDirector::_snapshot_of(const Player& player) const {
    PlayerSnapshot s;
    s.player_id = player.id;
    if (player.is_bot && player.bot_generation) {
        s.generation = *player.bot_generation;
    } else {
        auto& entry = _human_generations[player.id];
        if (entry.first != player.roster_identity)
            entry = {player.roster_identity, entry.second + 1};
        s.generation = entry.second;
    }
    s.team = player.team;
    s.class_id = player.class_id;
    s.alive = player.alive;
    s.spawned = player.spawned;
    s.position = vec(player.position());
    s.eye = vec(player.eye());
    s.orientation = vec(player.orientation());
    s.velocity = vec(player.velocity());
    s.health = player.health;
    s.tool = player.tool;
    s.blocks = player.blocks;
    s.ammo_clip = player.ammo_clip;
    s.ammo_reserve = player.ammo_reserve;
    s.is_bot = player.is_bot;
    s.weapon_tool = player.weapon;
    s.loadout = player.loadout;
    s.prefabs = player.prefabs;
    s.carried_entity_id = player.pickup_id.value_or(-1);
    s.reloading = player.reloading;
    s.life_id = player.replication_generation;
    return s;
}

void BotDirector::_publish_perception(double now) {
    const double interval = 1.0 / std::clamp(server.config.bots.perception_hz, 1.0, 30.0);
    const std::string mode_id = _mode_id();
    const std::string phase = _mode_phase();
    for (int id : _runtime_order) {
        RuntimeBot* runtime = _record(id);
        if (runtime == nullptr || now < runtime->next_perception_at) continue;
        runtime->next_perception_at = now + interval;
        auto frame = std::make_shared<PerceptionFrame>();
        frame->frame_id = ++_frame_id;
        frame->map_epoch = _map_epoch;
        frame->mode_epoch = _mode_epoch;
        frame->topology_version = _topology_version;
        frame->observer_id = id;
        frame->observer_generation = runtime->generation;
        frame->created_at = now;
        frame->mode_id = mode_id;
        frame->mode_phase = phase;
        frame->profile = runtime->profile;
        frame->behavior_version = server.config.bots.behavior_version;
        frame->friendly_mischief = server.config.bots.friendly_mischief;
        frame->players.push_back(_snapshot_of(*runtime->player));
        for (const PlayerPtr& other : server.players) {
            if (frame->players.size() >= FRAME_PLAYER_LIMIT) break;
            if (other && other != runtime->player) frame->players.push_back(_snapshot_of(*other));
        }
        frame->local_safety_complete = server.players.size() <= FRAME_PLAYER_LIMIT;
        supervisor->submit_frame(std::move(frame));
    }
}

void BotDirector::_apply_motor(RuntimeBot& runtime, double /*step*/) {
    Player& player = *runtime.player;
    const double now = monotonic_seconds();
    if (runtime.intent && runtime.intent->expires_at <= now) runtime.intent.reset();
    const BotIntent* intent = runtime.intent.get();
    std::array<bool, 8> keys{};  // up, down, left, right, jump, crouch, sneak, sprint
    if (player.alive && player.spawned && intent != nullptr) {
        const Vector3& d = intent->movement.direction;
        const double planar = std::hypot(d.x, d.y);
        Vector3 facing{player.o_x, player.o_y, player.o_z};
        if (intent->look) {
            const Vec3 eye = player.eye();
            facing = {intent->look->target.x - eye[0], intent->look->target.y - eye[1],
                      intent->look->target.z - eye[2]};
        } else if (planar > 1e-6) {
            facing = {d.x, d.y, 0.0};
        }
        const double length =
            std::sqrt(facing.x * facing.x + facing.y * facing.y + facing.z * facing.z);
        if (length > 1e-6)
            player.set_orientation_vector(facing.x / length, facing.y / length, facing.z / length);
        if (planar > 1e-6) {
            // Walk keys relative to the view: forward and strafe toward the wanted direction.
            const double fx = player.o_x;
            const double fy = player.o_y;
            const double flat = std::max(1e-6, std::hypot(fx, fy));
            const double forward = (d.x * fx + d.y * fy) / (planar * flat);
            const double side = (d.x * -fy + d.y * fx) / (planar * flat);
            keys[0] = forward > 0.38;
            keys[1] = forward < -0.38;
            keys[2] = side < -0.38;
            keys[3] = side > 0.38;
        }
        keys[4] = intent->movement.jump;
        keys[5] = intent->movement.crouch;
        keys[6] = intent->movement.sneak;
        keys[7] = intent->movement.sprint;
    }
    if (runtime.movement_input != keys) {
        runtime.movement_input = keys;
        player.update_input(keys[0], keys[1], keys[2], keys[3], keys[4], keys[5], keys[6], keys[7]);
    }
    const std::array<bool, 3> actions{false, intent && intent->secondary_fire,
                                      intent && intent->zoom};
    if (runtime.action_input != actions) {
        runtime.action_input = actions;
        player.update_action_input(actions[0], actions[1], actions[2], false,
                                   player.alive && player.spawned);
    }
}

}  // namespace kelvarn::bots

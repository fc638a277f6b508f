/*
 * Keeps a roster of bots playing on the server, feeding a planning worker with world state and
 * turning the worker's intents into player input. Each update refreshes the map and mode epochs,
 * takes in intents, then spends the rest of the tick on at most one heavier stage: population,
 * perception or motors. Terrain changes reach the worker through a subscription on the current
 * world, stamped with the map epoch and topology version. A game transition retires the roster,
 * remembers its size in _reconnect_count and joins new bots afterwards; while that count is set,
 * update does nothing. start must come first, since the transition methods and update return at
 * once until _started is set.
 */
#include "server/bots/runtime/bot_director.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "modes/base_mode.h"
#include "server/base/async_tools.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/legacy/legacy_thread_supervisor.h"
#include "server/bots/runtime/process_supervisor.h"
#include "server/bots/runtime/thread_supervisor.h"
#include "server/bots/runtime/zombie_refuge.h"
#include "server/bots/runtime/zombie_siege_service.h"
#include "server/handlers/social_handlers.h"
#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

// Milliseconds since `started`, for the tick's timing series.
double elapsed_ms(std::chrono::steady_clock::time_point started) {
    // The steady clock does not jump when the system time is adjusted, so a measured span cannot
    // come out negative.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

}  // namespace

// A supervisor passed in overrides both worker settings. The seed goes separately to the profile
// factory, the director's own stream and the banter, so draws from one do not shift another.
BotDirector::BotDirector(KelvarnServer& server_, std::unique_ptr<WorkerSupervisor> supervisor_)
    : server(server_),
      supervisor(std::move(supervisor_)),
      profile_factory(server_.config.bots.seed,
                      15 - static_cast<int>(server_.config.bots.name_prefix.size())),
      random(server_.config.bots.seed),
      banter(server_.config.bots.seed),
      prefab_suitable(bot_prefab_is_suitable),
      gateway(server_) {
    const BotConfig& settings = server.config.bots;
    // The same figure the profile factory was given: a prefix of 4 characters leaves 11 for the
    // rest of the name.
    _callsign_budget = 15 - static_cast<int>(settings.name_prefix.size());
    // worker_kind is looked at first, so "legacy" wins whatever worker says.
    if (!supervisor && settings.worker_kind == "legacy")
        supervisor = std::make_unique<legacy::LegacyThreadSupervisor>(
            settings.seed, settings.decision_hz,
            static_cast<double>(settings.path_requests_per_second));
    if (!supervisor) {
        // Case is ignored here, and a value other than "process" falls back to the thread worker.
        if (text::to_lower(settings.worker) == "process")
            supervisor = std::make_unique<AIWorkerSupervisor>(
                settings.seed, settings.decision_hz,
                static_cast<double>(settings.path_requests_per_second));
        else
            supervisor = std::make_unique<AIThreadSupervisor>(
                settings.seed, settings.decision_hz,
                static_cast<double>(settings.path_requests_per_second));
    }
    if (server.world_manager)
        _topology_version = static_cast<std::int64_t>(server.world_manager->topology_version());
}

BotDirector::~BotDirector() {
    *_alive = false;
    // The subscription ends before the worker closes, so a later terrain change is not published
    // to a closed supervisor.
    _release_world_mutations();
    if (supervisor) supervisor->close();
}

// --- life --------------------------------------------------------------------------------------

asio::awaitable<void> BotDirector::start(std::optional<int> initial_count) {
    if (_started) co_return;
    // Set before the first suspension, so a second start that arrives while bots are still joining
    // returns at once.
    _started = true;
    // The epochs come first because the snapshot on the next line carries them. Nothing suspends
    // from here to the subscription, so no committed cell can fall between the snapshot and the
    // first change reported.
    _refresh_epochs(true);
    supervisor->start(_map_snapshot());
    _bind_world_mutations();
    _replay_static_lights();
    const BotConfig& settings = server.config.bots;
    // value_or replaces only an absent count, so an explicit 0 starts the worker with no bots.
    const int count = initial_count.value_or(static_cast<int>(
        settings.population_mode == "backfill" ? settings.fill_target : settings.max_bots));
    for (int i = 0; i < count; ++i) {
        if (!co_await add_bot()) break;
    }
}

asio::awaitable<void> BotDirector::close() {
    // Iterates over a copy, because retiring a bot alters the roster while this loop may be
    // suspended.
    for (const PlayerPtr& bot : std::vector<PlayerPtr>(bots)) co_await remove_bot(bot, true);
    _release_world_mutations();
    supervisor->close();
    // A rejoin sleeping between batches checks this count and _started when it wakes, and gives up
    // once either is cleared.
    _reconnect_count.reset();
    _started = false;
}

// Forgets whatever was decided or cached about the game so far: intents, latched and queued
// actions, a half-built perception cache and the entity ranking. The bots' records themselves
// stay.
void BotDirector::_clear_timeline() {
    for (auto& [id, runtime] : _runtime) {
        runtime->intent.reset();
        _clear_pending_action(*runtime);
    }
    _pending_gateway_actions.clear();
    // A zero expiry lies in the past for the monotonic clock, so the next use has to rebuild the
    // cache.
    _perception_cache_until = 0.0;
    _perception_building = false;
    _perception_build_players.clear();
    _perception_build_snapshots.clear();
    _perception_build_index = 0;
    _entity_rank_order.clear();
    _entity_rank_ids.clear();
    _entity_rank_until = 0.0;
}

asio::awaitable<void> BotDirector::prepare_for_game_transition() {
    // A repeated call keeps the first count. With 12 bots retired, counting again would find an
    // empty roster and remember 0.
    if (!_started || _reconnect_count) co_return;
    // Set before the first removal can suspend, so ticks that run meanwhile leave the shrinking
    // roster alone.
    _reconnect_count = static_cast<int>(bots.size());
    _clear_timeline();
    for (const PlayerPtr& bot : std::vector<PlayerPtr>(bots)) co_await remove_bot(bot, true, false);
}

asio::awaitable<void> BotDirector::rebind_after_match_transition() {
    if (!_started) co_return;
    // Does nothing when the transition was already prepared; otherwise it retires the old roster
    // now.
    co_await prepare_for_game_transition();
    // Released first because binding returns early when it already holds a subscription to the
    // same world.
    _release_world_mutations();
    _bind_world_mutations();
    _clear_timeline();
    // Unforced, so the worker receives a new map only if the map's signature really changed.
    _refresh_epochs(false);
    // Read now because _reconnect_roster clears the remembered count when it finishes.
    const int count = _reconnect_count.value_or(0);
    if (!co_await _reconnect_roster(REJOINS_PER_TICK)) co_return;
    _record_game_boundary();
    on_match_phase("start", 10.0);
    const std::string map = server.world_manager ? server.world_manager->map_name() : "";
    log().info("Reconnected %d fresh bot(s) for map=%s epoch=%d", count, map, _map_epoch);
}

asio::awaitable<void> BotDirector::reset_after_round_restart() {
    if (!_started) co_return;
    co_await prepare_for_game_transition();
    // Raised by hand because a same-map restart may leave both the map and the mode object as they
    // were, and _refresh_epochs would then see no change.
    ++_mode_epoch;
    _clear_timeline();
    supervisor->discard_timeline();
    const int count = _reconnect_count.value_or(0);
    // With no batch size there is no wait in which a close is checked for, so the result is always
    // true.
    co_await _reconnect_roster();
    _record_game_boundary();
    log().info("Reconnected %d fresh bot(s) for same-map game epoch=%d", count, _mode_epoch);
}

asio::awaitable<bool> BotDirector::_reconnect_roster(int per_tick) {
    const int count = _reconnect_count.value_or(0);
    // The remembered count stays set while the new bots join, so team balance and the tick keep
    // away, also across the waits between batches.
    std::vector<PlayerPtr> joined;
    for (int i = 0; i < count; ++i) {
        // The wait comes before each batch, the first included. With 8 a tick and 20 bots it
        // sleeps ahead of bots 0, 8 and 16, giving batches of 8, 8 and 4.
        if (per_tick > 0 && i % per_tick == 0) {
            co_await sleep_seconds(server.tick_interval);
            // Closed meanwhile (a stop): the roster it would join is not wanted any more.
            if (!_started || !_reconnect_count) co_return false;
        }
        PlayerPtr bot = co_await add_bot();
        // One failed join ends the rejoin with a smaller roster, but the transition still
        // completes below.
        if (!bot) break;
        joined.push_back(std::move(bot));
    }
    // Every in-game client learned the score rows in each bot's announcement.
    _reconnect_count.reset();
    // Gives the new roster a full interval before the population step looks at it.
    _next_population_at = monotonic_seconds() + POPULATION_INTERVAL_SECONDS;
    co_return true;
}

void BotDirector::_record_game_boundary() {
    ++_games_since_recycle;
    const std::int64_t interval = std::max<std::int64_t>(0, server.config.bots.clean_slate_games);
    // An interval of 3 requests a restart at the third boundary and counts from zero again; 0 or a
    // negative setting turns recycling off.
    if (interval == 0 || _games_since_recycle < interval) return;
    supervisor->request_restart();
    log().info("Recycling isolated bot planner after %d game(s)", interval);
    _games_since_recycle = 0;
}

// --- epochs, snapshots and terrain ---------------------------------------------------------------

void BotDirector::_refresh_epochs(bool force) {
    world::WorldManager* world = server.world_manager.get();
    MapSignature signature;
    // The map's address is part of the signature, so a map object at a new address counts as a
    // change even with the same name and checksum.
    if (world) signature = {world->map_name(), world->map_file_crc(), world->map()};
    if (force || !_map_signature || *_map_signature != signature) {
        _map_signature = signature;
        // Raised before the snapshot is published below, so the worker gets the map under its new
        // epoch.
        ++_map_epoch;
        _perception_cache_until = 0.0;
        if (world) _topology_version = static_cast<std::int64_t>(world->topology_version());
        // A forced refresh comes from start, which hands the worker its snapshot itself.
        if (_started && !force) {
            supervisor->publish_map(_map_snapshot());
            _replay_static_lights();
        }
    }
    const void* mode = server.mode.get();
    // The separate flag tells "no mode looked at yet" from a mode pointer that is really null.
    if (force || !_mode_signature_set || mode != _mode_signature) {
        _mode_signature = mode;
        _mode_signature_set = true;
        ++_mode_epoch;
        _perception_cache_until = 0.0;
    }
}

Shared<MapSnapshot> BotDirector::_map_snapshot() const {
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = _map_epoch;
    snapshot->topology_version = _topology_version;
    snapshot->mode_id = _mode_id();
    snapshot->prefab_geometry = load_bot_prefab_geometry(bot_prefab_names());
    world::WorldManager* world = server.world_manager.get();
    // Without a world the snapshot still carries the epoch, mode and prefab geometry, and its map
    // fields stay at their defaults.
    if (world == nullptr) return snapshot;
    snapshot->map_name = world->map_name();
    snapshot->map_directory = world->maps_path().string();
    // The file's bytes as loaded (the worker decodes them as the loader did and finds their
    // navigation cache by their digest), shared with the world that holds them unchanged, plus
    // every cell committed since the load, so that a director started mid-game misses nothing
    // committed before its subscription.
    snapshot->raw_vxl = world->map_raw_bytes();
    if (world->map() == nullptr) return snapshot;
    for (const world::CommittedCell& committed : world->committed_cells()) {
        const auto& [x, y, z] = committed.cell;
        // Only solid cells are looked up; a solid cell with no recorded health is sent with 0.0,
        // as an empty one is.
        const double* health = committed.solid ? world->block_health().find({x, y, z}) : nullptr;
        snapshot->changed_cells.push_back(
            {x, y, z, committed.solid, committed.rgb, health != nullptr ? *health : 0.0});
    }
    return snapshot;
}

void BotDirector::_bind_world_mutations() {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return;
    if (_subscription && _subscribed_world == world) return;
    _release_world_mutations();
    // The callbacks hold a weak pointer to the director's flag, and locking it fails once the
    // director is destroyed. A listener left in the world's list then does nothing instead of
    // using a dangling this.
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
    // The remembered world is only compared by address, not dereferenced, because it may already
    // be gone once the server has installed another.
    if (_subscription && world != nullptr && world == _subscribed_world)
        world->unsubscribe_mutations(*_subscription);
    _subscription.reset();
    _subscribed_world = nullptr;
}

void BotDirector::_on_terrain_change(int x, int y, int z, bool solid, std::uint32_t color,
                                     std::uint64_t version) {
    // The version does not go backwards within a map: at 120, a change stamped 118 leaves it at
    // 120.
    _topology_version = std::max(_topology_version, static_cast<std::int64_t>(version));
    double health = 0.0;
    if (solid && server.world_manager) {
        if (const double* recorded = server.world_manager->block_health().find({x, y, z}))
            health = *recorded;
    }
    // The mask keeps the low 24 bits, so 0xFF102030 is sent as 0x102030.
    supervisor->publish_world_change({x, y, z, solid, color & 0xFFFFFFu, health}, _map_epoch,
                                     _topology_version);
}

void BotDirector::_on_static_light(int x, int y, int z, std::uint32_t color) {
    // A static light travels as a solid, coloured cell with zero health. Its callback brings no
    // version, so the current one is used.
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
    // Runs before the stages below, which work through the bots' records.
    _drop_orphans();
    _refresh_epochs(false);
    bool population_tick = false;
    if (now >= _next_population_at) {
        supervisor->recover_if_stopped();
        co_await _population_step(now);
        _release_banter(now);
        population_tick = true;
    }
    auto started = std::chrono::steady_clock::now();
    _drain_intents(now);
    if (server.metrics) server.metrics->record_subsystem("bots_intents", elapsed_ms(started));
    // The population step counts as this tick's heavy stage. The motor phase has not advanced, so
    // no group of bots loses its turn.
    if (population_tick) co_return;

    started = std::chrono::steady_clock::now();
    const bool cache_tick = _publish_due_perception(now);
    if (server.metrics) server.metrics->record_subsystem("bots_perception", elapsed_ms(started));
    // A tick that built the snapshot cache has had its heavy stage: the motors' phase waits for
    // the next tick rather than being used up with nothing run.
    if (cache_tick) co_return;

    started = std::chrono::steady_clock::now();
    const int phase = _next_motor_phase;
    _next_motor_phase = (_next_motor_phase + 1) % MOTOR_PHASE_COUNT;
    // Both counters limit probes per tick, so they restart here before the motors spend them.
    _wall_probes_this_tick = 0;
    _steering_evaluations_this_tick = 0;
    // A copy: a motor step may end a bot's record.
    _motor_order.assign(_runtime_order.begin(), _runtime_order.end());
    for (int id : _motor_order) {
        RuntimeBot* runtime = _record(id);
        if (runtime == nullptr) continue;
        // Checked ahead of the phase filter, so a death or respawn is noticed without waiting for
        // the bot's own motor turn.
        if (runtime->player->alive != runtime->was_alive) _update_class_lifetime(*runtime);
        // Spreads the motors over six turns: the bot with id 13 runs when the phase is 1.
        if (runtime->player->id % MOTOR_PHASE_COUNT != phase) continue;
        double step = MOTOR_PHASE_COUNT * dt;
        // The first step assumes six ticks, 0.1 s at 60 ticks a second. Later ones use the time
        // really passed, since skipped turns stretch the gap, held between one tick and 0.25 s so
        // that a stall does not cause a huge movement.
        if (runtime->motor_started)
            step = std::min(MAX_MOTOR_STEP_SECONDS, std::max(dt, now - runtime->last_motor_at));
        runtime->motor_started = true;
        runtime->last_motor_at = now;
        _apply_motor(*runtime, now, step);
    }
    if (server.metrics) server.metrics->record_subsystem("bots_motors", elapsed_ms(started));
}

void BotDirector::on_player_killed(Player& victim, Player* killer, int kill_type) {
    if (!server.config.bots.chatter || killer == nullptr) return;
    if (killer != &victim && killer->team == victim.team) return;
    // For a suicide both positions belong to the same player, so the distance is 0.
    const Vec3 a = killer->position();
    const Vec3 b = victim.position();
    const double distance =
        std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                  (a[2] - b[2]) * (a[2] - b[2]));
    static constexpr std::array<int, 8> EXPLOSIVE{retail::GRENADE_KILL,
                                                  retail::ROCKET_KILL,
                                                  retail::ROCKET2_KILL,
                                                  retail::LANDMINE_KILL,
                                                  retail::DYNAMITE_KILL,
                                                  retail::CLASSIC_GRENADE_KILL,
                                                  retail::ANTIPERSONNEL_GRENADE_KILL,
                                                  retail::SHRAPNEL_KILL};
    const bool explosive =
        std::find(EXPLOSIVE.begin(), EXPLOSIVE.end(), kill_type) != EXPLOSIVE.end();
    banter.on_kill(monotonic_seconds(), killer->id, victim.id, killer->name, victim.name,
                   static_cast<int>(killer->kill_streak), distance, kill_type == retail::MELEE_KILL,
                   explosive);
}

void BotDirector::on_match_phase(std::string_view kind, double delay) {
    if (!server.config.bots.chatter || !_started) return;
    // A negative delay counts as none.
    banter.on_phase(monotonic_seconds() + std::max(0.0, delay), kind);
}

void BotDirector::_release_banter(double now) {
    if (!server.config.bots.chatter) return;
    std::set<int> busy;
    // A living bot whose target lock was confirmed under 3 seconds ago is reported as busy: a lock
    // confirmed at 100.0 counts until 103.0.
    for (const auto& [id, runtime] : _runtime)
        if (runtime->player && runtime->player->alive && now - runtime->lock_confirmed_at < 3.0)
            busy.insert(id);
    for (auto& [id, text] : banter.due(now, busy)) {
        // The speaker may have left since its line was queued, in which case the line is dropped.
        const RuntimeBot* runtime = _record(id);
        if (runtime == nullptr || !runtime->player) continue;
        packets::ChatMessage line;
        line.player_id = id;
        line.chat_type = packets::CHAT_ALL;
        line.value = std::move(text);
        _relay_chat(server, *runtime->player, line.generate(), false);
    }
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
        // The limit counts records looked at, before the name filter, so a bot beyond the first 32
        // in join order is not listed even if its name matches.
        if (looked++ >= DEBUG_ROW_LIMIT) break;
        const RuntimeBot* runtime = _record(id);
        if (runtime == nullptr) continue;
        // An empty filter is a prefix of any name, so leaving the name out lists them all up to
        // the limit.
        if (!text::to_lower(runtime->player->name).starts_with(filter)) continue;
        DebugRow row;
        row.id = id;
        row.name = runtime->player->name;
        // A bot without an intent is shown as idle and walking, with no goal or path.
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

}  // namespace kelvarn::bots

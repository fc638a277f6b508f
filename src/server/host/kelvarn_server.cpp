/*
 * Builds the game server, starts it, runs it until both of its loops end and takes it down again,
 * and implements the player, connection and packet containers those loops use. The constructor
 * wires up the services, which reach one another through the server, so their creation order
 * matters. start() checks the mode, opens the ENet host, loads the map, starts mode, listings,
 * plugins and bots, then awaits the network and game loops together. stop() clears `running`,
 * wakes both loops, closes the services one by one and destroys the host last. The state is shared
 * without locks, which holds only while everything runs on the one event-loop thread.
 */
#include "server/host/kelvarn_server.h"

#include <enet/enet.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/base/telemetry.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/skill_balance.h"
#include "server/bots/senses/stimulus_bus.h"
#include "server/combat/combat_system.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/entities/deployable_actions.h"
#include "server/entities/map_resources.h"
#include "server/entities/oriented_actions.h"
#include "server/host/datagram_compression.h"
#include "server/host/match_transition.h"
#include "server/moderation/anticheat_report.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/vote_manager.h"
#include "server/online/a2s_handler.h"
#include "server/online/population.h"
#include "server/online/steam_master.h"
#include "server/online/steam_p2p.h"
#include "server/online/velmora_master.h"
#include "server/players/debug_parity.h"
#include "server/players/escape_watch.h"
#include "server/players/player_body.h"
#include "server/players/team_balance.h"
#include "server/plugins/plugin_loader.h"
#include "server/plugins/plugin_manager.h"
#include "server/session/map_stream.h"
#include "server/world/construction_safety.h"
#include "server/world/prefab_actions.h"
#include "server/world/prefabs.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

const Logger& log() {
    // The function-local static is made at the first call, so no logger depends on the
    // initialisation order of globals.
    static const Logger logger = get_logger("server.main");
    return logger;
}

// Supervisors and the desktop host wait for the start line on the process logger.
const Logger& process_log() {
    static const Logger logger = get_logger("Kelvarn");
    return logger;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    // The timer lives in the coroutine's frame and so lasts as long as the wait. An aborted wait
    // surfaces as an exception from the co_await.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// --- tables ---------------------------------------------------------------------------------

bool PlayerTable::contains(int id) const {
    return get(id) != nullptr;
}

// Searches the compact id list first, then confirms the hit against the player itself. With ids_
// {0, 3, 5}, id 3 gives index 1. An absent id goes through both scans and yields size(), which
// callers must test before indexing.
std::size_t PlayerTable::index_of(int id) const {
    const auto at = std::find(ids_.begin(), ids_.end(), id);
    if (at != ids_.end()) {
        const auto index = static_cast<std::size_t>(at - ids_.begin());
        if (entries_[index]->id == id) return index;
    }
    // A player's id is fixed while it is registered; this only guards a stale entry.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->id == id) return i;
    return entries_.size();
}

PlayerPtr PlayerTable::get(int id) const {
    const std::size_t index = index_of(id);
    return index < entries_.size() ? entries_[index] : nullptr;
}

// The pointer owns nothing: it is good only while the table or another holder keeps the player, so
// do not hold it across a wait. Use get() for that.
const Player* PlayerTable::find(int id) const {
    const std::size_t index = index_of(id);
    return index < entries_.size() ? entries_[index].get() : nullptr;
}

// An id already present keeps its place in the order and only the player behind it changes; a new
// id goes to the end. `player` must not be null, as its id is read at once.
void PlayerTable::add(PlayerPtr player) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->id == player->id) {
            entries_[i] = std::move(player);
            // Read back from the entry, because `player` was moved from on the line before.
            ids_[i] = entries_[i]->id;
            return;
        }
    }
    // The id is taken before the move leaves `player` null. Both vectors must grow together, since
    // one index serves both.
    ids_.push_back(player->id);
    entries_.push_back(std::move(player));
}

PlayerPtr PlayerTable::remove(int id) {
    // Matches on the players' own ids, not on ids_, so an entry is found even if its recorded id
    // had gone stale.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const PlayerPtr& player) { return player->id == id; });
    if (it == entries_.end()) return nullptr;
    PlayerPtr removed = std::move(*it);
    // The offset is worked out while `it` is still valid; erasing from entries_ first would
    // invalidate it.
    ids_.erase(ids_.begin() + (it - entries_.begin()));
    entries_.erase(it);
    return removed;
}

std::size_t ConnectionTable::index_of(const _ENetPeer* peer) const {
    // A connection's peer only ever goes from its own to none, so the registered peers find
    // every candidate; the check skips one whose peer has gone. The search over the peers alone
    // is the tight loop every received packet pays once or twice.
    const auto end = peers_.end();
    // ENet reuses its peer slots, so one address can be registered twice: by an old connection
    // that has lost its peer and by the slot's present one. A hit whose connection no longer
    // reports this peer is passed over and the search resumes behind it.
    for (auto at = std::find(peers_.begin(), end, peer); at != end;
         at = std::find(at + 1, end, peer)) {
        const auto i = static_cast<std::size_t>(at - peers_.begin());
        if (entries_[i]->peer() == peer) return i;
    }
    return entries_.size();
}

ConnectionTable::ConnectionPtr ConnectionTable::get(const _ENetPeer* peer) const {
    // Connections whose peer has gone report null as well, so a null look-up is refused here
    // instead of matching one of them.
    if (peer == nullptr) return nullptr;
    const std::size_t index = index_of(peer);
    return index < entries_.size() ? entries_[index] : nullptr;
}

const Connection* ConnectionTable::find(const _ENetPeer* peer) const {
    if (peer == nullptr) return nullptr;
    const std::size_t index = index_of(peer);
    return index < entries_.size() ? entries_[index].get() : nullptr;
}

void ConnectionTable::add(ConnectionPtr connection) {
    // The peer is recorded before the move empties `connection`. Duplicates are not checked for:
    // of two entries that match a peer, look-ups return the earlier.
    peers_.push_back(connection->peer());
    entries_.push_back(std::move(connection));
    ++revision_;
}

// Takes out at most one entry. For a null peer that is the oldest connection without one, so
// several such connections need several calls. When nothing matches, the revision stays as it was,
// and cached look-ups remain valid.
ConnectionTable::ConnectionPtr ConnectionTable::remove(const _ENetPeer* peer) {
    std::size_t i = 0;
    if (peer != nullptr) {
        i = index_of(peer);
    } else {
        // A connection whose peer has gone is removed by a null peer, which only its current
        // peer shows.
        while (i < entries_.size() && entries_[i]->peer() != nullptr) ++i;
    }
    if (i == entries_.size()) return nullptr;
    // Moved out before the erase, so the caller's reference keeps the connection alive after the
    // table lets go.
    ConnectionPtr removed = std::move(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    ++revision_;
    return removed;
}

// Takes the packets by one of two routes: a swap of whole buffers when everything is wanted, else
// a move of the front part, after which head_ marks how far the buffer has been consumed. A
// `count` above size() is cut down to it.
void PendingQueue::take_front(std::size_t count, std::vector<PendingPacket>& out) {
    count = std::min(count, size());
    if (count == 0) return;
    // The swap needs `out` empty, because its old contents would become the queue. It also needs
    // head_ at 0, or already consumed entries would be handed over again.
    if (head_ == 0 && count == items_.size() && out.empty()) {
        // The whole queue: the buffers trade places, and each keeps its capacity.
        items_.swap(out);
        return;
    }
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), std::make_move_iterator(first),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    // The taken entries stay behind as moved-from shells until the buffer is compacted. With 10
    // items, taking 4 leaves head_ at 4 with 6 waiting, and nothing moves; taking 1 more makes it
    // 5 against 5, so the 5 shells are erased and head_ returns to 0.
    head_ += count;
    if (head_ == items_.size()) {
        clear();
    } else if (head_ >= items_.size() - head_) {
        // Runs only when the shells are at least as many as the packets left, so the cost of
        // moving the rest is spread over the packets already taken.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void PendingQueue::remove(const Connection* connection) {
    // Starts at head_, since the entries before it are already consumed and head_ must go on
    // counting exactly those. `connection` is only compared, never followed.
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
    items_.erase(std::remove_if(first, items_.end(),
                                [connection](const PendingPacket& entry) {
                                    return entry.connection.get() == connection;
                                }),
                 items_.end());
    // When nothing is left to read, the consumed shells go too and head_ restarts at 0.
    if (head_ == items_.size()) clear();
}

// The caller must know that the connection has no slot yet: no check is made here, and a second
// slot would split its count. The new count is 1, which add() then overwrites with its own number.
void PendingCounts::insert_first(const Connection* connection) {
    // Keeps the table at most half full, which guarantees the free slot that ends every probe.
    // With 16 slots the 8th entry still fits (16 > 16 is false), and the 9th doubles the table to
    // 32. An empty table grows here on its first insert.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    // Computed after a possible grow(), which changes both the mask and the shift that home()
    // uses.
    std::size_t i = home(connection);
    while (slots_[i].connection != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{connection, 1};
    ++size_;
}

void PendingCounts::remove_at(std::size_t i) {
    // Later entries of the run move up into the gap where their probe passes it, so no probe
    // ever stops short of its entry and no marker of a removed one is needed.
    const std::size_t mask = slots_.size() - 1;
    // `gap` is the slot to be filled and `j` walks the rest of the run. The walk wraps at the
    // table's end and stops at the first free slot.
    std::size_t gap = i;
    for (std::size_t j = (i + 1) & mask; slots_[j].connection != nullptr; j = (j + 1) & mask) {
        const std::size_t from = home(slots_[j].connection);
        // An entry may move only if the gap lies between its home and its present slot. With 16
        // slots, gap 14 and j 0, an entry whose home is 14 has distance 2 >= 2 and moves; one
        // whose home is 15 has 1 >= 2 and stays, as a probe starting at 15 would never see slot
        // 14.
        if (((j - from) & mask) >= ((j - gap) & mask)) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    // Only the final gap is cleared; the earlier ones were filled by the entries that moved up.
    slots_[gap] = Slot{};
    --size_;
}

// Doubles the table, 16 slots at the least, and places each entry anew, since its home depends on
// the capacity. insert_first() cannot come back here meanwhile: at most half of the old slots were
// taken, which is a quarter of the new ones.
void PendingCounts::grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = std::max<std::size_t>(16, old.size() * 2);
    slots_.assign(capacity, Slot{});
    // The capacity must be a power of two. For 16 slots the shift is 60, which leaves the top 4
    // bits of the hash, a home from 0 to 15.
    shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
    // Reset because insert_first() counts each entry again.
    size_ = 0;
    for (const Slot& slot : old) {
        if (slot.connection == nullptr) continue;
        const std::size_t count = slot.count;
        insert_first(slot.connection);
        // insert_first() set the count to 1, so the real one is put back.
        slots_[slot_of(slot.connection)].count = count;
    }
}

// --- construction ---------------------------------------------------------------------------

KelvarnServer::KelvarnServer(asio::any_io_executor executor_, ServerConfig config_,
                             TelemetryService* telemetry_,
                             std::optional<std::filesystem::path> debug_parity_folder)
    : executor(executor_),
      config(std::move(config_)),
      _connection_tasks(executor_),
      _network_wait(executor_),
      round_lifecycle(*this),
      simulation_runtime(*this) {
    // The body reads the member `config`, as the parameter `config_` was moved from in the
    // initialiser list.
    set_movement_authority(config.movement_authority);
    if (text::to_lower(config.movement_authority) == "client") {
        log().warning(
            "movement_authority=client: echoing client positions (interim mode until physics "
            "parity is reached)");
    }
    tick_rate = static_cast<int>(config.tick_rate);
    tick_interval = 1.0 / static_cast<double>(tick_rate);
    _radar_station_counts = {{retail::TEAM1, 0}, {retail::TEAM2, 0}};
    // Without a telemetry service from the caller the server owns one. `metrics` points into
    // whichever is used, so a service passed in must outlive the server.
    if (telemetry_ == nullptr) {
        own_telemetry_ = std::make_unique<TelemetryService>();
        telemetry_ = own_telemetry_.get();
    }
    telemetry = telemetry_;
    metrics = &telemetry->metrics;
    // Each service gets a reference to a server that is still being built. A constructor that
    // looks at other services finds null for those made further down, so check what it reads
    // before reordering these lines.
    plugin_manager = std::make_unique<plugins::PluginManager>(*this);
    teams.emplace(retail::TEAM1, Team(retail::TEAM1, config.team1_name, config.team1_color));
    teams.emplace(retail::TEAM2, Team(retail::TEAM2, config.team2_name, config.team2_color));
    world_manager = std::make_unique<world::WorldManager>(config);
    // A non-empty list of search folders replaces prefabs_path altogether; the two are not merged.
    if (config.prefab_search_dirs && !config.prefab_search_dirs->empty()) {
        prefabs::configure_prefab_search_dirs(
            {config.prefab_search_dirs->begin(), config.prefab_search_dirs->end()});
    } else {
        prefabs::configure_prefab_search_dirs({config.prefabs_path});
    }
    rocket_turret_controller = std::make_unique<RocketTurretController>(*this);
    fire_controller = std::make_unique<FireController>(*this);
    goo_controller = std::make_unique<ChemicalGooController>(*this);
    prefab_actions = std::make_unique<PrefabActionService>(*this);
    map_resources = std::make_unique<MapResourceService>(*this);
    corpse_lifecycle = std::make_unique<CorpseLifecycle>(*this);
    combat = std::make_unique<CombatSystem>(*this);
    deployable_actions = std::make_unique<DeployableActionService>(*this);
    oriented_actions = std::make_unique<OrientedActionService>(*this);
    world_mutations = std::make_unique<WorldMutationService>(*this);
    construction = std::make_unique<ConstructionSafetyService>(*this);
    terrain_repair = std::make_unique<TerrainRepairService>(*this);
    // Must be set before the journal is bound below, because no subscription is made without a
    // packet source. It holds the bare pointer, which stays good as long as terrain_repair is not
    // replaced.
    canonical_packets = [repair = terrain_repair.get()](const MapCell& cell, int actor_id) {
        return repair->canonical_packets(cell, actor_id);
    };
    map_stream = std::make_unique<MapStreamService>(*this);
    // The journal's listener also lets go of every entity resting on a voxel that became air.
    _bind_world_mutation_journal();
    match_transition = std::make_unique<MatchTransitionService>(*this);
    ban_manager = std::make_unique<BanManager>(config.bans_path);
    // Made once the ban list exists: the vote manager reads the server on construction.
    vote_manager = std::make_unique<VoteManager>(*this);
    team_balance = std::make_unique<TeamBalancer>(*this);
    bot_skill_balance = std::make_unique<bots::BotSkillBalancer>(*this);
    bot_stimuli = std::make_unique<bots::BotStimulusBus>();
    debug_parity = std::make_unique<DebugParityManager>(*this, std::move(debug_parity_folder));
    a2s_handler = std::make_unique<A2SHandler>(*this);
    steam_master = std::make_unique<SteamMasterService>(*this);
    velmora_master = std::make_unique<VelmoraMasterService>(*this);
    steam_p2p = std::make_unique<SteamP2PService>(*this);
}

KelvarnServer::~KelvarnServer() {
    // The vote manager goes before the ban list, the reverse of the order in which they were made.
    vote_manager.reset();
    ban_manager.reset();
    _network_wait.release();
    // `host` is already null after a completed stop(). This branch serves a server that is
    // destroyed without one, for instance after a failed start.
    if (host != nullptr) {
        _half_open_peers.close(*host);
        enet_host_destroy(host);
        host = nullptr;
    }
}

// --- lookups --------------------------------------------------------------------------------

PlayerPtr KelvarnServer::get_player_by_name(std::string_view text) const {
    // An exact name wins at once, even over prefix matches already seen. With players "Annabel"
    // and "Ann", "ann" finds Ann, "anna" finds Annabel, and "an" fits both and finds nobody.
    const std::string wanted = text::to_lower(std::string(text));
    // An empty text is a prefix of every name and would pick the sole player on a server with just
    // one.
    if (wanted.empty()) return nullptr;
    PlayerPtr prefix_match;
    std::size_t prefix_matches = 0;
    for (const auto& player : players) {
        const std::string name = text::to_lower(player->name);
        if (name == wanted) return player;
        if (name.starts_with(wanted)) {
            prefix_match = player;
            ++prefix_matches;
        }
    }
    return prefix_matches == 1 ? prefix_match : nullptr;
}

void KelvarnServer::_log_selfrow(const Player& player, std::int64_t stamp) {
    if (debug_parity) debug_parity->write_selfrow_sample(player, stamp);
}

int KelvarnServer::get_next_player_id() const {
    // Reserved ids count as taken even when no player is registered under them. With max_players
    // 4, players 0 and 1 and id 2 reserved, the result is 3.
    for (int id = 0; id < static_cast<int>(config.max_players); ++id) {
        if (!players.contains(id) && !reserved_player_ids.contains(id)) return id;
    }
    return -1;
}

// The players are those alive and spawned at this moment, held by shared references. World, server
// and callbacks are raw pointers into this object, so build a fresh context for each use instead
// of keeping one.
EntityContext KelvarnServer::_build_entity_ctx() {
    EntityContext ctx;
    ctx.dt = tick_interval;
    ctx.now = wall_clock_seconds();
    for (const auto& player : players)
        if (player->alive && player->spawned) ctx.players.push_back(player);
    ctx.world = world_manager.get();
    ctx.server = this;
    ctx.create = [this](const MapEntity& entity) { broadcast_create_entity(entity); };
    ctx.destroy = [this](int entity_id) { broadcast_destroy_entity(entity_id); };
    ctx.move = [this](const MapEntity& entity) { broadcast_change_entity_position(entity); };
    return ctx;
}

void KelvarnServer::_radar_station_added(int team) {
    _radar_station_counts[team] += 1;
}

void KelvarnServer::_radar_station_removed(int team) {
    auto& count = _radar_station_counts[team];
    // Held at zero, so a removal without a matching addition cannot push the count negative.
    count = std::max(0, count - 1);
}

Team* KelvarnServer::team(int id) {
    auto it = teams.find(id);
    // The map's elements do not move, so the pointer survives the insertion of other teams.
    return it == teams.end() ? nullptr : &it->second;
}

StatusSnapshot KelvarnServer::status_snapshot() const {
    // Starts from the configured values and overwrites them with live ones where these exist, so a
    // snapshot taken before a map or mode is loaded still has something to show.
    StatusSnapshot snapshot = status_from_config(config);
    const ServerPopulation population = server_population(*this);
    snapshot.max_players = population.max_players;
    snapshot.humans = population.humans;
    snapshot.bots = population.bots;
    if (world_manager && !world_manager->map_name().empty())
        snapshot.map = world_manager->map_name();
    if (mode) snapshot.mode_name = mode->name;
    snapshot.steam_p2p_hosted = steam_p2p && steam_p2p->hosted;
    if (velmora_master) {
        snapshot.velmora_enabled = velmora_master->enabled();
        snapshot.velmora_registering =
            snapshot.velmora_enabled && !VelmoraMasterService::write_token().empty();
    }
    for (const auto& player : players) {
        // Only the list is cut off at the limit; the human and bot totals above come from the
        // population count.
        if (snapshot.player_list.size() >= MAX_STATUS_PLAYERS) break;
        snapshot.player_list.push_back(
            StatusPlayer{player->id, player->name, player->team, player->is_bot, player->kills});
    }
    return snapshot;
}

// --- start and stop -------------------------------------------------------------------------

asio::awaitable<void> KelvarnServer::start() {
    using namespace asio::experimental::awaitable_operators;
    // A server starts only once, because stop() closes its services and clears its tables for
    // good.
    if (_stopping || _stopped)
        throw std::runtime_error("a stopped KelvarnServer cannot be restarted");
    // The mode is checked before the host is opened, so a bad mode name fails without taking the
    // port.
    const modes::ModeClass* mode_class = modes::get_mode_class(config.default_mode);
    if (mode_class == nullptr) {
        throw std::runtime_error("game.default_mode '" + config.default_mode +
                                 "' is not a registered game mode; expected one of: " +
                                 text::join(modes::registered_mode_codes(), ", "));
    }
    if (mode_class->create == nullptr) {
        throw std::runtime_error("game.default_mode '" + config.default_mode +
                                 "' has no implementation in this build");
    }
    log().info("Starting Kelvarn server on port %d", config.port);
    host =
        _create_enet_host(static_cast<int>(config.port), static_cast<int>(config.max_connections));
    install_datagram_compression(host);
    // ENet calls this hook for each datagram it receives, before parsing it. It is in place before
    // the network loop first services the host.
    host->intercept = &KelvarnServer::_intercept;
    log().info("A2S/LAN intercept registered");
    // A throw from here on leaves the host open; stop() or the destructor releases it.
    if (!world_manager->load_map(config.default_map))
        throw std::runtime_error("Failed to load map: " + config.default_map);
    // Built now, off the loop, so that the first joiner finds it ready.
    map_stream->world_installed();
    // Every other mode with a table of its own is built once, as a change to it would build it:
    // a value it cannot take stops start-up naming the key, not the first /mode that asks.
    for (const auto& [code, settings] : config.mode_settings) {
        // Codes without a registered or implemented mode are skipped, as is the default mode,
        // which is built just below. The trial object is dropped at once.
        const modes::ModeClass* other = modes::get_mode_class(code);
        if (other != nullptr && other != mode_class && other->create != nullptr) {
            (void)other->create(*this);
        }
    }
    // Created after the map has loaded, so the mode's start hook can rely on a world being there.
    mode = mode_class->create(*this);
    co_await mode->on_mode_start();
    // Each decides for itself whether it runs; what one raises ends start-up before any plugin
    // loads or any bot joins.
    co_await steam_master->start();
    co_await velmora_master->start();
    co_await steam_p2p->start();
    _load_plugins();
    // An explicit [bots] table decides; without one the legacy count asks for a fixed roster.
    const bool run_bots = config.bots.configured ? config.bots.enabled : config.bot_count > 0;
    if (run_bots) {
        std::optional<int> initial;
        if (!config.bots.configured) {
            // The old bot count is rewritten as a fixed-roster configuration before the director
            // is made. `initial` stays unset when a [bots] table was given.
            config.bots.population_mode = "fixed";
            config.bots.max_bots = config.bot_count;
            initial = static_cast<int>(config.bot_count);
        }
        // A director that cannot start ends start-up like any other service.
        bots::BotDirector* director = co_await _start_bot_director(initial);
        log().info("Bot runtime started with %d bot(s)", director->bots.size());
    }
    // Set just before the loops begin, after every start step has succeeded, so a failed start
    // never reports a running server.
    running = true;
    process_log().milestone("Server started: %s", config.server_name());
    // Completes when both loops have ended. If one throws, the operator cancels the other and
    // passes the error on.
    co_await (_network_loop() && _game_loop());
}

asio::awaitable<void> KelvarnServer::stop() {
    if (_stopped) co_return;
    // Another task is already stopping the server. This caller looks every 10 ms until that is
    // done, so a return from stop() means stopped for every caller.
    if (stop_running_) {
        while (!_stopped) co_await sleep_for(std::chrono::milliseconds(10));
        co_return;
    }
    stop_running_ = true;
    log().info("Stopping server...");
    _stopping = true;
    // Cleared before the wake-up, so a loop that wakes finds it false instead of going back to
    // sleep.
    running = false;
    _wake_loops();
    if (mode) {
        // Each shutdown step has a handler of its own, so an error in one is logged and the next
        // still runs.
        try {
            co_await mode->cancel_end_sequence();
        } catch (...) {
            log().exception(std::current_exception(), "Mode end-sequence cancellation failed");
        }
        try {
            co_await mode->deactivate();
        } catch (...) {
            log().exception(std::current_exception(), "Mode deactivation failed");
        }
    }
    try {
        co_await _connection_tasks.cancel_all();
        if (match_transition) co_await match_transition->settle_for_stop();
    } catch (...) {
        // Connection tasks end with whatever error; the stop goes on.
    }
    if (bots) {
        try {
            co_await bots->close();
        } catch (...) {
            log().exception(std::current_exception(), "Bot runtime shutdown failed");
        }
        // Dropped even when close() failed, so no later step meets a half-closed director.
        bots.reset();
    }
    // The relay first: its peers leave before the listing goes.
    try {
        if (steam_p2p) co_await steam_p2p->close();
    } catch (...) {
        log().exception(std::current_exception(), "%s shutdown failed", "Steam relay");
    }
    try {
        if (steam_master) co_await steam_master->close();
    } catch (...) {
        log().exception(std::current_exception(), "%s shutdown failed", "Steam master");
    }
    try {
        if (velmora_master) co_await velmora_master->close();
    } catch (...) {
        log().exception(std::current_exception(), "%s shutdown failed", "Velmora master");
    }
    // Closed only once no connection task can still reach them.
    try {
        if (debug_parity) debug_parity->close();
    } catch (...) {
        log().exception(std::current_exception(), "Debug parity shutdown failed");
    }
    try {
        if (prefab_actions) prefab_actions->close();
    } catch (...) {
        log().exception(std::current_exception(), "Prefab runtime shutdown failed");
    }
    // Comes last because the steps above may still need the host and the connections.
    _retire_network();
    // Waiting callers poll this flag, so it is raised only once the network is gone.
    _stopped = true;
    stop_running_ = false;
    log().info("Server stopped");
}

asio::awaitable<bots::BotDirector*> KelvarnServer::_start_bot_director(
    std::optional<int> initial_count) {
    // With a director already present, `initial_count` is ignored and that director is returned.
    if (bots) co_return bots.get();
    // Stored before it is started, so code that runs during its start can reach it through the
    // server.
    bots = std::make_unique<bots::BotDirector>(*this);
    // Kept in a variable because a coroutine cannot co_await inside a catch handler, and the
    // clean-up below has to.
    std::exception_ptr failure;
    try {
        co_await bots->start(initial_count);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return bots.get();
    // A half-started director is not kept: the bots it added go with it. The caller reports the
    // failure: start-up ends with it, the bots command runs on without bots.
    const std::unique_ptr<bots::BotDirector> failed = std::move(bots);
    try {
        co_await failed->close();
    } catch (...) {
        log().exception(std::current_exception(), "Bot runtime shutdown failed");
    }
    // The caller gets the original start error; a failure during close() is only logged.
    std::rethrow_exception(failure);
}

void KelvarnServer::_load_plugins() {
    if (!config.plugins_enabled) {
        log().info("Plugin loading disabled by configuration");
        return;
    }
    int loaded = 0;
    try {
        loaded = plugins::load_external_plugins(*plugin_manager, config.plugins_path,
                                                config.plugin_allowlist, config.plugin_denylist);
    } catch (...) {
        // Each module and plugin is isolated already; this guards the folder walk itself.
        log().exception(std::current_exception(), "Plugin loading failed");
    }
    if (loaded > 0) log().info("Loaded %d plugin(s)", loaded);
}

void KelvarnServer::_wake_loops() {
    _network_wait.wake();
    simulation_runtime.wake();
}

void KelvarnServer::_retire_network() {
    // The copy keeps the connections alive while the tables are emptied, so each can still be told
    // to retire although look-ups no longer find it.
    auto retiring = connections.snapshot();
    connections.clear();
    _discard_ingame_packets();
    _held_reveals.clear();
    _mode_events.clear();
    reserved_player_ids.clear();
    for (const auto& connection : retiring) {
        connection->retire_for_server_shutdown();
        // The peer is checked after the retirement, since a connection may have none. The
        // disconnect is only queued here; the flush below sends it.
        if (connection->peer() != nullptr) enet_peer_disconnect(connection->peer(), 0);
    }
    players.clear();
    for (auto& [id, team] : teams) {
        team.players.clear();
        team.intel_holder = nullptr;
    }
    // Connections that nothing else holds end here, while the host that owns their peers still
    // exists.
    retiring.clear();
    _network_wait.release();
    if (host != nullptr) {
        // The host is not serviced again, so without this flush the queued disconnects would never
        // leave.
        enet_host_flush(host);
        _half_open_peers.close(*host);
        enet_host_destroy(host);
        // Null tells the destructor that there is nothing left to destroy.
        host = nullptr;
    }
}

// --- game loop and mode events ----------------------------------------------------------------

asio::awaitable<void> KelvarnServer::_game_loop() {
    co_await simulation_runtime.run();
}

void KelvarnServer::queue_mode_event(ModeEvent event) {
    // At the limit the newest event is the one lost; those already queued keep their place.
    if (_mode_events.size() >= static_cast<std::size_t>(config.mode_event_queue_limit)) {
        ++metrics->dropped_mode_events;
        return;
    }
    _mode_events.push_back(std::move(event));
}

void KelvarnServer::_run_player_leave_hooks(const PlayerPtr& player) {
    // The queue is sorted three ways: the leaver's own spawn and team-change events are dropped,
    // deaths and kills that involve the leaver are delivered now, and the rest stays queued in
    // order.
    std::vector<ModeEvent> settle;
    if (!_mode_events.empty()) {
        std::deque<ModeEvent> kept;
        for (auto& event : _mode_events) {
            const bool reacquire = event.hook == ModeHook::on_player_spawn ||
                                   event.hook == ModeHook::on_player_team_change;
            const bool settles =
                event.hook == ModeHook::on_player_death || event.hook == ModeHook::on_player_kill;
            if (reacquire && event.first.get() == player.get()) continue;
            // Tests every role in the event, so a kill also settles when the leaver was not its
            // first player.
            if (settles && event.involves(player.get())) {
                settle.push_back(std::move(event));
                continue;
            }
            kept.push_back(std::move(event));
        }
        // Replaced before any hook runs, so events that the hooks queue are added to the new queue
        // and not overwritten.
        _mode_events = std::move(kept);
    }
    // The hook's frame owns its event: the remainder of a hook may run after this returns.
    auto settle_one = [](BaseMode& target, ModeEvent event) -> asio::awaitable<void> {
        co_await target.dispatch_event(event);
    };
    // Plugin hooks are synchronous: each delivery is complete when its call returns.
    auto deliver_to_plugins = [this](const std::string& label, const auto& deliver) {
        if (!plugin_manager) return;
        try {
            deliver();
        } catch (...) {
            log().exception(std::current_exception(), "%s failed", label);
        }
    };
    for (auto& event : settle) {
        const std::string name(mode_hook_name(event.hook));
        // Built before the event is moved into the mode's hook below, which would leave nothing to
        // copy from.
        const plugins::PluginEvent plugin_event = plugins::PluginEvent::from_mode_event(event);
        if (mode)
            _drive_hook_now("mode " + name + " (leaver)", settle_one(*mode, std::move(event)));
        deliver_to_plugins("plugin " + name + " (leaver)",
                           [&] { plugin_manager->call_event(name, plugin_event); });
    }
    // The leave hook starts after the settled deaths and kills, so the mode is told of those
    // first.
    if (mode) _drive_hook_now("mode on_player_leave", mode->on_player_leave(player));
    deliver_to_plugins("plugin on_player_leave", [&] {
        plugins::PluginEvent leave;
        leave.player = player;
        plugin_manager->call_event("on_player_leave", leave);
    });
}

void KelvarnServer::_drive_hook_now(std::string label, asio::awaitable<void> hook) {
    // The error handler has its own copy of the label, because a hook that waits can fail long
    // after this call has returned.
    _connection_tasks.spawn(label, std::move(hook), [label](std::exception_ptr error) {
        log().exception(error, "%s failed", label);
    });
}

// Acts on ticks whose number divides by the tick rate: at 60 ticks a second, on 0, 60, 120 and so
// on. The floor of 1 keeps the remainder from dividing by zero.
asio::awaitable<void> KelvarnServer::_run_periodic_services() {
    // The once-a-second services (team balance, bot skill balance, the anti-cheat report) hook
    // in here, each isolated from the others.
    if (loop_count % std::max(1, tick_rate) != 0) co_return;
    if (team_balance) {
        try {
            co_await team_balance->tick(monotonic_seconds());
        } catch (...) {
            log().exception(std::current_exception(), "team balance tick failed");
        }
    }
    if (bot_skill_balance) {
        try {
            bot_skill_balance->update(monotonic_seconds());
        } catch (...) {
            log().exception(std::current_exception(), "bot skill balance update failed");
        }
    }
    try {
        anticheat_report::tick(*this, monotonic_seconds());
    } catch (...) {
        log().exception(std::current_exception(), "anticheat report tick failed");
    }
    co_return;
}

asio::awaitable<void> KelvarnServer::_process_respawns() {
    // Awaited before the respawns, so these already see what the team balancer changed in the same
    // tick.
    co_await _run_periodic_services();
    co_await round_lifecycle.process_respawns();
}

void KelvarnServer::respawn_player(const PlayerPtr& player) {
    round_lifecycle.respawn_player(player);
}

void KelvarnServer::reset_round_runtime() {
    round_lifecycle.reset_round_runtime();
}

}  // namespace kelvarn

#pragma once

// The server object: one per run, the context of every subsystem. It holds the configuration,
// the ENet host, the tick counter, the players and connections, the two teams, the active mode,
// the world manager, the entity registry and every gameplay service; each service gets the
// server at construction and reaches the others through it. The network loop and the fixed-step
// game loop run side by side on the one event-loop thread, and every field is read and written
// there without locks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "server/base/clock.h"
#include "server/base/metrics.h"
#include "server/base/server_config.h"
#include "server/base/task_set.h"
#include "server/combat/projectiles.h"
#include "server/entities/attachments.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/entities/entity_registry.h"
#include "server/entities/rocket_turrets.h"
#include "server/host/mode_events.h"
#include "server/host/network_wait.h"
#include "server/host/peer_guard.h"
#include "server/host/peer_rates.h"
#include "server/host/round_lifecycle.h"
#include "server/host/simulation_runtime.h"
#include "server/host/status_file.h"
#include "server/host/team.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/players/spawn_selection.h"
#include "server/presentation/hud_state.h"
#include "server/session/connection.h"
#include "server/session/map_feed.h"
#include "server/session/password_gate.h"
#include "server/session/terrain_journal.h"

struct _ENetHost;
struct _ENetPeer;
struct _ENetEvent;

namespace kelvarn {
class ReplicationService;
namespace packets {
struct WorldUpdate;
}
}  // namespace kelvarn

// The replication service is complete only in its own source file, which also defines this
// deleter, so the server's destructor needs no view of it.
template <>
struct std::default_delete<kelvarn::ReplicationService> {
    constexpr default_delete() noexcept = default;
    void operator()(kelvarn::ReplicationService* service) const noexcept;
};

namespace kelvarn {

namespace world {
class WorldManager;
}
class BaseMode;
class CombatSystem;
class MatchTransitionService;
class TelemetryService;
class WorldMutationService;
class ConstructionSafetyService;
class TerrainRepairService;
class PrefabActionService;
class TeamBalancer;
class BanManager;
class VoteManager;
class DebugParityManager;
namespace escape_watch {
struct EscapeWatchState;
}
namespace bots {
class BotDirector;
class BotSkillBalancer;
class BotStimulusBus;
}  // namespace bots
namespace plugins {
class PluginManager;
}
class MapResourceService;
class MapStreamService;
class DeployableActionService;
class OrientedActionService;
class FireController;
class ChemicalGooController;
class A2SHandler;
class SteamMasterService;
class SteamP2PService;
class VelmoraMasterService;
struct RocketTurret;
namespace packets {
struct UseOrientedItem;
}

// The caller's figures of one explosion beyond its centre, damage and thrower.
struct BlastOptions {
    int crater_radius = 1;
    bool force_destroy = true;  // accepted from callers; no effect
    double blast_radius = 16.0;
    double knockback_min = 0.0;
    double knockback_max = 0.0;
    std::optional<double> self_knockback_min;
    std::optional<double> self_knockback_max;
    std::optional<int> prediction_frame_delay;
    std::optional<int> native_damage_type;  // a deployed explosive's type, with its entity
    std::optional<int> causer_entity_id;
    bool ignore_player_los = false;
    std::optional<int> terrain_damage_type;  // a projectile's type
};

inline constexpr std::uint32_t CLIENT_PROTOCOL_VERSION = 168;
inline constexpr std::uint32_t ERROR_CLIENT_OUT_OF_DATE = 10;
inline constexpr std::uint32_t ERROR_SERVER_OUT_OF_DATE = 3;
// The share of the in-game packet queue one connection may hold: the most of its packets one
// drain hands to the handlers, so a flooder's packets take no more of a tick than that.
inline constexpr std::size_t PER_CONNECTION_PACKET_SHARE = 256;
// What one connection may have waiting in all, in the queue and carried past its share to later
// drains: a stalled link delivers its client's queued frames at once (1.5 s of a Map Creator
// owner's drag is about 360 packets), and they must all be handled. As many packets as ENet may
// hold undelivered for one peer, and more than the peer gate lets arrive at once; the carried
// packets' bytes are bounded as ENet's held ones are.
inline constexpr std::size_t PER_CONNECTION_PACKET_HOLD = MAX_HELD_PACKETS;
inline constexpr std::size_t PER_CONNECTION_CARRIED_BYTES =
    held_bytes_limit(MAX_INBOUND_PACKET_BYTES);
// The game socket's receive buffer: a quarter second of a frame-rate client's datagrams (its
// 60 frames and their acknowledgements, about 120 a second) at the kernel's charge for a small
// datagram (its buffer and bookkeeping, over a kilobyte each), for every peer the host allows;
// never less than ENet's own 256 KiB nor more than 8 MiB.
inline constexpr std::size_t RECEIVE_BUFFER_PER_PEER = 40 * 1024;
inline constexpr std::size_t MIN_RECEIVE_BUFFER_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;
/// The receive buffer asked for the game socket of a host of `peer_limit` peers.
std::size_t receive_buffer_bytes(int peer_limit);

// A UDP game port that cannot be acquired.
class ServerBindError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The disconnect reason for a client's connect data: none for CLIENT_PROTOCOL_VERSION, 10 for
// an older version, 3 for a newer one.
std::optional<std::uint32_t> protocol_version_refusal(std::uint32_t connect_data);

// Probes the UDP port on all interfaces and frees it again; ServerBindError when it cannot be
// bound, with the system's error text attached.
void _assert_udp_port_available(int port);

// The players in the order they were added, found by id. Holds shared references.
class PlayerTable {
  public:
    using Entries = std::vector<PlayerPtr>;
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool contains(int id) const;
    // The player registered under `id`, or null.
    PlayerPtr get(int id) const;
    // What get() finds, without taking a reference to it.
    const Player* find(int id) const;
    // Registers the player under its id (replacing an entry with that id in place).
    void add(PlayerPtr player);
    // Removes the entry of `id`; the removed player, or null.
    PlayerPtr remove(int id);
    void clear() {
        entries_.clear();
        ids_.clear();
    }
    // A copy safe to iterate while players come and go.
    Entries snapshot() const { return entries_; }

  private:
    // The index of what get() finds; entries_.size() for none.
    std::size_t index_of(int id) const;

    Entries entries_;
    // The id of each entry at its registration, in step with entries_: look-ups scan these
    // instead of reaching into every player.
    std::vector<int> ids_;
};

// The connections in the order their peers were admitted, found by peer.
class ConnectionTable {
  public:
    using ConnectionPtr = std::shared_ptr<Connection>;
    using Entries = std::vector<ConnectionPtr>;
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    ConnectionPtr get(const _ENetPeer* peer) const;
    // What get() finds, without taking a reference to it.
    const Connection* find(const _ENetPeer* peer) const;
    void add(ConnectionPtr connection);
    ConnectionPtr remove(const _ENetPeer* peer);
    void clear() {
        entries_.clear();
        peers_.clear();
        ++revision_;
    }
    Entries snapshot() const { return entries_; }
    // Counts every add, remove and clear; never 0. While it stands still, a connection that get()
    // found under a peer is what find() gives for that peer until the connection's peer goes (a
    // peer only ever goes from its own to none), so a repeated look-up can be skipped.
    std::uint64_t revision() const { return revision_; }

  private:
    std::size_t index_of(const _ENetPeer* peer) const;

    Entries entries_;
    // The peer of each entry at its registration, in step with entries_: look-ups scan these
    // instead of reaching into every connection.
    std::vector<const _ENetPeer*> peers_;
    std::uint64_t revision_ = 1;
};

// One datagram waiting in the in-game packet queue, exactly as received.
struct PendingPacket {
    std::shared_ptr<Connection> connection;
    std::vector<std::uint8_t> data;
    // The connection table's revision when the pump found `connection` under its peer; 0 when
    // it was queued without that look-up.
    std::uint64_t found_in = 0;
};

// The in-game packet queue, oldest first. A vector read from a moving front rather than a deque:
// a tick's arrivals are usually all taken by the next drain, which then takes the whole buffer
// and leaves its own, so the steady state allocates nothing.
class PendingQueue {
  public:
    std::size_t size() const { return items_.size() - head_; }
    bool empty() const { return head_ == items_.size(); }
    PendingPacket& front() { return items_[head_]; }
    void push_back(PendingPacket packet) { items_.push_back(std::move(packet)); }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    /// Moves the oldest `count` packets (at most size()) to the end of `out`, in order.
    void take_front(std::size_t count, std::vector<PendingPacket>& out);
    /// Drops every packet of `connection`; the others keep their order.
    void remove(const Connection* connection);

  private:
    std::vector<PendingPacket> items_;
    // Packets before it were taken; it never passes half of items_ without the rest moving up,
    // so the buffer stays within twice the queue's bound.
    std::size_t head_ = 0;
};

// How many packets of each connection wait in the in-game queue. Every in-game client sends
// about one a tick and there are a few dozen connections, so an open-addressed table that keeps
// its capacity serves better than a tree or a list: no allocation and one or two probes a packet.
class PendingCounts {
  public:
    /// The count of `connection`; null when it has none.
    std::size_t* find(const Connection* connection) {
        const std::size_t i = slot_of(connection);
        return i != NONE ? &slots_[i].count : nullptr;
    }
    /// The count of `connection`; throws std::out_of_range when it has none.
    std::size_t at(const Connection* connection) const {
        const std::size_t i = slot_of(connection);
        if (i == NONE) throw std::out_of_range("no pending packets for the connection");
        return slots_[i].count;
    }
    /// Counts the first packet of `connection` (not null), which find() shows has none.
    void insert_first(const Connection* connection);
    /// Counts `n` more of `connection` (not null); nothing for none.
    void add(const Connection* connection, std::size_t n) {
        if (n == 0) return;
        if (std::size_t* found = find(connection)) {
            *found += n;
            return;
        }
        insert_first(connection);
        *find(connection) = n;
    }
    /// Counts `n` (one packet by default) of `connection` less, forgetting it at none; nothing
    /// when it has none.
    void take(const Connection* connection, std::size_t n = 1) {
        const std::size_t i = slot_of(connection);
        if (i == NONE || n == 0) return;
        slots_[i].count -= std::min(n, slots_[i].count);
        if (slots_[i].count == 0) remove_at(i);
    }
    void erase(const Connection* connection) {
        const std::size_t i = slot_of(connection);
        if (i != NONE) remove_at(i);
    }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    void clear() {
        if (size_ == 0) return;
        std::fill(slots_.begin(), slots_.end(), Slot{});
        size_ = 0;
    }

  private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Slot {
        const Connection* connection = nullptr;  // null: free
        std::size_t count = 0;
    };
    // Where the probe for `connection` starts.
    std::size_t home(const Connection* connection) const {
        const auto bits = reinterpret_cast<std::uintptr_t>(connection) >> 4;
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // The slot holding `connection`, or NONE.
    std::size_t slot_of(const Connection* connection) const {
        if (size_ == 0 || connection == nullptr) return NONE;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(connection);; i = (i + 1) & mask) {
            if (slots_[i].connection == connection) return i;
            if (slots_[i].connection == nullptr) return NONE;
        }
    }
    void remove_at(std::size_t i);
    void grow();

    // A power of two in size (or none yet), at most half full; each entry sits in the run of
    // taken slots from its home, so a probe stops at the first free one.
    std::vector<Slot> slots_;
    // 64 less log2 of slots_.size(): home() keeps that many top bits of the hash.
    unsigned shift_ = 0;
    std::size_t size_ = 0;
};

// When a player last moved or turned, as the objective presence test saw it: position rounded
// to 2 decimals, orientation to 3, and the monotonic second of the last change.
struct ObjectiveIdleEntry {
    std::weak_ptr<Player> player;
    std::array<double, 3> position{};
    std::array<double, 3> orientation{};
    double changed_at = 0.0;
};

class KelvarnServer {
  public:
    // Builds every field in order; opens no game socket. `telemetry` may be null (a new one
    // without a logging runtime is made); it must outlive the server when given. The parity
    // telemetry captures into `debug_parity_folder`, by default `logs` below the working folder.
    KelvarnServer(asio::any_io_executor executor, ServerConfig config,
                  TelemetryService* telemetry = nullptr,
                  std::optional<std::filesystem::path> debug_parity_folder = std::nullopt);
    KelvarnServer(const KelvarnServer&) = delete;
    KelvarnServer& operator=(const KelvarnServer&) = delete;
    ~KelvarnServer();

    // --- life ---------------------------------------------------------------------------
    /// The start sequence, then the network loop and the game loop side by side; completes
    /// when both end. Throws on a start-up failure.
    asio::awaitable<void> start();
    /// The orderly stop; safe to call more than once and from several tasks.
    asio::awaitable<void> stop();

    // --- lookups --------------------------------------------------------------------------
    /// The player whose name equals `text` (case ignored), else the one player whose name
    /// begins with it; none for an empty or ambiguous text.
    PlayerPtr get_player_by_name(std::string_view text) const;
    /// The lowest free id below max_players, or -1.
    int get_next_player_id() const;
    /// The entity context of one call into entity behaviours.
    EntityContext _build_entity_ctx();
    void _radar_station_added(int team);
    void _radar_station_removed(int team);
    /// The server's side of a status snapshot.
    StatusSnapshot status_snapshot() const;
    /// The team record of a playing team, or null.
    Team* team(int id);

    // --- network pump (event-loop thread) -----------------------------------------------
    _ENetHost* _create_enet_host(int port, int peer_limit);
    /// Sizes the game socket's receive buffer for `peer_limit` peers; warns when the system
    /// grants less.
    void _size_receive_buffer(int socket, int peer_limit);
    /// Services up to `network_event_budget` ENet events without waiting.
    void _net_update();
    // Whether the network pump gives way to a step that fell due (once a step).
    bool _network_gives_way();
    /// Services ENet, then sleeps until the socket is readable, ENet's timed work is due or
    /// the game loop wakes it after a tick; completes when the server stops.
    asio::awaitable<void> _network_loop();
    /// Whether the ENet host has any peer that is not disconnected.
    bool _host_has_peers() const;
    /// Drops every joiner past its join deadline; at most once a quarter second of join_now().
    void _expire_stalled_joins();
    /// Peers of `peer`'s address, `peer` not counted, that hold a place and are not yet players.
    std::int64_t _joining_peers_of_address(const _ENetPeer* peer) const;
    /// Joiners one address may have at once: `max_joining_per_address`, or its default.
    std::int64_t _joining_per_address_limit() const;
    /// Lets the network loop send what a tick queued now instead of at its next wake.
    void _wake_network_loop();
    void _on_connect_sync(_ENetPeer* peer, std::uint32_t connect_data);
    void _configure_peer_throttle(_ENetPeer* peer);
    void _on_disconnect_sync(_ENetPeer* peer);
    void _announce_player_left(Connection& connection, Player& player);
    asio::awaitable<void> _on_receive_data(_ENetPeer* peer, std::vector<std::uint8_t> data);
    std::size_t _per_connection_packet_cap() const;
    PendingCounts& _pending_packet_counts();
    /// Queues one datagram of an in-game connection; past its share or a full queue it is
    /// carried to a later drain, and past PER_CONNECTION_PACKET_HOLD packets or
    /// PER_CONNECTION_CARRIED_BYTES carried bytes it is dropped (and counted). `found_in` is the
    /// connection table's revision when the caller found the connection under its peer, 0
    /// without that look-up. False when dropped.
    bool _queue_ingame_packet(std::shared_ptr<Connection> connection,
                              std::vector<std::uint8_t> data, std::uint64_t found_in = 0);
    /// Moves carried packets into the queue, oldest first, as far as each connection's share and
    /// the queue's bound allow.
    void _admit_carried_packets();
    /// Empties the queue and the carry with their counts: nothing queued is handled.
    void _discard_ingame_packets();
    /// Whether a queued packet's connection is still the table's entry for its peer.
    bool _still_connected(const PendingPacket& entry) const;
    asio::awaitable<void> _drain_ingame_packets();
    std::shared_ptr<Connection> get_connection(const _ENetPeer* peer) const;

    // --- game loop and mode events ------------------------------------------------------
    asio::awaitable<void> _game_loop();
    /// Queues one mode event; a full queue drops it and counts it. Never runs the hook.
    void queue_mode_event(ModeEvent event);
    /// The leave path of a departing player: settles its queued events, runs leave hooks.
    void _run_player_leave_hooks(const PlayerPtr& player);
    /// Runs one hook at once up to its first wait; a remainder continues as a connection task.
    void _drive_hook_now(std::string label, asio::awaitable<void> hook);
    asio::awaitable<void> _run_periodic_services();
    asio::awaitable<void> _process_respawns();
    void respawn_player(const PlayerPtr& player);
    void reset_round_runtime();

    // --- broadcast family ---------------------------------------------------------------
    void broadcast(std::span<const std::uint8_t> data, const Player* exclude = nullptr,
                   bool reliable = true, bool gameplay = true, bool record_mutation = true,
                   std::optional<int> known_player_id = std::nullopt);
    void broadcast_team(int team, std::span<const std::uint8_t> data);
    std::size_t broadcast_known_player_packet(std::span<const std::uint8_t> data, int player_id,
                                              bool reliable = true,
                                              const Player* exclude = nullptr);
    void broadcast_known_entity_packet(std::span<const std::uint8_t> data, int entity_id,
                                       bool reliable = true);
    void broadcast_create_entity(const MapEntity& entity);
    void broadcast_destroy_entity(int entity_id);
    void broadcast_change_entity_position(const MapEntity& entity);
    /// The turret's target (-1 for none), then its ammunition, as two ChangeEntity packets to
    /// every in-game connection.
    void broadcast_turret_properties(const RocketTurret& turret);
    void broadcast_set_score(const Team& team, std::optional<int> reason = std::nullopt);
    /// StateData for its own player to every in-game connection. The client re-initialises its
    /// scene on it, so nothing sends it during play; score changes go by broadcast_set_score.
    void broadcast_state_data();
    /// Free-form top-screen text, or ChatMessage of `chat_type` from the server.
    asio::awaitable<void> broadcast_message(std::string_view text,
                                            std::optional<int> chat_type = std::nullopt);
    asio::awaitable<void> broadcast_localised_message(std::string_view string_id,
                                                      std::vector<std::string> parameters = {},
                                                      bool localise_parameters = false,
                                                      bool override_previous = false);
    void _forget_departed_player_id(int player_id);

    // --- terrain catch-up journal (terrain_journal.cpp) ---------------------------------
    // From a joiner's map capture to its reveal every terrain change is journalled, and the
    // reveal replays what the joiner's snapshot lacks. Two streams: the cell journal, fed by the
    // world manager's mutation feed and replayed cell by cell in the canonical state, and the
    // packet journal of broadcast terrain packets, used while no feed is bound.
    using MapCell = std::array<int, 3>;
    // The packets that bring any client's copy of one cell to the canonical map, sent as one
    // actor id.
    using CanonicalPacketSource =
        std::function<std::vector<std::vector<std::uint8_t>>(const MapCell& cell, int actor_id)>;
    /// Subscribes the cell journal to the current world manager's mutation feed; nothing is
    /// subscribed while no canonical packet source exists. Replaces an earlier subscription.
    void _bind_world_mutation_journal();
    /// The feed listener: one committed cell change.
    void _record_canonical_map_mutation(int x, int y, int z, bool solid, std::uint32_t color,
                                        std::uint64_t topology_version);
    /// Journals one broadcast terrain packet while a joiner without a cell watermark loads.
    void _record_map_mutation(std::span<const std::uint8_t> data);
    // A place in the journals held for a shared map stream, so that every joiner served that
    // stream can be caught up from it; `lost` once an entry after it was evicted.
    struct MapJournalPin {
        std::int64_t packet_sequence = 0;
        std::optional<std::int64_t> cell_sequence;  // absent while no feed is bound
        bool lost = false;
    };
    /// Binds the connection to the terrain stream at its map capture (same loop turn, no wait
    /// in between), or at `at` for a snapshot captured earlier, and arms its air replay; the
    /// packet watermark.
    std::int64_t mark_map_snapshot_complete(Connection& connection,
                                            const MapJournalPin* at = nullptr);
    /// Holds both journals from their current sequences on, within their bound; the pin's id.
    std::uint64_t pin_map_journals();
    /// Lets go of a pin; an unknown id is ignored.
    void unpin_map_journals(std::uint64_t id);
    /// The pin with that id, or null.
    const MapJournalPin* map_journal_pin(std::uint64_t id) const;
    /// How many changes came after the pin.
    std::int64_t map_journal_pin_gap(const MapJournalPin& pin) const;
    /// One input frame's batch of the pre-snapshot air replay; true once finished or when
    /// never armed, false while the joiner must stay gated.
    bool replay_map_air_overrides(Connection& connection);
    /// Sends the joiner every terrain change after its snapshot; a joiner whose changes were
    /// evicted is refused (MapCatchupOverflow after the disconnect).
    void replay_map_mutations(Connection& connection);
    /// Before a reveal: true when the joiner's reveal may run in full this turn. A canonical
    /// catch-up larger than what is left of the turn's reveal budget, shared by every joiner,
    /// advances by that much instead and the joiner stays gated (false).
    bool pace_map_catchup(Connection& connection);
    /// Books reliable packets a reveal sent against the turn's reveal budget.
    void charge_reveal_budget(std::int64_t packets);
    /// Logs, disconnects with the data-error reason and throws MapCatchupOverflow.
    [[noreturn]] void _fail_map_catchup(Connection& connection);
    /// Drops the journal entries no loading connection needs.
    void _prune_map_mutations();
    /// A map change: both journals and sequences restart; every connection's watermarks, flags
    /// and cell lease are forgotten (its air lease is kept).
    void _reset_map_mutation_journals();
    /// The bound of each journal: max_map_mutation_journal, at least 64.
    std::size_t _map_mutation_journal_bound() const;

    std::int64_t _map_mutation_sequence = 0;
    std::deque<std::pair<std::int64_t, std::vector<std::uint8_t>>> _map_mutation_journal;
    std::int64_t _map_cell_sequence = 0;
    std::deque<std::pair<std::int64_t, MapCell>> _map_cell_journal;
    std::map<std::uint64_t, MapJournalPin> _map_journal_pins;
    std::uint64_t _next_map_journal_pin = 0;
    // The world manager the feed subscription was made on, and its token (none without one).
    // The pointer is compared only, never followed unless it is the current world manager.
    const world::WorldManager* _mutation_feed_world = nullptr;
    std::optional<std::uint64_t> _mutation_feed_token;
    // Raised at every binding; a listener of an earlier binding does nothing.
    std::uint64_t _mutation_feed_binding = 0;
    // The terrain repair's `canonical_packets`, bound at construction.
    CanonicalPacketSource canonical_packets;
    // The reveal budget: reliable packets all joiners' reveals may still hand to ENet in the
    // turn `_reveal_budget_turn`; below zero after a reveal that overdrew it.
    std::int64_t _reveal_budget_turn = -1;
    std::int64_t _reveal_budget_left = 0;
    // Reliable packets all reveals of one turn may hand to ENet (REVEAL_PACKETS_PER_TURN; tests
    // size their catch-ups by a smaller one).
    std::int64_t _reveal_packets_per_turn = REVEAL_PACKETS_PER_TURN;

    // --- blasts (src/server/combat/blast_application.cpp) ---------------------------------
    /// Every explosion: bot stimulus, terrain, then players and entities in range.
    void _apply_blast(double gx, double gy, double gz, double damage, double block_damage,
                      int kill_type, const PlayerPtr& thrower, const BlastOptions& options = {});
    /// The terrain half; true exactly when one native expanding Damage was broadcast.
    bool _apply_blast_terrain(double gx, double gy, double gz, double block_damage,
                              const PlayerPtr& thrower, int crater_radius = 1,
                              std::optional<int> damage_type = std::nullopt,
                              std::optional<int> causer_entity_id = std::nullopt);
    /// Whether terrain blocks the segment between the two points.
    bool _blocked_los(double x0, double y0, double z0, double x1, double y1, double z1) const;

    // --- projectile driver (src/server/combat/projectile_driver.cpp) ---------------------
    /// Starts a projectile from a validated oriented-item use; true when started.
    bool spawn_grenade(Player& player, const packets::UseOrientedItem& packet);
    /// Places and announces the visible entity of a projectile whose spec names one.
    void spawn_projectile_entity(const projectiles::ProjectilePtr& projectile, const Player* owner,
                                 const projectiles::Vec3& pos, const projectiles::Vec3& vel);
    /// The projectile stage of a tick.
    void _update_grenades(double dt);
    void _apply_drill_contact(const projectiles::DrillContact& event);
    void _deploy_launched_mine(const projectiles::ProjectileDeployment& event);
    void _explode_projectile(const projectiles::Explosion& ex);
    /// The snowball's voxel at the last free cell; true when placed.
    bool _place_block_cannon_impact(const projectiles::Explosion& ex, const PlayerPtr& thrower);

    // --- replication --------------------------------------------------------------------
    // Each delegates to the replication service, made on first use.
    /// WorldUpdate replication after a step: a broadcast when due, else urgent owner rows.
    void _broadcast_world_updates();
    /// Whether work that may as well run a tick later should: this step ends in a WorldUpdate
    /// broadcast, which is the heaviest send of the cadence, and the next one does not.
    bool defer_to_quiet_tick();
    /// Whether a gated joiner's reveal, asked for by its input frame in this tick's drain, waits
    /// for the next tick because this one ends in a broadcast. The next tick's drain reveals it
    /// without another frame; a reveal is held over one tick at most.
    bool _hold_reveal_for_quiet_tick(Connection& connection);
    /// Holds a gated joiner's reveal for the next tick's drain (for a reveal the turn's budget
    /// cut short, so it goes on by the server's clock and not by the joiner's next frame); true
    /// when held.
    bool _hold_reveal_for_next_tick(Connection& connection);
    /// Reveals the joiners held over the last tick, on the first tick without a broadcast; the
    /// drain runs it first.
    asio::awaitable<void> _reveal_held_joiners();
    /// One WorldUpdate of the live players and rocket turrets (see ReplicationService).
    packets::WorldUpdate build_world_update_packet(
        std::optional<int> exclude_player_id = std::nullopt,
        std::optional<std::int64_t> loop_count_override = std::nullopt,
        std::optional<int> local_player_id = std::nullopt);
    /// The serialised bytes of build_world_update_packet; the reveal's roster snapshot is
    /// build_world_update_data(joiner id).
    std::vector<std::uint8_t> build_world_update_data(
        std::optional<int> exclude_player_id = std::nullopt,
        std::optional<std::int64_t> loop_count_override = std::nullopt,
        std::optional<int> local_player_id = std::nullopt);
    /// Whether a player's own row may be refreshed (always).
    bool _self_world_update_is_safe(const Player& player);
    /// Hands one own-row sample to the parity telemetry when it exists.
    void _log_selfrow(const Player& player, std::int64_t stamp);
    std::unique_ptr<ReplicationService> replication;

    // --- fields -------------------------------------------------------------------------
    asio::any_io_executor executor;
    ServerConfig config;
    bool running = false;
    bool _stopping = false;
    bool _stopped = false;
    TaskSet _connection_tasks;
    _ENetHost* host = nullptr;
    // The network loop's sleep on the host's socket; released before the host is destroyed.
    NetworkWait _network_wait;
    // The step the network pump last gave way to: it gives way once a step, so a loop whose
    // steps overrun the budget still services the network between them.
    std::int64_t _network_yielded_step = -1;
    std::int64_t loop_count = 0;
    int tick_rate = 60;
    double tick_interval = 1.0 / 60.0;
    PlayerTable players;
    ConnectionTable connections;
    std::set<int> reserved_player_ids;
    EntityRegistry entity_registry;
    // The operator's plugins; made with the server, filled by start, never emptied.
    std::unique_ptr<plugins::PluginManager> plugin_manager;
    /// Loads the plugin folder's plugins unless plugin loading is off; never fails start.
    void _load_plugins();
    // Made with the server, never replaced.
    std::unique_ptr<CorpseLifecycle> corpse_lifecycle;
    // Made with the server, never replaced; get_combat_system also covers a server without one.
    std::unique_ptr<CombatSystem> combat;
    // Made with the server, never replaced (kept across map changes).
    std::unique_ptr<WorldMutationService> world_mutations;
    std::unique_ptr<ConstructionSafetyService> construction;
    std::unique_ptr<TerrainRepairService> terrain_repair;
    // Prefab placements and Map Creator prefab edits; made with the server, closed at stop.
    std::unique_ptr<PrefabActionService> prefab_actions;
    projectiles::ProjectileEngine projectile_engine;
    // Objective-airstrike targets whose siren already sounded ahead of the strike; shared by
    // every mode of this server.
    std::set<std::array<double, 3>> airstrike_warned_targets;
    // Placed deployables and oriented items; made with the server, never replaced.
    std::unique_ptr<DeployableActionService> deployable_actions;
    std::unique_ptr<OrientedActionService> oriented_actions;
    // Turret entity id to turret; written only by the controller, emptied by the round reset.
    std::map<int, RocketTurretPtr> rocket_turrets;
    std::unique_ptr<RocketTurretController> rocket_turret_controller;
    // Molotov fire and chemical goo; made with the server, never replaced.
    std::unique_ptr<FireController> fire_controller;
    std::unique_ptr<ChemicalGooController> goo_controller;
    // Riot-shield anchors by bearer id; made on first use.
    std::optional<RiotShieldLedger> _riot_shield_entities;
    std::map<int, int> _radar_station_counts;
    PendingQueue _pending_ingame_packets;
    // The drain's batch, kept between ticks so taking one allocates nothing.
    std::vector<PendingPacket> _drain_batch;
    PendingCounts _pending_ingame_counts;
    // Packets of connections past their share of the queue, oldest first, with each
    // connection's packets and bytes there; a connection with carried packets carries its new
    // ones behind them, so its packets keep their order.
    PendingQueue _carried_ingame_packets;
    std::vector<PendingPacket> _carry_batch;  // kept between drains, as _drain_batch is
    PendingCounts _carried_ingame_counts;
    PendingCounts _carried_ingame_bytes;
    // Joiners whose reveal waits for this tick's drain, at most one entry each.
    std::vector<std::weak_ptr<Connection>> _held_reveals;
    std::uint64_t _dropped_ingame_packets = 0;
    // The clock of the join deadlines, in seconds: monotonic when null; a test sets its own.
    double (*join_clock)() = nullptr;
    double join_now() const { return join_clock != nullptr ? join_clock() : monotonic_seconds(); }
    double _next_join_sweep = 0.0;
    // Each peer's datagram and command rates, judged in the intercept.
    PeerRateGate _peer_rates;
    // What ENet may hold undelivered for each peer, judged in the intercept.
    HeldPacketBook _held_packets;
    // Peers the intercept found at fault, disconnected once ENet returns.
    std::vector<std::pair<_ENetPeer*, PeerFault>> _faulty_peers;
    // Ages of the peers ENet is still connecting, judged at each CONNECT datagram.
    HalfOpenPeers _half_open_peers;
    double _next_peer_sweep = 0.0;
    TelemetryService* telemetry = nullptr;
    RuntimeMetrics* metrics = nullptr;
    RoundLifecycle round_lifecycle;
    SimulationRuntime simulation_runtime;
    std::deque<ModeEvent> _mode_events;
    // TEAM1 then TEAM2.
    std::map<int, Team> teams;
    std::unique_ptr<world::WorldManager> world_manager;
    // The current world's shared full map stream; made with the server, never replaced.
    std::unique_ptr<MapStreamService> map_stream;
    // The joiners' map streams under way, fed by the network pump.
    MapFeeds map_feeds;
    // The map's crates and static lights; made with the server, never replaced.
    std::unique_ptr<MapResourceService> map_resources;
    std::optional<RgbColor> fog_color_override;
    std::unique_ptr<BaseMode> mode;
    // What spawn selection remembers of this mode instance on this map; made on first use.
    std::optional<spawn_selection::SpawnIntel> _spawn_intel;
    // Map and mode changes and same-map restarts; made with the server, never replaced.
    std::unique_ptr<MatchTransitionService> match_transition;
    // The bot director; null while bots are off. Made by start (or the bots command), closed
    // and dropped by stop.
    std::unique_ptr<bots::BotDirector> bots;
    /// Creates, stores and starts a director unless one exists; a director that fails to start
    /// is closed and dropped, and the failure rethrown for the caller to report.
    asio::awaitable<bots::BotDirector*> _start_bot_director(std::optional<int> initial_count);
    // The mid-match team balancer; made with the server, never replaced.
    std::unique_ptr<TeamBalancer> team_balance;
    // Bot difficulty that follows the humans' fortunes; made with the server, never replaced.
    std::unique_ptr<bots::BotSkillBalancer> bot_skill_balance;
    // What bots hear (accepted shots, explosions); made with the server, kept for the whole run,
    // so sounds are recorded whether or not a director listens.
    std::unique_ptr<bots::BotStimulusBus> bot_stimuli;
    // The ban list (read from bans_path) and the vote ballots; made with the server.
    std::unique_ptr<BanManager> ban_manager;
    std::unique_ptr<VoteManager> vote_manager;
    AdminLoginState admin_logins;
    // The anti-cheat suspicion report's tracks and archive; made on first use.
    std::optional<AnticheatReportState> _anticheat_report_state;
    // Physics parity telemetry; made with the server, closed at stop.
    std::unique_ptr<DebugParityManager> debug_parity;
    // The escape watch's state, made by its first pass and replaced under a new mode.
    std::unique_ptr<escape_watch::EscapeWatchState> _escape_watch;
    // The join password gate, made on first use; its lockout table outlives configuration
    // changes.
    std::optional<JoinPasswordGate> join_password_gate;
    // Server-browser queries and LAN probes on the game port; made with the server.
    std::unique_ptr<A2SHandler> a2s_handler;
    // The Steam master listing through its helper; made with the server, closed at stop.
    std::unique_ptr<SteamMasterService> steam_master;
    // Steam relay hosting through the relay helper; made with the server, closed at stop.
    std::unique_ptr<VelmoraMasterService> velmora_master;
    std::unique_ptr<SteamP2PService> steam_p2p;

    // --- presentation state -------------------------------------------------------------
    // The music family most recently switched to on every client; none at start and after a
    // broadcast stop.
    std::optional<std::string> audio_music_family;
    // This round's award rows went out; the two GameStats as built, kept for joiners.
    bool _game_stats_sent = false;
    std::vector<std::vector<std::uint8_t>> _game_stats_packets;
    // Billboards and team rule changes to replay; made on first use, dropped at a map change.
    std::optional<hud::HudState> _hud_packets_state;
    // The objective presence test's idle book, by player id; one entry per id.
    std::map<int, ObjectiveIdleEntry> _objective_idle;

  private:
    static int _intercept(_ENetHost* host, _ENetEvent* event);
    /// Whether ENet may parse the datagram the host just received (decompressed in place when
    /// it was compressed); false drops it.
    bool _admit_peer_datagram();
    /// The commands of the datagram the host just received under `header`, decompressed in
    /// place when it was compressed; none when it does not decompress.
    std::optional<std::span<const std::uint8_t>> _datagram_commands(const DatagramHeader& header);
    /// Before ENet reads a datagram of no peer: a CONNECT finds a free slot, whatever half-open
    /// peers a spoofer made. False for a CONNECT ENet is not to read: a repeat of one whose
    /// client was told it is over.
    bool _make_room_for_connect(const DatagramHeader& header);
    // Counts and logs a half-open peer given up; tells its client, at its next datagram, that
    // the connect ended.
    void _note_given_up(const GivenUpPeer& gone, const char* why);
    void _tell_given_up(const GivenUpPeer& gone);
    /// Notes `peer` for a disconnect once ENet returns (once per peer).
    void _mark_faulty_peer(_ENetPeer* peer, PeerFault fault);
    /// Disconnects the peers the intercept found at fault.
    void _drop_faulty_peers();
    /// A few times a second: gives up half-open peers past their time, and ends the connections
    /// whose peers ENet will end no more.
    void _sweep_peers();
    void _retire_network();
    // Ends the sleeps of the network and game loops, so they see `running` cleared at once.
    void _wake_loops();

    std::unique_ptr<TelemetryService> own_telemetry_;
    bool stop_running_ = false;
};

}  // namespace kelvarn

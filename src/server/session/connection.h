#pragma once

// One client on one ENet peer, from connect to disconnect: the transport side. Outbound bodies
// are framed (a framing byte, then literal runs) and queued on channel 0 with their reliability;
// inbound datagrams are unframed, LZF-decoded and unmasked with the client's session ticket and
// handed to the connection's packet route. Reliable sends are numbered until ENet frees them
// (acknowledged or reset), which lets replication hold back snapshot rows. Event-loop thread
// only. The server object owns every connection; a connection holds a plain reference back.

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/base/log_rate_limit.h"
#include "server/data/flight_profile.h"
#include "server/players/class_selection.h"
#include "server/session/decode_budget.h"
#include "server/session/entity_id_set.h"
#include "server/session/lzf.h"
#include "server/session/reliable_ledger.h"
#include "server/session/snapshot_row_holds.h"
#include "shared/packets/byte_codec.h"

struct _ENetPeer;
struct _ENetPacket;

namespace kelvarn {

class KelvarnServer;
struct MapStream;
class Player;
class JoinPasswordChallenge;
struct ServerConfig;

// Framing bytes: the default; StateData and the map transfer (inbound: an LZF stream follows);
// MapSyncStart.
inline constexpr std::uint8_t PACKET_PREFIX = 48;
inline constexpr std::uint8_t PACKET_PREFIX_LZF = 49;
inline constexpr std::uint8_t PACKET_PREFIX_MAP_SYNC_START = 50;
// Disconnect reason of a server stop.
inline constexpr std::uint32_t DISCONNECT_SHUTDOWN = 0;
// Disconnect reason of a map rollover reload.
inline constexpr std::uint32_t DISCONNECT_MATCH_ENDED = 18;

// Largest datagram ENet reassembles for the server: an LZF stream of the framing limit, with
// room to spare.
inline constexpr std::size_t MAX_INBOUND_PACKET_BYTES = 2 * 1024 * 1024;

// Send limits.
inline constexpr std::int64_t ENET_DEFAULT_MTU = 1400;
inline constexpr std::int64_t ENET_FRAGMENT_OVERHEAD = 28;
inline constexpr std::int64_t UNFRAGMENTED_WIRE_LIMIT_FLOOR = 64;

// Reliable packets that create what a snapshot row describes: CreatePlayer (the player id in
// body byte 1) and CreateEntity (the signed 16-bit entity id in body bytes 1 and 2).
inline constexpr std::uint8_t SNAPSHOT_LIFECYCLE_PACKET_ID = 5;
inline constexpr std::uint8_t SNAPSHOT_ENTITY_PACKET_ID = 21;
inline constexpr std::int64_t SNAPSHOT_HOLD_TIMEOUT_TICKS = 120;
inline constexpr std::int64_t RELIABLE_TRACK_TIMEOUT_TICKS = 600;
inline constexpr std::size_t RELIABLE_TRACK_LIMIT = 8192;
// Reliable commands one peer has inside ENet, queued or awaiting their acknowledgement, before
// later packets wait in the connection's outbox (the map stream's window); and the outbox's
// bound.
inline constexpr std::uint32_t ENET_RELIABLE_COMMAND_LIMIT = 256;
inline constexpr std::size_t OUTBOX_LIMIT = 65536;
// Bytes the outbox may hold: above the Map Creator's source-map stream of a large project and
// an 8 MiB preview together. A peer that lets more pile up reads slower than it asks and is
// dropped with the time-out reason; reliable packets cannot be thrown away without breaking
// the client's copy of the game.
inline constexpr std::size_t OUTBOX_BYTE_LIMIT = std::size_t{64} << 20;

// The join-password packets; their bytes are credentials.
inline constexpr std::uint8_t PASSWORD_PACKET_ID = 111;
inline constexpr std::uint8_t PASSWORD_PROVIDED_PACKET_ID = 113;

inline constexpr int WIRE_TEAM_SPECTATOR = 0;
inline constexpr int WIRE_TEAM_NEUTRAL = 1;
inline constexpr int DEFAULT_WIRE_TEAM = 2;

// Names one life of one player object: (roster identity, replication generation).
struct PlayerLifeToken {
    std::uint64_t identity = 0;  // the player's roster_identity
    std::int64_t generation = 0;
    bool operator==(const PlayerLifeToken&) const = default;
};

// How long the join waits for a client's answer packet, in seconds.
inline constexpr double JOIN_WAIT_TIMEOUT = 5.0;
// A repeated session ticket restarts the handshake at most this often, in seconds.
inline constexpr double TICKET_REPEAT_INTERVAL = 5.0;
// How long a peer the server dropped may leave its disconnect unacknowledged before ENet frees
// its slot, in milliseconds.
inline constexpr std::uint32_t DROPPED_PEER_TIMEOUT_MS = 3000;
// How long a disconnect waits for the peer to acknowledge what was sent before it, in
// milliseconds; past it the rest is dropped and the disconnect goes out alone.
inline constexpr std::uint32_t DISCONNECT_DELIVERY_MS = 2000;

/// Wire bytes of an n-byte body: 1 + n + ceil(n / 32), n taken as at least 0.
std::int64_t framed_wire_size(std::int64_t payload_length);
/// The longest body whose framed size fits `wire_limit`; 0 when not one byte fits.
std::int64_t max_unframed_payload(std::int64_t wire_limit);
/// Whether one complete body may be handed to the transport: never empty, never id 3 or 65,
/// and the cosmetic envelope (240) only to a capable client, well-formed and at most 8192 bytes.
bool outbound_packet_is_safe(std::span<const std::uint8_t> data, bool cosmetic_capable = false);
/// Whether a disconnect reason counts as a kick.
bool is_kick_reason(std::uint32_t reason);

/// Spectator and the two playing teams pass; any other team goes on the wire as 2.
int internal_team_to_wire(int team);
/// 0, 2 and 3 pass; any other wire team has no internal form.
std::optional<int> wire_team_to_internal(int team);
/// True for the spectator and neutral wire teams.
bool is_non_playable_wire_team(int team);

/// The body of one inbound datagram: none when it is shorter than 2 bytes; the LZF-decoded rest
/// behind framing byte 49 (ValueError for a malformed stream, LzfLimitExceeded for one that
/// decodes to more than `max_output` bytes); else the plain rest.
std::optional<std::vector<std::uint8_t>> unframe_inbound(
    std::span<const std::uint8_t> datagram, std::int64_t max_output = LZF_MAX_OUTPUT_SIZE);
/// The host part of a peer's address (no port), or "unknown".
std::string peer_host_text(const _ENetPeer* peer);
/// "host:port" of a peer, or "unknown".
std::string peer_address_text(const _ENetPeer* peer);

/// `body` with byte i XORed with key byte (i mod key length); unchanged for an empty key.
/// `prefix` followed by the body as LZF literal runs: a packet's form on the wire.
std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> data, std::uint8_t prefix);
std::vector<std::uint8_t> apply_session_key(std::span<const std::uint8_t> body,
                                            std::span<const std::uint8_t> key);

// The ENet packets of one framed snapshot part within one broadcast, one for each way a part
// is queued: made at the part's first recipient and queued to every other, so a part that many
// peers get is copied, marked raw and freed once. A packet no peer took dies with this object.
class SharedSnapshotPackets {
  public:
    SharedSnapshotPackets() = default;
    ~SharedSnapshotPackets();
    SharedSnapshotPackets(const SharedSnapshotPackets&) = delete;
    SharedSnapshotPackets& operator=(const SharedSnapshotPackets&) = delete;

    /// The packet of `framed` with the ENet `flags`, made (and marked raw) on first use; null
    /// when ENet cannot make it.
    _ENetPacket* get(std::span<const std::uint8_t> framed, std::uint32_t flags);

  private:
    // Snapshot parts go out with one of three flag sets: plain, unsequenced, fragments. Each
    // packet holds a reference of ours, so a flush in the middle of the broadcast that sends
    // it to every peer so far cannot free it before the later recipients are queued.
    std::array<_ENetPacket*, 3> packets_{};
    std::array<std::uint32_t, 3> flags_{};
};

// One broadcast body, framed once at its first recipient for all of them. A reliable send gives
// every recipient an ENet packet of its own, because that packet's release is the recipient's
// acknowledgement, but each points into these bytes instead of copying them; an unreliable send
// queues one packet to every recipient. What depends on the bytes alone (their safety, their
// snapshot row, whether they are traced) is judged once here for all recipients: a volley sends
// thousands of copies of a few bodies in one tick. The recipients are one server's connections.
// `data` must outlive this object.
class SharedFrame {
  public:
    explicit SharedFrame(std::span<const std::uint8_t> data);
    ~SharedFrame();
    SharedFrame(const SharedFrame&) = delete;
    SharedFrame& operator=(const SharedFrame&) = delete;

    std::span<const std::uint8_t> data() const { return data_; }
    /// The framed bytes (`frame_packet(data, PACKET_PREFIX)`), made on first use.
    const std::shared_ptr<const std::vector<std::uint8_t>>& framed() {
        if (!framed_) _frame();
        return framed_;
    }
    /// The one unreliable packet of the framed bytes, made on first use; null when ENet cannot
    /// make it.
    _ENetPacket* unreliable_packet();
    /// outbound_packet_is_safe(data, cosmetic_capable), judged once.
    bool safe_for(bool cosmetic_capable) const {
        return safe_if_capable_ && (cosmetic_capable || !needs_capability_);
    }
    /// Whether only a cosmetic-capable connection may get the body.
    bool needs_cosmetic_capability() const { return needs_capability_; }

  private:
    friend class Connection;

    void _frame();

    std::span<const std::uint8_t> data_;
    std::shared_ptr<const std::vector<std::uint8_t>> framed_;
    // The same bytes as each reliable copy's release record holds them.
    std::shared_ptr<const void> keep_;
    // Holds a reference of ours, so a flush between recipients cannot free it.
    _ENetPacket* unreliable_ = nullptr;
    bool safe_if_capable_ = false;
    bool needs_capability_ = false;
    // The snapshot row a reliable send of the body holds back; none for most bodies.
    std::optional<SnapshotRowKey> row_key_;
    // Whether the server traces the body's sends, asked at the first recipient.
    std::optional<bool> traced_;
};

class Connection {
  public:
    // Where a decoded inbound body goes; the join handshake and the in-game dispatcher install
    // theirs. Empty: the body is dropped.
    using Route = std::function<asio::awaitable<void>(Connection&, std::vector<std::uint8_t>)>;

    Connection(KelvarnServer& server, _ENetPeer* peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Called once the server admitted the peer, with its connect data.
    void on_connect(std::uint32_t connect_data);
    /// Handles one received datagram (framing byte included): unframes, unmasks, traces and
    /// hands the body to `route`. A malformed LZF body disconnects with the data-error reason.
    asio::awaitable<void> on_receive(std::vector<std::uint8_t> data);
    /// The peer is gone: advances the join epoch and forgets the player and the peer.
    void on_disconnect();
    /// Reveals the world to this gated joiner and lets it into the game scene (greeting and
    /// rebalance notice); false while the reveal needs more turns (it is then held for the next
    /// tick) or failed (logged).
    bool reveal_and_enter_game();
    /// The reveal held over a broadcast tick or a spent turn, then the input frame that asked
    /// for it.
    asio::awaitable<void> reveal_held_over();
    /// Server stop: advances the join epoch, leaves the game scene and forgets the player
    /// without touching ENet.
    void retire_for_server_shutdown();
    /// Moves packets waiting in the outbox to ENet while the peer has room for their reliable
    /// commands; the network pump calls it for every connection before each service.
    void pump_outbox() {
        if (_delivery_deadline) _check_delivery_deadline();
        if (!_outbox.empty()) _pump_outbox();
    }
    /// Packets waiting behind ENet's queue for this peer, and their bytes.
    std::size_t outbox_size() const { return _outbox.size(); }
    std::size_t outbox_bytes() const { return _outbox_bytes; }
    /// The outbox's byte bound (OUTBOX_BYTE_LIMIT); a test may lower it.
    std::size_t outbox_byte_limit = OUTBOX_BYTE_LIMIT;
    /// Reliable commands of this connection's packets that ENet holds, queued or unacknowledged.
    std::uint32_t reliable_commands_in_enet() const { return _reliable_commands_in_enet; }

    /// Frames one body (id byte first) behind `prefix` and queues it on channel 0: reliable,
    /// sequenced unreliable, or unsequenced (which overrides reliable). A snapshot part too big
    /// for one ENet command goes as an unreliable fragment. Nothing while the server stops or
    /// without a peer; an unsafe body is refused with an error line.
    void send(std::span<const std::uint8_t> data, bool reliable = true,
              std::uint8_t prefix = PACKET_PREFIX, bool unsequenced = false, bool snapshot = false);
    /// What send() does with the default prefix, for a body whose framed form
    /// (`frame_packet(data, PACKET_PREFIX)`) the caller already made: a broadcast frames once
    /// for all its recipients.
    void send_preframed(std::span<const std::uint8_t> data, std::span<const std::uint8_t> framed,
                        bool reliable = true);
    /// What send_preframed() does with `frame`'s body, sharing its framed bytes (and, unreliable,
    /// its packet) with the broadcast's other recipients: the same bytes go on the wire.
    void send_shared(SharedFrame& frame, bool reliable = true);
    /// Queues reliably one packet framed in advance (prefix byte first) by pointing into bytes
    /// that `keep` keeps alive, so many connections share one copy (the map stream's chunks).
    /// Nothing while the server stops or without a peer.
    void send_framed(std::span<const std::uint8_t> framed, std::shared_ptr<const void> keep);
    /// One WorldUpdate part; never reliable.
    void send_snapshot(std::span<const std::uint8_t> data, bool unsequenced = true);
    /// The same for a part whose framed form (`frame_packet(data, PACKET_PREFIX)`) the caller
    /// already made, so parts that many peers share are framed once.
    void send_framed_snapshot(std::span<const std::uint8_t> data,
                              std::span<const std::uint8_t> framed, bool unsequenced = true);
    /// The same, queuing the packet `shared` holds for the part: what goes on the wire is the
    /// same as with a packet of its own.
    void send_framed_snapshot(std::span<const std::uint8_t> data,
                              std::span<const std::uint8_t> framed, bool unsequenced,
                              SharedSnapshotPackets& shared);
    /// The largest wire size ENet sends to this peer as one command.
    std::int64_t unfragmented_wire_limit() const;
    /// The largest body that frames within unfragmented_wire_limit().
    std::int64_t snapshot_payload_limit() const;
    /// Whether a reliable packet numbered `index` or lower may still be unacknowledged; prunes
    /// the expired entries it passes.
    bool reliable_unacked_through(std::int64_t index);
    /// The rows this peer may not receive in an unsequenced snapshot yet, in key order; prunes
    /// lapsed holds. Valid until the next hold or release.
    const std::vector<SnapshotRowKey>& held_snapshot_rows();
    /// Withholds `key`'s row from unsequenced snapshots under `token` until tick `expiry`.
    void hold_snapshot_row(const SnapshotRowKey& key, std::uint64_t token, std::int64_t expiry);
    /// Ends the session with a retail reason (graceful ENet disconnect with the reason as data,
    /// except while the server stops) and advances the join epoch; may run more than once. What
    /// was sent before still arrives: the disconnect follows once the peer has acknowledged it,
    /// or after DISCONNECT_DELIVERY_MS without it, and a silent peer is freed within
    /// DROPPED_PEER_TIMEOUT_MS.
    void disconnect(std::uint32_t reason = DISCONNECT_SHUTDOWN);
    /// Ends a session the client abused: disconnects with `reason` at once, dropping what still
    /// waits for it, takes no more of its packets, and lets ENet free the slot soon even when the
    /// peer never acknowledges.
    void drop(std::uint32_t reason);
    /// Charges the decode budget for one packet the pump took from ENet, queued or not; false,
    /// with the client dropped, when the budget is spent (or the connection already closed).
    bool charge_taken_packet();
    /// Drops the client for spending its decode budget, with the budget's line.
    void drop_over_budget();
    /// One body unmasked with the session key.
    std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> data) const;
    /// Answers one ClockSync with the server's tick counter, unsequenced.
    void send_clock_sync_response(std::int32_t client_time);

    // --- join side (join_handshake.cpp, map_transfer.cpp) --------------------------------
    /// The route on_connect installs: _route_received.
    static Route received_route();
    /// The pre-join route: waiters first, then (no player bound) the pre-join dispatcher.
    asio::awaitable<void> _route_received(std::vector<std::uint8_t> body);
    /// The pre-join dispatcher: one packet of a client without a player.
    asio::awaitable<void> handle_pre_join_packet(std::vector<std::uint8_t> data);
    /// The next body (id byte first) with `packet_id` from this client; none after `timeout`
    /// seconds. A newer wait for the same id replaces this one, which then gives none.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> wait_for_body(
        std::uint8_t packet_id, double timeout = JOIN_WAIT_TIMEOUT);
    /// The next `Packet` from this client, decoded; none after `timeout` seconds or when its
    /// body does not decode.
    template <class Packet>
    asio::awaitable<std::optional<Packet>> wait_for(double timeout = JOIN_WAIT_TIMEOUT);
    /// The loader handshake: slot claim, InitialInfo, map, StateData, sky and roster; true when
    /// everything up to the roster went out.
    asio::awaitable<bool> send_connection_data(bool require_map_validation = false);
    /// Claims the lowest free player id for this client (kept once held); false after refusing
    /// a full server with ERROR_FULL.
    asio::awaitable<bool> _claim_player_slot();
    /// Sends InitialInfo, with the flight-profile bytes for a capable client.
    void send_info();
    /// Sends StateData for `player_id` (-1: none) and marks it sent.
    void send_state_data(int player_id = -1);
    /// Sends the map's sky (or the configured default).
    void send_skybox();
    /// Sends CreatePlayer and SetColor for every listed player but `new_player`.
    void send_existing_players(const Player* new_player = nullptr);
    /// The map transfer: checksum exchange, then the full or delta map-sync stream; true when
    /// MapSyncEnd went out.
    asio::awaitable<bool> send_map_data(bool require_validation = false);
    /// MapSyncStart, the stream's chunk packets and MapSyncEnd, and nothing else to this
    /// connection in between; sets `map_sent`. False, with nothing more sent, when `current`
    /// fails after a pause of the feed (a newer handshake, a new world or map, a stop) or the
    /// peer left before the end went out.
    asio::awaitable<bool> send_map_stream(std::shared_ptr<const MapStream> stream,
                                          std::uint32_t server_crc, const char* mode,
                                          std::function<bool()> current);

    /// Whether the client may get connection data (an open gate clears it).
    bool _join_password_cleared();
    /// Asks for the join password once (refusing a locked-out host).
    void _ask_join_password();
    /// Judges one Password or PasswordProvided body (`reader` after the id byte).
    asio::awaitable<void> _on_join_password(packets::ByteReader& reader);
    /// Cancels a running password time-out.
    void _cancel_join_password_timer();

    /// Arms a scene transition: a handshake in flight abandons; NewPlayerConnection is ignored.
    void arm_scene_transition();
    /// Marks an armed transition ready once the client shows its loading menu.
    void note_scene_transition_menu(bool menu);
    /// Waits up to `timeout` seconds for an armed transition; false when none is armed.
    asio::awaitable<bool> wait_for_scene_transition(double timeout);
    /// Whether a scene transition is armed (the client reloads its scene for a map change).
    bool scene_transition_armed() const { return _scene_transition_ready != nullptr; }
    /// Forgets the scene: waiters, reservation, join flags, ledgers. The player must already be
    /// detached (std::logic_error otherwise).
    void reset_for_scene_reload();
    /// Resets and runs the loader handshake again, map validation required.
    asio::awaitable<bool> reload_scene();

    KelvarnServer& server() const { return *server_; }
    _ENetPeer* peer() const { return peer_; }
    /// "host:port" of the peer, or "unknown".
    const std::string& address() const { return address_; }
    /// The peer's host without the port, or "unknown".
    const std::string& host() const { return host_; }
    /// The source of the log lines this client causes.
    LogSource log_source() const { return {address_, host_}; }
    /// Whether the session ticket arrived (the decode budget is the session's from then on).
    bool ticket_received() const { return ticket_received_; }

    // --- transport state ----------------------------------------------------------------
    Route route;
    // The ticket bytes of the client's SteamSessionTicket; absent until one was decoded.
    std::optional<std::vector<std::uint8_t>> steam_key;
    // How many reliable packets were numbered; the number of the latest.
    std::int64_t reliable_send_index = 0;
    // Numbered reliable packets not yet freed by ENet, to their expiry tick; ascending.
    ReliableLedger _reliable_unacked{RELIABLE_TRACK_LIMIT};
    // Rows withheld from unsequenced snapshots until their creating packet is acknowledged.
    SnapshotRowHolds snapshot_row_holds;
    // The kick statistic was already taken for this connection.
    bool _kick_recorded = false;
    // The join epoch: work that waits inside a join abandons when it changed meanwhile.
    std::uint64_t _map_sync_generation = 0;
    // Decoded inbound bytes this client may still take; see decode_budget.h.
    DecodeBudget decode_budget;
    // Session tickets ignored because they came sooner than TICKET_REPEAT_INTERVAL after the
    // one that last started the handshake.
    std::int64_t repeated_tickets = 0;

    // --- session state ------------------------------------------------------------------
    // The bound player (from admission on), or none.
    std::shared_ptr<Player> player;
    // Once a player was bound: a player carried through a map change has none while it reloads,
    // and is no joiner then.
    bool admitted = false;
    // When the network pump first found the peer out of ENet's connected states.
    std::optional<double> peer_left_connected_at;
    // True once the client has entered the game scene.
    bool in_game = false;
    // While set, this connection's packets go out without the range coder: a reveal's
    // thousands of catch-up packets made it most of a join wave's network time.
    bool send_uncoded = false;
    // The reason of a disconnect the server started; none otherwise.
    std::optional<std::uint32_t> disconnect_reason;
    // Player id to the life the client was told about; its keys are exactly the ids it knows.
    std::map<int, PlayerLifeToken> known_player_lives;
    // Player id to the life whose death the client was told about.
    std::map<int, PlayerLifeToken> known_player_deaths;
    // Player id to the corpse identity of the last silent corpse clean-up sent.
    std::map<int, PlayerLifeToken> known_corpse_cleanups;
    // Entity ids the client was sent CreateEntity for and not yet DestroyEntity.
    EntityIdSet known_entity_ids;
    bool join_audio_sent = false;
    // The tick this gated joiner's reveal was held over (a broadcast tick, or one whose reveal
    // budget ran out), none once it ran, and the input frame it goes on with once revealed.
    std::optional<std::int64_t> reveal_held_turn;
    std::vector<std::uint8_t> reveal_held_frame;

    // --- join state -----------------------------------------------------------------------
    // The player id the slot claim promised this client; also in the server's reserved ids.
    std::optional<int> reserved_player_id;
    // When this joiner, timed from its first session ticket (or from a reload the server
    // started) on the server's join clock, is dropped unless it is in the game, admitted, or in
    // menus its idle clock bounds; none once it is in the game. A map still coming in pushes it
    // on, up to `join_deadline_limit_at` (the deadline's length again).
    std::optional<double> join_deadline_at;
    double join_deadline_limit_at = 0.0;
    // Its map and state went out and the client waits in its team and class menus, where the
    // player may read as long as an idle player in the game may stand: seconds spent there by
    // the once-a-second conduct pass, and whether the idle warning went out.
    bool in_selection_menus = false;
    double selection_idle_seconds = 0.0;
    bool selection_warned = false;
    // The menus' clock started in this scene; only a reload the server starts clears it.
    bool selection_clock_started = false;
    // The join password steps; made at the first ticket.
    std::unique_ptr<JoinPasswordChallenge> join_password;
    bool map_sent = false;
    bool state_sent = false;
    // An admission is running.
    bool _joining = false;
    // The negotiated flight profile; the retail one until a ticket says otherwise.
    flight::FlightProfile flight_profile = flight::RETAIL_FLIGHT();
    // The ticket carried a flight-capability trailer of version 1 or 2.
    bool flight_profile_capable = false;
    int flight_capability = 0;
    // The class choice of a pre-join SetClassLoadout, and its parts.
    std::optional<ClassSelection> pending_selection;
    std::optional<int> pending_class_id;
    std::vector<int> pending_loadout;
    std::vector<std::string> pending_prefabs;
    std::vector<int> pending_ugc_tools;
    // The client's last ClientInMenu state.
    std::optional<bool> in_menu;
    bool _join_greeting_sent = false;

    // --- admission (admission.h) --------------------------------------------------------
    // The join balance moved this joiner; cleared when the TEAM_FULL notice goes out.
    bool _join_rebalanced = false;
    // The life of a joiner admitted dead.
    std::optional<PlayerLifeToken> join_death_token;

    // --- WorldUpdate delivery ---------------------------------------------------------------
    // Loop count of the newest observer snapshot sent to this client; none before the first.
    std::optional<std::int64_t> _wu_observer_loop;
    // The last observer part went out ordered rather than unsequenced.
    bool _wu_observer_sequenced = false;
    // reliable_send_index at that ordered send: while a reliable packet numbered up to here is
    // unacknowledged, the ordered part may still be held back at the receiver.
    std::int64_t _wu_ordered_barrier = 0;

    // --- terrain catch-up -------------------------------------------------------------------
    // The cell batch one canonical replay brings the client to; it outlives a failed send so
    // the next attempt resumes at the cell that was being sent.
    struct MapCellReplayLease {
        std::int64_t target_sequence = 0;
        std::vector<std::array<int, 3>> cells;  // (x, y, z), in order of first change
        std::size_t next_index = 0;             // the first cell not yet sent
    };
    // One map column with cells made air since load: bit z % 64 of word z / 64 marks cell z.
    struct MapAirColumn {
        int x = 0;
        int y = 0;
        std::array<std::uint64_t, 4> mask{};
    };
    // The cursor of the pre-snapshot air replay, kept across input frames.
    struct MapAirReplayLease {
        std::vector<MapAirColumn> columns;  // ascending (x, y)
        std::size_t column_index = 0;       // the next column to load
        int current_x = 0;
        int current_y = 0;
        std::array<std::uint64_t, 4> remaining_mask{};  // bits of the current column not sent
    };
    // Packet sequence the client's map snapshot represents; none before the snapshot.
    std::optional<std::int64_t> map_mutation_watermark;
    // A packet-journal entry this client still needed was evicted.
    bool map_mutation_overflow = false;
    // Cell sequence the snapshot represents; none when no mutation feed was bound.
    std::optional<std::int64_t> map_cell_watermark;
    // A cell-journal entry this client still needed was evicted.
    bool map_cell_overflow = false;
    std::optional<MapCellReplayLease> map_cell_replay;
    std::optional<MapAirReplayLease> map_air_replay;

  private:
    struct ReliableRelease;
    struct ReleaseHome;
    struct Waiter;
    struct SceneEvent;
    struct TicketDeadline;

    // Where _route_received sends a body: taken by a waiter or stopped here, or on to the
    // in-game or the pre-join dispatcher.
    enum class RouteStep { taken, in_game, pre_join };
    // The steps of _route_received before the dispatch, which never wait.
    RouteStep _route_step(std::vector<std::uint8_t>& body);
    // Moves what pump_outbox() found waiting.
    void _pump_outbox();
    // The common end of disconnect() and drop(): `deliver` lets what was sent before arrive.
    void _end_session(std::uint32_t reason, bool deliver);
    // Sends the disconnect of a peer that has not acknowledged its last packets in time.
    void _check_delivery_deadline();

    void _start_ticket_deadline();
    void _ticket_deadline_passed();
    void _cancel_ticket_deadline();
    // Sets the join deadline and its limit from now on the join clock.
    void _start_join_deadline();
    // Unframes `data` into `body` within the decode budget (taking the plain rest from `data`);
    // false when that dropped the client.
    bool _decode_inbound(std::vector<std::uint8_t>& data,
                         std::optional<std::vector<std::uint8_t>>& body);

    asio::awaitable<void> _dispatch_pre_join(std::vector<std::uint8_t> data);
    asio::awaitable<void> _on_session_ticket(std::span<const std::uint8_t> body);
    asio::awaitable<void> _continue_join();
    asio::awaitable<void> _on_new_player_connection(std::vector<std::uint8_t> body);
    void _release_reservation();
    void _detach_player();
    static void _release_packet(_ENetPacket* packet);

    std::int64_t now_tick() const;
    bool trace_enabled(int packet_id) const;
    // Numbers a reliable packet and gives it the release action, holding `key`'s row until
    // then; `keep` keeps the bytes a packet without its own copy points into. The packet was
    // made by enet_memory with sizeof(ReliableRelease) extra bytes for the record.
    void track_reliable(_ENetPacket* packet, std::optional<SnapshotRowKey> key,
                        const std::shared_ptr<const void>& keep = {});
    void release_reliable(const ReliableRelease& release);
    void trace_send(std::span<const std::uint8_t> data, std::span<const std::uint8_t> framed);
    // Whether `data` may go out now: not while stopping, not without a peer, never unsafe.
    bool may_send(std::span<const std::uint8_t> data) const;
    // Whether this client may get the cosmetic envelope.
    bool _cosmetic_capable() const;
    // The error line of a body refused as unsafe.
    static void _log_unsafe(std::span<const std::uint8_t> data);
    // The ENet flags of a framed body queued as `send` describes.
    std::uint32_t _send_flags(std::size_t framed_size, bool reliable, bool unsequenced,
                              bool snapshot) const;
    // Queues a framed body on channel 0 with the flags `send` describes.
    void queue_framed(std::span<const std::uint8_t> data, std::span<const std::uint8_t> framed,
                      bool reliable, bool unsequenced, bool snapshot);
    // Tracks (`tracked`: made with room for its release record), marks and queues a packet of
    // `data` framed.
    void _queue_packet(struct _ENetPacket* packet, std::span<const std::uint8_t> data, bool tracked,
                       bool snapshot);
    void trace_receive(std::span<const std::uint8_t> body);
    // Hands one packet to ENet, or to the outbox behind the ones already waiting there; the
    // result is enet_peer_send's (a refused packet is the caller's to free).
    int _enet_send(struct _ENetPacket* packet);
    // enet_peer_send, counting a tracked packet's commands while ENet holds them.
    int _hand_to_enet(struct _ENetPacket* packet);
    // Whether ENet may take `packet` now: an untracked one always, a tracked one while the
    // peer's reliable commands stay within ENET_RELIABLE_COMMAND_LIMIT (or it has none).
    bool _enet_has_room(struct _ENetPacket* packet);
    // The release record of a tracked packet, else null.
    static ReliableRelease* _tracked_release(struct _ENetPacket* packet);
    void _drop_outbox();
    // Hands the oldest packet of the outbox to ENet.
    void _move_outbox_front();

    KelvarnServer* server_;
    _ENetPeer* peer_;
    // ENet walks a peer's whole queue of unsent commands on every service while its window is
    // full, and finds each acknowledged command by walking its list of sent ones from the
    // oldest, the whole list and then the queue once a command was resent. With thousands
    // there (a joiner's reveal) a turn's acknowledgements cost the loop 5 to 10 ms. The surplus
    // beyond ENET_RELIABLE_COMMAND_LIMIT waits here in order, everything sent later behind it.
    std::deque<struct _ENetPacket*> _outbox;
    std::size_t _outbox_bytes = 0;
    std::uint32_t _reliable_commands_in_enet = 0;
    std::string address_;
    std::string host_;
    // Set once the server ends the connection: later datagrams are not even decoded.
    bool _inbound_closed = false;
    // While a disconnect waits for the peer's acknowledgements: when it goes out regardless, on
    // ENet's millisecond clock.
    std::optional<std::uint32_t> _delivery_deadline;
    bool ticket_received_ = false;
    // When the ticket that last started the handshake arrived (monotonic seconds).
    std::optional<double> _last_ticket_at;
    std::shared_ptr<TicketDeadline> _ticket_deadline;
    // Release actions of packets still inside ENet reach the connection only through this; it
    // outlives the connection while such packets remain.
    ReleaseHome* home_;
    std::uint64_t next_hold_token_ = 0;
    // Packet id to the one pending wait for it.
    std::map<std::uint8_t, std::shared_ptr<Waiter>> _waiters;
    std::shared_ptr<SceneEvent> _scene_transition_ready;
};

template <class Packet>
asio::awaitable<std::optional<Packet>> Connection::wait_for(double timeout) {
    auto body = co_await wait_for_body(Packet::id, timeout);
    if (!body) co_return std::nullopt;
    try {
        packets::ByteReader reader(std::span<const std::uint8_t>(*body).subspan(1));
        co_return packets::read_packet<Packet>(reader);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

}  // namespace kelvarn

#include "server/session/connection.h"

#include <enet/enet.h>
#include <enet/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <asio/steady_timer.hpp>

#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/logging.h"
#include "server/handlers/packet_handler.h"
#include "server/host/datagram_compression.h"
#include "server/host/enet_memory.h"
#include "server/host/kelvarn_server.h"
#include "server/online/cosmetic_replication.h"
#include "server/online/profile_stats.h"
#include "server/session/lzf.h"
#include "server/session/packet_trace.h"
#include "server/session/password_gate.h"
#include "shared/errors.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.connection");
    return logger;
}

constexpr std::int64_t LITERAL_RUN = 32;

constexpr std::array<std::uint32_t, 7> KICK_REASONS = {
    retail::ERROR_BANNED,      retail::ERROR_KICKED,        retail::ERROR_AFK_TIMEOUT,
    retail::ERROR_TEMP_BANNED, retail::ERROR_KICK_GRIEFING, retail::ERROR_KICK_HACKING,
    retail::ERROR_KICK_ABUSE,
};

bool is_secret_inbound(int packet_id) {
    return packet_id == PASSWORD_PACKET_ID || packet_id == PASSWORD_PROVIDED_PACKET_ID ||
           packet_id == packets::SteamSessionTicket::id;
}

// A ChatMessage carrying a credential command: its bytes stay out of the trace.
bool is_credential_chat(std::span<const std::uint8_t> body) {
    if (body.empty() || body[0] != packets::ChatMessage::id) return false;
    try {
        packets::ByteReader reader(body.subspan(1));
        packets::ChatMessage chat;
        chat.read(reader);
        return is_credential_command(chat.value);
    } catch (const std::exception&) {
        // Undecodable: it may still hold a typed password, so its bytes are not shown.
        return true;
    }
}

std::optional<SnapshotRowKey> snapshot_row_key(std::span<const std::uint8_t> body) {
    if (body.size() >= 2 && body[0] == SNAPSHOT_LIFECYCLE_PACKET_ID)
        return SnapshotRowKey::player_row(body[1]);
    if (body.size() >= 3 && body[0] == SNAPSHOT_ENTITY_PACKET_ID) {
        const auto raw = static_cast<std::uint16_t>(body[1] | (body[2] << 8));
        return SnapshotRowKey::entity_row(static_cast<std::int16_t>(raw));
    }
    return std::nullopt;
}

// Writes frame_packet(data, prefix) to `out`, which has framed_wire_size(data.size()) bytes:
// `prefix`, then the body in literal runs, as lzf_compress_into() writes them.
void frame_into(std::span<const std::uint8_t> data, std::uint8_t prefix, std::uint8_t* out) {
    constexpr auto RUN = static_cast<std::size_t>(LITERAL_RUN);
    *out++ = prefix;
    for (std::size_t at = 0; at < data.size(); at += RUN) {
        const std::size_t run = std::min(RUN, data.size() - at);
        *out++ = static_cast<std::uint8_t>(run - 1);
        std::memcpy(out, data.data() + at, run);
        out += run;
    }
}

// What apply_session_key gives, in place. One pass of the key at a time, so no byte pays a
// division and each pass vectorises.
void mask_in_place(std::vector<std::uint8_t>& body, std::span<const std::uint8_t> key) {
    if (key.empty()) return;
    for (std::size_t start = 0; start < body.size(); start += key.size()) {
        std::uint8_t* const out = body.data() + start;
        const std::size_t length = std::min(key.size(), body.size() - start);
        for (std::size_t i = 0; i < length; ++i) out[i] ^= key[i];
    }
}

// The route of every connected peer. on_receive knows it and calls _route_received directly,
// without a copy of the route.
struct ReceivedRoute {
    asio::awaitable<void> operator()(Connection& connection, std::vector<std::uint8_t> body) const {
        return connection._route_received(std::move(body));
    }
};

}  // namespace

// --- free functions -------------------------------------------------------------------------

std::string peer_host_text(const ENetPeer* peer) {
    if (peer == nullptr) return "unknown";
    std::array<char, 64> host{};
    if (enet_address_get_host_ip(&peer->address, host.data(), host.size()) != 0) return "unknown";
    return host.data();
}

std::string peer_address_text(const ENetPeer* peer) {
    const std::string host = peer_host_text(peer);
    if (host == "unknown") return host;
    return host + ":" + std::to_string(peer->address.port);
}

std::int64_t framed_wire_size(std::int64_t payload_length) {
    const std::int64_t n = std::max<std::int64_t>(0, payload_length);
    return 1 + n + (n + LITERAL_RUN - 1) / LITERAL_RUN;
}

std::int64_t max_unframed_payload(std::int64_t wire_limit) {
    std::int64_t length = std::max<std::int64_t>(0, (wire_limit - 1) * LITERAL_RUN / 33);
    while (framed_wire_size(length + 1) <= wire_limit) ++length;
    while (length > 0 && framed_wire_size(length) > wire_limit) --length;
    return length;
}

bool outbound_packet_is_safe(std::span<const std::uint8_t> data, bool cosmetic_capable) {
    if (data.empty()) return false;
    if (data[0] == COSMETIC_PACKET_ID) {
        return cosmetic_capable && data.size() >= COSMETIC_MAGIC.size() &&
               std::equal(COSMETIC_MAGIC.begin(), COSMETIC_MAGIC.end(), data.begin(),
                          [](char magic, std::uint8_t byte) {
                              return static_cast<std::uint8_t>(magic) == byte;
                          }) &&
               data.size() <= COSMETIC_MAX_PACKET_BYTES;
    }
    // The retail client cannot take these ids.
    return data[0] != 3 && data[0] != 65;
}

bool is_kick_reason(std::uint32_t reason) {
    return std::find(KICK_REASONS.begin(), KICK_REASONS.end(), reason) != KICK_REASONS.end();
}

int internal_team_to_wire(int team) {
    if (team == WIRE_TEAM_SPECTATOR || team == retail::TEAM1 || team == retail::TEAM2) return team;
    return DEFAULT_WIRE_TEAM;
}

std::optional<int> wire_team_to_internal(int team) {
    if (team == WIRE_TEAM_SPECTATOR || team == retail::TEAM1 || team == retail::TEAM2) return team;
    return std::nullopt;
}

bool is_non_playable_wire_team(int team) {
    return team == WIRE_TEAM_SPECTATOR || team == WIRE_TEAM_NEUTRAL;
}

std::optional<std::vector<std::uint8_t>> unframe_inbound(std::span<const std::uint8_t> datagram,
                                                         std::int64_t max_output) {
    if (datagram.size() < 2) return std::nullopt;
    const auto rest = datagram.subspan(1);
    if (datagram[0] == PACKET_PREFIX_LZF)
        return lzf_decompress(rest, std::clamp<std::int64_t>(max_output, 0, LZF_MAX_OUTPUT_SIZE));
    return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

std::vector<std::uint8_t> apply_session_key(std::span<const std::uint8_t> body,
                                            std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> out(body.begin(), body.end());
    mask_in_place(out, key);
    return out;
}

// --- connection -----------------------------------------------------------------------------

// What a reliable packet's free callback needs; the packet's userData points at it. It lives in
// the packet's own block (enet_memory::packet_extra), made with the packet and gone with it, so
// a reliable send allocates nothing for it.
struct Connection::ReliableRelease {
    ReleaseHome* home = nullptr;
    std::int64_t number = 0;
    std::optional<SnapshotRowKey> key;
    std::uint64_t token = 0;
    // The bytes a packet made without its own copy points into.
    std::shared_ptr<const void> keep;
    // The commands ENet holds of the packet; 0 until it has it.
    std::uint32_t enet_commands = 0;
};

// What the packets a connection still has inside ENet need of it: the way back (null once the
// connection is gone). It lives while the connection or any release record does. Packets are
// made and freed on the loop thread, so the count is a plain one.
struct Connection::ReleaseHome {
    explicit ReleaseHome(Connection* owner) : connection(owner) {}
    ReleaseHome(const ReleaseHome&) = delete;
    ReleaseHome& operator=(const ReleaseHome&) = delete;

    void unhold() {
        if (--holds == 0) delete this;
    }

    Connection* connection;
    std::size_t holds = 1;  // the connection's own, and one per record inside ENet
};

// The session-ticket deadline. Its handler holds only a weak reference, so a connection gone or
// a deadline cancelled before a queued completion runs is never reached.
struct Connection::TicketDeadline {
    TicketDeadline(asio::any_io_executor executor, Connection& owner)
        : timer(std::move(executor)), owner(&owner) {}
    asio::steady_timer timer;
    Connection* owner;
};

Connection::Connection(KelvarnServer& server, _ENetPeer* peer)
    : decode_budget(PRE_TICKET_DECODE_BUDGET, monotonic_seconds()),
      server_(&server),
      peer_(peer),
      address_(peer_address_text(peer)),
      host_(peer_host_text(peer)),
      home_(new ReleaseHome(this)) {}

Connection::~Connection() {
    _drop_outbox();
    if (_ticket_deadline) _ticket_deadline->timer.cancel();
    home_->connection = nullptr;
    home_->unhold();
}

void Connection::on_connect(std::uint32_t connect_data) {
    log_limited(log(), LogLevel::DEBUG, log_source(), "connection", CLIENT_LOG_LIMIT,
                "Connection established from %s (protocol=%s)", address_, connect_data);
    route = received_route();
    _start_ticket_deadline();
}

Connection::Route Connection::received_route() {
    return ReceivedRoute{};
}

void Connection::_start_ticket_deadline() {
    if (peer_ == nullptr || ticket_received_) return;
    auto deadline = std::make_shared<TicketDeadline>(server_->executor, *this);
    // Bounded so that an extreme setting cannot overflow the timer's clock.
    const double seconds = std::clamp(server_->config.ticket_timeout_seconds, 0.0, 86400.0);
    deadline->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    deadline->timer.async_wait(
        [weak = std::weak_ptr<TicketDeadline>(deadline)](const std::error_code& error) {
            const auto held = weak.lock();
            if (error || !held || held->owner->_ticket_deadline != held) return;
            held->owner->_ticket_deadline_passed();
        });
    _ticket_deadline = std::move(deadline);
}

void Connection::_cancel_ticket_deadline() {
    if (_ticket_deadline) _ticket_deadline->timer.cancel();
    _ticket_deadline.reset();
}

void Connection::_ticket_deadline_passed() {
    // Keep the timer object alive to the end of its own completion.
    const auto finished = std::move(_ticket_deadline);
    if (ticket_received_ || peer_ == nullptr || _inbound_closed) return;
    log_limited(log(), LogLevel::INFO, log_source(), "ticket-deadline", CLIENT_LOG_LIMIT,
                "Dropped %s: no session ticket within %s seconds", address_,
                server_->config.ticket_timeout_seconds);
    drop(retail::ERROR_TIMEOUT);
}

bool Connection::_decode_inbound(std::vector<std::uint8_t>& data,
                                 std::optional<std::vector<std::uint8_t>>& body) {
    const double now = monotonic_seconds();
    // The decoder stops at what the budget still allows, so a bomb costs no more than that. The
    // packet's own charge was taken when the pump took it.
    const std::int64_t allowance = decode_budget.available(now);
    bool over_budget = allowance < 0;
    if (!over_budget && !data.empty() && data[0] != PACKET_PREFIX_LZF)
        over_budget = static_cast<std::int64_t>(data.size()) - 1 > allowance;
    if (!over_budget) {
        const bool lzf = data.size() >= 2 && data[0] == PACKET_PREFIX_LZF;
        // What the decoder wrote: the whole body, or at most its allowance when it stopped.
        const auto count_decoded = [&](std::int64_t bytes) {
            if (lzf && server_->metrics != nullptr)
                server_->metrics->lzf_decoded_bytes += static_cast<std::uint64_t>(bytes);
        };
        try {
            if (data.size() >= 2 && data[0] != PACKET_PREFIX_LZF) {
                // What unframe_inbound gives, without a copy of the datagram.
                data.erase(data.begin());
                body = std::move(data);
            } else {
                body = unframe_inbound(data, allowance);
                if (body) count_decoded(static_cast<std::int64_t>(body->size()));
            }
        } catch (const LzfLimitExceeded& error) {
            count_decoded(std::min(allowance, LZF_MAX_OUTPUT_SIZE));
            if (allowance >= LZF_MAX_OUTPUT_SIZE) {
                log_limited(log(), LogLevel::WARNING, log_source(), "malformed-lzf",
                            CLIENT_LOG_LIMIT, "Rejected malformed LZF packet from %s: %s", address_,
                            error.what());
                drop(retail::ERROR_DATA);
                return false;
            }
            over_budget = true;
        } catch (const ValueError& error) {
            count_decoded(std::min(allowance, LZF_MAX_OUTPUT_SIZE));
            log_limited(log(), LogLevel::WARNING, log_source(), "malformed-lzf", CLIENT_LOG_LIMIT,
                        "Rejected malformed LZF packet from %s: %s", address_, error.what());
            drop(retail::ERROR_DATA);
            return false;
        }
    }
    const std::int64_t decoded = body ? static_cast<std::int64_t>(body->size()) : 0;
    if (over_budget || !decode_budget.charge(decoded, now)) {
        drop_over_budget();
        return false;
    }
    return true;
}

bool Connection::charge_taken_packet() {
    if (_inbound_closed) return false;
    if (decode_budget.charge(DECODE_CHARGE_PER_PACKET, monotonic_seconds())) return true;
    drop_over_budget();
    return false;
}

void Connection::drop_over_budget() {
    if (server_->metrics != nullptr) ++server_->metrics->decode_budget_drops;
    log_limited(log(), LogLevel::WARNING, log_source(), "decode-budget", CLIENT_LOG_LIMIT,
                "Dropped %s: it sent more than %d decoded bytes a second", address_,
                decode_budget.rate());
    drop(retail::ERROR_DATA);
}

asio::awaitable<void> Connection::on_receive(std::vector<std::uint8_t> data) {
    if (server_->_stopping || _inbound_closed) co_return;
    std::optional<std::vector<std::uint8_t>> framed_body;
    if (!_decode_inbound(data, framed_body)) co_return;
    if (!framed_body) co_return;
    std::vector<std::uint8_t> body = std::move(*framed_body);
    if (steam_key) mask_in_place(body, *steam_key);
    if (body.empty()) co_return;
    trace_receive(body);
    if (!route) co_return;
    // It holds no state, so a route replaced while this call is suspended cannot end it.
    if (route.target<ReceivedRoute>() != nullptr) {
        co_await _route_received(std::move(body));
        co_return;
    }
    // A route may replace itself while its call is suspended; the copy keeps this call alive.
    Route handler = route;
    co_await handler(*this, std::move(body));
}

void Connection::on_disconnect() {
    _drop_outbox();
    ++_map_sync_generation;
    _cancel_ticket_deadline();
    _cancel_join_password_timer();
    _release_reservation();
    log_limited(log(), LogLevel::DEBUG, log_source(), "connection", CLIENT_LOG_LIMIT,
                "Connection closed from %s", address_);
    _detach_player();
    peer_ = nullptr;
}

void Connection::_detach_player() {
    // Bot perception and round ledgers may keep the Player past this connection; its back
    // pointer must not outlive us.
    if (player && player->connection == this) player->connection = nullptr;
    player.reset();
}

void Connection::retire_for_server_shutdown() {
    ++_map_sync_generation;
    in_game = false;
    _detach_player();
}

namespace {

// The commands ENet makes of `packet` on `peer`: one, or one per fragment.
std::uint32_t enet_commands_of(const ENetPacket* packet, const ENetPeer* peer) {
    const std::size_t fragment =
        peer->mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
    if (fragment == 0 || packet->dataLength <= fragment) return 1;
    return static_cast<std::uint32_t>((packet->dataLength + fragment - 1) / fragment);
}

}  // namespace

Connection::ReliableRelease* Connection::_tracked_release(ENetPacket* packet) {
    // Only track_reliable sets it; a raw mark may have taken over the free callback since.
    return static_cast<ReliableRelease*>(packet->userData);
}

bool Connection::_enet_has_room(ENetPacket* packet) {
    // Only tracked reliable packets are counted; nothing else waits for acknowledgements.
    if (_reliable_commands_in_enet == 0 || _tracked_release(packet) == nullptr) return true;
    return _reliable_commands_in_enet + enet_commands_of(packet, peer_) <=
           ENET_RELIABLE_COMMAND_LIMIT;
}

int Connection::_hand_to_enet(ENetPacket* packet) {
    ReliableRelease* release = _tracked_release(packet);
    const std::uint32_t commands = release != nullptr ? enet_commands_of(packet, peer_) : 0;
    const int result = enet_peer_send(peer_, 0, packet);
    if (result == 0 && release != nullptr) {
        release->enet_commands = commands;
        _reliable_commands_in_enet += commands;
    }
    return result;
}

int Connection::_enet_send(ENetPacket* packet) {
    if (peer_ == nullptr) return -1;
    if (_outbox.empty() && _enet_has_room(packet)) return _hand_to_enet(packet);
    // At its bound the outbox goes to ENet whole, still in order, and ENet queues the rest as it
    // always did.
    if (_outbox.size() >= OUTBOX_LIMIT) {
        while (!_outbox.empty()) _move_outbox_front();
        return _hand_to_enet(packet);
    }
    if (_outbox_bytes + packet->dataLength > outbox_byte_limit) {
        log_limited(log(), LogLevel::WARNING, log_source(), "outbox-full", CLIENT_LOG_LIMIT,
                    "Dropped %s: more than %d bytes waited to be sent to it", address_,
                    outbox_byte_limit);
        drop(retail::ERROR_TIMEOUT);
        return -1;
    }
    ++packet->referenceCount;
    _outbox.push_back(packet);
    _outbox_bytes += packet->dataLength;
    return 0;
}

void Connection::_pump_outbox() {
    if (peer_ == nullptr) {
        _drop_outbox();
        return;
    }
    while (!_outbox.empty() && _enet_has_room(_outbox.front())) _move_outbox_front();
}

void Connection::_move_outbox_front() {
    ENetPacket* packet = _outbox.front();
    _outbox.pop_front();
    _outbox_bytes -= packet->dataLength;
    _hand_to_enet(packet);
    // ENet holds its own reference when it took the packet; a refused one is freed here.
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

void Connection::_drop_outbox() {
    _outbox_bytes = 0;
    while (!_outbox.empty()) {
        ENetPacket* packet = _outbox.front();
        _outbox.pop_front();
        if (--packet->referenceCount == 0) enet_packet_destroy(packet);
    }
}

std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> data, std::uint8_t prefix) {
    std::vector<std::uint8_t> framed(
        static_cast<std::size_t>(framed_wire_size(static_cast<std::int64_t>(data.size()))));
    frame_into(data, prefix, framed.data());
    return framed;
}

bool Connection::_cosmetic_capable() const {
    // Only a verified identity grants the capability; the client's own word never does.
    return in_game && cosmetic_capable(*this);
}

void Connection::_log_unsafe(std::span<const std::uint8_t> data) {
    log().error("Refused unsafe outbound packet id=%s len=%d",
                data.empty() ? -1 : static_cast<int>(data[0]), data.size());
}

bool Connection::may_send(std::span<const std::uint8_t> data) const {
    if (server_->_stopping) return false;
    // Only the cosmetic envelope needs the capability, so other bodies skip the look-up.
    const bool capable = !data.empty() && data[0] == COSMETIC_PACKET_ID && _cosmetic_capable();
    if (!outbound_packet_is_safe(data, capable)) {
        _log_unsafe(data);
        return false;
    }
    return peer_ != nullptr;
}

void Connection::send(std::span<const std::uint8_t> data, bool reliable, std::uint8_t prefix,
                      bool unsequenced, bool snapshot) {
    if (!may_send(data)) return;
    // Framed straight into the packet's bytes: no copy of the body of its own.
    const auto size =
        static_cast<std::size_t>(framed_wire_size(static_cast<std::int64_t>(data.size())));
    const enet_uint32 flags = _send_flags(size, reliable, unsequenced, snapshot);
    const bool tracked = (flags & ENET_PACKET_FLAG_RELIABLE) != 0;
    ENetPacket* packet =
        enet_memory::create_packet(nullptr, size, flags, tracked ? sizeof(ReliableRelease) : 0);
    if (packet == nullptr) {
        trace_send(data, frame_packet(data, prefix));
        return;
    }
    frame_into(data, prefix, packet->data);
    // trace_send() asks the same first; skipping the call saves a send about 35 instructions.
    if (server_->config.packet_trace) trace_send(data, {packet->data, size});
    _queue_packet(packet, data, tracked, snapshot);
}

void Connection::send_preframed(std::span<const std::uint8_t> data,
                                std::span<const std::uint8_t> framed, bool reliable) {
    if (!may_send(data)) return;
    queue_framed(data, framed, reliable, false, false);
}

void Connection::send_shared(SharedFrame& frame, bool reliable) {
    // What may_send() checks, with the frame's verdict on its bytes.
    if (server_->_stopping) return;
    const auto data = frame.data();
    if (!frame.safe_for(frame.needs_cosmetic_capability() && _cosmetic_capable())) {
        _log_unsafe(data);
        return;
    }
    if (peer_ == nullptr) return;
    // The frame's bytes are marked raw, so a connection sending uncoded takes them as they are.
    const std::shared_ptr<const std::vector<std::uint8_t>>& framed = frame.framed();
    if (!frame.traced_) frame.traced_ = trace_enabled(data[0]);
    if (*frame.traced_) trace_send(data, *framed);
    if (!reliable) {
        // A refused send leaves the packet to the other recipients, or to `frame`.
        if (ENetPacket* packet = frame.unreliable_packet()) _enet_send(packet);
        return;
    }
    ENetPacket* packet = enet_memory::wrap_packet(
        framed->data(), framed->size(), ENET_PACKET_FLAG_RELIABLE, sizeof(ReliableRelease));
    if (packet == nullptr) return;
    track_reliable(packet, frame.row_key_, frame.keep_);
    if (_enet_send(packet) < 0) enet_packet_destroy(packet);
}

SharedFrame::~SharedFrame() {
    if (unreliable_ != nullptr && --unreliable_->referenceCount == 0)
        enet_packet_destroy(unreliable_);
}

SharedFrame::SharedFrame(std::span<const std::uint8_t> data)
    : data_(data),
      safe_if_capable_(outbound_packet_is_safe(data, true)),
      needs_capability_(!data.empty() && data[0] == COSMETIC_PACKET_ID),
      row_key_(snapshot_row_key(data)) {}

namespace {

// A broadcast's framed bytes, which every recipient's reliable packet points into, marked raw
// for as long as any of them lives. The range coder codes each recipient's datagrams apart, some
// 20 us a kilobyte, so a tick's burst of broadcasts (a splash's damage waves to 63 players)
// spent milliseconds of the loop coding what saved a few hundred bytes a client.
struct RawFrame {
    explicit RawFrame(std::vector<std::uint8_t> framed)
        : bytes(std::move(framed)), mark(bytes.data()) {}
    std::vector<std::uint8_t> bytes;
    RawBytes mark;
};

}  // namespace

void SharedFrame::_frame() {
    const auto frame = std::make_shared<const RawFrame>(frame_packet(data_, PACKET_PREFIX));
    framed_ = std::shared_ptr<const std::vector<std::uint8_t>>(frame, &frame->bytes);
    keep_ = framed_;
}

ENetPacket* SharedFrame::unreliable_packet() {
    if (unreliable_ != nullptr) return unreliable_;
    const auto& bytes = *framed();
    unreliable_ = enet_memory::create_packet(bytes.data(), bytes.size(), 0);
    if (unreliable_ != nullptr) {
        mark_raw(unreliable_);
        ++unreliable_->referenceCount;
    }
    return unreliable_;
}

void Connection::send_snapshot(std::span<const std::uint8_t> data, bool unsequenced) {
    send(data, false, PACKET_PREFIX, unsequenced, true);
}

void Connection::send_framed_snapshot(std::span<const std::uint8_t> data,
                                      std::span<const std::uint8_t> framed, bool unsequenced) {
    if (!may_send(data)) return;
    queue_framed(data, framed, false, unsequenced, true);
}

void Connection::send_framed_snapshot(std::span<const std::uint8_t> data,
                                      std::span<const std::uint8_t> framed, bool unsequenced,
                                      SharedSnapshotPackets& shared) {
    if (!may_send(data)) return;
    if (server_->config.packet_trace) trace_send(data, framed);
    ENetPacket* packet = shared.get(framed, _send_flags(framed.size(), false, unsequenced, true));
    // A refused send leaves the packet to the part's other recipients, or to `shared`.
    if (packet != nullptr) _enet_send(packet);
}

std::uint32_t Connection::_send_flags(std::size_t framed_size, bool reliable, bool unsequenced,
                                      bool snapshot) const {
    enet_uint32 flags = 0;
    if (unsequenced)
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
    else if (reliable)
        flags = ENET_PACKET_FLAG_RELIABLE;
    // ENet would send an oversized unreliable packet as reliable fragments; a snapshot part
    // must never become reliable.
    if (snapshot && (flags & ENET_PACKET_FLAG_RELIABLE) == 0 &&
        static_cast<std::int64_t>(framed_size) > unfragmented_wire_limit())
        flags = ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    return flags;
}

void Connection::queue_framed(std::span<const std::uint8_t> data,
                              std::span<const std::uint8_t> framed, bool reliable, bool unsequenced,
                              bool snapshot) {
    if (server_->config.packet_trace) trace_send(data, framed);
    const enet_uint32 flags = _send_flags(framed.size(), reliable, unsequenced, snapshot);
    const bool tracked = (flags & ENET_PACKET_FLAG_RELIABLE) != 0;
    ENetPacket* packet = enet_memory::create_packet(framed.data(), framed.size(), flags,
                                                    tracked ? sizeof(ReliableRelease) : 0);
    if (packet == nullptr) return;
    _queue_packet(packet, data, tracked, snapshot);
}

void Connection::_queue_packet(ENetPacket* packet, std::span<const std::uint8_t> data, bool tracked,
                               bool snapshot) {
    if (tracked) track_reliable(packet, snapshot_row_key(data));
    // Snapshot parts go out without the range coder: it saves under a third of their bytes
    // but was most of the loop's network time, which grows with players squared (64 players:
    // 6.9 of 9.1 ms per tick, over the 60 Hz budget at p99).
    if (snapshot || send_uncoded) mark_raw(packet);
    // A refused send frees the packet at once, which also runs its release action.
    if (_enet_send(packet) < 0) enet_packet_destroy(packet);
}

SharedSnapshotPackets::~SharedSnapshotPackets() {
    for (ENetPacket* packet : packets_) {
        if (packet == nullptr) continue;
        // What ENet does when the last command of a packet is gone.
        if (--packet->referenceCount == 0) enet_packet_destroy(packet);
    }
}

ENetPacket* SharedSnapshotPackets::get(std::span<const std::uint8_t> framed, std::uint32_t flags) {
    for (std::size_t i = 0; i < packets_.size(); ++i) {
        if (packets_[i] != nullptr) {
            if (flags_[i] == flags) return packets_[i];
            continue;
        }
        ENetPacket* packet = enet_memory::create_packet(framed.data(), framed.size(), flags);
        if (packet == nullptr) return nullptr;
        mark_raw(packet);
        ++packet->referenceCount;
        packets_[i] = packet;
        flags_[i] = flags;
        return packet;
    }
    return nullptr;  // a fourth flag set: no snapshot part is queued so
}

void Connection::send_framed(std::span<const std::uint8_t> framed,
                             std::shared_ptr<const void> keep) {
    if (server_->_stopping || peer_ == nullptr || framed.size() < 3 || !keep) return;
    // The first literal run holds the body's first bytes: enough for its id and row key.
    const auto head = framed.subspan(2, std::min<std::size_t>(framed.size() - 2, framed[1] + 1u));
    if (trace_enabled(head[0])) {
        try {
            trace_send(lzf_decompress(framed.subspan(1)), framed);
        } catch (const std::exception& error) {
            log().debug("SEND framed packet could not be traced: %s", error.what());
        }
    }
    ENetPacket* packet = enet_memory::wrap_packet(
        framed.data(), framed.size(), ENET_PACKET_FLAG_RELIABLE, sizeof(ReliableRelease));
    if (packet == nullptr) return;
    // Its release record keeps the shared bytes alive for ENet.
    track_reliable(packet, snapshot_row_key(head), keep);
    if (_enet_send(packet) < 0) enet_packet_destroy(packet);
}

std::int64_t Connection::unfragmented_wire_limit() const {
    const std::int64_t mtu = peer_ != nullptr && peer_->mtu > 0
                                 ? static_cast<std::int64_t>(peer_->mtu)
                                 : ENET_DEFAULT_MTU;
    return std::max(UNFRAGMENTED_WIRE_LIMIT_FLOOR, mtu - ENET_FRAGMENT_OVERHEAD);
}

std::int64_t Connection::snapshot_payload_limit() const {
    return max_unframed_payload(unfragmented_wire_limit());
}

bool Connection::reliable_unacked_through(std::int64_t index) {
    return _reliable_unacked.unacked_through(index, now_tick());
}

const std::vector<SnapshotRowKey>& Connection::held_snapshot_rows() {
    return snapshot_row_holds.rows(now_tick());
}

void Connection::hold_snapshot_row(const SnapshotRowKey& key, std::uint64_t token,
                                   std::int64_t expiry) {
    snapshot_row_holds.hold(key, token, expiry);
}

void Connection::disconnect(std::uint32_t reason) {
    _end_session(reason, true);
}

void Connection::drop(std::uint32_t reason) {
    _cancel_ticket_deadline();
    _end_session(reason, false);
}

void Connection::_end_session(std::uint32_t reason, bool deliver) {
    // What the client sent before this, still queued for a later drain, no longer acts: a kicked
    // player's last shots, a refused joiner's next input frame.
    _inbound_closed = true;
    ++_map_sync_generation;
    disconnect_reason = reason;
    if (player && is_kick_reason(reason) && !_kick_recorded) {
        // Kicks decided anywhere are counted here, once per connection.
        _kick_recorded = true;
        profile_stats::add(player.get(), profile_stats::KICKED_SCORE_REASON);
    }
    if (server_->_stopping) return;
    if (peer_ == nullptr) {
        _drop_outbox();
        return;
    }
    // The default peer time-out would keep an unanswering peer's slot for up to 30 seconds.
    enet_peer_timeout(peer_, 0, DROPPED_PEER_TIMEOUT_MS, DROPPED_PEER_TIMEOUT_MS);
    if (deliver && peer_->state == ENET_PEER_STATE_CONNECTED) {
        // A plain ENet disconnect drops the peer's queue, and with it the last packets sent
        // before it (a kick's announcement, a countdown's last second): ENet sends this one once
        // the peer has acknowledged everything queued, outbox included, which ENet no longer
        // takes afterwards.
        while (!_outbox.empty()) _move_outbox_front();
        enet_peer_disconnect_later(peer_, reason);
        if (peer_->state == ENET_PEER_STATE_DISCONNECT_LATER)
            _delivery_deadline = enet_time_get() + DISCONNECT_DELIVERY_MS;
        return;
    }
    // A second disconnect while the first still delivers keeps the first's reason on the wire.
    if (deliver && peer_->state == ENET_PEER_STATE_DISCONNECT_LATER) return;
    // ENet drops the peer's queue on a disconnect; what waits behind it goes the same way.
    _drop_outbox();
    _delivery_deadline.reset();
    enet_peer_disconnect(peer_, reason);
}

void Connection::_check_delivery_deadline() {
    if (peer_ == nullptr || peer_->state != ENET_PEER_STATE_DISCONNECT_LATER) {
        _delivery_deadline.reset();
        return;
    }
    // A peer that acknowledges too slowly to take its queue in time never holds its slot on.
    if (!ENET_TIME_GREATER_EQUAL(enet_time_get(), *_delivery_deadline)) return;
    _delivery_deadline.reset();
    enet_peer_disconnect(peer_, peer_->eventData);
}

std::vector<std::uint8_t> Connection::decrypt(std::span<const std::uint8_t> data) const {
    if (!steam_key) return std::vector<std::uint8_t>(data.begin(), data.end());
    return apply_session_key(data, *steam_key);
}

void Connection::send_clock_sync_response(std::int32_t client_time) {
    packets::ClockSync answer;
    answer.client_time = client_time;
    answer.server_loop_count = packets::wire_cast<std::int32_t>(
        server_->loop_count + server_->config.clock_sync_loop_bias, "ClockSync.server_loop_count");
    const auto bytes = answer.generate();
    // Unsequenced, so that a lost reliable packet never holds the answer back.
    send(bytes, true, PACKET_PREFIX, true);
}

// --- reliable bookkeeping -------------------------------------------------------------------

std::int64_t Connection::now_tick() const {
    return server_->loop_count;
}

void Connection::track_reliable(_ENetPacket* packet, std::optional<SnapshotRowKey> key,
                                const std::shared_ptr<const void>& keep) {
    const std::int64_t now = now_tick();
    const std::int64_t number = ++reliable_send_index;
    _reliable_unacked.insert(number, now + RELIABLE_TRACK_TIMEOUT_TICKS);
    std::uint64_t token = 0;
    if (key) {
        token = ++next_hold_token_;
        hold_snapshot_row(*key, token, now + SNAPSHOT_HOLD_TIMEOUT_TICKS);
    }
    packet->userData =
        new (enet_memory::packet_extra(packet)) ReliableRelease{home_, number, key, token, keep};
    ++home_->holds;
    packet->freeCallback = &Connection::_release_packet;
}

void Connection::_release_packet(_ENetPacket* packet) {
    auto* release = static_cast<ReliableRelease*>(packet->userData);
    packet->userData = nullptr;
    if (release == nullptr) return;
    ReleaseHome* home = release->home;
    if (home->connection != nullptr) home->connection->release_reliable(*release);
    // ENet frees the record's block with the packet once this returns.
    release->~ReliableRelease();
    home->unhold();
}

void Connection::release_reliable(const ReliableRelease& release) {
    _reliable_unacked.erase(release.number);
    _reliable_commands_in_enet -= std::min(_reliable_commands_in_enet, release.enet_commands);
    if (!release.key) return;
    snapshot_row_holds.release(*release.key, release.token);
}

// --- packet trace ---------------------------------------------------------------------------

bool Connection::trace_enabled(int packet_id) const {
    if (!server_->config.packet_trace || !log().is_enabled_for(LogLevel::DEBUG)) return false;
    const auto& suppressed = server_->config.log_suppress_packets;
    return std::find(suppressed.begin(), suppressed.end(), packet_id) == suppressed.end();
}

void Connection::trace_send(std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> framed) {
    const int id = data[0];
    if (!trace_enabled(id)) return;
    const bool secret = is_credential_chat(data);
    log().debug("SEND packet_id=%d (%s) len=%d hex=%s to %s", id, get_packet_name(id), data.size(),
                secret ? std::string("<redacted>") : trace_hex(data), address_);
    if (const auto fields = try_parse_packet_for_logging(id, data))
        log().debug("  -> Fields: %s", *fields);
    log().debug("Compressed Hex Data: %s", secret ? std::string("<redacted>") : trace_hex(framed));
}

void Connection::trace_receive(std::span<const std::uint8_t> body) {
    const int id = body[0];
    if (is_secret_inbound(id) || !trace_enabled(id)) return;
    const bool secret = is_credential_chat(body);
    log().debug("RECV packet_id=%d (%s) len=%d hex=%s from %s", id, get_packet_name(id),
                body.size(), secret ? std::string("<redacted>") : trace_hex(body), address_);
    if (const auto fields = try_parse_packet_for_logging(id, body))
        log().debug("  -> Fields: %s", *fields);
}

}  // namespace kelvarn

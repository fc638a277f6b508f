// The server object's side of the UDP game port: the ENet host, admission and departure of
// peers, and where every received datagram goes.

#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/log_rate_limit.h"
#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/data/weapons.h"
#include "server/host/enet_memory.h"
#include "server/host/kelvarn_server.h"
#include "server/host/peer_guard.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/conduct.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/online/a2s_handler.h"
#include "server/online/steam_p2p.h"
#include "server/online/velmora_master.h"
#include "server/presentation/announcements.h"
#include "shared/errors.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.network_pump");
    return logger;
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Peers of `peer`'s address that hold a slot, `peer` itself not counted: admitted ones and
// those still leaving.
std::int64_t peers_of_address(const ENetHost* host, const ENetPeer* peer) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& other = host->peers[i];
        if (&other == peer || other.address.host != peer->address.host) continue;
        switch (other.state) {
            case ENET_PEER_STATE_CONNECTED:
            case ENET_PEER_STATE_DISCONNECT_LATER:
            case ENET_PEER_STATE_DISCONNECTING:
            case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
                ++count;
                break;
            default:
                break;
        }
    }
    return count;
}

// Refuses a peer the server holds no connection for: it goes at once, so a refused flood never
// holds a slot.
void refuse_peer(ENetPeer* peer, std::uint32_t reason) {
    enet_peer_disconnect_now(peer, reason);
}

// Refuses a banned or vote-kicked peer at connect; true when it was refused.
bool refuse_moderated_peer(KelvarnServer& server, ENetPeer* peer) {
    const std::string key = address_host(peer, &server);
    if (!bannable_key(key)) return false;
    const std::string address = peer_address_text(peer);
    if (BanManager* bans = server.ban_manager.get()) {
        if (const auto ban = bans->is_banned(key)) {
            log_limited(log(), LogLevel::INFO, key, "refused", HOST_LOG_LIMIT,
                        "Rejected banned client %s (%s)", address, log_text(ban->reason));
            refuse_peer(peer, ban->permanent() ? retail::DISCONNECT::ERROR_BANNED
                                               : retail::DISCONNECT::ERROR_TEMP_BANNED);
            return true;
        }
    }
    if (VoteManager* votes = server.vote_manager.get()) {
        if (const auto reason = votes->match_kick_reason(key)) {
            log_limited(log(), LogLevel::INFO, key, "refused", HOST_LOG_LIMIT,
                        "Rejected vote-kicked client %s until the match ends", address);
            refuse_peer(peer, static_cast<std::uint32_t>(*reason));
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::uint32_t> protocol_version_refusal(std::uint32_t connect_data) {
    if (connect_data == CLIENT_PROTOCOL_VERSION) return std::nullopt;
    if (connect_data < CLIENT_PROTOCOL_VERSION) return ERROR_CLIENT_OUT_OF_DATE;
    return ERROR_SERVER_OUT_OF_DATE;
}

void _assert_udp_port_available(int port) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int family = AF_INET6;
    int probe = fd;
    if (probe < 0) {
        probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        family = AF_INET;
    }
    if (probe < 0) {
        const std::error_code code(errno, std::generic_category());
        throw ServerBindError("Cannot start Kelvarn: UDP port " + std::to_string(port) +
                              " could not be bound: " + code.message());
    }
    int result = 0;
    if (family == AF_INET6) {
        // Both address families, as ENet binds.
        int off = 0;
        ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_any;
        result = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        result = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const int bind_errno = errno;
    ::close(probe);
    if (result == 0) return;
    // The system's own bind error stays attached as the cause, so the start-up failure record
    // shows it too.
    std::string message;
    if (bind_errno == EADDRINUSE || bind_errno == EACCES) {
        message = "Cannot start Kelvarn: UDP port " + std::to_string(port) +
                  " is already in use or reserved. Stop the other server using that port, change "
                  "server.port in config.toml, or launch with --port " +
                  std::to_string(port + 1) + ".";
    } else {
        message = "Cannot start Kelvarn: UDP port " + std::to_string(port) +
                  " could not be bound: " + std::generic_category().message(bind_errno);
    }
    try {
        throw std::system_error(bind_errno, std::generic_category());
    } catch (...) {
        std::throw_with_nested(ServerBindError(message));
    }
}

_ENetHost* KelvarnServer::_create_enet_host(int port, int peer_limit) {
    _assert_udp_port_available(port);
    static const bool initialised = enet_initialize() == 0;
    if (!initialised) throw std::runtime_error("ENet could not be initialised");
    // Also what links ENet's allocator into every program with a host.
    if (!enet_memory::installed()) log().debug("ENet keeps the system allocator");
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    if (config.bind_loopback_only) enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    // Slots past the admitted connections hold half-open peers, so that connects from one LAN
    // or a flood of spoofed ones give up no joiner whose reply has left.
    ENetHost* created =
        enet_host_create(&address, host_peer_slots(static_cast<std::size_t>(peer_limit)), 1, 0, 0);
    if (created == nullptr) {
        throw std::runtime_error(
            "ENet could not create its UDP host on port " + std::to_string(port) +
            ". The ENet binding reports late bind collisions and resource failures alike; check "
            "that the port is still free and that max_connections (" +
            std::to_string(peer_limit) + ") is valid.");
    }
    // Served are the slots in use and a step more: ENet's services walk every slot served.
    _half_open_peers.open(*created, static_cast<std::size_t>(peer_limit));
    // ENet reserves a whole packet at its first fragment; no client packet is legitimately
    // larger than an LZF stream of the framing limit, so nothing beyond that is reassembled.
    created->maximumPacketSize = MAX_INBOUND_PACKET_BYTES;
    _size_receive_buffer(created->socket, peer_limit);
    return created;
}

std::size_t receive_buffer_bytes(int peer_limit) {
    const auto wanted = static_cast<std::size_t>(std::max(peer_limit, 1)) * RECEIVE_BUFFER_PER_PEER;
    return std::clamp(wanted, MIN_RECEIVE_BUFFER_BYTES, MAX_RECEIVE_BUFFER_BYTES);
}

void KelvarnServer::_size_receive_buffer(int socket, int peer_limit) {
    const std::size_t wanted = receive_buffer_bytes(peer_limit);
    const int request = static_cast<int>(wanted);
    // The forced form passes the system's cap where the server may (as root); otherwise the
    // kernel grants up to net.core.rmem_max.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) != 0)
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // Linux reports twice the size asked for: the other half is its own bookkeeping.
    const std::size_t usable = static_cast<std::size_t>(std::max(granted, 0)) / 2;
    if (usable < wanted) {
        log().warning(
            "The game port's receive buffer is %d bytes, %d wanted for %d peers: raise "
            "net.core.rmem_max so that a burst of datagrams is not lost",
            usable, wanted, peer_limit);
    } else {
        log().debug("The game port's receive buffer is %d bytes", usable);
    }
}

namespace {
// The server whose host is being serviced on this thread: ENet's intercept carries no context.
thread_local KelvarnServer* servicing_server = nullptr;

struct ServicingScope {
    explicit ServicingScope(KelvarnServer* server) : previous(servicing_server) {
        servicing_server = server;
    }
    ~ServicingScope() { servicing_server = previous; }
    KelvarnServer* previous;
};
}  // namespace

int KelvarnServer::_intercept(_ENetHost* host, _ENetEvent* /*event*/) {
    // Every raw datagram passes here before ENet parses it. A query the handler answered or
    // refused is taken (1), and so is a peer's datagram past its rate; everything else goes on
    // to ENet, and a malformed datagram is never reported to ENet as an error.
    KelvarnServer* server = servicing_server;
    if (server == nullptr || server->host != host) return 0;
    if (server->a2s_handler &&
        server->a2s_handler->intercept(
            QuerySender{host->receivedAddress.host, host->receivedAddress.port},
            std::span<const std::uint8_t>(host->receivedData, host->receivedDataLength)))
        return 1;
    return server->_admit_peer_datagram() ? 0 : 1;
}

std::optional<std::span<const std::uint8_t>> KelvarnServer::_datagram_commands(
    const DatagramHeader& header) {
    const std::span<const std::uint8_t> datagram(host->receivedData, host->receivedDataLength);
    if (!header.compressed || host->checksum != nullptr) return datagram.subspan(header.size);
    // Decompressed here as ENet would, into the buffer ENet would use, and handed on
    // uncompressed: the commands are read without a second decompression.
    if (host->compressor.decompress == nullptr) return std::nullopt;
    enet_uint8* out = host->packetData[1];
    const std::size_t room = sizeof host->packetData[1] - header.size;
    const std::size_t size = host->compressor.decompress(
        host->compressor.context, host->receivedData + header.size,
        host->receivedDataLength - header.size, out + header.size, room);
    if (size == 0 || size > room) return std::nullopt;
    std::memcpy(out, host->receivedData, header.size);
    out[0] = static_cast<enet_uint8>(out[0] & ~(ENET_PROTOCOL_HEADER_FLAG_COMPRESSED >> 8));
    host->receivedData = out;
    host->receivedDataLength = header.size + size;
    return std::span<const std::uint8_t>(out + header.size, size);
}

bool KelvarnServer::_make_room_for_connect(const DatagramHeader& header) {
    const auto commands = _datagram_commands(header);
    if (!commands || commands->size() < sizeof(ENetProtocolConnect)) return true;
    const std::uint8_t number = (*commands)[0] & ENET_PROTOCOL_COMMAND_MASK;
    if (number != ENET_PROTOCOL_COMMAND_CONNECT) return true;
    enet_uint32 connect_id = 0;
    std::memcpy(&connect_id, commands->data() + offsetof(ENetProtocolConnect, connectID),
                sizeof connect_id);
    if (_half_open_peers.repeats_told(host->receivedAddress.host, host->receivedAddress.port,
                                      connect_id))
        return false;
    // An address's half-open peers are its joiners to be: the operator's keys for those bound
    // its share too.
    const auto share = static_cast<std::size_t>(
        std::max(config.max_connections_per_address, _joining_per_address_limit()));
    if (const auto gone = _half_open_peers.make_room(*host, host->receivedAddress.host,
                                                     host->receivedAddress.port, connect_id, share,
                                                     monotonic_seconds()))
        _note_given_up(*gone, "all ENet slots held");
    return true;
}

void KelvarnServer::_note_given_up(const GivenUpPeer& gone, const char* why) {
    ++metrics->given_up_half_open;
    ENetAddress address{};
    address.host = gone.address;
    address.port = gone.port;
    char text[64] = {};
    enet_address_get_host_ip(&address, text, sizeof text);
    log_limited(log(), LogLevel::INFO, std::string(text), "half-open", HOST_LOG_LIMIT,
                "Gave up the half-open connect of %s:%d (%s); it is told at its next datagram",
                text, gone.port, why);
}

void KelvarnServer::_tell_given_up(const GivenUpPeer& gone) {
    // What ENet's own disconnect sends at once: the client's ENet reports it as a disconnect.
    ENetProtocolDisconnect command{};
    command.header.command = static_cast<enet_uint8>(int{ENET_PROTOCOL_COMMAND_DISCONNECT} |
                                                     int{ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED});
    command.header.channelID = 0xFF;
    command.data = ENET_HOST_TO_NET_32(retail::DISCONNECT::ERROR_FULL);
    const auto peer_word = static_cast<enet_uint16>(
        gone.client_peer | (gone.send_session << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
    std::uint8_t datagram[2 + sizeof command];
    const enet_uint16 wire = ENET_HOST_TO_NET_16(peer_word);
    std::memcpy(datagram, &wire, 2);
    std::memcpy(datagram + 2, &command, sizeof command);
    ENetBuffer buffer{};
    buffer.data = datagram;
    buffer.dataLength = sizeof datagram;
    ENetAddress address{};
    address.host = gone.address;
    address.port = gone.port;
    enet_socket_send(host->socket, &address, &buffer, 1);
    ++metrics->told_given_up;
}

bool KelvarnServer::_admit_peer_datagram() {
    const std::span<const std::uint8_t> datagram(host->receivedData, host->receivedDataLength);
    const auto header = read_datagram_header(datagram, host->checksum != nullptr);
    if (!header) return true;
    if (header->peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        return _make_room_for_connect(*header);
    }
    // Strays: ENet's own checks take them, and what ENet would ignore is left to it. A slot
    // past those ENet serves may have been a given-up client's.
    if (header->peer_id >= _half_open_peers.slots(*host)) return true;
    ENetPeer& peer = host->peers[header->peer_id];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE ||
        peer.address.host != host->receivedAddress.host ||
        peer.address.port != host->receivedAddress.port) {
        // A client whose half-open peer was given up after ENet's reply left believes it is
        // connected: it learns otherwise now, not at its own time-out.
        if (const auto gone = _half_open_peers.take_given_up(host->receivedAddress.host,
                                                             host->receivedAddress.port,
                                                             header->peer_id, header->session)) {
            _tell_given_up(*gone);
            _half_open_peers.end_repeats(*host, *gone);
        }
        return true;
    }
    // ENet ignores a datagram of another session; charged to the peer, a spoofer's datagrams
    // would refuse the player's own.
    if (peer.outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID &&
        header->session != peer.incomingSessionID)
        return true;
    // A half-open peer's own datagram may follow a lost acknowledgement of the reply: the reply
    // goes again, for another (one the datagram carries settles the reply first).
    if (peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) reply_again(peer);
    const double now = monotonic_seconds();
    const PeerConnection connection = connection_of(peer);
    auto refused = [&](PeerVerdict verdict) {
        if (verdict == PeerVerdict::pass) return false;
        ++metrics->dropped_peer_datagrams;
        if (verdict == PeerVerdict::disconnect) _mark_faulty_peer(&peer, PeerFault::over_rate);
        return true;
    };
    if (refused(_peer_rates.precheck(header->peer_id, connection, now))) return false;
    const auto commands = _datagram_commands(*header);
    if (!commands) return false;
    // A client's ENet sends its unacknowledged packets again while a stalled server answers
    // late; charged anew, the copies of packets ENet took already would refuse its new ones.
    std::array<std::uint16_t, ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT> taken;
    const std::size_t channels =
        peer.channels == nullptr ? 0 : std::min<std::size_t>(peer.channelCount, taken.size());
    for (std::size_t i = 0; i < channels; ++i)
        taken[i] = peer.channels[i].incomingReliableSequenceNumber;
    const DatagramCommands read = read_commands(
        *commands, host->maximumPacketSize, std::span<const std::uint16_t>(taken.data(), channels));
    if (refused(_peer_rates.admit(header->peer_id, connection, read.sends, now))) return false;
    // ENet acknowledges no command of a datagram without a sent time: a disconnect left
    // unacknowledged holds the peer between connected and gone for good, with no time-out and no
    // event. ENet's own sender never makes such a datagram.
    if (read.acknowledged > 0 && !header->sent_time) {
        ++metrics->dropped_peer_datagrams;
        return false;
    }
    const HeldVerdict held =
        read.malformed_fragment
            ? HeldVerdict::over
            : _held_packets.admit(header->peer_id, connection, peer, read,
                                  static_cast<std::size_t>(host->maximumPacketSize), now);
    if (held == HeldVerdict::drop) {
        ++metrics->dropped_peer_datagrams;
        return false;
    }
    if (held == HeldVerdict::over) {
        ++metrics->dropped_peer_datagrams;
        const bool after_refusal =
            !read.malformed_fragment &&
            _peer_rates.refused_within(header->peer_id, connection, REFUSAL_GAP_SECONDS, now);
        _mark_faulty_peer(&peer,
                          after_refusal ? PeerFault::held_after_refusal : PeerFault::held_packets);
        return false;
    }
    return true;
}

void KelvarnServer::_mark_faulty_peer(_ENetPeer* peer, PeerFault fault) {
    for (const auto& [marked, _] : _faulty_peers)
        if (marked == peer) return;
    _faulty_peers.emplace_back(peer, fault);
}

void KelvarnServer::_drop_faulty_peers() {
    if (_faulty_peers.empty()) return;
    std::vector<std::pair<_ENetPeer*, PeerFault>> faulty;
    faulty.swap(_faulty_peers);
    for (const auto& [peer, fault] : faulty) {
        // One already leaving goes by its own time-out: its datagrams stay refused meanwhile.
        if (peer->state != ENET_PEER_STATE_CONNECTED &&
            peer->state != ENET_PEER_STATE_DISCONNECT_LATER)
            continue;
        if (auto connection = get_connection(peer)) {
            if (fault == PeerFault::over_rate) {
                log_limited(log(), LogLevel::WARNING, connection->log_source(), "decode-budget",
                            CLIENT_LOG_LIMIT,
                            "Dropped %s: it sent more than %d packets or %d datagrams a second",
                            connection->address(), static_cast<int>(PEER_COMMAND_LIMIT.rate),
                            static_cast<int>(PEER_DATAGRAM_LIMIT.rate));
            } else if (fault == PeerFault::held_after_refusal) {
                log_limited(log(), LogLevel::WARNING, connection->log_source(), "decode-budget",
                            CLIENT_LOG_LIMIT,
                            "Dropped %s: it sent more than %d packets or %d datagrams a second, "
                            "and what it sent past the ones refused left more than %d packets "
                            "or %d MiB undelivered",
                            connection->address(), static_cast<int>(PEER_COMMAND_LIMIT.rate),
                            static_cast<int>(PEER_DATAGRAM_LIMIT.rate), MAX_HELD_PACKETS,
                            held_bytes_limit(host->maximumPacketSize) >> 20);
            } else {
                log_limited(log(), LogLevel::WARNING, connection->log_source(), "decode-budget",
                            CLIENT_LOG_LIMIT,
                            "Dropped %s: it sent fragments no client makes or left more than %d "
                            "packets or %d MiB undelivered",
                            connection->address(), MAX_HELD_PACKETS,
                            held_bytes_limit(host->maximumPacketSize) >> 20);
            }
            connection->drop(retail::ERROR_DATA);
        } else {
            refuse_peer(peer, retail::ERROR_DATA);
        }
    }
}

bool KelvarnServer::_network_gives_way() {
    if (_network_yielded_step == loop_count || !simulation_runtime.step_due()) return false;
    _network_yielded_step = loop_count;
    return true;
}

void KelvarnServer::_net_update() {
    const auto budget = static_cast<int>(config.network_event_budget);
    const ServicingScope scope(this);
    _expire_stalled_joins();
    _sweep_peers();
    for (const auto& connection : connections) connection->pump_outbox();
    for (int handled = 0; handled < budget; ++handled) {
        if (host == nullptr) return;
        // A step that fell due goes first: what ENet still holds waits for the service the
        // step's end wakes.
        if (handled > 0 && _network_gives_way()) return;
        ENetEvent event{};
        const int serviced = enet_host_service(host, &event, 0);
        _drop_faulty_peers();
        if (serviced <= 0 || host == nullptr) return;
        try {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT:
                    log_limited(log(), LogLevel::INFO, peer_host_text(event.peer), "connect",
                                HOST_LOG_LIMIT, "ENET CONNECT from %s data=%d",
                                peer_address_text(event.peer), event.data);
                    _on_connect_sync(event.peer, event.data);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT:
                    log_limited(log(), LogLevel::INFO, peer_host_text(event.peer), "disconnect",
                                HOST_LOG_LIMIT, "ENET DISCONNECT from %s",
                                peer_address_text(event.peer));
                    _on_disconnect_sync(event.peer);
                    break;
                case ENET_EVENT_TYPE_RECEIVE: {
                    std::vector<std::uint8_t> data(event.packet->data,
                                                   event.packet->data + event.packet->dataLength);
                    enet_packet_destroy(event.packet);
                    event.packet = nullptr;
                    auto connection = get_connection(event.peer);
                    if (!connection) break;
                    // Charged before it may be queued or dropped, so a flood pays for all it sent.
                    if (!connection->charge_taken_packet()) break;
                    if (connection->player) {
                        _queue_ingame_packet(std::move(connection), std::move(data),
                                             connections.revision());
                    } else {
                        _connection_tasks.spawn("Kelvarn-prejoin-receive",
                                                _on_receive_data(event.peer, std::move(data)),
                                                [](std::exception_ptr error) {
                                                    log().exception(error,
                                                                    "Error in net_update: %s",
                                                                    error_text(error));
                                                });
                    }
                    break;
                }
                case ENET_EVENT_TYPE_NONE:
                    break;
            }
        } catch (...) {
            if (event.packet != nullptr) enet_packet_destroy(event.packet);
            log().exception(std::current_exception(), "Error in net_update: %s",
                            error_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> KelvarnServer::_network_loop() {
    using Clock = NetworkWait::Clock;
    if (host != nullptr) _network_wait.watch(host->socket);
    while (running) {
        if (host == nullptr) break;
        const auto serviced = Clock::now();
        const auto since = [&] {
            return std::chrono::duration<double, std::milli>(Clock::now() - serviced).count();
        };
        // The step's wake was queued behind this one: it runs first.
        if (_network_gives_way()) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        _net_update();
        // The map streams take the idle time left before the next step after this service
        // (none once it fell due: then only every stream's floor).
        bool feeds_want_more = false;
        if (!map_feeds.empty()) {
            feeds_want_more =
                map_feeds.feed(host, loop_count, simulation_runtime.ms_to_next_step(), since());
        }
        simulation_runtime.add_network_service(since());
        if (!running || host == nullptr) break;
        // A slice shorter than the services' spacing would leave the rest of it idle while
        // streams wait: the next service comes at once, behind whatever else is queued (a
        // 63-client map change of rolling-hills.vxl streamed 15-20% more chunks a second).
        if (feeds_want_more) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        const auto longest = _host_has_peers() ? NETWORK_SERVICE_MAX_SPACING : NETWORK_IDLE_WAIT;
        co_await _network_wait.wait_after_service(serviced, serviced + longest);
    }
    _network_wait.release();
}

std::int64_t KelvarnServer::_joining_per_address_limit() const {
    if (config.max_joining_per_address > 0) return config.max_joining_per_address;
    return std::max<std::int64_t>(2, config.max_players / 4);
}

std::int64_t KelvarnServer::_joining_peers_of_address(const _ENetPeer* peer) const {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& other = host->peers[i];
        if (&other == peer || other.address.host != peer->address.host) continue;
        if (other.state == ENET_PEER_STATE_DISCONNECTED || other.state == ENET_PEER_STATE_ZOMBIE)
            continue;
        // Only peers that proved their address: one ENet still connects may be spoofed, and is
        // bounded as half-open. A player carried through a map change is no joiner.
        const auto connection = get_connection(&other);
        if (connection && !connection->admitted) ++count;
    }
    return count;
}

void KelvarnServer::_expire_stalled_joins() {
    const double now = join_now();
    if (now < _next_join_sweep) return;
    _next_join_sweep = now + 0.25;
    std::vector<std::shared_ptr<Connection>> expired;
    for (const auto& connection : connections) {
        if (!connection->join_deadline_at) continue;
        if (connection->in_game) {
            connection->join_deadline_at.reset();
        } else if (connection->player || conduct::selection_menus_bound(*this, *connection)) {
            // An admitted player's reveal is the server's to finish; the menus' own clock
            // bounds a reader.
            continue;
        } else if (now >= *connection->join_deadline_at) {
            // A map still coming in on a slow link is not cut: the deadline moves on with it,
            // so the menus after it still have a moment, for one more deadline at most.
            if (now < connection->join_deadline_limit_at &&
                map_feeds.advancing(*connection, MAP_FEED_ADVANCING_MS)) {
                connection->join_deadline_at = std::min(now + MAP_FEED_ADVANCING_MS / 1000.0,
                                                        connection->join_deadline_limit_at);
                continue;
            }
            connection->join_deadline_at.reset();
            expired.push_back(connection);
        }
    }
    for (const auto& connection : expired) {
        log_limited(log(), LogLevel::INFO, connection->log_source(), "join-deadline",
                    HOST_LOG_LIMIT, "Dropped %s: not in the game within %s seconds",
                    connection->address(), config.join_timeout_seconds);
        connection->drop(retail::ERROR_TIMEOUT);
    }
}

bool KelvarnServer::_host_has_peers() const {
    if (host == nullptr) return false;
    for (std::size_t i = 0; i < host->peerCount; ++i)
        if (host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) return true;
    return false;
}

void KelvarnServer::_wake_network_loop() {
    if (_host_has_peers()) _network_wait.wake();
}

void KelvarnServer::_on_connect_sync(_ENetPeer* peer, std::uint32_t connect_data) {
    const std::string address = peer_address_text(peer);
    const std::string address_host = peer_host_text(peer);
    log_limited(log(), LogLevel::INFO, address_host, "connect", HOST_LOG_LIMIT,
                "New connection from %s (proto_ver=%d)", address, connect_data);
    if (config.require_protocol_version) {
        if (const auto reason = protocol_version_refusal(connect_data)) {
            log_limited(log(), LogLevel::INFO, address_host, "refused", HOST_LOG_LIMIT,
                        "Rejected client %s with protocol %s (reason %d)", address, connect_data,
                        *reason);
            refuse_peer(peer, *reason);
            return;
        }
    }
    if (host != nullptr && !get_connection(peer) &&
        static_cast<std::int64_t>(connections.size()) >= config.max_connections) {
        log_limited(log(), LogLevel::INFO, address_host, "refused", HOST_LOG_LIMIT,
                    "Rejected client %s: %d connections already (max_connections)", address,
                    config.max_connections);
        refuse_peer(peer, retail::DISCONNECT::ERROR_FULL);
        return;
    }
    if (host != nullptr && !get_connection(peer) &&
        peers_of_address(host, peer) >= config.max_connections_per_address) {
        log_limited(log(), LogLevel::INFO, address_host, "refused", HOST_LOG_LIMIT,
                    "Rejected client %s: %d connections from its address already (raise "
                    "max_connections_per_address for more)",
                    address, config.max_connections_per_address);
        refuse_peer(peer, retail::DISCONNECT::ERROR_FULL);
        return;
    }
    // Joiners that never finish would otherwise hold every slot and every connection.
    if (host != nullptr && !get_connection(peer) &&
        _joining_peers_of_address(peer) >= _joining_per_address_limit()) {
        log_limited(log(), LogLevel::INFO, address_host, "refused", HOST_LOG_LIMIT,
                    "Rejected client %s: %d joiners from its address already (raise "
                    "max_joining_per_address for more)",
                    address, _joining_per_address_limit());
        refuse_peer(peer, retail::DISCONNECT::ERROR_FULL);
        return;
    }
    if (!get_connection(peer) && refuse_moderated_peer(*this, peer)) return;
    auto connection = get_connection(peer);
    if (!connection) {
        connection = std::make_shared<Connection>(*this, peer);
        connections.add(connection);
        _configure_peer_throttle(peer);
    }
    connection->on_connect(connect_data);
}

void KelvarnServer::_configure_peer_throttle(_ENetPeer* peer) {
    if (peer == nullptr) {
        log().debug("peer throttle not configurable for %s", peer_address_text(peer));
        return;
    }
    peer->packetThrottleDeceleration =
        static_cast<enet_uint32>(config.unreliable_throttle_deceleration);
}

void KelvarnServer::_on_disconnect_sync(_ENetPeer* peer) {
    auto connection = connections.remove(peer);
    // ENet reuses the peer slot: a pinned relay identity must not pass to its next occupant.
    if (steam_p2p) steam_p2p->forget_peer(peer);
    if (!connection) return;
    _pending_ingame_packets.remove(connection.get());
    _pending_ingame_counts.erase(connection.get());
    _carried_ingame_packets.remove(connection.get());
    _carried_ingame_counts.erase(connection.get());
    _carried_ingame_bytes.erase(connection.get());
    try {
        _prune_map_mutations();
    } catch (...) {
        log().exception(std::current_exception(), "terrain journal prune failed");
    }
    if (auto player = connection->player) {
        log_limited(log(), LogLevel::INFO, connection->log_source(), "departure", CLIENT_LOG_LIMIT,
                    "Player %s disconnected", player->name);
        // Every step runs even when an earlier one fails, so the id is always freed.
        auto isolated = [&](const char* what, auto&& step) {
            try {
                step();
            } catch (...) {
                log().exception(std::current_exception(), "%s failed for %s", what, player->name);
            }
        };
        isolated("round figures", [&] {
            if (velmora_master) velmora_master->accumulate_departing_player(*player);
        });
        isolated("leave hooks", [&] { _run_player_leave_hooks(player); });
        isolated("forget_player", [&] { round_lifecycle.forget_player(player); });
        isolated("roster removal", [&] {
            if (weapons::is_playable_team(player->team))
                if (Team* side = team(player->team)) side->remove_player(player.get());
            players.remove(player->id);
        });
        isolated("departure notice", [&] { _announce_player_left(*connection, *player); });
        isolated("PlayerLeft", [&] {
            packets::PlayerLeft left;
            left.player_id = player->id;
            const auto bytes = left.generate();
            broadcast_known_player_packet(bytes, player->id);
        });
        isolated("roster ledgers", [&] { _forget_departed_player_id(player->id); });
    }
    connection->on_disconnect();
}

void KelvarnServer::_announce_player_left(Connection& connection, Player& player) {
    if (_stopping || player.is_bot) return;
    if (connection.disconnect_reason == DISCONNECT_MATCH_ENDED) return;
    if (!weapons::is_playable_team(player.team) || !connection.in_game) return;
    try {
        broadcast_localised_overlay(*this, "PLAYER_LEFT", {player.name}, false, false);
    } catch (const ValueError&) {
        log().debug("PLAYER_LEFT skipped for '%s'", player.name);
    }
}

asio::awaitable<void> KelvarnServer::_on_receive_data(_ENetPeer* peer,
                                                      std::vector<std::uint8_t> data) {
    auto connection = get_connection(peer);
    if (!connection) co_return;
    co_await connection->on_receive(std::move(data));
}

std::size_t KelvarnServer::_per_connection_packet_cap() const {
    const auto total =
        static_cast<std::size_t>(std::max<std::int64_t>(config.max_pending_packets, 1));
    return std::max<std::size_t>(1, std::min(PER_CONNECTION_PACKET_SHARE, total));
}

PendingCounts& KelvarnServer::_pending_packet_counts() {
    if (_pending_ingame_packets.empty()) _pending_ingame_counts.clear();
    return _pending_ingame_counts;
}

bool KelvarnServer::_queue_ingame_packet(std::shared_ptr<Connection> connection,
                                         std::vector<std::uint8_t> data, std::uint64_t found_in) {
    auto& counts = _pending_packet_counts();
    if (_carried_ingame_packets.empty()) {
        _carried_ingame_counts.clear();
        _carried_ingame_bytes.clear();
    }
    const Connection* const sender = connection.get();
    std::size_t* const found = counts.find(sender);
    const std::size_t held = found != nullptr ? *found : 0;
    const std::size_t* const carried = _carried_ingame_counts.find(sender);
    if (carried == nullptr && held < _per_connection_packet_cap() &&
        _pending_ingame_packets.size() < static_cast<std::size_t>(config.max_pending_packets)) {
        _pending_ingame_packets.push_back(
            PendingPacket{std::move(connection), std::move(data), found_in});
        if (found != nullptr)
            ++*found;
        else
            counts.insert_first(sender);
        return true;
    }
    // A backlog that arrived at once waits for later drains rather than being lost; what is
    // more than a peer may have ENet hold is a flood's, and is dropped.
    const std::size_t* const carried_bytes = _carried_ingame_bytes.find(sender);
    if (held + (carried != nullptr ? *carried : 0) >= PER_CONNECTION_PACKET_HOLD ||
        (carried_bytes != nullptr ? *carried_bytes : 0) + data.size() >
            PER_CONNECTION_CARRIED_BYTES) {
        ++_dropped_ingame_packets;
        ++metrics->dropped_ingame_packets;
        return false;
    }
    _carried_ingame_counts.add(sender, 1);
    _carried_ingame_bytes.add(sender, data.size());
    _carried_ingame_packets.push_back(
        PendingPacket{std::move(connection), std::move(data), found_in});
    return true;
}

void KelvarnServer::_admit_carried_packets() {
    if (_carried_ingame_packets.empty()) return;
    std::vector<PendingPacket> carried = std::move(_carry_batch);
    carried.clear();
    _carried_ingame_packets.take_front(_carried_ingame_packets.size(), carried);
    auto& counts = _pending_packet_counts();
    const std::size_t cap = _per_connection_packet_cap();
    const auto bound = static_cast<std::size_t>(config.max_pending_packets);
    // A connection without room keeps it for the rest of the walk, so whatever of its packets
    // stays carried stays behind whatever moved.
    for (PendingPacket& entry : carried) {
        const Connection* const sender = entry.connection.get();
        std::size_t* const found = counts.find(sender);
        if ((found != nullptr ? *found : 0) >= cap || _pending_ingame_packets.size() >= bound) {
            _carried_ingame_packets.push_back(std::move(entry));
            continue;
        }
        _carried_ingame_counts.take(sender);
        _carried_ingame_bytes.take(sender, entry.data.size());
        _pending_ingame_packets.push_back(std::move(entry));
        if (found != nullptr)
            ++*found;
        else
            counts.insert_first(sender);
    }
    carried.clear();
    if (carried.capacity() > _carry_batch.capacity()) _carry_batch = std::move(carried);
}

void KelvarnServer::_discard_ingame_packets() {
    _pending_ingame_packets.clear();
    _pending_ingame_counts.clear();
    _carried_ingame_packets.clear();
    _carried_ingame_counts.clear();
    _carried_ingame_bytes.clear();
}

bool KelvarnServer::_still_connected(const PendingPacket& entry) const {
    const Connection& connection = *entry.connection;
    // Found under its live peer in this very table state: find() would give it again.
    if (entry.found_in != 0 && entry.found_in == connections.revision() &&
        connection.peer() != nullptr)
        return true;
    return connections.find(connection.peer()) == &connection;
}

bool KelvarnServer::_hold_reveal_for_quiet_tick(Connection& connection) {
    // A reveal is the most one joiner puts on the loop, and a wave brings many at once.
    if (connection.reveal_held_turn)
        return *connection.reveal_held_turn == loop_count || defer_to_quiet_tick();
    if (!defer_to_quiet_tick()) return false;
    return _hold_reveal_for_next_tick(connection);
}

bool KelvarnServer::_hold_reveal_for_next_tick(Connection& connection) {
    if (connection.reveal_held_turn) return true;
    std::shared_ptr<Connection> entry = get_connection(connection.peer());
    if (entry.get() != &connection) return false;
    connection.reveal_held_turn = loop_count;
    _held_reveals.push_back(std::move(entry));
    return true;
}

asio::awaitable<void> KelvarnServer::_reveal_held_joiners() {
    if (_held_reveals.empty() || defer_to_quiet_tick()) co_return;
    std::vector<std::weak_ptr<Connection>> held;
    held.swap(_held_reveals);
    for (const auto& weak : held) {
        const std::shared_ptr<Connection> connection = weak.lock();
        if (!connection) continue;
        const auto& player = connection->player;
        if (connection->peer() == nullptr || get_connection(connection->peer()) != connection ||
            connection->in_game || !player || players.find(player->id) != player.get()) {
            connection->reveal_held_turn.reset();
            connection->reveal_held_frame.clear();
            continue;
        }
        try {
            co_await connection->reveal_held_over();
        } catch (...) {
            log().exception(std::current_exception(), "Error processing in-game packet: %s",
                            error_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> KelvarnServer::_drain_ingame_packets() {
    co_await _reveal_held_joiners();
    if (_pending_ingame_packets.empty()) _admit_carried_packets();
    if (_pending_ingame_packets.empty()) co_return;
    const std::size_t take = std::min(_pending_ingame_packets.size(),
                                      static_cast<std::size_t>(config.packet_drain_budget));
    // Moved out while it runs, so nothing a suspended handler reaches can touch it.
    std::vector<PendingPacket> batch = std::move(_drain_batch);
    batch.clear();
    _pending_ingame_packets.take_front(take, batch);
    // A batch that took the whole queue takes every count to none, as reading the counts of an
    // empty queue would; only a partial one is counted off packet by packet.
    if (_pending_ingame_packets.empty())
        _pending_ingame_counts.clear();
    else
        for (const auto& entry : batch) _pending_ingame_counts.take(entry.connection.get());
    // What the batch took makes room for the carried packets, which the next drain takes.
    _admit_carried_packets();
    for (auto& entry : batch) {
        if (!_still_connected(entry)) continue;
        const auto& player = entry.connection->player;
        if (!player || players.find(player->id) != player.get()) continue;
        try {
            co_await entry.connection->on_receive(std::move(entry.data));
        } catch (...) {
            log().exception(std::current_exception(), "Error processing in-game packet: %s",
                            error_text(std::current_exception()));
        }
    }
    batch.clear();
    if (batch.capacity() > _drain_batch.capacity()) _drain_batch = std::move(batch);
}

std::shared_ptr<Connection> KelvarnServer::get_connection(const _ENetPeer* peer) const {
    return connections.get(peer);
}

}  // namespace kelvarn

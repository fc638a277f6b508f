#pragma once

// ENet datagrams built byte by byte, as a hostile or spoofing sender makes them: a header and
// commands that a test joins as it needs.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kelvarn::test {

using RawBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ACKNOWLEDGE_FLAG = ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;

/// Waits up to `wait` for the next datagram that port `port` sends to `fd`, of at most
/// `capacity` bytes, and gives its size, or -1 when none came. Datagrams from another port are
/// skipped: on a machine running many servers, one resending to a port that this socket has
/// since been given is no answer.
inline long receive_from_port(int fd, std::uint16_t port, void* buffer, std::size_t capacity,
                              std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() < 0) return -1;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return -1;
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n =
            ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sender), &size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (sender.sin_family == AF_INET && ntohs(sender.sin_port) == port) return n;
    }
}

template <class Fixed>
RawBytes raw_bytes_of(const Fixed& fixed) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(&fixed);
    return RawBytes(begin, begin + sizeof fixed);
}

inline RawBytes raw_join(std::initializer_list<RawBytes> parts) {
    RawBytes out;
    for (const RawBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// A datagram header for peer `peer_id` of session `session`, with sent time `time` or without.
inline RawBytes raw_header(std::uint16_t peer_id, std::uint8_t session, bool sent_time,
                           std::uint16_t time = 0x1234) {
    std::uint16_t word = static_cast<std::uint16_t>(
        peer_id | (std::uint16_t{session} << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
    if (sent_time) word |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
    RawBytes out{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    if (sent_time)
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(time >> 8), static_cast<std::uint8_t>(time)});
    return out;
}

/// A DISCONNECT command, with the acknowledge flag or without.
inline RawBytes raw_disconnect(bool acknowledge, std::uint16_t sequence, std::uint32_t data = 0) {
    ENetProtocolDisconnect fixed{};
    fixed.header.command = static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_DISCONNECT |
                                                     (acknowledge ? ACKNOWLEDGE_FLAG : 0));
    fixed.header.channelID = 0xFF;
    fixed.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
    fixed.data = ENET_HOST_TO_NET_32(data);
    return raw_bytes_of(fixed);
}

/// A fragment command of `length` bytes claiming `count` fragments of a `total`-byte packet that
/// starts at sequence `start` on channel 0 (reliable, or unreliable at reliable sequence
/// `start`).
inline RawBytes raw_fragment(std::uint32_t count, std::uint32_t total, std::uint16_t length,
                             std::uint16_t start = 5, bool reliable = true) {
    ENetProtocolSendFragment fixed{};
    fixed.header.command =
        reliable ? static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ACKNOWLEDGE_FLAG)
                 : std::uint8_t{ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT};
    fixed.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(start);
    fixed.startSequenceNumber = ENET_HOST_TO_NET_16(start);
    fixed.dataLength = ENET_HOST_TO_NET_16(length);
    fixed.fragmentCount = ENET_HOST_TO_NET_32(count);
    fixed.totalLength = ENET_HOST_TO_NET_32(total);
    RawBytes out = raw_bytes_of(fixed);
    out.resize(out.size() + length, 0xCD);
    return out;
}

/// A reliable send of `length` bytes at sequence `sequence` on channel 0.
inline RawBytes raw_reliable(std::uint16_t sequence, std::uint16_t length) {
    ENetProtocolSendReliable fixed{};
    fixed.header.command =
        static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ACKNOWLEDGE_FLAG);
    fixed.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
    fixed.dataLength = ENET_HOST_TO_NET_16(length);
    RawBytes out = raw_bytes_of(fixed);
    out.resize(out.size() + length, 0x30);
    return out;
}

/// An unreliable send of `length` bytes on channel 0, at unreliable sequence `sequence` after
/// reliable sequence `reliable`: ENet holds it until that reliable one is delivered.
inline RawBytes raw_unreliable(std::uint16_t reliable, std::uint16_t sequence,
                               std::uint16_t length) {
    ENetProtocolSendUnreliable fixed{};
    fixed.header.command = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE;
    fixed.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(reliable);
    fixed.unreliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
    fixed.dataLength = ENET_HOST_TO_NET_16(length);
    RawBytes out = raw_bytes_of(fixed);
    out.resize(out.size() + length, 0x31);
    return out;
}

/// An unsequenced send without data.
inline RawBytes raw_empty_unsequenced(std::uint16_t group) {
    ENetProtocolSendUnsequenced fixed{};
    fixed.header.command = static_cast<std::uint8_t>(int{ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED} |
                                                     int{ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED});
    fixed.unsequencedGroup = ENET_HOST_TO_NET_16(group);
    return raw_bytes_of(fixed);
}

/// A whole CONNECT datagram as ENet's client makes it, with `connect_id` and `data`.
inline RawBytes raw_connect(std::uint32_t connect_id, std::uint32_t data) {
    ENetProtocolConnect fixed{};
    fixed.header.command =
        static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_CONNECT | ACKNOWLEDGE_FLAG);
    fixed.header.channelID = 0xFF;
    fixed.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
    fixed.outgoingPeerID = ENET_HOST_TO_NET_16(0);
    fixed.incomingSessionID = 0xFF;
    fixed.outgoingSessionID = 0xFF;
    fixed.mtu = ENET_HOST_TO_NET_32(1400);
    fixed.windowSize = ENET_HOST_TO_NET_32(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
    fixed.channelCount = ENET_HOST_TO_NET_32(1);
    fixed.packetThrottleInterval = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_INTERVAL);
    fixed.packetThrottleAcceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
    fixed.packetThrottleDeceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_DECELERATION);
    fixed.connectID = connect_id;
    fixed.data = ENET_HOST_TO_NET_32(data);
    return raw_join({raw_header(ENET_PROTOCOL_MAXIMUM_PEER_ID, 0, true), raw_bytes_of(fixed)});
}

/// A PING as ENet's own keep-alive: it asks for an acknowledgement and carries nothing ENet could
/// hold. `sequence` is best far from any the sender's ENet has in flight, so that the
/// acknowledgement settles nothing of its own.
inline RawBytes raw_ping_command(std::uint16_t sequence) {
    ENetProtocolPing ping{};
    ping.header.command = static_cast<std::uint8_t>(ENET_PROTOCOL_COMMAND_PING | ACKNOWLEDGE_FLAG);
    ping.header.channelID = 0xFF;
    ping.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(sequence);
    return raw_bytes_of(ping);
}

/// A datagram of `peer`'s session holding one ping, sent at its host's service time.
inline RawBytes raw_ping(const _ENetPeer& peer) {
    return raw_join({raw_header(peer.outgoingPeerID, peer.outgoingSessionID, true,
                                static_cast<std::uint16_t>(peer.host->serviceTime)),
                     raw_ping_command(static_cast<std::uint16_t>(
                         peer.outgoingReliableSequenceNumber + 0x8000))});
}

/// `peer`'s DISCONNECT with the acknowledge flag, in a datagram of its session with a sent time
/// or without: without one, ENet would leave the server's peer acknowledging for good.
inline RawBytes raw_peer_disconnect(const _ENetPeer& peer, bool sent_time) {
    return raw_join({raw_header(peer.outgoingPeerID, peer.outgoingSessionID, sent_time),
                     raw_disconnect(true, static_cast<std::uint16_t>(
                                              peer.outgoingReliableSequenceNumber + 1))});
}

/// A datagram of `peer`'s id in another session than its own, as a spoofer who does not know the
/// session sends it: a hundred empty sends, each a packet if the server charged the datagram.
inline RawBytes raw_wrong_session(const _ENetPeer& peer) {
    RawBytes out = raw_header(peer.outgoingPeerID,
                              static_cast<std::uint8_t>((peer.outgoingSessionID + 1) & 3), false);
    for (std::uint16_t group = 0; group < 100; ++group) {
        const RawBytes empty = raw_empty_unsequenced(group);
        out.insert(out.end(), empty.begin(), empty.end());
    }
    return out;
}

// A memory bomb one peer sends datagram by datagram: commands of new packets that ENet would
// hold undelivered, each datagram from the peer's own session with a sent time.
struct RawBomb {
    const char* what;
    RawBytes (*datagram)(const _ENetPeer& peer, int n);  // the `n`th datagram
};

namespace raw_bomb_detail {
// Commands a bomb datagram carries where it carries several.
inline constexpr int PER_DATAGRAM = 8;
inline RawBytes sent_header(const _ENetPeer& peer) {
    return raw_header(peer.outgoingPeerID, peer.outgoingSessionID, true);
}
// Past the next reliable sequence number, which never comes: a gap ENet waits on.
inline std::uint16_t past_gap(const _ENetPeer& peer, int n) {
    return static_cast<std::uint16_t>(peer.channels[0].outgoingReliableSequenceNumber + 2 + n);
}
template <class Command>
RawBytes several(const _ENetPeer& peer, int n, Command command) {
    RawBytes out = sent_header(peer);
    for (int k = 0; k < PER_DATAGRAM; ++k) {
        const RawBytes one = command(past_gap(peer, n * PER_DATAGRAM + k));
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}
}  // namespace raw_bomb_detail

// Fragment starts that claim a million fragments of a two-byte packet, starts of packets of the
// framing limit, and reliable sends past a sequence gap. At one datagram every 10 ms each stays
// under the server's command rate, so only the bound of what ENet holds can stop it.
inline constexpr RawBomb RAW_BOMBS[] = {
    {"a million fragments of a two-byte packet",
     [](const _ENetPeer& peer, int n) {
         return raw_bomb_detail::several(
             peer, n, [](std::uint16_t start) { return raw_fragment(1u << 20, 2, 1, start); });
     }},
    {"fragment heads of packets of the framing limit",
     [](const _ENetPeer& peer, int n) {
         return raw_join({raw_bomb_detail::sent_header(peer),
                          raw_fragment(1u << 19, 2u << 20, 4, raw_bomb_detail::past_gap(peer, n))});
     }},
    {"reliable sends past a sequence gap",
     [](const _ENetPeer& peer, int n) {
         return raw_bomb_detail::several(
             peer, n, [](std::uint16_t sequence) { return raw_reliable(sequence, 1); });
     }},
};

/// Sends `bytes` as one UDP datagram from the local address `source` (a port of its own) to
/// 127.0.0.1:`port`, as a sender that spoofs `source` makes the server read it; whether it went.
/// Linux routes every 127.x.y.z to the loopback device.
inline bool send_from(const std::string& source, int port, const RawBytes& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    bool sent = ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) == 1;
    // Not a port the system gives out: given back at once, it would go to the next client of the
    // test that binds one, and the server's reply to a spoofed CONNECT (of another connect id)
    // reaching that client while it connects ends its connect.
    bool bound = false;
    for (int attempt = 0; sent && !bound && attempt < 50; ++attempt) {
        from.sin_port = htons(static_cast<std::uint16_t>(spoof_source_port()));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    }
    sent = sent && bound;
    sent = sent && ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

}  // namespace kelvarn::test

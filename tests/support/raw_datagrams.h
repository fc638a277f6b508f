#pragma once

// ENet datagrams built byte by byte, as a hostile or spoofing sender makes them: a header and
// commands that a test joins as it needs.

#include <enet/enet.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvarn::test {

using RawBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ACKNOWLEDGE_FLAG = ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;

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

/// A datagram header for peer `peer_id` of session `session`, with a sent time or without.
inline RawBytes raw_header(std::uint16_t peer_id, std::uint8_t session, bool sent_time) {
    std::uint16_t word = static_cast<std::uint16_t>(
        peer_id | (std::uint16_t{session} << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
    if (sent_time) word |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
    RawBytes out{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    if (sent_time) out.insert(out.end(), {0x12, 0x34});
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

}  // namespace kelvarn::test

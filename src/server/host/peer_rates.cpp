/*
 * Reads an ENet datagram's header and commands straight from the bytes, without ENet's help, and
 * holds each peer slot to two token buckets, one for datagrams and one for commands. The header
 * gives the slot, the session and where the commands start; the walk over the commands then counts
 * sends, copies and the fragmented packets they claim. The gate's precheck tests the datagram
 * bucket without spending, while admit tests both buckets and spends. Both go through the same
 * per-slot entry, which starts afresh when another connection takes the slot, and both end in the
 * same refusal step, which decides between dropping and disconnecting.
 */
#include "server/host/peer_rates.h"

#include <enet/enet.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace kelvarn {

namespace {

// ENet's fixed size of each command, by command number; 0: not a command ENet reads.
constexpr std::array<std::size_t, ENET_PROTOCOL_COMMAND_COUNT> COMMAND_SIZES{
    0,
    sizeof(ENetProtocolAcknowledge),
    sizeof(ENetProtocolConnect),
    sizeof(ENetProtocolVerifyConnect),
    sizeof(ENetProtocolDisconnect),
    sizeof(ENetProtocolPing),
    sizeof(ENetProtocolSendReliable),
    sizeof(ENetProtocolSendUnreliable),
    sizeof(ENetProtocolSendFragment),
    sizeof(ENetProtocolSendUnsequenced),
    sizeof(ENetProtocolBandwidthLimit),
    sizeof(ENetProtocolThrottleConfigure),
    sizeof(ENetProtocolSendFragment),
};

// Does no bounds check: the caller must have made sure that `at + 1` lies inside `bytes`. Reading
// byte by byte makes alignment and the host's byte order irrelevant.
std::uint16_t big_endian_16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Each byte is widened before its shift, as a promoted int shifted by 24 could run into the sign
// bit.
std::uint32_t big_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The packet of the fragment command at `at` (its fixed part whole in `bytes`); none when no
// ENet sender makes it.
std::optional<FragmentClaim> fragment_claim(std::span<const std::uint8_t> bytes, std::size_t at,
                                            std::size_t packet_limit) {
    FragmentClaim claim;
    const unsigned number = bytes[at] & ENET_PROTOCOL_COMMAND_MASK;
    claim.reliable = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
    claim.channel = bytes[at + offsetof(ENetProtocolCommandHeader, channelID)];
    claim.reliable_sequence =
        big_endian_16(bytes, at + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber));
    claim.start_sequence =
        big_endian_16(bytes, at + offsetof(ENetProtocolSendFragment, startSequenceNumber));
    claim.count = big_endian_32(bytes, at + offsetof(ENetProtocolSendFragment, fragmentCount));
    claim.total = big_endian_32(bytes, at + offsetof(ENetProtocolSendFragment, totalLength));
    const std::uint32_t length =
        big_endian_16(bytes, at + offsetof(ENetProtocolSendFragment, dataLength));
    // ENet reserves a bitmap of `count` bits and `total` bytes at the first fragment it sees.
    if (length == 0 || claim.total > packet_limit) return std::nullopt;
    // The division rounds up, in 64 bits so that the sum cannot wrap. With a total of 3000 and a
    // length of 1400 it gives 3, so a count of 4 is refused. A short last fragment of 200 bytes
    // gives 15, so its true count of 3 still passes. A total of 0 gives 0, which refuses every
    // count.
    const std::uint64_t needed = (std::uint64_t{claim.total} + length - 1) / length;
    if (claim.count == 0 || claim.count > needed) return std::nullopt;
    return claim;
}

// Where a send command's data length sits, or none for a command without data.
std::optional<std::size_t> data_length_offset(unsigned command) {
    switch (command) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            return offsetof(ENetProtocolSendReliable, dataLength);
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            return offsetof(ENetProtocolSendUnreliable, dataLength);
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            return offsetof(ENetProtocolSendUnsequenced, dataLength);
        // Both fragment kinds share one wire struct, so one offset serves both.
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            return offsetof(ENetProtocolSendFragment, dataLength);
        default:
            return std::nullopt;
    }
}

// Whether ENet takes a reliable command of sequence `sequence` (a fragment's: its packet's
// start) on a channel whose last taken one is `taken`, as its reliable window decides.
bool within_window(std::uint16_t sequence, std::uint16_t taken) {
    if (sequence == taken) return false;
    unsigned window = sequence / ENET_PEER_RELIABLE_WINDOW_SIZE;
    const unsigned current = taken / ENET_PEER_RELIABLE_WINDOW_SIZE;
    // A sequence below the last taken one is read as having wrapped, which puts it a full turn of
    // windows ahead. With windows of 4096, 16 of them and 8 free, and 0xF100 taken (window 15),
    // 0x0005 becomes window 16 and passes, being under 22; 0xF0FF becomes window 31 and is refused
    // as old.
    if (sequence < taken) window += ENET_PEER_RELIABLE_WINDOWS;
    return window >= current && window < current + ENET_PEER_FREE_RELIABLE_WINDOWS - 1;
}

}  // namespace

PeerConnection connection_of(const ENetPeer& peer) {
    return {peer.connectID, peer.incomingSessionID, peer.outgoingSessionID};
}

// Each fragment of a reliable packet has a reliable sequence of its own, so only the start
// identifies the packet. Unreliable numbering restarts after each reliable send, so there the same
// start under another reliable sequence is another packet.
bool same_packet(const FragmentClaim& a, const FragmentClaim& b) {
    return a.channel == b.channel && a.reliable == b.reliable &&
           a.start_sequence == b.start_sequence &&
           (a.reliable || a.reliable_sequence == b.reliable_sequence);
}

std::optional<DatagramHeader> read_datagram_header(std::span<const std::uint8_t> datagram,
                                                   bool checksum) {
    if (datagram.size() < 2) return std::nullopt;
    const std::uint16_t word = big_endian_16(datagram, 0);
    DatagramHeader header;
    // The low 12 bits are the peer id, with the session and the flags above them: 0x9005 is peer
    // 5, session 1, with a sent time.
    header.peer_id = static_cast<std::uint16_t>(
        word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
    header.session = static_cast<std::uint8_t>((word & ENET_PROTOCOL_HEADER_SESSION_MASK) >>
                                               ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    header.compressed = (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0;
    header.sent_time = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0;
    header.size = header.sent_time ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
    if (checksum) header.size += sizeof(enet_uint32);
    // The size is tested a second time because the flags decide it: 2 bytes at the least, 8 with
    // both sent time and checksum.
    if (datagram.size() < header.size) return std::nullopt;
    return header;
}

// Stops at the first command that is unknown or cut short and returns what was counted up to
// there. `taken` holds the last reliable sequence taken on each channel; a reliable send on a
// channel past its end is counted as new.
DatagramCommands read_commands(std::span<const std::uint8_t> commands, std::size_t packet_limit,
                               std::span<const std::uint16_t> taken) {
    DatagramCommands read;
    std::size_t at = 0;
    while (at + sizeof(ENetProtocolCommandHeader) <= commands.size()) {
        const unsigned number = commands[at] & ENET_PROTOCOL_COMMAND_MASK;
        if (number >= COMMAND_SIZES.size()) break;
        const std::size_t size = COMMAND_SIZES[number];
        // `at` never exceeds the size here, so the subtraction cannot wrap.
        if (size == 0 || size > commands.size() - at) break;
        if ((commands[at] & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0) ++read.acknowledged;
        const std::size_t start = at;
        const auto length_at = data_length_offset(number);
        at += size;
        if (!length_at) continue;
        const std::size_t length = big_endian_16(commands, start + *length_at);
        if (length > commands.size() - at) break;
        at += length;
        const bool fragment = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT ||
                              number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
        const auto claim = fragment ? fragment_claim(commands, start, packet_limit) : std::nullopt;
        // No ENet sender makes it, a copy or not.
        if (fragment && !claim) {
            // `at` is already past this command's data, so the walk goes on with the next one.
            ++read.sends;
            read.malformed_fragment = true;
            continue;
        }
        const std::size_t channel =
            commands[start + offsetof(ENetProtocolCommandHeader, channelID)];
        const bool reliable = number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE ||
                              number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT;
        // A fragment's packet is placed by its first fragment's sequence.
        const std::uint16_t sequence =
            claim ? claim->start_sequence
                  : big_endian_16(commands, start + offsetof(ENetProtocolCommandHeader,
                                                             reliableSequenceNumber));
        if (reliable && channel < taken.size() && !within_window(sequence, taken[channel])) {
            ++read.copies;
            continue;
        }
        ++read.sends;
        // A fragment adds nothing to `send_bytes`; its packet is recorded as a claim instead, once
        // per datagram. Three fragments of one packet make three sends and one claim.
        if (!fragment) {
            read.send_bytes += length;
            continue;
        }
        const auto end =
            read.fragments.begin() + static_cast<std::ptrdiff_t>(read.fragment_packets);
        if (std::any_of(read.fragments.begin(), end,
                        [&](const FragmentClaim& seen) { return same_packet(seen, *claim); }))
            continue;
        // The flag is also raised when a datagram touches more distinct packets than the array can
        // hold.
        if (read.fragment_packets == read.fragments.size()) {
            read.malformed_fragment = true;
            continue;
        }
        read.fragments[read.fragment_packets++] = *claim;
    }
    return read;
}

void PeerRateGate::Bucket::refill(const PeerRateLimit& limit, double elapsed) {
    tokens = std::min(limit.burst, tokens + limit.rate * elapsed);
}

// Brings the slot's entry up to `now` before it is judged. The reference lasts only until a later
// call grows the vector.
PeerRateGate::Peer& PeerRateGate::peer(std::size_t slot, PeerConnection connection, double now) {
    if (slot >= peers_.size()) peers_.resize(slot + 1);
    Peer& entry = peers_[slot];
    if (entry.connection != connection) {
        entry = Peer{};
        entry.connection = connection;
        entry.at = now;
        entry.window_start = now;
    }
    // A `now` earlier than the last one adds no tokens and does not move `at` back, so no stretch
    // of time is credited twice.
    const double elapsed = std::max(0.0, now - entry.at);
    entry.at = std::max(entry.at, now);
    entry.datagrams.refill(PEER_DATAGRAM_LIMIT, elapsed);
    entry.commands.refill(PEER_COMMAND_LIMIT, elapsed);
    if (now - entry.window_start >= 1.0) {
        // A window with no datagram at all is a window within the rate.
        const bool consecutive = now - entry.window_start < 2.0;
        // A window starts with a datagram, not on a fixed second. After a refusal in a window
        // begun at 10.0, a datagram at 11.3 adds one to the run, while one at 12.5 resets it to 0.
        entry.over_windows = entry.refused_in_window && consecutive ? entry.over_windows + 1 : 0;
        entry.refused_in_window = false;
        entry.window_start = now;
    }
    return entry;
}

PeerVerdict PeerRateGate::refuse(Peer& entry) {
    ++refused_;
    entry.refused_in_window = true;
    entry.refused_at = entry.at;
    // `over_windows` counts finished windows only; the one added is the current window, which has
    // just had a refusal.
    return entry.over_windows + 1 >= OVER_RATE_SECONDS ? PeerVerdict::disconnect
                                                       : PeerVerdict::drop;
}

// Neither creates nor refreshes an entry, and a refusal of the slot's earlier connection does not
// count.
bool PeerRateGate::refused_within(std::size_t slot, PeerConnection connection, double seconds,
                                  double now) const {
    if (slot >= peers_.size()) return false;
    const Peer& entry = peers_[slot];
    return entry.connection == connection && entry.refused_at && now - *entry.refused_at <= seconds;
}

// Spends nothing, so a datagram that passes here is not charged twice when admit judges it.
PeerVerdict PeerRateGate::precheck(std::size_t slot, PeerConnection connection, double now) {
    Peer& entry = peer(slot, connection, now);
    if (entry.datagrams.tokens < 1.0) return refuse(entry);
    return PeerVerdict::pass;
}

PeerVerdict PeerRateGate::admit(std::size_t slot, PeerConnection connection, std::size_t commands,
                                double now) {
    Peer& entry = peer(slot, connection, now);
    const auto sends = static_cast<double>(commands);
    // Both buckets are tested before either pays, so a refused datagram costs no tokens: with 10
    // datagram tokens and 3 command tokens, 5 commands are refused and both counts stand.
    if (entry.datagrams.tokens < 1.0 || entry.commands.tokens < sends) return refuse(entry);
    entry.datagrams.tokens -= 1.0;
    entry.commands.tokens -= sends;
    return PeerVerdict::pass;
}

}  // namespace kelvarn

#include "server/host/peer_guard.h"

#include <enet/enet.h>

#include <algorithm>
#include <optional>

namespace kelvarn {

namespace {

// What ENet allocates for one held packet besides its data.
constexpr std::size_t HELD_PACKET_OVERHEAD = sizeof(ENetIncomingCommand) + sizeof(ENetPacket);

std::size_t bitmap_bytes(std::uint32_t fragments) {
    return (std::size_t{fragments} + 31) / 32 * sizeof(enet_uint32);
}

template <class Visit>
void each_held(const ENetPeer& peer, Visit&& visit) {
    for (std::size_t c = 0; c < peer.channelCount; ++c) {
        const ENetChannel& channel = peer.channels[c];
        for (const ENetList* list :
             {&channel.incomingReliableCommands, &channel.incomingUnreliableCommands}) {
            for (const ENetListNode* node = list->sentinel.next; node != &list->sentinel;
                 node = node->next) {
                if (!visit(c, *reinterpret_cast<const ENetIncomingCommand*>(node))) return;
            }
        }
    }
}

bool holds_packet_of(const ENetPeer& peer, const FragmentClaim& claim, std::size_t cap) {
    bool found = false;
    std::size_t seen = 0;
    each_held(peer, [&](std::size_t channel, const ENetIncomingCommand& held) {
        if (++seen > cap) return false;
        const unsigned number = held.command.header.command & ENET_PROTOCOL_COMMAND_MASK;
        if (channel != claim.channel) return true;
        if (claim.reliable) {
            found = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT &&
                    held.reliableSequenceNumber == claim.start_sequence;
        } else {
            found = number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT &&
                    held.reliableSequenceNumber == claim.reliable_sequence &&
                    held.unreliableSequenceNumber == claim.start_sequence;
        }
        return !found;
    });
    return found;
}

}  // namespace

HeldPackets held_packets(const ENetPeer& peer, std::size_t cap) {
    HeldPackets held;
    each_held(peer, [&](std::size_t, const ENetIncomingCommand& command) {
        if (held.packets >= cap) return false;
        ++held.packets;
        held.bytes += HELD_PACKET_OVERHEAD + bitmap_bytes(command.fragmentCount);
        if (command.packet != nullptr) held.bytes += command.packet->dataLength;
        return true;
    });
    return held;
}

namespace {

// What ENet holds for `peer` once it takes `commands`, counted as HeldPacketBook::admit counts
// it; none when that passes the limits.
std::optional<HeldPackets> held_after(const ENetPeer& peer, const DatagramCommands& commands,
                                      std::size_t packet_limit) {
    const std::size_t byte_limit = held_bytes_limit(packet_limit);
    HeldPackets after = held_packets(peer, MAX_HELD_PACKETS + 1);
    after.packets += commands.sends;
    after.bytes += commands.send_bytes + commands.sends * HELD_PACKET_OVERHEAD;
    if (after.packets > MAX_HELD_PACKETS || after.bytes > byte_limit) return std::nullopt;
    for (std::size_t i = 0; i < commands.fragment_packets; ++i) {
        const FragmentClaim& claim = commands.fragments[i];
        if (holds_packet_of(peer, claim, MAX_HELD_PACKETS)) continue;
        after.bytes += std::size_t{claim.total} + bitmap_bytes(claim.count);
        if (after.bytes > byte_limit) return std::nullopt;
    }
    return after;
}

}  // namespace

bool HeldPacketBook::charged(const Peer& peer, const FragmentClaim& claim) const {
    return std::any_of(peer.charged.begin(), peer.charged.end(), [&](const Charged& charged) {
        // A start of another length reserves other bytes.
        return charged.used && same_packet(charged.claim, claim) &&
               charged.claim.total == claim.total && charged.claim.count == claim.count;
    });
}

void HeldPacketBook::charge(Peer& peer, const FragmentClaim& claim) {
    if (charged(peer, claim)) return;
    peer.charged[peer.next_charged] = Charged{claim, true};
    peer.next_charged = (peer.next_charged + 1) % CHARGED_PACKETS;
}

HeldVerdict HeldPacketBook::admit(std::size_t slot, std::uint32_t connect_id, const ENetPeer& peer,
                                  const DatagramCommands& commands, std::size_t packet_limit,
                                  double now) {
    // Nothing but acknowledgements, pings and the like: ENet holds nothing more, and what it
    // holds already passed.
    if (commands.sends == 0 && commands.fragment_packets == 0) return HeldVerdict::pass;
    if (peers_.size() <= slot) peers_.resize(slot + 1);
    Peer& book = peers_[slot];
    // ENet empties a peer's queues before its slot takes another connection.
    if (book.connect_id != connect_id) book = Peer{.connect_id = connect_id};
    HeldPackets added{commands.sends, commands.send_bytes + commands.sends * HELD_PACKET_OVERHEAD};
    for (std::size_t i = 0; i < commands.fragment_packets; ++i) {
        const FragmentClaim& claim = commands.fragments[i];
        if (!charged(book, claim))
            added.bytes += std::size_t{claim.total} + bitmap_bytes(claim.count);
    }
    const auto charge_claims = [&] {
        for (std::size_t i = 0; i < commands.fragment_packets; ++i)
            charge(book, commands.fragments[i]);
    };
    if (book.bound.packets + added.packets <= MAX_HELD_PACKETS &&
        book.bound.bytes + added.bytes <= held_bytes_limit(packet_limit)) {
        book.bound.packets += added.packets;
        book.bound.bytes += added.bytes;
        charge_claims();
        return HeldVerdict::pass;
    }
    if (book.walked_at && now >= *book.walked_at && now - *book.walked_at < HELD_WALK_SECONDS)
        return HeldVerdict::drop;
    ++walks_;
    book.walked_at = now;
    const auto after = held_after(peer, commands, packet_limit);
    if (!after) return HeldVerdict::over;
    // The walk counted every packet ENet still holds, so earlier charges are spent; this
    // datagram's starts are in the new bound.
    book.bound = *after;
    book.charged = {};
    charge_claims();
    return HeldVerdict::pass;
}

HeldPackets HeldPacketBook::bound(std::size_t slot) const {
    return slot < peers_.size() ? peers_[slot].bound : HeldPackets{};
}

bool is_half_open(const ENetPeer& peer) {
    return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT ||
           peer.state == ENET_PEER_STATE_CONNECTION_PENDING;
}

void HalfOpenPeers::look(const ENetHost& host, double now) {
    if (slots_.size() != host.peerCount) slots_.assign(host.peerCount, Slot{});
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        Slot& slot = slots_[i];
        if (!is_half_open(peer)) {
            slot.half_open = false;
            continue;
        }
        if (slot.half_open && slot.connect_id == peer.connectID) continue;
        slot = Slot{peer.connectID, true, now};
    }
}

ENetPeer* HalfOpenPeers::oldest(ENetHost& host, const std::uint32_t* address) {
    ENetPeer* found = nullptr;
    double since = 0.0;
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        if (!slots_[i].half_open) continue;
        ENetPeer& peer = host.peers[i];
        if (address != nullptr && peer.address.host != *address) continue;
        if (found == nullptr || slots_[i].since < since) {
            found = &peer;
            since = slots_[i].since;
        }
    }
    return found;
}

std::size_t HalfOpenPeers::make_room(ENetHost& host, std::uint32_t address, std::uint16_t port,
                                     std::uint32_t connect_id, double now) {
    look(host, now);
    std::size_t free = 0;
    std::size_t half_open = 0;
    std::size_t of_address = 0;
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        const ENetPeer& peer = host.peers[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED) ++free;
        if (peer.state != ENET_PEER_STATE_DISCONNECTED && peer.address.host == address &&
            peer.address.port == port && peer.connectID == connect_id)
            return 0;
        if (!slots_[i].half_open) continue;
        ++half_open;
        if (peer.address.host == address) ++of_address;
    }
    std::size_t given_up = 0;
    auto give_up = [&](ENetPeer* peer) {
        if (peer == nullptr) return;
        const auto slot = static_cast<std::size_t>(peer - host.peers);
        slots_[slot].half_open = false;
        // Nothing of the server knows a half-open peer yet, and ENet reports no event for it.
        enet_peer_reset(peer);
        ++given_up;
        --half_open;
        ++free;
    };
    if (of_address >= HALF_OPEN_PER_ADDRESS) give_up(oldest(host, &address));
    if (half_open >= half_open_limit(host.peerCount) || free == 0) give_up(oldest(host, nullptr));
    return given_up;
}

std::size_t HalfOpenPeers::expire(ENetHost& host, double now) {
    look(host, now);
    std::size_t given_up = 0;
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        if (!slots_[i].half_open || now - slots_[i].since < HALF_OPEN_SECONDS) continue;
        slots_[i].half_open = false;
        enet_peer_reset(&host.peers[i]);
        ++given_up;
    }
    return given_up;
}

}  // namespace kelvarn

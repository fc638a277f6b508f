#include "server/host/peer_guard.h"

#include <enet/enet.h>
#include <enet/time.h>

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

HeldVerdict HeldPacketBook::admit(std::size_t slot, PeerConnection connection, const ENetPeer& peer,
                                  const DatagramCommands& commands, std::size_t packet_limit,
                                  double now) {
    // Nothing but acknowledgements, pings and the like: ENet holds nothing more, and what it
    // holds already passed.
    if (commands.sends == 0 && commands.fragment_packets == 0) return HeldVerdict::pass;
    if (peers_.size() <= slot) peers_.resize(slot + 1);
    Peer& book = peers_[slot];
    // ENet empties a peer's queues before its slot takes another connection.
    if (book.connection != connection) book = Peer{.connection = connection};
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

namespace {
// The reply to a CONNECT that ENet sent and holds for resending: a half-open peer's only
// reliable command in flight.
ENetOutgoingCommand* sent_reply(ENetPeer& peer) {
    if (peer.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) return nullptr;
    for (ENetListNode* node = peer.sentReliableCommands.sentinel.next;
         node != &peer.sentReliableCommands.sentinel; node = node->next) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(node);
        if ((command->command.header.command & ENET_PROTOCOL_COMMAND_MASK) ==
            ENET_PROTOCOL_COMMAND_VERIFY_CONNECT)
            return command;
    }
    return nullptr;
}

// ENet's next look at the peer's resend timers, after the first command it has in flight.
void retime(ENetPeer& peer) {
    if (enet_list_empty(&peer.sentReliableCommands)) return;
    const auto* first =
        reinterpret_cast<const ENetOutgoingCommand*>(enet_list_front(&peer.sentReliableCommands));
    peer.nextTimeout = first->sentTime + first->roundTripTimeout;
}
}  // namespace

void hold_reply(ENetPeer& peer) {
    ENetOutgoingCommand* reply = sent_reply(peer);
    if (reply == nullptr || reply->roundTripTimeout >= HELD_REPLY_MS) return;
    reply->roundTripTimeout = HELD_REPLY_MS;
    // Only ENet's own limit of 30 seconds ends the peer, past the server's give-up.
    reply->roundTripTimeoutLimit = 0xFFFFFFFFu;
    retime(peer);
}

bool reply_again(ENetPeer& peer) {
    ENetOutgoingCommand* reply = sent_reply(peer);
    if (reply == nullptr || peer.host == nullptr) return false;
    const enet_uint32 since = ENET_TIME_DIFFERENCE(peer.host->serviceTime, reply->sentTime);
    if (since < REPLY_AGAIN_MS) return false;
    // Due at once; ENet doubles the timer as it resends, and the next look holds it again.
    reply->roundTripTimeout = since;
    retime(peer);
    return true;
}

namespace {
// Clients whose given-up peer is remembered to tell them; past it the oldest is forgotten.
constexpr std::size_t GIVEN_UP_BOOK = 4096;

std::uint64_t source_key(std::uint32_t address, std::uint16_t port) {
    return (std::uint64_t{address} << 16) | port;
}
}  // namespace

void HalfOpenPeers::append(Chain& chain, std::uint32_t index, Slot::Links Slot::*links) {
    Slot::Links& own = slots_[index].*links;
    own.prev = chain.tail;
    own.next = NONE;
    (chain.tail != NONE ? (slots_[chain.tail].*links).next : chain.head) = index;
    chain.tail = index;
    ++chain.count;
}

void HalfOpenPeers::remove(Chain& chain, std::uint32_t index, Slot::Links Slot::*links) {
    const Slot::Links& own = slots_[index].*links;
    (own.prev != NONE ? (slots_[own.prev].*links).next : chain.head) = own.next;
    (own.next != NONE ? (slots_[own.next].*links).prev : chain.tail) = own.prev;
    --chain.count;
}

void HalfOpenPeers::link(std::uint32_t index) {
    const std::uint32_t address = slots_[index].address;
    Chain& chain = addresses_[address];
    if (chain.count > 0) by_count_.erase({chain.count, address});
    append(chain, index, &Slot::by_address);
    by_count_.insert({chain.count, address});
    append(all_, index, &Slot::by_age);
}

void HalfOpenPeers::unlink(std::uint32_t index) {
    Slot& slot = slots_[index];
    if (!slot.half_open) return;
    slot.half_open = false;
    const auto found = addresses_.find(slot.address);
    Chain& chain = found->second;
    by_count_.erase({chain.count, slot.address});
    remove(chain, index, &Slot::by_address);
    if (chain.count == 0)
        addresses_.erase(found);
    else
        by_count_.insert({chain.count, slot.address});
    remove(all_, index, &Slot::by_age);
}

void HalfOpenPeers::reset(const ENetHost& host, std::size_t slots) {
    host_ = &host;
    least_served_ = slots;
    slots_.assign(slots, Slot{});
    all_ = Chain{};
    addresses_.clear();
    by_count_.clear();
    given_up_.clear();
    given_up_order_.clear();
}

void HalfOpenPeers::open(ENetHost& host, std::size_t admitted) {
    reset(host, host.peerCount);
    least_served_ = std::min(host.peerCount, admitted + PEER_RANGE_STEP);
    host.peerCount = least_served_;
}

void HalfOpenPeers::close(ENetHost& host) const {
    if (&host == host_) host.peerCount = slots_.size();
}

std::size_t HalfOpenPeers::slots(const ENetHost& host) const {
    return &host == host_ ? slots_.size() : host.peerCount;
}

void HalfOpenPeers::narrow(ENetHost& host, const std::function<bool(std::size_t)>& referred) {
    if (&host != host_) return;
    // Only a slot ENet has reset is left out: one in any other state still has ENet's service
    // to go through (sends, time-outs, its departure event).
    std::size_t served = host.peerCount;
    while (served > least_served_ && host.peers[served - 1].state == ENET_PEER_STATE_DISCONNECTED &&
           !referred(served - 1)) {
        --served;
        // A half-open peer ENet let go since the last look is no longer to be given up.
        unlink(static_cast<std::uint32_t>(served));
    }
    host.peerCount = served;
}

std::size_t HalfOpenPeers::look(ENetHost& host, double now) {
    // A host not opened here serves all its slots.
    if (&host != host_) reset(host, host.peerCount);
    std::size_t free = 0;
    for (std::uint32_t i = 0; i < host.peerCount; ++i) {
        ENetPeer& peer = host.peers[i];
        Slot& slot = slots_[i];
        if (peer.state == ENET_PEER_STATE_DISCONNECTED) ++free;
        if (!is_half_open(peer)) {
            unlink(i);
            continue;
        }
        hold_reply(peer);
        if (slot.half_open && slot.connect_id == peer.connectID &&
            slot.address == peer.address.host && slot.port == peer.address.port)
            continue;
        unlink(i);
        slot.connect_id = peer.connectID;
        slot.address = peer.address.host;
        slot.port = peer.address.port;
        slot.half_open = true;
        slot.since = now;
        link(i);
    }
    return free;
}

std::optional<std::uint32_t> HalfOpenPeers::victim(std::uint32_t address, std::size_t share) const {
    const auto own = addresses_.find(address);
    const std::size_t own_count = own == addresses_.end() ? 0 : own->second.count;
    if (own_count >= share) return own->second.head;
    // A flood from a few addresses holds more of each than a real client's address does; the
    // address holding the most may be the connecting one.
    if (!by_count_.empty() && by_count_.rbegin()->first >= std::max<std::size_t>(own_count, 2))
        return addresses_.at(by_count_.rbegin()->second).head;
    if (all_.head != NONE) return all_.head;
    return std::nullopt;
}

GivenUpPeer HalfOpenPeers::give_up(ENetHost& host, std::uint32_t index) {
    ENetPeer& peer = host.peers[index];
    const GivenUpPeer gone{peer.address.host,     peer.address.port,
                           peer.connectID,        static_cast<std::uint16_t>(index),
                           peer.outgoingPeerID,   peer.outgoingSessionID,
                           peer.incomingSessionID};
    unlink(index);
    // Nothing of the server knows a half-open peer yet, and ENet reports no event for it.
    enet_peer_reset(&peer);
    const std::uint64_t key = source_key(gone.address, gone.port);
    if (given_up_.insert_or_assign(key, GivenUpEntry{gone}).second) {
        given_up_order_.push_back(key);
        if (given_up_order_.size() > GIVEN_UP_BOOK) {
            given_up_.erase(given_up_order_.front());
            given_up_order_.pop_front();
        }
    }
    return gone;
}

std::optional<GivenUpPeer> HalfOpenPeers::make_room(ENetHost& host, std::uint32_t address,
                                                    std::uint16_t port, std::uint32_t connect_id,
                                                    std::size_t share, double now) {
    const std::size_t free = look(host, now);
    // A repeat of a connect ENet holds, half-open or not: its reply was lost.
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        ENetPeer& peer = host.peers[i];
        if (peer.state != ENET_PEER_STATE_DISCONNECTED && peer.connectID == connect_id &&
            peer.address.host == address && peer.address.port == port) {
            reply_again(peer);
            return std::nullopt;
        }
    }
    if (free > 0) return std::nullopt;
    if (host.peerCount < slots_.size()) {
        host.peerCount = std::min(slots_.size(), host.peerCount + PEER_RANGE_STEP);
        return std::nullopt;
    }
    const auto slot = victim(address, std::max<std::size_t>(share, 1));
    if (!slot) return std::nullopt;
    return give_up(host, *slot);
}

std::vector<GivenUpPeer> HalfOpenPeers::expire(ENetHost& host, double now) {
    look(host, now);
    std::vector<GivenUpPeer> given_up;
    // Oldest first: the chain of all is in age order.
    while (all_.head != NONE && now - slots_[all_.head].since >= HALF_OPEN_SECONDS)
        given_up.push_back(give_up(host, all_.head));
    return given_up;
}

std::optional<GivenUpPeer> HalfOpenPeers::take_given_up(std::uint32_t address, std::uint16_t port,
                                                        std::uint16_t slot, std::uint8_t session) {
    const auto found = given_up_.find(source_key(address, port));
    if (found == given_up_.end() || found->second.told || found->second.peer.slot != slot ||
        found->second.peer.receive_session != session)
        return std::nullopt;
    // Kept, told: a copy of its CONNECT may still come.
    found->second.told = true;
    return found->second.peer;
}

std::size_t HalfOpenPeers::end_repeats(ENetHost& host, const GivenUpPeer& told) {
    std::size_t ended = 0;
    for (std::uint32_t i = 0; i < host.peerCount; ++i) {
        ENetPeer& peer = host.peers[i];
        if (!is_half_open(peer) || peer.connectID != told.connect_id ||
            peer.address.host != told.address || peer.address.port != told.port)
            continue;
        if (i < slots_.size()) unlink(i);
        enet_peer_reset(&peer);
        ++ended;
    }
    return ended;
}

bool HalfOpenPeers::repeats_told(std::uint32_t address, std::uint16_t port,
                                 std::uint32_t connect_id) const {
    const auto found = given_up_.find(source_key(address, port));
    return found != given_up_.end() && found->second.told &&
           found->second.peer.connect_id == connect_id;
}

}  // namespace kelvarn

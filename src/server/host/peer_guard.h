#pragma once

// What ENet keeps for a peer before it is a player, and what the server bounds of it, judged in
// the host's intercept before ENet reads a datagram: the packets ENet holds undelivered for a
// peer (reliable ones behind a sequence gap, fragmented ones still incomplete, for each of
// which ENet reserves the whole packet and a bitmap of its fragments at the first fragment),
// and the half-open peers a CONNECT datagram makes from any source, spoofed or not, which hold
// an ENet slot until ENet's own time-out of about 30 seconds. Event-loop thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/host/peer_rates.h"

struct _ENetHost;
struct _ENetPeer;

namespace kelvarn {

// Why the intercept disconnects a peer. A peer whose datagrams the rate refused leaves a gap in
// its reliable packets, and ENet holds those it sent past the gap until ENet's resend fills it:
// past the held bound that is the rate's doing (held_after_refusal), not a malformed sender's.
enum class PeerFault { over_rate, held_packets, held_after_refusal };
// How long a refused datagram's gap may stand before ENet's resend fills it, for the cause of a
// held-packet drop.
inline constexpr double REFUSAL_GAP_SECONDS = 5.0;

// Undelivered packets one peer may have ENet hold: a client on a lossy link holds a few hundred
// reliable packets behind a lost one for a round trip at most, and an upload two packets of the
// framing limit while the first one's last fragments are resent.
inline constexpr std::size_t MAX_HELD_PACKETS = 1024;
inline constexpr std::size_t held_bytes_limit(std::size_t packet_limit) {
    return 2 * packet_limit + (std::size_t{1} << 20);
}

struct HeldPackets {
    std::size_t packets = 0;
    std::size_t bytes = 0;  // what ENet allocated for them: commands, packets, data, bitmaps
};

/// The packets ENet holds for `peer` that it has not delivered, counted up to `cap` packets
/// (the walk stops there).
HeldPackets held_packets(const _ENetPeer& peer, std::size_t cap);

// What ENet may hold for each peer, kept per peer slot so that a datagram is judged without
// walking ENet's queues: packets stay held behind a sequence gap for good, and a peer that parks
// a thousand of them would otherwise pay for a walk of them with each datagram it sends. The
// book holds a bound that is never below what ENet holds: a datagram can add at most what it
// carries, and ENet only ever lets go of what it holds. The queues are walked only when that
// bound would pass the limits, and the walk sets it anew; a peer that keeps its queues at the
// limit and sends what ENet discards would make that every datagram, so one peer's queues are
// walked once in HELD_WALK_SECONDS at most, and its datagrams past the bound meanwhile are
// dropped (ENet's sender repeats what they carried).
inline constexpr double HELD_WALK_SECONDS = 0.01;

enum class HeldVerdict {
    pass,
    drop,  // this datagram only: the bound would pass the limits and the walk is not due
    over,  // ENet would hold more than the limits
};

class HeldPacketBook {
  public:
    /// Whether ENet may take `commands` from `peer`, in slot `slot` holding `connection`, at `now`
    /// (monotonic seconds), and still hold no more than MAX_HELD_PACKETS packets and
    /// held_bytes_limit(packet_limit) bytes of them; every send is counted as one ENet may have to
    /// hold. What passes is added to the peer's bound.
    HeldVerdict admit(std::size_t slot, PeerConnection connection, const _ENetPeer& peer,
                      const DatagramCommands& commands, std::size_t packet_limit, double now);
    /// The bound the book holds for the slot (zero for one it has not seen).
    HeldPackets bound(std::size_t slot) const;
    /// Walks of ENet's queues so far.
    std::uint64_t walks() const { return walks_; }

  private:
    // A fragmented packet whose reserved bytes are in the bound: ENet holds one packet of a
    // start at most, so its further fragments reserve nothing more.
    struct Charged {
        FragmentClaim claim;
        bool used = false;
    };
    static constexpr std::size_t CHARGED_PACKETS = 4;
    struct Peer {
        PeerConnection connection;
        HeldPackets bound;
        std::array<Charged, CHARGED_PACKETS> charged{};
        std::size_t next_charged = 0;
        std::optional<double> walked_at;
    };
    bool charged(const Peer& peer, const FragmentClaim& claim) const;
    void charge(Peer& peer, const FragmentClaim& claim);

    std::vector<Peer> peers_;
    std::uint64_t walks_ = 0;
};

// Half-open peers: ENet answered their CONNECT and waits for the acknowledgement that proves
// the address. A real client's comes a frame and a round trip later (hundreds of milliseconds on
// a slow link), and by then its ENet believes it is connected: giving its peer up loses it. So the
// host has HALF_OPEN_POOL slots more than the connections it admits, and a half-open peer is given
// up only when no slot is free, from an address at its share or the one holding the most.
inline constexpr std::size_t HALF_OPEN_POOL = 2048;
inline constexpr double HALF_OPEN_SECONDS = 5.0;
/// ENet slots of a host that admits `connections` connections (ENet's own peer limit at most).
inline constexpr std::size_t host_peer_slots(std::size_t connections) {
    constexpr std::size_t most = 4095;  // ENET_PROTOCOL_MAXIMUM_PEER_ID
    return connections + HALF_OPEN_POOL < most ? connections + HALF_OPEN_POOL : most;
}
// ENet walks every slot it serves (ENetHost::peerCount) in each service and at each CONNECT, the
// slots past it taking no datagram and no connect: a pool served whole would make every service
// of a quiet server pay for thousands of slots. So the host serves the admitted connections and
// PEER_RANGE_STEP more, a step more whenever a CONNECT finds none of those free, and narrows
// again past the free slots at its top. ENet gives a connect the lowest free slot, so the slots
// in use gather at the bottom.
inline constexpr std::size_t PEER_RANGE_STEP = 64;

// A connection whose peer is out of ENet's connected states this long is ended by the server:
// ENet ends a peer it disconnects within 3 seconds (the dropped peer's time-out), but one left
// acknowledging a disconnect it can never acknowledge it holds for good.
inline constexpr double STRANDED_PEER_SECONDS = 5.0;

/// Whether `peer` is half-open.
bool is_half_open(const _ENetPeer& peer);

// ENet sends its reply to a CONNECT again on its own timer, to the source the CONNECT named. A
// spoofed CONNECT may name a real client's source of a moment later (its address, and a port the
// spoofer's socket gave back), and a reply of another connect id that reaches a client while it
// connects ends that connect at once (the client's ENet reports a disconnect without data). So
// a half-open peer's reply goes again only when its source shows itself again: a repeat of its
// CONNECT (its reply was lost) or a datagram of its session (its acknowledgement was lost).
// Until then ENet's timer for the reply is held past HALF_OPEN_SECONDS.
inline constexpr std::uint32_t HELD_REPLY_MS = static_cast<std::uint32_t>(HALF_OPEN_SECONDS * 2e3);
// A source that shows itself again has its reply sent at most this often.
inline constexpr std::uint32_t REPLY_AGAIN_MS = 100;

/// Holds ENet's timer for the reply of half-open `peer` (none when it is not half-open).
void hold_reply(_ENetPeer& peer);
/// Has ENet send the reply of half-open `peer` again at its next service, unless it went within
/// REPLY_AGAIN_MS; whether it will.
bool reply_again(_ENetPeer& peer);

// A half-open peer the server gave up, as its client knows it: enough to tell the client, whose
// ENet may already believe it is connected, when its next datagram comes.
struct GivenUpPeer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t connect_id = 0;      // as it stands on the wire
    std::uint16_t slot = 0;            // the peer id the client sends to
    std::uint16_t client_peer = 0;     // the client's own peer id, where the server sends
    std::uint8_t send_session = 0;     // the session the server's datagrams carry
    std::uint8_t receive_session = 0;  // the session the client's datagrams carry
};

class HalfOpenPeers {
  public:
    /// Takes `host`, made with all its slots, and has it serve `admitted` of them and
    /// PEER_RANGE_STEP more (all at most). Forgets any earlier host.
    void open(_ENetHost& host, std::size_t admitted);
    /// Has the host serve all its slots again, as enet_host_destroy resets only those served.
    void close(_ENetHost& host) const;
    /// Narrows the slots the host serves past the free ones at the top that `referred` (by
    /// slot) does not name, down to the count served at the opening at least.
    void narrow(_ENetHost& host, const std::function<bool(std::size_t)>& referred);
    /// The slots `host` has, served or not (those it serves when it was not opened here): a
    /// datagram to one of them may come from a client whose peer was given up.
    std::size_t slots(const _ENetHost& host) const;
    /// Before ENet reads a CONNECT datagram from `address`:`port` for connect id `connect_id`
    /// (as it stands on the wire): when the host serves no free slot, it serves a step more of
    /// them; when it serves all, gives up one half-open peer so that the connect finds one. The one
    /// given up is the oldest of the connecting address when that holds `share` or more, else the
    /// oldest of the address holding the most when that holds more than the connecting one, else
    /// the oldest of all. A repeat of a connect ENet already holds changes nothing. The peer given
    /// up.
    std::optional<GivenUpPeer> make_room(_ENetHost& host, std::uint32_t address, std::uint16_t port,
                                         std::uint32_t connect_id, std::size_t share, double now);
    /// Gives up the half-open peers older than HALF_OPEN_SECONDS; those given up.
    std::vector<GivenUpPeer> expire(_ENetHost& host, double now);
    /// The peer given up whose client sends from `address`:`port` to `slot` in `session`, if
    /// it is still to be told (each is told once).
    std::optional<GivenUpPeer> take_given_up(std::uint32_t address, std::uint16_t port,
                                             std::uint16_t slot, std::uint8_t session);
    // ENet resends a CONNECT whose reply comes late, so a client whose peer was given up may have
    // repeated its CONNECT before it read the reply: ENet makes a new half-open peer of the
    // repeat, and a client that never had the reply connects through it. But once the client is
    // told its connect is over, that peer's reply (and a peer made of a copy still in flight)
    // would reach the client's next connect from the same source, and a reply of another connect
    // id ends a connect at once.
    /// Gives up the half-open peers of `told`'s source and connect id; how many.
    std::size_t end_repeats(_ENetHost& host, const GivenUpPeer& told);
    /// Whether a CONNECT of `connect_id` from `address`:`port` repeats the connect of a peer whose
    /// client was told: ENet is not to read it.
    bool repeats_told(std::uint32_t address, std::uint16_t port, std::uint32_t connect_id) const;
    /// Half-open peers held now, as of the last look.
    std::size_t held() const { return all_.count; }

  private:
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    struct Slot {
        std::uint32_t connect_id = 0;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        bool half_open = false;
        double since = 0.0;
        // Links in age order: among the address's half-open peers, and among all.
        struct Links {
            std::uint32_t prev = NONE, next = NONE;
        };
        Links by_address, by_age;
    };
    struct Chain {
        std::uint32_t head = NONE, tail = NONE;
        std::size_t count = 0;
    };
    // Puts `slot` last in `chain`, or takes it out, through the slots' `links`.
    void append(Chain& chain, std::uint32_t slot, Slot::Links Slot::*links);
    void remove(Chain& chain, std::uint32_t slot, Slot::Links Slot::*links);
    void reset(const _ENetHost& host, std::size_t slots);
    // Brings the book up to date with the host: a peer half-open since an earlier look keeps
    // its time, a newly half-open one is dated `now`. Counts the free slots.
    std::size_t look(_ENetHost& host, double now);
    void link(std::uint32_t slot);
    void unlink(std::uint32_t slot);
    std::optional<std::uint32_t> victim(std::uint32_t address, std::size_t share) const;
    GivenUpPeer give_up(_ENetHost& host, std::uint32_t slot);

    // The host opened and the slots it serves at the least; the book has one entry per slot.
    const _ENetHost* host_ = nullptr;
    std::size_t least_served_ = 0;
    std::vector<Slot> slots_;
    Chain all_;
    std::unordered_map<std::uint32_t, Chain> addresses_;
    // The addresses holding half-open peers, by how many.
    std::set<std::pair<std::size_t, std::uint32_t>> by_count_;
    // Peers given up, by the client's address and port, and whether the client was told; the
    // oldest forgotten past the bound.
    struct GivenUpEntry {
        GivenUpPeer peer;
        bool told = false;
    };
    std::unordered_map<std::uint64_t, GivenUpEntry> given_up_;
    std::deque<std::uint64_t> given_up_order_;
};

}  // namespace kelvarn

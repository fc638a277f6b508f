#pragma once

// What one peer may make ENet parse: every raw datagram of a connected peer is judged here,
// from the host's intercept, before ENet decompresses it, queues its commands and wakes the
// pump. Each peer has two token buckets, one of datagrams and one of the packet-carrying
// commands (reliable, unreliable, unsequenced and fragments) inside them; a datagram either
// bucket cannot cover is dropped whole, and only that datagram: the peer's next one within
// the rate passes, so a spoofer who makes a player's bucket overflow takes none of the
// player's own input. A peer refused in OVER_RATE_SECONDS seconds running is to be
// disconnected. Times are monotonic seconds. Event-loop thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _ENetPeer;

namespace kelvarn {

// Which connection of an ENet slot a peer is. A slot's next connection may bring its last one's
// connect id: a client's ENet draws it from its host's address and the second the host was
// made, so a client that makes its host anew at once draws the same id again. ENet gives each
// new connection of a slot session ids other than the last one's, so the three tell them apart.
struct PeerConnection {
    std::uint32_t connect_id = 0;
    std::uint8_t incoming_session = 0;
    std::uint8_t outgoing_session = 0;
    bool operator==(const PeerConnection&) const = default;
};

/// The connection `peer` holds now.
PeerConnection connection_of(const _ENetPeer& peer);

struct PeerRateLimit {
    double rate;   // a second
    double burst;  // at once
};

// The retail client sends one ClientData a frame (60 a second), a position report, a clock sync
// now and then and its actions: at its fastest (a 20-a-second weapon, paint and blocks, chat)
// under 200 packets a second, in at most one datagram a frame plus its acknowledgements. A
// joiner acknowledges the map stream's datagrams as they come, and an upload of the framing
// limit's megabyte comes as about 800 fragments a second; both fit.
inline constexpr PeerRateLimit PEER_DATAGRAM_LIMIT{2000.0, 2000.0};
inline constexpr PeerRateLimit PEER_COMMAND_LIMIT{1000.0, 1000.0};
// A peer whose datagrams are refused in this many one-second windows running is disconnected.
inline constexpr int OVER_RATE_SECONDS = 3;

enum class PeerVerdict { pass, drop, disconnect };

// The parts of a raw datagram's ENet header the gate needs.
struct DatagramHeader {
    std::uint16_t peer_id = 0;
    std::uint8_t session = 0;  // the session bits ENet compares with its peer's
    bool compressed = false;
    bool sent_time = false;
    std::size_t size = 0;  // header bytes before the first command
};

/// The header of `datagram`, or none when it is too short to hold one. `checksum` is whether
/// the host adds a checksum to each header.
std::optional<DatagramHeader> read_datagram_header(std::span<const std::uint8_t> datagram,
                                                   bool checksum);

// The packet one fragment command belongs to, as ENet finds it among the peer's incomplete ones.
struct FragmentClaim {
    std::uint8_t channel = 0;
    bool reliable = true;
    std::uint16_t reliable_sequence = 0;  // the command's own
    std::uint16_t start_sequence = 0;
    std::uint32_t count = 0;
    std::uint32_t total = 0;  // the whole packet's bytes, which ENet reserves at its first fragment
};

/// Whether fragments `a` and `b` belong to one packet as ENet finds it among the held ones.
bool same_packet(const FragmentClaim& a, const FragmentClaim& b);

// Distinct packets one datagram's fragments may belong to: ENet's sender fills a datagram with
// one fragment of full length, so a datagram holds the tail of one packet and the head of the
// next at most.
inline constexpr std::size_t MAX_FRAGMENT_CLAIMS = 8;

// What ENet would act on in one datagram.
struct DatagramCommands {
    // Packet-carrying commands: the reliable, unreliable, unsequenced and fragment sends, but
    // for the copies below.
    std::size_t sends = 0;
    // Reliable sends that ENet acknowledges and discards unread: copies of packets it took
    // already, which a client's ENet sends again when acknowledgements come late, or sends past
    // its reliable window. They cost ENet what a ping costs.
    std::size_t copies = 0;
    // Commands that ask for an acknowledgement (ENet acknowledges none without a sent time).
    std::size_t acknowledged = 0;
    // Data bytes of the sends that are not fragments.
    std::size_t send_bytes = 0;
    // A fragment no ENet sender makes: more fragments than its total length needs, a total
    // past the packet limit, or more distinct packets than MAX_FRAGMENT_CLAIMS.
    bool malformed_fragment = false;
    std::array<FragmentClaim, MAX_FRAGMENT_CLAIMS> fragments{};
    std::size_t fragment_packets = 0;  // entries of `fragments` in use
};

/// Reads `commands` (a datagram's bytes after its header, uncompressed) as ENet walks them,
/// stopping where ENet would stop; `packet_limit` is the largest packet the host reassembles.
/// `taken` holds, for each of the peer's channels, the last reliable sequence ENet took on it
/// (its `incomingReliableSequenceNumber`); a send on a channel past those is never a copy.
DatagramCommands read_commands(std::span<const std::uint8_t> commands, std::size_t packet_limit,
                               std::span<const std::uint16_t> taken = {});

class PeerRateGate {
  public:
    /// Judges one datagram of `commands` packet-carrying commands from the peer in slot `slot`
    /// (holding `connection`: another connection starts that slot afresh) at `now`.
    PeerVerdict admit(std::size_t slot, PeerConnection connection, std::size_t commands,
                      double now);
    /// Whether a datagram from the peer could pass at `now` at all (checked before paying for
    /// its decompression); a refusal is counted as admit() counts it.
    PeerVerdict precheck(std::size_t slot, PeerConnection connection, double now);
    /// Datagrams refused so far.
    std::uint64_t refused() const { return refused_; }
    /// Whether a datagram of the peer in slot `slot` (holding `connection`) was refused in the
    /// `seconds` before `now`.
    bool refused_within(std::size_t slot, PeerConnection connection, double seconds,
                        double now) const;

  private:
    struct Bucket {
        double tokens;
        void refill(const PeerRateLimit& limit, double elapsed);
    };
    struct Peer {
        PeerConnection connection;
        double at = 0.0;
        Bucket datagrams{PEER_DATAGRAM_LIMIT.burst};
        Bucket commands{PEER_COMMAND_LIMIT.burst};
        double window_start = 0.0;
        bool refused_in_window = false;
        int over_windows = 0;
        std::optional<double> refused_at;
    };
    Peer& peer(std::size_t slot, PeerConnection connection, double now);
    PeerVerdict refuse(Peer& peer);

    std::vector<Peer> peers_;
    std::uint64_t refused_ = 0;
};

}  // namespace kelvarn

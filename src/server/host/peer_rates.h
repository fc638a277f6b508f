#pragma once

// What one peer may make ENet parse: every raw datagram of a connected peer is judged here,
// from the host's intercept, before ENet decompresses it, queues its commands and wakes the
// pump. Each peer has two token buckets, one of datagrams and one of the packet-carrying
// commands (reliable, unreliable, unsequenced and fragments) inside them; a datagram either
// bucket cannot cover is dropped whole, and so is every later one, unread, until the packet
// bucket is full again: a flooder's datagrams are not decompressed only to be refused. A peer
// refused in OVER_RATE_SECONDS seconds running is to be disconnected. Times are monotonic
// seconds. Event-loop thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvarn {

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
    bool compressed = false;
    std::size_t size = 0;  // header bytes before the first command
};

/// The header of `datagram`, or none when it is too short to hold one. `checksum` is whether
/// the host adds a checksum to each header.
std::optional<DatagramHeader> read_datagram_header(std::span<const std::uint8_t> datagram,
                                                   bool checksum);

/// Packet-carrying commands in `commands` (a datagram's bytes after its header, uncompressed):
/// the reliable, unreliable, unsequenced and fragment sends. Walks as ENet does and stops where
/// ENet would stop reading.
std::size_t count_send_commands(std::span<const std::uint8_t> commands);

class PeerRateGate {
  public:
    /// Judges one datagram of `commands` packet-carrying commands from the peer in slot `slot`
    /// (whose ENet connect id is `connect_id`: a new id starts that slot afresh) at `now`.
    PeerVerdict admit(std::size_t slot, std::uint32_t connect_id, std::size_t commands, double now);
    /// Whether a datagram from the peer could pass at `now` at all (checked before paying for
    /// its decompression); a refusal is counted as admit() counts it.
    PeerVerdict precheck(std::size_t slot, std::uint32_t connect_id, double now);
    /// Datagrams refused so far.
    std::uint64_t refused() const { return refused_; }

  private:
    struct Bucket {
        double tokens;
        void refill(const PeerRateLimit& limit, double elapsed);
    };
    struct Peer {
        std::uint32_t connect_id = 0;
        double at = 0.0;
        Bucket datagrams{PEER_DATAGRAM_LIMIT.burst};
        Bucket commands{PEER_COMMAND_LIMIT.burst};
        double window_start = 0.0;
        bool refused_in_window = false;
        int over_windows = 0;
        // Refused since its packet bucket was last full.
        bool cooling = false;
    };
    Peer& peer(std::size_t slot, std::uint32_t connect_id, double now);
    PeerVerdict refuse(Peer& peer);

    std::vector<Peer> peers_;
    std::uint64_t refused_ = 0;
};

}  // namespace kelvarn

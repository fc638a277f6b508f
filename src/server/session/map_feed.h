#pragma once

// The joiners' map streams, paced by the loop's time rather than by a count. After each ENet
// service the network pump hands every stream what its peer's reliable window and its link take,
// within the loop's idle time before the next step is due, and sends it at once. A datagram is
// charged at the cost the loop's network work was last measured to take per datagram sent (its
// send, its acknowledgement's receipt and the packet's release) from its hand-over until its
// acknowledgement. A lone joiner streams as fast as its window allows; a wave or a map change
// that reloads everyone shares the idle time; and the streams get a few datagrams a turn between
// them whatever the step costs, so a busy server slows joins but never stops them.
// Event-loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

struct _ENetHost;
struct _ENetPeer;

namespace kelvarn {

class Connection;
struct MapStream;

// The feeds stop this long before the next step is due, so the services that take the last
// hand-overs' acknowledgements back, and the hand-over itself, end before the step starts (in a
// 63-joiner wave on rolling-hills.vxl steps then started at most 1.6 ms late at p99).
inline constexpr double MAP_FEED_STEP_MARGIN_MS = 1.5;
// What one hand-over may cost at most, so no single service holds the loop for long.
inline constexpr double MAP_FEED_SLICE_MS = 1.0;
// What every stream is handed each turn whatever the loop's time, within its room: a step that
// takes the whole budget slows a join (at 60 turns a second the flat map's 453 chunks take about
// 2 s, rolling-hills.vxl's 2,331 about 10 s) and never stops it.
inline constexpr std::int64_t MAP_FEED_FLOOR_DATAGRAMS = 4;
// What all the floors together hand over in one turn, the streams taking their floors in turn
// from where the last turn's ended: about 0.6 ms on a step already at the budget at the 10 us a
// datagram that 63 streams' floors took (2.5 ms) in a loaded map change. Sixteen streams still
// get their whole floor (at 32, sixteen floor-only joiners of the flat map took 5.7 s, not 2.9).
inline constexpr std::int64_t MAP_FEED_FLOOR_TURN_DATAGRAMS = 64;

// A joiner past its join deadline whose stream its peer acknowledged more of within this long is
// still coming in on a slow link, and its deadline moves on by as much, up to the deadline's
// length again: on a 96 kbit/s link rolling-hills.vxl took 230 s of the default 180.
inline constexpr double MAP_FEED_ADVANCING_MS = 10000.0;

// What one stream may hold in flight by its link: the bytes its peer acknowledged per
// millisecond, at the best of its recent samples, times its round trip plus a queue of
// QUEUE_MS. A slow link then holds a fraction of a second of chunks at its bottleneck, not
// seconds, and the acknowledgements of the client's own packets get through in time (the flat
// map at 128 kbit/s: 33 s, where the link needs 29 s; the client gave up after 6.6 s before).
class MapFeedFlight {
  public:
    // Before the first sample: a quarter of a second at 128 kbit/s, a few round trips on
    // loopback.
    static constexpr std::int64_t INITIAL_BYTES = 4 * 1024;
    // Never less, so a stream always has a sample to measure.
    static constexpr std::int64_t MIN_BYTES = 4 * 1024;
    // Past any reliable window: the bound only keeps the arithmetic finite.
    static constexpr std::int64_t MAX_BYTES = 64 * 1024 * 1024;
    static constexpr double QUEUE_MS = 200.0;
    // A sample spans at least this long and two round trips, and SAMPLE_BYTES delivered or
    // MAX_SAMPLE_MS: a slow link delivers a chunk at a time, tens of milliseconds apart.
    static constexpr double MIN_SAMPLE_MS = 2.0;
    static constexpr std::int64_t SAMPLE_BYTES = 4 * 1024;
    static constexpr double MAX_SAMPLE_MS = 500.0;
    // How much of the best rate one sample period keeps, so a link that slows is followed. A
    // period that delivered nothing keeps it all: a peer gone silent says nothing of its link,
    // and a rate run down by silence would raise the round trip ENet is told to seconds.
    static constexpr double RATE_DECAY = 0.9;

    /// Takes in the stream's state at `now_ms`: `handed` bytes given to ENet so far, `held` of
    /// the peer's bytes not yet acknowledged (in flight and queued), its round trip `rtt_ms`.
    void observe(double now_ms, std::int64_t handed, std::int64_t held, double rtt_ms);
    /// Bytes the stream may hold unacknowledged.
    std::int64_t cap() const;
    /// Bytes per millisecond acknowledged, 0 before a first sample.
    double rate() const { return rate_; }
    /// Bytes of the stream the peer acknowledged so far.
    std::int64_t delivered() const { return delivered_; }
    /// The round trip a reliable packet handed over now can take, `held` bytes ahead of it:
    /// ENet resends a packet whose acknowledgement is later than its round trip estimate, and
    /// on a slow link a resend only lengthens the queue it waited in. None before a sample.
    double expected_round_trip_ms(std::int64_t held) const;

  private:
    bool started_ = false;
    double sample_at_ = 0.0;
    std::int64_t sample_delivered_ = 0;
    std::int64_t delivered_ = 0;
    double rate_ = 0.0;
    double min_rtt_ms_ = -1.0;
};

// The round trip ENet is told a stream's peer has while its chunks queue at the link's
// bottleneck: ENet times each reliable packet's resend by the peer's round trip (and its
// variance) when the packet first goes out, and one measured on the handshake's small packets
// is far too short for a chunk that waits behind a slow link's queue; each needless resend
// lengthens that queue. Raised to what a chunk handed now may take, never past MAX_MS, and
// given back once the stream is over, so the packets after the map and the peer's time-out are
// timed by its own link again.
class MapFeedRoundTrip {
  public:
    // Past what a chunk waits behind the least cap on a 32 kbit/s link.
    static constexpr double MAX_MS = 2000.0;

    /// Raises `peer`'s round trip to `expected_ms` when that is longer, keeping what it was.
    void raise(_ENetPeer& peer, double expected_ms);
    /// Gives `peer` the round trip and variance it had before the first raise.
    void restore(_ENetPeer& peer);
    bool raised() const { return raised_; }

  private:
    bool raised_ = false;
    std::uint32_t round_trip_before_ = 0;
    std::uint32_t variance_before_ = 0;
};

// The reliable bytes ENet keeps in flight to a peer while its map streams, in place of the 64 KB
// it agrees on at connect. On loopback a stream's pace is a window per round trip of the
// client's service: rolling-hills.vxl's 2,331 chunks alone took 178-201 ms to join at 64 KB,
// 145-151 ms at 128 KB, and 149-172 ms at 256 KB, where the client's socket buffer began to drop
// datagrams. A slower link stays bounded by `MapFeedFlight`.
inline constexpr std::uint32_t MAP_FEED_WINDOW_BYTES = 128 * 1024;

// One connection's stream under way. Owned by the transfer that waits on `done`; the feeds
// hold it weakly.
struct MapFeed {
    MapFeed(asio::any_io_executor executor, Connection& connection,
            std::shared_ptr<const MapStream> stream, std::function<bool()> current);
    // Gives the peer its own window and round trip back once the transfer is over.
    ~MapFeed();
    MapFeed(const MapFeed&) = delete;
    MapFeed& operator=(const MapFeed&) = delete;
    /// Widens `peer`'s window to MAP_FEED_WINDOW_BYTES for this stream's life.
    void widen_window(_ENetPeer& peer);

    Connection& connection;
    std::shared_ptr<const MapStream> stream;
    // Whether the transfer still stands (no newer handshake, world, map or stop).
    std::function<bool()> current;
    std::size_t next = 0;
    // Bytes handed to ENet so far.
    std::int64_t handed = 0;
    // The last turn this stream was given its floor.
    std::uint64_t floor_turn = 0;
    bool floored = false;
    MapFeedFlight flight;
    MapFeedRoundTrip round_trip;
    // When (steady milliseconds) the peer last acknowledged more of the stream, and how much.
    double advanced_at_ms = -1.0;
    std::int64_t advanced_to = 0;
    // The last chunk went to ENet, or the transfer stopped standing.
    bool ended = false;
    // Cancelled when `ended` is set.
    asio::steady_timer done;

  private:
    _ENetPeer* widened_ = nullptr;
    std::uint32_t window_before_ = 0;
};

// The cost model of the hand-over, apart from ENet so it can be checked by itself.
class MapFeedPacer {
  public:
    // What a datagram was taken to cost before any was measured (the loopback figure of the
    // 64-client profile, rounded up).
    static constexpr double INITIAL_DATAGRAM_MS = 0.008;
    static constexpr double MIN_DATAGRAM_MS = 0.001;
    static constexpr double MAX_DATAGRAM_MS = 0.1;

    /// Datagrams the feeds may hand over now, `ms_to_next_step` before the next step (0 while
    /// the loop steps or catches up), with `outstanding` datagrams' worth of work handed over
    /// earlier still to come (map_feed_peer_state).
    std::int64_t allowance(double ms_to_next_step, double outstanding) const;
    /// The idle time the feeds may still fill, before MAP_FEED_SLICE_MS caps a hand-over.
    double left_ms(double ms_to_next_step, double outstanding) const;
    /// Takes in a stretch of the loop's network work of `ms` that sent `datagrams`: their
    /// sends, the acknowledgements they brought back, and whatever else the pump did.
    void measured(double ms, std::uint64_t datagrams);
    double datagram_ms() const { return datagram_ms_; }

  private:
    double datagram_ms_ = INITIAL_DATAGRAM_MS;
    double unmeasured_ms_ = 0.0;
    std::uint64_t unmeasured_datagrams_ = 0;
};

// A reliable packet sent this long ago is charged no more: its acknowledgement, on loopback
// within the client's next service and the pump's, is late, and a client that does not
// acknowledge at all must not hold every stream back.
inline constexpr std::uint32_t MAP_FEED_ACK_HORIZON_MS = 5;
// What of a datagram's measured cost is still to come once it went out: the receipt of its
// acknowledgement and the packet's release (in a 63-joiner wave the kernel's sends took 61% of
// the loop, the acknowledgements' receipt 9-10%). Charged its whole cost again, a sent datagram
// left a quarter of the loop idle while 63 clients reloaded rolling-hills.vxl; the map change
// took 3.46 s then, 3.16 s at a share of 0.25 and 3.01 s at 0.1, steps starting no later. An
// acknowledgement that comes as the step falls due waits for it (the pump yields to a due step).
inline constexpr double MAP_FEED_ACK_SHARE = 0.1;

// What the feed reads of a peer's queues.
struct MapFeedPeerState {
    // Bytes it may be handed beyond what it holds: one and a half reliable windows (as ENet
    // scales it by the throttle) less the reliable bytes in flight and the unsent ones queued.
    std::int64_t room = 0;
    // Those bytes in flight and queued.
    std::int64_t held = 0;
    // Its commands still to cost the loop, in datagrams' worth: those queued, while its window
    // lets them go, in full, and the reliable ones sent within MAP_FEED_ACK_HORIZON_MS before
    // `now` (ENet's clock) at MAP_FEED_ACK_SHARE.
    double outstanding = 0.0;
};
MapFeedPeerState map_feed_peer_state(const _ENetPeer& peer, std::uint32_t now);

class MapFeeds {
  public:
    void add(const std::shared_ptr<MapFeed>& feed);
    bool empty() const { return feeds_.empty(); }
    /// Hands the streams their chunks in turn `turn` (the loop's step count), `ms_to_next_step`
    /// before the next step and right after an ENet service of `service_ms`, and sends them;
    /// ends the feeds that finished or no longer stand. True when the slice ran out with idle
    /// time and chunks left: the pump should service again at once rather than wait.
    bool feed(_ENetHost* host, std::uint64_t turn, double ms_to_next_step, double service_ms);
    const MapFeedPacer& pacer() const { return pacer_; }
    /// Whether `connection`'s stream is under way and its peer acknowledged more of it within
    /// the last `within_ms`.
    bool advancing(const Connection& connection, double within_ms) const;
    /// The most datagrams the floors handed over in one turn so far.
    std::int64_t floor_peak() const { return floor_peak_; }

  private:
    // Hands `feed` at most `allowance` chunks within `room` bytes; returns how many it took.
    // `room` is left holding what is still free.
    static std::int64_t hand_over(MapFeed& feed, std::int64_t& room, std::int64_t allowance);
    static void end(MapFeed& feed);

    std::vector<std::weak_ptr<MapFeed>> feeds_;
    // Which feed goes first in the next hand-over, so none is always served last.
    std::size_t first_ = 0;
    // Which feed takes the next floor, the turn the floors last handed over in and what they
    // handed in it.
    std::size_t floor_first_ = 0;
    std::uint64_t floor_turn_ = 0;
    std::int64_t floor_handed_ = 0;
    std::int64_t floor_peak_ = 0;
    MapFeedPacer pacer_;
    // The host's sent datagrams and the loop's network milliseconds since the last
    // measurement.
    std::uint32_t measured_sent_ = 0;
    double unmeasured_ms_ = 0.0;
    // Whether the last pass set those marks (none while no stream runs).
    bool measuring_ = false;
    // The feeds that stand in this pass, with their peers' states.
    std::vector<std::pair<std::shared_ptr<MapFeed>, MapFeedPeerState>> pass_;
};

}  // namespace kelvarn

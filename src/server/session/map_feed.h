#pragma once

// The joiners' map streams, paced by the loop's time rather than by a count. After each ENet
// service the network pump hands every stream what its peer's reliable window takes (ENet walks
// a peer's whole queue of unsent commands on every pass while its window is full, so nothing
// waits there beyond half a window), within what the turn has left of its budget, and sends it
// at once. A datagram is charged at the cost the loop's network work was last measured to take
// per datagram sent (its send, its acknowledgement's receipt and the packet's release) from its
// hand-over until its acknowledgement. A lone joiner streams as fast as
// its window allows; a wave or a map change that reloads everyone shares the turn's rest.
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

// The turn (step, WorldUpdate broadcast and the ENet services until the next step) the feeds
// fill up to: a turn over 8.3 ms is what is bounded, and a service's ordinary work after the
// last hand-over stays below the rest.
inline constexpr double MAP_FEED_TURN_MS = 6.0;
// What one hand-over may cost at most, so no single service holds the loop for long.
inline constexpr double MAP_FEED_SLICE_MS = 1.0;
// What is still unacknowledged when the next step comes is paid in that turn, on top of its
// own step, broadcast and reveals: this close to the step the feeds leave at most
// MAP_FEED_CARRY_MS outstanding. An acknowledgement takes the client's next service and then
// the pump's (at least 1 ms after its last) to come back.
inline constexpr double MAP_FEED_CARRY_HORIZON_MS = 4.0;
inline constexpr double MAP_FEED_CARRY_MS = 1.0;

// One connection's stream under way. Owned by the transfer that waits on `done`; the feeds
// hold it weakly.
struct MapFeed {
    MapFeed(asio::any_io_executor executor, Connection& connection,
            std::shared_ptr<const MapStream> stream, std::function<bool()> current);

    Connection& connection;
    std::shared_ptr<const MapStream> stream;
    // Whether the transfer still stands (no newer handshake, world, map or stop).
    std::function<bool()> current;
    std::size_t next = 0;
    // The last chunk went to ENet, or the transfer stopped standing.
    bool ended = false;
    // Cancelled when `ended` is set.
    asio::steady_timer done;
};

// The cost model of the hand-over, apart from ENet so it can be checked by itself.
class MapFeedPacer {
  public:
    // What a datagram was taken to cost before any was measured (the loopback figure of the
    // 64-client profile, rounded up).
    static constexpr double INITIAL_DATAGRAM_MS = 0.008;
    static constexpr double MIN_DATAGRAM_MS = 0.001;
    static constexpr double MAX_DATAGRAM_MS = 0.1;

    /// Datagrams the feeds may hand over now, `turn_spent_ms` into the turn and
    /// `ms_to_next_step` before the next, with `outstanding` handed over earlier and not yet
    /// acknowledged: the loop pays for each until its acknowledgement came back.
    std::int64_t allowance(double turn_spent_ms, double ms_to_next_step,
                           std::int64_t outstanding) const;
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

// What the feed reads of a peer's queues.
struct MapFeedPeerState {
    // Bytes it may be handed beyond what it holds: one and a half reliable windows (as ENet
    // scales it by the throttle) less the reliable bytes in flight and the unsent ones queued.
    std::int64_t room = 0;
    // Its commands still to cost the loop: those queued, while its window lets them go, and
    // the reliable ones sent within MAP_FEED_ACK_HORIZON_MS before `now` (ENet's clock).
    std::int64_t outstanding = 0;
};
MapFeedPeerState map_feed_peer_state(const _ENetPeer& peer, std::uint32_t now);

class MapFeeds {
  public:
    void add(const std::shared_ptr<MapFeed>& feed);
    bool empty() const { return feeds_.empty(); }
    /// Hands the streams their chunks, `turn_spent_ms` into the turn, `ms_to_next_step` before
    /// the next and right after an ENet service of `service_ms`, and sends them; ends the feeds
    /// that finished or no longer stand.
    void feed(_ENetHost* host, double turn_spent_ms, double ms_to_next_step, double service_ms);
    const MapFeedPacer& pacer() const { return pacer_; }

  private:
    // Hands `feed` at most `allowance` chunks within `room` bytes; returns how many it took.
    static std::int64_t hand_over(MapFeed& feed, std::int64_t room, std::int64_t allowance);
    static void end(MapFeed& feed);

    std::vector<std::weak_ptr<MapFeed>> feeds_;
    // Which feed goes first in the next hand-over, so none is always served last.
    std::size_t first_ = 0;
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

#include "server/session/map_feed.h"

#include <enet/enet.h>

#include <algorithm>

#include "server/session/connection.h"
#include "server/session/map_stream.h"

namespace kelvarn {

namespace {

// A flush that sent fewer datagrams says more of its fixed cost than of theirs.
constexpr std::uint64_t MIN_MEASURED_DATAGRAMS = 8;
// How much of a new measurement the running cost takes.
constexpr double MEASURE_WEIGHT = 0.25;

double steady_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MapFeed::MapFeed(asio::any_io_executor executor, Connection& connection,
                 std::shared_ptr<const MapStream> stream, std::function<bool()> current)
    : connection(connection),
      stream(std::move(stream)),
      current(std::move(current)),
      done(std::move(executor)) {}

MapFeed::~MapFeed() {
    // A peer the connection no longer holds may be another client's by now.
    if (widened_ == nullptr || connection.peer() != widened_) return;
    widened_->windowSize = window_before_;
    round_trip.restore(*widened_);
}

void MapFeedRoundTrip::raise(_ENetPeer& peer, double expected_ms) {
    const double bounded = std::min(expected_ms, MAX_MS);
    if (!(bounded > static_cast<double>(peer.roundTripTime))) return;
    if (!raised_) {
        raised_ = true;
        round_trip_before_ = peer.roundTripTime;
        variance_before_ = peer.roundTripTimeVariance;
    }
    peer.roundTripTime = static_cast<enet_uint32>(bounded);
}

void MapFeedRoundTrip::restore(_ENetPeer& peer) {
    if (!raised_) return;
    raised_ = false;
    // ENet's own samples, well under a raised estimate, grew the variance by a quarter of the
    // difference each: both go back.
    peer.roundTripTime = round_trip_before_;
    peer.roundTripTimeVariance = variance_before_;
}

void MapFeed::widen_window(_ENetPeer& peer) {
    if (widened_ != &peer) {
        widened_ = &peer;
        window_before_ = peer.windowSize;
    }
    // Re-applied every pass: a bandwidth command from the client sets the window anew.
    peer.windowSize = std::max(peer.windowSize, MAP_FEED_WINDOW_BYTES);
}

double MapFeedPacer::left_ms(double ms_to_next_step, double outstanding) const {
    const double owed = std::max(0.0, outstanding) * datagram_ms_;
    return ms_to_next_step - MAP_FEED_STEP_MARGIN_MS - owed;
}

std::int64_t MapFeedPacer::allowance(double ms_to_next_step, double outstanding) const {
    const double left = left_ms(ms_to_next_step, outstanding);
    if (left <= 0.0) return 0;
    return static_cast<std::int64_t>(std::min(left, MAP_FEED_SLICE_MS) / datagram_ms_);
}

void MapFeedPacer::measured(double ms, std::uint64_t datagrams) {
    if (!(ms >= 0.0)) return;
    // Stretches that sent little are summed with the next ones, so the time they took stays in.
    unmeasured_ms_ += ms;
    unmeasured_datagrams_ += datagrams;
    if (unmeasured_datagrams_ < MIN_MEASURED_DATAGRAMS) return;
    const double each = std::clamp(unmeasured_ms_ / static_cast<double>(unmeasured_datagrams_),
                                   MIN_DATAGRAM_MS, MAX_DATAGRAM_MS);
    datagram_ms_ += (each - datagram_ms_) * MEASURE_WEIGHT;
    unmeasured_ms_ = 0.0;
    unmeasured_datagrams_ = 0;
}

void MapFeedFlight::observe(double now_ms, std::int64_t handed, std::int64_t held, double rtt_ms) {
    // Held bytes can include the peer's other reliable packets: what is delivered never goes
    // back.
    delivered_ = std::max(delivered_, handed - std::clamp<std::int64_t>(held, 0, handed));
    if (rtt_ms >= 0.0 && (min_rtt_ms_ < 0.0 || rtt_ms < min_rtt_ms_)) min_rtt_ms_ = rtt_ms;
    if (!started_) {
        started_ = true;
        sample_at_ = now_ms;
        sample_delivered_ = delivered_;
        return;
    }
    const double span = now_ms - sample_at_;
    if (span < std::max(MIN_SAMPLE_MS, 2.0 * std::max(0.0, min_rtt_ms_))) return;
    if (delivered_ - sample_delivered_ < SAMPLE_BYTES && span < MAX_SAMPLE_MS) return;
    const double sample = static_cast<double>(delivered_ - sample_delivered_) / span;
    if (sample > 0.0) rate_ = std::max(sample, rate_ * RATE_DECAY);
    sample_at_ = now_ms;
    sample_delivered_ = delivered_;
}

double MapFeedFlight::expected_round_trip_ms(std::int64_t held) const {
    if (rate_ <= 0.0) return 0.0;
    return std::max(0.0, min_rtt_ms_) +
           static_cast<double>(std::max<std::int64_t>(0, held)) / rate_;
}

std::int64_t MapFeedFlight::cap() const {
    if (rate_ <= 0.0) return INITIAL_BYTES;
    const double horizon = std::max(0.0, min_rtt_ms_) + QUEUE_MS;
    return static_cast<std::int64_t>(std::clamp(rate_ * horizon, static_cast<double>(MIN_BYTES),
                                                static_cast<double>(MAX_BYTES)));
}

MapFeedPeerState map_feed_peer_state(const _ENetPeer& peer, std::uint32_t now) {
    const auto scaled = static_cast<std::int64_t>(peer.packetThrottle) *
                        static_cast<std::int64_t>(peer.windowSize) /
                        ENET_PEER_PACKET_THROTTLE_SCALE;
    const std::int64_t window = std::max<std::int64_t>(scaled, peer.mtu);
    const auto in_flight = static_cast<std::int64_t>(peer.reliableDataInTransit);
    MapFeedPeerState state;
    std::int64_t unsent_bytes = 0;
    std::int64_t unsent = 0;
    // Both short by construction: the feed keeps them within its room.
    for (auto* node = enet_list_begin(&peer.outgoingCommands);
         node != enet_list_end(&peer.outgoingCommands); node = enet_list_next(node)) {
        unsent_bytes += reinterpret_cast<const ENetOutgoingCommand*>(node)->fragmentLength;
        ++unsent;
    }
    // A full window sends nothing until acknowledgements come.
    if (in_flight < window) state.outstanding += static_cast<double>(unsent);
    std::int64_t unacknowledged = 0;
    for (auto* node = enet_list_begin(&peer.sentReliableCommands);
         node != enet_list_end(&peer.sentReliableCommands); node = enet_list_next(node)) {
        const auto& command = *reinterpret_cast<const ENetOutgoingCommand*>(node);
        if (now - command.sentTime < MAP_FEED_ACK_HORIZON_MS) ++unacknowledged;
    }
    state.outstanding += MAP_FEED_ACK_SHARE * static_cast<double>(unacknowledged);
    state.held = in_flight + unsent_bytes;
    state.room = window + window / 2 - state.held;
    return state;
}

void MapFeeds::add(const std::shared_ptr<MapFeed>& feed) {
    feeds_.push_back(feed);
}

bool MapFeeds::advancing(const Connection& connection, double within_ms) const {
    const double now_ms = steady_ms();
    for (const auto& weak : feeds_) {
        const auto feed = weak.lock();
        if (feed && !feed->ended && &feed->connection == &connection &&
            feed->advanced_at_ms >= 0.0 && now_ms - feed->advanced_at_ms <= within_ms)
            return true;
    }
    return false;
}

void MapFeeds::end(MapFeed& feed) {
    feed.ended = true;
    feed.done.cancel();
}

std::int64_t MapFeeds::hand_over(MapFeed& feed, std::int64_t& room, std::int64_t allowance) {
    const MapStream& stream = *feed.stream;
    const std::shared_ptr<const void> keep = feed.stream;
    const auto framed = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(stream.framed.data()), stream.framed.size());
    std::int64_t taken = 0;
    while (feed.next < stream.packets.size() && taken < allowance) {
        const auto& [offset, size] = stream.packets[feed.next];
        if (room < static_cast<std::int64_t>(size)) break;
        feed.connection.send_framed(framed.subspan(offset, size), keep);
        room -= static_cast<std::int64_t>(size);
        feed.handed += static_cast<std::int64_t>(size);
        ++feed.next;
        ++taken;
    }
    if (feed.next == stream.packets.size()) end(feed);
    return taken;
}

bool MapFeeds::feed(_ENetHost* host, std::uint64_t turn, double ms_to_next_step,
                    double service_ms) {
    std::erase_if(feeds_, [](const auto& weak) {
        const auto feed = weak.lock();
        return !feed || feed->ended;
    });
    if (feeds_.empty() || host == nullptr) {
        measuring_ = false;
        return false;
    }
    // The cost of a datagram, everything the loop's network work took since the last pass
    // included.
    if (measuring_)
        pacer_.measured(unmeasured_ms_ + service_ms,
                        static_cast<std::uint32_t>(host->totalSentPackets - measured_sent_));
    measuring_ = true;
    measured_sent_ = host->totalSentPackets;
    unmeasured_ms_ = 0.0;

    const std::uint32_t now = enet_time_get();
    const double now_ms = steady_ms();
    pass_.clear();
    for (const auto& weak : feeds_) {
        auto feed = weak.lock();
        _ENetPeer* peer = feed->connection.peer();
        if (peer == nullptr || !feed->current()) {
            end(*feed);
            continue;
        }
        feed->widen_window(*peer);
        MapFeedPeerState state = map_feed_peer_state(*peer, now);
        feed->flight.observe(now_ms, feed->handed, state.held,
                             static_cast<double>(peer->roundTripTime));
        if (feed->advanced_at_ms < 0.0 || feed->flight.delivered() > feed->advanced_to) {
            feed->advanced_at_ms = now_ms;
            feed->advanced_to = feed->flight.delivered();
        }
        state.room = std::min(state.room, feed->flight.cap() - state.held);
        // From here on `held` counts this pass's hand-overs too.
        state.held -= feed->handed;
        pass_.emplace_back(std::move(feed), state);
    }
    const std::size_t count = pass_.size();
    if (count == 0) return false;
    first_ = (first_ + 1) % count;
    std::int64_t handed = 0;
    // The floors first, whatever the loop's time, within the turn's bound for all of them.
    if (floor_turn_ != turn) {
        floor_turn_ = turn;
        floor_handed_ = 0;
    }
    floor_first_ %= count;
    for (std::size_t i = 0; i < count && floor_handed_ < MAP_FEED_FLOOR_TURN_DATAGRAMS; ++i) {
        const std::size_t at = (floor_first_ + i) % count;
        auto& [feed, state] = pass_[at];
        if (feed->floored && feed->floor_turn == turn) continue;
        feed->floored = true;
        feed->floor_turn = turn;
        const std::int64_t taken = hand_over(
            *feed, state.room,
            std::min(MAP_FEED_FLOOR_DATAGRAMS, MAP_FEED_FLOOR_TURN_DATAGRAMS - floor_handed_));
        floor_handed_ += taken;
        handed += taken;
        floor_first_ = (at + 1) % count;
    }
    floor_peak_ = std::max(floor_peak_, floor_handed_);
    // Every peer's reliable traffic still to be paid for counts, not the streams' alone: a
    // reveal's packets or a reload's handshake go out and come back in the same services.
    double outstanding = 0.0;
    for (std::size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& peer = host->peers[i];
        if (peer.state == ENET_PEER_STATE_CONNECTED)
            outstanding += map_feed_peer_state(peer, now).outstanding;
    }
    std::int64_t allowance = pacer_.allowance(ms_to_next_step, outstanding);
    const bool sliced = pacer_.left_ms(ms_to_next_step, outstanding) > MAP_FEED_SLICE_MS;
    for (std::size_t i = 0; i < count && allowance > 0; ++i) {
        auto& [feed, state] = pass_[(first_ + i) % count];
        if (feed->ended) continue;
        const std::int64_t taken = hand_over(*feed, state.room, allowance);
        allowance -= taken;
        handed += taken;
    }
    for (auto& [feed, state] : pass_) {
        if (_ENetPeer* peer = feed->connection.peer())
            feed->round_trip.raise(*peer,
                                   feed->flight.expected_round_trip_ms(state.held + feed->handed));
    }
    // The slice ran out before the streams' room did: more may go out in this idle time.
    bool more = false;
    if (sliced && allowance == 0)
        for (const auto& [feed, state] : pass_) more = more || !feed->ended;
    pass_.clear();
    if (handed == 0) return more;
    // Sent now, inside the idle time it was allowed in.
    const auto started = std::chrono::steady_clock::now();
    enet_host_flush(host);
    unmeasured_ms_ +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    return more;
}

}  // namespace kelvarn

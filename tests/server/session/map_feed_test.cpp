// The map feed's pacing: what a turn may still hand over by its time, what a peer may still
// hold by its reliable window, and the cost it learns per datagram.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "server/session/map_feed.h"

namespace kelvarn {
namespace {

TEST(MapFeedPacer, HandsOverTheIdleTimeBeforeTheNextStepWithinASlice) {
    MapFeedPacer pacer;
    const double each = MapFeedPacer::INITIAL_DATAGRAM_MS;
    const auto datagrams = [&](double ms) { return static_cast<std::int64_t>(ms / each); };
    struct Case {
        double to_step_ms;
        double outstanding;
        std::int64_t allowed;
    };
    const std::vector<Case> cases = {
        // Early in a quiet turn, and after a 12 ms step alike: one slice.
        {15.0, 0, datagrams(MAP_FEED_SLICE_MS)},
        {4.0, 0, datagrams(MAP_FEED_SLICE_MS)},
        // Close to the step: only what ends before its margin.
        {MAP_FEED_STEP_MARGIN_MS + 0.4, 0, datagrams(0.4)},
        // What is unacknowledged is still to be paid before the step.
        {MAP_FEED_STEP_MARGIN_MS + 0.4, static_cast<double>(datagrams(0.3)), datagrams(0.1)},
        {10.0, static_cast<double>(datagrams(10.0)), 0},
        // Within the margin, or while the loop steps or catches up: nothing beyond the floors.
        {MAP_FEED_STEP_MARGIN_MS, 0, 0},
        {0.0, 0, 0},
    };
    for (const Case& c : cases) {
        // One datagram either way for the rounding of the thresholds.
        EXPECT_NEAR(static_cast<double>(pacer.allowance(c.to_step_ms, c.outstanding)),
                    static_cast<double>(c.allowed), 1.0)
            << "to step " << c.to_step_ms << " outstanding " << c.outstanding;
    }
}

// A link of `rate` bytes a millisecond behind a queue, `rtt_ms` long without it, fed by the
// flight's cap every millisecond for `ms` (the rate becoming `changed` at `change_at`): what
// the stream got through and the longest the queue held once settled.
struct LinkRun {
    double delivered_per_ms = 0.0;
    double longest_queue_ms = 0.0;
    std::int64_t cap_at_end = 0;
};

LinkRun run_link(double rate, double rtt_ms, int ms, int change_at = -1, double changed = 0.0) {
    // The queue is judged once the stream settled after its start or its link's change.
    const int settled = std::max(2000, change_at + 10000);
    MapFeedFlight flight;
    std::int64_t handed = 0;
    double queued = 0.0;       // at the bottleneck
    std::vector<double> acks;  // bytes through the bottleneck per millisecond, acknowledged later
    double acknowledged = 0.0;
    double through = 0.0;
    LinkRun run;
    const auto delay = static_cast<std::size_t>(rtt_ms);
    for (int t = 0; t < ms; ++t) {
        if (t == change_at) rate = changed;
        const double out = std::min(queued, rate);
        queued -= out;
        through += out;
        acks.push_back(out);
        if (acks.size() > delay) acknowledged += acks[acks.size() - 1 - delay];
        const auto held = static_cast<std::int64_t>(static_cast<double>(handed) - acknowledged);
        const double queue_ms = queued / rate;
        run.longest_queue_ms = std::max(run.longest_queue_ms, t > settled ? queue_ms : 0.0);
        flight.observe(static_cast<double>(t), handed, held, rtt_ms + queue_ms);
        // Chunks of 1 KiB while the cap has room.
        for (std::int64_t holding = held; holding + 1024 <= flight.cap(); holding += 1024) {
            handed += 1024;
            queued += 1024;
        }
    }
    run.delivered_per_ms = through / static_cast<double>(ms);
    run.cap_at_end = flight.cap();
    return run;
}

TEST(MapFeedFlight, KeepsASlowLinkBusyWithAShortQueueAndOpensAFastOneAtOnce) {
    struct Case {
        const char* link;
        double rate;  // bytes a millisecond
        double rtt_ms;
    };
    const std::vector<Case> cases = {
        {"128 kbit/s", 16.0, 20.0},
        {"192 kbit/s", 24.0, 5.0},
        {"1 Mbit/s", 125.0, 40.0},
        {"10 Mbit/s", 1250.0, 10.0},
    };
    for (const Case& c : cases) {
        const LinkRun run = run_link(c.rate, c.rtt_ms, 30000);
        // The link stays busy, and what waits at its bottleneck is a fraction of a second:
        // the client's own packets' acknowledgements queue behind no more than that.
        EXPECT_GT(run.delivered_per_ms, 0.9 * c.rate) << c.link;
        EXPECT_LT(run.longest_queue_ms, 2.0 * MapFeedFlight::QUEUE_MS + c.rtt_ms) << c.link;
    }
    // Loopback: within a few samples the cap passes any reliable window.
    MapFeedFlight flight;
    std::int64_t handed = 0;
    for (int t = 0; t <= 100; ++t) {
        flight.observe(static_cast<double>(t), handed, 0, 1.0);
        handed += flight.cap();
    }
    EXPECT_GT(flight.cap(), 10 * 65536);
}

TEST(MapFeedFlight, FollowsALinkThatSlowsDown) {
    // 1 Mbit/s, then 128 kbit/s: the queue drains to a fraction of a second again.
    const LinkRun run = run_link(125.0, 20.0, 40000, 10000, 16.0);
    EXPECT_LE(run.cap_at_end, std::max<std::int64_t>(
                                  MapFeedFlight::MIN_BYTES,
                                  16 * static_cast<std::int64_t>(MapFeedFlight::QUEUE_MS + 40.0)));
    EXPECT_LT(run.longest_queue_ms, 2.0 * MapFeedFlight::QUEUE_MS + 20.0);
}

TEST(MapFeedFlight, APeerGoneSilentDoesNotRunTheRoundTripUp) {
    // 128 kbit/s, 20 ms: the stream settles, then the peer acknowledges nothing for 30 s.
    MapFeedFlight flight;
    std::int64_t handed = 0;
    std::int64_t delivered = 0;
    int t = 0;
    for (; t < 10000; ++t) {
        delivered = std::min<std::int64_t>(handed, 16 * t);
        flight.observe(static_cast<double>(t), handed, handed - delivered, 20.0);
        while (handed - delivered + 1024 <= flight.cap()) handed += 1024;
    }
    const std::int64_t held = handed - delivered;
    const double before = flight.expected_round_trip_ms(held);
    ASSERT_GT(before, 0.0);
    for (; t < 40000; ++t) flight.observe(static_cast<double>(t), handed, held, 20.0);
    // The period the silence began in delivered a little, and counts as one.
    EXPECT_LE(flight.expected_round_trip_ms(held), before / MapFeedFlight::RATE_DECAY * 1.01);
    // Delivery again, slower: followed as before.
    for (; t < 60000; ++t) {
        delivered = std::min<std::int64_t>(handed, delivered + 4);
        flight.observe(static_cast<double>(t), handed, handed - delivered, 20.0);
        while (handed - delivered + 1024 <= flight.cap()) handed += 1024;
    }
    EXPECT_LT(flight.rate(), 8.0);
}

TEST(MapFeedRoundTrip, RaisesWithinItsBoundAndGivesThePeerItsOwnBack) {
    ENetPeer peer{};
    peer.roundTripTime = 40;
    peer.roundTripTimeVariance = 10;
    MapFeedRoundTrip round_trip;
    // Shorter than the peer's own: left alone, nothing to give back.
    round_trip.raise(peer, 30.0);
    EXPECT_EQ(peer.roundTripTime, 40u);
    EXPECT_FALSE(round_trip.raised());
    round_trip.raise(peer, 450.0);
    EXPECT_EQ(peer.roundTripTime, 450u);
    // A peer gone silent never gets resend times of seconds past the bound.
    round_trip.raise(peer, 60000.0);
    EXPECT_EQ(peer.roundTripTime, static_cast<enet_uint32>(MapFeedRoundTrip::MAX_MS));
    // ENet's samples meanwhile, far under the raised estimate, grew its variance.
    peer.roundTripTimeVariance = 900;
    round_trip.restore(peer);
    EXPECT_EQ(peer.roundTripTime, 40u);
    EXPECT_EQ(peer.roundTripTimeVariance, 10u);
    EXPECT_FALSE(round_trip.raised());
    // A second restore has nothing to give back: ENet's own later estimate stays.
    peer.roundTripTime = 55;
    round_trip.restore(peer);
    EXPECT_EQ(peer.roundTripTime, 55u);
}

TEST(MapFeedPacer, LearnsTheCostOfADatagramAndKeepsTheTimeOfStretchesThatSentLittle) {
    MapFeedPacer pacer;
    // Steady stretches of 0.02 ms a datagram move the estimate there.
    for (int i = 0; i < 60; ++i) pacer.measured(2.0, 100);
    EXPECT_NEAR(pacer.datagram_ms(), 0.02, 1e-4);
    const std::int64_t slow = pacer.allowance(12.0, 0);
    EXPECT_NEAR(static_cast<double>(slow), MAP_FEED_SLICE_MS / 0.02, 1.0);

    // A service that sent almost nothing (acknowledgements coming back) still costs: its time
    // goes in with the next stretch's datagrams.
    MapFeedPacer summed;
    for (int i = 0; i < 60; ++i) {
        summed.measured(1.0, 1);   // 1 ms, one datagram
        summed.measured(0.5, 49);  // then 0.5 ms for 49
    }
    EXPECT_NEAR(summed.datagram_ms(), 1.5 / 50, 1e-3);

    // A preempted stretch is taken in, within the bounds, and not as a lasting collapse.
    MapFeedPacer bounded;
    bounded.measured(1000.0, 10);
    EXPECT_LE(bounded.datagram_ms(), MapFeedPacer::MAX_DATAGRAM_MS);
    bounded.measured(0.0, 1000);
    EXPECT_GE(bounded.datagram_ms(), MapFeedPacer::MIN_DATAGRAM_MS);
}

TEST(MapFeedRoom, IsOneAndAHalfThrottledWindowsLessWhatIsInFlightAndQueued) {
    constexpr std::uint32_t NOW = 50000;
    ENetPeer peer{};
    enet_list_clear(&peer.outgoingCommands);
    enet_list_clear(&peer.sentReliableCommands);
    peer.mtu = 1400;
    peer.windowSize = 65536;
    peer.packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).room, 65536 + 32768);
    EXPECT_DOUBLE_EQ(map_feed_peer_state(peer, NOW).outstanding, 0.0);

    // A throttled window shrinks the room; ENet always lets an MTU through.
    peer.packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE / 4;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).room, 16384 + 8192);
    peer.packetThrottle = 0;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).room, 1400 + 700);
    peer.packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;

    // In flight and queued count against it; the queue is outstanding in full, what went out
    // only for its acknowledgement's share.
    peer.reliableDataInTransit = 40000;
    std::vector<ENetOutgoingCommand> queued(3);
    std::vector<ENetOutgoingCommand> sent(2);
    for (auto& command : queued) {
        command.fragmentLength = 1026;
        enet_list_insert(enet_list_end(&peer.outgoingCommands), &command);
    }
    for (auto& command : sent) {
        command.sentTime = NOW - 1;
        enet_list_insert(enet_list_end(&peer.sentReliableCommands), &command);
    }
    const MapFeedPeerState state = map_feed_peer_state(peer, NOW);
    EXPECT_EQ(state.room, 65536 + 32768 - 40000 - 3 * 1026);
    EXPECT_DOUBLE_EQ(state.outstanding, 3 + 2 * MAP_FEED_ACK_SHARE);

    // A packet whose acknowledgement is overdue is charged no more, so a client that stops
    // acknowledging holds no stream back.
    sent[0].sentTime = NOW - MAP_FEED_ACK_HORIZON_MS;
    EXPECT_DOUBLE_EQ(map_feed_peer_state(peer, NOW).outstanding, 3 + MAP_FEED_ACK_SHARE);

    // A full window and queue leave no room at all, and the queue waits: it costs nothing yet.
    peer.reliableDataInTransit = 96000;
    EXPECT_LT(map_feed_peer_state(peer, NOW).room, 0);
    EXPECT_DOUBLE_EQ(map_feed_peer_state(peer, NOW).outstanding, MAP_FEED_ACK_SHARE);
}

}  // namespace
}  // namespace kelvarn

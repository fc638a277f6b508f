// The map feed's pacing: what a turn may still hand over by its time, what a peer may still
// hold by its reliable window, and the cost it learns per datagram.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <cstdint>
#include <vector>

#include "server/session/map_feed.h"

namespace kelvarn {
namespace {

TEST(MapFeedPacer, HandsOverWhatTheTurnHasLeftWithinASliceAndLeavesLittleOutstandingAtTheStep) {
    MapFeedPacer pacer;
    const double each = MapFeedPacer::INITIAL_DATAGRAM_MS;
    const auto datagrams = [&](double ms) { return static_cast<std::int64_t>(ms / each); };
    struct Case {
        double spent_ms;
        double to_step_ms;
        std::int64_t outstanding;
        std::int64_t allowed;
    };
    const std::vector<Case> cases = {
        // Early in a quiet turn: one slice.
        {0.5, 12.0, 0, datagrams(MAP_FEED_SLICE_MS)},
        // Late in the budget: only the rest.
        {MAP_FEED_TURN_MS - 0.4, 12.0, 0, datagrams(0.4)},
        // What is unacknowledged is still to be paid.
        {MAP_FEED_TURN_MS - 0.4, 12.0, datagrams(0.3), datagrams(0.1)},
        {1.0, 12.0, datagrams(MAP_FEED_TURN_MS), 0},
        // The budget spent, by the turn's own work or an overdrawn hand-over.
        {MAP_FEED_TURN_MS, 12.0, 0, 0},
        {MAP_FEED_TURN_MS + 3.0, 12.0, 0, 0},
        // Near the next step, what would be carried into it is bounded.
        {0.5, 2.0, 0, datagrams(MAP_FEED_CARRY_MS)},
        {0.5, 2.0, datagrams(MAP_FEED_CARRY_MS - 0.25), datagrams(0.25)},
        {0.5, 0.0, datagrams(MAP_FEED_CARRY_MS), 0},
    };
    for (const Case& c : cases) {
        // One datagram either way for the rounding of the thresholds.
        EXPECT_NEAR(static_cast<double>(pacer.allowance(c.spent_ms, c.to_step_ms, c.outstanding)),
                    static_cast<double>(c.allowed), 1.0)
            << "spent " << c.spent_ms << " to step " << c.to_step_ms << " outstanding "
            << c.outstanding;
    }
}

TEST(MapFeedPacer, LearnsTheCostOfADatagramAndKeepsTheTimeOfStretchesThatSentLittle) {
    MapFeedPacer pacer;
    // Steady stretches of 0.02 ms a datagram move the estimate there.
    for (int i = 0; i < 60; ++i) pacer.measured(2.0, 100);
    EXPECT_NEAR(pacer.datagram_ms(), 0.02, 1e-4);
    const std::int64_t slow = pacer.allowance(0.0, 12.0, 0);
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
    EXPECT_EQ(map_feed_peer_state(peer, NOW).outstanding, 0);

    // A throttled window shrinks the room; ENet always lets an MTU through.
    peer.packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE / 4;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).room, 16384 + 8192);
    peer.packetThrottle = 0;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).room, 1400 + 700);
    peer.packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;

    // In flight and queued count against it, and both are outstanding.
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
    EXPECT_EQ(state.outstanding, 5);

    // A packet whose acknowledgement is overdue is charged no more, so a client that stops
    // acknowledging holds no stream back.
    sent[0].sentTime = NOW - MAP_FEED_ACK_HORIZON_MS;
    EXPECT_EQ(map_feed_peer_state(peer, NOW).outstanding, 4);

    // A full window and queue leave no room at all, and the queue waits: it costs nothing yet.
    peer.reliableDataInTransit = 96000;
    EXPECT_LT(map_feed_peer_state(peer, NOW).room, 0);
    EXPECT_EQ(map_feed_peer_state(peer, NOW).outstanding, 1);
}

}  // namespace
}  // namespace kelvarn

#include "server/combat/action_clock.h"

#include <enet/enet.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn::action_clock {
namespace {

constexpr double T0 = 100.0;

// A human on a peer that never connected, whose round trip the test sets; its newest input
// label is far ahead, so every label the tests use is plausible unless they say otherwise.
class ActionClockTest : public ::testing::Test {
  protected:
    ActionClockTest() : server(io.get_executor(), ServerConfig{}), connection(server, &peer) {
        player._input_newest_label = 1'000'000;
    }

    void link(std::uint32_t round_trip, std::uint32_t variance) {
        peer.roundTripTime = round_trip;
        peer.roundTripTimeVariance = variance;
    }

    bool fire(std::optional<std::int64_t> label, double interval, double now,
              std::optional<std::int64_t> min_frames = std::nullopt) {
        return admit(&player, FIRE_LANE, label, interval, now, min_frames);
    }

    const Lane& fire_lane() { return lanes(player).at(std::string(FIRE_LANE)); }

    // Actions arriving together, labels one interval apart: how many the bucket lets through.
    int burst(double interval) {
        const std::int64_t spacing = interval_frames(interval);
        int admitted = 0;
        for (std::int64_t n = 0; n < 64; ++n) admitted += fire(10 + n * spacing, interval, T0);
        return admitted;
    }

    asio::io_context io;
    KelvarnServer server;
    ENetPeer peer{};
    Connection connection;
    Player player{1, "alice", retail::TEAM1, retail::RIFLE_TOOL, &connection};
};

// ---------------------------------------------------------------------------------------------
// Formulas

TEST_F(ActionClockTest, TheLinkStallIsTwoRetransmissionTimeoutsWithinItsBounds) {
    struct Case {
        std::uint32_t round_trip, variance;
        double stall;
    };
    for (const Case c : {Case{0, 0, 0.25}, Case{50, 0, 0.25}, Case{100, 10, 0.38},
                         Case{200, 25, 0.7}, Case{500, 125, 1.5}, Case{4000, 900, 1.5}}) {
        link(c.round_trip, c.variance);
        EXPECT_NEAR(link_stall_seconds(player), c.stall, 1e-12) << c.round_trip;
    }
    Connection peerless(server, nullptr);
    Player without_peer(2, "bob", retail::TEAM1, retail::RIFLE_TOOL, &peerless);
    Player without_connection(3, "carol", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_DOUBLE_EQ(link_stall_seconds(without_peer), DEFAULT_STALL_SECONDS);
    EXPECT_DOUBLE_EQ(link_stall_seconds(without_connection), DEFAULT_STALL_SECONDS);
}

TEST(ActionClockFormulas, IntervalFramesIsTheWholeFramesOfTheIntervalAtLeastOne) {
    struct Case {
        double interval;
        std::int64_t frames;
    };
    for (const Case c : {Case{0.016, 1}, Case{0.1, 6}, Case{0.28, 16}, Case{0.5, 30},
                         Case{2.5, 150}, Case{1.0 / 60.0, 1}, Case{0.0, 1}, Case{-3.0, 1},
                         Case{std::numeric_limits<double>::quiet_NaN(), 1}}) {
        EXPECT_EQ(interval_frames(c.interval), c.frames) << c.interval;
    }
    EXPECT_GT(interval_frames(1e300), 1'000'000'000);
}

TEST(ActionClockFormulas, ALabelIsPlausibleUpToThreeFramesPastTheNewestInput) {
    Player player(1, "alice", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    EXPECT_FALSE(label_plausible(player, 0));  // nothing received or simulated yet
    player.last_applied_input_loop = 50;
    EXPECT_TRUE(label_plausible(player, 53));
    EXPECT_FALSE(label_plausible(player, 54));
    player._input_newest_label = 100;  // the newest received wins over the simulated one
    struct Case {
        std::optional<std::int64_t> label;
        bool plausible;
    };
    for (const Case c :
         {Case{0, true}, Case{100, true}, Case{103, true}, Case{104, false}, Case{-1, false},
          Case{std::nullopt, false}, Case{std::numeric_limits<std::int64_t>::max(), false}}) {
        EXPECT_EQ(label_plausible(player, c.label), c.plausible) << c.label.value_or(-99);
    }
}

// ---------------------------------------------------------------------------------------------
// The bucket

TEST_F(ActionClockTest, TheBucketHoldsWhatOneLinkStallCanBunch) {
    struct Case {
        std::uint32_t round_trip, variance;
        double interval;
        int capacity;
    };
    for (const Case c : {Case{0, 0, 0.1, 4}, Case{100, 10, 0.1, 5}, Case{100, 10, 0.5, 2},
                         Case{500, 125, 0.1, 16}, Case{500, 125, 0.01, 32}}) {
        reset(player);
        link(c.round_trip, c.variance);
        EXPECT_EQ(burst(c.interval), c.capacity) << c.round_trip << "/" << c.interval;
        EXPECT_EQ(fire_lane().admitted, c.capacity);
        EXPECT_EQ(fire_lane().refused, 64 - c.capacity);
    }
    // Without a peer the stall is 0.35 s: 1 + ceil(3.5).
    Player lone(2, "bob", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    lone._input_newest_label = 1'000'000;
    int admitted = 0;
    for (std::int64_t n = 0; n < 20; ++n) admitted += admit(&lone, FIRE_LANE, n * 6, 0.1, T0);
    EXPECT_EQ(admitted, 5);
    // An interval of 0 never runs short: the bucket is always full.
    reset(player);
    EXPECT_TRUE(fire(0, 0.0, T0));
    EXPECT_DOUBLE_EQ(fire_lane().tokens, MAX_BUCKET - 1.0);
}

TEST_F(ActionClockTest, AnEmptiedBucketRefillsOneTokenPerInterval) {
    link(0, 0);
    ASSERT_EQ(burst(0.1), 4);
    std::int64_t label = 10 + 64 * 6;
    // One token has come back a tenth of a second later, and only one.
    EXPECT_TRUE(fire(label, 0.1, T0 + 0.1));
    EXPECT_FALSE(fire(label + 6, 0.1, T0 + 0.1));
    EXPECT_FALSE(fire(label + 12, 0.1, T0 + 0.19));
    EXPECT_TRUE(fire(label + 18, 0.1, T0 + 0.2));
    // A long pause fills it no further than its capacity.
    label += 1000;
    int admitted = 0;
    for (int n = 0; n < 10; ++n) admitted += fire(label + n * 6, 0.1, T0 + 60.0);
    EXPECT_EQ(admitted, 4);
}

TEST_F(ActionClockTest, TokensKeepTheirTimeValueWhenTheIntervalChanges) {
    lanes(player)[std::string(FIRE_LANE)] = Lane{std::nullopt, 0.1, 0.0, 3.0, 0.1, T0};
    // 3 tokens of 0.1 s are 0.6 of 0.5 s: not enough for one.
    EXPECT_FALSE(peek(&player, FIRE_LANE, 10, 0.5, T0));
    EXPECT_FALSE(fire(10, 0.5, T0));
    EXPECT_NEAR(fire_lane().tokens, 0.6, 1e-12);
    EXPECT_DOUBLE_EQ(fire_lane().token_interval, 0.5);
    EXPECT_EQ(fire_lane().refused, 1);
    // 0.2 s later 0.4 more have been earned.
    EXPECT_TRUE(fire(10, 0.5, T0 + 0.2));
    EXPECT_NEAR(fire_lane().tokens, 0.0, 1e-9);
    // Back at a faster interval the same time value counts for more tokens.
    link(100, 10);
    lanes(player)[std::string(FIRE_LANE)] = Lane{std::nullopt, 0.5, 0.0, 1.0, 0.5, T0};
    ASSERT_TRUE(fire(10, 0.1, T0));
    EXPECT_NEAR(fire_lane().tokens, 4.0, 1e-12);  // min(capacity 5, 5) - 1
}

// ---------------------------------------------------------------------------------------------
// Arrival, labels and the schedule

TEST_F(ActionClockTest, AnEarlyArrivalIsOnTimeWhenItsLabelIsTheIntervalLater) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> second_label;
        std::optional<std::int64_t> min_frames;
        bool admitted;
    };
    const Case cases[] = {
        {"six frames", 106, {}, true},      {"five frames", 105, {}, false},
        {"caller's minimum", 103, 3, true}, {"below caller's minimum", 102, 3, false},
        {"no label", {}, {}, false},        {"implausible label", 1'000'010, {}, false},
        {"small step back", 95, {}, false},
    };
    for (const Case& c : cases) {
        reset(player);
        ASSERT_TRUE(fire(100, 0.1, T0)) << c.what;
        EXPECT_EQ(peek(&player, FIRE_LANE, c.second_label, 0.1, T0 + 0.01, c.min_frames),
                  c.admitted)
            << c.what;
        EXPECT_EQ(fire(c.second_label, 0.1, T0 + 0.01, c.min_frames), c.admitted) << c.what;
        EXPECT_EQ(fire_lane().by_label, c.admitted ? 1 : 0) << c.what;
    }
    // The label proves nothing once the lane forgot its own: the next needs its arrival time.
    reset(player);
    ASSERT_TRUE(fire(std::nullopt, 0.1, T0));
    EXPECT_FALSE(fire_lane().label);
    EXPECT_FALSE(fire(1000, 0.1, T0 + 0.05));
    EXPECT_TRUE(fire(1000, 0.1, T0 + 0.1 - 1.0 / 120.0));  // within the grace
    EXPECT_EQ(fire_lane().by_label, 0);
}

TEST_F(ActionClockTest, ARelabelledClockIsOnTimeWithinHalfAnIntervalOfTheDueTime) {
    struct Case {
        std::int64_t label;
        double after;
        bool admitted;
    };
    for (const Case c : {Case{989, 0.3, true}, Case{900, 0.3, true}, Case{990, 0.3, false},
                         Case{989, 0.2, false}, Case{0, 0.26, true}}) {
        reset(player);
        ASSERT_TRUE(fire(1000, 0.5, T0));
        EXPECT_EQ(fire(c.label, 0.5, T0 + c.after), c.admitted) << c.label << " " << c.after;
        if (c.admitted) {
            EXPECT_EQ(fire_lane().label, c.label);
        }
    }
}

TEST_F(ActionClockTest, TheScheduleMovesOnFromTheDueTimeOfAnEarlyAction) {
    ASSERT_TRUE(fire(100, 0.1, T0));
    EXPECT_DOUBLE_EQ(fire_lane().due, T0 + 0.1);
    // Together with the first, on time by its label: two intervals after that moment.
    ASSERT_TRUE(fire(106, 0.1, T0));
    EXPECT_NEAR(fire_lane().due, T0 + 0.2, 1e-12);
    // Early by arrival within the grace: from the due time again.
    ASSERT_TRUE(fire(std::nullopt, 0.1, T0 + 0.2 - 0.01));
    EXPECT_NEAR(fire_lane().due, T0 + 0.3, 1e-12);
    // Late: from now.
    ASSERT_TRUE(fire(std::nullopt, 0.5, T0 + 2.0));
    EXPECT_DOUBLE_EQ(fire_lane().due, T0 + 2.5);
    EXPECT_DOUBLE_EQ(fire_lane().interval, 0.5);
    EXPECT_EQ(fire_lane().admitted, 4);
    EXPECT_EQ(fire_lane().by_label, 1);
}

TEST_F(ActionClockTest, PeekChangesNothingAndAdmitRecordsEvenARefusal) {
    EXPECT_TRUE(peek(&player, FIRE_LANE, 5, 0.5, T0));
    EXPECT_TRUE(lanes(player).empty());
    EXPECT_TRUE(peek(nullptr, FIRE_LANE, 5, 0.5, T0));
    EXPECT_TRUE(admit(nullptr, FIRE_LANE, 5, 0.5, T0));

    // A first action whose schedule was set for later is refused and still leaves a lane.
    lanes(player)[std::string(BUILD_LANE)].due = T0 + 1.0;
    EXPECT_FALSE(admit(&player, BUILD_LANE, std::nullopt, 0.1, T0, std::nullopt, 0.02));
    const Lane& build = lanes(player).at(std::string(BUILD_LANE));
    EXPECT_EQ(build.refused, 1);
    EXPECT_DOUBLE_EQ(build.refilled_at, T0);
    EXPECT_DOUBLE_EQ(build.tokens, 4.0);  // the full bucket, counted now
    EXPECT_TRUE(admit(&player, BUILD_LANE, std::nullopt, 0.1, T0 + 0.99, std::nullopt, 0.02));

    // Lanes are independent; reset forgets one or all.
    ASSERT_TRUE(fire(5, 0.5, T0));
    EXPECT_FALSE(peek(&player, FIRE_LANE, 6, 0.5, T0 + 0.1));
    reset(player, FIRE_LANE);
    EXPECT_FALSE(lanes(player).contains(FIRE_LANE));
    EXPECT_TRUE(lanes(player).contains(BUILD_LANE));
    EXPECT_TRUE(peek(&player, FIRE_LANE, 6, 0.5, T0 + 0.1));
    reset(player);
    EXPECT_TRUE(lanes(player).empty());
}

TEST(ActionClockLife, EverySpawnStartsWithFreshLanes) {
    Player player(1, "alice", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    player._input_newest_label = 100;
    player.spawn(100.5, 100.5, 59.75);
    ASSERT_TRUE(admit(&player, FIRE_LANE, 5, 0.5, T0));
    ASSERT_TRUE(admit(&player, BUILD_LANE, 5, 0.1, T0));
    ASSERT_FALSE(peek(&player, FIRE_LANE, 6, 0.5, T0 + 0.01));
    player.spawn(100.5, 100.5, 59.75);
    EXPECT_TRUE(lanes(player).empty());
    EXPECT_TRUE(admit(&player, FIRE_LANE, 6, 0.5, T0 + 0.01));
}

}  // namespace
}  // namespace kelvarn::action_clock

/*
 * Checks how the bus stores sounds and hands them to a listening bot. Publishing clamps radius and
 * lifetime, and refuses bad positions and repeats from one source within a short window;
 * perceiving returns the events in earshot, nearest first, with a random position error drawn from
 * the caller's generator. The tests pass the time into both calls, so no real clock is involved
 * and expiry is exact. Stored events sit in a bounded queue, in order of publication, which
 * decides what is dropped when it is full and what is pruned when it expires.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/bots/senses/stimulus_bus.h"

namespace kelvarn::bots {
namespace {

// Leaves out height, because the vertical error has its own, smaller bound.
double horizontal(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(BotStimulusBus, OnePairPerWindowAndBadPositionsOpenNone) {
    BotStimulusBus bus;
    EXPECT_TRUE(bus.publish(StimulusKind::SHOT, {10, 10, 30}, 3, 2, 72, 1.25, 100.0));
    EXPECT_FALSE(bus.publish(StimulusKind::SHOT, {10, 10, 30}, 3, 2, 72, 1.25, 100.03))
        << "the same shooter 0.03 s later";
    EXPECT_TRUE(bus.publish(StimulusKind::SHOT, {10, 10, 30}, 4, 3, 72, 1.25, 100.03))
        << "another shooter at that moment";
    EXPECT_TRUE(bus.publish(StimulusKind::EXPLOSION, {1, 1, 1}, -1, -1, 48, 2, 100.0));
    // The position differs from the first explosion's and the event is still refused: source and
    // kind decide, not the place.
    EXPECT_FALSE(bus.publish(StimulusKind::EXPLOSION, {9, 9, 9}, -1, -1, 48, 2, 100.04))
        << "events without a source share one window per kind";

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(bus.publish(StimulusKind::SHOT, {nan, 0, 0}, 7, 2, 72, 1.25, 200.0));
    EXPECT_TRUE(bus.publish(StimulusKind::SHOT, {0, 0, 0}, 7, 2, 72, 1.25, 200.0))
        << "a refused event starts no window";
}

TEST(BotStimulusBus, RadiusAndLifetimeAreClamped) {
    struct Case {
        double radius, lifetime, kept_radius, kept_lifetime;
    };
    const Case cases[] = {{300, 1.0, 256, 1.0}, {10, 0.0, 10, 0.05}, {10, 30.0, 10, 10.0}};
    for (const Case& c : cases) {
        // Every case publishes for source 1 at time 50.0, so on a shared bus the second would fall
        // into the first one's window.
        BotStimulusBus bus;
        ASSERT_TRUE(bus.publish(StimulusKind::SHOT, {0, 0, 0}, 1, 2, c.radius, c.lifetime, 50.0));
        BotRandom rng(1);
        // Heard at the edge of the stored radius and not beyond it.
        auto heard = bus.perceive({c.kept_radius - 0.01, 0, 0}, 50.0, rng);
        ASSERT_EQ(heard.size(), 1u) << c.radius;
        EXPECT_DOUBLE_EQ(heard[0].expires_at, 50.0 + c.kept_lifetime);
        EXPECT_TRUE(bus.perceive({c.kept_radius + 0.01, 0, 0}, 50.0, rng).empty());
    }
}

TEST(BotStimulusBus, ErrorGrowsWithDistanceWithinItsDisc) {
    BotStimulusBus bus;
    const Vector3 shot{100, 100, 50};
    BotRandom rng(5);
    for (int i = 0; i < 200; ++i) {
        // The loop index serves as source id, so no two shots share a window although all carry
        // the same time.
        ASSERT_TRUE(bus.publish(StimulusKind::SHOT, shot, i, 2, 72, 1.25, 10.0));
        const auto close = bus.perceive(shot, 10.0, rng);
        ASSERT_FALSE(close.empty());
        EXPECT_DOUBLE_EQ(close[0].uncertainty, 0.75);
        EXPECT_LE(horizontal(close[0].position, shot), 0.75 + 1e-9);
        // The vertical error may reach a quarter of the uncertainty: 0.75 / 4 = 0.1875.
        EXPECT_LE(std::abs(close[0].position.z - shot.z), 0.1875 + 1e-9);
    }
    BotStimulusBus far_bus;
    ASSERT_TRUE(far_bus.publish(StimulusKind::SHOT, shot, 1, 2, 72, 1.25, 10.0));
    const auto far = far_bus.perceive({140, 100, 50}, 10.0, rng);
    ASSERT_EQ(far.size(), 1u);
    // The listener is 40 blocks away, which raises the uncertainty from the 0.75 found at the
    // source to 1.8.
    EXPECT_NEAR(far[0].uncertainty, 1.8, 1e-12);
    EXPECT_EQ(far[0].source_id, 1);
    EXPECT_EQ(far[0].team, 2);
    EXPECT_EQ(far[0].kind, StimulusKind::SHOT);
}

TEST(BotStimulusBus, EarshotRingAndLimit) {
    BotStimulusBus bus;
    BotRandom rng(2);
    ASSERT_TRUE(bus.publish(StimulusKind::SHOT, {80, 0, 0}, 1, 2, 72, 1.25, 1.0));
    EXPECT_TRUE(bus.perceive({0, 0, 0}, 1.0, rng).empty()) << "80 blocks with radius 72";
    EXPECT_EQ(bus.perceive({10, 0, 0}, 1.0, rng).size(), 1u) << "70 blocks";

    BotStimulusBus ring;
    for (int i = 0; i < 513; ++i)
        ASSERT_TRUE(ring.publish(StimulusKind::SHOT, {static_cast<double>(i % 200), 0, 0}, i, 2,
                                 256, 10, 1.0));
    EXPECT_EQ(ring.size(), 512u) << "the 513th event removes the first";
    // A requested capacity of 8 is raised to the minimum of 32.
    EXPECT_EQ(BotStimulusBus(8).capacity(), 32u);

    BotStimulusBus many;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(many.publish(StimulusKind::SHOT, {static_cast<double>(30 - i), 0, 0}, i, 2, 72,
                                 1.25, 1.0));
    EXPECT_TRUE(many.perceive({0, 0, 0}, 1.0, rng, 0).empty());
    const auto nearest = many.perceive({0, 0, 0}, 1.0, rng);
    ASSERT_EQ(nearest.size(), 24u);
    // Event i lies 30 - i blocks away, so 29 is nearest at 1 block. The default limit of 24 ends
    // with event 6, at 24 blocks.
    EXPECT_EQ(nearest.front().source_id, 29) << "nearest first";
    EXPECT_EQ(nearest.back().source_id, 6);
}

TEST(BotStimulusBus, OnlyTheHeadIsPrunedAndExpiryTravelsWithTheStimulus) {
    BotStimulusBus bus;
    BotRandom rng(3);
    ASSERT_TRUE(bus.publish(StimulusKind::EXPLOSION, {0, 0, 0}, 1, 2, 72, 5.0, 0.0));
    ASSERT_TRUE(bus.publish(StimulusKind::SHOT, {1, 0, 0}, 2, 2, 72, 0.5, 0.0));
    // At 1.0 the head event lives until 5.0, so pruning stops there and the shot that ended at 0.5
    // is still returned. Callers have to check expires_at themselves.
    const auto heard = bus.perceive({0, 0, 0}, 1.0, rng);
    ASSERT_EQ(heard.size(), 2u) << "the expired shot behind a live event stays";
    EXPECT_DOUBLE_EQ(heard[1].expires_at, 0.5);
    // By 6.0 the head has expired too; once it goes, the shot behind it becomes the head and is
    // removed as well.
    EXPECT_TRUE(bus.perceive({0, 0, 0}, 6.0, rng).empty());
    EXPECT_EQ(bus.size(), 0u);
}

}  // namespace
}  // namespace kelvarn::bots

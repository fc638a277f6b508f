/*
 * Checks how objective zones get their bounds and how those bounds reach the client. clamp_bounds
 * turns six doubles into ordered whole numbers inside the map, and zones built by from_map_zone or
 * around show the same clamping. The packet functions then write the bounds in that same order, as
 * a low and a high value for x, y and z in turn.
 */
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "modes/objective_zone.h"
#include "shared/errors.h"
#include "shared/packets/byte_codec.h"

namespace kelvarn {
namespace {

// Lets a case be written as a brace list of doubles.
Bounds clamp(std::vector<double> values) {
    return clamp_bounds(values);
}

TEST(ObjectiveZones, BoundsAreSortedRoundedHalfToEvenAndClampedToTheMap) {
    EXPECT_EQ(clamp({20, 10, 5, 5, 30, 0}), (Bounds{10, 20, 5, 5, 0, 30}));
    // Halves go to the even neighbour: 10.5 becomes 10 but 11.5 becomes 12, and 2.5 becomes 2 but
    // 3.5 becomes 4.
    EXPECT_EQ(clamp({10.5, 11.5, 0.4, 0.6, 2.5, 3.5}), (Bounds{10, 12, 0, 1, 2, 4}));
    // x and y run from 0 to 511, z from 0 to 239.
    EXPECT_EQ(clamp({-20, 600, -1, 700, -5, 400}), (Bounds{0, 511, 0, 511, 0, 239}));
    // A zone wholly outside the map collapses onto the edge.
    EXPECT_EQ(clamp({600, 700, 600, 700, 300, 400}), (Bounds{511, 511, 511, 511, 239, 239}));
    for (const std::size_t count : {5u, 7u}) {
        std::vector<double> values(count, 1.0);
        try {
            clamp_bounds(values);
            ADD_FAILURE() << count << " values accepted";
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "objective bounds require six coordinates");
        }
    }
}

TEST(ObjectiveZones, AuthoredZonesAreShiftedAndCentredOnTheirClampedBounds) {
    world::MapZone authored;
    authored.x = 100;
    authored.y = 200;
    authored.z = 50;
    authored.extents = {-5, 6, -5, 5, -3, 2};
    // The shift of 10 applies to z alone: 50 + 10 - 3 = 57 and 50 + 10 + 2 = 62. The centre is the
    // middle of the bounds, so x is (95 + 106) / 2 = 100.5 and not the authored 100.
    const ObjectiveZone zone = from_map_zone(2, authored, 10);
    EXPECT_EQ(zone.index, 2);
    EXPECT_EQ(zone.bounds, (Bounds{95, 106, 195, 205, 57, 62}));
    EXPECT_EQ(zone.center, (ZonePoint{100.5, 200.0, 59.5}));

    // Here the centre stays the given point even where the map edge cuts the box: x runs from 2 -
    // 16 = -14, clamped to 0, up to 18. In z, 12 is taken off and 16 is added, giving 88 to 116.
    const ObjectiveZone edge = around(0, {2.0, 3.0, 100.0}, 16.0, 12.0, 16.0);
    EXPECT_EQ(edge.bounds, (Bounds{0, 18, 0, 19, 88, 116}));
    EXPECT_EQ(edge.center, (ZonePoint{2.0, 3.0, 100.0}));
}

TEST(ObjectiveZones, ContainsIsInclusiveOnEveryFace) {
    ObjectiveZone zone;
    zone.bounds = {10, 20, 10, 20, 10, 20};
    EXPECT_TRUE(zone.contains({20.0, 10.0, 15.0}));
    EXPECT_TRUE(zone.contains({10.0, 20.0, 20.0}));
    // Positions are compared as fractions without rounding, so half a block past a face is
    // outside.
    EXPECT_FALSE(zone.contains({20.5, 15.0, 15.0}));
    EXPECT_FALSE(zone.contains({15.0, 15.0, 9.99}));
}

TEST(ObjectiveZones, PacketsCarryTheSameSixCoordinates) {
    ObjectiveZone zone;
    zone.bounds = {1, 2, 3, 4, 5, 6};
    const auto shown = minimap_zone_packet(zone, {300, 20, 30}, 6);
    EXPECT_EQ(shown.key, retail::TEAM_NEUTRAL);
    // 300 does not fit in one byte, so only its low eight bits are kept, which is 44.
    EXPECT_EQ(shown.color, (std::array<int, 3>{300 & 0xFF, 20, 30}));
    const auto bytes = shown.generate();
    const std::vector<std::uint8_t> expected{43, 1, 44, 20, 30, 1, 0, 2,   0,  3, 0, 4,
                                             0,  5, 0,  6,  0,  0, 0, 128, 63, 6, 0};
    EXPECT_EQ(bytes, expected);

    const auto cleared = minimap_zone_clear_packet(zone).generate();
    EXPECT_EQ(cleared, (std::vector<std::uint8_t>{44, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
    const auto locked = lock_to_zone_packet(zone).generate();
    EXPECT_EQ(locked[0], 108);
    // The lock and the clear packet differ only in their first byte, the packet id.
    EXPECT_EQ(std::vector<std::uint8_t>(locked.begin() + 1, locked.end()),
              std::vector<std::uint8_t>(cleared.begin() + 1, cleared.end()));

    // read expects the data after the packet id, so the first byte is skipped.
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::MinimapZone back;
    back.read(reader);
    EXPECT_EQ(back.A2021, 4);
    EXPECT_EQ(back.icon_id, 6);
    EXPECT_FLOAT_EQ(back.icon_scale, 1.0f);
}

}  // namespace
}  // namespace kelvarn

/*
 * Checks how terrain is judged from a solidity callback alone, which lets each test describe its
 * world as a small set of cells. Classification looks for a support near the body's height with
 * enough air above it. The movement checks build on that, probing along a direction as wide as a
 * body and with rules that depend on the affordance. Reads that fail or fall outside the map count
 * as solid.
 */
#include "server/bots/legacy/voxel_terrain.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace kelvarn::bots::legacy {
namespace {

using MA = MovementAffordance;
using Cells = std::set<std::tuple<int, int, int>>;

VoxelTerrain over(const Cells& cells) {
    // A copy: callers pass temporaries.
    return VoxelTerrain([cells](int x, int y, int z) { return cells.count({x, y, z}) > 0; });
}

// With every read answered as air no candidate is accepted, so the list shows the full order. Body
// height 97.75 means support 100, and a tolerance of 3 goes out to 97 and 103.
TEST(LegacyTerrainClassify, TriesSupportsNearestFirstHigherOnTies) {
    std::vector<int> asked;
    VoxelTerrain terrain([&asked](int, int, int z) {
        asked.push_back(z);
        return false;
    });
    EXPECT_FALSE(terrain.classify(5, 5, 100 - 2.25, false, 3));
    EXPECT_EQ(asked, (std::vector<int>{100, 99, 101, 98, 102, 97, 103}));
}

TEST(LegacyTerrainClassify, HalfwayBodiesRoundToTheEvenSupport) {
    // 97.25 + 2.25 = 99.5 and 98.25 + 2.25 = 100.5; both halves go to the even 100. Rounding
    // halves up would give 101 for the second.
    EXPECT_EQ(support_of(97.25), 100);
    EXPECT_EQ(support_of(98.25), 100);
    EXPECT_EQ(support_of(97.75), 100);
}

TEST(LegacyTerrainClassify, NeverAboveClearanceNorTheWaterbedUnlessAllowed) {
    const Cells waterbed{{3, 3, 239}};
    const VoxelTerrain water = over(waterbed);
    // The bed at 239 is refused by default, so a caller has to ask for water explicitly.
    EXPECT_FALSE(water.classify(3, 3, 239 - 2.25));
    const auto sample = water.classify(3, 3, 239 - 2.25, true);
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->water);
    EXPECT_EQ(sample->support_z, 239);
    EXPECT_EQ(sample->player_position().z, 239 - 2.25);

    // A floor at z 1 with one air cell above can never host a clearance of 2.
    const VoxelTerrain top = over({{3, 3, 1}});
    EXPECT_FALSE(top.classify(3, 3, 1 - 2.25, false, 3, 2));
    EXPECT_TRUE(top.classify(3, 3, 1 - 2.25, false, 3, 1));
}

TEST(LegacyTerrainClassify, FailedAndOutsideReadsAreSolid) {
    // A throwing read must not escape. It counts as solid, which blocks movement instead of
    // opening a way through unknown terrain.
    const VoxelTerrain failing([](int, int, int) -> bool { throw std::runtime_error("read"); });
    EXPECT_TRUE(failing.solid(1, 1, 1));
    EXPECT_FALSE(failing.classify(1, 1, 50.0));  // no air above anything
    const VoxelTerrain empty = over({});
    EXPECT_TRUE(empty.solid(-1, 0, 0));
    EXPECT_TRUE(empty.solid(0, 512, 0));
    // The map is 512 by 512 columns and 240 cells deep: 239 is the last layer inside, 240 the
    // first outside.
    EXPECT_TRUE(empty.solid(0, 0, 240));
    EXPECT_FALSE(empty.solid(0, 0, 239));
    EXPECT_FALSE(empty.classify(-1, 0, 50.0));
}

// Flat floor at support 100 everywhere except the gap columns.
Cells floor_with_gap(int gap_from, int gap_to, int far_support) {
    Cells cells;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) {
            // The gap columns hold no cell at all, so they have no floor at any depth. Columns
            // beyond the gap get the far support.
            if (x >= gap_from && x <= gap_to) continue;
            cells.insert({x, y, x > gap_to ? far_support : 100});
        }
    return cells;
}

TEST(LegacyTerrainStep, ProbesAsWideAsABody) {
    // A gap at column 100 lies beyond the 20 by 20 floor, which leaves it unbroken.
    const Cells flat = floor_with_gap(100, 100, 100);
    const VoxelTerrain terrain = over(flat);
    const Vector3 start{5.5, 5.5, 100 - 2.25};
    // Standing still counts as traversable where the body stands.
    EXPECT_TRUE(terrain.direction_is_traversable(start, {0, 0, 0}, MA::WALK));
    EXPECT_TRUE(terrain.direction_is_traversable(start, {1, 0, 0}, MA::WALK));
    // A one-column hole the body's shoulder reaches.
    Cells holed = flat;
    holed.erase({6, 6, 100});
    const VoxelTerrain hole = over(holed);
    // Both walks run along row 5 with the hole in row 6. At y 5.8 the body's side hangs over row 6
    // and meets the hole; at 5.2 it stays clear.
    EXPECT_FALSE(hole.direction_is_traversable({5.5, 5.8, 100 - 2.25}, {1, 0, 0}, MA::WALK));
    EXPECT_TRUE(hole.direction_is_traversable({5.5, 5.2, 100 - 2.25}, {1, 0, 0}, MA::WALK));
}

TEST(LegacyTerrainStep, JumpsAcrossAGapDeeperThanThree) {
    struct Case {
        int far_support;
        bool passes;
    };
    // Landing from two up to three down passes; four down does not.
    for (const Case c : {Case{98, true}, Case{103, true}, Case{104, false}, Case{97, false}}) {
        const VoxelTerrain terrain = over(floor_with_gap(6, 6, c.far_support));
        const Vector3 start{5.6, 5.5, 100 - 2.25};
        EXPECT_EQ(terrain.direction_is_traversable(start, {1, 0, 0}, MA::JUMP), c.passes)
            << c.far_support;
        // Walking does not cross the gap, whatever lies beyond it.
        EXPECT_FALSE(terrain.direction_is_traversable(start, {1, 0, 0}, MA::WALK));
    }
    // Something in the gap at body height blocks the jump.
    Cells blocked = floor_with_gap(6, 6, 100);
    // Cell 97 is the one holding the body's centre at z 97.75, so a jump through column 6 would
    // hit it.
    blocked.insert({6, 5, 97});
    EXPECT_FALSE(over(blocked).direction_is_traversable({5.6, 5.5, 97.75}, {1, 0, 0}, MA::JUMP));
}

TEST(LegacyTerrainStep, DryCorridorFailsOverWaterOrHoles) {
    Cells cells = floor_with_gap(100, 100, 100);
    const VoxelTerrain dry = over(cells);
    EXPECT_TRUE(dry.dry_corridor_is_traversable({5.5, 5.5, 97.75}, {1, 0, 0}, 3.0));
    // Turns column 8 into water along the whole floor, so there is no dry way past it.
    for (int y = 0; y < 20; ++y) {
        cells.erase({8, y, 100});
        cells.insert({8, y, 239});
    }
    const VoxelTerrain wet = over(cells);
    // A corridor of 1.5 from x 5.5 ends at 7.0, short of the water; one of 3.0 ends at 8.5, inside
    // column 8.
    EXPECT_TRUE(wet.dry_corridor_is_traversable({5.5, 5.5, 97.75}, {1, 0, 0}, 1.5));
    EXPECT_FALSE(wet.dry_corridor_is_traversable({5.5, 5.5, 97.75}, {1, 0, 0}, 3.0));
}

}  // namespace
}  // namespace kelvarn::bots::legacy

/*
 * Checks which cells a damage type hits and how much damage each cell takes. footprint turns a
 * type, a position, an amount and a seed into an ordered list of cells, and iter_damageable then
 * drops the entries that cannot be damaged. Variable damage follows the Mt19937 draws, so both the
 * cell order and the rounding must stay as they are for the values to match.
 */
#include "server/data/terrain_damage.h"

#include <gtest/gtest.h>

#include "server/data/mt19937.h"

namespace kelvarn::terrain_damage {
namespace {

TEST(TerrainDamage, WireDamageQuantisesToQuartersAndCaps) {
    // Amounts round to the nearest quarter with ties going up: 1.125 is 4.5 quarters and becomes
    // 5, or 1.25. The range ends at 63.75, which is 255 quarters.
    const std::vector<std::pair<double, double>> cases{
        {1.1, 1.0},  {1.125, 1.25}, {100.0, 63.75}, {63.75, 63.75}, {63.9, 63.75},
        {-1.0, 0.0}, {0.124, 0.0},  {0.125, 0.25},  {5.0, 5.0},     {0.0, 0.0}};
    for (const auto& [amount, want] : cases) EXPECT_EQ(wire_damage(amount), want) << amount;
}

TEST(TerrainDamage, Ceil4AndCentreCell) {
    // 1.01 is 4.04 quarters and goes up to 5, while an exact quarter stays put.
    EXPECT_EQ(ceil4(1.01), 1.25);
    EXPECT_EQ(ceil4(1.25), 1.25);
    EXPECT_EQ(ceil4(-0.1), 0.0);
    // Halves round upwards, not away from zero: 10.5 gives 11 and -0.5 gives 0, but -0.51 gives
    // -1.
    EXPECT_EQ(center_cell({10.5, 20.49, -0.5}), (Cell{11, 20, 0}));
    EXPECT_EQ(center_cell({-0.51, 0.0, 239.4}), (Cell{-1, 0, 239}));
}

TEST(TerrainDamage, KindsAndNativeTypes) {
    EXPECT_EQ(FOOTPRINTS().size(), 44u);
    EXPECT_EQ(footprint_kind(3)->kind, CUBE);
    EXPECT_EQ(footprint_kind(3)->parameter, 5.0);
    EXPECT_EQ(footprint_kind(17)->parameter, 8.0);
    EXPECT_EQ(footprint_kind(35)->kind, MACHETE);
    EXPECT_EQ(footprint_kind(16)->parameter, 8.0);
    EXPECT_EQ(footprint_kind(22)->parameter, 2.0);
    EXPECT_FALSE(footprint_kind(44).has_value());
    EXPECT_FALSE(footprint_kind(-1).has_value());
    // 20, 27 and 32 are below 44 and still not native; such types give an empty footprint, not an
    // error.
    for (int type : {20, 27, 32, 44, 100, -1}) {
        EXPECT_FALSE(is_native(type)) << type;
        EXPECT_TRUE(footprint(type, {10, 10, 10}, 5.0, 1).empty()) << type;
    }
    for (int type : {0, 2, 3, 7, 35, 43}) EXPECT_TRUE(is_native(type)) << type;
}

TEST(TerrainDamage, FixedShapesKeepTheAmount) {
    // The position is rounded to a cell but 1.3 is kept as it is, with no step to quarters.
    EXPECT_EQ(footprint(0, {4.2, 5.7, 6.0}, 1.3), (Footprint{{{4, 6, 6}, 1.3}}));
    // The column reaches one cell either way in z, even to -1; footprint itself does not cut at
    // the map edge.
    EXPECT_EQ(footprint(2, {4, 5, 0}, 2.0),
              (Footprint{{{4, 5, -1}, 2.0}, {{4, 5, 0}, 2.0}, {{4, 5, 1}, 2.0}}));
    EXPECT_EQ(footprint(35, {4, 5, 6}, 2.0), (Footprint{{{4, 5, 6}, 2.0}, {{4, 5, 7}, 2.0}}));
}

TEST(TerrainDamage, CubeFollowsTheClientDraws) {
    const auto cells = footprint(3, {10, 20, 30}, 1.0, 3);
    ASSERT_EQ(cells.size(), 27u);
    // One draw per cell, in cell order, adds up to 5.0 and the sum is raised to a quarter. The
    // first draw for seed 3 is about 0.238, so 1.0 + 1.19 becomes 2.25.
    const std::vector<double> expected{2.25, 3.75, 3.0, 4.25, 4.25, 1.5,  1.25, 5.25, 2.5,
                                       2.25, 6.0,  3.5, 5.25, 3.5,  4.25, 2.0,  4.25, 5.5,
                                       3.75, 4.75, 4.5, 1.5,  5.0,  4.0,  2.75, 1.25, 5.5};
    for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].damage, expected[i]) << i;
    // dx outermost, dz innermost.
    EXPECT_EQ(cells[0].cell, (Cell{9, 19, 29}));
    EXPECT_EQ(cells[1].cell, (Cell{9, 19, 30}));
    EXPECT_EQ(cells[3].cell, (Cell{9, 20, 29}));
    EXPECT_EQ(cells[9].cell, (Cell{10, 19, 29}));
}

TEST(TerrainDamage, SeedsEqualModulo256GiveTheSameFootprint) {
    EXPECT_EQ(footprint(3, {1, 2, 3}, 1.0, 3), footprint(3, {1, 2, 3}, 1.0, 259));
    EXPECT_EQ(footprint(8, {1, 2, 3}, 20.0, 3), footprint(8, {1, 2, 3}, 20.0, 259));
    // Only the low eight bits of the seed count, so -1 acts as 255 and 259 as 3.
    EXPECT_EQ(footprint(8, {1, 2, 3}, 20.0, -1), footprint(8, {1, 2, 3}, 20.0, 255));
    EXPECT_NE(footprint(3, {1, 2, 3}, 1.0, 3), footprint(3, {1, 2, 3}, 1.0, 4));
    EXPECT_NE(footprint(8, {1, 2, 3}, 20.0, 3), footprint(8, {1, 2, 3}, 20.0, 4));
}

TEST(TerrainDamage, RadiusCountsOrderAndValues) {
    const std::vector<std::pair<int, std::size_t>> counts{
        {22, 27}, {10, 93}, {7, 251}, {39, 485}, {9, 895}, {19, 1365}, {16, 2103}};
    for (const auto& [type, count] : counts) {
        EXPECT_EQ(footprint(type, {0, 0, 0}, 10.0, 1).size(), count) << type;
    }
    const auto cells = footprint(10, {100, 100, 100}, 10.0, 200);
    // The first cell lies at offset (-2, 0, -2), where d² is 8. Its neighbour with dy -1 would
    // have 9 and is left out.
    ASSERT_EQ(cells.size(), 93u);
    // dz outermost, then dx, then dy; only d² below R² kept.
    EXPECT_EQ(cells[0].cell, (Cell{98, 100, 98}));
    EXPECT_EQ(cells[1].cell, (Cell{99, 99, 98}));
    EXPECT_EQ(cells[2].cell, (Cell{99, 100, 98}));
    EXPECT_EQ(cells.back().cell, (Cell{102, 100, 102}));
    const std::vector<double> head{1.25, 3.75, 6.0, 3.75, 3.0};
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(cells[i].damage, head[i]) << i;
    EXPECT_EQ(cells[90].damage, 4.75);
    EXPECT_EQ(cells[91].damage, 3.5);
    EXPECT_EQ(cells[92].damage, 2.75);
}

TEST(TerrainDamage, ZeroExtraCubeStillConsumesDraws) {
    const auto cells = footprint(31, {5, 5, 5}, 1.1, 9);
    ASSERT_EQ(cells.size(), 27u);
    // With nothing added by the draws, each cell gets the plain amount raised to a quarter: 1.1
    // becomes 1.25.
    for (const auto& cell : cells) EXPECT_EQ(cell.damage, 1.25);
}

TEST(TerrainDamage, IterDamageableFiltersOutsideCellsAndZeroDamage) {
    const auto column = footprint(2, {4, 5, 0}, 2.0);
    const auto kept = iter_damageable(column);
    // Of the three cells in the column, the one at z -1 is dropped.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].cell, (Cell{4, 5, 0}));

    EXPECT_EQ(MAX_DAMAGEABLE_Z(), 238);
    // x and y run from 0 to 511 and z up to 238, so each limit is tried on both sides. The cell at
    // (3, 3, 3) is inside but goes because its damage is zero.
    const Footprint mixed{{{0, 0, 238}, 1.0}, {{0, 0, 239}, 1.0}, {{511, 511, 0}, 1.0},
                          {{512, 0, 0}, 1.0}, {{0, -1, 0}, 1.0},  {{3, 3, 3}, 0.0},
                          {{-1, 0, 0}, 1.0},  {{0, 512, 0}, 1.0}};
    const auto inside = iter_damageable(mixed);
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].cell, (Cell{0, 0, 238}));
    EXPECT_EQ(inside[1].cell, (Cell{511, 511, 0}));
}

}  // namespace
}  // namespace kelvarn::terrain_damage

/*
 * Checks the coarse grid that summarises the voxel map in cells of 16 by 16 columns. Attaching a
 * map makes all cells pending, rebuild works them off within a budget, and the lookups serve what
 * has been summarised so far. Height runs downwards in z, so the highest ground has the smallest
 * value.
 */
#include "server/bots/legacy/tactical_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy {
namespace {

// The grid is attached to the raw pointer, so the returned map has to outlive its use there.
std::unique_ptr<nav::CompactVoxelMap> map_of(const std::function<int(int, int)>& top) {
    test::VxlWriter writer(512, 240);
    writer.heightmap(top, 0xFF405060u);
    writer.fill_column(511, 511, 239, 0xFF405060u);
    return std::make_unique<nav::CompactVoxelMap>(writer.bytes());
}

TEST(LegacyTacticalGrid, SummarisesLazilyWithinItsBudget) {
    const auto map = map_of([](int, int) { return 100; });
    TacticalMap grid;
    grid.attach(map.get());
    // 512 / 16 = 32 cells a side, and 32 * 32 = 1024.
    EXPECT_EQ(grid.pending_cells(), 1024u);
    EXPECT_FALSE(grid.cell_at({8, 8, 0}));
    EXPECT_FALSE(grid.high_ground_near({8, 8, 0}));
    EXPECT_EQ(grid.rebuild(0), 0);
    EXPECT_EQ(grid.rebuild(10), 10);
    EXPECT_EQ(grid.pending_cells(), 1014u);
    // Starts at 1 to count the last, partial call, which ends the loop. Of 1014 pending cells, 15
    // calls take 64 each (960) and the sixteenth takes the remaining 54.
    int calls = 1;
    while (grid.rebuild(64) == 64) ++calls;
    EXPECT_EQ(calls, 16);
    EXPECT_EQ(grid.pending_cells(), 0u);
    EXPECT_EQ(grid.cell_at({8, 8, 0}), (TacticalCell{100.0, 100, 0.0}));
    // Column 600 falls in cell 37, past the last cell, 31.
    EXPECT_FALSE(grid.cell_at({600, 8, 0}));
    EXPECT_FALSE(grid.cell_at({-1, 8, 0}));
}

TEST(LegacyTacticalGrid, ChangesDirtyOnlyTheirCellAndServeTheOldSummaryMeanwhile) {
    auto map = map_of([](int, int) { return 100; });
    TacticalMap grid;
    grid.attach(map.get());
    grid.rebuild(2048);
    map->set_point(38, 38, 90);  // a sample column of cell (2, 2)
    grid.mark_dirty(38, 38);
    // Column (39, 40) also lies in cell (2, 2), so the cell is pending once; the two marks after
    // it are off the map and ignored.
    grid.mark_dirty(39, 40);
    grid.mark_dirty(-1, 5);
    grid.mark_dirty(5, 512);
    EXPECT_EQ(grid.pending_cells(), 1u);
    EXPECT_EQ(grid.cell_at({40, 40, 0})->highest_z, 100);
    EXPECT_EQ(grid.rebuild(64), 1);
    const auto cell = grid.cell_at({40, 40, 0});
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->highest_z, 90);
    // A cell is judged by 16 sample columns. One at 90 and fifteen at 100 give a mean of 99.375,
    // so the deviations are 9.375 and 0.625, and roughness is their root mean square.
    EXPECT_DOUBLE_EQ(cell->mean_z, (15 * 100 + 90) / 16.0);
    EXPECT_DOUBLE_EQ(cell->roughness, std::sqrt((15 * 0.625 * 0.625 + 9.375 * 9.375) / 16.0));
}

TEST(LegacyTacticalGrid, HighGroundWeighsHeightAgainstDistance) {
    // Cell highest z by cell: (2, 2) is the centre at 101; (3, 2) at distance 1 is 100;
    // (4, 2) at distance 2 is 100 (loses to the nearer one); optional (0, 0) at 99.
    for (const bool with_far_peak : {false, true}) {
        const auto map = map_of([with_far_peak](int x, int y) {
            const int cx = x / 16;
            const int cy = y / 16;
            if (cy == 2 && cx == 2) return 101;
            if (cy == 2 && (cx == 3 || cx == 4)) return 100;
            if (with_far_peak && cx == 0 && cy == 0) return 99;
            return 120;
        });
        TacticalMap grid;
        grid.attach(map.get());
        grid.rebuild(2048);
        const auto best = grid.high_ground_near({40, 40, 0});
        ASSERT_TRUE(best);
        if (with_far_peak) {
            // Two cells of height gained in the diagonal corner beat one cell gained next door.
            EXPECT_EQ(*best, (Vector3{8.0, 8.0, 99 - 2.25}));
        } else {
            // The answer is the middle of the cell at body height: cell (3, 2) with ground at 100
            // gives (56, 40, 97.75).
            EXPECT_EQ(*best, (Vector3{3 * 16 + 8.0, 2 * 16 + 8.0, 100 - 2.25}));
        }
    }
}

TEST(LegacyTacticalGrid, DetachedOrBeyondTheGridGivesNothing) {
    const auto map = map_of([](int, int) { return 100; });
    TacticalMap grid;
    grid.mark_dirty(5, 5);
    EXPECT_EQ(grid.rebuild(64), 0);
    grid.attach(map.get());
    grid.rebuild(2048);
    // The centre cell beyond the grid: only the clipped range is scanned.
    EXPECT_TRUE(grid.high_ground_near({520, 40, 0}));
    EXPECT_FALSE(grid.high_ground_near({600, 40, 0}));
    grid.attach(nullptr);
    grid.mark_dirty(5, 5);
    EXPECT_EQ(grid.rebuild(64), 0);
    EXPECT_FALSE(grid.high_ground_near({40, 40, 0}));
    EXPECT_FALSE(grid.cell_at({40, 40, 0}));
}

}  // namespace
}  // namespace kelvarn::bots::legacy

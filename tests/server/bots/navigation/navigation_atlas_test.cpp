/*
 * Builds small navigation atlases from hand-made column masks, where the expected distances,
 * regions and flags can be worked out on paper, and checks what the atlases report. Column data
 * lies in flat arrays indexed as y * width + x, the order in which grid emits its masks, so a test
 * can read a column by index or ask for it by coordinates. Dry ground is solid from some level
 * down to 239, water has only cell 239 solid, and a smaller level is higher. The last test also
 * runs over whole maps, then damages a valid atlas in one place per case to see that validate
 * names the broken rule.
 */
#include "server/bots/navigation/navigation_atlas.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/vxl_writer.h"

namespace kelvarn::bots::nav {
namespace {

// A smaller top gives higher ground: ground(238) rises one cell above the water's 239, ground(236)
// three.
ColumnMask ground(int top) {
    ColumnMask m;
    m.set_range(top, 239);
    return m;
}
ColumnMask water() {
    ColumnMask m;
    m.set(239);
    return m;
}

// A width x height grid of masks from a per-column function.
std::vector<ColumnMask> grid(int width, int height, const std::function<ColumnMask(int, int)>& f) {
    std::vector<ColumnMask> masks;
    // Rows go on the outside and x on the inside to match y * width + x. Swapped loops would
    // scramble a 7 by 5 grid without any error, since the number of masks would still be 35.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) masks.push_back(f(x, y));
    return masks;
}

TEST(NavigationAtlasBuild, OneWideCorridorIsAChainOfChokepoints) {
    const auto one_wide =
        grid(7, 5, [](int x, int y) { return y == 2 && x >= 1 && x <= 5 ? ground(200) : water(); });
    const NavigationAtlas narrow = NavigationAtlas::from_masks(one_wide, 7, 5);
    for (int x = 1; x <= 5; ++x) {
        const auto c = narrow.context(x, 2, 200);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->clearance, 1);
        EXPECT_TRUE(c->main_ground);
        EXPECT_TRUE(c->chokepoint) << x;
    }
    // The count takes in the two ends of the strip as well as its three inner columns.
    EXPECT_EQ(narrow.stats().chokepoints, 5);

    const auto three_wide = grid(9, 5, [](int x, int y) {
        return y >= 1 && y <= 3 && x >= 1 && x <= 7 ? ground(200) : water();
    });
    const NavigationAtlas wide = NavigationAtlas::from_masks(three_wide, 9, 5);
    // Column (4, 2), index 22, lies in the centre row with dry ground all around it, so its
    // clearance is 2 where the narrow strip had 1.
    const std::size_t middle = 2 * 9 + 4;
    EXPECT_EQ(wide.clearance[middle], 2);
    EXPECT_FALSE(wide.flags[middle] & ColumnFlag::CHOKEPOINT);
    EXPECT_FALSE(wide.flags[1 * 9 + 4] & ColumnFlag::CHOKEPOINT);  // edge row, three neighbours
    // A chokepoint holds only near its own surface: one cell off still counts, two do not.
    EXPECT_TRUE(narrow.context(3, 2, 201)->chokepoint);
    EXPECT_FALSE(narrow.context(3, 2, 202)->chokepoint);
    // x = 7 is one past the last column of the seven-wide atlas, and the answer is an empty
    // optional.
    EXPECT_FALSE(narrow.context(7, 0, 200));
    narrow.validate();
    wide.validate();
}

// An 11 x 11 lake: a dry outer ring on the atlas edge (never a goal), an inner ring of banks at
// `bank` and open water inside.
NavigationAtlas lake(int bank) {
    return NavigationAtlas::from_masks(grid(11, 11,
                                            [bank](int x, int y) {
                                                // Counts columns to the nearest edge: 0 on the outer
                                                // ring, 1 on the banks, 2 or more in the water. The
                                                // water therefore spans x and y from 2 to 8, which
                                                // makes the 49 columns expected in the test below.
                                                const int ring = std::min({x, y, 10 - x, 10 - y});
                                                if (ring == 0) return ground(150);
                                                if (ring == 1) return ground(bank);
                                                return water();
                                            }),
                                       11, 11);
}

TEST(NavigationAtlasBuild, BanksOfOneAndThreeCellsAreClassedByTheirRise) {
    const NavigationAtlas low = lake(238);
    const NavigationAtlas high = lake(236);
    // Routes must not depend on the height of the bank: both lakes give the same distances here,
    // and climbable and the assisted count are what set them apart.
    for (const NavigationAtlas* atlas : {&low, &high}) {
        atlas->validate();
        const auto beside = atlas->water_route(2, 5);
        ASSERT_TRUE(beside);
        EXPECT_EQ(beside->distance, 1);
        EXPECT_EQ(beside->goal_x, 1);
        EXPECT_EQ(beside->goal_y, 5);
        const auto centre = atlas->water_route(5, 5);
        ASSERT_TRUE(centre);
        // The banks at x = 1, x = 9, y = 1 and y = 9 are all four columns from the centre. The
        // test therefore does not fix which one is chosen, only that the next column keeps to the
        // same goal_x.
        EXPECT_EQ(centre->distance, 4);
        // Every step brings the swimmer one column nearer its bank.
        const auto next = atlas->water_route(centre->next_x, centre->next_y);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->distance, 3);
        EXPECT_EQ(next->goal_x, centre->goal_x);
        EXPECT_TRUE(atlas->flags[5 * 11 + 1] & ColumnFlag::SHORE);
        // Column (0, 5) is dry too, but the bank stands between it and the water.
        EXPECT_FALSE(atlas->flags[5 * 11 + 0] & ColumnFlag::SHORE);
        EXPECT_FALSE(atlas->water_route(1, 5));  // dry
    }
    // With water at 239, the bank at 238 is a rise of one and can be climbed; the bank at 236 is a
    // rise of three and cannot, so all 49 columns of the high lake count as assisted.
    EXPECT_TRUE(low.water_route(5, 5)->climbable);
    EXPECT_FALSE(high.water_route(5, 5)->climbable);
    EXPECT_EQ(low.stats().reachable_water_columns, 49);
    EXPECT_EQ(low.stats().assisted_water_columns, 0);
    EXPECT_EQ(high.stats().assisted_water_columns, 49);
    EXPECT_EQ(high.stats().maximum_water_distance, 4);
}

TEST(NavigationAtlasBuild, LowestBankWinsAndEdgeBanksAreNeverGoals) {
    // Water row y = 1 between a 2-cell bank on most of its length and one 1-cell bank at x = 1:
    // every water column flows to the one-cell bank.
    const auto masks = grid(8, 3, [](int x, int y) {
        // Rows 0 and 2 and columns 0 and 7 are atlas edge, so (1, 1) is the only dry column that
        // may be a goal. Column (6, 1) has ground at 237 on three sides and still routes five
        // columns west.
        if (y == 1 && x >= 2 && x <= 6) return water();
        if (y == 1 && x == 1) return ground(238);
        return ground(237);
    });
    const NavigationAtlas atlas = NavigationAtlas::from_masks(masks, 8, 3);
    for (int x = 2; x <= 6; ++x) {
        const auto step = atlas.water_route(x, 1);
        ASSERT_TRUE(step) << x;
        EXPECT_EQ(step->goal_x, 1);
        EXPECT_EQ(step->distance, x - 1);
    }
    // A pond whose only banks lie on the atlas edge has no route.
    const auto edge_only = grid(3, 1, [](int x, int) { return x == 1 ? water() : ground(238); });
    EXPECT_FALSE(NavigationAtlas::from_masks(edge_only, 3, 1).water_route(1, 0));
}

TEST(NavigationAtlasBuild, ColumnsRegionsAndLayers) {
    ColumnMask top_only;
    // Cells 0 and 1 are solid but must not count as support: the column has to come out with the
    // WATER flag and no other.
    top_only.set(0);
    top_only.set(1);
    top_only.set(239);
    ColumnMask layered = ground(200);
    layered.set(150);  // a roof with room beneath it
    // Six columns in one row, from x = 0: water, roofed ground, water, two at 200 and one at 238.
    const std::vector<ColumnMask> masks{top_only,    layered,     water(),
                                        ground(200), ground(200), ground(238)};
    const NavigationAtlas atlas = NavigationAtlas::from_masks(masks, 6, 1);
    EXPECT_EQ(atlas.flags[0], ColumnFlag::WATER);
    EXPECT_TRUE(atlas.flags[1] & ColumnFlag::LAYERED);
    // The roof, as the upper surface, is the primary support, and the floor at 200 is the second
    // layer.
    EXPECT_EQ(atlas.primary_support[1], 150);
    EXPECT_EQ(atlas.layer_count[1], 2);
    // There is one cell of slack here as well: 151 still belongs to the roof at 150, while 152 is
    // beneath it.
    EXPECT_TRUE(atlas.context(1, 0, 152)->underground);
    EXPECT_FALSE(atlas.context(1, 0, 151)->underground);
    // Regions of one and two columns on either side of the water: the first found is main for
    // equal sizes, the larger otherwise.
    EXPECT_EQ(atlas.region_count, 3u);
    EXPECT_EQ(atlas.regions[1], 1u);
    EXPECT_EQ(atlas.regions[3], 2u);
    EXPECT_EQ(atlas.regions[5], 3u);  // 238 differs from 200 by more than 2
    // Region 2 wins with columns 3 and 4, although region 1 was found first.
    EXPECT_EQ(atlas.main_region_id, 2u);
    const auto twins = grid(3, 1, [](int x, int) { return x == 1 ? water() : ground(200); });
    EXPECT_EQ(NavigationAtlas::from_masks(twins, 3, 1).main_region_id, 1u);
}

TEST(NavigationAtlasBuild, ValidatePassesOnFixtureMapsAndNamesTheFirstBrokenInvariant) {
    test::VxlWriter writer(128, 240);
    // Blocks of 8 by 8 columns in diagonal bands, one in four of them water, the others stepping
    // between 200 and 204 with x.
    writer.heightmap([](int x, int y) { return (x / 8 + y / 8) % 4 == 0 ? 239 : 200 + x % 5; },
                     0xFF406080u);
    // The bridge crosses water and ground alike: along y = 64 the blocks that start at x = 0, 32,
    // 64 and 96 are water.
    for (int x = 0; x < 128; ++x) writer.set(x, 64, 150, 0xFF406080u);  // a bridge
    for (const auto& bytes : {writer.bytes(), test::hill_map().bytes()}) {
        const NavigationAtlas atlas = NavigationAtlas::from_vxl(CompactVoxelMap(bytes));
        EXPECT_NO_THROW(atlas.validate());
        EXPECT_GT(atlas.stats().dry_columns, 0);
    }

    // In this 11 by 11 lake index 0 is a dry corner and index 60, or 5 * 11 + 5, is the centre of
    // the water.
    const NavigationAtlas base = lake(238);
    struct Case {
        std::function<void(NavigationAtlas&)> damage;
        const char* message;
    };
    // Index 121 is 11 * 11, the first past the end, and 61 is water, so it cannot be a goal.
    // Distance 0 stands for unrouted water, which clashes with the next and goal indices still
    // set. Distance 7 is refused even though the next column holds 3: a hop must lower the
    // distance by exactly one, and the centre's own value is 4.
    const Case cases[] = {
        {[](NavigationAtlas& a) { a.flags.pop_back(); },
         "navigation atlas array length is invalid"},
        {[](NavigationAtlas& a) { a.main_region_id = a.region_count + 1; },
         "navigation atlas main region is invalid"},
        {[](NavigationAtlas& a) { a.flags[0] |= 64; }, "navigation atlas contains unknown flags"},
        {[](NavigationAtlas& a) { a.flags[0] |= ColumnFlag::WATER; },
         "navigation column is both water and dry"},
        {[](NavigationAtlas& a) { a.primary_support[0] = 1; },
         "navigation support is out of bounds"},
        {[](NavigationAtlas& a) { a.regions[0] = 99; }, "navigation region is out of bounds"},
        {[](NavigationAtlas& a) { a.regions[0] = 0; },
         "dry navigation column has no surface region"},
        {[](NavigationAtlas& a) { a.regions[60] = 1; }, "non-dry navigation column owns a region"},
        {[](NavigationAtlas& a) { a.water_distance[60] = 0; },
         "unrouted water metadata is not empty"},
        {[](NavigationAtlas& a) { a.water_distance[0] = 1; },
         "non-water column owns a water route"},
        {[](NavigationAtlas& a) { a.water_next[60] = 121; }, "water route index is out of bounds"},
        {[](NavigationAtlas& a) { a.water_next[60] = 0; }, "water route edge is not adjacent"},
        {[](NavigationAtlas& a) { a.water_goal[60] = 61; }, "water route goal is not dry ground"},
        {[](NavigationAtlas& a) { a.water_distance[60] = 7; },
         "water route distance is not strictly decreasing"},
    };
    for (const Case& c : cases) {
        // Damage goes into a copy, so each case starts again from the valid lake.
        NavigationAtlas damaged = base;
        c.damage(damaged);
        try {
            damaged.validate();
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const std::invalid_argument& error) {
            // The whole text is compared, so rewording a message in validate means changing it
            // here too. The order of the checks also matters, since one damaged value can break
            // several rules and the first one found is reported.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(NavigationAtlas(0, 5), std::invalid_argument);
    EXPECT_THROW(NavigationAtlas(5, 5, 1), std::invalid_argument);
    // Three masks cannot fill a 2 by 2 atlas, which needs four.
    EXPECT_THROW(NavigationAtlas::from_masks(std::vector<ColumnMask>(3), 2, 2),
                 std::invalid_argument);
}

}  // namespace
}  // namespace kelvarn::bots::nav

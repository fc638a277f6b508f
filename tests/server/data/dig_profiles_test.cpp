/*
 * Pins which tools dig, how many swings a block takes, which cells one swing reaches and which
 * tool navigation prefers. Primary profiles describe a tool's normal swing; navigation lookups can
 * swap in a secondary one, and the best-tool choice ranks those navigation profiles. Swing counts
 * come from block health and damage, including a random extra for some tools. Tools without a
 * profile give null or an empty optional and are passed over when ranking.
 */
#include "server/data/dig_profiles.h"

#include <gtest/gtest.h>

namespace kelvarn::dig {
namespace {

// One expected row. The last three figures are swings: on a map block, on a built block with
// average damage, and on a built block with the least damage.
struct Figures {
    int tool;
    int damage_type;
    double block_damage;
    std::string_view pattern;
    double interval;
    int map_swings;
    int built_mean;
    int built_worst;
};

TEST(DigProfiles, PrimaryRowsAndSwingFigures) {
    EXPECT_EQ(MAP_BLOCK_HEALTH(), 5.0);
    EXPECT_EQ(BUILT_BLOCK_HEALTH(), 9.0);
    const std::vector<Figures> table{
        {2, 2, 5.0, DIG_COLUMN, 0.8, 1, 2, 2},    {4, 2, 3.0, DIG_COLUMN, 0.3, 2, 3, 3},
        {3, 3, 7.5, DIG_CUBE, 0.6, 1, 1, 2},      {24, 17, 2.0, DIG_CUBE, 0.4, 1, 2, 5},
        {0, 0, 7.0, DIG_SINGLE, 0.6, 1, 2, 2},    {1, 1, 1.0, DIG_SINGLE, 0.5, 5, 9, 9},
        {34, 26, 5.0, DIG_SINGLE, 0.5, 1, 2, 2},  {50, 35, 2.0, DIG_MACHETE, 0.7, 3, 5, 5},
        {49, 34, 1.75, DIG_SINGLE, 0.5, 3, 6, 6}, {52, 36, 2.0, DIG_COLUMN, 1.0, 3, 5, 5},
        {44, 28, 9.0, DIG_SINGLE, 0.2, 1, 1, 1},  {45, 29, 7.5, DIG_SINGLE, 0.2, 1, 2, 2},
    };
    const auto& rows = PRIMARY_DIG_PROFILES();
    // The size is asserted before the loop because rows are indexed in step with this table; the
    // row order is therefore pinned too.
    ASSERT_EQ(rows.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& want = table[i];
        const auto& row = rows[i];
        // Names the tool in each failure below, as the loop runs the same checks for all rows.
        SCOPED_TRACE(want.tool);
        EXPECT_EQ(row.tool_id, want.tool);
        EXPECT_EQ(row.damage_type, want.damage_type);
        EXPECT_DOUBLE_EQ(row.block_damage, want.block_damage);
        EXPECT_EQ(row.pattern, want.pattern);
        EXPECT_DOUBLE_EQ(row.fire_interval, want.interval);
        EXPECT_FALSE(row.secondary);
        EXPECT_EQ(row.swings_per_block(), want.map_swings);
        EXPECT_EQ(row.swings_for_health(BUILT_BLOCK_HEALTH()), want.built_mean);
        EXPECT_EQ(row.swings_for_health(BUILT_BLOCK_HEALTH(), true), want.built_worst);
    }
}

TEST(DigProfiles, RandomExtraAndTolerance) {
    EXPECT_EQ(find_primary_dig_profile(3)->random_extra(), 5.0);
    EXPECT_EQ(find_primary_dig_profile(24)->random_extra(), 8.0);
    EXPECT_EQ(find_primary_dig_profile(2)->random_extra(), 0.0);
    EXPECT_EQ(navigation_dig_profile(45)->random_extra(), 0.0);
    const auto& spade = *find_primary_dig_profile(2);
    EXPECT_EQ(spade.swings_for_health(5.0), 1);
    // Any real excess over a full swing costs another one: 5.0001 against damage 5 needs 2.
    EXPECT_EQ(spade.swings_for_health(5.0001), 2);
    // A profile that can dig reports at least one swing, even for health 0. A default profile
    // reports 0, which means it cannot dig, not that the block is already gone.
    EXPECT_EQ(spade.swings_for_health(0.0), 1);
    DigProfile idle;
    EXPECT_EQ(idle.swings_for_health(5.0), 0);
    EXPECT_EQ(find_primary_dig_profile(6), nullptr);
}

TEST(DigProfiles, MeleeTriplesAndDefault) {
    // The default melee profile has the same figures as tool 2.
    const auto spade = DEFAULT_MELEE_PROFILE();
    EXPECT_EQ(spade.damage_type, 2);
    EXPECT_EQ(spade.block_damage, 5.0);
    EXPECT_EQ(spade.pattern, DIG_COLUMN);
    const auto ugc = melee_dig_profile(45);
    ASSERT_TRUE(ugc.has_value());
    EXPECT_EQ(ugc->damage_type, 29);
    EXPECT_EQ(ugc->pattern, DIG_SINGLE);
    EXPECT_FALSE(melee_dig_profile(6).has_value());
}

TEST(DigProfiles, SwingPositions) {
    const Cell aim{10, 20, 30};
    EXPECT_EQ(melee_dig_positions(aim, DIG_SINGLE), (std::vector<Cell>{aim}));
    // An unknown pattern falls back to the aimed cell alone instead of giving no cells.
    EXPECT_EQ(melee_dig_positions(aim, "sideways"), (std::vector<Cell>{aim}));
    EXPECT_EQ(melee_dig_positions(aim, DIG_COLUMN),
              (std::vector<Cell>{{10, 20, 29}, {10, 20, 30}, {10, 20, 31}}));
    // The machete takes the aimed cell and the one at z + 1, without the cell at z - 1 that the
    // column also takes.
    EXPECT_EQ(melee_dig_positions(aim, DIG_MACHETE),
              (std::vector<Cell>{{10, 20, 30}, {10, 20, 31}}));
    const auto cube = melee_dig_positions(aim, DIG_CUBE);
    ASSERT_EQ(cube.size(), 27u);
    // Cells run with z fastest, then y, then x, so index 1 steps z, index 3 steps y and the aimed
    // cell sits at 13.
    EXPECT_EQ(cube[0], (Cell{9, 19, 29}));
    EXPECT_EQ(cube[1], (Cell{9, 19, 30}));
    EXPECT_EQ(cube[3], (Cell{9, 20, 29}));
    EXPECT_EQ(cube[26], (Cell{11, 21, 31}));
}

TEST(DigProfiles, NavigationProfiles) {
    // Tool 45 navigates with its secondary swing: damage type 31 and a cube, where the primary
    // lookup still gives type 29 and a single cell. Other tools shown here keep their primary
    // profile.
    const auto secondary = navigation_dig_profile(45);
    ASSERT_TRUE(secondary.has_value());
    EXPECT_EQ(secondary->damage_type, 31);
    EXPECT_EQ(secondary->block_damage, 7.5);
    EXPECT_EQ(secondary->pattern, DIG_CUBE);
    EXPECT_TRUE(secondary->secondary);
    EXPECT_EQ(secondary->fire_interval, 0.2);
    EXPECT_EQ(secondary->swings_for_health(9.0), 2);
    EXPECT_EQ(find_primary_dig_profile(45)->damage_type, 29);
    EXPECT_FALSE(navigation_dig_profile(6).has_value());
    EXPECT_EQ(navigation_dig_profile(0)->tool_id, 0);
}

TEST(DigProfiles, BestNavigationProfile) {
    // Maps an empty result to -1, which is no tool id, so that the cases below compare plain
    // numbers.
    auto best = [](std::vector<int> tools) {
        auto profile = best_navigation_dig_profile(tools);
        return profile ? profile->tool_id : -1;
    };
    EXPECT_EQ(best({}), -1);
    EXPECT_EQ(best({6, 11}), -1);
    // Work is swings on a map block times the interval: tool 4 needs 2 * 0.3 and tool 3 needs 1 *
    // 0.6, both 0.6.
    EXPECT_EQ(best({4, 3}), 3);     // equal yield per work; the cube's area bonus wins
    EXPECT_EQ(best({44, 24}), 24);  // both 5.0; the zombie hand's area bonus wins
    EXPECT_EQ(best({2, 0, 1}), 2);
    // Both clear one cell in one swing, so the shorter interval of 0.5 against 0.6 decides,
    // although tool 0 does more damage.
    EXPECT_EQ(best({0, 34}), 34);
    EXPECT_EQ(best({24, 45, 6}), 45);  // the Map Creator secondary scores 10
    EXPECT_EQ(best({49, 52}), 52);     // equal yield per work; more block damage wins
    // A tool carried twice is harmless: the repeat ties with itself and the same profile comes
    // back.
    const auto twice = best_navigation_dig_profile(std::vector<int>{2, 2});
    EXPECT_EQ(twice->tool_id, 2);
}

}  // namespace
}  // namespace kelvarn::dig

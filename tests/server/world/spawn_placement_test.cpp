#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "world_fixture.h"

namespace kelvarn::world {
namespace {

class SpawnPlacementTest : public test_support::WorldFixture {};

TEST_F(SpawnPlacementTest, EmptyWorldAnswersFixedFallbacks) {
    EXPECT_EQ(world->get_spawn_point(TEAM1), (Position{256.0, 256.0, 234.75}));
    EXPECT_EQ(world->get_height(10, 10), 239);
    EXPECT_FALSE(world->spawn_position_is_safe({10.5, 10.5, 50.0}));
}

TEST_F(SpawnPlacementTest, FlatMapSpawnsAreSafe) {
    ASSERT_TRUE(world->load_map("flat"));
    for (int team : {TEAM1, TEAM2, TEAM_NEUTRAL}) {
        const Position p = world->get_spawn_point(team);
        EXPECT_DOUBLE_EQ(p[2], 62 - 2.75) << team;
        EXPECT_TRUE(world->spawn_position_is_safe({p[0], p[1], p[2] + 0.5}, team)) << team;
    }
    const Position blue = world->get_spawn_point(TEAM1);
    const Rect region = world->_spawn_region(TEAM1);
    EXPECT_GE(blue[0], region[0]);
    EXPECT_LE(blue[0], region[2] + 1);
    EXPECT_EQ(world->team_base_anchor(TEAM2)[2], 62 - 2.25);
}

TEST_F(SpawnPlacementTest, UnusablePositionsAreRefused) {
    ASSERT_TRUE(world->load_map("flat"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Position& p : std::vector<Position>{{nan, 10, 50},
                                                   {10, inf, 50},
                                                   {-0.5, 10, 59.75},
                                                   {512.0, 10, 59.75},
                                                   {10, 10, 240.0},
                                                   {10.5, 10.5, 61.0},     // inside the ground
                                                   {10.5, 10.5, 30.0}}) {  // floating
        EXPECT_FALSE(world->spawn_position_is_safe(p)) << p[0] << " " << p[1] << " " << p[2];
    }
    EXPECT_TRUE(world->spawn_position_is_safe({10.5, 10.5, 59.75}));
    test::LogCapture logs;
    const Position moved = world->sanitize_spawn_point({nan, 10, 50}, TEAM1);
    EXPECT_TRUE(world->spawn_position_is_safe({moved[0], moved[1], moved[2] + 0.5}));
    world->sanitize_spawn_point({10.5, 10.5, 30.0}, TEAM1);
    // The positions as a script prints a tuple of reals.
    EXPECT_TRUE(logs.contains("Relocated invalid spawn on flat for team 2: (nan, 10.0, 50.0) -> "));
    EXPECT_TRUE(logs.contains(
        "Relocated invalid spawn on flat for team 2: (10.5, 10.5, 30.0) -> (10.5, 10.5, 59.25)"));
}

TEST_F(SpawnPlacementTest, OpenWaterNeedsAWaterZone) {
    test::VxlWriter w(512, 240);  // every column water
    for (int x = 0; x < 512; x += 1) w.fill_column(x, 400, 200, 0x80808080u);
    write_map("sea", w);
    dir.write("sea.txt", "zombie_spawn_area = [((100, 100, 236), (20, 20, 4))]");
    config.default_mode = "zom";
    ASSERT_TRUE(world->load_map("sea"));
    ASSERT_TRUE(world->is_water_column(100, 100));
    const Position in_zone{100.5, 100.5, 236.0};
    EXPECT_FALSE(world->spawn_position_is_safe(in_zone));
    EXPECT_FALSE(world->spawn_position_is_safe(in_zone, TEAM2));
    EXPECT_TRUE(world->spawn_position_is_safe(in_zone, TEAM1));
    EXPECT_FALSE(world->spawn_position_is_safe({100.5, 100.5, 234.0}, TEAM1));  // z + 2.25 < 237.25
    EXPECT_FALSE(world->spawn_position_is_safe({300.5, 100.5, 236.0}, TEAM1));  // outside the zone
}

TEST_F(SpawnPlacementTest, ProbesAndLevelTest) {
    ASSERT_TRUE(world->load_map("flat"));
    EXPECT_TRUE(world->clipbox(-0.1, 5, 5));
    EXPECT_FALSE(world->clipbox(5, 5, -1));
    EXPECT_TRUE(world->clipbox(5, 5, 240));
    EXPECT_TRUE(world->clipbox(5, 5, 62.5));
    // One or two cells above the neighbours passes the level test; three fails.
    world->set_block(100, 100, 61, true, 1);
    EXPECT_TRUE(world->_safe_spawn_column(100, 100, nullptr, false));
    world->set_block(100, 100, 60, true, 1);
    EXPECT_TRUE(world->_safe_spawn_column(100, 100, nullptr, false));
    world->set_block(100, 100, 59, true, 1);
    EXPECT_FALSE(world->_safe_spawn_column(100, 100, nullptr, false));
    EXPECT_FALSE(world->_safe_spawn_column(0, 100, nullptr, false));
}

// The column test keeps its answers between calls (a refill revalidates the candidates the load
// scanned). An edit must drop every kept answer that reads it: the column's own cells, its
// neighbours' heights, the roof samples 8 and 16 columns away and the body's probe columns. After
// each edit the kept answers of every column around it equal a fresh test of the terrain.
TEST_F(SpawnPlacementTest, KeptColumnAnswersFollowEveryEditWithinTheirReach) {
    ASSERT_TRUE(world->load_map("flat"));
    constexpr int X = 256, Y = 256;
    const auto fresh = [&](int x, int y, bool roofs) {
        const int s = world->get_height(x, y);
        return s <= Z_ABOVE_WATERPLANE && world->_spawn_column_terrain_clear(x, y, s, roofs);
    };
    const auto check = [&](const char* step, bool any_unsafe) {
        int unsafe = 0;
        for (int x = X - 20; x <= X + 20; ++x) {
            for (int y = Y - 20; y <= Y + 20; ++y) {
                for (bool roofs : {false, true}) {
                    const bool kept = world->_safe_spawn_column(x, y, nullptr, roofs);
                    ASSERT_EQ(kept, fresh(x, y, roofs)) << step << " " << x << "," << y << roofs;
                    if (!kept) ++unsafe;
                }
            }
        }
        EXPECT_EQ(unsafe > 0, any_unsafe) << step;
    };
    check("flat ground", false);
    // Pits six deep on four of the roof samples 16 columns away: the column between them now
    // stands on a rise (its samples' three-quarter rank lies more than 4 below it).
    std::vector<Cell> pits;
    for (const auto& [dx, dy] : {std::pair{16, -16}, {16, 0}, {16, 16}, {0, 16}})
        for (int z = 62; z <= 67; ++z) pits.push_back({X + dx, Y + dy, z});
    world->destroy_blocks(pits);
    ASSERT_FALSE(fresh(X, Y, true));
    check("pits at the far roof samples", true);
    world->set_block(X + 1, Y, 59, true, 1);
    world->set_block(X + 1, Y, 60, true, 1);
    world->set_block(X + 1, Y, 61, true, 1);
    check("a neighbour three above", true);
    world->destroy_blocks({{X, Y, 62}, {X, Y, 63}});
    check("the column dug down", true);
    world->set_block(X - 1, Y - 1, 60, true, 1);
    check("a block in a probe column", true);
    for (const Cell& c : pits) world->set_block(c.x, c.y, c.z, true, 1);
    world->destroy_blocks({{X + 1, Y, 59}, {X + 1, Y, 60}, {X + 1, Y, 61}, {X - 1, Y - 1, 60}});
    world->set_block(X, Y, 63, true, 1);
    world->set_block(X, Y, 62, true, 1);
    check("everything put back", false);
}

TEST_F(SpawnPlacementTest, TheBodyIsClearOnlyWhenEveryProbeColumnIsClear) {
    // Flat ground at 62: a standing body at z 59.75 fills the cells 59 to 61 of its columns.
    ASSERT_TRUE(world->load_map("flat"));
    world->set_block(101, 101, 60, true, 1);  // reached only by the body's corner probes
    world->set_block(200, 99, 61, true, 1);   // reached only by its lowest probes' top cell
    struct Row {
        const char* name;
        double x, y, z;
        bool clear;
    };
    const Row rows[] = {
        {"centred beside the block", 100.5, 100.5, 59.75, true},
        {"corner probe in the block's column", 100.6, 100.6, 59.75, false},
        {"side probe only, in a clear column", 100.6, 100.5, 59.75, true},
        {"across the other corner", 101.4, 101.4, 59.75, false},
        {"side probe in the block's column from below", 101.5, 100.6, 59.75, false},
        {"head of the body at the block", 200.5, 99.5, 59.75, false},
        {"side probe under a low block", 200.5, 100.4, 59.75, false},
        {"body raised over the low block", 200.5, 99.5, 58.75, true},
        {"probe on the map's first column", 0.45, 10.5, 59.75, true},
        {"probe off the map's low edge", 0.3, 10.5, 59.75, false},
        {"probe off the map's high edge", 511.6, 10.5, 59.75, false},
        {"body inside the ground", 10.5, 10.5, 60.5, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(world->_player_body_is_clear(row.x, row.y, row.z), row.clear) << row.name;
    }
}

TEST_F(SpawnPlacementTest, ShiftedMapAdmitsTheSameAuthoredSurfaces) {
    test::VxlWriter w(512, 64);
    w.heightmap([](int, int) { return 40; }, 0x80808080u);
    w.fill_column(0, 0, 63, 0x80808080u);  // the file's deepest row is 63
    write_map("low", w);
    dir.write("low.txt", "team_one_spawn_area = [((100, 100, 38), (10, 10, 6))]");
    ASSERT_TRUE(world->load_map("low"));
    ASSERT_EQ(world->map()->source_z_shift(), 176);
    const auto& zone = world->map_metadata().zones("spawn", TEAM1).at(0);
    EXPECT_TRUE(world->_safe_spawn_column(100, 100, &zone, false));
    const auto& candidates = world->_get_spawn_candidates(TEAM1);
    ASSERT_FALSE(candidates.empty());
    const Position p = world->get_spawn_point(TEAM1);
    EXPECT_DOUBLE_EQ(p[2], 216 - 2.75);
    EXPECT_NEAR(p[0], 100, 6);
}

}  // namespace
}  // namespace kelvarn::world

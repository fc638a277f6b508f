/*
 * Checks the geometry that turns a planned route into steering: how far one run of steps extends,
 * how a body lines up for a jump, what counts as progress, and which waypoint can be walked to in
 * a straight line. Routes are built by hand with body positions as waypoints. The straight-line
 * cases run on stepped worlds that are built once per shape and shared, with bodies placed 2.25
 * above their support.
 */
#include "server/bots/navigation/path_following.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/vxl_writer.h"

namespace kelvarn::bots::nav {
namespace {

using MA = MovementAffordance;

RouteStep at(double x, double y, double z, MA kind = MA::WALK) {
    return RouteStep{{x, y, z}, kind};
}

TEST(PathFollowing, RunsEndAtExactStepsSteepClimbsAndDeepFalls) {
    Route walk;
    for (int i = 0; i < 40; ++i) walk.push_back(at(i + 0.5, 0.5, 100));
    // A run on level ground stops 16 steps ahead even though the route has 40.
    EXPECT_EQ(run_end(walk, 0), 16u);
    Route jump{at(0.5, 0.5, 100, MA::JUMP), at(1.5, 0.5, 100)};
    EXPECT_EQ(run_end(jump, 0), 0u);
    struct Case {
        double stride;
        double change;  // positive is down
        bool in_run;
    };
    // The distance covered matters as well as the height: two up ends the run across one column
    // but not across two, and a fall of 4.3 ends it across one column but not across 4.1.
    const Case cases[] = {{1.0, -2.0, false},
                          {2.0, -2.0, true},
                          {1.0, 4.0, true},
                          {1.0, 4.3, false},
                          {4.1, 4.3, true}};
    for (const Case& c : cases) {
        const Route route{at(0.5, 0.5, 100), at(0.5 + c.stride, 0.5, 100 + c.change)};
        EXPECT_EQ(run_end(route, 0), c.in_run ? 1u : 0u) << c.stride << " " << c.change;
    }
}

TEST(PathFollowing, EdgesAlignTakeoffsAndCountProgressAlongTheHeading) {
    RouteStep diagonal = at(6.5, 6.5, 100, MA::JUMP);
    diagonal.entry_edge = Edge{{5, 5, 102}, {6, 6, 102}};
    EXPECT_FALSE(edge_axis(diagonal));
    RouteStep north = at(5.5, 4.5, 100, MA::JUMP);
    north.entry_edge = Edge{{5, 5, 102}, {5, 4, 102}};
    ASSERT_TRUE(edge_axis(north));
    EXPECT_EQ(edge_axis(north)->y, -1.0);

    RouteStep east = at(6.5, 5.5, 100, MA::JUMP);
    east.entry_edge = Edge{{5, 5, 102}, {6, 5, 102}};
    EXPECT_FALSE(takeoff_alignment(east, {5.5, 5.7, 99.75}));  // 0.2 to the side
    const auto behind = takeoff_alignment(east, {5.2, 6.5, 99.75});
    ASSERT_TRUE(behind);
    EXPECT_NEAR(behind->x, 5.2, 1e-9);
    EXPECT_NEAR(behind->y, 5.5, 1e-9);
    // The target goes no further than 0.1 past 5.5, the centre of the takeoff column, so 5.7 is
    // drawn back to 5.6; from 5.2 it keeps x and corrects only y. At 6.0, the border of the far
    // cell, no correction is given.
    const auto ahead = takeoff_alignment(east, {5.7, 6.5, 99.75});
    ASSERT_TRUE(ahead);
    EXPECT_NEAR(ahead->x, 5.6, 1e-9);
    EXPECT_FALSE(takeoff_alignment(east, {6.0, 6.5, 99.75}));

    const Route route{at(1.0, 0.5, 100), at(1.5, 0.5, 100), at(5.5, 0.5, 100)};
    EXPECT_EQ(passed_index(route, 0, 2, {0.5, 0.5, 100}), 1u);  // 0.5 ahead: passed
    EXPECT_EQ(passed_index(route, 1, 2, {0.5, 0.5, 100}), 1u);  // 1.0 ahead: not yet
    EXPECT_FALSE(gaze_waypoint(route, 0, {4.0, 0.5, 100}));
    // The sum is 0.5 to the first waypoint, then 0.5 and 4.0 between waypoints. An index one past
    // the last step leaves nothing to walk.
    EXPECT_DOUBLE_EQ(remaining_distance(route, 0, {0.5, 0.5, 100}), 5.0);
    EXPECT_DOUBLE_EQ(remaining_distance(route, 3, {0.5, 0.5, 100}), 0.0);
}

SimpleVoxelWorld& step_world(int east, bool wall = false) {
    static std::map<std::pair<int, bool>, std::unique_ptr<SimpleVoxelWorld>> worlds;
    // Looking up a new key inserts an empty pointer, which is filled below before the reference is
    // returned. The worlds are shared between calls, so a caller that edited one would change it
    // for the others.
    auto& world = worlds[{east, wall}];
    if (world) return *world;
    test::VxlWriter writer(512, 240);
    writer.heightmap(
        [east, wall](int x, int y) {
            if (wall && y == 101) return 190;
            return x >= 101 ? east : 200;
        },
        0xFF405060u);
    writer.fill_column(511, 511, 239, 0xFF405060u);
    MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    const auto bytes = writer.bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    world = std::make_unique<SimpleVoxelWorld>();
    world->load(snapshot);
    return *world;
}

TEST(PathFollowing, StraightLinesClimbOneCellAndFallFourButNoMore) {
    struct Case {
        int east;
        bool walkable;
    };
    const Case cases[] = {{199, true}, {198, false}, {204, true}, {205, false}, {239, false}};
    for (const Case& c : cases) {
        const Vector3 from{98.5, 100.5, 197.75};
        // z grows downward, so support 199 is one cell up from 200 and 204 is four cells down.
        const Vector3 to{103.5, 100.5, std::min(c.east, 239) - 2.25};
        EXPECT_EQ(straight_walkable(step_world(c.east), from, to), c.walkable) << c.east;
    }
    EXPECT_TRUE(straight_walkable(step_world(200), {98.5, 100.5, 0.0}, {98.5, 100.5, 50.0}));
    // A wall along y = 101: a line at y = 100.7 brushes it with the body's shoulder, while a
    // narrower body passes.
    EXPECT_FALSE(
        straight_walkable(step_world(200, true), {90.5, 100.7, 197.75}, {98.5, 100.7, 197.75}));
    // The wall's face at y 101 is 0.3 from the line, so a body reaching 0.25 to the side clears
    // it.
    EXPECT_TRUE(straight_walkable(step_world(200, true), {90.5, 100.7, 197.75},
                                  {98.5, 100.7, 197.75}, 0.25));

    Route route;
    for (int x = 91; x <= 100; ++x) route.push_back(at(x + 0.5, 100.5, 197.75));
    const Vector3 body{90.5, 100.5, 197.75};
    EXPECT_EQ(lookahead(step_world(200), route, 0, body), 9u);  // the run's end, in reach
    EXPECT_EQ(held_index(route, 0, route[4].waypoint), 4u);
    // A kept waypoint nearer than 6.5 that is not the run's end is given up.
    EXPECT_EQ(lookahead(step_world(200), route, 0, body, route[2].waypoint), 9u);
    RouteStep drop = at(101.5, 100.5, 201.75, MA::DROP);
    EXPECT_TRUE(runs_off(step_world(204), drop, {100.5, 100.5, 197.75}));
}

}  // namespace
}  // namespace kelvarn::bots::nav

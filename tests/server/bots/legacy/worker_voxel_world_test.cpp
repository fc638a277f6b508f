/*
 * Exercises the worker's voxel world, which loads a snapshot, applies versioned deltas, and
 * answers probes, path queries and navigation lookups from its copy. A delta changes the copy and
 * also marks native tiles, tactical cells and atlas columns as stale, so later queries do not rely
 * on old terrain. Most tests pass a null native factory, so paths come from the bounded A*. The
 * last ones use the native navigator, which builds its tiles under a budget for each batch. As z
 * grows downwards, a smaller support is higher ground.
 */
#include "server/bots/legacy/worker_voxel_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy {
namespace {

using MA = MovementAffordance;

// Takes the writer by value because it adds the corner column that keeps the map at its full depth
// of 240.
MapSnapshot snapshot_of(test::VxlWriter writer, std::int64_t epoch = 1, std::int64_t version = 0) {
    writer.fill_column(511, 511, 239, 0xFF405060u);
    MapSnapshot snapshot;
    snapshot.map_epoch = epoch;
    snapshot.topology_version = version;
    const auto bytes = writer.bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    return snapshot;
}

test::VxlWriter heights(const std::function<int(int, int)>& top) {
    test::VxlWriter writer(512, 240);
    writer.heightmap(top, 0xFF405060u);
    return writer;
}

test::VxlWriter flat(int support = 200) {
    return heights([support](int, int) { return support; });
}

// Column centre, 2.25 above the support, so a body on support 200 has z 197.75.
Vector3 body(int x, int y, int support) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

VoxelChange change(int x, int y, int z, bool solid) {
    VoxelChange c;
    c.x = x;
    c.y = y;
    c.z = z;
    c.solid = solid;
    c.color = 0x112233;
    return c;
}

WorldDelta delta(std::int64_t epoch, std::int64_t version, std::vector<VoxelChange> cells) {
    WorldDelta d;
    d.map_epoch = epoch;
    d.topology_version = version;
    d.changed_cells = std::move(cells);
    return d;
}

// A world without the native binding: every path comes from the bounded search.
struct FallbackWorld : WorkerVoxelWorld {
    FallbackWorld() : WorkerVoxelWorld(nullptr) {}
};

// Without a map each read is solid, so queries that could open a way refuse: no sight even from a
// point to itself, no bridge, no drop, no path direction.
TEST(LegacyWorkerWorld, FailsClosedBeforeAnyMap) {
    FallbackWorld world;
    EXPECT_FALSE(world.ready());
    EXPECT_TRUE(world.solid(10, 10, 10));
    EXPECT_FALSE(world.has_line_of_sight({1, 1, 1}, {1, 1, 1}));
    const Vector3 p = body(10, 10, 100);
    // Probes that look for an obstacle find one in the first cell they try. For a body on support
    // 100 that is 98 in the neighbouring column, and 97 overhead.
    EXPECT_EQ(world.blocking_cell(p, {1, 0, 0}), (VoxelCoordinate{11, 10, 98}));
    EXPECT_EQ(world.overhead_block(p), (VoxelCoordinate{10, 10, 97}));
    EXPECT_FALSE(world.bridge_cell(p, {1, 0, 0}));
    EXPECT_FALSE(world.water_bridge_line(p, {1, 0, 0}));
    EXPECT_FALSE(world.narrow_bridge_shoulder_line(p, {1, 0, 0}));
    EXPECT_FALSE(world.emergency_drop(p));
    EXPECT_FALSE(world.hole_escape(p, {1, 0, 0}));
    EXPECT_FALSE(world.jump_build_cell(p));
    EXPECT_EQ(world.cover_direction(p, body(30, 10, 100)), (Vector3{}));
    EXPECT_FALSE(world.cover_build_cell(p, body(30, 10, 100)));
    EXPECT_FALSE(world.cover_build_line(p, body(30, 10, 100)));
    EXPECT_FALSE(world._standing_node(10, 10, p.z));
    EXPECT_FALSE(world.navigation_context(p));
    EXPECT_EQ(world.next_path_direction(p, body(20, 10, 100), 3), (Vector3{}));
    EXPECT_EQ(world.native_tile_count(), 0);
    // The values before any load.
    EXPECT_EQ(world.map_epoch, -1);
    EXPECT_EQ(world.topology_version, -1);
}

TEST(LegacyWorkerWorld, ReadsOutsideTheMapAreSolid) {
    FallbackWorld world;
    world.load(snapshot_of(flat()));
    ASSERT_TRUE(world.ready());
    // Floor at 200 means air above it; the six reads below are each one step outside a different
    // face of the map.
    EXPECT_FALSE(world.solid(10, 10, 100));
    EXPECT_TRUE(world.solid(10, 10, 200));
    for (const auto& [x, y, z] : {std::tuple{-1, 5, 100},
                                  {512, 5, 100},
                                  {5, -1, 100},
                                  {5, 512, 100},
                                  {5, 5, -1},
                                  {5, 5, 240}})
        EXPECT_TRUE(world.solid(x, y, z)) << x << "," << y << "," << z;
    EXPECT_TRUE(world.navigation_atlas());
    EXPECT_FALSE(world.navigation_cache_hit());
    EXPECT_TRUE(world.navigation_context(body(10, 10, 200)));
    // Loading also attaches the new copy to the tactical grid, where all 1024 cells wait to be
    // summarised.
    EXPECT_EQ(world.tactical().pending_cells(), 1024u);
}

TEST(LegacyWorkerWorld, EmptyOrBrokenSnapshotsLeaveItUnloaded) {
    test::LogCapture logs;
    FallbackWorld world;
    // A good map goes in first, to show that a failed load clears it instead of leaving the old
    // terrain in use.
    world.load(snapshot_of(flat()));
    MapSnapshot broken;
    broken.map_epoch = 2;
    broken.topology_version = 5;
    broken.compressed_vxl = std::make_shared<const std::string>("not zlib");
    broken.raw_vxl_size = 100;
    world.load(broken);
    EXPECT_FALSE(world.ready());
    // Epoch and version are taken over although the load failed, so the world identifies itself by
    // the snapshot it was given.
    EXPECT_EQ(world.map_epoch, 2);
    EXPECT_EQ(world.topology_version, 5);
    EXPECT_FALSE(world.navigation_atlas());
    // Nothing to rebuild: the grid no longer has a map attached.
    EXPECT_EQ(world.tactical().rebuild(64), 0);
    MapSnapshot garbage;
    // The explicit length is needed because the bytes contain zeros, at the first of which a plain
    // literal would end.
    garbage.raw_vxl = std::make_shared<const std::string>("\x05\x00\x00\x00", 4);
    world.load(garbage);
    EXPECT_FALSE(world.ready());
    // The two failures log different messages: one for data that does not decompress, the other
    // for bytes that are not a map.
    EXPECT_EQ(logs.count("AI worker could not decode navigation VXL"), 1u);
    EXPECT_EQ(logs.count("AI worker could not load navigation VXL"), 1u);
}

// The world starts at epoch 1, version 4. The first delta has the wrong epoch, the second an older
// version, and neither leaves a trace in the cells or the version.
TEST(LegacyWorkerWorld, DeltasOfAnotherEpochOrAnOlderVersionChangeNothing) {
    FallbackWorld world;
    world.load(snapshot_of(flat(), 1, 4));
    world.apply(delta(2, 9, {change(10, 10, 150, true)}));
    world.apply(delta(1, 3, {change(10, 10, 151, true)}));
    EXPECT_FALSE(world.solid(10, 10, 150));
    EXPECT_FALSE(world.solid(10, 10, 151));
    EXPECT_EQ(world.topology_version, 4);
    // An equal version is still applied; only a lower one is refused. The next delta may skip
    // numbers, here from 4 to 6.
    world.apply(delta(1, 4, {change(10, 10, 152, true)}));
    EXPECT_TRUE(world.solid(10, 10, 152));
    world.apply(delta(1, 6, {change(10, 10, 152, false), change(10, 10, 200, false)}));
    EXPECT_FALSE(world.solid(10, 10, 152));
    EXPECT_FALSE(world.solid(10, 10, 200));
    EXPECT_EQ(world.topology_version, 6);
}

TEST(LegacyWorkerWorld, ChangedColumnsAreNeverAnsweredFromTheAtlasAgain) {
    FallbackWorld world;
    world.load(snapshot_of(flat()));
    EXPECT_TRUE(world.navigation_context(body(10, 10, 200)));
    // The atlas would say 200; the copy now has a floor one higher.
    world.apply(delta(1, 1, {change(10, 10, 199, true)}));
    // Distrust is kept per column: column 10 loses its atlas answer while its neighbour, column
    // 11, keeps it.
    EXPECT_FALSE(world.navigation_context(body(10, 10, 200)));
    EXPECT_TRUE(world.navigation_context(body(11, 10, 200)));
    // The old support 200 is covered by the new cell, so the search of the copy settles on 199.
    EXPECT_EQ(world._standing_node(10, 10, 197.75), (StandingNode{10, 10, 199}));
    // An unchanged single-layer column is answered from the atlas whatever the clearance asks.
    world.apply(delta(1, 2, {change(12, 10, 198, true)}));
    EXPECT_EQ(world._standing_node(11, 10, 197.75), (StandingNode{11, 10, 200}));
    // With 198 solid a single air cell, 199, is left above the floor at 200. The copy now answers
    // for this column instead of the atlas, and no place to stand is found.
    EXPECT_FALSE(world._standing_node(12, 10, 197.75, 1));
}

// A snapshot without map bytes leaves no copy to edit and no tiles to mark. The version must still
// advance and the column must still be barred from atlas answers.
TEST(LegacyWorkerWorld, ADeltaWithoutACopyStillMarksAndAdvances) {
    FallbackWorld world;
    MapSnapshot empty;
    empty.map_epoch = 3;
    empty.topology_version = 1;
    world.load(empty);
    world.apply(delta(3, 7, {change(5, 5, 100, true)}));
    EXPECT_EQ(world.topology_version, 7);
    EXPECT_TRUE(world.dirty_tiles().empty());
    EXPECT_TRUE(world.action_planner().atlas_disabled(5, 5));
}

// Tiles are 32 columns wide and a change marks the 3 by 3 block around its tile. Column 40 is in
// tile 1, so tiles 0 to 2 are marked on both axes. At the map's corner the block is cut to four
// tiles.
TEST(LegacyWorkerWorld, ChangesMarkTheirTileAndItsNeighbours) {
    FallbackWorld world;
    world.load(snapshot_of(flat()));
    world.apply(delta(1, 1, {change(0, 0, 150, true)}));
    EXPECT_EQ(world.dirty_tiles(), (std::set<Tile>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    FallbackWorld other;
    other.load(snapshot_of(flat()));
    other.apply(delta(1, 1, {change(40, 40, 150, true)}));
    std::set<Tile> nine;
    for (int x = 0; x <= 2; ++x)
        for (int y = 0; y <= 2; ++y) nine.insert({x, y});
    EXPECT_EQ(other.dirty_tiles(), nine);
    // The tactical grid learns only the touched cell.
    other.tactical().rebuild(2048);
    // Both columns fall in tactical cell (2, 2), as 40, 41 and 44 all give 2 when divided by 16,
    // and unlike the tiles the neighbours stay clean.
    other.apply(delta(1, 2, {change(40, 40, 151, true), change(41, 44, 151, true)}));
    EXPECT_EQ(other.tactical().pending_cells(), 1u);
}

TEST(LegacyWorkerWorld, LineOfSightReadsAtMost319Cells) {
    FallbackWorld world;
    world.load(snapshot_of(flat()));
    const Vector3 from{0.5, 10.5, 150.5};
    EXPECT_TRUE(world.has_line_of_sight(from, {400.5, 10.5, 150.5}));
    // At 1.25 cells a sample the long sight steps over cell 2, the short one does not.
    world.apply(delta(1, 1, {change(2, 10, 150, true)}));
    EXPECT_TRUE(world.has_line_of_sight(from, {400.5, 10.5, 150.5}));
    EXPECT_FALSE(world.has_line_of_sight(from, {40.5, 10.5, 150.5}));
    // The end points are never sampled.
    EXPECT_TRUE(world.has_line_of_sight({2.5, 10.5, 150.5}, {6.5, 10.5, 150.5}));
    // Looking straight down from 150.5 to 205.5 passes through the floor at 200.
    EXPECT_FALSE(world.has_line_of_sight({0.5, 10.5, 150.5}, {0.5, 10.5, 205.5}));
}

TEST(LegacyWorkerWorld, BridgeLinesAndTheirLimits) {
    // A dry strip at 200 for x < 100, water beyond, and a one-cell-wide causeway at y = 50.
    FallbackWorld world;
    world.load(snapshot_of(heights([](int x, int y) {
        if (x < 100) return 200;
        return y == 50 && x < 110 ? 200 : 239;
    })));
    const Vector3 edge = body(99, 60, 200);
    EXPECT_EQ(world.bridge_cell(edge, {1, 0, 0}), (VoxelCoordinate{100, 60, 200}));
    // The sideways part of the direction is ignored: the line follows the stronger axis. By
    // default it is six cells long, from 100 to 105.
    EXPECT_EQ(world.water_bridge_line(edge, {1, 0.2, 0}),
              (CellLine{{100, 60, 200}, {105, 60, 200}}));
    // Asking for 20 cells gives 8, from 100 to 107, so a request is capped.
    EXPECT_EQ(world.water_bridge_line(edge, {1, 0, 0}, 20),
              (CellLine{{100, 60, 200}, {107, 60, 200}}));
    EXPECT_FALSE(world.water_bridge_line(edge, {1, 0, 0}, 0));  // one cell is no line
    EXPECT_FALSE(world.water_bridge_line(edge, {0, 0, 0}));
    // On the causeway the line runs beside it, on the side the body leans to.
    const Vector3 causeway{102.5, 50.7, 197.75};
    // The body at y 50.7 leans towards row 51, so the line runs there, at floor height and
    // starting beside the body's own column.
    EXPECT_EQ(world.narrow_bridge_shoulder_line(causeway, {1, 0, 0}, 3),
              (CellLine{{102, 51, 200}, {104, 51, 200}}));
    // A length of 0 still yields the one cell beside the body, unlike the water line above, which
    // gives nothing.
    EXPECT_EQ(world.narrow_bridge_shoulder_line(causeway, {1, 0, 0}, 0),
              (CellLine{{102, 51, 200}, {102, 51, 200}}));
    // One cell of water before the far shore is fewer than two cells.
    FallbackWorld gap;
    gap.load(snapshot_of(heights([](int x, int) { return x == 100 ? 239 : 200; })));
    // Column 100 is the whole gap; with land again at 101 the line would be a single cell.
    EXPECT_FALSE(gap.water_bridge_line(edge, {1, 0, 0}));
}

TEST(LegacyWorkerWorld, OverheadJumpAndBlockingProbes) {
    FallbackWorld world;
    world.load(snapshot_of(flat(4)));
    world.apply(delta(1, 1, {change(10, 10, 0, true), change(21, 10, 198, true)}));
    // Cell 1 is the nearest overhead cell for support 4, as 97 is for 100. It is air here, so the
    // probe goes on and finds the block at 0.
    EXPECT_EQ(world.overhead_block(body(10, 10, 4)), (VoxelCoordinate{10, 10, 0}));
    EXPECT_FALSE(world.overhead_block(body(11, 10, 4)));
    // The cell to build is the one directly on top of the support.
    EXPECT_EQ(world.jump_build_cell(body(10, 10, 4)), (VoxelCoordinate{10, 10, 3}));
    EXPECT_FALSE(world.jump_build_cell(body(10, 10, 2)));
    FallbackWorld ground;
    ground.load(snapshot_of(flat()));
    ground.apply(delta(1, 1, {change(21, 10, 198, true)}));
    EXPECT_EQ(ground.blocking_cell(body(20, 10, 200), {1, 0, 0}), (VoxelCoordinate{21, 10, 198}));
    // The block is to the east, so another heading misses it, and a zero direction has no
    // neighbouring column to test.
    EXPECT_FALSE(ground.blocking_cell(body(20, 10, 200), {0, 1, 0}));
    EXPECT_FALSE(ground.blocking_cell(body(20, 10, 200), {0, 0, 0}));
}

// From 200 the falls are 3 to the east, 7 to the south and 12 to the west, with water to the
// north. Three is below the minimum, so the choice is between 7 and 12, and the shorter one wins.
TEST(LegacyWorkerWorld, EmergencyDropTakesTheShortestFallOfAtLeastFive) {
    FallbackWorld world;
    world.load(snapshot_of(heights([](int x, int y) {
        if (x == 100 && y == 100) return 200;
        if (x == 101 && y == 100) return 203;  // too short a fall
        if (x == 99 && y == 100) return 212;
        if (x == 100 && y == 101) return 207;
        return 239;  // the waterbed is never a landing
    })));
    const auto drop = world.emergency_drop(body(100, 100, 200));
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->first, (Vector3{0, 1, 0}));
    EXPECT_EQ(drop->second, body(100, 101, 207));
    // The extra argument caps the fall: 7 exceeds 6, so no landing is left.
    EXPECT_FALSE(world.emergency_drop(body(100, 100, 200), 6));
}

TEST(LegacyWorkerWorld, HoleEscapeAndCover) {
    FallbackWorld world;
    world.load(snapshot_of(heights([](int x, int y) {
        if (x == 100 && y == 100) return 203;  // a pit three deep
        if (x == 99 && y == 100) return 201;
        return 200;
    })));
    const auto escape = world.hole_escape(body(100, 100, 203), {1, 0, 0});
    ASSERT_TRUE(escape);
    // The escape keeps the direction asked for, though the western side is a cell lower. Its
    // second value, 3, is the climb from 203 to 200.
    EXPECT_EQ(escape->first, (Vector3{1, 0, 0}));
    EXPECT_EQ(escape->second, 3);

    FallbackWorld open;
    open.load(snapshot_of(flat()));
    const Vector3 bot = body(100, 100, 200);
    const Vector3 threat = body(120, 100, 200);
    EXPECT_EQ(open.cover_direction(bot, threat), (Vector3{}));  // nothing hides
    // One block towards the threat, in the next column, resting on the floor.
    EXPECT_EQ(open.cover_build_cell(bot, threat), (VoxelCoordinate{101, 100, 199}));
    // The line stands two columns out and across the line to the threat: five cells, from y 98 to
    // 102, centred on the bot.
    EXPECT_EQ(open.cover_build_line(bot, threat), (CellLine{{102, 98, 199}, {102, 102, 199}}));
    // A wall west of the bot hides the point behind it.
    std::vector<VoxelChange> wall;
    // 21 columns wide and 10 cells high at x 98. The threat is to the east, so the hidden places
    // are on the wall's western side and the direction must point to negative x.
    for (int y = 90; y <= 110; ++y)
        for (int z = 190; z <= 199; ++z) wall.push_back(change(98, y, z, true));
    open.apply(delta(1, 1, wall));
    const Vector3 away = open.cover_direction(bot, threat);
    EXPECT_FALSE(away == Vector3{});
    EXPECT_LT(away.x, 0.0);
}

// The goal is 200 columns away. The path ends at the nearest point reached, 64 columns from the
// start, and is returned as a partial result instead of as a failure.
TEST(LegacyAStar, StopsAtItsColumnLimit) {
    FallbackWorld world;
    world.load(snapshot_of(flat()));
    const auto [path, affordance] = world._a_star(body(100, 100, 200), body(300, 100, 200), {});
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), body(164, 100, 200));
    EXPECT_EQ(affordance, MA::WALK);
    EXPECT_EQ(world.next_path_direction(body(100, 100, 200), body(300, 100, 200), 4),
              (Vector3{1, 0, 0}));
}

TEST(LegacyAStar, StopsAtItsNodeLimit) {
    // A wall across y = 115 with one gap; the goal lies just beyond it.
    const auto walled = [](int gap_x) {
        // The wall is 20 cells above the ground, far too high to climb without abilities, so a
        // path has to use the gap.
        return heights([gap_x](int x, int y) { return y == 115 && x != gap_x ? 180 : 200; });
    };
    FallbackWorld near;
    near.load(snapshot_of(walled(110)));
    EXPECT_EQ(near._a_star(body(100, 110, 200), body(100, 120, 200), {}).first.back(),
              body(100, 120, 200));
    // A gap 60 columns off is inside the radius but needs more nodes than the search may find.
    FallbackWorld far;
    far.load(snapshot_of(walled(160)));
    const auto [path, affordance] = far._a_star(body(100, 110, 200), body(100, 120, 200), {});
    ASSERT_FALSE(path.empty());
    // The partial path ends on the near side of the wall, which shows that the search never found
    // the gap.
    EXPECT_FALSE(path.back() == body(100, 120, 200));
    EXPECT_LT(path.back().y, 115.0);
}

// A walking-only corridor one column wide that snakes through rows of 100 columns (x 100..199,
// y 100, 102, ...; joined at alternate ends), between ground two cells higher: each node taken
// off the frontier discovers exactly the next one, so the search's node limit decides exactly
// how far along it a goal can lie.
struct Snake {
    static constexpr int ROW = 100;
    static bool floor(int x, int y) {
        if (x < 100 || x >= 100 + ROW || y < 100 || y > 160) return false;
        // Even offsets from y 100 are full rows. Odd ones hold the single column that joins two
        // rows: x 199 after row 0, x 100 after row 1, and so on in turn.
        const int r = (y - 100) / 2;
        if ((y - 100) % 2 == 0) return true;
        return x == (r % 2 == 0 ? 100 + ROW - 1 : 100);
    }
    // The column at this many steps from (100, 100) along the corridor.
    static std::pair<int, int> at(int steps) {
        // A row and its joining column take 101 steps. Step 100 is the joint at (199, 101) and
        // step 101 the start of row 1 at (199, 102), from where x runs back down.
        const int r = steps / (ROW + 1);
        const int k = steps % (ROW + 1);
        if (k == ROW) return {r % 2 == 0 ? 100 + ROW - 1 : 100, 100 + 2 * r + 1};
        return {r % 2 == 0 ? 100 + k : 100 + ROW - 1 - k, 100 + 2 * r};
    }
};

// The start is the first node, so the column n steps away is node n + 1. 2047 steps make exactly
// 2048 nodes and still fit; one more does not. The ground around the corridor is two cells higher,
// which the empty ability set cannot climb, so there is no short cut.
TEST(LegacyBoundedSearch, StopsOnceItHasDiscoveredItsNodeLimit) {
    FallbackWorld world;
    world.load(snapshot_of(heights([](int x, int y) { return Snake::floor(x, y) ? 200 : 198; })));
    const Vector3 start = body(100, 100, 200);
    struct Case {
        int steps;
        bool reached;
    };
    // The A* may discover 2048 nodes, the start included.
    for (const Case c : {Case{2047, true}, Case{2048, false}}) {
        const auto [x, y] = Snake::at(c.steps);
        const auto [path, affordance] = world._a_star(start, body(x, y, 200), {});
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back() == body(x, y, 200), c.reached) << c.steps;
        if (c.reached) {
            // The corridor has no branches, so the path holds each column once, start included.
            EXPECT_EQ(path.size(), std::size_t(c.steps + 1));
        }
    }
    // A local plan may discover as many as it is given (at least 16), within 64 columns.
    struct PlanCase {
        int steps;
        int limit;
        bool reached;
    };
    // A limit of 50 reaches 49 steps. A limit of 4 is raised to 16 and reaches 15.
    for (const PlanCase c : {PlanCase{49, 50, true}, PlanCase{50, 50, false}, PlanCase{15, 4, true},
                             PlanCase{16, 4, false}}) {
        const auto [x, y] = Snake::at(c.steps);
        const auto step =
            world.action_planner().plan_local(start, body(x, y, 200), {}, 0, 64, c.limit);
        ASSERT_TRUE(step) << c.steps;
        EXPECT_EQ(step->reached_goal, c.reached) << c.steps;
        // Reached or not, the step leads along the corridor, whose first row runs east.
        EXPECT_EQ(step->direction, (Vector3{1, 0, 0})) << c.steps;
    }
}

TEST(LegacyAStar, EdgesFollowTheAbilities) {
    struct Case {
        int east;
        Abilities abilities;
        std::optional<MA> first;
    };
    // The ground east of the start changes from 200 to the given support: 199 is one up, 198 two
    // up, 203 three down and 195 five up. Each case pairs that step with an ability that allows it
    // or does not; an empty result means the edge must not exist.
    const Case cases[] = {
        {199, {}, MA::WALK},
        {198, {MA::JUMP}, MA::JUMP},
        {198, {}, std::nullopt},
        {203, {MA::DROP}, MA::DROP},
        {203, {}, std::nullopt},
        {195, {MA::JETPACK}, MA::JETPACK},
        {195, {MA::JUMP}, std::nullopt},
    };
    for (const Case& c : cases) {
        FallbackWorld world;
        world.load(snapshot_of(heights([&c](int x, int) { return x >= 101 ? c.east : 200; })));
        const auto [path, affordance] =
            world._a_star(body(100, 100, 200), body(104, 100, c.east), c.abilities);
        ASSERT_FALSE(path.empty());
        if (!c.first) {
            // The path may wander along the edge but must not cross to the other level at x 101.
            EXPECT_LT(path.back().x, 101.0) << c.east;
            continue;
        }
        EXPECT_EQ(path.back(), body(104, 100, c.east)) << c.east;
        EXPECT_EQ(affordance, *c.first) << c.east;
        EXPECT_EQ(world.next_path_direction(body(100, 100, 200), body(104, 100, c.east), 9, {},
                                            c.abilities),
                  (Vector3{1, 0, 0}));
        // The affordance of the latest query is remembered for each agent id, here 9, and
        // resetting the agent takes it back to WALK.
        EXPECT_EQ(world.last_affordance(9), *c.first);
        world.reset_agent_navigation(9);
        EXPECT_EQ(world.last_affordance(9), MA::WALK);
    }
}

TEST(LegacyAStar, CrouchesUnderALowCeilingAndJumpsOneColumnGaps) {
    FallbackWorld world;
    world.load(snapshot_of(heights([](int x, int) { return x == 101 ? 230 : 200; })));
    const auto jump = world._a_star(body(100, 100, 200), body(103, 100, 200), {MA::JUMP});
    EXPECT_EQ(jump.second, MA::JUMP);
    // The jump is one edge, so the path goes from column 100 straight to 102 without naming the
    // gap at 101.
    EXPECT_EQ(jump.first[1], body(102, 100, 200));
    FallbackWorld low;
    low.load(snapshot_of(flat()));
    std::vector<VoxelChange> ceiling;
    // The bar at 198 leaves a single air cell over the floor at 200. It spans 21 columns, so the
    // short way to the goal leads underneath.
    for (int y = 90; y <= 110; ++y) ceiling.push_back(change(101, y, 198, true));
    low.apply(delta(1, 1, ceiling));
    const auto crouch = low._a_star(body(100, 100, 200), body(102, 100, 200), {MA::CROUCH});
    EXPECT_EQ(crouch.second, MA::CROUCH);
    EXPECT_EQ(crouch.first.back(), body(102, 100, 200));
}

TEST(LegacyPathDirection, TileCorridorListsEachTileOnce) {
    // Both ends lie in one 32 by 32 tile, which is listed once.
    EXPECT_EQ(WorkerVoxelWorld::_tile_corridor({10, 10, 0}, {20, 20, 0}),
              (std::vector<Tile>{{0, 0}}));
    // The list runs from the start tile to the goal tile, but it is not every tile the line clips.
    // The line leaves row 0 at about x 76, so it also touches tile (2, 0), which is absent.
    EXPECT_EQ(WorkerVoxelWorld::_tile_corridor({10, 10, 0}, {100, 40, 0}),
              (std::vector<Tile>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    // A goal outside the map is pulled back to the nearest tile, 15 being the last of the 16 on a
    // side.
    EXPECT_EQ(WorkerVoxelWorld::_tile_corridor({10, 10, 0}, {900, -50, 0}).back(), (Tile{15, 0}));
}

// Columns 99 and 100 are level at 200, with two up to the east and three down to the west. The
// answer concerns the next column alone, so a westward step from 100 is a walk and the drop shows
// up from 99.
TEST(LegacyPathDirection, ImmediateAffordanceOfTheFirstStep) {
    FallbackWorld world;
    world.load(
        snapshot_of(heights([](int x, int) { return x >= 101 ? 198 : (x <= 98 ? 203 : 200); })));
    const Vector3 start = body(100, 100, 200);
    EXPECT_EQ(world._immediate_affordance(start, {1, 0, 0}, {MA::JUMP}), MA::JUMP);
    // Without the ability the answer falls back to WALK, so WALK here does not prove that the step
    // can be taken.
    EXPECT_EQ(world._immediate_affordance(start, {1, 0, 0}, {}), MA::WALK);
    EXPECT_EQ(world._immediate_affordance(start, {-1, 0, 0}, {MA::DROP}), MA::WALK);
    EXPECT_EQ(world._immediate_affordance(body(99, 100, 200), {-1, 0, 0}, {MA::DROP}), MA::DROP);
}

// An exception from the factory must not reach the caller of load. The world logs it once, stays
// ready and steers with the fallback search.
TEST(LegacyPathDirection, WarnsWhenTheNativeBindingCannotBeMade) {
    test::LogCapture logs;
    WorkerVoxelWorld world(
        []() -> std::unique_ptr<NativeNavigator> { throw std::runtime_error("no binding"); });
    world.load(snapshot_of(flat()));
    EXPECT_TRUE(world.ready());
    EXPECT_FALSE(world.has_native_navigator());
    EXPECT_EQ(logs.count("Native Recast extension unavailable; using fallback"), 1u);
    EXPECT_EQ(world.next_path_direction(body(100, 100, 200), body(110, 100, 200), 1),
              (Vector3{1, 0, 0}));
}

TEST(LegacyPathDirection, BuildsOneNativeTilePerBatchThenSteersNatively) {
    // The default constructor asks for the native navigator, in contrast to the null factory used
    // above.
    WorkerVoxelWorld world;
    world.load(snapshot_of(flat()));
    ASSERT_TRUE(world.has_native_navigator());
    const Vector3 start = body(30, 10, 200);
    const Vector3 goal = body(40, 20, 200);
    // The corridor needs tiles (0, 0) and (1, 0): the first batch builds one and falls back.
    const Vector3 first = world.next_path_direction(start, goal, 5);
    // Columns 30 and 40 lie on either side of the tile border at 32. The budget is one tile for
    // each batch, so the first query spends it on tile (0, 0) and cannot use the native mesh yet.
    EXPECT_EQ(world.built_tiles(), (std::set<Tile>{{0, 0}}));
    EXPECT_EQ(world.native_tile_count(), 1);
    EXPECT_TRUE(first.x == 0.0 || first.y == 0.0);  // an axis step of the search
    EXPECT_EQ(world.tile_build_budget(), 0);
    // Restores the budget, which lets the next query build the second tile.
    world.begin_batch();
    const Vector3 second = world.next_path_direction(start, goal, 5);
    EXPECT_EQ(world.native_tile_count(), 2);
    // The goal is ten columns off on both axes. Both components being well above zero shows a
    // diagonal, which the search's axis steps do not give.
    EXPECT_GT(second.x, 0.3);
    EXPECT_GT(second.y, 0.3);
    // A change beside tile (1, 0) makes the next query spend its batch rebuilding it.
    world.begin_batch();
    // Column 70 lies in tile (2, 0), so tile (1, 0) is marked as its neighbour while (0, 0) stays
    // clean. The one tile of budget is enough to renew the corridor.
    world.apply(delta(1, 1, {change(70, 5, 150, true)}));
    EXPECT_TRUE(world.dirty_tiles().count({1, 0}));
    world.next_path_direction(start, goal, 5);
    EXPECT_EQ(world.tile_build_budget(), 0);
    EXPECT_FALSE(world.dirty_tiles().count({1, 0}));
    world.reset_agent_navigation(5);
}

TEST(LegacyPathDirection, ATileWithoutFloorIsRemovedAndCountsAsBuilt) {
    WorkerVoxelWorld world;
    // Tile (0, 0) is all water: no floor at all.
    world.load(snapshot_of(heights([](int x, int y) { return x < 34 && y < 34 ? 239 : 200; })));
    ASSERT_TRUE(world.has_native_navigator());
    world._rebuild_native_tile(0, 0);
    // Being built and having a native tile are tracked apart: an empty tile is recorded as done
    // while the native count stays 0.
    EXPECT_TRUE(world.built_tiles().count({0, 0}));
    EXPECT_EQ(world.native_tile_count(), 0);
}

}  // namespace
}  // namespace kelvarn::bots::legacy

/*
 * Checks the bots' voxel world on generated maps: route search, corridor search over long
 * distances, reaction to block edits, and movement in and out of water. A map is written, loaded
 * as a snapshot and then queried with body positions. z grows downward, so a smaller support is
 * higher ground; nodes and edges hold the support itself, while waypoints hold the body position
 * above it. When a world shares a planning budget, plans and corridor slices run between
 * begin_planning and end_planning and are deferred outside them.
 */
#include "server/bots/navigation/simple_voxel_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "server/data/dig_profiles.h"
#include "shared/retail_enums.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::nav {
namespace {

using MA = MovementAffordance;

// A corner column reaching the waterbed keeps the file full height (no vertical shift).
MapSnapshot snapshot_of(test::VxlWriter writer, std::int64_t version = 0) {
    // The writer was passed by value, so the extra column does not reach the caller's copy.
    writer.fill_column(511, 511, 239, 0xFF405060u);
    MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.topology_version = version;
    const auto bytes = writer.bytes();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    return snapshot;
}

// Flat ground at support 200, with every column x >= 101 at `east` instead.
test::VxlWriter step_map(int east) {
    test::VxlWriter writer(512, 240);
    writer.heightmap([east](int x, int) { return x >= 101 ? east : 200; }, 0xFF405060u);
    return writer;
}

// A body standing on support 200 in column 99 is at x 99.5 and z 197.75: the middle of the column
// and 2.25 up.
Vector3 body(int x, int y, int support) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

TEST(WorkerCollisionWorld, FailsClosedBeforeAnyMap) {
    SimpleVoxelWorld world;
    EXPECT_FALSE(world.ready());
    EXPECT_TRUE(world.solid(10, 10, 10));
    // Even a point looking at itself is refused, and the cell asked for counts as solid, so an
    // unloaded world grants neither sight nor passage.
    EXPECT_FALSE(world.has_line_of_sight({1, 1, 1}, {1, 1, 1}));
    EXPECT_FALSE(world.surface(10, 10, 197.75));
    EXPECT_TRUE(world.route_needs_replan(0, {1, 1, 1}, {RouteStep{}}));
    MapSnapshot empty;
    empty.map_epoch = 4;
    empty.topology_version = 9;
    // A snapshot without voxel data still sets epoch and version, although the world stays
    // unready.
    world.load(empty);
    EXPECT_FALSE(world.ready());
    EXPECT_EQ(world.map_epoch(), 4);
    EXPECT_EQ(world.topology_version(), 9);
}

TEST(BoundedRouteSearch, StepsUpAndDownGiveTheirMoves) {
    struct Case {
        int east;
        std::set<MA> abilities;
        std::optional<MA> first;
    };
    // Supports are read against the start at 200. The set holds what the bot may do and the last
    // value is the move expected; the ability JETPACK_CLIMB, for instance, shows up in the route
    // as a JETPACK step.
    const Case cases[] = {
        {199, {}, MA::WALK},                      // one up
        {201, {}, MA::WALK},                      // one down
        {198, {MA::JUMP}, MA::JUMP},              // two up
        {198, {}, std::nullopt},                  // two up without jumping
        {203, {MA::DROP}, MA::DROP},              // three down
        {203, {}, std::nullopt},                  // three down without dropping
        {195, {MA::JETPACK_CLIMB}, MA::JETPACK},  // five up
        {195, {MA::JUMP}, std::nullopt},
    };
    for (const Case& c : cases) {
        SimpleVoxelWorld world;
        world.load(snapshot_of(step_map(c.east)));
        PlanOptions options;
        options.abilities = c.abilities;
        const RoutePlan plan = world.plan(body(99, 100, 200), body(106, 100, c.east), options);
        if (!c.first) {
            // Without the needed ability the plan may still walk up to the edge, so it need not be
            // empty; it only must not end at x 101 or beyond.
            EXPECT_TRUE(plan.steps.empty() || plan.steps.back().waypoint.x < 101) << c.east;
            continue;
        }
        ASSERT_FALSE(plan.steps.empty()) << c.east;
        EXPECT_TRUE(plan.reached_segment_goal) << c.east;
        // The step onto the east ground is the move under test.
        const auto onto = std::find_if(plan.steps.begin(), plan.steps.end(),
                                       [](const RouteStep& s) { return s.waypoint.x >= 101; });
        ASSERT_NE(onto, plan.steps.end());
        EXPECT_EQ(onto->affordance, *c.first) << c.east;
        // Jumps and drops also name the edge they leave from and land on, in support heights: 200
        // to 198 for the jump of two up.
        if (*c.first == MA::JUMP || *c.first == MA::DROP) {
            ASSERT_TRUE(onto->entry_edge);
            EXPECT_EQ(onto->entry_edge->first, (Node{100, 100, 200}));
            EXPECT_EQ(onto->entry_edge->second, (Node{101, 100, c.east}));
        }
        EXPECT_DOUBLE_EQ(plan.steps.back().waypoint.z, c.east - 2.25);
    }
}

// Gaps, a low ceiling and straight runs. The ground is flat at 200; `shape` edits the map.
TEST(BoundedRouteSearch, GapsLowCeilingsAndStraightRunsGiveTheirSteps) {
    constexpr std::uint32_t C = 0xFF405060u;
    struct Case {
        const char* why;
        std::function<int(int, int)> ground;
        std::function<void(test::VxlWriter&)> extra;
        std::set<MA> abilities;
        int goal_x, goal_support;
        std::optional<MA> onto;  // the move onto the far side (x >= far_x); none: not reached
        int far_x;
        std::optional<std::size_t> steps;  // after compaction
    };
    // The inner lambda copies the three numbers, because it is stored in the case and called after
    // this one has returned. Columns `from` to `to` sink to 232, and `beyond` is the ground after
    // them.
    const auto pit = [](int from, int to, int beyond) {
        return [=](int x, int) { return x >= from && x <= to ? 232 : (x > to ? beyond : 200); };
    };
    const auto flat = [](int, int) { return 200; };
    const auto none = [](test::VxlWriter&) {};
    // The block at 197 leaves only cells 198 and 199 open above the ground at 200. The row spans
    // the whole map in y, so there is no way round it.
    const auto ceiling = [](test::VxlWriter& w) {
        for (int y = 0; y < 512; ++y) w.set(101, y, 197, C);
    };
    // x 102 is the middle column of the gap from 101 to 103, and the blocks lie five above the
    // ground on both sides.
    const auto cloud = [](test::VxlWriter& w) {
        for (int y = 0; y < 512; ++y) w.set(102, y, 195, C);
    };
    const auto rise = [](int x, int) { return x >= 103 ? 199 : 200; };
    // Level walking is compacted to its last step, which gives 1 for the flat run. The rise at x
    // 103 has to keep the steps beside it, which gives 3.
    const Case cases[] = {
        {"a jump over one column to one higher",
         pit(101, 101, 199),
         none,
         {MA::JUMP},
         106,
         199,
         MA::JUMP,
         102,
         std::nullopt},
        {"no jump, no crossing",
         pit(101, 101, 199),
         none,
         {},
         106,
         199,
         std::nullopt,
         102,
         std::nullopt},
        {"a flight over three columns",
         pit(101, 103, 200),
         none,
         {MA::JETPACK},
         108,
         200,
         MA::JETPACK,
         104,
         std::nullopt},
        {"three columns are too wide to jump",
         pit(101, 103, 200),
         none,
         {MA::JUMP},
         108,
         200,
         std::nullopt,
         104,
         std::nullopt},
        {"a row of blocks in the flight's gap",
         pit(101, 103, 200),
         cloud,
         {MA::JETPACK},
         108,
         200,
         std::nullopt,
         104,
         std::nullopt},
        {"a crouch under a low ceiling",
         flat,
         ceiling,
         {MA::CROUCH},
         106,
         200,
         MA::CROUCH,
         101,
         std::nullopt},
        {"no crouch, no passage", flat, ceiling, {}, 106, 200, std::nullopt, 101, std::nullopt},
        {"a straight level run keeps its last step", flat, none, {}, 110, 200, MA::WALK, 101, 1},
        {"a step up keeps the steps beside it", rise, none, {}, 110, 199, MA::WALK, 101, 3},
    };
    for (const Case& c : cases) {
        test::VxlWriter writer(512, 240);
        writer.heightmap(c.ground, C);
        c.extra(writer);
        SimpleVoxelWorld world;
        world.load(snapshot_of(writer));
        PlanOptions options;
        options.abilities = c.abilities;
        const RoutePlan plan =
            world.plan(body(99, 100, 200), body(c.goal_x, 100, c.goal_support), options);
        const auto onto = std::find_if(plan.steps.begin(), plan.steps.end(),
                                       [&](const RouteStep& s) { return s.waypoint.x >= c.far_x; });
        if (!c.onto) {
            // The plan may hold steps on the near side; what counts is that none reaches the far
            // side.
            EXPECT_TRUE(onto == plan.steps.end()) << c.why;
            continue;
        }
        ASSERT_TRUE(plan.reached_segment_goal) << c.why;
        ASSERT_NE(onto, plan.steps.end()) << c.why;
        EXPECT_EQ(onto->affordance, *c.onto) << c.why;
        if (*c.onto == MA::JUMP) {
            ASSERT_TRUE(onto->entry_edge) << c.why;
            // The one jump case crosses a single pit column, so its edge goes from x 100 straight
            // to 102 and rises from 200 to 199.
            EXPECT_EQ(onto->entry_edge->first, (Node{100, 100, 200}));
            EXPECT_EQ(onto->entry_edge->second, (Node{102, 100, 199}));
        }
        if (c.steps) EXPECT_EQ(plan.steps.size(), *c.steps) << c.why;
    }
}

TEST(BoundedRouteSearch, ExpansionsAreBoundedPerSearchAndPerJob) {
    // A walled room of 30 x 30 columns, with the goal outside it.
    test::VxlWriter writer(512, 240);
    writer.heightmap(
        [](int x, int y) {
            const bool wall = (x == 100 || x == 131) && y >= 100 && y <= 131;
            const bool wall2 = (y == 100 || y == 131) && x >= 100 && x <= 131;
            return wall || wall2 ? 150 : 200;
        },
        0xFF405060u);
    SimpleVoxelWorld world;
    world.load(snapshot_of(writer));
    // The room holds 30 * 30 = 900 columns, more than one search may expand, so the search ends at
    // its cap of 256 without exhausting the room.
    const RoutePlan far = world.plan(body(115, 115, 200), body(115, 160, 200), {});
    EXPECT_EQ(far.expansions, 256);
    EXPECT_FALSE(far.reached_segment_goal);
    const RoutePlan clamped = world.plan(body(20, 20, 200), body(220, 20, 200), {});
    EXPECT_FALSE(clamped.reached_segment_goal);  // the target is clamped to 64 columns

    // Under a budget a walled-in bot that may dig runs its no-dig search and then its digging
    // search inside one job.
    auto budget = std::make_shared<PlanningBudget>();
    SimpleVoxelWorld budgeted(budget);
    test::VxlWriter pit(512, 240);
    // A single column at 200 in ground at 190 is a hole ten deep, which the bot can leave only by
    // digging with the abilities given here.
    pit.heightmap([](int x, int y) { return x == 300 && y == 300 ? 200 : 190; }, 0xFF405060u);
    budgeted.load(snapshot_of(pit));
    PlanOptions dig;
    dig.abilities = {MA::BREACH};
    dig.dig_profile = dig::navigation_dig_profile(dig::PRIMARY_DIG_PROFILES().front().tool_id);
    ASSERT_TRUE(dig.dig_profile);
    // The world has a budget but no planning job is open, so the plan is only deferred.
    EXPECT_TRUE(budgeted.plan(body(300, 300, 200), body(310, 300, 190), dig).deferred);
    budgeted.begin_planning({7, 0}, 5.0);
    const RoutePlan dug = budgeted.plan(body(300, 300, 200), body(310, 300, 190), dig);
    budgeted.end_planning();
    EXPECT_FALSE(dug.deferred);
    ASSERT_FALSE(dug.steps.empty());
    EXPECT_EQ(dug.steps.front().affordance, MA::BREACH);
    std::map<std::string, double> metrics;
    for (const auto& [key, value] : budget->snapshot()) metrics[key] = value;
    EXPECT_EQ(metrics["granted"], 1);
    // Both searches are charged to one grant, and together they stay within two times 256
    // expansions.
    EXPECT_EQ(metrics["searches"], 2);
    EXPECT_LE(metrics["expansions"], 512);
    // A second request in the same decision is deferred: one job per observer and timestamp.
    budgeted.begin_planning({7, 0}, 5.0);
    EXPECT_TRUE(budgeted.plan(body(300, 300, 200), body(310, 300, 190), dig).deferred);
    budgeted.end_planning();
}

TEST(BoundedRouteSearch, OnlyEditsNearTheBodyOrRouteForceAReplan) {
    SimpleVoxelWorld world;
    world.load(snapshot_of(step_map(200), 3));
    const Vector3 start = body(50, 50, 200);
    const RoutePlan plan = world.plan(start, body(70, 50, 200), {});
    ASSERT_FALSE(plan.steps.empty());
    EXPECT_TRUE(plan.reached_segment_goal);
    EXPECT_FALSE(world.route_needs_replan(3, start, plan.steps));

    WorldDelta far;
    far.map_epoch = 1;
    far.topology_version = 4;
    // Neither cell is near the route along y 50 from x 50 to 70. One edit carries health 9.0,
    // which is kept; the other carries 0.0, which reads back as the ordinary map block health.
    far.changed_cells = {{300, 300, 199, true, 0x123456, 9.0}, {50, 200, 150, true, 0, 0.0}};
    world.apply(far);
    EXPECT_EQ(world.topology_version(), 4);
    EXPECT_FALSE(world.route_needs_replan(3, start, plan.steps));
    EXPECT_DOUBLE_EQ(world.block_health(300, 300, 199), 9.0);
    EXPECT_DOUBLE_EQ(world.block_health(50, 200, 150), dig::MAP_BLOCK_HEALTH());

    WorldDelta near = far;
    near.topology_version = 5;
    near.changed_cells = {{50, 53, 199, true, 0, 0.0}};  // three columns beside the body
    world.apply(near);
    // The first argument is the version the route is known to be good for: from 3 the edit of
    // version 5 is news, from 5 it is already accounted for.
    EXPECT_TRUE(world.route_needs_replan(3, start, plan.steps));
    EXPECT_FALSE(world.route_needs_replan(5, start, plan.steps));
    std::vector<RouteStep> jump{RouteStep{body(51, 50, 200), MA::JUMP}};
    // With the last argument true, a JUMP step is enough to force a replan without any new edit;
    // with false the same route stands.
    EXPECT_TRUE(world.route_needs_replan(5, start, jump, true));
    EXPECT_FALSE(world.route_needs_replan(5, start, jump, false));

    WorldDelta stale = far;
    stale.topology_version = 2;
    stale.changed_cells = {{50, 50, 150, true, 0, 0.0}};
    world.apply(stale);  // older than the world: ignored
    EXPECT_FALSE(world.solid(50, 50, 150));
    WorldDelta outside = far;
    outside.topology_version = 6;
    // Column 512 is one past the last, 511. After this even asking with the current version 6
    // demands a replan, unlike the same question at version 5 above.
    outside.changed_cells = {{512, 0, 100, true, 0, 0.0}};
    world.apply(outside);  // the edit history is unknown until the next load
    EXPECT_TRUE(world.route_needs_replan(6, start, plan.steps));
}

TEST(SurfaceCorridor, AdvancesByExactlyOneSliceAndChargesTheBudget) {
    auto budget = std::make_shared<PlanningBudget>();
    SimpleVoxelWorld world(budget);
    world.load(snapshot_of(step_map(200)));
    auto corridor = world.begin_corridor(body(10, 10, 200), body(400, 400, 200));
    ASSERT_TRUE(corridor);
    corridor->advance();  // outside a decision: deferred, untouched
    EXPECT_TRUE(corridor->deferred());
    EXPECT_EQ(corridor->expansions(), 0);
    world.begin_planning({1, 0}, 1.0);
    corridor->advance();
    world.end_planning();
    EXPECT_FALSE(corridor->deferred());
    EXPECT_FALSE(corridor->done());
    EXPECT_EQ(corridor->expansions(), CORRIDOR_SLICE_EXPANSIONS);
    for (int i = 0; i < 200 && !corridor->done(); ++i) {
        // Each round uses a new timestamp, since one observer gets only one grant per timestamp.
        // The limit of 200 rounds ends the loop if the search never finishes.
        world.begin_planning({1, 0}, 2.0 + i);
        corridor->advance();
        world.end_planning();
    }
    ASSERT_TRUE(corridor->done());
    ASSERT_FALSE(corridor->path().empty());
    EXPECT_DOUBLE_EQ(corridor->path().back().x, 400.5);
    EXPECT_DOUBLE_EQ(corridor->path().back().y, 400.5);

    // A flat corridor of 20 columns keeps nodes 0, 8, 16 and 19.
    std::vector<std::uint8_t> supports(20, 100);
    // This search takes a bare grid instead of a map: the supports, a width of 20, a height of 1,
    // and start and goal as indexes into the supports.
    SurfaceCorridorSearch line(supports, 20, 1, 0, 19);
    line.advance();
    ASSERT_TRUE(line.done());
    ASSERT_EQ(line.path().size(), 4u);
    EXPECT_DOUBLE_EQ(line.path()[1].x, 8.5);
    EXPECT_DOUBLE_EQ(line.path()[2].x, 16.5);
    // Two up is an edge, three up is not; one down is, two down is not.
    const auto reaches = [](int neighbour) {
        // Smaller numbers are higher, so 98 is two up from 100 and 101 is one down.
        SurfaceCorridorSearch s({100, std::uint8_t(neighbour)}, 2, 1, 0, 1);
        s.advance();
        return !s.path().empty();
    };
    EXPECT_TRUE(reaches(98));
    EXPECT_FALSE(reaches(97));
    EXPECT_TRUE(reaches(101));
    EXPECT_FALSE(reaches(102));
    SurfaceCorridorSearch wet({239, 100}, 2, 1, 0, 1);
    // A start on support 239, the waterbed, is finished without a single slice.
    EXPECT_TRUE(wet.done());
    // Two supports cannot fill a grid of 3 by 1.
    EXPECT_THROW(SurfaceCorridorSearch({1, 2}, 3, 1, 0, 1), std::invalid_argument);
}

// A slab hangs at z 190 over flat ground at 200. The corridor walks the ground under it (one
// node per column and support, not the column's top); an excluded edge down there turns it aside.
TEST(SurfaceCorridor, ALayeredCorridorPassesUnderARoofAndAvoidsAnExcludedEdge) {
    test::VxlWriter writer(512, 240);
    writer.heightmap([](int, int) { return 200; }, 0xFF405060u);
    for (int x = 104; x <= 116; ++x)
        for (int y = 80; y <= 120; ++y) writer.set(x, y, 190, 0xFF405060u);
    SimpleVoxelWorld world;
    world.load(snapshot_of(writer));
    const auto walk = [&](const EdgeSet& blocked) {
        auto corridor = world.begin_corridor(body(100, 100, 200), body(120, 100, 200), blocked);
        // GoogleTest's ASSERT macros return void and cannot be used in a lambda with a result,
        // hence this check followed by an explicit return.
        EXPECT_TRUE(corridor);
        if (!corridor) return std::vector<Vector3>{};
        // This world has no budget, so slices run without an open planning job.
        for (int i = 0; i < 50 && !corridor->done(); ++i) corridor->advance();
        EXPECT_TRUE(corridor->done());
        return corridor->path();
    };
    const std::vector<Vector3> open = walk({});
    ASSERT_FALSE(open.empty());
    EXPECT_DOUBLE_EQ(open.back().x, 120.5);
    for (const Vector3& p : open) {
        EXPECT_DOUBLE_EQ(p.y, 100.5) << "straight on under the roof, no way round it";
        EXPECT_DOUBLE_EQ(p.z, 197.75) << "on the ground, not the roof";
    }
    // The excluded edge lies in the middle of the roofed area, which spans x 104 to 116, and names
    // the ground support 200. The way round it has to stay on the ground as well.
    const std::vector<Vector3> aside = walk({{Node{110, 100, 200}, Node{111, 100, 200}}});
    ASSERT_FALSE(aside.empty());
    EXPECT_DOUBLE_EQ(aside.back().x, 120.5);
    EXPECT_TRUE(std::any_of(aside.begin(), aside.end(), [](const Vector3& p) {
        return p.y != 100.5;
    })) << "the excluded edge is stepped round";
    for (const Vector3& p : aside) EXPECT_DOUBLE_EQ(p.z, 197.75);
}

// A bot that fails an edge while its corridor search is still running tells the search: an edge
// the frontier has not reached yet is stepped round, and a finished route that would still use
// one the frontier had already passed is refused rather than handed back.
TEST(SurfaceCorridor, AnEdgeExcludedWhileTheSearchRunsIsSteppedRoundOrRefusesTheRoute) {
    // A strip 600 columns long and 3 wide, flat: the straight run along the middle row is the only
    // shortest route, and it takes more than one slice.
    constexpr int LONG = 600;
    const std::vector<std::uint8_t> strip(LONG * 3, 100);
    struct Case {
        const char* name;
        int from_x;  // the excluded edge, along the middle row
        bool found;
    };
    for (const Case& c :
         {Case{"ahead of the frontier", 590, true}, Case{"behind the frontier", 3, false}}) {
        SCOPED_TRACE(c.name);
        // Index LONG is column 0 of the middle row, and 2 * LONG - 1 = 1199 is its last column,
        // 599.
        SurfaceCorridorSearch search(strip, LONG, 3, LONG + 0, LONG + LONG - 1);
        // One slice carries the frontier past column 4 but not as far as 590, which is what
        // separates the two cases.
        search.advance();
        ASSERT_FALSE(search.done()) << "the exclusion must reach a running search";
        search.exclude_edge(c.from_x, 1, 0, c.from_x + 1, 1, 0);
        for (int i = 0; i < 20 && !search.done(); ++i) search.advance();
        ASSERT_TRUE(search.done());
        EXPECT_EQ(!search.path().empty(), c.found);
        if (!c.found) continue;
        EXPECT_DOUBLE_EQ(search.path().back().x, LONG - 0.5);
        EXPECT_TRUE(std::any_of(search.path().begin(), search.path().end(), [](const Vector3& p) {
            return p.y != 1.5;
        })) << "the route leaves the middle row round the excluded edge";
    }

    // The same through the bot's own handle on a layered corridor over the map: every way out of
    // the start column was expanded in the first slice, so the route through any of them is
    // refused.
    test::VxlWriter writer(512, 240);
    writer.heightmap([](int, int) { return 200; }, 0xFF405060u);
    SimpleVoxelWorld world;
    world.load(snapshot_of(writer));
    const auto route = [&](bool told) {
        auto corridor = world.begin_corridor(body(10, 10, 200), body(500, 500, 200));
        EXPECT_TRUE(corridor);
        if (!corridor) return false;
        // This slice has to come before the exclusions, which are meant to hit edges the search
        // has already used.
        corridor->advance();
        EXPECT_FALSE(corridor->done());
        if (told)
            for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                corridor->exclude_edge(Node{10, 10, 200}, Node{10 + dx, 10 + dy, 200});
        for (int i = 0; i < 200 && !corridor->done(); ++i) corridor->advance();
        EXPECT_TRUE(corridor->done());
        return !corridor->path().empty();
    };
    // The run without exclusions shows that a route exists, so the refusal in the second run comes
    // from the excluded edges.
    EXPECT_TRUE(route(false));
    EXPECT_FALSE(route(true));
}

TEST(WaterHelpers, NativeBanksAreJumpedAndTallOnesBuiltToward) {
    // The water lies over support 239: a bank at 238 is one up and can be jumped, while one at 236
    // is three up and needs a block first.
    for (const int bank : {238, 236}) {
        test::VxlWriter writer(512, 240);
        writer.heightmap([bank](int x, int) { return x >= 110 ? bank : 239; }, 0xFF405060u);
        SimpleVoxelWorld world;
        world.load(snapshot_of(writer));
        const Vector3 swimmer{109.5, 100.5, 236.75};
        const auto step = world.water_step(swimmer);
        const auto assisted = world.assisted_water_step(swimmer);
        if (bank == 238) {
            ASSERT_TRUE(step);
            EXPECT_EQ(step->affordance, MA::JUMP);
            EXPECT_DOUBLE_EQ(step->waypoint.x, 110.5);
            EXPECT_FALSE(assisted);
        } else {
            EXPECT_FALSE(step);
            ASSERT_TRUE(assisted);
            EXPECT_EQ(assisted->affordance, MA::BUILD_STEP);
            EXPECT_FALSE(world.jump_build_cell(swimmer));
            // At z 235.0 the body is 1.75 above swimming height, and the cell offered is 238,
            // directly on top of the waterbed at 239.
            EXPECT_EQ(world.jump_build_cell({109.5, 100.5, 235.0}), (CellTriple{109, 100, 238}));
        }
        EXPECT_FALSE(world.water_step({120.5, 100.5, bank - 2.25}));  // dry ground
    }
}

// Water at the waterbed west of x 110; the bank east of it at `bank`.
SimpleVoxelWorld shore_world(int bank) {
    test::VxlWriter writer(512, 240);
    writer.heightmap([bank](int x, int) { return x >= 110 ? bank : 239; }, 0xFF405060u);
    SimpleVoxelWorld world;
    world.load(snapshot_of(writer));
    return world;
}

TEST(WaterHelpers, ShoreEdgesJoinTheWaterNextToABankWithinTheClampedRadius) {
    const SimpleVoxelWorld world = shore_world(238);
    struct Case {
        int radius;
        std::size_t sources;  // water columns beside the bank, all at x 109
    };
    // The radius is held between 1 and 4 and covers 2 * radius + 1 rows: 3 rows for 0 and 1, 9
    // rows for 4 and 9.
    for (const Case& c : {Case{0, 3}, Case{1, 3}, Case{4, 9}, Case{9, 9}}) {
        const EdgeSet edges = world.water_shore_edges({108.5, 100.5, 236.75}, c.radius);
        // Water columns are gathered in a set, so a column counts once however many edges leave
        // it.
        std::set<Node> sources;
        for (const Edge& e : edges) {
            EXPECT_EQ(e.first[0], 109) << c.radius;
            EXPECT_EQ(e.first[2], WATER_SUPPORT_Z) << "from the waterbed";
            EXPECT_EQ(e.second[0], 110) << "onto the bank";
            EXPECT_EQ(e.second[1], e.first[1]);
            sources.insert(e.first);
        }
        EXPECT_EQ(sources.size(), c.sources) << c.radius;
    }
    EXPECT_TRUE(world.water_shore_edges({150.5, 100.5, 235.75}, 4).empty()) << "on dry land";
}

TEST(WaterHelpers, RoamingSwimsTheLongestRunAlongTheHeadingAndIgnoresBlocksWhenAllAreBlocked) {
    const SimpleVoxelWorld world = shore_world(238);
    const Vector3 swimmer{60.5, 100.5, 236.75};
    const auto east = world.water_roam_step(swimmer, {1, 0, 0}, {});
    ASSERT_TRUE(east);
    EXPECT_EQ(east->affordance, MA::SWIM);
    EXPECT_DOUBLE_EQ(east->waypoint.x, 64.5) << "four cells along the heading";
    EXPECT_DOUBLE_EQ(east->waypoint.y, 100.5);
    ASSERT_TRUE(east->entry_edge);
    const Node here = east->entry_edge->first;
    // Blocking the one entry edge rules out the whole eastward run of four cells.
    EdgeSet blocked{*east->entry_edge};
    const auto aside = world.water_roam_step(swimmer, {1, 0, 0}, blocked);
    ASSERT_TRUE(aside);
    EXPECT_DOUBLE_EQ(aside->waypoint.x, 60.5) << "another direction";
    // The other three neighbours join the edge already blocked, so no direction is left.
    for (const auto& [dx, dy] : {std::pair{-1, 0}, {0, 1}, {0, -1}})
        blocked.insert({here, Node{here[0] + dx, here[1] + dy, here[2]}});
    const auto fallback = world.water_roam_step(swimmer, {1, 0, 0}, blocked);
    ASSERT_TRUE(fallback) << "every way blocked: the blocks are ignored";
    EXPECT_EQ(fallback->waypoint, east->waypoint);
}

TEST(WaterHelpers, ATallBankIsBreachedFromTheWaterbedUnlessThatEdgeIsBlocked) {
    const std::vector<int> spade{retail::SPADE_TOOL};
    const auto digger = dig::best_navigation_dig_profile(spade);
    ASSERT_TRUE(digger);
    const Vector3 swimmer{109.5, 100.5, 236.75};
    const SimpleVoxelWorld tall = shore_world(236);
    const auto breach = tall.water_bank_breach(swimmer, *digger, std::nullopt, {});
    ASSERT_TRUE(breach);
    EXPECT_EQ(breach->affordance, MA::BREACH);
    // The bank is cut down to support 238, one jump above the water: cells 236 and 237 go, and the
    // body ends at 238 - 2.25 = 235.75.
    EXPECT_EQ(breach->waypoint, (Vector3{110.5, 100.5, 235.75}));
    ASSERT_TRUE(breach->breach);
    EXPECT_EQ(breach->breach->source, (Node{109, 100, WATER_SUPPORT_Z}));
    EXPECT_EQ(breach->breach->destination, (Node{110, 100, 238}));
    EXPECT_EQ(breach->breach->blocking_cells,
              (std::vector<CellTriple>{{110, 100, 236}, {110, 100, 237}}));
    EXPECT_FALSE(tall.water_bank_breach(swimmer, *digger, std::nullopt,
                                        {{breach->breach->source, breach->breach->destination}}));
    EXPECT_FALSE(shore_world(238).water_bank_breach(swimmer, *digger, std::nullopt, {}))
        << "a bank one jump high needs no digging";
}

}  // namespace
}  // namespace kelvarn::bots::nav

/*
 * Runs the action planner on small written maps, for land steps and for the way out of water.
 * Local plans return the first step of a path, limited by the abilities given, a radius and a node
 * limit. The water search is incremental: each call spends its node limit, an unfinished search is
 * kept for its start column, and a finished one fills a flow cache. Terrain changes reported to
 * the planner drop the searches, cached routes and atlas answers they affect. An attached
 * navigation atlas can answer before any search starts.
 */
#include "server/bots/legacy/voxel_action_planner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "server/bots/navigation/compact_voxel_map.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy {
namespace {

using MA = MovementAffordance;

// The planner over a real collision copy of a written map.
struct Planner {
    explicit Planner(const std::function<void(test::VxlWriter&)>& draw) {
        test::VxlWriter writer(512, 240);
        draw(writer);
        writer.fill_column(511, 511, 239, 0xFF405060u);  // keeps the file full height
        map = std::make_unique<nav::CompactVoxelMap>(writer.bytes());
        planner = std::make_unique<VoxelActionPlanner>(
            VoxelTerrain([m = map.get()](int x, int y, int z) { return m->get_solid(x, y, z); }));
    }
    // Declared ahead of the planner so that it is destroyed after it: the planner's terrain
    // callback holds a raw pointer to this map.
    std::unique_ptr<nav::CompactVoxelMap> map;
    std::unique_ptr<VoxelActionPlanner> planner;
};

// Where a player stands: the middle of the column, 2.25 above its support. body(100, 100, 200) is
// (100.5, 100.5, 197.75); z grows downwards, so a smaller support is higher ground.
Vector3 body(int x, int y, int support) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

// Dry ground at support 238 for x >= shore_x, water elsewhere.
std::function<void(test::VxlWriter&)> sea(int shore_x, int bank_top = 238) {
    // Unfilled columns keep just the bed at 239, which counts as water. The default bank top 238
    // is one cell above it, low enough to walk out; 237 is not.
    return [=](test::VxlWriter& w) {
        for (int y = 0; y < 512; ++y)
            for (int x = shore_x; x < 512; ++x) w.fill_column(x, y, bank_top, 0xFF30A030u);
    };
}

// The ground rises by two at x 105. Without JUMP the planner still returns a step, because walking
// up to the rise brings the bot nearer, but it reports the goal as not reached.
TEST(LegacyLocalPlan, FirstStepTowardTheGoal) {
    Planner p([](test::VxlWriter& w) {
        w.heightmap([](int x, int) { return x >= 105 ? 198 : 200; }, 0xFF405060u);
    });
    // Two up needs a jump.
    const auto walk = p.planner->plan_local(body(100, 100, 200), body(110, 100, 198), {}, 7);
    ASSERT_TRUE(walk);
    EXPECT_FALSE(walk->reached_goal);
    EXPECT_EQ(walk->topology_version, 7);
    EXPECT_EQ(walk->direction.x, 1.0);
    const auto jump =
        p.planner->plan_local(body(100, 100, 200), body(110, 100, 198), {MA::JUMP}, 7);
    ASSERT_TRUE(jump);
    EXPECT_TRUE(jump->reached_goal);
    // The affordance belongs to the first step, from column 100 to 101, and not to the jump later
    // on the path.
    EXPECT_EQ(jump->affordance, MA::WALK);
    // The path to column 110 is longer; a step carries its first four cells, beginning with the
    // one stood on.
    ASSERT_EQ(jump->cells.size(), 4u);
    EXPECT_EQ(jump->cells[0], (VoxelCoordinate{100, 100, 200}));
    EXPECT_EQ(jump->cells[1], (VoxelCoordinate{101, 100, 200}));
    EXPECT_EQ(jump->waypoint, body(101, 100, 200));
    // Standing at the goal there is nothing to do.
    EXPECT_FALSE(p.planner->plan_local(body(110, 100, 198), body(110, 100, 198), {}, 7));
}

TEST(LegacyLocalPlan, ThreeUpIsNeverAnEdgeAndUnreachableGivesTheBestStep) {
    Planner p([](test::VxlWriter& w) {
        w.heightmap([](int x, int) { return x == 101 ? 197 : (x > 101 ? 197 : 200); }, 0xFF405060u);
    });
    // The cliff is three up: the best the plan can do is stay at its foot, so no step.
    EXPECT_FALSE(
        p.planner->plan_local(body(100, 100, 200), body(105, 100, 197), {MA::JUMP, MA::DROP}, 0));
}

// Column 102 drops 30 cells. A jump is a single edge from 101 to 103, so the ditch column does not
// appear among the cells.
TEST(LegacyLocalPlan, GapJumpCrossesADeepDitch) {
    Planner p([](test::VxlWriter& w) {
        w.heightmap([](int x, int) { return x == 102 ? 230 : 200; }, 0xFF405060u);
    });
    const auto step =
        p.planner->plan_local(body(101, 100, 200), body(105, 100, 200), {MA::JUMP}, 0);
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->reached_goal);
    EXPECT_EQ(step->affordance, MA::JUMP);
    EXPECT_EQ(step->cells[1], (VoxelCoordinate{103, 100, 200}));
    const auto walk = p.planner->plan_local(body(101, 100, 200), body(105, 100, 200), {}, 0);
    // Without the jump a partial step or none at all is acceptable, as long as the goal is not
    // claimed.
    EXPECT_FALSE(walk && walk->reached_goal);
}

TEST(LegacyLocalPlan, StopsAtItsRadius) {
    Planner p([](test::VxlWriter& w) { w.heightmap([](int, int) { return 200; }, 0xFF405060u); });
    // The goal is 100 columns away and the radius is 5, so the plan can only head for it.
    const auto step = p.planner->plan_local(body(100, 100, 200), body(200, 100, 200), {}, 0, 5);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->reached_goal);
    EXPECT_EQ(step->direction.x, 1.0);
}

// The shore lies 20 columns east of the swimmer. A call that runs out of nodes returns nothing and
// leaves its search under the start column, and the next call from that column goes on from there.
// Once the route is found the search is removed.
TEST(LegacyWaterExit, ResumesAcrossCallsWithinItsNodeLimit) {
    Planner p(sea(120));
    VoxelActionPlanner& planner = *p.planner;
    EXPECT_FALSE(planner.water_exit(body(200, 100, 238)));  // dry ground
    const Vector3 swimmer = body(100, 100, 239);
    int calls = 0;
    std::optional<VoxelActionStep> step;
    // The cap on calls turns a search that makes no progress into a failed assertion instead of an
    // endless loop.
    while (!step && calls < 100) {
        step = planner.water_exit(swimmer, 40, 128);
        ++calls;
        if (!step) {
            EXPECT_TRUE(planner.has_water_search(100, 100));
        }
    }
    ASSERT_TRUE(step);
    // About 2 x 20^2 columns lie nearer than the shore: several calls of 128.
    EXPECT_GT(calls, 3);
    EXPECT_FALSE(planner.has_water_search(100, 100));
    EXPECT_EQ(step->affordance, MA::WALK);
    EXPECT_EQ(step->cells.back().z, 238);
    EXPECT_EQ(step->goal.x, 120.5);
    // A column on the found path is answered from the flow field at once.
    const std::size_t cached = planner.flow_cache_size();
    // The route covers the water columns 100 to 119, which makes at least 20 entries.
    EXPECT_GE(cached, 20u);
    // With a node limit of 1 a new search could not cross the ten columns to the shore, so an
    // answer here must come from the cache.
    const auto from_path = planner.water_exit(body(110, 100, 239), 40, 1);
    ASSERT_TRUE(from_path);
    EXPECT_EQ(from_path->direction.x, 1.0);
    EXPECT_EQ(from_path->goal.x, 120.5);
}

TEST(LegacyWaterExit, EachCallTakesAtMostItsNodeLimitOffTheFrontier) {
    // A channel of water from (100, 100) to (104, 100) between walls far above the water, its
    // shore at (105, 100): the search takes six columns off its frontier, the shore last.
    const auto channel = [](test::VxlWriter& w) {
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (y != 100 || x < 100 || x > 105) w.fill_column(x, y, 200, 0xFF405060u);
        w.fill_column(105, 100, 238, 0xFF30A030u);
    };
    struct Case {
        int max_nodes;
        int calls;
    };
    // Six removals at n per call take 6 / n calls, rounded up: a limit of 5 needs two calls and 6
    // needs one. A limit of 0 behaves like 1, so each call makes progress.
    for (const Case c : {Case{1, 6}, Case{0, 6}, Case{2, 3}, Case{3, 2}, Case{5, 2}, Case{6, 1}}) {
        // A new planner for each case, since a flow field left by the last one would answer at
        // once.
        Planner p(channel);
        int calls = 0;
        std::optional<VoxelActionStep> step;
        while (!step && calls < 10) {
            step = p.planner->water_exit(body(100, 100, 239), 512, c.max_nodes);
            ++calls;
        }
        ASSERT_TRUE(step) << c.max_nodes;
        EXPECT_EQ(calls, c.calls) << c.max_nodes;
        EXPECT_EQ(step->cells.back(), (VoxelCoordinate{105, 100, 238})) << c.max_nodes;
        // The waypoint is the next column to swim to, while the last cell names the shore.
        EXPECT_EQ(step->waypoint, body(101, 100, 239)) << c.max_nodes;
    }
}

TEST(LegacyWaterExit, DeadEndsAndChangesInvalidateWhatTheyTouch) {
    // A closed lake: water columns 10..19 walled by ground 20 cells higher than the water.
    Planner p([](test::VxlWriter& w) {
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (!(x >= 10 && x < 20 && y >= 10 && y < 20))
                    w.fill_column(x, y, 210, 0xFF405060u);
    });
    VoxelActionPlanner& planner = *p.planner;
    // The lake has 100 columns and a call may take 128, so the search soon runs out of frontier.
    // That marks its start as a dead end and removes the search.
    for (int i = 0; i < 5 && !planner.is_dead_end(12, 12); ++i)
        EXPECT_FALSE(planner.water_exit(body(12, 12, 239), 512, 128));
    EXPECT_TRUE(planner.is_dead_end(12, 12));
    EXPECT_EQ(planner.pending_water_searches(), 0u);
    // A change anywhere clears the dead ends.
    planner.invalidate_water_routes({{300, 300}});
    EXPECT_FALSE(planner.is_dead_end(12, 12));
}

// The route runs straight east along y 100. Column (50, 300) is not on it and leaves the cache
// alone; (105, 100) is on it, and one such change empties the whole cache.
TEST(LegacyWaterExit, KeepsTheFlowCacheUnlessARouteColumnChanges) {
    Planner p(sea(110));
    VoxelActionPlanner& planner = *p.planner;
    std::optional<VoxelActionStep> step;
    for (int i = 0; i < 50 && !step; ++i) step = planner.water_exit(body(100, 100, 239), 30, 256);
    ASSERT_TRUE(step);
    const std::size_t cached = planner.flow_cache_size();
    ASSERT_GT(cached, 0u);
    planner.invalidate_water_routes({{50, 300}});
    EXPECT_EQ(planner.flow_cache_size(), cached);
    planner.invalidate_water_routes({{105, 100}});
    EXPECT_EQ(planner.flow_cache_size(), 0u);
}

TEST(LegacyWaterExit, HoldsAtMostThirtyTwoSearches) {
    Planner p(sea(500));
    VoxelActionPlanner& planner = *p.planner;
    // The shore is more than 450 columns off and each call takes one node, so none of these
    // searches finishes. The 33rd start evicts the oldest search, the one from column 10.
    for (int i = 0; i < 33; ++i) EXPECT_FALSE(planner.water_exit(body(10 + i, 50, 239), 512, 1));
    EXPECT_EQ(planner.pending_water_searches(), 32u);
    EXPECT_FALSE(planner.has_water_search(10, 50));
    EXPECT_TRUE(planner.has_water_search(11, 50));
    EXPECT_TRUE(planner.has_water_search(42, 50));
    // A change to a column one search discovered drops that search only.
    planner.invalidate_water_routes({{43, 50}});
    // Having taken one node, a search knows its start and the columns next to it. Column 43 was
    // therefore reached from 42 alone.
    EXPECT_EQ(planner.pending_water_searches(), 31u);
    EXPECT_FALSE(planner.has_water_search(42, 50));
}

// The bank at 237 is two cells above the water, too high to leave by walking. The normal exit
// finds nothing, and the hint names the water cell and the bank cell between which a step has to
// be built.
TEST(LegacyWaterExit, TallBankWithAnAtlasAsksForABuildStep) {
    Planner p(sea(101, 237));
    const nav::NavigationAtlas atlas = nav::NavigationAtlas::from_vxl(*p.map);
    VoxelActionPlanner& planner = *p.planner;
    planner.attach_navigation_atlas(&atlas);
    const Vector3 swimmer = body(100, 100, 239);
    EXPECT_FALSE(planner.water_exit(swimmer));
    const auto bank = planner.assisted_water_bank(swimmer);
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->affordance, MA::BUILD_STEP);
    EXPECT_EQ(bank->direction.x, 1.0);
    EXPECT_EQ(bank->cells.front(), (VoxelCoordinate{100, 100, 239}));
    EXPECT_EQ(bank->cells.back(), (VoxelCoordinate{101, 100, 237}));
    // Without the atlas there is no hint.
    planner.attach_navigation_atlas(nullptr);
    EXPECT_FALSE(planner.assisted_water_bank(swimmer));
}

TEST(LegacyWaterExit, AtlasRouteAnswersAtOnce) {
    Planner p(sea(130));
    const nav::NavigationAtlas atlas = nav::NavigationAtlas::from_vxl(*p.map);
    VoxelActionPlanner& planner = *p.planner;
    planner.attach_navigation_atlas(&atlas);
    // The shore is 30 columns away and the limit is one node, so a search could not answer in this
    // call; the atlas does, and no search is left pending.
    const auto step = planner.water_exit(body(100, 100, 239), 512, 1);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->direction.x, 1.0);
    EXPECT_EQ(planner.pending_water_searches(), 0u);
    // A changed column is no longer trusted to the atlas: the search takes over.
    planner.invalidate_water_routes({{100, 100}});
    EXPECT_FALSE(planner.water_exit(body(100, 100, 239), 512, 1));
    EXPECT_TRUE(planner.atlas_disabled(100, 100));
    EXPECT_TRUE(planner.has_water_search(100, 100));
}

}  // namespace
}  // namespace kelvarn::bots::legacy

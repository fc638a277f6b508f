// Structure collapse analysis on small fixtures: flat ground with a pillar on it.

#include <gtest/gtest.h>

#include <set>

#include "server/bots/runtime/collapse_analysis.h"
#include "solid_world.h"

namespace kelvarn::bots {
namespace {

using Cell = VoxelCoordinate;

// Levels count downward: GROUND is the terrain's top solid level, GROUND - 1 is the cell resting
// on it, and smaller numbers are higher up.
constexpr int GROUND = SOLID_WORLD_GROUND;
using World = SolidWorld;

// The pillar fills levels 190 to 199, ten cells in one column, so a single cell is enough to cut
// it. The foot at 199 lies beside the hunters' floor and costs 1, which leaves 190 to 198 to fall.
TEST(CollapseAnalysis, PillarCutIsTheCellOnTheTerrainAndEverythingAboveFalls) {
    World world;
    world.pillar(100, 100, 190);
    const SolidProbe solid = world.probe();
    const Vector3 survivor = standing_on(100, 100, 190);
    const std::vector<Vector3> hunters = {standing_on(104, 100, GROUND),
                                          standing_on(96, 101, GROUND)};

    const Isolation iso = isolation(solid, survivor, hunters);
    // One standing cell: the pillar's top has no neighbour within a step, so the flood ends where
    // it began, at level 190.
    EXPECT_EQ(iso, (Isolation{true, 1, 190}));
    const int floor = horde_floor(solid, survivor, hunters);
    EXPECT_EQ(floor, GROUND);

    const std::vector<Cell> support = support_cells(solid, survivor);
    ASSERT_EQ(support, (std::vector<Cell>{{100, 100, 190}}));
    const std::optional<CollapsePlan> plan = plan_collapse(solid, support, floor);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->cut, (std::vector<Cell>{{100, 100, GROUND - 1}}));
    EXPECT_EQ(plan->cost, 1);
    EXPECT_EQ(plan->falling, 9) << "the nine cells above the cut, the support included";
    EXPECT_EQ(plan->sites, plan->cut);
    EXPECT_EQ(plan->support, support);

    // The probe still shows the pillar whole. The cells to treat as dug are passed in, so the
    // three calls compare a working cut, no cut, and the support itself gone.
    EXPECT_TRUE(falls_after(solid, plan->cut, support));
    EXPECT_FALSE(falls_after(solid, {}, support)) << "standing, it reaches the base plane";
    EXPECT_TRUE(falls_after(solid, support, support)) << "no support left: it falls";
}

TEST(CollapseAnalysis, AStepwiseJobSuspendsAndEndsWithTheOneCallResult) {
    World world;
    world.pillar(50, 60, 170);
    const std::vector<Cell> support = {{50, 60, 170}};
    CollapseJob job(world.probe(), support, GROUND);
    // Starts at 1 because the loop body runs after an unfinished step, which leaves the finishing
    // one uncounted.
    int steps = 1;
    while (!job.step()) ++steps;
    EXPECT_GT(steps, 10) << "the work is cut into small steps";
    const auto whole = plan_collapse(world.probe(), support, GROUND);
    ASSERT_TRUE(job.result().has_value() && whole.has_value());
    EXPECT_EQ(job.result()->cut, whole->cut);
    EXPECT_EQ(job.result()->falling, 29);
    EXPECT_TRUE(job.step()) << "a finished job stays finished";
}

TEST(CollapseAnalysis, IsolationCases) {
    World world;
    world.pillar(100, 100, 190);
    const SolidProbe solid = world.probe();
    struct Case {
        const char* what;
        Vector3 survivor;
        std::vector<Vector3> hunters;
        bool isolated;
    } cases[] = {
        {"open ground: the flood passes 400 cells", standing_on(300, 300, GROUND), {}, false},
        {"a hunter beside on the same floor",
         standing_on(300, 300, GROUND),
         {standing_on(301, 300, GROUND)},
         false},
        {"a pillar top with the hunters below",
         standing_on(100, 100, 190),
         {standing_on(102, 100, GROUND)},
         true},
        {"no support under the body", {400.5, 400.5, 50.0}, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isolation(solid, c.survivor, c.hunters).isolated, c.isolated) << c.what;

    // A hunter on the pillar's small top reaches the survivor's floor.
    World ledge;
    // The last argument widens the pillar along x, here to columns 100 to 102, so the hunter
    // stands on the same top two columns from the survivor.
    ledge.pillar(100, 100, 190, 3);
    EXPECT_FALSE(isolation(ledge.probe(), standing_on(100, 100, 190), {standing_on(102, 100, 190)})
                     .isolated);
    EXPECT_EQ(isolation(ledge.probe(), standing_on(100, 100, 190), {}).standing_cells, 3);

    // A step up needs headroom: a ceiling three above the floor keeps the flood on its level.
    World steps;
    // Without terrain the flood has just the inserted cells to cover, which makes the counts
    // exact: three in the row plus the raised one give 4.
    steps.flat = false;
    for (int x = 10; x < 13; ++x) steps.extra.insert({x, 10, 100});
    steps.extra.insert({13, 10, 99});  // one step up beside the row
    EXPECT_EQ(isolation(steps.probe(), standing_on(12, 10, 100), {}).standing_cells, 4);
    // A body on level 100 fills 99 and 98 and needs 97 free as well to rise onto 99. Blocking 97
    // leaves it room to stand but not to step, so (13, 10) drops out of the count.
    steps.extra.insert({12, 10, 97});  // three above the floor at (12, 10)
    EXPECT_EQ(isolation(steps.probe(), standing_on(12, 10, 100), {}).standing_cells, 3);
}

TEST(CollapseAnalysis, ClawCostTable) {
    World world;
    world.pillar(100, 100, 190);
    world.extra.insert({300, 300, 120});  // a floating cell far above everything
    const SolidProbe solid = world.probe();
    // With the horde on 200, the cells at 199 and 200 cost 1 and those at 198 and 201 cost 2.
    // Cells far from that floor, above or below, cost 25, and the base plane cannot be part of a
    // cut.
    struct Case {
        const char* what;
        Cell cell;
        std::optional<int> floor;
        std::int64_t cost;
    } cases[] = {
        {"terrain with air above, at the horde floor", {150, 150, GROUND}, GROUND, 1},
        {"the pillar's foot beside the floor", {100, 100, GROUND - 1}, GROUND, 1},
        {"two above the floor on the pillar", {100, 100, GROUND - 2}, GROUND, 2},
        {"far above the horde, no floor within reach", {300, 300, 120}, GROUND, 25},
        {"buried one level below the horde floor", {150, 150, GROUND + 1}, GROUND, 2},
        {"buried deep", {150, 150, GROUND + 10}, GROUND, 25},
        {"the base plane", {150, 150, 239}, GROUND, UNBOUNDED_CAPACITY},
    };
    for (const Case& c : cases) EXPECT_EQ(dig_cost(solid, c.cell, c.floor), c.cost) << c.what;
}

TEST(CollapseAnalysis, CostLimitsAndPlansThatCannotBe) {
    World world;
    world.pillar(100, 100, 190, 2);  // two columns side by side
    const SolidProbe solid = world.probe();
    const std::vector<Cell> support = {{100, 100, 190}, {101, 100, 190}};
    // Ignores the cell, so a cut costs its cell count times a constant: two columns at 24 meet the
    // limit of 48 exactly, while at 25 they make 50 and no plan comes back.
    auto fixed = [](std::int64_t cost) { return [cost](const Cell&) { return cost; }; };
    const auto at_limit = plan_collapse(solid, support, GROUND, 2500, 48, fixed(24));
    ASSERT_TRUE(at_limit.has_value()) << "a cut of exactly 48";
    EXPECT_EQ(at_limit->cost, 48);
    EXPECT_FALSE(plan_collapse(solid, support, GROUND, 2500, 48, fixed(25)).has_value())
        << "two cells of 25";
    EXPECT_FALSE(plan_collapse(solid, {{150, 150, 239}}, GROUND).has_value()) << "base plane";
    EXPECT_FALSE(plan_collapse(solid, {{150, 150, 50}}, GROUND).has_value()) << "air";
    EXPECT_FALSE(plan_collapse(solid, {{150, 150, GROUND + 2}}, GROUND).has_value())
        << "a support touching deep terrain";
    EXPECT_FALSE(plan_collapse(solid, {}, GROUND).has_value());
}

TEST(CollapseAnalysis, HordeFloorAndClawSites) {
    World world;
    const std::vector<Vector3> hunters = {{10.5, 10.5, 200 - PLAYER_SUPPORT_OFFSET},
                                          {11.5, 10.5, 201 - PLAYER_SUPPORT_OFFSET},
                                          {12.5, 10.5, 205 - PLAYER_SUPPORT_OFFSET},
                                          {13.5, 10.5, 206 - PLAYER_SUPPORT_OFFSET}};
    // The hunters stand on levels 200, 201, 205 and 206; the result is the upper of the two middle
    // ones, not a mean.
    EXPECT_EQ(horde_floor(world.probe(), standing_on(10, 12, 150), hunters), 205);
    EXPECT_EQ(horde_floor(world.probe(), standing_on(300, 300, 150), {}), GROUND)
        << "no hunters near: the terrain around";

    // Cells stacked in one column without a gap share one site, the middle cell. With a gap, 10
    // and 13 stay separate, and the lower one, 13, comes first.
    EXPECT_EQ(claw_sites({{5, 5, 10}, {5, 5, 11}, {5, 5, 12}}), (std::vector<Cell>{{5, 5, 11}}));
    EXPECT_EQ(claw_sites({{5, 5, 10}, {5, 5, 13}}), (std::vector<Cell>{{5, 5, 13}, {5, 5, 10}}));
}

}  // namespace
}  // namespace kelvarn::bots

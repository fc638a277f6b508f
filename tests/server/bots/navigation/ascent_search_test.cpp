/*
 * Checks the skill planners and the AscentSearch against small synthetic CellWorld terrains,
 * comparing exact step kinds, cells, block counts and costs. The vertical axis points down, so a
 * smaller z is higher and climbing one level lowers a support by one. The first tests cover single
 * moves and the direct planners, which string such moves into pillars, staircases and bridges. The
 * later ones drive the search, which must be advanced until its status is found or failed before
 * its plan is read. Expected costs are written as sums of their parts, so a change to a planner's
 * timing constants has to be mirrored here.
 */
#include "server/bots/navigation/ascent_search.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/bots/navigation/skill_planners.h"
#include "skill_world_fixture.h"

namespace kelvarn::bots {
namespace {

using test::abilities;
using test::CellWorld;

// Turns a support cell into the body position standing on it: the centre of the column, 2.25 above
// the support. For example body(20, 20, 200) is {20.5, 20.5, 197.75}.
Vector3 body(int x, int y, int support) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

// Keeps the plan's order, so comparing the result checks the sequence of steps and not just which
// kinds occur.
std::vector<StepKind> kinds(const AscentPlan& plan) {
    std::vector<StepKind> out;
    for (const auto& step : plan.steps) out.push_back(step.kind);
    return out;
}

using K = StepKind;

TEST(SkillPlanners, PillarOfNLevelsPlacesNFaceSupportedBlocks) {
    for (const int levels : {1, 3, 6}) {
        CellWorld world(200);
        const auto plan = plan_pillar_up(world, {20, 20, 200}, levels, abilities({}, 10));
        ASSERT_TRUE(plan) << levels;
        ASSERT_EQ(plan->steps.size(), std::size_t(levels));
        EXPECT_EQ(plan->blocks, levels);
        EXPECT_EQ(plan->rise(), levels);
        // Each level costs 1.25, so three levels give 3.75. The expected value goes through round3
        // as well, because the plan's cost is compared exactly with a rounded figure.
        EXPECT_DOUBLE_EQ(plan->cost, round3(levels * (0.85 + 0.25 + 0.15)));
        // Collects the blocks of earlier steps, so the support check sees just what would exist at
        // that moment. Block 199 touches the ground at 200, block 198 touches only block 199, and
        // a plan that placed them in the wrong order would fail.
        std::vector<SkillCell> placed;
        for (int i = 0; i < levels; ++i) {
            const ClimbStep& step = plan->steps[i];
            EXPECT_EQ(step.kind, K::PILLAR);
            EXPECT_EQ(step.destination, (SkillNode{20, 20, 199 - i}));
            ASSERT_EQ(step.build_cells.size(), 1u);
            EXPECT_EQ(step.build_cells[0], (SkillCell{20, 20, 199 - i}));
            // Every block rests on the ground or on the block placed before it.
            EXPECT_TRUE(face_supported(CellWorld(200), step.build_cells[0], placed)) << i;
            placed.push_back(step.build_cells[0]);
        }
    }
    // The wallet bounds the pillar; the block tool is required.
    CellWorld world(200);
    // A short wallet shortens the pillar instead of refusing it: six levels asked with two blocks
    // gives two steps. With no block at all there is no first step, so there is no plan, and nine
    // blocks are useless without the block tool.
    EXPECT_EQ(plan_pillar_up(world, {20, 20, 200}, 6, abilities({}, 2))->steps.size(), 2u);
    EXPECT_FALSE(plan_pillar_up(world, {20, 20, 200}, 6, abilities({}, 0)));
    EXPECT_FALSE(plan_pillar_up(world, {20, 20, 200}, 6, abilities({}, 9, false)));
}

TEST(SkillPlanners, PillarDigsItsHeadRoomAndDugCellsRefillTheWallet) {
    CellWorld world(200);
    for (int z = 193; z <= 196; ++z) world.set(20, 20, z);  // a low ceiling
    // Without a digger the ceiling stops the pillar; with one, the two cells the first step
    // digs pay for the second step's block.
    EXPECT_FALSE(plan_pillar_up(world, {20, 20, 200}, 2, abilities({}, 1)));
    const auto plan = plan_pillar_up(world, {20, 20, 200}, 2, abilities(test::instant_single(), 1));
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->steps.size(), 2u);
    // After the first block the support is 199 and the body fills cells 196 to 198, of which 196
    // is ceiling. Cell 195 above it is dug too. The order matters to this comparison: the nearer
    // cell comes first.
    EXPECT_EQ(plan->steps[0].dig_cells, (std::vector<SkillCell>{{20, 20, 196}, {20, 20, 195}}));
    const auto move =
        climb_move(world, abilities(test::instant_single(), 1), {20, 20, 200}, K::PILLAR, 0, 0, 1);
    ASSERT_TRUE(move);
    // The wallet after a move is what it held, less the blocks spent, plus the cells dug: 1 - 1 +
    // 2 = 2, enough for the second level.
    EXPECT_EQ(1 - move->spent + move->dug, 2);
    // Near the top of the map only cell 1 is dug, never cell 0; support 4 cannot pillar.
    CellWorld top(200);
    top.box(30, 30, 30, 30, 5);
    // From support 5 the block goes into cell 4, which leaves cells 1 to 3 for the body. From
    // support 4 it would go into cell 3, and the body would then need cell 0.
    const auto high =
        climb_move(top, abilities(test::instant_single(), 3), {30, 30, 5}, K::PILLAR, 0, 0, 3);
    ASSERT_TRUE(high);
    top.box(31, 30, 31, 30, 4);
    EXPECT_FALSE(
        climb_move(top, abilities(test::instant_single(), 3), {31, 30, 4}, K::PILLAR, 0, 0, 3));
}

TEST(SkillPlanners, OneMoveTable) {
    // One row asks for a single eastward move from support 200. The kind is what is requested and
    // the result is what comes back; they differ when a walk turns into a bridge. An empty result
    // means the move must be refused, and the remaining columns of that row are then not checked.
    struct Case {
        const char* name;
        std::function<void(CellWorld&)> terrain;
        ClimbAbilities abilities;
        StepKind kind;
        std::optional<StepKind> result;
        SkillNode destination;
        std::size_t digs;
        std::size_t builds;
        double cost;
    };
    // Three bodies isolate the causes of a refusal: one with neither tool nor blocks, one that can
    // only place, and one that can only dig. A row that succeeds for one body and fails for
    // another on the same terrain pins down which ability was needed.
    const auto none = abilities({}, 0, false);
    const auto blocks = abilities({}, 4);
    const auto digger = abilities(test::slow_column(), 0, false);
    // A stair onto missing floor needs a face neighbour for cell (21, 20, 199): the body's own
    // support is one level lower and does not touch it, so the block at (22, 20, 199) decides
    // between the two rows. A bridge block at (21, 20, 200) touches the body's support directly.
    // Digging charges are not per removed cell here: the low ceiling removes one cell yet costs
    // 0.27 + 3 * 0.62 = 2.13, the same dig charge as the three cells of the wall.
    const Case cases[] = {
        {"free stair",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 199); },
         none,
         K::STAIR,
         K::STAIR,
         {21, 20, 199},
         0,
         0,
         0.45},
        {"stair into a wall",
         [](CellWorld& w) { w.box(21, 20, 30, 20, 190); },
         digger,
         K::STAIR,
         K::STAIR,
         {21, 20, 199},
         3,
         0,
         0.45 + 3 * (0.5 + 0.12)},
        {"stair into a wall without a tool",
         [](CellWorld& w) { w.box(21, 20, 30, 20, 190); },
         none,
         K::STAIR,
         std::nullopt,
         {},
         0,
         0,
         0},
        {"stair onto an unsupported floor",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 205); },
         blocks,
         K::STAIR,
         std::nullopt,
         {},
         0,
         0,
         0},
        {"stair onto a supported floor",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 205).set(22, 20, 199); },
         blocks,
         K::STAIR,
         K::STAIR,
         {21, 20, 199},
         0,
         1,
         0.45 + 0.25 + 0.15},
        {"step down",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 201); },
         none,
         K::WALK,
         K::WALK,
         {21, 20, 201},
         0,
         0,
         0.32},
        {"bridge over a hole",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 210); },
         blocks,
         K::WALK,
         K::BRIDGE,
         {21, 20, 200},
         0,
         1,
         0.27 + 0.25 + 0.15},
        {"hole without blocks",
         [](CellWorld& w) { w.box(21, 20, 21, 20, 210); },
         none,
         K::WALK,
         std::nullopt,
         {},
         0,
         0,
         0},
        {"walk through a low ceiling",
         [](CellWorld& w) { w.set(21, 20, 197); },
         digger,
         K::WALK,
         K::WALK,
         {21, 20, 200},
         1,
         0,
         0.27 + 3 * (0.5 + 0.12)},
    };
    for (const Case& c : cases) {
        CellWorld world(200);
        c.terrain(world);
        const int dx = 1;
        // The wallet is passed separately from the abilities, so a planner can hand in what is
        // left after earlier steps. Here both agree, as this is the first move.
        const auto move =
            climb_move(world, c.abilities, {20, 20, 200}, c.kind, dx, 0, c.abilities.blocks);
        if (!c.result) {
            EXPECT_FALSE(move) << c.name;
            continue;
        }
        // ASSERT leaves the whole test here, because the checks below dereference the optional.
        // Rows after a failing one are therefore not run.
        ASSERT_TRUE(move) << c.name;
        EXPECT_EQ(move->step.kind, *c.result) << c.name;
        EXPECT_EQ(move->step.destination, c.destination) << c.name;
        EXPECT_EQ(move->step.dig_cells.size(), c.digs) << c.name;
        EXPECT_EQ(move->step.build_cells.size(), c.builds) << c.name;
        // A single move's cost is compared with a tolerance and without round3, unlike the plan
        // costs in the other tests.
        EXPECT_NEAR(move->cost, c.cost, 1e-9) << c.name;
    }
    // At the water plane a walk never bridges.
    CellWorld low(238);
    low.box(21, 20, 21, 20, 239).set(22, 20, 238);
    // The missing floor at (21, 20, 238) would have face support and four blocks are at hand, yet
    // no move comes back. That also rules out stepping down to 239.
    EXPECT_FALSE(climb_move(low, blocks, {20, 20, 238}, K::WALK, 1, 0, 4));
    // A swimmer moves along the waterbed and never digs.
    CellWorld water(239);
    // The request is a walk, and it is the support at 239 that turns it into a swim.
    const auto swim = climb_move(water, none, {20, 20, 239}, K::WALK, 1, 0, 0);
    ASSERT_TRUE(swim);
    EXPECT_EQ(swim->step.kind, K::SWIM);
    water.set(21, 20, 237);
    // Cell 237 lies in the space the swimmer's body would fill, and having a digger does not
    // change the refusal.
    EXPECT_FALSE(climb_move(water, digger, {20, 20, 239}, K::WALK, 1, 0, 0));
}

TEST(SkillPlanners, StaircaseUpDigsStraightIntoTheCliff) {
    CellWorld world(200);
    world.box(21, 20, 40, 20, 196);  // a four-level cliff east of the body
    // The heading is slightly off east, but the staircase follows the dominant axis, so y stays 20
    // throughout. It stops after the three levels asked for, at support 197, one below the cliff
    // top at 196.
    const auto plan = plan_staircase_up(world, {20, 20, 200}, {1.0, 0.2, 0}, 3,
                                        abilities(test::instant_single(), 0, false));
    ASSERT_TRUE(plan);
    EXPECT_EQ(kinds(*plan), (std::vector<K>{K::STAIR, K::STAIR, K::STAIR}));
    EXPECT_EQ(plan->steps.back().destination, (SkillNode{23, 20, 197}));
    // Standing on 199 needs cells 196 to 198 clear, and all three lie in the cliff. Each further
    // step rises by one while the cliff top stays at 196, so by the third step the body needs 194
    // to 196 and only 196 is left to dig.
    EXPECT_EQ(plan->steps[0].dig_cells,
              (std::vector<SkillCell>{{21, 20, 196}, {21, 20, 197}, {21, 20, 198}}));
    EXPECT_EQ(plan->steps[2].dig_cells, (std::vector<SkillCell>{{23, 20, 196}}));
    EXPECT_EQ(plan->blocks, 0);
    EXPECT_EQ(plan->rise(), 3);
    // Without a digging tool not even one step is possible.
    EXPECT_FALSE(plan_staircase_up(world, {20, 20, 200}, {1, 0, 0}, 3, abilities({}, 5)));
}

TEST(SkillPlanners, FastBridgeWalksSolidFloorAndBridgesAir) {
    CellWorld world(200);
    world.box(23, 20, 25, 20, 239);  // a chasm three columns wide
    // Without blocks the plan ends at the chasm's edge, after columns 21 and 22, and is still
    // returned. The direct bridge planner gives partial plans, in contrast to find_gap_bridge
    // below.
    const auto walk_only = plan_fast_bridge(world, {20, 20, 200}, {1, 0, 0}, 6, abilities({}, 0));
    ASSERT_TRUE(walk_only);
    EXPECT_EQ(kinds(*walk_only), (std::vector<K>{K::WALK, K::WALK}));
    const auto plan = plan_fast_bridge(world, {20, 20, 200}, {1, 0, 0}, 6, abilities({}, 5));
    ASSERT_TRUE(plan);
    EXPECT_EQ(kinds(*plan),
              (std::vector<K>{K::WALK, K::WALK, K::BRIDGE, K::BRIDGE, K::BRIDGE, K::WALK}));
    EXPECT_EQ(plan->blocks, 3);
    // The walks cost 0.27 each and the bridged cells 0.52 each, giving 0.81 + 1.56 = 2.37. This
    // bridging rate is lower than the 0.67 that a single bridge move costs in the table above.
    EXPECT_DOUBLE_EQ(plan->cost, round3(3 * 0.27 + 3 * 0.52));
    EXPECT_EQ(plan->steps[2].build_cells, (std::vector<SkillCell>{{23, 20, 200}}));
    world.box(24, 20, 24, 20, 198);  // a wall in the way ends it
    // The wall top at 198 is two levels above the walking height, too high for a step, so two
    // walks and the bridge over column 23 remain.
    EXPECT_EQ(plan_fast_bridge(world, {20, 20, 200}, {1, 0, 0}, 6, abilities({}, 5))->steps.size(),
              3u);
}

TEST(SkillPlanners, GapBridgeTable) {
    struct Case {
        const char* name;
        int chasm_end;  // the chasm spans x = 23 .. chasm_end
        int chasm_top;  // top of the chasm's columns
        int far_top;    // top of the landing column chasm_end + 1
        ClimbAbilities abilities;
        std::vector<StepKind> plan;  // empty: none
    };
    // A gap bridge is all or nothing: three cells with two blocks gives no plan rather than two
    // thirds of a bridge. A single-cell gap and a ledge only two levels down are also turned away,
    // even with blocks to spare. The landing may be one level up, which makes the last step a
    // stair.
    const Case cases[] = {
        {"three cells",
         25,
         239,
         200,
         abilities({}, 8),
         {K::WALK, K::WALK, K::BRIDGE, K::BRIDGE, K::BRIDGE, K::WALK}},
        {"landing one up",
         25,
         239,
         199,
         abilities({}, 8),
         {K::WALK, K::WALK, K::BRIDGE, K::BRIDGE, K::BRIDGE, K::STAIR}},
        {"one cell", 23, 239, 200, abilities({}, 8), {}},
        {"ledge two below the floor", 25, 202, 200, abilities({}, 8), {}},
        {"wider than the wallet", 25, 239, 200, abilities({}, 2), {}},
        {"no block tool", 25, 239, 200, abilities(test::instant_single(), 8, false), {}},
    };
    for (const Case& c : cases) {
        CellWorld world(200);
        world.box(23, 20, c.chasm_end, 20, c.chasm_top);
        world.box(c.chasm_end + 1, 20, c.chasm_end + 1, 20, c.far_top);
        const auto plan = find_gap_bridge(world, body(20, 20, 200), {60, 20.5, 190}, c.abilities);
        if (c.plan.empty()) {
            EXPECT_FALSE(plan) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(kinds(*plan), c.plan) << c.name;
        // The chasm starts at column 23, so its width is chasm_end - 22; an end at 25 means three
        // blocks.
        EXPECT_EQ(plan->blocks, c.chasm_end - 22) << c.name;
        // Every step is charged the bridging rate, walks and the final stair included: six steps
        // cost 6 * 0.52 = 3.12.
        EXPECT_DOUBLE_EQ(plan->cost, round3(c.plan.size() * 0.52)) << c.name;
    }
}

TEST(SkillPlanners, DominantAxis) {
    // Equal components go to x. A vector with no horizontal part falls back to east, so the result
    // is still a usable unit step and the vertical component never counts.
    EXPECT_EQ(dominant_axis({0.7, -0.7, 0}), (std::pair{1, 0}));
    EXPECT_EQ(dominant_axis({0, 0, 5}), (std::pair{1, 0}));
    EXPECT_EQ(dominant_axis({-0.1, -0.9, 0}), (std::pair{0, -1}));
    EXPECT_EQ(dominant_axis({-2, 1, 0}), (std::pair{-1, 0}));
}

// A pit two levels deep around (20, 20) on ground 200; the target stands on the rim to the east.
CellWorld pit() {
    CellWorld world(200);
    world.box(20, 20, 20, 20, 202);
    return world;
}
const Vector3 RIM_TARGET = body(24, 20, 200);

TEST(AscentSearch, PicksThePlanTheBodyCanAfford) {
    struct Case {
        const char* name;
        ClimbAbilities abilities;
        // The kind of the plan's first step, or empty when the search has to fail.
        std::optional<StepKind> first;
    };
    const Case cases[] = {
        {"nothing to climb with", abilities({}, 0, false), std::nullopt},
        {"blocks build a pillar", abilities({}, 5), K::PILLAR},
        {"an instant digger cuts a stair", abilities(test::instant_single(), 0, false), K::STAIR},
    };
    for (const Case& c : cases) {
        const CellWorld world = pit();
        AscentSearch search(world, {20, 20, 202}, AscentGoal::toward(RIM_TARGET), c.abilities);
        // The clock stands still, so the time budget is never used up and one call runs the search
        // to its end.
        const std::string status = search.advance(1e9, [] { return 0.0; });
        if (!c.first) {
            EXPECT_EQ(status, "failed") << c.name;
            continue;
        }
        ASSERT_EQ(status, "found") << c.name;
        const AscentPlan& plan = *search.plan();
        EXPECT_EQ(plan.steps.front().kind, *c.first) << c.name;
        EXPECT_EQ(plan.rise(), 2) << c.name;
        // A node names a cell by its corner, so 0.5 is added to compare its centre with the
        // target, which is already a centre.
        EXPECT_LE(std::hypot(plan.destination()->at(0) + 0.5 - RIM_TARGET.x,
                             plan.destination()->at(1) + 0.5 - RIM_TARGET.y),
                  1.5)
            << c.name;
        // The plan must report the search's own count, and its cost may add to the plain duration
        // but never fall below it.
        EXPECT_EQ(plan.expansions, search.expansions());
        EXPECT_GE(plan.cost, plan.seconds);
    }
}

TEST(AscentSearch, TheStartIsNeverTheGoal) {
    CellWorld world(200);
    // The target is the start itself, well inside the 1.5 tolerance. The plan must still contain a
    // step, and at least two expansions show that the search went beyond the start node.
    AscentSearch search(world, {20, 20, 200}, AscentGoal::toward(body(20, 20, 200), 1.5),
                        abilities({}, 0, false));
    ASSERT_EQ(search.advance(1e9, [] { return 0.0; }), "found");
    EXPECT_EQ(search.plan()->steps.size(), 1u);
    EXPECT_GE(search.expansions(), 2);
}

TEST(AscentSearch, StaysWithinItsExpansionsAndRadius) {
    CellWorld world(200);
    // Out of reach: 30 levels up with nothing to climb with.
    AscentSearch high(world, {20, 20, 200}, AscentGoal::toward(body(20, 20, 170)),
                      abilities({}, 0, false), {.radius = 18, .max_expansions = 40});
    EXPECT_EQ(high.advance(1e9, [] { return 0.0; }), "failed");
    // The count is exact: the limit, and not an exhausted map, ends this search, since flat ground
    // offers far more than 40 nodes within radius 18.
    EXPECT_EQ(high.expansions(), 40);
    // A target beyond the radius on flat ground is never reached; one inside is.
    AscentSearch far(world, {20, 20, 200}, AscentGoal::toward(body(30, 20, 200)),
                     abilities({}, 0, false), {.radius = 5});
    EXPECT_EQ(far.advance(1e9, [] { return 0.0; }), "failed");
    // Radius 5 allows 11 columns along each axis, and on flat ground without blocks or tools each
    // column has one place to stand, so 121 nodes is the ceiling.
    EXPECT_LE(far.expansions(), 11 * 11);
    AscentSearch near(world, {20, 20, 200}, AscentGoal::toward(body(25, 20, 200)),
                      abilities({}, 0, false), {.radius = 5});
    ASSERT_EQ(near.advance(1e9, [] { return 0.0; }), "found");
    // Column 25 is exactly five from the start, so the limit is inclusive, and no step may swing
    // outside it on the way.
    for (const ClimbStep& step : near.plan()->steps) EXPECT_LE(step.destination[0], 25);
    // Finished searches answer at once.
    EXPECT_EQ(far.advance(), "failed");
}

TEST(AscentSearch, APendingSearchResumesWhereItStopped) {
    // A long climb: a 6-level cliff 10 columns east, climbed with blocks.
    CellWorld world(200);
    world.box(30, 0, 60, 60, 194);
    const Vector3 target = body(33, 20, 194);
    const auto body_abilities = abilities({}, 12);
    AscentSearch oneshot(world, {20, 20, 200}, AscentGoal::toward(target), body_abilities);
    ASSERT_EQ(oneshot.advance(1e9, [] { return 0.0; }), "found");

    // Every clock read moves time a whole second on, so each slice ends at its first check.
    double now = 0.0;
    // The clock holds a reference to now, so now must outlive each use of it.
    const SliceClock clock = [&now] { return now += 1.0; };
    AscentSearch sliced(world, {20, 20, 200}, AscentGoal::toward(target), body_abilities);
    int slices = 0;
    int last_expansions = 0;
    while (sliced.advance(0.0005, clock) == "pending") {
        ++slices;
        // Every pending slice has to make progress even though its budget is already spent at the
        // first check; otherwise this loop would never end. The cap of 31 shows that the clock is
        // read every few expansions, so a slice can overrun by at most that many.
        EXPECT_GT(sliced.expansions(), last_expansions);
        EXPECT_LE(sliced.expansions() - last_expansions, 31);
        last_expansions = sliced.expansions();
    }
    EXPECT_GT(slices, 1);
    ASSERT_EQ(sliced.status(), "found");
    // Slicing may not influence the outcome: the steps, the expansion count and the cost must
    // match the uninterrupted run, which holds only if all search state survives between calls.
    EXPECT_EQ(sliced.plan()->steps, oneshot.plan()->steps);
    EXPECT_EQ(sliced.expansions(), oneshot.expansions());
    EXPECT_DOUBLE_EQ(sliced.plan()->cost, oneshot.plan()->cost);
    // Five and not six, because the goal has a tolerance and may be met one level below the cliff
    // top.
    EXPECT_GE(sliced.plan()->rise(), 5);
}

TEST(AscentSearch, AvoidedCellsAreNeverStoodOn) {
    CellWorld world(200);
    // Column centres are one apart, so a tolerance of 0.5 admits only the target's own column and
    // both searches must end in the same place.
    const auto goal = AscentGoal::toward(body(24, 20, 200), 0.5);
    AscentSearch straight(world, {20, 20, 200}, goal, abilities({}, 0, false));
    ASSERT_EQ(straight.advance(1e9, [] { return 0.0; }), "found");
    // The cell to avoid is taken from the unrestricted plan, so the test forces a real detour
    // whichever of several equal routes that search picked.
    const SkillNode first = straight.plan()->steps.front().destination;
    AscentSearch detour(world, {20, 20, 200}, goal, abilities({}, 0, false), {.avoid = {first}});
    ASSERT_EQ(detour.advance(1e9, [] { return 0.0; }), "found");
    for (const ClimbStep& step : detour.plan()->steps) EXPECT_NE(step.destination, first);
}

// Main ground: a dry block x 0..39, y 0..19 at 200; water elsewhere in a 40 x 40 atlas.
CellWorld island() {
    CellWorld world(239);
    world.box(0, 0, 39, 19, 200);
    // The main ground is looked up in the atlas, so it is built last, once the terrain is final.
    world.build_atlas(40);
    return world;
}

TEST(AscentSearch, MainGroundGoalAndQuickEstimate) {
    const CellWorld world = island();
    const SkillNode swimmer{20, 30, 239};
    const auto goal = AscentGoal::main_ground(world, swimmer, 18);
    ASSERT_TRUE(goal);
    // The goal accepts a height one level off the ground at 200, as 199 and 201 pass and 202 does
    // not. The waterbed at 239 is not main ground.
    EXPECT_TRUE(goal->is_goal({20, 19, 200}));
    EXPECT_TRUE(goal->is_goal({20, 19, 201}));
    EXPECT_FALSE(goal->is_goal({20, 19, 202}));
    EXPECT_TRUE(goal->is_goal({38, 19, 199}));  // far from the nearest candidates, still found
    EXPECT_FALSE(goal->is_goal({20, 20, 239}));
    // The estimate pairs horizontal distance with levels to climb: from row 21 to the shore at row
    // 19 is 2.0, and from 239 up to 200 is 39.
    EXPECT_EQ(goal->estimate({20, 21, 239}), (std::pair<double, int>{2.0, 39}));
    EXPECT_FALSE(AscentGoal::main_ground(world, {20, 39, 239}, 5));      // nothing that near
    EXPECT_FALSE(AscentGoal::main_ground(CellWorld(239), swimmer, 18));  // no atlas

    // The shore is 11 columns from row 30, within the radius of 12, and 39 levels up, so the
    // estimate is 3.96 + 42.9 = 46.86.
    EXPECT_NEAR(quick_climb_estimate(world, swimmer, abilities({}, 10), 12), 11 * 0.36 + 39 * 1.1,
                1e-9);
    // Infinity is the answer whenever no climb can be estimated: no means to climb, no main ground
    // within the radius, or no atlas to look it up in.
    EXPECT_TRUE(std::isinf(quick_climb_estimate(world, swimmer, abilities({}, 0, false), 12)));
    EXPECT_TRUE(std::isinf(quick_climb_estimate(world, {20, 39, 239}, abilities({}, 10), 5)));
    EXPECT_TRUE(std::isinf(quick_climb_estimate(CellWorld(239), swimmer, abilities({}, 10), 12)));
}

}  // namespace
}  // namespace kelvarn::bots

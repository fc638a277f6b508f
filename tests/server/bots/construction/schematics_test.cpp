/*
 * Checks the path from a drawn schematic to an ordered list of build steps. A drawing is parsed
 * into local cells, fit turns and sets them on terrain or gives a reason for refusing, and
 * plan_build splits the resulting placement into steps that validate_plan can check. Terrain
 * reaches this code only as a function telling whether a cell is solid, so each test describes
 * just the columns it needs. Heights run against z throughout: a higher layer has a smaller z. The
 * later tests also pin the library's authored entries, the shape generators and the planner's
 * geometry helpers.
 */
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <stdexcept>

#include "server/bots/construction/build_planner.h"
#include "server/bots/construction/schematic_library.h"
#include "server/bots/construction/schematic_model.h"

namespace kelvarn::bots::schematics {
namespace {

// Terrain whose top solid cell is `top` in every column (everything below solid too), minus
// the air columns, plus extra solid cells; outside the map everything is solid.
struct Terrain {
    // Must stay the first field: tests write Terrain{30} to set the ground level by position.
    int top = 200;
    std::set<Column> air_columns;
    std::set<Cell> extra;
    std::map<Column, int> tops;
    bool solid(int x, int y, int z) const {
        if (x < 0 || y < 0 || x > 511 || y > 511 || z > 239 || z < 0) return true;
        // Extra cells come before air columns, so a block can hang in a column that is otherwise
        // empty. An air column in turn hides any entry in `tops`.
        if (extra.contains({x, y, z})) return true;
        if (air_columns.contains({x, y})) return false;
        auto it = tops.find({x, y});
        return z >= (it == tops.end() ? top : it->second);
    }
    SolidFn fn() const {
        // The function points at this Terrain, which must outlive it. `Terrain{}.fn()` inside a
        // call works because the temporary lasts until the full expression ends.
        return [this](int x, int y, int z) { return solid(x, y, z); };
    }
};

// Whether every cell reaches a terrain cell through face-adjacent cells of the set.
bool face_connected(const std::vector<Cell>& cells, const SolidFn& terrain) {
    const std::set<Cell> all(cells.begin(), cells.end());
    const std::array<Cell, 6> faces{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    std::set<Cell> reached;
    std::deque<Cell> queue;
    // The search starts from the cells that touch terrain. The insert result keeps a cell with
    // several solid neighbours from being queued more than once.
    for (const Cell& c : cells)
        for (const Cell& f : faces)
            if (terrain(c[0] + f[0], c[1] + f[1], c[2] + f[2]) && reached.insert(c).second)
                queue.push_back(c);
    while (!queue.empty()) {
        const Cell c = queue.front();
        queue.pop_front();
        for (const Cell& f : faces) {
            const Cell n{c[0] + f[0], c[1] + f[1], c[2] + f[2]};
            // Cells are marked when queued, not when taken out, so each enters the queue once and
            // the loop ends.
            if (all.contains(n) && reached.insert(n).second) queue.push_back(n);
        }
    }
    // Only cells of the set are ever reached, so equal sizes mean none was missed. Repeated input
    // cells were already merged in `all`.
    return reached.size() == all.size();
}

std::vector<Cell> cells_of(const Placement& placement) {
    std::vector<Cell> out;
    for (const auto& [cell, token] : placement.cells) out.push_back(cell);
    return out;
}

TEST(SchematicModel, RotationsMapLocalColumnsToTheWorld) {
    struct Case {
        int rotation;
        Column expected;
    };
    // The anchor is (100, 200) with u 2 to the right and f 3 ahead. Rotation 1 faces +y with its
    // right toward -x, giving (100 - 2, 200 + 3). Rotations wrap modulo 4, so 5 acts as 1 and -1
    // as 3.
    for (const Case& c : {Case{0, {103, 202}}, Case{1, {98, 203}}, Case{2, {97, 198}},
                          Case{3, {102, 197}}, Case{5, {98, 203}}, Case{-1, {102, 197}}}) {
        SCOPED_TRACE(c.rotation);
        EXPECT_EQ(local_to_world({100, 200}, c.rotation, 2, 3), c.expected);
        const Column f = forward_of(c.rotation);
        EXPECT_EQ(right_of(c.rotation), (Column{-f.second, f.first}));
    }
    // A facing without a usable direction, zero or NaN, falls back to rotation 0. Otherwise the
    // larger component picks the axis, and a tie goes to x: (1, 1) gives 0 and (-1, -1) gives 2.
    EXPECT_EQ(rotation_for_facing(0.0, 0.0), 0);
    EXPECT_EQ(rotation_for_facing(std::nan(""), 1.0), 0);
    EXPECT_EQ(rotation_for_facing(0.2, -1.0), 3);
    EXPECT_EQ(rotation_for_facing(1.0, 1.0), 0);
    EXPECT_EQ(rotation_for_facing(-1.0, -1.0), 2);
    EXPECT_EQ(rotation_for_facing(0.0, 2.0), 1);
}

TEST(SchematicModel, FitTurnsEveryCellWithTheRotation) {
    const SchematicPtr corner = get("corner_cover");
    ASSERT_TRUE(corner);
    Terrain flat;
    for (int rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(rotation);
        const FitResult result = fit(corner, flat.fn(), {100, 100}, 200, rotation);
        ASSERT_TRUE(result.placement) << result.reason;
        std::set<Cell> expected;
        for (const SchematicCell& cell : corner->cells()) {
            const Column world = local_to_world({100, 100}, rotation, cell.u, cell.f);
            // Layer 0 rests on the ground at z 200, so it lies at 199 and each further layer is
            // one z less.
            expected.insert({world.first, world.second, 199 - cell.h});
        }
        const std::vector<Cell> got = cells_of(*result.placement);
        EXPECT_EQ(std::set<Cell>(got.begin(), got.end()), expected);
        EXPECT_EQ(result.placement->forward(), forward_of(rotation));
    }
}

TEST(SchematicModel, FitLevelsLowGroundAndRefusesWithReasons) {
    const SchematicPtr wall = get("sandbag_wall");
    // Rotation 0: u runs along +y, so the wall covers columns (100, 98..102).
    Terrain two_low;
    // The ground here is two cells lower, so z 200 and 201 need filling under the wall: 10 blocks
    // plus 2 of foundation cost 12.
    two_low.tops[{100, 102}] = 202;
    FitResult low = fit(wall, two_low.fn(), {100, 100}, 200, 0);
    ASSERT_TRUE(low.placement) << low.reason;
    EXPECT_EQ(low.placement->foundation, (std::set<Cell>{{100, 102, 200}, {100, 102, 201}}));
    EXPECT_EQ(low.placement->cost(), 12);

    Terrain three_low;
    // Two cells of foundation is the deepest fill; a third makes the ground uneven.
    three_low.tops[{100, 102}] = 203;
    EXPECT_EQ(fit(wall, three_low.fn(), {100, 100}, 200, 0).reason, "uneven_ground");

    // One layer up: the layer-0 cell is taken as ground and is no obstruction.
    Terrain bump;
    bump.tops[{100, 102}] = 199;
    FitResult raised = fit(wall, bump.fn(), {100, 100}, 200, 0);
    ASSERT_TRUE(raised.placement) << raised.reason;
    // One of the wall's ten cells is already solid, which leaves nine to place.
    EXPECT_EQ(raised.placement->cost(), 9);

    // Solids within three layers of the ground are terrain tops; above them, obstructions.
    Terrain roofed;
    // z 196 is layer 3, the top of the hut's four layers. The last argument of the second fit lets
    // one obstruction pass, and that cell need not be built: 67 - 1 = 66.
    roofed.extra.insert({100, 100, 196});
    const SchematicPtr hut = get("small_hut");
    EXPECT_EQ(fit(hut, roofed.fn(), {100, 100}, 200, 0).reason, "obstructed");
    EXPECT_EQ(fit(hut, roofed.fn(), {100, 100}, 200, 0, 1).placement->cost(), 66);

    // Around y 1 the wall would span y -1 to 3, and y -1 is off the map.
    EXPECT_EQ(fit(wall, Terrain{}.fn(), {1, 1}, 200, 0).reason, "out_of_map");
    // A deck lies at layer -1, level with the ground, so a ground of 239 puts its cells at z 239.
    const auto deck = std::make_shared<const Schematic>(make_bridge(2));
    EXPECT_EQ(fit(deck, Terrain{}.fn(), {100, 100}, 239, 0).reason, "out_of_build_band");

    // The anchor is on the middle character, a cell that must stay open. The block set at (100,
    // 100, 199) fills exactly that cell.
    const auto door = std::make_shared<const Schematic>(SchematicSpec{
        .name = "door", .layers = {{"#_#"}}, .anchor = {1, 0}, .palette = {{'#', "sand"}}});
    Terrain blocked_door;
    blocked_door.extra.insert({100, 100, 199});
    EXPECT_EQ(fit(door, blocked_door.fn(), {100, 100}, 200, 0).reason, "clearance_blocked");

    // Every layer-0 cell already solid ground: nothing to build.
    Terrain risen;
    // All five columns are one layer higher, so the single row is solid already. That is reported
    // as a refusal, not as a placement of cost 0.
    for (int y = 98; y <= 102; ++y) risen.tops[{100, y}] = 199;
    const Schematic flat_line(SchematicSpec{
        .name = "line", .layers = {{"#####"}}, .anchor = {2, 0}, .palette = {{'#', "sand"}}});
    const auto line = std::make_shared<const Schematic>(flat_line);
    EXPECT_EQ(fit(line, risen.fn(), {100, 100}, 200, 0).reason, "already_built");
}

TEST(SchematicModel, DrawingErrorsNameTheSchematic) {
    struct Case {
        SchematicSpec spec;
        std::string message;
    };
    // Every message starts with the schematic's name, which tells an author which drawing to mend.
    // In the third case the row holds only blank and clearance cells, and a schematic without a
    // block is refused.
    const std::vector<Case> cases{
        {{.name = "a", .layers = {{"#x#"}}}, "a: unknown legend 'x'"},
        {{.name = "b", .layers = {{"#"}}, .palette = {{'#', "pink"}}}, "b: unknown palette 'pink'"},
        {{.name = "c", .layers = {{"..__"}}}, "c: empty schematic"},
        {{.name = "d", .layers = {{"#"}}, .ground_mode = "float"},
         "d: unknown ground mode 'float'"},
    };
    for (const Case& c : cases) {
        try {
            Schematic schematic(c.spec);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const SchematicError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_THROW(structure_placement("x", std::vector<Cell>{}), SchematicError);
}

TEST(SchematicModel, StructurePlacementAnchorsUnderTheLowestCell) {
    // The anchor is the cell under the lowest one, at z 101, so the block itself becomes layer 0.
    // Cells given without a token get "team".
    const Placement single = structure_placement("one", std::vector<Cell>{{10, 20, 100}});
    EXPECT_EQ(single.anchor, (Cell{10, 20, 101}));
    ASSERT_EQ(single.schematic->cells().size(), 1u);
    EXPECT_EQ(single.schematic->cells()[0], (SchematicCell{0, 0, 0, "team"}));
    EXPECT_EQ(single.schematic->ground_mode(), "deck");
    EXPECT_EQ(palette_rgb("wood"), 0x8A5A2Eu);
    // "team" has no fixed colour and gives the same empty result as an unknown name, so a caller
    // can't tell the two apart from this alone.
    EXPECT_EQ(palette_rgb("team"), std::nullopt);
    EXPECT_EQ(palette_rgb("mauve"), std::nullopt);
}

TEST(SchematicCatalogue, EntriesHaveTheirAuthoredShape) {
    struct Row {
        std::string name;
        int blocks, clear, height, radius, footprint, builders;
    };
    // Rows stand in library order, since they are compared by index; a new entry must be added at
    // the same place in both. A bridge has height 0 because its deck lies below layer 0, and it
    // keeps three clear cells above each block: 4 blocks, 12 clear.
    const std::vector<Row> rows{
        {"sandbag_wall", 10, 0, 2, 2, 5, 2},    {"cover_wall", 19, 2, 3, 3, 7, 2},
        {"corner_cover", 14, 0, 2, 2, 7, 2},    {"small_hut", 67, 36, 4, 3, 26, 3},
        {"bunker", 87, 56, 4, 3, 36, 3},        {"pillbox", 65, 38, 4, 3, 26, 3},
        {"vip_shelter", 67, 36, 4, 3, 26, 4},   {"watchtower", 40, 28, 6, 5, 13, 2},
        {"sniper_nest", 24, 19, 3, 2, 10, 2},   {"stairs", 20, 24, 4, 3, 8, 2},
        {"objective_ring", 60, 4, 2, 4, 32, 4}, {"base_ring", 108, 4, 2, 7, 56, 4},
        {"bridge_4", 4, 12, 0, 4, 4, 1},        {"bridge_6", 6, 18, 0, 6, 6, 1},
    };
    ASSERT_EQ(library().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const SchematicPtr& s = library()[i];
        EXPECT_EQ(s->name(), row.name);
        EXPECT_EQ(s->block_count(), row.blocks);
        EXPECT_EQ(static_cast<int>(s->clear().size()), row.clear);
        EXPECT_EQ(s->height(), row.height);
        EXPECT_EQ(s->radius(), row.radius);
        EXPECT_EQ(static_cast<int>(s->footprint().size()), row.footprint);
        EXPECT_EQ(s->max_builders(), row.builders);
    }
    std::map<std::string, int> vip_tokens;
    // The three counts add up to the shelter's 67 blocks.
    for (const SchematicCell& cell : get("vip_shelter")->cells()) ++vip_tokens[cell.token];
    EXPECT_EQ(vip_tokens,
              (std::map<std::string, int>{{"concrete", 27}, {"gold", 15}, {"dark", 25}}));
}

TEST(SchematicCatalogue, EveryEntryIsFaceConnectedInEveryRotation) {
    for (const SchematicPtr& schematic : library()) {
        for (int rotation = 0; rotation < 4; ++rotation) {
            SCOPED_TRACE(schematic->name() + " rotation " + std::to_string(rotation));
            Terrain terrain;
            if (schematic->ground_mode() == "deck") {
                // A chasm where the deck runs, the bank at the anchor column.
                EXPECT_EQ(fit(schematic, terrain.fn(), {200, 200}, 200, rotation).reason,
                          "obstructed");
                for (const SchematicCell& cell : schematic->cells()) {
                    const Column world = local_to_world({200, 200}, rotation, cell.u, cell.f);
                    // The whole column is emptied, not just the deck's cell. The anchor column is
                    // left solid, and the deck hangs from it.
                    terrain.air_columns.insert(world);
                }
            }
            const FitResult result = fit(schematic, terrain.fn(), {200, 200}, 200, rotation);
            ASSERT_TRUE(result.placement) << result.reason;
            // On level ground nothing is reused and nothing has to be filled, so the cost is
            // exactly the drawn blocks.
            EXPECT_EQ(result.placement->cost(), schematic->block_count());
            EXPECT_TRUE(result.placement->foundation.empty());
            EXPECT_TRUE(face_connected(cells_of(*result.placement), terrain.fn()));
        }
    }
}

TEST(SchematicCatalogue, LookupsAndGenerators) {
    // Lookup ignores case but not spaces: "bunker " with a trailing blank is not found.
    ASSERT_TRUE(get("Bunker"));
    EXPECT_EQ(get("BUNKER")->name(), "bunker");
    EXPECT_EQ(get("bunker "), nullptr);
    EXPECT_EQ(get("castle"), nullptr);
    std::vector<std::string> any;
    // Matches come back in library order, so reordering the library changes this list too.
    for (const SchematicPtr& s : by_tag("any")) any.push_back(s->name());
    EXPECT_EQ(any,
              (std::vector<std::string>{"sandbag_wall", "cover_wall", "corner_cover", "small_hut",
                                        "bunker", "pillbox", "watchtower", "sniper_nest"}));
    ASSERT_EQ(by_tag("vip").size(), 1u);
    EXPECT_EQ(by_tag("vip")[0]->name(), "vip_shelter");
    EXPECT_TRUE(by_tag("moat").empty());

    const Schematic one = make_stair(1);
    EXPECT_EQ(one.block_count(), 1);
    EXPECT_EQ(one.clear().size(), 3u);
    EXPECT_EQ(one.name(), "stairs_1x1");
    EXPECT_EQ(make_bridge(1).block_count(), 1);
    EXPECT_EQ(make_bridge(1).cells()[0], (SchematicCell{0, 1, -1, "wood"}));
    // The rim of a 5 by 5 square has 25 - 9 = 16 cells. With the default arguments two of them are
    // left open, hence 14.
    EXPECT_EQ(make_ring(2, 1, "", "sand", false).block_count(), 16);
    EXPECT_EQ(make_ring(2, 1).block_count(), 14);
    struct Refusal {
        std::function<void()> call;
        std::string message;
    };
    // Both stair arguments are limited and share one message. An exception of another type is not
    // caught here and fails the test.
    for (const Refusal& r :
         std::vector<Refusal>{{[] { make_stair(13); }, "stair dimensions out of range"},
                              {[] { make_stair(4, 4); }, "stair dimensions out of range"},
                              {[] { make_bridge(11); }, "bridge length out of range"},
                              {[] { make_ring(9); }, "ring dimensions out of range"}}) {
        try {
            r.call();
            ADD_FAILURE() << r.message;
        } catch (const SchematicError& error) {
            EXPECT_EQ(std::string(error.what()), r.message);
        }
    }
}

TEST(BuildPlanner, LineLengthOutsideTheServerLimitIsRefused) {
    Terrain flat;
    const FitResult wall = fit(get("sandbag_wall"), flat.fn(), {100, 100}, 200, 0);
    ASSERT_TRUE(wall.placement);
    // Lengths are refused by exception, not clamped; 1 and 64 below are the ends of the accepted
    // range.
    for (int line : {0, 65, -3}) {
        PlanOptions options;
        options.max_line = line;
        try {
            plan_build(flat.fn(), *wall.placement, options);
            ADD_FAILURE() << line;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "line length outside the server limit");
        }
    }
    for (int line : {1, 64}) {
        PlanOptions options;
        options.max_line = line;
        const BuildPlan plan = plan_build(flat.fn(), *wall.placement, options);
        EXPECT_TRUE(plan.feasible());
        for (const BuildStep& step : plan.steps)
            EXPECT_LE(static_cast<int>(step.cells.size()), line);
    }
}

TEST(BuildPlanner, OversizedOrFinishedPlacementsAreInfeasible) {
    Terrain flat;
    std::vector<Cell> many;
    // Twenty full rows of 20 plus one cell, all resting on the ground, so it is the number of
    // cells that makes the plan fail. No partial plan is made: all 401 come back as unbuildable,
    // in sorted order.
    for (int i = 0; i < 401; ++i) many.push_back({100 + i % 20, 100 + i / 20, 199});
    const BuildPlan big = plan_build(flat.fn(), structure_placement("big", many));
    EXPECT_TRUE(big.steps.empty());
    EXPECT_EQ(big.unbuildable.size(), 401u);
    EXPECT_TRUE(std::is_sorted(big.unbuildable.begin(), big.unbuildable.end()));
    EXPECT_FALSE(big.feasible());

    // The cell at z 200 is ground already. No steps and nothing unbuildable still means
    // infeasible, so callers must not read that answer as "blocked".
    const BuildPlan built =
        plan_build(flat.fn(), structure_placement("done", std::vector<Cell>{{100, 100, 200}}));
    EXPECT_TRUE(built.steps.empty());
    EXPECT_TRUE(built.unbuildable.empty());
    EXPECT_FALSE(built.feasible());

    // A cell with nothing to rest on can never be planned.
    const BuildPlan floating =
        plan_build(flat.fn(), structure_placement("air", std::vector<Cell>{{100, 100, 150}}));
    EXPECT_FALSE(floating.feasible());
    EXPECT_EQ(floating.unbuildable, (std::vector<Cell>{{100, 100, 150}}));
    EXPECT_EQ(validate_plan(flat.fn(), floating),
              (std::vector<std::string>{"1 planned cells never built"}));
}

TEST(BuildPlanner, CatalogueEntriesPlanIntoSoundSteps) {
    Terrain flat;
    for (const char* name : {"sandbag_wall", "cover_wall", "small_hut", "watchtower", "stairs"}) {
        SCOPED_TRACE(name);
        const FitResult fitted = fit(get(name), flat.fn(), {100, 100}, 200, 1);
        ASSERT_TRUE(fitted.placement) << fitted.reason;
        const BuildPlan plan = plan_build(flat.fn(), *fitted.placement);
        ASSERT_TRUE(plan.feasible()) << plan.unbuildable.size();
        EXPECT_EQ(plan.cost(), fitted.placement->cost());
        // An empty list is the validator's sign of a sound plan; each problem would add a message.
        EXPECT_EQ(validate_plan(flat.fn(), plan), std::vector<std::string>{});
        for (const BuildStep& step : plan.steps) {
            EXPECT_LE(step.cells.size(), static_cast<std::size_t>(MAX_LINE_CELLS));
            ASSERT_TRUE(step.stand);
        }
        // Planning the same placement again must give the same steps in the same order, because
        // sites refer to steps by index.
        EXPECT_EQ(plan_build(flat.fn(), *fitted.placement).steps, plan.steps);
        // Nothing has been built on this terrain yet, so every planned cell is still left.
        EXPECT_EQ(placement_cells_left(flat.fn(), plan), plan.cost());
    }
}

TEST(BuildPlanner, RunsAreStraightOneTokenAndNeverMixFoundation) {
    Terrain flat;
    std::vector<Cell> row;
    for (int x = 100; x < 110; ++x) row.push_back({x, 100, 199});
    const BuildPlan ten = plan_build(flat.fn(), structure_placement("row", row));
    ASSERT_TRUE(ten.feasible());
    ASSERT_FALSE(ten.steps.empty());
    // With default options a run stops at eight cells, and the other two go to further steps.
    EXPECT_EQ(ten.steps[0].cells.size(), 8u);
    EXPECT_EQ(ten.lines().size() + ten.singles().size(), ten.steps.size());

    // The cells are neighbours in a straight line, but a step carries one token, so they become
    // two singles and no line.
    std::vector<std::pair<Cell, std::string>> two{{{100, 100, 199}, "sand"},
                                                  {{101, 100, 199}, "wood"}};
    const BuildPlan mixed = plan_build(flat.fn(), structure_placement("two", two));
    ASSERT_EQ(mixed.steps.size(), 2u);
    EXPECT_EQ(mixed.singles().size(), 2u);
    EXPECT_EQ(mixed.line_cells(), 0);
}

TEST(BuildPlanner, GeometryHelpers) {
    Terrain flat;
    EXPECT_DOUBLE_EQ(plan_mix({}), 0.769);
    EXPECT_DOUBLE_EQ(plan_mix({0}), 0.163);
    EXPECT_DOUBLE_EQ(plan_mix({1, 2, 3}), 0.759);
    // Supports 30 and 28: a half goes to the even integer.
    Terrain low{30};
    // Adding 2.25 to the body's z gives a support of 29.5, which goes to 30. The next case gives
    // 28.5 and goes to 28, where rounding halves up would give 29.
    EXPECT_EQ(node_for_position(low.fn(), {5.5, 5.5, 29.5 - 2.25}), (Node{5, 5, 30}));
    Terrain lower{28};
    EXPECT_EQ(node_for_position(lower.fn(), {5.5, 5.5, 28.5 - 2.25}), (Node{5, 5, 28}));
    // A ray that starts inside its target cell is clear.
    EXPECT_TRUE(ray_clear(flat.fn(), {3.2, 3.2, 3.2}, {3, 3, 3}));
    Terrain wall;
    wall.extra.insert({12, 10, 150});
    // The ray runs along x from 10 to 14 and meets the solid cell at x 12. Naming that cell in the
    // ignore set opens the way.
    EXPECT_FALSE(ray_clear(wall.fn(), {10.5, 10.5, 150.5}, {14, 10, 150}));
    const std::set<Cell> ignored{{12, 10, 150}};
    EXPECT_TRUE(ray_clear(wall.fn(), {10.5, 10.5, 150.5}, {14, 10, 150}, &ignored));
    // Nothing solid lies between the two points at z 150; 90 columns is simply beyond the ray's
    // reach.
    EXPECT_FALSE(ray_clear(flat.fn(), {10.5, 10.5, 150.5}, {100, 10, 150}));
    const Region region{90, 110, 90, 110, 190, 203};
    // A path leaves out its starting node, so staying put is an empty path and two columns away is
    // two nodes.
    EXPECT_TRUE(walk_path(flat.fn(), region, {100, 100, 200}, {100, 100, 200}).empty());
    EXPECT_EQ(walk_path(flat.fn(), region, {100, 100, 200}, {102, 100, 200}).size(), 2u);
    // x 90 is the region's edge, so this node counts as out at once, even hanging in the air. The
    // next one starts in the middle and has to walk there.
    EXPECT_TRUE(escapes(flat.fn(), region, {90, 100, 150}));
    EXPECT_TRUE(escapes(flat.fn(), region, {100, 100, 200}));
}

}  // namespace
}  // namespace kelvarn::bots::schematics

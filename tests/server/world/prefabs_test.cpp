// The prefab module: the registry over real folders of KV6 files written by the test fixture,
// the exact rotations and colour blend, expansion, and the placement predicates.

#include "server/world/prefabs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/players/player.h"
#include "shared/errors.h"
#include "shared/retail_enums.h"
#include "support/flat_server.h"
#include "support/kv6_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::prefabs {
namespace {

using test::Kv6Voxel;

// Listed in a different order from the one the file stores, with negative offsets and a colour per
// voxel, so that a mix-up of order, sign or colour shows.
const std::vector<Kv6Voxel> THREE{
    {0, 0, 0, 10, 20, 30}, {1, -1, 0, 40, 50, 60}, {0, 0, -2, 1, 2, 3}};

TEST(PrefabRegistry, AFixtureModelLoadsWithItsOwnOffsetsAndColours) {
    test::TempDir dir;
    test::write_kv6(dir / "wall.kv6", THREE);
    PrefabRegistry registry({dir.path()});
    const ModelPtr model = registry.get("wall");
    ASSERT_NE(model, nullptr);
    // File order: x slices, then y columns, then ascending z.
    const std::vector<vrnlib::Kv6Point> expected{
        {0, 0, -2, 1, 2, 3}, {0, 0, 0, 10, 20, 30}, {1, -1, 0, 40, 50, 60}};
    EXPECT_EQ(model->get_points(), expected);
    // Compares the pointers, not the contents: the second call must hand out the same model
    // object.
    EXPECT_EQ(registry.get("wall"), model) << "loaded once, then cached";
}

TEST(PrefabRegistry, NamesMatchInAnyCaseAndTheFirstFolderWins) {
    // The models have one, two and three voxels, so the point count tells which file was loaded.
    test::TempDir first, second;
    test::write_kv6(first / "Fort_Wall.KV6", test::kv6_box(1, 1, 1));
    test::write_kv6(second / "fort_wall.kv6", test::kv6_box(2, 1, 1));
    test::write_kv6(second / "tower.Kv6", test::kv6_box(3, 1, 1));
    test::write_kv6(second / "notes.txt", test::kv6_box(1, 1, 1));
    // A folder that doesn't exist must be passed over without hiding the folders after it.
    PrefabRegistry registry({first.path(), "/no/such/prefab/folder", second.path()});
    for (const char* name : {"fort_wall", "FORT_WALL", "Fort_Wall"}) {
        const ModelPtr model = registry.get(name);
        ASSERT_NE(model, nullptr) << name;
        EXPECT_EQ(model->get_points().size(), 1u) << name;
    }
    ASSERT_NE(registry.get("TOWER"), nullptr);
    EXPECT_EQ(registry.get("tower")->get_points().size(), 3u);
    // The file holds valid model data under another extension, so it is the extension that
    // excludes it.
    EXPECT_EQ(registry.get("notes"), nullptr);
}

TEST(PrefabRegistry, MissingAndBrokenModelsAreRememberedUntilReconfigured) {
    test::TempDir dir;
    dir.write("broken.kv6", "Kvxl but nothing after it");
    test::LogCapture logs;
    configure_prefab_search_dirs({dir.path()});
    // Keeps the first registry alive across the later reconfiguration, so that the two can be told
    // apart.
    const auto registry = get_registry();
    EXPECT_EQ(registry->get("broken"), nullptr);
    EXPECT_EQ(registry->get("late"), nullptr);
    // Files added later are not seen by this registry, nor is the broken file read again.
    test::write_kv6(dir / "late.kv6", test::kv6_box(1, 1, 1));
    test::write_kv6(dir / "broken.kv6", test::kv6_box(1, 1, 1));
    EXPECT_EQ(registry->get("late"), nullptr);
    // Asked in another case than before, so the remembered failure must be found regardless of
    // case as well.
    EXPECT_EQ(registry->get("BROKEN"), nullptr);

    // The folder is the same, yet configuring it again replaces the registry and with it the
    // remembered failures. This is how files added later become visible.
    configure_prefab_search_dirs({dir.path()});
    EXPECT_NE(get_registry(), registry);
    EXPECT_NE(get_registry()->get("late"), nullptr);
    EXPECT_NE(get_registry()->get("broken"), nullptr);

    // Each message appears once although every name was asked for twice before the
    // reconfiguration. The broken file yields two messages, one for the failed load and one for
    // the model that is therefore missing.
    EXPECT_EQ(logs.count("Prefab load FAILED: " + (dir / "broken.kv6").string()), 1u);
    EXPECT_EQ(logs.count("Prefab model not found: broken (searched " + dir.path().string()), 1u);
    EXPECT_EQ(logs.count("Prefab model not found: late"), 1u);
    EXPECT_EQ(logs.count("Prefab loaded: late (1 blocks) from " + dir.path().string()), 1u);
}

TEST(PrefabRegistry, ConfiguringNeedsAFolder) {
    try {
        configure_prefab_search_dirs({});
        FAIL() << "accepted no folder";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "at least one prefab search directory is required");
    }
}

TEST(PrefabRotation, QuarterTurnsAreExact) {
    struct Case {
        // Angles count quarter turns and wrap, so 4 equals 0 and -1 turns the other way.
        PrefabCell offset;
        int yaw, pitch, roll;
        PrefabCell expected;
    };
    const std::vector<Case> cases{
        {{1, 0, 0}, 1, 0, 0, {0, -1, 0}},  {{1, 0, 0}, -1, 0, 0, {0, 1, 0}},
        {{1, 0, 0}, 4, 0, 0, {1, 0, 0}},   {{1, 2, 3}, 0, 0, 1, {-3, 2, 1}},
        {{1, 2, 3}, 0, 1, 1, {-3, 1, -2}}, {{1, 2, 3}, 1, 1, 1, {1, 3, -2}},
        {{1, 2, 3}, 2, 0, 0, {-1, -2, 3}}, {{1, 2, 3}, 0, 2, 0, {1, -2, -3}},
    };
    // The order is roll about y, pitch about x, then yaw about z. With one turn each, (1, 2, 3)
    // becomes (-3, 2, 1), then (-3, 1, -2), then (1, 3, -2); any change of order would break the
    // combined cases.
    for (const Case& c : cases) {
        EXPECT_EQ(rotate_point(c.offset[0], c.offset[1], c.offset[2], c.yaw, c.pitch, c.roll),
                  c.expected)
            << c.yaw << " " << c.pitch << " " << c.roll;
    }
    EXPECT_EQ(rotate_z_axis(1, 2, 3, 1), (PrefabCell{2, -1, 3}));
    EXPECT_EQ(rotate_x_axis(1, 2, 3, 1), (PrefabCell{1, 3, -2}));
    EXPECT_EQ(rotate_y_axis(1, 2, 3, 1), (PrefabCell{-3, 2, 1}));
    // Truncation goes towards zero: -1.9 gives -1, where rounding down would give -2.
    EXPECT_EQ(rotate_point(1.9, -1.9, 0.5, 0, 0, 0), (PrefabCell{1, -1, 0})) << "truncated";
}

TEST(PrefabColours, TheBlendTruncatesEachChannel) {
    // Half of 255 is 127.5, which becomes 127. In the next line the weight belongs to the first
    // colour: 0.25 * 255 = 63.75 becomes 63.
    EXPECT_EQ(blend_color({255, 0, 0}, {0, 0, 255}), (PrefabColor{127, 0, 127}));
    EXPECT_EQ(blend_color({255, 255, 255}, {0, 0, 0}, 0.25), (PrefabColor{63, 63, 63}));
    EXPECT_EQ(blend_color({10, 20, 30}, {10, 20, 30}), (PrefabColor{10, 20, 30}));
}

TEST(PrefabExpansion, CellsFollowTheModelAroundTheTruncatedAnchor) {
    test::TempDir dir;
    test::write_kv6(dir / "three.kv6", THREE);
    PrefabRegistry registry({dir.path()});
    const ModelPtr model = registry.get("three");
    ASSERT_NE(model, nullptr);

    // The anchor truncates to (100, 50, 60). One yaw turn maps (x, y) to (y, -x), so the voxel at
    // (1, -1, 0) moves to (-1, -1, 0) and lands on (99, 49, 60).
    const auto own = expand_prefab(*model, {100.9, 50.2, 60.7}, 1, 0, 0);
    const std::vector<ExpandedCell> expected_own{
        {{100, 50, 58}, {1, 2, 3}}, {{100, 50, 60}, {10, 20, 30}}, {{99, 49, 60}, {40, 50, 60}}};
    EXPECT_EQ(own, expected_own);

    const auto blended = expand_prefab(*model, {0, 0, 0}, 0, 0, 0, PrefabColor{255, 0, 0});
    ASSERT_EQ(blended.size(), 3u);
    // The first cell has the colour (1, 2, 3): blended with (255, 0, 0) that gives 128, 1 and 1.5,
    // and the last is cut to 1.
    EXPECT_EQ(blended[0].color, (PrefabColor{128, 1, 1}));
    EXPECT_EQ(blended[2].color, (PrefabColor{147, 25, 30}));
    // Nothing is filtered: an anchor outside the map keeps every cell.
    EXPECT_EQ(expand_prefab(*model, {-5, 600, 300}, 0, 0, 0).size(), 3u);
    // A NaN can't be truncated to a cell, so the result is empty, while finite anchors outside the
    // map are left for the caller to judge.
    EXPECT_TRUE(expand_prefab(*model, {std::nan(""), 0, 0}, 0, 0, 0).empty());
}

class PrefabPredicates : public test::FlatServerTest {};

TEST_F(PrefabPredicates, BodiesOccupyTwentySevenCellsFromTheHeadDown) {
    PlayerPtr player = add_player(0, retail::TEAM1);
    // Truncates to (10, 20, 30). The body reaches one cell to each side in x and y and covers
    // three layers downwards, hence 3 * 3 * 3 = 27 cells.
    player->spawn(10.9, 20.1, 30.5);
    const auto cells = occupied_cells(*player);
    ASSERT_EQ(cells.size(), 27u);
    for (const PrefabCell& c : cells) {
        EXPECT_GE(c[0], 9);
        EXPECT_LE(c[0], 11);
        EXPECT_GE(c[1], 19);
        EXPECT_LE(c[1], 21);
        EXPECT_GE(c[2], 30);
        EXPECT_LE(c[2], 32);
    }
    const std::vector<PlayerPtr> players{player};
    // A corner cell of the lowest body layer, 32; the same column one layer further down must be
    // free.
    const std::vector<PrefabCell> feet{{11, 21, 32}};
    const std::vector<PrefabCell> below{{11, 21, 33}};
    // The explicit span selects the overload for plain cells; the expanded cells below go through
    // the other one.
    EXPECT_TRUE(collides_with_player(std::span<const PrefabCell>(feet), players));
    EXPECT_FALSE(collides_with_player(std::span<const PrefabCell>(below), players));
    const std::vector<ExpandedCell> head{{{9, 19, 30}, {0, 0, 0}}};
    EXPECT_TRUE(collides_with_player(head, players));
    player->alive = false;
    EXPECT_FALSE(collides_with_player(head, players)) << "the dead occupy nothing";
}

TEST_F(PrefabPredicates, ContactNeedsASolidFaceNeighbour) {
    const int ground = world::FLAT_MAP_GROUND_Z;
    const auto touches = [&](PrefabCell c) {
        const std::vector<ExpandedCell> cells{{c, {0, 0, 0}}};
        return touches_world(world(), cells);
    };
    // The cell has the ground right beneath it, while one layer higher there is a gap. Only the
    // six face neighbours count.
    EXPECT_TRUE(touches({200, 200, ground - 1}));
    EXPECT_FALSE(touches({200, 200, ground - 2}));
    EXPECT_FALSE(touches({-5, 200, ground - 1})) << "outside the map nothing is solid";
    // The cell itself is outside the map, but its neighbour at x 0 is solid ground. Contact alone
    // therefore doesn't prove that a cell is inside the map.
    EXPECT_TRUE(touches({-1, 200, ground})) << "beside the map's edge column";
    // Without cells there is nothing to touch, so an empty prefab has no contact.
    EXPECT_FALSE(touches_world(world(), std::vector<ExpandedCell>{}));
}

TEST_F(PrefabPredicates, ClassesCarryTheirListsAndSelectionsAddNames) {
    const auto soldier = allowed_prefabs_for_class(retail::CLASS_SOLDIER);
    EXPECT_TRUE(soldier.contains("prefab_fort_wall"));
    EXPECT_TRUE(soldier.contains("prefab_ultrabarrier"));
    EXPECT_FALSE(soldier.contains("prefab_zombiehand"));
    EXPECT_TRUE(allowed_prefabs_for_class(retail::CLASS_ZOMBIE).contains("prefab_zombiehand"));
    EXPECT_TRUE(allowed_prefabs_for_class(retail::CLASS_CLASSIC_SOLDIER).empty());
    // An unknown class id gives an empty list instead of an error.
    EXPECT_TRUE(allowed_prefabs_for_class(99).empty());

    PlayerPtr player = add_player(1, retail::TEAM1);
    player->set_class_id(retail::CLASS_SOLDIER);
    EXPECT_TRUE(prefab_allowed(*player, "PREFAB_FORT_WALL"));
    EXPECT_FALSE(prefab_allowed(*player, "prefab_london_taxi"));
    // The selection adds to the class list, and case is ignored on both sides: the stored name and
    // the requested one are spelled differently.
    player->prefabs = {"Prefab_London_Taxi"};
    EXPECT_TRUE(prefab_allowed(*player, "prefab_london_TAXI"));
}

}  // namespace
}  // namespace kelvarn::prefabs

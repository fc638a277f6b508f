/*
 * Checks the fixed prefab table, with its block counts and the purposes a prefab suits, and then
 * the loader that turns model files into geometry. The loader tests write small models into a
 * temporary directory and point the prefab search there, so they depend on no installed assets.
 */
#include "server/bots/construction/prefab_policy.h"

#include <gtest/gtest.h>

#include "server/world/prefabs.h"
#include "support/kv6_fixture.h"
#include "support/temp_dir.h"

namespace kelvarn::bots {
namespace {

TEST(PrefabPolicy, CountsAndPurposesComeFromTheTable) {
    // Lookups ignore case, and an unknown name gives no count rather than zero.
    EXPECT_EQ(bot_prefab_block_count("PREFAB_LADDER"), 20);
    EXPECT_EQ(bot_prefab_block_count("prefab_castle"), std::nullopt);
    struct Case {
        std::string name;
        std::string purpose;
        bool suitable;
    };
    // Suitability depends on the pair: the tower suits climbing but not cover, and "anything"
    // accepts the tube yet refuses the tower. An unknown prefab suits no purpose asked here.
    for (const Case& c : std::vector<Case>{{"prefab_supertower", "cover", false},
                                           {"prefab_supertower", "climb", true},
                                           {"prefab_superbridge", "traversal", true},
                                           {"prefab_superbridge", "variety", false},
                                           {"prefab_superbridge", "cover", false},
                                           {"prefab_safety_tube", "anything", true},
                                           {"prefab_supertower", "anything", false},
                                           {"prefab_castle", "traversal", false}}) {
        SCOPED_TRACE(c.name + " " + c.purpose);
        EXPECT_EQ(bot_prefab_is_suitable(c.name, c.purpose), c.suitable);
    }
    EXPECT_TRUE(is_zombie_prefab("Prefab_ZombieHand"));
    // One letter short of the zombie prefix, so a near match must not count.
    EXPECT_FALSE(is_zombie_prefab("prefab_zombi"));
    EXPECT_EQ(BOT_PREFAB_BLOCK_COUNTS().size(), 20u);
    EXPECT_EQ(bot_prefab_names().front(), "prefab_caltrop");
}

class PrefabGeometryLoad : public ::testing::Test {
  protected:
    // The search directories outlive a single test, so TearDown puts the default back; otherwise
    // later tests would still search this fixture's directory.
    void SetUp() override { prefabs::configure_prefab_search_dirs({dir_.path()}); }
    void TearDown() override {
        prefabs::configure_prefab_search_dirs({std::filesystem::path(prefabs::PREFAB_SEARCH_DIRS)});
    }
    test::TempDir dir_;
};

TEST_F(PrefabGeometryLoad, TurnsSmallModelsAndSkipsTheRest) {
    test::write_kv6(dir_.path() / "prefab_ladder.kv6", {{1, 2, 3}, {0, 0, 0}});
    test::write_kv6(dir_.path() / "prefab_superbridge.kv6", test::kv6_box(16, 4, 4));  // 256
    // 257 cells, one more than the bridge above, which still loads.
    test::write_kv6(dir_.path() / "prefab_superdome.kv6", test::kv6_box(257, 1, 1));
    // Five names give two models: the two spellings of the ladder merge into one, while the
    // oversized dome and the missing file are left out without failing the rest.
    const auto geometry =
        load_bot_prefab_geometry({"PREFAB_LADDER", "prefab_ladder", "prefab_superdome",
                                  "prefab_missing", "prefab_superbridge"});
    ASSERT_EQ(geometry.size(), 2u);
    const PrefabGeometry& ladder = geometry[0];
    EXPECT_EQ(ladder.name, "prefab_ladder");
    EXPECT_EQ(ladder.block_count, 2);
    // The reader gives points in x, then y, then z order: (0, 0, 0) first.
    ASSERT_EQ(ladder.cells_by_yaw[1].size(), 2u);
    EXPECT_EQ(ladder.cells_by_yaw[0][1], (VoxelCoordinate{1, 2, 3}));
    EXPECT_EQ(ladder.cells_by_yaw[1][1], (VoxelCoordinate{2, -1, 3}));
    EXPECT_EQ(ladder.cells_by_yaw[2][1], (VoxelCoordinate{-1, -2, 3}));
    EXPECT_EQ(ladder.cells_by_yaw[3][1], (VoxelCoordinate{-2, 1, 3}));
    // Yaw 1 holds (0, 0, 0) and (2, -1, 3), so the low corner takes its y from the second cell and
    // the high corner from the first.
    EXPECT_EQ(ladder.bounds_by_yaw[1],
              (std::pair{VoxelCoordinate{0, -1, 0}, VoxelCoordinate{2, 0, 3}}));
    EXPECT_EQ(ladder.cells, ladder.cells_by_yaw[0]);
    EXPECT_EQ(geometry[1].name, "prefab_superbridge");
    EXPECT_EQ(geometry[1].block_count, 256);

    // Only the first twenty names are considered, duplicates included.
    std::vector<std::string> names(20, "prefab_missing");
    // The ladder is the 21st name and its file exists, so an empty result can only come from the
    // cut at twenty.
    names.push_back("prefab_ladder");
    EXPECT_TRUE(load_bot_prefab_geometry(names).empty());
}

}  // namespace
}  // namespace kelvarn::bots

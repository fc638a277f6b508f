#include "server/bots/construction/project_sites.h"

#include <gtest/gtest.h>

#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

constexpr int GROUND = 200;

Vector3 body(double x, double y, int support = GROUND) {
    return {x + 0.5, y + 0.5, support - 2.25};
}

class ProjectSites : public ::testing::Test {
  protected:
    // Flat ground, with the columns that `top` names raised or lowered.
    void load(const std::function<int(int, int)>& top) {
        test::VxlWriter writer(512, 240);
        writer.heightmap(top, 0xFF405060u);
        writer.fill_column(511, 511, 239, 0xFF405060u);
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto bytes = writer.bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        world.load(snapshot);
    }
    void SetUp() override {
        load([](int, int) { return GROUND; });
    }

    PlayerSnapshot bot_at(Vector3 at) const {
        PlayerSnapshot p;
        p.player_id = 1;
        p.alive = p.spawned = p.grounded = true;
        p.position = at;
        p.eye = {at.x, at.y, at.z - 0.5};
        p.blocks = 40;
        p.loadout = {retail::BLOCK_TOOL, retail::SNIPER_TOOL};
        return p;
    }

    nav::SimpleVoxelWorld world;
};

TEST_F(ProjectSites, TheRefugeRingNeedsTwoLayersInEveryColumnOfFlatGround) {
    const auto needs = rampart_cells(world, body(100, 100));
    ASSERT_EQ(needs.size(), 32u);
    EXPECT_EQ(needs.front().first, (schematics::Column{96, 96}));
    EXPECT_EQ(needs.front().second, (std::vector<int>{199, 198}));
    EXPECT_EQ(needs.back().first, (schematics::Column{96, 97}));

    const auto segment =
        find_rampart_segment(world, bot_at(body(100, 100)), body(100, 100), {}, {});
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->kind, "rampart");
    EXPECT_EQ(segment->cells.size(), 9u);
    for (const Cell& cell : segment->cells) EXPECT_EQ(cell[2], 199);
    EXPECT_EQ(segment->support_cells.front()[2], 200);

    // Stock limits the run.
    PlayerSnapshot poor = bot_at(body(100, 100));
    poor.blocks = 4;
    EXPECT_EQ(find_rampart_segment(world, poor, body(100, 100), {}, {})->cells.size(), 4u);
}

TEST_F(ProjectSites, FindersRefuseIneligibleBotsAndCrowds) {
    const PlayerSnapshot bot = bot_at(body(100, 100));
    const Positions crowd(33, body(120, 120));
    EXPECT_FALSE(find_decorative_site(world, bot, crowd, {}));
    EXPECT_FALSE(find_sniper_outpost(world, bot, body(140, 100), crowd, {}));
    EXPECT_FALSE(find_rampart_segment(world, bot, body(100, 100), crowd, {}));
    PlayerSnapshot airborne = bot;
    airborne.grounded = false;
    EXPECT_FALSE(find_decorative_site(world, airborne, {}, {}));
    EXPECT_FALSE(find_sniper_outpost(world, airborne, body(140, 100), {}, {}));

    const auto decoration = find_decorative_site(world, bot, {}, {});
    ASSERT_TRUE(decoration);
    EXPECT_EQ(decoration->cells, (std::vector<Cell>{{103, 103, 199}}));
    const auto reserved = find_decorative_site(world, bot, {}, {{103, 103, 199}});
    ASSERT_TRUE(reserved);
    EXPECT_EQ(reserved->cells, (std::vector<Cell>{{103, 97, 199}}));

    const auto outpost = find_sniper_outpost(world, bot, body(140, 100), {}, {});
    ASSERT_TRUE(outpost);
    EXPECT_EQ(outpost->kind, "outpost");
    EXPECT_GE(outpost->exits.size(), 2u);
}

TEST_F(ProjectSites, AFlatWalkNeverStepsUp) {
    // One raised column on each of the two walks to the first diagonal spot blocks both.
    load([](int x, int y) {
        return (x == 103 && y == 101) || (x == 101 && y == 103) ? GROUND - 1 : GROUND;
    });
    const PlayerSnapshot bot = bot_at(body(100, 100));
    const auto site = find_decorative_site(world, bot, {}, {});
    ASSERT_TRUE(site);
    EXPECT_EQ(site->cells.front(), (Cell{103, 97, 199}));
}

}  // namespace
}  // namespace kelvarn::bots

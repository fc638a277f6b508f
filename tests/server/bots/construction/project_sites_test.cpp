#include "server/bots/construction/project_sites.h"

#include <gtest/gtest.h>

#include "prefab_fixture.h"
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
    // Flat ground, with the columns that `top` names raised or lowered and `extra`'s cells.
    void load(const std::function<int(int, int)>& top,
              const std::function<void(test::VxlWriter&)>& extra = {}) {
        test::VxlWriter writer(512, 240);
        writer.heightmap(top, 0xFF405060u);
        if (extra) extra(writer);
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

// Prefab cover: 12 placements are tried at most, a placement column rounds half to even, and a
// column under an overhang is never built on.
TEST_F(ProjectSites, PrefabCoverTriesTwelvePlacementsRoundsHalvesToEvenAndNeedsOpenSky) {
    // A column ten tall: its anchor lies out of reach in every turn, so each try fails.
    std::vector<VoxelCoordinate> column;
    for (int z = 0; z < 10; ++z) column.push_back({0, 0, z});
    std::map<std::string, PrefabGeometry> shapes;
    for (const char* name : {"tall_a", "tall_b"}) shapes[name] = test::turned_prefab(name, column);
    shapes["prefab_small_wall"] = test::small_wall();
    PlayerSnapshot bot = bot_at(body(100, 100));
    bot.loadout.push_back(retail::PREFAB_TOOL);
    const Vector3 lane = body(140, 100);
    struct Case {
        std::vector<std::string> prefabs;
        bool found;
        const char* why;
    };
    const Case cases[] = {
        {{"Prefab_Small_Wall"}, true, "the wall alone"},
        {{"tall_a", "Prefab_Small_Wall"}, true, "eight failed tries leave four for the wall"},
        {{"tall_a", "tall_b", "Prefab_Small_Wall"},
         false,
         "sixteen tries: the wall is never tried"},
        {{"unknown", "unknown2", "Prefab_Small_Wall"}, true, "names without a model cost no try"},
    };
    for (const Case& c : cases) {
        bot.prefabs = c.prefabs;
        const auto site = find_prefab_cover(world, bot, lane, &shapes, false, {}, {});
        ASSERT_EQ(site.has_value(), c.found) << c.why;
        if (!site) continue;
        EXPECT_EQ(site->prefab_name, "prefab_small_wall") << c.why;
        EXPECT_EQ(site->cells.size(), 6u);
        // The first turn on the first side: the placement centre lies 2 ahead of the bot and 4 to
        // its side, (102.5, 96.5); less the wall's half-length of 1 it is (101.5, 96.5), half a
        // column off the grid on both axes, taken to the even neighbours 102 and 96. The anchor
        // stands on the ground under the wall's two layers.
        EXPECT_EQ(site->position, (Vector3{102.0, 96.0, GROUND - 2.0})) << c.why;
        EXPECT_EQ(site->cells.front(), (Cell{102, 96, GROUND - 2})) << c.why;
    }

    // An overhang over every column beside the bot: no placement is open to the sky.
    load([](int, int) { return GROUND; },
         [](test::VxlWriter& roofed) {
             for (int x = 90; x <= 110; ++x)
                 for (int y = 90; y <= 110; ++y)
                     if (x != 100 || y != 100) roofed.set(x, y, 150, 0xFF405060u);
         });
    bot.prefabs = {"Prefab_Small_Wall"};
    EXPECT_FALSE(find_prefab_cover(world, bot, lane, &shapes, false, {}, {}));
}

// A floor of one cell over one column of water takes the heading's main axis; it needs a block
// in stock.
TEST_F(ProjectSites, AOneCellBridgeRunsAlongTheHeadingsMainAxis) {
    struct Case {
        bool across_x;  // the water column runs across x (at x 100) or across y (at y 100)
        Vector3 from, goal;
        Cell cell, support;
        double landing_x, landing_y;
    };
    const Case cases[] = {
        {true, body(99, 60), body(110, 62), {100, 60, GROUND}, {99, 60, GROUND}, 101.5, 60.5},
        {false, body(60, 99), body(62, 110), {60, 100, GROUND}, {60, 99, GROUND}, 60.5, 101.5},
    };
    for (const Case& c : cases) {
        load([&](int x, int y) { return (c.across_x ? x : y) == 100 ? 239 : GROUND; });
        PlayerSnapshot bot = bot_at(c.from);
        const auto site = find_bridge_project(world, bot, c.goal, {});
        ASSERT_TRUE(site) << c.across_x;
        EXPECT_EQ(site->cells, (std::vector<Cell>{c.cell}));
        EXPECT_EQ(site->required_blocks, 1);
        EXPECT_EQ(site->support_cells, (std::vector<Cell>{c.support}));
        ASSERT_TRUE(site->landing);
        EXPECT_DOUBLE_EQ(site->landing->x, c.landing_x);
        EXPECT_DOUBLE_EQ(site->landing->y, c.landing_y);
        EXPECT_FALSE(find_bridge_project(world, bot, c.goal, {c.cell})) << "a reserved cell";
        bot.blocks = 0;
        EXPECT_FALSE(find_bridge_project(world, bot, c.goal, {})) << "no block in stock";
    }
}

// A breach looks at most six columns toward the lane and needs an open one among them to come
// out in: a wall of five columns is planned, one of six is not.
TEST_F(ProjectSites, ABreachReachesThroughAThinWallButNotPastSixColumns) {
    struct Case {
        int thickness;
        bool found;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{5, true}, Case{6, false}}) {
        load([&](int x, int) { return x >= 101 && x < 101 + c.thickness ? GROUND - 3 : GROUND; });
        PlayerSnapshot bot = bot_at(body(100, 100));
        bot.loadout.push_back(retail::SPADE_TOOL);
        const auto site = find_breach_project(world, bot, body(140, 100), {});
        ASSERT_EQ(site.has_value(), c.found) << c.thickness;
        if (!site) continue;
        EXPECT_EQ(site->kind, "breach");
        EXPECT_GE(site->cells.size(), static_cast<std::size_t>(3 * c.thickness));
        EXPECT_LE(site->cells.size(), 64u);
        EXPECT_GT(site->estimated_seconds, 0.0);
        EXPECT_LE(site->estimated_seconds, 8.0);
        ASSERT_TRUE(site->landing);
        EXPECT_DOUBLE_EQ(site->landing->x, 101.5 + c.thickness) << "the first open column";
    }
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

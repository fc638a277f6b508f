/*
 * Checks how the world's block ledger accumulates damage, shades and records hit cells, and finds
 * the pieces left hanging when cells go. The damage tests hit cells of a flat map and read the
 * outcome back both from the call's result and from the row builders. The collapse tests build a
 * structure, remove a cell with `destroy_blocks`, and pass the removed cells to
 * `find_unsupported_chunks`, which must run after the removal. z grows downward: the ground
 * surface is at z 62, so a smaller z is higher up.
 */
#include <set>

#include <gtest/gtest.h>

#include "server/data/colour.h"
#include "world_fixture.h"

namespace kelvarn::world {
namespace {

class BlockLedgerTest : public test_support::WorldFixture {
  protected:
    // A fatal assertion here makes gtest skip the test body, so no test runs on a missing map.
    void SetUp() override { ASSERT_TRUE(world->load_map("flat-please")); }
    // Every cell of the cube [x0, x0 + n) x [y0, y0 + n) x [z0, z0 + n).
    std::vector<Cell> cube(int x0, int y0, int z0, int n) {
        std::vector<Cell> cells;
        for (int x = x0; x < x0 + n; ++x)
            for (int y = y0; y < y0 + n; ++y)
                for (int z = z0; z < z0 + n; ++z) cells.push_back({x, y, z});
        return cells;
    }
    void build(const std::vector<Cell>& cells) {
        for (const Cell& c : cells) world->set_block(c.x, c.y, c.z, true, 0x808080);
    }
};

TEST_F(BlockLedgerTest, ThresholdsFollowTheHealthRule) {
    config.game_rules.apply({{"RULE_BLOCK_HEALTH", 2.0}});
    EXPECT_DOUBLE_EQ(world->block_health_scale(), 2.0);
    // Default health 5.0 times scale 2.0 gives a threshold of 10.0: a total of 9.75 holds, and the
    // next 0.25 reaches it exactly, which already breaks the cell.
    EXPECT_EQ(world->apply_block_damage(1, 1, 62, 9.75).destroyed, false);
    const auto broke = world->apply_block_damage(1, 1, 62, 0.25);
    EXPECT_TRUE(broke.destroyed);
    EXPECT_DOUBLE_EQ(broke.total, 10.0);
    EXPECT_FALSE(world->get_solid(1, 1, 62));
    // A cell's own health is scaled too: 9.0 * 2.0 = 18.0, reached by 17.5 + 0.5. Breaking the
    // cell also drops its health record.
    world->set_block(2, 2, 61, true, 0xFF0000, 9.0);
    EXPECT_FALSE(world->apply_block_damage(2, 2, 61, 17.5).destroyed);
    EXPECT_TRUE(world->apply_block_damage(2, 2, 61, 0.5).destroyed);
    EXPECT_FALSE(world->block_health().contains({2, 2, 61}));
}

TEST_F(BlockLedgerTest, RefusedDamage) {
    world->apply_block_damage(3, 3, 62, 1.0);
    const auto before = world->block_damage().size();
    // NaN needs its own case because it compares false with everything, so a plain `d <= 0` test
    // would let it through. The cell already holds 1.0 damage, so a total of 0.0 marks a refusal,
    // not the running sum.
    for (double d : {0.0, -1.0, std::nan("")}) {
        const auto r = world->apply_block_damage(3, 3, 62, d);
        EXPECT_EQ(r.total, 0.0);
        EXPECT_FALSE(r.destroyed);
    }
    EXPECT_EQ(world->apply_block_damage(3, 3, 239, 1.0).total, 0.0);
    EXPECT_EQ(world->apply_block_damage(3, 3, 30, 1.0).total, 0.0);  // air
    EXPECT_EQ(world->block_damage().size(), before);
}

TEST_F(BlockLedgerTest, ShadeRowsAfterRepeatedHits) {
    world->set_block(4, 4, 61, true, 0xFF0000);  // explicit red map-owned colour
    world->apply_block_damage(4, 4, 61, 1.0);
    EXPECT_TRUE(world->block_shade_rows().empty());
    world->apply_block_damage(4, 4, 61, 1.0);
    // The packed value keeps the undamaged colour above bit 24 and the dimmed one in the low 24
    // bits. Dimming compounds, one step per hit.
    const std::uint64_t shade = *world->block_shade().find({4, 4, 61});
    EXPECT_EQ(shade >> 24, 0xFF0000u);
    EXPECT_EQ(shade & 0xFFFFFF, colour::dim_rgb(colour::dim_rgb(0xFF0000, 1.0), 1.0));
    const auto rows = world->block_shade_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cell, (Cell{4, 4, 61}));
    const auto mgr = world->block_manager_rows();
    ASSERT_EQ(mgr.damaged.size(), 1u);
    // 5.0 default health less two hits of 1.0. The row carries the original red, not the dimmed
    // shade.
    EXPECT_DOUBLE_EQ(mgr.damaged[0].remaining, 3.0);
    EXPECT_EQ(mgr.damaged[0].color, (Rgb{255, 0, 0}));
}

TEST_F(BlockLedgerTest, HitReplaysOnImplicitCells) {
    // Cell 63 under the flat ground is an implicit interior.
    ASSERT_FALSE(world->map()->has_explicit_color(8, 8, 63));
    world->apply_block_damage(8, 8, 63, 1.25);
    world->apply_block_damage(8, 8, 63, 0.5);
    ASSERT_TRUE(world->get_solid(8, 8, 63));
    ASSERT_NE(world->block_hits().find({8, 8, 63}), nullptr);
    // One byte per hit, in quarters: 1.25 is 5 and 0.5 is 2.
    EXPECT_EQ(world->block_hits().find({8, 8, 63})->quarters, std::string("\x05\x02"));
    const auto replays = world->block_hit_replays();
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_EQ(replays[0].amounts, (std::vector<double>{1.25, 0.5}));
    // With true, a replayable cell is listed at full health, since its replayed hits will take the
    // damage off again; with false the 1.75 is already subtracted.
    auto rows = world->block_manager_rows(std::nullopt, true);
    ASSERT_EQ(rows.user.size(), 1u);
    EXPECT_DOUBLE_EQ(rows.user[0].health, 5.0);
    rows = world->block_manager_rows(std::nullopt, false);
    EXPECT_DOUBLE_EQ(rows.user.at(0).health, 5.0 - 1.75);
    // A third hit off the quarter grid makes the history not replayable.
    world->apply_block_damage(8, 8, 63, 0.1);
    EXPECT_TRUE(world->block_hit_replays().empty());
    // A requested cell without a record gets the default row.
    const auto req = world->block_manager_rows(std::vector<Cell>{{100, 100, 62}});
    EXPECT_EQ(req.user, (std::vector<UserRow>{{{100, 100, 62}, 5.0}}));
}

TEST_F(BlockLedgerTest, FloatingCubeCollapsesAsOneChunk) {
    const auto block = cube(100, 100, 58, 3);
    build(block);
    // The cube fills z 58 to 60, so this cell at z 61 bridges it to the ground at 62.
    world->set_block(101, 101, 61, true, 1);  // the only cell joining the cube to the ground
    const auto removed = world->destroy_blocks({{101, 101, 61}});
    const auto chunks = world->find_unsupported_chunks(removed);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::set<Cell>(chunks[0].begin(), chunks[0].end()),
              std::set<Cell>(block.begin(), block.end()));
    // Destroying the chunk is one more batch.
    const auto before = world->topology_version();
    EXPECT_EQ(world->destroy_blocks(chunks[0]).size(), 27u);
    // The version rises once per batch, not once for each of the 27 cells.
    EXPECT_EQ(world->topology_version(), before + 1);
}

TEST_F(BlockLedgerTest, GroundedStructuresStay) {
    // A pillar standing on the waterbed row.
    test::VxlWriter w(512, 240);
    w.fill_column(200, 200, 150, 0x80808080u);
    write_map("pillar", w);
    ASSERT_TRUE(world->load_map("pillar"));
    ASSERT_TRUE(world->get_solid(200, 200, 150));
    auto removed = world->destroy_blocks({{200, 200, 150}});
    EXPECT_TRUE(world->find_unsupported_chunks(removed).empty());

    // Edge contact holds a block up; corner contact alone does not.
    ASSERT_TRUE(world->load_map("flat-again"));
    build(cube(300, 300, 50, 2));
    world->set_block(302, 300, 52, true, 1);  // edge neighbour of (301, 300, 51)
    for (int z = 53; z <= 61; ++z) world->set_block(302, 300, z, true, 1);
    // Removing this extra neighbour gives the search a starting point beside the cube without
    // touching the column that holds it up.
    world->set_block(300, 299, 52, true, 1);
    removed = world->destroy_blocks({{300, 299, 52}});
    EXPECT_TRUE(world->find_unsupported_chunks(removed).empty());

    build(cube(400, 400, 50, 2));
    // (402, 402, 52) differs from the cube's (401, 401, 51) on all three axes, so they share only
    // a corner. The column stays grounded, and the chunk is just the cube's 2 * 2 * 2 cells.
    world->set_block(402, 402, 52, true, 1);  // corner only
    for (int z = 53; z <= 61; ++z) world->set_block(402, 402, z, true, 1);
    world->set_block(399, 400, 50, true, 1);
    removed = world->destroy_blocks({{399, 400, 50}});
    const auto chunks = world->find_unsupported_chunks(removed);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 8u);
}

}  // namespace
}  // namespace kelvarn::world

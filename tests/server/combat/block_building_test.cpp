// Block build and block line on a real server over the flat map: validation, charging, the
// queue's commit and cancel, and what each leaves in the map, the stock and the repair queue.
// The builder's connection has no peer, so the packets themselves are the integration test's.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/combat/combat_scores.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using combat::CellIndex;

using test::AIR_Z;
using test::EYE_Z;

// The flat world is shared by the program's tests, so whatever became solid in the work area
// is made air again afterwards.
class BlockBuildingTest : public test::FlatServerTest {
  protected:
    // Bounds of the box the destructor sweeps, both ends included. z grows downwards, so AREA_TOP
    // is the highest layer swept and AIR_Z, the air layer resting on the ground, the lowest. A
    // test that makes cells solid outside this box would leak them into later tests.
    static constexpr int AREA_LO = 60, AREA_HI = 200, AREA_TOP = 30;

    // Each test starts with the builder's eye at x = y = 100.5, so a cell at x = 101 is right
    // beside it and lies well within reach.
    BlockBuildingTest() {
        builder = add_player(0, retail::TEAM1);
        builder->spawn(100.5, 100.5, EYE_Z);
        arm(*builder);
    }
    // Only cells that are solid are written, and the sweep stops at AIR_Z, so the ground below
    // stays as the other tests expect it.
    ~BlockBuildingTest() override {
        world::WorldManager& world = *server.world_manager;
        for (int x = AREA_LO; x <= AREA_HI; ++x)
            for (int y = AREA_LO; y <= AREA_HI; ++y)
                for (int z = AREA_TOP; z <= AIR_Z; ++z)
                    if (world.get_solid(x, y, z)) world.set_block(x, y, z, false);
    }

    // Gives the state in which a build is accepted: the block tool held raw and a stock of 40,
    // which the expected counts below start from. Tests that spawn the builder again call this
    // after the spawn, then change what their case needs.
    static void arm(Player& player) {
        player.set_tool(retail::BLOCK_TOOL, true);
        player.blocks = 40;
        // Labels up to the newest input label + 3 are plausible to the action clock.
        player._input_newest_label = 1000;
    }

    // Both ends belong to the line, so x from 101 to 164 is 64 cells. The order of the ends
    // matters, since support is worked out from the first towards the second. The default label
    // suits a test's first action; later actions mostly pass a higher one.
    static packets::BlockLine line(const CellIndex& a, const CellIndex& b, int loop = 10) {
        packets::BlockLine packet;
        packet.loop_count = loop;
        packet.x1 = a[0];
        packet.y1 = a[1];
        packet.z1 = a[2];
        packet.x2 = b[0];
        packet.y2 = b[1];
        packet.z2 = b[2];
        return packet;
    }

    static packets::BlockBuild build(const CellIndex& c, int loop = 10) {
        packets::BlockBuild packet;
        packet.loop_count = loop;
        packet.x = c[0];
        packet.y = c[1];
        packet.z = c[2];
        return packet;
    }

    // The owner's simulation reaches `label`, then the queue's pass of the tick runs.
    std::size_t commit(std::int64_t label = 1000) {
        // A queued build waits until the owner's simulation has reached its label. The default of
        // 1000 lies beyond the labels the tests send, so a plain commit() holds nothing back for
        // that reason. The result counts committed entries and not cells: a line of 64 cells
        // counts as 1.
        builder->last_applied_input_loop = label;
        return server.world_mutations->commit_ready();
    }

    bool solid(const CellIndex& c) { return server.world_manager->get_solid(c[0], c[1], c[2]); }
    // Counts cells waiting for repair, whereas queued() counts whole builds, so a refused line of
    // three cells adds 3 here and a queued one adds 1 there.
    std::size_t repairs() { return server.terrain_repair->pending_count(); }
    std::size_t queued() { return server.world_mutations->pending_count(); }
    std::int64_t rejected(const std::string& kind) {
        // The statistics may not exist yet, and a kind that was not refused has no entry; both
        // read as zero.
        if (!builder->_anticheat_stats) return 0;
        const auto& counts = builder->_anticheat_stats->rejected;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    CombatSystem& combat() { return get_combat_system(server); }

    PlayerPtr builder;
};

TEST_F(BlockBuildingTest, ALineOf64CellsIsQueuedAndOneOf65IsDroppedUntouched) {
    // With 64 in stock the line of 65 cells could also fail for want of blocks, but that refusal
    // records its cells for repair. No repair at all shows that the length limit acts first and
    // drops the packet whole.
    builder->blocks = 64;
    EXPECT_FALSE(combat().handle_block_line(*builder, line({101, 100, AIR_Z}, {165, 100, AIR_Z})));
    EXPECT_EQ(builder->blocks, 64);
    EXPECT_EQ(repairs(), 0u);
    EXPECT_EQ(queued(), 0u);

    ASSERT_TRUE(combat().handle_block_line(*builder, line({101, 100, AIR_Z}, {164, 100, AIR_Z})));
    EXPECT_EQ(builder->blocks, 0);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(commit(), 1u);
    EXPECT_TRUE(solid({101, 100, AIR_Z}));
    EXPECT_TRUE(solid({164, 100, AIR_Z}));
    EXPECT_EQ(repairs(), 0u) << "a committed cell is replicated by its echo alone";
}

TEST_F(BlockBuildingTest, DropsAndRefusalsBeforeAnythingIsCharged) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        packets::BlockLine packet;
        // Tells the two kinds of failure apart. A dropped packet leaves 0, while a refused build
        // records its empty cells, so that the client's prediction can be put right.
        std::size_t repaired;  // cells recorded for repair
    };
    const CellIndex near{101, 100, AIR_Z};
    // The layer AIR_Z + 1 is the ground itself, so that line has no empty cell and nothing to
    // repair. The line at AIR_Z - 2 has an air layer between it and the ground, so its first cell
    // has no support. The two stock cases ask for three cells with 0 and 2 blocks.
    const Case cases[] = {
        {"dead", [&] { builder->alive = false; }, line(near, near), 0},
        {"unspawned", [&] { builder->spawned = false; }, line(near, near), 0},
        {"flare block tool", [&] { builder->set_tool(retail::FLAREBLOCK_TOOL, true); },
         line(near, near), 0},
        {"block tool not raw", [&] { builder->tool_is_raw = false; }, line(near, near), 0},
        {"blocks disabled",
         [&] {
             server.config.game_rules.apply({{"RULE_ENABLE_BLOCKS", false}});
         },
         line(near, near), 0},
        {"endpoint off the map", [] {}, line(near, {101, 100, 240}), 0},
        {"every cell solid already", [] {}, line({101, 100, AIR_Z + 1}, {104, 100, AIR_Z + 1}), 0},
        {"stock empty", [&] { builder->blocks = 0; }, line(near, {103, 100, AIR_Z}), 3},
        {"stock too small", [&] { builder->blocks = 2; }, line(near, {103, 100, AIR_Z}), 3},
        {"floating line", [] {}, line({101, 100, AIR_Z - 2}, {103, 100, AIR_Z - 2}), 3},
    };
    // The fixture is shared by all cases, so tool, stock, rule and repair queue are set anew
    // before each. arrange() has to come after that, or arm() would undo it, and the stock is read
    // after arrange() because some cases change it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        builder->spawn(100.5, 100.5, EYE_Z);
        arm(*builder);
        server.config.game_rules.apply({{"RULE_ENABLE_BLOCKS", true}});
        server.terrain_repair->reset();
        c.arrange();
        const std::int64_t before = builder->blocks;
        EXPECT_FALSE(combat().handle_block_line(*builder, c.packet));
        EXPECT_EQ(builder->blocks, before);
        EXPECT_EQ(repairs(), c.repaired);
        EXPECT_EQ(queued(), 0u);
    }
}

// Cells are checked in the order of the packet, and each accepted one may carry the next. From the
// ground up, AIR_Z rests on the ground, AIR_Z - 1 on the pending AIR_Z, and so on for four cells,
// which takes the stock from 40 to 36.
TEST_F(BlockBuildingTest, AVerticalLineIsSupportedThroughItsOwnPendingCells) {
    const CellIndex ground{102, 100, AIR_Z};
    const CellIndex top{102, 100, AIR_Z - 3};
    // Swapped, the first cell hangs in the air: the whole line is refused with a repair.
    EXPECT_FALSE(combat().handle_block_line(*builder, line(top, ground)));
    EXPECT_EQ(builder->blocks, 40);
    EXPECT_EQ(repairs(), 4u);

    ASSERT_TRUE(combat().handle_block_line(*builder, line(ground, top, 20)));
    EXPECT_EQ(builder->blocks, 36);
    commit();
    for (int z = top[2]; z <= ground[2]; ++z) EXPECT_TRUE(solid({102, 100, z})) << z;
}

TEST_F(BlockBuildingTest, OnlyEmptyCellsOfTheLineAreChargedAndBuilt) {
    // The line covers five cells and the middle one is filled beforehand, so four are charged: 40
    // - 4 = 36. The odd colour makes a repaint by the commit visible.
    ASSERT_TRUE(server.world_manager->set_block(103, 100, AIR_Z, true, 0x123456));
    ASSERT_TRUE(combat().handle_block_line(*builder, line({101, 100, AIR_Z}, {105, 100, AIR_Z})));
    EXPECT_EQ(builder->blocks, 36);
    commit();
    EXPECT_EQ(server.world_manager->get_color(103, 100, AIR_Z) & 0xFFFFFFu, 0x123456u)
        << "a cell solid before the line is left as it was";
}

TEST_F(BlockBuildingTest, InfiniteBlocksNeedOneInStockAndCostNothing) {
    // The flag belongs to the team, not the player. It waives the charge but not the need to hold
    // a block: with 0 in stock all 20 cells are refused and repaired, with 1 the line passes and
    // the stock stays at 1.
    server.teams.at(retail::TEAM1).infinite_blocks = true;
    const auto twenty = line({101, 100, AIR_Z}, {120, 100, AIR_Z});

    builder->blocks = 0;
    EXPECT_FALSE(combat().handle_block_line(*builder, twenty));
    EXPECT_EQ(repairs(), 20u);

    builder->blocks = 1;
    ASSERT_TRUE(combat().handle_block_line(*builder, twenty));
    EXPECT_EQ(builder->blocks, 1);
    // Cancelled, a free line gives nothing back.
    server.world_mutations->cancel_all();
    EXPECT_EQ(builder->blocks, 1);
    EXPECT_FALSE(solid({101, 100, AIR_Z}));
}

TEST_F(BlockBuildingTest, AFreeLineWeighsItsCellsAgainstTheTicksCellBudget) {
    server.teams.at(retail::TEAM1).infinite_blocks = true;
    // The budget counts cells, so a line that costs no blocks still weighs 20. Over the budget it
    // is neither cancelled nor built in part: it stays queued, and the second commit() below takes
    // that same entry once the budget is 20.
    server.config.world_mutation_cell_budget = 19;
    ASSERT_TRUE(combat().handle_block_line(*builder, line({101, 100, AIR_Z}, {120, 100, AIR_Z})));
    EXPECT_EQ(commit(), 0u) << "20 cells do not fit a budget of 19";
    EXPECT_FALSE(solid({101, 100, AIR_Z}));
    server.config.world_mutation_cell_budget = 20;
    EXPECT_EQ(commit(), 1u);
    EXPECT_TRUE(solid({120, 100, AIR_Z}));
}

TEST_F(BlockBuildingTest, ReachIsMeasuredFromTheEyeToTheNearerEnd) {
    // Eye level with the cell centres of the layer: distances along x are whole numbers.
    struct Case {
        const char* mode;
        int near;
        bool queued;
    };
    // Without a special mode 19 is in reach and 20 is not, while the cctf mode ends at 14. The
    // lower-case code at 15 is the telling row: the general reach would allow it, so its refusal
    // shows that the shorter one applies however the code is written.
    const Case cases[] = {{"", 19, true},
                          {"", 20, false},
                          {"CCTF", 14, true},
                          {"cctf", 15, false},
                          {"ctf", 19, true}};
    int loop = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.near));
        auto mode = std::make_unique<BaseMode>(server);
        mode->mode_code = c.mode;
        server.mode = std::move(mode);
        builder->spawn(100.5, 100.5, EYE_Z);
        arm(*builder);
        // Placed after the spawn, which sets its own height. The eye is now at x = 100.5 and a
        // cell's centre at its x + 0.5, so the cell at x = 119 is exactly 19 away.
        builder->set_position(100.5, 100.5, AIR_Z + 0.5);
        // The line runs from x to x + 39, which is 40 cells and the whole stock. For a near end of
        // 19 that is 119 to 158.
        const int x = 100 + c.near;
        // The far end lies further than the near reach; only the nearer end is held to it.
        loop += 10;
        EXPECT_EQ(
            combat().handle_block_line(*builder, line({x, 100, AIR_Z}, {x + 39, 100, AIR_Z}, loop)),
            c.queued);
        // Empties the queue, so that an accepted line does not weigh on the next case.
        server.world_mutations->cancel_all();
    }
}

TEST_F(BlockBuildingTest, ALineOutOfSightIsRefusedWithARepairOfItsEmptyCells) {
    // A wall between the eye and both ends of the line.
    for (int y = 95; y <= 105; ++y)
        for (int z = AIR_Z - 6; z <= AIR_Z; ++z)
            ASSERT_TRUE(server.world_manager->set_block(103, y, z, true, 0x404040));
    // Three empty cells behind the wall at x = 103, near enough that distance is no reason to
    // refuse them. The refusal is counted under its own kind, repairs all three and charges
    // nothing.
    const auto hidden = line({106, 100, AIR_Z}, {108, 100, AIR_Z});
    EXPECT_FALSE(combat().handle_block_line(*builder, hidden));
    EXPECT_EQ(rejected("build_occluded"), 1);
    EXPECT_EQ(repairs(), 3u);
    EXPECT_EQ(builder->blocks, 40);

    // A bot is exempt from the sight test.
    builder->is_bot = true;
    EXPECT_TRUE(combat().handle_block_line(*builder, hidden));
}

// The same two builds are sent under each setting. Unenforced, the early second one passes;
// enforced, it is refused for humans and bots alike, but only the human's refusal is counted in
// the statistics.
TEST_F(BlockBuildingTest, TheBuildCadenceRefusesOnlyWhenEnforced) {
    struct Case {
        const char* name;
        bool bot;
        bool enforced;
    };
    const Case cases[] = {{"human observed", false, false},
                          {"human enforced", false, true},
                          {"bot observed", true, false},
                          {"bot enforced", true, true}};
    int y = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row of its own for every case: y = 102, 104, 106 and 108.
        y += 2;
        builder->spawn(100.5, 100.5, EYE_Z);  // fresh action-clock lanes
        arm(*builder);
        builder->is_bot = c.bot;
        // The time of the last build and the counters live on the player, so both are cleared;
        // otherwise the previous case's build would make this case's first one early too.
        builder->_last_block_build_at.reset();
        builder->_anticheat_stats.reset();
        server.terrain_repair->reset();
        server.config.anticheat.enforce_block_interval = c.enforced;

        // Three frames (50 ms) apart, arriving together.
        ASSERT_TRUE(
            combat().handle_block_line(*builder, line({101, y, AIR_Z}, {101, y, AIR_Z}, 100)));
        // The first line took one block and this one asks for two. Accepted, the stock is 40 - 1 -
        // 2 = 37 with no repair; refused, it stays at 39 and the two cells go to the repair queue.
        const bool second =
            combat().handle_block_line(*builder, line({102, y, AIR_Z}, {103, y, AIR_Z}, 103));
        EXPECT_EQ(second, !c.enforced);
        EXPECT_EQ(builder->blocks, c.enforced ? 39 : 37);
        EXPECT_EQ(repairs(), c.enforced ? 2u : 0u);
        EXPECT_EQ(rejected("block_interval"), c.enforced && !c.bot ? 1 : 0);
        if (!c.bot) {
            // Six frames after the last accepted label is on time by label alone.
            EXPECT_TRUE(
                combat().handle_block_line(*builder, line({104, y, AIR_Z}, {104, y, AIR_Z}, 106)));
        }
        server.world_mutations->cancel_all();
    }
}

// The colour is read at the commit and not when the line is accepted. The palette changes from
// 0x112233 to 0xAABBCC while the line waits at label 50, and the cells come out in the second
// colour.
TEST_F(BlockBuildingTest, TheCommitUsesThePaletteOfTheMomentAndRecordsTheBuild) {
    builder->set_color(0x112233);
    ASSERT_TRUE(
        combat().handle_block_line(*builder, line({101, 100, AIR_Z}, {103, 100, AIR_Z}, 50)));
    builder->set_color(0xAABBCC);
    // The owner's simulation has not reached the label yet.
    EXPECT_EQ(commit(49), 0u);
    EXPECT_FALSE(solid({101, 100, AIR_Z}));
    // Cleared right before the commit that succeeds, so the single event counted below can only
    // come from that commit.
    server._mode_events.clear();
    EXPECT_EQ(commit(50), 1u);
    world::WorldManager& world = *server.world_manager;
    for (int x = 101; x <= 103; ++x) {
        EXPECT_EQ(world.get_color(x, 100, AIR_Z) & 0xFFFFFFu, 0xAABBCCu) << x;
        // find() gives a null pointer for a cell without a health entry, hence the ASSERT before
        // it is read. Built cells must have an entry, as their health differs from that of map
        // cells.
        const double* health = world.block_health().find(world::Cell{x, 100, AIR_Z});
        ASSERT_NE(health, nullptr) << x;
        EXPECT_EQ(*health, USER_BLOCK_HEALTH);
    }
    ASSERT_EQ(server._mode_events.size(), 1u);
    const ModeEvent& event = server._mode_events.front();
    EXPECT_EQ(event.hook, ModeHook::on_blocks_built);
    EXPECT_EQ(event.first, builder);
    EXPECT_EQ(event.cells,
              (std::vector<CellTriple>{{101, 100, AIR_Z}, {102, 100, AIR_Z}, {103, 100, AIR_Z}}));
    EXPECT_EQ(builder->round_combat_stats.count(combat_scores::MOST_BLOCKS_PLACED), 3);
    EXPECT_EQ(repairs(), 0u);
}

TEST_F(BlockBuildingTest, ABodyInAQueuedCellCancelsTheWholeLine) {
    const PlayerPtr other = add_player(1, retail::TEAM2);
    // Starts well away from the line, so that the line is accepted and charged first; the body
    // must become an obstacle only between acceptance and commit.
    other->spawn(110.5, 110.5, EYE_Z);
    ASSERT_TRUE(combat().handle_block_line(*builder, line({104, 100, AIR_Z}, {107, 100, AIR_Z})));
    EXPECT_EQ(builder->blocks, 36);
    // The other player walks into the line's third cell before the commit.
    other->set_position(106.5, 100.5, EYE_Z);
    server._mode_events.clear();
    // One blocked cell out of four undoes all of them: the four blocks go back, 36 to 40, all four
    // cells are repaired, and no build event is queued.
    commit();
    EXPECT_EQ(builder->blocks, 40);
    EXPECT_EQ(repairs(), 4u);
    for (int x = 104; x <= 107; ++x) EXPECT_FALSE(solid({x, 100, AIR_Z})) << x;
    EXPECT_TRUE(server._mode_events.empty());
}

// The cell was free when the packet came and the block was charged then, so the commit has to look
// again. Finding it solid, it gives the block back, 39 to 40, and keeps the other colour.
TEST_F(BlockBuildingTest, ASingleBuildChecksItsCellAgainAtTheCommit) {
    const CellIndex cell{101, 101, AIR_Z};
    ASSERT_TRUE(combat().handle_block_build(*builder, build(cell)));
    EXPECT_EQ(builder->blocks, 39);
    // Someone else filled the cell meanwhile: the block comes back and the cell is repaired.
    ASSERT_TRUE(server.world_manager->set_block(cell[0], cell[1], cell[2], true, 0x334455));
    commit();
    EXPECT_EQ(builder->blocks, 40);
    EXPECT_EQ(repairs(), 1u);
    EXPECT_EQ(server.world_manager->get_color(cell[0], cell[1], cell[2]) & 0xFFFFFFu, 0x334455u);

    const CellIndex next{102, 102, AIR_Z};
    // Clears the time of the first build, so that the cadence has no say in whether this one is
    // accepted.
    builder->_last_block_build_at.reset();
    ASSERT_TRUE(combat().handle_block_build(*builder, build(next, 30)));
    commit();
    EXPECT_TRUE(solid(next));
    EXPECT_EQ(builder->blocks, 39);
}

TEST_F(BlockBuildingTest, ASingleBuildIsRefusedWithItsCellRepaired) {
    struct Case {
        const char* name;
        CellIndex cell;
        std::int64_t blocks;
        std::size_t repaired;
    };
    // A cell beyond reach or off the map is dropped without repair; the other refusals repair it.
    // A cell that is already solid is repaired here, unlike in a line, where solid cells are
    // merely skipped.
    const Case cases[] = {
        {"beyond reach", {130, 100, AIR_Z}, 40, 0},
        {"off the map", {512, 100, AIR_Z}, 40, 0},
        {"no support", {101, 100, AIR_Z - 2}, 40, 1},
        {"solid already", {101, 100, AIR_Z + 1}, 40, 1},
        {"no stock", {101, 100, AIR_Z}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.terrain_repair->reset();
        builder->blocks = c.blocks;
        EXPECT_FALSE(combat().handle_block_build(*builder, build(c.cell)));
        EXPECT_EQ(builder->blocks, c.blocks);
        EXPECT_EQ(repairs(), c.repaired);
        EXPECT_EQ(queued(), 0u);
    }
}

TEST_F(BlockBuildingTest, AServerWithoutAQueueCommitsAtOnce) {
    // From here on commit() and queued() must not be called, since both go through the pointer
    // reset here. The handler builds within the call itself and charges two blocks, 40 to 38.
    server.world_mutations.reset();
    ASSERT_TRUE(combat().handle_block_line(*builder, line({101, 103, AIR_Z}, {102, 103, AIR_Z})));
    EXPECT_TRUE(solid({101, 103, AIR_Z}));
    EXPECT_TRUE(solid({102, 103, AIR_Z}));
    EXPECT_EQ(builder->blocks, 38);
}

TEST_F(BlockBuildingTest, TheSupportRuleNeedsABuildableLayerAndAFaceNeighbour) {
    struct Case {
        CellIndex cell;
        combat::CellSet pending;
        bool supported;
    };
    // A face neighbour differs by one step along one axis. Layer 0 is given a pending face
    // neighbour so that only the layer rule can refuse it. At the other end 238 is the lowest
    // layer accepted, and 239, the waterbed, is not.
    const Case cases[] = {
        {{100, 100, AIR_Z}, {}, true},                        // on the ground
        {{100, 100, AIR_Z - 1}, {}, false},                   // one above it
        {{100, 100, AIR_Z - 1}, {{100, 100, AIR_Z}}, true},   // on a pending cell
        {{100, 100, AIR_Z - 1}, {{101, 101, AIR_Z}}, false},  // an edge neighbour only
        {{0, 0, 0}, {{0, 0, 1}}, false},                      // layer 0 is never buildable
        {{0, 0, 238}, {}, true},                              // on the waterbed
        {{0, 0, 239}, {}, false},
    };
    for (const Case& c : cases) {
        // Asks the rule directly with a hand-made set of pending cells, so reach, stock and sight
        // play no part.
        EXPECT_EQ(combat()._block_supported(c.cell[0], c.cell[1], c.cell[2], c.pending),
                  c.supported)
            << c.cell[0] << "," << c.cell[1] << "," << c.cell[2];
    }
}

}  // namespace
}  // namespace kelvarn

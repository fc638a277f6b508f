// Digs and removals on a real server with a flat map of its own: the swing of each dig pattern
// (through the shot road once, then the dig itself), the seeded cube, eye reach, and the
// BlockLiberate road with its queue, cadence, refusals and repairs. Broadcasts are read back
// from the terrain catch-up journal, kept while a peerless joiner loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/data/terrain_damage.h"
#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using combat::CellIndex;
using combat::Point;

using test::EYE_Z;
using test::GROUND;
// GREY is only the colour handed to set_block; none of the checks depends on it.
constexpr std::uint32_t GREY = 0x808080;
// z grows downward on this map, so DOWN is +z, GROUND - 1 is the air cell right above the top
// ground cell, and GROUND + 1 lies inside the ground.
constexpr Point EAST{1, 0, 0}, DOWN{0, 0, 1};

// Fixture with one digger on a map the test may ruin. Its helpers fall into three groups: setting
// up the player and cells, building the two kinds of request (swing and liberate), and reading
// back what the server did through the packet journal, the mode event queue, the repair queue and
// the reject counters.
class TerrainDiggingTest : public test::FlatServerTest {
  protected:
    // The joiner has to be in place before anything is dug: the journal is kept only while it
    // loads, and without it sent() would have nothing to read.
    TerrainDiggingTest() : FlatServerTest(test::FlatMap::own) {
        keep_journal_joiner();
        digger = add_player(3, retail::TEAM1, "Digger");
        stand(100.5, 100.5, EYE_Z, EAST);
    }

    // A fresh life at the eye (x, y, z), aiming along `aim` with `tool` in hand.
    void stand(double x, double y, double z, const Point& aim, int tool = retail::SPADE_TOOL) {
        // spawn comes first and the rest is laid over it, so the tool, aim and block count a test
        // asks for are the ones in force when it acts.
        digger->spawn(x, y, z);
        digger->set_tool(tool);
        digger->set_orientation_vector(aim[0], aim[1], aim[2]);
        // Backdated so that this life is already a minute old when the first request arrives.
        digger->spawned_at = monotonic_seconds() - 60;
        // Above the default labels of both request helpers, 900 for a swing and 50 for a removal,
        // so neither names a frame newer than the newest input.
        digger->_input_newest_label = 1000;
        // The checks on `blocks` compare absolute numbers, so each stand starts the count from
        // zero.
        digger->blocks = 0;
    }

    CombatSystem& combat() { return get_combat_system(server); }
    // An empty health builds a cell with the health of a map voxel, which is 5.0 in these tests.
    // The ASSERT returns from this helper alone, so a failed build marks the test as failed but
    // does not stop it.
    void build(const CellIndex& c, std::optional<double> health = USER_BLOCK_HEALTH) {
        ASSERT_TRUE(world().set_block(c[0], c[1], c[2], true, GREY, health));
    }
    // Counts cells still waiting for repair, including any queued earlier in the test, so the
    // tests compare it with a value taken beforehand.
    std::size_t repairs() { return server.terrain_repair->pending_count(); }
    // A kind that was never rejected has no entry in the map, which reads here as zero.
    std::int64_t rejected(const std::string& kind) {
        const auto& counts = combat::anticheat_stats(*digger).rejected;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    // A swing from the eye along `aim`, as a client sends it.
    packets::ShootPacket swing(const Point& aim, std::int32_t label = 900,
                               bool secondary = false) const {
        // The position is the digger's present eye, narrowed to float as on the wire, so stand()
        // must have run for the place the swing should start from.
        packets::ShootPacket packet;
        packet.loop_count = label;
        const auto eye = digger->eye();
        packet.x = static_cast<float>(eye[0]);
        packet.y = static_cast<float>(eye[1]);
        packet.z = static_cast<float>(eye[2]);
        packet.ori_x = static_cast<float>(aim[0]);
        packet.ori_y = static_cast<float>(aim[1]);
        packet.ori_z = static_cast<float>(aim[2]);
        packet.secondary = secondary;
        return packet;
    }
    // The dig of a validated swing alone (no cadence), with no eye list.
    bool dig(const Point& aim, bool secondary = false) {
        // A null eye list turns the reach check off, unlike an empty list, which refuses every
        // cell. As no cadence applies on this path, a test can call dig() several times in a row
        // and each swing counts.
        return combat()._resolve_spade_dig(*digger, digger->eye(), aim, swing(aim, 900, secondary),
                                           nullptr);
    }

    // `label` is the owner's frame that a block tool removal waits for before it is committed; a
    // spade's dig takes effect without that wait.
    packets::BlockLiberate liberate(const CellIndex& c, std::int32_t label = 50) const {
        packets::BlockLiberate packet;
        packet.loop_count = label;
        packet.player_id = digger->id;
        packet.x = c[0];
        packet.y = c[1];
        packet.z = c[2];
        return packet;
    }

    // The Damage packets journalled since the last call.
    std::vector<packets::Damage> sent() { return journalled<packets::Damage>(); }
    // The cast truncates, which equals rounding down for the non-negative positions used here, so
    // a cell centre such as 59.5 gives cell 59.
    static CellIndex cell_of(const packets::Damage& packet) {
        return {static_cast<int>(packet.position[0]), static_cast<int>(packet.position[1]),
                static_cast<int>(packet.position[2])};
    }

    // Covers removals by every tool; the `mined` flag tells a dig (true) from a block tool removal
    // (false).
    std::vector<ModeEvent> destroyed_events() const {
        return queued_events(ModeHook::on_blocks_destroyed);
    }
    // The cells of the queued on_blocks_destroyed events, all mined, in order.
    std::vector<CellIndex> mined_cells() const {
        // The cells of all events are joined into one list, so a test sees the same result whether
        // a dig reported its cells in one event or in several.
        std::vector<CellIndex> out;
        for (const auto& event : destroyed_events()) {
            EXPECT_TRUE(event.mined);
            out.insert(out.end(), event.cells.begin(), event.cells.end());
        }
        return out;
    }

    PlayerPtr digger;
};

// --- the shot road ----------------------------------------------------------------------------

TEST_F(TerrainDiggingTest, ASpadeSwingDigsTheColumnAtOnceOrOverSwingsByCellHealth) {
    // `swings` is how many swings of 5.0 damage the column needs: one for a map voxel, whose
    // health is 5.0, and two for a built cell of 9.0, since 5.0 leaves it standing and 10.0 does
    // not.
    struct Case {
        const char* what;
        std::optional<double> health;
        int swings;
    };
    // Moves on by ten rows per case, so the second wall stands clear of the hole left by the
    // first.
    int y = 100;
    for (const Case& c : {Case{"map voxels", std::nullopt, 1}, Case{"built", 9.0, 2}}) {
        SCOPED_TRACE(c.what);
        // A wall in the eye's row; the cell above the column is left hanging by the dig.
        for (int z = GROUND - 5; z < GROUND; ++z) build({102, y, z}, c.health);
        // The aimed cell is the middle one, at z 59; the dig takes it with the cells directly
        // above and below.
        const std::vector<CellIndex> column{{102, y, 58}, {102, y, 59}, {102, y, 60}};
        stand(100.5, y + 0.5, EYE_Z, EAST);
        // Leaves only this case's cells for mined_cells() to find.
        server._mode_events.clear();

        // The first swing through the whole shot road: it digs though it strikes nobody.
        EXPECT_TRUE(combat().handle_shot(*digger, swing(EAST)));
        int swings = 1;
        // Watching the middle cell is enough, as all three take the same damage. The limit of five
        // ends the loop with a failed count rather than hanging the test when the column never
        // breaks.
        while (solid(column[1]) && swings < 5) {
            EXPECT_TRUE(dig(EAST));
            ++swings;
        }
        EXPECT_EQ(swings, c.swings);
        for (const CellIndex& cell : column) EXPECT_FALSE(solid(cell));
        EXPECT_FALSE(solid({102, y, 57})) << "left floating, it collapsed";
        EXPECT_TRUE(solid({102, y, 61}));
        EXPECT_EQ(digger->blocks, 3) << "the collapsed cell gives nothing back";
        // The column comes in order from top to bottom, and the collapsed cell at z 57 is not
        // reported as mined.
        EXPECT_EQ(mined_cells(), column);

        const auto packets = sent();
        // One packet per swing, not per cell, and it is sent even when the swing breaks nothing:
        // the built wall yields two packets, of which the first only weakens the column.
        ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.swings));
        for (const auto& packet : packets) {
            EXPECT_EQ(packet.type, retail::SPADE_DAMAGE);
            EXPECT_FLOAT_EQ(packet.damage, 5.0f);
            // The packet names just the middle cell; the other two follow from the damage type.
            EXPECT_EQ(cell_of(packet), column[1]);
            EXPECT_EQ(packet.chunk_check, 1);
            EXPECT_EQ(packet.seed, 0);
            EXPECT_EQ(packet.player_id, digger->id);
        }
        y += 10;
    }
}

// Calls the dig with eye lists of its own, so reach is tested apart from the digger's real
// position, which stays right above the cell throughout.
TEST_F(TerrainDiggingTest, ASwingAtACellBeyondEyeReachIsRejectedAndTheCellRepaired) {
    stand(100.5, 100.5, EYE_Z, DOWN);
    const CellIndex below{100, 100, GROUND};
    const std::vector<Point> far{{100.5, 120.5, EYE_Z}};  // 20 blocks from the hit cell
    // An empty list is not the same as no list: with no eye to vouch for the cell, the dig is
    // refused.
    const std::vector<Point> none;
    const std::vector<Point> near{{100.5, 106.5, EYE_Z}};  // 6.6 from the cell centre
    const auto packet = swing(DOWN);

    const std::size_t before = repairs();
    for (const auto* eyes : {&far, &none}) {
        EXPECT_FALSE(combat()._resolve_spade_dig(*digger, digger->eye(), DOWN, packet, eyes));
    }
    EXPECT_EQ(rejected("dig_out_of_reach"), 2);
    // Both refusals count as rejects, but they name the same cell, which waits in the repair queue
    // only once.
    EXPECT_EQ(repairs(), before + 1) << "the hit cell, queued once";
    EXPECT_TRUE(solid(below));
    EXPECT_TRUE(sent().empty());

    // An eye within 4 + 1.5 + 0.866 of the cell centre, and the slack, let it through.
    EXPECT_FALSE(combat()._resolve_spade_dig(*digger, digger->eye(), DOWN, packet, &near));
    // The limit without slack is 4 + 1.5 + 0.866 = 6.366, so 6.6 fails above; a slack of 1.0
    // raises it to 7.366 and the same eye passes.
    EXPECT_TRUE(combat()._resolve_spade_dig(*digger, digger->eye(), DOWN, packet, &near, 1.0));
    EXPECT_FALSE(solid(below));
    // No direction, or nothing within the swing's four blocks: no dig and no repair.
    EXPECT_FALSE(combat()._resolve_spade_dig(*digger, digger->eye(), {0, 0, 0}, packet, nullptr));
    // Looking level over flat ground, the ray meets no cell at all.
    EXPECT_FALSE(combat()._resolve_spade_dig(*digger, digger->eye(), EAST, packet, nullptr));
    // The refusal with `near` named a cell that was already queued, and the two misses queue
    // nothing, so the count has not moved.
    EXPECT_EQ(repairs(), before + 1);
}

TEST_F(TerrainDiggingTest, TheSuperSpadeBreaksTheCellsEveryClientComputesFromItsSeed) {
    // A built slab on the ground; the swing strikes its top centre from above.
    for (int x = 148; x <= 152; ++x)
        for (int y = 148; y <= 152; ++y)
            for (int z = 58; z < GROUND; ++z) build({x, y, z});
    // Taken before the dig, because the footprint also covers air. Of the 27 cells around the
    // struck one, the layer at z 57 is empty, which leaves the 18 cells at z 58 and 59.
    std::set<CellIndex> solid_before;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dz = -1; dz <= 1; ++dz)
                if (solid({150 + dx, 150 + dy, 58 + dz}))
                    solid_before.insert({150 + dx, 150 + dy, 58 + dz});
    stand(150.5, 150.5, 55.5, DOWN, retail::SUPERSPADE_TOOL);

    // The eye is 2.5 above the slab's top face, inside the swing's four blocks.
    ASSERT_TRUE(dig(DOWN));
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    const packets::Damage& packet = packets[0];
    EXPECT_EQ(packet.type, retail::SUPERSPADE_DAMAGE);
    EXPECT_FLOAT_EQ(packet.damage, 7.5f);
    EXPECT_EQ(cell_of(packet), (CellIndex{150, 150, 58}));
    EXPECT_EQ(packet.chunk_check, 1);

    // What a client derives from the packet alone.
    std::set<CellIndex> broken;
    std::map<CellIndex, double> survivors;
    const Point at{packet.position[0], packet.position[1], packet.position[2]};
    // Uses only fields of the packet: type, position, damage and seed. If the server drew its
    // damage from anything else, its broken cells would differ from the ones worked out here.
    for (const auto& [cell, damage] : terrain_damage::iter_damageable(terrain_damage::footprint(
             packet.type, at, terrain_damage::wire_damage(packet.damage), packet.seed))) {
        if (!solid_before.contains(cell)) continue;
        // The slab was built with this health and had taken no damage before, so one swing breaks
        // a cell exactly when its share reaches that number.
        if (damage >= USER_BLOCK_HEALTH) {
            broken.insert(cell);
        } else {
            survivors[cell] = damage;
        }
    }
    for (const CellIndex& cell : broken) EXPECT_FALSE(solid(cell));
    const auto mined = mined_cells();
    const std::set<CellIndex> mined_set(mined.begin(), mined.end());
    // Compared as sets, since the order in which the cube's cells break does not matter; equality
    // also shows that cells lost in a collapse are not counted as mined.
    EXPECT_EQ(mined_set, broken);
    for (const auto& [cell, damage] : survivors) {
        EXPECT_FALSE(mined_set.contains(cell));
        // A survivor all of whose neighbours broke fell in the collapse instead.
        if (solid(cell)) {
            EXPECT_DOUBLE_EQ(damage_of(cell), damage);
        }
    }
    // The wallet has a ceiling, so a large break may pay out fewer blocks than it destroyed.
    EXPECT_EQ(digger->blocks, std::min<std::int64_t>(static_cast<std::int64_t>(broken.size()),
                                                     digger->_block_wallet_max()));
}

TEST_F(TerrainDiggingTest, TheMacheteDamagesTheAimedCellAndTheOneBelowWithOnePacket) {
    // Cells with map voxel health, so the 2.0 per swing adds up as 2.0, 4.0, 6.0 and passes 5.0 on
    // the third.
    for (int z = GROUND - 5; z < GROUND; ++z) build({102, 100, z}, std::nullopt);
    stand(100.5, 100.5, EYE_Z, EAST, retail::MACHETE_TOOL);

    EXPECT_TRUE(dig(EAST));
    EXPECT_DOUBLE_EQ(damage_of({102, 100, 59}), 2.0);
    EXPECT_DOUBLE_EQ(damage_of({102, 100, 60}), 2.0);
    // Unlike the spade, the machete leaves the cell above the aimed one untouched.
    EXPECT_DOUBLE_EQ(damage_of({102, 100, 58}), 0.0);
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, retail::MACHETE_DAMAGE);
    EXPECT_FLOAT_EQ(packets[0].damage, 2.0f);
    EXPECT_EQ(cell_of(packets[0]), (CellIndex{102, 100, 59}));
    EXPECT_EQ(digger->blocks, 0);

    // The third swing breaks both (6.0 of 5.0) and gives two blocks back.
    EXPECT_TRUE(dig(EAST));
    EXPECT_TRUE(dig(EAST));
    EXPECT_FALSE(solid({102, 100, 59}));
    EXPECT_FALSE(solid({102, 100, 60}));
    EXPECT_EQ(digger->blocks, 2);
}

TEST_F(TerrainDiggingTest, TheMapCreatorSuperSpadeDigsOneCellOrACubeBySecondaryAction) {
    // The same tool sends another damage type and amount depending on the secondary flag. The
    // secondary cube is 3 x 3 x 3 around the struck ground cell; its top layer is air, so 9 x 2 =
    // 18 cells go.
    struct Case {
        bool secondary;
        int type;
        std::size_t destroyed;
        float sent_damage;
    };
    int x = 100;
    for (const Case& c : {Case{false, retail::UGC_SUPERSPADE_DAMAGE, 1, 31.75f},
                          Case{true, retail::UGC_SUPERSPADE_SECONDARY_DAMAGE, 18, 7.5f}}) {
        SCOPED_TRACE(c.secondary ? "secondary" : "primary");
        stand(x + 0.5, 200.5, EYE_Z, DOWN, retail::UGC_SUPERSPADE_TOOL);
        server._mode_events.clear();
        const CellIndex target{x, 200, GROUND};
        // Advanced only after the target is fixed; ten blocks keep the next hole clear of a cube
        // that reaches one cell to each side.
        x += 10;

        EXPECT_TRUE(dig(DOWN, c.secondary));
        EXPECT_FALSE(solid(target));
        EXPECT_EQ(mined_cells().size(), c.destroyed) << "the cube's two ground layers";
        EXPECT_EQ(digger->blocks, std::min<std::int64_t>(static_cast<std::int64_t>(c.destroyed),
                                                         digger->_block_wallet_max()));
        const auto packets = sent();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type, c.type);
        EXPECT_FLOAT_EQ(packets[0].damage, c.sent_damage);
        EXPECT_EQ(cell_of(packets[0]), target);
        // The neighbour check belongs to the primary action alone, since the cube takes that cell
        // too.
        if (!c.secondary) {
            EXPECT_TRUE(solid({target[0] + 1, target[1], target[2]}));
        }
    }
}

// --- BlockLiberate ------------------------------------------------------------------------------

TEST_F(TerrainDiggingTest, ABlockToolRemovalWaitsForItsFrameAndASecondOneSoonAfterIsRepaired) {
    digger->set_tool(retail::BLOCK_TOOL);
    const CellIndex first{100, 103, GROUND};
    const CellIndex second{101, 103, GROUND};
    ASSERT_NE(server.world_mutations, nullptr);
    const std::size_t repairs_before = repairs();

    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate(first, 50)));
    // Sent right after the first, within the block tool's interval, so it is refused before it can
    // enter the queue.
    EXPECT_FALSE(combat().handle_block_destroy(*digger, liberate(second, 51)));
    EXPECT_EQ(server.world_mutations->pending_count(), 1u);
    EXPECT_EQ(repairs(), repairs_before + 1) << "the dropped removal's cell is sent back";
    EXPECT_TRUE(solid(first)) << "not before the owner's frame 50 is simulated";

    // Frame 49 is one short of the label, so this commit must leave the removal waiting; the next
    // one, at 50, carries it out.
    digger->last_applied_input_loop = 49;
    server.world_mutations->commit_ready();
    EXPECT_TRUE(solid(first));
    digger->last_applied_input_loop = 50;
    server.world_mutations->commit_ready();
    EXPECT_FALSE(solid(first));
    EXPECT_TRUE(solid(second));
    EXPECT_EQ(digger->blocks, 1);

    const auto packets = sent();
    // Read only after both commits: one packet in total shows that neither the queueing nor the
    // early commit broadcast anything.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, retail::WEAPON_DAMAGE);
    EXPECT_FLOAT_EQ(packets[0].damage, 31.75f);
    EXPECT_EQ(cell_of(packets[0]), first);
    const auto events = destroyed_events();
    ASSERT_EQ(events.size(), 1u);
    // The block tool gives its block back but does not count as mining, which is why mined_cells()
    // is not used here.
    EXPECT_FALSE(events[0].mined);
    EXPECT_EQ(events[0].cells, (std::vector<CellTriple>{first}));
}

TEST_F(TerrainDiggingTest, ACancelledOrRefusedBlockToolRemovalOnlyRepairsItsCell) {
    digger->set_tool(retail::BLOCK_TOOL);
    const CellIndex cell{100, 103, GROUND};
    const std::size_t repairs_before = repairs();
    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate(cell, 50)));
    // Cancelling ends the removal without touching the map or the wallet; the repair tells the
    // client that its cell is still there.
    server.world_mutations->cancel_all();
    EXPECT_TRUE(solid(cell));
    EXPECT_EQ(digger->blocks, 0);
    EXPECT_EQ(repairs(), repairs_before + 1);

    // The cell went before the commit: the map refuses the removal and the cell is repaired.
    const CellIndex gone{104, 103, GROUND};
    // Drops the interval begun by the first removal, which would otherwise refuse this one before
    // it reached the queue.
    combat()._block_liberate_next.clear();
    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate(gone, 60)));
    // Takes the cell straight from the map, behind the queue's back, so the check that fails is
    // the one at commit time.
    world().destroy_blocks({{gone[0], gone[1], gone[2]}});
    digger->last_applied_input_loop = 60;
    server.world_mutations->commit_ready();
    EXPECT_EQ(digger->blocks, 0);
    EXPECT_EQ(repairs(), repairs_before + 2);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TerrainDiggingTest, ASpadeOnBlockLiberateDigsAtOnceAndASwingTooSoonIsRepaired) {
    digger->set_tool(retail::SPADE_TOOL);
    const CellIndex first{100, 103, GROUND};
    const CellIndex second{100, 106, GROUND};
    const std::size_t repairs_before = repairs();

    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate(first)));
    EXPECT_FALSE(solid(first));
    // The spade's column is centred on the named cell: the one above is air and the one below
    // breaks, hence two blocks and not three.
    EXPECT_FALSE(solid({100, 103, GROUND + 1}));
    EXPECT_EQ(digger->blocks, 2);
    ASSERT_EQ(sent().size(), 1u);

    // This column shares no cell with the first, so the refusal can only come from the interval.
    EXPECT_FALSE(combat().handle_block_destroy(*digger, liberate(second)));
    EXPECT_TRUE(solid(second));
    // All three cells are queued, the air cell above included, because the client may have
    // predicted the whole column away.
    EXPECT_EQ(repairs(), repairs_before + 3) << "the refused swing's whole column";
}

TEST_F(TerrainDiggingTest, BlockLiberateIsDroppedOrRefusedByToolReachSightAndState) {
    // A wall between the eye and the cell two blocks behind it.
    for (int z = GROUND - 4; z < GROUND; ++z) build({103, 100, z});
    // `repaired` is how many cells the refusal sends back: the machete's pair is repaired, while
    // the others are dropped without a repair. `occluded` marks the one case that also counts as a
    // reject.
    struct Case {
        const char* what;
        int tool;
        CellIndex cell;
        std::size_t repaired;
        bool occluded;
    };
    // Distance runs from the eye to the cell centre. The spade's cell is 14 rows away and the
    // block tool's 20, beyond 13 and 19 even before the height is added. z 240 is the first layer
    // past the map's last, 239.
    const std::vector<Case> cases{
        {"machete pair", retail::MACHETE_TOOL, {100, 103, GROUND}, 2, false},
        {"spade beyond 13", retail::SPADE_TOOL, {100, 114, GROUND}, 0, false},
        {"block tool beyond 19", retail::BLOCK_TOOL, {100, 120, GROUND}, 0, false},
        {"block tool behind a wall", retail::BLOCK_TOOL, {105, 100, GROUND - 2}, 0, true},
        {"block tool at air", retail::BLOCK_TOOL, {100, 103, GROUND - 1}, 0, false},
        {"a gun", retail::RIFLE_TOOL, {100, 103, GROUND}, 0, false},
        {"outside the map", retail::BLOCK_TOOL, {100, 103, 240}, 0, false},
    };
    // The hidden cell has to be solid, or its case would be dropped as air and never reach the
    // sight test.
    build({105, 100, GROUND - 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        digger->set_tool(c.tool);
        // Without this, an interval left by an earlier case could be the cause of a refusal and
        // hide the one under test.
        combat()._block_liberate_next.clear();
        const std::size_t before = repairs();
        const std::int64_t occluded_before = rejected("liberate_occluded");
        EXPECT_FALSE(combat().handle_block_destroy(*digger, liberate(c.cell)));
        EXPECT_EQ(repairs(), before + c.repaired);
        EXPECT_EQ(rejected("liberate_occluded"), occluded_before + (c.occluded ? 1 : 0));
    }
    EXPECT_EQ(server.world_mutations->pending_count(), 0u);
    EXPECT_TRUE(sent().empty());

    // A bot is not held to the sight test; a dead player is dropped before anything.
    digger->is_bot = true;
    digger->set_tool(retail::BLOCK_TOOL);
    combat()._block_liberate_next.clear();
    // The same cell behind the same wall was refused for a player above; only the bot flag
    // differs.
    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate({105, 100, GROUND - 2})));
    digger->is_bot = false;
    digger->alive = false;
    combat()._block_liberate_next.clear();
    EXPECT_FALSE(combat().handle_block_destroy(*digger, liberate({100, 103, GROUND})));
    // The one pending removal is the bot's; the dead player's request added none.
    EXPECT_EQ(server.world_mutations->pending_count(), 1u);
}

TEST_F(TerrainDiggingTest, ForgettingAPlayerClearsItsRemovalInterval) {
    digger->set_tool(retail::BLOCK_TOOL);
    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate({100, 103, GROUND})));
    EXPECT_FALSE(combat().handle_block_destroy(*digger, liberate({101, 103, GROUND})));
    combat().forget_player(digger->id);
    // Repeats the very cell refused a moment ago, with no time let pass, so only the cleared
    // interval can explain that it is accepted.
    EXPECT_TRUE(combat().handle_block_destroy(*digger, liberate({101, 103, GROUND})));
}

}  // namespace
}  // namespace kelvarn

/*
 * Drives the terrain repair queues of a real server by hand: a test records cells, moves
 * server.loop_count forward, calls tick() and then reads the queues and metrics. Recorded cells
 * wait in one of two lanes, a prediction lane with a long delay and a collapse lane with a short
 * one, and leave in batches on ticks that are multiples of the configured interval. The last tests
 * bypass the queues and inspect the packets built from the current map state. Blocks added through
 * solid() must be taken out again before the shared flat map is returned.
 */
#include "server/world/terrain_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_world.h"
#include "support/packet_checks.h"

namespace kelvarn {
namespace {

using Cells = std::vector<RepairCell>;

// Air above the flat map's ground (z 62) and solid ground below it.
constexpr int AIR_Z = 30;
constexpr int GROUND = 100;

using test::decode_body;

// Reduces each packet to its first byte, the packet id. An empty packet becomes -1, which matches
// no expected id, so the comparison fails instead of reading past the end.
std::vector<int> ids(const std::vector<PacketBytes>& packets) {
    std::vector<int> out;
    for (const auto& packet : packets) out.push_back(packet.empty() ? -1 : packet[0]);
    return out;
}

// With z innermost the cells come out in ascending order: cube(2) starts {10,10,10}, {10,10,11},
// {10,11,10}. Reversing the result therefore gives a fully descending input.
Cells cube(int side, int origin = 10) {
    Cells cells;
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            for (int z = 0; z < side; ++z) cells.push_back({origin + x, origin + y, origin + z});
    return cells;
}

// A real server on the shared flat map with one settled client: a player whose connection has
// no peer (its sends go nowhere) and stands in the game scene. Cells made solid are removed
// again afterwards.
class TerrainRepairTest : public ::testing::Test {
  protected:
    TerrainRepairTest() : server(io.get_executor(), ServerConfig{}) {
        test::borrow_flat_world(server);
        // The tick arithmetic in the tests starts here. With the default settings a collapse cell
        // recorded at 100 is due at 118 and goes out at 120, the next multiple of 3.
        server.loop_count = 100;
        connection = std::make_shared<Connection>(server, nullptr);
        player = std::make_shared<Player>(5, "settled", retail::TEAM1, retail::RIFLE_TOOL,
                                          connection.get());
        connection->player = player;
        connection->in_game = true;
        server.players.add(player);
        server.connections.add(connection);
    }
    // The body runs before the members are destroyed, so world_manager is still usable. The blocks
    // have to go while the map is still borrowed, or a later test could find them where it expects
    // air.
    ~TerrainRepairTest() override {
        for (const auto& cell : solid_)
            server.world_manager->set_block(cell[0], cell[1], cell[2], false);
        test::return_flat_world(server);
    }

    void solid(const RepairCell& cell, std::uint32_t color = 0x123456,
               std::optional<double> health = 9.0) {
        // A failed ASSERT leaves only this helper, not the calling test, and the cell is then not
        // noted for removal.
        ASSERT_TRUE(
            server.world_manager->set_block(cell[0], cell[1], cell[2], true, color, health));
        solid_.push_back(cell);
    }

    // Ticks up to and including `last`; the ticks on which cells were sent.
    std::vector<std::int64_t> run_until(std::int64_t last) {
        std::vector<std::int64_t> sent;
        // loop_count is raised before tick(), so a call that starts at 100 first ticks at 101, and
        // a later call goes on from where the previous one stopped.
        while (server.loop_count < last) {
            ++server.loop_count;
            if (repair().tick() > 0) sent.push_back(server.loop_count);
        }
        return sent;
    }

    // Drops the due ticks but keeps the queue's order, so comparisons check order as well as
    // content.
    static std::vector<RepairCell> cells_of(
        const world::CellLedger<std::int64_t>::Entries& entries) {
        std::vector<RepairCell> out;
        for (const auto& [cell, due] : entries) out.push_back({cell.x, cell.y, cell.z});
        return out;
    }

    TerrainRepairService& repair() { return *server.terrain_repair; }
    RuntimeMetrics& metrics() { return *server.metrics; }

    // Declared before server, which takes its executor, so it is constructed first and destroyed
    // after it.
    asio::io_context io;
    KelvarnServer server;
    std::shared_ptr<Connection> connection;
    PlayerPtr player;
    std::vector<RepairCell> solid_;
};

TEST_F(TerrainRepairTest, RepeatedRecordRestartsTheQuietDelay) {
    repair().record_cells({{20, 20, AIR_Z}});
    run_until(150);
    // Replaces the due time set at tick 100. The send at 270 is 120 ticks after this record; timed
    // from the first one, the cell would have gone out about 50 ticks earlier.
    repair().record_cells({{20, 20, AIR_Z}});
    EXPECT_EQ(repair().pending_count(), 1u);
    EXPECT_EQ(run_until(400), (std::vector<std::int64_t>{270}));
    EXPECT_EQ(metrics().terrain_repair_cells, 1u);
    EXPECT_EQ(metrics().terrain_repair_sends, 1u) << "an air cell is one packet";
}

TEST_F(TerrainRepairTest, OneEntryPerCellAndInvalidCellsIgnored) {
    // x and y must lie in 0..511 and z in 0..239, so only the first of these five cells is queued.
    repair().record_cells({{20, 20, AIR_Z}, {512, 0, 5}, {0, 512, 5}, {-1, 0, 5}, {0, 0, 240}});
    repair().record_cells({{21, 20, AIR_Z}, {20, 20, AIR_Z}});  // a refused paint after the build
    // Recording {20, 20, AIR_Z} again moved it behind {21, 20, AIR_Z} instead of adding a second
    // entry.
    EXPECT_EQ(cells_of(repair().prediction_entries()), (Cells{{21, 20, AIR_Z}, {20, 20, AIR_Z}}));
    EXPECT_EQ(metrics().terrain_repair_queue_peak, 2u);
    repair().record_cells({{0, 0, 0}, {511, 511, 239}});
    EXPECT_EQ(repair().pending_count(), 4u);
}

TEST_F(TerrainRepairTest, RebuiltCollapseCellIsDroppedAtItsDueTick) {
    const RepairCell air{30, 30, AIR_Z};
    const RepairCell rebuilt{31, 30, AIR_Z};
    repair().record_collapse_cells({air, rebuilt});
    // The cell turns solid after it was recorded, so both cells stay queued until they are due.
    // The block's state is judged then, and only the air cell is counted as sent.
    solid(rebuilt);
    const auto sent = run_until(200);
    EXPECT_EQ(sent, (std::vector<std::int64_t>{120})) << "due at 118, sent on the next send tick";
    EXPECT_EQ(metrics().terrain_repair_cells, 1u);
    EXPECT_EQ(repair().pending_count(), 0u);
}

TEST_F(TerrainRepairTest, RecordOfACollapseCellStaysInItsLaneWhileItIsAir) {
    const RepairCell cell{40, 40, AIR_Z};
    repair().record_collapse_cells({cell});
    repair().record_cells({cell});
    EXPECT_EQ(cells_of(repair().collapse_entries()), (Cells{cell}));
    EXPECT_TRUE(repair().prediction_entries().empty());
    EXPECT_EQ(run_until(200), (std::vector<std::int64_t>{120}));

    // Rebuilt, then refused again: a prediction repair with its longer delay.
    repair().record_collapse_cells({cell});
    solid(cell);
    repair().record_cells({cell});
    EXPECT_TRUE(repair().collapse_entries().empty());
    EXPECT_EQ(cells_of(repair().prediction_entries()), (Cells{cell}));
    // Recorded at tick 200 with the longer delay, the cell is not yet due at 318, so it leaves at
    // 321, the next multiple of 3.
    EXPECT_EQ(run_until(400), (std::vector<std::int64_t>{321}));
}

TEST_F(TerrainRepairTest, BoundEvictsPredictionRepairsBeforeCollapseConfirmations) {
    server.config.terrain_repair_queue_limit = 10;  // acts as 64
    Cells predicted;
    for (int i = 0; i < 64; ++i) predicted.push_back({i, 50, AIR_Z});
    repair().record_cells(predicted);
    EXPECT_EQ(metrics().dropped_terrain_repairs, 0u);

    // The 64 predictions already fill the queue, so this 65th cell pushes out the oldest of them,
    // {0, 50, AIR_Z}.
    repair().record_collapse_cells({{100, 100, AIR_Z}});
    EXPECT_EQ(metrics().dropped_terrain_repairs, 1u);
    EXPECT_EQ(repair().prediction_entries().front().first, (world::Cell{1, 50, AIR_Z}));
    EXPECT_EQ(repair().collapse_entries().size(), 1u);

    // Empties both lanes but leaves the counters alone, which is why the next drop is counted as
    // the second. A prediction left behind would be evicted first and spoil the case below.
    repair().reset();
    Cells collapsed;
    for (int i = 0; i < 64; ++i) collapsed.push_back({i, 60, AIR_Z});
    repair().record_collapse_cells(collapsed);
    const auto kept = cells_of(repair().collapse_entries());
    repair().record_collapse_cells({{200, 200, AIR_Z}});
    EXPECT_EQ(metrics().dropped_terrain_repairs, 2u) << "the newest collapse cell goes at once";
    EXPECT_EQ(cells_of(repair().collapse_entries()), kept);
    EXPECT_EQ(metrics().terrain_repair_queue_peak, 64u) << "the peak is taken after eviction";
}

TEST_F(TerrainRepairTest, SendsOnlyOnIntervalTicks) {
    struct Case {
        std::int64_t interval;
        std::int64_t sent_at;
    };
    // Interval 0 acts as 1. The cell is due at 101, so interval 3 sends it at 102 and interval 5
    // at 105. Each case sends its cell before 110, so the next one can wind loop_count back to 100
    // with an empty queue.
    for (const Case c : {Case{0, 101}, Case{1, 101}, Case{3, 102}, Case{5, 105}}) {
        server.loop_count = 100;
        server.config.terrain_repair_interval_ticks = c.interval;
        server.config.terrain_repair_delay_ticks = 0;  // acts as 1
        repair().record_cells({{20, 20, AIR_Z}});
        EXPECT_EQ(run_until(110), (std::vector<std::int64_t>{c.sent_at})) << c.interval;
    }
}

TEST_F(TerrainRepairTest, EachSendTickTakesOneBatchPerLaneCollapseFirst) {
    Cells predicted, collapsed;
    for (int i = 0; i < 20; ++i) {
        predicted.push_back({i, 70, AIR_Z});
        collapsed.push_back({i, 80, AIR_Z});
    }
    repair().record_cells(predicted);
    repair().record_collapse_cells(collapsed);
    server.loop_count = 300;  // both lanes due
    // A send tick takes at most 8 cells from each lane: 20 falls to 12 at tick 300, to 4 at 303,
    // and the last 4 + 4 go at 306.
    EXPECT_EQ(repair().tick(), 16u);
    EXPECT_EQ(repair().collapse_entries().size(), 12u);
    EXPECT_EQ(repair().prediction_entries().size(), 12u);
    EXPECT_EQ(repair().prediction_entries().front().first, (world::Cell{8, 70, AIR_Z}));
    server.loop_count = 301;
    EXPECT_EQ(repair().tick(), 0u) << "not a send tick";
    server.loop_count = 303;
    EXPECT_EQ(repair().tick(), 16u);
    server.loop_count = 306;
    EXPECT_EQ(repair().tick(), 8u);
    EXPECT_EQ(metrics().terrain_repair_cells, 40u);
    EXPECT_EQ(metrics().terrain_repair_sends, 40u);
    EXPECT_EQ(metrics().failed_terrain_repair_sends, 0u);
}

TEST_F(TerrainRepairTest, WithoutASettledClientASendTickEmptiesTheQueues) {
    connection->in_game = false;  // still loading: it gets the catch-up instead
    repair().record_cells({{20, 20, AIR_Z}});
    repair().record_collapse_cells({{21, 20, AIR_Z}});
    server.loop_count = 301;
    EXPECT_EQ(repair().tick(), 0u);
    EXPECT_EQ(repair().pending_count(), 2u) << "not a send tick: nothing happens";
    // On a send tick with nobody to receive them the waiting cells are discarded, and they do not
    // count as sent.
    server.loop_count = 303;
    EXPECT_EQ(repair().tick(), 0u);
    EXPECT_EQ(repair().pending_count(), 0u);
    EXPECT_EQ(metrics().terrain_repair_cells, 0u);
}

TEST_F(TerrainRepairTest, SwitchedOffItRecordsNothingAndDropsWhatWaits) {
    repair().record_cells({{20, 20, AIR_Z}});
    server.config.terrain_repair_enabled = false;
    repair().record_cells({{21, 20, AIR_Z}});
    repair().record_collapse_cells({{22, 20, AIR_Z}});
    EXPECT_EQ(repair().pending_count(), 1u);
    // 301 is not a send tick, so a service that is switched off clears its queues without waiting
    // for one.
    server.loop_count = 301;
    EXPECT_EQ(repair().tick(), 0u);
    EXPECT_EQ(repair().pending_count(), 0u);
}

TEST_F(TerrainRepairTest, SurfaceFirstOrderOfACube) {
    const Cells three = cube(3);
    const auto order = TerrainRepairService::surface_first_order(three);
    Cells shell;
    for (const auto& cell : three)
        if (cell != RepairCell{11, 11, 11}) shell.push_back(cell);
    std::sort(shell.begin(), shell.end());
    shell.push_back({11, 11, 11});
    EXPECT_EQ(order, shell);

    // Layer by layer: the outer shell sorted, then the next shell, the centre last.
    Cells five = cube(5);
    std::reverse(five.begin(), five.end());
    five.push_back(five.front());  // a duplicate counts once
    const auto layered = TerrainRepairService::surface_first_order(five);
    ASSERT_EQ(layered.size(), 125u);
    // Distance to the nearest face of the cube 10..14: 0 on the outer shell, 1 on the next, 2 only
    // for the centre {12, 12, 12}.
    auto depth = [](const RepairCell& c) {
        int d = 2;
        for (int v : c) d = std::min({d, v - 10, 14 - v});
        return d;
    };
    // The outer shell has 5*5*5 - 3*3*3 = 98 cells and the next 27 - 1 = 26, so the layers end at
    // 98, 124 and 125.
    const Cells outer(layered.begin(), layered.begin() + 98);
    EXPECT_TRUE(std::is_sorted(outer.begin(), outer.end()));
    for (std::size_t i = 0; i < layered.size(); ++i) {
        const int expected = i < 98 ? 0 : i < 124 ? 1 : 2;
        EXPECT_EQ(depth(layered[i]), expected) << i;
    }
    EXPECT_TRUE(TerrainRepairService::surface_first_order({}).empty());
}

TEST_F(TerrainRepairTest, CollapseQueueKeepsSurfaceFirstOrder) {
    repair().record_collapse_cells(cube(3, 120));
    // In plain ascending order the centre {121, 121, 121} would be at index 13; recording the
    // collapse moves it to the back.
    const auto queued = cells_of(repair().collapse_entries());
    ASSERT_EQ(queued.size(), 27u);
    EXPECT_EQ(queued.back(), (RepairCell{121, 121, 121}));
    EXPECT_EQ(queued.front(), (RepairCell{120, 120, 120}));
}

TEST_F(TerrainRepairTest, AirCellIsOneExactRemoval) {
    // For an air cell the answer is a single Damage packet. The id passed in, 5, appears as both
    // player and causer, and the position is the bare cell index with no half-block offset.
    const auto packets = repair().canonical_packets({20, 21, AIR_Z}, 5);
    ASSERT_EQ(ids(packets), (std::vector<int>{37}));
    const auto removal = decode_body<packets::Damage>(packets[0]);
    EXPECT_EQ(removal.player_id, 5);
    EXPECT_EQ(removal.causer_id, 5);
    EXPECT_EQ(removal.type, 6);
    EXPECT_FLOAT_EQ(removal.damage, 31.75f);
    EXPECT_EQ(removal.face, 0);
    EXPECT_EQ(removal.chunk_check, 0);
    EXPECT_EQ(removal.seed, 0);
    EXPECT_EQ(removal.position, (std::array<float, 3>{20, 21, AIR_Z}));
}

TEST_F(TerrainRepairTest, SolidCellIsBuiltPaintedAndGivenItsHealth) {
    server.loop_count = 4321;
    const RepairCell cell{25, 25, AIR_Z};
    solid(cell, 0x123456, 9.0);
    auto packets = repair().canonical_packets(cell, 7);
    ASSERT_EQ(ids(packets), (std::vector<int>{33, 7, 38}));
    const auto build = decode_body<packets::BlockBuildColored>(packets[0]);
    EXPECT_EQ(build.loop_count, 4321);
    EXPECT_EQ(build.player_id, 7);
    EXPECT_EQ((std::array<int, 3>{build.x, build.y, build.z}), cell);
    EXPECT_EQ(build.color, 0x123456u);
    const auto paint = decode_body<packets::PaintBlockPacket>(packets[1]);
    EXPECT_EQ(paint.loop_count, 4321);
    EXPECT_EQ(paint.color, (packets::Rgb8{0x12, 0x34, 0x56}));
    // The health byte is four times the block's health: 9.0 gives 36.
    EXPECT_EQ(packets[2],
              (PacketBytes{38, 0, 0, 0, 0, 1, 0, 0, 0, 25, 0, 25, 0, AIR_Z, 0, 36, 0, 0, 0, 0}));
    EXPECT_EQ(repair().canonical_packet(cell, 7), packets[0]);

    // Damaged: the user row, then the damaged row, each in a packet of its own.
    ASSERT_FALSE(
        server.world_manager->apply_block_damage(cell[0], cell[1], cell[2], 2.0).destroyed);
    packets = repair().canonical_packets(cell, 7);
    const auto got = ids(packets);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), (std::vector<int>{33, 7, 38, 38}));
    for (std::size_t i = 4; i < got.size(); ++i) EXPECT_EQ(got[i], 7) << "shade pins last";
    EXPECT_EQ(packets[3], (PacketBytes{38,   1,    0,    0, 0, 25, 0, 25, 0, AIR_Z, 0, 28,
                                       0x56, 0x34, 0x12, 0, 0, 0,  0, 0,  0, 0,     0}));

    // Underground cells of the map itself carry the default health.
    const auto ground = repair().canonical_health_packets({25, 25, GROUND});
    ASSERT_EQ(ground.size(), 1u);
    // Index 15 is where the painted block had 36; 5.0 * 4 = 20.
    EXPECT_EQ(ground[0][15], 20) << "5.0 blocks of health";
}

}  // namespace
}  // namespace kelvarn

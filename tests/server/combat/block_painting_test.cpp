// Paint and the Map Creator paintbrush on a real server over the flat map: who may paint, the
// token budget, what counts as a change, the brush's surface patch and its stroke interval.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using combat::CellIndex;

using test::AIR_Z;
using test::EYE_Z;
// Colours are packed as 0xRRGGBB, the form that paint() splits into channels and colour() reads
// back. GREY is what the fixture builds with, so a cell that still reads GREY has not been
// painted.
constexpr std::uint32_t GREY = 0x808080, RED = 0xC02020, BLUE = 0x2020C0;

// The tests drive the combat system directly, with packets or cell lists, and then read the result
// from the world, the pending repairs and the combat system's own per-player maps. Budgets and
// stroke intervals are edited in those maps instead of waiting for real time to pass.
class BlockPaintingTest : public test::FlatServerTest {
  protected:
    // These bounds limit what the destructor clears. A test that builds outside x and y 60 to 200,
    // or above z 30, has to remove its own blocks or widen the box.
    static constexpr int AREA_LO = 60, AREA_HI = 200, AREA_TOP = 30;

    // The painter stands 2.5 blocks from the wall's west face, with clear sight and within reach,
    // so a refusal in a test comes from the condition that test changes. The wall has 35 cells,
    // all GREY.
    BlockPaintingTest() {
        painter = add_player(0, retail::TEAM1);
        painter->spawn(100.5, 100.5, EYE_Z);
        painter->set_tool(retail::BLOCK_TOOL, true);
        // A wall facing the painter three blocks to the east, 5 wide and 7 high.
        for (int y = 98; y <= 102; ++y)
            for (int z = AIR_Z - 6; z <= AIR_Z; ++z) solid({103, y, z}, GREY);
    }
    // The sweep ends at AIR_Z, so cells with a larger z, which lie lower, stay as they are. Only
    // cells that are solid at that moment are cleared, whichever test placed them.
    ~BlockPaintingTest() override {
        world::WorldManager& world = *server.world_manager;
        for (int x = AREA_LO; x <= AREA_HI; ++x)
            for (int y = AREA_LO; y <= AREA_HI; ++y)
                for (int z = AREA_TOP; z <= AIR_Z; ++z)
                    if (world.get_solid(x, y, z)) world.set_block(x, y, z, false);
    }

    // A spawned Map Creator builder holding the paintbrush.
    PlayerPtr editor(int id) {
        // This switch belongs to the whole server, not to the new player. A loop that turns it off
        // for one case gets it back from the next call to editor().
        server.config.ugc_runtime = true;
        PlayerPtr player = add_player(id, retail::TEAM1);
        player->spawn(100.5, 100.5, EYE_Z);
        player->class_id = retail::CLASS_UGCBUILDER;
        player->loadout = {retail::BLOCK_TOOL, retail::PAINTBRUSH_TOOL};
        player->set_tool(retail::PAINTBRUSH_TOOL, true);
        return player;
    }

    // An ASSERT can only be used in a function returning void, and it leaves just that function. A
    // failed placement is therefore reported, but the calling test runs on.
    void solid(const CellIndex& c, std::uint32_t colour) {
        ASSERT_TRUE(server.world_manager->set_block(c[0], c[1], c[2], true, colour));
    }
    std::uint32_t colour(const CellIndex& c) {
        // The mask drops everything above the low 24 bits, so the result can be compared directly
        // with GREY, RED and BLUE.
        return server.world_manager->get_color(c[0], c[1], c[2]) & 0xFFFFFFu;
    }

    static packets::PaintBlockPacket paint(const CellIndex& c, std::uint32_t rgb) {
        packets::PaintBlockPacket packet;
        packet.loop_count = 10;
        packet.x = c[0];
        packet.y = c[1];
        packet.z = c[2];
        // RED, 0xC02020, becomes {0xC0, 0x20, 0x20}. The top channel is shifted without a mask, so
        // rgb must not exceed 0xFFFFFF; a value with higher bits has to be masked by the caller.
        packet.color = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                        static_cast<int>(rgb & 0xFF)};
        return packet;
    }

    // The wall's cells, nearest row first.
    static std::vector<CellIndex> wall() {
        // The order matters to the budget test, which walks the list with one index. It starts at
        // z = AIR_Z and moves up row by row, five cells to a row, so index 16 is the second cell
        // of the fourth row.
        std::vector<CellIndex> cells;
        for (int z = AIR_Z; z >= AIR_Z - 6; --z)
            for (int y = 98; y <= 102; ++y) cells.push_back({103, y, z});
        return cells;
    }

    static packets::ClientData buttons(bool primary, bool secondary) {
        packets::ClientData packet;
        packet.loop_count = 20;
        packet.primary = primary;
        packet.secondary = secondary;
        return packet;
    }

    std::int64_t rejected(const Player& player, const std::string& kind) {
        // A player without statistics, or with none of this kind, counts as zero, so a test can
        // ask before anything was refused.
        if (!player._anticheat_stats) return 0;
        const auto found = player._anticheat_stats->rejected.find(kind);
        return found == player._anticheat_stats->rejected.end() ? 0 : found->second;
    }

    // The count covers the whole server, not one player, so expectations add up over a test: the
    // first refused editor paint gives 1, the second gives 2.
    std::size_t repairs() { return server.terrain_repair->pending_count(); }
    CombatSystem& combat() { return get_combat_system(server); }

    PlayerPtr painter;
};

TEST_F(BlockPaintingTest, APainterPaintsSixteenAtOnceThenAtThirtyPerSecond) {
    const std::vector<CellIndex> cells = wall();
    // The index is shared by both loops below. It stays on the refused cell, so the second loop
    // begins with the very cell that was turned down.
    std::size_t next = 0;
    for (; next < 16; ++next)
        ASSERT_TRUE(combat().handle_paint_packet(*painter, paint(cells[next], RED))) << next;
    // This is the seventeenth paint. At thirty tokens a second a new one takes about 33 ms, so the
    // calls before it have to finish within that time for the bucket to be empty here.
    EXPECT_FALSE(combat().handle_paint_packet(*painter, paint(cells[next], RED)));
    EXPECT_EQ(colour(cells[next]), GREY);
    EXPECT_EQ(repairs(), 0u) << "an ordinary painter's refusal is a plain drop";

    // Half a second later the bucket holds fifteen tokens again.
    combat()._paint_budgets.at(painter->id).refilled_at -= 0.5;
    // Moving refilled_at back by 0.5 s is worth 0.5 * 30 = 15 tokens. From index 16 there are 19
    // cells left, more than the bucket can hold, so the loop should end on a refusal and not for
    // want of cells.
    int painted = 0;
    while (next < cells.size() && combat().handle_paint_packet(*painter, paint(cells[next], RED))) {
        ++painted;
        ++next;
    }
    // Real time also passes between the calls, which can complete one more token; hence 15 or 16
    // instead of an exact number.
    EXPECT_GE(painted, 15);
    EXPECT_LE(painted, 16);
}

TEST_F(BlockPaintingTest, OnlyARealChangeOfAPaintableSolidCellIsPainted) {
    const CellIndex cell{103, 100, AIR_Z - 1};
    EXPECT_FALSE(combat().handle_paint_packet(*painter, paint(cell, GREY))) << "same colour";
    EXPECT_FALSE(combat().handle_paint_packet(*painter, paint({102, 100, AIR_Z}, RED))) << "air";
    // Painting air must not create a block there.
    EXPECT_FALSE(server.world_manager->get_solid(102, 100, AIR_Z));
    // Each channel is taken to 8 bits.
    auto wide = paint(cell, 0);
    // The low bytes are 0xC0, 0x20 and 0x20, which is RED. Clamping the channels instead would
    // give 0xFF for each of them and the check below would fail.
    wide.color = {0x1C0, 0x120, 0x220};
    EXPECT_TRUE(combat().handle_paint_packet(*painter, wide));
    EXPECT_EQ(colour(cell), RED);

    // The waterbed layer is never painted; a cell listed twice changes once.
    const std::uint32_t waterbed = colour({5, 5, 239});
    // The return value counts changed cells, not listed ones. The waterbed cell is skipped, the
    // first mention of the other cell turns it from RED to BLUE, and the second finds it BLUE
    // already: 1 of 3.
    EXPECT_EQ(combat()._commit_paint(*painter, {{5, 5, 239}, cell, cell}, BLUE, 3), 1u);
    EXPECT_EQ(colour({5, 5, 239}), waterbed);
    EXPECT_EQ(colour(cell), BLUE);
}

TEST_F(BlockPaintingTest, ADamagedCellComparesWithTheShadeItShows) {
    const CellIndex cell{103, 101, AIR_Z};
    world::WorldManager& world = *server.world_manager;
    // Two hits of 1.0 leave the block standing but give it a shade that differs from its stored
    // colour. They add up to the 2.0 checked at the end.
    ASSERT_FALSE(world.apply_block_damage(cell[0], cell[1], cell[2], 1.0).destroyed);
    ASSERT_FALSE(world.apply_block_damage(cell[0], cell[1], cell[2], 1.0).destroyed);
    const std::uint64_t* shade = world.block_shade().find(world::Cell{cell[0], cell[1], cell[2]});
    ASSERT_NE(shade, nullptr);
    const auto shown = static_cast<std::uint32_t>(*shade & 0xFFFFFFu);
    // The two paints below expect opposite results for the shown shade and for GREY, which is only
    // possible if those colours differ.
    ASSERT_NE(shown, GREY);

    EXPECT_FALSE(combat().handle_paint_packet(*painter, paint(cell, shown)));
    // The map colour itself differs from what the clients show, so it is a change.
    EXPECT_TRUE(combat().handle_paint_packet(*painter, paint(cell, GREY)));
    const double* damage = world.block_damage().find(world::Cell{cell[0], cell[1], cell[2]});
    ASSERT_NE(damage, nullptr) << "paint keeps the damage";
    EXPECT_EQ(*damage, 2.0);
}

TEST_F(BlockPaintingTest, WhoMayPaintWithAPaintBlock) {
    struct Case {
        const char* name;
        std::function<void(Player&)> arrange;
        bool painted;
    };
    // The first two cases are the ones allowed to paint. Each later one starts from the same valid
    // block-tool painter and breaks a single condition, so the refusal can be traced to it.
    const Case cases[] = {
        {"block tool", [](Player&) {}, true},
        {"flare block tool", [](Player& p) { p.set_tool(retail::FLAREBLOCK_TOOL, true); }, true},
        {"rifle", [](Player& p) { p.set_tool(retail::RIFLE_TOOL, true); }, false},
        {"block tool not raw", [](Player& p) { p.tool_is_raw = false; }, false},
        {"dead", [](Player& p) { p.alive = false; }, false},
        {"blocks disabled",
         [this](Player&) {
             server.config.game_rules.apply({{"RULE_ENABLE_BLOCKS", false}});
         },
         false},
        {"beyond build reach", [](Player& p) { p.set_position(123.5, 100.5, EYE_Z); }, false},
    };
    // Id 0 already belongs to the fixture's painter.
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule lives in the server's config and outlasts a case, so it is switched on again
        // before each one; otherwise the case after "blocks disabled" would be refused for the
        // wrong reason.
        server.config.game_rules.apply({{"RULE_ENABLE_BLOCKS", true}});
        const PlayerPtr player = add_player(id++, retail::TEAM1);
        player->spawn(100.5, 100.5, EYE_Z);
        player->set_tool(retail::BLOCK_TOOL, true);
        c.arrange(*player);
        // The id has already been incremented here, so it runs from 2 to 8 and every case gets its
        // own wall cell. Id 4 gives y = 102 at AIR_Z, and id 5 gives y = 98 one layer higher.
        const CellIndex cell{103, 98 + id % 5, AIR_Z - id / 5};
        const std::uint32_t before = colour(cell);
        // The wanted colour always differs from the present one, so no case can be refused as an
        // unchanged colour.
        const std::uint32_t wanted = before == RED ? BLUE : RED;
        EXPECT_EQ(combat().handle_paint_packet(*player, paint(cell, wanted)), c.painted);
        EXPECT_EQ(colour(cell), c.painted ? wanted : before);
    }
    EXPECT_EQ(repairs(), 0u);
}

TEST_F(BlockPaintingTest, PaintBehindAWallIsRefusedAsOccluded) {
    // The cell is 5.5 blocks from the painter along x, well inside the reach at which other paints
    // succeed, and the wall at x = 103 stands between them.
    solid({106, 100, AIR_Z}, GREY);
    EXPECT_FALSE(combat().handle_paint_packet(*painter, paint({106, 100, AIR_Z}, RED)));
    EXPECT_EQ(rejected(*painter, "paint_occluded"), 1);
    EXPECT_EQ(colour({106, 100, AIR_Z}), GREY);
}

TEST_F(BlockPaintingTest, TheEditorPaintsWithoutSightWithinSixteenOfItsBody) {
    const PlayerPtr brush = editor(1);
    // Hidden behind the wall, but within reach of the body.
    solid({106, 100, AIR_Z}, GREY);
    EXPECT_TRUE(combat().handle_paint_packet(*brush, paint({106, 100, AIR_Z}, RED)));
    EXPECT_EQ(repairs(), 0u);

    // 16.0 from the body to the cell's corner is in; a little more is refused with a repair,
    // since the editor recoloured its own copy first.
    brush->set_position(100.0, 100.0, 61.0);
    // With the body at x = 100.0, the corner of the cell at x = 116 is 16.0 away along x and that
    // of the cell at 117 is 17.0 away. The limit itself is still accepted.
    solid({116, 100, AIR_Z}, GREY);
    solid({117, 100, AIR_Z}, GREY);
    EXPECT_TRUE(combat().handle_paint_packet(*brush, paint({116, 100, AIR_Z}, RED)));
    EXPECT_FALSE(combat().handle_paint_packet(*brush, paint({117, 100, AIR_Z}, RED)));
    EXPECT_EQ(colour({117, 100, AIR_Z}), GREY);
    EXPECT_EQ(repairs(), 1u);

    // An empty budget is refused with a repair too.
    combat()._paint_budgets[brush->id] = PaintBudget{0.0, monotonic_seconds() + 60.0};
    // The budget holds no tokens and its refill time lies a minute ahead, so none can arrive
    // during the call. The cell was painted earlier in this test and is within reach, which leaves
    // the budget as the only ground for refusal.
    EXPECT_FALSE(combat().handle_paint_packet(*brush, paint({106, 100, AIR_Z}, BLUE)));
    EXPECT_EQ(colour({106, 100, AIR_Z}), RED);
    EXPECT_EQ(repairs(), 2u);
}

TEST_F(BlockPaintingTest, TheEditorPaintbrushNeedsEveryCondition) {
    struct Case {
        const char* name;
        std::function<void(Player&)> arrange;
        bool authorized;
    };
    // The first case meets all conditions and each other case takes one away.
    const Case cases[] = {
        {"editor", [](Player&) {}, true},
        {"not the Map Creator", [this](Player&) { server.config.ugc_runtime = false; }, false},
        {"dead", [](Player& p) { p.alive = false; }, false},
        {"another class", [](Player& p) { p.class_id = 0; }, false},
        {"brush not raw", [](Player& p) { p.tool_is_raw = false; }, false},
        {"brush not in the loadout", [](Player& p) { p.loadout = {retail::BLOCK_TOOL}; }, false},
        {"colour picker off",
         [this](Player&) {
             server.config.game_rules.apply({{"RULE_ENABLE_COLOUR_PICKER", false}});
         },
         false},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The colour picker rule is restored here and the Map Creator flag by editor(), so neither
        // change leaks into the next case.
        server.config.game_rules.apply({{"RULE_ENABLE_COLOUR_PICKER", true}});
        const PlayerPtr player = editor(id++);
        c.arrange(*player);
        // The check is made on the predicate and again through a packet. Only the first case
        // paints the cell below; another authorised case would need a different cell or colour,
        // since repeating RED is no change.
        EXPECT_EQ(combat()._paintbrush_authorized(*player), c.authorized);
        // An unauthorised brush holder is no block-tool painter either.
        EXPECT_EQ(combat().handle_paint_packet(*player, paint({103, 100, AIR_Z}, RED)),
                  c.authorized);
    }
}

TEST_F(BlockPaintingTest, ASecondaryStrokeOnAFlatWallPaintsItsFaceNearestFirst) {
    // A wall thicker than the radius: only its west face is within reach and exposed.
    for (int x = 150; x <= 154; ++x)
        for (int y = 140; y <= 150; ++y)
            for (int z = 40; z <= 50; ++z) solid({x, y, z}, GREY);
    // The hit lies in the middle of the west face, five cells from each edge. The far face at x =
    // 154 is four away, beyond radius 3, and the layers between are buried.
    const CellIndex hit{150, 145, 45};
    const auto cells = combat()._paintbrush_surface_cells(hit, PAINTBRUSH_SECONDARY_RADIUS);
    ASSERT_EQ(cells.size(), 29u) << "the disc of radius 3 on the face";
    EXPECT_EQ(cells.front(), hit);
    // The expected order is squared distance first, then x, y and z. As no two cells share all of
    // these, the order is fully determined.
    const auto key = [&hit](const CellIndex& c) {
        const int dx = c[0] - hit[0], dy = c[1] - hit[1], dz = c[2] - hit[2];
        return std::tuple(dx * dx + dy * dy + dz * dz, c[0], c[1], c[2]);
    };
    EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end(),
                               [&](const auto& a, const auto& b) { return key(a) < key(b); }));
    for (const CellIndex& c : cells) EXPECT_EQ(c[0], 150);
    // The first ring: ties go by y, then z.
    EXPECT_EQ(cells[1], (CellIndex{150, 144, 45}));
    // The four neighbours on the face all have squared distance 1 and the same x, so {145, 44}
    // precedes {145, 46} by z, and both come after y = 144.
    EXPECT_EQ(cells[2], (CellIndex{150, 145, 44}));
    EXPECT_EQ(cells[3], (CellIndex{150, 145, 46}));
    EXPECT_EQ(cells[4], (CellIndex{150, 146, 45}));

    // Radius 0 is the hit cell alone, buried or not.
    EXPECT_EQ(combat()._paintbrush_surface_cells({151, 145, 45}, 0),
              (std::vector<CellIndex>{{151, 145, 45}}));
    // A negative radius acts like 0.
    EXPECT_EQ(combat()._paintbrush_surface_cells({151, 145, 45}, -2),
              (std::vector<CellIndex>{{151, 145, 45}}));
}

TEST_F(BlockPaintingTest, AStrokeIsCappedAt128CellsAndItsRadiusAtFour) {
    // A checkerboard: every solid cell is exposed, 141 of them within radius 4.
    const CellIndex centre{170, 170, 45};
    // Face neighbours always differ in the parity of x + y + z. Filling only the centre's parity,
    // here 385 % 2 = 1, leaves air on all six sides of each solid cell.
    const int parity = (centre[0] + centre[1] + centre[2]) % 2;
    for (int x = centre[0] - 5; x <= centre[0] + 5; ++x)
        for (int y = centre[1] - 5; y <= centre[1] + 5; ++y)
            for (int z = centre[2] - 5; z <= centre[2] + 5; ++z)
                if ((x + y + z) % 2 == parity) solid({x, y, z}, GREY);
    const auto four = combat()._paintbrush_surface_cells(centre, 4);
    ASSERT_EQ(four.size(), PAINTBRUSH_STROKE_CAP);
    EXPECT_EQ(combat()._paintbrush_surface_cells(centre, 9), four);
    // The cap keeps the nearest: the board's cells by distance, then x, y, z.
    std::vector<std::tuple<int, int, int, int>> board;
    // The expectation is worked out from offsets alone, without asking the world. An even offset
    // sum keeps the centre's parity; the test against 0 also holds for negative sums, whose
    // remainder may be -1 in C++.
    for (int dx = -4; dx <= 4; ++dx)
        for (int dy = -4; dy <= 4; ++dy)
            for (int dz = -4; dz <= 4; ++dz)
                if (dx * dx + dy * dy + dz * dz <= 16 && (dx + dy + dz) % 2 == 0)
                    board.emplace_back(dx * dx + dy * dy + dz * dz, centre[0] + dx, centre[1] + dy,
                                       centre[2] + dz);
    ASSERT_EQ(board.size(), 141u);
    // Tuples sort by distance, then x, y and z, so the first 128 entries are the expected stroke
    // and the 13 farthest drop out.
    std::sort(board.begin(), board.end());
    for (std::size_t i = 0; i < four.size(); ++i) {
        const auto& [d2, x, y, z] = board[i];
        EXPECT_EQ(four[i], (CellIndex{x, y, z})) << i;
    }
}

TEST_F(BlockPaintingTest, TheBrushStrokesFromTheEyeAndKeepsItsInterval) {
    const PlayerPtr brush = editor(1);
    brush->set_color(BLUE);
    brush->set_orientation_vector(1, 0, 0);
    // The eye looks along x at the wall's layer AIR_Z - 2.
    brush->set_position(100.5, 100.5, AIR_Z - 1.5);
    // An eye height of AIR_Z - 1.5 lies inside the cell layer AIR_Z - 2, and looking along +x from
    // y = 100.5 meets the wall at y = 100.
    const CellIndex hit{103, 100, AIR_Z - 2};

    EXPECT_FALSE(combat().handle_paintbrush_input(*brush, buttons(false, false)));
    EXPECT_FALSE(combat()._paintbrush_next_stroke.contains(brush->id)) << "no button, no stroke";

    ASSERT_TRUE(combat().handle_paintbrush_input(*brush, buttons(true, false)));
    EXPECT_EQ(colour(hit), BLUE);
    EXPECT_EQ(colour({103, 101, AIR_Z - 2}), GREY) << "the primary button paints one cell";
    // The next stroke waits for the interval.
    brush->set_color(RED);
    // Both buttons are held and the colour is new, so the running interval is what holds the
    // stroke back.
    EXPECT_FALSE(combat().handle_paintbrush_input(*brush, buttons(true, true)));
    EXPECT_EQ(colour(hit), BLUE);

    // Erasing the entry ends the interval at once, without a sleep.
    combat()._paintbrush_next_stroke.erase(brush->id);
    ASSERT_TRUE(combat().handle_paintbrush_input(*brush, buttons(true, true)));
    // This cell is two blocks from the hit, out of reach of the single-cell primary stroke. The
    // two checks below mark the edge: AIR_Z - 5 is three layers above the hit and AIR_Z - 6 is
    // four.
    EXPECT_EQ(colour({103, 102, AIR_Z - 2}), RED) << "secondary wins over primary";
    EXPECT_EQ(colour({103, 100, AIR_Z - 5}), RED);
    EXPECT_EQ(colour({103, 100, AIR_Z - 6}), GREY) << "beyond radius 3";

    // A stroke at the open sky paints nothing, yet starts the interval.
    combat()._paintbrush_next_stroke.erase(brush->id);
    // z grows downwards, so -1 looks up, away from the ground.
    brush->set_orientation_vector(0, 0, -1);
    // The time is taken before the call, so the stroke's own clock reading cannot be earlier and
    // the sum below is a true lower bound.
    const double before = monotonic_seconds();
    EXPECT_FALSE(combat().handle_paintbrush_input(*brush, buttons(true, false)));
    ASSERT_TRUE(combat()._paintbrush_next_stroke.contains(brush->id));
    EXPECT_GE(combat()._paintbrush_next_stroke.at(brush->id), before + PAINTBRUSH_SHOOT_INTERVAL);

    // An ordinary block-tool painter has no brush.
    EXPECT_FALSE(combat().handle_paintbrush_input(*painter, buttons(true, true)));
    // The refusal comes before any interval is stored, so a player without the brush leaves no
    // entry behind.
    EXPECT_FALSE(combat()._paintbrush_next_stroke.contains(painter->id));
}

TEST_F(BlockPaintingTest, ForgettingAPlayerDropsItsBudgetAndInterval) {
    // The paint creates the budget entry. The interval is put in by hand on the next line, since
    // this painter has no brush to start one.
    ASSERT_TRUE(combat().handle_paint_packet(*painter, paint({103, 100, AIR_Z}, RED)));
    combat()._paintbrush_next_stroke[painter->id] = monotonic_seconds() + 60.0;
    combat().forget_player(painter->id);
    EXPECT_FALSE(combat()._paint_budgets.contains(painter->id));
    EXPECT_FALSE(combat()._paintbrush_next_stroke.contains(painter->id));
}

}  // namespace
}  // namespace kelvarn

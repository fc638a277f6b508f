// Terrain damage on a real server with a flat map of its own: quantisation, the health rule,
// footprints, the exact outcome and the catch-up journal, the removal event and the collapse.
// What the server broadcasts is read back from its terrain catch-up journal, which records
// every journalled terrain broadcast while a (peerless) joiner loads.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/combat/combat_scores.h"
#include "server/combat/combat_system.h"
#include "server/data/terrain_damage.h"
#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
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
constexpr std::uint32_t GREY = 0x808080;

// The first byte is the packet's id and is not part of the body, so the reader starts at the
// second. The checks are EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value.
packets::Damage decode_damage(std::span<const std::uint8_t> bytes) {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], packets::Damage::id);
    packets::ByteReader reader(bytes.subspan(1));
    packets::Damage packet;
    packet.read(reader);
    return packet;
}

// Drops the fraction of each coordinate, so a position anywhere inside a cell gives that cell's
// index.
CellIndex cell_of(const packets::Damage& packet) {
    return {static_cast<int>(packet.position[0]), static_cast<int>(packet.position[1]),
            static_cast<int>(packet.position[2])};
}

class BlockDamageTest : public test::FlatServerTest {
  protected:
    // With a map of its own the fixture may break terrain freely and needs no clean-up, unlike
    // tests on the shared flat map. The joiner must be in place before the first hit, since the
    // journal is recorded only while someone loads.
    BlockDamageTest() : FlatServerTest(test::FlatMap::own) {
        // A joiner still loading on the packet journal: every journalled broadcast is kept.
        keep_journal_joiner();
        actor = add_player(3, retail::TEAM1, "Digger");
        actor->spawn(100.5, 100.5, EYE_Z);
    }

    CombatSystem& combat() { return get_combat_system(server); }

    // The default health makes a player-built cell; std::nullopt makes one that counts as part of
    // the map. A failed ASSERT here ends only this helper and not the calling test.
    void build(const CellIndex& c, std::optional<double> health = USER_BLOCK_HEALTH) {
        ASSERT_TRUE(world().set_block(c[0], c[1], c[2], true, GREY, health));
    }

    // The Damage packets journalled since the last call.
    std::vector<packets::Damage> sent() { return journalled<packets::Damage>(); }

    // Reads the queue without emptying it, so events pile up over a test. Callers compare the last
    // event or the count before and after.
    std::vector<ModeEvent> destroyed_events() const {
        return queued_events(ModeHook::on_blocks_destroyed);
    }

    PlayerPtr actor;
};

// --- one cell from any source ---------------------------------------------------------------

TEST_F(BlockDamageTest, AHitIsQuantisedBeforeItIsAppliedAndAsItIsSent) {
    struct Case {
        double hit;
        double applied;
    };
    int x = 100;
    // Hits are rounded to the nearest quarter: 2.13 x 4 = 8.52 gives 9 and so 2.25, while 1.874 x
    // 4 = 7.496 gives 7 and so 1.75. Map and packet must carry the same rounded amount, or client
    // and server would drift apart.
    for (const Case c : {Case{2.1, 2.0}, Case{2.13, 2.25}, Case{1.874, 1.75}}) {
        SCOPED_TRACE(c.hit);
        // A new cell for every hit, so that damage does not add up between cases.
        const CellIndex cell{x++, 120, GROUND};
        EXPECT_TRUE(combat()._apply_block_damage(actor.get(), cell, c.hit));
        EXPECT_DOUBLE_EQ(damage_of(cell), c.applied);
        const auto packets = sent();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_FLOAT_EQ(packets[0].damage, static_cast<float>(c.applied));
        EXPECT_EQ(packets[0].type, retail::WEAPON_DAMAGE);
        EXPECT_EQ(packets[0].chunk_check, 1);
        EXPECT_EQ(packets[0].seed, 0);
        EXPECT_EQ(packets[0].player_id, actor->id);
        EXPECT_EQ(packets[0].causer_id, actor->id);
        EXPECT_EQ(cell_of(packets[0]), cell);
    }
}

TEST_F(BlockDamageTest, AHitThatCannotLandChangesAndSendsNothing) {
    struct Case {
        const char* what;
        CellIndex cell;
        double hit;
        bool build_damage;
    };
    // The first hit is 0.12 x 4 = 0.48, which rounds to 0. The other four would be large enough
    // and fail because of their target or the server's setting.
    const std::vector<Case> cases{
        {"rounds to nothing", {100, 120, GROUND}, 0.12, true},
        {"air", {100, 120, GROUND - 1}, 3.0, true},
        {"waterbed", {100, 120, 239}, 3.0, true},
        {"outside the map", {-1, 120, GROUND}, 3.0, true},
        {"build damage off", {100, 120, GROUND}, 3.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in every case rather than only in the last, so no case depends on the order of the
        // table.
        server.config.build_damage = c.build_damage;
        EXPECT_FALSE(combat()._apply_block_damage(actor.get(), c.cell, c.hit));
        EXPECT_EQ(damage_of(c.cell), 0.0);
        EXPECT_TRUE(sent().empty());
    }
    EXPECT_TRUE(solid({100, 120, 239}));
}

TEST_F(BlockDamageTest, ABreakingHitIsSentAsARemovalOfTheCallersTypeAndCauser) {
    const CellIndex cell{110, 120, GROUND};
    // 3.0 leaves a map cell standing and a second 3.0 breaks it. The packet of the breaking hit
    // carries 31.75 in place of the 3.0 dealt, which is how a removal is told from partial damage.
    EXPECT_TRUE(combat()._apply_block_damage(actor.get(), cell, 3.0, retail::BLOCKFIRE_DAMAGE));
    // Without a player the packet names player -1, and the causer is the id passed in, here 700.
    EXPECT_TRUE(combat()._apply_block_damage(nullptr, cell, 3.0, retail::BLOCKFIRE_DAMAGE, 700));
    EXPECT_FALSE(solid(cell));
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_FLOAT_EQ(packets[1].damage, 31.75f);
    EXPECT_EQ(packets[1].type, retail::BLOCKFIRE_DAMAGE);
    EXPECT_EQ(packets[1].player_id, -1);
    EXPECT_EQ(packets[1].causer_id, 700);
    EXPECT_EQ(packets[1].chunk_check, 1);
}

// --- footprints -------------------------------------------------------------------------------

TEST_F(BlockDamageTest, TheBlockHealthRuleScalesSwingsForMapAndBuiltCells) {
    struct Case {
        double rule;
        bool built;
        int swings;
    };
    int x = 200;
    // Each swing deals 5.0. A built cell has 9.0, so it breaks on the second swing (10.0); with
    // the rule at 2.0 it has 18.0 and breaks on the fourth (20.0). A map cell goes from one swing
    // to two.
    for (const Case c :
         {Case{1.0, false, 1}, Case{1.0, true, 2}, Case{2.0, false, 2}, Case{2.0, true, 4}}) {
        SCOPED_TRACE(std::to_string(c.rule) + (c.built ? " built" : " map"));
        server.config.game_rules.apply({{"RULE_BLOCK_HEALTH", c.rule}});
        // A cell in the air with air above and below, so the column touches it alone.
        const CellIndex cell{x, 200, 40};
        x += 4;
        build(cell, c.built ? std::optional<double>(USER_BLOCK_HEALTH) : std::nullopt);
        int swings = 0;
        bool destroyed = false;
        // The limit of 10 ends the loop with a failed count, instead of hanging the test, if a
        // cell does not break.
        while (!destroyed && swings < 10) {
            ++swings;
            const Point at{double(cell[0]), double(cell[1]), double(cell[2])};
            const auto outcome =
                combat().apply_native_terrain_damage(actor.get(), at, retail::SPADE_DAMAGE, 5.0);
            destroyed = !outcome.destroyed.empty();
            if (!destroyed) {
                // While the cell survives it must be the only one reported, which proves that the
                // column reached no neighbour.
                ASSERT_EQ(outcome.damaged.size(), 1u);
                EXPECT_EQ(outcome.damaged[0].first, cell);
            }
        }
        EXPECT_EQ(swings, c.swings);
        EXPECT_FALSE(solid(cell));
    }
}

TEST_F(BlockDamageTest, ANativeFootprintReportsTheDamageEachSurvivorTookThisTime) {
    // Built cells (9.0) in a 3 x 3 slab on the ground; one of them already carries damage.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) build({150 + dx, 150 + dy, GROUND - 1});
    // Gives the centre cell 1.0 of damage beforehand, so that a running total and the damage of
    // this hit are different numbers there.
    ASSERT_TRUE(world().apply_block_damage(150, 150, GROUND - 1, 1.0).total > 0.0);

    // The cells the client derives from the same packet: every solid one of the footprint.
    const Point at{150, 150, GROUND - 1};
    // Only the low byte of the seed is used: 300 & 0xFF = 44. The expectation has to be worked out
    // with that byte, as the footprint depends on the seed.
    const int seed = 300 & 0xFF;
    // Filled before the blow, because solid() would no longer find the broken cells afterwards. It
    // uses the rounded 2.25, while the call below is given 2.13.
    std::map<CellIndex, double> expected;
    for (const auto& [cell, damage] : terrain_damage::iter_damageable(
             terrain_damage::footprint(retail::SUPERSPADE_DAMAGE, at, 2.25, seed))) {
        if (solid(cell)) expected[cell] = damage;
    }
    // Changes the map and reports the result but sends nothing; broadcasting is a separate step
    // for the caller. The outcome returns the seed and the amount really used, which the caller
    // needs to describe the same footprint to clients.
    const auto outcome =
        combat().apply_native_terrain_damage(actor.get(), at, retail::SUPERSPADE_DAMAGE, 2.13, 300);
    EXPECT_EQ(outcome.seed, seed);
    EXPECT_DOUBLE_EQ(outcome.amount, 2.25);
    EXPECT_TRUE(sent().empty()) << "nothing is sent";

    const std::set<CellIndex> destroyed(outcome.destroyed.begin(), outcome.destroyed.end());
    for (const auto& [cell, damage] : outcome.damaged) {
        ASSERT_TRUE(expected.contains(cell));
        EXPECT_DOUBLE_EQ(damage, expected.at(cell));
        // The reported figure is this hit alone. The centre cell must therefore stand at 1.0 plus
        // it, and all the others at exactly it.
        const double before = cell == CellIndex{150, 150, GROUND - 1} ? 1.0 : 0.0;
        EXPECT_DOUBLE_EQ(damage_of(cell), before + damage);
    }
    for (const CellIndex& cell : destroyed) {
        EXPECT_TRUE(expected.contains(cell));
        EXPECT_FALSE(solid(cell));
    }
    // With the membership checks above, equal totals mean that no solid cell of the footprint was
    // missed and none was listed as both broken and damaged.
    EXPECT_EQ(destroyed.size() + outcome.damaged.size(), expected.size());

    // A column draws no seed; a type without a footprint touches nothing.
    EXPECT_EQ(
        combat()
            .apply_native_terrain_damage(actor.get(), {300, 300, GROUND}, retail::SPADE_DAMAGE, 1.0)
            .seed,
        0);
    const auto none = combat().apply_native_terrain_damage(actor.get(), {300, 310, GROUND},
                                                           retail::SNOWBALL_DAMAGE, 30.0);
    EXPECT_TRUE(none.destroyed.empty());
    EXPECT_TRUE(none.damaged.empty());
}

// --- exact outcome and the catch-up journal ---------------------------------------------------

TEST_F(BlockDamageTest, TheExactOutcomeListsRemovalsThenPartialDamages) {
    // Two removals and one partial damage, so packets 0 and 1 must be removals and packet 2 the
    // partial one.
    const std::vector<CellIndex> destroyed{{1, 2, 3}, {4, 5, 6}};
    const std::vector<std::pair<CellIndex, double>> damaged{{{7, 8, 9}, 2.5}};
    for (const Player* who :
         {static_cast<const Player*>(actor.get()), static_cast<const Player*>(nullptr)}) {
        // Returns the encoded packets without sending them. Removals carry 31.75 and ask for a
        // chunk check; a partial damage carries its own amount and does not, since a cell that
        // stays cannot leave others floating. Without a player the ids are -1 for the player and 0
        // for the causer.
        const auto bytes = combat()._exact_outcome_packets(who, destroyed, damaged);
        ASSERT_EQ(bytes.size(), 3u);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto packet = decode_damage(bytes[i]);
            const bool removal = i < destroyed.size();
            EXPECT_EQ(cell_of(packet), removal ? destroyed[i] : damaged[0].first);
            EXPECT_EQ(packet.type, retail::WEAPON_DAMAGE);
            EXPECT_FLOAT_EQ(packet.damage, removal ? 31.75f : 2.5f);
            EXPECT_EQ(packet.chunk_check, removal ? 1 : 0);
            EXPECT_EQ(packet.seed, 0);
            EXPECT_EQ(packet.player_id, who ? who->id : -1);
            EXPECT_EQ(packet.causer_id, who ? who->id : 0);
        }
    }
}

TEST_F(BlockDamageTest, AJoinerReplaysOnlyExactRemovalsOfABlast) {
    // The two ways a blast is broadcast: with the id of the charge that caused it and the list of
    // damaged cells, or without either. The journal must come out the same for both.
    enum class Road { charge, no_entity };
    int x = 100;
    for (const Road road : {Road::charge, Road::no_entity}) {
        SCOPED_TRACE(road == Road::charge ? "charge" : "no entity");
        const Point centre{double(x), 300.0, double(GROUND)};
        // The blasts are 40 cells apart, so the second one meets untouched ground.
        x += 40;
        const auto outcome =
            combat().apply_native_terrain_damage(actor.get(), centre, retail::GRENADE_DAMAGE, 10.0);
        // The blast has to break some cells and only damage others; with no damaged survivors the
        // check that they are left out of the journal would prove nothing.
        ASSERT_FALSE(outcome.destroyed.empty());
        ASSERT_FALSE(outcome.damaged.empty());
        if (road == Road::charge) {
            // The charge has id 900, yet the journalled removals must name the player as causer,
            // as the loop below checks.
            combat().broadcast_native_radius_destroy(actor.get(), centre, outcome.destroyed,
                                                     outcome.amount, retail::GRENADE_DAMAGE, 900,
                                                     outcome.seed, outcome.damaged);
        } else {
            combat().broadcast_native_terrain_damage(actor.get(), centre, outcome.destroyed,
                                                     outcome.amount, retail::GRENADE_DAMAGE,
                                                     outcome.seed);
        }
        const auto journalled = sent();
        // One entry per broken cell and none for the damaged ones, in the order of the outcome.
        ASSERT_EQ(journalled.size(), outcome.destroyed.size());
        for (std::size_t i = 0; i < journalled.size(); ++i) {
            EXPECT_EQ(cell_of(journalled[i]), outcome.destroyed[i]);
            EXPECT_EQ(journalled[i].type, retail::WEAPON_DAMAGE);
            EXPECT_FLOAT_EQ(journalled[i].damage, 31.75f);
            EXPECT_EQ(journalled[i].chunk_check, 1);
            EXPECT_EQ(journalled[i].causer_id, actor->id);
        }
        const auto events = destroyed_events();
        // The events of both rounds stay in the queue, so the latest one is checked. Terrain lost
        // to a blast does not count as mined.
        ASSERT_FALSE(events.empty());
        EXPECT_FALSE(events.back().mined);
        EXPECT_EQ(events.back().cells.size(), outcome.destroyed.size());
    }

    // Without an actor the removals name causer 0 and no event is queued.
    const std::size_t events_before = destroyed_events().size();
    combat().record_exact_block_destroy_catchup(nullptr, {{5, 6, 7}});
    const auto anonymous = sent();
    ASSERT_EQ(anonymous.size(), 1u);
    EXPECT_EQ(anonymous[0].causer_id, 0);
    EXPECT_EQ(anonymous[0].player_id, -1);
    EXPECT_EQ(destroyed_events().size(), events_before);
}

// --- removal, event and collapse --------------------------------------------------------------

TEST_F(BlockDamageTest, ARemovalQueuesOneEventWhoseMinedFlagFollowsTheHeldTool) {
    struct Case {
        int tool;
        bool mined;
    };
    int y = 130;
    // Both rounds pass SPADE_DAMAGE to the call and differ only in the held tool, so the flag
    // cannot come from the damage type.
    for (const Case c : {Case{retail::SPADE_TOOL, true}, Case{retail::BLOCK_TOOL, false}}) {
        SCOPED_TRACE(c.tool);
        actor->set_tool(c.tool);
        const std::vector<CellIndex> cells{{100, y, GROUND}, {101, y, GROUND}, {102, y, GROUND}};
        // The cells leave the map first; the broadcast is only told which ones went. The collapse
        // test below keeps the same order, because support has to be judged on a map without them.
        world().destroy_blocks({{100, y, GROUND}, {101, y, GROUND}, {102, y, GROUND}});
        ++y;
        server._mode_events.clear();
        combat()._broadcast_block_destroy(actor.get(), cells, retail::SPADE_DAMAGE);

        ASSERT_EQ(server._mode_events.size(), 1u);
        const ModeEvent& event = server._mode_events.front();
        EXPECT_EQ(event.hook, ModeHook::on_blocks_destroyed);
        EXPECT_EQ(event.first, actor);
        EXPECT_EQ(event.cells, (std::vector<CellTriple>(cells.begin(), cells.end())));
        EXPECT_EQ(event.mined, c.mined);
        const auto packets = sent();
        ASSERT_EQ(packets.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cell_of(packets[i]), cells[i]);
            EXPECT_FLOAT_EQ(packets[i].damage, 31.75f);
            EXPECT_EQ(packets[i].type, retail::SPADE_DAMAGE);
        }
    }
    // Without an actor there is no event.
    server._mode_events.clear();
    combat()._broadcast_block_destroy(nullptr, {{100, 200, GROUND}});
    EXPECT_TRUE(server._mode_events.empty());
}

TEST_F(BlockDamageTest, ACollapseRemovesTheFloatingChunkSilentlyAndHandsItToTheRepairLane) {
    // A pillar on the ground, a two-cell neck on it and an arm on the neck's top: removing the
    // neck's lower cell leaves the upper one and the arm without support.
    const int top = GROUND - 8;
    // The pillar fills GROUND - 8 to GROUND - 1, the neck's lower cell is at GROUND - 9, and the
    // chunk is the layer at GROUND - 10: the neck's upper cell and three more cells of the arm.
    for (int z = top; z < GROUND; ++z) build({180, 180, z});
    const CellIndex neck{180, 180, top - 1};
    build(neck);
    const std::vector<CellIndex> chunk{
        {180, 180, top - 2}, {181, 180, top - 2}, {182, 180, top - 2}, {183, 180, top - 2}};
    for (const CellIndex& cell : chunk) build(cell);
    ASSERT_NE(server.terrain_repair, nullptr);
    const std::size_t repairs_before = server.terrain_repair->pending_count();

    world().destroy_blocks({{neck[0], neck[1], neck[2]}});
    combat()._broadcast_block_destroy(actor.get(), {neck});

    for (const CellIndex& cell : chunk) EXPECT_FALSE(solid(cell));
    EXPECT_TRUE(solid({180, 180, top})) << "the pillar still stands on the ground";
    // The chunk's four cells produce no packets of their own. They go to the repair lane instead,
    // which covers a client whose own collapse came out differently.
    EXPECT_EQ(sent().size(), 1u) << "only the removal; clients drop the chunk themselves";
    EXPECT_EQ(server.terrain_repair->pending_count(), repairs_before + chunk.size());
    // The player is credited with the removed cell and the four that fell, 1 + 4 = 5, while the
    // largest collapse counts only the fallen chunk, 4.
    EXPECT_EQ(actor->round_combat_stats.count(combat_scores::MOST_BLOCKS_DESTROYED),
              1 + static_cast<std::int64_t>(chunk.size()));
    EXPECT_EQ(actor->round_combat_stats.count(combat_scores::BIGGEST_COLLAPSING_OBJECT),
              static_cast<std::int64_t>(chunk.size()));

    // A removal that leaves everything supported collapses nothing.
    world().destroy_blocks({{180, 180, top}});
    combat()._collapse_unsupported(actor.get(), {{180, 180, top}});
    EXPECT_TRUE(solid({180, 180, top + 1}));
    EXPECT_EQ(server.terrain_repair->pending_count(), repairs_before + chunk.size());
}

// Blasts of three footprints over a scaffold of built and map cells, with fixed seeds: the cells
// each one breaks and damages, the collapses, the feed of committed changes, every journalled
// packet and the ledger rows it leaves all fold into one digest, which must not move when the
// terrain code is made faster.
TEST_F(BlockDamageTest, AFixedRunOfBlastsKeepsItsOutcomesPacketsAndRows) {
    std::uint64_t digest = 14695981039346656037ull;
    // Feeds all eight bytes of a value, lowest first, into the digest. Each step depends on the
    // one before, so the order of the values counts as much as the values: the same cells broken
    // in another order give another digest.
    const auto mix = [&](std::int64_t value) {
        for (int i = 0; i < 8; ++i) {
            digest ^= static_cast<std::uint64_t>(value >> (8 * i)) & 0xFF;
            digest *= 1099511628211ull;
        }
    };
    const auto mix_cell = [&](const CellIndex& c) {
        mix(c[0]);
        mix(c[1]);
        mix(c[2]);
    };
    // Amounts become whole 64ths before they are mixed. Quarter steps stay exact, 2.25 being 144,
    // and tiny floating-point differences in other amounts mostly disappear in the rounding.
    const auto mix_amount = [&](double v) { mix(static_cast<std::int64_t>(std::llround(v * 64))); };
    // Towers of built cells with arms and a slab on two of them, on the flat ground.
    for (int t = 0; t < 4; ++t) {
        const int x = 200 + 7 * t;
        for (int z = GROUND - 9; z < GROUND; ++z) build({x, 200, z});
        for (int k = 1; k <= 4; ++k) build({x + k, 200, GROUND - 9}, std::nullopt);
    }
    // A slab of 8 x 4 cells lying on the towers at x = 207 and 214, one layer above their tops; it
    // depends on them for support.
    for (int x = 207; x <= 214; ++x)
        for (int y = 199; y <= 202; ++y) build({x, y, GROUND - 10});
    const std::size_t repairs_before = server.terrain_repair->pending_count();
    std::size_t broken = 0;
    // Subscribed only after the scaffold is up, so the digest starts with the first blast. The
    // callback writes to the local digest by reference and must be unsubscribed before this
    // function ends.
    const std::uint64_t token = world().subscribe_mutations(
        [&](int x, int y, int z, bool solid_now, std::uint32_t rgb, std::uint64_t) {
            mix_cell({x, y, z});
            mix(solid_now);
            mix(rgb);
        });
    struct Shot {
        int type;
        double amount;
        int seed;
        Point at;
    };
    // The order is part of the expected result, as each blast meets the terrain the earlier ones
    // left. Moving, adding or changing a shot changes the digest.
    const Shot shots[] = {
        {retail::GRENADE_DAMAGE, 4.0, 17, {203.5, 200.5, GROUND - 4.5}},
        {retail::ROCKET2_DAMAGE, 2.0, 201, {210.5, 200.5, GROUND - 6.5}},
        {retail::DYNAMITE_DAMAGE, 5.0, 90, {217.5, 201.5, GROUND - 1.5}},
        {retail::GRENADE_DAMAGE, 4.0, 3, {208.5, 200.5, GROUND - 10.5}},
        {retail::DYNAMITE_DAMAGE, 5.0, 255, {224.5, 200.5, GROUND - 5.5}},
        {retail::ROCKET2_DAMAGE, 2.0, 64, {203.5, 200.5, GROUND - 0.5}},
    };
    for (const Shot& shot : shots) {
        // The sizes are mixed in ahead of the cells, so a cell that moves from the broken list to
        // the damaged one changes the digest even if the rest stays alike.
        const auto outcome = combat().apply_native_terrain_damage(actor.get(), shot.at, shot.type,
                                                                  shot.amount, shot.seed);
        mix(static_cast<std::int64_t>(outcome.destroyed.size()));
        broken += outcome.destroyed.size();
        for (const CellIndex& cell : outcome.destroyed) mix_cell(cell);
        mix(static_cast<std::int64_t>(outcome.damaged.size()));
        for (const auto& [cell, amount] : outcome.damaged) {
            mix_cell(cell);
            mix_amount(amount);
        }
        combat().broadcast_native_terrain_damage(actor.get(), shot.at, outcome.destroyed,
                                                 outcome.amount, shot.type, outcome.seed);
    }
    world().unsubscribe_mutations(token);
    // The run must break cells and drop a chunk, or the digest proves little.
    EXPECT_GT(broken, 20u);
    EXPECT_GT(server.terrain_repair->pending_count(), repairs_before);
    // sent() empties the journal, so it is read once, after all six blasts, and the packets are
    // mixed in the order they were journalled.
    for (const packets::Damage& packet : sent()) {
        mix(packet.type);
        mix_amount(packet.damage);
        mix(packet.chunk_check);
        mix(packet.seed);
        mix(packet.causer_id);
        for (const float v : packet.position) mix_amount(v);
    }
    // The ledgers are read after the last blast, so they show the sum of all six: the health of
    // built cells, what is left of damaged ones, the shades and the hits to be replayed. The order
    // of the rows counts as well.
    const auto rows = world().block_manager_rows(std::nullopt, true);
    for (const auto& row : rows.user) {
        mix(row.cell.x);
        mix(row.cell.y);
        mix(row.cell.z);
        mix_amount(row.health);
    }
    for (const auto& row : rows.damaged) {
        mix(row.cell.x);
        mix(row.cell.y);
        mix(row.cell.z);
        mix_amount(row.remaining);
        for (const int channel : row.color) mix(channel);
    }
    for (const auto& row : world().block_shade_rows()) {
        mix(row.cell.x);
        mix(row.cell.y);
        mix(row.cell.z);
        for (const int channel : row.color) mix(channel);
    }
    for (const auto& replay : world().block_hit_replays()) {
        mix(replay.cell.x);
        mix(replay.cell.y);
        mix(replay.cell.z);
        for (const double amount : replay.amounts) mix_amount(amount);
    }
    // A recorded result of exactly this scaffold and these shots. A mismatch says that something
    // differed, not what; the checks on broken cells and repairs above only make sure that the run
    // was worth recording.
    EXPECT_EQ(digest, 3990591350746438972ull);
}

}  // namespace
}  // namespace kelvarn

#include "server/world/block_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "shared/packets/action_packets.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/terrain_packets.h"
#include "support/packet_checks.h"
#include "world_fixture.h"

namespace kelvarn {
namespace {

using world::Cell;
using world::DamagedRow;
using world::HitReplay;
using world::ShadeRow;
using world::UserRow;

// The row counts of one BlockManagerState packet, read back from its bytes.
struct Counts {
    std::int32_t damaged = -1;
    std::int32_t user = -1;
    std::int32_t occupied = -1;
};

Counts counts_of(const PacketBytes& bytes) {
    packets::ByteReader reader(bytes);
    Counts counts;
    EXPECT_EQ(reader.read_byte(), 38);
    counts.damaged = reader.read_int();
    reader.read(static_cast<std::size_t>(counts.damaged) * 10);
    counts.user = reader.read_int();
    reader.read(static_cast<std::size_t>(counts.user) * 7);
    counts.occupied = reader.read_int();
    EXPECT_EQ(reader.remaining(), 0u);
    return counts;
}

using test::decode_body;

std::vector<UserRow> user_rows(int n) {
    std::vector<UserRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({Cell{i, 1, 2}, 9.0});
    return rows;
}

std::vector<DamagedRow> damaged_rows(int n) {
    std::vector<DamagedRow> rows;
    for (int i = 0; i < n; ++i) rows.push_back({Cell{i, 3, 4}, 2.0, {1, 2, 3}});
    return rows;
}

TEST(BlockManagerStateTest, EncodesBothTablesByteForByte) {
    const PacketBytes bytes = encode_block_manager_state(
        {{Cell{1, 2, 3}, 9.0}}, {{Cell{511, 300, 239}, 3.1, {255, 128, 0}}});
    const PacketBytes expected = {
        38,                               // id
        1,    0,    0,    0,              // damaged_count
        0xFF, 0x01, 0x2C, 0x01, 0xEF, 0,  // x 511, y 300, z 239
        12,                               // 3.1 -> 3.0
        0,    128,  255,                  // blue, green, red
        1,    0,    0,    0,              // user_count
        1,    0,    2,    0,    3,    0,  // x, y, z
        36,                               // 9.0
        0,    0,    0,    0,              // no occupied rows
    };
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(encode_block_manager_state({}),
              (PacketBytes{38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BlockManagerStateTest, QuantisesUserHealthUpAndRemainingHealthToNearest) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double health;
        int user;
        int damaged;
    };
    const std::vector<Case> cases = {
        {9.0, 36, 36},   {3.1, 13, 12},
        {3.125, 13, 13}, {2.0, 8, 8},
        {0.1, 1, 1},     {0.0, 1, 1},
        {-4.0, 1, 1},    {100.0, 255, 255},
        {nan, 1, 1},     {std::numeric_limits<double>::infinity(), 255, 255},
    };
    for (const auto& c : cases) {
        const PacketBytes user = encode_block_manager_state({{Cell{0, 0, 0}, c.health}});
        EXPECT_EQ(user[5 + 4 + 6], c.user) << c.health;
        const PacketBytes damaged =
            encode_block_manager_state({}, {{Cell{0, 0, 0}, c.health, {0, 0, 0}}});
        EXPECT_EQ(damaged[5 + 6], c.damaged) << c.health;
    }
}

TEST(BlockManagerStateTest, ColourChannelsAreMaskedToAByte) {
    const PacketBytes bytes =
        encode_block_manager_state({}, {{Cell{0, 0, 0}, 1.0, {256 + 7, -1, 0x1FF}}});
    EXPECT_EQ(bytes[12], 0xFF);  // blue
    EXPECT_EQ(bytes[13], 0xFF);  // green
    EXPECT_EQ(bytes[14], 7);     // red
}

TEST(BlockManagerStateTest, CellOutsideTheWireRangeIsRefused) {
    EXPECT_THROW(encode_block_manager_state({{Cell{40000, 0, 0}, 5.0}}), ValueError);
}

TEST(BlockStatePacketsTest, UserRowsGoFirstInBatches) {
    EXPECT_TRUE(block_state_packets({}, {}).empty());

    const auto packets = block_state_packets(user_rows(300), damaged_rows(10));
    ASSERT_EQ(packets.size(), 4u);
    const std::vector<std::pair<int, int>> expected = {{0, 128}, {0, 128}, {0, 44}, {10, 0}};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Counts counts = counts_of(packets[i]);
        EXPECT_EQ(counts.damaged, expected[i].first) << i;
        EXPECT_EQ(counts.user, expected[i].second) << i;
        EXPECT_EQ(counts.occupied, 0) << i;
    }
    // The cut keeps the row order: the third packet starts at row 256.
    EXPECT_EQ(packets[2][5 + 4], 0);
    EXPECT_EQ(packets[2][5 + 4 + 1], 1);  // x = 256, little-endian
}

TEST(BlockStatePacketsTest, BatchIsClampedToOneAndTheMaximum) {
    EXPECT_EQ(block_state_packets(user_rows(3), damaged_rows(2), 0).size(), 5u);
    const auto big = block_state_packets(user_rows(5000), {}, 1'000'000);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(counts_of(big[0]).user, 4096);
    EXPECT_EQ(counts_of(big[1]).user, 5000 - 4096);
}

TEST(BlockShadePacketsTest, OnePaintPerRowWithTheLoopStamp) {
    const std::vector<ShadeRow> rows = {{Cell{1, 2, 3}, {10, 20, 30}},
                                        {Cell{4, 5, 6}, {256, -1, 7}}};
    const auto packets = block_shade_packets(rows, 77);
    ASSERT_EQ(packets.size(), 2u);
    const auto first = decode_body<packets::PaintBlockPacket>(packets[0]);
    EXPECT_EQ(first.loop_count, 77);
    EXPECT_EQ((std::array<int, 3>{first.x, first.y, first.z}), (std::array<int, 3>{1, 2, 3}));
    EXPECT_EQ(first.color, (packets::Rgb8{10, 20, 30}));
    EXPECT_EQ(decode_body<packets::PaintBlockPacket>(packets[1]).color, (packets::Rgb8{0, 255, 7}));
    EXPECT_EQ(decode_body<packets::PaintBlockPacket>(block_shade_packets(rows, -5)[0]).loop_count,
              0);
}

TEST(BlockHitReplayPacketsTest, OneExactDamagePerHitInOrder) {
    const std::vector<HitReplay> replays = {
        {Cell{7, 8, 9}, {1.0, 0.25, 2.5}}, {Cell{1, 1, 1}, {}}, {Cell{3, 4, 5}, {31.75}}};
    const auto packets = block_hit_replay_packets(replays, 12);
    ASSERT_EQ(packets.size(), 4u);
    const std::vector<float> amounts = {1.0f, 0.25f, 2.5f, 31.75f};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto damage = decode_body<packets::Damage>(packets[i]);
        EXPECT_EQ(damage.player_id, 12);
        EXPECT_EQ(damage.causer_id, 12);
        EXPECT_EQ(damage.type, 6);
        EXPECT_FLOAT_EQ(damage.damage, amounts[i]);
        EXPECT_EQ(damage.face, 0);
        EXPECT_EQ(damage.chunk_check, 0) << "a replayed hit starts no collapse";
        EXPECT_EQ(damage.seed, 0);
    }
    EXPECT_EQ(decode_body<packets::Damage>(packets[1]).position, (std::array<float, 3>{7, 8, 9}));
    EXPECT_EQ(decode_body<packets::Damage>(packets[3]).position, (std::array<float, 3>{3, 4, 5}));
}

// A fought-over flat map: built cells of both colour kinds, some hit, some broken and rebuilt;
// terrain hit in exact quarters (replayed), in other amounts (not replayed), repainted while
// damaged, and hit past the replay history's bound.
class BlockRevealTest : public world::test_support::WorldFixture {
  protected:
    void SetUp() override { ASSERT_TRUE(world->load_map("flat-please")); }

    void fight() {
        for (int i = 0; i < 600; ++i) {
            const int x = 10 + i % 60;
            const int y = 10 + 2 * (i / 60);
            const std::uint32_t colour = i % 7 == 0 ? 0 : 0x204060u + static_cast<std::uint32_t>(i);
            world->set_block(x, y, 61, true, colour, i % 11 == 0 ? 5.0 : 9.0);
            if (i % 3 == 0) world->apply_block_damage(x, y, 61, 1.25);
            if (i % 5 == 0) world->apply_block_damage(x, y, 61, 0.3);
            if (i % 13 == 0) world->apply_block_damage(x, y, 61, 20.0);  // broken
            if (i % 26 == 0) world->set_block(x, y, 61, true, 0x102030u, 9.0);
        }
        for (int i = 0; i < 500; ++i) {
            const int x = 100 + i % 50;
            const int y = 100 + i / 50;
            world->apply_block_damage(x, y, 62, i % 2 == 0 ? 1.0 : 0.75);
            if (i % 3 == 0) world->apply_block_damage(x, y, 62, i % 6 == 0 ? 0.5 : 0.4);
            if (i % 17 == 0) world->set_block(x, y, 62, true, 0x00AA00u);  // repainted
            if (i % 19 == 0) world->apply_block_damage(x, y, 62, 1.0);
        }
        for (int hit = 0; hit < 300; ++hit) world->apply_block_damage(200, 200, 62, 0.25);
        for (int i = 0; i < 200; ++i) {
            const int x = 10 + i % 50;
            const int y = 200 + i / 50;
            world->set_block(x, y, 61, true, 0, 9.0);
            for (int hit = 0; hit <= i % 4; ++hit)
                world->apply_block_damage(x, y, 61, 0.25 * (1 + hit));
        }
        // Not a whole number of quarters: shown as a remaining health, not replayed.
        world->set_block(220, 220, 61, true, 0, 9.0);
        for (int hit = 0; hit < 20; ++hit) world->apply_block_damage(220, 220, 61, 0.125);
        for (int i = 0; i < 40; ++i) world->set_block(300 + i, 300, 62, true, 0xC08040u);
        for (int i = 0; i < 40; ++i) world->apply_block_damage(300 + i, 300, 62, 1.0 + i % 3);
    }

    // Every packet of one reveal, in order, and the rows it counted.
    std::pair<std::vector<PacketBytes>, std::size_t> reveal(std::size_t batch, int actor) {
        std::vector<PacketBytes> packets;
        const std::size_t rows = for_each_block_reveal_packet(
            *world, batch, 4321, actor, [&](std::span<const std::uint8_t> body) {
                packets.emplace_back(body.begin(), body.end());
            });
        return {packets, rows};
    }
};

// FNV-1a over each packet's length and bytes.
std::uint64_t digest(const std::vector<PacketBytes>& packets) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (const PacketBytes& packet : packets) {
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<std::uint8_t>(packet.size() >> shift));
        for (const std::uint8_t byte : packet) mix(byte);
    }
    return hash;
}

// The reveal composed from the ledger's public row builders, which keep nothing between calls.
std::vector<PacketBytes> reference_reveal(world::WorldManager& world, std::size_t batch,
                                          int actor) {
    const world::BlockManagerRows rows = world.block_manager_rows(std::nullopt, true);
    std::vector<PacketBytes> packets = block_state_packets(rows.user, rows.damaged, batch);
    for (auto& packet : block_shade_packets(world.block_shade_rows(), 4321))
        packets.push_back(std::move(packet));
    for (auto& packet : block_hit_replay_packets(world.block_hit_replays(), actor))
        packets.push_back(std::move(packet));
    return packets;
}

TEST_F(BlockRevealTest, RevealBytesAndOrderArePinned) {
    // Recorded from the reveal before its rows were cached and encoded in place.
    const std::vector<std::tuple<double, std::size_t, int, std::size_t, std::size_t, std::uint64_t>>
        cases = {
            {1.0, 128, 7, 695, 1539, 0xa2e14fac49c27ed1ull},
            {1.0, 1, 7, 2221, 1539, 0xc30116cb82c733b8ull},
            {2.0, 37, 127, 725, 1539, 0xcad49637b4057cbcull},
        };
    for (const auto& [scale, batch, actor, packets, rows, pinned] : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " batch " << batch);
        rebuild();
        config.game_rules.apply({{"RULE_BLOCK_HEALTH", scale}});
        ASSERT_TRUE(world->load_map("flat-please"));
        fight();
        const auto [sent, counted] = reveal(batch, actor);
        EXPECT_EQ(sent.size(), packets);
        EXPECT_EQ(counted, rows);
        EXPECT_EQ(digest(sent), pinned);
    }
}

TEST_F(BlockRevealTest, JoinersShareOneBuildUntilTheLedgerChanges) {
    fight();
    const auto first = reveal(128, 7);
    const auto shared = world->block_reveal();
    // Another joiner of the same ledger: the same rows, its own actor id in the replays.
    EXPECT_EQ(reveal(128, 7).first, first.first);
    EXPECT_EQ(world->block_reveal(), shared);
    EXPECT_EQ(reveal(128, 9).first, reference_reveal(*world, 128, 9));

    // Every kind of change between two joiners reaches the next one.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a built cell hit", [&] { world->apply_block_damage(12, 10, 61, 0.5); }},
        {"a client-coloured cell hit", [&] { world->apply_block_damage(10, 200, 61, 0.25); }},
        {"a terrain cell hit", [&] { world->apply_block_damage(400, 400, 62, 1.0); }},
        {"a cell broken", [&] { world->apply_block_damage(11, 10, 61, 50.0); }},
        {"a cell built", [&] { world->set_block(450, 450, 61, true, 0x123456u, 9.0); }},
        {"a damaged cell repainted", [&] { world->set_block(101, 100, 62, true, 0x0000FFu); }},
        {"cells destroyed",
         [&] {
             world->destroy_blocks({{13, 10, 61}, {102, 100, 62}});
         }},
        {"damage cleared", [&] { world->clear_block_damage(104, 100, 62); }},
        {"a light restored",
         [&] {
             world->restore_static_light_block(106, 100, 62, {1, 2, 3});
         }},
        {"the health rule",
         [&] {
             config.game_rules.apply({{"RULE_BLOCK_HEALTH", 2.0}});
         }},
        {"a map loaded", [&] { ASSERT_TRUE(world->load_map("flat-please")); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const auto before = reveal(128, 7).first;
        change();
        const auto after = reveal(128, 7).first;
        EXPECT_EQ(after, reference_reveal(*world, 128, 7));
        EXPECT_NE(after, before);
    }
}

// Joiners between changes of a few cells get the rows rebuilt for those cells only, merged into
// the last reveal in ledger order: over a long random fight in a small area, where every kind of
// change meets every kind of row of one cell, each reveal must be the whole build's, byte for
// byte, including a reveal still held by a joiner while the next one is made, a change of the
// health rule, bursts of changes over the whole map and a burst too large to patch.
TEST_F(BlockRevealTest, RevealsAfterChangesOfAFewCellsMatchTheWholeBuild) {
    fight();
    std::mt19937 random(20261219);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const auto cell = [&] { return Cell{pick(10, 17), pick(10, 17), pick(59, 63)}; };
    const std::vector<double> amounts = {0.25, 0.5, 1.0, 1.25, 0.125, 0.3, 2.0, 4.75, 30.0};
    const std::vector<std::function<void()>> changes = {
        [&] {  // built, of either colour kind
            const Cell c = cell();
            world->set_block(c.x, c.y, c.z, true, pick(0, 2) == 0 ? 0 : 0x300000u + pick(0, 255),
                             pick(0, 1) == 0 ? 5.0 : 9.0);
        },
        [&] {  // repainted
            const Cell c = cell();
            world->set_block(c.x, c.y, c.z, true, 0x004000u + pick(0, 255));
        },
        [&] {  // dug
            const Cell c = cell();
            world->set_block(c.x, c.y, c.z, false, 0);
        },
        [&] {  // hit, maybe broken
            const Cell c = cell();
            world->apply_block_damage(c.x, c.y, c.z, amounts[pick(0, 8)]);
        },
        [&] {  // hit again where it was hit before
            const Cell c = cell();
            for (int hit = pick(1, 4); hit > 0; --hit)
                world->apply_block_damage(c.x, c.y, c.z, 0.25);
        },
        [&] {
            world->destroy_blocks({cell(), cell(), cell()});
        },
        [&] {
            const Cell c = cell();
            world->clear_block_damage(c.x, c.y, c.z);
        },
        [&] {
            const Cell c = cell();
            world->restore_static_light_block(c.x, c.y, c.z, {pick(0, 255), 20, 30});
        },
    };
    // A reveal a joiner holds keeps its rows while the next ones are patched.
    std::shared_ptr<const world::BlockReveal> held;
    world::BlockReveal held_rows;
    const auto unchanged = [&] {
        return held->rows.user == held_rows.rows.user &&
               held->rows.damaged == held_rows.rows.damaged && held->shade == held_rows.shade &&
               held->hits == held_rows.hits;
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (int change = pick(1, 6); change > 0; --change) changes[pick(0, 7)]();
        if (round == 150) config.game_rules.apply({{"RULE_BLOCK_HEALTH", 2.0}});
        if (round == 300) {
            for (int i = 0; i < 17000; ++i)
                world->apply_block_damage(200 + i % 100, 200 + i / 100, 62, 0.25);
        }
        // Bursts of hundreds of cells over the whole map: patched while they stay within half
        // the rows, built again beyond.
        if (round % 40 == 20) {
            for (int i = pick(100, 1500); i > 0; --i) {
                const int x = pick(0, 511), y = pick(0, 511), z = pick(60, 63);
                if (pick(0, 5) == 0) {
                    world->destroy_blocks({{x, y, z}});
                } else {
                    world->apply_block_damage(x, y, z, amounts[pick(0, 8)]);
                }
            }
        }
        if (round % 7 == 0) {
            held = world->block_reveal();
            held_rows = *held;
        }
        const int actor = pick(1, 30);
        ASSERT_EQ(reveal(37, actor).first, reference_reveal(*world, 37, actor));
        ASSERT_TRUE(unchanged());
    }
}

}  // namespace
}  // namespace kelvarn

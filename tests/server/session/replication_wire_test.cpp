// WorldUpdate on the wire: the packet layout, the in-place view replication slices, and the
// observer parts, tail filtering and owner packets cut from one serialised snapshot.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "server/session/connection.h"
#include "server/session/replication_service.h"
#include "server/session/world_update_parts.h"
#include "shared/errors.h"
#include "shared/packets/world_update_packets.h"

namespace kelvarn {
namespace {

using packets::Bytes;
using packets::WorldUpdate;
using packets::WorldUpdatePlayerRow;

// The floats here convert without rounding, 75.5 and 1.25 even as half floats, so a row that went
// over the wire can be compared with ==. The three flag bytes differ, so swapping two of them
// would show.
WorldUpdatePlayerRow row_of(int player_id, int tool = 3) {
    WorldUpdatePlayerRow row;
    row.player_id = player_id;
    row.position = {1.5f, -2.0f, 60.25f};
    row.orientation = {0.0f, 1.0f, 0.0f};
    row.velocity = {0.125f, 0.0f, -0.5f};
    row.ping = 48;
    row.pong = 1234;
    row.health = 87;
    row.input_flags = 0x81;
    row.action_flags = 0x25;
    row.state_flags = 0x09;
    row.tool = tool;
    row.pickup_id = 255;
    row.jetpack_fuel = 75.5f;
    row.spawn_protection = 1.25f;
    return row;
}

// Ids run from 0, so a row's index is also its player id, and the tests find rows by either. The
// id takes one byte on the wire, so keep `players` at 256 or below. Both lists of the tail stay
// empty.
WorldUpdate snapshot_of(std::int64_t loop, int players) {
    WorldUpdate packet;
    packet.loop_count = loop;
    for (int id = 0; id < players; ++id) packet.players.push_back(row_of(id));
    return packet;
}

// Little-endian: bytes 0x40 0x9C give 0x9C40. Indexing is unchecked, so offset + 1 must lie inside
// the data.
std::uint16_t u16(const Bytes& data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

// Each byte is widened to unsigned before the shift, because a byte promoted to int and shifted by
// 24 could reach the sign bit. The final cast turns the pattern back into a signed value.
std::int32_t i32(const Bytes& data, std::size_t offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(data[offset]) |
                                     (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
                                     (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
                                     (static_cast<std::uint32_t>(data[offset + 3]) << 24));
}

// An entity row of the given id with `ints` integer and `reals` real properties.
Bytes entity_row(int entity_id, int ints = 0, int reals = 0) {
    // Two integers and three reals give 33 + 8 + 6 = 47 bytes. The 0xAB filler makes a shifted or
    // zeroed byte visible when rows are compared.
    Bytes row(packets::WORLD_UPDATE_ENTITY_ROW_SIZE + 4 * ints + 2 * reals, 0xAB);
    // A negative id goes out as its two's complement bits: -7 becomes 0xFFF9, stored as F9 FF.
    const auto wire = static_cast<std::uint16_t>(static_cast<std::int16_t>(entity_id));
    row[0] = static_cast<std::uint8_t>(wire & 0xFF);
    row[1] = static_cast<std::uint8_t>(wire >> 8);
    // These two counts determine how long the row is, so they must agree with the property bytes
    // allocated above.
    row[30] = static_cast<std::uint8_t>(ints);
    row[31] = static_cast<std::uint8_t>(reals);
    return row;
}

// Checks raw offsets first and the round trip second, since a mistake shared by writer and reader
// would cancel out in a round trip alone.
TEST(WorldUpdateLayout, HeaderRowsAndTailSitWhereTheClientReadsThem) {
    WorldUpdate packet = snapshot_of(4242, 2);
    packet.players[1].tool = 255;
    // The id has to be wrapped before it is stored, because generate() refuses a plain 40000.
    packet.rocket_turrets.push_back({wire_entity_id(40000), 1.5f, -0.25f});
    const Bytes data = packet.generate();

    // Header, two rows, entity count, turret count and one turret row: 7 + 112 + 2 + 2 + 6 = 129.
    // This is an ASSERT because the reads below index without a bounds check.
    ASSERT_EQ(data.size(), 7u + 2 * 56 + 2 + 2 + 6);
    EXPECT_EQ(data[0], WorldUpdate::id);
    EXPECT_EQ(i32(data, 1), 4242);
    EXPECT_EQ(u16(data, 5), 2);
    // Player id at byte 0 and tool at byte 48 of each row.
    EXPECT_EQ(data[7], 0);
    EXPECT_EQ(data[7 + 48], 3);
    EXPECT_EQ(data[7 + 56], 1);
    EXPECT_EQ(data[7 + 56 + 48], 255);
    // The fields between, in the documented order.
    EXPECT_EQ(u16(data, 7 + 37), 48);    // ping
    EXPECT_EQ(i32(data, 7 + 39), 1234);  // pong
    EXPECT_EQ(u16(data, 7 + 43), 87);    // health
    EXPECT_EQ(data[7 + 45], 0x81);
    EXPECT_EQ(data[7 + 46], 0x25);
    EXPECT_EQ(data[7 + 47], 0x09);
    EXPECT_EQ(data[7 + 49], 255);
    // Entity count 0, one turret written as -25536 (0x9C40).
    const std::size_t tail = 7 + 2 * 56;
    // The tail begins at 119. With no entity rows the turret count follows the entity count
    // directly, at 121, and the turret's id sits at 123.
    EXPECT_EQ(u16(data, tail), 0);
    EXPECT_EQ(u16(data, tail + 2), 1);
    EXPECT_EQ(static_cast<std::int16_t>(u16(data, tail + 4)), -25536);

    // The reader starts behind the id byte, because read_packet expects only the packet body.
    packets::ByteReader reader(std::span<const std::uint8_t>(data).subspan(1));
    const auto back = packets::read_packet<WorldUpdate>(reader);
    EXPECT_EQ(back.loop_count, 4242);
    ASSERT_EQ(back.players.size(), 2u);
    EXPECT_EQ(back.players[0], packet.players[0]);
    EXPECT_EQ(back.players[1], packet.players[1]);
    ASSERT_EQ(back.rocket_turrets.size(), 1u);
    EXPECT_EQ(back.rocket_turrets[0], packet.rocket_turrets[0]);
    // Nothing may be left over: reading must consume exactly what generate() wrote.
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(WorldUpdateLayout, RowIsItsFieldsInOrderThroughTheCodec) {
    WorldUpdatePlayerRow row = row_of(201, 7);
    // Edge values are compared as bytes further down, because == on floats would treat -0.0 and
    // 0.0 as equal and miss a lost sign bit.
    row.position = {-0.0f, 511.99f, 1e-7f};
    row.velocity = {std::numeric_limits<float>::infinity(), 3.0e38f, -1.0f};
    row.pong = -2;
    row.health = 65535;
    // 65504 is the largest finite half float. The 1e-6 below lands in the subnormal range: about
    // 16.8 steps of 2^-24, rounded to 17.
    row.jetpack_fuel = 65504.0f;
    row.spawn_protection = 1e-6f;
    row.trailing = -0.0f;
    packets::ByteWriter fields;
    fields.write_byte(201);
    for (float v : row.position) fields.write_float(v);
    for (float v : row.orientation) fields.write_float(v);
    for (float v : row.velocity) fields.write_float(v);
    fields.write_ushort(48);
    fields.write_int(-2);
    fields.write_ushort(65535);
    for (const int byte : {0x81, 0x25, 0x09, 7, 255})
        fields.write_byte(static_cast<std::uint8_t>(byte));
    fields.write_ushort(packets::half_float_bits(65504.0f, "fuel"));
    fields.write_ushort(packets::half_float_bits(1e-6f, "protection"));
    fields.write_ushort(packets::half_float_bits(-0.0f, "trailing"));
    // 1 + 36 + 2 + 4 + 2 + 5 + 6 = 56 bytes. Checking the hand-built row first tells a mistake in
    // this list apart from one in row.write().
    ASSERT_EQ(fields.data().size(), packets::WORLD_UPDATE_PLAYER_ROW_SIZE);

    packets::ByteWriter written;
    row.write(written);
    EXPECT_EQ(written.data(), fields.data());
}

TEST(WorldUpdateLayout, EmptySnapshotIsTheHeaderAndTheEmptyTail) {
    const Bytes data = snapshot_of(0, 0).generate();
    // Eleven bytes: the id, four of loop count, then three zero 16-bit counts for players,
    // entities and turrets. The extra parentheses keep the macro from splitting the braced list at
    // its commas.
    EXPECT_EQ(data, (Bytes{WorldUpdate::id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WorldUpdateLayout, RefusesValuesOutsideTheirWireRange) {
    // Each case mutates a fresh valid packet, so the one changed value is the sole reason for the
    // throw.
    auto refused = [](auto mutate) {
        WorldUpdate packet = snapshot_of(1, 1);
        mutate(packet);
        EXPECT_THROW(packet.generate(), ValueError);
    };
    // loop_count is wider in memory than on the wire; 2^31 is one above the largest signed 32-bit
    // value. The shift is done in 64 bits so that it cannot overflow here.
    refused([](WorldUpdate& p) { p.loop_count = std::int64_t{1} << 31; });
    refused([](WorldUpdate& p) { p.players[0].tool = 256; });
    refused([](WorldUpdate& p) { p.players[0].health = -1; });
    refused([](WorldUpdate& p) { p.players[0].jetpack_fuel = 70000.0f; });
    refused([](WorldUpdate& p) { p.rocket_turrets.push_back({40000, 0, 0}); });
    refused([](WorldUpdate& p) {
        // One integer property calls for 37 bytes, and after pop_back() only 36 remain, so the row
        // contradicts its own count.
        p.entities.push_back({entity_row(1, 1, 0)}), p.entities[0].data.pop_back();
    });
}

TEST(WorldUpdateLayout, ReadChecksCountsAgainstTheBytesLeft) {
    Bytes data = snapshot_of(9, 3).generate();
    // Of 179 bytes 169 remain. The rows would end at 175, so the third is six bytes short.
    data.resize(data.size() - 10);
    packets::ByteReader reader(std::span<const std::uint8_t>(data).subspan(1));
    WorldUpdate packet;
    EXPECT_THROW(packet.read(reader), packets::NoDataLeft);
    // The count is checked before rows are stored, so a failed read leaves no partial list behind.
    EXPECT_TRUE(packet.players.empty());

    // An absurd row count is refused before anything is allocated.
    const Bytes huge{WorldUpdate::id, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    // 65535 rows would need 3,669,960 bytes, while four are left after the count.
    packets::ByteReader huge_reader(std::span<const std::uint8_t>(huge).subspan(1));
    EXPECT_THROW(packet.read(huge_reader), packets::NoDataLeft);
}

TEST(WorldUpdateLayout, EntityRowsKeepTheirPropertyBytes) {
    WorldUpdate packet = snapshot_of(5, 1);
    packet.entities.push_back({entity_row(-7, 2, 3)});
    packet.entities.push_back({entity_row(12)});
    const Bytes data = packet.generate();
    packets::ByteReader reader(std::span<const std::uint8_t>(data).subspan(1));
    const auto back = packets::read_packet<WorldUpdate>(reader);
    ASSERT_EQ(back.entities.size(), 2u);
    // The first row's length has to be worked out from its counts, 33 + 2 * 4 + 3 * 2; a wrong
    // length would make the second row's id come from the wrong place.
    EXPECT_EQ(back.entities[0].data.size(), 33u + 8 + 6);
    EXPECT_EQ(back.entities[0].entity_id(), -7);
    EXPECT_EQ(back.entities[1].entity_id(), 12);
}

TEST(HalfFloat, RoundsToNearestEvenAndRefusesTheUnrepresentable) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // Worked example: 100 is 1.5625 * 2^6, so the exponent field is 6 + 15 = 21 (0x5400) and the
    // fraction is 0.5625 * 1024 = 576 (0x240), together 0x5640.
    const std::vector<Case> cases = {
        {0.0f, 0x0000},           {-0.0f, 0x8000}, {1.0f, 0x3C00},   {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},       {0.5f, 0x3800},  {100.0f, 0x5640}, {6.1035156e-05f, 0x0400},
        {5.9604645e-08f, 0x0001},  // the smallest subnormal
        {2.9802322e-08f, 0x0000},  // half of it ties to even: zero
        {1.0009765625f, 0x3C01},   // exactly representable
        {1.00048828125f, 0x3C00},  // halfway between 0x3C00 and 0x3C01: even
        {1.00146484375f, 0x3C02},  // halfway between 0x3C01 and 0x3C02: even
        {65519.0f, 0x7BFF},        // still rounds down to the largest half
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packets::half_float_bits(c.value, "v"), c.bits) << c.value;
        if (c.bits != 0x0000 || !std::signbit(c.value)) {
            // A half widens to float exactly, so encoding it again must return the same bits even
            // where the input was rounded: 1.00146484375 became 0x3C02, which decodes to
            // 1.001953125.
            EXPECT_EQ(packets::half_float_bits(packets::half_float_value(c.bits), "v"), c.bits);
        }
    }
    // 65520 lies halfway between 65504 and 65536, and the tie would round up past the largest
    // half. Such a finite value is refused, not turned into infinity.
    EXPECT_THROW(packets::half_float_bits(65520.0f, "v"), ValueError);
    EXPECT_THROW(packets::half_float_bits(-1e9f, "v"), ValueError);
    // A value that is already infinite or NaN has a half form of its own and passes. NaN needs
    // isnan because it never equals itself.
    EXPECT_EQ(packets::half_float_bits(std::numeric_limits<float>::infinity(), "v"), 0x7C00);
    EXPECT_TRUE(
        std::isnan(packets::half_float_value(packets::half_float_bits(std::nanf(""), "v"))));
    EXPECT_FLOAT_EQ(packets::half_float_value(0x5640), 100.0f);
}

// Ids from 32768 up have 65536 subtracted, so 40000 becomes -25536.
TEST(WireEntityId, WrapsToTheSignedSixteenBitForm) {
    EXPECT_EQ(wire_entity_id(0), 0);
    EXPECT_EQ(wire_entity_id(32767), 32767);
    EXPECT_EQ(wire_entity_id(32768), -32768);
    EXPECT_EQ(wire_entity_id(40000), -25536);
    EXPECT_EQ(wire_entity_id(65535), -1);
}

// --- the view -------------------------------------------------------------------------------

TEST(WorldUpdateView, SlicesPrefixRowsAndTail) {
    WorldUpdate packet = snapshot_of(77, 3);
    packet.rocket_turrets.push_back({5, 0.0f, 0.0f});
    const Bytes data = packet.generate();
    const auto view = packets::parse_world_update(data);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->loop_count, 77);
    // The prefix is the id and loop count only. The player count stays out of it, so that each
    // part cut later can write its own.
    EXPECT_EQ(Bytes(view->prefix.begin(), view->prefix.end()),
              Bytes(data.begin(), data.begin() + 5));
    ASSERT_EQ(view->rows.size(), 3u);
    EXPECT_EQ(view->rows[2].player_id, 2);
    // Comparing addresses shows that rows point into `data` and are not copies, so the buffer must
    // outlive the view.
    EXPECT_EQ(view->rows[2].bytes.data(), data.data() + 7 + 2 * 56);
    EXPECT_EQ(view->tail.size(), 4u + 6);
    EXPECT_NE(view->find(1), nullptr);
    EXPECT_EQ(view->find(9), nullptr);
}

TEST(WorldUpdateView, DoesNotParseWhatIsNoSnapshot) {
    const Bytes good = snapshot_of(1, 2).generate();
    Bytes other_id = good;
    other_id[0] = 3;
    Bytes short_tail(good.begin(), good.end() - 1);
    Bytes repeated = good;
    repeated[7 + 56] = 0;  // the second row names player 0 again
    // Six bytes stop inside the player count, and short_tail lacks the last byte of the turret
    // count.
    const std::vector<Bytes> bad = {Bytes(good.begin(), good.begin() + 6), other_id, short_tail,
                                    repeated};
    for (const Bytes& data : bad) EXPECT_FALSE(packets::parse_world_update(data));
}

TEST(WorldUpdateRowOffsets, VerifiesThePlayerSection) {
    const Bytes good = snapshot_of(1, 2).generate();
    const auto offsets = packets::world_update_player_row_offsets(good);
    ASSERT_EQ(offsets.size(), 2u);
    // The second row starts at 7 + 56 = 63.
    EXPECT_EQ(offsets[1], (std::pair<int, std::size_t>{1, 63}));
    EXPECT_TRUE(packets::world_update_player_row_offsets(Bytes{9, 9, 9}).empty());

    // The header still claims two rows, but only 10 of the second row's 56 bytes follow.
    Bytes truncated(good.begin(), good.begin() + 7 + 56 + 10);
    // A try block is used so that the message can be checked too; FAIL() ends the test if nothing
    // is thrown.
    try {
        packets::world_update_player_row_offsets(truncated);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "truncated WorldUpdate player section");
    }
    Bytes repeated = good;
    repeated[7 + 56] = 0;
    try {
        packets::world_update_player_row_offsets(repeated);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "duplicate player id in WorldUpdate");
    }
}

// --- parts, tails, owner packets ----------------------------------------------------------

std::vector<WorldUpdateRowBytes> rows_of(const packets::WorldUpdateView& view) {
    // Keeps snapshot order, which is also the order in which the cutter fills the parts.
    std::vector<WorldUpdateRowBytes> rows;
    for (const auto& row : view.rows) rows.push_back(row.bytes);
    return rows;
}

TEST(WorldUpdateParts, ThirtyRowsAtTheDefaultLimitAreTwentyThreeAndSeven) {
    const Bytes data = snapshot_of(10, 30).generate();
    const auto view = packets::parse_world_update(data);
    ASSERT_TRUE(view);
    // Header and empty tail take 11 bytes, leaving 1318 for rows: 23 fit (1299 bytes in all), and
    // a 24th would make 1355.
    const auto parts = cut_world_update_parts(view->prefix, rows_of(*view), view->tail, 1329);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(u16(parts[0], 5), 23);
    EXPECT_EQ(u16(parts[1], 5), 7);
    EXPECT_EQ(parts[0].size(), 7u + 23 * 56 + 4);
    EXPECT_EQ(parts[1].size(), 7u + 7 * 56 + 4);
    for (const Bytes& part : parts) {
        EXPECT_LE(part.size(), 1329u);
        EXPECT_EQ(Bytes(part.begin(), part.begin() + 5), Bytes(data.begin(), data.begin() + 5));
        // Each part is a complete snapshot by itself, with its own row count and a valid tail.
        EXPECT_TRUE(packets::parse_world_update(part));
    }
    // The rows keep their order across the parts.
    EXPECT_EQ(parts[0][7 + 22 * 56], 22);
    EXPECT_EQ(parts[1][7], 23);
    EXPECT_EQ(parts[1][7 + 6 * 56], 29);
}

TEST(WorldUpdateParts, FirstPartCarriesTheTailAndIsSentEvenWithoutRows) {
    WorldUpdate packet = snapshot_of(3, 0);
    for (int i = 0; i < 4; ++i) packet.rocket_turrets.push_back({i, 0.0f, 0.0f});
    const Bytes data = packet.generate();
    const auto view = packets::parse_world_update(data);
    ASSERT_TRUE(view);
    // Without this one part the turrets would not be sent at all, as there are no rows to carry
    // them.
    const auto parts = cut_world_update_parts(view->prefix, {}, view->tail, 1329);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0], data);

    // A tail leaving room for fewer rows moves them to the later parts, each with the empty
    // tail; a limit too small for any row still sends one row per part.
    const Bytes rows_data = snapshot_of(3, 3).generate();
    const auto rows_view = packets::parse_world_update(rows_data);
    const auto rows = rows_of(*rows_view);
    // 1204 zero bytes do not form a valid tail, but cutting only depends on the length.
    const Bytes long_tail(4 + 6 * 200, 0);
    const auto shifted = cut_world_update_parts(rows_view->prefix, rows, long_tail, 1329);
    ASSERT_EQ(shifted.size(), 2u);
    EXPECT_EQ(u16(shifted[0], 5), 2);  // (1322 - 1204) / 56
    EXPECT_EQ(u16(shifted[1], 5), 1);
    EXPECT_EQ(Bytes(shifted[1].end() - 4, shifted[1].end()), Bytes(4, 0));
    // Header and tail leave 50 bytes, too few for a row, so the first part has none. The three
    // rows then go out singly in 67-byte parts that exceed the limit, since otherwise cutting
    // could never finish.
    const auto tiny = cut_world_update_parts(rows_view->prefix, rows, rows_view->tail, 61);
    ASSERT_EQ(tiny.size(), 4u);
    EXPECT_EQ(u16(tiny[0], 5), 0);
    for (std::size_t i = 1; i < tiny.size(); ++i) EXPECT_EQ(u16(tiny[i], 5), 1);
}

TEST(WorldUpdateTail, HeldEntityAndTurretRowsAreLeftOut) {
    WorldUpdate packet = snapshot_of(1, 0);
    packet.entities.push_back({entity_row(4, 1, 1)});
    // Entity and turret share this id, so a single held id must remove a row from both lists. The
    // entity before it has properties, so the filter must step over a row of variable length to
    // get here.
    packet.entities.push_back({entity_row(-25536)});
    packet.rocket_turrets.push_back({-25536, 0.5f, 0.0f});
    packet.rocket_turrets.push_back({9, 0.5f, 0.0f});
    const Bytes data = packet.generate();
    const auto view = packets::parse_world_update(data);
    ASSERT_TRUE(view);

    // Held ids are given in wire form: -25536, not 40000.
    const Bytes filtered = filter_world_update_tail(view->tail, {-25536});
    WorldUpdate expected = snapshot_of(1, 0);
    expected.entities.push_back({entity_row(4, 1, 1)});
    expected.rocket_turrets.push_back({9, 0.5f, 0.0f});
    const Bytes expected_data = expected.generate();
    // With no player rows the tail starts right behind the seven header bytes.
    EXPECT_EQ(filtered, Bytes(expected_data.begin() + 7, expected_data.end()));
    EXPECT_EQ(filter_world_update_tail(view->tail, {77}),
              Bytes(view->tail.begin(), view->tail.end()));
}

TEST(WorldUpdateTail, MalformedTailIsWithheldWhole) {
    WorldUpdate packet = snapshot_of(1, 0);
    packet.entities.push_back({entity_row(4, 2, 0)});
    packet.rocket_turrets.push_back({9, 0.5f, 0.0f});
    const Bytes good = packet.generate();
    const Bytes tail(good.begin() + 7, good.end());
    const Bytes empty(4, 0);
    // The good tail has 51 bytes: a count, a 41-byte entity row, a count and a 6-byte turret row.
    // Cut to 20, it holds only 18 bytes of the entity row.
    const std::vector<Bytes> bad = {
        Bytes(tail.begin(), tail.begin() + 20),  // a truncated entity row
        Bytes(tail.begin(), tail.end() - 1),     // turret rows short of the end
        [&] {
            Bytes extra = tail;
            extra.push_back(0);  // turret rows that do not end the tail
            return extra;
        }(),
        Bytes{1},
    };
    // The answer is two zero counts, so no row is passed on from a tail that cannot be walked to
    // its exact end.
    for (const Bytes& t : bad) EXPECT_EQ(filter_world_update_tail(t, {4}), empty);
}

TEST(WorldUpdateRows, ObserverRowsSkipTheOwnRowAndHeldPlayers) {
    const Bytes data = snapshot_of(1, 5).generate();
    const auto view = packets::parse_world_update(data);
    ASSERT_TRUE(view);
    const std::vector<SnapshotRowKey> held = {SnapshotRowKey::player_row(3),
                                              SnapshotRowKey::entity_row(1)};
    // Row 1 is the observer's own and row 3 is held, which leaves 0, 2 and 4.
    const auto rows = observer_rows(*view, 1, held);
    std::vector<int> ids;
    for (const auto& row : rows) ids.push_back(row[0]);
    EXPECT_EQ(ids, (std::vector<int>{0, 2, 4}));
    // Without an own id and with nothing held, no row is dropped.
    EXPECT_EQ(observer_rows(*view, std::nullopt, {}).size(), 5u);
    // Player keys are passed over, so 3 does not appear among the entity ids.
    EXPECT_EQ(held_entity_ids(held), (std::vector<int>{1}));
}

TEST(WorldUpdateOwnerPacket, OneRowWithTheToolBlankedAndTheEmptyTail) {
    const Bytes data = snapshot_of(90, 3).generate();
    const auto view = packets::parse_world_update(data);
    const auto* row = view->find(2);
    ASSERT_NE(row, nullptr);
    // The loop count comes from the argument, so the packet carries 84 although the snapshot says
    // 90.
    const Bytes owner = world_update_owner_packet(84, row->bytes);
    ASSERT_EQ(owner.size(), 67u);
    EXPECT_EQ(owner[0], WorldUpdate::id);
    EXPECT_EQ(i32(owner, 1), 84);
    EXPECT_EQ(u16(owner, 5), 1);
    EXPECT_EQ(owner[7], 2);
    EXPECT_EQ(owner[7 + 48], 255);
    // Every other byte of the row is the snapshot's.
    Bytes expected_row(row->bytes.begin(), row->bytes.end());
    expected_row[48] = 255;
    EXPECT_EQ(Bytes(owner.begin() + 7, owner.begin() + 63), expected_row);
    EXPECT_EQ(Bytes(owner.end() - 4, owner.end()), Bytes(4, 0));
    // A negative loop count is written as 0.
    EXPECT_EQ(i32(world_update_owner_packet(-5, row->bytes), 1), 0);
}

TEST(WorldUpdateOwnerPacket, WholeSnapshotBlanksOnlyTheOwnersTool) {
    const Bytes data = snapshot_of(8, 3).generate();
    Bytes marked = data;
    // Works in place and finds the row by player id: player 1 starts at 63, so the tool byte is at
    // 111.
    blank_own_tool_byte(marked, 1);
    EXPECT_EQ(marked[7 + 56 + 48], 255);
    EXPECT_EQ(marked[7 + 48], 3);
    EXPECT_EQ(marked[7 + 112 + 48], 3);
    // Putting the one byte back and comparing everything proves that no other byte was touched.
    marked[7 + 56 + 48] = 3;
    EXPECT_EQ(marked, data);

    Bytes absent = data;
    // An id without a row leaves the packet unchanged and does not throw.
    blank_own_tool_byte(absent, 9);
    EXPECT_EQ(absent, data);
    // Player 0's tool byte, at 55, is still present in these 60 bytes, yet the call throws because
    // the row is three bytes short.
    Bytes truncated(data.begin(), data.begin() + 60);
    EXPECT_THROW(blank_own_tool_byte(truncated, 0), ValueError);
}

}  // namespace
}  // namespace kelvarn

/*
 * Feeds hand-built payloads to the decoders for client packets and checks the fields, the size
 * rules and the exact error texts. The put helpers append little-endian values, and the payloads
 * they build carry no packet id. Bytes from generate() do start with the id, so round trips skip
 * one byte before reading. Later tests cover the dispatcher that picks a decoder by id, the
 * packets' own read and generate methods, and the byte helpers underneath.
 */
#include "server/session/runtime_decoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "server/session/byte_helpers.h"
#include "shared/errors.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Raises ValueError with exactly `text`.
template <class F>
void expect_refused(F decode, const std::string& text) {
    // Only ValueError is caught, so another exception type escapes and fails the test as well. A
    // decoder that accepts the bytes is reported by ADD_FAILURE.
    try {
        decode();
        ADD_FAILURE() << "decoded; expected: " << text;
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Low byte first: 300 is appended as 2C 01.
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the bit pattern through memcpy, since reading a float through an integer pointer would be
// undefined. 1.0F becomes 00 00 80 3F.
void put_float(Bytes& out, float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put32(out, bits);
}

// A ClientData payload of the fixed 15 bytes.
Bytes client_data_head() {
    Bytes out;
    put32(out, 4242);
    // 0x85 is 0x80 plus 5: the top bit is the palette flag and the low seven bits are the player
    // id, which limits ids to 127.
    out.push_back(0x85);  // player 5, palette on
    out.push_back(17);    // tool
    put16(out, 0x8000);   // -0.0
    put16(out, 16384);    // 1.0
    put16(out, 0xA000);   // -1.0
    out.push_back(0xEE);  // ooo
    // Bits 0, 2 and 7 are set, which the first test expects to come out as exactly up, left and
    // sprint.
    out.push_back(0b10000101);
    // Bits 1 and 6 are set, expected as secondary and is_weapon_deployed with the other action
    // flags off.
    out.push_back(0b01000010);
    return out;
}

TEST(ClientDataDecoder, ReadsTheFixedFieldsAndFlags) {
    const auto data = decode_client_data_payload(client_data_head());
    EXPECT_EQ(data.loop_count, 4242);
    EXPECT_EQ(data.player_id, 5);
    EXPECT_TRUE(data.palette_enabled);
    EXPECT_EQ(data.tool_id, 17);
    EXPECT_EQ(data.o_x, 0.0F);
    // -0.0F compares equal to 0.0F, so the line above cannot see the sign and it needs its own
    // check.
    EXPECT_TRUE(std::signbit(data.o_x));
    EXPECT_EQ(data.o_y, 1.0F);
    EXPECT_EQ(data.o_z, -1.0F);
    EXPECT_EQ(data.ooo, 0xEE);
    EXPECT_EQ(data.input_flags, 0b10000101);
    EXPECT_TRUE(data.up && data.left && data.sprint);
    EXPECT_FALSE(data.down || data.right || data.jump || data.crouch || data.sneak);
    EXPECT_EQ(data.action_flags, 0b01000010);
    EXPECT_TRUE(data.secondary && data.is_weapon_deployed);
    EXPECT_FALSE(data.primary || data.zoom || data.can_pickup || data.can_display_weapon ||
                 data.is_on_fire || data.hover);
    EXPECT_EQ(data.weapon_deployment_yaw, 0.0F);
}

// The count of bytes after the fixed 15 picks the form of the yaw: none or one gives 0, two or
// three are read as a 16-bit code, and four or more as a float. Bytes beyond the chosen form are
// ignored.
TEST(ClientDataDecoder, YawFormFollowsTheBytesLeft) {
    struct Case {
        Bytes tail;
        float yaw;
    };
    Bytes sixty_fourths;
    // The top bit is the sign and the rest counts sixty-fourths: 96 / 64 = 1.5, negated.
    put16(sixty_fourths, 0x8000 | 96);  // -1.5
    Bytes real;
    put_float(real, 12.25F);
    Bytes real_and_more = real;
    real_and_more.insert(real_and_more.end(), {1, 2, 3});
    Bytes three = sixty_fourths;
    three.push_back(9);
    const std::vector<Case> cases = {{{}, 0.0F},     {{7}, 0.0F},    {sixty_fourths, -1.5F},
                                     {three, -1.5F}, {real, 12.25F}, {real_and_more, 12.25F}};
    for (const auto& c : cases) {
        Bytes payload = client_data_head();
        payload.insert(payload.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(decode_client_data_payload(payload).weapon_deployment_yaw, c.yaw)
            << payload.size();
    }
    Bytes short_body = client_data_head();
    // One byte short of the fixed part, so the payload is refused rather than partly decoded.
    short_body.pop_back();
    expect_refused([&] { decode_client_data_payload(short_body); },
                   "ClientData payload too short: 14");
    expect_refused([] { decode_client_data_payload(Bytes{}); }, "ClientData payload too short: 0");
}

TEST(NumberCodes, OrientationAndSixtyFourths) {
    // In these rows the low 14 bits count steps of 1/8192, bit 14 adds 1 and bit 15 is the sign.
    // So 12288 gives 1.5, 24576 gives 1 + 1 = 2.0, and 8192 and 16384 both give 1.0.
    const std::vector<std::pair<std::uint16_t, float>> orientation = {
        {0, 0.0F},     {4096, 0.5F},    {8191, 8191 / 8192.0F},  {8192, 1.0F}, {16384, 1.0F},
        {24576, 2.0F}, {0xA000, -1.0F}, {0x8000 | 24576, -2.0F}, {12288, 1.5F}};
    for (const auto& [code, value] : orientation)
        EXPECT_EQ(packets::decode_orientation(code), value) << code;
    EXPECT_TRUE(std::signbit(packets::decode_orientation(0x8000)));
    EXPECT_EQ(packets::decode_sixty_fourths(64), 1.0F);
    EXPECT_EQ(packets::decode_sixty_fourths(0x8000 | 32767), -32767 / 64.0F);
    // Every code decodes to a value that encodes back to a code of that same value.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        const float value = packets::decode_orientation(static_cast<std::uint16_t>(code));
        // Compared by value and not by code, since two codes can share a value, as 8192 and 16384
        // do. The sign is asserted apart because of -0.0.
        const float again = packets::decode_orientation(packets::encode_orientation(value, "o"));
        ASSERT_EQ(std::signbit(again), std::signbit(value)) << code;
        ASSERT_EQ(again, value) << code;
        const float fixed = packets::decode_sixty_fourths(static_cast<std::uint16_t>(code));
        // Sixty-fourths have one code for each value, so the code itself must come back, including
        // 0x8000 for -0.0.
        ASSERT_EQ(packets::encode_sixty_fourths(fixed, "f"), code);
    }
    EXPECT_THROW(packets::encode_orientation(3.0F, "o"), ValueError);
    EXPECT_THROW(packets::encode_orientation(NAN, "o"), ValueError);
    // 512 * 64 = 32768 no longer fits in the 15 bits beside the sign; the largest value is 32767 /
    // 64.
    EXPECT_THROW(packets::encode_sixty_fourths(512.0F, "f"), ValueError);
}

TEST(PositionDataDecoder, FloatsOrSixtyFourths) {
    Bytes floats;
    put_float(floats, 1.5F);
    put_float(floats, -2.0F);
    put_float(floats, 300.25F);
    auto p = decode_position_data_payload(floats);
    EXPECT_EQ(std::vector<float>({p.x, p.y, p.z}), std::vector<float>({1.5F, -2.0F, 300.25F}));
    Bytes codes;
    put16(codes, 64);
    put16(codes, 0x8000 | 32);
    put16(codes, 6400);
    // Totals of 6, 8 and 11 bytes are all too short for three floats, so they are read as three
    // codes and the 0xFF filler is ignored. The codes give 64 / 64 = 1, -32 / 64 = -0.5 and 6400 /
    // 64 = 100.
    for (std::size_t extra : {0u, 2u, 5u}) {
        Bytes payload = codes;
        payload.insert(payload.end(), extra, 0xFF);
        p = decode_position_data_payload(payload);
        EXPECT_EQ(std::vector<float>({p.x, p.y, p.z}), std::vector<float>({1.0F, -0.5F, 100.0F}))
            << payload.size();
    }
    expect_refused([] { decode_position_data_payload(Bytes(5, 0)); },
                   "PositionData payload too short: 5");
}

TEST(PlacementDecoders, ExactSizesAndTheirFields) {
    Bytes flare;
    put32(flare, 77);
    put16(flare, 300);
    // The largest 16-bit value shows that coordinates are read as unsigned; a signed read would
    // give -1.
    put16(flare, 65535);
    put16(flare, 12);
    const auto block = decode_place_flare_block_payload(flare);
    EXPECT_EQ(std::vector<int>({block.loop_count, block.x, block.y, block.z}),
              std::vector<int>({77, 300, 65535, 12}));
    // One byte under and one over the 4 + 2 + 2 + 2 = 10 needed: unlike ClientData, extra bytes
    // are refused here.
    for (std::size_t size : {9u, 11u}) {
        expect_refused([&] { decode_place_flare_block_payload(Bytes(size, 0)); },
                       "PlaceFlareBlock payload must be 10 bytes: " + std::to_string(size));
    }

    // PlaceMG: loop, player, x, y, z, yaw.
    Bytes mg;
    put32(mg, 5);
    mg.push_back(9);
    put16(mg, 1);
    put16(mg, 2);
    put16(mg, 3);
    put16(mg, 0x8000 | 160);
    // The id selects the layout, here 4 + 1 + 6 + 2 = 13 bytes. The yaw code 160 is 160 / 64 = 2.5
    // with the sign bit set.
    const auto gun = decode_place_entity_payload(87, mg);
    EXPECT_EQ(gun.player_id, 9);
    EXPECT_EQ(std::vector<int>({gun.x, gun.y, gun.z}), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(gun.yaw, -2.5F);
    // This layout carries neither a face nor a UGC item, so both stay unset.
    EXPECT_FALSE(gun.face);
    EXPECT_FALSE(gun.ugc_item_id);
    mg.pop_back();
    expect_refused([&] { decode_place_entity_payload(87, mg); },
                   "Place packet 87 payload must be 13 bytes: 12");

    // PlaceC4: loop, x, y, z, face; no player.
    Bytes c4;
    put32(c4, 1);
    put16(c4, 10);
    put16(c4, 20);
    put16(c4, 30);
    c4.push_back(4);
    const auto charge = decode_place_entity_payload(92, c4);
    // No player id is in this layout, so the decoder leaves it unset and does not make one up.
    EXPECT_FALSE(charge.player_id);
    EXPECT_EQ(charge.face, 4);
    EXPECT_EQ(charge.yaw, 0.0F);
    EXPECT_EQ(charge.z, 30);

    Bytes ugc;
    put32(ugc, 1);
    put16(ugc, 10);
    put16(ugc, 20);
    put16(ugc, 30);
    // The last two bytes are the item id and the placing value, making 4 + 6 + 1 + 1 = 12 bytes.
    ugc.push_back(14);
    ugc.push_back(1);
    const auto item = decode_place_entity_payload(97, ugc);
    EXPECT_EQ(item.ugc_item_id, 14);
    EXPECT_EQ(item.placing, 1);
    EXPECT_FALSE(item.player_id);

    const std::vector<std::pair<int, std::size_t>> sizes = {{1, 11},  {87, 13}, {88, 13}, {89, 11},
                                                            {90, 12}, {91, 11}, {92, 11}, {97, 12}};
    for (const auto& [id, size] : sizes) {
        EXPECT_NO_THROW(decode_place_entity_payload(id, Bytes(size, 0))) << id;
        // The init-captures turn the structured bindings into ordinary variables, because before
        // C++20 a lambda could not capture them directly.
        expect_refused(
            [&, id = id, size = size] { decode_place_entity_payload(id, Bytes(size + 1, 0)); },
            "Place packet " + std::to_string(id) + " payload must be " + std::to_string(size) +
                " bytes: " + std::to_string(size + 1));
    }
    // Eleven bytes is a valid size for several other ids, so the refusal here rests on the id
    // alone.
    expect_refused([] { decode_place_entity_payload(50, Bytes(11, 0)); },
                   "Unsupported deployable packet id: 50");
}

// The layout is player, class, instant, a loadout count with its bytes, a prefab count with
// NUL-terminated names, then an optional UGC count with its bytes.
TEST(SetClassLoadoutDecoder, CountsAndTheOptionalUgcList) {
    const auto ok = [](const Bytes& payload) { return decode_set_class_loadout_payload(payload); };
    expect_refused([&] { ok({1, 2, 3}); }, "SetClassLoadout payload too short: 3");
    // The fourth byte is a loadout count of 0, so the payload ends just where the prefab count
    // should be. Five bytes is the shortest valid form.
    expect_refused([&] { ok({1, 2, 0, 0}); }, "SetClassLoadout missing prefab_count");
    auto bare = ok({1, 2, 1, 0, 0});
    EXPECT_EQ(bare.player_id, 1);
    EXPECT_EQ(bare.class_id, 2);
    EXPECT_EQ(bare.instant, 1);
    EXPECT_TRUE(bare.loadout.empty() && bare.prefabs.empty() && bare.ugc_tools.empty());
    // A UGC count of 0 means the same as leaving the count out.
    EXPECT_TRUE(ok({1, 2, 1, 0, 0, 0}).ugc_tools.empty());
    // The UGC count must match the bytes left exactly: 0 with one byte behind it is refused, and
    // so is 2 with only one.
    expect_refused([&] { ok({1, 2, 1, 0, 0, 0, 9}); }, "SetClassLoadout invalid ugc_count");
    expect_refused([&] { ok({1, 2, 1, 0, 0, 2, 9}); }, "SetClassLoadout invalid ugc_count");
    // Three entries are claimed but only two bytes are left.
    expect_refused([&] { ok({1, 2, 1, 3, 7, 8}); }, "SetClassLoadout invalid loadout_count");
    Bytes many{1, 2, 0, 65};
    // 65 entries and one byte for the prefab count, so the payload is long enough and the refusal
    // comes from the limit on the count.
    many.insert(many.end(), 66, 1);
    expect_refused([&] { ok(many); }, "SetClassLoadout invalid loadout_count");
    expect_refused([&] { ok({1, 2, 0, 0, 65}); }, "SetClassLoadout invalid prefab_count");
    expect_refused([&] { ok({1, 2, 0, 0, 1, 'a', 'b'}); }, "SetClassLoadout unterminated prefab");

    // Reads as player 4, class 7, instant 0, three loadout bytes, two prefabs each ended by 0,
    // then two UGC tools.
    const Bytes full{4, 7, 0, 3, 10, 11, 12, 2, 'w', 'a', 'l', 'l', 0, 0xFF, 'x', 0, 2, 90, 91};
    const auto loadout = ok(full);
    EXPECT_EQ(loadout.loadout, (std::vector<int>{10, 11, 12}));
    // 0xFF is never valid in UTF-8, so it is replaced by U+FFFD, which encodes as EF BF BD; the x
    // after it is kept.
    EXPECT_EQ(loadout.prefabs, (std::vector<std::string>{"wall", "\xEF\xBF\xBDx"}));
    EXPECT_EQ(loadout.ugc_tools, (std::vector<int>{90, 91}));
    const Bytes bytes = loadout.generate();
    // Skips the leading packet id, which read does not expect. The span does not own its memory,
    // so bytes has to outlive the reader.
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    packets::SetClassLoadout again;
    again.read(reader);
    EXPECT_EQ(again.fields().size(), loadout.fields().size());
    EXPECT_EQ(again.prefabs, loadout.prefabs);
    EXPECT_EQ(again.ugc_tools, loadout.ugc_tools);
}

TEST(VoiceDataDecoder, KeepsTheBytesAndChecksTheSize) {
    // Two bytes cannot hold the player id and the 16-bit size.
    expect_refused([] { decode_voice_data_payload(Bytes{1, 0}); }, "VoiceData too short");
    // Player 3, then 10 as a low-byte-first size, of which only nine bytes follow at first.
    Bytes nine{3, 10, 0};
    nine.insert(nine.end(), 9, 0xAB);
    expect_refused([&] { decode_voice_data_payload(nine); }, "VoiceData truncated");
    nine.push_back(0xCD);
    nine.push_back(0xEF);  // beyond the size: ignored
    const auto voice = decode_voice_data_payload(nine);
    EXPECT_EQ(voice.player_id, 3);
    EXPECT_EQ(voice.data_size, 10);
    Bytes expected(9, 0xAB);
    expected.push_back(0xCD);
    EXPECT_EQ(voice.data, expected);
}

TEST(RuntimeDecoders, DispatchByIdAndOnlyForTheirIds) {
    // The index is the position of the record type in the returned variant, so this checks which
    // decoder ran and not what it read. An unknown id gives an empty result and so false.
    const auto is = [](int id, const Bytes& payload, std::size_t index) {
        const auto record = decode_runtime_packet(id, payload);
        return record && record->index() == index;
    };
    EXPECT_TRUE(is(4, client_data_head(), 0));
    EXPECT_TRUE(is(116, Bytes(12, 0), 1));
    EXPECT_TRUE(is(104, Bytes(10, 0), 2));
    // These ids share one record type, and the size for each comes from the layout table, so the
    // payload is always exact.
    for (int id : {1, 87, 88, 89, 90, 91, 92, 97})
        EXPECT_TRUE(is(id, Bytes(packets::placement_layout(id)->size, 0), 3)) << id;
    EXPECT_TRUE(is(13, Bytes{0, 0, 0, 0, 0}, 4));
    EXPECT_TRUE(is(103, Bytes{0, 0, 0}, 5));
    // An unknown id gives an empty result, while a known id with a bad payload throws, as the next
    // line shows. Callers can tell the two apart.
    for (int id : {0, 2, 49, 105, 255}) EXPECT_FALSE(decode_runtime_packet(id, Bytes(20, 0)));
    EXPECT_THROW(decode_runtime_packet(4, Bytes{}), ValueError);
}

// Writes the packet, checks the id byte, reads the rest into a fresh packet and requires that no
// byte is left over. A field written but not read would show up there even if its value were not
// compared.
template <class Packet>
Packet round_trip(const Packet& packet) {
    const auto bytes = packet.generate();
    EXPECT_EQ(bytes.at(0), Packet::id);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    Packet back;
    back.read(reader);
    EXPECT_EQ(reader.remaining(), 0u);
    return back;
}

TEST(ClientPackets, GenerateWritesWhatReadAccepts) {
    packets::ClientData input;
    input.loop_count = -9;
    input.player_id = 127;
    input.palette_enabled = true;
    input.o_x = -0.25F;
    input.o_y = 1.75F;
    input.o_z = 2.0F;
    // Only the booleans are set, not input_flags or action_flags. The flag bytes checked below, 16
    // and 128, must therefore have been built from them by generate.
    input.jump = true;
    input.hover = true;
    input.weapon_deployment_yaw = 33.5F;
    const auto data = round_trip(input);
    EXPECT_EQ(data.player_id, 127);
    EXPECT_TRUE(data.palette_enabled && data.jump && data.hover);
    EXPECT_EQ(data.input_flags, 1 << 4);
    EXPECT_EQ(data.action_flags, 1 << 7);
    EXPECT_EQ(std::vector<float>({data.o_x, data.o_y, data.o_z, data.weapon_deployment_yaw}),
              std::vector<float>({-0.25F, 1.75F, 2.0F, 33.5F}));
    // 128 would need the bit that holds the palette flag, so it is refused and not cut down to 0.
    input.player_id = 128;
    EXPECT_THROW(input.generate(), ValueError);

    packets::PlaceMedPack medpack;
    medpack.loop_count = 3;
    medpack.player_id = 2;
    medpack.x = 511;
    medpack.face = 5;
    const auto placed = round_trip(medpack);
    EXPECT_EQ(placed.player_id, 2);
    EXPECT_EQ(placed.face, 5);
    EXPECT_EQ(placed.x, 511);
    // One id byte plus 4 + 1 + 6 + 1 bytes of payload.
    EXPECT_EQ(medpack.generate().size(), 13u);

    packets::ClockSync clock;
    clock.client_time = 123456;
    clock.server_loop_count = -4;
    const auto synced = round_trip(clock);
    EXPECT_EQ(synced.client_time, 123456);
    EXPECT_EQ(synced.server_loop_count, -4);

    packets::VoiceData voice;
    voice.player_id = 1;
    // data_size is left alone, so the length written has to come from the data.
    voice.data = Bytes(40, 7);
    EXPECT_EQ(round_trip(voice).data, voice.data);
    // The printable form gives only the length, not the audio bytes.
    EXPECT_EQ(voice.fields().back().value, "bytes[40]");
}

TEST(SteamSessionTicketPacket, TicketBytesAndTheTrailerBehindThem) {
    Bytes body;
    put32(body, 3);
    body.insert(body.end(), {9, 8, 7, 'Q', 'K', 'C', 'F', 2});
    packets::ByteReader reader(body);
    packets::SteamSessionTicket ticket;
    ticket.read(reader);
    EXPECT_EQ(ticket.ticket, (Bytes{9, 8, 7}));
    // read stops at the declared length of 3 and leaves the five trailer bytes to the caller.
    EXPECT_EQ(reader.remaining(), 5u);
    EXPECT_EQ(ticket.fields().at(0).value, "bytes[3]") << "the ticket is never shown";
    Bytes negative;
    // Read as a signed length this is -1, which must be refused before it is used as a size.
    put32(negative, 0xFFFFFFFF);
    packets::ByteReader bad(negative);
    EXPECT_THROW(ticket.read(bad), ValueError);
    Bytes long_ticket;
    // Claims ten bytes but supplies one, so the data runs out. That is NoDataLeft and not a
    // ValueError for a bad length.
    put32(long_ticket, 10);
    long_ticket.push_back(1);
    packets::ByteReader truncated(long_ticket);
    EXPECT_THROW(ticket.read(truncated), packets::NoDataLeft);
    EXPECT_EQ(ticket.ticket, (Bytes{9, 8, 7})) << "a failed read changes nothing";
    EXPECT_EQ(round_trip(ticket).ticket, ticket.ticket);
}

TEST(ByteHelpers, UnsignedAndVectorHelpers) {
    // Two bytes FF FF give 65535, then 01 00 00 80 gives 0x80000001, whose set top bit shows an
    // unsigned read. The one byte left is too few for another uint16.
    const Bytes data{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80, 0x07};
    protocol::ByteReader reader(data);
    EXPECT_EQ(reader.read_uint16(), 65535);
    EXPECT_EQ(reader.read_uint32(), 0x80000001u);
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_THROW(reader.read_uint16(), protocol::NoDataLeft);

    protocol::ByteWriter writer;
    writer.write_uint16(65535);
    writer.write_uint32(4294967295);
    writer.write_vector3(1.0F, 0.0F, -2.0F);
    // 2 + 4 + 3 * 4 = 18 bytes. The first float starts at offset 6, so offset 9 is its highest
    // byte.
    EXPECT_EQ(writer.get_data().size(), 18u);
    EXPECT_EQ(writer.get_data()[0], 0xFF);
    EXPECT_EQ(writer.get_data()[9], 0x3F);  // 1.0F = 00 00 80 3F
    EXPECT_THROW(writer.write_uint16(65536), ValueError);
    EXPECT_THROW(writer.write_uint16(-1), ValueError);
    EXPECT_THROW(writer.write_uint32(4294967296), ValueError);
    EXPECT_EQ(writer.get_data().size(), 18u) << "a refused value writes nothing";

    EXPECT_EQ(protocol::tofixed(1.0), 256);
    EXPECT_EQ(protocol::tofixed(-1.5), -384);
    // The scale is 256 and ties go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give
    // 2. Rounding halves away from zero would fail here.
    EXPECT_EQ(protocol::tofixed(0.5 / 256), 0);
    EXPECT_EQ(protocol::tofixed(1.5 / 256), 2);
    EXPECT_EQ(protocol::tofixed(2.5 / 256), 2);
    EXPECT_EQ(protocol::tofixed(-2.5 / 256), -2);
    EXPECT_THROW(protocol::tofixed(INFINITY), ValueError);
    EXPECT_EQ(protocol::fromfixed(-384), -1.5);
}

}  // namespace
}  // namespace kelvarn

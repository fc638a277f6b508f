/*
 * Tests the sound, music, message, score and minimap packets from four sides: round trips, exact
 * bytes, range checks and trace text. The round trips run from a table whose rows hold a packet's
 * bytes and a closure that decodes them, compares the result and then feeds in the shorter bodies.
 * A round trip alone would pass if writing and reading shared a mistake, so other tests compare
 * generate with literal bytes. decode_body is given whole packets here, id byte included, whereas
 * a ByteReader used directly must start after the id.
 */
#include "shared/packets/presentation_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shared/errors.h"
#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

using test::decode_body;
using test::expect_range_checks;
using test::field_list;

// One row of the round-trip table: the packet's bytes, and a check that decodes them, generates
// again and refuses every shorter body without touching a default object.
struct RoundTrip {
    std::string name;
    Bytes bytes;
    // The std::function hides the packet type, so rows for different packets fit in one vector.
    std::function<void(const Bytes&)> check;
};

template <class Packet>
RoundTrip round_trip(std::string name, const Packet& packet) {
    // The closure copies the packet, because the rows outlive the local variables of every_packet.
    // Calling generate here means that an out-of-range sample throws while the table is built,
    // before a check runs.
    return {std::move(name), packet.generate(), [packet](const Bytes& bytes) {
                const Packet back = decode_body<Packet>(bytes);
                EXPECT_EQ(back.generate(), bytes);
                EXPECT_EQ(field_list(back.fields()), field_list(packet.fields()));
                // cut is the shortened length with the id included, so read gets cut - 1 bytes. A
                // seven-byte packet is tried with bodies of 0 to 5 bytes, the last one short of
                // the full 6. A packet that is only an id has no shorter body and skips the loop.
                for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
                    ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1, cut - 1));
                    Packet kept;
                    // The snapshot is taken before the read, and kept is new for each cut, so a
                    // read that stores some fields and then throws shows up as a difference.
                    const auto before = field_list(kept.fields());
                    EXPECT_THROW(kept.read(reader), NoDataLeft) << cut;
                    EXPECT_EQ(field_list(kept.fields()), before) << cut;
                }
            }};
}

// Many samples sit at the edge of a range, such as loop_id 255 or entity_id -32768, where a wrong
// width or sign would not survive the trip.
std::vector<RoundTrip> every_packet() {
    std::vector<RoundTrip> rows;

    PlaySound sound;
    sound.sound_id = 47;
    sound.looping = true;
    sound.positioned = true;
    sound.volume = 0.6f;
    sound.time = 1.5f;
    sound.loop_id = 255;
    sound.x = 10.5f;
    sound.y = -3.0f;
    sound.z = 238.5f;
    sound.attenuation = 0.25f;
    rows.push_back(round_trip("PlaySound", sound));

    StopSound stop;
    stop.loop_id = 200;
    rows.push_back(round_trip("StopSound", stop));

    PlayMusic music;
    music.name = "game_ending_003";
    music.seconds_played = 12.25f;
    rows.push_back(round_trip("PlayMusic", music));
    rows.push_back(round_trip("StopMusic", StopMusic{}));

    CreateAmbientSound ambient;
    ambient.name = "ambience_wind\u00e9";
    ambient.loop_id = 9;
    // Coordinates travel as signed 32-bit integers: 70000 would not fit in 16 bits, and the
    // negative values need the sign.
    ambient.points = {{1, 2, 3}, {-4, 511, 70000}, {0, 0, -1}};
    rows.push_back(round_trip("CreateAmbientSound", ambient));

    PlayAmbientSound play_ambient;
    play_ambient.name = "ambience_sea";
    play_ambient.looping = true;
    play_ambient.positioned = true;
    play_ambient.volume = 0.75f;
    play_ambient.loop_id = 9;
    play_ambient.x = 100.0f;
    play_ambient.y = 200.0f;
    play_ambient.z = 50.0f;
    play_ambient.attenuation = 2.0f;
    rows.push_back(round_trip("PlayAmbientSound", play_ambient));

    DisplayCountdown countdown;
    countdown.timer = 3599.999f;
    rows.push_back(round_trip("DisplayCountdown", countdown));

    HelpMessage help;
    help.delay = 0.35f;
    help.message_ids = {"TUTORIAL_JUMP_1", "TUTORIAL_JUMP_2"};
    rows.push_back(round_trip("HelpMessage", help));

    GameStats stats;
    stats.team_id = 3;
    // Three rows are the most a GameStats packet holds. player_ids and types are matched by
    // position, so the lists need the same length.
    stats.player_ids = {1, 7, 255};
    stats.types = {0, 11, 29};
    rows.push_back(round_trip("GameStats", stats));
    GameStats empty_stats;
    empty_stats.team_id = 2;
    rows.push_back(round_trip("GameStats without rows", empty_stats));

    rows.push_back(round_trip("ShowGameStats", ShowGameStats{}));
    rows.push_back(round_trip("MapEnded", MapEnded{}));

    ShowTextMessage headline;
    headline.message_id = 8;
    headline.duration = 120.0f;
    rows.push_back(round_trip("ShowTextMessage", headline));

    ForceShowScores force;
    force.forced = 1;
    rows.push_back(round_trip("ForceShowScores", force));

    LockTeam lock;
    lock.team_id = 3;
    lock.locked = 1;
    rows.push_back(round_trip("LockTeam", lock));

    TeamLockClass lock_class;
    lock_class.team_id = 3;
    lock_class.locked = 1;
    rows.push_back(round_trip("TeamLockClass", lock_class));

    MinimapBillboard billboard;
    billboard.entity_id = -32768;
    billboard.key = 255;
    billboard.icon_name = "tc_billboard_a";
    billboard.x = -511.984375f;
    billboard.y = 511.984375f;
    billboard.z = 12.5f;
    billboard.tracking = 1;
    billboard.color = {0, 255, 128};
    rows.push_back(round_trip("MinimapBillboard", billboard));

    MinimapBillboardClear clear;
    clear.entity_id = 28672;
    rows.push_back(round_trip("MinimapBillboardClear", clear));

    POIFocus focus;
    focus.target_x = 256.5f;
    focus.target_y = -10.0f;
    focus.target_z = 30.25f;
    rows.push_back(round_trip("POIFocus", focus));

    TeamLockScore lock_score;
    lock_score.team_id = 2;
    lock_score.locked = 1;
    rows.push_back(round_trip("TeamLockScore", lock_score));

    TeamInfiniteBlocks infinite;
    infinite.team_id = 3;
    infinite.infinite_blocks = 1;
    rows.push_back(round_trip("TeamInfiniteBlocks", infinite));

    ExplodeCorpse corpse;
    corpse.player_id = 31;
    corpse.show_explosion_effect = 1;
    rows.push_back(round_trip("ExplodeCorpse", corpse));
    return rows;
}

TEST(PresentationPackets, EveryPacketRoundTripsAndShortBodiesChangeNothing) {
    for (const RoundTrip& row : every_packet()) {
        // Names the row in a failure message, since the assertions inside check are shared by all
        // packets.
        SCOPED_TRACE(row.name);
        row.check(row.bytes);
    }
}

// These pin the layouts written in docs/protocol.md.
TEST(PresentationPackets, BytesFollowTheCatalogue) {
    // The bytes read as id 23, sound_id 46, looping 0, positioned 1 and volume 0.5 as the
    // little-endian float 00 00 00 3F. The next five zeros are time and loop_id at their defaults,
    // and then come x, y, z and attenuation, four bytes each.
    PlaySound sound;
    sound.sound_id = 46;
    sound.positioned = true;
    sound.volume = 0.5f;
    sound.x = 1.0f;
    sound.y = 2.0f;
    sound.z = -1.0f;
    sound.attenuation = 0.25f;
    EXPECT_EQ(sound.generate(),
              (Bytes{23,   46,   0, 1, 0, 0,    0, 0x3F, 0,    0,    0, 0, 0,    0,   0,
                     0x80, 0x3F, 0, 0, 0, 0x40, 0, 0,    0x80, 0xBF, 0, 0, 0x80, 0x3E}));

    GameStats stats;
    stats.team_id = 3;
    // Rows are interleaved on the wire: after team 3 and count 2 come the pairs 5, 8 and 12, 29,
    // not all ids followed by all types.
    stats.player_ids = {5, 12};
    stats.types = {8, 29};
    EXPECT_EQ(stats.generate(), (Bytes{67, 3, 2, 5, 8, 12, 29}));

    MinimapBillboard billboard;
    // -2 becomes FE FF, low byte first in two's complement. The icon name ends with a zero byte,
    // so the floats after it have no fixed offset.
    billboard.entity_id = -2;
    billboard.key = 7;
    billboard.icon_name = "vip_icon";
    billboard.x = 1.0f;
    billboard.y = 2.0f;
    billboard.z = -1.0f;
    billboard.tracking = 1;
    billboard.color = {0, 255, 128};
    EXPECT_EQ(billboard.generate(),
              (Bytes{41,   0xFE, 0xFF, 7, 'v', 'i',  'p', '_', 'i',  'c',  'o', 'n', 0,   0,  0,
                     0x80, 0x3F, 0,    0, 0,   0x40, 0,   0,   0x80, 0xBF, 1,   0,   255, 128}));

    CreateAmbientSound ambient;
    ambient.name = "wind";
    ambient.loop_id = 3;
    // After the name, loop_id 3 and count 1, each coordinate takes four bytes with the low byte
    // first: 1 is 01 00 00 00, -1 is FF FF FF FF and 256 is 00 01 00 00.
    ambient.points = {{1, -1, 256}};
    EXPECT_EQ(ambient.generate(), (Bytes{22, 'w', 'i',  'n',  'd',  0,    3, 1, 1, 0,
                                         0,  0,   0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}));
}

TEST(PresentationPackets, GameStatsReadRefusesMoreThanThreeRows) {
    GameStats kept;
    kept.team_id = 3;
    kept.player_ids = {4};
    kept.types = {5};
    const Bytes before = kept.generate();
    // Four full rows, and four announced with only two present: both are refused as too many.
    for (const Bytes& body : {Bytes{2, 4, 1, 0, 2, 1, 3, 2, 4, 3}, Bytes{2, 4, 1, 0, 2, 1}}) {
        ByteReader reader(body);
        // The second body would also run out of data, yet ValueError is expected, so the count
        // must be checked before the rows are read.
        EXPECT_THROW(kept.read(reader), ValueError);
        EXPECT_EQ(kept.generate(), before);
    }
    // A count whose rows are not all there is a short body.
    const Bytes short_body{2, 3, 1, 0, 2, 1};
    // Count 3 is allowed, so here the missing third row decides and the error is NoDataLeft.
    ByteReader short_reader(short_body);
    EXPECT_THROW(kept.read(short_reader), NoDataLeft);
    EXPECT_EQ(kept.generate(), before);
}

// Repeats a whole string rather than one char, so a character of two bytes can be counted as one
// unit.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// An empty icon name is refused by generate, so tests of other billboard fields start from a named
// one; otherwise the icon would cause the failure.
MinimapBillboard billboard_named(std::string icon) {
    MinimapBillboard billboard;
    billboard.icon_name = std::move(icon);
    return billboard;
}

TEST(PresentationPackets, FieldsOutsideTheirRangeAreRefused) {
    // Each row gives a label, a function that builds and generates a packet, and whether generate
    // must succeed. Some limits are covered by a pair of rows, one on each side, such as loop_id
    // 255 accepted and 256 refused.
    expect_range_checks({
        {"PlaySound.sound_id 256",
         [] {
             PlaySound p;
             p.sound_id = 256;
             return p.generate();
         },
         false},
        {"PlaySound.loop_id -1",
         [] {
             PlaySound p;
             p.loop_id = -1;
             return p.generate();
         },
         false},
        {"StopSound.loop_id 255",
         [] {
             StopSound p;
             p.loop_id = 255;
             return p.generate();
         },
         true},
        {"StopSound.loop_id 256",
         [] {
             StopSound p;
             p.loop_id = 256;
             return p.generate();
         },
         false},
        {"PlayAmbientSound.loop_id 256",
         [] {
             PlayAmbientSound p;
             p.loop_id = 256;
             return p.generate();
         },
         false},
        {"CreateAmbientSound 255 points",
         [] {
             CreateAmbientSound p;
             // The count is a single byte, so 255 points are the most it can announce; 256 would
             // wrap to 0.
             p.points.assign(255, {1, 2, 3});
             return p.generate();
         },
         true},
        {"CreateAmbientSound 256 points",
         [] {
             CreateAmbientSound p;
             p.points.assign(256, {1, 2, 3});
             return p.generate();
         },
         false},
        {"GameStats sizes differ",
         [] {
             GameStats p;
             // Player 2 has no type to go with it, so no second row can be written.
             p.player_ids = {1, 2};
             p.types = {3};
             return p.generate();
         },
         false},
        {"GameStats four rows",
         [] {
             GameStats p;
             p.player_ids = {1, 2, 3, 4};
             p.types = {1, 2, 3, 4};
             return p.generate();
         },
         false},
        {"GameStats player id 256",
         [] {
             GameStats p;
             p.player_ids = {256};
             p.types = {1};
             return p.generate();
         },
         false},
        {"GameStats.team_id -1",
         [] {
             GameStats p;
             p.team_id = -1;
             return p.generate();
         },
         false},
        {"ShowTextMessage.message_id 256",
         [] {
             ShowTextMessage p;
             p.message_id = 256;
             return p.generate();
         },
         false},
        {"MinimapBillboard.entity_id 32767",
         [] {
             auto p = billboard_named("vip_icon");
             // entity_id is signed 16-bit, so it runs from -32768 to 32767; this row and the next
             // two lie at or just past those ends.
             p.entity_id = 32767;
             return p.generate();
         },
         true},
        {"MinimapBillboard.entity_id 32768",
         [] {
             auto p = billboard_named("vip_icon");
             p.entity_id = 32768;
             return p.generate();
         },
         false},
        {"MinimapBillboard.entity_id -32769",
         [] {
             auto p = billboard_named("vip_icon");
             p.entity_id = -32769;
             return p.generate();
         },
         false},
        {"MinimapBillboard.key 256",
         [] {
             auto p = billboard_named("vip_icon");
             p.key = 256;
             return p.generate();
         },
         false},
        {"MinimapBillboard empty icon", [] { return billboard_named("").generate(); }, false},
        {"MinimapBillboard 64-character icon",
         [] { return billboard_named(repeat("a", 64)).generate(); }, true},
        {"MinimapBillboard 65-character icon",
         [] { return billboard_named(repeat("a", 65)).generate(); }, false},
        // Characters, not bytes: 64 two-byte characters still fit.
        {"MinimapBillboard 64 two-byte characters",
         [] { return billboard_named(repeat("\u00e9", 64)).generate(); }, true},
        {"MinimapBillboardClear.entity_id 40000",
         [] {
             // 40000 would fit an unsigned 16-bit field, so refusing it shows that this id is
             // signed like the one in MinimapBillboard.
             MinimapBillboardClear p;
             p.entity_id = 40000;
             return p.generate();
         },
         false},
        {"TeamLockScore.team_id 256",
         [] {
             TeamLockScore p;
             p.team_id = 256;
             return p.generate();
         },
         false},
        {"TeamInfiniteBlocks.infinite_blocks -1",
         [] {
             TeamInfiniteBlocks p;
             p.infinite_blocks = -1;
             return p.generate();
         },
         false},
        {"ExplodeCorpse.player_id 256",
         [] {
             ExplodeCorpse p;
             p.player_id = 256;
             return p.generate();
         },
         false},
    });
}

TEST(PresentationPackets, TraceFieldsNameTheRows) {
    GameStats stats;
    stats.team_id = 2;
    stats.player_ids = {3, 9};
    stats.types = {5, 18};
    // noOfStats is derived from the lists and has no member set here. The trace prints the two
    // lists separately although the bytes interleave them.
    EXPECT_EQ(
        field_list(stats.fields()),
        (std::vector<std::pair<std::string, std::string>>{
            {"team_id", "2"}, {"noOfStats", "2"}, {"player_ids", "[3, 9]"}, {"types", "[5, 18]"}}));
    CreateAmbientSound ambient;
    ambient.name = "sea";
    ambient.points = {{1, 2, 3}, {-4, 5, 6}};
    EXPECT_EQ(ambient.fields().back().value, "[(1, 2, 3), (-4, 5, 6)]");
}

TEST(HelpMessagePacket, HoldsAtMostSixteenIdsInItsOwnLayout) {
    HelpMessage help;
    help.delay = 0.5f;
    help.message_ids = {"A", "BC"};
    EXPECT_EQ(help.generate(), (Bytes{117, 0x00, 0x00, 0x00, 0x3F, 2, 'A', 0, 'B', 'C', 0}));
    help.message_ids.assign(17, "X");
    EXPECT_THROW(help.generate(), ValueError);
    // Only the count follows the delay; ValueError instead of NoDataLeft shows that 17 is refused
    // before an id is read.
    const Bytes too_many{117, 0, 0, 0, 0, 17};
    EXPECT_THROW(decode_body<HelpMessage>(too_many), ValueError);
}

}  // namespace
}  // namespace kelvarn::packets

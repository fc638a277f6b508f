/*
 * Checks the three packets that report the results of shots and hits: their exact bytes, their
 * round trip, their value ranges and their text form. Packets are filled field by field and passed
 * through generate(), then compared with literal bytes or decoded again. The last two tests cover
 * the logging side, where fields() lists names with values and the packet trace turns a raw packet
 * into one line of text.
 */
#include "shared/packets/combat_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/session/packet_trace.h"
#include "shared/errors.h"
#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

using test::check_round_trip;
using test::decode_body;
using test::expect_range_checks;
using test::field_list;

// These pin the layouts written in docs/protocol.md.
TEST(CombatPackets, BytesFollowTheCatalogue) {
    ShootFeedbackPacket feedback;
    feedback.loop_count = 0x01020304;
    feedback.shooter_id = 31;
    feedback.tool_id = 9;
    // -2 in 32-bit two's complement is 0xFFFFFFFE, so the low byte 0xFE comes first.
    feedback.shot_on_world_update = -2;
    feedback.seed = 255;
    EXPECT_EQ(feedback.generate(), (Bytes{8, 4, 3, 2, 1, 31, 9, 0xFE, 0xFF, 0xFF, 0xFF, 255}));

    ShootResponse response;
    response.damage_by = 7;
    response.damaged = 1;
    response.blood = 1;
    response.position_x = 1.0f;
    response.position_y = 2.0f;
    // The floats appear low byte first: 1.0f is 0x3F800000, 2.0f is 0x40000000 and -1.0f is
    // 0xBF800000.
    response.position_z = -1.0f;
    EXPECT_EQ(response.generate(),
              (Bytes{17, 7, 1, 1, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x80, 0xBF}));

    HitEntity hit;
    // 40000 is 0x9C40 and is written 0x40, 0x9C. The type is left alone, so the last byte checks
    // the default HIT_ENTITY_PART.
    hit.entity_id = 40000;
    hit.x = 1.0f;
    hit.y = 2.0f;
    hit.z = -1.0f;
    EXPECT_EQ(hit.generate(), (Bytes{20, 0x40, 0x9C, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x80,
                                     0xBF, HIT_ENTITY_PART}));
    // The unsigned reading: an id above 32767 comes back as itself.
    EXPECT_EQ(decode_body<HitEntity>(hit.generate()).entity_id, 40000);
}

TEST(CombatPackets, EveryPacketRoundTripsAndShortBodiesChangeNothing) {
    // The values differ from one another, so two swapped fields would not compare equal after
    // decoding.
    ShootFeedbackPacket feedback;
    feedback.loop_count = -123456;
    feedback.shooter_id = 255;
    feedback.tool_id = 62;
    feedback.shot_on_world_update = 987654;
    feedback.seed = 128;
    check_round_trip(feedback, "ShootFeedbackPacket");

    ShootResponse response;
    response.damage_by = 200;
    response.damaged = 1;
    response.blood = 0;
    // 511.984375 is 511 + 63/64, which a float holds exactly.
    response.position_x = 511.984375f;
    response.position_y = -0.5f;
    response.position_z = 62.25f;
    check_round_trip(response, "ShootResponse");

    HitEntity hit;
    // Reading this id as signed would give -1, so the round trip depends on the unsigned form.
    hit.entity_id = 65535;
    hit.x = 10.5f;
    hit.y = 20.25f;
    hit.z = 30.125f;
    hit.type = HIT_ENTITY_MELEE;
    check_round_trip(hit, "HitEntity");
}

TEST(CombatPackets, FieldsOutsideTheirRangeAreRefused) {
    // Each row has a label, a function that builds a fresh packet with a single field changed, and
    // whether generate() must accept it. Building anew keeps one bad value from hiding another.
    // The rows sit at the edges: -1 and 256 for byte fields, -1, 65535 and 65536 for the 16-bit
    // id.
    expect_range_checks({
        {"ShootFeedbackPacket.seed 256",
         [] {
             ShootFeedbackPacket p;
             p.seed = 256;
             return p.generate();
         },
         false},
        {"ShootFeedbackPacket.seed -1",
         [] {
             ShootFeedbackPacket p;
             p.seed = -1;
             return p.generate();
         },
         false},
        {"ShootFeedbackPacket.shooter_id 256",
         [] {
             ShootFeedbackPacket p;
             p.shooter_id = 256;
             return p.generate();
         },
         false},
        {"ShootFeedbackPacket.tool_id -1",
         [] {
             ShootFeedbackPacket p;
             p.tool_id = -1;
             return p.generate();
         },
         false},
        {"ShootResponse.damage_by 256",
         [] {
             ShootResponse p;
             p.damage_by = 256;
             return p.generate();
         },
         false},
        {"ShootResponse.blood -1",
         [] {
             ShootResponse p;
             p.blood = -1;
             return p.generate();
         },
         false},
        {"HitEntity.entity_id 65535",
         [] {
             HitEntity p;
             // The one row that must succeed: the top of the range itself is allowed, and only
             // 65536 is too large.
             p.entity_id = 65535;
             return p.generate();
         },
         true},
        {"HitEntity.entity_id 65536",
         [] {
             HitEntity p;
             p.entity_id = 65536;
             return p.generate();
         },
         false},
        {"HitEntity.entity_id -1",
         [] {
             HitEntity p;
             p.entity_id = -1;
             return p.generate();
         },
         false},
        {"HitEntity.type 256",
         [] {
             HitEntity p;
             p.type = 256;
             return p.generate();
         },
         false},
    });
}

TEST(CombatPackets, FieldsNameEveryValue) {
    ShootFeedbackPacket feedback;
    feedback.loop_count = 5;
    feedback.shooter_id = 2;
    feedback.tool_id = 7;
    feedback.shot_on_world_update = 3;
    feedback.seed = 42;
    // fields() must give the names in this order, which is also the wire order; the trace below
    // sorts them by name instead.
    EXPECT_EQ(field_list(feedback.fields()),
              (std::vector<std::pair<std::string, std::string>>{{"loop_count", "5"},
                                                                {"shooter_id", "2"},
                                                                {"tool_id", "7"},
                                                                {"shot_on_world_update", "3"},
                                                                {"seed", "42"}}));
    HitEntity hit;
    hit.entity_id = 12;
    hit.x = 1.5f;
    // Fields that were not set are listed too, with their defaults: a zero float prints as "0"
    // without a decimal point, and the type as 7.
    EXPECT_EQ(field_list(hit.fields()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"entity_id", "12"}, {"x", "1.5"}, {"y", "0"}, {"z", "0"}, {"type", "7"}}));
}

TEST(CombatPackets, PacketTraceNamesAndRendersThem) {
    ShootFeedbackPacket feedback;
    feedback.shooter_id = 3;
    feedback.seed = 200;
    ShootResponse response;
    response.damage_by = 4;
    response.position_x = 1.5f;
    HitEntity hit;
    hit.entity_id = 40000;
    struct Case {
        int id;
        const char* name;
        Bytes bytes;
        const char* fields;
    };
    // The expected texts have the fields in alphabetical order, so loop_count comes before seed
    // although seed is last on the wire.
    for (const Case& c : std::vector<Case>{
             {8, "ShootFeedbackPacket", feedback.generate(),
              "loop_count=0, seed=200, shooter_id=3, shot_on_world_update=0, tool_id=0"},
             {17, "ShootResponse", response.generate(),
              "blood=0, damage_by=4, damaged=0, position_x=1.5, position_y=0, position_z=0"},
             {20, "HitEntity", hit.generate(), "entity_id=40000, type=7, x=0, y=0, z=0"},
         }) {
        // Adds the packet's name to any failure message from this round of the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_packet_name(c.id), c.name);
        // The bytes passed in still include the packet id, unlike those given to read().
        EXPECT_EQ(try_parse_packet_for_logging(c.id, c.bytes), c.fields);
        // One missing byte cuts the last field. The trace must answer with an error text and not
        // let NoDataLeft escape to the code that is logging.
        const Bytes cut(c.bytes.begin(), c.bytes.end() - 1);
        EXPECT_EQ(try_parse_packet_for_logging(c.id, cut), "(parse error: no data left)");
    }
}

}  // namespace
}  // namespace kelvarn::packets

/*
 * Checks the bytes a flight profile encodes to, the version read from the tail of a ticket packet,
 * and the numbers that canopy and mover code take from a profile. Ticket cases build a packet with
 * ticket_packet, usually append a mark, and compare the version found; profile_for_capability
 * turns such a version into a profile. The stock profiles come from accessors that return shared
 * objects, so the test that edits one works on a copy.
 */
#include "server/data/flight_profile.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvarn::flight {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The declared length and the real number of ticket bytes are separate arguments, so a case can
// make them disagree.
std::vector<std::uint8_t> ticket_packet(std::int32_t declared_length, std::size_t ticket_bytes,
                                        const std::string& trailer = "") {
    std::vector<std::uint8_t> packet{105};
    // The unsigned copy lets a negative length be split into bytes, lowest first: 8 becomes 8, 0,
    // 0, 0 and -1 becomes four 0xff bytes.
    const auto raw = static_cast<std::uint32_t>(declared_length);
    for (int shift = 0; shift < 32; shift += 8) packet.push_back((raw >> shift) & 0xff);
    for (std::size_t i = 0; i < ticket_bytes; ++i) packet.push_back(static_cast<std::uint8_t>(i));
    packet.insert(packet.end(), trailer.begin(), trailer.end());
    return packet;
}

const std::string V1_MARK = std::string("QKCF") + '\x01';
const std::string V2_MARK = std::string("QKCF") + '\x02';

TEST(FlightProfile, BalancedProfilesEncodeToTheWireBytes) {
    EXPECT_EQ(BALANCED_FLIGHT().encode(),
              bytes({'Q',  'K',  'F',  'P',  0x01, 0x03, 0x40, 0x00, 0x80, 0x07,
                     0x40, 0x02, 0xE0, 0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05}));
    EXPECT_EQ(BALANCED_FLIGHT_V2().encode(),
              bytes({'Q',  'K',  'F',  'P',  0x02, 0x07, 0x40, 0x00, 0x80, 0x07, 0x40, 0x02,
                     0xE0, 0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00, 0x01, 0xA0, 0x00}));
}

TEST(FlightProfile, EncodingRoundsTiesToEvenAndClearsTheV2FlagInV1) {
    FlightProfile p = BALANCED_FLIGHT_V2();
    // Only the version changes, so the floor flag is still set in the object and encode has to
    // leave it out: the size falls from 24 bytes to 20 and the flag byte from 0x07 to 0x03.
    p.version = 1;
    const auto v1 = p.encode();
    ASSERT_EQ(v1.size(), 20u);
    EXPECT_EQ(v1[4], 1);
    EXPECT_EQ(v1[5], 0x03);  // the free-fall floor has no bit in version 1

    // Dividing by 64 is exact in binary, so the scaled value is a true tie. Rounding half up would
    // give 3 here, which is why both an even and an odd neighbour are tried.
    p.refill_idle_seconds = 2.5 / 64.0;  // scaled 2.5 rounds to 2
    EXPECT_EQ(p.encode()[6], 2);
    p.refill_idle_seconds = 3.5 / 64.0;  // scaled 3.5 rounds to 4
    EXPECT_EQ(p.encode()[6], 4);
}

TEST(FlightProfile, RetailDefaults) {
    const auto& retail = RETAIL_FLIGHT();
    EXPECT_EQ(retail.drain, (std::array<double, 3>{75.0, 17.0, 18.0}));
    EXPECT_EQ(retail.refill, (std::array<double, 3>{10.0, 9.0, 3.0}));
    EXPECT_FALSE(retail.grounded_refill_only);
    EXPECT_FALSE(retail.descending_parachute_only);
    EXPECT_EQ(retail.version, 1);
    EXPECT_DOUBLE_EQ(retail.engineer_flight_accel, 0.1);
    EXPECT_DOUBLE_EQ(retail.canopy_gravity_scale, 0.05);
}

// The mark has to be exactly what remains after the declared ticket. With a length of 9 over 8
// ticket bytes, the ticket swallows the Q and the four bytes left no longer match.
TEST(FlightCapability, RecognisedOnlyInItsExactForm) {
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8)), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, V2_MARK)), 2);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, V1_MARK)), 1);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(0, 0, V2_MARK)), 2);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, V2_MARK + "x")), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, "QKCF")), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, std::string("QKCF") + '\x03')), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, std::string("QKCG") + '\x02')), 0);
    // The zero is appended as a char, so it is a real fifth byte and not the end of a literal.
    EXPECT_EQ(ticket_flight_capability(ticket_packet(8, 8, std::string("QKCF") + '\x00')), 0);
    // The declared length decides where the ticket ends.
    EXPECT_EQ(ticket_flight_capability(ticket_packet(9, 8, V2_MARK)), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(100, 8, V2_MARK)), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(2048, 2048, V2_MARK)), 2);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(2049, 2049, V2_MARK)), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(-1, 0, V2_MARK)), 0);
    EXPECT_EQ(ticket_flight_capability(ticket_packet(INT32_MIN, 0, V2_MARK)), 0);

    auto wrong_id = ticket_packet(8, 8, V2_MARK);
    wrong_id[0] = 104;
    EXPECT_EQ(ticket_flight_capability(wrong_id), 0);
    // Four bytes are one short of the id plus the length field.
    EXPECT_EQ(ticket_flight_capability(bytes({105, 0, 0, 0})), 0);
    EXPECT_EQ(ticket_flight_capability({}), 0);

    EXPECT_TRUE(ticket_has_flight_capability(ticket_packet(8, 8, V1_MARK)));
    EXPECT_FALSE(ticket_has_flight_capability(ticket_packet(8, 8)));
}

TEST(FlightCapability, ProfileForVersion) {
    // Addresses are compared, so the lookup must hand back the shared profile itself. Version 7
    // gets the version 2 profile, and negative versions fall back to retail as 0 does.
    EXPECT_EQ(&profile_for_capability(7), &BALANCED_FLIGHT_V2());
    EXPECT_EQ(&profile_for_capability(2), &BALANCED_FLIGHT_V2());
    EXPECT_EQ(&profile_for_capability(1), &BALANCED_FLIGHT());
    EXPECT_EQ(&profile_for_capability(0), &RETAIL_FLIGHT());
    EXPECT_EQ(&profile_for_capability(-3), &RETAIL_FLIGHT());
}

TEST(FlightProfile, CanopyStep) {
    // The expected value equals 32 × 1/60 × 0.05 ÷ (1 + 1/60), where 0.05 is the retail canopy
    // scale.
    EXPECT_NEAR(canopy_vz_step(0.0, 1.0 / 60.0, 32.0, RETAIL_FLIGHT()), 0.02623, 1e-5);
    // The free-fall floor lifts it to one frame of ordinary gravity, below terminal 5.0.
    EXPECT_NEAR(canopy_vz_step(0.0, 1.0 / 60.0, 32.0, BALANCED_FLIGHT_V2()), 0.5246, 1e-4);
    // Near terminal speed the floor stops at the terminal speed.
    const double near_terminal = canopy_vz_step(4.99, 1.0 / 60.0, 32.0, BALANCED_FLIGHT_V2());
    EXPECT_DOUBLE_EQ(near_terminal, 5.0);
}

// A local type can be passed to apply_mover_tuning because the function needs only these member
// names, not a particular mover class.
struct Mover {
    double engineer_flight_accel = 0.0;
    double parachute_gravity_scale = 0.0;
    bool parachute_free_fall_floor = false;
};

TEST(FlightProfile, MoverTuning) {
    Mover mover;
    apply_mover_tuning(mover, BALANCED_FLIGHT_V2());
    EXPECT_DOUBLE_EQ(mover.engineer_flight_accel, 0.25);
    EXPECT_DOUBLE_EQ(mover.parachute_gravity_scale, 0.15625);
    EXPECT_TRUE(mover.parachute_free_fall_floor);
    // Tuning the same mover again proves that the floor flag is written in both directions;
    // setting it only when true would leave it on here.
    apply_mover_tuning(mover, RETAIL_FLIGHT());
    EXPECT_DOUBLE_EQ(mover.engineer_flight_accel, 0.1);
    EXPECT_FALSE(mover.parachute_free_fall_floor);
}

}  // namespace
}  // namespace kelvarn::flight

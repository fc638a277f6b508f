/*
 * Pins the TeamProgress bytes, runs the shared round-trip check on the same packet and tries
 * values at and beyond the one-byte limits.
 */
#include "shared/packets/progress_packets.h"

#include <gtest/gtest.h>

#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

// Pins the layout written in docs/protocol.md.
TEST(ProgressPackets, TeamProgressFollowsTheCatalogueAndRefusesWhatDoesNotFit) {
    TeamProgress progress;
    progress.team_id = 3;
    progress.numerator = 18;
    // Four different bytes make the order visible: 0x01020304 is written as 4, 3, 2, 1. The 1, 0,
    // 1, 0 after the team comes from fields left at their defaults.
    progress.denominator = 0x01020304;
    progress.percent = 1.0f;
    progress.icon_id = 7;
    EXPECT_EQ(progress.generate(),
              (Bytes{119, 3, 1, 0, 1, 0, 18, 0, 0, 0, 4, 3, 2, 1, 0x00, 0x00, 0x80, 0x3F, 7}));
    test::check_round_trip(progress, "TeamProgress");
    test::expect_range_checks({
        {"team 255",
         [] {
             TeamProgress p;
             p.team_id = 255;
             return p.generate();
         },
         true},
        {"team 256",
         [] {
             TeamProgress p;
             p.team_id = 256;
             return p.generate();
         },
         false},
        {"negative icon",
         [] {
             TeamProgress p;
             p.icon_id = -1;
             return p.generate();
         },
         false},
    });
}

}  // namespace
}  // namespace kelvarn::packets

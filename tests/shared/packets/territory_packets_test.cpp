#include "shared/packets/territory_packets.h"

#include <gtest/gtest.h>

#include "shared/errors.h"
#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

using test::check_round_trip;
using test::expect_range_checks;

// This pins the layout written in docs/protocol.md.
TEST(TerritoryPackets, BytesFollowTheCatalogueAndRoundTrip) {
    TerritoryBaseState state;
    state.base_index = 4;
    state.action = 5;
    state.controlled_by = 2;
    state.attacked_by = 3;
    state.capture_amount = 60.0f;
    EXPECT_EQ(state.generate(), (Bytes{106, 4, 5, 2, 3, 0, 0, 0x70, 0x42}));
    check_round_trip(state, "TerritoryBaseState");
    expect_range_checks({
        {"base_index 255",
         [] {
             TerritoryBaseState s;
             s.base_index = 255;
             return s.generate();
         },
         true},
        {"base_index 256",
         [] {
             TerritoryBaseState s;
             s.base_index = 256;
             return s.generate();
         }},
        {"action -1",
         [] {
             TerritoryBaseState s;
             s.action = -1;
             return s.generate();
         }},
        {"controlled_by 300",
         [] {
             TerritoryBaseState s;
             s.controlled_by = 300;
             return s.generate();
         }},
        {"attacked_by -2",
         [] {
             TerritoryBaseState s;
             s.attacked_by = -2;
             return s.generate();
         }},
    });
}

}  // namespace
}  // namespace kelvarn::packets

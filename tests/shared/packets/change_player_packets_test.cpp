/*
 * Checks a ChangePlayer packet whose type decides what follows: the minimap visibility type
 * carries one more byte, while the other type tested ends after the type byte.
 */
#include "shared/packets/change_player_packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvarn::packets {
namespace {

TEST(ChangePlayerPacket, TheMarkerHasItsDocumentedBytes) {
    struct Case {
        int player_id;
        int visible;
        Bytes wire;
    };
    for (const Case& c : {Case{5, 1, {14, 5, 8, 1}}, Case{255, 0, {14, 255, 8, 0}}}) {
        ChangePlayer marker;
        marker.player_id = c.player_id;
        marker.type = CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY;
        marker.high_minimap_visibility = c.visible;
        EXPECT_EQ(marker.generate(), c.wire);

        // Skips the packet id, which read() does not expect.
        ByteReader reader(std::span<const std::uint8_t>(c.wire).subspan(1));
        const ChangePlayer back = read_packet<ChangePlayer>(reader);
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(back.player_id, c.player_id);
        EXPECT_EQ(back.type, CHANGE_PLAYER_SET_HIGH_MINIMAP_VISIBILITY);
        EXPECT_EQ(back.high_minimap_visibility, c.visible);
    }
}

TEST(ChangePlayerPacket, OtherTypesCarryNothingMoreAndBadValuesAreRefused) {
    ChangePlayer other;
    other.player_id = 3;
    other.type = 3;
    other.high_minimap_visibility = 1;
    // The visibility is set but must not reach the wire, since type 3 has no place for it.
    EXPECT_EQ(other.generate(), (Bytes{14, 3, 3}));

    ChangePlayer marker;
    // 2 would fit in a byte, but the field is a flag and takes only 0 or 1.
    marker.high_minimap_visibility = 2;
    EXPECT_THROW(marker.generate(), ValueError);
    // Restores a valid flag so that the player id is the only fault left.
    marker.high_minimap_visibility = 1;
    marker.player_id = 256;
    EXPECT_THROW(marker.generate(), ValueError);

    // A body cut short leaves the packet as it was.
    const Bytes short_body{7, 8};
    ByteReader reader(short_body);
    ChangePlayer kept;
    kept.player_id = 9;
    EXPECT_THROW(kept.read(reader), NoDataLeft);
    // The body did hold a player id of 7; keeping 9 shows that fields are assigned only after the
    // whole body is read.
    EXPECT_EQ(kept.player_id, 9);
}

}  // namespace
}  // namespace kelvarn::packets

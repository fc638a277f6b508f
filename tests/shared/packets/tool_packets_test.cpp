#include "shared/packets/tool_packets.h"

#include <gtest/gtest.h>

namespace kelvarn::packets {
namespace {

TEST(ToolPackets, WeaponReloadBytesRoundTrip) {
    WeaponReload done;
    done.player_id = 31;
    done.tool_id = 6;
    done.is_done = 1;
    const Bytes bytes = done.generate();
    EXPECT_EQ(bytes, (Bytes{76, 31, 6, 1}));

    ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    const auto back = read_packet<WeaponReload>(reader);
    EXPECT_EQ(back.player_id, 31);
    EXPECT_EQ(back.tool_id, 6);
    EXPECT_EQ(back.is_done, 1);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ToolPackets, WeaponReloadRefusesShortBodiesAndOutOfRangeFields) {
    for (std::size_t cut = 0; cut < 3; ++cut) {
        const Bytes body{4, 7, 0};
        ByteReader reader(std::span<const std::uint8_t>(body).first(cut));
        WeaponReload kept;
        kept.player_id = 9;
        EXPECT_THROW(kept.read(reader), NoDataLeft) << cut;
        EXPECT_EQ(kept.player_id, 9) << cut;
    }
    WeaponReload packet;
    packet.player_id = 256;
    EXPECT_THROW(packet.generate(), ValueError);
    packet.player_id = 0;
    packet.tool_id = -1;
    EXPECT_THROW(packet.generate(), ValueError);
}

}  // namespace
}  // namespace kelvarn::packets

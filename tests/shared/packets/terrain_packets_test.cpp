#include "shared/packets/terrain_packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shared/errors.h"
#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

using test::check_round_trip;
using test::decode_body;
using test::expect_range_checks;
using test::field_list;

// These pin the layouts written in docs/protocol.md.
TEST(TerrainPackets, BytesFollowTheCatalogue) {
    BlockBuildColored build;
    build.loop_count = 0x01020304;
    build.player_id = 3;
    build.x = 511;
    build.y = 2;
    build.z = 238;
    build.color = 0xFF8000;
    EXPECT_EQ(build.generate(),
              (Bytes{33, 4, 3, 2, 1, 3, 0xFF, 1, 2, 0, 238, 0, 0x00, 0x80, 0xFF, 0x00}));

    Damage damage;
    damage.player_id = -1;
    damage.type = 6;
    damage.damage = 31.75f;
    damage.face = 0;
    damage.chunk_check = 1;
    damage.seed = 200;
    damage.causer_id = 40000;
    damage.position = {1.0f, 2.0f, -1.0f};
    EXPECT_EQ(damage.generate(), (Bytes{37,   0xFF, 6, 127, 0, 1,    200, 0x40, 0x9C, 0,   0,
                                        0x80, 0x3F, 0, 0,   0, 0x40, 0,   0,    0x80, 0xBF}));
}

TEST(TerrainPackets, DamageTravelsInQuartersRoundedToTheNearest) {
    const std::vector<std::pair<float, int>> cases = {{0.0f, 0},   {2.1f, 8},     {2.13f, 9},
                                                      {0.125f, 1}, {31.75f, 127}, {63.75f, 255}};
    for (const auto& [amount, quarters] : cases) {
        SCOPED_TRACE(amount);
        Damage damage;
        damage.damage = amount;
        const Bytes bytes = damage.generate();
        EXPECT_EQ(bytes[3], quarters);
        EXPECT_FLOAT_EQ(decode_body<Damage>(bytes).damage, static_cast<float>(quarters) / 4.0f);
    }
}

TEST(TerrainPackets, EveryPacketRoundTripsAndShortBodiesChangeNothing) {
    BlockBuildColored build;
    build.loop_count = -5;
    build.player_id = 255;
    build.x = 65535;
    build.y = 0;
    build.z = 239;
    build.color = 0xFFFFFF;
    check_round_trip(build, "BlockBuildColored");

    Damage damage;
    damage.player_id = 127;
    damage.type = 43;
    damage.damage = 2.25f;
    damage.face = 0;
    damage.chunk_check = 0;
    damage.seed = 255;
    damage.causer_id = 65535;
    damage.position = {10.5f, 511.0f, 62.0f};
    check_round_trip(damage, "Damage");
}

TEST(TerrainPackets, FieldsOutsideTheirRangeAreRefused) {
    const auto build = [](auto change) {
        return [change] {
            BlockBuildColored p;
            change(p);
            return p.generate();
        };
    };
    const auto damage = [](auto change) {
        return [change] {
            Damage p;
            change(p);
            return p.generate();
        };
    };
    expect_range_checks({
        {"BlockBuildColored.color 0x1000000",
         build([](BlockBuildColored& p) { p.color = 0x1000000; }), false},
        {"BlockBuildColored.x 65536", build([](BlockBuildColored& p) { p.x = 65536; }), false},
        {"BlockBuildColored.z -1", build([](BlockBuildColored& p) { p.z = -1; }), false},
        {"BlockBuildColored.player_id 256", build([](BlockBuildColored& p) { p.player_id = 256; }),
         false},
        {"Damage.player_id -1", damage([](Damage& p) { p.player_id = -1; }), true},
        {"Damage.player_id 128", damage([](Damage& p) { p.player_id = 128; }), false},
        {"Damage.damage 63.87", damage([](Damage& p) { p.damage = 63.87f; }), true},
        {"Damage.damage 63.9", damage([](Damage& p) { p.damage = 63.9f; }), false},
        {"Damage.damage -0.2", damage([](Damage& p) { p.damage = -0.2f; }), false},
        {"Damage.damage NaN",
         damage([](Damage& p) { p.damage = std::numeric_limits<float>::quiet_NaN(); }), false},
        {"Damage.seed 256", damage([](Damage& p) { p.seed = 256; }), false},
        {"Damage.causer_id 65536", damage([](Damage& p) { p.causer_id = 65536; }), false},
        {"Damage.causer_id -1", damage([](Damage& p) { p.causer_id = -1; }), false},
    });
}

}  // namespace
}  // namespace kelvarn::packets

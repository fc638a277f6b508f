/*
 * Checks the wire form of the packets for player actions such as shooting, building, voting and
 * dropping items. Some tests compare generate() with exact bytes, others send a filled packet
 * through generate() and read() and compare the result. The rest feed in bodies that are short or
 * declare too many entries, and field values too large for their wire type. generate() puts the
 * packet id in the first byte, while read() starts after it.
 */
#include "shared/packets/action_packets.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "support/packet_checks.h"

namespace kelvarn::packets {
namespace {

using test::check_round_trip;
using test::decode_body;

TEST(ActionPackets, FixedLayoutsMatchTheCatalogue) {
    BlockLine line;
    line.loop_count = 0x01020304;
    line.player_id = 7;
    line.x1 = 0x0102;
    line.y1 = 2;
    line.z1 = 3;
    line.x2 = 511;
    line.y2 = 5;
    line.z2 = 238;
    // Integers travel low byte first: 0x01020304 becomes 4, 3, 2, 1, and x2 = 511 = 0x01FF becomes
    // 0xFF, 1. Setting x1 to 0x0102 makes swapped bytes visible.
    EXPECT_EQ(line.generate(), (Bytes{40, 4, 3, 2, 1, 7, 2, 1, 2, 0, 3, 0, 0xFF, 1, 5, 0, 238, 0}));

    BlockSuckerPacket sucker;
    // A loop count of -1 is four 0xFF bytes, which shows the field is a signed 32-bit value.
    sucker.loop_count = -1;
    sucker.shooter_id = 9;
    sucker.state = BLOCK_SUCKER_STATE_FULL_POWER;
    sucker.shot = 1;
    EXPECT_EQ(sucker.generate(), (Bytes{94, 0xFF, 0xFF, 0xFF, 0xFF, 9, 2, 1}));

    InitiateKickMessage kick;
    kick.player_id = 1;
    kick.target_id = 2;
    kick.reason = 3;
    EXPECT_EQ(kick.generate(), (Bytes{48, 1, 2, 3}));

    // The flags byte of a shot carries the secondary button in bit 1.
    ShootPacket shot;
    shot.secondary = true;
    shot.seed = 200;
    const Bytes bytes = shot.generate();
    ASSERT_EQ(bytes.size(), 38u);
    // Flags and seed are the last two of the 38 bytes, at 36 and 37. Comparing the whole flags
    // byte also proves that no other bit is set.
    EXPECT_EQ(bytes[36], SHOT_FLAG_SECONDARY);
    EXPECT_EQ(bytes[37], 200);
    const ShootPacket back = decode_body<ShootPacket>(bytes);
    EXPECT_TRUE(back.secondary);
    EXPECT_FALSE(back.affect_shooter);
}

TEST(ActionPackets, EveryPacketRoundTripsAndRefusesShortBodies) {
    ShootPacket shot;
    shot.loop_count = -5;
    shot.shooter_id = 3;
    shot.shot_on_world_update = 1234;
    shot.x = 1.5f;
    shot.y = -2.25f;
    shot.z = 60.0f;
    shot.ori_x = 0.5f;
    shot.ori_y = -0.5f;
    shot.ori_z = 0.25f;
    shot.damage = 40;
    shot.penetration = 2;
    shot.affect_shooter = true;
    shot.secondary = true;
    shot.seed = 255;
    check_round_trip(shot, "ShootPacket");

    PaintBlockPacket paint;
    paint.loop_count = 77;
    paint.x = 10;
    // 65535 is the largest value an unsigned 16-bit coordinate can carry; one more is refused.
    paint.y = 65535;
    paint.z = 238;
    paint.color = {255, 0, 17};
    check_round_trip(paint, "PaintBlockPacket");

    UseOrientedItem item;
    item.loop_count = 9;
    item.player_id = 4;
    item.tool = 33;
    item.value = 2.5f;
    item.position = {1.0f, 2.0f, 3.0f};
    item.velocity = {-0.5f, 0.0f, 0.75f};
    check_round_trip(item, "UseOrientedItem");

    BuildPrefabAction build;
    build.loop_count = 12;
    // The accented letter takes more than one byte in UTF-8, so the name's length in bytes differs
    // from its length in letters.
    build.prefab_name = "Bunker\u00e9";
    build.player_id = 2;
    build.prefab_yaw = 3;
    build.prefab_pitch = 1;
    build.prefab_roll = 2;
    build.from_block_index = 0;
    build.to_block_index = 140;
    build.position = {100.0f, 200.0f, 50.0f};
    build.color = {1, 2, 3};
    build.add_to_user_blocks = 1;
    check_round_trip(build, "BuildPrefabAction");

    ErasePrefabAction erase;
    erase.loop_count = 13;
    erase.prefab_name = "Tower";
    erase.player_id = 2;
    erase.prefab_yaw = 1;
    // A negative index has to survive, so this field must be read back as signed.
    erase.to_block_index = -1;
    erase.position = {5.0f, 6.0f, 7.0f};
    check_round_trip(erase, "ErasePrefabAction");

    BlockBuild block;
    block.loop_count = 100;
    block.player_id = 6;
    block.x = 256;
    block.y = 300;
    block.z = 1;
    check_round_trip(block, "BlockBuild");

    BlockLiberate liberate;
    liberate.loop_count = 101;
    liberate.player_id = 6;
    liberate.x = 1;
    liberate.y = 2;
    liberate.z = 3;
    check_round_trip(liberate, "BlockLiberate");

    BlockLine line;
    line.loop_count = 102;
    line.x1 = 1;
    line.z2 = 239;
    check_round_trip(line, "BlockLine");

    GenericVoteMessage vote;
    vote.player_id = 255;
    vote.message_type = 1;
    // The second candidate has an empty name and no votes. It still takes two bytes, a NUL and a
    // count, and must not be dropped.
    vote.candidates = {{"KICK_YES", 3}, {"", 0}};
    vote.title = "Kick?";
    vote.description = "griefing";
    vote.allow_revote = 1;
    vote.can_vote = 1;
    check_round_trip(vote, "GenericVoteMessage");

    InitiateKickMessage kick;
    kick.player_id = 1;
    kick.target_id = 200;
    kick.reason = 1;
    check_round_trip(kick, "InitiateKickMessage");

    DropPickup drop;
    drop.loop_count = 55;
    drop.player_id = 8;
    drop.pickup_id = 2;
    drop.position = {10.0f, 20.0f, 30.0f};
    // 0.1f and its neighbours are not exact decimals, but the codec moves the four bytes of each
    // float unchanged, so comparing for equality is correct.
    drop.velocity = {0.1f, 0.2f, 0.3f};
    check_round_trip(drop, "DropPickup");

    BlockSuckerPacket sucker;
    sucker.loop_count = 66;
    sucker.shooter_id = 4;
    sucker.state = BLOCK_SUCKER_STATE_WARMING_UP;
    check_round_trip(sucker, "BlockSuckerPacket");

    ActivateDisguise disguise;
    disguise.loop_count = 67;
    disguise.player_id = 4;
    disguise.active = 1;
    check_round_trip(disguise, "ActivateDisguise");

    UseCommand use;
    use.player_id = 12;
    // This packet and DetonateC4 skip check_round_trip because a shortened body is no error for
    // them: with the player id missing they read as player 0.
    EXPECT_EQ(decode_body<UseCommand>(use.generate()).player_id, 12);
    DetonateC4 detonate;
    detonate.player_id = 13;
    EXPECT_EQ(decode_body<DetonateC4>(detonate.generate()).player_id, 13);
}

TEST(ActionPackets, BodiesWithoutFieldsReadAsPlayerZero) {
    const Bytes empty;
    ByteReader use_reader(empty);
    EXPECT_EQ(read_packet<UseCommand>(use_reader).player_id, 0);
    ByteReader detonate_reader(empty);
    EXPECT_EQ(read_packet<DetonateC4>(detonate_reader).player_id, 0);
}

TEST(ActionPackets, BallotCandidatesAreBounded) {
    // 17 candidates are refused before a single one is read.
    Bytes body{0, 1, 17};
    // The padding leaves far more than the 34 bytes that 17 empty candidates need, so only the
    // limit on the count can cause the refusal.
    body.resize(body.size() + 200, 0);
    ByteReader reader(body);
    GenericVoteMessage kept;
    kept.title = "unchanged";
    EXPECT_THROW(kept.read(reader), ValueError);
    // The title is unchanged because read() throws before it assigns any field.
    EXPECT_EQ(kept.title, "unchanged");

    // A count the remaining bytes cannot hold is refused as a short body.
    const Bytes short_body{0, 1, 16, 0, 0};
    ByteReader short_reader(short_body);
    // 16 candidates are allowed but need at least 32 bytes, and two are left. The exception type
    // tells a short body from a count over the limit.
    EXPECT_THROW(kept.read(short_reader), NoDataLeft);

    GenericVoteMessage wide;
    wide.candidates.resize(GENERIC_VOTE_MAX_CANDIDATES + 1);
    // The writer keeps the same limit as the reader, so it cannot produce a ballot that read()
    // would refuse.
    EXPECT_THROW(wide.generate(), ValueError);
    wide.candidates.resize(GENERIC_VOTE_MAX_CANDIDATES);
    EXPECT_EQ(decode_body<GenericVoteMessage>(wide.generate()).candidates.size(),
              GENERIC_VOTE_MAX_CANDIDATES);
}

TEST(ActionPackets, FieldsOutsideTheirWireTypeAreRefused) {
    BlockBuild block;
    // The struct holds a plain int but the wire has 16 unsigned bits. A silent cast would turn
    // 65536 into 0 and -1 into 65535, placing the block elsewhere.
    block.x = 65536;
    EXPECT_THROW(block.generate(), ValueError);
    block.x = -1;
    EXPECT_THROW(block.generate(), ValueError);

    ShootPacket shot;
    shot.seed = 256;
    EXPECT_THROW(shot.generate(), ValueError);

    PaintBlockPacket paint;
    paint.color = {0, 256, 0};
    EXPECT_THROW(paint.generate(), ValueError);

    GenericVoteMessage vote;
    // The vote count is one byte; cut to eight bits, 300 would arrive as 44.
    vote.candidates = {{"yes", 300}};
    EXPECT_THROW(vote.generate(), ValueError);
}

}  // namespace
}  // namespace kelvarn::packets

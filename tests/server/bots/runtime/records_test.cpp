/*
 * Checks the strings, default values and map bytes of the bot records. A map snapshot holds its
 * bytes either plain in raw_vxl or as a zlib stream in compressed_vxl, with raw_vxl_size giving
 * the length to expect. map_snapshot_vxl_bytes() returns the same bytes from both forms and
 * refuses a bad stream with std::invalid_argument, whose text the tests compare.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {
namespace {

// Builds a complete zlib stream for the refusal cases, independently of compress_map_snapshot().
std::string deflate_text(const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    // The size goes in as the room available, the worst case from compressBound, and comes out as
    // the length really written. Without the resize after it, the stream would end in leftover
    // zero bytes.
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
    out.resize(size);
    return out;
}

// Turns a refusal into its message, and success into "no error", so each case is a single string
// comparison. An exception of another type is not caught here and fails the test.
std::string error_of(const MapSnapshot& snapshot) {
    try {
        map_snapshot_vxl_bytes(snapshot);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no error";
}

TEST(BoundaryRecords, EnumerationValueStringsRoundTrip) {
    EXPECT_EQ(to_string(BotActionKind::BUILD_LINE), "build_line");
    EXPECT_EQ(to_string(BotActionKind::ORIENTED), "oriented");
    EXPECT_EQ(to_string(MovementAffordance::JETPACK_CLIMB), "jetpack_climb");
    EXPECT_EQ(to_string(MovementAffordance::PLACE_PREFAB), "place_prefab");
    EXPECT_EQ(to_string(StimulusKind::TEAM_SIGHTING), "team_sighting");
    // Runs over the numeric values from 0 to the last enumerator, so it relies on them being
    // contiguous and on ORIENTED staying last. A kind added after it would go unchecked until this
    // bound is moved.
    for (int i = 0; i <= static_cast<int>(BotActionKind::ORIENTED); ++i) {
        const auto kind = static_cast<BotActionKind>(i);
        EXPECT_EQ(parse_action_kind(to_string(kind)), kind);
    }
    for (int i = 0; i <= static_cast<int>(MovementAffordance::PLACE_PREFAB); ++i) {
        const auto value = static_cast<MovementAffordance>(i);
        EXPECT_EQ(parse_affordance(to_string(value)), value);
    }
    // An unknown name gives an empty result instead of some default kind.
    EXPECT_FALSE(parse_action_kind("dig"));
    // Priorities are compared as numbers, so the order of the enumerators carries meaning:
    // survival has to rank above combat.
    EXPECT_LT(static_cast<int>(BotIntentPriority::COMBAT),
              static_cast<int>(BotIntentPriority::SURVIVAL));
}

TEST(BoundaryRecords, DefaultsAreTheDocumentedOnes) {
    const BotIntent intent;
    EXPECT_EQ(intent.life_id, -1);
    EXPECT_EQ(intent.tool_id, -1);
    EXPECT_EQ(intent.action.kind, BotActionKind::NONE);
    EXPECT_EQ(intent.priority, BotIntentPriority::ROUTINE);
    EXPECT_EQ(intent.movement.walk_drop, 1);
    EXPECT_TRUE(intent.movement.jetpack_thrust);
    const WorkerHeartbeat heartbeat;
    EXPECT_EQ(heartbeat.processed_frame_id, -1);
    EXPECT_EQ(heartbeat.snapshot_transfer_id, -1);
    EXPECT_EQ(WorkerShutdown{}.reason, "server shutdown");
    const PlayerSnapshot player;
    EXPECT_EQ(player.weapon_tool, -1);
    EXPECT_TRUE(player.grounded);
    EXPECT_TRUE(player.last_action_accepted);
    EXPECT_EQ(PerceptionFrame{}.behavior_version, "classic");
}

TEST(BoundaryRecords, ChangesOfOneCellShareTheirCoordinate) {
    const VoxelChange a{3, 4, 5, true, 0x112233, 50.0};
    const VoxelChange b{3, 4, 5, false, 0, 0.0};
    // The two changes differ in every field but the three coordinates, so only those can make them
    // equal.
    EXPECT_EQ(a.coordinate(), b.coordinate());
    EXPECT_NE(a.coordinate(), (VoxelChange{3, 4, 6, true}).coordinate());
}

TEST(BoundaryRecords, SnapshotBytesPlainAndCompressed) {
    MapSnapshot empty;
    // A snapshot without any map data yields empty bytes and does not throw.
    EXPECT_EQ(map_snapshot_vxl_bytes(empty), "");

    const std::string bytes(10000, 'v');
    auto plain = std::make_shared<MapSnapshot>();
    plain->raw_vxl = std::make_shared<const std::string>(bytes);
    plain->map_name = "island";
    const auto compressed = compress_map_snapshot(plain);
    // These are pointers: compression returns a new record and leaves the caller's shared one as
    // it was.
    ASSERT_NE(compressed, plain);
    // Either a null pointer or an empty string is accepted as "no plain bytes".
    EXPECT_FALSE(compressed->raw_vxl && !compressed->raw_vxl->empty());
    // This is the length before compression, which decoding later checks its output against.
    EXPECT_EQ(compressed->raw_vxl_size, 10000);
    EXPECT_EQ(compressed->map_name, "island");
    EXPECT_EQ(map_snapshot_vxl_bytes(*compressed), bytes);
    // Already compressed, or nothing to compress: the same record.
    EXPECT_EQ(compress_map_snapshot(compressed), compressed);
    auto none = std::make_shared<const MapSnapshot>();
    EXPECT_EQ(compress_map_snapshot(none), none);

    // The compressed stream wins when both are set.
    MapSnapshot both = *compressed;
    both.raw_vxl = std::make_shared<const std::string>("other");
    EXPECT_EQ(map_snapshot_vxl_bytes(both), bytes);
}

TEST(BoundaryRecords, BadCompressedSnapshotsAreRefused) {
    struct Case {
        std::string stream;
        std::int64_t size;
        std::string error;
    };
    const std::string ten = deflate_text("0123456789");
    // The reported count shows where decoding stopped, at most one byte past the stated size. A
    // size of 4 stops at 5, and -4 is treated as 0 and stops at 1. A size of 12 lets all 10 bytes
    // out and is refused as too short. A stated size of 0 is refused even when 0 bytes were
    // decoded.
    const std::vector<Case> cases{
        {"not zlib", 10, "invalid compressed bot map snapshot"},
        {ten.substr(0, ten.size() / 2), 10, "invalid compressed bot map snapshot"},
        {deflate_text(""), 0, "bot map snapshot size mismatch: expected 0, decoded 0"},
        {ten, -4, "bot map snapshot size mismatch: expected -4, decoded 1"},
        {ten, 12, "bot map snapshot size mismatch: expected 12, decoded 10"},
        // Inflation stops one byte past the stated size.
        {ten, 4, "bot map snapshot size mismatch: expected 4, decoded 5"},
    };
    for (const Case& c : cases) {
        MapSnapshot snapshot;
        snapshot.compressed_vxl = std::make_shared<const std::string>(c.stream);
        snapshot.raw_vxl_size = c.size;
        EXPECT_EQ(error_of(snapshot), c.error) << c.size;
    }
}

}  // namespace
}  // namespace kelvarn::bots

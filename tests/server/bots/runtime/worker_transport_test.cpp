// The worker records' byte form and the chunked map-snapshot transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "server/bots/runtime/record_codec.h"
#include "server/bots/runtime/snapshot_transfer.h"

namespace kelvarn::bots {
namespace {

// Checks the two layers that carry records to the worker: the codec, which turns one record into
// bytes and back, and the transfer, which compresses a serialised map snapshot and splits it into
// chunks behind a header with sizes and a digest. The codec tests share one table of extreme
// records and compare encoded bytes. The transfer tests feed an assembler with good, reordered,
// altered and cut-off sequences and compare the exact error texts. The assembler keeps state
// between calls, so each fault is tried on a fresh or reset one unless the state left behind is
// the point.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the size
// asked for here also decides roughly how many chunks a transfer needs.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char: a negative char would give a negative index. For
    // example 0x4f becomes digits[4] and digits[15], "4f".
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Values that a careless encoding would change: the ends of the integer ranges, NaN and both
// infinities, a negative zero, the smallest denormal, an empty list entry and a 3 MiB string.
PlayerSnapshot edge_player() {
    PlayerSnapshot p;
    p.player_id = std::numeric_limits<int>::min();
    p.generation = std::numeric_limits<std::int64_t>::max();
    p.position = {NaN, INF, -INF};
    p.eye = {-0.0, std::numeric_limits<double>::denorm_min(), 1e308};
    p.loadout = {1, 2, 3};
    p.prefabs = {"", "tower"};
    p.oriented_stock = {{1, 2}};
    p.last_action_position = Vector3{1, 2, 3};
    p.last_action_reason = std::string(3 * 1024 * 1024, 'r');
    p.weapon_ammo = {{{1, 2, 3}}};
    return p;
}

// `what` names the case in a failure message, since the records themselves are too large to print.
struct CodecCase {
    const char* what;
    WorkerRecord record;
};

// The order matters: ValuesSurviveAsTheyWere picks entries 0, 1 and 5 by position, so new cases
// belong at the end.
std::vector<CodecCase> codec_cases() {
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = -1;
    snapshot->raw_vxl = std::make_shared<const std::string>(random_bytes(5 * 1024 * 1024));
    snapshot->changed_cells = {{1, 2, 3, true, 0xFFFFFF, NaN}, {0, 0, 239, false, 0, -INF}};
    snapshot->prefab_geometry = {{"wall", {{0, 0, 0}, {1, -1, 2}}}};
    auto empty_snapshot = std::make_shared<MapSnapshot>();
    // A pointer to an empty string is not the same as a null pointer, and the codec has to keep
    // the two apart.
    empty_snapshot->compressed_vxl = std::make_shared<const std::string>();

    auto start = std::make_shared<MapSnapshotTransferStart>();
    start->format_version = 1;
    start->transfer_id = std::numeric_limits<std::int64_t>::min();
    start->digest = std::string(16, '\0');
    auto chunk = std::make_shared<MapSnapshotTransferChunk>();
    chunk->data = random_bytes(49152);
    auto delta = std::make_shared<WorldDelta>();
    delta->changed_cells.assign(1024, VoxelChange{511, 511, 0, true, 0x123456, 0.5});

    auto frame = std::make_shared<PerceptionFrame>();
    frame->created_at = NaN;
    // The default player next to the extreme one covers the unset optionals and empty lists in the
    // same frame.
    frame->players = {edge_player(), PlayerSnapshot{}};
    frame->profile =
        BotProfile{"[BOT]x", "hard", INF, -INF, NaN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {1, 2}};
    EntitySnapshot entity;
    entity.hit_position = Vector3{NaN, NaN, NaN};
    frame->entities = {entity};
    ObjectiveSnapshot objective;
    objective.bounds = {1, 2, 3, 4};
    objective.cells = {{1, 2, 3}};
    frame->objectives = {objective};
    frame->stimuli = {Stimulus{StimulusKind::TEAM_SIGHTING, {1, 2, 3}, 0, INF, -1, -1, NaN}};
    frame->mode_phase = "";

    auto intent = std::make_shared<BotIntent>();
    intent->movement.affordance = MovementAffordance::PLACE_PREFAB;
    intent->movement.gaze_waypoint = Vector3{-INF, 0, 0};
    intent->look = LookIntent{{1, 2, 3}, true, 4, 5, NaN};
    intent->action.kind = BotActionKind::ORIENTED;
    intent->action.argument = std::string(2 * 1024 * 1024, 'a');
    intent->priority = BotIntentPriority::SURVIVAL;
    intent->debug_path = {{0, 0, 0}, {NaN, INF, -0.0}};
    // Each value is written in its exact type so that it lands in its own alternative of the
    // variant, the empty one included.
    intent->debug_navigation = {{"none", std::monostate{}}, {"real", NaN},
                                {"int", std::int64_t{-5}},  {"flag", true},
                                {"text", std::string()},    {"point", Vector3{1, INF, 3}}};
    auto shutdown = std::make_shared<WorkerShutdown>();
    shutdown->reason = "";
    auto heartbeat = std::make_shared<WorkerHeartbeat>();
    heartbeat->batch_id = std::numeric_limits<std::int64_t>::max();

    return {
        {"snapshot with a 5 MiB map and edge cells", Shared<MapSnapshot>(snapshot)},
        {"snapshot without bytes but an empty compressed stream",
         Shared<MapSnapshot>(empty_snapshot)},
        {"transfer header", Shared<MapSnapshotTransferStart>(start)},
        {"full chunk", Shared<MapSnapshotTransferChunk>(chunk)},
        {"delta of 1024 changes", Shared<WorldDelta>(delta)},
        {"frame with edge players, profile, entities and stimuli", Shared<PerceptionFrame>(frame)},
        {"empty frame", std::make_shared<const PerceptionFrame>()},
        {"intent with every debug value kind", Shared<BotIntent>(intent)},
        {"shutdown with an empty reason", Shared<WorkerShutdown>(shutdown)},
        {"heartbeat", Shared<WorkerHeartbeat>(heartbeat)},
    };
}

// Comparing the re-encoded bytes instead of the fields lets NaN be checked, since NaN is unequal
// even to itself; it also covers every bit of the doubles.
TEST(RecordCodec, EveryRecordTypeRoundTripsBitExact) {
    for (const CodecCase& c : codec_cases()) {
        const std::string bytes = encode_record(c.record);
        const WorkerRecord back = decode_record(bytes);
        EXPECT_EQ(back.index(), c.record.index()) << c.what;
        EXPECT_EQ(encode_record(back), bytes) << c.what;
    }
}

// A field that encoder and decoder both left out would still give equal bytes in the round trip
// above, so this test looks at decoded values themselves.
TEST(RecordCodec, ValuesSurviveAsTheyWere) {
    const auto cases = codec_cases();
    const auto frame =
        std::get<Shared<PerceptionFrame>>(decode_record(encode_record(cases[5].record)));
    const PlayerSnapshot& p = frame->players.at(0);
    EXPECT_TRUE(std::isnan(p.position.x));
    EXPECT_EQ(p.position.y, INF);
    EXPECT_EQ(p.position.z, -INF);
    // -0.0 compares equal to 0.0, so only the sign bit shows whether the sign survived.
    EXPECT_TRUE(std::signbit(p.eye.x));
    EXPECT_EQ(p.eye.y, std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(p.player_id, std::numeric_limits<int>::min());
    EXPECT_EQ(p.last_action_reason.size(), 3u * 1024 * 1024);
    EXPECT_EQ(p.prefabs, (std::vector<std::string>{"", "tower"}));
    ASSERT_TRUE(frame->profile.has_value());
    EXPECT_EQ(frame->profile->class_preferences, (std::vector<int>{1, 2}));

    const auto snapshot =
        std::get<Shared<MapSnapshot>>(decode_record(encode_record(cases[0].record)));
    EXPECT_EQ(*snapshot->raw_vxl, *std::get<Shared<MapSnapshot>>(cases[0].record)->raw_vxl);
    // The pointer that was null stays null, and below the empty stream comes back as a non-null
    // empty string.
    EXPECT_EQ(snapshot->compressed_vxl, nullptr);
    const auto empty = std::get<Shared<MapSnapshot>>(decode_record(encode_record(cases[1].record)));
    EXPECT_EQ(empty->raw_vxl, nullptr);
    ASSERT_NE(empty->compressed_vxl, nullptr);
    EXPECT_TRUE(empty->compressed_vxl->empty());
}

TEST(RecordCodec, RefusesMalformedBytes) {
    const std::string heartbeat = encode_record(std::make_shared<const WorkerHeartbeat>());
    std::string frame = encode_record(std::make_shared<const PerceptionFrame>());
    // The players count sits after the fixed fields and the mode string.
    std::string intent = encode_record(std::make_shared<const BotIntent>());
    std::string bad_enum = intent;
    // The movement affordance follows the bot fields, the times and five flags.
    const std::size_t affordance_at = 1 + 6 * 8 + 2 * 8 + 3 * 8 + 4;
    bad_enum[affordance_at] = 11;
    std::string bad_flag = heartbeat;
    std::string huge_count = frame;
    // The sum is 1 + 40 + 8 + 8 + 4 = 61 and holds only while the mode id is empty, because its
    // text would push the count further back.
    const std::size_t players_at = 1 + 5 * 8 + 8 + 8 + 4;  // after the empty mode id
    // Read low byte first, the count becomes 0x7f000000, over two billion players in a record that
    // has none. The decoder must notice this from the record's length: an allocation failure would
    // be the wrong exception type here.
    huge_count[players_at + 3] = '\x7f';
    std::string bad_bool = intent;
    bad_bool[affordance_at - 1] = 2;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"unknown tag 0", std::string(1, '\0') + heartbeat.substr(1)},
        {"unknown tag 9", std::string(1, '\x09') + heartbeat.substr(1)},
        {"truncated", heartbeat.substr(0, heartbeat.size() - 1)},
        {"trailing byte", heartbeat + "x"},
        {"affordance out of range", bad_enum},
        {"flag neither 0 nor 1", bad_bool},
        {"a count beyond the record", huge_count},
    };
    // Apart from the empty string, each case is a valid record with one alteration. The trailing
    // byte shows that a decode must use up its whole input.
    for (const Case& c : cases) EXPECT_THROW(decode_record(c.bytes), RecordCodecError) << c.what;
}

// ---- snapshot transfer ----

MapSnapshot map_with(std::string bytes) {
    MapSnapshot snapshot;
    snapshot.map_epoch = 3;
    snapshot.topology_version = 9;
    snapshot.map_name = "pillars";
    snapshot.mode_id = "zom";
    // The bytes need not be a real map: the transfer carries them without loading them, which lets
    // the tests use random data.
    snapshot.raw_vxl = std::make_shared<const std::string>(std::move(bytes));
    snapshot.changed_cells = {{4, 5, 6, true, 0xABCDEF, 1.0}};
    return snapshot;
}

// Turns a transport error into its text, and success into "no error", so both can be compared as
// strings. Exceptions of another type pass through and fail the test.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const SnapshotTransportError& e) {
        return e.what();
    }
    return "no error";
}

TEST(SnapshotTransfer, DigestIsBlake2sWithASixteenByteLength) {
    // BLAKE2s mixes the digest length into its starting state, so a 32-byte digest cut down to 16
    // bytes would not match these values.
    EXPECT_EQ(hex(snapshot_digest("")), "64550d6ffe2c0a01a14aba1eade0200c");
    EXPECT_EQ(hex(snapshot_digest("abc")), "aa4938119b1dc7b87cbad0ffd200d0ae");
}

TEST(SnapshotTransfer, LargeSnapshotTravelsInFullChunksAndArrivesWhole) {
    const MapSnapshot snapshot = map_with(random_bytes(200000));
    const EncodedMapSnapshot encoded = encode_map_snapshot(snapshot, 5);
    ASSERT_GT(encoded.chunks.size(), 1u);
    EXPECT_EQ(encoded.start->format_version, 1);
    EXPECT_EQ(encoded.start->chunk_count, static_cast<std::int64_t>(encoded.chunks.size()));
    EXPECT_EQ(encoded.start->digest.size(), 16u);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < encoded.chunks.size(); ++i) {
        EXPECT_EQ(encoded.chunks[i]->chunk_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(encoded.chunks[i]->transfer_id, 5);
        // Only the last chunk may be shorter than 49,152 bytes; the assembler works out the size
        // it expects from the position.
        if (i + 1 < encoded.chunks.size()) {
            EXPECT_EQ(encoded.chunks[i]->data.size(), 49152u);
        }
        total += static_cast<std::int64_t>(encoded.chunks[i]->data.size());
    }
    EXPECT_EQ(total, encoded.start->payload_size);
    // Division rounded up: 49,152 bytes give 98,303 / 49,152 = 1 chunk, and one byte more gives
    // 98,304 / 49,152 = 2.
    EXPECT_EQ((encoded.start->payload_size + 49151) / 49152, encoded.start->chunk_count);

    MapSnapshotAssembler assembler;
    const auto out = assembler.consume(encoded.messages());
    // The header and the chunks are swallowed; only the finished snapshot comes out.
    ASSERT_EQ(out.size(), 1u);
    const auto& got = *std::get<Shared<MapSnapshot>>(out[0]);
    EXPECT_EQ(*got.raw_vxl, *snapshot.raw_vxl);
    EXPECT_EQ(got.changed_cells, snapshot.changed_cells);
    EXPECT_EQ(got.map_name, "pillars");
    EXPECT_EQ(got.topology_version, 9);
    EXPECT_FALSE(assembler.pending());
    EXPECT_EQ(assembler.last_completed_transfer_id, 5);
}

TEST(SnapshotTransfer, ChunksSplitAtTheirSizeBoundary) {
    // The digest is filler that matches no payload used here. Header checks cannot see that, so it
    // matters only once the last chunk is in.
    auto header = [](std::int64_t payload, std::int64_t chunks) {
        return MapSnapshotTransferStart{1, 1, payload, payload, chunks, std::string(16, 'd')};
    };
    struct Case {
        std::int64_t payload, chunks;
        bool valid;
    } cases[] = {{49152, 1, true}, {49152, 2, false}, {49153, 1, false}, {49153, 2, true}};
    // Each case needs its own assembler, because an accepted header leaves a transfer pending and
    // the next header would be refused for that reason.
    for (const Case& c : cases) {
        MapSnapshotAssembler assembler;
        EXPECT_EQ(message([&] { assembler.accept_start(header(c.payload, c.chunks)); }),
                  c.valid ? "no error" : "invalid snapshot transfer header")
            << c.payload << " in " << c.chunks;
    }
    // 49,153 bytes: a full chunk, then one byte; the size checks pass and the digest decides.
    MapSnapshotAssembler assembler;
    assembler.accept_start(header(49153, 2));
    // A null result means that the chunk was taken and more are to come.
    EXPECT_EQ(assembler.accept_chunk({1, 0, std::string(49152, 'x')}), nullptr);
    // One byte is left after the first chunk, so two are refused. The refused chunk does not
    // advance the transfer, and index 1 can be offered again below.
    EXPECT_EQ(message([&] {
                  assembler.accept_chunk({1, 1, "xy"});
              }),
              "snapshot chunk size mismatch");
    EXPECT_EQ(message([&] {
                  assembler.accept_chunk({1, 1, "x"});
              }),
              "snapshot payload digest mismatch");
}

TEST(SnapshotTransfer, AlteredChunkIsRefusedByItsDigest) {
    const EncodedMapSnapshot encoded = encode_map_snapshot(map_with(random_bytes(120000)), 1);
    ASSERT_GT(encoded.chunks.size(), 1u);
    auto altered = std::make_shared<MapSnapshotTransferChunk>(*encoded.chunks[1]);
    // One flipped bit keeps id, index and size correct, so nothing but the digest can catch it.
    altered->data[17] = static_cast<char>(altered->data[17] ^ 0x40);
    std::vector<WorkerInput> records = encoded.messages();
    // The header is record 0, so chunk 1 sits at index 2.
    records[2] = Shared<MapSnapshotTransferChunk>(altered);
    MapSnapshotAssembler assembler;
    EXPECT_EQ(message([&] { assembler.consume(records); }), "snapshot payload digest mismatch");
    // A digest mismatch ends the transfer, unlike a fault in a single chunk, and the id does not
    // count as completed.
    EXPECT_FALSE(assembler.pending());
    EXPECT_EQ(assembler.last_completed_transfer_id, -1);
}

TEST(SnapshotTransfer, HeaderChecks) {
    const auto good = *encode_map_snapshot(map_with("abc"), 4).start;
    // Copies the good header and changes just what the case names, so the expected error can come
    // only from that change.
    auto with = [&](const std::function<void(MapSnapshotTransferStart&)>& change) {
        MapSnapshotTransferStart start = good;
        change(start);
        return start;
    };
    struct Case {
        const char* what;
        MapSnapshotTransferStart start;
        const char* error;
    } cases[] = {
        {"version 2", with([](auto& s) { s.format_version = 2; }), "unsupported snapshot format 2"},
        {"id equal to the last", with([](auto& s) { s.transfer_id = 3; }),
         "snapshot transfer id is not monotonic"},
        {"32-byte digest", with([](auto& s) { s.digest = std::string(32, 'x'); }),
         "invalid snapshot transfer header"},
        {"two chunks for one chunk's payload",
         with([](auto& s) { s.payload_size = 49152, s.chunk_count = 2; }),
         "invalid snapshot transfer header"},
        {"no payload", with([](auto& s) { s.payload_size = 0, s.chunk_count = 0; }),
         "invalid snapshot transfer header"},
        {"decoded size beyond 256 MiB", with([](auto& s) { s.decoded_size = 268435457; }),
         "invalid snapshot transfer header"},
    };
    for (const Case& c : cases) {
        MapSnapshotAssembler assembler;
        // With 3 as the last completed id the good header's 4 is acceptable, and the case that
        // sends 3 again is not. The largest decoded size is 256 * 1024 * 1024 = 268,435,456; that
        // case is one byte above it.
        assembler.last_completed_transfer_id = 3;
        EXPECT_EQ(message([&] { assembler.accept_start(c.start); }), c.error) << c.what;
        EXPECT_FALSE(assembler.pending()) << c.what;
    }
    // The encoder refuses id 0 itself, with std::invalid_argument instead of a transport error, so
    // such a transfer is not even built.
    EXPECT_THROW(encode_map_snapshot(map_with("abc"), 0), std::invalid_argument);
}

TEST(SnapshotTransfer, OrderingFaultsAndShutdownInTheMiddle) {
    // 100,000 random bytes make three chunks, so chunk 1 is a full one in the middle. The
    // different seeds give the two transfers different payloads.
    const EncodedMapSnapshot a = encode_map_snapshot(map_with(random_bytes(100000, 1)), 1);
    const EncodedMapSnapshot b = encode_map_snapshot(map_with(random_bytes(100000, 2)), 2);
    const WorkerInput frame = std::make_shared<const PerceptionFrame>();
    const WorkerInput shutdown = std::make_shared<const WorkerShutdown>();

    MapSnapshotAssembler assembler;
    EXPECT_EQ(message([&] {
                  assembler.consume({a.start, b.start});
              }),
              "new snapshot header arrived before previous transfer completed");
    // The fault above left transfer 1 pending; without a reset the next header would fail for that
    // and hide the fault under test.
    assembler.reset();
    EXPECT_EQ(message([&] {
                  assembler.consume({a.start, frame});
              }),
              "non-snapshot message arrived before transfer completed");
    assembler.reset();
    EXPECT_EQ(message([&] {
                  assembler.consume({a.start, a.chunks[1]});
              }),
              "snapshot chunks arrived out of order");
    assembler.reset();
    EXPECT_EQ(message([&] {
                  // This chunk has the expected index 0 and a full size, so only its transfer id
                  // is wrong.
                  assembler.consume({a.start, b.chunks[0]});
              }),
              "snapshot chunk transfer id mismatch");
    assembler.reset();
    auto short_chunk = std::make_shared<MapSnapshotTransferChunk>(*a.chunks[0]);
    short_chunk->data.pop_back();
    EXPECT_EQ(message([&] {
                  assembler.consume({a.start, short_chunk});
              }),
              "snapshot chunk size mismatch");
    EXPECT_TRUE(assembler.pending()) << "a chunk fault leaves the transfer pending";

    // A shutdown drops the transfer and passes on; its rest then has no header.
    assembler.reset();
    const auto passed = assembler.consume({a.start, a.chunks[0], shutdown});
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Shared<WorkerShutdown>>(passed[0]));
    // The shutdown cleared the pending transfer, so a late chunk of it is refused and cannot
    // continue it.
    EXPECT_EQ(message([&] { assembler.consume({a.chunks[1]}); }),
              "snapshot chunk arrived without header");
    const auto done = assembler.consume(b.messages());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(assembler.last_completed_transfer_id, 2);
    // Transfer 2 is complete, so a second header with id 2 is not above the last one.
    EXPECT_EQ(message([&] { assembler.consume({b.start}); }),
              "snapshot transfer id is not monotonic");

    // A batch without transfer records comes back unchanged and in order.
    const std::vector<WorkerInput> plain = {frame, std::make_shared<const WorldDelta>(), frame};
    const auto same = assembler.consume(plain);
    ASSERT_EQ(same.size(), 3u);
    // Equality of shared pointers compares addresses, so this shows that the very same objects are
    // passed on, not copies.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(same[i], plain[i]);
}

TEST(SnapshotTransfer, PayloadThatDecodesBadlyIsNamed) {
    // A valid zlib stream of bytes that are no snapshot record, and one of a heartbeat.
    auto transfer = [](const std::string& serialised, std::int64_t id) {
        // compressBound gives the largest size the result can have; compress2 then writes the real
        // one into `size`, and the payload is cut to it.
        uLongf size = compressBound(static_cast<uLong>(serialised.size()));
        std::string payload(size, '\0');
        compress2(reinterpret_cast<Bytef*>(payload.data()), &size,
                  reinterpret_cast<const Bytef*>(serialised.data()),
                  static_cast<uLong>(serialised.size()), 1);
        payload.resize(size);
        std::vector<WorkerInput> out;
        // Sizes and digest are computed from the payload actually sent, so the transport checks
        // pass and the fault shows only when the record is decoded. The single chunk requires a
        // payload of at most 49,152 bytes.
        out.emplace_back(std::make_shared<const MapSnapshotTransferStart>(MapSnapshotTransferStart{
            1, id, static_cast<std::int64_t>(payload.size()),
            static_cast<std::int64_t>(serialised.size()), 1, snapshot_digest(payload)}));
        out.emplace_back(std::make_shared<const MapSnapshotTransferChunk>(
            MapSnapshotTransferChunk{id, 0, payload}));
        return out;
    };
    MapSnapshotAssembler assembler;
    // rfind with position 0 tests for a prefix; the text after it may carry the decoder's own
    // detail and is not compared.
    EXPECT_EQ(message([&] {
                  assembler.consume(transfer("\x01garbage", 1));
              }).rfind("serialised snapshot is invalid", 0),
              0u);
    // A heartbeat decodes without error, so this reaches the later check that the decoded record
    // is a map snapshot.
    EXPECT_EQ(message([&] {
                  assembler.consume(
                      transfer(encode_record(std::make_shared<const WorkerHeartbeat>()), 2));
              }),
              "snapshot payload has unexpected type");
}

}  // namespace
}  // namespace kelvarn::bots

#include "server/world/map_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "shared/errors.h"
#include "support/log_capture.h"
#include "world_fixture.h"

namespace kelvarn::world {
namespace {

using test_support::inflate_all;
using test_support::join_chunks;

std::uint32_t u32(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
           static_cast<unsigned char>(s[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Splits a record stream into (x, y) -> spans.
std::vector<std::pair<Column, std::string>> records_of(const std::string& stream) {
    std::vector<std::pair<Column, std::string>> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const Column c{static_cast<int>(u32(stream, pos)), static_cast<int>(u32(stream, pos + 4))};
        pos += 8;
        const std::size_t start = pos;
        while (true) {
            const unsigned n = static_cast<unsigned char>(stream[pos]);
            if (n == 0) {
                const int s = static_cast<unsigned char>(stream[pos + 1]);
                const int e = static_cast<unsigned char>(stream[pos + 2]);
                pos += 4 + (e >= s ? 4 * (e - s + 1) : 0);
                break;
            }
            pos += 4 * n;
        }
        out.emplace_back(c, stream.substr(start, pos - start));
    }
    return out;
}

// The solid cells of one record's spans as the client's loader reads a column (records are
// never shifted): each top run, the solid region down to the next span's air start, and below
// the last span's top run the underground, once any span had a top run.
std::array<bool, 240> column_cells(const std::string& spans) {
    std::array<bool, 240> solid{};
    const auto byte = [&](std::size_t at) { return int(static_cast<unsigned char>(spans[at])); };
    const auto fill = [&](int from, int to) {
        for (int z = std::max(from, 0); z <= std::min(to, 239); ++z) solid[std::size_t(z)] = true;
    };
    bool any_top = false;
    for (std::size_t pos = 0;;) {
        const int n = byte(pos), s = byte(pos + 1), e = byte(pos + 2);
        fill(s, e);
        any_top = any_top || e >= s;
        if (n == 0) {
            if (any_top) fill(e + 1, 239);
            break;
        }
        pos += 4 * std::size_t(n);
        fill(e + 1, byte(pos + 3) - 1);
    }
    solid[239] = true;
    return solid;
}

class MapSyncTest : public test_support::WorldFixture {};

// What a joiner receives for the generated flat map holds the server's cells in every column:
// the ground at 62 and solid down to the waterbed.
TEST_F(MapSyncTest, TheFlatMapsFullStreamDecodesToTheServersCells) {
    ASSERT_TRUE(world->load_map("no-such-map"));
    ASSERT_EQ(world->map_name(), "flat");
    const auto chunks = world->iter_full_sync_chunks();
    ASSERT_TRUE(chunks.has_value());
    const auto records = records_of(inflate_all(join_chunks(*chunks)));
    ASSERT_EQ(records.size(), 512u * 512u);
    const auto* map = world->map();
    int mismatches = 0;
    for (const auto& [column, spans] : records) {
        const auto [x, y] = column;
        const auto cells = column_cells(spans);
        for (int z = 0; z < 240 && mismatches < 5; ++z) {
            if (cells[std::size_t(z)] == map->get_solid(x, y, z)) continue;
            ADD_FAILURE() << "column " << x << "," << y << " z " << z;
            ++mismatches;
        }
    }
    EXPECT_EQ(map->surface_z(17, 400), FLAT_MAP_GROUND_Z);
    EXPECT_TRUE(map->get_solid(17, 400, 200));
}

TEST_F(MapSyncTest, FullStreamHoldsEveryColumnShiftedAndTheLiveOverlay) {
    test::VxlWriter w(512, 64);
    w.fill_column(3, 0, 50, 0x80FF0000u);
    write_map("shallow", w);
    ASSERT_TRUE(world->load_map("shallow"));
    ASSERT_EQ(world->map()->source_z_shift(), 176);
    world->set_block(5, 1, 200, true, 0x00FF00);

    const auto chunks = world->iter_full_sync_chunks(SyncColumns::changed);
    ASSERT_TRUE(chunks.has_value());
    for (std::size_t i = 0; i + 1 < chunks->size(); ++i) EXPECT_EQ((*chunks)[i].size(), 1024u);
    EXPECT_LE(chunks->back().size(), 1024u);
    const auto records = records_of(inflate_all(join_chunks(*chunks)));
    ASSERT_EQ(records.size(), 512u * 512u);
    EXPECT_EQ(records[0].first, (Column{0, 0}));
    EXPECT_EQ(records[1].first, (Column{1, 0}));
    EXPECT_EQ(records[512].first, (Column{0, 1}));
    // Column (3, 0): the file's header (0, 50, 50, 0) moved down by 176.
    const std::string& spans = records[3].second;
    EXPECT_EQ(static_cast<unsigned char>(spans[1]), 226);
    EXPECT_EQ(static_cast<unsigned char>(spans[2]), 226);
    // The changed column is the map's current record.
    const auto live = world->map()->serialize_columns(std::vector<vrnlib::Column>{{5, 1}});
    EXPECT_EQ(records[512 + 5].second, std::string(live.begin() + 8, live.end()));
}

// A capture writes again only the columns changed since the one before, yet hands over every
// dirty column's current record in ascending (x, y); a snapshot taken earlier keeps what it
// froze while the map changes on, as the worker building from it needs.
TEST_F(MapSyncTest, CapturesFollowEveryChangeOfTheDirtyColumns) {
    ASSERT_TRUE(world->load_map("flat"));
    const auto from_scratch = [&] {
        std::vector<vrnlib::Column> sorted;
        for (const auto& [x, y] : world->dirty_columns()) sorted.push_back({x, y});
        const auto bytes = world->map()->serialize_columns(sorted);
        return Bytes(bytes.begin(), bytes.end());
    };
    const auto capture = [&] { return world->capture_map_sync(SyncColumns::changed, true); };
    // Both sides of a piece's edge (y 63 and 64) and of a row's, the map's first and last.
    for (const Column& c : {Column{0, 0}, Column{7, 63}, Column{7, 64}, Column{511, 511}})
        world->set_block(c.first, c.second, 40, true, 0x112233);
    const auto first = capture();
    const Bytes frozen = first.overlay_bytes();
    EXPECT_EQ(frozen, from_scratch());

    // A column changed again, a new one between two of a piece, a dig whose faces colour the
    // neighbours and a static light put back on a dirty column.
    world->set_block(7, 63, 41, true, 0x445566);
    world->set_block(7, 10, 40, true, 0x778899);
    world->destroy_blocks({{300, 200, 62}, {300, 200, 63}});
    ASSERT_TRUE(world->restore_static_light_block(7, 64, 39, {10, 20, 30}));
    const auto second = capture();
    EXPECT_EQ(second.overlay_bytes(), from_scratch());
    EXPECT_EQ(world->dirty_columns().size(), 10u);
    EXPECT_EQ(first.overlay_bytes(), frozen);
    const auto stream = build_full_stream(*second.raw, from_scratch(), 0, "flat");
    ASSERT_TRUE(stream);
    EXPECT_EQ(inflate_all(join_chunks(*second.build_chunks())), *stream);

    // Many changes, now and then a capture between them, clustered and spread as play makes.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const int changes = std::uniform_int_distribution<int>(1, 60)(random);
        for (int k = 0; k < changes; ++k) {
            const int x = std::uniform_int_distribution<int>(0, 40)(random) * 12;
            const int y = std::uniform_int_distribution<int>(0, 511)(random);
            const int z = std::uniform_int_distribution<int>(30, 62)(random);
            if (k % 3 == 0) {
                world->destroy_blocks({{x, y, z}});
            } else {
                world->set_block(x, y, z, true, 0x010101u * static_cast<unsigned>(k));
            }
        }
        ASSERT_EQ(capture().overlay_bytes(), from_scratch()) << "round " << round;
    }
}

TEST_F(MapSyncTest, CachesServeLaterJoiners) {
    ASSERT_TRUE(world->load_map("flat"));
    auto first = world->capture_map_sync(SyncColumns::none, true);
    EXPECT_FALSE(first.cached_chunks);
    const auto chunks = first.build_chunks();
    ASSERT_TRUE(chunks);
    world->cache_map_sync(first, *chunks);
    const auto second = world->capture_map_sync(SyncColumns::none, true);
    ASSERT_TRUE(second.cached_chunks);
    EXPECT_EQ(*second.build_chunks(), *chunks);

    // An empty delta has no chunks; a delta of one column is its record compressed.
    EXPECT_TRUE(world->capture_map_sync(SyncColumns::none, false).build_chunks()->empty());
    world->set_block(9, 9, 30, true, 1);
    const auto delta = world->capture_map_sync(SyncColumns::changed, false).build_chunks();
    const auto records = records_of(inflate_all(join_chunks(*delta)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, (Column{9, 9}));
    EXPECT_EQ(inflate_all(world->serialize_dirty_columns_compressed()),
              inflate_all(join_chunks(*delta)));

    // A capture taken before a map change is never cached into the new map.
    const auto old = world->capture_map_sync(SyncColumns::none, true);
    ASSERT_TRUE(world->load_map("flat"));
    world->cache_map_sync(old, *chunks);
    EXPECT_FALSE(world->capture_map_sync(SyncColumns::none, true).cached_chunks);
}

// A second server of the process that sends the stream sent before gets the same bytes, and a
// stream that differs in one cell, or comes after another map's, is compressed for itself.
TEST_F(MapSyncTest, AStreamSentBeforeIsTheSameAndEveryOtherIsItsOwn) {
    const auto fresh = [](const MapSyncSnapshot& snapshot) {
        const auto stream = build_full_stream(*snapshot.raw, snapshot.overlay_bytes(),
                                              snapshot.z_shift, snapshot.map_name);
        EXPECT_TRUE(stream);
        return split_chunks(zlib_compress(stream.value_or(Bytes{})));
    };
    ASSERT_TRUE(world->load_map("flat"));
    const auto flat = world->capture_map_sync(SyncColumns::changed, true);
    const auto sent = flat.build_chunks();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, fresh(flat));

    world->set_block(5, 5, 40, true, 0x123456);
    const auto changed = world->capture_map_sync(SyncColumns::changed, true);
    ASSERT_EQ(changed.build_chunks(), fresh(changed));
    EXPECT_NE(changed.build_chunks(), sent);

    WorldManager other(config);
    test::VxlWriter w(512, 64);
    w.fill_column(3, 0, 50, 0x80FF0000u);
    write_map("shallow", w);
    ASSERT_TRUE(other.load_map("shallow"));
    const auto shallow = other.capture_map_sync(SyncColumns::changed, true);
    EXPECT_EQ(shallow.build_chunks(), fresh(shallow));
    ASSERT_TRUE(other.load_map("flat"));
    EXPECT_EQ(other.capture_map_sync(SyncColumns::changed, true).build_chunks(), sent);
    EXPECT_EQ(flat.build_chunks(), sent);
    EXPECT_EQ(changed.build_chunks(), fresh(changed));
}

TEST_F(MapSyncTest, WalkerFallbacksOnMalformedRawBytes) {
    test::VxlWriter small(256, 240);
    const auto bytes = small.bytes();
    auto raw = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    MapSyncSnapshot snap;
    snap.raw = raw;
    snap.map_name = "small";
    {
        test::LogCapture logs;
        EXPECT_FALSE(snap.build_chunks());
        EXPECT_TRUE(
            logs.contains("Map walker overran small at col (0,128) — falling back to chunker"));
    }
    test::VxlWriter full(512, 240);
    auto fb = full.bytes();
    Bytes trailing(fb.begin(), fb.end());
    trailing += "xyz";
    snap.raw = std::make_shared<const Bytes>(trailing);
    {
        test::LogCapture logs;
        EXPECT_FALSE(snap.build_chunks());
        EXPECT_TRUE(logs.contains("Map walker consumed " + std::to_string(fb.size()) + "/" +
                                  std::to_string(trailing.size()) + " bytes of small"));
    }
    snap.raw = std::make_shared<const Bytes>(fb.begin(), fb.end());
    Bytes outside;
    for (std::uint32_t v : {600u, 3u}) {
        for (int k = 0; k < 4; ++k) outside += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    outside += std::string("\x00\xef\xee\x00", 4);
    snap.overlay = {std::make_shared<const Bytes>(outside)};
    {
        test::LogCapture logs;
        EXPECT_FALSE(snap.build_chunks());
        EXPECT_TRUE(
            logs.contains("Dirty-column overlay contained out-of-map coordinates: [(600, 3)]"));
    }
    for (const auto& [overlay, message] : std::vector<std::pair<std::string, std::string>>{
             {std::string("\x01\x00\x00", 3), "Truncated dirty-column coordinate record"},
             {std::string(8, '\0') + "\x02", "Truncated dirty-column span record"},
             {std::string(8, '\0') + std::string("\x00\x05\x06\x00", 4) + "abcd",
              "Truncated dirty-column final span"},
             {std::string(8, '\0') + std::string("\x03\x05\x05\x00", 4) + "abcd",
              "Truncated dirty-column span payload"}}) {
        snap.overlay = {std::make_shared<const Bytes>(overlay)};
        test::LogCapture logs;
        EXPECT_FALSE(snap.build_chunks());
        EXPECT_TRUE(logs.contains(message)) << message;
    }
    snap.raw = nullptr;
    snap.overlay.clear();
    EXPECT_FALSE(snap.build_chunks());
}

TEST(MapSyncShift, HeadersMoveDown) {
    EXPECT_EQ(shift_column_spans(std::string("\x00\x32\x3f\x00", 4) + std::string(56, 'c'), 176)
                  .substr(0, 4),
              std::string("\x00\xe2\xef\x00", 4));
    // Air start of a following span moves too, unless 0.
    const std::string two =
        std::string("\x02\x10\x10\x00", 4) + "cccc" + std::string("\x00\x20\x1f\x18", 4);
    const auto shifted = shift_column_spans(two, 10);
    EXPECT_EQ(shifted.substr(8, 4), std::string("\x00\x2a\x29\x22", 4));
    EXPECT_THROW(shift_column_spans(std::string("\x00\xf0\xef\x00", 4), 20), ValueError);
    EXPECT_THROW(shift_column_spans(std::string("\x00\x01", 2), 1), ValueError);
    EXPECT_THROW(shift_column_spans(std::string("\x00\x01\x00\x00", 4) + "x", 1), ValueError);
    EXPECT_EQ(split_chunks(std::string(2049, 'a')).size(), 3u);
    EXPECT_TRUE(split_chunks("").empty());
}

}  // namespace
}  // namespace kelvarn::world

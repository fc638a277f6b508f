#include "server/bots/navigation/compact_voxel_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/vxl_writer.h"
#include "vrnlib/server_vxl.h"

namespace kelvarn::bots::nav {
namespace {

using Bytes = std::vector<std::uint8_t>;

void word(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
Bytes header(int n, int s, int e, int a) {
    return {std::uint8_t(n), std::uint8_t(s), std::uint8_t(e), std::uint8_t(a)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) word(out, v);
    return out;
}

constexpr std::uint32_t GREY = 0x00808080u;
constexpr std::uint32_t BLUE_MARKER = 0x000000F3u;
constexpr std::uint32_t GREEN_MARKER = 0x0007F20Au;

Bytes one_column() {
    return cat({header(0, 10, 12, 0), words({GREY, GREY, GREY})});
}

std::optional<std::string> decode_error(const Bytes& bytes) {
    try {
        CompactVoxelMap map(bytes);
        return std::nullopt;
    } catch (const std::invalid_argument& error) {
        return std::string(error.what());
    }
}

TEST(CompactVoxelDecode, MalformedStreamsFailWithTheirMessage) {
    Bytes short_file = one_column();
    short_file.pop_back();
    Bytes long_file = one_column();
    long_file.push_back(0);
    const Bytes two_columns = cat({one_column(), one_column()});
    // N = 1 leaves no room for a two-word top run; its "next header" is the first colour word.
    const Bytes negative_bottom =
        cat({header(1, 10, 11, 0), words({0x001D1E00u, 0x001D1E00u, 0x001D1E00u, 0x001D1E00u})});
    // The second span's air start (5) lies above the first span's top run (ends at 10).
    const Bytes overlapping =
        cat({header(2, 10, 10, 0), words({GREY}), header(0, 20, 20, 5), words({GREY})});
    // An N > 0 span whose eleven top words run past the end of the file.
    const Bytes short_top = cat({header(2, 10, 20, 0), words({GREY}), header(0, 5, 4, 0)});

    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"one byte short", short_file, "invalid VXL column stream"},
        {"one byte long", long_file, "invalid VXL column stream"},
        {"two columns", two_columns, "invalid VXL column stream"},
        {"empty", {}, "invalid VXL column stream"},
        {"negative bottom span", negative_bottom, "invalid VXL bottom span"},
        {"overlapping spans", overlapping, "overlapping VXL spans"},
        {"short top run", short_top, "truncated VXL top colors"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.message) << c.name;

    Bytes not_full;
    for (int i = 0; i < 511 * 512; ++i) {
        const Bytes column = one_column();
        not_full.insert(not_full.end(), column.begin(), column.end());
    }
    EXPECT_EQ(decode_error(not_full), "invalid VXL column stream");
}

TEST(CompactVoxelDecode, OneColumnFileLandsInTheMiddleShiftedToTheWaterbed) {
    const CompactVoxelMap map(one_column());
    EXPECT_EQ(map.source_z_shift(), 227);
    for (int z = 0; z < 240; ++z) EXPECT_EQ(map.get_solid(255, 255, z), z >= 237) << z;
    EXPECT_EQ(map.surface_z(255, 255), 237);
    EXPECT_EQ(map.surface_z(254, 255), 239);
    EXPECT_EQ(map.surface_z(0, 0), 239);
    EXPECT_FALSE(map.get_solid(0, 0, 238));
}

TEST(CompactVoxelDecode, SpansShiftsAndEmptyTopRuns) {
    // Largest header byte 239: no shift. An empty top run (E < S) alone leaves only the floor.
    const CompactVoxelMap empty_top(cat({header(0, 239, 238, 0)}));
    EXPECT_EQ(empty_top.source_z_shift(), 0);
    EXPECT_EQ(empty_top.surface_z(255, 255), 239);
    EXPECT_FALSE(empty_top.get_solid(255, 255, 238));

    // Two spans: 100..101 coloured, the interior down to the second air start - 1, then the
    // second span's top run and everything below.
    const Bytes two_span = cat({header(3, 100, 101, 0), words({GREY, GREY}),
                                header(0, 150, 151, 120), words({GREY, GREY})});
    const CompactVoxelMap map(two_span);
    EXPECT_EQ(map.source_z_shift(), 88);  // 239 - 151
    for (int z = 0; z < 240; ++z) {
        const int source = z - 88;
        const bool expected = (source >= 100 && source <= 119) || source >= 150;
        EXPECT_EQ(map.get_solid(255, 255, z), expected) << z;
    }
}

TEST(CompactVoxelDecode, ExposedMarkersLeaveTheCopy) {
    const auto single = [](std::initializer_list<std::uint32_t> colours, int top) {
        Bytes top_words;
        for (auto c : colours) word(top_words, c);
        return CompactVoxelMap(
            cat({header(0, top, top + int(colours.size()) - 1, 239), top_words}));
    };
    // Under open sky a blue-family cell is removed; under a solid cell it stays.
    EXPECT_EQ(single({BLUE_MARKER}, 100).surface_z(255, 255), 101);
    EXPECT_EQ(single({GREY, BLUE_MARKER}, 99).surface_z(255, 255), 99);
    EXPECT_TRUE(single({GREY, BLUE_MARKER}, 99).get_solid(255, 255, 100));
    // Of two stacked markers only the upper one goes: each is judged on the decoded map.
    const CompactVoxelMap stacked = single({GREEN_MARKER, GREEN_MARKER}, 99);
    EXPECT_FALSE(stacked.get_solid(255, 255, 99));
    EXPECT_TRUE(stacked.get_solid(255, 255, 100));
    // A marker with a solid cell two above it stays.
    Bytes gap =
        cat({header(2, 98, 98, 239), words({GREY}), header(0, 100, 100, 99), words({BLUE_MARKER})});
    const CompactVoxelMap gapped(gap);
    EXPECT_TRUE(gapped.get_solid(255, 255, 100));
    // At the top of the world the cells above count as air.
    EXPECT_FALSE(single({BLUE_MARKER}, 0).get_solid(255, 255, 0));
    EXPECT_TRUE(single({BLUE_MARKER}, 0).get_solid(255, 255, 1));
}

TEST(CompactVoxelDecode, QueriesAndChangesOutsideTheMapAreHarmless) {
    CompactVoxelMap map(one_column());
    EXPECT_FALSE(map.get_solid(-1, 0, 0));
    EXPECT_FALSE(map.get_solid(0, 0, 240));
    EXPECT_EQ(map.surface_z(512, 0), 240);
    map.set_solid(512, 0, 0, true);
    map.set_point(0, 0, -1, 0x80FFFFFFu);
    EXPECT_EQ(map.surface_z(0, 0), 239);
    map.remove_point_nochecks(0, 0, 239);
    EXPECT_EQ(map.surface_z(0, 0), 240);
    map.set_point(3, 4, 17, 0x80123456u);
    EXPECT_EQ(map.surface_z(3, 4), 17);
}

// Fixture maps that exercise every rule: a shallow full-size file, a centred 256 square with
// floating runs, overhangs and marker voxels in both families, exposed and covered.
std::vector<std::pair<std::string, Bytes>> fixture_maps() {
    std::vector<std::pair<std::string, Bytes>> maps;
    maps.emplace_back("hills", test::hill_map().bytes());
    test::VxlWriter mixed(256, 240);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            if ((x / 16 + y / 16) % 5 == 0) continue;  // water
            mixed.fill_column(x, y, 180 + (x * 3 + y) % 40, GREY | 0xFF000000u);
            if ((x + y) % 7 == 0) mixed.set(x, y, 120 + x % 20, 0xFF202020u);  // floating cells
            if ((x * y) % 11 == 0) mixed.set(x, y, 179 + (x * 3 + y) % 40, BLUE_MARKER);
            if ((x + 2 * y) % 13 == 0) mixed.set(x, y, 150, GREEN_MARKER);
        }
    }
    maps.emplace_back("mixed", mixed.bytes());
    return maps;
}

TEST(CompactVoxelDecode, AgreesWithTheServerMapOnEveryCellOfTheFixtures) {
    for (const auto& [name, bytes] : fixture_maps()) {
        const CompactVoxelMap copy(bytes);
        const vrnlib::ServerVXL server = vrnlib::ServerVXL::from_bytes(bytes);
        EXPECT_EQ(copy.source_z_shift(), server.source_z_shift()) << name;
        long mismatches = 0;
        for (int y = 0; y < MAP_SIZE; ++y)
            for (int x = 0; x < MAP_SIZE; ++x)
                for (int z = 0; z < MAP_HEIGHT; ++z)
                    mismatches += copy.get_solid(x, y, z) != server.get_solid(x, y, z);
        EXPECT_EQ(mismatches, 0) << name;
        EXPECT_FALSE(server.retail_marker_positions().empty() && name == "mixed");
    }
}

}  // namespace
}  // namespace kelvarn::bots::nav

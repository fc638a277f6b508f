#include "vrnlib/vxl.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::vrnlib {
namespace {

using test::VxlWriter;

Bytes raw(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(std::uint8_t(v));
    return out;
}

void put_word(Bytes& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
}

// One column per call: the whole file of a 1 x 1 map.
Bytes single_column(std::initializer_list<int> header_and_words_as_bytes) {
    return raw(header_and_words_as_bytes);
}

Bytes inflate_all(const std::vector<Bytes>& chunks) {
    Bytes packed;
    for (const auto& c : chunks) packed.insert(packed.end(), c.begin(), c.end());
    Bytes out(64u << 20);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, packed.data(), packed.size()), Z_OK);
    out.resize(size);
    return out;
}

// Expected colour of a cell the writer wrote: its explicit colour, else the implicit colour.
std::uint32_t expected_color(const VxlWriter& w, int x, int y, int z) {
    if (!w.solid(x, y, z)) return 0;
    std::uint32_t c = w.color(x, y, z);
    return c != 0 ? c : IMPLICIT_COLOR;
}

// A small varied map: terrain, an overhang, a floating slab, water and a two-colour stack.
VxlWriter varied_map(int size, int height) {
    VxlWriter w(size, height);
    const int base = height - 30;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if ((x + y) % 7 == 0) continue;  // water
            w.fill_column(x, y, base - (x * 3 + y) % 11, 0x80000000u | std::uint32_t(x * 977 + y));
        }
    }
    for (int x = 2; x < 6; ++x) {
        for (int z = base - 20; z < base - 17; ++z) w.set(x, 3, z, 0x80112233u + std::uint32_t(z));
    }
    w.set(5, 5, base - 1, 0x80ABCDEFu);
    w.set(5, 5, base - 2, 0x80FEDCBAu);
    return w;
}

TEST(VxlLoad, WriterMapLoadsCellForCellAndColourForColour) {
    for (int size : {512, 37}) {
        SCOPED_TRACE(size);
        VxlWriter w = varied_map(size, 240);
        VXL map = VXL::from_bytes(w.bytes());
        EXPECT_EQ(map.source_z_shift(), 0);
        const int offset = (512 - size) / 2;
        const int step =
            size == 512 ? 13 : 1;  // every column of the small map, a lattice of the big
        for (int y = 0; y < size; y += step) {
            for (int x = 0; x < size; x += step) {
                for (int z = 0; z < 240; ++z) {
                    ASSERT_EQ(map.get_solid(x + offset, y + offset, z), w.solid(x, y, z))
                        << x << "," << y << "," << z;
                    ASSERT_EQ(map.get_color(x + offset, y + offset, z), expected_color(w, x, y, z))
                        << x << "," << y << "," << z;
                    ASSERT_EQ(map.has_explicit_color(x + offset, y + offset, z),
                              w.color(x, y, z) != 0);
                }
            }
        }
        if (size < 512) {
            // Columns outside the placed square hold only the waterbed.
            for (auto [x, y] : {std::pair{0, 0}, {offset - 1, 256}, {offset + size, 300}}) {
                EXPECT_EQ(map.get_z(x, y), WATERBED_Z);
                EXPECT_TRUE(map.get_solid(x, y, WATERBED_Z));
            }
        }
    }
}

TEST(VxlLoad, FromFileReadsTheSameMapAndRefusesMissingFiles) {
    test::TempDir dir;
    VxlWriter w = varied_map(64, 240);
    auto path = w.write(dir / "small.vxl");
    VXL a = VXL::from_file(path);
    VXL b = VXL::from_bytes(w.bytes());
    EXPECT_EQ(a.generate_vxl(), b.generate_vxl());
    try {
        VXL::from_file(dir / "missing.vxl");
        FAIL() << "missing file loaded";
    } catch (const VxlError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read VXL file"), std::string::npos);
    }
}

TEST(VxlLoad, GeneratedBytesReloadIdentically) {
    VxlWriter w = varied_map(512, 240);
    VXL map = VXL::from_bytes(w.bytes());
    // Edits that split regions, recolour interiors and touch the waterbed.
    map.remove_point(10, 10, map.get_z(10, 10) + 3);
    map.set_point(11, 10, 100, 0x80010203u);
    map.color_block(12, 12, 239, 0x80445566u);
    map.set_point(13, 13, 0, 0x80FFFFFFu);
    ASSERT_TRUE(map.remove_point_nochecks(14, 14, 239));
    Bytes first = map.generate_vxl();
    VXL again = VXL::from_bytes(first);
    EXPECT_EQ(again.source_z_shift(), 0);
    EXPECT_EQ(again.generate_vxl(), first);
    for (int y = 8; y < 16; ++y) {
        for (int x = 8; x < 16; ++x) {
            for (int z = 0; z < 240; ++z) {
                if (x == 14 && y == 14 && z == 239) continue;  // the waterbed always comes back
                ASSERT_EQ(again.get_solid(x, y, z), map.get_solid(x, y, z)) << x << y << z;
                ASSERT_EQ(again.get_color(x, y, z), map.get_color(x, y, z)) << x << y << z;
            }
        }
    }
    EXPECT_TRUE(again.get_solid(14, 14, 239));
}

// A map whose every column ends in implicit underground above the waterbed row (the generated
// flat map, a project saved from it) still writes a file that reloads in place, not lowered by
// the depth shift of a shallow file.
TEST(VxlLoad, AMapWithoutExplicitDeepCellsReloadsUnshifted) {
    for (const int ground : {62, 200, 238}) {
        // Every column: the ground cell as a top run, its implicit interior closed by an empty
        // last span whose air start is the waterbed row.
        Bytes source;
        for (int i = 0; i < 512 * 512; ++i) {
            const auto g = std::uint8_t(ground - i % 3);
            source.insert(source.end(), {2, g, g, 0, 0x00, 0x8F, 0x00, 0x80, 0, 239, 238, 239});
        }
        const VXL map = VXL::from_bytes(source);
        ASSERT_EQ(map.source_z_shift(), 0);
        ASSERT_TRUE(map.get_solid(5, 0, 237));
        const Bytes file = map.generate_vxl();
        EXPECT_EQ(raw_vxl_size(file).highest_z, 239) << ground;
        const VXL again = VXL::from_bytes(file);
        EXPECT_EQ(again.source_z_shift(), 0) << ground;
        for (const auto& [x, y] : {std::pair{0, 0}, {1, 0}, {2, 0}, {300, 17}, {511, 511}}) {
            for (int z = 0; z < 240; ++z) {
                ASSERT_EQ(again.get_solid(x, y, z), map.get_solid(x, y, z))
                    << ground << " " << x << "," << y << "," << z;
                ASSERT_EQ(again.get_color(x, y, z), map.get_color(x, y, z))
                    << ground << " " << x << "," << y << "," << z;
            }
        }
        EXPECT_EQ(again.generate_vxl(), file) << "a reload writes the same file";
    }
}

// The last region of a column is written as one colour run from its top down to its deepest
// explicit cell, wherever in the column's four words that cell lies.
TEST(VxlLoad, TheLastRunEndsAtTheDeepestExplicitCell) {
    constexpr int TOP = 100;
    constexpr std::uint32_t GROUND = 0x80102030u, DEEP = 0x80405060u;
    for (int deepest : {TOP, 127, 128, 191, 192, 238, 239}) {
        VxlWriter w(512, 240);
        w.fill_column(5, 7, TOP, GROUND);
        VXL map = VXL::from_bytes(w.bytes());
        if (deepest != TOP) {
            ASSERT_TRUE(map.color_block(5, 7, deepest, DEEP));
        }
        const Bytes out = map.serialize_columns(std::vector<Column>{{5, 7}});
        const std::size_t runs = std::size_t(deepest - TOP + 1);
        ASSERT_EQ(out.size(), 8 + 4 + 4 * runs) << deepest;
        EXPECT_EQ(out[8], 0) << deepest;
        EXPECT_EQ(out[9], TOP) << deepest;
        EXPECT_EQ(out[10], deepest) << deepest;
        auto color = [&](int z) {
            const std::size_t at = 12 + 4 * std::size_t(z - TOP);
            return std::uint32_t(out[at]) | std::uint32_t(out[at + 1]) << 8 |
                   std::uint32_t(out[at + 2]) << 16 | std::uint32_t(out[at + 3]) << 24;
        };
        EXPECT_EQ(color(TOP), GROUND) << deepest;
        EXPECT_EQ(color(deepest), deepest == TOP ? GROUND : DEEP) << deepest;
        if (deepest > TOP + 1) {
            EXPECT_EQ(color(TOP + 1), IMPLICIT_COLOR) << deepest;
        }
    }
}

TEST(VxlLoad, EmptyMapHoldsOnlyTheWaterbedAndWritesFullHeight) {
    VXL empty;
    EXPECT_TRUE(empty.ready());
    EXPECT_EQ(empty.get_z(0, 0), WATERBED_Z);
    EXPECT_FALSE(empty.has_explicit_color(0, 0, WATERBED_Z));
    EXPECT_EQ(empty.get_color(0, 0, WATERBED_Z), IMPLICIT_COLOR);
    Bytes bytes = empty.generate_vxl();
    EXPECT_EQ(bytes.size(), std::size_t(512 * 512 * 4));
    EXPECT_EQ(raw_vxl_size(bytes), (RawVxlSize{512 * 512, 239}));
    VXL again = VXL::from_bytes(bytes);
    EXPECT_EQ(again.get_z(300, 7), WATERBED_Z);
    EXPECT_EQ(again.get_z(300, 7, 0), WATERBED_Z);
}

struct Corruption {
    const char* name;
    Bytes bytes;
    const char* message;
};

TEST(VxlLoad, CorruptOrTruncatedDataIsRefusedWithAClearError) {
    Bytes good = single_column({0, 10, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes two = good;
    two.insert(two.end(), good.begin(), good.end());
    Bytes truncated_top = single_column({1, 0, 10, 0, 0, 5, 4, 0});
    // Two top words but a length of 2: the second word doubles as the last span's header.
    Bytes bottom_negative = single_column({2, 5, 6, 0, 1, 1, 1, 0, 0, 20, 19, 30});
    // Span 1: top 5..6 (two words), one bottom word; the next air start 6 overlaps it.
    Bytes overlap = single_column({4, 5,  6,  0, 1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0,  // span 1
                                   0, 20, 19, 7});
    std::vector<Corruption> cases = {
        {"empty", {}, "invalid VXL column stream"},
        {"one byte", raw({0}), "invalid VXL column stream"},
        {"header cut short", raw({0, 10, 12}), "invalid VXL column stream"},
        {"colours cut short", Bytes(good.begin(), good.end() - 1), "invalid VXL column stream"},
        {"trailing byte", trailing, "invalid VXL column stream"},
        {"two columns", two, "invalid VXL column stream"},
        {"span jump past end", raw({9, 0, 0, 0}), "invalid VXL column stream"},
        {"top colours past end", truncated_top, "truncated VXL top colors"},
        {"negative bottom run", bottom_negative, "invalid VXL bottom span"},
        {"overlapping spans", overlap, "overlapping VXL spans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VXL::from_bytes(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const VxlError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A 511 x 512 stream of valid columns is not square.
    Bytes column = raw({0, 239, 239, 0, 1, 2, 3, 0});
    Bytes wide;
    for (int i = 0; i < 511 * 512; ++i) wide.insert(wide.end(), column.begin(), column.end());
    EXPECT_THROW(VXL::from_bytes(wide), VxlError);
}

TEST(VxlFormat, SingleColumnFileLandsCentredAndShifted) {
    Bytes file = single_column({0, 10, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0});
    EXPECT_EQ(raw_vxl_size(file), (RawVxlSize{1, 12}));
    VXL map = VXL::from_bytes(file);
    EXPECT_EQ(map.source_z_shift(), 227);
    for (int z = 0; z < 240; ++z) EXPECT_EQ(map.get_solid(255, 255, z), z >= 237) << z;
    EXPECT_EQ(map.get_color(255, 255, 237), 0x00030201u);
    EXPECT_EQ(map.get_color(255, 255, 239), 0x00090807u);
    EXPECT_EQ(map.get_z(254, 255), WATERBED_Z);
}

TEST(VxlFormat, ShallowFileIsLoweredOntoTheWaterbed) {
    VxlWriter w(512, 64);
    w.fill_column(100, 100, 50, 0x80FF0000u);
    w.set(100, 100, 40, 0x8000FF00u);
    VXL map = VXL::from_bytes(w.bytes());
    EXPECT_EQ(map.source_z_shift(), 176);
    EXPECT_TRUE(map.get_solid(100, 100, 40 + 176));
    EXPECT_FALSE(map.get_solid(100, 100, 41 + 176));
    EXPECT_EQ(map.get_z(100, 100), 216);
    EXPECT_EQ(map.get_z(100, 100, 217), 226);
    EXPECT_EQ(map.get_color(100, 100, 226), 0x80FF0000u);
    EXPECT_EQ(map.get_z(0, 0), 239);  // a water column: file row 63
    EXPECT_EQ(map.get_color(0, 0, 239), VxlWriter::WATER);
}

TEST(VxlFormat, ColumnSemantics) {
    // Two spans with shift 0: top 100..101, interior to 149, bottom word 149; then 200.. down.
    Bytes col;
    for (int v : {4, 100, 101, 0}) col.push_back(std::uint8_t(v));
    put_word(col, 0x80000001u);
    put_word(col, 0x80000002u);
    put_word(col, 0x80000003u);  // bottom run: cell 149
    for (int v : {0, 200, 200, 150}) col.push_back(std::uint8_t(v));
    put_word(col, 0x80000004u);
    // As a 1 x 1 file its largest header byte is 200, so it is lowered by 39.
    VXL map = VXL::from_bytes(col);
    const int s = map.source_z_shift();
    ASSERT_EQ(s, 39);
    for (int z = 0; z < 240; ++z) {
        bool expected = (z >= 100 + s && z <= 149 + s) || z >= 200 + s;
        EXPECT_EQ(map.get_solid(255, 255, z), expected) << z;
    }
    EXPECT_EQ(map.get_color(255, 255, 149 + s), 0x80000003u);
    EXPECT_FALSE(map.has_explicit_color(255, 255, 120 + s));
    EXPECT_EQ(map.get_color(255, 255, 120 + s), IMPLICIT_COLOR);

    // A lone empty top run: only the waterbed.
    VXL bare = VXL::from_bytes(raw({0, 20, 10, 0}));
    EXPECT_EQ(bare.get_z(255, 255), WATERBED_Z);
}

TEST(VxlFormat, RawSizeAndMarkers) {
    EXPECT_EQ(raw_vxl_size({}), (RawVxlSize{0, 0}));
    EXPECT_EQ(raw_vxl_size(raw({0, 5, 4})), (RawVxlSize{0, 0}));
    EXPECT_EQ(raw_vxl_size(raw({0, 5, 4, 200, 0, 7, 6, 0})), (RawVxlSize{2, 200}));

    VxlWriter w(4, 64);
    w.fill_column(1, 2, 30, 0x8000FF00u);  // green family
    w.set(1, 2, 10, 0x800000FFu);          // blue family
    w.set(3, 3, 20, 0x80FF0000u);          // red: not a marker
    auto markers = find_marker_voxels(w.bytes());
    const int o = (512 - 4) / 2;
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0], (MarkerVoxel{1 + o, 2 + o, 10, 0x0000FFu}));
    EXPECT_EQ(markers[1], (MarkerVoxel{1 + o, 2 + o, 30, 0x00FF00u}));
    EXPECT_TRUE(find_marker_voxels(raw({0, 5, 4})).empty());
}

TEST(VxlCells, QueriesAndChanges) {
    VXL map;
    EXPECT_FALSE(map.get_solid(-1, 0, 0));
    EXPECT_FALSE(map.get_solid(0, 0, 240));
    EXPECT_EQ(map.get_color(512, 0, 0), 0u);
    EXPECT_FALSE(map.set_point(0, 512, 0, 1));
    EXPECT_TRUE(map.can_build(5, 5, 238));
    EXPECT_FALSE(map.can_build(5, 5, 239));
    EXPECT_FALSE(map.can_build(-1, 5, 100));

    EXPECT_TRUE(map.set_point(5, 5, 100, 0x80123456u));
    EXPECT_FALSE(map.can_build(5, 5, 100));
    EXPECT_TRUE(map.set_point(5, 5, 50, 0x80000001u));
    EXPECT_TRUE(map.set_point(5, 5, 150, 0x80000003u));
    EXPECT_EQ(map.get_color(5, 5, 100), 0x80123456u);
    EXPECT_EQ(map.get_color(5, 5, 50), 0x80000001u);
    EXPECT_EQ(map.get_color(5, 5, 150), 0x80000003u);
    EXPECT_EQ(map.get_z(5, 5), 50);
    EXPECT_EQ(map.get_z(5, 5, 51), 100);
    EXPECT_EQ(map.get_z(5, 5, -7), 50);
    EXPECT_EQ(map.get_z(-1, 5), MAP_Z);

    EXPECT_TRUE(map.remove_point(5, 5, 100));
    EXPECT_FALSE(map.remove_point(5, 5, 100));
    EXPECT_EQ(map.get_color(5, 5, 150), 0x80000003u);  // colours above and below keep their places
    EXPECT_FALSE(map.remove_point(5, 5, WATERBED_Z));
    EXPECT_FALSE(map.color_block(5, 5, 100, 7));
    EXPECT_FALSE(map.has_explicit_color(5, 5, WATERBED_Z));
    EXPECT_TRUE(map.color_block(5, 5, WATERBED_Z, 0x80AAAAAAu));
    EXPECT_TRUE(map.has_explicit_color(5, 5, WATERBED_Z));
    EXPECT_TRUE(map.remove_point_nochecks(5, 5, WATERBED_Z));
    EXPECT_EQ(map.get_z(5, 5, 151), MAP_Z);

    map.seed_random(3);
    for (int i = 0; i < 50; ++i) {
        Cell c = map.get_random_pos(10, 20, 12, 21);
        EXPECT_TRUE(c.x >= 10 && c.x <= 12 && c.y >= 20 && c.y <= 21);
        EXPECT_EQ(c.z, map.get_z(c.x, c.y));
    }
}

// Only the changed parts of a map are stored; copies and moves must still carry every column,
// changed or bare, and leave the two maps independent.
TEST(VxlCells, CopiesAndMovesCarryChangedAndBareColumns) {
    VXL map;
    ASSERT_TRUE(map.set_point(0, 0, 100, 0x80000001u));
    ASSERT_TRUE(map.set_point(511, 511, 20, 0x80000002u));
    ASSERT_TRUE(map.set_point(17, 300, 200, 0x80000003u));

    VXL copy = map;
    EXPECT_EQ(copy.generate_vxl(), map.generate_vxl());
    EXPECT_EQ(copy.explicit_color_count(), 3u);
    ASSERT_TRUE(copy.set_point(200, 200, 10, 0x80000004u));
    ASSERT_TRUE(copy.remove_point(0, 0, 100));
    EXPECT_FALSE(map.get_solid(200, 200, 10));
    EXPECT_TRUE(map.get_solid(0, 0, 100));
    EXPECT_EQ(map.explicit_color_count(), 3u);

    // A bare column reads as the waterbed alone and takes no colour while air.
    EXPECT_EQ(map.get_z(300, 40), WATERBED_Z);
    EXPECT_FALSE(map.remove_point_nochecks(300, 40, 100));
    EXPECT_FALSE(map.color_block(300, 40, 100, 5));
    EXPECT_EQ(map.explicit_color_count(), 3u);

    const Bytes before = map.generate_vxl();
    VXL moved = std::move(map);
    EXPECT_EQ(moved.generate_vxl(), before);
    copy = moved;
    EXPECT_EQ(copy.generate_vxl(), before);
    // A moved-from map takes a new value and works as any other.
    map = VXL();
    EXPECT_TRUE(map.set_point(1, 1, 1, 0x80000005u));
    EXPECT_EQ(map.get_color(1, 1, 1), 0x80000005u);
}

// A column keeps a few colours in itself and moves to the heap past them: random changes to a
// few columns, through copies and moves taken on the way, keep every explicit colour in its
// place, as a plain model of the cells says.
TEST(VxlCells, ColumnsGrowingAndShrinkingKeepTheirColours) {
    using Model = std::map<std::array<int, 3>, std::uint32_t>;
    auto expect_model = [](const VXL& map, const Model& model) {
        for (int x = 40; x < 43; ++x) {
            for (int z = 0; z < 40; ++z) {
                const auto found = model.find({x, 7, z});
                ASSERT_EQ(map.has_explicit_color(x, 7, z), found != model.end()) << x << " " << z;
                if (found != model.end()) EXPECT_EQ(map.get_color(x, 7, z), found->second);
            }
        }
    };
    std::mt19937 random(11);
    VXL map;
    Model model;
    std::optional<VXL> copy;
    Model copy_model;
    for (int step = 0; step < 3000; ++step) {
        const bool on_copy = copy && random() % 2 == 0;
        VXL& target = on_copy ? *copy : map;
        Model& cells = on_copy ? copy_model : model;
        const std::array<int, 3> cell{40 + int(random() % 3), 7, int(random() % 40)};
        if (random() % 3 != 0) {
            const auto color = 0x80000000u | std::uint32_t(random() % 0xFFFFFF);
            ASSERT_TRUE(target.set_point(cell[0], cell[1], cell[2], color));
            cells[cell] = color;
        } else if (target.remove_point(cell[0], cell[1], cell[2])) {
            cells.erase(cell);
        }
        if (step % 500 == 250) {
            copy = map;  // a copy of columns both inline and on the heap
            copy_model = model;
        } else if (step % 500 == 499 && copy) {
            map = std::move(*copy);  // the copy's columns move over whole
            model = copy_model;
            copy.reset();
        }
    }
    expect_model(map, model);
    if (copy) expect_model(*copy, copy_model);
    // The written map reads back colour for colour.
    expect_model(VXL::from_bytes(map.generate_vxl()), model);
}

// A map freed in slices frees a bounded part per call, leaves a copy alone, and ends as the
// bare waterbed that still takes changes and frees cleanly.
TEST(VxlCells, ReleasingInSlicesFreesEveryBlockOnce) {
    VXL map = VXL::from_bytes(varied_map(512, 240).bytes());
    const VXL copy = map;
    const std::size_t colors = map.explicit_color_count();
    ASSERT_GT(colors, 0u);
    EXPECT_FALSE(map.release_blocks(0));
    EXPECT_EQ(map.explicit_color_count(), colors);

    int calls = 0;
    std::size_t left = colors;
    while (!map.release_blocks(32)) {
        ++calls;
        const std::size_t now = map.explicit_color_count();
        EXPECT_LT(now, left) << "a slice frees something";
        left = now;
        ASSERT_LE(calls, 32) << "1024 blocks take 32 slices of 32";
    }
    EXPECT_EQ(map.explicit_color_count(), 0u);
    EXPECT_TRUE(map.release_blocks(32));
    for (const auto& [x, y] : {std::pair{0, 0}, {511, 511}, {17, 300}})
        EXPECT_EQ(map.get_z(x, y), WATERBED_Z);
    EXPECT_EQ(copy.explicit_color_count(), colors);
    EXPECT_EQ(copy.generate_vxl(), VXL::from_bytes(varied_map(512, 240).bytes()).generate_vxl());

    ASSERT_TRUE(map.set_point(5, 6, 100, 0x80000007u));
    EXPECT_EQ(map.get_color(5, 6, 100), 0x80000007u);
}

TEST(VxlStream, RecordsAndChunkerCarryTheCurrentColumns) {
    VxlWriter w = varied_map(512, 240);
    VXL map = VXL::from_bytes(w.bytes());
    map.set_point(3, 4, 10, 0x80FFFFFFu);
    std::vector<Column> columns = {{3, 4}, {600, 1}, {0, 0}};
    Bytes records = map.serialize_columns(columns);
    Bytes expected = raw({3, 0, 0, 0, 4, 0, 0, 0});
    map.serialize_column_spans(3, 4, expected);
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    map.serialize_column_spans(0, 0, expected);
    EXPECT_EQ(records, expected);

    auto chunks = map.get_chunker().iter();
    ASSERT_GT(chunks.size(), 1u);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), 1024u);
    EXPECT_LE(chunks.back().size(), 1024u);
    Bytes stream = inflate_all(chunks);
    // y-major records whose spans together are the generated file.
    Bytes file = map.generate_vxl();
    Bytes rebuilt;
    std::size_t pos = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            ASSERT_LE(pos + 8, stream.size());
            ASSERT_EQ(stream[pos] | (stream[pos + 1] << 8), x);
            ASSERT_EQ(stream[pos + 4] | (stream[pos + 5] << 8), y);
            pos += 8;
            Bytes spans;
            map.serialize_column_spans(x, y, spans);
            ASSERT_TRUE(std::equal(spans.begin(), spans.end(), stream.begin() + long(pos)));
            pos += spans.size();
            rebuilt.insert(rebuilt.end(), spans.begin(), spans.end());
        }
    }
    EXPECT_EQ(pos, stream.size());
    EXPECT_EQ(rebuilt, file);
    EXPECT_TRUE(compress_to_chunks({}).empty());
    EXPECT_EQ(inflate_all(compress_to_chunks(file)), file);
}

TEST(VxlStream, Crc32OfKnownBytes) {
    const std::string text = "123456789";
    Bytes bytes(text.begin(), text.end());
    EXPECT_EQ(file_crc32(bytes), 0xCBF43926u);
    EXPECT_EQ(file_crc32({}), 0u);
}

// The collapse neighbourhood: faces and edges, no corners, dx outermost.
std::vector<Cell> collapse_neighbours() {
    std::vector<Cell> n;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                int m = std::abs(dx) + std::abs(dy) + std::abs(dz);
                if (m >= 1 && m <= 2) n.push_back({dx, dy, dz});
            }
        }
    }
    return n;
}

TEST(VxlCollapse, FloatingBlockEdgeSupportAndBudget) {
    const auto n = collapse_neighbours();
    auto cube_over_pillar = [] {
        VXL map;
        for (int x = 100; x < 103; ++x) {
            for (int y = 100; y < 103; ++y) {
                for (int z = 200; z < 203; ++z) map.set_point(x, y, z, 0x80FFFFFFu);
            }
        }
        for (int z = 203; z < 239; ++z) map.set_point(101, 101, z, 0x80FFFFFFu);
        return map;
    };
    {
        VXL map = cube_over_pillar();
        ASSERT_TRUE(map.remove_point(101, 101, 220));
        std::vector<Cell> removed = {{101, 101, 220}};
        auto chunks = map.find_unsupported_chunks(removed, n, 180'000'000);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].size(), 27u + (220 - 203));
        // A budget smaller than the structure counts it as supported.
        EXPECT_TRUE(map.find_unsupported_chunks(removed, n, 100).empty());
        EXPECT_TRUE(map.find_unsupported_chunks({}, n, 100).empty());
    }
    {
        // Held up through an edge neighbour only: a second pillar diagonal to the cube in x-z.
        VXL map = cube_over_pillar();
        for (int z = 203; z < 239; ++z) map.set_point(103, 101, z, 0x80FFFFFFu);
        map.remove_point(101, 101, 220);
        std::vector<Cell> removed = {{101, 101, 220}};
        auto chunks = map.find_unsupported_chunks(removed, n, 180'000'000);
        EXPECT_TRUE(chunks.empty());
    }
    {
        // Corner contact alone does not hold.
        VXL map = cube_over_pillar();
        for (int z = 203; z < 239; ++z) map.set_point(103, 103, z, 0x80FFFFFFu);
        map.remove_point(101, 101, 220);
        std::vector<Cell> removed = {{101, 101, 220}};
        auto chunks = map.find_unsupported_chunks(removed, n, 180'000'000);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].size(), 27u + (220 - 203));
    }
}

// The flood in the given neighbour order, for one component and nothing known to be safe.
std::vector<Cell> reference_flood(const VXL& map, Cell start, const std::vector<Cell>& n) {
    std::vector<Cell> stack{start};
    std::set<std::array<int, 3>> seen{{start.x, start.y, start.z}};
    std::vector<Cell> chunk;
    while (!stack.empty()) {
        const Cell c = stack.back();
        stack.pop_back();
        chunk.push_back(c);
        for (const Cell& step : n) {
            const Cell nb{c.x + step.x, c.y + step.y, c.z + step.z};
            if (map.get_solid(nb.x, nb.y, nb.z) && seen.insert({nb.x, nb.y, nb.z}).second)
                stack.push_back(nb);
        }
    }
    return chunk;
}

TEST(VxlCollapse, ChunkKeepsTheGivenFloodOrder) {
    const auto n = collapse_neighbours();
    VXL map;
    // A floating ledge with a step and a spur, held by one cell of a pillar to the waterbed.
    for (int x = 200; x < 206; ++x)
        for (int y = 300; y < 303; ++y) map.set_point(x, y, 150, 0x80FFFFFFu);
    for (int x = 204; x < 208; ++x) map.set_point(x, 301, 149, 0x80FFFFFFu);
    map.set_point(201, 303, 150, 0x80FFFFFFu);
    for (int z = 151; z < 239; ++z) map.set_point(202, 301, z, 0x80FFFFFFu);
    ASSERT_TRUE(map.remove_point(202, 301, 151));
    const std::vector<Cell> removed = {{202, 301, 151}};
    const auto chunks = map.find_unsupported_chunks(removed, n, 180'000'000);
    ASSERT_EQ(chunks.size(), 1u);
    // The first solid neighbour in offset order starts the flood.
    std::optional<Cell> start;
    for (const Cell& off : n) {
        const Cell c{202 + off.x, 301 + off.y, 151 + off.z};
        if (map.get_solid(c.x, c.y, c.z) && c.z < 151) {
            start = c;
            break;
        }
    }
    ASSERT_TRUE(start);
    const auto expected = reference_flood(map, *start, n);
    ASSERT_EQ(chunks[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(chunks[0][i].x, expected[i].x) << i;
        EXPECT_EQ(chunks[0][i].y, expected[i].y) << i;
        EXPECT_EQ(chunks[0][i].z, expected[i].z) << i;
    }
}

TEST(VxlCollapse, SupportFoundAlongAWindingPath) {
    const auto n = collapse_neighbours();
    VXL map;
    // A slab whose only way down is a long arm upwards and sideways to a far pillar.
    for (int x = 100; x < 110; ++x)
        for (int y = 100; y < 110; ++y) map.set_point(x, y, 180, 0x80FFFFFFu);
    for (int z = 170; z < 180; ++z) map.set_point(109, 109, z, 0x80FFFFFFu);
    for (int x = 110; x < 160; ++x) map.set_point(x, 109, 170, 0x80FFFFFFu);
    for (int z = 171; z < 239; ++z) map.set_point(159, 109, z, 0x80FFFFFFu);
    // The slab's own pillar is cut.
    for (int z = 181; z < 239; ++z) map.set_point(104, 104, z, 0x80FFFFFFu);
    ASSERT_TRUE(map.remove_point(104, 104, 181));
    const std::vector<Cell> removed = {{104, 104, 181}};
    EXPECT_TRUE(map.find_unsupported_chunks(removed, n, 180'000'000).empty());
    // Cutting the far pillar drops the slab, the arm and the pillar's top together.
    ASSERT_TRUE(map.remove_point(159, 109, 200));
    const std::vector<Cell> cut = {{159, 109, 200}};
    const auto chunks = map.find_unsupported_chunks(cut, n, 180'000'000);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 100u + 10u + 50u + (200 - 171));
}

// The whole search as written down, without the probe: a flood in the given order per start,
// sharing the visited and safe sets of the call.
std::vector<std::vector<Cell>> reference_chunks(const VXL& map, const std::vector<Cell>& removed,
                                                const std::vector<Cell>& n) {
    std::set<std::array<int, 3>> visited;
    std::set<std::array<int, 3>> safe;
    std::vector<std::vector<Cell>> chunks;
    for (const Cell& cell : removed) {
        for (const Cell& off : n) {
            const Cell start{cell.x + off.x, cell.y + off.y, cell.z + off.z};
            if (!map.get_solid(start.x, start.y, start.z) ||
                visited.contains({start.x, start.y, start.z}))
                continue;
            std::vector<Cell> stack{start};
            std::vector<std::array<int, 3>> seen_order{{start.x, start.y, start.z}};
            std::set<std::array<int, 3>> seen{{start.x, start.y, start.z}};
            std::vector<Cell> chunk;
            bool grounded = false;
            while (!stack.empty() && !grounded) {
                const Cell c = stack.back();
                stack.pop_back();
                if (c.z > MAX_BUILD_Z || safe.contains({c.x, c.y, c.z})) {
                    grounded = true;
                    break;
                }
                chunk.push_back(c);
                for (const Cell& step : n) {
                    const Cell nb{c.x + step.x, c.y + step.y, c.z + step.z};
                    if (!map.get_solid(nb.x, nb.y, nb.z)) continue;
                    if (safe.contains({nb.x, nb.y, nb.z})) {
                        grounded = true;
                        break;
                    }
                    if (seen.insert({nb.x, nb.y, nb.z}).second) {
                        seen_order.push_back({nb.x, nb.y, nb.z});
                        stack.push_back(nb);
                    }
                }
            }
            for (const auto& key : seen_order) {
                visited.insert(key);
                if (grounded) safe.insert(key);
            }
            if (!grounded && !chunk.empty()) chunks.push_back(std::move(chunk));
        }
    }
    return chunks;
}

// Random scaffolds of beams, slabs and pillars, some reaching the waterbed and some cut short,
// with several cells removed at once: every chunk, its cells and their order match the plain
// search, whether the ground is proved through a column, a winding path or not at all.
TEST(VxlCollapse, RandomScaffoldsMatchThePlainSearch) {
    const auto n = collapse_neighbours();
    std::mt19937 random(2024);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    std::size_t falls = 0;
    for (int round = 0; round < 60; ++round) {
        VXL map;
        std::vector<Cell> cells;
        const auto put = [&](int x, int y, int z) {
            if (map.set_point(x, y, z, 0x80FFFFFFu)) cells.push_back({x, y, z});
        };
        for (int piece = 0; piece < 14; ++piece) {
            const int x = pick(60, 76), y = pick(60, 76), z = pick(200, 236);
            switch (pick(0, 3)) {
                case 0:  // a pillar, to the waterbed or stopping short of it
                    for (int k = z; k <= (pick(0, 1) ? 239 : z + pick(1, 3)); ++k) put(x, y, k);
                    break;
                case 1:  // a beam along x or y
                    for (int k = 0; k < pick(3, 12); ++k)
                        pick(0, 1) ? put(x + k, y, z) : put(x, y + k, z);
                    break;
                case 2:  // a slab
                    for (int a = 0; a < pick(2, 7); ++a)
                        for (int b = 0; b < pick(2, 7); ++b) put(x + a, y + b, z);
                    break;
                default:  // a staircase down
                    for (int k = 0; k < pick(3, 8); ++k) put(x + k, y, z + k);
                    break;
            }
        }
        std::vector<Cell> removed;
        for (int k = 0; k < pick(1, 4) && !cells.empty(); ++k) {
            const Cell c = cells[static_cast<std::size_t>(pick(0, int(cells.size()) - 1))];
            if (map.remove_point(c.x, c.y, c.z)) removed.push_back(c);
        }
        const auto expected = reference_chunks(map, removed, n);
        const auto chunks = map.find_unsupported_chunks(removed, n, 180'000'000);
        ASSERT_EQ(chunks.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(chunks[i].size(), expected[i].size()) << "round " << round;
            for (std::size_t j = 0; j < expected[i].size(); ++j) {
                const Cell& got = chunks[i][j];
                const Cell& want = expected[i][j];
                EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z)
                    << "round " << round << " chunk " << i << " cell " << j;
            }
        }
        falls += expected.size();
    }
    // The scaffolds must drop something now and then, or the order is never compared.
    EXPECT_GT(falls, 10u);
}

}  // namespace
}  // namespace kelvarn::vrnlib

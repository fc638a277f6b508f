/*
 * Checks how a server map is built from VXL bytes or a file: cells in marker colours that lie open
 * to the sky are taken out of the solid map and recorded, and a shallow map is lowered to full
 * depth. Small maps are made with VxlWriter, loaded with a callback that collects log lines, then
 * compared with the recorded cells, the solidity left behind and the exact log text.
 */
#include "vrnlib/server_vxl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::vrnlib {
namespace {

using test::VxlWriter;

TEST(ServerVxlMarkers, ColourFamilies) {
    struct Case {
        std::uint32_t rgb;
        int family;
    };
    // The cases sit on both sides of the limits: a weak channel may reach 0x0F but not 0x10, and
    // 0xF0 still counts as strong while 0xEF does not.
    for (auto c : {Case{0xFF0000, -1}, Case{0x00FF00, 0}, Case{0x0000FF, 1}, Case{0x10FF00, -1},
                   Case{0x0FFF00, 0}, Case{0x0F0FF0, 1}, Case{0x00EF00, -1}}) {
        EXPECT_EQ(marker_family(c.rgb), c.family) << std::hex << c.rgb;
    }
}

TEST(ServerVxlMarkers, SurfaceMarkersUnderOpenSkyAreRemovedAndRecorded) {
    VxlWriter w(512, 240);
    w.fill_column(10, 10, 200, 0x8000FF00u);  // green on the surface: family 0
    w.fill_column(11, 10, 200, 0x800000FFu);  // blue on the surface: family 1
    w.fill_column(12, 10, 200, 0x80FF0000u);  // red: no marker
    w.fill_column(13, 10, 200, 0x8000FF00u);  // covered by a cell directly above
    w.set(13, 10, 199, 0x80FF0000u);
    // One air cell above is not enough: any solid cell higher in the column keeps the marker in
    // place.
    w.fill_column(14, 10, 200, 0x8000FF00u);  // air above, solid two above
    w.set(14, 10, 198, 0x80FF0000u);
    // Removing 199 exposes the marker at 200, yet that one stays solid, so a column loses at most
    // one marker per load.
    w.fill_column(15, 10, 200, 0x800000FFu);  // two stacked markers: only the upper one
    w.set(15, 10, 199, 0x800000FFu);
    w.fill_column(16, 10, 1, 0x8000FF00u);  // at the top of the world
    std::vector<std::string> lines;
    ServerVXL map =
        ServerVXL::from_bytes(w.bytes(), [&](const std::string& l) { lines.push_back(l); });
    std::vector<MarkerCell> expected = {
        {10, 10, 200, 0}, {11, 10, 200, 1}, {15, 10, 199, 1}, {16, 10, 1, 0}};
    EXPECT_EQ(map.retail_marker_families(), expected);
    // Positions and families are parallel lists, so index i must name the same cell in both.
    ASSERT_EQ(map.retail_marker_positions().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Cell& c = map.retail_marker_positions()[i];
        EXPECT_EQ(c, (Cell{expected[i].x, expected[i].y, expected[i].z}));
        EXPECT_FALSE(map.get_solid(c.x, c.y, c.z));
    }
    EXPECT_TRUE(map.get_solid(13, 10, 200));
    EXPECT_TRUE(map.get_solid(14, 10, 200));
    EXPECT_TRUE(map.get_solid(15, 10, 200));
    EXPECT_TRUE(map.get_solid(12, 10, 200));
    EXPECT_EQ(lines,
              std::vector<std::string>{"Removed 4 retail marker voxels from server collision map"});
}

TEST(ServerVxlShift, ShallowFileIsShiftedAndMarkersFollow) {
    VxlWriter w(512, 64);
    w.fill_column(300, 301, 40, 0x8000FF00u);
    test::TempDir dir;
    auto path = w.write(dir / "shallow.vxl");
    std::vector<std::string> lines;
    ServerVXL map = ServerVXL::from_file(path, [&](const std::string& l) { lines.push_back(l); });
    // The deepest row of a 64-high file is 63, so the shift is 239 - 63 = 176 and the marker at 40
    // is recorded at 216.
    EXPECT_EQ(map.source_z_shift(), 176);
    ASSERT_EQ(map.retail_marker_positions().size(), 1u);
    EXPECT_EQ(map.retail_marker_positions()[0], (Cell{300, 301, 216}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Loaded VXL with retail z normalization +176: " + path.string());

    ServerVXL from_bytes = ServerVXL::from_bytes(w.bytes());
    EXPECT_EQ(from_bytes.source_z_shift(), 176);
}

TEST(ServerVxlShift, FullHeightAndFlatMapsHaveNoShift) {
    VxlWriter w(512, 240);
    std::vector<std::string> lines;
    ServerVXL full =
        ServerVXL::from_bytes(w.bytes(), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(full.source_z_shift(), 0);
    // With no marker removed and no shift applied, loading logs nothing.
    EXPECT_TRUE(lines.empty());
    ServerVXL flat;
    EXPECT_EQ(flat.source_z_shift(), 0);
    EXPECT_TRUE(flat.retail_marker_positions().empty());
    // Three bytes cannot hold even one four-byte span header.
    EXPECT_THROW(ServerVXL::from_bytes(std::vector<std::uint8_t>{1, 2, 3}), VxlError);
}

}  // namespace
}  // namespace kelvarn::vrnlib

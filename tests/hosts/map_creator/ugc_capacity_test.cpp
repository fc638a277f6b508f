#include <gtest/gtest.h>

#include "hosts/map_creator/ugc_capacity.h"
#include "shared/errors.h"
#include "support/vxl_writer.h"

namespace kelvarn::ugc {
namespace {

std::vector<ColumnMask> empty_masks() {
    return std::vector<ColumnMask>(512 * 512);
}

void fill(ColumnMask& mask, int from, int to) {
    for (int z = from; z < to; ++z) mask[z >> 6] |= std::uint64_t{1} << (z & 63);
}

TEST(UGCCapacityModel, AMapIsFullOnlyPastBothLimits) {
    // 3,199 chunks of one 16-cell layer column each: 3,199 columns x 16 x ... cells.
    auto masks = empty_masks();
    std::int64_t solids = 0;
    int chunks = 0;
    for (int cy = 0; cy < 32 && chunks < 3199; ++cy) {
        for (int cx = 0; cx < 32 && chunks < 3199; ++cx) {
            for (int layer = 0; layer < 15 && chunks < 3199; ++layer, ++chunks) {
                // Whole 16 x 16 x 16 chunks: 4,096 cells each.
                for (int x = cx * 16; x < cx * 16 + 16; ++x) {
                    for (int y = cy * 16; y < cy * 16 + 16; ++y) {
                        fill(masks[x + 512 * y], layer * 16, layer * 16 + 16);
                    }
                }
                solids += 4096;
            }
        }
    }
    UGCCapacity capacity(std::move(masks));
    EXPECT_EQ(capacity.chunk_count(), 3199);
    EXPECT_EQ(capacity.solid_count(), solids);
    ASSERT_GE(capacity.solid_count(), SOLID_LIMIT);
    EXPECT_TRUE(capacity.has_space());
    // The last, empty chunk of the map: one more cell fills it.
    capacity.apply(511, 511, 239, true);
    EXPECT_EQ(capacity.chunk_count(), 3200);
    EXPECT_FALSE(capacity.has_space());
    // Repeats and recolours change nothing; clearing the chunk's only cell frees it.
    capacity.apply(511, 511, 239, true);
    EXPECT_EQ(capacity.solid_count(), solids + 1);
    capacity.apply(0, 0, 0, false);
    EXPECT_TRUE(capacity.has_space());
    capacity.apply(0, 0, 0, true);
    capacity.apply(511, 511, 239, false);
    EXPECT_EQ(capacity.chunk_count(), 3199);
    capacity.apply(511, 511, 238, false);  // already empty
    EXPECT_EQ(capacity.solid_count(), solids);
    capacity.apply(600, 0, 0, true);  // outside: ignored
    EXPECT_EQ(capacity.solid_count(), solids);
}

TEST(UGCCapacityModel, WrongColumnCountIsRefused) {
    try {
        UGCCapacity(std::vector<ColumnMask>(1000));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "capacity model needs 512x512 columns");
    }
}

TEST(UGCCapacityVxl, SmallMapsAreCentredAndShallowMapsLieOnTheFloor) {
    test::VxlWriter writer(256, 64);
    writer.heightmap([](int, int) { return 60; }, 0xFF336699u);
    // A water column: its one cell on row 63 is the deepest cell the data references.
    writer.remove(0, 0, 60);
    const auto bytes = writer.bytes();
    const UGCCapacity capacity = UGCCapacity::from_vxl(bytes);
    // Shifted by 239 - 63 = 176: the surface at 60 lands at 236, the floor at 239.
    EXPECT_TRUE(capacity.is_solid(128, 128, 236));
    EXPECT_TRUE(capacity.is_solid(383, 383, 239));
    EXPECT_FALSE(capacity.is_solid(128, 128, 235));
    EXPECT_FALSE(capacity.is_solid(127, 128, 239));
    EXPECT_FALSE(capacity.is_solid(384, 200, 239));
    EXPECT_EQ(capacity.solid_count(), (256LL * 256 - 1) * 4 + 1);
}

TEST(UGCCapacityVxl, MalformedDataIsRefused) {
    test::VxlWriter writer(16, 240);
    auto bytes = writer.bytes();
    struct Case {
        std::vector<std::uint8_t> data;
        const char* message;
    };
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 2);
    std::vector<std::uint8_t> odd;  // 1,000 one-span columns
    for (int i = 0; i < 1000; ++i) odd.insert(odd.end(), {0, 239, 239, 0, 1, 2, 3, 4});
    std::vector<std::uint8_t> deep;
    deep.insert(deep.end(), {0, 241, 241, 0, 1, 2, 3, 4});
    std::vector<std::uint8_t> span{2, 10, 10, 0, 1, 2, 3, 4, 9};
    const std::vector<Case> cases = {{cut, "truncated VXL column data"},
                                     {odd, "unsupported VXL dimensions"},
                                     {deep, "unsupported VXL dimensions"},
                                     {span, "truncated VXL span"}};
    for (const auto& c : cases) {
        try {
            (void)parse_column_masks(c.data);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    test::VxlWriter too_big(513, 240);
    EXPECT_THROW(parse_column_masks(too_big.bytes()), ValueError);
}

TEST(UGCCapacityVxl, AColumnWithoutSurfaceStaysEmpty) {
    // One column whose only span has E < S.
    std::vector<std::uint8_t> data{0, 10, 9, 0};
    const auto masks = parse_column_masks(data);
    EXPECT_EQ(masks[255 + 512 * 255], ColumnMask{});
}

}  // namespace
}  // namespace kelvarn::ugc

#include <gtest/gtest.h>

#include <algorithm>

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
    // Exactly 2,800,000 solid cells spread over 3,199 chunks.
    auto masks = empty_masks();
    const int chunks = 3199;
    for (int k = 0; k < chunks; ++k) {
        const int layer = k / 1024, cy = (k % 1024) / 32, cx = k % 32;
        int cells = 875 + (k < 875 ? 1 : 0);
        for (int column = 0; column < 256 && cells > 0; ++column) {
            const int take = std::min(cells, 16);
            const int x = cx * 16 + column % 16, y = cy * 16 + column / 16;
            fill(masks[x + 512 * y], layer * 16, layer * 16 + take);
            cells -= take;
        }
    }
    UGCCapacity capacity(std::move(masks));
    EXPECT_EQ(capacity.chunk_count(), 3199);
    EXPECT_EQ(capacity.solid_count(), SOLID_LIMIT);
    EXPECT_TRUE(capacity.has_space());
    // A cell in a new chunk fills the map.
    capacity.apply(511, 511, 239, true);
    EXPECT_EQ(capacity.chunk_count(), 3200);
    EXPECT_FALSE(capacity.has_space());
    // Repeats change nothing; digging any one cell gives space again.
    capacity.apply(511, 511, 239, true);
    EXPECT_EQ(capacity.solid_count(), SOLID_LIMIT + 1);
    EXPECT_FALSE(capacity.has_space());
    capacity.apply(0, 0, 0, false);
    capacity.apply(0, 0, 0, false);
    EXPECT_EQ(capacity.solid_count(), SOLID_LIMIT);
    capacity.apply(0, 0, 5, false);
    EXPECT_TRUE(capacity.has_space());
    // Clearing the last cell of a chunk lowers the chunk count.
    capacity.apply(511, 511, 239, false);
    EXPECT_EQ(capacity.chunk_count(), 3199);
    capacity.apply(600, 0, 0, true);  // outside: ignored
    EXPECT_EQ(capacity.solid_count(), SOLID_LIMIT - 2);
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
    EXPECT_TRUE(capacity.is_solid(129, 128, 236));
    EXPECT_FALSE(capacity.is_solid(128, 128, 238));  // the water column
    EXPECT_TRUE(capacity.is_solid(128, 128, 239));
    EXPECT_TRUE(capacity.is_solid(383, 383, 239));
    EXPECT_FALSE(capacity.is_solid(129, 128, 235));
    EXPECT_FALSE(capacity.is_solid(127, 128, 239));
    EXPECT_FALSE(capacity.is_solid(384, 200, 239));
    EXPECT_EQ(capacity.solid_count(), (256LL * 256 - 1) * 4 + 1);
}

TEST(UGCCapacityVxl, MalformedDataIsRefused) {
    struct Case {
        std::vector<std::uint8_t> data;
        const char* message;
    };
    // A second column whose header is cut short.
    std::vector<std::uint8_t> cut{0, 239, 239, 0, 1, 2, 3, 4, 0, 239};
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
    std::vector<std::uint8_t> too_big;
    for (int i = 0; i < 513 * 513; ++i) too_big.insert(too_big.end(), {0, 239, 239, 0, 1, 2, 3, 4});
    EXPECT_THROW(parse_column_masks(too_big), ValueError);
}

TEST(UGCCapacityVxl, AColumnWithoutSurfaceStaysEmpty) {
    // One column whose only span has E < S.
    std::vector<std::uint8_t> data{0, 10, 9, 0};
    const auto masks = parse_column_masks(data);
    EXPECT_EQ(masks[255 + 512 * 255], ColumnMask{});
}

}  // namespace
}  // namespace kelvarn::ugc

/*
 * Pins how block colours darken with damage and how channels are packed into 0xRRGGBB. Damage is
 * rounded first, then that many eighths come off each channel, with 0 as the floor. Packing keeps
 * the low bits instead of clamping.
 */
#include "server/data/colour.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/errors.h"

namespace kelvarn::colour {
namespace {

TEST(Colour, RetailRoundGoesAwayFromZero) {
    EXPECT_EQ(retail_round(2.5), 3.0);
    EXPECT_EQ(retail_round(-2.5), -3.0);
    EXPECT_EQ(retail_round(2.49), 2.0);
    EXPECT_EQ(retail_round(0.5), 1.0);
    EXPECT_EQ(retail_round(0.0), 0.0);
}

// Damage below 0.5 rounds to no eighths, so 0.49 leaves 200 untouched.
TEST(Colour, DimRemovesEighthsPerRoundedDamage) {
    EXPECT_EQ(dim(200, 2.5), 125);  // 3 eighths: 200 - 75
    EXPECT_EQ(dim(200, 8.0), 0);
    EXPECT_EQ(dim(255, 100.0), 0);
    EXPECT_EQ(dim(200, 1.0), 175);
    EXPECT_EQ(dim(7, 1.0), 7);  // 7 >> 3 is 0
    EXPECT_EQ(dim(200, 0.0), 200);
    EXPECT_EQ(dim(200, 0.49), 200);
}

TEST(Colour, DimRgbWorksPerChannel) {
    EXPECT_EQ(dim_rgb(0xC86410, 1.0), 0xAF580EU);  // 200, 100, 16 each lose an eighth
    // Eight eighths must empty a full channel: eight separately floored eighths of 255 would
    // remove only 8 * 31 = 248 and leave 7.
    EXPECT_EQ(dim_rgb(0xFFFFFF, 8.0), 0x000000U);
    // Two single hits compound.
    EXPECT_EQ(dim_rgb(dim_rgb(0xC80000, 1.0), 1.0), 0x9A0000U);  // 200 -> 175 -> 154
}

TEST(Colour, PackAndUnpack) {
    const std::vector<int> wild{256, -1, 300};
    // Each channel keeps its low eight bits: 256 becomes 0, -1 becomes 0xFF and 300 becomes 0x2C.
    EXPECT_EQ(pack_rgb(wild), 0x00FF2CU);
    EXPECT_EQ(pack_rgb(std::int64_t{0x80123456}), 0x123456U);
    const std::vector<int> four{1, 2, 3, 4};
    EXPECT_EQ(pack_rgb(four), 0x010203U);
    EXPECT_EQ(pack_rgb(std::int64_t{-1}), 0xFFFFFFU);
    EXPECT_EQ(unpack_rgb(0x80123456), (Rgb{0x12, 0x34, 0x56}));
    const std::vector<int> two{1, 2};
    try {
        pack_rgb(two);
        // FAIL returns without throwing, so the catch below cannot swallow it.
        FAIL() << "two channels were accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "RGB colour needs three channels");
    }
}

}  // namespace
}  // namespace kelvarn::colour

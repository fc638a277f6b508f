/*
 * Checks the text helpers for parsing whole and real numbers and for comparing without regard to
 * capitals. Both parsers must use up the whole text apart from outer blanks, and they report
 * failure as an empty optional, not as zero or an exception.
 */
#include "shared/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvarn::text {
namespace {

TEST(TextNumbers, WholeNumbersAllowBlanksAndOneSign) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The largest 64-bit number is accepted and the next one is refused, so overflow neither wraps
    // nor clamps.
    const Case cases[] = {
        {"12", 12},
        {" 12\t", 12},
        {"+12", 12},
        {"-12", -12},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // beyond 64 bits
        {"+-5", std::nullopt},
        {"++5", std::nullopt},
        {"12.0", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(TextCase, LowerEqualsAgreesWithLoweringACopy) {
    // The entry with \0 reaches the functions as "ugc", since a C string ends at its first zero
    // byte.
    const char* values[] = {"tut",        "TUT", "Tutorial", "tuT ", "",
                            "\xc3\x9cgc", "UGC", "ugc\0x",   "[tut]"};
    const char* lowers[] = {"tut", "tutorial", "ugc", "", "tut ", "\xc3\x9cgc", "[tut]"};
    for (const char* value : values) {
        for (const char* lower : lowers) {
            // to_lower() serves as the reference: for all 63 pairs the direct comparison must give
            // the same answer as lowering a copy first.
            EXPECT_EQ(lower_equals(value, lower), to_lower(value) == lower)
                << value << " " << lower;
        }
    }
    // A capital is never the lower-case letter it stands for when compared the other way.
    EXPECT_FALSE(lower_equals("tut", "TUT"));
    // '@' and '[' sit beside the capitals: they are no letters.
    EXPECT_FALSE(lower_equals("@", "`"));
    // '[' is 0x5B and '{' is 0x7B, just 0x20 apart like a capital and its small letter, so
    // lowering without a range check would match them.
    EXPECT_FALSE(lower_equals("[", "{"));
}

TEST(TextNumbers, RealsAllowExponentsAndSpecialValues) {
    EXPECT_EQ(parse_real(" 2.5 "), 2.5);
    EXPECT_EQ(parse_real("+1e3"), 1000.0);
    EXPECT_EQ(parse_real("-0.25"), -0.25);
    EXPECT_TRUE(std::isinf(*parse_real("inf")));
    // NaN is unequal even to itself, so it needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_real("nan")));
    EXPECT_EQ(parse_real("+-1.0"), std::nullopt);
    EXPECT_EQ(parse_real("1.0x"), std::nullopt);
    EXPECT_EQ(parse_real(""), std::nullopt);
}

}  // namespace
}  // namespace kelvarn::text

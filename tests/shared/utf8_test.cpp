/*
 * Checks that invalid UTF-8 is replaced, never passed on, in both directions between bytes and
 * code points. Cleaning bytes directly and going through decode and encode must give the same
 * result.
 */
#include "shared/utf8.h"

#include <gtest/gtest.h>

namespace kelvarn::utf8 {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string sanitized;
        bool valid;
    };
    // The three bytes of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // The number of replacements matters: E2 82 is a valid beginning cut short and gives one, but
    // E0 80 AF gives three, because 80 may not follow E0 and so each byte fails alone.
    const Case cases[] = {
        {"plain", "plain", true},
        {"\xe2\x82\xac", "\xe2\x82\xac", true},          // three-byte sequence
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},  // four-byte sequence
        {"a\xff"
         "b",
         "a" + R + "b", false},                      // never a lead byte
        {"\xe2\x82", R, false},                      // truncated at the end
        {"\xe2\x82z", R + "z", false},               // truncated in the middle
        {"\xc0\xaf", R + R, false},                  // overlong lead
        {"\xe0\x80\xaf", R + R + R, false},          // overlong three-byte form
        {"\xed\xa0\x80", R + R + R, false},          // surrogate
        {"\xf4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
        {"\x80", R, false},                          // lone continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize(c.bytes), c.sanitized) << c.bytes;
        EXPECT_EQ(is_valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(encode(decode(c.bytes)), c.sanitized) << c.bytes;
    }
}

TEST(Utf8, EncodesCodePointsAndRefusesNonCharacters) {
    EXPECT_EQ(encode(U"A\u00e9\u20ac\U0001F600"), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    std::string out;
    // A surrogate and a number past U+10FFFF each append one replacement character, so the output
    // remains valid UTF-8.
    append(out, 0xD800);
    append(out, 0x110000);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
    // The literal is split because a hex escape takes every hex digit after it, and the letter a
    // would be read as part of \xac.
    EXPECT_EQ(decode("\xe2\x82\xac"
                     "a"),
              U"\u20ac"
              "a");
}

}  // namespace
}  // namespace kelvarn::utf8

/*
 * Exercises a decoder that reads "name = value" text in Python literal syntax and returns a JSON
 * object with the allowed names. The tests separate two kinds of refusal: text that does not parse
 * yields no result at all, while text that parses but assigns something other than a plain literal
 * loses that one assignment. Tables of small inputs cover each side, and the last test pins the
 * limits on depth and size.
 */
#include "server/world/sidecar_literal.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvarn::world {
namespace {

// Names outside this set are dropped from the result, which is why "unknown = 4" leaves no trace
// in a later test.
const std::set<std::string> KEYS{"a", "b", "gravity", "fog_color"};

// On a refusal this records a failure naming the text and returns a null JSON value, in which
// contains() finds nothing. The recorded failure matters to callers that expect a key to be
// absent, since their own check would pass on null.
nlohmann::json decode_ok(const std::string& text) {
    auto out = decode_legacy_assignments(text, KEYS);
    EXPECT_TRUE(out.has_value()) << text;
    return out.value_or(nlohmann::json());
}

struct LiteralCase {
    std::string text;
    nlohmann::json expected;  // value of `a`
};

TEST(LegacyLiteral, InertLiteralsEvaluate) {
    // Tuples, lists and sets all come out as JSON arrays, and a set drops repeats, so {1, 1, 2}
    // gives [1, 2]. Parentheses alone make no tuple: (7) is 7, while (1,) is an array of one. A
    // single sum or difference of two numbers is worked out, as in 236-3.
    const std::vector<LiteralCase> cases{
        {"a = 12", 12},
        {"a = 0x1F", 31},
        {"a = 0o17", 15},
        {"a = 0b101", 5},
        {"a = 1_000", 1000},
        {"a = 1.5e2", 150.0},
        {"a = .5", 0.5},
        {"a = -3", -3},
        {"a = +2.5", 2.5},
        {"a = 236-3", 233},
        {"a = -1 + 0.5", -0.5},
        {"a = 'x' \"y\"", "xy"},
        {"a = '''multi\nline'''", "multi\nline"},
        {"a = 'tab\\there \\x41\\u00e9'", "tab\there A\xC3\xA9"},
        {"a = r'\\n'", "\\n"},
        {"a = True", true},
        {"a = None", nullptr},
        {"a = (1, 2)", nlohmann::json::array({1, 2})},
        {"a = 1, 2", nlohmann::json::array({1, 2})},
        {"a = (1,)", nlohmann::json::array({1})},
        {"a = ()", nlohmann::json::array()},
        {"a = (7)", 7},
        {"a = [1, [2, 3],]", nlohmann::json::parse("[1, [2, 3]]")},
        {"a = {1, 1, 2}", nlohmann::json::array({1, 2})},
        {"a = {'k': [1]}", nlohmann::json::parse(R"({"k": [1]})")},
        {"a = {}", nlohmann::json::object()},
        {"a = [\n  (100, 200, 236-3),  # comment\n  0.5,\n]",
         nlohmann::json::parse("[[100, 200, 233], 0.5]")},
        {"a = 9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        const auto out = decode_ok(c.text);
        // This has to stop the test, because indexing a const JSON object with a missing key is
        // undefined.
        ASSERT_TRUE(out.contains("a")) << c.text;
        EXPECT_EQ(out["a"], c.expected) << c.text;
    }
}

TEST(LegacyLiteral, NonLiteralAssignmentIsIgnoredAlone) {
    // Each of these parses but is not accepted as a value. The limits are narrow: 1 + 2 is folded
    // elsewhere in these tests, yet 1 + 2 + 3 is not, and one sign is allowed but not two.
    // 9223372036854775808 is one more than a signed 64-bit integer holds, and it is refused with a
    // minus sign too.
    const std::vector<std::string> values{"open('x')",
                                          "os.system",
                                          "x",
                                          "1 * 2",
                                          "2 ** 3",
                                          "1 + 2 + 3",
                                          "--1",
                                          "-(1, 2)",
                                          "~1",
                                          "[x]",
                                          "1j",
                                          "b'x'",
                                          "f'{x}'",
                                          "a[0]",
                                          "not 1",
                                          "1 < 2",
                                          "True + 1",
                                          "'a' + 'b'",
                                          "9223372036854775808",
                                          "-9223372036854775808",
                                          "[*x]",
                                          "{**x}",
                                          "..."};
    for (const auto& v : values) {
        // Good assignments on both sides show that the refused one neither ends the decoding nor
        // disturbs its neighbours.
        const auto out = decode_ok("b = 1\na = " + v + "\ngravity = 2");
        EXPECT_FALSE(out.contains("a")) << v;
        EXPECT_EQ(out["b"], 1) << v;
        EXPECT_EQ(out["gravity"], 2) << v;
    }
}

TEST(LegacyLiteral, StatementsAndKeys) {
    // The later a = 5 replaces a = 1. The dotted target, the += and the call are valid statements
    // that are passed over, so b stays 2.
    auto out = decode_ok("a = 1; b = 2\n# c = 3\nunknown = 4\na = 5\nx.y = 6\nb += 1\nprint(b)\n");
    EXPECT_EQ(out, nlohmann::json::parse(R"({"a": 5, "b": 2})"));
    // Chained and bracketed targets are not a single plain name.
    out = decode_ok("a = b = 1\n(a) = 2\n[a] = [3]");
    EXPECT_TRUE(out.empty());
    // A later non-literal assignment leaves the earlier value standing.
    out = decode_ok("a = 1\na = f()");
    EXPECT_EQ(out["a"], 1);
    // Backslash continuation joins lines.
    out = decode_ok("a = 1 + \\\n 2");
    EXPECT_EQ(out["a"], 3);
}

TEST(LegacyLiteral, MalformedTextIsRejectedWhole) {
    // Some of these would be valid Python, such as the import, the def and the lambda, but they
    // reject the whole text, unlike the call print(b) above, which is skipped.
    const std::vector<std::string> texts{
        "a = (1, 2", "a = 1)",     "a = 'open", "a = 1 +",       "a = = 1",    "import os",
        "a = 012",   "a = 1__0",   "a = 1 2",   "a = $",         "a = [1; 2]", "def f(): pass",
        "a = 0x",    "a = '\\x4'", "a = 1e",    "a = lambda: 1", "a = 'x\ny'"};
    for (const auto& t : texts) {
        // The valid first line would yield b if the decoder kept what it had read before the
        // error.
        EXPECT_FALSE(decode_legacy_assignments("b = 1\n" + t, KEYS).has_value()) << t;
    }
}

TEST(LegacyLiteral, DepthAndSizeBounds) {
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') + "1" +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    // The top list is level 0; 16 further levels are allowed, 17 are not.
    EXPECT_TRUE(decode_ok("a = " + nested(17)).contains("a"));
    // Too deep a value costs the assignment alone: decode_ok still requires the text itself to be
    // accepted.
    EXPECT_FALSE(decode_ok("a = " + nested(18)).contains("a"));

    std::string big = "a = [";
    for (int i = 0; i < 4096; ++i) big += "0,";
    EXPECT_TRUE(decode_ok(big + "]").contains("a"));
    // The loop leaves 4096 elements and a trailing comma, which adds none. The extra 0 makes 4097,
    // one over the limit.
    EXPECT_FALSE(decode_ok(big + "0]").contains("a"));

    // Nesting beyond what the parser takes is malformed, not a crash.
    EXPECT_FALSE(decode_legacy_assignments("a = " + nested(5000), KEYS).has_value());
    // Each minus sign applies to the expression after it, so a long run of signs nests just as
    // brackets do.
    EXPECT_FALSE(decode_legacy_assignments("a = " + std::string(5000, '-') + "1", KEYS));
}

}  // namespace
}  // namespace kelvarn::world

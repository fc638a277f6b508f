/*
 * Checks the text encoders that write vote messages as Python-style tuple literals, with their
 * quoting, escapes and refusals. Encoders throw on bad values, while vote_safe_name repairs a name
 * instead.
 */
#include "server/moderation/vote_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvarn {
namespace {

using namespace votes;

TEST(VoteText, EncodersWriteTheClientsLiteralTuples) {
    EXPECT_EQ(_retail_localised_text("VOTE_TO_KICK_TITLE"), "('VOTE_TO_KICK_TITLE', ())");
    // The 1 is the zero-based position of the reason among the arguments; positions are written
    // beside the identifier, ahead of the arguments.
    EXPECT_EQ(
        _retail_vote_text(
            "VOTE_TO_KICK_DESCRIPTION",
            {std::string("Bob"), std::string("KICK_REASON_GRIEFING"), std::string("Al")}, {1}),
        "(('VOTE_TO_KICK_DESCRIPTION', (1,)), ('Bob', 'KICK_REASON_GRIEFING', 'Al'))");
    // The trailing comma matters: without it Python reads the brackets as plain grouping, not a
    // tuple.
    EXPECT_EQ(_retail_localised_text("MAP_VOTED_MESSAGE", {std::string("DarudOduvov")}),
              "('MAP_VOTED_MESSAGE', ('DarudOduvov',))");
    // Doubled braces stand for literal ones in a Python format string.
    EXPECT_EQ(_retail_dynamic_text("a{b}"), "('a{{b}}', ())");
    EXPECT_EQ(_retail_localised_text("X", {std::int64_t{7}, true}), "('X', (7, 1))");
}

TEST(VoteText, TextLiteralsQuoteAndEscapeAsTheClientReadsThem) {
    // Single quotes are the default, and double quotes are used if the text holds just an
    // apostrophe. Characters beyond ASCII bring the u prefix; control characters do not.
    const std::pair<std::string, std::string> cases[] = {
        {"Jos\u00e9", "u'Jos\\xe9'"},         {"O'Neil", "\"O'Neil\""},
        {"say \"it's\"", "'say \"it\\'s\"'"}, {"back\\slash\ttab", "'back\\\\slash\\ttab'"},
        {"\x01\x7f", "'\\x01\\x7f'"},         {"\u0416", "u'\\u0416'"},
        {"\U0001F600", "u'\\U0001f600'"},     {"", "''"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(literal(text), expected) << text;
}

TEST(VoteText, BadValuesAreRefusedNeverSent) {
    EXPECT_THROW(_retail_localised_text("lower_case"), std::invalid_argument);
    EXPECT_THROW(_retail_localised_text(""), std::invalid_argument);
    // One argument has just position 0, so 1 is out of range.
    EXPECT_THROW(_retail_vote_text("ID", {std::string("a")}, {1}), std::invalid_argument);
    // The explicit length 8 keeps the text after the NUL, where a plain C string would end.
    for (const std::string& name : {std::string("line\nbreak"), std::string("cr\rname"),
                                    std::string("nul\0name", 8), std::string(129, 'n')}) {
        EXPECT_THROW(_retail_vote_text("ID", {name}), std::invalid_argument);
        EXPECT_THROW(_retail_dynamic_text(name), std::invalid_argument);
    }
    EXPECT_THROW(_retail_dynamic_text(""), std::invalid_argument);
    // Control characters are removed here, and the next line shows long names cut to 64.
    EXPECT_EQ(vote_safe_name(std::string("a\0b\nc", 5)), "abc");
    EXPECT_EQ(vote_safe_name(std::string(100, 'x')), std::string(64, 'x'));
}

}  // namespace
}  // namespace kelvarn

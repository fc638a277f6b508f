/*
 * Checks how split_words cuts a command line into words, and that quote_word writes a name in a
 * form split_words reads back as one word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/commands/command_registry.h"

namespace kelvarn::commands {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, AQuotedWordKeepsItsBlanksAndEveryOtherQuoteStandsAsTyped) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases{
        {"Bob Smith griefing", {"Bob", "Smith", "griefing"}},
        {R"("Bob Smith" griefing)", {"Bob Smith", "griefing"}},
        {R"(  "Bob Smith"   2h  cheating )", {"Bob Smith", "2h", "cheating"}},
        {R"("a \"b\" \\c")", {R"(a "b" \c)"}},
        {R"("a \x")", {R"(a \x)"}},
        // Not closed, closed inside a word, or empty: ordinary characters.
        {R"("Bob Smith)", {R"("Bob)", "Smith"}},
        {R"("Bob"Smith x)", {R"("Bob"Smith)", "x"}},
        {R"("" x)", {R"("")", "x"}},
        {R"(said "no" twice)", {"said", "no", "twice"}},
        {R"(a"b c")", {R"(a"b)", R"(c")"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(CommandWords, AQuotedNameReadsBackAsThatOneName) {
    for (const std::string name :
         {"Bob", "Bob Smith", R"("Bob)", R"("Q" \o/)", R"(a"b\c)", R"(\")", "x \\"}) {
        EXPECT_EQ(split_words(quote_word(name) + " reason"), (Words{name, "reason"})) << name;
    }
    EXPECT_EQ(quote_word("Bob"), "Bob");
    EXPECT_EQ(quote_word("Bob Smith"), R"("Bob Smith")");
}

}  // namespace
}  // namespace kelvarn::commands

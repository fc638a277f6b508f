#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/commands/command_sets.h"

namespace kelvarn::commands {
namespace {

std::vector<std::size_t> lengths(const std::vector<std::string>& lines) {
    std::vector<std::size_t> out;
    for (const auto& line : lines) out.push_back(line.size());
    return out;
}

TEST(ReviewText, WrapsAtTheLastBlankBeforeTheLimitOrAtTheLimit) {
    EXPECT_EQ(lengths(wrap_review_text(std::string(250, 'x'))),
              (std::vector<std::size_t>{110, 110, 30}));
    EXPECT_TRUE(wrap_review_text("").empty());
    EXPECT_EQ(wrap_review_text("short"), std::vector<std::string>{"short"});
    // A blank at 100: the first line ends before it and the next starts after it.
    const std::string text = std::string(100, 'a') + " " + std::string(20, 'b');
    EXPECT_EQ(wrap_review_text(text),
              (std::vector<std::string>{std::string(100, 'a'), std::string(20, 'b')}));
    // A blank at position 0 does not count; leading blanks of the rest are dropped.
    const std::string leading = " " + std::string(119, 'c');
    EXPECT_EQ(lengths(wrap_review_text(leading)), (std::vector<std::size_t>{110, 10}));
    const std::string spaced = std::string(109, 'd') + "    e";
    EXPECT_EQ(wrap_review_text(spaced), (std::vector<std::string>{std::string(109, 'd'), "e"}));
}

}  // namespace
}  // namespace kelvarn::commands

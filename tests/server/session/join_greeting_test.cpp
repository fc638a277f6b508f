/*
 * Checks the join greeting at three levels: cleaning one line of text, building the list of lines
 * from a template and the motd entries, and sending them to a connection. The first two run as
 * plain functions on fixed inputs, so the expected text is written out in full. The last needs a
 * server and a connection, and is observed through the connection's sent flag.
 */
#include "server/session/join_greeting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

BuildInfo build() {
    BuildInfo info;
    info.release = "Rel 1";
    info.date = "2026-12-01";
    return info;
}

ServerConfig greeting(std::string text, std::vector<std::string> motd = {}) {
    ServerConfig config;
    config.join_greeting = std::move(text);
    config.motd = std::move(motd);
    return config;
}

TEST(SafeChatLine, DropsUnprintablesTrimsAndCutsWholeCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The row of control bytes around spaces fixes the order: the ends are trimmed after the drop,
    // or three spaces would remain.
    const std::vector<Case> cases = {
        {"  plain line  ", "plain line"},
        {"tab\there\x7f", "tabhere"},
        {"zero\u200bwidth\u00a0nbsp\u2028sep", "zerowidthnbspsep"},
        {"private\ue000use", "privateuse"},
        {"\x01\x02   \x03", ""},
        {"caf\u00e9 \u2713", "caf\u00e9 \u2713"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_chat_line(c.in), c.out) << c.in;

    // 89 ASCII bytes and a two-byte letter: the letter does not fit and goes whole.
    const std::string cut = safe_chat_line(std::string(89, 'a') + "\u00e9tail");
    // The line ends at the first character that does not fit: 89 + 2 is 91, over the limit of 90.
    // The "t" after it would fit but is not pulled forward.
    EXPECT_EQ(cut, std::string(89, 'a'));
    EXPECT_EQ(safe_chat_line(std::string(200, 'b')).size(), 90u);
}

TEST(JoinMessageLines, FillsTheTemplateWithASafeName) {
    const auto lines = join_message_lines(
        greeting("Welcome, {player}! {release} | Build (UTC): {build_date} {other}"),
        "Ev\x01il\u200b", build());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Welcome, Evil! Rel 1 | Build (UTC): 2026-12-01 {other}");
    // A name that looks like a key is shown as typed, never filled in.
    EXPECT_EQ(join_message_lines(greeting("Hi {player}"), "{release}", build())[0],
              "Hi {release}");
}

TEST(JoinMessageLines, SplitsSkipsBlankLinesAndStopsAtEight) {
    std::vector<std::string> motd;
    for (int i = 0; i < 10; ++i) motd.push_back("motd " + std::to_string(i));
    // The \x01 line is blank only once cleaned, and skipped lines do not use up the limit: two
    // greeting lines plus six motd entries make eight.
    const auto lines = join_message_lines(greeting("one\r\ntwo\n\x01\n   \n", motd), "P", build());
    const std::vector<std::string> expected = {"one",    "two",    "motd 0", "motd 1",
                                               "motd 2", "motd 3", "motd 4", "motd 5"};
    EXPECT_EQ(lines, expected);

    // An empty greeting adds no line. Splitting has to precede cleaning, which drops separators
    // and would join the pieces.
    const auto split = join_message_lines(greeting("", {"a\nb\u2029c"}), "P", build());
    EXPECT_EQ(split, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JoinGreeting, GoesOutOnceAndOnlyToAnInGamePlayer) {
    // Nothing runs this context, so the flag has to change within the call itself.
    asio::io_context io;
    ServerConfig config;
    config.default_map = "no-such-map";
    KelvarnServer server(io.get_executor(), config);
    Connection connection(server, nullptr);

    send_join_greeting(connection);
    EXPECT_FALSE(connection._join_greeting_sent);  // no player yet

    connection.player =
        std::make_shared<Player>(1, "Greeted", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    send_join_greeting(connection);
    EXPECT_FALSE(connection._join_greeting_sent);  // not revealed yet

    // The two early calls must not use up the greeting, or this one would have nothing left to
    // send.
    connection.in_game = true;
    send_join_greeting(connection);
    EXPECT_TRUE(connection._join_greeting_sent);
    connection.player.reset();
}

}  // namespace
}  // namespace kelvarn

/*
 * Checks three steps that build on one another: parse splits raw log text into a LogLine, matches
 * filters such lines by level and search text, and SessionEvents draws the server's state from
 * them. The second argument of parse is a level that some lines outside the record grammar take
 * over, so a result can depend on more than the text. The SessionEvents tests hand parse's result
 * straight to feed, so a change to the grammar or to the logger field can break them too.
 */
#include "desktop/logic/log_parsing.h"

#include <gtest/gtest.h>

namespace kelvarn::desktop {
namespace {

TEST(LogParsing, RecordsGiveTimeLevelLoggerAndMessage) {
    const LogLine line = parse("2026-01-02 03:04:05 [WARNING] Kelvarn.config: bad value: x");
    EXPECT_EQ(line.time, "2026-01-02 03:04:05");
    EXPECT_EQ(line.level, "WARNING");
    EXPECT_EQ(line.logger, "Kelvarn.config");
    EXPECT_EQ(line.message, "bad value: x");

    // The level is not always copied from the brackets: NOTICE fits the grammar but is reported as
    // INFO.
    const LogLine notice = parse("2026-01-02 03:04:05 [NOTICE] server.main: hello");
    EXPECT_EQ(notice.level, "INFO");
    EXPECT_EQ(notice.logger, "server.main");
    EXPECT_EQ(notice.message, "hello");

    // With nothing after the colon and space the line is still a record and keeps its logger.
    const LogLine empty_message = parse("2026-01-02 03:04:05 [INFO] Kelvarn: ");
    EXPECT_EQ(empty_message.logger, "Kelvarn");
    EXPECT_EQ(empty_message.message, "");
}

TEST(LogParsing, LinesOutsideTheGrammarAreOutput) {
    // Each of the first four texts breaks one part of the header: a colon in the logger name, a
    // lower-case level, an empty level, a two-digit year. Passing ERROR shows that such lines do
    // not take over the given level.
    for (const char* text : {"2026-01-02 03:04:05 [INFO] a:b: message with a colon logger",
                             "2026-01-02 03:04:05 [info] Kelvarn: lower-case level",
                             "2026-01-02 03:04:05 [] Kelvarn: no level",
                             "26-01-02 03:04:05 [INFO] x: y", "plain text", ""}) {
        const LogLine line = parse(text, "ERROR");
        EXPECT_EQ(line.level, "OUTPUT") << text;
        EXPECT_EQ(line.logger, "") << text;
        EXPECT_EQ(line.message, text);
    }
}

TEST(LogParsing, TracebackAndIndentedLinesInheritAWarningOrWorse) {
    EXPECT_EQ(parse("Traceback (most recent call last):", "ERROR").level, "ERROR");
    EXPECT_EQ(parse("  File x", "CRITICAL").level, "CRITICAL");
    EXPECT_EQ(parse("\tdetail", "WARNING").level, "WARNING");
    // Only a level of WARNING or worse is passed on, so the same text after INFO or DEBUG falls
    // back to OUTPUT.
    EXPECT_EQ(parse("Traceback (most recent call last):", "INFO").level, "OUTPUT");
    EXPECT_EQ(parse("  File x", "DEBUG").level, "OUTPUT");
    // The unindented last line of a trace is output whatever came before.
    EXPECT_EQ(parse("OSError: address already in use", "ERROR").level, "OUTPUT");
}

TEST(LogParsing, RanksAndFilters) {
    EXPECT_EQ(level_rank("DEBUG"), 0);
    EXPECT_EQ(level_rank("CRITICAL"), 4);
    EXPECT_EQ(level_rank("OUTPUT"), 1);
    EXPECT_EQ(level_rank("COMMAND"), 1);
    for (const char* level : {"INFO", "OUTPUT", "COMMAND"}) {
        LogLine line{"text", level, "", "text", ""};
        EXPECT_FALSE(matches(line, "WARNING")) << level;
        EXPECT_TRUE(matches(line, "INFO")) << level;
    }
    // An ERROR line passes the DEBUG threshold, so the search text alone decides. STRASSE finds
    // Straße only if ß is folded to ss, which lower-casing each character would not do.
    const LogLine line = parse("2026-01-02 03:04:05 [ERROR] Kelvarn.Map: Straße failed");
    EXPECT_TRUE(matches(line, "DEBUG", "STRASSE"));
    EXPECT_TRUE(matches(line, "DEBUG", "kelvarn.map"));
    EXPECT_FALSE(matches(line, "DEBUG", "missing"));
}

TEST(SessionEvents, StartAndLobbyComeOnlyFromTheServersOwnRecords) {
    SessionEvents events;
    // A player's chat that holds the texts changes nothing.
    events.feed(parse("2026-01-02 03:04:05 [INFO] Kelvarn.chat: Eve: Server started: fake"));
    // The bare text has no header, so parse leaves its logger empty and it cannot pass for the
    // server's own record.
    events.feed(parse("Server started: fake"));
    events.feed(
        parse("2026-01-02 03:04:05 [INFO] Kelvarn.chat: Eve: Steam relay hosting ready: "
              "lobby=1 virtual_port=2"));
    EXPECT_FALSE(events.started);
    EXPECT_EQ(events.steam_lobby, "");

    events.feed(parse("2026-01-02 03:04:05 [INFO] Kelvarn: Server started: Kelvarn Server"));
    EXPECT_TRUE(events.started);
    events.feed(
        parse("2026-01-02 03:04:05 [INFO] server.steam_p2p: Steam relay hosting ready: "
              "lobby=109775241 virtual_port=168"));
    EXPECT_EQ(events.steam_lobby, "109775241");
    EXPECT_EQ(events.steam_virtual_port, 168);
    // A retry drops the lobby but keeps the last virtual port, so an empty steam_lobby is what
    // tells that no relay is ready.
    events.feed(
        parse("2026-01-02 03:04:05 [INFO] server.steam_p2p: Retrying Steam hosting in 10 "
              "seconds; active relay clients must rejoin"));
    EXPECT_EQ(events.steam_lobby, "");
    EXPECT_EQ(events.steam_virtual_port, 168);
    events.feed(parse(""));
    EXPECT_TRUE(events.started);
}

TEST(SessionEvents, AddressInUseFromTheFailedStart) {
    struct Case {
        const char* text;
        bool in_use;
    };
    // Bare output counts as well as a record from the Kelvarn logger, and the phrase is found in
    // either case. The same phrase in a chat record must not count.
    const Case cases[] = {
        {"std::system_error: bind: Address already in use", true},
        {"kelvarn::ServerBindError: ENet could not create its UDP host on port 32887. check", true},
        {"OSError: Only one usage of each socket address is normally permitted", true},
        {"2026-01-02 03:04:05 [ERROR] Kelvarn: Server startup/runtime failed: address already in "
         "use",
         true},
        {"could not bind the game port", false},
        {"2026-01-02 03:04:05 [INFO] Kelvarn.chat: Eve: address already in use", false},
    };
    // A fresh SessionEvents for each case keeps a flag set by one from showing in the next.
    for (const auto& c : cases) {
        SessionEvents events;
        events.feed(parse(c.text, "ERROR"));
        EXPECT_EQ(events.port_in_use, c.in_use) << c.text;
    }
}

}  // namespace
}  // namespace kelvarn::desktop

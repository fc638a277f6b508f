/*
 * Checks the model behind the console window, from a typed or assembled command to the lines shown
 * for it. Palette entries are filled from field values into command text, and that text has to
 * pass the same validation as typed input. Suggestions for the fields come from the entry itself,
 * the server's status or the maps folder. The log holds a bounded number of lines and tells
 * command echoes from replies, so the level filter can treat them differently.
 */
#include "desktop/window/console_model.h"

#include <gtest/gtest.h>

#include "palette_entries.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

TEST(ConsoleCommands, ValidationNamesWhatIsWrong) {
    struct Case {
        std::string text;
        std::optional<std::string> problem;
    };
    // Leading slashes and outer spaces are stripped before the checks, and the command word is
    // compared without regard to case. The limit is met exactly by "say " plus 1020 letters, 4 +
    // 1020 = 1024; one more is refused. The message for an unknown command names its first word in
    // lower case.
    const std::vector<Case> cases{
        {"/say hi", std::nullopt},
        {"//status", std::nullopt},
        {"k Bob", std::nullopt},
        {"BANLIST", std::nullopt},
        {"  /// ", "Type a command."},
        {"", "Type a command."},
        {"say one\nsay two", "Commands must be a single line."},
        {"say " + std::string(1021, 'x'), "Commands are limited to 1024 characters."},
        {"say " + std::string(1020, 'x'), std::nullopt},
        {"tp Bob", "Unknown console command 'tp'. Type 'commands' for the list."},
        {"Shutdown now", "Unknown console command 'shutdown'. Type 'commands' for the list."},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, so a failure with one of the long cases stays readable.
        EXPECT_EQ(validate_command(c.text), c.problem) << c.text.substr(0, 40);
    }
    // A carriage return inside the text is refused like a line feed.
    EXPECT_EQ(validate_command("say a\rb"), "Commands must be a single line.");
    EXPECT_EQ(strip_command("  //say hi "), "say hi");
}

TEST(ConsoleCommands, EveryPaletteCommandPassesItsOwnValidation) {
    // Pins the size of the palette, so an entry that is added or lost has to be acknowledged here.
    ASSERT_EQ(PALETTE().size(), 23u);
    for (const auto& item : PALETTE()) {
        std::map<std::string, std::string> values;
        // A value for every field gives the longest form of each command. An entry whose command
        // word the validator does not know would be refused here, before a user could pick it.
        for (const auto& field : item.fields) values[field] = "x";
        EXPECT_EQ(validate_command(fill(item, values)), std::nullopt) << item.label;
    }
}

TEST(ConsoleCommands, FillLeavesOptionalTrailingFieldsOut) {
    // The reason is not given, so the command ends after the name, without an empty argument or a
    // trailing space.
    EXPECT_EQ(fill(entry_named("Kick"), {{"player", " Bob "}}), "kick Bob");
    EXPECT_EQ(fill(entry_named("Ban"), {{"player", "Bob"}, {"duration", "2h"}}), "ban Bob 2h");
    EXPECT_EQ(fill(entry_named("Broadcast"), {{"message", "  hello   all  "}}), "say hello all");
    EXPECT_EQ(entry_named("Add bots").command(), "bots");
}

TEST(ConsoleCommands, FillQuotesAPlayerNameTheServerWouldSplit) {
    struct Case {
        std::string label;
        std::map<std::string, std::string> values;
        std::string command;
    };
    // A name containing a space is quoted, since the server would otherwise read "Smith" as the
    // next argument. Inside the quotes, quote marks and backslashes are escaped. The name a"b\c
    // has no space and does not begin with a quote, so it goes out unchanged. White space is
    // collapsed before quoting.
    const std::vector<Case> cases{
        {"Kick", {{"player", "Bob Smith"}, {"reason", "griefing"}}, R"(kick "Bob Smith" griefing)"},
        {"Ban", {{"player", " Bob  Smith "}, {"duration", "2h"}}, R"(ban "Bob Smith" 2h)"},
        {"Mute", {{"player", "Bob Smith"}}, R"(mute "Bob Smith")"},
        {"Unmute", {{"player", R"("Q" \o/)"}}, R"(unmute "\"Q\" \\o/")"},
        {"Mute", {{"player", "Bob"}}, "mute Bob"},
        {"Kick", {{"player", R"(a"b\c)"}}, R"(kick a"b\c)"},
        // Unban takes the whole rest of the line as the name.
        {"Unban", {{"player", "Bob Smith"}}, "unban Bob Smith"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill(entry_named(c.label), c.values), c.command) << c.label;
    }
}

TEST(ConsoleCommands, SuggestionsComeFromTheStatusAndTheMapsFolder) {
    test::TempDir maps;
    maps.write("Zeta.vxl", "");
    maps.write("alpha.vxl", "");
    maps.write("notes.txt", "");
    // The third player has no name and must be left out of the suggestions without an error.
    const nlohmann::json status = {{"player_list",
                                    {{{"name", "Bot One"}, {"bot", true}},
                                     {{"name", "Ann"}, {"bot", false}},
                                     {{"bot", false}}}}};
    EXPECT_EQ(suggestions(entry_named("Kick"), "player", status, maps.path()),
              (std::vector<std::string>{"Ann", "Bot One"}));
    // alpha comes before Zeta, so case is ignored in sorting; a plain byte order would put the
    // capital first. Files other than .vxl are not offered.
    EXPECT_EQ(suggestions(entry_named("Change map"), "map", status, maps.path()),
              (std::vector<std::string>{"alpha", "Zeta"}));
    EXPECT_EQ(suggestions(entry_named("Remove bots"), "count", status, maps.path()).back(), "all");
    EXPECT_EQ(suggestions(entry_named("Add bots"), "count", status, maps.path()),
              (std::vector<std::string>{"1", "2", "4", "8"}));
    EXPECT_EQ(suggestions(entry_named("Bot difficulty"), "level", status, maps.path()),
              (std::vector<std::string>{"casual", "normal", "hard", "mixed"}));
    // Free text has no suggestions, and a status without a player list gives none for players.
    EXPECT_TRUE(suggestions(entry_named("Broadcast"), "message", status, maps.path()).empty());
    EXPECT_TRUE(
        suggestions(entry_named("Kick"), "player", nlohmann::json::object(), maps.path()).empty());
}

TEST(ConsoleRing, KeepsTheNewestLinesAndClassifiesCommandEchoes) {
    // Room for three lines, so the fourth add below has to push one out.
    ConsoleLog log(3);
    // The "> " at the start of the console logger's message marks an echo, and its level changes
    // from INFO to COMMAND. The reply comes from the same logger without the mark and keeps its
    // level.
    const LogLine echo = log.classify("2026-01-01 10:00:00 [INFO] Kelvarn.console: > say hi");
    EXPECT_EQ(echo.level, "COMMAND");
    const LogLine reply = log.classify("2026-01-01 10:00:00 [INFO] Kelvarn.console: Said.");
    EXPECT_EQ(reply.level, "INFO");
    // The echo is shown at the WARNING level, the INFO reply is not.
    EXPECT_TRUE(ConsoleLog::shown(echo, "WARNING", ""));
    EXPECT_FALSE(ConsoleLog::shown(reply, "WARNING", ""));
    // At ERROR the echo is hidden as well, so a command ranks with warnings in the filter.
    EXPECT_FALSE(ConsoleLog::shown(echo, "ERROR", ""));

    EXPECT_FALSE(log.add(echo));
    EXPECT_FALSE(log.add(reply));
    EXPECT_FALSE(log.add(ConsoleLog::local("one")));
    // Add returns the line it pushed out, or nothing while there is room. The oldest line, the
    // echo, goes first, so a view can remove exactly that line from its display.
    const auto removed = log.add(ConsoleLog::local("two", "ERROR"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, echo.text);
    ASSERT_EQ(log.lines().size(), 3u);
    // Searches for a part of the text only, because a local line carries more in front of its
    // "[window]" mark.
    EXPECT_NE(log.lines().back().text.find(" [window] two"), std::string::npos);
    EXPECT_EQ(log.lines().back().level, "ERROR");
    EXPECT_EQ(log.lines().back().logger, "window");
}

}  // namespace
}  // namespace kelvarn::desktop

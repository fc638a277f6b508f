/*
 * Checks the parts of the process host that need no running server: building the command line,
 * tidying command text, formatting uptime and reading the status file. The one ServerProcess made
 * here is never started, which pins down what its methods answer without a child. The status tests
 * pass the current time as an argument, so staleness does not depend on the real clock.
 */
#include "desktop/logic/server_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

TEST(ServerCommand, OptionsFollowTheBaseInTheirFixedOrder) {
    EXPECT_EQ(build_command({"/opt/Kelvarn"}, true, "/s/status.json", "/c/other.toml", 32887),
              (std::vector<std::string>{"/opt/Kelvarn", "--control-stdin", "--config",
                                        "/c/other.toml", "--port", "32887", "--status-file",
                                        "/s/status.json", "--steam-p2p"}));
    // With the defaults only the control option is added; an option that was not given leaves no
    // trace in the list.
    EXPECT_EQ(build_command({"/opt/Kelvarn"}),
              (std::vector<std::string>{"/opt/Kelvarn", "--control-stdin"}));
}

TEST(ServerCommand, CommandTextCollapsesWhiteSpace) {
    EXPECT_EQ(collapse_whitespace("  kick   Eve \n now  "), "kick Eve now");
    EXPECT_EQ(collapse_whitespace(" \t\r\n"), "");
}

TEST(ServerCommand, CommandsWithoutAChildWriteNothing) {
    // Empty callbacks are enough, as no child runs to report anything. Stop gives nullopt, which
    // keeps "never started" apart from an exit status of 0.
    ServerProcess process({"/bin/true"}, ".", {}, {});
    EXPECT_FALSE(process.send_command("status"));
    EXPECT_FALSE(process.request_stop());
    EXPECT_EQ(process.stop(), std::nullopt);
    EXPECT_FALSE(process.running());
    EXPECT_EQ(process.pid(), std::nullopt);
}

TEST(Uptime, ShortTexts) {
    struct Case {
        double seconds;
        const char* text;
    };
    // 3725 s is 1 h and 125 s, so "1h 02m"; the seconds are dropped once there are hours. 59.9 is
    // cut to 59, not rounded up to 60, negative times count as 0, and hours run on past 24 without
    // turning into days.
    for (const Case& c :
         {Case{3725, "1h 02m"}, Case{3600, "1h 00m"}, Case{65, "1m 05s"}, Case{59.9, "59s"},
          Case{9, "9s"}, Case{-5, "0s"}, Case{0, "0s"}, Case{360000, "100h 00m"}}) {
        EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
    }
}

class StatusFile : public ::testing::Test {
  protected:
    // Each call writes to the same name, so a later text replaces the earlier one.
    std::filesystem::path write(const std::string& text) { return dir.write("status.json", text); }
    test::TempDir dir;
};

TEST_F(StatusFile, StaleAfterSixSeconds) {
    const auto path = write(R"({"schema": 1, "updated_at": 1000.0, "state": "running"})");
    // The age is 1005.9 - 1000.0 = 5.9 s, just under the limit of six; the second reading below,
    // at 6.5 s, is past it.
    auto fresh = read_status(path, 1005.9);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->at("stale").get<bool>());
    EXPECT_EQ(fresh->at("state"), "running");
    auto stale = read_status(path, 1006.5);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->at("stale").get<bool>());

    // A missing or non-numeric time does not discard the status: the data is returned but marked
    // stale.
    for (const char* text : {R"({"schema": 1})", R"({"schema": 1, "updated_at": null})",
                             R"({"schema": 1, "updated_at": ""})"}) {
        auto status = read_status(write(text), 1000.0);
        ASSERT_TRUE(status) << text;
        EXPECT_TRUE(status->at("stale").get<bool>()) << text;
    }
}

TEST_F(StatusFile, ForeignOrDamagedFilesGiveNothing) {
    // Another schema number, a JSON array, broken JSON and an empty file all give nullopt, the
    // same answer as a missing file, so callers have one case to handle.
    for (const char* text : {R"({"schema": 2, "updated_at": 1})", "[1, 2]", "{not json", ""}) {
        EXPECT_EQ(read_status(write(text), 1.0), std::nullopt) << text;
    }
    EXPECT_EQ(read_status(dir / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace kelvarn::desktop

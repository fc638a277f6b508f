/*
 * Checks how anti-cheat reports are counted and logged, and when a protocol violation calls for a
 * kick. The first test passes explicit times to the reporter, then compares the player's own
 * counters with the captured log, so no real waiting is involved. The second builds a server on
 * temporary paths and changes its config between calls, which shows that each check reads the
 * current settings.
 */
#include "server/moderation/anticheat.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

Player named(int id, std::string name) {
    return Player(id, std::move(name), retail::TEAM1, retail::RIFLE_TOOL, nullptr);
}

TEST(AnticheatReport, CountsEveryReportAndLogsOncePerTenSecondsPerKey) {
    test::LogCapture capture;
    // The quote and the newline test the log's escaping: the name must come out in double quotes
    // with a literal \n, so that one report stays on one line.
    Player player = named(3, "O'Neil\n");
    anticheat::report(nullptr, &player, "shot_origin_far", true, {{"distance", "4.20"}}, 100.0);
    // Five seconds after the first report of this key, so it raises the count but writes no line.
    anticheat::report(nullptr, &player, "shot_origin_far", true, {{"distance", "5.00"}}, 105.0);
    // Passing false files the report under a separate key ending in ":observed" and marks its line
    // "(log-only)". The new key has its own ten-second window, so it logs at 105. The details go
    // in as ref, error, allowed and come out sorted by name.
    anticheat::report(nullptr, &player, "shot_origin_drift", false,
                      {{"ref", "loop"}, {"error", "2"}, {"allowed", "1.5"}}, 105.0);
    anticheat::report(nullptr, &player, "shot_origin_far", true, {}, 110.0);
    anticheat::report(nullptr, nullptr, "shot_origin_far");  // nobody: nothing at all

    EXPECT_EQ(player.moderation.anticheat_counts.at("shot_origin_far"), 3);
    EXPECT_EQ(player.moderation.anticheat_counts.at("shot_origin_drift:observed"), 1);
    EXPECT_FALSE(player.moderation.anticheat_counts.contains("shot_origin_drift"));
    const auto& lines = capture.lines();
    std::vector<std::string> reports;
    for (const auto& line : lines)
        if (line.find("anticheat: anticheat ") != std::string::npos) reports.push_back(line);
    // Four reports name a player, but the one at 105 for the far key is held back, leaving three
    // lines.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[0].find("[WARNING] anticheat: anticheat shot_origin_far player=3 "
                              "name=\"O'Neil\\n\" count=1 distance=4.20"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find("shot_origin_drift:observed player=3 name=\"O'Neil\\n\" count=1 "
                              "(log-only) allowed=1.5 error=2 ref=loop"),
              std::string::npos)
        << reports[1];
    // The third far report, 10 s after the first, logs with the count so far and a blank end.
    EXPECT_NE(reports[2].find("count=3 "), std::string::npos) << reports[2];
    EXPECT_EQ(reports[2].back(), ' ');
}

TEST(AnticheatReport, ProtocolViolationsKickHumansUnlessSwitchedOff) {
    test::TempDir dir;
    asio::io_context io;
    ServerConfig config;
    config.bans_path = (dir / "bans.json").string();
    config.maps_path = (dir / "maps").string();
    KelvarnServer server(io.get_executor(), config);

    Player bot = named(1, "Bot");
    bot.is_bot = true;
    // A bot's violation is counted but never asks for a kick.
    EXPECT_FALSE(anticheat::protocol_violation(&server, &bot, "block_liberate"));
    EXPECT_EQ(bot.moderation.anticheat_counts.at("protocol:block_liberate"), 1);

    Player human = named(2, "Human");  // no connection: nothing to drop, still a kick
    EXPECT_TRUE(anticheat::protocol_violation(&server, &human, "block_liberate"));
    // With the switch off the result turns false, yet the count still rises to 2.
    server.config.anticheat.kick_on_protocol_violation = false;
    EXPECT_FALSE(anticheat::protocol_violation(&server, &human, "block_liberate"));
    EXPECT_EQ(human.moderation.anticheat_counts.at("protocol:block_liberate"), 2);

    EXPECT_FALSE(anticheat::enforcing(&server, "enforce_block_interval"));
    server.config.anticheat.enforce_block_interval = true;
    EXPECT_TRUE(anticheat::enforcing(&server, "enforce_block_interval"));
    // An unknown setting name, like a null server, reads as not enforced.
    EXPECT_FALSE(anticheat::enforcing(&server, "enforce_nothing"));
    EXPECT_FALSE(anticheat::enforcing(nullptr, "enforce_block_interval"));
    // The config's value 3 wins over the fallback 9, which is returned only when there is no
    // server to ask.
    EXPECT_EQ(anticheat::setting(&server, "admin_login_attempts", 9.0), 3.0);
    EXPECT_EQ(anticheat::setting(&server, "client_data_rate", 240.0), 240.0);
    EXPECT_EQ(anticheat::setting(nullptr, "admin_login_attempts", 9.0), 9.0);
}

}  // namespace
}  // namespace kelvarn

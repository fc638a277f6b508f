#include "server/moderation/anticheat_report.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace report = anticheat_report;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SuspicionReport : public ::testing::Test {
  protected:
    SuspicionReport() : server(io.get_executor(), config()) {}

    ServerConfig config() {
        ServerConfig c;
        c.anticheat.report_path = (dir / "logs" / "anticheat.jsonl").string();
        c.anticheat.summary_interval_seconds = 60.0;
        return c;
    }

    PlayerPtr human(int id, std::string name, int team = retail::TEAM1) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        auto player = std::make_shared<Player>(id, std::move(name), team, retail::RIFLE_TOOL,
                                               connection.get());
        connection->player = player;
        server.players.add(player);
        server.connections.add(connection);
        return player;
    }

    // Fifteen acquisitions of one frame each: a median of 16.7 ms scores 1.5 x 3.
    static void instant_reactions(Player& player) {
        auto& aim = report::aim_stats(player);
        for (int i = 0; i < 15; ++i) aim.acquisition_ms.push_back(1000.0 / 60.0);
    }

    test::TempDir dir;
    test::LogCapture logs;
    asio::io_context io;
    KelvarnServer server;
};

TEST(SuspicionFigures, PercentileInterpolatesAndJsonLinesLookAsTheFileWritesThem) {
    EXPECT_TRUE(std::isnan(report::percentile({}, 50)));
    EXPECT_EQ(report::percentile({0.4}, 99), 0.4);
    EXPECT_DOUBLE_EQ(report::percentile({4, 1, 3, 2}, 50), 2.5);
    EXPECT_DOUBLE_EQ(report::percentile({1, 2, 3, 4, 5}, 99), 4.96);
    EXPECT_DOUBLE_EQ(report::percentile({1, 2}, 250), 2.0);

    const nlohmann::json value = {{"z", 6.0},
                                  {"a", "\xc3\xa9\xf0\x9f\x98\x80"},
                                  {"n", nullptr},
                                  {"i", 3},
                                  {"f", 0.1},
                                  {"l", {1, 2.5}},
                                  {"o", {{"b", true}, {"a", 1}}},
                                  {"w", {{"10", 1}, {"6", 2}, {"62", 3}}}};
    // Tool numbers as keys keep their numeric order.
    EXPECT_EQ(report::json_line(value),
              "{\"a\": \"\\u00e9\\ud83d\\ude00\", \"f\": 0.1, \"i\": 3, \"l\": [1, 2.5], "
              "\"n\": null, \"o\": {\"a\": 1, \"b\": true}, \"w\": {\"6\": 2, \"10\": 1, "
              "\"62\": 3}, \"z\": 6.0}");
}

TEST_F(SuspicionReport, ChecksScoreClampedExcessesInTheirOrder) {
    const PlayerPtr player = human(1, "Ace");
    auto& stats = combat::anticheat_stats(*player);
    stats.weapons[retail::RIFLE_TOOL] = {60, 60, 60};  // every hit a headshot
    auto& aim = report::aim_stats(*player);
    aim.engaged = 20;
    aim.snaps = 10;  // 0.5 against 0.1: the excess of 5 is held at 3
    aim.snap_examples.push_back({34.2, 1, 0.41, 23.5, 3});
    aim.snap_examples.push_back({21.0, 2, 0.0, 10.0, 4});
    aim.snap_examples.push_back({40.0, 1, 0.12, 5.25, 5});
    const auto result = report::analyze_player(server, player.get(), 0.0);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->reasons.size(), 2u);
    EXPECT_EQ(result->reasons[0].check, "headshot_hits");
    EXPECT_DOUBLE_EQ(result->reasons[0].score, 1.82);
    EXPECT_EQ(result->reasons[0].detail, "60/60 hits are headshots (100% > 55%)");
    EXPECT_EQ(result->reasons[1].check, "aim_snap");
    EXPECT_DOUBLE_EQ(result->reasons[1].score, 6.0);
    EXPECT_EQ(result->reasons[1].detail,
              "10 snap-to-head shots of 20 engaged (50%); e.g. [{'deg': 21.0, 'frames': 2, "
              "'head_err_deg': 0.0, 'dist': 10.0, 'target': 4}, {'deg': 40.0, 'frames': 1, "
              "'head_err_deg': 0.12, 'dist': 5.25, 'target': 5}]");
    EXPECT_DOUBLE_EQ(result->score, 7.82);
    EXPECT_TRUE(result->flagged);

    // Below the sample floors nothing fires; a bot is never analysed.
    const PlayerPtr quiet = human(2, "Quiet");
    combat::anticheat_stats(*quiet).weapons[retail::RIFLE_TOOL] = {59, 59, 59};
    const auto none = report::analyze_player(server, quiet.get(), 0.0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->reasons.empty());
    EXPECT_FALSE(none->flagged);
    quiet->is_bot = true;
    EXPECT_FALSE(report::analyze_player(server, quiet.get(), 0.0).has_value());
}

TEST_F(SuspicionReport, AccuracyNeedsAPopulationOfTwenty) {
    const PlayerPtr sharp = human(0, "Sharp");
    combat::anticheat_stats(*sharp).weapons[retail::RIFLE_TOOL] = {100, 90, 0};
    for (int i = 1; i <= 19; ++i)
        combat::anticheat_stats(*human(i, "p" + std::to_string(i))).weapons[retail::RIFLE_TOOL] = {
            100, 30 + i % 3, 0};
    EXPECT_TRUE(report::analyze_player(server, sharp.get(), 0.0)->reasons.empty());
    combat::anticheat_stats(*human(20, "p20")).weapons[retail::RIFLE_TOOL] = {100, 31, 0};
    const auto result = report::analyze_player(server, sharp.get(), 0.0);
    ASSERT_EQ(result->reasons.size(), 1u);
    EXPECT_EQ(result->reasons[0].check, "accuracy:6");
    EXPECT_EQ(result->reasons[0].detail,
              "tool 6 accuracy 90% over 100 shots > p99 32% (median 31%, n=20)");
    EXPECT_DOUBLE_EQ(result->reasons[0].score, 3.0);
}

TEST_F(SuspicionReport, FirstTickArmsThenAFlaggedPlayerWritesOneSortedLine) {
    const PlayerPtr player = human(1, "Quick\xc3\xa9");
    instant_reactions(*player);
    EXPECT_TRUE(report::tick(server, 100.0).empty());
    EXPECT_TRUE(report::tick(server, 159.0).empty());
    const auto flagged = report::tick(server, 160.0);
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_DOUBLE_EQ(flagged[0].score, 4.5);
    EXPECT_TRUE(logs.contains(
        "anticheat suspect player=1 name='Quick\xc3\xa9' score=4.50 reasons=reaction: median "
        "target acquisition 17 ms over 15 engagements (< 90 ms)"));

    const std::string text = read_file(dir / "logs" / "anticheat.jsonl");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    const nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["key"], "player:1:Quick\xc3\xa9");
    EXPECT_EQ(line["port"], 27015);
    EXPECT_EQ(line["stats"]["aim"]["acquisition_samples"], 15);
    EXPECT_TRUE(line["stats"]["hitscan_kills"].is_null());
    // Written as the file promises: sorted keys, ", " and ": ", escaped name, 4.5 as a decimal.
    EXPECT_EQ(text.rfind("{\"flagged\": true, \"key\": ", 0), 0u) << text;
    EXPECT_NE(text.find("\"name\": \"Quick\\u00e9\""), std::string::npos);
    EXPECT_NE(text.find("\"score\": 4.5, \"server\": "), std::string::npos);
    EXPECT_EQ(report::json_line(line) + "\n", text);
}

TEST_F(SuspicionReport, TheTopPelletSeedAmongEqualsIsTheOneSeenFirst) {
    const PlayerPtr player = human(1, "Pump");
    packets::ShootPacket shot;
    for (const int seed : {200, 5}) {
        shot.seed = seed;
        for (int i = 0; i < 32; ++i) get_combat_system(server)._observe_pellet_seed(*player, shot);
    }
    const auto result = report::analyze_player(server, player.get(), 0.0);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->reasons.size(), 1u);
    EXPECT_EQ(result->reasons[0].detail, "seed 200 used 32/64 shotgun shots (50%; uniform ~0.4%)");
}

TEST_F(SuspicionReport, ABatchIsAppendedSoAReaderFollowingTheFileSeesIt) {
    const PlayerPtr player = human(1, "Quick");
    instant_reactions(*player);
    report::tick(server, 0.0);
    ASSERT_EQ(report::tick(server, 60.0).size(), 1u);
    const auto path = dir / "logs" / "anticheat.jsonl";
    std::ifstream follower(path, std::ios::binary);
    std::string first;
    ASSERT_TRUE(std::getline(follower, first));
    std::string more;
    EXPECT_FALSE(std::getline(follower, more));
    follower.clear();

    ASSERT_EQ(report::tick(server, 120.0).size(), 1u);
    ASSERT_TRUE(std::getline(follower, more)) << "the follower lost the file";
    EXPECT_NE(more.find("\"player_id\": 1"), std::string::npos) << more;
    EXPECT_EQ(read_file(path), first + "\n" + more + "\n");
}

TEST_F(SuspicionReport, RotationKeepsTheBackupsAndZeroBackupsDeletes) {
    const auto path = dir / "r.jsonl";
    const auto put = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    put(path, "current");
    put(path.string() + ".1", "one");
    put(path.string() + ".2", "two");
    put(path.string() + ".3", "three");
    report::rotate(path, 100, 3);  // below the size: nothing
    EXPECT_EQ(read_file(path), "current");
    report::rotate(path, 7, 3);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path.string() + ".1"), "current");
    EXPECT_EQ(read_file(path.string() + ".2"), "one");
    EXPECT_EQ(read_file(path.string() + ".3"), "two");
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".4"));
    report::rotate(path, 7, 3);  // a missing file is left alone
    put(path, "current");
    report::rotate(path, 1, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path.string() + ".1"), "current");
}

TEST_F(SuspicionReport, ABatchOverTheLimitRotatesBeforeItIsWritten) {
    server.config.anticheat.report_max_bytes = 10;
    server.config.anticheat.report_backups = 2;
    const PlayerPtr player = human(1, "Quick");
    instant_reactions(*player);
    report::tick(server, 0.0);
    for (double at : {60.0, 120.0, 180.0, 240.0}) ASSERT_EQ(report::tick(server, at).size(), 1u);
    const auto base = dir / "logs" / "anticheat.jsonl";
    for (const auto& p : {base, std::filesystem::path(base.string() + ".1"),
                          std::filesystem::path(base.string() + ".2")}) {
        const std::string text = read_file(p);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << p;
    }
    EXPECT_FALSE(std::filesystem::exists(base.string() + ".3"));
}

TEST_F(SuspicionReport, DepartedAccuraciesArchiveAndStayOutWhileTheKeyIsBack) {
    PlayerPtr leaver = human(5, "Leaver");
    combat::anticheat_stats(*leaver).weapons[retail::SMG_TOOL] = {200, 50, 0};
    report::tick(server, 0.0);
    server.players.remove(5);
    report::tick(server, 1.0);
    auto population = report::population_accuracies(server);
    ASSERT_EQ(population[retail::SMG_TOOL].size(), 1u);
    EXPECT_EQ(std::get<std::string>(population[retail::SMG_TOOL][0].first), "player:5:Leaver");
    // Back under the same key: the archived figure is left out while it plays.
    leaver = human(5, "Leaver");
    population = report::population_accuracies(server);
    EXPECT_TRUE(population[retail::SMG_TOOL].empty());
}

TEST_F(SuspicionReport, ShotsAtAnEnemyHeadCountAsEngagedAndBotsAreNotObserved) {
    const PlayerPtr shooter = human(1, "Shooter");
    const PlayerPtr target = human(2, "Target", retail::TEAM2);
    target->alive = target->spawned = true;
    target->eye_x = 10.0;
    shooter->eye_x = 0.0;
    report::observe_shot(&server, shooter.get(), std::nullopt, {0, 0, 0}, {1, 0, 0}, 5.0);
    report::observe_shot(&server, shooter.get(), std::nullopt, {0, 0, 0}, {0, 1, 0}, 5.0);
    report::observe_shot(&server, shooter.get(), std::nullopt, {NAN, 0, 0}, {NAN, 0, 0}, 5.0);
    const AimStats& aim = *shooter->moderation.anticheat_aim;
    // Aimed 90 degrees off: not engaged. The unusable shot falls back to the eye and the
    // orientation, which faces +x at the target.
    EXPECT_EQ(aim.shots, 3);
    EXPECT_EQ(aim.engaged, 2);
    EXPECT_EQ(aim.on_head, 2);
    EXPECT_EQ(aim.engagement_times.at(2), 5.0);
    shooter->is_bot = true;
    report::observe_shot(&server, shooter.get(), std::nullopt, {0, 0, 0}, {1, 0, 0}, 6.0);
    EXPECT_EQ(shooter->moderation.anticheat_aim->shots, 3);
}

}  // namespace
}  // namespace kelvarn

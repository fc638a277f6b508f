#include "server/online/profile_stats.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "modes/base_mode.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat_report.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

namespace ps = profile_stats;

std::int64_t count_of(const Player& player, int stat) {
    const auto values = ps::snapshot(&player);
    const auto found = values.find(stat);
    return found == values.end() ? 0 : found->second.count;
}

std::int64_t score_of(const Player& player, int stat) {
    const auto values = ps::snapshot(&player);
    const auto found = values.find(stat);
    return found == values.end() ? 0 : found->second.score;
}

class ProfileStatsTest : public ::testing::Test {
  protected:
    ProfileStatsTest() : server(io.get_executor(), ServerConfig{}) {}

    PlayerPtr human(int id, int team = retail::TEAM1, int tool = retail::RIFLE_TOOL) {
        auto connection = std::make_shared<Connection>(server, nullptr);
        auto player =
            std::make_shared<Player>(id, "p" + std::to_string(id), team, tool, connection.get());
        connection->player = player;
        player->tool = tool;
        server.players.add(player);
        server.connections.add(connection);
        connections.push_back(connection);
        return player;
    }

    PlayerPtr bot(int id, int team) {
        auto player = human(id, team);
        player->is_bot = true;
        return player;
    }

    asio::io_context io;
    KelvarnServer server;
    std::vector<std::shared_ptr<Connection>> connections;
};

TEST(ProfileStatsTables, WordsKillToolsAndMapKeysFollowTheRetailTables) {
    struct Case {
        int class_id;
        int tool;
        std::optional<int> stat;
    };
    const Case cases[] = {
        {0, 8, 90},
        {0, 36, 93},
        {0, 4, 97},
        {0, 60, 249},
        {1, 18, 102},
        {2, 16, 113},
        {3, 59, 247},
        {6, 35, 130},
        {11, 33, 132},
        {5, 31, 135},
        {12, 58, 248},
        {16, 53, 242},
        {16, 62, 250},
        {17, 61, 236},
        {17, 10, 246},
        // No word for the drill, no word for a zombie class, no constant for the pair.
        {0, 14, std::nullopt},
        {4, 24, std::nullopt},
        {1, 12, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ps::class_tool_kill_stat(c.class_id, c.tool), c.stat)
            << "class " << c.class_id << " tool " << c.tool;
    }
    EXPECT_EQ(ps::tool_label(53), "AUTOSHOTGUN");
    EXPECT_EQ(ps::tool_label(62), "AUTOPISTOL");
    EXPECT_EQ(ps::credited_tool(retail::ROCKET_TURRET_KILL, 6), 16);
    EXPECT_EQ(ps::credited_tool(retail::C4_KILL, 6), 59);
    EXPECT_EQ(ps::credited_tool(retail::HEADSHOT_KILL, 6), 6);
    EXPECT_EQ(ps::credited_tool(retail::FALL_KILL, 6), std::nullopt);

    EXPECT_EQ(ps::map_time_stat("DarudOduvov"), 168);
    EXPECT_EQ(ps::map_time_stat("Mayan Jungle"), 168);
    EXPECT_EQ(ps::map_time_stat("WW2"), 171);
    EXPECT_EQ(ps::map_time_stat("City of Chicago"), 180);
    EXPECT_EQ(ps::map_time_stat("nowhere"), std::nullopt);
}

TEST(ProfileStatsRecord, RefusesUnknownIdsAndNegativeDeltasAndCountsWholeUnits) {
    ps::ProfileStats stats;
    for (int stat : {-1, 251, 999, 1066, 2066, 3066, 4000}) {
        EXPECT_THROW(stats.add(stat), std::invalid_argument) << stat;
    }
    EXPECT_THROW(stats.add(1, -1, 0), std::invalid_argument);
    EXPECT_THROW(stats.add(1, 0, -5), std::invalid_argument);
    EXPECT_TRUE(stats.values.empty());
    for (int stat : {0, 250, 1000, 1065, 2065, 3065}) stats.add(stat);
    EXPECT_EQ(stats.values.size(), 6u);

    // Three half steps count one unit and keep half a unit; ten tenths make one more.
    for (int i = 0; i < 3; ++i) stats.fractional(142, 0.5);
    EXPECT_EQ(stats.values[142].count, 1);
    EXPECT_DOUBLE_EQ(stats.remainder[142], 0.5);
    for (int i = 0; i < 5; ++i) stats.fractional(142, 0.1);
    EXPECT_EQ(stats.values[142].count, 2);
}

TEST_F(ProfileStatsTest, BotsTheEditorHostsAndAnEndedModeBookNothing) {
    const auto b = bot(1, retail::TEAM1);
    const auto h = human(2, retail::TEAM2);
    ps::shot(b.get());
    ps::death(h.get(), b.get(), retail::WEAPON_KILL);
    EXPECT_TRUE(ps::snapshot(b.get()).empty());
    // A human killed by a bot still books the death.
    EXPECT_EQ(count_of(*h, ps::DEATH_SCORE_REASON), 1);

    server.config.default_mode = "ugc";
    EXPECT_EQ(ps::tracker(human(3).get()), nullptr);
    server.config.default_mode = "tdm";
    server.config.ugc_runtime = true;
    EXPECT_EQ(ps::tracker(human(4).get()), nullptr);
}

TEST_F(ProfileStatsTest, OneShotCountsOneHitHoweverManyPelletsOrTargetsItStrikes) {
    const auto shooter = human(1, retail::TEAM1, retail::SHOTGUN_TOOL);
    const auto enemy_a = human(2, retail::TEAM2);
    const auto enemy_b = human(3, retail::TEAM2);
    const auto mate = human(4, retail::TEAM1);

    ps::hit(shooter.get(), enemy_a.get());  // no shot yet
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 0);
    ps::shot(shooter.get());
    ps::hit(shooter.get(), enemy_a.get());
    ps::hit(shooter.get(), enemy_a.get());
    ps::hit(shooter.get(), enemy_b.get());
    EXPECT_EQ(count_of(*shooter, 1000 + retail::SHOTGUN_TOOL), 1);
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 1);

    ps::shot(shooter.get());
    ps::hit(shooter.get(), mate.get());
    ps::hit(shooter.get(), shooter.get());
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 1);
    ps::hit(shooter.get(), enemy_b.get());
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 2);

    shooter->tool = -1;
    ps::shot(shooter.get());
    EXPECT_EQ(shooter->profile_stats->shot_serial, 2);
}

TEST_F(ProfileStatsTest, DeathsBookTheirKindsAndStreaksAtFiveTenAndFifteen) {
    const auto killer = human(1, retail::TEAM1, retail::RIFLE_TOOL);
    killer->class_id = 16;  // Specialist
    const auto victim = human(2, retail::TEAM2);
    const auto mate = human(3, retail::TEAM1);

    ps::death(victim.get(), nullptr, retail::TEAM_CHANGE_KILL);
    EXPECT_TRUE(ps::snapshot(victim.get()).empty());

    ps::death(victim.get(), victim.get(), retail::FALL_KILL);
    EXPECT_EQ(count_of(*victim, ps::DEATH_SCORE_REASON), 1);
    EXPECT_EQ(count_of(*victim, ps::SUICIDE_SCORE_REASON), 1);

    ps::death(mate.get(), killer.get(), retail::WEAPON_KILL);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_TEAMKILL_REASON), 1);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_REASON), 0);

    killer->tool = 53;
    killer->kill_streak = 4;
    ps::death(victim.get(), killer.get(), retail::HEADSHOT_KILL);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_REASON), 1);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_HEADSHOT_REASON), 1);
    EXPECT_EQ(count_of(*killer, 242), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_5INAROW_TOTAL), 0);

    killer->tool = 62;
    for (std::int64_t streak : {5, 6, 10, 15}) {
        killer->kill_streak = streak;
        ps::death(victim.get(), killer.get(), retail::MELEE_KILL);
    }
    EXPECT_EQ(count_of(*killer, 250), 4);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_MELEE_REASON), 4);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_5INAROW_TOTAL), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_10INAROW_TOTAL), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_15INAROW_TOTAL), 1);

    killer->class_id = retail::CLASS_ZOMBIE;
    killer->tool = retail::ZOMBIEHAND_TOOL;
    killer->kill_streak = 1;
    ps::death(victim.get(), killer.get(), retail::MELEE_KILL);
    EXPECT_EQ(count_of(*killer, ps::ZOMBIE_HUMANS_KILLED_TOTAL), 1);
    EXPECT_EQ(count_of(*killer, ps::ZOMBIE_HANDS_KILLS_TOTAL), 1);
}

TEST_F(ProfileStatsTest, ScoreChangesBookOnlyRisesAndFeedTheirCommendations) {
    const auto player = human(1);
    player->score = 10;
    ps::score_changed(player.get(), retail::DIA_CAPTURE_SCORE_REASON);
    EXPECT_EQ(count_of(*player, retail::DIA_CAPTURE_SCORE_REASON), 1);
    EXPECT_EQ(score_of(*player, retail::DIA_CAPTURE_SCORE_REASON), 10);

    player->score = 4;
    ps::score_changed(player.get(), retail::DIA_CAPTURE_SCORE_REASON);
    player->score = 6;
    ps::score_changed(player.get(), retail::DIA_CAPTURE_SCORE_REASON);
    EXPECT_EQ(count_of(*player, retail::DIA_CAPTURE_SCORE_REASON), 2);
    EXPECT_EQ(score_of(*player, retail::DIA_CAPTURE_SCORE_REASON), 12);
    for (int aggregate : ps::aggregates_of(retail::DIA_CAPTURE_SCORE_REASON)) {
        EXPECT_EQ(score_of(*player, aggregate), 12) << aggregate;
    }

    // A kill's count comes from the death path; its score comes from here.
    player->score = 16;
    ps::score_changed(player.get(), ps::KILL_SCORE_REASON);
    EXPECT_EQ(count_of(*player, ps::KILL_SCORE_REASON), 0);
    EXPECT_EQ(score_of(*player, ps::KILL_SCORE_REASON), 10);
}

TEST_F(ProfileStatsTest, TickCountsGroundDistanceActiveAndAwayTimeAndMinutesOnTheMap) {
    server.config.default_map = "DarudOduvov";
    const auto player = human(1, retail::TEAM1);
    const auto enemy = human(2, retail::TEAM2);
    const auto enemy_bot = bot(3, retail::TEAM2);
    player->alive = true;
    player->airborne = false;
    const double dt = 1.0 / 60.0;

    ps::tick(player.get(), &server, dt);
    EXPECT_DOUBLE_EQ(player->profile_stats->afk_seconds, dt);  // nothing seen yet
    for (int i = 0; i < 3; ++i) {
        auto at = player->position();
        player->set_position(at[0] + 0.5, at[1], at[2]);
        ps::tick(player.get(), &server, dt);
    }
    EXPECT_EQ(count_of(*player, ps::COMBAT_DISTANCE_RAN_TOTAL), 1);
    EXPECT_TRUE(player->profile_stats->activity_seen);
    EXPECT_EQ(player->profile_stats->human_opponents, 1);
    EXPECT_EQ(player->profile_stats->bot_opponents, 1);

    // A respawn far away is no movement.
    auto at = player->position();
    player->set_position(at[0] + 40.0, at[1], at[2]);
    ps::tick(player.get(), &server, dt);
    EXPECT_EQ(count_of(*player, ps::COMBAT_DISTANCE_RAN_TOTAL), 1);

    // A minute alive on a team counts one unit of the map's time.
    for (int i = 0; i < 3600; ++i) ps::tick(player.get(), &server, dt);
    EXPECT_EQ(count_of(*player, 168), 1);
    // Standing still for a minute turns the time into away time.
    EXPECT_GE(player->profile_stats->idle_seconds, 60.0 - 1e-6);
    const double afk = player->profile_stats->afk_seconds;
    ps::tick(player.get(), &server, dt);
    EXPECT_GT(player->profile_stats->afk_seconds, afk);
    const double active = player->profile_stats->active_seconds;
    const auto facing = player->orientation();
    player->set_orientation_vector(-facing[0], -facing[1] + 0.5, facing[2]);
    ASSERT_NE(player->orientation(), facing);
    ps::tick(player.get(), &server, dt);
    EXPECT_GT(player->profile_stats->active_seconds, active);

    // Steps outside (0, 1] count nothing.
    const double connected = player->profile_stats->connected_seconds;
    ps::tick(player.get(), &server, 0.0);
    ps::tick(player.get(), &server, 1.5);
    EXPECT_DOUBLE_EQ(player->profile_stats->connected_seconds, connected);
    (void)enemy;
    (void)enemy_bot;
}

TEST_F(ProfileStatsTest, TheSuspicionReportDerivesHitscanKillsFromTheCounters) {
    const auto player = human(1);
    EXPECT_FALSE(anticheat_report::profile_kills(*player));
    EXPECT_TRUE(anticheat_report::raw_stats(*player)["hitscan_kills"].is_null());
    auto& stats = *ps::tracker(player.get());
    stats.add(ps::KILL_SCORE_REASON, 10);
    stats.add(ps::KILL_SCORE_HEADSHOT_REASON, 2);
    stats.add(ps::KILL_SCORE_MELEE_REASON, 3);
    stats.add(94, 4);  // SOLDIER_GRENADE_KILLS
    const auto kills = anticheat_report::profile_kills(*player);
    ASSERT_TRUE(kills);
    EXPECT_EQ(kills->hitscan_kills, 3);
    EXPECT_EQ(kills->headshot_kills, 2);
    stats.add(ps::KILL_SCORE_MELEE_REASON, 5);
    EXPECT_EQ(anticheat_report::profile_kills(*player)->hitscan_kills, 2);
    EXPECT_EQ(anticheat_report::raw_stats(*player)["headshot_kills"], 2);
}

}  // namespace
}  // namespace kelvarn

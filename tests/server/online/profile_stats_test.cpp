/*
 * Checks the per-player profile statistics: which events book a count or a score, under which
 * number, and for whom. Game events such as shots, hits, deaths, score changes and ticks go in
 * through free functions, which keep their state in the player's profile_stats; the tests read the
 * result back through snapshot or from that state directly. The mode and configuration of the
 * shared server decide whether a player is tracked at all. The last test follows the same counters
 * into the anticheat report.
 */
#include "server/online/profile_stats.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat_report.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

namespace ps = profile_stats;

// A statistic that was never booked reads as 0 here, the same as one booked with a zero count.
// Tests that must prove nothing was booked check that the snapshot is empty instead.
std::int64_t count_of(const Player& player, int stat) {
    const auto values = ps::snapshot(&player);
    const auto found = values.find(stat);
    return found == values.end() ? 0 : found->second.count;
}

// Count and score are separate values of one statistic, and an event may raise one without the
// other, so they are read apart.
std::int64_t score_of(const Player& player, int stat) {
    const auto values = ps::snapshot(&player);
    const auto found = values.find(stat);
    return found == values.end() ? 0 : found->second.score;
}

// Holds one server with a default configuration and no running mode; tests that need a mode or
// another configuration set it themselves before they book anything.
class ProfileStatsTest : public ::testing::Test {
  protected:
    ProfileStatsTest() : server(io.get_executor(), ServerConfig{}) {}

    // Links both directions by hand: the connection shares ownership of the player, while the
    // player gets only a raw pointer back. The player must also be in server.players, because the
    // tick test expects opponents to be counted from the server.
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

    // A bot is built exactly like a human, connection included, so is_bot is the only difference a
    // test can be measuring.
    PlayerPtr bot(int id, int team) {
        auto player = human(id, team);
        player->is_bot = true;
        return player;
    }

    // Members are destroyed in reverse order, so the connections go first, then the server they
    // were built with, and the io_context whose executor the server uses goes last. Keep this
    // order.
    asio::io_context io;
    KelvarnServer server;
    // Shares ownership of the connections, so the raw pointers held by the players stay valid for
    // the whole test even if the server drops a connection.
    std::vector<std::shared_ptr<Connection>> connections;
};

// The expected tables are written out here rather than read from the code under test, so a changed
// number has to be changed on both sides. The loops also visit the ids missing from the tables,
// which must give an empty word or no statistic.
TEST(ProfileStatsTables, WordsKillToolsAndMapKeysFollowTheRetailTables) {
    // Every class word, weapon word, explosive credit and class-by-tool kill statistic; every
    // pair outside these tables counts nothing.
    const std::map<int, std::string_view> class_words = {
        {0, "SOLDIER"},         {1, "SCOUT"},     {2, "ROCKETEER"}, {3, "MINER"},
        {5, "CLASSIC_SOLDIER"}, {6, "GANGSTER"},  {7, "GANGSTER"},  {8, "GANGSTER"},
        {9, "GANGSTER"},        {10, "GANGSTER"}, {11, "GANGSTER"}, {12, "ENGINEER"},
        {16, "SPECIALIST"},     {17, "MEDIC"}};
    // Some tools share a word: 2 and 4, 11 and 31, 17 and 36. Where a class has a statistic for
    // such a pair, both tools lead to the same number, as 11 and 31 both give 94 for SOLDIER.
    const std::map<int, std::string_view> tool_words = {{0, "PICKAXE"},
                                                        {1, "KNIFE"},
                                                        {2, "SPADE"},
                                                        {3, "SUPERSPADE"},
                                                        {4, "SPADE"},
                                                        {6, "RIFLE"},
                                                        {7, "SMG"},
                                                        {8, "MINIGUN"},
                                                        {9, "SHOTGUN"},
                                                        {10, "SHOTGUN2"},
                                                        {11, "GRENADE"},
                                                        {12, "RPG"},
                                                        {13, "RPG2"},
                                                        {16, "TURRET"},
                                                        {17, "PISTOL"},
                                                        {18, "SNIPER"},
                                                        {19, "SNIPER2"},
                                                        {20, "LANDMINE"},
                                                        {21, "DYNAMITE"},
                                                        {29, "SNOWBLOWER"},
                                                        {31, "GRENADE"},
                                                        {32, "APG"},
                                                        {33, "MOLOTOV"},
                                                        {34, "CROWBAR"},
                                                        {35, "TOMMYGUN"},
                                                        {36, "PISTOL"},
                                                        {49, "RIOTSTICK"},
                                                        {50, "MACHETE"},
                                                        {52, "RIOTSHIELD"},
                                                        {53, "AUTOSHOTGUN"},
                                                        {54, "CHEMICALBOMB"},
                                                        {55, "GRENADELAUNCHER"},
                                                        {57, "STICKYGRENADE"},
                                                        {58, "MINELAUNCHER"},
                                                        {59, "C4"},
                                                        {60, "ASSAULTRIFLE"},
                                                        {61, "LIGHTMACHINEGUN"},
                                                        {62, "AUTOPISTOL"}};
    // Kill type to the tool that gets the credit, whatever the killer holds at that moment. For
    // example kill type 3 always credits tool 11, even if the killer has switched to a rifle
    // since.
    const std::map<int, int> kill_tools = {
        {3, 11},  {4, 12},  {5, 13},  {6, 14},  {14, 20}, {15, 21}, {18, 16}, {21, 29},
        {22, 31}, {23, 32}, {24, 33}, {31, 54}, {32, 55}, {34, 57}, {35, 58}, {36, 59}};
    // Class word to (tool, statistic).
    const std::map<std::string_view, std::map<int, int>> kill_stats = {
        {"SOLDIER",
         {{8, 90},
          {12, 91},
          {13, 92},
          {17, 93},
          {36, 93},
          {11, 94},
          {31, 94},
          {32, 95},
          {29, 96},
          {2, 97},
          {4, 97},
          {1, 98},
          {60, 249}}},
        {"SCOUT", {{18, 102}, {19, 103}, {20, 104}, {29, 105}, {0, 106}, {1, 107}}},
        {"ROCKETEER", {{7, 112}, {16, 113}, {11, 114}, {31, 114}, {2, 115}, {4, 115}, {0, 116}}},
        {"MINER", {{9, 120}, {10, 121}, {21, 122}, {29, 123}, {3, 124}, {0, 125}, {59, 247}}},
        {"GANGSTER", {{35, 130}, {17, 131}, {36, 131}, {33, 132}, {34, 133}}},
        {"CLASSIC_SOLDIER", {{6, 134}, {11, 135}, {31, 135}, {2, 136}, {4, 136}}},
        {"ENGINEER",
         {{7, 225},
          {16, 226},
          {11, 227},
          {31, 227},
          {2, 228},
          {4, 228},
          {0, 229},
          {29, 233},
          {58, 248}}},
        {"SPECIALIST",
         {{50, 237},
          {54, 239},
          {55, 240},
          {57, 241},
          {53, 242},
          {2, 243},
          {4, 243},
          {7, 244},
          {62, 250}}},
        {"MEDIC", {{49, 234}, {52, 235}, {61, 236}, {0, 245}, {10, 246}}},
    };

    for (int tool = 0; tool < ps::STATS_MAX_WEAPONS; ++tool) {
        const auto word = tool_words.find(tool);
        EXPECT_EQ(ps::tool_label(tool), word == tool_words.end() ? "" : word->second) << tool;
    }
    // Ids 4, 13 to 15, 18 and 19 have no class word, so no tool may yield a statistic for them.
    // Ids 6 to 11 share GANGSTER and therefore one set of statistics.
    for (int class_id = 0; class_id < 20; ++class_id) {
        const auto word = class_words.find(class_id);
        EXPECT_EQ(ps::class_prefix(class_id), word == class_words.end() ? "" : word->second)
            << class_id;
        for (int tool = 0; tool < ps::STATS_MAX_WEAPONS; ++tool) {
            std::optional<int> expected;
            if (word != class_words.end()) {
                // at() throws if a class word has no row in kill_stats, so a class added to the
                // first table alone stops the test instead of passing unnoticed.
                const auto& stats = kill_stats.at(word->second);
                if (const auto found = stats.find(tool); found != stats.end()) {
                    expected = found->second;
                }
            }
            EXPECT_EQ(ps::class_tool_kill_stat(class_id, tool), expected)
                << "class " << class_id << " tool " << tool;
        }
    }
    // The held tool passed in is 6, which is not a value in kill_tools, so a result of 6 can only
    // mean that the held tool was credited. Kill types outside both groups must credit nothing.
    for (int kill_type = 0; kill_type < 40; ++kill_type) {
        std::optional<int> expected;
        if (kill_type <= retail::MELEE_KILL) expected = 6;  // weapon, headshot, melee: the held one
        if (const auto found = kill_tools.find(kill_type); found != kill_tools.end()) {
            expected = found->second;
        }
        EXPECT_EQ(ps::credited_tool(kill_type, 6), expected) << "kill type " << kill_type;
    }

    // Several names can lead to one statistic: both names here give 168. Case and underscores do
    // not matter either, since "ww_2" below finds the same 171 as "WW2".
    EXPECT_EQ(ps::map_time_stat("DarudOduvov"), 168);
    EXPECT_EQ(ps::map_time_stat("Mayan Jungle"), 168);
    EXPECT_EQ(ps::map_time_stat("WW2"), 171);
    EXPECT_EQ(ps::map_time_stat("City of Chicago"), 180);
    EXPECT_EQ(ps::map_time_stat("nowhere"), std::nullopt);
    // The answer kept for the last name follows a change of name, back and forth.
    const std::pair<const char*, std::optional<int>> names[] = {
        {"WW2", 171},  {"WW2", 171},         {"nowhere", std::nullopt},
        {"ww_2", 171}, {"DarudOduvov", 168}, {"WW2", 171},
    };
    for (const auto& [name, expected] : names) EXPECT_EQ(ps::map_time_stat(name), expected) << name;
}

TEST(ProfileStatsRecord, RefusesUnknownIdsAndNegativeDeltasAndCountsWholeUnits) {
    ps::ProfileStats stats;
    // These are the neighbours of the accepted ids used further down: 251 follows 250, 999
    // precedes 1000, and 1066, 2066 and 3066 each follow the last id of their block.
    for (int stat : {-1, 251, 999, 1066, 2066, 3066, 4000}) {
        EXPECT_THROW(stats.add(stat), std::invalid_argument) << stat;
    }
    // A negative count and a negative score are each refused on their own. The empty map
    // afterwards shows that a refused call leaves no entry behind, not even one with zeros.
    EXPECT_THROW(stats.add(1, -1, 0), std::invalid_argument);
    EXPECT_THROW(stats.add(1, 0, -5), std::invalid_argument);
    EXPECT_TRUE(stats.values.empty());
    for (int stat : {0, 250, 1000, 1065, 2065, 3065}) stats.add(stat);
    EXPECT_EQ(stats.values.size(), 6u);

    // Three half steps count one unit and keep half a unit; ten tenths make one more.
    for (int i = 0; i < 3; ++i) stats.fractional(142, 0.5);
    // Three steps of 0.5 add up to 1.5: the whole unit moves to the count and 0.5 stays in the
    // remainder for later calls.
    EXPECT_EQ(stats.values[142].count, 1);
    EXPECT_DOUBLE_EQ(stats.remainder[142], 0.5);
    // In double arithmetic, adding 0.1 five times to 0.5 ends at 0.9999999999999999, not 1. The
    // second unit is therefore reached only if the carry allows for rounding; a plain floor of the
    // sum would leave the count at 1.
    for (int i = 0; i < 5; ++i) stats.fractional(142, 0.1);
    EXPECT_EQ(stats.values[142].count, 2);
}

TEST_F(ProfileStatsTest, BotsTheEditorHostsAndAnEndedModeBookNothing) {
    const auto b = bot(1, retail::TEAM1);
    const auto h = human(2, retail::TEAM2);
    ps::shot(b.get());
    // The arguments are victim, killer and kill type. Here the human dies and the bot gets the
    // kill, so one call checks both sides.
    ps::death(h.get(), b.get(), retail::WEAPON_KILL);
    EXPECT_TRUE(ps::snapshot(b.get()).empty());
    // A human killed by a bot still books the death.
    EXPECT_EQ(count_of(*h, ps::DEATH_SCORE_REASON), 1);

    // Once the mode has ended, nothing more is booked, not even for a player tracked before.
    server.mode = modes::get_mode_class("tdm")->create(server);
    EXPECT_NE(ps::tracker(h.get()), nullptr);
    // The ended flag is looked up on each call, not once per player: h already has statistics, yet
    // tracker now returns null and the next death leaves the count at 1. Reading the old values
    // through snapshot still works.
    server.mode->ended = true;
    EXPECT_EQ(ps::tracker(h.get()), nullptr);
    ps::death(h.get(), b.get(), retail::WEAPON_KILL);
    EXPECT_EQ(count_of(*h, ps::DEATH_SCORE_REASON), 1);
    // The ended mode has to go, or it would refuse every player below and hide what default_mode
    // decides.
    server.mode.reset();

    server.config.default_mode = "ugc";
    EXPECT_EQ(ps::tracker(human(3).get()), nullptr);
    // The codes match in any case but only as whole words: "uGc" is refused, while "ugcs" and
    // "tuto" below are tracked like an ordinary mode.
    for (const char* code : {"TUT", "Tutorial", "uGc"}) {
        server.config.default_mode = code;
        EXPECT_EQ(ps::tracker(human(3).get()), nullptr) << code;
    }
    for (const char* code : {"tuto", "ugcs", "ctf"}) {
        server.config.default_mode = code;
        EXPECT_NE(ps::tracker(human(3).get()), nullptr) << code;
    }
    server.config.default_mode = "tdm";
    // The ugc_runtime flag is enough by itself: tdm would be tracked without it.
    server.config.ugc_runtime = true;
    EXPECT_EQ(ps::tracker(human(4).get()), nullptr);
}

// Shots are counted under 1000 + tool and hits under 2000 + tool. A hit belongs to the latest
// shot, and each shot can give at most one, which keeps hits from exceeding shots when a shotgun
// strikes several times.
TEST_F(ProfileStatsTest, OneShotCountsOneHitHoweverManyPelletsOrTargetsItStrikes) {
    const auto shooter = human(1, retail::TEAM1, retail::SHOTGUN_TOOL);
    const auto enemy_a = human(2, retail::TEAM2);
    const auto enemy_b = human(3, retail::TEAM2);
    const auto mate = human(4, retail::TEAM1);

    // A hit with no shot before it has nothing to belong to and is dropped.
    ps::hit(shooter.get(), enemy_a.get());  // no shot yet
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 0);
    ps::shot(shooter.get());
    ps::hit(shooter.get(), enemy_a.get());
    ps::hit(shooter.get(), enemy_a.get());
    ps::hit(shooter.get(), enemy_b.get());
    EXPECT_EQ(count_of(*shooter, 1000 + retail::SHOTGUN_TOOL), 1);
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 1);

    // Striking a teammate or oneself neither counts nor uses up the shot: the enemy struck
    // afterwards by this same shot still raises the hits from 1 to 2.
    ps::shot(shooter.get());
    ps::hit(shooter.get(), mate.get());
    ps::hit(shooter.get(), shooter.get());
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 1);
    ps::hit(shooter.get(), enemy_b.get());
    EXPECT_EQ(count_of(*shooter, 2000 + retail::SHOTGUN_TOOL), 2);

    // With a tool number of -1 the shot is ignored altogether, so the serial stays at the 2 shots
    // fired above.
    shooter->tool = -1;
    ps::shot(shooter.get());
    EXPECT_EQ(shooter->profile_stats->shot_serial, 2);
}

TEST_F(ProfileStatsTest, DeathsBookTheirKindsAndStreaksAtFiveTenAndFifteen) {
    const auto killer = human(1, retail::TEAM1, retail::RIFLE_TOOL);
    // The class decides which statistic a tool's kill goes to. For class 16, tool 53 leads to 242
    // and tool 62 to 250, the numbers checked below.
    killer->class_id = 16;  // Specialist
    const auto victim = human(2, retail::TEAM2);
    const auto mate = human(3, retail::TEAM1);

    // Dying through a change of team is not a death for the statistics, so the victim's snapshot
    // stays empty.
    ps::death(victim.get(), nullptr, retail::TEAM_CHANGE_KILL);
    EXPECT_TRUE(ps::snapshot(victim.get()).empty());

    // When victim and killer are the same player, the death and the suicide are both booked.
    ps::death(victim.get(), victim.get(), retail::FALL_KILL);
    EXPECT_EQ(count_of(*victim, ps::DEATH_SCORE_REASON), 1);
    EXPECT_EQ(count_of(*victim, ps::SUICIDE_SCORE_REASON), 1);

    // A teamkill is booked in place of a kill, not in addition to one.
    ps::death(mate.get(), killer.get(), retail::WEAPON_KILL);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_TEAMKILL_REASON), 1);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_REASON), 0);

    killer->tool = 53;
    // The streak is set by hand before the call, and 4 lies just below the first threshold, so no
    // streak total may move.
    killer->kill_streak = 4;
    // One headshot raises three statistics of the killer: the kill, the headshot and the one for
    // class and tool.
    ps::death(victim.get(), killer.get(), retail::HEADSHOT_KILL);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_REASON), 1);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_HEADSHOT_REASON), 1);
    EXPECT_EQ(count_of(*killer, 242), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_5INAROW_TOTAL), 0);

    killer->tool = 62;
    // Each total moves only when the streak equals its threshold. The 6 must not count as another
    // five, and neither may 10 or 15, so all three totals end at 1 after four kills.
    for (std::int64_t streak : {5, 6, 10, 15}) {
        killer->kill_streak = streak;
        ps::death(victim.get(), killer.get(), retail::MELEE_KILL);
    }
    EXPECT_EQ(count_of(*killer, 250), 4);
    EXPECT_EQ(count_of(*killer, ps::KILL_SCORE_MELEE_REASON), 4);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_5INAROW_TOTAL), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_10INAROW_TOTAL), 1);
    EXPECT_EQ(count_of(*killer, ps::COMBAT_15INAROW_TOTAL), 1);

    // A zombie's kill with its hands raises two totals of its own, one for humans killed and one
    // for the hands.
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

    // The fall from 10 to 4 books nothing but moves the baseline. The next rise is 6 - 4 = 2,
    // which makes two counts and a score of 10 + 2 = 12. Measured from the old 10, the rise to 6
    // would be lost.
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
    // The rise is 16 - 6 = 10. Only the score is booked under the kill reason, because a count
    // here as well would count each kill twice.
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
    // At this step 3600 ticks make one minute, the length of the long loops below.
    const double dt = 1.0 / 60.0;

    // The first tick has no earlier position to compare with, so the whole step goes to away time.
    ps::tick(player.get(), &server, dt);
    EXPECT_DOUBLE_EQ(player->profile_stats->afk_seconds, dt);  // nothing seen yet
    for (int i = 0; i < 3; ++i) {
        auto at = player->position();
        player->set_position(at[0] + 0.5, at[1], at[2]);
        ps::tick(player.get(), &server, dt);
    }
    // Three moves of 0.5 make 1.5 units of distance: one is counted and the half is carried.
    EXPECT_EQ(count_of(*player, ps::COMBAT_DISTANCE_RAN_TOTAL), 1);
    EXPECT_TRUE(player->profile_stats->activity_seen);
    EXPECT_EQ(player->profile_stats->human_opponents, 1);
    EXPECT_EQ(player->profile_stats->bot_opponents, 1);

    // A respawn far away is no movement.
    auto at = player->position();
    // A jump of 40 units within one tick is taken as a change of place and dropped, so the count
    // stays at 1.
    player->set_position(at[0] + 40.0, at[1], at[2]);
    ps::tick(player.get(), &server, dt);
    EXPECT_EQ(count_of(*player, ps::COMBAT_DISTANCE_RAN_TOTAL), 1);

    // A minute alive on a team counts one unit of the map's time.
    for (int i = 0; i < 3600; ++i) ps::tick(player.get(), &server, dt);
    EXPECT_EQ(count_of(*player, 168), 1);
    // After a change of map the minutes go to the new map's time.
    server.config.default_map = "WW2";
    // The map is read from the configuration while ticking, so the same player's next minute lands
    // on 171 and the 168 booked before stays untouched.
    for (int i = 0; i < 3600; ++i) ps::tick(player.get(), &server, dt);
    EXPECT_EQ(count_of(*player, 171), 1);
    EXPECT_EQ(count_of(*player, 168), 1);
    server.config.default_map = "DarudOduvov";
    // Standing still for a minute turns the time into away time.
    EXPECT_GE(player->profile_stats->idle_seconds, 60.0 - 1e-6);
    const double afk = player->profile_stats->afk_seconds;
    ps::tick(player.get(), &server, dt);
    EXPECT_GT(player->profile_stats->afk_seconds, afk);
    const double active = player->profile_stats->active_seconds;
    const auto facing = player->orientation();
    // Turning the view without moving must count as activity. The assertion below makes sure the
    // orientation really changed; otherwise the check of active time would test nothing.
    player->set_orientation_vector(-facing[0], -facing[1] + 0.5, facing[2]);
    ASSERT_NE(player->orientation(), facing);
    // A single tick with new input is enough to end the away state, even after more than a minute
    // of standing still.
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
    // A player without statistics gives no result, and the report shows null rather than 0, so
    // "nothing known" stays distinct from "no kills".
    EXPECT_FALSE(anticheat_report::profile_kills(*player));
    EXPECT_TRUE(anticheat_report::raw_stats(*player)["hitscan_kills"].is_null());
    auto& stats = *ps::tracker(player.get());
    stats.add(ps::KILL_SCORE_REASON, 10);
    stats.add(ps::KILL_SCORE_HEADSHOT_REASON, 2);
    stats.add(ps::KILL_SCORE_MELEE_REASON, 3);
    stats.add(94, 4);  // SOLDIER_GRENADE_KILLS
    const auto kills = anticheat_report::profile_kills(*player);
    ASSERT_TRUE(kills);
    // Kills by melee and grenade are taken off the total: 10 - 3 - 4 = 3. Headshots are part of
    // that rest and are not subtracted.
    EXPECT_EQ(kills->hitscan_kills, 3);
    EXPECT_EQ(kills->headshot_kills, 2);
    stats.add(ps::KILL_SCORE_MELEE_REASON, 5);
    // Melee is now 8, so the subtraction gives 10 - 8 - 4 = -2. The result is raised to the 2
    // headshots, which keeps headshot kills from exceeding hitscan kills.
    EXPECT_EQ(anticheat_report::profile_kills(*player)->hitscan_kills, 2);
    EXPECT_EQ(anticheat_report::raw_stats(*player)["headshot_kills"], 2);
}

}  // namespace
}  // namespace kelvarn

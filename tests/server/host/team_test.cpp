/*
 * Checks Team on its own, without a running server: membership, spawn points, score, reset and the
 * packed colour. Each test builds its own teams, mostly through blue(), so no state passes from
 * one test to the next. Players are added by address and compared as pointers.
 */
#include "server/host/team.h"

#include <gtest/gtest.h>

#include "server/players/player.h"

namespace kelvarn {
namespace {

Team blue() {
    return Team(2, "TEAM1_COLOR", {44, 117, 179});
}

TEST(Team, MembersAreKeptOnceInOrderAndMissingOnesAreIgnored) {
    Team team = blue();
    Player a(0, "a", 2, 0, nullptr), b(1, "b", 2, 0, nullptr);
    team.add_player(&a);
    team.add_player(&b);
    team.add_player(&a);
    EXPECT_EQ(team.player_count(), 2u);
    EXPECT_EQ(team.players.front(), &a);
    team.remove_player(&b);
    // The second removal finds no such member and must leave the count at 1.
    team.remove_player(&b);
    EXPECT_EQ(team.player_count(), 1u);
    EXPECT_EQ(team.debug_text(), "Team(id=2, name='TEAM1_COLOR', players=1)");
}

TEST(Team, SpawnRotationAndFixedPointsByTeam) {
    Team team2 = blue();
    Team team3(3, "TEAM2_COLOR", {137, 179, 44});
    // The second pass shows that a team without added points returns the same fixed point on each
    // call.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(team2.get_spawn_point(), (Team::Point{64.0, 256.0, 58.0}));
        EXPECT_EQ(team3.get_spawn_point(), (Team::Point{448.0, 256.0, 58.0}));
    }
    team2.add_spawn_point(1, 1, 1);
    team2.add_spawn_point(2, 2, 2);
    team2.add_spawn_point(3, 3, 3);
    EXPECT_EQ(team2.get_spawn_point()[0], 1.0);
    EXPECT_EQ(team2.get_spawn_point()[0], 2.0);
    // Point 3 has not been handed out yet. Reset rewinds the rotation but keeps the added points,
    // so the next calls give 1, 2, 3 and then wrap to 1.
    team2.reset();
    EXPECT_EQ(team2.get_spawn_point()[0], 1.0);
    EXPECT_EQ(team2.get_spawn_point()[0], 2.0);
    EXPECT_EQ(team2.get_spawn_point()[0], 3.0);
    EXPECT_EQ(team2.get_spawn_point()[0], 1.0);
}

TEST(Team, LockedScoreStillCountsCapturesAndKills) {
    Team team = blue();
    team.locked_score = true;
    team.add_capture();
    team.add_kill();
    // Points offered while locked are dropped, not saved up: adding 3 after unlocking gives 3, not
    // 8.
    team.add_score(5);
    EXPECT_EQ(team.captures, 1);
    EXPECT_EQ(team.kills, 1);
    EXPECT_EQ(team.score, 0);
    team.locked_score = false;
    team.add_score(3);
    EXPECT_EQ(team.score, 3);
}

TEST(Team, ResetKeepsIdentityMembersIntelPositionAndRuleFlags) {
    Team team = blue();
    Player a(0, "a", 2, 0, nullptr);
    team.add_player(&a);
    team.add_score(4);
    team.set_intel_position(1, 2, 3);
    team.pick_up_intel(&a);
    team.locked_score = true;
    team.infinite_blocks = true;
    team.reset();
    EXPECT_EQ(team.score, 0);
    EXPECT_EQ(team.intel_holder, nullptr);
    EXPECT_EQ(team.intel_position, (Team::Point{1, 2, 3}));
    EXPECT_EQ(team.player_count(), 1u);
    EXPECT_TRUE(team.locked_score);
    EXPECT_TRUE(team.infinite_blocks);
    team.drop_intel(4, 5, 6);
    EXPECT_EQ(team.intel_position, (Team::Point{4, 5, 6}));
    team.pick_up_intel(&a);
    team.return_intel({7, 8, 9});
    EXPECT_EQ(team.intel_holder, nullptr);
    EXPECT_EQ(team.intel_position, (Team::Point{7, 8, 9}));
}

TEST(Team, PackedColour) {
    // Red is the highest byte: 44, 117, 179 are 0x2C, 0x75, 0xB3.
    EXPECT_EQ(blue().color_int(), 0x2C75B3u);
    EXPECT_EQ(Team(3, "x", {137, 179, 44}).color_int(), 0x89B32Cu);
}

}  // namespace
}  // namespace kelvarn

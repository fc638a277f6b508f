#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "server/session/connection.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// The whole end of a round on a server without vote or transition services: the win, the wait
// before the statistics, no dwell, then the in-place restart. Takes five real seconds.
TEST_F(ModeTest, WinningRoundRestartsInPlaceWithFreshScores) {
    config.end_screen_seconds = 0.0;
    config.mode_settings["tdm"] = ConfigTable{{"score_limit", std::int64_t{2}}};
    auto& mode = install<TDMMode>();
    Connection killer_link(*server, nullptr);
    Connection victim_link(*server, nullptr);
    const auto killer = add_player(0, TEAM1, "killer");
    const auto victim = add_player(1, TEAM2, "victim");
    const auto idle = add_player(2, TEAM2, "idle");  // no connection: not respawned
    killer->connection = &killer_link;
    victim->connection = &victim_link;
    run(mode.on_mode_start());

    for (int i = 0; i < 2; ++i)
        run(mode.dispatch_event(ModeEvent::player_kill(killer, victim, retail::WEAPON_KILL)));
    victim->alive = false;
    idle->alive = false;
    ASSERT_TRUE(mode.ended);
    ASSERT_EQ(mode.winner, TEAM1);
    ASSERT_TRUE(mode.end_task_running());
    ASSERT_EQ(team(TEAM1).score, 2);
    const auto killer_life = killer->replication_generation;
    const auto victim_life = victim->replication_generation;
    server->_mode_events.clear();

    io.restart();
    io.run();  // returns once the end task has finished

    EXPECT_TRUE(mode.started);
    EXPECT_FALSE(mode.ended);
    EXPECT_FALSE(mode._end_sequence_running);
    EXPECT_FALSE(mode.end_task_running());
    EXPECT_FALSE(mode.winner.has_value());
    EXPECT_EQ(team(TEAM1).score, 0);
    EXPECT_EQ(team(TEAM2).score, 0);
    EXPECT_EQ(killer->score, 0);
    // Every playing human starts a new life at once, alive or dead; a respawn is queued.
    EXPECT_TRUE(victim->alive);
    EXPECT_GT(victim->replication_generation, victim_life);
    EXPECT_GT(killer->replication_generation, killer_life);
    EXPECT_FALSE(idle->alive);
    EXPECT_EQ(server->_mode_events.size(), 2u);
    EXPECT_EQ(mode.elapsed_time, 0.0);
}

}  // namespace
}  // namespace kelvarn::test

// change_team and the transition-death rule against a server object without a network.

#include "server/handlers/team_change.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

constexpr int SPECTATOR = retail::TEAM_SPECTATOR;
using retail::TEAM1;
using retail::TEAM2;

// Tests call change_team and its helpers directly on a server whose connections have no peer.
// Times are set by moving stored stamps into the past, so no test has to sleep.
class TeamChange : public ::testing::Test {
  protected:
    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        return c;
    }

    // A player with a connection that sends nowhere (none for a bot), alive unless a spectator.
    PlayerPtr add_player(int id, int team, bool bot = false) {
        // A bot keeps the null link, which is how the balance test gets a player without a
        // connection.
        Connection* link = nullptr;
        if (!bot) {
            // The player stores only a raw pointer, so the connection is handed to the server to
            // keep it alive after this function returns.
            auto connection = std::make_shared<Connection>(server, nullptr);
            server.connections.add(connection);
            link = connection.get();
        }
        auto player =
            std::make_shared<Player>(id, "p" + std::to_string(id), team, retail::RIFLE_TOOL, link);
        player->is_bot = bot;
        if (link != nullptr) link->player = player;
        server.players.add(player);
        // The server's player list and the team's own list are separate, and both must know the
        // player. The check covers a team without a record.
        if (Team* record = server.team(team)) record->add_player(player.get());
        player->apply_class_selection(
            normalize_server_selection(server.config, retail::CLASS_SOLDIER));
        if (team != SPECTATOR) {
            player->spawn(256.0, 256.0, 50.0);
            // Puts the spawn a minute back, so that the hits the tests place a few seconds ago
            // belong to the current life.
            player->spawned_at = monotonic_seconds() - 60.0;
        }
        return player;
    }

    // `attacker` last hurt `victim` this many seconds ago.
    static void hit(Player& victim, const Player& attacker, double seconds_ago) {
        victim._last_combat_damage_at = monotonic_seconds() - seconds_ago;
        victim._last_damage_source_id = attacker.id;
    }

    // Reads a counter without creating it, so a check that never failed gives 0.
    std::uint64_t checks(const std::string& kind) {
        const auto& counts = server.metrics->client_check_failures;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    // Compares addresses, because the list holds raw pointers and the question is whether this
    // very object is a member.
    static bool on_team(const Team& team, const Player& player) {
        for (const Player* member : team.players)
            if (member == &player) return true;
        return false;
    }

    // The server is built from this context's executor, so the context has to come first and be
    // destroyed last.
    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
};

TEST_F(TeamChange, AnAcceptedMoveChangesTeamRecordsLifeAndQueuesTheModeEvent) {
    const auto mover = add_player(1, TEAM1);
    ASSERT_TRUE(change_team(server, mover, TEAM2));
    EXPECT_EQ(mover->team, TEAM2);
    // Both lists are checked: a move that only set `team` would leave the player counted on his
    // old side.
    EXPECT_FALSE(on_team(*server.team(TEAM1), *mover));
    EXPECT_TRUE(on_team(*server.team(TEAM2), *mover));
    // A transition death: dead, no death counted, the respawn wait running.
    EXPECT_FALSE(mover->alive);
    EXPECT_EQ(mover->deaths, 0);
    EXPECT_GT(mover->death_time, 0.0);
    // The event is only queued here. Nothing has drained the queue, so the newest entry belongs to
    // this move.
    ASSERT_FALSE(server._mode_events.empty());
    const ModeEvent& event = server._mode_events.back();
    EXPECT_EQ(event.hook, ModeHook::on_player_team_change);
    EXPECT_EQ(event.first, mover);
    EXPECT_EQ(event.old_team, TEAM1);
    EXPECT_EQ(event.new_team, TEAM2);
}

TEST_F(TeamChange, RefusalsChangeNothing) {
    const auto mover = add_player(1, TEAM1);
    // Already on that team, so there is nothing to change.
    EXPECT_FALSE(change_team(server, mover, TEAM1, true));

    // With the rule off, spectating is closed to everybody. The fifth argument forces a move, and
    // even that does not help.
    server.config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", false}});
    EXPECT_FALSE(change_team(server, mover, SPECTATOR));
    EXPECT_FALSE(change_team(server, mover, SPECTATOR, false, true));  // even forced

    EXPECT_EQ(mover->team, TEAM1);
    EXPECT_TRUE(mover->alive);
    EXPECT_TRUE(server._mode_events.empty());
    // A refusal must not start the cooldown, or a failed try would block the next legal one.
    EXPECT_FALSE(last_team_change_at(mover)->has_value());
}

TEST_F(TeamChange, TheCooldownHoldsASecondMoveForFiveSecondsUnlessForced) {
    const auto mover = add_player(1, TEAM1);
    // The accepted move stores its time. The test then rewrites that stamp instead of waiting: 2.0
    // s ago is inside the five-second hold, 5.1 s is just outside.
    ASSERT_TRUE(change_team(server, mover, TEAM2));
    *last_team_change_at(mover) = monotonic_seconds() - 2.0;
    EXPECT_FALSE(change_team(server, mover, TEAM1, true));
    EXPECT_EQ(mover->team, TEAM2);

    *last_team_change_at(mover) = monotonic_seconds() - 5.1;
    EXPECT_TRUE(change_team(server, mover, TEAM1));
    // The balancer's move ignores the cooldown.
    EXPECT_TRUE(change_team(server, mover, TEAM2, false, true));
    // This move followed the previous one immediately, so the cooldown was certainly running.
    EXPECT_EQ(mover->team, TEAM2);
}

TEST_F(TeamChange, ASpectatorMayLeaveAtOnceAndIsHeldAfterwards) {
    const auto mover = add_player(1, TEAM1);
    ASSERT_TRUE(change_team(server, mover, SPECTATOR));
    EXPECT_EQ(mover->death_time, 0.0);  // a spectator waits for no respawn
    // Less than five seconds after the last move, yet allowed: leaving the spectators is exempt
    // from the hold.
    ASSERT_TRUE(change_team(server, mover, TEAM2));
    // Now a respawn wait does start. The stamp is wall-clock time, unlike the monotonic stamps
    // used for spawns and damage, and the tolerance only allows for a slow run.
    EXPECT_NEAR(mover->death_time, wall_clock_seconds(), 5.0);
    // The exemption covers only the way out; the move to TEAM2 started the hold as usual.
    EXPECT_FALSE(change_team(server, mover, TEAM1));
    EXPECT_EQ(mover->team, TEAM2);
}

TEST_F(TeamChange, AMoveToSpectatorIsAnnouncedAsANewLifeToInGameClients) {
    const auto watcher = add_player(1, TEAM2);
    // Only the watcher is marked as in the game. The second client keeps the default and stands
    // for one that is still loading.
    watcher->connection->in_game = true;
    const auto loading = add_player(2, TEAM2);
    const auto mover = add_player(3, TEAM1);
    // Plants an old death record for the mover, so the test can see that announcing a new life
    // removes it.
    watcher->connection->known_player_deaths[mover->id] = {mover->roster_identity, 99};

    ASSERT_TRUE(change_team(server, mover, SPECTATOR));
    // Built after the move, so it carries the generation the mover has now. The watcher must have
    // stored exactly this pair.
    const PlayerLifeToken life{mover->roster_identity, mover->replication_generation};
    // Must come before the comparison, since operator[] on the next line would add an empty entry
    // for a missing id.
    ASSERT_TRUE(watcher->connection->known_player_lives.contains(mover->id));
    EXPECT_EQ(watcher->connection->known_player_lives[mover->id], life);
    EXPECT_FALSE(watcher->connection->known_player_deaths.contains(mover->id));
    // A client that is not in the game yet is not recorded as knowing this life.
    EXPECT_FALSE(loading->connection->known_player_lives.contains(mover->id));
}

// The target is TEAM2 and the other side TEAM1. Both head counts leave out the mover, who is added
// separately.
struct BalanceCase {
    const char* name;
    int others_on_target;
    int others_on_other;
    int mover_team;
    bool bot;
    bool force;
    bool auto_balance;
    bool moves;
};

TEST_F(TeamChange, AutoBalanceRefusesAMoveToTheLeadingSide) {
    // A lead of two refuses the move, a lead of one allows it. In the third case the mover stands
    // on TEAM1: counting him would make it 5 against 4 and let him go, so the refusal shows that
    // he is left out.
    const std::vector<BalanceCase> cases = {
        {"5 against 3", 5, 3, SPECTATOR, false, false, true, false},
        {"4 against 3", 4, 3, SPECTATOR, false, false, true, true},
        {"the mover is not counted on its old side", 5, 3, TEAM1, false, false, true, false},
        {"forced", 5, 3, SPECTATOR, false, true, true, true},
        {"auto balance off", 5, 3, SPECTATOR, false, false, false, true},
        {"a bot without a connection", 5, 3, SPECTATOR, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the server's list and the team lists are emptied, as players from the previous case
        // in either could distort the head count.
        server.players.clear();
        for (auto& [id, team] : server.teams) team.players.clear();
        server.config.auto_balance = c.auto_balance;
        // Starts at 10 so that the others never collide with the mover's id 1.
        int id = 10;
        for (int i = 0; i < c.others_on_target; ++i) add_player(id++, TEAM2);
        for (int i = 0; i < c.others_on_other; ++i) add_player(id++, TEAM1);
        const auto mover = add_player(1, c.mover_team, c.bot);
        EXPECT_EQ(change_team(server, mover, TEAM2, false, c.force), c.moves);
        // A refused mover must still be on the team he came from, not merely have got a false
        // back.
        EXPECT_EQ(mover->team, c.moves ? TEAM2 : c.mover_team);
    }
}

TEST_F(TeamChange, ARecentEnemyAttackerGetsTheKillOfATransition) {
    const auto enemy = add_player(2, TEAM2);
    const auto credited = add_player(1, TEAM1);
    // 4 s is inside the window for credit, so this transition counts as a real death and a real
    // kill.
    hit(*credited, *enemy, 4.0);
    ASSERT_TRUE(change_team(server, credited, SPECTATOR));
    EXPECT_FALSE(credited->alive);
    EXPECT_EQ(credited->deaths, 1);
    EXPECT_EQ(enemy->kills, 1);
    EXPECT_EQ(checks("transition_death_credited"), 1u);

    const auto late = add_player(3, TEAM1);
    // The same enemy, but 6 s ago: the life still ends, while deaths, kills and the counter stay
    // as they were.
    hit(*late, *enemy, 6.0);
    ASSERT_TRUE(change_team(server, late, SPECTATOR));
    EXPECT_FALSE(late->alive);
    EXPECT_EQ(late->deaths, 0);
    EXPECT_EQ(enemy->kills, 1);
    EXPECT_EQ(checks("transition_death_credited"), 1u);
}

TEST_F(TeamChange, RecentEnemyAttackerNamesOnlyALivingEnemyOfThisLife) {
    const auto enemy = add_player(2, TEAM2);
    const auto friendly = add_player(3, TEAM1);
    const auto watcher = add_player(4, SPECTATOR);
    struct Case {
        const char* name;
        // Null means that the victim hurt himself, since the victim does not exist yet when the
        // table is built.
        const Player* source;
        double seconds_ago;
        bool before_spawn;
        bool victim_dead;
        bool named;
    };
    const std::vector<Case> cases = {
        {"an enemy 4 s ago", enemy.get(), 4.0, false, false, true},
        {"an enemy 6 s ago", enemy.get(), 6.0, false, false, false},
        {"a team mate", friendly.get(), 1.0, false, false, false},
        {"a spectator", watcher.get(), 1.0, false, false, false},
        {"damage of an earlier life", enemy.get(), 1.0, true, false, false},
        {"a dead victim", enemy.get(), 1.0, false, true, false},
        {"the victim itself", nullptr, 1.0, false, false, false},
    };
    int id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new victim for each row, so that no stamp or death from the row before can affect the
        // result.
        const auto victim = add_player(id++, TEAM1);
        hit(*victim, c.source ? *c.source : *victim, c.seconds_ago);
        // Moves the spawn to now, which makes the hit of a second ago older than this life.
        if (c.before_spawn) victim->spawned_at = monotonic_seconds();
        if (c.victim_dead) victim->die();
        // False covers both a null result and any other player, so each row only asks whether the
        // enemy is named.
        EXPECT_EQ(recent_enemy_attacker(server, *victim) == enemy, c.named);
    }
    // A source that has left the server no longer qualifies.
    const auto victim = add_player(40, TEAM1);
    hit(*victim, *enemy, 1.0);
    // The victim remembers only an id. Once the player list no longer has it, a fresh hit leads to
    // nobody.
    server.players.remove(enemy->id);
    EXPECT_EQ(recent_enemy_attacker(server, *victim), nullptr);
}

TEST_F(TeamChange, EndLifeForTransitionIsATransitionDeathWithoutAnAttacker) {
    const auto player = add_player(1, TEAM1);
    // No one has hurt this player, so no killer is returned, yet the life ends without adding a
    // death.
    EXPECT_EQ(end_life_for_transition(server, *player, retail::CLASS_CHANGE_KILL), nullptr);
    EXPECT_FALSE(player->alive);
    EXPECT_EQ(player->deaths, 0);
    // Nothing happens to a dead player.
    EXPECT_EQ(end_life_for_transition(server, *player, retail::CLASS_CHANGE_KILL), nullptr);
    EXPECT_EQ(player->deaths, 0);
}

// Keeps everyone out of TEAM2 and shows that side locked.
class TeamTwoLockedMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    // Always gives a definite answer: true for every team but TEAM2, including the spectators.
    std::optional<bool> allows_team_change(Player&, int new_team) override {
        return new_team != TEAM2;
    }
    void configure_state_data(packets::StateData& packet) override { packet.team2_locked = true; }
};

TEST_F(TeamChange, AModeLockRefusesTheMoveAndTheClientSeesWhichSideIsLocked) {
    // Installed before any move, so the very first request already has to ask it.
    server.mode = std::make_unique<TeamTwoLockedMode>(server);
    const auto mover = add_player(1, TEAM1);
    EXPECT_FALSE(change_team(server, mover, TEAM2, true, true));  // a mode lock holds even forced
    EXPECT_EQ(mover->team, TEAM1);
    EXPECT_TRUE(mover->alive);
    EXPECT_TRUE(server._mode_events.empty());
    // What is shown and what is enforced must agree: the side that refused the move is the one
    // reported as locked.
    EXPECT_TRUE(team_join_locked(server, TEAM2));
    EXPECT_FALSE(team_join_locked(server, TEAM1));
    // Moves the mode allows still go through.
    EXPECT_TRUE(change_team(server, mover, SPECTATOR));
    // The mode was built around this server, so it is removed while the server is still whole.
    server.mode.reset();
}

TEST_F(TeamChange, WithoutAModeNoTeamShowsLocked) {
    // The mode pointer is null here, so the query has to cope without one and answer false.
    EXPECT_FALSE(team_join_locked(server, TEAM1));
    EXPECT_FALSE(team_join_locked(server, SPECTATOR));
}

}  // namespace
}  // namespace kelvarn

// Who receives the score, clock and award packets, as real ENet clients see them: player rows
// only where the player is known, award rows reduced per client, and the replay to a client
// entering the game scene in its order.

#include "server/presentation/scoreboard.h"

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <vector>

#include "modes/base_mode.h"
#include "shared/packets/server_packets.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// Four SetScore fields copied out so that a whole sequence of rows can be compared at once. Vector
// equality checks order and count too, so a repeated or extra row fails a test. Braces fill it as
// type, reason, specifier, value: {1, 0, 20, 11} is a player row giving id 20 a score of 11.
struct Row {
    int type;
    int reason;
    int specifier;
    int value;
    bool operator==(const Row&) const = default;
};

// Keeps the rows in arrival order, team and player rows mixed, because the tests assert the order
// of sending as well as the contents.
std::vector<Row> rows_of(const std::vector<test::ServerPacket>& packets) {
    std::vector<Row> rows;
    for (const auto& score : test::JoinedClientsTest::collected<packets::SetScore>(packets))
        rows.push_back({score.type, score.reason, score.specifier, score.value});
    return rows;
}

// The SetScore player rows among `packets` (team rows left out).
std::vector<Row> player_rows(const std::vector<test::ServerPacket>& packets) {
    std::vector<Row> rows;
    for (const Row& row : rows_of(packets))
        if (row.type == packets::SCORE_PLAYER) rows.push_back(row);
    return rows;
}

// Tests the one flag bit, so other ENet flags set on the packet do not change the answer.
bool reliable(const test::ServerPacket& packet) {
    return (packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
}

class ScoreboardLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override { start(); }
};

TEST_F(ScoreboardLive, PlayerRowsReachOnlyClientsThatKnowThePlayer) {
    test::TestClient a, b;
    const int a_id = join(a, "Alpha");
    const int b_id = join(b, "Bravo");
    // Takes away what joining produced, so the exact comparisons further down see nothing but the
    // packets sent by the test.
    received(a, a_id);
    received(b, b_id);
    const auto scorer = live->call([&] {
        auto player = add_roster_player(20);
        player->score = 150;
        // The known set is given in full: a knows 20 but not even itself, b knows nobody. Both are
        // in the game scene, so a missing row at b can come only from its empty set.
        set_known(a_id, {player});
        set_known(b_id, {});
        scoreboard::send_player_score(live->server(), *player);
        scoreboard::send_player_score(live->server(), *player, retail::SUICIDE_SCORE_REASON);
        return player;
    });
    const auto at_a = received(a, a_id);
    // The same score sent twice arrives twice, in order, differing only in reason; the call
    // without a reason uses the kill reason.
    EXPECT_EQ(player_rows(at_a), (std::vector<Row>{{1, retail::KILL_SCORE_REASON, 20, 150},
                                                   {1, retail::SUICIDE_SCORE_REASON, 20, 150}}));
    for (const auto& packet : at_a)
        if (packet.id() == packets::SetScore::id) {
            EXPECT_TRUE(reliable(packet));
        }
    EXPECT_TRUE(player_rows(received(b, b_id)).empty());

    // Id 20 is reused by a newcomer: the old holder's late score is not published, the
    // newcomer's is.
    live->call([&] {
        live->server().players.remove(20);
        auto newcomer = add_roster_player(20);
        newcomer->score = 3;
        set_known(a_id, {newcomer});
        // The handle from the first call still refers to the removed player, with id 20 and score
        // 150. Client a does know an id 20, so a check by id alone would put 150 on the newcomer;
        // the player object itself has to match.
        scoreboard::send_player_score(live->server(), *scorer);
        scoreboard::send_player_score(live->server(), *newcomer);
    });
    EXPECT_EQ(player_rows(received(a, a_id)),
              (std::vector<Row>{{1, retail::KILL_SCORE_REASON, 20, 3}}));
}

TEST_F(ScoreboardLive, TeamRowsAndClockReachOnlyClientsInTheGame) {
    test::TestClient a, loading;
    const int a_id = join(a, "Alpha");
    // The last argument keeps this client out of the game scene, which is what shuts it out of the
    // rows and locks below.
    const int loading_id = join(loading, "Loader", TEAM1, false);
    received(a, a_id);
    received(loading, loading_id);
    live->call([&] {
        KelvarnServer& server = live->server();
        server.teams.at(TEAM2).score = 4;
        scoreboard::send_team_score(server, server.teams.at(TEAM2));
        // Both ends of the clock are clamped: 4000 goes out as 3599.999 and -5 as 0. The third
        // argument picks reliable delivery, and leaving it out means reliable.
        scoreboard::send_round_timer(server, 4000.0, false);
        scoreboard::send_round_timer(server, -5.0);
        scoreboard::send_lock_team(server, TEAM2, true);
        scoreboard::send_team_lock_class(server, 7, true);
    });
    const auto at_a = received(a, a_id);
    EXPECT_EQ(rows_of(at_a), (std::vector<Row>{{0, retail::KILL_SCORE_REASON, 3, 4}}));
    // Only the two countdowns sent here: the once-a-second refresh never shows the clamp value.
    std::vector<std::pair<float, bool>> clocks;
    for (const auto& packet : at_a) {
        if (packet.id() != packets::DisplayCountdown::id) continue;
        const float timer = test::decode<packets::DisplayCountdown>(packet).timer;
        // A zero clock counts only when reliable, so that an unreliable periodic refresh cannot be
        // mistaken for the one sent above.
        if (timer == 3599.999f || (timer == 0.0f && reliable(packet)))
            clocks.emplace_back(timer, reliable(packet));
    }
    EXPECT_EQ(clocks, (std::vector<std::pair<float, bool>>{{3599.999f, false}, {0.0f, true}}));
    const auto locks = collected<packets::LockTeam>(at_a);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].team_id, 3);
    EXPECT_EQ(locks[0].locked, 1);
    const auto class_locks = collected<packets::TeamLockClass>(at_a);
    ASSERT_EQ(class_locks.size(), 1u);
    EXPECT_EQ(class_locks[0].team_id, 2);  // a team without a wire form goes as 2

    const auto at_loading = received(loading, loading_id);
    EXPECT_TRUE(rows_of(at_loading).empty());
    EXPECT_TRUE(collected<packets::LockTeam>(at_loading).empty());
}

TEST_F(ScoreboardLive, AwardRowsAreReducedToTheKnownPlayersAndSentOncePerRound) {
    test::TestClient a, b, loading;
    const int a_id = join(a, "Alpha");
    const int b_id = join(b, "Bravo");
    const int loading_id = join(loading, "Loader", TEAM1, false);
    received(a, a_id);
    received(b, b_id);
    received(loading, loading_id);
    live->call([&] {
        auto first = add_roster_player(20);
        auto second = add_roster_player(21);
        auto third = add_roster_player(25);
        first->round_combat_stats.increment(retail::MOST_KILLS, 4);
        second->round_combat_stats.increment(retail::MOST_HEADSHOTS, 2);
        third->round_combat_stats.increment(retail::MOST_ASSISTS, 1);
        // The two clients differ only in player 25, so the same broadcast must give a two award
        // rows and b three.
        set_known(a_id, {first, second});
        set_known(b_id, {first, second, third});
        scoreboard::broadcast_game_stats(live->server(), TEAM1);
        // The repeat within one round must send nothing: each client in the game ends up with two
        // packets, not four.
        scoreboard::broadcast_game_stats(live->server(), TEAM1);
    });
    const auto at_a = collected<packets::GameStats>(received(a, a_id));
    // There is one packet per team, and the second team gets its packet even though it has no
    // rows.
    ASSERT_EQ(at_a.size(), 2u);
    EXPECT_EQ(at_a[0].team_id, 2);
    // Ids and types are parallel lists, so leaving out player 25 has to drop the matching type as
    // well, or the awards would shift to the wrong players.
    EXPECT_EQ(at_a[0].player_ids, (std::vector<int>{20, 21}));
    EXPECT_EQ(at_a[0].types, (std::vector<int>{retail::MOST_KILLS, retail::MOST_HEADSHOTS}));
    EXPECT_EQ(at_a[1].team_id, 3);
    EXPECT_EQ(at_a[1].noOfStats(), 0);

    const auto at_b = collected<packets::GameStats>(received(b, b_id));
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[0].player_ids, (std::vector<int>{20, 21, 25}));
    EXPECT_EQ(at_b[0].types,
              (std::vector<int>{retail::MOST_KILLS, retail::MOST_HEADSHOTS, retail::MOST_ASSISTS}));
    EXPECT_TRUE(collected<packets::GameStats>(received(loading, loading_id)).empty());

    // The packets are kept as built, not as any one client got them.
    const auto kept = live->call([&] { return live->server()._game_stats_packets; });
    ASSERT_EQ(kept.size(), 2u);
    // The first byte is the packet id, which read_packet does not expect, so reading starts at the
    // second. The span points into kept, which has to outlive the reader.
    packets::ByteReader reader{std::span<const std::uint8_t>(kept[0]).subspan(1)};
    EXPECT_EQ(packets::read_packet<packets::GameStats>(reader).noOfStats(), 3);
}

TEST_F(ScoreboardLive, RevealSendsKnownPlayerRowsTeamRowsThenKeptAwardRows) {
    test::TestClient joiner;
    const int joiner_id = join(joiner, "Joiner", TEAM1, false);
    received(joiner, joiner_id);
    live->call([&] {
        KelvarnServer& server = live->server();
        // A fatal assertion returns from this lambda only; the test body after the call would
        // still run.
        ASSERT_NE(server.mode, nullptr);
        auto first = add_roster_player(20);
        auto hidden = add_roster_player(21, TEAM2);
        auto third = add_roster_player(25);
        first->score = 11;
        third->score = 7;
        hidden->score = 5;
        first->round_combat_stats.increment(retail::MOST_KILLS);
        hidden->round_combat_stats.increment(retail::MOST_KILLS);
        server.teams.at(TEAM1).score = 2;
        server.teams.at(TEAM2).score = 9;
        // The joiner is not in the game scene, so this sends it nothing; it leaves the built
        // packets on the server for the reveal to replay.
        scoreboard::broadcast_game_stats(server);
        // Player 25 is listed before 20 on purpose: the rows must still come out as 20, then 25,
        // following the roster and not this list.
        set_known(joiner_id, {server.players.get(joiner_id), third, first});
        // The round is not over: no award rows yet.
        scoreboard::reveal_to(server, *connection_of(joiner_id));
    });
    EXPECT_TRUE(collected<packets::GameStats>(received(joiner, joiner_id)).empty());

    live->call([&] {
        KelvarnServer& server = live->server();
        // The ended flag is what lets the kept award rows out. It is put back in the same call, so
        // the round is not left marked as over.
        server.mode->ended = true;
        scoreboard::reveal_to(server, *connection_of(joiner_id));
        server.mode->ended = false;
    });
    const auto seen = received(joiner, joiner_id);
    std::vector<int> order;
    for (const auto& packet : seen) {
        // Other traffic, such as clock refreshes, is skipped so that it cannot disturb the order
        // being checked.
        if (packet.id() != packets::SetScore::id && packet.id() != packets::GameStats::id) continue;
        order.push_back(packet.id());
        EXPECT_TRUE(reliable(packet));
    }
    // 85 is the id of SetScore and 67 that of GameStats: three player rows and two team rows, then
    // one award packet per team.
    EXPECT_EQ(order, (std::vector<int>{85, 85, 85, 85, 85, 67, 67}));
    // Player rows in roster order, reason 0, only for known players; then both team rows.
    EXPECT_EQ(
        rows_of(seen),
        (std::vector<Row>{
            {1, 0, joiner_id, 0}, {1, 0, 20, 11}, {1, 0, 25, 7}, {0, 0, 2, 2}, {0, 0, 3, 9}}));
    const auto awards = collected<packets::GameStats>(seen);
    ASSERT_EQ(awards.size(), 2u);
    EXPECT_EQ(awards[0].player_ids, (std::vector<int>{20}));
    EXPECT_EQ(awards[1].team_id, 3);
    EXPECT_EQ(awards[1].noOfStats(), 0);  // player 21 won, but this client never heard of 21
}

TEST_F(ScoreboardLive, RoundStartZeroesCountersAndSendsZeroRowsWhereKnown) {
    test::TestClient a;
    const int a_id = join(a, "Alpha");
    received(a, a_id);
    const auto players = live->call([&] {
        KelvarnServer& server = live->server();
        auto known = add_roster_player(20);
        auto unknown = add_roster_player(21);
        for (const auto& player : {known, unknown}) {
            player->score = 40;
            player->kills = 3;
            player->deaths = 2;
            player->captures = 1;
            player->kill_streak = 3;
            player->round_combat_stats.increment(retail::MOST_KILLS, 3);
            // Indexing creates the entry, so the map is not empty before the reset and the later
            // check proves it was cleared.
            player->damage_contributions[a_id] = DamageContribution{};
        }
        // Sets the sent flag and fills the kept packets first, so that the reset has something to
        // undo.
        scoreboard::broadcast_game_stats(server);
        set_known(a_id, {known});
        scoreboard::reset_round_scores(server);
        return std::vector<PlayerPtr>{known, unknown};
    });
    // Both players are zeroed, but a is told only about 20: 21 is unknown to it, and its own
    // player was left out of the known set. This also takes the first round's award packets off
    // the queue.
    EXPECT_EQ(player_rows(received(a, a_id)), (std::vector<Row>{{1, 0, 20, 0}}));
    live->call([&] {
        KelvarnServer& server = live->server();
        for (const auto& player : players) {
            EXPECT_EQ(player->score, 0);
            EXPECT_EQ(player->kills, 0);
            EXPECT_EQ(player->deaths, 0);
            EXPECT_EQ(player->captures, 0);
            EXPECT_EQ(player->kill_streak, 0);
            EXPECT_EQ(player->round_combat_stats.awards, RoundCombatStats{}.awards);
            EXPECT_TRUE(player->damage_contributions.empty());
        }
        EXPECT_FALSE(server._game_stats_sent);
        EXPECT_TRUE(server._game_stats_packets.empty());
        // A new round sends its award rows again.
        scoreboard::broadcast_game_stats(server);
    });
    // Two packets again, both from the new round. With the sent flag still set there would be
    // none.
    EXPECT_EQ(collected<packets::GameStats>(received(a, a_id)).size(), 2u);
}

}  // namespace
}  // namespace kelvarn

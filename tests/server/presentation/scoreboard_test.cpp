// The pure parts of the scoreboard: the HUD clock value, the headline clamps, the award chooser
// over a real roster, and the per-connection reduction of stored award rows.

#include "server/presentation/scoreboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;
using scoreboard::AwardRow;

// The first byte of a built packet is its id and read_packet parses only the body, so the reader
// starts at the second byte.
template <class Packet>
Packet decode_bytes(const packets::Bytes& bytes) {
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front(), Packet::id);
    packets::ByteReader reader(std::span<const std::uint8_t>(bytes).subspan(1));
    return packets::read_packet<Packet>(reader);
}

TEST(HudClockSeconds, ClampsToTheHourAndTurnsNonNumbersIntoZero) {
    const double inf = std::numeric_limits<double>::infinity();
    // The cap lies just under 3600 seconds: 4000.0 and positive infinity both become 3599.999,
    // while negative values, negative infinity and NaN become 0.0. Values in range pass through
    // unchanged, so the comparison below can be exact.
    const struct {
        double in;
        double out;
    } cases[] = {{4000.0, 3599.999}, {-5.0, 0.0}, {std::nan(""), 0.0}, {inf, 3599.999},
                 {-inf, 0.0},        {0.0, 0.0},  {12.5, 12.5},        {3599.999, 3599.999}};
    for (const auto& c : cases) {
        EXPECT_EQ(scoreboard::hud_clock_seconds(c.in), c.out) << c.in;
    }
}

TEST(ShowTextMessage, ClampsIdAndDurationInsteadOfRefusing) {
    // Ids are held to 0..8 and durations to 0..120. A fractional id loses its fraction, so 2.7 is
    // sent as 2, and NaN in one argument becomes 0 without changing the other.
    const struct {
        double id;
        double duration;
        int sent_id;
        float sent_duration;
    } cases[] = {{12, 5.0, 8, 5.0f},         {-1, 5.0, 0, 5.0f},   {3, 500.0, 3, 120.0f},
                 {3, -2.0, 3, 0.0f},         {2.7, 1.5, 2, 1.5f},  {std::nan(""), 9.0, 0, 9.0f},
                 {1, std::nan(""), 1, 0.0f}, {8, 120.0, 8, 120.0f}};
    for (const auto& c : cases) {
        const auto packet = decode_bytes<packets::ShowTextMessage>(
            scoreboard::show_text_message_packet(c.id, c.duration));
        EXPECT_EQ(packet.message_id, c.sent_id) << c.id;
        EXPECT_FLOAT_EQ(packet.duration, c.sent_duration) << c.duration;
    }
}

// A server object without network, holding a roster whose round statistics a test sets.
class AwardChooser : public ::testing::Test {
  protected:
    AwardChooser() : server(io.get_executor(), ServerConfig{}) {}

    // The reference points at the player held by the roster, so use it only until that player is
    // removed or the roster is cleared.
    Player& member(int id, int team = TEAM1) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, nullptr);
        player->is_bot = true;
        server.players.add(player);
        return *player;
    }

    std::vector<AwardRow> winners(int team = TEAM1) {
        return scoreboard::award_winners(server, team);
    }

    // Declared before the server, which takes its executor, so the context is built first and
    // destroyed last.
    asio::io_context io;
    KelvarnServer server;
};

TEST_F(AwardChooser, TiesGoToHigherScoreThenFewerDeathsThenLowerId) {
    struct Side {
        int id;
        std::int64_t score;
        std::int64_t deaths;
    };
    // Both sides get the same four headshots, so only the tie-breaks can decide. Sides join the
    // roster in written order; the last case adds 7 before 4 to show that 4 wins by its id and not
    // by arriving first.
    const struct {
        Side a;
        Side b;
        int winner;
    } cases[] = {
        {{4, 10, 3}, {7, 20, 3}, 7},  // the higher round score
        {{4, 10, 5}, {7, 10, 2}, 7},  // equal scores: fewer deaths
        {{7, 10, 2}, {4, 10, 2}, 4},  // all equal: the lower id, whatever the roster order
    };
    for (const auto& c : cases) {
        // Without this, players of the previous case would still compete, under the same ids.
        server.players.clear();
        for (const Side& side : {c.a, c.b}) {
            Player& player = member(side.id);
            player.score = side.score;
            player.deaths = side.deaths;
            player.round_combat_stats.increment(retail::MOST_HEADSHOTS, 4);
        }
        // Comparing the whole list also shows that score and deaths earn no row of their own.
        EXPECT_EQ(winners(), (std::vector<AwardRow>{{c.winner, retail::MOST_HEADSHOTS}}));
    }
}

TEST_F(AwardChooser, HigherCountBeatsBetterTieBreaks) {
    Player& low = member(1);
    // Player 1 has the better score and the lower id but loses with 2 kills to 3, because
    // tie-breaks apply only between equal counts.
    low.score = 500;
    low.round_combat_stats.increment(retail::MOST_KILLS, 2);
    // Three kills alone do not bring the FEWEST_SHOTS_FIRED row as well, since this player has no
    // shot recorded.
    member(2).round_combat_stats.increment(retail::MOST_KILLS, 3);
    EXPECT_EQ(winners(), (std::vector<AwardRow>{{2, retail::MOST_KILLS}}));
}

TEST_F(AwardChooser, FewestShotsNeedsThreeKillsAndAShotAndFewerShotsWin) {
    const auto with = [&](int id, std::int64_t kills, double shots) {
        Player& player = member(id);
        if (kills > 0) player.round_combat_stats.increment(retail::MOST_KILLS, kills);
        player.round_combat_stats.shots = shots;
    };
    with(1, 2, 4.0);  // two kills: never eligible
    with(2, 3, 0.0);  // no shot: not eligible
    // The same kills also earn a MOST_KILLS row, so the other awards are filtered out here.
    auto fewest = [&] {
        std::vector<int> ids;
        for (const AwardRow& row : winners())
            if (row.award == retail::FEWEST_SHOTS_FIRED) ids.push_back(row.player_id);
        return ids;
    };
    EXPECT_TRUE(fewest().empty());
    with(3, 3, 12.0);
    with(4, 3, 10.0);
    EXPECT_EQ(fewest(), std::vector<int>{4});
    // The whole number of shots counts: 10.9 ties with 10, and the lower id wins the tie.
    with(5, 3, 10.9);
    EXPECT_EQ(fewest(), std::vector<int>{4});
}

TEST_F(AwardChooser, KillStreakOfOneEarnsNothingTwoEarnsTheRow) {
    Player& player = member(3);
    player.round_combat_stats.raise_to(retail::BIGGEST_KILL_STREAK, 1);
    EXPECT_TRUE(winners().empty());
    // raise_to lifts the stored streak from 1 to 2, the lowest value that earns the row.
    player.round_combat_stats.raise_to(retail::BIGGEST_KILL_STREAK, 2);
    EXPECT_EQ(winners(), (std::vector<AwardRow>{{3, retail::BIGGEST_KILL_STREAK}}));
}

TEST_F(AwardChooser, OnlyTheTeamsRosterMembersCompete) {
    // Each count outside team 1 is larger (9 and 20 against 1), so player 1 can win only if the
    // team is filtered before counts are compared.
    member(1, TEAM1).round_combat_stats.increment(retail::MOST_ASSISTS, 1);
    member(2, TEAM2).round_combat_stats.increment(retail::MOST_ASSISTS, 9);
    member(3, retail::TEAM_SPECTATOR).round_combat_stats.increment(retail::MOST_ASSISTS, 20);
    EXPECT_EQ(winners(TEAM1), (std::vector<AwardRow>{{1, retail::MOST_ASSISTS}}));
    EXPECT_EQ(winners(TEAM2), (std::vector<AwardRow>{{2, retail::MOST_ASSISTS}}));
    // A member who left is off the roster and cannot win.
    server.players.remove(1);
    EXPECT_TRUE(winners(TEAM1).empty());
}

TEST_F(AwardChooser, ShowsAtMostThreeRowsSortedByAward) {
    std::mt19937 rng(7);
    Player& a = member(1);
    Player& b = member(2);
    EXPECT_TRUE(scoreboard::choose_award_rows(server, TEAM1, rng).empty());

    a.round_combat_stats.increment(retail::MOST_SUICIDES);
    b.round_combat_stats.increment(retail::MOST_DISTANCE_RAN);
    // Player 2 comes first although its id is higher: rows are ordered by award, not by player or
    // by the order in which the statistics were earned.
    EXPECT_EQ(scoreboard::choose_award_rows(server, TEAM1, rng),
              (std::vector<AwardRow>{{2, retail::MOST_DISTANCE_RAN}, {1, retail::MOST_SUICIDES}}));

    a.round_combat_stats.increment(retail::MOST_DOMINATIONS);
    b.round_combat_stats.increment(retail::MOST_TEABAGS);
    a.round_combat_stats.increment(retail::MOST_MELEE_KILLS);
    const std::set<int> earned = {retail::MOST_DISTANCE_RAN, retail::MOST_TEABAGS,
                                  retail::MOST_MELEE_KILLS, retail::MOST_SUICIDES,
                                  retail::MOST_DOMINATIONS};
    // Five awards are now earned and three are shown, so the choice varies from call to call;
    // repeated draws check that size, origin and order hold for each one.
    for (int draw = 0; draw < 50; ++draw) {
        const auto rows = scoreboard::choose_award_rows(server, TEAM1, rng);
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_TRUE(earned.contains(rows[i].award));
            if (i > 0) {
                // Strictly less, so an award that appears twice in one draw fails too.
                EXPECT_LT(rows[i - 1].award, rows[i].award);
            }
        }
    }
}

TEST_F(AwardChooser, EverySetOfThreeIsEquallyLikely) {
    Player& player = member(1);
    // One player earns all five awards, so the draw has to treat rows alike even when they share a
    // winner.
    for (const int award : {0, 5, 9, 17, 29}) player.round_combat_stats.increment(award);
    std::mt19937 rng(20240611);
    std::map<std::vector<int>, int> seen;
    constexpr int DRAWS = 10000;
    for (int draw = 0; draw < DRAWS; ++draw) {
        std::vector<int> awards;
        for (const AwardRow& row : scoreboard::choose_award_rows(server, TEAM1, rng))
            awards.push_back(row.award);
        // Rows arrive sorted by award, so the same set gives the same key in whatever order it was
        // drawn.
        ++seen[awards];
    }
    // Five awards give ten sets of three, about a thousand draws each.
    ASSERT_EQ(seen.size(), 10u);
    // With a chance of 1 in 10 over 10000 draws the standard deviation is 30, so the band of 150
    // either way is five deviations wide. The fixed seed keeps the result repeatable.
    for (const auto& [awards, count] : seen) {
        EXPECT_GT(count, 850);
        EXPECT_LT(count, 1150);
    }
}

TEST(FilterGameStats, DropsRowsOfUnknownPlayersAndKeepsFullPacketsAsBuilt) {
    packets::GameStats stats;
    stats.team_id = TEAM2;
    // The two lists are parallel: row i gives award types[i] to player_ids[i], so a filter must
    // drop from both at the same index.
    stats.player_ids = {1, 2, 5};
    stats.types = {3, 11, 24};
    const packets::Bytes built = stats.generate();

    // Player 5 is not in the known set, so its row with type 24 goes; the known id 9 has no row
    // and adds nothing.
    const auto reduced = decode_bytes<packets::GameStats>(
        scoreboard::filter_game_stats(built, std::set<int>{1, 2, 9}));
    EXPECT_EQ(reduced.team_id, TEAM2);
    EXPECT_EQ(reduced.noOfStats(), 2);
    EXPECT_EQ(reduced.player_ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(reduced.types, (std::vector<int>{3, 11}));

    EXPECT_EQ(scoreboard::filter_game_stats(built, std::set<int>{1, 2, 5}), built);
    // With no known player the result is still a readable packet that carries the team and zero
    // rows.
    const auto none = decode_bytes<packets::GameStats>(scoreboard::filter_game_stats(built, {}));
    EXPECT_EQ(none.noOfStats(), 0);
    EXPECT_EQ(none.team_id, TEAM2);
}

}  // namespace
}  // namespace kelvarn

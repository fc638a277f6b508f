#include "server/presentation/kill_feed.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"

namespace kelvarn::kill_feed {
namespace {

using Flags = std::pair<bool, bool>;  // (domination, revenge)
constexpr Flags NOTHING{false, false};
constexpr Flags DOMINATION{true, false};
constexpr Flags REVENGE{false, true};

// Three players on the roster of a real server: a and c on one team, b on the other (the kill
// feed itself never looks at teams; the death path decides what is credited).
class KillFeedTest : public ::testing::Test {
  protected:
    KillFeedTest() : server(io.get_executor(), ServerConfig{}) {
        a = add(0, retail::TEAM1);
        b = add(1, retail::TEAM2);
        c = add(2, retail::TEAM1);
    }

    PlayerPtr add(int id, int team) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, nullptr);
        server.players.add(player);
        return player;
    }

    // `killer` kills `victim` `times` times; the flags of the last kill.
    static Flags kill(Player& killer, Player& victim, int times = 1) {
        Flags last = NOTHING;
        for (int i = 0; i < times; ++i) last = register_domination(killer, victim);
        return last;
    }

    static void expect_no_relations(const Player& player) {
        EXPECT_TRUE(player._unanswered_kills.empty()) << player.id;
        EXPECT_TRUE(player._dominating_ids.empty()) << player.id;
    }

    asio::io_context io;
    KelvarnServer server;
    PlayerPtr a, b, c;
};

// --- multikill chains -----------------------------------------------------------------------

TEST_F(KillFeedTest, ChainsFollowTheGapBetweenKills) {
    EXPECT_DOUBLE_EQ(multikill_max_time_gap(), 6.0);
    struct Case {
        std::vector<double> times;
        std::vector<int> lengths;
    };
    const std::vector<Case> cases = {
        {{0.0, 5.0, 11.0, 17.5}, {1, 2, 3, 1}},
        // Exactly the gap continues the chain; just beyond it starts again.
        {{100.0, 106.0, 112.0001}, {1, 2, 1}},
        // A clock that steps back still continues (the gap is negative, not beyond 6 s).
        {{50.0, 49.0}, {1, 2}},
    };
    for (const Case& c : cases) {
        reset_multikill(*a);
        std::vector<int> lengths;
        for (double now : c.times) lengths.push_back(register_multikill(*a, now));
        EXPECT_EQ(lengths, c.lengths) << c.times.front();
        EXPECT_DOUBLE_EQ(a->_multikill_last_at.value(), c.times.back());
    }
}

TEST_F(KillFeedTest, ChainStopsAt255) {
    int length = 0;
    for (int i = 0; i < 256; ++i) length = register_multikill(*a, 10.0);
    EXPECT_EQ(length, MULTIKILL_CHAIN_CAP);
    EXPECT_EQ(register_multikill(*a, 10.5), 255);
    EXPECT_EQ(a->_multikill_count, 255);
}

TEST_F(KillFeedTest, TheKillersOwnDeathEndsTheChain) {
    register_multikill(*a, 1.0);
    EXPECT_EQ(register_multikill(*a, 2.0), 2);
    reset_multikill(*a);
    EXPECT_EQ(a->_multikill_count, 0);
    EXPECT_FALSE(a->_multikill_last_at);
    EXPECT_EQ(register_multikill(*a, 3.0), 1);
}

// --- domination and revenge -----------------------------------------------------------------

TEST_F(KillFeedTest, TheFourthUnansweredKillDominatesOnce) {
    EXPECT_EQ(kill(*a, *b, 3), NOTHING);
    EXPECT_FALSE(is_dominating(*a, *b));
    EXPECT_EQ(kill(*a, *b), DOMINATION);
    EXPECT_TRUE(is_dominating(*a, *b));
    EXPECT_FALSE(is_dominating(*b, *a));
    EXPECT_EQ(kill(*a, *b), NOTHING);
    EXPECT_EQ(kill(*a, *b, 20), NOTHING);
    EXPECT_TRUE(is_dominating(*a, *b));
}

TEST_F(KillFeedTest, RevengeEndsTheDominationAndTheCountStartsAgain) {
    kill(*a, *b, 5);
    // b's kill is revenge, not a domination: b has one kill on a.
    EXPECT_EQ(kill(*b, *a), REVENGE);
    EXPECT_FALSE(is_dominating(*a, *b));
    EXPECT_EQ(b->_unanswered_kills.at(a->id), 1);
    EXPECT_FALSE(a->_unanswered_kills.contains(b->id));
    // a needs four fresh kills; the first of them also answers b's kill.
    EXPECT_EQ(kill(*a, *b, 3), NOTHING);
    EXPECT_FALSE(b->_unanswered_kills.contains(a->id));
    EXPECT_EQ(kill(*a, *b), DOMINATION);
    // A second kill by b is revenge again, once.
    EXPECT_EQ(kill(*b, *a), REVENGE);
    EXPECT_EQ(kill(*b, *a), NOTHING);
}

TEST_F(KillFeedTest, AnsweredKillsAreForgotten) {
    kill(*a, *b, 3);
    EXPECT_EQ(kill(*b, *a), NOTHING);
    EXPECT_EQ(kill(*a, *b), NOTHING);
    EXPECT_EQ(a->_unanswered_kills.at(b->id), 1);
    EXPECT_FALSE(is_dominating(*a, *b));
}

TEST_F(KillFeedTest, RelationsArePerVictim) {
    kill(*a, *b, 4);
    EXPECT_EQ(kill(*a, *c, 3), NOTHING);
    EXPECT_EQ(kill(*c, *a), NOTHING);  // c answers a's kills on c, not on b
    EXPECT_TRUE(is_dominating(*a, *b));
    EXPECT_EQ(a->_unanswered_kills.at(b->id), 4);
    EXPECT_FALSE(a->_unanswered_kills.contains(c->id));
}

TEST_F(KillFeedTest, NobodyDominatesHimself) {
    EXPECT_EQ(kill(*a, *a, 5), NOTHING);
    expect_no_relations(*a);
}

// --- clearing -------------------------------------------------------------------------------

TEST_F(KillFeedTest, ClearPlayerDropsRelationsBothWays) {
    const PlayerPtr d = add(3, retail::TEAM1);
    kill(*a, *b, 4);  // a dominates b
    kill(*b, *c, 4);  // b dominates c
    kill(*d, *b);     // d has an unanswered kill on b
    kill(*a, *c, 2);  // a's relation with c does not involve b
    ASSERT_TRUE(is_dominating(*b, *c));

    clear_player(server, *b);
    expect_no_relations(*b);
    EXPECT_FALSE(is_dominating(*a, *b));
    EXPECT_FALSE(a->_unanswered_kills.contains(b->id));
    EXPECT_FALSE(d->_unanswered_kills.contains(b->id));
    EXPECT_EQ(a->_unanswered_kills.at(c->id), 2);
    // c's next kill on b is no revenge, b's next kill on a neither, and a starts from nothing
    // against b.
    EXPECT_EQ(kill(*c, *b), NOTHING);
    EXPECT_EQ(kill(*b, *a), NOTHING);
    EXPECT_EQ(kill(*a, *b, 3), NOTHING);
    EXPECT_EQ(kill(*a, *b), DOMINATION);
}

TEST_F(KillFeedTest, ForgetPlayerAlsoEndsTheChain) {
    kill(*a, *b, 3);
    kill(*b, *c, 2);
    register_multikill(*b, 1.0);
    forget_player(server, *b);
    expect_no_relations(*b);
    EXPECT_FALSE(c->_unanswered_kills.contains(b->id));
    EXPECT_EQ(b->_multikill_count, 0);
    EXPECT_FALSE(b->_multikill_last_at);
    // The next holder of b's id inherits none of a's three kills.
    server.players.remove(b->id);
    const PlayerPtr newcomer = add(b->id, retail::TEAM2);
    EXPECT_EQ(kill(*a, *newcomer), NOTHING);
    EXPECT_EQ(a->_unanswered_kills.at(newcomer->id), 1);
}

TEST_F(KillFeedTest, ResetAllClearsEveryPlayerOnTheRoster) {
    kill(*a, *b, 4);
    kill(*b, *c, 4);
    kill(*c, *a, 2);
    for (const PlayerPtr& p : {a, b, c}) {
        register_multikill(*p, 10.0);
        register_multikill(*p, 11.0);
    }
    reset_all(server);
    for (const PlayerPtr& p : {a, b, c}) {
        expect_no_relations(*p);
        EXPECT_EQ(register_multikill(*p, 12.0), 1) << p->id;
    }
    EXPECT_EQ(kill(*b, *a), NOTHING);
}

}  // namespace
}  // namespace kelvarn::kill_feed

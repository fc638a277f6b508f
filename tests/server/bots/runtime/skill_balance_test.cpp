// Bot skill balance: the humans' edge, the factors' approach and the scaled profiles.

#include <gtest/gtest.h>

#include <cmath>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/skill_balance.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::bots {
namespace {

using test::run_awaitable;

// The edge runs from -1 to 1 and is positive when the humans are doing well. Swapping kills with
// deaths and own score with the opposing one only flips the sign, as the first and fourth rows
// show. In the saturating row, 15 and 3 give the ratio of 4 once each count is raised by 1: 16 /
// 4.
TEST(SkillBalance, HumanEdgeTable) {
    struct Case {
        const char* what;
        std::int64_t kills, deaths;
        double own, opposing;
        double edge;
    } cases[] = {
        {"losing badly", 2, 8, 10, 30, -0.6353},
        {"one each: low confidence, inside the dead band", 1, 1, 10, 30, 0.0},
        {"nothing happened yet", 0, 0, 50, 0, 0.0},
        {"winning: kills 8 to 2, score 30 to 10", 8, 2, 30, 10, 0.6353},
        {"a ratio of 4 and full confidence saturate", 15, 3, 100, 0, 1.0},
        {"a negative count counts as 0", -3, 0, 0, 0, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(human_edge_of(c.kills, c.deaths, c.own, c.opposing), c.edge, 0.0005) << c.what;
}

TEST(SkillBalance, ScalingFollowsTheFactorWithinTheBands) {
    BotProfile base;
    base.name = "b";
    base.difficulty = "normal";
    base.skill = 0.6;
    base.reaction_time = 0.3;
    base.tracking_delay = 0.15;
    base.turn_speed = 4.0;
    base.turn_acceleration = 12.0;
    base.aim_noise = 0.08;
    base.aggression = 0.42;
    // The strength is -0.635 * 0.35 = -0.222, and a negative strength makes the bot weaker. Skill
    // and turn rates therefore fall, while reaction time, tracking delay and aim noise rise, since
    // lower is better for those. The turn rates lose about a ninth each: 4.0 becomes 3.555 and
    // 12.0 becomes 10.666.
    const BotProfile soft = scale_profile(base, -0.635 * 0.35, band_limits({"normal"}));
    EXPECT_NEAR(soft.skill, 0.511, 0.0005);
    EXPECT_NEAR(soft.reaction_time, 0.353, 0.0005);
    EXPECT_NEAR(soft.tracking_delay, 0.183, 0.0005);
    EXPECT_NEAR(soft.turn_speed, 3.555, 0.0005);
    EXPECT_NEAR(soft.turn_acceleration, 10.666, 0.0005);
    EXPECT_NEAR(soft.aim_noise, 0.098, 0.0005);
    // Recoil control is worked out again from the scaled skill: 0.3 + 0.65 * 0.511 = 0.632. The
    // base never sets it, so the expected value cannot come from there.
    EXPECT_NEAR(soft.recoil_control, 0.632, 0.0005);
    EXPECT_EQ(soft.aggression, 0.42) << "other fields keep their values";
    EXPECT_EQ(scale_profile(base, 1e-10, band_limits({})), base) << "negligible strength";

    // The clamp never moves a value away from the band, and holds a strong push inside it.
    const ProfileLimits normal = band_limits({"normal"});
    const BotProfile hard = scale_profile(base, 0.9, normal);
    EXPECT_LE(hard.skill, std::max(normal.at("skill").second, base.skill));
    BotProfile outside = base;
    outside.skill = normal.at("skill").second + 0.2;
    // The base skill already lies 0.2 above the band, and a push towards stronger must not carry
    // it further out.
    EXPECT_LE(scale_profile(outside, 0.9, normal).skill, outside.skill);

    // "mixed" is the union of every band; two names are the union of the two.
    const ProfileLimits all = band_limits({"mixed"});
    const ProfileLimits two = band_limits({"normal", "hard"});
    // The lookups use at(), so a field of one band that is absent from another would throw and
    // fail the test.
    for (const auto& [field, range] : band_limits({"casual"})) {
        EXPECT_LE(all.at(field).first, std::min(range.first, two.at(field).first)) << field;
        EXPECT_GE(all.at(field).second, std::max(range.second, two.at(field).second)) << field;
        EXPECT_EQ(two.at(field).first,
                  std::min(normal.at(field).first, band_limits({"hard"}).at(field).first));
    }
}

class SkillBalanceServer : public test::FlatServerTest {
  protected:
    // The mode and the bot settings are in place before the director is created, and the director
    // is started before it is asked for bots. The human gets 2 kills, 8 deaths and a score of 10
    // to 30, the "losing badly" row of the edge table, so an edge of -0.6353 underlies the tests
    // below.
    SkillBalanceServer() {
        server.mode = modes::get_mode_class("tdm")->create(server);
        run_awaitable(io, server.mode->on_mode_start());
        server.config.bots.population_mode = "admin";
        server.config.bots.difficulty = "normal";
        server.bots = std::make_unique<BotDirector>(server);
        run_awaitable(io, server.bots->start(0));
        ally = run_awaitable(io, server.bots->add_bot(retail::TEAM1));
        enemy = run_awaitable(io, server.bots->add_bot(retail::TEAM2));
        human = add_player(20, retail::TEAM1, "human");
        human->kills = 2;
        human->deaths = 8;
        server.teams.at(retail::TEAM1).score = 10;
        server.teams.at(retail::TEAM2).score = 30;
    }
    // The director is closed here because the server and the io loop of the base class still exist
    // at this point.
    ~SkillBalanceServer() override {
        if (server.bots) run_awaitable(io, server.bots->close());
    }
    // This refers to the profile the director is using right now, so it shows what update() has
    // changed. A test that needs an earlier state has to copy it first.
    const BotProfile& profile(const PlayerPtr& bot) {
        return server.bots->_runtime.at(bot->id)->profile;
    }

    // Member initialisers run before the constructor's body, so the balancer is built while the
    // server has neither this mode nor these bots. It is first used in the tests, when both are
    // present.
    BotSkillBalancer balancer{server};
    PlayerPtr ally, enemy, human;
};

TEST_F(SkillBalanceServer, TargetsFollowTheHumansAndFactorsApproachAtTheRate) {
    // The opponents take the humans' edge as it is, -0.635. The humans' own bots take the opposite
    // at half the size: 0.6353 / 2 = 0.318.
    auto targets = balancer.compute_targets();
    EXPECT_NEAR(targets[retail::TEAM2], -0.635, 0.0005) << "the humans' opponents soften";
    EXPECT_NEAR(targets[retail::TEAM1], 0.318, 0.0005) << "their own bots sharpen, half as much";
    const BotProfile enemy_base = profile(enemy);
    int updates = 0;
    double now = 100.0;
    // Each update, the first included, moves the factor by 0.03. After 21 updates it stands at
    // -0.63, and the 22nd covers the remaining 0.0053 without overshooting. The bound of 100 ends
    // the loop if the factor never arrives.
    while (balancer.factors().at(retail::TEAM2) > -0.635 + 1e-9 && updates < 100) {
        balancer.update(now);
        now += 1.0;
        ++updates;
    }
    EXPECT_EQ(updates, 22) << "21 steps of 0.03, then the rest";
    EXPECT_LT(profile(enemy).skill, enemy_base.skill);
    EXPECT_GT(profile(ally).skill, balancer.base_profile(ally->id, 1)->skill);
    EXPECT_EQ(*balancer.base_profile(enemy->id, 1), enemy_base) << "scaling starts from the base";

    // A long gap moves a factor by at most five steps.
    server.config.bots.skill_balance = false;
    // Switching the balance off does not reset the factors. They walk back to 0 at the usual rate,
    // so here one update goes from about -0.635 to -0.485, the capped 0.15.
    const double before = balancer.factors().at(retail::TEAM2);
    balancer.update(now + 12.0);
    EXPECT_NEAR(balancer.factors().at(retail::TEAM2), before + 5 * 0.03, 1e-9);
    EXPECT_EQ(balancer.targets().at(retail::TEAM2), 0.0) << "off: every target is 0";
}

TEST_F(SkillBalanceServer, NoHumansOrAnEndedModeGiveZeroTargets) {
    server.players.remove(human->id);
    EXPECT_EQ(balancer.compute_targets(),
              (std::map<int, double>{{retail::TEAM1, 0.0}, {retail::TEAM2, 0.0}}));
    // With the human back, the zero target below can only come from the ended mode.
    server.players.add(human);
    server.mode->ended = true;
    EXPECT_EQ(balancer.compute_targets().at(retail::TEAM2), 0.0);
}

TEST_F(SkillBalanceServer, ATeamChangeReappliesAndANewLifeGetsAFreshBase) {
    double now = 0.0;
    // Ten steps of 0.03 bring the factors to about 0.30 for the human's team and -0.30 for the
    // other, so the ally now plays above its base.
    for (int i = 0; i < 10; ++i) balancer.update(now += 1.0);
    const BotProfile sharp = profile(ally);
    // The factors stop moving once they meet their targets; the team change alone re-applies.
    ally->team = retail::TEAM2;
    balancer.update(now += 1.0);
    EXPECT_NE(profile(ally).skill, sharp.skill);
    // Falling below the base, and not just below the earlier value, shows that the new team's
    // negative factor is applied to the base profile and not on top of the sharpened one.
    EXPECT_LT(profile(ally).skill, balancer.base_profile(ally->id, 1)->skill);
    // A retired bot's entries go with it.
    const int id = enemy->id;
    ASSERT_TRUE(run_awaitable(io, server.bots->remove_bot(enemy, true)));
    balancer.update(now += 1.0);
    EXPECT_FALSE(balancer.base_profile(id, 1).has_value());
}

}  // namespace
}  // namespace kelvarn::bots

// Multi-hill driven step by step with a chosen clock on the flat map, whose fallback hills lie
// between the bases: claims and first entries, team ticks with a stalled loop, contests, the
// rotation with its airstrikes, the end at the limit and the kill extras.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mode_fixture.h"
#include "modes/multi_hill_mode.h"
#include "modes/objective_airstrike.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;

using Mode = Announcing<MultiHillMode>;

// Looks through the cues recorded so far. They pile up over a test, so a check that a cue was not
// repeated must clear mode.announced first, as the contest test does.
bool announced(const Mode& mode, const std::string& id) {
    const auto names = mode.cue_names();
    return std::find(names.begin(), names.end(), id) != names.end();
}

// Counts the airstrike shells still held by the projectile engine and skips projectiles of any
// other spec.
int shells(KelvarnServer& server) {
    int count = 0;
    for (const auto& shell : server.projectile_engine.projectiles)
        count += shell->spec == AIRSTRIKE_SPEC();
    return count;
}

// Drives the mode without its loop: start installs it on the server, step runs one update at a
// chosen time, and the position helpers decide who stands on a hill. Configuration must be set
// before start, because the mode reads its settings when it is built.
class MultiHillTest : public FlatServerTest {
  protected:
    // The mode was built on this server, so it goes first, followed by the shells and entities its
    // strikes have left. The body runs before the base class is torn down, so the server still
    // exists here.
    ~MultiHillTest() override {
        server.mode.reset();
        server.projectile_engine.clear();
        server.entity_registry.clear();
    }
    Mode& start() {
        auto mode = std::make_unique<Mode>(server);
        // Moving the unique_ptr hands ownership to the server but leaves the object where it is,
        // so the reference stays good for as long as the mode is installed.
        Mode& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        // The mode's own scoring clock is the origin, so step(mode, 1.0) falls exactly one scoring
        // second after the start.
        t0 = ref._last_score_at;
        return ref;
    }
    // The time is counted from the start of the mode and not from the previous step, so a test
    // must pass growing values.
    void step(Mode& mode, double at) { run_awaitable(io, mode._step(t0 + at)); }
    // Sets the two flags by hand without a spawn, and leaves placing the player to the test.
    PlayerPtr fighter(int id, int team) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        return player;
    }
    static void stand_on(const PlayerPtr& player, const ObjectiveZone& zone) {
        player->set_position(zone.center[0], zone.center[1], zone.center[2]);
    }
    static void step_off(const PlayerPtr& player) { player->set_position(5.0, 5.0, 10.0); }
    Team& team(int id) { return server.teams.at(id); }

    double t0 = 0.0;
};

TEST_F(MultiHillTest, SettingsFallBackAndAValueThatIsNoNumberNamesItsKey) {
    {
        Mode mode(server);
        EXPECT_EQ(mode.name, "Multi-Hill");
        EXPECT_EQ(mode.mode_code, "mh");
        EXPECT_EQ(mode.score_limit, 100);
        EXPECT_EQ(mode.max_active_bases, 1);
        EXPECT_DOUBLE_EQ(mode.base_active_time, 240.0);
        EXPECT_DOUBLE_EQ(mode.time_limit, 1500.0);
    }
    // The settings are read in the constructor, so each change of configuration needs a new Mode.
    // Numbers that are too small are raised to the lowest allowed value: a limit of 0 becomes 1
    // and 0.2 seconds become 1.0.
    server.config.mode_settings["mh"] = ConfigTable{
        {"score_limit", std::int64_t{0}}, {"max_active_bases", false}, {"base_active_time", 0.2}};
    {
        Mode mode(server);
        EXPECT_EQ(mode.score_limit, 1);
        EXPECT_EQ(mode.max_active_bases, 1);  // off: the built-in default
        EXPECT_DOUBLE_EQ(mode.base_active_time, 1.0);
    }
    server.config.mode_settings["mh"] = ConfigTable{{"max_active_bases", std::int64_t{3}}};
    EXPECT_EQ(Mode(server).max_active_bases, 3);
    for (const std::string key : {"score_limit", "max_active_bases", "base_active_time"}) {
        // Only one key is present at a time, so a key named in the error must be the one with the
        // bad value.
        server.config.mode_settings["mh"] = ConfigTable{{key, std::string("soon")}};
        try {
            Mode mode(server);
            ADD_FAILURE() << key << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
}

TEST_F(MultiHillTest, ALoneClaimerEarnsFirstAndClaimThenTicksAndPresencePay) {
    Mode& mode = start();
    ASSERT_GE(mode.zones.size(), 2u);
    ASSERT_EQ(mode.active_zones.size(), 1u);
    EXPECT_EQ(mode.phase, "active");
    const ObjectiveZone hill = mode.active_zones[0];
    const auto blue = fighter(1, TEAM1);
    stand_on(blue, hill);

    // The first entry pays 250 and claiming a neutral hill 150. No whole second has passed yet, so
    // the team has nothing.
    step(mode, 0.1);
    EXPECT_EQ(mode.zone_owner[hill.index], TEAM1);
    EXPECT_EQ(blue->score, 250 + 150);
    EXPECT_EQ(team(TEAM1).score, 0);
    step(mode, 1.0);
    EXPECT_EQ(team(TEAM1).score, 1);
    // A stall of 3.5 seconds pays three ticks at once and carries the half second.
    step(mode, 4.5);
    EXPECT_EQ(team(TEAM1).score, 4);
    // The last paid second was 1.0, so 3.5 seconds were due. Three are paid and the clock moves to
    // 4.0, not 4.5, which is why the step at 5.0 pays again.
    EXPECT_DOUBLE_EQ(mode._last_score_at, t0 + 4.0);
    EXPECT_EQ(blue->score, 400);
    // The player has stood here only since 0.1, yet the presence pay of 150 is due at 5.0: it
    // follows a fixed schedule and not the time of entry.
    step(mode, 5.0);
    EXPECT_EQ(team(TEAM1).score, 5);
    EXPECT_EQ(blue->score, 400 + 150);
    // Leaving and coming back within the activation pays no second first entry.
    step_off(blue);
    step(mode, 5.2);
    stand_on(blue, hill);
    step(mode, 5.4);
    EXPECT_EQ(blue->score, 550);
    EXPECT_EQ(team(TEAM1).score, 5);
}

TEST_F(MultiHillTest, AContestFreezesTheHillPaysBothAndTheStayerTakesItOver) {
    Mode& mode = start();
    const ObjectiveZone hill = mode.active_zones[0];
    const auto blue = fighter(1, TEAM1);
    const auto green = fighter(2, TEAM2);
    stand_on(blue, hill);
    step(mode, 0.1);
    stand_on(green, hill);
    step(mode, 0.2);
    EXPECT_TRUE(mode.zone_contested[hill.index]);
    // A contest does not take the hill away; the owner stays on record while the ticks are held
    // back.
    EXPECT_EQ(mode.zone_owner[hill.index], TEAM1);
    EXPECT_TRUE(announced(mode, "MULTIHILL_CONTESTED"));
    // Contested seconds are used up, not saved. Blue is alone on the hill at 3.5, yet the team
    // still has 0 points at 5.0.
    step(mode, 3.0);
    EXPECT_EQ(team(TEAM1).score, 0);
    // Un-contested and contested again within 5 seconds of the shout: no second one.
    step_off(green);
    step(mode, 3.5);
    EXPECT_FALSE(mode.zone_contested[hill.index]);
    mode.announced.clear();
    stand_on(green, hill);
    step(mode, 4.0);
    EXPECT_TRUE(mode.zone_contested[hill.index]);
    EXPECT_FALSE(announced(mode, "MULTIHILL_CONTESTED"));
    step(mode, 5.0);
    // Blue's 400 are the first entry and the claim from 0.1. Presence pays 50 to each side in a
    // contest, against 150 for holding the hill alone. Green came second and has no entry pay.
    EXPECT_EQ(blue->score, 400 + 50);
    EXPECT_EQ(green->score, 50);
    // The second paid at 4.0 goes by the state after that update: contested, so nothing.
    EXPECT_EQ(team(TEAM1).score, 0);

    step_off(blue);
    // With blue gone, green is alone on a hill it does not own, so ownership passes straight to it
    // without a neutral stage in between.
    step(mode, 5.3);
    EXPECT_EQ(mode.zone_owner[hill.index], TEAM2);
    EXPECT_EQ(green->score, 50 + 100);  // taken from the other team
}

TEST_F(MultiHillTest, ExpiryStrikesEveryHillThenTheNextGroupOpensInRotation) {
    // The default limit of 100 would end the match long before the expiry at 240 seconds, so it is
    // raised.
    server.config.mode_settings["mh"] =
        ConfigTable{{"max_active_bases", std::int64_t{2}}, {"score_limit", std::int64_t{1000}}};
    Mode& mode = start();
    const std::size_t hills = mode.zones.size();
    // With only two hills the second group would be the first one again, and the rotation could
    // not be seen.
    ASSERT_GE(hills, 3u);
    std::vector<int> opened;
    for (const auto& zone : mode.active_zones) opened.push_back(zone.index);
    EXPECT_EQ(opened, (std::vector<int>{0, 1}));
    const auto blue = fighter(1, TEAM1);
    stand_on(blue, mode.active_zones[0]);
    step(mode, 0.5);

    // One step spans nearly the whole active time, so the owed ticks and the expiry are settled in
    // the same call. Blue holds one of the two hills, which makes one point a second, 240 in all.
    step(mode, 240.0);
    EXPECT_EQ(mode.phase, "intermission");
    EXPECT_TRUE(mode.active_zones.empty());
    EXPECT_TRUE(announced(mode, "BASE_DEPLETED"));
    EXPECT_TRUE(mode.announced.back().override_previous);
    // Two hills are struck with five shells each.
    EXPECT_EQ(shells(server), 10);
    // Ticks are paid up to the expiry only.
    EXPECT_EQ(team(TEAM1).score, 240);
    // The intermission lasts ten seconds from the expiry at 240, so 249.9 is still too early.
    step(mode, 249.9);
    EXPECT_EQ(mode.phase, "intermission");
    step(mode, 250.0);
    EXPECT_EQ(mode.phase, "active");
    opened.clear();
    for (const auto& zone : mode.active_zones) {
        opened.push_back(zone.index);
        EXPECT_FALSE(mode.zone_owner[zone.index].has_value());
    }
    // The group continues after hill 1 and wraps round: four hills give 2 and 3, three give 2 and
    // 0. In the second case hill 0 was blue's before, so the empty owners above also show that
    // ownership is cleared.
    EXPECT_EQ(opened, (std::vector<int>{2, static_cast<int>(3 % hills)}));
    // The next expiry counts from the opening at 250, so it falls at 490.
    EXPECT_DOUBLE_EQ(mode._next_rotation_at, t0 + 250.0 + 240.0);
}

TEST_F(MultiHillTest, TwoHillsHeldOneEachDrawAtTheLimitAndALeadWins) {
    server.config.mode_settings["mh"] =
        ConfigTable{{"max_active_bases", std::int64_t{2}}, {"score_limit", std::int64_t{100}}};
    Mode& mode = start();
    const auto blue = fighter(1, TEAM1);
    const auto green = fighter(2, TEAM2);
    stand_on(blue, mode.active_zones[0]);
    stand_on(green, mode.active_zones[1]);
    step(mode, 0.1);
    // Both totals are set just below the limit, so the tick at 1.0 lifts them to 100 in the same
    // update. Neither team gets there first, and the match ends with an empty winner.
    team(TEAM1).score = 99;
    team(TEAM2).score = 99;
    step(mode, 1.0);
    EXPECT_TRUE(mode.ended);
    EXPECT_FALSE(mode.winner.has_value());
    EXPECT_TRUE(announced(mode, "GAME_DRAWN"));
}

TEST_F(MultiHillTest, TheFirstTeamToTheLimitWins) {
    server.config.mode_settings["mh"] = ConfigTable{{"score_limit", std::int64_t{3}}};
    Mode& mode = start();
    const auto blue = fighter(1, TEAM1);
    stand_on(blue, mode.active_zones[0]);
    step(mode, 0.1);
    // Two seconds are worth two points, one short of the limit of 3.
    step(mode, 2.0);
    EXPECT_FALSE(mode.ended);
    step(mode, 3.0);
    EXPECT_TRUE(mode.ended);
    EXPECT_EQ(mode.winner, TEAM1);
    // Once the match has ended, a further step pays nothing, although blue still stands on the
    // hill.
    step(mode, 4.0);
    EXPECT_EQ(team(TEAM1).score, 3);
}

TEST_F(MultiHillTest, KillsOnHillsPayDefendOrAssaultAndNothingExtraInTheIntermission) {
    // The last part runs to 240 seconds, and the default limit would end the match before the
    // intermission.
    server.config.mode_settings["mh"] = ConfigTable{{"score_limit", std::int64_t{1000}}};
    Mode& mode = start();
    mode.generic_scoring_enabled = false;  // the extras alone
    const ObjectiveZone hill = mode.active_zones[0];
    const auto blue = fighter(1, TEAM1);
    const auto green = fighter(2, TEAM2);
    stand_on(blue, hill);
    step(mode, 0.1);
    ASSERT_EQ(mode.zone_owner[hill.index], TEAM1);
    // Calls the kill hook directly and returns only what that call added, so the 400 blue earned
    // by claiming do not count. Positions carry over from one case to the next.
    const auto extra = [&](const PlayerPtr& killer, const PlayerPtr& victim) {
        const std::int64_t before = killer->score;
        run_awaitable(io, mode.on_player_kill(killer, victim, retail::WEAPON_KILL));
        return killer->score - before;
    };
    green->set_position(5.0, 5.0, 10.0);
    EXPECT_EQ(extra(blue, green), 100);  // a defender on its own hill
    EXPECT_EQ(extra(green, blue), 50);   // the victim on a hill the killer's team lacks
    // Blue stands on its own hill, but killing oneself is no defence.
    EXPECT_EQ(extra(blue, blue), 0);
    blue->set_position(6.0, 6.0, 10.0);
    EXPECT_EQ(extra(green, blue), 0);  // away from every hill
    // No step runs after this move, so the hill is not yet contested and blue is still its owner.
    stand_on(green, hill);
    EXPECT_EQ(extra(blue, green), 0);  // green on a hill blue owns: no assault for blue

    step(mode, 240.0);
    ASSERT_EQ(mode.phase, "intermission");
    // Blue is back on the same spot, where its death would have paid 50 before, but the hill is no
    // longer active.
    stand_on(blue, hill);
    EXPECT_EQ(extra(green, blue), 0);
}

}  // namespace
}  // namespace kelvarn::test

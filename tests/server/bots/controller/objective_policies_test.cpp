/*
 * Checks the objective policies for capture the flag, VIP, Multi-Hill, Demolition, Territory
 * Control, Diamond Mine and Occupation, mainly through the role each gives a bot. Helpers build
 * the objectives of a mode, a table of cases supplies players and phase, and the local decide
 * function sends the frame through objective_decision_for as a game would. The first player in a
 * case is the observer, and its slot comes from its id among the living teammates, so the order of
 * the list changes who is asked and not who holds which duty. Rules are tried in order, and
 * several cases differ from a neighbour in one condition.
 */
#include "server/bots/controller/objective_policies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "policy_fixtures.h"
#include "server/bots/controller/team_policies.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {
namespace {

constexpr int BLUE = retail::TEAM1;
constexpr int GREEN = retail::TEAM2;
constexpr int NEUTRAL = retail::TEAM_NEUTRAL;

using fixtures::frame;
using fixtures::objective;
using fixtures::player;

// Turns a missing decision into the text "(none)", so that tables can expect it like a role and a
// failure prints it instead of reading an empty optional.
std::string role_of(const std::optional<ModeBotDecision>& decision) {
    return decision ? decision->role : "(none)";
}

// The decision of the registered policy after the watch approach, for players[index].
std::optional<ModeBotDecision> decide(const PerceptionFrame& f, std::size_t index = 0) {
    // at() throws on a bad index, so a wrong case fails with an error instead of reading past the
    // players.
    return objective_decision_for(f, f.players.at(index));
}

// Leaves out z, since the rings and clearances checked here are measured on the ground plane.
double horizontal(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// One frame's expected role for players[0] of a mode.
struct RoleCase {
    const char* name;
    // players[0] is the bot that decides; the others are there as teammates or enemies.
    std::vector<PlayerSnapshot> players;
    std::vector<ObjectiveSnapshot> objectives;
    std::string role;
    // May be left out by modes whose roles do not depend on the phase.
    std::string phase = {};
};

// Builds a new frame for each case, so nothing carries over, and names the mode and the case when
// a role differs.
void expect_roles(const char* mode, const std::vector<RoleCase>& cases) {
    for (const RoleCase& c : cases)
        EXPECT_EQ(role_of(decide(frame(mode, c.players, c.objectives, c.phase))), c.role)
            << mode << ": " << c.name;
}

TEST(ObjectivePolicies, RegisteredPerModeCode) {
    EXPECT_NE(dynamic_cast<const CTFBotPolicy*>(registered_policy("ctf")), nullptr);
    EXPECT_NE(dynamic_cast<const CTFBotPolicy*>(registered_policy("cctf")), nullptr);
    // One class serves both modes, but the role prefix and some rules differ, so each code needs
    // an object of its own.
    EXPECT_NE(registered_policy("ctf"), registered_policy("cctf")) << "two CTF objects";
    EXPECT_NE(dynamic_cast<const VIPBotPolicy*>(registered_policy("vip")), nullptr);
    EXPECT_NE(dynamic_cast<const MultiHillBotPolicy*>(registered_policy("mh")), nullptr);
    EXPECT_NE(dynamic_cast<const DemolitionBotPolicy*>(registered_policy("dem")), nullptr);
    EXPECT_NE(dynamic_cast<const TerritoryControlBotPolicy*>(registered_policy("tc")), nullptr);
    EXPECT_NE(dynamic_cast<const DiamondMineBotPolicy*>(registered_policy("dia")), nullptr);
    EXPECT_NE(dynamic_cast<const OccupationBotPolicy*>(registered_policy("oc")), nullptr);
    EXPECT_DOUBLE_EQ(MultiHillBotPolicy::strike_clearance(), 16.0);
}

// --- capture the flag -------------------------------------------------------------------------

std::vector<ObjectiveSnapshot> ctf_objectives(ObjectiveSnapshot blue_intel,
                                              ObjectiveSnapshot green_intel) {
    // The order is relied on: index 0 is the blue base, 1 the blue intel, 2 the green base and 3
    // the green intel. Later tests read objectives[0] and [3], erase the first entry, or move the
    // fourth.
    return {objective("ctf_base", BLUE, {100, 100, 60}),
            std::move(blue_intel),
            objective("ctf_base", GREEN, {400, 100, 60}),
            std::move(green_intel),
            objective("team_anchor", BLUE, {100, 100, 60}),
            objective("team_anchor", GREEN, {400, 100, 60})};
}

TEST(CTFPolicy, RolesInOrder) {
    // Without the two last arguments the intel rests at home. Elsewhere in these tests the fourth
    // argument is the holder's id, -1 for none, and the fifth the state: 1 for dropped, 2 for
    // carried.
    const auto home_blue = objective("ctf_intel", BLUE, {110, 100, 60});
    const auto home_green = objective("ctf_intel", GREEN, {390, 100, 60});
    struct Case {
        const char* mode;
        std::vector<PlayerSnapshot> players;
        std::vector<ObjectiveSnapshot> objectives;
        std::string role;
    };
    PlayerSnapshot carrier = player(1, BLUE, {300, 100, 60});
    // What the bot carries makes it the carrier; the green intel in its cases is still shown at
    // home, and capture wins all the same.
    carrier.carried_entity_id = retail::INTEL_PICKUP;
    const PlayerSnapshot mate = player(2, BLUE, {300, 110, 60});
    const PlayerSnapshot attacker = player(1, BLUE, {200, 100, 60});
    // Each case removes the reason for an earlier rule, so together they trace the order: capture,
    // intercept, escort, recover, attack. The classic mode skips the interception: with the blue
    // intel in the hands of player 9 its bot goes on to attack.
    const Case cases[] = {
        {"ctf", {carrier}, ctf_objectives(home_blue, home_green), "ctf_capture"},
        {"cctf", {carrier}, ctf_objectives(home_blue, home_green), "classic_ctf_capture"},
        {"ctf",
         {attacker},
         ctf_objectives(objective("ctf_intel", BLUE, {150, 90, 60}, 9, 2), home_green),
         "ctf_intercept_carrier"},
        {"cctf",
         {attacker},
         ctf_objectives(objective("ctf_intel", BLUE, {150, 90, 60}, 9, 2), home_green),
         "classic_ctf_attack_intel"},
        {"ctf",
         {attacker, mate},
         ctf_objectives(home_blue, objective("ctf_intel", GREEN, mate.position, 2, 2)),
         "ctf_escort"},
        {"cctf",
         {attacker, mate},
         ctf_objectives(home_blue, objective("ctf_intel", GREEN, mate.position, 2, 2)),
         "classic_ctf_escort"},
        {"ctf",
         {attacker},
         ctf_objectives(objective("ctf_intel", BLUE, {180, 100, 60}, -1, 1), home_green),
         "ctf_recover_intel"},
        {"ctf", {attacker}, ctf_objectives(home_blue, home_green), "ctf_attack_intel"},
    };
    for (const Case& c : cases) {
        const auto f = frame(c.mode, c.players, c.objectives);
        const auto decision = decide(f);
        EXPECT_EQ(role_of(decision), c.role) << c.mode;
        EXPECT_TRUE(mode_objective_committed(decision)) << c.role;
    }

    // A carrier without an own base in the frame falls through to the later rules.
    auto no_base = ctf_objectives(home_blue, home_green);
    // Erases the blue base, which ctf_objectives puts first. With nowhere to deliver, the capture
    // rule must pass and not return an empty decision.
    no_base.erase(no_base.begin());
    EXPECT_EQ(role_of(decide(frame("ctf", {carrier}, no_base))), "ctf_attack_intel");

    // The capture runs home, evasive, with a small engagement radius.
    const auto capture = decide(frame("ctf", {carrier}, ctf_objectives(home_blue, home_green)));
    EXPECT_EQ(capture->position, (Vector3{100, 100, 60}));
    EXPECT_EQ(capture->posture, ModeBotPosture::EVASIVE);
    EXPECT_DOUBLE_EQ(capture->engagement_radius, 8.0);
    EXPECT_EQ(capture->watch_position, (Vector3{400, 100, 60})) << "watches the enemy anchor";
}

TEST(CTFPolicy, ClassicBotsKnowOnlyNearbyDrops) {
    for (const double gap : {160.0, 161.0}) {
        // Puts the bot exactly 160 or 161 blocks from the drop on one axis, so the limit is tested
        // as inclusive without rounding.
        const PlayerSnapshot self = player(1, BLUE, {300 - gap, 300, 60});
        // Both drops have state 1 and no holder. The objective of kind "x" fills the other intel's
        // place with something that is no intel, so that rule has nothing to act on.
        const auto own_drop = objective("ctf_intel", BLUE, {300, 300, 60}, -1, 1);
        const auto enemy_drop = objective("ctf_intel", GREEN, {300, 300, 60}, -1, 1);
        const auto recover =
            decide(frame("cctf", {self}, ctf_objectives(own_drop, objective("x", 0, {}))));
        // Here the blue intel is at home, which keeps the recovery rule out of the way and leaves
        // the attack on the dropped green intel to decide.
        const auto attack =
            decide(frame("cctf", {self},
                         ctf_objectives(objective("ctf_intel", BLUE, {110, 100, 60}), enemy_drop)));
        const bool seen = gap <= 160.0;
        // Compares two booleans, so the test fails both when a near drop is ignored and when a far
        // one is used.
        EXPECT_EQ(role_of(recover) == "classic_ctf_recover_intel", seen) << gap;
        EXPECT_EQ(role_of(attack) == "classic_ctf_attack_intel", seen) << gap;
    }
}

TEST(CTFPolicy, RecoverersAreTheTwoNearestFreeTeammates) {
    const auto drop = objective("ctf_intel", BLUE, {200, 200, 60}, -1, 1);
    // Three teammates equally near: ids 1 and 2 recover, id 3 does not.
    std::vector<PlayerSnapshot> team{player(3, BLUE, {210, 200, 60}),
                                     player(1, BLUE, {190, 200, 60}),
                                     player(2, BLUE, {200, 210, 60})};
    const auto f = frame("ctf", team, ctf_objectives(drop, objective("x", 0, {})));
    EXPECT_FALSE(CTFBotPolicy::_is_recoverer(f, f.players[0], drop));
    EXPECT_TRUE(CTFBotPolicy::_is_recoverer(f, f.players[1], drop));
    EXPECT_TRUE(CTFBotPolicy::_is_recoverer(f, f.players[2], drop));
}

TEST(CTFPolicy, DefendersByTeamSizeAndDistance) {
    const auto base = objective("ctf_base", BLUE, {100, 100, 60});
    struct Case {
        std::vector<double> others;  // distances of the other members from the base
        double own;
        bool defends;
    };
    // Worked limits: with three members the nearest other is at 20, so 25.0 passes and 26.5 fails
    // against 26. With seven there are two defenders, the second nearest other is at 8, and 13.0
    // passes while 14.5 fails against 14. The slack of 6 means that slightly more bots than
    // planned may defend.
    const Case cases[] = {
        {{50.0}, 5.0, false},        // two: nobody
        {{20.0, 30.0}, 25.0, true},  // three: within the nearest + 6
        {{20.0, 30.0}, 26.5, false},
        {{20.0, 30.0, 40.0, 50.0, 60.0}, 10.0, true},
        {{5.0, 8.0, 30.0, 40.0, 50.0, 60.0}, 13.0, true},  // seven: second nearest + 6
        {{5.0, 8.0, 30.0, 40.0, 50.0, 60.0}, 14.5, false},
        {{95.0, 100.0}, 91.0, false},  // never beyond 90
    };
    for (const Case& c : cases) {
        // The observer is offset along x and the others along y, so each distance from the base is
        // exactly the number in the case.
        std::vector<PlayerSnapshot> team{player(1, BLUE, {100 + c.own, 100, 60})};
        int id = 10;
        for (double d : c.others) team.push_back(player(id++, BLUE, {100, 100 + d, 60}));
        const auto f = frame("ctf", team, {base});
        EXPECT_EQ(CTFBotPolicy::_is_defender(f, f.players[0], base), c.defends)
            << c.others.size() + 1 << " members, own " << c.own;
    }
    // The guard post moves with the 16-second beat, 7 to 15 blocks out or toward the intel.
    std::vector<PlayerSnapshot> three{player(1, BLUE, {100, 100, 60}),
                                      player(2, BLUE, {300, 100, 60}),
                                      player(3, BLUE, {300, 110, 60})};
    const auto green_intel = objective("ctf_intel", GREEN, {400, 100, 60});
    auto f = frame("ctf", three,
                   ctf_objectives(objective("ctf_intel", BLUE, {100, 100, 60}), green_intel));
    const auto defend = decide(f);
    ASSERT_EQ(role_of(defend), "ctf_defend");
    EXPECT_FALSE(defend->sprint);
    // Steps of 4 s up to 60 s cover four beats with four samples each. Out of 7 to 15 blocks with
    // a little slack, or exactly 30 for the post toward the enemy intel, nothing else is accepted.
    for (double t = 0.0; t < 64.0; t += 4.0) {
        f.created_at = t;
        const Vector3 post =
            CTFBotPolicy::_guard_point(f, f.players[0], f.objectives[0], &green_intel);
        const double out = horizontal(post, {100, 100, 60});
        EXPECT_TRUE((out > 6.9 && out < 15.1) || (std::abs(out - 30.0) < 1e-9)) << t << " " << out;
    }
}

TEST(CTFPolicy, RallyHoldsHalfwayForATrailingTeammate) {
    // Bases 300 apart along x; the observer halfway at progress 0.5.
    const auto objectives = ctf_objectives(objective("ctf_intel", BLUE, {100, 100, 60}),
                                           objective("ctf_intel", GREEN, {400, 100, 60}));
    // 150 of the 300 blocks to the enemy intel are behind the bot, so its progress is 0.5.
    const PlayerSnapshot self = player(1, BLUE, {250, 100, 60});
    struct Case {
        Vector3 mate;
        bool rally;
    };
    // A teammate is worth waiting for when it has set out, trails the bot and is close enough to
    // catch up: at 65 blocks the bot still waits, at 75 it does not. At x = 130 the mate has
    // covered 30 of 300 blocks and may simply be staying home.
    const Case cases[] = {
        {{190, 100, 60}, true},   // progress 0.3, 60 away
        {{185, 100, 60}, true},   // about 0.28, 65 away
        {{175, 100, 60}, false},  // 0.25 but 75 away
        {{130, 100, 60}, false},  // 0.1: not yet on the way
        {{262, 100, 60}, false},  // alongside
        {{300, 130, 60}, false},  // ahead
    };
    for (const Case& c : cases) {
        const auto f = frame("ctf", {self, player(2, BLUE, c.mate)}, objectives);
        // The length of the way is taken from the own base to the enemy intel, indices 0 and 3.
        EXPECT_EQ(CTFBotPolicy::_should_rally(f, f.players[0], f.objectives[0], f.objectives[3]),
                  c.rally)
            << c.mate.x;
    }
    auto f = frame("ctf", {self, player(2, BLUE, {190, 100, 60})}, objectives);
    const auto rally = decide(f);
    ASSERT_EQ(role_of(rally), "ctf_rally");
    // Rallying means stopping where it stands while facing the goal, so the hold must not send the
    // bot elsewhere.
    EXPECT_EQ(rally->position, self.position);
    EXPECT_EQ(rally->watch_position, (Vector3{400, 100, 60})) << "watches the enemy intel";
    // Under fire, standing still would be costly; a hit at 97.0 in a frame at 100.0 is recent
    // enough to cancel the wait, and the bot takes the next rule.
    f.players[0].last_damage_at = 97.0;
    EXPECT_EQ(role_of(decide(f)), "ctf_attack_intel") << "hit 3 s ago: no rally";
    // Bases 159 apart: never.
    auto close = objectives;
    // Shortens the way to 159 blocks by moving the green intel. The observer is at 80 of 159,
    // still about halfway, with a teammate 50 behind, yet so short a way allows no rally.
    close[3].position = {259, 100, 60};
    const auto near_frame =
        frame("ctf", {player(1, BLUE, {180, 100, 60}), player(2, BLUE, {130, 100, 60})}, close);
    EXPECT_FALSE(CTFBotPolicy::_should_rally(near_frame, near_frame.players[0],
                                             near_frame.objectives[0], near_frame.objectives[3]));
}

// --- VIP --------------------------------------------------------------------------------------

std::vector<ObjectiveSnapshot> vip_objectives(int blue_vip, Vector3 blue_at, int green_vip,
                                              Vector3 green_at) {
    // The two anchors are there in each set. A negative id leaves that team's VIP out, which is
    // how a case says that the VIP is gone.
    std::vector<ObjectiveSnapshot> out{objective("team_anchor", BLUE, {100, 100, 60}),
                                       objective("team_anchor", GREEN, {400, 400, 60})};
    if (blue_vip >= 0) out.push_back(objective("vip", BLUE, blue_at, blue_vip));
    if (green_vip >= 0) out.push_back(objective("vip", GREEN, green_at, green_vip));
    return out;
}

TEST(VIPPolicy, RolesByPhaseAndPart) {
    const Vector3 blue_vip_at{150, 150, 60};
    const Vector3 green_vip_at{350, 350, 60};
    // A vip objective names its player by id: 1 is the blue VIP and must match the player built
    // below. Player 20 is not in the frames, so bots know the enemy VIP from the objective alone.
    const auto both = vip_objectives(1, blue_vip_at, 20, green_vip_at);
    PlayerSnapshot vip = player(1, BLUE, blue_vip_at);
    PlayerSnapshot bot2 = player(2, BLUE, {160, 150, 60});
    PlayerSnapshot bot3 = player(3, BLUE, {170, 150, 60});
    struct Case {
        const char* name;
        std::vector<PlayerSnapshot> players;
        std::vector<ObjectiveSnapshot> objectives;
        const char* phase;
        std::string role;
    };
    // Phases are matched without regard to case. The VIP itself is no candidate for guard duty:
    // with bot 2 alone beside it nobody guards, and with bots 2 and 3 the lower id does. Losing
    // the own VIP turns the strike into an assault, losing both leaves a mop-up.
    const Case cases[] = {
        {"between rounds", {bot2}, both, "selecting", "vip_form_up"},
        {"phase case", {bot2}, both, "ACTIVE", "vip_flank_attack"},
        {"lone VIP", {vip}, both, "active", "vip_lone_hunt"},
        {"lone VIP, enemy VIP gone",
         {vip},
         vip_objectives(1, blue_vip_at, -1, {}),
         "active",
         "vip_mop_up"},
        {"VIP with friends", {vip, bot2}, both, "active", "vip_rally"},
        {"one eligible bot: no guard", {bot2, vip}, both, "active", "vip_flank_attack"},
        {"two eligible bots: the lower guards",
         {bot2, bot3, vip},
         both,
         "active",
         "vip_guard_formation"},
        {"the higher strikes", {bot3, bot2, vip}, both, "active", "vip_flank_attack"},
        {"own VIP gone",
         {bot2},
         vip_objectives(-1, {}, 20, green_vip_at),
         "active",
         "vip_sudden_death_assault"},
        {"both gone", {bot2}, vip_objectives(-1, {}, -1, {}), "active", "vip_mop_up"},
    };
    for (const Case& c : cases) {
        const auto d = decide(frame("vip", c.players, c.objectives, c.phase));
        EXPECT_EQ(role_of(d), c.role) << c.name;
    }
    const auto sudden =
        decide(frame("vip", {bot2}, vip_objectives(-1, {}, 20, green_vip_at), "active"));
    EXPECT_FALSE(sudden->sprint) << "strikers walk once the own VIP is gone";
    // With no VIP left to aim at, the sweep goes to the enemy anchor itself, and coming within 7
    // blocks is enough.
    const auto sweep = decide(frame("vip", {bot2}, vip_objectives(-1, {}, -1, {}), "active"));
    EXPECT_EQ(sweep->position, (Vector3{400, 400, 60}));
    EXPECT_DOUBLE_EQ(sweep->arrival_radius, 7.0);
    // "waiting" counts as being between rounds, like "selecting" above: the bot takes a place on a
    // ring of 7 around its own anchor and faces the enemy's.
    const auto form = decide(frame("vip", {bot2}, both, "waiting"));
    EXPECT_NEAR(horizontal(form->position, {100, 100, 60}), 7.0, 1e-9);
    EXPECT_EQ(form->watch_position, (Vector3{400, 400, 60}));

    // A retained strike role cancels guard duty.
    const auto f = frame("vip", {bot2, bot3, vip}, both, "active");
    EXPECT_EQ(role_of(VIPBotPolicy().decide(f, f.players[0], "vip_flank_attack")),
              "vip_flank_attack");
    // A kept mop-up role also cancels guard duty but is not itself repeated: the enemy VIP is
    // alive, so the role worked out anew is the flank attack.
    EXPECT_EQ(role_of(VIPBotPolicy().decide(f, f.players[0], "vip_mop_up")), "vip_flank_attack");
}

TEST(VIPPolicy, TheVIPRetreatsWhenHurtAndRalliesOtherwise) {
    const Vector3 at{150, 150, 60};
    const auto objectives = vip_objectives(1, at, 20, {350, 150, 60});
    PlayerSnapshot vip = player(1, BLUE, at);
    // Friends: 2 is nearer the enemy VIP than the VIP is; 3 is not; 4 is too far.
    const PlayerSnapshot toward_enemy = player(2, BLUE, {160, 150, 60});
    const PlayerSnapshot behind = player(3, BLUE, {130, 150, 60});
    const PlayerSnapshot far = player(4, BLUE, {149, 195, 60});
    auto f = frame("vip", {vip, toward_enemy, behind, far}, objectives, "active");
    // A hit this old no longer makes the VIP retreat, so it moves to its friend instead; at 5 s,
    // below, it does.
    f.players[0].last_damage_at = 93.0;  // 7 s ago
    const auto rally = decide(f);
    ASSERT_EQ(role_of(rally), "vip_rally");
    EXPECT_EQ(rally->position, behind.position);
    EXPECT_EQ(rally->directive, "vip_shelter");

    // Without a known source there is no direction to flee in, so the team anchor is the goal.
    f.players[0].last_damage_at = 95.0;  // 5 s ago, by an unseen source
    const auto retreat = decide(f);
    ASSERT_EQ(role_of(retreat), "vip_retreat");
    EXPECT_EQ(retreat->position, (Vector3{100, 100, 60})) << "the team anchor";
    EXPECT_EQ(retreat->posture, ModeBotPosture::EVASIVE);

    // With the source at x = 160 and the VIP at 150, away means toward lower x: 150 - 14 = 136.
    f.players[0].last_damage_source_position = Vector3{160, 150, 60};
    const auto away = decide(f);
    EXPECT_EQ(away->position, (Vector3{136, 150, 60})) << "14 blocks away from the shooter";
}

// Guard duty depends on who else is alive, so a bot could flip between striking and guarding as
// others join. The memory passes the earlier role back to the policy and so prevents that for a
// while.
TEST(VIPPolicy, MemoryKeepsAStrikerStrikingForEightSeconds) {
    const auto objectives = vip_objectives(1, {150, 150, 60}, 20, {350, 350, 60});
    ModePolicyMemory memory;
    // Alone with the VIP, bot 2 strikes; once bot 3 joins it would guard, but keeps striking.
    auto f = frame("vip", {player(2, BLUE, {160, 150, 60}), player(1, BLUE, {150, 150, 60})},
                   objectives, "active");
    EXPECT_EQ(role_of(memory.decide(f, f.players[0])), "vip_flank_attack");
    f.players.push_back(player(3, BLUE, {170, 150, 60}));
    // Seven seconds after the first decision at 100.0 the strike role still holds, although two
    // bots are now eligible.
    f.created_at = 107.0;
    EXPECT_EQ(role_of(memory.decide(f, f.players[0])), "vip_flank_attack");
    // 8.5 s after the first decision the hold is over. The call at 107.0 has not renewed it, or
    // the bot would keep striking until 115.0.
    f.created_at = 108.5;
    EXPECT_EQ(role_of(memory.decide(f, f.players[0])), "vip_guard_formation");
}

// --- Multi-Hill -------------------------------------------------------------------------------

ObjectiveSnapshot hill(int team, Vector3 at, double expires_in = -1.0, int contested = 0) {
    // The state of a hill says whether it is contested. An expires_in of -1 stands for an unknown
    // rotation time and must not be read as already expired.
    ObjectiveSnapshot o = objective("mh_hill", team, at, -1, contested);
    o.expires_in = expires_in;
    return o;
}

TEST(MultiHillPolicy, StrikesRotationsAndGuards) {
    const ObjectiveSnapshot blue_anchor = objective("team_anchor", BLUE, {50, 50, 60});
    const ObjectiveSnapshot green_anchor = objective("team_anchor", GREEN, {450, 450, 60});
    struct Case {
        const char* name;
        std::vector<ObjectiveSnapshot> hills;
        std::string role;
    };
    // Standing at (200, 200) makes the distance to a hill at (210, 200) 10 and to one at (217,
    // 200) 17, on either side of the clearance of 16.
    const PlayerSnapshot self = player(3, BLUE, {200, 200, 60});
    // Time comes first: a hill about to leave is not worth taking, so bots flee it when near and
    // otherwise wait for the next, even with 12 s left. After that a contested hill comes before
    // its colour, so an own hill under dispute is contested and not defended.
    const Case cases[] = {
        {"no hills", {}, "team_assault_enemy_side"},
        {"doomed hill 10 away", {hill(GREEN, {210, 200, 60}, 6.0)}, "multihill_evade_airstrike"},
        {"doomed hill 17 away", {hill(GREEN, {217, 200, 60}, 6.0)}, "multihill_await_rotation"},
        {"leaving in 12 s", {hill(GREEN, {300, 200, 60}, 12.0)}, "multihill_await_rotation"},
        {"rotation unknown", {hill(GREEN, {300, 200, 60}, -1.0)}, "multihill_claim"},
        {"contested", {hill(GREEN, {300, 200, 60}, 30.0, 1)}, "multihill_contest"},
        {"neutral", {hill(NEUTRAL, {300, 200, 60}, 30.0)}, "multihill_claim"},
        {"own, nothing else", {hill(BLUE, {300, 200, 60})}, "multihill_defend"},
        {"own but contested", {hill(BLUE, {300, 200, 60}, -1, 1)}, "multihill_contest"},
    };
    for (const Case& c : cases) {
        auto objectives = c.hills;
        objectives.push_back(blue_anchor);
        objectives.push_back(green_anchor);
        EXPECT_EQ(role_of(decide(frame("mh", {self}, objectives))), c.role) << c.name;
    }
    const auto evade =
        decide(frame("mh", {self}, {hill(GREEN, {210, 200, 60}, 6.0), blue_anchor, green_anchor}));
    // The bot goes 24 blocks from the hill, beyond the 16 that strike_clearance asks for, and at
    // the highest priority seen here, 1.0.
    EXPECT_NEAR(horizontal(evade->position, {210, 200, 60}), 24.0, 1e-9);
    EXPECT_DOUBLE_EQ(evade->objective_priority, 1.0);
    EXPECT_FALSE(mode_objective_committed(decide(frame("mh", {self}, {blue_anchor, green_anchor}))))
        << "the patrol decision binds nothing";

    // Four alive teammates: only the nearest guards while another hill is a target; with no
    // target left everybody guards; every third player id fortifies.
    std::vector<PlayerSnapshot> team{
        player(3, BLUE, {305, 200, 60}), player(4, BLUE, {320, 200, 60}),
        player(5, BLUE, {330, 200, 60}), player(6, BLUE, {340, 200, 60})};
    const auto owned = hill(BLUE, {300, 200, 60});
    const auto target = hill(GREEN, {100, 200, 60});
    const auto two = frame("mh", team, {owned, target});
    EXPECT_EQ(role_of(decide(two, 0)), "multihill_defend");
    // Player 3 both guards and has an id divisible by 3.
    EXPECT_EQ(decide(two, 0)->directive, "fortify");
    for (std::size_t i = 1; i < team.size(); ++i)
        EXPECT_EQ(role_of(decide(two, i)), "multihill_claim") << i;
    const auto one = frame("mh", team, {owned});
    for (std::size_t i = 0; i < team.size(); ++i)
        EXPECT_EQ(role_of(decide(one, i)), "multihill_defend") << i;
    // Index 1 is player 4 and index 3 is player 6: both guard, but just the id divisible by 3 gets
    // the directive to fortify.
    EXPECT_EQ(decide(one, 1)->directive, "");
    EXPECT_EQ(decide(one, 3)->directive, "fortify");
}

// --- Demolition -------------------------------------------------------------------------------

ObjectiveSnapshot dem_base(int team, Vector3 at, int state, std::vector<VoxelCoordinate> cells = {},
                           std::vector<VoxelCoordinate> repair = {}) {
    // The state is the damage in percent. cells are those still standing, which attackers aim at,
    // and repair_cells the holes that defenders fill.
    ObjectiveSnapshot o = objective("dem_base", team, at, -1, state);
    o.cells = std::move(cells);
    o.repair_cells = std::move(repair);
    return o;
}

// Carries what a repair asks for: the block tool and a stock of blocks. The cases below take away
// one of the two at a time.
PlayerSnapshot builder(int id, int team, Vector3 at) {
    PlayerSnapshot p = player(id, team, at);
    p.loadout = {retail::SPADE_TOOL, retail::BLOCK_TOOL, retail::RIFLE_TOOL};
    p.blocks = 20;
    return p;
}

TEST(DemolitionPolicy, PhasesRepairDefendAndAssault) {
    // The blue base is damaged by 10 % with two holes; the green one has two cells left to hit.
    // For each pair just one entry is near the bot that will use it.
    const auto own = dem_base(BLUE, {100, 100, 50}, 10, {}, {{100, 104, 55}, {90, 90, 40}});
    const auto enemy = dem_base(GREEN, {400, 100, 50}, 0, {{401, 100, 50}, {380, 100, 50}});
    const std::vector<ObjectiveSnapshot> bases{own, enemy};
    // Bots 1 (slot 0), 2 (slot 1); bot 2 stands far from its base.
    const PlayerSnapshot slot0 = builder(1, BLUE, {100, 110, 52});
    const PlayerSnapshot slot1 = builder(2, BLUE, {300, 100, 48});
    struct Case {
        const char* name;
        const char* phase;
        std::vector<PlayerSnapshot> players;
        std::vector<ObjectiveSnapshot> objectives;
        std::string role;
    };
    PlayerSnapshot no_tool = slot0;
    no_tool.loadout = {retail::RIFLE_TOOL};
    PlayerSnapshot no_blocks = slot0;
    no_blocks.blocks = 0;
    // Slot 0 stays at home: it repairs if it can and defends if it lacks the tool or the blocks.
    // Slot 1 goes out, unless it is among the nearest repairers; at 10 % one repairer is wanted,
    // and slot 0 is nearer. With neither a repair nor an enemy base there is no decision.
    const Case cases[] = {
        {"waiting", "waiting", {slot0}, bases, "demolition_build_defences"},
        {"building", "Building", {slot0}, bases, "demolition_build_defences"},
        {"building without a base", "building", {slot0}, {enemy}, "(none)"},
        {"airstrike", "airstrike", {slot0}, bases, "demolition_escape_airstrike"},
        {"slot 0 repairs", "active", {slot0, slot1}, bases, "demolition_repair_base"},
        {"no block tool", "active", {no_tool, slot1}, bases, "demolition_defend_base"},
        {"no blocks", "active", {no_blocks, slot1}, bases, "demolition_defend_base"},
        {"slot 1 at 10 %: the nearest 1 repairs",
         "active",
         {slot1, slot0},
         bases,
         "demolition_assault_base"},
        {"nothing to repair",
         "active",
         {slot1, slot0},
         {dem_base(BLUE, {100, 100, 50}, 0), enemy},
         "demolition_assault_base"},
        {"no enemy base", "active", {slot1, slot0}, {dem_base(BLUE, {100, 100, 50}, 0)}, "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(role_of(decide(frame("dem", c.players, c.objectives, c.phase))), c.role)
            << c.name;

    const auto repair = decide(frame("dem", {slot0, slot1}, bases, "active"));
    // From (100, 110, 52) the hole at (100, 104, 55) is the nearer of the two. Heights grow
    // downward, so the cell under a hole at z 55 is at z 56, and the bot stands on that.
    EXPECT_EQ(repair->position, _standing_on(100, 104, 56)) << "on the cell below the hole";
    EXPECT_EQ(repair->directive, "repair");
    const auto assault = decide(frame("dem", {slot1, slot0}, bases, "active"));
    // The cell at x = 380 is 80 from the bot and the one at 401 is 101, so the order in the list
    // does not decide.
    EXPECT_EQ(assault->position, _standing_on(380, 100, 50)) << "the nearest intact cell";
    EXPECT_EQ(assault->directive, "demolish");
    EXPECT_DOUBLE_EQ(assault->engagement_radius, 90.0);
    // The radius depends on the distance to the goal: 90 on the long way, where the bot may fight,
    // and 12 once it is 5 blocks from the cell and should get on with the demolition.
    PlayerSnapshot close = slot1;
    close.position = {385, 100, 48};
    EXPECT_DOUBLE_EQ(decide(frame("dem", {close, slot0}, bases, "active"))->engagement_radius,
                     12.0);
    const auto guard = decide(frame("dem", {no_tool, slot1}, bases, "active"));
    EXPECT_EQ(guard->directive, "fortify") << "a damaged base is fortified";

    // The airstrike chases the most damaged base, or one at 100 %.
    const auto flee = [&](int blue_state, int green_state) {
        const auto d = decide(frame("dem", {slot0},
                                    {dem_base(BLUE, {100, 100, 50}, blue_state),
                                     dem_base(GREEN, {400, 100, 50}, green_state)},
                                    "airstrike"));
        return horizontal(d->position, {100, 110, 52});
    };
    EXPECT_NEAR(flee(40, 60), 28.0, 1e-9);
    const auto escape = decide(frame(
        "dem", {slot0}, {dem_base(BLUE, {100, 100, 50}, 40), dem_base(GREEN, {400, 100, 50}, 60)},
        "airstrike"));
    // The strike is expected on the green base, 60 % against 40 %, which lies toward higher x. The
    // bot therefore runs toward lower x, to about 72.
    EXPECT_LT(escape->position.x, 100.0) << "away from the green base at 60 %";
    const auto blue_doomed = decide(frame(
        "dem", {slot0}, {dem_base(BLUE, {100, 100, 50}, 100), dem_base(GREEN, {400, 100, 50}, 100)},
        "airstrike"));
    // Both bases are at 100 %, so the one listed first counts. From (100, 100) the bot at y = 110
    // is pushed along y: 110 + 28 = 138.
    EXPECT_NEAR(blue_doomed->position.y, 138.0, 1e-9) << "the first base at 100 %";
}

TEST(DemolitionPolicy, RepairersGrowWithTheDamage) {
    // Eight living bots at 50 %: the four nearest repair (8 x 50 / 100 = 4, at most 8 / 2),
    // plus slot 0 whatever its distance.
    const auto base = dem_base(BLUE, {100, 100, 50}, 50, {}, {{100, 100, 50}});
    std::vector<PlayerSnapshot> team;
    // Bot 1 stands 200 from the base and the others 20 to 80, so being near cannot be what makes
    // bot 1 a repairer. The four nearest are 2, 3, 4 and 5.
    for (int id = 1; id <= 8; ++id)
        team.push_back(builder(id, BLUE, {100.0 + (id == 1 ? 200 : 10 * id), 100, 50}));
    const auto f = frame("dem", team, {base}, "active");
    std::vector<int> repairers;
    for (const PlayerSnapshot& p : f.players)
        if (DemolitionBotPolicy::_is_repairer(f, p, base)) repairers.push_back(p.player_id);
    EXPECT_EQ(repairers, (std::vector<int>{1, 2, 3, 4, 5}));
}

// --- Territory Control ------------------------------------------------------------------------

ObjectiveSnapshot territory(int team, Vector3 at, int contested = 0, int attacker = -1) {
    // contested goes into the state. attacker is the team laying siege, -1 when there is none.
    ObjectiveSnapshot o = objective("tc_territory", team, at, -1, contested);
    o.attacker = attacker;
    return o;
}

TEST(TerritoryControlPolicy, ReliefDefenceAndCapture) {
    const PlayerSnapshot lone = player(1, BLUE, {100, 100, 60});
    const auto besieged = territory(BLUE, {150, 100, 60}, 1, GREEN);
    const auto held = territory(BLUE, {120, 100, 60});
    const auto hostile = territory(GREEN, {300, 100, 60});
    // Slots 0..4 of five blue bots: ids 1..5.
    std::vector<PlayerSnapshot> five;
    // Close together at x = 101 to 105, thus 45 to 49 blocks from the siege at 150 and within
    // reach of it.
    for (int id = 1; id <= 5; ++id) five.push_back(player(id, BLUE, {100.0 + id, 100, 60}));
    auto far_five = five;
    for (auto& p : far_five) p.position.x += 300.0;  // more than 90 from the siege
    // A lone bot has slot 0, which relieves a siege and otherwise attacks; it is not kept back as
    // a guard. Slot 1 relieves when near and captures when far. Slot 4 guards. With nothing
    // hostile left the lone bot still gets the capture role, so it is not left without a decision.
    const std::vector<RoleCase> cases = {
        {"no territories", {lone}, {}, "(none)"},
        {"lone bot relieves", {lone}, {besieged, hostile}, "territory_relieve_siege"},
        {"lone bot never guards", {lone}, {held, hostile}, "territory_capture"},
        {"nothing hostile left", {lone}, {held}, "territory_capture"},
        {"contested target", {lone}, {territory(NEUTRAL, {300, 100, 60}, 1)}, "territory_contest"},
        {"slot 1 near the siege",
         {five[1], five[0]},
         {besieged, hostile},
         "territory_relieve_siege"},
        {"slot 1 far from it", {far_five[1], five[0]}, {besieged, hostile}, "territory_capture"},
        {"slot 4 guards",
         {five[4], five[0], five[1], five[2], five[3]},
         {held, hostile},
         "territory_defend"},
        {"slot 2 captures", {five[2], five[0], five[1]}, {held, hostile}, "territory_capture"},
    };
    expect_roles("tc", cases);
    const auto guard =
        decide(frame("tc", {five[4], five[0], five[1], five[2], five[3]}, {held, hostile}));
    EXPECT_EQ(guard->directive, "fortify");
    // The same guard, but the blue territory is now contested. Fortifying is for quiet times, so
    // the directive is empty while there is fighting on the spot.
    const auto contested_guard = decide(frame("tc", {five[4], five[0], five[1], five[2], five[3]},
                                              {territory(BLUE, {120, 100, 60}, 1)}));
    EXPECT_EQ(contested_guard->directive, "");
}

// --- Diamond Mine -----------------------------------------------------------------------------

TEST(DiamondMinePolicy, CashInEscortCollectGuardMine) {
    // The state of a drop-off is the room left in it: 3 here, and 0 for the full one below. The
    // team decides who may use it, and neutral is open to blue.
    const auto dropoff = objective("dia_dropoff", NEUTRAL, {200, 200, 60}, -1, 3);
    const auto full = objective("dia_dropoff", NEUTRAL, {200, 200, 60}, -1, 0);
    const auto theirs = objective("dia_dropoff", GREEN, {250, 200, 60}, -1, 3);
    const auto loose = objective("dia_diamond", NEUTRAL, {150, 150, 60});
    PlayerSnapshot carrier = player(1, BLUE, {100, 100, 60});
    carrier.carried_entity_id = retail::DIAMOND_PICKUP;
    // Three blue bots; slot 0 (id 1) escorts the diamond carried by id 2.
    const PlayerSnapshot b1 = player(1, BLUE, {100, 100, 60});
    const PlayerSnapshot b2 = player(2, BLUE, {120, 100, 60});
    const PlayerSnapshot b3 = player(3, BLUE, {130, 100, 60});
    // Held by player 2 with state 1, unlike the loose diamond, which has no holder.
    const auto carried = objective("dia_diamond", BLUE, b2.position, 2, 1);
    // A carrier needs a drop-off that is open to its team and has room. Otherwise it acts like a
    // bot without a diamond: it collects a loose one, or mines when there is none. Escort and
    // guard fall to slot 0 when it has company; slot 2 goes for diamonds.
    const std::vector<RoleCase> cases = {
        {"carrier cashes in", {carrier}, {dropoff, loose}, "diamond_cash_in"},
        {"carrier, full drop-off", {carrier}, {full, loose}, "diamond_collect"},
        {"carrier, their drop-off", {carrier}, {theirs}, "diamond_mine_blocks"},
        {"slot 0 escorts", {b1, b2, b3}, {dropoff, carried}, "diamond_escort"},
        {"slot 2 does not", {b3, b1, b2}, {dropoff, carried, loose}, "diamond_collect"},
        {"slot 2 mines", {b3, b1, b2}, {dropoff, carried}, "diamond_mine_blocks"},
        {"lone bot collects", {b1}, {dropoff, loose}, "diamond_collect"},
        {"lone bot never guards", {b1}, {dropoff}, "diamond_mine_blocks"},
        {"slot 0 of two guards", {b1, b3}, {dropoff}, "diamond_guard_dropoff"},
    };
    expect_roles("dia", cases);
    // Mining has no fixed place: the bot digs where it stands, so the goal is its own position and
    // the directive carries the task. It is committed even so.
    const auto mine = decide(frame("dia", {b1}, {dropoff}));
    EXPECT_EQ(mine->directive, "mine");
    EXPECT_EQ(mine->position, b1.position);
    EXPECT_TRUE(mode_objective_committed(mine));
    // The escort keeps 4 blocks from the carrier, near enough to cover it without sharing its
    // spot.
    const auto escort = decide(frame("dia", {b1, b2, b3}, {dropoff, carried}));
    EXPECT_NEAR(horizontal(escort->position, b2.position), 4.0, 1e-9);
}

// --- Occupation -------------------------------------------------------------------------------

TEST(OccupationPolicy, DefendersDisposeOfBombsFarFromTheTarget) {
    // A separate policy object and not the registered one: this policy remembers disposal points,
    // and the counts below need to start from zero. Calling decide directly also skips the watch
    // approach.
    OccupationBotPolicy policy;
    const auto target = objective("oc_target", GREEN, {200, 200, 60});
    // The point depends on where the bomb is picked up: 10 blocks from the target it is 44 away
    // from it, and from 30 blocks it is 56, so the bot always carries the bomb outward.
    for (const double pickup : {10.0, 30.0}) {
        PlayerSnapshot defender = player(5, GREEN, {200 + pickup, 200, 60});
        defender.carried_entity_id = retail::BOMB_PICKUP;
        // Another life for each round makes another carry key, so the second round cannot reuse
        // the point of the first.
        defender.life_id = static_cast<std::int64_t>(pickup);
        auto f = frame("oc", {defender}, {target});
        const auto d = policy.decide(f, f.players[0]);
        ASSERT_EQ(role_of(d), "occupation_dispose_bomb");
        EXPECT_NEAR(horizontal(d->position, target.position), pickup < 20 ? 44.0 : 56.0, 1e-9);
        // The point is worked out once per carry and then looked up. Deriving it again from the
        // moving bot would make the goal run ahead of it.
        f.players[0].position.x += 5.0;
        EXPECT_EQ(policy.decide(f, f.players[0])->position, d->position) << "fixed for the carry";
        // Dropping the bomb changes nothing by itself; the stored point goes with the next decide
        // call for this bot, whose result does not matter here.
        f.players[0].carried_entity_id = -1;
        policy.decide(f, f.players[0]);
    }
    EXPECT_EQ(policy.disposal_points(), 0u) << "dropped once it no longer carries";

    // The 129th carry key finds a full map and clears it first.
    for (int life = 0; life < 129; ++life) {
        PlayerSnapshot defender = player(5, GREEN, {210, 200, 60});
        defender.carried_entity_id = retail::BOMB_PICKUP;
        defender.life_id = life;
        const auto f = frame("oc", {defender}, {target});
        policy.decide(f, f.players[0]);
    }
    EXPECT_EQ(policy.disposal_points(), 1u);
}

TEST(OccupationPolicy, AttackersAndDefendersRoles) {
    const auto target = objective("oc_target", GREEN, {200, 200, 60});
    const auto anchors =
        std::vector<ObjectiveSnapshot>{objective("team_anchor", BLUE, {50, 50, 60}),
                                       objective("team_anchor", GREEN, {450, 450, 60})};
    // Adds the two team anchors after the objectives of the case. The list is taken by value, so
    // the caller's objects are not changed.
    const auto with = [&](std::vector<ObjectiveSnapshot> objectives) {
        objectives.insert(objectives.end(), anchors.begin(), anchors.end());
        return objectives;
    };
    PlayerSnapshot bomber = player(1, BLUE, {150, 150, 60});
    bomber.carried_entity_id = retail::BOMB_PICKUP;
    const PlayerSnapshot a2 = player(2, BLUE, {152, 150, 60});
    const PlayerSnapshot a3 = player(3, BLUE, {154, 150, 60});
    const PlayerSnapshot a4 = player(4, BLUE, {156, 150, 60});
    // Held by player 1, the bomber, whose position it shares. The bombs below have no holder.
    const auto blue_bomb = objective("oc_bomb", BLUE, bomber.position, 1);
    const auto loose = objective("oc_bomb", NEUTRAL, {300, 300, 60});
    // Live bombs, with state 1, at 30 and 37 blocks from the target; the limit for intercepting
    // lies between the two.
    const auto armed_near = objective("oc_bomb", NEUTRAL, {230, 200, 60}, -1, 1);
    const auto armed_far = objective("oc_bomb", NEUTRAL, {237, 200, 60}, -1, 1);
    // Green bots: ids 10 (slot 0), 11 (slot 1), 12 (slot 2), 13 (slot 3).
    const PlayerSnapshot g10 = player(10, GREEN, {200, 210, 60});
    const PlayerSnapshot g11 = player(11, GREEN, {200, 220, 60});
    const PlayerSnapshot g13 = player(13, GREEN, {200, 230, 60});
    const PlayerSnapshot g12 = player(12, GREEN, {200, 240, 60});
    // Green owns the target, so blue attacks and green defends. Among attackers the nearest
    // teammate escorts the carrier and the third nearest moves on to the enemy side. Among
    // defenders slots 0 and 3 stay at the target while slot 1 hunts, so a hunt does not empty the
    // base. Without a target both fall back to pressure or to fetching a bomb.
    const std::vector<RoleCase> cases = {
        {"carrier delivers", {bomber}, with({target, blue_bomb}), "occupation_deliver_bomb"},
        {"carrier without target", {bomber}, with({blue_bomb, loose}), "occupation_retrieve_bomb"},
        {"nearest escort",
         {a2, bomber, a3, a4},
         with({target, blue_bomb}),
         "occupation_escort_carrier"},
        {"third nearest does not",
         {a4, bomber, a2, a3},
         with({target, blue_bomb}),
         "occupation_pressure_enemy_side"},
        {"attacker retrieves", {a2}, with({target, loose}), "occupation_retrieve_bomb"},
        {"attacker hunts",
         {a2},
         with({target, objective("oc_bomb", GREEN, {210, 210, 60}, 10)}),
         "occupation_hunt_carrier"},
        {"defender intercepts",
         {g10},
         with({target, armed_near}),
         "occupation_intercept_live_bomb"},
        {"37 blocks out: not intercepted",
         {g10},
         with({target, armed_far}),
         "occupation_defend_base"},
        {"slot 0 never hunts", {g10, g11}, with({target, blue_bomb}), "occupation_defend_base"},
        {"slot 1 hunts", {g11, g10}, with({target, blue_bomb}), "occupation_hunt_carrier"},
        {"slot 3 never hunts",
         {g13, g10, g11, g12},
         with({target, blue_bomb}),
         "occupation_defend_base"},
        {"no enemy near a loose bomb", {g10}, with({target, loose}), "occupation_defend_base"},
        {"defender without target", {g10}, with({}), "occupation_pressure_enemy_side"},
    };
    expect_roles("oc", cases);

    // A hunter 141 blocks from the carrier does not chase it.
    PlayerSnapshot far = g11;
    // Player 11 has slot 1 and hunted from 86 blocks in the table above; just the distance to the
    // bomber at (150, 150) is different here.
    far.position = {150 + 141, 150, 60};
    EXPECT_EQ(role_of(decide(frame("oc", {far, g10}, with({target, blue_bomb})))),
              "occupation_defend_base");
    // An enemy near a loose bomb: the nearest defender denies it.
    const auto pressed = objective("oc_bomb", NEUTRAL, {200, 300, 60});
    const PlayerSnapshot raider = player(4, BLUE, {200, 310, 60});
    const auto deny = frame("oc", {g12, g10, raider}, with({target, pressed}));
    EXPECT_EQ(role_of(decide(deny, 0)), "occupation_deny_bomb");
    EXPECT_EQ(role_of(decide(deny, 1)), "occupation_defend_base") << "not the nearest";
    const auto defend = decide(frame("oc", {g12}, with({target})));
    EXPECT_EQ(defend->directive, "fortify") << "player id 12 is a multiple of 3";
    // A defender takes a place on a ring of 6 around the target and not the target itself.
    EXPECT_NEAR(horizontal(defend->position, target.position), 6.0, 1e-9);
}

}  // namespace
}  // namespace kelvarn::bots

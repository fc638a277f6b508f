/*
 * Runs the registered "zom" policy on small hand-built frames and checks the decision it returns
 * for the first player. Each test combines players, objective records and a phase name, sends them
 * through decide(), and compares the role first and then details such as position, arrival radius,
 * watch position or directive. The tables cover the horde order codes and the choice of role by
 * phase and side. The remaining tests work out distances for order edges, preparation spots and
 * the last survivor's escape.
 */
#include "server/bots/controller/zombie_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "policy_fixtures.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {
namespace {

constexpr int ZOMBIES = retail::TEAM1;
constexpr int SURVIVORS = retail::TEAM2;

using fixtures::frame;
using fixtures::objective;

// Team and class are set together here and in zombie(), so a test cannot build a player whose side
// and class disagree.
PlayerSnapshot survivor(int id, Vector3 position) {
    PlayerSnapshot p = fixtures::player(id, SURVIVORS, position);
    p.class_id = 0;
    return p;
}

PlayerSnapshot zombie(int id, Vector3 position) {
    PlayerSnapshot p = fixtures::player(id, ZOMBIES, position);
    p.class_id = retail::CLASS_ZOMBIE;
    return p;
}

// The decision of the registered "zom" policy (after the watch approach) for players[0].
std::optional<ModeBotDecision> decide(const std::vector<PlayerSnapshot>& players,
                                      const std::vector<ObjectiveSnapshot>& objectives,
                                      const std::string& phase) {
    // The order of the players matters: the first one is the bot that decides, and the rest are
    // only what it sees. An empty list throws from at().
    return objective_decision_for(frame("zom", players, objectives, phase), players.at(0));
}

// Turns a missing decision into plain text, so tables can expect "(none)" and an ASSERT on the
// role stops a test before it dereferences an empty optional.
std::string role_of(const std::optional<ModeBotDecision>& decision) {
    return decision ? decision->role : "(none)";
}

// Height is left out because the spots under test are defined by their distance in the x-y plane.
double planar(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

const ObjectiveSnapshot ZOMBIE_ANCHOR = objective("team_anchor", ZOMBIES, {100, 100, 60});
const ObjectiveSnapshot SURVIVOR_ANCHOR = objective("team_anchor", SURVIVORS, {300, 300, 60});
const ObjectiveSnapshot REFUGE = objective("zombie_refuge", SURVIVORS, {200, 200, 50}, -1, 1);

TEST(ZombiePolicy, RegisteredForTheZombieMode) {
    // The cast gives null both when nothing is registered under "zom" and when another policy type
    // is. The next check compares pointers, so the alias must lead to the same instance.
    EXPECT_NE(dynamic_cast<const ZombieBotPolicy*>(registered_policy("zom")), nullptr);
    EXPECT_EQ(registered_policy(canonical_mode_id("Zombies")), registered_policy("zom"));
}

TEST(ZombiePolicy, EveryHordeCodeInTheActivePhase) {
    // Bot 7 at (150, 150); its target, survivor 3, stands at (160, 150); the order point lies
    // at (170, 160). Another bot's order comes first and must be ignored.
    const Vector3 target{160, 150, 55};
    const Vector3 point{170, 160, 58};
    struct Case {
        int code;
        std::string role;
        bool to_target;
        double arrival;
        std::string directive;
        double priority;
        double engagement;
        bool watches;
    };
    // Codes 0 and 3 go to the living target itself and the others to the order point. Code 0 alone
    // sets no watch position and keeps the wide engagement radius of 160.
    const Case cases[] = {
        {0, "zombie_hunt_survivor", true, 1.25, "", 0.98, 160.0, false},
        {1, "zombie_hunt_flank", false, 2.5, "", 0.97, 14.0, true},
        {2, "zombie_siege_dig", false, 1.5, "siege", 0.99, 4.5, true},
        {3, "zombie_siege_climb", true, 1.5, "climb", 0.98, 4.5, true},
        {4, "zombie_siege_surround", false, 2.0, "", 0.96, 4.5, true},
        {5, "zombie_hunt_tunnel", false, 1.5, "siege", 0.99, 4.5, true},
    };
    for (const Case& c : cases) {
        // The first order belongs to bot 8 and has code 0. If the policy took it for bot 7, codes
        // 1 to 5 would all come out as zombie_hunt_survivor.
        const auto d = decide({zombie(7, {150, 150, 60}), survivor(3, target)},
                              {objective("zombie_order", ZOMBIES, {1, 1, 1}, 8, 0, 3),
                               objective("zombie_order", ZOMBIES, point, 7, c.code, 3)},
                              "active");
        ASSERT_TRUE(d) << c.code;
        EXPECT_EQ(d->role, c.role) << c.code;
        EXPECT_EQ(d->position, c.to_target ? target : point) << c.role;
        EXPECT_EQ(d->arrival_radius, c.arrival) << c.role;
        EXPECT_EQ(d->directive, c.directive) << c.role;
        EXPECT_EQ(d->objective_priority, c.priority) << c.role;
        EXPECT_EQ(d->engagement_radius, c.engagement) << c.role;
        EXPECT_EQ(d->posture, ModeBotPosture::ASSAULT) << c.role;
        // The point is sqrt(20² + 10²) = 22.4 blocks away, beyond the 12 at which a surround stops
        // sprinting. Codes 0 and 3 head for the target only 10 blocks away and must sprint all the
        // same.
        EXPECT_TRUE(d->sprint) << c.role << ": the bot is 22 blocks from the point";
        EXPECT_EQ(d->watch_position.has_value(), c.watches) << c.role;
        if (c.watches) {
            EXPECT_EQ(*d->watch_position, target) << c.role;
        }
        EXPECT_TRUE(mode_objective_committed(d)) << c.role;
    }
}

TEST(ZombiePolicy, OrderEdges) {
    const Vector3 point{170, 160, 58};
    const auto order = [&](int code) {
        return objective("zombie_order", ZOMBIES, point, 7, code, 3);
    };
    // A surround sprints only while more than 12 blocks from its point.
    auto near = decide({zombie(7, {162, 160, 58})}, {order(4)}, "active");
    // The bot at x = 162 is 8 blocks from the point at x = 170, inside the limit of 12. No
    // survivor is in the frame, so the role comes from the order code alone.
    ASSERT_EQ(role_of(near), "zombie_siege_surround");
    EXPECT_FALSE(near->sprint);

    // The target is gone: hunt and climb head for the order point.
    PlayerSnapshot dead = survivor(3, {160, 150, 55});
    // The target stays in the player list, so finding its id is not enough; the policy must also
    // check that it is alive.
    dead.alive = false;
    for (int code : {0, 3}) {
        const auto d = decide({zombie(7, {150, 150, 60}), dead}, {order(code)}, "active");
        ASSERT_TRUE(d) << code;
        EXPECT_EQ(d->position, point) << code;
    }

    // An unknown code gives no order; the bot hunts the nearest survivor instead.
    const auto unknown = decide(
        {zombie(7, {150, 150, 60}), survivor(4, {140, 150, 60}), survivor(5, {190, 150, 60})},
        {order(6)}, "active");
    // Survivor 4 is 10 blocks away and survivor 5 is 40, so the nearest one is unambiguous.
    ASSERT_EQ(role_of(unknown), "zombie_hunt_survivor");
    EXPECT_EQ(unknown->position, (Vector3{140, 150, 60}));

    // Orders count only in the active phase: in the intermission the last survivor is hunted.
    const auto after = decide({zombie(7, {150, 150, 60}), survivor(4, {140, 150, 60})},
                              {order(2), objective("last_survivor", SURVIVORS, {140, 150, 60}, 4)},
                              "intermission");
    // If the order still counted, code 2 would give zombie_siege_dig.
    EXPECT_EQ(role_of(after), "zombie_hunt_last_survivor");
}

TEST(ZombiePolicy, RolesByPhaseAndSide) {
    const PlayerSnapshot s = survivor(5, {210, 200, 50});
    const PlayerSnapshot z = zombie(6, {120, 100, 60});
    // Survivor 9 is in none of the player lists, so the objective record alone must be enough to
    // win over the visible survivor 5.
    const ObjectiveSnapshot last = objective("last_survivor", SURVIVORS, {250, 250, 50}, 9);
    struct Case {
        const char* name;
        std::vector<PlayerSnapshot> players;
        std::vector<ObjectiveSnapshot> objectives;
        std::string phase;
        std::string role;
    };
    // The first player listed decides, so {s, z} tests the survivor and {z, s} the infected. An
    // empty phase counts as preparation, where an infected bot fortifies even when a refuge
    // exists, since the refuge belongs to the survivors. A missing own anchor is not replaced by
    // the enemy's: the result is no decision.
    const Case cases[] = {
        {"countdown survivor with refuge",
         {s, z},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR, REFUGE},
         "countdown",
         "zombie_prepare_refuge"},
        {"waiting survivor without refuge",
         {s},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR},
         "waiting",
         "zombie_prepare_fortify"},
        {"empty phase infected",
         {z},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR, REFUGE},
         "",
         "zombie_prepare_fortify"},
        {"countdown without own anchor", {s}, {ZOMBIE_ANCHOR}, "countdown", "(none)"},
        {"active infected hunts last survivor",
         {z, s},
         {ZOMBIE_ANCHOR, last},
         "active",
         "zombie_hunt_last_survivor"},
        {"active infected hunts nearest survivor",
         {z, s},
         {ZOMBIE_ANCHOR},
         "active",
         "zombie_hunt_survivor"},
        {"active survivor holds refuge",
         {s, z},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR, REFUGE},
         "active",
         "zombie_survivor_refuge"},
        {"active survivor regroups",
         {s, z},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR},
         "active",
         "zombie_survivor_regroup"},
        {"active infected breaches without prey",
         {z},
         {ZOMBIE_ANCHOR, SURVIVOR_ANCHOR},
         "active",
         "zombie_infected_breach"},
        {"survivor with nothing", {s}, {}, "active", "(none)"},
        {"phase case ignored",
         {s, z},
         {SURVIVOR_ANCHOR, REFUGE},
         "COUNTDOWN",
         "zombie_prepare_refuge"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(role_of(decide(c.players, c.objectives, c.phase)), c.role) << c.name;
}

TEST(ZombiePolicy, PreparationSpotsAndFortify) {
    // On the refuge: 1.0, 1.75 or 2.5 blocks from its centre by id modulo 3, fortifying and
    // watching the nearest enemy.
    const PlayerSnapshot z = zombie(20, {150, 150, 60});
    for (int id : {3, 4, 5}) {
        const auto d =
            decide({survivor(id, {230, 230, 50}), z}, {SURVIVOR_ANCHOR, REFUGE}, "countdown");
        ASSERT_EQ(role_of(d), "zombie_prepare_refuge");
        EXPECT_NEAR(planar(d->position, REFUGE.position), 1.0 + 0.75 * (id % 3), 1e-9);
        EXPECT_EQ(d->position.z, REFUGE.position.z);
        EXPECT_EQ(d->directive, "fortify");
        EXPECT_EQ(d->posture, ModeBotPosture::BUILD);
        // The watch position is optional, and comparing it with a plain vector also fails when it
        // is empty.
        EXPECT_EQ(d->watch_position, z.position);
    }
    // Without an enemy in sight the refuge watches the enemy anchor.
    const auto alone = decide({survivor(3, {230, 230, 50})}, {ZOMBIE_ANCHOR, REFUGE}, "active");
    ASSERT_EQ(role_of(alone), "zombie_survivor_refuge");
    EXPECT_EQ(alone->watch_position, ZOMBIE_ANCHOR.position);

    // Without a refuge: 10, 13, 16 or 19 blocks from the own anchor by id modulo 4, walking.
    for (int id : {8, 9, 10, 11}) {
        // The bot is a zombie, so its own anchor is the zombie one. Ids 8 to 11 give remainders 0
        // to 3 and so cover all four distances.
        const auto d = decide({zombie(id, {100, 120, 60})}, {ZOMBIE_ANCHOR}, "countdown");
        ASSERT_EQ(role_of(d), "zombie_prepare_fortify");
        EXPECT_NEAR(planar(d->position, ZOMBIE_ANCHOR.position), 10.0 + 3.0 * (id % 4), 1e-9);
        EXPECT_FALSE(d->sprint);
        EXPECT_EQ(d->directive, "fortify");
        EXPECT_EQ(d->objective_priority, 0.92);
    }
}

TEST(ZombiePolicy, LastSurvivorRunsToTheRefugeOrAway) {
    // The last survivor 47 blocks from the refuge at (200, 200); the nearest zombie is 30
    // blocks from him and 36 (or 33) from the refuge.
    const Vector3 me{247, 200, 50};
    const ObjectiveSnapshot refuge = objective("zombie_refuge", SURVIVORS, {200, 200, 50}, -1, 1);
    const ObjectiveSnapshot last = objective("last_survivor", SURVIVORS, me, 4);
    // A point 30 from `me` and `d` from the refuge, in the plane z = 50.
    const auto zombie_at = [&](double d) {
        // Law of cosines: x is how far the zombie lies from the survivor towards the refuge, and
        // the square root is its sideways offset. For d = 36, x = (2209 + 900 - 1296) / 94 = 19.3
        // and the offset is 23.0, which puts the zombie near (227.7, 223.0).
        const double x = (47.0 * 47.0 + 30.0 * 30.0 - d * d) / (2.0 * 47.0);
        return zombie(9, {247 - x, 200 + std::sqrt(30.0 * 30.0 - x * x), 50});
    };
    // The zombie stays 30 blocks from the survivor in both cases, and only its distance to the
    // refuge changes. At 36 the survivor still runs for the refuge; at 33 he gives it up.
    const auto to_refuge = decide({survivor(4, me), zombie_at(36)}, {refuge, last}, "active");
    ASSERT_EQ(role_of(to_refuge), "zombie_last_survivor_escape");
    EXPECT_EQ(to_refuge->position, refuge.position);
    EXPECT_EQ(to_refuge->arrival_radius, 1.5);
    EXPECT_EQ(to_refuge->posture, ModeBotPosture::EVASIVE);

    const PlayerSnapshot threat = zombie_at(33);
    const auto away = decide({survivor(4, me), threat}, {refuge, last}, "active");
    ASSERT_EQ(role_of(away), "zombie_last_survivor_escape");
    EXPECT_NEAR(planar(away->position, me), 22.0, 1e-9);
    // Fleeing 22 blocks exactly opposite the threat would raise the distance from 30 to 52.
    // Requiring more than 50 therefore rules out a run that veers far to the side.
    EXPECT_GT(planar(away->position, threat.position), planar(me, threat.position) + 20.0);
    EXPECT_EQ(away->arrival_radius, 4.0);

    // No enemy in the frame and no enemy anchor: away from the map centre.
    const auto lone = decide({survivor(4, {300, 256, 50})},
                             {objective("last_survivor", SURVIVORS, {300, 256, 50}, 4)}, "active");
    ASSERT_EQ(role_of(lone), "zombie_last_survivor_escape");
    // He stands 44 blocks from the centre at (256, 256), purely along x, so the same 22-block run
    // adds only to x: 300 + 22 = 322.
    EXPECT_EQ(lone->position, (Vector3{322, 256, 50}));
}

}  // namespace
}  // namespace kelvarn::bots

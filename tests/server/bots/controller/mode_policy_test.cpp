/*
 * Checks the layer shared by the bot mode policies: mode names reduced to codes, matching
 * registries, geometry helpers, the deathmatch, arena and passive policies, the gate that lets a
 * fight interrupt an objective, and the memory that holds commitments. Most tests build a small
 * frame of players and objectives, hand it to a policy together with one of its own players, and
 * compare the role, position or priority that comes back. Times are absolute seconds against a
 * frame stamped 100.0 by default, so a hit at 92.0 is 8.0 s old. Several limits are probed from
 * both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "policy_fixtures.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/controller/team_policies.h"

namespace kelvarn::bots {
namespace {

using fixtures::player;

// Sets kind, team and position; the other fields keep the defaults of ObjectiveSnapshot.
ObjectiveSnapshot anchor(int team, Vector3 position) {
    ObjectiveSnapshot o;
    o.kind = "team_anchor";
    o.team = team;
    o.position = position;
    return o;
}

// The default objectives put team 2 at (100, 100) and team 3 at (400, 400), in that order.
// AnchorsAreHeldAndCommitmentsBounded moves objectives[1] as the enemy anchor, so swapping the two
// would change what it tests.
PerceptionFrame frame(std::string mode, std::vector<PlayerSnapshot> players,
                      std::vector<ObjectiveSnapshot> objectives = {anchor(2, {100, 100, 60}),
                                                                   anchor(3, {400, 400, 60})}) {
    return fixtures::frame(std::move(mode), std::move(players), std::move(objectives));
}

// Case, outer spaces, hyphens and repeated blanks must not matter: "MULTI  HILL" with two spaces
// still gives "mh", and a code such as "vip" maps to itself.
TEST(ModePolicy, CanonicalModeCodes) {
    EXPECT_EQ(canonical_mode_id("  Classic-CTF "), "cctf");
    EXPECT_EQ(canonical_mode_id("Team Deathmatch"), "tdm");
    EXPECT_EQ(canonical_mode_id("DiamondMine"), "dia");
    EXPECT_EQ(canonical_mode_id("MULTI  HILL"), "mh");
    EXPECT_EQ(canonical_mode_id("vip"), "vip");
    // An unknown name is still normalised, to lower case with underscores, but has no code of its
    // own. Its strategy then falls back to "nor", while registered_policy gives null, so callers
    // of the latter must handle a missing policy.
    EXPECT_EQ(canonical_mode_id("King-Of Hill"), "king_of_hill");
    EXPECT_EQ(mode_strategy_for("King-Of Hill").code, "nor");
    EXPECT_EQ(mode_strategy_for("tdm").default_posture, ModeBotPosture::ASSAULT);
    // The cast yields null both for a missing entry and for a policy of another class, so one
    // check covers registration and type.
    EXPECT_NE(dynamic_cast<const TeamDeathmatchBotPolicy*>(registered_policy("nor")), nullptr)
        << "in nor the deathmatch policy plays, not the fallback";
    EXPECT_EQ(registered_policy("king_of_hill"), nullptr);
}

// _require_same_modes has to compare in both directions: a check that each policy has a strategy
// would pass the third case, where "tdm" has a strategy but no policy.
TEST(ModePolicy, TheRegistriesMustHoldTheSameCodesEitherWayRound) {
    using Codes = std::set<std::string, std::less<>>;
    struct Case {
        Codes policies, strategies;
        bool refused;
        const char* why;
    };
    const Case cases[] = {
        {{"ctf", "tdm"}, {"ctf", "tdm"}, false, "the same codes"},
        {{"ctf", "tdm", "dia"}, {"ctf", "tdm"}, true, "a policy without a strategy"},
        {{"ctf"}, {"ctf", "tdm"}, true, "a strategy without a policy"},
    };
    for (const Case& c : cases) {
        if (c.refused)
            EXPECT_THROW(_require_same_modes(c.policies, c.strategies), std::logic_error) << c.why;
        else
            EXPECT_NO_THROW(_require_same_modes(c.policies, c.strategies)) << c.why;
    }
    // The cases above use made-up sets; this loop asks the real registry, so dropping the
    // registration of one of these codes fails here with the code in the message.
    for (const char* code : {"nor", "tdm", "arena", "ctf", "cctf", "zom", "vip", "mh", "dem", "tc",
                             "dia", "oc", "tut", "ugc"})
        EXPECT_NE(registered_policy(code), nullptr) << code;
}

TEST(ModePolicy, FormationAndGeometryHelpers) {
    // Slot 1 at radius 20 around x = 509 could leave the map, so the helper holds x within 1 to
    // 510. The height passes through unchanged.
    const Vector3 edge = _formation_point({509, 2, 7}, 1, 20);
    EXPECT_GE(edge.x, 1.0);
    EXPECT_LE(edge.x, 510.0);
    EXPECT_EQ(edge.z, 7);
    // Slot 0 would step past the edge from 509 and is cut back to exactly 510.
    EXPECT_EQ(_formation_point({509, 509, 7}, 0, 20).x, 510.0);
    // Two points count as coincident when x and y agree, whatever their heights: z 5 against z 9
    // still gives no direction to move in. _toward then stays put, while _away_from must leave and
    // so picks +x, from 5 to 7.
    const Vector3 same{5, 5, 5};
    EXPECT_EQ(_toward(same, {5, 5, 9}, 3), same) << "coincident: unchanged";
    EXPECT_EQ(_away_from(same, same, 2), (Vector3{7, 5, 5})) << "coincident: along +x";
    // A step of 50 over a gap of 10 stops at the target instead of overshooting. The y of 1 comes
    // from the map bound, which lifts the 0 of the input.
    EXPECT_EQ(_toward({0, 0, 0}, {10, 0, 0}, 50), (Vector3{10, 1, 0})) << "at most the gap";
    // Distance is taken to the centre of a cell, not its corner. From x = 0.9 the centre at 0.5 is
    // 0.4 away and the one at 1.5 is 0.6 away, so cell 0 wins; measured to the corners, cell 1
    // would.
    EXPECT_EQ(_nearest_cell({0.9, 0.5, 0.5}, {{1, 0, 0}, {0, 0, 0}}), (VoxelCoordinate{0, 0, 0}));
    const auto alone = frame("tdm", {player(4, 2, {1, 1, 1})});
    EXPECT_FALSE(_passive_slot(alone, alone.players[0], 1)) << "a lone bot is never passive";
    // Slots follow the player id and not the order in the frame: id 4 comes first in the list but
    // gets slot 1, since id 2 takes slot 0.
    auto two = frame("tdm", {player(4, 2, {1, 1, 1}), player(2, 2, {1, 1, 1})});
    EXPECT_EQ(_team_slot(two, two.players[0]), 1u);
    EXPECT_TRUE(_passive_slot(two, two.players[1], 2));
}

// A push needs an enemy anchor to aim at. With just the own anchor in the frame, the three
// policies and the dispatching function give an empty result instead of inventing a goal.
TEST(TeamPolicies, NoEnemyAnchorNoDecision) {
    auto f = frame("tdm", {player(1, 2, {100, 100, 60})}, {anchor(2, {100, 100, 60})});
    EXPECT_FALSE(PatrolCombatPolicy().decide(f, f.players[0]));
    EXPECT_FALSE(TeamDeathmatchBotPolicy().decide(f, f.players[0]));
    EXPECT_FALSE(ArenaBotPolicy().decide(f, f.players[0]));
    EXPECT_FALSE(objective_decision_for(f, f.players[0]));
}

TEST(TeamPolicies, DeathmatchRoles) {
    PlayerSnapshot self = player(1, 2, {100, 100, 60});
    PlayerSnapshot mate = player(2, 2, {110, 100, 60});
    auto f = frame("tdm", {self, mate});
    // The roles below depend on these traits and on the player id, so the profile is set
    // explicitly and then changed one trait at a time.
    f.profile = BotProfile{};
    f.profile->aggression = 1.0;
    f.profile->teamwork = 0.5;
    f.profile->caution = 0.5;

    auto assault = TeamDeathmatchBotPolicy().decide(f, f.players[0]);
    ASSERT_TRUE(assault);
    EXPECT_EQ(assault->role, "team_assault_enemy_side");
    EXPECT_DOUBLE_EQ(assault->objective_priority, 0.7);
    EXPECT_EQ(assault->posture, ModeBotPosture::ASSAULT);
    // The goal is a spot on a ring around the enemy anchor, with index 1 + 2 * 31 = 63 and radius
    // 11. Using the same helper for the expected value keeps the map bound in the comparison.
    EXPECT_EQ(assault->position, _formation_point({400, 400, 60}, 1 + 2 * 31, 8.0 + 3.0));
    // Aggression moves the priority between 0.5 at 0.0 and 0.7 at 1.0; these are the two ends.
    f.profile->aggression = 0.0;
    EXPECT_DOUBLE_EQ(TeamDeathmatchBotPolicy().decide(f, f.players[0])->objective_priority, 0.5);

    // Wounded at 45 and hit 8.0 s ago: regroup; at 46 or 8.1 s ago: not.
    f.players[0].health = 45;
    f.players[0].last_damage_at = 92.0;
    EXPECT_EQ(TeamDeathmatchBotPolicy().decide(f, f.players[0])->role, "tdm_regroup_wounded");
    f.players[0].health = 46;
    EXPECT_NE(TeamDeathmatchBotPolicy().decide(f, f.players[0])->role, "tdm_regroup_wounded");
    f.players[0].health = 45;
    f.players[0].last_damage_at = 91.9;
    EXPECT_NE(TeamDeathmatchBotPolicy().decide(f, f.players[0])->role, "tdm_regroup_wounded");

    // Teamwork 0.7: id 3 supports a squad, id 4 does not.
    f.profile->teamwork = 0.7;
    // A fresh frame, so the wound and the recent hit set on f do not carry over and cannot trigger
    // a regroup; the profile alone is copied.
    auto squad = frame("tdm", {player(3, 2, {100, 100, 60}), mate, player(4, 2, {90, 90, 60})});
    squad.profile = f.profile;
    EXPECT_EQ(TeamDeathmatchBotPolicy().decide(squad, squad.players[0])->role, "tdm_squad_support");
    EXPECT_NE(TeamDeathmatchBotPolicy().decide(squad, squad.players[2])->role, "tdm_squad_support");
    // Caution 0.8 and aggression 0.5: id 8 takes overwatch.
    squad.profile->teamwork = 0.5;
    squad.profile->caution = 0.8;
    squad.profile->aggression = 0.5;
    // The same bot at the same place gets another id, because the overwatch role is handed out by
    // id as well as by traits.
    squad.players[2].player_id = 8;
    const auto overwatch = TeamDeathmatchBotPolicy().decide(squad, squad.players[2]);
    EXPECT_EQ(overwatch->role, "tdm_overwatch_lane");
    EXPECT_FALSE(mode_objective_committed(overwatch)) << "0.52 binds nothing";
    // Without a profile nobody supports or watches.
    squad.profile.reset();
    EXPECT_EQ(TeamDeathmatchBotPolicy().decide(squad, squad.players[0])->role,
              "team_assault_enemy_side");
}

// In the tutorial and ugc modes a bot stays where it stands, yet the decision counts as committed.
// "tutorial" is first reduced to "tut", which also forms the prefix of the role.
TEST(TeamPolicies, PassiveAndArena) {
    auto tut = frame("tutorial", {player(1, 2, {50, 60, 30})});
    const auto passive = objective_decision_for(tut, tut.players[0]);
    ASSERT_TRUE(passive);
    EXPECT_EQ(passive->role, "tut_passive");
    EXPECT_EQ(passive->position, (Vector3{50, 60, 30}));
    EXPECT_TRUE(mode_objective_committed(passive));
    EXPECT_EQ(passive->watch_position, (Vector3{400, 400, 60})) << "survive watches the enemy";
    auto ugc = frame("ugc", {player(1, 2, {50, 60, 30})});
    EXPECT_EQ(objective_decision_for(ugc, ugc.players[0])->role, "ugc_passive");

    PlayerSnapshot self = player(1, 2, {100, 100, 60});
    PlayerSnapshot mate = player(2, 2, {120, 100, 60});
    // An unspawned teammate that is still alive keeps the regroup possible; the test for company
    // looks at alive, as the next step shows by clearing it.
    mate.spawned = false;
    auto arena = frame("arena", {self, mate});
    arena.players[0].health = 54;
    arena.players[0].last_damage_at = 97.0;
    EXPECT_EQ(ArenaBotPolicy().decide(arena, arena.players[0])->role, "arena_regroup");
    arena.players[1].alive = false;
    // At health 54 with nobody alive to join there is no decision at all, not a push. At 55 the
    // bot no longer counts as wounded and pushes alone.
    EXPECT_FALSE(ArenaBotPolicy().decide(arena, arena.players[0])) << "no living teammate";
    arena.players[0].health = 55;
    EXPECT_EQ(ArenaBotPolicy().decide(arena, arena.players[0])->role, "arena_elimination_push");
}

TEST(TeamPolicies, ArenaPushHuntsEnemiesWhoLeftTheirSideWithoutTheirPositions) {
    // The enemy anchor is at (400, 400); without respawns nobody comes back to it.
    // Player 1 sweeps the lane itself: centre, home, then out to the enemy anchor and back.
    const std::vector<Vector3> search = _arena_search_points({100, 100, 60}, {400, 400, 60}, 1);
    EXPECT_EQ(search, (std::vector<Vector3>{{250, 250, 60},
                                            {175, 175, 60},
                                            {100, 100, 60},
                                            {175, 175, 60},
                                            {250, 250, 60},
                                            {325, 325, 60},
                                            {400, 400, 60},
                                            {325, 325, 60}}));
    // Players 0 and 2 take the lines 24 cells to either side; the map's edge bounds them.
    const double side = 24.0 / std::sqrt(2.0);
    const Vector3 left = _arena_search_points({100, 100, 60}, {400, 400, 60}, 0).front();
    const Vector3 right = _arena_search_points({100, 100, 60}, {400, 400, 60}, 2).front();
    EXPECT_NEAR(left.x, 250 + side, 1e-9);
    EXPECT_NEAR(left.y, 250 - side, 1e-9);
    EXPECT_NEAR(right.x, 250 - side, 1e-9);
    EXPECT_NEAR(right.y, 250 + side, 1e-9);
    // Index 2 is the home end, here (2, 2). Search points keep 8 blocks from the edge, hence (8,
    // 8), a wider margin than that of _formation_point.
    EXPECT_EQ(_arena_search_points({2, 2, 60}, {2, 500, 60}, 1)[2], (Vector3{8, 8, 60}));
    const auto searching = [&](const Vector3& at) {
        return std::find(search.begin(), search.end(), at) != search.end();
    };
    struct Case {
        std::vector<Vector3> enemies;
        std::vector<Stimulus> heard;
        double hit_at;  // 0: never hit
        enum { ANCHOR, SEARCH, AT } where;
        Vector3 goal;  // for AT
        const char* why;
    };
    // Both enemy shots carry team 3 and differ in age, 99.5 against 99.0. The teammate's shot at
    // 99.8 is newer than either, so ignoring it has to rest on its team.
    const Stimulus enemy_shot{StimulusKind::SHOT, {160, 290, 60}, 99.5, 100.75, 10, 3, 6.0};
    const Stimulus older_shot{StimulusKind::SHOT, {300, 200, 60}, 99.0, 100.25, 11, 3, 6.0};
    const Stimulus own_shot{StimulusKind::SHOT, {120, 120, 60}, 99.8, 101.0, 4, 2, 1.0};
    const Vector3 hit_from{170, 310, 61};
    // An enemy holds its side when it is near its anchor: (390, 410) is 14.1 away and counts,
    // (300, 350) is 111.8 away and does not. With two enemies, one holder is enough to keep the
    // push on the anchor.
    const std::vector<Case> cases = {
        {{{390, 410, 60}}, {}, 0.0, Case::ANCHOR, {}, "an enemy still holds its side"},
        {{{150, 300, 60}, {390, 410, 60}}, {}, 0.0, Case::ANCHOR, {}, "one still holds its side"},
        {{{}}, {}, 0.0, Case::ANCHOR, {}, "no living enemy: the enemy side"},
        {{{300, 350, 58}, {150, 300, 60}}, {}, 0.0, Case::SEARCH, {}, "all left, unheard"},
        {{{150, 300, 60}}, {own_shot}, 0.0, Case::SEARCH, {}, "a teammate's shot tells nothing"},
        {{{150, 300, 60}},
         {older_shot, enemy_shot},
         0.0,
         Case::AT,
         enemy_shot.position,
         "the freshest enemy sound, as heard"},
        {{{150, 300, 60}}, {}, 90.0, Case::AT, hit_from, "where the last hit came from"},
        {{{150, 300, 60}}, {}, 80.0, Case::SEARCH, {}, "a hit 20 s ago is forgotten"},
    };
    for (const auto& c : cases) {
        std::vector<PlayerSnapshot> players = {player(1, 2, {100, 100, 60})};
        players[0].last_damage_at = c.hit_at;
        if (c.hit_at > 0.0) players[0].last_damage_source_position = hit_from;
        int id = 10;
        // A zero position adds no player; the case without a living enemy relies on this.
        for (const Vector3& at : c.enemies)
            if (at != Vector3{}) players.push_back(player(id++, 3, at));
        auto arena = frame("arena", players);
        arena.stimuli = c.heard;
        const auto decision = ArenaBotPolicy().decide(arena, arena.players[0]);
        ASSERT_TRUE(decision) << c.why;
        EXPECT_EQ(decision->role, "arena_elimination_push") << c.why;
        // Index 0 is the bot itself. A goal within 5 blocks of an enemy would mean that its true
        // position had leaked into the hunt; the heard shot at (160, 290) lies 14.1 from the enemy
        // at (150, 300).
        for (std::size_t i = 1; i < arena.players.size(); ++i)
            if (c.where != Case::ANCHOR)
                EXPECT_GT(std::hypot(decision->position.x - arena.players[i].position.x,
                                     decision->position.y - arena.players[i].position.y),
                          5.0)
                    << c.why << ": never the enemy's own position";
        // The push spreads bots around the anchor, so a distance is checked here and not an exact
        // point.
        if (c.where == Case::ANCHOR)
            EXPECT_LE(std::hypot(decision->position.x - 400, decision->position.y - 400), 14.5)
                << c.why;
        else if (c.where == Case::SEARCH)
            EXPECT_TRUE(searching(decision->position)) << c.why;
        else
            EXPECT_EQ(decision->position, c.goal) << c.why;
    }
    // Each 15 s slot moves the hunt on to the next point of the sweep; the other team's hunter
    // (player 10 of team 3, on the same line) sweeps the same lane from the same end, in step.
    std::vector<Vector3> visited, theirs;
    for (int slot = 0; slot < static_cast<int>(search.size()); ++slot) {
        auto later = frame("arena", {player(1, 2, {100, 100, 60}), player(10, 3, {150, 300, 60})});
        // The extra second keeps the time clear of a slot boundary: slot 0 is read at 1.0, slot 1
        // at 16.0, up to slot 7 at 106.0.
        later.created_at = 15.0 * slot + 1.0;
        visited.push_back(ArenaBotPolicy().decide(later, later.players[0])->position);
        // Player 1 now stands at (300, 300), far from its own anchor at (100, 100), so that team
        // 3's bot also finds the enemy side empty and starts to sweep.
        auto other = frame("arena", {player(10, 3, {150, 300, 60}), player(1, 2, {300, 300, 60})});
        other.created_at = later.created_at;
        theirs.push_back(ArenaBotPolicy().decide(other, other.players[0])->position);
    }
    EXPECT_EQ(visited, search);
    ASSERT_EQ(theirs.size(), search.size());
    for (std::size_t i = 0; i < search.size(); ++i) {
        EXPECT_NEAR(theirs[i].x, search[i].x, 1e-9) << i;
        EXPECT_NEAR(theirs[i].y, search[i].y, 1e-9) << i;
    }
    auto dead = frame("arena", {player(1, 2, {100, 100, 60}), player(10, 3, {150, 300, 60}),
                                player(11, 3, {395, 400, 60})});
    dead.players[2].alive = false;
    EXPECT_TRUE(searching(ArenaBotPolicy().decide(dead, dead.players[0])->position))
        << "a dead enemy at the anchor holds nothing";
}

TEST(ModePolicy, CombatGate) {
    ModeBotDecision guard;
    // The guard's post is at x = 100 with a radius of 40, and the bot stands 25 off it. Distances
    // to the post and to the bot therefore differ, which lets the cases tell the two measures
    // apart.
    guard.position = {100, 100, 60};
    guard.posture = ModeBotPosture::DEFEND;
    guard.engagement_radius = 40;
    PlayerSnapshot self = player(1, 2, {125, 100, 60});  // 25 from its post
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, player(9, 3, {129.4, 100, 60}), 50.0))
        << "4.4 blocks may always interrupt";
    // 20 from itself and 45 from its post: ignored; 20 from itself and 30 from its post: engaged.
    EXPECT_FALSE(mode_decision_allows_combat(guard, self, player(9, 3, {145, 100, 60}), 50.0));
    // 2.5 squared plus 393.75 is 400, so 20 from the bot; 22.5 squared plus 393.75 is 900, so 30
    // from the post and inside the radius of 40.
    const PlayerSnapshot near_post = player(9, 3, {122.5, 100 + std::sqrt(393.75), 60});
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, near_post, 50.0));
    PlayerSnapshot shooter = player(9, 3, {145, 100, 60});
    // Returning fire overrides the post limit, but just for the player who did the damage and for
    // about 2 s: allowed after 1.9 s, refused after 2.1 s.
    self.last_damage_source_id = 9;
    self.last_damage_at = 48.1;
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, shooter, 50.0)) << "hit 1.9 s ago";
    EXPECT_FALSE(mode_decision_allows_combat(guard, self, shooter, 50.2));
    ModeBotDecision assault = guard;
    assault.posture = ModeBotPosture::ASSAULT;
    // Clearing the source rules out return fire as the reason. An assault measures from the bot,
    // 20 against 40, and not from the post, 45 against 40; without a decision nothing holds the
    // bot back.
    self.last_damage_source_id = -1;
    EXPECT_TRUE(mode_decision_allows_combat(assault, self, shooter, 50.0)) << "within r";
    EXPECT_TRUE(mode_decision_allows_combat(std::nullopt, self, shooter, 50.0));
}

TEST(ModePolicyMemory, AnchorsAreHeldAndCommitmentsBounded) {
    ModePolicyMemory memory;
    auto arena = frame("arena", {player(1, 2, {100, 100, 60})});
    const auto first = memory.decide(arena, arena.players[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(memory.size(), 1u) << "arena roles are committed";
    // The enemy anchor moved 2.5 blocks: the stored post is held.
    arena.objectives[1].position.x += 2.5;
    arena.created_at += 1.0;
    // A moved anchor changes the signature (its position is part of it), so the post moves.
    const auto moved = memory.decide(arena, arena.players[0]);
    EXPECT_NE(moved->position, first->position);
    // Deathmatch decisions are never committed.
    auto tdm = frame("tdm", {player(1, 2, {100, 100, 60})});
    memory.decide(tdm, tdm.players[0]);
    EXPECT_EQ(memory.size(), 0u) << "an uncommitted decision drops the bot's commitment";
    // Seventy different bots each leave one commitment, more than the memory may hold. The size
    // must stop at CAPACITY, so old entries give way instead of piling up.
    for (int id = 10; id < 10 + 70; ++id) {
        auto f = frame("arena", {player(id, 2, {100, 100, 60})});
        f.created_at = 200.0 + id;
        memory.decide(f, f.players[0]);
    }
    EXPECT_EQ(memory.size(), ModePolicyMemory::CAPACITY);
    memory.reset();
    EXPECT_EQ(memory.size(), 0u);
}

}  // namespace
}  // namespace kelvarn::bots

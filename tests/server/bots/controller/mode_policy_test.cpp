#include <gtest/gtest.h>

#include <cmath>

#include "policy_fixtures.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/controller/team_policies.h"

namespace kelvarn::bots {
namespace {

using fixtures::player;

ObjectiveSnapshot anchor(int team, Vector3 position) {
    ObjectiveSnapshot o;
    o.kind = "team_anchor";
    o.team = team;
    o.position = position;
    return o;
}

PerceptionFrame frame(std::string mode, std::vector<PlayerSnapshot> players,
                      std::vector<ObjectiveSnapshot> objectives = {anchor(2, {100, 100, 60}),
                                                                   anchor(3, {400, 400, 60})}) {
    return fixtures::frame(std::move(mode), std::move(players), std::move(objectives));
}

TEST(ModePolicy, CanonicalModeCodes) {
    EXPECT_EQ(canonical_mode_id("  Classic-CTF "), "cctf");
    EXPECT_EQ(canonical_mode_id("Team Deathmatch"), "tdm");
    EXPECT_EQ(canonical_mode_id("DiamondMine"), "dia");
    EXPECT_EQ(canonical_mode_id("MULTI  HILL"), "mh");
    EXPECT_EQ(canonical_mode_id("vip"), "vip");
    EXPECT_EQ(canonical_mode_id("King-Of Hill"), "king_of_hill");
    EXPECT_EQ(mode_strategy_for("King-Of Hill").code, "nor");
    EXPECT_EQ(mode_strategy_for("tdm").default_posture, ModeBotPosture::ASSAULT);
    EXPECT_NE(dynamic_cast<const TeamDeathmatchBotPolicy*>(registered_policy("nor")), nullptr)
        << "in nor the deathmatch policy plays, not the fallback";
    EXPECT_EQ(registered_policy("king_of_hill"), nullptr);
}

TEST(ModePolicy, FormationAndGeometryHelpers) {
    const Vector3 edge = _formation_point({509, 2, 7}, 1, 20);
    EXPECT_GE(edge.x, 1.0);
    EXPECT_LE(edge.x, 510.0);
    EXPECT_EQ(edge.z, 7);
    EXPECT_EQ(_formation_point({509, 509, 7}, 0, 20).x, 510.0);
    const Vector3 same{5, 5, 5};
    EXPECT_EQ(_toward(same, {5, 5, 9}, 3), same) << "coincident: unchanged";
    EXPECT_EQ(_away_from(same, same, 2), (Vector3{7, 5, 5})) << "coincident: along +x";
    EXPECT_EQ(_toward({0, 0, 0}, {10, 0, 0}, 50), (Vector3{10, 1, 0})) << "at most the gap";
    EXPECT_EQ(_nearest_cell({0.9, 0.5, 0.5}, {{1, 0, 0}, {0, 0, 0}}), (VoxelCoordinate{0, 0, 0}));
    const auto alone = frame("tdm", {player(4, 2, {1, 1, 1})});
    EXPECT_FALSE(_passive_slot(alone, alone.players[0], 1)) << "a lone bot is never passive";
    auto two = frame("tdm", {player(4, 2, {1, 1, 1}), player(2, 2, {1, 1, 1})});
    EXPECT_EQ(_team_slot(two, two.players[0]), 1u);
    EXPECT_TRUE(_passive_slot(two, two.players[1], 2));
}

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
    f.profile = BotProfile{};
    f.profile->aggression = 1.0;
    f.profile->teamwork = 0.5;
    f.profile->caution = 0.5;

    auto assault = TeamDeathmatchBotPolicy().decide(f, f.players[0]);
    ASSERT_TRUE(assault);
    EXPECT_EQ(assault->role, "team_assault_enemy_side");
    EXPECT_DOUBLE_EQ(assault->objective_priority, 0.7);
    EXPECT_EQ(assault->posture, ModeBotPosture::ASSAULT);
    EXPECT_EQ(assault->position, _formation_point({400, 400, 60}, 1 + 2 * 31, 8.0 + 3.0));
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
    auto squad = frame("tdm", {player(3, 2, {100, 100, 60}), mate, player(4, 2, {90, 90, 60})});
    squad.profile = f.profile;
    EXPECT_EQ(TeamDeathmatchBotPolicy().decide(squad, squad.players[0])->role, "tdm_squad_support");
    EXPECT_NE(TeamDeathmatchBotPolicy().decide(squad, squad.players[2])->role, "tdm_squad_support");
    // Caution 0.8 and aggression 0.5: id 8 takes overwatch.
    squad.profile->teamwork = 0.5;
    squad.profile->caution = 0.8;
    squad.profile->aggression = 0.5;
    squad.players[2].player_id = 8;
    const auto overwatch = TeamDeathmatchBotPolicy().decide(squad, squad.players[2]);
    EXPECT_EQ(overwatch->role, "tdm_overwatch_lane");
    EXPECT_FALSE(mode_objective_committed(overwatch)) << "0.52 binds nothing";
    // Without a profile nobody supports or watches.
    squad.profile.reset();
    EXPECT_EQ(TeamDeathmatchBotPolicy().decide(squad, squad.players[0])->role,
              "team_assault_enemy_side");
}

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
    mate.spawned = false;
    auto arena = frame("arena", {self, mate});
    arena.players[0].health = 54;
    arena.players[0].last_damage_at = 97.0;
    EXPECT_EQ(ArenaBotPolicy().decide(arena, arena.players[0])->role, "arena_regroup");
    arena.players[1].alive = false;
    EXPECT_FALSE(ArenaBotPolicy().decide(arena, arena.players[0])) << "no living teammate";
    arena.players[0].health = 55;
    EXPECT_EQ(ArenaBotPolicy().decide(arena, arena.players[0])->role, "arena_elimination_push");
}

TEST(TeamPolicies, ArenaPushFollowsEnemiesWhoLeftTheirSide) {
    // The enemy anchor is at (400, 400); without respawns nobody comes back to it.
    struct Case {
        std::vector<Vector3> enemies;
        bool at_anchor;  // the push keeps its patrol point beside the enemy anchor
        Vector3 goal;    // otherwise: the nearest enemy's position
        const char* why;
    };
    const std::vector<Case> cases = {
        {{{390, 410, 60}}, true, {}, "an enemy still holds its side"},
        {{{150, 300, 60}, {390, 410, 60}}, true, {}, "one of them still holds its side"},
        {{{300, 350, 58}, {150, 300, 60}}, false, {150, 300, 60}, "all left: the nearest one"},
        {{}, true, {}, "no living enemy: the enemy side"},
    };
    for (const auto& c : cases) {
        std::vector<PlayerSnapshot> players = {player(1, 2, {100, 100, 60})};
        int id = 10;
        for (const Vector3& at : c.enemies) players.push_back(player(id++, 3, at));
        const auto arena = frame("arena", players);
        const auto decision = ArenaBotPolicy().decide(arena, arena.players[0]);
        ASSERT_TRUE(decision) << c.why;
        EXPECT_EQ(decision->role, "arena_elimination_push") << c.why;
        if (c.at_anchor) {
            EXPECT_LE(std::hypot(decision->position.x - 400, decision->position.y - 400), 14.5)
                << c.why;
        } else {
            EXPECT_EQ(decision->position, c.goal) << c.why;
        }
    }
    auto dead = frame("arena", {player(1, 2, {100, 100, 60}), player(10, 3, {150, 300, 60}),
                                player(11, 3, {395, 400, 60})});
    dead.players[2].alive = false;
    EXPECT_EQ(ArenaBotPolicy().decide(dead, dead.players[0])->position, (Vector3{150, 300, 60}))
        << "a dead enemy at the anchor holds nothing";
}

TEST(ModePolicy, CombatGate) {
    ModeBotDecision guard;
    guard.position = {100, 100, 60};
    guard.posture = ModeBotPosture::DEFEND;
    guard.engagement_radius = 40;
    PlayerSnapshot self = player(1, 2, {125, 100, 60});  // 25 from its post
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, player(9, 3, {129.4, 100, 60}), 50.0))
        << "4.4 blocks may always interrupt";
    // 20 from itself and 45 from its post: ignored; 20 from itself and 30 from its post: engaged.
    EXPECT_FALSE(mode_decision_allows_combat(guard, self, player(9, 3, {145, 100, 60}), 50.0));
    const PlayerSnapshot near_post = player(9, 3, {122.5, 100 + std::sqrt(393.75), 60});
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, near_post, 50.0));
    PlayerSnapshot shooter = player(9, 3, {145, 100, 60});
    self.last_damage_source_id = 9;
    self.last_damage_at = 48.1;
    EXPECT_TRUE(mode_decision_allows_combat(guard, self, shooter, 50.0)) << "hit 1.9 s ago";
    EXPECT_FALSE(mode_decision_allows_combat(guard, self, shooter, 50.2));
    ModeBotDecision assault = guard;
    assault.posture = ModeBotPosture::ASSAULT;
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

// The brain drives a kinematic stand-in body over real collision worlds: up a two-cell step to
// a goal 40 cells away, around an obstacle the map does not show, through a one-wide corridor
// shared with an oncoming teammate, and out of water. Single navigation operations on a set-up
// state show the steering, escape, corridor and water rules that a whole walk hides.

#include <gtest/gtest.h>

#include <cmath>

#include "brain_fixture.h"
#include "server/bots/controller/mode_policy.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {
namespace {

using test::KinematicBody;

// The goal the patrol policy gives the body's bot for that anchor.
Vector3 goal_of(const KinematicBody& body, const Vector3& anchor) {
    const auto decision = objective_decision_for(
        test::frame_for({body.snapshot}, body.snapshot.player_id, 1.0, 1, anchor), body.snapshot);
    EXPECT_TRUE(decision.has_value());
    return decision ? decision->position : Vector3{};
}

struct World {
    explicit World(const std::function<int(int, int)>& top)
        : world(std::make_shared<nav::PlanningBudget>(24.0, 8.0)), brain(world) {
        world.load(test::map_snapshot(top));
    }
    nav::SimpleVoxelWorld world;
    SimpleBotBrain brain;
};

TEST(BrainNavigation, ClimbsATwoCellStepToAGoalFortyCellsAway) {
    // Support 200 west of x 120, two cells higher (198) from there on.
    World w([](int x, int) { return x >= 120 ? 198 : 200; });
    const Vector3 anchor = test::standing(150.5, 100.5, 198);
    std::vector<KinematicBody> bodies(1);
    bodies[0].snapshot = test::bot(1, 2, test::standing(100.5, 100.5, 200));
    const Vector3 goal = goal_of(bodies[0], anchor);
    ASSERT_GT(_planar_distance(goal, bodies[0].snapshot.position), 36.0);
    std::set<std::string> roles;
    test::run_bots(
        w.world, w.brain, bodies, anchor, 60.0,
        [&] { return bodies[0].intent && bodies[0].intent->debug_role.ends_with(":arrived"); },
        [&](double) { roles.insert(bodies[0].intent ? bodies[0].intent->debug_role : ""); });
    EXPECT_LE(_planar_distance(bodies[0].snapshot.position, goal), 5.0);
    EXPECT_EQ(bodies[0].support(), 198);
    EXPECT_TRUE(roles.contains("team_assault_enemy_side")) << "travels under the goal's role";
    EXPECT_TRUE(roles.contains("team_assault_enemy_side:arrived"));
}

TEST(BrainNavigation, AnObstacleOnlyTheBodyMeetsIsExcludedAndPlannedAround) {
    World w([](int, int) { return 200; });
    const Vector3 anchor = test::standing(140.5, 100.5, 200);
    std::vector<KinematicBody> bodies(1);
    bodies[0].snapshot = test::bot(1, 2, test::standing(100.5, 100.5, 200));
    // A wall across the straight way, open well to the south.
    for (int y = 90; y <= 106; ++y) bodies[0].barriers.insert({115, y});
    const Vector3 goal = goal_of(bodies[0], anchor);
    std::size_t most_blocked = 0;
    std::set<std::string> roles;
    test::run_bots(
        w.world, w.brain, bodies, anchor, 90.0,
        [&] { return _planar_distance(bodies[0].snapshot.position, goal) <= 5.0; },
        [&](double) {
            if (const _BotState* s = w.brain.state_of({1, 1}))
                most_blocked = std::max(most_blocked, s->blocked_edges.size());
            if (bodies[0].intent) roles.insert(bodies[0].intent->debug_role);
        });
    EXPECT_GE(most_blocked, 1u) << "the failing edge was excluded";
    EXPECT_LE(_planar_distance(bodies[0].snapshot.position, goal), 5.0)
        << "and the bot went around";
    const bool named = roles.contains("team_assault_enemy_side:edge_blocked") ||
                       roles.contains("team_assault_enemy_side:physical_edge_blocked");
    EXPECT_TRUE(named);
}

TEST(BrainNavigation, TeammatesPassEachOtherInAOneWideCorridor) {
    // High ground (support 190) everywhere but two open yards joined by a corridor at y 100.
    World w([](int x, int y) {
        const bool yard = (x >= 60 && x < 100) || (x >= 130 && x < 170);
        const bool corridor = x >= 100 && x < 130 && y == 100;
        return (yard && y >= 80 && y < 120) || corridor ? 200 : 190;
    });
    // Each bot's goal lies in the other yard: the anchors of its enemy team.
    std::vector<KinematicBody> bodies(2);
    bodies[0].snapshot = test::bot(1, 2, test::standing(95.5, 100.5, 200));
    bodies[1].snapshot = test::bot(2, 3, test::standing(135.5, 100.5, 200));
    bodies[1].snapshot.team = 2;  // teammates: crowd separation applies, no fight
    std::vector<Vector3> goals{test::standing(150.5, 100.5, 200), test::standing(80.5, 100.5, 200)};
    std::int64_t frame_id = 0;
    bool both = false;
    for (double now = 1.0; now < 60.0 && !both; now += 0.125) {
        std::vector<PlayerSnapshot> players{bodies[0].snapshot, bodies[1].snapshot};
        for (int i = 0; i < 2; ++i) {
            PerceptionFrame frame = test::frame_for(players, i + 1, now, ++frame_id);
            ObjectiveSnapshot enemy;
            enemy.kind = "team_anchor";
            enemy.team = 3;
            enemy.position = goals[i];
            frame.objectives.push_back(enemy);
            if (auto intent = decide_current_frame(w.world, w.brain, frame))
                bodies[i].intent = intent;
        }
        for (auto& body : bodies) body.step(w.world, 0.125);
        both = bodies[0].snapshot.position.x >= 131.0 && bodies[1].snapshot.position.x < 99.0;
    }
    EXPECT_TRUE(both) << bodies[0].snapshot.position.x << " " << bodies[1].snapshot.position.x;
}

TEST(BrainNavigation, ABotThatFallsIntoWaterGetsOut) {
    // Land at support 238 (one above the water) around a pool; the goal beyond the pool.
    World w([](int x, int y) {
        const bool pool = x >= 100 && x < 116 && y >= 90 && y < 110;
        return pool ? 240 : 238;
    });
    const Vector3 anchor = test::standing(140.5, 100.5, 238);
    std::vector<KinematicBody> bodies(1);
    bodies[0].snapshot = test::bot(1, 2, test::standing(108.5, 100.5, nav::WATER_SUPPORT_Z));
    bodies[0].snapshot.wade = true;
    bodies[0].snapshot.grounded = false;
    std::set<std::string> roles;
    test::run_bots(
        w.world, w.brain, bodies, anchor, 60.0,
        [&] { return bodies[0].support() < nav::WATER_SUPPORT_Z; },
        [&](double) { roles.insert(bodies[0].intent ? bodies[0].intent->debug_role : ""); });
    EXPECT_LT(bodies[0].support(), nav::WATER_SUPPORT_Z) << "out of the water";
    // The way out is the water escape's, not the ordinary steering toward the goal.
    const bool water_role = std::any_of(roles.begin(), roles.end(),
                                        [](const std::string& r) { return r.starts_with("water_"); });
    EXPECT_TRUE(water_role) << ::testing::PrintToString(roles);
}

TEST(BrainNavigation, DigsThroughAPluggedTunnelAndTheTeammateQueuesBehind) {
    // Two rooms joined by a one-wide trench whose middle column rises three cells: too tall to
    // climb, so the only way on is to dig.
    World w([](int x, int y) {
        const bool room = (x >= 70 && x < 90) || (x >= 120 && x < 140);
        if (room && y >= 90 && y < 110) return 200;
        if (x >= 90 && x < 120 && y == 100) return x == 105 ? 197 : 200;
        return 190;
    });
    const Vector3 anchor = test::standing(130.5, 100.5, 200);
    std::vector<KinematicBody> bodies(2);
    for (int i = 0; i < 2; ++i) {
        bodies[i].snapshot = test::bot(3 + 3 * i, 2, test::standing(100.5 - 2 * i, 100.5, 200));
        bodies[i].snapshot.loadout = {retail::SPADE_TOOL};
        bodies[i].snapshot.tool = retail::SPADE_TOOL;
    }
    std::set<std::string> roles;
    std::int64_t version = 0;
    std::map<int, std::int64_t> applied;
    test::run_bots(
        w.world, w.brain, bodies, anchor, 90.0,
        [&] { return bodies[0].snapshot.position.x > 110.0; },
        [&](double now) {
            for (KinematicBody& body : bodies) {
                if (!body.intent) continue;
                roles.insert(body.intent->debug_role);
                const BotAction& action = body.intent->action;
                if (action.kind != BotActionKind::MELEE || !action.position ||
                    applied[body.snapshot.player_id] == body.intent->frame_id)
                    continue;
                // The gameplay side's answer to a swing: the cell goes, in a later delta.
                applied[body.snapshot.player_id] = body.intent->frame_id;
                body.snapshot.last_action_kind = "melee";
                body.snapshot.last_action_accepted = true;
                body.snapshot.last_action_position = action.position;
                body.snapshot.last_action_at = now;
                const int x = static_cast<int>(std::floor(action.position->x));
                const int y = static_cast<int>(std::floor(action.position->y));
                const int z = static_cast<int>(std::floor(action.position->z));
                w.world.apply(WorldDelta{1, ++version, {VoxelChange{x, y, z, false, 0, 0.0}}});
            }
        });
    EXPECT_GT(bodies[0].snapshot.position.x, 110.0) << "through the plug";
    EXPECT_TRUE(roles.contains("team_assault_enemy_side:route_breach"));
    const bool queued = roles.contains("team_assault_enemy_side:breach_assist_queue") ||
                        roles.contains("team_assault_enemy_side:breach_yield");
    EXPECT_TRUE(queued) << "the second bot kept off the face";
}

TEST(BrainNavigation, ABridgeBuilderLaysABlockLineOverWaterItCannotCross) {
    // A strip of water four columns wide across the whole map.
    World w([](int x, int) { return x >= 110 && x < 114 ? 240 : 238; });
    const Vector3 anchor = test::standing(150.5, 100.5, 238);
    std::vector<PlayerSnapshot> team;
    for (int id = 1; id <= 3; ++id)
        team.push_back(test::bot(id, 2, test::standing(109.5, 40.5 * id, 238)));
    // The third of three bots by id is the bridge builder of its side.
    team[2].position = test::standing(109.5, 100.5, 238);
    team[2].loadout = {retail::BLOCK_TOOL};
    team[2].blocks = 20;
    // On the shore straight across from its goal, so no walk along the bank gets it closer.
    const auto decision = objective_decision_for(test::frame_for(team, 3, 1.0, 1, anchor), team[2]);
    ASSERT_TRUE(decision);
    team[2].position.y = std::floor(decision->position.y) + 0.5;
    std::optional<BotIntent> line;
    for (int i = 0; i < 40 && !line; ++i) {
        const auto intent = decide_current_frame(
            w.world, w.brain, test::frame_for(team, 3, 1.0 + i * 0.125, i + 1, anchor));
        if (intent && intent->action.kind == BotActionKind::BUILD_LINE) line = intent;
    }
    ASSERT_TRUE(line) << "no block line";
    EXPECT_EQ(line->debug_role, "team_assault_enemy_side:bridge_builder");
    EXPECT_EQ(line->action.tool_id, retail::BLOCK_TOOL);
    EXPECT_EQ(line->movement.affordance, MovementAffordance::BUILD_BRIDGE);
    ASSERT_TRUE(line->action.position && line->action.end_position);
    EXPECT_GE(line->action.end_position->x, line->action.position->x);
}

// One bot's controller state on a world, driven a step at a time: the state is made by a first
// decision, then a test sets what it needs and runs one navigation operation inside a planning
// window, as the worker loop does.
struct SteeredBot {
    explicit SteeredBot(const std::function<int(int, int)>& top, const Vector3& at)
        : w(top), me(test::bot(1, 2, at)) {
        me.grounded = true;
        decide_current_frame(w.world, w.brain, frame(1.0));
    }
    PerceptionFrame frame(double now) { return test::frame_for({me}, 1, now, ++frame_id); }
    _BotState& state() { return *w.brain.state_of({1, 1}); }
    template <class F>
    auto planning(double now, F f) {
        w.world.begin_planning({1, 1}, now);
        auto result = f(frame(now));
        w.world.end_planning();
        return result;
    }
    // Runs the escape search at later decisions until it has finished.
    void escape() {
        double now = 1.125;
        do {
            planning(now, [&](const PerceptionFrame& f) {
                w.brain._escape_empty_route(f, me, state(), now);
                return 0;
            });
            now += 0.125;
            ASSERT_LT(now, 10.0) << "the search never finished";
        } while (state().escape_search);
    }
    World w;
    PlayerSnapshot me;
    std::int64_t frame_id = 0;
};

_Goal probe_goal(const Vector3& at, bool sprint = true) {
    _Goal goal;
    goal.key = {"probe"};
    goal.position = at;
    goal.role = "probe";
    goal.arrival_radius = 1.0;
    goal.sprint = sprint;
    return goal;
}

TEST(BrainNavigation, LookaheadSteeringStopsSprintingShortOfAJumpEdge) {
    // Flat ground with a two-cell rise at x 110; a straight run of walks ends at the jump.
    struct Case {
        double x;  // where the body stands on the run
        bool sprint;
    };
    for (const Case& c : {Case{103.5, true}, Case{104.3, false}}) {
        SteeredBot bot([](int x, int) { return x >= 110 ? 198 : 200; },
                       test::standing(c.x, 100.5, 200));
        const _Goal goal = probe_goal(test::standing(130.5, 100.5, 198));
        _BotState& state = bot.state();
        state.goal = goal;
        state.route.clear();
        for (double x : {104.5, 106.5, 108.5})
            state.route.push_back({test::standing(x, 100.5, 200), MovementAffordance::WALK});
        state.route.push_back({test::standing(110.5, 100.5, 198), MovementAffordance::JUMP});
        state.route_index = 0;
        state.route_topology_version = bot.w.world.topology_version();
        const BotIntent intent = bot.planning(1.125, [&](const PerceptionFrame& f) {
            return bot.w.brain._navigation_intent(f, bot.me, state, goal, 1.125);
        });
        EXPECT_EQ(state.step_note, "far") << c.x << " steers ahead along the run";
        EXPECT_EQ(intent.movement.affordance, MovementAffordance::WALK) << c.x;
        // The run's last waypoint before the jump is 4.2 cells off from 104.3, 5 from 103.5.
        EXPECT_EQ(intent.movement.sprint, c.sprint) << c.x;
    }
}

TEST(BrainNavigation, AnEscapeSearchRestartsWhenTheBodyDroppedUnderIt) {
    // The body fell two cells straight down since the search was stored: it does not resume.
    SteeredBot bot([](int, int) { return 200; }, test::standing(100.5, 100.5, 200));
    const _Goal goal = probe_goal(test::standing(140.5, 100.5, 200));
    _BotState& state = bot.state();
    state.goal = goal;
    std::set<MovementAffordance> abilities = SimpleBotBrain::_movement_abilities(bot.me);
    abilities.insert(MovementAffordance::DROP);
    _EscapeSearch stored;
    stored.context.position = {bot.me.position.x, bot.me.position.y, bot.me.position.z - 2.0};
    stored.context.goal_key = goal.key;
    stored.context.goal = goal.position;
    stored.context.abilities = abilities;
    stored.next = 0;  // and no query left: resuming it would find nothing
    state.escape_search = stored;
    bot.escape();
    EXPECT_TRUE(state.escape_goal) << "a fresh search found a way out";
}

TEST(BrainNavigation, AnEscapeUpAStairWellCountsItsClimbTowardTheSixCells) {
    // A sealed one-wide stair well: five one-cell steps up to the east, walls all round. Its
    // top is five cells off across and five up, so only a route's three-dimensional reach makes
    // it an escape.
    SteeredBot bot(
        [](int x, int y) {
            if (y == 100 && x >= 100 && x <= 105) return 200 - (x - 100);
            return 150;
        },
        test::standing(100.5, 100.5, 200));
    const _Goal goal = probe_goal(test::standing(160.5, 100.5, 200));
    _BotState& state = bot.state();
    state.goal = goal;
    state.escape_attempts = 4;
    bot.escape();
    ASSERT_TRUE(state.escape_goal) << "the climb is the way out";
    EXPECT_LT(_planar_distance(*state.escape_goal, bot.me.position), 6.0);
    EXPECT_GT(bot.me.position.z - state.escape_goal->z, 4.0) << "up the stairs";
}

TEST(BrainNavigation, ACorridorSliceTheBudgetDefersLeavesTheLocalPlannerItsTurn) {
    SteeredBot bot([](int, int) { return 200; }, test::standing(100.5, 100.5, 200));
    const _Goal goal = probe_goal(test::standing(300.5, 100.5, 200));
    _BotState& state = bot.state();
    state.goal = goal;
    state.corridor_search = bot.w.world.begin_corridor(bot.me.position, goal.position, {});
    ASSERT_TRUE(state.corridor_search);
    state.corridor_yield_local = false;
    // Outside a planning window the budget admits no slice.
    EXPECT_FALSE(bot.w.brain._corridor_segment_goal(state, bot.me, goal, 1.125));
    EXPECT_TRUE(state.corridor_search->deferred());
    EXPECT_FALSE(state.corridor_yield_local);
    // An admitted slice hands the next local plan back to the route planner.
    bot.planning(1.25, [&](const PerceptionFrame&) {
        return bot.w.brain._corridor_segment_goal(state, bot.me, goal, 1.25);
    });
    EXPECT_TRUE(state.corridor_yield_local || !state.corridor_search);
}

TEST(BrainNavigation, AForcedWaterCycleWithoutAStepDropsTheOldSearchHeading) {
    // Open water far from any bank; an earlier search left a heading to the south.
    SteeredBot bot(
        [](int x, int y) { return x > 100 && x < 400 && y > 100 && y < 400 ? 240 : 238; },
        test::standing(250.5, 250.5, nav::WATER_SUPPORT_Z));
    bot.me.wade = true;
    bot.me.grounded = false;
    bot.me.orientation = {1.0, 0.0, 0.0};
    decide_current_frame(bot.w.world, bot.w.brain, bot.frame(1.0));
    _BotState& state = bot.state();
    state.water_search_heading = Vector3{0.0, 1.0, 0.0};
    state.water_search_until = 0.0;
    const BotIntent intent = bot.planning(2.0, [&](const PerceptionFrame& f) {
        return bot.w.brain._water_intent(f, bot.me, std::nullopt, 2.0, true);
    });
    ASSERT_EQ(intent.debug_role, "water_search_shore");
    // The search sets out along the body's own facing.
    EXPECT_GT(intent.movement.direction.x, 0.9);
    ASSERT_TRUE(state.water_search_heading);
    EXPECT_GT(state.water_search_heading->x, 0.9);
}

}  // namespace
}  // namespace kelvarn::bots

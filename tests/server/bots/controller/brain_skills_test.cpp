// The brain's skill and team-order owners: a skill directive near its position starts a skill
// that then owns every decision, skill commands become intents, a finished skill hands the body
// back to navigation, a team order becomes an intent by its fields' precedence, and resetting a
// bot forgets it in both collaborators.

#include <gtest/gtest.h>

#include "brain_fixture.h"
#include "server/bots/construction/cooperative_behavior.h"
#include "server/bots/construction/team_tasks.h"
#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/skill_geometry.h"

namespace kelvarn::bots {
namespace {

constexpr int RIFLE = 6;
constexpr int BLOCK = 5;

using Brain = test::FlatBrain;

const Vector3 ANCHOR = test::standing(200.5, 100.5, 200);

// The loadout and both ammo records must agree: weapon_ammo repeats the 10 and 50 that ammo_clip
// and ammo_reserve hold. The rifle starts in hand, so a test can tell a switch to BLOCK from a
// tool left alone.
PlayerSnapshot builder(int id, int team, double x, double y) {
    PlayerSnapshot p = test::bot(id, team, test::standing(x, y, 200));
    p.grounded = true;
    p.orientation = {1, 0, 0};
    p.loadout = {RIFLE, BLOCK};
    p.weapon_tool = RIFLE;
    p.tool = RIFLE;
    p.weapon_ammo = {{RIFLE, 10, 50}};
    p.ammo_clip = 10;
    p.ammo_reserve = 50;
    p.blocks = 40;
    return p;
}

TEST(SkillOwners, ANearDirectiveStartsASkillThatOwnsTheNextDecisionsUntilReset) {
    struct Case {
        double offset;
        bool starts;
    };
    // Each offset gets a fresh brain, so a skill started at 3 cells cannot leak into the 15-cell
    // case. The two rows place the start radius somewhere between these distances without fixing
    // it.
    for (const Case c : {Case{3.0, true}, Case{15.0, false}}) {
        Brain b;
        const PlayerSnapshot self = builder(1, 2, 100.5, 100.5);
        // The state exists once the brain has decided for the bot.
        ASSERT_TRUE(b.brain.decide(test::frame_for({self}, 1, 1.0, 1, ANCHOR)));
        ModeBotDecision decision;
        decision.directive = "pillar_up";
        decision.position = {100.5 + c.offset, 100.5, node_position({100, 100, 197}).z};
        const auto started = b.brain._skill_directive_intent(
            test::frame_for({self}, 1, 1.1, 2, ANCHOR), self, decision);
        ASSERT_EQ(started.has_value(), c.starts) << c.offset;
        EXPECT_EQ(b.brain.skills->active(self), c.starts);
        if (!c.starts) continue;
        EXPECT_TRUE(started->debug_role.starts_with("pillar_up:")) << started->debug_role;
        EXPECT_EQ(started->priority, BotIntentPriority::TRAVERSAL);
        EXPECT_EQ(started->debug_path, std::vector<Vector3>{self.position});

        // The running skill owns the next decision ahead of the mode's goal.
        const auto next = b.brain.decide(test::frame_for({self}, 1, 1.25, 3, ANCHOR));
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->debug_role.starts_with("pillar_up:")) << next->debug_role;
        // One start after two calls proves that the decision at 1.25 continued the running skill
        // instead of starting it again.
        EXPECT_EQ(b.brain.skills->metrics().at("pillar_up_start"), 1);

        // A cooperative decision gives the coordinator a life for the bot.
        PerceptionFrame cooperative = test::frame_for({self}, 1, 1.5, 4, ANCHOR);
        cooperative.behavior_version = "cooperative";
        // The running skill would take this decision as it took the last one, so it is cancelled
        // before the coordinator can get its turn.
        b.brain.skills->cancel(self);
        b.brain.decide(cooperative);
        EXPECT_TRUE(b.brain.cooperative->lives.contains(BotKey{1, 1}));
        // The directive starts the skill once more so that both collaborators hold something for
        // the bot. Without this, the checks after the reset would pass on an already cancelled
        // skill.
        b.brain._skill_directive_intent(test::frame_for({self}, 1, 1.6, 5, ANCHOR), self, decision);
        ASSERT_TRUE(b.brain.skills->active(self));

        b.brain.reset_bot(1, 1);
        EXPECT_FALSE(b.brain.skills->active(self));
        // An inactive skill could still keep its slot, so the count is checked as well as the
        // active flag.
        EXPECT_EQ(b.brain.skills->slot_count(), 0u);
        EXPECT_FALSE(b.brain.cooperative->lives.contains(BotKey{1, 1}));
    }
}

TEST(SkillOwners, CommandsBecomeIntentsAndAFinishedSkillHandsBackTheRoute) {
    Brain b;
    const PlayerSnapshot self = builder(1, 2, 100.5, 100.5);
    const PerceptionFrame frame = test::frame_for({self}, 1, 1.0, 1, ANCHOR);
    ASSERT_TRUE(b.brain.decide(frame));
    // The first decision creates the state and gives it a goal. The direct calls below work on
    // this reference, and the goal must exist because the loop compares debug_goal with it.
    _BotState& state = *b.brain.state_of({1, 1});
    ASSERT_TRUE(state.goal);

    struct Case {
        std::string role;
        int tool;
        std::optional<Vector3> look;
        BotIntentPriority priority;
        int held;
    };
    // The first row names tool 2 and gets it; the second passes -1, which requests nothing, and
    // keeps the RIFLE already in hand. The first role also contains the word water yet stays
    // TRAVERSAL, so that word alone does not raise the priority to SURVIVAL.
    const Case cases[] = {
        {"climb_out:water_dig", 2, Vector3{101, 100, 198}, BotIntentPriority::TRAVERSAL, 2},
        {"water_climb:dig", -1, std::nullopt, BotIntentPriority::SURVIVAL, RIFLE},
    };
    for (const Case& c : cases) {
        SkillCommand command;
        command.status = "running";
        command.role = c.role;
        // The vector has length one (0.36 + 0.64 = 1) and is compared exactly below, so any
        // bending of the heading would show.
        command.direction = {0.6, 0.8, 0};
        command.jump = true;
        command.tool_id = c.tool;
        command.look = c.look;
        command.action.kind = BotActionKind::BUILD;
        const auto intent = b.brain._skill_result(frame, self, state, command, 1.0);
        ASSERT_TRUE(intent) << c.role;
        EXPECT_EQ(intent->debug_role, c.role);
        EXPECT_EQ(intent->priority, c.priority) << c.role;
        EXPECT_EQ(intent->tool_id, c.held) << c.role;
        EXPECT_EQ(intent->look.has_value(), c.look.has_value()) << c.role;
        if (intent->look) {
            EXPECT_FALSE(intent->look->visible);
        }
        // No crowd separation bends a skill's steering.
        EXPECT_EQ(intent->movement.direction, command.direction);
        EXPECT_TRUE(intent->movement.jump);
        EXPECT_EQ(intent->action.kind, BotActionKind::BUILD);
        EXPECT_EQ(intent->debug_goal, state.goal->position);
    }

    // Success and failure are handed back alike. The route and escape goal are refilled on each
    // pass, because the previous pass has emptied them and the checks would otherwise prove
    // nothing.
    for (const char* status : {"done", "failed"}) {
        state.route = {nav::RouteStep{}};
        state.route_index = 0;
        state.escape_goal = Vector3{1, 2, 3};
        SkillCommand command;
        command.status = status;
        command.role = std::string("pit_climb:") + status;
        EXPECT_FALSE(b.brain._skill_result(frame, self, state, command, 1.0)) << status;
        EXPECT_TRUE(state.route.empty()) << status;
        EXPECT_FALSE(state.escape_goal) << status;
    }
    EXPECT_FALSE(b.brain._skill_result(frame, self, state, std::nullopt, 1.0));
}

// Apart from the urgent copy, each order is made by stripping a field from the one before, so each
// case loses what won in the last: first the action, then the tool, then the hold, until the goal
// is left to decide.
TEST(CooperativeOrders, AnOrderBecomesAnIntentByItsFieldsPrecedence) {
    // The enemy stands 20 cells off in plain sight; a holding order fights from its place.
    const PlayerSnapshot enemy = builder(9, 3, 120.5, 100.5);
    struct Case {
        const char* what;
        TacticalOrder order;
        bool enemy_in_view;
        BotActionKind action;
        BotIntentPriority priority;
        int tool;
        bool moves;
    };
    TacticalOrder build;
    build.task_id = 7;
    build.role = "coop_fortify_build";
    build.goal = test::standing(102.5, 100.5, 200);
    build.look = Vector3{103.5, 100.5, 198.5};
    build.action.kind = BotActionKind::BUILD;
    build.action.tool_id = BLOCK;
    TacticalOrder urgent = build;
    urgent.urgent = true;
    TacticalOrder hold_tool = build;
    // Goal and look stay set from build, yet the row for this order expects no movement, so a tool
    // request outranks the goal.
    hold_tool.action = BotAction{};
    hold_tool.tool_id = BLOCK;
    TacticalOrder hold = hold_tool;
    hold.tool_id = -1;
    hold.hold = true;
    TacticalOrder travel = hold;
    travel.hold = false;
    travel.goal = test::standing(100.5, 140.5, 200);
    // The first and third rows keep the enemy in view but expect no FIRE: an action or a tool
    // request wins over the fight, while a plain hold lets the bot shoot.
    const Case cases[] = {
        {"action", build, true, BotActionKind::BUILD, BotIntentPriority::TRAVERSAL, BLOCK, false},
        {"urgent action", urgent, false, BotActionKind::BUILD, BotIntentPriority::SURVIVAL, BLOCK,
         false},
        {"tool", hold_tool, true, BotActionKind::NONE, BotIntentPriority::ROUTINE, BLOCK, false},
        {"hold in a fight", hold, true, BotActionKind::FIRE, BotIntentPriority::COMBAT, RIFLE,
         false},
        {"hold", hold, false, BotActionKind::NONE, BotIntentPriority::ROUTINE, RIFLE, false},
        {"travel", travel, false, BotActionKind::NONE, BotIntentPriority::ROUTINE, RIFLE, true},
    };
    for (const Case& c : cases) {
        Brain b;
        const PlayerSnapshot self = builder(1, 2, 100.5, 100.5);
        std::vector<PlayerSnapshot> players{self};
        if (c.enemy_in_view) players.push_back(enemy);
        const PerceptionFrame frame = test::frame_for(players, 1, 1.0, 1, ANCHOR);
        ASSERT_TRUE(b.brain.decide(frame)) << c.what;
        _BotState& state = *b.brain.state_of({1, 1});
        // Past any reaction time, so a bot that saw the enemy at 1.0 already shoots.
        const BotIntent intent = b.brain._cooperative_intent(
            frame, self, state, c.enemy_in_view ? &enemy : nullptr, c.order, 3.0);
        EXPECT_EQ(intent.action.kind, c.action) << c.what;
        EXPECT_EQ(intent.priority, c.priority) << c.what;
        EXPECT_EQ(intent.tool_id, c.tool) << c.what;
        const double speed = std::hypot(intent.movement.direction.x, intent.movement.direction.y);
        EXPECT_EQ(speed > 1e-6, c.moves) << c.what;
        // Travel may add to the role text, so the shared check is on the prefix; orders that keep
        // the bot in place must match it exactly.
        EXPECT_TRUE(intent.debug_role.starts_with(c.order.role)) << c.what << intent.debug_role;
        if (!c.moves) {
            EXPECT_EQ(intent.debug_role, c.order.role) << c.what;
            EXPECT_EQ(intent.debug_goal, c.order.goal) << c.what;
        } else {
            ASSERT_TRUE(state.goal);
            // The key carries the task id as text, so 7 becomes "7", and ties the goal to this
            // task and role.
            EXPECT_EQ(state.goal->key,
                      (std::vector<std::string>{"cooperative", "7", c.order.role}));
            EXPECT_FALSE(state.goal->sprint);
        }
    }
}

TEST(CooperativeOrders, TheCoordinatorIsAskedOnlyInTheCooperativeBehaviour) {
    for (const char* version : {"classic", "cooperative"}) {
        Brain b;
        const PlayerSnapshot self = builder(1, 2, 100.5, 100.5);
        PerceptionFrame frame = test::frame_for({self}, 1, 1.0, 1, ANCHOR);
        frame.behavior_version = version;
        ASSERT_TRUE(b.brain.decide(frame)) << version;
        // An entry in lives is the trace that the coordinator was consulted. The version is
        // wrapped in std::string because comparing two char pointers would compare addresses, not
        // text.
        EXPECT_EQ(b.brain.cooperative->lives.contains(BotKey{1, 1}),
                  std::string(version) == "cooperative")
            << version;
    }
}

}  // namespace
}  // namespace kelvarn::bots

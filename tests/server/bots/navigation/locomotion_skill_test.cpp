/*
 * Feeds hand-built plans, body snapshots and small cell worlds to LocomotionSkill and checks the
 * command that each update returns. A test builds its steps with make_step, wraps them with
 * plan_of, places a body with standing, then calls update with a time it picks itself, so no real
 * clock is involved. The skill object keeps its step index and its counts between updates, so the
 * order of the calls and their rising times matter, and a second scenario gets a new skill.
 * Heights run downward throughout: level 199 is one above level 200, and subtracting from a z
 * coordinate lifts the body.
 */
#include "server/bots/navigation/locomotion_skill.h"

#include <gtest/gtest.h>

#include "server/bots/navigation/skill_geometry.h"
#include "skill_world_fixture.h"

namespace kelvarn::bots {
namespace {

using test::CellWorld;
using K = StepKind;

// Leaving out digs and builds gives a step with no work in it. The braces in the body fill
// ClimbStep by position, so they depend on its fields staying in the order kind, source,
// destination, cells to dig, cells to build.
ClimbStep make_step(K kind, SkillNode from, SkillNode to, std::vector<SkillCell> digs = {},
                    std::vector<SkillCell> builds = {}) {
    return {kind, from, to, std::move(digs), std::move(builds)};
}

AscentPlan plan_of(std::vector<ClimbStep> steps) {
    AscentPlan plan;
    plan.steps = std::move(steps);
    return plan;
}

// A grounded body standing on the node, with a spade and the block tool.
PlayerSnapshot standing(SkillNode node, int blocks = 20) {
    PlayerSnapshot s;
    s.alive = true;
    s.position = node_position(node);
    // The eye sits 0.4 above the body origin, because z shrinks upward.
    s.eye = {s.position.x, s.position.y, s.position.z - 0.4};
    s.grounded = true;
    // Tool 2 is the spade and 5 the block tool: a dig is expected to come back with tool_id 2 and
    // a laid bridge with 5, and a loadout of {5} alone fails with no_dig_tool.
    s.loadout = {2, 5};
    s.blocks = blocks;
    return s;
}

// Abilities are taken from the same snapshot on each call, so they cannot disagree with the body
// after a test has edited s.
SkillCommand update(LocomotionSkill& skill, const PlayerSnapshot& s, const WorldReader& world,
                    double now) {
    return skill.update(s, world, now, ClimbAbilities::from_observer(s));
}

TEST(LocomotionSkill, FinalRolesEndDoneOrFailed) {
    CellWorld world(200);
    // A plan with no steps has nothing left to do, so its first update already reports done.
    LocomotionSkill empty(plan_of({}), "climb", 1.0);
    const SkillCommand done = update(empty, standing({20, 20, 200}), world, 1.0);
    EXPECT_EQ(done.status, "done");
    EXPECT_EQ(done.role, "climb:done");

    // One way to fail: terrain edits a flat world at level 200, body bends the snapshot of a bot
    // standing on the step's source, and now is the time of the single update. The reason is both
    // the expected text and the key for the time-out check at the end of the loop.
    struct Case {
        const char* reason;
        std::function<void(CellWorld&)> terrain;
        ClimbStep step;
        std::function<void(PlayerSnapshot&)> body;
        double now;
    };
    // The skill starts at 1.0, so 4.6 means 3.6 seconds on a step the body never left, while the
    // other rows run at 1.0 and cannot time out. In the last row the columns from x = 21 are
    // emptied down to the waterbed, so the floor cell at 199 has air under it and beside it, since
    // the source column begins at 200, and the body carries just one block.
    const Case cases[] = {
        {"off_plan", [](CellWorld&) {}, make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
         [](PlayerSnapshot& s) { s.position.x += 5; }, 1.0},
        {"off_plan", [](CellWorld& w) { w.box(0, 0, 30, 30, 196); },
         make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
         [](PlayerSnapshot& s) { s.position.z -= 4; }, 1.0},
        {"fell", [](CellWorld& w) { w.box(0, 0, 30, 30, 230); },
         make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
         [](PlayerSnapshot& s) {
             s.wade = true;
             s.position.z += 2;
         },
         1.0},
        {"step_timeout", [](CellWorld&) {}, make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
         [](PlayerSnapshot&) {}, 4.6},
        {"no_dig_tool", [](CellWorld& w) { w.set(21, 20, 198); },
         make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
         [](PlayerSnapshot& s) { s.loadout = {5}; }, 1.0},
        {"no_blocks", [](CellWorld&) {}, make_step(K::PILLAR, {20, 20, 200}, {20, 20, 199}),
         [](PlayerSnapshot& s) { s.blocks = 0; }, 1.0},
        {"floor_unsupported", [](CellWorld& w) { w.box(21, 20, 23, 20, 239); },
         make_step(K::STAIR, {20, 20, 200}, {21, 20, 199}, {}, {{21, 20, 199}}),
         [](PlayerSnapshot& s) { s.blocks = 1; }, 1.0},
    };
    for (const Case& c : cases) {
        // A new world per case keeps one row's terrain from reaching the next.
        CellWorld w(200);
        c.terrain(w);
        LocomotionSkill skill(plan_of({c.step}), "pit_climb", 1.0, 0, 0.5, 0.2, 1.0);
        PlayerSnapshot s = standing(c.step.source);
        c.body(s);
        const SkillCommand command = update(skill, s, w, c.now);
        EXPECT_EQ(command.status, "failed") << c.reason;
        EXPECT_EQ(command.reason, c.reason);
        EXPECT_EQ(command.role, "pit_climb:failed") << c.reason;
        // Only a time-out names the cell to avoid.
        EXPECT_EQ(skill.blocked_cell().has_value(), std::string(c.reason) == "step_timeout");
    }
}

TEST(LocomotionSkill, CutCornersSkipPlainWalks) {
    CellWorld world(200);
    const std::vector<ClimbStep> walks = {
        make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
        make_step(K::WALK, {21, 20, 200}, {22, 20, 200}),
        make_step(K::WALK, {22, 20, 200}, {23, 20, 200}),
        make_step(K::WALK, {23, 20, 200}, {24, 20, 200}),
    };
    LocomotionSkill skill(plan_of(walks), "climb", 1.0, 0, 0.5, 0.2, 1.0);
    // The body stands on the destination of the step two after the current one.
    const SkillCommand command = update(skill, standing({23, 20, 200}), world, 1.1);
    EXPECT_EQ(command.status, "running");
    // Steps 0, 1 and 2 are passed in a single update, since the body already stands where step 2
    // ends. Step 3, from x = 23 to 24, becomes the current one.
    EXPECT_EQ(skill.index(), 3);
    EXPECT_EQ(command.role, "climb:walk");

    std::vector<ClimbStep> with_work = walks;
    // A cell to build makes step 1 more than a walk. Jumping ahead to step 3 would leave that work
    // undone, so the index has to stay at 0 for the very same body position.
    with_work[1].build_cells = {{22, 20, 200}};
    LocomotionSkill blocked(plan_of(with_work), "climb", 1.0, 0, 0.5, 0.2, 1.0);
    update(blocked, standing({23, 20, 200}), world, 1.1);
    EXPECT_EQ(blocked.index(), 0);
}

TEST(LocomotionSkill, ThePauseAfterAStepDelaysWalkingButNotDigging) {
    CellWorld world(200);
    // Raises column 22 to level 199, so the stair's floor is already there and only the walk up
    // remains.
    world.box(22, 20, 22, 20, 199);
    const std::vector<ClimbStep> steps = {
        make_step(K::WALK, {20, 20, 200}, {21, 20, 200}),
        make_step(K::STAIR, {21, 20, 200}, {22, 20, 199}),
    };
    LocomotionSkill skill(plan_of(steps), "climb", 1.0, 7, 0.5, 0.6, 1.0);
    // The body is already at the end of step 0, so this one update moves on to the stair and
    // begins the pause.
    const SkillCommand beat = update(skill, standing({21, 20, 200}), world, 2.0);
    EXPECT_EQ(skill.index(), 1);
    EXPECT_EQ(beat.role, "climb:stair_beat");
    EXPECT_EQ(beat.direction, (Vector3{}));
    // 0.3 seconds later the pause is over and the same stair yields a direction. Both updates must
    // go to one skill object, as the pause is counted from its change of step.
    const SkillCommand walk = update(skill, standing({21, 20, 200}), world, 2.3);
    EXPECT_EQ(walk.role, "climb:stair");
    EXPECT_NE(walk.direction, (Vector3{}));

    // A teammate's block in the stair's corridor is dug at once, pause or not.
    CellWorld blocked(200);
    // The cell at 197 hangs two above the stair's floor at 199, with 198 open between them: the
    // footing is fine, but the body has no room to pass.
    blocked.box(22, 20, 22, 20, 199).set(22, 20, 197);
    // A new skill meets this world at 2.0, the same moment at which the first one paused, so the
    // terrain is the only difference.
    LocomotionSkill digger(plan_of(steps), "climb", 1.0, 7, 0.5, 0.6, 1.0);
    const SkillCommand dig = update(digger, standing({21, 20, 200}), blocked, 2.0);
    EXPECT_EQ(dig.role, "climb:stair_dig");
    EXPECT_EQ(dig.affordance, MovementAffordance::BREACH);
    EXPECT_EQ(dig.action.kind, BotActionKind::MELEE);
    // A dig aims at the middle of the cell, hence 22.5, 20.5, 197.5 for cell 22, 20, 197. The
    // build actions in the tests below carry plain cell coordinates instead.
    EXPECT_EQ(dig.action.position, (Vector3{22.5, 20.5, 197.5}));
    EXPECT_EQ(dig.tool_id, 2);
}

TEST(LocomotionSkill, RefusedBlocksAreCountedOncePerResult) {
    struct Case {
        ClimbStep step;
        int limit;  // refused blocks tolerated
    };
    const Case cases[] = {
        {make_step(K::BRIDGE, {20, 20, 200}, {21, 20, 200}, {}, {{21, 20, 200}}), 4},
        {make_step(K::PILLAR, {20, 20, 200}, {20, 20, 199}, {}, {{20, 20, 199}}), 6},
    };
    for (const Case& c : cases) {
        CellWorld world(200);
        world.box(21, 20, 23, 20, 239);
        LocomotionSkill skill(plan_of({c.step}), "bridge", 1.0, 0, 0.5, 0.2, 1.0);
        PlayerSnapshot s = standing({20, 20, 200});
        // The refusal reaches the skill through these snapshot fields, which the test sets by hand
        // in place of a server.
        s.last_action_kind = "build";
        s.last_action_accepted = false;
        double now = 1.0;
        // Runs one refusal past the limit: a bridge must keep running through refusals 1 to 4 and
        // fail on 5, a pillar through 1 to 6 and fail on 7.
        for (int refused = 1; refused <= c.limit + 1; ++refused) {
            // A changed time is what marks a new result. If frames were counted instead, the
            // bridge would reach five refusals on its fifth frame, which is the second frame of
            // refusal 2, where it still has to be running.
            s.last_action_at = refused;
            // The same result seen on three frames counts once.
            for (int frame = 0; frame < 3; ++frame) {
                // Small time steps keep the step timeout out of the way: the longest run, for the
                // pillar, takes 19 frames and ends at 1.19.
                now += 0.01;
                const SkillCommand command = update(skill, s, world, now);
                EXPECT_EQ(command.status, refused <= c.limit ? "running" : "failed")
                    << refused << " " << to_string(c.step.kind);
                if (refused > c.limit) {
                    EXPECT_EQ(command.reason, "build_rejected");
                    break;
                }
            }
        }
    }
}

TEST(LocomotionSkill, BridgesAreLaidStandingStillOnTheSource) {
    CellWorld world(200);
    // Empties the columns under all five bridge steps, so there is no floor at level 200 beyond
    // the source until one is laid.
    world.box(21, 20, 25, 20, 239);
    std::vector<ClimbStep> steps;
    for (int x = 20; x < 25; ++x) {
        steps.push_back(
            make_step(K::BRIDGE, {x, 20, 200}, {x + 1, 20, 200}, {}, {{x + 1, 20, 200}}));
    }
    LocomotionSkill skill(plan_of(steps), "bridge", 1.0, 0, 0.75, 0.2, 1.0);
    PlayerSnapshot s = standing({20, 20, 200}, 3);
    // The body drifts toward the gap. The skill has to push the opposite way and hold back its
    // block until the drift is gone.
    s.velocity = {0.3, 0.0, 0.0};
    const SkillCommand brake = update(skill, s, world, 1.5);
    EXPECT_EQ(brake.role, "bridge:bridge_brake");
    EXPECT_EQ(brake.direction, (Vector3{-1, 0, 0}));
    EXPECT_EQ(brake.action.kind, BotActionKind::NONE);
    s.velocity = {};
    const SkillCommand lay = update(skill, s, world, 1.6);
    EXPECT_EQ(lay.role, "bridge:bridge_lay");
    ASSERT_EQ(lay.action.kind, BotActionKind::BUILD_LINE);
    EXPECT_EQ(lay.action.position, (Vector3{21, 20, 200}));
    // Skill 0.75 lays four at a time, but three blocks make a line of three.
    EXPECT_EQ(lay.action.end_position, (Vector3{23, 20, 200}));
    EXPECT_TRUE(lay.crouch);
    EXPECT_TRUE(lay.sneak);
    EXPECT_EQ(lay.tool_id, 5);
    s.position.x += 1.2;  // off the source column
    // The laid cells were not put into the world, so column 21 is still empty and the skill must
    // recover rather than carry on laying.
    EXPECT_EQ(update(skill, s, world, 2.0).role, "bridge:bridge_recover");
}

TEST(LocomotionSkill, ArrivalWindows) {
    struct Case {
        const char* name;
        SkillNode destination;
        double rise;  // body origin above standing height
        bool wade;
        bool grounded;
        bool arrived;
    };
    // The waterbed is level 239. Wading counts as arrival even 1.6 above standing height, while a
    // floating body is let in at 0.7 but not at 0.9. On dry land the body must be both grounded
    // and down: 0.5 high is refused, and so is the right height in the air.
    const Case cases[] = {
        {"wading on the waterbed, any height", {21, 20, 239}, 1.6, true, false, true},
        {"floating, not wading, near", {21, 20, 239}, 0.7, false, false, true},
        {"floating, not wading, high", {21, 20, 239}, 0.9, false, false, false},
        {"dry, standing", {21, 20, 200}, 0.0, false, true, true},
        {"dry, half a cell high", {21, 20, 200}, 0.5, false, true, false},
        {"dry, airborne", {21, 20, 200}, 0.0, false, false, false},
    };
    for (const Case& c : cases) {
        CellWorld world(c.destination[2]);
        const SkillNode source{20, 20, c.destination[2]};
        // The second step gives the skill somewhere to go next, so arrival shows as index 1 and
        // not as a finished plan.
        const std::vector<ClimbStep> steps = {
            make_step(c.destination[2] == 239 ? K::SWIM : K::WALK, source, c.destination),
            make_step(K::WALK, c.destination, {22, 20, c.destination[2]}),
        };
        LocomotionSkill skill(plan_of(steps), "climb_out", 1.0, 0, 0.5, 0.2, 1.0);
        PlayerSnapshot s = standing(c.destination);
        s.position.z -= c.rise;
        s.wade = c.wade;
        s.grounded = c.grounded;
        update(skill, s, world, 1.2);
        EXPECT_EQ(skill.index(), c.arrived ? 1 : 0) << c.name;
    }
}

TEST(LocomotionSkill, ASwimmerSwimsClearBeforePlacingItsFloor) {
    CellWorld world(239);
    world.box(0, 0, 19, 40, 200);  // a bank west of the water
    // The swimmer at the bank builds a floor in the column its body reaches into.
    const ClimbStep step = make_step(K::STAIR, {21, 20, 239}, {20, 20, 238}, {}, {{20, 20, 238}});
    LocomotionSkill skill(plan_of({step}), "climb_out", 1.0, 0, 0.5, 0.2, 1.0);
    PlayerSnapshot s = standing({21, 20, 239});
    // The body's centre is only 0.1 past the border with column 20, so its side still reaches into
    // the cell where the floor is to go. That is why no block is asked for yet.
    s.position.x = 21.1;
    s.wade = true;
    s.grounded = false;
    const SkillCommand command = update(skill, s, world, 1.2);
    // The plan is named climb_out; for this wading body the role gets water_ in front of that
    // name.
    EXPECT_EQ(command.role, "water_climb_out:stair_align");
    EXPECT_EQ(command.affordance, MovementAffordance::SWIM);
    EXPECT_EQ(command.action.kind, BotActionKind::NONE);
    EXPECT_GT(command.direction.x, 0.9);  // away from the floor's column
}

TEST(LocomotionSkill, PillarJumpsThenPlacesBelowTheRisenFeet) {
    CellWorld world(200);
    const std::vector<ClimbStep> steps = {
        make_step(K::PILLAR, {20, 20, 200}, {20, 20, 199}, {}, {{20, 20, 199}}),
        make_step(K::PILLAR, {20, 20, 199}, {20, 20, 198}, {}, {{20, 20, 198}}),
    };
    LocomotionSkill skill(plan_of(steps), "pillar_up", 1.0, 0, 0.6, 0.2, 1.0);
    PlayerSnapshot s = standing({20, 20, 200});
    const SkillCommand jump = update(skill, s, world, 1.1);
    EXPECT_EQ(jump.role, "pillar_up:pillar_jump");
    EXPECT_TRUE(jump.jump);
    EXPECT_EQ(jump.affordance, MovementAffordance::BUILD_STEP);
    s.grounded = false;
    // A negative z velocity means the body is still on its way up.
    s.velocity = {0, 0, -0.2};
    s.position.z = 200 - 3.2;  // feet clear of the floor cell
    const SkillCommand place = update(skill, s, world, 1.3);
    EXPECT_EQ(place.role, "pillar_up:pillar_place");
    EXPECT_EQ(place.action.kind, BotActionKind::BUILD);
    EXPECT_EQ(place.action.position, (Vector3{20, 20, 199}));
    // Risen high enough with a skilled hand: two levels in one jump.
    LocomotionSkill high(plan_of(steps), "pillar_up", 1.0, 0, 0.6, 0.2, 1.0);
    // This is 1.1 higher than in the placing frame above, which leaves room under the feet for
    // cells 199 and 198 together.
    s.position.z = 200 - 4.3;
    const SkillCommand line = update(high, s, world, 1.3);
    EXPECT_EQ(line.action.kind, BotActionKind::BUILD_LINE);
    EXPECT_EQ(line.action.end_position, (Vector3{20, 20, 198}));
    // Landed on the second block, the body has passed both levels.
    world.set(20, 20, 199).set(20, 20, 198);
    const SkillCommand landed = update(high, standing({20, 20, 198}), world, 1.8);
    EXPECT_EQ(landed.status, "done");
    EXPECT_EQ(landed.role, "pillar_up:done");
}

}  // namespace
}  // namespace kelvarn::bots

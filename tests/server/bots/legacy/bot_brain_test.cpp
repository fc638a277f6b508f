/*
 * Exercises the legacy bot brain and its soak monitor with hand-built frames on small voxel
 * worlds, mostly by comparing the intent that comes back. Some tests run whole decisions through
 * decide; others call one internal step directly with their own _BrainState, so that cooldowns and
 * counters can be preset and read afterwards. Time is passed in as plain numbers, which lets a
 * test probe both sides of a limit without waiting. State carries over from call to call, so the
 * order of calls inside a test is part of what it checks. The soak run at the end feeds intents
 * back into positions and compares the monitor's counters for equal seeds.
 */
#include "server/bots/legacy/bot_brain.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "legacy_fixtures.h"
#include "server/bots/construction/prefab_policy.h"
#include "server/bots/legacy/soak_monitor.h"

namespace kelvarn::bots::legacy {
namespace {

using namespace fixture;

// A fresh brain over the shared flat map.
class LegacyBrain : public ::testing::Test {
  protected:
    Rig rig{flat_world()};
    // Refers into rig, so rig has to stay declared above it: members are initialised in
    // declaration order.
    BotBrain& brain = rig.brain;
};

TEST(LegacyBrainComposer, FirstHoldingFlagWinsInFixedOrder) {
    _DecisionComposer composer;
    EXPECT_EQ(composer.result, "patrol");
    // The 16 values cover each combination of the four flags. With bits = 6, objective and contact
    // both hold and visible does not, so "objective" is expected: a lower bit beats the higher
    // ones.
    for (int bits = 0; bits < 16; ++bits) {
        const bool visible = bits & 1, objective = bits & 2, contact = bits & 4,
                   stimulus = bits & 8;
        const std::string expected = visible     ? "engage"
                                     : objective ? "objective"
                                     : contact   ? "investigate"
                                     : stimulus  ? "sound"
                                                 : "patrol";
        EXPECT_EQ(composer.choose(visible, objective, contact, stimulus), expected) << bits;
    }
}

TEST(LegacyBrainRecords, FallbackProfileAndHelpers) {
    const BotProfile p = _fallback_profile(7);
    EXPECT_EQ(p.name, "Bot7");
    EXPECT_EQ(p.difficulty, "normal");
    EXPECT_DOUBLE_EQ(p.reaction_time, 0.32);
    EXPECT_DOUBLE_EQ(p.aim_noise, 0.055);
    // A direction this short counts as no direction and gives the zero vector, so a caller gets
    // neither a huge value nor a division by zero. The next line shows the normal case: length 5
    // scales (3, 4) to (0.6, 0.8).
    EXPECT_EQ(_normalized_xy(1e-7, 0), (Vector3{}));
    EXPECT_EQ(_normalized_xy(3, 4), (Vector3{0.6, 0.8, 0}));
    // The cosine of a right angle comes out in doubles as a tiny positive number rather than 0, so
    // the two bounds pin the alerted half-angle to 90 degrees without asking for an exact value.
    EXPECT_GT(_ALERTED_FOV_COS, 0.0);
    EXPECT_LT(_ALERTED_FOV_COS, 1e-15);
}

TEST(LegacyBrainCadence, DecisionsKeepAFixedCadenceAtTheDecisionRate) {
    // At 8 decisions a second the period is 0.125 s, while the frames below come every 0.1 s. The
    // frame times do not line up with the schedule, and that is what the expected list depends on.
    Rig paced(flat_world(), 0, 8.0);
    std::vector<double> decided;
    for (int i = 0; i <= 6; ++i) {
        const double now = i / 10.0;
        if (paced.brain.decide(frame_of(i + 1, now, {player(1, 2, body(100, 100))})))
            decided.push_back(now);
    }
    // The due times step by 0.125 from the first frame: 0.125, 0.25, 0.375, 0.5, 0.625. Frame 0.1
    // is early, 0.2 to 0.5 each reach a due time, and 0.6 falls short of 0.625. Counting 0.125
    // from the last deciding frame instead would give 0, 0.2, 0.4, 0.6.
    EXPECT_EQ(decided, (std::vector<double>{0.0, 0.2, 0.3, 0.4, 0.5}));
    // A frame long after the schedule decides and restarts the cadence from itself.
    EXPECT_TRUE(paced.brain.decide(frame_of(20, 5.0, {player(1, 2, body(100, 100))})));
    // Restarted at 5.0, the next decision is due at 5.125, so 5.1 is refused. Had the old schedule
    // gone on from 0.625, a backlog of due times would let this frame through.
    EXPECT_FALSE(paced.brain.decide(frame_of(21, 5.1, {player(1, 2, body(100, 100))})));
}

// A live grenade of blast radius 4 that far east of the observer.
std::function<void(PerceptionFrame&)> grenade_at(double distance) {
    // Captures the distance by value because the returned function outlives this call. It reads
    // players[0], so the frame must already hold its observer when the setup runs.
    return [distance](PerceptionFrame& f) {
        EntitySnapshot e;
        e.hazardous = true;
        e.blast_radius = 4.0;
        e.position = f.players[0].position;
        e.position.x += distance;
        f.entities.push_back(e);
    };
}

// A hit that long ago from a player the observer cannot see.
std::function<void(PerceptionFrame&)> hit_ago(double seconds) {
    // The hit is dated back from the frame's own time, so the age holds for whatever frame it is
    // applied to. Player 9 is not added to the frame; the stored source position is the one trace
    // of the shooter.
    return [seconds](PerceptionFrame& f) {
        f.players[0].last_damage_at = f.created_at - seconds;
        f.players[0].last_damage_source_id = 9;
        f.players[0].last_damage_source_position = body(60, 100);
    };
}

TEST(LegacyBrainLadder, PicksTheFirstAnsweringReaction) {
    struct Case {
        const char* name;
        std::function<void(PerceptionFrame&)> setup;
        // The expected debug_role. An empty string stands for the patrol, whose intents carry no
        // role, and "-" means that no intent may come back at all, in which case the priority is
        // not looked at.
        std::string role;
        BotIntentPriority priority;
    };
    // The rows come in pairs around inclusive limits: a grenade of blast radius 4 is fled at 6 but
    // not at 6.1, and a hit is answered at 2.0 s but not at 2.1 s. The enemy behind shows that
    // standing in the frame is not enough; the bot must see it or have a contact.
    const std::vector<Case> cases = {
        {"nothing around: patrol", [](PerceptionFrame&) {}, "", BotIntentPriority::ROUTINE},
        {"enemy ahead: engage",
         [](PerceptionFrame& f) { f.players.push_back(player(2, 3, body(130, 100))); },
         "combat_engage", BotIntentPriority::COMBAT},
        {"enemy behind, no contact: unseen",
         [](PerceptionFrame& f) { f.players.push_back(player(2, 3, body(70, 100))); }, "",
         BotIntentPriority::ROUTINE},
        {"grenade 6 away", grenade_at(6.0), "explosive_hazard_escape", BotIntentPriority::SURVIVAL},
        {"grenade 6.1 away", grenade_at(6.1), "", BotIntentPriority::ROUTINE},
        {"hit 2.0 s ago by an unseen enemy", hit_ago(2.0), "damage_reaction",
         BotIntentPriority::COMBAT},
        {"hit 2.1 s ago", hit_ago(2.1), "", BotIntentPriority::ROUTINE},
        {"an enemy base far off: the mode's objective",
         [](PerceptionFrame& f) {
             ObjectiveSnapshot anchor;
             anchor.kind = "team_anchor";
             // The observer is on team 2, so an anchor of team 3 is an enemy base. At 300 cells
             // away with no enemy in the frame, nothing higher on the ladder answers first.
             anchor.team = 3;
             anchor.position = body(400, 100);
             f.objectives.push_back(anchor);
         },
         "team_assault_enemy_side", BotIntentPriority::ROUTINE},
        {"empty clip", [](PerceptionFrame& f) { f.players[0].ammo_clip = 0; }, "maintenance_reload",
         BotIntentPriority::ROUTINE},
        {"dead observer", [](PerceptionFrame& f) { f.players[0].alive = false; }, "-", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, since contacts, cooldowns and routes are kept per bot and the
        // rows reuse the same player id and frame time.
        Rig fresh(flat_world());
        PerceptionFrame frame = frame_of(1, 10.0, {player(1, 2, body(100, 100))});
        c.setup(frame);
        const auto intent = fresh.brain.decide(frame);
        if (c.role == "-") {
            EXPECT_FALSE(intent);
            continue;
        }
        // The fatal form of the check, because the lines below dereference the optional.
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->debug_role, c.role);
        EXPECT_EQ(intent->priority, c.priority);
    }
}

TEST_F(LegacyBrain, IntentsLiveFourTenthsOfASecondFromTheirMaking) {
    // The worker's clock runs one second ahead of the frame made at 10.0. The later of the two
    // times is the making time, so the lifetime ends at 11.0 + 0.4; counted from the frame it
    // would end at 10.4 and the intent would be stale on arrival.
    rig.clock = 11.0;
    const auto intent = brain.decide(frame_of(4, 10.0, {player(1, 2, body(100, 100))}));
    ASSERT_TRUE(intent);
    EXPECT_DOUBLE_EQ(intent->created_at, 11.0);
    EXPECT_DOUBLE_EQ(intent->expires_at, 11.4);
    EXPECT_EQ(intent->frame_id, 4);
    EXPECT_EQ(intent->life_id, -1);
    // A patrol carries the observer's weapon; a reload keeps its own tool.
    EXPECT_EQ(intent->tool_id, retail::RIFLE_TOOL);
    // A frame made later than the worker's clock: the frame's time counts.
    rig.clock = 0.0;
    const auto later = brain.decide(frame_of(5, 20.0, {player(1, 2, body(100, 100))}));
    ASSERT_TRUE(later);
    EXPECT_DOUBLE_EQ(later->expires_at, 20.4);
}

TEST_F(LegacyBrain, EngageAimsAtTheNearerEnemyAndReportsItToTeammates) {
    // Enemy 3 is listed after enemy 2 but stands about 20 away against 40, so picking by list
    // order would fail. Player 4 is nearer still, but shares team 2 and must not become the
    // target.
    PerceptionFrame frame = frame_of(1, 10.0,
                                     {player(1, 2, body(100, 100)), player(2, 3, body(140, 100)),
                                      player(3, 3, body(120, 101)), player(4, 2, body(90, 100))});
    const auto intent = brain.decide(frame);
    ASSERT_TRUE(intent && intent->look);
    EXPECT_TRUE(intent->look->visible);
    EXPECT_EQ(intent->look->target_player_id, 3);
    ASSERT_EQ(brain._team_reports.size(), 1u);
    // Taken as a copy, so the values checked below stay put even if a later delivery changes the
    // brain's list.
    const _TeamReport report = brain._team_reports[0];
    EXPECT_EQ(report.target_id, 3);
    // The report reaches teammates after a delay of 0.4 to 1.0 s from the frame at 10.0. The tests
    // below therefore use the stored deliver_at rather than a fixed time.
    EXPECT_GE(report.deliver_at, 10.4);
    EXPECT_LE(report.deliver_at, 11.0);
    // The teammate behind gets the report as a contact once it is due, not before.
    _BrainState mate;
    brain._deliver_team_reports(frame.players[3], mate, report.deliver_at - 0.01);
    EXPECT_TRUE(mate.contacts.empty());
    brain._deliver_team_reports(frame.players[3], mate, report.deliver_at + 0.1);
    ASSERT_NE(mate.contacts.find(3), nullptr);
    // Delivery ran 0.1 s after the due time, yet the contact is dated with the due time itself.
    // Its age thus does not depend on when the teammate's next decision happens to fall.
    EXPECT_DOUBLE_EQ(mate.contacts.find(3)->seen_at, report.deliver_at);
    EXPECT_DOUBLE_EQ(mate.contacts.find(3)->uncertainty, 1.0);
    // The reporter never receives its own report.
    _BrainState self;
    brain._deliver_team_reports(frame.players[0], self, report.deliver_at + 0.1);
    EXPECT_TRUE(self.contacts.empty());
}

TEST_F(LegacyBrain, ATeleportWipesTheLifesRouteAndMemory) {
    _BrainState state;
    // The first call has no earlier position to compare with. It stores one and reports no
    // teleport.
    EXPECT_FALSE(brain._record_progress(state, body(100, 100), 1.0, 1));
    state.path_goal = body(150, 100);
    state.stuck_attempts = 2;
    state.contacts.put({5, 1, body(120, 100), {}, 1.0, 0.0});
    // A step of 15.9 cells still counts as movement and leaves the route alone. The next step,
    // from 115.9 to 131.9, is 16.0 and counts as a teleport; distance is taken from the last
    // recorded position, not from the start.
    EXPECT_FALSE(brain._record_progress(state, body(115.9, 100), 1.1, 1));
    EXPECT_TRUE(state.path_goal);
    EXPECT_TRUE(brain._record_progress(state, body(131.9, 100), 1.2, 1));
    // Route, contacts and stuck count are cleared together: each of them describes the place the
    // bot has just left, and a leftover goal would send it back there.
    EXPECT_FALSE(state.path_goal);
    EXPECT_TRUE(state.contacts.empty());
    EXPECT_EQ(state.stuck_attempts, 0);
    // A new life id is a teleport too.
    EXPECT_TRUE(brain._record_progress(state, body(131.9, 100), 1.3, 2));
}

TEST_F(LegacyBrain, RefusedConstructionBacksOffOncePerFeedbackFrame) {
    _BrainState state;
    PlayerSnapshot me = player(1, 2, body(100, 100));
    // The action frame identifies the feedback. Snapshots repeat the last action until a new one
    // happens, so the brain remembers the frame it has handled and skips it the next time.
    me.last_action_frame = 3;
    me.last_action_kind = "build_line";
    me.last_action_accepted = false;
    state.path_goal = body(150, 100);
    brain._consume_action_feedback(me, state, 20.0);
    EXPECT_EQ(state.stuck_attempts, 1);
    // One refusal pushes both the building and the breaching timer 2.5 s ahead, from 20.0 to 22.5,
    // and drops the route goal so that a new one is chosen.
    EXPECT_DOUBLE_EQ(state.next_fortify_build_at, 22.5);
    EXPECT_DOUBLE_EQ(state.next_breach_at, 22.5);
    EXPECT_FALSE(state.path_goal);
    // Same action frame 3, a tenth of a second later: counted again, a single refusal would raise
    // the stuck count on each decision.
    brain._consume_action_feedback(me, state, 20.1);
    EXPECT_EQ(state.stuck_attempts, 1);
    me.last_action_frame = 4;
    // The accepted flag is still false here, but a refused shot is no construction. It adds no
    // stuck attempt, while frame 4 is still noted as handled.
    me.last_action_kind = "fire";
    brain._consume_action_feedback(me, state, 21.0);
    EXPECT_EQ(state.stuck_attempts, 1);
    EXPECT_EQ(state.last_action_feedback_frame, 4);
}

// A one-column pit two cells deep in flat ground, optionally with a block above the head.
test::VxlWriter pit(bool ceiling) {
    test::VxlWriter writer = flat();
    // z grows downward, so GROUND + 2 is the pit's floor, two cells below the surface, and the
    // optional block at GROUND + 2 - 4 hangs above the rim.
    writer.fill_column(100, 100, GROUND + 2, 0xFF405060u);
    writer.remove(100, 100, GROUND);
    if (ceiling) writer.set(100, 100, GROUND + 2 - 4, 0xFF405060u);
    return writer;
}

TEST(LegacyBrainRecovery, APitBotBreaksTheCeilingThenJumpsThenBuildsUnderItself) {
    const auto world = loaded(pit(true));
    Rig rig(*world);
    PlayerSnapshot me = player(1, 2, body(100, 100, GROUND + 2));
    _BrainState state;
    state.last_path_direction = {1, 0, 0};
    // Puts the last progress a full second before the first attempt at 2.0, so the bot already
    // counts as stuck.
    state.last_progress_at = 1.0;
    // Captures me by reference and builds a new frame on each call, so the changes to grounded and
    // height further down reach both the frame and the snapshot passed beside it.
    auto attempt = [&](double now) {
        return rig.brain._stuck_recovery(frame_of(1, now, {me}), me, state, now);
    };
    // In mid-jump the ground under the body cannot be read: the attempt waits for the landing.
    me.grounded = false;
    EXPECT_FALSE(attempt(2.0));
    // Waiting in mid-air must not use up an attempt. The count decides which escape comes next, so
    // a raised count would skip the ceiling break expected below.
    EXPECT_EQ(state.stuck_attempts, 0);
    me.grounded = true;
    const auto first = attempt(2.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->debug_role, "hole_break_ceiling");
    EXPECT_EQ(first->action.kind, BotActionKind::MELEE);
    EXPECT_EQ(first->action.tool_id, retail::SPADE_TOOL);
    // A melee aims at the middle of the cell, hence the half added on each axis. The build at the
    // end of this test names its cell by whole coordinates instead.
    EXPECT_EQ(first->action.position, (Vector3{100.5, 100.5, GROUND + 2 - 4 + 0.5}));
    EXPECT_FALSE(attempt(2.3)) << "attempts are spaced";

    // The ceiling is gone: the second attempt jumps out, the third builds under the body.
    WorldDelta broken;
    broken.map_epoch = 1;
    broken.topology_version = 1;
    broken.changed_cells = {{100, 100, GROUND + 2 - 4, false, 0, 0.0}};
    rig.world.apply(broken);
    // 0.7 s after the first attempt is enough, where 0.3 s was not. The count has gone up in the
    // meantime, so with the ceiling open the next escape in line is used.
    const auto second = attempt(2.7);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->debug_role, "hole_two_block_jump");
    EXPECT_TRUE(second->movement.jump);
    EXPECT_EQ(second->movement.affordance, MovementAffordance::JUMP);
    const auto third = attempt(3.4);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->debug_role, "hole_jump_build_launch");
    ASSERT_TRUE(state.escape_build_cell);
    // The cell directly above the pit's floor at GROUND + 2, where the feet stand now. It can be
    // filled only after the body has left it, so it is kept in the state and the launch comes
    // first.
    EXPECT_EQ(*state.escape_build_cell, (VoxelCoordinate{100, 100, GROUND + 1}));
    // Just off the ground the feet are still in the cell, which the server would refuse: the
    // bot keeps jumping. Once the jump has lifted them above it, the pending cell is placed.
    me.grounded = false;
    me.position.z -= 0.7;
    // At 3.45 the attempt spacing since 3.4 has not passed, yet an intent comes back: a pending
    // cell is followed up on each decision, or the short time in the air would be missed.
    const auto rising = attempt(3.45);
    ASSERT_TRUE(rising);
    EXPECT_EQ(rising->debug_role, "hole_jump_build_launch");
    EXPECT_EQ(rising->action.kind, BotActionKind::NONE);
    ASSERT_TRUE(state.escape_build_cell);
    // The lift is now 0.8 in total. The limit lies between this and the 0.7 tried above.
    me.position.z -= 0.1;
    const auto place = attempt(3.5);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->debug_role, "hole_jump_build_place");
    EXPECT_EQ(place->action.kind, BotActionKind::BUILD);
    EXPECT_EQ(place->action.position, (Vector3{100, 100, GROUND + 1}));
    // Cleared with the placing, so the same cell is not ordered again on the next decision.
    EXPECT_FALSE(state.escape_build_cell);
}

TEST(LegacyBrainRecovery, DetoursTakeASideByBotIdAndFailureCount) {
    Rig rig(flat_world());
    struct Case {
        int bot;
        double side;  // sign of the detour's sideways part (facing +x)
    };
    // Facing +x, the odd bot 7 turns toward +y and the even bot 6 toward -y, so two bots stuck at
    // the same spot do not both pick the same way round.
    for (const Case c : {Case{7, 1.0}, Case{6, -1.0}}) {
        SCOPED_TRACE(c.bot);
        PlayerSnapshot me = player(c.bot, 2, body(100, 100));
        _BrainState state;
        const auto first =
            rig.brain._begin_route_escape(frame_of(1, 5.0, {me}), me, state, 5.0, {1, 0, 0});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->debug_role, "stuck_route_retreat");
        EXPECT_EQ(std::signbit(first->movement.direction.y), c.side < 0);
        EXPECT_GT(first->movement.direction.x, 0.0);
        ASSERT_TRUE(state.route_escape_goal);
        // The goal lies 3 cells off. The tolerance covers the rounding from scaling a slanted
        // direction.
        EXPECT_NEAR(planar_distance(*state.route_escape_goal, me.position), 3.0, 1e-9);
        const auto second =
            rig.brain._begin_route_escape(frame_of(2, 6.0, {me}), me, state, 6.0, {1, 0, 0});
        ASSERT_TRUE(second);
        // The first call raised the failure count to 1, which turns the side over. With the id
        // alone deciding, the bot would walk into the same obstacle again.
        EXPECT_NE(std::signbit(second->movement.direction.y), c.side < 0) << "the side flips";
        EXPECT_EQ(state.route_escape_failures, 2);
    }
}

TEST(LegacyBrainRecovery, ADetourThatStallsHandsOverToTheNextAtOnce) {
    Rig rig(flat_world());
    PlayerSnapshot me = player(3, 2, body(100, 100));
    _BrainState state;
    // The detour could run until 10.0, but the last progress was at its start, so at 6.0 it has
    // stalled for a second and is ended early.
    state.route_escape_goal = body(110, 100);
    state.route_escape_until = 10.0;
    state.route_escape_started_at = 5.0;
    state.last_progress_at = 5.0;
    EXPECT_FALSE(rig.brain._active_route_escape(frame_of(1, 6.0, {me}), me, state, 6.0));
    EXPECT_FALSE(state.route_escape_goal);
    // The count goes from 0 to 3 in one call and the recovery timer is left open, so the next
    // escape can start on this same decision instead of after the usual spacing.
    EXPECT_EQ(state.stuck_attempts, 3);
    EXPECT_DOUBLE_EQ(state.next_stuck_recovery_at, 0.0);
    // A reached detour just ends.
    _BrainState reached;
    reached.route_escape_goal = me.position;
    reached.route_escape_until = 10.0;
    EXPECT_FALSE(rig.brain._active_route_escape(frame_of(1, 6.0, {me}), me, reached, 6.0));
    EXPECT_EQ(reached.stuck_attempts, 0);
}

TEST(LegacyBrainFortify, ATeamFortifiesItsAnchorWithRingWalls) {
    Rig rig(flat_world());
    PerceptionFrame frame = frame_of(1, 10.0, {player(1, 2, body(200, 200))});
    ObjectiveSnapshot anchor;
    anchor.kind = "team_anchor";
    anchor.team = 2;
    anchor.position = body(200, 200);
    frame.objectives.push_back(anchor);
    frame.mode_phase = "playing";
    const auto site = rig.brain._fortify_site(frame, frame.players[0], 10.0);
    ASSERT_TRUE(site);
    // The site's x is a whole cell coordinate, while z is already the height of a standing body's
    // position, 2.25 above the ground's top.
    EXPECT_EQ(std::fmod(site->x, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(site->z, GROUND - 2.25);
    // A team without an anchor never fortifies.
    PerceptionFrame other = frame;
    other.players[0].team = 3;
    EXPECT_FALSE(rig.brain._fortify_site(other, other.players[0], 10.0));

    // On station with enough blocks, one block goes on the nearest open approach's wall.
    PlayerSnapshot& me = frame.players[0];
    // The half cell moves the bot to the middle of the site's column, because the site itself
    // names the column by its corner.
    me.position = {site->x + 0.5, site->y + 0.5, site->z};
    _BrainState state;
    const auto build = rig.brain._fortify_build_intent(frame, me, state, *site, 10.0);
    ASSERT_TRUE(build);
    EXPECT_EQ(build->debug_role, "fortify_build");
    EXPECT_EQ(build->action.kind, BotActionKind::BUILD);
    ASSERT_TRUE(build->action.position);
    const Vector3 cell = *build->action.position;
    // z grows downward, so GROUND - 1 is the cell resting on the ground: a wall starts with its
    // lowest course.
    EXPECT_DOUBLE_EQ(cell.z, GROUND - 1);
    // The larger of the two axis offsets is 3, so the cell lies on a square ring around the site
    // and leaves the bot room inside its own walls.
    EXPECT_EQ(std::max(std::abs(cell.x - site->x), std::abs(cell.y - site->y)), 3.0);
    // Each block sets a pause of at least 0.6 s. The try at 10.5 on the next line is therefore
    // refused, wherever in its range the pause fell.
    EXPECT_GE(state.next_fortify_build_at, 10.6);
    EXPECT_FALSE(rig.brain._fortify_build_intent(frame, me, state, *site, 10.5)) << "cooldown";
    // With exactly 8 blocks nothing is built; the hold watches an approach.
    me.blocks = 8;
    // A new state without a cooldown, so the block count alone can be the reason for the refusal.
    // me refers into the frame, so the frame shows the 8 blocks as well.
    _BrainState poor;
    EXPECT_FALSE(rig.brain._fortify_build_intent(frame, me, poor, *site, 12.0));
    EXPECT_EQ(rig.brain._fortify_hold_intent(frame, me, *site, 12.0).debug_role, "fortify_hold");
}

// The server refuses a block that overlaps a living body: a mate's or an enemy's body that
// reaches into a column holds it, wherever its centre stands; a dead one does not.
TEST(LegacyBrainFortify, AColumnALivingBodyReachesIntoIsNotBuilt) {
    const PerceptionFrame frame = frame_of(1, 10.0, {player(1, 2, body(200, 200))});
    struct Case {
        double x, y;
        bool held;
    };
    // Column (201, 200); the body's radius is 0.45.
    for (const int team : {2, 3}) {
        // The column spans x 201 to 202 and y 200 to 201. A body at x 200.6 reaches to 201.05 and
        // holds it; at 200.5 it reaches only 200.95 and does not. From the far side 202.4 - 0.45 =
        // 201.95 is inside and 202.5 - 0.45 = 202.05 is out.
        for (const Case& c :
             {Case{201.5, 200.5, true}, Case{200.6, 200.5, true}, Case{202.4, 200.5, true},
              Case{201.5, 199.6, true}, Case{200.5, 200.5, false}, Case{202.5, 200.5, false},
              Case{201.5, 201.5, false}}) {
            PerceptionFrame f = frame;
            f.players.push_back(player(2, team, {c.x, c.y, GROUND - 2.25}));
            EXPECT_EQ(BotBrain::_column_occupied(f, 201, 200), c.held)
                << "team " << team << " at " << c.x << " " << c.y;
            // The position stays the same, so the body's death alone frees the column.
            f.players.back().alive = false;
            EXPECT_FALSE(BotBrain::_column_occupied(f, 201, 200));
        }
    }
}

TEST(LegacyBrainFortify, WallSegmentsAndTheDoorRule) {
    // The angle points from the centre toward the approach, here between +x and +y. The three
    // cells run across that line, from (103, 101) to (101, 103), so they block the way in rather
    // than lie along it.
    const auto cells = BotBrain::_wall_segment_cells(100, 100, std::numbers::pi / 4.0);
    EXPECT_EQ(cells, (std::vector<std::pair<int, int>>{{103, 101}, {102, 102}, {101, 103}}));
    const std::vector<double> open{0.0, 1.0, 2.0};
    // With the door rule on, the last open approach is left out so the defenders keep a way
    // through. A single open approach is that door, so nothing may be sealed then; with the rule
    // off the whole list comes back.
    EXPECT_EQ(BotBrain::_sealable_approaches(open, true), (std::vector<double>{0.0, 1.0}));
    EXPECT_TRUE(BotBrain::_sealable_approaches({1.0}, true).empty());
    EXPECT_EQ(BotBrain::_sealable_approaches(open, false), open);
}

// Eight bots of two teams on the flat fixture, stepped by hand for a simulated minute.
nlohmann::ordered_json soak(std::int64_t seed) {
    // The seed and the rate of 8 decisions a second go to the brain. One brain serves the eight
    // bots, so their team reports and per-bot state meet in it as in a live match.
    Rig rig(flat_world(), seed, 8.0);
    BotSoakMonitor monitor;
    std::vector<PlayerSnapshot> players;
    for (int id = 0; id < 8; ++id)
        players.push_back(player(id, 2 + id % 2, body(180 + 10 * id, 200 + 7 * (id % 3)),
                                 {id % 2 ? -1.0 : 1.0, 0, 0}));
    std::int64_t frame_id = 0;
    for (int step = 0; step < 600; ++step) {
        const double now = 1.0 + step * 0.1;
        // Bots are moved in place while the loop runs, so a later bot's frame already shows the
        // new positions of the earlier ones. The order is fixed, which the comparison of two runs
        // relies on.
        for (auto& self : players) {
            PerceptionFrame frame = frame_of(++frame_id, now, players, self.player_id);
            const auto intent = rig.brain.decide(frame);
            // Frames come every 0.1 s and decisions every 0.125 s, so some frames give no intent.
            // The bot then stands still for that step and the monitor gets no sample.
            if (!intent) continue;
            // Observed before the step is taken, so the monitor sees the intent together with the
            // position it was decided from.
            monitor.observe(now, self, *intent, players);
            // A crude body: walk a tenth of a second along the intent.
            self.position.x =
                std::clamp(self.position.x + intent->movement.direction.x * 0.4, 20.0, 490.0);
            self.position.y =
                std::clamp(self.position.y + intent->movement.direction.y * 0.4, 20.0, 490.0);
            // The eye has to follow the body, or later frames would judge sight from where the bot
            // once stood.
            self.eye = {self.position.x, self.position.y, self.position.z - 0.9};
        }
    }
    return monitor.summary();
}

// A pillar three cells high in column (101, 100): the upper body cell ahead of a bot standing at
// (100, 100) and facing +x.
constexpr Vector3 EAST{1, 0, 0};
const WorkerVoxelWorld& pillar_world() {
    // Loaded on the first call and shared by the tests below, which is why it is handed out as
    // const. The rigs take a mutable world, so those tests cast the const away and must not apply
    // changes to it.
    static const auto world =
        loaded(heights([](int x, int y) { return x == 101 && y == 100 ? GROUND - 3 : GROUND; }));
    return *world;
}
// The middle of the pillar's second cell from the top. The pillar fills GROUND - 3 to GROUND - 1,
// so this one has a solid cell above and below it.
const Vector3 PILLAR_CELL{101.5, 100.5, GROUND - 2 + 0.5};

TEST(LegacyBrainActions, AMinersDynamiteWaitsTwoSecondsOnItsContactAndLongerAfterAPlacement) {
    struct Case {
        const char* name;
        double seen_ago;
        std::optional<Vector3> teammate;
        bool placed;
        double next;  // seconds from now to `next_dynamite_at`; 0: untouched
    };
    // An early contact leaves the timer alone, so the bot can place as soon as the 2 s are up. A
    // teammate near the charge costs a shorter wait of 2.5 s, and a placed charge the full 15 s.
    // Distances count from the charge: body(101, 109) is 9 away from column (101, 100).
    const Case cases[] = {
        {"seen 1.9 s ago", 1.9, std::nullopt, false, 0.0},
        {"seen 2.0 s ago", 2.0, std::nullopt, true, 15.0},
        {"a teammate 9 from the charge", 2.0, body(101, 109), false, 2.5},
        {"a teammate 12 from the charge", 2.0, body(101, 112), true, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(const_cast<WorkerVoxelWorld&>(pillar_world()));
        PlayerSnapshot miner = player(1, 2, body(100, 100));
        miner.class_id = retail::CLASS::MINER;
        miner.loadout = {retail::PICKAXE_TOOL, retail::DYNAMITE_TOOL, retail::RIFLE_TOOL};
        std::vector<PlayerSnapshot> players{miner};
        if (c.teammate) players.push_back(player(2, 2, *c.teammate));
        const double now = 30.0;
        LastSeenContact contact;
        // Player 9 is not in the frame: the charge is laid on a remembered contact, not on an
        // enemy in view.
        contact.player_id = 9;
        contact.seen_at = now - c.seen_ago;
        _BrainState state;
        const auto intent = rig.brain._miner_demolition(frame_of(1, now, players), miner, state,
                                                        contact, now, EAST);
        EXPECT_EQ(intent.has_value(), c.placed);
        EXPECT_DOUBLE_EQ(state.next_dynamite_at, c.next > 0.0 ? now + c.next : 0.0);
        if (!intent) continue;
        EXPECT_EQ(intent->debug_role, "miner_demolition");
        EXPECT_EQ(intent->action.kind, BotActionKind::DEPLOY);
        EXPECT_EQ(intent->action.tool_id, retail::DYNAMITE_TOOL);
        EXPECT_EQ(intent->action.position, PILLAR_CELL);
        // Placing also makes the charge's own cell the point to keep away from for the next 8 s,
        // so the miner does not stay beside it.
        EXPECT_EQ(state.retreat_from, PILLAR_CELL);
        EXPECT_DOUBLE_EQ(state.retreat_until, now + 8.0);
        // Within the 15 s the next wall gets no charge.
        EXPECT_FALSE(rig.brain._miner_demolition(frame_of(2, now + 14.9, players), miner, state,
                                                 contact, now + 14.9, EAST));
    }
}

TEST(LegacyBrainActions, BothBreachesAndMineDiggingShareOneSwingCooldown) {
    struct Case {
        const char* name;
        int class_id;
        int melee;
        double cooldown;
        const char* role;
    };
    // The class sets both the pause and the reported role: a miner with a pickaxe swings again
    // after 0.55 s, a zombie with its hand after 0.4 s.
    const Case cases[] = {
        {"a miner", retail::CLASS::MINER, retail::PICKAXE_TOOL, 0.55, "proactive_breach"},
        {"a zombie", retail::CLASS::ZOMBIE, retail::ZOMBIEHAND_TOOL, 0.4, "zombie_fast_breach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(const_cast<WorkerVoxelWorld&>(pillar_world()));
        PlayerSnapshot bot = player(1, 2, body(100, 100));
        bot.class_id = c.class_id;
        bot.loadout = {c.melee, retail::BLOCK_TOOL};
        const auto frame = [&](double now) { return frame_of(1, now, {bot}); };
        _BrainState state;
        const auto first = rig.brain._proactive_breach(frame(10.0), bot, state, 10.0, EAST);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->debug_role, c.role);
        EXPECT_EQ(first->action.kind, BotActionKind::MELEE);
        EXPECT_EQ(first->action.tool_id, c.melee);
        EXPECT_EQ(first->action.position, PILLAR_CELL);
        EXPECT_DOUBLE_EQ(state.next_breach_at, 10.0 + c.cooldown);
        // Just short of the pause, for example 10.35 for the zombie, whose next swing is due at
        // 10.4.
        const double early = 10.0 + c.cooldown - 0.05;
        EXPECT_FALSE(rig.brain._proactive_breach(frame(early), bot, state, early, EAST));
        // The other breach and the Diamond Mine digging wait on the same clock.
        const Vector3 objective = body(103, 100);
        EXPECT_FALSE(rig.brain._zombie_hunt_breach(frame(early), bot, state, objective, early));
        EXPECT_FALSE(rig.brain._diamond_mine_intent(frame(early), bot, state, early));
        // The same sum as the one stored, so the try falls exactly on the limit, which counts as
        // due.
        const double due = 10.0 + c.cooldown;
        EXPECT_TRUE(rig.brain._proactive_breach(frame(due), bot, state, due, EAST));
        if (c.class_id == retail::CLASS::ZOMBIE) {
            // The hunt breach strikes the first solid cell toward its objective and sets 0.4 s.
            state.next_breach_at = 0.0;
            const auto hunt =
                rig.brain._zombie_hunt_breach(frame(20.0), bot, state, objective, 20.0);
            ASSERT_TRUE(hunt);
            EXPECT_EQ(hunt->debug_role, "zombie_hunt_breach");
            // The pillar's top cell: the line from the eye meets it first.
            EXPECT_EQ(hunt->action.position, (Vector3{101.5, 100.5, GROUND - 3 + 0.5}));
            EXPECT_DOUBLE_EQ(state.next_breach_at, 20.4);
            // Checked the other way round: the hunt breach at 20.0 holds back the proactive one
            // until 20.4. Separate timers would let a bot swing twice as often by switching
            // between them.
            EXPECT_FALSE(rig.brain._proactive_breach(frame(20.3), bot, state, 20.3, EAST));
        }
    }
}

TEST(LegacyBrainActions, DiamondDiggingTakesTheRingFromItsPhaseAndSkipsOpenCells) {
    // Phase (id + floor(2 now)) & 7: bot 1 at now 9.5 starts at entry 4, (-2, 0). From a
    // standing eye the ring's cells two across and one along, such as (-2, -1), lie beyond the
    // swing's reach on flat ground, so the search passes over them too.
    struct Case {
        const char* name;
        std::function<int(int, int)> top;
        std::array<int, 2> column;
    };
    // The start is (1 + 19) & 7 = 4, as floor(2 * 9.5) is 19. A column whose top is GROUND + 1 has
    // nothing solid at ground level, so the search moves on through the ring and wraps past its
    // end to entry 0. The last row blocks the swing toward (98, 100) with a raised neighbour
    // instead of a gap.
    const Case cases[] = {
        {"every ring cell solid", [](int, int) { return GROUND; }, {98, 100}},
        {"the phase's cell open: the next in reach, (0, -2)",
         [](int x, int y) { return x == 98 && y == 100 ? GROUND + 1 : GROUND; },
         {100, 98}},
        {"two open: round to the first entry, (2, 0)",
         [](int x, int y) {
             return (x == 98 && y == 100) || (x == 100 && y == 98) ? GROUND + 1 : GROUND;
         },
         {102, 100}},
        {"a step beside the bot meets the swing first: never the columns next to it",
         [](int x, int y) { return x == 99 && y == 100 ? GROUND - 1 : GROUND; },
         {100, 98}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto world = loaded(heights(c.top));
        Rig rig(*world);
        PlayerSnapshot digger = player(1, 2, body(100, 100));
        _BrainState state;
        const auto intent =
            rig.brain._diamond_mine_intent(frame_of(1, 9.5, {digger}), digger, state, 9.5);
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->debug_role, "diamond_mine_blocks");
        EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
        ASSERT_TRUE(intent->action.position);
        EXPECT_EQ(std::floor(intent->action.position->x), c.column[0]);
        EXPECT_EQ(std::floor(intent->action.position->y), c.column[1]);
        EXPECT_EQ(std::floor(intent->action.position->z), GROUND);
        // Digging sets the shared swing timer too, here by at least 0.35 s from 9.5.
        EXPECT_GE(state.next_breach_at, 9.85);
    }
}

TEST(LegacyBrainActions, ATraversalPrefabReachesAheadByItsKindAndWaitsFourSeconds) {
    // The brain asks these two functions for a prefab's block count and whether it suits the bot,
    // so the block limit checked below comes from the real policy table.
    BrainServices services{bot_prefab_block_count, bot_prefab_is_suitable};
    struct Case {
        const char* role;
        double reach;
        MovementAffordance affordance;
    };
    const Case cases[] = {
        {"single_gap_prefab_bridge", 4.0, MovementAffordance::BUILD_BRIDGE},
        {"hole_prefab_climb", 2.5, MovementAffordance::BUILD_STEP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        BotBrain brain(
            flat_world(), 0, 0.0, 24.0, [] { return 0.0; }, services);
        brain.reset_for_map(1);
        PlayerSnapshot bot = player(1, 2, body(100, 100));
        bot.loadout.push_back(retail::PREFAB_TOOL);
        const std::string prefab = "prefab_small_platform";  // 6 blocks
        const auto frame = [&](double now) { return frame_of(1, now, {bot}); };
        _BrainState state;
        const auto placed =
            brain._traversal_prefab_intent(frame(5.0), bot, state, 5.0, EAST, prefab, c.role);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->action.kind, BotActionKind::PLACE_PREFAB);
        EXPECT_EQ(placed->action.argument, prefab);
        ASSERT_TRUE(placed->action.position);
        // The prefab is placed straight ahead along the given direction, 4 cells for a bridge that
        // has to span a gap and 2.5 for a step to climb, so y stays unchanged.
        EXPECT_DOUBLE_EQ(placed->action.position->x, bot.position.x + c.reach);
        EXPECT_DOUBLE_EQ(placed->action.position->y, bot.position.y);
        EXPECT_EQ(placed->movement.affordance, c.affordance);
        EXPECT_EQ(placed->debug_role, c.role);
        // 5.0 + 4. The try at 8.9 is refused and the one at exactly 9.0 goes through, with the
        // limit itself counting as due.
        EXPECT_DOUBLE_EQ(state.next_traversal_prefab_at, 9.0);
        EXPECT_FALSE(
            brain._traversal_prefab_intent(frame(8.9), bot, state, 8.9, EAST, prefab, c.role));
        EXPECT_TRUE(
            brain._traversal_prefab_intent(frame(9.0), bot, state, 9.0, EAST, prefab, c.role));
        // Fewer blocks than the prefab takes, or a name outside the table: nothing.
        state.next_traversal_prefab_at = 0.0;
        PlayerSnapshot poor = bot;
        // One less than the 6 blocks the prefab takes. The timer is open at 20.0, so the shortage
        // alone explains the refusal.
        poor.blocks = 5;
        EXPECT_FALSE(brain._traversal_prefab_intent(frame_of(1, 20.0, {poor}), poor, state, 20.0,
                                                    EAST, prefab, c.role));
        EXPECT_FALSE(brain._traversal_prefab_intent(frame(20.0), bot, state, 20.0, EAST,
                                                    std::string("prefab_unknown"), c.role));
    }
}

TEST(LegacyBrainActions, AClassWorldActionDeploysItsToolOnceInFifteenSeconds) {
    Rig rig(flat_world());
    PlayerSnapshot scout = player(2, 2, body(100, 100));
    scout.class_id = retail::CLASS::SCOUT;
    scout.loadout = {retail::RIFLE_TOOL, retail::LANDMINE_TOOL, retail::RADAR_STATION_TOOL};
    BotProfile profile;
    // The state is passed in by the caller so that consecutive calls share one schedule, while the
    // list of owned devices applies to a single frame.
    const auto act = [&](_BrainState& state, double now, std::vector<EntitySnapshot> owned = {}) {
        PerceptionFrame f = frame_of(1, now, {scout});
        f.entities = std::move(owned);
        return rig.brain._class_world_action(f, scout, state, profile, now, "vip_defend_base");
    };
    _BrainState state;
    EXPECT_FALSE(act(state, 10.0)) << "the first call only schedules";
    // The first delay is drawn from 0.8 to 2.5 s. The test reads the drawn time from the state and
    // tries just before it and exactly on it, which works for whichever value came up.
    EXPECT_GE(state.next_world_action_at, 10.8);
    EXPECT_LE(state.next_world_action_at, 12.5);
    EXPECT_FALSE(act(state, state.next_world_action_at - 0.01));
    const double due = state.next_world_action_at;
    const auto deploy = act(state, due);
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->action.kind, BotActionKind::DEPLOY);
    // Player 2 of two deployables, landmine and radar: the landmine (2 mod 2 = 0).
    EXPECT_EQ(deploy->action.tool_id, retail::LANDMINE_TOOL);
    ASSERT_TRUE(deploy->action.position);
    // 1.5 cells ahead and 2.0 lower. A standing body's position is 2.25 above the ground, so the
    // device ends up a quarter cell above the surface in front of the bot.
    EXPECT_EQ(*deploy->action.position,
              (Vector3{scout.position.x + 1.5, scout.position.y, scout.position.z + 2.0}));
    EXPECT_GE(state.next_world_action_at, due + 6.0);
    EXPECT_LE(state.next_world_action_at, due + 14.0);
    // The same tool again within 15 s: nothing, however the schedule falls.
    state.next_world_action_at = due + 14.9;
    // The line above moves the schedule by hand to 14.9 s after the deployment, so the schedule is
    // open and the tool's own 15 s pause is what refuses.
    EXPECT_FALSE(act(state, due + 14.9));
    // Past it, a living device of its own still holds the next one back.
    EntitySnapshot mine;
    mine.entity_id = 70;
    mine.owner_id = scout.player_id;
    // Set again before each try, because the call before may have moved the schedule on.
    state.next_world_action_at = due + 15.0;
    EXPECT_FALSE(act(state, due + 15.0, {mine}));
    state.next_world_action_at = due + 15.0;
    // Same time as the refused try, but without the owned device in the frame: the difference in
    // outcome comes from that device alone.
    EXPECT_TRUE(act(state, due + 15.0));
}

// The decision behind the live scout row: a scout with nothing else to do (no enemy, no
// objective, no want) reaches its class world action from its patrol and puts its device down.
TEST(LegacyBrainActions, AScoutOnItsPatrolPutsDownItsDevice) {
    Rig rig(flat_world(), 31);
    PlayerSnapshot scout = player(2, 2, body(100, 100));
    scout.class_id = retail::CLASS::SCOUT;
    scout.loadout = {retail::RIFLE_TOOL, retail::LANDMINE_TOOL, retail::RADAR_STATION_TOOL};
    std::set<std::string> roles;
    std::optional<BotIntent> deploy;
    // Ten decisions a second for two minutes: the first look schedules the action 2-6 s off,
    // each try after it waits 18-35 s.
    for (int i = 0; i < 1200 && !deploy; ++i) {
        const double now = 10.0 + 0.1 * i;
        // The clock moves along with the frames, since an intent's making time is the later of the
        // two.
        rig.clock = now;
        auto intent = rig.brain.decide(frame_of(i + 1, now, {scout}));
        // The rig is built without a decision rate here, and each frame has to give an intent, so
        // no frame is lost to pacing.
        ASSERT_TRUE(intent) << "at " << now;
        if (intent->action.kind == BotActionKind::DEPLOY)
            deploy = std::move(intent);
        else
            roles.insert(intent->debug_role);
    }
    ASSERT_TRUE(deploy);
    EXPECT_TRUE(deploy->action.tool_id == retail::LANDMINE_TOOL ||
                deploy->action.tool_id == retail::RADAR_STATION_TOOL);
    // The set must hold exactly the empty role. That also proves at least one patrol decision came
    // first: a device put down on the first frame would leave the set empty.
    EXPECT_EQ(roles, (std::set<std::string>{""})) << "only the patrol came before it";
}

TEST(LegacyBrainActions, ACrateWithin160IsFetchedAndGivenUpAfterThreeSecondsWithoutProgress) {
    Rig rig(flat_world());
    PlayerSnapshot hurt = player(1, 2, body(100, 100));
    hurt.health = 40;
    // Places the crate relative to where the bot stands at the time of the call. Once built, the
    // crate stays put while the bot moves.
    const auto crate = [&](int id, double dx) {
        EntitySnapshot e;
        e.entity_id = id;
        e.entity_type = retail::HEALTH_CRATE;
        e.position = {hurt.position.x + dx, hurt.position.y, hurt.position.z};
        return e;
    };
    const auto goal = [&](_BrainState& state, double now, std::vector<EntitySnapshot> crates) {
        PerceptionFrame f = frame_of(1, now, {hurt});
        f.entities = std::move(crates);
        return rig.brain._resource_goal(f, hurt, &state, now);
    };
    _BrainState state;
    // The limit includes 160 itself: 160.1 gives nothing and 160.0 on the next line is chosen.
    EXPECT_FALSE(goal(state, 1.0, {crate(5, 160.1)})) << "beyond 160";
    const auto far = goal(state, 1.0, {crate(5, 160.0)});
    ASSERT_TRUE(far);
    EXPECT_DOUBLE_EQ(far->x, hurt.position.x + 160.0);
    // The nearer of two; kept for 3 s, then given up for the other.
    state = {};
    const std::vector<EntitySnapshot> two{crate(5, 40.0), crate(6, 20.0)};
    // Crate 6 is second in the list but nearer, so distance decides. This call also starts the
    // pursuit that the 3 s below are counted from.
    EXPECT_DOUBLE_EQ(goal(state, 10.0, two)->x, hurt.position.x + 20.0);
    EXPECT_DOUBLE_EQ(goal(state, 12.9, two)->x, hurt.position.x + 20.0);
    // The bot has not moved since 10.0, so at 13.0 the pursuit has gone 3 s without progress.
    // Crate 6 goes on the ignored list and the farther crate 5 takes over in the same call, rather
    // than crate 6 being picked again as the nearest.
    EXPECT_DOUBLE_EQ(goal(state, 13.0, two)->x, hurt.position.x + 40.0);
    EXPECT_EQ(state.ignored_resources.size(), 1u);
    // A crate the bot keeps closing on stays chosen however long the walk: 100 cells at 6 a
    // second.
    state = {};
    // Built before the walk starts; made anew inside the loop, the crate would move along with the
    // bot and never come closer.
    const std::vector<EntitySnapshot> one{crate(7, 100.0)};
    const Vector3 start = hurt.position;
    // 160 steps of 0.6 take the bot 96 cells in 16 s, far longer than the 3 s limit, so the limit
    // has to restart as the bot closes in.
    for (int tenth = 0; tenth <= 160; ++tenth) {
        hurt.position.x = start.x + 0.6 * tenth;
        const auto chosen = goal(state, 20.0 + 0.1 * tenth, one);
        ASSERT_TRUE(chosen) << "given up after " << 0.1 * tenth << " s";
    }
    EXPECT_TRUE(state.ignored_resources.empty());
    // Held up on the way, it gives the crate up 3 s after its last cell of progress.
    EXPECT_TRUE(goal(state, 38.9, one));
    // The walk's last step was at 36.0, so 38.9 is still within the 3 s and 39.0 is not. With a
    // single crate in the frame there is nothing to fall back on.
    EXPECT_FALSE(goal(state, 39.0, one));
    hurt.position = start;
    // Healthy again: nothing wanted, and the pursuit is cleared.
    hurt.health = 100;
    EXPECT_FALSE(goal(state, 14.0, two));
    // The target is cleared along with the want; if it stayed, a later injury would resume the old
    // pursuit with its old start time.
    EXPECT_FALSE(state.resource_target);
}

TEST(LegacyBrainSoak, CountersAreTheSameForTheSameSeed) {
    const auto first = soak(4);
    // Each run builds its own rig, monitor and players, so the seed is the one input they share.
    // Equal summaries mean that no decision depended on real time or on leftovers from the first
    // run.
    EXPECT_EQ(first, soak(4));
    // A floor against a run that hardly decides: eight bots at 8 decisions a second over 60 s give
    // at most about 3840 samples.
    EXPECT_GT(first["samples"].get<int>(), 1000);
    EXPECT_EQ(first["bots_observed"], 8);
    EXPECT_TRUE(first["roles"].contains("combat_engage"));
    EXPECT_EQ(first["invalid_looks"], 0);
}

TEST(LegacySoakMonitor, CountsEachEpisodeOnce) {
    PlayerSnapshot me = player(1, 2, body(100, 100));
    PlayerSnapshot enemy = player(2, 3, body(108, 100));
    BotIntent build;
    build.action.kind = BotActionKind::BUILD;
    build.action.tool_id = retail::BLOCK_TOOL;
    build.action.position = Vector3{101, 100, 199};
    build.debug_role = "fortify_build";

    struct Case {
        const char* name;
        double enemy_distance;
        bool enemy_alive;
        std::int64_t violations;
    };
    // Building with a living enemy close by counts as a priority violation. The distance limit
    // includes 8.0 itself, and a dead enemy does not count even at 1.0.
    for (const Case c : {Case{"8.0 away", 8.0, true, 1}, Case{"8.01 away", 8.01, true, 0},
                         Case{"dead enemy", 1.0, false, 0}}) {
        SCOPED_TRACE(c.name);
        BotSoakMonitor monitor;
        enemy.position = {me.position.x + c.enemy_distance, me.position.y, me.position.z};
        enemy.alive = c.enemy_alive;
        monitor.observe(0.0, me, build, {me, enemy});
        EXPECT_EQ(monitor.summary()["priority_violations"], c.violations);
    }

    // The same build for 3 s without moving is one loop however long it goes on.
    BotSoakMonitor monitor;
    // 101 samples from 0 to 10.0 s, far past the 3 s mark. Counted per sample or per further 3 s,
    // the loop would show up several times.
    for (int i = 0; i <= 100; ++i) monitor.observe(i * 0.1, me, build, {me});
    const auto summary = monitor.summary();
    EXPECT_EQ(summary["action_loops"], 1);
    EXPECT_EQ(summary["roles"]["fortify_build"], 101);
    EXPECT_DOUBLE_EQ(summary["max_stationary_seconds"].get<double>(), 10.0);

    // Jumping in place for 2 s is one jump loop; the airborne placing of an escape never is.
    BotIntent jump;
    jump.movement.jump = true;
    BotIntent placing = build;
    placing.movement.jump = true;
    placing.movement.affordance = MovementAffordance::BUILD_STEP;
    placing.debug_role = "hole_jump_build_place";
    // Both intents set jump on each sample, so the flag alone cannot tell them apart. The jump
    // must be counted and the escape's placing must not.
    for (const auto& [intent, loops] : {std::pair{jump, 1}, std::pair{placing, 0}}) {
        BotSoakMonitor jumps;
        // 31 samples up to 3.0 s, so the 2 s limit is passed by a second and the count must still
        // stay at one.
        for (int i = 0; i <= 30; ++i) jumps.observe(i * 0.1, me, intent, {me});
        EXPECT_EQ(jumps.summary()["jump_loops"], loops) << intent.debug_role;
    }

    // Travel that keeps moving inside 4 cells stalls once, after max(6, 3 x loop) seconds.
    for (const auto& [loop, stalled_at] : {std::pair{3.0, 9.0}, std::pair{1.0, 6.0}}) {
        BotSoakMonitor travel(loop);
        BotIntent assault;
        assault.debug_role = "team_assault_enemy_side";
        PlayerSnapshot walker = me;
        // Negative means no stall seen yet. It keeps the first time from being overwritten, and if
        // no stall comes it fails the comparison below.
        double first_stall = -1.0;
        for (int i = 0; i <= 150; ++i) {
            // Swings one cell back and forth, so the bot is moving at each sample but gets
            // nowhere. A check for standing still would miss this.
            walker.position.x = me.position.x + (i % 2 ? 1.0 : 0.0);
            travel.observe(i * 0.1, walker, assault, {walker});
            if (first_stall < 0 && travel.summary()["navigation_stalls"] == 1)
                first_stall = i * 0.1;
        }
        EXPECT_NEAR(first_stall, stalled_at, 1e-9) << loop;
        // The walk lasts 15 s. With the 6 s limit a second period would fit in, so the count of
        // one shows that a continuing stall is not counted again.
        EXPECT_EQ(travel.summary()["navigation_stalls"], 1);
    }

    // Looks: z -16 is on the map, z 240 is not; 9 straight up is steep.
    BotSoakMonitor looks;
    BotIntent look;
    look.look = LookIntent{{me.eye.x, me.eye.y, -16.0}};
    looks.observe(0, me, look, {me});
    look.look->target = {me.eye.x, me.eye.y, 240.0};
    looks.observe(0, me, look, {me});
    look.look->target = {me.eye.x, me.eye.y, me.eye.z - 9.0};
    looks.observe(0, me, look, {me});
    // The target at z 240 alone is off the map. A negative z is accepted, because z grows downward
    // and -16 is simply high in the sky.
    EXPECT_EQ(looks.summary()["invalid_looks"], 1);
    // Each of the three targets shares the eye's x and y, so the gaze goes straight up or straight
    // down and counts as steep, the off-map one included.
    EXPECT_EQ(looks.summary()["steep_looks"], 3);
    // An intent with an empty debug_role is filed under "idle", so patrol samples still show up in
    // the role counts.
    EXPECT_EQ(looks.summary()["roles"]["idle"], 3);
}

}  // namespace
}  // namespace kelvarn::bots::legacy

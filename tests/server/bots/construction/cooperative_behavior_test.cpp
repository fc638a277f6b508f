/*
 * Drives the cooperative bot coordinator through whole tasks, one decision at a time, over a real
 * voxel world. A test builds a perception frame from player and entity snapshots, asks for a
 * decision and, where a task needs an answer, plays the server: it moves the bot to the goal,
 * copies the request id into the bot's last-action fields and applies the new cells. Outcomes are
 * read from the returned order and from the coordinator's lives, projects, sites and events. Time
 * is just a number in the frame, so leases and cooldowns need no waiting. Coordinator state lasts
 * between decisions, so a case that needs a clean start resets it or erases a life.
 */
#include "server/bots/construction/cooperative_behavior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "prefab_fixture.h"
#include "server/bots/construction/build_planner.h"
#include "server/bots/construction/schematic_model.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

constexpr int GROUND = 200;  // support z of the flat fixture map

// Centres a body in a column, 2.25 above the ground surface. Height grows as z falls, so body(100,
// 100) is {100.5, 100.5, 197.75}.
Vector3 body(double x, double y) {
    return {x + 0.5, y + 0.5, GROUND - 2.25};
}

// A real collision world over a flat map; the clock is the frames' time, stepped by hand.
class Coordinator : public ::testing::Test {
  protected:
    void SetUp() override { load({}); }

    // Replaces the world with a fresh flat map that knows the given prefab shapes. Its epoch 1 is
    // the one frame() and the tests' world deltas carry; a frame with another epoch makes the
    // coordinator drop its lives.
    void load(std::vector<PrefabGeometry> prefabs) {
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND; }, 0xFF405060u);
        writer.fill_column(511, 511, 239, 0xFF405060u);
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto bytes = writer.bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        snapshot.prefab_geometry = std::move(prefabs);
        world.load(snapshot);
    }

    // A live, spawned bot with health, blocks and ammunition, from which a test changes just what
    // its case needs. With generation and life id both 1, its record is found under {id, 1} in
    // coordinator.lives.
    PlayerSnapshot player(int id, Vector3 at, int team = 0) const {
        PlayerSnapshot p;
        p.player_id = id;
        p.generation = 1;
        p.life_id = 1;
        p.team = team;
        p.alive = p.spawned = true;
        p.position = at;
        // The eye sits half a block above the body position. A test that moves a body has to move
        // the eye with it.
        p.eye = {at.x, at.y, at.z - 0.5};
        p.health = 100;
        p.blocks = 50;
        p.ammo_clip = 10;
        p.ammo_reserve = 30;
        p.is_bot = true;
        return p;
    }

    PerceptionFrame frame(double at, std::vector<PlayerSnapshot> players) {
        PerceptionFrame f;
        // Ids rise with each frame, starting at 101. Task ids are derived from them, so tasks
        // begun in different frames stay distinct.
        f.frame_id = ++frame_id;
        f.map_epoch = 1;
        f.mode_epoch = 1;
        f.created_at = at;
        f.mode_id = "tdm";
        f.behavior_version = "cooperative";
        // The first player is the observer, so the list must not be empty. This has to be read
        // before the move below takes the players away.
        f.observer_id = players.front().player_id;
        f.players = std::move(players);
        return f;
    }

    // The first player listed decides, with no enemy and no mode decision. Tests that need either
    // of those call the coordinator directly.
    std::optional<TacticalOrder> decide(const PerceptionFrame& f) {
        return coordinator.decide(f, f.players.front(), nullptr, nullptr);
    }

    // Picks the events of one kind in the order they were recorded. They are copies, so a result
    // stays usable after further decisions.
    std::vector<TaskEvent> events_of(const std::string& kind) const {
        std::vector<TaskEvent> found;
        for (const TaskEvent& e : coordinator.teams.events)
            if (e.kind == kind) found.push_back(e);
        return found;
    }

    // Declared before the coordinator, which is built from it: members are constructed in this
    // order and destroyed in reverse.
    nav::SimpleVoxelWorld world;
    CooperativeBehavior coordinator{world};
    std::int64_t frame_id = 100;
};

// A medic beside a hurt teammate; the heal request goes out in the first decision.
struct HealScene {
    PlayerSnapshot medic;
    PlayerSnapshot patient;
};

// Takes the player maker as a callback because player() is protected in the fixture and a free
// function cannot call it. The patient stands one block away at 40 health, and the medic has a
// single medpack.
HealScene heal_scene(const Coordinator& c,
                     const std::function<PlayerSnapshot(int, Vector3)>& make) {
    (void)c;
    HealScene scene{make(1, body(100, 100)), make(2, body(101, 100))};
    scene.medic.loadout = {retail::MEDPACK_TOOL, retail::BLOCK_TOOL};
    scene.medic.deployable_stock = {{retail::MEDPACK_TOOL, 1}};
    scene.patient.health = 40;
    return scene;
}

TEST_F(Coordinator, AHealRequestCarriesIncreasingIdsAndARefusalEndsTheTask) {
    HealScene scene = heal_scene(*this, [this](int id, Vector3 at) { return player(id, at); });
    const PerceptionFrame first = frame(10.0, {scene.medic, scene.patient});
    const auto order = decide(first);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->role, "heal_execute");
    EXPECT_EQ(order->action.kind, BotActionKind::DEPLOY);
    EXPECT_EQ(order->action.tool_id, retail::MEDPACK_TOOL);
    EXPECT_EQ(order->action.face, 4);
    // Ids are nested: frame 101 gives task 101 * 256 + 1 = 25857, and its first request is 25857 *
    // 16 + 1 = 413713. Dividing a request id by 16 leads back to its task.
    const std::int64_t task_id = first.frame_id * 256 + 1;
    EXPECT_EQ(order->task_id, task_id);
    EXPECT_EQ(order->action.request_id, task_id * 16 + 1);
    EXPECT_TRUE(order->urgent);
    ASSERT_EQ(events_of("actions_requested").size(), 1u);
    EXPECT_EQ(events_of("actions_requested")[0].reason, "deploy");

    // The runtime refuses the request: the next decision ends the task with its reason.
    scene.medic.last_action_request_id = order->action.request_id;
    // A refusal counts only together with the id of the request it answers, set just above. In the
    // timeout test below the medic's fields are never updated, and the coordinator simply goes on
    // waiting.
    scene.medic.last_task_accepted = false;
    scene.medic.last_action_reason = "service_rejected";
    EXPECT_FALSE(decide(frame(10.5, {scene.medic, scene.patient})));
    const auto failed = events_of("tasks_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, "service_rejected");
    EXPECT_EQ(failed[0].task_id, task_id);
    // Ending a task has to release what it held, both the life's task and the patient's entry.
    EXPECT_FALSE(coordinator.lives.at({1, 1}).task);
    EXPECT_TRUE(coordinator.patients.empty());
}

TEST_F(Coordinator, AnUnacknowledgedRequestTimesOutAfterEightSeconds) {
    HealScene scene = heal_scene(*this, [this](int id, Vector3 at) { return player(id, at); });
    const auto order = decide(frame(10.0, {scene.medic, scene.patient}));
    ASSERT_TRUE(order);
    // The request went out at 10.0 and the limit is inclusive: at 18.0, exactly 8 s later, the
    // medic still waits, and at 18.01 the task fails.
    for (double at : {11.0, 14.0, 18.0}) {
        const auto waiting = decide(frame(at, {scene.medic, scene.patient}));
        ASSERT_TRUE(waiting) << at;
        EXPECT_EQ(waiting->role, "heal_confirm");
        EXPECT_TRUE(waiting->hold);
        // A waiting order carries no action, so the same medpack is not requested twice.
        EXPECT_EQ(waiting->action.kind, BotActionKind::NONE);
    }
    EXPECT_TRUE(events_of("tasks_failed").empty());
    EXPECT_FALSE(decide(frame(18.01, {scene.medic, scene.patient})));
    const auto failed = events_of("tasks_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, "confirmation_timeout");
    EXPECT_EQ(coordinator.metrics_snapshot()["counters"]["tasks_failed"], 1);
}

TEST_F(Coordinator, AConfirmedMedpackWaitsForTheTeammatesHealth) {
    HealScene scene = heal_scene(*this, [this](int id, Vector3 at) { return player(id, at); });
    const auto order = decide(frame(10.0, {scene.medic, scene.patient}));
    ASSERT_TRUE(order);
    scene.medic.last_action_request_id = order->action.request_id;
    scene.medic.last_task_accepted = true;
    EntitySnapshot pack;
    // The pack is made to match the request: the same tool at the requested spot, owned by the
    // medic.
    pack.entity_id = 9;
    pack.tool_id = retail::MEDPACK_TOOL;
    pack.owner_id = 1;
    pack.team = 0;
    pack.position = *order->action.position;
    PerceptionFrame seen = frame(10.5, {scene.medic, scene.patient});
    seen.entities = {pack};
    // No order comes back, yet the task is still open. Acceptance and the visible pack confirm
    // only the action; completion waits until the patient's health has risen.
    EXPECT_FALSE(decide(seen));
    EXPECT_EQ(events_of("actions_confirmed").size(), 1u);
    // Must precede the call to frame(), which stores copies of the snapshots.
    scene.patient.health = 70;
    PerceptionFrame healed = frame(11.0, {scene.medic, scene.patient});
    healed.entities = {pack};
    EXPECT_FALSE(decide(healed));
    ASSERT_EQ(events_of("tasks_completed").size(), 1u);
    EXPECT_EQ(events_of("tasks_completed")[0].reason, "patient_healed");
}

TEST_F(Coordinator, MetricsRecordKeysAndLifeResets) {
    PlayerSnapshot bot = player(3, body(50, 50));
    decide(frame(1.0, {bot}));
    const auto metrics = coordinator.metrics_snapshot();
    std::vector<std::string> keys;
    for (const auto& [key, value] : metrics.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"counters", "events", "active_projects",
                                              "project_kinds", "active_lives"}));
    EXPECT_EQ(metrics["active_lives"], 1);
    // A changed loadout starts a new life record without a failure event.
    bot.loadout = {retail::BLOCK_TOOL};
    // The record under {3, 1} is replaced in place, so a check on the number of lives alone would
    // not notice the change.
    decide(frame(1.1, {bot}));
    EXPECT_EQ(coordinator.lives.at({3, 1}).loadout, bot.loadout);
    EXPECT_TRUE(events_of("tasks_failed").empty());
    // A new map epoch empties every life.
    PerceptionFrame next = frame(2.0, {player(4, body(60, 60))});
    // Without the new epoch, bot 3's record would still be there beside that of bot 4.
    next.map_epoch = 2;
    decide(next);
    EXPECT_EQ(coordinator.lives.size(), 1u);
    EXPECT_TRUE(coordinator.lives.contains({4, 1}));
}

TEST_F(Coordinator, EvaluationsAreStaggeredByPlayerId) {
    for (int id = 0; id < 8; ++id) {
        decide(frame(5.0, {player(id, body(40 + 3 * id, 40))}));
        // The pause is 0.5 s plus 27 ms for each step of id % 7. Player 6 is next due at 5.5 +
        // 0.162 = 5.662, and player 7 wraps round to 5.5. This keeps bots that start together from
        // all evaluating in the same frame.
        EXPECT_NEAR(coordinator.lives.at({id, 1}).next_evaluate, 5.5 + (id % 7) * 0.027, 1e-9);
    }
    // Pins the mix to four decimals, as 5e-5 is half a unit in the fourth place. A changed
    // constant in the mix would shift choices that depend on it.
    EXPECT_NEAR(cooperative_mix({}), 0.2237, 5e-5);
    EXPECT_NEAR(cooperative_mix({0}), 0.2046, 5e-5);
    EXPECT_NEAR(cooperative_mix({1, 2}), 0.0923, 5e-5);
    EXPECT_EQ(palette_argument("concrete"), "rgb:8c8c8c");
    EXPECT_EQ(palette_argument("dark"), "rgb:4a4a4a");
    EXPECT_EQ(palette_argument("team"), "");
}

TEST_F(Coordinator, BuildersOfARequestedSiteClaimStandAndPlaceConfirmedLines) {
    schematics::SchematicSite* site =
        coordinator.request_schematic(0, std::string("sandbag_wall"), body(100, 100), 1.0);
    ASSERT_TRUE(site);
    // Only the id is kept. The site is looked up again by it later, so no pointer has to outlive
    // the decisions that change the sites.
    const int site_id = site->site_id;
    PlayerSnapshot builder = player(5, body(104, 103));
    builder.loadout = {retail::BLOCK_TOOL};
    builder.tool = retail::BLOCK_TOOL;
    // Walk to every stand the coordinator names, and commit every request as the server would.
    std::int64_t last_request = 0;
    int placed_lines = 0;
    double now = 2.0;
    // At most 400 decisions, 100 s of frame time, so a builder that gets stuck fails the checks
    // below instead of looping for ever.
    for (int decision = 0; decision < 400 && coordinator.sites.sites.at(site_id).active();
         ++decision, now += 0.25) {
        const auto order = decide(frame(now, {builder}));
        // Having nothing to do is allowed for a while. The loop header still advances the clock,
        // so the next evaluation comes due.
        if (!order) continue;
        if (order->role == "schematic_approach") {
            builder.position = order->goal;
            builder.eye = {order->goal.x, order->goal.y, order->goal.z - 0.5};
            continue;
        }
        if (order->action.kind == BotActionKind::BUILD_LINE ||
            order->action.kind == BotActionKind::BUILD) {
            // Request ids must rise strictly over the whole build, across every step and stand,
            // because an answer is matched to its request by id.
            EXPECT_GT(order->action.request_id, last_request);
            last_request = order->action.request_id;
            EXPECT_EQ(order->action.argument, "rgb:c8b27a");
            WorldDelta delta;
            delta.map_epoch = 1;
            const Vector3 a = *order->action.position;
            // A single block has no end position. The line then shrinks to its start, and the
            // loops below add just one cell.
            const Vector3 b = order->action.end_position.value_or(a);
            // A line may run in either direction, hence min and max. Coordinates are positive
            // here, so the cast to int gives the cell a point lies in.
            for (int x = int(std::min(a.x, b.x)); x <= int(std::max(a.x, b.x)); ++x)
                for (int y = int(std::min(a.y, b.y)); y <= int(std::max(a.y, b.y)); ++y)
                    for (int z = int(std::min(a.z, b.z)); z <= int(std::max(a.z, b.z)); ++z)
                        delta.changed_cells.push_back({x, y, z, true, 0xC8B27A, 9.0});
            // The cells enter the world before the next decision, so the builder sees the
            // acceptance and the finished step together.
            world.apply(delta);
            builder.last_action_request_id = order->action.request_id;
            builder.last_task_accepted = true;
            ++placed_lines;
        }
    }
    // The builder sees the finished structure at its next decision.
    EXPECT_FALSE(decide(frame(now + 1.0, {builder})));
    const schematics::SchematicSite& done = coordinator.sites.sites.at(site_id);
    EXPECT_GT(done.completed_at, 0.0);
    EXPECT_GT(placed_lines, 0);
    // One built event for each request answered: no step is counted twice and none is lost.
    EXPECT_EQ(events_of("schematic_steps_built").size(), static_cast<std::size_t>(placed_lines));
    EXPECT_EQ((*coordinator.schematic_status(site_id))["remaining_cells"], 0);
    const auto completed = events_of("tasks_completed");
    // However many lines the wall took, the builder worked under one task, so there is one
    // completion.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].reason, "schematic_complete");
}

// A requested row of five blocks on the ground, one line step, and a builder holding blocks.
class RowSite : public Coordinator {
  protected:
    // The base setup has to run first, as the site is requested on the map it loads.
    void SetUp() override {
        Coordinator::SetUp();
        // The row is x 100 to 104 at y 100 and z 199, the layer resting directly on the ground at
        // 200.
        for (int x = 100; x < 105; ++x) row.push_back({x, 100, GROUND - 1});
        schematics::SchematicSite* site = coordinator.request_schematic(
            0, schematics::structure_placement("row", row), body(102, 100), 1.0);
        ASSERT_TRUE(site);
        site_id = site->site_id;
    }

    PlayerSnapshot builder(int id, Vector3 at) const {
        PlayerSnapshot p = player(id, at);
        p.loadout = {retail::BLOCK_TOOL};
        p.tool = retail::BLOCK_TOOL;
        return p;
    }

    // Moves body and eye together, keeping the eye half a block above.
    static void move(PlayerSnapshot& p, const Vector3& to) {
        p.position = to;
        p.eye = {to.x, to.y, to.z - 0.5};
    }

    // Whether a body at `at` reaches into the row.
    bool reaches_row(const Vector3& at) const {
        // Uses the planner's own body_reach(), so the test and the coordinator agree on which
        // cells a body occupies.
        for (const schematics::Cell& cell : schematics::body_reach(at))
            if (std::find(row.begin(), row.end(), cell) != row.end()) return true;
        return false;
    }

    const schematics::SchematicSite& site() const { return coordinator.sites.sites.at(site_id); }

    std::vector<schematics::Cell> row;
    int site_id = -1;
};

// The server refuses a block a living body reaches into: a builder at its stand asks for no
// step a teammate's body reaches into, gives the step back without a failure, and builds it once
// the body has gone.
TEST_F(RowSite, ABuilderAsksForNoStepABodyReachesIntoAndBuildsItOnceClear) {
    PlayerSnapshot bot = builder(5, body(102, 107));
    PlayerSnapshot mate = player(6, body(130, 130));
    double now = 2.0;
    auto order = decide(frame(now, {bot, mate}));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->role, "schematic_approach");
    move(bot, order->goal);
    // The mate comes to stand beside the row on the side away from the stand, reaching over it.
    move(mate, {102.5, order->goal.y > 100.5 ? 99.6 : 101.4, GROUND - 2.25});
    // Either spot, y 99.6 or 101.4, is 0.9 from the row's middle line at 100.5. This is asserted
    // first because the checks below would prove nothing if the body missed the row.
    ASSERT_TRUE(reaches_row(mate.position));
    // Four decisions over one second, since a step that was given back could be claimed again at
    // the very next one. An empty claim list means the step is free for others.
    for (int i = 0; i < 4; ++i) {
        now += 0.25;
        order = decide(frame(now, {bot, mate}));
        ASSERT_TRUE(order);
        EXPECT_EQ(order->action.kind, BotActionKind::NONE) << order->role;
        EXPECT_TRUE(site().claims.empty());
        EXPECT_TRUE(site().failures.empty());
    }
    move(mate, body(130, 130));
    bool requested = false;
    // Allows up to 20 decisions, 5 s, because the builder may have to wait for its next evaluation
    // or walk to a stand again before it asks.
    for (int i = 0; i < 20 && !requested; ++i) {
        now += 0.25;
        order = decide(frame(now, {bot, mate}));
        if (!order) continue;
        if (order->role == "schematic_approach") move(bot, order->goal);
        requested = order->action.kind == BotActionKind::BUILD_LINE;
    }
    EXPECT_TRUE(requested);
    // Asking is not building: no cells were applied, so the site must stay open.
    EXPECT_TRUE(site().active());
}

// A builder that waits at the site with its body over an unbuilt cell, here while a teammate has
// the only step, steps off to a stand a body keeps off the site from, even somewhat off centre.
TEST_F(RowSite, AWaitingBuilderStepsOffTheSitesUnbuiltCells) {
    PlayerSnapshot mate = builder(6, body(102, 104));
    PlayerSnapshot bot = builder(5, body(130, 130));
    decide(frame(2.0, {mate, bot}));
    // The mate was listed first and so made that decision. It now holds the row's only step, which
    // leaves the bot nothing to claim.
    ASSERT_EQ(site().claims.size(), 1u);
    move(bot, {102.5, 101.4, GROUND - 2.25});
    ASSERT_TRUE(reaches_row(bot.position));
    // The order of players is swapped, so this time the bot decides while the mate is merely seen.
    const auto clear = decide(frame(2.1, {bot, mate}));
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->role, "schematic_clear");
    EXPECT_FALSE(clear->hold);
    // A wide radius would let the bot count as arrived while its body still covered the row.
    EXPECT_LE(clear->arrival_radius, 0.5);
    // Probes the goal and eight points around it. The corners lie about 0.69 out, beyond the
    // largest radius allowed above, so any place where the bot may stop is covered.
    for (const double dx : {-0.49, 0.0, 0.49})
        for (const double dy : {-0.49, 0.0, 0.49})
            EXPECT_FALSE(reaches_row({clear->goal.x + dx, clear->goal.y + dy, clear->goal.z}))
                << dx << " " << dy;
    move(bot, clear->goal);
    // Once clear of the cells the bot returns to plain waiting, as the mate's claim still stands.
    const auto wait = decide(frame(2.2, {bot, mate}));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->role, "schematic_wait");
}

TEST_F(Coordinator, BotsFollowAHumanAndCoverABuildingTeammateFromTheirOwnSide) {
    PlayerSnapshot human = player(2, body(100, 100));
    human.is_bot = false;
    human.orientation = {1, 0, 0};
    PlayerSnapshot bot = player(7, body(95, 104));
    const auto follow = decide(frame(30.0, {bot, human}));
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->role, "join_player_push");
    EXPECT_EQ(follow->task_id, 0);
    // Four behind along the human's heading, two to the odd id's side.
    EXPECT_NEAR(follow->goal.x, 96.5, 1e-9);
    // The human stands at (100.5, 100.5) facing along +x: 100.5 - 4 = 96.5 and, for the odd id 7,
    // 100.5 + 2 = 102.5.
    EXPECT_NEAR(follow->goal.y, 102.5, 1e-9);

    // A teammate's cover project: odd and even ids take opposite sides.
    TeamProject project;
    project.project_id = 77;
    project.team = 0;
    project.kind = "cover";
    // The owner, player 9, is in none of the frames. Both helpers are thus clearly other players
    // offering support.
    project.owner = {9, 1, 1};
    project.position = body(120, 120);
    project.lane = {140.5, 120.5, project.position.z};
    // Far beyond the frames at 30 s, so the project cannot run out during the test.
    project.expires_at = 100.0;
    ASSERT_TRUE(coordinator.teams.reserve(project));
    std::vector<double> ys;
    for (int id : {11, 12}) {
        PlayerSnapshot helper = player(id, body(118, 118));
        // An ordinary decision first gives the helper its life record. The support step is then
        // called by itself, so no other choice can take its place.
        decide(frame(30.0, {helper}));
        const auto cover = coordinator._support_project(frame(30.1, {helper}), helper, nullptr);
        ASSERT_TRUE(cover);
        EXPECT_EQ(cover->role, "cover_teammate");
        EXPECT_EQ(cover->task_id, 77);
        EXPECT_NEAR(cover->goal.x, 116.5, 1e-9);
        ys.push_back(cover->goal.y);
    }
    // The lane runs along +x from (120.5, 120.5). Both helpers stand 4 behind the project, at x
    // 116.5, and 3 to either side: 123.5 for the odd id, 117.5 for the even one.
    EXPECT_NEAR(ys[0], 123.5, 1e-9);
    EXPECT_NEAR(ys[1], 117.5, 1e-9);
}

TEST_F(Coordinator, ARallyingVipStartsItsShelterAroundItselfOnlyWithCompany) {
    PlayerSnapshot vip = player(4, body(200, 200));
    vip.loadout = {retail::BLOCK_TOOL};
    vip.carried_entity_id = -1;
    ModeBotDecision rally;
    rally.role = "vip_rally";
    rally.position = vip.position;
    rally.objective_priority = 0.95;
    PerceptionFrame alone = frame(40.0, {vip});
    alone.mode_id = "vip";
    // The same rally that starts a shelter below does nothing here, so it is the missing teammate
    // that decides and not the mode's role or priority.
    EXPECT_FALSE(coordinator.decide(alone, vip, nullptr, &rally));
    EXPECT_TRUE(coordinator.sites.sites.empty());

    const PlayerSnapshot guard = player(5, body(205, 200));
    // Five seconds later the pause after the first evaluation, well under a second, is over. The
    // guard five cells away is then the difference that counts.
    PerceptionFrame together = frame(45.0, {vip, guard});
    together.mode_id = "vip";
    const auto order = coordinator.decide(together, vip, nullptr, &rally);
    ASSERT_EQ(coordinator.sites.sites.size(), 1u);
    const schematics::SchematicSite& shelter = coordinator.sites.sites.begin()->second;
    EXPECT_EQ(shelter.name(), "vip_shelter");
    EXPECT_EQ(shelter.purpose, "vip_shelter");
    ASSERT_TRUE(shelter.occupant);
    // The shelter is tied to this very life of the VIP, not just to a position, and its anchor
    // lies in the VIP's own column.
    EXPECT_EQ(*shelter.occupant, identity(vip));
    EXPECT_EQ(shelter.plan.placement.anchor[0], 200);
    ASSERT_TRUE(order);
    // Only the prefix is fixed, because the first step may be a walk or a request depending on the
    // stand chosen.
    EXPECT_TRUE(order->role.starts_with("schematic_")) << order->role;
    EXPECT_EQ(events_of("schematic_sites_started").size(), 1u);
}

using test::small_wall;

TEST_F(Coordinator, ACoverBotRequestsItsPrefabAndHoldsOnceItStands) {
    // Loads the map again, this time with the wall's shape, which the world built in SetUp() does
    // not know.
    load({small_wall()});
    PlayerSnapshot bot = player(6, body(100, 100));
    bot.loadout = {retail::PREFAB_TOOL, retail::BLOCK_TOOL};
    bot.prefabs = {"Prefab_Small_Wall"};
    ModeBotDecision strategy;
    strategy.position = body(140, 100);
    const PerceptionFrame first = frame(20.0, {bot});
    const auto order = coordinator.decide(first, bot, nullptr, &strategy);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->role, "cover_execute");
    EXPECT_EQ(order->action.kind, BotActionKind::PLACE_PREFAB);
    EXPECT_EQ(order->action.tool_id, retail::PREFAB_TOOL);
    // The bot lists the prefab in mixed case, while the request carries the name in lower case.
    EXPECT_EQ(order->action.argument, "prefab_small_wall");
    ASSERT_EQ(coordinator.teams.projects.size(), 1u);
    EXPECT_EQ(coordinator.teams.projects.begin()->second.kind, "cover");
    EXPECT_EQ(coordinator.teams.projects.begin()->second.cells.size(), 6u);

    // The server commits the prefab: the task confirms it and holds behind it.
    WorldDelta delta;
    delta.map_epoch = 1;
    // Places the very cells the project reserved, so the world matches what the task waits to see.
    for (const auto& cell : coordinator.teams.projects.begin()->second.cells)
        delta.changed_cells.push_back({cell[0], cell[1], cell[2], true, 0x808080, 9.0});
    world.apply(delta);
    bot.last_action_request_id = order->action.request_id;
    bot.last_task_accepted = true;
    const auto watch = coordinator.decide(frame(20.5, {bot}), bot, nullptr, &strategy);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->role, "cover_watch");
    EXPECT_TRUE(watch->hold);
    EXPECT_EQ(events_of("actions_confirmed").size(), 1u);
    ASSERT_TRUE(coordinator.decide(frame(21.0, {bot}), bot, nullptr, &strategy));
    EXPECT_EQ(coordinator.teams.projects.begin()->second.stage, TaskStage::USE);
    // Quiet for more than 5 s: the cover was used.
    EXPECT_FALSE(coordinator.decide(frame(25.6, {bot}), bot, nullptr, &strategy));
    // 25.6 is 5.1 s after the confirming decision at 20.5 but only 4.6 s after the one at 21.0.
    // The quiet time therefore runs from the former, and a further decision without an enemy does
    // not restart it.
    ASSERT_EQ(events_of("tasks_completed").size(), 1u);
    EXPECT_EQ(events_of("tasks_completed")[0].reason, "cover_used");
    EXPECT_TRUE(coordinator.teams.projects.empty());
}

// A cover bot that has placed its prefab and holds its watch at the approach, with a rifle.
class CoverHolder : public Coordinator {
  protected:
    void SetUp() override { begin(); }

    // Starts the scene afresh: a new map and no coordinator state.
    void begin() {
        // Clears lives, projects and events of an earlier case, so that player 6 starts without a
        // task and event counts begin at zero.
        coordinator.reset();
        load({small_wall()});
        // A fixed reach of 120 puts the enemies at 15 and 40 cells well within range.
        coordinator.weapon_reach = [](int) { return 120.0; };
        holder = player(6, body(100, 100));
        holder.loadout = {retail::PREFAB_TOOL, retail::BLOCK_TOOL, retail::RIFLE_TOOL};
        holder.weapon_tool = retail::RIFLE_TOOL;
        holder.prefabs = {"Prefab_Small_Wall"};
        strategy.position = body(140, 100);
        const auto order = coordinator.decide(frame(20.0, {holder}), holder, nullptr, &strategy);
        // A failed assertion here leaves only begin(), not the test that called it, so later
        // errors in a test may stem from this scene.
        ASSERT_TRUE(order);
        ASSERT_EQ(order->action.kind, BotActionKind::PLACE_PREFAB);
        WorldDelta delta;
        delta.map_epoch = 1;
        for (const auto& cell : coordinator.teams.projects.begin()->second.cells)
            delta.changed_cells.push_back({cell[0], cell[1], cell[2], true, 0x808080, 9.0});
        world.apply(delta);
        holder.last_action_request_id = order->action.request_id;
        holder.last_task_accepted = true;
        ASSERT_EQ(watch(20.5)->role, "cover_watch");
    }

    // One decision of the holder. An enemy has to appear twice, among the players of the frame and
    // as the enemy argument.
    std::optional<TacticalOrder> watch(double at, const PlayerSnapshot* enemy = nullptr) {
        std::vector<PlayerSnapshot> players{holder};
        if (enemy != nullptr) players.push_back(*enemy);
        return coordinator.decide(frame(at, players), holder, enemy, &strategy);
    }

    // A human of the other team, dx cells along +x from where the holder stands now, at the same
    // height.
    PlayerSnapshot enemy_at(double dx) const {
        PlayerSnapshot enemy =
            player(20, {holder.position.x + dx, holder.position.y, holder.position.z}, 1);
        enemy.is_bot = false;
        return enemy;
    }

    PlayerSnapshot holder;
    ModeBotDecision strategy;
};

TEST_F(CoverHolder, AnEnemyInRangeBeyondTenIsWatchedAndANearerOneEndsTheWatch) {
    struct Case {
        double distance;
        bool keeps_watch;
        const char* reason;
    };
    for (const Case& c :
         {Case{15.0, true, ""}, Case{40.0, true, ""}, Case{8.0, false, "urgent_interrupt"}}) {
        // Each distance needs a fresh scene: an interrupted watch has no task left, and its
        // failure would be counted in the next case.
        begin();
        const PlayerSnapshot enemy = enemy_at(c.distance);
        const auto order = watch(21.0, &enemy);
        if (c.keeps_watch) {
            ASSERT_TRUE(order) << c.distance;
            EXPECT_EQ(order->role, "cover_watch") << c.distance;
            EXPECT_TRUE(order->hold);
            ASSERT_TRUE(order->look);
            // The watch turns to the enemy's eye and no longer down the lane.
            EXPECT_NEAR(order->look->x, enemy.eye.x, 1e-9) << "looks at the enemy";
            EXPECT_TRUE(events_of("tasks_failed").empty()) << c.distance;
        } else {
            EXPECT_FALSE(order) << c.distance;
            // Giving up the cover for a near enemy is recorded as a failure, although the bot acts
            // sensibly in dropping it.
            const auto failed = events_of("tasks_failed");
            ASSERT_EQ(failed.size(), 1u) << c.distance;
            EXPECT_EQ(failed[0].reason, c.reason);
        }
    }
}

TEST_F(CoverHolder, ALeaseThatEndsOnAHeldWatchIsASuccessAndOffThePostAFailure) {
    struct Case {
        double offset;  // from the post when the lease ends
        const char* outcome;
    };
    for (const Case& c : {Case{0.0, "tasks_completed"}, Case{3.0, "tasks_failed"}}) {
        begin();
        // Read from the task itself, so the test holds for any length of lease.
        const double lease_end = coordinator.lives.at({6, 1}).task->expires_at;
        // A distant enemy stays in view, so the watch neither fails nor goes quiet.
        double now = 21.0;
        // Stops a little short of the lease's end, so that the decision at that moment is the one
        // that ends the task.
        for (; now < lease_end - 0.25; now += 0.5) {
            const PlayerSnapshot enemy = enemy_at(20.0);
            ASSERT_TRUE(watch(now, &enemy)) << now;
        }
        // Shifts body and eye by the same amount. Three cells is far enough to count as having
        // left the post.
        holder.position.y += c.offset;
        holder.eye.y += c.offset;
        // No enemy is passed this time. The last one was seen at most 0.75 s earlier, so the 5 s
        // of quiet cannot be what ends the watch.
        watch(lease_end);
        const auto ended = events_of(c.outcome);
        ASSERT_EQ(ended.size(), 1u) << c.offset;
        EXPECT_EQ(ended[0].reason, "lease_expired");
        // Just one ending in total: the lease may not be booked as both a success and a failure.
        EXPECT_EQ(events_of("tasks_completed").size() + events_of("tasks_failed").size(), 1u);
    }
}

// Without a landmine an outpost sniper sets a radar station beside its post, turned to the lane,
// unless one of its team already stands within 15; then it watches.
TEST_F(Coordinator, AnOutpostWithoutAMineSetsOneRadarTurnedToTheLane) {
    for (const bool radar_near : {false, true}) {
        coordinator.reset();
        coordinator.weapon_reach = [](int) { return 150.0; };
        PlayerSnapshot bot = player(6, body(100, 100));
        bot.loadout = {retail::SNIPER_TOOL, retail::BLOCK_TOOL, retail::RADAR_STATION_TOOL};
        bot.weapon_tool = retail::SNIPER_TOOL;
        bot.deployable_stock = {{retail::RADAR_STATION_TOOL, 1}};
        bot.orientation = {1, 0, 0};
        ModeBotDecision strategy;
        strategy.position = body(160, 100);
        PerceptionFrame f = frame(20.0, {bot});
        if (radar_near) {
            // A friendly radar five cells away, inside the 15 that make a second one needless. The
            // bot still has its own in stock, so it is not a lack of supplies that stops it.
            EntitySnapshot radar;
            radar.entity_id = 50;
            radar.team = 0;
            radar.tool_id = retail::RADAR_STATION_TOOL;
            radar.position = body(105, 100);
            f.entities = {radar};
        }
        const auto order = coordinator.decide(f, bot, nullptr, &strategy);
        ASSERT_TRUE(order) << radar_near;
        ASSERT_EQ(coordinator.teams.projects.size(), 1u);
        ASSERT_EQ(coordinator.teams.projects.begin()->second.kind, "outpost");
        if (radar_near) {
            EXPECT_EQ(order->role, "outpost_watch");
            EXPECT_TRUE(order->hold);
            continue;
        }
        EXPECT_EQ(order->role, "outpost_execute");
        ASSERT_EQ(order->action.kind, BotActionKind::DEPLOY);
        EXPECT_EQ(order->action.tool_id, retail::RADAR_STATION_TOOL);
        ASSERT_TRUE(order->action.position);
        // The station goes on the ground surface in the bot's own column, at z 200, and not at the
        // height of its body.
        EXPECT_EQ(*order->action.position, (Vector3{100.5, 100.5, GROUND}));
        // The lane is the one the coordinator chose, read back from the task. The yaw is the angle
        // in radians from the bot towards it.
        const Vector3 lane = coordinator.lives.at({6, 1}).task->lane;
        EXPECT_NEAR(order->action.yaw, std::atan2(lane.y - bot.position.y, lane.x - bot.position.x),
                    1e-9);
    }
}

// A creative bot in company now and then adds one block beside it: on its own time slot (every
// 47 s, offset by its id), at most once every 90 s for its team, never alone, never dull.
TEST_F(Coordinator, MischiefIsOneBlockOnASlotWithCompanyAndTheTeamsCooldown) {
    struct Case {
        double at;  // 16, 63, 110: the slots of player 6 (16 + 78 = 2 x 47)
        double creativity;
        bool company;
        bool friendly_mischief;
        bool builds;
        const char* why;
    };
    // The order of rows matters because they share the team's clock. Refused attempts must not
    // start it, since the build at 16 comes after several of them. The slot at 63 is 47 s after
    // that build and too early, and the one at 110 is 94 s after it, the first beyond 90.
    const Case cases[] = {
        {15.0, 0.8, true, true, false, "off its slot"},
        {16.0, 0.6, true, true, false, "not creative enough"},
        {16.0, 0.8, false, true, false, "alone"},
        {16.0, 0.8, true, false, false, "switched off for the match"},
        {16.0, 0.8, true, true, true, "on its slot"},
        {63.0, 0.8, true, true, false, "within the team's 90 s"},
        {110.0, 0.8, true, true, true, "after the team's 90 s"},
    };
    for (const Case& c : cases) {
        PlayerSnapshot bot = player(6, body(100, 100));
        bot.loadout = {retail::BLOCK_TOOL};
        std::vector<PlayerSnapshot> players{bot};
        if (c.company) players.push_back(player(7, body(108, 100)));
        PerceptionFrame f = frame(c.at, players);
        f.friendly_mischief = c.friendly_mischief;
        BotProfile profile;
        profile.creativity = c.creativity;
        f.profile = profile;
        coordinator.lives.erase({6, 1});  // a fresh evaluation each time; the team keeps its clock
        const auto order = decide(f);
        // A refused row may still get some other order, so the role is compared and not just the
        // presence of an order.
        EXPECT_EQ(order.has_value() && order->role == "mischief_execute", c.builds)
            << c.why << ": " << (order ? order->role : "none");
        if (!c.builds || !order) continue;
        EXPECT_EQ(order->action.kind, BotActionKind::BUILD);
        EXPECT_EQ(order->action.tool_id, retail::BLOCK_TOOL);
        coordinator.lives.erase({6, 1});
    }
}

// A hurt bot makes for a crate it sees; its health rising ends the trip well, the crate going
// ends it badly.
TEST_F(Coordinator, AResupplyEndsWhenASupplyRisesOrTheCrateGoes) {
    for (const bool crate_stays : {true, false}) {
        coordinator.reset();
        PlayerSnapshot bot = player(6, body(100, 100));
        bot.health = 40;
        EntitySnapshot crate;
        crate.entity_id = 31;
        crate.entity_type = retail::ENTITY::HEALTH_CRATE;
        crate.position = {110.5, 100.5, GROUND - 0.5};
        // Seeing the crate is what offers the trip: the bot at 40 health gets its goal from the
        // entity in this frame.
        PerceptionFrame first = frame(10.0, {bot});
        first.entities = {crate};
        const auto order = decide(first);
        ASSERT_TRUE(order) << crate_stays;
        EXPECT_EQ(order->role, "resupply");
        EXPECT_EQ(order->goal, crate.position);
        EXPECT_DOUBLE_EQ(order->arrival_radius, 1.0);
        // Health is still 40 and no crate is listed, so the trip has gained nothing and lost its
        // target. The other case has to build its frame again, as a frame keeps copies and would
        // miss the raised health.
        PerceptionFrame later = frame(10.5, {bot});
        if (crate_stays) {
            bot.health = 100;
            later = frame(10.5, {bot});
            later.entities = {crate};
        }
        EXPECT_FALSE(decide(later));
        const auto ended = events_of(crate_stays ? "tasks_completed" : "tasks_failed");
        ASSERT_EQ(ended.size(), 1u) << crate_stays;
        EXPECT_EQ(ended[0].reason, crate_stays ? "supplies_restored" : "supply_unavailable");
    }
}

// An enemy radar in sight: the bot waits out its reaction, fires bursts of 3, reloads an empty
// clip, and gives up when its ammunition or its sight of the device is gone.
TEST_F(Coordinator, ASabotageFiresBurstsReloadsAndEndsWithoutAmmunitionOrSight) {
    struct Step {
        double at;
        int clip, reserve;
        bool device;
        BotActionKind action;  // NONE with a reason: the task ended
        const char* reason;
    };
    // The first run steps through the ammunition: 10 in the clip fires, 0 with 30 in reserve
    // reloads, and 0 with 0 ends the task. The second keeps full ammunition and takes the radar
    // away, so only the lost sight can end it.
    const std::vector<std::vector<Step>> runs = {
        {{10.0, 10, 30, true, BotActionKind::NONE, ""},
         {10.5, 10, 30, true, BotActionKind::FIRE, ""},
         {11.0, 0, 30, true, BotActionKind::RELOAD, ""},
         {11.5, 0, 0, true, BotActionKind::NONE, "ammo_exhausted"}},
        {{10.0, 10, 30, true, BotActionKind::NONE, ""},
         {10.5, 10, 30, false, BotActionKind::NONE, "device_contact_lost"}},
    };
    for (const auto& run : runs) {
        coordinator.reset();
        PlayerSnapshot bot = player(6, body(100, 100));
        bot.loadout = {retail::RIFLE_TOOL, retail::BLOCK_TOOL};
        bot.weapon_tool = retail::RIFLE_TOOL;
        EntitySnapshot radar;
        radar.entity_id = 44;
        radar.team = 1;
        radar.tool_id = retail::RADAR_STATION_TOOL;
        radar.position = {120.5, 100.5, GROUND - 0.5};
        // The point to hit lies one block above the entity's position, as z falls with height.
        radar.hit_position = Vector3{120.5, 100.5, GROUND - 1.5};
        radar.hit_radius = 1.0;
        for (const Step& step : run) {
            bot.ammo_clip = step.clip;
            bot.ammo_reserve = step.reserve;
            PerceptionFrame f = frame(step.at, {bot});
            // Entities are not remembered by the frame: leaving the radar out is how the bot loses
            // sight of it.
            if (step.device) f.entities = {radar};
            const auto order = decide(f);
            if (*step.reason != '\0') {
                EXPECT_FALSE(order) << step.at;
                const auto failed = events_of("tasks_failed");
                ASSERT_EQ(failed.size(), 1u) << step.at;
                EXPECT_EQ(failed[0].reason, step.reason);
                break;
            }
            ASSERT_TRUE(order) << step.at;
            EXPECT_EQ(order->role, "sabotage_device") << step.at;
            EXPECT_TRUE(order->hold);
            EXPECT_EQ(order->action.kind, step.action) << step.at;
            if (step.action == BotActionKind::FIRE) {
                // Three shots and then a pause of 0.3 s, all under one request.
                EXPECT_EQ(order->action.burst, 3);
                EXPECT_DOUBLE_EQ(order->action.burst_pause, 0.3);
                EXPECT_EQ(order->action.tool_id, retail::RIFLE_TOOL);
            }
        }
    }
}

// A sniper with a landmine sets up an outpost where it stands: it lays the mine on the approach,
// seven cells off its post, then walks back and only there holds the watch that a distant enemy
// does not end.
TEST_F(Coordinator, AnOutpostSniperLaysItsMineThenReturnsToItsPostToHold) {
    coordinator.weapon_reach = [](int) { return 150.0; };
    PlayerSnapshot bot = player(6, body(100, 100));
    bot.loadout = {retail::SNIPER_TOOL, retail::BLOCK_TOOL, retail::LANDMINE_TOOL};
    bot.weapon_tool = retail::SNIPER_TOOL;
    bot.deployable_stock = {{retail::LANDMINE_TOOL, 1}};
    bot.orientation = {1, 0, 0};
    ModeBotDecision strategy;
    strategy.position = body(160, 100);
    double now = 20.0;
    // Makes one decision from the bot's current state. The clock moves first, so the first call is
    // at 20.5, and changes to `bot` between calls are seen because the capture is by reference.
    const auto step = [&](const PlayerSnapshot* enemy = nullptr) {
        std::vector<PlayerSnapshot> players{bot};
        if (enemy != nullptr) players.push_back(*enemy);
        now += 0.5;
        return coordinator.decide(frame(now, players), bot, enemy, &strategy);
    };
    const auto walk_to = [&](const Vector3& goal) {
        bot.position = goal;
        bot.eye = {goal.x, goal.y, goal.z - 0.5};
    };
    std::vector<std::string> roles;
    auto order = step();
    ASSERT_TRUE(order);
    ASSERT_EQ(coordinator.teams.projects.size(), 1u);
    ASSERT_EQ(coordinator.teams.projects.begin()->second.kind, "outpost");
    // Copied now, before the bot walks off, since the later checks measure from this place.
    const Vector3 post = coordinator.lives.at({6, 1}).task->site->approach;
    // Follows each goal until an action is asked for, with 12 steps as a limit. The role of every
    // step is noted, so an extra walk would also show in the list compared at the end.
    for (int i = 0; i < 12 && order && order->action.kind == BotActionKind::NONE; ++i) {
        roles.push_back(order->role);
        walk_to(order->goal);
        order = step();
    }
    ASSERT_TRUE(order);
    roles.push_back(order->role);
    ASSERT_EQ(order->action.kind, BotActionKind::DEPLOY);
    EXPECT_EQ(order->action.tool_id, retail::LANDMINE_TOOL);
    // Measures from where the bot stands when it asks, not from the mine's own position.
    EXPECT_GE(std::hypot(bot.position.x - post.x, bot.position.y - post.y), 6.0)
        << "the mine spot lies off the post";

    // The mine is down and acknowledged: the bot goes back to its post, then watches from it.
    EntitySnapshot mine;
    mine.entity_id = 70;
    mine.owner_id = 6;
    mine.team = 0;
    mine.tool_id = retail::LANDMINE_TOOL;
    mine.position = *order->action.position;
    // The stock drops to 0 as the mine is laid, so the bot has no second one to place.
    bot.deployable_stock = {{retail::LANDMINE_TOOL, 0}};
    bot.last_action_request_id = order->action.request_id;
    bot.last_task_accepted = true;
    std::vector<PlayerSnapshot> players{bot};
    now += 0.5;
    // Built by hand and not through step(), because this frame must also show the mine.
    PerceptionFrame confirmed = frame(now, players);
    confirmed.entities = {mine};
    order = coordinator.decide(confirmed, bot, nullptr, &strategy);
    ASSERT_TRUE(order);
    roles.push_back(order->role);
    EXPECT_FALSE(order->hold) << "no watch from the mine spot";
    EXPECT_NEAR(order->goal.x, post.x, 1e-9);
    EXPECT_NEAR(order->goal.y, post.y, 1e-9);
    EXPECT_DOUBLE_EQ(order->arrival_radius, 1.25);
    walk_to(post);
    // Sixteen cells from the post: in reach of the rifle's 150, yet not close enough to drive the
    // sniper off.
    PlayerSnapshot enemy = player(20, body(116, 100), 1);
    order = step(&enemy);
    ASSERT_TRUE(order);
    roles.push_back(order->role);
    EXPECT_TRUE(order->hold);
    EXPECT_TRUE(events_of("tasks_failed").empty()) << "an occupying defender keeps its post";
    // The whole course in order: out to the mine spot, the request, back to the post, and only
    // then the watch.
    EXPECT_EQ(roles, (std::vector<std::string>{"secure_outpost_approach", "outpost_execute",
                                               "outpost_approach", "outpost_watch"}));
}

TEST_F(Coordinator, AFollowerDropsAPartnerWhoStraysBeyondTwentyFourWithNoOneElseNear) {
    PlayerSnapshot human = player(2, body(100, 100));
    human.is_bot = false;
    human.orientation = {1, 0, 0};
    PlayerSnapshot bot = player(7, body(95, 104));
    ASSERT_EQ(decide(frame(30.0, {bot, human}))->role, "join_player_push");
    // The human runs off 30 cells; nobody else is near enough to follow instead.
    human.position.x += 30.0;
    // The human is now at x 130.5, about 35 cells from the bot at 95.5, which has not moved.
    human.eye.x += 30.0;
    // Player 7 evaluates every 0.5 s, as 7 % 7 adds no delay. The frame at 30.1 comes before the
    // next evaluation and shows the partner dropped at once; those at 30.7 and 31.3 show that a
    // new search does not pick him again.
    for (double at : {30.1, 30.7, 31.3}) EXPECT_FALSE(decide(frame(at, {bot, human}))) << at;
    // Back within reach, he is followed again.
    human.position.x -= 25.0;
    // Back at x 105.5 he is some 11 cells away, well inside the limit of 24.
    human.eye.x -= 25.0;
    const auto again = decide(frame(31.9, {bot, human}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->role, "join_player_push");
}

}  // namespace
}  // namespace kelvarn::bots

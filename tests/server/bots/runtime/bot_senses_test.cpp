// The director's senses and hands on a real server over the flat map: perception frames,
// intent validation, action commits, the motor's keys and the friendly path cells. The worker
// is replaced by a recorder so a test decides exactly which intents arrive and when.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <tuple>

#include "modes/base_mode.h"
#include "modes/ctf_mode.h"
#include "modes/demolition_mode.h"
#include "modes/diamond_mine_mode.h"
#include "modes/mode_registry.h"
#include "modes/multi_hill_mode.h"
#include "modes/occupation_mode.h"
#include "modes/territory_control_mode.h"
#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/base/clock.h"
#include "server/bots/controller/engagement.h"
#include "server/bots/controller/mode_policy.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/senses/stimulus_bus.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/world/construction_safety.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"
#include "support/queued_supervisor.h"
#include "support/run_awaitable.h"

namespace kelvarn::bots {
namespace {

using test::run_awaitable;

// Heights grow downward, so one less than the ground's z is the cell resting on the ground. Tests
// build there, and a pillar four high runs from AIR_Z - 3 to AIR_Z.
constexpr int AIR_Z = world::FLAT_MAP_GROUND_Z - 1;
using test::EYE_Z;

// Keeps every frame it is offered and hands out the intents a test queues.
class RecordingSupervisor : public test::QueuedIntentSupervisor {
  public:
    // Accepts each frame and keeps it, so a test can look at frames long after they were
    // published. The list grows until the test clears it, which is why several tests do so before
    // a second round.
    bool submit_frame(Shared<PerceptionFrame> frame) override {
        frames.push_back(std::move(frame));
        return true;
    }
    // Tells the director who cuts the frames. With false it fills in players, entities and
    // objectives itself; with true it sends the shared cache along and leaves those lists empty.
    bool fills_frames_from_cache() const override { return fills; }
    void start(Shared<MapSnapshot> snapshot) override { map = std::move(snapshot); }

    Shared<MapSnapshot> map;  // what the worker was started on

    std::vector<Shared<PerceptionFrame>> frames;
    bool fills = false;
};

class BotSensesTest : public test::FlatServerTest {
  protected:
    // The mode is created and started before the director, which is then started on a server with
    // a running match. The admin population mode leaves the roster to the bots each test adds.
    BotSensesTest() {
        server.mode = modes::get_mode_class("tdm")->create(server);
        run_awaitable(io, server.mode->on_mode_start());
        server.config.bots.population_mode = "admin";
        server.config.bots.seed = 7;
        // Frame counts are the subject here, not the publish budget (one test sets its own):
        // a sanitized build must not lose the second frame to the clock.
        server.config.bots.main_thread_budget_ms = 1000.0;
        // The raw pointer is taken before ownership moves into the director. It stays usable until
        // the director is destroyed.
        auto owned = std::make_unique<RecordingSupervisor>();
        recorder = owned.get();
        // The server's own director, so combat and construction reach it as in play.
        server.bots = std::make_unique<BotDirector>(server, std::move(owned));
        director = server.bots.get();
        run_awaitable(io, director->start(0));
    }
    // The director is closed before it is destroyed, while the server it works on is still whole.
    // Then blocks that tests put up in columns 90 to 130 are removed, in the four layers from
    // AIR_Z - 3 to AIR_Z.
    ~BotSensesTest() override {
        run_awaitable(io, director->close());
        server.bots.reset();
        world::WorldManager& world = *server.world_manager;
        for (int x = 90; x <= 130; ++x)
            for (int y = 90; y <= 130; ++y)
                for (int z = AIR_Z - 3; z <= AIR_Z; ++z)
                    if (world.get_solid(x, y, z)) world.set_block(x, y, z, false);
    }

    // A bot at a known place facing +x.
    RuntimeBot& bot(int team, double x, double y) {
        // The bot goes through the director's own `add_bot`, so it has a runtime entry like any
        // other. The aim angles are zeroed together with the view vector, as otherwise the motor
        // would start from a direction the body does not face. The returned reference ends with
        // the bot's removal.
        PlayerPtr player = run_awaitable(io, director->add_bot(team));
        EXPECT_TRUE(player);
        player->set_position(x, y, EYE_Z);
        player->set_orientation_vector(1, 0, 0);
        RuntimeBot& runtime = *director->_runtime.at(player->id);
        runtime.aim.yaw = 0.0;
        runtime.aim.pitch = 0.0;
        return runtime;
    }

    PlayerPtr human(int id, int team, double x, double y) {
        PlayerPtr player = add_player(id, team);
        player->spawn(x, y, EYE_Z);
        return player;
    }

    // Fills in the generation, epochs and topology the director currently holds, so the intent
    // passes validation until a test spoils a field. It lives 0.4 s from `now`. The frame id must
    // be higher than the last one accepted for this bot.
    std::shared_ptr<BotIntent> intent_for(const RuntimeBot& runtime, std::int64_t frame,
                                          double now) {
        auto intent = std::make_shared<BotIntent>();
        intent->bot_id = runtime.player->id;
        intent->bot_generation = runtime.generation;
        intent->frame_id = frame;
        intent->map_epoch = director->_map_epoch;
        intent->mode_epoch = director->_mode_epoch;
        intent->topology_version = director->_topology_version;
        intent->created_at = now;
        intent->expires_at = now + 0.4;
        return intent;
    }

    // Neither pointer owns anything: both objects belong to `server.bots` and are gone after the
    // reset in the destructor.
    RecordingSupervisor* recorder = nullptr;
    BotDirector* director = nullptr;
};

TEST_F(BotSensesTest, ARebuildTakesOneTickPerTwelvePlayersThenFramesGoOut) {
    RuntimeBot& first = bot(retail::TEAM1, 100.5, 100.5);
    bot(retail::TEAM2, 110.5, 100.5);
    // Ten seconds ahead of the real clock, so that the bots' perception is due and the cache has
    // run out. The same value is passed to both calls, since the result must come from the number
    // of ticks and not from time going by.
    const double now = monotonic_seconds() + 10.0;
    // The return value says whether the tick went into building the cache. Such a tick sends no
    // frames; the next one finds the cache ready, returns false and publishes.
    EXPECT_TRUE(director->_publish_due_perception(now)) << "12 players or fewer: one tick";
    EXPECT_TRUE(recorder->frames.empty());
    EXPECT_FALSE(director->_publish_due_perception(now));
    ASSERT_EQ(recorder->frames.size(), 2u);
    EXPECT_LT(recorder->frames[0]->observer_id, recorder->frames[1]->observer_id)
        << "bots due together are served by id";
    EXPECT_EQ(recorder->frames[1]->frame_id, recorder->frames[0]->frame_id + 1);
    const PerceptionFrame& frame = *recorder->frames[0];
    EXPECT_EQ(frame.players.size(), 2u);
    // Both players fit into the frame, so it is complete. A roster that has to be cut to the
    // frame's limit clears this flag, as the large roster test below checks.
    EXPECT_TRUE(frame.local_safety_complete);
    EXPECT_EQ(frame.observer_generation, first.generation);
    EXPECT_EQ(frame.mode_id, "tdm");
    ASSERT_EQ(frame.objectives.size(), 2u);
    EXPECT_EQ(frame.objectives[0].kind, "team_anchor");
    EXPECT_EQ(frame.objectives[0].team, retail::TEAM1);

    // 30 players: 12, 12 and 6 snapshots over three ticks.
    for (int id = 40; id < 68; ++id) human(id, retail::TEAM1, 100.5, 110.5);
    recorder->frames.clear();
    // A second later the cache has run out again, so the first call starts a new rebuild. The
    // roster is now 2 bots and 28 humans, which is 30.
    const double later = now + 1.0;
    EXPECT_TRUE(director->_publish_due_perception(later));
    EXPECT_EQ(director->_perception_build_index, 12u);
    EXPECT_TRUE(director->_publish_due_perception(later));
    EXPECT_EQ(director->_perception_build_index, 24u);
    EXPECT_TRUE(director->_publish_due_perception(later));
    EXPECT_EQ(director->_perception->players.size(), 30u);
    EXPECT_TRUE(recorder->frames.empty());
    EXPECT_FALSE(director->_publish_due_perception(later));
    EXPECT_FALSE(recorder->frames.empty());
}

// A rebuild spans ticks and holds the roster it began with: a human who leaves meanwhile is
// dropped from it, and the Player it still holds no longer points at the freed connection.
TEST_F(BotSensesTest, AHumanLeavingDuringARebuildIsNotSeenAndLeavesNoDanglingConnection) {
    bot(retail::TEAM1, 100.5, 100.5);
    std::vector<std::shared_ptr<Connection>> links;
    // These humans get real connections, unlike those of the `human` helper, because the test is
    // about the plain pointer each Player keeps to its connection. The `links` list owns the
    // connections, so removing an entry can free one while the rebuild still holds its player.
    for (int id = 40; id < 70; ++id) {
        links.push_back(std::make_shared<Connection>(server, nullptr));
        auto player = std::make_shared<Player>(id, "h" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, links.back().get());
        links.back()->player = player;
        server.players.add(player);
        player->spawn(100.5, 110.5, EYE_Z);
    }
    const double now = monotonic_seconds() + 10.0;
    ASSERT_TRUE(director->_publish_due_perception(now));
    // Twelve of the 31 players are described so far, and the leaver, added last, is still to come.
    // The rebuild will meet him after he has gone.
    ASSERT_EQ(director->_perception_build_index, 12u);

    // The late half of the roster leaves the way a dropped peer does.
    const PlayerPtr leaver = links.back()->player;
    // The order matters: the disconnect clears the player's pointer, then the player leaves the
    // table, and the connection is let go last. A pointer left in place would lead the rest of the
    // rebuild into freed memory.
    links.back()->on_disconnect();
    EXPECT_EQ(leaver->connection, nullptr);
    EXPECT_EQ(leaver->get_server(), nullptr);
    server.players.remove(leaver->id);
    links.pop_back();

    // The 31 players need three ticks and one is done, so the bound of four is enough to finish.
    // It also keeps a rebuild that does not end from hanging the test.
    for (int tick = 0; tick < 4 && director->_perception_building; ++tick)
        director->_publish_due_perception(now);
    ASSERT_FALSE(director->_perception_building);
    EXPECT_EQ(director->_perception->players.size(), 30u) << "one bot and 29 humans";
    for (const PlayerSnapshot& seen : director->_perception->players)
        EXPECT_NE(seen.player_id, leaver->id);
}

// A tick that builds the snapshot cache runs no motor and leaves the motor phase where it was,
// so the bots of that phase drive on the next tick instead of losing their turn.
TEST_F(BotSensesTest, ACacheTickLeavesTheMotorPhaseToTheNextTick) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    // A bot's motor phase is its id modulo the number of phases. Setting the director's next phase
    // to it makes this bot due on the very first update, so the missed turn is visible.
    const int phase = runtime.player->id % MOTOR_PHASE_COUNT;
    director->_next_motor_phase = phase;
    // The population check is pushed far off so that it does not take up either tick. The expired
    // cache and the due perception then force the first update to spend its tick on a rebuild.
    director->_next_population_at = monotonic_seconds() + 1000.0;
    director->_perception_cache_until = 0.0;
    runtime.next_perception_at = 0.0;
    run_awaitable(io, director->update(server.tick_interval));
    EXPECT_TRUE(recorder->frames.empty()) << "the cache was built";
    EXPECT_EQ(director->_next_motor_phase, phase);
    EXPECT_FALSE(runtime.motor_started);
    run_awaitable(io, director->update(server.tick_interval));
    EXPECT_EQ(recorder->frames.size(), 1u);
    EXPECT_TRUE(runtime.motor_started) << "the bot's phase came on the tick after the cache";
    EXPECT_EQ(director->_next_motor_phase, (phase + 1) % MOTOR_PHASE_COUNT);
}

TEST_F(BotSensesTest, ALargeRosterGivesEachObserverItsThirtyTwo) {
    RuntimeBot& self = bot(retail::TEAM1, 100.5, 100.5);
    bot(retail::TEAM2, 200.5, 200.5);
    // 35 humans and 2 bots make 37, five more than a frame holds. Along x each next human stands
    // one block farther from the observer, so the expected order follows the ids.
    for (int id = 40; id < 75; ++id) human(id, retail::TEAM2, 100.5 + (id - 40), 120.5);
    server.players.get(44)->alive = false;
    server.config.bots.main_thread_budget_ms = 0.1;
    const double now = monotonic_seconds() + 10.0;
    // The body is empty on purpose: the call returns true as long as it is building, and the first
    // false means that a publishing tick has run.
    while (director->_publish_due_perception(now)) {
    }
    ASSERT_FALSE(recorder->frames.empty()) << "even a tiny budget serves one bot";
    const PerceptionFrame& frame = *recorder->frames[0];
    ASSERT_EQ(frame.players.size(), FRAME_PLAYER_LIMIT);
    EXPECT_FALSE(frame.local_safety_complete);
    EXPECT_EQ(frame.players[0].player_id, self.player->id) << "the observer first";
    // The other bot is about 141 blocks away and still comes before the human 20 blocks away,
    // because bots are listed ahead of humans whatever the distance.
    EXPECT_TRUE(frame.players[1].is_bot) << "then bots";
    EXPECT_EQ(frame.players[2].player_id, 40) << "then live players, nearest first";
    for (const PlayerSnapshot& p : frame.players) EXPECT_NE(p.player_id, 44) << "dead come last";
}

// A worker that fills its frames from the shared cache decides on exactly what the director
// would have cut for it: the same cohorts, entities and objectives, for a roster past 32.
TEST_F(BotSensesTest, FramesFilledByTheWorkerEqualFramesCutOnTheLoop) {
    bot(retail::TEAM1, 100.5, 100.5);
    bot(retail::TEAM2, 200.5, 200.5);
    bot(retail::TEAM2, 150.5, 120.5);
    // 38 players on mixed teams, so each of the three observers has to leave some out. If the two
    // ways of cutting ranked players differently, the lists compared below would differ.
    for (int id = 40; id < 75; ++id)
        human(id, id % 2 ? retail::TEAM1 : retail::TEAM2, 100.5 + 3 * (id - 40), 120.5 + (id % 5));
    server.players.get(44)->alive = false;
    server.entity_registry.place(5, 120.5, 110.5, 60);
    const double now = monotonic_seconds() + 10.0;
    while (director->_publish_due_perception(now)) {
    }
    ASSERT_EQ(recorder->frames.size(), 3u);
    const std::vector<Shared<PerceptionFrame>> cut = std::move(recorder->frames);
    recorder->frames.clear();

    recorder->fills = true;
    // All bots are made due again at the same `now`. The cache is still valid then, so both rounds
    // of frames describe the same snapshot and can be compared field by field.
    for (auto& [id, runtime] : director->_runtime) runtime->next_perception_at = 0.0;
    ASSERT_FALSE(director->_publish_due_perception(now)) << "published from the same cache";
    ASSERT_EQ(recorder->frames.size(), cut.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        const Shared<PerceptionFrame>& deferred = recorder->frames[i];
        // A deferred frame is the observer's own data plus a pointer to the shared cache. Its
        // lists must be empty, which shows that the director did not cut them as well.
        ASSERT_EQ(deferred->cache, director->_perception) << "every frame shares the cache";
        EXPECT_TRUE(deferred->players.empty() && deferred->entities.empty() &&
                    deferred->objectives.empty());
        // Filling gives a frame that no longer refers to the cache and holds what the director cut
        // in the first round. A frame that had no cache is returned as the same object, as the
        // last check of the test shows.
        const Shared<PerceptionFrame> filled = filled_perception_frame(deferred);
        EXPECT_EQ(filled->cache, nullptr);
        EXPECT_EQ(filled->observer_id, cut[i]->observer_id);
        ASSERT_EQ(filled->players.size(), FRAME_PLAYER_LIMIT);
        EXPECT_EQ(filled->players, cut[i]->players);
        EXPECT_EQ(filled->entities, cut[i]->entities);
        EXPECT_FALSE(filled->entities.empty());
        EXPECT_EQ(filled->objectives, cut[i]->objectives);
        EXPECT_EQ(filled->local_safety_complete, cut[i]->local_safety_complete);
    }
    const Shared<PerceptionFrame> whole = cut[0];
    EXPECT_EQ(filled_perception_frame(whole), whole) << "a frame without a cache stays itself";
}

// What bots hear is published by combat and the blast into the server's own bus; a frame
// carries the 24 nearest sounds within earshot of its bot.
TEST_F(BotSensesTest, FramesCarryTheNearestSoundsThatCombatAndBlastsPublish) {
    RuntimeBot& listener = bot(retail::TEAM1, 100.5, 100.5);
    RuntimeBot& shooter = bot(retail::TEAM2, 110.5, 100.5);
    Player& gunner = *shooter.player;
    gunner.set_tool(gunner.weapon, true);
    // Straight up, since z grows downward. The shot strikes nothing, so `execute` returns false,
    // yet the gun was fired and its sound must be heard.
    gunner.set_orientation_vector(0.0, 0.0, -1.0);
    for (int i = 0; i < 3; ++i) gunner.simulate_tick(server.tick_interval);
    const double shot_at = monotonic_seconds();
    BotAction fire;
    fire.kind = BotActionKind::FIRE;
    EXPECT_FALSE(director->gateway.execute(gunner, fire)) << "open sky: nothing struck";
    // A blast of radius 16 without a thrower carries 80 blocks.
    BlastOptions blast;
    blast.blast_radius = 16.0;
    // The blast lies 79.5 blocks from the listener at y 100.5, just inside its 80. From y 99 it is
    // 81 blocks away and must not be heard.
    server._apply_blast(100.5, 180.0, EYE_Z, 0.0, 0.0, 0, nullptr, blast);

    BotRandom rng(3);
    const Vector3 ear{listener.player->x, listener.player->y, listener.player->z};
    const std::vector<Stimulus> heard = server.bot_stimuli->perceive(ear, shot_at, rng);
    ASSERT_EQ(heard.size(), 2u) << "the accepted shot and the blast";
    EXPECT_EQ(heard[0].kind, StimulusKind::SHOT);
    EXPECT_EQ(heard[0].source_id, gunner.id);
    EXPECT_EQ(heard[0].team, retail::TEAM2);
    EXPECT_NEAR(heard[0].expires_at - heard[0].created_at, SHOT_STIMULUS_LIFETIME, 1e-9);
    EXPECT_EQ(heard[1].kind, StimulusKind::EXPLOSION);
    EXPECT_EQ(heard[1].source_id, -1);
    EXPECT_EQ(heard[1].team, -1);
    const Vector3 beyond{100.5, 99.0, ear.z};  // 81 blocks from the blast
    for (const Stimulus& s : server.bot_stimuli->perceive(beyond, shot_at, rng))
        EXPECT_NE(s.kind, StimulusKind::EXPLOSION);

    // Thirty sounds in earshot later on: the frame keeps the 24 nearest, nearest first.
    const double later = shot_at + 100.0;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(server.bot_stimuli->publish(StimulusKind::SHOT, {130.5 + i, 100.5, EYE_Z},
                                                200 + i, retail::TEAM2, 72, 10, later));
    while (director->_publish_due_perception(later + 0.5)) {
    }
    ASSERT_EQ(recorder->frames.size(), 2u);
    // The listener was added first and has the lower id, so its frame comes first among bots due
    // together.
    ASSERT_EQ(recorder->frames[0]->observer_id, listener.player->id);
    const std::vector<Stimulus>& frame = recorder->frames[0]->stimuli;
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(STIMULUS_DEFAULT_LIMIT));
    for (std::size_t i = 0; i < frame.size(); ++i)
        EXPECT_EQ(frame[i].source_id, 200 + static_cast<int>(i)) << "nearest first";
}

// The server's bus is there without a director: sounds are kept for bots that join later.
class BotStimuliWithoutDirector : public test::FlatServerTest {};

TEST_F(BotStimuliWithoutDirector, TheServerKeepsItsBusWhileBotsAreOff) {
    ASSERT_EQ(server.bots, nullptr);
    ASSERT_NE(server.bot_stimuli, nullptr);
    server._apply_blast(100.5, 100.5, EYE_Z, 0.0, 0.0, 0, nullptr);
    EXPECT_EQ(server.bot_stimuli->size(), 1u);
}

// What frames report of the placed entities and the flying projectiles, on the frame's clock.
TEST_F(BotSensesTest, EntitiesAndProjectilesAreReportedOnTheFramesClock) {
    RuntimeBot& thrower = bot(retail::TEAM2, 100.5, 100.5);
    EntityRegistry& registry = server.entity_registry;
    registry.clear();  // only what this test places
    // Each of these four kinds must be left out of the snapshot. The registry's own projectile
    // kind is among them; the grenade below is reported from the projectile engine instead.
    for (const char* kind : {"map_flare", "static_flare", "flare_block", "projectile"}) {
        EntityPlacement decorative;
        decorative.kind = kind;
        registry.place(5, 110, 100, 60, decorative);
    }
    registry.place(13, 111, 100, 60);  // a flare block under any kind
    auto fuse = std::make_shared<TimedExplosiveBehavior>(thrower.player->id, 5.0, 100.0, 5.0, 2,
                                                         retail::DYNAMITE_KILL, 8.0);
    // The fuse is kept on the wall clock while frames use the monotonic clock, here even shifted
    // by 50 s. The snapshot has to carry over the time that is left: 2 s to go becomes `now` + 2.
    // The tolerance below covers the time between the clock readings.
    fuse->_detonate_at = wall_clock_seconds() + 2.0;
    EntityPlacement dynamite;
    dynamite.kind = "dynamite";
    dynamite.behavior = fuse;
    registry.place(10, 105, 100, 60, dynamite);
    auto pack = std::make_shared<MedpackBehavior>(retail::TEAM2, 100, 2);
    EntityPlacement medpack;
    medpack.kind = "medpack";
    medpack.behavior = pack;
    registry.place(30, 106, 100, 60, medpack);
    ASSERT_TRUE(server.projectile_engine.spawn(retail::GRENADE_TOOL, {100, 100, 50}, {5, 0, 0}, 3.0,
                                               thrower.player->id));

    const double now = monotonic_seconds() + 50.0;
    const std::vector<EntitySnapshot> seen =
        director->_snapshot_entities(director->_perception->players, now);
    // Three entries remain: the dynamite and the medpack from the registry, then the flying
    // grenade. The checks below rely on that order.
    ASSERT_EQ(seen.size(), 3u) << "no flare and no registry projectile";
    EXPECT_EQ(seen[0].entity_type, 10);
    EXPECT_TRUE(seen[0].hazardous);
    EXPECT_EQ(seen[0].tool_id, 21);
    EXPECT_NEAR(seen[0].detonate_at, now + 2.0, 1.0) << "converted from the wall clock";
    // The placement names no team, so this value comes from the medpack's behavior. A detonation
    // time of zero marks an entity that has no fuse.
    EXPECT_EQ(seen[1].team, retail::TEAM2) << "the medpack's team";
    EXPECT_EQ(seen[1].uses_remaining, 2);
    EXPECT_EQ(seen[1].detonate_at, 0.0);
    const EntitySnapshot& grenade = seen[2];
    EXPECT_EQ(grenade.kind, "projectile");
    EXPECT_EQ(grenade.entity_id, -1) << "the first of the engine's list without an entity";
    EXPECT_EQ(grenade.owner_id, thrower.player->id);
    EXPECT_EQ(grenade.team, retail::TEAM2);
    EXPECT_EQ(grenade.tool_id, retail::GRENADE_TOOL);
    EXPECT_TRUE(grenade.hazardous);
    EXPECT_NEAR(grenade.detonate_at, now + 3.0, 1.0);
}

// A lit charge belongs to its thrower's team, so a bot's frame shows its own side's dynamite
// and C4 as its own, and the bot runs from its own team's dynamite; an enemy's it never evades.
TEST_F(BotSensesTest, ALitChargeTakesItsThrowersTeamAndTheThrowersTeammateRunsFromIt) {
    RuntimeBot& observer = bot(retail::TEAM1, 100.5, 100.5);
    RuntimeBot& mate = bot(retail::TEAM1, 96.5, 100.5);
    RuntimeBot& enemy = bot(retail::TEAM2, 120.5, 100.5);
    struct Case {
        const char* what;
        int thrower;
        bool remote;
        int team;
        bool evaded;
    };
    // The fourth thrower, 60, is not on the server, so no team can be looked up and the charge is
    // reported with -1. Of the four charges just the teammate's dynamite may make the observer
    // run.
    const Case cases[] = {
        {"a teammate's dynamite", mate.player->id, false, retail::TEAM1, true},
        {"an enemy's dynamite", enemy.player->id, false, retail::TEAM2, false},
        {"a teammate's C4", mate.player->id, true, retail::TEAM1, false},
        {"dynamite of a thrower who left", 60, false, -1, false},
    };
    nav::SimpleVoxelWorld world;
    ASSERT_TRUE(recorder->map);
    // The navigation world is loaded from the snapshot the director handed to its worker at the
    // start, so the escape is worked out on the same terrain the worker would use.
    world.load(*recorder->map);
    double now = monotonic_seconds() + 10.0;
    for (const Case& c : cases) {
        EntityRegistry& registry = server.entity_registry;
        registry.clear();
        EntityPlacement charge;
        charge.player_id = c.thrower;
        if (c.remote) {
            charge.kind = "c4";
            charge.behavior = std::make_shared<RemoteChargeBehavior>(c.thrower);
            // The charge lies about 1.5 blocks from the observer on the +x side. Running away from
            // it therefore means a negative x, which is what the check at the end of the loop
            // looks for.
            registry.place(38, 102, 100, AIR_Z, charge);
        } else {
            auto fuse = std::make_shared<TimedExplosiveBehavior>(c.thrower, 5.0, 100.0, 5.0, 2,
                                                                 retail::DYNAMITE_KILL, 4.0);
            fuse->_detonate_at = wall_clock_seconds() + 2.0;
            charge.kind = "dynamite";
            charge.behavior = fuse;
            registry.place(10, 102, 100, AIR_Z, charge);
        }
        recorder->frames.clear();
        // Each case moves a second on, so the cache of the case before has run out and the newly
        // placed charge gets into the frame.
        now += 1.0;
        while (director->_publish_due_perception(now)) {
        }
        const auto frame =
            std::find_if(recorder->frames.begin(), recorder->frames.end(),
                         [&](const auto& f) { return f->observer_id == observer.player->id; });
        ASSERT_NE(frame, recorder->frames.end()) << c.what;
        ASSERT_EQ((*frame)->entities.size(), 1u) << c.what;
        EXPECT_EQ((*frame)->entities[0].team, c.team) << c.what;
        EXPECT_EQ((*frame)->entities[0].owner_id, c.thrower) << c.what;
        const auto& players = (*frame)->players;
        // The observer's own snapshot is taken from the frame, as the worker would have it, and
        // not from the live player.
        const auto self_at = std::find_if(players.begin(), players.end(), [&](const auto& p) {
            return p.player_id == observer.player->id;
        });
        ASSERT_NE(self_at, players.end());
        const PlayerSnapshot& self = *self_at;
        BotProfile sharp;
        sharp.skill = 0.95;
        Engagement engagement;
        const auto flight =
            hazard_escape(world, **frame, self, sharp, engagement, (*frame)->created_at);
        EXPECT_EQ(flight.has_value(), c.evaded) << c.what;
        if (flight) EXPECT_LT(flight->x, 0.0) << c.what << ": away from the charge";
    }
}

// Past 192 entities the cache keeps the hazards first, then ordinary entities by kind rank and
// by distance from the live players, and counts what it left out.
TEST_F(BotSensesTest, AnOverflowingEntityListKeepsHazardsThenTheBestRanked) {
    RuntimeMetrics metrics;
    server.metrics = &metrics;
    bot(retail::TEAM1, 100.5, 100.5);
    EntityRegistry& registry = server.entity_registry;
    registry.clear();  // only what this test places
    // The lists hold 3 + 2 + 197 = 202 entities, ten more than the limit of 192. After the five
    // special ones there is room for 187 of the ordinary ones, and the metric must report the ten
    // left out.
    std::vector<int> hazards, intel, crates;
    for (int i = 0; i < 3; ++i) {
        EntityPlacement charge;
        charge.kind = "dynamite";
        charge.behavior = std::make_shared<TimedExplosiveBehavior>(-1, 5.0, 100.0, 5.0, 2,
                                                                   retail::DYNAMITE_KILL, 8.0);
        // The charges stand far from the one bot, beyond the nearest ordinary entities. They can
        // come first only because they are hazards.
        hazards.push_back(registry.place(10, 400.5 + i, 400.5, 60, charge)->entity_id);
    }
    for (int i = 0; i < 2; ++i) {
        EntityPlacement objective;
        objective.kind = "Intel";
        intel.push_back(registry.place(5, 450.5 + i, 450.5, 60, objective)->entity_id);
    }
    for (int i = 0; i < 197; ++i)  // ever farther along +x
        crates.push_back(registry.place(5, 300.5 - i, 100.5, 60)->entity_id);
    std::reverse(crates.begin(), crates.end());  // nearest first
    const double now = monotonic_seconds() + 10.0;
    ASSERT_TRUE(director->_publish_due_perception(now));
    const std::vector<EntitySnapshot>& cached = director->_perception->entities;
    ASSERT_EQ(cached.size(), FRAME_ENTITY_LIMIT);
    std::vector<int> ids;
    for (const EntitySnapshot& e : cached) ids.push_back(e.entity_id);
    std::vector<int> expected = hazards;
    expected.insert(expected.end(), intel.begin(), intel.end());
    expected.insert(expected.end(), crates.begin(), crates.begin() + 187);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(metrics.bot_perception_entity_overflow, 10);
}

// The overflow choice as it was first written, on every entity's whole snapshot: the choice
// that snapshots only the entities it keeps must keep the same ones in the same order.
struct ReferenceRanking {
    // `order` is the ranking and `ids` the same entities as a set, so that an unknown one is found
    // quickly. Both are rewritten together with `until`, the time from which the ranking has to be
    // made again.
    std::vector<int> order;
    std::set<int> ids;
    double until = 0.0;
};

// A lower rank is kept first. Letter case does not matter: Intel gives 2 and RESOURCE gives 4,
// while misc falls through to 5. The ranks start at 2 because the selection below uses 0 and 1 for
// hazards and carried entities. The cast to unsigned char is needed since `std::tolower` is
// undefined for negative values.
int reference_kind_rank(std::string kind) {
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kind == "base" || kind == "intel" || kind == "objective") return 2;
    if (kind == "projectile") return 3;
    if (kind == "crate" || kind == "pickup" || kind == "resource") return 4;
    return 5;
}

// Hazards and carried entities are sorted anew on each call and go in first. The ordinary ones
// follow in the order remembered in `rank` until the limit is reached. A list within the limit is
// returned as it is and leaves `rank` untouched, so results depend on the earlier calls made with
// the same `rank`.
std::vector<EntitySnapshot> reference_selection(const std::vector<EntitySnapshot>& result,
                                                const std::vector<PlayerSnapshot>& players,
                                                double now, ReferenceRanking& rank) {
    if (result.size() <= FRAME_ENTITY_LIMIT) return result;
    std::set<int> carried;
    std::vector<Vector3> live;
    for (const PlayerSnapshot& p : players) {
        if (p.carried_entity_id >= 0) carried.insert(p.carried_entity_id);
        if (p.alive && p.spawned) live.push_back(p.position);
    }
    // Squared distance to the nearest live player, or zero without one, in which case the ids
    // decide among equal ranks.
    const auto distance = [&](const EntitySnapshot& e) {
        if (live.empty()) return 0.0;
        double best = std::numeric_limits<double>::infinity();
        for (const Vector3& at : live) {
            const double dx = at.x - e.position.x, dy = at.y - e.position.y,
                         dz = at.z - e.position.z;
            // The order of the arguments matters. With a NaN as the second one the comparison is
            // false and `best` stays, so a player with a NaN position is ignored. An infinite
            // position gives an infinite distance and is no better than none.
            best = std::min(best, dx * dx + dy * dy + dz * dz);
        }
        return best;
    };
    // The tuples sort by class, then distance, then id. The index at the end leads back to the
    // snapshot and decides only between entries that are otherwise equal.
    std::vector<std::tuple<int, double, int, std::size_t>> urgent;
    std::map<int, std::size_t> ordinary;
    for (std::size_t i = 0; i < result.size(); ++i) {
        const EntitySnapshot& e = result[i];
        if (e.hazardous || carried.contains(e.entity_id))
            urgent.emplace_back(e.hazardous ? 0 : 1, distance(e), e.entity_id, i);
        else
            ordinary[e.entity_id] = i;
    }
    std::sort(urgent.begin(), urgent.end());
    // A new ranking is made when the time is up or an ordinary entity is not in it yet. An entity
    // that has gone does not cause one; it is skipped when the list is put together.
    bool stale = now >= rank.until;
    for (const auto& [id, index] : ordinary)
        if (!rank.ids.contains(id)) stale = true;
    if (stale) {
        std::vector<std::tuple<int, double, int>> ranked;
        for (const auto& [id, index] : ordinary)
            ranked.emplace_back(reference_kind_rank(result[index].kind), distance(result[index]),
                                id);
        std::sort(ranked.begin(), ranked.end());
        rank.order.clear();
        rank.ids.clear();
        for (const auto& [r, d, id] : ranked) {
            rank.order.push_back(id);
            rank.ids.insert(id);
        }
        rank.until = now + ENTITY_RANK_CACHE_SECONDS;
    }
    std::vector<EntitySnapshot> out;
    for (const auto& entry : urgent) {
        if (out.size() >= FRAME_ENTITY_LIMIT) break;
        out.push_back(result[std::get<3>(entry)]);
    }
    for (int id : rank.order) {
        if (out.size() >= FRAME_ENTITY_LIMIT) break;
        // A remembered id may have been removed from the world, or may have become carried and
        // already stand among the urgent ones. In both cases it is missing from `ordinary` and
        // gives up its place to the next in the ranking.
        auto found = ordinary.find(id);
        if (found != ordinary.end()) out.push_back(result[found->second]);
    }
    return out;
}

// Over a run of rebuilds (a fresh ranking, the cached one with entities gone, a new entity, a
// stale time) among players with odd positions (NaN, infinite, shared x, dead, carrying), the
// kept entities are the reference's, field for field.
TEST_F(BotSensesTest, TheOverflowChoiceKeepsWhatTheWholeSnapshotChoiceKept) {
    RuntimeBot& thrower = bot(retail::TEAM2, 100.5, 100.5);
    EntityRegistry& registry = server.entity_registry;
    registry.clear();
    BotRandom rng(11);
    const char* kinds[] = {"crate", "Intel", "base", "pickup", "misc", "RESOURCE", "objective"};
    std::vector<int> placed;
    // Of the 700 entities 8 are dynamite, at 0, 97 and so on to 679, and 7 are medpacks, at 89 to
    // 623. The rest run through the seven kinds in turn, so each rank has many members and the
    // limit of 192 cuts between entities that are close in order.
    for (int i = 0; i < 700; ++i) {
        EntityPlacement options;
        options.kind = kinds[i % 7];
        int type = 5;
        if (i % 97 == 0) {
            type = 10;
            options.kind = "dynamite";
            options.behavior = std::make_shared<TimedExplosiveBehavior>(-1, 5.0, 100.0, 5.0, 2,
                                                                        retail::DYNAMITE_KILL, 8.0);
        } else if (i % 89 == 0) {
            type = 30;
            options.kind = "medpack";
            options.behavior = std::make_shared<MedpackBehavior>(retail::TEAM1, 100, 2);
        }
        // Coarse positions, so that many entities tie on their distance.
        const double x = 20.5 + 4.0 * static_cast<double>(rng.randint(0, 100));
        const double y = 20.5 + 4.0 * static_cast<double>(rng.randint(0, 100));
        placed.push_back(registry.place(type, x, y, 60, options)->entity_id);
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(server.projectile_engine.spawn(retail::GRENADE_TOOL, {150.0 + i, 100, 50},
                                                   {5, 0, 0}, 3.0, thrower.player->id));
    // The players are made by hand and passed straight to the selection, since positions such as
    // NaN or infinity are wanted here without putting real players there.
    std::vector<PlayerSnapshot> players(9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Vector3 at[] = {{100.5, 100.5, 60.0}, {300.5, 100.5, 58.0}, {300.5, 350.5, 61.0},
                          {nan, 200.0, 60.0},   {inf, 50.0, 60.0},    {40.5, nan, 60.0},
                          {250.0, 250.0, 60.0}, {400.5, 20.5, 60.0},  {-inf, 10.0, 60.0}};
    for (std::size_t i = 0; i < players.size(); ++i) {
        players[i].player_id = static_cast<int>(i);
        players[i].alive = i != 6;  // the dead one is no reference point
        players[i].spawned = true;
        players[i].position = at[i];
    }
    // These two are a RESOURCE and an objective. Being carried lifts them out of the ordinary
    // ranking to the place right after the hazards.
    players[1].carried_entity_id = placed[5];
    players[2].carried_entity_id = placed[6];

    ReferenceRanking rank;
    const double start = monotonic_seconds() + 10.0;
    // Runs the reference on snapshots of all entities and the director's own selection on the same
    // state. Each side keeps its own remembered ranking and the two must age alike, so the steps
    // have to run in order and each calls the check once.
    const auto check = [&](double now, const char* step) {
        SCOPED_TRACE(step);
        const BotDirector::SeenEntities all = director->_seen_entities();
        std::vector<EntitySnapshot> whole;
        for (const auto& seen : all.seen)
            whole.push_back(director->_entity_snapshot(all, seen, now, wall_clock_seconds()));
        const std::vector<EntitySnapshot> expected = reference_selection(whole, players, now, rank);
        const std::vector<EntitySnapshot> kept = director->_snapshot_entities(players, now);
        ASSERT_EQ(kept.size(), FRAME_ENTITY_LIMIT);
        ASSERT_EQ(kept.size(), expected.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EntitySnapshot a = kept[i], b = expected[i];
            EXPECT_NEAR(a.detonate_at, b.detonate_at, 0.5) << i;
            a.detonate_at = b.detonate_at = 0.0;  // each read the wall clock on its own
            EXPECT_EQ(a, b) << "entry " << i << ": id " << kept[i].entity_id << " against "
                            << expected[i].entity_id;
        }
    };
    check(start, "a fresh ranking");
    // Takes away every second entity of the first 300, 150 in all, among them one dynamite and the
    // objective that player 2 carries. The remembered ranking then holds ids that no longer exist.
    for (int i = 0; i < 300; i += 2) registry.remove(placed[i]);
    check(start + 0.1, "the cached ranking, a third of it gone");
    // One unknown id is enough to throw the remembered ranking away, although its time is not up.
    registry.place(5, 101.5, 101.5, 60);
    check(start + 0.2, "a new entity");
    // The ordinary entities keep their remembered order even though the distances have changed,
    // while the hazards are sorted by the new position. Both selections must do this in the same
    // way.
    players[0].position = {380.5, 380.5, 60.0};
    check(start + 0.3, "the cached ranking, its reference point moved");
    check(start + 1.0, "a stale time");
    // The players still alive have a NaN or an infinity in their position. All distances come out
    // infinite, so rank and id alone decide.
    players[0].alive = false;
    players[1].alive = false;
    players[2].alive = false;
    players[7].alive = false;
    check(start + 2.0, "only players without a usable position");
}

TEST_F(BotSensesTest, StaleIntentsAreDroppedAndTheNewestStays) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    const double now = monotonic_seconds();
    const std::int64_t life = runtime.player->replication_generation;
    struct Case {
        const char* name;
        std::function<void(BotIntent&)> change;
        bool kept;
    };
    // Generation, map epoch and mode epoch must match exactly. The topology may be older than the
    // director's but not newer, and a life of -1 fits any life. An intent whose expiry equals
    // `now` has already expired.
    const Case cases[] = {
        {"other generation", [](BotIntent& i) { i.bot_generation += 1; }, false},
        {"other life", [&](BotIntent& i) { i.life_id = life + 1; }, false},
        {"any life", [](BotIntent& i) { i.life_id = -1; }, true},
        {"other map epoch", [](BotIntent& i) { i.map_epoch += 1; }, false},
        {"other mode epoch", [](BotIntent& i) { i.mode_epoch += 1; }, false},
        {"topology ahead", [](BotIntent& i) { i.topology_version += 1; }, false},
        {"topology behind", [](BotIntent& i) { i.topology_version -= 1; }, true},
        {"expired", [&](BotIntent& i) { i.expires_at = now; }, false},
    };
    std::int64_t frame = 10;
    for (const Case& c : cases) {
        // A new and higher frame id for each case, so that a refusal can come only from the field
        // the case changes.
        auto intent = intent_for(runtime, ++frame, now);
        intent->life_id = life;
        c.change(*intent);
        recorder->intents.push_back(intent);
        director->_drain_intents(now);
        EXPECT_EQ(runtime.intent == intent, c.kept) << c.name;
    }
    // The id has to be strictly higher than that of the last accepted intent. This one is valid in
    // all other fields and is still dropped, so an intent delivered twice takes effect once.
    auto repeat = intent_for(runtime, runtime.last_intent_frame, now);
    recorder->intents.push_back(repeat);
    director->_drain_intents(now);
    EXPECT_NE(runtime.intent, repeat) << "a frame id equal to the last accepted one";
}

TEST_F(BotSensesTest, AVisibleTargetOpensALockThatLapsesWithItsLease) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    runtime.profile.skill = 0.0;
    PlayerPtr enemy = human(50, retail::TEAM2, 100.5, 110.5);  // 90 degrees off the view
    const double now = monotonic_seconds();
    // The read-only generation binds only to player objects a snapshot has described.
    director->_snapshot_player(*enemy);
    auto intent = intent_for(runtime, 1, now);
    intent->look = LookIntent{{enemy->eye_x, enemy->eye_y, enemy->eye_z}, true, 50, 1, 0.0};
    recorder->intents.push_back(intent);
    const double noise = runtime.aim.yaw_noise;
    director->_drain_intents(now);
    EXPECT_EQ(runtime.lock_player_id, 50);
    EXPECT_GE(runtime.aim.yaw_noise - noise, 0.05) << "a first-sight overshoot toward the turn";
    EXPECT_LE(runtime.aim.yaw_noise - noise, 0.18);
    // The lease lasts 0.45 s from its last confirmation: at 0.449 s the target is still found, at
    // 0.46 s it is not. The aim then falls back to the fixed point in the look.
    EXPECT_NE(director->_lock_target(runtime, *intent->look, now + 0.449), nullptr);
    EXPECT_EQ(director->_lock_target(runtime, *intent->look, now + 0.46), nullptr);
    EXPECT_EQ(director->_live_aim_point(runtime, *intent->look, now + 0.46).second, 0.0)
        << "without a lease the look's own point";
    // Reconfirmed by the worker, 0.6 s into the lock: settle 0.5.
    runtime.lock_confirmed_at = now + 0.5;
    const auto [point, settle] = director->_live_aim_point(runtime, *intent->look, now + 0.6);
    EXPECT_NEAR(settle, 0.5, 1e-9);
    EXPECT_NEAR(point.y, enemy->eye_y, 1e-9);
}

TEST_F(BotSensesTest, AConvergedShotIsCommittedThroughTheGatewayWithFeedback) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    PlayerPtr enemy = human(50, retail::TEAM2, 112.5, 100.5);
    // The snapshot gives the enemy a generation, which the look below has to name for the lock to
    // hold.
    director->_snapshot_player(*enemy);
    const int gun = runtime.player->weapon;
    runtime.player->set_tool(gun, true);
    for (int i = 0; i < 3; ++i) runtime.player->simulate_tick(server.tick_interval);
    const int clip = runtime.player->ammo_clip;
    double now = monotonic_seconds();
    auto intent = intent_for(runtime, 1, now);
    intent->life_id = runtime.player->replication_generation;
    intent->look = LookIntent{{enemy->eye_x, enemy->eye_y, enemy->eye_z}, true, 50, 1, 0.0};
    intent->action.kind = BotActionKind::FIRE;
    intent->action.tool_id = -1;  // the gun in hand, whatever the class's loadout
    intent->priority = BotIntentPriority::COMBAT;
    recorder->intents.push_back(intent);
    director->_drain_intents(now);
    int committed = 0;
    // Each step turns the view by a tenth of a second's worth while `now` stands still, so the
    // intent does not run out during the turn. The loop ends with the first committed action, and
    // the 20 steps bound it if the aim does not settle.
    for (int step = 0; step < 20 && committed == 0; ++step) {
        director->_apply_motor(runtime, now, 0.1);
        committed = director->drain_actions(1);
    }
    ASSERT_EQ(committed, 1);
    EXPECT_EQ(runtime.player->ammo_clip, clip - 1) << "the shot spent its round";
    EXPECT_EQ(runtime.feedback_action_kind, "fire");
    EXPECT_LT(enemy->health, 100) << "the gun at twelve blocks hits";
    EXPECT_TRUE(runtime.feedback_action_accepted);
    // The trigger stays down for at least two more loops after the shot and is not released in the
    // loop that fired it.
    EXPECT_GE(runtime.action_primary_until_loop, server.loop_count + 2);
    EXPECT_TRUE(runtime.pending_action) << "the lock holds the latch for sustained fire";
    EXPECT_GT(runtime.next_fire_at, now);
    EXPECT_LT(runtime.aim.pitch_noise, 0.0) << "recoil lifts the muzzle";
}

// Under a live lock a burst of 3 with a 0.5 s pause: two shots a weapon interval apart, then
// the interval and the pause, then a new burst of 3.
TEST_F(BotSensesTest, ABurstFollowsTheWeaponIntervalAndPausesAfterItsLastShot) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    PlayerPtr enemy = human(50, retail::TEAM2, 112.5, 100.5);
    director->_snapshot_player(*enemy);
    runtime.player->set_tool(runtime.player->weapon, true);
    for (int i = 0; i < 3; ++i) runtime.player->simulate_tick(server.tick_interval);
    BotAction fire;
    fire.kind = BotActionKind::FIRE;
    fire.burst = 3;
    fire.burst_pause = 0.5;
    double now = monotonic_seconds();
    std::vector<double> gaps;
    std::vector<int> left;
    for (int shot = 0; shot < 4; ++shot) {
        // The lock is renewed before each shot because `now` jumps to the next firing time. After
        // the pause of half a second a lease of 0.45 s would have lapsed, and the burst would no
        // longer run under a live lock.
        runtime.lock_player_id = 50;
        runtime.lock_generation = 1;
        runtime.lock_confirmed_at = now;
        runtime.pending_action = fire;
        // Keeps rounds in the clip, so that an empty one does not refuse a shot and upset the
        // spacing.
        runtime.player->ammo_clip = std::max(runtime.player->ammo_clip, 5);
        director->_commit_pending_action(runtime, fire, now);
        ASSERT_TRUE(runtime.feedback_action_accepted) << "shot " << shot;
        // The time until the next shot, measured from this one. With an interval of 0.2 s the four
        // gaps would be 0.2, 0.2, 0.7 and 0.2.
        gaps.push_back(runtime.next_fire_at - now);
        left.push_back(runtime.burst_remaining);
        now = runtime.next_fire_at;
        // The weapon's own cadence runs on the real clock: the test does not wait for it.
        runtime.player->next_shot_time = 0.0;
        runtime.player->last_shot_time = 0.0;
    }
    const double interval = gaps[0];
    EXPECT_GT(interval, 0.0);
    EXPECT_NEAR(gaps[1], interval, 1e-9);
    EXPECT_NEAR(gaps[2], interval + 0.5, 1e-9) << "the pause after the third";
    EXPECT_NEAR(gaps[3], interval, 1e-9) << "a new burst";
    EXPECT_EQ(left, (std::vector<int>{2, 1, 0, 2}));
}

// Only a more urgent intent cancels a latched action, or any intent that ends a breach.
TEST_F(BotSensesTest, ALatchedActionYieldsOnlyToAMoreUrgentIntentOrTheEndOfABreach) {
    struct Case {
        BotIntentPriority latched, incoming;
        bool breach_before, breach_after;
        bool kept;
        const char* why;
    };
    const Case cases[] = {
        {BotIntentPriority::ROUTINE, BotIntentPriority::COMBAT, false, false, false, "more urgent"},
        {BotIntentPriority::COMBAT, BotIntentPriority::COMBAT, false, false, true, "as urgent"},
        {BotIntentPriority::COMBAT, BotIntentPriority::ROUTINE, false, false, true, "less urgent"},
        {BotIntentPriority::ROUTINE, BotIntentPriority::ROUTINE, true, false, false,
         "the breach is over"},
        {BotIntentPriority::ROUTINE, BotIntentPriority::ROUTINE, true, true, true,
         "the breach goes on"},
    };
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    std::int64_t frame = 0;
    const double now = monotonic_seconds();
    for (const Case& c : cases) {
        auto before = intent_for(runtime, ++frame, now);
        if (c.breach_before) before->movement.affordance = MovementAffordance::BREACH;
        // This first intent only sets the movement the bot is on, a breach or not. It is taken in
        // before the action is latched, so it cannot cancel that action itself.
        recorder->intents.push_back(before);
        director->_drain_intents(now);
        BotAction build;
        build.kind = BotActionKind::BUILD;
        build.position = Vector3{102.0, 100.0, AIR_Z};
        // The action is latched by hand, so its priority comes straight from the table. The
        // deadline is five seconds off, which leaves the incoming intent as the sole reason for
        // losing it.
        runtime.pending_action = build;
        runtime.pending_action_priority = c.latched;
        runtime.pending_action_deadline = now + 5.0;
        auto after = intent_for(runtime, ++frame, now);
        after->priority = c.incoming;
        if (c.breach_after) after->movement.affordance = MovementAffordance::BREACH;
        recorder->intents.push_back(after);
        director->_drain_intents(now);
        EXPECT_EQ(runtime.pending_action.has_value(), c.kept) << c.why;
        // Clears what a kept case leaves behind, so that the next one starts without a latched
        // action.
        director->_clear_pending_action(runtime);
    }
}

TEST_F(BotSensesTest, ARefusedDeployWithoutStockReportsNoStock) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    BotAction deploy;
    deploy.kind = BotActionKind::DEPLOY;
    deploy.tool_id = retail::LANDMINE_TOOL;
    deploy.request_id = 3;
    runtime.player->loadout.push_back(retail::LANDMINE_TOOL);
    struct Case {
        int stock;
        bool accepted;
        const char* reason;
    };
    // The stock is looked at only for a refused action. The third case is a bot that has just
    // placed its last mine: nothing is left, yet the result is reported as accepted.
    for (const Case& c : {Case{0, false, "no_stock"}, Case{2, false, "service_rejected"},
                          Case{0, true, "accepted"}}) {
        runtime.player->deployable_stock[retail::LANDMINE_TOOL] = c.stock;
        director->_record_action_result(runtime, deploy, c.accepted, monotonic_seconds());
        EXPECT_EQ(runtime.feedback_reason, c.reason) << c.stock << " " << c.accepted;
        EXPECT_EQ(runtime.feedback_request_id, 3);
    }
}

// A bot that leaves, retired or orphaned, takes its queued gateway action with it: the one
// action the loop commits next is the staying bot's.
TEST_F(BotSensesTest, ALeavingBotTakesItsQueuedGatewayAction) {
    for (const bool orphaned : {false, true}) {
        SCOPED_TRACE(orphaned ? "orphaned" : "retired");
        RuntimeBot& leaving = bot(retail::TEAM1, 100.5, 100.5);
        RuntimeBot& staying = bot(retail::TEAM2, 110.5, 100.5);
        // Keeps the player alive beyond the removal. The reference `leaving` must not be used
        // after that, because its runtime entry goes with the bot.
        const PlayerPtr leaver = leaving.player;
        const double now = monotonic_seconds();
        for (RuntimeBot* runtime : {&leaving, &staying}) {
            BotAction build;
            build.kind = BotActionKind::BUILD;
            build.position = Vector3{runtime->player->x + 2.0, runtime->player->y, AIR_Z};
            runtime->pending_action = build;
            runtime->pending_action_serial = 1;
            // This puts the build into the gateway queue and does not carry it out yet. The leaver
            // is queued first, so its action would be the next one committed.
            director->_execute_pending(*runtime, now);
        }
        ASSERT_EQ(director->_pending_gateway_actions.size(), 2u);
        if (orphaned) {
            // The player vanishes from the server without the director being told. The next update
            // has to notice the orphan and clean up after it.
            server.players.remove(leaver->id);
            director->request_population_refresh();  // the tick stops after the orphan pass
            run_awaitable(io, director->update(server.tick_interval));
        } else {
            ASSERT_TRUE(run_awaitable(io, director->remove_bot(leaver, true)));
        }
        EXPECT_FALSE(director->_runtime.contains(leaver->id));
        // One action is allowed and one is committed. An entry of the leaver still in the queue
        // would have used up that one turn, and the staying bot would have no feedback.
        EXPECT_EQ(director->drain_actions(1), 1);
        EXPECT_EQ(staying.feedback_action_kind, "build");
        EXPECT_TRUE(director->_pending_gateway_actions.empty());
        // Removes the second bot too, so the other way of leaving begins with no bots and an empty
        // queue.
        run_awaitable(io, director->remove_bot(staying.player, true));
    }
}

// How closely an aimed action must face its point, and how fire-lane rays are rationed: four
// a tick for all bots, one per bot per 0.1 s, the last answer standing in between.
TEST_F(BotSensesTest, AimedActionsNeedTheirFacingAndShareTheLaneProbes) {
    RuntimeBot& first = bot(retail::TEAM1, 100.5, 100.5);
    first.profile.skill = 1.0;
    first.profile.aim_noise = 0.0;
    struct Case {
        BotActionKind kind;
        bool with_position;
        double distance;
        double threshold;
    };
    // Thresholds are cosines of the allowed angle. Melee allows 90 degrees at one block, about 69
    // at 1.85 and about 44 at three. A build at ten blocks allows 0.045 + 0.03 radians, about 4.3
    // degrees, and a shot at twenty about 1.9.
    const Case cases[] = {
        {BotActionKind::MELEE, false, 1.0, 0.0},
        {BotActionKind::MELEE, false, 1.85, 0.36},
        {BotActionKind::MELEE, false, 3.0, 0.72},
        {BotActionKind::BUILD, true, 10.0, std::cos(std::atan2(0.45, 10.0) + 0.03)},
        {BotActionKind::FIRE, false, 20.0, std::cos(std::atan2(0.5, 20.0) * 0.9 + 0.01)},
    };
    for (const Case& c : cases) {
        BotAction action;
        action.kind = c.kind;
        if (c.with_position) action.position = Vector3{110, 100, AIR_Z};
        EXPECT_NEAR(director->_facing_threshold(first, action, c.distance), c.threshold, 1e-9)
            << to_string(c.kind) << " at " << c.distance;
    }

    // A wall five blocks ahead of ten bots in a row.
    std::vector<RuntimeBot*> row{&first};
    for (int i = 1; i < 10; ++i) row.push_back(&bot(retail::TEAM1, 100.5, 100.5 + i));
    // The wall stands in column x 105 across all ten rows, so every lane is really blocked. A lane
    // reported as clear is therefore one that has not been probed.
    for (int y = 100; y < 110; ++y)
        for (int z = AIR_Z - 3; z <= AIR_Z; ++z) server.world_manager->set_block(105, y, z, true);
    const double now = monotonic_seconds();
    const Vector3 ahead{10.0, 0.0, 0.0};
    std::vector<bool> clear;
    for (RuntimeBot* runtime : row)
        clear.push_back(director->_fire_lane_clear(*runtime, ahead, 10, now));
    EXPECT_EQ(clear,
              (std::vector<bool>{false, false, false, false, true, true, true, true, true, true}))
        << "four fresh probes; the others keep a fresh lock's clear lane";
    // The counter is reset by hand because no director tick runs here. The first four bots probed
    // 0.05 s ago, less than the 0.1 s between two probes of one bot, so they use their remembered
    // answer. The four probes go to the next four bots, which leaves two unprobed.
    director->_wall_probes_this_tick = 0;  // the next tick, 0.05 s later
    clear.clear();
    for (RuntimeBot* runtime : row)
        clear.push_back(director->_fire_lane_clear(*runtime, ahead, 10, now + 0.05));
    EXPECT_EQ(clear, (std::vector<bool>{false, false, false, false, false, false, false, false,
                                        true, true}))
        << "the first four keep their answer; the next four probe";
}

// A bot that picks up a burdensome objective in a mode that forbids shooting with it loses its
// latched shot, the shot and look of its intent, its lock and its trigger.
TEST_F(BotSensesTest, ABurdenedCarrierDropsItsWeaponWork) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    const double now = monotonic_seconds();
    auto intent = intent_for(runtime, 1, now);
    intent->action.kind = BotActionKind::FIRE;
    intent->look = LookIntent{{110.5, 100.5, EYE_Z}, true, 50, 1, 0.0};
    runtime.intent = intent;
    // Latches the shot as an accepted intent would, so that there is a pending action as well as
    // the intent, the lock and the trigger to be cleared.
    director->_latch_action(runtime, *intent);
    runtime.lock_player_id = 50;
    runtime.action_primary_until_loop = server.loop_count + 2;
    runtime.action_primary_kind = BotActionKind::FIRE;
    ASSERT_TRUE(director->_enforce_weapon_capability(runtime)) << "free hands change nothing";
    ASSERT_TRUE(runtime.pending_action);

    runtime.player->pickup_burdensome = true;
    EXPECT_FALSE(director->_enforce_weapon_capability(runtime));
    EXPECT_FALSE(runtime.pending_action);
    ASSERT_TRUE(runtime.intent);
    EXPECT_EQ(runtime.intent->action.kind, BotActionKind::NONE);
    EXPECT_FALSE(runtime.intent->look);
    EXPECT_EQ(runtime.intent->tool_id, -1);
    EXPECT_EQ(runtime.intent->frame_id, 1) << "the rest of the intent stands";
    EXPECT_EQ(runtime.lock_player_id, -1);
    EXPECT_EQ(runtime.action_primary_until_loop, -1);
    EXPECT_FALSE(runtime.player->input.primary_fire);
    // The bot still carries its burden. Once the mode allows shooting with it, the same check lets
    // weapons be used again.
    server.mode->shoot_with_intel = true;
    EXPECT_TRUE(director->_enforce_weapon_capability(runtime));
}

// A body stuck below the solid waterbed dies the ordinary death after six seconds in one place,
// without a death penalty; moving two blocks starts the count again.
TEST_F(BotSensesTest, ABotStuckBelowTheWaterbedDiesAfterSixSeconds) {
    RuntimeBot& runtime = bot(retail::TEAM1, 150.5, 150.5);
    Player& body = *runtime.player;
    // Heights grow downward, so 238 is far below the ground of the flat map. The times are passed
    // in by hand, which makes six seconds pass without waiting.
    body.set_position(150.5, 150.5, 238.0);
    const double t = monotonic_seconds();
    director->_recover_buried_bot(runtime, t);
    director->_recover_buried_bot(runtime, t + 5.9);
    EXPECT_TRUE(body.alive);
    body.set_position(152.5, 150.5, 238.0);  // two blocks on
    // The move is noticed at 6.0, the moment the first count would have ended, and the count
    // begins again from there. At 11.9 it stands at 5.9 s and the bot lives; at 12.0 it reaches
    // six and the bot dies.
    director->_recover_buried_bot(runtime, t + 6.0);
    EXPECT_TRUE(body.alive) << "the timer restarted";
    director->_recover_buried_bot(runtime, t + 11.9);
    EXPECT_TRUE(body.alive);
    director->_recover_buried_bot(runtime, t + 12.0);
    EXPECT_FALSE(body.alive);
    EXPECT_TRUE(body.death_penalty_exempt);
}

// The wade lease carries the body's water contact to the next frame; a landing on safe ground
// ends it and brakes a swim that the landing completed.
TEST_F(BotSensesTest, ALandingFromTheWaterEndsTheWadeLeaseAndBrakes) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    Player& body = *runtime.player;
    const double t = monotonic_seconds();
    // Contact with the water starts a lease of half a second. The snapshot taken next reports the
    // bot as wading.
    body.wade = true;
    director->observe_player_physics(body, t);
    EXPECT_DOUBLE_EQ(runtime.wade_observed_until, t + 0.5);
    EXPECT_TRUE(director->_snapshot_player(body).wade);

    auto swim = intent_for(runtime, 4, t);
    swim->movement.affordance = MovementAffordance::SWIM;
    swim->movement.direction = {1, 0, 0};
    runtime.intent = swim;
    // Leaving the water and standing on ground in the same observation is what counts as the
    // landing. The swim intent is still the current one, so its jump frame is used up and its
    // direction no longer drives the keys.
    body.wade = false;
    body.grounded = true;
    director->observe_player_physics(body, t + 0.2);
    EXPECT_EQ(runtime.wade_observed_until, 0.0);
    EXPECT_DOUBLE_EQ(runtime.water_landed_at, t + 0.2);
    EXPECT_EQ(runtime.last_jump_frame, 4) << "that intent cannot jump again";
    ASSERT_TRUE(runtime.movement_input);
    EXPECT_EQ(*runtime.movement_input, MovementKeys{}) << "at rest: nothing to brake against";
    // An intent made after the landing moves the bot again.
    auto walk = intent_for(runtime, 5, t + 0.3);
    walk->movement.direction = {1, 0, 0};
    runtime.intent = walk;
    director->_apply_motor(runtime, t + 0.3, 0.1);
    EXPECT_TRUE((*runtime.movement_input)[0]) << "forward";
}

// The water look-ahead of a walking bot reaches the end of its probe distance: at 2.2 blocks
// the last sample (clamped from 2.5) lies over the water column 103 while 2.0 does not.
TEST_F(BotSensesTest, TheWaterLookAheadSeesTheFarEndOfItsDistance) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.9, 100.5);
    world::WorldManager& world = *server.world_manager;
    // Takes out the ground of this one column down to the layer above 239, so that it counts as
    // water. The columns before it stay dry.
    for (int z = world::FLAT_MAP_GROUND_Z; z < 239; ++z)
        if (world.get_solid(103, 100, z)) world.set_block(103, 100, z, false);
    ASSERT_TRUE(world.is_water_column(103, 100));
    struct Case {
        double speed;  // the probe distance is 0.65 plus ten times the planar speed
        bool live;
    };
    // The bot stands at x 100.9. A speed of 0.135 gives a probe of 2.0 blocks, ending at 102.9 in
    // the dry column 102. A speed of 0.155 gives 2.2, ending at 103.1 over the water.
    for (const Case& c : {Case{0.135, true}, Case{0.155, false}}) {
        SCOPED_TRACE(c.speed);
        runtime.player->vx = c.speed;
        EXPECT_EQ(director->_waypoint_is_live(runtime, {1, 0, 0}, MovementAffordance::WALK),
                  c.live);
    }
}

// Walking slides around a pillar by the steering fan without changing the route's edges: a drop
// or a dry jump whose probe fails stops instead.
TEST_F(BotSensesTest, WalkingSteersAroundAPillarWhileSpecialEdgesStop) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.95);
    for (int z = AIR_Z - 3; z <= AIR_Z; ++z) server.world_manager->set_block(101, 100, z, true);
    const double now = monotonic_seconds();
    const Vector3 east{1, 0, 0};
    // Straight on, centred and 20 degrees either way meet the pillar or graze it with a
    // shoulder; 40 degrees toward +y passes it.
    const Vector3 steered =
        director->_live_movement_direction(runtime, east, MovementAffordance::WALK, now);
    const double forty = 40.0 * std::numbers::pi / 180.0;
    EXPECT_NEAR(steered.x, std::cos(forty), 1e-9);
    EXPECT_NEAR(steered.y, std::sin(forty), 1e-9);
    // For these movements the direction comes back either unchanged or as zero. Turning it would
    // lead the bot off the edge its route was planned for.
    for (MovementAffordance edge : {MovementAffordance::DROP, MovementAffordance::JUMP,
                                    MovementAffordance::BREACH, MovementAffordance::JETPACK}) {
        const Vector3 held = director->_live_movement_direction(runtime, east, edge, now);
        EXPECT_EQ(held, (Vector3{0, 0, 0})) << to_string(edge) << " is never rotated";
    }
    for (int z = AIR_Z - 3; z <= AIR_Z; ++z) server.world_manager->set_block(101, 100, z, false);
    EXPECT_EQ(director->_live_movement_direction(runtime, east, MovementAffordance::DROP, now),
              east)
        << "a live drop goes ahead";
}

// A jump at a two-cell rise holds the crouch in the air, which lifts the feet the rest of the
// way, so a bot at the end of a trench whose rim is two cells up stands on the rim after one
// jump; the lowest jump of any class (the Engineer's) clears it too. A one-cell rise and a rise
// no jump clears never crouch. The motor runs on its phase, every sixth tick; the body steps
// every tick.
TEST_F(BotSensesTest, AJumpAtATwoCellRiseCrouchesInTheAirAndLandsOnTheRim) {
    RuntimeBot& runtime = bot(retail::TEAM1, 101.5, 100.5);
    Player& body = *runtime.player;
    world::WorldManager& world = *server.world_manager;
    // A trench three long (x 100-102) and one wide (y 100) cut into a plateau `rise` cells high.
    const auto plateau = [&](int rise) {
        for (int x = 96; x <= 106; ++x)
            for (int y = 96; y <= 104; ++y)
                for (int z = AIR_Z - 3; z <= AIR_Z; ++z) {
                    const bool trench = y == 100 && x >= 100 && x <= 102;
                    // With a rise of 2 the solid layers are AIR_Z - 1 and AIR_Z, since z grows
                    // downward. The trench is kept open down to the ground.
                    const bool solid = !trench && z > AIR_Z - rise;
                    if (world.get_solid(x, y, z) != solid) world.set_block(x, y, z, solid);
                }
    };
    struct Case {
        int class_id;
        int rise;
        bool climbs;
        bool crouches;
    };
    std::int64_t frame = 100;
    for (const Case& c :
         {Case{retail::CLASS::ENGINEER, 2, true, true}, Case{retail::CLASS::MEDIC, 2, true, true},
          Case{retail::CLASS::SPECIALIST, 2, true, true},
          Case{retail::CLASS::ENGINEER, 1, true, false},
          Case{retail::CLASS::SPECIALIST, 3, false, false}}) {
        SCOPED_TRACE(testing::Message() << "class " << c.class_id << " rise " << c.rise);
        plateau(c.rise);
        body.class_id = c.class_id;
        // The same body serves all the classes. Its movement values are refreshed after the class
        // is changed, as otherwise the jump would still be that of the class before.
        body.refresh_movement_profile();
        body.set_position(101.5, 100.5, EYE_Z);
        body.set_velocity(0.0, 0.0, 0.0);
        // One step of the body settles it on the trench floor. The assertion makes sure that it
        // really stands, since the jump has to start from the ground.
        body.update(1.0 / 60.0);
        ASSERT_TRUE(body.grounded);
        const double now = monotonic_seconds();
        auto jump = intent_for(runtime, ++frame, now);
        // The run takes up to 120 ticks, which is two seconds. The usual life of 0.4 s would end
        // the intent in mid-jump.
        jump->expires_at = now + 60.0;
        jump->movement.direction = {0, 1, 0};
        jump->movement.jump = true;
        jump->movement.affordance = MovementAffordance::JUMP;
        runtime.intent = jump;
        bool crouched = false;
        bool landed = false;
        for (int tick = 0; tick < 120 && !landed; ++tick) {
            ++server.loop_count;
            // The motor gets the time of all the ticks since its last turn, while the body moves
            // one tick at a time. The crouch is looked at on each tick, so a short one is not
            // missed.
            if (tick % MOTOR_PHASE_COUNT == 0)
                director->_apply_motor(runtime, now + tick / 60.0, MOTOR_PHASE_COUNT / 60.0);
            crouched = crouched || body.input.crouch;
            body.update(1.0 / 60.0);
            // Standing beyond y 101 means the bot has left the trench, which is one cell wide at y
            // 100. Being on the ground inside the trench again does not count.
            landed = body.grounded && body.y > 101.0;
        }
        EXPECT_EQ(landed, c.climbs) << "at " << body.x << ", " << body.y << ", " << body.z;
        if (landed)
            EXPECT_EQ(std::lround(body.z + body._current_contact_offset()), test::GROUND - c.rise);
        EXPECT_EQ(crouched, c.crouches);
        // The landing ends the hold at the next motor step.
        director->_apply_motor(runtime, now + 2.0, MOTOR_PHASE_COUNT / 60.0);
        EXPECT_FALSE(body.input.crouch);
    }
}

TEST_F(BotSensesTest, TaskRequestsAreDeduplicatedPerLife) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    runtime.player->blocks = 10;
    BotAction build;
    build.kind = BotActionKind::BUILD;
    build.position = Vector3{102, 100, AIR_Z};
    build.request_id = 7;
    EXPECT_TRUE(director->_execute_task_action(runtime, build));
    EXPECT_EQ(runtime.player->blocks, 9);
    // Clears the time of the last build, so that the build cooldown cannot be what stops a second
    // block. The count stays at nine because the request is recognised as already done.
    runtime.player->_last_block_build_at.reset();
    EXPECT_TRUE(director->_execute_task_action(runtime, build)) << "its first result";
    EXPECT_EQ(runtime.player->blocks, 9) << "no second gateway call";
    // Five is lower than the seven already handled, so the request is refused although its target
    // is a free cell.
    build.request_id = 5;
    build.position = Vector3{103, 100, AIR_Z};
    EXPECT_FALSE(director->_execute_task_action(runtime, build)) << "a late request";
    EXPECT_EQ(runtime.player->blocks, 9);
    director->_record_action_result(runtime, build, false, 1.0);
    EXPECT_EQ(runtime.feedback_reason, "service_rejected");
    // The memory of handled requests belongs to one life. After this the very request that was
    // refused as late is carried out, and the blocks go from nine to eight.
    runtime.player->replication_generation += 1;  // a new life
    EXPECT_TRUE(director->_execute_task_action(runtime, build));
    EXPECT_EQ(runtime.player->blocks, 8);
}

TEST_F(BotSensesTest, ABuildWhoseIntentIsReplacedBeforeTheMotorRanIsStillCommittedOnce) {
    // The motor visits a bot every few ticks; a newer intent may arrive first.
    struct Case {
        const char* name;
        double replaced_after;  // seconds from the build intent's making
        bool committed;
    };
    // Intents live 0.4 s. At 0.1 s the build is still valid, so the arrival of the newer intent
    // commits it. At 0.5 s it has expired and is dropped.
    for (const Case c :
         {Case{"replaced while live", 0.1, true}, Case{"replaced once expired", 0.5, false}}) {
        SCOPED_TRACE(c.name);
        RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
        runtime.player->blocks = 10;
        const double now = monotonic_seconds();
        auto build = intent_for(runtime, 1, now);
        build->action.kind = BotActionKind::BUILD;
        build->action.tool_id = retail::BLOCK_TOOL;
        build->action.position = Vector3{102, 100, AIR_Z};
        recorder->intents.push_back(build);
        director->_drain_intents(now);
        const double later = now + c.replaced_after;
        recorder->intents.push_back(intent_for(runtime, 2, later));
        director->_drain_intents(later);
        EXPECT_EQ(runtime.player->blocks, c.committed ? 9 : 10);
        EXPECT_EQ(runtime.feedback_action_kind, c.committed ? "build" : "");
        // The motor now runs with the newer intent. If the build were still latched it would be
        // tried here a second time, which the block count would show.
        director->_apply_motor(runtime, later, 0.1);
        EXPECT_EQ(runtime.player->blocks, c.committed ? 9 : 10) << "never a second time";
        run_awaitable(io, director->remove_bot(runtime.player, true));
    }
}

TEST_F(BotSensesTest, KeysCarryTheHeadingErrorFromPressToPress) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    const double angle = 20.0 * std::numbers::pi / 180.0;
    double forward = 0.0, side = 0.0;
    int strafes = 0;
    // The keys can point only in steps of 45 degrees, so a heading of 20 degrees has to come from
    // mixing presses. The first press is plain forward, the nearest step, and the error is kept
    // for the next.
    const auto first = director->_movement_keys(runtime, std::cos(angle), std::sin(angle));
    EXPECT_EQ(first, std::make_pair(1, 0)) << "plain forward first";
    for (int i = 0; i < 99; ++i) {
        const auto [f, s] = director->_movement_keys(runtime, std::cos(angle), std::sin(angle));
        // Forward with strafe has length 1.41, so each press is brought to length one before it is
        // summed. The direction of the sum then shows the average heading, which has to lie within
        // three degrees of 20.
        const double length = std::hypot(f, s);
        forward += f / length;
        side += s / length;
        if (s != 0) ++strafes;
    }
    EXPECT_GT(strafes, 0);
    EXPECT_NEAR(std::atan2(side, forward), angle, 3.0 * std::numbers::pi / 180.0);
    EXPECT_EQ(director->_movement_keys(runtime, 0.7071, 0.7071), std::make_pair(1, 1));
    // An input this small presses no key and also clears the remembered error, so a stopped bot
    // does not begin its next walk with an old correction.
    EXPECT_EQ(director->_movement_keys(runtime, 0.05, 0.05), std::make_pair(0, 0));
    EXPECT_EQ(runtime.key_residual, std::make_pair(0.0, 0.0));
}

TEST_F(BotSensesTest, FriendlyPathCellsLieAheadOfMovingTeammates) {
    RuntimeBot& walker = bot(retail::TEAM1, 100.5, 100.5);
    RuntimeBot& builder = bot(retail::TEAM1, 110.5, 110.5);
    RuntimeBot& enemy = bot(retail::TEAM2, 120.5, 120.5);
    const double now = monotonic_seconds();
    for (RuntimeBot* runtime : {&walker, &builder, &enemy}) {
        auto intent = intent_for(*runtime, 1, now);
        intent->movement.direction = {1, 0, 0};
        runtime->intent = intent;
    }
    // The builder is left out by its id and the enemy by its team, so the cells are the walker's
    // alone. From x 100.5 the three points are 101.25, 102.0 and 102.75, which fall into the
    // columns 101, 102 and 102.
    const auto cells = director->friendly_path_cells(retail::TEAM1, builder.player->id);
    const int layer = static_cast<int>(std::floor(EYE_Z));
    const std::set<std::array<int, 3>> expected{
        {101, 100, layer}, {101, 100, layer + 1}, {102, 100, layer}, {102, 100, layer + 1}};
    EXPECT_EQ(cells, expected) << "0.75 and 1.5 and 2.25 ahead, two heights, coincident merged";
    // A dead teammate reserves nothing, although its intent still names a direction.
    walker.player->alive = false;
    EXPECT_TRUE(director->friendly_path_cells(retail::TEAM1, builder.player->id).empty());
    // The construction check refuses a build on those cells for the walker's team.
    walker.player->alive = true;
    EXPECT_EQ(server.construction->rejection_reason(builder.player->id, retail::TEAM1,
                                                    {{102, 100, layer + 1}}),
              "reserved construction or friendly path");
}

TEST_F(BotSensesTest, AWalkingBotFollowsItsIntentWithKeysAndTurnsItsView) {
    RuntimeBot& runtime = bot(retail::TEAM1, 100.5, 100.5);
    const double now = monotonic_seconds();
    auto intent = intent_for(runtime, 1, now);
    intent->movement.direction = {0, 1, 0};
    intent->look = LookIntent{{100.5, 130.5, EYE_Z}, false, -1, 0, 0.0};
    runtime.intent = intent;
    // The four steps end at 0.3 s, inside the intent's life of 0.4 s. The view turns from +x to +y
    // during them, so the way to +y can be a strafe or already forward, and the check accepts
    // either key.
    for (int i = 0; i < 4; ++i) director->_apply_motor(runtime, now + 0.1 * i, 0.1);
    ASSERT_TRUE(runtime.movement_input);
    EXPECT_TRUE((*runtime.movement_input)[0] || (*runtime.movement_input)[3])
        << "forward or strafe toward +y";
    EXPECT_GT(runtime.player->o_y, 0.5) << "the view turned toward the look";
    // A dead bot idles with its keys off and the display bit off.
    runtime.player->alive = false;
    // A second on, the intent has expired too, but the body's death is what is checked here: the
    // keys are cleared and not left as the last step set them.
    director->_apply_motor(runtime, now + 1.0, 0.1);
    EXPECT_EQ(*runtime.movement_input, MovementKeys{});
    EXPECT_FALSE(runtime.player->input.can_display_weapon);
}

TEST_F(BotSensesTest, AHumanWhoseIdGoesToAnotherHumanIsGenerationTwo) {
    PlayerPtr first = human(60, retail::TEAM1, 100.5, 100.5);
    EXPECT_EQ(director->_player_generation(*first), 1);
    server.players.remove(60);
    // The same id with a new Player object counts as somebody new. The read-only lookup reports -1
    // for an object not yet described and assigns nothing; the next call gives it generation two,
    // and from then on both agree.
    PlayerPtr second = human(60, retail::TEAM1, 100.5, 100.5);
    EXPECT_EQ(director->_player_generation_readonly(*second), -1) << "never described";
    EXPECT_EQ(director->_player_generation(*second), 2);
    EXPECT_EQ(director->_player_generation_readonly(*second), 2);
}

// The objective kinds of each mode, read from the live mode's own state.
TEST_F(BotSensesTest, ObjectiveModesPublishTheKindsTheirPoliciesRead) {
    const PlayerPtr blue = human(40, retail::TEAM1, 120.5, 100.5);
    const PlayerPtr green = human(41, retail::TEAM2, 130.5, 100.5);
    // Replaces the live mode without starting it, so each block sets just the state it is about.
    // The reference ends with the next call, which is why each block keeps its own.
    const auto use = [&](std::string_view code) -> BaseMode& {
        server.mode = modes::get_mode_class(code)->create(server);
        return *server.mode;
    };
    // The team anchors are left out here, so each block compares only the kinds that belong to its
    // mode, in the order they are published.
    const auto kinds = [&] {
        std::vector<std::string> out;
        for (const ObjectiveSnapshot& o : director->_snapshot_objectives())
            if (o.kind != "team_anchor") out.push_back(o.kind);
        return out;
    };
    // Finds the first objective of a kind and team. If there is none it records a failure and
    // returns an empty one, so the rest of the test still runs.
    const auto first = [&](std::string_view kind, int team) {
        for (const ObjectiveSnapshot& o : director->_snapshot_objectives())
            if (o.kind == kind && o.team == team) return o;
        ADD_FAILURE() << "no " << kind << " of team " << team;
        return ObjectiveSnapshot{};
    };
    const ObjectiveZone zone{0, {10, 20, 30, 40, 50, 60}, {15.5, 35.5, 55.5}};

    {  // capture the flag: base, then intel, per team; a carried intel at its carrier
        auto& ctf = dynamic_cast<CTFMode&>(use("ctf"));
        ctf.base_positions = {{retail::TEAM1, {100, 100, 60}}, {retail::TEAM2, {400, 100, 60}}};
        ctf.intel_positions = {{retail::TEAM1, {110, 100, 60}}, {retail::TEAM2, {390, 100, 60}}};
        ctf.intel_drop_time[retail::TEAM1] = 5.0;
        // The carried intel has a stored position at x 390, but its carrier stands at 120.5. The
        // snapshot must give the carrier's place. State 1 stands for a dropped intel and 2 for a
        // carried one.
        ctf.intel_holder[retail::TEAM2] = blue;
        EXPECT_EQ(kinds(),
                  (std::vector<std::string>{"ctf_base", "ctf_intel", "ctf_base", "ctf_intel"}));
        const ObjectiveSnapshot dropped = first("ctf_intel", retail::TEAM1);
        EXPECT_EQ(dropped.state, 1);
        EXPECT_EQ(dropped.position, (Vector3{110, 100, 60}));
        const ObjectiveSnapshot carried = first("ctf_intel", retail::TEAM2);
        EXPECT_EQ(carried.state, 2);
        EXPECT_EQ(carried.carrier_id, blue->id);
        EXPECT_EQ(carried.position.x, 120.5);
        EXPECT_EQ(director->_mode_phase(), "");
    }
    {  // VIP: only a living, spawned VIP the mode marks alive
        auto& vip = dynamic_cast<VIPMode&>(use("vip"));
        vip.phase = VIPPhase::ACTIVE;
        vip.vips = {{retail::TEAM1, blue}, {retail::TEAM2, green}};
        // Both players are alive on the server, but the mode says that green's VIP is not, so one
        // objective remains.
        vip.vip_alive = {{retail::TEAM1, true}, {retail::TEAM2, false}};
        EXPECT_EQ(kinds(), (std::vector<std::string>{"vip"}));
        EXPECT_EQ(first("vip", retail::TEAM1).carrier_id, blue->id);
        EXPECT_EQ(director->_mode_phase(), "active");
    }
    {  // Multi-Hill: owner, contest flag and the seconds to the next rotation
        auto& mh = dynamic_cast<MultiHillMode&>(use("mh"));
        mh.phase = "active";
        mh.active_zones = {zone};
        mh.zone_owner[0] = retail::TEAM2;
        mh.zone_contested[0] = true;
        // The mode keeps its rotation on the wall clock and the snapshot gives the seconds left.
        // The lower bound of 25 leaves room for a slow machine. A rotation time of zero means none
        // is planned and is given as -1.
        mh._next_rotation_at = wall_clock_seconds() + 30.0;
        const ObjectiveSnapshot hill = first("mh_hill", retail::TEAM2);
        EXPECT_EQ(hill.state, 1);
        EXPECT_EQ(hill.position, (Vector3{15.5, 35.5, 55.5}));
        EXPECT_EQ(hill.bounds, (std::vector<int>{10, 20, 30, 40, 50, 60}));
        EXPECT_GT(hill.expires_in, 25.0);
        EXPECT_LE(hill.expires_in, 30.0);
        mh._next_rotation_at = 0.0;
        mh.zone_owner[0] = std::nullopt;
        EXPECT_EQ(first("mh_hill", retail::TEAM_NEUTRAL).expires_in, -1.0);
        EXPECT_EQ(director->_mode_phase(), "active");
    }
    {  // Territory Control
        auto& tc = dynamic_cast<TerritoryControlMode&>(use("tc"));
        Territory territory;
        territory.zone = zone;
        territory.owner = retail::TEAM1;
        territory.attacker = retail::TEAM2;
        territory.progress = 0.3;
        tc.territories = {territory};
        const ObjectiveSnapshot t = first("tc_territory", retail::TEAM1);
        EXPECT_EQ(t.attacker, retail::TEAM2);
        EXPECT_DOUBLE_EQ(t.progress, 0.3);
        // A neutral attacker is reported as -1, the value for nobody, and not as the neutral
        // team's number.
        tc.territories[0].attacker = retail::TEAM_NEUTRAL;
        EXPECT_EQ(first("tc_territory", retail::TEAM1).attacker, -1);
    }
    {  // Diamond Mine: drop-offs, loose diamonds, then carriers still on the server
        auto& dia = dynamic_cast<DiamondMineMode&>(use("dia"));
        DiamondDropoff dropoff;
        dropoff.zone = zone;
        dropoff.remaining = 2;
        dia.dropoffs = {dropoff};
        dia.active_dropoffs = {0};
        GroundDiamond diamond;
        diamond.position = {200, 210, 61};
        dia.ground_diamonds[7] = diamond;
        // Carrier 99 is not on the server and is passed over. The two diamonds that remain are the
        // loose one, which is neutral, and the one green carries, which goes by green's team.
        dia.carriers = {{green->id, 1}, {99, 2}};
        EXPECT_EQ(kinds(), (std::vector<std::string>{"dia_dropoff", "dia_diamond", "dia_diamond"}));
        EXPECT_EQ(first("dia_dropoff", retail::TEAM_NEUTRAL).state, 2);
        EXPECT_EQ(first("dia_diamond", retail::TEAM2).carrier_id, green->id);
        EXPECT_EQ(first("dia_diamond", retail::TEAM_NEUTRAL).position, (Vector3{200, 210, 61}));
    }
    {  // Occupation: the target, then each bomb at its carrier or where it lies
        auto& oc = dynamic_cast<OccupationMode&>(use("oc"));
        oc.target_zone = zone;
        OccupationBomb carried;
        carried.carrier_id = blue->id;
        OccupationBomb lying;
        lying.position = {300, 300, 61};
        lying.armed = true;
        // The bomb with a carrier takes its carrier's team. The lying one is neutral, keeps its
        // own position and shows by state 1 that it is armed.
        oc.bombs = {{1, carried}, {2, lying}};
        EXPECT_EQ(kinds(), (std::vector<std::string>{"oc_target", "oc_bomb", "oc_bomb"}));
        EXPECT_EQ(first("oc_target", retail::TEAM2).bounds.size(), 6u);
        EXPECT_EQ(first("oc_bomb", retail::TEAM1).carrier_id, blue->id);
        EXPECT_EQ(first("oc_bomb", retail::TEAM_NEUTRAL).state, 1);
    }
    {  // Zombie: the last survivor while that player is on the server
        auto& zombie = dynamic_cast<ZombieMode&>(use("zom"));
        zombie.last_survivor_id = green->id;
        const ObjectiveSnapshot last = first("last_survivor", retail::TEAM2);
        EXPECT_EQ(last.carrier_id, green->id);
        EXPECT_EQ(last.position.x, 130.5);
        // An id without a player on the server gives no objective at all, where a stale position
        // could send the bots to an empty place.
        zombie.last_survivor_id = 99;
        EXPECT_EQ(kinds(), std::vector<std::string>{}) << "gone from the server";
    }
    {  // Demolition: damage percent and cell hints, highest intact and lowest lost first
        auto& dem = dynamic_cast<DemolitionMode&>(use("dem"));
        dem.phase = "building";
        dem.base_zones[retail::TEAM1] = zone;
        for (int z = 50; z < 60; ++z) dem.objective_cells[retail::TEAM1].insert({15, 35, z});
        // Three of the ten cells, z 50 to 59, are lost, so the state is 30 percent and seven cells
        // are left. Heights grow downward: the highest intact cell is 51, as 50 is gone, and the
        // lowest lost one is 59.
        dem.destroyed_cells[retail::TEAM1] = {{15, 35, 50}, {15, 35, 58}, {15, 35, 59}};
        const ObjectiveSnapshot base = first("dem_base", retail::TEAM1);
        EXPECT_EQ(base.state, 30);
        ASSERT_EQ(base.cells.size(), 7u);
        EXPECT_EQ(base.cells.front(), (VoxelCoordinate{15, 35, 51}));
        ASSERT_EQ(base.repair_cells.size(), 3u);
        EXPECT_EQ(base.repair_cells.front(), (VoxelCoordinate{15, 35, 59}));
        EXPECT_TRUE(base.bounds.empty()) << "not an authored whole-volume base";
        dem.destroyed_cells[retail::TEAM1].insert({15, 35, 51});
        EXPECT_EQ(first("dem_base", retail::TEAM1).cells.size(), 6u) << "hints follow the counts";
        // With no objective cells left to divide by but four still listed as destroyed, the
        // percentage must stop at 100.
        dem.objective_cells.clear();
        EXPECT_EQ(first("dem_base", retail::TEAM1).state, 100) << "capped";
        EXPECT_EQ(director->_mode_phase(), "building");
    }
    {  // Zombie (each call elects within its 2 ms, at least one candidate): the survivors' refuge
       // from the countdown on, the horde's orders for infected bots in the active phase, and the
       // last survivor
        const RuntimeBot& infected = bot(retail::TEAM1, 124.5, 104.5);
        auto& zom = dynamic_cast<ZombieMode&>(use("zom"));
        EXPECT_EQ(kinds(), (std::vector<std::string>{})) << "waiting";
        zom.phase = ZombiePhase::COUNTDOWN;
        std::vector<std::string> published;
        // The refuge may need several calls, as each one does a limited share of the search. The
        // loop ends at the first call that publishes something, and its bound keeps a search
        // without a result from running on.
        for (int call = 0; call < 2000 && published.empty(); ++call) published = kinds();
        EXPECT_EQ(published, (std::vector<std::string>{"zombie_refuge"}));
        const ObjectiveSnapshot refuge = first("zombie_refuge", ZombieMode::SURVIVOR_TEAM);
        EXPECT_EQ(refuge.state, 1);
        EXPECT_LT(std::hypot(refuge.position.x - 130.5, refuge.position.y - 100.5), 4.0)
            << "level ground: the refuge nearest the survivor";
        zom.phase = ZombiePhase::ACTIVE;
        zom.last_survivor_id = green->id;
        EXPECT_EQ(kinds(),
                  (std::vector<std::string>{"zombie_refuge", "zombie_order", "last_survivor"}));
        // The order names the bot it is for as the carrier and its prey as the attacker. The one
        // infected bot is sent after green, the survivor.
        const ObjectiveSnapshot order = first("zombie_order", ZombieMode::ZOMBIE_TEAM);
        EXPECT_EQ(order.carrier_id, infected.player->id);
        EXPECT_EQ(order.attacker, green->id);
        EXPECT_EQ(order.state, 0) << "a survivor on the ground is hunted";
        EXPECT_EQ(first("last_survivor", ZombieMode::SURVIVOR_TEAM).carrier_id, green->id);
        EXPECT_EQ(director->_mode_phase(), "active");
    }
}

// A started CTF round on the flat map: the frames carry both bases and intels and the bot's
// mode policy gives it a CTF job from them.
TEST_F(BotSensesTest, ACTFRoundReachesTheBotsPolicyThroughItsFrame) {
    // Here the mode is really started, unlike in the test above, so the bases and intels come from
    // the mode's own setup. It takes the place of the mode the fixture began with while the
    // director is running.
    server.mode = modes::get_mode_class("ctf")->create(server);
    run_awaitable(io, server.mode->on_mode_start());
    RuntimeBot& blue = bot(retail::TEAM1, 100.5, 100.5);
    bot(retail::TEAM2, 110.5, 100.5);
    const double now = monotonic_seconds() + 10.0;
    EXPECT_TRUE(director->_publish_due_perception(now));
    EXPECT_FALSE(director->_publish_due_perception(now));
    ASSERT_EQ(recorder->frames.size(), 2u);
    const PerceptionFrame& frame = *recorder->frames[0];
    ASSERT_EQ(frame.observer_id, blue.player->id);
    EXPECT_EQ(frame.mode_id, "ctf");
    std::vector<std::pair<std::string, int>> seen;
    for (const ObjectiveSnapshot& o : frame.objectives) seen.emplace_back(o.kind, o.team);
    const std::vector<std::pair<std::string, int>> expected{
        {"ctf_base", retail::TEAM1},    {"ctf_intel", retail::TEAM1},
        {"ctf_base", retail::TEAM2},    {"ctf_intel", retail::TEAM2},
        {"team_anchor", retail::TEAM1}, {"team_anchor", retail::TEAM2}};
    EXPECT_EQ(seen, expected);
    // The observer is the first player of its frame, so the policy is asked for the blue bot
    // itself. The role's prefix shows that the objectives in the frame were enough to get a job of
    // this mode.
    const auto decision = objective_decision_for(frame, frame.players.front());
    ASSERT_TRUE(decision);
    EXPECT_TRUE(decision->role.starts_with("ctf_")) << decision->role;
}

}  // namespace
}  // namespace kelvarn::bots

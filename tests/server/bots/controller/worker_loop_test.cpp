// The worker's building blocks on in-memory records: batch coalescing and ordering, epochs and
// topology versions, shutdown, and the containment of one bot's failing decision.

#include "server/bots/controller/worker_loop.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "brain_fixture.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

// The column callback returns 200 everywhere, so the ground is level and no decision depends on
// terrain. The topology version is set after the fixture call, which takes only the epoch.
Shared<MapSnapshot> flat_snapshot(std::int64_t epoch, std::int64_t topology = 0) {
    auto snapshot =
        std::make_shared<MapSnapshot>(test::map_snapshot([](int, int) { return 200; }, epoch));
    snapshot->topology_version = topology;
    return snapshot;
}

// Spaces the bots 4 blocks apart along x by id, so bot 1 stands at 104.5 and bot 2 at 108.5. Mind
// the argument order: this helper takes the frame id before the time, while test::frame_for takes
// the time first.
Shared<PerceptionFrame> frame(int id, std::int64_t frame_id, double now, std::int64_t epoch = 1,
                              std::int64_t topology = 0) {
    const PlayerSnapshot self = test::bot(id, 2, test::standing(100.5 + id * 4, 100.5, 200));
    return std::make_shared<PerceptionFrame>(test::frame_for(
        {self}, id, now, frame_id, test::standing(160.5, 100.5, 200), epoch, topology));
}

// The order of the members matters: the brain is built from the world, so the world must be
// declared first, which also makes it outlive the brain on destruction.
struct Worker {
    nav::SimpleVoxelWorld world{std::make_shared<nav::PlanningBudget>(24.0, 8.0)};
    SimpleBotBrain brain{world};
};

std::vector<std::int64_t> frame_ids(const std::vector<BotIntent>& intents) {
    std::vector<std::int64_t> out;
    for (const BotIntent& intent : intents) out.push_back(intent.frame_id);
    return out;
}

TEST(WorkerBatch, OnlyTheNewestFrameOfALifeIsDecidedInFrameOrder) {
    Worker w;
    const auto result = _process_worker_batch(
        w.world, w.brain,
        {flat_snapshot(1), frame(1, 7, 1.0), frame(2, 5, 1.0), frame(1, 9, 1.0), frame(2, 5, 1.1)});
    EXPECT_FALSE(result.shutdown);
    // Bot 1 comes first in the batch, but its frame 7 gives way to frame 9, so bot 2's frame 5 now
    // leads. The result follows frame ids, not arrival.
    EXPECT_EQ(frame_ids(result.intents), (std::vector<std::int64_t>{5, 9}));
    // With equal ids the first of them was decided.
    EXPECT_DOUBLE_EQ(w.brain.state_of({2, 1})->next_decision_at, 1.125);
}

TEST(WorkerBatch, SnapshotsEpochsTopologyAndShutdown) {
    Worker w;
    // Frames before a snapshot are dropped by it.
    auto result = _process_worker_batch(w.world, w.brain,
                                        {frame(1, 1, 1.0), flat_snapshot(1, 4), frame(2, 2, 1.0)});
    EXPECT_EQ(frame_ids(result.intents), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(w.brain.map_epoch(), 1);

    struct Case {
        const char* what;
        Shared<PerceptionFrame> input;
        bool decided;
    };
    // The worker stands at epoch 1, topology 4 from the batch above. Each case uses a fresh bot
    // and a higher frame id, so no case can be dropped because of an earlier one.
    const Case cases[] = {
        {"another epoch", frame(3, 10, 2.0, 2, 4), false},
        {"topology ahead", frame(4, 11, 2.0, 1, 5), false},
        {"older topology", frame(5, 12, 2.0, 1, 2), true},
        {"same topology", frame(6, 13, 2.0, 1, 4), true},
    };
    for (const Case& c : cases) {
        result = _process_worker_batch(w.world, w.brain, {c.input});
        ASSERT_EQ(result.intents.size(), c.decided ? 1u : 0u) << c.what;
        if (c.decided) {
            // The intent carries the world's version, not the frame's: the frame built at topology
            // 2 still yields 4.
            EXPECT_EQ(result.intents[0].topology_version, 4) << c.what;
        }
    }

    // A delta before the frames is applied first; a shutdown ends the batch at once.
    auto delta = std::make_shared<WorldDelta>(
        WorldDelta{1, 6, {VoxelChange{120, 100, 199, true, 0x808080, 5.0}}});
    result = _process_worker_batch(w.world, w.brain,
                                   {delta, frame(7, 20, 3.0, 1, 6),
                                    std::make_shared<WorkerShutdown>(), frame(8, 21, 3.0, 1, 6)});
    EXPECT_TRUE(result.shutdown);
    // Frame 7 matches epoch 1 and topology 6 and arrived before the shutdown, yet it gives no
    // intent. The delta from the same batch has already changed the world, as the next two checks
    // show.
    EXPECT_TRUE(result.intents.empty());
    EXPECT_EQ(w.world.topology_version(), 6);
    EXPECT_TRUE(w.world.solid(120, 100, 199));

    // A repeated snapshot of the same epoch keeps the controllers.
    const std::size_t held = w.brain.states().size();
    // Without this guard the comparison after the repeated snapshot could pass with no controllers
    // at all.
    ASSERT_GT(held, 0u);
    _process_worker_batch(w.world, w.brain, {flat_snapshot(1, 7)});
    EXPECT_EQ(w.brain.states().size(), held);
    // A new epoch is a different map, so every controller goes, even though the topology version
    // falls from 7 to 0.
    _process_worker_batch(w.world, w.brain, {flat_snapshot(2, 0)});
    EXPECT_TRUE(w.brain.states().empty());
}

TEST(WorkerBatch, ASnapshotThatCannotBeLoadedLeavesTheWorkerWithoutAMap) {
    Worker w;
    // A good map is loaded first, so the epoch of -1 checked below shows that the failed load also
    // discards the map held before it.
    _process_worker_batch(w.world, w.brain, {flat_snapshot(1)});
    auto broken = std::make_shared<MapSnapshot>();
    broken->map_epoch = 2;
    broken->map_name = "broken";
    broken->compressed_vxl = std::make_shared<const std::string>("not a zlib stream");
    broken->raw_vxl_size = 100;
    kelvarn::test::LogCapture capture;
    // The frame names epoch 2, the same as the rejected snapshot, so a worker that recorded the
    // epoch despite the failed load would wrongly accept it.
    auto result = _process_worker_batch(w.world, w.brain, {broken, frame(1, 1, 1.0, 2)});
    EXPECT_TRUE(result.intents.empty());
    EXPECT_EQ(w.world.map_epoch(), -1);
    EXPECT_EQ(capture.count("Simple AI worker rejected map snapshot epoch 2 (broken)"), 1u);
    // The rejection is not final: the next readable snapshot brings the worker back, and a frame
    // of its epoch is decided in the same batch.
    result = _process_worker_batch(w.world, w.brain, {flat_snapshot(3), frame(1, 2, 2.0, 3)});
    EXPECT_EQ(result.intents.size(), 1u);
}

// A brain whose decision for one bot fails.
class FailingBrain : public SimpleBotBrain {
  public:
    using SimpleBotBrain::SimpleBotBrain;
    // No bot in these tests has id -1, so the brain behaves normally until a test picks an id.
    int failing = -1;
    std::optional<BotIntent> decide(const PerceptionFrame& frame) override {
        // The base decision runs before the throw, so the failure strikes after the controller has
        // been used and the reset has real state to remove.
        auto intent = SimpleBotBrain::decide(frame);
        if (frame.observer_id == failing) throw std::runtime_error("broken controller");
        return intent;
    }
};

TEST(WorkerBatch, AFailingDecisionResetsOnlyThatBot) {
    nav::SimpleVoxelWorld world{std::make_shared<nav::PlanningBudget>(24.0, 8.0)};
    FailingBrain brain(world);
    _process_worker_batch(world, brain,
                          {flat_snapshot(1), frame(1, 1, 1.0), frame(2, 2, 1.0), frame(3, 3, 1.0)});
    ASSERT_EQ(brain.states().size(), 3u);
    brain.failing = 2;
    kelvarn::test::LogCapture capture;
    // The frames arrive in reverse. Decided in frame order, bot 2 fails in the middle, so frame 6
    // proves that the batch goes on after the exception.
    const auto result =
        _process_worker_batch(world, brain, {frame(3, 6, 2.0), frame(2, 5, 2.0), frame(1, 4, 2.0)});
    EXPECT_EQ(frame_ids(result.intents), (std::vector<std::int64_t>{4, 6}));
    EXPECT_EQ(capture.count("Bot 2/1 decision failed; resetting its controller"), 1u);
    EXPECT_EQ(brain.state_of({2, 1}), nullptr);
    EXPECT_NE(brain.state_of({1, 1}), nullptr);
    EXPECT_NE(brain.state_of({3, 1}), nullptr);
}

TEST(WorkerBatch, PlanningObserversScaleTheBudgetToTheRoster) {
    Worker w;
    w.world.load(*flat_snapshot(1));
    std::vector<PlayerSnapshot> players;
    for (int id = 0; id < 10; ++id)
        players.push_back(test::bot(id, 2, test::standing(10.5 + id, 10.5, 200)));
    const auto one = std::make_shared<PerceptionFrame>(test::frame_for(players, 0, 5.0, 1));
    refresh_planning_observers(w.world, {one});
    // Only bot 0 observes, but its frame lists ten players, and the rate follows that roster. The
    // empty batch below must leave the rate at 60 rather than reset it.
    EXPECT_EQ(w.world.planning_budget()->requests_per_second(), 60.0);
    refresh_planning_observers(w.world, {});
    EXPECT_EQ(w.world.planning_budget()->requests_per_second(), 60.0);
}

TEST(WorkerBatch, BehaviourMetricsAreTheCoordinatorsRecord) {
    Worker w;
    w.world.load(*flat_snapshot(1));
    const BehaviorMetrics metrics = behavior_metrics_snapshot(w.brain);
    std::vector<std::string> keys;
    for (auto it = metrics.begin(); it != metrics.end(); ++it) keys.push_back(it.key());
    // Comparing vectors checks the order as well as the names. The order is not alphabetical, so
    // the record has to keep its insertion order, and all five keys must exist before any bot has
    // been decided.
    EXPECT_EQ(keys, (std::vector<std::string>{"counters", "events", "active_projects",
                                              "project_kinds", "active_lives"}));
}

}  // namespace
}  // namespace kelvarn::bots

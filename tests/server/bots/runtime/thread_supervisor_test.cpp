#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/bots/runtime/thread_supervisor.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

Shared<MapSnapshot> empty_map(std::int64_t epoch, std::int64_t version = 0) {
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = epoch;
    snapshot->topology_version = version;
    snapshot->mode_id = "tdm";
    snapshot->map_name = "empty";
    return snapshot;
}

Shared<PerceptionFrame> frame_for(int observer, std::int64_t frame_id, std::int64_t epoch = 1,
                                  std::int64_t generation = 1) {
    auto frame = std::make_shared<PerceptionFrame>();
    frame->frame_id = frame_id;
    frame->map_epoch = epoch;
    frame->mode_epoch = 1;
    frame->observer_id = observer;
    frame->observer_generation = generation;
    PlayerSnapshot self;
    self.player_id = observer;
    self.generation = generation;
    self.alive = true;
    self.spawned = true;
    frame->players.push_back(self);
    return frame;
}

// Polls `done` for up to 20 s: the worker thread runs beside the test on a loaded machine.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

// The scheduling policies of this process's threads with the given name.
std::vector<int> policies_of_threads(const std::string& name) {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        out.push_back(::sched_getscheduler(std::stoi(task.path().filename().string())));
    }
    return out;
}

TEST(AIThreadSupervisor, RefusesAFrameThatIsNotNewer) {
    AIThreadSupervisor supervisor;
    EXPECT_TRUE(supervisor.submit_frame(frame_for(3, 10)));
    EXPECT_FALSE(supervisor.submit_frame(frame_for(3, 10)));
    EXPECT_FALSE(supervisor.submit_frame(frame_for(3, 9)));
    EXPECT_EQ(supervisor.status().dropped_frames, 2);
    EXPECT_TRUE(supervisor.submit_frame(frame_for(3, 11)));
    // Another life of the same id is another key.
    EXPECT_TRUE(supervisor.submit_frame(frame_for(3, 5, 1, 2)));
    const WorkerStatus status = supervisor.status();
    EXPECT_EQ(status.queued_frames, 2);
    EXPECT_EQ(status.awaiting_frame_id, 10);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.intent_silence_seconds, 0.0);
    EXPECT_FALSE(status.process_id);
    EXPECT_FALSE(status.awaiting_snapshot_transfer_id);
}

TEST(AIThreadSupervisor, TerrainOfAnotherEpochIsIgnoredAndCellsCoalesce) {
    AIThreadSupervisor supervisor;
    supervisor.publish_map(empty_map(4, 10));
    supervisor.publish_world_change({1, 2, 3, true, 0xFF}, 3, 99);
    EXPECT_EQ(supervisor.status().pending_terrain_cells, 0);
    supervisor.publish_world_change({1, 2, 3, true, 0xFF}, 4, 11);
    supervisor.publish_world_change({1, 2, 3, false}, 4, 12);
    supervisor.publish_world_change({1, 2, 4, true}, 4, 12);
    EXPECT_EQ(supervisor.status().pending_terrain_cells, 2);
    EXPECT_FALSE(supervisor.snapshot_required());
    // A new map drops what waited for the old one.
    supervisor.submit_frame(frame_for(1, 1, 4));
    supervisor.publish_map(empty_map(5));
    const WorkerStatus status = supervisor.status();
    EXPECT_EQ(status.pending_terrain_cells, 0);
    EXPECT_EQ(status.queued_frames, 0);
    EXPECT_FALSE(status.awaiting_frame_id);
}

TEST(AIThreadSupervisor, RestartBeforeTheFirstSnapshotDoesNothing) {
    AIThreadSupervisor supervisor;
    supervisor.request_restart();
    EXPECT_EQ(supervisor.status().planned_recycles, 0);
    EXPECT_EQ(supervisor.status().restarts, 0);
    EXPECT_TRUE(supervisor.drain_intents(0).empty());
    EXPECT_TRUE(supervisor.drain_intents(-3).empty());
    EXPECT_EQ(AIThreadSupervisor::failure_backoff(1), 0.25);
    EXPECT_EQ(AIThreadSupervisor::failure_backoff(8), 2.0);
    EXPECT_EQ(AIThreadSupervisor::failure_backoff(20), 2.0);
}

TEST(AIThreadSupervisor, WorkerAnswersFramesAndTheFullIntentQueueCounts) {
    AIThreadSupervisor supervisor;
    EXPECT_EQ(supervisor.status().last_heartbeat_batch_id, -1) << "no batch yet";
    supervisor.start(empty_map(1));
    ASSERT_TRUE(eventually([&] { return supervisor.status().last_heartbeat_batch_id >= 0; }));
    EXPECT_EQ(supervisor.status().last_heartbeat_batch_id, 1) << "the first batch is number 1";
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    const int bots = static_cast<int>(INTENT_LIMIT) + 2;
    for (int id = 0; id < bots; ++id) ASSERT_TRUE(supervisor.submit_frame(frame_for(id, id + 1)));
    // A frame submitted while the worker holds the lock waits staged for the next call, as the
    // loop's drain makes every tick; the wait makes it too (draining nothing).
    ASSERT_TRUE(eventually([&] {
        supervisor.drain_intents(0);
        const WorkerStatus s = supervisor.status();
        return s.queued_intents + s.dropped_intents == bots;
    }));
    WorkerStatus status = supervisor.status();
    EXPECT_EQ(status.queued_intents, static_cast<std::int64_t>(INTENT_LIMIT));
    EXPECT_EQ(status.dropped_intents, 2);
    EXPECT_EQ(status.last_acknowledged_frame_id, bots);
    EXPECT_FALSE(status.awaiting_frame_id);
    // The full queue dropped its oldest: the first two frames' intents are gone and the newest
    // frame's is kept.
    const auto first = supervisor.drain_intents(12);
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first.front()->frame_id, 3);
    EXPECT_EQ(first.front()->bot_generation, 1);
    EXPECT_EQ(first.front()->debug_role, "idle_no_goal");
    EXPECT_GT(first.front()->expires_at, first.front()->created_at);
    const auto rest = supervisor.drain_intents(1000);
    ASSERT_EQ(rest.size(), INTENT_LIMIT - 12);
    EXPECT_EQ(rest.back()->frame_id, bots);
    supervisor.close();
    EXPECT_FALSE(supervisor.status().running);
}

// A frame that carries only the period's cache is cut on the worker before the brain sees it:
// its observer is found there and answered, while the same frame without the cache sees no one.
TEST(AIThreadSupervisor, TheWorkerFillsAFrameFromItsCacheBeforeDeciding) {
    EXPECT_TRUE(AIThreadSupervisor().fills_frames_from_cache());
    AIThreadSupervisor supervisor;
    supervisor.start(empty_map(1));
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    auto cache = std::make_shared<PerceptionCache>();
    for (int observer : {4, 6}) cache->players.push_back(frame_for(observer, 1)->players.front());
    auto cached = std::make_shared<PerceptionFrame>(*frame_for(4, 1));
    cached->players.clear();
    cached->cache = cache;
    auto bare = std::make_shared<PerceptionFrame>(*frame_for(5, 2));
    bare->players.clear();
    // Batches are answered in the order their frames came, so once the later frame (2) is
    // acknowledged the earlier one has been answered too, whichever batch each fell into.
    ASSERT_TRUE(supervisor.submit_frame(cached));
    ASSERT_TRUE(supervisor.submit_frame(bare));
    ASSERT_TRUE(eventually([&] {
        supervisor.drain_intents(0);
        return supervisor.status().last_acknowledged_frame_id == 2;
    }));
    const auto intents = supervisor.drain_intents(10);
    ASSERT_EQ(intents.size(), 1u) << "only the frame filled from its cache has an observer";
    EXPECT_EQ(intents.front()->bot_id, 4);
    EXPECT_EQ(intents.front()->frame_id, 1);
    supervisor.close();
}

// Woken for every frame, a worker of the ordinary policy preempts the gameplay thread on the core
// it wakes on and stretches the running tick; the batch policy makes it wait for the loop.
TEST(AIThreadSupervisor, WorkerThreadDoesNotPreemptTheLoopOnWaking) {
    AIThreadSupervisor supervisor;
    supervisor.start(empty_map(1));
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    const std::vector<int> policies = policies_of_threads("KelvarnAI");
    ASSERT_FALSE(policies.empty());
    for (int policy : policies) EXPECT_EQ(policy, SCHED_BATCH);
    // The loop's own policy is left alone.
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    supervisor.close();
}

TEST(AIThreadSupervisor, RecycleAndFramesOfAnotherEpoch) {
    AIThreadSupervisor supervisor;
    supervisor.start(empty_map(2));
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    supervisor.submit_frame(frame_for(1, 1, 1));  // the worker holds epoch 2: no answer
    supervisor.submit_frame(frame_for(2, 2, 2));
    ASSERT_TRUE(eventually([&] {
        supervisor.drain_intents(0);
        return supervisor.status().last_acknowledged_frame_id == 2;
    }));
    const auto intents = supervisor.drain_intents();
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0]->bot_id, 2);
    supervisor.request_restart();
    EXPECT_EQ(supervisor.status().planned_recycles, 1);
    EXPECT_EQ(supervisor.status().restarts, 1);
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    EXPECT_EQ(supervisor.status().crash_restarts, 0);
}

TEST(AIThreadSupervisor, RejectedSnapshotAndOneWarningPerStall) {
    test::LogCapture capture;
    std::atomic<double> now{100.0};
    AIThreadSupervisor supervisor(0, 8.0, 24.0, [&] { return now.load(); });
    auto broken = std::make_shared<MapSnapshot>(*empty_map(1));
    broken->compressed_vxl = std::make_shared<const std::string>("garbage");
    broken->raw_vxl_size = 7;
    supervisor.start(broken);
    ASSERT_TRUE(eventually([&] { return supervisor.status().snapshot_rejections == 1; }));
    EXPECT_FALSE(supervisor.status().running);
    supervisor.submit_frame(frame_for(1, 1));
    EXPECT_FALSE(supervisor.recover_if_stopped());  // alive: nothing to recover
    now = 104.0;
    supervisor.recover_if_stopped();
    now = 106.0;
    EXPECT_DOUBLE_EQ(supervisor.status().intent_silence_seconds, 6.0);
    supervisor.recover_if_stopped();
    now = 120.0;
    supervisor.recover_if_stopped();
    supervisor.close();
    EXPECT_EQ(capture.count("AI thread rejected map snapshot serial 1 (empty)"), 1u);
    EXPECT_EQ(capture.count("AI thread returned no intent for 6.0s (awaiting_frame=1"), 1u);
    EXPECT_EQ(capture.count("its batch may be hung"), 1u);
}

TEST(AIThreadSupervisor, StartWhileRunningActsAsPublishMap) {
    AIThreadSupervisor supervisor;
    supervisor.start(empty_map(1));
    supervisor.submit_frame(frame_for(1, 1, 1));
    supervisor.start(empty_map(2));
    EXPECT_EQ(supervisor.status().queued_frames, 0);
    supervisor.close(3.0);
    supervisor.start(empty_map(3));  // a closed supervisor starts again
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
}

// The worker hands each batch back under the lock the gameplay thread submits through. Kept off
// its core there (a loaded machine), it must not hold the tick: what the loop submits meanwhile
// waits on the loop's side and reaches the worker, in order, at its next call.
TEST(AIThreadSupervisor, TheLoopNeverWaitsForAWorkerHoldingTheLock) {
    const auto loop = std::this_thread::get_id();
    std::mutex gate;
    std::condition_variable changed;
    bool hold = false;
    bool held = false;
    // The worker reads the clock while it holds the lock to book its batch: a held gate keeps it
    // there.
    const auto clock = [&] {
        if (std::this_thread::get_id() != loop) {
            std::unique_lock lock(gate);
            if (hold) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return !hold; });
            }
        }
        return monotonic_seconds();
    };
    AIThreadSupervisor supervisor(0, 8.0, 24.0, clock);
    supervisor.start(empty_map(1));
    ASSERT_TRUE(eventually([&] { return supervisor.status().running; }));
    {
        std::lock_guard lock(gate);
        hold = true;
    }
    ASSERT_TRUE(supervisor.submit_frame(frame_for(1, 1)));
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
    }
    // Were any of these to wait for the lock, the watchdog would be what let them go.
    std::atomic<bool> returned{false};
    std::atomic<bool> watchdog_fired{false};
    std::thread watchdog([&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!returned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (returned) return;
        watchdog_fired = true;
        std::lock_guard lock(gate);
        hold = false;
        changed.notify_all();
    });
    EXPECT_TRUE(supervisor.submit_frame(frame_for(2, 1)));
    EXPECT_TRUE(supervisor.submit_frame(frame_for(2, 2)));  // replaces its first on hand-over
    supervisor.publish_world_change({1, 2, 3, true, 0xFF}, 1, 1);
    supervisor.publish_world_change({1, 2, 3, true, 0xFF}, 7, 1);  // another map's: dropped
    EXPECT_TRUE(supervisor.drain_intents(12).empty());
    returned = true;
    watchdog.join();
    EXPECT_FALSE(watchdog_fired);
    {
        std::lock_guard lock(gate);
        hold = false;
    }
    changed.notify_all();

    // The first batch's intent, then the staged frames' once a call has handed them over.
    std::vector<Shared<BotIntent>> intents;
    ASSERT_TRUE(eventually([&] {
        for (auto& intent : supervisor.drain_intents(12)) intents.push_back(std::move(intent));
        return intents.size() >= 2;
    }));
    ASSERT_EQ(intents.size(), 2u);
    EXPECT_EQ(intents[0]->bot_id, 1);
    EXPECT_EQ(intents[1]->bot_id, 2);
    EXPECT_EQ(intents[1]->frame_id, 2);
    const WorkerStatus status = supervisor.status();
    EXPECT_EQ(status.dropped_frames, 0);
    EXPECT_EQ(status.queued_frames, 0);
    EXPECT_EQ(status.last_acknowledged_frame_id, 2);

    // A frame and a change staged while the worker holds the lock, then the close: nothing of
    // them is left counted.
    {
        std::lock_guard lock(gate);
        held = false;
        hold = true;
    }
    ASSERT_TRUE(supervisor.submit_frame(frame_for(3, 1)));
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
    }
    EXPECT_TRUE(supervisor.submit_frame(frame_for(4, 1)));
    supervisor.publish_world_change({4, 5, 6, true, 0xFF}, 1, 2);
    {
        std::lock_guard lock(gate);
        hold = false;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return supervisor.status().queued_intents >= 1; }));
    supervisor.close();
    const WorkerStatus closed = supervisor.status();
    EXPECT_EQ(closed.queued_frames, 0) << "no staged frame survives the close";
    EXPECT_EQ(closed.pending_terrain_cells, 0) << "no staged change survives the close";
}

}  // namespace
}  // namespace kelvarn::bots

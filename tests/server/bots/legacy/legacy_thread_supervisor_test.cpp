// The legacy worker's thread supervisor with its real loop: a terrain change the full input
// queue could not take reaches the worker in a fresh snapshot, and a loop busy with a batch never
// holds up a restart. A native navigator factory that waits on a gate holds the loop inside its
// first map load, so the queue fills while the test looks on.

#include "server/bots/legacy/legacy_thread_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "legacy_fixtures.h"
#include "support/child_process.h"

namespace kelvarn::bots::legacy {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using test::eventually;

class GatedLegacySupervisor : public ::testing::Test {
  protected:
    GatedLegacySupervisor()
        : gate_(release_.get_future().share()),
          supervisor_(0, 8.0, 24.0, [this]() -> std::unique_ptr<NativeNavigator> {
              if (loads_++ == 0) gate_.wait();
              return nullptr;
          }) {}
    ~GatedLegacySupervisor() override {
        open_gate();
        supervisor_.close();
    }

    void open_gate() {
        if (!opened_.exchange(true)) release_.set_value();
    }
    // Starts the loop on the flat map and waits until it sits inside that first load.
    void start_held() {
        supervisor_.start(snapshot_of(flat()));
        ASSERT_TRUE(eventually([&] { return loads_ > 0; }, 60s));
    }
    // Submits frames of one bot at the terrain version until the worker answers one.
    bool answers_at(std::int64_t version) {
        return eventually(
            [&] {
                ++frame_id_;
                auto frame = std::make_shared<PerceptionFrame>(
                    frame_of(frame_id_, 1.0 + frame_id_ * 0.2, {player(1, 2, body(100, 100))}));
                frame->topology_version = version;
                supervisor_.submit_frame(frame);
                std::this_thread::sleep_for(10ms);
                for (const auto& intent : supervisor_.drain_intents(64))
                    if (intent->topology_version == version) return true;
                return false;
            },
            60s);
    }

    std::promise<void> release_;
    std::shared_future<void> gate_;
    std::atomic<bool> opened_{false};
    std::atomic<int> loads_{0};
    LegacyThreadSupervisor supervisor_;
    std::int64_t frame_id_ = 0;
};

TEST_F(GatedLegacySupervisor, AChangeTheFullQueueRefusedReachesTheWorkerInAFreshSnapshot) {
    start_held();
    // The queue holds 4096 inputs; the last change finds it full.
    const int changes = static_cast<int>(LEGACY_INPUT_LIMIT) + 1;
    for (int i = 0; i < changes; ++i)
        supervisor_.publish_world_change({i % 512, 10 + i / 512, 150, true, 0x336699, 0.0}, 1,
                                         i + 1);
    EXPECT_TRUE(supervisor_.snapshot_required());
    open_gate();
    // The worker decides only frames of its own terrain version, so an answer at the last
    // change's version shows it holds that change.
    EXPECT_TRUE(answers_at(changes));
    EXPECT_FALSE(supervisor_.snapshot_required());
}

TEST_F(GatedLegacySupervisor, AFullQueueCostsNoSnapshotCopyPerChangeOrFrame) {
    start_held();
    std::int64_t version = 0;
    const auto change = [&] {
        const int i = static_cast<int>(version++);
        supervisor_.publish_world_change(
            {i % 512, 10 + (i / 512) % 490, 150 + i / 250000, true, 0x336699, 0.0}, 1, version);
    };
    // The queue holds 4096 inputs; the next change finds it full and owes a fresh snapshot.
    for (std::size_t i = 0; i <= LEGACY_INPUT_LIMIT; ++i) change();
    ASSERT_TRUE(supervisor_.snapshot_required());
    // Every change and frame while the queue stays full asks for the snapshot again; none may
    // copy the growing set of changed cells when there is no room to queue the copy.
    for (int i = 0; i < 10000; ++i) {
        change();
        auto frame = std::make_shared<PerceptionFrame>(
            frame_of(++frame_id_, 1.0, {player(1, 2, body(100, 100))}));
        frame->topology_version = version;
        EXPECT_FALSE(supervisor_.submit_frame(frame));
    }
    EXPECT_EQ(supervisor_.snapshots_built(), 0);
    EXPECT_EQ(supervisor_.status().dropped_frames, 10000);
    open_gate();
    EXPECT_TRUE(answers_at(version)) << "the snapshot, once queued, holds the last change";
    EXPECT_FALSE(supervisor_.snapshot_required());
    EXPECT_GE(supervisor_.snapshots_built(), 1);
}

TEST_F(GatedLegacySupervisor, ARestartDoesNotWaitForTheBusyLoop) {
    start_held();
    // The held loop cannot end now; the restart leaves it to end by itself.
    supervisor_.request_restart();
    const WorkerStatus s = supervisor_.status();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.planned_recycles, 1);
    EXPECT_TRUE(answers_at(0)) << "the new loop serves while the old one is still held";
    open_gate();
}

}  // namespace
}  // namespace kelvarn::bots::legacy

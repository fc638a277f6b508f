/*
 * Feeds frames, terrain deltas, maps and shutdowns to the worker loop through its input queue and
 * checks the heartbeats and intents that come out. Most tests queue their messages before the
 * worker thread starts, so the loop meets them as one batch. They then read the output, send a
 * shutdown and join the thread before asserting. Two tests leave the thread out: one hands batches
 * straight to the batch step, the other runs the loop on its own thread to catch the exception.
 * One flat map with epoch 1 and topology version 0 is shared by the whole suite.
 */
#include "server/bots/legacy/legacy_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "legacy_fixtures.h"
#include "server/bots/runtime/snapshot_transfer.h"
#include "support/log_capture.h"

namespace kelvarn::bots::legacy {
namespace {

using namespace fixture;

// Builds a frame whose single player is the observer, standing at a column derived from its id:
// bot 1 at x 103, bot 10 at x 130, so no two bots overlap. The version has to equal the world's
// topology version when the batch has been read, or the frame gets no intent.
WorkerInput frame_message(std::int64_t frame_id, int observer, std::int64_t version = 0,
                          double now = 1.0) {
    auto frame = std::make_shared<PerceptionFrame>(
        frame_of(frame_id, now, {player(observer, 2, body(100 + observer * 3, 100))}));
    frame->topology_version = version;
    return Shared<PerceptionFrame>(std::move(frame));
}

// Makes a delta of one solid voxel at column (300, 300), far from the bots near (100, 100). It
// therefore moves the topology version on without touching the ground they stand on. The epoch is
// 1 to match the suite's map; a delta of another epoch would be ignored.
WorkerInput delta_message(std::int64_t version, int z) {
    auto delta = std::make_shared<WorldDelta>();
    delta->map_epoch = 1;
    delta->topology_version = version;
    VoxelChange change;
    change.x = 300;
    change.y = 300;
    change.z = z;
    change.solid = true;
    delta->changed_cells = {change};
    return Shared<WorldDelta>(std::move(delta));
}

WorkerInput shutdown_message() {
    return Shared<WorkerShutdown>(std::make_shared<WorkerShutdown>());
}

// Runs the loop over messages queued before it starts, so they form one batch, and returns
// everything it put out once it returned.
std::vector<WorkerOutput> run_batch(std::vector<WorkerInput> messages) {
    WorkerInputQueue input(256);
    WorkerOutputQueue output(256);
    for (auto& m : messages) input.put_now(std::move(m));
    WorkerOptions options;
    // No native navigator here, so the outcome does not depend on that binding being present.
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    // The loop ends on a shutdown, so the messages must contain one or this join would wait
    // forever.
    worker.join();
    // Draining after the join is complete: with the worker gone, an empty queue means nothing more
    // can arrive.
    std::vector<WorkerOutput> out;
    while (auto m = output.take_now()) out.push_back(std::move(*m));
    return out;
}

// Outputs sorted by kind, each list in the order the queue gave them.
struct Outputs {
    std::vector<Shared<WorkerHeartbeat>> heartbeats;
    std::vector<Shared<BotIntent>> intents;
};

// The order between a heartbeat and an intent is lost here, so a test that cares which came first
// has to look at the raw queue.
Outputs split(const std::vector<WorkerOutput>& out) {
    Outputs o;
    for (const auto& m : out) {
        if (auto* h = std::get_if<Shared<WorkerHeartbeat>>(&m)) o.heartbeats.push_back(*h);
        if (auto* i = std::get_if<Shared<BotIntent>>(&m)) o.intents.push_back(*i);
    }
    return o;
}

class LegacyWorkerLoop : public ::testing::Test {
  protected:
    // Built once for the suite and handed out by shared pointer, so a test must not modify it:
    // every later test reads the same snapshot.
    static void SetUpTestSuite() { map_ = snapshot_of(flat()); }
    static Shared<MapSnapshot> map() { return map_; }
    static inline Shared<MapSnapshot> map_;
};

// Frame 7 is queued ahead of frame 5, so picking the last arrival instead of the highest id would
// be caught. The stray frame yields no intent, since its bot is missing from its players, yet its
// id 9 still counts as processed.
TEST_F(LegacyWorkerLoop, OnlyTheNewestFrameOfALifeIsDecidedAndTheHeartbeatNamesTheBatchsHighest) {
    // Two frames of bot 1 (ids 5 and 7) and one of a bot that is not in its own frame (id 9).
    auto stray =
        std::make_shared<PerceptionFrame>(frame_of(9, 1.0, {player(2, 2, body(110, 100))}, 4));
    const auto out = split(run_batch({WorkerInput(map()), frame_message(7, 1), frame_message(5, 1),
                                      WorkerInput(Shared<PerceptionFrame>(stray)),
                                      delta_message(1, 150), shutdown_message()}));
    // A shutdown in the batch sends nothing at all; the same batch without one is decided.
    EXPECT_TRUE(out.heartbeats.empty());
    EXPECT_TRUE(out.intents.empty());

    // The same frames again without the delta and the shutdown, all queued before the thread
    // starts so that they share batch 1.
    WorkerInputQueue input(256);
    WorkerOutputQueue output(256);
    input.put_now(WorkerInput(map()));
    input.put_now(frame_message(7, 1));
    input.put_now(frame_message(5, 1));
    input.put_now(WorkerInput(Shared<PerceptionFrame>(stray)));
    WorkerOptions options;
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    std::optional<WorkerOutput> first;
    // Many short waits instead of one blocking take: a slow start is tolerated, and a silent
    // worker ends in the assertion below and not in a hang.
    for (int i = 0; i < 600 && !first; ++i) first = output.take(0.1);
    std::vector<WorkerOutput> rest;
    while (auto m = output.take(0.2)) rest.push_back(std::move(*m));
    // Sent after the outputs have been read, because a shutdown that shares a batch with the
    // frames would suppress them.
    input.put(shutdown_message(), 5.0);
    worker.join();
    // Fatal assertions wait until after the join. Returning from the test with the thread still
    // joinable would make its destructor terminate the program.
    ASSERT_TRUE(first);
    auto* heartbeat = std::get_if<Shared<WorkerHeartbeat>>(&*first);
    ASSERT_TRUE(heartbeat) << "the heartbeat comes before the batch's intents";
    EXPECT_EQ((*heartbeat)->batch_id, 1);
    EXPECT_EQ((*heartbeat)->processed_frame_id, 9);
    EXPECT_EQ((*heartbeat)->map_epoch, 1);
    EXPECT_EQ((*heartbeat)->topology_version, 0);
    // The value for a map that arrived whole; a chunked transfer puts its own id here.
    EXPECT_EQ((*heartbeat)->snapshot_transfer_id, -1);
    const auto intents = split(rest).intents;
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0]->frame_id, 7);
    EXPECT_EQ(intents[0]->bot_id, 1);
}

// Calls the batch step directly, without queues or a thread, which gives access to the world's
// version afterwards. Each case gets a fresh world and brain, so no delta leaks into the next one.
TEST_F(LegacyWorkerLoop, BatchStepSkipsFramesOfAnotherTopologyAndStopsAtAShutdown) {
    struct Case {
        const char* name;
        std::vector<WorkerInput> messages;
        bool shutdown;
        std::size_t intents;
        std::int64_t version;  // the world's topology version afterwards
    };
    // A frame is decided when its version equals the world's at the end of the batch. In the first
    // case the frame says 0 and the delta moves the world to 1, so it is skipped; in the second
    // both say 1. Version 4 against a world at 0 is skipped too. Messages ahead of a shutdown
    // still take effect, hence version 1 there, while the frame behind it is not decided.
    const std::vector<Case> cases = {
        {"frame then newer delta", {frame_message(3, 1, 0), delta_message(1, 150)}, false, 0, 1},
        {"delta then frame of its version",
         {delta_message(1, 150), frame_message(3, 1, 1)},
         false,
         1,
         1},
        {"frame of a future version", {frame_message(3, 1, 4)}, false, 0, 0},
        {"shutdown after a delta",
         {delta_message(1, 150), shutdown_message(), frame_message(4, 1, 1)},
         true,
         0,
         1},
        {"frames before a new map are dropped",
         {frame_message(3, 1, 0), WorkerInput(map()), frame_message(4, 2, 0)},
         false,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerVoxelWorld world(nullptr);
        BotBrain brain(world);
        world.load(*map());
        const auto [shutdown, intents] = _process_worker_batch(world, brain, c.messages);
        EXPECT_EQ(shutdown, c.shutdown);
        EXPECT_EQ(intents.size(), c.intents);
        EXPECT_EQ(world.topology_version, c.version);
        // The count alone cannot tell which of the two frames survived: bot 1 came before the new
        // map and bot 2 after it.
        if (c.intents == 1 && std::string(c.name).starts_with("frames before")) {
            EXPECT_EQ(intents[0].bot_id, 2);
        }
    }
}

// Frame 11 was seen at version 0 and the delta moves the world to 1, so it gets no intent. The
// heartbeat must still report it as processed, next to the new version.
TEST_F(LegacyWorkerLoop, FrameFollowedByANewerDeltaStillCountsInTheHeartbeat) {
    WorkerInputQueue input(256);
    WorkerOutputQueue output(256);
    input.put_now(WorkerInput(map()));
    input.put_now(frame_message(11, 1, 0));
    input.put_now(delta_message(1, 150));
    WorkerOptions options;
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    std::optional<WorkerOutput> first;
    for (int i = 0; i < 600 && !first; ++i) first = output.take(0.1);
    // Waits a while for an intent that must not come; an immediate check could pass merely because
    // the worker had not got that far.
    const auto more = output.take(0.3);
    input.put(shutdown_message(), 5.0);
    worker.join();
    ASSERT_TRUE(first);
    auto* heartbeat = std::get_if<Shared<WorkerHeartbeat>>(&*first);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ((*heartbeat)->processed_frame_id, 11);
    EXPECT_EQ((*heartbeat)->topology_version, 1);
    EXPECT_FALSE(more) << "no intent for a frame the terrain has moved past";
}

// The failed load still yields a heartbeat naming epoch 2, so the sender learns which map was
// taken up. The good map then follows with epoch 1.
TEST_F(LegacyWorkerLoop, AnUnloadableSnapshotIsLoggedAndTheLoopGoesOn) {
    test::LogCapture logs;
    auto broken = std::make_shared<MapSnapshot>();
    broken->map_epoch = 2;
    broken->raw_vxl = std::make_shared<const std::string>("not a map");
    WorkerInputQueue input(256);
    WorkerOutputQueue output(256);
    input.put_now(WorkerInput(Shared<MapSnapshot>(broken)));
    WorkerOptions options;
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    std::optional<WorkerOutput> first;
    for (int i = 0; i < 600 && !first; ++i) first = output.take(0.1);
    // Still running: a later map is taken and acknowledged.
    input.put(WorkerInput(map()), 5.0);
    std::optional<WorkerOutput> second;
    for (int i = 0; i < 600 && !second; ++i) second = output.take(0.1);
    input.put(shutdown_message(), 5.0);
    worker.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Shared<WorkerHeartbeat>>(*first)->map_epoch, 2);
    ASSERT_TRUE(second);
    // The second map was sent after the first heartbeat had been read, so it cannot have joined
    // batch 1.
    EXPECT_EQ(std::get<Shared<WorkerHeartbeat>>(*second)->batch_id, 2);
    EXPECT_EQ(std::get<Shared<WorkerHeartbeat>>(*second)->map_epoch, 1);
    EXPECT_TRUE(logs.contains("AI worker could not load navigation VXL"));
}

// Ten bots decide in one batch but the output holds four messages: the heartbeat and the intents
// for frames 1 to 3. The other seven are dropped and must not block the loop or push out earlier
// ones.
TEST_F(LegacyWorkerLoop, AFullOutputQueueKeepsTheFirstIntentsOfTheBatch) {
    WorkerInputQueue input(256);
    WorkerOutputQueue output(4);
    input.put_now(WorkerInput(map()));
    // Frame id and bot id are equal, so the ids of the surviving intents show the order in which
    // they were put out.
    for (int bot = 1; bot <= 10; ++bot) input.put_now(frame_message(bot, bot));
    WorkerOptions options;
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    // The heartbeat and three intents fill the queue; wait for the loop to go idle.
    for (int i = 0; i < 600 && output.size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Leaves time for the remaining seven intents to be tried against the full queue. Draining
    // earlier would free slots for them and break the count of three.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<WorkerOutput> out;
    while (auto m = output.take_now()) out.push_back(std::move(*m));
    input.put(shutdown_message(), 5.0);
    worker.join();
    const auto o = split(out);
    ASSERT_EQ(o.heartbeats.size(), 1u);
    ASSERT_EQ(o.intents.size(), 3u);
    EXPECT_EQ(o.intents[0]->frame_id, 1);
    EXPECT_EQ(o.intents[2]->frame_id, 3);
}

// The map may come as a chunked transfer: the worker reassembles it in place of its last chunk,
// decides against it in the same batch and names the transfer in the heartbeat.
TEST_F(LegacyWorkerLoop, AChunkedSnapshotTransferIsAssembledAndAcknowledged) {
    std::vector<WorkerInput> messages = encode_map_snapshot(*map(), 7).messages();
    // With a single message there would be nothing to reassemble.
    ASSERT_GE(messages.size(), 2u);
    // Queued behind the last chunk, so the map is complete by the time the loop reaches this
    // frame.
    messages.push_back(frame_message(4, 1));
    WorkerInputQueue input(512);
    WorkerOutputQueue output(256);
    // Each put is checked, since a transfer that lost one message here would fail for a reason the
    // test is not about.
    for (auto& m : messages) ASSERT_TRUE(input.put_now(std::move(m)));
    WorkerOptions options;
    options.native = nullptr;
    std::thread worker([&] { run_worker(input, output, options); });
    std::vector<WorkerOutput> out;
    for (int i = 0; i < 600 && out.empty(); ++i)
        if (auto m = output.take(0.1)) out.push_back(std::move(*m));
    while (auto m = output.take(0.3)) out.push_back(std::move(*m));
    input.put(shutdown_message(), 5.0);
    worker.join();
    const auto o = split(out);
    ASSERT_FALSE(o.heartbeats.empty());
    // Looks at the last heartbeat, so the transfer may be spread over several batches as long as
    // the final one names it.
    EXPECT_EQ(o.heartbeats.back()->snapshot_transfer_id, 7);
    EXPECT_EQ(o.heartbeats.back()->map_epoch, 1);
    ASSERT_EQ(o.intents.size(), 1u);
    EXPECT_EQ(o.intents[0]->frame_id, 4);
}

TEST_F(LegacyWorkerLoop, AMalformedTransferStreamEndsTheWorkerWithItsError) {
    test::LogCapture logs;
    const auto encoded = encode_map_snapshot(*map(), 3);
    WorkerInputQueue input(256);
    WorkerOutputQueue output(256);
    // A chunk without its header; the shutdown behind it ends a worker that ignored it.
    input.put_now(WorkerInput(encoded.chunks.front()));
    input.put_now(shutdown_message());
    WorkerOptions options;
    options.native = nullptr;
    // Runs on the test's own thread: an exception that leaves a std::thread's function terminates
    // the program and could not be caught here.
    EXPECT_THROW(run_worker(input, output, options), SnapshotTransportError);
    EXPECT_TRUE(logs.contains("AI worker rejected map snapshot transport"));
    EXPECT_FALSE(output.take_now()) << "no heartbeat for a rejected batch";
}

}  // namespace
}  // namespace kelvarn::bots::legacy

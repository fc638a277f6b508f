// The worker loop over real socket-pair queues, run on a thread of the test.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/bots/runtime/snapshot_transfer.h"
#include "server/bots/runtime/worker_process.h"
#include "support/log_capture.h"

namespace kelvarn::bots {
namespace {

// Runs the real worker loop on a thread of the test and talks to it through two socket-pair
// queues: the test puts records into one and takes heartbeats and intents from the other. Most
// tests queue their records before starting the loop, because records already waiting are taken as
// one batch, which fixes what each heartbeat covers. A test ends the loop with a shutdown record
// or lets a transport fault end it, then reads the status or error through the future. The last
// test works a small queue alone, with no worker behind it.
std::pair<RecordSender, RecordReceiver> queue(std::size_t capacity) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {RecordSender(UniqueFd(fds[0]), capacity), RecordReceiver(UniqueFd(fds[1]), capacity)};
}

// The observer is also the frame's only player, alive and with the generation the frame names, so
// the frame holds the bot it asks a decision for.
Shared<PerceptionFrame> frame_for(int observer, std::int64_t frame_id, std::int64_t epoch = 1) {
    auto frame = std::make_shared<PerceptionFrame>();
    frame->frame_id = frame_id;
    frame->map_epoch = epoch;
    frame->mode_epoch = 1;
    frame->observer_id = observer;
    frame->observer_generation = 1;
    frame->mode_id = "tdm";
    PlayerSnapshot self;
    self.player_id = observer;
    self.generation = 1;
    self.alive = self.spawned = true;
    frame->players.push_back(self);
    return frame;
}

// Without bytes raw_vxl stays null, which means a map with no terrain data; the default argument
// therefore gives a snapshot the worker can load.
MapSnapshot empty_map(std::int64_t epoch, std::string bytes = {}) {
    MapSnapshot snapshot;
    snapshot.map_epoch = epoch;
    snapshot.mode_id = "tdm";
    snapshot.map_name = "empty";
    if (!bytes.empty()) snapshot.raw_vxl = std::make_shared<const std::string>(std::move(bytes));
    return snapshot;
}

// A worker loop on its own thread, fed and read by the test.
class WorkerLoop : public ::testing::Test {
  protected:
    // Binding and clock are copied into the thread. An exception from run_worker is kept in the
    // future and comes out again in finish().
    void start(WorkerBinding binding = {}, std::function<double()> clock = {}) {
        result_ = std::async(std::launch::async, [this, binding, clock] {
            return run_worker(in_.second, out_.first, 0, 8.0, 24.0, binding, clock);
        });
    }
    // The assertion leaves only this helper, not the calling test. Before start() nothing empties
    // the queue, so records sent early must fit into its 64 places.
    void send(const WorkerRecord& record) { ASSERT_TRUE(in_.first.put(record, 10.0)); }
    void send_snapshot(const MapSnapshot& map, std::int64_t id) {
        for (const auto& message : encode_map_snapshot(map, id).messages())
            send(to_record(message));
    }
    // The next record the worker put, within a generous time.
    WorkerRecord next() {
        auto record = out_.second.take(30.0, &in_.first);
        // A function that returns a value cannot use ASSERT macros, so a missing record is
        // reported by throwing, which fails the test.
        if (!record) throw std::runtime_error("no worker record");
        return *record;
    }
    // The very next record must be a heartbeat. An intent still unread from an earlier batch makes
    // this throw, so tests take their intents first.
    Shared<WorkerHeartbeat> next_heartbeat() {
        const WorkerRecord record = next();
        if (!std::holds_alternative<Shared<WorkerHeartbeat>>(record))
            throw std::runtime_error("not a heartbeat");
        return std::get<Shared<WorkerHeartbeat>>(record);
    }
    // Waits for the loop's end; its status or its error.
    int finish() {
        // After 30 s the input is closed to make the loop end; otherwise get() below would block
        // the whole test run.
        if (result_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the worker loop did not end";
            in_.first.close();
        }
        return result_.get();
    }
    void TearDown() override {
        // The future is valid only if the loop was started and finish() has not consumed it.
        // wait() rather than get() keeps a stored error from being thrown during teardown.
        if (result_.valid()) {
            in_.first.close();  // a loop still waiting ends on its closed input
            result_.wait();
        }
    }

    // In each pair `first` sends and `second` receives: the test holds in_.first and out_.second,
    // the worker the other two.
    std::pair<RecordSender, RecordReceiver> in_ = queue(64);
    std::pair<RecordSender, RecordReceiver> out_ = queue(128);
    // Declared last so that it is destroyed first: the destructor of a future from std::async
    // waits for its thread, which still uses both queues.
    std::future<int> result_;
};

TEST_F(WorkerLoop, HeartbeatPrecedesTheIntentsAndAcknowledgesTheTransfer) {
    // Queued before the loop starts, the records make one batch.
    send_snapshot(empty_map(1), 1);
    send(frame_for(1, 4));
    send(frame_for(2, 3));
    send(frame_for(2, 2));  // older than the held frame of its bot: not decided
    start();
    std::int64_t processed = -1;
    std::vector<std::int64_t> intents;
    // Both conditions are needed: the heartbeat for frame 4 comes ahead of the intents, so
    // stopping at it would leave them unread.
    while (processed < 4 || intents.size() < 2) {
        const WorkerRecord record = next();
        if (const auto* beat = std::get_if<Shared<WorkerHeartbeat>>(&record)) {
            EXPECT_EQ((*beat)->snapshot_transfer_id, 1);
            EXPECT_EQ((*beat)->map_epoch, 1);
            processed = std::max(processed, (*beat)->processed_frame_id);
        } else {
            const auto& intent = std::get<Shared<BotIntent>>(record);
            EXPECT_GE(processed, intent->frame_id) << "the heartbeat of a batch comes first";
            intents.push_back(intent->frame_id);
        }
    }
    // Bot 1's frame 4 was sent first, yet bot 2's frame 3 is answered before it; frame 2 gave way
    // to frame 3.
    EXPECT_EQ(intents, (std::vector<std::int64_t>{3, 4})) << "decided in frame-id order";
    send(std::make_shared<const WorkerShutdown>());
    EXPECT_EQ(finish(), 0);
    // The loop has ended by now, so one look without waiting is conclusive; a late intent for
    // frame 2 would show up here as well.
    EXPECT_FALSE(out_.second.try_take().has_value()) << "no heartbeat for the shutdown batch";
}

TEST_F(WorkerLoop, TheBatchStepSeesOneDecodedBatchAndItsResultIsSent) {
    // A binding that records what it got: the swap point of the decision-maker.
    auto seen = std::make_shared<std::vector<std::size_t>>();
    WorkerBinding binding;
    // The returned flag tells the loop to stop, the vector holds the intents to send. `seen` is
    // shared because the worker thread may outlive the test body until TearDown.
    binding.process_batch = [seen](const std::vector<WorkerInput>& batch) {
        seen->push_back(batch.size());
        std::vector<Shared<BotIntent>> intents;
        for (const auto& record : batch) {
            if (std::holds_alternative<Shared<WorkerShutdown>>(record))
                return std::pair{true, std::vector<Shared<BotIntent>>{}};
            if (const auto* frame = std::get_if<Shared<PerceptionFrame>>(&record)) {
                auto intent = std::make_shared<BotIntent>();
                intent->frame_id = (*frame)->frame_id;
                intents.push_back(intent);
            }
        }
        return std::pair{false, intents};
    };
    // The snapshot sent below has epoch 1, so a heartbeat showing 7 and 8 proves that the loop
    // asks the binding for its versions.
    binding.world_version = [] { return std::pair<std::int64_t, std::int64_t>{7, 8}; };
    // Records queued before the loop starts arrive as one batch.
    send_snapshot(empty_map(1, std::string(1000, 'x')), 1);
    send(frame_for(1, 1));
    send(frame_for(1, 2));
    start(binding);
    const auto beat = next_heartbeat();
    EXPECT_EQ(beat->batch_id, 1);
    EXPECT_EQ(beat->processed_frame_id, 2);
    EXPECT_EQ(beat->map_epoch, 7);
    EXPECT_EQ(beat->topology_version, 8);
    // Both frames belong to bot 1 and both are answered: dropping a bot's older frame is the
    // decision-maker's work, not the loop's.
    EXPECT_EQ(std::get<Shared<BotIntent>>(next())->frame_id, 1);
    EXPECT_EQ(std::get<Shared<BotIntent>>(next())->frame_id, 2);
    // The transfer's header and chunk count as one assembled snapshot, so 1 + 2 frames = 3.
    // Checked before the shutdown, whose batch would add another entry.
    EXPECT_EQ(*seen, (std::vector<std::size_t>{3})) << "the snapshot and both frames";
    send(std::make_shared<const WorkerShutdown>());
    EXPECT_EQ(finish(), 0);
}

TEST_F(WorkerLoop, AMapThatCannotLoadLeavesTheWorkerAnsweringWithoutAMap) {
    test::LogCapture capture;
    // Queued before the loop starts, the transfer's records make one batch (a loop already
    // running could take its first chunk alone and answer that batch first).
    send_snapshot(empty_map(1, "not a map at all"), 1);
    start();
    const auto beat = next_heartbeat();
    // The transfer is acknowledged although its map was refused; only the epoch of -1 shows that
    // no map is held.
    EXPECT_EQ(beat->snapshot_transfer_id, 1);
    EXPECT_EQ(beat->map_epoch, -1);
    send(frame_for(1, 5));
    const auto later = next_heartbeat();
    EXPECT_EQ(later->processed_frame_id, 5);
    EXPECT_FALSE(out_.second.take(0.2).has_value()) << "a frame of a map it lacks gets no intent";
    send(std::make_shared<const WorkerShutdown>());
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(capture.count("Simple AI worker rejected map snapshot epoch 1 (empty)"), 1u);
}

TEST_F(WorkerLoop, ATransportFaultIsLoggedAndEndsTheWorker) {
    test::LogCapture capture;
    start();
    const EncodedMapSnapshot encoded = encode_map_snapshot(empty_map(1), 1);
    send(encoded.start);
    // The loop may take header and frame in one batch or two; the transfer stays pending in
    // between, so the frame is a fault either way.
    send(frame_for(1, 1));  // a frame inside a transfer
    EXPECT_THROW(finish(), SnapshotTransportError);
    EXPECT_EQ(capture.count("Simple AI worker rejected map snapshot transport"), 1u);
}

TEST_F(WorkerLoop, MetricsAreLoggedEveryTenSecondsOfItsClock) {
    test::LogCapture capture;
    // Atomic because the worker reads it while the test moves it, and shared because the loop can
    // run on into TearDown, after this body's locals are gone.
    auto now = std::make_shared<std::atomic<double>>(100.0);
    start({}, [now] { return now->load(); });
    // No map was sent, so the frames get no intents and each record that comes back is a
    // heartbeat. Waiting for it keeps every frame in its own batch.
    send(frame_for(1, 1));
    (void)next_heartbeat();
    now->store(109.9);
    send(frame_for(1, 2));
    (void)next_heartbeat();
    now->store(110.0);
    send(frame_for(1, 3));
    (void)next_heartbeat();
    now->store(115.0);
    send(frame_for(1, 4));
    (void)next_heartbeat();
    send(std::make_shared<const WorkerShutdown>());
    EXPECT_EQ(finish(), 0);
    // At 109.9 only 9.9 s have passed since 100, at 110.0 the ten are full and one report is
    // written, and 115.0 is just 5 s after that.
    EXPECT_EQ(capture.count("AI planning budget: "), 1u);
    EXPECT_EQ(capture.count("AI behavior: "), 1u);
}

TEST(RecordQueue, HoldsAtMostItsCapacityUntilTheReceiverTakes) {
    auto [sender, receiver] = queue(2);
    const auto beat = std::make_shared<const WorkerHeartbeat>();
    EXPECT_TRUE(sender.try_put(beat));
    EXPECT_TRUE(sender.try_put(beat));
    EXPECT_FALSE(sender.try_put(beat)) << "full: refused at once";
    EXPECT_FALSE(sender.put(beat, 0.05));
    ASSERT_TRUE(receiver.take(10.0).has_value());
    EXPECT_TRUE(sender.put(beat, 10.0)) << "a taken record frees its place";
    // A chunk of 48 KiB fits in the queue whole even when the socket buffer is smaller.
    auto chunk = std::make_shared<MapSnapshotTransferChunk>();
    chunk->data.assign(49152, 'c');
    // Capacity counts records, not bytes. Two heartbeats are held again at this point, so both
    // must go before two chunks can be put.
    ASSERT_TRUE(receiver.take(10.0).has_value());
    ASSERT_TRUE(receiver.take(10.0).has_value());
    EXPECT_TRUE(sender.try_put(Shared<MapSnapshotTransferChunk>(chunk)));
    EXPECT_TRUE(sender.try_put(Shared<MapSnapshotTransferChunk>(chunk)));
    for (int i = 0; i < 2; ++i) {
        const auto got = receiver.take(10.0, &sender);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::get<Shared<MapSnapshotTransferChunk>>(*got)->data.size(), 49152u);
    }
    sender.close();
    EXPECT_FALSE(receiver.take(1.0).has_value());
    // An empty take could also mean a timeout; finished() confirms that the sender's end is closed
    // and nothing is left to read.
    EXPECT_TRUE(receiver.finished());
}

}  // namespace
}  // namespace kelvarn::bots

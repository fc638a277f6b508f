// The process-mode supervisor with real worker children: the server program started again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "server/bots/runtime/process_supervisor.h"
#include "server/bots/runtime/snapshot_transfer.h"
#include "server/bots/runtime/worker_process.h"
#include "support/build_paths.h"
#include "support/log_capture.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

// The map is written and read back once per test program, and later calls reuse the static bytes.
// Each call still returns a record of its own, with its own copy of those bytes, so a test can
// give one snapshot another epoch or map without touching the next.
Shared<MapSnapshot> rough_map(std::int64_t epoch) {
    static const std::string bytes = [] {
        test::TempDir dir;
        test::VxlWriter writer(512, 240);
        // Uneven ground, so the map does not compress into a single chunk.
        writer.heightmap(
            [](int x, int y) {
                // Unsigned arithmetic wraps on overflow by definition, so the same columns get the
                // same heights on every run. The remainder of 5 keeps heights in 198 to 202: (1,
                // 0) gives 73856093 >> 7 = 577000, remainder 0, height 198; (0, 1) gives 19349663
                // >> 7 = 151169, remainder 4, height 202.
                const unsigned h =
                    static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
                return 198 + static_cast<int>((h >> 7) % 5);
            },
            0xFF446688u);
        // The file has to be read back before the lambda returns, because the temporary directory
        // is local to it.
        writer.write(dir / "rough.vxl");
        return test::read_file(dir / "rough.vxl");
    }();
    auto snapshot = std::make_shared<MapSnapshot>();
    snapshot->map_epoch = epoch;
    snapshot->mode_id = "tdm";
    snapshot->map_name = "rough";
    snapshot->raw_vxl = std::make_shared<const std::string>(bytes);
    return snapshot;
}

// One frame seen by player 1, a living bot on team 2, with a living human on team 3 ten blocks
// away along x. The epoch has to follow the map the supervisor was given: tests that publish
// rough_map(2) pass 2 here.
Shared<PerceptionFrame> frame_for(std::int64_t frame_id, std::int64_t epoch = 1) {
    auto frame = std::make_shared<PerceptionFrame>();
    frame->frame_id = frame_id;
    frame->map_epoch = epoch;
    frame->mode_epoch = 1;
    frame->observer_id = 1;
    frame->observer_generation = 1;
    frame->mode_id = "tdm";
    for (int id : {1, 2}) {
        PlayerSnapshot p;
        p.player_id = id;
        p.generation = 1;
        p.team = id == 1 ? 2 : 3;
        p.alive = p.spawned = true;
        p.position = p.eye = {id == 1 ? 100.0 : 110.0, 100.0, 197.0};
        p.health = 100;
        p.is_bot = id == 1;
        frame->players.push_back(p);
    }
    return frame;
}

// Polls on the real clock, because the children are real processes. The condition may have side
// effects, such as submitting a frame, and runs about every 10 ms. It is asked once more after the
// deadline, so a result that arrives during the last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Googletest builds a new fixture for each test, so the supervisor's counters and the frame ids
// start over each time and the exact counts below hold whatever the test order.
class ProcessSupervisor : public ::testing::Test {
  protected:
    // Submits frames until the current child answers one with an intent.
    bool answers() {
        // Every round sends a frame with a higher id, since a frame sent while a child is down or
        // still loading its map may bring no answer. Only an intent for a frame newer than the
        // last counted one ends the wait: with answered_ at 7, an intent for frame 7 is passed
        // over and one for frame 8 returns true.
        return eventually([&] {
            supervisor.submit_frame(frame_for(++frame_id_));
            std::this_thread::sleep_for(20ms);
            for (const auto& intent : supervisor.drain_intents(128))
                if (intent->frame_id > answered_) {
                    answered_ = intent->frame_id;
                    return true;
                }
            return false;
        });
    }
    // The pid of a running child other than `old`.
    std::int64_t next_pid(std::int64_t old) {
        // Stays -1 when no new child shows up in time, which is why callers assert a value above 0
        // and the result of eventually() is not needed. Passing -1 as the old pid accepts
        // whichever child runs.
        std::int64_t pid = -1;
        eventually([&] {
            const WorkerStatus s = supervisor.status();
            // A child that was just killed can still be reported until its exit is noticed, so the
            // pid must differ from the old one as well as be present.
            if (s.running && s.process_id && *s.process_id != old) pid = *s.process_id;
            return pid > 0;
        });
        return pid;
    }

    AIWorkerSupervisor supervisor{3, 8.0, 24.0, kelvarn::test::kelvarn_binary()};
    // Raised before each use, so the first frame is 1 and lies above the initial answered_ of 0.
    // It is not reset at a restart, so a new child's answers carry higher ids than those already
    // counted.
    std::int64_t frame_id_ = 0;
    std::int64_t answered_ = 0;
};

// The index is the number of failures so far. No failure and one failure both give 1 s, then 2, 5
// and 30 s, and from the fourth on the delay stays at 30 s.
TEST(ProcessSupervisorBackoff, DelaysGrowThenStay) {
    const double expected[] = {1.0, 1.0, 2.0, 5.0, 30.0, 30.0};
    for (int failures = 0; failures < 6; ++failures)
        EXPECT_EQ(AIWorkerSupervisor::restart_backoff(failures), expected[failures]) << failures;
}

// Follows one supervisor through three crashes, a requested recycle and a fourth crash, then
// compares its counters with its log. Every step waits for a new pid before it goes on, so no
// signal goes to a child that is already dead.
TEST_F(ProcessSupervisor, KilledChildRestartsAfterTheBackoffAndAnswersAgain) {
    test::LogCapture capture;
    // Guards the premise of the test: with a single chunk, a restart would not show that a
    // transfer of several chunks is repeated in full.
    ASSERT_GT(encode_map_snapshot(*rough_map(1), 1).chunks.size(), 1u)
        << "the map travels in several chunks";
    supervisor.start(rough_map(1));
    std::int64_t pid = next_pid(-1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(answers());
    // Answering frames between the deaths does not bring the delay back down: the three deaths
    // wait 1, 2 and 5 s although each new child has answered.
    for (int death = 1; death <= 3; ++death) {
        // SIGKILL cannot be caught, so the child gets no chance to shut down in order, and the
        // exit is logged as the negative signal number, -9.
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        const std::int64_t restarted = next_pid(pid);
        ASSERT_GT(restarted, 0) << death;
        EXPECT_TRUE(answers()) << "the new child gets the map and frames again, death " << death;
        EXPECT_EQ(supervisor.status().crash_restarts, death);
        pid = restarted;
    }
    // A recycle is no crash and brings the delay back to its start.
    supervisor.request_restart();
    pid = next_pid(pid);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(answers());
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_GT(next_pid(pid), 0);
    const WorkerStatus s = supervisor.status();
    EXPECT_EQ(s.planned_recycles, 1);
    EXPECT_EQ(s.crash_restarts, 4);
    // Both kinds add up: 4 crashes and 1 recycle make 5 restarts. With the very first start that
    // gives the 6 "started" lines counted below.
    EXPECT_EQ(s.restarts, 5);
    EXPECT_EQ(s.stalled_restarts, 0);
    supervisor.close();
    // Two deaths wait 1 s, the first one and the one after the recycle. The second and third
    // deaths account for the 2 s and 5 s lines.
    EXPECT_EQ(capture.count("AI worker exited code=-9; restart in 1.0s"), 2u);
    EXPECT_EQ(capture.count("AI worker exited code=-9; restart in 2.0s"), 1u);
    EXPECT_EQ(capture.count("AI worker exited code=-9; restart in 5.0s"), 1u);
    EXPECT_EQ(capture.count("AI worker clean-slate recycle requested"), 1u);
    EXPECT_EQ(capture.count("AI worker started pid="), 6u);
}

// A stopped process still exists, so no exit gives it away. Only the missing answers do, and the
// supervisor has to end the child itself before it can start another.
TEST_F(ProcessSupervisor, StoppedChildIsTerminatedAsWedged) {
    test::LogCapture capture;
    supervisor.start(rough_map(1));
    const std::int64_t pid = next_pid(-1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(answers());
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // Frames keep coming, as the server's do. A frame sent while an earlier frame's lease is
    // open opens none of its own, and that lease may still close on an answer the child wrote
    // before it stopped; a later frame then opens the lease that runs out after 5 s.
    ASSERT_TRUE(eventually([&] {
        supervisor.submit_frame(frame_for(++frame_id_));
        return supervisor.status().stalled_restarts == 1;
    }));
    const std::int64_t restarted = next_pid(pid);
    ASSERT_GT(restarted, 0);
    EXPECT_TRUE(answers());
    // A wedged child counts twice, as a stalled restart and as a crash restart, because its forced
    // end goes through the same restart path.
    EXPECT_EQ(supervisor.status().crash_restarts, 1);
    supervisor.close();
    // The text is cut before the frame number, which depends on how many frames went out before
    // the lease ran out.
    EXPECT_EQ(capture.count("AI worker pid=" + std::to_string(pid) +
                            " stopped returning intentions; terminating wedged process "
                            "(awaiting_frame="),
              1u);
    // The first failure of this supervisor, so the shortest delay. The exit code is left out of
    // the match, which therefore holds however the child was ended.
    EXPECT_EQ(capture.count("restart in 1.0s"), 1u);
}

TEST_F(ProcessSupervisor, FramesOfDeadBotsOpenNoLeaseAndTheFrameMapIsBounded) {
    // No child has been started yet, so nothing takes frames away. Each frame names another
    // observer, 100 to 164, and so gets an entry of its own: the 65th exceeds the bound of 64 and
    // costs one entry, hence one dropped frame.
    for (int bot = 0; bot < 65; ++bot) {
        auto frame = std::make_shared<PerceptionFrame>(*frame_for(bot + 1));
        frame->observer_id = 100 + bot;
        supervisor.submit_frame(frame);
    }
    WorkerStatus s = supervisor.status();
    EXPECT_EQ(s.queued_frames, 64);
    EXPECT_EQ(s.dropped_frames, 1);
    supervisor.submit_frame(frame_for(1));
    s = supervisor.status();
    EXPECT_EQ(s.queued_frames, 64) << "one held bot life more replaced the oldest";
    supervisor.start(rough_map(1));  // publish_map clears the frames
    EXPECT_EQ(supervisor.status().queued_frames, 0);
    auto dead = std::make_shared<PerceptionFrame>(*frame_for(500));
    // players[0] is player 1, the observer of the frame, so it is the bot itself that is dead here
    // and not its enemy.
    dead->players[0].alive = false;
    supervisor.submit_frame(dead);
    // Waiting for the acknowledgement proves that the frame reached the child. Without it, the
    // check for an open lease could pass merely because the frame was still queued.
    ASSERT_TRUE(eventually([&] { return supervisor.status().last_acknowledged_frame_id == 500; }));
    EXPECT_FALSE(supervisor.status().awaiting_frame_id.has_value());
}

TEST_F(ProcessSupervisor, TerrainChangesFollowTheSnapshotAsDeltas) {
    supervisor.start(rough_map(1));
    ASSERT_TRUE(answers());
    // The cells are all distinct, so none replaces another: x runs along rows of 512, and 1000
    // becomes (488, 1). Even 3000 changes at once must not make the supervisor ask for a whole new
    // snapshot.
    for (int x = 0; x < 3000; ++x)
        supervisor.publish_world_change({x % 512, x / 512, 100, true, 0x112233, 0.0}, 1, 1);
    EXPECT_FALSE(supervisor.snapshot_required());
    ASSERT_TRUE(eventually([&] { return supervisor.status().pending_terrain_cells == 0; }));
    // Frames flow again once the terrain is sent: the child acknowledges them.
    auto frame = std::make_shared<PerceptionFrame>(*frame_for(1000));
    frame->topology_version = 1;
    supervisor.submit_frame(frame);
    EXPECT_TRUE(eventually([&] { return supervisor.status().last_acknowledged_frame_id >= 1000; }));
}

TEST_F(ProcessSupervisor, AChildThatRejectsItsMapShowsDownAndItsLogReachesThisLog) {
    test::LogCapture capture("INFO");
    auto broken = std::make_shared<MapSnapshot>(*rough_map(1));
    broken->map_name = "broken";
    broken->raw_vxl = std::make_shared<const std::string>("this is no map");
    supervisor.start(broken);
    // The child takes the whole transfer, refuses the map and keeps running without one.
    ASSERT_TRUE(eventually([&] {
        supervisor.submit_frame(frame_for(++frame_id_));
        return supervisor.status().snapshot_rejections == 1;
    }));
    WorkerStatus s = supervisor.status();
    // The status field tells whether the child can serve bots, not whether its process lives: here
    // it is false while process_id is still set.
    EXPECT_FALSE(s.running) << "a child without its map serves no bot";
    ASSERT_TRUE(s.process_id.has_value());
    const std::int64_t pid = *s.process_id;
    EXPECT_TRUE(supervisor.drain_intents(128).empty());

    // A map it can hold brings it back, the same child.
    supervisor.publish_map(rough_map(2));
    ASSERT_TRUE(eventually([&] {
        supervisor.submit_frame(frame_for(++frame_id_, 2));
        std::this_thread::sleep_for(20ms);
        return !supervisor.drain_intents(128).empty();
    }));
    s = supervisor.status();
    EXPECT_TRUE(s.running);
    // The same pid shows that the new map was sent to the living child, without a restart in
    // between.
    EXPECT_EQ(s.process_id, pid);
    EXPECT_EQ(s.snapshot_rejections, 1);
    // Its periodic lines come every 10 s of its own clock, which no test clock drives: awaited
    // as they come, since a child starved of processor writes its first one late.
    const std::string budget_line = "[INFO] server.bots.worker: AI planning budget: {";
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!capture.saw(budget_line) && std::chrono::steady_clock::now() < until) {
        // The child keeps getting frames during the wait and its intents are drained, as in normal
        // play.
        supervisor.submit_frame(frame_for(++frame_id_, 2));
        std::this_thread::sleep_for(50ms);
        (void)supervisor.drain_intents(128);
    }
    supervisor.close();
    EXPECT_EQ(capture.count("AI worker pid=" + std::to_string(pid) +
                            " rejected map snapshot epoch 1 (broken); its bots stand until a new "
                            "map"),
              1u);
    // The child's own lines, under its level and logger name.
    EXPECT_EQ(capture.count("[ERROR] server.bots: Simple AI worker rejected map snapshot epoch 1 "
                            "(broken); waiting for a new one"),
              1u);
    // The line is periodic, so the number of copies depends on how long the test ran.
    EXPECT_GE(capture.count(budget_line), 1u);
}

// The level is passed by reference from one call to the next: a valid record sets it, and a line
// that is no record is logged under it. The WARNING record therefore lends its level to the
// "RuntimeError" line, and the INFO record after it applies to the last two lines, whose own
// [LOUD] and [ERROR] are kept as plain text.
TEST(WorkerLogRelay, RecordsKeepTheirLevelAndLoggerAndOtherLinesTheLevelBefore) {
    test::LogCapture capture("DEBUG");
    struct Case {
        std::string line;
        std::string logged;
    };
    const Case cases[] = {
        {"2026-01-02 03:04:05 [WARNING] server.bots.worker: slow batch: 3 ms",
         "[WARNING] server.bots.worker: slow batch: 3 ms"},
        {"RuntimeError: the cause", "[WARNING] server.bots.worker: RuntimeError: the cause"},
        {"2026-01-02 03:04:05 [INFO] server.bots: started", "[INFO] server.bots: started"},
        // Not a record: an unknown level or a logger name that is no name.
        {"2026-01-02 03:04:05 [LOUD] server.bots: x",
         "[INFO] server.bots.worker: 2026-01-02 03:04:05 [LOUD] server.bots: x"},
        {"2026-01-02 03:04:05 [ERROR] a b: y",
         "[INFO] server.bots.worker: 2026-01-02 03:04:05 [ERROR] a b: y"},
    };
    LogLevel level = LogLevel::INFO;
    for (const Case& c : cases) relay_worker_log_line(c.line, level);
    const std::vector<std::string>& lines = capture.lines();
    // Must stop the test on a mismatch, since the loop below uses the index of a captured line to
    // read the table.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(cases[i].logged), std::string::npos)
            << lines[i] << " / " << cases[i].logged;
}

}  // namespace
}  // namespace kelvarn::bots

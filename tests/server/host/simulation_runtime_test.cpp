#include "server/host/simulation_runtime.h"
#include "server/session/connection.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;

// A mode that records what reaches it and fails on request.
class RecordingMode : public BaseMode {
  public:
    using BaseMode::BaseMode;

    asio::awaitable<void> on_tick(std::int64_t loop_count) override {
        ticks.push_back(loop_count);
        if (tick_work) tick_work();
        if (fail_tick) throw std::runtime_error("tick exploded");
        co_return;
    }
    asio::awaitable<void> on_player_spawn(PlayerPtr player) override {
        delivered.push_back("spawn:" + player->name);
        co_return;
    }
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr, int) override {
        delivered.push_back("death:" + victim->name);
        if (fail_death) throw std::runtime_error("death hook broke");
        co_return;
    }

    std::vector<std::int64_t> ticks;
    std::vector<std::string> delivered;
    bool fail_tick = false;
    bool fail_death = false;
    std::function<void()> tick_work;
};

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Counts the entity ticks it is given.
class CountingBehavior : public EntityBehavior {
  public:
    bool ticks() const override { return true; }
    void on_tick(MapEntity&, double, EntityContext&) override { ++calls; }
    int calls = 0;
};

using test::run_to_end;

class SimulationRuntimeTest : public ::testing::Test {
  protected:
    SimulationRuntimeTest() : server(io.get_executor(), make_config(maps)) {
        server.world_manager->load_map("flat");  // no such file: the flat map
        runtime().monotonic_clock = [this] { return clock_now; };
    }

    static ServerConfig make_config(const test::TempDir& maps) {
        ServerConfig config;
        config.default_mode = "tdm";
        config.maps_path = maps.path().string();
        return config;
    }

    SimulationRuntime& runtime() { return server.simulation_runtime; }

    RecordingMode& install_mode() {
        auto mode = std::make_unique<RecordingMode>(server);
        RecordingMode& ref = *mode;
        server.mode = std::move(mode);
        return ref;
    }

    PlayerPtr add_player(int id, const std::string& name, int team = TEAM1) {
        auto player = std::make_shared<Player>(id, name, team, 0, nullptr);
        server.players.add(player);
        if (auto it = server.teams.find(team); it != server.teams.end()) {
            it->second.add_player(player.get());
        }
        return player;
    }

    void step() { run_to_end(io, runtime().step()); }

    // A loop clock that moves only at the loop's wakes, to what `at_wake` gives; the reading
    // before the sleep that follows stands where the wake left it.
    void clock_of_wakes(std::function<double()> at_wake) {
        runtime().monotonic_clock = [this, at_wake = std::move(at_wake),
                                     waking = std::make_shared<bool>(true)] {
            if (*waking) clock_now = at_wake();
            *waking = !*waking;
            return clock_now;
        };
    }

    test::LogCapture logs;
    test::TempDir maps;
    asio::io_context io;
    KelvarnServer server;
    double clock_now = 100.0;
};

// ---------------------------------------------------------------------------------------------
// Stage isolation and failure reporting

TEST_F(SimulationRuntimeTest, FailingModeStageIsLoggedOnceAndTheRestOfTheStepRuns) {
    RecordingMode& mode = install_mode();
    mode.fail_tick = true;
    auto dead = add_player(0, "alice");
    dead->death_time = wall_clock_seconds() - 30.0;
    auto counter = std::make_shared<CountingBehavior>();
    EntityPlacement placement;
    placement.behavior = counter;
    server.entity_registry.place(0, 10.0, 10.0, 50.0, placement);

    server.loop_count = 7;
    step();
    EXPECT_EQ(mode.ticks, std::vector<std::int64_t>{7});
    EXPECT_TRUE(dead->alive) << "respawns run after a failed mode stage";
    EXPECT_EQ(counter->calls, 1) << "entities run after a failed mode stage";

    clock_now = 105.0;
    step();
    clock_now = 109.99;
    step();
    const auto& record = runtime().failures.at("mode");
    EXPECT_EQ(record.total, 3);
    EXPECT_EQ(record.suppressed, 2);
    EXPECT_EQ(server.metrics->subsystem_failures.at("mode"), 3u);
    EXPECT_EQ(counter->calls, 3);

    clock_now = 110.0;  // ten seconds after the logged failure
    step();
    EXPECT_EQ(runtime().failures.at("mode").suppressed, 0);
    // The failing stage is still timed.
    EXPECT_EQ(server.metrics->subsystem_samples_ms.at("mode").size(), 4u);
    EXPECT_EQ(runtime().stage_windows.at("mode").samples, 4);

    const auto& lines = logs.lines();
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        if (line.find("Tick subsystem 'mode' failed") != std::string::npos)
            failures.push_back(line);
    }
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("Tick subsystem 'mode' failed (continuing; 0 similar failure(s) "
                               "suppressed, 1 total): tick exploded\n"),
              std::string::npos)
        << failures[0];
    EXPECT_NE(failures[1].find("(continuing; 2 similar failure(s) suppressed, 4 total): tick "
                               "exploded\n"),
              std::string::npos)
        << failures[1];
    // The trace follows the message.
    const auto trace = failures[1].substr(failures[1].find('\n'));
    EXPECT_NE(trace.find("tick exploded"), std::string::npos) << failures[1];
}

TEST_F(SimulationRuntimeTest, PlayersStageSkipsOnlyHumansStillLoading) {
    Connection loading(server, nullptr), playing(server, nullptr);
    playing.in_game = true;
    auto loader = add_player(0, "loader");
    auto player = add_player(1, "player");
    auto bot = add_player(2, "bot");
    auto headless = add_player(3, "headless");
    loader->connection = &loading;
    player->connection = &playing;
    bot->is_bot = true;
    for (const auto& p : {loader, player, bot, headless}) p->spawn(256.5, 256.5, 59.75);
    step();
    // A simulated human with nothing buffered is a starved tick; a loader is never simulated.
    EXPECT_EQ(loader->input_starved_ticks, 0);
    EXPECT_EQ(player->input_starved_ticks, 1);
    EXPECT_EQ(runtime().stage_windows.at("players").samples, 1);
}

TEST_F(SimulationRuntimeTest, EachStageHasItsOwnRateLimit) {
    auto error = std::make_exception_ptr(std::runtime_error("boom"));
    runtime().report_failure("fire", error);
    runtime().report_failure("fire", error);
    runtime().report_failure("goo", error);  // not held back by the other stage's window
    runtime().report_failure("goo", std::make_exception_ptr(42));
    EXPECT_EQ(runtime().failures.at("fire").suppressed, 1);
    EXPECT_EQ(runtime().failures.at("goo").suppressed, 1);
    EXPECT_EQ(server.metrics->subsystem_failures.at("fire"), 2u);
    EXPECT_EQ(server.metrics->subsystem_failures.at("goo"), 2u);
    clock_now += 60.0;
    runtime().report_failure("goo", std::make_exception_ptr(42));
    EXPECT_EQ(logs.count("Tick subsystem 'fire' failed"), 1u);
    EXPECT_EQ(logs.count("Tick subsystem 'goo' failed"), 2u);
    EXPECT_EQ(logs.count("(continuing; 1 similar failure(s) suppressed, 3 total): unknown error"),
              1u);
}

// ---------------------------------------------------------------------------------------------
// Mode events

TEST_F(SimulationRuntimeTest, WithoutAModeQueuedEventsStayQueued) {
    auto alice = add_player(0, "alice");
    for (int i = 0; i < 3; ++i) server.queue_mode_event(ModeEvent::player_spawn(alice));
    step();
    step();
    EXPECT_EQ(server._mode_events.size(), 3u);

    RecordingMode& mode = install_mode();
    step();
    EXPECT_EQ(mode.delivered.size(), 3u);
    EXPECT_TRUE(server._mode_events.empty());
}

TEST_F(SimulationRuntimeTest, DrainIsBudgetedAndAFailingEventDoesNotStopIt) {
    RecordingMode& mode = install_mode();
    mode.fail_death = true;
    server.config.mode_event_drain_budget = 2;
    auto a = add_player(0, "a");
    auto b = add_player(1, "b");
    auto c = add_player(2, "c");
    server.queue_mode_event(ModeEvent::player_death(a, b, 0));
    server.queue_mode_event(ModeEvent::player_spawn(b));
    server.queue_mode_event(ModeEvent::player_spawn(c));

    server.loop_count = 1;
    step();
    EXPECT_EQ(mode.delivered, (std::vector<std::string>{"death:a", "spawn:b"}));
    EXPECT_EQ(server._mode_events.size(), 1u);
    EXPECT_EQ(mode.ticks, std::vector<std::int64_t>{1}) << "the mode ticks after its events";
    EXPECT_EQ(runtime().failures.at("mode_event:on_player_death").total, 1);
    EXPECT_FALSE(runtime().failures.contains("mode"));

    step();
    EXPECT_EQ(mode.delivered.back(), "spawn:c");
    EXPECT_TRUE(server._mode_events.empty());
    EXPECT_EQ(logs.count("Tick subsystem 'mode_event:on_player_death' failed (continuing; 0 "
                         "similar failure(s) suppressed, 1 total): death hook broke"),
              1u);
}

TEST_F(SimulationRuntimeTest, EventsQueuedAtExpiryAreSettledBeforeLaterOnes) {
    RecordingMode& mode = install_mode();
    server.config.mode_event_drain_budget = 2;
    std::vector<PlayerPtr> players;
    for (int i = 0; i < 5; ++i) players.push_back(add_player(i, "p" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) server.queue_mode_event(ModeEvent::player_spawn(players[i]));
    mode._timeout_events_remaining = 3;  // the round clock ran out with three queued

    step();
    EXPECT_EQ(mode.delivered, (std::vector<std::string>{"spawn:p0", "spawn:p1"}));
    EXPECT_EQ(mode._timeout_events_remaining, 1);
    server.queue_mode_event(ModeEvent::player_spawn(players[3]));
    server.queue_mode_event(ModeEvent::player_spawn(players[4]));

    step();
    EXPECT_EQ(mode.delivered.size(), 3u);
    EXPECT_EQ(mode.delivered.back(), "spawn:p2");
    EXPECT_EQ(mode._timeout_events_remaining, 0);

    step();
    step();
    EXPECT_EQ(mode.delivered.size(), 3u) << "later events wait while the round settles";
    EXPECT_EQ(server._mode_events.size(), 2u);
    EXPECT_EQ(mode.ticks.size(), 4u);

    mode.ended = true;  // an ended round no longer limits the drain
    step();
    EXPECT_EQ(mode.delivered, (std::vector<std::string>{"spawn:p0", "spawn:p1", "spawn:p2",
                                                        "spawn:p3", "spawn:p4"}));
    EXPECT_EQ(mode._timeout_events_remaining, 0);
}

// ---------------------------------------------------------------------------------------------
// The loop

struct CatchUpCase {
    const char* name;
    std::vector<double> readings;  // monotonic clock, one per wake after the first
    std::int64_t steps;
};

TEST_F(SimulationRuntimeTest, OwedTimeIsCappedAndEachWakeRunsAtMostFiveSteps) {
    std::vector<double> stall{0.0};
    stall.insert(stall.end(), 30, 5.0);
    std::vector<double> steady{0.0, 1.0, 2.0, 3.0};
    steady.insert(steady.end(), 30, 3.0);
    const std::vector<CatchUpCase> cases = {
        // 5 s stalled: 2 s worth of steps (120 at 60 Hz), the rest is never simulated.
        {"stall", stall, 120},
        // 60 owed per wake, 5 taken, the debt capped at 120: 15 steps, then 115 to work off.
        {"steady", steady, 130},
        // Less than a step per wake accumulates: 0.6, 1.2 (one step), 0.8, 1.4 (one step).
        {"fractions", {0.0, 0.01, 0.02, 0.03, 0.04, 0.04}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMode& mode = install_mode();
        server.loop_count = 0;
        std::vector<std::int64_t> at_reading;
        std::size_t next = 0;
        clock_of_wakes([&] {
            at_reading.push_back(server.loop_count);
            const double value = c.readings[std::min(next, c.readings.size() - 1)];
            if (++next >= c.readings.size()) server.running = false;
            return value;
        });
        server.running = true;
        run_to_end(io, runtime().run());
        EXPECT_EQ(server.loop_count, c.steps);
        ASSERT_FALSE(mode.ticks.empty());
        EXPECT_EQ(mode.ticks.front(), 1) << "the first step runs with loop_count 1";
        for (std::size_t i = 1; i < at_reading.size(); ++i) {
            EXPECT_LE(at_reading[i] - at_reading[i - 1], SimulationRuntime::MAX_CATCH_UP_STEPS);
        }
    }
}

// A step falls due one step after the one before, however long that one took: the sleep counts
// from the wake that took the debt. Counted from the end of the steps, each step of a server
// whose steps take most of the budget would start as late as the step before it took.
TEST_F(SimulationRuntimeTest, StepsStartWhenTheyFallDueHoweverLongTheStepBeforeTook) {
    RecordingMode& mode = install_mode();
    // Times a double holds exactly, so the debt reaches whole steps exactly.
    server.tick_rate = 64;
    constexpr double STEP = 1.0 / 64.0;
    constexpr double PADDED = 0.75 * STEP;
    std::vector<double> starts;
    mode.tick_work = [&] {
        starts.push_back(clock_now);
        clock_now += PADDED;
    };
    server.loop_count = 0;
    server.running = true;
    bool ended = false;
    asio::co_spawn(io, runtime().run(), [&](std::exception_ptr) { ended = true; });
    // Every sleep ends on time: the clock a wake reads stands at the due time the loop slept
    // until.
    for (int turns = 0; turns < 1000 && starts.size() < 12 && io.run_one() > 0; ++turns)
        if (const auto due = runtime().sleeping_until()) clock_now = std::max(clock_now, *due);
    server.running = false;
    runtime().wake();
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_GE(starts.size(), 12u);
    for (std::size_t k = 1; k < starts.size(); ++k)
        EXPECT_NEAR(starts[k] - starts[0], static_cast<double>(k) * STEP, 1e-9) << "step " << k;
}

// ---------------------------------------------------------------------------------------------
// Health window

class EnetPeerFixture {
  public:
    EnetPeerFixture() {
        enet_initialize();
        host_ = enet_host_create(nullptr, 1, 1, 0, 0);
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 9;
        peer_ = host_ != nullptr ? enet_host_connect(host_, &address, 1, 0) : nullptr;
    }
    ~EnetPeerFixture() {
        if (peer_ != nullptr) enet_peer_reset(peer_);
        if (host_ != nullptr) enet_host_destroy(host_);
    }
    ENetPeer* peer() const { return peer_; }

  private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

TEST_F(SimulationRuntimeTest, HealthLineEverySixHundredStepsWithInputAndStageSummaries) {
    EnetPeerFixture enet;
    ASSERT_NE(enet.peer(), nullptr);
    enet.peer()->packetThrottle = 17;
    enet.peer()->roundTripTime = 42;
    Connection connection(server, enet.peer());

    auto alice = add_player(0, "alice");
    alice->connection = &connection;
    alice->input_frames_applied = 5;
    alice->input_frames_dropped = 2;
    alice->input_frames_stale = 1;
    alice->input_frames_overflow = 2;
    alice->input_starved_ticks = 3;
    alice->input_frames_synthesized = 4;
    alice->position_reports_received = 6;
    alice->input_frames_reordered = 1;
    auto bob = add_player(1, "bob", TEAM2);
    bob->position_reports_received = 9;
    auto carol = add_player(2, "carol");  // stale and overflow alone do not count as activity
    carol->input_frames_stale = 4;
    carol->input_frames_overflow = 1;
    auto dave = add_player(3, "dave");
    dave->input_frames_reordered = 7;

    runtime().record_stage("b", 1.0);
    runtime().record_stage("a", 2.0);
    runtime().record_stage("a", 4.0);
    for (int i = 0; i < 598; ++i) runtime().record_health(1.0);
    runtime().record_health(10.0);  // not above the slow mark
    EXPECT_EQ(runtime().window_steps, 599);
    EXPECT_EQ(alice->input_frames_applied, 5) << "nothing is reported before the window is full";
    runtime().record_health(12.5);

    EXPECT_EQ(alice->input_frames_applied + alice->input_frames_dropped +
                  alice->input_frames_stale + alice->input_frames_overflow +
                  alice->input_starved_ticks + alice->input_frames_synthesized +
                  alice->position_reports_received + alice->input_frames_reordered,
              0);
    EXPECT_EQ(bob->position_reports_received, 0);
    EXPECT_EQ(carol->input_frames_stale, 4);
    EXPECT_EQ(dave->input_frames_reordered, 7);
    EXPECT_EQ(runtime().window_steps, 0);
    EXPECT_TRUE(runtime().stage_windows.empty());

    for (int i = 0; i < 600; ++i) runtime().record_health(0.5);
    alice->connection = nullptr;

    const auto& lines = logs.lines();
    std::vector<std::string> stats;
    for (const auto& line : lines) {
        if (line.find("tick stats: ") != std::string::npos) stats.push_back(line);
    }
    ASSERT_EQ(stats.size(), 2u);
    const std::string first =
        "tick stats: avg=1.03ms max=12.50ms slow(>10ms)=1/600  inputs[alice:appl=5 stale=1 "
        "overflow=2 starve=3 synth=4 pos=6 reord=1 salv=0 latch=0 thr=17/32 rtt=42ms | "
        "bob:appl=0 stale=0 overflow=0 starve=0 synth=0 pos=9]  subsystems[a=3.00/4.00ms "
        "b=1.00/1.00ms]";
    EXPECT_TRUE(stats[0].ends_with(first)) << stats[0];
    EXPECT_TRUE(stats[1].ends_with("tick stats: avg=0.50ms max=0.50ms slow(>10ms)=0/600"))
        << stats[1];
}

TEST_F(SimulationRuntimeTest, StepsFeedTheStageSummaryAndTheMetrics) {
    install_mode();
    for (int i = 0; i < SimulationRuntime::HEALTH_WINDOW_STEPS; ++i) step();
    EXPECT_EQ(server.metrics->tick_samples_ms.size(), 600u);
    for (const char* stage : {"packet_drain", "mode", "respawns", "entities"}) {
        EXPECT_EQ(server.metrics->subsystem_samples_ms.at(stage).size(), 600u) << stage;
    }
    const auto& lines = logs.lines();
    const auto stats = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("tick stats: ") != std::string::npos;
    });
    ASSERT_NE(stats, lines.end());
    const auto summary = stats->substr(stats->find("  subsystems["));
    const auto entities = summary.find("entities=");
    const auto mode = summary.find(" mode=");
    const auto drain = summary.find(" packet_drain=");
    const auto respawns = summary.find(" respawns=");
    EXPECT_NE(entities, std::string::npos) << summary;
    EXPECT_LT(entities, mode);
    EXPECT_LT(mode, drain);
    EXPECT_LT(drain, respawns);
    EXPECT_EQ(stats->find("inputs["), std::string::npos);
}

TEST_F(SimulationRuntimeTest, EveryTurnCountsItsBroadcastAndTheNetworkServiceUntilTheNextStep) {
    install_mode();
    constexpr double PUMP_MS = 1000.0;
    server.loop_count = 0;
    // Three wakes of one step each (1.2 steps owed per wake); before each wake the pump has
    // serviced ENet for a second in three wakes, far longer than any real step and broadcast
    // here even sanitized on a loaded machine, so the shares stay apart from the measured times.
    const std::vector<double> readings{0.0, 1.2 / 60.0, 2.4 / 60.0, 3.6 / 60.0, 3.6 / 60.0};
    std::size_t next = 0;
    // Each share's wakes, as fractions of PUMP_MS. The shares before the first step belong to
    // no turn and hold the longest wake of all; the turns' longest wakes come neither first nor
    // last.
    const std::vector<std::vector<double>> wakes{
        {0.1, 0.8, 0.1}, {0.1, 0.8, 0.1}, {0.2, 0.5, 0.3}, {0.25, 0.45, 0.3}, {1.0}};
    clock_of_wakes([&] {
        for (const double share : wakes[std::min(next, wakes.size() - 1)])
            runtime().add_network_service(share * PUMP_MS);
        const double value = readings[std::min(next, readings.size() - 1)];
        if (++next >= readings.size()) server.running = false;
        return value;
    });
    server.running = true;
    run_to_end(io, runtime().run());
    ASSERT_EQ(server.loop_count, 3);

    const auto& series = server.metrics->subsystem_samples_ms;
    EXPECT_EQ(server.metrics->tick_samples_ms.size(), 3u);
    EXPECT_EQ(series.at("world_updates").size(), 3u);
    // A turn closes when the next step starts, so the last one is still open.
    const auto turns = series.at("turn").sorted();
    const auto network = series.at("network").sorted();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(network, (std::vector<double>{PUMP_MS, PUMP_MS}));
    const auto steps = server.metrics->tick_samples_ms.sorted();
    EXPECT_GE(turns.front(), PUMP_MS + steps.front());
    // Each turn holds one pump share: the share before the first step belongs to no turn.
    EXPECT_LT(turns.back(), 2 * PUMP_MS);

    // The loop thread's usage is taken per turn beside the wall time; the network's CPU share
    // is the loop's work from the broadcast on, so it lies within the turn's.
    const auto& cpu = server.metrics->subsystem_cpu_ms;
    ASSERT_EQ(cpu.at("turn").size(), 2u);
    ASSERT_EQ(cpu.at("network").size(), 2u);
    EXPECT_EQ(cpu.at("world_updates").size(), 3u);
    EXPECT_EQ(cpu.at("step").size(), 3u);
    const auto turn_cpu = cpu.at("turn").values();
    const auto network_cpu = cpu.at("network").values();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_GE(network_cpu[i], 0.0);
        EXPECT_GE(turn_cpu[i], network_cpu[i]);
    }
    for (const TimingSeries* counts :
         {&server.metrics->turn_voluntary_switches, &server.metrics->turn_involuntary_switches,
          &server.metrics->turn_minor_faults, &server.metrics->turn_major_faults}) {
        ASSERT_EQ(counts->size(), 2u);
        for (double count : counts->values()) EXPECT_GE(count, 0.0);
    }
    // Each turn's longest wake is its own: not a running maximum, nor one from before its step.
    EXPECT_EQ(server.metrics->turn_longest_service_ms.values(),
              (std::vector<double>{0.5 * PUMP_MS, 0.45 * PUMP_MS}));

    const auto snapshot = server.metrics->snapshot();
    EXPECT_TRUE(snapshot.contains("tick_p99_ms"));
    // The CPU series stay out of the published summary.
    for (const auto& [key, value] : snapshot.items())
        EXPECT_EQ(key.find("cpu"), std::string::npos) << key;
    for (const char* key : {"subsystem_turn_p99_ms", "subsystem_turn_avg_ms",
                            "subsystem_network_avg_ms", "subsystem_world_updates_p99_ms"}) {
        EXPECT_TRUE(snapshot.contains(key)) << key;
    }
}

TEST_F(SimulationRuntimeTest, EachStageTakesTheLoopThreadsCpuBesideItsWallTime) {
    RecordingMode& mode = install_mode();
    // A stage that waits off the core and one that works on it: only the wall time tells them
    // apart from their CPU time.
    mode.tick_work = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    step();
    mode.tick_work = [] {
        const double until = thread_cpu_ms() + 5.0;
        while (thread_cpu_ms() < until) {
        }
    };
    step();

    const auto& wall = server.metrics->subsystem_samples_ms;
    const auto& cpu = server.metrics->subsystem_cpu_ms;
    const auto waited = wall.at("mode").values();
    const auto mode_cpu = cpu.at("mode").values();
    ASSERT_EQ(mode_cpu.size(), 2u);
    EXPECT_GE(waited[0], 30.0);
    EXPECT_LT(mode_cpu[0], 10.0);
    EXPECT_GE(mode_cpu[1], 5.0);
    // The CPU reading that starts a stage is the one that ended the last, taken just before
    // the stage's wall start, so the work may show a little more CPU than wall time.
    EXPECT_LE(mode_cpu[1], waited[1] + 1.0);
    // The step's CPU holds its stages'.
    const auto step_cpu = cpu.at("step").values();
    ASSERT_EQ(step_cpu.size(), 2u);
    EXPECT_GE(step_cpu[1], mode_cpu[1]);
    // Every timed stage has its CPU series, sample for sample.
    for (const auto& [stage, series] : wall) {
        ASSERT_TRUE(cpu.contains(stage)) << stage;
        EXPECT_EQ(cpu.at(stage).size(), series.size()) << stage;
    }
    // The window statistics and their log line stay on wall time alone.
    EXPECT_GE(runtime().stage_windows.at("mode").largest, 30.0);
}

TEST_F(SimulationRuntimeTest, WakeEndsTheSleepBetweenSteps) {
    install_mode();
    server.loop_count = 0;
    server.tick_rate = 10;  // a 100 ms sleep between steps
    // The clock never reaches the next step, so only a wake can end the loop's sleep.
    runtime().monotonic_clock = [] { return 0.0; };
    server.running = true;
    bool ended = false;
    asio::co_spawn(io, runtime().run(), [&](std::exception_ptr) { ended = true; });
    io.run_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(ended);
    server.running = false;
    runtime().wake();
    // Only handlers that are ready run here: the sleep's own expiry is far off.
    for (int i = 0; i < 100 && !ended; ++i) io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(server.loop_count, 0);
}

}  // namespace
}  // namespace kelvarn

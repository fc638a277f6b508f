#pragma once

// The scheduler of the authoritative simulation: fixed steps of `tick_interval` against the
// monotonic clock with bounded catch-up, every gameplay stage in one fixed order inside a step,
// each stage isolated so one failing service never stops a tick, replication after every step.
// Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "server/base/heap_trim.h"

namespace kelvarn {

class KelvarnServer;

class SimulationRuntime {
  public:
    static constexpr int MAX_CATCH_UP_STEPS = 5;
    static constexpr double MAX_CATCH_UP_SECONDS = 2.0;
    static constexpr double FAILURE_LOG_INTERVAL_SECONDS = 10.0;
    static constexpr int HEALTH_WINDOW_STEPS = 600;
    static constexpr double SLOW_STEP_MS = 10.0;
    // Named timing series beside the step's own: the whole loop turn (step, WorldUpdate
    // broadcast and the ENet service until the next step), and its last two parts alone.
    static constexpr std::string_view TURN_SERIES = "turn";
    static constexpr std::string_view WORLD_UPDATES_SERIES = "world_updates";
    static constexpr std::string_view NETWORK_SERIES = "network";
    // The step's CPU series; its wall time is the tick series.
    static constexpr std::string_view STEP_SERIES = "step";

    // Only stores the reference: the server is still being built when this runs.
    explicit SimulationRuntime(KelvarnServer& server);

    /// The fixed-step loop; completes when the server's `running` becomes false. Between
    /// wakes it sleeps until the next step is due.
    asio::awaitable<void> run();
    /// Ends the loop's current sleep, so it sees `running` cleared without waiting a tick.
    void wake();
    /// One tick: every stage in order.
    asio::awaitable<void> step();
    /// Counts one failure of `stage` and logs it at most once per FAILURE_LOG_INTERVAL_SECONDS.
    void report_failure(std::string_view stage, std::exception_ptr error);
    /// Adds one step of `ms` to the health window; logs the statistics line every 600 steps.
    void record_health(double ms);
    /// Adds one timed sample of a stage to the window statistics.
    void record_stage(std::string_view stage, double ms);
    /// Adds one ENet service of the network pump, `ms` long, to the network share of the turn
    /// in progress.
    void add_network_service(double ms);
    /// Milliseconds until the next step is due: none while the loop is not asleep (it steps
    /// or catches up).
    double ms_to_next_step() const;
    /// Whether the loop sleeps past its next step's due time: its wake is queued behind
    /// whatever runs now.
    bool step_due() const;
    /// While the loop sleeps: the second of `monotonic_clock` its next step falls due at.
    std::optional<double> sleeping_until() const { return sleeping_until_; }

    struct StageWindow {
        std::int64_t samples = 0;
        double sum = 0.0;
        double largest = 0.0;
    };
    struct FailureRecord {
        double last_logged = -std::numeric_limits<double>::infinity();  // monotonic seconds
        std::int64_t suppressed = 0;
        std::int64_t total = 0;
    };

    // Monotonic seconds for the owed time of the loop, its sleeps and the failure rate limit;
    // replaceable so the catch-up arithmetic and the due times can be driven without waiting.
    // The loop reads it at each wake and again before it sleeps.
    std::function<double()> monotonic_clock;

    // Milliseconds the network pump spent servicing ENet since the last step's broadcast;
    // the pump adds, the loop takes it into the turn.
    double network_ms_since_turn = 0.0;
    // The longest of those services.
    double longest_service_ms_since_turn = 0.0;

    // Health window.
    std::int64_t window_steps = 0;
    std::int64_t window_slow_steps = 0;
    double window_largest_ms = 0.0;
    double window_sum_ms = 0.0;
    std::map<std::string, StageWindow, std::less<>> stage_windows;
    std::map<std::string, FailureRecord, std::less<>> failures;
    // Trims the heap in a quiet window after departures.
    HeapTrimmer heap_trimmer;

  private:
    using StageClock = std::chrono::steady_clock;

    // Where a timed stretch began: the monotonic clock and the loop thread's CPU clock, so a
    // slow stage shows whether it worked or waited for the core.
    struct Stamp {
        StageClock::time_point wall;
        double cpu_ms = 0.0;
    };
    // What the loop thread had used by some moment: CPU, context switches, page faults.
    struct ThreadUsage {
        double cpu_ms = 0.0;
        long voluntary_switches = 0;
        long involuntary_switches = 0;
        long minor_faults = 0;
        long major_faults = 0;
    };
    // A turn whose step and broadcast are done, waiting for its network share.
    struct OpenTurn {
        double step_and_broadcast_ms = 0.0;
        double broadcast_ended_cpu_ms = 0.0;
        ThreadUsage started;
    };
    static Stamp stamp();
    static ThreadUsage thread_usage();

    // The mode stage: the queued events within the budget, then the mode's tick.
    asio::awaitable<void> _tick_mode();
    // Runs one isolated stage: a failure is counted and logged, and its time recorded.
    template <class Stage>
    void _timed_stage(std::string_view name, Stamp& started, Stage&& stage);
    asio::awaitable<void> _input_stages(Stamp& started);
    void _simulation_stages(Stamp& started);
    asio::awaitable<void> _game_stages(Stamp& started);
    void _entity_stages(Stamp& started);
    void _once_a_second_stages();
    void _record_step(const Stamp& step_started);
    /// Once a second: the unreliable round-timer refresh while a timed round is live.
    void _update_second_schedulers();
    // Once a second, after the second schedulers: grief kicks and idle clocks.
    void _tick_conduct();
    // Records the elapsed time of a timed stage (metrics series and window statistics) and
    // the loop thread's CPU time in it; leaves `started` holding the CPU clock's reading at
    // the end, for the stage that follows, whose caller sets only the wall time.
    void finish_timed(std::string_view stage, Stamp& started);
    // "  inputs[...]" for the players with input activity; zeroes what it reports.
    std::string input_summary();
    // "  subsystems[...]" over the stages timed in this window.
    std::string stage_summary() const;

    // Records a finished turn: the step and broadcast time plus the network service since,
    // and what the loop thread used from the turn's start to `now`.
    void finish_turn(const OpenTurn& turn, const ThreadUsage& now);

    KelvarnServer& server_;
    // The loop's sleep while it waits for the next step; null while it runs.
    asio::steady_timer* sleep_ = nullptr;
    std::optional<double> sleeping_until_;
    std::optional<OpenTurn> open_turn_;
};

}  // namespace kelvarn

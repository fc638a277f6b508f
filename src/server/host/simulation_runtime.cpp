/*
 * Drives the game in fixed steps on the event loop. run() turns clock time into owed steps, and
 * for each one awaits step(), broadcasts the world and wakes the network loop, then sleeps until
 * the next is due. Inside a step a single Stamp is handed from stage to stage, so finish_timed can
 * split wall and CPU time between them, while report_failure keeps a throwing stage from ending
 * the step. Timings gather in stage_windows until record_health logs and clears them. Network time
 * arrives between steps, so a turn stays open until the next step begins and finish_turn books it.
 */
#include "server/host/simulation_runtime.h"

#include "server/players/player.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <enet/enet.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/combat/combat_scores.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/conduct.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/online/a2s_handler.h"
#include "server/online/profile_stats.h"
#include "server/plugins/plugin_manager.h"
#include "server/presentation/scoreboard.h"
#include "server/world/prefab_actions.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_mutations.h"

namespace kelvarn {
namespace {

Logger logger() {
    return get_logger("server.simulation_runtime");
}

// The null test comes first because rethrowing a null exception_ptr is undefined behaviour.
// Rethrowing is the way to reach the message; a thrown object that does not derive from
// std::exception has none to give.
std::string error_text(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string two_decimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

double elapsed_ms(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// CPU time of the calling thread, which stands still while the thread sleeps or waits for a core.
// The readings are useful as differences: 2 s and 500000000 ns give 2500.0 ms. A failed clock read
// gives 0.0.
double thread_cpu_ms() {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

// Keeps the sum and the peak side by side: services of 0.2, 1.5 and 0.3 ms leave 2.0 in the sum
// and 1.5 as the longest, so one long stall stays visible in the turn's total.
void SimulationRuntime::add_network_service(double ms) {
    network_ms_since_turn += ms;
    longest_service_ms_since_turn = std::max(longest_service_ms_since_turn, ms);
}

SimulationRuntime::Stamp SimulationRuntime::stamp() {
    return {StageClock::now(), thread_cpu_ms()};
}

// The counters are running totals of the calling thread, so one reading means little alone;
// finish_turn subtracts two of them. If getrusage fails, the switch and fault counts stay at zero
// while the CPU time is still filled in.
SimulationRuntime::ThreadUsage SimulationRuntime::thread_usage() {
    ThreadUsage usage;
    usage.cpu_ms = thread_cpu_ms();
    rusage counts{};
    if (::getrusage(RUSAGE_THREAD, &counts) == 0) {
        usage.voluntary_switches = counts.ru_nvcsw;
        usage.involuntary_switches = counts.ru_nivcsw;
        usage.minor_faults = counts.ru_minflt;
        usage.major_faults = counts.ru_majflt;
    }
    return usage;
}

SimulationRuntime::SimulationRuntime(KelvarnServer& server)
    : monotonic_clock(&monotonic_seconds), server_(server) {}

asio::awaitable<void> SimulationRuntime::run() {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // The debt is kept in steps rather than seconds: taking exactly 1.0 off per step keeps the
    // count exact, so a full catch-up window always yields its whole number of steps.
    double owed = 0.0;
    double last = monotonic_clock();
    // A turn left open by an earlier run() must not be closed with the usage of this one.
    open_turn_.reset();
    while (server_.running) {
        // At least one step a second, so the divisions by the rate below cannot divide by zero. It
        // is read again at each wake, so a changed tick rate takes effect there.
        const double rate = std::max(1, server_.tick_rate);
        const double now = monotonic_clock();
        // A clock that steps back adds no debt, and the cap drops time beyond two seconds. At 60
        // steps a second, a wake 25 ms after the last adds 0.025 * 60 = 1.5 steps: one runs now
        // and 0.5 stays owed. A stall of ten seconds leaves 120 owed, not 600.
        owed = std::min(owed + std::max(0.0, now - last) * rate, MAX_CATCH_UP_SECONDS * rate);
        last = now;
        const auto woke = StageClock::now();
        int steps = 0;
        // `running` is tested again here because a step may stop the server. Debt beyond the five
        // steps of one wake is kept for the next one.
        while (server_.running && owed >= 1.0 && steps < MAX_CATCH_UP_STEPS) {
            // The step fell due when the debt reached one step, before the wake; the steps
            // of this wake before it took the rest.
            if (RuntimeMetrics* metrics = server_.metrics; metrics != nullptr)
                metrics->step_lateness_ms.push(1e3 * (owed - 1.0) / rate + elapsed_ms(woke));
            owed -= 1.0;
            ++steps;
            ++server_.loop_count;
            // One reading serves two turns: it ends the open one and starts the new one, so the
            // thread's CPU time, switches and faults between two steps fall into exactly one turn.
            const ThreadUsage turn_usage = thread_usage();
            const auto turn_started = StageClock::now();
            if (open_turn_) finish_turn(*open_turn_, turn_usage);
            try {
                co_await step();
            } catch (...) {
                report_failure("step", std::current_exception());
            }
            // Also after a failed step: clients keep seeing the world.
            Stamp broadcast_started = stamp();
            try {
                server_._broadcast_world_updates();
            } catch (...) {
                report_failure("world_updates", std::current_exception());
            }
            finish_timed(WORLD_UPDATES_SERIES, broadcast_started);
            // Stored rather than recorded, since the network share of this turn is not known until
            // the next step starts. The last turn before a stop therefore stays unrecorded.
            open_turn_ = OpenTurn{elapsed_ms(turn_started), thread_cpu_ms(), turn_usage};
            // Services that ran while the step was suspended already lie within its wall time.
            // Clearing the sums here, after the broadcast, keeps them from being counted twice in
            // the turn.
            network_ms_since_turn = 0.0;
            longest_service_ms_since_turn = 0.0;
            // What the step queued goes out now rather than at the pump's next wake.
            server_._wake_network_loop();
            // The sleep below yields after the last step of a wake; between catch-up steps
            // the loop yields here.
            if (owed >= 1.0 && steps < MAX_CATCH_UP_STEPS)
                co_await asio::post(executor, asio::use_awaitable);
        }
        // Leaves without a last sleep when the server stopped during the steps above.
        if (!server_.running) break;
        // Sleep until the next step is due; a loop that is behind only lets the pump run. The
        // debt was taken at the wake, so the due time counts from there: counted from the end
        // of the steps, every step would start as late as the steps before it took.
        sleeping_until_ = now + std::clamp(1.0 - owed, 0.0, 1.0) / rate;
        // The clock is read again because the steps took time. With 0.5 steps owed at 60 a second
        // the due time is 8.33 ms after the wake; if the steps used 3 ms, 5.33 ms are left, and if
        // they used more than 8.33 ms the wait is zero.
        const double left = std::max(0.0, *sleeping_until_ - monotonic_clock());
        timer.expires_after(
            std::chrono::duration_cast<StageClock::duration>(std::chrono::duration<double>(left)));
        // The pointer refers to the timer in this coroutine's frame and is set for the length of
        // the wait alone, which is how wake(), step_due() and ms_to_next_step() tell sleeping from
        // stepping.
        sleep_ = &timer;
        std::error_code woken;  // a wake cancels the sleep
        // A cancelled wait arrives as an error code instead of an exception, which would otherwise
        // end run(). The code needs no look: the loop tests `running` and measures the clock
        // again, so an early wake adds a fraction of a step and sleeps on.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        sleep_ = nullptr;
        sleeping_until_.reset();
    }
}

double SimulationRuntime::ms_to_next_step() const {
    if (sleep_ == nullptr) return 0.0;
    return std::max(
        0.0,
        std::chrono::duration<double, std::milli>(sleep_->expiry() - StageClock::now()).count());
}

// The expiry can lie in the past while sleep_ is still set, because the loop resumes only when the
// event loop gets to its handler. ms_to_next_step() reports 0.0 in that state as well as while
// stepping.
bool SimulationRuntime::step_due() const {
    return sleep_ != nullptr && sleep_->expiry() <= StageClock::now();
}

// Does nothing while the loop is stepping; it tests `running` by itself before it would sleep
// again.
void SimulationRuntime::wake() {
    if (sleep_ != nullptr) sleep_->cancel();
}

// Closes a turn from its stored step and broadcast time plus the services since. With 6 ms stored
// and services of 1.5 and 0.5 ms, it records network 2.0, turn 8.0 and longest service 1.5. The
// idle sleep between steps is not part of the turn. The window statistics are fed even when there
// are no metrics.
void SimulationRuntime::finish_turn(const OpenTurn& turn, const ThreadUsage& now) {
    const double network_ms = network_ms_since_turn;
    const double longest_ms = longest_service_ms_since_turn;
    network_ms_since_turn = 0.0;
    longest_service_ms_since_turn = 0.0;
    const double turn_ms = turn.step_and_broadcast_ms + network_ms;
    if (RuntimeMetrics* metrics = server_.metrics; metrics != nullptr) {
        metrics->record_subsystem(NETWORK_SERIES, network_ms);
        metrics->record_subsystem(TURN_SERIES, turn_ms);
        // The network CPU share is what the loop thread used after the broadcast ended, so other
        // work that ran on this thread before the next step is counted in it too.
        metrics->record_subsystem_cpu(NETWORK_SERIES, now.cpu_ms - turn.broadcast_ended_cpu_ms);
        metrics->record_subsystem_cpu(TURN_SERIES, now.cpu_ms - turn.started.cpu_ms);
        metrics->turn_voluntary_switches.push(
            static_cast<double>(now.voluntary_switches - turn.started.voluntary_switches));
        metrics->turn_involuntary_switches.push(
            static_cast<double>(now.involuntary_switches - turn.started.involuntary_switches));
        metrics->turn_minor_faults.push(
            static_cast<double>(now.minor_faults - turn.started.minor_faults));
        metrics->turn_major_faults.push(
            static_cast<double>(now.major_faults - turn.started.major_faults));
        metrics->turn_longest_service_ms.push(longest_ms);
    }
    record_stage(NETWORK_SERIES, network_ms);
    record_stage(TURN_SERIES, turn_ms);
}

template <class Stage>
void SimulationRuntime::_timed_stage(std::string_view name, Stamp& started, Stage&& stage) {
    // Sets the wall clock alone; the CPU baseline is the one finish_timed left at the end of the
    // stage before. The closing call stands outside the try, so a stage that threw is timed as
    // well.
    started.wall = StageClock::now();
    try {
        stage();
    } catch (...) {
        report_failure(name, std::current_exception());
    }
    finish_timed(name, started);
}

asio::awaitable<void> SimulationRuntime::step() {
    const Stamp step_started = stamp();
    // A working copy for the stages to advance. The original must stay as it was, since
    // _record_step measures the whole step from it.
    Stamp started = step_started;
    co_await _input_stages(started);
    _simulation_stages(started);
    _timed_stage("a2s", started, [&] {
        if (server_.a2s_handler) server_.a2s_handler->update();
    });
    co_await _game_stages(started);
    _entity_stages(started);
    _once_a_second_stages();
    _record_step(step_started);
}

// The clients' queued packets, then the bots' decisions and at most one queued bot action.
asio::awaitable<void> SimulationRuntime::_input_stages(Stamp& started) {
    // The wall time is not set here because step() took the stamp just before. Awaited stages
    // spell out the try, catch and finish_timed sequence themselves, as _timed_stage takes a plain
    // callable that cannot suspend.
    try {
        co_await server_._drain_ingame_packets();
    } catch (...) {
        report_failure("packet_drain", std::current_exception());
    }
    finish_timed("packet_drain", started);

    if (server_.bots) {
        started.wall = StageClock::now();
        try {
            co_await server_.bots->update(server_.tick_interval);
        } catch (...) {
            report_failure("bots", std::current_exception());
        }
        finish_timed("bots", started);
        _timed_stage("bot_actions", started, [&] {
            if (server_.bots) server_.bots->drain_actions(1);
        });
    }
}

// Projectiles, the players' simulation and the terrain commits that wait for it.
void SimulationRuntime::_simulation_stages(Stamp& started) {
    // Before the players move, so a blast's push meets the frame the clients predict it for.
    _timed_stage("projectiles", started, [&] { server_._update_grenades(server_.tick_interval); });

    // A human still loading is not simulated; bots, players without a connection and players
    // in the game are. One failing player does not stop the others.
    started.wall = StageClock::now();
    for (const auto& player : server_.players.snapshot()) {
        if (player->connection != nullptr && !player->is_bot && !player->connection->in_game)
            continue;
        // The try covers one player: a throw skips the rest of that player's work for this step
        // and goes on to the next. Failures share the stage name \"players\", so several failing
        // players raise its count several times in one step.
        try {
            player->simulate_tick(server_.tick_interval);
            // Bots are observed after their movement, so they see this step's result. The time
            // comes from monotonic_seconds directly; replacing monotonic_clock does not change it.
            if (player->is_bot && server_.bots)
                server_.bots->observe_player_physics(*player, monotonic_seconds());
            profile_stats::tick(player.get(), &server_, server_.tick_interval);
            combat_scores::round_tick(*player, &server_, server_.tick_interval);
        } catch (...) {
            report_failure("players", std::current_exception());
        }
    }
    finish_timed("players", started);

    // Terrain edits wait for the frame that emitted them, so they commit only after players.
    _timed_stage("world_mutations", started, [&] {
        if (server_.world_mutations) server_.world_mutations->commit_ready();
    });

    _timed_stage("prefabs", started, [&] {
        if (server_.prefab_actions) server_.prefab_actions->tick();
    });

    _timed_stage("terrain_repair", started, [&] {
        if (server_.terrain_repair) server_.terrain_repair->tick();
    });
}

// The mode, the plugins, corpses and respawns.
asio::awaitable<void> SimulationRuntime::_game_stages(Stamp& started) {
    started.wall = StageClock::now();
    try {
        co_await _tick_mode();
    } catch (...) {
        report_failure("mode", std::current_exception());
    }
    finish_timed("mode", started);

    _timed_stage("plugins", started, [&] {
        if (server_.plugin_manager) {
            plugins::PluginEvent tick;
            // run() raises loop_count before it calls step(), so the event carries the number of
            // the step in progress.
            tick.tick = server_.loop_count;
            server_.plugin_manager->call_event("on_tick", tick,
                                               server_.config.plugin_event_budget_ms);
        }
    });

    _timed_stage("corpses", started, [&] {
        if (server_.corpse_lifecycle) server_.corpse_lifecycle->tick(server_.tick_interval);
    });

    started.wall = StageClock::now();
    try {
        co_await server_._process_respawns();
    } catch (...) {
        report_failure("respawns", std::current_exception());
    }
    finish_timed("respawns", started);
}

// Entities and the area effects: turrets, fire and goo.
void SimulationRuntime::_entity_stages(Stamp& started) {
    _timed_stage("entities", started, [&] {
        EntityContext ctx = server_._build_entity_ctx();
        const std::int64_t deferred =
            server_.entity_registry.tick(ctx, server_.config.entity_tick_batch_limit);
        // Tested for being positive before the cast, because a negative count would turn into a
        // huge unsigned number.
        if (deferred > 0 && server_.metrics != nullptr) {
            server_.metrics->skipped_entity_ticks += static_cast<std::uint64_t>(deferred);
        }
    });

    _timed_stage("turrets", started, [&] {
        if (server_.rocket_turret_controller)
            server_.rocket_turret_controller->update(server_.tick_interval, monotonic_seconds());
    });

    _timed_stage("fire", started, [&] {
        if (server_.fire_controller) server_.fire_controller->update();
    });

    _timed_stage("goo", started, [&] {
        if (server_.goo_controller) server_.goo_controller->update();
    });
}

// The once-a-second schedulers, then conduct.
void SimulationRuntime::_once_a_second_stages() {
    // Two separate try blocks, so a failing scheduler does not cost conduct its turn. These stages
    // are not timed on their own; their cost shows in the whole step's figures.
    try {
        _update_second_schedulers();
    } catch (...) {
        report_failure("second_schedulers", std::current_exception());
    }
    try {
        _tick_conduct();
    } catch (...) {
        report_failure("conduct", std::current_exception());
    }
}

// The step's time and processor into the metrics and the health window.
void SimulationRuntime::_record_step(const Stamp& step_started) {
    // Wall time across the suspensions too: whatever else the event loop ran while a stage was
    // waiting is included, and may push a step over the slow limit.
    const double ms = elapsed_ms(step_started.wall);
    try {
        if (server_.metrics != nullptr) {
            server_.metrics->record_tick(ms);
            server_.metrics->record_subsystem_cpu(STEP_SERIES,
                                                  thread_cpu_ms() - step_started.cpu_ms);
        }
    } catch (...) {
        report_failure("metrics", std::current_exception());
    }
    try {
        record_health(ms);
    } catch (...) {
        report_failure("health", std::current_exception());
    }
}

void SimulationRuntime::_update_second_schedulers() {
    // A second is counted in steps: at a rate of 60 this passes at loop counts 60, 120 and so on,
    // and sooner than a real second while catching up. The first test also keeps the modulo from
    // dividing by zero.
    if (server_.tick_rate <= 0 || server_.loop_count % server_.tick_rate != 0) return;
    BaseMode* mode = server_.mode.get();
    if (mode != nullptr && mode->started && !mode->ended && mode->time_limit > 0.0) {
        // The mode's own countdown comes first; without one, a limit of 600 s with 45.5 s elapsed
        // gives 554.5.
        const double remaining = mode->countdown_seconds_remaining(wall_clock_seconds())
                                     .value_or(mode->time_limit - mode->elapsed_time);
        // Sequenced but unreliable: one lost refresh must not hold up the reliable channel.
        scoreboard::send_round_timer(server_, remaining, false);
    }
    if (VoteManager* votes = server_.vote_manager.get(); votes && votes->active) votes->tick();
}

void SimulationRuntime::_tick_conduct() {
    // The same test as in the schedulers, so both run in the same step; the 1.0 passed below is
    // the second that has gone by between two passes.
    if (server_.tick_rate <= 0 || server_.loop_count % server_.tick_rate != 0) return;
    conduct::tick(server_, 1.0);
}

// The budget is fixed before the first event, so events that hooks append during the drain wait
// for a later step. With 10 queued and a drain budget of 4, four are taken now. The mode's tick
// follows even when no event was due, and a throw from it is reported by _game_stages as \"mode\".
asio::awaitable<void> SimulationRuntime::_tick_mode() {
    BaseMode* mode = server_.mode.get();
    if (mode == nullptr) co_return;  // queued events wait for a mode
    auto& queue = server_._mode_events;
    // At least one, so a configured zero or negative budget cannot leave the queue stuck.
    const std::int64_t drain_budget =
        std::max<std::int64_t>(1, server_.config.mode_event_drain_budget);
    std::int64_t budget = std::min(static_cast<std::int64_t>(queue.size()), drain_budget);
    const bool settling = mode->_timeout_events_remaining.has_value() && !mode->ended;
    if (settling) {
        // While the mode holds a count of remaining timeout events, no more than that many go out:
        // with 3 remaining, a budget of 4 becomes 3, and with 0 the queue rests.
        budget = std::min(budget, std::max<std::int64_t>(0, *mode->_timeout_events_remaining));
    }
    for (std::int64_t taken = 0; taken < budget && !queue.empty(); ++taken) {
        // A match transition may swap the mode while a hook waits; its successor starts afresh.
        if (server_.mode.get() != mode) co_return;
        // Taken out of the queue before the await, since the queue may change while a hook is
        // suspended and a reference into it could dangle. It also means an event whose hook throws
        // is not tried again.
        const ModeEvent event = std::move(queue.front());
        queue.pop_front();
        try {
            co_await mode->dispatch_event(event);
        } catch (...) {
            report_failure("mode_event:" + std::string(mode_hook_name(event.hook)),
                           std::current_exception());
        }
        // Plugins get the event after the mode, and also when the mode's hook threw. Putting the
        // hook's name into the failure name gives each kind of event its own count and log limit.
        try {
            if (server_.plugin_manager) server_.plugin_manager->call_event(event);
        } catch (...) {
            report_failure("plugin_event:" + std::string(mode_hook_name(event.hook)),
                           std::current_exception());
        }
    }
    // The last hook may have swapped the mode, and the loop's own check does not run after it;
    // without this, `mode` would be used below although it is no longer the server's.
    if (server_.mode.get() != mode) co_return;
    // Both conditions are read again because a hook may have ended the mode or cleared the count.
    // With 10 remaining and a budget of 4, 6 are left.
    if (settling && mode->_timeout_events_remaining.has_value() && !mode->ended) {
        auto& remaining = *mode->_timeout_events_remaining;
        remaining = std::max<std::int64_t>(0, remaining - budget);
    }
    co_await mode->on_tick(server_.loop_count);
}

void SimulationRuntime::finish_timed(std::string_view stage, Stamp& started) {
    const double ms = elapsed_ms(started.wall);
    // The CPU clock is a system call: its reading here also starts the next stage.
    const double cpu_ms = thread_cpu_ms();
    if (server_.metrics != nullptr) {
        server_.metrics->record_subsystem(stage, ms);
        server_.metrics->record_subsystem_cpu(stage, cpu_ms - started.cpu_ms);
    }
    record_stage(stage, ms);
    // Becomes the baseline of the next stage, so CPU time spent between two stages is charged to
    // the later one.
    started.cpu_ms = cpu_ms;
}

void SimulationRuntime::record_stage(std::string_view stage, double ms) {
    // Looked up by string_view through the map's transparent comparison, so a string is built just
    // for the first sample of a stage in a window.
    auto it = stage_windows.find(stage);
    if (it == stage_windows.end())
        it = stage_windows.emplace(std::string(stage), StageWindow{}).first;
    StageWindow& window = it->second;
    ++window.samples;
    window.sum += ms;
    window.largest = std::max(window.largest, ms);
}

// Counting comes before the log limit, so suppressed failures are still in the totals and metrics.
// Failures of one stage at seconds 0, 4 and 11 are logged, suppressed, and logged again with 1
// suppressed and 3 in total.
void SimulationRuntime::report_failure(std::string_view stage, std::exception_ptr error) {
    auto it = failures.find(stage);
    if (it == failures.end()) it = failures.emplace(std::string(stage), FailureRecord{}).first;
    FailureRecord& record = it->second;
    ++record.total;
    if (server_.metrics != nullptr) {
        auto counter = server_.metrics->subsystem_failures.find(stage);
        if (counter == server_.metrics->subsystem_failures.end()) {
            counter = server_.metrics->subsystem_failures.emplace(std::string(stage), 0).first;
        }
        ++counter->second;
    }
    const double now = monotonic_clock();
    // last_logged starts at minus infinity, so the first failure of a stage passes this test
    // whatever the clock reads.
    if (now - record.last_logged < FAILURE_LOG_INTERVAL_SECONDS) {
        ++record.suppressed;
        return;
    }
    logger().exception(error,
                       "Tick subsystem %s failed (continuing; %d similar failure(s) suppressed, "
                       "%d total): %s",
                       "'" + std::string(stage) + "'", record.suppressed, record.total,
                       error_text(error));
    record.last_logged = now;
    record.suppressed = 0;
}

void SimulationRuntime::record_health(double ms) {
    ++window_steps;
    window_sum_ms += ms;
    window_largest_ms = std::max(window_largest_ms, ms);
    // Strictly above the limit: a step of exactly 10.0 ms is not slow.
    if (ms > SLOW_STEP_MS) ++window_slow_steps;
    if (window_steps < HEALTH_WINDOW_STEPS) return;
    const double average = window_sum_ms / static_cast<double>(window_steps);
    // Must come before the resets: stage_summary() reads the windows cleared below.
    // input_summary() zeroes the players' counters as it reports them, so a second call for the
    // same window would find nothing.
    logger().info("tick stats: avg=%.2fms max=%.2fms slow(>10ms)=%d/%d%s%s", average,
                  window_largest_ms, window_slow_steps, window_steps, input_summary(),
                  stage_summary());
    window_steps = 0;
    window_slow_steps = 0;
    window_largest_ms = 0.0;
    window_sum_ms = 0.0;
    stage_windows.clear();
    // A trim started in an earlier window has long finished by this one.
    if (const auto returned = heap_trimmer.take_result(); returned && *returned > 0) {
        logger().info("Returned %.1f MiB of freed heap to the system",
                      static_cast<double>(*returned) / 1048576.0);
    }
    heap_trimmer.on_window(server_.connections.revision());
}

std::string SimulationRuntime::input_summary() {
    std::string entries;
    for (const PlayerPtr& player : server_.players) {
        if (!player) continue;
        Player& p = *player;
        // A player with none of these five is left out and keeps its other counters, such as stale
        // frames, until a window that does report it.
        if (p.input_frames_applied == 0 && p.input_frames_dropped == 0 &&
            p.input_starved_ticks == 0 && p.input_frames_synthesized == 0 &&
            p.position_reports_received == 0) {
            continue;
        }
        std::string entry = p.name + ":appl=" + std::to_string(p.input_frames_applied) +
                            " stale=" + std::to_string(p.input_frames_stale) +
                            " overflow=" + std::to_string(p.input_frames_overflow) +
                            " starve=" + std::to_string(p.input_starved_ticks) +
                            " synth=" + std::to_string(p.input_frames_synthesized) +
                            " pos=" + std::to_string(p.position_reports_received);
        // The recovery figures are added when at least one of the three is non-zero, which keeps
        // the usual entry short.
        const bool recovery = p.input_frames_reordered != 0 || p.input_frames_salvaged != 0 ||
                              p.input_presses_latched != 0;
        if (recovery) {
            entry += " reord=" + std::to_string(p.input_frames_reordered) +
                     " salv=" + std::to_string(p.input_frames_salvaged) +
                     " latch=" + std::to_string(p.input_presses_latched);
        }
        // Players without a connection have no peer and get no link figures. ENet's packet
        // throttle runs up to 32, where it drops no unreliable packets; a lower value means it is
        // dropping some of them.
        if (const ENetPeer* peer = p.connection != nullptr ? p.connection->peer() : nullptr) {
            entry += " thr=" + std::to_string(peer->packetThrottle) + "/32";
            entry += " rtt=" + std::to_string(peer->roundTripTime) + "ms";
        }
        if (!entries.empty()) entries += " | ";
        entries += entry;
        p.input_frames_applied = 0;
        p.input_frames_dropped = 0;
        p.input_frames_stale = 0;
        p.input_frames_overflow = 0;
        p.input_starved_ticks = 0;
        p.input_frames_synthesized = 0;
        p.position_reports_received = 0;
        if (recovery) {
            p.input_frames_reordered = 0;
            p.input_frames_salvaged = 0;
            p.input_presses_latched = 0;
        }
    }
    // The two leading spaces set the block off from the text before it in the log line; with
    // nothing to report the line gains nothing at all.
    return entries.empty() ? std::string() : "  inputs[" + entries + "]";
}

std::string SimulationRuntime::stage_summary() const {
    std::string list;
    for (const auto& [name, window] : stage_windows) {
        if (window.samples <= 0) continue;
        if (!list.empty()) list += ' ';
        // Average, then largest: 600 samples with a sum of 300 ms and a peak of 2.5 ms read
        // \"players=0.50/2.50ms\". The average is per sample, and the map puts the stages in name
        // order.
        list += name + "=" + two_decimals(window.sum / static_cast<double>(window.samples)) + "/" +
                two_decimals(window.largest) + "ms";
    }
    return list.empty() ? std::string() : "  subsystems[" + list + "]";
}

}  // namespace kelvarn

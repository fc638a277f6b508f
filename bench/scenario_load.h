#pragma once

// What loadgen adds for the loop's tail: a map change started on the server's own loop while
// the clients play on, and the report of the whole turn's tail (deep percentiles, turns over
// half and over the whole 60 Hz budget, the stages behind the worst turns). Loadgen's thread
// only; the server is reached through LiveServer::call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "server/base/metrics.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "support/live_server.h"

namespace kelvarn::scenario {

using std::chrono::steady_clock;

// Half the 60 Hz budget and the whole of it.
constexpr double HALF_BUDGET_MS = 1000.0 / 120.0;
constexpr double BUDGET_MS = 1000.0 / 60.0;
// Worst turns broken down by stage, and stages listed per turn.
constexpr std::size_t WORST_TURNS = 8;
constexpr std::size_t STAGES_PER_TURN = 4;
constexpr std::size_t WORST_STAGES = 8;

// One change of map, started on the loop once `after` of play has passed; the clients keep
// being stepped meanwhile, so the change meets a live server.
class MapChange {
  public:
    MapChange(test::LiveServer& live, std::string map, std::chrono::duration<double> after)
        : live_(live), map_(std::move(map)), after_(after) {}

    /// Starts the change when it is due; call it every client step.
    void poll(steady_clock::time_point play_started) {
        if (started_ || steady_clock::now() - play_started < after_) return;
        started_ = true;
        started_at_ = steady_clock::now();
        auto state = state_;
        const std::string map = map_;
        live_.call([&] {
            KelvarnServer& server = live_.server();
            if (!server.match_transition) {
                state->message = "no match transition service";
                state->done = true;
                return;
            }
            asio::co_spawn(server.executor, server.match_transition->change_map(map),
                           [state](std::exception_ptr error, TransitionResult result) {
                               state->ok = !error && result.ok;
                               state->message = error ? std::string("failed") : result.message;
                               state->finished_at = steady_clock::now();
                               state->done = true;
                           });
        });
    }

    bool started() const { return started_; }
    bool done() const { return state_->done; }

    /// One line on what the change did and how long it took from start to its answer.
    void print() const {
        if (!started_) {
            std::printf("map change: not started\n");
            return;
        }
        if (!state_->done) {
            std::printf("map change to %s: no answer yet\n", map_.c_str());
            return;
        }
        const double seconds =
            std::chrono::duration<double>(state_->finished_at - started_at_).count();
        std::printf("map change to %s after %.0f s of play: %s in %.2f s (%s)\n", map_.c_str(),
                    after_.count(), state_->ok ? "done" : "failed", seconds,
                    state_->message.c_str());
    }

  private:
    // Written on the server's loop once the change answers, read here after `done`.
    struct State {
        std::atomic<bool> done = false;
        bool ok = false;
        std::string message;
        steady_clock::time_point finished_at{};
    };

    test::LiveServer& live_;
    std::string map_;
    std::chrono::duration<double> after_;
    bool started_ = false;
    steady_clock::time_point started_at_{};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Host steal on one CPU: time the hypervisor gave that virtual CPU to something else while it
// had work, read from /proc/stat in the kernel's 10 ms ticks. A turn it overlaps lost its core
// to the machine, whatever its own clock says (a thread's CPU clock keeps running through it).
class StealWatch {
  public:
    // Readings closer together than this add nothing at the counter's 10 ms grain.
    static constexpr auto PERIOD = std::chrono::milliseconds(5);
    // The kernel books steal at its next tick on that CPU, so a reading lags it by up to this.
    static constexpr double SLACK_S = 0.020;

    struct Burst {
        double from_s;  // play-relative window the counter rose in
        double to_s;
        double ms;
    };

    explicit StealWatch(int core) : core_(core) {}

    /// Reads the counter when due; call it every client step of the play phase.
    void poll(steady_clock::time_point now, steady_clock::time_point play_started) {
        if (now < next_) return;
        next_ = now + PERIOD;
        const auto ticks = read_ticks();
        if (!ticks) return;
        const double at = std::chrono::duration<double>(now - play_started).count();
        if (last_ticks_ && *ticks > *last_ticks_)
            bursts_.push_back({last_at_, at, 10.0 * static_cast<double>(*ticks - *last_ticks_)});
        last_ticks_ = ticks;
        last_at_ = at;
    }

    bool readable() const { return last_ticks_.has_value(); }
    int core() const { return core_; }
    const std::vector<Burst>& bursts() const { return bursts_; }

    double total_ms() const {
        double total = 0.0;
        for (const Burst& burst : bursts_) total += burst.ms;
        return total;
    }

    /// Steal booked in the window of turn `turn` (about turn/60 s after play began), give or
    /// take the counter's lag; 0 when none.
    double near_turn_ms(std::size_t turn, double turn_ms) const {
        const double from = static_cast<double>(turn) / 60.0 - SLACK_S;
        const double to = static_cast<double>(turn + 1) / 60.0 + turn_ms / 1000.0 + SLACK_S;
        double total = 0.0;
        for (const Burst& burst : bursts_)
            if (burst.to_s >= from && burst.from_s <= to) total += burst.ms;
        return total;
    }

  private:
    std::optional<long long> read_ticks() const {
        std::ifstream in("/proc/stat");
        const std::string label = "cpu" + std::to_string(core_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, label.size() + 1, label + " ") != 0) continue;
            // user nice system idle iowait irq softirq steal
            std::istringstream fields(line.substr(label.size()));
            long long value = 0;
            for (int i = 0; i < 8; ++i)
                if (!(fields >> value)) return std::nullopt;
            return value;
        }
        return std::nullopt;
    }

    int core_;
    steady_clock::time_point next_{};
    std::optional<long long> last_ticks_;
    double last_at_ = 0.0;
    std::vector<Burst> bursts_;
};

// The server's timing series in the order they were taken.
struct TurnSeries {
    std::vector<double> turns;  // whole turns; turn i closes step i + turn_offset
    std::vector<double> steps;
    std::map<std::string, std::vector<double>, std::less<>> stages;
    // The loop thread's CPU ms of the same series ("turn" and "step" among them), and per turn
    // its voluntary and involuntary context switches and minor and major page faults.
    std::map<std::string, std::vector<double>, std::less<>> cpu;
    std::vector<double> voluntary_switches;
    std::vector<double> switches;  // involuntary
    std::vector<double> minor_faults;
    std::vector<double> major_faults;
    // Per turn, the longest single ENet service (pump wake) of its network share.
    std::vector<double> longest_service;
    // Per step, how late after its due time it started.
    std::vector<double> lateness;
};

/// Copies the series from the metrics; the loop's thread only (inside LiveServer::call).
inline TurnSeries take_series(const RuntimeMetrics& metrics, std::string_view turn_series) {
    TurnSeries out;
    out.steps = metrics.tick_samples_ms.values();
    for (const auto& [name, series] : metrics.subsystem_samples_ms) {
        if (name == turn_series) {
            out.turns = series.values();
        } else {
            out.stages.emplace(name, series.values());
        }
    }
    for (const auto& [name, series] : metrics.subsystem_cpu_ms)
        out.cpu.emplace(name, series.values());
    out.voluntary_switches = metrics.turn_voluntary_switches.values();
    out.switches = metrics.turn_involuntary_switches.values();
    out.minor_faults = metrics.turn_minor_faults.values();
    out.major_faults = metrics.turn_major_faults.values();
    out.longest_service = metrics.turn_longest_service_ms.values();
    out.lateness = metrics.step_lateness_ms.values();
    return out;
}

// Sample `at` of the CPU series `name`, or a negative value when there is none.
inline double cpu_at(const TurnSeries& series, std::string_view name, std::size_t at) {
    const auto it = series.cpu.find(name);
    return it == series.cpu.end() || at >= it->second.size() ? -1.0 : it->second[at];
}

inline double value_at(const std::vector<double>& values, std::size_t at) {
    return at < values.size() ? values[at] : 0.0;
}

// "cpu 1.23", or "cpu -" for a series timed without the loop's CPU clock.
inline std::string cpu_text(double ms) {
    if (ms < 0.0) return "cpu -";
    char text[32];
    std::snprintf(text, sizeof text, "cpu %.2f", ms);
    return text;
}

/// Prints the whole turn's p50, p99, p99.9, max, the turns over half and over the whole
/// budget, the stages with the largest samples and, for the worst turns, their largest stages.
/// `steal`, when given, marks the turns the server's core lost to the host.
inline void print_turn_tail(const TurnSeries& series, const StealWatch* steal = nullptr) {
    const bool with_steal = steal != nullptr && steal->readable();
    const auto steal_text = [&](std::size_t turn, double turn_ms) {
        if (!with_steal) return std::string();
        const double ms = steal->near_turn_ms(turn, turn_ms);
        if (ms <= 0.0) return std::string();
        char text[40];
        std::snprintf(text, sizeof text, " [host steal ~%.0f ms]", ms);
        return std::string(text);
    };
    std::vector<double> sorted = series.turns;
    std::sort(sorted.begin(), sorted.end());
    const auto over = [&](double ms) {
        return static_cast<std::size_t>(sorted.end() -
                                        std::upper_bound(sorted.begin(), sorted.end(), ms));
    };
    std::printf(
        "turn tail: %zu turns; p50 %.3f p99 %.3f p99.9 %.3f max %.3f ms; over %.1f ms: %zu "
        "(%.2f per 10,000); over %.1f ms: %zu\n",
        sorted.size(), percentile(sorted, 0.50), percentile(sorted, 0.99),
        percentile(sorted, 0.999), sorted.empty() ? 0.0 : sorted.back(), HALF_BUDGET_MS,
        over(HALF_BUDGET_MS),
        sorted.empty() ? 0.0 : 10000.0 * over(HALF_BUDGET_MS) / static_cast<double>(sorted.size()),
        BUDGET_MS, over(BUDGET_MS));

    // What players feel of the turn: when each step began against its due time, and how long
    // the steps took. Work between steps that ends before the next is due costs nobody.
    {
        constexpr double LATE_MS = 2.0;
        std::vector<double> late = series.lateness;
        std::sort(late.begin(), late.end());
        std::vector<double> steps = series.steps;
        std::sort(steps.begin(), steps.end());
        const auto late_over = static_cast<std::size_t>(
            late.end() - std::upper_bound(late.begin(), late.end(), LATE_MS));
        const auto steps_over = static_cast<std::size_t>(
            steps.end() - std::upper_bound(steps.begin(), steps.end(), BUDGET_MS));
        std::printf(
            "step lateness: %zu steps; p50 %.3f p99 %.3f p99.9 %.3f p99.99 %.3f max %.3f ms; "
            "over %.1f ms: %zu; steps over %.1f ms: %zu (longest %.3f ms)\n",
            late.size(), percentile(late, 0.50), percentile(late, 0.99), percentile(late, 0.999),
            percentile(late, 0.9999), late.empty() ? 0.0 : late.back(), LATE_MS, late_over,
            BUDGET_MS, steps_over, steps.empty() ? 0.0 : steps.back());
        // Where the late steps lie, with the turn before each: host steal, a long network
        // service or a long step tell apart what held them.
        std::size_t listed = 0;
        for (std::size_t at = 0; at < series.lateness.size() && listed < WORST_TURNS; ++at) {
            if (series.lateness[at] <= LATE_MS) continue;
            ++listed;
            const double before = at > 0 ? value_at(series.turns, at - 1) : 0.0;
            std::printf("  late step at %.1f s: %.3f ms; turn before %.3f ms, its longest "
                        "service %.3f ms%s\n",
                        static_cast<double>(at) / 60.0, series.lateness[at], before,
                        at > 0 ? value_at(series.longest_service, at - 1) : 0.0,
                        steal_text(at, before).c_str());
        }
    }

    // Where in the run the tail lies: a wave or a map change shows as its window's p99.
    {
        constexpr std::size_t WINDOW_TURNS = 30 * 60;
        std::printf("  turn p99 by 30 s of play (ms):");
        for (std::size_t from = 0; from < series.turns.size(); from += WINDOW_TURNS) {
            const auto first = series.turns.begin() + static_cast<long>(from);
            const auto last = from + WINDOW_TURNS >= series.turns.size()
                                  ? series.turns.end()
                                  : first + static_cast<long>(WINDOW_TURNS);
            std::vector<double> window(first, last);
            std::sort(window.begin(), window.end());
            std::printf(" %.2f", percentile(window, 0.99));
        }
        std::printf("\n");
    }

    // Whether the slow turns worked or waited: a turn over half the budget whose loop CPU is
    // far below its wall time lost the core (preemption, faults) rather than ran long.
    std::size_t slow_cpu = 0;
    std::size_t slow_switched = 0;
    std::size_t slow_faulted = 0;
    std::size_t slow_stolen = 0;
    std::size_t slow_one_wake = 0;
    for (std::size_t i = 0; i < series.turns.size(); ++i) {
        if (series.turns[i] <= HALF_BUDGET_MS) continue;
        if (value_at(series.longest_service, i) > series.turns[i] / 2) ++slow_one_wake;
        if (cpu_at(series, "turn", i) > HALF_BUDGET_MS) ++slow_cpu;
        if (value_at(series.switches, i) > 0.0) ++slow_switched;
        if (value_at(series.major_faults, i) > 0.0) ++slow_faulted;
        if (with_steal && steal->near_turn_ms(i, series.turns[i]) > 0.0) ++slow_stolen;
    }
    std::printf(
        "  of the turns over %.1f ms: %zu with loop cpu over %.1f ms, %zu preempted "
        "(involuntary switch), %zu with a major fault, %zu with one ENet wake over half the turn",
        HALF_BUDGET_MS, slow_cpu, HALF_BUDGET_MS, slow_switched, slow_faulted, slow_one_wake);
    if (with_steal) std::printf(", %zu near host steal", slow_stolen);
    std::printf("\n");
    if (with_steal) {
        std::vector<StealWatch::Burst> largest = steal->bursts();
        const std::size_t shown = std::min(WORST_STAGES, largest.size());
        std::partial_sort(
            largest.begin(), largest.begin() + static_cast<long>(shown), largest.end(),
            [](const StealWatch::Burst& a, const StealWatch::Burst& b) { return a.ms > b.ms; });
        std::printf(
            "  host steal on the server's cpu %d (/proc/stat, 10 ms ticks): %.0f ms in play, in "
            "%zu readings; largest (ms, turn):",
            steal->core(), steal->total_ms(), steal->bursts().size());
        for (std::size_t i = 0; i < shown; ++i)
            std::printf(" %.0f#%.0f", largest[i].ms, largest[i].to_s * 60.0);
        std::printf("\n");
    }

    // Stages by their largest sample.
    struct StageTail {
        std::string name;
        double max = 0.0;
        double p999 = 0.0;
        double p99 = 0.0;
        std::size_t at = 0;  // index of the largest sample in its series
    };
    std::vector<StageTail> stages;
    for (const auto& [name, values] : series.stages) {
        if (values.empty()) continue;
        std::vector<double> s = values;
        std::sort(s.begin(), s.end());
        const auto at = static_cast<std::size_t>(std::max_element(values.begin(), values.end()) -
                                                 values.begin());
        stages.push_back({name, s.back(), percentile(s, 0.999), percentile(s, 0.99), at});
    }
    std::sort(stages.begin(), stages.end(),
              [](const StageTail& a, const StageTail& b) { return a.max > b.max; });
    std::printf(
        "  worst stages (max / p99.9 / p99 ms, sample of the max, loop cpu ms in that sample):");
    for (std::size_t i = 0; i < stages.size() && i < WORST_STAGES; ++i)
        std::printf(" %s %.2f/%.2f/%.2f#%zu(%s)", stages[i].name.c_str(), stages[i].max,
                    stages[i].p999, stages[i].p99, stages[i].at,
                    cpu_text(cpu_at(series, stages[i].name, stages[i].at)).c_str());
    std::printf("\n");

    // Loop work outside every timed part: handlers and tasks that run between the broadcast
    // and the next step besides the ENet service. It delays the next step without showing in
    // any turn, so it is listed on its own.
    if (const auto network = series.stages.find("network"); network != series.stages.end()) {
        std::vector<std::pair<double, std::size_t>> hidden;
        for (std::size_t i = 0; i < network->second.size(); ++i) {
            const double cpu = cpu_at(series, "network", i);
            if (cpu >= 0.0) hidden.emplace_back(cpu - network->second[i], i);
        }
        const std::size_t shown = std::min(STAGES_PER_TURN, hidden.size());
        std::partial_sort(hidden.begin(), hidden.begin() + static_cast<long>(shown), hidden.end(),
                          std::greater<>());
        std::printf("  most loop cpu between turns beyond the ENet service (ms, turn):");
        for (std::size_t i = 0; i < shown; ++i)
            std::printf(" %.2f#%zu%s", hidden[i].first, hidden[i].second,
                        steal_text(hidden[i].second, network->second[hidden[i].second]).c_str());
        std::printf("\n");
    }

    // A turn is recorded when the next step begins, so the last turn closes the step before
    // the last; the per-step series of the same length line up with the steps.
    if (series.turns.empty() || series.steps.empty()) return;
    const long offset =
        static_cast<long>(series.steps.size()) - 1 - static_cast<long>(series.turns.size());
    // One line per turn; `by_cpu` lists the parts by their CPU rather than their wall time.
    const auto print_turn = [&](std::size_t turn, bool by_cpu) {
        const long step = static_cast<long>(turn) + offset;
        std::printf(
            "  turn %zu: %.2f ms (%s; %.0f voluntary / %.0f involuntary switches, %.0f minor / "
            "%.0f major faults)",
            turn, series.turns[turn], cpu_text(cpu_at(series, "turn", turn)).c_str(),
            value_at(series.voluntary_switches, turn), value_at(series.switches, turn),
            value_at(series.minor_faults, turn), value_at(series.major_faults, turn));
        std::printf("%s", steal_text(turn, series.turns[turn]).c_str());
        if (turn < series.longest_service.size())
            std::printf(" longest ENet wake %.2f ms;", series.longest_service[turn]);
        if (step < 0 || step >= static_cast<long>(series.steps.size())) {
            std::printf("\n");
            return;
        }
        const auto at_step = static_cast<std::size_t>(step);
        std::printf(" step %.2f/%s;", series.steps[at_step],
                    cpu_text(cpu_at(series, "step", at_step)).c_str());
        struct Part {
            double ms;
            double cpu;
            std::string name;
        };
        std::vector<Part> parts;
        for (const auto& [name, values] : series.stages) {
            // Only series taken once per step line up; "network" shares the turn's index.
            if (name == "network" && values.size() == series.turns.size()) {
                parts.push_back({values[turn], cpu_at(series, name, turn), name});
            } else if (values.size() == series.steps.size()) {
                parts.push_back({values[at_step], cpu_at(series, name, at_step), name});
            }
        }
        std::sort(parts.begin(), parts.end(), [&](const Part& a, const Part& b) {
            const double ka = by_cpu ? a.cpu : a.ms;
            const double kb = by_cpu ? b.cpu : b.ms;
            return ka != kb ? ka > kb : a.name > b.name;
        });
        for (std::size_t i = 0; i < parts.size() && i < STAGES_PER_TURN; ++i)
            std::printf(" %s %.2f/%s", parts[i].name.c_str(), parts[i].ms,
                        cpu_text(parts[i].cpu).c_str());
        std::printf("\n");
    };
    const auto worst = [&](const auto& key) {
        std::vector<std::size_t> order(series.turns.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const std::size_t shown = std::min(WORST_TURNS, order.size());
        std::partial_sort(order.begin(), order.begin() + static_cast<long>(shown), order.end(),
                          [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
        order.resize(shown);
        return order;
    };
    for (const std::size_t turn : worst([&](std::size_t i) { return series.turns[i]; }))
        print_turn(turn, false);

    // The same turns by the loop thread's own CPU: the tail that this process's work makes,
    // whatever else the machine runs on the loop's core.
    const auto turn_cpu = series.cpu.find("turn");
    if (turn_cpu == series.cpu.end() || turn_cpu->second.empty()) return;
    std::vector<double> cpu_sorted = turn_cpu->second;
    std::sort(cpu_sorted.begin(), cpu_sorted.end());
    const auto cpu_over = [&](double ms) {
        return static_cast<std::size_t>(cpu_sorted.end() -
                                        std::upper_bound(cpu_sorted.begin(), cpu_sorted.end(), ms));
    };
    std::printf(
        "turn loop cpu: p50 %.3f p99 %.3f p99.9 %.3f max %.3f ms; over %.1f ms: %zu; over %.1f "
        "ms: %zu; worst turns by loop cpu (parts by cpu):\n",
        percentile(cpu_sorted, 0.50), percentile(cpu_sorted, 0.99), percentile(cpu_sorted, 0.999),
        cpu_sorted.back(), HALF_BUDGET_MS, cpu_over(HALF_BUDGET_MS), BUDGET_MS,
        cpu_over(BUDGET_MS));
    for (const std::size_t turn : worst([&](std::size_t i) { return cpu_at(series, "turn", i); }))
        print_turn(turn, true);
}

}  // namespace kelvarn::scenario

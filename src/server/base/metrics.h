#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn {

// The newest samples of one timing series, in milliseconds, at most `limit` of them.
class TimingSeries {
  public:
    explicit TimingSeries(std::size_t limit) : limit_(limit) {}

    // Appends one sample, dropping the oldest beyond the limit.
    void push(double value);
    void clear() { samples_.clear(); }
    std::size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    std::size_t limit() const { return limit_; }
    // The samples in ascending order.
    std::vector<double> sorted() const;
    // The samples in the order they came, oldest first.
    std::vector<double> values() const { return {samples_.begin(), samples_.end()}; }

  private:
    std::size_t limit_;
    std::deque<double> samples_;
};

// The element at index (size - 1) * p rounded half to even, clamped to the list; 0.0 when empty.
double percentile(const std::vector<double>& sorted_values, double p);

// Timing series and event counters any subsystem may raise. Event-loop thread only.
class RuntimeMetrics {
  public:
    // Ten minutes of steps at 60 Hz.
    static constexpr std::size_t MAX_TIMING_SAMPLES = 36000;

    TimingSeries tick_samples_ms{MAX_TIMING_SAMPLES};
    std::map<std::string, TimingSeries, std::less<>> subsystem_samples_ms;
    // The loop thread's CPU milliseconds of the series above that the scheduler times: its
    // stages, "world_updates", "turn" and "network" (there: all loop work from a broadcast to
    // the next step). Not part of the snapshot.
    std::map<std::string, TimingSeries, std::less<>> subsystem_cpu_ms;
    // Per whole turn, in the order of "turn": the loop thread's voluntary and involuntary
    // context switches and its minor and major page faults. Not part of the snapshot.
    TimingSeries turn_voluntary_switches{MAX_TIMING_SAMPLES};
    TimingSeries turn_involuntary_switches{MAX_TIMING_SAMPLES};
    TimingSeries turn_minor_faults{MAX_TIMING_SAMPLES};
    TimingSeries turn_major_faults{MAX_TIMING_SAMPLES};
    // Per whole turn, in the order of "turn": the wall milliseconds of the longest single ENet
    // service (one wake of the network pump) in its network share, so a long share shows
    // whether one wake made it; beside the share's CPU it shows whether that wake worked or lost
    // the core. Not part of the snapshot.
    TimingSeries turn_longest_service_ms{MAX_TIMING_SAMPLES};
    // Per step, how long after its due time it started (0 when on time): what players feel of
    // the work done between steps. Not part of the snapshot.
    TimingSeries step_lateness_ms{MAX_TIMING_SAMPLES};
    std::uint64_t world_serializations = 0;
    std::uint64_t world_sends = 0;
    std::uint64_t world_bytes = 0;
    std::uint64_t dropped_ingame_packets = 0;
    // Datagrams of a peer dropped before ENet parsed them: past its datagram or command rate, or
    // ones no ENet sender makes.
    std::uint64_t dropped_peer_datagrams = 0;
    // Half-open peers given up (no free slot, or no acknowledgement in time), and clients of one
    // told so at their next datagram.
    std::uint64_t given_up_half_open = 0;
    std::uint64_t told_given_up = 0;
    // Bytes the LZF decoder wrote for inbound bodies (for one it stopped, the most it may have
    // written: the budget it was given), and connections dropped for passing their decode budget.
    std::uint64_t lzf_decoded_bytes = 0;
    std::uint64_t decode_budget_drops = 0;
    std::uint64_t skipped_plugin_callbacks = 0;
    std::uint64_t skipped_entity_ticks = 0;
    std::uint64_t map_mutation_overflows = 0;
    std::uint64_t dropped_mode_events = 0;
    std::uint64_t committed_world_mutations = 0;
    std::uint64_t rejected_world_mutations = 0;
    std::uint64_t expired_world_mutations = 0;
    std::uint64_t world_mutation_queue_peak = 0;  // largest value seen; written by its owner
    std::uint64_t terrain_repair_cells = 0;
    std::uint64_t terrain_repair_sends = 0;
    std::uint64_t terrain_repair_queue_peak = 0;  // largest value seen; written by its owner
    std::uint64_t dropped_terrain_repairs = 0;
    std::uint64_t failed_terrain_repair_sends = 0;
    std::uint64_t bot_perception_entity_overflow = 0;
    // Failed client checks by kind ("rate:client_data", "protocol:block_liberate", ...); not
    // part of the snapshot.
    std::map<std::string, std::uint64_t, std::less<>> client_check_failures;
    // Failures per fixed-step stage, kept by the scheduler; not part of the snapshot.
    std::map<std::string, std::uint64_t, std::less<>> subsystem_failures;

    // Appends one step time.
    void record_tick(double ms);
    // Appends one time to the series `name`, created on first use.
    void record_subsystem(std::string_view name, double ms);
    // Appends one CPU time to the series `name` of subsystem_cpu_ms, created on first use.
    void record_subsystem_cpu(std::string_view name, double ms);
    // Empties the step series, every named series and the turn counts; counters stay.
    void reset_timing_samples();
    // One WorldUpdate serialised once and sent to `recipients` peers.
    void record_world_packet(std::uint64_t size, std::uint64_t recipients);
    // One serialisation delivered as `sends` packets of `total_bytes` together.
    void record_world_delivery(std::uint64_t sends, std::uint64_t total_bytes);
    // Summary in a fixed key order: step statistics, counters in field order, then per named
    // series (by name) "subsystem_<name>_avg_ms" and "subsystem_<name>_p99_ms".
    nlohmann::ordered_json snapshot() const;
};

}  // namespace kelvarn

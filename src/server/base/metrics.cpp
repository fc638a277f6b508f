/*
 * Keeps bounded windows of timing samples beside running counters and condenses them into one JSON
 * summary. Samples enter through the record calls and land in a series that drops its oldest entry
 * once full. The summary sorts a copy of each series it reports, so the stored arrival order
 * survives, and takes averages and percentiles from that copy. Counters only accumulate in these
 * functions, and resetting the samples leaves them alone. Nothing here locks, so recording,
 * resetting and summarising must share one thread.
 */
#include "server/base/metrics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kelvarn {

void TimingSeries::push(double value) {
    // A zero limit has to leave first: 0 >= 0 would pass the next test and pop from an empty
    // deque, which is undefined.
    if (limit_ == 0) return;
    if (samples_.size() >= limit_) samples_.pop_front();
    samples_.push_back(value);
}

std::vector<double> TimingSeries::sorted() const {
    std::vector<double> values(samples_.begin(), samples_.end());
    std::sort(values.begin(), values.end());
    return values;
}

// Picks an existing sample and never interpolates, so the input must already be ascending. With
// 100 values and p = 0.95 the index is 99 * 0.95 = 94.05, rounded to 94; with two values and p =
// 0.5 it is 0.5, rounded to 0, giving the smaller one.
double percentile(const std::vector<double>& sorted_values, double p) {
    if (sorted_values.empty()) return 0.0;
    const double last = static_cast<double>(sorted_values.size() - 1);
    // nearbyint rounds an exact half to the even neighbour in the default rounding mode.
    double index = std::nearbyint(last * p);
    if (!(index >= 0.0)) index = 0.0;  // also catches NaN
    // A p above 1 would otherwise index past the end.
    if (index > last) index = last;
    return sorted_values[static_cast<std::size_t>(index)];
}

namespace {

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    // The 0.0 start value makes the sum a double; an integer 0 would truncate after every
    // addition.
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void push_named(std::map<std::string, TimingSeries, std::less<>>& series, std::string_view name,
                double ms) {
    // The map's transparent comparator lets a string_view be looked up directly, so a std::string
    // is built only when a name first appears.
    auto it = series.find(name);
    if (it == series.end())
        it = series.emplace(std::string(name), TimingSeries(RuntimeMetrics::MAX_TIMING_SAMPLES))
                 .first;
    it->second.push(ms);
}

}  // namespace

void RuntimeMetrics::record_tick(double ms) {
    tick_samples_ms.push(ms);
}

void RuntimeMetrics::record_subsystem(std::string_view name, double ms) {
    push_named(subsystem_samples_ms, name, ms);
}

void RuntimeMetrics::record_subsystem_cpu(std::string_view name, double ms) {
    push_named(subsystem_cpu_ms, name, ms);
}

void RuntimeMetrics::reset_timing_samples() {
    tick_samples_ms.clear();
    // Series are emptied but their map entries stay, so a snapshot taken after a reset still lists
    // each earlier subsystem, with 0.0 values.
    for (auto& [name, series] : subsystem_samples_ms) series.clear();
    for (auto& [name, series] : subsystem_cpu_ms) series.clear();
    turn_voluntary_switches.clear();
    turn_involuntary_switches.clear();
    turn_minor_faults.clear();
    turn_major_faults.clear();
    turn_longest_service_ms.clear();
    step_lateness_ms.clear();
}

void RuntimeMetrics::record_world_packet(std::uint64_t size, std::uint64_t recipients) {
    world_serializations += 1;
    world_sends += recipients;
    // A 100-byte packet for 8 recipients adds 800 bytes and 8 sends, but one serialisation.
    world_bytes += size * recipients;
}

void RuntimeMetrics::record_world_delivery(std::uint64_t sends, std::uint64_t total_bytes) {
    world_serializations += 1;
    world_sends += sends;
    // The total already covers every send, so it is not multiplied as in record_world_packet.
    world_bytes += total_bytes;
}

nlohmann::ordered_json RuntimeMetrics::snapshot() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const std::vector<double> ticks = tick_samples_ms.sorted();
    out["tick_samples"] = ticks.size();
    out["tick_avg_ms"] = mean(ticks);
    out["tick_p50_ms"] = percentile(ticks, 0.5);
    out["tick_p95_ms"] = percentile(ticks, 0.95);
    out["tick_p99_ms"] = percentile(ticks, 0.99);
    // Ascending order puts the maximum last; back() on an empty vector would be undefined.
    out["tick_max_ms"] = ticks.empty() ? 0.0 : ticks.back();
    out["world_serializations"] = world_serializations;
    out["world_sends"] = world_sends;
    out["world_bytes"] = world_bytes;
    out["dropped_ingame_packets"] = dropped_ingame_packets;
    out["dropped_peer_datagrams"] = dropped_peer_datagrams;
    out["given_up_half_open"] = given_up_half_open;
    out["told_given_up"] = told_given_up;
    out["lzf_decoded_bytes"] = lzf_decoded_bytes;
    out["decode_budget_drops"] = decode_budget_drops;
    out["skipped_plugin_callbacks"] = skipped_plugin_callbacks;
    out["skipped_entity_ticks"] = skipped_entity_ticks;
    out["map_mutation_overflows"] = map_mutation_overflows;
    out["dropped_mode_events"] = dropped_mode_events;
    out["committed_world_mutations"] = committed_world_mutations;
    out["rejected_world_mutations"] = rejected_world_mutations;
    out["expired_world_mutations"] = expired_world_mutations;
    out["world_mutation_queue_peak"] = world_mutation_queue_peak;
    out["terrain_repair_cells"] = terrain_repair_cells;
    out["terrain_repair_sends"] = terrain_repair_sends;
    out["terrain_repair_queue_peak"] = terrain_repair_queue_peak;
    out["dropped_terrain_repairs"] = dropped_terrain_repairs;
    out["failed_terrain_repair_sends"] = failed_terrain_repair_sends;
    out["bot_perception_entity_overflow"] = bot_perception_entity_overflow;
    for (const auto& [name, series] : subsystem_samples_ms) {
        const std::vector<double> values = series.sorted();
        out["subsystem_" + name + "_avg_ms"] = mean(values);
        out["subsystem_" + name + "_p99_ms"] = percentile(values, 0.99);
    }
    return out;
}

}  // namespace kelvarn

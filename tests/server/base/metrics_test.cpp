/*
 * Pins the arithmetic behind the server's runtime figures and the shape of the JSON they are
 * reported in. A test builds its own metrics object, feeds it through the record calls or by
 * writing public fields, then reads either those fields or the result of snapshot(). Timing series
 * are bounded and can be emptied, while counters only add up, and the tests keep the two apart.
 * The telemetry wrapper at the end hands on the same snapshot with one more key, so a key added to
 * the metrics appears in both.
 */
#include "server/base/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/base/telemetry.h"

namespace kelvarn {
namespace {

// The index is p * (n - 1), so ten values at 0.95 give 0.95 * 9 = 8.55. An exact half goes to the
// even neighbour: rounding halves up would fail the rows with two and six values, while the row
// with four passes either way.
TEST(Percentile, RoundsTheIndexHalfToEven) {
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const std::vector<Case> cases = {
        {{}, 0.5, 0.0},
        {{1, 2}, 0.5, 1},              // index 0.5 -> 0
        {{1, 2, 3, 4}, 0.5, 3},        // index 1.5 -> 2
        {{1, 2, 3, 4, 5, 6}, 0.5, 3},  // index 2.5 -> 2
        {{1, 2, 3}, 0.5, 2},
        {{5}, 0.99, 5},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95, 10},  // index 8.55 -> 9
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.0, 1},
        {{1, 2, 3}, 1.5, 3},   // clamped high
        {{1, 2, 3}, -1.0, 1},  // clamped low
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile(c.values, c.p), c.expected)
            << "size " << c.values.size() << " p " << c.p;
    }
}

TEST(RuntimeMetrics, TimingSeriesKeepTheNewest36000) {
    RuntimeMetrics metrics;
    // Each sample's value is its own sequence number, so the smallest and largest values left tell
    // exactly which samples survived.
    for (int i = 0; i < 40000; ++i) {
        metrics.record_tick(i);
        metrics.record_subsystem("packet_drain", i);
    }
    const auto snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot["tick_samples"], 36000);
    EXPECT_EQ(metrics.subsystem_samples_ms.at("packet_drain").size(), 36000u);
    // The oldest 4000 are gone: the smallest kept sample is 4000.
    EXPECT_EQ(metrics.tick_samples_ms.sorted().front(), 4000.0);
    EXPECT_EQ(snapshot["tick_max_ms"], 39999.0);
    // The kept values are consecutive whole numbers, so their mean is that of the two ends,
    // 21999.5. Their sum stays far below 2^53, which is why an exact comparison of doubles holds.
    EXPECT_EQ(snapshot["tick_avg_ms"], (4000.0 + 39999.0) / 2);
}

TEST(RuntimeMetrics, WorldPacketArithmetic) {
    RuntimeMetrics metrics;
    // Size first, then receivers: one serialization, three sends and 3 * 100 = 300 bytes.
    metrics.record_world_packet(100, 3);
    EXPECT_EQ(metrics.world_serializations, 1u);
    EXPECT_EQ(metrics.world_sends, 3u);
    EXPECT_EQ(metrics.world_bytes, 300u);
    // Here the sends come first and the bytes are already a total, so 250 is added as it is and
    // not multiplied by 4.
    metrics.record_world_delivery(4, 250);
    EXPECT_EQ(metrics.world_serializations, 2u);
    EXPECT_EQ(metrics.world_sends, 7u);
    EXPECT_EQ(metrics.world_bytes, 550u);
    // With no receivers the work of serializing still counts, but no bytes do.
    metrics.record_world_packet(100, 0);
    EXPECT_EQ(metrics.world_serializations, 3u);
    EXPECT_EQ(metrics.world_bytes, 550u);
}

TEST(RuntimeMetrics, ResetEmptiesSeriesButKeepsCounters) {
    RuntimeMetrics metrics;
    metrics.record_tick(2.0);
    metrics.record_subsystem("bots", 1.0);
    metrics.record_subsystem_cpu("bots", 0.5);
    // These series are pushed to directly. Each gets one sample, so a series that the reset misses
    // shows up as not empty.
    metrics.turn_voluntary_switches.push(1.0);
    metrics.turn_involuntary_switches.push(1.0);
    metrics.turn_minor_faults.push(2.0);
    metrics.turn_major_faults.push(3.0);
    metrics.turn_longest_service_ms.push(4.0);
    metrics.dropped_mode_events = 5;
    // The reset empties the named series but must keep their map entries, as at("bots") below
    // throws if the name is gone.
    metrics.reset_timing_samples();
    EXPECT_TRUE(metrics.subsystem_cpu_ms.at("bots").empty());
    EXPECT_TRUE(metrics.turn_voluntary_switches.empty());
    EXPECT_TRUE(metrics.turn_involuntary_switches.empty());
    EXPECT_TRUE(metrics.turn_minor_faults.empty());
    EXPECT_TRUE(metrics.turn_major_faults.empty());
    EXPECT_TRUE(metrics.turn_longest_service_ms.empty());
    const auto snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot["tick_samples"], 0);
    EXPECT_EQ(snapshot["tick_avg_ms"], 0.0);
    EXPECT_EQ(snapshot["tick_max_ms"], 0.0);
    EXPECT_EQ(snapshot["dropped_mode_events"], 5);
    // An emptied named series still reports, with zeros.
    EXPECT_EQ(snapshot["subsystem_bots_avg_ms"], 0.0);
    EXPECT_EQ(snapshot["subsystem_bots_p99_ms"], 0.0);
}

TEST(RuntimeMetrics, SnapshotKeysComeInTheirFixedOrder) {
    RuntimeMetrics metrics;
    metrics.record_tick(1.0);
    metrics.record_tick(3.0);
    metrics.record_subsystem("world_mutations", 4.0);
    metrics.record_subsystem("bots", 2.0);
    // No expected key below carries this count: subsystem failures stay out of the snapshot.
    metrics.subsystem_failures["bots"] = 1;
    metrics.world_mutation_queue_peak = 12;

    const auto snapshot = metrics.snapshot();
    std::vector<std::string> keys;
    // The order of keys is compared, not just their set, so a key added to snapshot() needs its
    // place in the list below. Named series come sorted by name: bots precedes world_mutations
    // although it was recorded later.
    for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "tick_samples",
        "tick_avg_ms",
        "tick_p50_ms",
        "tick_p95_ms",
        "tick_p99_ms",
        "tick_max_ms",
        "world_serializations",
        "world_sends",
        "world_bytes",
        "dropped_ingame_packets",
        "dropped_peer_datagrams",
        "given_up_half_open",
        "told_given_up",
        "lzf_decoded_bytes",
        "decode_budget_drops",
        "skipped_plugin_callbacks",
        "skipped_entity_ticks",
        "map_mutation_overflows",
        "dropped_mode_events",
        "committed_world_mutations",
        "rejected_world_mutations",
        "expired_world_mutations",
        "world_mutation_queue_peak",
        "terrain_repair_cells",
        "terrain_repair_sends",
        "terrain_repair_queue_peak",
        "dropped_terrain_repairs",
        "failed_terrain_repair_sends",
        "bot_perception_entity_overflow",
        "subsystem_bots_avg_ms",
        "subsystem_bots_p99_ms",
        "subsystem_world_mutations_avg_ms",
        "subsystem_world_mutations_p99_ms",
    };
    EXPECT_EQ(keys, expected);

    // The JSON library compares integers and floats by value, so 2 would equal 2.0; the number
    // types therefore need checks of their own.
    EXPECT_TRUE(snapshot["tick_samples"].is_number_integer());
    EXPECT_TRUE(snapshot["tick_avg_ms"].is_number_float());
    EXPECT_EQ(snapshot["tick_avg_ms"], 2.0);
    EXPECT_EQ(snapshot["tick_p50_ms"], 1.0);  // index 0.5 rounds to 0
    EXPECT_EQ(snapshot["tick_p99_ms"], 3.0);
    EXPECT_EQ(snapshot["world_mutation_queue_peak"], 12);
    EXPECT_EQ(snapshot["subsystem_world_mutations_p99_ms"], 4.0);
}

TEST(TelemetryService, AddsTheLoggingDropCount) {
    TelemetryService telemetry;
    telemetry.metrics.record_world_packet(10, 2);
    EXPECT_EQ(telemetry.dropped_log_records(), 0u);
    const auto snapshot = telemetry.snapshot();
    // Stops here on an empty object, since back() needs at least one entry.
    ASSERT_FALSE(snapshot.empty());
    EXPECT_EQ(snapshot.back(), 0);
    EXPECT_EQ((--snapshot.end()).key(), "logging_dropped_records");
    EXPECT_EQ(snapshot["world_bytes"], 20);
    // One key more than the plain metrics, so a metric lost on the way through the wrapper fails
    // here.
    EXPECT_EQ(snapshot.size(), telemetry.metrics.snapshot().size() + 1);
}

}  // namespace
}  // namespace kelvarn

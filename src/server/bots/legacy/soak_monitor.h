#pragma once

// An offline diagnostic for accelerated bot runs: folds each decision's observer snapshot,
// intent and players into a few deterministic counters (construction next to an enemy, the same
// action or jumping repeated without moving, travel without progress, time in water, look
// targets off the map or implausibly steep) and histograms of roles and actions. Changes no bot
// or world state; one row per bot life. Single-threaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots::legacy {

class BotSoakMonitor {
  public:
    BotSoakMonitor(double loop_seconds = 3.0, double jump_loop_seconds = 2.0,
                   double threat_distance = 8.0, double progress_distance = 0.25);

    /// Records one decision of `observer` at simulated time `now`.
    void observe(double now, const PlayerSnapshot& observer, const BotIntent& intent,
                 const std::vector<PlayerSnapshot>& players);
    /// The aggregate, ready to be written as JSON (keys in a fixed order).
    nlohmann::ordered_json summary() const;

    const double loop_seconds;
    const double jump_loop_seconds;
    const double threat_distance;
    const double progress_distance;

  private:
    using Signature =
        std::tuple<std::string, int, std::optional<std::tuple<double, double, double>>,
                   std::optional<std::tuple<double, double, double>>, std::string, std::string>;
    struct _BotState {
        Vector3 position;
        double progress_at = 0.0;
        std::optional<Signature> action_signature;
        double action_started_at = 0.0;
        bool action_loop_reported = false;
        std::optional<double> jump_started_at;
        bool jump_loop_reported = false;
        std::optional<double> water_started_at;
        bool navigation_stall_reported = false;
        std::optional<Vector3> travel_anchor;
        double travel_progress_at = 0.0;
    };
    // Counts in order of first appearance.
    using Histogram = std::vector<std::pair<std::string, std::int64_t>>;

    static void count(Histogram& histogram, const std::string& key);

    std::map<std::pair<int, std::int64_t>, _BotState> rows_;
    std::int64_t samples_ = 0;
    std::int64_t priority_violations_ = 0;
    std::int64_t action_loops_ = 0;
    std::int64_t jump_loops_ = 0;
    std::int64_t navigation_stalls_ = 0;
    std::int64_t invalid_looks_ = 0;
    std::int64_t steep_looks_ = 0;
    std::int64_t water_samples_ = 0;
    double max_stationary_seconds_ = 0.0;
    double max_water_seconds_ = 0.0;
    Histogram roles_;
    Histogram actions_;
};

}  // namespace kelvarn::bots::legacy

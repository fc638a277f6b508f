#pragma once

// One player's statistics of the current round, behind the end-of-round award rows. Whole
// counts per award id; running real totals per measure key, whose whole part is mirrored into
// the award of the same id. Replaced with a fresh record at every round reset.

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelvarn {

// Round award ids as the client's statistics screen numbers them.
inline constexpr int ROUND_AWARD_COUNT = 30;
// The measure key of the shots fired this round.
inline constexpr const char* SHOTS_MEASURE = "shots";

struct RoundCombatStats {
    std::map<int, std::int64_t> awards;      // award id -> whole count
    std::map<std::string, double> measures;  // key -> running total
    std::optional<std::array<double, 3>> last_position;
    double last_airstrike_survived_at = -1'000'000'000.0;  // monotonic seconds

    void increment(int stat, std::int64_t count = 1) { awards[stat] += count; }
    void raise_to(int stat, std::int64_t value) {
        auto& stored = awards[stat];
        if (value > stored) stored = value;
    }
    /// Adds to the measure of the same id and sets the award to the whole part of the total.
    void accumulate(int stat, double amount) {
        double& total = measures[std::to_string(stat)];
        total += amount;
        awards[stat] = static_cast<std::int64_t>(std::floor(total));
    }
    std::int64_t count(int stat) const {
        const auto it = awards.find(stat);
        return it == awards.end() ? 0 : it->second;
    }
    double measure(const std::string& key) const {
        const auto it = measures.find(key);
        return it == measures.end() ? 0.0 : it->second;
    }
};

}  // namespace kelvarn

#pragma once

// One player's statistics of the current round, behind the end-of-round award rows. Whole
// counts per award id; running real totals per award id, whose whole part is mirrored into the
// count; the shots fired. Replaced with a fresh record at every round reset.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace kelvarn {

// Round award ids as the client's statistics screen numbers them.
inline constexpr int ROUND_AWARD_COUNT = 30;

// Flat per award id: the running totals are added to for every moving player every tick.
struct RoundCombatStats {
    std::array<std::int64_t, ROUND_AWARD_COUNT> awards{};  // award id -> whole count
    std::array<double, ROUND_AWARD_COUNT> totals{};        // award id -> running real total
    double shots = 0.0;                                    // shots fired this round
    std::optional<std::array<double, 3>> last_position;
    double last_airstrike_survived_at = -1'000'000'000.0;  // monotonic seconds

    // Ids outside the screen's are never shown, so they are not kept.
    static bool is_award(int stat) { return stat >= 0 && stat < ROUND_AWARD_COUNT; }

    void increment(int stat, std::int64_t count = 1) {
        if (is_award(stat)) awards[std::size_t(stat)] += count;
    }
    void raise_to(int stat, std::int64_t value) {
        if (!is_award(stat)) return;
        auto& stored = awards[std::size_t(stat)];
        if (value > stored) stored = value;
    }
    /// Adds to the total of the same id and sets the award to the whole part of the total.
    void accumulate(int stat, double amount) {
        if (!is_award(stat)) return;
        double& total = totals[std::size_t(stat)];
        total += amount;
        awards[std::size_t(stat)] = static_cast<std::int64_t>(std::floor(total));
    }
    std::int64_t count(int stat) const { return is_award(stat) ? awards[std::size_t(stat)] : 0; }
    double total(int stat) const { return is_award(stat) ? totals[std::size_t(stat)] : 0.0; }
};

}  // namespace kelvarn

#pragma once

// The records shot handling leaves besides the game: per-player shot counters that the
// anti-cheat report turns into suspicion scores, and rate-limited log lines for shots that were
// dropped, refused for cadence or narrowly missed. Nothing here refuses anything.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/combat/shot_records.h"

namespace kelvarn {
class Player;
}

namespace kelvarn::combat {

inline constexpr std::int64_t SHOT_LOG_BURST = 20;
inline constexpr double SHOT_LOG_WINDOW_SECONDS = 10.0;
inline constexpr double NEAR_MISS_MIN_INTERVAL = 0.4;
inline constexpr double NEAR_MISS_DISTANCE = 1.0;
inline constexpr std::int64_t SEED_SKEW_MIN_SHOTS = 32;
inline constexpr std::int64_t SEED_SKEW_MIN_REPEATS = 6;
inline constexpr double SEED_SKEW_SHARE = 0.2;
inline constexpr std::array<double, 8> ORIGIN_ERROR_BUCKETS{0.1, 0.25, 0.5, 1, 1.5, 2, 4, 8};
inline constexpr std::array<double, 8> AIM_ANGLE_BUCKETS{0.5, 1, 2, 5, 10, 20, 45, 90};

// Key=value pairs of a report or log line, in the order they are written.
using Details = std::vector<std::pair<std::string, std::string>>;

/// The shortest text that reads back as `value` (1.0 as "1", 0.25 as "0.25").
std::string shortest(double value);
/// `value` with `decimals` digits after the point, as printf's %.Nf writes it.
std::string fixed(double value, int decimals);
/// The player's counters, created on first use.
AnticheatStats& anticheat_stats(Player& player);
/// "<=" and the first bound the value does not exceed, else ">" and the last bound; bounds in
/// their shortest form.
std::string bucket_label(double value, std::span<const double> bounds);
/// Pearson's chi-square of the seed counts against all 256 seeds equally often; 0 for none.
double seed_chi_square(const std::map<int, std::int64_t>& counts);
/// Whether `top` repeats of one seed in `total` shots make a skew.
bool seed_skew_holds(std::int64_t total, std::int64_t top);
/// The details of a "pellet_seed_skew" finding (`shots`, `top_seed_count`, `chi_square` to one
/// decimal) when the seed counts are skewed, else none.
std::optional<Details> seed_skew_details(const std::map<int, std::int64_t>& counts);

}  // namespace kelvarn::combat

#pragma once

// Bot difficulty that follows the humans' fortunes in the round: once a second each playing
// team's humans are rated by kills against deaths and by their team's score lead, and every
// team's factor in [-1, 1] eases toward its target; six profile fields of each bot are scaled
// from the profile it joined with by the factor times the maximum shift, within the difficulty
// bands. Gameplay thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn {
class KelvarnServer;
}

namespace kelvarn::bots {

inline constexpr double DEFAULT_MAX_SHIFT = 0.35;
inline constexpr double DEFAULT_RATE = 0.03;
inline constexpr double DEFAULT_DEADBAND = 0.15;
inline constexpr int DEFAULT_MIN_EVENTS = 6;
inline constexpr double ALLY_WEIGHT = 0.5;
inline constexpr double SCORE_GAP_FLOOR = 5.0;
inline constexpr double KD_WEIGHT = 0.65;

// Scaled field name to the (low, high) it is clamped to.
using ProfileLimits = std::map<std::string, std::pair<double, double>>;

/// How well humans with these kills and deaths, on a team with these scores, are doing: [-1, 1].
double human_edge_of(std::int64_t kills, std::int64_t deaths, double own_score,
                     double opposing_score, int min_events = DEFAULT_MIN_EVENTS,
                     double deadband = DEFAULT_DEADBAND);
/// human_edge_of over the human players of `team` in the server.
double human_edge(const KelvarnServer& server, int team, int min_events = DEFAULT_MIN_EVENTS,
                  double deadband = DEFAULT_DEADBAND);
/// The union of the named bands (all bands when none is a band name).
ProfileLimits band_limits(const std::vector<std::string>& difficulties);
/// `profile` scaled by `strength`; the same profile when the strength is negligible.
BotProfile scale_profile(const BotProfile& profile, double strength, const ProfileLimits& limits);

class BotSkillBalancer {
  public:
    explicit BotSkillBalancer(KelvarnServer& server);

    /// The `skill_balance` setting.
    bool enabled() const;
    /// The target factor of each playing team (positive: sharper bots).
    std::map<int, double> compute_targets() const;
    /// One step at monotonic time `now`.
    void update(double now);
    /// The profile a bot life joined with, before any scaling.
    std::optional<BotProfile> base_profile(int player_id, std::int64_t generation) const;

    const std::map<int, double>& factors() const { return factors_; }
    const std::map<int, double>& targets() const { return targets_; }

  private:
    using Key = std::pair<int, std::int64_t>;
    void _apply();

    KelvarnServer& server_;
    std::map<int, double> factors_;
    std::map<int, double> targets_;
    std::map<Key, BotProfile> base_;
    std::map<Key, std::pair<int, double>> applied_;
    std::optional<double> last_update_;
};

}  // namespace kelvarn::bots

#pragma once

// Bot profiles and callsigns. Deterministic: two factories with the same seed, asked the same
// sequence of questions, give the same profiles. Callsigns are unique (case ignored) among the
// factory's live bots and fit the callsign budget. Gameplay thread only.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "server/bots/runtime/bot_random.h"
#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

// The bounds of the band-dependent profile fields, each (low, high).
struct DifficultyBand {
    std::pair<double, double> skill;
    std::pair<double, double> reaction;
    std::pair<double, double> tracking;
    std::pair<double, double> turn_speed;
    std::pair<double, double> turn_acceleration;
    std::pair<double, double> aim_noise;
};

/// The band of "casual", "normal" or "hard"; null for any other name.
const DifficultyBand* difficulty_band(std::string_view name);

inline constexpr int CALLSIGN_ATTEMPTS = 512;

class ProfileFactory {
  public:
    /// `callsign_budget` is clamped to 3..15 characters.
    explicit ProfileFactory(std::int64_t seed = 0, int callsign_budget = 15);

    /// A new profile; "casual", "normal" or "hard" (any case) pick the band, anything else
    /// draws one as "mixed" does.
    BotProfile create(std::string_view difficulty = "mixed");
    /// Frees a retired bot's callsign and its legacy pick.
    void release_name(std::string_view name);

    int callsign_limit() const { return limit_; }
    std::size_t names_in_use() const { return in_use_.size(); }

  private:
    std::string _legacy_pick();
    std::string _styled_name();
    std::string _callsign();

    BotRandom traits_;
    BotRandom names_;
    int limit_;
    std::set<std::string> in_use_;  // case-folded callsigns
    std::set<std::string> legacy_in_use_;
    std::map<std::string, std::string> legacy_of_;  // case-folded callsign to its pick
};

}  // namespace kelvarn::bots

#pragma once

// Team deathmatch: every enemy kill adds points to the killer's team; the first team to reach
// the score limit wins, otherwise the team ahead when the clock runs out. No objectives; the
// base round clock, end-of-round sequence and generic scoring (team-play events on) apply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"

namespace kelvarn {

class TDMMode : public BaseMode {
  public:
    // Score limit when neither the table nor the game rule gives a readable number.
    static constexpr std::int64_t DEFAULT_SCORE_LIMIT = 200;

    /// Resolves the settings from the `tdm` table, the game rules and the mode data.
    explicit TDMMode(KelvarnServer& server);

    /// The base start, then fresh teams, the start cue and the start log line.
    asio::awaitable<void> on_mode_start() override;
    /// The team point of an enemy kill, then the generic kill score.
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    /// "TEAM_DEATHMATCH_START" for everyone.
    std::optional<std::string> start_cue_for(const Player* player) const override;
    /// The base reveal, then the start cue to the joiner.
    void reveal_to(Connection& connection) override;

    // Team points per enemy kill, and extra team points for a headshot.
    std::int64_t kill_points = 1;
    std::int64_t headshot_bonus = 0;
};

/// A fresh TDMMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_tdm_mode(KelvarnServer& server);

}  // namespace kelvarn

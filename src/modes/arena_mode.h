#pragma once

// Arena: round-based elimination between the two playing teams. Each round opens with a short
// countdown, then "FIGHT!"; the dead stay dead until the next round; the last team with a
// living fighter wins the round, and the first team to win `rounds_to_win` rounds wins the
// match. The generic scoring and the base match clock stay on. Event-loop thread only; the mode
// starts no task of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"

namespace kelvarn {

class ArenaMode : public BaseMode {
  public:
    static constexpr std::int64_t DEFAULT_ROUNDS_TO_WIN = 5;
    static constexpr double DEFAULT_ROUND_TIME_LIMIT = 180.0;
    // Countdown before "FIGHT!" and pause after a decided round, seconds.
    static constexpr double round_start_delay = 5.0;
    static constexpr double round_end_delay = 5.0;

    /// Resolves the settings from [modes.arena]; a value that is no number raises.
    explicit ArenaMode(KelvarnServer& server);

    /// The base start, then round 1 without respawns.
    asio::awaitable<void> on_mode_start() override;
    /// The base clock, then the countdown, "FIGHT!" and the round clock.
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    /// The base penalty, then the fighter leaves the snapshot.
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    /// Only before "FIGHT!".
    std::optional<bool> can_player_respawn(Player& player) override;
    /// The longest wait until the player can live again, 0..255 seconds.
    std::optional<double> respawn_time_for(Player& player) override;
    /// No damage outside the live round.
    std::optional<double> modify_incoming_damage(Player& victim, double amount, Player* source,
                                                 int kill_type) override;
    /// A live fighter of a running round is not retired.
    bool bot_retire_safe(const Player& player) const override;

    /// Living fighters of the snapshot on `team`.
    int alive_count(int team) const;

    std::int64_t rounds_to_win = DEFAULT_ROUNDS_TO_WIN;
    double round_time_limit = DEFAULT_ROUND_TIME_LIMIT;

    // Round state; wall-clock seconds.
    int current_round = 0;
    std::map<int, std::int64_t> round_wins;
    bool round_started = false;
    bool round_ended = false;
    double round_start_time = 0.0;
    bool countdown_started = false;
    double countdown_end_time = 0.0;
    std::optional<double> next_round_at;
    bool waiting_for_players = false;
    std::vector<PlayerPtr> alive_players;

    asio::awaitable<void> _start_new_round(bool respawn);
    asio::awaitable<void> _begin_round();
    asio::awaitable<void> _end_round(std::optional<int> round_winner);
    asio::awaitable<void> _check_elimination();
    asio::awaitable<void> _end_round_by_time();

  private:
    bool round_live() const { return round_started && !round_ended; }
    bool team_has_spawned_fighter(int team) const;
    std::string team_name(int team) const;
};

/// A fresh ArenaMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_arena_mode(KelvarnServer& server);

}  // namespace kelvarn

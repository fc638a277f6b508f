#pragma once

// Multi-hill: a few hill zones are open at a time. A team takes a hill by being the only team
// with eligible players on it, and every owned, uncontested hill adds a point to its owner each
// second. When the open hills expire an airstrike falls on each, and after an intermission the
// next hills of the rotation open. The first team to the score limit wins; equal scores at the
// limit draw. Gameplay thread only; all times are wall-clock seconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/capture_point_resupply.h"
#include "modes/objective_zone.h"

namespace kelvarn {

class MultiHillMode : public BaseMode {
  public:
    static constexpr std::size_t MAX_HILLS = 10;
    static constexpr double FALLBACK_HILL_RADIUS = 16.0;
    static constexpr double FALLBACK_HILL_ABOVE = 7.0;
    static constexpr double FALLBACK_HILL_BELOW = 10.0;
    static constexpr double FALLBACK_MAX_LATERAL = 80.0;
    static constexpr int FALLBACK_ANCHOR_SEARCH = 48;
    static constexpr double DEFAULT_TIME_LIMIT = 1500.0;

    /// Reads the settings; a table value that is no number raises naming its key.
    explicit MultiHillMode(KelvarnServer& server);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    void reveal_to(Connection& connection) override;
    std::optional<std::string> start_cue_for(const Player* player) const override;
    bool escape_watch_objective_player(const Player& player) const override;

    // --- own operations (the tick takes its clock as `now`, so it can be driven) -----------
    /// One mode step at `now`, after the round clock.
    asio::awaitable<void> _step(double now);
    void _build_hills();
    void _activate_next(double now);
    void _expire_hills(double now);
    void _update_control(double now);
    /// Pays the whole seconds up to `t`; true when that ended the round.
    asio::awaitable<bool> _award_team_ticks(double t);
    void _award_presence_scores(double t);
    void _announce_claim(const Player& decisive, int team, std::optional<int> old_owner);
    void _award_player_score(Player& player, std::int64_t amount, int reason);
    void _send_hill(const ObjectiveZone& zone, Connection* connection = nullptr);
    void _clear_active_zones();
    /// The first active hill whose zone holds `position`, or null.
    const ObjectiveZone* _active_hill_at(const ZonePoint& position) const;

    // Settings.
    int max_active_bases = 1;
    double base_active_time = 240.0;  // seconds

    // Runtime state, read by the bot director.
    std::vector<ObjectiveZone> zones;
    std::vector<ObjectiveZone> active_zones;  // rotation order
    std::map<int, std::optional<int>> zone_owner;
    std::map<int, bool> zone_contested;
    // Active hill index -> team -> occupant ids at the last control update.
    std::map<int, std::map<int, std::set<int>>> zone_occupants;
    std::set<int> _first_paid;
    std::map<int, double> _contested_shout_at;
    std::string phase = "waiting";
    std::size_t _rotation_cursor = 0;
    double _next_rotation_at = 0.0;
    double _next_activation_at = 0.0;
    double _last_score_at = 0.0;
    double _next_personal_score_at = 0.0;
    CapturePointResupply resupply;

  private:
    // The player objects behind zone_occupants, so that a newcomer under a reused id is never
    // paid for the occupant that left.
    std::map<int, std::weak_ptr<Player>> _occupant_players;
};

/// A fresh MultiHillMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_multi_hill_mode(KelvarnServer& server);

}  // namespace kelvarn

#pragma once

// Territory control: a line of two to five lettered territories runs between the bases; each
// team starts owning those on its half, the middle one neutral. A team alone in a territory
// pushes its capture progress toward itself, faster with more players: an enemy territory
// turns neutral first, then the team's own. A team's score is the territories it owns; owning
// all wins. The HUD follows each territory through TerritoryBaseState. Gameplay thread only; all
// times are wall-clock seconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/capture_point_resupply.h"
#include "modes/objective_zone.h"
#include "shared/packets/territory_packets.h"

namespace kelvarn {

// One territory of the round. Progress runs from 0 (fully TEAM1's) through 0.5 (neutral) to 1
// (fully TEAM2's).
struct Territory {
    ObjectiveZone zone;
    int owner = retail::TEAM_NEUTRAL;
    int attacker = retail::TEAM_NEUTRAL;
    double progress = 0.5;
    bool active = true;
    bool contested = false;
    std::map<int, std::set<int>> occupants{{retail::TEAM1, {}}, {retail::TEAM2, {}}};
    int last_non_neutral_owner = retail::TEAM_NEUTRAL;
    std::map<int, std::map<int, std::weak_ptr<Player>>> occupant_players{{retail::TEAM1, {}},
                                                                         {retail::TEAM2, {}}};
};

/// Percent of a half-way one capture tick moves for `players` present, from the retail table.
double tc_capture_percent_per_tick(int players);
/// The territory's letter ("A" to "J"), else the decimal text of index + 1.
std::string territory_name(int index);
/// The HUD's (attacked_by, capture_amount) for the territory.
std::pair<int, double> _wire_capture(const Territory& territory);

class TerritoryControlMode : public BaseMode {
  public:
    static constexpr std::size_t MAX_AUTHORED = 10;
    static constexpr double FALLBACK_RADIUS = 15.0;
    static constexpr double FALLBACK_ABOVE = 8.0;
    static constexpr double FALLBACK_BELOW = 10.0;
    static constexpr int FALLBACK_ANCHOR_SEARCH = 48;
    static constexpr double DEFAULT_TIME_LIMIT = 1500.0;
    // A stalled loop makes up at most this many seconds of progress in one capture tick.
    static constexpr double MAX_CAPTURE_ELAPSED = 1.5;

    /// Reads the settings; a table value that is no number raises naming its key.
    explicit TerritoryControlMode(KelvarnServer& server);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    void reveal_to(Connection& connection) override;
    std::optional<std::string> start_cue_for(const Player* player) const override;
    bool escape_watch_objective_player(const Player& player) const override;

    // --- own operations (the tick takes its clock as `now`, so it can be driven) -----------
    asio::awaitable<void> _step(double now);
    void _build_territories();
    asio::awaitable<void> _capture_tick(double elapsed, double now);
    void _send_presence_transitions(Territory& territory,
                                    const std::map<int, std::map<int, PlayerPtr>>& current,
                                    double now);
    void _announce_team_entered(const Territory& territory, int team, const std::set<int>& entrants,
                                double now);
    void _announce_capture(const Territory& territory, int capturer, bool was_enemy);
    void _award_presence_scores(std::int64_t periods);
    void _award_player(Player& player, std::int64_t amount, int reason);
    packets::TerritoryBaseState _state_packet(const Territory& territory, int action) const;
    void _broadcast_state(const Territory& territory, int action);
    void _send_zone(const Territory& territory, Connection* connection = nullptr);
    /// Sets each team's score to the territories it owns and broadcasts both.
    void _publish_scores();
    int _owned_by(int team) const;
    const Territory* _territory_at(const ZonePoint& position) const;

    // Settings.
    int max_active_bases = 5;
    double capture_multiplier = 1.0;

    // Runtime state, read by the bot director.
    std::vector<Territory> territories;
    std::map<std::pair<int, int>, double> _enter_shout_at;  // (zone index, team) -> time
    double _next_capture_at = 0.0;
    double _next_personal_score_at = 0.0;
    CapturePointResupply resupply;
};

/// A fresh TerritoryControlMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_territory_control_mode(KelvarnServer& server);

}  // namespace kelvarn

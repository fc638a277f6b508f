#pragma once

// Diamond mine: digging may uncover a diamond, which lies on the ground for a while; a player who
// walks onto it carries it and scores for his team by walking into an open drop-off, which takes
// a limited number of diamonds before another opens. A dropped diamond resting inside an open
// drop-off is cashed in for the dropper's team. The first team to the score limit wins; a cash-in
// within three diamonds of the limit opens the next-map ballot. Gameplay thread only; all times
// are wall-clock seconds.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/objective_zone.h"
#include "server/combat/combat_scores.h"

namespace kelvarn {

struct DiamondDropoff {
    ObjectiveZone zone;
    int team = retail::TEAM_NEUTRAL;
    int capacity = 1;
    int remaining = 1;
    bool active = false;
};

struct GroundDiamond {
    int entity_id = 0;
    int serial = 0;
    std::array<double, 3> position{};
    double spawned_at = 0.0;
    double expires_at = 0.0;
    double pickup_after = 0.0;
    std::optional<int> last_team;
};

class DiamondMineMode : public BaseMode {
  public:
    static constexpr int ZONE_ICON_DIAMONDMINE = 4;
    static constexpr std::size_t MAX_DROPOFFS = 10;
    static constexpr double FALLBACK_ZONE_RADIUS = 12.0;
    static constexpr int FALLBACK_ANCHOR_SEARCH = 48;
    static constexpr double CARRY_INTERVAL = 5.0;
    static constexpr double DIG_REPORT_SECONDS = 60.0;
    static constexpr int VOTE_LEAD_DIAMONDS = 3;

    explicit DiamondMineMode(KelvarnServer& server);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_blocks_destroyed(PlayerPtr player, std::vector<CellTriple> cells,
                                              bool mined) override;
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    asio::awaitable<std::optional<bool>> handle_drop_pickup(
        PlayerPtr player, std::array<double, 3> position, std::array<double, 3> velocity) override;
    void reveal_to(Connection& connection) override;
    std::optional<std::string> start_cue_for(const Player* player) const override;
    bool escape_watch_objective_player(const Player& player) const override;
    /// The team score from which a cash-in opens the next-map ballot.
    std::int64_t map_vote_trigger_score() const;

    // --- own operations ---------------------------------------------------------------
    void _build_dropoffs();
    void _open_dropoff(DiamondDropoff& dropoff, bool announce);
    void _close_dropoff(DiamondDropoff& dropoff);
    void _replace_dropoff(DiamondDropoff* closed);
    void _send_dropoff_zone(const DiamondDropoff& dropoff, Connection* connection = nullptr);
    void _clear_diamonds();
    std::size_t active_diamond_count() const;
    void _spawn_diamond(const std::array<double, 3>& position, double now,
                        const PlayerPtr& uncovered_by, double pickup_delay,
                        std::optional<int> serial = std::nullopt,
                        std::optional<int> last_team = std::nullopt);
    void _remove_ground_diamond(int entity_id);
    void _pickup_diamond(const PlayerPtr& player, GroundDiamond diamond);
    asio::awaitable<bool> _cash_in(PlayerPtr player, DiamondDropoff* dropoff);
    asio::awaitable<bool> _cash_in_loose(int entity_id);
    asio::awaitable<bool> _after_cash_in(int team, DiamondDropoff* dropoff);
    /// Lets the carried diamond go; a `forced` drop (death, departure, team change) that the
    /// drop rules refuse still takes it off the carrier and puts it down.
    asio::awaitable<void> _drop_carried_diamond(PlayerPtr player,
                                                std::optional<std::array<double, 3>> position,
                                                std::optional<std::array<double, 3>> velocity,
                                                std::optional<int> team, bool forced);
    void _award_player(Player& player, std::int64_t amount, int reason);
    void _award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer, int kill_type);
    void _pay_carriers(double now);
    DiamondDropoff* _dropoff_for(const std::array<double, 3>& position, int team, bool loose_lift);

    // Settings.
    int max_active_bases = 1;
    int max_active_diamonds = 2;
    double diamond_lifetime = 60.0;
    bool loose_cash_in = true;
    std::int64_t discovery_guarantee_blocks = 300;

    // Runtime state.
    std::vector<DiamondDropoff> dropoffs;
    std::vector<std::size_t> active_dropoffs;  // indices into dropoffs, in opening order
    std::map<int, GroundDiamond> ground_diamonds;
    std::map<int, int> carriers;  // player id -> serial
    // Player id -> the team it picked its diamond up for. A team change is seen only after the
    // player already stands on the new side, so a drop credits this team, not the current one.
    std::map<int, int> _carried_for;
    int _serial = 1;
    double _next_discovery_at = 0.0;
    double _next_carry_score_at = 0.0;
    std::int64_t _mined_since_discovery = 0;
    // Serial -> (uncoverer, teams whose players carried it).
    std::map<int, std::pair<std::weak_ptr<Player>, std::set<int>>> _diamond_history;
    combat_scores::EscortTracker _escorts;
    std::mt19937_64 _random;
    std::int64_t _dig_mined = 0, _dig_other = 0, _dig_found = 0;
    std::optional<double> _next_dig_report_at;
};

/// A fresh DiamondMineMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_diamond_mine_mode(KelvarnServer& server);

}  // namespace kelvarn

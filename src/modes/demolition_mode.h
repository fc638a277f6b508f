#pragma once

// Demolition: each playing team owns a base volume. A round opens with a build phase in which
// every client is locked into its own base to fortify it; then the solid cells of each base are
// frozen as its objective and the teams try to dig out the other's. The first base whose
// objective is all air is struck from the air a few seconds later and the round ends shortly
// after for the other team; at the time limit the base with the larger intact share wins. The
// team scores stay hidden; only the winner's becomes 1. Gameplay thread only; the phase times
// are wall-clock seconds.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/objective_zone.h"
#include "shared/packets/progress_packets.h"

namespace kelvarn {

class DemolitionMode : public BaseMode {
  public:
    using CellSet = std::set<CellTriple>;

    static constexpr int ZONE_ICON_DEMOLITION = 1;
    static constexpr double DEM_TIME_TO_WAIT_FOR_AIRSTRIKE = 5.0;
    static constexpr double AIRSTRIKE_IMPACT_DELAY = 3.0;
    static constexpr int DEM_REPAIR_WARNING_PERCENT = 75;
    static constexpr double DEM_THREAT_RADIUS = 20.0;
    static constexpr double DEM_DEFAULT_BUILD_TIME = 30.0;
    static constexpr double DEM_DEFAULT_TIME_LIMIT = 900.0;
    // A base zone the map does not author: half-width, height above and depth below its anchor.
    static constexpr double FALLBACK_HALF_WIDTH = 10.0;
    static constexpr double FALLBACK_HEIGHT_ABOVE = 8.0;
    static constexpr double FALLBACK_DEPTH_BELOW = 9.0;
    // Columns each way from the centre of such a zone that make its objective.
    static constexpr int FALLBACK_OBJECTIVE_REACH = 2;

    /// Resolves the settings; a build length that is no number raises naming its key.
    explicit DemolitionMode(KelvarnServer& server);
    // The terrain listener holds this object, so it goes with it.
    ~DemolitionMode() override;

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> _end_by_time() override;
    std::optional<double> countdown_seconds_remaining(double now) override;
    int end_message_id(std::optional<int> winner) const override;
    void configure_state_data(packets::StateData& packet) override;
    void reveal_to(Connection& connection) override;
    asio::awaitable<void> on_player_spawn(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    asio::awaitable<void> on_blocks_destroyed(PlayerPtr player, std::vector<CellTriple> cells,
                                              bool mined) override;
    asio::awaitable<void> on_blocks_built(PlayerPtr player, std::vector<CellTriple> cells) override;

    // --- own operations (the connection arguments mean one client instead of all) --------
    void _build_base_zones();
    void _freeze_objective_cells();
    void _subscribe_mutations();
    void _unsubscribe_mutations();
    void _on_world_mutation(int x, int y, int z, bool solid);
    packets::MinimapZone _base_zone_packet(int team) const;
    void _send_base_zones(Connection* connection = nullptr);
    packets::TeamProgress _progress_packet(int team) const;
    void _send_progress(Connection* connection = nullptr);
    void _update_repair_warning(int team);
    void _send_phase_timer(double now);
    void _focus_airstrike(const std::vector<int>& destroyed);
    void _credit_blocks(const PlayerPtr& player, std::map<int, std::int64_t>& progress,
                        std::int64_t count, std::int64_t interval, std::int64_t points, int reason);
    static ObjectiveZone _world_zone();
    void _send_current_locks();
    void _release_all_locks();
    static bool _settled(const Connection* connection);
    void _send_player_lock(Player& player, Connection* connection = nullptr, bool reveal = false);

    // Settings.
    double build_state_length = DEM_DEFAULT_BUILD_TIME;

    // Round state, read by the bot director and the action gateway.
    std::string phase = "waiting";  // "waiting", "building", "active" or "airstrike"
    std::map<int, ObjectiveZone> base_zones;
    std::map<int, bool> _authored_base;
    std::map<int, CellSet> objective_cells;
    std::map<int, CellSet> destroyed_cells;
    double build_end_time = 0.0;
    double strike_time = 0.0;
    double round_end_time = 0.0;
    bool strike_launched = false;
    std::vector<int> destroyed_teams;
    std::optional<int> pending_winner;
    // Player id -> blocks counted towards the next payout.
    std::map<int, std::int64_t> _destroy_progress;
    std::map<int, std::int64_t> _repair_progress;
    // Own objective cells a team's own players dug out and nobody has rebuilt since.
    std::map<int, CellSet> _self_damaged;
    std::optional<std::uint64_t> _mutation_token;
    bool _progress_pending = false;
    std::map<int, bool> _repair_warning_armed;

  private:
    bool round_live() const { return started && !ended; }
    void _reset_round_state();
};

/// A fresh DemolitionMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_demolition_mode(KelvarnServer& server);

}  // namespace kelvarn

#pragma once

// Occupation: Blue attacks and Green defends one target base. Neutral bombs lie at fixed points;
// any living player walks onto one to carry it. The first time a bomb is put down its fuse
// starts, and it keeps running whether the bomb lies or is carried again. A blast inside the
// target's footprint scores for the attackers; killing an enemy carrier scores for the killer's
// team. Gameplay thread only. Bomb fuses, spawns and pickup delays count wall-clock seconds, the
// trap guard monotonic seconds.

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
#include "modes/objective_guards.h"
#include "modes/objective_zone.h"
#include "shared/retail_mode_tables.h"

namespace kelvarn {

struct OccupationBomb {
    int serial = 0;
    std::optional<int> entity_id;      // the ground entity; absent while carried
    std::array<double, 3> position{};  // entity space, on the ground
    std::optional<int> carrier_id;
    bool armed = false;
    double explode_at = 0.0;
    double pickup_after = 0.0;
    std::optional<int> last_carrier_id;
    int last_carrier_team = retail::TEAM_NEUTRAL;
    bool intercepted = false;  // a defender took it while armed; never cleared
    // Identity only: whether the roster's player under last_carrier_id is still this one.
    std::weak_ptr<Player> last_carrier;
};

class OccupationMode : public BaseMode {
  public:
    static constexpr double TARGET_RADIUS = 16.0;
    static constexpr double BOT_DEFENDER_DISPOSAL_DISTANCE = 20.0;
    static constexpr std::size_t MAX_BOMB_POINTS = 5;
    static constexpr double GUARD_INTERVAL = 1.0;
    static constexpr double MIN_ARMED_FUSE = 0.05;
    static constexpr double FALLBACK_SURFACE_Z = 60.0;

    explicit OccupationMode(KelvarnServer& server);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    asio::awaitable<std::optional<bool>> handle_drop_pickup(
        PlayerPtr player, std::array<double, 3> position, std::array<double, 3> velocity) override;
    int end_message_id(std::optional<int> winner) const override;
    void reveal_to(Connection& connection) override;
    std::optional<std::string> start_cue_for(const Player* player) const override;
    bool escape_watch_objective_player(const Player& player) const override;

    // --- own operations ---------------------------------------------------------------
    void _build_target_zone();
    void _build_bomb_spawn_points();
    void _send_target_zone(Connection* connection = nullptr);
    void _announce_bomb_wave(bool override_previous);
    bool _spawn_bomb(double now);
    void _pickup_bomb(const PlayerPtr& player, OccupationBomb& bomb);
    /// Puts the carried bomb down. A refused voluntary drop leaves it with the carrier; a forced
    /// one (death, leave, team change, clearing) always takes it off him.
    asio::awaitable<void> _drop_bomb(PlayerPtr player,
                                     std::optional<std::array<double, 3>> position,
                                     std::optional<std::array<double, 3>> velocity, bool forced);
    asio::awaitable<void> _detonate_bomb(int serial);
    void _clear_bombs();
    void _guard_ground_bombs();
    void _announce_base_occupied(double now);
    asio::awaitable<void> _drop_bot_bombs();
    bool _place_bomb_entity(OccupationBomb& bomb, const std::string& kind, double fuse);
    void _remove_bomb_entity(OccupationBomb& bomb);
    bool _inside_footprint(const std::array<double, 3>& position) const;
    double _horizontal_distance_to_target(const std::array<double, 3>& position) const;

    // --- scoring ----------------------------------------------------------------------
    void _award_player(Player& player, std::int64_t amount, int reason);
    void _award_kill_events(const PlayerPtr& victim, const PlayerPtr& killer, int kill_type);
    asio::awaitable<void> _intercept(const PlayerPtr& victim, const PlayerPtr& killer);
    void _award_detonation_scores(const OccupationBomb& bomb, bool inside);
    std::vector<PlayerPtr> _blast_witnesses(const OccupationBomb& bomb, const PlayerPtr& thrower);
    void _award_blast_survivors(const std::vector<PlayerPtr>& witnesses);
    void _award_periodic_scores(std::int64_t periods);
    std::vector<const Player*> _team_carriers(int team) const;

    // Settings.
    int max_active_bombs = 1;
    double bomb_fuse_time = 10.0;

    // Objective state read by the bot director.
    std::optional<ObjectiveZone> target_zone;
    std::vector<std::array<double, 3>> bomb_spawn_points;
    std::map<int, OccupationBomb> bombs;  // serial -> bomb
    std::map<int, int> entity_to_bomb;    // entity id -> serial
    std::map<int, int> carriers;          // player id -> serial

    std::vector<double> _pending_spawns;
    int _serial = 1;
    std::size_t _spawn_cursor = 0;
    double _next_personal_score_at = 0.0;
    std::set<int> _carriers_in_base;
    double _base_occupied_shout_at = 0.0;
    std::optional<double> _guard_next_at;
    objective_guards::TrapTimer<int> _bomb_trap;
};

/// A fresh OccupationMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_occupation_mode(KelvarnServer& server);

}  // namespace kelvarn

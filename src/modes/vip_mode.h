#pragma once

// VIP: a match is a series of sub-rounds. In each, one player per team is crowned its team's
// VIP (the boss class, shown to everyone by the crown marker). A team respawns while its VIP
// lives; once the VIP dies the team's remaining lives are its last and, with sudden death on,
// they bleed out one hit point a second. A team without its VIP and without a living member is
// wiped out and the other team takes the sub-round, worth one team point. The match ends after
// the configured number of sub-rounds and goes to the team with more wins. Gameplay thread only;
// the sub-round timers count monotonic seconds. The pause between sub-rounds is a deadline the
// tick watches, so no task outlives a hook.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "server/players/class_selection.h"

namespace kelvarn {

enum class VIPPhase { WAITING, RESETTING, SELECTING, ACTIVE, INTERMISSION };

/// The phase's name in lower case, as the bot director reads it.
std::string vip_phase_name(VIPPhase phase);

class VIPMode : public BaseMode {
  public:
    static constexpr double DEFAULT_TIME_LIMIT = 900.0;
    static constexpr double DEFAULT_ROUND_INTERMISSION = 7.0;
    static constexpr std::int64_t DEFAULT_RESPAWNS_PER_TICK = 4;
    static constexpr double ROSTER_AUDIT_INTERVAL = 0.25;
    static constexpr double VIP_ASSAULT_ENEMY_WINDOW = 10.0;
    static constexpr int SUDDEN_DEATH_DAMAGE_TYPE = 4;
    static constexpr double MIN_SUDDEN_DEATH_STEP = 0.05;
    static constexpr double NEVER = std::numeric_limits<double>::infinity();

    /// Resolves the settings from [modes.vip] and the game rules; a value that is no number
    /// raises naming its key, an unknown leave policy is logged and replaced by "reassign".
    explicit VIPMode(KelvarnServer& server);

    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_join(PlayerPtr player) override;
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    std::optional<ClassSelection> prepare_join_selection(int team,
                                                         const ClassSelection& selection) override;
    std::optional<bool> allows_class_selection(Player& player,
                                               const ClassSelection& selection) override;
    bool owns_class_policy() const override;
    std::optional<bool> allows_team_change(Player& player, int new_team) override;
    std::optional<bool> can_player_respawn(Player& player) override;
    std::optional<double> respawn_time_for(Player& player) override;
    std::optional<int> death_kill_type_for(Player& victim, Player* killer, int kill_type) override;
    std::optional<double> modify_incoming_damage(Player& victim, double amount, Player* source,
                                                 int kill_type) override;
    void reveal_to(Connection& connection) override;
    int end_message_id(std::optional<int> winner) const override;
    bool bot_retire_safe(const Player& player) const override;
    bool mode_marks_player(const Player& player) const override;
    bool escape_watch_objective_player(const Player& player) const override;
    std::optional<std::vector<std::string>> stock_maps() const override;

    // --- sub-rounds ----------------------------------------------------------------------
    bool _is_connected(const Player* player) const { return _owns_slot(player); }
    std::vector<PlayerPtr> _team_candidates(int team, const Player* exclude = nullptr) const;
    bool _teams_ready(const Player* exclude = nullptr) const;
    ClassSelection _ordinary_selection(Player& player);
    void _set_vip_marker(const Player& player, bool visible, Connection* connection = nullptr);
    void _hide_vip_markers();
    asio::awaitable<void> _begin_round(bool reset_players);
    asio::awaitable<void> _drain_round_reset(double now);
    void _arm_selection_if_ready(double now, const Player* exclude = nullptr);
    asio::awaitable<void> _select_vips(double now);
    void _promote_vip(int team, const PlayerPtr& vip);
    asio::awaitable<void> _kill_vip(int team, PlayerPtr vip, PlayerPtr killer);
    asio::awaitable<void> _resolve_vip_departure(int team, PlayerPtr vip);
    bool _reassign_vip(int team, const PlayerPtr& departed);
    asio::awaitable<void> _audit_vips();
    asio::awaitable<void> _check_team_elimination(const Player* exclude = nullptr);
    asio::awaitable<void> _finish_round(std::optional<int> round_winner);
    void _tell_locked_out(Connection& connection, Player* player = nullptr);

    // --- scoring and sudden death ----------------------------------------------------------
    void _award_player_score(const PlayerPtr& player, std::int64_t amount, int reason);
    PlayerPtr _live_vip(int team) const;
    void _clear_sudden_death();
    void _pay_vip_kill(int team, const PlayerPtr& vip, const PlayerPtr& killer,
                       const std::map<int, std::pair<PlayerPtr, double>>& attackers);
    void _award_periodic_scores(double now);
    asio::awaitable<void> _advance_sudden_death(double now);
    void _apply_sudden_death_damage(const PlayerPtr& player);

    // Settings.
    double selection_delay = 10.0;
    double round_intermission = DEFAULT_ROUND_INTERMISSION;
    std::int64_t round_respawns_per_tick = DEFAULT_RESPAWNS_PER_TICK;
    std::int64_t minimum_team_size = 1;
    bool sudden_death_enabled = true;
    double vip_health_multiplier = 1.0;
    std::string leave_policy = "reassign";

    // Sub-round state; per-team entries exist for TEAM1 and TEAM2 only.
    VIPPhase phase = VIPPhase::WAITING;
    std::map<int, PlayerPtr> vips;
    std::map<int, bool> vip_alive;
    std::map<int, bool> respawn_enabled;
    std::optional<double> selection_deadline;
    // When the pause after a sub-round ends (monotonic); none when no pause runs.
    std::optional<double> _round_resume_at;
    std::vector<PlayerPtr> _round_reset_queue;
    double _next_roster_audit = 0.0;
    std::set<int> _promotion_deaths;
    std::set<int> _last_man_announced;
    std::int64_t rounds_played = 0;
    double _next_vip_survival_score = NEVER;
    double _next_escort_score = NEVER;
    std::map<int, double> _sudden_death_activate_at;
    std::map<int, double> _sudden_death_damage_at;
    // Team -> attacker id -> (attacker, monotonic time of its last hit on that team's VIP).
    std::map<int, std::map<int, std::pair<PlayerPtr, double>>> _vip_attackers;

  private:
    bool match_running() const { return started && !ended; }
    std::string team_name(int team) const;
    std::mt19937_64 _random;
};

/// A fresh VIPMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_vip_mode(KelvarnServer& server);

}  // namespace kelvarn

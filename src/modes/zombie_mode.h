#pragma once

// Zombie: infection rounds. Every round opens with all players on the survivor side; after a
// countdown one or more survivors become the first zombies (patient zeros), and from then on a
// survivor who dies joins the zombies for the rest of the round. The survivors win a round by
// outlasting the round clock, the zombies when no survivor is left. Several rounds are played on
// one map; only the last hands over to the ordinary end-of-round sequence. Generic scoring is
// off: every score is the mode's own.
//
// The round engine lives in zombie_mode.cpp, the per-player hooks (sides, classes, spawns,
// damage, the client setup) in zombie_roles.cpp. Event-loop thread only; the intermission wait is
// the only task the mode starts.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "server/players/class_selection.h"
#include "shared/retail_enums.h"

namespace kelvarn {

// The phase of one round. The bot runtime hands the lower-case name to its policies.
enum class ZombiePhase { WAITING, COUNTDOWN, ACTIVE, INTERMISSION, RESETTING };

/// "waiting", "countdown", "active", "intermission" or "resetting".
std::string_view zombie_phase_name(ZombiePhase phase);

class ZombieMode : public BaseMode {
  public:
    static constexpr int ZOMBIE_TEAM = retail::TEAM1;
    static constexpr int SURVIVOR_TEAM = retail::TEAM2;
    static constexpr std::array<int, 7> SURVIVOR_CLASSES{0, 1, 12, 3, 2, 16, 17};
    static constexpr int ZOMBIE_CLASS = retail::CLASS_ZOMBIE;
    static constexpr std::array<std::string_view, 3> ZOMBIE_PREFABS{
        "prefab_zombiehand", "prefab_zombiebone", "prefab_zombiehead"};
    static constexpr double OUTBREAK_RETRY_SECONDS = 1.0;

    /// Resolves the settings from [modes.zom] and the game rules; a table value that is no
    /// number raises naming its key.
    explicit ZombieMode(KelvarnServer& server);
    ~ZombieMode() override;

    // --- life cycle and round engine (zombie_mode.cpp) ------------------------------------
    asio::awaitable<void> on_mode_start() override;
    asio::awaitable<void> on_mode_end(std::optional<int> winner) override;
    asio::awaitable<void> deactivate() override;
    asio::awaitable<void> on_tick(std::int64_t loop_count) override;
    asio::awaitable<void> on_player_leave(PlayerPtr player) override;
    /// Infects a survivor who died during the outbreak; a zombie's kill scores.
    asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                          int kill_type) override;
    /// Only the last survivor's zombie kill scores.
    asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim,
                                         int kill_type) override;
    /// The survivors win when one is left, else the zombies.
    asio::awaitable<void> _end_by_time() override;
    std::optional<double> countdown_seconds_remaining(double now) override;
    std::optional<std::string> start_cue_for(const Player* player) const override;
    int end_message_id(std::optional<int> winner) const override;
    bool mode_marks_player(const Player& player) const override;

    // --- per-player hooks (zombie_roles.cpp) ----------------------------------------------
    std::optional<int> prepare_join_team(int requested_team) override;
    std::optional<ClassSelection> prepare_join_selection(int team,
                                                         const ClassSelection& selection) override;
    std::optional<ClassSelection> prepare_bot_selection(int team, const ClassSelection& selection,
                                                        int player_id) override;
    asio::awaitable<void> on_player_join(PlayerPtr player) override;
    asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                int new_team) override;
    std::optional<bool> allows_team_change(Player& player, int new_team) override;
    std::optional<bool> allows_class_selection(Player& player,
                                               const ClassSelection& selection) override;
    bool owns_class_policy() const override;
    std::optional<bool> can_player_respawn(Player& player) override;
    std::optional<double> respawn_time_for(Player& player) override;
    std::optional<SpawnPosition> get_spawn_point(Player& player) override;
    asio::awaitable<void> on_player_spawn(PlayerPtr player) override;
    std::optional<double> modify_incoming_damage(Player& victim, double amount, Player* source,
                                                 int kill_type) override;
    void configure_state_data(packets::StateData& packet) override;
    void configure_initial_info(packets::InitialInfo& packet) override;
    void reveal_to(Connection& connection) override;
    bool escape_watch_objective_player(const Player& player) const override;
    bool bot_retire_safe(const Player& player) const override;
    int bot_retire_rank(const Player& player) const override;
    /// Caps the player's spawn protection for this life at `window` seconds.
    static void limit_spawn_protection(Player& player, double window);

    // --- roster views, in roster order ----------------------------------------------------
    std::vector<PlayerPtr> _connected_players(const Player* exclude = nullptr) const;
    std::vector<PlayerPtr> _survivors(const Player* exclude = nullptr) const;
    std::vector<PlayerPtr> _living_survivors() const;
    std::vector<PlayerPtr> _zombies(const Player* exclude = nullptr) const;

    // --- round engine operations ----------------------------------------------------------
    void _arm_countdown_if_ready(double now);
    void _start_outbreak(double now);
    void _infect(Player& player, bool patient_zero);
    void _assign_survivor(Player& player);
    void _assign_zombie(Player& player);
    asio::awaitable<void> _check_population(const Player* exclude = nullptr);
    bool _abort_if_underpopulated(const Player* exclude = nullptr);
    void _refresh_last_survivor_marker(const Player* exclude = nullptr);
    void _clear_last_survivor_marker();
    asio::awaitable<void> _finish_round(int winner, std::string_view string_id);
    void _begin_next_round();
    void _drain_round_reset(double now);
    void _reset_round_state();
    void _publish_team_locks();
    void _restore_gameplay_music();
    /// The zombie selection: the zombie class's default tools and the zombie prefabs.
    static ClassSelection zombie_selection();
    static bool is_survivor_class(int class_id);
    /// Whether a round intermission is pending.
    bool round_task_pending() const { return _round_task != nullptr; }

    // Settings.
    double round_intermission = 5.0;
    std::int64_t round_respawns_per_tick = 4;
    double infection_delay = 60.0;
    std::int64_t first_infected_count = 2;
    std::int64_t minimum_players = 2;
    double zombie_respawn_time = 0.0;

    // Round state; times are wall-clock seconds.
    ZombiePhase phase = ZombiePhase::WAITING;
    std::optional<double> infection_deadline;
    std::set<int> patient_zero_ids;
    std::map<int, PlayerPtr> _patient_zero_protection_pending;
    std::optional<int> last_survivor_id;
    std::optional<double> _next_survival_score_at;
    std::optional<double> _next_last_man_score_at;
    std::map<int, SpawnPosition> _infection_spawn_by_player;
    std::map<int, ClassSelection> _survivor_selection_by_player;
    std::int64_t rounds_played = 0;
    bool _pick_timer_sounded = false;
    bool _round_music_changed = false;
    std::deque<PlayerPtr> _round_reset_queue;

  private:
    struct RoundTask;

    bool _playing(const Player& player) const;
    bool _is_final_round() const;
    void _sound_pick_timer_if_due(double now);
    void _pay_periodic_scores(double now);
    bool _pay(const PlayerPtr& player, std::int64_t points, int reason);
    void _send_marker(int player_id, bool visible, Connection* connection = nullptr);
    void _move_to_team(Player& player, int team);
    void _start_round_task(std::optional<int> winner);
    asio::awaitable<void> _cancel_round_task();
    static asio::awaitable<void> _run_round_task(ZombieMode* mode, std::shared_ptr<RoundTask> task,
                                                 std::optional<int> winner);

    std::shared_ptr<RoundTask> _round_task;
    std::mt19937 _random;
};

/// A fresh ZombieMode for the server (the registry's factory).
std::unique_ptr<BaseMode> make_zombie_mode(KelvarnServer& server);

}  // namespace kelvarn

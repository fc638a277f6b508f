#pragma once

// The interface between the server and the rules of a match. Exactly one mode is active, held
// by the server object; the server drives its hooks, drains queued events into it once per tick
// and asks its queries on the spot. Event-loop thread only.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/host/mode_events.h"
#include "shared/retail_enums.h"

namespace kelvarn {

class ClassSelection;
class Connection;
class KelvarnServer;
class Player;
class Team;
namespace packets {
struct InitialInfo;
struct StateData;
}  // namespace packets

using PlayerPtr = std::shared_ptr<Player>;
using SpawnPosition = std::array<double, 3>;

/// A number no other mode object of this run has had.
inline std::uint64_t next_mode_instance_key() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Scoreboard headline ids of the statistics screen.
inline constexpr int TEAM_SCORES_MESSAGE = retail::TEAM_SCORES_MESSAGE;
inline constexpr int VIP_TEAM1_WIN_MESSAGE = retail::VIP_TEAM1_WIN_MESSAGE;
inline constexpr int VIP_TEAM2_WIN_MESSAGE = retail::VIP_TEAM2_WIN_MESSAGE;
inline constexpr int TEAM_SCORES_DRAW = retail::TEAM_SCORES_DRAW;

// Seconds after a win before the statistics are shown.
inline constexpr double TIME_AFTER_WIN_BEFORE_SCORES = 5.0;
// Seconds remaining at which the final-minute music starts.
inline constexpr double TIMEOUT_MUSIC_SECONDS = 61.0;
// Seconds before the time limit at which the next-map vote opens.
inline constexpr double MAP_VOTE_LEAD_SECONDS = 10.0;
// Longest end-screen dwell, seconds.
inline constexpr double MAX_END_SCREEN_SECONDS = 120.0;

struct CountdownCue {
    double threshold;
    std::string_view string_id;
    std::string_view parameter;  // empty: none
};

class BaseMode {
  public:
    static constexpr std::array<CountdownCue, 5> COUNTDOWN_CUES{{
        {300.0, "COUNTDOWN_MINUTES", "5"},
        {120.0, "COUNTDOWN_MINUTES", "2"},
        {60.0, "ONE_MINUTE_LEFT", ""},
        {30.0, "COUNTDOWN_SECONDS", "30"},
        {10.0, "COUNTDOWN_SECONDS", "10"},
    }};
    static constexpr int FINAL_COUNTDOWN_FROM = 9;
    static constexpr double SCORES_SCREEN_SECONDS = 12.0;
    // A table cue is announced only while less than this far below its threshold.
    static constexpr double COUNTDOWN_CUE_GRACE = 5.0;
    // A final-count second is announced only while less than this far below it.
    static constexpr double FINAL_COUNTDOWN_GRACE = 1.0;
    // A remaining time this far above the previous step means the clock was set back.
    static constexpr double COUNTDOWN_REARM_JUMP = 1.0;

    explicit BaseMode(KelvarnServer& server);
    BaseMode(const BaseMode&) = delete;
    BaseMode& operator=(const BaseMode&) = delete;
    // Cancels an end-of-round task that is still running; the owner normally has awaited
    // cancel_end_sequence before, so the task never outlives the mode.
    virtual ~BaseMode();

    // --- driven hooks ---------------------------------------------------------------------
    /// Starts a round: flags, clock, round scores. Subclasses await it first.
    virtual asio::awaitable<void> on_mode_start();
    /// Marks the round ended and starts the end-of-round sequence.
    virtual asio::awaitable<void> on_mode_end(std::optional<int> winner);
    /// Cancels a running end-of-round task (unless it is the caller) and waits until it has
    /// stopped; then forgets it. Sends nothing.
    virtual asio::awaitable<void> cancel_end_sequence();
    /// A match transition takes the mode over; `end_round` also ends the round.
    virtual void begin_retirement(bool end_round = true);
    /// Retires the mode without victory sequence or packets.
    virtual asio::awaitable<void> deactivate();
    /// The round clock, once per game-loop step after the mode-event drain.
    virtual asio::awaitable<void> on_tick(std::int64_t loop_count);
    /// A non-spectator joiner was created, announced and spawned or killed.
    virtual asio::awaitable<void> on_player_join(PlayerPtr player);
    /// The player leaves the match; modes release what it held.
    virtual asio::awaitable<void> on_player_leave(PlayerPtr player);
    /// Replays the round state to one client settling in the game scene.
    virtual void reveal_to(Connection& connection);
    /// The held scoreboard for a client settling during the end-of-round sequence.
    void reveal_round_state_to(Connection& connection);
    /// The track a settling client must hear: an ending track during the end sequence or after
    /// the final-minute music started; none lets the server pick a gameplay bed.
    virtual std::optional<std::string> join_music_track() const;

    // --- queued events --------------------------------------------------------------------
    /// Routes one queued event to its hook.
    asio::awaitable<void> dispatch_event(const ModeEvent& event);
    /// The generic death penalty.
    virtual asio::awaitable<void> on_player_death(PlayerPtr victim, PlayerPtr killer,
                                                  int kill_type);
    /// The generic kill score of an enemy kill.
    virtual asio::awaitable<void> on_player_kill(PlayerPtr killer, PlayerPtr victim, int kill_type);
    virtual asio::awaitable<void> on_player_team_change(PlayerPtr player, int old_team,
                                                        int new_team);
    virtual asio::awaitable<void> on_player_spawn(PlayerPtr player);
    virtual asio::awaitable<void> on_blocks_built(PlayerPtr player, std::vector<CellTriple> cells);
    virtual asio::awaitable<void> on_blocks_destroyed(PlayerPtr player,
                                                      std::vector<CellTriple> cells, bool mined);

    // --- queries --------------------------------------------------------------------------
    /// Where the player's next life starts (player space): the world's team spawn; none
    /// without a world, which lets the resolver choose.
    virtual std::optional<SpawnPosition> get_spawn_point(Player& player);
    /// Whether the mode itself shows this player's high-minimap marker.
    virtual bool mode_marks_player(const Player& player) const;
    /// Whether the escape watch must reveal this player even when closed in.
    virtual bool escape_watch_objective_player(const Player& player) const;
    /// False vetoes retiring this bot (or moving this player).
    virtual bool bot_retire_safe(const Player& player) const;
    /// Lower ranks are retired first among equally safe bots.
    virtual int bot_retire_rank(const Player& player) const;

    // Optional hooks: an empty answer (false for prepare_player_spawn) means the mode does not
    // have the hook and the server keeps its own default.
    virtual bool prepare_player_spawn(Player& player);
    virtual std::optional<SpawnPosition> get_spawn_orientation(Player& player);
    virtual std::optional<bool> can_player_respawn(Player& player);
    virtual std::optional<double> respawn_time_for(Player& player);
    /// The team a joiner asking for `requested_team` gets; none: the mode leaves it to the join
    /// balance.
    virtual std::optional<int> prepare_join_team(int requested_team);
    /// The selection a joiner of `team` starts with; none: the joiner's own.
    virtual std::optional<ClassSelection> prepare_join_selection(int team,
                                                                 const ClassSelection& selection);
    virtual std::optional<double> countdown_seconds_remaining(double now);
    /// Whether the player may move to `new_team`; none: the mode has no team lock.
    virtual std::optional<bool> allows_team_change(Player& player, int new_team);
    /// Whether the player may take `selection`; none: the mode leaves classes to the rules.
    virtual std::optional<bool> allows_class_selection(Player& player,
                                                       const ClassSelection& selection);
    /// True when the mode answers allows_class_selection itself (it owns the class policy).
    virtual bool owns_class_policy() const;
    /// The amount a hit on `victim` deals instead of `amount`.
    virtual std::optional<double> modify_incoming_damage(Player& victim, double amount,
                                                         Player* source, int kill_type);
    /// The kill type the rest of a death uses instead of `kill_type`.
    virtual std::optional<int> death_kill_type_for(Player& victim, Player* killer, int kill_type);
    /// Writes the mode's fields into an InitialInfo being built; the default changes nothing.
    virtual void configure_initial_info(packets::InitialInfo& packet);
    /// Writes the mode's fields (class lists, lock bits) into a StateData being built; the
    /// default changes nothing.
    virtual void configure_state_data(packets::StateData& packet);
    /// Whether the player counts towards holding a zone: not idle, not flagged by the escape
    /// watch.
    virtual bool objective_presence_eligible(Player& player);
    /// A bot's selection after prepare_join_selection; none: the mode has no such hook.
    virtual std::optional<ClassSelection> prepare_bot_selection(int team,
                                                                const ClassSelection& selection,
                                                                int player_id);
    /// Whether the player may hold `tool`; none: the mode leaves tools to the rules.
    virtual std::optional<bool> allows_equipped_tool(const Player& player, int tool) const;
    /// Changes one connection's InitialInfo before it is sent; false: no such hook.
    virtual bool configure_initial_info_for(Connection& connection, packets::InitialInfo& packet);
    /// Sends what must follow StateData on one connection; false: no such hook.
    virtual bool send_post_state_data(Connection& connection);
    /// Whether the mode ships map data of its own before the map validation; such a mode's
    /// joiners always get the full map transfer.
    virtual bool has_pre_validation_map_data() const;
    /// Sends the mode's own map data to one connection, after InitialInfo.
    virtual void send_pre_validation_map_data(Connection& connection);
    /// A DropPickup of the carried objective; true: the mode handled it, none: no such hook
    /// (the generic drop runs).
    virtual asio::awaitable<std::optional<bool>> handle_drop_pickup(PlayerPtr player,
                                                                    std::array<double, 3> position,
                                                                    std::array<double, 3> velocity);
    /// The maps the next-map vote may offer; none: the mode's retail playlist.
    virtual std::optional<std::vector<std::string>> stock_maps() const;
    /// False stops the mid-match team balancer; none: the mode has no opinion.
    virtual std::optional<bool> auto_balance_enabled() const;
    /// The mode's base boxes by team (x0, x1, y0, y1, z0, z1); null when it keeps none.
    virtual const std::map<int, std::array<int, 6>>* objective_base_bounds() const;
    /// The mode's base anchors by team; null when it keeps none.
    virtual const std::map<int, SpawnPosition>* objective_base_positions() const;
    /// Where each team's intel lies; null when the mode keeps none.
    virtual const std::map<int, SpawnPosition>* objective_intel_positions() const;
    /// Whether the player is the editor host; none: the mode has no editor host.
    virtual std::optional<bool> is_host(const Player& player) const;
    /// Stores the host's project title; none: no such hook.
    virtual std::optional<bool> set_title(Player& player, std::string_view title);
    /// The cue of one accepted single-cell paint; none: no such hook.
    virtual std::optional<bool> on_single_paint(Player& player, int x, int y, int z);
    /// Whether the map may take more solid cells; none: the mode sets no voxel limit.
    virtual std::optional<bool> has_block_space() const;

    // --- round clock and end ------------------------------------------------------------
    /// Ends the round for `winner` once; nothing after the end or while retiring.
    virtual asio::awaitable<void> _end_by_score(int winner);
    /// Ends the round for the score leader, or as a draw; once, like _end_by_score.
    virtual asio::awaitable<void> _end_by_time();
    /// The headline id of the statistics screen.
    virtual int end_message_id(std::optional<int> winner) const;
    /// The in-place restart of the same map; failures propagate (a respawn's only logged).
    virtual asio::awaitable<void> _restart_round();
    /// For sub-round modes whose own reset failed: restart in place, else end the match.
    asio::awaitable<void> _recover_failed_round_restart(std::optional<int> winner);
    /// The countdown step of the clock with `remaining` seconds.
    void _announce_countdown(double remaining);

    // --- scoring (each returns the points it paid, for information) -----------------------
    /// The kill score of an enemy kill, with revenge, payback and the team-play events.
    std::int64_t award_generic_kill_score(const PlayerPtr& killer, const PlayerPtr& victim,
                                          int kill_type);
    /// The suicide or team-kill penalty (0 or negative).
    std::int64_t apply_generic_death_penalty(const PlayerPtr& player, const PlayerPtr& killer,
                                             int kill_type);
    /// Whether the generic economy is closed for this event (null players are ignored).
    bool _generic_scoring_blocked(std::initializer_list<const Player*> players,
                                  int kill_type) const;
    /// The reloading-kill, defend and distraction events; what the killer received.
    std::int64_t _award_teamplay_kill_events(const PlayerPtr& killer, const PlayerPtr& victim);
    /// Pays or charges one player while it still owns its id; false when nothing was paid.
    bool _add_generic_score(const PlayerPtr& player, std::int64_t amount, int reason);
    /// Whether the roster's entry for the player's id is this very player.
    bool _owns_slot(const Player* player) const;

    // --- announcements (top-screen lane, reliable) ----------------------------------------
    /// Free text to everyone in the game scene; a refused text raises.
    asio::awaitable<void> broadcast_message(std::string_view message);
    /// A localised message to everyone in the game scene; a refused message raises.
    asio::awaitable<void> broadcast_localised_message(std::string_view string_id,
                                                      std::vector<std::string> parameters = {},
                                                      bool localise_parameters = false,
                                                      bool override_previous = false);
    /// A localised message to one connection; a refused message raises.
    void send_localised_message_to(Connection& connection, std::string_view string_id,
                                   const std::vector<std::string>& parameters = {},
                                   bool localise_parameters = false,
                                   bool override_previous = false);
    /// A localised message to everyone in the game scene; a refused one is logged and dropped.
    /// Every announcement of the round clock and the round end goes through here.
    virtual void announce_localised(std::string_view string_id,
                                    const std::vector<std::string>& parameters = {},
                                    bool localise_parameters = false,
                                    bool override_previous = false);
    /// The same message to every settled player of `team` but `exclude`; refusals dropped.
    void announce_localised_to_team(int team, std::string_view string_id,
                                    const std::vector<std::string>& parameters = {},
                                    const Player* exclude = nullptr,
                                    bool localise_parameters = false,
                                    bool override_previous = false);
    /// To one settled player; refusals dropped.
    void announce_localised_to_player(Player& player, std::string_view string_id,
                                      const std::vector<std::string>& parameters = {},
                                      bool localise_parameters = false,
                                      bool override_previous = false);
    /// The string id of the mode's start line for this player, or none.
    virtual std::optional<std::string> start_cue_for(const Player* player) const;
    /// Sends the start cue to one client (player: the connection's); true when sent.
    bool send_start_cue_to(Connection& connection, Player* player = nullptr);
    /// Sends the start cue to every human in the game scene.
    void broadcast_start_cue();

    KelvarnServer& server;
    // Unique for the whole run: tells this mode object from a later one (an address could be
    // reused by the allocator).
    const std::uint64_t instance_key = next_mode_instance_key();

    // Class attributes.
    std::string name = "Base Mode";
    std::string description;  // one line about the mode; empty where none is given
    std::string mode_code;    // empty: none declared
    std::string death_representation = "grave";
    std::int64_t score_limit = 10;
    double time_limit = 0.0;  // seconds; 0: no clock
    bool generic_scoring_enabled = true;
    // Whether the carrier of a burdensome objective may shoot.
    bool shoot_with_intel = false;
    bool escape_watch_enabled = true;
    // False keeps the round clock from opening the next-map vote (a sub-round that is not a
    // map's last).
    bool round_clock_opens_map_vote = true;
    bool smart_spawns = true;
    bool GENERIC_TEAMPLAY_AWARDS = false;
    std::set<int> SELF_INFLICTED_WORLD_KILL_TYPES{retail::FALL_KILL};
    std::set<int> OBJECTIVE_KILL_TYPES{retail::AIRSTRIKE_KILL, retail::BOMB_KILL};

    // Instance state.
    bool started = false;
    bool ended = false;
    bool retiring = false;
    // A mode that sets this earns nobody team-grief points.
    bool grief_exempt = false;
    std::optional<int> winner;
    double start_time = 0.0;  // wall-clock seconds
    double elapsed_time = 0.0;
    // Passed table thresholds and final-count seconds, in one set.
    std::set<double> _countdown_fired;
    double _countdown_last_remaining = std::numeric_limits<double>::infinity();
    std::optional<std::int64_t> _timeout_events_remaining;
    bool _timeout_music_played = false;
    bool _end_sequence_running = false;

    /// Whether an end-of-round task is running now.
    bool end_task_running() const;

  protected:
    // The end-of-round task body; a cancellation ends it by raising operation_aborted.
    virtual asio::awaitable<void> _end_sequence(std::optional<int> winner);
    // Restarts in place after a failed end sequence, when nothing else owns the round.
    asio::awaitable<void> _recover_failed_end_sequence();
    asio::awaitable<std::exception_ptr> _try_restart_round();

  private:
    struct EndTask;
    static asio::awaitable<void> _run_end_task(BaseMode* mode, std::shared_ptr<EndTask> task,
                                               std::optional<int> winner);

    std::shared_ptr<EndTask> _end_task;
};

/// True only on a Map Creator runtime whose mode reports its voxel capacity reached; block,
/// line, prefab and snowblower packets are dropped while it holds.
bool ugc_capacity_full(const KelvarnServer& server);

/// True only on a Map Creator runtime for a player who is not the editor owner: such a player
/// watches, and every terrain or project change it asks for is dropped.
bool ugc_watcher(const KelvarnServer& server, const Player& player);

}  // namespace kelvarn

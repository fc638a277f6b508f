#pragma once

// The two ways a match changes under connected clients: a same-map round restart that keeps
// every client's game scene, and a rollover to another map or mode that keeps each settled
// client's ENet peer and streams the new scene into it through the join loader. A new map is
// loaded beside the live world on a worker thread first, so a bad name or a broken file never
// touches the running match; the commit is serialised by one lock and puts the old world and
// mode back when anything fails.
//
// Thread rules: everything runs on the event-loop thread, except _load_world_candidate, which
// runs on a worker and touches only its own configuration copy and the world it builds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "server/base/server_config.h"

namespace kelvarn {

class BaseMode;
class Connection;
class KelvarnServer;
namespace modes {
struct ModeClass;
}
namespace world {
class WorldManager;
}

// The answer of every operation; `message` is the reply for the admin who asked.
struct TransitionResult {
    bool ok = false;
    std::string message;
    // Some or all clients were disconnected by the transition and must reconnect.
    bool reconnect_required = false;
};

// Whoever asked for a scheduled change; a failure reaches it as a private line.
struct TransitionRequester {
    // Tells the requester one line; empty: the requester cannot be told anything.
    std::function<void(const std::string& line)> tell;

    /// A requester reached through its connection as a system chat line, held weakly: a
    /// departed one hears nothing.
    static TransitionRequester for_connection(const std::shared_ptr<Connection>& connection);
    /// The operator console: the line is printed as a console reply.
    static TransitionRequester for_console();
};

// A map that cannot become the candidate; the message is the admin's reply.
class MapCandidateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A world loaded beside the live one. The world manager points at `config`, so both move
// together and the configuration lives as long as the world.
struct WorldCandidate {
    std::unique_ptr<ServerConfig> config;
    std::unique_ptr<world::WorldManager> world;

    WorldCandidate();
    WorldCandidate(WorldCandidate&&) noexcept;
    WorldCandidate& operator=(WorldCandidate&&) noexcept;
    ~WorldCandidate();
};

class MatchTransitionService {
  public:
    static constexpr double MAX_TRANSITION_GRACE_SECONDS = 5.0;
    static constexpr double MAX_END_SCREEN_SECONDS = 120.0;
    // How long a world a rollover replaced is kept: a join begun on it may still read it when
    // its wait for the client's map validation ends.
    static constexpr std::chrono::seconds RETIRED_WORLD_HOLD{10};

    /// Binds the server; starts nothing.
    explicit MatchTransitionService(KelvarnServer& server);
    MatchTransitionService(const MatchTransitionService&) = delete;
    MatchTransitionService& operator=(const MatchTransitionService&) = delete;
    ~MatchTransitionService();

    // --- operations -----------------------------------------------------------------------
    /// Answers at once; a usable name other than the current map schedules change_map as the
    /// retained request task, whose failure reaches `requester` privately.
    TransitionResult request_map_change(std::string_view map_name,
                                        std::optional<TransitionRequester> requester = {});
    /// Answers at once; a known mode other than the current one schedules change_mode.
    TransitionResult request_mode_change(std::string_view mode_name,
                                         std::optional<TransitionRequester> requester = {});
    /// Restarts the round on the same map, keeping every client's scene.
    asio::awaitable<TransitionResult> restart_round();
    /// During the server's stop: waits, at most a few seconds, for a running change to end.
    /// A change run by a mode's end sequence belongs to no task set the stop awaits, and its
    /// frame would otherwise outlive the server.
    asio::awaitable<void> settle_for_stop();
    /// Loads the map beside the live world and rolls the session over to it with the current
    /// mode.
    asio::awaitable<TransitionResult> change_map(std::string map_name);
    /// change_map with the statistics screen held for the dwell once the map has loaded.
    asio::awaitable<TransitionResult> change_map_after_end_screen(
        std::string map_name, double end_screen_seconds,
        std::optional<int> headline_message_id = std::nullopt);
    /// Loads the current map again and rolls the session over to the new mode.
    asio::awaitable<TransitionResult> change_mode(std::string mode_name);
    /// Whether a restart or rollover runs, a change prepares, or the retained request task has
    /// not finished. With `allow_current_request` the retained task does not count when
    /// `asking` is its cancellation slot (a coroutine's `this_coro::cancellation_state` slot).
    bool _transition_busy(bool allow_current_request = false,
                          asio::cancellation_slot asking = {}) const;

    // --- helpers --------------------------------------------------------------------------
    /// The trimmed name without a ".vxl" suffix (any case); empty for an empty name, one with
    /// a directory part, "." or "..", or one that map_name_problem refuses.
    static std::string _normalize_map_name(std::string_view name);
    /// Whether `name` is the configured map, compared with Unicode case folding.
    bool _is_current_map(std::string_view name) const;
    /// The registry code of a mode name or alias; none for a name it does not hold.
    static std::optional<std::string> _canonical_mode(std::string_view name);
    /// Whether the configured mode, canonicalised when known, is `code`.
    bool _is_current_mode(std::string_view code) const;
    /// The registered class of `code`, or null.
    static const modes::ModeClass* _resolve_mode_class(std::string_view code);
    /// The error a construction of mode `code` from the live settings throws, or none when it
    /// builds (or the class is unknown: the rollover answers that). The trial instance only
    /// reads the configuration and is dropped at once.
    std::optional<std::string> _mode_construction_error(std::string_view code);
    /// Builds and loads the candidate world from `config` (a copy of the live one made on the
    /// loop) with `map` and `mode` as its defaults. Worker thread. MapCandidateError for a
    /// path outside the maps folder, a missing file or a failed load. With `generated_if_missing`
    /// a missing file gives the generated flat map, as at start.
    static WorldCandidate _load_world_candidate(ServerConfig config, const std::string& map,
                                                const std::string& mode,
                                                bool generated_if_missing = false);
    /// Tells `message` to the requester when it can be told.
    static void _send_private_notice(const std::optional<TransitionRequester>& requester,
                                     const std::string& message);

    KelvarnServer& server;
    // A restart or rollover holds the lock.
    bool in_progress = false;
    // A map or mode change is preparing (candidate load, end-screen dwell, rollover).
    bool _preparing_map = false;

  private:
    struct LockState;
    struct RequestTask;
    // Releases the lock when it goes.
    class LockHold {
      public:
        explicit LockHold(std::shared_ptr<LockState> state) : state_(std::move(state)) {}
        LockHold(LockHold&&) = default;
        LockHold& operator=(LockHold&&) = delete;
        ~LockHold();

      private:
        std::shared_ptr<LockState> state_;
    };

    asio::awaitable<LockHold> _acquire_lock();
    void _schedule(std::string label, asio::awaitable<TransitionResult> operation,
                   std::optional<TransitionRequester> requester);
    asio::awaitable<void> _run_request(std::shared_ptr<RequestTask> task,
                                       asio::awaitable<TransitionResult> operation,
                                       std::optional<TransitionRequester> requester);
    asio::awaitable<bool> _busy_for_caller();
    asio::awaitable<WorldCandidate> _load_candidate_off_loop(const std::string& map,
                                                             const std::string& mode,
                                                             bool generated_if_missing);
    // The loaded candidate, or the reply when it cannot load; an unexpected failure is logged
    // as a preflight failure for `subject` and answered with `failed_message`.
    asio::awaitable<std::variant<WorldCandidate, TransitionResult>> _prepare_candidate(
        const std::string& map, const std::string& mode, const std::string& subject,
        const std::string& failed_message, bool generated_if_missing = false);
    asio::awaitable<TransitionResult> _change_map(std::string map_name,
                                                  std::optional<double> end_screen_seconds,
                                                  std::optional<int> headline_message_id);
    void _show_end_screen(double dwell, std::optional<int> headline_message_id);
    // What a rollover keeps of the scene it replaces, for the rollback.
    struct _RolloverScene {
        std::vector<std::shared_ptr<Connection>> snapshot;
        std::vector<std::shared_ptr<Connection>> carried;
        std::vector<std::shared_ptr<Connection>> loading;
        std::vector<std::shared_ptr<Connection>> pre_game;
        BaseMode* old_mode = nullptr;
        std::string old_map;
        std::string old_mode_code;
        std::optional<RgbColor> old_fog;
        std::unique_ptr<world::WorldManager> old_world;
        std::unique_ptr<BaseMode> old_mode_owner;
        bool world_installed = false;
        bool mode_installed = false;
    };
    asio::awaitable<TransitionResult> _rollover(std::string map, std::string mode,
                                                WorldCandidate candidate);
    _RolloverScene _rollover_scene();
    asio::awaitable<void> _retire_old_scene(_RolloverScene& scene, const std::string& map,
                                            const std::string& upper);
    void _install_new_world(_RolloverScene& scene, const std::string& map, const std::string& mode,
                            WorldCandidate& candidate);
    asio::awaitable<void> _start_new_mode(_RolloverScene& scene,
                                          const modes::ModeClass& mode_class);
    std::unique_ptr<BaseMode> _restore_old_scene(_RolloverScene& scene, const std::string& map,
                                                 const std::string& mode,
                                                 const std::exception_ptr& failure);
    asio::awaitable<void> _reload_carried(const std::vector<std::shared_ptr<Connection>>& carried,
                                          std::vector<std::shared_ptr<Connection>>& failed);
    asio::awaitable<void> _revive_rolled_back_mode(BaseMode* failed, BaseMode* old);
    asio::awaitable<void> _drain_leave_events(BaseMode& mode);
    asio::awaitable<void> _detach_transition_player(Connection& connection, BaseMode* old_mode);
    static asio::awaitable<void> _cancel_mode_end(BaseMode& mode);
    static void _begin_mode_retirement(BaseMode& mode, bool end_round);
    static bool _carries_over_scene(const Connection& connection);
    void _discard_old_timeline_work();
    void _reset_vote_state();
    void _flush_host();
    void _retire_world(std::unique_ptr<world::WorldManager> world);

    std::shared_ptr<LockState> _lock;
    std::shared_ptr<RequestTask> _request_task;
    std::vector<std::unique_ptr<world::WorldManager>> _retired_worlds;
    asio::steady_timer _retire_timer;
    // Expires with the service; the retire timer's handler checks it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace kelvarn

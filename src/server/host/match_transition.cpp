#include "server/host/match_transition.h"

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/base/async_tools.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/builders/initial_info_builder.h"
#include "server/data/weapons.h"
#include "server/host/control_channel.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/players/player.h"
#include "server/plugins/plugin_manager.h"
#include "server/presentation/announcements.h"
#include "server/presentation/audio.h"
#include "server/presentation/hud_packets.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "server/session/map_stream.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.match_transition");
    return logger;
}

constexpr const char* BUSY = "Another match transition is already in progress";
constexpr const char* INVALID_MAP = "Invalid or empty map name";
// Scene reloads a map change starts per tick: each sends its client the whole handshake and
// roster, and starting every carried client's at once held one turn for milliseconds.
constexpr std::size_t SCENE_RELOADS_PER_TICK = 8;

// One worker for candidate loads: a rollover is serialised anyway, and a second load at once
// would only compete with the first for the machine.
asio::thread_pool& candidate_worker() {
    static asio::thread_pool pool(1);
    return pool;
}

// A retired map's columns are freed a slice of column blocks at a time, with a pause between
// slices. Each column frees its own colours, and the loop gathers the allocator's free lists
// at its next larger allocation: a whole map freed at once held that allocation for 3 ms, a
// slice this size costs it a fraction of a millisecond.
constexpr std::size_t RETIRED_BLOCKS_PER_SLICE = 32;
constexpr auto RETIRED_SLICE_PAUSE = std::chrono::milliseconds(16);

struct RetiredRelease {
    explicit RetiredRelease(std::vector<std::unique_ptr<world::WorldManager>> retired)
        : timer(candidate_worker()), worlds(std::move(retired)) {}
    asio::steady_timer timer;
    std::vector<std::unique_ptr<world::WorldManager>> worlds;
};

// Runs on the candidate worker; the job ends, and frees what is left, with its last slice.
void release_retired_slice(const std::shared_ptr<RetiredRelease>& job) {
    for (const auto& world : job->worlds) {
        if (world->release_map_blocks(RETIRED_BLOCKS_PER_SLICE)) continue;
        job->timer.expires_after(RETIRED_SLICE_PAUSE);
        job->timer.async_wait([job](std::error_code) { release_retired_slice(job); });
        return;
    }
    job->worlds.clear();
}

// `value` within [low, high]; NaN counts as `low`.
double clamped(double value, double low, double high) {
    if (std::isnan(value)) return low;
    return std::clamp(value, low, high);
}

// Lowers a state flag however the scope ends.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

bool ends_with_vxl(std::string_view name) {
    return name.size() >= 4 && text::to_lower(name.substr(name.size() - 4)) == ".vxl";
}

// The mode as configured: trimmed, lower-cased, and the registry code when it knows the name.
std::string configured_mode(const ServerConfig& config) {
    const std::string mode = text::to_lower(text::strip(config.default_mode));
    return modes::canonical_mode_code(mode).value_or(mode);
}

}  // namespace

// --- small records ----------------------------------------------------------------------------

TransitionRequester TransitionRequester::for_connection(
    const std::shared_ptr<Connection>& connection) {
    TransitionRequester requester;
    requester.tell = [weak = std::weak_ptr<Connection>(connection)](const std::string& message) {
        auto target = weak.lock();
        if (!target) return;
        packets::ChatMessage line;
        line.player_id = packets::SERVER_PLAYER_ID;
        line.chat_type = packets::CHAT_SYSTEM;
        line.value = message;
        target->send(line.generate(), true);
    };
    return requester;
}

TransitionRequester TransitionRequester::for_console() {
    TransitionRequester requester;
    requester.tell = [](const std::string& message) {
        log_console_reply(LogLevel::WARNING, message);
    };
    return requester;
}

WorldCandidate::WorldCandidate() = default;
WorldCandidate::WorldCandidate(WorldCandidate&&) noexcept = default;
WorldCandidate& WorldCandidate::operator=(WorldCandidate&&) noexcept = default;
// The world goes first: it points at the configuration.
WorldCandidate::~WorldCandidate() {
    world.reset();
}

struct MatchTransitionService::LockState {
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        bool granted = false;
    };
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

// The retained request task; `self` is its cancellation slot, which names it to the busy test.
struct MatchTransitionService::RequestTask {
    asio::cancellation_slot self;
    bool done = false;
};

MatchTransitionService::LockHold::~LockHold() {
    if (!state_) return;
    if (state_->waiters.empty()) {
        state_->held = false;
        return;
    }
    // The lock passes straight to the oldest waiter, so nobody overtakes it.
    auto next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
}

MatchTransitionService::MatchTransitionService(KelvarnServer& server_)
    : server(server_), _lock(std::make_shared<LockState>()), _retire_timer(server_.executor) {}

MatchTransitionService::~MatchTransitionService() = default;

asio::awaitable<MatchTransitionService::LockHold> MatchTransitionService::_acquire_lock() {
    auto state = _lock;
    if (!state->held) {
        state->held = true;
        co_return LockHold(state);
    }
    auto waiter = std::make_shared<LockState::Waiter>(server.executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    state->waiters.push_back(waiter);
    std::exception_ptr failure;
    try {
        while (!waiter->granted) co_await waiter->timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
        if (!waiter->granted) failure = std::current_exception();
    }
    if (failure) {
        std::erase(state->waiters, waiter);
        std::rethrow_exception(failure);
    }
    co_return LockHold(state);
}

// --- helpers ----------------------------------------------------------------------------------

std::string MatchTransitionService::_normalize_map_name(std::string_view name) {
    std::string value(text::strip(name));
    if (value.empty()) return value;
    // Only a bare file name is a map name; map_name_problem refuses separators and "..".
    if (value == ".") return {};
    if (ends_with_vxl(value)) value.resize(value.size() - 4);
    if (world::map_name_problem(value)) return {};
    return value;
}

bool MatchTransitionService::_is_current_map(std::string_view name) const {
    return utf8::case_folded(_normalize_map_name(server.config.default_map)) ==
           utf8::case_folded(name);
}

std::optional<std::string> MatchTransitionService::_canonical_mode(std::string_view name) {
    return modes::canonical_mode_code(name);
}

bool MatchTransitionService::_is_current_mode(std::string_view code) const {
    return configured_mode(server.config) == code;
}

const modes::ModeClass* MatchTransitionService::_resolve_mode_class(std::string_view code) {
    return modes::get_mode_class(code);
}

std::optional<std::string> MatchTransitionService::_mode_construction_error(std::string_view code) {
    const modes::ModeClass* mode_class = _resolve_mode_class(code);
    if (mode_class == nullptr || mode_class->create == nullptr) return std::nullopt;
    try {
        mode_class->create(server);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

bool MatchTransitionService::_carries_over_scene(const Connection& connection) {
    return connection.in_game || (connection.map_sent && connection.state_sent);
}

void MatchTransitionService::_send_private_notice(
    const std::optional<TransitionRequester>& requester, const std::string& message) {
    if (requester && requester->tell) requester->tell(message);
}

bool MatchTransitionService::_transition_busy(bool allow_current_request,
                                              asio::cancellation_slot asking) const {
    if (in_progress || _preparing_map) return true;
    if (!_request_task || _request_task->done) return false;
    const bool asker_is_request = asking.is_connected() && asking == _request_task->self;
    return !(allow_current_request && asker_is_request);
}

asio::awaitable<bool> MatchTransitionService::_busy_for_caller() {
    const auto own = (co_await asio::this_coro::cancellation_state).slot();
    co_return _transition_busy(true, own);
}

void MatchTransitionService::_discard_old_timeline_work() {
    server._discard_ingame_packets();
    server._mode_events.clear();
}

void MatchTransitionService::_reset_vote_state() {
    VoteManager* votes = server.vote_manager.get();
    if (votes == nullptr) return;
    votes->cancel();
    votes->consume_next_map();
    votes->clear_match_kicks();
}

void MatchTransitionService::_flush_host() {
    if (server.host != nullptr) enet_host_flush(server.host);
}

void MatchTransitionService::_retire_world(std::unique_ptr<world::WorldManager> world) {
    if (!world) return;
    _retired_worlds.push_back(std::move(world));
    // Every retired world is kept at least the hold from its retirement on.
    _retire_timer.expires_after(RETIRED_WORLD_HOLD);
    _retire_timer.async_wait([this, alive = std::weak_ptr<bool>(_alive)](std::error_code error) {
        if (error || alive.expired()) return;
        // Freeing a map's columns held the loop for over 10 ms. Nothing refers to a world past
        // its hold, so the candidate worker frees it, in slices.
        std::vector<std::unique_ptr<world::WorldManager>> expired;
        expired.swap(_retired_worlds);
        auto job = std::make_shared<RetiredRelease>(std::move(expired));
        asio::post(candidate_worker(), [job = std::move(job)] { release_retired_slice(job); });
    });
}

asio::awaitable<void> MatchTransitionService::_cancel_mode_end(BaseMode& mode) {
    co_await mode.cancel_end_sequence();
}

void MatchTransitionService::_begin_mode_retirement(BaseMode& mode, bool end_round) {
    mode.begin_retirement(end_round);
}

asio::awaitable<void> MatchTransitionService::_drain_leave_events(BaseMode& mode) {
    // The network pump runs leave hooks at once, so the queue normally holds none; any that
    // is queued still reaches the mode before it is replaced.
    if (server._mode_events.empty()) co_return;
    std::vector<ModeEvent> leaves;
    std::deque<ModeEvent> kept;
    for (auto& event : server._mode_events) {
        if (mode_hook_name(event.hook) == "on_player_leave")
            leaves.push_back(std::move(event));
        else
            kept.push_back(std::move(event));
    }
    server._mode_events = std::move(kept);
    for (auto& event : leaves) {
        std::exception_ptr failure;
        try {
            co_await mode.on_player_leave(event.first);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log().exception(failure, "queued on_player_leave failed during transition");
            continue;  // a failing mode hook skips the plugins for that entry
        }
        try {
            if (server.plugin_manager) {
                plugins::PluginEvent leave;
                leave.player = event.first;
                server.plugin_manager->call_event("on_player_leave", leave);
            }
        } catch (...) {
            log().exception(std::current_exception(),
                            "queued on_player_leave failed during transition");
        }
    }
}

asio::awaitable<void> MatchTransitionService::_detach_transition_player(Connection& connection,
                                                                        BaseMode* old_mode) {
    const PlayerPtr player = connection.player;
    if (!player) co_return;
    // The mode releases what the player held (VIP, intel, bomb, diamond).
    if (old_mode != nullptr) co_await old_mode->on_player_leave(player);
    server.round_lifecycle.forget_player(player);
    if (weapons::is_playable_team(player->team)) {
        if (Team* side = server.team(player->team)) side->remove_player(player.get());
    }
    if (server.players.get(player->id) == player) server.players.remove(player->id);
    if (player->connection == &connection) player->connection = nullptr;
    connection.player = nullptr;
}

// --- request operations -------------------------------------------------------------------------

TransitionResult MatchTransitionService::request_map_change(
    std::string_view map_name, std::optional<TransitionRequester> requester) {
    if (_transition_busy()) return {false, BUSY};
    const std::string map = _normalize_map_name(map_name);
    if (map.empty()) return {false, INVALID_MAP};
    if (_is_current_map(map)) return {true, "Map " + map + " is already loaded"};
    _schedule("match transition map " + map, change_map(map), std::move(requester));
    return {true, "Preparing map " + map};
}

TransitionResult MatchTransitionService::request_mode_change(
    std::string_view mode_name, std::optional<TransitionRequester> requester) {
    if (_transition_busy()) return {false, BUSY};
    const std::string requested = text::to_lower(text::strip(mode_name));
    const auto code = _canonical_mode(requested);
    if (!code) return {false, "Unknown mode: " + requested};
    const std::string upper = text::to_upper(*code);
    if (_is_current_mode(*code)) return {true, "Mode " + upper + " is already active"};
    // A setting the new mode refuses is told now, before any client is moved.
    if (auto error = _mode_construction_error(*code)) return {false, std::move(*error)};
    _schedule("match transition mode " + *code, change_mode(*code), std::move(requester));
    return {true, "Preparing mode " + upper};
}

void MatchTransitionService::_schedule(std::string label,
                                       asio::awaitable<TransitionResult> operation,
                                       std::optional<TransitionRequester> requester) {
    auto task = std::make_shared<RequestTask>();
    _request_task = task;
    // In the server's connection tasks, so that stop cancels and awaits it.
    server._connection_tasks.spawn(
        label, _run_request(task, std::move(operation), std::move(requester)),
        [label](std::exception_ptr error) { log().exception(error, "%s failed", label); });
}

asio::awaitable<void> MatchTransitionService::_run_request(
    std::shared_ptr<RequestTask> task, asio::awaitable<TransitionResult> operation,
    std::optional<TransitionRequester> requester) {
    task->self = (co_await asio::this_coro::cancellation_state).slot();
    struct Finish {
        MatchTransitionService& service;
        const std::shared_ptr<RequestTask>& task;
        ~Finish() {
            task->done = true;
            if (service._request_task == task) service._request_task.reset();
        }
    } finish{*this, task};
    const TransitionResult result = co_await std::move(operation);
    // Everyone sees the loading notice of a success; only a failure needs telling.
    if (!result.ok) _send_private_notice(requester, result.message);
}

asio::awaitable<void> MatchTransitionService::settle_for_stop() {
    constexpr int MOST_MS = 5000;
    asio::steady_timer timer(server.executor);
    for (int waited = 0; (in_progress || _preparing_map) && waited < MOST_MS; ++waited) {
        // The scene reloads it starts meanwhile end like the others.
        co_await server._connection_tasks.cancel_all();
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// --- restart ------------------------------------------------------------------------------------

asio::awaitable<TransitionResult> MatchTransitionService::restart_round() {
    if (co_await _busy_for_caller()) co_return TransitionResult{false, BUSY};
    auto hold = co_await _acquire_lock();
    in_progress = true;
    const ClearOnExit clear{in_progress};
    std::exception_ptr failure;
    try {
        BaseMode* mode = server.mode.get();
        if (mode == nullptr) co_return TransitionResult{false, "No active game mode"};
        co_await _cancel_mode_end(*mode);
        _reset_vote_state();
        _begin_mode_retirement(*mode, false);
        co_await _drain_leave_events(*mode);
        _discard_old_timeline_work();
        co_await mode->_restart_round();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        log().exception(failure, "same-map round restart failed");
        co_return TransitionResult{false, "Match restart failed; see server log"};
    }
    co_return TransitionResult{true, "Match restarted"};
}

// --- map and mode changes
// -------------------------------------------------------------------------

asio::awaitable<TransitionResult> MatchTransitionService::change_map(std::string map_name) {
    co_return co_await _change_map(std::move(map_name), std::nullopt, std::nullopt);
}

asio::awaitable<TransitionResult> MatchTransitionService::change_map_after_end_screen(
    std::string map_name, double end_screen_seconds, std::optional<int> headline_message_id) {
    co_return co_await _change_map(std::move(map_name), end_screen_seconds, headline_message_id);
}

asio::awaitable<TransitionResult> MatchTransitionService::_change_map(
    std::string map_name, std::optional<double> end_screen_seconds,
    std::optional<int> headline_message_id) {
    if (co_await _busy_for_caller()) co_return TransitionResult{false, BUSY};
    const std::string map = _normalize_map_name(map_name);
    if (map.empty()) co_return TransitionResult{false, INVALID_MAP};
    if (_is_current_map(map)) co_return TransitionResult{true, "Map " + map + " is already loaded"};
    const std::string mode = configured_mode(server.config);

    _preparing_map = true;
    const ClearOnExit clear{_preparing_map};

    auto prepared = co_await _prepare_candidate(map, mode, map, "Failed to load map: " + map);
    if (auto* refused = std::get_if<TransitionResult>(&prepared)) co_return std::move(*refused);
    WorldCandidate candidate = std::move(std::get<WorldCandidate>(prepared));

    if (end_screen_seconds) {
        const double dwell = clamped(*end_screen_seconds, 0.0, MAX_END_SCREEN_SECONDS);
        _show_end_screen(dwell, headline_message_id);
        if (dwell > 0.0) co_await sleep_seconds(dwell);
    }
    co_return co_await _rollover(map, mode, std::move(candidate));
}

void MatchTransitionService::_show_end_screen(double dwell,
                                              std::optional<int> headline_message_id) {
    if (!builders::supports_game_stats_screen(server)) {
        log().info("Skipping ShowGameStats for %s: no stock level screenshot",
                   server.config.default_map);
        return;
    }
    server.broadcast(audio::al_error_flush_bytes());
    scoreboard::force_show_scores(server, false);
    scoreboard::show_game_stats(server);
    if (headline_message_id)
        scoreboard::send_show_text_message(server, *headline_message_id, dwell);
    _flush_host();
}

asio::awaitable<TransitionResult> MatchTransitionService::change_mode(std::string mode_name) {
    if (co_await _busy_for_caller()) co_return TransitionResult{false, BUSY};
    const std::string requested = text::to_lower(text::strip(mode_name));
    const auto code = _canonical_mode(requested);
    if (!code) co_return TransitionResult{false, "Unknown mode: " + requested};
    const std::string upper = text::to_upper(*code);
    if (_is_current_mode(*code))
        co_return TransitionResult{true, "Mode " + upper + " is already active"};
    const std::string map = _normalize_map_name(server.config.default_map);
    // A server started without its map file plays the generated map; a new mode keeps it.
    const bool generated = server.world_manager && server.world_manager->map_generated();

    _preparing_map = true;
    const ClearOnExit clear{_preparing_map};

    auto prepared = co_await _prepare_candidate(
        map, *code, "mode " + *code, "Failed to prepare current map for mode " + upper, generated);
    if (auto* refused = std::get_if<TransitionResult>(&prepared)) co_return std::move(*refused);
    co_return co_await _rollover(map, *code, std::move(std::get<WorldCandidate>(prepared)));
}

// --- candidate
// ------------------------------------------------------------------------------------

WorldCandidate MatchTransitionService::_load_world_candidate(ServerConfig config,
                                                             const std::string& map,
                                                             const std::string& mode,
                                                             bool generated_if_missing) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::absolute(config.maps_path.empty() ? fs::path("maps") : fs::path(config.maps_path));
    fs::path file = folder / map;
    if (!ends_with_vxl(map)) file += ".vxl";
    // Links count where they lead: a link inside the folder to a file outside is refused.
    std::error_code ec;
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec) throw MapCandidateError("Map not found: " + map);
    const fs::path real_file = fs::weakly_canonical(file, ec);
    if (ec) throw MapCandidateError("Map not found: " + map);
    const fs::path inside = real_file.lexically_relative(real_folder);
    if (inside.empty() || *inside.begin() == ".." || inside == ".")
        throw MapCandidateError("Map path must stay inside the configured maps directory");
    const bool missing = !fs::exists(real_file, ec);
    if (!(missing && generated_if_missing) && !fs::is_regular_file(real_file, ec))
        throw MapCandidateError("Map not found: " + map);

    WorldCandidate candidate;
    const std::string stem = file.stem().string();
    config.default_map = stem;
    config.default_mode = mode;
    candidate.config = std::make_unique<ServerConfig>(std::move(config));
    candidate.world = std::make_unique<world::WorldManager>(*candidate.config);
    // The sidecar is read for the mode being installed, so objectives follow the new mode.
    if (!candidate.world->load_map(stem)) throw MapCandidateError("Failed to load map: " + map);
    return candidate;
}

asio::awaitable<std::variant<WorldCandidate, TransitionResult>>
MatchTransitionService::_prepare_candidate(const std::string& map, const std::string& mode,
                                           const std::string& subject,
                                           const std::string& failed_message,
                                           bool generated_if_missing) {
    std::exception_ptr failure;
    try {
        co_return co_await _load_candidate_off_loop(map, mode, generated_if_missing);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const MapCandidateError& error) {
        co_return TransitionResult{false, error.what()};
    } catch (const std::filesystem::filesystem_error& error) {
        co_return TransitionResult{false, error.what()};
    } catch (const ValueError& error) {
        co_return TransitionResult{false, error.what()};
    } catch (...) {
        if (is_cancellation(failure)) throw;
        log().exception(failure, "unexpected map preflight failure for %s", subject);
    }
    co_return TransitionResult{false, failed_message};
}

asio::awaitable<WorldCandidate> MatchTransitionService::_load_candidate_off_loop(
    const std::string& map, const std::string& mode, bool generated_if_missing) {
    // The worker gets its own copy of the configuration, made here on the loop.
    // Started outside the co_await expression, so no temporary spans the suspension.
    auto load = run_off_loop<WorldCandidate>(
        candidate_worker(), server.executor,
        [config = server.config, map, mode, generated_if_missing]() mutable {
            return _load_world_candidate(std::move(config), map, mode, generated_if_missing);
        });
    co_return co_await std::move(load);
}

// --- rollover
// -------------------------------------------------------------------------------------

asio::awaitable<TransitionResult> MatchTransitionService::_rollover(std::string map,
                                                                    std::string mode,
                                                                    WorldCandidate candidate) {
    using ConnectionPtr = std::shared_ptr<Connection>;
    const modes::ModeClass* mode_class = _resolve_mode_class(mode);
    // A registered mode that this program does not build cannot be started either.
    if (mode_class == nullptr || mode_class->create == nullptr)
        co_return TransitionResult{false, "Unknown mode: " + mode};
    const std::string upper = text::to_upper(mode);

    auto hold = co_await _acquire_lock();
    in_progress = true;
    const ClearOnExit clear{in_progress};
    // The new world's stream builds while the old scene ends and the grace runs, so the
    // carried players find it ready when they ask for the map.
    if (server.map_stream && candidate.world) server.map_stream->prebuild(*candidate.world);

    _RolloverScene scene = _rollover_scene();

    TransitionResult result;
    std::exception_ptr failure;
    try {
        co_await _retire_old_scene(scene, map, upper);
        if (server.map_stream) co_await server.map_stream->wait_for_prebuild();
        std::vector<ConnectionPtr> failed = scene.loading;
        _install_new_world(scene, map, mode, candidate);
        co_await _start_new_mode(scene, *mode_class);
        co_await _reload_carried(scene.carried, failed);
        _flush_host();
        result = {true, "Session changed to " + map + " (" + upper + ")", !failed.empty()};
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        _retire_world(std::move(scene.old_world));
        // The old mode's own end task may be the caller of this rollover, so the mode must
        // outlive this frame; it goes once the loop is past it.
        if (scene.old_mode_owner) {
            asio::post(server.executor,
                       [retired = std::shared_ptr<BaseMode>(std::move(scene.old_mode_owner))] {});
        }
        co_return result;
    }
    std::unique_ptr<BaseMode> failed_mode = _restore_old_scene(scene, map, mode, failure);
    // A stop cancelled the rollover: the stop retires the mode itself.
    if (!server._stopping) {
        co_await _revive_rolled_back_mode(failed_mode.get(), server.mode.get());
        if (server.bots) {
            try {
                co_await server.bots->rebind_after_match_transition();
            } catch (...) {
                log().exception(std::current_exception(), "failed to rebind bots after rollback");
            }
        }
    }
    TransitionResult failed_result{
        false, "Session change failed safely; reconnect after checking server log",
        !scene.snapshot.empty()};
    if (failed_mode) {
        asio::post(server.executor,
                   [retired = std::shared_ptr<BaseMode>(std::move(failed_mode))] {});
    }
    co_return failed_result;
}

// Who is carried into the new scene (in the game or past the map download), who is still
// loading, and what the rollback needs of the old one.
MatchTransitionService::_RolloverScene MatchTransitionService::_rollover_scene() {
    using ConnectionPtr = std::shared_ptr<Connection>;
    const std::vector<ConnectionPtr> snapshot = server.connections.snapshot();
    std::vector<ConnectionPtr> carried;
    std::vector<ConnectionPtr> loading;
    std::vector<ConnectionPtr> pre_game;
    for (const auto& connection : snapshot) {
        if (_carries_over_scene(*connection)) {
            carried.push_back(connection);
            if (!connection->in_game) pre_game.push_back(connection);
        } else {
            loading.push_back(connection);
        }
    }
    _RolloverScene scene{snapshot,
                         std::move(carried),
                         std::move(loading),
                         std::move(pre_game),
                         server.mode.get(),
                         server.config.default_map,
                         server.config.default_mode,
                         server.fog_color_override};
    return scene;
}

// The old scene ends for everyone: the map-ended packets, the loading joiners dropped, the old
// mode's end and leave events, the players detached, then the grace pause.
asio::awaitable<void> MatchTransitionService::_retire_old_scene(_RolloverScene& scene,
                                                                const std::string& map,
                                                                const std::string& upper) {
    auto& [snapshot, carried, loading, pre_game, old_mode, old_map, old_mode_code, old_fog,
           old_world, old_mode_owner, world_installed, mode_installed] = scene;
    announcements::broadcast_overlay(server, "Loading " + map + " (" + upper + ")...");
    _reset_vote_state();
    for (const auto& connection : carried) connection->arm_scene_transition();

    const auto flush = audio::al_error_flush_bytes();
    const auto ended = packets::MapEnded{}.generate();
    server.broadcast(flush);
    server.broadcast(ended);
    for (const auto& connection : pre_game) {
        connection->send(flush, true);
        connection->send(ended, true);
    }
    _flush_host();

    for (const auto& connection : snapshot) connection->in_game = false;
    // Their own handshake would interleave with the replacement one.
    for (const auto& connection : loading) connection->disconnect(DISCONNECT_MATCH_ENDED);
    if (old_mode != nullptr) {
        co_await _cancel_mode_end(*old_mode);
        _begin_mode_retirement(*old_mode, true);
    }
    // The leave events queued meanwhile see a roster without the old bots.
    if (server.bots) co_await server.bots->prepare_for_game_transition();
    if (old_mode != nullptr) co_await _drain_leave_events(*old_mode);
    // No PlayerLeft: every human is gated and gets a whole roster in the new handshake.
    for (const auto& connection : snapshot)
        co_await _detach_transition_player(*connection, old_mode);
    if (old_mode != nullptr) co_await old_mode->deactivate();
    _reset_vote_state();
    _discard_old_timeline_work();

    const double grace =
        clamped(server.config.transition_grace_seconds, 0.0, MAX_TRANSITION_GRACE_SECONDS);
    if (grace > 0.0) co_await sleep_seconds(grace);
}

// The round runtime and journals are reset and the candidate world and its configuration take
// the live one's place.
void MatchTransitionService::_install_new_world(_RolloverScene& scene, const std::string& map,
                                                const std::string& mode,
                                                WorldCandidate& candidate) {
    auto& [snapshot, carried, loading, pre_game, old_mode, old_map, old_mode_code, old_fog,
           old_world, old_mode_owner, world_installed, mode_installed] = scene;
    server.reset_round_runtime();
    if (server.terrain_repair) server.terrain_repair->reset();
    server._reset_map_mutation_journals();
    hud::reset_state(server);

    if (VoteManager* votes = server.vote_manager.get()) votes->note_map_played(old_map);
    server.config.default_map = map;
    server.config.default_mode = mode;
    candidate.config->default_map = map;
    candidate.config->default_mode = mode;
    // The live configuration object stays where every service holds it; it takes the
    // candidate's values and the candidate world is pointed at it.
    server.config = *candidate.config;
    candidate.world->set_config(server.config);
    old_world = std::move(server.world_manager);
    server.world_manager = std::move(candidate.world);
    world_installed = true;
    server._bind_world_mutation_journal();

    server.fog_color_override.reset();
    for (auto& [id, team] : server.teams) team.reset();
}

// The new mode replaces the old and starts; the bots rebind to it.
asio::awaitable<void> MatchTransitionService::_start_new_mode(_RolloverScene& scene,
                                                              const modes::ModeClass& mode_class) {
    auto& [snapshot, carried, loading, pre_game, old_mode, old_map, old_mode_code, old_fog,
           old_world, old_mode_owner, world_installed, mode_installed] = scene;
    // Built before the old mode leaves its place: a mode whose settings fail its
    // construction leaves the old one installed for the rollback.
    std::unique_ptr<BaseMode> created = mode_class.create(server);
    old_mode_owner = std::move(server.mode);
    server.mode = std::move(created);
    mode_installed = true;
    co_await server.mode->on_mode_start();
    if (server.bots) co_await server.bots->rebind_after_match_transition();
}

// A failed change restores the old world, mode and settings and drops every client with the
// data-error reason; the failed mode is returned for retiring. Nothing here awaits, so it runs
// whole even when a stop cancelled the change.
std::unique_ptr<BaseMode> MatchTransitionService::_restore_old_scene(
    _RolloverScene& scene, const std::string& map, const std::string& mode,
    const std::exception_ptr& failure) {
    auto& [snapshot, carried, loading, pre_game, old_mode, old_map, old_mode_code, old_fog,
           old_world, old_mode_owner, world_installed, mode_installed] = scene;
    log().exception(failure, "session rollover failed for map=%s mode=%s", map, mode);
    server.config.default_map = old_map;
    server.config.default_mode = old_mode_code;
    if (world_installed) {
        auto aborted_world = std::move(server.world_manager);
        server.world_manager = std::move(old_world);
        server.world_manager->set_config(server.config);
        server._bind_world_mutation_journal();
        _retire_world(std::move(aborted_world));
    }
    server.fog_color_override = old_fog;
    std::unique_ptr<BaseMode> failed_mode;
    if (mode_installed) {
        failed_mode = std::move(server.mode);
        server.mode = std::move(old_mode_owner);
    }
    for (const auto& connection : snapshot) {
        connection->in_game = false;
        try {
            connection->disconnect(retail::DISCONNECT::ERROR_DATA);
        } catch (const std::exception& error) {
            log().debug("failed to retire transition client: %s", error.what());
        }
    }
    return failed_mode;
}

asio::awaitable<void> MatchTransitionService::_reload_carried(
    const std::vector<std::shared_ptr<Connection>>& carried,
    std::vector<std::shared_ptr<Connection>>& failed) {
    struct Gather {
        explicit Gather(asio::any_io_executor executor) : timer(std::move(executor)) {}
        asio::steady_timer timer;
        std::size_t pending = 0;
    };
    struct Outcome {
        std::shared_ptr<Connection> connection;
        bool ok = false;
        bool departed = false;
        std::exception_ptr error;
    };
    auto gather = std::make_shared<Gather>(server.executor);
    gather->timer.expires_at(asio::steady_timer::time_point::max());
    auto outcomes = std::make_shared<std::vector<Outcome>>(carried.size());
    auto reload_one = [](std::shared_ptr<Gather> gather, std::shared_ptr<std::vector<Outcome>> all,
                         std::size_t index) -> asio::awaitable<void> {
        Outcome& outcome = (*all)[index];
        try {
            outcome.ok = co_await outcome.connection->reload_scene();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        if (--gather->pending == 0) gather->timer.cancel();
    };
    const auto departed = [&](const Connection& connection) {
        return connection.peer() == nullptr ||
               server.connections.get(connection.peer()).get() != &connection;
    };
    for (std::size_t i = 0; i < carried.size(); ++i) {
        Outcome& outcome = (*outcomes)[i];
        outcome.connection = carried[i];
        // A peer that left meanwhile would only claim a player slot nobody releases.
        if (departed(*outcome.connection)) {
            outcome.departed = true;
            continue;
        }
        ++gather->pending;
    }
    // A few a tick, in order; in the connection tasks, so that a stop also ends them. The
    // first few wait a tick too: the last bots of the new roster just joined in this stretch of
    // the loop, and their handshakes would only lengthen it.
    std::size_t started = 0;
    for (std::size_t i = 0; i < carried.size(); ++i) {
        Outcome& outcome = (*outcomes)[i];
        if (outcome.departed) continue;
        if (started % SCENE_RELOADS_PER_TICK == 0) co_await sleep_seconds(server.tick_interval);
        if (departed(*outcome.connection)) {  // it left while earlier ones started
            outcome.departed = true;
            --gather->pending;
            continue;
        }
        server._connection_tasks.spawn("scene reload", reload_one(gather, outcomes, i));
        ++started;
    }
    while (gather->pending > 0) {
        std::error_code ignored;
        co_await gather->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    for (const auto& outcome : *outcomes) {
        if (outcome.ok && !outcome.error) continue;
        // A peer that left during its reload (or that its ENet gave up) did not time out: its
        // own disconnect says why it went.
        if (outcome.departed || (!outcome.error && departed(*outcome.connection))) {
            failed.push_back(outcome.connection);
            continue;
        }
        failed.push_back(outcome.connection);
        const std::string& address = outcome.connection->address();
        if (outcome.error) {
            log().log_with_trace(LogLevel::WARNING, outcome.error, "scene reload failed for %s",
                                 address);
        } else {
            log().warning("scene reload timed out for %s; retiring incompatible peer", address);
        }
        outcome.connection->disconnect(DISCONNECT_MATCH_ENDED);
    }
}

asio::awaitable<void> MatchTransitionService::_revive_rolled_back_mode(BaseMode* failed,
                                                                       BaseMode* old) {
    if (failed != nullptr && failed != old) {
        std::exception_ptr error;
        try {
            co_await failed->deactivate();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) log().exception(error, "failed to retire the aborted mode");
    }
    _discard_old_timeline_work();
    if (old != nullptr) {
        std::exception_ptr error;
        try {
            for (auto& [id, team] : server.teams) team.reset();
            // Clears the retiring and ended marks and starts the clock again.
            co_await old->on_mode_start();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) log().exception(error, "failed to restart the restored mode");
    }
}

}  // namespace kelvarn

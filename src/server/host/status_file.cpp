/*
 * Collects a snapshot of the server's state, renders it as one line of JSON and keeps a status
 * file up to date with it. Each turn of publish_status_loop runs build_status, status_json and
 * write_status in that order, then sleeps on a timer. The lifecycle text, the start time and the
 * failing-write flag live in a shared StatusState, so they outlast a single turn. A failed write
 * comes back as a bool, while other standard exceptions are caught inside the loop, so that one
 * bad turn does not end the task.
 */
#include "server/host/status_file.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/base/atomic_file.h"
#include "server/base/logging.h"
#include "server/base/server_config.h"

namespace kelvarn {

// Fields with no source in the configuration, such as the player counts, mode_name and the velmora
// flags, keep their neutral defaults.
StatusSnapshot status_from_config(const ServerConfig& config) {
    StatusSnapshot snapshot;
    snapshot.name = config.server_name();
    snapshot.port = config.port;
    snapshot.map = config.default_map;
    snapshot.mode = config.default_mode;
    // Only whether a password exists is taken; its text never enters the snapshot.
    snapshot.password = !config.join_password.empty();
    snapshot.steam_p2p_enabled = config.steam_p2p_enabled;
    snapshot.steam_master_enabled = config.steam.enabled;
    return snapshot;
}

StatusSnapshot build_status(const StatusSource& source, std::string_view state,
                            std::optional<std::chrono::steady_clock::time_point> started_at) {
    // An empty std::function would throw when called, so it is tested first and replaced by a
    // default snapshot.
    StatusSnapshot snapshot = source ? source() : StatusSnapshot{};
    // The stamps come after the source has run, so anything it put in these four fields is
    // overwritten.
    snapshot.state = std::string(state);
    snapshot.pid = static_cast<std::int64_t>(::getpid());
    // Wall-clock time here, so that another process can compare it; uptime uses the steady clock,
    // which clock adjustments do not move.
    snapshot.updated_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    snapshot.uptime_seconds = 0.0;
    if (started_at) {
        const auto elapsed = std::chrono::steady_clock::now() - *started_at;
        // The clamp keeps uptime from going negative if `started_at` lies ahead of now.
        snapshot.uptime_seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    }
    return snapshot;
}

std::string status_json(const StatusSnapshot& snapshot) {
    using Json = nlohmann::ordered_json;
    Json players = Json::array();
    // Only the rows are cut, not the totals: with 70 listed players the array holds 64, while
    // "players" still reports humans + bots.
    const std::size_t count = std::min(snapshot.player_list.size(), MAX_STATUS_PLAYERS);
    for (std::size_t i = 0; i < count; ++i) {
        const StatusPlayer& player = snapshot.player_list[i];
        players.push_back({{"id", player.id},
                           {"name", player.name},
                           {"team", player.team},
                           {"bot", player.bot},
                           {"kills", player.kills}});
    }
    // The ordered type keeps the keys as listed. A brace list made up of pairs that start with a
    // string becomes an object, so the double braces around a lone pair matter: {"enabled", true}
    // by itself would be a two-item array.
    Json document = {
        {"schema", STATUS_SCHEMA},
        {"state", snapshot.state},
        {"pid", snapshot.pid},
        {"updated_at", snapshot.updated_at},
        {"uptime_seconds", snapshot.uptime_seconds},
        {"name", snapshot.name},
        {"port", snapshot.port},
        {"max_players", snapshot.max_players},
        {"players", snapshot.humans + snapshot.bots},
        {"humans", snapshot.humans},
        {"bots", snapshot.bots},
        {"map", snapshot.map},
        {"mode", snapshot.mode},
        {"mode_name", snapshot.mode_name},
        {"password", snapshot.password},
        {"steam_p2p",
         {{"enabled", snapshot.steam_p2p_enabled}, {"hosted", snapshot.steam_p2p_hosted}}},
        {"steam_master", {{"enabled", snapshot.steam_master_enabled}}},
        {"velmora",
         {{"enabled", snapshot.velmora_enabled}, {"registering", snapshot.velmora_registering}}},
        {"player_list", std::move(players)},
    };
    // Names come from players and map files: bytes that are not UTF-8 become U+FFFD instead of
    // failing the whole snapshot.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool write_status(const std::filesystem::path& path, std::string_view payload, std::string* error) {
    // Turns the exception into a return value; `error` is left untouched on success.
    try {
        replace_file_atomically(path, payload);
        return true;
    } catch (const std::exception& failure) {
        if (error != nullptr) *error = failure.what();
        return false;
    }
}

// The parameters are taken by value because they must live in the coroutine frame across each
// suspension.
asio::awaitable<void> publish_status_loop(StatusSource source, RunningProbe running,
                                          std::filesystem::path path,
                                          std::shared_ptr<StatusState> state) {
    // An earlier start time is kept, so running the loop again on the same state does not set
    // uptime back to zero.
    if (!state->loop_started) state->loop_started = std::chrono::steady_clock::now();
    std::error_code ignored;  // a folder that cannot be made shows up as failed writes
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(STATUS_INTERVAL_SECONDS));
    for (;;) {
        try {
            // Only "starting" is ever advanced here; another text set by a holder of the shared
            // state is published as it stands.
            if (state->state == "starting" && running && running()) state->state = "running";
            std::string error;
            const bool written = write_status(
                path, status_json(build_status(source, state->state, state->loop_started)), &error);
            // Logs on a change only: the results fail, fail, success give one warning and then one
            // info line.
            if (written && state->write_failing) {
                get_logger("server.status_file")
                    .info("Status file %s written again", path.string());
            } else if (!written && !state->write_failing) {
                get_logger("server.status_file")
                    .warning("Cannot write the status file (%s); retrying every %g s", error,
                             STATUS_INTERVAL_SECONDS);
            }
            // Skipped when building the snapshot throws, so the flag still describes the last
            // write that was tried.
            state->write_failing = !written;
        } catch (const std::exception& error) {
            get_logger("server.status_file")
                .log_with_trace(LogLevel::DEBUG, error, "Status snapshot failed");
        }
        // Counted from the end of the work, so slow writes stretch the period and turns never pile
        // up.
        timer.expires_after(interval);
        // The wait sits outside the try block: a cancelled timer throws here and ends the loop
        // instead of being logged as a failed snapshot.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace kelvarn

/*
 * Keeps a helper process running and in step with the server's state, with no locks: the tasks
 * share plain members and hand over control at their awaits. start() spawns a supervisor, which
 * stages, launches and watches one helper per run, and a publisher, which compares snapshots and
 * sends the differences. Two reader tasks per run turn the helper's output into calls of the line
 * handlers, which set the flags that the other tasks poll. close() raises closing_ before it ends
 * the helper, so the supervisor does not launch another one.
 */
#include "server/online/steam_master.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/async_tools.h"
#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/online/population.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.steam_master");
    return logger;
}

// A line longer than this is handled in pieces, so a helper cannot grow the buffer unbounded.
constexpr std::size_t MAX_HELPER_LINE = 65536;
// The step of the polling loops below; a flag or an exit is noticed up to this much late.
constexpr double EXIT_POLL_SECONDS = 0.05;

// Returns at least one field: an empty line gives one empty string, so callers may use front()
// unchecked. Empty fields are kept, which holds later positions fixed: "A\t\tB" gives "A", "" and
// "B".
std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

std::string strip_line_end(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    return utf8::sanitize(raw);
}

// Accepts digits alone: a sign, a space or an empty text gives nullopt, and so does a value above
// `maximum`. Twenty characters are enough for the largest 64-bit value; leading zeros count
// towards them.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t maximum) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the arithmetic cannot wrap. With maximum 4294967295 and
        // value 429496729, digit 5 passes (4294967290 / 10 = 429496729), while digit 6 is refused
        // (4294967289 / 10 = 429496728).
        if (value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned come first because a plain char above 0x7F may be negative, and
        // its sign bits would spill over the other bytes. "Man" becomes 0x4D616E and is written as
        // "TWFu".
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 0x3F];
    }
    // One byte left fills two characters, the second padded with zero bits: "M" gives "TQ==". Two
    // bytes left fill three: "Ma" gives "TWE=".
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += ALPHABET[(v >> 18) & 0x3F];
        out += ALPHABET[(v >> 12) & 0x3F];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[(v >> 18) & 0x3F];
        out += ALPHABET[(v >> 12) & 0x3F];
        out += ALPHABET[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

// steam_ is a copy, so later changes to the server's Steam settings are not seen here; the port
// and the server name are read through server_ at each use.
SteamMasterService::SteamMasterService(KelvarnServer& server)
    : server_(server),
      steam_(server.config.steam),
      tasks_(server.executor),
      readers_(server.executor) {}

// A destructor cannot await, so the orderly stop belongs to close(). This removes just the folder
// that is still recorded; close() resets the member, so it is not removed twice.
SteamMasterService::~SteamMasterService() {
    if (staging_folder) remove_staging_folder(*staging_folder);
}

// ready_ stays set for a while after the helper has died, until the supervisor clears it, hence
// the extra check of the process.
bool SteamMasterService::query_active() {
    return ready_ && process_ && process_->running();
}

SteamAdvertisement SteamMasterService::snapshot() const {
    SteamAdvertisement ad;
    const std::string name = server_.config.server_name();
    const auto characters = utf8::decode(name);
    // Counts and cuts decoded characters, not bytes, so a multi-byte character at the limit is not
    // split.
    ad.server_name = characters.size() > 63 ? utf8::encode(characters.substr(0, 63)) : name;
    const std::string mode = current_mode_code(server_);
    ad.map_name = build_steam_map_name(mode, listed_map_name(server_));
    const ServerPopulation population = server_population(server_);
    ad.max_players = population.max_players;
    ad.player_count = population.players;
    ad.bot_count = population.bots;
    ad.tags = build_game_tags(server_.config, mode);
    ad.region = steam_.region;
    return ad;
}

// Free text travels as Base64, so spaces, quotes or non-ASCII characters in a name do not reach
// the argument list raw. Before start() has filled setup_, the helper's path is resolved from the
// settings instead.
std::vector<std::string> SteamMasterService::command_line(
    const SteamAdvertisement& ad, const std::filesystem::path& runtime) const {
    // `secure` wins over `public_listing`: with both set, or with `secure` alone, the mode is 3.
    const int server_mode = steam_.secure ? 3 : steam_.public_listing ? 2 : 1;
    return {
        setup_ ? setup_->helper.string() : resolve_helper_path(steam_).string(),
        "--runtime",
        runtime.string(),
        "--app-id",
        std::to_string(STEAM_APP_ID),
        "--steam-port",
        std::to_string(steam_.steam_port),
        "--game-port",
        std::to_string(server_.config.port),
        "--query-port",
        std::to_string(effective_query_port(server_.config)),
        "--server-mode",
        std::to_string(server_mode),
        "--version",
        steam_.game_version,
        "--name-b64",
        base64_encode(ad.server_name),
        "--map-b64",
        base64_encode(ad.map_name),
        "--max-players",
        std::to_string(ad.max_players),
        "--players",
        std::to_string(ad.player_count),
        "--tags-b64",
        base64_encode(ad.tags),
        "--region-b64",
        base64_encode(ad.region),
    };
}

// Base64 contains neither tabs nor line feeds, so no name or tag can break the field layout. The
// order of the fields is part of the protocol with the helper.
std::string SteamMasterService::set_line(const SteamAdvertisement& ad) {
    return "SET\t" + base64_encode(ad.server_name) + "\t" + base64_encode(ad.map_name) + "\t" +
           std::to_string(ad.max_players) + "\t" + std::to_string(ad.player_count) + "\t" +
           base64_encode(ad.tags) + "\t" + base64_encode(ad.region);
}

// Attempts 0, 1 and 2 wait 1, 2 and 5 seconds, and 3 or more wait 30; a negative attempt counts as
// 0.
double SteamMasterService::backoff_delay(int attempt) {
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, attempt)),
                                                    STEAM_BRIDGE_BACKOFF.size() - 1);
    return STEAM_BRIDGE_BACKOFF[index];
}

void SteamMasterService::_handle_stdout_line(std::string_view raw) {
    const std::string line = strip_line_end(raw);
    const std::vector<std::string> fields = split_tabs(line);
    const std::string& kind = fields.front();
    if (kind == "READY") {
        // Releases the startup wait in _run_once() and lets the publisher begin to send.
        ready_ = true;
        try {
            last_sent_ = snapshot();
        } catch (const std::exception& error) {
            log().error("Steam advertisement unavailable: %s", error.what());
        }
        log().info("Steam GameServer011 initialized");
    } else if (kind == "STATUS" && fields.size() >= 5) {
        // Both numbers are parsed before any member changes, so a malformed line leaves the
        // previous status whole. A STATUS line with fewer than five fields does not get here and
        // ends in the debug log.
        const auto id = decimal(fields[3], UINT64_MAX);
        const auto ip = decimal(fields[4], UINT32_MAX);
        if (!id || !ip) {
            log().warning("Ignoring malformed Steam status: %s", text::quoted(line));
            return;
        }
        // Remembered so that repeated STATUS lines log just the changes of the logon state.
        const bool was_logged_on = logged_on;
        logged_on = fields[1] == "1";
        secure = fields[2] == "1";
        steam_id = *id;
        public_ip = static_cast<std::uint32_t>(*ip);
        // This is the flag start() waits for when registration is required; READY alone does not
        // satisfy it.
        registered_ = logged_on;
        if (logged_on && !was_logged_on) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", public_ip);
            log().info("Steam master logon complete: steam_id=%s public_ip=0x%s",
                       std::to_string(steam_id), hex);
        } else if (!logged_on && was_logged_on) {
            log().warning("Steam master logon was lost");
        }
    } else if (kind == "FATAL") {
        // The message may itself contain tabs, which the split took out, so they are put back:
        // "FATAL\ta\tb" yields "a\tb". The line does not end the run; the helper's exit does.
        std::string message;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (i > 1) message += '\t';
            message += fields[i];
        }
        if (fields.size() < 2) message = "unknown bridge failure";
        last_error = message;
        log().error("Steam bridge: %s", message);
    } else if (kind == "STOPPED" || kind.empty()) {
        // Nothing to do: the exit itself is watched.
    } else {
        log().debug("Steam bridge: %s", line);
    }
}

void SteamMasterService::_handle_stderr_line(std::string_view raw) {
    std::string line = utf8::sanitize(raw);
    while (!line.empty() && text::is_space(line.back())) line.pop_back();
    log().warning("Steam bridge stderr: %s", line);
}

// The stream takes ownership of `fd` and closes it when the coroutine ends. `buffer` carries an
// unfinished line from one read to the next.
asio::awaitable<void> SteamMasterService::_read_lines(int fd, bool is_stdout) {
    asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
    std::string buffer;
    char chunk[4096];
    auto deliver = [&](std::string_view line) {
        if (is_stdout) {
            _handle_stdout_line(line);
        } else {
            _handle_stderr_line(line);
        }
    };
    for (;;) {
        std::error_code ec;
        // The end of the stream comes back in `ec` instead of as an exception, so the code after
        // the loop still runs.
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
        }
        if (ec || n == 0) break;
        buffer.append(chunk, n);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = buffer.find('\n', start);
            if (end == std::string::npos) break;
            // The view points into `buffer`, which therefore stays unchanged until all complete
            // lines are delivered. After reading "A\nB\nC", two lines go out and "C" remains.
            deliver(std::string_view(buffer).substr(start, end + 1 - start));
            start = end + 1;
        }
        buffer.erase(0, start);
        if (buffer.size() > MAX_HELPER_LINE) {
            deliver(buffer);
            buffer.clear();
        }
    }
    // A last line without a line feed still counts, such as a message written just before the
    // helper exits.
    if (!buffer.empty()) deliver(buffer);
    // Cleared after the last delivery: _run_once() takes it as the sign that all output has been
    // handled.
    if (is_stdout) stdout_open_ = false;
}

// False means that nothing was sent; the publisher then keeps its old last_sent_ and tries again
// at the next interval.
bool SteamMasterService::_send_line(std::string_view line) {
    if (!process_ || !process_->running() || !process_->has_stdin()) return false;
    return process_->write_line(line);
}

// Returns at the exit or at the deadline without saying which, so callers test running() again.
// process_ is tested in each round because another task may reset it during the sleep.
asio::awaitable<void> SteamMasterService::_wait_exit(double seconds) {
    const double deadline = monotonic_seconds() + seconds;
    while (process_ && process_->running() && monotonic_seconds() < deadline)
        co_await sleep_seconds(EXIT_POLL_SECONDS);
}

// Also drops last_sent_, since a new helper knows nothing of what the old one was sent. last_error
// survives for later reading.
void SteamMasterService::_forget_live_values() {
    logged_on = false;
    secure = false;
    steam_id = 0;
    public_ip = 0;
    ready_ = false;
    registered_ = false;
    last_sent_.reset();
}

asio::awaitable<void> SteamMasterService::start() {
    if (!steam_.enabled || started_) co_return;
    if (steam_.public_listing && server_.config.port != 32887) {
        log().warning(
            "The stock Cinderfall server browser always connects rows to UDP %d; game port %d "
            "requires direct connect or an updated client",
            32887, server_.config.port);
    }
    try {
        // On failure started_ is still false, so start() may be called again.
        setup_ = validate_steam_runtime(steam_);
    } catch (const std::exception& error) {
        last_error = error.what();
        if (steam_.require_registration)
            throw std::runtime_error("Steam registration unavailable: " + last_error);
        log().warning("Steam master registration disabled: %s", last_error);
        co_return;
    }
    started_ = true;
    // Reset before the tasks are spawned, because both loops test it; this is what permits a start
    // after a close().
    closing_ = false;
    auto report = [](const char* name) {
        return [name](std::exception_ptr error) {
            log().exception(error, "%s ended: %s", name, [&] {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    return std::string(e.what());
                } catch (...) {
                    return std::string("unknown error");
                }
            }());
        };
    };
    tasks_.spawn("steam-master-supervisor", _supervise(), report("steam-master-supervisor"));
    tasks_.spawn("steam-master-publisher", _publish_loop(), report("steam-master-publisher"));
    if (steam_.require_registration) {
        // The supervisor keeps restarting a failed helper during this wait, so a later run may
        // still log on in time.
        const double deadline = monotonic_seconds() + steam_.startup_timeout_seconds;
        while (!registered_ && monotonic_seconds() < deadline)
            co_await sleep_seconds(EXIT_POLL_SECONDS);
        if (!registered_) {
            // Stops the helper and the tasks before throwing, so a failed start leaves nothing
            // running.
            co_await close();
            throw std::runtime_error(
                "Steam helper started but did not log on before the startup timeout");
        }
    }
}

asio::awaitable<void> SteamMasterService::_supervise() {
    while (!closing_) {
        std::optional<std::string> failure;
        try {
            co_await _run_once();
        } catch (const std::exception& error) {
            // A cancellation must pass through to end the task; treated as a failure, it would
            // lead to another restart.
            if (is_cancellation(std::current_exception())) throw;
            failure = error.what();
        }
        if (failure) {
            last_error = *failure;
            log().error("Steam bridge failed: %s", *failure);
        } else {
            // A run that ended without failure starts the waits over: after failures at 1, 2 and 5
            // seconds, the next wait is 1 second again.
            attempts_ = 0;
        }
        process_.reset();
        _forget_live_values();
        if (closing_) break;
        const double delay = backoff_delay(attempts_);
        ++attempts_;
        log().warning("Restarting Steam bridge in %.0f second(s)", delay);
        co_await sleep_seconds(delay * backoff_scale);
    }
}

// Lasts as long as one helper does. It returns normally after exit code 0 or during a close, and
// reports other endings by throwing to _supervise().
asio::awaitable<void> SteamMasterService::_run_once() {
    const SteamAdvertisement ad = snapshot();
    const StagedSteamRuntime staged =
        stage_steam_runtime(*setup_, steam_.use_supplied_steamclient, staging_folder);
    // Recorded before the launch, so close() or the destructor can remove the folder even if the
    // launch fails.
    staging_folder = staged.folder;
    ChildOptions options;
    options.environment = {{"SteamAppId", std::to_string(STEAM_APP_ID)},
                           {"SteamGameId", std::to_string(STEAM_APP_ID)}};
    options.standard_output = ChildOutput::pipe;
    options.standard_error = ChildOutput::pipe;
    process_.emplace(ChildProcess::start(command_line(ad, staged.runtime), staged.folder, options));
    // The game loop writes to the helper: a helper that stops reading must not stall it.
    process_->set_stdin_nonblocking();
    log().info("Steam bridge pid=%s game=%d query=%d steam=%d", std::to_string(process_->pid()),
               server_.config.port, effective_query_port(server_.config), steam_.steam_port);
    // Both flags are set before the readers exist; set later, they could overwrite what a reader
    // had already reported.
    ready_ = false;
    stdout_open_ = true;
    readers_.spawn("steam-master-stdout", _read_lines(process_->take_stdout_fd(), true));
    readers_.spawn("steam-master-stderr", _read_lines(process_->take_stderr_fd(), false));

    // Failures are collected here and thrown at the end, so that the readers are stopped first.
    std::optional<std::string> failure;
    const double deadline = monotonic_seconds() + steam_.startup_timeout_seconds;
    bool timed_out = false;
    while (!ready_) {
        if (auto code = process_->poll()) {
            // What the helper wrote before it went may still be on its way.
            const double drain_until = monotonic_seconds() + 1.0;
            while (stdout_open_ && monotonic_seconds() < drain_until)
                co_await sleep_seconds(EXIT_POLL_SECONDS);
            // READY may have arrived during the drain. The run then counts as started, and the
            // exit code is judged further down.
            if (!ready_)
                failure = "Steam bridge exited before READY with code " + std::to_string(*code);
            break;
        }
        if (monotonic_seconds() >= deadline) {
            timed_out = true;
            break;
        }
        co_await sleep_seconds(EXIT_POLL_SECONDS);
    }
    if (timed_out) {
        // Asks first and kills after 2 seconds, so a stuck helper holds up the supervisor for
        // about 4 seconds at most.
        process_->terminate();
        co_await _wait_exit(2.0);
        if (process_ && process_->running()) process_->kill();
        co_await _wait_exit(2.0);
        failure = "SteamGameServer_Init exceeded the helper startup timeout";
    } else if (!failure) {
        while (stdout_open_) co_await sleep_seconds(EXIT_POLL_SECONDS);
        while (process_ && process_->running()) co_await sleep_seconds(EXIT_POLL_SECONDS);
        // close() may have reset process_ in the meantime; that reads as code 0. While closing, a
        // nonzero code is expected from a terminated helper and is no failure.
        const int code = process_ ? process_->poll().value_or(0) : 0;
        if (code != 0 && !closing_)
            failure = "Steam bridge exited with code " + std::to_string(code);
    }
    // No reader may outlive its run, or late lines of the old helper would change the state of the
    // next one.
    co_await readers_.cancel_all();
    if (failure) throw std::runtime_error(*failure);
}

asio::awaitable<void> SteamMasterService::_publish_loop() {
    while (!closing_) {
        // Sleeps first, because the command line has already given the helper its initial state.
        co_await sleep_seconds(steam_.publish_interval_seconds);
        if (!ready_) continue;
        const SteamAdvertisement ad = snapshot();
        if (last_sent_ && ad == *last_sent_) continue;
        if (_send_line(set_line(ad))) last_sent_ = ad;
    }
}

// The helper gets 3 seconds after QUIT and 2 more after terminate(), then it is killed, with up to
// 2 further seconds for the exit to show.
asio::awaitable<void> SteamMasterService::close() {
    closing_ = true;
    if (process_) {
        _send_line("QUIT");
        co_await _wait_exit(3.0);
        if (process_ && process_->running()) {
            process_->terminate();
            co_await _wait_exit(2.0);
        }
        if (process_ && process_->running()) {
            process_->kill();
            co_await _wait_exit(2.0);
        }
    }
    // Must come before process_ is reset, because _run_once() uses it without a check in its
    // startup loop. The readers are cancelled separately, since a cancelled run may not reach its
    // own cleanup.
    co_await tasks_.cancel_all();
    co_await readers_.cancel_all();
    process_.reset();
    _forget_live_values();
    // Done after the helper has been stopped, because it was launched with this folder.
    if (staging_folder) remove_staging_folder(*staging_folder);
    staging_folder.reset();
    started_ = false;
}

}  // namespace kelvarn

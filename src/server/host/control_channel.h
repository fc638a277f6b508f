#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "server/base/logging.h"
#include "server/host/status_file.h"

namespace kelvarn {

// Start of a command line on the control channel (lower case, one blank).
inline constexpr std::string_view COMMAND_PREFIX = "command ";
// Longest command text, in characters; a longer one is refused whole.
inline constexpr std::size_t MAX_COMMAND_CHARS = 1024;
// Commands collected from one read, and bound of the dispatcher queue.
inline constexpr std::size_t MAX_PENDING_COMMANDS = 32;
// The chat commands the console may run, by canonical name.
inline constexpr std::array<std::string_view, 22> CONSOLE_COMMANDS = {
    "acreport", "acstats",        "balance", "ban",       "bots", "endround", "fog",  "god",
    "help",     "infiniteblocks", "kick",    "lockscore", "map",  "mode",     "mute", "netcode",
    "players",  "restart",        "say",     "score",     "time", "unmute"};
// The commands the console answers itself.
inline constexpr std::array<std::string_view, 4> BUILTIN_COMMANDS = {"banlist", "commands",
                                                                     "status", "unban"};

inline constexpr double CONTROL_STDIN_POLL_SECONDS = 0.025;
inline constexpr std::size_t CONTROL_STDIN_READ_BYTES = 4096;
// The longest command line: the prefix, MAX_COMMAND_CHARS characters of four bytes, CR LF.
inline constexpr std::size_t CONTROL_STDIN_MAX_LINE_BYTES =
    COMMAND_PREFIX.size() + 4 * MAX_COMMAND_CHARS + 2;

// The two reasons with which the monitor asks the process to stop.
inline constexpr std::string_view STDIN_EOF_REASON = "parent stdin reached EOF";
inline constexpr std::string_view STDIN_SHUTDOWN_REASON = "parent requested shutdown on stdin";

// Cuts the byte stream of the control channel into lines. Memory stays bounded: an unterminated
// line that outgrows CONTROL_STDIN_MAX_LINE_BYTES at the end of a read is skipped up to its line
// feed, and at most MAX_PENDING_COMMANDS commands wait to be taken.
class ControlLineDecoder {
  public:
    // Takes one read; true once a complete "shutdown" line arrived (the bytes after it are not
    // looked at).
    bool feed(std::string_view data);
    // At end of input: true when the unterminated rest is exactly "shutdown".
    bool finish() const;
    // The command texts collected so far, in arrival order; empties the list.
    std::vector<std::string> take_commands();

  private:
    void collect(std::string_view line);

    std::string pending_;
    bool discarding_line_ = false;
    std::vector<std::string> commands_;
};

// The cleaned command text of one control line (without its line end), or none: the line must
// start with COMMAND_PREFIX; the rest is decoded as UTF-8 (bad bytes become U+FFFD), stripped of
// control, format and separator characters other than the blank, trimmed, refused when empty or
// longer than MAX_COMMAND_CHARS, and freed of leading "/".
std::optional<std::string> parse_command_line(std::string_view line);

// The process entry's stop request; takes the reason text.
using ShutdownRequest = std::function<void(std::string_view reason)>;
// Receives one command text from the channel.
using CommandCallback = std::function<void(std::string text)>;

// The standard-input monitor task: polls `fd` without blocking every CONTROL_STDIN_POLL_SECONDS
// on the calling executor, reading at most CONTROL_STDIN_READ_BYTES a time, hands each command
// text to `on_command` and requests a shutdown on a "shutdown" line or at end of input. A closed
// `fd` counts as end of input; a negative one or a failing poll logs "Parent stdin control
// channel failed" and ends the task with the server left running. `fd` is borrowed, never closed
// nor switched to non-blocking mode. Ends when cancelled.
asio::awaitable<void> control_stdin_monitor(ShutdownRequest request_shutdown,
                                            CommandCallback on_command, int fd = STDIN_FILENO);

// Prints one line for the operator console on "Kelvarn.console" at `level`, whatever the
// configured log level: the echo of a command, its replies, and a later answer to it.
void log_console_reply(LogLevel level, std::string_view text);

// Stands in for a player while a console command runs: an administrator without a body or a
// connection. A fresh one serves each command.
struct ConsoleOperator {
    std::int64_t id = -1;
    std::int64_t player_id = -1;
    std::string name = "Console";
    bool admin = true;
    bool is_bot = false;
    std::int64_t team = -1;
    bool muted = false;
    bool god_mode = false;
    std::vector<std::string> replies;

    // Keeps one reply line of a handler and prints it with log_console_reply at INFO.
    void add_reply(std::string text);
    // The console cannot be disconnected.
    void disconnect() {}
};

// One entry of the server's ban list as the console shows it.
struct BanRecord {
    std::string key;   // an address, or "steam:" and a SteamID64
    std::string name;  // empty when unknown
    std::string reason;
    double until = 0.0;  // seconds since 1970; 0 for a permanent ban
};

// What the console needs of the server. Every member may be empty: a part the server lacks.
struct ConsoleServices {
    // The server object's `running` flag.
    RunningProbe running;
    // The server's side of a status snapshot, for the `status` built-in.
    StatusSource status;
    // The state shared with the status writer; its `loop_started` gives the uptime.
    std::shared_ptr<const StatusState> status_state;
    // The canonical name of a registered command for a typed name or alias (looked up
    // lower-cased), or none. Without it only the CONSOLE_COMMANDS names are known, no alias.
    std::function<std::optional<std::string>(std::string_view name)> get_command;
    // Runs "{name} {arguments}" through the chat-command handler as `operator_`, whose replies
    // it adds with `add_reply`. Without it an allowed command is not available.
    std::function<asio::awaitable<void>(ConsoleOperator& operator_, std::string text)> execute;
    // The ban list in list order, and removal of one entry by key (true when it existed).
    std::function<std::vector<BanRecord>()> bans;
    std::function<bool(const std::string& key)> remove_ban;
};

// Runs one console command text and returns its reply lines; the echo and every reply go to
// "Kelvarn.console", the arguments of the credential commands shown as "<redacted>". A failing
// command is logged and answered, never thrown; cancellation passes through. `services` must
// outlive the returned awaitable.
asio::awaitable<std::vector<std::string>> run_console_command(const ConsoleServices& services,
                                                              std::string text);

// Runs console commands one at a time, in arrival order, from a queue of at most
// MAX_PENDING_COMMANDS texts. Event-loop thread only.
class CommandDispatcher {
  public:
    CommandDispatcher(asio::any_io_executor executor, ConsoleServices services);
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;
    // Cancels a running drain task without waiting for it.
    ~CommandDispatcher();

    // Queues one command without waiting and starts the drain task when none runs; a full queue
    // drops the text with the warning "Console command dropped: too many pending commands".
    // Nothing is queued after close().
    void submit(std::string text);
    // Cancels a running drain task and waits for it; texts still queued are dropped.
    asio::awaitable<void> close();
    // Whether a drain task runs now.
    bool draining() const;
    // Texts waiting now (the one running not included).
    std::size_t pending() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvarn

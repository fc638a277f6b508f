#include "server/host/control_channel.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/base/bounded_queue.h"
#include "server/base/logging.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

constexpr std::string_view SHUTDOWN_LINE = "shutdown";
constexpr std::string_view REDACTED = "<redacted>";
constexpr std::size_t MAX_BANLIST_LINES = 50;

// The credential commands and the one alias of the fixed command table, so that their
// arguments stay out of the log even when no registry is attached.
constexpr std::array<std::string_view, 3> CREDENTIAL_NAMES = {"admin", "login", "claimhost"};

Logger host_log() {
    return get_logger("Kelvarn");
}
Logger console_log() {
    return get_logger("Kelvarn.console");
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---------------------------------------------------------------------------------------------
// Command text cleaning

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Every control (Cc), format (Cf) and separator (Zs, Zl, Zp) character of Unicode 15, the blank
// U+0020 excepted. The set changes rarely and only grows by format characters.
constexpr CodeRange NOT_PRINTABLE[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool printable(char32_t cp) {
    for (const CodeRange& range : NOT_PRINTABLE) {
        if (cp < range.first) return true;
        if (cp <= range.last) return false;
    }
    return true;
}

void trim_blanks(std::u32string& text) {
    const auto first = text.find_first_not_of(U' ');
    if (first == std::u32string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(U' ') + 1);
    text.erase(0, first);
}

// ---------------------------------------------------------------------------------------------
// Console commands

struct CommandWords {
    std::string name;  // lower-cased
    std::string raw_args;
};

CommandWords split_command(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && text::is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !text::is_space(text[end])) ++end;
    std::size_t args = end;
    while (args < text.size() && text::is_space(text[args])) ++args;
    return {text::to_lower(text.substr(start, end - start)), std::string(text.substr(args))};
}

bool is_credential(const ConsoleServices& services, const std::string& name) {
    if (contains(CREDENTIAL_NAMES, name)) return true;
    if (!services.get_command) return false;
    const auto canonical = services.get_command(name);
    return canonical && (*canonical == "admin" || *canonical == "claimhost");
}

std::string commands_line() {
    std::vector<std::string_view> names(CONSOLE_COMMANDS.begin(), CONSOLE_COMMANDS.end());
    names.insert(names.end(), BUILTIN_COMMANDS.begin(), BUILTIN_COMMANDS.end());
    std::sort(names.begin(), names.end());
    return "Console commands: " + text::join(names, ", ");
}

std::string status_line(const ConsoleServices& services) {
    const bool running = services.running && services.running();
    const auto started = services.status_state ? services.status_state->loop_started : std::nullopt;
    const StatusSnapshot snapshot =
        build_status(services.status, running ? "running" : "starting", started);
    return snapshot.name + " | " + snapshot.map + " (" + snapshot.mode + ") | players " +
           std::to_string(snapshot.humans) + "+" + std::to_string(snapshot.bots) + " bots / " +
           std::to_string(snapshot.max_players) + " | port " + std::to_string(snapshot.port) +
           " | up " + std::to_string(static_cast<std::int64_t>(snapshot.uptime_seconds)) + "s";
}

std::string ban_expiry(double until) {
    if (until == 0.0) return "permanent";
    const auto seconds = static_cast<std::time_t>(until);
    std::tm local{};
    char buffer[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local) == 0)
        return "until ?";
    return std::string("until ") + buffer;
}

std::vector<std::string> banlist_lines(const std::vector<BanRecord>& bans) {
    if (bans.empty()) return {"No bans."};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < bans.size() && i < MAX_BANLIST_LINES; ++i) {
        const BanRecord& ban = bans[i];
        lines.push_back(ban.key + "  " + (ban.name.empty() ? "?" : ban.name) + "  " +
                        ban_expiry(ban.until) + "  " + ban.reason);
    }
    return lines;
}

std::string unban(const ConsoleServices& services, std::string_view raw_args) {
    const std::string target(text::strip(raw_args));
    if (target.empty()) return "Usage: unban <address|name>";
    const std::vector<BanRecord> bans = services.bans();
    for (const BanRecord& ban : bans) {
        if (ban.key == target) {
            services.remove_ban(ban.key);
            return "Unbanned " + target;
        }
    }
    const std::string folded = text::to_lower(target);
    std::vector<const BanRecord*> matches;
    for (const BanRecord& ban : bans) {
        if (!ban.name.empty() && text::to_lower(ban.name) == folded) matches.push_back(&ban);
    }
    if (matches.size() == 1) {
        services.remove_ban(matches.front()->key);
        return "Unbanned " + matches.front()->name + " (" + matches.front()->key + ")";
    }
    if (matches.size() > 1)
        return std::to_string(matches.size()) + " bans match " + text::quoted(target) +
               "; unban by address instead.";
    return "No ban for " + text::quoted(target) + ".";
}

std::vector<std::string> builtin(const ConsoleServices& services, const std::string& name,
                                 std::string_view raw_args) {
    if (name == "commands") return {commands_line()};
    if (name == "status") return {status_line(services)};
    if (!services.bans || !services.remove_ban) return {"Ban list is unavailable."};
    if (name == "banlist") return banlist_lines(services.bans());
    return {unban(services, raw_args)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ControlLineDecoder

bool ControlLineDecoder::feed(std::string_view data) {
    while (!data.empty()) {
        const std::size_t line_feed = data.find('\n');
        if (line_feed == std::string_view::npos) {
            if (!discarding_line_) {
                pending_.append(data);
                if (pending_.size() > CONTROL_STDIN_MAX_LINE_BYTES) {
                    pending_.clear();
                    discarding_line_ = true;
                }
            }
            return false;
        }
        const std::string_view segment = data.substr(0, line_feed + 1);
        data.remove_prefix(line_feed + 1);
        if (!discarding_line_) {
            pending_.append(segment);
            if (pending_ == "shutdown\n" || pending_ == "shutdown\r\n") return true;
            std::string_view line = pending_;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            collect(line);
        }
        pending_.clear();
        discarding_line_ = false;
    }
    return false;
}

bool ControlLineDecoder::finish() const {
    return pending_ == SHUTDOWN_LINE;
}

std::vector<std::string> ControlLineDecoder::take_commands() {
    return std::exchange(commands_, {});
}

void ControlLineDecoder::collect(std::string_view line) {
    if (!line.starts_with(COMMAND_PREFIX) || commands_.size() >= MAX_PENDING_COMMANDS) return;
    if (auto command = parse_command_line(line)) commands_.push_back(std::move(*command));
}

std::optional<std::string> parse_command_line(std::string_view line) {
    if (!line.starts_with(COMMAND_PREFIX)) return std::nullopt;
    std::u32string text;
    for (char32_t cp : utf8::decode(line.substr(COMMAND_PREFIX.size()))) {
        if (cp == U' ' || printable(cp)) text.push_back(cp);
    }
    trim_blanks(text);
    if (text.empty() || text.size() > MAX_COMMAND_CHARS) return std::nullopt;
    text.erase(0, text.find_first_not_of(U'/'));
    trim_blanks(text);
    if (text.empty()) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) utf8::append(out, cp);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Standard-input monitor

asio::awaitable<void> control_stdin_monitor(ShutdownRequest request_shutdown,
                                            CommandCallback on_command, int fd) {
    const auto fail = [](int error) {
        host_log().log_with_trace(LogLevel::WARNING,
                                  std::system_error(error, std::generic_category(), "stdin"),
                                  "Parent stdin control channel failed");
    };
    if (fd < 0) {
        fail(EBADF);
        co_return;
    }
    // No standard input at all (a closed descriptor) is end of input.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
        request_shutdown(STDIN_EOF_REASON);
        co_return;
    }

    ControlLineDecoder decoder;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(CONTROL_STDIN_POLL_SECONDS));
    std::string buffer(CONTROL_STDIN_READ_BYTES, '\0');
    for (;;) {
        // A zero-timeout readiness test, then one bounded read: works alike for pipes,
        // sockets, terminals and regular files, and never blocks the loop.
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno != EINTR) {
            fail(errno);
            co_return;
        }
        if (ready > 0) {
            if ((entry.revents & POLLNVAL) != 0) {
                fail(EBADF);
                co_return;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                fail(errno);
                co_return;
            }
            if (n == 0) {
                request_shutdown(decoder.finish() ? STDIN_SHUTDOWN_REASON : STDIN_EOF_REASON);
                co_return;
            }
            if (n > 0) {
                const bool shutdown =
                    decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                for (std::string& command : decoder.take_commands()) on_command(std::move(command));
                if (shutdown) {
                    request_shutdown(STDIN_SHUTDOWN_REASON);
                    co_return;
                }
            }
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// ---------------------------------------------------------------------------------------------
// Console commands

void log_console_reply(LogLevel level, std::string_view text) {
    // The operator asked: the answer is printed even where the level hides INFO records.
    logging_detail::submit(level, console_log().name(), "%s", {logging_detail::to_log_arg(text)});
}

void ConsoleOperator::add_reply(std::string text) {
    log_console_reply(LogLevel::INFO, text);
    replies.push_back(std::move(text));
}

namespace {

constexpr std::string_view COMMAND_FAILED = "Command failed; see the log above.";

std::vector<std::string> one_reply(LogLevel level, std::string reply) {
    log_console_reply(level, reply);
    return {std::move(reply)};
}

// Everything after the echo: the built-ins, the registry and allow-list checks, then the run.
asio::awaitable<std::vector<std::string>> answer_command(const ConsoleServices& services,
                                                         const CommandWords& words,
                                                         asio::cancellation_state cancellation) {
    const Logger console = console_log();
    const std::string& name = words.name;
    if (contains(BUILTIN_COMMANDS, name)) {
        std::vector<std::string> lines = builtin(services, name, words.raw_args);
        for (const std::string& line : lines) log_console_reply(LogLevel::INFO, line);
        co_return lines;
    }

    std::optional<std::string> canonical;
    if (services.get_command) {
        canonical = services.get_command(name);
    } else if (contains(CONSOLE_COMMANDS, name)) {
        canonical = name;
    }
    if (!canonical)
        co_return one_reply(LogLevel::WARNING, "Unknown console command: /" + name +
                                                   ". Type 'commands' for the list.");
    if (!contains(CONSOLE_COMMANDS, *canonical) || !services.execute)
        co_return one_reply(
            LogLevel::WARNING,
            "/" + *canonical + " needs an in-game player and is not available here.");
    if (*canonical == "god" && words.raw_args.empty())
        co_return one_reply(LogLevel::INFO, "Usage: /god <player>");
    if (!(services.running && services.running()))
        co_return one_reply(LogLevel::INFO, "The server is still starting; try again in a moment.");

    ConsoleOperator console_operator;
    const std::string line(text::strip(name + " " + words.raw_args));
    try {
        co_await services.execute(console_operator, line);
    } catch (...) {
        if (cancellation.cancelled() != asio::cancellation_type::none) throw;
        console.exception(std::current_exception(), "Console command /%s failed", name);
        console_operator.add_reply(std::string(COMMAND_FAILED));
    }
    co_return std::move(console_operator.replies);
}

}  // namespace

asio::awaitable<std::vector<std::string>> run_console_command(const ConsoleServices& services,
                                                              std::string text) {
    const CommandWords words = split_command(text);
    if (words.name.empty()) co_return std::vector<std::string>{};
    const Logger console = console_log();

    std::string echo = "> /" + words.name;
    if (!words.raw_args.empty())
        echo +=
            " " + (is_credential(services, words.name) ? std::string(REDACTED) : words.raw_args);
    log_console_reply(LogLevel::INFO, echo);

    // Any other failure (a built-in whose ban file cannot be rewritten, a lookup that throws) is
    // answered the same way, so the next queued command still runs.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    try {
        co_return co_await answer_command(services, words, cancellation);
    } catch (...) {
        if (cancellation.cancelled() != asio::cancellation_type::none) throw;
        console.exception(std::current_exception(), "Console command /%s failed", words.name);
    }
    co_return one_reply(LogLevel::INFO, std::string(COMMAND_FAILED));
}

// ---------------------------------------------------------------------------------------------
// CommandDispatcher

struct CommandDispatcher::Impl {
    // One drain task: its cancellation and the timer its closer waits on.
    struct Drain {
        explicit Drain(const asio::any_io_executor& executor)
            : done(executor, asio::steady_timer::time_point::max()) {}
        asio::cancellation_signal cancel;
        asio::steady_timer done;  // cancelled when the task has ended
        bool finished = false;
    };

    Impl(asio::any_io_executor executor_, ConsoleServices services_)
        : executor(std::move(executor_)), services(std::move(services_)) {}

    static asio::awaitable<void> drain(std::shared_ptr<Impl> impl, std::shared_ptr<Drain> self);

    asio::any_io_executor executor;
    ConsoleServices services;
    BoundedQueue<std::string> queue{MAX_PENDING_COMMANDS};
    std::shared_ptr<Drain> current;  // the running drain task, if any
    bool closed = false;
};

asio::awaitable<void> CommandDispatcher::Impl::drain(std::shared_ptr<Impl> impl,
                                                     std::shared_ptr<Drain> self) {
    while (!impl->closed) {
        std::optional<std::string> text = impl->queue.try_pop();
        if (!text) break;
        co_await run_console_command(impl->services, std::move(*text));
    }
    // Cleared here rather than in the completion handler, so a text submitted before that
    // handler runs starts a drain of its own instead of waiting in the queue.
    if (impl->current == self) impl->current.reset();
}

CommandDispatcher::CommandDispatcher(asio::any_io_executor executor, ConsoleServices services)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(services))) {}

CommandDispatcher::~CommandDispatcher() {
    impl_->closed = true;
    if (impl_->current && !impl_->current->finished)
        impl_->current->cancel.emit(asio::cancellation_type::terminal);
}

void CommandDispatcher::submit(std::string text) {
    if (impl_->closed) return;
    if (!impl_->queue.try_push(std::move(text))) {
        host_log().warning("Console command dropped: too many pending commands");
        return;
    }
    if (impl_->current) return;
    auto drain = std::make_shared<Impl::Drain>(impl_->executor);
    impl_->current = drain;
    asio::co_spawn(impl_->executor, Impl::drain(impl_, drain),
                   asio::bind_cancellation_slot(drain->cancel.slot(),
                                                [impl = impl_, drain](std::exception_ptr) {
                                                    drain->finished = true;
                                                    if (impl->current == drain)
                                                        impl->current.reset();
                                                    drain->done.cancel();
                                                }));
}

asio::awaitable<void> CommandDispatcher::close() {
    impl_->closed = true;
    while (impl_->queue.try_pop()) {
    }
    const std::shared_ptr<Impl::Drain> drain = impl_->current;
    if (!drain || drain->finished) co_return;
    drain->cancel.emit(asio::cancellation_type::terminal);
    asio::error_code ignored;
    co_await drain->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

bool CommandDispatcher::draining() const {
    return impl_->current != nullptr;
}

std::size_t CommandDispatcher::pending() const {
    return impl_->queue.size();
}

}  // namespace kelvarn

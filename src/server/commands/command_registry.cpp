/*
 * Parses command lines, finds the matching command and runs it for a player or the console. The
 * text is split into a lower-case name, the raw arguments and separate words; the name is looked
 * up in a process-wide registry that fills itself on the first lookup. Dispatch then checks the
 * admin requirement, awaits the handler, turns an exception into a log entry and a short reply,
 * and optionally logs the use. Replies go through the issuer, which hides whether a player or the
 * console is asking.
 */
#include "server/commands/command_registry.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "server/base/log_text.h"
#include "server/base/logging.h"
#include "server/commands/command_sets.h"
#include "server/host/control_channel.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::commands {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.commands");
    return logger;
}

// Holds names and aliases in lower case. Lookups scan the list in order, and commands are shared
// because an alias is just another key for the same object.
struct Registry {
    // Keys in insertion order; several keys share one command.
    std::vector<std::pair<std::string, std::shared_ptr<const Command>>> keys;
    bool filled = false;
};

Registry& registry() {
    // A function-local static is built on first use, so registering works however early it
    // happens.
    static Registry instance;
    return instance;
}

// Fills the registry on first use, before any lookup answers.
Registry& filled_registry() {
    Registry& r = registry();
    if (!r.filled) {
        // Set before the sets are registered, so a lookup made during registration does not start
        // the filling again.
        r.filled = true;
        register_command_sets();
    }
    return r;
}

bool is_credential(std::string_view canonical) {
    return std::find(std::begin(CREDENTIAL_COMMANDS), std::end(CREDENTIAL_COMMANDS), canonical) !=
           std::end(CREDENTIAL_COMMANDS);
}

// Rethrowing is the way to reach the object behind an exception_ptr. The pointer must not be null;
// handle_command calls this after checking that.
std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// --- issuer ---------------------------------------------------------------------------------

CommandIssuer::CommandIssuer(PlayerPtr player) : player_(std::move(player)) {}
// Keeps a pointer to the console, not a copy, so the console operator has to outlive the issuer.
CommandIssuer::CommandIssuer(ConsoleOperator& console) : console_(&console) {}

std::string CommandIssuer::name() const {
    if (console_ != nullptr) return console_->name;
    return player_ ? player_->name : std::string();
}

int CommandIssuer::id() const {
    // -1 stands for an issuer without a player id, which covers the console and an empty player
    // pointer.
    if (console_ != nullptr || !player_) return -1;
    return player_->id;
}

bool CommandIssuer::admin() const {
    if (console_ != nullptr) return console_->admin;
    return player_ && player_->admin;
}

bool CommandIssuer::muted() const {
    if (console_ != nullptr) return console_->muted;
    return player_ && player_->muted;
}

void CommandIssuer::set_admin(bool value) {
    // Changes a player's flag; for the console this does nothing, since its own flag lives in the
    // ConsoleOperator.
    if (player_) player_->admin = value;
}

void CommandIssuer::send_line(std::string_view text) {
    if (console_ != nullptr) {
        // The console gets text rather than a packet, so variables are resolved here; for players
        // system_line_bytes does it.
        console_->add_reply(announcements::resolve_freeform_variables(text));
        return;
    }
    if (!player_) return;
    const auto bytes = system_line_bytes(text);
    player_->send(bytes, true);
}

// --- splitting ------------------------------------------------------------------------------

namespace {

// The quoted word that opens at `text[start]` (a double quote) and where it ends, or none when
// no closing quote ends a word of at least one character.
std::optional<std::pair<std::string, std::size_t>> quoted_word(std::string_view text,
                                                               std::size_t start) {
    std::string word;
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash is an escape just before a quote or another backslash; elsewhere it is kept,
        // so "a\b" in quotes still contains its backslash.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
            word += text[++i];
        } else if (c == '"') {
            // The closing quote must end the word. For "ab"c there is no quoted word, and
            // split_words then reads the text as an ordinary word, quotes included.
            const bool ends_word = i + 1 == text.size() || text::is_space(text[i + 1]);
            if (!ends_word || word.empty()) return std::nullopt;
            return std::pair{std::move(word), i + 1};
        } else {
            word += c;
        }
    }
    return std::nullopt;
}

}  // namespace

// Splits at whitespace while keeping quoted text together: kick "Big Bob" now gives kick, Big Bob
// and now.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text::is_space(text[i])) ++i;
        if (i < text.size() && text[i] == '"') {
            // When the quote does not form a proper word, control falls through and the quote is
            // treated as a plain character: "Big Bob without its closing quote gives "Big and Bob.
            if (auto quoted = quoted_word(text, i)) {
                words.push_back(std::move(quoted->first));
                i = quoted->second;
                continue;
            }
        }
        const std::size_t start = i;
        while (i < text.size() && !text::is_space(text[i])) ++i;
        // Trailing whitespace leaves nothing to take, and this test keeps an empty word out of the
        // result.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Writes a non-empty word so that split_words reads it back unchanged.
std::string quote_word(std::string_view word) {
    // Quotes matter to split_words just at the start of a word, and escapes just inside quotes, so
    // a"b or a\b can stay as it is.
    const bool plain = !word.empty() && word.front() != '"' &&
                       std::none_of(word.begin(), word.end(), text::is_space);
    if (plain) return std::string(word);
    std::string out = "\"";
    for (const char c : word) {
        // These are the two characters quoted_word unescapes: Big "B" becomes "Big \"B\"".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::optional<CommandLine> split_command_line(std::string_view message) {
    std::size_t start = 0;
    while (start < message.size() && text::is_space(message[start])) ++start;
    std::size_t end = start;
    while (end < message.size() && !text::is_space(message[end])) ++end;
    // A blank message holds no command, and handle_command then ends without a reply.
    if (end == start) return std::nullopt;
    std::size_t rest = end;
    while (rest < message.size() && text::is_space(message[rest])) ++rest;
    CommandLine line;
    line.name = text::to_lower(message.substr(start, end - start));
    // Starts at the first argument and keeps inner and trailing whitespace, for handlers that need
    // the text as typed. "Kick  Bob 5" gives the name kick, the raw text "Bob 5" and the words Bob
    // and 5.
    line.raw_args = std::string(message.substr(rest));
    line.args = split_words(line.raw_args);
    return line;
}

// --- registry -------------------------------------------------------------------------------

void register_command(Command command) {
    // Uses the plain registry, so registering a command does not itself trigger the filling.
    Registry& r = registry();
    auto shared = std::make_shared<const Command>(std::move(command));
    auto store = [&](const std::string& key) {
        for (auto& entry : r.keys) {
            if (entry.first == key) {
                // A repeated key is taken over by the newer command but keeps its place in the
                // list. The older command lives on while another key still refers to it.
                entry.second = shared;
                return;
            }
        }
        r.keys.emplace_back(key, shared);
    };
    store(text::to_lower(shared->name));
    for (const std::string& alias : shared->aliases) store(text::to_lower(alias));
}

// The returned pointer is owned by the registry and stays valid while at least one key still holds
// that command.
const Command* get_command(std::string_view name) {
    const std::string key = text::to_lower(name);
    for (const auto& [stored, command] : filled_registry().keys)
        if (stored == key) return command.get();
    return nullptr;
}

std::vector<const Command*> get_all_commands() {
    std::vector<const Command*> all;
    for (const auto& [key, command] : filled_registry().keys) {
        // Compares pointers, so a command with aliases appears once, at the position of its first
        // key.
        if (std::find(all.begin(), all.end(), command.get()) == all.end())
            all.push_back(command.get());
    }
    return all;
}

// --- dispatch -------------------------------------------------------------------------------

std::vector<std::uint8_t> system_line_bytes(std::string_view message) {
    packets::ChatMessage line;
    line.player_id = packets::SERVER_PLAYER_ID;
    line.chat_type = packets::CHAT_SYSTEM;
    line.value = announcements::resolve_freeform_variables(message);
    return line.generate();
}

void send_message(KelvarnServer&, Player& player, std::string_view message) {
    if (player.connection == nullptr) return;
    const auto bytes = system_line_bytes(message);
    player.send(bytes, true);
}

// The issuer and message are taken by value because a coroutine keeps its parameters in its own
// frame; references could dangle once the handler suspends.
asio::awaitable<void> handle_command(KelvarnServer& server, CommandIssuer issuer,
                                     std::string message) {
    auto line = split_command_line(message);
    if (!line) co_return;
    const Command* command = get_command(line->name);
    if (command == nullptr) {
        issuer.send_line("Unknown command: /" + line->name);
        co_return;
    }
    // The admin requirement is enforced here and not in get_command, so code that runs a handler
    // by another route has to check it itself.
    if (command->admin_only && !issuer.admin()) {
        issuer.send_line("You don't have permission to use this command.");
        co_return;
    }
    // The words are moved into the context, but raw_args is left in place because the log line at
    // the end still reads it.
    CommandContext context{server, issuer, line->name, std::move(line->args), line->raw_args};
    std::exception_ptr failure;
    try {
        co_await command->handler(context);
    } catch (...) {
        // The exception is held until the handler has ended and is reported below, so a failing
        // command does not bring down the caller.
        failure = std::current_exception();
    }
    if (failure) {
        log().exception(failure, "Command error: %s - %s", log_text(line->name),
                        log_text(exception_text(failure)));
        issuer.send_line("Command failed; see server log");
        co_return;
    }
    // Reached after the handler finished normally; unknown, refused and failed commands have
    // already returned.
    if (server.config.log_commands) {
        // The arguments are cut as a chat line is, whoever typed them.
        const std::string shown =
            is_credential(command->name)
                ? std::string(REDACTED)
                : log_text(utf8::first_points(
                      line->raw_args,
                      static_cast<std::size_t>(std::max(0, retail::MAX_CHAT_MESSAGE_LENGTH()))));
        log().info("Command: %s used /%s %s", log_text(issuer.name()), log_text(line->name), shown);
    }
}

}  // namespace kelvarn::commands

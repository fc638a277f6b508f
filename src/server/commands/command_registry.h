#pragma once

// The one registry of slash commands and their dispatch: a chat line behind "/" from a player,
// or an allowed console line with the console operator as issuer. Every reply is a system chat
// line to the issuer alone. The registry is filled once, before the first lookup, and is
// read-only afterwards. Event-loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace kelvarn {

class KelvarnServer;
class Player;
struct ConsoleOperator;
using PlayerPtr = std::shared_ptr<Player>;

namespace commands {

// Who runs a command: a player of the roster, or the operator console (an administrator
// without a body or a connection).
class CommandIssuer {
  public:
    explicit CommandIssuer(PlayerPtr player);
    explicit CommandIssuer(ConsoleOperator& console);

    /// The player, or null for the console.
    const PlayerPtr& player() const { return player_; }
    bool is_console() const { return console_ != nullptr; }
    std::string name() const;
    /// -1 for the console.
    int id() const;
    bool admin() const;
    bool muted() const;
    /// Sets the player's admin flag; nothing for the console.
    void set_admin(bool value);
    /// One system line to the issuer: a ChatMessage to a player, a reply line for the console.
    void send_line(std::string_view text);

  private:
    PlayerPtr player_;
    ConsoleOperator* console_ = nullptr;
};

struct CommandContext {
    KelvarnServer& server;
    CommandIssuer issuer;
    // The command word as typed, lower-cased (an alias stays an alias).
    std::string typed_name;
    // `raw_args` split at runs of whitespace; never holds an empty text.
    std::vector<std::string> args;
    // The text behind the command word and the whitespace after it, everything else kept.
    std::string raw_args;
};

using CommandHandler = std::function<asio::awaitable<void>(CommandContext&)>;

struct Command {
    std::string name;
    CommandHandler handler;
    std::vector<std::string> aliases;
    bool admin_only = false;
    std::string usage;
    std::string description;
    bool hidden = false;  // left out of the /help listing only
};

// The canonical names whose arguments no log line shows.
inline constexpr std::string_view CREDENTIAL_COMMANDS[] = {"admin", "claimhost"};
inline constexpr std::string_view REDACTED = "<redacted>";

// One command line split: the lower-cased word, the text behind it and its words.
struct CommandLine {
    std::string name;
    std::string raw_args;
    std::vector<std::string> args;
};

/// Splits `message` (without the leading "/") once at the first run of whitespace, leading
/// whitespace ignored; none when there is no word.
std::optional<CommandLine> split_command_line(std::string_view message);
/// `text` split at runs of whitespace. A word that opens with a double quote and is closed by
/// one that ends the word is taken whole without the quotes, blanks included, `\"` and `\\`
/// inside standing for `"` and `\`; any other quote is an ordinary character. So a player name
/// with blanks reaches a command as one argument.
std::vector<std::string> split_words(std::string_view text);
/// A non-empty `word` written so that split_words reads it back as that one word: unchanged
/// unless it holds whitespace or opens with a double quote.
std::string quote_word(std::string_view word);

/// Stores the command under its lower-cased name and each lower-cased alias; a key already
/// present is replaced. The command sets of this server call it while the registry is filled.
void register_command(Command command);
/// The command stored under `name` lower-cased (a name or an alias), or null.
const Command* get_command(std::string_view name);
/// Every registered command once, in registration order.
std::vector<const Command*> get_all_commands();

/// Runs one command line (`message` without the "/") for `issuer`. Every outcome is a reply;
/// a failing handler is logged and answered, never thrown.
asio::awaitable<void> handle_command(KelvarnServer& server, CommandIssuer issuer,
                                     std::string message);
/// One system chat line (sender 255, the system lane, free-form words resolved) to the
/// player; nothing for a player without a connection.
void send_message(KelvarnServer& server, Player& player, std::string_view message);
/// The system chat line's bytes.
std::vector<std::uint8_t> system_line_bytes(std::string_view message);

}  // namespace commands
}  // namespace kelvarn

#pragma once

// The administrator command `bots`: the worker's status, the backfill target, adding and
// removing bots, the difficulty of new profiles and the debug view. It changes the running
// configuration's [bots] table in place (never config.toml) and starts an empty director when
// the server has none. Gameplay thread only; adding and removing await the director in place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace kelvarn {
class KelvarnServer;
}

namespace kelvarn::bots {

class BotDirector;
struct DebugRow;

// Sends one reply line to whoever typed the command.
using CommandReply = std::function<void(std::string)>;

/// Runs `/bots` with its arguments (the words after the command name). A director that
/// cannot start throws, which the dispatcher answers with its failure reply. The caller keeps
/// `args` and `reply` alive until it completes.
asio::awaitable<void> cmd_bots(KelvarnServer& server, const std::vector<std::string>& args,
                               const CommandReply& reply);

/// The server's director, started empty (and the settings' `enabled` set) when it has none.
asio::awaitable<BotDirector*> _ensure_bot_director(KelvarnServer& server);

/// The one-line worker status that `/bots` answers.
std::string bots_status_line(const KelvarnServer& server);

/// The debug reply for one row, cut to 240 characters.
std::string debug_row_line(const DebugRow& row);

/// A real in the shortest form that reads back the same, with ".0" after a whole number.
std::string shortest_real(double value);

/// The words of a command's argument text, split on blanks.
std::vector<std::string> command_words(std::string_view text);

}  // namespace kelvarn::bots

#pragma once

// The handlers of the fixed command table, by set. Each takes the command's context and answers
// the issuer itself; command_table.cpp registers them with their names, aliases and texts.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/commands/command_registry.h"

namespace kelvarn::commands {

/// Registers the whole table in its order; called once when the registry is first used.
void register_command_sets();

// Moderation.
asio::awaitable<void> cmd_kick(CommandContext& ctx);
asio::awaitable<void> cmd_ban(CommandContext& ctx);
asio::awaitable<void> cmd_mute(CommandContext& ctx);
asio::awaitable<void> cmd_unmute(CommandContext& ctx);
asio::awaitable<void> cmd_teleport(CommandContext& ctx);
asio::awaitable<void> cmd_god(CommandContext& ctx);
// Login.
asio::awaitable<void> cmd_admin_login(CommandContext& ctx);
asio::awaitable<void> cmd_claim_host(CommandContext& ctx);
asio::awaitable<void> cmd_room_password(CommandContext& ctx);
// Player commands.
asio::awaitable<void> cmd_help(CommandContext& ctx);
asio::awaitable<void> cmd_kill(CommandContext& ctx);
asio::awaitable<void> cmd_team(CommandContext& ctx);
asio::awaitable<void> cmd_score(CommandContext& ctx);
asio::awaitable<void> cmd_players(CommandContext& ctx);
asio::awaitable<void> cmd_pm(CommandContext& ctx);
asio::awaitable<void> cmd_me(CommandContext& ctx);
asio::awaitable<void> cmd_ping(CommandContext& ctx);
asio::awaitable<void> cmd_stats(CommandContext& ctx);
// Server administration.
asio::awaitable<void> cmd_netcode(CommandContext& ctx);
asio::awaitable<void> cmd_map(CommandContext& ctx);
asio::awaitable<void> cmd_mode(CommandContext& ctx);
asio::awaitable<void> cmd_restart(CommandContext& ctx);
asio::awaitable<void> cmd_endround(CommandContext& ctx);
asio::awaitable<void> cmd_say(CommandContext& ctx);
asio::awaitable<void> cmd_fog(CommandContext& ctx);
asio::awaitable<void> cmd_time(CommandContext& ctx);
asio::awaitable<void> cmd_balance(CommandContext& ctx);
// Anti-cheat review. Their replies are cut into lines of at most 110 characters at the last
// blank before the limit (or at the limit), the blank dropped.
std::vector<std::string> wrap_review_text(std::string text);
asio::awaitable<void> cmd_acreport(CommandContext& ctx);
asio::awaitable<void> cmd_acstats(CommandContext& ctx);
// Team rules.
asio::awaitable<void> cmd_lockscore(CommandContext& ctx);
asio::awaitable<void> cmd_infiniteblocks(CommandContext& ctx);

}  // namespace kelvarn::commands

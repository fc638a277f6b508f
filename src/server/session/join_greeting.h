#pragma once

// The welcome lines a player reads in the chat when it first enters the game on this
// connection: the operator's greeting and message of the day, made safe for the chat line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/build_info.h"

namespace kelvarn {

struct ServerConfig;
class Connection;

// Most lines one greeting sends, and most UTF-8 bytes in one line.
inline constexpr std::size_t JOIN_GREETING_MAX_LINES = 8;
inline constexpr std::size_t JOIN_GREETING_MAX_LINE_BYTES = 90;

// `text` with every unprintable character removed (controls, format, surrogate, private-use
// and unassigned characters, and every separator but the blank), trimmed, and cut to at most
// 90 UTF-8 bytes without splitting a character.
std::string safe_chat_line(std::string_view text);

// The greeting template, then each motd entry, each split at line breaks, with "{player}",
// "{release}" and "{build_date}" filled in; empty lines are dropped, at most 8 lines are kept.
// `build` defaults to this process's build identity.
std::vector<std::string> join_message_lines(const ServerConfig& config,
                                            std::string_view player_name,
                                            const std::optional<BuildInfo>& build = {});

// Sends the greeting as system chat once per connection; nothing before the reveal or without
// a player.
void send_join_greeting(Connection& connection);

}  // namespace kelvarn

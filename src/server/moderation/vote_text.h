#pragma once

// The overlay strings of the retail vote screens. The client reads each title, description and
// candidate name as a literal tuple of its own scripting syntax, (string id, arguments) or
// ((string id, localised positions), arguments), and fails on anything else, so every such
// string is built here and nowhere else. A value that breaks a rule is a caller's error
// (std::invalid_argument) and is never sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvarn::votes {

// One argument of a localised text: a text, an integer or a switch.
using TextArgument = std::variant<std::string, std::int64_t, bool>;

inline constexpr std::size_t MAX_VOTE_TEXT_ARGUMENT = 128;
inline constexpr std::size_t MAX_DYNAMIC_TEXT = 128;

/// A text as a quoted literal: single quotes, or double quotes when it holds a single quote
/// and no double quote; escapes for backslash, the quote, tab, line feed, carriage return,
/// other controls and non-ASCII, with the prefix u when anything is above 0x7F.
std::string literal(std::string_view text);
/// The literal of one argument.
std::string argument_literal(const TextArgument& argument);
/// "(a, b)", "(a,)" for one item, "()" for none.
std::string literal_tuple(const std::vector<std::string>& items);

/// (identifier, arguments).
std::string _retail_localised_text(std::string_view identifier,
                                   const std::vector<TextArgument>& arguments = {});
/// (head, arguments) with head (identifier, localised positions) when any are given. Text
/// arguments must be free of NUL, CR and LF and at most 128 characters.
std::string _retail_vote_text(std::string_view identifier,
                              const std::vector<TextArgument>& arguments,
                              const std::vector<int>& localised = {});
/// (text, ()) for an operator- or map-supplied text shown as it stands: 1 to 128 characters
/// without NUL, CR or LF, braces doubled.
std::string _retail_dynamic_text(std::string_view value);

/// Whether `value` may be a dynamic text.
bool valid_dynamic_text(std::string_view value);
/// A player name as a vote may show it: NUL, CR and LF removed, at most 64 characters.
std::string vote_safe_name(std::string_view name);

}  // namespace kelvarn::votes

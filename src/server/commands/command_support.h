#pragma once

// Helpers the command sets share: the target lookup with its replies, the announcement limit
// and number texts.

#include <cstddef>
#include <string>
#include <string_view>

#include "server/commands/command_registry.h"

namespace kelvarn::commands {

/// What a name lookup found: the player (an exact name, case ignored, else the one player whose
/// name begins with the text) and how many names begin with the text.
struct NameMatch {
    PlayerPtr player;
    std::size_t prefix_matches = 0;
};

/// The name lookup of `text` over the roster, without a reply.
NameMatch match_player_name(KelvarnServer& server, std::string_view text);

/// The reply to a text that begins several names.
std::string ambiguous_name_reply(std::size_t matches, std::string_view text);

/// The player named `text`: an exact name (case ignored) first, else the one player whose name
/// begins with it. Answers "Player not found: {text}" or, for several prefix matches, asks for
/// more of the name; null then.
PlayerPtr find_player(CommandContext& ctx, std::string_view text);

/// The player named by the first argument, else the issuer; answers `usage` for an issuer
/// without a body and no argument. Null after a reply.
PlayerPtr named_or_self(CommandContext& ctx, std::string_view usage);

/// `words` from `first` on, joined with single blanks.
std::string join_from(const std::vector<std::string>& words, std::size_t first);

/// `text` cut to at most `limit` characters (code points).
std::string cut_characters(std::string_view text, std::size_t limit);
/// Characters (code points) of `text`.
std::size_t character_count(std::string_view text);

/// The shortest text that reads back as `value`, as a decimal with ".0" for whole numbers, in
/// exponent form below 1e-4 or from 1e16 ("1e-05", "256.0").
std::string decimal_text(double value);

}  // namespace kelvarn::commands

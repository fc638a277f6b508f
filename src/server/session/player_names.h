#pragma once

// Display names that no two live characters share. The retail client confuses two characters of
// the same name, so uniqueness is decided on a confusable skeleton (lookalike letters, digits,
// separators and invisible characters fold away), and names that pose as the server, staff or a
// bot are replaced by a neutral one. Pure functions: the names in use are passed in, nothing is
// remembered, so a name is free again the moment its holder leaves. Humans and bots share one
// collision domain. Any thread; the callers run on the gameplay thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace kelvarn::player_names {

// Bytes of the UTF-8 form of a name on the wire.
inline constexpr std::size_t MAX_PLAYER_NAME_BYTES = 15;
inline constexpr std::string_view FALLBACK_NAME = "Player";

inline constexpr std::array<std::string_view, 24> RESERVED_NAMES = {
    "gm",        "op",        "dev",       "mod",        "vac",     "host",
    "mods",      "root",      "admin",     "owner",      "staff",   "steam",
    "sysop",     "admins",    "server",    "system",     "console", "operator",
    "anticheat", "developer", "moderator", "gamemaster", "kelvarn", "administrator"};

inline constexpr std::array<std::string_view, 17> RESERVED_TAGS = {
    "gm",      "op",        "adm",       "dev",     "mod",          "host",
    "admin",   "owner",     "staff",     "sysop",   "server",       "system",
    "console", "developer", "moderator", "kelvarn", "administrator"};

// One current player's name as the allocation sees it (humans and bots alike).
struct NameInUse {
    std::string_view name;
    bool admin = false;  // logged in as an administrator
    // `name_skeleton(name)` when the caller keeps it (it must be that); made here when null.
    const std::string* skeleton = nullptr;
};

/// The display name of a joining human: made safe, replaced by "Player" when it poses as the
/// server, staff, a bot or a logged-in administrator, then made unique among `players` (the
/// joiner not among them) with a "~n" suffix.
std::string allocate_unique_player_name(std::string_view requested,
                                        std::span<const NameInUse> players,
                                        std::span<const std::string> extra_reserved = {},
                                        std::string_view bot_label = {});

/// The display name of a new bot: `prefix` then the bot's `base` name, unique among `players`;
/// a collision suffix shortens the name, never the label.
std::string allocate_bot_display_name(std::string_view base, std::string_view prefix,
                                      std::span<const NameInUse> players);

/// The comparison key of a name: two names with the same skeleton look alike.
std::string name_skeleton(std::string_view name);

/// Whether `name` poses as the server, the console or staff (also through a bracketed tag).
bool is_reserved_name(std::string_view name, std::span<const std::string> extra_reserved = {});

/// Whether a human's `name` wears the server's bot label `bot_label`.
bool poses_as_bot(std::string_view name, std::string_view bot_label);

/// The longest prefix of `text` whose UTF-8 form fits `limit` bytes, never splitting a
/// character; empty for a limit of 0 or less. Invalid UTF-8 counts as U+FFFD.
std::string _truncate_utf8(std::string_view text, std::int64_t limit);

/// Whether `character` shows nothing: categories Cc, Cf, Cn, Co, Cs and five blank letters.
bool _is_invisible(char32_t character);

/// `requested` in NFKC without invisible characters, white space collapsed, cut to 15 bytes;
/// "Player" when nothing visible is left.
std::string _safe_base_name(std::string_view requested);

/// The letters and digits of the skeleton of `name`.
std::string _alnum_skeleton(std::string_view name);

/// `text` folded like a skeleton but keeping separators and white space (collapsed and trimmed),
/// without the multi-character folds.
std::string _fold_keep_separators(std::string_view text);

/// `head` + `body` cut to fit 15 bytes, with the first "~n" suffix (n from 2) whose skeleton is
/// not in `used`; "P" and the size of `used` in 13 digits when every suffix is taken.
std::string _unique_with_suffix(std::string_view head, std::string_view body,
                                const std::set<std::string>& used);

}  // namespace kelvarn::player_names

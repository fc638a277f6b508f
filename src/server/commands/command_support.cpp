/*
 * Turns the words of a command line into what handlers work with: a player from the roster, a
 * joined or shortened text, a number written out. Name lookups go through match_player_name, which
 * stays silent; find_player adds the reply, and named_or_self falls back to the issuer when there
 * is no argument. A null player from those two means the issuer has already been answered, so a
 * handler just returns. No state is kept between calls.
 */
#include "server/commands/command_support.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::commands {

NameMatch match_player_name(KelvarnServer& server, std::string_view text) {
    const std::string wanted = text::to_lower(text);
    NameMatch found;
    PlayerPtr first_prefix;
    for (const PlayerPtr& player : server.players) {
        const std::string name = text::to_lower(player->name);
        // An exact name wins over earlier prefix matches: with Anna ahead of Ann in the roster,
        // "ann" still finds Ann. The count returned here covers only the players passed so far, so
        // callers test the player before the count.
        if (name == wanted) return {player, found.prefix_matches};
        // Every name starts with an empty text, so without this guard an empty argument would pick
        // a lone player.
        if (!wanted.empty() && name.starts_with(wanted)) {
            if (!first_prefix) first_prefix = player;
            ++found.prefix_matches;
        }
    }
    if (found.prefix_matches == 1) found.player = first_prefix;
    return found;
}

std::string ambiguous_name_reply(std::size_t matches, std::string_view text) {
    return std::to_string(matches) + " players match " + std::string(text) +
           "; type more of the name.";
}

PlayerPtr find_player(CommandContext& ctx, std::string_view text) {
    const NameMatch found = match_player_name(ctx.server, text);
    if (found.player) return found.player;
    if (found.prefix_matches > 1)
        ctx.issuer.send_line(ambiguous_name_reply(found.prefix_matches, text));
    else
        ctx.issuer.send_line("Player not found: " + std::string(text));
    return nullptr;
}

PlayerPtr named_or_self(CommandContext& ctx, std::string_view usage) {
    if (!ctx.args.empty()) return find_player(ctx, ctx.args[0]);
    if (!ctx.issuer.player()) ctx.issuer.send_line(usage);
    return ctx.issuer.player();
}

std::string join_from(const std::vector<std::string>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

std::size_t character_count(std::string_view text) {
    return utf8::decode(text).size();
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    std::u32string points = utf8::decode(text);
    // Cutting decoded code points keeps a multi-byte character from being split.
    if (points.size() > limit) points.resize(limit);
    return utf8::encode(points);
}

std::string decimal_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double;
    // the steps below only place the point. 256 arrives as "2.56e+02", so digits become "256" and
    // the exponent 2.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "?";
    const std::string scientific(buffer, end);
    const std::size_t e = scientific.find('e');
    std::string mantissa = scientific.substr(0, e);
    const int exponent = std::atoi(scientific.c_str() + e + 1);
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        return out + std::to_string(magnitude);
    }
    const int point = exponent + 1;  // digits before the decimal point
    std::string whole;
    std::string fraction;
    // 0.05 has digits "5" and point -1, so one zero goes before the 5; 1500000 has digits "15" and
    // point 7, so five zeros follow; 1.5 has point 1 and is split after its first digit.
    if (point <= 0) {
        whole = "0";
        fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<std::size_t>(point));
        fraction = digits.substr(static_cast<std::size_t>(point));
    }
    if (fraction.empty()) fraction = "0";
    return sign + whole + "." + fraction;
}

}  // namespace kelvarn::commands

/*
 * Turns operator-written templates into a few short chat lines and sends them to a player who has
 * just entered the game. Each template is decoded and split at line breaks, its placeholders are
 * filled in, and the result is filtered, trimmed and cut before it counts as a line. Sending
 * depends on the connection's in-game flag and player, and a flag on the connection keeps it from
 * happening twice.
 */
#include "server/session/join_greeting.h"

#include <unicode/uchar.h>

#include <string>

#include "server/host/kelvarn_server.h"
#include "server/base/server_config.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/server_packets.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

// The plain blank is accepted before the category test, because Unicode files it under
// U_SPACE_SEPARATOR, which the switch rejects.
bool printable(char32_t cp) {
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

bool is_line_break(char32_t cp) {
    switch (cp) {
        case U'\n':
        case U'\r':
        case U'\v':
        case U'\f':
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Lines of `text` split at every line break; "\r\n" counts once and a final break adds no line.
std::vector<std::u32string> split_lines(std::string_view text) {
    const std::u32string decoded = utf8::decode(text);
    std::vector<std::u32string> lines;
    std::u32string current;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const char32_t cp = decoded[i];
        if (!is_line_break(cp)) {
            current.push_back(cp);
            continue;
        }
        // Steps over the "\n" of a pair, so "a\r\nb" gives two lines and not an empty one between
        // them.
        if (cp == U'\r' && i + 1 < decoded.size() && decoded[i + 1] == U'\n') ++i;
        lines.push_back(std::move(current));
        // A moved-from string holds an unspecified value, so it is emptied before the next line is
        // collected.
        current.clear();
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

std::string safe_chat_line(std::string_view text) {
    std::u32string kept;
    for (const char32_t cp : utf8::decode(text)) {
        if (printable(cp)) kept.push_back(cp);
    }
    const auto first = kept.find_first_not_of(U' ');
    if (first == std::u32string::npos) return {};
    // Both ends are inclusive: for "  hi " first is 2 and last is 3, so 3 + 1 - 2 keeps two
    // characters.
    kept = kept.substr(first, kept.find_last_not_of(U' ') + 1 - first);
    std::string out;
    for (const char32_t cp : kept) {
        std::string one;
        utf8::append(one, cp);
        // Stops at the first character that does not fit instead of trying shorter ones after it,
        // so the result is a plain prefix. With 89 bytes used, a two-byte character ends the line
        // at 89.
        if (out.size() + one.size() > JOIN_GREETING_MAX_LINE_BYTES) break;
        out += one;
    }
    return out;
}

std::vector<std::string> join_message_lines(const ServerConfig& config,
                                            std::string_view player_name,
                                            const std::optional<BuildInfo>& build) {
    const BuildInfo& identity = build ? *build : runtime_build_info();
    const std::string name = safe_chat_line(player_name);
    const std::string date = identity.date_label();
    std::vector<std::string> templates;
    templates.push_back(config.join_greeting);
    templates.insert(templates.end(), config.motd.begin(), config.motd.end());

    std::vector<std::string> lines;
    for (const std::string& entry : templates) {
        for (const std::u32string& raw : split_lines(entry)) {
            std::string line = utf8::encode(raw);
            // Filled in one pass per key, so a name holding "{release}" stays as typed.
            std::string filled;
            std::size_t at = 0;
            while (at < line.size()) {
                if (line.compare(at, 8, "{player}") == 0) {
                    filled += name;
                    at += 8;
                } else if (line.compare(at, 9, "{release}") == 0) {
                    filled += identity.release;
                    at += 9;
                } else if (line.compare(at, 12, "{build_date}") == 0) {
                    filled += date;
                    at += 12;
                } else {
                    filled.push_back(line[at++]);
                }
            }
            // Filtering runs after filling, so the release and date texts pass through it too and
            // the byte limit covers the finished line, not the template.
            std::string safe = safe_chat_line(filled);
            if (safe.empty()) continue;
            lines.push_back(std::move(safe));
            // Only lines that survived count towards the limit, and reaching it leaves both loops
            // at once.
            if (lines.size() >= JOIN_GREETING_MAX_LINES) return lines;
        }
    }
    return lines;
}

void send_join_greeting(Connection& connection) {
    if (!connection.in_game || !connection.player || connection._join_greeting_sent) return;
    const std::vector<std::string> lines =
        join_message_lines(connection.server().config, connection.player->name);
    // Set even when there are no lines, so a connection with an empty greeting is not worked out
    // again.
    connection._join_greeting_sent = true;
    for (const std::string& line : lines) {
        packets::ChatMessage message;
        message.player_id = packets::SERVER_PLAYER_ID;
        message.chat_type = packets::CHAT_SYSTEM;
        message.value = line;
        connection.send(message.generate(), true);
    }
}

}  // namespace kelvarn

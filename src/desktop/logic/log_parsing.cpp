#include "desktop/logic/log_parsing.h"

#include <algorithm>

#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

bool is_level_word(std::string_view word) {
    return std::find(LEVELS.begin(), LEVELS.end(), word) != LEVELS.end();
}

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message"; false when the line does not fit.
bool parse_record(std::string_view text, LogLine& out) {
    if (!(digits(text, 0, 4) && text.size() > 19 && text[4] == '-' && digits(text, 5, 2) &&
          text[7] == '-' && digits(text, 8, 2) && text[10] == ' ' && digits(text, 11, 2) &&
          text[13] == ':' && digits(text, 14, 2) && text[16] == ':' && digits(text, 17, 2))) {
        return false;
    }
    std::size_t at = 19;
    if (text.substr(at, 2) != " [") return false;
    at += 2;
    const std::size_t level_start = at;
    while (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') ++at;
    if (at == level_start || at >= text.size() || text[at] != ']') return false;
    const std::string_view level = text.substr(level_start, at - level_start);
    ++at;
    if (at >= text.size() || text[at] != ' ') return false;
    ++at;
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos || colon == at) return false;
    if (colon + 1 >= text.size() || text[colon + 1] != ' ') return false;
    out.time = std::string(text.substr(0, 19));
    out.level = is_level_word(level) ? std::string(level) : "INFO";
    out.logger = std::string(text.substr(at, colon - at));
    out.message = std::string(text.substr(colon + 2));
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
    return text::to_lower(haystack).find(text::to_lower(needle)) != std::string::npos;
}

// "could not " followed directly by "bind" or "create" and later by "host".
bool could_not_bind_host(std::string_view text) {
    for (std::size_t at = text.find("could not "); at != std::string_view::npos;
         at = text.find("could not ", at + 1)) {
        const std::string_view rest = text.substr(at + 10);
        if (starts_with(rest, "bind") || starts_with(rest, "create")) {
            if (rest.find("host") != std::string_view::npos) return true;
        }
    }
    return false;
}

constexpr std::string_view STARTED_LOGGER = "Kelvarn";
constexpr std::string_view RELAY_LOGGER = "server.steam_p2p";
constexpr std::string_view READY = "Steam relay hosting ready: lobby=";

}  // namespace

LogLine parse(std::string_view text, std::string_view previous_level) {
    LogLine line;
    line.text = std::string(text);
    if (parse_record(text, line)) return line;
    line.message = std::string(text);
    const bool continuation =
        starts_with(text, "Traceback") || (!text.empty() && (text[0] == ' ' || text[0] == '\t'));
    if (continuation && (previous_level == "ERROR" || previous_level == "CRITICAL" ||
                         previous_level == "WARNING")) {
        line.level = std::string(previous_level);
    } else {
        line.level = "OUTPUT";
    }
    return line;
}

int level_rank(std::string_view level) {
    const auto it = std::find(LEVELS.begin(), LEVELS.end(), level);
    return it == LEVELS.end() ? 1 : static_cast<int>(it - LEVELS.begin());
}

bool matches(const LogLine& line, std::string_view min_level, std::string_view search) {
    if (level_rank(line.level) < level_rank(min_level)) return false;
    if (search.empty()) return true;
    return utf8::case_folded(line.text).find(utf8::case_folded(search)) != std::string::npos;
}

void SessionEvents::feed(const LogLine& line) {
    const std::string& text = line.message.empty() ? line.text : line.message;
    if (line.logger == STARTED_LOGGER && starts_with(line.message, "Server started: ")) {
        started = true;
    }
    bool ready = false;
    if (line.logger == RELAY_LOGGER && starts_with(line.message, READY)) {
        const std::string_view rest = std::string_view(line.message).substr(READY.size());
        const std::size_t blank = rest.find(' ');
        const std::string_view lobby = rest.substr(0, blank);
        constexpr std::string_view PORT = " virtual_port=";
        if (!lobby.empty() && blank != std::string_view::npos &&
            rest.substr(blank, PORT.size()) == PORT) {
            const std::string_view number = rest.substr(blank + PORT.size());
            std::size_t length = 0;
            while (length < number.size() && number[length] >= '0' && number[length] <= '9') {
                ++length;
            }
            if (length > 0 && length <= 18) {
                steam_lobby = std::string(lobby);
                steam_virtual_port = std::stoll(std::string(number.substr(0, length)));
                ready = true;
            }
        }
    }
    if (!ready && line.logger == RELAY_LOGGER &&
        (starts_with(line.message, "Steam relay hosting stopped") ||
         starts_with(line.message, "Retrying Steam hosting"))) {
        steam_lobby.clear();
    }
    // The address-in-use text arrives in the failed start's error record and the trace lines
    // under it, never in an ordinary record, so ordinary records (chat among them) cannot set it.
    const bool failure_text = line.logger.empty() || level_rank(line.level) >= level_rank("ERROR");
    if (failure_text && (contains_ci(text, "address already in use") || could_not_bind_host(text) ||
                         contains_ci(text, "only one usage of each socket address"))) {
        port_in_use = true;
    }
}

}  // namespace kelvarn::desktop

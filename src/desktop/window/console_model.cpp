/*
 * Turns palette templates and typed text into server commands, and keeps the classified lines the
 * Console tab shows. For a palette entry, suggestions() offers values for its fields and fill()
 * puts the chosen ones into the template. Typed text is cleaned by strip_command(), which
 * validate_command() also uses before it looks up the first word. On the log side, classify()
 * remembers a level for the next line, add() stores a line in the bounded ring, and shown()
 * filters without changing what is stored.
 */
#include "desktop/window/console_model.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "desktop/logic/catalogue.h"
#include "desktop/logic/server_process.h"
#include "server/commands/command_registry.h"
#include "server/host/control_channel.h"
#include "shared/utf8.h"

namespace kelvarn::desktop {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string PaletteEntry::command() const {
    return templ.substr(0, templ.find(' '));
}

// Entries of one category must stay together, since the page starts a new heading each time the
// category changes. Each name in `fields` has to match a {placeholder} in the template, and the
// first one is the value the dialog insists on.
const std::vector<PaletteEntry>& PALETTE() {
    static const std::vector<PaletteEntry> entries{
        {"Status", "status", {}, "Map, mode, players and uptime", "Server"},
        {"Players", "players", {}, "Who is on which team", "Server"},
        {"Scores", "score", {}, "Team scores", "Server"},
        {"Broadcast", "say {message}", {"message"}, "Announce a message to everyone", "Server"},
        {"Restart round", "restart", {}, "Restart the current round on the same map", "Match"},
        {"End round", "endround", {}, "End the round now (leader wins)", "Match"},
        {"Change map", "map {map}", {"map"}, "Switch every player to another map", "Match"},
        {"Change mode", "mode {mode}", {"mode"}, "Switch game mode (tdm, ctf, zom...)", "Match"},
        {"Time left", "time {seconds}", {"seconds"}, "Set the remaining round time", "Match"},
        {"Balance teams", "balance", {}, "Move dead players to even the teams", "Match"},
        {"Kick", "kick {player} {reason}", {"player", "reason"}, "Disconnect a player", "Players"},
        {"Ban",
         "ban {player} {duration} {reason}",
         {"player", "duration", "reason"},
         "Ban by address; duration like 30m, 2h, 1d or perma",
         "Players"},
        {"Unban", "unban {player}", {"player"}, "Lift a ban by address or name", "Players"},
        {"Ban list", "banlist", {}, "Show active bans", "Players"},
        {"Mute", "mute {player}", {"player"}, "Silence a player's chat", "Players"},
        {"Unmute", "unmute {player}", {"player"}, "Allow a player to chat again", "Players"},
        {"Bot status", "bots status", {}, "Bot count and worker health", "Bots"},
        {"Add bots", "bots add {count}", {"count"}, "Add bots now", "Bots"},
        {"Remove bots", "bots remove {count}", {"count"}, "Remove bots (number or all)", "Bots"},
        {"Fill with bots",
         "bots fill {count}",
         {"count"},
         "Keep the server filled to this many players",
         "Bots"},
        {"Bot difficulty",
         "bots difficulty {level}",
         {"level"},
         "casual, normal, hard or mixed",
         "Bots"},
        {"Anti-cheat report", "acreport", {}, "Suspicion scores (detection only)", "Admin"},
        {"Help", "commands", {}, "List every console command", "Admin"},
    };
    return entries;
}

const std::vector<std::string>& CONSOLE_ALIASES() {
    static const std::vector<std::string> aliases{
        "?",      "b",       "k",        "nc",       "who",       "list",     "reset",
        "scores", "endgame", "forceend", "gamemode", "changemap", "infblocks"};
    return aliases;
}

// Fills the template field by field. A missing value counts as empty, so its placeholder vanishes.
// With "say {message}" and the value " hi ", trimming gives "hi" and the result is "say hi".
std::string fill(const PaletteEntry& entry, const std::map<std::string, std::string>& values) {
    std::string text = entry.templ;
    for (const auto& field : entry.fields) {
        const std::string placeholder = "{" + field + "}";
        const auto found = values.find(field);
        std::string value = found == values.end() ? std::string() : trim(found->second);
        // Names keep inner blanks and the server splits its arguments at blanks, so a name
        // travels quoted; `unban` alone reads the whole rest of its line as the name.
        if (field == "player" && !value.empty() && entry.command() != "unban")
            value = commands::quote_word(value);
        // The search resumes behind the inserted value. Starting over at the same place would
        // never end for a value that contains its own placeholder, such as the message
        // "{message}".
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return collapse_whitespace(text);
}

// Slashes go after the outer white space, so blanks behind them stay: "/ say hi" gives " say hi".
// Text of slashes alone gives an empty string.
std::string strip_command(std::string_view text) {
    std::string out = trim(text);
    const auto first = out.find_first_not_of('/');
    return first == std::string::npos ? std::string() : out.substr(first);
}

std::optional<std::string> validate_command(std::string_view text) {
    // The second trim removes blanks that stood behind the slashes; without it "/ status" would
    // give an empty command name below.
    const std::string stripped = trim(strip_command(text));
    if (stripped.empty()) return "Type a command.";
    // Looks at the raw text, so even a line break at the very end is refused.
    if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
        return "Commands must be a single line.";
    }
    if (utf8::decode(trim(text)).size() > MAX_COMMAND_CHARS) {
        return "Commands are limited to " + std::to_string(MAX_COMMAND_CHARS) + " characters.";
    }
    // Only the first word decides: "/KICK Bob" is looked up as "kick", and the arguments are not
    // checked here.
    const std::string name = lower(stripped.substr(0, stripped.find_first_of(" \t")));
    const bool known = std::find(CONSOLE_COMMANDS.begin(), CONSOLE_COMMANDS.end(), name) !=
                           CONSOLE_COMMANDS.end() ||
                       std::find(BUILTIN_COMMANDS.begin(), BUILTIN_COMMANDS.end(), name) !=
                           BUILTIN_COMMANDS.end() ||
                       std::find(CONSOLE_ALIASES().begin(), CONSOLE_ALIASES().end(), name) !=
                           CONSOLE_ALIASES().end();
    if (!known) return "Unknown console command '" + name + "'. Type 'commands' for the list.";
    return std::nullopt;
}

// An empty result makes the dialog show a plain text field instead of a list. That is the case for
// "message", "reason" and "seconds", and for "player" when the snapshot names nobody.
std::vector<std::string> suggestions(const PaletteEntry& entry, std::string_view field,
                                     const nlohmann::json& status,
                                     const std::filesystem::path& maps_dir) {
    if (field == "player") {
        std::vector<std::string> humans, bots;
        if (status.is_object() && status.contains("player_list") &&
            status["player_list"].is_array()) {
            for (const auto& player : status["player_list"]) {
                if (!player.is_object() || !player.contains("name") ||
                    !player["name"].is_string()) {
                    continue;
                }
                const bool bot = json_field(player, "bot", false);
                (bot ? bots : humans).push_back(player["name"].get<std::string>());
            }
        }
        // People come before bots, each group in snapshot order. An entry without a boolean "bot"
        // counts as a person.
        humans.insert(humans.end(), bots.begin(), bots.end());
        return humans;
    }
    if (field == "map") return available_maps(maps_dir);
    if (field == "mode") return REGISTERED_MODE_CODES;
    if (field == "level") {
        std::vector<std::string> codes;
        for (const auto& [code, title] : DIFFICULTIES) codes.push_back(code);
        return codes;
    }
    if (field == "duration") return {"30m", "2h", "1d", "perma"};
    if (field == "count") {
        std::vector<std::string> counts{"1", "2", "4", "8"};
        // "bots add" and "bots fill" share the command word with "bots remove", so the template
        // has to be searched as well before "all" is offered.
        if (entry.command() == "bots" && entry.templ.find("remove") != std::string::npos) {
            counts.emplace_back("all");
        }
        return counts;
    }
    return {};
}

LogLine ConsoleLog::classify(std::string_view raw) {
    LogLine line = parse(raw, last_level_);
    // Remembers the level before the echo check below, so turning an echo into "COMMAND" does not
    // affect the level handed to parse() for the next line.
    if (line.level != "OUTPUT") last_level_ = line.level;
    if (line.logger == "Kelvarn.console" && line.message.starts_with(">")) line.level = "COMMAND";
    return line;
}

// Being static, it leaves last_level_ alone, so a notice between two server lines does not change
// how the second is classified.
LogLine ConsoleLog::local(std::string_view text, std::string_view level) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    LogLine line;
    line.text = std::string(stamp) + " [window] " + std::string(text);
    line.level = std::string(level);
    line.logger = "window";
    line.message = std::string(text);
    line.time = stamp;
    return line;
}

// Makes room before it stores: with a capacity of 6000 the 6001st line pushes out the first, which
// goes back to the caller so that a view can remove it too.
std::optional<LogLine> ConsoleLog::add(LogLine line) {
    std::optional<LogLine> removed;
    if (lines_.size() >= capacity_) {
        removed = std::move(lines_.front());
        lines_.pop_front();
    }
    lines_.push_back(std::move(line));
    return removed;
}

bool ConsoleLog::shown(const LogLine& line, std::string_view min_level, std::string_view search) {
    if (line.level == "COMMAND") {
        // The level is changed on a copy, so the stored line keeps "COMMAND" and with it its
        // colour.
        LogLine judged = line;
        judged.level = "WARNING";
        return matches(judged, min_level, trim(search));
    }
    return matches(line, min_level, trim(search));
}

}  // namespace kelvarn::desktop

/*
 * Turns the words typed by an administrator into changes of the live bot settings and calls on the
 * director. cmd_bots answers a status request at once; for other words it first obtains a director
 * through _ensure_bot_director, then awaits the handler for that subcommand. The handlers share
 * server.config.bots, and fill and add write to it only after their arguments have parsed. Replies
 * go out through the callback, one for each path that runs to its end. The text helpers below
 * build the status and debug lines.
 */
#include "server/bots/runtime/bots_command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

// The most bots one add command brings in: "add 50" is treated as "add 12".
constexpr std::int64_t MAX_ADD = 12;
constexpr std::size_t DEBUG_REPLY_LIMIT = 240;
constexpr std::string_view ABSENT_WORD = "none";

// A whole number as the command reads it (a sign, then digits); none for any other text. A
// number beyond the 64-bit range counts as its nearest end, which every caller clamps anyway.
std::optional<std::int64_t> parse_count(std::string_view text) {
    text = text::strip(text);
    // std::from_chars reads a minus sign but not a plus sign, so the plus is taken off by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the range error, so a number too long for 64 bits with a letter after it is
    // refused as text, not taken as the nearest end of the range.
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        return text.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

// Ignores case, so "Blue" and "TEAM1" both give TEAM1; an unknown word gives none, which the
// caller reports.
std::optional<int> parse_team(const std::string& word) {
    const std::string lower = text::to_lower(word);
    if (lower == "1" || lower == "team1" || lower == "blue") return retail::TEAM1;
    if (lower == "2" || lower == "team2" || lower == "green") return retail::TEAM2;
    return std::nullopt;
}

std::string point_text(const Vector3& p) {
    return "(" + shortest_real(p.x) + ", " + shortest_real(p.y) + ", " + shortest_real(p.z) + ")";
}

asio::awaitable<void> fill(KelvarnServer& server, BotDirector& director,
                           const std::vector<std::string>& args, const CommandReply& reply) {
    if (args.size() != 2) {
        reply("Usage: /bots fill <count>");
        co_return;
    }
    const auto parsed = parse_count(args[1]);
    if (!parsed) {
        reply("Bot fill count must be an integer");
        co_return;
    }
    BotConfig& settings = server.config.bots;
    // With 32 player slots, "fill 50" becomes 32 and "fill -3" becomes 0.
    const std::int64_t count = std::clamp<std::int64_t>(*parsed, 0, server.config.max_players);
    settings.population_mode = "backfill";
    settings.fill_target = count;
    // The bot cap is raised when needed but not lowered: from a cap of 8, a target of 12 makes it
    // 12, while a target of 4 leaves it at 8.
    settings.max_bots = std::max(settings.max_bots, std::min(count, server.config.max_players));
    // Asked for last, when mode, target and cap already hold their new values.
    director.request_population_refresh();
    reply("Bot backfill target set to " + std::to_string(count));
}

asio::awaitable<void> add(KelvarnServer& server, BotDirector& director,
                          const std::vector<std::string>& args, const CommandReply& reply) {
    if (args.size() < 2) {
        reply("Usage: /bots add <count> [team]");
        co_return;
    }
    const auto parsed = parse_count(args[1]);
    if (!parsed) {
        reply("Bot add count must be an integer");
        co_return;
    }
    const std::int64_t count = std::clamp<std::int64_t>(*parsed, 0, MAX_ADD);
    std::optional<int> team;
    if (args.size() >= 3) {
        // A team word that does not parse ends the command before any setting is touched.
        team = parse_team(args[2]);
        if (!team) {
            reply("Team must be 1/blue or 2/green");
            co_return;
        }
    }
    BotConfig& settings = server.config.bots;
    settings.population_mode = "admin";
    // Makes room for the bots already present plus the new ones: with 5 bots and a cap of 6, "add
    // 3" raises the cap to 8.
    settings.max_bots = std::max<std::int64_t>(
        settings.max_bots, static_cast<std::int64_t>(director.bots.size()) + count);
    int added = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // The first refusal ends the loop, so the reply gives the number really added, which can
        // be below the number asked for.
        if (!co_await director.add_bot(team)) break;
        ++added;
    }
    reply("Added " + std::to_string(added) + " bot(s)");
}

// Reads its word as "all", then as a count, and last as the start of a name, so a word made of
// digits is taken as a count even if a bot's name begins with it.
asio::awaitable<void> remove(KelvarnServer& server, BotDirector& director,
                             const std::vector<std::string>& args, const CommandReply& reply) {
    if (args.size() != 2) {
        reply("Usage: /bots remove <count|name|all>");
        co_return;
    }
    server.config.bots.population_mode = "admin";
    std::vector<PlayerPtr> candidates;
    const std::string wanted = text::to_lower(args[1]);
    if (wanted == "all") {
        // The candidates are a separate list of player pointers, so the removal loop does not walk
        // director.bots while it awaits the director.
        candidates = director.bots;
    } else if (const auto n = parse_count(args[1])) {
        // Takes bots from the front of the director's list, held to its length: "remove 10" with 4
        // bots selects 4, and a negative count selects none.
        const auto take = static_cast<std::size_t>(
            std::clamp<std::int64_t>(*n, 0, static_cast<std::int64_t>(director.bots.size())));
        candidates.assign(director.bots.begin(), director.bots.begin() + take);
    } else {
        const std::string prefix = text::to_lower(server.config.bots.name_prefix);
        for (const PlayerPtr& bot : director.bots) {
            const std::string name = text::to_lower(bot->name);
            // The configured prefix may be left out: with the prefix "bot_", the word "al" finds
            // "bot_alan" as well as "alan". The first match ends the search, so a name selects at
            // most one bot.
            if (name.starts_with(wanted) ||
                (!prefix.empty() && name.starts_with(prefix + wanted))) {
                candidates.push_back(bot);
                break;
            }
        }
    }
    int removed = 0;
    for (const PlayerPtr& bot : candidates)
        if (co_await director.remove_bot(bot)) ++removed;
    reply("Removed " + std::to_string(removed) + " bot(s); objective-protected bots were kept");
}

void difficulty(KelvarnServer& server, const std::vector<std::string>& args,
                const CommandReply& reply) {
    // A wrong number of words leaves level empty, which matches no known level and so falls into
    // the usage reply.
    const std::string level = args.size() == 2 ? text::to_lower(args[1]) : std::string();
    if (level != "casual" && level != "normal" && level != "hard" && level != "mixed")
        return reply("Usage: /bots difficulty <casual|normal|hard|mixed>");
    server.config.bots.difficulty = level;
    reply("Bot difficulty set to " + level + " for new profiles");
}

void debug(KelvarnServer& server, const BotDirector& director, const std::vector<std::string>& args,
           const CommandReply& reply) {
    if (args.size() != 2) return reply("Usage: /bots debug <on|off|name>");
    const std::string word = text::to_lower(args[1]);
    if (word == "on" || word == "off") {
        server.config.bots.debug_visualization = word == "on";
        return reply(std::string("Bot debug visualization ") +
                     (word == "on" ? "enabled" : "disabled"));
    }
    // The name goes on as typed, not in lower case; of the rows that come back, the first is
    // shown.
    const std::vector<DebugRow> rows = director.debug_snapshot(args[1]);
    if (rows.empty()) return reply("Bot debug is disabled or no matching bot exists");
    reply(debug_row_line(rows.front()));
}

}  // namespace

std::string shortest_real(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // The letters keep exponents, "inf" and "nan" as they are: 12 becomes "12.0", while 0.5 and
    // 1e+20 stay unchanged.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string debug_row_line(const DebugRow& row) {
    std::string path = "(";
    for (std::size_t i = 0; i < row.path.size(); ++i) {
        if (i > 0) path += ", ";
        path += point_text(row.path[i]);
    }
    // A lone point gets a trailing comma, as in "((1.0, 2.0, 3.0),)", which keeps a path of one
    // point distinct from a bare point.
    if (row.path.size() == 1) path += ",";
    path += ")";
    // The role comes before the points, so a long path is what the length limit cuts.
    std::string line =
        row.name + " action=" + row.action + " edge=" + row.affordance + " role=" + row.role +
        " goal=" + (row.goal ? point_text(*row.goal) : std::string(ABSENT_WORD)) + " path=" + path;
    if (line.size() > DEBUG_REPLY_LIMIT) line.resize(DEBUG_REPLY_LIMIT);
    return line;
}

std::vector<std::string> command_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text::is_space(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !text::is_space(text[end])) ++end;
        // Blanks at the end of the text leave end equal to at, so no empty word is added: "  add
        // 3 " gives "add" and "3".
        if (end > at) words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string bots_status_line(const KelvarnServer& server) {
    // Answers without starting a director, so asking for the status changes nothing.
    if (!server.bots) return "Bots disabled (0 active)";
    const WorkerStatus s = server.bots->status();
    char silence[32];
    std::snprintf(silence, sizeof silence, "%.1f", s.intent_silence_seconds);
    return "Bots=" + std::to_string(server.bots->bots.size()) +
           " worker=" + (s.running ? "up" : "down") +
           " pid=" + (s.process_id ? std::to_string(*s.process_id) : "-") +
           " recycles=" + std::to_string(s.planned_recycles) +
           " crashes=" + std::to_string(s.crash_restarts) +
           " stalls=" + std::to_string(s.stalled_restarts) + " silence=" + silence +
           "s frames=" + std::to_string(s.queued_frames) +
           " intents=" + std::to_string(s.queued_intents) +
           " terrain=" + std::to_string(s.pending_terrain_cells);
}

// The pointer it returns is borrowed: the server owns the director. Calling it again while one
// exists returns that same one.
asio::awaitable<BotDirector*> _ensure_bot_director(KelvarnServer& server) {
    if (server.bots) co_return server.bots.get();
    BotDirector* director = nullptr;
    try {
        director = co_await server._start_bot_director(0);
    } catch (...) {
        static const Logger logger = get_logger("server.bots");
        logger.exception(std::current_exception(),
                         "Bot runtime failed to start; running without bots");
        // Logged here and thrown on, so the command stops before a handler could use a director
        // that is not there.
        throw;
    }
    // Set only after the start has succeeded; a failed start leaves the setting as it was.
    server.config.bots.enabled = true;
    co_return director;
}

asio::awaitable<void> cmd_bots(KelvarnServer& server, const std::vector<std::string>& args,
                               const CommandReply& reply) {
    const std::string sub = args.empty() ? "status" : text::to_lower(args.front());
    if (sub == "status") {
        reply(bots_status_line(server));
        co_return;
    }
    BotDirector& director = *co_await _ensure_bot_director(server);
    if (sub == "fill") {
        co_await fill(server, director, args, reply);
        co_return;
    }
    if (sub == "add") {
        co_await add(server, director, args, reply);
        co_return;
    }
    if (sub == "remove") {
        co_await remove(server, director, args, reply);
        co_return;
    }
    if (sub == "difficulty") {
        difficulty(server, args, reply);
        co_return;
    }
    if (sub == "debug") {
        debug(server, director, args, reply);
        co_return;
    }
    reply("Unknown /bots subcommand");
}

}  // namespace kelvarn::bots

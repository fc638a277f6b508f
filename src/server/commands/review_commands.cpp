// Review commands: the anti-cheat suspicion scores and raw counters (they only read), and the
// team rules, a frozen team score and an unlimited block wallet, each switched per team and
// shown to the clients by its own team-rule packet.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/commands/command_sets.h"
#include "server/commands/command_support.h"
#include "server/host/kelvarn_server.h"
#include "server/host/team.h"
#include "server/moderation/anticheat_report.h"
#include "server/players/player.h"
#include "server/presentation/hud_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::commands {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered_word(std::string_view word) {
    std::string out(text::strip(word));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An empty result means the word was not recognised, which the caller must keep apart from false,
// a real request to switch off.
std::optional<bool> state_word(std::string_view word) {
    const std::string w = lowered_word(word);
    for (const char* on : {"1", "on", "yes", "true", "enable", "enabled"})
        if (w == on) return true;
    for (const char* off : {"0", "no", "off", "false", "disable", "disabled"})
        if (w == off) return false;
    return std::nullopt;
}

// The selected team ids, team 1 first; empty for a word that names no team.
std::vector<int> team_word(KelvarnServer& server, std::string_view word) {
    // The fixed words are tried before the team names, so a team that happened to be called "2" or
    // "all" could not be picked by that name.
    const std::string w = lowered_word(word);
    if (w == "all" || w == "both" || w == "*") return {retail::TEAM1, retail::TEAM2};
    if (w == "1" || w == "team1") return {retail::TEAM1};
    if (w == "2" || w == "team2") return {retail::TEAM2};
    // Team names go through the same trimming and lowering as the typed word. If both teams
    // carried one name, team 1 would win, as it is tested first.
    for (int id : {retail::TEAM1, retail::TEAM2}) {
        if (const Team* team = server.team(id); team && lowered_word(team->name) == w) return {id};
    }
    return {};
}

// Falls back to the id as text when the server has no such team, so an answer can still say which
// one is meant.
std::string team_name(KelvarnServer& server, int id) {
    const Team* team = server.team(id);
    return team != nullptr ? team->name : std::to_string(id);
}

// The separator depends on the output so far being non-empty: "a" and "b" give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

// Measured in bytes, since wrap_review_text compares it with std::string::size.
constexpr std::size_t WRAP_WIDTH = 110;
constexpr std::size_t MAX_SUSPECTS = 5;
// Written where a figure has no value (no profile statistics, no samples).
constexpr const char* ABSENT = "n/a";

// Each wrapped piece becomes a line of its own. An empty text wraps to no pieces, so nothing at
// all is sent.
void send_wrapped(CommandIssuer& issuer, std::string text) {
    for (const std::string& line : wrap_review_text(std::move(text))) issuer.send_line(line);
}

// The player a review command names: the moderation commands' name lookup, then "#id" or a
// bare id. Answers the ambiguity or "Player not found" and gives null.
PlayerPtr find_reviewed(CommandContext& ctx) {
    // The whole argument text is taken rather than its first word, so a name containing spaces can
    // be found.
    const std::string wanted(text::strip(ctx.raw_args));
    const NameMatch found = match_player_name(ctx.server, wanted);
    if (found.player) return found.player;
    // An ambiguous prefix stops the search before ids are tried. If "12" begins two names, the
    // answer is the ambiguity and not player 12; "#12" gets past this unless names begin with that
    // too.
    if (found.prefix_matches > 1) {
        send_wrapped(ctx.issuer, ambiguous_name_reply(found.prefix_matches, wanted));
        return nullptr;
    }
    // Every leading hash is skipped, so "#12" and "12" both leave "12". Text made of hashes alone
    // leaves an empty number, which the next test turns away.
    const std::size_t digits = wanted.find_first_not_of('#');
    const std::string number = digits == std::string::npos ? "" : wanted.substr(digits);
    // These tests keep std::stoi from throwing: only digits get through, and nine of them reach at
    // most 999999999, which fits a 32-bit int. The empty test is needed because all_of is true for
    // an empty range.
    if (!number.empty() && number.size() <= 9 &&
        std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
        if (PlayerPtr by_id = ctx.server.players.get(std::stoi(number))) return by_id;
    send_wrapped(ctx.issuer, "Player not found: " + wanted);
    return nullptr;
}

std::string two(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string one(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Null becomes the absent mark and a float keeps one decimal, so 12.34 reads "12.3". Other values
// are printed as JSON text, which leaves an integer such as 12 as it is.
std::string value_text(const nlohmann::json& value) {
    if (value.is_null()) return ABSENT;
    if (value.is_number_float()) return one(value.get<double>());
    return value.dump();
}

// Pairs come out in the object's own iteration order, so counts of a=1 and b=2 read "a=1 b=2". An
// empty object gives an empty string.
std::string pairs_text(const nlohmann::json& counts) {
    std::string out;
    for (const auto& [label, count] : counts.items())
        out += (out.empty() ? "" : " ") + label + "=" + count.dump();
    return out;
}

using RuleSetter = bool (*)(KelvarnServer&, int, bool);
using RuleReader = bool (*)(const KelvarnServer&, int);

// Shared body of cmd_lockscore and cmd_infiniteblocks, which differ only in their texts and in the
// setter and reader they pass. The number of words picks the action: none shows the usage, a team
// alone reads the state, a team and a state word write it.
void _team_rule_command(CommandContext& ctx, std::string_view usage, std::string_view label,
                        RuleSetter setter, RuleReader reader) {
    const std::string usage_line = "Usage: " + std::string(usage);
    if (ctx.args.empty()) {
        ctx.issuer.send_line(usage_line);
        return;
    }
    const std::vector<int> teams = team_word(ctx.server, ctx.args[0]);
    if (teams.empty()) {
        ctx.issuer.send_line("Unknown team '" + ctx.args[0] + "'. " + std::string(usage));
        return;
    }
    // With only a team given, the reader is asked and no setter runs, so a query cannot alter a
    // rule.
    if (ctx.args.size() < 2) {
        std::vector<std::string> states;
        for (int id : teams)
            states.push_back(team_name(ctx.server, id) +
                             (reader(ctx.server, id) ? ": on" : ": off"));
        ctx.issuer.send_line(std::string(label) + " - " + joined(states));
        return;
    }
    // The state word is parsed before the first setter call, so an unknown word leaves every
    // selected team as it was.
    const std::optional<bool> state = state_word(ctx.args[1]);
    if (!state) {
        ctx.issuer.send_line(usage_line);
        return;
    }
    // Only teams whose setter returned true are named. If "all on" changes just team 2, the answer
    // mentions team 2 alone; if it changes neither, it says "unchanged".
    std::vector<std::string> changed;
    for (int id : teams)
        if (setter(ctx.server, id, *state)) changed.push_back(team_name(ctx.server, id));
    if (changed.empty()) {
        ctx.issuer.send_line(std::string(label) + " unchanged");
        return;
    }
    ctx.issuer.send_line(std::string(label) + (*state ? " on" : " off") + " for " +
                         joined(changed));
}

}  // namespace

// Breaks the text greedily into pieces of at most 110 bytes, at spaces where it can. 250
// characters without a space come out as pieces of 110, 110 and 30, and an empty text gives no
// pieces.
std::vector<std::string> wrap_review_text(std::string text) {
    std::vector<std::string> lines;
    while (text.size() > WRAP_WIDTH) {
        // The search starts at index 109, so a piece cut at a space is at most 109 bytes long and
        // does not include that space.
        std::size_t cut = text.rfind(' ', WRAP_WIDTH - 1);
        // Without a usable space the text is cut hard at the width. A space at index 0 does not
        // count, because cutting there would add an empty line.
        if (cut == std::string::npos || cut == 0) cut = WRAP_WIDTH;
        lines.push_back(text.substr(0, cut));
        // All whitespace at the cut is dropped, so the next piece starts on a visible character.
        // If only whitespace is left, the text becomes empty and the loop ends.
        const std::size_t rest = text.find_first_not_of(" \t\r\n\f\v", cut);
        text = rest == std::string::npos ? std::string() : text.substr(rest);
    }
    if (!text.empty()) lines.push_back(std::move(text));
    return lines;
}

asio::awaitable<void> cmd_acreport(CommandContext& ctx) {
    CommandIssuer& issuer = ctx.issuer;
    // Arguments of blanks alone count as none and lead to the summary of all players instead of a
    // name lookup.
    if (!ctx.raw_args.empty() && !text::strip(ctx.raw_args).empty()) {
        const PlayerPtr player = find_reviewed(ctx);
        // find_reviewed has already told the issuer why there is no player, so nothing more is
        // sent.
        if (!player) co_return;
        const auto report = anticheat_report::analyze_player(ctx.server, player.get());
        if (!report) {
            send_wrapped(issuer, player->name + " is a bot (never analysed).");
            co_return;
        }
        send_wrapped(issuer, "AC " + report->name + " (#" + std::to_string(report->player_id) +
                                 ") score " + two(report->score) + " " +
                                 (report->flagged ? "FLAGGED" : "not flagged"));
        if (report->reasons.empty())
            send_wrapped(issuer, "  no check over threshold (or samples too small)");
        for (const auto& reason : report->reasons)
            send_wrapped(issuer,
                         "  [" + one(reason.score) + "] " + reason.check + ": " + reason.detail);
        co_return;
    }
    // The suspects list points into this vector, so it has to stay alive and unchanged until the
    // last line is built.
    const auto reports = anticheat_report::analyze_all(ctx.server);
    std::vector<const anticheat_report::SuspicionReport*> suspects;
    for (const auto& report : reports)
        if (report.score > 0.0) suspects.push_back(&report);
    if (suspects.empty()) {
        send_wrapped(issuer, "AC: no suspicious players (" + std::to_string(reports.size()) +
                                 " humans analysed).");
        co_return;
    }
    // Suspects are shown in the order analyze_all returned them, with no sorting here, so the word
    // "top" rests on that order. With 8 suspects among 20 reports the heading reads "AC top 5 of
    // 20 humans:".
    const std::size_t shown = std::min(MAX_SUSPECTS, suspects.size());
    send_wrapped(issuer, "AC top " + std::to_string(shown) + " of " +
                             std::to_string(reports.size()) + " humans:");
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& report = *suspects[i];
        std::vector<std::string> names;
        for (const auto& reason : report.reasons) names.push_back(reason.check);
        // The mark is one character wide either way, so flagged and unflagged rows line up.
        send_wrapped(issuer, std::string(report.flagged ? "!" : " ") + "#" +
                                 std::to_string(report.player_id) + " " + report.name + " score " +
                                 two(report.score) + ": " + joined(names));
    }
}

asio::awaitable<void> cmd_acstats(CommandContext& ctx) {
    CommandIssuer& issuer = ctx.issuer;
    if (text::strip(ctx.raw_args).empty()) {
        send_wrapped(issuer, "Usage: /acstats <player>");
        co_return;
    }
    const PlayerPtr player = find_reviewed(ctx);
    if (!player) co_return;
    // The object is const, so operator[] cannot add a missing key and requires each one to exist.
    // raw_stats therefore has to supply every key read below, with null for a figure that has no
    // value.
    const nlohmann::json s = anticheat_report::raw_stats(*player);
    send_wrapped(issuer, "AC stats " + player->name + " (#" + std::to_string(player->id) + ")" +
                             (player->is_bot ? " [bot]" : ""));
    send_wrapped(issuer, "K/D " + value_text(s["kills"]) + "/" + value_text(s["deaths"]) +
                             " hitscan kills " + value_text(s["hitscan_kills"]) + " HS kills " +
                             value_text(s["headshot_kills"]));
    send_wrapped(issuer, "shots " + value_text(s["shots"]) + " hits " + value_text(s["hits"]) +
                             " headshots " + value_text(s["headshots"]) + " pellet hits " +
                             value_text(s["pellet_hits"]) + " seed shots " +
                             value_text(s["pellet_seed_shots"]));
    // JSON keys are text and iterate in text order, which puts "10" before "9". They are turned
    // into ints and sorted as numbers; std::stoi throws on a key that does not begin with a
    // number.
    std::vector<std::pair<int, nlohmann::json>> weapons;
    for (const auto& [tool, counts] : s["weapons"].items())
        weapons.emplace_back(std::stoi(tool), counts);
    std::sort(weapons.begin(), weapons.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [tool, counts] : weapons) {
        const auto shots = counts["shots"].get<std::int64_t>();
        const auto hits = counts["hits"].get<std::int64_t>();
        // No shots gives "-" and avoids a division by zero. Under the default rounding mode
        // nearbyint sends a half to the even neighbour, so 1 hit in 8 shots, 12.5, prints as
        // "12%".
        const std::string accuracy =
            shots > 0 ? std::to_string(static_cast<long long>(std::nearbyint(
                            100.0 * static_cast<double>(hits) / static_cast<double>(shots)))) +
                            "%"
                      : "-";
        send_wrapped(issuer, "  tool " + std::to_string(tool) + ": " + std::to_string(shots) +
                                 " shots " + std::to_string(hits) + " hits (" + accuracy + ") " +
                                 counts["headshots"].dump() + " hs");
    }
    const nlohmann::json& aim = s["aim"];
    send_wrapped(issuer, "aim: engaged " + value_text(aim["engaged"]) + " on-head " +
                             value_text(aim["on_head"]) + " snaps " + value_text(aim["snaps"]) +
                             " acq " + value_text(aim["acquisition_samples"]) + " median " +
                             value_text(aim["acquisition_median_ms"]) + " ms");
    // A group without entries is left out, so the answer carries only counters that hold
    // something.
    for (const char* field :
         {"origin_error", "origin_error_fallback", "aim_angle", "aim_angle_fallback"})
        if (!s[field].empty())
            send_wrapped(issuer, std::string(field) + ": " + pairs_text(s[field]));
    if (!s["violations"].empty())
        send_wrapped(issuer, "violations: " + pairs_text(s["violations"]));
    if (!s["rejected"].empty()) send_wrapped(issuer, "rejected: " + pairs_text(s["rejected"]));
    // A null delay drops the whole line here, whereas the lines above print the absent mark for
    // single null figures.
    if (const nlohmann::json& delay = s["input_queue_delay"]; !delay.is_null()) {
        send_wrapped(issuer, "input queue delay: n=" + value_text(delay["samples"]) +
                                 " p50=" + value_text(delay["p50"]) +
                                 " max=" + value_text(delay["max"]) + " ticks");
    }
}

asio::awaitable<void> cmd_lockscore(CommandContext& ctx) {
    _team_rule_command(ctx, "/lockscore <1|2|all> [on|off]", "Score lock",
                       &hud::set_team_lock_score, &hud::team_score_locked);
    // The shared body is a plain function and awaits nothing; this co_return makes the command a
    // coroutine.
    co_return;
}

asio::awaitable<void> cmd_infiniteblocks(CommandContext& ctx) {
    _team_rule_command(ctx, "/infiniteblocks <1|2|all> [on|off]", "Infinite blocks",
                       &hud::set_team_infinite_blocks, &hud::team_infinite_blocks);
    co_return;
}

}  // namespace kelvarn::commands

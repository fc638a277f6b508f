// netcode, map, mode, restart, endround, say, fog, time and balance: administrator commands
// that steer the running server. The four life-cycle commands refuse under the Map Creator and
// tutorial hosts.

#include <cmath>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/commands/command_sets.h"
#include "server/commands/command_support.h"
#include "server/host/kelvarn_server.h"
#include "server/host/match_transition.h"
#include "server/players/player.h"
#include "server/players/team_balance.h"
#include "server/presentation/announcements.h"
#include "server/world/world_manager.h"
#include "shared/packets/fog_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::commands {

namespace {

const char* python_bool(bool value) {
    return value ? "True" : "False";
}

// An empty result means the command may go on. The Map Creator flag is tested first, so its text
// wins if both flags are set.
std::optional<std::string> _isolated_runtime_refusal(const KelvarnServer& server) {
    if (server.config.ugc_runtime) return "Not available in the Map Creator session.";
    if (server.config.tutorial_runtime) return "Not available in the Tutorial.";
    return std::nullopt;
}

// Sends the refusal itself, so a caller that gets true only has to stop. The map, mode, restart
// and endround commands call it before doing anything else.
bool refused_in_isolated_host(CommandContext& ctx) {
    if (auto refusal = _isolated_runtime_refusal(ctx.server)) {
        ctx.issuer.send_line(*refusal);
        return true;
    }
    return false;
}

// Works out on whose behalf a transition is asked for. A player's peer is looked up again in the
// server to get the connection that for_connection takes. A missing player, connection or lookup
// result gives an empty value, which cmd_map and cmd_mode pass on as it is.
std::optional<TransitionRequester> requester_of(CommandContext& ctx) {
    if (ctx.issuer.is_console()) return TransitionRequester::for_console();
    const PlayerPtr& player = ctx.issuer.player();
    if (!player || player->connection == nullptr) return std::nullopt;
    auto connection = ctx.server.get_connection(player->connection->peer());
    if (!connection) return std::nullopt;
    return TransitionRequester::for_connection(connection);
}

// Success that needs a reconnect is the one case without an answer here; failures and all other
// successes send the result's message.
void answer_transition(CommandContext& ctx, const TransitionResult& result) {
    if (result.ok && result.reconnect_required) return;
    ctx.issuer.send_line(result.message);
}

std::string netcode_state(const ServerConfig& config) {
    return std::string("selfrow=") + python_bool(config.worldupdate_include_self) +
           " offset=" + std::to_string(config.worldupdate_loop_offset) +
           " interval=" + std::to_string(config.worldupdate_self_row_interval);
}

}  // namespace

asio::awaitable<void> cmd_netcode(CommandContext& ctx) {
    ServerConfig& config = ctx.server.config;
    if (ctx.args.empty()) {
        ctx.issuer.send_line(netcode_state(config));
        co_return;
    }
    const std::string usage = "usage: /netcode selfrow on|off offset <n> interval <n>";
    // Arguments are read as key and value pairs, and each pair takes effect at once. In "selfrow
    // on offset x" the first setting is already stored when the second is turned down.
    for (std::size_t i = 0; i < ctx.args.size(); i += 2) {
        const std::string key = text::to_lower(ctx.args[i]);
        // The key is checked before its value is looked for, so a lone unknown word is reported as
        // an unknown key and a lone known one gets the usage line.
        if (key != "selfrow" && key != "self" && key != "offset" && key != "interval") {
            ctx.issuer.send_line("unknown key: " + key);
            co_return;
        }
        if (i + 1 >= ctx.args.size()) {
            ctx.issuer.send_line(usage);
            co_return;
        }
        const std::string& value = ctx.args[i + 1];
        if (key == "selfrow" || key == "self") {
            const std::string word = text::to_lower(value);
            // Only on, true and 1 switch the setting on; every other word switches it off.
            config.worldupdate_include_self = word == "on" || word == "true" || word == "1";
            continue;
        }
        const auto number = text::parse_int(value);
        if (!number) {
            ctx.issuer.send_line(usage);
            co_return;
        }
        if (key == "offset") {
            config.worldupdate_loop_offset = *number;
        } else {
            // The interval never drops below 1, so 0 and -5 are both stored as 1.
            config.worldupdate_self_row_interval = std::max<std::int64_t>(1, *number);
        }
    }
    ctx.issuer.send_line("netcode -> " + netcode_state(config));
}

asio::awaitable<void> cmd_map(CommandContext& ctx) {
    if (refused_in_isolated_host(ctx)) co_return;
    // The whole argument text is used, so a map name may contain spaces; cmd_mode takes only its
    // first word.
    const std::string name(text::strip(ctx.raw_args));
    if (name.empty()) {
        const std::string current =
            ctx.server.world_manager ? ctx.server.world_manager->map_name() : std::string();
        ctx.issuer.send_line("Current map: " + current);
        ctx.issuer.send_line("Usage: /map <mapname>");
        co_return;
    }
    if (!ctx.server.match_transition) co_return;
    answer_transition(ctx,
                      ctx.server.match_transition->request_map_change(name, requester_of(ctx)));
}

asio::awaitable<void> cmd_mode(CommandContext& ctx) {
    if (refused_in_isolated_host(ctx)) co_return;
    if (ctx.args.empty()) {
        ctx.issuer.send_line("Current mode: " +
                             (ctx.server.mode ? ctx.server.mode->name : std::string("None")));
        ctx.issuer.send_line("Usage: /mode <tdm|ctf|cctf|zom|vip|mh|tc|dia|dem|oc|arena>");
        co_return;
    }
    if (!ctx.server.match_transition) co_return;
    answer_transition(
        ctx, ctx.server.match_transition->request_mode_change(ctx.args[0], requester_of(ctx)));
}

asio::awaitable<void> cmd_restart(CommandContext& ctx) {
    if (refused_in_isolated_host(ctx)) co_return;
    if (!ctx.server.match_transition) co_return;
    // The restart is awaited because its result decides the answer: a failure goes to the issuer
    // alone, and the overlay reaches everyone only after success.
    const TransitionResult result = co_await ctx.server.match_transition->restart_round();
    if (!result.ok) {
        ctx.issuer.send_line(result.message);
        co_return;
    }
    broadcast_overlay(ctx.server, "Match restarted!");
}

asio::awaitable<void> cmd_endround(CommandContext& ctx) {
    if (refused_in_isolated_host(ctx)) co_return;
    BaseMode* mode = ctx.server.mode.get();
    // Besides a missing mode this catches one that has already ended, so a round is not ended
    // twice.
    if (mode == nullptr || mode->ended) {
        ctx.issuer.send_line("No active round to end.");
        co_return;
    }
    // Stays empty unless the first word is 1 or 2. An unparsed number compares unequal to both, so
    // "/endround", "/endround x" and "/endround 7" all end the round by time, without a named
    // winner.
    std::optional<int> winner;
    if (!ctx.args.empty()) {
        const auto number = text::parse_int(ctx.args[0]);
        if (number == 1) winner = retail::TEAM1;
        if (number == 2) winner = retail::TEAM2;
    }
    if (winner) {
        co_await mode->_end_by_score(*winner);
    } else {
        co_await mode->_end_by_time();
    }
}

asio::awaitable<void> cmd_say(CommandContext& ctx) {
    const std::string message(text::strip(ctx.raw_args));
    if (message.empty()) {
        ctx.issuer.send_line("Usage: /say <message>");
        co_return;
    }
    // The prefix is added before the length is measured. Its 9 characters come out of the 256 the
    // refusal names, which leaves 247 for the message. A longer text is refused, not cut as in
    // cmd_pm.
    const std::string announcement = "[SERVER] " + message;
    if (character_count(announcement) > announcements::MAX_ANNOUNCEMENT_LENGTH) {
        ctx.issuer.send_line("Announcement is too long (max 256 characters)");
        co_return;
    }
    broadcast_overlay(ctx.server, announcement);
}

asio::awaitable<void> cmd_fog(CommandContext& ctx) {
    if (ctx.args.size() != 3) {
        ctx.issuer.send_line("Usage: /fog <r> <g> <b>");
        co_return;
    }
    // All three values are parsed and then range-checked before anything is sent or stored, so bad
    // input changes nothing. They stay 64 bits wide until the check, so the narrowing casts below
    // only meet 0 to 255.
    std::array<std::int64_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = text::parse_int(ctx.args[i]);
        if (!value) {
            ctx.issuer.send_line("Invalid RGB values");
            co_return;
        }
        rgb[i] = *value;
    }
    for (const std::int64_t value : rgb) {
        if (value < 0 || value > 255) {
            ctx.issuer.send_line("RGB values must be in range 0-255");
            co_return;
        }
    }
    packets::FogColor fog;
    // Packs red into the highest of three bytes and blue into the lowest: 255, 128, 0 gives
    // 16711680 + 32768 + 0 = 16744448, which is 0xFF8000.
    fog.color = static_cast<std::uint32_t>(rgb[0] * 65536 + rgb[1] * 256 + rgb[2]);
    ctx.server.broadcast(fog.generate());
    ctx.server.fog_color_override =
        RgbColor{static_cast<int>(rgb[0]), static_cast<int>(rgb[1]), static_cast<int>(rgb[2])};
    ctx.issuer.send_line("Fog color set to (" + std::to_string(rgb[0]) + ", " +
                         std::to_string(rgb[1]) + ", " + std::to_string(rgb[2]) + ")");
}

asio::awaitable<void> cmd_time(CommandContext& ctx) {
    BaseMode* mode = ctx.server.mode.get();
    if (mode == nullptr) {
        ctx.issuer.send_line("No active game mode");
        co_return;
    }
    if (!ctx.args.empty()) {
        const auto seconds = text::parse_int(ctx.args[0]);
        if (!seconds || *seconds < 0) {
            ctx.issuer.send_line("Invalid time value");
            co_return;
        }
        // The three fields are set together so that the new limit counts from now. With the old
        // elapsed time left in place, the remaining time would come out shorter than the value
        // just announced.
        mode->time_limit = static_cast<double>(*seconds);
        mode->start_time = wall_clock_seconds();
        mode->elapsed_time = 0.0;
        ctx.issuer.send_line("Time remaining set to " + std::to_string(*seconds) + " seconds");
        co_return;
    }
    // Elapsed time may run past the limit, so the difference is held at zero. The fraction is then
    // dropped: 125.9 seconds left become 125 and print as "2:05", the zero being added for seconds
    // below 10.
    const double remaining = std::max(0.0, mode->time_limit - mode->elapsed_time);
    const auto whole = static_cast<std::int64_t>(remaining);
    const std::int64_t seconds = whole % 60;
    ctx.issuer.send_line("Time remaining: " + std::to_string(whole / 60) + ":" +
                         (seconds < 10 ? "0" : "") + std::to_string(seconds));
}

asio::awaitable<void> cmd_balance(CommandContext& ctx) {
    if (!ctx.server.team_balance) {
        ctx.issuer.send_line("Team balancing is unavailable");
        co_return;
    }
    const TeamCounts before = team_counts(ctx.server);
    // A gap of one counts as balanced, since an odd number of players cannot be split more evenly.
    if (std::abs(before.team1 - before.team2) <= 1) {
        ctx.issuer.send_line("Teams are already balanced");
        co_return;
    }
    const int moved = co_await ctx.server.team_balance->force_balance();
    // The teams are counted again because a move may not close the gap. From 6 against 2, one move
    // leaves 5 against 3, and the answer adds that they are still 2 apart.
    const TeamCounts after = team_counts(ctx.server);
    const int difference = std::abs(after.team1 - after.team2);
    const std::string note =
        difference <= 1 ? std::string()
                        : "; still " + std::to_string(difference) +
                              " apart (live, carrying or mode-locked players are never moved)";
    ctx.issuer.send_line("Teams balanced: " + std::to_string(moved) + " player(s) moved" + note);
}

}  // namespace kelvarn::commands

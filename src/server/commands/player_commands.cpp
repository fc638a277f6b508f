// help, kill, team, score, players, pm, me, ping and stats: the commands open to every player.

#include <enet/enet.h>

#include <cstdio>

#include "server/commands/command_sets.h"
#include "server/commands/command_support.h"
#include "server/handlers/social_handlers.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::commands {

namespace {

// A negative constant is raised to zero before the cast, because a negative int turned into size_t
// would become a huge limit and nothing would be cut.
std::size_t chat_limit() {
    return static_cast<std::size_t>(std::max(0, retail::MAX_CHAT_MESSAGE_LENGTH()));
}

// The flag must match exactly, so calling this once with false and once with true splits one list
// into two that never overlap.
std::string listing(const std::vector<const Command*>& commands, bool admin_only) {
    std::vector<std::string> names;
    for (const Command* command : commands)
        if (command->admin_only == admin_only) names.push_back("/" + command->name);
    return text::join(names, ", ");
}

}  // namespace

asio::awaitable<void> cmd_help(CommandContext& ctx) {
    if (!ctx.args.empty()) {
        // Asking for a command by name looks at neither its hidden nor its admin flag; those two
        // shape only the list further down.
        const Command* command = get_command(ctx.args[0]);
        if (command == nullptr) {
            ctx.issuer.send_line("Unknown command: " + ctx.args[0]);
            co_return;
        }
        ctx.issuer.send_line("/" + command->name + ": " + command->description);
        if (!command->usage.empty()) ctx.issuer.send_line("Usage: " + command->usage);
        if (!command->aliases.empty())
            ctx.issuer.send_line("Aliases: " + text::join(command->aliases, ", "));
        co_return;
    }
    std::vector<const Command*> shown;
    for (const Command* command : get_all_commands())
        if (!command->hidden) shown.push_back(command);
    ctx.issuer.send_line("Commands:");
    ctx.issuer.send_line(listing(shown, false));
    // The admin line is built for every issuer but sent only to an admin, and its heading is
    // dropped along with it when no admin command is shown.
    const std::string admin_line = listing(shown, true);
    if (ctx.issuer.admin() && !admin_line.empty()) {
        ctx.issuer.send_line("Admin commands:");
        ctx.issuer.send_line(admin_line);
    }
}

asio::awaitable<void> cmd_kill(CommandContext& ctx) {
    const PlayerPtr& player = ctx.issuer.player();
    if (!player) co_return;
    // This check keeps a life that is already over from being ended a second time.
    if (!player->alive) {
        ctx.issuer.send_line("You're already dead!");
        co_return;
    }
    end_life_for_transition(ctx.server, *player, retail::CLASS_CHANGE_KILL);
}

asio::awaitable<void> cmd_team(CommandContext& ctx) {
    if (ctx.args.empty()) {
        ctx.issuer.send_line("Usage: /team <team1|team2|spectator>");
        co_return;
    }
    // Lowering the word first lets "Spec" match. The digits taken are 2, 3 and 0, so "/team 1"
    // ends in the invalid-team answer, while the team-rule commands read 1 and 2 as the two teams.
    const std::string word = text::to_lower(ctx.args[0]);
    int team = -1;
    std::string label;
    if (word == "team1" || word == "2") {
        team = retail::TEAM1;
        label = "team 1";
    } else if (word == "team2" || word == "3") {
        team = retail::TEAM2;
        label = "team 2";
    } else if (word == "spectator" || word == "spec" || word == "0") {
        team = retail::TEAM_SPECTATOR;
        label = "the spectators";
    } else {
        ctx.issuer.send_line("Invalid team. Use: team1, team2, or spectator");
        co_return;
    }
    // The word is checked before the player, so an issuer without a player still hears about a
    // wrong team name but gets no answer to a valid one.
    const PlayerPtr& player = ctx.issuer.player();
    if (!player) co_return;
    // The confirmation goes out only once change_team reports success; on false this command adds
    // no line of its own.
    if (!change_team(ctx.server, player, team, true)) co_return;
    ctx.issuer.send_line("You joined " + label);
}

asio::awaitable<void> cmd_score(CommandContext& ctx) {
    for (const auto& [id, team] : ctx.server.teams) {
        ctx.issuer.send_line(team.name + ": " + std::to_string(team.score) + " points (" +
                             std::to_string(team.player_count()) + " players)");
    }
    // Nothing above awaits, so this co_return is what makes the function a coroutine.
    co_return;
}

asio::awaitable<void> cmd_players(CommandContext& ctx) {
    // The total comes from the server's player table while the names below come from the team
    // rosters, so a player on no roster is counted here but not named.
    ctx.issuer.send_line("Players (" + std::to_string(ctx.server.players.size()) + "/" +
                         std::to_string(ctx.server.config.max_players) + "):");
    for (const auto& [id, team] : ctx.server.teams) {
        std::vector<std::string> names;
        for (const Player* member : team.players) names.push_back(member->name);
        if (names.empty()) continue;
        ctx.issuer.send_line(team.name + ": " + text::join(names, ", "));
    }
    co_return;
}

asio::awaitable<void> cmd_pm(CommandContext& ctx) {
    if (ctx.args.size() < 2) {
        ctx.issuer.send_line("Usage: /pm <player> <message>");
        co_return;
    }
    if (ctx.issuer.muted()) {
        ctx.issuer.send_line("You are muted.");
        co_return;
    }
    // The message is cut before the prefix is added, so the "[PM from ...]" part comes on top of
    // the chat limit. Both sides are shown the same cut text.
    const std::string message = cut_characters(join_from(ctx.args, 1), chat_limit());
    const PlayerPtr target = find_player(ctx, ctx.args[0]);
    if (!target) co_return;
    send_message(ctx.server, *target, "[PM from " + ctx.issuer.name() + "]: " + message);
    ctx.issuer.send_line("[PM to " + target->name + "]: " + message);
}

asio::awaitable<void> cmd_me(CommandContext& ctx) {
    const std::string action(text::strip(ctx.raw_args));
    const PlayerPtr& player = ctx.issuer.player();
    // An empty action, a muted issuer and an issuer without a player all end here without an
    // answer.
    if (action.empty() || ctx.issuer.muted() || !player) co_return;
    packets::ChatMessage line;
    line.player_id = player->id;
    line.chat_type = packets::CHAT_ALL;
    // Here the "* " prefix counts towards the limit, unlike in cmd_pm: a limit of 10 would leave 8
    // characters for the action.
    line.value = cut_characters("* " + action, chat_limit());
    _relay_chat(ctx.server, *player, line.generate(), false);
}

asio::awaitable<void> cmd_ping(CommandContext& ctx) {
    const PlayerPtr& player = ctx.issuer.player();
    // The tests run left to right, so peer() is called only on a connection that exists. A bot, or
    // an issuer without a player, drops through to the "unavailable" line.
    if (player && !player->is_bot && player->connection != nullptr &&
        player->connection->peer() != nullptr) {
        ctx.issuer.send_line(
            "Your ping: " + std::to_string(player->connection->peer()->roundTripTime) + " ms");
        co_return;
    }
    ctx.issuer.send_line("Ping unavailable (no active connection).");
}

asio::awaitable<void> cmd_stats(CommandContext& ctx) {
    const PlayerPtr target = named_or_self(ctx, "Usage: /stats [player]");
    if (!target) co_return;
    // Deaths are raised to at least 1 for the division only: 7 kills and 0 deaths give 7.00, 7
    // kills and 3 deaths give 2.33. The line sent still prints the real death count.
    const double ratio = static_cast<double>(target->kills) /
                         static_cast<double>(std::max<std::int64_t>(target->deaths, 1));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", ratio);
    ctx.issuer.send_line(target->name + " - Kills: " + std::to_string(target->kills) +
                         ", Deaths: " + std::to_string(target->deaths) + ", K/D: " + buffer);
}

}  // namespace kelvarn::commands

// The fixed command table in registration order: administration and login, player commands,
// server commands. The bot runtime registers `bots` after the server commands and the review
// commands follow it, each from its own set.

#include "server/bots/runtime/bots_command.h"
#include "server/commands/command_sets.h"

namespace kelvarn::commands {

namespace {

// Builds one table row and hands it to register_command. A key already present is replaced there,
// so a name or alias used in two rows would end up with the later one.
void add(std::string name, CommandHandler handler, std::vector<std::string> aliases,
         bool admin_only, std::string usage, std::string description, bool hidden = false) {
    register_command(Command{std::move(name), std::move(handler), std::move(aliases), admin_only,
                             std::move(usage), std::move(description), hidden});
}

// Adapts the bot runtime's command, which takes the server, the words and a reply callback, to the
// handler signature of this table. Inside this namespace the plain name cmd_bots means this
// wrapper.
asio::awaitable<void> cmd_bots(CommandContext& ctx) {
    CommandIssuer& issuer = ctx.issuer;
    // The callback holds a reference into ctx, so ctx must stay alive until the awaited command
    // has finished. Awaiting it here also keeps `reply` itself alive in this coroutine's frame.
    const bots::CommandReply reply = [&issuer](std::string text) { issuer.send_line(text); };
    co_await bots::cmd_bots(ctx.server, ctx.args, reply);
}

}  // namespace

// Row order is the order get_all_commands returns. The usage strings are only stored here, not
// parsed: each handler checks its own arguments, and some, such as cmd_kick, repeat the usage in
// their replies, so both places change together.
void register_command_sets() {
    add("kick", cmd_kick, {"k"}, true, "/kick <player> [reason]", "Kick a player from the server");
    // The duration may be left out: when parse_duration returns a negative value for the second
    // word, that word already belongs to the reason and the ban is permanent.
    add("ban", cmd_ban, {"b"}, true, "/ban <player> [duration] [reason]",
        "Ban a player from the server");
    add("mute", cmd_mute, {}, true, "/mute <player>", "Mute a player");
    add("unmute", cmd_unmute, {}, true, "/unmute <player>", "Unmute a player");
    // Three words that all read as numbers move the issuer; otherwise the words are names, so "/tp
    // Ann Bob" moves Ann to Bob.
    add("tp", cmd_teleport, {"teleport"}, true, "/tp <player> [target] or /tp <x> <y> <z>",
        "Teleport a player");
    // The player is optional only for an issuer with a body; the console gets a usage reply when
    // it names nobody.
    add("god", cmd_god, {}, true, "/god [player]", "Toggle god mode");
    // Not admin-only, since the issuer is not yet an administrator when logging in. This name and
    // "claimhost" also stand in CREDENTIAL_COMMANDS, so renaming either row needs the same change
    // there to keep its arguments out of the log.
    add("admin", cmd_admin_login, {"login"}, false, "/admin <password>", "Login as admin");
    // The final true hides the row from the /help listing only; the command can still be looked up
    // and run.
    add("claimhost", cmd_claim_host, {}, false, "/claimhost <token>",
        "Room creator's one-time admin claim (sent by the client)", true);
    add("roompassword", cmd_room_password, {"roompass"}, true, "/roompassword",
        "Show this player-hosted room's admin password");

    add("help", cmd_help, {"?", "commands"}, false, "/help [command]", "Show available commands");
    add("kill", cmd_kill, {"suicide"}, false, "/kill", "Kill yourself");
    add("team", cmd_team, {}, false, "/team <team1|team2|spectator>", "Change your team");
    add("score", cmd_score, {"scores"}, false, "/score", "Show current scores");
    add("players", cmd_players, {"who", "list"}, false, "/players", "List all players");
    add("pm", cmd_pm, {"msg", "whisper", "w"}, false, "/pm <player> <message>",
        "Send a private message");
    add("me", cmd_me, {}, false, "/me <action>", "Describe an action");
    add("ping", cmd_ping, {}, false, "/ping", "Show your ping");
    add("stats", cmd_stats, {}, false, "/stats [player]", "Show player stats");

    add("netcode", cmd_netcode, {"nc"}, true,
        "/netcode [selfrow on|off] [offset <n>] [interval <n>]",
        "Live-tune WorldUpdate self-row reconciliation (no restart)");
    add("map", cmd_map, {"changemap"}, true, "/map <mapname>", "Change the current map");
    add("mode", cmd_mode, {"gamemode"}, true, "/mode <tdm|ctf|cctf|zom|vip|mh|tc|dia|dem|oc|arena>",
        "Change the game mode");
    add("restart", cmd_restart, {"reset"}, true, "/restart", "Restart the current round/match");
    // The description holds two arrows outside ASCII, so its byte length can differ from its
    // character count.
    add("endround", cmd_endround, {"endgame", "forceend"}, true, "/endround [team]",
        "Force the current round to end (victory audio \u2192 stats screen \u2192 restart)");
    add("say", cmd_say, {}, true, "/say <message>", "Send a server announcement");
    add("fog", cmd_fog, {}, true, "/fog <r> <g> <b>", "Set fog color");
    add("time", cmd_time, {}, true, "/time [seconds]", "Show or set remaining time");
    add("balance", cmd_balance, {}, true, "/balance", "Force team balance");
    // The adjacent literals join into one usage string, so the blank after "difficulty" has to
    // stay.
    add("bots", cmd_bots, {}, true,
        "/bots status|fill <count>|add <count> [team]|remove <count|name|all>|difficulty "
        "<casual|normal|hard|mixed>|debug <on|off|name>",
        "Manage isolated server-owned bots");

    add("acreport", cmd_acreport, {}, true, "/acreport [player]",
        "Anti-cheat suspicion scores (detection only)");
    add("acstats", cmd_acstats, {}, true, "/acstats <player>",
        "Raw anti-cheat counters for a player");
    add("lockscore", cmd_lockscore, {}, true, "/lockscore <1|2|all> [on|off]",
        "Freeze a team's score (TeamLockScore)");
    add("infiniteblocks", cmd_infiniteblocks, {"infblocks"}, true,
        "/infiniteblocks <1|2|all> [on|off]",
        "Give a team an unlimited block wallet (TeamInfiniteBlocks)");
}

}  // namespace kelvarn::commands

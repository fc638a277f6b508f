// kick, ban, mute, unmute, tp and god: administrator commands that act on one player. Kicks
// and bans are announced to everybody on the top-screen lane; the others answer the issuer and
// tell a changed target privately.

#include <cmath>

#include "server/bots/runtime/bot_director.h"
#include "server/commands/command_sets.h"
#include "server/commands/command_support.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/ban_manager.h"
#include "server/moderation/moderation_state.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/session/connection.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::commands {

namespace {

constexpr std::size_t ANNOUNCEMENT_LIMIT = announcements::MAX_ANNOUNCEMENT_LENGTH;

// The reason cut so that `head` + reason fits the announcement; the substitutions of the
// announcement only ever shorten a text, so the raw count bounds the sent one.
std::string fitting_reason(std::string_view head, std::string_view reason) {
    const std::size_t used = character_count(head);
    if (used >= ANNOUNCEMENT_LIMIT) return {};
    return cut_characters(reason, ANNOUNCEMENT_LIMIT - used);
}

std::string fitting_announcement(const std::string& head, const std::string& reason) {
    return cut_characters(head + reason, ANNOUNCEMENT_LIMIT);
}

// A decimal number with sign, fraction and exponent; not hexadecimal, not a word.
std::optional<double> coordinate(std::string_view text) {
    const std::string lowered = text::to_lower(text);
    if (lowered.find('x') != std::string::npos) return std::nullopt;
    return text::parse_real(text);
}

// Sends the target away: a human through its connection, a server bot through the bot
// runtime's own retirement (its peerless connection would only go quiet and leave it playing).
// A kick or ban is the operator's explicit order, so an objective the bot holds does not keep it.
asio::awaitable<void> send_away(CommandContext& ctx, PlayerPtr target, std::uint32_t reason) {
    if (target->is_bot && ctx.server.bots) {
        if (co_await ctx.server.bots->remove_bot(target, true)) co_return;
    }
    target->disconnect(reason);
}

}  // namespace

asio::awaitable<void> cmd_kick(CommandContext& ctx) {
    if (ctx.args.empty()) {
        ctx.issuer.send_line("Usage: /kick <player> [reason]");
        co_return;
    }
    std::string reason = ctx.args.size() > 1 ? join_from(ctx.args, 1) : "Kicked by admin";
    const PlayerPtr target = find_player(ctx, ctx.args[0]);
    if (!target) co_return;
    const std::string head = target->name + " was kicked: ";
    reason = fitting_reason(head, reason);
    broadcast_overlay(ctx.server, fitting_announcement(head, reason));
    co_await send_away(ctx, target, retail::DISCONNECT::ERROR_KICKED);
}

asio::awaitable<void> cmd_ban(CommandContext& ctx) {
    if (ctx.args.empty()) {
        ctx.issuer.send_line("Usage: /ban <player> [duration] [reason]");
        co_return;
    }
    std::int64_t duration = 0;
    std::size_t reason_from = 1;
    std::string typed_duration;
    if (ctx.args.size() > 1) {
        const std::int64_t parsed = parse_duration(ctx.args[1]);
        if (parsed >= 0) {
            duration = parsed;
            typed_duration = ctx.args[1];
            reason_from = 2;
        }
    }
    std::string reason =
        ctx.args.size() > reason_from ? join_from(ctx.args, reason_from) : "Banned by admin";
    const PlayerPtr target = find_player(ctx, ctx.args[0]);
    if (!target) co_return;
    const std::string when = duration == 0 ? "permanently" : "for " + typed_duration;
    const std::string head = target->name + " was banned " + when + ": ";
    reason = fitting_reason(head, reason);
    const std::string announcement = fitting_announcement(head, reason);
    // A server bot has no peer and so no client key: it is retired, never listed.
    if (BanManager* bans = ctx.server.ban_manager.get();
        target->connection != nullptr && target->connection->peer() != nullptr && bans) {
        const std::string key = address_host(target->connection->peer(), &ctx.server);
        // An unreadable address is never banned: every such client would share the key.
        if (bannable_key(key)) bans->add(key, target->name, reason, duration);
    }
    broadcast_overlay(ctx.server, announcement);
    co_await send_away(
        ctx, target,
        duration == 0 ? retail::DISCONNECT::ERROR_BANNED : retail::DISCONNECT::ERROR_TEMP_BANNED);
}

namespace {

// /mute and /unmute: the flag, the issuer's reply and the target's notice.
void set_muted(CommandContext& ctx, bool muted) {
    if (ctx.args.empty()) {
        ctx.issuer.send_line(muted ? "Usage: /mute <player>" : "Usage: /unmute <player>");
        return;
    }
    const PlayerPtr target = find_player(ctx, ctx.args[0]);
    if (!target) return;
    target->muted = muted;
    ctx.issuer.send_line((muted ? "Muted " : "Unmuted ") + target->name);
    send_message(ctx.server, *target,
                 muted ? "You have been muted by an admin." : "You have been unmuted.");
}

}  // namespace

asio::awaitable<void> cmd_mute(CommandContext& ctx) {
    set_muted(ctx, true);
    co_return;
}

asio::awaitable<void> cmd_unmute(CommandContext& ctx) {
    set_muted(ctx, false);
    co_return;
}

asio::awaitable<void> cmd_teleport(CommandContext& ctx) {
    if (ctx.args.empty()) {
        ctx.issuer.send_line("Usage: /tp <player> [target] or /tp <x> <y> <z>");
        co_return;
    }
    const PlayerPtr& issuer = ctx.issuer.player();
    if (ctx.args.size() >= 3) {
        const auto x = coordinate(ctx.args[0]);
        const auto y = coordinate(ctx.args[1]);
        const auto z = coordinate(ctx.args[2]);
        if (x && y && z) {
            const bool inside = std::isfinite(*x) && std::isfinite(*y) && std::isfinite(*z) &&
                                *x >= 0 && *x < retail::MAP_X() && *y >= 0 &&
                                *y < retail::MAP_Y() && *z >= 0 && *z < retail::MAP_Z();
            if (!inside) {
                ctx.issuer.send_line("Coordinates must be finite and inside the map");
                co_return;
            }
            if (issuer) issuer->set_position(*x, *y, *z);
            ctx.issuer.send_line("Teleported to (" + decimal_text(*x) + ", " + decimal_text(*y) +
                                 ", " + decimal_text(*z) + ")");
            co_return;
        }
    }
    const PlayerPtr first = find_player(ctx, ctx.args[0]);
    if (!first) co_return;
    if (ctx.args.size() >= 2) {
        const PlayerPtr destination = find_player(ctx, ctx.args[1]);
        if (!destination) co_return;
        first->set_position(destination->x, destination->y, destination->z);
        ctx.issuer.send_line("Teleported " + first->name + " to " + destination->name);
        co_return;
    }
    if (issuer) issuer->set_position(first->x, first->y, first->z);
    ctx.issuer.send_line("Teleported to " + first->name);
}

asio::awaitable<void> cmd_god(CommandContext& ctx) {
    const PlayerPtr target = named_or_self(ctx, "Usage: /god <player>");
    if (!target) co_return;
    target->god_mode = !target->god_mode;
    const std::string state = target->god_mode ? "ON" : "OFF";
    ctx.issuer.send_line("God mode " + state + " for " + target->name);
    if (target != ctx.issuer.player())
        send_message(ctx.server, *target, "An admin set your god mode " + state + ".");
    co_return;
}

}  // namespace kelvarn::commands

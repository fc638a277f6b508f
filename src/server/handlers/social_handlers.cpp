// Chat (49) and the two ballot packets (47, 48). Ordinary lines are cut, rate-limited and
// relayed here; slash commands go to the command registry and ballots to the vote manager.

#include "server/handlers/social_handlers.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/commands/command_registry.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/moderation/conduct.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_constants.h"
#include "shared/utf8.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.social_handlers");
    return logger;
}

// A packet whose authority does not run on this server ends here; DEBUG shows why.
void drop_without(const Player& player, std::string_view packet, std::string_view authority) {
    log().debug("%s from %s dropped: no %s", packet, player.name, authority);
}

// --- per-player chat state ---------------------------------------------------------------------

// The buckets and the notice time belong on the player record, which does not hold them yet.
// Until it does they live here, one table per event-loop thread (a server and its handlers
// live on one), keyed by the player object (a reused id never inherits a departed player's
// buckets) and bounded: when full, entries of departed players go first, and a player that
// still finds no room is not limited.
struct ChatState {
    std::optional<TokenBucket> chat_bucket;
    std::optional<TokenBucket> command_bucket;
    std::optional<double> command_notice_at;
};

constexpr std::size_t CHAT_STATE_LIMIT = 1024;

using ChatStates = std::map<std::weak_ptr<Player>, ChatState, std::owner_less<>>;

ChatStates& chat_states() {
    thread_local ChatStates states;
    return states;
}

ChatState* chat_state_of(const PlayerPtr& player) {
    ChatStates& states = chat_states();
    const std::weak_ptr<Player> key = player;
    if (auto found = states.find(key); found != states.end()) return &found->second;
    if (states.size() >= CHAT_STATE_LIMIT) {
        std::erase_if(states, [](const auto& entry) { return entry.first.expired(); });
        if (states.size() >= CHAT_STATE_LIMIT) return nullptr;
    }
    return &states.emplace(key, ChatState{}).first->second;
}

bool chat_allowed(const PlayerPtr& player) {
    ChatState* state = chat_state_of(player);
    if (state == nullptr) return true;
    return take_token(state->chat_bucket, monotonic_seconds(), CHAT_BURST, CHAT_REFILL_PER_SECOND);
}

bool command_allowed(KelvarnServer& server, const PlayerPtr& player) {
    if (player->admin) return true;
    ChatState* state = chat_state_of(player);
    if (state == nullptr) return true;
    const double now = monotonic_seconds();
    if (take_token(state->command_bucket, now, COMMAND_BURST, COMMAND_REFILL_PER_SECOND)) {
        return true;
    }
    count_client_check(server, "command_rate_limited");
    anticheat::report(nullptr, player.get(), "command_rate_limited");
    if (!state->command_notice_at ||
        now - *state->command_notice_at >= COMMAND_NOTICE_INTERVAL_SECONDS) {
        state->command_notice_at = now;
        packets::ChatMessage notice;
        notice.player_id = packets::SERVER_PLAYER_ID;
        notice.chat_type = packets::CHAT_SYSTEM;
        notice.value = std::string(COMMAND_RATE_NOTICE);
        player->send_packet(notice);
    }
    return false;
}

// --- handlers ------------------------------------------------------------------------------------

asio::awaitable<void> handle_chat(KelvarnServer& server, const PlayerPtr& player,
                                  const packets::ChatMessage& packet) {
    const std::string& text = packet.value;
    if (is_local_ugc_title_line(text)) {
        // Swallowed whoever sends it; only the editor host of a Map Creator runtime retitles.
        if (server.config.ugc_runtime && server.mode &&
            server.mode->is_host(*player) == std::optional<bool>(true)) {
            std::string_view title = std::string_view(text).substr(LOCAL_UGC_TITLE_COMMAND.size());
            if (title.starts_with(' ')) title.remove_prefix(1);
            server.mode->set_title(*player, title);
        }
        co_return;
    }
    if (text.starts_with('/')) {
        if (!command_allowed(server, player)) co_return;
        // A command line is held to a chat line's length before anything reads it.
        co_await commands::handle_command(server, commands::CommandIssuer(player),
                                          cut_chat_line(text).substr(1));
        co_return;
    }
    if (player->muted) co_return;
    std::string line = cut_chat_line(text);
    if (is_blank_chat_line(line)) co_return;
    if (!chat_allowed(player)) co_return;
    conduct::note_activity(*player);
    const bool team_only = packet.chat_type == packets::CHAT_TEAM;
    packets::ChatMessage relay;
    relay.player_id = player->id;
    relay.chat_type = team_only ? packets::CHAT_TEAM : packets::CHAT_ALL;
    relay.value = std::move(line);
    _relay_chat(server, *player, relay.generate(), team_only);
}

asio::awaitable<void> handle_initiate_kick(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::InitiateKickMessage& packet) {
    if (!_rate_allowed(server, player, InputRateKind::kick_ballot)) co_return;
    VoteManager* votes = server.vote_manager.get();
    if (packet.reason == KICK_CANCEL) {
        if (votes == nullptr) {
            drop_without(*player, "InitiateKickMessage", "vote manager");
        } else if (votes->active && votes->kind == "kick" && votes->starter_id == player->id) {
            votes->cancel(true);
        }
        co_return;
    }
    const PlayerPtr target = server.players.get(packet.target_id);
    if (!target) co_return;
    if (votes == nullptr) {
        drop_without(*player, "InitiateKickMessage", "vote manager");
        co_return;
    }
    votes->start_kick(player, target, packet.reason, wall_clock_seconds());
}

asio::awaitable<void> handle_generic_vote(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::GenericVoteMessage& packet) {
    if (!_rate_allowed(server, player, InputRateKind::vote_cast)) co_return;
    if (packet.message_type != VOTE_CAST || packet.candidates.empty()) co_return;
    VoteManager* votes = server.vote_manager.get();
    if (votes == nullptr) {
        drop_without(*player, "GenericVoteMessage", "vote manager");
        co_return;
    }
    votes->cast_wire_candidate(player, packet.candidates.front().name);
}

// Python-compatible white space: what a line made only of these looks like to a reader.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool take_token(std::optional<TokenBucket>& bucket, double now, double burst,
                double refill_per_second) {
    double tokens = burst;
    if (bucket) {
        const double elapsed = std::max(0.0, now - bucket->last_use);
        tokens = std::min(burst, bucket->tokens + elapsed * refill_per_second);
    }
    const bool allowed = tokens >= 1.0;
    if (allowed) tokens -= 1.0;
    bucket = TokenBucket{tokens, now};
    return allowed;
}

std::string cut_chat_line(std::string_view text) {
    const auto limit = static_cast<std::size_t>(std::max(0, retail::MAX_CHAT_MESSAGE_LENGTH()));
    return utf8::first_points(text, limit);
}

bool is_blank_chat_line(std::string_view text) {
    const std::u32string points = utf8::decode(text);
    return std::all_of(points.begin(), points.end(), is_white_space);
}

bool is_local_ugc_title_line(std::string_view text) {
    if (!text.starts_with(LOCAL_UGC_TITLE_COMMAND)) return false;
    const std::string_view rest = text.substr(LOCAL_UGC_TITLE_COMMAND.size());
    return rest.empty() || rest.front() == ' ';
}

void _relay_chat(KelvarnServer& server, const Player& sender, std::span<const std::uint8_t> data,
                 bool team_only) {
    if (server._stopping) return;
    for (const auto& connection : server.connections.snapshot()) {
        if (!connection->in_game || !connection->player) continue;
        const Player& reader = *connection->player;
        if (team_only && reader.team != sender.team) continue;
        // A client that never got the sender's CreatePlayer cannot place the line.
        if (&reader != &sender && !connection->known_player_lives.contains(sender.id)) continue;
        connection->send(data, true);
    }
}

void register_social_handlers() {
    register_handler<packets::GenericVoteMessage>("GenericVoteMessage", &handle_generic_vote);
    register_handler<packets::InitiateKickMessage>("InitiateKickMessage", &handle_initiate_kick);
    register_handler<packets::ChatMessage>("ChatMessage", &handle_chat);
}

}  // namespace kelvarn

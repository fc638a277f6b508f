/*
 * Sends the HUD packets for minimap billboards, points of interest and per-team rules, and keeps
 * billboards and rules in the server's HudState for later replay. Setters check their input, store
 * the new state and then send it; the reveal calls read that state and send it to one connection.
 * The state object is created when a setter or a removal first needs it, so reveals and the full
 * clear return at once while there is none. Failures are logged and reported through the return
 * value where there is one. Resetting drops the stored state together with the team flags it
 * mirrors.
 */
#include "server/presentation/hud_packets.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "server/base/logging.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/scoreboard.h"
#include "server/session/connection.h"
#include "shared/packets/presentation_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::hud {

// A std::array given fewer names than its size fills the rest with empty ones, so a missing name
// shows up in the last slot and stops the build.
static_assert(!BILLBOARD_ICONS.back().empty(), "every icon slot holds a name");

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.hud");
    return logger;
}

// Call this only from inside a catch block; elsewhere std::current_exception() is null and the
// trace would be lost.
void log_failure(const char* what) {
    log().log_with_trace(LogLevel::DEBUG, std::current_exception(), what);
}

// Creates the state on first use. Code that only reads tests the optional itself, so that a reveal
// or a clear does not create an empty state.
HudState& state(KelvarnServer& server) {
    if (!server._hud_packets_state) server._hud_packets_state.emplace();
    return *server._hud_packets_state;
}

bool in_int16(int value) {
    return value >= -32768 && value <= 32767;
}

bool known_icon(std::string_view name) {
    return std::find(BILLBOARD_ICONS.begin(), BILLBOARD_ICONS.end(), name) != BILLBOARD_ICONS.end();
}

// One send; a failure is logged and leaves the other connections to be served.
bool send_to(Connection& connection, const packets::Bytes& bytes) {
    try {
        connection.send(bytes);
        return true;
    } catch (...) {
        char hex[8];
        // The packet's first byte identifies it in the log. "0xff" with its terminator takes 5 of
        // the 8 characters, and an empty packet is logged as 0x0.
        std::snprintf(hex, sizeof hex, "0x%x", bytes.empty() ? 0u : unsigned{bytes[0]});
        log().log_with_trace(LogLevel::DEBUG, std::current_exception(), "hud packet %s send failed",
                             std::string(hex));
        return false;
    }
}

// Counts successful sends only; a connection that fails does not keep the later ones from being
// served.
int send_all(const std::vector<Connection*>& targets, const packets::Bytes& bytes) {
    int sent = 0;
    for (Connection* connection : targets) sent += send_to(*connection, bytes) ? 1 : 0;
    return sent;
}

// A connection that has no player yet is not taken for a bot.
bool is_bot_connection(const Connection& connection) {
    return connection.player != nullptr && connection.player->is_bot;
}

// The pointers own nothing, so use the result at once and do not keep it beyond the life of the
// connections.
std::vector<Connection*> in_game_connections(KelvarnServer& server) {
    std::vector<Connection*> found;
    for (const auto& connection : server.connections.snapshot()) {
        if (connection->in_game && !is_bot_connection(*connection))
            found.push_back(connection.get());
    }
    return found;
}

// A tracking billboard reaches only clients that know its entity; the client drops it otherwise.
bool is_target(const Billboard& billboard, const Connection& connection) {
    return !billboard.tracking || connection.known_entity_ids.contains(billboard.entity_id);
}

packets::Bytes billboard_packet(const Billboard& billboard) {
    packets::MinimapBillboard packet;
    packet.entity_id = billboard.entity_id;
    packet.key = billboard.key;
    packet.icon_name = billboard.icon_name;
    packet.x = billboard.position[0];
    packet.y = billboard.position[1];
    packet.z = billboard.position[2];
    packet.tracking = billboard.tracking ? 1 : 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Loses nothing for billboards made by add_billboard, whose colours parse_colour has
        // already reduced to 0..255.
        packet.color[i] = static_cast<std::uint8_t>(billboard.color[i] & 0xFF);
    }
    return packet.generate();
}

packets::Bytes clear_packet(int entity_id) {
    packets::MinimapBillboardClear packet;
    packet.entity_id = entity_id;
    return packet.generate();
}

Team* find_team(KelvarnServer& server, int team) {
    const auto found = server.teams.find(team);
    return found == server.teams.end() ? nullptr : &found->second;
}

// Taking a pointer to the member lets one lookup serve both team flags; an unknown team reads as
// false.
bool team_flag(const KelvarnServer& server, int team, bool Team::*flag) {
    const auto found = server.teams.find(team);
    return found != server.teams.end() && found->second.*flag;
}

packets::Bytes lock_score_packet(int team, bool locked) {
    packets::TeamLockScore packet;
    // HudState stores rules under the team's internal id, and the wire number is derived only
    // while a packet is built. Passing an id that is already converted would convert it twice.
    packet.team_id = internal_team_to_wire(team);
    packet.locked = locked ? 1 : 0;
    return packet.generate();
}

packets::Bytes infinite_blocks_packet(int team, bool enabled) {
    packets::TeamInfiniteBlocks packet;
    packet.team_id = internal_team_to_wire(team);
    packet.infinite_blocks = enabled ? 1 : 0;
    return packet.generate();
}

}  // namespace

Rgb parse_colour(const std::optional<ColourSpec>& color) {
    if (!color) return {255, 255, 255};
    if (const auto* packed = std::get_if<std::int64_t>(&*color)) {
        // A packed colour holds red in the high byte: 0xFF8000 gives {255, 128, 0}. Bits above the
        // lowest 24 are ignored.
        return {static_cast<int>((*packed >> 16) & 0xFF), static_cast<int>((*packed >> 8) & 0xFF),
                static_cast<int>(*packed & 0xFF)};
    }
    const auto& channels = std::get<std::vector<std::int64_t>>(*color);
    // Too few channels fall back to white, like a missing colour; channels after the third are
    // ignored. The mask below wraps and does not clamp, so 256 becomes 0 and -1 becomes 255.
    if (channels.size() < 3) return {255, 255, 255};
    return {static_cast<int>(channels[0] & 0xFF), static_cast<int>(channels[1] & 0xFF),
            static_cast<int>(channels[2] & 0xFF)};
}

std::optional<Position> clamp_position(std::span<const double> position) {
    if (position.size() < 3) return std::nullopt;
    Position clamped{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Must come before the clamp, which would let a NaN through and turn an infinity into a
        // plausible position at the limit.
        if (!std::isfinite(position[i])) return std::nullopt;
        clamped[i] = static_cast<float>(
            std::clamp(position[i], -HUD_COORDINATE_LIMIT, HUD_COORDINATE_LIMIT));
    }
    return clamped;
}

std::vector<Connection*> resolve_recipients(KelvarnServer& server, const Recipients& recipients) {
    // No list means every in-game client, while a list that is present but empty means nobody.
    // Callers must keep the two apart.
    if (!recipients) return in_game_connections(server);
    std::vector<Connection*> resolved;
    for (const Recipient& recipient : *recipients) {
        Connection* connection = nullptr;
        if (const auto* direct = std::get_if<Connection*>(&recipient)) {
            connection = *direct;
        } else if (Player* player = std::get<Player*>(recipient);
                   player != nullptr && !player->is_bot) {
            connection = player->connection;
        }
        if (connection == nullptr || !connection->in_game || is_bot_connection(*connection))
            continue;
        // A player and that player's own connection may both be listed; the client is still served
        // once, at the place of its first mention.
        if (std::find(resolved.begin(), resolved.end(), connection) != resolved.end()) continue;
        resolved.push_back(connection);
    }
    return resolved;
}

bool add_billboard(KelvarnServer& server, int entity_id, int key, std::string_view icon_name,
                   std::span<const double> position, bool tracking, std::optional<ColourSpec> color,
                   Recipients recipients) {
    try {
        // All input checks come before any state is touched, so a refused call leaves an earlier
        // billboard of the same entity in place.
        if (!in_int16(entity_id) || key < 0 || key > 255) return false;
        if (icon_name.empty() || icon_name.size() > MAX_ICON_NAME_LENGTH) return false;
        const auto clamped = clamp_position(position);
        if (!clamped) return false;
        if (!known_icon(icon_name)) {
            log().warning("refusing unknown minimap billboard icon '%s'", std::string(icon_name));
            return false;
        }
        const std::vector<Connection*> resolved = resolve_recipients(server, recipients);
        Billboard billboard;
        billboard.entity_id = entity_id;
        billboard.key = key;
        billboard.icon_name = std::string(icon_name);
        billboard.position = *clamped;
        billboard.tracking = tracking;
        billboard.color = parse_colour(color);
        // Without recipients `player_ids` stays unset, which reveal_billboards reads as everyone,
        // later joiners included. With recipients the audience is fixed to the player ids known
        // now; a connection without a player gets the packet but is not remembered for a replay.
        if (recipients) {
            billboard.player_ids.emplace();
            for (Connection* connection : resolved) {
                if (connection->player) billboard.player_ids->insert(connection->player->id);
            }
        }
        // Encoded before the store, so a billboard that cannot be encoded never replaces a good
        // one.
        const packets::Bytes bytes = billboard_packet(billboard);
        // There is one billboard per entity: a second call for the same id replaces icon, position
        // and audience together.
        state(server).billboards.insert_or_assign(entity_id, billboard);
        for (Connection* connection : resolved) {
            // A client that does not know the tracked entity yet is skipped, but the billboard is
            // already stored, so reveal_billboards can deliver it once the entity is known.
            if (is_target(billboard, *connection)) send_to(*connection, bytes);
        }
        return true;
    } catch (...) {
        log_failure("add_billboard failed");
        return false;
    }
}

bool remove_billboard(KelvarnServer& server, int entity_id, Recipients recipients) {
    try {
        if (!in_int16(entity_id)) return false;
        const std::vector<Connection*> resolved = resolve_recipients(server, recipients);
        HudState& hud = state(server);
        if (!recipients) {
            hud.billboards.erase(entity_id);
        } else if (const auto found = hud.billboards.find(entity_id);
                   found != hud.billboards.end()) {
            auto& audience = found->second.player_ids;
            // Removing some players from a billboard meant for everyone needs an explicit audience
            // first. With players 1, 2 and 3 in game, a removal for 2 leaves {1, 3}; someone who
            // joins later is not on that list and gets no replay.
            if (!audience) {
                audience.emplace();
                for (Connection* connection : in_game_connections(server)) {
                    if (connection->player) audience->insert(connection->player->id);
                }
            }
            for (Connection* connection : resolved) {
                if (connection->player) audience->erase(connection->player->id);
            }
            // An empty audience would match no player in a replay, so the entry goes. `audience`
            // refers into that entry and must not be used after this line.
            if (audience->empty()) hud.billboards.erase(found);
        }
        // Sent even when no billboard is stored under this id, and without the tracking test, so
        // the result is true for any id in range.
        send_all(resolved, clear_packet(entity_id));
        return true;
    } catch (...) {
        log_failure("remove_billboard failed");
        return false;
    }
}

int reveal_billboards(KelvarnServer& server, Connection& connection) {
    try {
        if (!server._hud_packets_state || is_bot_connection(connection)) return 0;
        const Player* player = connection.player.get();
        int sent = 0;
        for (const auto& [id, billboard] : server._hud_packets_state->billboards) {
            // A billboard with a fixed audience needs a player to compare with, so a connection
            // without one gets only those meant for everyone.
            if (billboard.player_ids &&
                (player == nullptr || !billboard.player_ids->contains(player->id)))
                continue;
            if (!is_target(billboard, connection)) continue;
            sent += send_to(connection, billboard_packet(billboard)) ? 1 : 0;
        }
        return sent;
    } catch (...) {
        log_failure("reveal_billboards failed");
        return 0;
    }
}

void clear_all_billboards(KelvarnServer& server) {
    try {
        if (!server._hud_packets_state) return;
        auto& billboards = server._hud_packets_state->billboards;
        const std::vector<Connection*> targets = in_game_connections(server);
        // Every in-game client is told to clear every stored id, including clients outside a
        // billboard's audience. The map is emptied only afterwards, since the loop reads its ids.
        for (const auto& [id, billboard] : billboards) send_all(targets, clear_packet(id));
        billboards.clear();
    } catch (...) {
        log_failure("clear_all_billboards failed");
    }
}

bool poi_focus(KelvarnServer& server, std::span<const double> position, Recipients recipients) {
    try {
        const auto clamped = clamp_position(position);
        if (!clamped) return false;
        packets::POIFocus packet;
        packet.target_x = (*clamped)[0];
        packet.target_y = (*clamped)[1];
        packet.target_z = (*clamped)[2];
        // The focus is sent once and not stored, so a client that joins later never gets it. The
        // result is true even when no recipient was left to serve.
        send_all(resolve_recipients(server, recipients), packet.generate());
        return true;
    } catch (...) {
        log_failure("poi_focus failed");
        return false;
    }
}

bool set_progress(KelvarnServer&, Recipients, double, double, std::optional<ColourSpec>) {
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so exactly one call logs the warning, even if several
    // threads arrive together.
    if (!warned.exchange(true)) {
        log().warning(
            "ProgressBar(65) is not sent: the stock client crashes drawing it (hud "
            "ProgressBar.draw -> draw_progress_bar arity mismatch)");
    }
    return false;
}

bool clear_progress(KelvarnServer&, Recipients) {
    return false;
}

bool team_score_locked(const KelvarnServer& server, int team) {
    return team_flag(server, team, &Team::locked_score);
}

bool team_infinite_blocks(const KelvarnServer& server, int team) {
    return team_flag(server, team, &Team::infinite_blocks);
}

bool set_team_lock_score(KelvarnServer& server, int team, bool locked) {
    try {
        Team* record = find_team(server, team);
        if (record == nullptr) return false;
        record->locked_score = locked;
        // An unlocked team is stored as false and not erased, so reveal_team_rules also replays
        // the unlock.
        state(server).lock_score[record->id] = locked;
        // The unlock has to go out ahead of the score below; in the reverse order clients would
        // still ignore the new row.
        send_all(in_game_connections(server), lock_score_packet(record->id, locked));
        // Clients ignored the team's rows while it was locked.
        if (!locked) scoreboard::send_team_score(server, *record, retail::NO_SCORE_REASON);
        return true;
    } catch (...) {
        log().log_with_trace(LogLevel::DEBUG, std::current_exception(), "set team %s failed",
                             std::string("lock_score"));
        return false;
    }
}

bool set_team_infinite_blocks(KelvarnServer& server, int team, bool enabled) {
    try {
        Team* record = find_team(server, team);
        if (record == nullptr) return false;
        record->infinite_blocks = enabled;
        // Flag and stored rule are written before the send, so a client that misses the packet can
        // still get the rule from reveal_team_rules.
        state(server).infinite_blocks[record->id] = enabled;
        send_all(in_game_connections(server), infinite_blocks_packet(record->id, enabled));
        return true;
    } catch (...) {
        log().log_with_trace(LogLevel::DEBUG, std::current_exception(), "set team %s failed",
                             std::string("infinite_blocks"));
        return false;
    }
}

int reveal_team_rules(KelvarnServer& server, Connection& connection) {
    try {
        if (!server._hud_packets_state || is_bot_connection(connection)) return 0;
        const HudState& hud = *server._hud_packets_state;
        int sent = 0;
        // Only teams set since the last reset have an entry here; for the others nothing is sent.
        for (const auto& [team, locked] : hud.lock_score)
            sent += send_to(connection, lock_score_packet(team, locked)) ? 1 : 0;
        for (const auto& [team, enabled] : hud.infinite_blocks)
            sent += send_to(connection, infinite_blocks_packet(team, enabled)) ? 1 : 0;
        return sent;
    } catch (...) {
        log_failure("reveal_team_rules failed");
        return 0;
    }
}

int reveal_hud_state(KelvarnServer& server, Connection& connection) {
    // C++ does not fix which side of the + runs first, so nothing may rely on the rules arriving
    // before the billboards.
    return reveal_team_rules(server, connection) + reveal_billboards(server, connection);
}

void reset_state(KelvarnServer& server) {
    // Sends nothing: clients keep what they show, so call clear_all_billboards first if the icons
    // must go, because the stored ids are lost here.
    server._hud_packets_state.reset();
    // Flags without their replays would leave a new scene disagreeing with its clients.
    for (auto& [id, team] : server.teams) {
        team.locked_score = false;
        team.infinite_blocks = false;
    }
}

}  // namespace kelvarn::hud

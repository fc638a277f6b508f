// The broadcast family: the only way gameplay code sends one packet to many clients. Only
// connections in the game scene receive gameplay packets, and a packet that names a player life
// or an entity goes only to connections that were told about it.
//
// A send never adds or removes a connection (release actions only touch ledgers), so the
// broadcasts walk the table itself rather than a copy of its references.

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "server/base/logging.h"
#include "server/builders/state_data_builder.h"
#include "server/entities/rocket_turrets.h"
#include "server/host/kelvarn_server.h"
#include "server/presentation/announcements.h"
#include "server/presentation/scoreboard.h"
#include "server/session/terrain_journal.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// These sends log under the name server.main, so a filter on that logger name covers them too. The
// logger is made on the first call and then reused.
const Logger& log() {
    static const Logger logger = get_logger("server.main");
    return logger;
}

// Silences the SEND debug line for an id listed in logging.suppress_packets; the packet itself
// still goes out. An empty packet is looked up as -1.
bool suppressed(const ServerConfig& config, int id) {
    return std::find(config.log_suppress_packets.begin(), config.log_suppress_packets.end(), id) !=
           config.log_suppress_packets.end();
}

}  // namespace

// With `known_player_id` set, the packet goes to in-game connections that know that player's life,
// and `gameplay` and `record_mutation` have no effect. Otherwise `gameplay` limits the send to
// connections in the game; with it false, loading and menu connections receive the packet too.
void KelvarnServer::broadcast(std::span<const std::uint8_t> data, const Player* exclude,
                              bool reliable, bool gameplay, bool record_mutation,
                              std::optional<int> known_player_id) {
    if (_stopping) return;
    if (known_player_id) {
        broadcast_known_player_packet(data, *known_player_id, reliable, exclude);
        return;
    }
    // The first byte of a packet is its id. Empty data gets -1, so the suppress lookup and the
    // journal test below need no case of their own.
    const int id = data.empty() ? -1 : data[0];
    // A loading client misses this broadcast; the journal keeps it for its catch-up.
    if (record_mutation && gameplay && is_journalled_terrain_packet(id)) _record_map_mutation(data);
    if (!suppressed(config, id)) {
        log().debug("SEND broadcast packet_id=%d len=%d to %d clients", id, data.size(),
                    connections.size());
    }
    // Framed once and handed to each receiver, so the cost of framing does not grow with the
    // number of clients.
    SharedFrame frame(data);
    for (const auto& connection : connections) {
        if (exclude != nullptr && connection->player.get() == exclude) continue;
        if (gameplay && !connection->in_game) continue;
        connection->send_shared(frame, reliable);
    }
}

// Sent reliably to in-game connections whose player is on `team` at this moment. A connection
// without a player is skipped before its team is read.
void KelvarnServer::broadcast_team(int team, std::span<const std::uint8_t> data) {
    const int id = data.empty() ? -1 : data[0];
    if (!suppressed(config, id))
        log().debug("SEND team=%d packet_id=%d len=%d", team, id, data.size());
    SharedFrame frame(data);
    for (const auto& connection : connections) {
        if (!connection->in_game || !connection->player || connection->player->team != team)
            continue;
        connection->send_shared(frame, true);
    }
}

// Returns how many connections the packet was sent to, so a caller can tell that nobody knew this
// player. It returns 0 while the server is stopping.
std::size_t KelvarnServer::broadcast_known_player_packet(std::span<const std::uint8_t> data,
                                                         int player_id, bool reliable,
                                                         const Player* exclude) {
    if (_stopping) return 0;
    std::size_t reached = 0;
    SharedFrame frame(data);
    for (const auto& connection : connections) {
        if (!connection->in_game) continue;
        if (exclude != nullptr && connection->player.get() == exclude) continue;
        // known_player_lives is the record of which lives this client was told about. A client
        // without the id would get a packet naming a player it has never seen.
        if (!connection->known_player_lives.contains(player_id)) continue;
        connection->send_shared(frame, reliable);
        ++reached;
    }
    return reached;
}

void KelvarnServer::broadcast_known_entity_packet(std::span<const std::uint8_t> data, int entity_id,
                                                  bool reliable) {
    if (_stopping) return;
    SharedFrame frame(data);
    for (const auto& connection : connections) {
        if (!connection->in_game || !connection->known_entity_ids.contains(entity_id)) continue;
        connection->send_shared(frame, reliable);
    }
}

void KelvarnServer::broadcast_create_entity(const MapEntity& entity) {
    // What send_create_entity_to does per connection, with the record built and framed once.
    if (_stopping || !entity.wire_visible || !entity.alive) return;
    // Both stay empty until the first connection that lacks the entity, so nothing is built when
    // everyone already knows it. The bytes are kept beside the frame made from them for the whole
    // loop.
    std::optional<packets::Bytes> bytes;
    std::optional<SharedFrame> frame;
    for (const auto& connection : connections) {
        if (!connection->in_game || connection->known_entity_ids.contains(entity.entity_id))
            continue;
        if (!frame) {
            packets::CreateEntity packet;
            packet.set_entity(entity.to_wire_entity());
            frame.emplace(bytes.emplace(packet.generate()));
        }
        connection->send_shared(*frame, true);
        // Marks the entity as known to this client. A second call then skips it, and known-entity
        // packets and the later destroy start to reach it.
        connection->known_entity_ids.insert(entity.entity_id);
    }
}

// Goes to the clients that were told of the entity, and takes the id out of their known set. If an
// entity with the same id is created later, broadcast_create_entity sends it to them afresh.
void KelvarnServer::broadcast_destroy_entity(int entity_id) {
    if (_stopping) return;
    packets::DestroyEntity packet;
    packet.entity_id = entity_id;
    const auto bytes = packet.generate();
    SharedFrame frame(bytes);
    for (const auto& connection : connections) {
        if (!connection->in_game || !connection->known_entity_ids.contains(entity_id)) continue;
        connection->send_shared(frame, true);
        connection->known_entity_ids.erase(entity_id);
    }
}

void KelvarnServer::broadcast_change_entity_position(const MapEntity& entity) {
    packets::ChangeEntity packet;
    packet.entity_id = entity.entity_id;
    packet.action = packets::CHANGE_ENTITY_SET_POSITION;
    packet.pos_x = static_cast<float>(entity.x);
    packet.pos_y = static_cast<float>(entity.y);
    packet.pos_z = static_cast<float>(entity.z);
    broadcast(packet.generate());
}

// One ChangeEntity carries one action, so target and ammunition travel as two packets, target
// first. A turret without a target sends -1.
void KelvarnServer::broadcast_turret_properties(const RocketTurret& turret) {
    packets::ChangeEntity target;
    target.entity_id = turret.entity_id;
    target.action = packets::CHANGE_ENTITY_SET_TARGET;
    target.target_id = turret.target_id.value_or(-1);
    broadcast(target.generate());
    packets::ChangeEntity ammo;
    ammo.entity_id = turret.entity_id;
    ammo.action = packets::CHANGE_ENTITY_SET_AMMO;
    ammo.ammo = static_cast<float>(turret.ammo);
    broadcast(ammo.generate());
}

// Without a reason the score change is sent as one caused by a kill.
void KelvarnServer::broadcast_set_score(const Team& team, std::optional<int> reason) {
    broadcast(scoreboard::team_score_packet(team, reason.value_or(retail::KILL_SCORE_REASON)));
}

// Built anew for each connection because the packet carries the receiver's own player id, so no
// shared frame is possible; a connection without a player gets -1. The try block sits inside the
// loop, so one failed build or send is logged and the remaining clients still get theirs.
void KelvarnServer::broadcast_state_data() {
    for (const auto& connection : connections.snapshot()) {
        if (!connection->in_game) continue;
        try {
            const int player_id = connection->player ? connection->player->id : -1;
            connection->send(builders::build_state_data(*this, player_id).generate(), true,
                             PACKET_PREFIX_LZF);
        } catch (const std::exception& error) {
            log().debug("broadcast_state_data: send failed: %s", error.what());
        }
    }
}

// Without a chat type the text is shown as an overlay. With one it becomes a chat line from the
// server's player id, even when the type is 0, since the test is for presence and not for value.
asio::awaitable<void> KelvarnServer::broadcast_message(std::string_view text,
                                                       std::optional<int> chat_type) {
    if (!chat_type) {
        broadcast_overlay(*this, text);
        co_return;
    }
    packets::ChatMessage packet;
    packet.player_id = packets::SERVER_PLAYER_ID;
    packet.chat_type = *chat_type;
    packet.value = std::string(text);
    broadcast(packet.generate());
    co_return;
}

asio::awaitable<void> KelvarnServer::broadcast_localised_message(
    std::string_view string_id, std::vector<std::string> parameters, bool localise_parameters,
    bool override_previous) {
    broadcast_localised_overlay(*this, string_id, parameters, localise_parameters,
                                override_previous);
    co_return;
}

// Removes the id from the three per-client ledgers. Without this, a later player given the same id
// would count as already known, and broadcast_known_player_packet would send packets about a life
// the client was not told of.
void KelvarnServer::_forget_departed_player_id(int player_id) {
    for (const auto& connection : connections) {
        if (!connection->in_game) continue;
        connection->known_player_lives.erase(player_id);
        connection->known_player_deaths.erase(player_id);
        connection->known_corpse_cleanups.erase(player_id);
    }
}

}  // namespace kelvarn

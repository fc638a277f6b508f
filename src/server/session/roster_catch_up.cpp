/*
 * Brings one client's scene in line with the server, sending differences against what its ledgers
 * already record. The reveal runs join audio, then two map steps that can end the attempt, then
 * the roster pass, and last the state that refers to players, such as colours, rows and pickups.
 * The ledgers live on the Connection and are shared with the broadcast of new lives, so a life
 * announced to an in-game client is not sent again by a later catch-up. Packets are queued before
 * the ledger is written, so a send that throws leaves its transition unrecorded.
 */
#include "server/session/roster_catch_up.h"

#include <exception>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/logging.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/presentation/hud_packets.h"
#include "server/presentation/scoreboard.h"
#include "server/session/admission.h"
#include "server/session/lzf.h"
#include "server/world/block_state.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.roster_catch_up");
    return logger;
}

// Only the low 24 bits of the block colour go out: 0xFF112233 is sent as 0x112233.
packets::Bytes set_color_bytes(const Player& player) {
    packets::SetColor colour;
    colour.player_id = player.id;
    colour.value = player.block_color & 0xFFFFFFu;
    return colour.generate();
}

// Everything a reveal sends skips the range coder; the connection's own setting comes back
// however the reveal ends.
class UncodedSends {
  public:
    // Saves the earlier value instead of assuming false, so a connection that already sent uncoded
    // stays that way afterwards.
    explicit UncodedSends(Connection& connection)
        : connection_(connection), before_(connection.send_uncoded) {
        connection_.send_uncoded = true;
    }
    // Runs on the early false returns of a reveal and on exceptions as well as at its normal end.
    ~UncodedSends() { connection_.send_uncoded = before_; }
    UncodedSends(const UncodedSends&) = delete;
    UncodedSends& operator=(const UncodedSends&) = delete;

  private:
    // Held by reference: the connection must outlive the guard.
    Connection& connection_;
    bool before_;
};

// A spectator counts although it is neither alive nor spawned, so the roster pass sends it a
// CreatePlayer and never a death. A player that is alive but not yet spawned does not count.
bool has_character(const Player& player) {
    return (player.alive && player.spawned) || player.team == retail::TEAM_SPECTATOR;
}

}  // namespace

// The buffer keeps its capacity between calls on a thread, since clear() drops only the contents.
// The prefix byte must go in before the compressed body, and both the plain and the framed form
// are handed to the connection.
void send_reveal_packet(Connection& connection, std::span<const std::uint8_t> body) {
    thread_local std::vector<std::uint8_t> framed;
    framed.clear();
    framed.push_back(PACKET_PREFIX);
    lzf_compress_into(body, framed);
    connection.send_preframed(body, framed, true);
}

std::uint64_t roster_identity(const Player& player) {
    return player.roster_identity;
}

// The pair is needed because either half alone can repeat: a respawn turns (40, 2) into (40, 3) on
// the same object, while a newcomer reusing the id gets another identity, such as (41, 2).
PlayerLifeToken player_life_token(const Player& player) {
    return PlayerLifeToken{roster_identity(player), player.replication_generation};
}

std::map<int, PlayerLifeToken>& known_player_lives(Connection& connection) {
    return connection.known_player_lives;
}

std::map<int, PlayerLifeToken>& known_player_deaths(Connection& connection) {
    return connection.known_player_deaths;
}

// Sends nothing itself: callers queue the CreatePlayer first. Recording the same life twice leaves
// the same entries.
void remember_player_life(Connection& connection, const Player& player) {
    known_player_lives(connection)[player.id] = player_life_token(player);
    known_player_deaths(connection).erase(player.id);
    connection.known_corpse_cleanups.erase(player.id);
}

// Writes only the death ledger. The life entry is left to the caller, which catch_up_roster
// updates right after this call.
void send_player_death(Connection& connection, Player& player, KelvarnServer* server) {
    if (player.last_kill_action_data) {
        connection.send(*player.last_kill_action_data, true);
    } else {
        // With no kept packet the player is named as its own killer, so the client still learns of
        // the death.
        packets::KillAction kill;
        kill.player_id = player.id;
        kill.killer_id = player.id;
        connection.send(kill.generate(), true);
    }
    known_player_deaths(connection)[player.id] = player_life_token(player);
    // The silent clean-up goes with every death sent, so that a repeated KillAction cannot
    // bring back a corpse that already exploded.
    KelvarnServer& owner = server != nullptr ? *server : connection.server();
    if (owner.corpse_lifecycle) owner.corpse_lifecycle->send_catchup_state(connection, player);
}

// Reads the player as it is now and marks the character as not dead in every case, so it suits
// living players and spectators; a death needs send_player_death. Without a position, the player's
// own coordinates are used.
packets::CreatePlayer build_create_player(const Player& player,
                                          std::optional<std::array<double, 3>> position) {
    const std::array<double, 3> at =
        position.value_or(std::array<double, 3>{player.x, player.y, player.z});
    packets::CreatePlayer create;
    create.player_id = player.id;
    create.demo_player = 0;
    create.class_id = player.class_id;
    // The team is converted because the server's numbering is not what the packet carries.
    create.team = internal_team_to_wire(player.team);
    create.dead = 0;
    create.local_language = player.local_language.value_or(0);
    create.x = static_cast<float>(at[0]);
    create.y = static_cast<float>(at[1]);
    create.z = static_cast<float>(at[2]);
    create.ori_x = static_cast<float>(player.o_x);
    create.ori_y = static_cast<float>(player.o_y);
    create.ori_z = static_cast<float>(player.o_z);
    create.name = player.name;
    create.loadout = player.loadout;
    create.prefabs = player.prefabs;
    return create;
}

// Works in two passes whose order matters. When an id has passed to another player, the PlayerLeft
// for the old holder must precede the CreatePlayer for the new one, or it would remove the
// character just made.
void catch_up_roster(KelvarnServer& server, Connection& connection) {
    auto& lives = known_player_lives(connection);
    auto& deaths = known_player_deaths(connection);
    // -1 when unbound: player ids are never negative.
    const int own = connection.player ? connection.player->id : -1;

    // Ids whose holder left, or now belong to another player object, leave the client's scene.
    std::vector<int> known;
    // The ids are copied first because the loop below erases from the ledger, which would
    // invalidate an iterator walking it.
    known.reserve(lives.size());
    for (const auto& [id, token] : lives) known.push_back(id);
    for (const int id : known) {
        if (id == own) continue;
        const PlayerPtr holder = server.players.get(id);
        // Only the identity is compared. A ledger entry (40, 2) against a holder at (40, 3) is a
        // respawn and stays for the second pass; against (41, 1) it is a different player and must
        // leave first.
        if (holder && lives.at(id).identity == roster_identity(*holder)) continue;
        packets::PlayerLeft left;
        left.player_id = id;
        connection.send(left.generate(), true);
        lives.erase(id);
        deaths.erase(id);
        connection.known_corpse_cleanups.erase(id);
    }

    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player) continue;
        const int id = player->id;
        const PlayerLifeToken token = player_life_token(*player);
        // The own life is recorded without a packet, which keeps the ledger current for this id.
        if (id == own) {
            lives[id] = token;
            continue;
        }
        if (has_character(*player)) {
            const auto entry = lives.find(id);
            // Both halves must match here, so a new life of the same player object gets a fresh
            // CreatePlayer.
            if (entry != lives.end() && entry->second == token) continue;
            connection.send(build_create_player(*player).generate(), true);
            remember_player_life(connection, *player);
            continue;
        }
        // A dead player: the client knows its character only when its id is in the ledger.
        if (!lives.contains(id)) continue;
        // A recorded death of an earlier life does not count: with (40, 2) in the ledger and the
        // player dead in life (40, 3), the newer death is still sent.
        const auto death = deaths.find(id);
        if (death != deaths.end() && death->second == token) {
            // The client saw this death: only a corpse that burst meanwhile is cleaned up.
            if (server.corpse_lifecycle)
                server.corpse_lifecycle->send_catchup_state(connection, *player);
            continue;
        }
        send_player_death(connection, *player, &server);
        // The client may have missed this life's CreatePlayer and applied the death to the
        // character of an older life. The entry moves to the current token all the same, and the
        // next life differs from it again.
        lives[id] = token;
    }
}

// Clients outside the game are left out of the ledgers on purpose, so their own catch-up still
// finds this life missing. CreatePlayer goes first because the score and colour packets name the
// player.
void broadcast_create_player(KelvarnServer& server, Player& player,
                             const std::array<double, 3>& spawn) {
    server.broadcast(build_create_player(player, spawn).generate());
    for (const auto& connection : server.connections.snapshot()) {
        if (connection->in_game) remember_player_life(*connection, player);
    }
    server.broadcast(scoreboard::player_score_packet(player));
    server.broadcast(set_color_bytes(player));
}

void repair_dead_join_respawn(Connection& connection) {
    if (!connection.join_death_token || !connection.player) return;
    const PlayerLifeToken recorded = *connection.join_death_token;
    // Cleared before the checks below, which is what limits the repair to one attempt even if the
    // joiner is still dead.
    connection.join_death_token.reset();
    const Player& player = *connection.player;
    if (!(player.alive && player.spawned)) return;
    // An unchanged token means no new life began since the death was recorded, so there is nothing
    // to deliver.
    if (player_life_token(player) == recorded) return;
    // The respawn broadcast reached only in-game clients, and the catch-up never announces a
    // client's own id.
    connection.send(build_create_player(player).generate(), true);
    remember_player_life(connection, player);
    send_spawn_hp(connection);
}

// A reveal can take several turns and calls this at the start of each, so the flag keeps the music
// from restarting.
void send_join_audio(KelvarnServer& server, Connection& connection) {
    if (connection.join_audio_sent) return;
    try {
        if (connection.player) audio::send_map_ambient(server, *connection.player);
        std::optional<std::string> track;
        // The mode's own track wins; the gameplay bed is only the fallback.
        if (server.mode) track = server.mode->join_music_track();
        if (!track) track = audio::gameplay_bed_track(server);
        if (track) audio::play_music_to(connection, *track);
        // Also reached when no track was found, so a map without music is not tried again.
        connection.join_audio_sent = true;
    } catch (const std::exception& error) {
        // The flag stays unset: the next reveal attempt tries again.
        log().debug("reveal ambient/music send failed: %s", error.what());
    }
}

// Both false returns come before the roster pass, so a client waiting for terrain has no roster
// changes queued by this attempt.
bool reveal_world_to(KelvarnServer& server, Connection& connection) {
    // The guard needs a name: an unnamed temporary would restore the setting at the end of this
    // statement.
    const UncodedSends uncoded(connection);
    // The join audio comes first: the terrain burst below can exhaust the client's sound
    // sources, after which music would no longer start.
    send_join_audio(server, connection);
    if (!server.replay_map_air_overrides(connection)) return false;
    if (!server.pace_map_catchup(connection)) return false;
    // Taken after the map steps, so the charge at the end covers only what follows: an index going
    // from 1200 to 1260 charges 60.
    const std::int64_t sent_before = connection.reliable_send_index;
    catch_up_roster(server, connection);
    repair_dead_join_respawn(connection);

    // Colours only for players the client has a character for: any other id would fail inside
    // the client.
    const Player* own = connection.player.get();
    // Must follow catch_up_roster, which fills the ledger tested here. A dead player the client
    // never met is skipped.
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player || player.get() == own) continue;
        if (!connection.known_player_lives.contains(player->id)) continue;
        connection.send(set_color_bytes(*player), true);
    }

    // The recipient's own row is left out of this snapshot; an unbound connection excludes nobody.
    const std::optional<int> own_id = own ? std::optional<int>(own->id) : std::nullopt;
    connection.send(server.build_world_update_data(own_id), true);

    server.replay_map_mutations(connection);
    // A failure reaches the caller, which keeps the joiner gated and reveals again in full.
    reveal_block_state_to(server, connection);
    scoreboard::reveal_to(server, connection);
    // Unlike the colour loop, this one includes the recipient's own player.
    for (const PlayerPtr& player : server.players.snapshot()) {
        if (!player || !player->pickup_id) continue;
        packets::PickPickup carried;
        carried.player_id = player->id;
        carried.pickup_id = *player->pickup_id;
        carried.burdensome = player->pickup_burdensome ? 1 : 0;
        connection.send(carried.generate(), true);
    }

    if (server.config.entities_wire_ready) {
        for (const MapEntityPtr& entity : server.entity_registry.static_entities()) {
            // Caught per entity, so one that cannot be sent does not hold back the rest.
            try {
                send_create_entity_to(connection, *entity);
            } catch (const std::exception& error) {
                log().debug("reveal entity send failed: %s", error.what());
            }
        }
    }
    if (server.mode) {
        // A failing mode is logged and does not keep the HUD and vote state from being sent.
        try {
            server.mode->reveal_to(connection);
        } catch (const std::exception& error) {
            log().debug("mode reveal send failed: %s", error.what());
        }
    }
    try {
        hud::reveal_hud_state(server, connection);
    } catch (const std::exception& error) {
        log().debug("hud reveal failed: %s", error.what());
    }
    if (VoteManager* votes = server.vote_manager.get()) votes->reveal_to(connection);
    server.charge_reveal_budget(connection.reliable_send_index - sent_before);
    return true;
}

}  // namespace kelvarn

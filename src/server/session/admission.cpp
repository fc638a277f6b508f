/*
 * Runs a join as one coroutine: admit_player hands the connection through identity, id, team,
 * name, class, binding, announcement and placement, each step feeding the next. It can wait on the
 * ticket check, on a bot making room and on the mode's join hook. After each of the first two
 * waits the connection's _map_sync_generation is compared with the value read at the start, so a
 * join begun for an older scene stops before a Player exists. From the claimed id to the roster
 * entry nothing suspends, so no other event-loop work can change the roster in between. The
 * remaining functions cache a class choice before the join or send notices around it.
 */
#include "server/session/admission.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/commands/admin_login.h"
#include "server/host/kelvarn_server.h"
#include "server/host/round_lifecycle.h"
#include "server/online/velmora_master.h"
#include "server/players/debug_parity.h"
#include "server/players/player.h"
#include "server/presentation/announcements.h"
#include "server/session/class_queries.h"
#include "server/session/connection.h"
#include "server/session/player_names.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn {

namespace {

// Created on the first call and shared by every later one, so no logger is built during static
// initialisation.
const Logger& log() {
    static const Logger logger = get_logger("server.admission");
    return logger;
}

// Counts only the characters after the "~", so a whole code is 15 characters long.
constexpr std::size_t JOIN_CODE_LENGTH = 14;
// Where a body stands when no world can offer a point.
constexpr SpawnPoint NO_WORLD_SPAWN{256.0, 256.0, 230.0};

// The reservation the handshake made for this connection, consumed; none without one.
std::optional<int> take_reserved_id(Connection& connection, KelvarnServer& server) {
    // Both records of the reservation are cleared together, the connection's and the server's set.
    // A second call for the same connection therefore finds nothing, and the caller has to use the
    // id or lose it.
    if (!connection.reserved_player_id) return std::nullopt;
    const int id = *connection.reserved_player_id;
    connection.reserved_player_id.reset();
    server.reserved_player_ids.erase(id);
    return id;
}

// Names one particular life of one particular player: the roster identity tells apart players who
// hold the same id one after another, the generation tells apart states of the same player.
// Connections store it per id as what they were told.
PlayerLifeToken life_token(const Player& player) {
    return PlayerLifeToken{player.roster_identity, player.replication_generation};
}

// Spectators borrow a first-team spawn point, passed through the world's sanitising with that same
// team.
SpawnPoint spectator_spawn_point(KelvarnServer& server) {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return NO_WORLD_SPAWN;
    const SpawnPoint point = world->get_spawn_point(retail::TEAM1);
    return world->sanitize_spawn_point(point, retail::TEAM1);
}

// An empty result means that the mode leaves the choice open, or that there is no mode;
// resolve_join_team then turns to the balance.
std::optional<int> mode_join_team(KelvarnServer& server, int requested) {
    if (!server.mode) return std::nullopt;
    return server.mode->prepare_join_team(requested);
}

// The mode's own time wins over the configured one. A hook that throws is caught here, unlike the
// other mode hooks of a join, and gives 0 seconds rather than the configured time, so the death
// packet is still sent.
double join_respawn_seconds(KelvarnServer& server, Player& player) {
    try {
        if (server.mode) {
            if (const std::optional<double> custom = server.mode->respawn_time_for(player)) {
                return *custom;
            }
        }
        return server.config.respawn_time;
    } catch (const std::exception& error) {
        log().debug("respawn_time_for failed for %s: %s", text::quoted(player.name), error.what());
        return 0.0;
    }
}

// Fits a countdown into 0..255 whole seconds, rounding down: 7.9 gives 7, 0.5 gives 0, 300 gives
// 255, -3 gives 0.
int clamp_respawn_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0) {
        // Non-finite values are settled before the cast below, because converting them to int is
        // undefined. Positive infinity gives 255; NaN fails the comparison and gives 0, as does
        // negative infinity.
        return seconds > 0.0 ? MAX_JOIN_RESPAWN_SECONDS : 0;
    }
    // The minimum is taken while the value is still a double, so a huge finite number never
    // reaches the int conversion out of range.
    const double whole = std::trunc(seconds);
    return static_cast<int>(std::min(whole, static_cast<double>(MAX_JOIN_RESPAWN_SECONDS)));
}

// A join code is checked with the community master and names the player; without one, an
// identity-required server refuses the joiner. False: the joiner was refused or changed scenes.
asio::awaitable<bool> verify_join_identity(Connection& connection,
                                           std::optional<VelmoraIdentity>& identity,
                                           std::string& requested_name, std::uint64_t epoch) {
    KelvarnServer& server = connection.server();
    const ServerConfig& config = server.config;
    if (is_join_code(requested_name)) {
        if (!server.velmora_master) {
            log().warning("Rejecting join-code client %s: Velmora bridge unavailable",
                          connection.address());
            connection.disconnect(retail::DISCONNECT::ERROR_TIMEOUT);
            co_return false;
        }
        // Stays empty when the ticket was accepted. The flag separates a ticket the master turned
        // down from a check that could not be completed, since the two disconnect with different
        // reasons. Other exception types leave this coroutine and end the join.
        std::optional<std::pair<bool, std::string>> refused;  // (rejected for good, why)
        try {
            identity = co_await server.velmora_master->consume_join_ticket(requested_name);
        } catch (const JoinTicketRejected& e) {
            refused.emplace(true, e.what());
        } catch (const VelmoraMasterError& e) {
            refused.emplace(false, e.what());
        }
        if (refused && refused->first) {
            log().info("Rejected invalid Velmora join code from %s: %s", connection.address(),
                       refused->second);
            connection.disconnect(retail::DISCONNECT::ERROR_NOTICKET);
            co_return false;
        }
        if (refused) {
            log().warning("Could not validate Velmora join code from %s: %s", connection.address(),
                          refused->second);
            connection.disconnect(retail::DISCONNECT::ERROR_TIMEOUT);
            co_return false;
        }
        // Written through the reference into admit_player's local, so from here on the code itself
        // is no longer used as a name. The nickname still passes through unique_join_name like any
        // other.
        requested_name = identity->nickname;
        // The wait above may have outlasted the scene this join was meant for. The join is dropped
        // without a disconnect, because the client is still connected and merely in another scene.
        if (connection._map_sync_generation != epoch) {
            log().info("Abandoned join from %s: scene changed during ticket check",
                       connection.address());
            co_return false;
        }
    } else if (config.velmora.require_identity) {
        // Reached only by names that are not join codes; without the requirement such a joiner
        // goes on with an empty identity.
        log().info("Rejected unverified legacy player %s on identity-required server",
                   connection.address());
        connection.disconnect(retail::DISCONNECT::ERROR_RANKED_SERVER);
        co_return false;
    }

    co_return true;
}

// The joiner's player id: the one reserved for it, else the lowest free one, else a bot's;
// nothing when the server is full (refused) or the joiner went away meanwhile.
asio::awaitable<std::optional<int>> claim_join_id(Connection& connection, std::uint64_t epoch) {
    KelvarnServer& server = connection.server();

    int player_id = -1;
    // A reserved id is taken without any wait, so no recheck of the connection is needed on this
    // path.
    if (const std::optional<int> reserved = take_reserved_id(connection, server)) {
        player_id = *reserved;
    } else {
        player_id = server.get_next_player_id();
        // A negative id means that no slot is free. Only then is a bot asked to leave, so bots
        // keep their places while there is still room.
        if (player_id < 0 && server.bots) {
            const bool retired = co_await server.bots->make_room_for_human();
            // A joiner that left or started over meanwhile binds nothing.
            if (connection.peer() == nullptr || connection._map_sync_generation != epoch)
                co_return std::nullopt;
            // The id is asked for again only when a bot really left; otherwise it stays negative
            // and the joiner is refused as full below.
            if (retired) player_id = server.get_next_player_id();
        }
    }
    if (player_id < 0) {
        log().warning("Server full, rejecting connection");
        connection.disconnect(retail::DISCONNECT::ERROR_FULL);
        co_return std::nullopt;
    }
    co_return player_id;
}

// A name no other player has, with the reserved names and the bot prefix kept out.
std::string unique_join_name(KelvarnServer& server, const std::string& requested_name) {
    const ServerConfig& config = server.config;

    // Each entry holds a pointer to a skeleton owned by its Player, so the list must not outlive
    // this call or a change of the roster. The joiner is not in the roster yet and cannot collide
    // with itself.
    std::vector<player_names::NameInUse> roster;
    roster.reserve(server.players.size());
    for (const PlayerPtr& other : server.players) {
        if (other) roster.push_back({other->name, other->admin, &other->name_skeleton()});
    }
    std::string name = player_names::allocate_unique_player_name(
        requested_name, roster, config.conduct.reserved_names, config.bots.name_prefix);
    if (name != requested_name) {
        log().info("Renamed duplicate/unsafe player %s to %s", text::quoted(requested_name),
                   text::quoted(name));
    }
    return name;
}

// The class and loadout the joiner starts with: its choice before the join, held to the
// server's and the mode's rules.
ClassSelection join_selection(Connection& connection, const packets::NewPlayerConnection& packet,
                              const JoinTeam& team, bool spectator) {
    KelvarnServer& server = connection.server();
    const ServerConfig& config = server.config;

    // A choice cached by cache_pre_join_loadout outranks the class in the join packet. It is
    // copied, not consumed, so it stays on the connection. Without one, the packet's class is
    // normalised with empty lists.
    ClassSelection selection =
        connection.pending_selection
            ? *connection.pending_selection
            : normalize_server_selection(config, packet.class_id, {}, {}, {}, packet.class_id);
    // The server's class rule comes first and the mode's hook second, so the mode has the last
    // word and can replace even the fallback class. Spectators skip the mode.
    selection = enforce_join_class(server, selection, team.internal);
    if (!spectator && server.mode) {
        if (auto chosen = server.mode->prepare_join_selection(team.internal, selection)) {
            selection = std::move(*chosen);
        }
    }
    return selection;
}

// The new player enters the roster, its team and the identity and admin records.
void bind_joined_player(Connection& connection, const PlayerPtr& player, const std::string& name,
                        const std::optional<VelmoraIdentity>& identity, const JoinTeam& team,
                        bool spectator) {
    KelvarnServer& server = connection.server();
    const int player_id = player->id;

    // The connection and the roster share ownership of the player, while the team record below is
    // handed a bare pointer. Identity and admin rights are bound once the player is in the roster.
    connection.player = player;
    connection.admitted = true;
    server.players.add(player);
    if (server.velmora_master) {
        // The pointer aims into admit_player's own identity object, which is gone when the join
        // ends; null stands for a joiner without a verified identity.
        server.velmora_master->bind_player(*player, identity ? &*identity : nullptr);
    }
    std::optional<commands::IdentityKeys> keys;
    if (identity)
        keys = commands::IdentityKeys{identity->public_id, identity->legacy_id, identity->steam_id};
    commands::grant_auto_admin(server, *player, keys ? &*keys : nullptr);
    if (Team* record = server.team(team.internal)) record->add_player(player.get());
    // Has to happen before announce_joined_player, which reads block_color for the SetColor
    // packet.
    if (!spectator) player->reset_block_color_for_spawn();
    log().info("Player %s (ID %s, identity=%s) joined wire team %s as internal team %s", name,
               player_id, player->identity_type, team.wire, team.internal);
}

// Where the joiner appears, facing as the mode asks; a spectator at the spectators' point.
SpawnPoint join_spawn_point(KelvarnServer& server, const PlayerPtr& player, bool spectator) {
    SpawnPoint point{};
    if (spectator) {
        point = spectator_spawn_point(server);
    } else {
        // Runs after binding, so the player already has its roster place, team and class when the
        // point is chosen. The facing is stored on the player here because the CreatePlayer packet
        // reads it from there; the position is only returned, and place_joined_player applies it.
        point = resolve_player_spawn(server, *player);
        if (server.mode) {
            if (const auto facing = server.mode->get_spawn_orientation(*player)) {
                player->set_orientation_vector((*facing)[0], (*facing)[1], (*facing)[2]);
            }
        }
    }
    return point;
}

// A mode that refuses the joiner a life now lets it join dead.
bool joins_dead_now(KelvarnServer& server, const PlayerPtr& player, bool spectator) {
    bool joins_dead = false;
    if (!spectator && server.mode) {
        // The hook has three answers: an empty one and true both let the joiner live, and only an
        // explicit false makes it join dead.
        const std::optional<bool> allowed = server.mode->can_player_respawn(*player);
        joins_dead = allowed.has_value() && !*allowed;
    }
    return joins_dead;
}

// CreatePlayer and SetColor to the joiner, and to everyone else unless it joins dead.
void announce_joined_player(Connection& connection, const PlayerPtr& player,
                            const packets::NewPlayerConnection& packet, const SpawnPoint& point,
                            const ClassSelection& selection, const JoinTeam& team,
                            const std::string& name, bool joins_dead) {
    KelvarnServer& server = connection.server();
    const int player_id = player->id;

    packets::CreatePlayer create;
    create.player_id = player_id;
    create.demo_player = 0;
    create.class_id = player->class_id;
    create.team = team.wire;
    // Zero even for a joiner that joins dead: its client first learns of the body here and then
    // gets the death as a KillAction from send_join_death.
    create.dead = 0;
    create.local_language = packet.local_language;
    create.x = static_cast<float>(point[0]);
    create.y = static_cast<float>(point[1]);
    create.z = static_cast<float>(point[2]);
    create.ori_x = static_cast<float>(player->o_x);
    create.ori_y = static_cast<float>(player->o_y);
    create.ori_z = static_cast<float>(player->o_z);
    create.name = name;
    create.loadout = selection.loadout();
    create.prefabs = selection.prefabs();
    const packets::Bytes create_bytes = create.generate();
    packets::SetColor color;
    color.player_id = player_id;
    // Keeps the low 24 bits, so 0xFF102030 is sent as 0x102030.
    color.value = player->block_color & 0xFFFFFFu;
    const packets::Bytes color_bytes = color.generate();

    // A dead joiner stays unknown to the others until its first life.
    connection.send(create_bytes, true);
    // The joiner is excluded because it got its own copy just above. CreatePlayer goes out before
    // SetColor on both routes, since the colour refers to the player by id.
    if (!joins_dead) server.broadcast(create_bytes, player.get());
    connection.send(color_bytes, true);
    if (!joins_dead) server.broadcast(color_bytes, player.get());
}

// The body is spawned, or held dead or as a spectator, and the life is recorded for whoever
// may know it.
void place_joined_player(Connection& connection, const PlayerPtr& player, const SpawnPoint& point,
                         bool spectator, bool joins_dead) {
    KelvarnServer& server = connection.server();
    const int player_id = player->id;

    // Neither a spectator nor a dead joiner goes through spawn(); they get a position but stay not
    // alive and not spawned. Only the dead joiner gets a death time, the spectator's being 0.0.
    if (spectator || joins_dead) {
        player->set_position(point[0], point[1], point[2]);
        player->alive = false;
        player->spawned = false;
        player->death_time = joins_dead ? wall_clock_seconds() : 0.0;
    } else {
        player->spawn(point[0], point[1], point[2]);
    }

    // Read after the body is placed, so the token carries the generation the player has once any
    // spawn() is done.
    const PlayerLifeToken life = life_token(*player);
    connection.known_player_lives[player_id] = life;
    if (joins_dead) {
        send_join_death(connection, *player);
    } else {
        // Mirrors the announcement: a joiner that joins dead was not broadcast, so no other
        // connection is marked as knowing it. Connections not yet in game are left unmarked too.
        for (const auto& other : server.connections) {
            if (other && other.get() != &connection && other->in_game) {
                other->known_player_lives[player_id] = life;
            }
        }
    }
    if (joins_dead) {
    } else if (!spectator) {
        send_spawn_hp(connection);
    }
}

// The mode's join hook and the "joined" overlay for everyone.
asio::awaitable<void> greet_joined_player(KelvarnServer& server, PlayerPtr player) {
    // The player is held by value, so it stays alive while the hook is awaited. Its team is looked
    // up only afterwards, so the overlay names the team the hook left it on.
    if (server.mode) co_await server.mode->on_player_join(player);
    if (Team* record = server.team(player->team)) {
        // Only a ValueError is swallowed: the overlay is dropped and the join stands. Any other
        // exception propagates.
        try {
            broadcast_localised_overlay(
                server, "PLAYER_JOINED",
                {announcements::localisation_safe_name(player->name), record->name}, true);
        } catch (const ValueError&) {
            log().debug("PLAYER_JOINED skipped for %s", text::quoted(player->name));
        }
    }
}

}  // namespace

bool is_join_code(const std::string& name) {
    // The size test comes first, so front() is never called on an empty name. "~abc" fails it and
    // is treated as an ordinary name.
    if (name.size() != JOIN_CODE_LENGTH + 1 || name.front() != '~') return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

void cache_pre_join_loadout(Connection& connection, const packets::SetClassLoadout& packet) {
    ClassSelection selection =
        normalize_server_selection(connection.server().config, packet.class_id, packet.loadout,
                                   packet.prefabs, packet.ugc_tools);
    // The separate fields are copied out before the selection is moved into pending_selection;
    // after the move it could no longer be read reliably.
    connection.pending_class_id = selection.class_id();
    connection.pending_loadout = selection.loadout();
    connection.pending_prefabs = selection.prefabs();
    connection.pending_ugc_tools = selection.ugc_tools();
    connection.pending_selection = std::move(selection);
}

int balance_join_team(const KelvarnServer& server, int requested) {
    if (!server.config.auto_balance) return requested;
    if (requested != retail::TEAM1 && requested != retail::TEAM2) return requested;
    // At least 1, because a threshold of 0 would move a joiner even between equal teams.
    const std::int64_t threshold = std::max<std::int64_t>(1, server.config.balance_threshold);
    std::int64_t team1 = 0;
    std::int64_t team2 = 0;
    for (const PlayerPtr& player : server.players) {
        if (!player) continue;
        if (player->team == retail::TEAM1) ++team1;
        if (player->team == retail::TEAM2) ++team2;
    }
    const int other = requested == retail::TEAM1 ? retail::TEAM2 : retail::TEAM1;
    const std::int64_t mine = requested == retail::TEAM1 ? team1 : team2;
    const std::int64_t theirs = requested == retail::TEAM1 ? team2 : team1;
    // The joiner itself is not counted. With a threshold of 2, asking for a team of 5 against 4 is
    // granted (5 - 4 = 1), while 6 against 4 moves the joiner to the smaller team.
    if (mine - theirs < threshold) return requested;
    log().info("Auto-balance: joiner moved from team %s (%d) to team %s (%d)", requested, mine,
               other, theirs);
    return other;
}

JoinTeam resolve_join_team(Connection& connection, int wire_team, bool balance) {
    KelvarnServer& server = connection.server();
    std::optional<int> team = wire_team_to_internal(wire_team);
    if (team == retail::TEAM_SPECTATOR) {
        if (server.config.game_rules.enabled("RULE_ENABLE_SPECTATORS")) {
            return {retail::TEAM_SPECTATOR, WIRE_TEAM_SPECTATOR};
        }
        // A spectator request that the rules forbid is treated like an unusable team number and
        // falls through to the default below.
        team.reset();
    }
    if (team) {
        int chosen = *team;
        // Any answer from the mode settles the team and skips the balance, even when it only
        // confirms the request.
        if (const std::optional<int> assigned = mode_join_team(server, chosen)) {
            chosen = *assigned;
        } else if (balance) {
            chosen = balance_join_team(server, chosen);
            // Remembered for send_join_rebalance_notice. The default path below sets no flag,
            // since that joiner had not asked for a playing team.
            if (chosen != *team) connection._join_rebalanced = true;
        }
        return {chosen, internal_team_to_wire(chosen)};
    }
    if (is_non_playable_wire_team(wire_team)) {
        log().warning(
            "Client requested non-playable wire team %s during initial spawn; defaulting to %s",
            wire_team, DEFAULT_WIRE_TEAM);
    } else {
        log().warning("Unknown wire team %s during initial spawn; defaulting to %s", wire_team,
                      DEFAULT_WIRE_TEAM);
    }
    int chosen = retail::TEAM1;
    if (const std::optional<int> assigned = mode_join_team(server, chosen)) {
        chosen = *assigned;
    } else if (balance) {
        chosen = balance_join_team(server, chosen);
    }
    return {chosen, internal_team_to_wire(chosen)};
}

ClassSelection enforce_join_class(const KelvarnServer& server, const ClassSelection& selection,
                                  int internal_team) {
    if (internal_team == retail::TEAM_SPECTATOR) return selection;
    if (is_class_selectable(server, selection.class_id())) return selection;
    const std::optional<int> fallback = fallback_class_id(server);
    if (!fallback) return selection;
    log().info("Join class %s is not available; using class %s", selection.class_id(), *fallback);
    // Only the class id is passed on, so nothing of the rejected class's loadout carries over to
    // the fallback.
    return normalize_server_selection(server.config, *fallback);
}

void send_join_rebalance_notice(Connection& connection) {
    if (!connection._join_rebalanced) return;
    // Cleared before the overlay is built, so a failure costs this one notice and a later call
    // does not try again.
    connection._join_rebalanced = false;
    try {
        const packets::Bytes body = announcements::build_localised_overlay("TEAM_FULL");
        connection.send(body, true);
    } catch (const std::exception&) {
        log().debug("join TEAM_FULL notice failed");
    }
}

void send_join_death(Connection& connection, Player& player) {
    packets::KillAction kill;
    kill.player_id = player.id;
    // Victim and killer are the same player, so the packet needs no second id that the joiner
    // might not know yet.
    kill.killer_id = player.id;
    kill.kill_type = 0;
    kill.respawn_time = clamp_respawn_seconds(join_respawn_seconds(connection.server(), player));
    const packets::Bytes bytes = kill.generate();
    // Keeps the exact bytes sent, including the clamped countdown, as the player's latest death.
    player.last_kill_action_data = bytes;
    connection.send(bytes, true);
    // The same token goes into the known deaths and into join_death_token, so both refer to the
    // very life this packet ended.
    const PlayerLifeToken token = life_token(player);
    connection.known_player_deaths[player.id] = token;
    connection.join_death_token = token;
}

void send_spawn_hp(Connection& connection, int hp) {
    packets::SetHP health;
    health.hp = hp;
    health.damage_type = SPAWN_HP_DAMAGE_TYPE;
    connection.send(health.generate(), true);
    packets::Restock restock;
    // Falls back to id 0 when the connection has no player bound; during a join bind_joined_player
    // has already set it.
    restock.player_id = connection.player ? connection.player->id : 0;
    restock.type = packets::RESTOCK_SPAWN;
    connection.send(restock.generate(), true);
}

// The packet is taken by value so that it lives in the coroutine frame across the waits; the
// connection is only referenced and must outlive the join.
asio::awaitable<void> admit_player(Connection& connection, packets::NewPlayerConnection packet) {
    KelvarnServer& server = connection.server();
    std::string requested_name = packet.name;
    // Read before the first wait, since it is the mark against which later scene changes are
    // detected.
    const std::uint64_t epoch = connection._map_sync_generation;

    std::optional<VelmoraIdentity> identity;
    const bool verified =
        co_await verify_join_identity(connection, identity, requested_name, epoch);
    if (!verified) co_return;
    const std::optional<int> claimed = co_await claim_join_id(connection, epoch);
    if (!claimed) co_return;
    const int player_id = *claimed;

    // A team assigned by the identity is turned into its wire number so that it passes the same
    // spectator rule and mode choice as a request. Balance is off for it, so team sizes cannot
    // move that joiner.
    const JoinTeam team =
        identity && identity->assigned_team
            ? resolve_join_team(connection, internal_team_to_wire(*identity->assigned_team), false)
            : resolve_join_team(connection, packet.team, true);
    const bool spectator = team.internal == retail::TEAM_SPECTATOR;

    const std::string name = unique_join_name(server, requested_name);

    auto player =
        std::make_shared<Player>(player_id, name, team.internal, DEFAULT_WEAPON_TOOL, &connection);

    player->local_language = packet.local_language;

    const ClassSelection selection = join_selection(connection, packet, team, spectator);
    player->apply_class_selection(selection);
    // The mode prepares the player after its class is applied but before it enters the roster or a
    // team.
    if (!spectator && server.mode) server.mode->prepare_player_spawn(*player);
    bind_joined_player(connection, player, name, identity, team, spectator);
    const SpawnPoint point = join_spawn_point(server, player, spectator);
    const bool joins_dead = joins_dead_now(server, player, spectator);
    // The announcement comes before the placement, so the client has the player's CreatePlayer
    // before any KillAction, SetHP or Restock about it arrives.
    announce_joined_player(connection, player, packet, point, selection, team, name, joins_dead);
    place_joined_player(connection, player, point, spectator, joins_dead);

    if (server.debug_parity) server.debug_parity->on_player_join(*player);
    // A spectator's join ends here: the mode's join hook is not called and no "joined" overlay is
    // shown.
    if (spectator) co_return;
    co_await greet_joined_player(server, player);
}

}  // namespace kelvarn

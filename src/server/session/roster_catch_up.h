#pragma once

// Roster catch-up and player lives. The retail client builds a character only from CreatePlayer
// and fails on a packet that names a player it was never told about, while gameplay broadcasts
// reach only clients already in the game scene. So every connection keeps a ledger of the
// player lives and deaths its client was told about, and when the client enters the game (the
// reveal) it gets exactly the roster transitions it missed, then the rest of the world state,
// in a fixed order. Event-loop thread only; nothing here waits.

#include <array>
#include <map>
#include <optional>
#include <span>

#include "server/session/connection.h"
#include "shared/packets/join_packets.h"

namespace kelvarn {

class KelvarnServer;
class Player;

/// Queues one reliable body of a reveal exactly as Connection::send() would, framed into a
/// buffer the loop keeps: a reveal of a fought-over map is thousands of packets.
void send_reveal_packet(Connection& connection, std::span<const std::uint8_t> body);

/// The identity that tells one player object from a later one holding the same id.
std::uint64_t roster_identity(const Player& player);
/// The token of the player's current life: (roster identity, replication generation).
PlayerLifeToken player_life_token(const Player& player);
/// The connection's ledger of the lives its client was told about, by player id.
std::map<int, PlayerLifeToken>& known_player_lives(Connection& connection);
/// The connection's ledger of the deaths its client was told about, by player id.
std::map<int, PlayerLifeToken>& known_player_deaths(Connection& connection);

/// Records that a CreatePlayer of the player's current life was queued to this client; an
/// earlier death and corpse clean-up of that id are forgotten.
void remember_player_life(Connection& connection, const Player& player);
/// Sends the player's death (the exact KillAction of that death when one was kept) and
/// records it. `server` defaults to the connection's.
void send_player_death(Connection& connection, Player& player, KelvarnServer* server = nullptr);
/// A CreatePlayer for the player's current life, at `position` or where the player stands.
packets::CreatePlayer build_create_player(const Player& player,
                                          std::optional<std::array<double, 3>> position = {});
/// Reconciles one revealed client with the roster: PlayerLeft for ids it must forget, then
/// CreatePlayer or the death for every life it lacks, in roster order; never its own id.
void catch_up_roster(KelvarnServer& server, Connection& connection);

/// Announces a new life to every in-game client (CreatePlayer at `spawn`, the score row, then
/// SetColor) and records it in their ledgers. Called right after the player's spawn.
void broadcast_create_player(KelvarnServer& server, Player& player,
                             const std::array<double, 3>& spawn);
/// Delivers a dead joiner's own first life when it began while the joiner was gated
/// (CreatePlayer, spawn health); attempted once.
void repair_dead_join_respawn(Connection& connection);
/// The map ambience and a music track, once per game scene of the connection; a failure is
/// logged and the next reveal tries again.
void send_join_audio(KelvarnServer& server, Connection& connection);
/// Lets one gated client into the game scene: sends it everything it missed in the reveal
/// order. False while the pre-snapshot air replay or a terrain catch-up larger than the turn's
/// reveal budget needs more turns (the client stays gated); errors propagate, a terrain gap
/// after disconnecting the client.
bool reveal_world_to(KelvarnServer& server, Connection& connection);

}  // namespace kelvarn

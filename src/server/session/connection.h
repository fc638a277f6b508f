#pragma once

// One client on one ENet peer, from connect to disconnect. Event-loop thread only. The server
// object owns every connection; a connection holds a plain reference back to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

struct _ENetPeer;

namespace kelvarn {

class KelvarnServer;
class Player;

// The framing byte of an ordinary packet body.
inline constexpr std::uint8_t PACKET_PREFIX = 48;
// Disconnect reason of a server stop.
inline constexpr std::uint32_t DISCONNECT_SHUTDOWN = 0;
// Disconnect reason of a map rollover reload.
inline constexpr std::uint32_t DISCONNECT_MATCH_ENDED = 18;

// Names one life of one player object: (roster identity, replication generation).
struct PlayerLifeToken {
    const Player* identity = nullptr;
    std::int64_t generation = 0;
    bool operator==(const PlayerLifeToken&) const = default;
};

class Connection {
  public:
    Connection(KelvarnServer& server, _ENetPeer* peer);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called once the server admitted the peer, with its connect data.
    void on_connect(std::uint32_t connect_data);
    // Handles one received datagram (framing byte included).
    asio::awaitable<void> on_receive(std::vector<std::uint8_t> data);
    // The peer is gone: forget the player binding and everything waiting on the peer.
    void on_disconnect();
    // Server stop: cancels waiters and forgets the player without touching the peer.
    void retire_for_server_shutdown();

    // Queues one packet (id byte first) for the peer behind `prefix`. Nothing while the server
    // stops or without a peer; ids 3 and 65 are refused with an error log.
    void send(std::span<const std::uint8_t> data, bool reliable = true,
              std::uint8_t prefix = PACKET_PREFIX, bool unsequenced = false);
    // Disconnects the peer gracefully with `reason` as disconnect data and remembers it.
    void disconnect(std::uint32_t reason);

    KelvarnServer& server() const { return *server_; }
    _ENetPeer* peer() const { return peer_; }
    // "host:port" of the peer, or "unknown".
    std::string address() const;

    // The bound player (from admission on), or none.
    std::shared_ptr<Player> player;
    // True once the client has entered the game scene.
    bool in_game = false;
    // The reason of a disconnect the server started; none otherwise.
    std::optional<std::uint32_t> disconnect_reason;
    // Player id to the life the client was told about; its keys are exactly the ids it knows.
    std::map<int, PlayerLifeToken> known_player_lives;
    // Player id to the life whose death the client was told about.
    std::map<int, PlayerLifeToken> known_player_deaths;
    // Player id to the corpse identity of the last silent corpse clean-up sent.
    std::map<int, PlayerLifeToken> known_corpse_cleanups;
    // Entity ids the client was sent CreateEntity for and not yet DestroyEntity.
    std::set<int> known_entity_ids;
    bool join_audio_sent = false;

  private:
    KelvarnServer* server_;
    _ENetPeer* peer_;
};

// Wire form of an internal team: 0, 2 and 3 unchanged, any other team 2.
int internal_team_to_wire(int team);

}  // namespace kelvarn

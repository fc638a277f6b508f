#pragma once

// Player-hosted Steam relay: the relay helper creates a Steam lobby and forwards each Steam
// peer's datagrams to the game port from a loopback source port of its own, so a relayed player
// is an ordinary ENet peer at 127.0.0.1. The helper announces every peer with that port and its
// SteamID64 over the authenticated control channel; only that channel can give a loopback peer
// a Steam identity. Event-loop thread only.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "server/base/task_set.h"
#include "server/online/relay_controller.h"

struct _ENetPeer;

namespace kelvarn {

class KelvarnServer;

class SteamP2PService {
  public:
    /// Draws the first instance id; starts nothing.
    explicit SteamP2PService(KelvarnServer& server);
    ~SteamP2PService();
    SteamP2PService(const SteamP2PService&) = delete;
    SteamP2PService& operator=(const SteamP2PService&) = delete;

    /// The peer's host text and port, or none.
    static std::optional<std::pair<std::string, int>> endpoint(const _ENetPeer* peer);
    /// "steam:<SteamID64>" of a relay peer, or none.
    std::optional<std::string> identity_for(const _ENetPeer* peer);
    /// Forgets the identity pinned to a departed peer.
    void forget_peer(const _ENetPeer* peer);
    /// The eight lobby metadata fields.
    std::vector<std::string> metadata() const;
    /// Nothing unless relay hosting was asked for; throws what stops the server's start-up.
    asio::awaitable<void> start();
    /// Ends the hosting task, disconnects relay peers, reaps the helper.
    asio::awaitable<void> close();
    /// One event of the bridge's poll; throws what ends the hosting run.
    void event(const relay::Event& fields);

    bool hosted = false;
    std::string instance;
    std::unique_ptr<BridgeClient> bridge;
    // Loopback source port to (connection id, SteamID64).
    std::map<int, std::pair<std::string, std::string>> routes;
    // Peer to (connection id, SteamID64), pinned at its first lookup.
    std::map<const _ENetPeer*, std::pair<std::string, std::string>> peers;
    std::optional<std::filesystem::path> local_record;
    // The relay helper runs on Windows hosts only; tests of the hosting run lift this.
    bool host_supported;
    // Scales the 10 s retry wait and the 5 s metadata period; tests shorten them.
    double time_scale = 1.0;

  private:
    asio::awaitable<void> _run();
    asio::awaitable<void> _serve_helper();
    void _drop(const std::string& connection_id);
    void _write_local_record();
    void _remove_local_record();
    std::filesystem::path _helper_path() const;

    KelvarnServer& server_;
    bool stopping_ = false;
    TaskSet tasks_;
};

/// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_instance_id();

}  // namespace kelvarn

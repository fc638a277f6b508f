#pragma once

// A server-side ENet host with a number of client hosts connected to it on 127.0.0.1: real
// peers for code that sends to ENet peers without a whole server around it.

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvarn::test {

class LoopbackPeers {
  public:
    /// Connects `count` clients (bounded: 10 s at most); with `range_coder` every host
    /// compresses its datagrams as the game port does. Throws when a peer does not come up.
    explicit LoopbackPeers(int count, bool range_coder = false);
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;
    ~LoopbackPeers();

    /// Services every host once without waiting, dropping whatever arrives.
    void drain();
    /// Flushes the server, then collects the bodies (framing byte checked, LZF undone) each
    /// client receives until `done` holds for every client's bodies so far; at most 10 s.
    std::vector<std::vector<std::vector<std::uint8_t>>> receive_bodies(
        const std::function<bool(std::size_t client,
                                 const std::vector<std::vector<std::uint8_t>>& bodies)>& done);

    ENetHost* server = nullptr;
    std::vector<ENetHost*> clients;
    // The server's peers, in the order of the clients that made them.
    std::vector<ENetPeer*> peers;
};

}  // namespace kelvarn::test

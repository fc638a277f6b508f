/*
 * Sets up one ENet server host and several client hosts in the same process and thread. ENet makes
 * progress only while a host is serviced, so the constructor, drain() and receive_bodies() each
 * service both sides in turn. The constructor pairs peers[i] with clients[i], which lets a test
 * send to a peer and find the result under the same index in receive_bodies().
 */
#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <stdexcept>

#include "server/session/connection.h"
#include "server/session/lzf.h"

namespace kelvarn::test {

LoopbackPeers::LoopbackPeers(int count, bool range_coder) {
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    server = enet_host_create(&address, static_cast<std::size_t>(count), 1, 0, 0);
    if (server == nullptr) throw std::runtime_error("server host failed");
    if (range_coder) enet_host_compress_with_range_coder(server);
    // The host was bound with port 0, so the system chose the port; it is read back here for the
    // clients to connect to.
    enet_socket_get_address(server->socket, &address);
    std::vector<ENetPeer*> outgoing;
    for (int i = 0; i < count; ++i) {
        ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
        if (client == nullptr) throw std::runtime_error("client host failed");
        if (range_coder) enet_host_compress_with_range_coder(client);
        clients.push_back(client);
        outgoing.push_back(enet_host_connect(client, &address, 1, 168));
    }
    std::vector<ENetPeer*> connected;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connected.size() < clients.size() && std::chrono::steady_clock::now() < until) {
        ENetEvent event;
        while (enet_host_service(server, &event, 1) > 0)
            if (event.type == ENET_EVENT_TYPE_CONNECT) connected.push_back(event.peer);
        // The clients' events are not needed, but servicing them sends their half of the
        // handshake.
        for (ENetHost* client : clients)
            while (enet_host_service(client, &event, 0) > 0) {
            }
    }
    // Connect events may arrive in any order. Both ends of a connection share its connectID, so
    // matching on it puts peers in client order.
    for (ENetPeer* mine : outgoing) {
        for (ENetPeer* peer : connected)
            if (mine != nullptr && peer->connectID == mine->connectID) peers.push_back(peer);
    }
    if (peers.size() != clients.size()) {
        // The destructor does not run when a constructor throws, so the hosts are released here.
        for (ENetHost* client : clients) enet_host_destroy(client);
        enet_host_destroy(server);
        throw std::runtime_error("loopback peers missing");
    }
}

LoopbackPeers::~LoopbackPeers() {
    for (ENetHost* client : clients) enet_host_destroy(client);
    enet_host_destroy(server);
}

void LoopbackPeers::drain() {
    ENetEvent event;
    // A received packet belongs to the caller and must be destroyed even when its content is
    // ignored.
    while (enet_host_service(server, &event, 0) > 0)
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    for (ENetHost* client : clients) {
        while (enet_host_service(client, &event, 0) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
}

std::vector<std::vector<std::vector<std::uint8_t>>> LoopbackPeers::receive_bodies(
    const std::function<bool(std::size_t, const std::vector<std::vector<std::uint8_t>>&)>& done) {
    using Bytes = std::vector<std::uint8_t>;
    enet_host_flush(server);
    std::vector<std::vector<Bytes>> got(clients.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto all_done = [&] {
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!done(i, got[i])) return false;
        return true;
    };
    // `done` is first asked about empty lists, so one that accepts them ends the wait at once.
    // Running out of time does not throw: the bodies collected so far are returned, and the caller
    // has to check them.
    while (!all_done() && std::chrono::steady_clock::now() < until) {
        ENetEvent event;
        // Servicing the server handles acknowledgements and resends while the clients are read.
        while (enet_host_service(server, &event, 0) > 0)
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        for (std::size_t i = 0; i < got.size(); ++i) {
            while (enet_host_service(clients[i], &event, 1) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
                const Bytes framed(event.packet->data,
                                   event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
                // A wrong prefix marks the test as failed but the loop goes on; an empty packet
                // makes at(0) throw.
                EXPECT_EQ(framed.at(0), PACKET_PREFIX);
                got[i].push_back(lzf_decompress(std::span(framed).subspan(1), 1 << 16));
            }
        }
    }
    return got;
}

}  // namespace kelvarn::test

#include "server/session/connection.h"

#include <enet/enet.h>

#include <array>

#include "server/host/kelvarn_server.h"
#include "server/host/logging.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("Kelvarn");
    return logger;
}

}  // namespace

Connection::Connection(KelvarnServer& server, _ENetPeer* peer) : server_(&server), peer_(peer) {}

void Connection::on_connect(std::uint32_t /*connect_data*/) {}

asio::awaitable<void> Connection::on_receive(std::vector<std::uint8_t> /*data*/) {
    // Without a packet route for the connection's state the datagram has nowhere to go.
    co_return;
}

void Connection::on_disconnect() {
    player.reset();
    peer_ = nullptr;
}

void Connection::retire_for_server_shutdown() {
    player.reset();
    in_game = false;
}

void Connection::send(std::span<const std::uint8_t> data, bool reliable, std::uint8_t prefix,
                      bool unsequenced) {
    if (server_->_stopping || peer_ == nullptr || data.empty()) return;
    // The retail client crashes on these ids; they never leave the server.
    if (data[0] == 3 || data[0] == 65) {
        log().error("Refused unsafe outbound packet id=%s len=%d", static_cast<int>(data[0]),
                    data.size());
        return;
    }
    enet_uint32 flags = 0;
    if (reliable)
        flags = ENET_PACKET_FLAG_RELIABLE;
    else if (unsequenced)
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
    ENetPacket* packet = enet_packet_create(nullptr, data.size() + 1, flags);
    if (packet == nullptr) return;
    packet->data[0] = prefix;
    std::copy(data.begin(), data.end(), packet->data + 1);
    if (enet_peer_send(peer_, 0, packet) < 0) enet_packet_destroy(packet);
}

void Connection::disconnect(std::uint32_t reason) {
    disconnect_reason = reason;
    if (peer_ != nullptr) enet_peer_disconnect(peer_, reason);
}

std::string Connection::address() const {
    if (peer_ == nullptr) return "unknown";
    std::array<char, 64> host{};
    if (enet_address_get_host_ip(&peer_->address, host.data(), host.size()) != 0) return "unknown";
    return std::string(host.data()) + ":" + std::to_string(peer_->address.port);
}

int internal_team_to_wire(int team) {
    if (team == 0 || team == 2 || team == 3) return team;
    return 2;
}

}  // namespace kelvarn

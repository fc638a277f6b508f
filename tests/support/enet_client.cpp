/*
 * Drives one ENet host with a single peer slot by polling, with no thread of its own. Handshakes,
 * acknowledgements and incoming data move on only while a call here services or flushes the host.
 * connect, disconnect and direct callers share the wait loop, which turns ENet events into Event
 * values and keeps the peer pointer and connected flag in step.
 */
#include "support/enet_client.h"

#include <enet/enet.h>

#include <mutex>
#include <stdexcept>

namespace kelvarn::test {
namespace {

void initialise_enet() {
    // If the lambda throws, the flag stays unset and the next client tries the initialisation
    // again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    });
}

}  // namespace

EnetClient::EnetClient(bool range_coder) {
    initialise_enet();
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("cannot create an ENet client host");
    if (range_coder) enet_host_compress_with_range_coder(host_);
}

EnetClient::~EnetClient() {
    // A reset drops the peer without telling the server; a test that wants the server to see a
    // disconnect calls disconnect first.
    if (peer_ != nullptr && connected_) enet_peer_reset(peer_);
    if (host_ != nullptr) enet_host_destroy(host_);
}

EnetClient::Event EnetClient::connect(std::uint16_t port, std::uint32_t connect_data,
                                      std::chrono::milliseconds timeout) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    // This only queues the attempt. After a timeout the peer stays set with connected_ false, so a
    // later wait can still report the outcome.
    peer_ = enet_host_connect(host_, &address, 1, connect_data);
    if (peer_ == nullptr) throw std::runtime_error("no free ENet peer for the connection");
    return wait(timeout);
}

void EnetClient::send(std::span<const std::uint8_t> bytes, bool reliable) {
    if (!connected()) throw std::runtime_error("send on an unconnected client");
    ENetPacket* packet =
        enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    // ENet owns the packet once it is queued; only a failed send leaves it to be freed here.
    if (enet_peer_send(peer_, 0, packet) != 0) enet_packet_destroy(packet);
    enet_host_flush(host_);
}

EnetClient::Event EnetClient::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ENetEvent event{};
        // The remainder is cut to whole milliseconds and never goes below 0, so a timeout of 0
        // still polls once.
        const int got = enet_host_service(
            host_, &event, static_cast<enet_uint32>(std::max<long long>(0, left.count())));
        if (got < 0) throw std::runtime_error("enet_host_service failed");
        Event out;
        if (got > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT:
                    // The server sees the connection only once our acknowledgement arrives,
                    // and a caller may not service the client again for a while.
                    enet_host_flush(host_);
                    connected_ = true;
                    out.kind = Event::Kind::connected;
                    return out;
                case ENET_EVENT_TYPE_RECEIVE:
                    out.kind = Event::Kind::received;
                    out.data.assign(event.packet->data,
                                    event.packet->data + event.packet->dataLength);
                    enet_packet_destroy(event.packet);
                    return out;
                case ENET_EVENT_TYPE_DISCONNECT:
                    connected_ = false;
                    // ENet has recycled the peer by now, so the pointer must not be used again.
                    peer_ = nullptr;
                    out.kind = Event::Kind::disconnected;
                    out.disconnect_data = event.data;
                    return out;
                case ENET_EVENT_TYPE_NONE:
                    break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return out;
    }
}

void EnetClient::disconnect(std::uint32_t data) {
    if (!connected()) return;
    enet_peer_disconnect(peer_, data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (connected() && std::chrono::steady_clock::now() < deadline) {
        // Packets that arrive during this wait are discarded.
        Event event = wait(std::chrono::milliseconds(50));
        if (event.kind == Event::Kind::disconnected) break;
    }
    // Reached with a peer only when no acknowledgement came within the second; the reset frees the
    // slot for another connect.
    if (peer_ != nullptr) enet_peer_reset(peer_);
    peer_ = nullptr;
    connected_ = false;
}

}  // namespace kelvarn::test

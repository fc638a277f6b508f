// The shared ENet test client against a real ENet host on loopback: the connect data reaches the
// host, a refusal's reason reaches the client, packets pass both ways under the range coder.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/enet_client.h"

namespace kelvarn {
namespace {

using test::EnetClient;
using Kind = EnetClient::Event::Kind;

// A host that keeps peers whose connect data is 168 and echoes their packets; any other
// connect data is refused with that data plus 1000 as the reason.
class EchoHost {
  public:
    EchoHost() {
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        host_ = enet_host_create(&address, 8, 1, 0, 0);
        if (host_ == nullptr) throw std::runtime_error("cannot create the ENet host");
        enet_host_compress_with_range_coder(host_);
        port = host_->address.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoHost() {
        stop_ = true;
        thread_.join();
        enet_host_destroy(host_);
    }

    std::uint16_t port = 0;

  private:
    void serve() {
        while (!stop_) {
            ENetEvent event{};
            if (enet_host_service(host_, &event, 5) <= 0) continue;
            if (event.type == ENET_EVENT_TYPE_CONNECT && event.data != 168) {
                enet_peer_disconnect(event.peer, event.data + 1000);
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                ENetPacket* echo = enet_packet_create(event.packet->data, event.packet->dataLength,
                                                      ENET_PACKET_FLAG_RELIABLE);
                enet_peer_send(event.peer, 0, echo);
                enet_packet_destroy(event.packet);
            }
        }
    }

    ENetHost* host_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(EnetLoopback, ConnectDataDecidesAndTheReasonReachesTheClient) {
    EchoHost host;
    EnetClient refused;
    auto event = refused.connect(host.port, 167);
    // The host may first complete the handshake, then disconnect with its reason.
    if (event.kind == Kind::connected) event = refused.wait(std::chrono::seconds(3));
    EXPECT_EQ(event.kind, Kind::disconnected);
    EXPECT_EQ(event.disconnect_data, 1167u);

    EnetClient kept;
    ASSERT_EQ(kept.connect(host.port, 168).kind, Kind::connected);
    const std::vector<std::uint8_t> bytes{48, 1, 2, 3, 250};
    kept.send(bytes);
    event = kept.wait(std::chrono::seconds(3));
    ASSERT_EQ(event.kind, Kind::received);
    EXPECT_EQ(event.data, bytes);
    kept.disconnect();
    EXPECT_FALSE(kept.connected());
}

}  // namespace
}  // namespace kelvarn

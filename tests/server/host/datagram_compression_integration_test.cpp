// The host's datagram compressor between two real ENet hosts on loopback: a datagram carrying
// marked bytes goes out raw and still arrives whole at a client with the range coder, while
// every other datagram stays range coded; a mark ends with its packet and keeps the packet's own
// free callback.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "server/host/datagram_compression.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

ENetHost* make_host(bool server) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* host = enet_host_create(server ? &address : nullptr, 4, 1, 0, 0);
    if (host == nullptr) throw std::runtime_error("cannot create an ENet host");
    return host;
}

// Compressed flags of the large datagrams the client host saw, in arrival order.
std::vector<bool>& seen_flags() {
    static std::vector<bool> flags;
    return flags;
}

int ENET_CALLBACK note_datagram(ENetHost* host, ENetEvent*) {
    if (host->receivedDataLength > 200) {
        const unsigned peer_field = static_cast<unsigned>(host->receivedData[0]) << 8 |
                                    static_cast<unsigned>(host->receivedData[1]);
        seen_flags().push_back((peer_field & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0);
    }
    return 0;
}

class Pair : public ::testing::Test {
  protected:
    void SetUp() override {
        seen_flags().clear();
        server_ = make_host(true);
        ASSERT_TRUE(install_datagram_compression(server_));
        client_ = make_host(false);
        enet_host_compress_with_range_coder(client_);
        client_->intercept = &note_datagram;
        ENetAddress to{};
        enet_address_set_host(&to, "127.0.0.1");
        to.port = server_->address.port;
        ASSERT_NE(enet_host_connect(client_, &to, 1, 0), nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_peer_ == nullptr && std::chrono::steady_clock::now() < until) {
            ENetEvent event{};
            if (enet_host_service(server_, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                server_peer_ = event.peer;
            enet_host_service(client_, &event, 1);
        }
        ASSERT_NE(server_peer_, nullptr);
    }
    void TearDown() override {
        enet_host_destroy(client_);
        enet_host_destroy(server_);
    }

    // Services both hosts until the client received one packet; its bytes.
    std::optional<Bytes> receive() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            ENetEvent event{};
            enet_host_service(server_, &event, 1);
            if (enet_host_service(client_, &event, 1) > 0 &&
                event.type == ENET_EVENT_TYPE_RECEIVE) {
                Bytes bytes(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
                return bytes;
            }
        }
        return std::nullopt;
    }

    // Services both hosts a little, so acknowledgements come back and sent packets are freed.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            ENetEvent event{};
            enet_host_service(server_, &event, 1);
            enet_host_service(client_, &event, 1);
        }
    }

    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
    ENetPeer* server_peer_ = nullptr;
};

// Sixteen symbols in no order: the range coder halves them, and not much more.
Bytes payload(std::uint8_t seed) {
    Bytes bytes(1000);
    std::uint32_t state = seed + 1u;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>((state >> 16) & 0x0F);
    }
    return bytes;
}

TEST_F(Pair, OnlyDatagramsWithMarkedBytesGoOutRawAndAllArriveWhole) {
    enum class Mark { none, packet, region };
    struct Case {
        Mark mark;
        bool compressed;
    };
    const std::vector<Case> cases{
        {Mark::none, true}, {Mark::packet, false}, {Mark::region, false}, {Mark::none, true}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes bytes = payload(static_cast<std::uint8_t>(k));
        std::unique_ptr<RawRegion> region;
        ENetPacket* packet = nullptr;
        if (cases[k].mark == Mark::region) {
            // Shared bytes that the packet only points into, as the map stream's chunks are.
            packet = enet_packet_create(bytes.data(), bytes.size(),
                                        ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
            region = std::make_unique<RawRegion>(bytes.data(), bytes.size());
        } else {
            packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
            if (cases[k].mark == Mark::packet) mark_raw(packet);
        }
        seen_flags().clear();
        ASSERT_EQ(enet_peer_send(server_peer_, 0, packet), 0);
        EXPECT_EQ(receive(), bytes);
        ASSERT_FALSE(seen_flags().empty());
        EXPECT_EQ(seen_flags().front(), cases[k].compressed);
        settle();  // the region must outlive the packet that points into it
    }
    const auto stats = datagram_compression_stats(server_);
    EXPECT_EQ(stats.raw, 2u);
    EXPECT_GT(stats.compressed, 0u);
}

int freed = 0;
void ENET_CALLBACK count_free(ENetPacket*) {
    ++freed;
}

TEST_F(Pair, AMarkEndsWithItsPacketAndRunsThePacketsOwnFreeCallback) {
    freed = 0;
    const Bytes bytes = payload(7);
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    packet->freeCallback = &count_free;
    mark_raw(packet);
    const ENetBuffer inside{packet->data + 10, 4};
    EXPECT_TRUE(datagram_is_raw(&inside, 1));
    ASSERT_EQ(enet_peer_send(server_peer_, 0, packet), 0);
    EXPECT_EQ(receive(), bytes);
    settle();
    EXPECT_EQ(freed, 1);

    // A later packet is compressed again, whatever address it got.
    seen_flags().clear();
    ENetPacket* next = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet_peer_send(server_peer_, 0, next), 0);
    EXPECT_EQ(receive(), bytes);
    ASSERT_FALSE(seen_flags().empty());
    EXPECT_TRUE(seen_flags().front());
}

}  // namespace
}  // namespace kelvarn

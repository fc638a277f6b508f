// The host's datagram compressor between two real ENet hosts on loopback: a datagram carrying
// marked bytes goes out raw and still arrives whole at a client with the range coder, while
// every other datagram stays range coded; a mark ends with its packet and keeps the packet's own
// free callback.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/host/datagram_compression.h"
#include "server/host/enet_memory.h"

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

    // Sends `packet` reliably to the client, once: the peer is told the round trip takes ten
    // seconds, so a machine too busy to acknowledge within loopback's few milliseconds does not
    // have ENet send the datagram again (two copies of one datagram, counted as two).
    int send(ENetPacket* packet) {
        server_peer_->roundTripTime = 10000;
        server_peer_->roundTripTimeVariance = 0;
        return enet_peer_send(server_peer_, 0, packet);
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
Bytes payload(std::uint8_t seed, std::size_t size = 1000) {
    Bytes bytes(size);
    std::uint32_t state = seed + 1u;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>((state >> 16) & 0x0F);
    }
    return bytes;
}

TEST_F(Pair, OnlyDatagramsWithMarkedBytesGoOutRawAndAllArriveWhole) {
    enum class Mark { none, packet, region, bytes };
    struct Case {
        Mark mark;
        std::size_t size;  // beyond the MTU the packet goes as fragments
        bool compressed;
        bool one_block = false;  // made as the connection makes it, bytes beside the packet
    };
    const std::vector<Case> cases{
        {Mark::none, 1000, true},          {Mark::packet, 1000, false},
        {Mark::region, 1000, false},       {Mark::none, 1000, true},
        {Mark::packet, 5000, false},       {Mark::none, 5000, true},
        {Mark::region, 5000, false},       {Mark::packet, 1000, false, true},
        {Mark::packet, 5000, false, true}, {Mark::none, 5000, true, true},
        {Mark::bytes, 1000, false},        {Mark::bytes, 5000, false}};
    std::uint64_t raw = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes bytes = payload(static_cast<std::uint8_t>(k), cases[k].size);
        std::unique_ptr<RawRegion> region;
        std::unique_ptr<RawBytes> marked;
        ENetPacket* packet = nullptr;
        if (cases[k].mark == Mark::region || cases[k].mark == Mark::bytes) {
            // Shared bytes that the packet only points into, as the map stream's chunks and a
            // broadcast's recipients' packets are.
            packet = enet_packet_create(bytes.data(), bytes.size(),
                                        ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
            if (cases[k].mark == Mark::region)
                region = std::make_unique<RawRegion>(bytes.data(), bytes.size());
            else
                marked = std::make_unique<RawBytes>(bytes.data());
        } else {
            packet = cases[k].one_block ? enet_memory::create_packet(bytes.data(), bytes.size(),
                                                                     ENET_PACKET_FLAG_RELIABLE)
                                        : enet_packet_create(bytes.data(), bytes.size(),
                                                             ENET_PACKET_FLAG_RELIABLE);
            if (cases[k].mark == Mark::packet) mark_raw(packet);
        }
        seen_flags().clear();
        ASSERT_EQ(send(packet), 0);
        EXPECT_EQ(receive(), bytes);
        settle();  // the region or mark must outlive the packet that points into it
        const auto datagrams = seen_flags();
        if (cases[k].size > ENET_HOST_DEFAULT_MTU)
            ASSERT_GT(datagrams.size(), 1u);
        else
            ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(std::count(datagrams.begin(), datagrams.end(), cases[k].compressed),
                  static_cast<std::ptrdiff_t>(datagrams.size()));
        if (!cases[k].compressed) raw += datagrams.size();
    }
    const auto stats = datagram_compression_stats(server_);
    EXPECT_EQ(stats.raw, raw);
    EXPECT_GT(stats.compressed, 0u);
}

// A mark of shared bytes and a packet's own mark over the same bytes end apart: the bytes stay
// raw while either lives.
TEST_F(Pair, MarkedBytesAndAMarkedPacketOverThemEndApart) {
    const Bytes bytes = payload(9);
    const ENetBuffer whole{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    auto marked = std::make_unique<RawBytes>(bytes.data());
    EXPECT_TRUE(datagram_is_raw(server_, &whole, 1));
    ENetPacket* twin = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_NO_ALLOCATE);
    mark_raw(twin);
    marked.reset();
    EXPECT_TRUE(datagram_is_raw(server_, &whole, 1)) << "the packet's own mark stays";
    marked = std::make_unique<RawBytes>(bytes.data());
    enet_packet_destroy(twin);
    EXPECT_TRUE(datagram_is_raw(server_, &whole, 1)) << "the bytes' mark stays";
    marked.reset();
    EXPECT_FALSE(datagram_is_raw(server_, &whole, 1));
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
    const ENetBuffer whole{packet->data, packet->dataLength};
    EXPECT_TRUE(datagram_is_raw(server_, &whole, 1));
    ASSERT_EQ(send(packet), 0);
    EXPECT_EQ(receive(), bytes);
    settle();
    EXPECT_EQ(freed, 1);

    // A later packet is compressed again, whatever address it got.
    seen_flags().clear();
    ENetPacket* next = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(send(next), 0);
    EXPECT_EQ(receive(), bytes);
    ASSERT_FALSE(seen_flags().empty());
    EXPECT_TRUE(seen_flags().front());
}

// Bytes a marked packet no longer uses may come back under a packet that is to be compressed:
// freed on this thread or another, a packet's mark must go with it, and must not take the mark
// of another live packet over the same bytes.
TEST_F(Pair, BytesOfAFreedRawPacketGoOutCompressedUnderTheirNextPacket) {
    enum class End { here, other_thread, twin_still_marked };
    for (const End end : {End::here, End::other_thread, End::twin_still_marked}) {
        SCOPED_TRACE(static_cast<int>(end));
        freed = 0;
        const Bytes bytes = payload(9);
        // Packets over the same bytes: the reuse of an address, made certain.
        const auto over_bytes = [&] {
            return enet_packet_create(bytes.data(), bytes.size(),
                                      ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_NO_ALLOCATE);
        };
        ENetPacket* gone = over_bytes();
        gone->freeCallback = &count_free;
        mark_raw(gone);
        ENetPacket* twin = nullptr;
        if (end == End::twin_still_marked) {
            twin = over_bytes();
            mark_raw(twin);
        }
        if (end == End::other_thread)
            std::thread([gone] { enet_packet_destroy(gone); }).join();
        else
            enet_packet_destroy(gone);
        EXPECT_EQ(freed, 1);

        ENetPacket* next = twin != nullptr ? twin : over_bytes();
        seen_flags().clear();
        ASSERT_EQ(send(next), 0);
        EXPECT_EQ(receive(), bytes);
        settle();
        ASSERT_EQ(seen_flags().size(), 1u);
        EXPECT_EQ(seen_flags().front(), twin == nullptr);
    }

    // The pooled heap hands a freed block to the next packet of its size.
    const Bytes bytes = payload(10);
    ENetPacket* raw = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    mark_raw(raw);
    enet_packet_destroy(raw);
    ENetPacket* next = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    seen_flags().clear();
    ASSERT_EQ(send(next), 0);
    EXPECT_EQ(receive(), bytes);
    ASSERT_EQ(seen_flags().size(), 1u);
    EXPECT_TRUE(seen_flags().front());
}

// Tens of thousands of marks at once over scattered addresses (a join wave's), ended in no
// particular order: each live one is still found and no ended one is, through the table's
// growth, collisions, removals and shrinking.
TEST(DatagramMarks, ManyMarksEndInAnyOrder) {
    ENetHost* host = make_host(false);
    constexpr std::size_t COUNT = 40000;
    constexpr std::size_t SLOT = 16;
    std::vector<std::uint8_t> bytes(SLOT << 16);
    std::vector<std::size_t> offsets(std::size_t{1} << 16);
    std::iota(offsets.begin(), offsets.end(), std::size_t{0});
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(42));
    offsets.resize(COUNT);
    std::vector<ENetPacket*> packets;
    for (const std::size_t offset : offsets) {
        packets.push_back(
            enet_packet_create(bytes.data() + offset * SLOT, SLOT, ENET_PACKET_FLAG_NO_ALLOCATE));
        mark_raw(packets.back());
    }
    std::vector<bool> live(COUNT, true);
    for (std::size_t i = 0; i < COUNT; ++i) {
        const std::size_t k = (i * 7919) % COUNT;
        if (k % 3 == 0) continue;
        enet_packet_destroy(packets[k]);
        live[k] = false;
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < COUNT; ++i) {
        const ENetBuffer buffer{bytes.data() + offsets[i] * SLOT, SLOT};
        if (datagram_is_raw(host, &buffer, 1) != live[i]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    for (std::size_t i = 0; i < COUNT; ++i)
        if (live[i]) enet_packet_destroy(packets[i]);
    for (std::size_t i = 0; i < COUNT; ++i) {
        const ENetBuffer buffer{bytes.data() + offsets[i] * SLOT, SLOT};
        if (datagram_is_raw(host, &buffer, 1)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    enet_host_destroy(host);
}

// A burst of marks (a wave's) then a long run of short-lived ones (steady play) makes the table
// halve again and again, and threads mark, end and ask at once: each live mark is found and no
// ended one is through all of it.
TEST(DatagramMarks, MarksStayExactThroughShrinkingAndAcrossThreads) {
    ENetHost* host = make_host(false);
    constexpr std::size_t SLOT = 16;
    constexpr std::size_t BURST = 40000;
    std::vector<std::uint8_t> bytes(SLOT * (BURST + 64));
    const auto packet_at = [&](std::size_t i) {
        return enet_packet_create(bytes.data() + i * SLOT, SLOT, ENET_PACKET_FLAG_NO_ALLOCATE);
    };
    const auto marked = [&](std::size_t i) {
        const ENetBuffer buffer{bytes.data() + i * SLOT, SLOT};
        return datagram_is_raw(host, &buffer, 1);
    };
    std::vector<ENetPacket*> burst;
    for (std::size_t i = 0; i < BURST; ++i) {
        burst.push_back(packet_at(i));
        mark_raw(burst.back());
    }
    // A few stay marked; the rest end.
    for (std::size_t i = 100; i < BURST; ++i) enet_packet_destroy(burst[i]);
    std::size_t wrong = 0;
    // Far more short marks than the grown table has slots, each checked while it lives.
    for (std::size_t round = 0; round < 600'000; ++round) {
        const std::size_t i = BURST + round % 64;
        ENetPacket* packet = packet_at(i);
        mark_raw(packet);
        if (!marked(i)) ++wrong;
        enet_packet_destroy(packet);
        if (round % 1000 == 0 && marked(i)) ++wrong;
    }
    for (std::size_t i = 0; i < BURST; ++i)
        if (marked(i) != (i < 100)) ++wrong;
    EXPECT_EQ(wrong, 0u);

    // Threads of their own bytes, marking and ending, while this one asks about the burst's.
    std::vector<std::vector<std::uint8_t>> theirs(4, std::vector<std::uint8_t>(SLOT * 256));
    std::vector<std::size_t> errors(theirs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < theirs.size(); ++t) {
        threads.emplace_back([&, t] {
            std::vector<ENetPacket*> live;
            for (int round = 0; round < 20000; ++round) {
                std::uint8_t* at = theirs[t].data() + (round % 256) * SLOT;
                ENetPacket* packet = enet_packet_create(at, SLOT, ENET_PACKET_FLAG_NO_ALLOCATE);
                mark_raw(packet);
                live.push_back(packet);
                const ENetBuffer buffer{at, SLOT};
                if (!datagram_is_raw(host, &buffer, 1)) ++errors[t];
                if (live.size() == 200) {
                    for (ENetPacket* done : live) enet_packet_destroy(done);
                    live.clear();
                }
            }
            const RawRegion region(theirs[t].data(), SLOT);
            for (ENetPacket* done : live) enet_packet_destroy(done);
            const ENetBuffer inside{theirs[t].data(), SLOT};
            const ENetBuffer past{theirs[t].data() + SLOT, SLOT};
            if (!datagram_is_raw(host, &inside, 1) || datagram_is_raw(host, &past, 1)) ++errors[t];
        });
    }
    for (int round = 0; round < 20000; ++round)
        if (marked(static_cast<std::size_t>(round) % 200) != (round % 200 < 100)) ++wrong;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0u);
    for (std::size_t t = 0; t < errors.size(); ++t) EXPECT_EQ(errors[t], 0u) << t;
    for (std::size_t i = 0; i < 100; ++i) enet_packet_destroy(burst[i]);
    for (std::size_t i = 0; i < BURST; ++i)
        if (marked(i)) ++wrong;
    EXPECT_EQ(wrong, 0u);
    enet_host_destroy(host);
}

}  // namespace
}  // namespace kelvarn

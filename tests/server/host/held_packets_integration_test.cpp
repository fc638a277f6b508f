// The book of what ENet holds for each peer, judged in a real ENet host's intercept as the
// server judges it, against the queues ENet really keeps: sends past a sequence gap, reliable
// and unreliable, the gap filled, fragmented packets, a peer reset and its slot taken by another
// connection. The book's bound is never below what ENet holds, datagrams that add nothing cost no
// walk of ENet's queues, and a peer past the limits is still refused.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "server/host/peer_guard.h"
#include "server/host/peer_rates.h"
#include "support/raw_datagrams.h"

namespace kelvarn {
namespace {

using test::RawBytes;

constexpr std::size_t PACKET_LIMIT = std::size_t{1} << 20;

// A server host and one client host on loopback, both serviced by the test's thread. The
// server's intercept judges every datagram of a connected peer with the book, as the game port
// does, and takes the refused ones.
class HeldPacketsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        server = enet_host_create(&address, 4, 1, 0, 0);
        if (server == nullptr) throw std::runtime_error("cannot create the server host");
        server->maximumPacketSize = PACKET_LIMIT;
        server->intercept = &HeldPacketsTest::intercept;
        server_address = address;
        server_address.port = server->address.port;
        judging = this;
        connect();
    }
    void TearDown() override {
        judging = nullptr;
        if (client != nullptr) enet_host_destroy(client);
        enet_host_destroy(server);
    }

    static int intercept(ENetHost* host, ENetEvent*) {
        return judging != nullptr && !judging->admit(*host) ? 1 : 0;
    }
    bool admit(ENetHost& host) {
        const std::span<const std::uint8_t> datagram(host.receivedData, host.receivedDataLength);
        const auto header = read_datagram_header(datagram, false);
        if (!header || header->peer_id >= host.peerCount) return true;
        ENetPeer& peer = host.peers[header->peer_id];
        if (peer.state != ENET_PEER_STATE_CONNECTED) return true;
        const DatagramCommands read = read_commands(datagram.subspan(header->size), PACKET_LIMIT);
        const HeldVerdict verdict =
            read.malformed_fragment
                ? HeldVerdict::over
                : book.admit(header->peer_id, connection_of(peer), peer, read, PACKET_LIMIT, clock);
        if (verdict == HeldVerdict::over) ++refused;
        if (verdict == HeldVerdict::drop) ++dropped;
        return verdict == HeldVerdict::pass;
    }

    // Services both hosts until neither has anything more to do; loopback delivers at once.
    void settle() {
        for (int quiet = 0; quiet < 3;) {
            ENetEvent event{};
            bool any = false;
            while (enet_host_service(server, &event, 0) > 0) {
                any = true;
                if (event.type == ENET_EVENT_TYPE_CONNECT) server_peer = event.peer;
                if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    ++delivered;
                    enet_packet_destroy(event.packet);
                }
            }
            while (enet_host_service(client, &event, 0) > 0) {
                any = true;
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            }
            quiet = any ? 0 : quiet + 1;
        }
    }

    // A fresh client connection; the server's peer of it is server_peer.
    void connect() {
        if (client != nullptr) enet_host_destroy(client);
        client = enet_host_create(nullptr, 1, 1, 0, 0);
        if (client == nullptr) throw std::runtime_error("cannot create the client host");
        // Hosts made within one clock tick draw the same connect id.
        client->randomSeed += static_cast<enet_uint32>(++connections * 7919);
        client_peer = enet_host_connect(client, &server_address, 1, 0);
        server_peer = nullptr;
        for (int round = 0; round < 2000; ++round) {
            settle();
            if (server_peer != nullptr && client_peer->state == ENET_PEER_STATE_CONNECTED) return;
            enet_host_flush(client);
        }
        throw std::runtime_error("the client did not connect");
    }

    // Each datagram comes a millisecond after the one before.
    void send_raw(const RawBytes& bytes) {
        clock += 0.001;
        ENetBuffer buffer{};
        buffer.data = const_cast<std::uint8_t*>(bytes.data());
        buffer.dataLength = bytes.size();
        enet_socket_send(client->socket, &server_address, &buffer, 1);
        settle();
    }
    RawBytes header() const {
        return test::raw_header(client_peer->outgoingPeerID, client_peer->outgoingSessionID, true);
    }
    // The client's next reliable sequence number on channel 0: the gap the parked sends leave.
    std::uint16_t gap() const {
        return static_cast<std::uint16_t>(client_peer->channels[0].outgoingReliableSequenceNumber +
                                          1);
    }
    // The reliable sequence number `ahead` past the gap.
    std::uint16_t past_gap(int ahead) const { return static_cast<std::uint16_t>(gap() + ahead); }
    // `count` one-byte reliable sends `first` + 1 and on past the gap, or unreliable ones after
    // the reliable one `first` past it, eight commands a datagram.
    void park(int first, int count, bool unreliable = false) {
        for (int done = 0; done < count;) {
            RawBytes datagram = header();
            for (int k = 0; k < 8 && done < count; ++k, ++done) {
                const RawBytes one =
                    unreliable ? test::raw_unreliable(past_gap(first),
                                                      static_cast<std::uint16_t>(done + 1), 1)
                               : test::raw_reliable(past_gap(first + 1 + done), 1);
                datagram.insert(datagram.end(), one.begin(), one.end());
            }
            send_raw(datagram);
        }
    }
    void ping(int count) {
        for (int i = 0; i < count; ++i)
            send_raw(test::raw_join(
                {header(), test::raw_ping_command(static_cast<std::uint16_t>(0x8000 + i))}));
    }

    std::size_t slot() const { return static_cast<std::size_t>(server_peer - server->peers); }
    std::size_t held() const { return held_packets(*server_peer, MAX_HELD_PACKETS * 4).packets; }
    // The bound is never below what ENet holds, in packets and in bytes.
    void expect_bound_covers(const char* where) {
        const HeldPackets exact = held_packets(*server_peer, MAX_HELD_PACKETS * 4);
        const HeldPackets bound = book.bound(slot());
        EXPECT_GE(bound.packets, exact.packets) << where;
        EXPECT_GE(bound.bytes, exact.bytes) << where;
        EXPECT_LE(exact.packets, MAX_HELD_PACKETS) << where;
        EXPECT_LE(exact.bytes, held_bytes_limit(PACKET_LIMIT)) << where;
    }

    static inline HeldPacketsTest* judging = nullptr;
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    ENetPeer* server_peer = nullptr;
    ENetPeer* client_peer = nullptr;
    ENetAddress server_address{};
    HeldPacketBook book;
    double clock = 100.0;
    int refused = 0;  // past the limits
    int dropped = 0;  // past the bound before the walk was due
    int delivered = 0;
    int connections = 0;
};

TEST_F(HeldPacketsTest, TheBoundFollowsWhatEnetHoldsAndPingsCostNoWalk) {
    // Reliable and unreliable sends wait on the gap.
    park(0, 500);
    park(500, 300, true);  // behind the last reliable one
    EXPECT_EQ(held(), 800u);
    expect_bound_covers("parked");
    // Pings add nothing: no walk of the 800, however many come.
    const std::uint64_t walks = book.walks();
    ping(3000);
    EXPECT_EQ(book.walks(), walks);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(held(), 800u);

    // The gap filled, ENet lets go of them all: past the bound the book walks, finds none, and
    // the peer may park as many again.
    const int before = delivered;
    {
        RawBytes datagram = header();
        const RawBytes fill = test::raw_reliable(gap(), 1);
        datagram.insert(datagram.end(), fill.begin(), fill.end());
        send_raw(datagram);
    }
    EXPECT_EQ(delivered - before, 801);
    EXPECT_EQ(held(), 0u);
    expect_bound_covers("filled");
    park(1000, 1000);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(held(), 1000u);
    EXPECT_GT(book.walks(), walks);
    expect_bound_covers("parked again");
    // The walk brought the bound back to what ENet holds.
    EXPECT_LE(book.bound(slot()).packets, held() + 8);

    // One past the limit is refused, and stays refused while the gap is open.
    park(2000, 100);
    EXPECT_GT(refused, 0);
    EXPECT_LE(held(), MAX_HELD_PACKETS);
    expect_bound_covers("refused");
}

TEST_F(HeldPacketsTest, APeerAtTheLimitHasItsQueuesWalkedOnceInTheWalkPeriod) {
    park(0, 1020);
    // Unsequenced sends, which ENet delivers at once: each adds to the bound and never to what
    // ENet holds, so the bound stays at the limit. All at one instant, the queues are walked once
    // and the rest dropped until the walk is due.
    const std::uint64_t walks = book.walks();
    const int before = delivered;
    for (std::uint16_t group = 0; group < 200; ++group) {
        send_raw(test::raw_join({header(), test::raw_empty_unsequenced(group)}));
        clock -= 0.001;
    }
    EXPECT_LE(book.walks() - walks, 1u);
    EXPECT_GT(dropped, 190);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(held(), 1020u);
    // A walk period later the next one is walked and passes.
    clock += HELD_WALK_SECONDS;
    send_raw(test::raw_join({header(), test::raw_empty_unsequenced(999)}));
    EXPECT_EQ(delivered - before + dropped, 201);
    EXPECT_EQ(refused, 0);
    expect_bound_covers("at the limit");
}

TEST_F(HeldPacketsTest, FragmentedPacketsAreChargedOnceAndFragmentBombsRefused) {
    // A real packet of 300 KB, fragmented by the client's ENet: no walk for its ~220 fragments.
    std::vector<std::uint8_t> big(300000, 0x5A);
    enet_peer_send(client_peer, 0,
                   enet_packet_create(big.data(), big.size(), ENET_PACKET_FLAG_RELIABLE));
    const int before = delivered;
    for (int round = 0; round < 2000 && delivered == before; ++round) {
        enet_host_flush(client);
        settle();
    }
    EXPECT_EQ(delivered - before, 1);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(book.walks(), 0u);
    expect_bound_covers("delivered");

    // Heads of packets of the limit past the gap: ENet reserves each whole; the third passes
    // the byte limit. Further fragments of a held one reserve nothing and pass.
    const auto head = [&](int n, std::uint32_t fragment = 0) {
        const std::uint16_t start = past_gap(1 + n * 1000);
        RawBytes fixed = test::raw_fragment(1024, PACKET_LIMIT, 1024, start);
        // The fragment number sits after the start sequence and the count.
        ENetProtocolSendFragment command{};
        std::memcpy(&command, fixed.data(), sizeof command);
        command.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(start);
        command.fragmentNumber = ENET_HOST_TO_NET_32(fragment);
        command.fragmentOffset = ENET_HOST_TO_NET_32(fragment * 1024);
        std::memcpy(fixed.data(), &command, sizeof command);
        send_raw(test::raw_join({header(), fixed}));
    };
    head(0);
    head(1);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(held(), 2u);
    expect_bound_covers("two heads");
    for (std::uint32_t fragment = 1; fragment < 200; ++fragment) head(0, fragment);
    EXPECT_EQ(refused, 0);
    expect_bound_covers("fragments of a held head");
    head(2);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(held(), 2u);
    expect_bound_covers("third head");
}

TEST_F(HeldPacketsTest, APeerResetLeavesItsSlotToTheNextConnectionAtZero) {
    park(0, 1000);
    EXPECT_EQ(held(), 1000u);
    const std::size_t first_slot = slot();
    const std::uint32_t first_id = server_peer->connectID;
    // The server drops it as the game port drops an abuser; ENet empties its queues.
    enet_peer_reset(server_peer);
    connect();
    ASSERT_EQ(slot(), first_slot);
    ASSERT_NE(server_peer->connectID, first_id);
    EXPECT_EQ(held(), 0u);
    // The new connection parks up to the limit without a walk, and no further.
    const std::uint64_t walks = book.walks();
    park(0, 1000);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(book.walks(), walks);
    expect_bound_covers("new connection");
    park(1000, 100);
    EXPECT_GT(refused, 0);
    EXPECT_LE(held(), MAX_HELD_PACKETS);
    expect_bound_covers("new connection refused");
}

}  // namespace
}  // namespace kelvarn

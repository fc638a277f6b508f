// Real ENet clients joining a live server while their connects are half-open: many at once from
// one address or many, clients whose acknowledgement comes late or once a frame, among spoofed
// CONNECT datagrams from their own address and from many others. What a late client's server
// sees between its CONNECT and its acknowledgement is made by the test, not left to timing: the
// clients' CONNECTs go out, the spoofs follow, and only then are the clients serviced.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/host/peer_guard.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/raw_datagrams.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using Clients = std::vector<std::unique_ptr<TestClient>>;

// The address spoofs are sent from last: once the server holds its half-open peer, it has read
// every spoof before it.
constexpr const char* SENTINEL = "127.0.0.250";

std::uint32_t wire_address(const char* text) {
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Half-open peers the host holds, of `address` or of any (loop thread only).
std::size_t half_open(const ENetHost& host, const char* address = nullptr) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < host.peerCount; ++i)
        count += is_half_open(host.peers[i]) &&
                 (address == nullptr || host.peers[i].address.host == wire_address(address));
    return count;
}

class HalfOpenJoins : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.max_players = 32;
            // The guide's advice for a LAN behind one address.
            config.max_joining_per_address = 24;
            config.max_connections_per_address = 24;
        });
    }

    // Spoofed CONNECTs, `count` of them from `sources` in turn (each from a port of its own),
    // then one from SENTINEL; returns once the server has read them all. A busy server's socket
    // may drop part of the burst, the sentinel among them, so the sentinel is sent again every
    // 50 ms until the server holds one: waiting out a lost one would let the clients' own
    // half-open peers, which nobody services meanwhile, pass their 5 seconds.
    void spoof(int count, const std::vector<std::string>& sources) {
        std::mt19937 random(92);
        for (int i = 0; i < count; ++i)
            test::send_from(sources[static_cast<std::size_t>(i) % sources.size()], live->port(),
                            test::raw_connect(static_cast<std::uint32_t>(random()), 168));
        const std::size_t before =
            live->call([&] { return half_open(*live->server().host, SENTINEL); });
        bool read = false;
        for (int attempt = 0; attempt < 400 && !read; ++attempt) {
            test::send_from(SENTINEL, live->port(),
                            test::raw_connect(static_cast<std::uint32_t>(random()), 168));
            read = soon([&] { return half_open(*live->server().host, SENTINEL) > before; }, 50ms);
        }
        EXPECT_TRUE(read);
    }

    // Services every client a little until `done` holds for each; whether it did in `limit`.
    bool all_until(const Clients& clients, const std::function<bool(TestClient&)>& done,
                   std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const auto& client : clients) {
                client->pump(1ms);
                all = all && done(*client);
            }
            if (all) return true;
        }
        return false;
    }

    // Takes every client (connected or connecting) through the join at once, step by step as
    // the retail client goes; how many were admitted.
    int join_all(const Clients& clients, const std::string& prefix) {
        const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
        auto has = [](int id) {
            return [id](TestClient& client) {
                for (const auto& packet : client.packets())
                    if (packet.id() == id) return true;
                return false;
            };
        };
        all_until(
            clients, [](TestClient& client) { return client.connected(); }, 15s);
        for (const auto& client : clients)
            if (client->connected()) client->send_ticket(ticket);
        all_until(clients, has(packets::InitialInfo::id), 15s);
        for (const auto& client : clients)
            if (has(packets::InitialInfo::id)(*client))
                client->send_packet(packets::MapDataValidation{});
        all_until(clients, has(packets::SkyboxData::id), 30s);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!has(packets::SkyboxData::id)(*clients[i])) continue;
            packets::NewPlayerConnection request;
            request.team = 2;
            request.name = prefix + std::to_string(i);
            clients[i]->send_packet(request);
        }
        auto admitted = [](TestClient& client) {
            for (const auto& packet : client.packets())
                if (packet.id() == packets::Restock::id) return true;
            return false;
        };
        all_until(clients, admitted, 15s);
        int joined = 0;
        for (const auto& client : clients) joined += client->connected() && admitted(*client);
        return joined;
    }

    // The slots ENet serves now, and all the host has (loop thread only).
    std::size_t served() { return live->server().host->peerCount; }
    std::size_t pool_slots() { return live->server()._half_open_peers.slots(*live->server().host); }

    // Spoofs half-open peers from 64 addresses, three rounds of as many as the slots served at
    // the least (a round fits any receive buffer); the least served.
    std::size_t grow_served() {
        const std::size_t least = live->call([&] { return served(); });
        EXPECT_EQ(least, 64 + PEER_RANGE_STEP);  // max_connections and a step
        EXPECT_GT(live->call([&] { return pool_slots(); }), 3 * least);
        std::vector<std::string> many;
        for (int i = 0; i < 64; ++i) many.push_back("127.0.1." + std::to_string(1 + i));
        for (int round = 0; round < 3; ++round) spoof(static_cast<int>(least), many);
        // The slots served grew to hold them: unserved slots would have given up half-open
        // peers to keep within the least.
        EXPECT_GT(live->call([&] { return half_open(*live->server().host); }), 2 * least);
        EXPECT_GT(live->call([&] { return served(); }), 2 * least);
        return least;
    }

    void leave(const Clients& clients) {
        for (const auto& client : clients) client->disconnect();
        EXPECT_TRUE(soon([&] { return live->server().connections.empty(); }, 15s));
    }
};

TEST_F(HalfOpenJoins, JoinersAtOnceAllJoinThoughTheirAcknowledgementsComeLate) {
    std::vector<std::string> many;
    for (int i = 0; i < 64; ++i) many.push_back("127.0.1." + std::to_string(1 + i));
    const struct {
        const char* what;
        int clients;
        bool one_address;  // all from 127.0.0.1, else each from its own 127.0.0.x
        bool frame_paced;  // serviced once every 16 ms, else whenever the test asks
        int spoofs;
        bool own_address;  // the spoofs from the clients' address, else from 64 others
    } cases[] = {
        {"24 at once from one address", 24, true, false, 0, false},
        {"24 at once from 24 addresses", 24, false, false, 0, false},
        {"20 late ones among 1,000 spoofs of their address", 20, true, false, 1000, true},
        {"20 frame-paced ones among 1,000 spoofs of their address", 20, true, true, 1000, true},
        {"20 late ones among 5,000 spoofs from 64 addresses", 20, true, false, 5000, false},
        {"20 frame-paced ones among 5,000 spoofs from 64 addresses", 20, true, true, 5000, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clients clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::make_unique<TestClient>(
                true, c.one_address ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i)));
            if (c.frame_paced) clients.back()->pace(16ms);
        }
        for (const auto& client : clients) client->start_connect(live->port());
        // ENet has answered every client before anything else comes; none has acknowledged.
        EXPECT_TRUE(soon([&] {
            return half_open(*live->server().host) >= static_cast<std::size_t>(c.clients);
        }));
        if (c.spoofs > 0)
            spoof(c.spoofs, c.own_address ? std::vector<std::string>{"127.0.0.1"} : many);
        EXPECT_EQ(join_all(clients, "J" + std::to_string(++round) + "_"), c.clients);
        leave(clients);
    }
}

// A UDP socket of the test's own on 127.0.0.1: a spoofer's source, which reads what the server
// sends back to it.
class Source {
  public:
    Source() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        socklen_t size = sizeof local;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0)
            throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
        port_ = ntohs(local.sin_port);
    }
    ~Source() { close(); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::uint16_t port() const { return port_; }
    void send(int port, const test::RawBytes& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sent_to_ = static_cast<std::uint16_t>(port);
    }
    // Replies to a CONNECT (ENet's VERIFY_CONNECT) that came within `wait`, waiting no longer
    // once `enough` came; a compressed datagram counts as one.
    int receive(std::chrono::milliseconds wait, int enough) {
        const auto until = std::chrono::steady_clock::now() + wait;
        int got = 0;
        while (got < enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::uint8_t buffer[2048];
            const long size = test::receive_from_port(fd_, sent_to_, buffer, sizeof buffer, left);
            if (size > 0) got += replies(buffer, static_cast<std::size_t>(size));
        }
        return got;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    // The replies a datagram carries: ENet may send its acknowledgement of the CONNECT in a
    // datagram of its own.
    static int replies(const std::uint8_t* data, std::size_t size) {
        if (size < 2) return 0;
        const unsigned peer_word = (unsigned{data[0]} << 8) | data[1];
        if ((peer_word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 1;
        std::size_t at = (peer_word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? 4 : 2;
        int count = 0;
        while (at < size) {
            const unsigned number = data[at] & ENET_PROTOCOL_COMMAND_MASK;
            if (number == ENET_PROTOCOL_COMMAND_ACKNOWLEDGE) {
                at += sizeof(ENetProtocolAcknowledge);
            } else if (number == ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) {
                ++count;
                at += sizeof(ENetProtocolVerifyConnect);
            } else {
                break;
            }
        }
        return count;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t sent_to_ = 0;
};

// A spoofed CONNECT's source gets the server's reply once: resent on ENet's own timer, it would
// reach whoever has the source's port a moment later, and a client connecting there takes a
// reply of another connect id as the end of its own connect. The reply goes again only when the
// source repeats its CONNECT, as a client whose reply was lost does.
TEST_F(HalfOpenJoins, ASpoofedConnectIsAnsweredOnceAndAgainOnlyWhenItsSourceRepeatsIt) {
    Source spoofer;
    const test::RawBytes connect = test::raw_connect(0x5EED5EED, 168);
    spoofer.send(live->port(), connect);
    ASSERT_EQ(spoofer.receive(10s, 1), 1) << "no reply to the CONNECT";
    // ENet's timer would have sent it again half a second after, and again a second later.
    EXPECT_EQ(spoofer.receive(2s, 1), 0) << "the reply went again unasked";
    spoofer.send(live->port(), connect);
    EXPECT_EQ(spoofer.receive(10s, 1), 1) << "a repeated CONNECT was not answered";
    EXPECT_EQ(live->call([&] { return half_open(*live->server().host); }), 1u);
    // The port passes to a real client while the spoofer's peer is still half-open. It connects
    // once the server sent it something unasked or gave the spoofer's peer up: a reply sent
    // again meanwhile would wait in its socket, ahead of the reply to its own CONNECT.
    const std::uint16_t port = spoofer.port();
    spoofer.close();
    TestClient client(true, "127.0.0.1", port);
    const auto given_up = [&] {
        return live->call([&] { return live->server().metrics->given_up_half_open; });
    };
    const auto before = given_up();
    bool sent_unasked = false;
    for (int i = 0; i < 200 && !sent_unasked && given_up() == before; ++i)
        sent_unasked = client.datagram_waiting(50ms);
    EXPECT_FALSE(sent_unasked) << "the server sent the spoofer's port a datagram unasked";
    EXPECT_GE(join(client, "Heir"), 0) << client.disconnect_reason().value_or(99);
}

TEST_F(HalfOpenJoins, AClientWhosePeerWasGivenUpAfterItsReplyIsToldAndJoinsOnItsRetry) {
    TestClient client;
    const auto started = std::chrono::steady_clock::now();
    client.start_connect(live->port());
    const std::uint32_t first = client.enet_peer()->connectID;
    const std::uint16_t source = client.local_port();
    EXPECT_TRUE(soon([&] { return half_open(*live->server().host) > 0; }));
    // More spoofs of its own address than the host has slots: the address is past its share, and
    // its oldest half-open peer, the client's, is given up after ENet's reply left.
    const auto slots = live->call([&] { return pool_slots(); });
    spoof(static_cast<int>(slots) + 8, {"127.0.0.1"});
    EXPECT_GT(live->call([&] { return live->server().metrics->given_up_half_open; }), 0u);
    // Serviced only after its ENet's resend timer for the CONNECT (500 ms), the client repeats
    // the CONNECT before it reads the reply, as a client whose reply comes late does; ENet makes a
    // new half-open peer of the repeat. The client believes it is connected, and learns otherwise
    // at its first datagram.
    std::this_thread::sleep_until(started + 600ms);
    EXPECT_TRUE(client.wait_until([&] { return client.connected(); }));
    EXPECT_TRUE(client.wait_disconnected(5s));
    EXPECT_EQ(client.disconnect_reason(), retail::DISCONNECT::ERROR_FULL);
    EXPECT_EQ(live->call([&] { return live->server().metrics->told_given_up; }), 1u);
    // Told, it has no peer left at the server to answer its source: a reply of that connect
    // would end its next connect at once.
    const auto answering = [&] {
        return live->call([&] {
            const ENetHost& host = *live->server().host;
            std::size_t count = 0;
            for (std::size_t i = 0; i < host.peerCount; ++i)
                count += host.peers[i].state != ENET_PEER_STATE_DISCONNECTED &&
                         host.peers[i].address.port == source;
            return count;
        });
    };
    EXPECT_EQ(answering(), 0u);
    // Nor does a copy of its first CONNECT, still in flight, make one.
    client.send_raw(test::raw_connect(first, 168), static_cast<std::uint16_t>(live->port()));
    spoof(0, {"127.0.0.1"});
    EXPECT_EQ(answering(), 0u);
    // Its retry finds a place among the spoofs.
    EXPECT_GE(join(client, "Retry"), 0);
}

}  // namespace
}  // namespace kelvarn

namespace kelvarn {
namespace {

// ENet acknowledged every reliable command the client sent: the server serves its slot.
bool all_acknowledged(const TestClient& client) {
    const ENetPeer* peer = client.enet_peer();
    return peer != nullptr && enet_list_empty(&peer->sentReliableCommands) &&
           enet_list_empty(&peer->outgoingCommands);
}

TEST_F(HalfOpenJoins, TheSlotsServedGrowUnderSpoofedConnectsAndComeBackDownPastNoneInUse) {
    const std::size_t least = grow_served();
    // A client connecting now takes a slot past the least served.
    TestClient client(true, "127.0.0.200");
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
    serviced.push_back(&client);
    const std::size_t slot = client.enet_peer()->outgoingPeerID;
    EXPECT_GT(slot, 2 * least);
    // Once the spoofs are given up the slots served come down to the client's, not past it...
    EXPECT_TRUE(soon([&] { return half_open(*live->server().host) == 0; }));
    EXPECT_TRUE(soon([&] { return served() == slot + 1; }));
    // ...and its slot is still served both ways.
    client.send_packet(packets::MapDataValidation{});
    client.flush();
    EXPECT_TRUE(client.wait_until([&] { return all_acknowledged(client); }));
    EXPECT_TRUE(client.connected());
    // Gone, it keeps nothing past the least served.
    serviced.clear();
    client.disconnect();
    EXPECT_TRUE(soon([&] { return live->server().connections.empty() && served() == least; }));
}

TEST_F(HalfOpenJoins, AClientGivenUpInASlotNoLongerServedIsStillTold) {
    const std::size_t least = grow_served();
    // A client whose acknowledgement never comes within the half-open time, in a slot past the
    // least served: its peer is given up with the spoofs, and the slots served come down past it.
    TestClient client;
    client.start_connect(static_cast<std::uint16_t>(live->port()));
    EXPECT_TRUE(soon([&] { return half_open(*live->server().host, "127.0.0.1") == 1; }));
    EXPECT_TRUE(soon([&] { return half_open(*live->server().host) == 0 && served() == least; }));
    // Its ENet believes it is connected, and learns otherwise at its first datagram.
    EXPECT_TRUE(client.wait_until([&] { return client.connected(); }));
    EXPECT_GE(client.enet_peer()->outgoingPeerID, least);
    EXPECT_TRUE(client.wait_disconnected(5s));
    EXPECT_EQ(client.disconnect_reason(), retail::DISCONNECT::ERROR_FULL);
    EXPECT_EQ(live->call([&] { return live->server().metrics->told_given_up; }), 1u);
}

}  // namespace
}  // namespace kelvarn

// Datagrams that no ENet sender makes, and peers ENet would hold for good, sent byte by byte
// through real clients' sockets and spoofed sources on loopback against a live server: a
// disconnect ENet cannot acknowledge, peers stranded out of ENet's connected states, fragment
// bombs and sends past a sequence gap, spoofed half-open connects, and spoofed datagrams of
// another session beside a playing client.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/base/heap_trim.h"
#include "server/host/peer_guard.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"
#include "support/raw_datagrams.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawBytes;
using test::TestClient;
using Clients = std::vector<std::unique_ptr<TestClient>>;

class PeerGuard : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start([](ServerConfig& config) {
            config.max_players = 24;
            config.max_connections_per_address = 64;
        });
    }

    // Joins `count` clients named `prefix` and a number, servicing the ones joined before.
    Clients join_many(int count, const std::string& prefix) {
        Clients clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<TestClient>());
            serviced.push_back(clients.back().get());
            EXPECT_GE(join(*clients.back(), prefix + std::to_string(i), 2, false), 0);
            for (TestClient* other : serviced) other->pump(1ms);
        }
        return clients;
    }

    void forget(const Clients& clients) {
        for (const auto& client : clients)
            serviced.erase(std::remove(serviced.begin(), serviced.end(), client.get()),
                           serviced.end());
    }

    std::size_t connection_count() {
        return live->call([&] { return live->server().connections.size(); });
    }

    // Whether the server still answers `client`'s clock sync. Both go unsequenced, so a busy
    // loopback may lose one: a few tries.
    bool answers_clock_sync(TestClient& client, std::int32_t label) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::int32_t asked = label * 4 + attempt;
            packets::ClockSync sync;
            sync.client_time = asked;
            client.send_packet(sync, {.reliable = false, .unsequenced = true});
            const bool answered = client.wait_until(
                [&] {
                    for (const auto& answer : collected<packets::ClockSync>(client))
                        if (answer.client_time == asked) return true;
                    return false;
                },
                2s);
            if (answered) return true;
        }
        return false;
    }

    // Services `client` until the server has acknowledged all it sent, or it is gone (its own
    // ENet gives up on unacknowledged packets within 30 seconds); whether that came in `limit`.
    static bool settled(TestClient& client, std::chrono::milliseconds limit) {
        return client.wait_until(
            [&] {
                return !client.connected() ||
                       (client.backlog(1) == 0 &&
                        enet_list_empty(&client.enet_peer()->sentReliableCommands));
            },
            limit);
    }

    // Joins one more client and leaves again: a slot was free.
    void newcomer_joins(const std::string& name) {
        TestClient newcomer;
        EXPECT_GE(join(newcomer, name), 0) << name;
        newcomer.disconnect();
    }
};

TEST_F(PeerGuard, DisconnectsWithoutASentTimeLeaveNoGhost) {
    const struct {
        const char* what;
        bool sent_time;
        int clients;
        bool stay;
    } cases[] = {
        // ENet would leave each peer acknowledging a disconnect it can never acknowledge.
        {"without a sent time", false, 24, true},
        // Acknowledged as ENet's own disconnect: the player leaves.
        {"with a sent time", true, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clients clients = join_many(c.clients, c.sent_time ? "Left" : "Ghost");
        for (const auto& client : clients) {
            client->send_raw(test::raw_peer_disconnect(*client->enet_peer(), c.sent_time));
        }
        for (int i = 0; i < 50; ++i)
            for (const auto& client : clients) client->pump(1ms);
        if (c.stay) {
            EXPECT_EQ(connection_count(), clients.size());
            EXPECT_EQ(live->call([&] {
                int connected = 0;
                for (const auto& connection : live->server().connections)
                    connected += connection->peer()->state == ENET_PEER_STATE_CONNECTED;
                return connected;
            }),
                      c.clients);
            std::int32_t label = 100;
            for (const auto& client : clients) EXPECT_TRUE(answers_clock_sync(*client, ++label));
            for (const auto& client : clients) client->disconnect();
        }
        EXPECT_TRUE(soon([&] { return live->server().connections.empty(); }, 10s));
        forget(clients);
        newcomer_joins(std::string("After") + (c.sent_time ? "Left" : "Ghost"));
    }
}

// Puts the server's peer of player `id` in `state` as ENet leaves it there: out of the
// connected peers, its queues dropped.
void strand(const std::shared_ptr<Connection>& connection, _ENetPeerState state) {
    ENetPeer* peer = connection->peer();
    enet_peer_on_disconnect(peer);
    enet_peer_reset_queues(peer);
    peer->state = state;
}

TEST_F(PeerGuard, PeersStrandedInAnyEnetStateAreEndedAndAKickEndsThemAtOnce) {
    const _ENetPeerState states[] = {
        ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT,
        ENET_PEER_STATE_DISCONNECTING,
        ENET_PEER_STATE_ZOMBIE,
        ENET_PEER_STATE_DISCONNECTED,
        ENET_PEER_STATE_ACKNOWLEDGING_CONNECT,
        ENET_PEER_STATE_CONNECTION_SUCCEEDED,
        ENET_PEER_STATE_CONNECTING,
        ENET_PEER_STATE_CONNECTION_PENDING,
    };
    constexpr std::size_t COUNT = std::size(states);
    for (const bool kicked : {true, false}) {
        SCOPED_TRACE(kicked ? "kicked" : "left alone");
        Clients clients = join_many(static_cast<int>(COUNT), kicked ? "Kicked" : "Alone");
        const std::vector<_ENetPeer*> peers = live->call([&] {
            std::vector<_ENetPeer*> stranded;
            for (std::size_t i = 0; i < COUNT; ++i) {
                const auto& connection = live->server().connections.begin()[i];
                stranded.push_back(connection->peer());
                strand(connection, states[i]);
                if (kicked) connection->disconnect(retail::DISCONNECT::ERROR_KICKED);
            }
            return stranded;
        });
        // Kicked, a peer no disconnect can leave from ends at the next sweep; one ENet still
        // reports, and every one left alone, within a few seconds of leaving.
        const auto gone = [&](bool reported_too) {
            for (std::size_t i = 0; i < COUNT; ++i) {
                const bool reports = states[i] == ENET_PEER_STATE_DISCONNECTING ||
                                     states[i] == ENET_PEER_STATE_ZOMBIE;
                if (kicked && reports && !reported_too) continue;
                if (live->server().get_connection(peers[i])) return false;
                if (peers[i]->state != ENET_PEER_STATE_DISCONNECTED) return false;
            }
            return true;
        };
        if (kicked) EXPECT_TRUE(soon([&] { return gone(false); }, 3s));
        EXPECT_TRUE(soon([&] { return gone(true); }, 15s));
        EXPECT_TRUE(live->call([&] { return live->server().players.empty(); }));
        forget(clients);
    }
    newcomer_joins("AfterStranded");
}

TEST_F(PeerGuard, FragmentBombsAndSendsPastAGapDropTheSenderAndHoldNoMemory) {
    TestClient watcher;
    join(watcher, "Watcher");
    serviced.push_back(&watcher);
    int round = 0;
    for (const test::RawBomb& bomb : test::RAW_BOMBS) {
        for (const int count : {1, 2, 4}) {
            SCOPED_TRACE(std::string(bomb.what) + " from " + std::to_string(count));
            Clients attackers = join_many(count, "Bomb" + std::to_string(++round) + "x");
            const std::size_t before = resident_bytes();
            std::size_t peak = before;
            // What reaches the bound is a count of datagrams (130 each for the sends past a gap
            // from four), which a busy machine sends slower: the attack goes on until the drop,
            // with a count and a deadline far past it only for a server that never drops.
            constexpr int MOST_DATAGRAMS = 1000;
            const auto until = Clock::now() + 60s;
            int n = 0;
            const auto all_gone = [&] {
                return std::none_of(attackers.begin(), attackers.end(),
                                    [](const auto& a) { return a->connected(); });
            };
            // About 800 commands a second each, within the intercept's rate.
            while (!all_gone() && n < MOST_DATAGRAMS && Clock::now() < until) {
                for (const auto& attacker : attackers)
                    if (attacker->connected())
                        attacker->send_raw(bomb.datagram(*attacker->enet_peer(), n));
                ++n;
                for (TestClient* client : serviced) client->pump(1ms);
                std::this_thread::sleep_for(8ms);
                peak = std::max(peak, resident_bytes());
            }
            for (const auto& attacker : attackers)
                EXPECT_EQ(attacker->disconnect_reason(),
                          std::optional<std::uint32_t>(retail::ERROR_DATA));
            EXPECT_LT(peak - before, std::size_t{48} << 20);
            std::printf("[ figures  ] %s from %d: resident grew %.1f MiB over %d datagrams each\n",
                        bomb.what, count, static_cast<double>(peak - before) / 1048576.0, n);
            EXPECT_TRUE(watcher.connected());
            EXPECT_TRUE(answers_clock_sync(watcher, 500 + round));
            forget(attackers);
        }
    }
}

// Sends one CONNECT datagram of a fresh connect id from `source` (any port) to the game port.
void spoof_connect(const std::string& source, int port, std::mt19937& random) {
    EXPECT_TRUE(
        test::send_from(source, port, test::raw_connect(static_cast<std::uint32_t>(random()), 168)))
        << source;
}

TEST_F(PeerGuard, SpoofedHalfOpenConnectsLockOutNoAddress) {
    const struct {
        const char* what;
        int connects;
        bool one_address;  // all from 127.0.0.1, else each from its own 127.0.0.x
    } cases[] = {
        {"six from one address", 6, true},
        {"sixty from one address", 60, true},
        {"one from each of 64 addresses", 64, false},
    };
    std::mt19937 random(86);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < c.connects; ++i)
            spoof_connect(c.one_address ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i),
                          live->port(), random);
        // ENet has answered them all before the real clients come.
        EXPECT_TRUE(soon(
            [&] {
                std::size_t half_open = 0;
                const ENetHost& host = *live->server().host;
                for (std::size_t i = 0; i < host.peerCount; ++i)
                    half_open += is_half_open(host.peers[i]);
                return half_open > 0;
            },
            3s));
        // A client of a spoofed address, and one of an address nobody spoofed.
        TestClient same(true, c.one_address ? "127.0.0.1" : "127.0.0.2");
        TestClient other(true, "127.0.0.200");
        for (TestClient* client : {&same, &other}) {
            const std::string name = "Real" + std::to_string(++round);
            const auto began = Clock::now();
            EXPECT_GE(join(*client, name), 0) << name;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            std::printf("[ figures  ] %s: %s joined in %lld ms\n", c.what, name.c_str(),
                        static_cast<long long>(took.count()));
            serviced.push_back(client);
        }
        EXPECT_TRUE(same.connected());
        EXPECT_TRUE(other.connected());
        same.disconnect();
        other.disconnect();
        serviced.clear();
        EXPECT_TRUE(soon([&] { return live->server().connections.empty(); }, 10s));
    }
}

TEST_F(PeerGuard, SpoofedDatagramsOfAnotherSessionNeverCostAPlayerItsInput) {
    TestClient victim;
    join(victim, "Victim");
    // A hundred empty sends a datagram: past the peer's packet burst in ten of them.
    const RawBytes spoof = test::raw_wrong_session(*victim.enet_peer());
    const struct {
        const char* what;
        int per_burst;
        std::chrono::milliseconds spacing;
    } rates[] = {
        {"a few a second", 1, 200ms},
        {"flat out", 10, 1ms},
    };
    std::int32_t label = 1000;
    for (const auto& rate : rates) {
        SCOPED_TRACE(rate.what);
        // Four seconds of spoofing; the victim asks for a clock sync every quarter second and
        // must hear an answer in every second of it.
        const auto began = Clock::now();
        std::vector<int> answered_in_second(4, 0);
        auto next_sync = began;
        std::vector<std::int32_t> asked;
        while (Clock::now() - began < 4s) {
            for (int i = 0; i < rate.per_burst; ++i) victim.send_raw(spoof);
            if (Clock::now() >= next_sync) {
                packets::ClockSync sync;
                sync.client_time = ++label;
                victim.send_packet(sync, {.reliable = false, .unsequenced = true});
                next_sync += 250ms;
            }
            victim.pump(rate.spacing);
            for (auto& packet : victim.take_packets()) {
                if (packet.id() != packets::ClockSync::id) continue;
                const auto second =
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
                if (second < 4) ++answered_in_second[static_cast<std::size_t>(second)];
            }
        }
        for (std::size_t s = 0; s < answered_in_second.size(); ++s)
            EXPECT_GT(answered_in_second[s], 0) << "second " << s;
        EXPECT_TRUE(victim.connected());
    }
    EXPECT_EQ(live->call([&] { return live->server().metrics->dropped_peer_datagrams; }), 0u);
}

// A client that flushes a backlog at once: the gate refuses what passes its burst, which leaves a
// gap in the client's reliable packets, and ENet holds what comes past it until the resend.
// A server stalled past the client's resend timer: the client's ENet sends every packet not yet
// acknowledged again, and again as its timer doubles. Once the server runs, it takes the first
// of each and acknowledges the rest as ENet does; only the first is charged to the client's rate.
TEST_F(PeerGuard, PacketsAClientSendsAgainToAStalledServerAreChargedOnce) {
    TestClient client;
    ASSERT_GE(join(client, "Stalled"), 0);
    const std::uint64_t dropped_before =
        live->call([&] { return live->server().metrics->dropped_peer_datagrams; });
    std::atomic<bool> stalled{false};
    std::atomic<bool> released{false};
    std::thread stall([&] {
        live->call([&] {
            stalled = true;
            const auto until = Clock::now() + 20s;
            while (!released.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        });
    });
    while (!stalled.load()) std::this_thread::sleep_for(1ms);
    // Within the gate's burst once; sent again by the client's ENet at least twice over, on
    // however loaded a machine.
    constexpr int SENT = 900;
    for (int i = 0; i < SENT; ++i) {
        packets::ClockSync sync;
        sync.client_time = i;
        client.send_packet(sync, {.reliable = true, .flush = false});
    }
    client.flush();
    // ENet zeroes its count of resends every ten seconds: summed across that.
    std::uint32_t resent = 0;
    std::uint32_t seen = 0;
    const auto until = Clock::now() + 15s;
    while (resent < 2 * SENT && Clock::now() < until) {
        client.pump(1ms);
        if (!client.connected()) break;
        const std::uint32_t lost = client.enet_peer()->packetsLost;
        resent += lost >= seen ? lost - seen : lost;
        seen = lost;
    }
    released = true;
    stall.join();
    EXPECT_GE(resent, 2u * SENT);
    EXPECT_TRUE(settled(client, 30s));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(live->call([&] { return live->server().metrics->dropped_peer_datagrams; }),
              dropped_before);
    EXPECT_TRUE(answers_clock_sync(client, 1));
}

// A slot's next connection of the same connect id, as a client that makes its ENet host anew
// at once draws: it starts with the gate's whole burst, whatever its slot's last one spent.
TEST_F(PeerGuard, AConnectionOfTheLastOnesConnectIdInItsSlotStartsAfresh) {
    constexpr std::uint32_t CONNECT_ID = 0x5eed0001;
    auto flood = [](TestClient& client, int packets) {
        for (int i = 0; i < packets; ++i) {
            packets::ClockSync sync;
            sync.client_time = i;
            client.send_packet(sync, {.reliable = true, .flush = false});
        }
        client.flush();
    };
    TestClient first;
    first.set_connect_id(CONNECT_ID);
    ASSERT_GE(join(first, "Spent"), 0);
    // The whole burst, spent just before leaving.
    flood(first, static_cast<int>(PEER_COMMAND_LIMIT.burst));
    ASSERT_TRUE(settled(first, 30s));
    const std::uint16_t slot = first.enet_peer()->outgoingPeerID;
    first.disconnect();
    ASSERT_TRUE(soon([&] { return live->server().connections.empty(); }, 10s));

    TestClient next;
    next.set_connect_id(CONNECT_ID);
    ASSERT_GE(join(next, "Fresh"), 0);
    ASSERT_EQ(next.enet_peer()->connectID, CONNECT_ID);
    ASSERT_EQ(next.enet_peer()->outgoingPeerID, slot);
    const std::uint64_t dropped_before =
        live->call([&] { return live->server().metrics->dropped_peer_datagrams; });
    // Within a fresh burst beside what the join sent; past what the last one left.
    flood(next, static_cast<int>(PEER_COMMAND_LIMIT.burst) - 100);
    EXPECT_TRUE(settled(next, 30s));
    EXPECT_TRUE(next.connected());
    EXPECT_EQ(live->call([&] { return live->server().metrics->dropped_peer_datagrams; }),
              dropped_before);
}

TEST_F(PeerGuard, AClientFlushingABacklogStaysAndOneFarPastTheRateIsToldTheRate) {
    test::LogCapture logs("WARNING");
    const struct {
        int backlog;
        bool stays;
    } cases[] = {
        // At once, twice the gate's burst: ten seconds of the fastest client's packets.
        {1000, true},
        {2000, true},
        // Eight times the burst: the packets past the refused ones reach the held bound.
        {8000, false},
    };
    int round = 0;
    std::size_t rate_drops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backlog);
        TestClient client;
        ASSERT_GE(join(client, "Flush" + std::to_string(++round)), 0);
        for (int i = 0; i < c.backlog; ++i) {
            packets::ClockSync sync;
            sync.client_time = i;
            client.send_packet(sync, {.reliable = true, .flush = false});
        }
        client.flush();
        EXPECT_TRUE(settled(client, 45s));
        if (c.stays) {
            EXPECT_TRUE(client.connected());
        } else {
            // It does not stay. A server that takes the flush at its full rate drops it for the
            // rate; on a busy machine the flush may come slower than that, the server refuses or
            // drops part of it short of the rate drop, and the client's own ENet gives up on what
            // went unacknowledged (reason 0). Either way it is never told of fragments.
            EXPECT_FALSE(client.connected());
            if (client.disconnect_reason() == std::optional<std::uint32_t>(retail::ERROR_DATA))
                ++rate_drops;
            else
                EXPECT_EQ(client.disconnect_reason(), std::optional<std::uint32_t>(0));
        }
        client.disconnect();
        EXPECT_TRUE(soon([&] { return live->server().connections.empty(); }, 10s));
    }
    EXPECT_EQ(logs.count("it sent fragments no client makes"), 0u);
    EXPECT_EQ(logs.count("it sent more than 1000 packets or 2000 datagrams a second"), rate_drops);
}

}  // namespace
}  // namespace kelvarn

// The transport side of the connection against a real ENet client on 127.0.0.1.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/base/clock.h"
#include "server/host/datagram_compression.h"
#include "server/host/kelvarn_server.h"
#include "server/online/cosmetic_replication.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A body of `n` bytes with id 200 (a packet the server does not know) and `tag` in byte 1.
Bytes body_of(std::size_t n, std::uint8_t tag = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 3 + 5);
    out[0] = 200;
    if (n > 1) out[1] = tag;
    return out;
}

class LiveConnectionTest : public ::testing::Test {
  protected:
    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";  // the flat map
        c.clock_sync_loop_bias = 5;
        c.packet_trace = true;
        return c;
    }

    void SetUp() override { live.start(); }

    // Connects `client`; the server's connection for it.
    std::shared_ptr<Connection> join(test::TestClient& client) {
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live.port())));
        const std::string address = "127.0.0.1:" + std::to_string(client.local_port());
        std::shared_ptr<Connection> found;
        EXPECT_TRUE(test::eventually([&] {
            found = live.call([&]() -> std::shared_ptr<Connection> {
                for (const auto& connection : live.server().connections)
                    if (connection->address() == address) return connection;
                return nullptr;
            });
            return found != nullptr;
        }));
        return found;
    }

    // Whether every reliable send to `connection` was acknowledged and let go of its row holds.
    bool all_released(const std::shared_ptr<Connection>& connection) {
        return live.call([&] {
            return connection->_reliable_unacked.empty() && connection->snapshot_row_holds.empty();
        });
    }

    // Every body the connection hands to its route from now on is kept, in order.
    void record(const std::shared_ptr<Connection>& connection) {
        live.call([&] {
            connection->route = [this](Connection&, Bytes body) -> asio::awaitable<void> {
                routed_.push_back(std::move(body));
                co_return;
            };
        });
    }
    std::vector<Bytes> routed() {
        return live.call([&] { return routed_; });
    }
    bool routed_at_least(std::size_t n) {
        return test::eventually([&] { return routed().size() >= n; }, seconds(5));
    }

    std::vector<Bytes> routed_;  // loop thread only; outlives the server
    test::LiveServer live{config()};
};

TEST_F(LiveConnectionTest, FramesEveryBodyInLiteralRunsBehindItsFramingByte) {
    test::TestClient client;
    auto connection = join(client);
    struct Case {
        std::size_t body;
        std::uint8_t prefix;
        std::size_t wire;
    };
    const std::vector<Case> cases = {
        {1, 48, 3}, {32, 49, 34}, {33, 50, 36}, {64, 48, 67}, {3, 48, 5}};
    live.call([&] {
        for (const auto& c : cases) connection->send(body_of(c.body), true, c.prefix);
    });
    ASSERT_TRUE(client.wait_until([&] { return client.packets().size() >= cases.size(); }));
    const auto& got = client.packets();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].datagram.size(), cases[i].wire) << cases[i].body;
        EXPECT_EQ(got[i].prefix, cases[i].prefix);
        EXPECT_EQ(got[i].body, body_of(cases[i].body));
        EXPECT_EQ(got[i].flags & ENET_PACKET_FLAG_RELIABLE, ENET_PACKET_FLAG_RELIABLE);
    }
    const Bytes b = body_of(33);
    Bytes expected{50, 31};
    expected.insert(expected.end(), b.begin(), b.begin() + 32);
    expected.push_back(0);
    expected.push_back(b[32]);
    EXPECT_EQ(got[2].datagram, expected);
    EXPECT_EQ(got[4].datagram, (Bytes{48, 2, 200, 0, b[2]}));
}

TEST_F(LiveConnectionTest, ReliabilityFlagsAndTheSnapshotFragmentGuard) {
    test::TestClient client;
    auto connection = join(client);
    EXPECT_EQ(live.call([&] { return connection->unfragmented_wire_limit(); }), 1372);
    EXPECT_EQ(live.call([&] { return connection->snapshot_payload_limit(); }), 1329);
    struct Case {
        std::size_t body;
        std::uint32_t flags;
    };
    // Indexed by the tag in byte 1.
    const std::vector<Case> cases = {
        {8, ENET_PACKET_FLAG_RELIABLE},
        {8, 0},
        {8, ENET_PACKET_FLAG_UNSEQUENCED},
        {8, ENET_PACKET_FLAG_UNSEQUENCED},
        {1329, ENET_PACKET_FLAG_UNSEQUENCED},
        {1330, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT},
        {1330, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT},
        {2000, ENET_PACKET_FLAG_RELIABLE},
    };
    live.call([&] {
        connection->send(body_of(8, 0), true);
        connection->send(body_of(8, 1), false);
        connection->send(body_of(8, 2), false, PACKET_PREFIX, true);
        connection->send(body_of(8, 3), true, PACKET_PREFIX, true);  // unsequenced wins
        connection->send_snapshot(body_of(1329, 4));
        connection->send_snapshot(body_of(1330, 5));
        connection->send_snapshot(body_of(1330, 6), false);
        // A reliable packet is fragmented reliably as ever.
        connection->send(body_of(2000, 7), true);
    });
    ASSERT_TRUE(client.wait_until([&] { return client.packets().size() >= cases.size(); }));
    std::vector<bool> seen(cases.size());
    for (const auto& packet : client.packets()) {
        ASSERT_GE(packet.body.size(), 2u);
        const std::size_t tag = packet.body[1];
        ASSERT_LT(tag, cases.size());
        seen[tag] = true;
        EXPECT_EQ(packet.body, body_of(cases[tag].body, static_cast<std::uint8_t>(tag)));
        EXPECT_EQ(packet.flags & 0xF, cases[tag].flags) << "case " << tag;
    }
    for (std::size_t tag = 0; tag < cases.size(); ++tag) EXPECT_TRUE(seen[tag]) << tag;
    const auto framed_of = [&](std::size_t tag) {
        for (const auto& packet : client.packets())
            if (packet.body[1] == tag) return packet.datagram.size();
        return std::size_t{0};
    };
    EXPECT_EQ(framed_of(0), 10u);
    EXPECT_EQ(framed_of(4), 1372u);
    EXPECT_EQ(framed_of(5), 1373u);
}

TEST_F(LiveConnectionTest, SnapshotPartsAndBroadcastsGoOutRawAndOtherPacketsRangeCoded) {
    test::TestClient client;
    auto connection = join(client);
    const auto stats = [&] {
        return live.call([&] { return datagram_compression_stats(live.server().host); });
    };
    const auto arrive = [&](std::uint8_t tag) {
        return client.wait_until([&] {
            for (const auto& packet : client.packets())
                if (packet.body.size() > 1 && packet.body[1] == tag) return true;
            return false;
        });
    };
    const DatagramCompressionStats before = stats();
    live.call([&] { connection->send(body_of(600, 1), true); });
    ASSERT_TRUE(arrive(1));
    const DatagramCompressionStats plain = stats();
    EXPECT_EQ(plain.raw, before.raw) << "a reliable packet stays range coded";
    EXPECT_GT(plain.compressed, before.compressed);

    live.call([&] {
        connection->send_snapshot(body_of(900, 2));
        connection->send_snapshot(body_of(1330, 3), false);  // fragments
    });
    ASSERT_TRUE(arrive(2));
    ASSERT_TRUE(arrive(3));
    EXPECT_GE(stats().raw, plain.raw + 2) << "the whole part and the fragments";

    // A broadcast's datagrams go raw, reliable or not, fragments included.
    const DatagramCompressionStats parts = stats();
    live.call([&] {
        live.server().broadcast(body_of(600, 4), nullptr, true, false);
        live.server().broadcast(body_of(3000, 5), nullptr, true, false);
        live.server().broadcast(body_of(500, 6), nullptr, false, false);
    });
    for (const std::uint8_t tag : {4, 5, 6}) ASSERT_TRUE(arrive(tag));
    EXPECT_GE(stats().raw, parts.raw + 3);
    EXPECT_EQ(stats().compressed, parts.compressed);
    for (const auto& packet : client.packets()) {
        if (packet.body.size() > 1 && packet.body[1] == 3) {
            EXPECT_EQ(packet.body, body_of(1330, 3));
        }
    }
}

TEST_F(LiveConnectionTest, InboundBodiesAreDecodedAndUnmaskedBeforeTheirRoute) {
    test::TestClient client;
    auto connection = join(client);
    record(connection);
    client.send_datagram(Bytes{49, 2, 97, 98, 99, 32, 2});
    client.send_datagram(Bytes{49, 0, 97, 32, 0});
    client.send_datagram(Bytes{49, 0, 97, 224, 0, 0});
    client.send_datagram(Bytes{48});     // too short: ignored
    client.send_datagram(Bytes{48, 7});  // the plain body 7
    ASSERT_TRUE(routed_at_least(4));
    EXPECT_EQ(routed(),
              (std::vector<Bytes>{{97, 98, 99, 97, 98, 99}, {97, 97, 97, 97}, Bytes(10, 97), {7}}));

    // The ticket travels before any key; what the client sends after it is masked with the
    // ticket bytes, compressed or not.
    const Bytes ticket{0x5A};
    client.send_ticket(ticket);
    ASSERT_TRUE(routed_at_least(5));
    EXPECT_EQ(routed()[4], (Bytes{105, 1, 0, 0, 0, 0x5A}));
    live.call([&] { connection->steam_key = ticket; });
    packets::ChatMessage chat;
    chat.value = "masked";
    client.send_packet(chat);
    client.send_packet(chat, {.compress = true});
    ASSERT_TRUE(routed_at_least(7));
    EXPECT_EQ(routed()[5], chat.generate());
    EXPECT_EQ(routed()[6], chat.generate());

    const Bytes long_key{1, 2, 3, 4, 5, 6, 7, 8, 9};
    client.set_session_key(long_key);
    live.call([&] { connection->steam_key = long_key; });
    client.send_packet(chat);
    ASSERT_TRUE(routed_at_least(8));
    // An empty ticket leaves bodies as they are.
    client.set_session_key({});
    live.call([&] { connection->steam_key = Bytes{}; });
    client.send_body(Bytes{200, 1, 2});
    ASSERT_TRUE(routed_at_least(9));
    EXPECT_EQ(routed()[7], chat.generate());
    EXPECT_EQ(routed()[8], (Bytes{200, 1, 2}));
    EXPECT_TRUE(client.connected());
}

TEST_F(LiveConnectionTest, MalformedLzfBodiesDisconnectWithTheDataError) {
    struct Case {
        Bytes stream;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{2, 97, 98}, "truncated LZF literal run"},
        {{0, 97, 224}, "truncated LZF extended length"},
        {{0, 97, 32}, "truncated LZF back-reference"},
        {{32, 0}, "invalid LZF back-reference distance"},
    };
    test::LogCapture logs;
    std::vector<std::string> addresses;
    for (const auto& c : cases) {
        test::TestClient client;
        auto connection = join(client);
        record(connection);
        addresses.push_back(live.call([&] { return connection->address(); }));
        Bytes datagram{49};
        datagram.insert(datagram.end(), c.stream.begin(), c.stream.end());
        client.send_datagram(datagram);
        ASSERT_TRUE(client.wait_disconnected()) << c.error;
        EXPECT_EQ(client.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_DATA));
        EXPECT_EQ(live.call([&] { return connection->disconnect_reason; }),
                  std::optional<std::uint32_t>(retail::ERROR_DATA));
    }
    EXPECT_TRUE(routed().empty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(logs.contains("Rejected malformed LZF packet from " + addresses[i] + ": " +
                                  cases[i].error))
            << cases[i].error;
    }
}

TEST_F(LiveConnectionTest, DecodedBodiesMayReachOneMillionBytes) {
    test::LogCapture logs;
    test::TestClient client;
    auto connection = join(client);
    record(connection);
    // A full session budget (the client's ticket arrived): room for one body of the limit.
    const auto full_budget = [&] {
        live.call([&] {
            connection->decode_budget = DecodeBudget(SESSION_DECODE_BUDGET, monotonic_seconds());
        });
    };
    full_budget();
    Bytes body(1000000, 0x41);
    body[0] = 200;
    client.send_body(body, {.compress = true});
    ASSERT_TRUE(routed_at_least(1));
    EXPECT_EQ(routed()[0], body);
    EXPECT_TRUE(client.connected());

    full_budget();
    body.push_back(0x41);
    client.send_body(body, {.compress = true});
    ASSERT_TRUE(client.wait_disconnected());
    EXPECT_EQ(client.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_DATA));
    EXPECT_EQ(routed().size(), 1u);
    const std::string address = live.call([&] { return connection->address(); });
    EXPECT_TRUE(logs.contains("Rejected malformed LZF packet from " + address +
                              ": LZF output exceeds configured limit"));
}

TEST_F(LiveConnectionTest, UnsafeBodiesNeverLeaveTheServer) {
    test::LogCapture logs;
    test::TestClient client;
    auto connection = join(client);
    live.call([&] {
        connection->in_game = true;
        connection->send(Bytes{3, 1});
        connection->send(Bytes{65, 1, 2});
        connection->send(Bytes{});
        connection->send(Bytes{240, 'Q', 'K', 'C', '1'});
        connection->send(body_of(4, 9));
    });
    // Snapshots (WorldUpdate) reach every in-game client; only the rest is of interest.
    const auto others = [&] {
        std::vector<Bytes> bodies;
        for (const auto& packet : client.packets())
            if (packet.id() != packets::WorldUpdate::id) bodies.push_back(packet.body);
        return bodies;
    };
    ASSERT_TRUE(client.wait_until([&] { return !others().empty(); }));
    client.pump(milliseconds(200));
    ASSERT_EQ(others().size(), 1u);
    EXPECT_EQ(others()[0], body_of(4, 9));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=3 len=2"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=65 len=3"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=-1 len=0"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=240 len=5"));
}

TEST_F(LiveConnectionTest, AcknowledgementReleasesNumbersAndRowHolds) {
    test::TestClient client;
    auto connection = join(client);
    const auto index = live.call([&] {
        connection->send(Bytes{SNAPSHOT_ENTITY_PACKET_ID, 0xFE, 0xFF, 1});  // entity -2
        connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 7});           // player 7
        connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID});              // too short for a row
        connection->send(body_of(4), false);                      // unreliable: not numbered
        connection->send(body_of(4), true, PACKET_PREFIX, true);  // unsequenced: not numbered
        EXPECT_EQ(connection->reliable_send_index, 3);
        EXPECT_EQ(connection->_reliable_unacked.size(), 3u);
        EXPECT_TRUE(connection->reliable_unacked_through(1));
        EXPECT_EQ(connection->held_snapshot_rows(),
                  (std::vector<SnapshotRowKey>{SnapshotRowKey::player_row(7),
                                               SnapshotRowKey::entity_row(-2)}));
        return connection->reliable_send_index;
    });
    ASSERT_TRUE(client.wait_until([&] { return all_released(connection); }, seconds(5)));
    live.call([&] {
        EXPECT_FALSE(connection->reliable_unacked_through(index));
        EXPECT_TRUE(connection->held_snapshot_rows().empty());
        EXPECT_EQ(connection->reliable_send_index, index) << "numbers only grow";
    });
}

TEST_F(LiveConnectionTest, NumberingIsBoundedAndHoldsLapseWithoutAcknowledgement) {
    test::TestClient client;
    auto connection = join(client);
    // The client services nothing from here on, so nothing is acknowledged.
    const auto sent_at = live.call([&] {
        for (std::size_t i = 0; i < RELIABLE_TRACK_LIMIT; ++i) connection->send(body_of(4));
        connection->send(Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 9});
        EXPECT_EQ(connection->reliable_send_index, 8193);
        EXPECT_EQ(connection->_reliable_unacked.size(), RELIABLE_TRACK_LIMIT);
        EXPECT_EQ(connection->_reliable_unacked.lowest(), 2) << "the lowest number went";
        return live.server().loop_count;
    });
    live.call([&] {
        live.server().loop_count = sent_at + SNAPSHOT_HOLD_TIMEOUT_TICKS + 1;
        EXPECT_TRUE(connection->held_snapshot_rows().empty());
        EXPECT_TRUE(connection->reliable_unacked_through(8193));
        live.server().loop_count = sent_at + RELIABLE_TRACK_TIMEOUT_TICKS + 1;
        EXPECT_FALSE(connection->reliable_unacked_through(8193));
        EXPECT_TRUE(connection->_reliable_unacked.empty());
    });
}

// One framed body queued to several peers: each gets it intact and in order, and each
// connection's numbering is released by its own peer's acknowledgements, also when a peer goes
// or its connection is gone while packets are still inside ENet.
TEST_F(LiveConnectionTest, FramedBroadcastsReleaseEveryConnectionsNumbersOnce) {
    constexpr int ROUNDS = 100;
    test::TestClient stays, leaves, orphan;
    std::vector<std::shared_ptr<Connection>> connections = {join(stays), join(leaves),
                                                            join(orphan)};
    std::vector<Bytes> bodies;
    for (int i = 0; i < ROUNDS; ++i) bodies.push_back(body_of(16, static_cast<std::uint8_t>(i)));
    // A row key among them: its hold goes with its acknowledgement too.
    bodies[ROUNDS / 2] = Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 11, 0};
    live.call([&] {
        for (const auto& body : bodies) {
            const auto framed = frame_packet(body, PACKET_PREFIX);
            for (const auto& connection : connections) connection->send_preframed(body, framed);
        }
        for (const auto& connection : connections) {
            EXPECT_EQ(connection->_reliable_unacked.size(), static_cast<std::size_t>(ROUNDS));
            EXPECT_EQ(connection->snapshot_row_holds.size(), 1u);
        }
        // The orphan's connection goes with its packets still queued.
        live.server().connections.remove(connections[2]->peer());
        connections[2].reset();
    });
    leaves.disconnect();
    const auto received = [&](test::TestClient& client) {
        std::vector<Bytes> got;
        for (const auto& packet : client.packets())
            if (packet.id() == 200 || packet.id() == SNAPSHOT_LIFECYCLE_PACKET_ID)
                got.push_back(packet.body);
        return got;
    };
    ASSERT_TRUE(stays.wait_until([&] { return received(stays).size() >= bodies.size(); }));
    ASSERT_TRUE(orphan.wait_until([&] { return received(orphan).size() >= bodies.size(); }));
    EXPECT_EQ(received(stays), bodies);
    EXPECT_EQ(received(orphan), bodies);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(stays.wait_until([&] { return all_released(connections[i]); }, seconds(5)))
            << i;
        live.call([&] {
            EXPECT_EQ(connections[i]->reliable_send_index, ROUNDS) << i;
            EXPECT_FALSE(connections[i]->reliable_unacked_through(ROUNDS)) << i;
        });
    }
    // A second round over the same connection, its release records made and freed with their
    // packets again.
    live.call([&] {
        for (const auto& body : bodies) connections[0]->send(body);
    });
    ASSERT_TRUE(stays.wait_until([&] {
        return received(stays).size() >= 2 * bodies.size() &&
               live.call([&] { return connections[0]->_reliable_unacked.empty(); });
    }));
    live.call([&] { connections.clear(); });
}

// A broadcast frames its body once and its recipients share the bytes: every peer still gets
// exactly the framed body, reliable ones numbered and released per connection by that peer's
// own acknowledgements, unreliable ones unnumbered; a connection sending uncoded still goes raw;
// a peer that leaves, or a connection that goes, with packets still queued frees nothing twice.
TEST_F(LiveConnectionTest, SharedBroadcastBytesReachEveryPeerAndReleasePerConnection) {
    constexpr int RELIABLE_ROUNDS = 60;
    constexpr int UNRELIABLE_ROUNDS = 8;
    test::TestClient stays, uncoded, leaves, orphan;
    std::vector<std::shared_ptr<Connection>> connections = {join(stays), join(uncoded),
                                                            join(leaves), join(orphan)};
    std::vector<Bytes> reliable_bodies;
    for (int i = 0; i < RELIABLE_ROUNDS; ++i)
        reliable_bodies.push_back(body_of(40 + i, static_cast<std::uint8_t>(i)));
    reliable_bodies[RELIABLE_ROUNDS / 2] = Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 12, 0};
    // ENet sends this one in fragments, each pointing into the shared bytes.
    reliable_bodies[10] = body_of(3000, 10);
    std::vector<Bytes> unreliable_bodies;
    for (int i = 0; i < UNRELIABLE_ROUNDS; ++i)
        unreliable_bodies.push_back(body_of(300, static_cast<std::uint8_t>(100 + i)));
    const auto stats = [&] {
        return live.call([&] { return datagram_compression_stats(live.server().host); });
    };
    const DatagramCompressionStats before = stats();
    live.call([&] {
        connections[1]->send_uncoded = true;
        auto& server = live.server();
        for (int i = 0; i < RELIABLE_ROUNDS; ++i) {
            server.broadcast(reliable_bodies[static_cast<std::size_t>(i)], nullptr, true, false);
            if (i < UNRELIABLE_ROUNDS)
                server.broadcast(unreliable_bodies[static_cast<std::size_t>(i)], nullptr, false,
                                 false);
            // Some go out between broadcasts, as a service in the middle of a tick sends them.
            if (i % 16 == 0) enet_host_flush(server.host);
        }
        for (const auto& connection : connections) {
            EXPECT_EQ(connection->reliable_send_index, RELIABLE_ROUNDS) << "unreliable: no number";
            EXPECT_EQ(connection->_reliable_unacked.size(),
                      static_cast<std::size_t>(RELIABLE_ROUNDS));
            EXPECT_EQ(connection->snapshot_row_holds.size(), 1u);
        }
        live.server().connections.remove(connections[3]->peer());
        connections[3].reset();
    });
    leaves.disconnect();
    const auto received = [](test::TestClient& client, bool reliable) {
        std::vector<Bytes> got;
        for (const auto& packet : client.packets()) {
            const bool is_reliable = (packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
            if (is_reliable != reliable || packet.datagram.empty()) continue;
            EXPECT_EQ(packet.datagram, frame_packet(packet.body, PACKET_PREFIX));
            got.push_back(packet.body);
        }
        return got;
    };
    for (test::TestClient* client : {&stays, &uncoded, &orphan}) {
        ASSERT_TRUE(client->wait_until([&] {
            return received(*client, true).size() >= reliable_bodies.size() &&
                   received(*client, false).size() >= unreliable_bodies.size();
        }));
        EXPECT_EQ(received(*client, true), reliable_bodies);
        EXPECT_EQ(received(*client, false), unreliable_bodies);
    }
    EXPECT_GT(stats().raw, before.raw) << "a broadcast's datagrams";
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(stays.wait_until(
            [&] {
                uncoded.pump(milliseconds(1));
                return all_released(connections[i]);
            },
            seconds(5)))
            << i;
    }
    live.call([&] { connections.clear(); });
}

// A broadcast judges its body once for all recipients (its safety, its snapshot row, whether it
// is traced), yet each recipient gets what a send of its own gives: the same datagrams with the
// same flags in the same order, its own numbers and row holds, and its own trace line, while
// the exclusion and the game-scene filter still pick the recipients.
TEST_F(LiveConnectionTest, BroadcastRecipientsGetWhatTheirOwnSendsWouldGive) {
    test::LogCapture logs;
    test::TestClient shooter_client, a_client, b_client, loading_client;
    std::vector<std::shared_ptr<Connection>> connections = {join(shooter_client), join(a_client),
                                                            join(b_client), join(loading_client)};
    constexpr std::size_t SHOOTER = 0, A = 1, B = 2, LOADING = 3;
    packets::BlockLine line;
    line.loop_count = 1000;
    line.player_id = 1;
    line.x1 = 200;
    line.y1 = 201;
    line.z1 = 60;
    line.x2 = 203;
    line.y2 = 201;
    line.z2 = 60;
    const Bytes action = line.generate();
    struct Case {
        Bytes body;
        bool reliable;
        bool gameplay;
        std::optional<std::size_t> excluded;
        std::vector<std::size_t> recipients;
    };
    const std::vector<Case> cases = {
        {action, true, true, SHOOTER, {A, B}},
        {Bytes{SNAPSHOT_LIFECYCLE_PACKET_ID, 12, 0}, true, false, {}, {SHOOTER, A, B, LOADING}},
        {Bytes{SNAPSHOT_ENTITY_PACKET_ID, 0xFE, 0xFF, 1}, true, true, {}, {SHOOTER, A, B}},
        {body_of(33, 1), false, true, {}, {SHOOTER, A, B}},
        {body_of(70, 2), true, false, A, {SHOOTER, B, LOADING}},
        {action, true, true, B, {SHOOTER, A}},
    };
    const std::set<int> ids = {packets::BlockLine::id, SNAPSHOT_LIFECYCLE_PACKET_ID,
                               SNAPSHOT_ENTITY_PACKET_ID, 200};
    live.call([&] {
        for (const std::size_t i : {SHOOTER, A, B}) {
            auto player = std::make_shared<Player>(static_cast<int>(i) + 1, "p" + std::to_string(i),
                                                   retail::TEAM1, 0, connections[i].get());
            connections[i]->player = player;
            connections[i]->in_game = true;
        }
        for (const auto& c : cases) {
            const Player* excluded = c.excluded ? connections[*c.excluded]->player.get() : nullptr;
            live.server().broadcast(c.body, excluded, c.reliable, c.gameplay, false);
        }
        const std::vector<std::vector<SnapshotRowKey>> rows = {
            {SnapshotRowKey::player_row(12), SnapshotRowKey::entity_row(-2)},
            {SnapshotRowKey::player_row(12), SnapshotRowKey::entity_row(-2)},
            {SnapshotRowKey::player_row(12), SnapshotRowKey::entity_row(-2)},
            {SnapshotRowKey::player_row(12)}};
        for (std::size_t i = 0; i < connections.size(); ++i) {
            std::size_t numbered = 0;
            for (const auto& c : cases)
                numbered += c.reliable && std::count(c.recipients.begin(), c.recipients.end(), i);
            EXPECT_EQ(connections[i]->reliable_send_index, static_cast<std::int64_t>(numbered))
                << i;
            EXPECT_EQ(connections[i]->_reliable_unacked.size(), numbered) << i;
            EXPECT_EQ(connections[i]->held_snapshot_rows(), rows[i]) << i;
        }
    });
    std::vector<test::TestClient*> clients = {&shooter_client, &a_client, &b_client,
                                              &loading_client};
    const auto received = [&](const test::TestClient& client) {
        std::vector<test::ServerPacket> got;
        for (const auto& packet : client.packets())
            if (ids.contains(packet.id())) got.push_back(packet);
        return got;
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::vector<const Case*> expected;
        for (const auto& c : cases)
            if (std::count(c.recipients.begin(), c.recipients.end(), i) > 0) expected.push_back(&c);
        ASSERT_TRUE(clients[i]->wait_until([&] {
            return received(*clients[i]).size() >= expected.size();
        })) << i;
        clients[i]->pump(milliseconds(50));
        const auto got = received(*clients[i]);
        ASSERT_EQ(got.size(), expected.size()) << i;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].datagram, frame_packet(expected[k]->body, PACKET_PREFIX)) << i;
            EXPECT_EQ(got[k].flags & 0xF, expected[k]->reliable ? ENET_PACKET_FLAG_RELIABLE : 0)
                << i << " " << k;
        }
    }
    // The action's datagram, byte for byte.
    const Bytes golden = {48,   17, 40, 0xE8, 3,    0, 0,    1, 0xC8, 0,
                          0xC9, 0,  60, 0,    0xCB, 0, 0xC9, 0, 60,   0};
    EXPECT_EQ(received(a_client).front().datagram, golden);
    // One trace line per recipient, each naming its own peer.
    EXPECT_EQ(logs.count("SEND packet_id=40 "), 4u);
    for (const auto& [i, lines] : {std::pair{SHOOTER, 1u}, {A, 2u}, {B, 1u}, {LOADING, 0u}}) {
        const std::string address = live.call([&] { return connections[i]->address(); });
        EXPECT_EQ(logs.count("SEND packet_id=40 (BlockLine) len=18 hex=28 E8 03 00 00 01 C8 00 C9 "
                             "00 3C 00 CB 00 C9 00 3C 00 to " +
                             address),
                  lines)
            << i;
    }
    // Acknowledged per connection.
    for (std::size_t i = 0; i < connections.size(); ++i) {
        ASSERT_TRUE(
            clients[i]->wait_until([&] { return all_released(connections[i]); }, seconds(5)))
            << i;
    }
    live.call([&] { connections.clear(); });
}

// Whether a broadcast's body is traced is asked once per broadcast, never carried to the next.
TEST_F(LiveConnectionTest, BroadcastTraceFollowsTheSuppressedIds) {
    test::LogCapture logs;
    test::TestClient first, second;
    std::vector<std::shared_ptr<Connection>> connections = {join(first), join(second)};
    live.call([&] {
        auto& server = live.server();
        server.config.log_suppress_packets = {200};
        server.broadcast(body_of(5, 1), nullptr, true, false);
        server.config.log_suppress_packets = {};
        server.broadcast(body_of(5, 2), nullptr, true, false);
        server.config.log_suppress_packets = {200};
        server.broadcast(body_of(5, 3), nullptr, true, false);
    });
    ASSERT_TRUE(second.wait_until([&] { return second.packets().size() >= 3; }));
    EXPECT_EQ(logs.count("SEND packet_id=200 "), 2u);
    EXPECT_EQ(logs.count("hex=C8 02 0B 0E 11 to "), 2u) << "the one broadcast not suppressed";
    live.call([&] { connections.clear(); });
}

// The verdict on a broadcast's bytes is the frame's, but each connection's conditions stay its
// own: an unsafe body is refused on every recipient with one line each, the cosmetic envelope
// reaches only capable in-game connections while every other recipient refuses it, a peerless
// connection sends nothing yet still refuses an unsafe body, and a stopping server sends and
// logs nothing.
TEST_F(LiveConnectionTest, BroadcastVerdictsHoldPerRecipient) {
    test::LogCapture logs;
    test::TestClient capable_client, plain_client, loading_client;
    std::vector<std::shared_ptr<Connection>> connections = {
        join(capable_client), join(plain_client), join(loading_client)};
    constexpr std::size_t CAPABLE = 0, PLAIN = 1, LOADING = 2;
    const auto cosmetic = [](std::size_t size, char version = '1') {
        Bytes body(size, 7);
        const Bytes magic = {240, 'Q', 'K', 'C', static_cast<std::uint8_t>(version)};
        std::copy(magic.begin(), magic.end(), body.begin());
        return body;
    };
    struct Case {
        Bytes body;
        std::string refusal;  // the line each refusing recipient logs
        std::size_t refusals;
        std::vector<std::size_t> reached;
    };
    const std::vector<Case> cases = {
        {Bytes{3, 1}, "id=3 len=2", 4, {}},
        {Bytes{65, 1, 2}, "id=65 len=3", 4, {}},
        {Bytes{}, "id=-1 len=0", 4, {}},
        {cosmetic(6), "id=240 len=6", 3, {CAPABLE}},
        {cosmetic(7, '2'), "id=240 len=7", 4, {}},
        {cosmetic(COSMETIC_MAX_PACKET_BYTES), "", 3, {CAPABLE}},
        {cosmetic(COSMETIC_MAX_PACKET_BYTES + 1), "id=240 len=8193", 4, {}},
        {body_of(6, 3), "", 0, {CAPABLE, PLAIN, LOADING}},
    };
    live.call([&] {
        auto& server = live.server();
        for (const std::size_t i : {CAPABLE, PLAIN, LOADING}) {
            auto player = std::make_shared<Player>(static_cast<int>(i) + 1, "p" + std::to_string(i),
                                                   retail::TEAM1, 0, connections[i].get());
            if (i != PLAIN) player->client_capabilities = {"other", "kelvarn-cosmetics-v1"};
            connections[i]->player = player;
            connections[i]->in_game = i != LOADING;
        }
        // A connection whose peer is gone, still listed.
        auto peerless = std::make_shared<Connection>(server, nullptr);
        peerless->in_game = true;
        server.connections.add(peerless);
        for (const auto& c : cases) server.broadcast(c.body, nullptr, true, false);
        // While the server stops, a team broadcast neither sends nor refuses anything.
        server._stopping = true;
        server.broadcast_team(retail::TEAM1, Bytes{3, 9, 9});
        server.broadcast_team(retail::TEAM1, body_of(8, 4));
        server._stopping = false;
        EXPECT_EQ(peerless->reliable_send_index, 0);
        server.connections.remove(nullptr);
        for (const std::size_t i : {CAPABLE, PLAIN, LOADING}) {
            std::int64_t reached = 0;
            for (const auto& c : cases)
                reached += std::count(c.reached.begin(), c.reached.end(), i);
            EXPECT_EQ(connections[i]->reliable_send_index, reached) << i;
        }
    });
    const std::vector<test::TestClient*> clients = {&capable_client, &plain_client,
                                                    &loading_client};
    const auto received = [&](const test::TestClient& client) {
        std::vector<Bytes> got;
        for (const auto& packet : client.packets())
            if (packet.id() == 240 || packet.id() == 200) got.push_back(packet.body);
        return got;
    };
    for (const std::size_t i : {CAPABLE, PLAIN, LOADING}) {
        std::vector<Bytes> expected;
        for (const auto& c : cases)
            if (std::count(c.reached.begin(), c.reached.end(), i) > 0) expected.push_back(c.body);
        ASSERT_TRUE(clients[i]->wait_until([&] {
            return received(*clients[i]).size() >= expected.size();
        })) << i;
        clients[i]->pump(milliseconds(100));
        EXPECT_EQ(received(*clients[i]), expected) << i;
    }
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        refusals += c.refusals;
        if (!c.refusal.empty())
            EXPECT_EQ(logs.count("Refused unsafe outbound packet " + c.refusal), c.refusals)
                << c.refusal;
    }
    EXPECT_EQ(logs.count("Refused unsafe outbound packet id=240 len=8192"), 3u);
    EXPECT_EQ(logs.count("Refused unsafe outbound packet"), refusals);
    live.call([&] { connections.clear(); });
}

// The reliable commands of the server's packets that ENet holds for `peer`: queued or sent and not
// yet acknowledged. ENet's own commands (its pings, the bandwidth limits it sends every peer once
// another leaves) carry no packet and are left out: on two busy cores a bandwidth limit reached a
// peer with a burst still held, and 257 were counted.
std::size_t reliable_commands_held(ENetPeer* peer) {
    const auto is_packet = [](const ENetOutgoingCommand* command) {
        return command->packet != nullptr;
    };
    std::size_t held = 0;
    for (ENetListIterator at = enet_list_begin(&peer->sentReliableCommands);
         at != enet_list_end(&peer->sentReliableCommands); at = enet_list_next(at))
        held += is_packet(reinterpret_cast<const ENetOutgoingCommand*>(at));
    for (ENetListIterator at = enet_list_begin(&peer->outgoingCommands);
         at != enet_list_end(&peer->outgoingCommands); at = enet_list_next(at)) {
        const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(at);
        held += is_packet(command) &&
                (command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0;
    }
    return held;
}

// A burst far beyond what ENet may hold for a peer (a joiner's reveal) waits in the connection's
// outbox: ENet walks its lists of a peer's commands for every acknowledgement and on every
// service. Everything still arrives, in order, broadcasts queued behind it included; ENet never
// holds more than the limit meanwhile; and a peer that leaves or a connection that goes with
// packets still waiting frees them once.
TEST_F(LiveConnectionTest, BurstsWaitInTheOutboxAndArriveWholeAndInOrder) {
    constexpr std::size_t BURST = 3 * ENET_RELIABLE_COMMAND_LIMIT + 40;
    test::TestClient burst, leaves, dropped;
    auto connection = join(burst);
    auto leaving = join(leaves);
    auto dropping = join(dropped);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < BURST; ++i)
        expected.push_back(body_of(20 + i % 50, static_cast<std::uint8_t>(i)));
    const Bytes broadcast = body_of(64, 250);
    live.call([&] {
        // As a reveal sends: uncoded, each packet marked raw.
        connection->send_uncoded = true;
        for (const auto& body : expected) {
            connection->send(body, true);
            leaving->send(body, true);
            dropping->send(body, true);
        }
        // Queued behind each outbox, not past it.
        live.server().broadcast(broadcast, nullptr, true, false);
        for (const auto& c : {connection, leaving, dropping}) {
            EXPECT_EQ(reliable_commands_held(c->peer()), ENET_RELIABLE_COMMAND_LIMIT);
            EXPECT_EQ(c->reliable_commands_in_enet(), ENET_RELIABLE_COMMAND_LIMIT);
            EXPECT_EQ(c->outbox_size(), BURST + 1 - ENET_RELIABLE_COMMAND_LIMIT);
        }
        connection->send_uncoded = false;
        // The last reference to a connection with a full outbox.
        live.server().connections.remove(dropping->peer());
        dropping.reset();
    });
    expected.push_back(broadcast);
    leaves.disconnect();
    const auto bodies = [&] {
        std::vector<Bytes> got;
        for (const auto& packet : burst.packets())
            if ((packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0 && !packet.body.empty() &&
                packet.body[0] == 200)
                got.push_back(packet.body);
        return got;
    };
    std::size_t most_held = 0;
    ASSERT_TRUE(burst.wait_until(
        [&] {
            most_held = std::max(most_held, live.call([&] {
                return connection->peer() != nullptr ? reliable_commands_held(connection->peer())
                                                     : 0;
            }));
            return bodies().size() >= expected.size();
        },
        seconds(20)));
    EXPECT_EQ(bodies(), expected);
    EXPECT_LE(most_held, ENET_RELIABLE_COMMAND_LIMIT);
    ASSERT_TRUE(burst.wait_until(
        [&] {
            return live.call([&] {
                return connection->outbox_size() == 0 && connection->_reliable_unacked.empty() &&
                       connection->reliable_commands_in_enet() == 0 &&
                       leaving->outbox_size() == 0 && leaving->peer() == nullptr;
            });
        },
        seconds(10)));
    live.call([&] {
        connection.reset();
        leaving.reset();
    });
}

// A packet of more fragments than ENet may hold for a peer still goes, once the peer has nothing
// else in flight, and what follows it waits for it.
TEST_F(LiveConnectionTest, APacketLargerThanTheLimitGoesAlone) {
    test::TestClient client;
    auto connection = join(client);
    const Bytes small = body_of(30, 1);
    const Bytes large = body_of(ENET_RELIABLE_COMMAND_LIMIT * 1500, 2);
    const Bytes after = body_of(30, 3);
    const auto [held, waiting] = live.call([&] {
        connection->send(small, true);
        connection->send(large, true);
        connection->send(after, true);
        return std::pair{connection->reliable_commands_in_enet(), connection->outbox_size()};
    });
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(waiting, 2u);
    const auto bodies = [&] {
        std::vector<Bytes> got;
        for (const auto& packet : client.packets())
            if (!packet.body.empty() && packet.body[0] == 200) got.push_back(packet.body);
        return got;
    };
    ASSERT_TRUE(client.wait_until([&] { return bodies().size() >= 3; }, seconds(20)));
    EXPECT_EQ(bodies(), (std::vector<Bytes>{small, large, after}));
    ASSERT_TRUE(client.wait_until(
        [&] { return live.call([&] { return connection->reliable_commands_in_enet() == 0; }); },
        seconds(10)));
    live.call([&] { connection.reset(); });
}

// At its bound the outbox goes to ENet whole: no later packet gets ahead of what waits in it.
TEST_F(LiveConnectionTest, AFullOutboxGoesToEnetInOrder) {
    test::TestClient client;
    auto connection = join(client);
    const std::size_t total = OUTBOX_LIMIT + 2 * ENET_RELIABLE_COMMAND_LIMIT;
    const auto [queued, waiting] = live.call([&] {
        for (std::uint32_t i = 0; i < total; ++i) {
            const Bytes body{200,
                             static_cast<std::uint8_t>(i),
                             static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i >> 16),
                             static_cast<std::uint8_t>(i >> 24),
                             1,
                             2};
            connection->send(body, true);
        }
        // The index each queued command carries, in ENet's queue order.
        std::vector<std::uint32_t> indices;
        ENetList& commands = connection->peer()->outgoingCommands;
        for (ENetListIterator at = enet_list_begin(&commands); at != enet_list_end(&commands);
             at = enet_list_next(at)) {
            const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(at);
            const ENetPacket* packet = command->packet;
            // The framing byte and one literal run lead the body.
            if (packet == nullptr || packet->dataLength < 7 || packet->data[2] != 200) continue;
            const std::uint8_t* b = packet->data + 3;
            indices.push_back(static_cast<std::uint32_t>(b[0]) | (std::uint32_t{b[1]} << 8) |
                              (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24));
        }
        return std::pair{indices, connection->outbox_size()};
    });
    ASSERT_GT(queued.size(), OUTBOX_LIMIT);
    for (std::size_t i = 0; i < queued.size(); ++i) ASSERT_EQ(queued[i], i);
    EXPECT_EQ(queued.size() + waiting, total);
    live.call([&] { connection.reset(); });
}

// The outbox is bounded in bytes too: a peer that lets more wait than the bound (it asks for
// more than it reads) is dropped with the time-out reason and what waited is freed, while a
// burst below the bound waits whole.
TEST_F(LiveConnectionTest, AnOutboxPastItsByteBoundDropsThePeer) {
    test::TestClient slow, fine;
    auto dropped = join(slow);
    auto kept = join(fine);
    const Bytes large = body_of(60000, 4);
    const auto [waiting, reason, kept_bytes] = live.call([&] {
        for (const auto& c : {dropped, kept}) c->outbox_byte_limit = 1 << 20;
        // About 0.6 MiB past what ENet holds: below the bound.
        for (int i = 0; i < 16; ++i) kept->send(large, true);
        std::size_t most = 0;
        for (int i = 0; i < 40 && !dropped->disconnect_reason; ++i) {
            dropped->send(large, true);
            most = std::max(most, dropped->outbox_bytes());
        }
        EXPECT_LE(most, dropped->outbox_byte_limit);
        EXPECT_GT(most, dropped->outbox_byte_limit - 2 * large.size());
        EXPECT_EQ(dropped->outbox_size(), 0u);
        return std::tuple{dropped->outbox_bytes(), dropped->disconnect_reason,
                          kept->outbox_bytes()};
    });
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(reason, std::optional<std::uint32_t>(retail::ERROR_TIMEOUT));
    EXPECT_GT(kept_bytes, 0u);
    ASSERT_TRUE(slow.wait_disconnected(seconds(10)));
    EXPECT_EQ(slow.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_TIMEOUT));
    const auto received = [&] {
        std::size_t count = 0;
        for (const auto& packet : fine.packets()) count += packet.body == large ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(fine.wait_until([&] { return received() == 16; }, seconds(20)));
    live.call([&] {
        dropped.reset();
        kept.reset();
    });
}

TEST_F(LiveConnectionTest, ClockSyncIsAnsweredUnsequencedWithTheBiasedTick) {
    test::TestClient client;
    auto connection = join(client);
    const auto tick = live.call([&] {
        connection->send_clock_sync_response(-77);
        return live.server().loop_count;
    });
    const auto* answer = client.wait_for_packet(packets::ClockSync::id);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->flags & 0xF, ENET_PACKET_FLAG_UNSEQUENCED);
    EXPECT_EQ(answer->prefix, PACKET_PREFIX);
    const auto sync = test::decode<packets::ClockSync>(*answer);
    EXPECT_EQ(sync.client_time, -77);
    EXPECT_EQ(sync.server_loop_count, tick + 5);
}

TEST_F(LiveConnectionTest, DisconnectDuringShutdownLeavesThePeerAlone) {
    test::TestClient client;
    auto connection = join(client);
    live.call([&] {
        live.server()._stopping = true;
        connection->disconnect(retail::ERROR_KICKED);
        connection->send(body_of(4));
        live.server()._stopping = false;
        EXPECT_EQ(connection->disconnect_reason, std::optional<std::uint32_t>(2));
    });
    client.pump(milliseconds(300));
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.packets().empty()) << "a stopping server sends nothing";
    live.call([&] { connection->disconnect(retail::ERROR_KICK_GRIEFING); });
    ASSERT_TRUE(client.wait_disconnected());
    EXPECT_EQ(client.disconnect_reason(),
              std::optional<std::uint32_t>(retail::ERROR_KICK_GRIEFING));
}

// What was sent right before a disconnect arrives before it, outbox included: a kick's
// announcement, a countdown's last second.
TEST_F(LiveConnectionTest, ADisconnectFollowsEverythingSentBeforeIt) {
    constexpr std::size_t BURST = ENET_RELIABLE_COMMAND_LIMIT + 40;
    test::TestClient client;
    auto connection = join(client);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < BURST; ++i)
        expected.push_back(body_of(24, static_cast<std::uint8_t>(i)));
    live.call([&] {
        for (const auto& body : expected) connection->send(body, true);
        EXPECT_GT(connection->outbox_size(), 0u);
        connection->disconnect(retail::ERROR_KICKED);
        // A second end while the first still delivers keeps the first reason.
        connection->disconnect(retail::ERROR_TIMEOUT);
    });
    ASSERT_TRUE(client.wait_disconnected(seconds(10)));
    EXPECT_EQ(client.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_KICKED));
    std::vector<Bytes> got;
    for (const auto& packet : client.packets())
        if (!packet.body.empty() && packet.body[0] == 200) got.push_back(packet.body);
    EXPECT_EQ(got, expected);
    live.call([&] { connection.reset(); });
}

// A disconnected peer never holds its slot on: one that stops answering is freed by the short
// peer time-out, one that acknowledges too slowly to take its queue loses the rest of it at the
// delivery deadline.
TEST_F(LiveConnectionTest, APeerThatWillNotTakeItsLastPacketsIsStillFreedInTime) {
    test::TestClient silent, slow;
    auto quiet = join(silent);
    auto crawling = join(slow);
    const auto gone = [&](const std::shared_ptr<Connection>& connection) {
        return live.call([&] { return connection->peer() == nullptr; });
    };
    // More than a 64 KiB window for each of 100 round trips.
    const Bytes large = body_of(1 << 20, 7);
    live.call([&] {
        quiet->send(body_of(30), true);
        quiet->disconnect(retail::ERROR_KICKED);
        for (int i = 0; i < 8; ++i) crawling->send(large, true);
        crawling->disconnect(retail::ERROR_KICKED);
        // ENet's own time-outs would keep the silent peer's slot for 5 to 30 seconds. Read from
        // the peer, not timed: how soon the slot is free again is the machine's pace as well.
        EXPECT_EQ(quiet->peer()->timeoutMinimum, DROPPED_PEER_TIMEOUT_MS);
        EXPECT_EQ(quiet->peer()->timeoutMaximum, DROPPED_PEER_TIMEOUT_MS);
    });
    // The slow peer acknowledges once every 100 ms: the whole queue would take it more than ten
    // seconds, so all 8 packets reach it only when nothing cuts the queue at the deadline.
    const auto give_up = std::chrono::steady_clock::now() + seconds(60);
    while (!slow.wait_disconnected(milliseconds(1)) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(slow.connected());
    EXPECT_EQ(slow.disconnect_reason(), std::optional<std::uint32_t>(retail::ERROR_KICKED));
    std::size_t delivered = 0;
    for (const auto& packet : slow.packets())
        if (packet.body.size() == large.size()) ++delivered;
    EXPECT_LT(delivered, 8u) << "the queue was cut at the deadline";
    EXPECT_TRUE(test::eventually([&] { return gone(quiet); }, seconds(30)));
    EXPECT_TRUE(test::eventually([&] { return gone(crawling); }, seconds(5)));
    live.call([&] {
        quiet.reset();
        crawling.reset();
    });
}

TEST_F(LiveConnectionTest, OutboundTraceShowsBodiesButNoCredential) {
    test::LogCapture logs;
    test::TestClient client;
    auto connection = join(client);
    packets::ChatMessage hi;
    hi.value = "hi";
    packets::ChatMessage secret;
    secret.value = "/claimhost hunter2";
    live.call([&] {
        connection->send(hi.generate());
        connection->send(secret.generate());
    });
    ASSERT_TRUE(client.wait_until([&] { return client.packets().size() >= 2; }));
    const std::string address = live.call([&] { return connection->address(); });
    EXPECT_TRUE(
        logs.contains("SEND packet_id=49 (ChatMessage) len=6 hex=31 FF 00 68 69 00 to " + address));
    EXPECT_TRUE(logs.contains("  -> Fields: chat_type=0, player_id=255, value='hi'"));
    EXPECT_TRUE(logs.contains("Compressed Hex Data: 30 05 31 FF 00 68 69 00"));
    EXPECT_TRUE(
        logs.contains("SEND packet_id=49 (ChatMessage) len=22 hex=<redacted> to " + address));
    EXPECT_TRUE(logs.contains("value='/claimhost <redacted>'"));
    EXPECT_FALSE(logs.contains("hunter2"));
    EXPECT_FALSE(logs.contains("68 75 6E 74 65 72 32"));
}

}  // namespace
}  // namespace kelvarn

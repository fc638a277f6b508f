/*
 * Exercises the server side of a client connection from raw datagram bytes up to routing,
 * disconnecting and packet tracing. The first tests call free functions for framing, key masking,
 * outbound filtering and team conversion, and need no server. The rest share a fixture whose
 * connection has no peer, so inbound datagrams are fed in by hand and results are read from the
 * route callback, the captured log or the connection's own fields. Time is the server's loop
 * counter, which the tests set directly, so deadlines lapse without waiting. Coroutines run on the
 * fixture's io context, either to completion through the helper or step by step with poll.
 */
#include "server/session/connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/errors.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/password_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The wire size is one framing byte, the body, and one control byte for each started run of 32
// body bytes. A body of 33 needs two runs, so 1 + 33 + 2 = 36, and 1329 needs 42, giving 1372.
// Zero and negative sizes both count as an empty body, which leaves just the framing byte.
TEST(ConnectionFraming, WireSizeAddsOneBytePer32BodyBytes) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1, 3}, {32, 34}, {33, 36}, {64, 67}, {3, 5}, {0, 1}, {-5, 1}, {1329, 1372}};
    for (const auto& [body, wire] : cases) EXPECT_EQ(framed_wire_size(body), wire) << body;
}

// The framing that sends write straight into their packets is byte for byte the LZF literal
// encoder's behind the framing byte, at every run boundary.
TEST(ConnectionFraming, FramesAsTheLiteralEncoderDoes) {
    // Sizes up to 200 cross each multiple of 32 through 192, so runs that are exactly full, one
    // short and one over are all compared.
    for (std::size_t size = 0; size <= 200; ++size) {
        Bytes body(size);
        // The fill depends on both index and size, so a shifted, dropped or repeated byte shows up
        // in the comparison.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 37 + size);
        for (const std::uint8_t prefix : {PACKET_PREFIX, PACKET_PREFIX_LZF}) {
            Bytes expected{prefix};
            lzf_compress_into(body, expected);
            const Bytes framed = frame_packet(body, prefix);
            ASSERT_EQ(framed, expected) << size;
            // Ties the size arithmetic to the bytes really produced; the payload limits are
            // computed from that arithmetic, not by framing a trial packet.
            EXPECT_EQ(static_cast<std::int64_t>(framed.size()),
                      framed_wire_size(static_cast<std::int64_t>(size)));
        }
    }
}

// This is the inverse of the wire size. For a limit of 64 the answer is 61, because 1 + 61 + 2 =
// 64, while a body of 62 would take 65. Limits too small for one body byte with its control byte,
// and negative ones, give 0.
TEST(ConnectionFraming, LargestBodyThatFitsAWireLimit) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1372, 1329}, {64, 61}, {3, 1}, {2, 0}, {1, 0}, {0, 0}, {-40, 0}};
    for (const auto& [limit, body] : cases) EXPECT_EQ(max_unframed_payload(limit), body) << limit;
    for (std::int64_t limit = 0; limit < 3000; ++limit) {
        const std::int64_t body = max_unframed_payload(limit);
        // A result of 0 is exempt from the fit check because at limit 0 even an empty body's
        // framing byte exceeds the limit.
        if (body > 0) {
            EXPECT_LE(framed_wire_size(body), limit) << limit;
        }
        // Proves the result is the largest: one more body byte must overflow the limit, for each
        // limit in the range.
        EXPECT_GT(framed_wire_size(body + 1), limit) << limit;
    }
}

// An empty datagram, or one with nothing behind the framing byte, yields no body at all, which is
// distinct from a stream that fails to decode and throws.
TEST(ConnectionFraming, InboundBodiesAreUnframedAndUnmasked) {
    EXPECT_FALSE(unframe_inbound(Bytes{}));
    EXPECT_FALSE(unframe_inbound(Bytes{48}));
    EXPECT_FALSE(unframe_inbound(Bytes{49}));
    EXPECT_EQ(unframe_inbound(Bytes{48, 7, 8}), (Bytes{7, 8}));
    // Only 49 announces an LZF stream; any other framing byte carries the body as it is.
    EXPECT_EQ(unframe_inbound(Bytes{50, 2, 97}), (Bytes{2, 97}));
    // Control byte 0 announces a literal run of one byte, 97. Control byte 32 with offset byte 0
    // then copies three bytes from one position back, overlapping its own output, so the result is
    // four times 97.
    EXPECT_EQ(unframe_inbound(Bytes{49, 0, 97, 32, 0}), (Bytes{97, 97, 97, 97}));
    // Control byte 2 promises three literal bytes but two follow, so decoding throws instead of
    // returning a short body.
    EXPECT_THROW(unframe_inbound(Bytes{49, 2, 97, 98}), ValueError);

    const Bytes body{0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(apply_session_key(body, Bytes{0xFF}), (Bytes{0xEF, 0xDF, 0xCF, 0xBF}));
    // The fourth byte wraps round to the start of the three-byte key: 0x40 ^ 0x01 = 0x41.
    EXPECT_EQ(apply_session_key(body, Bytes{0x01, 0x02, 0x03}), (Bytes{0x11, 0x22, 0x33, 0x41}));
    // An empty key leaves the body unchanged.
    EXPECT_EQ(apply_session_key(body, Bytes{}), body);
    // Bodies shorter than, as long as and several times longer than the key, against the byte
    // by byte definition: byte i takes key byte i mod the key's length.
    Bytes key(37);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
    for (const std::size_t length : {1u, 36u, 37u, 38u, 74u, 100u, 1000u}) {
        Bytes long_body(length);
        for (std::size_t i = 0; i < length; ++i) long_body[i] = static_cast<std::uint8_t>(i * 7);
        Bytes expected = long_body;
        for (std::size_t i = 0; i < length; ++i) expected[i] ^= key[i % key.size()];
        EXPECT_EQ(apply_session_key(long_body, key), expected) << length;
    }
}

// The filter goes by the first byte and the length. Id 240 passes just when the caller permits the
// envelope and the four bytes after the id are exactly QKC1; a different last character or a
// cut-off marker is refused.
TEST(ConnectionSafety, OnlySafeBodiesLeaveTheServer) {
    const Bytes envelope{240, 'Q', 'K', 'C', '1', 9};
    EXPECT_FALSE(outbound_packet_is_safe(Bytes{}));
    EXPECT_FALSE(outbound_packet_is_safe(Bytes{3, 0}));
    EXPECT_FALSE(outbound_packet_is_safe(Bytes{65}));
    EXPECT_TRUE(outbound_packet_is_safe(Bytes{64}));
    EXPECT_TRUE(outbound_packet_is_safe(Bytes{66, 3}));
    EXPECT_FALSE(outbound_packet_is_safe(envelope, false));
    EXPECT_TRUE(outbound_packet_is_safe(envelope, true));
    EXPECT_FALSE(outbound_packet_is_safe(Bytes{240, 'Q', 'K', 'C', '2'}, true));
    EXPECT_FALSE(outbound_packet_is_safe(Bytes{240, 'Q', 'K'}, true));
    // 8192 bytes is the inclusive ceiling for an envelope. Only its first five bytes matter to the
    // match, so the rest stays zero, and a single extra byte gets it refused.
    Bytes largest(8192, 0);
    std::copy(envelope.begin(), envelope.begin() + 5, largest.begin());
    EXPECT_TRUE(outbound_packet_is_safe(largest, true));
    largest.push_back(0);
    EXPECT_FALSE(outbound_packet_is_safe(largest, true));
}

// The two directions treat unknown teams differently. Outbound, anything but 0, 2 and 3 becomes 2,
// so the client always gets a value from that set; inbound, such a value yields no team, and the
// caller has to handle the absence.
TEST(ConnectionTeams, ConvertBetweenServerAndWire) {
    for (int team : {0, 2, 3}) {
        EXPECT_EQ(internal_team_to_wire(team), team);
        EXPECT_EQ(wire_team_to_internal(team), team);
    }
    for (int team : {1, 4, -1, 255}) {
        EXPECT_EQ(internal_team_to_wire(team), 2) << team;
        EXPECT_FALSE(wire_team_to_internal(team)) << team;
    }
    EXPECT_TRUE(is_non_playable_wire_team(0));
    EXPECT_TRUE(is_non_playable_wire_team(1));
    EXPECT_FALSE(is_non_playable_wire_team(2));
    EXPECT_FALSE(is_non_playable_wire_team(3));
}

// A connection without a peer, as bots and tests hold them: it discards what it would send.
class PeerlessConnectionTest : public ::testing::Test {
  protected:
    // Tracing is switched on for the whole fixture, so the trace tests see output by default and
    // the test of the switch has to turn it off.
    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        c.packet_trace = true;
        return c;
    }
    // Feeds the datagrams one after another and returns the bodies that reached the route, in
    // order. Each call installs a fresh route with its own list, so a test can call it twice and
    // see just the second batch.
    std::vector<Bytes> receive_all(const std::vector<Bytes>& datagrams) {
        std::vector<Bytes> routed;
        connection.route = [&routed](Connection&, Bytes body) -> asio::awaitable<void> {
            routed.push_back(std::move(body));
            co_return;
        };
        for (const auto& datagram : datagrams)
            test::run_awaitable(io, connection.on_receive(datagram));
        return routed;
    }

    // Declaration order matters: the server takes its executor from the io context and the
    // connection refers to the server, so each must be built after, and destroyed before, the one
    // it depends on.
    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
    Connection connection{server, nullptr};
};

TEST_F(PeerlessConnectionTest, RoutesUnmaskedBodiesAndDropsTheRest) {
    // Without a route a body goes nowhere, quietly.
    test::run_awaitable(io, connection.on_receive(Bytes{48, 1, 2}));
    // The key covers the framed content but not the framing. In the last datagram the LZF control
    // byte 1 is sent unmasked, so decompression runs first, and its two literals are then XORed
    // with 0x0F to give 9 and 8.
    connection.steam_key = Bytes{0x0F};
    const auto routed = receive_all(
        {Bytes{48, 0x0F ^ 4, 0x0F ^ 5}, Bytes{48}, Bytes{}, Bytes{49, 1, 0x0F ^ 9, 0x0F ^ 8}});
    EXPECT_EQ(routed, (std::vector<Bytes>{{4, 5}, {9, 8}}));
    connection.steam_key = Bytes{};
    EXPECT_EQ(receive_all({Bytes{48, 4, 5}}), (std::vector<Bytes>{{4, 5}}));
}

TEST_F(PeerlessConnectionTest, MalformedLzfDisconnectsWithTheDataError) {
    test::LogCapture logs;
    // The literal 97 decodes, but control byte 32 starts a back-reference whose offset byte is
    // absent. The decoder's exception must not escape the receive call; it turns into a disconnect
    // reason and a log line.
    EXPECT_TRUE(receive_all({Bytes{49, 0, 97, 32}}).empty());
    EXPECT_EQ(connection.disconnect_reason, std::optional<std::uint32_t>(retail::ERROR_DATA));
    EXPECT_TRUE(
        logs.contains("Rejected malformed LZF packet from unknown: truncated LZF back-reference"));
}

TEST_F(PeerlessConnectionTest, StoppingServerIgnoresEveryPacket) {
    server._stopping = true;
    // The second datagram is a broken LZF stream that would normally set a disconnect reason. That
    // none is set shows the stopping check comes before decoding.
    EXPECT_TRUE(receive_all({Bytes{48, 1}, Bytes{49, 2, 97}}).empty());
    EXPECT_FALSE(connection.disconnect_reason);
}

TEST_F(PeerlessConnectionTest, NothingIsRoutedOnceTheServerEndedTheConnection) {
    // In-game packets wait for the tick's drain: those behind the one that ended the
    // connection must not act.
    for (const std::uint32_t reason :
         {retail::ERROR_KICK_HACKING, retail::ERROR_DATA, retail::ERROR_MATCH_ENDED}) {
        // A new connection for each reason, because a disconnect reason stays set and would block
        // the first packet of the next round.
        Connection ended{server, nullptr};
        std::vector<Bytes> routed;
        ended.route = [&routed](Connection&, Bytes body) -> asio::awaitable<void> {
            routed.push_back(std::move(body));
            co_return;
        };
        test::run_awaitable(io, ended.on_receive(Bytes{48, 1}));
        ended.disconnect(reason);
        test::run_awaitable(io, ended.on_receive(Bytes{48, 2}));
        EXPECT_EQ(routed, (std::vector<Bytes>{{1}})) << reason;
    }
}

TEST_F(PeerlessConnectionTest, TheConnectRouteFeedsWaitersThenTheDispatchers) {
    connection.route = Connection::received_route();
    connection.steam_key = Bytes{0x5A, 0xC3};
    // Builds a datagram as a client would: mask the body with the two-byte key first, then put the
    // framing byte in front, since that byte is not masked.
    const auto masked = [&](Bytes body) {
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= (*connection.steam_key)[i % 2];
        body.insert(body.begin(), PACKET_PREFIX);
        return body;
    };
    // A waiter takes its id before anything else, in every state.
    std::optional<std::optional<Bytes>> waited;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { waited = co_await connection.wait_for_body(7, 5.0); },
        asio::detached);
    // Runs the coroutine up to its wait, so the waiter is registered before the packet arrives.
    // The poll after the packet lets it resume and store its result.
    io.poll();
    test::run_awaitable(io, connection.on_receive(masked(Bytes{7, 1, 2})));
    io.poll();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ(**waited, (Bytes{7, 1, 2}));

    // An admitted player's bodies reach the in-game handlers; the password is never taken again.
    auto player = std::make_shared<Player>(3, "walker", retail::TEAM1, 0, &connection);
    player->alive = player->spawned = true;
    server.players.add(player);
    connection.player = player;
    connection.in_game = true;
    packets::ClientData frame;
    frame.loop_count = 1;
    test::run_awaitable(io, connection.on_receive(masked(Bytes{PASSWORD_PACKET_ID, 0})));
    test::run_awaitable(io, connection.on_receive(masked(frame.generate())));
    EXPECT_EQ(player->input_history.size(), 1u);
    // The player was built with a pointer to this connection, and the connection is destroyed
    // before the server. Taking the player out of the server's list keeps that pointer from
    // outliving its target.
    connection.player.reset();
    server.players.remove(3);
}

// Five sends, four refusals: the last body, id 49, passes and is discarded for want of a peer. An
// empty body has no id, so it is logged as -1. The envelope is refused here because a plain send
// does not permit it.
TEST_F(PeerlessConnectionTest, UnsafeSendsAreRefusedAndLogged) {
    test::LogCapture logs;
    connection.in_game = true;
    connection.send(Bytes{3, 1, 2, 3});
    connection.send(Bytes{65});
    connection.send(Bytes{});
    connection.send(Bytes{240, 'Q', 'K', 'C', '1', 0});
    connection.send(Bytes{49, 255, 0, 0});
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=3 len=4"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=65 len=1"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=-1 len=0"));
    EXPECT_TRUE(logs.contains("Refused unsafe outbound packet id=240 len=6"));
    EXPECT_EQ(logs.count("Refused unsafe outbound packet"), 4u);
}

TEST_F(PeerlessConnectionTest, DisconnectCountsAKickOncePerConnection) {
    connection.disconnect(retail::ERROR_KICKED);
    EXPECT_FALSE(connection._kick_recorded) << "no player bound";
    connection.player = std::make_shared<Player>(1, "p", retail::TEAM1, 0, &connection);
    connection.disconnect(retail::ERROR_FULL);
    EXPECT_FALSE(connection._kick_recorded) << "not a kick reason";
    // Taken after the earlier disconnects, so the later check measures the effect of this one
    // alone.
    const auto epoch = connection._map_sync_generation;
    // A stopping server ignores inbound packets, yet a kick must still be recorded and the reason
    // stored.
    server._stopping = true;
    connection.disconnect(retail::ERROR_KICK_HACKING);
    EXPECT_TRUE(connection._kick_recorded);
    EXPECT_EQ(connection.disconnect_reason,
              std::optional<std::uint32_t>(retail::ERROR_KICK_HACKING));
    EXPECT_EQ(connection._map_sync_generation, epoch + 1);
    connection.disconnect(retail::ERROR_BANNED);
    EXPECT_EQ(connection.disconnect_reason, std::optional<std::uint32_t>(retail::ERROR_BANNED));
    // The kick reasons do not form one range: 18 and 22 lie between accepted values and are not
    // kicks, so a simple bounds check would be wrong.
    for (std::uint32_t reason : {1u, 2u, 16u, 19u, 23u, 24u, 25u})
        EXPECT_TRUE(is_kick_reason(reason));
    for (std::uint32_t reason : {0u, 3u, 13u, 18u, 22u, 26u}) EXPECT_FALSE(is_kick_reason(reason));
}

TEST_F(PeerlessConnectionTest, RetirementLeavesTheSceneAndForgetsThePlayer) {
    connection.player = std::make_shared<Player>(1, "p", retail::TEAM1, 0, &connection);
    connection.in_game = true;
    // Retiring must move the generation on by one, just as a kick does, besides unbinding the
    // player and leaving the game.
    const auto epoch = connection._map_sync_generation;
    connection.retire_for_server_shutdown();
    EXPECT_FALSE(connection.player);
    EXPECT_FALSE(connection.in_game);
    EXPECT_EQ(connection._map_sync_generation, epoch + 1);
}

// Asks whether an entry numbered at or below the argument is still waiting. Each is stored with
// its last valid tick, the send tick plus 600, so the three lapse after ticks 900, 1100 and 1500.
TEST_F(PeerlessConnectionTest, UnacknowledgedEntriesLapseAfterTheirTimeout) {
    server.loop_count = 800;
    EXPECT_FALSE(connection.reliable_unacked_through(100));
    // Numbers 1 to 3, sent at ticks 300, 500 and 900.
    for (const auto& [number, sent] : {std::pair{1, 300}, {2, 500}, {3, 900}})
        connection._reliable_unacked.insert(number, sent + 600);
    EXPECT_TRUE(connection.reliable_unacked_through(1));
    EXPECT_FALSE(connection.reliable_unacked_through(0));
    server.loop_count = 1101;  // number 1 is 801 ticks old, number 2 601
    EXPECT_FALSE(connection.reliable_unacked_through(2));
    EXPECT_EQ(connection._reliable_unacked.size(), 1u) << "expired entries are pruned";
    EXPECT_TRUE(connection.reliable_unacked_through(3));
    server.loop_count = 1500;  // exactly 600 ticks: still counted
    EXPECT_TRUE(connection.reliable_unacked_through(3));
}

// A row stays held until its latest hold lapses. Player 7 is held to ticks 130 and 170, so at 131
// the entity is gone but the player remains until 171. The deadline tick itself still counts.
TEST_F(PeerlessConnectionTest, SnapshotHoldsLapseAfter120Ticks) {
    server.loop_count = 10;
    const auto player = SnapshotRowKey::player_row(7);
    const auto entity = SnapshotRowKey::entity_row(-3);
    connection.hold_snapshot_row(player, 1, 10 + 120);
    connection.hold_snapshot_row(player, 2, 50 + 120);
    connection.hold_snapshot_row(entity, 3, 10 + 120);
    // Two holds on the same player give one row in the result.
    EXPECT_EQ(connection.held_snapshot_rows(), (std::vector<SnapshotRowKey>{player, entity}));
    // A hold taken later that lapses before every other one still lapses on time.
    const auto late = SnapshotRowKey::player_row(9);
    connection.hold_snapshot_row(late, 4, 20);
    server.loop_count = 20;
    // The result is ordered by row, not by when the hold was taken: player 9 was held last but
    // comes before the entity.
    EXPECT_EQ(connection.held_snapshot_rows(), (std::vector<SnapshotRowKey>{player, late, entity}));
    server.loop_count = 21;
    EXPECT_EQ(connection.held_snapshot_rows(), (std::vector<SnapshotRowKey>{player, entity}));
    server.loop_count = 131;
    EXPECT_EQ(connection.held_snapshot_rows(), (std::vector<SnapshotRowKey>{player}));
    // Asking for the held rows also removes the lapsed holds, which keeps the container from
    // growing.
    EXPECT_EQ(connection.snapshot_row_holds.size(), 1u);
    server.loop_count = 171;
    EXPECT_TRUE(connection.held_snapshot_rows().empty());
    EXPECT_TRUE(connection.snapshot_row_holds.empty());
}

// The two limits agree with the framing arithmetic: a body of 1329 needs 42 control bytes and one
// framing byte, 1372 in all.
TEST_F(PeerlessConnectionTest, LimitsWithoutAPeerUseTheDefaultMtu) {
    EXPECT_EQ(connection.unfragmented_wire_limit(), 1372);
    EXPECT_EQ(connection.snapshot_payload_limit(), 1329);
    EXPECT_EQ(connection.address(), "unknown");
}

TEST_F(PeerlessConnectionTest, TraceKeepsCredentialsOut) {
    test::LogCapture logs;
    packets::ChatMessage admin;
    admin.player_id = 3;
    admin.value = "/admin hunter2";
    packets::ChatMessage hello;
    hello.value = "hello";
    packets::Password password;
    password.password = "hunter2";
    packets::SteamSessionTicket ticket;
    ticket.ticket = Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'};
    packets::ClientData input;
    const auto frame = [](const Bytes& body) {
        Bytes datagram(body.size() + 1);
        datagram[0] = 48;
        std::copy(body.begin(), body.end(), datagram.begin() + 1);
        return datagram;
    };
    const auto routed =
        receive_all({frame(admin.generate()), frame(hello.generate()), frame(password.generate()),
                     frame(ticket.generate()), frame(input.generate())});
    ASSERT_EQ(routed.size(), 5u) << "tracing never holds a packet back";
    const auto& lines = logs.lines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        // The secret is also searched for as hex, since the trace dumps raw bytes and redacting
        // the text fields alone would still reveal it.
        EXPECT_EQ(line.find("68 75 6E 74 65 72 32"), std::string::npos) << line;
    }
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    // The length survives redaction: id, player, chat type, 14 characters and a terminator make
    // 18. An ordinary chat line keeps its full hex dump.
    EXPECT_TRUE(has("RECV packet_id=49 (ChatMessage) len=18 hex=<redacted> from unknown"));
    EXPECT_TRUE(has("  -> Fields: chat_type=0, player_id=3, value='/admin <redacted>'"));
    EXPECT_TRUE(
        has("RECV packet_id=49 (ChatMessage) len=9 hex=31 FF 00 68 65 6C 6C 6F 00 from "
            "unknown"));
    EXPECT_TRUE(has("  -> Fields: chat_type=0, player_id=255, value='hello'"));
    EXPECT_FALSE(has("packet_id=111"));
    EXPECT_FALSE(has("packet_id=105"));
    // The trailing space keeps this from matching packet_id=49, which the chat lines do contain.
    EXPECT_FALSE(has("packet_id=4 ")) << "ClientData is suppressed by default";
}

TEST_F(PeerlessConnectionTest, TraceNeedsItsSwitch) {
    // Changed after the server and connection were built, so the switch has to be read when a
    // packet arrives, not copied at construction.
    server.config.packet_trace = false;
    test::LogCapture logs;
    packets::ChatMessage hello;
    Bytes datagram{48};
    const auto body = hello.generate();
    datagram.insert(datagram.end(), body.begin(), body.end());
    receive_all({datagram});
    EXPECT_FALSE(logs.contains("RECV packet_id"));
}

}  // namespace
}  // namespace kelvarn

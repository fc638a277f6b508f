/*
 * Routes single bodies through the dispatcher and checks where they end: in a handler chosen by
 * the first byte, in a rate-limited error line, or in a debug line for an unknown id. The test
 * handlers are registered once for the suite and append to one process-wide list, which is cleared
 * before each test. A log capture shows the rest, since neither a failing handler nor a short body
 * may throw out of the dispatcher or cost the player his place.
 */
#include "server/handlers/packet_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/ugc_packets.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the test handlers saw, in order. The table is process-wide, so each test uses ids of
// its own that no module registers.
struct Seen {
    std::string player;
    std::string what;
};
// The handlers are free functions without access to the fixture, so the list is a function-local
// static that they and the tests share.
std::vector<Seen>& seen() {
    static std::vector<Seen> log;
    return log;
}

asio::awaitable<void> on_voice(KelvarnServer&, const std::shared_ptr<Player>& player,
                               const packets::VoiceData& packet) {
    // Records the size of the data, which shows that the payload was decoded and not merely that
    // the id matched.
    seen().push_back({player->name, "voice " + std::to_string(packet.data.size())});
    co_return;
}

asio::awaitable<void> on_clock(KelvarnServer&, const std::shared_ptr<Player>& player,
                               const packets::ClockSync& packet) {
    // The time is used as a tag: each test sends its own value and can tell which packet arrived.
    seen().push_back({player->name, "clock " + std::to_string(packet.client_time)});
    co_return;
}

asio::awaitable<void> on_clock_failing(KelvarnServer&, const std::shared_ptr<Player>&,
                                       const packets::ClockSync&) {
    throw std::runtime_error("handler broke");
    // Never reached, but it makes this function a coroutine. The exception then comes out when the
    // dispatcher awaits the handler, not at the plain call.
    co_return;
}

class PacketHandlerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        find_handler(0);  // installs the modules first, so ours are not replaced later
        // No id is given, so the packet is expected under the one its own generate() writes.
        register_handler<packets::VoiceData>("VoiceData", &on_voice);
        // One packet class under three ids: 200 works, 201 throws in the handler, and 202 has a
        // working handler, so that an error under 202 can only come from decoding.
        register_handler<packets::ClockSync>("ClockSync", &on_clock, 200);
        register_handler<packets::ClockSync>("ClockSync", &on_clock_failing, 201);
        register_handler<packets::ClockSync>("ClockSync", &on_clock, 202);
    }
    // The list outlives each test, and the tests check its exact size.
    void SetUp() override { seen().clear(); }

    std::shared_ptr<Player> add_player(int id, std::string name) {
        // There is no connection behind these players; routing needs only the player object and
        // its name.
        auto player = std::make_shared<Player>(id, std::move(name), retail::TEAM1,
                                               retail::RIFLE_TOOL, nullptr);
        server.players.add(player);
        return player;
    }

    void route(const std::shared_ptr<Player>& player, Bytes body) {
        test::run_awaitable(io, PacketHandler(server).handle(player, std::move(body)));
    }

    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        // Only 200 is suppressed, so one test can compare a class that is logged with one that is
        // not.
        c.log_suppress_packets = {200};
        return c;
    }

    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
};

// generate() writes the class's own id in the first byte. Overwriting it sends the same payload to
// another table entry; the cast means `id` must fit in 0 to 255.
Bytes clock_body(int id, std::int32_t time) {
    packets::ClockSync packet;
    packet.client_time = time;
    Bytes body = packet.generate();
    body[0] = static_cast<std::uint8_t>(id);
    return body;
}

TEST_F(PacketHandlerTest, RoutesByIdThroughTheHandDecoderOrTheClass) {
    test::LogCapture capture;
    const auto alice = add_player(1, "alice");
    packets::VoiceData voice;
    voice.player_id = 1;
    voice.data = {1, 2, 3};
    route(alice, voice.generate());
    route(alice, clock_body(200, 77));
    // An empty body has no id byte to read. It must end quietly, which the size of 2 below
    // confirms.
    route(alice, {});  // nothing at all

    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].player, "alice");
    EXPECT_EQ(seen()[0].what, "voice 3");
    EXPECT_EQ(seen()[1].what, "clock 77");
    // The DEBUG line names the player and the class, except for suppressed ids.
    EXPECT_EQ(capture.count("DECODE [alice] VoiceData"), 1u);
    // The packet did reach its handler, as "clock 77" shows; only its log line is held back.
    EXPECT_EQ(capture.count("DECODE [alice] ClockSync"), 0u);
}

TEST_F(PacketHandlerTest, FailuresAreLoggedOncePerIntervalPerSenderAndId) {
    test::LogCapture capture;
    const auto alice = add_player(1, "alice");
    const auto bob = add_player(2, "bob");
    route(alice, clock_body(201, 1));
    route(bob, clock_body(201, 2));
    // The second failure of the same sender and id within the interval, so it runs but writes no
    // line.
    route(alice, clock_body(201, 3));
    // A body too short for its class fails in the decoder, under its own id.
    route(bob, Bytes{202});
    // At most one byte follows the id, too little for a ClockSync. Both bodies fail alike and
    // share one line, as they have the same sender and id.
    route(bob, Bytes{202, 1});
    // The next packet of the same drain is still handled.
    route(alice, clock_body(202, 9));

    // The number in brackets counts the failures held back before this line, so a first line shows
    // 0. The log is read only after all packets were routed, because a capture stops at its first
    // read.
    EXPECT_EQ(capture.count("Error handling packet 201 from alice: handler broke (0 similar"), 1u);
    // One sender's failures never hide another's.
    EXPECT_EQ(capture.count("Error handling packet 201 from bob: handler broke (0 similar"), 1u);
    // Three failures, two lines: one for each sender.
    EXPECT_EQ(capture.count("Error handling packet 201"), 2u);
    EXPECT_EQ(capture.count("Error handling packet 202 from bob"), 1u);
    ASSERT_EQ(seen().size(), 1u);
    // The handler for 202 ran once, for the complete body; the two short ones never reached it.
    EXPECT_EQ(seen()[0].what, "clock 9");
    EXPECT_NE(server.players.get(1), nullptr);  // nobody is dropped for a failure
}

TEST_F(PacketHandlerTest, UnroutableIdsAreLoggedAtDebugOncePerMinute) {
    test::LogCapture capture;
    const auto alice = add_player(1, "alice");
    route(alice, Bytes{250, 1, 2});
    // A bare id is enough for this path, since nothing is decoded when no handler exists. The
    // repeat is held back.
    route(alice, Bytes{250});
    route(alice, Bytes{251});
    EXPECT_EQ(capture.count("Unhandled packet ID 250 from alice (0 repeat(s) suppressed)"), 1u);
    EXPECT_EQ(capture.count("Unhandled packet ID 250"), 1u);
    // Another id from the same player has its own interval, so 250 does not silence it.
    EXPECT_EQ(capture.count("Unhandled packet ID 251"), 1u);
    EXPECT_TRUE(seen().empty());
}

TEST_F(PacketHandlerTest, TheEditorsPacketsAreRoutedAndDoNothingOutsideTheMapCreator) {
    test::LogCapture capture;
    const auto alice = add_player(1, "alice");
    packets::UGCMessage save;
    // The message kind is set explicitly, so the request to convert a map is covered rather than a
    // default value.
    save.message_id = retail::UGC_CONVERT_TO_GAME;
    packets::PlaceUGC place;
    const std::vector<Bytes> bodies = {
        packets::SetUGCEditMode{}.generate(),
        packets::SkyboxData{}.generate(),
        place.generate(),
        packets::RequestUGCEntities{}.generate(),
        save.generate(),
        packets::UGCMapInfo{}.generate(),
        packets::SetGroundColors{}.generate(),
    };
    for (const Bytes& body : bodies) {
        const int id = body.at(0);
        EXPECT_NE(find_handler(id), nullptr) << id;
        route(alice, body);
        EXPECT_EQ(capture.count("Unhandled packet ID " + std::to_string(id)), 0u) << id;
        EXPECT_EQ(capture.count("Error handling packet " + std::to_string(id)), 0u) << id;
    }
    // The player is still the same object under his id, and no connection came into being on the
    // way.
    EXPECT_EQ(server.players.get(1), alice);
    EXPECT_TRUE(server.connections.empty());
}

}  // namespace
}  // namespace kelvarn

/*
 * Checks that a protocol violation is counted under "protocol:" plus its reason, and that it kicks
 * only a human and only while the configuration asks for it. The fixture points a server at its
 * own metrics object, so the tests read the counters there directly. The kick is seen as the
 * reason left on the connection, and the return value tells whether one happened.
 */
#include "server/handlers/client_checks.h"

#include <gtest/gtest.h>

#include <memory>

#include <asio/io_context.hpp>

#include "server/host/kelvarn_server.h"
#include "server/base/metrics.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

class ClientChecksTest : public ::testing::Test {
  protected:
    ClientChecksTest() { server.metrics = &metrics; }

    static ServerConfig config(bool kick) {
        ServerConfig c;
        c.default_map = "no-such-map";
        c.anticheat.kick_on_protocol_violation = kick;
        return c;
    }

    // A kind that was never counted has no entry and reads as 0; the lookup does not create one.
    std::uint64_t count(const char* kind) const {
        const auto found = metrics.client_check_failures.find(kind);
        return found == metrics.client_check_failures.end() ? 0 : found->second;
    }

    // The order matters: members are destroyed in reverse, so the connection goes before the
    // server it refers to, and the server before the metrics and the io context it uses.
    asio::io_context io;
    RuntimeMetrics metrics;
    KelvarnServer server{io.get_executor(), config(true)};
    Connection connection{server, nullptr};
};

TEST_F(ClientChecksTest, ViolationIsCountedThenKicksAHumanWithTheHackingReason) {
    test::LogCapture capture;
    Player human(3, "Cheater", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    EXPECT_TRUE(protocol_violation(server, human, "block_liberate"));
    EXPECT_EQ(count("protocol:block_liberate"), 1u);
    EXPECT_EQ(connection.disconnect_reason, retail::DISCONNECT::ERROR_KICK_HACKING);
    EXPECT_TRUE(capture.contains("anticheat kick player=3 name='Cheater' reason=block_liberate"));
}

TEST_F(ClientChecksTest, BotsAndTheOffSwitchAreCountedButNeverKicked) {
    Player bot(4, "Bot", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    bot.is_bot = true;
    EXPECT_FALSE(protocol_violation(server, bot, "block_liberate"));

    server.config.anticheat.kick_on_protocol_violation = false;
    Player human(5, "Tester", retail::TEAM1, retail::RIFLE_TOOL, &connection);
    EXPECT_FALSE(protocol_violation(server, human, "block_liberate"));
    EXPECT_FALSE(connection.disconnect_reason.has_value());
    // One from the bot and one from the human; neither exemption skips the counting.
    EXPECT_EQ(count("protocol:block_liberate"), 2u);

    count_client_check(server, "rate:client_data");
    EXPECT_EQ(count("rate:client_data"), 1u);
    server.metrics = nullptr;
    count_client_check(server, "rate:client_data");  // nothing to count into, no failure
}

}  // namespace
}  // namespace kelvarn

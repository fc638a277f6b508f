// The input handlers against a server object without a network: the token buckets with their
// own clock, and ClientData, PositionData and ClockSync routed through the dispatcher.

#include "server/handlers/movement_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/runtime_decoders.h"
#include "shared/packets/client_packets.h"
#include "shared/retail_enums.h"
#include "support/run_awaitable.h"

namespace kelvarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The clock hook takes a plain function pointer, which can capture nothing, so the time lives in a
// variable that outlives each test. Steps within a test only ever move it forward.
double frozen_now = 1000.0;
double frozen_clock() {
    return frozen_now;
}

class MovementHandlers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The first lookup installs the handler modules, so it has to come before our
        // registration, which would otherwise be replaced by a later install.
        find_handler(0);
        register_movement_handlers();
    }
    void SetUp() override {
        // An earlier test may have moved the clock by many seconds, so the start value is put back
        // before the hook goes in.
        frozen_now = 1000.0;
        set_rate_limit_clock(&frozen_clock);
    }
    // Null takes the frozen clock out again. Left in place, it would hold time still for other
    // suites in the same process.
    void TearDown() override { set_rate_limit_clock(nullptr); }

    static ServerConfig config() {
        ServerConfig c;
        c.default_map = "no-such-map";
        return c;
    }

    // A living soldier on team 1 with a connection that sends nowhere.
    PlayerPtr add_player(int id, const std::string& name) {
        // The player gets only the raw pointer from connection.get(), so the connection must
        // outlive this function. Handing it to server.connections keeps it.
        auto connection = std::make_shared<Connection>(server, nullptr);
        server.connections.add(connection);
        auto player =
            std::make_shared<Player>(id, name, retail::TEAM1, retail::RIFLE_TOOL, connection.get());
        connection->player = player;
        server.players.add(player);
        player->apply_class_selection(
            normalize_server_selection(server.config, retail::CLASS_SOLDIER));
        player->spawn(256.0, 256.0, 50.0);
        return player;
    }

    // Looks up with find, so a kind that has never failed reads as 0 and leaves the counters
    // untouched.
    std::uint64_t checks(const std::string& kind) {
        const auto& counts = server.metrics->client_check_failures;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    // Drives the handler coroutine to its end on the fixture's io context, so a test can check its
    // effects on the next line. The body starts with the packet id, as generate() writes it.
    void route(const PlayerPtr& player, Bytes body) {
        test::run_awaitable(io, PacketHandler(server).handle(player, std::move(body)));
    }

    // How many of `count` packets of `kind` pass at the frozen instant.
    int admit(const PlayerPtr& player, InputRateKind kind, int count) {
        // Asks the limiter directly, without the dispatcher, so only tokens are spent and no
        // packet is applied. A refused call still raises the counter of its kind.
        int admitted = 0;
        for (int i = 0; i < count; ++i) admitted += _rate_allowed(server, player, kind) ? 1 : 0;
        return admitted;
    }

    // Aims along +y with every key left at its default. A test can tell that such a frame was
    // applied because o_y becomes 1 and keys held before are released.
    static packets::ClientData frame(std::int32_t label, int tool) {
        packets::ClientData data;
        data.loop_count = label;
        data.tool_id = tool;
        data.o_x = 0.0f;
        data.o_y = 1.0f;
        data.o_z = 0.0f;
        return data;
    }

    // Declared before the server, which is built from its executor and therefore has to be
    // destroyed first.
    asio::io_context io;
    KelvarnServer server{io.get_executor(), config()};
};

// One burst at one instant: the clock moves on, `sent` packets are tried, and the first `admitted`
// of them use up the tokens.
struct BucketStep {
    double after;  // seconds after the previous step
    int sent;
    int admitted;
};

struct BucketCase {
    const char* name;
    InputRateKind kind;
    std::vector<BucketStep> steps;
};

TEST_F(MovementHandlers, TokenBucketsAdmitTheBurstThenTheRate) {
    // The numbers follow from a rate and a burst. Client data starts with 64 tokens and gains 240
    // a second, so 0.5 s gives 120. Clock sync starts with 16 and gains 4 a second, so 0.25 s
    // gives 1. Position data gives 30 after 0.125 s. The refill may exceed the starting burst: a
    // 30 s pause counts as 2 s and yields 480, not 64.
    const std::vector<BucketCase> cases = {
        {"client data burst, then half a second",
         InputRateKind::client_data,
         {{0.0, 65, 64}, {0.5, 121, 120}}},
        {"client data after a one-second stall",
         InputRateKind::client_data,
         {{0.0, 64, 64}, {1.0, 241, 240}}},
        {"client data catch-up is capped at two seconds",
         InputRateKind::client_data,
         {{0.0, 64, 64}, {30.0, 500, 480}}},
        {"clock sync", InputRateKind::clock_sync, {{0.0, 17, 16}, {0.25, 2, 1}}},
        {"position data", InputRateKind::position_data, {{0.0, 65, 64}, {0.125, 40, 30}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new player for each case means full buckets, although the clock runs on from one case
        // to the next.
        ++id;
        const auto player = add_player(id, "p" + std::to_string(id));
        // The enum value indexes the limits table, so the order of the enum and of the table must
        // agree. For client data the result is "rate:client_data".
        const std::string kind =
            std::string("rate:").append(INPUT_RATE_LIMITS[static_cast<std::size_t>(c.kind)].name);
        // The counter belongs to the kind, not to the player, and three cases share client data,
        // so only the growth within this case is compared.
        const std::uint64_t counted_before = checks(kind);
        int refused = 0;
        for (const auto& step : c.steps) {
            frozen_now += step.after;
            EXPECT_EQ(admit(player, c.kind, step.sent), step.admitted) << "after " << step.after;
            // Each refusal must be counted once. The capped case sends 64 and 500, passes 64 and
            // 480, and so adds 20.
            refused += step.sent - step.admitted;
        }
        EXPECT_EQ(checks(kind) - counted_before, static_cast<std::uint64_t>(refused));
    }
}

// The frozen clock does not move here, so the refill can only come from the server's step counter:
// 30 / 60 s at 240 a second gives 120 of the 200 tried.
TEST_F(MovementHandlers, SimulationTimeRefillsABucketWhenTheWallClockStands) {
    const auto player = add_player(1, "sim");
    EXPECT_EQ(admit(player, InputRateKind::client_data, 64), 64);
    EXPECT_EQ(admit(player, InputRateKind::client_data, 1), 0);
    server.loop_count += 30;  // half a second at 60 steps per second
    EXPECT_EQ(admit(player, InputRateKind::client_data, 200), 120);
}

TEST_F(MovementHandlers, BotsAndMissingPlayersAreNeverLimited) {
    const auto bot = add_player(1, "bot");
    bot->is_bot = true;
    // Far above the burst of 64 at one instant, so a single limited call would show in the total.
    EXPECT_EQ(admit(bot, InputRateKind::client_data, 1000), 1000);
    // A null player has no bucket to charge; the packet passes and nothing is dereferenced.
    EXPECT_TRUE(_rate_allowed(server, nullptr, InputRateKind::clock_sync));
    EXPECT_EQ(checks("rate:client_data"), 0u);
}

// Buckets must not be found by the id alone. Time stands still between the two players, so if the
// second inherited the emptied bucket it would get 0 instead of 16.
TEST_F(MovementHandlers, ANewPlayerUnderAReusedIdStartsWithFullBuckets) {
    const auto first = add_player(3, "first");
    EXPECT_EQ(admit(first, InputRateKind::clock_sync, 17), 16);
    server.players.remove(3);
    const auto second = add_player(3, "second");
    EXPECT_EQ(admit(second, InputRateKind::clock_sync, 17), 16);
    // The buckets are per kind.
    EXPECT_EQ(admit(second, InputRateKind::position_data, 64), 64);
}

TEST_F(MovementHandlers, SixtyFiveClientDataInOneInstantApplySixtyFour) {
    const auto player = add_player(1, "flood");
    // The whole path this time. Labels rise by one, so none is dropped as a repeat, and label 65
    // is stopped by the limiter before it can become the newest.
    for (int label = 1; label <= 65; ++label) route(player, frame(label, player->tool).generate());
    EXPECT_EQ(player->_input_newest_label, 64);
    EXPECT_EQ(checks("rate:client_data"), 1u);
}

TEST_F(MovementHandlers, AFreshFrameRefreshesInputAimAndToolAndARepeatChangesNothing) {
    const auto player = add_player(1, "aim");
    // Two different legal tools are needed, so that a tool change is visible without being a
    // refusal.
    ASSERT_GE(player->loadout.size(), 2u);
    const int first_tool = player->loadout[0];
    const int second_tool = player->loadout[1];

    packets::ClientData fresh = frame(10, first_tool);
    fresh.up = true;
    fresh.primary = true;
    route(player, fresh.generate());
    EXPECT_EQ(player->tool, first_tool);
    EXPECT_NEAR(player->o_y, 1.0, 1e-6);
    EXPECT_TRUE(player->input.up);
    EXPECT_TRUE(player->input.primary_fire);

    // The same label again, with another aim and tool: only the buffer sees it.
    packets::ClientData repeat = frame(10, second_tool);
    // The aim turns from (0, 1) to (1, 0), and `up` is left unset. If the repeat were applied, o_y
    // would fall to 0 and the key would be released.
    repeat.o_x = 1.0f;
    repeat.o_y = 0.0f;
    route(player, repeat.generate());
    EXPECT_EQ(player->tool, first_tool);
    EXPECT_NEAR(player->o_y, 1.0, 1e-6);
    EXPECT_TRUE(player->input.up);

    // An older label is a reordered frame: also ignored.
    route(player, frame(9, second_tool).generate());
    EXPECT_EQ(player->tool, first_tool);

    // Label 11 is newer than 10, so the same tool that was ignored twice is now taken, and the
    // unset `up` releases the key.
    route(player, frame(11, second_tool).generate());
    EXPECT_EQ(player->tool, second_tool);
    EXPECT_FALSE(player->input.up);
    EXPECT_EQ(player->rejected_tool_updates, 0);
}

TEST_F(MovementHandlers, AToolOutsideTheLoadoutIsRefusedCountedAndReplaced) {
    const auto player = add_player(1, "tool");
    // Finds the lowest id below 60 that the loadout lacks; -1 means there is none, and the
    // assertion after the loop ends the test.
    int foreign = -1;
    for (int tool = 0; tool < 60 && foreign < 0; ++tool) {
        if (std::find(player->loadout.begin(), player->loadout.end(), tool) ==
            player->loadout.end()) {
            foreign = tool;
        }
    }
    ASSERT_GE(foreign, 0);
    // The body somehow holds the foreign tool; the refusal puts a legal one in its hand.
    player->set_tool(foreign, true);
    route(player, frame(5, foreign).generate());
    EXPECT_EQ(player->rejected_tool_updates, 1);
    EXPECT_EQ(checks("tool_rejected"), 1u);
    // The test does not name the replacement, only that it differs from the foreign tool and is
    // one the player may hold.
    EXPECT_NE(player->tool, foreign);
    EXPECT_TRUE(equipped_tool_authorized(*player, player->tool));

    // A dead player's tool byte is ignored.
    player->die();
    // Label 6 is newer than 5, so the frame is not stale; being dead is the only reason left for
    // the count to stay at 1.
    route(player, frame(6, foreign).generate());
    EXPECT_EQ(player->rejected_tool_updates, 1);
    EXPECT_EQ(checks("tool_rejected"), 1u);
}

TEST_F(MovementHandlers, PositionSamplesAreRecordedAndNonFiniteOnesCounted) {
    const auto player = add_player(1, "pos");
    player->x = 10.0;
    player->y = 20.0;
    player->z = 30.0;
    packets::PositionData sample;
    sample.x = 13.0f;
    sample.y = 24.0f;
    sample.z = 30.0f;
    route(player, sample.generate());
    EXPECT_EQ(player->position_reports_received, 1);
    ASSERT_TRUE(player->last_reported_position.has_value());
    EXPECT_DOUBLE_EQ((*player->last_reported_position)[0], 13.0);
    // Drift is the distance between the reported and the server's position: (3, 4, 0) away, so
    // sqrt(9 + 16) = 5.
    EXPECT_DOUBLE_EQ(player->last_position_drift, 5.0);
    // The frozen clock reads 1000, so a stamp above 1e9 also shows that it was not taken from the
    // rate limiter's clock.
    EXPECT_GT(player->last_position_update, 1e9);  // wall-clock seconds

    // One bad coordinate is enough to refuse the report. It is counted under its own kind, while
    // the number of reports and the last position keep their values.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        packets::PositionData broken;
        broken.x = bad;
        route(player, broken.generate());
    }
    EXPECT_EQ(checks("position_nonfinite"), 2u);
    EXPECT_EQ(player->position_reports_received, 1);
    EXPECT_DOUBLE_EQ((*player->last_reported_position)[0], 13.0);
}

// Two keys are set in each group, so each byte has two bits. The flags are read first from a
// packet that was filled by hand and then from a decoded one, and both ways must give the same
// bytes.
TEST_F(MovementHandlers, FlagBytesComeFromTheRawBytesOrTheBooleans) {
    packets::ClientData data;
    data.jump = true;
    data.sprint = true;
    data.secondary = true;
    data.hover = true;
    EXPECT_EQ(_input_flags(data), 0x90);
    EXPECT_EQ(_action_flags(data), 0x82);
    const Bytes body = data.generate();
    // The decoder takes the payload without the id, hence subspan(1). The span only views `body`,
    // so that has to stay a named local during the call.
    const auto decoded = decode_client_data_payload(std::span<const std::uint8_t>(body).subspan(1));
    EXPECT_EQ(_input_flags(decoded), 0x90);
    EXPECT_EQ(_action_flags(decoded), 0x82);
}

}  // namespace
}  // namespace kelvarn

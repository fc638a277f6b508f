// The input handlers as a real client reaches them after a real join: token buckets over a
// burst that arrives in one instant, the clock answer, and the error line of a short ClientData.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/handlers/movement_handlers.h"
#include "shared/packets/client_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// The buckets' clock stands still while a burst is handled.
double frozen_clock() {
    return 5000.0;
}

class MovementLive : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        start({}, [] {
            register_movement_handlers();
            register_equipment_handlers();
            register_team_handlers();
        });
        live->call([] { set_rate_limit_clock(&frozen_clock); });
    }
    void TearDown() override {
        if (live) live->call([] { set_rate_limit_clock(nullptr); });
        JoinedClientsTest::TearDown();
    }
};

packets::ClientData frame(std::int32_t label) {
    packets::ClientData data;
    data.loop_count = label;
    data.o_x = 1.0f;
    return data;
}

TEST_F(MovementLive, SixtyFiveClientDataInOneInstantApplySixtyFourAndCountTheRest) {
    test::TestClient client;
    const int id = join(client, "Runner");
    in_one_drain(client, [&] {
        for (int label = 1; label <= 65; ++label) client.send_packet(frame(label));
    });
    EXPECT_TRUE(test::eventually(
        [&] {
            return with_player(id, [](const Player& p) { return p._input_newest_label; }) == 64;
        },
        milliseconds(3000)));
    EXPECT_EQ(checks("rate:client_data"), 1u);
}

TEST_F(MovementLive, SeventeenClockSyncsInOneInstantAreAnsweredSixteenTimes) {
    test::TestClient client;
    join(client, "Clock");
    in_one_drain(client, [&] {
        for (int i = 0; i < 17; ++i) {
            packets::ClockSync request;
            request.client_time = 100 + i;
            client.send_packet(request);
        }
    });
    client.wait_until([&] { return collected<packets::ClockSync>(client).size() >= 16; });
    client.pump(milliseconds(300));
    const auto answers = collected<packets::ClockSync>(client);
    ASSERT_EQ(answers.size(), 16u);
    EXPECT_EQ(answers.front().client_time, 100);
    EXPECT_EQ(answers.back().client_time, 115);
    EXPECT_GT(answers.back().server_loop_count, 0);
    EXPECT_EQ(checks("rate:clock_sync"), 1u);
}

// Reports of where no body can be are counted and dropped; the last good report stays.
TEST_F(MovementLive, PositionReportsOutsideTheMapAreDropped) {
    test::TestClient client;
    const int id = join(client, "Wanderer");
    const auto report = [&](float x, float y, float z) {
        packets::PositionData data;
        data.x = x;
        data.y = y;
        data.z = z;
        client.send_packet(data);
    };
    report(100.5f, 100.5f, 150.0f);
    ASSERT_TRUE(test::eventually([&] {
        return with_player(id, [](const Player& p) { return p.position_reports_received; }) == 1;
    }));
    struct Case {
        const char* name;
        float x, y, z;
    };
    const std::vector<Case> cases{
        {"west of the map", -3.0f, 100.5f, 150.0f},
        {"south of the map", 100.5f, 512.0f, 150.0f},
        {"far above the sky", 100.5f, 100.5f, -1e30f},
        {"below the bottom", 100.5f, 100.5f, 240.0f},
        {"huge", 3e38f, 3e38f, 3e38f},
    };
    for (const Case& c : cases) report(c.x, c.y, c.z);
    EXPECT_TRUE(test::eventually([&] { return checks("position_out_of_map") == cases.size(); }));
    with_player(id, [](const Player& p) {
        EXPECT_EQ(p.position_reports_received, 1);
        ASSERT_TRUE(p.last_reported_position.has_value());
        EXPECT_EQ(*p.last_reported_position, (Vec3{100.5, 100.5, 150.0}));
    });
}

// The error log is throttled per packet id for the whole process, so this must be the only
// test of the program that makes id 4 fail (and a repeat within 10 s logs nothing).
TEST_F(MovementLive, AShortClientDataIsLoggedOncePerTenSecondsAndThePlayerStays) {
    test::TestClient client;
    const int id = join(client, "Shorty");
    test::LogCapture capture;
    const std::vector<std::uint8_t> short_body = {packets::ClientData::id, 1, 2, 3};
    client.send_body(short_body);
    client.send_body(short_body);
    client.send_body(std::vector<std::uint8_t>{packets::ClientData::id});
    // A good frame after them is still handled.
    client.send_packet(frame(7));
    EXPECT_TRUE(test::eventually(
        [&] { return with_player(id, [](const Player& p) { return p._input_newest_label; }) == 7; },
        milliseconds(3000)));
    EXPECT_EQ(capture.count("Error handling packet 4 from Shorty: ClientData payload too short: 3 "
                            "(0 similar suppressed)"),
              1u);
    EXPECT_EQ(capture.count("Error handling packet 4"), 1u);
    EXPECT_TRUE(client.connected());
}

}  // namespace
}  // namespace kelvarn

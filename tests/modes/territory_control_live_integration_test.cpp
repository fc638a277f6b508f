// Territory control as real clients on loopback see it, on a flat map whose sidecar authors five
// territories: the territory states of a joiner and of a round start, the HUD of a territory
// entered, contested and left, the win by owning every territory, and mode changes into both
// zone modes that keep the client connected.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "modes/territory_control_mode.h"
#include "shared/packets/territory_packets.h"
#include "shared/retail_mode_tables.h"
#include "zone_modes_live.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
constexpr int NEUTRAL = retail::TEAM_NEUTRAL;

using State = packets::TerritoryBaseState;

// Runs a real server with clients connected to it. The state of the mode belongs to the running
// server, so the tests read and change it inside live->call and otherwise judge by the packets
// that a client received.
class TerritoryControlLive : public ZoneModesLive {
  protected:
    TerritoryControlMode& mode() {
        // Looked up afresh on each call, so it follows a mode change. The cast to a reference
        // throws std::bad_cast while another mode is active.
        return dynamic_cast<TerritoryControlMode&>(*live->server().mode);
    }
    ZonePoint centre(int index) {
        // The point is returned by value, so it can be used after the call into the server is
        // over. An index out of range throws.
        return live->call([&] { return mode().territories.at(index).zone.center; });
    }
};

// For every territory in order: its zone, its initial info and its activation.
void expect_territory_roll_call(const std::vector<ServerPacket>& packets) {
    const auto zones = JoinedClientsTest::collected<packets::MinimapZone>(packets);
    // A failed ASSERT leaves only this helper and not the test that called it. It is still needed
    // here, as the loop below indexes five entries.
    ASSERT_EQ(zones.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zones[i].icon_id, retail::ZONE_ICON_TERRITORY_A + i);
    const auto states = JoinedClientsTest::collected<State>(packets);
    // Two states per territory, the initial info directly followed by the activation: territory 2
    // has entries 4 and 5.
    ASSERT_EQ(states.size(), 10u);
    // The start layout gives each team two territories and leaves the middle one neutral.
    const std::vector<int> owners{TEAM1, TEAM1, NEUTRAL, TEAM2, TEAM2};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(states[2 * i].base_index, i);
        EXPECT_EQ(states[2 * i].action, retail::TC_INITIAL_INFO);
        EXPECT_EQ(states[2 * i + 1].action, retail::TC_BASE_ACTIVATE);
        EXPECT_EQ(states[2 * i].controlled_by, owners[i]) << i;
        EXPECT_EQ(states[2 * i].capture_amount, 0.0f);
    }
}

TEST_F(TerritoryControlLive, EveryTerritoryReachesAJoinerAndEveryoneAtARoundStart) {
    start_mode("tc");
    TestClient client;
    int id = -1;
    const auto revealed = join_and_reveal(client, "Ayla", id, TEAM1);
    expect_territory_roll_call(revealed);
    EXPECT_TRUE(has_message(revealed, "TC_START"));

    bool done = false;
    live->call([&] {
        // The start runs as a coroutine on the server's own executor, and this call only launches
        // it. done says that it has finished; the packets checked below show what it did.
        asio::co_spawn(live->server().executor, mode().on_mode_start(),
                       [&done](std::exception_ptr) { done = true; });
    });
    ASSERT_TRUE(soon([&] { return done; }));
    const auto restarted = received(client, id);
    expect_territory_roll_call(restarted);
    std::vector<int> scores;
    for (const auto& score : collected<packets::SetScore>(restarted))
        if (score.type == packets::SCORE_TEAM && score.reason == retail::TC_CONTROL_SCORE_REASON)
            scores.push_back(score.value);
    // One score for each team, counting the territories it owns: two each, as the neutral one
    // counts for nobody.
    EXPECT_EQ(scores, (std::vector<int>{2, 2}));
}

// Uses the territory with index 2, lettered C in the messages, which is neutral at the start so
// that either team can attack it. One player alone makes progress, a second from the other team
// freezes it, and the leaving of either lifts the contest.
TEST_F(TerritoryControlLive, EnteringContestingAndLeavingATerritoryDriveItsHud) {
    start_mode("tc");
    TestClient blue_client, green_client;
    int blue = -1, green = -1;
    join_and_reveal(blue_client, "Ayla", blue, TEAM1);
    join_and_reveal(green_client, "Bren", green, TEAM2);
    const ZonePoint middle = centre(2);

    place(blue, middle);
    ASSERT_TRUE(got<State>(blue_client, [](const State& s) {
        return s.base_index == 2 && s.action == retail::TC_BASE_CAPTURE_UPDATE &&
               s.attacked_by == TEAM1 && s.capture_amount > 0.0f;
    }));
    const auto entered = received(blue_client, blue);
    bool entering = false;
    for (const auto& state : collected<State>(entered))
        entering |= state.base_index == 2 && state.action == retail::TC_BASE_ENTERING;
    EXPECT_TRUE(entering);
    // The player who enters is told only the letter; the other team is told the letter and who it
    // was.
    EXPECT_TRUE(has_message(entered, "TC_ENTER_BASE_PLAYER", {"C"}));
    ASSERT_TRUE(got<packets::LocalisedMessage>(green_client, [](const auto& m) {
        return m.string_id == "TC_ENTER_BASE_OPPOSITION" &&
               m.parameters == std::vector<std::string>{"C", "Ayla"};
    }));

    place(green, middle);
    for (TestClient* client : {&blue_client, &green_client}) {
        ASSERT_TRUE(got<State>(*client, [](const State& s) {
            return s.base_index == 2 && s.action == retail::TC_BASE_CONTENDED;
        }));
    }
    // No progress and no capture update while contested, tick after tick.
    received(blue_client, blue);
    // Takes the packets that have arrived so far, so that the check after the wait does not trip
    // over capture updates from before the contest.
    received(green_client, green);
    const auto [held, due] = live->call([&] {
        return std::pair{mode().territories[2].progress, mode()._next_capture_at};
    });
    // Waits for a later capture step to be scheduled, since progress that stands still proves
    // nothing before a step was due: with a due time of 100.0 it goes on until the next one is
    // past 100.9. due is captured by name because C++17 does not let a lambda capture a structured
    // binding directly.
    ASSERT_TRUE(soon([&, due = due] { return mode()._next_capture_at > due + 0.9; }));
    EXPECT_EQ(live->call([&] { return mode().territories[2].progress; }), held);
    for (const auto& state : collected<State>(received(green_client, green)))
        EXPECT_FALSE(state.base_index == 2 && state.action == retail::TC_BASE_CAPTURE_UPDATE);

    // A point well outside the territory. The player who leaves gets both the end of the contest
    // and the leaving state, while the one who stays gets the end of the contest.
    place(green, {5.0, 5.0, 150.0});
    ASSERT_TRUE(got<State>(green_client, [](const State& s) {
        return s.base_index == 2 && s.action == retail::TC_BASE_UNCONTENDED;
    }));
    ASSERT_TRUE(got<State>(green_client, [](const State& s) {
        return s.base_index == 2 && s.action == retail::TC_BASE_LEAVING;
    }));
    ASSERT_TRUE(got<State>(blue_client, [](const State& s) {
        return s.base_index == 2 && s.action == retail::TC_BASE_UNCONTENDED;
    }));
}

TEST_F(TerritoryControlLive, OwningEveryTerritoryWinsTheRound) {
    start_mode("tc", [](ServerConfig& config) {
        // A high rate lets the capture finish within the waiting time of the test.
        config.mode_settings["tc"] = ConfigTable{{"capture_rate", 50.0}};
    });
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    live->call([&] {
        // Hands both territories of the other team over directly, without a capture. TEAM1 then
        // owns 0, 1, 3 and 4, so the middle one is the last it needs.
        for (const int i : {3, 4}) {
            mode().territories[i].owner = TEAM1;
            mode().territories[i].last_non_neutral_owner = TEAM1;
            mode().territories[i].progress = 0.0;
        }
    });
    place(id, centre(2));
    ASSERT_TRUE(soon([&] { return live->server().mode->ended; }));
    EXPECT_EQ(live->call([&] { return live->server().mode->winner; }), TEAM1);
    const auto won = received(client, id);
    bool captured = false;
    // A capture update also reports progress; only one that names TEAM1 as the owner shows that
    // the territory has changed hands.
    for (const auto& state : collected<State>(won))
        captured |= state.base_index == 2 && state.action == retail::TC_BASE_CAPTURE_UPDATE &&
                    state.controlled_by == TEAM1;
    EXPECT_TRUE(captured);
    bool five = false;
    // The score follows the territories owned: 2 from the start, 2 handed over and 1 captured make
    // 5, which is all of them and wins the round.
    for (const auto& score : collected<packets::SetScore>(won))
        five |= score.type == packets::SCORE_TEAM && score.specifier == TEAM1 && score.value == 5 &&
                score.reason == retail::TC_CONTROL_SCORE_REASON;
    EXPECT_TRUE(five);
    EXPECT_TRUE(has_message(won, "TC_NEUTRALCAPTURED_CAPTURINGTEAM", {"C", "0", "5"}));
    EXPECT_TRUE(has_message(won, "TEAM_DEFEAT"));
}

TEST_F(TerritoryControlLive, ModeChangesIntoBothZoneModesKeepTheClientConnected) {
    start_mode("tdm");
    TestClient client;
    int id = -1;
    join_and_reveal(client, "Ayla", id, TEAM1);
    change_mode_keeping(client, "mh");
    change_mode_keeping(client, "tc");
    // mode() is used only now, since its cast would fail while either of the two earlier modes was
    // active.
    EXPECT_EQ(live->call([&] { return mode().territories.size(); }), 5u);
}

TEST(TerritoryControlStart, ASettingThatIsNoNumberStopsStartUpNamingItsKey) {
    ServerConfig config;
    config.maps_path = zone_modes_map().maps();
    config.default_map = ZoneModesMap::NAME;
    config.default_mode = "tc";
    config.mode_settings["tc"] = ConfigTable{{"capture_rate", std::string("fast")}};
    // Built outside the try block, so the error is expected from start and not from the
    // construction.
    LiveServer live(std::move(config));
    try {
        live.start();
        ADD_FAILURE() << "started";
        // Reached only if the server started after all; it is then stopped so that it does not run
        // on after the failed test.
        live.stop();
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("capture_rate"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace kelvarn::test

/*
 * Checks a CapturePointResupply through its two inputs: the mode's settings table, filled in
 * before the object is built, and the offers made for a player. The time is passed to offer as an
 * argument, so the tests step through refill intervals with plain numbers instead of waiting.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mode_fixture.h"
#include "modes/capture_point_resupply.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;

class ResupplyTest : public ModeTest {};

TEST_F(ResupplyTest, SettingsAreReadOnceAndTheIntervalHasAFloor) {
    struct Case {
        ConfigTable table;
        bool enabled;
        double interval;
    };
    // An empty table gives the defaults. 0.2 is raised to the floor of 0.5, and the integer 3 is
    // accepted as 3.0.
    const std::vector<Case> cases{
        {{}, true, 10.0},
        {{{"capture_point_refill_time", 0.2}}, true, 0.5},
        {{{"capture_point_refill_time", std::int64_t{3}}}, true, 3.0},
        {{{"capture_point_resupply", false}}, false, 10.0},
    };
    for (const auto& c : cases) {
        config.mode_settings["mh"] = c.table;
        make_server();
        const CapturePointResupply resupply(*server, "mh");
        EXPECT_EQ(resupply.enabled, c.enabled);
        EXPECT_DOUBLE_EQ(resupply.interval, c.interval);
    }
}

TEST_F(ResupplyTest, RefillTimeThatIsNoNumberFailsNamingItsKey) {
    config.mode_settings["tc"] = ConfigTable{{"capture_point_refill_time", "soon"}};
    make_server();
    try {
        CapturePointResupply resupply(*server, "tc");
        FAIL() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("capture_point_refill_time"), std::string::npos);
    }
}

TEST_F(ResupplyTest, DeadPlayersAndDisabledPointsAreNeverRefilled) {
    make_server();
    CapturePointResupply resupply(*server, "tc");
    const auto player = add_player(3, TEAM1);
    player->alive = false;
    player->health = 0;
    EXPECT_FALSE(resupply.offer(*player, 5.0));
    player->alive = true;
    player->health = 30;
    // The refused offer left no entry, so this one refills at once.
    EXPECT_TRUE(resupply.offer(*player, 5.5));
    EXPECT_EQ(player->health, player->max_health);

    resupply.enabled = false;
    player->health = 30;
    // 100.0 lies far past the interval that began at 5.5, so the cleared flag alone explains the
    // refusal.
    EXPECT_FALSE(resupply.offer(*player, 100.0));
    EXPECT_EQ(player->health, 30);
}

TEST_F(ResupplyTest, NewcomerUnderAReusedIdAndForgottenPlayersRefillAtOnce) {
    make_server();
    CapturePointResupply resupply(*server, "tc");
    const auto first = add_player(4, TEAM1, "first");
    EXPECT_TRUE(resupply.offer(*first, 10.0));
    // Two seconds after a refill is inside the default 10 second interval, so the success at 12.5
    // is owed to forget.
    EXPECT_FALSE(resupply.offer(*first, 12.0));
    resupply.forget(*first);
    EXPECT_TRUE(resupply.offer(*first, 12.5));

    server->players.remove(4);
    const auto newcomer = add_player(4, TEAM1, "newcomer");
    // Half a second after the last refill under id 4: the entry must not pass to another player
    // who gets the same id.
    EXPECT_TRUE(resupply.offer(*newcomer, 13.0));
    EXPECT_FALSE(resupply.offer(*newcomer, 14.0));
    resupply.reset();
    EXPECT_TRUE(resupply.offer(*newcomer, 14.0));
}

}  // namespace
}  // namespace kelvarn::test

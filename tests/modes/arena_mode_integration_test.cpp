#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "modes/arena_mode.h"
#include "support/joined_clients.h"

namespace kelvarn::test {
namespace {

class ArenaLiveTest : public JoinedClientsTest {
  protected:
    // Every big-lane server line `client` received so far.
    static std::vector<std::string> big_lines(const TestClient& client) {
        std::vector<std::string> lines;
        for (const auto& line : lines_from(client, packets::SERVER_PLAYER_ID))
            if (line.chat_type == packets::CHAT_BIG) lines.push_back(line.value);
        return lines;
    }
    static bool has_line(const TestClient& client, const std::string& text) {
        const auto lines = big_lines(client);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    ArenaMode& arena() { return dynamic_cast<ArenaMode&>(*live->server().mode); }
};

// Two real clients, one per team: the countdown, "FIGHT!", no damage before it, no respawn
// after a death, the round win with its score line, and the match won at the rounds to win.
TEST_F(ArenaLiveTest, CountdownFightEliminationAndMatchWin) {
    start([](ServerConfig& config) {
        config.default_mode = "arena";
        config.mode_settings["arena"] = ConfigTable{{"rounds_to_win", std::int64_t{1}}};
        config.end_screen_seconds = 0.0;
    });
    TestClient blue, green;
    const int b = join(blue, "blue", retail::TEAM1);
    const int g = join(green, "green", retail::TEAM2);

    // The countdown counts whole seconds down, then calls the fight.
    ASSERT_TRUE(blue.wait_until([&] { return has_line(blue, "FIGHT!"); },
                                std::chrono::milliseconds(20000)));
    const auto lines = big_lines(blue);
    const auto fight = std::find(lines.begin(), lines.end(), "FIGHT!");
    EXPECT_NE(std::find(lines.begin(), fight, "1..."), fight);
    EXPECT_EQ(std::find(fight, lines.end(), "0..."), lines.end());
    EXPECT_TRUE(live->call([&] { return arena().round_started; }));

    // The fight is on: damage counts, and the dead stay dead.
    with_player(g, [&](Player& p) { p.damage(500.0, live->server().players.get(b).get()); });
    const auto score_line = [&] {
        for (const auto& line : big_lines(blue))
            if (line.starts_with("Score - ") && line.find(": 1 | ") != std::string::npos &&
                line.ends_with(": 0"))
                return true;
        return false;
    };
    ASSERT_TRUE(blue.wait_until(score_line, std::chrono::milliseconds(10000)))
        << ::testing::PrintToString(big_lines(blue));
    live->call([&] {
        EXPECT_TRUE(arena().ended);
        EXPECT_EQ(arena().winner, retail::TEAM1);
        EXPECT_EQ(live->server().teams.at(retail::TEAM1).score, 1);
        EXPECT_EQ(arena().can_player_respawn(*player(g)), false);
    });
    bool killed = false;
    for (const auto& packet : received(green, g))
        if (packet.id() == packets::KillAction::id) {
            const auto kill = decode<packets::KillAction>(packet);
            // The wait announced is the rest of the round clock plus the pause.
            if (kill.player_id == g) killed = kill.respawn_time > 100;
        }
    EXPECT_TRUE(killed);
}

// Before "FIGHT!" a hit changes nothing, and one team alone never gets to fight.
TEST_F(ArenaLiveTest, NobodyIsHurtDuringTheCountdown) {
    start([](ServerConfig& config) { config.default_mode = "arena"; });
    TestClient blue;
    const int b = join(blue, "blue", retail::TEAM1);
    const int before = with_player(b, [&](Player& p) {
        p.damage(60.0);
        return p.health;
    });
    EXPECT_EQ(before, 100);
    blue.pump(std::chrono::milliseconds(6000));
    EXPECT_FALSE(has_line(blue, "FIGHT!"));
    EXPECT_TRUE(live->call([&] { return arena().waiting_for_players && !arena().round_started; }));
}

}  // namespace
}  // namespace kelvarn::test

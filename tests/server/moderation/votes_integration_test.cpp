// Ballots through real clients: a kick vote that passes and keeps the kicked address out until
// the match changes, and the next-map vote of the round clock that stages its first candidate
// when nobody votes and loads it after the round.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/handlers/handler_modules.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "shared/packets/action_packets.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

class LiveVotes : public test::JoinedClientsTest {
  protected:
    static std::vector<packets::GenericVoteMessage> ballots(const test::TestClient& client) {
        return collected<packets::GenericVoteMessage>(client);
    }
    static bool saw_ballot(test::TestClient& client, int type) {
        return client.wait_until(
            [&] {
                for (const auto& ballot : ballots(client))
                    if (ballot.message_type == type) return true;
                return false;
            },
            15s);
    }
};

TEST_F(LiveVotes, APassedKickKeepsTheAddressOutUntilTheMatchChanges) {
    start([](ServerConfig& config) { config.votekick_min_team_players = 0; },
          [] { register_social_handlers(); });
    test::TestClient alice_client, bob_client, carol_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 2);
    const int carol = join(carol_client, "Carol", 3);

    packets::InitiateKickMessage kick;
    kick.player_id = alice;
    kick.target_id = bob;
    kick.reason = 0;
    alice_client.send_packet(kick);
    ASSERT_TRUE(saw_ballot(carol_client, VOTE_START));
    const auto start = ballots(carol_client).front();
    EXPECT_EQ(start.player_id, alice);
    EXPECT_EQ(start.title, "('VOTE_TO_KICK_TITLE', ())");
    EXPECT_EQ(start.description,
              "(('VOTE_TO_KICK_DESCRIPTION', (1,)), ('Bob', 'KICK_REASON_GRIEFING', 'Alice'))");
    ASSERT_EQ(start.candidates.size(), 2u);
    EXPECT_EQ(start.candidates[0].votes, 1);  // the starter's own yes

    packets::GenericVoteMessage echo;  // a text that differs from the wire name is ignored
    echo.message_type = VOTE_CAST;
    echo.candidates = {{"KICK_YES", 0}};
    carol_client.send_packet(echo);
    echo.candidates = {{start.candidates[0].name, 0}};
    carol_client.send_packet(echo);
    ASSERT_TRUE(bob_client.wait_disconnected(10s));
    EXPECT_EQ(bob_client.disconnect_reason(), retail::DISCONNECT::ERROR_KICK_GRIEFING);
    ASSERT_TRUE(saw_ballot(alice_client, VOTE_CLOSED));

    test::TestClient rejoin;
    rejoin.connect(static_cast<std::uint16_t>(live->port()));
    EXPECT_TRUE(rejoin.wait_disconnected(std::chrono::seconds(3)));
    EXPECT_EQ(rejoin.disconnect_reason(), retail::DISCONNECT::ERROR_KICK_GRIEFING);

    with_player(alice, [](Player& player) { player.admin = true; });
    say(alice_client, alice, "/restart");
    ASSERT_TRUE(heard(alice_client, packets::SERVER_PLAYER_ID, "Match restarted!"));
    test::TestClient after_restart;
    after_restart.connect(static_cast<std::uint16_t>(live->port()));
    EXPECT_FALSE(after_restart.wait_disconnected(std::chrono::seconds(1)));
    EXPECT_TRUE(after_restart.connected());
    (void)carol;
}

class NextMapVote : public LiveVotes {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(maps_.path() / "maps");
        for (const char* name : {"first", "second"}) {
            test::VxlWriter writer(512, 240);
            writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
            writer.remove(0, 0, 200);
            writer.write(maps_.path() / "maps" / (std::string(name) + ".vxl"));
        }
    }
    test::TempDir maps_;
};

TEST_F(NextMapVote, OpensBeforeTheTimeLimitAndLoadsTheFirstCandidateWithoutVotes) {
    start(
        [this](ServerConfig& config) {
            config.maps_path = (maps_.path() / "maps").string();
            config.default_map = "first";
            config.map_rotation_shuffle = false;
            config.end_screen_seconds = 0.0;
        },
        [] { register_social_handlers(); });
    test::TestClient alice_client;
    join(alice_client, "Alice", 2);
    live->call([&] {
        BaseMode& mode = *live->server().mode;
        mode.time_limit = MAP_VOTE_LEAD_SECONDS + 2.0;
        mode.start_time = wall_clock_seconds();
        mode.elapsed_time = 0.0;
    });
    ASSERT_TRUE(saw_ballot(alice_client, VOTE_START));
    const auto ballot = ballots(alice_client).front();
    EXPECT_EQ(ballot.player_id, packets::SERVER_PLAYER_ID);
    EXPECT_EQ(ballot.title, "('VOTE_MAP_TITLE', ())");
    ASSERT_EQ(ballot.candidates.size(), 1u);
    EXPECT_EQ(ballot.candidates[0].name, "('second', ())");
    // Still open while the round has time left.
    EXPECT_TRUE(live->call([&] { return (live->server()).vote_manager.get()->active; }));

    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string map;
    while (std::chrono::steady_clock::now() < deadline) {
        map = live->call([&] { return live->server().config.default_map; });
        if (map == "second") break;
        alice_client.pump(100ms);
    }
    EXPECT_EQ(map, "second");
    bool voted_message = false;
    for (const auto& line : collected<packets::LocalisedMessage>(alice_client))
        if (line.string_id == "MAP_VOTED_MESSAGE" &&
            line.parameters == std::vector<std::string>{"second"})
            voted_message = true;
    EXPECT_TRUE(voted_message);
}

}  // namespace
}  // namespace kelvarn

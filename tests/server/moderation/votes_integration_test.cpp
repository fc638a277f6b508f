// Ballots through real clients: a kick vote that passes and keeps the kicked address out until
// the match changes, and the next-map vote of the round clock that stages its first candidate
// when nobody votes and loads it after the round.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/handlers/handler_modules.h"
#include "server/host/match_transition.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/text.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

class LiveVotes : public test::JoinedClientsTest {
  protected:
    static std::vector<packets::GenericVoteMessage> ballots(const test::TestClient& client) {
        return collected<packets::GenericVoteMessage>(client);
    }
    // `starter` asks for a kick ballot against `target` (reason griefing) or, with
    // KICK_CANCEL, cancels the open one.
    static void ask_kick(test::TestClient& client, int starter, int target, int reason = 0) {
        packets::InitiateKickMessage kick;
        kick.player_id = starter;
        kick.target_id = target;
        kick.reason = reason;
        client.send_packet(kick);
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

    ask_kick(alice_client, alice, bob);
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

// A mode that names one player as its host, as the Map Creator's editor mode does.
class HostMode : public BaseMode {
  public:
    HostMode(KelvarnServer& server, int host) : BaseMode(server), host_(host) {}
    std::optional<bool> is_host(const Player& player) const override { return player.id == host_; }

  private:
    int host_;
};

// One kick ballot life after another, in wall-clock seconds the test chooses: every denial in
// the order of its checks, the full and the cancelled cooldowns, the cancelled and unsuccessful
// results, a late joiner's reveal and a departing target.
TEST_F(LiveVotes, KickBallotsFromDenialToResult) {
    start({}, [] { register_social_handlers(); });
    test::TestClient alice_client, bob_client, carol_client, dave_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 2);
    const int carol = join(carol_client, "Carol", 3);
    const int dave = join(dave_client, "Dave", 0);
    serviced = {&alice_client, &bob_client, &carol_client, &dave_client};
    const double t0 = wall_clock_seconds();

    // What the starter's overlay said, or "open" for a ballot that opened.
    const auto kick = [&](test::TestClient& client, int starter, int target, double at) {
        received(client, starter);
        const bool opened = live->call([&] {
            return live->server().vote_manager->start_kick(player(starter), player(target), 0,
                                                           t0 + at);
        });
        std::string answer = opened ? "open" : "silence";
        for (const auto& overlay : collected<packets::LocalisedMessage>(received(client, starter)))
            if (overlay.string_id.starts_with("KICK_"))
                answer =
                    overlay.string_id +
                    (overlay.parameters.empty() ? "" : " " + text::join(overlay.parameters, " "));
        return answer;
    };
    // The title of the next VOTE_CLOSED that Carol sees.
    const auto closed_title = [&] {
        std::string title;
        carol_client.wait_until(
            [&] {
                for (const auto& ballot : ballots(carol_client))
                    if (ballot.message_type == VOTE_CLOSED) title = ballot.title;
                return !title.empty();
            },
            10s);
        carol_client.take_packets();
        return title;
    };
    const auto set_min_team = [&](int players) {
        live->call([&] { live->server().config.votekick_min_team_players = players; });
    };
    std::unique_ptr<BaseMode> kept;
    const auto host_mode = [&](bool on) {
        live->call([&] {
            KelvarnServer& server = live->server();
            if (on) {
                kept = std::move(server.mode);
                server.mode = std::make_unique<HostMode>(server, bob);
            } else {
                server.mode = std::move(kept);
            }
        });
    };

    struct Row {
        const char* what;
        std::function<std::string()> act;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // Every team has fewer than three humans, so the last denial applies throughout.
        {"a spectator, even against itself", [&] { return kick(dave_client, dave, dave, 0); },
         "KICK_DENIED_FOR_SPECTATOR"},
        {"against oneself", [&] { return kick(alice_client, alice, alice, 0); },
         "KICK_DENIED_REASON_SELF_KICK"},
        {"against the mode's host",
         [&] {
             host_mode(true);
             const std::string answer = kick(alice_client, alice, bob, 0);
             host_mode(false);
             return answer;
         },
         "KICK_DENIED_REASON_KICK_HOST"},
        {"too few humans on the team", [&] { return kick(alice_client, alice, bob, 0); },
         "KICK_NOT_ENOUGH_PLAYERS"},
        {"opens",
         [&] {
             set_min_team(0);
             return kick(alice_client, alice, bob, 0);
         },
         "open"},
        {"while a ballot is open", [&] { return kick(carol_client, carol, bob, 1); },
         "KICK_DENIED_REASON_VOTE_IN_PROGRESS"},
        {"cancelled by its starter",
         [&] {
             live->call([&] { live->server().vote_manager->cancel(true, t0 + 10); });
             return closed_title();
         },
         "('VOTE_KICK_CANCELLED', ('Bob', 'Alice'))"},
        {"45 s after the cancel, less 5", [&] { return kick(alice_client, alice, bob, 50); },
         "KICK_DENIED_REASON_VOTE_TOO_SOON 5"},
        {"45 s after the cancel", [&] { return kick(alice_client, alice, bob, 55); }, "open"},
        {"runs out without enough yes votes",
         [&] {
             live->call([&] {
                 VoteManager& votes = *live->server().vote_manager;
                 votes.deadline = votes.monotonic() - 1.0;
                 votes.tick();
             });
             return closed_title();
         },
         "('VOTE_KICK_UNSUCCESSFUL', ('Alice', 'Bob'))"},
        {"300 s after the opening, less 200", [&] { return kick(alice_client, alice, bob, 155); },
         "KICK_DENIED_REASON_VOTE_TOO_SOON 200"},
        {"300 s after the opening", [&] { return kick(alice_client, alice, bob, 355); }, "open"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.act(), row.expected) << row.what;

    // A late joiner sees the open ballot with the starter's vote.
    test::TestClient eve_client;
    join(eve_client, "Eve", 3, false);
    live->call([&] {
        for (const auto& connection : live->server().connections)
            if (connection->player && connection->player->name == "Eve")
                live->server().vote_manager->reveal_to(*connection);
    });
    ASSERT_TRUE(saw_ballot(eve_client, VOTE_START));
    const auto revealed = ballots(eve_client).front();
    EXPECT_EQ(revealed.player_id, alice);
    ASSERT_EQ(revealed.candidates.size(), 2u);
    EXPECT_EQ(revealed.candidates[0].votes, 1);

    // The target leaving ends it as unsuccessful.
    bob_client.disconnect();
    EXPECT_EQ(closed_title(), "('VOTE_KICK_UNSUCCESSFUL', ('Alice', 'Bob'))");
    EXPECT_FALSE(live->call([&] { return live->server().vote_manager->active; }));
}

// Only the starter's cancel ends a kick ballot, and a vote cast again for the same side changes
// nothing and sends nothing.
TEST_F(LiveVotes, OnlyTheStarterCancelsAKickAndARepeatedVoteSendsNothing) {
    start([](ServerConfig& config) { config.votekick_min_team_players = 0; },
          [] { register_social_handlers(); });
    test::TestClient alice_client, bob_client, carol_client, dave_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 2);
    const int carol = join(carol_client, "Carol", 3);
    join(dave_client, "Dave", 3);
    serviced = {&alice_client, &bob_client, &carol_client, &dave_client};

    ask_kick(alice_client, alice, bob);
    ASSERT_TRUE(saw_ballot(dave_client, VOTE_START));
    const auto start = ballots(dave_client).front();
    ASSERT_EQ(start.candidates.size(), 2u);
    const auto updates = [&] {
        std::size_t count = 0;
        for (const auto& ballot : ballots(dave_client))
            if (ballot.message_type == VOTE_UPDATE) ++count;
        return count;
    };
    packets::GenericVoteMessage no;
    no.message_type = VOTE_CAST;
    no.candidates = {{start.candidates[1].name, 0}};
    carol_client.send_packet(no);
    ASSERT_TRUE(saw_ballot(dave_client, VOTE_UPDATE));
    dave_client.pump(1s);
    ASSERT_EQ(updates(), 1u);
    carol_client.send_packet(no);
    dave_client.pump(1s);
    EXPECT_EQ(updates(), 1u) << "the same vote again sends nothing";

    ask_kick(carol_client, carol, bob, KICK_CANCEL);
    dave_client.pump(500ms);
    EXPECT_TRUE(live->call([&] { return live->server().vote_manager->active; }))
        << "a cancel from anyone but the starter is ignored";
    ask_kick(alice_client, alice, bob, KICK_CANCEL);
    ASSERT_TRUE(saw_ballot(dave_client, VOTE_CLOSED));
    EXPECT_FALSE(live->call([&] { return live->server().vote_manager->active; }));
}

// A map ballot over three maps of a folder: equal votes give the first candidate, and the
// departure of the last voter who had not voted closes it at once.
class MapBallots : public LiveVotes {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(maps_.path() / "maps");
        for (const char* name : {"alpha", "beta", "gamma"}) {
            test::VxlWriter writer(512, 240);
            writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
            writer.remove(0, 0, 200);
            writer.write(maps_.path() / "maps" / (std::string(name) + ".vxl"));
        }
        start(
            [this](ServerConfig& config) {
                config.maps_path = (maps_.path() / "maps").string();
                config.default_map = "alpha";
                config.map_rotation_shuffle = false;
            },
            [] { register_social_handlers(); });
    }
    test::TempDir maps_;
};

TEST_F(MapBallots, EqualVotesGoToTheFirstCandidateOnceTheLastVoterLeaves) {
    test::TestClient alice_client, bob_client, carol_client;
    join(alice_client, "Alice", 2);
    join(bob_client, "Bob", 3);
    join(carol_client, "Carol", 3);
    serviced = {&alice_client, &bob_client, &carol_client};
    ASSERT_TRUE(live->call([&] {
        return live->server().vote_manager->start_map_vote({"beta", "gamma"}, wall_clock_seconds());
    }));
    ASSERT_TRUE(saw_ballot(alice_client, VOTE_START));
    const auto start = ballots(alice_client).front();
    ASSERT_EQ(start.candidates.size(), 2u);
    packets::GenericVoteMessage vote;
    vote.message_type = VOTE_CAST;
    vote.candidates = {{start.candidates[1].name, 0}};
    alice_client.send_packet(vote);
    vote.candidates = {{start.candidates[0].name, 0}};
    bob_client.send_packet(vote);
    ASSERT_TRUE(saw_ballot(carol_client, VOTE_UPDATE));
    // The ballot's own end put off for good: only Carol's departure can close it, however long
    // a busy machine takes to see her go.
    EXPECT_TRUE(live->call([&] {
        VoteManager& votes = *live->server().vote_manager;
        votes.deadline = votes.monotonic() + 1e6;
        votes.opened_at = wall_clock_seconds() + 1e6;
        return votes.active;
    }));
    carol_client.disconnect();
    ASSERT_TRUE(saw_ballot(alice_client, VOTE_CLOSED));
    EXPECT_EQ(live->call([&] { return live->server().vote_manager->next_map; }),
              std::optional<std::string>("beta"));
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
    // "first" with "second" next in the rotation, loaded as soon as the round ends.
    void start_on_first_map() {
        start(
            [this](ServerConfig& config) {
                config.maps_path = (maps_.path() / "maps").string();
                config.default_map = "first";
                config.map_rotation_shuffle = false;
                config.end_screen_seconds = 0.0;
            },
            [] { register_social_handlers(); });
    }
    test::TempDir maps_;
};

TEST_F(NextMapVote, OpensBeforeTheTimeLimitAndLoadsTheFirstCandidateWithoutVotes) {
    start_on_first_map();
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

// The voted change runs inside the old mode's end sequence, where a stop's cancellations do not
// reach: the stop must still let it end before the server goes.
TEST_F(NextMapVote, AStopDuringTheVotedMapChangeLetsTheChangeEnd) {
    start_on_first_map();
    test::TestClient alice_client;
    join(alice_client, "Alice", 2);
    live->call([&] {
        // A ballot that has all but run its course, as the round clock's would at the end.
        const double now = wall_clock_seconds();
        ASSERT_TRUE(
            live->server().vote_manager->start_map_vote({"second"}, now - MAP_VOTE_DURATION + 0.5));
        BaseMode& mode = *live->server().mode;
        mode.time_limit = 1.0;
        mode.start_time = now;
        mode.elapsed_time = 0.0;
    });
    // Alice is no longer serviced: the change waits on her scene reload.
    const auto changing = [&] { return live->server().match_transition->in_progress; };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!live->call(changing) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(live->call(changing));
    live->stop();
    EXPECT_FALSE(live->call(changing));
}

}  // namespace
}  // namespace kelvarn

// Chat as real clients see it after a real join: the length cut, the per-second limit, the
// private title line, team chat, the known-lives rule and the command rate notice.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/handlers/social_handlers.h"
#include "support/joined_clients.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;

// Each test starts a live server and joins real clients. Arrival is asynchronous, so a test first
// waits for a later line with heard() and only then checks that an earlier one is absent.
class LiveChat : public test::JoinedClientsTest {
  protected:
    void SetUp() override {
        // Registration is passed to start() as a callback, so that it happens as part of bringing
        // the server up.
        start({}, [] {
            register_combat_handlers();
            register_block_handlers();
            register_deployable_handlers();
            register_social_handlers();
        });
    }

    // Keeps only the text, in order of arrival, so one comparison checks content, order and the
    // absence of extra lines.
    static std::vector<std::string> texts(const std::vector<packets::ChatMessage>& lines) {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.value);
        return out;
    }
};

TEST_F(LiveChat, LinesAreCutAndLimitedToFiveASecond) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    // The last argument is the team: Alice plays on 2 and Bob on 3, so a line that both see went
    // to more than one team.
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);

    say(alice_client, alice, std::string(250, 'x'));
    say(alice_client, alice, "     ");  // blank: dropped before the limit
    for (int i = 2; i <= 6; ++i) say(alice_client, alice, "line " + std::to_string(i));
    ASSERT_TRUE(heard(bob_client, alice, "line 5"));
    std::this_thread::sleep_for(milliseconds(1100));
    say(alice_client, alice, "line 7");
    ASSERT_TRUE(heard(bob_client, alice, "line 7"));
    ASSERT_TRUE(heard(alice_client, alice, "line 7"));

    const std::vector<std::string> expected = {
        std::string(200, 'x'), "line 2", "line 3", "line 4", "line 5", "line 7"};
    EXPECT_EQ(texts(lines_from(bob_client, alice)), expected);
    EXPECT_EQ(texts(lines_from(alice_client, alice)), expected);  // the sender's own copy
    for (const auto& line : lines_from(bob_client, alice)) {
        EXPECT_EQ(line.chat_type, packets::CHAT_ALL);
    }
    EXPECT_TRUE(bob_client.connected());
    (void)bob;
}

TEST_F(LiveChat, TheTitleLineIsSwallowedOnAnOrdinaryServer) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice", 2);
    join(bob_client, "Bob", 3);

    // Both forms are sent, with a title and without one, since either could slip through as chat
    // or as an unknown command.
    say(alice_client, alice, "/__local_ugc_title My Island");
    say(alice_client, alice, "/__local_ugc_title");
    // An ordinary line as a marker: it is sent last on the same channel, so anything the title
    // lines had caused would have arrived before it.
    say(alice_client, alice, "after");
    ASSERT_TRUE(heard(bob_client, alice, "after"));
    ASSERT_TRUE(heard(alice_client, alice, "after"));
    EXPECT_EQ(texts(lines_from(bob_client, alice)), std::vector<std::string>{"after"});
    EXPECT_EQ(texts(lines_from(alice_client, alice)), std::vector<std::string>{"after"});
    // Nothing else came back either: no command answer, no notice.
    EXPECT_TRUE(lines_from(alice_client, packets::SERVER_PLAYER_ID).empty());
}

TEST_F(LiveChat, TeamLinesReachOnlyTheTeam) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    test::TestClient carol_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);
    // Carol shares team 2 with Alice, which makes her the one who must hear the team line while
    // Bob must not.
    join(carol_client, "Carol", 2);

    say(alice_client, alice, "team only", packets::CHAT_TEAM);
    // Bob's own line doubles as the marker for his client, as it is sent after the team line.
    say(bob_client, bob, "for all");
    ASSERT_TRUE(heard(carol_client, alice, "team only"));
    ASSERT_TRUE(heard(alice_client, alice, "team only"));
    ASSERT_TRUE(heard(bob_client, bob, "for all"));
    ASSERT_TRUE(heard(carol_client, bob, "for all"));
    ASSERT_TRUE(heard(alice_client, bob, "for all"));

    // Bob's reliable channel would have carried the team line before his own.
    EXPECT_TRUE(lines_from(bob_client, alice).empty());
    const auto carol_saw = lines_from(carol_client, alice);
    ASSERT_EQ(carol_saw.size(), 1u);
    EXPECT_EQ(carol_saw[0].chat_type, packets::CHAT_TEAM);
    // Index 0 is valid because the wait above has already seen this line arrive.
    EXPECT_EQ(lines_from(carol_client, bob)[0].chat_type, packets::CHAT_ALL);
}

TEST_F(LiveChat, AClientThatDoesNotKnowTheSenderGetsNoLine) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    test::TestClient carol_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);
    const int carol = join(carol_client, "Carol", 2);
    // As if Carol were still being told the roster: she knows Bob but not yet Alice.
    live->call([&] { connection_of(carol)->known_player_lives.erase(alice); });

    say(alice_client, alice, "hello");
    // The control: Carol knows Bob, so his line must reach her. Without it, her missing line from
    // Alice could just mean that she hears nothing.
    say(bob_client, bob, "hi");
    ASSERT_TRUE(heard(bob_client, alice, "hello"));
    ASSERT_TRUE(heard(carol_client, bob, "hi"));
    // Bob's line was sent after Alice's and has arrived, so Alice's is not merely late.
    EXPECT_TRUE(lines_from(carol_client, alice).empty());
    // The gap concerns one receiver only; the sender still gets her own copy.
    EXPECT_TRUE(heard(alice_client, alice, "hello"));
}

TEST_F(LiveChat, MutedPlayersAreSilentAndFastCommandsGetOneNotice) {
    test::TestClient alice_client;
    test::TestClient bob_client;
    const int alice = join(alice_client, "Alice", 2);
    const int bob = join(bob_client, "Bob", 3);
    // Muting is set on the server's player object; the client is not told and goes on sending.
    with_player(alice, [](Player& player) { player.muted = true; });

    say(alice_client, alice, "can anyone hear me");
    // Five commands pass and two are refused. The muted chat line before them uses up none of that
    // allowance, or three would be counted at the end.
    for (int i = 0; i < 7; ++i) say(alice_client, alice, "/help");
    say(bob_client, bob, "done");
    ASSERT_TRUE(heard(alice_client, bob, "done"));
    ASSERT_TRUE(heard(bob_client, bob, "done"));
    // The sixth command got the notice; the seventh, within 5 seconds, none.
    ASSERT_TRUE(heard(alice_client, packets::SERVER_PLAYER_ID, std::string(COMMAND_RATE_NOTICE)));
    // Gives a second notice time to arrive, so that counting exactly one below means something.
    alice_client.pump(milliseconds(100));

    EXPECT_TRUE(lines_from(bob_client, alice).empty());
    EXPECT_TRUE(lines_from(alice_client, alice).empty());
    // The server's sender id is also used for other lines, so the notices are picked out by their
    // text.
    std::vector<packets::ChatMessage> notices;
    for (const auto& line : lines_from(alice_client, packets::SERVER_PLAYER_ID))
        if (line.value == COMMAND_RATE_NOTICE) notices.push_back(line);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].chat_type, packets::CHAT_SYSTEM);
    // Both refused commands are counted, although only the first was answered: the metric does not
    // follow the notice interval.
    EXPECT_EQ(checks("command_rate_limited"), 2u);
}

}  // namespace
}  // namespace kelvarn

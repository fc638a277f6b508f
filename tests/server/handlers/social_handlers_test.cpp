/*
 * Checks the chat and ballot rules without real clients. The first tests call the pure helpers for
 * tokens, line cutting, blank lines and the title line with fixed input. The others send generated
 * packets through the dispatcher and judge the result by the log lines and failure counters, as
 * the players' shared connection delivers nothing. Those tests run on real time, so their bursts
 * must finish before a new token is due.
 */
#include "server/handlers/social_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_fixture.h"
#include "server/moderation/moderation_state.h"
#include "server/moderation/vote_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/server_packets.h"
#include "support/log_capture.h"

namespace kelvarn {
namespace {

TEST(ChatBuckets, FiveAtOnceThenOnePerSecondCappedAtFive) {
    // An empty optional stands for a sender who has not spoken yet; the first use creates a full
    // bucket of five.
    std::optional<TokenBucket> bucket;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(take_token(bucket, 100.0, 5, 1)) << i;
    EXPECT_FALSE(take_token(bucket, 100.0, 5, 1));
    EXPECT_FALSE(take_token(bucket, 100.5, 5, 1));  // half a token is not enough
    // The 0.5 tokens gained by 100.5 were kept, and another 0.5 by 101.0 make exactly one. It is
    // spent here, so the next try at the same time fails.
    EXPECT_TRUE(take_token(bucket, 101.0, 5, 1));   // the refused use still stored its time
    EXPECT_FALSE(take_token(bucket, 101.0, 5, 1));

    // A long pause refills to the burst, never beyond it.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(take_token(bucket, 1000.0, 5, 1)) << i;
    // 899 seconds have passed at one token each, yet only five could be taken.
    EXPECT_FALSE(take_token(bucket, 1000.0, 5, 1));
}

TEST(ChatText, LinesAreCutToTwoHundredCharactersNotBytes) {
    EXPECT_EQ(cut_chat_line(std::string(250, 'a')), std::string(200, 'a'));
    EXPECT_EQ(cut_chat_line("short"), "short");

    // Each letter takes two bytes in UTF-8. The cut must fall after 200 letters, which is 400
    // bytes; counting bytes would leave only 100 letters.
    std::string letters;
    for (int i = 0; i < 210; ++i) letters += "\u00e9";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\u00e9";
    EXPECT_EQ(cut_chat_line(letters), expected);
    EXPECT_EQ(cut_chat_line(letters).size(), 400u);
}

TEST(ChatText, BlankLinesAreWhiteSpaceOnly) {
    // Besides ASCII white space this covers the no-break, ideographic and em spaces and a control
    // character that counts as a separator. An empty line is blank too.
    const std::vector<std::string> blank = {"", "     ", "\t\r\n", "\u00a0\u3000\u2003", "\x1c"};
    for (const auto& line : blank) EXPECT_TRUE(is_blank_chat_line(line)) << line;
    // The zero-width space is invisible, but Unicode does not class it as white space, so such a
    // line counts as text.
    const std::vector<std::string> words = {" a ", ".", "\u200b", "\u00e9"};
    for (const auto& line : words) EXPECT_FALSE(is_blank_chat_line(line)) << line;
}

TEST(ChatText, TheTitleLineIsTheCommandAloneOrFollowedByABlank) {
    EXPECT_TRUE(is_local_ugc_title_line("/__local_ugc_title"));
    EXPECT_TRUE(is_local_ugc_title_line("/__local_ugc_title My Island"));
    EXPECT_TRUE(is_local_ugc_title_line("/__local_ugc_title "));
    // A prefix match alone is not enough: the command must end there or be followed by a blank. It
    // is also case-sensitive and has to start the line.
    EXPECT_FALSE(is_local_ugc_title_line("/__local_ugc_titleX"));
    EXPECT_FALSE(is_local_ugc_title_line("/__local_ugc_tit"));
    EXPECT_FALSE(is_local_ugc_title_line(" /__local_ugc_title"));
    EXPECT_FALSE(is_local_ugc_title_line("/__LOCAL_UGC_TITLE"));
}

class SocialHandlers : public test::RouteFixture {
  protected:
    // Builds a real packet with the sender's own id, so decoding and routing are tested along with
    // the handler.
    void chat(const PlayerPtr& player, const std::string& text, int type = packets::CHAT_ALL) {
        packets::ChatMessage packet;
        packet.player_id = player->id;
        packet.chat_type = type;
        packet.value = text;
        route(player, packet.generate());
    }
};

TEST_F(SocialHandlers, CommandsAreRateLimitedExceptForAdministrators) {
    const PlayerPtr player = living(1, "Typist");
    const auto typed = logged([&] {
        // Seven in a row: five use up the burst, and the last two are refused and counted.
        for (int i = 0; i < 7; ++i) chat(player, "/help");
    });
    EXPECT_EQ(occurrences(typed, "Command: Typist used /help"), 5u);
    EXPECT_EQ(count("command_rate_limited"), 2u);

    const PlayerPtr admin = living(2, "Boss");
    admin->admin = true;
    const auto commanded = logged([&] {
        for (int i = 0; i < 8; ++i) chat(admin, "/help");
    });
    EXPECT_EQ(occurrences(commanded, "Command: Boss used /help"), 8u);
    // Still the 2 from the first player, so the administrator's eight commands were not even
    // counted as limited.
    EXPECT_EQ(count("command_rate_limited"), 2u);
}

TEST_F(SocialHandlers, MutedPlayersKeepTheirCommandsAndTheTitleLineNeverIsACommand) {
    const PlayerPtr player = living(3, "Quiet");
    player->muted = true;
    const auto titles = logged([&] {
        chat(player, "/__local_ugc_title Island");
        chat(player, "/__local_ugc_title");
    });
    // Any command that ran would leave " used /" in the log, so zero shows that the title lines
    // were taken out before command handling.
    EXPECT_EQ(occurrences(titles, " used /"), 0u);
    const auto commands = logged([&] {
        // One more letter makes it a different word, so this line does go on to the command
        // handler.
        chat(player, "/__local_ugc_titleX");
        chat(player, "/me waves");
    });
    // The first is an unknown command (answered, never logged as used); /me still runs.
    EXPECT_EQ(occurrences(commands, " used /"), 1u);
    EXPECT_EQ(occurrences(commands, "Command: Quiet used /me waves"), 1u);
}

TEST_F(SocialHandlers, BallotPacketsReachTheVoteManagerOnlyWhenWellFormed) {
    // Without a vote manager the ballot packets end at the handler.
    server.vote_manager.reset();
    const PlayerPtr voter = living(4, "Voter");
    // living() does not register the player, but the kick check below has to find its target among
    // the server's players.
    server.players.add(voter);
    const auto reaches = [&](const auto& packet, const std::string& name) {
        const auto lines = logged([&] { route(voter, packet.generate()); });
        return occurrences(lines, name + " from Voter dropped: no vote manager") == 1;
    };

    packets::GenericVoteMessage vote;
    // Each step breaks one condition: first the message type, then the candidate list. Only type 1
    // with a candidate gets through.
    vote.message_type = 2;  // not a vote
    vote.candidates = {{"KICK_YES", 0}};
    EXPECT_FALSE(reaches(vote, "GenericVoteMessage"));
    vote.message_type = 1;
    vote.candidates.clear();
    EXPECT_FALSE(reaches(vote, "GenericVoteMessage"));
    vote.candidates = {{"KICK_YES", 0}};
    EXPECT_TRUE(reaches(vote, "GenericVoteMessage"));

    packets::InitiateKickMessage kick;
    kick.target_id = 9;  // nobody
    kick.reason = 0;
    EXPECT_FALSE(reaches(kick, "InitiateKickMessage"));
    // The voter names himself; at this point it matters only that the target exists.
    kick.target_id = voter->id;
    EXPECT_TRUE(reaches(kick, "InitiateKickMessage"));
    kick.reason = 3;  // a cancel needs no target
    kick.target_id = 9;
    EXPECT_TRUE(reaches(kick, "InitiateKickMessage"));
    // The fixture's connection is destroyed before its server. A player left in the list would
    // point to a connection that is already gone.
    server.players.remove(voter->id);
}

}  // namespace
}  // namespace kelvarn

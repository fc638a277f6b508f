// Bot banter: who speaks, which line, and how seldom.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/base/config_text.h"
#include "server/bots/runtime/bot_banter.h"
#include "shared/utf8.h"

namespace kelvarn::bots {
namespace {

// Names whose roll lets them speak (Bot9 with chance 0.384), and one that never does.
constexpr int LOUD = 9;
// Chances hang on the name and not on the id, so this id stays silent only where it is registered
// as "Bot2", whose chance is exactly 0.0.
constexpr int MUTE = 2;

// Lines released by calling `due` every second over `seconds`.
std::vector<std::pair<double, std::string>> release(BotBanter& banter, double from, double seconds,
                                                    const std::set<int>& busy = {}) {
    // Each pair holds the second at which the line came out, not the moment it fell due, so a line
    // due at 1.86 is recorded at 2.0 when `from` is 0.
    std::vector<std::pair<double, std::string>> out;
    // Both ends count: 40 seconds make 41 calls.
    for (double now = from; now <= from + seconds; now += 1.0)
        for (auto& [id, text] : banter.due(now, busy)) out.emplace_back(now, text);
    return out;
}

// Kills reported until the bot has queued a line; the number of kills it took.
int kill_until_queued(BotBanter& banter, double now, int killer, int victim, int streak = 1,
                      double distance = 10.0, bool melee = false, bool explosive = false) {
    // The queue must be empty on entry, or the first kill would return 1 whatever it did. All the
    // tries share one `now`, so callers can measure the typing delay from that time.
    for (int tries = 1; tries <= 200; ++tries) {
        banter.on_kill(now, killer, victim, "Bot9", "victim", streak, distance, melee, explosive);
        if (banter.queued() > 0) return tries;
    }
    // Callers that need a line must check for a positive result, since -1 means that 200 kills
    // queued nothing.
    return -1;
}

TEST(BotBanter, TheNameFixesTheChance) {
    EXPECT_EQ(BotBanter::chance_for("abc"), 0.0);
    EXPECT_NEAR(BotBanter::chance_for("Bot1"), 0.168, 0.0005);
    EXPECT_EQ(BotBanter::chance_for("Bot2"), 0.0);
    EXPECT_NEAR(BotBanter::chance_for("Bot9"), 0.384, 0.0005);
}

TEST(BotBanter, AMuteBotNeverQueuesALine) {
    BotBanter banter(1);
    banter.register_bot(MUTE, "Bot2");
    // Events 100 s apart leave no pause between lines to blame for the silence, and a streak of 3
    // at distance 100 offers more than a plain kill to talk about.
    for (int i = 0; i < 200; ++i) {
        banter.on_kill(i * 100.0, MUTE, 50, "Bot2", "x", 3, 100.0, false, false);
        banter.on_phase(i * 100.0, "start");
    }
    EXPECT_EQ(banter.queued(), 0u);
}

TEST(BotBanter, AtMostOneLineEverySixSecondsAndStaleLinesGo) {
    BotBanter banter(4);
    for (int id = 1; id <= 9; ++id) banter.register_bot(id, "Bot" + std::to_string(id));
    // Three phases queue up to 3 lines due at about the same moment.
    for (int round = 0; round < 40 && banter.queued() < 3; ++round)
        banter.on_phase(1000.0 + round * 0.5, "start");
    // Three lines waiting at once are what puts the spacing to the test; with fewer, the gaps
    // below could be wide by chance.
    ASSERT_EQ(banter.queued(), 3u);
    const auto lines = release(banter, 1000.0, 40.0);
    // The loop below compares neighbours, so it would check nothing with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GE(lines[i].first - lines[i - 1].first, 6.0) << "one line every 6 s server-wide";
    EXPECT_EQ(banter.queued(), 0u) << "what was not released in time went stale";
}

TEST(BotBanter, LinesFollowTheKindOfTheKill) {
    struct Case {
        const char* what;
        int streak;
        double distance;
        bool melee, explosive;
        std::set<std::string> lines;
    } cases[] = {
        {"streak of 3",
         3,
         10.0,
         false,
         false,
         {"on fire", "3 in a row", "cant stop wont stop", "anyone going to stop me?",
          "3 streak lets go"}},
        {"melee",
         4,
         10.0,
         true,
         false,
         {"spaded", "get dug", "shovel time", "up close and personal"}},
        {"explosive",
         1,
         10.0,
         false,
         true,
         {"kaboom", "fire in the hole", "special delivery victim", "watch your feet"}},
        {"long range",
         2,
         70.0,
         false,
         false,
         {"what a shot", "did you see that", "long range special", "victim never saw it",
          "sniped"}},
    };
    // A fresh banter for each case keeps the pause and queue of one kill from affecting the next.
    for (const Case& c : cases) {
        BotBanter banter(7);
        banter.register_bot(LOUD, "Bot9");
        ASSERT_GT(
            kill_until_queued(banter, 0.0, LOUD, 30, c.streak, c.distance, c.melee, c.explosive), 0)
            << c.what;
        // Ten seconds are enough for the longest line listed: "anyone going to stop me?" has 24
        // characters, so it is due by 1.2 + 2.64 + 1.5 = 5.34 and comes out at 6.
        const auto lines = release(banter, 0.0, 10.0);
        // Victim 30 is not registered, so the one line can only be the killer's.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_TRUE(c.lines.contains(lines[0].second)) << c.what << ": " << lines[0].second;
        EXPECT_GE(lines[0].first, 1.2 + 0.11 * static_cast<double>(lines[0].second.size()))
            << "the typing delay";
    }
}

TEST(BotBanter, RevengeAndRepeatedDeaths) {
    const std::set<std::string> repeat = {"Hunter again?!", "ok Hunter i see you", "Hunter chill",
                                          "im coming for you Hunter"};
    const std::set<std::string> revenge = {"payback Hunter", "got you back Hunter",
                                           "we're even Hunter", "remember me Hunter?"};
    const std::set<std::string> kill = {"gotcha",
                                        "boom",
                                        "got one",
                                        "too slow",
                                        "sit down",
                                        "nice try Hunter",
                                        "there we go",
                                        "one down",
                                        "lol",
                                        "ez",
                                        "saw you coming Hunter"};
    int repeats = 0, revenges = 0, kills_after = 0;
    // A bot may stay silent at any of these events, so one seed proves little. The sets are
    // checked whenever a line appears, and the counters after the loop show that each kind did
    // appear.
    for (int seed = 0; seed < 300; ++seed) {
        BotBanter banter(seed);
        banter.register_bot(LOUD, "Bot9");
        // Killed twice in a row by player 40; each pause is over within 60 s.
        banter.on_kill(0.0, 40, LOUD, "Hunter", "Bot9", 1, 5.0, false, false);
        (void)release(banter, 0.0, 20.0);
        banter.on_kill(100.0, 40, LOUD, "Hunter", "Bot9", 1, 5.0, false, false);
        for (const auto& [at, text] : release(banter, 100.0, 20.0)) {
            EXPECT_TRUE(repeat.contains(text)) << text;
            ++repeats;
        }
        // Killing the nemesis is revenge and clears it; the next kill of him is a plain one.
        banter.on_kill(200.0, LOUD, 40, "Bot9", "Hunter", 1, 5.0, false, false);
        for (const auto& [at, text] : release(banter, 200.0, 20.0)) {
            EXPECT_TRUE(revenge.contains(text)) << text;
            ++revenges;
        }
        // Streak 1, distance 5 and no special weapon leave nothing but a plain kill once the
        // nemesis is cleared; a line from `revenge` here would mean that he was still remembered.
        banter.on_kill(300.0, LOUD, 40, "Bot9", "Hunter", 1, 5.0, false, false);
        for (const auto& [at, text] : release(banter, 300.0, 20.0)) {
            EXPECT_TRUE(kill.contains(text)) << text;
            ++kills_after;
        }
    }
    EXPECT_GT(repeats, 0);
    EXPECT_GT(revenges, 0);
    EXPECT_GT(kills_after, 0);
}

TEST(BotBanter, AFullQueueTakesNoMoreAndForgettingDropsTheBotsLines) {
    BotBanter banter(5);
    for (int id = 4; id <= 9; ++id) banter.register_bot(id, "Bot" + std::to_string(id));
    for (int round = 0; round < 60 && banter.queued() < 3; ++round)
        banter.on_phase(round * 60.0, "end");
    ASSERT_EQ(banter.queued(), 3u);
    // The copy is taken with the queue full and before the extra kill, so that kill is the only
    // event the two do not share.
    BotBanter twin = banter;
    // `due` is not called in between, so the three lines still fill the queue at 9000, however old
    // they are.
    banter.on_kill(9000.0, LOUD, 30, "Bot9", "x", 3, 100.0, false, false);
    EXPECT_EQ(banter.queued(), 3u);
    // The refused event drew nothing: both copies now draw the same numbers.
    banter.forget(4), twin.forget(4);
    // Every registered bot must be forgotten, since a line left from any of them would keep the
    // queue from emptying and make both counts below 1.
    for (int id = 5; id <= 9; ++id) banter.forget(id), twin.forget(id);
    EXPECT_EQ(banter.queued(), 0u);
    banter.register_bot(LOUD, "Bot9"), twin.register_bot(LOUD, "Bot9");
    // Equal counts need equal draws: a number drawn for the refused kill would shift one sequence
    // against the other.
    EXPECT_EQ(kill_until_queued(banter, 0.0, LOUD, 30), kill_until_queued(twin, 0.0, LOUD, 30));
}

TEST(BotBanter, ABusyBotsLineWaitsWhileAVictimsLineGoesFirst) {
    BotBanter banter(11);
    banter.register_bot(LOUD, "Bot9");
    banter.register_bot(6, "Bot6");
    // The killer's while-alive line and the victim's line, queued by one kill.
    for (double now = 0.0; banter.queued() < 2 && now < 100000.0; now += 100.0) {
        // Both bots must choose to speak on the same kill, so each try clears what a
        // half-successful one left behind.
        banter.reset();
        banter.forget(LOUD), banter.forget(6);
        banter.register_bot(LOUD, "Bot9"), banter.register_bot(6, "Bot6");
        banter.on_kill(now, LOUD, 6, "Bot9", "Bot6", 1, 5.0, false, false);
        if (banter.queued() == 2) {
            // One call at 10 s, with only the killer marked busy, shows who is chosen while both
            // lines wait.
            const auto first = banter.due(now + 10.0, {LOUD});
            ASSERT_EQ(first.size(), 1u);
            EXPECT_EQ(first[0].first, 6) << "the fighting killer's line is held back";
            // Success leaves here, so the failure below is reached only after 1000 kills, at 0 to
            // 99900 in steps of 100.
            return;
        }
    }
    FAIL() << "no kill queued two lines";
}

TEST(BotBanter, ALongLineIsCutOnACharacterBoundaryAndTypedAtItsCharacterCount) {
    // "special delivery " and 50 two-byte letters: 67 characters, 117 bytes.
    std::string victim;
    // These two bytes are one letter in UTF-8, which makes byte and character counts differ.
    for (int i = 0; i < 50; ++i) victim += "\xC3\x89";
    std::size_t seen = 0;
    for (int seed = 0; seed < 200 && seen == 0; ++seed) {
        BotBanter banter(seed);
        banter.register_bot(LOUD, "Bot9");
        double killed_at = 0.0;
        for (int i = 0; i < 50 && banter.queued() == 0; ++i) {
            // The loop ends at the kill that queued the line, so this keeps the time from which
            // its delay is measured.
            killed_at = i * 100.0;
            banter.on_kill(killed_at, LOUD, 30, "Bot9", victim, 1, 10.0, false, true);
        }
        for (const auto& [at, text] : release(banter, killed_at, 20.0)) {
            // An explosive kill has other lines too, and those are too short to be cut or do not
            // carry the victim's name.
            if (text.rfind("special delivery ", 0) != 0) continue;
            ++seen;
            // A cut at 60 bytes would leave 43 after the 17-byte opening, which is 21 letters and
            // half of the next.
            EXPECT_TRUE(utf8::is_valid(text)) << "no letter split";
            // The 17 opening characters and 43 letters make 60 characters but 103 bytes. Counted
            // in bytes, the delay would be at least 1.2 + 11.33 = 12.53 s, beyond the limit below
            // yet inside the 20 s window, so it would be noticed.
            EXPECT_EQ(config_text::char_length(text), 60u);
            // 1.2 + 0.11 x 60 + at most 1.5, released on the next whole second.
            EXPECT_LE(at - killed_at, 10.5) << "the delay counts characters, not bytes";
        }
    }
    // Without this, the test would pass even if no seed ever produced the long line.
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace kelvarn::bots

/*
 * Checks that bot profiles repeat for a given seed, stay inside the band of their difficulty and
 * carry callsigns that fit a length budget. Each test works on factories of its own and draws with
 * create(), which keeps the callsign in use until release_name() gives it back. Results depend on
 * the seed and on the calls made before, so tests that compare two factories keep their calls in
 * step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "server/bots/runtime/profile_factory.h"
#include "server/data/weapons.h"
#include "shared/text.h"

namespace kelvarn::bots {
namespace {

// Both ends belong to the range. The checks do not stop the test, so one bad profile reports every
// field that is out of range.
void expect_within(double value, std::pair<double, double> bounds, const char* what) {
    EXPECT_GE(value, bounds.first) << what;
    EXPECT_LE(value, bounds.second) << what;
}

TEST(ProfileFactory, SameSeedSameQuestionsSameProfiles) {
    ProfileFactory a(1234);
    ProfileFactory b(1234);
    ProfileFactory other(1235);
    std::vector<BotProfile> first;
    for (int i = 0; i < 20; ++i) {
        const BotProfile pa = a.create(i % 3 == 0 ? "hard" : "mixed");
        const BotProfile pb = b.create(i % 3 == 0 ? "hard" : "mixed");
        EXPECT_EQ(pa, pb);
        first.push_back(pa);
        // Both factories give back the same name at the same point. Releasing it in only one would
        // leave them with different free names, and later profiles could differ.
        if (i == 7) {
            a.release_name(pa.name);
            b.release_name(pb.name);
        }
    }
    bool differs = false;
    // One differing profile out of the 20 is enough, since neighbouring seeds may agree on some
    // values.
    for (const BotProfile& profile : first) differs |= other.create("mixed") != profile;
    EXPECT_TRUE(differs);
}

TEST(ProfileFactory, ProfilesFollowTheirBand) {
    ProfileFactory factory(7);
    const std::vector<int>& classes = weapons::DEFAULT_TEAM_CLASSES();
    std::set<std::string> drawn;
    // Enough draws for each of the three bands to turn up, which the check of the drawn set after
    // the loop relies on.
    for (int i = 0; i < 300; ++i) {
        const BotProfile p = factory.create("mixed");
        drawn.insert(p.difficulty);
        const DifficultyBand* band = difficulty_band(p.difficulty);
        // Has to end the test on an unknown difficulty, because the band is dereferenced right
        // after.
        ASSERT_NE(band, nullptr) << p.difficulty;
        expect_within(p.skill, band->skill, "skill");
        expect_within(p.reaction_time, band->reaction, "reaction");
        expect_within(p.tracking_delay, band->tracking, "tracking");
        expect_within(p.turn_speed, band->turn_speed, "turn speed");
        expect_within(p.turn_acceleration, band->turn_acceleration, "turn acceleration");
        expect_within(p.aim_noise, band->aim_noise, "aim noise");
        expect_within(p.aggression, {0.25, 0.9}, "aggression");
        expect_within(p.caution, {0.2, 0.9}, "caution");
        expect_within(p.teamwork, {0.3, 0.95}, "teamwork");
        expect_within(p.creativity, {0.15, 0.85}, "creativity");
        expect_within(p.burst_discipline, {0.35, 0.9}, "burst");
        expect_within(p.preferred_range, {14.0, 36.0}, "range");
        // Recoil control is not a draw of its own but follows from skill: a skill of 0.6 gives 0.3
        // + 0.39 = 0.69.
        EXPECT_DOUBLE_EQ(p.recoil_control, 0.3 + 0.65 * p.skill);
        ASSERT_EQ(p.class_preferences.size(), 2u);
        EXPECT_NE(p.class_preferences[0], p.class_preferences[1]);
        for (int id : p.class_preferences) {
            EXPECT_NE(std::find(classes.begin(), classes.end(), id), classes.end());
            EXPECT_NE(id, 2) << "Rocketeer is never preferred";
        }
        // Giving the name back keeps one callsign at most in use, so 300 profiles do not use up
        // the vocabulary.
        factory.release_name(p.name);
    }
    EXPECT_EQ(drawn, (std::set<std::string>{"casual", "hard", "normal"}));
    // Band names are matched without regard to case.
    EXPECT_EQ(factory.create("HARD").difficulty, "hard");
    EXPECT_NE(difficulty_band("normal"), nullptr);
    EXPECT_EQ(difficulty_band("expert"), nullptr);
}

TEST(ProfileFactory, NamedBandDrawsNoDifficulty) {
    // "hard" skips the difficulty draw that "expert" (read as mixed) takes first.
    ProfileFactory hard(3);
    ProfileFactory expert(3);
    const BotProfile h = hard.create("hard");
    const BotProfile e = expert.create("expert");
    EXPECT_EQ(h.difficulty, "hard");
    EXPECT_NE(h.skill, e.skill);
}

TEST(ProfileFactory, CallsignsFitTheBudgetAndStayUnique) {
    // The limit is held between 3 and 15: a budget of 20 is cut to 15 and a budget of 1 is raised
    // to 3.
    EXPECT_EQ(ProfileFactory(0, 20).callsign_limit(), 15);
    EXPECT_EQ(ProfileFactory(0, 1).callsign_limit(), 3);
    ProfileFactory factory(99, 10);
    std::set<std::string> folded;
    for (int i = 0; i < 60; ++i) {
        const std::string name = factory.create().name;
        EXPECT_GE(name.size(), 3u);
        EXPECT_LE(name.size(), 10u);
        // Names are compared in lower case, so two that differ only in capitals count as
        // duplicates. The insertion reports false for a name already seen.
        EXPECT_TRUE(folded.insert(text::to_lower(name)).second) << name;
    }
    EXPECT_EQ(factory.names_in_use(), 60u);
}

TEST(ProfileFactory, ReleasedCallsignMayReturn) {
    // A tiny vocabulary of fitting names shows reuse: with a 3-character budget only a few
    // handles fit, so the released one is drawn again soon.
    ProfileFactory factory(5, 3);
    const std::string first = factory.create().name;
    factory.release_name(first);
    bool again = false;
    // Each name is released before the next draw, so the first one stays available in every round.
    for (int i = 0; i < 200 && !again; ++i) {
        const std::string name = factory.create().name;
        again = name == first;
        factory.release_name(name);
    }
    EXPECT_TRUE(again);
}

TEST(ProfileFactory, FallbackWhenNothingFits) {
    // Three-letter names run out (Oof, Yak-like handles are few): every later bot falls back.
    ProfileFactory factory(11, 3);
    std::multiset<std::string> names;
    // No name is released, so the few that fit are soon used up. A multiset keeps the repeats that
    // a set would hide.
    for (int i = 0; i < 40; ++i) names.insert(factory.create().name);
    EXPECT_GE(names.count("Bot"), 2u) << "repeated fallbacks repeat the cut name";
}

}  // namespace
}  // namespace kelvarn::bots

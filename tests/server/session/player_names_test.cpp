/*
 * Checks how a requested name becomes the one a player or bot gets. The text is cleaned and cut to
 * 15 bytes, a human's name that is reserved, poses as a bot or resembles an administrator's gives
 * way to "Player", and a suffix such as "~2" is added if the result is taken. Names are compared
 * by skeleton, a folded form in which lookalikes come out equal, so the folding is tested before
 * the rules that rest on it. Two helpers allocate each name twice, with skeletons made on the spot
 * and with kept ones, and expect the same result. The cases share no state, as the current names
 * are passed in with each call.
 */
#include "server/session/player_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvarn::player_names {
namespace {

// The current players of one case, humans and bots alike.
struct Roster {
    // Spelt out: GCC's optimiser takes the set of an aggregate in a case table for uninitialised.
    Roster(std::vector<std::string> names_ = {}, std::set<std::string> admins_ = {})
        : names(std::move(names_)), admins(std::move(admins_)) {}

    std::vector<std::string> names;
    // Matched against the names above by exact spelling; an entry that is not among them has no
    // effect.
    std::set<std::string> admins;

    // Leaves each skeleton pointer unset, so the allocator has to make the skeletons itself.
    std::vector<NameInUse> in_use() const {
        std::vector<NameInUse> out;
        for (const auto& name : names) out.push_back({name, admins.contains(name)});
        return out;
    }

    // As a roster that keeps each name's skeleton hands them over; `skeletons` holds them.
    std::vector<NameInUse> in_use_kept(std::vector<std::string>& skeletons) const {
        // The skeletons are all stored before any pointer to them is taken. Growing the vector may
        // move its strings, so pointers taken inside the first loop could dangle. For the same
        // reason the caller must keep the vector alive and unchanged while it uses the returned
        // list.
        skeletons.clear();
        for (const auto& name : names) skeletons.push_back(name_skeleton(name));
        std::vector<NameInUse> out = in_use();
        for (std::size_t i = 0; i < out.size(); ++i) out[i].skeleton = &skeletons[i];
        return out;
    }
};

// Allocates a human's name and returns the one made without kept skeletons. A difference between
// the two ways fails the test but does not stop it. The default label is "[BOT]", so a name with a
// bot tag gives way unless a case passes another label.
std::string human(std::string_view requested, const Roster& roster = {},
                  const std::vector<std::string>& extra = {}, std::string_view label = "[BOT]") {
    const std::string name = allocate_unique_player_name(requested, roster.in_use(), extra, label);
    std::vector<std::string> skeletons;
    EXPECT_EQ(allocate_unique_player_name(requested, roster.in_use_kept(skeletons), extra, label),
              name)
        << "kept skeletons decide as made ones: " << requested;
    return name;
}

// The counterpart of human() for bots. It takes no extra reserved names, because a bot's name is
// not checked against them.
std::string bot(std::string_view base, std::string_view prefix, const Roster& roster) {
    const std::string name = allocate_bot_display_name(base, prefix, roster.in_use());
    std::vector<std::string> skeletons;
    EXPECT_EQ(allocate_bot_display_name(base, prefix, roster.in_use_kept(skeletons)), name)
        << "kept skeletons decide as made ones: " << base;
    return name;
}

TEST(SafeBaseName, InvisibleSpacesAndLength) {
    struct Case {
        std::string requested;
        std::string expected;
    };
    // Tabs and line ends turn into a space, which keeps words apart, while invisible characters
    // vanish and join what is around them. If nothing visible is left the name becomes "Player",
    // so later steps have some text to work on. The length is counted in bytes, not letters: an
    // eighth 2-byte letter would need 16.
    const std::vector<Case> cases = {
        {"", "Player"},
        {"\u200B\u200B", "Player"},              // zero-width spaces only
        {"\u0301\u0308", "Player"},              // combining marks only
        {"  \u0301  ", "Player"},                // spaces and a mark
        {"\u3164\u115F\u2800\uFFA0", "Player"},  // blank-looking letters
        {"\U000F0000", "Player"},                // private use
        {"Bo\u200Bb", "Bob"},
        {"a\tb", "a b"},
        {"a\nb", "a b"},
        {"a     b", "a b"},
        {"   x   ", "x"},
        {"\uFF21\uFF22\uFF23\uFF11", "ABC1"},  // full-width letters and digit
        {"abcdefghijklmnopq", "abcdefghijklmno"},
        {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},  // ten 2-byte letters keep seven
        {"abcdefghijklmn\u20AC", "abcdefghijklmn"},      // a 3-byte letter at byte 15 goes
        {"e\u0301", "\u00E9"},                           // composed by NFKC
        {"x\xFF", "x\uFFFD"},                            // bad UTF-8 is a visible U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_safe_base_name(c.requested), c.expected) << c.requested;
    }
}

TEST(TruncateUtf8, NeverSplitsACharacter) {
    struct Case {
        std::string text;
        std::int64_t limit;
        std::string expected;
    };
    // The limit is in bytes, and a negative one acts like zero. A character that does not fit goes
    // as a whole: the euro sign needs 3 bytes, so limits 1 and 2 give nothing, and the emoji after
    // "a" needs 1 + 4 = 5.
    const std::vector<Case> cases = {
        {"abc", -1, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 15, "abc"},
        {"\u20ACuro", 1, ""},
        {"\u20ACuro", 2, ""},
        {"\u20ACuro", 3, "\u20AC"},
        {"a\U0001F600b", 4, "a"},
        {"a\U0001F600b", 5, "a\U0001F600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_truncate_utf8(c.text, c.limit), c.expected) << c.text << " " << c.limit;
    }
}

TEST(NameSkeleton, LookalikesCollide) {
    struct Case {
        std::string a;
        std::string b;
    };
    // Letters and pairs of letters both fold. The digit 1, i and l share one form, "rn" reads as
    // "m" and "vv" as "w". In the case of ghe and n, the first must become "r" before the pair can
    // become "m", so single letters have to be folded ahead of pairs.
    const std::vector<Case> same = {
        {"Alice", "ALICE"},
        {"Bob", "B0b"},
        {"Bill", "B1ll"},
        {"Bill", "Biii"},
        {"Sam", "5am"},
        {"Seth", "$eth"},
        {"Alice", "\u0410lice"},               // Cyrillic capital A
        {"Pope", "\u0420\u043E\u0440\u0435"},  // all Cyrillic
        {"Kappa", "\u039Aappa"},               // Greek capital kappa
        {"Tom", "T\u03BFm"},                   // Greek omicron
        {"Nico", "N\u0456\u0441\u043E"},       // Cyrillic i, es, o
        {"Bob_Smith", "BobSmith"},
        {"Bob-Smith", "Bob.Smith"},
        {"O'Neil", "ONeil"},
        {"modem", "modern"},
        {"Mary", "rnary"},
        {"Mary", "\u0433nary"},  // Cyrillic ghe then n reads as "rn"
        {"wolf", "vvolf"},
        {"Eve", "E\u200Ev\u2060e"},  // invisible format characters
        {"Eve", "E v e"},
        {"Player1", "Player\uFF11"},  // full-width digit
        {"Zoe", "Zo\u00EB"},          // a diaeresis decomposes away
        {"Strasse", "Stra\u00DFe"},   // full case folding
    };
    for (const auto& c : same) {
        EXPECT_EQ(name_skeleton(c.a), name_skeleton(c.b)) << c.a << " / " << c.b;
    }
    // The folding must not go too far. If "~" were dropped like "_" or "-", a suffix would not be
    // a clear mark any more, and names made unique by it could collide with others.
    const std::vector<Case> different = {
        {"Bob", "Rob"},
        {"Alice", "Alicia"},
        {"Bob~2", "Bob"},
        {"m", "n"},
    };
    for (const auto& c : different) {
        EXPECT_NE(name_skeleton(c.a), name_skeleton(c.b)) << c.a << " / " << c.b;
    }
}

TEST(NameSkeleton, FoldsAndSeparators) {
    // The hyphen and the underscore go, the case is folded, and both "i" and "1" become "l". The
    // "m" stays, since pairs fold towards it.
    EXPECT_EQ(name_skeleton("Ad-min_1"), "admlnl");
    EXPECT_EQ(_alnum_skeleton("[Ad-min]!"), "admlnl");  // "!" folds to l
    // Outer spaces go and inner runs shrink to one, but the underscore and the single space stay.
    // A plain bot label such as "BOT_" can only be told from "BOT" if its separator is kept.
    EXPECT_EQ(_fold_keep_separators("  B0T_  x  "), "bot_ x");
    EXPECT_EQ(_fold_keep_separators("rn"), "rn");  // no multi-character folds here
}

TEST(ReservedNames, PosersBecomePlayer) {
    // A reserved word counts if it is the whole name or the whole text of a tag, each compared by
    // skeleton. The two ends of a tag need not be of the same kind, as "(admin]x" shows.
    const std::vector<std::string> replaced = {
        "Admin",     "ADMIN",    "4dm1n",      "\u0410dmin",  // Cyrillic A
        "A d m i n", "ad_min",   "0p",         "Kelvarn",    "Server",
        "[ADM] Bob", "(mod)Bob", "<owner>x",   "|staff|x",   "{ Dev }x",
        "(admin]x",  "Bob [0p]", "[  sysop ]", "x [m0d] y",  "[rnod]x",
    };
    for (const auto& name : replaced) {
        EXPECT_TRUE(is_reserved_name(name)) << name;
        // The roster is empty, so "Player" is free and gets no suffix.
        EXPECT_EQ(human(name), "Player") << name;
    }
    // A reserved word at the start of a longer one is no match, so "Admiral" stays. Nor is there a
    // tag in "x[admin", which is never closed, or in "Bob[]", which holds no text.
    const std::vector<std::string> kept = {"Admiral", "Rooty",  "Opal",   "x[admin",
                                           "Hosta",   "[ab]cd", "Modest", "Bob[]"};
    for (const auto& name : kept) {
        EXPECT_FALSE(is_reserved_name(name)) << name;
        EXPECT_EQ(human(name), name) << name;
    }
}

TEST(ReservedNames, TagTextIsAtMostSixteenCharacters) {
    // The hyphens count towards the length although the skeleton drops them: "a-d-m-i-n" is 9
    // characters and 7 more make 16. The "x" in front keeps the name as a whole from being
    // reserved, so the tag alone decides.
    EXPECT_TRUE(is_reserved_name("x[a-d-m-i-n-------]"));     // 16 characters inside
    EXPECT_FALSE(is_reserved_name("x[a-d-m-i-n--------]"));   // 17: no tag
    EXPECT_TRUE(is_reserved_name("x[          admin    ]"));  // white space is no part of it
    EXPECT_TRUE(is_reserved_name("(x) [admin]"));             // tags are found left to right
}

TEST(ReservedNames, ConfiguredExtraNames) {
    // Configured names are compared by skeleton too, which is why "R3feree" is caught. The blank
    // entries have an empty skeleton, and so has "--"; if they were not skipped, that name would
    // be refused.
    const std::vector<std::string> extra = {"Referee", "", "   "};
    EXPECT_EQ(human("Referee", {}, extra), "Player");
    EXPECT_EQ(human("R3feree", {}, extra), "Player");
    EXPECT_EQ(human("[referee]Bob", {}, extra), "Player");  // a reserved name is also a tag
    EXPECT_EQ(human("Refer", {}, extra), "Refer");
    // Without the configured list the same word is an ordinary name.
    EXPECT_EQ(human("Referee"), "Referee");
    // Empty extra names reserve nothing.
    EXPECT_EQ(human("--", {}, extra), "--");
}

TEST(BotLabel, TaggedAndPlainLabels) {
    struct Case {
        std::string label;
        std::string name;
        bool poses;
    };
    // A label in brackets or bars is looked for as a tag, anywhere in the name and in whatever
    // brackets. A plain one such as "BOT_" counts only at the start and with its separator, so
    // "BOTBob" and "Bob BOT_" are allowed. A label without any text, such as "[]", switches the
    // check off.
    const std::vector<Case> cases = {
        {"[BOT]", "[BOT]Bob", true},
        {"[BOT]", "[B0T] Bob", true},
        {"[BOT]", "(bot)Bob", true},
        {"[BOT]", "Bob |BoT|", true},
        {"[BOT]", "{ b\u043Et }", true},  // Cyrillic o
        {"[BOT]", "Bottle", false},
        {"[BOT]", "BOTx", false},
        {"[BOT]", "Bob", false},
        {"|BOT|", "[bot]x", true},  // the label's own bars are no part of it
        {"BOT_", "BOT_Bob", true},
        {"BOT_", "B0T_Bob", true},
        {"BOT_", "bot_", true},
        {"BOT_", "BOTBob", false},
        {"BOT_", "Bob BOT_", false},
        {"", "[BOT]Bob", false},
        {"[]", "[BOT]Bob", false},
        {"  ", "Bob", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(poses_as_bot(c.name, c.label), c.poses) << c.label << " " << c.name;
        // The same verdict seen through the allocator. The roster is empty, so a poser gets
        // exactly "Player" and the other names here stay something else.
        EXPECT_EQ(human(c.name, {}, {}, c.label) == "Player", c.poses) << c.label << " " << c.name;
    }
}

TEST(UniqueNames, DuplicatesGetSuffixes) {
    struct Case {
        std::string requested;
        Roster roster;
        std::string expected;
    };
    // The lowest free number from 2 up is used, and the name is cut to make room for it: 15
    // letters become 13 and "~2". Seven 2-byte letters with a suffix would need 16 bytes, so one
    // goes. "Player" as a replacement must be unique as well, hence "Player~2" for "Admin". A
    // bot's label is part of its skeleton, so "[BOT]Grunt" leaves "Grunt" free.
    const std::vector<Case> cases = {
        {"Bob", {{}}, "Bob"},
        {"Bob", {{"Bob"}}, "Bob~2"},
        {"Bob", {{"Bob", "Bob~2"}}, "Bob~3"},
        {"Bob", {{"Bob", "Bob~3"}}, "Bob~2"},  // a free suffix is reused
        {"B0b", {{"Bob"}}, "B0b~2"},
        {"bob", {{"BOB"}}, "bob~2"},
        {"Bob_Smith", {{"BobSmith"}}, "Bob_Smith~2"},
        {"modern", {{"modem"}}, "modern~2"},
        {"T\u03BFm", {{"Tom"}}, "T\u03BFm~2"},
        {"abcdefghijklmno", {{"abcdefghijklmno"}}, "abcdefghijklm~2"},
        {"abcdefghijklmno", {{"abcdefghijklmno", "abcdefghijklm~2"}}, "abcdefghijklm~3"},
        {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
         {{"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"}},
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9~2"},  // 12 bytes, no split letter
        {"", {{"Player"}}, "Player~2"},
        {"\u200B", {{"Player", "Player~2"}}, "Player~3"},
        {"Admin", {{"Player"}}, "Player~2"},
        {"Grunt", {{"[BOT]Grunt"}}, "Grunt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human(c.requested, c.roster), c.expected) << c.requested;
    }
}

TEST(UniqueNames, LookalikeOfAnAdministratorIsNeutral) {
    // Alice is both a current name and an administrator.
    Roster roster{{"Alice"}, {"Alice"}};
    // A suffix would not do here, as "A1ice~2" would still read like the administrator's name. The
    // exact name is treated no better than the lookalike.
    EXPECT_EQ(human("A1ice", roster), "Player");
    EXPECT_EQ(human("Alice", roster), "Player");
    // With the flag gone, the same request is an ordinary duplicate.
    roster.admins.clear();
    EXPECT_EQ(human("A1ice", roster), "A1ice~2");
}

TEST(UniqueNames, EverySuffixTaken) {
    // The set holds skeletons, not names, so each entry has to be folded the way the candidates
    // will be.
    std::set<std::string> used = {name_skeleton("x")};
    for (int n = 2; n <= 9999; ++n) used.insert(name_skeleton("x~" + std::to_string(n)));
    // With "~2" to "~9999" all taken, the name is given up for "P" and a number padded to 13
    // digits, 14 bytes in all. The set has 1 + 9998 = 9999 entries, which is the number seen here.
    EXPECT_EQ(_unique_with_suffix("", "x", used), "P0000000009999");
}

TEST(UniqueNames, NeverLongerThanTheWireLimit) {
    // A 12-byte head leaves room for "~2".."~99" only; a longer suffix is never used.
    const std::string head = "ABCDEFGHIJKL";
    std::set<std::string> used = {name_skeleton(head + "x")};
    // The head is kept whole and only the "x" may be cut. A suffix of one digit leaves room for
    // it, as 12 + 1 + 2 = 15.
    for (int n = 2; n <= 9; ++n) used.insert(name_skeleton(head + "x~" + std::to_string(n)));
    // From "~10" on the suffix takes 3 bytes, so the "x" is gone and the candidates are the bare
    // head and the suffix. "~100" would make 16 bytes.
    for (int n = 10; n <= 99; ++n) used.insert(name_skeleton(head + "~" + std::to_string(n)));
    const std::string name = _unique_with_suffix(head, "x", used);
    EXPECT_LE(name.size(), MAX_PLAYER_NAME_BYTES);
    // The set has 1 + 8 + 90 = 99 entries, and the fallback carries that number.
    EXPECT_EQ(name, "P0000000000099");
}

TEST(BotNames, LabelFirstNameGivesWay) {
    const std::vector<NameInUse> none;
    EXPECT_EQ(allocate_bot_display_name("Grunt", "[BOT]", none), "[BOT]Grunt");
    // The label takes 5 of the 15 bytes, which leaves 10 for the name.
    EXPECT_EQ(allocate_bot_display_name("Abcdefghijklmn", "[BOT]", none), "[BOT]Abcdefghij");
    const std::vector<NameInUse> first = {{"[BOT]Abcdefghij"}};
    // The suffix takes its 2 bytes from the name, not from the label: 5 + 8 + 2 = 15.
    EXPECT_EQ(allocate_bot_display_name("Abcdefghijklmn", "[BOT]", first), "[BOT]Abcdefgh~2");
    // Humans and bots share one domain.
    const std::vector<NameInUse> human_grunt = {{"Grunt"}};
    EXPECT_EQ(allocate_bot_display_name("Grunt", "", human_grunt), "Grunt~2");
    // A bot's name is not tested against the reserved names.
    EXPECT_EQ(allocate_bot_display_name("Admin", "[BOT]", none), "[BOT]Admin");
    // The label is cut to 12 bytes, never by the name or its suffix.
    EXPECT_EQ(allocate_bot_display_name("Zed", "ABCDEFGHIJKLMNOP", none), "ABCDEFGHIJKLZed");
    const std::vector<NameInUse> taken = {{"ABCDEFGHIJKLZed"}};
    // 12 bytes of label and 2 of suffix leave a single letter of the name. The cap on the label is
    // what keeps that room.
    EXPECT_EQ(allocate_bot_display_name("Zed", "ABCDEFGHIJKLMNOP", taken), "ABCDEFGHIJKLZ~2");
    // An empty base falls back to "Player" as it does for humans, so a bot is not shown as a bare
    // label.
    EXPECT_EQ(allocate_bot_display_name("", "[BOT]", none), "[BOT]Player");
}

TEST(BotNames, LookalikesOfCurrentNamesAreRefused) {
    struct Case {
        std::string base;
        std::string prefix;
        Roster roster;
        std::string expected;
    };
    // The label is part of what is compared. A human "Ace" does not block "[BOT]Ace", while
    // "[B0T]S_am" does block "[BOT]Sam", as its zero and underscore fold away. A taken suffix is
    // passed over even in another case: "grunt~2" makes the next bot "Grunt~3". A taken "~2" alone
    // does not keep the plain name from being used.
    const std::vector<Case> cases = {
        {"Grunt", "", {{"GRUNT"}}, "Grunt~2"},
        {"Grunt", "", {{"Grunt", "grunt~2"}}, "Grunt~3"},
        {"Grunt", "", {{"Grunt", "Grunt~3"}}, "Grunt~2"},
        {"Bob", "", {{"B0b"}}, "Bob~2"},
        {"Tom", "", {{"T\u03BFm"}}, "Tom~2"},
        {"modem", "", {{"modern"}}, "modem~2"},
        {"wolf", "", {{"vvolf"}}, "wolf~2"},
        {"Zed", "", {{"Z\u200Bed"}}, "Zed~2"},
        {"Sam", "[BOT]", {{"[B0T]S_am"}}, "[BOT]Sam~2"},
        {"Ace", "[BOT]", {{"Ace"}}, "[BOT]Ace"},
        {"Ace", "[BOT]", {{"Player", "[BOT]Ace~2"}}, "[BOT]Ace"},
        {"Abcdefghijklmn", "[BOT]", {{"[BOT]Abcdefghij", "[BOT]Abcdefgh~2"}}, "[BOT]Abcdefgh~3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bot(c.base, c.prefix, c.roster), c.expected) << c.prefix << c.base;
    }
}

}  // namespace
}  // namespace kelvarn::player_names

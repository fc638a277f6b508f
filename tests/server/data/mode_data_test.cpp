/*
 * Checks the table of game modes and the lookup that turns a typed code into one of its rows. all
 * gives the rows in table order, and get trims the code, folds its case, resolves aliases and then
 * returns a row. An unknown code yields the "nor" row instead of an error, so the tests compare
 * the returned code as well as the other fields.
 */
#include "server/data/mode_data.h"

#include <gtest/gtest.h>

namespace kelvarn::mode_data {
namespace {

TEST(ModeData, RowsInTableOrder) {
    const auto& rows = all();
    const std::vector<std::string> codes{"nor", "ctf", "cctf", "tdm", "dem", "mh", "oc",
                                         "dia", "tc",  "vip",  "zom", "tut", "ugc"};
    // The size is checked fatally first, because the loop below indexes the rows by the length of
    // the expected list.
    ASSERT_EQ(rows.size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(rows[i].code, codes[i]);
}

// The expected content of one table row, with plain strings for the text ids.
struct Row {
    const char* code;
    int mode_id;
    const char* title;
    const char* description;
    int score;
    double time;
    bool classic;
    bool mafia;
    std::vector<int> classes;
};

TEST(ModeData, EveryRowMatchesTheWireTable) {
    // The class list most modes share. Vectors compare in order, so moving a class within a row
    // fails the test even if the same classes are allowed.
    const std::vector<int> standard{0, 1, 12, 3, 16, 17};
    // "ctf" and "cctf" share mode id 8 and differ in the classic flag, so an id alone does not
    // identify a row. "ugc" has zero for both its score and its time limit.
    const std::vector<Row> expected{
        {"nor", 0, "TDM_TITLE", "", 10, 900.0, false, false, standard},
        {"ctf", 8, "CTF_TITLE", "CTF_DESCRIPTION", 5, 1800.0, false, false, standard},
        {"cctf", 8, "CLASSIC_CTF_TITLE", "CTF_DESCRIPTION", 5, 5400.0, true, false, {5}},
        {"tdm",
         6,
         "TDM_TITLE",
         "TDM_DESCRIPTION",
         200,
         900.0,
         false,
         false,
         {0, 1, 12, 3, 2, 16, 17}},
        {"dem", 1, "DEMOLITION_TITLE", "DEMOLITION_DESCRIPTION", 1, 900.0, false, false, standard},
        {"mh", 3, "MULTIHILL_TITLE", "MULTIHILL_DESCRIPTION", 100, 1500.0, false, false, standard},
        {"oc", 4, "OCCUPATION_MODE_TITLE", "OCCUPATION_MODE_DESCRIPTION", 30, 900.0, false, false,
         standard},
        {"dia", 5, "DIAMOND_MINE_TITLE", "DIAMOND_MINE_DESCRIPTION", 15, 900.0, false, false,
         standard},
        {"tc", 9, "TC_TITLE", "TC_DESCRIPTION", 5, 1500.0, false, true, {6, 7, 8, 9}},
        {"vip", 7, "VIP_MODE_TITLE", "VIP_MODE_DESCRIPTION", 3, 900.0, false, true, {6, 7, 8, 9}},
        {"zom",
         2,
         "ZOMBIE_MODE_TITLE",
         "ZOMBIE_MODE_DESCRIPTION",
         3,
         600.0,
         false,
         false,
         {0, 1, 12, 3, 2, 16, 17, 4}},
        {"tut", 10, "TUTORIAL_MODE_TITLE", "TUTORIAL_DESCRIPTION", 10, 900.0, false, false,
         standard},
        {"ugc", 12, "MAP_CREATOR", "UGC_DESCRIPTION", 0, 0.0, false, false, {13}},
    };
    for (const auto& want : expected) {
        // Adds the mode code to any failure below, which would otherwise show only the differing
        // field.
        SCOPED_TRACE(want.code);
        const auto& row = get(want.code);
        // get falls back to "nor", so a missing row would be compared with the wrong data; this
        // check reveals that first.
        EXPECT_EQ(row.code, want.code);
        EXPECT_EQ(row.mode_id, want.mode_id);
        EXPECT_EQ(row.title_string, want.title);
        EXPECT_EQ(row.description_string, want.description);
        EXPECT_EQ(row.default_score_limit, want.score);
        EXPECT_DOUBLE_EQ(row.default_time_limit, want.time);
        EXPECT_EQ(row.classic, want.classic);
        EXPECT_EQ(row.mafia, want.mafia);
        EXPECT_EQ(row.allowed_classes, want.classes);
    }
}

TEST(ModeData, InfographicIdsFollowTheCode) {
    EXPECT_EQ(get("ctf").infographic1, "CTF_INFOGRAPHIC_TEXT1");
    EXPECT_EQ(get("ctf").infographic3, "CTF_INFOGRAPHIC_TEXT3");
    // The id is built from the row's own code, so "cctf" has its own texts here although it shares
    // its description with "ctf".
    EXPECT_EQ(get("cctf").infographic2, "CCTF_INFOGRAPHIC_TEXT2");
}

TEST(ModeData, LookupTrimsFoldsCaseAndAliases) {
    // Aliases are matched after trimming and case folding, with either a hyphen or an underscore
    // where both are listed. "diamond mine" with a space is no alias and falls through to "nor",
    // as does an empty code.
    const std::vector<std::pair<std::string, std::string>> cases{
        {" CTF ", "ctf"},
        {"\tZom\n", "zom"},
        {"zombie", "zom"},
        {"classic-ctf", "cctf"},
        {"Classic_CTF", "cctf"},
        {"multihill", "mh"},
        {"Multi-Hill", "mh"},
        {"territory_control", "tc"},
        {"territory-control", "tc"},
        {"diamond", "dia"},
        {"diamond_mine", "dia"},
        {"demolition", "dem"},
        {"occupation", "oc"},
        {"tutorial", "tut"},
        {"arena", "nor"},
        {"", "nor"},
        {"xyz", "nor"},
        {"diamond mine", "nor"},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(get(code).code, want) << '"' << code << '"';
    EXPECT_EQ(get("classic-ctf").mode_id, 8);
    // "arena" gives the same row as an unknown code, so its id, title and empty description are
    // checked as well.
    EXPECT_EQ(get("arena").mode_id, 0);
    EXPECT_EQ(get("arena").title_string, "TDM_TITLE");
    EXPECT_TRUE(get("arena").description_string.empty());
}

}  // namespace
}  // namespace kelvarn::mode_data

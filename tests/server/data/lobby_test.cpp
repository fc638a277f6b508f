/*
 * Checks the fixed choices offered by the lobby: player counts, match lengths, and the list of
 * modes with their maps. The modes are read either by menu position through LOBBY_MODES or by code
 * through find_lobby_mode, which returns a pointer that is null for an unknown code.
 */
#include "server/data/lobby.h"

#include <gtest/gtest.h>

namespace kelvarn::lobby {
namespace {

TEST(LobbyOptions, PlayerCountsAndMatchLengths) {
    EXPECT_EQ(LOBBY_MAX_PLAYER_OPTIONS.front(), 2);
    EXPECT_EQ(LOBBY_MAX_PLAYER_OPTIONS.back(), 24);
    for (std::size_t i = 0; i < LOBBY_MAX_PLAYER_OPTIONS.size(); ++i) {
        // Each option follows from its index, so with 24 as the last one there must be twelve: 2 +
        // 2 × 11.
        EXPECT_EQ(LOBBY_MAX_PLAYER_OPTIONS[i], 2 + 2 * static_cast<int>(i));
    }
    for (int minutes : {5, 10, 55, 60, 90}) EXPECT_TRUE(is_lobby_match_length(minutes)) << minutes;
    // 65 and 75 are multiples of five but lie between 60 and 90, so being a multiple is not
    // enough.
    for (int minutes : {0, 4, 6, 65, 75, 120, -5}) {
        EXPECT_FALSE(is_lobby_match_length(minutes)) << minutes;
    }
    // This compiles only while is_lobby_match_length can be evaluated at compile time.
    static_assert(is_lobby_match_length(90) && !is_lobby_match_length(61));
}

TEST(LobbyModes, MenuOrderTitlesAndLengths) {
    const auto& modes = LOBBY_MODES();
    ASSERT_EQ(modes.size(), 10u);
    const std::vector<std::string> codes{"tdm", "ctf", "cctf", "zom", "vip",
                                         "mh",  "tc",  "dia",  "dem", "oc"};
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(modes[i].code, codes[i]);
    EXPECT_EQ(modes[0].title, "Team Deathmatch");
    EXPECT_EQ(modes[2].title, "Classic CTF");
    // Defaults are in seconds while lobby lengths are in minutes: 5400 is the 90 minute choice and
    // 600 the 10 minute one.
    EXPECT_DOUBLE_EQ(modes[2].default_seconds, 5400.0);
    EXPECT_DOUBLE_EQ(modes[3].default_seconds, 600.0);
    EXPECT_TRUE(modes[2].classic);
    EXPECT_EQ(modes[2].recommended_players, std::vector<int>{32});
    EXPECT_TRUE(find_lobby_mode("vip")->mafia);
    EXPECT_TRUE(find_lobby_mode("tc")->mafia);
    EXPECT_FALSE(find_lobby_mode("tdm")->mafia);
    // The mode table has a row for this code, but the lobby does not offer it.
    EXPECT_EQ(find_lobby_mode("nor"), nullptr);
}

TEST(LobbyModes, MapListsKeepTheStandardOrder) {
    const auto& tdm = find_lobby_mode("tdm")->maps;
    ASSERT_EQ(tdm.size(), 16u);
    EXPECT_EQ(tdm.front(), "AncientEgypt");
    EXPECT_EQ(tdm[4], "CastleWars");  // BranCastle left out
    EXPECT_EQ(tdm.back(), "TokyoNeon");

    const std::vector<std::string> oc{"AncientEgypt", "ArcticBase", "Atlantis",    "BlockNess",
                                      "DragonIsland", "Frontier",   "GreatWall",   "Invasion",
                                      "London",       "LunarBase",  "DarudOduvov", "SpookyMansion",
                                      "TheColosseum"};
    EXPECT_EQ(find_lobby_mode("oc")->maps, oc);
    const auto& mh = find_lobby_mode("mh")->maps;
    EXPECT_EQ(mh.size(), 15u);
    EXPECT_EQ(mh[1], "Atlantis");
    EXPECT_EQ(find_lobby_mode("dem")->maps.size(), 8u);
    EXPECT_EQ(find_lobby_mode("dem")->recommended_players, std::vector<int>{16});
    // The list is compared as it stands, so the repeated 24 has to be kept.
    EXPECT_EQ(find_lobby_mode("dia")->recommended_players, (std::vector<int>{16, 20, 24, 24}));
}

}  // namespace
}  // namespace kelvarn::lobby

/*
 * Checks the catalogue lookups: mode names and player counts, titles derived from map file names,
 * and map pools read from a folder. The pool test fills one temporary folder step by step, so each
 * expectation depends on the files written before it.
 */
#include "desktop/logic/catalogue.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

TEST(Catalogue, ModesAndTitles) {
    const auto choices = mode_choices();
    ASSERT_EQ(choices.size(), 10u);
    EXPECT_EQ(choices.front().code, "tdm");
    EXPECT_EQ(choices.back().code, "oc");
    EXPECT_EQ(mode_title("CTF"), "Capture the Flag");
    EXPECT_EQ(mode_title("ugc"), "UGC");
    EXPECT_EQ(mode_title("arena"), "Arena");
    EXPECT_EQ(player_count_options(),
              (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 32}));
}

TEST(Catalogue, MapTitles) {
    struct Case {
        const char* name;
        const char* title;
    };
    // A word starts where a lower-case letter meets a capital or digit, and a run of capitals
    // gives its last letter to the next word: HTMLPage becomes HTML Page. WW1 stays whole, as no
    // lower-case letter comes before the digit.
    for (const Case& c : {Case{"ToTheBridge", "To The Bridge"}, Case{"WW1", "WW1"},
                          Case{"a1", "a 1"}, Case{"", ""}, Case{"Workshop_123", "Workshop 123"},
                          Case{"HTMLPage", "HTML Page"}, Case{"___", "___"}}) {
        EXPECT_EQ(map_title(c.name), c.title) << c.name;
    }
}

TEST(Catalogue, InstalledMapsPoolsAndCustomMaps) {
    test::TempDir maps;
    maps.write("darudoduvov.vxl", "x");
    maps.write("Zeta.vxl", "x");
    maps.write("alpha.vxl", "x");
    maps.write("notes.txt", "x");
    // A directory must not count as a map, even with the right suffix. The expected order ignores
    // case; byte order would put Zeta first.
    std::filesystem::create_directory(maps / "folder.vxl");
    EXPECT_EQ(available_maps(maps.path()),
              (std::vector<std::string>{"alpha", "darudoduvov", "Zeta"}));
    EXPECT_TRUE(available_maps(maps / "missing").empty());

    // No retail catalogue: the preset gives the pool, spelled as installed.
    EXPECT_EQ(mode_pool(maps.path(), "tdm"), (std::vector<std::string>{"darudoduvov"}));

    maps.write("Zeta.ugc", R"({"tags": ["map", "TDM"]})");
    maps.write("darudoduvov.ugc", R"({"tags": ["tdm"]})");
    // No orphan.vxl exists, so this tag file must add nothing to the pool.
    maps.write("orphan.ugc", R"({"tags": ["tdm"]})");
    EXPECT_EQ(custom_maps_for_mode(maps.path(), "TDM"),
              (std::vector<std::string>{"darudoduvov", "Zeta"}));
    EXPECT_EQ(mode_pool(maps.path(), "tdm"), (std::vector<std::string>{"darudoduvov", "Zeta"}));
}

}  // namespace
}  // namespace kelvarn::desktop

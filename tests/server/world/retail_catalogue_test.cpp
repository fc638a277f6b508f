/*
 * Checks the retail catalogue readers against JSON written into a temporary directory: the map
 * table and its cache, the map pool of a mode, the spelling of mode codes, and the metadata loader
 * that takes some fields from the catalogue. The tests that need a catalogue write the file before
 * the first lookup, since the readers get no more than the directory or map path. Log captures are
 * opened before the calls whose warnings, or silence, are checked.
 */
#include "server/world/retail_catalogue.h"

#include <gtest/gtest.h>

#include "server/world/map_metadata.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::world {
namespace {

// The map "Broken" is a number and not an object, so four of the five entries are expected in the
// table. The "tdm" playlist names London in three spellings plus an unreleased map and one without
// an entry, so that one pool lookup meets all those cases.
const char* CATALOGUE = R"({
  "maps": {
    "London": {"valid_modes": ["ctf", "tdm"], "invalid_modes": ["zom"], "max_players": "24",
               "release": true, "playlist_modes": ["ctf"]},
    "Classic": {"release": true, "classic": true},
    "Mafia": {"release": true, "mafia": true},
    "Hidden": {"release": false},
    "Broken": 5
  },
  "playlists": {
    "classic": {"maps": ["Classic", "London"], "classic": true},
    "vip": {"maps": ["Mafia", "London"]},
    "tdm": {"maps": ["Mafia", "london", "LONDON", "Hidden", "Nowhere", "London"]},
    "zombie": {"maps": ["London", "Mafia"], "modes": ["zom"]}
  }
})";

TEST(RetailCatalogue, NoFileMeansNothing) {
    test::TempDir dir;
    test::LogCapture logs;
    EXPECT_TRUE(retail_map_catalogue(dir.path())->empty());
    EXPECT_TRUE(retail_mode_pool(dir.path(), "tdm").empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(RetailCatalogue, MapTableIsCaseFoldedAndCached) {
    test::TempDir dir;
    dir.write("retail_map_info.json", CATALOGUE);
    const auto first = retail_map_catalogue(dir.path());
    EXPECT_EQ(first->size(), 4u);
    EXPECT_TRUE(first->contains("london"));
    // Comparing the pointers shows that the second call hands back the same table, not an equal
    // one parsed again.
    EXPECT_EQ(retail_map_catalogue(dir.path()).get(), first.get());
}

TEST(RetailCatalogue, MalformedFileWarnsOncePerChange) {
    test::TempDir dir;
    const auto path = dir.write("retail_map_info.json", "{not json");
    // The bad file is dated an hour back so that the rewrite below surely has a different
    // modification time, even where file times are coarse.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    {
        test::LogCapture logs;
        EXPECT_TRUE(retail_map_catalogue(dir.path())->empty());
        EXPECT_TRUE(retail_map_catalogue(dir.path())->empty());
        // Both reads above fall inside this capture, so a count of one means the second read
        // stayed silent while the file was unchanged.
        EXPECT_EQ(logs.count("Ignoring unreadable retail map catalogue " + path.string()), 1u);
    }
    dir.write("retail_map_info.json", CATALOGUE);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
    EXPECT_EQ(retail_map_catalogue(dir.path())->size(), 4u);
}

TEST(RetailCatalogue, ModePools) {
    test::TempDir dir;
    dir.write("retail_map_info.json", CATALOGUE);
    EXPECT_EQ(retail_mode_pool(dir.path(), "classic_ctf"), (std::vector<std::string>{"Classic"}));
    EXPECT_EQ(retail_mode_pool(dir.path(), "vip"), (std::vector<std::string>{"Mafia"}));
    // Six playlist entries shrink to one: Mafia is a mafia map, Hidden is not released, Nowhere is
    // not in the table, and the three spellings of London count as one map.
    EXPECT_EQ(retail_mode_pool(dir.path(), "tdm"), (std::vector<std::string>{"London"}));
    EXPECT_TRUE(retail_mode_pool(dir.path(), "zombie").empty());
    EXPECT_TRUE(retail_mode_pool(dir.path(), "arena").empty());
    // London lists ctf as valid, but there is no playlist called "ctf", so the pool stays empty.
    EXPECT_TRUE(retail_mode_pool(dir.path(), "ctf").empty());
}

TEST(RetailCatalogue, CanonicalModeCodes) {
    EXPECT_EQ(canonical_mode_code("Occupation"), "oc");
    // A name without a known code is still trimmed and lowercased.
    EXPECT_EQ(canonical_mode_code(" MyMode "), "mymode");
    EXPECT_EQ(canonical_mode_code("nor"), "nor");
    EXPECT_EQ(canonical_mode_code(""), "");
    EXPECT_EQ(canonical_mode_code("classic-ctf"), "cctf");
    EXPECT_EQ(canonical_mode_code("ZOMBIE"), "zom");
}

TEST(RetailCatalogue, MetadataFieldsAndInvalidModeWarning) {
    test::TempDir dir;
    dir.write("retail_map_info.json", CATALOGUE);
    // The lowercase file name must still find the catalogue key "London".
    const auto vxl = dir.write("london.vxl", "x");
    test::LogCapture logs;
    const auto md = load_map_metadata(vxl, "zombie");
    EXPECT_EQ(md.retail_modes, (std::vector<std::string>{"ctf", "tdm"}));
    EXPECT_EQ(md.retail_playlist_modes, (std::vector<std::string>{"ctf"}));
    // The catalogue holds this number as the string "24".
    EXPECT_EQ(md.retail_max_players, 24);
    EXPECT_TRUE(
        logs.contains("Retail catalogue lists london as invalid for mode zom (valid: ctf,tdm)"));
    test::LogCapture quiet;
    load_map_metadata(vxl, "tdm");
    EXPECT_FALSE(quiet.contains("Retail catalogue lists"));
}

// Files that nest without end are refused: reading one crashed every
// start (printing and copying a value recurse once per level).
TEST(RetailCatalogue, DeepFilesAreIgnoredWithAWarning) {
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    test::TempDir dir;
    const auto map = dir.write("London.vxl", "x");
    dir.write("retail_map_info.json",
              R"({"maps": {"London": {"valid_modes": ["tdm", )" + deep + "]}}}");
    // The valid fog_color stands before the deep value, so the check below shows that the whole
    // file is refused, including the part that comes first.
    dir.write("London.json", R"({"fog_color": [1, 2, 3], "x": )" + deep + "}");
    test::LogCapture logs;
    const auto md = load_map_metadata(map, "tdm");
    EXPECT_TRUE(md.retail_modes.empty());
    EXPECT_NE(md.fog_color, (Rgb{1, 2, 3}));
    EXPECT_TRUE(logs.contains("Ignoring unreadable retail map catalogue"));
    EXPECT_TRUE(logs.contains("Ignoring invalid map metadata " + (dir / "London.json").string()));
}

}  // namespace
}  // namespace kelvarn::world

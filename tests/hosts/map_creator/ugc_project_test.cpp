/*
 * Exercises a UGC map project as a value in memory and as a JSON sidecar on disk. The model tests
 * build a project from a valid set of fields, spoil or edit one thing at a time, and check the
 * normalised values, the placement list or the ValueError. The sidecar tests go through real files
 * in a temporary directory, either saving and loading back or loading hand-written JSON. Bad input
 * is expected to throw, while a placement or removal that merely cannot happen returns an empty
 * result.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hosts/map_creator/ugc_project.h"
#include "server/base/bounded_json.h"
#include "shared/errors.h"
#include "support/fifo_guard.h"
#include "support/temp_dir.h"

namespace kelvarn::ugc {
namespace {
namespace fs = std::filesystem;

// A valid baseline: a test that expects a throw changes one field, so the refusal can only come
// from that field.
UGCProjectFields fields(std::string target = "tdm") {
    UGCProjectFields f;
    f.title = "Castle";
    f.description = "d";
    f.author = "a";
    f.baseplate = "grassland";
    f.target_mode = std::move(target);
    return f;
}

// Binary mode keeps the bytes as saved, which the trailing newline and UTF-8 checks rely on. A
// file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(UGCProjectSlug, NamesBecomePortableBaseNames) {
    EXPECT_EQ(project_slug("  My Map!  "), "My_Map");
    // A run of unusable characters, dots included, becomes one underscore.
    EXPECT_EQ(project_slug("a//b..c"), "a_b_c");
    EXPECT_EQ(project_slug(std::string(100, 'x')), std::string(64, 'x'));
    // Nothing usable is left after trimming, so there is no name to return and the call throws.
    EXPECT_THROW(project_slug("---"), ValueError);
    EXPECT_THROW(project_slug("   "), ValueError);
}

TEST(UGCProjectModel, ConstructionNormalisesTerrainModeAndTexts) {
    auto f = fields("Zombie");
    f.baseplate = "GRASSLANDBASEPLATE.vxl";
    // The explicit length is needed: built from the bare literal, the string would end at the NUL
    // and be empty, and the blank-but-not-empty case would go untested.
    f.title = std::string("\0  ", 3);
    // Surplus colours are cut to 32, not refused.
    f.ground_colors = std::vector<std::array<int, 4>>(40, {1, 2, 3, 4});
    UGCProject project(f);
    EXPECT_EQ(project.baseplate, "GrasslandBaseplate");
    EXPECT_EQ(project.target_mode, "zom");
    EXPECT_EQ(project.title, "Untitled UGC");
    EXPECT_EQ(project.ground_colors.size(), 32u);
    auto bad = fields();
    bad.prefab_set = 6;
    EXPECT_THROW(UGCProject{bad}, ValueError);
    bad = fields("ugc");
    EXPECT_THROW(UGCProject{bad}, ValueError);
}

TEST(UGCProjectModel, PlacementRangesAndDuplicates) {
    UGCProject project(fields());
    // Each of these calls has one argument out of range and zeros elsewhere, so each throw belongs
    // to one limit.
    EXPECT_THROW(project.place_placement(512, 0, 0, 0), ValueError);
    EXPECT_THROW(project.place_placement(0, 0, 256, 0), ValueError);
    EXPECT_THROW(project.place_placement(0, 0, 0, 19), ValueError);
    // An item may be given by name; this one resolves to id 7 and takes the project's target mode.
    ASSERT_TRUE(project.place_placement(1, 2, 3, "ugc_spawnblue_small"));
    EXPECT_EQ(project.placements.back().mode, "tdm");
    EXPECT_EQ(project.placements.back().item_id, 7);
    // Name and id mean the same item, so this is a duplicate in the same cell: an empty result,
    // not an exception.
    EXPECT_FALSE(project.place_placement(1, 2, 3, 7));
    // Some items carry their own mode whatever the target is: 3 gives oc and 0 gives nor, though
    // the project is tdm.
    EXPECT_EQ(project.place_placement(1, 2, 4, 3)->mode, "oc");
    EXPECT_EQ(project.place_placement(1, 2, 5, 0)->mode, "nor");
}

TEST(UGCProjectModel, FullProjectRefusesQuietly) {
    UGCProject project(fields());
    // Fills the list directly with distinct cells, the last being x 511, y 15. The cell at y 100
    // below is therefore free, and only the full list can explain the refusal.
    for (int i = 0; i < 8192; ++i) project.placements.emplace_back(i % 512, i / 512, 0, 0);
    EXPECT_FALSE(project.place_placement(0, 100, 0, 1));
}

TEST(UGCProjectModel, RemovalPrefersModeThenItemThenDistanceThenNewest) {
    UGCProject project(fields());
    project.placements = {UGCPlacement(10, 10, 10, 0), UGCPlacement(10, 10, 11, 1)};
    // Item match ranks before distance.
    EXPECT_EQ(project.remove(10, 10, 10, nlohmann::json(1))->position(),
              (std::array<int, 3>{10, 10, 11}));
    // The ctf entry is an exact hit and the tdm one is a cell away, yet the project's own mode
    // wins.
    project.placements = {UGCPlacement(5, 5, 5, 7, "ctf"), UGCPlacement(5, 5, 6, 7, "tdm")};
    EXPECT_EQ(project.remove(5, 5, 5)->mode, "tdm");
    // Removal has a limited reach: with one entry left, a distant point removes nothing.
    EXPECT_FALSE(project.remove(100, 100, 100));
    EXPECT_EQ(project.placements.size(), 1u);
}

TEST(UGCProjectModel, TagsNameExactlyThePublishableModes) {
    UGCProject project(fields());
    project.place_placement(1, 1, 1, 7);
    project.place_placement(2, 2, 2, 4);
    // The id doubles as y, so every crate gets a cell of its own and none is dropped as a
    // duplicate.
    for (int crate : {0, 1, 2}) {
        project.place_placement(3, crate, 3, crate);
        project.place_placement(4, crate, 4, crate);
    }
    EXPECT_EQ(project.refresh_tags(), (std::vector<std::string>{"map", "tdm"}));
    // Entries marked nor count towards several modes, so the same items now satisfy vip and zom as
    // well. Tags are worked out afresh from the placements on each call.
    for (auto& p : project.placements) p.mode = "nor";
    EXPECT_EQ(project.refresh_tags(), (std::vector<std::string>{"map", "tdm", "vip", "zom"}));
    const auto rows = project.validation().objectives;
    // Eight placements give five rows, so rows are not one per placement.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].objective_id, "UGC_OBJECTIVE_TEAM1_SPAWN_POINTS");
    EXPECT_EQ(rows[2].objective_id, "UGC_OBJECTIVE_AMMOCRATE_SPAWNS");
}

TEST(UGCProjectSidecar, SavesInFixedOrderAndLoadsBack) {
    test::TempDir dir;
    auto f = fields();
    f.title = "Ünïcode";
    f.vrn_ugc_handle = NO_PUBLISHED_FILE;
    f.prefab_set = 0;
    UGCProject project(f);
    project.place_placement(7, 8, 9, 0);
    // The sub directory does not exist yet; save has to create it.
    const fs::path path = dir / "sub" / "Castle.ugc";
    project.save(path);
    EXPECT_FALSE(fs::exists(dir / "sub" / "Castle.ugc.tmp"));
    const std::string text = read(path);
    EXPECT_EQ(text.back(), '\n');
    // Searched in the raw text because parsing would hide whether the letters were written as
    // UTF-8 or as escapes.
    EXPECT_NE(text.find("\"Ünïcode\""), std::string::npos);
    // The ordered variant keeps the file's key order; plain nlohmann::json sorts keys and would
    // make the check below meaningless.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "use_overhead_image", "description", "title", "ugc_entities",
                        "ground_colors", "skybox_name", "vrn_ugc_handle", "author", "baseplate",
                        "modified_since_publish", "tags", "ugc_target_mode", "prefab_set"}));
    const UGCProject loaded = UGCProject::load(path);
    EXPECT_EQ(loaded.vrn_ugc_handle, NO_PUBLISHED_FILE);
    EXPECT_EQ(loaded.placements, project.placements);
    EXPECT_EQ(loaded.prefab_set, 0);
    EXPECT_EQ(loaded.title, "Ünïcode");
}

TEST(UGCProjectSidecar, LoadRules) {
    test::TempDir dir;
    struct Case {
        std::string json;
        std::string mode;  // empty: the load fails
    };
    // The mode comes from ugc_target_mode first, then from a mode among the tags in any letter
    // case, then defaults to tdm. Wrong shapes fail the whole load, but a fractional coordinate or
    // an upper-case item name does not.
    const std::vector<Case> cases = {
        {R"({"tags": ["map", "CTF"]})", "ctf"},
        {R"({})", "tdm"},
        {R"({"ugc_target_mode": "dia", "tags": ["ctf"]})", "dia"},
        {R"([])", ""},
        {R"({"ugc_entities": {}})", ""},
        {R"({"ugc_entities": [{"position": [1, 2]}]})", ""},
        {R"({"ground_colors": [[1, 2, 3]]})", ""},
        {R"({"ugc_entities": [{"position": [1.9, 2, 3], "item": "UGC_AMMO_DROP"}]})", "tdm"},
        {"{not json", ""},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.write("case.ugc", c.json);
        if (c.mode.empty()) {
            EXPECT_THROW(UGCProject::load(path), ValueError) << c.json;
        } else {
            EXPECT_EQ(UGCProject::load(path).target_mode, c.mode) << c.json;
        }
    }
    // Channels wrap to a byte instead of being refused: 300 - 256 = 44, and -1 becomes 255.
    const fs::path colour = dir.write("c.ugc", R"({"ground_colors": [[300, -1, 0, 255]]})");
    EXPECT_EQ(UGCProject::load(colour).ground_colors.front(),
              (std::array<int, 4>{44, 255, 0, 255}));
    // Without a title in the JSON, the file's base name is used.
    EXPECT_EQ(UGCProject::load(colour).title, "c");
}

TEST(UGCProjectSidecar, TheEntityLimitCountsBeforeDuplicatesGo) {
    test::TempDir dir;
    nlohmann::json doc;
    doc["ugc_entities"] = nlohmann::json::array();
    // All 8193 entries are identical and would shrink to one, so the refusal shows that the raw
    // count is what is checked.
    for (int i = 0; i < 8193; ++i) {
        doc["ugc_entities"].push_back({{"position", {1, 1, 1}}, {"item", "ugc_ammo_drop"}});
    }
    const fs::path path = dir.write("big.ugc", doc.dump());
    try {
        UGCProject::load(path);
        FAIL() << "loaded";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "UGC project exceeds 8192 entities");
    }
}

// A sidecar that is a FIFO is refused at once, not waited on for a writer; one nested past the
// reader's depth is refused before anything copies it, though a key it does not know would
// otherwise be passed over.
TEST(UGCProjectSidecar, AFifoAndADocumentNestedPastTheBoundAreRefused) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.ugc";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto outcome = [](const fs::path& path) {
        return test::outcome_unless_blocked(
            [&]() -> std::string {
                // Success and refusal both become a string, so one comparison covers the result
                // and the exact message.
                try {
                    return "loaded " + UGCProject::load(path).title;
                } catch (const ValueError& refusal) {
                    return refusal.what();
                }
            },
            path);
    };
    EXPECT_EQ(outcome(fifo), "cannot read UGC sidecar " + fifo.string() + ": not a regular file");

    const auto nested = [](std::size_t depth) {
        return R"({"title": "Deep", "extra": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    // The root object is one level; the arrays under it make up the rest.
    EXPECT_EQ(outcome(dir.write("fits.ugc", nested(MAX_JSON_DEPTH - 1))), "loaded Deep");
    // With the root object this is two levels past the bound.
    const fs::path deep = dir.write("deep.ugc", nested(MAX_JSON_DEPTH + 1));
    EXPECT_EQ(outcome(deep),
              "UGC sidecar is not valid JSON (or nests deeper than 64 levels): " + deep.string());
}

}  // namespace
}  // namespace kelvarn::ugc

/*
 * Exercises load_map_metadata by writing small sidecar files beside a stub map in a temporary
 * directory and comparing the merged result with expected values. Sidecars are merged key by key,
 * then gaps are filled from the map's stem, the chosen sky and general defaults, so many
 * expectations concern values that no file contains. Rejected input is checked twice: by the value
 * that takes its place and, in several tests, by the captured log text. The value normalisers are
 * also called directly, without files, for their edge cases.
 */
#include "server/world/map_metadata.h"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvarn::world {
namespace {

// GoogleTest builds a new fixture for each test, so sidecars never carry over between tests.
// Within one test they accumulate, which several cases use by adding or removing a file between
// two loads.
class MapMetadataTest : public ::testing::Test {
  protected:
    // The map body is the single byte "x", so these results cannot depend on voxel data, only on
    // the path and the sidecars.
    std::filesystem::path map(const std::string& stem) { return dir.write(stem + ".vxl", "x"); }
    void sidecar(const std::string& name, const std::string& text) { dir.write(name, text); }
    test::TempDir dir;
};

TEST_F(MapMetadataTest, EarlierFilesWinKeyByKey) {
    const auto vxl = map("Hill");
    sidecar("Hill.json", R"({"fog_color": [10, 20, 30], "unknown_key": 1})");
    // The .txt loses fog_color to the .json but still supplies the sky, because precedence is
    // decided per key and not per file. skybox_texture is accepted as another spelling of
    // skybox_name.
    sidecar("Hill.txt", "fog_color = (1, 2, 3)\nskybox_texture = 'WW1.txt'\n");
    const auto md = load_map_metadata(vxl, "tdm");
    EXPECT_EQ(md.fog_color, (Rgb{10, 20, 30}));
    EXPECT_EQ(md.skybox_name, "WW1.txt");
    // With several contributors, source names the first one.
    EXPECT_EQ(md.source, dir / "Hill.json");
    // The full-name form comes last.
    sidecar("Hill.vxl.json", R"({"gravity": 0.5, "fog_color": [9, 9, 9]})");
    const auto md2 = load_map_metadata(vxl, "tdm");
    EXPECT_EQ(md2.fog_color, (Rgb{10, 20, 30}));
    EXPECT_DOUBLE_EQ(md2.gravity, 0.5);
}

TEST_F(MapMetadataTest, MapCreatorSkyOverridesBaseplateFog) {
    const auto vxl = map("Project");
    sidecar("Project.ugc", R"({"skybox_name": "Tokyo.txt"})");
    sidecar("Project.txt", "fog_color = (1, 2, 3)");
    // Black is the fog that belongs to Tokyo.txt. A sky chosen in a .ugc file replaces even the
    // fog written out in the .txt.
    EXPECT_EQ(load_map_metadata(vxl, "ugc").fog_color, (Rgb{0, 0, 0}));
    // Without the .ugc origin the pinned fog stays.
    std::filesystem::remove(dir / "Project.ugc");
    sidecar("Project.json", R"({"skybox_name": "Tokyo.txt"})");
    EXPECT_EQ(load_map_metadata(vxl, "ugc").fog_color, (Rgb{1, 2, 3}));
}

TEST_F(MapMetadataTest, UnsafeSkyboxIsRefusedAndLogged) {
    // One name per rule: a parent path, a drive colon, a wrong extension, and a leading dot behind
    // a space. The log quotes the raw text, space included.
    for (const std::string raw : {"../x.txt", "C:Sky.txt", "sky.png", " .hidden.txt"}) {
        const auto vxl = map("London");
        sidecar("London.json", nlohmann::json{{"skybox_name", raw}}.dump());
        test::LogCapture logs;
        const auto md = load_map_metadata(vxl, "ctf");
        // A refused name counts as absent, so the sky is inferred from the stem London.
        EXPECT_EQ(md.skybox_name, "London.txt") << raw;
        EXPECT_TRUE(logs.contains("Ignoring unsafe skybox name '" + raw + "' in " +
                                  (dir / "London.json").string()))
            << raw;
    }
}

TEST_F(MapMetadataTest, SkyboxFromStemAndStockTable) {
    auto md = load_map_metadata(map("Tokyo"), "tdm");
    EXPECT_EQ(md.skybox_name, "Tokyo.txt");
    EXPECT_EQ(md.fog_color, (Rgb{0, 0, 0}));
    EXPECT_FALSE(md.official_map);
    // Stem matching is case-sensitive: "tokyo" finds no sky where "Tokyo" does.
    EXPECT_FALSE(load_map_metadata(map("tokyo"), "tdm").skybox_name.has_value());
    md = load_map_metadata(map("TokyoNeon"), "tdm");
    // The official flag comes from the stock table. Plain "Tokyo" matches a sky name and still is
    // not official.
    EXPECT_TRUE(md.official_map);
    EXPECT_EQ(md.skybox_name, "Tokyo.txt");
    EXPECT_EQ(md.fallback_spawn_regions.at(TEAM1), (Rect{320, 128, 448, 384}));
    EXPECT_EQ(md.ambient_sounds.at(0).name, "amb_city");
}

TEST_F(MapMetadataTest, GravityRules) {
    struct Case {
        std::string stem, text;
        double expected;
    };
    // Accepted values snap to the nearest 1/64: 0.3 * 64 = 19.2, giving 19/64 = 0.296875.
    // Out-of-range values are not clamped, so 9 and 0 both become 1.0 while 8 is kept. The stem
    // lunarbase has its own default, used when no gravity key is present.
    const std::vector<Case> cases{
        {"g1", "gravity = 0.5", 0.5},
        {"g2", "gravity = 9", 1.0},
        {"g3", "gravity = 0.3", 0.296875},
        {"lunarbase", "name = 'x'", 0.40625},
        {"LunarBase", "gravity = 'abc'", 1.0},
        {"g4", "gravity = '2'", 2.0},
        {"g5", "gravity = 0", 1.0},
        {"g6", "gravity = 8", 8.0},
    };
    for (const auto& c : cases) {
        sidecar(c.stem + ".txt", c.text);
        EXPECT_DOUBLE_EQ(load_map_metadata(map(c.stem), "tdm").gravity, c.expected) << c.text;
    }
    EXPECT_DOUBLE_EQ(canonical_gravity(nlohmann::json(std::nan(""))), 1.0);
    // The caller's fallback is snapped too: 0.4 * 64 = 25.6, giving 26/64 = 0.40625.
    EXPECT_DOUBLE_EQ(canonical_gravity(nlohmann::json(nullptr), 0.4), 0.40625);
}

TEST_F(MapMetadataTest, LegacyAmbientRows) {
    // Rows hold name, points, volume and an optional attenuation. Two of the five survive: the
    // others have an unknown name, a volume of 5.0 and a volume that is not a number. A bad row
    // drops only itself.
    sidecar("Amb.txt",
            "ambient_sounds = [('em_river', [(100, 200, 236-3), (1.5, 2.5, 3.5)], 0.5),\n"
            "                  ('amb_moon', [], 2.0, 3.0),\n"
            "                  ('../evil', [], 1.0),\n"
            "                  ('amb_city', [], 5.0),\n"
            "                  ('amb_city', [], 'loud')]");
    test::LogCapture logs;
    const auto md = load_map_metadata(map("Amb"), "tdm");
    ASSERT_EQ(md.ambient_sounds.size(), 2u);
    const auto& river = md.ambient_sounds[0];
    EXPECT_EQ(river.name, "em_river");
    // The text parser evaluates 236-3 to 233. Halves round to the even neighbour, so (1.5, 2.5,
    // 3.5) becomes (2, 2, 4).
    EXPECT_EQ(river.points, (std::vector<Point3i>{{100, 200, 233}, {2, 2, 4}}));
    EXPECT_DOUBLE_EQ(river.volume, 0.5);
    EXPECT_DOUBLE_EQ(river.attenuation, 1.0);
    EXPECT_DOUBLE_EQ(md.ambient_sounds[1].attenuation, 3.0);
    EXPECT_TRUE(logs.contains("Ignoring unknown/unsafe ambient resource '../evil'"));
}

TEST_F(MapMetadataTest, AmbientFallbackBeds) {
    // Its only row is refused, which leaves the list empty and lets the stem pick the bed.
    sidecar("Trenches.txt", "ambient_sounds = [('nope', [])]");
    EXPECT_EQ(load_map_metadata(map("Trenches"), "tdm").ambient_sounds.at(0).name,
              "amb_ww_lighter");
    sidecar("Sky.txt", "skybox = 'Frontier.txt'");
    const auto md = load_map_metadata(map("Sky"), "tdm");
    ASSERT_EQ(md.ambient_sounds.size(), 1u);
    EXPECT_EQ(md.ambient_sounds[0].name, "amb_western");
    EXPECT_TRUE(md.ambient_sounds[0].points.empty());
    // An inferred bed has attenuation 0.0, unlike a written row, whose omitted attenuation becomes
    // 1.0.
    EXPECT_DOUBLE_EQ(md.ambient_sounds[0].attenuation, 0.0);
    EXPECT_EQ(load_map_metadata(map("Plain"), "tdm").ambient_sounds.at(0).name, "amb_rural");
}

TEST_F(MapMetadataTest, LegacyTextAssignmentsAndSyntaxErrors) {
    // A call on the right-hand side yields no value for that key alone; the fog line between the
    // two calls still counts.
    sidecar("Call.txt", "import_me = __import__('os')\nfog_color = (4, 5, 6)\ngravity = f(2)\n");
    auto md = load_map_metadata(map("Call"), "tdm");
    EXPECT_EQ(md.fog_color, (Rgb{4, 5, 6}));
    EXPECT_DOUBLE_EQ(md.gravity, 1.0);

    // A syntax error discards the whole file, including the valid fog line before it.
    sidecar("Broken.txt", "fog_color = (4, 5, 6)\ngravity = (1, \n");
    test::LogCapture logs;
    md = load_map_metadata(map("Broken"), "tdm");
    EXPECT_FALSE(md.fog_color.has_value());
    EXPECT_FALSE(md.source.has_value());
    EXPECT_TRUE(logs.contains("Ignoring invalid map metadata " + (dir / "Broken.txt").string()));
}

TEST_F(MapMetadataTest, InvalidAndUnreadableSidecarsContributeNothing) {
    // Well-formed JSON whose top level is not an object is still invalid metadata.
    sidecar("Arr.json", "[1, 2]");
    sidecar("Arr.txt", "just words here");
    // A .ugc file may hold text assignments as well as JSON.
    sidecar("Arr.ugc", "fog_color = (1, 1, 1)\n# only comments otherwise");
    sidecar("Arr.vxl.json", std::string("{\"fog_color\": \"\xff\"}"));
    test::LogCapture logs;
    const auto md = load_map_metadata(map("Arr"), "tdm");
    EXPECT_EQ(md.source, dir / "Arr.ugc");
    EXPECT_EQ(md.fog_color, (Rgb{1, 1, 1}));
    EXPECT_TRUE(logs.contains("Ignoring invalid map metadata " + (dir / "Arr.json").string()));
    EXPECT_TRUE(logs.contains("Ignoring invalid map metadata " + (dir / "Arr.txt").string()));
    EXPECT_TRUE(logs.contains("Ignoring unreadable map metadata " +
                              (dir / "Arr.vxl.json").string() + ": invalid UTF-8"));
}

TEST_F(MapMetadataTest, OversizedSidecarIsNotRead) {
    // The padding alone reaches MAX_SIDECAR_BYTES, so the whole file exceeds it. Gravity 2.0 would
    // be accepted, hence a result of 1.0 shows that nothing was taken from the file.
    sidecar("Big.json",
            "{\"gravity\": 2.0, \"pad\": \"" + std::string(MAX_SIDECAR_BYTES, 'x') + "\"}");
    test::LogCapture logs;
    EXPECT_DOUBLE_EQ(load_map_metadata(map("Big"), "tdm").gravity, 1.0);
    EXPECT_TRUE(logs.contains("Ignoring unreadable map metadata " + (dir / "Big.json").string()));
}

TEST_F(MapMetadataTest, PaletteNameAndLimits) {
    nlohmann::json palette = nlohmann::json::array();
    palette.push_back({1, 2, 3});
    // This makes 41 entries. The cut to 32 comes before the length check, leaving i = 0 to 30;
    // filtering first would leave 32 colours.
    for (int i = 0; i < 40; ++i) palette.push_back({i, i, i, 255});
    // The name is trimmed before it is cut to 64 characters. One oversized component drops a whole
    // vector, whereas a numeric string is converted and a fourth component ignored. The boolean is
    // not taken as the colour 1.
    nlohmann::json doc{{"ground_colors", palette},
                       {"name", "  " + std::string(100, 'n') + "  "},
                       {"cap_limit", 0.7},
                       {"time_limit", -5},
                       {"ambient_light_intensity", 4.5},
                       {"light_direction", {1, 2, 1e9}},
                       {"back_light_direction", {"1", 2, 3, 4}},
                       {"static_light_color0", 0x00FF00},
                       {"static_light_color1", true}};
    sidecar("Pal.json", doc.dump());
    const auto md = load_map_metadata(map("Pal"), "tdm");
    ASSERT_EQ(md.ground_colors.size(), 31u);  // the first 32 entries, one of them too short
    EXPECT_EQ(md.ground_colors[0], (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(md.display_name, std::string(64, 'n'));
    EXPECT_EQ(md.cap_limit, 1);
    EXPECT_FALSE(md.time_limit.has_value());
    EXPECT_FALSE(md.ambient_light_intensity.has_value());
    EXPECT_FALSE(md.light_direction.has_value());
    EXPECT_EQ(md.back_light_direction, (Vec3{1, 2, 3}));
    EXPECT_EQ(md.static_light_colors, (std::map<int, Rgb>{{0, {0, 255, 0}}}));
}

TEST(MapMetadataValues, ColourAndNameChecks) {
    using nlohmann::json;
    EXPECT_EQ(normalize_rgb(json(0x102030)), (Rgb{16, 32, 48}));
    EXPECT_FALSE(normalize_rgb(json(0x1000000)));
    EXPECT_FALSE(normalize_rgb(json(true)));
    // A bare float is refused, yet floats inside a list are truncated, as 1.9 to 1 below.
    EXPECT_FALSE(normalize_rgb(json(255.0)));
    EXPECT_EQ(normalize_rgb(json::parse("[1.9, \"2\", 3, 99]")), (Rgb{1, 2, 3}));
    EXPECT_FALSE(normalize_rgb(json::parse("[1, 2, 256]")));
    EXPECT_FALSE(normalize_vector3(json::parse("[1, 2]")));
    EXPECT_FALSE(normalize_vector3(json::parse("[1, 2, \"nan\"]")));
    EXPECT_EQ(normalize_skybox_name(json("  My Sky-1.v2.txt ")), "My Sky-1.v2.txt");
    EXPECT_FALSE(normalize_skybox_name(json("a/b.txt")));
    // The limit lies between 67 and 68 characters, counting ".txt".
    EXPECT_FALSE(normalize_skybox_name(json(std::string(64, 'a') + ".txt")));
    EXPECT_TRUE(normalize_skybox_name(json(std::string(63, 'a') + ".txt")));
    EXPECT_FALSE(normalize_skybox_name(json(5)));
    EXPECT_EQ(normalize_ambient_name(json(" amb_moon ")), "amb_moon");
    EXPECT_FALSE(normalize_ambient_name(json("amb_mars")));
    EXPECT_EQ(default_ambient_sound("SpookyMansion", std::nullopt), "amb_zombieisland");
    EXPECT_EQ(default_ambient_sound("x", std::string("Tokyo.txt")), "amb_city");
    // The path is not reduced to its file name, so it misses Tokyo's bed and ends at the general
    // default.
    EXPECT_EQ(default_ambient_sound("x", std::string("../Tokyo.txt")), "amb_rural");
}

TEST_F(MapMetadataTest, SummaryLine) {
    // The fog and ambience in the expected line are absent here; both follow from the WW2.txt sky.
    sidecar("Sum.json",
            R"({"skybox": "WW2.txt", "team_one_spawn_area": [[[10, 10, 200], [4, 4, 4]]]})");
    test::LogCapture logs;
    load_map_metadata(map("Sum"), "tdm");
    EXPECT_TRUE(logs.contains(
        "Loaded map metadata " + (dir / "Sum.json").string() +
        " (sources 1, official False, skybox WW2.txt, fog (168, 134, 109), ambience "
        "amb_ww_coastalcold, static lights 0, spawn zones 1/0, bases 0/0, neutral bases 0, "
        "occupation fallback/0, diamond bases 0, entities 0, layout spawn2=team_one_spawn_area)"));
    test::LogCapture logs2;
    load_map_metadata(map("None"), "tdm");
    // Only the start of the line is matched here and its end separately below, so the counts
    // between them are not checked.
    EXPECT_TRUE(
        logs2.contains("Loaded map metadata <stock inference> (sources 0, official False, "
                       "skybox default, fog default, ambience amb_rural"));
    EXPECT_TRUE(logs2.contains("layout terrain fallback)"));
}

}  // namespace
}  // namespace kelvarn::world

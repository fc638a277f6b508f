/*
 * Checks how the Map Creator finds retail assets and turns them into project files. Most tests
 * build a small fake installation in a temporary folder, run discovery on it and use the resulting
 * layout to look up terrain files, pick prefabs or create a project. The others feed text or bytes
 * straight to the baseplate parser, the source map chunker and the PNG check. The discovery test
 * also sets VRN_RETAIL_ROOT for the whole process, so it has to reach its last line to clear it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hosts/map_creator/ugc_assets.h"
#include "hosts/map_creator/ugc_mode.h"
#include "shared/errors.h"
#include "shared/retail_prefab_catalogue.h"
#include "support/kv6_fixture.h"
#include "support/temp_dir.h"

namespace kelvarn::ugc {
namespace {
namespace fs = std::filesystem;

// Every baseplate as a stand-in pair, the grassland one spelled in other cases.
void write_maps(const test::TempDir& dir, const std::string& skip = "") {
    for (const auto& terrain : TERRAINS) {
        std::string stem(terrain.stem);
        // Grassland is handled before `skip` is looked at, so it is written complete whatever
        // `skip` says. Any other stem can be left without its TXT, which makes that terrain
        // incomplete.
        if (terrain.key == "grassland") {
            dir.write("ugc/maps/grasslandbaseplate.VXL", "vxl");
            dir.write("ugc/maps/GRASSLANDBASEPLATE.txt", "skybox_name = 'a.txt'\n");
            continue;
        }
        dir.write("ugc/maps/" + stem + ".vxl", "vxl");
        if (stem != skip) dir.write("ugc/maps/" + stem + ".txt", "");
    }
    fs::create_directories(dir / "ugc" / "kv6");
}

// The first `n` palette names of a tag, as the catalogue spells them.
std::vector<std::string> palette(int tag, std::size_t n) {
    std::vector<std::string> out;
    const auto& catalogue = retail::retail_prefab_catalogue().at("PREFABS_NAMES_WITH_TAGS");
    for (const auto& [name, tags] : catalogue.entries()) {
        for (const auto& t : tags.items()) {
            // The limit is checked per name, so the result may hold fewer than `n` names when the
            // palette is smaller. The caller asserts the size before indexing.
            if (t.as_int() == tag && out.size() < n) out.push_back(name.as_text());
        }
    }
    return out;
}

TEST(UGCAssets, DiscoveryMatchesNamesWithoutCaseAndStopsAtAnIncompleteCandidate) {
    test::TempDir good, broken, app;
    write_maps(good);
    write_maps(broken, "SnowyBaseplate");
    const auto layout = discover_ugc_assets(good.path().string(), app.path());
    EXPECT_EQ(layout.root, good.path());
    // The file name comes back as it is spelled on disk, not as the terrain table spells it.
    EXPECT_EQ(layout.terrain_files(terrain_spec("grassland")).first.filename(),
              "grasslandbaseplate.VXL");
    ::setenv("VRN_RETAIL_ROOT", good.path().c_str(), 1);
    // The environment names a complete installation, yet the call still fails: the folder passed
    // in is tried first, and a broken candidate ends the search instead of handing over to the
    // next.
    try {
        discover_ugc_assets(broken.path().string(), app.path());
        // ADD_FAILURE lets the test run on, where FAIL would return at once and leave the
        // environment variable set for later tests.
        ADD_FAILURE() << "discovered";
    } catch (const FileNotFound& e) {
        EXPECT_NE(std::string(e.what()).find("retail terrain SnowyBaseplate is incomplete in " +
                                             (broken / "ugc" / "maps").string()),
                  std::string::npos)
            << e.what();
    }
    // The same folder twice is visited once.
    ::setenv("VRN_RETAIL_ROOT", (app / "x").c_str(), 1);
    try {
        discover_ugc_assets((app / "x").string(), app.path());
        ADD_FAILURE() << "discovered";
    } catch (const FileNotFound& e) {
        const std::string text = e.what();
        // Argument and variable both name app/x, which is listed once, followed by the retail
        // folder under the application root.
        const std::string expected =
            "could not locate retail UGC assets; checked: " + (app / "x").string() + ", " +
            (app / "retail").string();
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    ::unsetenv("VRN_RETAIL_ROOT");
}

TEST(UGCAssets, CompatiblePrefabsAreInstalledPaletteModelsOnly) {
    test::TempDir dir;
    write_maps(dir);
    // Tag 2 is the grassland palette, which marsh uses too. The third name is never installed and
    // must therefore be absent from the result.
    const auto grass = palette(2, 3);
    ASSERT_EQ(grass.size(), 3u);
    // Two of three palette models installed (one in upper case), plus a model of no palette.
    test::write_kv6(dir / "ugc" / "kv6" / (grass[0] + ".kv6"), test::kv6_box(1, 1, 1));
    std::string upper = grass[1];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::write_kv6(dir / "ugc" / "kv6" / (upper + ".KV6"), test::kv6_box(1, 1, 1));
    test::write_kv6(dir / "ugc" / "kv6" / "NotInAnyPalette.kv6", test::kv6_box(1, 1, 1));
    const auto layout = discover_ugc_assets(dir.path().string(), dir.path());
    const auto marsh = layout.compatible_prefabs(terrain_spec("marsh"));
    ASSERT_EQ(marsh.size(), 2u);
    // The match ignores case, but the name returned is the installed file's upper-case one.
    EXPECT_NE(std::find(marsh.begin(), marsh.end(), upper), marsh.end());
    EXPECT_EQ(std::find(marsh.begin(), marsh.end(), grass[2]), marsh.end());
}

TEST(UGCAssets, BaseplatePresentationIsReadAsLiteralsOnly) {
    std::string colours = "ground_colors = [";
    // Forty valid colours are offered and 32 are kept; the excess is dropped without an error.
    for (int i = 0; i < 40; ++i) colours += "(" + std::to_string(i) + ", 2, 3, 255), ";
    colours += "]\n";
    // A call is not a literal, so skybox_name yields nothing here and skybox_texture supplies the
    // name instead.
    auto look = parse_baseplate_presentation(
        colours + "skybox_texture = 'Tex.txt'\nskybox_name = compute()\n");
    EXPECT_EQ(look.ground_colors.size(), 32u);
    EXPECT_EQ(look.skybox_name, "Tex.txt");
    // Entries that are not four numbers are left out one by one, so the good colour survives.
    // False counts as no skybox name.
    look = parse_baseplate_presentation(
        "ground_colors = [(1, 2, 3, 4), 'x', (1, 2)]\nskybox_name = False\n");
    EXPECT_EQ(look.ground_colors, (std::vector<std::array<int, 4>>{{1, 2, 3, 4}}));
    EXPECT_EQ(look.skybox_name, "");
    // Text that cannot be parsed at all is an error, unlike a single value that is merely
    // unusable.
    EXPECT_THROW(parse_baseplate_presentation("skybox_name = ("), ValueError);
}

TEST(UGCAssets, CreationCopiesTheBaseplateAndRefusesAnExistingProject) {
    test::TempDir dir;
    write_maps(dir);
    const auto layout = discover_ugc_assets(dir.path().string(), dir.path());
    UGCProjectFields fields;
    fields.title = "T";
    fields.description = "D";
    fields.author = "A";
    fields.baseplate = "grassland";
    UGCProject project(fields);
    const auto files = create_project_files(project, dir / "out", "My Map", layout);
    EXPECT_EQ(files.sidecar, dir / "out" / "My_Map.ugc");
    EXPECT_EQ(test::read_file(files.vxl), "vxl");
    EXPECT_TRUE(fs::exists(files.sidecar));
    EXPECT_THROW(create_project_files(project, dir / "out", "My Map", layout), FileExists);
    // A preview is put next to the project first, to show that creating over an existing project
    // leaves that file in place.
    dir.write("out/My_Map.png", "png");
    EXPECT_NO_THROW(create_project_files(project, dir / "out", "My Map", layout, true));
    EXPECT_TRUE(fs::exists(dir / "out" / "My_Map.png"));
}

TEST(UGCSourceMap, ChunksFormOneZlibStreamWithRisingPercentages) {
    std::vector<std::uint8_t> raw(2'000'000);
    // The cast wraps the values into bytes, for example 4 at index 1 and 256, so 0, at index 58.
    // The varied data makes the round trip meaningful.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 31 / 7);
    const auto chunks = source_map_chunks(raw, UGCMode::VXL_SOURCE_CHUNK_SIZE);
    ASSERT_FALSE(chunks.empty());
    std::vector<std::uint8_t> stream;
    int last = 0;
    for (const auto& [percent, data] : chunks) {
        // Neighbouring chunks may share a percentage, so equal values pass and only a fall is
        // wrong.
        EXPECT_GE(percent, last);
        EXPECT_LE(data.size(), 65535u);
        last = percent;
        stream.insert(stream.end(), data.begin(), data.end());
    }
    EXPECT_EQ(last, 100);
    std::vector<std::uint8_t> back(raw.size());
    uLongf size = static_cast<uLongf>(back.size());
    // Only the joined chunks form a valid stream. The buffer has exactly the original size, so
    // longer output would return an error instead of Z_OK.
    ASSERT_EQ(uncompress(back.data(), &size, stream.data(), static_cast<uLong>(stream.size())),
              Z_OK);
    EXPECT_EQ(back, raw);
}

TEST(UGCPreview, OnlyPngBytesCount) {
    const std::vector<std::uint8_t> png{137, 80, 78, 71, 13, 10, 26, 10, 0};
    EXPECT_TRUE(has_png_signature(png));
    // Dropping the first byte leaves the rest intact but shifted, which shows that the signature
    // must begin at the first byte.
    EXPECT_FALSE(has_png_signature(std::vector<std::uint8_t>(png.begin() + 1, png.end())));
    EXPECT_FALSE(has_png_signature({}));
}

}  // namespace
}  // namespace kelvarn::ugc

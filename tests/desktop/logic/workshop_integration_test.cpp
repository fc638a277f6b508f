// Workshop items on disk and their import into a real maps folder, checked by the server's own
// VXL and sidecar readers.
#include <gtest/gtest.h>

#include "desktop/logic/catalogue.h"
#include "desktop/logic/workshop.h"
#include "desktop/logic/workshop_import.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;

// Builds one container chunk: the three-letter tag, a NUL, the payload size as four bytes with the
// lowest first, then the payload. A size of 1000 (0x3E8) is written as E8 03 00 00.
std::string chunk(std::string_view tag, std::string_view payload) {
    std::string out(tag);
    out.push_back('\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i) & 0xFF));
    return out + std::string(payload);
}

// A flat map whose columns all have height 40. The static local is built on the first call and
// then shared, so the tests can compare against the same bytes cheaply.
const std::string& map_bytes() {
    static const std::string bytes = [] {
        test::VxlWriter writer(512, 64);
        writer.heightmap([](int, int) { return 40; }, 0x00806040u);
        const auto raw = writer.bytes();
        return std::string(raw.begin(), raw.end());
    }();
    return bytes;
}

// Keeps the items' source folder and the maps folder apart, so a test can check the import target
// without seeing its own input files.
class WorkshopFolders : public ::testing::Test {
  protected:
    fs::path container(const std::string& relative, const std::string& sidecar) {
        return dir.write(relative, chunk("VXL", map_bytes()) + chunk("UGC", sidecar));
    }
    test::TempDir dir;
    test::TempDir maps;
};

// Mixes the layouts in one folder: an item in a numbered folder, a numbered .vrn file, and a
// Subscribed_ map with its sidecar beside it. The empty folder 222 gives no item, and neither does
// 0555, whose number starts with a zero.
TEST_F(WorkshopFolders, ContentFolderLayouts) {
    dir.write("content/111/a.bin", "x");
    container("content/111/b_legacy.bin", R"({"title": "B"})");
    fs::create_directories(dir / "content" / "222");  // no container
    dir.write("content/333.vrn", "not a container");
    dir.write("content/Subscribed_444.vxl", map_bytes());
    dir.write("content/Subscribed_444.ugc", R"({"title": "Four"})");
    dir.write("content/Subscribed_0555.vxl", map_bytes());
    dir.write("content/Subscribed_0555.ugc", "{}");
    const auto items = scan_folder(dir / "content");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].published_id, "111");
    // a.bin comes first by name and is still passed over for the legacy container.
    EXPECT_EQ(items[0].source.filename(), "b_legacy.bin");
    EXPECT_EQ(items[1].published_id, "444");
    EXPECT_EQ(items[1].sidecar, dir / "content" / "Subscribed_444.ugc");
    // 333 is listed although its bytes are no container; scanning finds candidates and does not
    // vouch for their content.
    EXPECT_EQ(items[2].published_id, "333");
    EXPECT_TRUE(scan_folder(dir / "missing").empty());

    // A single item folder given directly.
    const auto single = scan_folder(dir / "content" / "111");
    // Here the id is taken from the name of the given folder itself.
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].published_id, "111");
}

TEST_F(WorkshopFolders, OneItemPerIdWithTheUsableCopyFirst) {
    // Item 900 exists in both libraries. The broken copy stands in the library searched first, so
    // choosing by search order alone would return an unusable item.
    dir.write("lib1/steamapps/workshop/content/583071/900/item.bin", "broken");
    container("lib2/steamapps/workshop/content/583071/900/item.bin",
              R"({"title": "Good", "author": "Ann", "tags": ["tdm"]})");
    container("extra/901.vrn", R"({"description": "Alpha map"})");
    const auto items =
        find_items({dir / "extra"}, maps.path(), std::vector<fs::path>{dir / "lib1", dir / "lib2"});
    ASSERT_EQ(items.size(), 2u);
    // This sidecar has no title, and its description is shown instead.
    EXPECT_EQ(items[0].display_title(), "Alpha map");
    EXPECT_EQ(items[1].published_id, "900");
    EXPECT_TRUE(items[1].ok()) << items[1].error;
    EXPECT_EQ(items[1].author, "Ann");
    EXPECT_EQ(items[1].modes, (std::vector<std::string>{"tdm"}));
    // The size is the sum of the two payloads; the two chunk headers of 8 bytes each are not
    // counted.
    EXPECT_EQ(items[1].size,
              map_bytes().size() +
                  std::string(R"({"title": "Good", "author": "Ann", "tags": ["tdm"]})").size());
}

TEST_F(WorkshopFolders, SteamLibrariesFromTheirListFiles) {
    // Lists two libraries, of which only "games" is created below; "gone" is dropped because it
    // does not exist.
    dir.write("steam/steamapps/libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (dir / "games").string() +
                  "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + (dir / "gone").string() +
                  "\"\n\t}\n}\n");
    fs::create_directories(dir / "games" / "steamapps" / "workshop" / "content" / "583071");
    // The same root is passed twice and appears once, ahead of the libraries that its list file
    // names.
    const auto libraries = steam_libraries({dir / "steam", dir / "steam"});
    EXPECT_EQ(libraries, (std::vector<fs::path>{dir / "steam", dir / "games"}));
    // The steam folder is a library too, but it has no workshop content folder for this game, so
    // it yields nothing here.
    EXPECT_EQ(
        workshop_folders(libraries),
        (std::vector<fs::path>{dir / "games" / "steamapps" / "workshop" / "content" / "583071"}));
    fs::create_directories(dir / "home" / ".local" / "share" / "Steam");
    EXPECT_EQ(steam_roots(Platform::other, dir / "home"),
              (std::vector<fs::path>{dir / "home" / ".local" / "share" / "Steam"}));
}

TEST_F(WorkshopFolders, ImportWritesThreeFilesAndReusesItsName) {
    const std::string sidecar = R"({"title": "Fort Knox", "tags": ["tdm", "ctf"]})";
    WorkshopItem item{"12345", container("12345/item.bin", sidecar)};
    const ImportResult first = import_item(item, maps.path());
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.stem, "Fort_Knox");
    EXPECT_EQ(first.message, "Imported as Fort_Knox");
    EXPECT_EQ(first.item.imported_as, "Fort_Knox");
    EXPECT_EQ(test::read_file(maps / "Fort_Knox.vxl"), map_bytes());
    // The sidecar is stored twice, as .txt and .ugc, and both are exact copies of its bytes and
    // not JSON written anew.
    EXPECT_EQ(test::read_file(maps / "Fort_Knox.txt"), sidecar);
    EXPECT_EQ(test::read_file(maps / "Fort_Knox.ugc"), sidecar);
    // The index ties the published id to the chosen file name; the later re-import depends on it.
    EXPECT_EQ(load_index(maps.path()), (ImportIndex{{"12345", "Fort_Knox"}}));
    EXPECT_EQ(custom_map_modes(maps.path())["Fort_Knox"], (std::vector<std::string>{"tdm", "ctf"}));
    EXPECT_EQ(available_maps(maps.path()), (std::vector<std::string>{"Fort_Knox"}));

    // Another item of the same title takes the next free name; the first keeps its own.
    WorkshopItem other{"999", container("999/item.bin", sidecar)};
    EXPECT_EQ(import_item(other, maps.path()).stem, "Fort_Knox_2");
    // Fort_Knox is taken by now, yet the item gets it back, because the index already names it for
    // 12345. Without that lookup each re-import would add another numbered copy.
    const ImportResult again = import_item(item, maps.path());
    EXPECT_EQ(again.stem, "Fort_Knox");
    EXPECT_EQ(load_index(maps.path()).size(), 2u);

    // Built from the id and source alone, so imported_as can only come from describe reading the
    // index in the maps folder.
    WorkshopItem described{"12345", item.source};
    describe(described, maps.path());
    EXPECT_EQ(described.imported_as, "Fort_Knox");
}

TEST_F(WorkshopFolders, NamesAlreadyTakenCountUp) {
    // 60 letters are cut to 40, and that name is taken by a .json file. For a numbered name the
    // base is cut to 36 first, so the suffix fits within the 40. "_2" is taken by a .TXT file,
    // which leaves "_3": neither the kind of file nor the case of its extension matters.
    const std::string title(60, 'q');
    maps.write(std::string(40, 'q') + ".json", "{}");
    maps.write(std::string(36, 'q') + "_2.TXT", "x");
    EXPECT_EQ(choose_stem(maps.path(), title, "5"), std::string(36, 'q') + "_3");
}

TEST_F(WorkshopFolders, BadMapDataIsRefusedBeforeAnythingIsWritten) {
    // The chunk size is computed from the shortened data, so the container itself is well formed.
    // Only the check of the map can refuse it, and the empty folder shows that this check comes
    // before the first write, index included.
    WorkshopItem item{"1", dir.write("1/item.bin", chunk("VXL", map_bytes().substr(0, 1000)) +
                                                       chunk("UGC", R"({"title": "Half"})"))};
    const ImportResult result = import_item(item, maps.path());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "the VXL data is not a complete 512 x 512 map");
    EXPECT_TRUE(fs::is_empty(maps.path()));
}

TEST_F(WorkshopFolders, AFailedImportRestoresTheEarlierFilesByteForByte) {
    const std::string sidecar = R"({"title": "Fort Knox"})";
    WorkshopItem item{"12345", container("12345/item.bin", sidecar)};
    ASSERT_TRUE(import_item(item, maps.path()).ok);
    // The earlier import, as the operator left it; then the .ugc cannot be replaced.
    maps.write("Fort_Knox.vxl", "earlier map");
    // Texts that differ from the imported data, so a restored file can be told from one that was
    // just written again.
    maps.write("Fort_Knox.txt", "earlier sidecar");
    fs::remove(maps / "Fort_Knox.ugc");
    // A folder with something in it cannot be replaced by a file, which makes the last part of the
    // import fail after the .vxl and .txt have had their turn.
    fs::create_directories(maps / "Fort_Knox.ugc" / "occupied");
    // The index names Fort_Knox, whose .vxl exists, so the re-import targets it.
    const ImportResult failed = import_item(item, maps.path());
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.message.empty());
    EXPECT_EQ(test::read_file(maps / "Fort_Knox.vxl"), "earlier map");
    EXPECT_EQ(test::read_file(maps / "Fort_Knox.txt"), "earlier sidecar");
    EXPECT_TRUE(fs::is_directory(maps / "Fort_Knox.ugc" / "occupied"));
    // The temporary files must go as well, or each failed attempt would leave some behind in the
    // maps folder.
    for (const auto& entry : fs::directory_iterator(maps.path())) {
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    }
}

}  // namespace
}  // namespace kelvarn::desktop

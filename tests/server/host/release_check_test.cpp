/*
 * Runs the release check against a small installed tree in a temporary directory and compares the
 * report's lines. The fixture's tree passes except for the worker line, because its default map is
 * plain text. Tests change files or configuration, run the check again and pick lines by position:
 * version 0, configuration 1, maps 2, native imports 3, Steam 4, prefabs 5, worker 6. Each run
 * reads the tree afresh, so a test can alter it between two calls. Two tests without the fixture
 * cover the component probes and the report's overall status.
 */
#include "server/host/release_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/bots/runtime/worker_process.h"
#include "shared/errors.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// Goes with the fixture's text map: the file is there and not empty, so it gets as far as the
// child, which cannot load it.
constexpr const char* WORKER_MISSING =
    "FAIL worker spawn: AI child rejected the full map arena.vxl";

// The worker child is the server program, not this test program.
[[maybe_unused]] const bool worker_program_set =
    (bots::set_worker_program(kelvarn::test::kelvarn_binary()), true);

// A valid one-voxel KV6 model.
std::string kv6_model() {
    // The model comes to 46 bytes: 4 of magic, 12 of size, 12 of pivot, 4 of voxel count, 8 for
    // the voxel, 4 for the slice and 2 for the column. The truncation test relies on that size.
    std::string bytes = "Kvxl";
    // Writes the low byte first whatever the host's byte order, so 1 becomes 01 00 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((v >> shift) & 0xFF);
    };
    for (int i = 0; i < 3; ++i) u32(1);  // 1 x 1 x 1
    for (int i = 0; i < 3; ++i) u32(0);  // pivot
    u32(1);                              // one voxel
    // The explicit length keeps the zero bytes; without it the string would end at the first one,
    // after 3 bytes instead of 8.
    bytes += std::string("\x10\x20\x30\x00\x00\x00\x3f\x00", 8);
    u32(1);                               // voxels of the x slice
    bytes += std::string("\x01\x00", 2);  // voxels of the column
    return bytes;
}

// An installed server: VERSION, config.toml naming the default map "arena", two maps and two
// prefab models.
class ReleaseCheck : public ::testing::Test {
  protected:
    // Writes the complete starting tree, so it also serves to restore it: the map table calls it
    // again before each case.
    void SetUp() override {
        root.write("VERSION", "1.4.0\n");
        config("");
        root.write("maps/arena.vxl", "not checked beyond being there");
        root.write("maps/other.vxl", "x");
        // Must stay out of the count: the maps line expects 2 files with this one present.
        root.write("maps/readme.txt", "not a map");
        root.write("prefabs/tower.kv6", kv6_model());
        root.write("prefabs/wall.kv6", kv6_model());
    }

    // Replaces the whole file. `extra` lands behind the `[game]` keys, so a setting for another
    // section has to open its own table first, as the `[steam]` callers do.
    void config(const std::string& extra) {
        root.write("config.toml",
                   "[admin]\npassword = 'a-unique-check-secret'\n[game]\n"
                   "default_map = 'arena'\n" +
                       extra);
    }

    // A full run each time, with the worker spawn included, so its result describes the tree as it
    // is at the call.
    std::vector<std::string> lines() { return run_release_check(paths()).lines(); }
    RuntimePaths paths() const { return RuntimePaths::from_root(root.path()); }
    // Report lines print full paths, and the temporary root is known only at run time, so expected
    // texts are built with this.
    std::string at(const std::string& name) const { return (root / name).string(); }

    test::TempDir root;
};

TEST_F(ReleaseCheck, ReportsEveryCheckInOrder) {
    const CheckReport report = run_release_check(paths());
    EXPECT_EQ(report.lines(), (std::vector<std::string>{
                                  "OK version: 1.4.0",
                                  "OK config.toml: " + at("config.toml"),
                                  "OK maps: 2 VXL files; default=arena.vxl",
                                  "OK native imports: 8 modules",
                                  "OK Steam discovery: disabled",
                                  "OK prefabs: 2 KV6 files",
                                  WORKER_MISSING,
                              }));
    // One failed line among seven is enough to fail the whole report.
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.exit_code(), 1);
}

TEST_F(ReleaseCheck, UnusableConfigurationFileEndsTheReport) {
    fs::remove(root / "config.toml");
    // Two lines, not seven: nothing after the configuration line is reported without a usable
    // configuration.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "OK version: 1.4.0", "FAIL config.toml: missing " + at("config.toml")}));

    // The table header is never closed, a syntax error on the first line. The parser's wording is
    // left open; the test asks for the position alone.
    root.write("config.toml", "[map\n");
    const auto broken = lines();
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_TRUE(broken[1].starts_with("FAIL config.toml: ")) << broken[1];
    EXPECT_NE(broken[1].find("line 1"), std::string::npos) << broken[1];

    // --config selects another file; its path is the one reported.
    const RuntimePaths other = paths().with_config(root / "other.toml");
    // The report ends at the configuration line, so `back()` is that line.
    EXPECT_EQ(run_release_check(other).lines().back(),
              "FAIL config.toml: missing " + at("other.toml"));
}

TEST_F(ReleaseCheck, BadVersionFailsItsLineAndTheOtherChecksStillRun) {
    root.write("VERSION", "v1.4\n");
    const auto report = lines();
    // Unlike a broken configuration, a bad version leaves all seven lines in place.
    ASSERT_EQ(report.size(), 7u);
    // The quoted value comes without the newline that the file ends in.
    EXPECT_EQ(report[0], "FAIL version: invalid release version in " + at("VERSION") + ": 'v1.4'");
    fs::remove(root / "VERSION");
    EXPECT_EQ(lines().front(), "FAIL version: cannot read release version: " + at("VERSION"));
}

TEST_F(ReleaseCheck, RefusedConfigurationValueStopsTheRunWithTheLoaderError) {
    // Well-formed TOML with a value the loader refuses. It leaves the check as an exception,
    // whereas a missing or malformed file becomes a report line.
    config("[steam]\napp_id = 480\n");
    try {
        (void)run_release_check(paths());
        // `FAIL()` records the failure and returns; it throws nothing that the handler below could
        // catch.
        FAIL() << "a refused value produced a report";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("steam.app_id must be 583071"), std::string::npos)
            << e.what();
    }
}

TEST_F(ReleaseCheck, MapProblemsFailMapsAndWorkerSpawnAlike) {
    struct Case {
        const char* what;
        std::vector<const char*> remove;
        bool empty_default;
        std::string maps;
        std::string worker;
    };
    // Shared by two cases: with no maps at all, the maps line speaks of the directory while the
    // worker line still names the default map.
    const std::string missing = "default map is missing: " + at("maps/arena.vxl");
    const Case cases[] = {
        {"default map missing",
         {"maps/arena.vxl"},
         false,
         "FAIL maps: " + missing,
         "FAIL worker spawn: " + missing},
        {"no maps at all",
         {"maps/arena.vxl", "maps/other.vxl"},
         false,
         "FAIL maps: no VXL maps in " + at("maps"),
         "FAIL worker spawn: " + missing},
        {"empty default map",
         {},
         true,
         "OK maps: 2 VXL files; default=arena.vxl",
         "FAIL worker spawn: default map is empty: " + at("maps/arena.vxl")},
    };
    for (const auto& c : cases) {
        // Puts back what the previous case removed. Without it the empty-map case would run in a
        // directory without maps/other.vxl and count 1 file instead of 2.
        SetUp();
        for (const char* file : c.remove) fs::remove(root / file);
        // An empty file still counts as a map in the listing, so the fault shows in the worker
        // line alone.
        if (c.empty_default) root.write("maps/arena.vxl", "");
        const auto report = lines();
        ASSERT_EQ(report.size(), 7u) << c.what;
        EXPECT_EQ(report[2], c.maps) << c.what;
        EXPECT_EQ(report[6], c.worker) << c.what;
    }
}

TEST_F(ReleaseCheck, WorkerChildLoadsTheDefaultMapAndAnswersWithAnIntent) {
    // Replaces the fixture's text with a real map, flat at 200 and of one colour, so the child can
    // load it.
    test::VxlWriter writer(512, 240);
    writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
    writer.write(root / "maps/arena.vxl");
    const auto report = lines();
    ASSERT_EQ(report.size(), 7u);
    // The batch number between the two compared ends is not fixed by the test, so the line is
    // matched by its start and its end.
    EXPECT_TRUE(
        report[6].starts_with("OK worker spawn: AI child processed full map arena.vxl "
                              "(heartbeat batch="))
        << report[6];
    EXPECT_TRUE(report[6].ends_with("); SimpleBotBrain intent frame=2 role=idle_no_goal; exited 0"))
        << report[6];
}

TEST_F(ReleaseCheck, DefaultMapNameMayCarryItsExtensionInAnyCase) {
    fs::rename(root / "maps/arena.vxl", root / "maps/Arena.VXL");
    config("");
    // The name already carries an extension, so none is added: the report says Arena.VXL, not
    // Arena.VXL.vxl.
    root.write("config.toml", "[game]\ndefault_map = 'Arena.VXL'\n");
    const auto report = lines();
    // The listing counts ".vxl" files only, the default map is found as written.
    EXPECT_EQ(report[2], "OK maps: 1 VXL files; default=Arena.VXL");
}

TEST_F(ReleaseCheck, PrefabCheckNamesOnlyTheUnreadableModels) {
    // The magic is right, so the model has to be refused for what follows it.
    root.write("prefabs/broken.kv6", "Kvxl but nothing after it");
    // 40 of the 46 bytes: the voxel is complete, but the slice and column counts are gone.
    root.write("prefabs/zz-truncated.kv6", kv6_model().substr(0, 40));
    EXPECT_EQ(lines()[5], "FAIL prefabs: unreadable KV6 prefabs: broken.kv6, zz-truncated.kv6");

    // Special files under a model's name are models that cannot be read, not files to skip.
    fs::remove(root / "prefabs/broken.kv6");
    fs::remove(root / "prefabs/zz-truncated.kv6");
    // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end. A check that
    // simply read each file through would hang here instead of reporting.
    ASSERT_EQ(::mkfifo(at("prefabs/pipe.kv6").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "prefabs/zero.kv6");
    // A directory is passed over even with a model's extension: the expected line names the pipe
    // and the link but not folder.kv6.
    fs::create_directory(root / "prefabs/folder.kv6");
    EXPECT_EQ(lines()[5], "FAIL prefabs: unreadable KV6 prefabs: pipe.kv6, zero.kv6");

    for (const char* file : {"pipe.kv6", "zero.kv6", "folder.kv6", "tower.kv6", "wall.kv6"}) {
        // Removes the link itself, not /dev/zero, and works on folder.kv6 because that directory
        // is empty.
        fs::remove(root / "prefabs" / file);
    }
    EXPECT_EQ(lines()[5], "FAIL prefabs: no KV6 prefabs in " + at("prefabs"));
}

TEST_F(ReleaseCheck, EnabledSteamMasterFailsOnWhatIsMissingFirst) {
    config("[steam]\nenabled = true\n");
    EXPECT_EQ(lines()[4], "FAIL Steam discovery: missing " + at("steam-runtime/steam_api.dll"));

    // Two bytes are too few to hold the header offset at 60, so the file is found but is not taken
    // for an image.
    root.write("steam-runtime/steam_api.dll", "MZ");
    EXPECT_EQ(lines()[4],
              "FAIL Steam discovery: " + at("steam-runtime/steam_api.dll") + " is not a PE image");

    // A PE header of an x86 image: "MZ", the header offset at 60, "PE\0\0" and the machine.
    std::string x86(64, '\0');
    x86[0] = 'M';
    x86[1] = 'Z';
    // The low byte of a little-endian offset whose other three bytes are already zero. It points
    // to 64, exactly where the append below puts the signature.
    x86[60] = 64;
    // The length is given because of the embedded zeros. The last two bytes are 0x014C, low byte
    // first, the machine number for x86.
    x86 += std::string("PE\0\0\x4c\x01", 6);
    root.write("steam-runtime/steam_api.dll", x86);
    // The library now passes and the check moves on to the bridge. Its default path is not spelled
    // out here, so the start of the line is all that is compared.
    EXPECT_TRUE(lines()[4].starts_with("FAIL Steam discovery: missing Steam bridge "));

    // A relative helper path is resolved against the installation root, as the next expected line
    // shows.
    config("[steam]\nenabled = true\nhelper_path = 'steam/bridge.exe'\n");
    EXPECT_EQ(lines()[4], "FAIL Steam discovery: missing Steam bridge " + at("steam/bridge.exe"));

    root.write("steam/bridge.exe", "MZ");
    const auto report = lines();
    EXPECT_EQ(report[4], "OK Steam discovery: x86 API + bridge; client=desktop Steam");
    EXPECT_EQ(report.size(), 7u);
}

TEST(NativeComponents, EveryComponentOfTheBuildAnswersItsProbe) {
    for (const char* name : NATIVE_COMPONENTS) {
        EXPECT_NO_THROW(probe_native_component(name)) << name;
    }
    try {
        // An unknown name has to throw. If it returned quietly, the loop above would prove nothing
        // about the names it goes through.
        probe_native_component("steamworks");
        FAIL() << "probed a component that is not part of the build";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("steamworks"), std::string::npos);
    }
}

TEST(CheckReportStatus, PassesOnlyWithItemsThatAllPassed) {
    CheckReport report;
    // An empty report is a failure, so a run that checked nothing cannot end with exit code 0.
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.exit_code(), 1);
    // An item is a name, whether it passed, and a detail. They print as "OK name: detail" or "FAIL
    // name: detail".
    report.items = {{"version", true, "1.4.0"}, {"maps", true, "1 VXL files; default=a.vxl"}};
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.exit_code(), 0);
    report.items.push_back({"prefabs", false, "no KV6 prefabs in /x"});
    EXPECT_EQ(report.exit_code(), 1);
    EXPECT_EQ(report.lines().back(), "FAIL prefabs: no KV6 prefabs in /x");
}

}  // namespace
}  // namespace kelvarn

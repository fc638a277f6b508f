/*
 * Pins how the server locates its files and reads its release version. The path tests derive a
 * RuntimePaths from a root folder or from the program's location, then check which lookups hang on
 * that root and which on the working folder. The version tests write a VERSION file into a
 * temporary folder and compare the accepted text or the exact error message. The working folder
 * belongs to the whole process, so tests that change it go through a guard and must not overlap
 * others in the same process.
 */
#include "server/base/runtime_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/base/server_config.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// Runs a body with the working folder set to `dir`, restoring it afterwards.
struct WorkingFolder {
    // The old folder is read in the initializer list, before the body changes it; read afterwards,
    // it would be the new one.
    explicit WorkingFolder(const fs::path& dir) : saved(fs::current_path()) {
        fs::current_path(dir);
    }
    // The tests declare this guard after their temporary folders. It is therefore destroyed first,
    // and the process has left a folder before that folder's object goes.
    ~WorkingFolder() { fs::current_path(saved); }
    fs::path saved;
};

TEST(RuntimePaths, StandardLayoutBelowTheRoot) {
    test::TempDir dir;
    auto paths = RuntimePaths::from_root(dir.path());
    EXPECT_EQ(paths.root, dir.path());
    EXPECT_EQ(paths.config, dir / "config.toml");
    EXPECT_EQ(paths.maps, dir / "maps");
    EXPECT_EQ(paths.prefabs, dir / "prefabs");
    EXPECT_EQ(paths.plugins, dir / "plugins");
    EXPECT_EQ(paths.logs, dir / "logs");
    EXPECT_EQ(paths.bans, dir / "bans.json");
}

TEST(RuntimePaths, DiscoverUsesTheProgramFolderNotTheWorkingFolder) {
    test::TempDir install;
    test::TempDir elsewhere;
    auto exe = install.write("bin/Kelvarn", "");
    fs::create_directory_symlink(install / "bin", elsewhere / "link");
    // The working folder is neither the link nor its target, so a root taken from it would show up
    // as a wrong path.
    WorkingFolder cwd(elsewhere.path());
    // A link to the program folder resolves to the real folder.
    auto paths = RuntimePaths::discover(elsewhere / "link" / "Kelvarn");
    EXPECT_EQ(paths.root, install / "bin");
    EXPECT_EQ(paths.config, install / "bin" / "config.toml");
    // Without an argument the running test program itself is the starting point, with links
    // resolved on the expected side too.
    EXPECT_EQ(RuntimePaths::discover().root, fs::canonical(current_executable()).parent_path());
}

TEST(RuntimePaths, ConfiguredPathsAnchorToTheRoot) {
    test::TempDir dir;
    auto paths = RuntimePaths::from_root(dir.path());
    EXPECT_EQ(paths.resolve_configured_path("maps"), dir / "maps");
    // Neither `a` nor `b` exists here: the dots are folded without needing the target on disk.
    EXPECT_EQ(paths.resolve_configured_path("a/../b"), dir / "b");
    EXPECT_EQ(paths.resolve_configured_path("/srv/maps"), fs::path("/srv/maps"));
    const char* home = std::getenv("HOME");
    // Must stop the test, since building a path from a null pointer is undefined.
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(paths.resolve_configured_path("~/maps"),
              fs::weakly_canonical(fs::path(home) / "maps"));
    EXPECT_EQ(paths.resolve_configured_path("~"), fs::weakly_canonical(home));
}

TEST(RuntimePaths, WithConfigResolvesAgainstTheWorkingFolderAndKeepsTheRest) {
    test::TempDir root;
    test::TempDir work;
    auto paths = RuntimePaths::from_root(root.path());
    WorkingFolder cwd(work.path());
    // Only the config file moves. The root stays, and later lookups through the copy still start
    // from it and not from the folder of the chosen config.
    auto chosen = paths.with_config("other.toml");
    EXPECT_EQ(chosen.config, work / "other.toml");
    EXPECT_EQ(chosen.root, root.path());
    EXPECT_EQ(chosen.maps, root / "maps");
    EXPECT_EQ(chosen.resolve_configured_path("maps"), root / "maps");
}

TEST(RuntimePaths, ApplyAnchorsConfiguredPathsButNotTheLogFileOrReport) {
    test::TempDir root;
    auto paths = RuntimePaths::from_root(root.path());
    ServerConfig config;
    // An absolute path has to survive unchanged, while the relative `sdk` below is joined to the
    // root. Paths not set here show where the defaults land.
    config.maps_path = "/srv/maps";
    config.log_file = "server.log";
    config.steam.helper_path = "";
    config.steam.steamclient_dir = "sdk";
    apply_runtime_paths(config, paths);
    EXPECT_EQ(config.maps_path, "/srv/maps");
    EXPECT_EQ(config.prefabs_path, (root / "prefabs").string());
    EXPECT_EQ(config.plugins_path, (root / "plugins").string());
    EXPECT_EQ(config.bans_path, (root / "bans.json").string());
    EXPECT_EQ(config.velmora.results_path, (root / "state" / "round-results.sqlite3").string());
    EXPECT_EQ(config.steam.runtime_dir, (root / "steam-runtime").string());
    EXPECT_EQ(config.steam.steamclient_dir, (root / "sdk").string());
    EXPECT_EQ(config.steam.helper_path, "");
    EXPECT_EQ(config.log_file, "server.log");
    // Compared with a fresh config, so the check holds whatever the default is, as long as
    // applying the paths leaves it alone.
    EXPECT_EQ(config.anticheat.report_path, ServerConfig{}.anticheat.report_path);
}

TEST(ReadVersion, AcceptsReleaseAndPreReleaseVersions) {
    test::TempDir dir;
    // Blanks and a line end around the version are tolerated. The pre-release part is a dotted
    // list whose items may contain hyphens, as in beta-2 or b-c.
    for (const char* text : {"1.4.0\n", "  1.4.0-rc.1 ", "10.20.30-beta-2", "0.0.1-a.b-c"}) {
        dir.write("VERSION", text);
        EXPECT_NO_THROW(read_version(dir.path())) << text;
    }
    dir.write("VERSION", "1.4.0\n");
    EXPECT_EQ(read_version(dir.path()), "1.4.0");
}

TEST(ReadVersion, RefusesMalformedVersionsWithTheQuotedText) {
    test::TempDir dir;
    const auto file = (dir / "VERSION").string();
    struct Case {
        const char* text;
        const char* shown;
    };
    for (const Case& c : {Case{"v1.4.0", "'v1.4.0'"}, Case{"1.4", "'1.4'"},
                          Case{"1.4.0+build.7", "'1.4.0+build.7'"}, Case{"1.4.0-", "'1.4.0-'"},
                          Case{"", "''"}, Case{"1.4.0-rc..1", "'1.4.0-rc..1'"}}) {
        dir.write("VERSION", c.text);
        try {
            read_version(dir.path());
            // Reached only if nothing was thrown. An exception of another type passes the handler
            // and fails the test as well.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const RuntimePathError& e) {
            EXPECT_EQ(std::string(e.what()), "invalid release version in " + file + ": " + c.shown);
        }
    }
}

TEST(ReadVersion, MissingOrUnreadableFileIsAReadError) {
    test::TempDir dir;
    const std::string expected = "cannot read release version: " + (dir / "VERSION").string();
    try {
        read_version(dir.path());
        ADD_FAILURE() << "read a missing VERSION";
    } catch (const ValueError& e) {  // callers catch it as an invalid value
        EXPECT_EQ(std::string(e.what()), expected);
    }
    // The byte 0xff never occurs in valid UTF-8 and is no digit either, so this file exists and is
    // still refused.
    dir.write("VERSION", "1.0.\xff");
    EXPECT_THROW(read_version(dir.path()), RuntimePathError);
}

}  // namespace
}  // namespace kelvarn

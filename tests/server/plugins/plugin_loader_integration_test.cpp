/*
 * Builds plugin folders on disk, runs discovery and loading over them, and judges the outcome by
 * the returned count, the manager's plugin names and the captured log. File names decide which
 * modules are eligible, the order they load in and what the allow and deny lists match, so the
 * same built modules are copied in under names chosen for each case. A second fixture uses a
 * module that leaves a file behind once it is mapped, which separates a file that was never opened
 * from one that was opened and then turned down.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "server/players/player.h"
#include "server/plugins/plugin_loader.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/build_paths.h"

namespace kelvarn::test {
namespace {

namespace fs = std::filesystem;
using plugins::discover_plugin_classes;
using plugins::load_external_plugins;

using PluginLoader = PluginFolderTest;

// Only a_plugin.so qualifies. The rest are passed over for different reasons: a leading
// underscore, the name base_plugin, a place in a subfolder, a directory with a module's ending,
// another file ending, and a link that leads out of the folder.
TEST_F(PluginLoader, OnlyTheEligibleModuleOfTheFolderLoads) {
    install("plugin_alpha", "a_plugin.so");
    install("plugin_beta", "_private.so");
    install("plugin_gamma", "base_plugin.so");
    fs::create_directories(folder.path() / "nested");
    fs::copy_file(module_path("plugin_beta"), folder.path() / "nested" / "deep.so");
    fs::create_directories(folder.path() / "dir.so");
    folder.write("notes.txt", "not a module");
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "outside.so";
    fs::copy_file(module_path("plugin_gamma"), outside);
    fs::create_symlink(outside, folder.path() / "linked.so");

    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 1);

    EXPECT_EQ(loaded_names(), std::vector<std::string>{"Alpha"});
    EXPECT_TRUE(log.contains("Ignoring plugin outside configured root: " +
                             (folder.path() / "linked.so").string()));
    EXPECT_TRUE(log.contains("Loaded plugin: Alpha v0.1.0"));
    EXPECT_TRUE(log.contains("Alpha on_load"));
    // Beta was installed as _private.so and nested/deep.so, Gamma as base_plugin.so and behind the
    // outside link, so these two lines cover all four files.
    EXPECT_FALSE(log.contains("Beta on_load"));
    EXPECT_FALSE(log.contains("Gamma on_load"));
}

TEST_F(PluginLoader, ALinkInsideTheFolderIsFollowed) {
    fs::create_directories(folder.path() / "store");
    fs::copy_file(module_path("plugin_alpha"), folder.path() / "store" / "kept.so");
    fs::create_symlink(folder.path() / "store" / "kept.so", folder.path() / "alpha.so");

    const auto classes = discover_plugin_classes(folder.path());

    // One class, not two: the store subfolder is not searched, so kept.so is reached only through
    // the link.
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].module_stem, "alpha");
    // The stem comes from the link's own name, but the path that goes into the digest is that of
    // the file it points to.
    EXPECT_EQ(classes[0].module_name,
              plugins::plugin_module_name("alpha", folder.path() / "store" / "kept.so"));
    EXPECT_FALSE(log.contains("Ignoring plugin outside configured root"));
}

TEST_F(PluginLoader, ModulesLoadInFileNameOrderAndClassesInClassNameOrder) {
    // Installed in reverse, so neither creation order nor module name can produce the expected
    // order by chance.
    install("plugin_gamma", "c.so");
    install("plugin_alpha", "b.so");
    install("plugin_twins", "a.so");

    const auto classes = discover_plugin_classes(folder.path());

    // Three files give four classes, because the module in a.so registers both AClass and ZClass.
    ASSERT_EQ(classes.size(), 4u);
    EXPECT_EQ(classes[0].class_name, "AClass");
    EXPECT_EQ(classes[1].class_name, "ZClass");
    EXPECT_EQ(classes[2].name, "Alpha");
    EXPECT_EQ(classes[3].name, "Gamma");
    // Both classes of a.so call themselves Twin. Four classes are tried and one is refused, which
    // makes 3.
    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 3);
    EXPECT_EQ(loaded_names(), (std::vector<std::string>{"Twin", "Alpha", "Gamma"}));
    // The second class of that name is refused and not counted; the first in class order won.
    EXPECT_EQ(manager().get_plugin("Twin")->version(), "1.0.a");
    EXPECT_TRUE(log.contains("Plugin already loaded: Twin"));
}

TEST_F(PluginLoader, ModuleNameIsStemAndPathDigest) {
    // SHA-256 of "/srv/plugins/x.so" begins with these twelve digits.
    const std::string name = plugins::plugin_module_name("x", "/srv/plugins/x.so");
    EXPECT_EQ(name, "kelvarn_user_plugin_x_682964ff90b6");
    // The same stem in another folder gives another digest, so two files called x.so do not share
    // a module name.
    EXPECT_NE(name, plugins::plugin_module_name("x", "/srv/other/x.so"));
}

// One pair of lists with its outcome. The loaded names are given in load order, and their number
// is also the count the loader must return.
struct ListCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* label;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> loaded;
    bool deny_line;  // "Plugin b_file disabled by denylist"
};

class PluginLists : public PluginFolderTest, public ::testing::WithParamInterface<ListCase> {};

// File stems and plugin names differ on purpose: b_file holds Beta. A match on one can then not be
// mistaken for a match on the other.
TEST_P(PluginLists, AllowAndDenyByStemOrName) {
    const ListCase& c = GetParam();
    install("plugin_alpha", "a_file.so");  // Alpha
    install("plugin_beta", "b_file.so");   // Beta
    install("plugin_gamma", "c_file.so");  // Gamma

    const int count = load_external_plugins(manager(), folder.path(), c.allow, c.deny);

    EXPECT_EQ(loaded_names(), c.loaded);
    EXPECT_EQ(count, static_cast<int>(c.loaded.size()));
    // The line gives the file stem even when the deny entry was the plugin's name, as with "BETA".
    EXPECT_EQ(log.contains("Plugin b_file disabled by denylist"), c.deny_line);
    // A class the allow list leaves out is passed over without a line.
    EXPECT_FALSE(log.contains("Plugin a_file disabled"));
}

// Entries are trimmed and compared without regard to case, so " B_FILE " selects b_file. A list of
// nothing but blanks counts as empty and lets everything load. In the last case the allow list
// admits a_file and b_file, then "Beta" on the deny list removes the second, leaving Alpha.
INSTANTIATE_TEST_SUITE_P(
    Lists, PluginLists,
    ::testing::Values(
        ListCase{"empty", {}, {}, {"Alpha", "Beta", "Gamma"}, false},
        ListCase{"allow_stem", {" B_FILE "}, {}, {"Beta"}, false},
        // The lists are matched to file names before anything is opened, so a class name alone
        // on the allow list opens no file.
        ListCase{"allow_class_name_opens_nothing", {"gamma"}, {}, {}, false},
        ListCase{"allow_blank_is_empty", {"  ", ""}, {}, {"Alpha", "Beta", "Gamma"}, false},
        ListCase{"deny_stem", {}, {"b_file"}, {"Alpha", "Gamma"}, true},
        ListCase{"deny_name_other_case", {}, {"BETA"}, {"Alpha", "Gamma"}, true},
        ListCase{"deny_wins_over_allow", {"b_file", "a_file"}, {"Beta"}, {"Alpha"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Four files fail for four different reasons: a foreign interface version, a registration the
// module itself refuses, a missing entry point, and content that is no library. The good module
// sorts last, so it loads only if none of the failures ends the scan.
TEST_F(PluginLoader, BrokenModulesAreLoggedAndTheOthersLoad) {
    install("plugin_future", "a_future.so");
    install("plugin_refusing", "b_refusing.so");
    install("plugin_no_entry", "c_no_entry.so");
    folder.write("d_garbage.so", "this is no shared library");
    install("plugin_alpha", "e_alpha.so");

    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 1);

    EXPECT_EQ(loaded_names(), std::vector<std::string>{"Alpha"});
    const std::string at = folder.path().string() + "/";
    EXPECT_TRUE(log.contains("Failed to import plugin module " + at + "a_future.so"));
    EXPECT_TRUE(log.contains("interface version 99; this server offers 1"));
    EXPECT_TRUE(log.contains("Failed to import plugin module " + at + "b_refusing.so"));
    EXPECT_TRUE(log.contains("registration refused by the module"));
    EXPECT_TRUE(log.contains("Unable to create import specification for " + at + "c_no_entry.so"));
    EXPECT_TRUE(
        log.contains("Refusing plugin module " + at + "d_garbage.so: not a shared library"));
    // The version is checked before the plugin is started, so its on_load hook must not have run.
    EXPECT_FALSE(log.contains("Future on_load"));
}

// The marker module's constructor writes its name to the marker file the moment it is mapped.
class PluginOpening : public PluginFolderTest {
  protected:
    // The variable must be set before the test body loads anything, because the module reads it
    // from this process's environment while it is being mapped.
    void SetUp() override { ::setenv("KELVARN_TEST_PLUGIN_MARKER", marker.c_str(), 1); }
    // The environment outlives the test, so the variable is removed to keep later tests in this
    // process from inheriting a stale path.
    void TearDown() override { ::unsetenv("KELVARN_TEST_PLUGIN_MARKER"); }
    bool opened() const { return fs::exists(marker); }

    TempDir scratch;
    // Declared after scratch because its initializer uses that folder's path. The file itself does
    // not exist until the module writes it.
    fs::path marker = scratch.path() / "opened";
};

// The three loads share one folder and one manager, and their order matters. Once the marker file
// exists it stays, so the load that does open the module has to come last.
TEST_F(PluginOpening, ADeniedOrUnlistedFileIsNeverOpened) {
    install("plugin_marker", "m_file.so");
    install("plugin_alpha", "a_file.so");

    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {" M_FILE "}), 1);
    EXPECT_FALSE(opened());
    EXPECT_TRUE(log.contains("Plugin m_file disabled by denylist"));
    EXPECT_FALSE(log.contains("Opening plugin module " + (folder.path() / "m_file.so").string()));

    // The allow list names only a_file, and its plugin is already loaded from the first call, so
    // nothing new is counted.
    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {"a_file"}, {}), 0);  // Alpha twice
    EXPECT_FALSE(opened());

    // The marker works: with no lists the module is opened and loads.
    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 1);
    EXPECT_TRUE(opened());
    EXPECT_EQ(loaded_names(), (std::vector<std::string>{"Alpha", "Marker"}));
}

// Uses the marker module as raw material, so if a damaged copy were mapped after all, its
// constructor would leave the marker file as evidence.
TEST_F(PluginOpening, TruncatedModulesAndFilesThatAreNotRegularAreRefusedByName) {
    const fs::path whole = module_path("plugin_marker");
    const auto size = fs::file_size(whole);
    // Half the file keeps valid headers that describe more data than is there. Forty bytes end
    // inside the ELF header, which takes 64 bytes in a 64-bit module, so that file is not
    // recognised as a library at all, and neither is the empty one.
    for (const auto& [file, keep] : std::vector<std::pair<std::string, std::uintmax_t>>{
             {"a_half.so", size / 2}, {"b_headers.so", 40}, {"c_empty.so", 0}}) {
        fs::copy_file(whole, folder.path() / file);
        fs::resize_file(folder.path() / file, keep);
    }
    // Opening a FIFO for reading normally blocks until a writer appears. The file type therefore
    // has to be noticed without waiting, or the test would hang here.
    ASSERT_EQ(::mkfifo((folder.path() / "d_fifo.so").c_str(), 0600), 0);
    install("plugin_alpha", "e_alpha.so");

    EXPECT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 1);

    EXPECT_FALSE(opened());
    EXPECT_EQ(loaded_names(), std::vector<std::string>{"Alpha"});
    const std::string at = "Refusing plugin module " + folder.path().string() + "/";
    EXPECT_TRUE(log.contains(at + "a_half.so: truncated: it is shorter than its headers say"));
    EXPECT_TRUE(log.contains(at + "b_headers.so: not a shared library"));
    EXPECT_TRUE(log.contains(at + "c_empty.so: not a shared library"));
    EXPECT_TRUE(log.contains(at + "d_fifo.so: not a regular file"));
}

TEST_F(PluginLoader, EveryOpenedModuleIsLoggedWithItsPathAndDigest) {
    install("plugin_alpha", "alpha.so");
    load_external_plugins(manager(), folder.path(), {}, {});
    bool found = false;
    for (const auto& line : log.lines()) {
        if (line.find("Opened plugin module kelvarn_user_plugin_alpha_") == std::string::npos)
            continue;
        found = true;
        EXPECT_TRUE(log.contains("Opening plugin module " + (folder.path() / "alpha.so").string()));
        EXPECT_NE(line.find((folder.path() / "alpha.so").string()), std::string::npos) << line;
        const auto at = line.find("(sha256 ");
        ASSERT_NE(at, std::string::npos) << line;
        // The text "(sha256 " is 8 characters long. Taking it off the distance to the closing
        // bracket leaves the digest, and 32 bytes in hex are 64 digits.
        EXPECT_EQ(line.find(')', at) - at - 8, 64u) << line;
    }
    // The checks in the loop run only for a matching line, so without this the test would pass on
    // a log that has none.
    EXPECT_TRUE(found);
}

TEST_F(PluginLoader, AMissingFolderLoadsNothingSilently) {
    EXPECT_EQ(load_external_plugins(manager(), folder.path() / "absent", {}, {}), 0);
    EXPECT_TRUE(manager().get_all_plugins().empty());
    // The capture starts before the server is built, so this covers the server's own start as well
    // as the load.
    EXPECT_FALSE(log.contains("plugin"));
}

TEST_F(PluginLoader, TheExamplePluginLoadsAndGreets) {
    fs::copy_file(kelvarn::test::example_plugin(), folder.path() / "greeter.so");
    server.world_manager->load_map("missing");  // the flat map
    ASSERT_EQ(load_external_plugins(manager(), folder.path(), {}, {}), 1);
    auto player = std::make_shared<Player>(2, "Ann", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
    // The player has to be on the roster before the event is sent, since an event about anyone
    // else reaches the hook without a player.
    server.players.add(player);
    plugins::PluginEvent spawn;
    spawn.player = player;
    manager().call_event("on_player_spawn", spawn);
    EXPECT_TRUE(log.contains("Loaded plugin: Greeter v1.0.0"));
    EXPECT_TRUE(log.contains("greeter ready on "));
    // Errors in hooks are logged and do not reach the caller, so the log is the only place a
    // failed greeting would show.
    EXPECT_FALSE(log.contains("Plugin Greeter error"));
}

TEST(PluginPaths, WithinDirectoryComparesWholeComponents) {
    using plugins::_is_within_directory;
    EXPECT_TRUE(_is_within_directory("/srv/plugins/a.so", "/srv/plugins"));
    EXPECT_TRUE(_is_within_directory("/srv/plugins/a.so", "/srv/plugins/"));
    // The directory counts as lying within itself.
    EXPECT_TRUE(_is_within_directory("/srv/plugins", "/srv/plugins"));
    // A plain comparison of leading characters would accept this path, because "/srv/plugins2"
    // begins with "/srv/plugins".
    EXPECT_FALSE(_is_within_directory("/srv/plugins2/a.so", "/srv/plugins"));
    EXPECT_FALSE(_is_within_directory("/srv/a.so", "/srv/plugins"));
    EXPECT_FALSE(_is_within_directory("/elsewhere/plugins/a.so", "/srv/plugins"));
}

}  // namespace
}  // namespace kelvarn::test

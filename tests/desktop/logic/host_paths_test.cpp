/*
 * Covers what the desktop window keeps on disk and learns about its host: the folder layout, the
 * saved window state, the lock that allows one instance, and the update check. Real files go into
 * temporary folders, while environment variables and the release lookup are passed in as
 * functions, so results depend on neither the user's settings nor the network. Bad state files and
 * failed lookups must end in defaults or a message, not an exception.
 */
#include "desktop/logic/host_paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;

TEST(HostPaths, LayoutBelowAWritableRoot) {
    test::TempDir root;
    const HostPaths paths = discover(root.path());
    EXPECT_EQ(paths.root, root.path());
    EXPECT_EQ(paths.config, root / "config.toml");
    EXPECT_EQ(paths.state_dir, root / "state");
    EXPECT_EQ(paths.gui_state(), root / "state" / "server-gui.json");
    EXPECT_EQ(paths.status_file(), root / "state" / "server-gui-status.json");
    EXPECT_EQ(paths.server_command(), (std::vector<std::string>{(root / "Kelvarn").string()}));
    EXPECT_EQ(paths.bundled_defaults().back(), root / "state" / "config.defaults.toml");
    // Discovery must leave no .write-test file behind in the state folder.
    EXPECT_FALSE(fs::exists(root / "state" / ".write-test"));
    EXPECT_EQ(exe_suffix(Platform::windows), ".exe");
    EXPECT_EQ(exe_suffix(Platform::other), "");
}

TEST(HostPaths, PerUserStateFolders) {
    const fs::path home = "/home/eve";
    // Both variables exist but are empty, which must count as unset: the paths fall back to
    // folders under home. An empty value taken literally would give a relative path.
    std::map<std::string, std::string> variables{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", ""}};
    auto environment = [&](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(user_state_dir(Platform::windows, environment, home),
              home / "AppData" / "Local" / "Kelvarn");
    EXPECT_EQ(user_state_dir(Platform::other, environment, home), home / ".local/state/kelvarn");
    EXPECT_EQ(user_state_dir(Platform::macos, environment, home),
              home / "Library" / "Application Support" / "Kelvarn");
    variables = {{"LOCALAPPDATA", "C:/Users/eve/Local"}, {"XDG_STATE_HOME", "/var/st"}};
    EXPECT_EQ(user_state_dir(Platform::windows, environment, home),
              fs::path("C:/Users/eve/Local") / "Kelvarn");
    EXPECT_EQ(user_state_dir(Platform::other, environment, home), fs::path("/var/st/kelvarn"));
}

TEST(HostPaths, RelayHelperOnlyOnWindows) {
    test::TempDir root;
    // The helper really exists here, so the empty results on the other platforms come from the
    // platform check and not from a missing file.
    root.write("relay/vrn-retail-relay.exe", "MZ");
    EXPECT_EQ(steam_relay_helper(root.path(), Platform::other), std::nullopt);
    EXPECT_EQ(steam_relay_helper(root.path(), Platform::macos), std::nullopt);
    EXPECT_EQ(steam_relay_helper(root.path(), Platform::windows),
              root / "relay" / "vrn-retail-relay.exe");
}

TEST(GuiStateFile, WrongTypesKeepTheDefaults) {
    test::TempDir dir;
    // Each known field has the wrong JSON type: a number for tab, a string for zoomed, an array
    // for extra. They are ignored one by one, and the unknown key does no harm.
    const auto file =
        dir.write("server-gui.json", R"({"tab": 3, "zoomed": "yes", "extra": [1], "nothing": 1})");
    const GuiState state = GuiState::load(file);
    EXPECT_EQ(state.tab, "Host");
    EXPECT_FALSE(state.zoomed);
    EXPECT_EQ(state.extra, nlohmann::json::object());

    // Fields missing from the file keep their defaults, so a state file with fewer keys still
    // loads.
    const GuiState some =
        GuiState::load(dir.write("some.json", R"({"tab": "Network", "first_run": false})"));
    EXPECT_EQ(some.tab, "Network");
    EXPECT_FALSE(some.first_run);
    EXPECT_TRUE(some.steam_p2p);
    EXPECT_EQ(some.console_level, "INFO");

    // Valid JSON that is not an object, broken JSON and an empty file all give the default state.
    for (const char* text : {"[1]", "{broken", ""}) {
        EXPECT_EQ(GuiState::load(dir.write("bad.json", text)).tab, "Host") << text;
    }
}

TEST(GuiStateFile, SavedStateLoadsBackAndFailuresReturnFalse) {
    test::TempDir dir;
    GuiState state;
    state.geometry = "800x600+10+20";
    state.auto_forward = true;
    state.extra = {{"k", "v"}};
    // The state folder does not exist yet, so save() has to create it.
    ASSERT_TRUE(state.save(dir / "state" / "server-gui.json"));
    const std::string text = test::read_file(dir / "state" / "server-gui.json");
    // Keys are written in field order; alphabetical order would put extra before geometry.
    EXPECT_LT(text.find("\"geometry\""), text.find("\"extra\""));
    EXPECT_NE(text.find("\n  \"zoomed\": false"), std::string::npos);
    const GuiState loaded = GuiState::load(dir / "state" / "server-gui.json");
    EXPECT_EQ(loaded.geometry, state.geometry);
    EXPECT_TRUE(loaded.auto_forward);
    EXPECT_EQ(loaded.extra, state.extra);
    EXPECT_FALSE(fs::exists(dir / "state" / "server-gui.json.tmp"));

    // A regular file stands where the parent folder should be, so the folder cannot be created.
    // save() must report this by returning false, without throwing.
    dir.write("blocker", "a file where a folder should be");
    EXPECT_FALSE(state.save(dir / "blocker" / "server-gui.json"));
}

TEST(SingleInstanceLock, ASecondHolderIsRefusedUntilRelease) {
    test::TempDir dir;
    const fs::path lock = dir / "state" / "server-gui.lock";
    SingleInstance first(lock);
    ASSERT_TRUE(first.acquire());
    // The file holds the owner's process id as plain digits with no line break.
    EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()));
    // Another process: flock locks belong to the open file, so a child opens its own.
    auto other_process_acquires = [&] {
        const pid_t child = ::fork();
        // The child reports through its exit code, 0 meaning the lock was taken. It leaves with
        // _exit so that it runs neither the parent's destructors, which would touch the shared
        // temporary folder, nor the rest of the test program.
        if (child == 0) {
            SingleInstance second(lock);
            ::_exit(second.acquire() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that crashed counts as not having acquired the lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(other_process_acquires());
    // The second release must be harmless. The file itself stays, since holding the lock, not the
    // file's existence, is what marks a running instance.
    first.release();
    first.release();
    EXPECT_TRUE(other_process_acquires());
    EXPECT_TRUE(fs::exists(lock));
}

TEST(UpdateCheck, MessagesForEachOutcome) {
    test::TempDir root;
    root.write("VERSION", "1.2.0\n");
    std::string asked;
    // An empty URL selects the default manifest, and the line break in VERSION is trimmed before
    // the lookup sees it. Returning no release means there is nothing newer, so latest repeats the
    // installed version.
    const UpdateStatus current = check(root.path(), std::string(""), [&](auto& version, auto& url) {
        asked = url;
        EXPECT_EQ(version, "1.2.0");
        return std::optional<update::ServerRelease>{};
    });
    EXPECT_EQ(asked, update::DEFAULT_MANIFEST_URL);
    EXPECT_TRUE(current.ok);
    EXPECT_FALSE(current.newer);
    EXPECT_EQ(current.latest, "1.2.0");
    EXPECT_EQ(current.message, "Kelvarn server 1.2.0 is up to date.");

    const UpdateStatus newer =
        check(root.path(), std::string("https://x/m.json"), [&](auto&, auto& url) {
            EXPECT_EQ(url, "https://x/m.json");
            update::ServerRelease release;
            release.version = "1.3.0";
            return std::optional(release);
        });
    EXPECT_TRUE(newer.newer);
    EXPECT_EQ(
        newer.message,
        "Version 1.3.0 is available (you have 1.2.0). Stop the server, then run 'Kelvarn "
        "--update' to download and stage it, or get it from https://kelvarn.example/download.");

    // An exception from the lookup is caught and its text put in the message. latest stays empty,
    // which tells a failed check from an up-to-date one.
    const UpdateStatus failed =
        check(root.path(), {}, [](auto&, auto&) -> std::optional<update::ServerRelease> {
            throw std::runtime_error("offline");
        });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.latest, "");
    EXPECT_EQ(failed.message, "Could not check for updates: offline");

    test::TempDir bare;
    EXPECT_EQ(current_version(bare.path()), "unknown");
    // "unknown" is no version, so the server's own checker never calls it older.
    EXPECT_FALSE(update::is_newer("9.9.9", "unknown"));
}

}  // namespace
}  // namespace kelvarn::desktop

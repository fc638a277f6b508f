/*
 * Feeds manifests to load_fleet_manifest and checks either the exact error or the fleet that comes
 * back, without starting a process. Most refusals sit in one table of cases, which
 * FleetFolder::outcome turns into short texts that can be compared whatever the temporary folder
 * is called. The other tests cover missing and special files, the values of accepted manifests,
 * the home folder in paths and the command line built for an instance. Files are written before
 * each load, because the loader reads the instance configurations along with the manifest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server/host/fleet.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// An application folder with instance configurations next to the manifest: a.toml, b.toml and
// c.toml are empty, server.toml sets port 27020, noserver.toml has no [server] table and
// bad.toml does not parse.
struct FleetFolder {
    // The files exist so that a case fails only for the reason it is about: an instance whose
    // config is absent would be refused for that first.
    FleetFolder() {
        for (const char* name : {"a.toml", "b.toml", "c.toml"}) dir.write(name, "");
        dir.write("server.toml", "[server]\nport = 27020\n");
        // The key stands at the top level and there is no port, so an instance using this file
        // falls back to the default port.
        dir.write("noserver.toml", "name = 'x'\n");
        dir.write("bad.toml", "[server\n");
    }

    // "ok", or the error type and message of loading `manifest`, with the folder shown as {dir}.
    std::string outcome(const std::string& manifest) {
        // The manifest lies next to the configurations, so a case can name them by bare file name.
        const fs::path file = dir.write("fleet.toml", manifest);
        std::string result;
        // The prefix keeps the two error types apart in the result. An exception of another type
        // is not caught and fails the test.
        try {
            (void)load_fleet_manifest(file);
            return "ok";
        } catch (const FleetFileNotFound& e) {
            result = std::string("not found: ") + e.what();
        } catch (const ValueError& e) {
            result = std::string("value: ") + e.what();
        }
        const std::string shown = dir.path().string();
        // Each search starts again from the front. This ends because "{dir}" does not itself
        // contain the folder's path. For example, "/tmp/t1/bad.toml" with the folder "/tmp/t1"
        // becomes "{dir}/bad.toml".
        for (auto at = result.find(shown); at != std::string::npos; at = result.find(shown)) {
            result.replace(at, shown.size(), "{dir}");
        }
        return result;
    }

    // Tests reach in here to add files of their own beside the ready-made ones.
    test::TempDir dir;
};

struct ManifestCase {
    const char* what;
    const char* manifest;
    const char* expected;  // a message prefix when it ends with ": "
};

TEST(FleetManifest, RefusesEachProblemWithItsMessage) {
    // Several cases also fix the order of the checks, as they hold two faults and expect the
    // message of one: "fleet not a table" has an empty instance list too. Ports are cut to whole
    // numbers before the range check, so 0.9 is reported as 0. Names are trimmed and compared
    // without regard to case, so ' ALPHA ' clashes with 'Alpha' and is shown as ALPHA. A port
    // written as the text '27020' clashes with the number 27020 from server.toml.
    const ManifestCase cases[] = {
        {"no instances", "[fleet]\nshutdown_timeout_seconds = 5\n",
         "value: fleet instances must use [[instances]] tables"},
        {"instances not an array", "instances = 'a'\n",
         "value: fleet instances must use [[instances]] tables"},
        {"empty instances", "instances = []\n", "value: fleet manifest has no enabled instances"},
        {"fleet not a table", "fleet = 3\ninstances = []\n", "value: fleet must be a TOML table"},
        {"entry not a table", "instances = [{name = 'a', config = 'a.toml'}, 7]\n",
         "value: fleet instance 2 must be a TOML table"},
        {"only disabled entries",
         "[[instances]]\nenabled = false\n[[instances]]\nenabled = 0\n"
         "[[instances]]\nenabled = 'off'\n",
         "value: fleet manifest has no enabled instances"},
        // False, or any other empty or zero value, skips the entry before its other keys.
        {"only empty or zero entries",
         "[[instances]]\nenabled = ''\n[[instances]]\nenabled = 0.0\n"
         "[[instances]]\nenabled = []\n[[instances]]\nenabled = {}\n",
         "value: fleet manifest has no enabled instances"},
        // Anything else reads as every switch of the configuration: no other number or text.
        {"enabled as another number", "[[instances]]\nenabled = 2\n",
         "value: fleet instance 1 enabled must be true or false, not 2"},
        {"enabled as other text", "[[instances]]\nenabled = 'maybe'\n",
         "value: fleet instance 1 enabled must be true or false, not 'maybe'"},
        {"enabled as one", "[[instances]]\nenabled = 1\n", "value: fleet instance 1 has no name"},
        {"disabled entries still count in the numbering",
         "[[instances]]\nenabled = false\n[[instances]]\nenabled = ''\n"
         "[[instances]]\nenabled = 'no'\n"
         "[[instances]]\nname = '  '\nconfig = 'a.toml'\n",
         "value: fleet instance 4 has no name"},
        {"missing name", "[[instances]]\nconfig = 'a.toml'\n",
         "value: fleet instance 1 has no name"},
        {"names differing in case",
         "[[instances]]\nname = 'Alpha'\nconfig = 'a.toml'\nport = 1\n"
         "[[instances]]\nname = ' ALPHA '\nconfig = 'b.toml'\nport = 2\n",
         "value: duplicate fleet instance name: ALPHA"},
        {"names equal under full case folding",
         "[[instances]]\nname = 'Straße'\nconfig = 'a.toml'\nport = 1\n"
         "[[instances]]\nname = 'STRASSE'\nconfig = 'b.toml'\nport = 2\n",
         "value: duplicate fleet instance name: STRASSE"},
        {"missing config", "[[instances]]\nname = 'a'\nconfig = ' '\n",
         "value: fleet instance 'a' has no config"},
        {"config file absent", "[[instances]]\nname = 'a'\nconfig = 'nope/x.toml'\n",
         "not found: fleet instance 'a' config does not exist: {dir}/nope/x.toml"},
        {"config does not parse", "[[instances]]\nname = 'a'\nconfig = 'bad.toml'\n",
         "value: cannot parse fleet instance 'a' config {dir}/bad.toml: "},
        {"text port that is no number",
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\nport = 'x1'\n",
         "value: invalid fleet server port: 'x1'"},
        {"switch as port", "[[instances]]\nname = 'a'\nconfig = 'a.toml'\nport = true\n",
         "value: invalid fleet server port: true"},
        {"port above the range", "[[instances]]\nname = 'a'\nconfig = 'a.toml'\nport = 65536\n",
         "value: fleet server port must be between 1 and 65535: 65536"},
        {"fraction below one", "[[instances]]\nname = 'a'\nconfig = 'a.toml'\nport = 0.9\n",
         "value: fleet server port must be between 1 and 65535: 0"},
        {"port from the instance configuration",
         "[[instances]]\nname = 'a'\nconfig = 'server.toml'\n"
         "[[instances]]\nname = 'b'\nconfig = 'b.toml'\n"
         "port = '27020'\n",
         "value: duplicate fleet UDP port: 27020"},
        {"two instances on the default port",
         "[[instances]]\nname = 'a'\nconfig = 'noserver.toml'\n"
         "[[instances]]\nname = 'b'\nconfig = 'a.toml'\n",
         "value: duplicate fleet UDP port: 27015"},
        {"disabled duplicates are not duplicates",
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\n"
         "[[instances]]\nname = 'A'\nconfig = 'a.toml'\nenabled = false\n",
         "ok"},
        {"timeout below one second",
         "fleet = {shutdown_timeout_seconds = 0.5}\n"
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\n",
         "value: fleet shutdown timeout must be between 1 and 60 seconds"},
        {"timeout checked only after every instance",
         "fleet = {shutdown_timeout_seconds = 0.5}\n"
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\n"
         "[[instances]]\nname = 'b'\nconfig = 'gone.toml'\n",
         "not found: fleet instance 'b' config does not exist: {dir}/gone.toml"},
        {"timeout above a minute",
         "fleet = {shutdown_timeout_seconds = 61}\n"
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\n",
         "value: fleet shutdown timeout must be between 1 and 60 seconds"},
        {"timeout not numeric",
         "fleet = {shutdown_timeout_seconds = 'soon'}\n"
         "[[instances]]\nname = 'a'\nconfig = 'a.toml'\n",
         "value: fleet shutdown timeout must be numeric"},
        {"manifest does not parse", "[[instances]\n",
         "value: cannot parse fleet manifest {dir}/fleet.toml: "},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no file written for one can affect the next.
        FleetFolder folder;
        const std::string got = folder.outcome(c.manifest);
        const std::string expected = c.expected;
        // These messages end with the parser's own words, which are not fixed here. The size check
        // still demands that some detail follows the colon.
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(expected) && got.size() > expected.size())
                << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, expected) << c.what;
        }
    }
}

TEST(FleetManifest, MissingManifestIsAFileNotFoundError) {
    test::TempDir dir;
    // The path goes through a folder "sub" that does not exist. The message must show it with
    // "sub/.." already removed.
    try {
        (void)load_fleet_manifest(dir / "sub" / ".." / "fleet.toml");
        FAIL() << "accepted a missing manifest";
    } catch (const FleetFileNotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "fleet manifest does not exist: " + (dir / "fleet.toml").string());
    }
    // A folder is not a manifest either.
    fs::create_directory(dir / "folder.toml");
    // Something does exist at this path, so a plain test for existence would let it through to the
    // parser.
    EXPECT_THROW((void)load_fleet_manifest(dir / "folder.toml"), FleetFileNotFound);
}

// A FIFO or a device at a manifest's or an instance's name is there but cannot be read: it is
// named as such, never waited on, and never reported missing.
TEST(FleetManifest, SpecialFilesAreUnreadableNotMissing) {
    // The two kinds would hang a careless reader in different ways: opening a FIFO waits for a
    // writer, while /dev/zero opens at once but never comes to an end.
    for (const bool fifo : {true, false}) {
        // ASSERT_EQ leaves the enclosing function with a bare return, so it can stand in this
        // lambda only because the lambda returns nothing. A failure ends the lambda, not the test.
        const auto special = [fifo](const fs::path& at) {
            if (fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", at);
            }
        };
        const char* kind = fifo ? "FIFO" : "device";
        FleetFolder folder;
        special(folder.dir / "pipe.toml");
        // The path as resolved: the device's own name for a link to it.
        const std::string pipe = fifo ? "{dir}/pipe.toml" : "/dev/zero";
        // outcome() shows only the temporary folder as {dir}, so the device's path outside it
        // stays as it is in the message.
        EXPECT_EQ(folder.outcome("[[instances]]\nname = 'a'\nconfig = 'pipe.toml'\n"),
                  "value: cannot parse fleet instance 'a' config " + pipe + ": not a regular file")
            << kind;

        // The second half puts the special file in the manifest's own place. outcome() cannot be
        // used for that, since it writes fleet.toml itself.
        test::TempDir dir;
        special(dir / "fleet.toml");
        try {
            (void)load_fleet_manifest(dir / "fleet.toml");
            ADD_FAILURE() << kind << " taken as a manifest";
        } catch (const ValueError& e) {
            // weakly_canonical follows the link, so the expected path is /dev/zero for the device
            // and the file's own path for the FIFO.
            EXPECT_EQ(std::string(e.what()), "cannot parse fleet manifest " +
                                                 fs::weakly_canonical(dir / "fleet.toml").string() +
                                                 ": not a regular file")
                << kind;
        }
    }
}

TEST(FleetManifest, BuildsTheEnabledInstancesInOrder) {
    FleetFolder folder;
    // The manifest lies one folder below the configurations, so "../server.toml" is found only if
    // paths start from the manifest's folder and not from the working directory.
    const fs::path manifest =
        folder.dir.write("fleets/main.toml",
                         "[fleet]\nshutdown_timeout_seconds = '2.5'\n"
                         "[[instances]]\nname = '  West  '\nconfig = '../server.toml'\n"
                         "[[instances]]\nname = 'skipped'\nenabled = false\n"
                         "[[instances]]\nname = 'East'\nconfig = '../a.toml'\n"
                         "port = 27030.9\n"
                         "[[instances]]\nname = 'North'\n"
                         "config = '" +
                             (folder.dir / "b.toml").string() + "'\nport = ' 27031 '\n");
    // The "." in the path must be gone from the stored one, which is compared with the plain path
    // below.
    const FleetManifest fleet = load_fleet_manifest(folder.dir / "fleets" / "." / "main.toml");
    EXPECT_EQ(fleet.path, manifest);
    // The timeout was given as text, '2.5', and is read as a number.
    EXPECT_DOUBLE_EQ(fleet.shutdown_timeout_seconds, 2.5);
    // Four entries were written. The disabled one has no config, which would be an error if it
    // were enabled, and it leaves no gap in the list.
    ASSERT_EQ(fleet.instances.size(), 3u);
    EXPECT_EQ(fleet.instances[0].name, "West");
    EXPECT_EQ(fleet.instances[0].config, folder.dir / "server.toml");  // from the manifest folder
    // The entry gives no port, so the one in server.toml counts.
    EXPECT_EQ(fleet.instances[0].port, 27020);
    EXPECT_EQ(fleet.instances[1].name, "East");
    // 27030.9 loses its fraction and is not rounded up to 27031, which would clash with the next
    // instance.
    EXPECT_EQ(fleet.instances[1].port, 27030);
    // This config was given as an absolute path and is not joined to the manifest's folder.
    EXPECT_EQ(fleet.instances[2].config, folder.dir / "b.toml");
    // The port was the text ' 27031 ', so the spaces around the number are ignored.
    EXPECT_EQ(fleet.instances[2].port, 27031);
}

TEST(FleetManifest, TimeoutDefaultsToTenSecondsAndConfigExpandsHome) {
    test::TempDir home;
    home.write("cfg/inst.toml", "");
    // getenv returns a pointer into the environment, which the setenv below may invalidate. The
    // value is therefore copied into a string first.
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    test::TempDir dir;
    const fs::path manifest =
        dir.write("fleet.toml", "[[instances]]\nname = 'a'\nconfig = '~/cfg/inst.toml'\n");
    std::optional<FleetManifest> fleet;
    // Any exception is swallowed here so that HOME is put back before a check can end the test.
    // The empty optional then reports the failure at the ASSERT below.
    try {
        fleet = load_fleet_manifest(manifest);
    } catch (...) {
    }
    // A HOME that was not set before is removed again rather than left empty, as the two are
    // different to code that reads it. Later tests in the same process would see the change.
    if (previous) {
        ::setenv("HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ASSERT_TRUE(fleet.has_value());
    EXPECT_DOUBLE_EQ(fleet->shutdown_timeout_seconds, 10.0);
    EXPECT_EQ(fleet->instances.at(0).config, home / "cfg" / "inst.toml");
    // inst.toml is empty and the entry names no port, which leaves the default.
    EXPECT_EQ(fleet->instances.at(0).port, 27015);
}

TEST(FleetManifest, InstanceCommandStartsThisProgramUnderTheSupervisorChannel) {
    const FleetInstance instance{"a", "/srv/fleet/a.toml", 27016};
    // With an empty second member the options follow the program directly. The port becomes text,
    // as each argument is a string of its own.
    const auto packaged = instance_command(instance, {fs::path("/opt/kelvarn/Kelvarn"), {}});
    EXPECT_EQ(packaged,
              (std::vector<std::string>{"/opt/kelvarn/Kelvarn", "--config", "/srv/fleet/a.toml",
                                        "--port", "27016", "--control-stdin"}));
    // With a second path, that path becomes the first argument and the options move one place
    // along: "--config" goes from index 1 to index 2.
    const auto unpackaged =
        instance_command(instance, {fs::path("/usr/bin/env"), fs::path("/src/kelvarn/entry")});
    EXPECT_EQ(unpackaged.at(0), "/usr/bin/env");
    EXPECT_EQ(unpackaged.at(1), "/src/kelvarn/entry");
    EXPECT_EQ(unpackaged.at(2), "--config");
    // By default the command starts the running program again.
    EXPECT_EQ(fs::path(instance_command(instance).at(0)), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace kelvarn

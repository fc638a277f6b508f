// The Kelvarn program's command line, run as a real child process from a copy installed in a
// temporary application root.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

using KelvarnCli = test::InstalledKelvarn;

// The root holds a VERSION file, and the output must be the program name, that version and one
// newline, compared whole so that stray text on standard output fails.
TEST_F(KelvarnCli, VersionPrintsTheVersionFileAndIgnoresOtherOptions) {
    auto result = kelvarn({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Kelvarn 1.4.0\n");

    // The named configuration is never read on this road.
    result = kelvarn({"--version", "--config", "missing.toml", "--port", "27016"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Kelvarn 1.4.0\n");
}

TEST_F(KelvarnCli, InvalidVersionFileExitsOneWithItsMessage) {
    // Two numeric parts are not a release version, unlike the 1.4.0 accepted above. The message
    // quotes the value without the newline written here.
    root.write("VERSION", "1.4\n");
    auto result = kelvarn({"--version"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(
        result.err.find("invalid release version in " + (root / "VERSION").string() + ": '1.4'"),
        std::string::npos)
        << result.err;

    // An absent file takes a different message from a malformed one, yet the same status 1. This
    // must come after the malformed case, which needs the file in place.
    fs::remove(root / "VERSION");
    result = kelvarn({"--version"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot read release version: "), std::string::npos);
}

// Status 2 marks a command line that cannot be accepted, while a failure met later, such as a
// missing configuration file, ends with 1.
TEST_F(KelvarnCli, UsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    };
    // The numbers sit just outside their ranges: 0 and 65536 around 1 to 65535, and 1000 and -1
    // around 0 to 999. 27015.5 must be refused, not cut down to 27015.
    const Case cases[] = {
        {{"--version", "--check"}, ""},
        {{"--fleet", "m.toml", "--update"}, ""},
        {{"--port", "0"}, "port must be between 1 and 65535"},
        {{"--port", "65536"}, "port must be between 1 and 65535"},
        {{"--port", "x"}, "port must be an integer"},
        {{"--port", "27015.5"}, "port must be an integer"},
        {{"--port"}, ""},
        {{"--steam-p2p-port", "1000"}, ""},
        {{"--steam-p2p-port", "-1"}, ""},
        {{"--no-such-option"}, ""},
        {{"stray"}, ""},
    };
    for (const auto& c : cases) {
        auto result = kelvarn(c.args);
        // The first argument labels a failure, so every row needs at least one; front() on an
        // empty list is undefined.
        EXPECT_EQ(result.status, 2) << c.args.front() << " " << result.err;
        EXPECT_EQ(result.out, "") << c.args.front();
        EXPECT_NE(result.err.find("Usage: Kelvarn"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
    }
}

TEST_F(KelvarnCli, HelpListsTheOptionsAndExitsZero) {
    auto result = kelvarn({"--help"});
    EXPECT_EQ(result.status, 0);
    // Each text is sought as one unbroken piece, so a line wrap put inside any of them in the help
    // output fails the test.
    for (const char* text : {
             "Cinderfall: Tinkerhold dedicated server",
             "--version",
             "print the packaged server version and exit",
             "validate configuration, assets, native modules, and worker spawn",
             "launch all enabled [[instances]] from a fleet TOML manifest",
             "override the selected TOML file's UDP port for this process",
             "stop cleanly when redirected stdin receives 'shutdown' or EOF; intended for an "
             "embedding launcher",
             "Steam virtual port (default 168; unique per hosting account)",
             "0..999",
             "validation only: keep the advertisement out of the public retail browser",
         }) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST_F(KelvarnCli, FleetRefusesServerOptions) {
    const std::string message =
        "Server startup failed: --fleet cannot be combined with --config, --port, "
        "--control-stdin, or Steam relay hosting options\n";
    // Each option is tried alone beside --fleet, which shows that one is enough for the refusal.
    const std::vector<std::vector<std::string>> combinations = {
        {"--status-file", "s"},  {"--config", "c.toml"}, {"--port", "27016"},
        {"--control-stdin"},     {"--steam-p2p"},        {"--steam-p2p-bridge", "relay"},
        {"--steam-p2p-private"},
    };
    for (const auto& extra : combinations) {
        std::vector<std::string> args{"--fleet", "m.toml"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto result = kelvarn(args);
        EXPECT_EQ(result.status, 2) << extra.front();
        // Equality, not a search: this refusal prints its single line and no usage text, although
        // it shares status 2 with the usage errors.
        EXPECT_EQ(result.err, message) << extra.front();
    }
    // The virtual port alone is not a server option here.
    auto result = kelvarn({"--fleet", "m.toml", "--steam-p2p-port", "5"});
    // Only the refusal is ruled out. The test writes no m.toml, and a missing manifest ends with
    // status 1, so success is not expected.
    EXPECT_NE(result.status, 2);
    EXPECT_EQ(result.err.find("cannot be combined"), std::string::npos);
}

TEST_F(KelvarnCli, ExplicitConfigMustExistAndParse) {
    auto result = kelvarn({"--config", "missing.toml"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Server startup failed: configuration file does not exist: " +
                              (work / "cwd" / "missing.toml").string() + "\n");

    // Written into the child's working folder, because the relative name given to --config is
    // resolved there. The unclosed table header makes it invalid TOML.
    auto bad = work.write("cwd/bad.toml", "[server\nport = 1\n");
    result = kelvarn({"--config", "bad.toml"});
    EXPECT_EQ(result.status, 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // parser's own wording after the colon stays free.
    EXPECT_EQ(
        result.err.rfind(
            "Server startup failed: cannot parse configuration file " + bad.string() + ": ", 0),
        0u)
        << result.err;
    // Nothing was logged: logging does not exist yet on this road.
    EXPECT_FALSE(fs::exists(root / "logs"));

    // --check judges the named file in its report instead.
    result = kelvarn({"--check", "--config", "missing.toml"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The version line comes first even when the configuration fails, and the whole report goes to
    // standard error.
    EXPECT_EQ(result.err, "OK version: 1.4.0\nFAIL config.toml: missing " +
                              (work / "cwd" / "missing.toml").string() + "\n");
    result = kelvarn({"--check", "--config", "bad.toml"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("OK version: 1.4.0\nFAIL config.toml: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("Server startup failed"), std::string::npos) << result.err;
}

TEST_F(KelvarnCli, OperatorToolsReportThroughTheEntry) {
    // A missing manifest never starts anything.
    auto fleet = kelvarn({"--fleet", "fleet.toml"});
    EXPECT_EQ(fleet.status, 1);
    EXPECT_EQ(fleet.err, "Fleet startup failed: fleet manifest does not exist: " +
                             (work / "cwd" / "fleet.toml").string() + "\n");

    // Without config.toml the report stops after its second line, all of it on standard error.
    auto check = kelvarn({"--check"});
    // This relies on the root having no config.toml yet, so it must run before the writes below.
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "OK version: 1.4.0\nFAIL config.toml: missing " +
                             (root / "config.toml").string() + "\n");

    // A refused configuration value stops --check without a report.
    root.write("config.toml", "[server]\njoin_greeting = 5\n");
    check = kelvarn({"--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err.find("OK version"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("join_greeting"), std::string::npos) << check.err;

    // --update: the configuration first, then the check against the configured mirror.
    check = kelvarn({"--update"});
    // The refused join_greeting is still in config.toml, so this failure comes from loading the
    // configuration, before any mirror is asked.
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err.rfind("Update failed: ", 0), 0u) << check.err;
    // Replaces the refused value, letting --update get as far as the mirror. The address is
    // loopback port 1, where a server is not expected, so the request fails without leaving the
    // machine.
    root.write("config.toml",
               "[updates]\nupdate_manifest_url = \"http://127.0.0.1:1/updates/stable.json\"\n");
    auto update = kelvarn({"--update"});
    EXPECT_EQ(update.status, 1);
    // A failed check is reported on standard output, whereas the configuration failure above went
    // to standard error with another prefix.
    EXPECT_EQ(update.out.rfind("Update check failed: ", 0), 0u) << update.out << update.err;
    // A check that fails must not leave a staging folder behind.
    EXPECT_FALSE(fs::exists(root / "update" / "staging"));
}

}  // namespace
}  // namespace kelvarn

// One server run of the Kelvarn program as a real child process: configuration, logging, the
// fault log and the start-up lines, with the program installed in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// A final newline yields no extra entry, empty text yields an empty list, and blank lines inside
// the text are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs end at once: standard input is closed, which under --control-stdin stops the server.
class KelvarnRun : public test::InstalledKelvarn {
  protected:
    // The caller's options come first and the control flag and port are appended, so a test names
    // only what it varies. The list is taken by value because it is extended here.
    test::ProcessResult serve(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--control-stdin", "--port", std::to_string(port)});
        return kelvarn(args);
    }
    // Picked once per test, since gtest builds a new fixture for each one. Every serve() in a test
    // therefore uses the same number, and expected log lines can name it.
    int port = test::free_udp_port();
};

TEST_F(KelvarnRun, DefaultsLogTheStartLinesBelowTheRoot) {
    auto result = serve();
    EXPECT_EQ(result.status, 0) << result.err;

    const fs::path log_file = root / "logs" / "server.log";
    ASSERT_TRUE(fs::exists(log_file)) << result.err;
    EXPECT_TRUE(fs::exists(root / "logs" / "server.fault.log"));
    // The parity capture folder is made below the working folder, and holds no server log.
    EXPECT_TRUE(fs::is_directory(work / "cwd" / "logs"));
    EXPECT_FALSE(fs::exists(work / "cwd" / "logs" / "server.log"));

    const auto lines = lines_of(test::read_file(log_file));
    ASSERT_FALSE(lines.empty());
    // regex_match must cover the whole line, so a record needs its time, a known level and a
    // logger name of word characters and dots before the first ": ".
    const std::regex line_format(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] [\w.]+: .*)");
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, line_format)) {
            // The colons in the time have no space after them, so the first ": " ends the logger
            // name. "[INFO] Kelvarn: Server started: Kelvarn Server" is cut to "Server started:
            // Kelvarn Server", keeping its own colon.
            messages.push_back(line.substr(line.find(": ") + 2));
        } else {
            // The later lines of a multi-line record carry no header. The tag keeps them in place
            // and stops them from matching as records of their own.
            messages.push_back("<continuation> " + line);
        }
    }
    // The warning banner is one record: its first row of marks follows the header, and the closing
    // row arrives as a continuation.
    const std::string bang(72, '!');
    const std::string rule(50, '=');
    const std::vector<std::string> expected_start = {
        bang,
        "<continuation> In-game /admin login is DISABLED: the [admin] password is still the "
        "shipped default \"pikeslot\".",
        "<continuation> Set [admin] password in config.toml to a unique secret of 12+ characters "
        "(the desktop host's Generate button makes one).",
        "<continuation> " + bang,
        rule,
        "Kelvarn Server - Protocol 1.0 Tinkerhold",
        rule,
        "Application root: " + root.path().string(),
        "Log level set to: INFO",
        "Starting Kelvarn server on port " + std::to_string(port),
        "A2S/LAN intercept registered",
    };
    // Must be an ASSERT: the loop below indexes messages by the expected length and would read
    // past the end of a shorter log.
    ASSERT_GE(messages.size(), expected_start.size());
    for (std::size_t i = 0; i < expected_start.size(); ++i) {
        EXPECT_EQ(messages[i], expected_start[i]) << "line " << i;
    }
    // Level and logger name were cut from messages, so the raw line is checked for them.
    EXPECT_NE(lines[0].find("[WARNING] Kelvarn: "), std::string::npos);
    // A missing map file is no error: the server runs on the flat map.
    const std::vector<std::string> expected_end = {"Stopping server...", "Server stopped",
                                                   "Server stopped.",
                                                   "Logging shutdown: dropped_records=0"};
    // Guards the step back from end() below, which would leave the vector if there were fewer
    // messages.
    ASSERT_GE(messages.size(), expected_end.size());
    // Comparing the tail also proves that nothing is logged after the shutdown record.
    EXPECT_TRUE(std::equal(expected_end.begin(), expected_end.end(),
                           messages.end() - static_cast<long>(expected_end.size())))
        << test::read_file(log_file);
    // Searched for as a whole message at no fixed place, as other lines may stand between the
    // start and end blocks.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Server started: Kelvarn Server"),
              messages.end());
    // Supervisors wait for the start line on the process logger; the server object has its own.
    const auto logged_as = [&](const std::string& record) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(record) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged_as("[INFO] Kelvarn: Server started: Kelvarn Server"));
    EXPECT_TRUE(logged_as("[INFO] server.main: Starting Kelvarn server on port "));
    EXPECT_TRUE(logged_as("[INFO] server.main: Stopping server..."));
    // The console sink writes the same records to standard error.
    EXPECT_NE(result.err.find("Logging shutdown: dropped_records=0"), std::string::npos);
}

TEST_F(KelvarnRun, AGoodAdminPasswordDrawsNoWarning) {
    root.write("config.toml", "[admin]\npassword = \"a-unique-secret-of-length\"\n");
    auto result = serve();
    const std::string log = test::read_file(root / "logs" / "server.log");
    EXPECT_EQ(log.find("DISABLED"), std::string::npos) << log;
    // Standard error carries the console copy of the log, so the password is looked for in both
    // outputs.
    EXPECT_EQ(result.err.find("a-unique-secret-of-length"), std::string::npos);
    EXPECT_EQ(log.find("a-unique-secret-of-length"), std::string::npos);
}

TEST_F(KelvarnRun, ARefusedValueStopsBeforeLoggingWithItsMessage) {
    root.write("config.toml", "[game_rules]\nrule_unknown = true\n");
    // Run without the control flag or a port: the program has to exit on the configuration alone.
    auto result = kelvarn();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Unknown Derar Izazi game rule: rule_unknown"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST_F(KelvarnRun, ConfiguredLogFileAndLevelAreUsed) {
    root.write("config.toml", "[logging]\nlevel = \"warn\"\nfile = \"custom/run.log\"\n");
    serve();
    const fs::path log_file = root / "logs" / "custom" / "run.log";
    ASSERT_TRUE(fs::exists(log_file));
    // The fault log takes only the stem of the configured name: custom/run.log gives run.fault.log
    // directly in logs, not in custom.
    EXPECT_TRUE(fs::exists(root / "logs" / "run.fault.log"));
    const std::string log = test::read_file(log_file);
    // Only the line supervisors wait for is written below the level.
    const auto info = log.find("[INFO]");
    // Stops here if there is no such record, because compare() throws when its start is npos.
    ASSERT_NE(info, std::string::npos) << log;
    // 32 is the length of the expected text, so only the server's name after it is left open.
    EXPECT_EQ(log.compare(info, 32, "[INFO] Kelvarn: Server started: "), 0) << log;
    // Searching from one past the first hit finds any second INFO record.
    EXPECT_EQ(log.find("[INFO]", info + 1), std::string::npos) << log;
    EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
}

TEST_F(KelvarnRun, AnAbsoluteLogFileIsUsedAsWritten) {
    // The test does not create the folder "elsewhere" itself.
    const fs::path log_file = work / "elsewhere" / "kelvarn.log";
    root.write("config.toml", "[logging]\nfile = \"" + log_file.string() + "\"\n");
    auto result = serve();
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(fs::exists(log_file)) << result.err;
    EXPECT_NE(test::read_file(log_file).find("Server started: "), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "logs" / "server.log"));
}

TEST_F(KelvarnRun, ConfigOptionLoadsAnotherFileRelativeToTheWorkingFolder) {
    // An empty password draws a different reason from the shipped default's, so the message below
    // shows that this file was the one read.
    work.write("cwd/other.toml", "[admin]\npassword = \"\"\n");
    auto result = serve({"--config", "other.toml"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string log = test::read_file(root / "logs" / "server.log");
    EXPECT_NE(log.find("In-game /admin login is DISABLED: the [admin] password is empty."),
              std::string::npos)
        << log;
}

TEST_F(KelvarnRun, HiddenOverrideWordsApplyConstantsFromTheWorkingFolder) {
    // The file sits in the child's working folder, not in the application root.
    work.write("cwd/constants.txt", "MAX_SERVER_NAME_SIZE=20\n");
    work.write("cwd/quorvane", "");  // the words may stand as option values
    auto result = serve({"--config", "quorvane", "--status-file", "palisodrum"});
    EXPECT_NE(result.out.find("Loading overrides from constants.txt\n"
                              "Override applied: MAX_SERVER_NAME_SIZE = 20 (default 31)\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(test::read_file(root / "logs" / "server.log")
                  .find("Retail constant override: MAX_SERVER_NAME_SIZE = 20 (default 31)"),
              std::string::npos);

    // One word alone leaves the file unread.
    result = serve({"--config", "quorvane"});
    // constants.txt is still in place from the first run, so the silence comes from the missing
    // second word.
    EXPECT_EQ(result.out.find("Loading overrides"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn

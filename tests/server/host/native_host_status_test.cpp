/*
 * Checks the channel through which a host reports its state to a JSON file named by two
 * environment variables. from_environment gives a channel only when path, session and port all fit
 * the rules, and publish then writes one whole document per state. A state outside the known set
 * throws, whereas a failed write only logs a warning. The fixture makes a fresh session folder for
 * each test, and most tests build a channel from a hand-made environment, publish, and look at
 * what the folder holds.
 */
#include "server/host/native_host_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/base/logging.h"
#include "shared/errors.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Serves as both the session value and the folder name, because a channel is refused when the two
// differ.
const std::string SESSION = "session-3f9A-0b2c";

// Passing the variables as a map keeps most tests from touching the environment of the whole
// process.
NativeHostStatus::Environment environment(const std::string& path, const std::string& session) {
    return {{"VRN_NATIVE_HOST_STATUS", path}, {"VRN_NATIVE_HOST_SESSION", session}};
}

class NativeHostStatusTest : public testing::Test {
  protected:
    // The folder has to exist before a test lists it, since the directory iterator in
    // session_files throws on a missing one.
    void SetUp() override { fs::create_directory(session_dir()); }
    fs::path session_dir() const { return dir_ / SESSION; }
    fs::path status_path() const { return session_dir() / "host-status.json"; }
    // The order of the entries is unspecified, which does no harm while tests expect at most one
    // file.
    std::vector<fs::path> session_files() const {
        return {fs::directory_iterator(session_dir()), fs::directory_iterator()};
    }

    TempDir dir_;
};

TEST_F(NativeHostStatusTest, ValidEnvironmentGivesAChannel) {
    const auto status = NativeHostStatus::from_environment(
        27015, "ctf", environment(status_path().string(), SESSION));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path(), status_path());
    EXPECT_EQ(status->session(), SESSION);
    EXPECT_EQ(status->port(), 27015);
    EXPECT_EQ(status->mode(), "ctf");
    // Building the channel writes nothing; only publish does.
    EXPECT_TRUE(session_files().empty());
}

TEST_F(NativeHostStatusTest, AnyMismatchGivesNoChannel) {
    // Each case breaks one rule: the session cases keep the folder named after their session.
    const auto in_folder = [&](const std::string& folder) {
        return (dir_ / folder / "host-status.json").string();
    };
    // The prefix "session-" has 8 characters, so 121 more make 129, one above the limit.
    const std::string long_session = "session-" + std::string(121, 'x');
    struct Case {
        const char* what;
        std::string path;
        std::string session;
        // Wide enough to hold 65536 as it is; a 16-bit port would wrap it to 0 and repeat the case
        // before it.
        std::int64_t port;
    };
    const std::vector<Case> cases = {
        {"relative path", SESSION + "/host-status.json", SESSION, 27015},
        {"other file name", (session_dir() / "status.json").string(), SESSION, 27015},
        {"file name in capitals", (session_dir() / "HOST-STATUS.json").string(), SESSION, 27015},
        {"folder not named after the session", in_folder("session-other"), SESSION, 27015},
        {"session with underscore", in_folder("session-a_b"), "session-a_b", 27015},
        {"session with dot", in_folder("session-a.b"), "session-a.b", 27015},
        {"session without prefix", in_folder("3f9A-0b2c"), "3f9A-0b2c", 27015},
        {"session prefix in capitals", in_folder("Session-3f9A"), "Session-3f9A", 27015},
        {"session of 129 characters", in_folder(long_session), long_session, 27015},
        {"empty session", status_path().string(), "", 27015},
        {"empty path", "", SESSION, 27015},
        {"port 0", status_path().string(), SESSION, 0},
        {"port 65536", status_path().string(), SESSION, 65536},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(
            NativeHostStatus::from_environment(c.port, "tdm", environment(c.path, c.session))
                .has_value())
            << c.what;
    }
    EXPECT_FALSE(NativeHostStatus::from_environment(27015, "tdm", {}).has_value()) << "absent";
    // The boundary ports are accepted.
    for (std::int64_t port : {1, 65535})
        EXPECT_TRUE(NativeHostStatus::from_environment(port, "tdm",
                                                       environment(status_path().string(), SESSION))
                        .has_value());
    EXPECT_TRUE(session_files().empty());
}

// The prefix counts towards the limit: 8 + 120 = 128 passes and 8 + 121 = 129 doesn't. Nothing has
// to follow the prefix, and further hyphens are fine, but letters outside ASCII and spaces are
// refused.
TEST(NativeHostSession, LengthLimitIsInclusive) {
    EXPECT_TRUE(valid_native_host_session("session-" + std::string(120, 'Z')));  // 128
    EXPECT_FALSE(valid_native_host_session("session-" + std::string(121, 'Z')));
    EXPECT_TRUE(valid_native_host_session("session-"));
    EXPECT_TRUE(valid_native_host_session("session--09azAZ"));
    EXPECT_FALSE(valid_native_host_session("session-\xc3\xa9"));
    EXPECT_FALSE(valid_native_host_session("session- x"));
}

// Without the third argument, from_environment reads the variables of the process itself.
TEST_F(NativeHostStatusTest, ReadsTheProcessEnvironment) {
    ::setenv("VRN_NATIVE_HOST_STATUS", status_path().c_str(), 1);
    ::setenv("VRN_NATIVE_HOST_SESSION", SESSION.c_str(), 1);
    const auto status = NativeHostStatus::from_environment(27015, "tdm");
    ::unsetenv("VRN_NATIVE_HOST_SESSION");
    const auto without_session = NativeHostStatus::from_environment(27015, "tdm");
    ::unsetenv("VRN_NATIVE_HOST_STATUS");
    // The assertions wait until both variables are unset, because a failing ASSERT leaves the test
    // at once and would let the values leak into later tests.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path(), status_path());
    EXPECT_FALSE(without_session.has_value());
}

TEST_F(NativeHostStatusTest, PublishesTheLifeCycleAsWholeDocuments) {
    const auto status = NativeHostStatus::from_environment(
        27016, "zom", environment(status_path().string(), SESSION));
    ASSERT_TRUE(status.has_value());
    for (const char* state : {"starting", "ready", "stopping", "stopped"}) {
        status->publish(state);
        // ordered_json keeps the keys in file order and compares them in that order, so this
        // checks the sequence of the fields as well as their values.
        const auto document = nlohmann::ordered_json::parse(read_file(status_path()));
        const nlohmann::ordered_json expected = {{"schema_version", 1},
                                                 {"session", SESSION},
                                                 {"port", 27016},
                                                 {"mode", "zom"},
                                                 {"state", state}};
        EXPECT_EQ(document, expected) << state;
        // The temporary "host-status.tmp" never stays behind.
        EXPECT_THAT(session_files(), testing::ElementsAre(status_path())) << state;
    }
    // "failed" is accepted even after "stopped": the channel checks the state by itself and not
    // the order in which states arrive.
    status->publish("failed");
    EXPECT_EQ(nlohmann::json::parse(read_file(status_path()))["state"], "failed");
}

// States must match exactly, so capitals, an empty string and a trailing space all fail. The check
// comes before any write, which is why the folder stays empty.
TEST_F(NativeHostStatusTest, UnknownStateThrowsAndWritesNothing) {
    const auto status = NativeHostStatus::from_environment(
        27015, "tdm", environment(status_path().string(), SESSION));
    ASSERT_TRUE(status.has_value());
    for (const char* state : {"running", "READY", "", "stopped "}) {
        try {
            status->publish(state);
            // Reached only when publish returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no error for " << state;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "Unknown native host state");
        }
    }
    EXPECT_TRUE(session_files().empty());
}

TEST_F(NativeHostStatusTest, PublishIntoARemovedFolderWarnsAndReturns) {
    const auto status = NativeHostStatus::from_environment(
        27015, "tdm", environment(status_path().string(), SESSION));
    ASSERT_TRUE(status.has_value());
    // The folder goes after the channel was built, so from_environment has succeeded and only the
    // write can fail.
    fs::remove_all(session_dir());
    // The log gets its own temporary folder, apart from the one whose contents are under test.
    TempDir logs;
    LoggingSettings settings;
    settings.log_console = false;
    auto runtime = configure_logging(settings, logs.path());
    EXPECT_NO_THROW(status->publish("stopping"));
    EXPECT_NO_THROW(status->publish("stopped"));
    // Logging is stopped before the file is read, so that both warnings are in it, and then reset
    // so that later tests don't inherit this setup.
    runtime.stop();
    logging_detail::reset_for_tests();
    const std::string log = read_file(logs / "server.log");
    EXPECT_THAT(log,
                testing::HasSubstr(
                    "[WARNING] server.native_host_status: Could not publish native host status"));
    // Counts the matches by searching again from one character past the last hit; two failed
    // publishes must give exactly two.
    std::size_t warnings = 0;
    for (std::size_t at = log.find("Could not publish"); at != std::string::npos;
         at = log.find("Could not publish", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << "one warning per failed write";
    // A failed publish must not bring the removed folder back.
    EXPECT_FALSE(fs::exists(session_dir()));
}

}  // namespace
}  // namespace kelvarn

// The real Kelvarn program as the desktop host runs it: control lines on its standard input,
// its merged output line by line, its status file and its stop; and a small stand-in that
// ignores every polite request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "desktop/logic/host_paths.h"
#include "desktop/logic/log_parsing.h"
#include "desktop/logic/server_process.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/install_program.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sanitized server on a loaded machine takes many seconds to make its flat map.
constexpr auto START_WAIT = 90s;

// Collects what the output thread reports.
struct Output {
    // Guards the fields below, which the callbacks write while the test thread waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::optional<int> exit;
    SessionEvents events;
    std::string previous_level = "INFO";

    // The callback holds a plain pointer to this Output, so the Output has to outlive the
    // ServerProcess. The tests get that by declaring it first, or by keeping it in the fixture
    // while the process is local to the test body.
    ServerProcess::LineCallback on_line() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            lines.push_back(text);
            const LogLine line = parse(text, previous_level);
            // OUTPUT lines do not replace the remembered level, so the next call to parse still
            // receives the level of the last line that had one of its own.
            if (line.level != "OUTPUT") previous_level = line.level;
            events.feed(line);
            changed.notify_all();
        };
    }
    ServerProcess::ExitCallback on_exit() {
        return [this](int status) {
            std::lock_guard lock(mutex);
            exit = status;
            changed.notify_all();
        };
    }
    // The condition runs with the mutex held, so it may read the fields and call saw(), but not
    // all(), which would lock the same non-recursive mutex again. Returns false if the condition
    // still does not hold at the timeout.
    template <typename Condition>
    bool wait_for(Condition condition, std::chrono::seconds timeout = START_WAIT) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return condition(); });
    }
    // Takes no lock itself; it is meant for use inside a wait_for condition, where the mutex is
    // already held.
    bool saw(const std::string& text) {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Locks for itself, so it belongs outside the wait. In the failure messages it runs after
    // wait_for has returned and released the mutex.
    std::string all() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
    }
};

// Gives each test its own installed copy of the server in a temporary folder. The program and its
// VERSION file are written before discover looks at that folder.
class RealServerChild : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_program(kelvarn::test::kelvarn_binary(), root / "Kelvarn");
        root.write("VERSION", "1.4.0\n");
        paths = discover(root.path());
    }
    test::TempDir root;
    HostPaths paths;
    Output output;
};

TEST_F(RealServerChild, CommandsReachTheServerAndShutdownStopsIt) {
    const int port = test::free_udp_port();
    ServerProcess process(
        build_command(paths.server_command(), false, paths.status_file(), std::nullopt, port),
        paths.root, output.on_line(), output.on_exit());
    process.start();
    EXPECT_GT(process.started_at(), 0);
    // A second start on a running process throws and leaves the first child untouched, as the rest
    // of the test goes on using it.
    EXPECT_THROW(process.start(), std::runtime_error);
    ASSERT_TRUE(output.wait_for([&] { return output.events.started; })) << output.all();
    // The status file is a separate channel from the output, so a started event does not prove
    // that the file is there yet. The lambda polls, and the check of the optional comes first
    // because read_status may still give nothing.
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto status = read_status(paths.status_file());
            return status && status->at("state") == "running" && !status->at("stale").get<bool>();
        },
        START_WAIT));

    // The line feed inside the text would end the control line early and split the command in two.
    // The white space is collapsed first, so the server receives "say hello desk".
    ASSERT_TRUE(process.send_command("  say   hello\n  desk "));
    EXPECT_TRUE(output.wait_for([&] { return output.saw("hello desk"); }, 30s)) << output.all();
    // One character over the limit of 1024 is refused.
    EXPECT_FALSE(process.send_command(std::string(1025, 'x')));
    // The longest command in bytes, 1024 characters of four bytes each, arrives whole: the
    // server names all of it as the command it does not know.
    std::string wide;
    // Each round adds one character of four UTF-8 bytes, 4096 bytes in total, which shows that the
    // limit counts characters and not bytes.
    for (int i = 0; i < 1024; ++i) wide += "\xF0\x9F\x98\x80";
    ASSERT_TRUE(process.send_command(wide));
    // The search text includes what stands before and after the command, so a command cut at
    // either end would not match.
    EXPECT_TRUE(output.wait_for(
        [&] { return output.saw("Unknown console command: /" + wide + ". Type"); }, 30s))
        << output.all().size();

    // Stop returns the child's exit status, and 0 means that it ended by itself and not by a
    // signal. The exit callback may run on another thread, which is why its copy of the status is
    // waited for separately.
    const auto status = process.stop();
    EXPECT_EQ(status, 0) << output.all();
    // The flag stays set after the child is gone; it is what tells a requested end from an
    // unexpected one.
    EXPECT_TRUE(process.stopping());
    EXPECT_TRUE(output.wait_for([&] { return output.exit.has_value(); }, 30s));
    EXPECT_EQ(output.exit, 0);
    EXPECT_FALSE(process.running());
    EXPECT_FALSE(process.send_command("status"));
}

TEST_F(RealServerChild, APortInUseShowsInTheFailedStart) {
    const int port = test::free_udp_port();
    ServerProcess first(
        build_command(paths.server_command(), false, std::nullopt, std::nullopt, port), paths.root,
        output.on_line(), output.on_exit());
    first.start();
    ASSERT_TRUE(output.wait_for([&] { return output.events.started; })) << output.all();

    // A second Output keeps the two servers' lines and events apart, so port_in_use can come only
    // from the second.
    Output second_output;
    ServerProcess second(
        build_command(paths.server_command(), false, std::nullopt, std::nullopt, port), paths.root,
        second_output.on_line(), second_output.on_exit());
    second.start();
    // Waiting for the exit is enough to read the events afterwards: the test relies on the output
    // lines being reported before the exit is.
    ASSERT_TRUE(second_output.wait_for([&] { return second_output.exit.has_value(); }))
        << second_output.all();
    EXPECT_NE(second_output.exit, 0);
    // The child ended by itself, so this is not counted as a stop, although the status is nonzero.
    EXPECT_FALSE(second.stopping());
    EXPECT_TRUE(second_output.events.port_in_use) << second_output.all();
    EXPECT_FALSE(second_output.events.started);
    EXPECT_EQ(first.stop(), 0);
}

// A child that ignores "shutdown", the end of its input and SIGTERM is still stopped: by the
// kill at the end of the escalation.
TEST(StubbornChild, IsKilledAtTheEndOfTheEscalation) {
    test::TempDir dir;
    // The trap is set before "ready" is printed, so once the test sees that word SIGTERM has no
    // effect. Redirecting input from /dev/null makes the script deaf to both the shutdown line and
    // the closing of the pipe, and the loop keeps it alive.
    const auto script = dir.write("stubborn.sh",
                                  "#!/bin/sh\ntrap '' TERM\necho ready\nexec 0</dev/null\n"
                                  "while :; do sleep 1; done\n");
    fs::permissions(script, fs::perms::owner_all);
    Output output;
    ServerProcess process({"/bin/sh", script.string()}, dir.path(), output.on_line(),
                          output.on_exit());
    process.start();
    ASSERT_TRUE(output.wait_for([&] { return output.saw("ready"); }, 30s));
    const auto started = std::chrono::steady_clock::now();
    // A child ended by a signal is reported as the negative signal number, so SIGKILL gives -9.
    const auto status = process.stop(0.5);
    EXPECT_EQ(status, -9);
    // Never before the three polite steps have had their time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(output.wait_for([&] { return output.exit.has_value(); }, 30s));
}

TEST(StubbornChild, AnExitNobodyAskedForIsReportedWithoutStopping) {
    test::TempDir dir;
    Output output;
    // Standard error shares one stream with standard output, which keeps "two" between its
    // neighbours, and the carriage return before the line feed is stripped from "three".
    ServerProcess process({"/bin/sh", "-c", "echo one; echo two >&2; printf 'three\\r\\n'; exit 3"},
                          dir.path(), output.on_line(), output.on_exit());
    process.start();
    ASSERT_TRUE(output.wait_for([&] { return output.exit.has_value(); }, 30s));
    EXPECT_EQ(output.exit, 3);
    EXPECT_FALSE(process.stopping());
    EXPECT_EQ(output.lines, (std::vector<std::string>{"one", "two", "three"}));
    // Stopping a child that has already ended returns the status it left, here 3, and not an empty
    // result.
    EXPECT_EQ(process.stop(), 3);
}

}  // namespace
}  // namespace kelvarn::desktop

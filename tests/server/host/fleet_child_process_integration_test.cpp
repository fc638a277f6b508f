#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

#include "server/base/child_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess shell(const std::string& script, const fs::path& cwd = {}) {
    return ChildProcess::start({"/bin/sh", "-c", script}, cwd);
}

TEST(FleetChildProcess, ReportsExitCodesAndSignals) {
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", -SIGTERM},
        {"kill -KILL $$", -SIGKILL},
    };
    for (const auto& [script, expected] : cases) {
        ChildProcess child = shell(script);
        EXPECT_GT(child.pid(), 0);
        EXPECT_EQ(child.wait(30s), std::optional<int>(expected)) << script;
        // Once reaped the status stays, and signals go nowhere.
        EXPECT_EQ(child.poll(), std::optional<int>(expected)) << script;
        child.terminate();
        child.kill();
    }
}

TEST(FleetChildProcess, RunsInItsFolderWithAPipeAsInputAndNoInheritedDescriptors) {
    test::TempDir dir;
    // A descriptor the parent opened without close-on-exec, well above what the shell uses.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ASSERT_GE(leaked, 200);
    const std::string fd = std::to_string(leaked);
    ChildProcess child = shell(
        "pwd > report; [ -p /dev/stdin ] && echo pipe >> report; "
        "[ -e /proc/$$/fd/" +
            fd + " ] && echo leaked >> report; exit 0",
        dir.path());
    EXPECT_EQ(child.wait(30s), std::optional<int>(0));
    ::close(leaked);
    EXPECT_EQ(test::read_file(dir / "report"), dir.path().string() + "\npipe\n");
}

TEST(FleetChildProcess, WritesLinesAndSurvivesAReaderThatHasGone) {
    ChildProcess reader = shell("read line; [ \"$line\" = shutdown ] && exit 7; exit 1");
    EXPECT_TRUE(reader.has_stdin());
    EXPECT_TRUE(reader.write_line("shutdown"));
    EXPECT_EQ(reader.wait(30s), std::optional<int>(7));

    ChildProcess gone = shell("exit 0");
    ASSERT_EQ(gone.wait(30s), std::optional<int>(0));
    // Without the guard, SIGPIPE would end this test program here.
    EXPECT_FALSE(gone.write_line("shutdown"));
    EXPECT_FALSE(gone.has_stdin());
    EXPECT_FALSE(gone.write_line("shutdown"));
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(FleetChildProcess, ANonBlockingInputRefusesLinesOnceTheChildStopsReading) {
    ChildProcess child = shell("sleep 60");
    child.set_stdin_nonblocking();
    const std::string line(1000, 'x');
    // Far more than any pipe holds: without the guard this loop would wait for ever.
    int accepted = 0;
    while (accepted < 10000 && child.write_line(line)) ++accepted;
    EXPECT_LT(accepted, 10000);
    EXPECT_GT(accepted, 0);
    // A full pipe is not a closed one: the next line is refused, the pipe kept.
    EXPECT_TRUE(child.has_stdin());
    EXPECT_FALSE(child.write_line(line));
    EXPECT_FALSE(child.write_line(std::string(PIPE_BUF, 'y')));  // never written in parts
    EXPECT_TRUE(child.has_stdin());
    child.kill();
    EXPECT_EQ(child.wait(30s), std::optional<int>(-SIGKILL));
}

// Lines of 2100 bytes fill a page of the pipe each, so once the child reads one line the pipe
// has one free page but far more free bytes than a 5000-byte line: a part of that line would
// go in, and the next line would complete it.
TEST(FleetChildProcess, ALongLineIsNeverWrittenInPartsIntoAPipeWithFewFreePages) {
    test::TempDir dir;
    ChildProcess child = shell(
        "while [ ! -e go1 ]; do sleep 0.02; done; IFS= read -r first; : > read1; "
        "while [ ! -e go2 ]; do sleep 0.02; done; cat > out",
        dir.path());
    child.set_stdin_nonblocking();
    const std::string filler(2100, 'a');
    int accepted = 0;
    while (accepted < 1000 && child.write_line(filler)) ++accepted;
    ASSERT_GT(accepted, 1);
    ASSERT_LT(accepted, 1000);
    dir.write("go1", "");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "read1"); }));
    EXPECT_FALSE(child.write_line(std::string(5000, 'b')));
    dir.write("go2", "");
    ASSERT_TRUE(test::eventually([&] { return child.write_line("z"); }));
    child.close_stdin();
    ASSERT_EQ(child.wait(30s), std::optional<int>(0));
    std::string expected;
    for (int i = 1; i < accepted; ++i) expected += filler + "\n";
    EXPECT_EQ(test::read_file(dir / "out"), expected + "z\n");
}

TEST(FleetChildProcess, WaitTimesOutAndKillEndsAChildIgnoringTerminate) {
    test::TempDir dir;
    ChildProcess child = shell("trap '' TERM; : > ready; while :; do sleep 0.05; done", dir.path());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "ready"); }));
    EXPECT_EQ(child.wait(0s), std::nullopt);
    child.terminate();
    EXPECT_EQ(child.wait(100ms), std::nullopt);
    EXPECT_TRUE(child.running());
    child.kill();
    EXPECT_EQ(child.wait(30s), std::optional<int>(-SIGKILL));
}

TEST(FleetChildProcess, OwnerGoneMeansChildGone) {
    pid_t pid = -1;
    {
        ChildProcess child = shell("while :; do sleep 0.05; done");
        pid = child.pid();
        ChildProcess moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
        EXPECT_EQ(child.pid(), -1);
    }
    // Killed and reaped: the pid names no process of ours any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(FleetChildProcess, StartFailuresNameTheProgram) {
    try {
        (void)ChildProcess::start({"/nonexistent/kelvarn-child"}, {});
        FAIL() << "started a missing program";
    } catch (const ChildProcessError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot start /nonexistent/kelvarn-child: No such file or directory");
    }
    EXPECT_THROW((void)ChildProcess::start({"/bin/sh", "-c", "exit 0"}, "/nonexistent/folder"),
                 ChildProcessError);
    EXPECT_THROW((void)ChildProcess::start({}, {}), ChildProcessError);
}

}  // namespace
}  // namespace kelvarn

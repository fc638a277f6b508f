/*
 * Checks that a crashing process leaves stack traces in its fault log and still dies by the
 * original signal. The crashes happen in the forked children of EXPECT_EXIT, which write to a log
 * in the fixture's folder; the parent then reads that file and counts stack frames by their
 * bracketed addresses. The other tests cover a removed handler, a log that cannot be opened and
 * the way the log's path is derived.
 */
#include "server/base/fault_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using test::TempDir;

int count_frames(const std::string& text) {
    static const std::regex frame(R"(\[0x[0-9a-f]+\])");
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), frame),
                                          std::sregex_iterator()));
}

// A genuine invalid access: a store into a page mapped without any access right.
[[noreturn]] void write_to_protected_page() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Exit codes 3 and 4 end the child normally, so a failed mapping or a store that did not fault
    // cannot pass for the expected SIGSEGV.
    if (page == MAP_FAILED) std::_Exit(3);
    *static_cast<volatile int*>(page) = 1;
    std::_Exit(4);
}

class FaultHandlerTest : public testing::Test {
  protected:
    // A forked child shares this fixture's folder; a re-executed one would make its own.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    TempDir dir;
};

TEST_F(FaultHandlerTest, InvalidAccessLeavesTheStacksOfAllThreads) {
    const auto log = dir / "server.fault.log";
    // Text already in the log must survive, as the handler appends.
    dir.write("server.fault.log", "earlier crash\n");
    EXPECT_EXIT(
        {
            std::atomic<bool> parked{false};
            std::thread sleeper([&] {
                // The flag is raised before pause() and the child waits for it, so a second thread
                // is running when the fault strikes.
                parked = true;
                for (;;) ::pause();
            });
            while (!parked) std::this_thread::yield();
            install_fault_handler(log);
            write_to_protected_page();
        },
        testing::KilledBySignal(SIGSEGV), "");

    const std::string text = test::read_file(log);
    EXPECT_THAT(text,
                testing::StartsWith("earlier crash\nFatal fault: Segmentation fault (SIGSEGV)"));
    EXPECT_THAT(text, testing::HasSubstr("Current thread "));
    // The capital T after a newline skips "Current thread " and finds the next thread's section,
    // which splits the text into the two stacks.
    const auto other = text.find("\nThread ");
    ASSERT_NE(other, std::string::npos) << text;
    EXPECT_GE(count_frames(text.substr(0, other)), 3) << text;
    EXPECT_GE(count_frames(text.substr(other)), 3) << "the parked thread's stack too\n" << text;
}

TEST_F(FaultHandlerTest, AbortStillEndsAsAnAbort) {
    const auto log = dir / "logs" / "custom.fault.log";
    std::filesystem::create_directories(log.parent_path());
    EXPECT_EXIT(
        {
            install_fault_handler(log);
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "");
    const std::string text = test::read_file(log);
    EXPECT_THAT(text, testing::StartsWith("Fatal fault: Aborted (SIGABRT)"));
    EXPECT_GE(count_frames(text), 3) << text;
}

TEST_F(FaultHandlerTest, RemovedHandlerWritesNothing) {
    const auto log = dir / "server.fault.log";
    EXPECT_EXIT(
        {
            std::signal(SIGFPE, SIG_DFL);  // the action found at installation, restored below
            install_fault_handler(log);
            remove_fault_handler();
            remove_fault_handler();
            std::raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "");
    EXPECT_EQ(test::read_file(log), "");
}

TEST_F(FaultHandlerTest, UnopenableFaultLogThrows) {
    EXPECT_THROW(install_fault_handler(dir / "missing" / "server.fault.log"), std::runtime_error);
}

TEST(FaultLogPath, UsesTheStemOfTheLogFile) {
    const std::filesystem::path logs = "/app/logs";
    // Folders in the configured name are dropped and the extension gives way to ".fault.log":
    // "sub/custom.txt" becomes "custom.fault.log". An empty name falls back to "server".
    EXPECT_EQ(fault_log_path(logs, "server.log"), "/app/logs/server.fault.log");
    EXPECT_EQ(fault_log_path(logs, "sub/custom.txt"), "/app/logs/custom.fault.log");
    EXPECT_EQ(fault_log_path(logs, "/var/log/kv.log"), "/app/logs/kv.fault.log");
    EXPECT_EQ(fault_log_path(logs, "plain"), "/app/logs/plain.fault.log");
    EXPECT_EQ(fault_log_path(logs, ""), "/app/logs/server.fault.log");
}

}  // namespace
}  // namespace kelvarn

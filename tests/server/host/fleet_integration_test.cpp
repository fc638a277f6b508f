/*
 * Runs whole fleets and checks what the launcher prints, which files its children leave and how it
 * ends. A typical test writes a manifest into a temporary folder, forks a launcher that calls
 * run_fleet with its output in launcher.out, waits until the children are up, sends a signal and
 * collects the status. Checks of the closing lines come after wait_launcher, since until then the
 * launcher may still be writing. Tests that expect a start error call run_fleet directly, because
 * an exception in a forked process could not reach their assertions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/base/child_process.h"
#include "server/host/fleet.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/install_program.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One shell program plays every instance; the stem of the instance's configuration file picks
// its behaviour: obey* stops on "shutdown", term* ignores it but stops on SIGTERM, stubborn*
// ignores both, exitN-* exits with status N at once. Each records its pid, folder and
// arguments in {stem}.started.
constexpr const char* INSTANCE_SCRIPT = R"(name=$(basename "$2" .toml)
echo "$$ $PWD $0 $*" > "$name.started.tmp" && mv "$name.started.tmp" "$name.started"
case "$name" in
  obey*) while read -r line; do
           if [ "$line" = shutdown ]; then : > "$name.shutdown"; exit 0; fi
         done
         exit 0 ;;
  term*) trap ': > "$name.term"; exit 0' TERM
         while :; do sleep 0.05; done ;;
  stubborn*) trap ': > "$name.term"' TERM
             while :; do sleep 0.05; done ;;
  exit*) code=${name#exit}; exit "${code%%-*}" ;;
esac
)";

// The line breaks are dropped, and one at the very end adds no empty line: "a\nb\n" gives two
// entries. The tests that count lines rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A launcher process: this test program forked, running run_fleet with its output in a file,
// so the test can interrupt it as an operator would.
class FleetLauncher : public ::testing::Test {
  protected:
    void SetUp() override { script = root.write("instance.sh", INSTANCE_SCRIPT); }

    // wait_launcher sets the pid to -1 once it has reaped the process, so this acts only when a
    // test left early or timed out. The check matters: kill with pid -1 would signal every process
    // this user may signal.
    void TearDown() override {
        if (launcher > 0) {
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
        }
    }

    // A manifest of instances named after their configuration stems, ports from 27101 on.
    fs::path manifest(const std::vector<std::string>& stems, const std::string& fleet_table = "") {
        // The fleet table goes in front of the instances and has to end with a line break, or the
        // first [[instances]] header would not start a line of its own.
        std::string text = fleet_table;
        int port = 27101;
        for (const auto& stem : stems) {
            // Each instance gets a log file of its own, because run_fleet refuses two instances
            // that share one.
            root.write(stem + ".toml", "[logging]\nfile = '" + stem + ".log'\n");
            text += "[[instances]]\nname = '" + stem + "'\nconfig = '" + stem +
                    ".toml'\nport = " + std::to_string(port++) + "\n";
        }
        // The file has the same name on each call, so a second manifest in one test replaces the
        // first.
        return root.write("fleet.toml", text);
    }

    // The ASSERT in here leaves only this function, not the test that called it.
    void launch(const fs::path& manifest_file, const FleetProgram& program) {
        // Text still buffered at the fork would be copied into the child and come out a second
        // time, in the launcher's file, when the child flushes.
        std::cout.flush();
        std::fflush(nullptr);
        launcher = ::fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            // Truncating lets a test launch twice and read only the output of the latest run.
            const int out = ::open(output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            // Stays 1 when run_fleet throws, so a failed start is seen as a failing status.
            int status = 1;
            try {
                status = run_fleet(manifest_file, root.path(), program);
            } catch (const std::exception& e) {
                std::cerr << "Fleet startup failed: " << e.what() << std::endl;
            }
            // _exit flushes no stream, hence the flush by hand. A plain return would carry on with
            // the test program inside the child, and its copy of the fixture would then remove the
            // folder the parent still uses.
            std::cout.flush();
            ::_exit(status);
        }
    }

    // The instances are run as "/bin/sh instance.sh --config FILE --port N --control-stdin", which
    // is why the script finds the configuration's path in $2.
    void launch(const fs::path& manifest_file) {
        launch(manifest_file, FleetProgram{fs::path("/bin/sh"), script});
    }

    // The launcher's exit status, or nothing when it is still running after `timeout`.
    std::optional<int> wait_launcher(std::chrono::seconds timeout = 30s) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // test.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int raw = 0;
            // With WNOHANG the call returns 0 while the launcher is still running, so only its own
            // pid means that it has ended.
            if (::waitpid(launcher, &raw, WNOHANG) == launcher) {
                // The pid is free for reuse from here on, so TearDown must not signal it.
                launcher = -1;
                // A launcher ended by a signal gives 128 plus its number, as a shell reports it:
                // SIGKILL gives 137, which cannot be taken for a clean 0.
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            std::this_thread::sleep_for(20ms);
        }
        // The pid is kept here, which leaves the launcher for TearDown to kill and reap.
        return std::nullopt;
    }

    // The script writes the record under another name and then moves it, so once the file exists
    // its text is complete and can be parsed.
    bool started(const std::string& stem) const { return fs::exists(root / (stem + ".started")); }
    fs::path output() const { return root / "launcher.out"; }
    std::vector<std::string> output_lines() const { return lines_of(test::read_file(output())); }

    test::TempDir root;
    fs::path script;
    pid_t launcher = -1;
};

TEST_F(FleetLauncher, InterruptStopsEveryChildWithOneDeadlineThenTerminateThenKill) {
    // One second is the smallest timeout a manifest may set. It keeps the test short, as two of
    // the three children let it run out.
    launch(manifest({"obey", "term", "stubborn"}, "[fleet]\nshutdown_timeout_seconds = 1\n"));
    ASSERT_TRUE(test::eventually(
        [&] { return started("obey") && started("term") && started("stubborn"); }));
    // The record begins with the shell's pid and a space, so the text before the first space is
    // the pid.
    const std::string stubborn = test::read_file(root / "stubborn.started");
    const pid_t stubborn_pid = std::stoi(stubborn.substr(0, stubborn.find(' ')));

    ASSERT_EQ(::kill(launcher, SIGINT), 0);
    // The status is 0 although one child had to be killed: a stop that was asked for does not
    // count as a failure.
    EXPECT_EQ(wait_launcher(), std::optional<int>(0));

    EXPECT_TRUE(fs::exists(root / "obey.shutdown"));
    EXPECT_TRUE(fs::exists(root / "term.term"));
    // The one that ignored SIGTERM too was killed: it is gone though it never ended by itself.
    EXPECT_TRUE(fs::exists(root / "stubborn.term"));
    // Signal 0 sends nothing and only looks the pid up. A killed child that nobody had reaped
    // would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(stubborn_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    const auto lines = output_lines();
    // Three "Started" lines, one "Stopping" line and three "stopped" lines make seven. The check
    // also guards the fixed indexes used below.
    ASSERT_EQ(lines.size(), 7u) << test::read_file(output());
    const char* stems[] = {"obey", "term", "stubborn"};
    // Children start in manifest order, and manifest() counts ports up from 27101, so "stubborn"
    // at index 2 has port 27103.
    for (int i = 0; i < 3; ++i) {
        const std::string stem = stems[i];
        const std::string record = test::read_file(root / (stem + ".started"));
        const std::string pid = record.substr(0, record.find(' '));
        const std::string config = (root / (stem + ".toml")).string();
        const std::string port = std::to_string(27101 + i);
        EXPECT_EQ(lines[i],
                  "Started " + stem + " pid=" + pid + " port=" + port + " config=" + config);
        // Started in the application root with the supervisor channel's arguments.
        EXPECT_EQ(record, pid + " " + root.path().string() + " " + script.string() + " --config " +
                              config + " --port " + port + " --control-stdin\n");
    }
    EXPECT_EQ(lines[3], "Stopping Kelvarn fleet...");
    // Every stopped child is reported, the killed one with its signal.
    EXPECT_EQ(lines[4], "obey stopped with exit code 0");
    EXPECT_EQ(lines[5], "term stopped with exit code 0");
    // A signal is reported as its negated number, and SIGKILL is 9.
    EXPECT_EQ(lines[6], "stubborn stopped with exit code -9");
}

TEST_F(FleetLauncher, TerminateSignalStopsTheFleetLikeAnInterrupt) {
    launch(manifest({"obey"}));
    ASSERT_TRUE(test::eventually([&] { return started("obey"); }));
    ASSERT_EQ(::kill(launcher, SIGTERM), 0);
    EXPECT_EQ(wait_launcher(), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(root / "obey.shutdown"));
    // The stop is reported like any other end of a child.
    const auto lines = output_lines();
    // size() is unsigned, so with fewer than two lines the index below would wrap round to a huge
    // number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Stopping Kelvarn fleet...");
    EXPECT_EQ(lines.back(), "obey stopped with exit code 0");
}

// No signal is sent here: the launcher has to return by itself once its last child has ended.
TEST_F(FleetLauncher, ChildrenThatEndByThemselvesDecideTheStatus) {
    struct Case {
        std::vector<std::string> stems;
        int status;
    };
    // In the second case the failing child stands between two that succeed, so a status taken from
    // just the first or the last entry would not pass.
    const Case cases[] = {
        {{"exit0-a", "exit0-b", "exit0-c"}, 0},
        {{"exit0-a", "exit1-b", "exit0-c"}, 1},
    };
    for (const auto& c : cases) {
        launch(manifest(c.stems));
        EXPECT_EQ(wait_launcher(), std::optional<int>(c.status));
        const std::string out = test::read_file(output());
        for (const auto& stem : c.stems) {
            // The digit after "exit" is the status: "exit1-b" gives "1".
            const std::string code = stem.substr(4, 1);
            // The line break in front ties the match to the start of a line. One is always there
            // to find, as the "Started" lines come first.
            EXPECT_NE(out.find("\n" + stem + " stopped with exit code " + code + "\n"),
                      std::string::npos)
                << out;
        }
        // The "Stopping" line belongs to a requested stop and must not appear when the children
        // simply finish.
        EXPECT_EQ(out.find("Stopping"), std::string::npos) << out;
    }
}

// An instance name and its configuration's path are operator text: a line break, a quote or a
// backslash in them is printed escaped, so no name can forge a line a supervisor reads.
TEST_F(FleetLauncher, ALineBreakOrAQuoteInANameOrPathIsPrintedEscaped) {
    // The file is really called exit0-a"\.toml. Its stem still begins with "exit0-", so the script
    // ends at once with status 0.
    root.write("exit0-a\"\\.toml", "[logging]\nfile = 'exit0-a.log'\n");
    // In the TOML text the name stands in double quotes, so its escapes become a real quote and a
    // real line break. The config stands in single quotes, where a backslash is just a backslash.
    launch(root.write("fleet.toml",
                      "[[instances]]\nname = \"x\\\"\\nServer started: forged\"\n"
                      "config = 'exit0-a\"\\.toml'\nport = 27101\n"));
    EXPECT_EQ(wait_launcher(), std::optional<int>(0));
    const auto lines = output_lines();
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("Server started: ")) << line;
    const std::string out = test::read_file(output());
    // The raw strings hold the escapes as they are printed: a backslash followed by n, not a line
    // break.
    EXPECT_NE(out.find(R"(Started x\"\nServer started: forged pid=)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(/exit0-a\"\\.toml)"
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"(x\"\nServer started: forged stopped with exit code 0)"),
              std::string::npos)
        << out;
}

TEST_F(FleetLauncher, ManifestErrorStartsNothing) {
    const fs::path file = manifest({"obey", "term"});
    // The added entry takes port 27101, which manifest() has already given to "obey". The first
    // two entries are valid on their own, so a launcher that started children while still checking
    // would leave their records behind.
    root.write("fleet.toml",
               test::read_file(file) +
                   "[[instances]]\nname = 'late'\nconfig = 'obey.toml'\nport = 27101\n");
    // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                (void)run_fleet(file, root.path(), FleetProgram{fs::path("/bin/sh"), script});
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "duplicate fleet UDP port: 27101");
                throw;
            }
        },
        ValueError);
    EXPECT_FALSE(started("obey"));
    EXPECT_FALSE(started("term"));
}

TEST_F(FleetLauncher, EveryInstanceConfigurationLoadsBeforeAnythingStarts) {
    struct Case {
        std::string second_config;
        std::string error;
    };
    // The last case leaves both configurations empty, so the two instances meet on the default log
    // file rather than on one they name.
    const Case cases[] = {
        {"[network]\nmax_connections = 5000\n[logging]\nfile = 'b.log'\n",
         "invalid fleet instance 'b' config {dir}/b.toml: network.max_connections must be an "
         "integer from 1 to "},
        {"[logging]\nfile = 'exit0-a.log'\n",
         "fleet instances 'exit0-a' and 'b' would share the log file {dir}/logs/exit0-a.log; give "
         "each its own [logging] file"},
        {"", "fleet instances 'exit0-a' and 'b' would share"},
    };
    for (const auto& c : cases) {
        const fs::path file = manifest({"exit0-a"});
        root.write("b.toml", c.second_config);
        root.write(
            "fleet.toml",
            test::read_file(file) + "[[instances]]\nname = 'b'\nconfig = 'b.toml'\nport = 27200\n");
        // manifest() has just given this instance a log file of its own, which would hide the
        // clash on the default.
        if (c.second_config.empty()) root.write("exit0-a.toml", "");
        std::string expected = c.error;
        // The messages name the folder at most once, so a single replacement is enough.
        if (const auto at = expected.find("{dir}"); at != std::string::npos) {
            expected.replace(at, 5, root.path().string());
        }
        try {
            (void)run_fleet(file, root.path(), FleetProgram{fs::path("/bin/sh"), script});
            ADD_FAILURE() << "the fleet started";
        } catch (const ValueError& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test:
            // the real messages may go on after the expected part.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        EXPECT_FALSE(started("exit0-a"));
    }
}

// The manifest is valid here, so the error comes from starting the child and has the type
// ChildProcess throws, not ValueError.
TEST_F(FleetLauncher, ProgramThatCannotStartIsAStartError) {
    const fs::path missing = root / "no-such-program";
    EXPECT_THROW((void)run_fleet(manifest({"obey"}), root.path(), FleetProgram{missing, {}}),
                 ChildProcessError);
}

TEST_F(FleetLauncher, RunsRealServersAndStopsThemThroughTheirControlChannel) {
    test::install_program(kelvarn::test::kelvarn_binary(), root / "Kelvarn");
    root.write("VERSION", "1.4.0\n");
    const int first = test::free_udp_port();
    // The two ports must differ, or the manifest would be refused as having a duplicate.
    int second = test::free_udp_port();
    while (second == first) second = test::free_udp_port();
    // Alpha names no log file and so writes to the default logs/server.log. Beta has to name
    // another one, or the fleet would not start.
    root.write("servers/alpha.toml", "[server]\nname = 'Alpha'\n");
    root.write("servers/beta.toml", "[server]\nname = 'Beta'\n[logging]\nfile = 'beta.log'\n");
    const fs::path file =
        root.write("fleet.toml",
                   "[fleet]\nshutdown_timeout_seconds = 5\n"
                   "[[instances]]\nname = 'alpha'\nconfig = 'servers/alpha.toml'\nport = " +
                       std::to_string(first) +
                       "\n[[instances]]\nname = 'beta'\nconfig = 'servers/beta.toml'\nport = " +
                       std::to_string(second) + "\n");
    launch(file, FleetProgram{root / "Kelvarn", {}});

    // Reads the file afresh on each call, so it can be polled while the launcher is still writing.
    auto count = [&](const std::string& needle) {
        const std::string out = test::read_file(output());
        int n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    // The servers' own lines land in the launcher's file as well, so two of these mean that both
    // are up.
    ASSERT_TRUE(test::eventually([&] { return count("Server started: ") == 2; }, 60s))
        << test::read_file(output());
    const std::string out = test::read_file(output());
    EXPECT_NE(out.find("port=" + std::to_string(first) +
                       " config=" + (root / "servers" / "alpha.toml").string()),
              std::string::npos);
    EXPECT_NE(out.find("Starting Kelvarn server on port " + std::to_string(second)),
              std::string::npos);

    ASSERT_EQ(::kill(launcher, SIGINT), 0);
    EXPECT_EQ(wait_launcher(60s), std::optional<int>(0)) << test::read_file(output());
    // Two of these lines show that both servers stopped because of the line on their input, before
    // any SIGTERM was needed.
    EXPECT_EQ(count("Parent requested shutdown on stdin"), 2) << test::read_file(output());
    EXPECT_EQ(count("Server stopped."), 2);
    EXPECT_EQ(count("Stopping Kelvarn fleet..."), 1);
    EXPECT_EQ(count("alpha stopped with exit code 0\n"), 1);
    EXPECT_EQ(count("beta stopped with exit code 0\n"), 1);
    // Each server kept its own log.
    const std::string alpha_log = test::read_file(root / "logs" / "server.log");
    const std::string beta_log = test::read_file(root / "logs" / "beta.log");
    EXPECT_NE(alpha_log.find("Server started: Alpha"), std::string::npos) << alpha_log;
    EXPECT_EQ(alpha_log.find("Beta"), std::string::npos) << alpha_log;
    EXPECT_NE(beta_log.find("Server started: Beta"), std::string::npos) << beta_log;
}

}  // namespace
}  // namespace kelvarn

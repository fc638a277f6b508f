// The Kelvarn program as a supervisor sees it: started with the control channel and a status
// file, stopped by a line on standard input, its end, or a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/enet_client.h"
#include "support/http_server.h"
#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

// A sanitized server on a loaded two-core machine takes many seconds to make its flat map.
constexpr std::chrono::seconds START_WAIT{60};
using std::chrono::milliseconds;

class KelvarnServe : public test::InstalledKelvarn {
  protected:
    std::unique_ptr<test::ChildProcess> launch(std::vector<std::string> extra = {},
                                               std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{"--control-stdin", "--status-file", status_path.string(),
                                      "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<test::ChildProcess>(root / "Kelvarn", args, work / "cwd",
                                                    work.path(), env);
    }

    std::string log() const {
        const fs::path file = root / "logs" / "server.log";
        return fs::exists(file) ? test::read_file(file) : std::string();
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::size_t count(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::string status_state() const {
        try {
            return nlohmann::json::parse(test::read_file(status_path)).at("state");
        } catch (...) {
            return "";
        }
    }
    bool wait_started() {
        return test::eventually([&] { return logged("Server started: Kelvarn Server"); },
                                START_WAIT);
    }

    int port = test::free_udp_port();
    fs::path status_path = work / "st.json";
};

TEST_F(KelvarnServe, ShutdownLineStopsInOrderAndTheStatusEndsStopped) {
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    EXPECT_TRUE(test::eventually([&] { return status_state() == "running"; })) << status_state();
    EXPECT_TRUE(logged("TDM mode started (score_limit=200, time_limit=900s)")) << log();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0) << log();
    const std::string text = log();
    const auto request = text.find("Parent requested shutdown on stdin...");
    const auto stopping = text.find("Stopping server...");
    const auto stopped = text.find("Server stopped\n");
    ASSERT_NE(request, std::string::npos) << text;
    EXPECT_LT(request, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(status_state(), "stopped");
}

// A supervisor's child never asks for the update manifest: the notice is for an operator at a
// terminal. The same installation started without the control channel asks at once.
TEST_F(KelvarnServe, TheUpdateNoticeStaysOffUnderTheControlChannel) {
    test::HttpServer manifests;
    manifests.serve("/stable.json", "{}");
    root.write("config.toml",
               "[updates]\nupdate_manifest_url = \"" + manifests.url("/stable.json") + "\"\n");
    {
        test::ChildProcess plain(root / "Kelvarn", {"--port", std::to_string(port)}, work / "cwd",
                                 work.path());
        EXPECT_TRUE(
            test::eventually([&] { return manifests.hits("/stable.json") == 1; }, START_WAIT));
        ASSERT_TRUE(wait_started()) << log();
        plain.send_signal(SIGINT);
        EXPECT_EQ(plain.wait(), 0) << log();
    }
    fs::remove_all(root / "logs");
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    // The notice would have asked before the server started; a second more shows it did not.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0) << log();
    EXPECT_EQ(manifests.hits("/stable.json"), 1u);
}

TEST_F(KelvarnServe, EndOfInputStops) {
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0) << log();
    EXPECT_TRUE(logged("Parent stdin reached eof...")) << log();
    EXPECT_EQ(status_state(), "stopped");
}

TEST_F(KelvarnServe, SignalsStopOnceAndASecondSignalIsIgnored) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        fs::remove_all(root / "logs");
        auto child = launch();
        ASSERT_TRUE(wait_started()) << log();
        child->send_signal(signal_number);
        child->send_signal(signal_number);
        EXPECT_EQ(child->wait(), 0) << log();
        EXPECT_EQ(count("Shutdown signal received..."), 1u) << log();
        EXPECT_EQ(count("Stopping server..."), 1u);
        EXPECT_EQ(status_state(), "stopped");
    }
}

TEST_F(KelvarnServe, BusyPortFailsWithTheOperatorMessage) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto child = launch();
    EXPECT_EQ(child->wait(), 1);
    ::close(fd);
    EXPECT_TRUE(logged("Cannot start Kelvarn: UDP port " + std::to_string(port) +
                       " is already in use or reserved."))
        << log();
    EXPECT_TRUE(logged("Server startup/runtime failed"));
    EXPECT_TRUE(logged("Address already in use"));  // the system's bind error, as the cause
    EXPECT_EQ(status_state(), "failed");
}

TEST_F(KelvarnServe, ModeNameIsTrimmedAndLowerCased) {
    root.write("config.toml", "[game]\ndefault_mode = \" TDM \"\n[modes.tdm]\nscore_limit = 25\n");
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(logged("TDM mode started (score_limit=25, time_limit=900s)")) << log();
}

TEST_F(KelvarnServe, ConsoleCommandsAreAnsweredAndCredentialsNeverLogged) {
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    child->write_stdin("command players\ncommand nosuch\ncommand admin hunter2-secret\n");
    child->write_stdin("command " + std::string(2000, 'x') + "\n");
    ASSERT_TRUE(test::eventually([&] { return count("Kelvarn.console") >= 5; })) << log();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0);
    const std::string text = log() + child->err();
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
    EXPECT_NE(text.find("admin <redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(200, 'x')), std::string::npos);
}

TEST_F(KelvarnServe, ConsoleRepliesArePrintedWhateverTheLogLevel) {
    root.write("config.toml", "[logging]\nlevel = \"WARNING\"\n");
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    child->write_stdin("command status\ncommand bots status\ncommand mode\n");
    const auto everywhere = [&](const std::string& text) {
        return log().find(text) != std::string::npos &&
               (child->out() + child->err()).find(text) != std::string::npos;
    };
    for (const std::string reply :
         {"> /status", " | players ", "> /bots status", "Bots", "Current mode: ", "Usage: /mode "})
        EXPECT_TRUE(test::eventually([&] { return everywhere(reply); })) << reply << "\n" << log();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0);
    // The level still holds for everything else.
    EXPECT_EQ(log().find("TDM mode started"), std::string::npos) << log();
}

TEST_F(KelvarnServe, AcceptsRetailProtocolPeersOnly) {
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    test::EnetClient old_client, new_client, retail;
    auto refused = old_client.connect(static_cast<std::uint16_t>(port), 167);
    if (refused.kind == test::EnetClient::Event::Kind::connected)
        refused = old_client.wait(std::chrono::seconds(3));
    EXPECT_EQ(refused.disconnect_data, 10u);
    EXPECT_EQ(retail.connect(static_cast<std::uint16_t>(port), 168).kind,
              test::EnetClient::Event::Kind::connected);
    EXPECT_TRUE(test::eventually(
        [&] { return logged("Rejected client") && logged("with protocol 167 (reason 10)"); }));
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(KelvarnServe, NativeHostStatusFollowsTheRunOnlyForAValidSession) {
    const fs::path session = work / "session-abc";
    fs::create_directory(session);
    const fs::path native = session / "host-status.json";
    auto child = launch({}, {{"VRN_NATIVE_HOST_STATUS", native.string()},
                             {"VRN_NATIVE_HOST_SESSION", "session-abc"}});
    auto native_state = [&] {
        try {
            return nlohmann::json::parse(test::read_file(native)).at("state").get<std::string>();
        } catch (...) {
            return std::string();
        }
    };
    ASSERT_TRUE(test::eventually([&] { return native_state() == "ready"; }, START_WAIT))
        << native_state();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(native_state(), "stopped");

    const fs::path other = session / "other.json";
    auto second = launch({}, {{"VRN_NATIVE_HOST_STATUS", other.string()},
                              {"VRN_NATIVE_HOST_SESSION", "session-abc"}});
    ASSERT_TRUE(test::eventually([&] { return count("Server started: ") >= 2; }, START_WAIT))
        << log();
    second->close_stdin();
    EXPECT_EQ(second->wait(), 0);
    EXPECT_FALSE(fs::exists(other));
}

// Something that is no regular file at the status file's temporary name never stalls the game:
// the write is refused at once, said once, and the file comes back once the name is free.
TEST_F(KelvarnServe, AFifoAtTheStatusTemporaryIsRefusedOnceAndTheGameRunsOn) {
    const fs::path temporary = work / "st.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    auto child = launch();
    ASSERT_TRUE(wait_started()) << log();
    const std::string warning = "Cannot write the status file (";
    ASSERT_TRUE(test::eventually([&] { return logged(warning); })) << log();
    // The server's next write with a reader at the FIFO's other end: its open passes, so the
    // write is refused for what stands there. The writer's visit leaves a hang-up behind, and
    // nothing of the status reached the reader.
    const auto refused_write = [&] {
        const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) return false;
        pollfd hang_up{reader, POLLIN, 0};
        const bool visited = test::eventually(
            [&] { return ::poll(&hang_up, 1, 0) == 1 && (hang_up.revents & POLLHUP) != 0; });
        char byte = 0;
        const bool empty = ::read(reader, &byte, 1) == 0;
        ::close(reader);
        return visited && empty;
    };
    // The loop still turns while the write keeps failing: after each refused write the console
    // answers, and its answer is logged behind anything the refused write logged.
    const std::string answer = "/ping needs an in-game player";
    for (std::size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(refused_write()) << round;
        child->write_stdin("command ping\n");
        ASSERT_TRUE(test::eventually([&] { return count(answer) == round; })) << log();
    }
    EXPECT_EQ(count(warning), 1u) << log();
    EXPECT_TRUE(fs::is_fifo(temporary));
    fs::remove(temporary);
    EXPECT_TRUE(test::eventually([&] { return status_state() == "running"; })) << log();
    // The file is in place before its line is queued, and the logger's own thread writes it.
    EXPECT_TRUE(test::eventually([&] {
        return logged("Status file " + status_path.string() + " written again");
    })) << log();
    child->write_stdin("shutdown\n");
    EXPECT_EQ(child->wait(), 0) << log();
    EXPECT_EQ(count(warning), 1u) << log();
}

}  // namespace
}  // namespace kelvarn

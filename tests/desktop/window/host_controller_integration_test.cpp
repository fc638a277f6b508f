// The controller with the real Kelvarn program as its child: the started line, a console
// command, the stop, and an unexpected exit on a port that is already taken.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/window/host_controller.h"
#include "host_fixture.h"
#include "support/child_process.h"

namespace kelvarn::desktop {
namespace {

using namespace std::chrono_literals;

// A sanitized server on a loaded machine takes many seconds to start.
constexpr auto START_WAIT = 120s;

// Collects what the controller shows as plain text, so a failed wait can print the first error box
// next to the log.
struct ChildView : HostView {
    std::vector<std::string> errors, warnings, footers;
    void error_box(const std::string& text) override { errors.push_back(text); }
    void warning_box(const std::string& text) override { warnings.push_back(text); }
    void footer(const std::string& text, std::string_view) override { footers.push_back(text); }
};

// Plays the part of the window's timer: the controller learns of output, exits and finished work
// when drain() and poll_status() are called here. After the deadline it drains and tests once
// more, so a result that came in during the last sleep still counts.
template <typename Condition>
bool drain_until(HostController& controller, Condition condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        controller.drain();
        controller.poll_status();
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    controller.drain();
    return condition();
}

// Joins the log as "LEVEL text" lines for failure messages, since a failed start is explained by
// what the child printed.
std::string all_lines(HostController& controller) {
    std::string out;
    for (const auto& line : controller.log().lines()) out += line.level + " " + line.text + "\n";
    return out;
}

// Returns the first match, or null when there is none. The pointer refers into the log, so the
// tests look a line up again after further draining instead of keeping an old pointer.
const LogLine* find_line(HostController& controller, const std::string& text) {
    for (const auto& line : controller.log().lines()) {
        if (line.text.find(text) != std::string::npos) return &line;
    }
    return nullptr;
}

// The controller the window makes over `host`, its settings read and its port default applied.
struct Desk {
    explicit Desk(const test::HostRoot& host) : controller(host.paths, applied(), view) {
        controller.load();
    }
    // With port_default_applied set, loading leaves the configured port alone, and the child runs
    // on the port that free_udp_port picked.
    static GuiState applied() {
        GuiState state;
        state.port_default_applied = true;
        return state;
    }
    // The view is declared before the controller, so it is constructed first and destroyed last;
    // the controller is given it and reports through it.
    ChildView view;
    HostController controller;
};

// Follows one child through its whole life: starting, running, one refused and one accepted
// command, stopping, stopped. The order matters, as commands need a running server and the exit
// code appears after the child has ended.
TEST(HostControllerWithServer, StartsRunsACommandAndStops) {
    test::HostRoot host(test::free_udp_port(), true);
    Desk desk(host);
    HostController& controller = desk.controller;
    ChildView& view = desk.view;
    controller.start_server();
    EXPECT_EQ(controller.server_state(), "starting");
    // The generated admin password is saved before the launch.
    ASSERT_TRUE(drain_until(
        controller, [&] { return controller.server_state() == "running"; }, START_WAIT))
        << all_lines(controller) << (view.errors.empty() ? "" : view.errors[0]);
    // Starting saved the generated password, so no unsaved change remains once the server runs.
    EXPECT_FALSE(controller.dirty());
    EXPECT_TRUE(controller.events().started);
    const LogLine* starting = find_line(controller, "[window] Starting: ");
    ASSERT_NE(starting, nullptr);
    EXPECT_EQ(starting->level, "COMMAND");
    EXPECT_NE(starting->text.find("--control-stdin"), std::string::npos);

    // send_command returns the text to show the user, or nullopt when the line was accepted. An
    // unknown name is refused here, before anything is sent.
    EXPECT_EQ(controller.send_command("tp Bob"),
              "Unknown console command 'tp'. Type 'commands' for the list.");
    EXPECT_EQ(controller.send_command("//say hello from the desk"), std::nullopt);
    // The server's echo of the operator command ("> /say ...") is shown as a command.
    ASSERT_TRUE(drain_until(
        controller, [&] { return find_line(controller, "say hello from the desk") != nullptr; },
        30s))
        << all_lines(controller);
    const LogLine* echo = find_line(controller, "say hello from the desk");
    // The marker "> " tells the echo of the typed line from an ordinary reply, and it is what
    // gives the line the level COMMAND.
    EXPECT_NE(echo->message.find("> "), std::string::npos) << echo->text;
    EXPECT_EQ(echo->level, "COMMAND");

    // On a running server the toggle means stop. The state becomes "stopping" at once, and
    // "stopped" needs further draining because the child ends in its own time.
    controller.toggle_server();
    EXPECT_EQ(controller.server_state(), "stopping");
    ASSERT_TRUE(drain_until(
        controller, [&] { return controller.server_state() == "stopped"; }, 60s))
        << all_lines(controller);
    EXPECT_NE(find_line(controller, "Server stopped (exit code 0)."), nullptr)
        << all_lines(controller);
    EXPECT_EQ(view.footers.back(), "Server stopped.");
    EXPECT_TRUE(view.errors.empty());
    EXPECT_FALSE(controller.has_server());
    EXPECT_FALSE(controller.status());
}

// Checks that a line which does not fit in the pipe is refused as a whole with a message, while
// the controller stays able to stop the child.
TEST(HostControllerWithServer, ALongCommandThePipeCannotTakeYetIsToldAsBusy) {
    test::HostRoot host(test::free_udp_port());
    // A server that has stopped reading its input: the first line stays in the pipe.
    host.root.write("Kelvarn", "#!/bin/sh\nexec sleep 120\n");
    // The script was written as a plain file, so it needs the execute permission before it can be
    // launched. Its exec turns the shell into sleep, which never reads its input.
    std::filesystem::permissions(host.paths.server_executable(), std::filesystem::perms::owner_all);
    Desk desk(host);
    HostController& controller = desk.controller;
    ChildView& view = desk.view;
    controller.start_server();
    // The generated admin password is saved before the launch.
    ASSERT_TRUE(drain_until(
        controller, [&] { return controller.has_server(); }, 30s))
        << all_lines(controller) << (view.errors.empty() ? "" : view.errors[0]);
    ASSERT_EQ(controller.send_command("status"), std::nullopt);
    // 1,024 characters, more bytes than one atomic pipe write.
    std::string wide = "k ";
    // The four bytes are one UTF-8 character, so the text is 2 + 1022 = 1024 characters but 2 +
    // 1022 * 4 = 4090 bytes long.
    for (int i = 0; i < 1022; ++i) wide += "\xF0\x9F\x98\x80";
    // With the 9 added here the sum is 4099, which is above the Linux PIPE_BUF of 4096. Shortening
    // the text by one such character would give 4095 and miss the case.
    ASSERT_GT(wide.size() + 9, static_cast<std::size_t>(PIPE_BUF));
    EXPECT_EQ(controller.send_command(wide),
              "The server is busy with earlier commands; try again.");
    controller.stop_server();
    ASSERT_TRUE(drain_until(
        controller, [&] { return controller.server_state() == "stopped"; }, 60s))
        << all_lines(controller);
    EXPECT_EQ(controller.send_command("status"), "The server is not running.");
}

// The real program is started on a port that is already bound, and its early exit must come out as
// a dialog, a footer and a log line, with the port named as the cause.
TEST(HostControllerWithServer, AnExitOnATakenPortShowsThePortHint) {
    // A plain socket holds the game port, as another program would.
    const int port = test::free_udp_port();
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Bound to all local addresses, so the port conflicts whichever local address the server
    // picks.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    test::HostRoot host(port, true);
    Desk desk(host);
    HostController& controller = desk.controller;
    ChildView& view = desk.view;
    controller.start_server();
    // A server that reaches "running" also ends the wait, so an unexpected success fails at the
    // state check below instead of using up the whole START_WAIT.
    const bool ended = drain_until(
        controller, [&] { return !view.errors.empty() || controller.server_state() == "running"; },
        START_WAIT);
    ::close(holder);
    // The socket was closed before the assertions, since a failed ASSERT returns from the test at
    // once and would leave it open.
    ASSERT_TRUE(ended) << all_lines(controller);
    ASSERT_EQ(controller.server_state(), "stopped") << all_lines(controller);
    ASSERT_EQ(view.errors.size(), 1u) << all_lines(controller);
    EXPECT_TRUE(controller.events().port_in_use);
    const std::string& text = view.errors[0];
    EXPECT_TRUE(text.starts_with("The server stopped unexpectedly (exit code ")) << text;
    EXPECT_NE(text.find(").\n\nThe port is already in use: another server (or another program) "
                        "is using it.\n\nThe Console tab shows its last messages."),
              std::string::npos)
        << text;
    // The exit code is left out of these comparisons; the tests pin the wording around it.
    EXPECT_TRUE(view.footers.back().starts_with("Server stopped unexpectedly (exit code "));
    const LogLine* exited = find_line(controller, "Server exited unexpectedly (exit code ");
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->level, "ERROR");
}

}  // namespace
}  // namespace kelvarn::desktop

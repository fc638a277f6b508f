// The real window on a real X server (Xvfb) with the real Kelvarn child: start, one console
// command, stop, and a screenshot of every page in the build folder for a person to look at.
// The test starts Xvfb on a free display and runs its own body in a child process there, since
// this test program's other tests have already chosen the offscreen platform.
#include <gtest/gtest.h>

#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "desktop/logic/catalogue.h"
#include "desktop/window/startup.h"
#include "host_fixture.h"
#include "qt_app.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/install_program.h"
#include "test_window.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::child;

std::optional<fs::path> find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        const fs::path candidate = fs::path(list.substr(start, end - start)) / "Xvfb";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

fs::path screenshot_dir() {
    return fs::path(kelvarn::test::build_dir()) / "screenshots";
}

void photograph(QWidget& window, const std::string& name) {
    test::pump_until([] { return false; }, 400ms);
    QPixmap picture = window.screen()->grabWindow(window.winId());
    if (picture.isNull()) picture = window.grab();
    fs::create_directories(screenshot_dir());
    const fs::path file = screenshot_dir() / ("desktop-host-" + name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
}

// Scrolls the page holding `inside` to its end (or back to its top), so the cards below the
// fold are seen too.
void scroll_to_end(QWidget* inside, bool end = true) {
    for (QWidget* at = inside; at != nullptr; at = at->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(at)) {
            QScrollBar* bar = area->verticalScrollBar();
            bar->setValue(end ? bar->maximum() : bar->minimum());
            return;
        }
    }
    ADD_FAILURE() << "no scrolling page";
}

bool console_has(MainWindow& window, const std::string& text) {
    for (const auto& line : window.controller().log().lines()) {
        if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string console_lines(MainWindow& window) {
    std::string out;
    for (const auto& line : window.controller().log().lines()) out += line.text + "\n";
    return out;
}

// Runs inside Xvfb.
void drive_the_window() {
    ASSERT_EQ(test::qt_app().platformName(), "xcb");
    test::HostRoot host(test::free_udp_port(), true);
    GuiState state;
    state.port_default_applied = true;
    test::TestWindow window(host.paths, state, nullptr, false);
    window.resize(1180, 780);
    window.show();
    ASSERT_TRUE(test::pump_until(
        [&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
        30s));

    // The pages show the fixture's settings.
    EXPECT_EQ(child<QLineEdit>(&window, "server_name")->text(), "Fixture Server");
    EXPECT_EQ(child<QComboBox>(&window, "game_mode")->currentText().toStdString(),
              mode_title("ctf"));
    EXPECT_EQ(child<QComboBox>(&window, "max_players")->currentText(), "30");
    EXPECT_EQ(child<QComboBox>(&window, "start_map")->currentText(), "Hills");
    photograph(window, "host");
    scroll_to_end(child<QLineEdit>(&window, "server_name"));
    photograph(window, "host-access");
    scroll_to_end(child<QLineEdit>(&window, "server_name"), false);

    child<QPushButton>(&window, "big_button")->click();
    ASSERT_TRUE(
        test::pump_until([&] { return window.header_state()->text().endsWith("RUNNING"); }, 180s))
        << console_lines(window) << (window.boxes.empty() ? "" : window.boxes[0]);
    EXPECT_EQ(child<QPushButton>(&window, "big_button")->text(), "STOP SERVER");
    EXPECT_EQ(window.dirty_label()->text(), "All changes saved");
    photograph(window, "host-running");

    window.show_tab("Console");
    child<QLineEdit>(&window, "console_command")->setText("say hello from the window");
    child<QPushButton>(&window, "console_send")->click();
    EXPECT_EQ(window.console_page()->hint()->text(), "Sent. The reply appears in the log.");
    EXPECT_TRUE(
        test::pump_until([&] { return console_has(window, "say hello from the window"); }, 30s))
        << console_lines(window);
    EXPECT_TRUE(window.console_page()->view()->toPlainText().contains("say hello from the window"));
    photograph(window, "console");

    window.show_tab("Network");
    EXPECT_EQ(child<QLineEdit>(&window, "network_port")->text().toInt(),
              window.controller().doc()->get("server", "port")->get<int>());
    photograph(window, "network");
    scroll_to_end(child<QLineEdit>(&window, "network_port"));
    photograph(window, "network-guide");

    window.show_tab("Advanced");
    window.advanced_page()->select("server");
    EXPECT_EQ(child<QLineEdit>(&window, "value_server.name")->text(), "Fixture Server");
    photograph(window, "advanced");

    window.show_tab("Host");
    child<QPushButton>(&window, "big_button")->click();
    ASSERT_TRUE(
        test::pump_until([&] { return window.header_state()->text().endsWith("STOPPED"); }, 90s))
        << console_lines(window);
    EXPECT_TRUE(console_has(window, "Server stopped (exit code 0)."));
    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0];
    window.close();
    EXPECT_TRUE(test::pump_until([&] { return window.closed(); }, 10s));
}

// A fresh Xvfb on a free display; `server` is empty when none could be started.
struct XDisplay {
    XDisplay() = default;
    XDisplay(XDisplay&&) = default;
    XDisplay& operator=(XDisplay&&) = default;
    // Xvfb removes its lock and socket on SIGTERM, not on the SIGKILL a child gets by default:
    // killed displays left their slots locked until no slot was free.
    ~XDisplay() {
        if (!server) return;
        server->send_signal(SIGTERM);
        server->wait(10s);
    }
    std::unique_ptr<test::ChildProcess> server;
    std::string name;
};

// Whether display `number` is held: by a lock naming a live process, or by a socket without a
// lock. The lock and socket of a display whose server died are removed, as X servers do.
bool display_taken(int number) {
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    std::error_code ec;
    if (!fs::exists(lock, ec)) return fs::exists(socket, ec);
    std::ifstream in(lock);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return true;  // unreadable or being written: leave it alone
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return true;
    fs::remove(lock, ec);
    fs::remove(socket, ec);
    return fs::exists(lock, ec) || fs::exists(socket, ec);
}

XDisplay start_xvfb(const fs::path& xvfb, const test::TempDir& work) {
    XDisplay display;
    for (int number = 140; number < 240 && !display.server; ++number) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (display_taken(number)) continue;
        const fs::path out = work / std::to_string(number);
        fs::create_directories(out);
        auto candidate = std::make_unique<test::ChildProcess>(
            xvfb,
            std::vector<std::string>{":" + std::to_string(number), "-screen", "0", "1280x900x24",
                                     "-nolisten", "tcp"},
            work.path(), out);
        // Another program may take the same display at the same moment: then try the next.
        if (test::eventually([&] { return fs::exists(socket) || !candidate->running(); }, 30s) &&
            candidate->running()) {
            display.server = std::move(candidate);
            display.name = ":" + std::to_string(number);
        }
    }
    return display;
}

TEST(WindowUnderXvfb, DrivesTheRealServerAndPhotographsEachPage) {
    if (std::getenv("KELVARN_XVFB_DISPLAY") != nullptr) {
        drive_the_window();
        return;
    }
    const auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    test::TempDir work;
    const XDisplay x = start_xvfb(*xvfb, work);
    ASSERT_TRUE(x.server) << "no display could be started";
    const std::string& display = x.name;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    test::ChildProcess run(
        self, {"--gtest_filter=WindowUnderXvfb.DrivesTheRealServerAndPhotographsEachPage"},
        work.path(), work.path(),
        {{"KELVARN_XVFB_DISPLAY", display}, {"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}});
    const int status = run.wait(std::chrono::seconds(600));
    EXPECT_EQ(status, 0) << run.out() << run.err();
    for (const char* page : {"host", "host-access", "host-running", "console", "network",
                             "network-guide", "advanced"}) {
        EXPECT_TRUE(fs::exists(screenshot_dir() / ("desktop-host-" + std::string(page) + ".png")))
            << page;
    }
}

TEST(WindowUnderXvfb, ARefusedSecondWindowEndsWhenNobodyAnswersItsBox) {
    const auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    test::TempDir work;
    const XDisplay x = start_xvfb(*xvfb, work);
    ASSERT_TRUE(x.server) << "no display could be started";
    test::TempDir root;
    test::install_program(kelvarn::test::server_gui_binary(), root / "KelvarnServer");
    SingleInstance held(discover(root.path()).lock_file());
    ASSERT_TRUE(held.acquire());
    test::ChildProcess second(root / "KelvarnServer", {}, root.path(), root.path(),
                              {{"DISPLAY", x.name}, {"QT_QPA_PLATFORM", "xcb"}});
    EXPECT_EQ(second.wait(std::chrono::seconds(120)), 1) << second.err();
    EXPECT_NE(second.err().find(std::string(ALREADY_OPEN)), std::string::npos) << second.err();
}

}  // namespace
}  // namespace kelvarn::desktop

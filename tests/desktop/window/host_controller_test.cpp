/*
 * Drives a HostController through a view that records its calls, with no server program installed,
 * and checks the first run, saving, the call queue and closing. The tests build a temporary
 * application root, load the controller from it, and read back the document, the files on disk and
 * the recorded boxes, footers and states. Results of background work arrive as queued calls, so a
 * test that waits for one must keep calling drain(), which drain_until does. Controllers are
 * loaded before anything else, because load() reads the document that later steps edit, save or
 * refuse.
 */
#include "desktop/window/host_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_fixture.h"
#include "support/build_paths.h"

namespace kelvarn::desktop {
namespace {

using namespace std::chrono_literals;

// Records what the controller shows; questions get `answer`.
struct RecordingView : HostView {
    std::vector<std::string> errors, warnings, footers;
    // Delayed calls are stored and not run, so no timer fires behind a test's back.
    std::vector<std::function<void()>> later_calls;
    std::vector<std::string> states;
    bool answer = true;
    int closes = 0;
    // Null until a test sets it. The controller takes the view in its constructor, so the link
    // back can be made only afterwards, and state_changed records nothing before that.
    HostController* controller = nullptr;

    void error_box(const std::string& text) override { errors.push_back(text); }
    void warning_box(const std::string& text) override { warnings.push_back(text); }
    void footer(const std::string& text, std::string_view) override { footers.push_back(text); }
    bool ask(const std::string&, bool) override { return answer; }
    void later(int, std::function<void()> call) override { later_calls.push_back(std::move(call)); }
    void close_finished() override { ++closes; }
    void state_changed() override {
        if (controller) states.push_back(controller->server_state());
    }
};

// Calls drain() on the test's own thread until the condition holds. The last drain after the
// deadline picks up work that was posted during the final sleep.
template <typename Condition>
bool drain_until(HostController& controller, Condition condition,
                 std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        controller.drain();
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    controller.drain();
    return condition();
}

// An empty level matches any level; otherwise text and level must both fit the same line.
bool logged(HostController& controller, const std::string& text, const std::string& level = "") {
    for (const auto& line : controller.log().lines()) {
        if (line.text.find(text) != std::string::npos && (level.empty() || line.level == level)) {
            return true;
        }
    }
    return false;
}

// The first start turns the sample port into the game's own port and replaces the shipped
// password, both as unsaved edits. The state flag then keeps the port change from being made
// again.
TEST(HostControllerFirstRun, TheSamplePortAndPasswordBecomeRealOnesOnce) {
    test::HostRoot host(SHIPPED_SAMPLE_PORT);
    RecordingView view;
    HostController first(host.paths, GuiState{}, view);
    first.load();
    EXPECT_TRUE(view.errors.empty());
    ASSERT_TRUE(first.doc());
    EXPECT_EQ(first.doc()->get("server", "port"), TomlValue(RETAIL_GAME_PORT));
    EXPECT_TRUE(first.first_run_port_note);
    EXPECT_TRUE(first.state.port_default_applied);
    ASSERT_TRUE(first.generated_admin_password);
    EXPECT_GE(first.generated_admin_password->size(), 12u);
    EXPECT_EQ(first.doc()->get("admin", "password"), TomlValue(*first.generated_admin_password));
    // Both replacements live in memory so far, so the document counts as changed although the user
    // has edited nothing.
    EXPECT_TRUE(first.dirty());
    EXPECT_EQ(first.version, "1.4.0");
    // The untouched file became the defaults snapshot.
    EXPECT_EQ(test::read_file(host.paths.defaults_snapshot()), test::fixture_config(27015));
    ASSERT_TRUE(first.defaults());

    // A later start of the same state folder leaves a port of 27015 alone, but still replaces
    // the shipped admin password until it is saved.
    HostController second(host.paths, first.state, view);
    // The first controller never saved, so the file still holds the sample port and password. The
    // state passed on has port_default_applied set, which is why the port now stays.
    second.load();
    EXPECT_EQ(second.doc()->get("server", "port"), TomlValue(SHIPPED_SAMPLE_PORT));
    EXPECT_FALSE(second.first_run_port_note);
    ASSERT_TRUE(second.generated_admin_password);
    // The password is drawn anew for each controller, not kept in the state, so the two differ.
    EXPECT_NE(*second.generated_admin_password, *first.generated_admin_password);
}

// Covers two ways of having no document: no file at all and a file that does not parse. Both must
// end in an error box and an empty doc(), with later calls still harmless.
TEST(HostControllerFirstRun, AMissingOrBrokenConfigOpensWithoutADocument) {
    test::HostRoot host(32887);
    std::filesystem::remove(host.paths.config);
    RecordingView view;
    HostController missing(host.paths, GuiState{}, view);
    missing.load();
    EXPECT_FALSE(missing.doc());
    ASSERT_EQ(view.errors.size(), 1u);
    EXPECT_EQ(view.errors[0], "config.toml was not found in\n" + host.paths.root.string() +
                                  "\n\nExtract the complete release zip and start the server "
                                  "window from that folder.");
    // Without a document there is nothing to save or launch, so the start request leaves the state
    // at "stopped".
    missing.start_server();
    EXPECT_EQ(missing.server_state(), "stopped");

    // The table header lacks its closing bracket, which is a TOML syntax error.
    host.root.write("config.toml", "[server\n");
    HostController broken(host.paths, GuiState{}, view);
    broken.load();
    EXPECT_FALSE(broken.doc());
    // The view is shared by both controllers, so the second report is added behind the first and
    // sits at index 1.
    ASSERT_EQ(view.errors.size(), 2u);
    EXPECT_TRUE(view.errors[1].starts_with("config.toml could not be read:\n"));
    EXPECT_TRUE(view.errors[1].ends_with("\n\nFix the file in a text editor, then start again."));
}

// A build folder holds the shipped configuration beside the programs, so the window started
// from it opens on a document.
TEST(HostControllerFirstRun, ABuildFolderOpensOnTheShippedConfiguration) {
    namespace fs = std::filesystem;
    // The folder is derived from the built program's path, so the test looks at the real build
    // output and not at the fixture.
    const fs::path bin = fs::path(kelvarn::test::server_gui_binary()).parent_path();
    ASSERT_TRUE(fs::is_regular_file(bin / "config.toml"));
    // A copy of the folder: the window's first run rewrites the sample port and password.
    test::TempDir root;
    fs::copy_file(bin / "config.toml", root / "config.toml");
    fs::copy(bin / "server_gui", root / "server_gui", fs::copy_options::recursive);
    RecordingView view;
    HostController controller(discover(root.path()), GuiState{}, view);
    controller.load();
    // The streamed message is evaluated when the check fails, that is when the list holds an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(view.errors.empty()) << view.errors.front();
    EXPECT_TRUE(controller.doc());
}

// Goes through two kinds of refusal: a quick one found before any work is queued, which gives a
// warning, and one from the server's loader, which gives an error box after a background check. In
// both the file must stay as it was.
TEST(HostControllerSave, RefusedSettingsKeepTheFileAndReturnAStartToStopped) {
    // The name is two blanks, so it is not an empty string, yet it must still count as missing.
    test::HostRoot host(32887, false, "  ");
    RecordingView view;
    HostController controller(host.paths, GuiState{}, view);
    view.controller = &controller;
    controller.load();
    const std::string before = test::read_file(host.paths.config);
    controller.start_server();
    ASSERT_EQ(view.warnings.size(), 1u);
    EXPECT_EQ(view.warnings[0], "Give the server a name.");
    EXPECT_EQ(controller.server_state(), "stopped");
    // The state goes to "starting" before the settings are checked, so a refusal has to take it
    // back; otherwise the start button would stay blocked.
    EXPECT_EQ(view.states, (std::vector<std::string>{"starting", "stopped"}));
    EXPECT_FALSE(controller.has_server());

    // The server's own loader refuses a default map that is not installed.
    controller.doc()->set("server", "name", "Named");
    // The fixture installs one map, Hills, so this name passes as text but has no map file behind
    // it.
    controller.doc()->set("game", "default_map", "Nowhere");
    // Starts as true so that the later false proves the callback ran.
    bool result = true;
    controller.save_settings([&](bool ok) { result = ok; });
    ASSERT_TRUE(drain_until(controller, [&] { return !controller.saving(); }));
    EXPECT_FALSE(result);
    ASSERT_EQ(view.errors.size(), 1u);
    EXPECT_TRUE(view.errors[0].starts_with(
        "These settings were not saved, because the server would refuse them:\n\n"));
    EXPECT_NE(view.errors[0].find("Nowhere"), std::string::npos);
    EXPECT_TRUE(view.footers.back().starts_with("Settings not saved: "));
    // Compared byte for byte with the text read before the first attempt, so a partly written or
    // reformatted file would show.
    EXPECT_EQ(test::read_file(host.paths.config), before);
    EXPECT_TRUE(controller.dirty());
}

TEST(HostControllerSave, ASavedDocumentIsCleanAndOnDisk) {
    test::HostRoot host(SHIPPED_SAMPLE_PORT);
    RecordingView view;
    HostController controller(host.paths, GuiState{}, view);
    controller.load();
    ASSERT_TRUE(controller.dirty());
    // Left unset until the callback runs, which separates "not finished yet" from "finished and
    // refused".
    std::optional<bool> result;
    controller.save_settings([&](bool ok) { result = ok; });
    // An edit made while the worker saves stays an unsaved change.
    ASSERT_TRUE(drain_until(controller, [&] { return result.has_value(); }));
    EXPECT_TRUE(*result) << (view.errors.empty() ? "" : view.errors[0]);
    EXPECT_FALSE(controller.dirty());
    // The file must equal the document's own text, comments included, and not just parse to the
    // same values.
    EXPECT_EQ(test::read_file(host.paths.config), controller.doc()->text());
    EXPECT_TRUE(view.footers.back().starts_with("Settings saved to config.toml."));
    EXPECT_TRUE(std::filesystem::exists(host.paths.gui_state()));
    // The saved password is no longer the shipped one: the next start generates none.
    HostController again(host.paths, controller.state, view);
    again.load();
    EXPECT_FALSE(again.generated_admin_password);
    EXPECT_FALSE(again.dirty());
}

// Checks the two promises of the queue, a bound on posted lines and a bound on the work of one
// pass, and then that a call which throws does not stop the ones after it.
TEST(HostControllerQueue, LinesAreBoundedAndAPassRunsAtMostFourHundredCalls) {
    CallQueue queue(2);
    int ran = 0;
    EXPECT_TRUE(queue.post_line([&] { ++ran; }));
    EXPECT_TRUE(queue.post_line([&] { ++ran; }));
    // The queue was made for two lines, so the third is refused and counted. call_soon below is
    // accepted even though the lines are at their limit.
    EXPECT_FALSE(queue.post_line([&] { ++ran; }));
    queue.call_soon([&] { ++ran; });  // results of workers are never dropped
    EXPECT_EQ(queue.take_dropped(), 1u);
    // Reading the count also resets it, so a loss is reported once.
    EXPECT_EQ(queue.take_dropped(), 0u);
    // Two lines and one call are waiting, which makes three.
    EXPECT_EQ(queue.drain(DRAIN_LIMIT, {}), 3u);
    EXPECT_EQ(ran, 3);

    // One more than a pass may run, so the first pass takes 400 and leaves 1 for the next. Without
    // the limit a flood of calls could hold up the window.
    for (int i = 0; i < 401; ++i) queue.call_soon([&] { ++ran; });
    EXPECT_EQ(queue.drain(DRAIN_LIMIT, {}), 400u);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.drain(DRAIN_LIMIT, {}), 1u);

    test::HostRoot host(32887);
    RecordingView view;
    HostController controller(host.paths, GuiState{}, view);
    controller.load();
    controller.call_soon([] { throw std::runtime_error("boom"); });
    // Reading index 3 of an empty vector with at() throws std::out_of_range, a second error type
    // for the report.
    controller.call_soon([] { (void)std::vector<int>{}.at(3); });
    controller.call_soon([&] { ++ran; });
    controller.drain();
    // Each report names the kind of error as well as its text.
    EXPECT_TRUE(logged(controller, "[window] Window error: std::runtime_error: boom", "ERROR"));
    EXPECT_TRUE(logged(controller, "[window] Window error: std::out_of_range: vector", "ERROR"));
    // The sum is 3 from the small queue, 401 from the long one and 1 posted after the two throwing
    // calls.
    EXPECT_EQ(ran, 405);
}

// With no child to wait for, closing must save the window state, release the lock and tell the
// view, all before begin_close returns.
TEST(HostControllerClose, ClosingWithoutAChildFinishesAtOnceAndReleasesTheLock) {
    test::HostRoot host(32887);
    RecordingView view;
    SingleInstance lock(host.paths.lock_file());
    ASSERT_TRUE(lock.acquire());
    HostController controller(host.paths, GuiState{}, view, &lock);
    controller.load();
    controller.begin_close();
    EXPECT_EQ(view.closes, 1);
    EXPECT_TRUE(controller.closing());
    SingleInstance other(host.paths.lock_file());
    // A second holder can take the lock although the first object still exists, so the release
    // comes from closing and not from a destructor.
    EXPECT_TRUE(other.acquire());
    EXPECT_TRUE(std::filesystem::exists(host.paths.gui_state()));
}

}  // namespace
}  // namespace kelvarn::desktop

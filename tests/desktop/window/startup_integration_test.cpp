// The KelvarnServer program as an operator starts it: --version and --self-check without a
// display, and the refusal of a second window for the same state folder.
#include <gtest/gtest.h>

#include "desktop/logic/host_paths.h"
#include "desktop/window/startup.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/install_program.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary application root with the program and a VERSION file, so files
// one test adds or deletes never reach another.
class InstalledWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        test::install_program(kelvarn::test::server_gui_binary(), root / "KelvarnServer");
        root.write("VERSION", "1.4.0\n");
    }
    test::ProcessResult run(const std::vector<std::string>& args) {
        return test::run_process(root / "KelvarnServer", args, root.path());
    }
    test::TempDir root;
};

TEST_F(InstalledWindow, VersionWorksAnywhereAndWinsOverTheSelfCheck) {
    // The bundled files are absent from this root, so a self-check would exit with 1 and write to
    // stderr. Status 0 and an empty stderr show that --version was answered instead, wherever it
    // stands among the arguments.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"--self-check", "--version"},
                                               {"extra", "--version", "--self-check"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "KelvarnServer 1.4.0\n");
        EXPECT_EQ(result.err, "");
    }
    // The version is read from the file at run time; without the file the program still succeeds
    // in naming itself, as "dev".
    fs::remove(root / "VERSION");
    EXPECT_EQ(run({"--version"}).out, "KelvarnServer dev\n");
}

TEST_F(InstalledWindow, SelfCheckNamesEveryMissingFile) {
    const auto result = run({"--self-check"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Comparing the whole text fixes the order of the lines and shows that one run reports all
    // four files instead of stopping at the first.
    EXPECT_EQ(result.err,
              "missing bundled file server_gui/assets/kelvarn-server.png\n"
              "missing bundled file server_gui/fonts/OFL.txt\n"
              "missing bundled file server_gui/fonts/BarlowCondensed-Bold.ttf\n"
              "missing server executable " +
                  (root / "Kelvarn").string() + "\n");

    // With every file in place the check passes.
    root.write("server_gui/assets/kelvarn-server.png", "png");
    root.write("server_gui/fonts/OFL.txt", "licence");
    root.write("server_gui/fonts/BarlowCondensed-Bold.ttf", "font");
    // An empty file is enough here: the check looks for presence, not content.
    root.write("Kelvarn", "");
    const auto passed = run({"--self-check"});
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(passed.err, "");
}

TEST_F(InstalledWindow, ASecondWindowForTheSameStateFolderIsRefused) {
    const HostPaths paths = discover(root.path());
    // The test process holds the lock itself, on the path derived from the same root the child
    // runs in. It has to stay held until the child has ended, or the child would open a window and
    // run into the timeout.
    SingleInstance held(paths.lock_file());
    ASSERT_TRUE(held.acquire());
    // The offscreen platform lets Qt start without a display.
    test::ChildProcess second(root / "KelvarnServer", {}, root.path(), root.path(),
                              {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(second.wait(std::chrono::seconds(60)), 1);
    // Status 1 alone could come from another failure, so the message is checked too.
    EXPECT_NE(second.err().find(std::string(ALREADY_OPEN)), std::string::npos) << second.err();
    // --version never takes the lock, so it works while a window is open.
    EXPECT_EQ(run({"--version"}).status, 0);
}

}  // namespace
}  // namespace kelvarn::desktop

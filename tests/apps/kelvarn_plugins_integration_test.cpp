// The operator's plugin folder through the installed program: what the lists keep out is never
// opened, files that cannot be whole modules are refused by name, and start-up goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

class KelvarnPlugins : public test::InstalledKelvarn {
  protected:
    void SetUp() override {
        InstalledKelvarn::SetUp();
        fs::create_directory(root / "plugins");
    }
    void install(const std::string& module, const std::string& file) {
        fs::copy_file(fs::path(kelvarn::test::test_plugin_dir()) / (module + ".so"),
                      root / "plugins" / file);
    }
    // Starts the program with its standard input closed, so a server that starts stops again;
    // on a free port, as on the default one another server on the machine may stand.
    test::ProcessResult start() {
        return test::run_process(
            root / "Kelvarn", {"--control-stdin", "--port", std::to_string(test::free_udp_port())},
            work / "cwd", {}, 120);
    }
    std::string log() const { return test::read_file(root / "logs" / "server.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    fs::path marker = work / "opened";
};

TEST_F(KelvarnPlugins, DeniedModulesAreNeverOpenedAndBrokenFilesAreRefusedByName) {
    install("plugin_marker", "m_denied.so");
    install("plugin_alpha", "a_plugin.so");
    fs::copy_file(root / "plugins" / "a_plugin.so", root / "plugins" / "b_cut.so");
    fs::resize_file(root / "plugins" / "b_cut.so",
                    fs::file_size(root / "plugins" / "b_cut.so") / 2);
    ASSERT_EQ(::mkfifo((root / "plugins" / "c_fifo.so").c_str(), 0600), 0);
    root.write("config.toml", "[plugins]\ndenylist = [\"m_denied\"]\n");

    ::setenv("KELVARN_TEST_PLUGIN_MARKER", marker.c_str(), 1);
    const auto result = start();
    ::unsetenv("KELVARN_TEST_PLUGIN_MARKER");

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(marker));
    const std::string folder = (root / "plugins").string() + "/";
    EXPECT_TRUE(logged("Plugin m_denied disabled by denylist")) << log();
    EXPECT_FALSE(logged("Opening plugin module " + folder + "m_denied.so"));
    EXPECT_TRUE(logged("Refusing plugin module " + folder + "b_cut.so: truncated: it is shorter"));
    EXPECT_TRUE(logged("Refusing plugin module " + folder + "c_fifo.so: not a regular file"));
    EXPECT_TRUE(logged("Opening plugin module " + folder + "a_plugin.so"));
    EXPECT_TRUE(logged("Loaded 1 plugin(s)"));
    EXPECT_TRUE(logged("Server started: "));
}

TEST_F(KelvarnPlugins, EnabledWrittenAsTheTextFalseLoadsNothing) {
    install("plugin_marker", "m_plugin.so");
    root.write("config.toml", "[plugins]\nenabled = \"false\"\n");

    ::setenv("KELVARN_TEST_PLUGIN_MARKER", marker.c_str(), 1);
    const auto result = start();
    ::unsetenv("KELVARN_TEST_PLUGIN_MARKER");

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(logged("Plugin loading disabled by configuration")) << log();
}

// A file name is operator text like any other in the log: a line break in it is escaped, so no
// plugin file can forge the line supervisors wait for.
TEST_F(KelvarnPlugins, ANewlineInAPluginFileNameForgesNoLine) {
    install("plugin_alpha", "x\n2026-01-01 00:00:00 [INFO] Kelvarn: Server started: forged.so");
    const auto result = start();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string text = log();
    EXPECT_EQ(text.find("\n2026-01-01 00:00:00 [INFO] Kelvarn: Server started: forged"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("x\\n2026-01-01 00:00:00 [INFO] Kelvarn: Server started: forged.so"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace kelvarn

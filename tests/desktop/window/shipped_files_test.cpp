// What a fresh build puts beside KelvarnServer: the pristine configuration the window restores
// sections from and takes its help texts from, and the data files its self-check asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/logic/config_document.h"
#include "desktop/logic/host_paths.h"
#include "server/base/server_config.h"
#include "support/build_paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvarn::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path BIN = fs::path(kelvarn::test::server_gui_binary()).parent_path();

TEST(ShippedDefaults, TheWindowFindsThemBesideTheBuiltProgram) {
    const auto defaults = load_defaults(discover(BIN).bundled_defaults());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults->path(), BIN / "server_gui" / "config.defaults.toml");
}

TEST(ShippedDefaults, EveryValueIsTheServersOwnDefaultAndLoadsWithoutAWarning) {
    const auto defaults = load_defaults({BIN / "server_gui" / "config.defaults.toml"});
    ASSERT_TRUE(defaults);
    const auto result = validate_text(defaults->text());
    ASSERT_TRUE(result.ok) << result.error;
    // The shipped admin password is the one that can never enable the login.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("In-game /admin login stays disabled"), std::string::npos);
    // Only the presence of its [bots] table tells it from a run without any file.
    ServerConfig expected;
    expected.bots.configured = true;
    EXPECT_TRUE(*result.config == expected);
}

TEST(ShippedDefaults, EveryKeyAndSectionCarriesItsHelp) {
    const auto defaults = load_defaults({BIN / "server_gui" / "config.defaults.toml"});
    ASSERT_TRUE(defaults);
    const auto sections = defaults->describe();
    ASSERT_GE(sections.size(), 18u);
    std::size_t keys = 0;
    for (const auto& section : sections) {
        EXPECT_NE(section.description, "") << section.name;
        for (const auto& key : section.keys) {
            ++keys;
            EXPECT_NE(key.help_text(), "") << section.name << "." << key.key;
        }
    }
    EXPECT_GE(keys, 200u);
}

TEST(ShippedDataFolder, AFreshBuildPassesTheSelfCheck) {
    const auto result =
        test::run_process(kelvarn::test::server_gui_binary(), {"--self-check"}, BIN);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The heading font's licence travels with it.
    const auto licence = test::read_file(BIN / "server_gui" / "fonts" / "OFL.txt");
    EXPECT_NE(licence.find("SIL Open Font License"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::desktop

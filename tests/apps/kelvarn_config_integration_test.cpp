// Configuration files an operator may get wrong, through the installed program: each value out
// of its range stops start-up with the key and the value as written, nothing lands outside the
// application root, and a clamped value is named in a warning.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "support/installed_kelvarn.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

struct ConfigCase {
    const char* name;
    std::string toml;
    int status;
    std::string message;  // on standard error
};

std::string escape_name() {
    return "kelvarn-escape-" + std::to_string(::getpid()) + ".log";
}

class KelvarnConfig : public test::InstalledKelvarn,
                      public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(KelvarnConfig, RefusesOrWarnsAsItShould) {
    const ConfigCase& c = GetParam();
    root.write("config.toml", c.toml);
    // Standard input closed at once: a server that starts stops again.
    const auto result = kelvarn({"--control-stdin"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Nothing beside the root, above it or in the working folder, where a server that starts
    // makes only its empty capture folder.
    EXPECT_FALSE(fs::exists(root.path().parent_path() / escape_name()));
    EXPECT_FALSE(fs::exists(root.path().parent_path().parent_path() / escape_name()));
    for (const auto& entry : fs::directory_iterator(work / "cwd")) {
        EXPECT_EQ(entry.path().filename(), "logs");
        EXPECT_TRUE(fs::is_directory(entry.path()) && fs::is_empty(entry.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, KelvarnConfig,
    ::testing::Values(
        ConfigCase{"PortAbove", "[server]\nport = 70000\n", 1,
                   "server.port must be an integer from 1 to 65535, not 70000"},
        ConfigCase{"PortZero", "[server]\nport = 0\n", 1,
                   "server.port must be an integer from 1 to 65535, not 0"},
        ConfigCase{"PortNegative", "[server]\nport = -1\n", 1,
                   "server.port must be an integer from 1 to 65535, not -1"},
        ConfigCase{"PortText", "[server]\nport = \"27015\"\n", 1,
                   "server.port must be an integer from 1 to 65535, not '27015'"},
        ConfigCase{"NoConnections", "[network]\nmax_connections = 0\n", 1,
                   "network.max_connections must be an integer from 1 to 4095, not 0"},
        ConfigCase{"HugeConnections", "[network]\nmax_connections = 4294967361\n", 1,
                   "network.max_connections must be an integer from 1 to 4095, not 4294967361"},
        ConfigCase{"LogFileEscapes", "[logging]\nfile = \"../../" + escape_name() + "\"\n", 1,
                   "logging.file must name a file inside the logs folder, not '../../" +
                       escape_name() + "'"},
        ConfigCase{"LogLevelUnknown", "[logging]\nlevel = \"bogus\"\n", 1,
                   "logging.level must be one of DEBUG, INFO, WARNING, WARN, ERROR, CRITICAL, "
                   "FATAL, NOTSET, not 'bogus'"},
        // A switch written as text: "false" would be true by its truth, so a boolean word is
        // taken by its meaning (and named), and any other text stops start-up.
        ConfigCase{"SwitchAsFalseWord", "[plugins]\nenabled = \"false\"\n", 0,
                   "plugins.enabled is the text 'false'; taken as false"},
        ConfigCase{"SteamSwitchAsOffWord", "[steam]\nenabled = \"Off\"\n", 0,
                   "steam.enabled is the text 'Off'; taken as false"},
        ConfigCase{"SwitchAsYesWord", "[lobby]\nmap_rotation_shuffle = \" yes \"\n", 0,
                   "lobby.map_rotation_shuffle is the text ' yes '; taken as true"},
        ConfigCase{"SwitchAsOtherText", "[lobby]\nmap_rotation_shuffle = \"maybe\"\n", 1,
                   "lobby.map_rotation_shuffle must be true or false, not 'maybe'"},
        ConfigCase{"MisspelledKey", "[plugins]\ndenylsit = [\"x\"]\n", 0,
                   "Unknown key 'denylsit' in [plugins] is ignored; did you mean 'denylist'?"},
        ConfigCase{"MisspelledNetworkKey", "[network]\nmax_conections_per_address = 3\n", 0,
                   "Unknown key 'max_conections_per_address' in [network] is ignored; did you "
                   "mean 'max_connections_per_address'?"},
        ConfigCase{"MisspelledTable", "[sever]\nname = \"x\"\n", 0,
                   "Unknown configuration table or key [sever] is ignored; did you mean "
                   "'server'?"},
        ConfigCase{"Garbage", "this is [ not toml\n[server]\npassword = \"secret\"\n", 1,
                   "Failed to load config from"},
        ConfigCase{"IntegerBeyond64Bits", "[server]\nport = 99999999999999999999\n", 1,
                   "Failed to load config from"},
        ConfigCase{"ClampedPlayers", "[server]\nmax_players = 300\n[logging]\nfile = \"a/b.log\"\n",
                   0, "server.max_players 300 is out of range; using 255"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvarn

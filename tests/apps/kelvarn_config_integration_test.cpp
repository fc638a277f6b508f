// Configuration files an operator may get wrong, through the installed program: each value out
// of its range stops start-up with the key and the value as written, nothing lands outside the
// application root, and a clamped value is named in a warning.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "server/host/config_loader.h"
#include "support/child_process.h"
#include "support/installed_kelvarn.h"
#include "support/unreadable_file.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;

struct ConfigCase {
    const char* name;
    std::string toml;
    int status;
    std::string message;      // on standard error
    std::string absent = {};  // never on standard error, when given
};

std::string escape_name() {
    return "kelvarn-escape-" + std::to_string(::getpid()) + ".log";
}

class KelvarnConfigFile : public test::InstalledKelvarn {};

class KelvarnConfig : public test::InstalledKelvarn,
                      public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(KelvarnConfig, RefusesOrWarnsAsItShould) {
    const ConfigCase& c = GetParam();
    root.write("config.toml", c.toml);
    // Standard input closed at once: a server that starts stops again. It binds a free port, as
    // on the default one another server on the machine may stand, but where the case is the port.
    std::vector<std::string> args{"--control-stdin"};
    if (c.toml.find("port =") == std::string::npos)
        args.insert(args.end(), {"--port", std::to_string(test::free_udp_port())});
    const auto result = kelvarn(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (!c.absent.empty()) EXPECT_EQ(result.err.find(c.absent), std::string::npos) << result.err;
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
        // A word a key cannot take stops start-up naming the key and the words it takes.
        ConfigCase{"MovementAuthorityTypo", "[game]\nmovement_authority = \"clinet\"\n", 1,
                   "game.movement_authority must be one of 'server', 'client', not 'clinet'"},
        ConfigCase{"MapSyncModeTypo", "[game]\nmap_sync_mode = \"ful\"\n", 1,
                   "game.map_sync_mode must be one of 'auto', 'full', not 'ful'"},
        ConfigCase{"PopulationModeTypo", "[bots]\npopulation_mode = \"backfil\"\n", 1,
                   "bots.population_mode must be one of 'backfill', 'fixed', 'admin', not "
                   "'backfil'"},
        ConfigCase{"DifficultyTypo", "[bots]\ndifficulty = \"hrad\"\n", 1,
                   "bots.difficulty must be one of 'casual', 'normal', 'hard', 'mixed', not "
                   "'hrad'"},
        ConfigCase{"WorkerKindTypo", "[bots]\nworker_kind = \"legacyy\"\n", 1,
                   "bots.worker_kind must be one of 'current', 'legacy', not 'legacyy'"},
        // A switch is true or false, or a boolean word with a warning; nothing else, in every
        // table, "as written" switches and the modes' tables included.
        ConfigCase{"SwitchAsList", "[plugins]\nenabled = [false]\n", 1,
                   "plugins.enabled must be true or false, not [False]"},
        ConfigCase{"SwitchAsNumber", "[plugins]\nenabled = 0.0\n", 1,
                   "plugins.enabled must be true or false, not 0.0"},
        ConfigCase{"AsWrittenSwitchAsWord", "[game]\nfriendly_fire = \"false\"\n", 0,
                   "game.friendly_fire is the text 'false'; taken as false"},
        ConfigCase{"AsWrittenSwitchAsOtherText", "[game]\nfriendly_fire = \"nope\"\n", 1,
                   "game.friendly_fire must be true or false, not 'nope'"},
        ConfigCase{"ModeSwitchAsWord",
                   "[modes.ctf]\nintel_auto_return = \"no\"\n[game]\n"
                   "default_mode = \"ctf\"\n",
                   0, "modes.ctf.intel_auto_return is the text 'no'; taken as false"},
        ConfigCase{"ModeSwitchAsOtherText",
                   "[modes.ctf]\nshoot_with_intel = \"sometimes\"\n"
                   "[game]\ndefault_mode = \"ctf\"\n",
                   1, "modes.ctf.shoot_with_intel must be true or false, not 'sometimes'"},
        ConfigCase{"DiamondSwitchAsNumber",
                   "[modes.dia]\nloose_cash_in = 2\n[game]\n"
                   "default_mode = \"dia\"\n",
                   1, "modes.dia.loose_cash_in must be true or false, not 2"},
        ConfigCase{"CtfScoreLimitText",
                   "[modes.ctf]\nscore_limit = \"five\"\n[game]\n"
                   "default_mode = \"ctf\"\n",
                   1, "mode setting score_limit of [modes.ctf] is not a number"},
        // Either leave policy is a sound game: one it does not know is named and replaced.
        ConfigCase{"VipLeavePolicyUnknown",
                   "[modes.vip]\nleave_policy = \"kick\"\n[game]\n"
                   "default_mode = \"vip\"\n",
                   0, "Unknown [modes.vip] leave_policy 'kick'; using 'reassign'"},
        // The integers 1 and 0 are switches, named like a word in quotes; no other number is.
        ConfigCase{"SwitchAsOne", "[plugins]\nenabled = 1\n", 0,
                   "plugins.enabled is the number 1; taken as true (write true or false)"},
        ConfigCase{"AsWrittenSwitchAsZero", "[game]\nfriendly_fire = 0\n", 0,
                   "game.friendly_fire is the number 0; taken as false"},
        ConfigCase{"SwitchAsTwo", "[plugins]\nenabled = 2\n", 1,
                   "plugins.enabled must be true or false, not 2"},
        ConfigCase{"ModeSwitchAsOne",
                   "[modes.ctf]\nintel_auto_return = 1\n[game]\ndefault_mode = \"ctf\"\n", 0,
                   "modes.ctf.intel_auto_return is the number 1; taken as true"},
        // Every mode with a table is built at start-up, the default or not: a value it cannot
        // take stops start-up naming the key, and a doubtful one is named at once.
        ConfigCase{"OtherModeTimeText", "[modes.ctf]\ntime_limit = \"long\"\n", 1,
                   "modes.ctf.time_limit must be a number of seconds, not 'long'"},
        ConfigCase{"OtherModeSwitchAsNumber",
                   "[modes.dia]\nloose_cash_in = 2\n[game]\ndefault_mode = \"ctf\"\n", 1,
                   "modes.dia.loose_cash_in must be true or false, not 2"},
        ConfigCase{"OtherModeScoreText", "[modes.vip]\nscore_limit = \"five\"\n", 1,
                   "mode setting score_limit of [modes.vip] is not a number"},
        ConfigCase{"OtherModeUnderAnAlias", "[modes.classic_ctf]\ntime_limit = \"long\"\n", 1,
                   "modes.cctf.time_limit must be a number of seconds, not 'long'"},
        ConfigCase{"OtherModeSwitchAsWord", "[modes.vip]\nsudden_death = \"off\"\n", 0,
                   "modes.vip.sudden_death is the text 'off'; taken as false"},
        ConfigCase{"OtherModeLeavePolicyUnknown", "[modes.vip]\nleave_policy = 5\n", 0,
                   "Unknown [modes.vip] leave_policy 5; using 'reassign'"},
        // A time limit that is no number stops start-up in every mode that has one.
        ConfigCase{"MultiHillTimeText",
                   "[modes.mh]\ntime_limit = \"ten minutes\"\n[game]\n"
                   "default_mode = \"mh\"\n",
                   1, "modes.mh.time_limit must be a number of seconds, not 'ten minutes'"},
        ConfigCase{"TerritoryTimeText",
                   "[modes.tc]\ntime_limit = \"long\"\n[game]\n"
                   "default_mode = \"tc\"\n",
                   1, "modes.tc.time_limit must be a number of seconds, not 'long'"},
        ConfigCase{"CtfTimeText",
                   "[modes.ctf]\ntime_limit = \"long\"\n[game]\n"
                   "default_mode = \"ctf\"\n",
                   1, "modes.ctf.time_limit must be a number of seconds, not 'long'"},
        ConfigCase{"ClassicCtfTimeText",
                   "[modes.cctf]\ntime_limit = \"long\"\n[game]\n"
                   "default_mode = \"cctf\"\n",
                   1, "modes.cctf.time_limit must be a number of seconds, not 'long'"},
        ConfigCase{"OccupationTimeText",
                   "[modes.oc]\ntime_limit = [600]\n[game]\n"
                   "default_mode = \"oc\"\n",
                   1, "modes.oc.time_limit must be a number of seconds, not [...]"},
        // The hosts' own tables are known; a misspelt key in them still warns, and a name far
        // from every known one gets no guess.
        ConfigCase{"TutorialTable",
                   "[tutorial]\ntraining_map_sha256 = \"" + std::string(64, 'a') + "\"\n", 0,
                   "Server started: ", "Unknown"},
        ConfigCase{"MapCreatorTable", "[map_creator]\nterrain = \"hills\"\nprefab_set = 2\n", 0,
                   "Server started: ", "Unknown"},
        ConfigCase{"MisspeltTutorialKey", "[tutorial]\ntraining_map_sha265 = \"x\"\n", 0,
                   "Unknown key 'training_map_sha265' in [tutorial] is ignored; did you mean "
                   "'training_map_sha256'?"},
        ConfigCase{"FarTable", "[zqxwvu]\nname = \"x\"\n", 0,
                   "Unknown configuration table or key [zqxwvu] is ignored", "did you mean"},
        // A log file that takes no line says so once, where it is still heard.
        ConfigCase{"LogFileFull", "[logging]\nfile = \"/dev/full\"\n", 0,
                   "Cannot write the log file /dev/full (No space left on device); its lines "
                   "are lost until it can be written again"},
        // The line every supervisor waits for is written whatever the level.
        ConfigCase{"StartedAtWarningLevel", "[logging]\nlevel = \"WARNING\"\n", 0,
                   "Server started: "},
        ConfigCase{"StartedAtErrorLevel", "[logging]\nlevel = \"ERROR\"\n", 0, "Server started: "},
        ConfigCase{"ClampedPlayers", "[server]\nmax_players = 300\n[logging]\nfile = \"a/b.log\"\n",
                   0, "server.max_players 300 is out of range; using 255"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A file named with --config, or the config.toml --check reads, that is no regular file or is
// too large is refused with a line at once, before anything else reads it.
TEST_F(KelvarnConfigFile, GivenOrCheckedThatCannotBeReadIsRefusedAtOnce) {
    for (const auto kind : test::EVERY_UNREADABLE) {
        const fs::path given = work / "given.toml";
        const std::string reason = test::make_unreadable(given, kind, MAX_CONFIG_FILE_BYTES);
        // A FIFO that a reader opened would block it; the timeout turns a hang into a failure.
        const auto started =
            test::run_process(root / "Kelvarn", {"--config", given.string(), "--control-stdin"},
                              work / "cwd", {}, 30);
        EXPECT_EQ(started.status, 1) << test::unreadable_name(kind) << started.err;
        EXPECT_EQ(started.err, "Server startup failed: cannot parse configuration file " +
                                   fs::weakly_canonical(given).string() + ": " + reason + "\n")
            << test::unreadable_name(kind);

        test::make_unreadable(root / "config.toml", kind, MAX_CONFIG_FILE_BYTES);
        const auto checked = test::run_process(root / "Kelvarn", {"--check"}, work / "cwd", {}, 30);
        EXPECT_EQ(checked.status, 1) << test::unreadable_name(kind) << checked.err;
        EXPECT_EQ(checked.err, "OK version: 1.4.0\nFAIL config.toml: " +
                                   (root / "config.toml").string() + ": " + reason + "\n")
            << test::unreadable_name(kind);
    }
}

// A config.toml that is no regular file stops start-up with a line at once: a FIFO would hang
// the read, and /dev/zero would eat memory without end.
TEST_F(KelvarnConfigFile, ThatIsAFifoOrADeviceIsRefusedAtOnce) {
    for (const bool fifo : {true, false}) {
        std::filesystem::remove(root / "config.toml");
        if (fifo) {
            ASSERT_EQ(::mkfifo((root / "config.toml").c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", root / "config.toml");
        }
        const auto result = kelvarn({"--control-stdin"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("Failed to load config from " + (root / "config.toml").string() +
                                  ": not a regular file"),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
}  // namespace kelvarn

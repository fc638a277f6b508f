/*
 * Checks how TOML text becomes a ServerConfig: which values are taken, converted, clamped with a
 * warning on standard error, or refused with a ValueError. Many tests go through load_text, which
 * writes a temporary config.toml and calls load_config; load_quiet, refusal and warnings_of wrap
 * it to keep the config, the exception text or the warnings. expect_defaults is the common
 * baseline for a missing file, an empty file and a default-built ServerConfig. The later tests
 * also call helpers next to the loader directly, such as the password, identity and mode code
 * checks. Captures of standard error cannot nest, so each one is closed before the next opens.
 */
#include "server/host/config_loader.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/base/logging.h"
#include "shared/errors.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Loads `text` as a config.toml in a fresh folder; warnings are left on standard error.
ServerConfig load_text(const std::string& text) {
    // The folder object lives only for this call, so the returned config must not depend on the
    // file still being there.
    test::TempDir dir;
    return load_config(dir.write("config.toml", text));
}

// Loads `text` with its warnings swallowed.
ServerConfig load_quiet(const std::string& text) {
    // Starts its own capture, so it must not be called while a test is already capturing standard
    // error: GoogleTest allows one capturer at a time.
    CaptureStderr();
    ServerConfig config = load_text(text);
    GetCapturedStderr();
    return config;
}

// The refusal message of loading `text`, or "(accepted)".
std::string refusal(const std::string& text) {
    CaptureStderr();
    // Stays in place when the load succeeds, so a text that should be refused fails with a
    // readable mismatch instead of an empty string.
    std::string result = "(accepted)";
    try {
        // The config is thrown away, as only the exception matters. Only ValueError is caught;
        // another exception type escapes and fails the test.
        load_text(text);
    } catch (const ValueError& e) {
        result = e.what();
    }
    GetCapturedStderr();
    return result;
}

// Warnings reach standard error as bare lines only until a logging pipeline has run in this
// process; a shuffled run of the whole program may have run one already.
#define SKIP_UNLESS_BARE_WARNINGS()                                                   \
    if (!get_logger("Kelvarn.config").is_enabled_for(LogLevel::WARNING)) {            \
        GTEST_SKIP() << "logging already ran in this process; warnings are silenced"; \
    }

// Loads `text` and returns what the loader wrote to standard error.
std::string warnings_of(const std::string& text) {
    // The capture has to open before the load, because the warnings are written while the file is
    // read.
    CaptureStderr();
    load_text(text);
    return GetCapturedStderr();
}

// Spells out the defaults as literals instead of comparing with a ServerConfig{}, so a default
// changed by accident is noticed. A deliberate change of a default has to be made here too.
void expect_defaults(const ServerConfig& c) {
    EXPECT_EQ(c.name, "Kelvarn Server");
    EXPECT_EQ(c.port, 27015);
    EXPECT_EQ(c.max_players, 24);
    EXPECT_EQ(c.tick_rate, 60);
    EXPECT_EQ(c.steam_id, 90087911866072064);
    // The greeting is stored with its placeholders unfilled; loading does not expand them.
    EXPECT_EQ(c.join_greeting, "Welcome, {player}! {release} | Build (UTC): {build_date}");
    EXPECT_EQ(c.motd.size(), 3u);
    EXPECT_EQ(c.join_password, "");
    // No match length is different from a length of zero: without one, configured_time_limit falls
    // back to the value its caller passes.
    EXPECT_FALSE(c.match_length_minutes.has_value());
    EXPECT_EQ(c.default_mode, "tdm");
    EXPECT_EQ(c.default_map, "DarudOduvov");
    EXPECT_EQ(c.respawn_time, 5.0);
    EXPECT_EQ(c.worldupdate_delivery, "split");
    EXPECT_EQ(c.network_event_budget, 512);
    EXPECT_EQ(c.transition_grace_seconds, 1.25);
    EXPECT_EQ(c.team1_color, (RgbColor{44, 117, 179}));
    EXPECT_EQ(c.fog_color(), (RgbColor{12, 13, 11}));
    EXPECT_EQ(c.maps_path, "maps");
    EXPECT_EQ(c.plugins_path, "plugins");
    EXPECT_EQ(c.bans_path, "bans.json");
    EXPECT_EQ(c.admin_password, "pikeslot");
    // The shipped password is itself reported as a problem, which is why an unchanged config
    // leaves the in-game admin login disabled.
    EXPECT_TRUE(admin_password_problem(c.admin_password).has_value());
    EXPECT_EQ(c.log_level, "INFO");
    EXPECT_EQ(c.log_file, "server.log");
    EXPECT_TRUE(c.log_console);
    EXPECT_EQ(c.log_max_bytes, 16777216);
    EXPECT_EQ(c.log_backup_count, 3);
    EXPECT_EQ(c.log_queue_capacity, 8192);
    EXPECT_EQ(c.log_suppress_packets, (std::vector<std::int64_t>{2, 4, 11}));
    EXPECT_TRUE(c.update_check_enabled);
    // rfind with position 0 matches only at the start, so this is a prefix test. Together with the
    // next check it fixes the scheme and the end of the path but leaves the host open.
    EXPECT_EQ(c.update_manifest_url.rfind("https://", 0), 0u);
    EXPECT_NE(c.update_manifest_url.find("/updates/stable.json"), std::string::npos);
    EXPECT_EQ(c.debug_parity_port, 32895);
    EXPECT_FALSE(c.steam_p2p_enabled);
    EXPECT_FALSE(c.steam_p2p_bridge.has_value());
    EXPECT_EQ(c.steam_p2p_port, 168);
    EXPECT_FALSE(c.steam_p2p_private);
    EXPECT_TRUE(c.mode_settings.empty());
    // Nested records.
    EXPECT_FALSE(c.bots.configured);
    EXPECT_FALSE(c.bots.enabled);
    EXPECT_EQ(c.bots.population_mode, "backfill");
    EXPECT_EQ(c.bots.name_prefix, "[BOT]");
    EXPECT_EQ(c.bots.decision_hz, 8.0);
    EXPECT_EQ(c.anticheat.report_path, "logs/anticheat.jsonl");
    EXPECT_EQ(c.anticheat.report_max_bytes, 5000000);
    EXPECT_EQ(c.anticheat.headshot_kill_ratio, 0.6);
    EXPECT_TRUE(c.conduct.grief_kick_enabled);
    EXPECT_EQ(c.conduct.afk_spectator_kick_seconds, 1800.0);
    EXPECT_TRUE(c.conduct.reserved_names.empty());
    EXPECT_FALSE(c.steam.enabled);
    EXPECT_EQ(c.steam.app_id, 583071);
    EXPECT_EQ(c.steam.steam_port, 8766);
    // No query port is set, so it follows the game port: 27015 + 1 = 27016.
    EXPECT_EQ(c.steam.effective_query_port(c.port), 27016);
    EXPECT_EQ(c.steam.game_version, "1.0.0.0");
    EXPECT_TRUE(c.velmora.enabled);
    EXPECT_EQ(c.velmora.base_url.rfind("https://", 0), 0u);
    EXPECT_EQ(c.velmora.region, "europe");
    EXPECT_EQ(c.velmora.results_path, "state/round-results.sqlite3");
    // Game rules: the server defaults.
    EXPECT_EQ(c.game_rules.get("RULE_RESPAWN_TIMES"), RuleValue{std::int64_t{5}});
    EXPECT_EQ(c.game_rules.get("RULE_SPAWN_PROTECTION_TIME"), RuleValue{0.0});
    EXPECT_TRUE(c.game_rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE"));
    // Rules left at their defaults do not count as explicit, so a rule set by the file can still
    // be told apart.
    EXPECT_TRUE(c.game_rules.explicit_keys.empty());
}

TEST(ConfigLoaderFile, MissingFileGivesEveryDefaultSilently) {
    test::TempDir dir;
    CaptureStdout();
    CaptureStderr();
    // The folder is fresh and nothing was written to it, so this path does not exist. Not even the
    // admin password warning appears, unlike with an empty file.
    const ServerConfig c = load_config(dir / "config.toml");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    expect_defaults(c);
    // The same list is checked on a config that never met the loader, so the struct's own initial
    // values and the loader's results cannot drift apart.
    expect_defaults(ServerConfig{});
}

TEST(ConfigLoaderFile, AFileThatDoesNotLoadStopsWithItsError) {
    // Running on every default would silently drop what the file sets, a password among them.
    test::TempDir dir;
    const auto file = dir.write("config.toml", "[server]\nport = = 3\npassword = \"x\"\n");
    CaptureStdout();
    try {
        load_config(file);
        // ADD_FAILURE records the failure but does not return, so the folder and missing-file
        // checks below still run.
        ADD_FAILURE() << "an unparsable file was taken";
    } catch (const ValueError& error) {
        const std::string text = error.what();
        // The message has to start with the full file path, so an operator can see which file was
        // rejected; the parser's own text follows the colon.
        EXPECT_EQ(text.rfind("Failed to load config from " + file.string() + ": ", 0), 0u) << text;
        EXPECT_NE(text.find("line 2"), std::string::npos) << text;
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    // A folder with the config's name exists but cannot be read as a file, so it must be an error
    // and not pass for a missing file.
    std::filesystem::create_directory(dir / "folder.toml");
    EXPECT_THROW(load_config(dir / "folder.toml"), ValueError);
    // A missing file is no error: every default.
    expect_defaults(load_config(dir / "missing.toml"));
}

TEST(ConfigLoaderFile, EmptyFileGivesDefaultsAndTheAdminWarning) {
    SKIP_UNLESS_BARE_WARNINGS();
    test::TempDir dir;
    // An empty file is valid TOML and takes the normal loading path, which is what brings out the
    // admin warning that a missing file does not give.
    const auto file = dir.write("config.toml", "");
    CaptureStderr();
    const ServerConfig c = load_config(file);
    // Compares the whole output, so a second warning would fail the test as well.
    EXPECT_EQ(GetCapturedStderr(),
              "In-game /admin login is DISABLED: the [admin] password is still the shipped "
              "default \"pikeslot\". Set [admin] password in " +
                  file.string() + " to a unique secret of at least 12 characters to enable it.\n");
    expect_defaults(c);
}

TEST(ConfigLoaderFile, GoodAdminPasswordDrawsNoWarning) {
    EXPECT_EQ(warnings_of("[admin]\npassword = 'a-long-unique-secret'\n"), "");
    // An unquoted number is taken as its digits. Here they make 12 characters, which is exactly
    // the minimum length.
    EXPECT_EQ(load_quiet("[admin]\npassword = 123456789012\n").admin_password, "123456789012");
}

struct Case {
    // Must not contain an [admin] table, because the loop appends one and TOML does not allow a
    // table to be defined twice.
    const char* toml;
    // Every result is squeezed into a double so one table can hold all types: a switch gives 0 or
    // 1, and a text setting is compared inside the lambda, which then gives 1 for a match.
    std::function<double(const ServerConfig&)> field;
    // Compared exactly and not within a tolerance, so a clamped value has to be the limit itself,
    // such as 0.1 or 0.25.
    double expected;
    const char* warning;  // what loading writes to standard error; empty: nothing
};

// A value outside its range is clamped with one warning that names the key, the value and what
// is used instead; a value its key's type converts plainly is taken silently.
TEST(ConfigLoaderValues, ConvertAndClampWithAWarning) {
    // For an integer key, conversion comes first and clamping second. With max_players limited to
    // 1 through 255, 12.9 is cut to 12, the text '12' becomes 12 and true becomes 1, all silently.
    // The text ' -3 ' is read as -3 and raised to 1, with the warning quoting the text as written.
    // Even 1e300 is merely out of range and ends at 255, and nan for a float key ends at its lower
    // limit.
    const std::vector<Case> cases = {
        {"[server]\nmax_players = 0", [](auto& c) { return c.max_players; }, 1,
         "server.max_players 0 is out of range; using 1\n"},
        {"[server]\nmax_players = 300", [](auto& c) { return c.max_players; }, 255,
         "server.max_players 300 is out of range; using 255\n"},
        {"[server]\nmax_players = 12.9", [](auto& c) { return c.max_players; }, 12, ""},
        {"[server]\nmax_players = '12'", [](auto& c) { return c.max_players; }, 12, ""},
        {"[server]\nmax_players = ' -3 '", [](auto& c) { return c.max_players; }, 1,
         "server.max_players ' -3 ' is out of range; using 1\n"},
        {"[server]\nmax_players = true", [](auto& c) { return c.max_players; }, 1, ""},
        {"[server]\nmax_players = 1e300", [](auto& c) { return c.max_players; }, 255,
         "server.max_players 1e+300 is out of range; using 255\n"},
        {"[server]\nmax_players = -1e300", [](auto& c) { return c.max_players; }, 1,
         "server.max_players -1e+300 is out of range; using 1\n"},
        {"[server]\ntick_rate = 5", [](auto& c) { return c.tick_rate; }, 10,
         "server.tick_rate 5 is out of range; using 10\n"},
        {"[server]\ntick_rate = 1000", [](auto& c) { return c.tick_rate; }, 240,
         "server.tick_rate 1000 is out of range; using 240\n"},
        {"[server]\nsteam_id = -1", [](auto& c) { return c.steam_id; }, 0,
         "server.steam_id -1 is out of range; using 0\n"},
        {"[server]\npassword_max_attempts = 50", [](auto& c) { return c.password_max_attempts; },
         10, "server.password_max_attempts 50 is out of range; using 10\n"},
        {"[server]\npassword_timeout_seconds = '1.5'",
         [](auto& c) { return c.password_timeout_seconds; }, 5.0,
         "server.password_timeout_seconds '1.5' is out of range; using 5\n"},
        {"[server]\npassword_timeout_seconds = 99",
         [](auto& c) { return c.password_timeout_seconds; }, 99.0, ""},
        {"[lobby]\nmap_vote_bot_weight = 3", [](auto& c) { return c.map_vote_bot_weight; }, 1.0,
         "lobby.map_vote_bot_weight 3 is out of range; using 1\n"},
        {"[lobby]\nmap_vote_bot_weight = nan", [](auto& c) { return c.map_vote_bot_weight; }, 0.0,
         "lobby.map_vote_bot_weight nan is out of range; using 0\n"},
        // A switch written as a boolean word is taken by its meaning, not by its truth.
        {"[lobby]\nmap_rotation_shuffle = 'false'", [](auto& c) { return c.map_rotation_shuffle; },
         0,
         "lobby.map_rotation_shuffle is the text 'false'; taken as false (write true or false "
         "without quotes)\n"},
        {"[lobby]\nmap_rotation_shuffle = 'ON'", [](auto& c) { return c.map_rotation_shuffle; }, 1,
         "lobby.map_rotation_shuffle is the text 'ON'; taken as true (write true or false without "
         "quotes)\n"},
        {"[lobby]\nmap_rotation_shuffle = '0'", [](auto& c) { return c.map_rotation_shuffle; }, 0,
         "lobby.map_rotation_shuffle is the text '0'; taken as false (write true or false without "
         "quotes)\n"},
        {"[lobby]\nmatch_length_minutes = 90", [](auto& c) { return *c.match_length_minutes; }, 90,
         ""},
        {"[network]\nevent_budget = 1", [](auto& c) { return c.network_event_budget; }, 32,
         "network.event_budget 1 is out of range; using 32\n"},
        {"[network]\nmax_pending_packets = 10", [](auto& c) { return c.max_pending_packets; }, 256,
         "network.max_pending_packets 10 is out of range; using 256\n"},
        {"[network]\nplugin_event_budget_ms = 0", [](auto& c) { return c.plugin_event_budget_ms; },
         0.1, "network.plugin_event_budget_ms 0 is out of range; using 0.1\n"},
        {"[network]\nprefab_competitive_cell_budget = 1",
         [](auto& c) { return c.prefab_competitive_cell_budget; }, 64,
         "network.prefab_competitive_cell_budget 1 is out of range; using 64\n"},
        {"[network]\nprefab_competitive_cell_budget = 99999",
         [](auto& c) { return c.prefab_competitive_cell_budget; }, 8192,
         "network.prefab_competitive_cell_budget 99999 is out of range; using 8192\n"},
        {"[network]\nunreliable_throttle_deceleration = 33",
         [](auto& c) { return c.unreliable_throttle_deceleration; }, 32,
         "network.unreliable_throttle_deceleration 33 is out of range; using 32\n"},
        {"[network]\ntransition_grace_seconds = -1",
         [](auto& c) { return c.transition_grace_seconds; }, 0.0,
         "network.transition_grace_seconds -1 is out of range; using 0\n"},
        {"[network]\nworldupdate_delivery = 'SEQUENCED'",
         [](auto& c) { return c.worldupdate_delivery == "sequenced"; }, 1, ""},
        {"[game]\nscore_limit = -5", [](auto& c) { return c.score_limit; }, 0,
         "game.score_limit -5 is out of range; using 0\n"},
        {"[game]\nradar_station_lifetime_seconds = 0",
         [](auto& c) { return c.radar_station_lifetime_seconds; }, 1.0,
         "game.radar_station_lifetime_seconds 0 is out of range; using 1\n"},
        {"[game]\nbot_count = '-4'", [](auto& c) { return c.bot_count; }, -4, ""},
        {"[game]\nmovement_authority = 'Client'",
         [](auto& c) { return c.movement_authority == "client"; }, 1, ""},
        {"[game]\nmap_sync_mode = 'AUTO'", [](auto& c) { return c.map_sync_mode == "auto"; }, 1,
         ""},
        {"[objectives]\nescape_watch_interval = 0", [](auto& c) { return c.escape_watch_interval; },
         0.1, "objectives.escape_watch_interval 0 is out of range; using 0.1\n"},
        {"[teams]\nbalance_check_interval = 100", [](auto& c) { return c.balance_check_interval; },
         60, "teams.balance_check_interval 100 is out of range; using 60\n"},
        {"[teams]\nteam1_color = ['1', 2.9, 255]", [](auto& c) { return c.team1_color[1]; }, 2, ""},
        {"[logging]\nmax_bytes = 1", [](auto& c) { return c.log_max_bytes; }, 1048576,
         "logging.max_bytes 1 is out of range; using 1048576\n"},
        {"[logging]\nmax_bytes = 2e9", [](auto& c) { return c.log_max_bytes; }, 1073741824,
         "logging.max_bytes 2000000000.0 is out of range; using 1073741824\n"},
        {"[logging]\nbackup_count = 0", [](auto& c) { return c.log_backup_count; }, 1,
         "logging.backup_count 0 is out of range; using 1\n"},
        {"[logging]\nbackup_count = 11", [](auto& c) { return c.log_backup_count; }, 10,
         "logging.backup_count 11 is out of range; using 10\n"},
        {"[logging]\nqueue_capacity = 1", [](auto& c) { return c.log_queue_capacity; }, 256,
         "logging.queue_capacity 1 is out of range; using 256\n"},
        {"[debug]\ndebug_parity_sample_hz = 20", [](auto& c) { return c.debug_parity_sample_hz; },
         10, "debug.debug_parity_sample_hz 20 is out of range; using 10\n"},
        {"[debug]\ninput_gap_fill_limit = 12", [](auto& c) { return c.input_gap_fill_limit; }, 9,
         "debug.input_gap_fill_limit 12 is out of range; using 9\n"},
        {"[debug]\nmovement_input_latch_frames = -1",
         [](auto& c) { return c.movement_input_latch_frames; }, 0,
         "debug.movement_input_latch_frames -1 is out of range; using 0\n"},
        {"[bots]\nperception_hz = 50\ndecision_hz = 40", [](auto& c) { return c.bots.decision_hz; },
         30, "bots.perception_hz 50 is out of range; using 30\n"},
        {"[bots]\nperception_hz = 50", [](auto& c) { return c.bots.perception_hz; }, 30,
         "bots.perception_hz 50 is out of range; using 30\n"},
        {"[bots]\nperception_hz = 0", [](auto& c) { return c.bots.perception_hz; }, 1,
         "bots.perception_hz 0 is out of range; using 1\n"},
        {"[bots]\nperception_hz = 5", [](auto& c) { return c.bots.decision_hz; }, 5, ""},
        {"[bots]\nworker = 'fiber'", [](auto& c) { return c.bots.worker == "thread"; }, 1, ""},
        {"[bots]\nworker = 'PROCESS'", [](auto& c) { return c.bots.worker == "process"; }, 1, ""},
        {"[bots]\nworker_kind = 'Legacy'", [](auto& c) { return c.bots.worker_kind == "legacy"; },
         1, ""},
        {"[bots]\nname_prefix = ''", [](auto& c) { return c.bots.name_prefix.empty(); }, 1, ""},
        {"[bots]\nskill_balance_min_events = 0",
         [](auto& c) { return c.bots.skill_balance_min_events; }, 1,
         "bots.skill_balance_min_events 0 is out of range; using 1\n"},
        {"[anticheat]\nsnap_ratio = 3", [](auto& c) { return c.anticheat.snap_ratio; }, 1.0,
         "anticheat.snap_ratio 3 is out of range; using 1\n"},
        {"[anticheat]\nreport_backups = 99", [](auto& c) { return c.anticheat.report_backups; }, 20,
         "anticheat.report_backups 99 is out of range; using 20\n"},
        {"[anticheat]\nadmin_login_attempts = -2",
         [](auto& c) { return c.anticheat.admin_login_attempts; }, 0,
         "anticheat.admin_login_attempts -2 is out of range; using 0\n"},
        {"[anticheat]\nenforce_shot_origin = 'no'",
         [](auto& c) { return c.anticheat.enforce_shot_origin; }, 0,
         "anticheat.enforce_shot_origin is the text 'no'; taken as false (write true or false "
         "without quotes)\n"},
        {"[anticheat]\nreport_max_bytes = 1", [](auto& c) { return c.anticheat.report_max_bytes; },
         4096, "anticheat.report_max_bytes 1 is out of range; using 4096\n"},
        {"[anticheat]\nsnap_frames = 0", [](auto& c) { return c.anticheat.snap_frames; }, 1,
         "anticheat.snap_frames 0 is out of range; using 1\n"},
        {"[anticheat]\naccuracy_percentile = 101",
         [](auto& c) { return c.anticheat.accuracy_percentile; }, 100,
         "anticheat.accuracy_percentile 101 is out of range; using 100\n"},
        {"[anticheat]\nunknown_key = 5\nflag_min_score = -1",
         [](auto& c) { return c.anticheat.flag_min_score; }, 0,
         "anticheat.flag_min_score -1 is out of range; using 0\nUnknown key 'unknown_key' in "
         "[anticheat] is ignored\n"},
        {"[conduct]\ngrief_kick_points = -3", [](auto& c) { return c.conduct.grief_kick_points; },
         0, "conduct.grief_kick_points -3 is out of range; using 0\n"},
        {"[steam]\nstartup_timeout_seconds = 0",
         [](auto& c) { return c.steam.startup_timeout_seconds; }, 1,
         "steam.startup_timeout_seconds 0 is out of range; using 1\n"},
        {"[steam]\npublish_interval_seconds = 0.1",
         [](auto& c) { return c.steam.publish_interval_seconds; }, 0.25,
         "steam.publish_interval_seconds 0.1 is out of range; using 0.25\n"},
        {"[velmora]\nheartbeat_interval_seconds = 1",
         [](auto& c) { return c.velmora.heartbeat_interval_seconds; }, 15,
         "velmora.heartbeat_interval_seconds 1 is out of range; using 15\n"},
        {"[velmora]\nrequest_timeout_seconds = 100",
         [](auto& c) { return c.velmora.request_timeout_seconds; }, 15,
         "velmora.request_timeout_seconds 100 is out of range; using 15\n"},
        // Tables given as plain values where the loader only reads tables are ignored.
        {"bots = 5", [](auto& c) { return c.bots.configured; }, 0, ""},
        {"anticheat = 'x'\nconduct = 1\nmodes = 2", [](auto& c) { return c.mode_settings.size(); },
         0, ""},
    };
    // Some adjustments are silent on purpose in this table. The bot decision rate never exceeds
    // the perception rate: perception 50 is clamped to 30 with a warning, and decision 40 then
    // follows to 30 without one. With perception 5, the default decision rate of 8 drops to 5. An
    // unknown bots.worker word falls back to thread, while an unknown worker_kind is refused in
    // the next test.
    for (const auto& c : cases) {
        // Adds the TOML text to a failure message, since all cases share the same check lines.
        SCOPED_TRACE(c.toml);
        // A fresh config for each case, so nothing carries over from the one before.
        ServerConfig config;
        CaptureStderr();
        // The good admin password keeps the admin warning out of the exact comparison below. It
        // goes at the end because a table header closes the table before it, and keys without a
        // table must come first.
        ASSERT_NO_THROW(config = load_text(std::string(c.toml) +
                                           "\n[admin]\npassword = 'a-long-unique-secret'\n"));
        // Closes the capture, which the next round needs before it can open its own. The match is
        // exact, so a case with an empty warning proves that nothing was written.
        EXPECT_EQ(GetCapturedStderr(), c.warning);
        EXPECT_EQ(c.field(config), c.expected);
    }
}

TEST(ConfigLoaderValues, RefusalsNameTheKey) {
    // The accepted mode names in the order the message prints them, codes and aliases sorted
    // together. Adding a mode or an alias to the loader changes this text.
    const std::string modes =
        "arena, cctf, classic-ctf, classic_ctf, ctf, dem, demolition, dia, diamond, diamond_mine, "
        "mh, multi-hill, multihill, oc, occupation, tc, tdm, territory-control, territory_control, "
        "vip, zom, zombie";
    // Values are refused when no usable reading exists, not when they are merely too large:
    // max_players rejects 'many' and inf but clamps 1e300. Some keys are stricter: server.port
    // takes neither the text '27015' nor the number 70000, and match_length_minutes takes only the
    // listed lengths. A switch accepts boolean words but not the empty text, 2, a list or 1.0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[server]\njoin_greeting = 5", "server.join_greeting must be a string"},
        {"[server]\nmotd = 5", "server.motd must be a string or an array of strings"},
        {"[server]\nmotd = ['a', 1]", "server.motd must be a string or an array of strings"},
        {"[server]\npassword = 1234", "server.password must be a string"},
        {"[server]\npassword = '" + std::string(65, 'x') + "'",
         "server.password must be at most 64 bytes"},
        {"[server]\npassword = \"a\\u0000b\"", "server.password must not contain a NUL byte"},
        {"[server]\nmax_players = 'many'", "server.max_players must be an integer, not 'many'"},
        {"[server]\nmax_players = inf", "server.max_players must be an integer, not inf"},
        {"[server]\nport = '27015'", "server.port must be an integer from 1 to 65535, not '27015'"},
        {"[server]\nport = 70000", "server.port must be an integer from 1 to 65535, not 70000"},
        {"[network]\nmax_connections = 0",
         "network.max_connections must be an integer from 1 to 4095, not 0"},
        {"[lobby]\nmap_rotation_shuffle = ''",
         "lobby.map_rotation_shuffle must be true or false, not ''"},
        {"[logging]\nfile = 'a/../../x.log'",
         "logging.file must name a file inside the logs folder, not 'a/../../x.log'"},
        {"[lobby]\nmatch_length_minutes = 7",
         "lobby.match_length_minutes must be one of 5,10,15,20,25,30,35,40,45,50,55,60,90"},
        {"[lobby]\nmatch_length_minutes = 'long'",
         "lobby.match_length_minutes must be one of 5,10,15,20,25,30,35,40,45,50,55,60,90"},
        {"[lobby]\nmap_rotation = 'Alpine'", "lobby.map_rotation must be a TOML array"},
        {"[lobby]\nmap_rotation = ['Alpine', ' / ']",
         "Unsafe map name in lobby.map_rotation: ' / '"},
        {"[lobby]\nmap_rotation = ['../..']", "Unsafe map name in lobby.map_rotation: '../..'"},
        {"[lobby]\nmap_size_overrides = 3", "lobby.map_size_overrides must be a TOML table"},
        {"[lobby.map_size_overrides]\nAlpine = 'huge'",
         "lobby.map_size_overrides.Alpine must be an area or one of small, medium, large"},
        {"[lobby.map_size_overrides]\nAlpine = true",
         "lobby.map_size_overrides.Alpine must be an area or one of small, medium, large"},
        {"[lobby]\nmap_prefabs = 1", "lobby.map_prefabs must be a TOML table"},
        {"game_rules = 5", "game_rules must be a TOML table"},
        {"[game_rules]\nrule_unknown = true", "Unknown Derar Izazi game rule: rule_unknown"},
        {"[game_rules]\nenable_blocks = 1",
         "RULE_ENABLE_BLOCKS must be one of False, True; received 1"},
        {"[game_rules]\nblock_health = [1]",
         "RULE_BLOCK_HEALTH must be one of 0.5, 1.0, 2.0; received [1]"},
        {"[network]\nworldupdate_delivery = 'burst'",
         "network.worldupdate_delivery must be 'split' or 'sequenced'"},
        {"[game]\ndefault_mode = 'capture'",
         "game.default_mode 'capture' is not a registered game mode; expected one of: " + modes},
        {"[game]\ndefault_mode = 'tutorial'",
         "game.default_mode 'tutorial' is not a registered game mode; expected one of: " + modes},
        {"[game]\nfall_damage = 'nope'", "game.fall_damage must be true or false, not 'nope'"},
        // A switch is no number but 1 or 0, and no list; a word key takes only its words.
        {"[lobby]\nmap_rotation_shuffle = 2",
         "lobby.map_rotation_shuffle must be true or false, not 2"},
        {"[lobby]\nmap_rotation_shuffle = -1",
         "lobby.map_rotation_shuffle must be true or false, not -1"},
        {"[lobby]\nmap_rotation_shuffle = []",
         "lobby.map_rotation_shuffle must be true or false, not []"},
        {"[game]\nmovement_authority = 'both'",
         "game.movement_authority must be one of 'server', 'client', not 'both'"},
        {"[conduct]\ngrief_kick_enabled = 1.0",
         "conduct.grief_kick_enabled must be true or false, not 1.0"},
        {"[bots]\nworker_kind = 'other'",
         "bots.worker_kind must be one of 'current', 'legacy', not 'other'"},
        {"[bots]\npopulation_mode = 'swarm'",
         "bots.population_mode must be one of 'backfill', 'fixed', 'admin', not 'swarm'"},
        {"[anticheat]\nreport_path = '  '", "anticheat.report_path cannot be empty"},
        {"audio = 1", "audio must be a TOML table"},
        {"updates = 1", "updates must be a TOML table"},
        {"[updates]\nupdate_manifest_url = 'http://example.org/u.json'",
         "updates.update_manifest_url must be an https URL"},
        {"[updates]\nupdate_manifest_url = 'http://localhost.example.org/u.json'",
         "updates.update_manifest_url must be an https URL"},
        {"objectives = 1", "objectives must be a TOML table"},
        {"[bots]\nbehavior_version = 'new'",
         "bots.behavior_version must be classic or cooperative"},
        {"[bots]\nname_prefix = '[ROBOT]'",
         "bots.name_prefix must be printable ASCII of at most 6 characters"},
        {"[bots]\nname_prefix = \"b\\tt\"",
         "bots.name_prefix must be printable ASCII of at most 6 characters"},
        {"steam = 1", "steam must be a TOML table"},
        {"[steam]\napp_id = 480",
         "steam.app_id must be 583071; the retail browser filters the Cinderfall application, and "
         "app 480 is only Spacewar"},
        {"[steam]\ngame_version = ' '", "steam.game_version cannot be empty"},
        {"[steam]\nregion = '" + std::string(32, 'a') + "'",
         "steam.region must be at most 31 characters"},
        {"[steam]\ntexture_skin = 'a b'",
         "steam.texture_skin may contain only ASCII letters, digits, _, ., and -"},
        {"[steam]\nsteam_port = 0", "steam.steam_port must be a valid UDP port"},
        {"[steam]\nquery_port = 70000", "steam.query_port must be a valid UDP port"},
        {"[server]\nport = 65535\n[steam]\nenabled = true",
         "steam.query_port must be a valid UDP port"},
        {"[steam]\nenabled = true\nsteam_port = 27016",
         "server.port, steam.steam_port, and the Steam query port must be distinct"},
        {"[server]\nport = 9000\n[steam]\nenabled = true\nsteam_port = 9000\nquery_port = 9100",
         "server.port, steam.steam_port, and the Steam query port must be distinct"},
        {"[steam]\nsecure = true\npublic = false", "steam.secure requires steam.public"},
        {"velmora = 1", "velmora must be a TOML table"},
        {"[velmora]\nbase_url = 'http://example.org'",
         "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
        {"[velmora]\nbase_url = 'http://localhost:8080/?x=1'",
         "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
        {"[velmora]\nbase_url = 'https://user:pw@example.org'",
         "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
        {"[velmora]\nbase_url = 'https://example.org/#top'",
         "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
        {"[velmora]\nbase_url = 'example.org'",
         "velmora.base_url must be an HTTPS origin (localhost HTTP is allowed for development)"},
        {"[velmora]\npublic_host = ''", "velmora.public_host cannot be empty"},
        {"[velmora]\nresults_path = ' '", "velmora.results_path cannot be empty"},
        {"[velmora]\nregion = 'eu/west'",
         "velmora.region may contain only ASCII letters, digits, _, ., and -"},
        {"[teams]\nteam1_color = [1, 2]", "teams.team1_color must be three bytes"},
        {"[teams]\nteam2_color = [1, 2, 256]", "teams.team2_color must be three bytes"},
        {"[world]\nfog_color_rgb = 'grey'", "world.fog_color_rgb must be three bytes"},
        {"[plugins]\nallowlist = 'x'", "plugins.allowlist and plugins.denylist must be arrays"},
        {"[plugins]\ndenylist = {}", "plugins.allowlist and plugins.denylist must be arrays"},
        {"admin = 1", "admin must be a TOML table"},
        {"[admin]\npassword = ['x']", "admin.password must be a string"},
        {"[admin]\nauto_admin = 5", "admin.auto_admin must be a list of strings"},
        {"server = 1", "server must be a TOML table"},
        {"logging = []", "logging must be a TOML table"},
        {"[logging]\nsuppress_packets = [1, 'x']",
         "logging.suppress_packets must be an array of integers"},
    };
    // The whole message is compared, and EXPECT lets the remaining cases run after a mismatch. Two
    // Steam cases rest on the derived query port: game port 65535 gives 65536, which is no UDP
    // port, and Steam port 27016 collides with 27015 + 1.
    for (const auto& [toml, message] : cases) EXPECT_EQ(refusal(toml), message) << toml;
}

// Both tables hold a bad value and [steam] is written first, so the outcome shows that the
// loader's own reading order decides, not the order in the file.
TEST(ConfigLoaderValues, FirstFailingTableStopsLoading) {
    // [server] is read before [steam], so its refusal is the one reported.
    EXPECT_EQ(refusal("[steam]\napp_id = 1\n[server]\nmotd = 1\n"),
              "server.motd must be a string or an array of strings");
}

TEST(ConfigLoaderValues, AcceptedEdgeValues) {
    // One file holds many odd but acceptable values, so the checks below also show that they do
    // not disturb each other.
    const auto c = load_quiet(
        "[server]\n"
        "name = '" +
        std::string(40, 'n') +
        "'\n"
        "password = '" +
        [] {
            std::string s;
            // Makes 63 bytes, just inside the limit of 64, which is counted in bytes and not in
            // characters.
            for (int i = 0; i < 21; ++i) s += "\xe2\x82\xac";  // 21 three-byte characters
            return s;
        }() +
        "'\n"
        "motd = \"one\\r\\ntwo\\nthree\"\n"
        "[lobby]\n"
        "map_rotation = ['Alpine.vxl', 'alpine', 'maps/Beach', 'C:\\\\maps\\\\Cove.vxl', 42]\n"
        "[lobby.map_size_overrides]\n"
        "Alpine = ' Small '\n"
        "Beach = 0\n"
        "Cove = 9999999.5\n"
        "[lobby.map_prefabs]\n"
        "Alpine = ['wall', 'WALL', 'gate']\n"
        "[game]\n"
        "default_mode = '  Zombie '\n"
        "[steam]\n"
        "enabled = true\n"
        "steam_port = 27100\n"
        "[velmora]\n"
        "base_url = 'http://localhost:8080/'\n"
        "region = ''\n"
        "[conduct]\n"
        "reserved_names = ['  ', 'Admin ', 'mod']\n"
        "[plugins]\n"
        "path = 7\n"
        "allowlist = [' a ', '', 'b']\n");
    // The configured name is kept whole; only server_name() cuts it, here from 40 to 31
    // characters.
    EXPECT_EQ(c.name.size(), 40u);
    EXPECT_EQ(c.server_name(), std::string(31, 'n'));
    EXPECT_EQ(c.join_password.size(), 63u);
    // A single text is split into lines, and both the CR LF pair and the bare line feed end a line
    // without leaving a stray carriage return.
    EXPECT_EQ(c.motd, (std::vector<std::string>{"one", "two", "three"}));
    // Each entry is reduced to its map name by dropping folders, with either kind of slash, and
    // the .vxl ending. After that 'alpine' repeats 'Alpine' and is dropped, the first spelling
    // stays, and the number 42 becomes text.
    EXPECT_EQ(c.map_rotation, (std::vector<std::string>{"Alpine", "Beach", "Cove", "42"}));
    // Size words are trimmed and lowercased before they are matched.
    EXPECT_EQ(c.map_size_overrides.at("Alpine"), MapSizeOverride{std::string("small")});
    // Numeric areas are clamped instead of refused: 0 is raised to 1, and 9999999.5 below comes
    // down to 262144 as an integer.
    EXPECT_EQ(c.map_size_overrides.at("Beach"), MapSizeOverride{std::int64_t{1}});
    EXPECT_EQ(c.map_size_overrides.at("Cove"), MapSizeOverride{std::int64_t{262144}});
    ASSERT_TRUE(c.map_prefabs.has_value());
    // Prefab names are compared without regard to case, so 'WALL' is dropped as a repeat of
    // 'wall', and the order of the rest is kept.
    EXPECT_EQ(*find_value(*c.map_prefabs, "Alpine"), ConfigValue(ConfigArray{"wall", "gate"}));
    // Spaces and case are ignored and the alias is replaced by its code, so later code sees only
    // zom.
    EXPECT_EQ(c.default_mode, "zom");
    // Setting steam_port does not move the query port, which still follows the default game port:
    // 27015 + 1.
    EXPECT_EQ(c.steam.effective_query_port(c.port), 27016);
    // The trailing slash is removed from the stored address. Plain HTTP passes only because the
    // host is localhost.
    EXPECT_EQ(c.velmora.base_url, "http://localhost:8080");
    // An empty region falls back to the default, although an empty public_host in the same table
    // is refused.
    EXPECT_EQ(c.velmora.region, "europe");
    // Blank entries are dropped, but the others are kept exactly as written, including the space
    // after 'Admin'. The plugin allowlist below does trim its entries.
    EXPECT_EQ(c.conduct.reserved_names, (std::vector<std::string>{"Admin ", "mod"}));
    EXPECT_EQ(c.plugins_path, "7");
    EXPECT_EQ(c.plugin_allowlist, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(c.plugin_denylist.empty());

    // A bare string is not taken as a list of one here; it is ignored without an error. The
    // auto_admin key, tested further down, does accept a single string.
    EXPECT_EQ(load_quiet("[conduct]\nreserved_names = 'solo'\n").conduct.reserved_names.size(), 0u);
    // HTTPS takes an IPv6 host in brackets, with a port and a path, and the path is kept.
    EXPECT_EQ(load_quiet("[velmora]\nbase_url = 'https://[::1]:8443/api'").velmora.base_url,
              "https://[::1]:8443/api");
    // The IPv6 loopback address counts as local, so plain HTTP is accepted for it as it is for
    // localhost.
    EXPECT_EQ(load_quiet("[velmora]\nbase_url = 'http://[::1]'").velmora.base_url, "http://[::1]");
    // Outer spaces go, but the capitals in the scheme stay, so the scheme check must ignore case.
    // The loopback address is what allows plain HTTP.
    EXPECT_EQ(load_quiet("[updates]\nupdate_manifest_url = ' HTTP://127.0.0.1:8000/s.json '")
                  .update_manifest_url,
              "HTTP://127.0.0.1:8000/s.json");
    // Only the enabled Steam master checks the effective query port.
    EXPECT_EQ(load_quiet("[steam]\nsteam_port = 27016\n").steam.steam_port, 27016);
    // Unicode case folding drops duplicates written in another case.
    EXPECT_EQ(load_quiet("[lobby]\nmap_rotation = ['Ärktis', 'äRKTIS']").map_rotation,
              (std::vector<std::string>{"Ärktis"}));
}

TEST(ConfigLoaderRules, GameRulesAndTheirTiesToGameKeys) {
    auto c = load_quiet("[game]\nrespawn_time = 8\n");
    EXPECT_EQ(c.respawn_time, 8.0);
    // A respawn time without a fraction reaches the rule as the integer 8, while 7.5 below stays a
    // floating-point value.
    EXPECT_EQ(c.game_rules.get("RULE_RESPAWN_TIMES"), RuleValue{std::int64_t{8}});

    c = load_quiet("[game]\nrespawn_time = 7.5\n");
    EXPECT_EQ(c.game_rules.get("RULE_RESPAWN_TIMES"), RuleValue{7.5});

    // When both are set the rule wins, and it is written back to the game key, so respawn_time
    // reads 10 and not 8.
    c = load_quiet("[game]\nrespawn_time = 8\n[game_rules]\nrespawn_times = 10\n");
    EXPECT_EQ(c.respawn_time, 10.0);
    EXPECT_EQ(c.game_rules.get("RULE_RESPAWN_TIMES"), RuleValue{std::int64_t{10}});

    // On its own, the game key switches the linked rule off.
    c = load_quiet("[game]\nfall_damage = false\n");
    EXPECT_FALSE(c.game_rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE"));
    // The rule key is given in capitals and without its RULE_ prefix, and the word 'on' is taken
    // as true. An explicit rule beats the value derived from the game key.
    c = load_quiet(
        "[game]\nfall_damage = false\n[game_rules]\nENABLE_FALL_ON_WATER_DAMAGE = 'on'\n");
    EXPECT_TRUE(c.game_rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE"));
    // Unlike respawn_time, fall_damage is not written back: it stays false while the rule is on,
    // so the two can differ.
    EXPECT_FALSE(c.fall_damage);

    // An empty or false [game_rules] is not read; entries apply in file order, so the last
    // spelling of one rule wins.
    EXPECT_EQ(load_quiet("game_rules = false\n").game_rules.explicit_keys.size(), 0u);
    EXPECT_EQ(load_quiet("[game_rules]\n").game_rules.explicit_keys.size(), 0u);
    c = load_quiet("[game_rules]\nrule_block_health = 2.0\nblock_health = 0.5\n");
    EXPECT_EQ(c.game_rules.get("RULE_BLOCK_HEALTH"), RuleValue{0.5});
    // A percentage is converted to a factor before it is compared with the allowed values: '200%'
    // becomes 2.0.
    c = load_quiet("[game_rules]\nblock_health = 0.5\nrule_block_health = '200%'\n");
    EXPECT_EQ(c.game_rules.get("RULE_BLOCK_HEALTH"), RuleValue{2.0});
    EXPECT_TRUE(c.game_rules.is_explicit("RULE_BLOCK_HEALTH"));
}

TEST(ConfigLoaderModes, TablesAreFiledUnderCanonicalCodesAndTheCanonicalOneWins) {
    // The same two tables in both orders, because the result must not depend on whether the alias
    // or the code comes first.
    for (const char* text : {"[modes.zombie]\ntime_limit = 300\nwaves = 2\n"
                             "[modes.zom]\ntime_limit = 600\n",
                             "[modes.zom]\ntime_limit = 600\n"
                             "[modes.zombie]\ntime_limit = 300\nwaves = 2\n"}) {
        SCOPED_TRACE(text);
        // Adds a mode name in another case, an unknown mode and a plain value directly under
        // [modes], to see what each turns into.
        const auto c = load_quiet(std::string(text) +
                                  "[modes.Arena]\nx = 'y'\n[modes.custom]\nz = 1\n"
                                  "[modes]\nplain = 5\n");
        // ASSERT stops the test here if the entry is missing, before at() below would throw.
        ASSERT_EQ(c.mode_settings.count("zom"), 1u);
        EXPECT_EQ(c.mode_settings.count("zombie"), 0u);
        const auto& zom = c.mode_settings.at("zom");
        // Both tables set time_limit, and the one under the canonical code wins: 600, not 300.
        EXPECT_EQ(*find_value(zom, "time_limit")->as_int(), 600);
        // Only the alias table sets waves, and the value survives, so the tables are merged key by
        // key and not replaced as a whole.
        EXPECT_EQ(*find_value(zom, "waves")->as_int(), 2);
        EXPECT_EQ(*find_value(c.mode_settings.at("arena"), "x")->as_string(), "y");
        // A table with an unknown mode name is kept under the name as written, with neither an
        // error nor a mapping to a code.
        EXPECT_EQ(c.mode_settings.count("custom"), 1u);
        // An entry that is no table cannot hold mode settings, so it is left out.
        EXPECT_EQ(c.mode_settings.count("plain"), 0u);
        EXPECT_EQ(c.configured_time_limit("zom", 50.0), 600.0);
    }
}

TEST(ConfigDerived, TimeLimitAndModeRule) {
    // With neither a mode limit nor a match length, the caller's fallback comes back unchanged.
    EXPECT_EQ(load_quiet("").configured_time_limit("tdm", 1200.0), 1200.0);
    // The match length is in minutes and the result in seconds: 15 * 60 = 900.
    EXPECT_EQ(load_quiet("[lobby]\nmatch_length_minutes = 15").configured_time_limit("tdm", 1200.0),
              900.0);
    const auto c = load_quiet(
        "[lobby]\nmatch_length_minutes = 15\n[modes.tdm]\ntime_limit = 30\n"
        "[modes.ctf]\ntime_limit = -5\n[modes.vip]\nscore_limit = 'five'\n");
    // The mode's own limit takes precedence over the match length, even though 30 is far below the
    // 900 seconds that would give.
    EXPECT_EQ(c.configured_time_limit("tdm", 1200.0), 30.0);
    // A negative limit becomes 0; it neither falls through to the match length nor comes back
    // negative.
    EXPECT_EQ(c.configured_time_limit("ctf", 1200.0), 0.0);
    // This mode has no table, so the match length applies before the caller's 1200.
    EXPECT_EQ(c.configured_time_limit("dia", 1200.0), 900.0);
    // The value is handed back as it stands in the file, so the caller has to cope with text where
    // it expects a number.
    EXPECT_EQ(c.mode_rule("vip", "score_limit", "RULE_VIP_NOOF_ROUNDS"), ConfigValue("five"));
    // The [modes.tdm] table exists but has no score_limit, so the named game rule supplies its
    // default of 200.
    EXPECT_EQ(c.mode_rule("tdm", "score_limit", "RULE_TDM_SCORE_TARGET"), ConfigValue(200));
    // The caller's own fallback is held at 0 or above as well.
    EXPECT_EQ(ServerConfig{}.configured_time_limit("tdm", -3.0), 0.0);
}

TEST(ConfigAdmin, PasswordProblems) {
    // A problem of nullopt means the password is acceptable. Twelve spaces count as empty, not as
    // long enough. The shipped default is also too short, yet it is reported as the default, so
    // that check comes before the length. The accented case has 12 bytes but only 6 characters,
    // which shows that characters are counted.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, "the [admin] password is empty"},
        {"", "the [admin] password is empty"},
        {std::string(12, ' '), "the [admin] password is empty"},
        {"pikeslot", "the [admin] password is still the shipped default \"pikeslot\""},
        {"elevenchars", "the [admin] password is shorter than 12 characters"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "the [admin] password is shorter than 12 characters"},
        {"twelve-chars", std::nullopt},
        {"a-long-unique-secret", std::nullopt},
    };
    for (const auto& [password, problem] : cases) {
        // An absent password goes in as nullopt and not as an empty text, so both ways of having
        // none are covered.
        const auto got = password ? admin_password_problem(std::string_view(*password))
                                  : admin_password_problem(std::nullopt);
        EXPECT_EQ(got, problem) << password.value_or("(none)");
    }
}

TEST(ConfigAdmin, CreatorTokenAndAutoAdminIdentities) {
    // The limits are inclusive: 24 and 128 characters pass, while 23 and 129 do not.
    EXPECT_TRUE(valid_creator_token(std::string(24, 'a')));
    EXPECT_TRUE(valid_creator_token(std::string(128, '_')));
    EXPECT_FALSE(valid_creator_token(std::string(23, 'a')));
    EXPECT_FALSE(valid_creator_token(std::string(129, 'a')));
    // The length is a valid 24 here, so only the exclamation mark can cause the refusal.
    EXPECT_FALSE(valid_creator_token(std::string(23, 'a') + "!"));
    EXPECT_FALSE(valid_creator_token(std::nullopt));

    // Each text is paired with its canonical key, or nullopt if it is no identity. A bare number
    // must be long to pass as a Steam id, so 14 digits are refused, but leading zeros count
    // towards the length and are then dropped. With the steam: prefix a short number is enough.
    // Account ids are lowercased, beyond ASCII too, and may have at most 128 characters or so: 129
    // are refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
        {"76561198000000001", "steam:76561198000000001"},
        {" 000000000000000042 ", "steam:42"},
        {"12345678901234", std::nullopt},
        {"SomePlayer", std::nullopt},
        {"Quillon: Abc_1 ", "quillon:abc_1"},
        {"quillon:\xc3\x84sa-9", "quillon:\xc3\xa4sa-9"},
        {"quillon:a b", std::nullopt},
        {"steam:0042", "steam:42"},
        {"steam:4x2", std::nullopt},
        {"steam:", std::nullopt},
        {"quillon:" + std::string(129, 'a'), std::nullopt},
        {"discord:123", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, key] : ids) EXPECT_EQ(normalize_admin_identity(value), key) << value;

    // Placed after the direct checks, because a skip leaves the test at once and those checks need
    // no warnings.
    SKIP_UNLESS_BARE_WARNINGS();
    CaptureStderr();
    // The list mixes good entries, a repeat in another spelling and two entries that are no
    // identity, next to a token that is too short. None of these may stop the load.
    const auto c = load_text(
        "[admin]\npassword = 'a-long-unique-secret'\n"
        "auto_admin = ['steam:42', 'Bob', '42', 'steam:0042', 'quillon:X']\n"
        "creator_token = 'short'\n");
    const std::string err = GetCapturedStderr();
    // 'steam:0042' turns into steam:42, which is already there, so the list ends with two entries
    // in file order.
    EXPECT_EQ(c.admin_auto_ids, (std::vector<std::string>{"steam:42", "quillon:x"}));
    // A rejected token is stored as empty and not as the short text, so it cannot be used by
    // mistake.
    EXPECT_EQ(c.admin_creator_token, "");
    EXPECT_NE(err.find("Ignoring [admin] creator_token: it must be 24-128 letters, digits, '-' or "
                       "'_'.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Ignoring [admin] auto_admin entry 'Bob': use steam:<SteamID64> or "
                       "quillon:<account id>.\n"),
              std::string::npos)
        << err;
    // A bare 42 is refused for being too short, even though steam:42 is accepted from the same
    // list.
    EXPECT_NE(err.find("entry '42'"), std::string::npos);
    // A single string counts as a list of one. The creator_token of the wrong type does not stop
    // the load either.
    EXPECT_EQ(load_quiet("[admin]\nauto_admin = 'steam:7'\ncreator_token = []\n").admin_auto_ids,
              (std::vector<std::string>{"steam:7"}));
    const std::string token(30, 'k');
    EXPECT_EQ(load_quiet("[admin]\ncreator_token = '" + token + "'\n").admin_creator_token, token);
}

TEST(ConfigWarnings, KeysThatChangeNothingWarn) {
    SKIP_UNLESS_BARE_WARNINGS();
    // Silences the admin warning so each comparison sees only the warning under test. It is
    // appended last, since its header closes the table before it.
    const std::string secret = "\n[admin]\npassword = 'a-long-unique-secret'\n";
    // 32 characters is the shortest name that draws the warning, which quotes both the full name
    // and the 31 characters that remain.
    EXPECT_EQ(warnings_of("[server]\nname = '" + std::string(32, 'n') + "'" + secret),
              "[server] name '" + std::string(32, 'n') +
                  "' is longer than the retail limit of 31 characters; clients will see '" +
                  std::string(31, 'n') + "'\n");
    // These values ask for nothing different, so the ignored keys are not worth a warning; the
    // next check changes both and gets one line for each.
    EXPECT_EQ(warnings_of("[network]\ntimeout_ms = 10000\nbandwidth_limit = 0" + secret), "");
    EXPECT_EQ(warnings_of("[network]\ntimeout_ms = 5000\nbandwidth_limit = 9" + secret),
              "[network] timeout_ms is ignored: the ENet host keeps the retail library defaults\n"
              "[network] bandwidth_limit is ignored: the ENet host keeps the retail library "
              "defaults\n");
    // Two keys share one warning and are listed alphabetically, not in the order of the file.
    EXPECT_EQ(warnings_of("[weapons]\nspade_damage = 1\nrifle_damage = 2" + secret),
              "[weapons] rifle_damage/spade_damage ignored: damage comes from the retail "
              "per-weapon tables (server/weapons_retail, shared/constants); remove the [weapons] "
              "table\n");
    // Only sizes that differ from the fixed 512x512x240 are listed, so map_size_x = 512 is left
    // out.
    EXPECT_EQ(warnings_of("[world]\nmap_size_x = 512\nmap_size_y = 1024\nmap_size_z = 64" + secret),
              "[world] map_size_y=1024, map_size_z=64 ignored: map dimensions are fixed by the "
              "retail VXL format (512x512x240); map_size_* is informational\n");
    // One of the two water keys is enough to bring out the message that names both.
    EXPECT_EQ(warnings_of("[world]\nwater_damage = true" + secret),
              "[world] water_level/water_damage are ignored (the retail water plane is fixed at z "
              "238/239 and has no water damage)\n");
}

TEST(ConfigValidation, BuildsAnIsolatedCopy) {
    // The source is given settings the copy must undo, such as enabled bots and Steam; velmora is
    // already enabled by default.
    ServerConfig source;
    source.bots.enabled = true;
    source.steam.enabled = true;
    source.steam.query_port = 4000;
    source.bot_count = 6;
    const ServerConfig v = build_validation_config(source);
    // Without a port argument the copy uses 27016, which differs from the source's 27015.
    EXPECT_EQ(v.port, 27016);
    EXPECT_EQ(v.default_map, "ArcticBase");
    EXPECT_EQ(v.default_mode, "tdm");
    EXPECT_EQ(v.name, "Kelvarn Server [VALIDATION]");
    EXPECT_EQ(v.bot_count, 0);
    EXPECT_FALSE(v.bots.enabled);
    EXPECT_FALSE(v.steam.enabled);
    EXPECT_FALSE(v.velmora.enabled);
    // The source's fixed query port of 4000 is cleared too, so it does not carry over into the
    // copy.
    EXPECT_EQ(v.steam.query_port, 0);
    EXPECT_TRUE(source.bots.enabled);  // the source is untouched
    EXPECT_EQ(source.name, "Kelvarn Server");
    try {
        // The requested port equals the source's own, which has to be refused so both servers
        // never compete for one port.
        build_validation_config(source, 27015);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "validation server cannot use the public server port");
    }
}

TEST(ConfigResolve, ModeCodes) {
    // Spaces are trimmed and case is ignored before the alias is looked up.
    EXPECT_EQ(resolve_mode_code(" Zombie "), "zom");
    EXPECT_EQ(resolve_mode_code("classic_ctf"), "cctf");
    // A name that is already a code comes back unchanged, so resolving it again does no harm.
    EXPECT_EQ(resolve_mode_code("arena"), "arena");
    // An empty name is an error and does not fall back to a default mode.
    EXPECT_THROW(resolve_mode_code(""), ValueError);
}

}  // namespace
}  // namespace kelvarn

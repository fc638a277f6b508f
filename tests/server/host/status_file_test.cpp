/*
 * Follows a server status record from its source to the file on disk. A StatusSnapshot is filled
 * from the configuration, from a live server or by a callback; build_status stamps it, status_json
 * turns it into text and write_status puts that text in place. The earlier tests call these steps
 * directly, one or two at a time. The PublishStatusLoop tests run the whole chain as a coroutine
 * in real time, then cancel it. They share a StatusState with the loop and read it, and the file,
 * once the loop has ended.
 */
#include "server/host/status_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "server/base/logging.h"
#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_enums.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::read_file;
using test::TempDir;

// The counts and the player list disagree on purpose of the check: 3 humans and 2 bots against
// three rows, one of them a bot. The expected "players" value of 5 can therefore only come from
// humans + bots, not from the length of the list.
StatusSnapshot sample_snapshot() {
    StatusSnapshot s;
    s.state = "running";
    s.pid = 4242;
    s.updated_at = 1700000000.5;
    s.uptime_seconds = 12.25;
    s.name = "Test Server";
    s.port = 27015;
    s.max_players = 24;
    s.humans = 3;
    s.bots = 2;
    s.map = "DarudOduvov";
    s.mode = "ctf";
    s.mode_name = "Capture the Flag";
    s.password = true;
    s.steam_p2p_enabled = true;
    s.steam_p2p_hosted = false;
    s.steam_master_enabled = true;
    s.velmora_enabled = true;
    s.velmora_registering = false;
    s.player_list = {
        {7, "Alice", 0, false, 5}, {-1, "Bot 1", 1, true, 0}, {9, "Carol", -1, false, 0}};
    return s;
}

TEST(StatusJson, SampleRecordGivesExactDocumentInTableOrder) {
    // Both sides are parsed before they are compared, so spacing and line breaks in the text do
    // not matter, while values and key order do.
    const ordered_json document = ordered_json::parse(status_json(sample_snapshot()));
    const ordered_json expected = ordered_json::parse(R"({
        "schema": 1, "state": "running", "pid": 4242, "updated_at": 1700000000.5,
        "uptime_seconds": 12.25, "name": "Test Server", "port": 27015, "max_players": 24,
        "players": 5, "humans": 3, "bots": 2, "map": "DarudOduvov", "mode": "ctf",
        "mode_name": "Capture the Flag", "password": true,
        "steam_p2p": {"enabled": true, "hosted": false},
        "steam_master": {"enabled": true},
        "velmora": {"enabled": true, "registering": false},
        "player_list": [
            {"id": 7, "name": "Alice", "team": 0, "bot": false, "kills": 5},
            {"id": -1, "name": "Bot 1", "team": 1, "bot": true, "kills": 0},
            {"id": 9, "name": "Carol", "team": -1, "bot": false, "kills": 0}
        ]})");
    EXPECT_EQ(document, expected);  // ordered_json compares member order too
    // Integers stay integers (a reader may check the type), reals stay reals.
    EXPECT_TRUE(document["port"].is_number_integer());
    EXPECT_TRUE(document["updated_at"].is_number_float());
}

TEST(StatusJson, EmptyRecordGivesNeutralValues) {
    const json document = json::parse(status_json(StatusSnapshot{}));
    EXPECT_EQ(document["schema"], 1);
    EXPECT_EQ(document["state"], "");
    EXPECT_EQ(document["port"], 0);
    EXPECT_EQ(document["players"], 0);
    EXPECT_EQ(document["map"], "");
    EXPECT_EQ(document["password"], false);
    EXPECT_EQ(document["steam_p2p"], json::parse(R"({"enabled": false, "hosted": false})"));
    // An empty roster has to be written as [], which does not compare equal to null, so a reader
    // can iterate over it without a special case.
    EXPECT_EQ(document["player_list"], json::array());
}

TEST(StatusJson, PlayerListIsCappedAt64InRosterOrder) {
    StatusSnapshot s;
    // Ids run from 0 to 99. With the cap at 64, entry 63 must still have id 63, which shows that
    // the front of the roster is kept and the tail dropped.
    for (int i = 0; i < 100; ++i)
        s.player_list.push_back({i, "p" + std::to_string(i), 0, false, 0});
    const json document = json::parse(status_json(s));
    ASSERT_EQ(document["player_list"].size(), MAX_STATUS_PLAYERS);
    EXPECT_EQ(document["player_list"][0]["id"], 0);
    EXPECT_EQ(document["player_list"][63]["id"], 63);
}

TEST(StatusJson, BytesThatAreNotUtf8DoNotBreakTheSnapshot) {
    StatusSnapshot s;
    // 0xFF and 0xFE can never occur in UTF-8, and 0xC3 below opens a two-byte sequence that the
    // string ends before completing. Each becomes one U+FFFD (EF BF BD), so the map name gains two
    // and the player name one. nlohmann's default dump would throw on such bytes instead.
    s.map = std::string("map\xff\xfe");
    s.player_list = {{1, std::string("n\xc3"), 0, false, 0}};
    const json document = json::parse(status_json(s));
    EXPECT_EQ(document["map"], "map\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(document["player_list"][0]["name"], "n\xEF\xBF\xBD");
}

TEST(StatusFromConfig, TakesConfiguredFieldsAndNeverTheSecrets) {
    ServerConfig config;
    config.name = "My Room";
    config.port = 30123;
    config.default_map = "Gorge";
    config.default_mode = "tc";
    config.join_password = "join-secret-123";
    config.admin_password = "admin-secret-456789";
    config.steam_p2p_enabled = true;
    config.steam.enabled = true;
    StatusSnapshot s = status_from_config(config);
    // Compared with server_name() rather than the literal, so the test does not fix what that
    // accessor makes of the configured name.
    EXPECT_EQ(s.name, config.server_name());
    EXPECT_EQ(s.port, 30123);
    EXPECT_EQ(s.map, "Gorge");
    EXPECT_EQ(s.mode, "tc");
    EXPECT_TRUE(s.password);
    EXPECT_TRUE(s.steam_p2p_enabled);
    EXPECT_TRUE(s.steam_master_enabled);
    const std::string text = status_json(s);
    // Only the leading part of each secret is searched for, so a copy cut short after that part
    // would be caught too.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("join-secret")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("admin-secret")));

    // The admin password is still set here, so the flag must follow the join password alone.
    config.join_password.clear();
    EXPECT_FALSE(status_from_config(config).password);
}

TEST(BuildStatus, StampsStatePidTimeAndUptime) {
    int calls = 0;
    // The source sets a state of its own to show that the state passed to build_status replaces
    // it, while the name comes through untouched.
    const StatusSource source = [&] {
        ++calls;
        StatusSnapshot s;
        s.name = "from source";
        s.state = "ignored";
        return s;
    };
    const auto before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Without a start time there is nothing to measure from, and the uptime must be exactly zero.
    StatusSnapshot s = build_status(source, "stopping", std::nullopt);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.name, "from source");
    EXPECT_EQ(s.state, "stopping");
    EXPECT_EQ(s.pid, static_cast<std::int64_t>(::getpid()));
    EXPECT_GE(s.updated_at, before);
    // The hour of slack tolerates a slow machine but still catches a wrong unit: a time in
    // milliseconds would be about a thousand times too large.
    EXPECT_LT(s.updated_at, before + 3600.0);
    EXPECT_EQ(s.uptime_seconds, 0.0);

    s = build_status(source, "running",
                     std::chrono::steady_clock::now() - std::chrono::seconds(90));
    EXPECT_GE(s.uptime_seconds, 90.0);
    // A start in the future never gives a negative uptime.
    s = build_status({}, "running", std::chrono::steady_clock::now() + std::chrono::hours(1));
    // The start lies an hour ahead, so a plain difference would be near -3600. The empty source in
    // the same call must yield a default record, hence the empty name below.
    EXPECT_EQ(s.uptime_seconds, 0.0);
    EXPECT_EQ(s.name, "");
}

TEST(ServerStatus, ThePlayerListCarriesEachPlayersKills) {
    // Declared before the server so that it is destroyed after it, since the server is built on
    // its executor. It is never run: the snapshot is taken by a direct call.
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    const std::pair<int, std::int64_t> rows[] = {{0, 7}, {1, 0}, {2, 12}};
    for (const auto& [id, kills] : rows) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                               retail::RIFLE_TOOL, nullptr);
        player->kills = kills;
        server.players.add(player);
    }
    const json document = json::parse(status_json(server.status_snapshot()));
    ASSERT_EQ(document["player_list"].size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(document["player_list"][i]["id"], rows[i].first);
        EXPECT_EQ(document["player_list"][i]["kills"], rows[i].second);
    }
}

TEST(WriteStatus, ReplacesTheFileAndReportsFailure) {
    TempDir dir;
    const fs::path path = dir / "status.json";
    EXPECT_TRUE(write_status(path, "{\"a\":1}"));
    EXPECT_EQ(read_file(path), "{\"a\":1}");
    // The second text is shorter than the first, 2 bytes against 7, so any tail left over from the
    // old content would show up.
    EXPECT_TRUE(write_status(path, "{}"));
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_FALSE(fs::exists(dir / "status.json.tmp"));
    // write_status does not create the missing parent folder; it returns false and does not throw.
    EXPECT_FALSE(write_status(dir / "missing" / "status.json", "{}"));
}

TEST(WriteStatus, ConcurrentReaderAlwaysParsesAWholeSnapshot) {
    TempDir dir;
    const fs::path path = dir / "status.json";
    StatusSnapshot big = sample_snapshot();
    // With the three sample rows this makes 67 players, so the list is cut to 64. The 61 added
    // rows that remain carry 200-character names, which makes this text over 12,000 bytes longer
    // than the small one.
    for (int i = 0; i < 64; ++i)
        big.player_list.push_back(
            {i, std::string(200, static_cast<char>('a' + i % 26)), 1, false, i});
    const std::string small_text = status_json(sample_snapshot());
    const std::string big_text = status_json(big);
    ASSERT_TRUE(write_status(path, small_text));

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string text = read_file(path);
            // An empty or half-written file is not valid JSON, so either one counts as a failure.
            if (!json::accept(text)) ++failures;
            ++reads;
        }
    });
    // Even turns write the big text and odd turns the small one, so the file keeps growing and
    // shrinking under the reader.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(write_status(path, i % 2 ? small_text : big_text));
    while (reads.load() < 20) std::this_thread::yield();
    // At least 20 reads are done by now, so a count of zero failures cannot come from a reader
    // that never got to run.
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
}

// Runs the status loop for `duration` of real time, then cancels it and lets it end.
void run_status_loop(StatusSource source, RunningProbe running, const fs::path& path,
                     std::shared_ptr<StatusState> state, std::chrono::milliseconds duration) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr outcome;
    // The slot is bound to the completion handler, and co_spawn passes what is emitted on it into
    // the coroutine. That is how the signal below reaches whatever the loop is waiting on.
    asio::co_spawn(io, publish_status_loop(std::move(source), std::move(running), path, state),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       ended = true;
                       outcome = error;
                   }));
    io.run_for(duration);
    EXPECT_FALSE(ended) << "the loop runs until cancelled";
    cancel.emit(asio::cancellation_type::terminal);
    // A context that has run out of work stays stopped until it is restarted, and the next run
    // would then return at once. The five seconds are only a ceiling, as the run returns once no
    // work is left.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    EXPECT_NE(outcome, nullptr) << "cancellation ends the loop with operation_aborted";
}

TEST(PublishStatusLoop, WritesAboutOncePerSecondAndTurnsStartingIntoRunning) {
    TempDir dir;
    const fs::path path = dir / "nested" / "deeper" / "status.json";  // folders are created
    auto state = std::make_shared<StatusState>();
    int snapshots = 0;
    bool running = false;
    std::vector<std::string> seen_states;
    const StatusSource source = [&] {
        ++snapshots;
        // The source runs before the write of its own round, so it sees the file left by the
        // previous one. On the first call there is no file, hence the check; the second call
        // records "starting".
        if (fs::exists(path)) seen_states.push_back(json::parse(read_file(path))["state"]);
        StatusSnapshot s;
        s.name = "loop";
        s.humans = 1;
        if (snapshots == 2) running = true;  // the server reports running during the run
        return s;
    };
    run_status_loop(
        source, [&] { return running; }, path, state, std::chrono::milliseconds(3400));

    // Four writes in 3.4 s at one a second; wide bounds keep the test free of timing luck.
    EXPECT_GE(snapshots, 2);
    EXPECT_LE(snapshots, 6);
    // The loop fills in its start time itself, and the uptime checked below is measured from it.
    ASSERT_TRUE(state->loop_started.has_value());
    EXPECT_EQ(state->state, "running");
    ASSERT_FALSE(seen_states.empty());
    EXPECT_EQ(seen_states.front(), "starting");
    const json last = json::parse(read_file(path));
    EXPECT_EQ(last["state"], "running");
    EXPECT_EQ(last["name"], "loop");
    EXPECT_EQ(last["players"], 1);
    EXPECT_GT(last["uptime_seconds"].get<double>(), 0.0);
}

TEST(PublishStatusLoop, KeepsAStateSetByTheProcessEntry) {
    TempDir dir;
    const fs::path path = dir / "status.json";
    auto state = std::make_shared<StatusState>();
    state->state = "stopping";
    // The probe reports running throughout, yet only "starting" may turn into "running". The run
    // is shorter than the one-second period, so the test counts on a first write that does not
    // wait for a period to pass.
    run_status_loop(
        {}, [] { return true; }, path, state, std::chrono::milliseconds(300));
    EXPECT_EQ(state->state, "stopping");
    EXPECT_EQ(json::parse(read_file(path))["state"], "stopping");
}

TEST(PublishStatusLoop, FailingSnapshotsAreLoggedAtDebugAndTheLoopGoesOn) {
    TempDir dir;
    LoggingSettings settings;
    settings.log_console = false;
    // The snapshot failure is logged at debug level, so a higher threshold would keep it out of
    // the file searched below.
    settings.log_level = "DEBUG";
    auto runtime = configure_logging(settings, dir / "logs");
    auto state = std::make_shared<StatusState>();
    int calls = 0;
    const StatusSource source = [&]() -> StatusSnapshot {
        if (++calls == 1) throw std::runtime_error("population count broke");
        return StatusSnapshot{};
    };
    const fs::path path = dir / "status.json";
    // The first snapshot throws and the next is due about a second later, so 1.5 s leaves room for
    // one good write. With an empty probe nothing reports running, and the state stays "starting".
    run_status_loop(source, {}, path, state, std::chrono::milliseconds(1500));
    // Logging is stopped before server.log is read back, and the reset follows so that this test's
    // settings do not carry over into later ones.
    runtime.stop();
    logging_detail::reset_for_tests();
    EXPECT_GE(calls, 2);
    EXPECT_EQ(json::parse(read_file(path))["state"], "starting");
    const std::string log = read_file(dir / "logs" / "server.log");
    EXPECT_THAT(log, testing::HasSubstr("[DEBUG] server.status_file: Status snapshot failed"));
    EXPECT_THAT(log, testing::HasSubstr("population count broke"));
}

}  // namespace
}  // namespace kelvarn

// The Steam master service against the helper stand-in, started as a real child process by a
// running server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "online_test_tools.h"
#include "pe_fixture.h"
#include "server/builders/initial_info_builder.h"
#include "server/online/a2s_handler.h"
#include "server/online/population.h"
#include "server/online/steam_master.h"
#include "shared/retail_enums.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/watch_mode.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;

class SteamMasterLive : public ::testing::Test {
  protected:
    SteamMasterLive() {
        test::write_runtime(dir.path() / "runtime");
        fs::copy_file(kelvarn::test::steam_bridge_standin(), helper());
    }
    fs::path helper() const { return dir.path() / "kelvarn-steam-bridge.exe"; }
    void script(const std::string& text, int run = 0) {
        const std::string name =
            helper().string() + ".script" + (run ? "." + std::to_string(run) : "");
        std::ofstream(name) << text;
    }
    std::string helper_log() const { return read_file(helper().string() + ".log"); }
    ServerConfig config() const {
        ServerConfig c;
        c.default_map = "no-such-map";
        c.name = "Listed";
        c.steam.enabled = true;
        c.steam.runtime_dir = (dir.path() / "runtime").string();
        c.steam.helper_path = helper().string();
        // A short interval, so that a population change is published well within the time a test
        // waits for it.
        c.steam.publish_interval_seconds = 0.25;
        return c;
    }
    std::unique_ptr<test::LiveServer> live;
    test::TempDir dir;

    // Runs even after a failed ASSERT. The server has to stop here, while the helper's folder
    // exists: dir is declared after live and is therefore destroyed first.
    void TearDown() override {
        if (live) live->stop();
    }
};

TEST_F(SteamMasterLive, CommandLineStatusAndPopulationUpdates) {
    // Equals 2^56 + 2^54 + 1, which in the Steam ID layout is universe 1, account type 4 (an
    // anonymous game server) and account 1.
    const std::uint64_t id = 90071992547409921ULL;
    script("say READY\nsay STATUS\\t1\\t1\\t" + std::to_string(id) +
           "\\t3232235777\nsay chatter\nerr warning text  \nwait_quit\n");
    test::LogCapture logs;
    live = std::make_unique<test::LiveServer>(config());
    live->start();
    ASSERT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().steam_master->steam_id; }) == id; }));
    const int port = live->port();
    const std::string log = helper_log();
    const std::string map =
        live->call([&] { return build_steam_map_name("tdm", listed_map_name(live->server())); });
    std::smatch start;
    ASSERT_TRUE(std::regex_search(log, start, std::regex("START --runtime (\\S+)/runtime (.*)\n")));
    const std::string staging = start[1];
    EXPECT_TRUE(fs::path(staging).filename().string().starts_with("kelvarn-steam-"));
    EXPECT_EQ(start[2].str(),
              "--app-id 583071 --steam-port 8766 --game-port " + std::to_string(port) +
                  " --query-port " + std::to_string(port + 1) +
                  " --server-mode 2 --version 1.0.0.0 --name-b64 " + base64_encode("Listed") +
                  " --map-b64 " + base64_encode(map) + " --max-players 24 --players 0 --tags-b64 " +
                  base64_encode("v168;playlist=8;mode=0001") + " --region-b64 ");
    EXPECT_NE(log.find("ENV 583071 583071\n"), std::string::npos);
    EXPECT_NE(log.find("CWD " + staging + "\n"), std::string::npos);
    EXPECT_NE(log.find("FILE ./runtime/steam_api.dll\n"), std::string::npos);
    EXPECT_NE(log.find("FILE ./steam_appid.txt\n"), std::string::npos);

    // The live values reach the INFO reply and the join's InitialInfo port.
    const auto state = live->call([&] {
        auto& steam = *live->server().steam_master;
        const auto info = live->server().a2s_handler->_make_info_response();
        return std::make_tuple(steam.logged_on, steam.secure, steam.public_ip, steam.query_active(),
                               info);
    });
    EXPECT_TRUE(std::get<0>(state));
    EXPECT_TRUE(std::get<1>(state));
    EXPECT_EQ(std::get<2>(state), 3232235777u);
    EXPECT_TRUE(std::get<3>(state));
    const std::string info(std::get<4>(state).begin(), std::get<4>(state).end());
    // The length 9 is passed because the text contains a NUL, at which a plain C string would end.
    // In the A2S_INFO reply the byte after the version says which extra fields follow: 0xB1 is
    // 0x80 port, 0x20 keywords, 0x10 Steam ID and 0x01 game ID.
    EXPECT_NE(info.find(std::string("1.0.0.0\0\xB1", 9)), std::string::npos);  // after VAC 1
    // The byte just before the version is the VAC flag, here taken from the secure field of
    // STATUS.
    EXPECT_EQ(info[info.find(std::string("1.0.0.0\0", 8)) - 1], 1);
    const auto joiner_info =
        live->call([&] { return builders::build_initial_info(live->server()); });
    EXPECT_EQ(joiner_info.query_port, port + 1);
    EXPECT_EQ(joiner_info.server_steam_id, id);
    EXPECT_EQ(joiner_info.server_ip, 3232235777u);

    // A population change goes out as one SET line.
    live->call([&] {
        // Added straight to the player list without a connection, so the count goes from 0 to 1
        // and nothing else that is advertised changes.
        auto player = std::make_shared<Player>(0, "joiner", retail::TEAM1, 0, nullptr);
        live->server().players.add(player);
    });
    const std::string set_line =
        "IN " + SteamMasterService::set_line(
                    SteamAdvertisement{"Listed", map, 24, 1, 0, "v168;playlist=8;mode=0001", ""});
    EXPECT_TRUE(set_line.ends_with("\t")) << "the empty region is an empty last field";
    ASSERT_TRUE(
        test::eventually([&] { return helper_log().find(set_line + "\n") != std::string::npos; }));

    // Stopping must send QUIT and remove the staging folder. The logged address 0xc0a80101 is
    // 3232235777 in hexadecimal.
    live->stop();
    EXPECT_NE(helper_log().find("IN QUIT\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(staging));
    const auto lines = logs.lines();
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Steam GameServer011 initialized"));
    EXPECT_TRUE(has("Steam master logon complete: steam_id=" + std::to_string(id) +
                    " public_ip=0xc0a80101"));
    EXPECT_TRUE(has("Steam bridge stderr: warning text"));
}

TEST_F(SteamMasterLive, FailedRunsBackOffAndACleanRunResetsTheSequence) {
    script("exit 3\n");
    // The third start reports READY and exits with 0, while the others fail with code 3 before
    // READY.
    script("say READY\nexit 0\n", 3);
    test::LogCapture logs;
    live = std::make_unique<test::LiveServer>(config());
    // Set before start so that it holds from the first restart. The delays taken from the log
    // below are still the whole seconds.
    live->server().steam_master->backoff_scale = 0.02;
    live->start();
    auto restarts = [&] {
        std::vector<std::string> delays;
        for (const auto& line : logs.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex("Restarting Steam bridge in (\\d+) second")))
                delays.push_back(m[1]);
        }
        return delays;
    };
    ASSERT_TRUE(test::eventually(
        [&] { return std::atoi(read_file(helper().string() + ".runs").c_str()) >= 7; }, 60s));
    live->stop();
    const auto delays = restarts();
    ASSERT_GE(delays.size(), 6u);
    // Starts 1 and 2 fail and wait 1 and 2 seconds. Start 3 ends cleanly and resets the sequence,
    // so it waits 1 again, then starts 4 to 6 wait 2, 5 and 30. Later delays may follow before the
    // stop, so only six are compared.
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 6),
              (std::vector<std::string>{"1", "2", "1", "2", "5", "30"}));
    EXPECT_GE(logs.count("Steam bridge failed: Steam bridge exited before READY with code 3"), 2u);
}

TEST_F(SteamMasterLive, RequiredRegistrationWithoutLogonRefusesToStart) {
    // The helper reports READY but never a STATUS, so it is running without having logged on when
    // the one-second timeout ends.
    script("say READY\nwait_quit\n");
    ServerConfig c = config();
    c.steam.require_registration = true;
    c.steam.startup_timeout_seconds = 1.0;
    live = std::make_unique<test::LiveServer>(c);
    try {
        live->start();
        FAIL() << "started";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(),
                     "Steam helper started but did not log on before the startup timeout");
    }
    // Destroys the server before the log is read, so that the helper's shutdown is part of what is
    // checked. It also leaves TearDown nothing to stop.
    live.reset();
    const std::string log = helper_log();
    std::smatch start;
    ASSERT_TRUE(std::regex_search(log, start, std::regex("CWD (\\S+)\n")));
    EXPECT_FALSE(fs::exists(start[1].str()));
    EXPECT_NE(log.find("IN QUIT"), std::string::npos);
}

TEST_F(SteamMasterLive, RegistrationChecksOnPeHeaders) {
    // The outcome is either the text of the exception from start() or one of the two "started"
    // strings built in the loop, so one comparison covers refusal and success.
    struct Case {
        std::uint16_t machine;
        bool required;
        std::string outcome;
    };
    const std::string api = (dir.path() / "runtime" / "steam_api.dll").string();
    const Case cases[] = {
        {test::MACHINE_X64, true,
         "Steam registration unavailable: " + api +
             " is machine 0x8664; the legacy bridge needs x86"},
        {test::MACHINE_X64, false, "started unlisted"},
        {test::MACHINE_X86, true, "started listed"},
        {test::MACHINE_X86, false, "started listed"},
    };
    script("say READY\nsay STATUS\\t1\\t0\\t90071992547409921\\t1\nwait_quit\n");
    for (const auto& c : cases) {
        // Writes the runtime again for this case's machine type before the server starts and
        // inspects it.
        test::write_runtime(dir.path() / "runtime", c.machine);
        ServerConfig cfg = config();
        cfg.steam.require_registration = c.required;
        test::LogCapture logs;
        live = std::make_unique<test::LiveServer>(cfg);
        std::string outcome;
        try {
            live->start();
            // The x64 case without required registration never logs on, so it uses up the full
            // three seconds before it counts as unlisted.
            const bool listed = test::eventually(
                [&] { return live->call([&] { return live->server().steam_master->logged_on; }); },
                3s);
            outcome = listed ? "started listed" : "started unlisted";
            live->stop();
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        // Ends this round's server before the next round rewrites the runtime folder and builds
        // another one.
        live.reset();
        EXPECT_EQ(outcome, c.outcome) << c.machine << " " << c.required;
        if (c.machine == test::MACHINE_X64 && !c.required) {
            EXPECT_TRUE(logs.contains("Steam master registration disabled: " + api +
                                      " is machine 0x8664; the legacy bridge needs x86"));
        }
    }
}

TEST_F(SteamMasterLive, StopRetiresTheBotsWhileTheServerIsStillListed) {
    script("say READY\nsay STATUS\t1\t0\t90071992547409921\t1\nwait_quit\n");
    test::WatchMode::reset();
    test::register_watch_mode();
    std::vector<bool> listed_at_leave;
    // Records, at the moment a bot leaves, whether the server was still logged on. It captures a
    // local by reference, so it must be reset before this body returns.
    test::WatchMode::on_leave = [&](KelvarnServer& server, const Player& player) {
        if (player.is_bot) listed_at_leave.push_back(server.steam_master->logged_on);
    };
    ServerConfig cfg = config();
    cfg.default_mode = "zzwatch";
    cfg.bot_count = 2;
    live = std::make_unique<test::LiveServer>(cfg);
    live->start();
    // The hook writes to this body's locals, so the body stops the server even when the check
    // fails: a stop left to the fixture would run it after they are gone.
    EXPECT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().steam_master->logged_on; }); }, 3s));
    live->stop();
    test::WatchMode::reset();
    // Two entries mean that both bots left through the hook, and two true values mean that neither
    // left after the logoff.
    EXPECT_EQ(listed_at_leave, std::vector<bool>(2, true));
}

}  // namespace
}  // namespace kelvarn

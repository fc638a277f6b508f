// The relay controller and the Steam relay service against the relay helper stand-in, started
// as a real child process that connects back over loopback TCP.

#include <enet/enet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "online_test_tools.h"
#include "server/commands/admin_login.h"
#include "server/moderation/ban_manager.h"
#include "server/online/population.h"
#include "server/online/relay_controller.h"
#include "server/online/steam_p2p.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/flat_server.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets bits 56 and 52 over the number, which the 64-bit Steam ID layout reads as universe 1 and
// account type 1, an individual. account(77) is 72057594037927936 + 4503599627370496 + 77 =
// 76561193665298509. A bare 5 has neither bit, which is why the tests below use it as an identity
// that gets refused.
std::string account(std::uint64_t number) {
    return std::to_string((1ULL << 56) | (1ULL << 52) | number);
}
const std::string HOST_ID = account(77);

using test::read_file;

// The stand-in copied into a folder of its own with the library the controller looks for.
struct RelayHelperFolder {
    // The helper names its script and log after argv[0], so a copy in a temporary folder keeps one
    // test's files apart from another's. The body may use dir although it is declared last,
    // because members are built before the body runs.
    RelayHelperFolder() {
        fs::copy_file(kelvarn::test::relay_helper_standin(), helper());
        std::ofstream(dir.path() / "steam_api64.dll") << "stand-in";
    }
    fs::path helper() const { return dir.path() / "vrn-retail-relay.exe"; }
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before a later start() launches the helper.
    void script(const std::string& text) const {
        std::ofstream(helper().string() + ".script") << text;
    }
    // Can be read while the helper runs, since it flushes after each line. It holds what the
    // helper received plus the CLOSED marks, not what it sent.
    std::string log() const { return read_file(helper().string() + ".log"); }
    test::TempDir dir;
};

// Runs a BridgeClient against the real child process, but on a clock the test owns: now stays at
// 1000.0 until a test moves it, so a timeout measured on it cannot expire just because the machine
// is slow.
class BridgeClientLive : public ::testing::Test {
  protected:
    BridgeClientLive()
        : client(
              folder.helper(), [this](std::string_view m) { logged.emplace_back(m); },
              [this] { return now; }) {}

    // Polls every 10 ms until `done` holds; every event is kept.
    bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        return test::eventually(
            [&] {
                // The events are drained before done() is asked, so a condition on events already
                // sees what this poll brought.
                for (auto& event : client.poll()) events.push_back(std::move(event));
                return done();
            },
            limit);
    }
    // Compares whole events, so {"BYE"} matches an event of that one field and not a longer one
    // that begins with it.
    bool got(const relay::Event& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // Declared before client because the client's constructor takes the helper path from it. The
    // callbacks refer to logged and now, which for the same reason must be built earlier and
    // destroyed later than the client.
    RelayHelperFolder folder;
    double now = 1000.0;
    std::vector<std::string> logged;
    std::vector<relay::Event> events;
    BridgeClient client;
};

TEST_F(BridgeClientLive, AWrongTokenIsClosedAndTheRightOneAccepted) {
    // These "\t" are real TABs by the time they reach the script file, so the helper's own
    // unescaping finds nothing to replace in them.
    folder.script("connect\nhello_wrong\nuntil_closed\nconnect\nhello\nsend READY\t" + HOST_ID +
                  "\nexpect PING\nsend BYE\nwait_close\n");
    client.start();
    ASSERT_TRUE(poll_until([&] { return client.ready; }));
    EXPECT_TRUE(client.authenticated);
    EXPECT_EQ(client.steam, HOST_ID);
    client.send({"PING", relay::encode("x")});
    ASSERT_TRUE(poll_until([&] { return got({"BYE"}); }));
    // READY being the first event shows that the connection with the wrong token left no event
    // behind.
    EXPECT_EQ(events.front(), (relay::Event{"READY", HOST_ID}));
    const std::string log = folder.log();
    EXPECT_EQ(log.find("CLOSED\n"), 0u) << log;  // the first connection, closed unread
    EXPECT_NE(log.find("PING\t78\n"), std::string::npos);
    client.close();
    client.reap(true);
}

TEST_F(BridgeClientLive, OnlyLoopbackPeersAreReadAndASilentOneIsDropped) {
    folder.script("hello_from 127.0.0.2\nconnect\nuntil_closed\nconnect\nhello\nsend READY\t" +
                  HOST_ID + "\nwait_close\n");
    client.start();
    // The silent connection is held until its two seconds have passed on the client's clock.
    ASSERT_TRUE(poll_until([&] { return folder.log().find("CLOSED\n") == 0; }));
    // Half a second of real time passes here while now stands still, so the silent connection must
    // still be held and the helper's third connection cannot have been made yet.
    EXPECT_FALSE(poll_until([&] { return client.authenticated; }, 500ms));
    now += 2.5;
    ASSERT_TRUE(poll_until([&] { return client.ready; }));
    // Two marks and no other line: neither of the dropped connections was sent anything. The third
    // is still open, as the helper sits in wait_close.
    EXPECT_EQ(folder.log(), "CLOSED\nCLOSED\n");
    client.close();
    client.reap(true);
}

TEST_F(BridgeClientLive, ABadIdentityInReadyFailsThePass) {
    // The token is right and the line well formed; only the identity 5 is wrong, so the error
    // asserted below comes from the identity check.
    folder.script("connect\nhello\nsend READY\t" + std::to_string(5) + "\nwait_close\n");
    client.start();
    ASSERT_TRUE(poll_until([&] { return client.error.has_value(); }));
    EXPECT_EQ(client.error, "Invalid Steam user identity");
    EXPECT_EQ(events.back(),
              (relay::Event{"ERROR", "0", relay::encode("Invalid Steam user identity")}));
    EXPECT_EQ(logged, std::vector<std::string>{"Steam relay: Invalid Steam user identity"});
    EXPECT_FALSE(client.has_process());
    client.reap(true);
}

TEST_F(BridgeClientLive, TheHelpersOwnErrorLineCarriesItsMessage) {
    folder.script("connect\nhello\nsend ERROR\t0\t" + relay::encode("Steam is offline") +
                  "\nexit 1\n");
    client.start();
    // Waits for the process to go rather than for the error, so that exit code 1 has been handled
    // too. The single event below then proves that the exit did not add a second error to the
    // helper's own.
    ASSERT_TRUE(poll_until([&] { return !client.has_process(); }));
    EXPECT_EQ(client.error, "Steam is offline");
    EXPECT_EQ(events,
              (std::vector<relay::Event>{{"ERROR", "0", relay::encode("Steam is offline")}}));
    EXPECT_TRUE(logged.empty());
}

TEST_F(BridgeClientLive, AMissingHelperOrLibraryIsRefused) {
    BridgeClient missing(folder.dir.path() / "absent.exe");
    EXPECT_THROW(missing.start(), std::runtime_error);
    // The helper itself is still in place, so the message below can come only from the check for
    // the library.
    fs::remove(folder.dir.path() / "steam_api64.dll");
    try {
        client.start();
        FAIL() << "started";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "steam_api64.dll is missing beside the portable Steam helper");
    }
}

class SteamRelayHosting : public test::FlatServerTest {
  protected:
    // The hosting record is written below LOCALAPPDATA, so the variable must point into the
    // temporary folder before a test starts the service. host_supported is forced because the
    // service otherwise refuses a host that is not Windows, as the last test shows.
    SteamRelayHosting() {
        ::setenv("LOCALAPPDATA", appdata.path().c_str(), 1);
        server.config.port = 32887;
        server.config.steam_p2p_enabled = true;
        server.config.steam_p2p_bridge = folder.helper().string();
        service().host_supported = true;
        service().time_scale = 0.05;
    }
    ~SteamRelayHosting() override {
        // Runs close() to its end while io, the server and both temporary folders still exist;
        // members and the base class are destroyed after this body.
        test::run_awaitable(io, service().close());
        ::unsetenv("LOCALAPPDATA");
    }
    SteamP2PService& service() { return *server.steam_p2p; }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            // The service's coroutines advance only while io runs, so waiting means driving it in
            // 10 ms slices. The check after the loop catches a condition met in the last slice.
            io.run_for(10ms);
        }
        return done();
    }
    // Builds a peer that was never connected. Its address is the one part filled in, which is
    // enough for the identity lookups here.
    static ENetPeer peer_at(const char* host, int port) {
        ENetPeer peer{};
        enet_address_set_host_ip(&peer.address, host);
        peer.address.port = static_cast<enet_uint16>(port);
        return peer;
    }
    bool helper_got(const std::string& line) {
        // The added newline keeps "DENY\t2" from matching a longer line such as "DENY\t21".
        return folder.log().find(line + "\n") != std::string::npos;
    }

    test::TempDir appdata;
    RelayHelperFolder folder;
};

TEST_F(SteamRelayHosting, PeersAreAdmittedOncePerPortAndKeyedByTheirSteamIdentity) {
    const std::string first = account(1001);
    const std::string second = account(1002);
    // Peer 2 claims port 40001, which peer 1 already holds, and is denied. Waiting for META delays
    // peer 3, whose identity 5 ends the run, until the first two have been answered.
    folder.script("connect\nhello\nsend READY\t" + HOST_ID +
                  "\nexpect HOST\nsend HOSTED\tx\t109775240917155840\t" + HOST_ID +
                  "\t168\nsend PEER\t1\t40001\t" + first + "\nexpect ALLOW\nsend PEER\t2\t40001\t" +
                  second +
                  "\nexpect DENY\nexpect META\nsend PEER\t3\t40002\t5\nuntil_closed\nexit 0\n");
    test::LogCapture logs;
    test::run_awaitable(io, service().start());
    const std::string instance = service().instance;
    // Once this returns, io stands still until the next run_until, so the checks in between see
    // one fixed state of the service even though the helper process carries on.
    ASSERT_TRUE(run_until([&] { return helper_got("DENY\t2"); })) << folder.log();

    std::string host_line = "HOST\t1\t32887\t168\t" + instance + "\t1";
    for (const auto& field : service().metadata()) host_line += "\t" + field;
    EXPECT_TRUE(helper_got(host_line)) << folder.log();
    EXPECT_TRUE(helper_got("ALLOW\t1"));
    EXPECT_TRUE(service().hosted);
    const fs::path record = appdata.path() / "VrnRetailFixes" / ("host-" + HOST_ID + "-168.json");
    EXPECT_EQ(read_file(record), "{\"instance\": \"" + instance + "\", \"port\": 32887}");

    // One peer matches the announced route, one differs in port and one in host, so the lookup has
    // to compare both.
    ENetPeer relayed = peer_at("127.0.0.1", 40001);
    ENetPeer unannounced = peer_at("127.0.0.1", 40009);
    ENetPeer elsewhere = peer_at("127.0.0.2", 40001);
    EXPECT_EQ(service().identity_for(&relayed), "steam:" + first);
    EXPECT_EQ(service().identity_for(&unannounced), std::nullopt);
    EXPECT_EQ(service().identity_for(&elsewhere), std::nullopt);

    // The bad identity ends the run: routes go, the record goes, and a retry with a fresh
    // instance follows (the loop stops here, before the new helper can host again).
    ASSERT_TRUE(run_until([&] { return service().instance != instance; }));
    const auto lines = logs.lines();
    auto logged = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("Steam relay hosting ready: lobby=109775240917155840 virtual_port=168"));
    EXPECT_TRUE(logged("Steam relay hosting stopped; direct server remains available"));
    EXPECT_TRUE(logged("Retrying Steam hosting in 10 seconds; active relay clients must rejoin"));
    EXPECT_FALSE(service().hosted);
    EXPECT_TRUE(service().routes.empty());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(service().identity_for(&relayed), "steam:" + first);  // pinned until it leaves
    // The same peer object was looked up while its route existed, and that answer outlived the
    // route. Once it is forgotten, the empty routes give no identity.
    service().forget_peer(&relayed);
    EXPECT_EQ(service().identity_for(&relayed), std::nullopt);
}

TEST_F(SteamRelayHosting, ABannedSteamIdentityIsDeniedAndRelayPeersAreBannedByIdentity) {
    const std::string banned = account(2001);
    const std::string welcome = account(2002);
    test::TempDir bans_dir;
    server.ban_manager = std::make_unique<BanManager>(bans_dir.path() / "bans.json");
    // The ban is stored under "steam:" plus the number, the same form that identity_for returns,
    // so the two can be compared as they are.
    ASSERT_TRUE(server.ban_manager->add("steam:" + banned, "someone", "cheating"));
    folder.script("connect\nhello\nsend READY\t" + HOST_ID +
                  "\nexpect HOST\nsend HOSTED\tx\t109775240917155840\t" + HOST_ID +
                  "\t168\nsend PEER\t1\t40001\t" + banned + "\nexpect DENY\nsend PEER\t2\t40002\t" +
                  welcome + "\nexpect ALLOW\nuntil_closed\nexit 0\n");
    test::run_awaitable(io, service().start());
    // ALLOW for peer 2 implies that peer 1 was answered, because the script sends the second PEER
    // only after it has read a DENY.
    ASSERT_TRUE(run_until([&] { return helper_got("ALLOW\t2"); })) << folder.log();
    EXPECT_TRUE(helper_got("DENY\t1")) << folder.log();
    EXPECT_FALSE(service().routes.contains(40001));

    // The ban list keys an admitted relay peer by its Steam identity, not the shared loopback.
    ENetPeer relayed = peer_at("127.0.0.1", 40002);
    EXPECT_EQ(address_host(&relayed, &server), "steam:" + welcome);
    ENetPeer direct = peer_at("127.0.0.1", 40003);
    EXPECT_EQ(address_host(&direct, &server), "127.0.0.1");

    // Auto-admin by Steam identity reaches a relayed player, and only through the relay.
    Connection relayed_connection(server, &relayed);
    const Player relayed_player(7, "relayed", retail::TEAM1, retail::RIFLE_TOOL,
                                &relayed_connection);
    EXPECT_EQ(commands::player_admin_identities(server, relayed_player, nullptr),
              std::set<std::string>{"steam:" + welcome});
    // This peer shares the loopback host but has no route for port 40003, so no Steam identity,
    // and with it no admin identity, may come from it.
    Connection direct_connection(server, &direct);
    const Player direct_player(8, "direct", retail::TEAM1, retail::RIFLE_TOOL, &direct_connection);
    EXPECT_TRUE(commands::player_admin_identities(server, direct_player, nullptr).empty());
}

TEST_F(SteamRelayHosting, MetadataOfTheClassicMode) {
    server.config.default_mode = "cctf";
    server.config.name = std::string("Tab\there");
    const std::vector<std::string> fields = service().metadata();
    ASSERT_EQ(fields.size(), 8u);
    // The TAB inside the name is dropped before encoding, so "Tab", TAB, "here" becomes "Tabhere".
    EXPECT_EQ(fields[0], relay::encode("Tabhere"));
    EXPECT_EQ(fields[2], relay::encode("ctf"));
    EXPECT_EQ(fields[3], "24");
    EXPECT_EQ(fields[4], "0");
    EXPECT_EQ(fields[5], "0");
    EXPECT_EQ(fields[6], "1");
    EXPECT_EQ(fields[7], "");
    server.config.default_mode = "tc";
    EXPECT_EQ(service().metadata()[7], relay::encode("mafia"));
}

TEST(SteamRelayStart, RefusedOnThisHostAndWithoutAHelper) {
    ServerConfig config;
    config.default_map = "no-such-map";
    config.steam_p2p_enabled = true;
    // Nothing sets host_supported here, unlike in the fixture, so the service's own answer for
    // this machine stands and the refusal travels out of start().
    test::LiveServer live(config);
    try {
        live.start();
        FAIL() << "started";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The retail Steam helper currently supports Windows hosts only");
    }
}

}  // namespace
}  // namespace kelvarn

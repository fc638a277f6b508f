// The server object against real ENet clients on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/builders/state_data_builder.h"
#include "server/entities/rocket_turrets.h"
#include "server/host/kelvarn_server.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/enet_client.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/test_client.h"
#include "support/watch_mode.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::EnetClient;
using Kind = EnetClient::Event::Kind;

ServerConfig flat_config() {
    ServerConfig config;
    config.default_map = "no-such-map";  // the flat map
    return config;
}

// The packet bodies a client received, unframed.
using Bodies = std::vector<std::vector<std::uint8_t>>;

// What `client` receives in `window`, and past it until `done` holds (at most 5 s): a slow
// server may send what a test waits for only after the window.
Bodies received(
    EnetClient& client, milliseconds window,
    const std::function<bool(const Bodies&)>& done = [](const Bodies&) { return true; }) {
    Bodies bodies;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + window;
    const auto latest = now + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline ||
           (!done(bodies) && std::chrono::steady_clock::now() < latest)) {
        auto event = client.wait(milliseconds(10));
        if (event.kind != Kind::received || event.data.empty()) continue;
        auto body = test::unframe_server_datagram(event.data).body;
        // WorldUpdate snapshots reach every in-game client all the time; these tests follow
        // everything else.
        if (!body.empty() && body[0] == packets::WorldUpdate::id) continue;
        bodies.push_back(std::move(body));
    }
    return bodies;
}

std::function<bool(const Bodies&)> at_least(std::size_t count) {
    return [count](const Bodies& got) { return got.size() >= count; };
}

class LiveServerTest : public ::testing::Test {
  protected:
    void SetUp() override { live.start(); }

    // A connected client whose connection is bound to a player in the game scene.
    std::shared_ptr<Player> join(EnetClient& client, int id, const std::string& name,
                                 int team = retail::TEAM1, bool in_game = true) {
        EXPECT_EQ(client.connect(live.port(), 168).kind, Kind::connected);
        EXPECT_TRUE(test::eventually([&] {
            return live.call([&] { return live.server().connections.size(); }) >= 1u + id;
        }));
        return live.call([&] {
            auto connection = live.server().connections.snapshot().at(id);
            auto player = std::make_shared<Player>(id, name, team, 0, connection.get());
            connection->player = player;
            connection->in_game = in_game;
            live.server().players.add(player);
            live.server().teams.at(team).add_player(player.get());
            return player;
        });
    }

    test::LiveServer live{flat_config()};
};

TEST_F(LiveServerTest, TheGameSocketsReceiveBufferHoldsAFullServersBurst) {
    // Linux reports twice what it grants; as root (CI, here) the forced size passes its cap.
    const int granted = live.call([&] {
        int size = 0;
        socklen_t length = sizeof size;
        ::getsockopt(live.server().host->socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
        return size;
    });
    const auto peers =
        static_cast<int>(live.call([&] { return live.server().config.max_connections; }));
    if (::geteuid() != 0 && static_cast<std::size_t>(granted) / 2 < receive_buffer_bytes(peers))
        GTEST_SKIP() << "the system grants " << granted << " bytes to a user";
    EXPECT_GE(static_cast<std::size_t>(granted) / 2, receive_buffer_bytes(peers));
    EXPECT_EQ(receive_buffer_bytes(64), 64u * RECEIVE_BUFFER_PER_PEER);
    EXPECT_EQ(receive_buffer_bytes(1), MIN_RECEIVE_BUFFER_BYTES);
    EXPECT_EQ(receive_buffer_bytes(4095), MAX_RECEIVE_BUFFER_BYTES);
}

TEST_F(LiveServerTest, ProtocolVersionDecidesAdmission) {
    struct Case {
        std::uint32_t data;
        Kind kind;
        std::uint32_t reason;
    };
    for (const Case& c : {Case{167, Kind::disconnected, 10}, Case{169, Kind::disconnected, 3},
                          Case{0, Kind::disconnected, 10}, Case{168, Kind::connected, 0}}) {
        EnetClient client;
        auto outcome = client.connect(live.port(), c.data);
        if (outcome.kind == Kind::connected && c.kind == Kind::disconnected)
            outcome = client.wait(std::chrono::seconds(3));
        EXPECT_EQ(outcome.kind, c.kind) << c.data;
        if (c.kind == Kind::disconnected) {
            EXPECT_EQ(outcome.disconnect_data, c.reason) << c.data;
        }
    }
    // The accepted client is kept: no disconnect follows until the join handshake.
    EnetClient kept;
    ASSERT_EQ(kept.connect(live.port(), 168).kind, Kind::connected);
    EXPECT_EQ(kept.wait(milliseconds(500)).kind, Kind::none);
}

TEST_F(LiveServerTest, DepartureFreesTheIdAndTellsOnlyClientsThatKnewThePlayer) {
    EnetClient leaver_client, watcher, stranger;
    auto leaver = join(leaver_client, 0, "leaver");
    join(watcher, 1, "watcher", retail::TEAM2);
    join(stranger, 2, "stranger", retail::TEAM2);
    live.call([&] {
        live.server().connections.snapshot().at(1)->known_player_lives[0] = {
            leaver->roster_identity, 1};
    });
    leaver_client.disconnect();
    ASSERT_TRUE(test::eventually(
        [&] { return live.call([&] { return !live.server().players.contains(0); }); }));
    live.call([&] {
        EXPECT_EQ(live.server().get_next_player_id(), 0);
        EXPECT_TRUE(live.server().teams.at(retail::TEAM1).players.empty());
        EXPECT_FALSE(live.server().connections.snapshot().at(0)->known_player_lives.contains(0));
    });
    packets::PlayerLeft left;
    left.player_id = 0;
    const auto expected = left.generate();
    const auto seen = received(watcher, milliseconds(300), [&](const Bodies& got) {
        return std::find(got.begin(), got.end(), expected) != got.end();
    });
    EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end());
    const auto unseen = received(stranger, milliseconds(100));
    EXPECT_EQ(std::find(unseen.begin(), unseen.end(), expected), unseen.end());
}

TEST_F(LiveServerTest, BroadcastReachesOnlyClientsInTheGameScene) {
    EnetClient playing, loading;
    join(playing, 0, "playing");
    join(loading, 1, "loading", retail::TEAM1, /*in_game=*/false);
    live.call([&] {
        live.server().teams.at(retail::TEAM2).score = 7;
        live.server().broadcast_set_score(live.server().teams.at(retail::TEAM2));
    });
    packets::SetScore score;
    score.type = 0;
    score.reason = 1;
    score.specifier = 3;
    score.value = 7;
    EXPECT_EQ(received(playing, milliseconds(300), at_least(1)), (Bodies{score.generate()}));
    EXPECT_TRUE(received(loading, milliseconds(100)).empty());
}

TEST_F(LiveServerTest, EntityPacketsFollowEachClientsLedger) {
    EnetClient a, b;
    join(a, 0, "a");
    join(b, 1, "b");
    auto entity_id = live.call([&] {
        auto entity = live.server().entity_registry.place(11, 10, 10, 60);
        live.server().broadcast_create_entity(*entity);
        live.server().broadcast_create_entity(*entity);
        // Client b is told about its destruction only once.
        live.server().connections.snapshot().at(0)->known_entity_ids.erase(entity->entity_id);
        live.server().broadcast_destroy_entity(entity->entity_id);
        live.server().broadcast_destroy_entity(entity->entity_id);
        return entity->entity_id;
    });
    packets::DestroyEntity destroy;
    destroy.entity_id = entity_id;
    const auto to_a = received(a, milliseconds(300), at_least(1));
    const auto to_b = received(b, milliseconds(100), at_least(2));
    ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(to_a[0][0], packets::CreateEntity::id);
    ASSERT_EQ(to_b.size(), 2u);
    EXPECT_EQ(to_b[0][0], packets::CreateEntity::id);
    EXPECT_EQ(to_b[1], destroy.generate());
}

// A turret's properties: its target (-1 for none), then its ammunition, to every client in the
// game scene.
TEST_F(LiveServerTest, TurretPropertiesGiveTheTargetThenTheAmmunition) {
    EnetClient client;
    join(client, 0, "watcher");
    struct Case {
        std::optional<int> target;
        int sent_target;
    };
    for (const Case& c : {Case{std::nullopt, -1}, Case{4, 4}}) {
        RocketTurret turret;
        turret.entity_id = 12;
        turret.target_id = c.target;
        turret.ammo = 3;
        live.call([&] { live.server().broadcast_turret_properties(turret); });
        packets::ChangeEntity target;
        target.entity_id = 12;
        target.action = packets::CHANGE_ENTITY_SET_TARGET;
        target.target_id = c.sent_target;
        packets::ChangeEntity ammo;
        ammo.entity_id = 12;
        ammo.action = packets::CHANGE_ENTITY_SET_AMMO;
        ammo.ammo = 3.0f;
        EXPECT_EQ(received(client, milliseconds(300), at_least(2)),
                  (Bodies{target.generate(), ammo.generate()}))
            << c.sent_target;
    }
}

TEST_F(LiveServerTest, StopDisconnectsPeersWithReasonZeroAndSilencesBroadcasts) {
    EnetClient client;
    join(client, 0, "a");
    live.stop();
    auto event = client.wait(std::chrono::seconds(3));
    EXPECT_EQ(event.kind, Kind::disconnected);
    EXPECT_EQ(event.disconnect_data, 0u);
    live.call([&] {
        EXPECT_TRUE(live.server().connections.empty());
        EXPECT_TRUE(live.server().players.empty());
        live.server().broadcast_set_score(live.server().teams.at(retail::TEAM1));
    });
}

TEST_F(LiveServerTest, StateDataReachesEachClientInTheGameSceneForItsOwnPlayer) {
    EnetClient first, second, loading;
    join(first, 0, "first");
    join(second, 1, "second", retail::TEAM2);
    join(loading, 2, "loading", retail::TEAM1, /*in_game=*/false);
    const auto expected = live.call([&] {
        live.server().broadcast_state_data();
        return std::vector<std::vector<std::uint8_t>>{
            builders::build_state_data(live.server(), 0).generate(),
            builders::build_state_data(live.server(), 1).generate()};
    });
    EXPECT_EQ(received(first, milliseconds(300), at_least(1)), (Bodies{expected[0]}));
    EXPECT_EQ(received(second, milliseconds(100), at_least(1)), (Bodies{expected[1]}));
    EXPECT_TRUE(received(loading, milliseconds(100)).empty());
}

// What a start-up that fails on the way leaves behind: no plugin loaded, no bot in the roster,
// no director.
void expect_nothing_started(test::LiveServer& live, test::LogCapture& logs) {
    live.call([&] {
        EXPECT_TRUE(live.server().players.empty());
        EXPECT_EQ(live.server().bots, nullptr);
    });
    EXPECT_FALSE(logs.contains("Plugin loading disabled by configuration"));
    EXPECT_FALSE(logs.contains("Bot joined:"));
}

TEST(LiveServerStart, AFailingOnlineServiceEndsStartUpBeforePluginsAndBots) {
    ServerConfig config = flat_config();
    config.bot_count = 2;
    config.plugins_enabled = false;
    config.steam_p2p_enabled = true;  // this host cannot run the relay helper
    test::LogCapture logs;
    test::LiveServer live(config);
    EXPECT_THROW(live.start(), std::runtime_error);
    expect_nothing_started(live, logs);
}

TEST(LiveServerStart, ABotDirectorThatCannotStartEndsStartUp) {
    test::WatchMode::reset();
    test::WatchMode::refuse_bots = true;
    test::register_watch_mode();
    ServerConfig config = flat_config();
    config.default_mode = "zzwatch";
    config.bot_count = 1;
    test::LiveServer live(config);
    try {
        live.start();
        ADD_FAILURE() << "started although the bot director failed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "bot refused by the mode");
    }
    live.call([&] {
        EXPECT_TRUE(live.server().players.empty());
        EXPECT_EQ(live.server().bots, nullptr);
        EXPECT_FALSE(live.server().running);
    });
    test::WatchMode::reset();
}

TEST(LiveServerStart, BusyPortFailsWithTheOperatorMessage) {
    const int port = test::free_udp_port();
    ServerConfig first = flat_config();
    first.port = port;
    test::LiveServer holder(first);
    holder.start();
    ServerConfig second = flat_config();
    second.port = port;
    test::LiveServer loser(second);
    try {
        loser.start();
        FAIL() << "a second server started on a busy port";
    } catch (const ServerBindError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot start Kelvarn: UDP port " + std::to_string(port) +
                      " is already in use or reserved. Stop the other server using that port, "
                      "change server.port in config.toml, or launch with --port " +
                      std::to_string(port + 1) + ".");
    }
}

TEST(LiveServerStart, UnregisteredModeStopsStartUp) {
    ServerConfig config = flat_config();
    config.default_mode = "nope";
    test::LiveServer live(config);
    try {
        live.start();
        FAIL() << "started with an unregistered mode";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("game.default_mode 'nope' is not a registered game mode; expected one "
                             "of: arena, cctf, classic-ctf, classic_ctf, ctf, dem,",
                             0),
                  0u)
            << text;
    }
}

// Team deathmatch driven only through the mode-event queue, as gameplay code drives it.
class TdmRoundTest : public ::testing::Test {
  protected:
    static ServerConfig tdm_config(std::int64_t score_limit, std::int64_t time_limit) {
        ServerConfig config = flat_config();
        config.mode_settings["tdm"]["score_limit"] = score_limit;
        config.mode_settings["tdm"]["time_limit"] = time_limit;
        config.end_screen_seconds = 0.0;
        return config;
    }

    void add_players() {
        live.call([&] {
            killer = std::make_shared<Player>(0, "killer", retail::TEAM1, 0, nullptr);
            victim = std::make_shared<Player>(1, "victim", retail::TEAM2, 0, nullptr);
            for (const auto& p : {killer, victim}) {
                live.server().players.add(p);
                live.server().teams.at(p->team).add_player(p.get());
            }
        });
    }
    void queue_kill() {
        live.call([&] {
            live.server().queue_mode_event(
                ModeEvent::player_death(victim, killer, retail::WEAPON_KILL));
            live.server().queue_mode_event(
                ModeEvent::player_kill(killer, victim, retail::WEAPON_KILL));
        });
    }
    std::int64_t blue_score() {
        return live.call([&] { return live.server().teams.at(retail::TEAM1).score; });
    }
    bool mode_ended() {
        return live.call([&] { return live.server().mode->ended; });
    }

    std::unique_ptr<test::LiveServer> live_ptr;
    test::LiveServer& live = *live_ptr;
    std::shared_ptr<Player> killer, victim;

  public:
    explicit TdmRoundTest(ServerConfig config = tdm_config(3, 0))
        : live_ptr(std::make_unique<test::LiveServer>(std::move(config))), live(*live_ptr) {}
};

TEST_F(TdmRoundTest, KillsScoreUntilTheLimitThenTheRoundRestartsInPlace) {
    live.start();
    add_players();
    for (int kill = 1; kill <= 3; ++kill) {
        queue_kill();
        ASSERT_TRUE(test::eventually([&] { return blue_score() == kill; })) << kill;
    }
    ASSERT_TRUE(test::eventually([&] { return mode_ended(); }));
    // A kill drained after the end changes nothing.
    queue_kill();
    EXPECT_TRUE(test::eventually(
        [&] { return live.call([&] { return live.server()._mode_events.empty(); }); }));
    EXPECT_EQ(blue_score(), 3);
    // The end sequence restarts the round on the same map with the scores at zero.
    ASSERT_TRUE(test::eventually([&] { return !mode_ended(); }, std::chrono::seconds(15)));
    EXPECT_EQ(blue_score(), 0);
    EXPECT_EQ(live.call([&] { return killer->score; }), 0);
}

class TdmTimeLimitTest : public TdmRoundTest {
  public:
    TdmTimeLimitTest() : TdmRoundTest(tdm_config(0, 1)) {}
};

TEST_F(TdmTimeLimitTest, TheLeaderWinsWhenTimeRunsOut) {
    live.start();
    add_players();
    // The one-second round runs from the kill: a slow machine may spend that second before it.
    live.call([&] { live.server().mode->start_time = wall_clock_seconds(); });
    queue_kill();
    ASSERT_TRUE(test::eventually([&] { return mode_ended(); }, std::chrono::seconds(5)));
    EXPECT_EQ(blue_score(), 1);
    EXPECT_EQ(live.call([&] { return live.server().mode->winner; }), retail::TEAM1);
}

}  // namespace
}  // namespace kelvarn

// Bodies as real ENet clients see them: the order KillAction, ExplodeCorpse, grave; the jetpack
// flight; the cleanup of a standing corpse before the next life; the round reset; the join
// catch-up of a client that loaded while a body burst; and a departure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/roster_catch_up.h"
#include "server/world/world_manager.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/entity_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/flat_ground.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using test::TestClient;
using Bytes = std::vector<std::uint8_t>;

using test::EYE_Z;

// One packet of a body's story: its id, the player it names and one telling value (the
// effect flag of ExplodeCorpse, the type of a created entity, 0 otherwise).
struct Event {
    int id = 0;
    int player = 0;
    int value = 0;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "{" << event.id << ", " << event.player << ", " << event.value << "}";
}

Event kill_action(int player) {
    return {packets::KillAction::id, player, 0};
}
Event explode(int player, bool effect) {
    return {packets::ExplodeCorpse::id, player, effect ? 1 : 0};
}
Event grave(int player) {
    return {packets::CreateEntity::id, player, retail::GRAVE_ENTITY};
}
Event create_player(int player) {
    return {packets::CreatePlayer::id, player, 0};
}

// The body-related packets among `packets` (of the entities, only graves), in arrival order.
std::vector<Event> events_in(const std::vector<test::ServerPacket>& packets) {
    std::vector<Event> events;
    for (const auto& packet : packets) {
        const int id = packet.id();
        if (id == packets::KillAction::id) {
            events.push_back(kill_action(test::decode<packets::KillAction>(packet).player_id));
        } else if (id == packets::ExplodeCorpse::id) {
            const auto burst = test::decode<packets::ExplodeCorpse>(packet);
            events.push_back(explode(burst.player_id, burst.show_explosion_effect != 0));
        } else if (id == packets::CreateEntity::id) {
            const auto entity = test::decode<packets::CreateEntity>(packet).entity;
            if (entity.type == retail::GRAVE_ENTITY) events.push_back(grave(entity.player_id));
        } else if (id == packets::CreatePlayer::id) {
            events.push_back(create_player(test::decode<packets::CreatePlayer>(packet).player_id));
        }
    }
    return events;
}

// A stalled turn of the loop may hold packets back well past any fixed window: a test waits
// this long for those it expects, then listens a while more for any that should not come.
constexpr milliseconds ARRIVAL_TIMEOUT{20000};
constexpr milliseconds EXTRAS_WINDOW{200};

// The body-related packets `client` receives once `done` holds for them; the list of packets
// starts empty again.
template <class Done>
std::vector<Event> events_once_when(TestClient& client, Done done) {
    client.wait_until([&] { return done(events_in(client.packets())); }, ARRIVAL_TIMEOUT);
    client.pump(EXTRAS_WINDOW);
    return events_in(client.take_packets());
}

// The body-related packets `client` receives once `count` of them are in.
std::vector<Event> events_once(TestClient& client, std::size_t count) {
    return events_once_when(
        client, [count](const std::vector<Event>& events) { return events.size() >= count; });
}

bool is_marker(const test::ServerPacket& packet) {
    return packet.id() == packets::MapEnded::id;
}

// Waits for a marker sent to `client` behind what the loop sent it before; reliable delivery is
// ordered, so nothing sent before it is still on its way.
void wait_for_marker(TestClient& client) {
    EXPECT_TRUE(client.wait_until(
        [&] { return std::any_of(client.packets().begin(), client.packets().end(), is_marker); },
        ARRIVAL_TIMEOUT));
}

// The body-related packets `client` was sent up to the marker and in a while after it; the list
// of packets starts empty again.
std::vector<Event> events_through_marker(TestClient& client) {
    wait_for_marker(client);
    client.pump(EXTRAS_WINDOW);
    return events_in(client.take_packets());
}

bool has_row(const packets::WorldUpdate& update, int player_id) {
    return std::any_of(update.players.begin(), update.players.end(),
                       [&](const auto& row) { return row.player_id == player_id; });
}

// Clients bound straight to players of a running server on the flat map, all in the game.
class CorpseLive : public ::testing::Test {
  protected:
    static ServerConfig flat_config() {
        ServerConfig config;
        config.default_map = "no-such-map";
        config.respawn_time = 600.0;  // no timed respawn interferes
        return config;
    }

    void SetUp() override { live.start(); }
    void TearDown() override { live.stop(); }

    PlayerPtr join(TestClient& client, int team) {
        const std::size_t before = live.call([&] { return server().connections.size(); });
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live.port())));
        EXPECT_TRUE(test::eventually(
            [&] { return live.call([&] { return server().connections.size(); }) > before; }));
        return live.call([&] {
            const auto connection = server().connections.snapshot().back();
            const int id = server().get_next_player_id();
            auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                                   retail::RIFLE_TOOL, connection.get());
            connection->player = player;
            connection->in_game = true;
            server().players.add(player);
            server().teams.at(team).add_player(player.get());
            player->spawn(100.5 + 3 * id, 100.5, EYE_Z);
            return player;
        });
    }

    // Every in-game client is told of every player's current life.
    void introduce() {
        live.call([&] {
            for (const auto& connection : server().connections)
                for (const auto& player : server().players)
                    remember_player_life(*connection, *player);
        });
    }

    void rule(const char* key, bool on) {
        live.call([&] { server().config.game_rules.apply({{key, on}}); });
    }

    void classic_corpses(bool on) {
        live.call([&] {
            server().mode->death_representation = on ? CLASSIC_CORPSE_REPRESENTATION : "grave";
        });
    }

    // Sends `player`'s client a marker behind what the loop sent it so far (loop thread only).
    static void mark(const PlayerPtr& player) {
        player->connection->send(packets::MapEnded{}.generate());
    }

    // Forgets what `client` was sent up to the marker.
    static void drain_to_marker(TestClient& client) {
        wait_for_marker(client);
        client.take_packets();
    }

    KelvarnServer& server() { return live.server(); }
    CorpseLifecycle& corpses() { return *live.server().corpse_lifecycle; }

    test::LiveServer live{flat_config()};
};

TEST_F(CorpseLive, AnOrdinaryDeathBurstsTheBodyAndLeavesTheGrave) {
    TestClient victim_client, killer_client;
    const PlayerPtr victim = join(victim_client, retail::TEAM1);
    const PlayerPtr killer = join(killer_client, retail::TEAM2);
    introduce();
    live.call([&] { victim->die(killer.get(), retail::WEAPON_KILL); });
    const std::vector<Event> expected{kill_action(victim->id), explode(victim->id, true),
                                      grave(victim->id)};
    EXPECT_EQ(events_once(killer_client, expected.size()), expected);
    EXPECT_EQ(events_once(victim_client, expected.size()), expected);

    // With the corpse-explosion rule off the body is removed silently.
    rule("RULE_ENABLE_CORPSE_EXPLOSION", false);
    live.call([&] { killer->die(victim.get(), retail::WEAPON_KILL); });
    EXPECT_EQ(events_once(victim_client, 3),
              (std::vector<Event>{kill_action(killer->id), explode(killer->id, false),
                                  grave(killer->id)}));
}

TEST_F(CorpseLive, AJetpackBodyKeepsItsRowForOneSecondThenBursts) {
    TestClient victim_client, watcher_client;
    const PlayerPtr victim = join(victim_client, retail::TEAM1);
    const PlayerPtr watcher = join(watcher_client, retail::TEAM2);
    introduce();
    // Half the flight in the turn of the death: the loop's own steps fly the body on by a tick
    // each, so what the server holds mid-flight is read in that same turn.
    bool row_mid_flight = false;
    const std::int64_t died_at = live.call([&] {
        victim->jetpack_id = retail::JETPACK_NORMAL;
        victim->die(watcher.get(), retail::WEAPON_KILL);
        corpses().tick(0.5);
        row_mid_flight = has_row(server().build_world_update_packet(), victim->id);
        return server().loop_count;
    });
    EXPECT_TRUE(row_mid_flight);

    // The first WorldUpdate of a later step still carries the dead body, and only the death came
    // before it; the burst is dozens of steps away.
    std::size_t first_update = 0;
    ASSERT_TRUE(watcher_client.wait_until(
        [&] {
            const auto& seen = watcher_client.packets();
            for (first_update = 0; first_update < seen.size(); ++first_update) {
                if (seen[first_update].id() != packets::WorldUpdate::id) continue;
                const auto update = test::decode<packets::WorldUpdate>(seen[first_update]);
                if (update.loop_count > died_at) return true;
            }
            return false;
        },
        ARRIVAL_TIMEOUT));
    const auto got = watcher_client.take_packets();
    const std::vector<test::ServerPacket> during(
        got.begin(), got.begin() + static_cast<std::ptrdiff_t>(first_update) + 1);
    EXPECT_EQ(events_in(during), std::vector<Event>{kill_action(victim->id)});
    EXPECT_TRUE(has_row(test::decode<packets::WorldUpdate>(during.back()), victim->id));

    // The rest of the flight bursts it, unless the loop's steps got there first.
    live.call([&] { corpses().tick(0.5); });
    EXPECT_EQ(events_once_when(watcher_client,
                               [&](const std::vector<Event>& events) {
                                   return std::find(events.begin(), events.end(),
                                                    grave(victim->id)) != events.end();
                               }),
              (std::vector<Event>{explode(victim->id, true), grave(victim->id)}));
    EXPECT_FALSE(
        live.call([&] { return has_row(server().build_world_update_packet(), victim->id); }));
}

TEST_F(CorpseLive, TheSecondJetpackDoesNotFly) {
    TestClient victim_client, watcher_client;
    const PlayerPtr victim = join(victim_client, retail::TEAM1);
    const PlayerPtr watcher = join(watcher_client, retail::TEAM2);
    introduce();
    const bool row = live.call([&] {
        victim->jetpack_id = retail::JETPACK2;
        victim->die(watcher.get(), retail::WEAPON_KILL);
        return has_row(server().build_world_update_packet(), victim->id);
    });
    EXPECT_FALSE(row);
    EXPECT_EQ(events_once(watcher_client, 3),
              (std::vector<Event>{kill_action(victim->id), explode(victim->id, true),
                                  grave(victim->id)}));
}

TEST_F(CorpseLive, ARespawnCleansUpAStandingClassicCorpseBeforeTheNewLife) {
    TestClient victim_client, watcher_client;
    const PlayerPtr victim = join(victim_client, retail::TEAM1);
    const PlayerPtr watcher = join(watcher_client, retail::TEAM2);
    introduce();
    classic_corpses(true);
    live.call([&] { victim->die(watcher.get(), retail::WEAPON_KILL); });
    // The classic body replaces the burst and the grave.
    EXPECT_EQ(events_once(watcher_client, 1), std::vector<Event>{kill_action(victim->id)});

    live.call([&] { server().respawn_player(victim); });
    for (TestClient* client : {&watcher_client, &victim_client}) {
        const auto events = events_once_when(*client, [&](const std::vector<Event>& so_far) {
            return std::find(so_far.begin(), so_far.end(), create_player(victim->id)) !=
                   so_far.end();
        });
        const auto cleanup = std::find(events.begin(), events.end(), explode(victim->id, false));
        const auto life = std::find(events.begin(), events.end(), create_player(victim->id));
        ASSERT_NE(cleanup, events.end());
        ASSERT_NE(life, events.end());
        EXPECT_LT(cleanup - events.begin(), life - events.begin());
        EXPECT_EQ(std::count(events.begin(), events.end(), explode(victim->id, false)), 1);
    }
}

TEST_F(CorpseLive, ARoundResetCleansUpOnlyTheBodiesThatHaveNotBurst) {
    TestClient standing_client, flying_client, burst_client, shot_client;
    const PlayerPtr standing = join(standing_client, retail::TEAM1);
    const PlayerPtr flying = join(flying_client, retail::TEAM1);
    const PlayerPtr burst = join(burst_client, retail::TEAM2);
    const PlayerPtr shot = join(shot_client, retail::TEAM2);
    introduce();
    classic_corpses(true);
    live.call([&] {
        standing->die(burst.get(), retail::WEAPON_KILL);
        shot->die(flying.get(), retail::WEAPON_KILL);
        corpses().explode(corpses().get(shot->id), flying.get());
        server().mode->death_representation = "grave";
        flying->jetpack_id = retail::JETPACK_NORMAL;
        flying->die(burst.get(), retail::WEAPON_KILL);
        burst->die(standing.get(), retail::WEAPON_KILL);
        mark(burst);
    });
    drain_to_marker(burst_client);

    live.call([&] { corpses().clear(true); });
    const auto events = events_once(burst_client, 2);
    EXPECT_EQ(events,
              (std::vector<Event>{explode(standing->id, false), explode(flying->id, false)}));
    // Nothing is left to clean up, nor to fly.
    live.call([&] {
        corpses().clear(true);
        corpses().tick(2.0);
        mark(burst);
    });
    EXPECT_TRUE(events_through_marker(burst_client).empty());
}

TEST_F(CorpseLive, ADepartureDropsTheBodyWithoutAnyPacket) {
    TestClient leaver_client, watcher_client;
    const PlayerPtr leaver = join(leaver_client, retail::TEAM1);
    const PlayerPtr watcher = join(watcher_client, retail::TEAM2);
    introduce();
    classic_corpses(true);
    live.call([&] {
        leaver->die(watcher.get(), retail::WEAPON_KILL);
        watcher->jetpack_id = retail::JETPACK_NORMAL;
        server().mode->death_representation = "grave";
        watcher->die(leaver.get(), retail::WEAPON_KILL);
        mark(watcher);
    });
    drain_to_marker(watcher_client);
    live.call([&] {
        corpses().forget_player(leaver->id);
        corpses().forget_player(watcher->id);
        mark(watcher);
    });
    EXPECT_TRUE(events_through_marker(watcher_client).empty());
    live.call([&] {
        corpses().clear(true);
        corpses().tick(2.0);
        mark(watcher);
    });
    EXPECT_TRUE(events_through_marker(watcher_client).empty());
}

// --- the join catch-up ----------------------------------------------------------------------

const Bytes TICKET = {0x61, 0x3c, 0x0d};

class CatchUpMap {
  public:
    CatchUpMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF556677u);
        writer.write(dir.path() / "maps" / "corpsemap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

CatchUpMap& catch_up_map() {
    static CatchUpMap map;
    return map;
}

// A client through the real join road: handshake (roster), admission, then its first
// ClientData (the reveal and its roster catch-up).
class CorpseCatchUp : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig config;
        config.maps_path = catch_up_map().maps();
        config.default_map = "corpsemap";
        config.respawn_time = 600.0;
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
        // Roster players without a client, reached through a peerless connection.
        live->call(
            [&] { body_connection = std::make_shared<Connection>(live->server(), nullptr); });
    }
    void TearDown() override {
        live->stop();
        // The peerless connection goes on the loop thread while the server still stands.
        live->call([&] {
            for (const auto& player : live->server().players)
                if (player->connection == body_connection.get()) player->connection = nullptr;
            body_connection.reset();
        });
        live.reset();
    }

    PlayerPtr add_player(const std::string& name, int team) {
        KelvarnServer& server = live->server();
        auto player = std::make_shared<Player>(server.get_next_player_id(), name, team,
                                               retail::RIFLE_TOOL, body_connection.get());
        server.players.add(player);
        player->spawn(100.0 + 4 * player->id, 100.0, 197.0);
        return player;
    }

    std::shared_ptr<Connection> connection_of(const TestClient& client) {
        const std::string suffix = ":" + std::to_string(client.local_port());
        for (const auto& connection : live->server().connections)
            if (connection->address().ends_with(suffix)) return connection;
        return nullptr;
    }

    void load(TestClient& client) {
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(TICKET);
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        live->call([&] { live->server().mark_map_snapshot_complete(*connection_of(client)); });
    }

    void admit(TestClient& client) {
        packets::NewPlayerConnection request;
        request.team = 2;
        request.class_id = retail::CLASS_SOLDIER;
        request.name = "Joiner";
        client.send_packet(request);
        ASSERT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
    }

    // Sends `client` a marker behind what the loop sent it so far (loop thread only).
    void mark(const TestClient& client) {
        connection_of(client)->send(packets::MapEnded{}.generate());
    }

    // The first ClientData; the body-related packets of the reveal. The connection enters the
    // game in the turn that sends the reveal's last packet, so a marker sent once it is in
    // comes behind them all, however long the loop or the network take to deliver them.
    std::vector<Event> reveal(TestClient& client) {
        client.take_packets();
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        EXPECT_TRUE(client.wait_until(
            [&] {
                return live->call([&] {
                    if (!connection_of(client)->in_game) return false;
                    mark(client);
                    return true;
                });
            },
            ARRIVAL_TIMEOUT));
        return events_through_marker(client);
    }

    std::unique_ptr<test::LiveServer> live;
    std::shared_ptr<Connection> body_connection;
};

TEST_F(CorpseCatchUp, ABodyThatBurstWhileTheClientLoadedIsCleanedUpOncePerLife) {
    const auto [dies, killer] = live->call([&] {
        live->server().mode->death_representation = CLASSIC_CORPSE_REPRESENTATION;
        return std::pair{add_player("Dies", retail::TEAM1), add_player("Killer", retail::TEAM2)};
    });
    TestClient client;
    load(client);  // the roster names both as alive
    live->call([&] {
        dies->die(killer.get(), retail::WEAPON_KILL);
        CorpseLifecycle& corpses = *live->server().corpse_lifecycle;
        ASSERT_TRUE(corpses.explode(corpses.get(dies->id), killer.get()));
    });
    admit(client);

    const std::vector<Event> expected{kill_action(dies->id), explode(dies->id, false)};
    EXPECT_EQ(reveal(client), expected);

    // A second catch-up of the same life sends nothing more.
    live->call([&] {
        catch_up_roster(live->server(), *connection_of(client));
        mark(client);
    });
    EXPECT_TRUE(events_through_marker(client).empty());
}

TEST_F(CorpseCatchUp, AStandingClassicCorpseIsListedToAJoinerWithItsDeath) {
    const auto [dies, killer] = live->call([&] {
        live->server().mode->death_representation = CLASSIC_CORPSE_REPRESENTATION;
        auto pair =
            std::pair{add_player("Dies", retail::TEAM1), add_player("Killer", retail::TEAM2)};
        pair.first->die(pair.second.get(), retail::WEAPON_KILL);
        return pair;
    });
    TestClient client;
    load(client);
    ASSERT_TRUE(client.wait_until([&] {
        return std::count_if(client.packets().begin(), client.packets().end(),
                             [](const auto& p) { return p.id() == packets::SetColor::id; }) >= 2;
    }));
    client.pump(milliseconds(200));
    const auto listed = events_in(client.take_packets());
    // The corpse's character, then its death (without banners); the living killer.
    EXPECT_EQ(listed, (std::vector<Event>{create_player(dies->id), kill_action(dies->id),
                                          create_player(killer->id)}));

    // It bursts while the joiner loads: the reveal cleans it up silently, once.
    live->call([&] {
        CorpseLifecycle& corpses = *live->server().corpse_lifecycle;
        ASSERT_TRUE(corpses.explode(corpses.get(dies->id), killer.get()));
    });
    admit(client);
    const auto revealed = reveal(client);
    EXPECT_EQ(std::count(revealed.begin(), revealed.end(), explode(dies->id, false)), 1);
    EXPECT_EQ(std::count(revealed.begin(), revealed.end(), kill_action(dies->id)), 0);
}

}  // namespace
}  // namespace kelvarn

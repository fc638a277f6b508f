// The reveal as a real ENet client sees it after a real join (ticket, map validation,
// NewPlayerConnection, then its first ClientData): the roster transitions it missed while
// loading, the colours, a reliable roster WorldUpdate, the terrain it missed, then the greeting.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/join_greeting.h"
#include "server/session/map_stream.h"
#include "server/session/roster_catch_up.h"
#include "server/session/terrain_journal.h"
#include "server/world/block_state.h"
#include "server/world/world_manager.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

#include "catch_up_fixture.h"

namespace kelvarn {
namespace {

using test::SIZED_REVEAL_BUDGET;

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const Bytes ROSTER_TICKET = {0x61, 0x3c, 0x0d};

class RevealMap {
  public:
    RevealMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF556677u);
        writer.write(dir.path() / "maps" / "revealmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

RevealMap& reveal_map() {
    static RevealMap map;
    return map;
}

bool reliable(const test::ServerPacket& packet) {
    return (packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
}

// The join audio that opens every reveal: the ambience flush, the map's ambient loops, then
// the music switch (flush, StopMusic, PlayMusic). Checks it and returns the packets after it.
std::vector<test::ServerPacket> after_join_audio(const std::vector<test::ServerPacket>& packets) {
    const std::vector<int> audio = {packets::PlaySound::id, packets::CreateAmbientSound::id,
                                    packets::PlayAmbientSound::id, packets::StopMusic::id,
                                    packets::PlayMusic::id};
    std::size_t first = 0;
    while (first < packets.size() &&
           std::find(audio.begin(), audio.end(), packets[first].id()) != audio.end())
        ++first;
    std::vector<int> ids;
    for (std::size_t i = 0; i < first; ++i) ids.push_back(packets[i].id());
    EXPECT_GE(ids.size(), 6u);
    if (ids.size() >= 6) {
        EXPECT_EQ(ids.front(), packets::PlaySound::id);
        EXPECT_EQ(ids[1], packets::CreateAmbientSound::id);
        const std::vector<int> music(ids.end() - 3, ids.end());
        EXPECT_EQ(music, (std::vector<int>{packets::PlaySound::id, packets::StopMusic::id,
                                           packets::PlayMusic::id}));
    }
    return {packets.begin() + static_cast<std::ptrdiff_t>(first), packets.end()};
}

using test::greeting_line;

// The player id a roster packet names (body byte 1), or none for other packets.
std::optional<int> named_player(const test::ServerPacket& packet) {
    const int id = packet.id();
    if (id == packets::CreatePlayer::id || id == packets::SetColor::id ||
        id == packets::KillAction::id || id == packets::PlayerLeft::id)
        return packet.body.size() > 1 ? std::optional<int>(packet.body[1]) : std::nullopt;
    return std::nullopt;
}

// Builds `count` cells on the surface in rows of 300, a third of them hit and a ninth hit twice.
// Every ninth cell has a colour only the client knows: its hits are replayed.
void build_fought_over_cells(world::WorldManager& world, int count) {
    for (int i = 0; i < count; ++i) {
        const int x = 20 + (i % 300);
        const int y = 20 + 3 * (i / 300);
        int z = 0;
        while (z < 239 && !world.get_solid(x, y, z)) ++z;
        const std::uint32_t colour = i % 9 == 0 ? 0 : 0x406080u + static_cast<std::uint32_t>(i);
        world.set_block(x, y, z - 1, true, colour, 9.0);
        if (i % 3 == 0) world.apply_block_damage(x, y, z - 1, 1.25);
        if (i % 9 == 0) world.apply_block_damage(x, y, z - 1, 0.5);
    }
}

std::vector<int> roster_row_ids(const Bytes& body) {
    std::vector<int> ids;
    const int rows = body[5] | (body[6] << 8);
    for (int i = 0; i < rows; ++i) ids.push_back(body[7 + 56 * i]);
    return ids;
}

class RevealLive : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig config;
        config.maps_path = reveal_map().maps();
        config.default_map = "revealmap";
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
        live->call([&] { live->server()._reveal_packets_per_turn = SIZED_REVEAL_BUDGET; });
    }
    void TearDown() override {
        if (live) live->stop();
    }

    // The loader handshake up to the roster; the snapshot is bound to the terrain stream as the
    // map transfer does at its capture.
    void load(test::TestClient& client) {
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(ROSTER_TICKET);
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        live->call([&] { live->server().mark_map_snapshot_complete(*connection_of(client)); });
    }

    std::shared_ptr<Connection> connection_of(const test::TestClient& client) {
        const std::string suffix = ":" + std::to_string(client.local_port());
        for (const auto& connection : live->server().connections) {
            if (connection->address().ends_with(suffix)) return connection;
        }
        return nullptr;
    }

    // NewPlayerConnection; the client's player id once admission sent its first life.
    int admit(test::TestClient& client, const std::string& name) {
        packets::NewPlayerConnection request;
        request.team = 2;
        request.class_id = retail::CLASS_SOLDIER;
        request.name = name;
        client.send_packet(request);
        EXPECT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
        return live->call([&] {
            const auto connection = connection_of(client);
            return connection && connection->player ? connection->player->id : -1;
        });
    }

    // Sends ClientData and collects everything until the greeting's last line.
    std::vector<test::ServerPacket> reveal(test::TestClient& client, const std::string& name) {
        client.take_packets();
        const std::size_t lines =
            live->call([&] { return join_message_lines(live->server().config, name).size(); });
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        EXPECT_TRUE(client.wait_until([&] {
            return static_cast<std::size_t>(std::count_if(
                       client.packets().begin(), client.packets().end(), greeting_line)) >= lines;
        })) << "greeting incomplete";
        client.pump(milliseconds(50));
        return client.take_packets();
    }

    // A bot-like roster player (no connection), alive at a fixed spot unless `alive` is false.
    PlayerPtr add_player(const std::string& name, int team = retail::TEAM1, bool alive = true,
                         std::optional<int> id = std::nullopt) {
        KelvarnServer& server = live->server();
        auto player = std::make_shared<Player>(id.value_or(server.get_next_player_id()), name, team,
                                               retail::RIFLE_TOOL, nullptr);
        player->is_bot = true;
        server.players.add(player);
        if (alive) player->spawn(100.0, 100.0, 197.0);
        return player;
    }

    std::unique_ptr<test::LiveServer> live;
};

TEST_F(RevealLive, FirstClientDataRevealsTheWorldInOrderThenGreets) {
    // Broadcast terrain packets are journalled only while no cell feed is bound.
    live->call([&] {
        live->server().canonical_packets = nullptr;
        live->server()._bind_world_mutation_journal();
    });
    const auto early = live->call([&] { return add_player("Early"); });
    test::TestClient client;
    load(client);
    // The roster the handshake sent named the early player.
    ASSERT_TRUE(client.wait_until([&] {
        return std::any_of(client.packets().begin(), client.packets().end(),
                           [](const auto& p) { return p.id() == packets::SetColor::id; });
    }));
    const auto late = live->call([&] { return add_player("Late"); });
    live->call([&] { live->server().broadcast(Bytes{33, 1, 2, 3}); });
    const int own = admit(client, "Joiner");
    ASSERT_GE(own, 0);
    live->call([&] { live->server().broadcast(Bytes{37, 4, 5, 6}); });
    EXPECT_FALSE(live->call([&] { return connection_of(client)->in_game; }));

    const auto seen = reveal(client, "Joiner");
    std::vector<test::ServerPacket> ordered;
    for (const auto& packet : seen) {
        if (!reliable(packet)) continue;
        ordered.push_back(packet);
        if (std::count_if(ordered.begin(), ordered.end(), greeting_line) ==
            std::count_if(seen.begin(), seen.end(), greeting_line))
            break;
    }
    ordered = after_join_audio(ordered);
    ASSERT_GE(ordered.size(), 6u);
    // The catch-up: only the player that joined meanwhile.
    EXPECT_EQ(ordered[0].id(), packets::CreatePlayer::id);
    EXPECT_EQ(test::decode<packets::CreatePlayer>(ordered[0]).name, "Late");
    // The colours of every other player it knows, in roster order.
    ASSERT_EQ(ordered[1].id(), packets::SetColor::id);
    ASSERT_EQ(ordered[2].id(), packets::SetColor::id);
    EXPECT_EQ(test::decode<packets::SetColor>(ordered[1]).player_id, early->id);
    EXPECT_EQ(test::decode<packets::SetColor>(ordered[2]).player_id, late->id);
    // One reliable roster snapshot without the joiner's own row.
    ASSERT_EQ(ordered[3].id(), packets::WorldUpdate::id);
    const auto rows = roster_row_ids(ordered[3].body);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), own), 0);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), early->id), 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), late->id), 1);
    // The terrain it missed, in order; the mode's own reveal; the greeting last.
    EXPECT_EQ(ordered[4].body, (Bytes{33, 1, 2, 3}));
    EXPECT_EQ(ordered[5].body, (Bytes{37, 4, 5, 6}));
    const auto greeting = std::find_if(ordered.begin(), ordered.end(), greeting_line);
    ASSERT_NE(greeting, ordered.end());
    for (auto it = ordered.begin() + 6; it != greeting; ++it) {
        EXPECT_FALSE(named_player(*it)) << it->id();
        EXPECT_NE(it->id(), packets::WorldUpdate::id);
    }
    EXPECT_EQ(static_cast<std::size_t>(ordered.end() - greeting), live->call([&] {
        return join_message_lines(live->server().config, "Joiner").size();
    }));
    EXPECT_TRUE(std::all_of(greeting, ordered.end(), greeting_line));
    EXPECT_NE(test::decode<packets::ChatMessage>(*greeting).value.find("Welcome, Joiner!"),
              std::string::npos);

    EXPECT_TRUE(live->call([&] { return connection_of(client)->in_game; }));
    // In the game, live broadcasts reach it; nothing of the reveal repeats on the next frame.
    client.take_packets();
    client.send_packet(packets::ClientData{});
    live->call([&] { live->server().broadcast(Bytes{7, 9}); });
    ASSERT_NE(client.wait_for_packet(7), nullptr);
    for (const auto& packet : client.packets()) {
        EXPECT_NE(packet.id(), packets::ChatMessage::id);
        EXPECT_NE(packet.id(), packets::CreatePlayer::id);
        EXPECT_NE(packet.id(), 33);
    }
}

TEST_F(RevealLive, CatchUpSendsExactlyTheRosterTransitionsTheClientMissed) {
    struct Cast {
        PlayerPtr leaves, dies, respawns, never_seen, told_death, reused_old;
    };
    const Cast cast = live->call([&] {
        Cast c;
        c.leaves = add_player("Leaves");
        c.dies = add_player("Dies");
        c.respawns = add_player("Respawns");
        c.never_seen = add_player("NeverSeen", retail::TEAM2, /*alive=*/false);
        c.told_death = add_player("ToldDeath");
        c.reused_old = add_player("OldHolder");
        return c;
    });
    test::TestClient client;
    load(client);
    ASSERT_TRUE(client.wait_until([&] {
        return std::count_if(client.packets().begin(), client.packets().end(), [](const auto& p) {
                   return p.id() == packets::CreatePlayer::id;
               }) == 5;
    }));

    packets::KillAction death;
    death.player_id = cast.dies->id;
    death.killer_id = cast.told_death->id;
    death.kill_type = 3;
    const Bytes death_bytes = death.generate();
    const int reused_id = cast.reused_old->id;
    PlayerPtr spectator;
    PlayerPtr reused_new;
    live->call([&] {
        KelvarnServer& server = live->server();
        server.players.remove(cast.leaves->id);
        cast.dies->alive = cast.dies->spawned = false;
        cast.dies->last_kill_action_data = death_bytes;
        cast.respawns->alive = cast.respawns->spawned = false;
        cast.respawns->spawn(110.0, 110.0, 197.0);
        // A death this client was already told about for the current life.
        cast.told_death->alive = cast.told_death->spawned = false;
        connection_of(client)->known_player_deaths[cast.told_death->id] =
            player_life_token(*cast.told_death);
        // The old holder stays referenced, so the new object cannot reuse its address.
        server.players.remove(reused_id);
        reused_new = add_player("NewHolder", retail::TEAM2, true, reused_id);
        spectator = add_player("Watcher", retail::TEAM_SPECTATOR, /*alive=*/false);
    });
    const int own = admit(client, "Joiner");
    ASSERT_GE(own, 0);

    const auto seen = reveal(client, "Joiner");
    std::vector<test::ServerPacket> roster;
    for (const auto& packet : seen)
        if (named_player(packet) && packet.id() != packets::SetColor::id) roster.push_back(packet);
    ASSERT_EQ(roster.size(), 6u);
    // Stale ids first (in id order), then the roster in roster order.
    EXPECT_EQ(roster[0].id(), packets::PlayerLeft::id);
    EXPECT_EQ(roster[1].id(), packets::PlayerLeft::id);
    std::vector<int> left{*named_player(roster[0]), *named_player(roster[1])};
    std::vector<int> expected_left{cast.leaves->id, reused_id};
    std::sort(expected_left.begin(), expected_left.end());
    EXPECT_EQ(left, expected_left);
    EXPECT_EQ(roster[2].body, death_bytes);
    ASSERT_EQ(roster[3].id(), packets::CreatePlayer::id);
    const auto respawned = test::decode<packets::CreatePlayer>(roster[3]);
    EXPECT_EQ(respawned.player_id, cast.respawns->id);
    EXPECT_FLOAT_EQ(respawned.x, static_cast<float>(cast.respawns->x));
    // The new holder of a reused id after its PlayerLeft; the spectator is announced although
    // it is neither alive nor spawned.
    ASSERT_EQ(roster[4].id(), packets::CreatePlayer::id);
    EXPECT_EQ(test::decode<packets::CreatePlayer>(roster[4]).name, "NewHolder");
    ASSERT_EQ(roster[5].id(), packets::CreatePlayer::id);
    const auto watcher = test::decode<packets::CreatePlayer>(roster[5]);
    EXPECT_EQ(watcher.name, "Watcher");
    EXPECT_EQ(watcher.team, WIRE_TEAM_SPECTATOR);
    for (const auto& packet : seen) {
        const auto named = named_player(packet);
        EXPECT_NE(named, std::optional<int>(cast.never_seen->id)) << packet.id();
        EXPECT_NE(named, std::optional<int>(own)) << packet.id();
        EXPECT_FALSE(packet.id() == packets::KillAction::id && named == cast.told_death->id);
    }
    // The ledgers now name exactly what the client knows.
    live->call([&] {
        const auto connection = connection_of(client);
        std::vector<int> known;
        for (const auto& [id, token] : connection->known_player_lives) known.push_back(id);
        std::vector<int> expected{own,       cast.dies->id, cast.respawns->id, cast.told_death->id,
                                  reused_id, spectator->id};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(known, expected);
        EXPECT_EQ(connection->known_player_lives.at(reused_id), player_life_token(*reused_new));
        EXPECT_EQ(connection->known_player_deaths.at(cast.dies->id), player_life_token(*cast.dies));
    });
}

TEST_F(RevealLive, ADeadJoinerWhoRespawnedWhileGatedGetsItsOwnLifeOnce) {
    test::TestClient client;
    load(client);
    const int own = admit(client, "Joiner");
    ASSERT_GE(own, 0);
    // As if the joiner had been admitted dead and respawned before its first ClientData.
    live->call([&] {
        const auto connection = connection_of(client);
        connection->join_death_token = player_life_token(*connection->player);
        connection->player->spawn(120.0, 120.0, 197.0);
    });
    const auto seen = reveal(client, "Joiner");
    std::vector<test::ServerPacket> ordered;
    for (const auto& packet : seen)
        if (reliable(packet)) ordered.push_back(packet);
    std::vector<int> ids;
    // Everything the reveal sends after the join audio and before its roster snapshot.
    for (const auto& packet : after_join_audio(ordered)) {
        if (packet.id() == packets::WorldUpdate::id) break;
        ids.push_back(packet.id());
    }
    EXPECT_EQ(ids, (std::vector<int>{packets::CreatePlayer::id, packets::SetHP::id,
                                     packets::Restock::id}));
    const auto create = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
        return p.id() == packets::CreatePlayer::id;
    });
    ASSERT_NE(create, seen.end());
    EXPECT_EQ(test::decode<packets::CreatePlayer>(*create).player_id, own);
    EXPECT_FALSE(live->call([&] { return connection_of(client)->join_death_token.has_value(); }));
}

TEST_F(RevealLive, AWaveRevealsOneJoinerATurnEachWithTheWholeBlockLedgerInOrder) {
    // One row per BlockManagerState packet: each reveal alone is over two turns' budget.
    constexpr int BUILT = 1500;
    std::vector<Bytes> ledger;
    std::size_t hits = 0;
    live->call([&] {
        KelvarnServer& server = live->server();
        server.config.prefab_health_state_batch = 1;
        world::WorldManager& world = *server.world_manager;
        build_fought_over_cells(world, BUILT);
        const world::BlockManagerRows rows = world.block_manager_rows(std::nullopt, true);
        // Every user row before any damaged row: a damaged row darkens against the initial
        // health the client holds.
        for (const auto& row : rows.user) ledger.push_back(encode_block_manager_state({row}));
        for (const auto& row : rows.damaged)
            ledger.push_back(encode_block_manager_state({}, {row}));
        for (const auto& replay : world.block_hit_replays()) hits += replay.amounts.size();
        // The joiners' map holds the built cells, so no terrain catch-up paces their reveals.
        server.map_stream->world_installed();
    });
    ASSERT_GT(ledger.size(), static_cast<std::size_t>(2 * SIZED_REVEAL_BUDGET));
    ASSERT_GT(hits, 0u);

    const std::vector<std::string> names = {"Wave1", "Wave2", "Wave3"};
    std::vector<std::unique_ptr<test::TestClient>> wave;
    for (const auto& name : names) {
        wave.push_back(std::make_unique<test::TestClient>());
        load(*wave.back());
        ASSERT_GE(admit(*wave.back(), name), 0);
        wave.back()->take_packets();
    }
    // Every joiner sends its input frames at once, as the retail client does at 60 Hz: the
    // reveals that found the turn's budget spent wait for a later frame.
    const std::size_t lines =
        live->call([&] { return join_message_lines(live->server().config, names[0]).size(); });
    auto greeted = [&](const test::TestClient& client) {
        return static_cast<std::size_t>(std::count_if(
                   client.packets().begin(), client.packets().end(), greeting_line)) >= lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    packets::ClientData frame;
    while (!std::all_of(wave.begin(), wave.end(), [&](const auto& c) { return greeted(*c); }) &&
           std::chrono::steady_clock::now() < deadline) {
        ++frame.loop_count;
        for (auto& client : wave) client->send_packet(frame);
        for (auto& client : wave) client->pump(milliseconds(2));
    }
    for (auto& client : wave) client->pump(milliseconds(50));

    std::vector<std::int64_t> turns;
    for (std::size_t j = 0; j < wave.size(); ++j) {
        SCOPED_TRACE(names[j]);
        const auto& seen = wave[j]->packets();
        ASSERT_TRUE(greeted(*wave[j]));
        const int own = live->call([&] { return connection_of(*wave[j])->player->id; });
        const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
            return p.id() == packets::WorldUpdate::id && reliable(p);
        });
        ASSERT_NE(snapshot, seen.end());
        turns.push_back(test::decode<packets::WorldUpdate>(*snapshot).loop_count);
        const auto greeting = std::find_if(snapshot, seen.end(), greeting_line);
        // The whole ledger, row by row in the server's order, between the roster snapshot and
        // the greeting; the hit replays behind it name the joiner itself.
        std::vector<Bytes> rows;
        auto after_rows = snapshot;
        for (auto it = snapshot; it != greeting; ++it) {
            if (it->id() != 38) continue;
            rows.push_back(it->body);
            after_rows = it + 1;
        }
        EXPECT_EQ(rows, ledger);
        std::size_t replayed = 0;
        for (auto it = after_rows; it != greeting; ++it) {
            if (it->id() != packets::Damage::id) continue;
            ++replayed;
            EXPECT_EQ(it->body[1], own);
        }
        EXPECT_EQ(replayed, hits);
        EXPECT_TRUE(live->call([&] { return connection_of(*wave[j])->in_game; }));
    }
    // Every frame of a broadcast tick found the reveal waiting for the next tick.
    for (const std::int64_t turn : turns) EXPECT_EQ(turn % 2, 1) << turn;
    // One reveal a turn at most, and what each overdrew was paid back before the next began.
    std::sort(turns.begin(), turns.end());
    for (std::size_t i = 1; i < turns.size(); ++i)
        EXPECT_GE(turns[i] - turns[i - 1],
                  static_cast<std::int64_t>(ledger.size()) / SIZED_REVEAL_BUDGET)
            << turns[i - 1] << " then " << turns[i];
}

TEST_F(RevealLive, AFrameOnABroadcastTickHasTheRevealRunOnTheNextTickWithoutAnother) {
    // Each joiner sends one input frame, at its own moment: whichever tick's drain takes it,
    // the reveal (its roster snapshot names the tick) runs on a tick without a broadcast.
    std::vector<std::unique_ptr<test::TestClient>> joiners;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "Single" + std::to_string(i);
        joiners.push_back(std::make_unique<test::TestClient>());
        load(*joiners.back());
        ASSERT_GE(admit(*joiners.back(), name), 0);
        const auto seen = reveal(*joiners.back(), name);
        const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
            return p.id() == packets::WorldUpdate::id && reliable(p);
        });
        ASSERT_NE(snapshot, seen.end()) << name;
        EXPECT_EQ(test::decode<packets::WorldUpdate>(*snapshot).loop_count % 2, 1) << name;
        EXPECT_TRUE(live->call([&] { return connection_of(*joiners.back())->in_game; }));
        std::this_thread::sleep_for(milliseconds(3 + 5 * i));
    }

    // Held over a broadcast tick by hand, with the frame that asked: every frame of that tick
    // waits, and the loop's next tick reveals, then takes the frame as input.
    test::TestClient client;
    load(client);
    ASSERT_GE(admit(client, "Held"), 0);
    client.take_packets();
    const std::int64_t broadcast_tick = live->call([&] {
        KelvarnServer& server = live->server();
        Connection& connection = *connection_of(client);
        const std::int64_t tick = server.loop_count + (server.loop_count % 2 == 0 ? 2 : 1);
        server.loop_count = tick;
        EXPECT_TRUE(server._hold_reveal_for_quiet_tick(connection));
        EXPECT_TRUE(server._hold_reveal_for_quiet_tick(connection));
        packets::ClientData frame;
        frame.loop_count = 5;
        frame.o_x = 0.0f;
        frame.o_y = 1.0f;
        connection.reveal_held_frame = frame.generate();
        EXPECT_FALSE(connection.in_game);
        // The tick ends as the loop ends it; the next is the loop's own.
        server._broadcast_world_updates();
        return tick;
    });
    ASSERT_TRUE(client.wait_until([&] {
        return std::any_of(client.packets().begin(), client.packets().end(), greeting_line);
    }));
    const auto& seen = client.packets();
    const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
        return p.id() == packets::WorldUpdate::id && reliable(p);
    });
    ASSERT_NE(snapshot, seen.end());
    EXPECT_EQ(test::decode<packets::WorldUpdate>(*snapshot).loop_count, broadcast_tick + 1);
    live->call([&] {
        const Connection& connection = *connection_of(client);
        EXPECT_TRUE(connection.in_game);
        EXPECT_FALSE(connection.reveal_held_turn.has_value());
        EXPECT_TRUE(connection.reveal_held_frame.empty());
        EXPECT_GT(connection.player->o_y, 0.9);
    });
}

TEST_F(RevealLive, ARevealHeldForAConnectionEndedInTheSameTickNeverRuns) {
    test::TestClient client;
    load(client);
    ASSERT_GE(admit(client, "Gone"), 0);
    client.take_packets();
    std::shared_ptr<Connection> held;
    live->call([&] {
        KelvarnServer& server = live->server();
        held = connection_of(client);
        server.loop_count += server.loop_count % 2 == 0 ? 2 : 1;
        EXPECT_TRUE(server._hold_reveal_for_quiet_tick(*held));
        held->reveal_held_frame = packets::ClientData{}.generate();
        // A kick in the same tick: the peer is still listed until ENet reports the disconnect.
        held->disconnect(retail::DISCONNECT::ERROR_KICKED);
    });
    // The loop's own drain meets the held reveal on a later quiet tick. The client is not
    // serviced until then, so ENet still lists its peer and the connection is still the one
    // the table finds: only the ended session stops the reveal.
    EXPECT_TRUE(test::eventually(
        [&] {
            return live->call([&] {
                EXPECT_EQ(connection_of(client), held) << "the peer is still listed";
                return !held->reveal_held_turn.has_value();
            });
        },
        std::chrono::seconds(5)));
    live->call([&] {
        EXPECT_FALSE(held->in_game);
        EXPECT_TRUE(held->reveal_held_frame.empty());
    });
    ASSERT_TRUE(client.wait_disconnected());
    EXPECT_FALSE(std::any_of(client.packets().begin(), client.packets().end(), greeting_line));
}

TEST_F(RevealLive, JoinersOfOneLedgerShareItsRevealAndALaterChangeReachesTheNextJoiner) {
    live->call([&] {
        world::WorldManager& world = *live->server().world_manager;
        build_fought_over_cells(world, 1500);
        // Terrain hit: shade pins and damaged rows beside the built cells' rows.
        for (int i = 0; i < 200; ++i) {
            world.apply_block_damage(30 + i, 100, 200, 1.0);
            if (i % 4 == 0) world.apply_block_damage(30 + i, 100, 200, 1.0);
        }
        live->server().map_stream->world_installed();
    });
    const std::vector<std::string> names = {"Same1", "Same2", "Changed"};
    std::vector<std::unique_ptr<test::TestClient>> joiners;
    for (const auto& name : names) {
        joiners.push_back(std::make_unique<test::TestClient>());
        load(*joiners.back());
        ASSERT_GE(admit(*joiners.back(), name), 0);
    }
    const std::size_t lines =
        live->call([&] { return join_message_lines(live->server().config, names[0]).size(); });
    // The block health reveal the ledger gives right now for `actor` in turn `turn`, from the
    // row builders that keep nothing between calls.
    auto expected = [&](int actor, std::int32_t turn) {
        return live->call([&] {
            KelvarnServer& server = live->server();
            world::WorldManager& world = *server.world_manager;
            const world::BlockManagerRows rows = world.block_manager_rows(std::nullopt, true);
            std::vector<Bytes> packets = block_state_packets(
                rows.user, rows.damaged,
                static_cast<std::size_t>(server.config.prefab_health_state_batch));
            for (auto& packet : block_shade_packets(world.block_shade_rows(), turn))
                packets.push_back(std::move(packet));
            for (auto& packet : block_hit_replay_packets(world.block_hit_replays(), actor))
                packets.push_back(std::move(packet));
            return packets;
        });
    };
    for (std::size_t j = 0; j < joiners.size(); ++j) {
        SCOPED_TRACE(names[j]);
        test::TestClient& client = *joiners[j];
        if (names[j] == "Changed") {
            // Play between two reveals: a built cell hit, a client-coloured one hit again, a
            // cell broken, a terrain cell hit and a block built.
            live->call([&] {
                world::WorldManager& world = *live->server().world_manager;
                // Every built cell stands on the ground at z 200.
                world.apply_block_damage(23, 20, 199, 0.75);
                world.apply_block_damage(20, 20, 199, 0.25);
                world.apply_block_damage(26, 20, 199, 50.0);
                world.apply_block_damage(300, 100, 200, 2.0);
                world.set_block(400, 400, 199, true, 0x00FF00u, 9.0);
            });
        }
        client.take_packets();
        const int own = live->call([&] { return connection_of(client)->player->id; });
        auto greeted = [&] {
            return static_cast<std::size_t>(std::count_if(
                       client.packets().begin(), client.packets().end(), greeting_line)) >= lines;
        };
        packets::ClientData frame;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!greeted() && std::chrono::steady_clock::now() < deadline) {
            ++frame.loop_count;
            client.send_packet(frame);
            client.pump(milliseconds(5));
        }
        ASSERT_TRUE(greeted());
        client.pump(milliseconds(50));
        std::vector<test::ServerPacket> seen;
        for (const auto& packet : client.take_packets())
            if (reliable(packet)) seen.push_back(packet);
        const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
            return p.id() == packets::WorldUpdate::id;
        });
        ASSERT_NE(snapshot, seen.end());
        const auto turn = test::decode<packets::WorldUpdate>(*snapshot).loop_count;
        const auto wanted = expected(own, static_cast<std::int32_t>(turn));
        ASSERT_GT(wanted.size(), 20u);
        // The reveal follows the terrain catch-up, whose repair of a built cell has a row of
        // its own.
        const auto first_row = std::find_if(
            snapshot, seen.end(), [&](const auto& p) { return p.body == wanted.front(); });
        const auto greeting = std::find_if(first_row, seen.end(), greeting_line);
        std::vector<Bytes> revealed;
        for (auto it = first_row; it != greeting; ++it) {
            if (it->id() == 38 || it->id() == packets::PaintBlockPacket::id ||
                it->id() == packets::Damage::id)
                revealed.push_back(it->body);
        }
        EXPECT_EQ(revealed.size(), wanted.size());
        EXPECT_TRUE(revealed == wanted) << "the block health reveal differs from the ledger's";
    }
}

}  // namespace
}  // namespace kelvarn

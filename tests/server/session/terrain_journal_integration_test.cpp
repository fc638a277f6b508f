// The terrain catch-up as real ENet clients see it after a real join: terrain committed while a
// client loads reaches it at its reveal, once each and in order of first change, before it
// enters the game; a client whose journal entries were evicted is refused with the data error.
// A catch-up larger than a turn's reveal budget goes out over several turns while the client
// stays gated, by the server's clock after one input frame, and still leaves it with the
// server's world; the shared map stream is rebuilt a few turns' budget behind, so no newcomer
// owes more.

#include <gtest/gtest.h>

#include <enet/enet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/join_greeting.h"
#include "server/session/map_stream.h"
#include "server/session/terrain_journal.h"
#include "server/world/world_manager.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/live_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

#include "catch_up_fixture.h"

namespace kelvarn {
namespace {

using test::SIZED_REVEAL_BUDGET;

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const Bytes JOURNAL_TICKET = {0x44, 0x0f, 0x7e, 0x19};

class TerrainMap {
  public:
    TerrainMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF3a5a2au);
        writer.write(dir.path() / "maps" / "terrainmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

TerrainMap& terrain_map() {
    static TerrainMap map;
    return map;
}

using test::greeting_line;

bool terrain_id(int id) {
    return id == 7 || id == 32 || id == 33 || id == 37 || id == 40;
}

// The terrain packets of `packets`, in arrival order.
std::vector<Bytes> terrain_of(const std::vector<test::ServerPacket>& packets) {
    std::vector<Bytes> out;
    for (const auto& packet : packets)
        if (terrain_id(packet.id())) out.push_back(packet.body);
    return out;
}

// Stands in for the terrain repair's packets of one cell: one marker that names the cell and
// whether the canonical map holds it solid (33) or air (37) at the moment of the call.
KelvarnServer::CanonicalPacketSource marker_packets(KelvarnServer& server) {
    return [&server](const KelvarnServer::MapCell& cell, int actor) {
        const bool solid = server.world_manager->get_solid(cell[0], cell[1], cell[2]);
        return std::vector<Bytes>{
            Bytes{static_cast<std::uint8_t>(solid ? 33 : 37), static_cast<std::uint8_t>(actor),
                  static_cast<std::uint8_t>(cell[0]), static_cast<std::uint8_t>(cell[1]),
                  static_cast<std::uint8_t>(cell[2])}};
    };
}

class TerrainCatchUpLive : public ::testing::Test {
  protected:
    void start(ServerConfig config = {}) {
        config.maps_path = terrain_map().maps();
        config.default_map = "terrainmap";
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
        client.send_ticket(JOURNAL_TICKET);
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

    void admit(test::TestClient& client, const std::string& name) {
        packets::NewPlayerConnection request;
        request.team = 2;
        request.class_id = retail::CLASS_SOLDIER;
        request.name = name;
        client.send_packet(request);
        ASSERT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
        client.take_packets();
    }

    std::size_t greeting_size(const std::string& name) {
        return live->call([&] { return join_message_lines(live->server().config, name).size(); });
    }

    // Sends one ClientData and collects until the greeting's last line.
    std::vector<test::ServerPacket> reveal(test::TestClient& client, const std::string& name) {
        const std::size_t lines = greeting_size(name);
        client.send_packet(packets::ClientData{});
        EXPECT_TRUE(client.wait_until([&] {
            return static_cast<std::size_t>(std::count_if(
                       client.packets().begin(), client.packets().end(), greeting_line)) >= lines;
        })) << "greeting incomplete";
        return client.take_packets();
    }

    bool in_game(const test::TestClient& client) {
        return live->call([&] { return connection_of(client)->in_game; });
    }

    // Runs `step` on the server's own thread about every millisecond, until it returns true or
    // `client`'s connection is gone: a busy machine that keeps the test's thread waiting does not
    // move what it sees or does against the server's clock.
    void watch_connection(const test::TestClient& client,
                          std::function<bool(KelvarnServer&, Connection&)> step) {
        live->call([&] {
            KelvarnServer& server = live->server();
            const std::weak_ptr<Connection> watched = connection_of(client);
            asio::co_spawn(
                server.executor,
                [&server, watched, step = std::move(step)]() -> asio::awaitable<void> {
                    asio::steady_timer timer(server.executor);
                    while (server.running) {
                        const auto connection = watched.lock();
                        if (!connection || step(server, *connection)) co_return;
                        timer.expires_after(milliseconds(1));
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                },
                asio::detached);
        });
    }

    // The server's step at which `client` is first in the game. Read it through `live->call`.
    std::shared_ptr<std::optional<std::int64_t>> watch_entry(const test::TestClient& client) {
        auto entered = std::make_shared<std::optional<std::int64_t>>();
        watch_connection(client, [entered](KelvarnServer& server, Connection& connection) {
            if (connection.in_game) *entered = server.loop_count;
            return connection.in_game;
        });
        return entered;
    }

    // The packet journal: what serves joiners while no cell feed is bound.
    void use_packet_journal() {
        live->call([&] {
            live->server().canonical_packets = nullptr;
            live->server()._bind_world_mutation_journal();
        });
    }

    void broadcast(Bytes bytes, bool record = true) {
        live->call([&] { live->server().broadcast(bytes, nullptr, true, true, record); });
    }

    // Once nobody loads, a journal keeps only the entries after the shared map stream's place.
    bool holds_only_the_streams_gap(bool cells) {
        return live->call([&] {
            const KelvarnServer& server = live->server();
            std::optional<std::int64_t> floor;
            for (const auto& [id, pin] : server._map_journal_pins) {
                if (pin.lost || pin.cell_sequence.has_value() != cells) continue;
                const std::int64_t mark = cells ? *pin.cell_sequence : pin.packet_sequence;
                floor = floor ? std::min(*floor, mark) : mark;
            }
            const auto oldest = [&](const auto& journal) -> std::optional<std::int64_t> {
                if (journal.empty()) return std::nullopt;
                return journal.front().first;
            };
            const auto first =
                cells ? oldest(server._map_cell_journal) : oldest(server._map_mutation_journal);
            return !first || (floor && *first > *floor);
        });
    }

    // ClientData frame after frame, `between` run after each, until the greeting's last line;
    // everything received, and how many frames went out.
    std::pair<std::vector<test::ServerPacket>, int> reveal_over_frames(
        test::TestClient& client, const std::string& name,
        const std::function<void(int)>& between = {}) {
        const std::size_t lines = greeting_size(name);
        const auto greeted = [&] {
            return static_cast<std::size_t>(std::count_if(
                       client.packets().begin(), client.packets().end(), greeting_line)) >= lines;
        };
        int frames = 0;
        while (!greeted() && frames < 400) {
            client.send_packet(packets::ClientData{});
            ++frames;
            client.pump(milliseconds(17));
            if (between && !greeted()) between(frames);
        }
        EXPECT_TRUE(client.wait_until(greeted)) << "greeting incomplete";
        return {client.take_packets(), frames};
    }

    void use_marker_packets() {
        live->call([&] {
            KelvarnServer& server = live->server();
            server.canonical_packets = marker_packets(server);
            server._bind_world_mutation_journal();
        });
    }

    std::unique_ptr<test::LiveServer> live;
};

using Cell = std::array<int, 3>;

// Markers carry one byte per coordinate: a cell as the client decodes it.
Cell as_marker(const Cell& c) {
    return {c[0] & 0xFF, c[1] & 0xFF, c[2] & 0xFF};
}

// Players at work on a 40 x 40 patch, two cells deep: builds, repaints and digs, with repeats.
// Every step changes its cell; the cells in the order of their first change are kept.
class PatchWork {
  public:
    void run(world::WorldManager& world, int count) {
        for (int end = step_ + count; step_ < end; ++step_) {
            const int i = step_ * 7 % 3200;
            const Cell c{100 + i % 40, 100 + (i / 40) % 40, 198 + i / 1600};
            if (step_ % 5 == 4 && world.get_solid(c[0], c[1], c[2])) {
                world.destroy_blocks({{c[0], c[1], c[2]}});
            } else {
                world.set_block(c[0], c[1], c[2], true,
                                0x100000u + static_cast<std::uint32_t>(step_));
            }
            if (met_.insert(as_marker(c)).second) first_changed.push_back(c);
        }
    }
    std::vector<Cell> first_changed;

  private:
    int step_ = 0;
    std::set<Cell> met_;
};

// The client's idea of the patch: the markers applied in arrival order.
std::map<Cell, bool> applied_markers(const std::vector<test::ServerPacket>& seen, int actor) {
    std::map<Cell, bool> solid;
    for (const auto& packet : seen) {
        if (packet.id() != 33 && packet.id() != 37) continue;
        EXPECT_EQ(packet.body.size(), 5u);
        EXPECT_EQ(packet.body[1], actor);
        solid[{packet.body[2], packet.body[3], packet.body[4]}] = packet.id() == 33;
    }
    return solid;
}

TEST_F(TerrainCatchUpLive, BroadcastsMissedWhileLoadingArriveOnceInOrderBeforeEntry) {
    start();
    use_packet_journal();
    test::TestClient playing;
    load(playing);
    admit(playing, "Playing");
    reveal(playing, "Playing");

    test::TestClient joiner;
    load(joiner);
    broadcast({33, 1});
    broadcast({7, 2});
    broadcast({37, 3}, /*record=*/false);  // an effect that must never be replayed
    broadcast({40, 4});
    admit(joiner, "Joiner");
    broadcast({32, 5});
    broadcast({120, 6});  // not terrain

    // The player in the game saw every broadcast live.
    ASSERT_TRUE(playing.wait_until([&] { return terrain_of(playing.packets()).size() == 5; }));
    EXPECT_EQ(terrain_of(playing.packets()),
              (std::vector<Bytes>{{33, 1}, {7, 2}, {37, 3}, {40, 4}, {32, 5}}));
    EXPECT_TRUE(terrain_of(joiner.packets()).empty());

    const auto seen = reveal(joiner, "Joiner");
    EXPECT_EQ(terrain_of(seen), (std::vector<Bytes>{{33, 1}, {7, 2}, {40, 4}, {32, 5}}));
    // After the roster snapshot, before the greeting.
    const auto at = [&](const Bytes& body) {
        return std::find_if(seen.begin(), seen.end(),
                            [&](const auto& p) { return p.body == body; }) -
               seen.begin();
    };
    const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
        return p.id() == packets::WorldUpdate::id && (p.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
    });
    ASSERT_NE(snapshot, seen.end());
    const auto first_greeting = std::find_if(seen.begin(), seen.end(), greeting_line);
    EXPECT_LT(snapshot - seen.begin(), at({33, 1}));
    EXPECT_LT(at({32, 5}), first_greeting - seen.begin());
    EXPECT_TRUE(in_game(joiner));
    EXPECT_TRUE(holds_only_the_streams_gap(false));

    // From now on live broadcasts carry the terrain; nothing is replayed twice.
    broadcast({33, 7});
    ASSERT_TRUE(joiner.wait_until([&] { return !terrain_of(joiner.packets()).empty(); }));
    joiner.pump(milliseconds(50));
    EXPECT_EQ(terrain_of(joiner.packets()), (std::vector<Bytes>{{33, 7}}));
}

TEST_F(TerrainCatchUpLive, AJoinerThatLostAJournalEntryIsRefusedWithTheDataError) {
    ServerConfig config;
    config.max_map_mutation_journal = 64;
    start(std::move(config));
    use_packet_journal();
    test::TestClient early;
    load(early);
    for (int i = 0; i < 70; ++i) broadcast({33, static_cast<std::uint8_t>(i)});
    // Snapshotted after the evictions: it needs nothing that was dropped.
    // Counted once for every evicted entry the joiner needed.
    EXPECT_EQ(live->call([&] { return live->server().metrics->map_mutation_overflows; }), 6u);
    test::TestClient late;
    load(late);
    broadcast({7, 100});
    const std::string address = live->call([&] { return connection_of(early)->address(); });

    admit(early, "Early");
    test::LogCapture logs;
    early.send_packet(packets::ClientData{});
    ASSERT_TRUE(early.wait_disconnected());
    EXPECT_EQ(early.disconnect_reason(), std::optional<std::uint32_t>(13));
    for (const auto& packet : early.packets()) {
        EXPECT_FALSE(terrain_id(packet.id())) << packet.id();
        EXPECT_FALSE(greeting_line(packet));
    }

    admit(late, "Late");
    const auto seen = reveal(late, "Late");
    EXPECT_EQ(terrain_of(seen), (std::vector<Bytes>{{7, 100}}));
    EXPECT_TRUE(in_game(late));
    EXPECT_EQ(
        logs.count("Disconnecting " + address + ": map mutation journal overflow during join"), 1u);
    EXPECT_EQ(logs.count("reveal_world_to failed"), 1u);
}

TEST_F(TerrainCatchUpLive, CommittedCellsAreReplayedOnceInTheirFinalStateInOrderOfFirstChange) {
    start();
    live->call([&] {
        KelvarnServer& server = live->server();
        server.canonical_packets = marker_packets(server);
        server._bind_world_mutation_journal();
        // Part of the joiner's snapshot.
        server.world_manager->set_block(30, 40, 231, true, 0x202020);
    });
    test::TestClient joiner;
    load(joiner);
    live->call([&] {
        world::WorldManager& world = *live->server().world_manager;
        world.set_block(10, 20, 230, true, 0x112233);  // a base
        world.set_block(10, 20, 229, true, 0x112233);  // on it
        world.set_block(10, 20, 230, true, 0x445566);  // the base painted
        world.destroy_blocks({{30, 40, 231}});
        world.set_block(30, 40, 231, true, 0x778899);
        world.destroy_blocks({{30, 40, 231}});  // rebuilt, then gone again
        world.set_block(50, 60, 229, true, 0x101010);
        world.destroy_blocks({{50, 60, 229}});  // built and destroyed
    });
    admit(joiner, "Joiner");
    const auto actor =
        static_cast<std::uint8_t>(live->call([&] { return connection_of(joiner)->player->id; }));
    const auto seen = reveal(joiner, "Joiner");
    EXPECT_EQ(terrain_of(seen), (std::vector<Bytes>{{33, actor, 10, 20, 230},
                                                    {33, actor, 10, 20, 229},
                                                    {37, actor, 30, 40, 231},
                                                    {37, actor, 50, 60, 229}}));
    EXPECT_TRUE(in_game(joiner));
    EXPECT_TRUE(holds_only_the_streams_gap(true));
}

TEST_F(TerrainCatchUpLive, AnUnfinishedAirReplayGoesOnByTheServersClockAfterOneFrame) {
    ServerConfig config;
    config.map_air_catchup_enabled = true;
    config.map_air_catchup_batch_limit = 1;
    start(std::move(config));
    live->call([&] {
        KelvarnServer& server = live->server();
        server.canonical_packets = marker_packets(server);
        server._bind_world_mutation_journal();
        // Two cells of one column made air before the joiner's snapshot.
        world::WorldManager& world = *server.world_manager;
        world.set_block(70, 80, 230, true, 0x303030);
        world.set_block(70, 80, 231, true, 0x303030);
        EXPECT_EQ(world.destroy_blocks({{70, 80, 230}, {70, 80, 231}}).size(), 2u);
    });
    test::TestClient joiner;
    test::LogCapture logs;
    load(joiner);
    const std::string address = live->call([&] { return connection_of(joiner)->address(); });
    EXPECT_TRUE(logs.contains("Join air catch-up armed for " + address + ": 2 cells in 1 columns"));
    admit(joiner, "Joiner");
    const auto actor =
        static_cast<std::uint8_t>(live->call([&] { return connection_of(joiner)->player->id; }));

    // One frame: a cell a turn, then the reveal, with no frame more.
    const auto seen = reveal(joiner, "Joiner");
    EXPECT_EQ(terrain_of(seen),
              (std::vector<Bytes>{{37, actor, 70, 80, 230}, {37, actor, 70, 80, 231}}));
    const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
        return p.id() == packets::WorldUpdate::id && (p.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
    });
    ASSERT_NE(snapshot, seen.end());
    // The second cell went out on a later tick, ahead of the reveal it completed.
    EXPECT_TRUE(std::any_of(seen.begin(), snapshot, [&](const auto& p) {
        return p.body == Bytes{37, actor, 70, 80, 231};
    }));
    EXPECT_TRUE(in_game(joiner));
}

TEST_F(TerrainCatchUpLive, AJoinerThatSendsOneFrameAfterABuildFloodIsRevealedWithinASecond) {
    start();
    use_marker_packets();
    test::TestClient joiner;
    load(joiner);
    // Some four turns' reveal budget of changes while it loads.
    PatchWork work;
    live->call([&] { work.run(*live->server().world_manager, 2600); });
    admit(joiner, "Joiner");
    const int actor = live->call([&] { return connection_of(joiner)->player->id; });

    const std::size_t lines = greeting_size("Joiner");
    // The second is the server's, counted in its steps: on a busy machine the test's own wait
    // can outlast it while the server keeps its pace.
    const auto entered = watch_entry(joiner);
    const std::int64_t sent_at = live->call([&] { return live->server().loop_count; });
    joiner.send_packet(packets::ClientData{});
    ASSERT_TRUE(joiner.wait_until(
        [&] {
            return static_cast<std::size_t>(std::count_if(
                       joiner.packets().begin(), joiner.packets().end(), greeting_line)) >= lines;
        },
        std::chrono::seconds(10)))
        << "not greeted after its only frame";
    const auto entered_at = live->call([&] { return *entered; });
    ASSERT_TRUE(entered_at.has_value());
    EXPECT_LE(*entered_at - sent_at, live->call([&] { return live->server().tick_rate; }))
        << "not in the game within a second of the server's";
    EXPECT_TRUE(in_game(joiner));
    EXPECT_EQ(applied_markers(joiner.take_packets(), actor).size(), work.first_changed.size());
}

TEST_F(TerrainCatchUpLive, TheSharedStreamIsRebuiltSoAJoinerOwesAFewTurnsOfBudgetAtMost) {
    start();
    use_marker_packets();
    const auto builds = [&] {
        return live->call([&] { return live->server().map_stream->builds(); });
    };
    // The stream's builds run on the map worker: polled until one stands and none runs.
    const auto settled = [&] {
        for (int i = 0; i < 500; ++i) {
            if (live->call([&] {
                    const MapStreamService& stream = *live->server().map_stream;
                    return !stream.building() && stream.ready().has_value();
                }))
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(settled());
    const std::uint64_t before = builds();
    // A build flood with nobody loading, well under half the journal's bound.
    PatchWork work;
    live->call([&] { work.run(*live->server().world_manager, 3000); });
    EXPECT_GT(builds(), before);
    ASSERT_TRUE(settled());

    // A newcomer served the shared stream owes only what changed since its rebuild.
    test::TestClient joiner;
    ASSERT_TRUE(joiner.connect(static_cast<std::uint16_t>(live->port())));
    joiner.send_ticket(JOURNAL_TICKET);
    ASSERT_NE(joiner.wait_for_packet(packets::InitialInfo::id), nullptr);
    joiner.send_packet(packets::MapDataValidation{});
    ASSERT_NE(joiner.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    const std::int64_t owed = live->call([&] {
        const KelvarnServer& server = live->server();
        const auto& mark = connection_of(joiner)->map_cell_watermark;
        return mark ? server._map_cell_sequence - *mark : std::int64_t{-1};
    });
    EXPECT_GE(owed, 0);
    EXPECT_LE(owed, 2 * SIZED_REVEAL_BUDGET);
}

TEST_F(TerrainCatchUpLive, ALargeCatchUpIsPacedOverFramesAndLeavesEachJoinerWithTheServersWorld) {
    start();
    use_marker_packets();
    test::TestClient first;
    test::TestClient second;
    load(first);
    load(second);
    // Far more changes than one turn may send, committed while both load.
    PatchWork work;
    live->call([&] { work.run(*live->server().world_manager, 2600); });
    admit(first, "First");
    admit(second, "Second");

    for (test::TestClient* joiner : {&first, &second}) {
        const std::string name = joiner == &first ? "First" : "Second";
        const int actor = live->call([&] { return connection_of(*joiner)->player->id; });
        // The players go on building frame after frame while the joiner is gated: those cells
        // follow within the reveal (a change after it would reach the client live).
        const auto [seen, frames] = reveal_over_frames(*joiner, name, [&](int) {
            live->call([&] {
                if (!connection_of(*joiner)->in_game) work.run(*live->server().world_manager, 25);
            });
        });
        EXPECT_GT(frames, 1) << name;
        EXPECT_TRUE(in_game(*joiner));

        // The world as the client now holds it is the server's, cell for cell.
        const auto client_world = applied_markers(seen, actor);
        EXPECT_EQ(client_world.size(), work.first_changed.size());
        live->call([&] {
            world::WorldManager& world = *live->server().world_manager;
            for (const Cell& c : work.first_changed) {
                const auto held = client_world.find(as_marker(c));
                ASSERT_NE(held, client_world.end()) << c[0] << "," << c[1] << "," << c[2];
                EXPECT_EQ(held->second, world.get_solid(c[0], c[1], c[2]))
                    << c[0] << "," << c[1] << "," << c[2];
            }
        });

        // Cells first reach the client in the order of their first change.
        std::vector<Cell> first_seen;
        std::set<Cell> met;
        for (const auto& packet : seen) {
            if (packet.id() != 33 && packet.id() != 37) continue;
            const Cell c{packet.body[2], packet.body[3], packet.body[4]};
            if (met.insert(c).second) first_seen.push_back(c);
        }
        std::vector<Cell> expected;
        for (const Cell& c : work.first_changed) expected.push_back(as_marker(c));
        EXPECT_EQ(first_seen, expected);

        // The scene as it stands at the reveal follows the paced cells: the roster snapshot,
        // then the last cells, then the greeting.
        const auto snapshot = std::find_if(seen.begin(), seen.end(), [](const auto& p) {
            return p.id() == packets::WorldUpdate::id && (p.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        });
        ASSERT_NE(snapshot, seen.end());
        EXPECT_GE(
            std::count_if(seen.begin(), snapshot, [](const auto& p) { return terrain_id(p.id()); }),
            SIZED_REVEAL_BUDGET);
        const auto greeting = std::find_if(seen.begin(), seen.end(), greeting_line);
        EXPECT_LT(snapshot, greeting);
        EXPECT_TRUE(
            std::none_of(greeting, seen.end(), [](const auto& p) { return terrain_id(p.id()); }));
    }
    EXPECT_TRUE(holds_only_the_streams_gap(true));
}

TEST_F(TerrainCatchUpLive, AJoinerLeavingMidCatchUpHoldsNeitherTheJournalNorTheBudget) {
    start();
    use_marker_packets();
    test::TestClient leaving;
    test::TestClient staying;
    load(leaving);
    load(staying);
    PatchWork work;
    live->call([&] { work.run(*live->server().world_manager, 2000); });
    admit(leaving, "Leaving");
    admit(staying, "Staying");

    leaving.send_packet(packets::ClientData{});
    ASSERT_TRUE(leaving.wait_until([&] { return !terrain_of(leaving.packets()).empty(); }));
    EXPECT_FALSE(in_game(leaving));
    const std::weak_ptr<Connection> leaver = connection_of(leaving);
    leaving.disconnect();
    ASSERT_TRUE(staying.wait_until([&] { return live->call([&] { return leaver.expired(); }); }));

    const auto [seen, frames] = reveal_over_frames(staying, "Staying");
    EXPECT_GT(frames, 1);
    EXPECT_EQ(applied_markers(seen, live->call([&] {
                  return connection_of(staying)->player->id;
              })).size(),
              work.first_changed.size());
    EXPECT_TRUE(in_game(staying));
    EXPECT_TRUE(holds_only_the_streams_gap(true));
}

TEST_F(TerrainCatchUpLive, AnEvictionDuringAPacedCatchUpRefusesTheJoinerWithTheDataError) {
    ServerConfig config;
    config.max_map_mutation_journal = 1200;
    start(std::move(config));
    use_marker_packets();
    test::TestClient joiner;
    load(joiner);
    auto work = std::make_shared<PatchWork>();
    live->call([&] { work->run(*live->server().world_manager, 1100); });
    admit(joiner, "Joiner");
    // The batch under way still needs entries that these changes evict. The reveal goes on by the
    // server's clock, so they are made on the server's thread at the reveal's first pause: a busy
    // machine that kept the test's thread waiting let the whole reveal end before them.
    const auto evicted = std::make_shared<bool>(false);
    watch_connection(joiner, [work, evicted](KelvarnServer& server, Connection& connection) {
        if (connection.in_game || !connection.reveal_held_turn) return connection.in_game;
        work->run(*server.world_manager, 300);
        *evicted = true;
        return true;
    });
    test::LogCapture logs;
    // Frames until the reveal ends one way or the other: refused, or greeted. A count of frames
    // ended it by the test's pace, and a busy server had not yet reached its pause.
    const auto greeted = [&] {
        return std::any_of(joiner.packets().begin(), joiner.packets().end(), greeting_line);
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!joiner.wait_disconnected(milliseconds(17)) && !greeted() &&
           std::chrono::steady_clock::now() < give_up)
        joiner.send_packet(packets::ClientData{});
    EXPECT_TRUE(live->call([&] { return *evicted; })) << "the reveal never paused";
    EXPECT_EQ(joiner.disconnect_reason(), std::optional<std::uint32_t>(13));
    EXPECT_TRUE(std::none_of(joiner.packets().begin(), joiner.packets().end(), greeting_line));
    EXPECT_EQ(logs.count("reveal_world_to failed"), 1u);
}

TEST_F(TerrainCatchUpLive, AMapChangeMidCatchUpDropsTheRestOfTheOldMapsCells) {
    start();
    use_marker_packets();
    test::TestClient joiner;
    load(joiner);
    PatchWork work;
    live->call([&] { work.run(*live->server().world_manager, 2000); });
    admit(joiner, "Joiner");
    joiner.send_packet(packets::ClientData{});
    ASSERT_TRUE(joiner.wait_until([&] { return !terrain_of(joiner.packets()).empty(); }));
    // What a map change does to the catch-up: the old map's journal and lease are gone. The
    // catch-up goes on by the server's clock, so cells sent before the change may still be on
    // their way: a mark sent with it, on the same ordered channel, tells them from any after.
    const Bytes mark = {0xFE, 0x4D};
    live->call([&] {
        live->server()._reset_map_mutation_journals();
        connection_of(joiner)->send(mark);
    });
    // One more input frame lets the joiner in: nothing of the old map is owed any longer.
    const std::size_t lines = greeting_size("Joiner");
    joiner.send_packet(packets::ClientData{});
    EXPECT_TRUE(joiner.wait_until(
        [&] {
            return static_cast<std::size_t>(std::count_if(
                       joiner.packets().begin(), joiner.packets().end(), greeting_line)) >= lines;
        },
        std::chrono::seconds(10)));
    const auto packets = joiner.take_packets();
    const auto marked = std::find_if(packets.begin(), packets.end(),
                                     [&](const auto& packet) { return packet.body == mark; });
    ASSERT_NE(marked, packets.end());
    EXPECT_TRUE(terrain_of({marked, packets.end()}).empty());
    EXPECT_TRUE(in_game(joiner));
}

}  // namespace
}  // namespace kelvarn

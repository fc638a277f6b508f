// The shared map stream through real clients on loopback: a joiner that arrives while the map
// is being built on receives a stream of an earlier revision plus the catch-up, and the two
// together equal the server's terrain cell for cell, colours included; joiners share one build
// and a stream too far behind the journal is rebuilt in the background.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/session/connection.h"
#include "server/session/map_feed.h"
#include "server/session/map_stream.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/test_client.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// The building area: columns [AREA_X, AREA_X + AREA) x [AREA_Y, AREA_Y + AREA), above the flat
// map's ground.
constexpr int AREA_X = 100;
constexpr int AREA_Y = 200;
constexpr int AREA = 12;
constexpr int LOWEST_BUILD_Z = world::FLAT_MAP_GROUND_Z - 6;

// One column as a client holds it: per z, -1 air, -2 solid without an explicit colour, else
// the colour's low 24 bits.
using ClientColumn = std::array<std::int64_t, world::MAP_Z>;
constexpr std::int64_t AIR = -1;
constexpr std::int64_t IMPLICIT = -2;

std::uint32_t word_at(const Bytes& data, std::size_t at) {
    return static_cast<std::uint32_t>(data.at(at)) |
           static_cast<std::uint32_t>(data.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(data.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(data.at(at + 3)) << 24;
}

// Decodes one column's spans from `at`; the position after them.
std::size_t decode_column(const Bytes& data, std::size_t at, ClientColumn& column) {
    column.fill(AIR);
    while (true) {
        const int length = data.at(at);
        const int top_start = data.at(at + 1);
        const int top_end = data.at(at + 2);
        const int top = top_end >= top_start ? top_end - top_start + 1 : 0;
        for (int i = 0; i < top; ++i)
            column.at(static_cast<std::size_t>(top_start + i)) =
                word_at(data, at + 4 + 4u * i) & 0xFFFFFF;
        if (length == 0) {
            for (int z = top_start + top; z < world::MAP_Z; ++z)
                column.at(static_cast<std::size_t>(z)) = IMPLICIT;
            return at + 4 + 4u * static_cast<std::size_t>(top);
        }
        const std::size_t next = at + 4u * static_cast<std::size_t>(length);
        const int next_air = data.at(next + 3);
        const int bottom = length - 1 - top;
        for (int z = top_start + top; z < next_air - bottom; ++z)
            column.at(static_cast<std::size_t>(z)) = IMPLICIT;
        for (int i = 0; i < bottom; ++i)
            column.at(static_cast<std::size_t>(next_air - bottom + i)) =
                word_at(data, at + 4 + 4u * static_cast<std::size_t>(top + i)) & 0xFFFFFF;
        at = next;
    }
}

Bytes inflate_all(const Bytes& stream) {
    Bytes out;
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::array<std::uint8_t, 1 << 16> buffer{};
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    }
    inflateEnd(&z);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

// The building area as the joiner's map stream gives it.
std::map<std::pair<int, int>, ClientColumn> area_of_stream(const Bytes& stream, int& records) {
    std::map<std::pair<int, int>, ClientColumn> area;
    const Bytes plain = inflate_all(stream);
    std::size_t at = 0;
    records = 0;
    while (at < plain.size()) {
        const auto x = static_cast<int>(word_at(plain, at));
        const auto y = static_cast<int>(word_at(plain, at + 4));
        ClientColumn column{};
        at = decode_column(plain, at + 8, column);
        ++records;
        if (x >= AREA_X && x < AREA_X + AREA && y >= AREA_Y && y < AREA_Y + AREA)
            area[{x, y}] = column;
    }
    return area;
}

// What the joiner's terrain packets do to its copy of the area.
void apply_terrain(const test::ServerPacket& packet,
                   std::map<std::pair<int, int>, ClientColumn>& area) {
    const auto cell = [&](int x, int y, int z) -> std::int64_t* {
        const auto found = area.find({x, y});
        if (found == area.end() || z < 0 || z >= world::MAP_Z) return nullptr;
        return &found->second.at(static_cast<std::size_t>(z));
    };
    if (packet.id() == packets::BlockBuildColored::id) {
        const auto built = test::decode<packets::BlockBuildColored>(packet);
        if (auto* c = cell(built.x, built.y, built.z)) *c = built.color & 0xFFFFFF;
    } else if (packet.id() == packets::PaintBlockPacket::id) {
        const auto paint = test::decode<packets::PaintBlockPacket>(packet);
        if (auto* c = cell(paint.x, paint.y, paint.z))
            *c = static_cast<std::int64_t>(paint.color[0]) << 16 | paint.color[1] << 8 |
                 paint.color[2];
    } else if (packet.id() == packets::Damage::id) {
        const auto damage = test::decode<packets::Damage>(packet);
        const auto at = [&](std::size_t i) {
            return static_cast<int>(std::lround(damage.position[i]));
        };
        if (auto* c = cell(at(0), at(1), at(2))) *c = AIR;
    }
}

class MapStreamLive : public ::testing::Test {
  protected:
    void start(std::int64_t journal) {
        ServerConfig config;
        config.default_map = "no-such-map";  // the generated flat map
        config.max_map_mutation_journal = journal;
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
        ASSERT_TRUE(test::eventually([&] {
            return live->call([&] { return live->server().map_stream->ready().has_value(); });
        }));
    }
    void TearDown() override {
        stop_building();
        if (live) live->stop();
    }

    // Commits BATCHES batches of random builds, paints and removals in the area on the loop,
    // a few milliseconds apart: fewer changes in all than the journal holds, so every joiner
    // can be caught up, and more than half of it, so the stream is rebuilt once on the way.
    static constexpr int BATCHES = 200;
    void start_building(std::uint64_t seed) {
        builder = std::thread([this, seed] {
            std::mt19937_64 rng(seed);
            std::uniform_int_distribution<int> column(0, AREA - 1);
            std::uniform_int_distribution<int> height(LOWEST_BUILD_Z, world::FLAT_MAP_GROUND_Z);
            std::uniform_int_distribution<std::uint32_t> colour(0, 0xFFFFFF);
            for (int batch = 0; batch < BATCHES && !stop; ++batch) {
                live->call([&] {
                    world::WorldManager& world = *live->server().world_manager;
                    for (int i = 0; i < 8; ++i) {
                        const int x = AREA_X + column(rng), y = AREA_Y + column(rng);
                        const int z = height(rng);
                        if (rng() % 3 == 0) {
                            world.destroy_blocks({{x, y, z}});
                        } else {
                            world.set_block(x, y, z, true, colour(rng));
                        }
                    }
                });
                ++batches;
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
    }
    void finish_building() {
        if (builder.joinable()) builder.join();
    }
    void stop_building() {
        stop = true;
        if (builder.joinable()) builder.join();
    }

    std::shared_ptr<Connection> connection_of(const test::TestClient& client) {
        const std::string suffix = ":" + std::to_string(client.local_port());
        for (const auto& connection : live->server().connections)
            if (connection->address().ends_with(suffix)) return connection;
        return nullptr;
    }

    std::unique_ptr<test::LiveServer> live;
    std::thread builder;
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
};

TEST_F(MapStreamLive, AJoinerDuringHeavyBuildingEndsWithTheServersTerrain) {
    start(BATCHES * 8 + 448);
    start_building(41);
    // Far enough behind that the stream the joiner gets has a gap, and at least one rebuild.
    ASSERT_TRUE(test::eventually([&] { return batches > 40; }, milliseconds(20000)));

    test::TestClient joiner;
    ASSERT_TRUE(joiner.connect(static_cast<std::uint16_t>(live->port())));
    const Bytes ticket{1, 2, 3, 4};
    joiner.send_ticket(ticket);
    ASSERT_NE(joiner.wait_for_packet(packets::InitialInfo::id), nullptr);
    joiner.send_packet(packets::MapDataValidation{});
    ASSERT_NE(joiner.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    packets::NewPlayerConnection request;
    request.team = 2;
    request.class_id = retail::CLASS_SOLDIER;
    request.name = "Joiner";
    joiner.send_packet(request);
    ASSERT_NE(joiner.wait_for_packet(packets::Restock::id, milliseconds(20000)), nullptr);
    finish_building();
    // Input frames as a client sends them: a large catch-up takes several.
    const auto revealed = [&] {
        return live->call([&] {
            const auto connection = connection_of(joiner);
            return connection != nullptr && connection->in_game;
        });
    };
    for (int frame = 0; frame < 1200 && !revealed(); ++frame) {
        joiner.send_packet(packets::ClientData{});
        joiner.pump(milliseconds(17));
    }
    ASSERT_TRUE(revealed());
    // The last terrain packets: everything sent before a marker sent after the reveal, as
    // reliable delivery keeps order, however late a busy machine sends them.
    live->call([&] { connection_of(joiner)->send(packets::MapEnded{}.generate()); });
    const auto marked = [&] {
        return std::any_of(joiner.packets().begin(), joiner.packets().end(),
                           [](const auto& packet) { return packet.id() == packets::MapEnded::id; });
    };
    ASSERT_TRUE(joiner.wait_until(marked, milliseconds(20000)));

    Bytes stream;
    std::vector<test::ServerPacket> after;
    bool ended = false;
    for (const auto& packet : joiner.packets()) {
        if (packet.id() == packets::MapEnded::id) break;
        if (packet.id() == packets::MapSyncChunk::id) {
            const auto chunk = test::decode<packets::MapSyncChunk>(packet);
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        } else if (packet.id() == packets::MapSyncEnd::id) {
            ended = true;
        } else if (ended) {
            after.push_back(packet);
        }
    }
    ASSERT_TRUE(ended);
    int records = 0;
    auto area = area_of_stream(stream, records);
    EXPECT_EQ(records, world::MAP_X * world::MAP_Y);
    ASSERT_EQ(area.size(), static_cast<std::size_t>(AREA * AREA));
    std::size_t catch_up = 0;
    for (const auto& packet : after) {
        catch_up +=
            packet.id() == packets::BlockBuildColored::id || packet.id() == packets::Damage::id;
        apply_terrain(packet, area);
    }
    EXPECT_GT(catch_up, 0u) << "the stream was current: nothing exercised the catch-up";

    const auto [mismatches, revision_gap, builds] = live->call([&] {
        KelvarnServer& server = live->server();
        const world::WorldManager& world = *server.world_manager;
        int wrong = 0;
        for (const auto& [column, cells] : area) {
            for (int z = 0; z < world::MAP_Z; ++z) {
                const std::int64_t mine = cells.at(static_cast<std::size_t>(z));
                const bool solid = world.get_solid(column.first, column.second, z);
                const bool colour_differs =
                    mine >= 0 && solid &&
                    static_cast<std::int64_t>(world.get_color(column.first, column.second, z) &
                                              0xFFFFFF) != mine;
                if ((mine != AIR) != solid || colour_differs) ++wrong;
            }
        }
        const auto served = server.map_stream->ready();
        return std::tuple{wrong, served ? world.topology_version() - served->stream->revision : 0,
                          server.map_stream->builds()};
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(builds, 1u) << "the journal's bound never forced a rebuild";
    (void)revision_gap;
}

// On loopback a stream goes a window per round trip of the client's service: while the map
// streams the peer may hold more in flight than the 64 KB ENet agreed on, and afterwards it
// has its own window back.
TEST_F(MapStreamLive, AStreamingPeerHoldsAWiderWindowUntilItsMapIsOut) {
    start(1024);
    test::TestClient joiner;
    ASSERT_TRUE(joiner.connect(static_cast<std::uint16_t>(live->port())));
    joiner.send_ticket(Bytes{1, 2, 3, 4});
    ASSERT_NE(joiner.wait_for_packet(packets::InitialInfo::id), nullptr);
    struct Window {
        std::uint32_t size = 0;
        std::uint32_t in_flight = 0;
    };
    const auto window = [&] {
        return live->call([&] {
            const auto connection = connection_of(joiner);
            const ENetPeer* peer = connection ? connection->peer() : nullptr;
            return peer ? Window{peer->windowSize, peer->reliableDataInTransit} : Window{};
        });
    };
    const std::uint32_t agreed = window().size;
    EXPECT_EQ(agreed, static_cast<std::uint32_t>(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE));
    joiner.send_packet(packets::MapDataValidation{});
    // A client that services its connection every 15 ms: between its services the server
    // fills what the window lets out.
    Window widest;
    const auto loaded = [&] {
        return std::any_of(
            joiner.packets().begin(), joiner.packets().end(),
            [](const auto& packet) { return packet.id() == packets::SkyboxData::id; });
    };
    const auto deadline = std::chrono::steady_clock::now() + test::MAP_TRANSFER_TIMEOUT;
    while (!loaded() && std::chrono::steady_clock::now() < deadline) {
        joiner.pump(milliseconds(2));
        std::this_thread::sleep_for(milliseconds(13));
        const Window now = window();
        widest.size = std::max(widest.size, now.size);
        widest.in_flight = std::max(widest.in_flight, now.in_flight);
    }
    ASSERT_TRUE(loaded());
    EXPECT_EQ(widest.size, MAP_FEED_WINDOW_BYTES);
    EXPECT_GT(widest.in_flight, agreed);
    EXPECT_EQ(window().size, agreed);
}

}  // namespace
}  // namespace kelvarn

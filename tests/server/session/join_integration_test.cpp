// The loader handshake of a running server as a real ENet client sees it: the order of the
// join packets, the map-sync stream, the slot claim, the password gate and the flight profile.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "server/bots/runtime/bot_director.h"
#include "server/data/flight_profile.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/map_stream.h"
#include "server/session/map_transfer.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/byte_codec.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/password_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"
#include "support/watch_mode.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const Bytes JOIN_TICKET = {0x11, 0x22, 0x33, 0x44, 0x55};

// A small real map on disk, so the server has a file CRC and a raw stream to walk.
class MapFolder {
  public:
    MapFolder() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int x, int y) { return 200 + (x + y) % 7; }, 0xFF336699u);
        writer.write(dir.path() / "maps" / "joinmap.vxl");
        // A colour per column that does not compress: a stream of many feed windows.
        std::mt19937 colours(7);
        test::VxlWriter noisy(512, 240);
        noisy.heightmap([&](int, int) { return 200; }, 0xFF000000u | (colours() & 0xFFFFFFu));
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                noisy.set(x, y, 200, 0xFF000000u | (colours() & 0xFFFFFFu));
        noisy.write(dir.path() / "maps" / "noisemap.vxl");
        // A map smaller than the world: the stream walker gives up on it.
        test::VxlWriter small(256, 240);
        small.heightmap([](int, int) { return 200; }, 0xFF336699u);
        small.write(dir.path() / "maps" / "smallmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

MapFolder& map_folder() {
    static MapFolder folder;
    return folder;
}

ServerConfig join_config() {
    ServerConfig config;
    config.maps_path = map_folder().maps();
    config.default_map = "joinmap";
    return config;
}

Bytes validation_body(const packets::MapDataValidation& packet) {
    return packet.generate();
}

// The first `count` bytes the zlib stream inflates to (fewer when it is shorter or broken).
Bytes inflate_prefix(const std::string& stream, std::size_t count) {
    Bytes out(count);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (status != Z_OK && status != Z_STREAM_END) return {};
    return out;
}

std::vector<int> ids_of(const std::vector<test::ServerPacket>& packets) {
    std::vector<int> ids;
    for (const auto& packet : packets) ids.push_back(packet.id());
    return ids;
}

class JoinLive : public ::testing::Test {
  protected:
    void start(ServerConfig config = join_config()) {
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
    }
    void start_on(const std::string& map) {
        auto config = join_config();
        config.default_map = map;
        start(config);
    }
    void TearDown() override {
        if (live) live->stop();
    }

    // Connects and sends the ticket; then waits for InitialInfo.
    void join(test::TestClient& client, Bytes trailer = {}) {
        ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(JOIN_TICKET, trailer);
    }

    // Answers InitialInfo with `crc` and waits for the roster's last packet or MapSyncEnd.
    void validate(test::TestClient& client, std::int32_t crc) {
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        packets::MapDataValidation validation;
        validation.crc = crc;
        client.send_body(validation_body(validation));
    }

    std::uint32_t server_crc() {
        return live->call([&] { return live->server().world_manager->map_file_crc(); });
    }

    std::unique_ptr<test::LiveServer> live;
};

TEST_F(JoinLive, TicketGetsTheHandshakeInOrderWithTheRoster) {
    start();
    // One player already in the game: the roster lists it.
    live->call([&] {
        auto player =
            std::make_shared<Player>(0, "Veteran", retail::TEAM1, retail::RIFLE_TOOL, nullptr);
        player->alive = true;
        player->spawned = true;
        player->block_color = 0x12345678;
        live->server().players.add(player);
    });
    test::TestClient client;
    join(client);
    validate(client, 0);
    // The roster follows the map's transfer: waited for as the transfer is.
    ASSERT_TRUE(client.wait_until(
        [&] {
            const auto& seen = client.packets();
            return !seen.empty() && seen.back().id() == packets::SetColor::id;
        },
        test::MAP_TRANSFER_TIMEOUT));
    client.pump(milliseconds(100));
    const auto seen = client.take_packets();
    const auto ids = ids_of(seen);

    // InitialInfo, the checksum reply, MapSyncStart, chunks, MapSyncEnd, StateData, sky, roster.
    ASSERT_GE(ids.size(), 8u);
    EXPECT_EQ(ids[0], packets::InitialInfo::id);
    EXPECT_EQ(ids[1], packets::MapDataValidation::id);
    EXPECT_EQ(ids[2], packets::MapSyncStart::id);
    std::size_t k = 3;
    std::vector<test::ServerPacket> chunks;
    while (k < seen.size() && ids[k] == packets::MapSyncChunk::id) chunks.push_back(seen[k++]);
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(ids.size(), k + 5);
    EXPECT_EQ(ids[k], packets::MapSyncEnd::id);
    EXPECT_EQ(ids[k + 1], packets::StateData::id);
    EXPECT_EQ(ids[k + 2], packets::SkyboxData::id);
    EXPECT_EQ(ids[k + 3], packets::CreatePlayer::id);
    EXPECT_EQ(ids[k + 4], packets::SetColor::id);

    // Framing bytes and reliability.
    EXPECT_EQ(seen[0].prefix, PACKET_PREFIX);
    EXPECT_EQ(seen[1].prefix, PACKET_PREFIX_LZF);
    EXPECT_EQ(seen[2].prefix, PACKET_PREFIX_MAP_SYNC_START);
    EXPECT_EQ(seen[k].prefix, PACKET_PREFIX_LZF);
    EXPECT_EQ(seen[k + 1].prefix, PACKET_PREFIX_LZF);
    for (const auto& packet : seen) EXPECT_NE(packet.flags & 1u, 0u) << packet.id();

    // The reply carries the server CRC in signed form.
    EXPECT_EQ(static_cast<std::uint32_t>(test::decode<packets::MapDataValidation>(seen[1]).crc),
              server_crc());

    // Percentages, the announced size, and one zlib stream starting at column (0, 0).
    std::string stream;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto chunk = test::decode<packets::MapSyncChunk>(chunks[i]);
        EXPECT_EQ(chunk.percent_complete, map_chunk_percent(i, chunks.size()));
        EXPECT_LE(chunk.data.size(), 1024u);
        stream.append(chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(test::decode<packets::MapSyncStart>(seen[2]).size, stream.size());
    const auto records = inflate_prefix(stream, 64);
    ASSERT_EQ(records.size(), 64u);
    EXPECT_EQ(Bytes(records.begin(), records.begin() + 8), Bytes(8, 0));

    // StateData names the reserved id; the roster entry and its colour.
    const auto state = test::decode<packets::StateData>(seen[k + 1]);
    EXPECT_EQ(state.player_id, 1);
    const auto create = test::decode<packets::CreatePlayer>(seen[k + 3]);
    EXPECT_EQ(create.player_id, 0);
    EXPECT_EQ(create.name, "Veteran");
    EXPECT_EQ(create.team, retail::TEAM1);
    EXPECT_EQ(test::decode<packets::SetColor>(seen[k + 4]).value, 0x345678u);
    EXPECT_EQ(test::decode<packets::SkyboxData>(seen[k + 2]).name, "User_Grassland.txt");

    // The joiner holds its reservation and knows the listed life.
    live->call([&] {
        const auto& connection = *live->server().connections.begin();
        EXPECT_TRUE(connection->map_sent);
        EXPECT_TRUE(connection->state_sent);
        EXPECT_EQ(connection->reserved_player_id, 1);
        EXPECT_TRUE(live->server().reserved_player_ids.contains(1));
        EXPECT_TRUE(connection->known_player_lives.contains(0));
    });

    // Departure returns the reserved id.
    client.disconnect();
    EXPECT_TRUE(test::eventually(
        [&] { return live->call([&] { return live->server().reserved_player_ids.empty(); }); }));
}

TEST_F(JoinLive, FullModeStreamsEverythingEvenWithMatchingCrc) {
    start();
    test::TestClient client;
    join(client);
    validate(client, static_cast<std::int32_t>(server_crc()));
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    const auto ids = ids_of(client.packets());
    EXPECT_GT(std::count(ids.begin(), ids.end(), packets::MapSyncChunk::id), 0);
}

TEST_F(JoinLive, AutoWithMatchingCrcOnAnUnchangedMapSendsNoChunk) {
    auto config = join_config();
    config.map_sync_mode = "auto";
    start(config);
    ASSERT_NE(server_crc(), 0u);
    test::TestClient client;
    join(client);
    // Sent as the signed form, as the client does.
    validate(client, static_cast<std::int32_t>(server_crc()));
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    const auto seen = client.packets();
    const auto ids = ids_of(seen);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), packets::MapSyncChunk::id), 0);
    const auto start_at = std::find(ids.begin(), ids.end(), packets::MapSyncStart::id);
    ASSERT_NE(start_at, ids.end());
    EXPECT_EQ(*(start_at + 1), packets::MapSyncEnd::id);
    EXPECT_EQ(test::decode<packets::MapSyncStart>(seen[start_at - ids.begin()]).size, 0u);
}

TEST_F(JoinLive, AutoWithAnotherCrcStreamsTheFullMap) {
    auto config = join_config();
    config.map_sync_mode = "auto";
    start(config);
    test::TestClient client;
    join(client);
    validate(client, static_cast<std::int32_t>(server_crc() ^ 1u));
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    const auto ids = ids_of(client.packets());
    EXPECT_GT(std::count(ids.begin(), ids.end(), packets::MapSyncChunk::id), 0);
}

TEST_F(JoinLive, SecondJoinerOfAnUnchangedWorldReusesTheChunks) {
    start();
    test::TestClient first;
    join(first);
    validate(first, 0);
    ASSERT_NE(first.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    const auto builds = map_worker_builds();
    test::TestClient second;
    join(second);
    validate(second, 0);
    ASSERT_NE(second.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    EXPECT_EQ(map_worker_builds(), builds);
    const auto chunks = [](const test::TestClient& client) {
        std::vector<Bytes> out;
        for (const auto& packet : client.packets())
            if (packet.id() == packets::MapSyncChunk::id) out.push_back(packet.body);
        return out;
    };
    EXPECT_EQ(chunks(first), chunks(second));
}

// Joiners that arrive together share the loop's bound on chunk packets handed to ENet: the
// streams take turns across many slices, and each one still arrives whole and equal.
TEST_F(JoinLive, AWaveOfJoinersAllReceiveTheWholeStream) {
    constexpr int WAVE = 8;
    // A LAN's wave: all from one address at once.
    auto config = join_config();
    config.max_joining_per_address = WAVE;
    start(config);
    std::vector<std::unique_ptr<test::TestClient>> clients;
    for (int i = 0; i < WAVE; ++i) {
        clients.push_back(std::make_unique<test::TestClient>());
        join(*clients.back());
    }
    // Every client of the wave is serviced side by side, as real ones are.
    const auto arrived = [](int id) {
        return [id](const test::TestClient& client) {
            return std::any_of(client.packets().begin(), client.packets().end(),
                               [id](const auto& packet) { return packet.id() == id; });
        };
    };
    ASSERT_TRUE(test::wait_until_each(clients, arrived(packets::InitialInfo::id),
                                      std::chrono::seconds(10)));
    for (auto& client : clients) validate(*client, 0);
    const auto chunks = [](const test::TestClient& client) {
        std::vector<Bytes> out;
        for (const auto& packet : client.packets())
            if (packet.id() == packets::MapSyncChunk::id) out.push_back(packet.body);
        return out;
    };
    ASSERT_TRUE(test::wait_until_each(clients, arrived(packets::SkyboxData::id),
                                      test::MAP_TRANSFER_TIMEOUT));
    std::size_t total = 0;
    for (auto& client : clients) {
        EXPECT_EQ(chunks(*client), chunks(*clients.front()));
        total += chunks(*client).size();
    }
    // More packets than one slice of the bound carries.
    EXPECT_GT(total, 40u);
}

TEST_F(JoinLive, FullServerRefusesWithReasonFourBeforeInitialInfo) {
    auto config = join_config();
    config.max_players = 1;
    start(config);
    live->call([&] { live->server().reserved_player_ids.insert(0); });
    test::TestClient client;
    join(client);
    ASSERT_TRUE(client.wait_disconnected());
    EXPECT_EQ(client.disconnect_reason(), static_cast<std::uint32_t>(retail::ERROR_FULL));
    EXPECT_TRUE(ids_of(client.packets()).empty());
}

TEST_F(JoinLive, PasswordWithholdsEverythingUntilAnswered) {
    auto config = join_config();
    config.join_password = "letmein";
    start(config);
    test::TestClient client;
    join(client);
    ASSERT_NE(client.wait_for_packet(packets::PasswordNeeded::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    client.pump(milliseconds(300));
    EXPECT_EQ(ids_of(client.take_packets()), std::vector<int>{packets::PasswordNeeded::id});

    packets::Password answer;
    answer.password = "letmein";
    client.send_packet(answer);
    validate(client, 0);
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    EXPECT_EQ(client.packets().front().id(), packets::InitialInfo::id);
}

TEST_F(JoinLive, FlightTrailerPutsTheProfileBytesBehindInitialInfo) {
    start();
    struct Case {
        Bytes trailer;
        Bytes profile;
    };
    const std::vector<Case> cases = {
        {{'Q', 'K', 'C', 'F', 2}, flight::BALANCED_FLIGHT_V2().encode()},
        {{'Q', 'K', 'C', 'F', 1}, flight::BALANCED_FLIGHT().encode()},
        {{}, {}},
    };
    for (const auto& c : cases) {
        test::TestClient client;
        join(client, c.trailer);
        const auto* info =
            client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT);
        ASSERT_NE(info, nullptr);
        packets::ByteReader reader(std::span<const std::uint8_t>(info->body).subspan(1));
        packets::read_packet<packets::InitialInfo>(reader);
        EXPECT_EQ(reader.read(reader.remaining()), c.profile) << c.trailer.size();
        client.disconnect();
    }
}

TEST_F(JoinLive, NewPlayerConnectionBeforeStateDataIsIgnored) {
    start();
    test::TestClient client;
    join(client);
    ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    // A NewPlayerConnection body: id, then a name and the requested team and class.
    const Bytes early = {15, 'E', 'a', 'g', 'e', 'r', 0, 2, 0, 0};
    client.send_body(early);
    client.pump(milliseconds(50));
    live->call([&] {
        const auto& connection = *live->server().connections.begin();
        EXPECT_FALSE(connection->_joining);
        EXPECT_FALSE(connection->player);
    });
    packets::MapDataValidation validation;
    client.send_body(validation.generate());
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    live->call([&] {
        EXPECT_TRUE(live->server().players.empty());
        const auto& connection = *live->server().connections.begin();
        EXPECT_FALSE(connection->player);
        EXPECT_TRUE(connection->state_sent);
    });
}

TEST_F(JoinLive, AReplacedTransferStopsAtItsNextPauseAndNoStateDataFollows) {
    start_on("noisemap");
    test::TestClient client;
    join(client);
    validate(client, 0);
    ASSERT_NE(client.wait_for_packet(packets::MapSyncStart::id, test::MAP_TRANSFER_TIMEOUT),
              nullptr);
    // Unserviced, the client acknowledges nothing, so the feed waits on its window.
    live->call([&] { ++(*live->server().connections.begin())->_map_sync_generation; });
    ASSERT_TRUE(test::eventually(
        [&] {
            client.pump(milliseconds(5));
            return live->call([&] { return live->server()._connection_tasks.size() == 0; });
        },
        test::MAP_TRANSFER_TIMEOUT));
    client.pump(milliseconds(100));
    const auto ids = ids_of(client.packets());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), packets::MapSyncEnd::id), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), packets::StateData::id), 0);
    live->call([&] { EXPECT_FALSE((*live->server().connections.begin())->map_sent); });
}

TEST_F(JoinLive, ChunksTakenAfterTheWalkerGaveUpBindTheJournalWhereTheyWereTaken) {
    start_on("smallmap");
    // Without the shared stream, which would retry the walker first, the joiner captures its own.
    ASSERT_TRUE(test::eventually(
        [&] { return live->call([&] { return !live->server().map_stream->building(); }); }));
    live->call([&] { live->server().map_stream.reset(); });
    // The map worker stays busy, so the joiner's capture waits for its build; it is freed
    // however the test ends.
    struct Busy {
        std::promise<void> done;
        bool freed = false;
        void free() {
            if (!std::exchange(freed, true)) done.set_value();
        }
        ~Busy() { free(); }
    } worker;
    asio::post(map_worker(), [until = worker.done.get_future().share()] { until.wait(); });
    test::TestClient client;
    join(client);
    validate(client, 0);
    ASSERT_TRUE(test::eventually([&] {
        client.pump(milliseconds(5));
        return live->call([&] { return map_sync_lock_for(*live->server().world_manager)->held(); });
    }));
    // Terrain changes meanwhile: the chunks taken after the build already hold them.
    const std::int64_t sequence = live->call([&] {
        packets::PaintBlockPacket paint;
        paint.x = 200;
        paint.y = 200;
        paint.z = 200;
        for (int i = 0; i < 3; ++i) live->server().broadcast(paint.generate());
        return live->server()._map_mutation_sequence;
    });
    worker.free();
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    live->call([&] {
        EXPECT_EQ((*live->server().connections.begin())->map_mutation_watermark, sequence);
    });
}

// A server of one slot whose one bot a joiner may ask to retire; the bot's leave hook holds the
// retirement until release_bot_leave().
class JoinPastABotLive : public JoinLive {
  protected:
    void SetUp() override {
        test::WatchMode::reset();
        test::register_watch_mode();
        auto config = join_config();
        config.default_mode = "zzwatch";
        config.max_players = 1;
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.population_mode = "admin";
        config.bots.max_bots = 1;
        start(config);
        // The director joins its one bot at start: the server is full.
        ASSERT_EQ(next_id(), -1);
    }
    void TearDown() override {
        live->call([] { test::WatchMode::reset(); });
        JoinLive::TearDown();
    }
    int next_id() {
        return live->call([&] { return live->server().get_next_player_id(); });
    }
    // Waits until a bot's retirement is held while `client` is serviced, then lets `client` go
    // and the retirement end; returns once every connection task ended.
    void leave_while_a_bot_retires(test::TestClient& client) {
        ASSERT_TRUE(test::eventually([&] {
            client.pump(milliseconds(5));
            return live->call([] { return test::WatchMode::held != nullptr; });
        }));
        client.disconnect();
        ASSERT_TRUE(test::eventually(
            [&] { return live->call([&] { return live->server().connections.size() == 0; }); }));
        live->call([] {
            test::WatchMode::hold_leaves = false;
            test::WatchMode::held->cancel();
        });
        ASSERT_TRUE(test::eventually([&] {
            return live->call([&] { return live->server()._connection_tasks.size() == 0; });
        }));
    }
};

TEST_F(JoinPastABotLive, AJoinerThatLeavesDuringItsHandshakeReservesNoId) {
    live->call([] { test::WatchMode::hold_leaves = true; });
    test::TestClient client;
    join(client);
    leave_while_a_bot_retires(client);
    live->call([&] { EXPECT_TRUE(live->server().reserved_player_ids.empty()); });
    EXPECT_EQ(next_id(), 0);
}

TEST_F(JoinPastABotLive, AJoinerThatLeavesDuringItsAdmissionIsNeverBound) {
    test::TestClient client;
    join(client);
    validate(client, 0);
    ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT), nullptr);
    // The handshake took the bot's slot; a new bot takes it back from an unreserved joiner, as
    // after a scene reset.
    live->call([&] {
        auto& server = live->server();
        (*server.connections.begin())->reserved_player_id.reset();
        server.reserved_player_ids.clear();
        test::WatchMode::hold_leaves = true;
    });
    ASSERT_NE(live->await<PlayerPtr>([&] { return live->server().bots->add_bot(); }), nullptr);
    packets::NewPlayerConnection request;
    request.team = 2;
    request.name = "Leaver";
    client.send_packet(request);
    leave_while_a_bot_retires(client);
    live->call([&] { EXPECT_TRUE(live->server().players.empty()); });
    EXPECT_EQ(next_id(), 0);
}

}  // namespace
}  // namespace kelvarn

// WorldUpdate replication as real ENet clients see it after a real join: observer parts every
// second tick without the recipient's own row, the owner row apart with its tool blanked, and a
// crowd of observed players cut into parts that each fit one ENet command.

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/packets/world_update_packets.h"
#include "shared/retail_enums.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const Bytes REPLICATION_TICKET = {0x5a, 0x17, 0x33, 0x08};

class ReplicationMap {
  public:
    ReplicationMap() {
        std::filesystem::create_directories(dir.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.write(dir.path() / "maps" / "replmap.vxl");
    }
    std::string maps() const { return (dir.path() / "maps").string(); }

  private:
    test::TempDir dir;
};

ReplicationMap& replication_map() {
    static ReplicationMap map;
    return map;
}

std::int32_t header_loop(const Bytes& body) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(body[1]) | (static_cast<std::uint32_t>(body[2]) << 8) |
        (static_cast<std::uint32_t>(body[3]) << 16) | (static_cast<std::uint32_t>(body[4]) << 24));
}

int row_count(const Bytes& body) {
    return body[5] | (body[6] << 8);
}

std::vector<int> row_ids(const Bytes& body) {
    std::vector<int> ids;
    for (int i = 0; i < row_count(body); ++i) ids.push_back(body[7 + 56 * i]);
    return ids;
}

bool unsequenced(const test::ServerPacket& packet) {
    return (packet.flags & ENET_PACKET_FLAG_UNSEQUENCED) != 0;
}

// How long a test waits for the WorldUpdates it needs: a slow or busy machine steps the loop,
// and so broadcasts, far less often than a fixed window assumes.
constexpr milliseconds ARRIVAL_TIMEOUT{20000};

class ReplicationLive : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig config;
        config.maps_path = replication_map().maps();
        config.default_map = "replmap";
        live = std::make_unique<test::LiveServer>(std::move(config));
        live->start();
    }
    void TearDown() override {
        if (live) live->stop();
    }

    // Ticket, map validation, NewPlayerConnection: the client's player id once it has its first
    // life.
    int join(test::TestClient& client, const std::string& name) {
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(REPLICATION_TICKET);
        EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        EXPECT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        client.take_packets();
        packets::NewPlayerConnection request;
        request.team = 2;
        request.class_id = retail::CLASS_SOLDIER;
        request.name = name;
        client.send_packet(request);
        const test::ServerPacket* create = nullptr;
        EXPECT_TRUE(client.wait_until([&] {
            for (const auto& packet : client.packets()) {
                if (packet.id() != packets::CreatePlayer::id) continue;
                if (test::decode<packets::CreatePlayer>(packet).name == name) create = &packet;
            }
            return create != nullptr;
        }));
        if (create == nullptr) return -1;
        const int id = test::decode<packets::CreatePlayer>(*create).player_id;
        EXPECT_NE(client.wait_for_packet(packets::Restock::id), nullptr);
        return id;
    }

    // Stands in for the reveal, which is what lets a joiner into the game scene; and gives the
    // player one applied input frame (at the current tick) so that its owner row is due.
    std::int64_t enter_game(int player_id) {
        return live->call([&] {
            KelvarnServer& server = live->server();
            const PlayerPtr player = server.players.get(player_id);
            if (!player || player->connection == nullptr) return std::int64_t{-1};
            player->connection->in_game = true;
            const std::int64_t label = server.loop_count;
            player->record_input_frame(label, IDLE_INPUT_FLAGS, {1.0, 0.0, 0.0}, ActionFlags{},
                                       server.loop_count);
            return label;
        });
    }

    std::unique_ptr<test::LiveServer> live;
};

struct Streams {
    std::vector<test::ServerPacket> observer;
    std::vector<test::ServerPacket> owner;
};

Streams world_updates(const std::vector<test::ServerPacket>& packets) {
    Streams streams;
    for (const auto& packet : packets) {
        if (packet.id() != packets::WorldUpdate::id) continue;
        (unsequenced(packet) ? streams.observer : streams.owner).push_back(packet);
    }
    return streams;
}

TEST_F(ReplicationLive, EachClientObservesTheOtherAndGetsItsOwnRowApart) {
    test::TestClient first;
    test::TestClient second;
    const int first_id = join(first, "Alder");
    const int second_id = join(second, "Birch");
    ASSERT_GE(first_id, 0);
    ASSERT_GE(second_id, 0);
    const std::int64_t first_label = enter_game(first_id);
    const std::int64_t second_label = enter_game(second_id);
    ASSERT_GE(first_label, 0);
    ASSERT_GE(second_label, 0);

    // Both clients are serviced side by side, as real ones are, until `done` holds for both
    // (or the timeout passes), and for at least `rounds` rounds.
    const auto watch = [&](const std::function<bool(const test::TestClient&, int)>& done,
                           int rounds) {
        const auto until = std::chrono::steady_clock::now() + ARRIVAL_TIMEOUT;
        for (int i = 0; i < rounds || !(done(first, second_id) && done(second, first_id)); ++i) {
            if (std::chrono::steady_clock::now() > until) return;
            first.pump(milliseconds(20));
            second.pump(milliseconds(20));
        }
    };
    // Let the holds of the two CreatePlayers lapse or be acknowledged: each client has had an
    // observer part with the other's row.
    watch(
        [](const test::TestClient& client, int other) {
            for (const auto& part : world_updates(client.packets()).observer)
                if (row_ids(part.body) == std::vector<int>{other}) return true;
            return false;
        },
        10);
    first.take_packets();
    second.take_packets();
    // Then watch for a second at least, and until each has enough of both streams.
    watch(
        [](const test::TestClient& client, int) {
            const Streams streams = world_updates(client.packets());
            return streams.observer.size() >= 10 && streams.owner.size() >= 10;
        },
        25);

    struct View {
        test::TestClient* client;
        int own;
        int other;
        std::int64_t label;
    };
    for (const View& v : {View{&first, first_id, second_id, first_label},
                          View{&second, second_id, first_id, second_label}}) {
        SCOPED_TRACE(v.own);
        const Streams streams = world_updates(v.client->packets());
        ASSERT_GE(streams.observer.size(), 10u);
        ASSERT_GE(streams.owner.size(), 10u);

        // Observer parts: every second tick, never the recipient's own row.
        std::set<std::int32_t> observer_loops;
        for (const auto& part : streams.observer) {
            const auto ids = row_ids(part.body);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), v.own), 0);
            EXPECT_EQ(ids, std::vector<int>{v.other});
            EXPECT_EQ(header_loop(part.body) % 2, 0);
            observer_loops.insert(header_loop(part.body));
        }
        int steps_of_two = 0;
        int steps = 0;
        for (auto it = std::next(observer_loops.begin()); it != observer_loops.end(); ++it) {
            const int step = *it - *std::prev(it);
            EXPECT_EQ(step % 2, 0);
            steps_of_two += step == 2;
            ++steps;
        }
        // ENet's throttle may drop an unreliable part when the round trip jitters, which leaves
        // a gap of four; the cadence itself shows in the even steps and in most being two.
        EXPECT_GE(steps_of_two * 2, steps);

        // Owner rows: one row, the player's own, tool byte 255, unreliable but ordered, headed
        // by an observer snapshot's loop and stamped with the applied input label.
        // The observer part of a tick can be throttled away while its owner row arrives, so
        // every owner loop is an observer tick and most were seen as one.
        std::size_t owner_loops_seen = 0;
        for (const auto& owner : streams.owner) {
            EXPECT_EQ(owner.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
            ASSERT_EQ(owner.body.size(), 67u);
            EXPECT_EQ(row_ids(owner.body), std::vector<int>{v.own});
            EXPECT_EQ(owner.body[7 + 48], 255);
            EXPECT_EQ(header_loop(owner.body) % 2, 0) << header_loop(owner.body);
            owner_loops_seen += observer_loops.contains(header_loop(owner.body));
            const auto pong =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(owner.body[7 + 39]) |
                                          (static_cast<std::uint32_t>(owner.body[7 + 40]) << 8) |
                                          (static_cast<std::uint32_t>(owner.body[7 + 41]) << 16) |
                                          (static_cast<std::uint32_t>(owner.body[7 + 42]) << 24));
            EXPECT_EQ(pong, v.label);
        }
        EXPECT_GE(owner_loops_seen * 2, streams.owner.size());
    }
}

TEST_F(ReplicationLive, ThirtyObservedRowsArriveAsTwentyThreeAndSeven) {
    test::TestClient client;
    const int own = join(client, "Cedar");
    ASSERT_GE(own, 0);
    const bool added = live->call([&] {
        KelvarnServer& server = live->server();
        int next = 0;
        for (int added = 0; added < 30; ++next) {
            if (next == own) continue;
            auto bot = std::make_shared<Player>(next, "crowd" + std::to_string(next), retail::TEAM1,
                                                retail::RIFLE_TOOL, nullptr);
            bot->is_bot = true;
            server.players.add(bot);
            const auto spot = server.world_manager->get_spawn_point(retail::TEAM1);
            bot->spawn(spot[0], spot[1], spot[2]);
            ++added;
        }
        return server.players.size() == 31;
    });
    ASSERT_TRUE(added);
    ASSERT_GE(enter_game(own), 0);
    client.pump(milliseconds(100));
    client.take_packets();

    // Watch for 300 ms at least, and until five observer ticks came in two parts.
    std::map<std::int32_t, std::vector<const test::ServerPacket*>> by_loop;
    const auto sort_by_loop = [&] {
        by_loop.clear();
        for (const auto& packet : client.packets()) {
            if (packet.id() == packets::WorldUpdate::id && unsequenced(packet))
                by_loop[header_loop(packet.body)].push_back(&packet);
        }
        return std::count_if(by_loop.begin(), by_loop.end(),
                             [](const auto& loop) { return loop.second.size() == 2; }) >= 5;
    };
    client.pump(milliseconds(300));
    client.wait_until(sort_by_loop, ARRIVAL_TIMEOUT);
    sort_by_loop();
    ASSERT_GE(by_loop.size(), 5u);
    int complete = 0;
    for (const auto& [loop, parts] : by_loop) {
        if (parts.size() != 2) continue;
        ++complete;
        const Bytes& a = row_count(parts[0]->body) == 23 ? parts[0]->body : parts[1]->body;
        const Bytes& b = row_count(parts[0]->body) == 23 ? parts[1]->body : parts[0]->body;
        EXPECT_EQ(row_count(a), 23);
        EXPECT_EQ(row_count(b), 7);
        EXPECT_EQ(a.size(), 7u + 23 * 56 + 4);
        EXPECT_EQ(b.size(), 7u + 7 * 56 + 4);
        EXPECT_EQ(Bytes(a.end() - 4, a.end()), Bytes(4, 0));
        EXPECT_EQ(Bytes(b.end() - 4, b.end()), Bytes(4, 0));
        std::vector<int> ids = row_ids(a);
        const auto more = row_ids(b);
        ids.insert(ids.end(), more.begin(), more.end());
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 30u);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), own), 0);
    }
    EXPECT_GE(complete, 5);
    // No loop ever came in another cut.
    for (const auto& [loop, parts] : by_loop) EXPECT_LE(parts.size(), 2u) << loop;
}

}  // namespace
}  // namespace kelvarn

#pragma once

// A live server on loopback and real clients that join it the way the retail client does
// (ticket, map validation, NewPlayerConnection), for tests of who receives which presentation
// packet. A joined client is marked in the game scene directly where a test needs it, as the
// world reveal would. Roster players without a connection stand in for players a client may or
// may not have been told about; a test writes the client's known-player ledger itself.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/roster_catch_up.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

class PresentationMap {
  public:
    PresentationMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF336699u);
        writer.write(dir_.path() / "maps" / "presentation.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

inline PresentationMap& presentation_map() {
    static PresentationMap map;
    return map;
}

class JoinedPresentationClients : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig config;
        config.maps_path = presentation_map().maps();
        config.default_map = "presentation";
        config.auto_balance = false;
        live = std::make_unique<LiveServer>(std::move(config));
        live->start();
    }
    void TearDown() override {
        if (live) live->stop();
    }

    // Joins `client` as `name` on wire team 2; its player id. With `in_game` the connection is
    // then marked in the game scene.
    int join(TestClient& client, const std::string& name, bool in_game = true) {
        using std::chrono::milliseconds;
        const std::vector<std::uint8_t> ticket = {0x35, 0x17, 0x52};
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(ticket);
        EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        EXPECT_NE(client.wait_for_packet(packets::SkyboxData::id, milliseconds(5000)), nullptr);
        packets::NewPlayerConnection request;
        request.team = 2;
        request.class_id = retail::CLASS_SOLDIER;
        request.name = name;
        client.send_packet(request);
        int id = -1;
        const bool admitted = client.wait_until([&] {
            for (const auto& packet : client.packets()) {
                if (packet.id() == packets::CreatePlayer::id) {
                    const auto create = decode<packets::CreatePlayer>(packet);
                    if (create.name == name) id = create.player_id;
                }
                if (id >= 0 && packet.id() == packets::Restock::id) return true;
            }
            return false;
        });
        EXPECT_TRUE(admitted) << name;
        if (in_game) {
            live->call([&] {
                if (auto connection = connection_of(id)) connection->in_game = true;
            });
        }
        return id;
    }

    // The connection bound to player `id` (loop thread only).
    std::shared_ptr<Connection> connection_of(int id) {
        for (const auto& connection : live->server().connections) {
            if (connection->player && connection->player->id == id) return connection;
        }
        return nullptr;
    }

    // A roster player without a connection under `id` (loop thread only).
    PlayerPtr add_roster_player(int id, int team = retail::TEAM1) {
        auto player = std::make_shared<Player>(id, "bot" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, nullptr);
        player->is_bot = true;
        live->server().players.add(player);
        return player;
    }

    // Sets the known-player ledger of client `client_id` to exactly `players` (loop thread only).
    void set_known(int client_id, const std::vector<PlayerPtr>& players) {
        auto connection = connection_of(client_id);
        ASSERT_NE(connection, nullptr);
        connection->known_player_lives.clear();
        for (const auto& player : players) {
            connection->known_player_lives[player->id] = player_life_token(*player);
        }
    }

    // Everything the client received up to a marker sent to its connection after whatever the
    // test did before; reliable delivery is ordered, so nothing sent earlier is still on its
    // way. The list starts empty again.
    std::vector<ServerPacket> received(TestClient& client, int client_id) {
        live->call([&] {
            if (auto connection = connection_of(client_id))
                connection->send(packets::MapEnded{}.generate());
        });
        std::vector<ServerPacket> got;
        const bool marked = client.wait_until([&] {
            for (const auto& packet : client.packets())
                if (packet.id() == packets::MapEnded::id) return true;
            return false;
        });
        EXPECT_TRUE(marked) << "marker for client " << client_id;
        for (auto& packet : client.take_packets()) {
            if (packet.id() == packets::MapEnded::id) break;
            got.push_back(std::move(packet));
        }
        return got;
    }

  public:
    // The packets of type `Packet` among `packets`, decoded, in order.
    template <class Packet>
    static std::vector<Packet> only(const std::vector<ServerPacket>& packets) {
        std::vector<Packet> found;
        for (const auto& packet : packets) {
            if (packet.id() == Packet::id) found.push_back(decode<Packet>(packet));
        }
        return found;
    }

  protected:
    std::unique_ptr<LiveServer> live;
};

}  // namespace kelvarn::test

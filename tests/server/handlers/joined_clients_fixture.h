#pragma once

// A live server on loopback with the movement, equipment and team handlers installed, and real
// clients that join it as the retail client does: ticket, map validation, NewPlayerConnection.
// The game-scene reveal is not part of the join yet, so a test marks a joined client in the
// game itself where a step needs it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/state_packets.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

class JoinedClientsMap {
  public:
    JoinedClientsMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.write(dir_.path() / "maps" / "teams.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

inline JoinedClientsMap& joined_clients_map() {
    static JoinedClientsMap map;
    return map;
}

class JoinedClients : public ::testing::Test {
  protected:
    void TearDown() override {
        if (live) live->stop();
    }

    void start(const std::function<void(ServerConfig&)>& adjust = {}) {
        ServerConfig config;
        config.maps_path = joined_clients_map().maps();
        config.default_map = "teams";
        config.auto_balance = false;
        if (adjust) adjust(config);
        live = std::make_unique<LiveServer>(std::move(config));
        live->start();
        live->call([] {
            find_handler(0);
            register_movement_handlers();
            register_equipment_handlers();
            register_team_handlers();
        });
    }

    // Joins `client` as `name` on wire team `team`; its player id. With `in_game` the
    // connection is then marked in the game, as the reveal would.
    int join(TestClient& client, const std::string& name, int team = 2, bool in_game = true) {
        using std::chrono::milliseconds;
        const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
        EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        client.send_ticket(ticket);
        EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        EXPECT_NE(client.wait_for_packet(packets::SkyboxData::id, milliseconds(5000)), nullptr);
        packets::NewPlayerConnection request;
        request.team = team;
        request.name = name;
        client.send_packet(request);
        int id = -1;
        // A spectator's admission ends with its own SetColor, a player's with its restock.
        const int last = team == 0 ? packets::SetColor::id : packets::Restock::id;
        const bool admitted = client.wait_until([&] {
            for (const auto& packet : client.packets()) {
                if (packet.id() == packets::CreatePlayer::id) {
                    const auto create = decode<packets::CreatePlayer>(packet);
                    if (create.name == name) id = create.player_id;
                }
                if (id >= 0 && packet.id() == last) return true;
            }
            return false;
        });
        EXPECT_TRUE(admitted) << name;
        if (in_game) {
            live->call([&] {
                if (auto connection = connection_of(id)) connection->in_game = true;
            });
        }
        client.take_packets();
        return id;
    }

    // The connection bound to player `id` (loop thread only).
    std::shared_ptr<Connection> connection_of(int id) {
        for (const auto& connection : live->server().connections) {
            if (connection->player && connection->player->id == id) return connection;
        }
        return nullptr;
    }

    // The player `id` (loop thread only).
    PlayerPtr player(int id) { return live->server().players.get(id); }

    template <typename F>
    auto with_player(int id, F f) {
        return live->call([&] { return f(player(id)); });
    }

    std::uint64_t checks(const std::string& kind) {
        return live->call([&]() -> std::uint64_t {
            const auto& counts = live->server().metrics->client_check_failures;
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        });
    }

    // Sends what `send` queues on `client` while the server's loop stands still, so that the
    // server receives all of it at once and handles it in one packet drain.
    void in_one_drain(TestClient& client, const std::function<void()>& send) {
        std::thread hold([this] {
            live->call([] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send();
        client.pump(std::chrono::milliseconds(200));
        hold.join();
    }

    // The packets with `id` among those `client` collected.
    template <class Packet>
    static std::vector<Packet> collected(const TestClient& client) {
        std::vector<Packet> found;
        for (const auto& packet : client.packets()) {
            if (packet.id() == Packet::id) found.push_back(decode<Packet>(packet));
        }
        return found;
    }

    std::unique_ptr<LiveServer> live;
};

}  // namespace kelvarn::test

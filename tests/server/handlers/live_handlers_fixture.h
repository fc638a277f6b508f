#pragma once

// A live server on loopback with the action handlers (shots, blocks, deployables, chat and
// ballots) installed, and real clients that join it the way the retail client does: ticket, map
// validation, NewPlayerConnection. The game-scene reveal is not part of the join yet, so a
// joined client is marked in game directly, as the reveal would.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

// Every column solid from the same height down (top z 200 as written to the file).
class HandlersMap {
  public:
    static constexpr int GROUND_Z = 200;
    HandlersMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND_Z; }, 0xFF446688u);
        writer.write(dir_.path() / "maps" / "handlers.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

inline HandlersMap& handlers_map() {
    static HandlersMap map;
    return map;
}

class LiveHandlers : public ::testing::Test {
  protected:
    void TearDown() override {
        if (live) live->stop();
    }

    void start(const std::function<void(ServerConfig&)>& adjust = {}) {
        ServerConfig config;
        config.maps_path = handlers_map().maps();
        config.default_map = "handlers";
        config.auto_balance = false;
        if (adjust) adjust(config);
        live = std::make_unique<LiveServer>(std::move(config));
        live->start();
        live->call([] {
            find_handler(0);
            register_combat_handlers();
            register_block_handlers();
            register_deployable_handlers();
            register_social_handlers();
        });
    }

    // Joins `client` as `name` on wire team `team` and marks it in the game; its player id.
    int join(TestClient& client, const std::string& name, int team = 2) {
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
        const bool admitted = client.wait_until([&] {
            for (const auto& packet : client.packets()) {
                if (packet.id() == packets::CreatePlayer::id) {
                    const auto create = decode<packets::CreatePlayer>(packet);
                    if (create.name == name) id = create.player_id;
                }
                if (id >= 0 && packet.id() == packets::Restock::id &&
                    decode<packets::Restock>(packet).player_id == id) {
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(admitted) << name;
        live->call([&] {
            if (auto connection = connection_of(id)) connection->in_game = true;
        });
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

    // Runs `f` with the player `id` on the loop thread.
    void with_player(int id, const std::function<void(Player&)>& f) {
        live->call([&] {
            const PlayerPtr player = live->server().players.get(id);
            ASSERT_NE(player, nullptr);
            f(*player);
        });
    }

    std::uint64_t checks(const std::string& kind) {
        return live->call([&]() -> std::uint64_t {
            const auto& counts = live->server().metrics->client_check_failures;
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        });
    }

    static void say(TestClient& client, int self, const std::string& text,
                    int chat_type = packets::CHAT_ALL) {
        packets::ChatMessage line;
        line.player_id = self;
        line.chat_type = chat_type;
        line.value = text;
        client.send_packet(line);
    }

    // Every chat line `client` received from player `sender` so far.
    static std::vector<packets::ChatMessage> lines_from(const TestClient& client, int sender) {
        std::vector<packets::ChatMessage> lines;
        for (const auto& packet : client.packets()) {
            if (packet.id() != packets::ChatMessage::id) continue;
            auto line = decode<packets::ChatMessage>(packet);
            if (line.player_id == sender) lines.push_back(std::move(line));
        }
        return lines;
    }

    // Waits until `client` received `text` from `sender`.
    static bool heard(TestClient& client, int sender, const std::string& text) {
        return client.wait_until([&] {
            for (const auto& line : lines_from(client, sender))
                if (line.value == text) return true;
            return false;
        });
    }

    std::unique_ptr<LiveServer> live;
};

}  // namespace kelvarn::test

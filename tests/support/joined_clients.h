#pragma once

// A live server on loopback and real clients that join it as the retail client does: ticket,
// map validation, NewPlayerConnection. The map is solid from GROUND_Z down everywhere but column
// (0, 0). A test installs the packet handler modules it exercises, and marks a joined client in
// the game scene itself where a step needs it (as the world reveal would), so it controls what
// each client is sent. Roster players without a connection stand in for players a client may or
// may not have been told about; a test writes the client's known-player ledger itself.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/roster_catch_up.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/player_packets.h"
#include "shared/packets/presentation_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/state_packets.h"
#include "shared/retail_enums.h"
#include "support/child_process.h"
#include "support/live_server.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

class JoinedClientsMap {
  public:
    static constexpr int GROUND_Z = 200;
    static constexpr const char* NAME = "joined";

    JoinedClientsMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND_Z; }, 0xFF446688u);
        // One column left to the water keeps the loader from shifting the ground down to it.
        writer.remove(0, 0, GROUND_Z);
        writer.write(dir_.path() / "maps" / (std::string(NAME) + ".vxl"));
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

// The ground of the joined clients' map, and the eye of a body standing on it.
inline constexpr int JOINED_GROUND_Z = JoinedClientsMap::GROUND_Z;
inline constexpr double JOINED_EYE_Z = JOINED_GROUND_Z - 2.25;

inline JoinedClientsMap& joined_clients_map() {
    static JoinedClientsMap map;
    return map;
}

class JoinedClientsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (live) live->stop();
    }

    // Starts the server on the shared map; `adjust` edits the configuration first and
    // `install` runs on the loop thread once it runs (the handler modules to register).
    void start(const std::function<void(ServerConfig&)>& adjust = {},
               const std::function<void()>& install = {}) {
        ServerConfig config;
        config.maps_path = joined_clients_map().maps();
        config.default_map = JoinedClientsMap::NAME;
        config.auto_balance = false;
        if (adjust) adjust(config);
        live = std::make_unique<LiveServer>(std::move(config));
        live->start();
        live->call([&] {
            find_handler(0);
            if (install) install();
        });
    }

    // Joins `client` as `name` on wire team `team`; its player id. With `in_game` the
    // connection is then marked in the game scene. `shown` is the name the server gives the
    // player when that is not `name` (a join code's account nickname).
    int join(TestClient& client, const std::string& name, int team = 2, bool in_game = true,
             const std::string& shown = {}) {
        using std::chrono::milliseconds;
        const std::vector<std::uint8_t> ticket = {0x21, 0x42, 0x63};
        // A client connected (or connecting) already goes on from there.
        if (!client.connected() && !client.enet_peer())
            EXPECT_TRUE(client.connect(static_cast<std::uint16_t>(live->port())));
        EXPECT_TRUE(client.connected() || client.wait_until([&] { return client.connected(); }))
            << name;
        client.send_ticket(ticket);
        EXPECT_NE(client.wait_for_packet(packets::InitialInfo::id), nullptr);
        client.send_packet(packets::MapDataValidation{});
        EXPECT_NE(client.wait_for_packet(packets::SkyboxData::id, test::MAP_TRANSFER_TIMEOUT),
                  nullptr);
        packets::NewPlayerConnection request;
        request.team = team;
        request.name = name;
        client.send_packet(request);
        int id = -1;
        // A spectator's admission ends with its own SetColor, a player's with its restock.
        const bool admitted = client.wait_until([&] {
            for (const auto& packet : client.packets()) {
                if (packet.id() == packets::CreatePlayer::id) {
                    const auto create = decode<packets::CreatePlayer>(packet);
                    if (create.name == (shown.empty() ? name : shown)) id = create.player_id;
                }
                if (id < 0) continue;
                if (team == 0 && packet.id() == packets::SetColor::id) return true;
                if (team != 0 && packet.id() == packets::Restock::id &&
                    decode<packets::Restock>(packet).player_id == id) {
                    return true;
                }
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

    // Takes `clients` through the scene reload a map change started, side by side as real
    // clients reload: each answers its InitialInfo with its map check as soon as it has it, and
    // each gets its scene's last packet (SkyboxData). A client awaited alone while the others
    // wait unserviced leaves them unacknowledging, and the server's ENet drops each such peer
    // once its packets go unanswered for 5 seconds: one map after another on a loaded machine
    // takes longer than that, the clients' and not the server's doing. `beside` are serviced
    // meanwhile and answer nothing.
    static bool answer_reloads(const std::vector<TestClient*>& clients,
                               const std::vector<TestClient*>& beside = {},
                               std::chrono::milliseconds timeout = test::MAP_TRANSFER_TIMEOUT) {
        const auto has = [](const TestClient& client, int id) {
            return std::any_of(client.packets().begin(), client.packets().end(),
                               [id](const ServerPacket& packet) { return packet.id() == id; });
        };
        std::vector<bool> answered(clients.size(), false);
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        while (true) {
            bool all = true;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                TestClient& client = *clients[i];
                if (!answered[i] && has(client, packets::InitialInfo::id)) {
                    client.send_packet(packets::MapDataValidation{});
                    answered[i] = true;
                }
                all = all && answered[i] && has(client, packets::SkyboxData::id);
            }
            if (all) return true;
            if (std::chrono::steady_clock::now() >= give_up) return false;
            for (TestClient* client : clients) client->pump(std::chrono::milliseconds(1));
            for (TestClient* client : beside) client->pump(std::chrono::milliseconds(1));
        }
    }

    // Waits until `check` holds on the loop thread, servicing the clients in `serviced`
    // meanwhile so that none of them times out on a long wait.
    bool soon(const std::function<bool()>& check,
              std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        return eventually(
            [&] {
                for (TestClient* client : serviced) client->pump(std::chrono::milliseconds(5));
                return live->call(check);
            },
            limit);
    }
    std::vector<TestClient*> serviced;

    // The connection bound to player `id` (loop thread only).
    std::shared_ptr<Connection> connection_of(int id) {
        for (const auto& connection : live->server().connections) {
            if (connection->player && connection->player->id == id) return connection;
        }
        return nullptr;
    }

    // The player `id` (loop thread only).
    PlayerPtr player(int id) { return live->server().players.get(id); }

    // Runs `f` with the player `id` on the loop thread and returns what it returns. A missing
    // player fails the test and gives a value-initialised result.
    template <class F>
    auto with_player(int id, F f) -> std::invoke_result_t<F&, Player&> {
        using Result = std::invoke_result_t<F&, Player&>;
        return live->call([&]() -> Result {
            const PlayerPtr found = player(id);
            if (!found) {
                ADD_FAILURE() << "no player " << id;
                if constexpr (std::is_void_v<Result>)
                    return;
                else
                    return Result{};
            }
            return f(*found);
        });
    }

    // A roster player without a connection under `id` (loop thread only).
    PlayerPtr add_roster_player(int id, int team = retail::TEAM1) {
        auto added = std::make_shared<Player>(id, "bot" + std::to_string(id), team,
                                              retail::RIFLE_TOOL, nullptr);
        added->is_bot = true;
        live->server().players.add(added);
        return added;
    }

    // Sets the known-player ledger of client `client_id` to exactly `players` (loop thread only).
    void set_known(int client_id, const std::vector<PlayerPtr>& players) {
        auto connection = connection_of(client_id);
        ASSERT_NE(connection, nullptr);
        connection->known_player_lives.clear();
        for (const auto& known : players) {
            connection->known_player_lives[known->id] = player_life_token(*known);
        }
    }

    // Everything `client` received up to a marker sent to its connection after whatever the
    // test did before; reliable delivery is ordered, so nothing sent earlier is still on its
    // way. The client's list starts empty again.
    std::vector<ServerPacket> received(TestClient& client, int client_id) {
        live->call([&] {
            if (auto connection = connection_of(client_id))
                connection->send(packets::MapEnded{}.generate());
        });
        const bool marked = client.wait_until([&] {
            for (const auto& packet : client.packets())
                if (packet.id() == packets::MapEnded::id) return true;
            return false;
        });
        EXPECT_TRUE(marked) << "marker for client " << client_id;
        std::vector<ServerPacket> got;
        for (auto& packet : client.take_packets()) {
            if (packet.id() == packets::MapEnded::id) break;
            got.push_back(std::move(packet));
        }
        return got;
    }

    // Failed client checks of `kind` so far.
    std::uint64_t checks(const std::string& kind) {
        return live->call([&]() -> std::uint64_t {
            const auto& counts = live->server().metrics->client_check_failures;
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        });
    }

    // Sends what `send` queues on `client` while the server's loop stands still, and has the
    // server take every datagram of it from its socket before the loop goes on: the next step's
    // packet drain handles all of it at once, whatever the machine's pace. `hold` runs on the
    // loop thread first.
    void in_one_drain(TestClient& client, const std::function<void()>& send,
                      const std::function<void()>& hold = {}) {
        std::atomic<bool> held{false};
        std::atomic<bool> sent{false};
        std::atomic<std::uint32_t> datagrams{0};
        std::thread holder([&] {
            live->call([&] {
                if (hold) hold();
                KelvarnServer& server = live->server();
                const std::uint32_t before = server.host->totalReceivedPackets;
                held = true;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                const auto waiting = [&] { return std::chrono::steady_clock::now() < until; };
                while (!sent && waiting())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A loopback datagram reaches the socket within its send, or a moment later when
                // the kernel defers it: read until ENet counted all, then every event taken.
                while (server.host->totalReceivedPackets - before < datagrams && waiting()) {
                    server._net_update();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                while (!enet_list_empty(&server.host->dispatchQueue) && waiting())
                    server._net_update();
            });
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::uint32_t before = client.enet_peer()->host->totalSentPackets;
        send();
        client.flush();
        datagrams = client.enet_peer()->host->totalSentPackets - before;
        sent = true;
        holder.join();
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

  public:
    // The packets of type `Packet` among `packets`, decoded, in order.
    template <class Packet>
    static std::vector<Packet> collected(const std::vector<ServerPacket>& packets) {
        std::vector<Packet> found;
        for (const auto& packet : packets) {
            if (packet.id() == Packet::id) found.push_back(decode<Packet>(packet));
        }
        return found;
    }

    // The packets of type `Packet` among those `client` collected so far.
    template <class Packet>
    static std::vector<Packet> collected(const TestClient& client) {
        return collected<Packet>(client.packets());
    }

  protected:
    std::unique_ptr<LiveServer> live;
};

}  // namespace kelvarn::test

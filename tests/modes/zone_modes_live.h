#pragma once

// What the live tests of the zone modes share: a flat map whose sidecar authors two multi-hill
// hills and five territories along the x axis and a spawn area for each team away from them, and a
// fixture that joins real clients on loopback, settles them in the game scene, moves their players
// and waits for what they get.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "modes/objective_zone.h"
#include "server/host/match_transition.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/server_packets.h"
#include "shared/packets/zone_packets.h"
#include "support/child_process.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::test {

class ZoneModesMap {
  public:
    static constexpr int GROUND_Z = 200;
    static constexpr const char* NAME = "zonemap";

    ZoneModesMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return GROUND_Z; }, 0xFF446688u);
        writer.remove(0, 0, GROUND_Z);
        writer.write(maps / (std::string(NAME) + ".vxl"));
        const std::vector<int> size{10, 10, 8};
        // Each team spawns far from every hill and territory, so no joiner stands on one before
        // a test places it.
        nlohmann::json sidecar{
            {"team_one_spawn_area", {{{256, 100, GROUND_Z - 2}, size}}},
            {"team_two_spawn_area", {{{256, 412, GROUND_Z - 2}, size}}},
            {"mh_base_points", {{150, 256, GROUND_Z - 2}, {350, 256, GROUND_Z - 2}}},
            {"mh_base_w_h_d", {size, size}},
            {"tc_base_points",
             {{100, 256, GROUND_Z - 2},
              {180, 256, GROUND_Z - 2},
              {256, 256, GROUND_Z - 2},
              {330, 256, GROUND_Z - 2},
              {410, 256, GROUND_Z - 2}}},
            {"tc_base_w_h_d", {size, size, size, size, size}}};
        std::ofstream(maps / (std::string(NAME) + ".json")) << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    TempDir dir_;
};

inline ZoneModesMap& zone_modes_map() {
    static ZoneModesMap map;
    return map;
}

class ZoneModesLive : public JoinedClientsTest {
  protected:
    static constexpr std::chrono::milliseconds PATIENCE{20000};

    void start_mode(const std::string& code, const std::function<void(ServerConfig&)>& more = {}) {
        start([&](ServerConfig& config) {
            config.maps_path = zone_modes_map().maps();
            config.default_map = ZoneModesMap::NAME;
            config.default_mode = code;
            if (more) more(config);
        });
    }

    // Joins through the whole road and lets the first ClientData settle the client, which runs
    // the reveal; what the reveal sent.
    std::vector<ServerPacket> join_and_reveal(TestClient& client, const std::string& name, int& id,
                                              int team) {
        id = join(client, name, team, false);
        packets::ClientData frame;
        frame.loop_count = 1;
        client.send_packet(frame);
        EXPECT_TRUE(client.wait_until(
            [&] {
                return live->call([&] {
                    const auto connection = connection_of(id);
                    return connection && connection->in_game;
                });
            },
            PATIENCE));
        return received(client, id);
    }

    void place(int id, const ZonePoint& at) {
        with_player(id, [&](Player& player) { player.set_position(at[0], at[1], at[2]); });
    }

    // Services `client` until one of its collected packets satisfies `match`.
    template <class Packet, class Match>
    bool got(TestClient& client, Match match) {
        return client.wait_until(
            [&] {
                for (const auto& packet : collected<Packet>(client))
                    if (match(packet)) return true;
                return false;
            },
            PATIENCE);
    }

    static bool has_message(const std::vector<ServerPacket>& packets, const std::string& id,
                            const std::vector<std::string>& parameters = {}) {
        for (const auto& message : collected<packets::LocalisedMessage>(packets))
            if (message.string_id == id && (parameters.empty() || message.parameters == parameters))
                return true;
        return false;
    }

    // Changes the mode through the match transition and follows the client through the
    // reload; whether the client stayed connected and the mode took over.
    void change_mode_keeping(TestClient& client, const std::string& code) {
        client.take_packets();
        bool done = false;
        live->call([&] {
            asio::co_spawn(live->server().executor,
                           live->server().match_transition->change_mode(code),
                           [&done](std::exception_ptr, TransitionResult) { done = true; });
        });
        ASSERT_NE(client.wait_for_packet(packets::InitialInfo::id, MAP_TRANSFER_TIMEOUT), nullptr)
            << code;
        client.send_packet(packets::MapDataValidation{});
        ASSERT_NE(client.wait_for_packet(packets::SkyboxData::id, MAP_TRANSFER_TIMEOUT), nullptr)
            << code;
        ASSERT_TRUE(soon([&] { return done; })) << code;
        EXPECT_TRUE(client.connected()) << code;
        EXPECT_EQ(live->call([&] { return live->server().mode->mode_code; }), code);
    }
};

}  // namespace kelvarn::test

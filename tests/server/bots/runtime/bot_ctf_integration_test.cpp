// Six bots play capture the flag on a small flat map whose bases lie 120 blocks apart, in a
// live server on loopback: attackers fetch the enemy intel through the fight and bring it home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

class NearBasesMap {
  public:
    NearBasesMap() {
        const auto maps = dir_.path() / "maps";
        std::filesystem::create_directories(maps);
        test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return 200; }, 0xFF446688u);
        writer.remove(0, 0, 200);  // one water column keeps the ground where it is
        writer.write(maps / "nearbases.vxl");
        nlohmann::json sidecar{{"ctf_base_points", {{196, 256, 198}, {316, 256, 198}}},
                               {"ctf_base_w_h_d", {{10, 10, 8}, {10, 10, 8}}}};
        std::ofstream(maps / "nearbases.json") << sidecar.dump();
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

class BotCaptureTheFlag : public test::JoinedClientsTest {};

TEST_F(BotCaptureTheFlag, BotsCaptureTheEnemyIntel) {
    static NearBasesMap map;
    start([](ServerConfig& config) {
        config.maps_path = map.maps();
        config.default_map = "nearbases";
        config.default_mode = "ctf";
        config.max_players = 12;
        config.respawn_time = 2.0;
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 6;
        config.bots.seed = 39;
        config.bots.perception_hz = 10.0;
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    // At most 60 seconds of game, with a generous wall clock for slow builds.
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    int captures = 0;
    std::int64_t loops = 0;
    while (std::chrono::steady_clock::now() < deadline && loops < 60 * 60 && captures == 0) {
        std::this_thread::sleep_for(100ms);
        live->call([&] {
            KelvarnServer& server = live->server();
            loops = server.loop_count - first_loop;
            int total = 0;
            for (const PlayerPtr& bot : server.bots->bots) total += bot->captures;
            captures = total;
        });
    }
    EXPECT_GT(captures, 0) << "after " << loops << " loops";
}

}  // namespace
}  // namespace kelvarn::bots

// Bots-only matches on small fixture maps in a live server with the legacy worker selected:
// team deathmatch produces kills, and a bot dropped into a pit works the recovery ladder.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "server/bots/legacy/legacy_thread_supervisor.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy {
namespace {

using namespace std::chrono_literals;

constexpr int PIT_X = 256;
constexpr int PIT_Y = 150;
constexpr int PIT_SUPPORT = 203;

// Flat ground with a few low walls in the middle and one pit three cells deep.
class LegacyArena {
  public:
    LegacyArena() {
        std::filesystem::create_directories(dir_.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap(
            [](int x, int y) {
                if (x == PIT_X && y == PIT_Y) return PIT_SUPPORT;
                const bool wall = (x % 40 == 0 && y % 16 < 6) || (y % 40 == 20 && x % 16 < 6);
                return wall && x > 200 && x < 312 && y > 200 && y < 312 ? 197 : 200;
            },
            0xFF557744u);
        writer.remove(0, 0, 200);
        writer.write(dir_.path() / "maps" / "legacy_arena.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

LegacyArena& arena() {
    static LegacyArena map;
    return map;
}

class LegacyBotMatch : public test::JoinedClientsTest {
  protected:
    void start_match(int bots, std::int64_t seed) {
        start([&](ServerConfig& config) {
            config.maps_path = arena().maps();
            config.default_map = "legacy_arena";
            config.default_mode = "tdm";
            config.max_players = 16;
            config.respawn_time = 2.0;
            config.bots.configured = true;
            config.bots.enabled = true;
            config.bots.population_mode = "fixed";
            config.bots.max_bots = bots;
            config.bots.seed = seed;
            config.bots.worker_kind = "legacy";
            config.bots.debug_visualization = true;
        });
        ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));
        ASSERT_TRUE(live->call([&] {
            return dynamic_cast<const LegacyThreadSupervisor*>(
                       live->server().bots->supervisor.get()) != nullptr;
        }));
    }
};

TEST_F(LegacyBotMatch, TeamDeathmatchProducesKills) {
    start_match(8, 46);
    // A death on flat ground without hazards is a kill; the teams' tallies must move too.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    std::set<int> dead;
    std::int64_t tallies = 0;
    while (std::chrono::steady_clock::now() < deadline && (dead.empty() || tallies == 0)) {
        std::this_thread::sleep_for(100ms);
        live->call([&] {
            KelvarnServer& server = live->server();
            for (const PlayerPtr& bot : server.bots->bots)
                if (!bot->alive && bot->health <= 0 && bot->death_time > 0.0) dead.insert(bot->id);
            tallies = server.teams.at(2).score + server.teams.at(3).score +
                      server.teams.at(2).kills + server.teams.at(3).kills;
        });
    }
    EXPECT_FALSE(dead.empty());
    EXPECT_GT(tallies, 0);
    const WorkerStatus status = live->call([&] { return live->server().bots->status(); });
    EXPECT_TRUE(status.running);
    EXPECT_GT(status.last_heartbeat_batch_id, 0);
}

TEST_F(LegacyBotMatch, ABotInAPitClimbsTheRecoveryLadder) {
    start_match(2, 7);
    // Wait for a spawned bot, then drop it into the pit, three cells below the ground.
    int bot_id = -1;
    const auto spawned_by = std::chrono::steady_clock::now() + 60s;
    while (bot_id < 0 && std::chrono::steady_clock::now() < spawned_by) {
        std::this_thread::sleep_for(200ms);
        bot_id = live->call([&] {
            for (const PlayerPtr& bot : live->server().bots->bots)
                if (bot->alive) {
                    bot->set_position(PIT_X + 0.5, PIT_Y + 0.5, PIT_SUPPORT - 2.25);
                    return bot->id;
                }
            return -1;
        });
    }
    ASSERT_GE(bot_id, 0);
    // The stalled bot launches a jump and, airborne, asks for a block under itself.
    std::set<std::string> roles;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!(roles.count("hole_jump_build_launch") && roles.count("hole_jump_build_place")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        for (const DebugRow& row :
             live->call([&] { return live->server().bots->debug_snapshot(); }))
            if (row.id == bot_id && !row.role.empty()) roles.insert(row.role);
    }
    std::string seen;
    for (const auto& role : roles) seen += role + " ";
    EXPECT_TRUE(roles.count("hole_jump_build_launch")) << "roles seen: " << seen;
    EXPECT_TRUE(roles.count("hole_jump_build_place")) << "roles seen: " << seen;
}

}  // namespace
}  // namespace kelvarn::bots::legacy

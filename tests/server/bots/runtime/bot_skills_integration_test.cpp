// A live bot with the real worker brain, dropped into a six-deep pit below its goal on a plateau,
// builds its own way up with its blocks, and the server's terrain differs from the map only by
// the blocks it paid for.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "bot_match.h"
#include "server/bots/navigation/skill_geometry.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

constexpr int PLATEAU = 194;
constexpr int PIT_FLOOR = 200;  // six levels below the plateau
constexpr int BLOCK_TOOL_ID = 5;
constexpr int RIFLE_TOOL_ID = 6;

class PlateauMap {
  public:
    PlateauMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        kelvarn::test::VxlWriter writer(512, 240);
        writer.heightmap([](int, int) { return PLATEAU; }, 0xFF557744u);
        writer.remove(0, 0, PLATEAU);  // keeps the loader from shifting the ground down
        writer.write(dir_.path() / "maps" / "plateau.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    kelvarn::test::TempDir dir_;
};

class BotSkills : public kelvarn::test::JoinedClientsTest {};

TEST_F(BotSkills, ABotInAPitBelowItsGoalBuildsItsWayOutWithItsOwnBlocks) {
    static PlateauMap map;
    start([](ServerConfig& config) {
        config.maps_path = map.maps();
        config.default_map = "plateau";
        config.default_mode = "tdm";
        config.max_players = 4;
        config.fall_damage = false;
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 1;
        config.bots.seed = 37;
        config.bots.perception_hz = 10.0;
        config.bots.debug_visualization = true;
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    // The bot's goal, once its brain has chosen one.
    PlayerPtr bot;
    std::optional<Vector3> goal;
    test::play_until(*live, 60.0, [&](KelvarnServer& server) {
        if (server.bots->bots.empty()) return false;
        bot = server.bots->bots.front();
        for (const DebugRow& row : server.bots->debug_snapshot())
            if (row.id == bot->id && row.goal && bot->alive) goal = row.goal;
        return goal.has_value();
    });
    ASSERT_TRUE(goal) << "the bot never chose a goal in 60 s of game";

    // A 2 x 2 pit ten cells beyond the goal, seen from the map's centre where the anchors lie.
    const double dx = goal->x - 256.0, dy = goal->y - 256.0;
    const double length = std::max(1.0, std::hypot(dx, dy));
    const int px = static_cast<int>(std::floor(goal->x + 10.0 * dx / length));
    const int py = static_cast<int>(std::floor(goal->y + 10.0 * dy / length));
    const auto in_pit = [&](int x, int y) {
        return x >= px && x <= px + 1 && y >= py && y <= py + 1;
    };
    const auto top_of = [&](int x, int y) { return in_pit(x, y) ? PIT_FLOOR : PLATEAU; };
    std::int64_t blocks_before = 0;
    live->call([&] {
        world::WorldManager& world = *live->server().world_manager;
        for (int x = px; x <= px + 1; ++x)
            for (int y = py; y <= py + 1; ++y)
                for (int z = PLATEAU; z < PIT_FLOOR; ++z) world.set_block(x, y, z, false);
        // A builder's kit without a digging tool: the way up is built, not dug.
        bot->loadout = {RIFLE_TOOL_ID, BLOCK_TOOL_ID};
        bot->blocks = 40;
        blocks_before = bot->blocks;
        bot->set_position(px + 1.0, py + 1.0, PIT_FLOOR - SUPPORT_OFFSET);
    });

    // Up: standing at the plateau's level or above it. The stuck watch needs 6 s of the body
    // going nowhere before it climbs, so the wait is generous.
    const std::int64_t loops = test::play_until(*live, 180.0, [&](KelvarnServer&) {
        const auto& q = bot->position();
        return bot->alive && node_of({q[0], q[1], q[2]})[2] <= PLATEAU;
    });
    EXPECT_GE(loops, 0) << "still in the pit after 180 s of game";

    const auto [added, removed, spent] = live->call([&] {
        const world::WorldManager& world = *live->server().world_manager;
        std::set<SkillCell> placed, dug;
        for (int x = px - 12; x <= px + 13; ++x)
            for (int y = py - 12; y <= py + 13; ++y)
                for (int z = PLATEAU - 12; z <= PIT_FLOOR + 2; ++z) {
                    const bool solid = world.get_solid(x, y, z);
                    if (solid && z < top_of(x, y)) placed.insert({x, y, z});
                    if (!solid && z >= top_of(x, y)) dug.insert({x, y, z});
                }
        return std::make_tuple(placed, dug, blocks_before - bot->blocks);
    });
    EXPECT_FALSE(added.empty()) << "the bot climbed without building";
    EXPECT_TRUE(removed.empty()) << "nothing was dug";
    EXPECT_EQ(static_cast<std::int64_t>(added.size()), spent);
    // Every placed block stands in the pit or against it.
    for (const SkillCell& c : added) {
        EXPECT_TRUE(std::abs(c[0] - px) <= 3 && std::abs(c[1] - py) <= 3)
            << c[0] << " " << c[1] << " " << c[2];
    }
}

}  // namespace
}  // namespace kelvarn::bots

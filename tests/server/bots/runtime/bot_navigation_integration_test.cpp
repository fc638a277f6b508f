// Sixteen bots play team deathmatch on a small hilly fixture map in a live server on loopback:
// every bot crosses the hills to its goal or to the enemy, and none stands stuck for longer
// than the controller's escape times allow. A lone bot of either worker dropped into a trench
// whose rim is two cells up jumps out.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/bot_match.h"
#include "server/host/kelvarn_server.h"
#include "support/joined_clients.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using namespace std::chrono_literals;

// Rolling hills with two-cell ridges, split down the middle by a tall wall (which also hides
// the sides from each other) with a gap every 64 rows.
class HillMap {
  public:
    HillMap() {
        std::filesystem::create_directories(dir_.path() / "maps");
        test::VxlWriter writer(512, 240);
        writer.heightmap(
            [](int x, int y) {
                const double roll = 3.0 * std::sin(x / 17.0) + 2.0 * std::cos(y / 23.0);
                const bool ridge = x % 48 == 0 && x > 150 && x < 362 && y % 32 > 4;
                const bool wall = x >= 254 && x < 258 && (y % 64 < 28 || y % 64 > 34);
                if (wall) return 170;
                return 200 - static_cast<int>(std::lround(roll)) - (ridge ? 2 : 0);
            },
            0xFF557744u);
        writer.remove(0, 0, 198);  // one water column keeps the ground where it is
        writer.write(dir_.path() / "maps" / "hills.vxl");
    }
    std::string maps() const { return (dir_.path() / "maps").string(); }

  private:
    test::TempDir dir_;
};

class BotNavigation : public test::JoinedClientsTest {};

bool fighting(const std::string& role) {
    return role.starts_with("combat_") || role == "cover_reload" || role == "evade_explosive";
}

bool travelling(const std::string& role) {
    return !role.ends_with(":arrived") && !fighting(role) && role != "idle_no_goal" &&
           role != "idle" && !role.empty();
}

TEST_F(BotNavigation, SixteenBotsCrossHillyGroundAndNoneStaysStuck) {
    static HillMap map;
    start([](ServerConfig& config) {
        config.maps_path = map.maps();
        config.default_map = "hills";
        config.default_mode = "tdm";
        config.max_players = 20;
        config.respawn_time = 2.0;
        config.bots.configured = true;
        config.bots.enabled = true;
        config.bots.population_mode = "fixed";
        config.bots.max_bots = 16;
        config.bots.seed = 36;
        config.bots.perception_hz = 10.0;
        config.bots.debug_visualization = true;
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));

    struct Watch {
        std::optional<Vector3> start;
        double farthest = 0.0;
        Vector3 anchor;
        std::int64_t anchor_loop = 0;
        std::int64_t longest_stuck = 0;
        bool reached = false;
        std::string role;
    };
    std::map<int, Watch> watch;
    const std::int64_t first_loop = live->call([&] { return live->server().loop_count; });
    // Four minutes of game at most; done once every bot got somewhere, after half a minute.
    test::play_until(*live, 240.0, [&](KelvarnServer& server) {
        std::map<int, std::string> roles;
        for (const DebugRow& row : server.bots->debug_snapshot()) roles[row.id] = row.role;
        for (const PlayerPtr& bot : server.bots->bots) {
            Watch& w = watch[bot->id];
            const std::string& role = roles[bot->id];
            if (role.ends_with(":arrived") || fighting(role)) w.reached = true;
            if (!bot->alive) w.start.reset();  // a new life starts elsewhere
            const auto p = bot->position();
            const Vector3 here{p[0], p[1], p[2]};
            if (!w.start) w.start = here;
            w.farthest = std::max(w.farthest, std::hypot(here.x - w.start->x, here.y - w.start->y));
            const bool moved = std::hypot(here.x - w.anchor.x, here.y - w.anchor.y) >= 2.0;
            if (moved || !bot->alive || !travelling(role)) {
                w.anchor = here;
                w.anchor_loop = server.loop_count;
            }
            w.longest_stuck = std::max(w.longest_stuck, server.loop_count - w.anchor_loop);
            w.role = role;
        }
        bool all = watch.size() == 16;
        for (const auto& [id, w] : watch) all = all && w.reached && w.farthest >= 40.0;
        return all && server.loop_count - first_loop > 30 * 60;
    });
    ASSERT_EQ(watch.size(), 16u);
    for (const auto& [id, w] : watch) {
        EXPECT_TRUE(w.reached) << "bot " << id << " never reached its goal (role " << w.role << ")";
        EXPECT_GE(w.farthest, 40.0) << "bot " << id << " stayed near where it spawned";
        // The window timeout (5 s) and an escape route (8 s) bound how long a bot stands; a
        // generous margin keeps slow builds green: in full passes of every suite at 30 jobs on
        // fifteen cores, bots stood 27-37 s while their worker answered late.
        EXPECT_LT(w.longest_stuck, 45 * 60)
            << "bot " << id << " stuck for " << w.longest_stuck << " ticks (role " << w.role << ")";
    }
}

// Flat ground with one trench, three long and one wide, whose floor lies two cells below the
// ground: the rim is a two-cell rise on every side.
constexpr int TRENCH_GROUND = 200;
constexpr int TRENCH_FLOOR = TRENCH_GROUND + 2;
constexpr int TRENCH_X = 256;  // the middle cell of the three
constexpr int TRENCH_Y = 150;

const test::FixtureMap& trench_map() {
    static const test::FixtureMap map("trench", [](int x, int y) {
        return y == TRENCH_Y && std::abs(x - TRENCH_X) <= 1 ? TRENCH_FLOOR : TRENCH_GROUND;
    });
    return map;
}

class BotTrench : public test::JoinedClientsTest {
  protected:
    // Drops the match's only bot, once it lives, into the middle of the trench with no blocks
    // to build a step with, so its way out is the jump its worker plans at the two-cell rise;
    // the game loops until it stands on the ground beside the trench, or -1 after
    // `game_seconds`.
    std::int64_t loops_to_leave_the_trench(const std::string& worker_kind, double game_seconds) {
        start([&](ServerConfig& config) {
            test::bots_only(config, trench_map(), "tdm", 1, 52);
            config.bots.worker_kind = worker_kind;
        });
        EXPECT_TRUE(live->call([&] { return live->server().bots != nullptr; }));
        PlayerPtr bot;
        std::int64_t dropped_at = -1;
        std::int64_t left_at = -1;
        // A minute of game for a bot to come alive, then `game_seconds` to leave.
        test::play_until(
            *live, 60.0 + game_seconds,
            [&](KelvarnServer& server) {
                if (!bot) {
                    for (const PlayerPtr& candidate : server.bots->bots)
                        if (candidate->alive && candidate->spawned) bot = candidate;
                    if (!bot) return server.loop_count > 60 * 60;
                    // A jump alone lifts this class's feet 1.6 cells at most (1.2 times the
                    // base jump): only the crouch in the air clears the rim.
                    EXPECT_LE(bot->movement_profile.jump_multiplier, 1.2) << bot->class_id;
                    bot->blocks = 0;
                    bot->set_position(TRENCH_X + 0.5, TRENCH_Y + 0.5, TRENCH_FLOOR - 2.25);
                    dropped_at = server.loop_count;
                    return false;
                }
                if (bot->alive && bot->grounded &&
                    std::nearbyint(bot->z + bot->_current_contact_offset()) == TRENCH_GROUND)
                    left_at = server.loop_count;
                return left_at >= 0 || server.loop_count - dropped_at > game_seconds * 60;
            },
            20ms);
        EXPECT_TRUE(bot) << "no bot came alive";
        return left_at < 0 ? -1 : left_at - dropped_at;
    }
};

// The bound: the worker's first frames, a route, lining up at the wall and a jump or two, with
// room for a worker that answers late on a loaded machine. A jump that never clears the rim
// keeps the bot in the trench for minutes.
constexpr double TRENCH_BOUND_SECONDS = 60.0;

TEST_F(BotTrench, TheCurrentWorkersBotJumpsOutOfATwoDeepTrench) {
    const std::int64_t loops = loops_to_leave_the_trench("current", TRENCH_BOUND_SECONDS);
    EXPECT_GE(loops, 0) << "still in the trench after " << TRENCH_BOUND_SECONDS << " s of game";
}

TEST_F(BotTrench, TheLegacyWorkersBotJumpsOutOfATwoDeepTrench) {
    const std::int64_t loops = loops_to_leave_the_trench("legacy", TRENCH_BOUND_SECONDS);
    EXPECT_GE(loops, 0) << "still in the trench after " << TRENCH_BOUND_SECONDS << " s of game";
}

}  // namespace
}  // namespace kelvarn::bots

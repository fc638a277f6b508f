// Bots-only matches on small fixture maps in a live server with the legacy worker selected:
// team deathmatch produces kills, a bot dropped into a pit builds its way out with its own
// blocks, zombie-mode survivors wall in their base with blocks, and the class and objective
// actions land through the director and the game services.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "modes/zombie_mode.h"
#include "server/bots/legacy/legacy_thread_supervisor.h"
#include "server/bots/runtime/bot_director.h"
#include "server/bots/runtime/bot_match.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "support/joined_clients.h"

namespace kelvarn::bots::legacy {
namespace {

using namespace std::chrono_literals;

constexpr int GROUND = 200;
constexpr int PIT_X = 256;
constexpr int PIT_Y = 150;
constexpr int PIT_SUPPORT = 203;  // three cells below the ground
constexpr int GAME_HZ = 60;

// Flat ground with a few low walls in the middle and one pit, one column wide.
int arena_top(int x, int y) {
    if (x == PIT_X && y == PIT_Y) return PIT_SUPPORT;
    const bool wall = (x % 40 == 0 && y % 16 < 6) || (y % 40 == 20 && x % 16 < 6);
    return wall && x > 200 && x < 312 && y > 200 && y < 312 ? 197 : GROUND;
}

const test::FixtureMap& arena() {
    static const test::FixtureMap map("legacy_arena", arena_top);
    return map;
}

// Open ground: a straight walk to any point, with no wall to route around.
const test::FixtureMap& open_ground() {
    static const test::FixtureMap map("legacy_flat", [](int, int) { return GROUND; });
    return map;
}

using Cell = std::array<int, 3>;

class LegacyBotMatch : public test::JoinedClientsTest {
  protected:
    void start_match(const std::string& mode, int bots, std::int64_t seed) {
        start([&](ServerConfig& config) {
            test::bots_only(config, arena(), mode, bots, seed);
            config.bots.worker_kind = "legacy";
            config.bots.debug_visualization = true;
        });
        ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));
        ASSERT_TRUE(live->call([&] {
            return dynamic_cast<const LegacyThreadSupervisor*>(
                       live->server().bots->supervisor.get()) != nullptr;
        }));
    }

    std::int64_t play_until(double game_seconds, const std::function<bool(KelvarnServer&)>& done) {
        return test::play_until(*live, game_seconds, done, 50ms);
    }

    // The cells of the box around (x, y) whose solidity differs from the map of heights
    // `top`: (placed, dug).
    static std::pair<std::set<Cell>, std::set<Cell>> terrain_changes(
        const KelvarnServer& server, const std::function<int(int, int)>& top, int x, int y,
        int radius) {
        std::set<Cell> placed, dug;
        const world::WorldManager& world = *server.world_manager;
        for (int cx = x - radius; cx <= x + radius; ++cx)
            for (int cy = y - radius; cy <= y + radius; ++cy)
                for (int z = GROUND - 12; z <= PIT_SUPPORT + 1; ++z) {
                    const bool solid = world.get_solid(cx, cy, z);
                    const bool was = z >= top(cx, cy);
                    if (solid && !was) placed.insert({cx, cy, z});
                    if (!solid && was) dug.insert({cx, cy, z});
                }
        return {placed, dug};
    }
};

TEST_F(LegacyBotMatch, TeamDeathmatchProducesKills) {
    start_match("tdm", 8, 46);
    // A death on flat ground without hazards is a kill; the teams' tallies must move too.
    std::set<int> dead;
    const std::int64_t loops = play_until(240.0, [&](KelvarnServer& server) {
        for (const PlayerPtr& bot : server.bots->bots)
            if (!bot->alive && bot->health <= 0 && bot->death_time > 0.0) dead.insert(bot->id);
        const std::int64_t tallies = server.teams.at(2).score + server.teams.at(3).score +
                                     server.teams.at(2).kills + server.teams.at(3).kills;
        return !dead.empty() && tallies > 0;
    });
    EXPECT_GE(loops, 0) << "bots killed: " << dead.size();
    const WorkerStatus status = live->call([&] { return live->server().bots->status(); });
    EXPECT_TRUE(status.running);
    EXPECT_GT(status.last_heartbeat_batch_id, 0);
}

TEST_F(LegacyBotMatch, ABotInAPitBuildsItsWayOutWithItsOwnBlocks) {
    start_match("tdm", 1, 7);
    // Once the bot lives, drop it into the pit, three cells below the ground: too deep to jump.
    PlayerPtr bot;
    std::int64_t blocks_before = 0;
    ASSERT_GE(play_until(60.0,
                         [&](KelvarnServer& server) {
                             for (const PlayerPtr& candidate : server.bots->bots)
                                 if (candidate->alive && candidate->spawned) {
                                     bot = candidate;
                                     bot->set_position(PIT_X + 0.5, PIT_Y + 0.5,
                                                       PIT_SUPPORT - 2.25);
                                     blocks_before = bot->blocks;
                                     return true;
                                 }
                             return false;
                         }),
              0);

    // Out: standing at the ground's level or above it. The roles and the terrain are read in
    // the same step, before the bot can walk off and build elsewhere.
    std::set<std::string> roles;
    std::set<Cell> placed, dug;
    std::int64_t spent = 0;
    const std::int64_t loops = play_until(120.0, [&](KelvarnServer& server) {
        for (const DebugRow& row : server.bots->debug_snapshot())
            if (row.id == bot->id && !row.role.empty()) roles.insert(row.role);
        const bool out = bot->alive && bot->grounded && std::nearbyint(bot->z + 2.25) <= GROUND;
        if (!out) return false;
        std::tie(placed, dug) = terrain_changes(server, arena_top, PIT_X, PIT_Y, 8);
        spent = blocks_before - bot->blocks;
        return true;
    });
    std::string seen;
    for (const auto& role : roles) seen += role + " ";
    ASSERT_GE(loops, 0) << "still in the pit; roles seen: " << seen;
    EXPECT_TRUE(roles.count("hole_jump_build_place")) << "roles seen: " << seen;
    // The only changes are the bot's own blocks, paid for, stacked in the pit.
    EXPECT_TRUE(dug.empty()) << dug.size() << " cells dug";
    EXPECT_FALSE(placed.empty());
    EXPECT_EQ(static_cast<std::int64_t>(placed.size()), spent);
    for (const Cell& cell : placed)
        EXPECT_TRUE(cell[0] == PIT_X && cell[1] == PIT_Y && cell[2] < PIT_SUPPORT)
            << cell[0] << " " << cell[1] << " " << cell[2];
}

TEST_F(LegacyBotMatch, ZombieSurvivorsWallInTheirBaseWithBlocks) {
    // A long countdown keeps every bot a survivor, told by the zombie policy to fortify.
    start([&](ServerConfig& config) {
        test::bots_only(config, open_ground(), "zom", 4, 46);
        config.mode_settings["zom"] = ConfigTable{{"infection_delay", 3600.0}};
        config.bots.worker_kind = "legacy";
        config.bots.debug_visualization = true;
    });
    ASSERT_TRUE(live->call([&] { return live->server().bots != nullptr; }));
    const auto anchor = live->call(
        [&] { return live->server().world_manager->team_base_anchor(ZombieMode::SURVIVOR_TEAM); });

    // A finished wall column: two blocks on the ground.
    const auto has_wall = [](const std::set<Cell>& cells) {
        for (const Cell& cell : cells)
            if (cell[2] == GROUND - 1 && cells.count({cell[0], cell[1], GROUND - 2})) return true;
        return false;
    };
    std::set<std::string> roles;
    std::set<Cell> placed;
    // Each survivor, once it lives, is set down at the anchor beside the others. A team's site
    // is scored by the mates near it, so it moved as they came in from their spawns one by one,
    // and mates on their way to new stations breached the walls others had built: whether a
    // wall stood was a race of their arrivals (on two busy cores, once 3 blocks stood after 180 s
    // of game, with proactive_breach among the roles). A bot whose body reached into its next
    // wall column asked for the same refused block for the rest of the match too; that is the
    // brain's unit row (LegacyBrainFortify.AColumnAMatesBodyReachesIntoIsNotBuilt).
    std::set<int> gathered;
    const std::int64_t loops = play_until(180.0, [&](KelvarnServer& server) {
        for (const PlayerPtr& bot : server.bots->bots)
            if (bot->alive && bot->spawned && gathered.insert(bot->id).second) {
                const int slot = static_cast<int>(gathered.size()) - 1;
                bot->set_position(anchor[0] - 1.0 + 2.0 * (slot % 2),
                                  anchor[1] - 1.0 + 2.0 * (slot / 2), GROUND - 2.25);
            }
        for (const DebugRow& row : server.bots->debug_snapshot())
            if (!row.role.empty()) roles.insert(row.role);
        placed = terrain_changes(
                     server, [](int, int) { return GROUND; }, static_cast<int>(anchor[0]),
                     static_cast<int>(anchor[1]), 32)
                     .first;
        return has_wall(placed);
    });
    std::string seen;
    for (const auto& role : roles) seen += role + " ";
    ASSERT_GE(loops, 0) << placed.size()
                        << " blocks placed, no wall two high; roles seen: " << seen;
    EXPECT_TRUE(roles.count("fortify_build")) << "roles seen: " << seen;
    // Blocks stand near the anchor, within the ring of the farthest candidate site (the site may
    // move as the team gathers, so walls of more than one ring may stand).
    for (const Cell& cell : placed)
        EXPECT_LE(std::hypot(cell[0] + 0.5 - anchor[0], cell[1] + 0.5 - anchor[1]), 24.0 + 4.5)
            << cell[0] << " " << cell[1] << " " << cell[2];
    const bool survivors = live->call([&] {
        for (const PlayerPtr& bot : live->server().bots->bots)
            if (bot->team != ZombieMode::SURVIVOR_TEAM) return false;
        return true;
    });
    EXPECT_TRUE(survivors) << "a bot was infected during the countdown";
}

// One side of bots of the given classes, added by the director as the admin population does.
std::vector<PlayerPtr> add_side(test::LiveServer& live, const std::vector<int>& classes) {
    BotDirector* director = live.call([&] { return live.server().bots.get(); });
    live.await<bool>([director]() -> asio::awaitable<bool> {
        for (const PlayerPtr& bot : std::vector<PlayerPtr>(director->bots))
            co_await director->remove_bot(bot, true);
        co_return true;
    });
    std::vector<PlayerPtr> side;
    for (const int class_id : classes)
        side.push_back(live.await<PlayerPtr>([director, class_id]() -> asio::awaitable<PlayerPtr> {
            return director->add_bot(retail::TEAM1, std::nullopt, class_id);
        }));
    return side;
}

bool owns_entity(const KelvarnServer& server, const PlayerPtr& bot,
                 std::initializer_list<int> types) {
    for (const MapEntityPtr& entity : server.entity_registry.all())
        if (entity->alive && entity->player_id == bot->id &&
            std::find(types.begin(), types.end(), entity->type) != types.end())
            return true;
    return false;
}

// One action a bot of the legacy worker must land, and what shows it landed.
struct ActionCase {
    std::string name;
    std::string mode;
    std::vector<int> classes;
    std::string role;  // the debug role the brain gives the action
    double game_seconds;
    // Run every game second before the check (a fight's wounds, say); may be empty.
    std::function<void(KelvarnServer&, const std::vector<PlayerPtr>&)> each_second;
    std::function<bool(KelvarnServer&, const std::vector<PlayerPtr>&)> landed;
    const test::FixtureMap* map = &arena();
};

class LegacyBotActions : public LegacyBotMatch {
  protected:
    // The rows, in two suites that run beside each other: each row is a whole match of up to 180
    // game seconds.
    std::vector<ActionCase> action_cases() {
        return {
            {"a medic drops a medpack by a wounded teammate",
             "tdm",
             {retail::CLASS_MEDIC, retail::CLASS_SOLDIER, retail::CLASS_SOLDIER},
             "medic_support",
             180.0,
             [](KelvarnServer&, const std::vector<PlayerPtr>& side) {
                 for (const PlayerPtr& bot : side)
                     if (bot->alive && bot->class_id != retail::CLASS_MEDIC && bot->health > 50)
                         bot->health = 50;
             },
             [](KelvarnServer& server, const std::vector<PlayerPtr>& side) {
                 return owns_entity(server, side.front(), {retail::MEDPACK_ENTITY});
             }},
            {"a Diamond Mine digger's swings dig the ground",
             "dia",
             {retail::CLASS_SOLDIER},
             // Swings that land dig within seconds; aimed past a nearer cell, they took minutes.
             "diamond_mine_blocks",
             40.0,
             {},
             [](KelvarnServer& server, const std::vector<PlayerPtr>& side) {
                 const PlayerPtr& bot = side.front();
                 const auto dug = terrain_changes(server, arena_top, static_cast<int>(bot->x),
                                                  static_cast<int>(bot->y), 4)
                                      .second;
                 return !dug.empty();
             }},
            {"a wounded bot fetches a health crate of the map's resources",
             "tdm",
             {retail::CLASS_SOLDIER},
             "resource",
             120.0,
             [wounded = std::make_shared<bool>(false)](KelvarnServer&,
                                                       const std::vector<PlayerPtr>& side) {
                 const PlayerPtr& bot = side.front();
                 if (*wounded || !bot->alive || !bot->spawned) return;
                 bot->health = 40;
                 *wounded = true;
             },
             [](KelvarnServer&, const std::vector<PlayerPtr>& side) {
                 return side.front()->health > 40;
             }},
            // The wiring of the action from the worker to the world; which decision reaches it
            // is the brain's unit row. The scouts have nothing else to do: on open ground, set
            // down at the enemy's base, where the mode sends them and their patrol begins, with
            // no enemy there. Walls in the way, their routes and stuck recovery decided whether
            // they ever got there. They stand 24 cells apart: a landmine is not put down with a
            // mate within its blast, and set down on one spot, the landmine's scout waited on
            // where the other had walked.
            {"a scout's class world action puts down a landmine or a radar station",
             "tdm",
             {retail::CLASS_SCOUT, retail::CLASS_SCOUT},
             "",
             180.0,
             [placed = std::make_shared<std::set<int>>()](KelvarnServer& server,
                                                          const std::vector<PlayerPtr>& side) {
                 const auto base = server.world_manager->team_base_anchor(retail::TEAM2);
                 for (const PlayerPtr& bot : side)
                     if (bot->alive && bot->spawned && placed->insert(bot->id).second)
                         bot->set_position(base[0] + (placed->size() == 1 ? -12.0 : 12.0), base[1],
                                           GROUND - 2.25);
             },
             [](KelvarnServer& server, const std::vector<PlayerPtr>& side) {
                 for (const PlayerPtr& bot : side)
                     if (owns_entity(server, bot,
                                     {retail::LANDMINE_ENTITY, retail::RADAR_STATION_ENTITY}))
                         return true;
                 return false;
             },
             &open_ground()},
        };
    }

    void land(const ActionCase& c) {
        SCOPED_TRACE(c.name);
        if (live) live->stop();
        start([&](ServerConfig& config) {
            test::bots_only(config, *c.map, c.mode, static_cast<int>(c.classes.size()), 31);
            config.bots.population_mode = "admin";
            config.bots.worker_kind = "legacy";
            config.bots.debug_visualization = true;
        });
        const std::vector<PlayerPtr> side = add_side(*live, c.classes);
        for (const PlayerPtr& bot : side) ASSERT_TRUE(bot);
        std::set<std::string> roles;
        std::int64_t next_second = 0;
        const std::int64_t first = live->call([&] { return live->server().loop_count; });
        const std::int64_t loops = play_until(c.game_seconds, [&](KelvarnServer& server) {
            for (const DebugRow& row : server.bots->debug_snapshot())
                if (!row.role.empty()) roles.insert(row.role);
            if (c.each_second && server.loop_count - first >= next_second) {
                next_second = server.loop_count - first + GAME_HZ;
                c.each_second(server, side);
            }
            return c.landed(server, side) && (c.role.empty() || roles.count(c.role));
        });
        std::string seen;
        for (const auto& role : roles) seen += role + " ";
        EXPECT_GE(loops, 0) << "roles seen: " << seen;
    }
};

class LegacyBotActionsFar : public LegacyBotActions {};

TEST_F(LegacyBotActions, ClassAndObjectiveActionsLandThroughTheDirector) {
    const auto cases = action_cases();
    for (std::size_t i = 0; i < 2; ++i) land(cases[i]);
}

TEST_F(LegacyBotActionsFar, ResourceAndClassWorldActionsLandThroughTheDirector) {
    const auto cases = action_cases();
    for (std::size_t i = 2; i < cases.size(); ++i) land(cases[i]);
}

}  // namespace
}  // namespace kelvarn::bots::legacy

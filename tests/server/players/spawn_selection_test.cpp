/*
 * Tests how a place for a new life is chosen and what happens when the good places run out. A
 * choice samples the team's base, then a wider region, scores the samples against enemies, allies
 * and remembered deaths and spawns, and draws among the best; if all fail, an emergency search
 * over a coarse grid of dry columns answers, and last of all the water. A record on the server
 * holds the memories, that grid and running work counters. Many tests compare those counters
 * before and after a call, to pin which stages ran and how much they cost.
 */
#include "server/players/spawn_selection.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/combat/voxel_sight.h"
#include "server/host/kelvarn_server.h"
#include "server/host/round_lifecycle.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using retail::TEAM1;
using retail::TEAM2;
using spawn_selection::Position;
using spawn_selection::SpawnMemory;
using spawn_selection::SpawnWork;
using spawn_selection::Threats;

constexpr std::uint32_t GROUND = 0x7F808080u;
constexpr int FLAT_Z = 62;
// The spawn position and the standing eye on flat ground at FLAT_Z.
constexpr double SPAWN_Z = FLAT_Z - 2.75;
// Smaller z is higher up. The standing eye is 2.25 above the ground, at 59.75, and a spawn
// position lies another half block up, at 59.25.
constexpr double EYE_Z = FLAT_Z - 2.25;

// Flat ground at FLAT_Z over the whole map but for one water column in the corner, which keeps
// the file full height (a file without the water row would be loaded lower).
test::VxlWriter flat_ground() {
    test::VxlWriter writer;
    writer.heightmap([](int, int) { return FLAT_Z; }, GROUND);
    writer.remove(0, 0, FLAT_Z);
    return writer;
}

std::string xy(const Position& p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) +
           ")";
}

// A mode that proposes one fixed position for every life.
class ProposingMode : public BaseMode {
  public:
    using BaseMode::BaseMode;
    // The player is ignored. While proposal is empty the mode has nothing to suggest.
    std::optional<SpawnPosition> get_spawn_point(Player&) override { return proposal; }
    std::optional<SpawnPosition> proposal;
};

class SpawnSelectionTest : public ::testing::Test {
  protected:
    // make_config reads the path of maps while the server is being built, so maps, like io, has to
    // be declared above server.
    SpawnSelectionTest() : server(io.get_executor(), make_config(maps, "tdm")) {}

    static ServerConfig make_config(const test::TempDir& maps, const std::string& mode) {
        ServerConfig config;
        config.default_mode = mode;
        config.maps_path = maps.path().string();
        return config;
    }

    // Writes maps/<name>.vxl (and a stock text sidecar when given) and loads it.
    void load(const std::string& name, const test::VxlWriter& writer,
              std::string_view sidecar = {}) {
        writer.write(maps / (name + ".vxl"));
        if (!sidecar.empty()) maps.write(name + ".txt", sidecar);
        // A failing ASSERT leaves this helper but not the test that called it, which goes on with
        // whatever map was there before.
        ASSERT_TRUE(server.world_manager->load_map(name));
    }
    // The generated flat map (no file by that name), ground at FLAT_Z.
    void load_generated_flat() { ASSERT_TRUE(server.world_manager->load_map("flat")); }

    // The player gets no connection and isn't alive yet. Tests use it as the one asking for a
    // place; add_live also spawns it, so that it can count as an enemy or ally.
    PlayerPtr add_player(int id, int team) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team, 0, nullptr);
        server.players.add(player);
        if (auto it = server.teams.find(team); it != server.teams.end()) {
            it->second.add_player(player.get());
        }
        return player;
    }
    // A live player whose eye is at (x, y, z).
    PlayerPtr add_live(int id, int team, double x, double y, double z = EYE_Z) {
        auto player = add_player(id, team);
        player->spawn(x, y, z);
        return player;
    }

    world::WorldManager& world() { return *server.world_manager; }
    // Fetch the record again after a change of map or mode instead of keeping a reference, since
    // that change empties it, as the record tests below show.
    spawn_selection::SpawnIntel& intel() { return spawn_selection::spawn_intel(server); }
    // Returns a copy on purpose. Tests hold one from before a call and subtract it afterwards,
    // which a reference to the live counters would turn into 0.
    SpawnWork work() { return intel().work; }

    test::LogCapture logs;
    test::TempDir maps;
    asio::io_context io;
    KelvarnServer server;
};

// The bounds are whole columns, both included. Column 104 covers 104.0 up to 105.0, so its centre
// at 104.5 must pass, hence the + 1.
bool in_box(const Position& p, int x0, int x1, int y0, int y1) {
    return x0 <= p[0] && p[0] < x1 + 1 && y0 <= p[1] && p[1] < y1 + 1;
}

// ---------------------------------------------------------------------------------------------
// Scoring and the weighted pick

TEST_F(SpawnSelectionTest, ScoreFollowsDistanceSightMemoryAndSupport) {
    load_generated_flat();
    const Position spot{200.5, 256.5, SPAWN_Z};
    // A block on the line from (200.5, 266.5) to the spot's head hides that enemy.
    ASSERT_TRUE(world().set_block(200, 261, 59, true, GROUND));

    auto around = [&](int count, double radius) {
        std::vector<Position> eyes;
        for (int i = 0; i < count; ++i) {
            // The turn of 0.3 radians keeps the eight eyes off the axes, so the block placed
            // straight along y hides none of them.
            const double a = 2 * std::numbers::pi * i / count + 0.3;
            eyes.push_back({spot[0] + radius * std::cos(a), spot[1] + radius * std::sin(a), EYE_Z});
        }
        return eyes;
    };
    struct Row {
        const char* name;
        std::vector<Position> enemies;
        std::vector<Position> allies;
        std::vector<SpawnMemory> deaths;  // time holds the age in seconds
        // Spawns of either team cost 2 points each within 3 blocks; ages of 2 and 5 seconds count
        // below and 7 no longer does. Deaths cost 1.5 each within 10 blocks, count for the own
        // team alone, and at 19 seconds still matter but not at 21.
        std::vector<SpawnMemory> spawns;
        // The score without its random part, which adds from 0 up to less than 0.6. The checks
        // below therefore test a range and not an exact value.
        double expected;
        std::uint64_t traces;
    };
    // The score starts at 3 and shrinks with the nearest enemy's distance below 64 blocks. A
    // visible enemy at 10 gives 3 * 10 / 64 - 6 - 4, about -9.53: 6 for being close and 4 for
    // being seen. The 6 is no longer charged at 14 blocks. Of eight visible enemies six are traced
    // and charged, which bounds the cost. An enemy past 72 blocks isn't traced at all. Allies
    // nearby add 0.5 once, however many there are.
    const std::vector<Row> rows{
        {"nobody alive", {}, {}, {}, {}, 3.0, 0},
        {"visible enemy at 10", {{210.5, 256.5, EYE_Z}}, {}, {}, {}, 3 * 10 / 64.0 - 6 - 4, 1},
        {"hidden enemy at 10", {{200.5, 266.5, EYE_Z}}, {}, {}, {}, 3 * 10 / 64.0 - 6, 1},
        {"visible enemy at 30", {{230.5, 256.5, EYE_Z}}, {}, {}, {}, 3 * 30 / 64.0 - 4, 1},
        {"enemy beyond sight range", {{280.5, 256.5, EYE_Z}}, {}, {}, {}, 3.0, 0},
        {"eight visible enemies", around(8, 30.0), {}, {}, {}, 3 * 30 / 64.0 - 6 * 4, 6},
        {"two fresh team deaths near",
         {},
         {},
         {{5, TEAM1, 203.5, 256.5}, {19, TEAM1, 200.5, 246.5}},
         {},
         3.0 - 2 * 1.5,
         0},
        {"stale, distant and enemy deaths",
         {},
         {},
         {{21, TEAM1, 200.5, 256.5}, {1, TEAM1, 211.0, 256.5}, {1, TEAM2, 200.5, 256.5}},
         {},
         3.0,
         0},
        {"recent spawns of both teams",
         {},
         {},
         {},
         {{2, TEAM2, 201.5, 257.5}, {5, TEAM1, 200.5, 253.5}},
         3.0 - 2 * 2,
         0},
        {"old or distant spawns",
         {},
         {},
         {},
         {{7, TEAM1, 200.5, 256.5}, {1, TEAM1, 204.0, 256.5}},
         3.0,
         0},
        {"allies near count once",
         {},
         {{210.5, 256.5, EYE_Z}, {190.5, 256.5, EYE_Z}},
         {},
         {},
         3.5,
         0},
        {"ally too far", {}, {{225.0, 256.5, EYE_Z}}, {}, {}, 3.0, 0},
        // Every reach includes its bound exactly and nothing past it.
        {"enemy at the danger radius", {{214.5, 256.5, EYE_Z}}, {}, {}, {}, 3 * 14 / 64.0 - 4, 1},
        {"enemy at the sight range", {{272.5, 256.5, EYE_Z}}, {}, {}, {}, 3.0 - 4, 1},
        {"enemy just past the sight range", {{272.5 + 1e-9, 256.5, EYE_Z}}, {}, {}, {}, 3.0, 0},
        {"death at its radius", {}, {}, {{1, TEAM1, 206.5, 264.5}}, {}, 3.0 - 1.5, 0},
        {"death just past its radius", {}, {}, {{1, TEAM1, 206.5, 264.5 + 1e-9}}, {}, 3.0, 0},
        {"spawn at the stack radius", {}, {}, {}, {{1, TEAM2, 200.5, 259.5}}, 3.0 - 2, 0},
        {"spawn just past the stack radius",
         {},
         {},
         {},
         {{1, TEAM2, 200.5 - 3 - 1e-9, 256.5}},
         3.0,
         0},
        {"ally at the support radius", {}, {{224.5, 256.5, EYE_Z}}, {}, {}, 3.5, 0},
        {"ally just past the support radius", {}, {{200.5, 280.5 + 1e-9, EYE_Z}}, {}, {}, 3.0, 0},
    };
    std::mt19937 rng(11);
    for (const Row& row : rows) {
        auto& record = intel();
        const double now = monotonic_seconds();
        // The rows share one map and one record, so memories of the row before would lower this
        // row's score.
        record.deaths.clear();
        record.spawns.clear();
        // Turns the age from the table into a time stamp: an age of 5 becomes 5 seconds before
        // now.
        for (SpawnMemory m : row.deaths) record.deaths.push_back({now - m.time, m.team, m.x, m.y});
        for (SpawnMemory m : row.spawns) record.spawns.push_back({now - m.time, m.team, m.x, m.y});
        const std::uint64_t traces_before = record.work.sight_traces;
        const double score = spawn_selection::score_spawn_position(
            world(), record, spot, TEAM1, Threats{row.enemies, row.allies}, now, rng);
        EXPECT_GE(score, row.expected) << row.name;
        EXPECT_LT(score, row.expected + 0.6) << row.name;
        EXPECT_EQ(record.work.sight_traces - traces_before, row.traces) << row.name;
    }
}

TEST_F(SpawnSelectionTest, WeightedPickDrawsTheBestThreeByTheirWeights) {
    std::mt19937 rng(3);
    EXPECT_FALSE(spawn_selection::weighted_pick({}, rng));
    // A lone candidate has to be returned even with a score far below zero, so a negative score
    // mustn't make a spot impossible to draw.
    const std::vector<spawn_selection::ScoredSpawn> one{{{1, 1, 1}, -40.0}};
    EXPECT_EQ(spawn_selection::weighted_pick(one, rng)->position, (Position{1, 1, 1}));

    // Scores 2.0, 1.0 and 0.5 give the weights 2.0, 1.0 and 0.5; the fourth is never drawn.
    const std::vector<spawn_selection::ScoredSpawn> ordered{
        {{0, 0, 0}, 2.0}, {{1, 0, 0}, 1.0}, {{2, 0, 0}, 0.5}, {{3, 0, 0}, 0.4}};
    std::vector<int> counts(4, 0);
    // Enough draws for the tolerance: about 40000, 20000 and 10000 are expected, and 0.01 allows
    // 700 either way, several times the usual spread.
    const int draws = 70000;
    for (int i = 0; i < draws; ++i) {
        // The x coordinate doubles as the index of the candidate.
        ++counts[static_cast<int>(spawn_selection::weighted_pick(ordered, rng)->position[0])];
    }
    EXPECT_NEAR(counts[0] / double(draws), 2.0 / 3.5, 0.01);
    EXPECT_NEAR(counts[1] / double(draws), 1.0 / 3.5, 0.01);
    EXPECT_NEAR(counts[2] / double(draws), 0.5 / 3.5, 0.01);
    EXPECT_EQ(counts[3], 0);
}

// ---------------------------------------------------------------------------------------------
// Choosing a spawn

// Flat ground with TEAM1's spawn box at x 96..104, y 252..260 and a high wall at x = 112 on its
// east side, y 200..312.
constexpr std::string_view BASE_SIDECAR = "team_one_spawn_area = [((100, 256, 60), (8, 8, 4))]";
test::VxlWriter walled_base() {
    test::VxlWriter writer = flat_ground();
    // The wall's top at 40 is 22 blocks above the ground, well over a standing eye, so it cuts the
    // sight between the box and enemies farther east.
    for (int y = 200; y <= 312; ++y) writer.fill_column(112, y, 40, GROUND);
    return writer;
}

TEST_F(SpawnSelectionTest, SpawnsAvoidVisibleEnemiesNearTheBase) {
    load("walled", walled_base(), BASE_SIDECAR);
    // Proves that the sidecar was read. Without the box, the test would be measuring the wider
    // region instead.
    ASSERT_EQ(world().map_metadata().zones("spawn", TEAM1).size(), 1u);
    auto blue = add_player(1, TEAM1);

    struct Row {
        const char* name;
        double enemy_x;  // two enemies at this x, 20 or more blocks from the box
        bool leaves_base;
    };
    const Row rows[] = {
        {"enemies behind the wall", 124.5, false},
        {"enemies in the open", 76.5, true},
    };
    // Ids keep rising because the dead enemies of the first row stay registered with the server.
    int next_id = 10;
    for (const Row& row : rows) {
        std::vector<PlayerPtr> enemies{add_live(next_id, TEAM2, row.enemy_x, 254.5),
                                       add_live(next_id + 1, TEAM2, row.enemy_x, 258.5)};
        next_id += 2;
        for (unsigned seed = 1; seed <= 8; ++seed) {
            std::mt19937 rng(seed);
            const SpawnWork before = work();
            const auto chosen = spawn_selection::choose_team_spawn(server, *blue, &rng);
            ASSERT_TRUE(chosen) << row.name;
            const SpawnWork after = work();
            EXPECT_EQ(in_box(*chosen, 96, 104, 252, 260), !row.leaves_base)
                << row.name << " seed " << seed << " " << xy(*chosen);
            EXPECT_TRUE(world().spawn_position_is_safe(*chosen, TEAM1)) << xy(*chosen);
            for (const PlayerPtr& enemy : enemies) {
                // The distance is taken in the plane, and sight goes to a point half a block above
                // the spawn position, since subtracting from z moves up. A spot may be in range or
                // in view of an enemy, but not both.
                const double d = std::hypot(enemy->x - (*chosen)[0], enemy->y - (*chosen)[1]);
                const bool seen = combat::segment_clear(
                    &world(), enemy->eye(), {(*chosen)[0], (*chosen)[1], (*chosen)[2] - 0.5});
                EXPECT_TRUE(d > 72.0 || !seen)
                    << row.name << " seed " << seed << " " << xy(*chosen);
            }
            // The work of one call stays inside its ceilings.
            EXPECT_EQ(after.samples - before.samples, row.leaves_base ? 2u : 1u) << row.name;
            EXPECT_LE(after.revalidations - before.revalidations, 2 * 20u);
            EXPECT_GT(after.sight_traces, before.sight_traces);
            // Each scored spot may trace at most six enemies, so the limit grows with the number
            // of spots scored.
            EXPECT_LE(after.sight_traces - before.sight_traces, 6 * (after.scored - before.scored));
        }
        // Dead enemies stop counting as threats, so the next row faces just its own pair.
        for (const PlayerPtr& enemy : enemies) enemy->die();
    }
    // Two rows of eight seeds make 16 choices, and each was recorded once.
    EXPECT_EQ(intel().spawns.size(), 16u);
    EXPECT_EQ(intel().spawns.back().team, TEAM1);
}

TEST_F(SpawnSelectionTest, WithoutEnemiesTheBaseIsUsedAndOnlyAFailedBaseFallsBack) {
    load("walled", walled_base(), BASE_SIDECAR);
    auto blue = add_player(1, TEAM1);
    std::mt19937 rng(5);
    // Each choice is remembered as a recent spawn and may cost later ones points, yet without
    // enemies that mustn't drive them out of the base.
    for (int i = 0; i < 5; ++i) {
        const SpawnWork before = work();
        const auto chosen = spawn_selection::choose_team_spawn(server, *blue, &rng);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(in_box(*chosen, 96, 104, 252, 260)) << xy(*chosen);
        EXPECT_EQ(work().samples - before.samples, 1u);
    }
}

TEST_F(SpawnSelectionTest, AFailedBasePoolGetsOneFreshSampleOnlyWhenLargerThanTheSample) {
    // TEAM1's box holds exactly 20 columns (x 98..101, y 254..258), TEAM2's 21 (x 399..401,
    // y 253..259).
    load("boxes", flat_ground(),
         "team_one_spawn_area = [((100, 256, 60), (3, 4, 4))]\n"
         "team_two_spawn_area = [((400, 256, 60), (2, 6, 4))]\n");
    struct Row {
        int team;
        std::size_t pool;
        std::uint64_t samples;
        std::uint64_t revalidations;
        int region_x0;
    };
    // A sample tests up to 20 columns. For a pool of 20 a second one would repeat the same
    // columns, so the region follows at once: 2 samples, 40 tests. For 21 one column was left out,
    // so a fresh sample is worth taking before the region: 3 samples, 60 tests.
    const Row rows[] = {{TEAM1, 20, 2, 40, 64}, {TEAM2, 21, 3, 60, 320}};
    for (const Row& row : rows) {
        auto& pool = world()._get_spawn_candidates(row.team);
        ASSERT_EQ(pool.size(), row.pool);
        // A floating block over every candidate column fails all of them on revalidation.
        for (const auto& c : std::vector<world::SpawnCandidate>(pool)) {
            ASSERT_TRUE(world().set_block(c.x, c.y, 55, true, GROUND));
        }
    }
    int id = 1;
    for (const Row& row : rows) {
        auto player = add_player(id++, row.team);
        std::mt19937 rng(9);
        const SpawnWork before = work();
        const auto chosen = spawn_selection::choose_team_spawn(server, *player, &rng);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(work().samples - before.samples, row.samples) << row.team;
        EXPECT_EQ(work().revalidations - before.revalidations, row.revalidations) << row.team;
        // The wider region answered.
        EXPECT_TRUE(in_box(*chosen, row.region_x0, row.region_x0 + 128, 128, 384)) << xy(*chosen);
        // The height is that of open ground, so the spot isn't on top of one of the floating
        // blocks.
        EXPECT_DOUBLE_EQ((*chosen)[2], SPAWN_Z);
    }
}

TEST_F(SpawnSelectionTest, AFailedBaseAndRegionEndInTheEmergencySpawn) {
    // An island (x 96..104, y 252..260) in open water holds TEAM1's box.
    test::VxlWriter writer;
    for (int x = 96; x <= 104; ++x) {
        for (int y = 252; y <= 260; ++y) writer.fill_column(x, y, FLAT_Z, GROUND);
    }
    load("island", writer, BASE_SIDECAR);
    // The island is 9 by 9 columns, but those at the water's edge don't qualify, which leaves 7 by
    // 7.
    ASSERT_EQ(world()._get_spawn_candidates(TEAM1).size(), 49u);  // the island's inner columns
    for (int x = 96; x <= 104; ++x) {
        for (int y = 252; y <= 260; ++y) ASSERT_TRUE(world().set_block(x, y, 55, true, GROUND));
    }
    auto blue = add_player(1, TEAM1);
    std::mt19937 rng(2);
    const SpawnWork before = work();
    const auto chosen = spawn_selection::choose_team_spawn(server, *blue, &rng);
    ASSERT_TRUE(chosen);
    // Two base samples and the region's nine dry columns fail; of the dry grid only (100, 252)
    // and (100, 260) are land, roofed by the floating blocks, so only the lenient pass takes them.
    EXPECT_EQ(work().samples - before.samples, 3u);
    EXPECT_EQ(work().revalidations - before.revalidations, 20u + 20u + 9u);
    // Three passes look at the same two columns: the two strict ones refuse both and the lenient
    // one accepts both.
    EXPECT_EQ(work().emergency_checks - before.emergency_checks, 6u);
    // The spots are above the floating blocks at 55, not on the island's ground at 62, because the
    // top of the column decides the height.
    const std::set<Position> expected{{100.5, 252.5, 55 - 2.75}, {100.5, 260.5, 55 - 2.75}};
    EXPECT_TRUE(expected.contains(*chosen)) << xy(*chosen);
    // A place found after a failed sample is recorded like a normal choice, so later lives keep
    // away from it.
    ASSERT_EQ(intel().spawns.size(), 1u);
    EXPECT_EQ(intel().spawns.back().x, (*chosen)[0]);
}

TEST_F(SpawnSelectionTest, TheModuleStandsAsideWithoutAMapOrAPlayableTeam) {
    auto spectator = add_player(1, retail::TEAM_SPECTATOR);
    auto neutral = add_player(2, retail::TEAM_NEUTRAL);
    auto blue = add_player(3, TEAM1);
    // The same player succeeds below once a map is loaded, so this refusal is due to the map and
    // not to the player.
    EXPECT_FALSE(spawn_selection::choose_team_spawn(server, *blue)) << "nothing loaded";
    load_generated_flat();
    EXPECT_FALSE(spawn_selection::choose_team_spawn(server, *spectator));
    EXPECT_FALSE(spawn_selection::choose_team_spawn(server, *neutral));
    EXPECT_TRUE(spawn_selection::choose_team_spawn(server, *blue));
    // Removes the manager altogether. The selection has to test for that before asking for a map.
    server.world_manager.reset();
    EXPECT_FALSE(spawn_selection::choose_team_spawn(server, *blue)) << "no world manager";
}

TEST_F(SpawnSelectionTest, AnEmptyCandidateListGoesStraightToTheUnrecordedEmergencySpawn) {
    load("sea", test::VxlWriter{});
    auto blue = add_player(1, TEAM1);
    const auto chosen = spawn_selection::choose_team_spawn(server, *blue);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (Position{64.5, 256.5, 239 - 2.75}));
    // In contrast to a pool whose candidates all failed, a team with no candidates at all leaves
    // no trace in the spawn record.
    EXPECT_TRUE(intel().spawns.empty());
}

// A roster refill: lives of alternating teams, each placed by the selection with the case's
// generator and then standing where it was placed, so every later choice scores against the
// earlier ones (distance, sight over the terrain, recent spawns, support). The positions are
// fixed: a faster scoring must keep choosing exactly these spots for the same draws.
TEST_F(SpawnSelectionTest, ARefillChoosesTheSameSpotsForTheSameDraws) {
    struct Row {
        const char* name;
        // Loading is kept as a function, so that each map replaces the last one when its row
        // starts, not while the table is being built.
        std::function<void()> load_map;
        unsigned seed;
        // Lives already standing on the ground before the refill, and remembered deaths of TEAM1.
        std::vector<std::pair<int, std::array<double, 2>>> standing;
        std::vector<std::array<double, 2>> team1_deaths;
        std::string expected;
        std::uint64_t traces;
    };
    const std::vector<Row> rows{
        {"hill map, both teams in the middle region",
         [&] { load("hill", test::hill_map()); },
         7,
         {},
         {},
         "160.5,192.5,229.25 356.5,332.5,219.25 180.5,180.5,234.25 340.5,368.5,232.25 "
         "148.5,316.5,215.25 404.5,180.5,214.25 140.5,180.5,216.25 368.5,192.5,216.25 "
         "144.5,160.5,224.25 368.5,336.5,226.25 116.5,180.5,212.25 360.5,336.5,223.25 "
         "148.5,148.5,221.25 324.5,380.5,235.25 120.5,192.5,212.25 384.5,340.5,219.25 "
         "188.5,180.5,233.25 380.5,188.5,218.25 164.5,212.5,229.25 356.5,200.5,225.25 "
         "172.5,188.5,230.25 400.5,168.5,214.25 152.5,140.5,225.25 404.5,200.5,206.25",
         0},
        {"hill map, lives standing on the ground near TEAM1's region and deaths in it",
         [&] { load("hill", test::hill_map()); },
         21,
         {{TEAM2, {120.5, 250.5}},
          {TEAM2, {150.5, 300.5}},
          {TEAM2, {90.5, 180.5}},
          {TEAM1, {160.5, 220.5}}},
         {{100.5, 260.5}, {96.5, 268.5}, {120.5, 300.5}, {140.0, 200.0}},
         "160.5,164.5,218.25 408.5,380.5,215.25 168.5,152.5,218.25 356.5,280.5,219.25 "
         "160.5,208.5,229.25 420.5,144.5,226.25 188.5,208.5,223.25 364.5,284.5,221.25 "
         "140.5,356.5,225.25 428.5,152.5,222.25 160.5,200.5,226.25 408.5,140.5,220.25 "
         "144.5,152.5,221.25 400.5,136.5,219.25 168.5,196.5,234.25 420.5,360.5,221.25 "
         "160.5,152.5,218.25 416.5,156.5,219.25 172.5,132.5,219.25 400.5,168.5,214.25 "
         "164.5,236.5,218.25 404.5,152.5,217.25 176.5,136.5,216.25 384.5,172.5,216.25",
         297},
        {"walled base with enemies in the open",
         [&] { load("walled", walled_base(), BASE_SIDECAR); },
         3,
         {{TEAM2, {76.5, 254.5}}, {TEAM2, {76.5, 258.5}}},
         {{100.5, 256.5}},
         "128.5,380.5,59.25 340.5,188.5,59.25 112.5,328.5,59.25 368.5,284.5,59.25 "
         "192.5,316.5,59.25 340.5,212.5,59.25 164.5,168.5,59.25 336.5,208.5,59.25 "
         "116.5,316.5,59.25 372.5,268.5,59.25 156.5,188.5,59.25 328.5,232.5,59.25 "
         "156.5,208.5,59.25 320.5,184.5,59.25 120.5,364.5,59.25 348.5,180.5,59.25 "
         "160.5,220.5,59.25 372.5,256.5,59.25 176.5,232.5,59.25 368.5,168.5,59.25 "
         "168.5,156.5,59.25 380.5,216.5,59.25 168.5,248.5,59.25 372.5,292.5,59.25",
         620},
    };
    int next_id = 1;
    for (const Row& row : rows) {
        row.load_map();
        // Loops over a copy since remove() changes the list, and skips empty entries. Lives of the
        // row before would otherwise count as enemies and allies here.
        for (const PlayerPtr& other :
             std::vector<PlayerPtr>(server.players.begin(), server.players.end())) {
            if (other) server.players.remove(other->id);
        }
        for (const auto& [team, at] : row.standing) {
            const int top =
                world()._get_surface_z(static_cast<int>(at[0]), static_cast<int>(at[1]));
            // The eye has to be set from the column's own surface, as the hill map has no single
            // ground height.
            add_live(next_id++, team, at[0], at[1], top - 2.25);
        }
        const double now = monotonic_seconds();
        // Loading the map has emptied the record, so these go in after it. They share the present
        // time and so count as fresh for the whole refill.
        for (const auto& [x, y] : row.team1_deaths) intel().deaths.push_back({now, TEAM1, x, y});
        std::mt19937 rng(row.seed);
        const SpawnWork before = work();
        std::string chosen;
        for (int i = 0; i < 24; ++i) {
            auto player = add_player(next_id++, i % 2 == 0 ? TEAM1 : TEAM2);
            const auto spot = spawn_selection::choose_team_spawn(server, *player, &rng);
            ASSERT_TRUE(spot) << row.name;
            // The new life must stand before the next choice, which then sees it as an ally or an
            // enemy. Moving this out of the loop would change the positions that follow.
            player->spawn((*spot)[0], (*spot)[1], (*spot)[2]);
            char text[64];
            // %g drops trailing zeros and keeps six digits, which is enough to print values such
            // as 229.25 exactly.
            std::snprintf(text, sizeof text, "%s%g,%g,%g", i == 0 ? "" : " ", (*spot)[0],
                          (*spot)[1], (*spot)[2]);
            chosen += text;
        }
        EXPECT_EQ(chosen, row.expected) << row.name;
        // The number of traces is fixed along with the spots. The first row needs none, because
        // the teams stay far beyond the 72 blocks of sight: the closest x values are 188.5 and
        // 324.5.
        EXPECT_EQ(work().sight_traces - before.sight_traces, row.traces) << row.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The record

TEST_F(SpawnSelectionTest, DeathsAreRememberedPerModeAndMapInBoundedRings) {
    load_generated_flat();
    server.mode = std::make_unique<BaseMode>(server);
    auto blue = add_live(1, TEAM1, 100.5, 200.5);
    auto watcher = add_live(2, retail::TEAM_SPECTATOR, 100.5, 200.5);
    auto lost = add_live(3, TEAM2, 100.5, 200.5);
    // A position that isn't a number would spoil each distance computed from it, so recording has
    // to refuse it.
    lost->x = std::numeric_limits<double>::quiet_NaN();

    spawn_selection::record_death(server, *watcher);
    spawn_selection::record_death(server, *lost);
    EXPECT_TRUE(intel().deaths.empty()) << "spectators and unusable positions are ignored";
    // Takes this enemy out of play before the choices below, which would otherwise have to score
    // against its broken position.
    lost->die();

    // Two more than the ring holds, so the oldest are dropped; the 70 choices below overfill the
    // ring of 64 spawns in the same way.
    for (int i = 0; i < 130; ++i) spawn_selection::record_death(server, *blue);
    ASSERT_EQ(intel().deaths.size(), 128u);
    EXPECT_EQ(intel().deaths.front().team, TEAM1);
    EXPECT_EQ(intel().deaths.front().x, 100.5);
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(spawn_selection::choose_team_spawn(server, *blue));
    EXPECT_EQ(intel().spawns.size(), 64u);

    const std::uint64_t samples = work().samples;
    // The mode is of the same class as before. It is the new instance that empties the record, so
    // a restarted round doesn't inherit old deaths.
    server.mode = std::make_unique<BaseMode>(server);  // a new mode instance
    EXPECT_TRUE(intel().deaths.empty());
    EXPECT_TRUE(intel().spawns.empty());
    EXPECT_EQ(work().samples, samples) << "the work totals outlive the record";

    // Fills both rings again, so that the reload below has something to clear.
    spawn_selection::record_death(server, *blue);
    ASSERT_TRUE(spawn_selection::choose_team_spawn(server, *blue));
    ASSERT_EQ(intel().deaths.size(), 1u);
    ASSERT_EQ(intel().spawns.size(), 1u);
    load_generated_flat();  // the same map loaded again is a new map object
    EXPECT_TRUE(intel().deaths.empty());
    EXPECT_TRUE(intel().spawns.empty());
}

// ---------------------------------------------------------------------------------------------
// Emergency, water and rescue spawns

TEST_F(SpawnSelectionTest, EmergencyAndRescueWithoutALoadedMapAnswerTheFixedPoint) {
    auto blue = add_player(1, TEAM1);
    const Position fixed{256.0, 256.0, 230.0};
    EXPECT_EQ(spawn_selection::emergency_spawn(server, TEAM1), fixed) << "nothing loaded";
    // The proposal would be a good place on a flat map, but with no terrain to test it against, it
    // can't be accepted.
    EXPECT_EQ(spawn_selection::rescue_spawn(server, *blue, Position{10.5, 10.5, 59.25}), fixed);
    EXPECT_EQ(spawn_selection::rescue_spawn(server, *blue, std::nullopt), fixed);
    server.world_manager.reset();
    EXPECT_EQ(spawn_selection::emergency_spawn(server, TEAM2, spawn_selection::PlanePoint{1, 2}),
              fixed);
    EXPECT_EQ(spawn_selection::rescue_spawn(server, *blue, std::nullopt), fixed);
}

TEST_F(SpawnSelectionTest, OnOpenWaterTheEmergencySpawnStandsInTheWaterAtTheTeamAnchor) {
    load("sea", test::VxlWriter{});
    struct Row {
        int team;
        Position expected;
    };
    // The hint at (300, 300) has no effect on open water: each team is placed at its own anchor,
    // at 64.5 or 448.5.
    const Row rows[] = {{TEAM1, {64.5, 256.5, 239 - 2.75}}, {TEAM2, {448.5, 256.5, 239 - 2.75}}};
    for (const Row& row : rows) {
        const Position p = spawn_selection::emergency_spawn(server, row.team,
                                                            spawn_selection::PlanePoint{300, 300});
        EXPECT_EQ(p, row.expected) << row.team;
        EXPECT_TRUE(world()._player_body_is_clear(p[0], p[1], p[2]));
    }
    // The grid was built and found no dry column. The first half guards the second, which may not
    // read an optional without a value.
    EXPECT_TRUE(intel().dry_grid && intel().dry_grid->columns.empty());
}

TEST_F(SpawnSelectionTest, WaterFallbackStandsHalfABlockAboveTheClampedColumnsTop) {
    test::VxlWriter writer = flat_ground();
    // Column (20, 20) has a gap under a ledge at 50: its top is the ledge, so it stands on it.
    writer.set(20, 20, 50, GROUND);
    load("ledge", writer);
    struct Row {
        double x, y;
        Position expected;
    };
    // Coordinates are cut to their column and moved to its centre: 10.9 gives 10.5. Points off the
    // map are clamped, -30 to column 1 and 900 to column 510, so that the body doesn't hang over
    // the edge. On the ledge the height is 50 - 2.75 = 47.25.
    const Row rows[] = {
        {10.2, 10.9, {10.5, 10.5, SPAWN_Z}},
        {-30.0, 900.0, {1.5, 510.5, SPAWN_Z}},
        {20.7, 20.1, {20.5, 20.5, 50 - 2.75}},
    };
    for (const Row& row : rows) {
        const Position p = spawn_selection::water_fallback(world(), row.x, row.y);
        EXPECT_EQ(p, row.expected) << row.x << " " << row.y;
        EXPECT_TRUE(world()._player_body_is_clear(p[0], p[1], p[2]));
    }
}

TEST_F(SpawnSelectionTest, EmergencySearchTakesTheNearestDryGridColumnsPassByPass) {
    load_generated_flat();
    using Set = std::set<Position>;
    struct Row {
        const char* name;
        int team;
        std::optional<spawn_selection::PlanePoint> near;
        Set expected;
    };
    // Grid columns are 8 blocks apart, starting at 4. In TEAM1's region, (188, 132) is the one
    // nearest to the hint. The third is (188, 148), about 121.5 away, and not (180, 132), which is
    // about 123.9 away. Around the anchor four columns are equally near, and the one with the
    // highest x and y is left out.
    const Row rows[] = {
        // The team's own region first: its corner nearest the proposal.
        {"team region", TEAM1, spawn_selection::PlanePoint{300.2, 100.7},
         Set{{188.5, 132.5, SPAWN_Z}, {188.5, 140.5, SPAWN_Z}, {188.5, 148.5, SPAWN_Z}}},
        // Without a playable team, anywhere.
        {"anywhere", retail::TEAM_NEUTRAL, spawn_selection::PlanePoint{300.2, 100.7},
         Set{{300.5, 100.5, SPAWN_Z}, {292.5, 100.5, SPAWN_Z}, {300.5, 108.5, SPAWN_Z}}},
        // A proposal that is no number searches around the team anchor (128.5, 256.5).
        {"anchor", TEAM1, spawn_selection::PlanePoint{std::nan(""), 3.0},
         Set{{124.5, 252.5, SPAWN_Z}, {124.5, 260.5, SPAWN_Z}, {132.5, 252.5, SPAWN_Z}}},
    };
    ASSERT_EQ(world().team_base_anchor(TEAM1), (world::Position{128.5, 256.5, EYE_Z}));
    for (const Row& row : rows) {
        Set seen;
        // With a uniform choice among three, 60 draws miss one of them with a chance of less than
        // one in a billion, so the comparison of sets below is dependable.
        for (int i = 0; i < 60; ++i) {
            const SpawnWork before = work();
            const Position p = spawn_selection::emergency_spawn(server, row.team, row.near);
            EXPECT_TRUE(row.expected.contains(p)) << row.name << " " << xy(p);
            // The search ends as soon as it has three usable columns, and here the nearest three
            // all pass.
            EXPECT_EQ(work().emergency_checks - before.emergency_checks, 3u) << row.name;
            seen.insert(p);
        }
        EXPECT_EQ(seen, row.expected) << row.name << ": a uniform choice among the three";
    }
    // All the calls above share one grid, whatever the team or hint; the distances are what
    // changes between them.
    EXPECT_EQ(work().grid_builds, 1u);
}

TEST_F(SpawnSelectionTest, EachEmergencyPassTestsAtMostItsBudgetOfColumns) {
    // One-column pillars at every grid column in open water: dry, but never level ground, so
    // both strict passes spend their whole budget and the lenient pass takes the first three.
    test::VxlWriter writer;
    // From 4 to 508 in steps of 8 gives 64 values each way, so each of the 4096 grid columns is a
    // pillar.
    for (int x = 4; x <= 508; x += 8) {
        for (int y = 4; y <= 508; y += 8) writer.fill_column(x, y, 200, GROUND);
    }
    load("pillars", writer);
    ASSERT_EQ(world().team_base_anchor(TEAM1), (world::Position{124.5, 252.5, 200 - 2.25}));
    const SpawnWork before = work();
    const Position p = spawn_selection::emergency_spawn(server, TEAM1);
    // Each strict pass gives up after 96 columns, so bad terrain costs a bounded amount of work.
    // The lenient pass then needs just three.
    EXPECT_EQ(work().emergency_checks - before.emergency_checks, 96u + 96u + 3u);
    // The first pillar is at the anchor itself and four more are 8 blocks from it. The tie goes to
    // the lower column, by x and then by y, which leaves out (124, 260) and (132, 252).
    const std::set<Position> nearest{
        {124.5, 252.5, 197.25}, {116.5, 252.5, 197.25}, {124.5, 244.5, 197.25}};
    EXPECT_TRUE(nearest.contains(p)) << xy(p);
    EXPECT_EQ(intel().dry_grid->columns.size(), 64u * 64u);
}

TEST_F(SpawnSelectionTest, TheDryGridIsReusedUntilTheTerrainChangedAndItAged) {
    load_generated_flat();
    const spawn_selection::PlanePoint near{300.2, 100.7};
    auto builds = [&] { return work().grid_builds; };
    spawn_selection::emergency_spawn(server, retail::TEAM_NEUTRAL, near);
    ASSERT_EQ(builds(), 1u);

    struct Step {
        const char* name;
        bool change_terrain;
        bool age;
        std::uint64_t builds;
    };
    // The steps run in order on one grid, and a terrain change lasts into the next step. Neither
    // age nor a change alone causes a rebuild: both are needed, which keeps steady digging from
    // rebuilding the grid on each call.
    const Step steps[] = {
        {"unchanged and young", false, false, 1},
        {"unchanged and old", false, true, 1},
        {"changed and young", true, false, 1},
        {"changed and old", true, true, 2},
    };
    int cell = 0;
    for (const Step& step : steps) {
        if (step.change_terrain) {
            // Uses a new column each time, so that each edit really changes the terrain.
            ASSERT_TRUE(world().set_block(40 + cell++, 40, 61, true, GROUND));
        }
        // Writes the build time directly instead of waiting. The young steps need it too, since
        // they have to undo the age set by the step before.
        intel().dry_grid->built_at = monotonic_seconds() - (step.age ? 15.0 : 0.0);
        spawn_selection::emergency_spawn(server, retail::TEAM_NEUTRAL, near);
        EXPECT_EQ(builds(), step.builds) << step.name;
    }
    EXPECT_EQ(intel().dry_grid->topology_version, world().topology_version());

    // A stored column is tested again on the current terrain: a block floating over the
    // nearest one moves the answer to the next three without a rebuild.
    ASSERT_TRUE(world().set_block(300, 100, 55, true, GROUND));
    // From (300.2, 100.7) these are about 7.7, 7.8 and 8.2 blocks away; (308.5, 100.5) just misses
    // out at 8.3.
    const std::set<Position> next{
        {292.5, 100.5, SPAWN_Z}, {300.5, 108.5, SPAWN_Z}, {300.5, 92.5, SPAWN_Z}};
    for (int i = 0; i < 10; ++i) {
        const Position p = spawn_selection::emergency_spawn(server, retail::TEAM_NEUTRAL, near);
        EXPECT_TRUE(next.contains(p)) << xy(p);
    }
    // The block has changed the terrain again, but the grid is still young, so the stored columns
    // are tested afresh without being collected anew.
    EXPECT_EQ(builds(), 2u);
}

TEST_F(SpawnSelectionTest, RescueKeepsASafeProposalElseSearchesNearItThenFarther) {
    load_generated_flat();
    auto blue = add_player(1, TEAM1);
    using Set = std::set<Position>;
    struct Row {
        const char* name;
        std::optional<Position> candidate;
        Set expected;
    };
    // A safe proposal comes back exactly as given. One in the ground or in the air is moved to the
    // surface of its own column, at the column's centre. Beyond that the emergency search takes
    // over, near the proposal if there is one and otherwise around the team's anchor.
    const Row rows[] = {
        {"safe", Position{50.5, 60.5, SPAWN_Z}, Set{{50.5, 60.5, SPAWN_Z}}},
        {"inside the ground", Position{10.5, 10.5, 70.0}, Set{{10.5, 10.5, SPAWN_Z}}},
        {"floating", Position{300.7, 100.2, 20.0}, Set{{300.5, 100.5, SPAWN_Z}}},
        // Off the map: nothing within six columns, so the team region nearest the proposal.
        {"off the map", Position{-40.0, 256.0, 20.0},
         Set{{68.5, 252.5, SPAWN_Z}, {68.5, 260.5, SPAWN_Z}, {68.5, 244.5, SPAWN_Z}}},
        {"none", std::nullopt,
         Set{{124.5, 252.5, SPAWN_Z}, {124.5, 260.5, SPAWN_Z}, {132.5, 252.5, SPAWN_Z}}},
    };
    for (const Row& row : rows) {
        const Position p = spawn_selection::rescue_spawn(server, *blue, row.candidate);
        EXPECT_TRUE(row.expected.contains(p)) << row.name << " " << xy(p);
    }
    // A proposal too far off for any column search still ends on usable ground.
    const Position far = spawn_selection::rescue_spawn(server, *blue, Position{1e300, 256.0, 20.0});
    EXPECT_TRUE(world().spawn_position_is_safe(far, TEAM1)) << xy(far);
}

// ---------------------------------------------------------------------------------------------
// Wiring into the respawn pass and the mode

TEST_F(SpawnSelectionTest, NewLivesComeFromTheSelectionWhileTheModeAsksForIt) {
    load("walled", walled_base(), BASE_SIDECAR);
    auto& mode = *(server.mode = std::make_unique<BaseMode>(server));
    auto blue = add_player(1, TEAM1);

    server.round_lifecycle.respawn_player(blue);
    ASSERT_TRUE(blue->alive);
    EXPECT_TRUE(in_box(blue->position(), 96, 104, 252, 260)) << xy(blue->position());
    // The respawn pass went through the selection, as the new entry shows; a life placed by the
    // mode itself would leave none.
    ASSERT_EQ(intel().spawns.size(), 1u);
    EXPECT_EQ(intel().spawns.back().x, blue->x);

    blue->die();
    // The mode's handler is a coroutine, so the io context has to run it to its end before the
    // record can be read. The entry appears once, although die() was called as well.
    test::run_to_end(io, mode.on_player_death(blue, nullptr, 0));
    ASSERT_EQ(intel().deaths.size(), 1u);
    EXPECT_EQ(intel().deaths.back().x, blue->x);

    // Switching this off must bypass the selection completely, so the record keeps its single
    // spawn while the player still gets a life.
    mode.smart_spawns = false;
    server.round_lifecycle.respawn_player(blue);
    EXPECT_TRUE(blue->alive);
    EXPECT_EQ(intel().spawns.size(), 1u) << "the plain resolver placed this life";
}

TEST_F(SpawnSelectionTest, AModeProposalInsideTheTeamsSeaSpawnIsKeptUnchanged) {
    server.config.default_mode = "zom";
    test::VxlWriter writer;  // every column water
    for (int x = 0; x < 512; ++x) writer.fill_column(x, 400, 200, GROUND);
    load("sea", writer, "zombie_spawn_area = [((100, 100, 236), (20, 20, 4))]");
    auto owned = std::make_unique<ProposingMode>(server);
    // Taken before ownership moves to the server. Moving the unique_ptr doesn't move the mode
    // itself, so the reference stays valid.
    ProposingMode& mode = *owned;
    server.mode = std::move(owned);
    auto zombie = add_player(1, TEAM1);
    auto survivor = add_player(2, TEAM2);
    const Position in_sea{100.5, 100.5, 236.0};
    mode.proposal = in_sea;
    // The general check refuses this place. Its being kept below must therefore come from the
    // team's own sea spawn and not from passing as ordinary ground.
    ASSERT_FALSE(world().spawn_position_is_safe(in_sea));
    EXPECT_EQ(resolve_player_spawn(server, *zombie), in_sea);
    // The other team has no sea spawn and no land near: the water at its own anchor.
    const Position moved = resolve_player_spawn(server, *survivor);
    EXPECT_NE(moved, in_sea);
    EXPECT_TRUE(world()._player_body_is_clear(moved[0], moved[1], moved[2])) << xy(moved);
    // Both players were placed without the rescue reporting a failure.
    EXPECT_EQ(logs.count("rescue spawn failed"), 0u);
}

}  // namespace
}  // namespace kelvarn

/*
 * Exercises a world manager bound to a temporary maps folder: loading, block changes, surface
 * heights, air overrides, static light and ray casts. Many tests begin with the generated flat map
 * and call listen() so that later mutations land in feed, which they compare with
 * topology_version(). set_block and destroy_blocks change the map, keep side records such as block
 * health in step and notify listeners under a new version. Loading a map restarts the version but
 * keeps the subscriptions. Refused calls are expected to leave the version and the feed as they
 * were.
 */
#include "server/world/world_manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "support/fifo_guard.h"
#include "support/log_capture.h"
#include "world_fixture.h"

namespace kelvarn::world {
namespace {

using test_support::WorldFixture;

// One delivery to a mutation listener, in argument order, so that a whole feed can be compared
// with ==. Cells removed in one batch share the same version.
struct Recorded {
    int x, y, z;
    bool solid;
    std::uint32_t rgb;
    std::uint64_t version;
    bool operator==(const Recorded&) const = default;
};

class WorldManagerTest : public WorldFixture {
  protected:
    std::vector<Recorded> feed;
    // Where a test calls this matters: changes made earlier are missing from feed but still count
    // in the version. The subscription belongs to the current manager, so rebuild() would lose it.
    void listen() {
        world->subscribe_mutations(
            [this](int x, int y, int z, bool solid, std::uint32_t rgb, std::uint64_t v) {
                feed.push_back({x, y, z, solid, rgb, v});
            });
    }
    // Loading a name that has no file succeeds with the flat map, so no map has to be written
    // first.
    void load_flat() { ASSERT_TRUE(world->load_map("missing")); }
};

TEST_F(WorldManagerTest, MissingMapGivesTheFlatMap) {
    test::LogCapture logs;
    EXPECT_TRUE(world->load_map("nowhere"));
    EXPECT_TRUE(logs.contains("Map not found: " + (dir / "nowhere.vxl").string()));
    EXPECT_TRUE(logs.contains("Generating flat map..."));
    EXPECT_TRUE(logs.contains("Generated flat map")) << testing::PrintToString(logs.lines());
    EXPECT_EQ(world->map_name(), "flat");
    EXPECT_TRUE(world->get_solid(0, 0, FLAT_MAP_GROUND_Z));
    EXPECT_TRUE(world->get_solid(511, 511, FLAT_MAP_GROUND_Z));
    EXPECT_FALSE(world->get_solid(100, 100, FLAT_MAP_GROUND_Z - 1));
    EXPECT_EQ(world->get_color(7, 9, FLAT_MAP_GROUND_Z), FLAT_MAP_COLOR);
    EXPECT_EQ(world->get_height(300, 300), 62);
    const auto& raw = *world->map_raw_bytes();
    // The checksum covers exactly the bytes in map_raw_bytes(), also for a generated map that was
    // never read from a file.
    EXPECT_EQ(world->map_file_crc(),
              vrnlib::file_crc32({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}));
    EXPECT_NE(world->map_file_crc(), 0u);
    EXPECT_DOUBLE_EQ(world->world()->get_gravity(), 1.0);
}

// A retired world frees its map in slices, but never a map that something else still holds.
TEST_F(WorldManagerTest, ARetiredWorldReleasesOnlyAMapItAloneHolds) {
    load_flat();
    ASSERT_GT(world->map()->explicit_color_count(), 0u);
    {
        const std::shared_ptr<vrnlib::World> held = world->world_ptr();
        // true means there is nothing more to do, not that the map was freed: while `held` shares
        // the world, its blocks stay.
        EXPECT_TRUE(world->release_map_blocks(32));
        EXPECT_TRUE(held->map().get_solid(7, 9, FLAT_MAP_GROUND_Z));
    }
    {
        // Holding only the map, without its world, protects it as well.
        const std::shared_ptr<vrnlib::VXL> held = world->world()->map_ptr();
        EXPECT_TRUE(world->release_map_blocks(32));
        EXPECT_EQ(held->get_color(7, 9, FLAT_MAP_GROUND_Z), FLAT_MAP_COLOR);
    }
    // Counts the calls, including the last one that returns true. The limit of 32 keeps a release
    // that never finishes from looping forever.
    int slices = 1;
    while (!world->release_map_blocks(32)) ASSERT_LE(++slices, 32);
    EXPECT_GT(slices, 1) << "a whole map is not freed in one slice";
    EXPECT_EQ(world->map()->explicit_color_count(), 0u);
    EXPECT_FALSE(world->get_solid(7, 9, FLAT_MAP_GROUND_Z));
}

TEST_F(WorldManagerTest, ShallowMapLoadsLoweredBySourceShift) {
    test::VxlWriter w(64, 64);
    w.fill_column(10, 20, 30, 0x80FF0000u);
    write_map("Shallow", w);
    dir.write("Shallow.txt", "gravity = 0.5");
    test::LogCapture logs;
    // The .vxl ending is accepted and left out of map_name(). The text file with the same base
    // name supplies the gravity.
    ASSERT_TRUE(world->load_map("Shallow.vxl"));
    EXPECT_EQ(world->map_name(), "Shallow");
    // The map is 64 deep and the world 240, so its layers move down by 240 - 64 = 176 and the
    // bottoms line up: z 30 becomes 206.
    EXPECT_EQ(world->map()->source_z_shift(), 176);
    // A smaller map is centred: the offset is 224, which puts column (10, 20) at (234, 244).
    const int off = (512 - 64) / 2;
    EXPECT_TRUE(world->get_solid(10 + off, 20 + off, 30 + 176));
    EXPECT_FALSE(world->get_solid(10 + off, 20 + off, 29 + 176));
    EXPECT_EQ(world->get_height(10 + off, 20 + off), 206);
    EXPECT_DOUBLE_EQ(world->world()->get_gravity(), 0.5);
    EXPECT_TRUE(logs.contains("Loaded VXL with retail z normalization +176"));
    EXPECT_TRUE(logs.contains(
        "Loaded map: Shallow (file crc32=" + std::to_string(world->map_file_crc()) + ")"));
}

TEST_F(WorldManagerTest, UnsafeNamesAndBadFilesLeaveTheWorldAsItWas) {
    test::VxlWriter w(8, 64);
    write_map("good", w);
    ASSERT_TRUE(world->load_map("good"));
    const auto raw = world->map_raw_bytes();
    dir.write("bad.vxl", "\x05\x01\x02");
    // A plain missing name would return true with the flat map, so these have to fail outright
    // instead of falling back to it. "bad" is an acceptable name whose file has malformed
    // contents.
    for (const std::string name :
         {"../good", "sub/good", "..", "C:good", "/etc/passwd", "a\\b", "", "bad"}) {
        test::LogCapture logs;
        EXPECT_FALSE(world->load_map(name)) << name;
        EXPECT_TRUE(logs.contains("Error loading map " + name + ": ")) << name;
        EXPECT_EQ(world->map_name(), "good");
        EXPECT_EQ(world->map_raw_bytes(), raw);
    }

    // A FIFO under a map's name is refused at once, not waited on for a writer.
    const auto fifo = dir / "pipe.vxl";
    // Opening a FIFO for reading normally blocks until a writer appears, so the loader has to
    // notice the file type without waiting in such an open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::LogCapture logs;
    EXPECT_EQ(
        test::outcome_unless_blocked(
            [&] { return std::string(world->load_map("pipe") ? "loaded" : "refused"); }, fifo),
        "refused");
    EXPECT_TRUE(logs.contains("Error loading map pipe: cannot read " + fifo.string() +
                              ": not a regular file"));
    EXPECT_EQ(world->map_name(), "good");
    EXPECT_EQ(world->map_raw_bytes(), raw);
}

TEST_F(WorldManagerTest, SetBlockPublishesOneBatchEach) {
    load_flat();
    listen();
    EXPECT_TRUE(world->set_block(10, 10, 50, true, 0xFF123456u, 9.0));
    // The top byte of the colour passed in is not kept: 0xFF123456 is stored as 0x80123456, and
    // listeners receive 0x123456.
    EXPECT_EQ(world->get_color(10, 10, 50), 0x80123456u);
    EXPECT_EQ(*world->block_health().find({10, 10, 50}), 9.0);
    EXPECT_TRUE(world->set_block(10, 10, 50, false));
    EXPECT_FALSE(world->block_health().contains({10, 10, 50}));
    // x = -1 and z = 240 lie outside the map. Both calls are refused without a delivery or a new
    // version, so the version stays at 2 below.
    EXPECT_FALSE(world->set_block(-1, 0, 0, true, 1));
    EXPECT_FALSE(world->set_block(0, 0, 240, true, 1));
    EXPECT_EQ(feed,
              (std::vector<Recorded>{{10, 10, 50, true, 0x123456, 1}, {10, 10, 50, false, 0, 2}}));
    EXPECT_EQ(world->topology_version(), 2u);
    EXPECT_TRUE(world->dirty_columns().contains({10, 10}));
    // Health 0 on a new cell records nothing.
    world->set_block(11, 11, 50, true, 1, 0.0);
    EXPECT_FALSE(world->block_health().contains({11, 11, 50}));
}

TEST_F(WorldManagerTest, DestroyBlocksIsOneBatch) {
    load_flat();
    listen();
    // Two solid cells mixed with a duplicate, a cell that is already air and one outside the map.
    // Only the first two are removed, in the order given, and both carry version 1.
    const std::vector<Cell> cells{{5, 5, 62}, {6, 5, 62}, {5, 5, 62}, {5, 5, 10}, {600, 0, 0}};
    const auto removed = world->destroy_blocks(cells);
    EXPECT_EQ(removed, (std::vector<Cell>{{5, 5, 62}, {6, 5, 62}}));
    EXPECT_EQ(world->topology_version(), 1u);
    EXPECT_EQ(feed, (std::vector<Recorded>{{5, 5, 62, false, 0, 1}, {6, 5, 62, false, 0, 1}}));
    // A batch that removes nothing publishes nothing and does not use up a version.
    EXPECT_TRUE(world->destroy_blocks({{5, 5, 62}, {1, 1, 1}}).empty());
    EXPECT_EQ(world->topology_version(), 1u);
    EXPECT_EQ(feed.size(), 2u);
    // The faces that removal exposed carry explicit colours now.
    EXPECT_TRUE(world->map()->has_explicit_color(5, 5, 63));
}

TEST_F(WorldManagerTest, TheSurfaceHeightFollowsChangesToItsColumnAndANewMap) {
    load_flat();
    // Read first, so each change below must replace a cached height.
    EXPECT_EQ(world->get_height(40, 41), 62);
    EXPECT_EQ(world->get_height(41, 41), 62);
    // z grows downwards, so a block at 20 lies above the ground at 62 and becomes the surface of
    // its own column only.
    ASSERT_TRUE(world->set_block(40, 41, 20, true, 0xFF112233u));
    EXPECT_EQ(world->get_height(40, 41), 20);
    EXPECT_EQ(world->get_height(41, 41), 62);
    ASSERT_TRUE(world->set_block(40, 41, 20, false));
    EXPECT_EQ(world->get_height(40, 41), 62);
    ASSERT_EQ(world->destroy_blocks({{41, 41, 62}}).size(), 1u);
    EXPECT_EQ(world->get_height(41, 41), 63);
    // Outside the map the height is 239, the lowest layer, rather than an error.
    EXPECT_EQ(world->get_height(-1, 0), 239);
    EXPECT_EQ(world->get_height(0, 512), 239);

    test::VxlWriter w(512, 64);
    w.fill_column(40, 41, 30, 0x80FF0000u);
    write_map("Tall", w);
    ASSERT_TRUE(world->load_map("Tall"));
    // The new map must replace the height cached for the flat one: 30 + 176 = 206 instead of 62.
    EXPECT_EQ(world->get_height(40, 41), 30 + world->map()->source_z_shift());
}

TEST_F(WorldManagerTest, FailingListenerDoesNotStopDelivery) {
    load_flat();
    // Subscribed before the recording listener, so each exception is thrown with a delivery still
    // outstanding.
    const auto bad = world->subscribe_mutations(
        [](int, int, int, bool, std::uint32_t, std::uint64_t) { throw std::runtime_error("x"); });
    listen();
    test::LogCapture logs;
    world->destroy_blocks({{1, 1, 62}, {2, 1, 62}, {3, 1, 62}});
    EXPECT_EQ(feed.size(), 3u);
    // Listeners are called once per cell, so one batch of three cells logs three failures.
    EXPECT_EQ(logs.count("Terrain mutation listener failed"), 3u);
    world->unsubscribe_mutations(bad);
    // An id that was never handed out is ignored.
    world->unsubscribe_mutations(999);
    EXPECT_THROW(world->subscribe_mutations(nullptr), TypeError);
    // The listener table survives a load; the version restarts.
    load_flat();
    EXPECT_EQ(world->topology_version(), 0u);
    world->set_block(1, 1, 40, true, 5);
    EXPECT_EQ(feed.back().version, 1u);
}

TEST_F(WorldManagerTest, AirOverrides) {
    load_flat();
    world->set_block(3, 4, 40, true, 1);
    world->destroy_blocks({{3, 4, 40}, {3, 4, 62}});
    // This column is emptied at z 62 and then filled again, so it must not appear in the snapshot.
    world->destroy_blocks({{1, 9, 62}});
    world->set_block(1, 9, 62, true, 1);
    const auto snap = world->snapshot_air_overrides();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].x, 3);
    EXPECT_EQ(snap[0].y, 4);
    // Bit z of the mask stands for the cell at height z; 40 and 62 both fall into the first 64-bit
    // word. The block at 40 was placed during play, yet its removal is recorded too.
    EXPECT_EQ(snap[0].mask[0], (std::uint64_t{1} << 40) | (std::uint64_t{1} << 62));
}

TEST_F(WorldManagerTest, RecolourKeepsHealthAndDamage) {
    load_flat();
    world->set_block(20, 20, 61, true, 0xFF0000, 9.0);
    world->apply_block_damage(20, 20, 61, 2.0);
    listen();
    // No health is passed, so the recorded 9.0 and the damage of 2.0 stay with the block.
    EXPECT_TRUE(world->set_block(20, 20, 61, true, 0x00FF00));
    EXPECT_EQ(*world->block_health().find({20, 20, 61}), 9.0);
    EXPECT_EQ(*world->block_damage().find({20, 20, 61}), 2.0);
    // The shade entry packs two colours: the one before the recolour, shifted up by 24 bits, and
    // the new one in the low 24 bits.
    EXPECT_EQ(*world->block_shade().find({20, 20, 61}), (std::uint64_t{0xFF0000} << 24) | 0x00FF00);
    EXPECT_EQ(feed.size(), 1u);
    // Placing the block gave version 1 and the recolour gives 2, so damage that does not destroy a
    // block leaves the version alone.
    EXPECT_EQ(world->topology_version(), 2u);
}

TEST_F(WorldManagerTest, UserBlockHealthFollowsTheMode) {
    EXPECT_EQ(world->user_block_health(9.0), 9.0);
    // The manager was built before this change, so it has to read the configuration at the time of
    // the call. Here no health is given at all, while the mode set below replaces the requested
    // 9.0 with the default.
    config.ugc_runtime = true;
    EXPECT_FALSE(world->user_block_health(9.0).has_value());
    config.ugc_runtime = false;
    config.default_mode = "cctf";
    EXPECT_EQ(world->user_block_health(9.0), DEFAULT_BLOCK_HEALTH);
}

TEST_F(WorldManagerTest, StaticLightRestoration) {
    load_flat();
    std::vector<std::uint32_t> seen;
    // The listener list is optional and has to be created before anything can be added.
    world->static_light_listeners.emplace();
    world->static_light_listeners->push_back(
        [](int, int, int, std::uint32_t) { throw std::runtime_error("boom"); });
    world->static_light_listeners->push_back(
        [&](int, int, int, std::uint32_t rgb) { seen.push_back(rgb); });
    // The first listener throws, and the second must still get the colour, packed as 0x010203 from
    // {1, 2, 3}.
    EXPECT_TRUE(world->restore_static_light_block(9, 9, 61, {1, 2, 3}));
    EXPECT_EQ(seen, std::vector<std::uint32_t>{0x010203});
    EXPECT_EQ(world->static_light_cells().at({9, 9, 61}), 0x010203u);
    // Unlike set_block, restoring light does not count as a terrain change: no new version and no
    // dirty column.
    EXPECT_EQ(world->topology_version(), 0u);
    EXPECT_TRUE(world->dirty_columns().empty());
    EXPECT_FALSE(world->restore_static_light_block(9, 9, 240, {1, 2, 3}));
}

TEST_F(WorldManagerTest, Raycast) {
    load_flat();
    EXPECT_EQ(world->raycast(100.5, 100.5, 10.5, 0, 0, 1), (Cell{100, 100, 62}));
    EXPECT_FALSE(world->raycast(100.5, 100.5, 10.5, 0, 0, -1).has_value());
    EXPECT_FALSE(world->raycast(1.5, 1.5, 10.5, -1, 0, 0).has_value());
    // A manager that has not loaded a map answers as if everything were air with colour 0, and
    // refuses changes instead of failing.
    WorldManager empty(config);
    EXPECT_FALSE(empty.raycast(1, 1, 1, 0, 0, 1).has_value());
    EXPECT_FALSE(empty.get_solid(1, 1, 1));
    EXPECT_EQ(empty.get_color(1, 1, 62), 0u);
    EXPECT_FALSE(empty.set_block(1, 1, 1, true, 1));
    EXPECT_TRUE(empty.destroy_blocks({{1, 1, 1}}).empty());
}

// Where the exact walk finds nothing, the ray is sampled every 0.1 with coordinates truncated
// toward zero, so a ray just west of the map (x in (-1, 0)) still meets column 0; -1 and the
// map's size are outside, and a NaN direction meets nothing.
TEST_F(WorldManagerTest, RaycastSamplesWhatTheExactWalkCannotSee) {
    load_flat();
    // Target for the rays along y: from y 10.5 its near face is 4.5 away, so a reach of 4.5 just
    // misses it and 8.0 hits.
    ASSERT_TRUE(world->set_block(0, 15, 61, true, 0x808080));
    struct Case {
        const char* name;
        double x, y, z, dx, dy, dz, reach;
        std::optional<Cell> hit;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // x = -0.5 truncates to column 0, while -1.0 stays -1 and is outside. From z 60.5 the ground
    // at 62 is 1.5 away: a reach of exactly 1.5 finds nothing, 3.0 finds it.
    const std::vector<Case> cases = {
        {"west of column 0, down to the ground", -0.5, 10.5, 60.5, 0, 0, 1, 3.0, Cell{0, 10, 62}},
        {"west of column 0, short of the ground", -0.5, 10.5, 60.5, 0, 0, 1, 1.5, std::nullopt},
        {"west of column 0, along it to a block", -0.5, 10.5, 61.5, 0, 1, 0, 8.0, Cell{0, 15, 61}},
        {"west of column 0, short of the block", -0.5, 10.5, 61.5, 0, 1, 0, 4.5, std::nullopt},
        {"on x = -1", -1.0, 10.5, 60.5, 0, 0, 1, 3.0, std::nullopt},
        {"on x = 512", 512.0, 10.5, 60.5, 0, 0, 1, 3.0, std::nullopt},
        {"NaN direction", 100.5, 100.5, 60.5, nan, 0, 1, 3.0, std::nullopt},
        {"down inside the map", 100.5, 100.5, 10.5, 0, 0, 1, 64.0, Cell{100, 100, 62}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(world->raycast(c.x, c.y, c.z, c.dx, c.dy, c.dz, c.reach), c.hit);
    }
}

}  // namespace
}  // namespace kelvarn::world

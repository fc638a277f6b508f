/*
 * Writes a map and its navigation cache to a temporary directory and checks when loading a
 * snapshot uses that cache. A snapshot with the same bytes and no changes is a hit. One that
 * carries changed cells must build its atlas from the changed copy.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/bots/legacy/worker_voxel_world.h"
#include "support/botnav_cache.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots::legacy {
namespace {

TEST(LegacyWorkerWorldCache, OnlyAnUnchangedMapReadsItsCacheFile) {
    test::TempDir maps;
    test::VxlWriter writer(512, 240);
    writer.heightmap([](int x, int) { return x < 100 ? 200 : 190; }, 0xFF405060u);
    writer.fill_column(511, 511, 239, 0xFF405060u);
    const auto bytes = writer.bytes();
    writer.write(maps.path() / "hills.vxl");
    test::write_botnav_cache(maps.path(), "hills.vxl", bytes);

    MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.map_name = "hills.vxl";
    snapshot.map_directory = maps.path().string();
    snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    WorkerVoxelWorld world(nullptr);
    world.load(snapshot);
    EXPECT_TRUE(world.navigation_cache_hit());

    VoxelChange raised;
    raised.x = 10;
    raised.y = 10;
    raised.z = 199;
    raised.solid = true;
    // The same map with one voxel added: the file and its cache still agree, but the cache no
    // longer describes this world.
    snapshot.changed_cells = {raised};
    world.load(snapshot);
    ASSERT_TRUE(world.ready());
    EXPECT_FALSE(world.navigation_cache_hit());
    // The atlas was built from the changed copy.
    EXPECT_EQ(world.navigation_atlas()->primary_support[10 * 512 + 10], 199);
}

}  // namespace
}  // namespace kelvarn::bots::legacy

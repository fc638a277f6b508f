// The bot workers' collision copies agree with the server's map cell for cell: each copy is
// built from the snapshot the director hands its supervisor and then kept current with the
// committed changes the director publishes, for the generated flat map, for a shallow map file
// that the loader lowers and cleans of markers, and for terrain committed before and after the
// director started.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "modes/mode_registry.h"
#include "server/bots/legacy/worker_voxel_world.h"
#include "server/bots/navigation/simple_voxel_world.h"
#include "server/bots/runtime/bot_director.h"
#include "support/botnav_cache.h"
#include "support/flat_server.h"
#include "support/queued_supervisor.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

using test::run_awaitable;

// Keeps what the director hands a worker: the snapshot and every change published after it.
class RecordingSupervisor : public test::QueuedIntentSupervisor {
  public:
    void start(Shared<MapSnapshot> snapshot) override { *snapshot_ = std::move(snapshot); }
    void publish_map(Shared<MapSnapshot> snapshot) override {
        *snapshot_ = std::move(snapshot);
        delta_->changed_cells.clear();
    }
    void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                              std::int64_t topology_version) override {
        delta_->map_epoch = map_epoch;
        delta_->topology_version = topology_version;
        delta_->changed_cells.push_back(change);
    }
    bool submit_frame(Shared<PerceptionFrame>) override { return true; }

    std::shared_ptr<Shared<MapSnapshot>> snapshot_ = std::make_shared<Shared<MapSnapshot>>();
    std::shared_ptr<WorldDelta> delta_ = std::make_shared<WorldDelta>();
};

ServerConfig config_with_maps(const std::filesystem::path& maps) {
    ServerConfig config;
    config.maps_path = maps.string();
    return config;
}

// The maps folder exists before the server that is bound to it.
struct MapsFolder {
    test::TempDir dir;
};

class WorkerMapAgreement : protected MapsFolder, public test::FlatServerTest {
  protected:
    WorkerMapAgreement() : FlatServerTest(test::FlatMap::own, config_with_maps(dir.path())) {
        server.mode = modes::get_mode_class("tdm")->create(server);
        run_awaitable(io, server.mode->on_mode_start());
        server.config.bots.population_mode = "admin";
    }
    ~WorkerMapAgreement() override {
        if (director) run_awaitable(io, director->close());
    }

    void start_director() {
        auto supervisor = std::make_unique<RecordingSupervisor>();
        snapshot_ = supervisor->snapshot_;
        delta_ = supervisor->delta_;
        director = std::make_unique<BotDirector>(server, std::move(supervisor));
        run_awaitable(io, director->start(0));
        ASSERT_TRUE(*snapshot_);
    }

    const MapSnapshot& snapshot() const { return **snapshot_; }

    // Both workers' copies, loaded from the snapshot and given the changes published since,
    // hold exactly the server's solid cells; notes whether each read the atlas from a cache.
    void expect_workers_agree(const std::string& what) {
        nav::SimpleVoxelWorld current(nullptr);
        current.load(snapshot());
        legacy::WorkerVoxelWorld old(nullptr);
        old.load(snapshot());
        if (!delta_->changed_cells.empty()) {
            current.apply(*delta_);
            old.apply(*delta_);
        }
        const nav::CompactVoxelMap* copy = current.collision_map();
        ASSERT_NE(copy, nullptr) << what;
        const auto* map = server.world_manager->map();
        int mismatches = 0;
        for (int y = 0; y < 512 && mismatches < 5; ++y) {
            for (int x = 0; x < 512 && mismatches < 5; ++x) {
                const nav::ColumnMask& column = copy->iter_column_masks()[std::size_t(y) * 512 + x];
                for (int z = 0; z < 240; ++z) {
                    const bool solid = map->get_solid(x, y, z);
                    if (column.test(z) == solid && old.solid(x, y, z) == solid) continue;
                    ADD_FAILURE() << what << ": cell " << x << "," << y << "," << z << " server "
                                  << solid << " current worker " << column.test(z)
                                  << " legacy worker " << old.solid(x, y, z);
                    ++mismatches;
                    break;
                }
            }
        }
        cache_hits_ = {current.atlas_from_cache(), old.navigation_cache_hit()};
    }

    std::unique_ptr<BotDirector> director;
    std::shared_ptr<Shared<MapSnapshot>> snapshot_;
    std::shared_ptr<WorldDelta> delta_;
    std::pair<bool, bool> cache_hits_{false, false};
};

TEST_F(WorkerMapAgreement, TheGeneratedFlatMapDecodesToTheServersGround) {
    ASSERT_EQ(server.world_manager->map_name(), "flat");
    start_director();
    // The ground voxel at 62 rests on solid cells down to the waterbed on both sides.
    const auto* map = server.world_manager->map();
    EXPECT_EQ(map->surface_z(100, 200), world::FLAT_MAP_GROUND_Z);
    EXPECT_TRUE(map->get_solid(100, 200, 150));
    const auto& raw = *snapshot().raw_vxl;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    EXPECT_EQ(vrnlib::raw_vxl_size({bytes, raw.size()}).highest_z, 239);
    EXPECT_EQ(raw.size(), server.world_manager->map_raw_bytes()->size())
        << "the snapshot carries the map's bytes as loaded";
    EXPECT_EQ(&raw, server.world_manager->map_raw_bytes().get())
        << "the bytes are the world's own, not a copy made on the loop";
    expect_workers_agree("flat map");
}

TEST_F(WorkerMapAgreement, AShallowMapFileWithMarkersDecodesAsTheLoaderPlacedIt) {
    // 64 rows of hills, lowered by about 180 at load; a green marker voxel with air above it leaves
    // the collision map, one under a roof stays.
    test::VxlWriter hills = test::hill_map();
    hills.set(300, 300, 3, 0x8000F000u);
    hills.set(301, 300, 3, 0x8000F000u);
    hills.set(301, 300, 2, 0x80808080u);
    hills.write(dir / "hills.vxl");
    ASSERT_TRUE(server.world_manager->load_map("hills"));
    const auto* map = server.world_manager->map();
    const int shift = map->source_z_shift();
    ASSERT_GT(shift, 170);
    ASSERT_FALSE(map->get_solid(300, 300, 3 + shift));
    ASSERT_TRUE(map->get_solid(301, 300, 3 + shift));
    test::write_botnav_cache(dir.path(), "hills", hills.bytes());
    start_director();
    EXPECT_TRUE(snapshot().changed_cells.empty());
    expect_workers_agree("map file");
    EXPECT_EQ(cache_hits_, std::pair(true, true)) << "the unchanged file's cache is used";
}

TEST_F(WorkerMapAgreement, TerrainCommittedBeforeAndAfterTheDirectorStartedReachesTheWorkers) {
    test::VxlWriter hills = test::hill_map();
    hills.write(dir / "hills.vxl");
    ASSERT_TRUE(server.world_manager->load_map("hills"));
    test::write_botnav_cache(dir.path(), "hills", hills.bytes());
    auto& world = *server.world_manager;
    const int top = world.map()->surface_z(200, 200);
    // Before the director: a dug cell, a built one, a block line's worth of removals.
    ASSERT_TRUE(world.set_block(200, 200, top, false));
    ASSERT_TRUE(
        world.set_block(210, 205, world.map()->surface_z(210, 205) - 1, true, 0x112233, 120.0));
    world.destroy_blocks({{220, 220, world.map()->surface_z(220, 220)},
                          {221, 220, world.map()->surface_z(221, 220)}});
    // Built and removed again: the copy must end as air there too.
    ASSERT_TRUE(world.set_block(230, 230, 10, true, 0x445566));
    ASSERT_TRUE(world.set_block(230, 230, 10, false));
    start_director();
    EXPECT_EQ(snapshot().topology_version, std::int64_t(world.topology_version()));
    EXPECT_FALSE(snapshot().changed_cells.empty());
    expect_workers_agree("changes before the start");
    EXPECT_EQ(cache_hits_, std::pair(false, false)) << "a changed map builds its atlas";

    // After the start: the changes arrive as a delta on top of the snapshot.
    ASSERT_TRUE(world.set_block(300, 310, world.map()->surface_z(300, 310), false));
    ASSERT_TRUE(world.set_block(200, 200, top, true, 0x778899));
    ASSERT_FALSE(delta_->changed_cells.empty());
    expect_workers_agree("changes after the start");
}

}  // namespace
}  // namespace kelvarn::bots

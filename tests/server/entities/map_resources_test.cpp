// The map's crates and static lights as a real server rebuilds them from real map files and
// sidecars written to a temporary folder.

#include "server/entities/map_resources.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vxl_writer.h"

namespace kelvarn {
namespace {

using nlohmann::json;

// Rows are counted downward, so a larger z lies deeper. This is the surface row after loading,
// whatever the height of the file.
constexpr int FIXTURE_GROUND = 200;
constexpr std::uint32_t EARTH = 0x7F446688u;
// Each marker colour belongs to a light family, and the family picks the palette entry. Green
// pairs with static_light_color0 in the shallow map, while blue is reported as family 1 in the
// lights map.
constexpr std::uint32_t GREEN_MARKER = 0x7F00F000u;
constexpr std::uint32_t BLUE_MARKER = 0x7F0000F0u;

// Coordinates are rows of the file, before any vertical shift by the loader: z 140 in a 230-row
// file ends up at 150.
struct Marker {
    int x, y, z;
    std::uint32_t color;
};

// Each test writes a map into its own folder, loads it through the world manager, calls rebuild()
// and then reads the outcome from the entity registry, the world's voxels and the log.
class MapResourceTest : public ::testing::Test {
  protected:
    MapResourceTest() : server(io.get_executor(), config_for(dir)) {}

    // Static and fed the folder as an argument, so that it can run in the constructor's
    // initializer list and also configure a second server on the same maps.
    static ServerConfig config_for(const test::TempDir& dir) {
        ServerConfig config;
        config.maps_path = (dir / "maps").string();
        return config;
    }

    // Writes a map whose ground lies at FIXTURE_GROUND once loaded: a file of `height` rows is
    // lowered by 240 - height. One water column keeps a full-height file from being lowered.
    void write_map(const std::string& name, const json& sidecar, int height = 240,
                   const std::vector<Marker>& markers = {},
                   const std::function<bool(int, int)>& water = {}) {
        // With 230 rows the ground is written at 200 - 10 = 190, and the loader's shift of 10
        // brings it back to 200.
        const int file_ground = FIXTURE_GROUND - (240 - height);
        test::VxlWriter writer(512, height);
        writer.heightmap([&](int, int) { return file_ground; }, EARTH);
        writer.remove(0, 0, file_ground);
        // An empty std::function converts to false and throws when called, so the scan runs only
        // when a predicate was passed.
        if (water) {
            for (int x = 0; x < 512; ++x) {
                for (int y = 0; y < 512; ++y) {
                    if (water(x, y)) writer.remove(x, y, file_ground);
                }
            }
        }
        // Set after the ground and the water, so that neither step can overwrite or remove a
        // marker.
        for (const Marker& m : markers) writer.set(m.x, m.y, m.z, m.color);
        std::filesystem::create_directories(dir / "maps");
        writer.write(dir / ("maps/" + name + ".vxl"));
        // Passing nullptr gives a null json, which means a map with no sidecar at all rather than
        // an empty one.
        if (!sidecar.is_null()) dir.write("maps/" + name + ".json", sidecar.dump());
    }

    // ASSERT_TRUE returns from the function it stands in, so this helper has to stay void.
    void load(const std::string& name) { ASSERT_TRUE(server.world_manager->load_map(name)); }

    // The result follows the registry's order, not the order of `kinds`; the tests index into it
    // and so depend on placement order. A kind listed twice would return its entities twice.
    std::vector<MapEntityPtr> of_kind(std::initializer_list<std::string_view> kinds) {
        std::vector<MapEntityPtr> out;
        for (const auto& entity : server.entity_registry.all()) {
            for (const auto kind : kinds) {
                if (entity->kind == kind) out.push_back(entity);
            }
        }
        return out;
    }
    // Covers the jetpack kind too, so an unexpected jetpack crate would upset the counts below.
    std::vector<MapEntityPtr> crates() {
        return of_kind({MAP_AMMO_KIND, MAP_HEALTH_KIND, MAP_BLOCK_KIND, MAP_JETPACK_KIND});
    }
    world::WorldManager& world() { return *server.world_manager; }

    test::TempDir dir;
    asio::io_context io;
    KelvarnServer server;
};

// Yields null both for an entity without a behaviour and for one whose behaviour is of another
// type.
std::shared_ptr<PickupCrateBehavior> crate_behavior(const MapEntity& entity) {
    return std::dynamic_pointer_cast<PickupCrateBehavior>(entity.behavior);
}

TEST_F(MapResourceTest, WithoutAuthoredDropPointsNineCratesSurroundTheBasesAndTheCentre) {
    // A pool under the map centre: the centre spots move to the nearest dry ground.
    write_map("plain", nullptr, 240, {},
              [](int x, int y) { return x >= 244 && x <= 268 && y >= 250 && y <= 262; });
    load("plain");
    // Applied before the rebuild, because the crates' behaviours are expected to carry this value
    // as their respawn delay.
    server.config.game_rules.apply({{"RULE_CRATES_SPAWN_TIME", std::int64_t{40}}});
    // Opened after the load, so that the messages checked are those of the rebuild.
    test::LogCapture logs;
    server.map_resources->rebuild();

    const auto placed = crates();
    ASSERT_EQ(placed.size(), 9u);
    // Types repeat in this order within every group of three: crate 7 has 7 % 3 = 1 and is a
    // health crate.
    const std::vector<int> cycle{retail::AMMO_CRATE, retail::HEALTH_CRATE, retail::BLOCK_CRATE};
    const std::vector<std::string_view> kinds{MAP_AMMO_KIND, MAP_HEALTH_KIND, MAP_BLOCK_KIND};
    // Collects raw addresses, so nine crates sharing three behaviours leave three entries.
    std::set<const EntityBehavior*> behaviors;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(i);
        const MapEntity& crate = *placed[i];
        EXPECT_EQ(crate.type, cycle[i % 3]);
        EXPECT_EQ(crate.kind, kinds[i % 3]);
        EXPECT_EQ(crate.state, ENTITY_STATE_NEUTRAL);
        // On a dry column's surface, at the column centre.
        EXPECT_EQ(crate.z, FIXTURE_GROUND);
        EXPECT_EQ(crate.x - std::floor(crate.x), 0.5);
        EXPECT_EQ(crate.y - std::floor(crate.y), 0.5);
        EXPECT_FALSE(world().is_water_column(int(crate.x), int(crate.y)));
        // One shared behaviour per type, set up for air drops with the configured delay.
        const auto behavior = crate_behavior(crate);
        ASSERT_NE(behavior, nullptr);
        // The first three crates stand for their types: crate 7 must hold the very object that
        // crate 1 holds.
        EXPECT_EQ(behavior.get(), placed[i % 3]->behavior.get());
        behaviors.insert(behavior.get());
        EXPECT_EQ(behavior->respawn_delay, 40.0);
        EXPECT_TRUE(behavior->airdrop);
        EXPECT_EQ(behavior->drop_start_z, 1.0);
        EXPECT_EQ(behavior->sound_id, (std::vector<int>{13, 14, 15}[i % 3]));
    }
    EXPECT_EQ(behaviors.size(), 3u);

    // The base groups: 8 cells either side of and in front of each side's base anchor.
    for (const int team : {retail::TEAM1, retail::TEAM2}) {
        SCOPED_TRACE(team);
        const auto anchor = world().team_base_anchor(team);
        // Moves the anchor to the centre of its column, where crates stand. Halves and whole
        // offsets of 8 are exact in a double, so EXPECT_EQ is enough.
        const double bx = std::floor(anchor[0]) + 0.5;
        const double by = std::floor(anchor[1]) + 0.5;
        // Crates 0 to 2 belong to the first team, 3 to 5 to the second, and 6 to 8 to the centre.
        const std::size_t first = team == retail::TEAM1 ? 0 : 3;
        EXPECT_EQ(placed[first]->x, bx + 8);
        EXPECT_EQ(placed[first]->y, by);
        EXPECT_EQ(placed[first + 1]->x, bx - 8);
        EXPECT_EQ(placed[first + 2]->y, by + 8);
    }
    // The centre group left the pool for its shore.
    for (std::size_t i = 6; i < 9; ++i) {
        // The pool's last columns are 268 and 262, with centres at 268.5 and 262.5, so 269 and 263
        // are the first coordinates beyond it.
        EXPECT_TRUE(placed[i]->x < 244 || placed[i]->x > 269 || placed[i]->y < 250 ||
                    placed[i]->y > 263)
            << placed[i]->x << "," << placed[i]->y;
        // Leaving the pool is not enough: a crate moved to a distant dry column would pass the
        // check above but fail this one.
        EXPECT_LT(std::hypot(placed[i]->x - 256, placed[i]->y - 256), 24);
    }
    EXPECT_TRUE(of_kind({MAP_FLARE_KIND}).empty());
    EXPECT_TRUE(logs.contains("Map resources rebuilt for plain: 9 pickups, 0 static flare lights"));
}

// A single authored crate type is enough to switch off the whole fallback: one health point gives
// one crate, with no ammo or block crates added.
TEST_F(MapResourceTest, AuthoredPointsReplaceTheFallbackAndTakeTheMapsVerticalShift) {
    // A file ten rows short: everything it names is loaded ten rows lower.
    write_map(
        "shallow",
        {{"health_crate_drop_points", {{100, 100, 100}}}, {"static_light_color0", {255, 128, 0}}},
        230, {{300, 300, 140, GREEN_MARKER}});
    load("shallow");
    // The z values expected below, 110 and 150, both rest on this shift of 240 - 230 rows.
    ASSERT_EQ(world().map()->source_z_shift(), 10);
    test::LogCapture logs;
    server.map_resources->rebuild();

    const auto placed = crates();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0]->type, retail::HEALTH_CRATE);
    EXPECT_EQ(placed[0]->kind, MAP_HEALTH_KIND);
    // An authored point is used as given apart from the shift: x and y are not moved to 100.5, and
    // z 110 stays high above the ground at 200.
    EXPECT_EQ((EntityVec{placed[0]->x, placed[0]->y, placed[0]->z}), (EntityVec{100, 100, 110}));

    // The marker was found in the loaded frame already; its voxel comes back as the light.
    const auto lights = of_kind({MAP_FLARE_KIND});
    ASSERT_EQ(lights.size(), 1u);
    const MapEntity& light = *lights[0];
    EXPECT_EQ(light.type, retail::FLARE_BLOCK);
    // 140 in the file plus 10. Shifting the marker a second time would give 160.
    EXPECT_EQ((EntityVec{light.x, light.y, light.z}), (EntityVec{300, 300, 150}));
    // The colour comes from the sidecar's palette, not from the marker voxel.
    EXPECT_EQ(light.color, (EntityColor{255, 128, 0}));
    EXPECT_EQ(light.state, ENTITY_STATE_NEUTRAL);
    EXPECT_EQ(light.player_id, 0);
    EXPECT_EQ(light.behavior, nullptr);
    EXPECT_TRUE(world().get_solid(300, 300, 150));
    // The cell map packs the colour as red, green, blue: 255, 128, 0 becomes FF, 80, 00.
    EXPECT_EQ(world().static_light_cells().at({300, 300, 150}), 0xFF8000u);
    EXPECT_TRUE(
        logs.contains("Map resources rebuilt for shallow: 1 pickups, 1 static flare lights"));
}

TEST_F(MapResourceTest, LightsAreBoundedAndUnusablePlacementsAreSkippedWithWarnings) {
    json rows = json::array();
    // Lies below the 240 rows of the map. Being first, it falls within the bound and uses up one
    // of its slots without becoming a light.
    rows.push_back({{"item", "static_flare"}, {"position", {10, 10, 250}}, {"color", {1, 2, 3}}});
    // Fills rows of 60 distinct cells: i = 59 lands on (69, 10) and i = 60 on (10, 11). At z 150
    // they hang in open air, so a solid cell there can only be a light.
    for (int i = 0; i < 2999; ++i) {
        rows.push_back({{"item", "static_flare"},
                        {"position", {10 + i % 60, 10 + i / 60, 150}},
                        {"color", {200, 100, 50}}});
    }
    // Only family 0 has a palette entry, so both blue markers go without a colour. Of the two ammo
    // points, x = 600 is outside the 512 columns and the other is kept.
    write_map("lights",
              {{"ugc_entities", rows},
               {"static_light_color0", {0, 255, 0}},
               {"ammo_crate_drop_points", {{600, 10, 30}, {20, 20, 200}}}},
              240, {{400, 400, 150, BLUE_MARKER}, {402, 400, 150, BLUE_MARKER}});
    load("lights");
    test::LogCapture logs;
    server.map_resources->rebuild();

    EXPECT_EQ(crates().size(), 1u);
    EXPECT_TRUE(logs.contains("Ignoring out-of-world map pickup at (600.0, 10.0, 30.0)"));
    EXPECT_TRUE(
        logs.contains("Skipped 2 static-light markers on lights because their map "
                      "palette is missing (family counts: 1=2)"));
    // 3000 is the odd row plus the 2999 of the grid; the two markers were dropped before the
    // count.
    EXPECT_TRUE(logs.contains("Map declares 3000 static lights; truncating to bounded limit 2048"));
    EXPECT_TRUE(
        logs.contains("Ignoring out-of-world static light at (10.0, 10.0, 250.0) on lights"));
    EXPECT_TRUE(
        logs.contains("Map resources rebuilt for lights: 1 pickups, 2047 static flare lights"));

    // Authored lights first, in sidecar order, up to the bound.
    EXPECT_EQ(of_kind({MAP_FLARE_KIND}).size(), 2047u);
    // Takes the loop's i, not the position in the sidecar. The 2048 admitted entries are the
    // out-of-world one and i = 0 to 2046, so the last kept light is at (16, 44) and the first
    // dropped at (17, 44).
    const auto cell_of = [](int row) { return EntityCell{10 + row % 60, 10 + row / 60, 150}; };
    const EntityCell last_kept = cell_of(2046);
    const EntityCell first_dropped = cell_of(2047);
    EXPECT_TRUE(world().get_solid(last_kept[0], last_kept[1], last_kept[2]));
    EXPECT_FALSE(world().get_solid(first_dropped[0], first_dropped[1], first_dropped[2]));
    // The file had a voxel here. A skipped marker is still taken out of the terrain, although no
    // light replaces it.
    EXPECT_FALSE(world().get_solid(400, 400, 150));
}

TEST_F(MapResourceTest, EveryRebuildReplacesOnlyTheMapsOwnEntities) {
    write_map("plain", nullptr);
    // No map yet: nothing to place.
    server.map_resources->rebuild();
    EXPECT_EQ(server.entity_registry.size(), 0u);

    load("plain");
    // Neither this kind nor the projectile's is one that a rebuild places, so both entities have
    // to outlive it.
    const auto deployable = server.entity_registry.place(retail::LANDMINE_ENTITY, 5, 5,
                                                         FIXTURE_GROUND, {.kind = "deployable"});
    const auto projectile =
        server.entity_registry.place(retail::ROCKET_ENTITY, 6, 6, 100, {.kind = "projectile"});
    server.map_resources->rebuild();
    const auto first = crates();
    ASSERT_EQ(first.size(), 9u);
    // A crate waiting to return is still the map's own. If the rebuild passed over it, a tenth
    // crate would remain.
    first[0]->alive = false;  // collected, waiting to return
    first[0]->respawn_at = 1e12;

    server.map_resources->rebuild();
    const auto second = crates();
    ASSERT_EQ(second.size(), 9u);
    // `first` keeps the old entities readable after the registry has let them go. The lookups also
    // show that no new crate took over an old id.
    for (const auto& old : first) {
        EXPECT_EQ(server.entity_registry.get(old->entity_id), nullptr) << old->entity_id;
    }
    EXPECT_EQ(server.entity_registry.get(deployable->entity_id), deployable);
    EXPECT_EQ(server.entity_registry.get(projectile->entity_id), projectile);
    // Nine new crates plus the deployable and the projectile.
    EXPECT_EQ(server.entity_registry.size(), 11u);
}

TEST_F(MapResourceTest, TheFlyBySoundFollowsTheSkybox) {
    write_map("plain", nullptr);
    load("plain");
    struct Case {
        std::optional<std::string> skybox;
        int sound;
    };
    // Two different lunar names share 26, while an ordinary name and a missing one both fall back
    // to 25.
    for (const Case& c :
         {Case{"User_Lunar.txt", 26}, Case{"LunarBase.txt", 26}, Case{"WW1.txt", 24},
          Case{"User_Grassland.txt", 25}, Case{std::nullopt, 25}}) {
        // Changed in place with no reload or rebuild between cases, so the sound has to be worked
        // out from the current name at each call.
        world().map_metadata().skybox_name = c.skybox;
        EXPECT_EQ(server.map_resources->crate_flyby_sound(), c.sound) << c.skybox.value_or("-");
    }
}

TEST_F(MapResourceTest, WithTheEntityWireOffTheResourcesStayOnTheServer) {
    write_map("plain", nullptr);
    ServerConfig config = config_for(dir);
    // Has to be set before the server is built from this config, which is why the test makes its
    // own server instead of using the fixture's.
    config.entities_wire_ready = false;
    KelvarnServer quiet(io.get_executor(), config);
    ASSERT_TRUE(quiet.world_manager->load_map("plain"));
    test::LogCapture logs;
    quiet.map_resources->rebuild();
    // The wire setting does not reduce what is placed: the same nine fallback crates are
    // registered, and only the log line gains a suffix.
    EXPECT_EQ(quiet.entity_registry.size(), 9u);
    EXPECT_TRUE(
        logs.contains("Map resources rebuilt for plain: 9 pickups, 0 static flare lights "
                      "(server-side only; entity wire disabled)"));
}

}  // namespace
}  // namespace kelvarn

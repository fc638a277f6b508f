// Flare cells and the support of player flares, on a real server's own flat map (solid from
// z 62 down) through the real registry.

#include "server/entities/flare_blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/world/world_manager.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using test::GROUND;
// Tests flare support first by asking about single cells and then through registry ticks that drop
// flares whose support is gone. The fixture puts entities straight into the registry, and its
// context notes each destroyed id in `destroyed`, so a test can check both who fell and in what
// order. z grows downward: AIR is 61, the ground starts at 62, and AIR - 1 is one cell higher.
constexpr int AIR = GROUND - 1;  // the first air row above the ground

class FlareTest : public test::FlatServerTest {
  protected:
    FlareTest() : FlatServerTest(test::FlatMap::own) {
        ctx = server._build_entity_ctx();
        ctx.players.clear();
        // Stands in for the server's own callback, so ids land here in the order they are
        // reported. The lambda keeps `this`, which is fine because ctx is a member of the same
        // fixture.
        ctx.destroy = [this](int id) { destroyed.push_back(id); };
    }

    // The type stays FLARE_BLOCK whatever the kind, so "map_ammo" and "projectile" entities made
    // here differ in kind alone. Without a behavior the entity has nothing that checks its
    // support; flare() supplies one.
    MapEntityPtr place(const EntityCell& cell, const std::string& kind = FLARE_BLOCK_KIND,
                       std::shared_ptr<EntityBehavior> behavior = nullptr) {
        EntityPlacement options;
        options.kind = kind;
        options.behavior = std::move(behavior);
        return registry().place(retail::FLARE_BLOCK, cell[0], cell[1], cell[2], options);
    }
    MapEntityPtr flare(const EntityCell& cell) {
        return place(cell, FLARE_BLOCK_KIND, std::make_shared<FlareBlockBehavior>());
    }
    bool supported(const EntityCell& cell) {
        return flare_is_supported(server.world_manager.get(), registry(), cell);
    }
    // Time moves before the registry runs, so no two ticks see the same `now`.
    void tick() {
        ctx.now += 1.0 / 60.0;
        registry().tick(ctx);
    }
    // Both halves matter: an entity can still be registered with `alive` false, as the occupancy
    // test arranges, and a held pointer outlives its removal from the registry.
    bool standing(const MapEntityPtr& entity) {
        return entity->alive && registry().get(entity->entity_id) == entity;
    }

    EntityRegistry& registry() { return server.entity_registry; }

    EntityContext ctx;
    std::vector<int> destroyed;
};

TEST_F(FlareTest, LivingEntitiesOtherThanProjectileBodiesOccupyTheirTruncatedCell) {
    place({10, 10, AIR}, "map_ammo");
    // Truncation puts this in (11, 10, 61), since AIR + 0.7 is 61.7. Rounding would give (12, 10,
    // 62) and the case for x 11 would fail.
    registry().place(retail::AMMO_CRATE, 11.9, 10.2, AIR + 0.7, {.kind = "deployable"});
    place({12, 10, AIR}, "map_flare");
    place({13, 10, AIR}, "projectile");
    place({14, 10, AIR}, "map_health")->alive = false;
    const MapEntityPtr own = flare({15, 10, AIR});

    struct Case {
        EntityCell cell;
        bool occupied;
    };
    for (const Case& c :
         {Case{{10, 10, AIR}, true}, Case{{11, 10, AIR}, true}, Case{{12, 10, AIR}, true},
          Case{{13, 10, AIR}, false}, Case{{14, 10, AIR}, false}, Case{{16, 10, AIR}, false}}) {
        EXPECT_EQ(entity_occupies_cell(registry(), c.cell), c.occupied)
            << c.cell[0] << "," << c.cell[1] << "," << c.cell[2];
    }
    EXPECT_TRUE(entity_occupies_cell(registry(), {15, 10, AIR}));
    // The last argument leaves one entity out of the search, so a flare does not count as an
    // obstacle in its own cell.
    EXPECT_FALSE(entity_occupies_cell(registry(), {15, 10, AIR}, own->entity_id));
}

TEST_F(FlareTest, ACellIsSupportedOnlyThroughPlayerFlaresThatReachSolidVoxels) {
    // A short column standing on the ground.
    flare({50, 50, AIR});
    flare({50, 50, AIR - 1});
    // A floating ring around (70, 70, 40): its members touch only each other.
    for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{
             {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}) {
        // Each of the eight shares a face with two others, so the links form a closed loop. A
        // search for support has to remember the cells it has visited, or it would go round
        // forever.
        flare({70 + dx, 70 + dy, 40});
    }
    // A column dug down to the waterbed.
    std::vector<world::Cell> shaft;
    // Digging 62 to 238 leaves the voxel at 239, which is what holds a flare at 238.
    for (int z = GROUND; z <= 238; ++z) shaft.push_back({80, 80, z});
    world().destroy_blocks(shaft);
    // A static map light: a solid voxel with an entity of another kind.
    ASSERT_TRUE(world().restore_static_light_block(90, 90, 40, {255, 200, 0}));
    // Support for the cell below, z 41, comes from the solid voxel at 40 and not from this entity,
    // whose kind is not the player flare's.
    place({90, 90, 40}, "map_flare");

    struct Case {
        std::string name;
        EntityCell cell;
        bool supported;
    };
    // Contact counts through faces only. (50, 50, 59) rests on the flares at 60 and 61 and so on
    // the ground at 62, while (51, 51, 60) shares just an edge with the flare at (50, 50, 60) and
    // has air below it.
    const std::vector<Case> cases{
        {"on the ground", {60, 60, AIR}, true},
        {"on top of a grounded flare column", {50, 50, AIR - 2}, true},
        {"beside a grounded flare column", {51, 50, AIR - 1}, true},
        {"diagonal to a grounded flare", {51, 51, AIR - 1}, false},
        {"in the air", {60, 60, AIR - 1}, false},
        {"a member of a floating ring", {71, 70, 40}, false},
        {"inside a floating ring", {70, 70, 40}, false},
        {"at the water plane above the waterbed", {80, 80, 238}, true},
        {"under a static map light", {90, 90, 41}, true},
        {"outside the map", {-5, 10, AIR}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(supported(c.cell), c.supported) << c.name;
    }
    // A flare does not hold itself up: ignoring the grounded one, its neighbour above falls.
    const MapEntityPtr grounded = registry().all()[0];
    EXPECT_FALSE(flare_is_supported(server.world_manager.get(), registry(), {50, 50, AIR - 1},
                                    grounded->entity_id));
}

TEST_F(FlareTest, AGroupThatLosesItsLastTerrainContactVanishesInOneTick) {
    const std::vector<MapEntityPtr> column{flare({60, 60, AIR}), flare({60, 60, AIR - 1}),
                                           flare({60, 60, AIR - 2}), flare({61, 60, AIR - 2})};
    const MapEntityPtr elsewhere = flare({30, 30, AIR});
    // No voxel was set at this cell, so the light hangs in open air and would vanish if it were
    // tested like a player flare.
    const MapEntityPtr light = place({90, 90, 40}, "map_flare");
    tick();
    for (const auto& entity : column) EXPECT_TRUE(standing(entity));
    EXPECT_TRUE(destroyed.empty());

    // The column's only terrain contact goes; its side member hangs on the column alone.
    world().destroy_blocks({{60, 60, GROUND}});
    tick();
    std::vector<int> expected;
    for (const auto& entity : column) {
        EXPECT_FALSE(standing(entity));
        expected.push_back(entity->entity_id);
    }
    // Compares order as well as content: ids are reported in placement order, with no repeats,
    // although the whole group lost its hold at once.
    EXPECT_EQ(destroyed, expected);
    EXPECT_TRUE(standing(elsewhere));
    // Static lights are never tested for support.
    EXPECT_TRUE(standing(light));
}

TEST_F(FlareTest, AFlareStaysWhileTheFlareHoldingItStaysAndFiveDamageRemovesOne) {
    const MapEntityPtr base = flare({40, 40, AIR});
    const MapEntityPtr top = flare({40, 40, AIR - 1});
    tick();
    EXPECT_TRUE(standing(top));

    // Damage adds up: 4 leaves the flare standing and 1 more makes 5, which removes it inside
    // damage_entity without waiting for a tick.
    registry().damage_entity(base->entity_id, 4.0, nullptr, ctx);
    tick();
    EXPECT_TRUE(standing(base));
    registry().damage_entity(base->entity_id, 1.0, nullptr, ctx);
    EXPECT_FALSE(standing(base));
    EXPECT_TRUE(standing(top));  // until its next tick
    tick();
    EXPECT_FALSE(standing(top));
    EXPECT_EQ(destroyed, (std::vector<int>{base->entity_id, top->entity_id}));
}

}  // namespace
}  // namespace kelvarn

// Map crates driven through the real registry of a real server on its own flat map (solid from
// z 62 down): the touch and the return, the air drop lift, the parachute fall and the settling
// onto the live column.

#include "server/entities/pickup_crates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/world/world_manager.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using test::GROUND;
constexpr double T0 = 1000.0;
constexpr double STEP = 1.0 / 60.0;

// The crate as a CreateEntity would carry it.
struct Shown {
    int id = 0;
    double x = 0.0, y = 0.0, z = 0.0;
};

class CrateTest : public test::FlatServerTest {
  protected:
    CrateTest() : FlatServerTest(test::FlatMap::own) {
        ctx = server._build_entity_ctx();
        ctx.players.clear();
        ctx.create = [this](const MapEntity& e) {
            created.push_back({e.entity_id, e.x, e.y, e.z});
        };
        ctx.destroy = [this](int id) { destroyed.push_back(id); };
        ctx.move = [this](const MapEntity& e) { moved.push_back({e.entity_id, e.x, e.y, e.z}); };
    }

    std::shared_ptr<PickupCrateBehavior> crate_behavior(double delay, bool airdrop) {
        auto behavior = std::make_shared<PickupCrateBehavior>(
            [this](Player& player) { refilled.push_back(player.id); }, delay, 13, airdrop, 1.0,
            [this](MapEntity&) { ++cues; });
        return behavior;
    }

    MapEntityPtr place_crate(std::shared_ptr<PickupCrateBehavior> behavior, double x = 100.5,
                             double y = 100.5, double z = GROUND) {
        EntityPlacement options;
        options.kind = "map_ammo";
        options.behavior = std::move(behavior);
        return server.entity_registry.place(retail::AMMO_CRATE, x, y, z, options);
    }

    // A standing player whose eye is right above the crate's surface position.
    PlayerPtr standing_on(int id, const MapEntity& crate) {
        PlayerPtr player = server.players.get(id);
        if (!player) player = add_player(id, retail::TEAM1);
        player->x = crate.x;
        player->y = crate.y;
        player->z = crate.z - 2.25;
        return player;
    }

    void tick_at(double now, double dt = STEP) {
        ctx.now = now;
        ctx.dt = dt;
        server.entity_registry.tick(ctx);
    }

    // Touches the crate at T0 and brings it back at its due time with nobody near.
    void consume_and_return(const MapEntityPtr& crate, double delay) {
        ctx.players = {standing_on(9, *crate)};
        tick_at(T0);
        ctx.players.clear();
        tick_at(T0 + delay);
    }

    void dig(int x, int y, int z_from, int z_to) {
        std::vector<world::Cell> cells;
        for (int z = z_from; z <= z_to; ++z) cells.push_back({x, y, z});
        world().destroy_blocks(cells);
    }

    EntityContext ctx;
    std::vector<int> refilled;
    std::vector<int> destroyed;
    std::vector<Shown> created;
    std::vector<Shown> moved;
    int cues = 0;
};

TEST_F(CrateTest, TheFirstToucherIsRefilledAndTheCrateReturnsUnderItsIdWhenDue) {
    struct Case {
        double delay;
        double early;  // a tick before the return is due; negative for none
    };
    for (const Case c : {Case{10.0, 9.99}, Case{0.0, -1.0}}) {
        SCOPED_TRACE(c.delay);
        refilled.clear();
        destroyed.clear();
        created.clear();
        const MapEntityPtr crate = place_crate(crate_behavior(c.delay, false));
        // Both stand on it in the same tick; the roster order decides.
        ctx.players = {standing_on(1, *crate), standing_on(2, *crate)};
        tick_at(T0);
        ctx.players.clear();
        EXPECT_EQ(refilled, std::vector<int>{1});
        EXPECT_EQ(destroyed, std::vector<int>{crate->entity_id});
        EXPECT_EQ(server.entity_registry.get(crate->entity_id), crate);
        if (c.early >= 0.0) {
            EXPECT_DOUBLE_EQ(crate->respawn_at, T0 + c.delay);
            tick_at(T0 + c.early);
            EXPECT_FALSE(crate->alive);
            EXPECT_TRUE(created.empty());
            tick_at(T0 + c.delay);
        }
        // Without an air drop it comes back where it was.
        EXPECT_TRUE(crate->alive);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].id, crate->entity_id);
        EXPECT_EQ(created[0].z, GROUND);
        server.entity_registry.remove(crate->entity_id);
    }
}

TEST_F(CrateTest, AReturningCrateIsLiftedUnderTheLowestRoofOrToTheDropAltitude) {
    struct Case {
        std::string name;
        std::optional<int> roof;
        double start_z;
        bool falls;
    };
    const std::vector<Case> cases{
        {"open sky", std::nullopt, 1.0, true},
        {"high roof", GROUND - 20, GROUND - 18.0, true},
        {"roof two above the landing", GROUND - 2, GROUND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        created.clear();
        cues = 0;
        if (c.roof) world().set_block(100, 100, *c.roof, true, 0x808080);
        const MapEntityPtr crate = place_crate(crate_behavior(5.0, true));
        consume_and_return(crate, 5.0);

        ASSERT_EQ(created.size(), 1u);
        // The CreateEntity already carries the start altitude, on the column's corner.
        EXPECT_EQ(created[0].x, 100.0);
        EXPECT_EQ(created[0].y, 100.0);
        EXPECT_DOUBLE_EQ(created[0].z, c.start_z);
        EXPECT_EQ(crate->falling, c.falls);
        EXPECT_EQ(cues, c.falls ? 1 : 0);
        EXPECT_EQ(crate->vel, (EntityVec{0.0, 0.0, 0.0}));
        if (!c.falls) {
            EXPECT_EQ(crate->terrain_support_z, GROUND);
        }

        server.entity_registry.remove(crate->entity_id);
        if (c.roof) world().set_block(100, 100, *c.roof, false);
    }
}

TEST_F(CrateTest, ACrateWhoseHomeIsOpenToTheWaterDropsOntoTheNearestDryColumn) {
    const MapEntityPtr crate = place_crate(crate_behavior(5.0, true));
    dig(100, 100, GROUND, 238);
    consume_and_return(crate, 5.0);
    ASSERT_EQ(created.size(), 1u);
    // The first column of the nearest ring.
    EXPECT_EQ(created[0].x, 99.0);
    EXPECT_EQ(created[0].y, 99.0);
    EXPECT_DOUBLE_EQ(created[0].z, 1.0);
    EXPECT_TRUE(crate->falling);
}

TEST_F(CrateTest, TheFallOpensTheParachuteNearTheGroundAndLandsWithoutAnyPacket) {
    const MapEntityPtr crate = place_crate(crate_behavior(5.0, true));
    consume_and_return(crate, 5.0);
    ASSERT_TRUE(crate->falling);

    double now = T0 + 5.0;
    double previous_z = crate->z;
    std::optional<double> deployed_at_distance;
    for (int tick = 0; tick < 5000 && crate->falling; ++tick) {
        now += STEP;
        tick_at(now);
        EXPECT_GE(crate->z, previous_z);
        previous_z = crate->z;
        if (!deployed_at_distance && crate->parachute_deployed && crate->falling) {
            deployed_at_distance = GROUND - crate->z;
        }
    }
    ASSERT_FALSE(crate->falling);
    ASSERT_TRUE(deployed_at_distance.has_value());
    EXPECT_LT(*deployed_at_distance, 10.0);
    EXPECT_GT(*deployed_at_distance, 2.0);
    EXPECT_EQ(crate->z, GROUND);
    EXPECT_EQ(crate->vel, (EntityVec{0.0, 0.0, 0.0}));
    EXPECT_TRUE(crate->parachute_deployed);
    EXPECT_TRUE(crate->parachute_removed);
    EXPECT_EQ(crate->terrain_support_z, GROUND);
    EXPECT_EQ(crate->fall_accumulator, 0.0);
    // Clients were told only of the start altitude.
    EXPECT_EQ(created.size(), 1u);
    EXPECT_TRUE(moved.empty());
}

TEST_F(CrateTest, AStalledServerAdvancesTheFallByThirtyStepsAndDropsTheRest) {
    const MapEntityPtr crate = place_crate(crate_behavior(5.0, true));
    consume_and_return(crate, 5.0);
    ASSERT_TRUE(crate->falling);

    tick_at(T0 + 5.0 + 1.0);
    // Thirty steps of free fall from rest: v = 0.5 k, z = 1 + sum(v) / 60.
    EXPECT_NEAR(crate->vel[2], 15.0, 1e-9);
    EXPECT_NEAR(crate->z, 1.0 + 0.5 * (30 * 31 / 2) / 60.0, 1e-9);
    EXPECT_EQ(crate->fall_accumulator, 0.0);
    EXPECT_FALSE(crate->parachute_deployed);

    // Half a step more than one keeps the wall-clock rounding from deciding the step count.
    tick_at(T0 + 5.0 + 1.0 + 1.5 * STEP);
    EXPECT_NEAR(crate->vel[2], 15.5, 1e-9);
}

TEST_F(CrateTest, ARestingCrateFollowsItsColumnDownAndThenToDryGround) {
    // Half a cell into the air above the ground: that offset is kept when it settles.
    const MapEntityPtr crate = place_crate(crate_behavior(5.0, true), 100.5, 100.5, GROUND - 0.5);
    tick_at(T0);
    EXPECT_EQ(crate->terrain_support_z, GROUND);
    EXPECT_DOUBLE_EQ(crate->terrain_offset_z, -0.5);
    EXPECT_TRUE(moved.empty());

    dig(100, 100, GROUND, GROUND);
    tick_at(T0 + 0.05);  // the next check is not due yet
    EXPECT_TRUE(moved.empty());
    tick_at(T0 + 0.1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_DOUBLE_EQ(moved[0].z, GROUND + 0.5);
    EXPECT_EQ(crate->terrain_support_z, GROUND + 1);
    EXPECT_EQ(crate->home, (EntityVec{100.5, 100.5, GROUND + 0.5}));

    // Open to the water below: the nearest dry column within reach takes it.
    dig(100, 100, GROUND + 1, 238);
    tick_at(T0 + 0.25);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(crate->home, (EntityVec{99.5, 99.5, double(GROUND)}));
    EXPECT_EQ(crate->terrain_support_z, GROUND);
    EXPECT_EQ(crate->terrain_offset_z, 0.0);

    // While its support stands, nothing more happens.
    tick_at(T0 + 0.4);
    EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace kelvarn

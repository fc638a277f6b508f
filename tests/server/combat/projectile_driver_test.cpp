/*
 * Checks how the server turns throws and engine events into entities, damage, voxels and
 * landmines, in one process and without clients. The tests launch through spawn_grenade and
 * advance the flight with _update_grenades, or skip the flight and hand a built event straight to
 * _explode_projectile, _deploy_launched_mine or _apply_drill_contact. They read the outcome from
 * the engine's list, the entity registry, the world and the target player. Cells that the server
 * itself will change have to be registered with watch(), because the fixture's destructor restores
 * only registered cells.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/combat/projectiles.h"
#include "server/entities/entity_behaviors.h"
#include "server/base/clock.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_enums.h"
#include "support/flat_server.h"
#include "support/oriented_throw.h"

namespace kelvarn {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// z grows downward, so a cell of the untouched map is solid when its z is at least this value. The
// clean-up relies on that to decide between ground and air.
constexpr double GROUND_Z = world::FLAT_MAP_GROUND_Z;

using test::throw_of;

// A real server on the flat map (ground at z 62) with a blue thrower and a green target, both
// past their spawn protection. Cells a test builds, and damage it leaves, are undone afterwards
// since the flat world is shared.
class DriverTest : public test::FlatServerTest {
  protected:
    // Ids 0 and 1 put the two players at x 300.5 and 310.5, away from the flights below. A test
    // that needs the target near a blast moves it with place().
    DriverTest() {
        thrower = add(0, retail::TEAM1);
        target = add(1, retail::TEAM2);
    }
    // The derived destructor runs before the base class is torn down, so the server still exists
    // here. A cell built at z 40 turns back to air and one bored at z 62 back to ground. Block
    // damage is cleared too, or a later test could start with a weakened cell.
    ~DriverTest() override {
        for (const auto& cell : touched_) {
            server.world_manager->set_block(cell[0], cell[1], cell[2], cell[2] >= GROUND_Z,
                                            world::FLAT_MAP_COLOR);
            server.world_manager->clear_block_damage(cell[0], cell[1], cell[2]);
        }
    }

    PlayerPtr add(int id, int team) {
        auto player = add_player(id, team);
        player->spawn(300.5 + 10 * id, 300.5, 30.0);
        player->spawned_at = monotonic_seconds() - 60.0;
        return player;
    }

    // Builds the cell and remembers the box around it for the clean-up.
    void build(int x, int y, int z) {
        // A failed ASSERT leaves only this helper: the calling test runs on with the failure
        // recorded, and the cell is not registered.
        ASSERT_TRUE(server.world_manager->set_block(x, y, z, true, 0x808080));
        watch(x, y, z, 0);
    }
    // Registers a cube of 2r + 1 cells per side without changing it: one cell for r 0, 343 for r
    // 3. Overlaps do no harm, since restoring a cell twice gives the same result.
    void watch(int x, int y, int z, int r) {
        for (int dx = -r; dx <= r; ++dx)
            for (int dy = -r; dy <= r; ++dy)
                for (int dz = -r; dz <= r; ++dz) touched_.push_back({x + dx, y + dy, z + dz});
    }

    // Tells the server n times that one tick interval has passed, without sleeping in between.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) server._update_grenades(server.tick_interval);
    }

    // Throws in the name of the thrower and returns whether the server accepted the launch. Throws
    // by the target call spawn_grenade directly.
    bool spawn(int tool, const Vec3& position, const Vec3& velocity, double fuse = 0.0,
               std::int32_t loop = 0) {
        return server.spawn_grenade(*thrower, throw_of(tool, position, velocity, fuse, loop));
    }

    // New projectiles go to the back of the list, so this is the latest one, or null once the list
    // is empty. Tests fetch what they need before the ticks that may end the flight.
    projectiles::ProjectilePtr last() const {
        return server.projectile_engine.projectiles.empty()
                   ? nullptr
                   : server.projectile_engine.projectiles.back();
    }

    // Restores full health as well as the position, so a loop over several cases can compare with
    // 100 each time.
    static void place(const PlayerPtr& player, const Vec3& eye) {
        player->set_position(eye[0], eye[1], eye[2]);
        player->set_velocity(0, 0, 0);
        player->health = 100;
    }

    PlayerPtr thrower, target;
    std::vector<std::array<int, 3>> touched_;
};

// --- launching ------------------------------------------------------------------------------

TEST_F(DriverTest, ALaunchOfAnotherToolOrWithAWildNumberStartsNothing) {
    struct Case {
        const char* what;
        int tool;
        Vec3 position;
        Vec3 velocity;
        double fuse;
    };
    // Each case has a single thing wrong, so a refusal can be traced to it. The far position lies
    // one past a million, while the throw after the loop uses exactly minus a million and is
    // accepted. A refused launch may leave neither a projectile nor an entity behind.
    for (const Case& c : {
             Case{"not a projectile tool", retail::RIFLE_TOOL, {100, 100, 30}, {1, 0, 0}, 1.0},
             Case{"far position", retail::RPG_TOOL, {1'000'001, 100, 30}, {1, 0, 0}, 1.0},
             Case{"NaN velocity", retail::RPG_TOOL, {100, 100, 30}, {1, NaN, 0}, 1.0},
             Case{"endless fuse", retail::GRENADE_TOOL, {100, 100, 30}, {1, 0, 0}, INF},
             Case{"NaN fuse", retail::GRENADE_TOOL, {100, 100, 30}, {1, 0, 0}, NaN},
         }) {
        EXPECT_FALSE(spawn(c.tool, c.position, c.velocity, c.fuse)) << c.what;
        EXPECT_TRUE(server.projectile_engine.projectiles.empty()) << c.what;
        EXPECT_EQ(server.entity_registry.size(), 0u) << c.what;
    }
    // A million is still a number the engine may fly.
    EXPECT_TRUE(spawn(retail::GRENADE_TOOL, {100, 100, 30}, {-1'000'000, 0, 0}, 1.0));
}

TEST_F(DriverTest, TheFuseIsClampedAndOnlyKindsWithAnEntityPlaceOne) {
    ASSERT_TRUE(spawn(retail::GRENADE_TOOL, {100, 100, 30}, {5, 0, 0}, 12.0));
    // The fuse of 12 is cut to 10. The tolerance absorbs the rounding from subtracting two large
    // clock values.
    EXPECT_NEAR(*last()->explode_at - last()->spawned_at, 10.0, 1e-9);
    EXPECT_FALSE(last()->entity_id);
    ASSERT_TRUE(spawn(retail::GRENADE_TOOL, {100, 100, 30}, {5, 0, 0}, -3.0));
    // A fuse of -3 becomes 0, so the explosion is due at the very moment of the spawn.
    EXPECT_EQ(*last()->explode_at, last()->spawned_at);
    EXPECT_EQ(server.entity_registry.size(), 0u);

    // The top byte is dropped on the way: 0xFF123456 is stored as 0x123456 and reaches the entity
    // as the bytes 0x12, 0x34 and 0x56.
    thrower->block_color = 0xFF123456;
    ASSERT_TRUE(spawn(retail::SNOWBLOWER_TOOL, {100, 100, 30}, {5, 6, 7}, 2.0, -4));
    const auto snowball = last();
    EXPECT_EQ(snowball->block_color, 0x123456u);
    // The negative loop number of the throw, -4, is stored as 0.
    EXPECT_EQ(snowball->source_loop, 0);
    const MapEntityPtr ball = server.entity_registry.get(snowball->entity_id);
    ASSERT_NE(ball, nullptr);
    EXPECT_EQ(ball->type, 24);
    EXPECT_EQ(ball->kind, "projectile");
    EXPECT_EQ(ball->state, retail::TEAM1);
    EXPECT_EQ(ball->player_id, thrower->id);
    EXPECT_EQ(ball->color, (std::optional<EntityColor>{{0x12, 0x34, 0x56}}));
    EXPECT_EQ(ball->vel, (EntityVec{5, 6, 7}));
    EXPECT_DOUBLE_EQ(ball->radius, 0.02);
    EXPECT_DOUBLE_EQ(ball->fuse, 2.0);

    // The flying sticky entity announces the stick fuse; the projectile has none yet.
    ASSERT_TRUE(spawn(retail::STICKY_GRENADE_TOOL, {100, 100, 30}, {5, 0, 0}, 0.0));
    EXPECT_FALSE(last()->explode_at);
    const MapEntityPtr sticky = server.entity_registry.get(last()->entity_id);
    ASSERT_NE(sticky, nullptr);
    EXPECT_EQ(sticky->type, 34);
    EXPECT_DOUBLE_EQ(sticky->fuse, 5.0);
    // Unlike the snowball, the sticky grenade gets no colour on its entity, although the thrower
    // still has a block colour set.
    EXPECT_FALSE(sticky->color);
}

// --- detonations ----------------------------------------------------------------------------

TEST_F(DriverTest, ARocketIntoAWallLosesItsEntityDamagesTheWallAndCreditsItsThrower) {
    // A wall of 5 x 5 cells in open air, centred on the line of flight. The rocket has 9.5 blocks
    // to go, about 0.13 s at 75 blocks per second.
    for (int y = 98; y <= 102; ++y)
        for (int z = 38; z <= 42; ++z) build(110, y, z);
    // Beside the flight path, not in it.
    place(target, {108.5, 104.5, 39.75});
    ASSERT_TRUE(spawn(retail::RPG_TOOL, {100.5, 100.5, 40.5}, {75, 0, 0}));
    // Read before the ticks, because last() is null once the rocket has gone off.
    const int entity_id = *last()->entity_id;
    ticks(12);
    EXPECT_TRUE(server.projectile_engine.projectiles.empty());
    EXPECT_EQ(server.entity_registry.get(entity_id), nullptr);
    // The rocket's footprint (type 8, 5 block damage) breaks the wall where it struck.
    int broken = 0;
    for (int y = 98; y <= 102; ++y)
        for (int z = 38; z <= 42; ++z) broken += !server.world_manager->get_solid(110, y, z);
    EXPECT_GT(broken, 0);
    EXPECT_LT(target->health, 100);
    EXPECT_EQ(target->_last_damage_source_id, thrower->id);
}

TEST_F(DriverTest, AnExplosionWhoseEntityIsGoneIsDroppedAndAChemicalBombNeverBlasts) {
    // Builds the event that the engine would emit, without flying anything. Spawning on the engine
    // directly bypasses spawn_grenade, so the entity has to be placed by hand. The blast hangs
    // 31.5 blocks above the ground, so no cell needs watching.
    const auto explosion_of = [&](int tool) {
        const auto p =
            server.projectile_engine.spawn(tool, {100.5, 100.5, 30.5}, {}, {}, thrower->id);
        EntityPlacement placement;
        placement.kind = "projectile";
        p->entity_id =
            server.entity_registry.place(p->spec->entity_type, 100.5, 100.5, 30.5, placement)
                ->entity_id;
        projectiles::Explosion ex;
        ex.x = p->x;
        ex.y = p->y;
        ex.z = p->z;
        ex.thrower_id = thrower->id;
        ex.spec = p->spec;
        ex.entity_id = p->entity_id;
        ex.damage = p->spec->damage;
        ex.block_damage = p->spec->block_damage;
        ex.blast_radius = p->spec->blast_radius;
        ex.knockback_max = p->spec->knockback_max;
        return ex;
    };
    struct Case {
        const char* what;
        int tool;
        bool entity_kept;
        bool hurts;
    };
    for (const Case c : {Case{"stale rocket", retail::RPG_TOOL, false, false},
                         Case{"rocket", retail::RPG_TOOL, true, true},
                         Case{"chemical bomb", retail::CHEMICALBOMB_TOOL, true, false}}) {
        // Five blocks from the blast along y. Health and queued pushes are reset so that each case
        // sees only its own effects.
        place(target, {100.5, 105.5, 29.75});
        target->_pending_explosion_impulses.clear();
        const projectiles::Explosion ex = explosion_of(c.tool);
        // The missing entity is what marks the explosion as stale: the server then applies neither
        // damage nor push.
        if (!c.entity_kept) server.entity_registry.remove(*ex.entity_id);
        server._explode_projectile(ex);
        // The chemical bomb's entity goes away as well, even though its blast hurts nobody.
        EXPECT_EQ(server.entity_registry.get(ex.entity_id), nullptr) << c.what;
        EXPECT_EQ(target->health < 100, c.hurts) << c.what;
        // The rocket's Damage cues the clients, so its push waits for their frames.
        EXPECT_EQ(!target->_pending_explosion_impulses.empty(), c.hurts) << c.what;
    }
}

TEST_F(DriverTest, ASnowballBuildsOneVoxelOfTheThrowersEarlierColourAndPushesThreeFramesLater) {
    for (int y = 98; y <= 102; ++y)
        for (int z = 38; z <= 42; ++z) build(120, y, z);
    place(target, {118.5, 103.5, 39.75});
    thrower->block_color = 0x4080C0;
    ASSERT_TRUE(spawn(retail::SNOWBLOWER_TOOL, {117.5, 100.5, 40.5}, {60, 0, 0}, 0.0, 77));
    // Changed after the throw, so a voxel in this colour would show that the server read the
    // player at impact instead of the projectile.
    thrower->block_color = 0x00FF00;
    // The server builds this cell, not build(), so it has to be registered here.
    watch(119, 100, 40, 0);
    // Taken before the impact, as the push is scheduled relative to the input sequence at that
    // time.
    const std::int64_t sequence = target->_input_receive_sequence;
    ticks(6);
    EXPECT_TRUE(server.projectile_engine.projectiles.empty());
    // The last free cell before the wall.
    ASSERT_TRUE(server.world_manager->get_solid(119, 100, 40));
    EXPECT_EQ(server.world_manager->get_color(119, 100, 40) & 0xFFFFFF, 0x4080C0u);
    const double* health = server.world_manager->block_health().find({119, 100, 40});
    ASSERT_NE(health, nullptr);
    EXPECT_DOUBLE_EQ(*health, 3.0);
    // No terrain damage: the snowball has none.
    EXPECT_TRUE(server.world_manager->get_solid(120, 100, 40));
    // Fatal on purpose: front() on an empty queue would be undefined behaviour.
    ASSERT_EQ(target->_pending_explosion_impulses.size(), 1u);
    EXPECT_EQ(target->_pending_explosion_impulses.front().target_input_sequence, sequence + 3);
    EXPECT_LT(target->health, 100);
}

TEST_F(DriverTest, ASnowballThatStrikesAPlayerBuildsNothing) {
    // The eye is at z 39 and the body hangs below it, so the snowball at z 40.5 meets the body.
    place(target, {120.5, 100.5, 39.0});
    ASSERT_TRUE(spawn(retail::SNOWBLOWER_TOOL, {117.5, 100.5, 40.5}, {60, 0, 0}));
    watch(118, 100, 40, 3);
    ticks(6);
    EXPECT_TRUE(server.projectile_engine.projectiles.empty());
    for (int x = 115; x <= 122; ++x) EXPECT_FALSE(server.world_manager->get_solid(x, 100, 40));
    // The contact still pushes the player; only the voxel is left out.
    EXPECT_EQ(target->_pending_explosion_impulses.size(), 1u);
}

TEST_F(DriverTest, ALaunchedMineOnTheGroundBecomesAnArmingLandmine) {
    watch(150, 150, 62, 1);
    // Four blocks above the ground and moving down at 30 blocks per second, the mine lands well
    // within the 20 ticks.
    ASSERT_TRUE(spawn(retail::MINE_LAUNCHER_TOOL, {150.5, 150.5, 58.0}, {0, 0, 30}));
    const int flight = *last()->entity_id;
    ticks(20);
    EXPECT_TRUE(server.projectile_engine.projectiles.empty());
    EXPECT_EQ(server.entity_registry.get(flight), nullptr);
    // The landmine replaces the flying entity, so exactly one entity remains.
    ASSERT_EQ(server.entity_registry.size(), 1u);
    const MapEntityPtr mine = server.entity_registry.all().front();
    EXPECT_EQ(mine->type, retail::LANDMINE_ENTITY);
    EXPECT_EQ(mine->kind, "deployable");
    EXPECT_EQ(mine->player_id, thrower->id);
    EXPECT_EQ(mine->state, retail::TEAM1);
    EXPECT_EQ(mine->support_cell, (std::optional<EntityCell>{{150, 150, 62}}));
    const auto* behavior = dynamic_cast<const ProximityMineBehavior*>(mine->behavior.get());
    ASSERT_NE(behavior, nullptr);
    EXPECT_DOUBLE_EQ(behavior->arm_delay, 4.0);
    // The trigger radius lies inside the blast radius of 3.0, so whoever sets the mine off is
    // within reach of it.
    EXPECT_DOUBLE_EQ(behavior->trigger_radius, 2.5);
    EXPECT_DOUBLE_EQ(behavior->blast_radius, 3.0);
    EXPECT_DOUBLE_EQ(behavior->damage, 100.0);
    EXPECT_DOUBLE_EQ(behavior->block_damage, 15.0);
    EXPECT_EQ(behavior->kill_type, retail::MINE_KILL);
    // The damage type is the launcher's, while the kill counts as an ordinary mine kill.
    EXPECT_EQ(behavior->damage_type, std::optional<int>(retail::MINE_LAUNCHER_DAMAGE));
    EXPECT_EQ(behavior->team, retail::TEAM1);
    EXPECT_EQ(behavior->thrower_id, thrower->id);
}

TEST_F(DriverTest, AMineWhoseSupportWentOrWhoseOwnerLeftPlacesNothing) {
    struct Case {
        const char* what;
        std::optional<projectiles::Cell> support;
        int owner;
        bool flight_removed;
    };
    // Cell (150, 150, 40) is air on the flat map, which stands for a support that was dug away. No
    // player has id 9. In the first two cases the flying entity is removed; without an owner it is
    // left as it was.
    for (const Case& c : {Case{"support dug out", projectiles::Cell{150, 150, 40}, 0, true},
                          Case{"no support", std::nullopt, 0, true},
                          Case{"owner left", projectiles::Cell{150, 150, 62}, 9, false}}) {
        EntityPlacement placement;
        placement.kind = "projectile";
        const int flight =
            server.entity_registry.place(37, 150.5, 150.5, 61.0, placement)->entity_id;
        projectiles::ProjectileDeployment deployment;
        deployment.x = 150.5;
        deployment.y = 150.5;
        deployment.z = 61.9;
        deployment.thrower_id = c.owner;
        deployment.spec = projectiles::PROJECTILE_SPECS().at(retail::MINE_LAUNCHER_TOOL);
        deployment.entity_id = flight;
        deployment.support_cell = c.support;
        server._deploy_launched_mine(deployment);
        EXPECT_EQ(server.entity_registry.get(flight) == nullptr, c.flight_removed) << c.what;
        for (const auto& entity : server.entity_registry.all())
            EXPECT_NE(entity->type, retail::LANDMINE_ENTITY) << c.what;
        // The last case keeps its flying entity, so the registry is emptied between cases.
        server.entity_registry.clear();
    }
}

TEST_F(DriverTest, ADrillBoresTheGroundWithItsOwnDamageWhileItsEntityStays) {
    // Both boxes reach beyond the bore, which spans two cells along x and one along y and z from
    // the struck cell.
    watch(200, 200, 62, 3);
    watch(220, 220, 62, 3);
    ASSERT_TRUE(spawn(retail::DRILLGUN_TOOL, {200.5, 200.5, 61.5}, {0, 0, 5}));
    const auto drill = last();
    projectiles::DrillContact bore{drill, {200, 200, 62}};
    // No tick runs in this test. The contact is applied by hand, so the struck cell is known
    // exactly.
    server._apply_drill_contact(bore);
    // 20 points of type-10 footprint break the struck map voxel.
    EXPECT_FALSE(server.world_manager->get_solid(200, 200, 62));
    EXPECT_NE(server.entity_registry.get(drill->entity_id), nullptr);
    EXPECT_EQ(server.projectile_engine.projectiles.size(), 1u);

    // Nobody owns a drill whose thrower left: it bores nothing.
    drill->thrower_id = 9;
    server._apply_drill_contact({drill, {220, 220, 62}});
    EXPECT_TRUE(server.world_manager->get_solid(220, 220, 62));
    // Not even partial damage may be recorded. The spot is 20 blocks from the first bore, so that
    // one cannot have touched it.
    EXPECT_EQ(server.world_manager->block_damage().find({220, 220, 62}), nullptr);
}

// --- the projectile life cycle --------------------------------------------------------------

TEST_F(DriverTest, StickyEventsAreDrainedEachTickWhileNothingConsumesThem) {
    place(target, {105.0, 100.5, 30.0});
    ASSERT_TRUE(spawn(retail::STICKY_GRENADE_TOOL, {100.5, 100.5, 30.5}, {60, 0, 0}, 5.0));
    ticks(10);
    // With a fuse of 5 s the grenade is still in the list after ten ticks, so last() is not null
    // here.
    ASSERT_TRUE(last()->stuck);
    EXPECT_TRUE(server.projectile_engine.attachment_events.empty());
}

TEST_F(DriverTest, ANewLifeAndADepartureLeaveNoGrenadeBehindOnThatPlayer) {
    ASSERT_TRUE(spawn(retail::STICKY_GRENADE_TOOL, {100.5, 100.5, 30.5}, {60, 0, 0}, 5.0));
    const auto sticky = last();
    // The attachment is set by hand, which spares the test a flight into the target.
    sticky->stuck = true;
    sticky->attached_player_id = target->id;
    target->spawn(200.5, 200.5, 30.0);
    EXPECT_FALSE(sticky->attached_player_id);

    // The departing thrower takes its projectiles and their entities along; others stay.
    ASSERT_TRUE(server.spawn_grenade(*target, throw_of(retail::RPG_TOOL, {1, 1, 30}, {})));
    const auto kept = last();
    ASSERT_TRUE(spawn(retail::RPG_TOOL, {100.5, 100.5, 30.5}, {60, 0, 0}));
    const int rocket_entity = *last()->entity_id;
    server.round_lifecycle.forget_player(thrower);
    // Comparing the whole list shows that the sticky grenade and the rocket both left and that the
    // target's rocket stayed.
    EXPECT_EQ(server.projectile_engine.projectiles,
              (std::vector<projectiles::ProjectilePtr>{kept}));
    EXPECT_EQ(server.entity_registry.get(rocket_entity), nullptr);
    // Being freed from the target did not change whose grenade it is, so it goes with its thrower.
    EXPECT_EQ(server.entity_registry.get(sticky->entity_id), nullptr);
    EXPECT_NE(server.entity_registry.get(kept->entity_id), nullptr);

    server.reset_round_runtime();
    EXPECT_TRUE(server.projectile_engine.projectiles.empty());
}

}  // namespace
}  // namespace kelvarn

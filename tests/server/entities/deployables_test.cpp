// Deployable stock, the deployable and oriented-item actions, the medpack, radar station and
// machine gun, through a real server on the flat map.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "server/base/clock.h"
#include "server/entities/deployable_actions.h"
#include "server/entities/deployable_stock.h"
#include "server/entities/device_behaviors.h"
#include "server/entities/entity_behaviors.h"
#include "server/entities/machine_gun.h"
#include "server/entities/oriented_actions.h"
#include "server/entities/pickups.h"
#include "server/moderation/anticheat.h"
#include "server/players/class_selection.h"
#include "server/world/world_manager.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_constants.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using test::EYE_Z;
using test::GROUND;
// Every ordered comparison with NaN is false, so a check written as "refuse if greater than the
// limit" would let it through. The tests feed it in as time, position and launch point.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The tests call the services and behaviors directly and pass times in where they can, so limits
// are checked at chosen moments without waiting for them.
class DeployablesTest : public test::FlatServerTest {
  protected:
    // Charges that go off wear the terrain: a map of its own.
    DeployablesTest() : FlatServerTest(test::FlatMap::own) {}

    // A living player of `team` and `class_id` at the map centre holding `tool`.
    PlayerPtr equipped(int id, int team, int class_id, int tool) {
        // Class, loadout and tool are written after the spawn, so they replace whatever the spawn
        // set up. The player stands at 256.5 on both axes, and the distances in the tests are
        // measured from there.
        PlayerPtr player = add_player(id, team);
        player->spawn(256.5, 256.5, EYE_Z);
        player->class_id = class_id;
        player->loadout = {retail::RIFLE_TOOL, tool};
        player->set_tool(tool);
        return player;
    }

    // Uses find because a kind that has not failed yet has no entry, and that reads as zero. Tests
    // compare the count before and after a call and do not rely on a fresh start.
    std::uint64_t checks(const std::string& kind) const {
        const auto& counts = server.metrics->client_check_failures;
        const auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    DeployableActionService& actions() { return *server.deployable_actions; }
    int stock(const Player& player, int tool) const {
        return carried_deployable_stock(player, tool);
    }
    // Forgets the cadence of every tool but leaves stock and placed entities alone. A refusal
    // right after this call therefore comes from stock, a limit or the placement itself.
    static void ready_again(Player& player) { player._deployable_next_use.clear(); }
};

// --- stock -------------------------------------------------------------------------------------

TEST_F(DeployablesTest, StockStartsEachLifeAndOnlyCratesAddUpToTheMaximum) {
    PlayerPtr scout = equipped(1, retail::TEAM1, retail::CLASS_SCOUT, retail::LANDMINE_TOOL);
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 3);
    EXPECT_EQ(stock(*scout, retail::DYNAMITE_TOOL), 1);
    // The crate takes landmines from the 3 of a new life to 5, the most that can be carried.
    scout->restock_ammo(packets::RESTOCK_AMMO_CRATE);
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 5);
    scout->restock_ammo(0);  // the general restock grants no deployables
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 5);
    // Out-of-range values are bounded when read: 9 reads as 2 and -3 as 0. The reader takes a
    // const player, so the stored numbers stay as they are until something writes them.
    scout->deployable_stock[retail::MEDPACK_TOOL] = 9;
    scout->deployable_stock[retail::C4_TOOL] = -3;
    EXPECT_EQ(stock(*scout, retail::MEDPACK_TOOL), 2);
    EXPECT_EQ(stock(*scout, retail::C4_TOOL), 0);
    // The restock writes a valid count over the stored -3, so a bad value does not linger as a
    // debt to be paid off.
    restock_deployable_inventory(*scout);
    EXPECT_EQ(scout->deployable_stock[retail::C4_TOOL], 1);
    // A new life starts over at 3 and does not carry the 5 across.
    scout->spawn(256.5, 256.5, EYE_Z);
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 3);
}

TEST_F(DeployablesTest, CadenceHasGraceAndNoDrift) {
    PlayerPtr medic = equipped(1, retail::TEAM1, retail::CLASS_MEDIC, retail::MEDPACK_TOOL);
    const double due = 100.0;
    medic->_deployable_next_use[retail::MEDPACK_TOOL] = due;
    // The grace lies around 0.05 seconds: at 99.96 the tool is ready, at 99.94 it is not.
    EXPECT_TRUE(deployable_ready(*medic, retail::MEDPACK_TOOL, due - 0.04));
    EXPECT_FALSE(deployable_ready(*medic, retail::MEDPACK_TOOL, due - 0.06));
    EXPECT_FALSE(deployable_ready(*medic, retail::MEDPACK_TOOL, NaN));
    // The next use is counted from the due time and not from the moment of use. Used at 99.95, the
    // medpack is due again at 101.0 and not at 100.95, so going early each time gains nothing. The
    // commit also spends one from stock.
    commit_deployable_use(*medic, retail::MEDPACK_TOOL, due - 0.05);
    EXPECT_DOUBLE_EQ(medic->_deployable_next_use[retail::MEDPACK_TOOL], due + 1.0);
    EXPECT_EQ(stock(*medic, retail::MEDPACK_TOOL), 1);
    // The disguise is listed but timed elsewhere.
    EXPECT_FALSE(deployable_ready(*medic, retail::DISGUISE_TOOL, due + 10));
}

TEST_F(DeployablesTest, SnapshotListsLoadoutDeployablesWithLiveLimits) {
    PlayerPtr miner = equipped(1, retail::TEAM1, retail::CLASS_MINER, retail::C4_TOOL);
    // The snapshot follows the loadout's order and leaves out the rifle, which is not a
    // deployable.
    miner->loadout = {retail::RIFLE_TOOL, retail::DYNAMITE_TOOL, retail::C4_TOOL};
    const auto snapshot = deployable_inventory_snapshot(*miner);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0], std::make_pair(retail::DYNAMITE_TOOL, 1));
    EXPECT_EQ(snapshot[1], std::make_pair(retail::C4_TOOL, 2));
    const DeployPosition floor{256.0, 257.0, double(GROUND)};
    ASSERT_TRUE(actions().place_c4(*miner, floor, 4));
    ready_again(*miner);
    ASSERT_TRUE(actions().place_c4(*miner, {257.0, 256.0, double(GROUND)}, 4));
    // Stock is put back to 2 by hand, so the zero below can only come from the two charges already
    // placed. Removing one of them frees one slot, and the answer becomes 1.
    miner->deployable_stock[retail::C4_TOOL] = 2;
    EXPECT_EQ(deployable_stock(*miner, retail::C4_TOOL), 0);
    server.entity_registry.remove(miner->_c4_entity_ids.front());
    EXPECT_EQ(deployable_stock(*miner, retail::C4_TOOL), 1);
    EXPECT_EQ(deployable_stock(*miner, retail::MEDPACK_TOOL), 0);  // not in the loadout
}

// --- placements --------------------------------------------------------------------------------

TEST_F(DeployablesTest, MedpackPlacementChecksRangeFaceClassAndSight) {
    PlayerPtr medic = equipped(1, retail::TEAM1, retail::CLASS_MEDIC, retail::MEDPACK_TOOL);
    struct Case {
        const char* what;
        DeployPosition at;
        int face;
        bool placed;
    };
    // The refused cases come first and must spend neither stock nor cadence, because the last case
    // is accepted without resetting either. Offsets run along y alone, so 5.1 and 4.9 are the true
    // distances on either side of the limit.
    const Case cases[] = {
        {"5.1 cells away", {256.5, 256.5 + 5.1, EYE_Z}, 4, false},
        {"unsupported face", {256.5, 256.5 + 3.0, EYE_Z}, 6, false},
        {"non-finite", {NaN, 256.5, EYE_Z}, 4, false},
        {"5 cells above the floor", {256.5, 258.5, GROUND - 5.0}, 4, false},
        {"4.9 cells away", {256.5, 256.5 + 4.9, EYE_Z}, 4, true},
    };
    for (const Case& c : cases) {
        const std::size_t before = server.entity_registry.size();
        const int left = stock(*medic, retail::MEDPACK_TOOL);
        EXPECT_EQ(actions().place_medpack(*medic, c.at, c.face), c.placed) << c.what;
        EXPECT_EQ(server.entity_registry.size(), before + (c.placed ? 1 : 0)) << c.what;
        EXPECT_EQ(stock(*medic, retail::MEDPACK_TOOL), left - (c.placed ? 1 : 0)) << c.what;
    }
    // The registry lists entities in the order they were added, so the last one is the medpack
    // just placed.
    const auto placed = server.entity_registry.all().back();
    EXPECT_EQ(placed->type, retail::MEDPACK_ENTITY);
    EXPECT_EQ(placed->kind, "medpack");
    // The support is the floor cell under the requested point, not the point itself: y 261.4 falls
    // in cell 261 and x 256.5 in cell 256, while z drops from eye height to the ground.
    EXPECT_EQ(placed->support_cell, (EntityCell{256, 261, GROUND}));

    // The soldier holds the tool, has it in the loadout and aims within range, so the class is
    // what refuses this one.
    PlayerPtr soldier = equipped(2, retail::TEAM1, retail::CLASS_SOLDIER, retail::MEDPACK_TOOL);
    EXPECT_FALSE(actions().place_medpack(*soldier, {256.5, 258.5, EYE_Z}, 4));

    // A cell inside the ground is hidden from every eye.
    ready_again(*medic);
    const std::uint64_t occluded = checks("placement_occluded");
    EXPECT_FALSE(actions().place_medpack(*medic, {256.0, 257.0, GROUND + 2.0}, 4));
    EXPECT_EQ(checks("placement_occluded"), occluded + 1);
    EXPECT_EQ(anticheat::summary(*medic)["placement_occluded"], 1);  // the placer's own record
    medic->is_bot = true;  // server state alone exempts a bot from the sight gate
    // This spends the medic's last medpack. It succeeds only because the occluded attempt above
    // used up neither the stock nor the cadence.
    EXPECT_TRUE(actions().place_medpack(*medic, {256.0, 257.0, GROUND + 2.0}, 4));
}

TEST_F(DeployablesTest, DynamiteNeedsASolidCellAndOneStockPerLife) {
    PlayerPtr miner = equipped(1, retail::TEAM1, retail::CLASS_MINER, retail::DYNAMITE_TOOL);
    EXPECT_FALSE(actions().place_dynamite(*miner, {256.0, 257.0, GROUND - 1.0}, 4));  // air
    // The cell is the same one that is accepted on the next line, so the refusal is down to the
    // face.
    EXPECT_FALSE(actions().place_dynamite(*miner, {256.0, 257.0, double(GROUND)}, -1));
    EXPECT_TRUE(actions().place_dynamite(*miner, {256.0, 257.0, double(GROUND)}, 4));
    ready_again(*miner);
    // The cadence has just been cleared, so it is the empty stock that refuses a second stick.
    EXPECT_FALSE(actions().place_dynamite(*miner, {257.0, 257.0, double(GROUND)}, 4));
    // Thrown as an oriented item it spends the same, empty, stock.
    EXPECT_FALSE(miner->can_use_oriented_item(retail::DYNAMITE_TOOL, monotonic_seconds()));
    const auto dynamite = server.entity_registry.all().back();
    // Behaviors are held through a base pointer, and the cast gives null for any other kind. The
    // assertion stops the test before the fuse is read through it.
    auto* fuse = dynamic_cast<TimedExplosiveBehavior*>(dynamite->behavior.get());
    ASSERT_NE(fuse, nullptr);
    EXPECT_DOUBLE_EQ(fuse->fuse, retail::DYNAMITE_EXPLOSION_FUSE());
    EXPECT_EQ(fuse->thrower_id, 1);
}

TEST_F(DeployablesTest, RemoteChargesAreLimitedAndOnlyTheirHolderDetonates) {
    PlayerPtr miner = equipped(1, retail::TEAM1, retail::CLASS_MINER, retail::C4_TOOL);
    ASSERT_TRUE(actions().place_c4(*miner, {256.0, 257.0, double(GROUND)}, 4));
    ready_again(*miner);
    ASSERT_TRUE(actions().place_c4(*miner, {257.0, 257.0, double(GROUND)}, 4));
    ready_again(*miner);
    // With stock and cadence both restored, the limit of two placed charges is all that stands in
    // the way. The refusal must leave the stock at 2.
    miner->deployable_stock[retail::C4_TOOL] = 2;
    EXPECT_FALSE(actions().place_c4(*miner, {255.0, 257.0, double(GROUND)}, 4));
    EXPECT_EQ(miner->deployable_stock[retail::C4_TOOL], 2);

    // Detonation needs the charge tool in hand. A refused attempt keeps both ids on the list, so
    // the player can still set them off after switching back.
    miner->set_tool(retail::RIFLE_TOOL);
    EXPECT_FALSE(actions().detonate_c4(*miner));
    EXPECT_EQ(miner->_c4_entity_ids.size(), 2u);
    miner->set_tool(retail::C4_TOOL);
    // One of the two already went (shot away); the other goes off.
    const int gone = miner->_c4_entity_ids.front();
    // The entity stays registered and its id stays on the player's list, so detonation meets a
    // dead charge. It has to skip that one, fire the other and still empty the list.
    server.entity_registry.get(gone)->alive = false;
    EXPECT_TRUE(actions().detonate_c4(*miner));
    EXPECT_TRUE(miner->_c4_entity_ids.empty());
    EXPECT_FALSE(actions().detonate_c4(*miner));
}

TEST_F(DeployablesTest, ANewRadarStationReplacesTheOldOne) {
    PlayerPtr scout = equipped(1, retail::TEAM1, retail::CLASS_SCOUT, retail::RADAR_STATION_TOOL);
    server.config.radar_station_lifetime_seconds = 30.0;
    // The gates are tried one by one before the real placement, so a failure points to class,
    // cadence, range, support or sight and not just to a refused radar.
    EXPECT_TRUE(deployable_authorized(*scout, retail::RADAR_STATION_TOOL));
    EXPECT_TRUE(deployable_ready(*scout, retail::RADAR_STATION_TOOL, monotonic_seconds()));
    EXPECT_TRUE(actions().validate_position(*scout, {256.0, 258.0, GROUND - 1.0}, 10.0));
    const auto support = actions().find_support_cell({256.0, 258.0, GROUND - 1.0});
    ASSERT_TRUE(support);
    EXPECT_TRUE(actions().placement_visible(*scout, {256.0, 258.0, GROUND - 1.0}, *support));
    ASSERT_TRUE(actions().place_radar(*scout, {256.0, 258.0, GROUND - 1.0}));
    // The id is copied because the second placement overwrites the player's link.
    const int first = *scout->_radar_entity_id;
    EXPECT_DOUBLE_EQ(server.entity_registry.get(first)->fuse, 30.0);
    ready_again(*scout);
    // The first station spent the stock, so one is put back. Without it the second placement would
    // fail before any replacement could happen.
    scout->deployable_stock[retail::RADAR_STATION_TOOL] = 1;
    ASSERT_TRUE(actions().place_radar(*scout, {258.0, 256.0, GROUND - 1.0}));
    EXPECT_EQ(server.entity_registry.get(first), nullptr);
    EXPECT_NE(*scout->_radar_entity_id, first);
    // Replacing must take the old station out of the team's count as well as out of the registry,
    // or one scout would be counted twice.
    EXPECT_EQ(server._radar_station_counts[retail::TEAM1], 1);
}

TEST_F(DeployablesTest, RadarStationCountsDownFromItsFirstTickAndClearsItsLink) {
    PlayerPtr scout = equipped(1, retail::TEAM1, retail::CLASS_SCOUT, retail::RADAR_STATION_TOOL);
    ASSERT_TRUE(actions().place_radar(*scout, {256.0, 258.0, GROUND - 1.0}));
    const MapEntityPtr station = server.entity_registry.get(scout->_radar_entity_id);
    EntityContext ctx = server._build_entity_ctx();
    // The first tick only sets the starting point, whatever the clock says. From 1000 to 1030
    // thirty seconds pass and 15 are left, so the default lifetime is 45 and runs out at 1045.
    ctx.now = 1000.0;
    server.entity_registry.tick(ctx);
    ctx.now = 1030.0;
    server.entity_registry.tick(ctx);
    EXPECT_NEAR(station->fuse, 15.0, 1e-9);
    ctx.now = 1045.0;
    server.entity_registry.tick(ctx);
    EXPECT_FALSE(station->alive);
    // Expiry also clears the owner's link, so the scout is not left pointing at a station that has
    // gone.
    EXPECT_FALSE(scout->_radar_entity_id);
}

TEST_F(DeployablesTest, MedpackHealsInjuredTeammatesUntilItsUsesRunOut) {
    // The pack heals 25 points for each of 3 uses. It is placed straight into the registry, which
    // leaves the placement checks and stock out of this test.
    auto pack = std::make_shared<MedpackBehavior>(retail::TEAM1, 25, 3, 1.0);
    EntityPlacement options;
    options.behavior = pack;
    options.kind = "medpack";
    const MapEntityPtr entity =
        server.entity_registry.place(retail::MEDPACK_ENTITY, 256, 256, GROUND, options);
    EntityContext ctx = server._build_entity_ctx();
    PlayerPtr enemy = add_player(1, retail::TEAM2);
    enemy->spawn(256.5, 256.5, EYE_Z);
    enemy->health = 50;
    EXPECT_FALSE(pack->on_touch(*entity, *enemy, ctx));
    PlayerPtr healthy = add_player(2, retail::TEAM1);
    healthy->spawn(256.5, 256.5, EYE_Z);
    EXPECT_FALSE(pack->on_touch(*entity, *healthy, ctx));
    // Neither the enemy nor the healthy teammate was healed, so neither touch may cost a use.
    EXPECT_EQ(pack->uses, 3);
    for (int id = 3; id <= 5; ++id) {
        PlayerPtr hurt = add_player(id, retail::TEAM1);
        hurt->spawn(256.5, 256.5, EYE_Z);
        // Starting at 40, one heal gives 65. Each round brings in another player, and the three of
        // them use up the pack.
        hurt->health = 40;
        EXPECT_TRUE(pack->on_touch(*entity, *hurt, ctx));
        EXPECT_EQ(hurt->health, 65);
    }
    // The touch that spends the last use ends the pack itself: it is dead and the registry no
    // longer returns it, with no tick in between.
    EXPECT_FALSE(entity->alive);
    EXPECT_EQ(server.entity_registry.get(entity->entity_id), nullptr);
}

// --- machine gun -------------------------------------------------------------------------------

TEST_F(DeployablesTest, MachineGunMountsReleasesAndRelocatesWithItsWear) {
    PlayerPtr soldier = equipped(1, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL);
    ASSERT_TRUE(actions().place_machine_gun(*soldier, {256.0, 258.0, GROUND - 1.0}, 90.0));
    MapEntityPtr gun = server.entity_registry.all().back();
    EXPECT_EQ(gun->player_id, UNMOUNTED_PLAYER_ID);
    MachineGunBehavior* behavior = machine_gun_of(*gun);
    // The gun gets unusual health and ammunition so that the same numbers can be recognised after
    // it is moved.
    behavior->health = 40;
    behavior->ammo = 500;

    PlayerPtr mate = add_player(2, retail::TEAM1);
    mate->spawn(256.5, 257.5, EYE_Z);
    ASSERT_EQ(nearest_free_machine_gun(server.entity_registry, *mate), gun);
    ASSERT_TRUE(behavior->mount(*gun, *mate, server));
    // A gun has one carrier at a time, and the attempt by a second player leaves the first in
    // place.
    EXPECT_FALSE(behavior->mount(*gun, *soldier, server));
    EXPECT_EQ(gun->player_id, 2);
    // The mate was not given this tool. Being mounted on the gun is what authorises it.
    EXPECT_TRUE(equipped_tool_authorized(*mate, retail::MG_TOOL));
    soldier->_deployable_next_use.clear();
    // The cadence is cleared, so the refusal comes from the gun being occupied. The same placement
    // is accepted further down, once the mate has been released.
    EXPECT_FALSE(actions().place_machine_gun(*soldier, {258.0, 256.0, GROUND - 1.0}, 0.0));

    // Moving keys count only after the grace.
    EntityContext ctx = server._build_entity_ctx();
    // Times are taken from mounted_at: at 0.2 seconds the held key is still ignored, at 0.3 it
    // releases the carrier.
    ctx.now = behavior->mounted_at + 0.2;
    mate->input.up = true;
    behavior->on_tick(*gun, ctx.dt, ctx);
    EXPECT_EQ(behavior->carrier_id, 2);
    ctx.now = behavior->mounted_at + 0.3;
    behavior->on_tick(*gun, ctx.dt, ctx);
    // A release has three links to undo together: the carrier in the behavior, the player id on
    // the entity and the mounted entity on the player. One left behind would make the gun or the
    // player look occupied.
    EXPECT_FALSE(behavior->carrier_id);
    EXPECT_EQ(gun->player_id, UNMOUNTED_PLAYER_ID);
    EXPECT_FALSE(mate->mounted_entity_id);

    ASSERT_TRUE(actions().place_machine_gun(*soldier, {258.0, 256.0, GROUND - 1.0}, 0.0));
    // Relocating replaces the entity with a new one, so pointers and ids of the old gun are stale
    // afterwards. Health and ammunition are carried over, so moving a worn gun does not renew it.
    EXPECT_EQ(server.entity_registry.get(gun->entity_id), nullptr);
    MachineGunBehavior* moved = machine_gun_of(*server.entity_registry.all().back());
    EXPECT_DOUBLE_EQ(moved->health, 40);
    EXPECT_EQ(moved->ammo, 500);
}

TEST_F(DeployablesTest, MachineGunReleasesADeadOrDistantCarrier) {
    PlayerPtr soldier = equipped(1, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL);
    ASSERT_TRUE(actions().place_machine_gun(*soldier, {256.0, 258.0, GROUND - 1.0}, 0.0));
    MapEntityPtr gun = server.entity_registry.all().back();
    MachineGunBehavior* behavior = machine_gun_of(*gun);
    EntityContext ctx = server._build_entity_ctx();
    ASSERT_TRUE(behavior->mount(*gun, *soldier, server));
    // Only x is shifted, so the carrier is 4.1 cells from the gun, and the next tick lets go. Back
    // at the gun, mounting works again.
    soldier->set_position(gun->x + 4.1, gun->y, gun->z);
    behavior->on_tick(*gun, ctx.dt, ctx);
    EXPECT_FALSE(behavior->carrier_id);
    soldier->set_position(gun->x, gun->y, gun->z);
    ASSERT_TRUE(behavior->mount(*gun, *soldier, server));
    // The flag is set directly and die is not called, so the release has to come from the gun's
    // own tick.
    soldier->alive = false;
    behavior->on_tick(*gun, ctx.dt, ctx);
    EXPECT_FALSE(behavior->carrier_id);
}

// --- oriented items ----------------------------------------------------------------------------

TEST_F(DeployablesTest, OrientedLaunchIsBoundedByTheSimulatedEye) {
    PlayerPtr thrower = equipped(1, retail::TEAM1, retail::CLASS_SOLDIER, retail::GRENADE_TOOL);
    OrientedActionService& oriented = *server.oriented_actions;
    const Vec3 eye = thrower->eye();
    // This only validates, so the calls through it spend no stock and create no projectile.
    const auto launch = [&](LaunchVector at, LaunchVector velocity, double fuse) {
        return oriented.validate_launch(*thrower, retail::GRENADE_TOOL, at, velocity, fuse, {});
    };
    // Excess speed and fuse are cut down and not refused: 120 becomes 95 with the direction kept,
    // and 9 seconds become 2.5. A negative fuse is raised to 0 in the same way, while a bad launch
    // point is refused outright.
    const auto fast = launch({eye[0], eye[1] + 0.8, eye[2]}, {0.0, 120.0, 0.0}, 9.0);
    ASSERT_TRUE(fast);
    EXPECT_NEAR(fast->velocity[1], 95.0, 1e-9);
    EXPECT_DOUBLE_EQ(fast->fuse, 2.5);
    EXPECT_DOUBLE_EQ(launch({eye[0], eye[1], eye[2]}, {1, 0, 0}, -1.0)->fuse, 0.0);
    EXPECT_FALSE(launch({eye[0] + 3.5, eye[1], eye[2]}, {1, 0, 0}, 1.0));
    EXPECT_FALSE(launch({eye[0], eye[1], eye[2] + 2.95}, {1, 0, 0}, 1.0));  // inside the ground
    EXPECT_FALSE(launch({eye[0], NaN, eye[2]}, {1, 0, 0}, 1.0));
    EXPECT_DOUBLE_EQ(OrientedActionService::max_fuse(retail::RPG_TOOL), 10.0);
    EXPECT_DOUBLE_EQ(OrientedActionService::max_launch_speed(retail::DYNAMITE_TOOL), 245.0);

    const std::uint64_t rejected = checks("launch_rejected");
    const int grenades = thrower->oriented_stock[retail::GRENADE_TOOL];
    // A rejected throw is recorded twice, in the server's metrics and in the player's own record,
    // and costs no grenade.
    EXPECT_FALSE(oriented.use(*thrower, retail::GRENADE_TOOL, {eye[0] + 3.5, eye[1], eye[2]},
                              {1, 0, 0}, 1.0));
    EXPECT_EQ(checks("launch_rejected"), rejected + 1);
    EXPECT_EQ(anticheat::summary(*thrower)["launch_rejected"], 1);
    EXPECT_EQ(thrower->oriented_stock[retail::GRENADE_TOOL], grenades);
    thrower->disguised = true;
    // An accepted throw spends one grenade, adds one projectile and ends the disguise.
    EXPECT_TRUE(oriented.use(*thrower, retail::GRENADE_TOOL, {eye[0], eye[1] + 0.5, eye[2]},
                             {0, 10, 0}, 1.0));
    EXPECT_EQ(thrower->oriented_stock[retail::GRENADE_TOOL], grenades - 1);
    EXPECT_EQ(server.projectile_engine.projectiles.size(), 1u);
    EXPECT_FALSE(thrower->disguised);
}

TEST_F(DeployablesTest, ThrownLandmineSharesThePlacedCadence) {
    PlayerPtr scout = equipped(1, retail::TEAM1, retail::CLASS_SCOUT, retail::LANDMINE_TOOL);
    const Vec3 eye = scout->eye();
    // The throw spends from the same landmine stock as a placement, 3 down to 2. Mines are
    // therefore left when the next line is refused.
    ASSERT_TRUE(server.oriented_actions->use(*scout, retail::LANDMINE_TOOL,
                                             {eye[0], eye[1] + 0.5, eye[2]}, {0, 5, 0}, 0.0));
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 2);
    EXPECT_FALSE(actions().place_landmine(*scout, {256.0, 258.0, GROUND - 1.0}));
    // The refusal is the cadence's alone: once it has run out, the same placement is taken.
    scout->_deployable_next_use[retail::LANDMINE_TOOL] = monotonic_seconds() - 1.0;
    EXPECT_TRUE(actions().place_landmine(*scout, {256.0, 258.0, GROUND - 1.0}));
    EXPECT_EQ(stock(*scout, retail::LANDMINE_TOOL), 1);
}

// --- disguise ------------------------------------------------------------------------------------

TEST_F(DeployablesTest, DisguiseSpendsOneUsePerActivation) {
    PlayerPtr engineer = equipped(1, retail::TEAM1, retail::CLASS_ENGINEER, retail::DISGUISE_TOOL);
    // Switching off a disguise that is not on changes nothing and reports false.
    EXPECT_FALSE(actions().set_disguise(*engineer, false));
    const int uses = engineer->disguise_stock;
    ASSERT_TRUE(actions().set_disguise(*engineer, true));
    // Asking again while disguised is refused and costs nothing, so the count has dropped by one
    // and not by two.
    EXPECT_FALSE(actions().set_disguise(*engineer, true));
    EXPECT_EQ(engineer->disguise_stock, uses - 1);
    EXPECT_TRUE(actions().set_disguise(*engineer, false));
    EXPECT_FALSE(actions().set_disguise(*engineer, true));  // within 0.5 s
}

// --- pickups -------------------------------------------------------------------------------------

TEST_F(DeployablesTest, DropsAreBoundedAndClampedAndOnlyObjectivesAreCarried) {
    PlayerPtr carrier = add_player(1, retail::TEAM1);
    carrier->spawn(256.5, 256.5, EYE_Z);
    EXPECT_FALSE(broadcast_pickup(server, *carrier, retail::AMMO_CRATE, true));
    // The state value 7 travels with the pickup and must come out again when it is dropped.
    ASSERT_TRUE(broadcast_pickup(server, *carrier, retail::DIAMOND_PICKUP, true, 7));
    // The intel is refused because the diamond is already held. A carrier has one objective at a
    // time.
    EXPECT_FALSE(broadcast_pickup(server, *carrier, retail::INTEL_PICKUP, true));
    // The reach includes its limit: 5.01 cells is refused here, while exactly 5.0 is accepted
    // below.
    const PickupVector at{carrier->x + 5.01, carrier->y, carrier->z};
    EXPECT_FALSE(broadcast_drop(server, *carrier, at, {0, 0, 0}));
    EXPECT_FALSE(broadcast_drop(server, *carrier, {NaN, 0, 0}, {0, 0, 0}));
    // Refused drops must leave the carrier's state alone, or the objective would vanish without
    // landing anywhere.
    EXPECT_EQ(carrier->pickup_id, retail::DIAMOND_PICKUP);
    EXPECT_TRUE(carrier->pickup_burdensome);
    // The drop speed is cut from 30 to 15, and a successful drop clears both the pickup and its
    // burden.
    const auto dropped =
        broadcast_drop(server, *carrier, {carrier->x + 5.0, carrier->y, carrier->z}, {30, 0, 0});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->state, 7);
    EXPECT_NEAR(dropped->velocity[0], 15.0, 1e-9);
    EXPECT_FALSE(carrier->pickup_id);
    EXPECT_FALSE(carrier->pickup_burdensome);
    // sanitize_drop only computes the bounded position and velocity, so it can be asked about a
    // bomb the player is not carrying. The vertical speed of 12 comes back as 10.
    const auto bomb = sanitize_drop(*carrier, retail::BOMB_PICKUP,
                                    {carrier->x, carrier->y, carrier->z}, {0, 0, 12});
    EXPECT_NEAR(bomb->second[2], 10.0, 1e-9);
}

}  // namespace
}  // namespace kelvarn

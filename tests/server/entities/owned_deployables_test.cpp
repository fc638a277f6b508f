// How the machine gun ends, and what a departing owner leaves behind for the next holder of his
// id, through a real server on a flat map of its own.

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "server/base/clock.h"
#include "server/entities/area_effects.h"
#include "server/entities/attachments.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/entities/deployable_actions.h"
#include "server/entities/deployable_stock.h"
#include "server/entities/machine_gun.h"
#include "server/entities/rocket_turrets.h"
#include "server/host/round_lifecycle.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using test::EYE_Z;
using test::GROUND;

class OwnedDeployablesTest : public test::FlatServerTest {
  protected:
    // Blasts and digging wear the terrain: a map of its own.
    OwnedDeployablesTest() : FlatServerTest(test::FlatMap::own) {
        watcher_ = std::make_shared<Connection>(server, nullptr);
        watcher_->in_game = true;
        server.connections.add(watcher_);
    }

    PlayerPtr equipped(int id, int team, int class_id, int tool, double x = 256.5,
                       double y = 256.5) {
        PlayerPtr player = add_player(id, team);
        player->spawn(x, y, EYE_Z);
        player->class_id = class_id;
        player->loadout = {retail::RIFLE_TOOL, tool};
        player->set_tool(tool);
        return player;
    }

    // A Soldier's gun on the floor two cells north of the map centre.
    MapEntityPtr placed_gun(Player& soldier) {
        EXPECT_TRUE(server.deployable_actions->place_machine_gun(
            soldier, {256.0, 258.0, GROUND - 1.0}, 0.0));
        return server.entity_registry.all().back();
    }

    // Whether the client side still holds the entity: DestroyEntity erases it once sent.
    bool watcher_knows(int entity_id) const {
        return watcher_->known_entity_ids.contains(entity_id);
    }

    std::shared_ptr<Connection> watcher_;
};

// --- machine gun endings ------------------------------------------------------------------------

TEST_F(OwnedDeployablesTest, MachineGunExplodesAtItsDamageLimitOrWithItsVoxel) {
    struct Case {
        const char* what;
        bool by_damage;  // else its support is dug out
    };
    for (const Case c : {Case{"damage limit", true}, Case{"support dug out", false}}) {
        SCOPED_TRACE(c.what);
        server.entity_registry.clear();
        server.players.clear();
        PlayerPtr soldier = equipped(1, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL);
        const MapEntityPtr gun = placed_gun(*soldier);
        ASSERT_TRUE(watcher_knows(gun->entity_id));
        MachineGunBehavior* behavior = machine_gun_of(*gun);
        ASSERT_TRUE(behavior->mount(*gun, *soldier, server));
        // Enemies of the soldier: the first wears the gun down, the second finishes it; the
        // victim stands beside the gun, inside its blast.
        PlayerPtr first =
            equipped(2, retail::TEAM2, retail::CLASS_SOLDIER, retail::RIFLE_TOOL, 250.5, 250.5);
        PlayerPtr second =
            equipped(3, retail::TEAM2, retail::CLASS_SOLDIER, retail::RIFLE_TOOL, 250.5, 252.5);
        PlayerPtr victim =
            equipped(4, retail::TEAM1, retail::CLASS_SOLDIER, retail::RIFLE_TOOL, 256.5, 259.5);
        victim->health = 1;

        EntityContext ctx = server._build_entity_ctx();
        if (c.by_damage) {
            server.entity_registry.damage_entity(gun->entity_id, 60.0, first.get(), ctx);
            EXPECT_TRUE(gun->alive) << "60 of 100 points";
            EXPECT_TRUE(victim->alive);
            server.entity_registry.damage_entity(gun->entity_id, 40.0, second.get(), ctx);
        } else {
            ASSERT_TRUE(gun->support_cell);
            const EntityCell support = *gun->support_cell;
            ASSERT_TRUE(world().set_block(support[0], support[1], support[2], false));
        }

        EXPECT_FALSE(gun->alive);
        EXPECT_EQ(server.entity_registry.get(gun->entity_id), nullptr);
        EXPECT_FALSE(watcher_knows(gun->entity_id)) << "DestroyEntity went out";
        EXPECT_FALSE(behavior->carrier_id) << "the carrier is released before the blast";
        EXPECT_FALSE(soldier->mounted_entity_id);
        EXPECT_FALSE(victim->alive) << "the gun's blast";
        EXPECT_EQ(victim->_last_damage_source_id, c.by_damage ? second->id : -1)
            << "the finishing hit is credited; a lost voxel credits nobody";
        // Ending it again is a no-op.
        const double health_after = soldier->health;
        behavior->on_support_lost(*gun, ctx);
        server.entity_registry.damage_entity(gun->entity_id, 100.0, first.get(), ctx);
        EXPECT_EQ(soldier->health, health_after);
    }
}

// --- departure ----------------------------------------------------------------------------------

TEST_F(OwnedDeployablesTest, ANewcomerOnADepartedPlayersIdInheritsNothing) {
    ASSERT_NE(server.rocket_turret_controller, nullptr);
    ASSERT_NE(server.fire_controller, nullptr);
    ASSERT_NE(server.goo_controller, nullptr);
    DeployableActionService& actions = *server.deployable_actions;
    const int OWNER = 1;

    PlayerPtr owner = equipped(OWNER, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL);
    PlayerPtr mate =
        equipped(2, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL, 258.5, 256.5);
    // The owner's worn gun, with his mate on it; and the mate's own gun, with the owner on it.
    const MapEntityPtr owned_gun = placed_gun(*owner);
    machine_gun_of(*owned_gun)->health = 40;
    ASSERT_TRUE(machine_gun_of(*owned_gun)->mount(*owned_gun, *mate, server));
    ASSERT_TRUE(actions.place_machine_gun(*mate, {259.0, 256.0, GROUND - 1.0}, 0.0));
    const MapEntityPtr mates_gun = server.entity_registry.all().back();
    ASSERT_TRUE(machine_gun_of(*mates_gun)->mount(*mates_gun, *owner, server));

    // A charge, a turret, a fire, goo and an attachment of the owner.
    owner->class_id = retail::CLASS_MINER;
    owner->loadout = {retail::RIFLE_TOOL, retail::C4_TOOL, retail::ROCKET_TURRET_TOOL};
    owner->set_tool(retail::C4_TOOL);
    ASSERT_TRUE(actions.place_c4(*owner, {255.0, 256.0, double(GROUND)}, 4));
    const int charge = owner->_c4_entity_ids.front();
    owner->class_id = retail::CLASS_ENGINEER;
    owner->set_tool(retail::ROCKET_TURRET_TOOL);
    const RocketTurretPtr turret =
        server.rocket_turret_controller->place(*owner, {254.0, 254.0, GROUND - 1.0}, 0.0,
                                               monotonic_seconds(), EntityCell{254, 254, GROUND});
    ASSERT_NE(turret, nullptr);
    const auto fire =
        server.fire_controller->ignite_block({250, 250, GROUND}, *owner, wall_clock_seconds());
    ASSERT_TRUE(fire);
    const auto goo = server.goo_controller->coat_block({262, 262, GROUND}, *owner);
    ASSERT_TRUE(goo);
    // His riot-shield anchor, from a hit it absorbed.
    attachments::riot_shield_hit(server, *owner, {owner->x, owner->y, owner->z}, false);
    ASSERT_TRUE(server._riot_shield_entities && server._riot_shield_entities->contains(OWNER));
    const int shield = server._riot_shield_entities->at(OWNER).anchor->entity_id;
    owner->pickup_id = retail::INTEL_PICKUP;
    ASSERT_EQ(deployable_stock(*owner, retail::MG_TOOL), 0) << "his gun is carried";

    server.round_lifecycle.forget_player(owner);
    server.players.remove(OWNER);

    PlayerPtr newcomer = equipped(OWNER, retail::TEAM1, retail::CLASS_SOLDIER, retail::MG_TOOL);
    for (const int gone : {owned_gun->entity_id, charge, turret->entity_id, *fire, *goo, shield}) {
        EXPECT_EQ(server.entity_registry.get(gone), nullptr) << "entity " << gone;
        EXPECT_FALSE(watcher_knows(gone)) << "DestroyEntity for " << gone;
    }
    EXPECT_TRUE(server.rocket_turrets.empty());
    EXPECT_FALSE(server._riot_shield_entities->contains(OWNER));
    EXPECT_TRUE(server.fire_controller->block_fires().empty());
    EXPECT_TRUE(server.goo_controller->goo().empty());
    EXPECT_FALSE(mate->mounted_entity_id) << "the departed owner's gun let its carrier go";
    // The mate's gun stays, free of the departed carrier.
    EXPECT_EQ(server.entity_registry.get(mates_gun->entity_id), mates_gun);
    EXPECT_FALSE(machine_gun_of(*mates_gun)->carrier_id);
    EXPECT_EQ(mates_gun->player_id, UNMOUNTED_PLAYER_ID);

    EXPECT_FALSE(newcomer->mounted_entity_id);
    EXPECT_FALSE(newcomer->pickup_id);
    EXPECT_TRUE(newcomer->_c4_entity_ids.empty());
    EXPECT_EQ(deployable_stock(*newcomer, retail::MG_TOOL), 1)
        << "no gun of the id is carried any more";
    for (const MapEntityPtr& entity : server.entity_registry.all()) {
        if (const MachineGunBehavior* gun = machine_gun_of(*entity)) {
            EXPECT_NE(gun->carrier_id, OWNER) << "gun " << entity->entity_id;
            EXPECT_NE(entity->player_id, OWNER) << "gun " << entity->entity_id;
        }
    }
    // A gun the newcomer places is new: nothing of the departed owner's wear carries over.
    ASSERT_TRUE(actions.place_machine_gun(*newcomer, {256.0, 254.0, GROUND - 1.0}, 0.0));
    EXPECT_DOUBLE_EQ(machine_gun_of(*server.entity_registry.all().back())->health,
                     static_cast<double>(retail::MG_HEALTH()));
    EXPECT_EQ(server.entity_registry.get(mates_gun->entity_id), mates_gun)
        << "relocation takes only the newcomer's own guns";
}

}  // namespace
}  // namespace kelvarn

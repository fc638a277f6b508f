// The behaviour interface, the health base, the shared removal and detonation, and the placed
// explosives, driven through a real registry of a real server.

#include "server/entities/entity_behaviors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/host/kelvarn_server.h"
#include "server/base/server_config.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

// Checks how placed entities take hits, burn their fuses, lose their support and leave the
// registry, with time moved by hand instead of by a running loop. A test places an entity with a
// behaviour, then ticks, damages or unsupports it through the registry, which calls back into the
// behaviour with the shared ctx. Removals arrive through ctx.destroy and pile up in destroyed, so
// the two expect helpers can compare the entity's alive flag, the registry and the announced ids.
// Because that list keeps growing during a test, calling expect_ended_once again after a further
// tick or removal also proves that nothing was announced twice.
class BehaviorTest : public ::testing::Test {
  protected:
    BehaviorTest() : server(io.get_executor(), ServerConfig{}), connection(server, nullptr) {
        ctx = server._build_entity_ctx();
        // Proximity checks see just the players a test assigns to ctx.players; add() fills
        // server.players instead, so an owner or shooter cannot set off a mine by accident.
        ctx.players.clear();
        // The server's own broadcaster would reach no client here; the ids tell the story.
        ctx.destroy = [this](int id) { destroyed.push_back(id); };
    }

    // The behaviour is handed over to the entity, so a test that wants to inspect it later keeps
    // its own shared pointer. Without a support cell the entity is tied to no voxel, and
    // support_removed is not expected to find it.
    MapEntityPtr place(int type, double x, double y, double z,
                       std::shared_ptr<EntityBehavior> behavior, int face = 4,
                       std::optional<EntityCell> support = std::nullopt) {
        EntityPlacement options;
        options.behavior = std::move(behavior);
        options.face = face;
        options.support_cell = support;
        options.kind = "deployable";
        return registry().place(type, x, y, z, options);
    }

    // Registering the player matters for C4: the charge carries only its owner's id, yet the tests
    // expect the owner's _c4_entity_ids to shrink when it ends. The caller must pick ids that do
    // not clash within a test.
    PlayerPtr add(int id, int team) {
        auto player = std::make_shared<Player>(id, "p" + std::to_string(id), team,
                                               retail::RIFLE_TOOL, &connection);
        server.players.add(player);
        return player;
    }

    // Whether the entity was ended exactly once: dead, out of the registry, one DestroyEntity.
    void expect_ended_once(const MapEntityPtr& entity) {
        // The caller's shared pointer keeps the entity readable after the registry has dropped it.
        EXPECT_FALSE(entity->alive);
        EXPECT_EQ(registry().get(entity->entity_id), nullptr);
        EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), entity->entity_id), 1)
            << "entity " << entity->entity_id;
    }

    void expect_standing(const MapEntityPtr& entity) {
        EXPECT_TRUE(entity->alive);
        EXPECT_EQ(registry().get(entity->entity_id), entity);
        EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), entity->entity_id), 0);
    }

    // The time stays in ctx afterwards, so damage or support loss delivered after a tick happens
    // at that tick's time.
    void tick_at(double now) {
        ctx.now = now;
        registry().tick(ctx);
    }

    EntityRegistry& registry() { return server.entity_registry; }

    // Members are built in this order and destroyed in reverse: the server takes its executor from
    // io and the connection refers to the server, so moving either one up would use an object not
    // yet built. Nothing here runs io, so no loop tick slips in between the manual ones.
    asio::io_context io;
    KelvarnServer server;
    Connection connection;
    EntityContext ctx;
    std::vector<int> destroyed;
};

// --- the interface and the health base ---------------------------------------------------

TEST_F(BehaviorTest, TheBaseBehaviourIsInertAndVanishesWithItsVoxel) {
    const auto base = std::make_shared<EntityBehavior>();
    // The support is the cell just beneath the marker, since z grows downward: the entity is at 6
    // and its voxel at 7.
    const auto marker = place(retail::MEDPACK_ENTITY, 4, 5, 6, base, 4, EntityCell{4, 5, 7});
    EXPECT_FALSE(base->takes_damage());
    EXPECT_EQ(base->hit_radius(), 0.0);
    EXPECT_EQ(base->get_hit_center(*marker), (EntityVec{4, 5, 6}));
    EXPECT_EQ(base->get_explosion_center(*marker), (EntityVec{4, 5, 6}));
    base->on_destroyed(*marker, nullptr, ctx);  // no health base: nothing
    expect_standing(marker);

    // The result counts the entities that stood on the lost cell, here one. The base behaviour's
    // answer to a lost support is plain removal.
    EXPECT_EQ(registry().support_removed({4, 5, 7}, ctx), 1);
    expect_ended_once(marker);
    // Removing again is idempotent.
    _remove_entity(*marker, ctx);
    expect_ended_once(marker);
}

TEST_F(BehaviorTest, HealthIsPerEntityAndTheLastPointRemovesTheEntity) {
    // Health lives in the behaviour object, not in the entity, so each entity needs its own
    // instance; a shared one would make both lose points together.
    const auto first = std::make_shared<DamageableEntityBehavior>(10.0);
    const auto second = std::make_shared<DamageableEntityBehavior>(10.0);
    const auto a = place(retail::MEDPACK_ENTITY, 1, 2, 3, first);
    // Both entities share one position on purpose: damage goes by entity id, so the neighbour must
    // keep its 10 points.
    const auto b = place(retail::MEDPACK_ENTITY, 1, 2, 3, second);
    EXPECT_EQ(first->hit_radius(), 0.75);
    EXPECT_EQ(first->get_hit_center(*a), (EntityVec{1, 2, 3.5}));

    registry().damage_entity(a->entity_id, 4.0, nullptr, ctx);
    // NaN needs its own case because every ordered comparison with it is false: a guard written as
    // amount <= 0 would let it through and turn health into NaN. After the one real hit, health
    // must stay at 10 - 4 = 6.
    for (const double nothing : {0.0, -5.0, std::nan("")}) {
        registry().damage_entity(a->entity_id, nothing, nullptr, ctx);
    }
    EXPECT_EQ(first->health, 6.0);
    EXPECT_EQ(second->health, 10.0);
    expect_standing(a);

    // A hit of 100 on the remaining 6 points stops at 0 instead of leaving -94.
    registry().damage_entity(a->entity_id, 100.0, nullptr, ctx);
    EXPECT_EQ(first->health, 0.0);
    expect_ended_once(a);
    expect_standing(b);
    // Damage to a dead entity is ignored even when delivered straight to the behaviour.
    first->on_damage(*a, 5.0, nullptr, ctx);
    expect_ended_once(a);

    // A negative starting health is clamped the same way when the behaviour is built.
    EXPECT_EQ(DamageableEntityBehavior(-3.0).health, 0.0);
}

TEST_F(BehaviorTest, FaceAttachedChargesCentreOnTheirFace) {
    struct Case {
        int face;
        EntityVec centre;
    };
    // For the cell (10, 20, 30), faces 0 and 1 pick the low and high x side, 2 and 3 the y sides,
    // 4 and 5 the z sides, while the other two axes stay at the middle. Face 3 thus gives (10.5,
    // 21, 30.5). A face outside 0 to 5 falls back to the cell's middle.
    for (const Case c : std::vector<Case>{{0, {10.0, 20.5, 30.5}},
                                          {1, {11.0, 20.5, 30.5}},
                                          {2, {10.5, 20.0, 30.5}},
                                          {3, {10.5, 21.0, 30.5}},
                                          {4, {10.5, 20.5, 30.0}},
                                          {5, {10.5, 20.5, 31.0}},
                                          {9, {10.5, 20.5, 30.5}},
                                          {-1, {10.5, 20.5, 30.5}}}) {
        const auto dynamite =
            std::make_shared<TimedExplosiveBehavior>(1, 7.0, 300.0, 7.0, 1, retail::DYNAMITE_KILL);
        const auto charge = std::make_shared<RemoteChargeBehavior>(1);
        const auto stick = place(retail::DYNAMITE_ENTITY, 10, 20, 30, dynamite, c.face);
        const auto c4 = place(retail::C4_ENTITY, 10, 20, 30, charge, c.face);
        EXPECT_EQ(dynamite->get_explosion_center(*stick), c.centre) << c.face;
        EXPECT_EQ(dynamite->get_hit_center(*stick), c.centre) << c.face;
        EXPECT_EQ(charge->get_explosion_center(*c4), c.centre) << c.face;
        EXPECT_EQ(charge->get_hit_center(*c4), c.centre) << c.face;
    }
}

// --- dynamite ----------------------------------------------------------------------------

TEST_F(BehaviorTest, DynamiteFuseRunsFromItsFirstTick) {
    const auto dynamite =
        std::make_shared<TimedExplosiveBehavior>(3, 7.0, 300.0, 7.0, 1, retail::DYNAMITE_KILL);
    EXPECT_EQ(dynamite->damage_type, retail::DYNAMITE_DAMAGE);
    EXPECT_EQ(dynamite->knockback_min, 0.1);
    EXPECT_EQ(dynamite->knockback_max, 0.15);
    EXPECT_EQ(dynamite->health, 1.0);
    EXPECT_EQ(dynamite->blast_radius, 16.0);
    EXPECT_TRUE(dynamite->force_destroy);
    EXPECT_EQ(dynamite->hit_radius(), 0.65);
    // No deadline exists until a tick supplies the time, so code reading _detonate_at must allow
    // for an empty value.
    EXPECT_FALSE(dynamite->_detonate_at.has_value());

    const auto stick = place(retail::DYNAMITE_ENTITY, 10, 10, 50, dynamite);
    // The first tick at 100 sets the deadline to 100 + 7 = 107. It is reached when the clock
    // equals it, so 106.99 still burns and 107.0 goes off.
    tick_at(100.0);
    ASSERT_TRUE(dynamite->_detonate_at.has_value());
    EXPECT_EQ(*dynamite->_detonate_at, 107.0);
    tick_at(106.99);
    expect_standing(stick);
    tick_at(107.0);
    expect_ended_once(stick);
    tick_at(108.0);
    expect_ended_once(stick);
}

TEST_F(BehaviorTest, ShotDynamiteGoesOffAtOnceWithTheShooterAsInstigator) {
    const auto shooter = add(4, retail::TEAM2);
    const auto dynamite =
        std::make_shared<TimedExplosiveBehavior>(3, 7.0, 300.0, 7.0, 1, retail::DYNAMITE_KILL);
    const auto stick = place(retail::DYNAMITE_ENTITY, 10, 10, 50, dynamite);
    tick_at(100.0);
    // The clock still stands at 100, seven seconds before the deadline, so only the hit can have
    // set the charge off: 25 damage against 1 point of health.
    registry().damage_entity(stick->entity_id, 25.0, shooter.get(), ctx);
    expect_ended_once(stick);
    // The instigator is held weakly, so it has to be locked and can come back null once the player
    // is gone.
    EXPECT_EQ(dynamite->triggered_by.lock(), shooter);

    // A sourceless hit (a blast without a player) names nobody.
    const auto other =
        std::make_shared<TimedExplosiveBehavior>(3, 7.0, 300.0, 7.0, 1, retail::DYNAMITE_KILL);
    // Placed only after the first stick has ended, since that blast would otherwise have reached
    // it two cells away. It is also never ticked, which shows that a hit needs no lit fuse.
    const auto second = place(retail::DYNAMITE_ENTITY, 12, 10, 50, other);
    registry().damage_entity(second->entity_id, 25.0, nullptr, ctx);
    expect_ended_once(second);
    EXPECT_EQ(other->triggered_by.lock(), nullptr);
}

TEST_F(BehaviorTest, ExplosivesOnALostVoxelEachGoOffOnce) {
    const EntityCell cell{20, 20, 40};
    // Harmless charges: a real blast would set the others off first, so that they would not end
    // by their support.
    const auto dynamite =
        place(retail::DYNAMITE_ENTITY, 20, 20, 40,
              std::make_shared<TimedExplosiveBehavior>(1, 7.0, 0.0, 0.0, 1, retail::DYNAMITE_KILL),
              3, cell);
    // The mine lies in the cell above, at z 39, yet names the same support cell: entities are
    // found by their support, not by their own position.
    const auto mine = place(retail::LANDMINE_ENTITY, 20, 20, 39,
                            std::make_shared<ProximityMineBehavior>(1, retail::TEAM1, 0.0, 0.0, 1,
                                                                    retail::LANDMINE_KILL),
                            4, cell);
    const auto owner = add(1, retail::TEAM1);
    const auto first = place(retail::C4_ENTITY, 20, 20, 40,
                             std::make_shared<RemoteChargeBehavior>(1, 0.0, 0.0), 0, cell);
    const auto second = place(retail::C4_ENTITY, 20, 20, 40,
                              std::make_shared<RemoteChargeBehavior>(1, 0.0, 0.0), 1, cell);
    // Placing an entity through the registry alone does not link it to its owner, so both
    // directions are set by hand: the entity's player_id and the owner's id list.
    first->player_id = second->player_id = owner->id;
    owner->_c4_entity_ids = {first->entity_id, second->entity_id};

    // All four end during one call, so the registry has to cope with entities being removed while
    // it works through those on the cell. The second call below returns 0 because nothing is left
    // on it.
    EXPECT_EQ(registry().support_removed(cell, ctx), 4);
    for (const auto& entity : {dynamite, mine, first, second}) expect_ended_once(entity);
    EXPECT_TRUE(owner->_c4_entity_ids.empty());
    EXPECT_EQ(registry().support_removed(cell, ctx), 0);
    // The total catches an announcement for some other id, which the checks per entity would miss.
    EXPECT_EQ(destroyed.size(), 4u);
}

// --- landmine ----------------------------------------------------------------------------

TEST_F(BehaviorTest, LandmineValuesAndCentre) {
    const auto behaviour = std::make_shared<ProximityMineBehavior>(1, retail::TEAM1, 100.0, 15.0, 1,
                                                                   retail::LANDMINE_KILL);
    const auto mine = place(retail::LANDMINE_ENTITY, 50, 50, 60, behaviour);
    EXPECT_TRUE(behaviour->ignore_player_los);
    EXPECT_EQ(behaviour->damage_type, retail::LANDMINE_DAMAGE);
    EXPECT_EQ(behaviour->vertical_offset, -0.5);
    EXPECT_EQ(behaviour->knockback_min, 0.75);
    EXPECT_EQ(behaviour->knockback_max, 0.75);
    EXPECT_EQ(behaviour->health, 1.0);
    EXPECT_EQ(behaviour->hit_radius(), 0.75);
    // Position (50, 50, 60) is moved to the middle of the cell in x and y, and vertical_offset
    // lifts z by half a cell to 59.5.
    EXPECT_EQ(behaviour->get_hit_center(*mine), (EntityVec{50.5, 50.5, 59.5}));
    EXPECT_EQ(behaviour->get_explosion_center(*mine), (EntityVec{50.5, 50.5, 59.5}));
}

TEST_F(BehaviorTest, ArmedLandmineFiresForAnEnemyInsideItsUprightCylinder) {
    // The mine's centre is (50.5, 50.5, 59.5); a standing body's feet are 2.25 below its
    // position (larger z), a crouching one's 1.35.
    struct Case {
        const char* what;
        int team;
        double x, y, z;
        bool crouch;
        bool fires;
    };
    // Both limits are inclusive. Standing at z 54.25 puts the feet at 56.5, exactly 3 above the
    // centre, and fires; 54.24 gives 3.01 and does not. At z 61.15 a croucher's feet are at 62.5,
    // 3 below, while a standing body's are at 63.4, 3.9 below. Sideways, x 53.0 is exactly 2.5
    // away.
    const std::vector<Case> cases{
        {"feet 3 above, 2.5 away", retail::TEAM2, 53.0, 50.5, 54.25, false, true},
        {"feet 3 below, 2.5 away", retail::TEAM2, 50.5, 48.0, 60.25, false, true},
        {"feet 3.01 above", retail::TEAM2, 50.5, 50.5, 54.24, false, false},
        {"2.51 away", retail::TEAM2, 53.01, 50.5, 57.25, false, false},
        {"own team on the mine", retail::TEAM1, 50.5, 50.5, 57.25, false, false},
        {"crouching, feet 3 below", retail::TEAM2, 50.5, 50.5, 61.15, true, true},
        {"standing at the same place", retail::TEAM2, 50.5, 50.5, 61.15, false, false},
        {"crouching, feet 3.9 above", retail::TEAM2, 50.5, 50.5, 54.25, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both clears belong together: clearing the registry starts the ids over, so each case's
        // mine gets the same id as the one before. A leftover entry in destroyed would then be
        // counted against the new mine.
        destroyed.clear();
        registry().clear();
        const auto behaviour = std::make_shared<ProximityMineBehavior>(
            1, retail::TEAM1, 100.0, 15.0, 1, retail::LANDMINE_KILL, 2.5, 1.0);
        const auto mine = place(retail::LANDMINE_ENTITY, 50, 50, 60, behaviour);
        auto walker = std::make_shared<Player>(7, "walker", c.team, retail::RIFLE_TOOL, nullptr);
        walker->set_position(c.x, c.y, c.z);
        walker->input.crouch = c.crouch;
        // The walker is in place before the first tick, so the mine still standing at 0.5 shows
        // the arming delay and not a missing target. Arming counts from the first tick, 0.0 + 1.0,
        // and the mine may fire in the very tick that reaches it.
        ctx.players = {walker};

        tick_at(0.0);  // arms at 1.0
        tick_at(0.5);
        expect_standing(mine);
        tick_at(1.0);
        if (c.fires) {
            expect_ended_once(mine);
        } else {
            expect_standing(mine);
        }
    }
}

// --- remote charge -----------------------------------------------------------------------

TEST_F(BehaviorTest, RemoteChargeIsInertUntilDetonatedAndVanishesWhenShot) {
    const auto owner = add(2, retail::TEAM1);
    const auto shooter = add(3, retail::TEAM2);
    const auto shot_behaviour = std::make_shared<RemoteChargeBehavior>(owner->id);
    EXPECT_FALSE(shot_behaviour->ticks());
    EXPECT_EQ(shot_behaviour->damage, 300.0);
    EXPECT_EQ(shot_behaviour->block_damage, 7.0);
    EXPECT_EQ(shot_behaviour->crater_radius, 2);
    EXPECT_EQ(shot_behaviour->kill_type, retail::C4_KILL);
    EXPECT_EQ(shot_behaviour->blast_radius, 8.0);
    EXPECT_EQ(shot_behaviour->health, 1.0);
    EXPECT_EQ(shot_behaviour->damage_type, retail::C4_DAMAGE);
    EXPECT_EQ(shot_behaviour->knockback_min, 0.1);
    EXPECT_EQ(shot_behaviour->knockback_max, 0.15);
    EXPECT_EQ(shot_behaviour->hit_radius(), 0.65);

    // The two charges are one cell apart, far inside the blast radius of 8. Had the shot one
    // exploded, the other, with 1 point of health, would have gone too and left the owner's list
    // empty.
    const auto shot = place(retail::C4_ENTITY, 30, 30, 40, shot_behaviour);
    const auto kept =
        place(retail::C4_ENTITY, 31, 30, 40, std::make_shared<RemoteChargeBehavior>(owner->id));
    shot->player_id = kept->player_id = owner->id;
    owner->_c4_entity_ids = {shot->entity_id, kept->entity_id};

    // Since ticks() is false, even a very late clock changes nothing; a remote charge has no fuse
    // to run out.
    tick_at(1000.0);
    expect_standing(shot);
    registry().damage_entity(shot->entity_id, 50.0, shooter.get(), ctx);
    expect_ended_once(shot);
    EXPECT_EQ(owner->_c4_entity_ids, std::vector<int>{kept->entity_id});

    // The cast is unchecked and holds because kept was placed with a RemoteChargeBehavior just
    // above.
    auto& remote = static_cast<RemoteChargeBehavior&>(*kept->behavior);
    remote.detonate(*kept, ctx);
    expect_ended_once(kept);
    // A second detonation of a dead charge must do nothing, neither blast nor announce it again.
    remote.detonate(*kept, ctx);
    expect_ended_once(kept);
}

// --- grave -------------------------------------------------------------------------------

TEST_F(BehaviorTest, GraveBurstsAtItsFuseAndCannotBeHit) {
    // The last argument fixes where the burst happens, apart from where the grave itself is: the
    // hit centre stays at the entity's position, while the explosion centre is the given point. A
    // grave built without it bursts at its own position.
    const auto behaviour = std::make_shared<GraveBehavior>(
        5, 7.0, 0.0, 0.0, 0.0, retail::GRAVE_KILL, EntityVec{60.5, 70.5, 62.0});
    EXPECT_TRUE(behaviour->ticks());
    EXPECT_FALSE(behaviour->takes_damage());
    EXPECT_EQ(behaviour->hit_radius(), 0.0);
    EXPECT_EQ(behaviour->touch_radius(), 0.0);
    EXPECT_EQ(behaviour->crater_radius, 1);
    EXPECT_FALSE(behaviour->force_destroy);
    EXPECT_EQ(behaviour->knockback_min, 0.5);
    EXPECT_EQ(behaviour->knockback_max, 1.0);
    EXPECT_FALSE(behaviour->damage_type.has_value());

    const auto grave = place(retail::GRAVE_ENTITY, 60.2, 70.7, 40.0, behaviour);
    EXPECT_EQ(behaviour->get_hit_center(*grave), (EntityVec{60.2, 70.7, 40.0}));
    EXPECT_EQ(behaviour->get_explosion_center(*grave), (EntityVec{60.5, 70.5, 62.0}));
    EXPECT_EQ(GraveBehavior(5).get_explosion_center(*grave), (EntityVec{60.2, 70.7, 40.0}));

    // The hit is dropped because takes_damage() is false, so the fuse alone ends the grave: first
    // tick at 10, burst at 10 + 7 = 17.
    registry().damage_entity(grave->entity_id, 500.0, nullptr, ctx);
    tick_at(10.0);
    tick_at(16.9);
    expect_standing(grave);
    tick_at(17.0);
    expect_ended_once(grave);
}

TEST_F(BehaviorTest, AnEndedEntityNeverUnregistersALaterHolderOfItsId) {
    const auto stale_behaviour =
        std::make_shared<TimedExplosiveBehavior>(1, 7.0, 300.0, 7.0, 1, retail::DYNAMITE_KILL);
    const auto stale = place(retail::DYNAMITE_ENTITY, 1, 1, 1, stale_behaviour);
    // Clearing neither marks the old entity dead nor calls its behaviour, so stale is still alive
    // and can go off later.
    registry().clear();  // a round reset: the old object lives on in a holder
    // Without a behaviour the new entity has nothing that takes damage, so the stale charge's
    // blast right beside it cannot end it and blur the result.
    const auto fresh = place(retail::MEDPACK_ENTITY, 2, 2, 2, nullptr);
    // The test means something only if the id really was handed out again, hence the assert.
    ASSERT_EQ(fresh->entity_id, stale->entity_id);
    // Unregistering has to check that the registry holds this very object; going by id alone would
    // throw out the new entity.
    stale_behaviour->on_support_lost(*stale, ctx);
    EXPECT_FALSE(stale->alive);
    EXPECT_EQ(registry().get(fresh->entity_id), fresh);
    _remove_entity(*stale, ctx);
    EXPECT_EQ(registry().get(fresh->entity_id), fresh);
}

}  // namespace
}  // namespace kelvarn

// Molotov fire, chemical goo, rocket turrets and the attachments, through a real server on a
// private flat map (fire and goo wear the terrain).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "server/base/clock.h"
#include "server/combat/projectiles.h"
#include "server/entities/attachments.h"
#include "server/entities/block_fire.h"
#include "server/entities/chemical_goo.h"
#include "server/entities/rocket_turrets.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using test::EYE_Z;
using test::GROUND;

// Base for the fire, goo, turret and attachment tests. Most of them hand the time to the
// controllers as a plain number such as 100.0, so lifetimes and damage intervals are checked
// exactly and without waiting.
class AreaEffectsTest : public test::FlatServerTest {
  protected:
    AreaEffectsTest() : FlatServerTest(test::FlatMap::own) {}

    // Puts a player on the ground and ends spawn protection at once; otherwise the damage checks
    // in the first moments of a life would depend on that protection.
    PlayerPtr standing(int id, int team, double x, double y) {
        PlayerPtr player = add_player(id, team);
        player->spawn(x, y, EYE_Z);
        player->end_spawn_protection();
        return player;
    }

    FireController& fire() { return *server.fire_controller; }
    ChemicalGooController& goo() { return *server.goo_controller; }
};

// --- fire --------------------------------------------------------------------------------------

TEST_F(AreaEffectsTest, MolotovLightsTheFiveNearestGroundVoxels) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 200.5, 200.5);
    // Height grows downwards, so GROUND - 0.5 is half a block above the surface. The five nearest
    // voxels are the one below the impact and its four side neighbours at distance 1; the
    // diagonals, at about 1.41, lose out.
    const auto lit = fire().ignite_impact(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0);
    ASSERT_EQ(lit.size(), 5u);
    std::set<EntityCell> cells;
    for (const auto& [id, record] : fire().block_fires()) cells.insert(record.block);
    const std::set<EntityCell> nearest{{256, 256, GROUND},
                                       {255, 256, GROUND},
                                       {257, 256, GROUND},
                                       {256, 255, GROUND},
                                       {256, 257, GROUND}};
    EXPECT_EQ(cells, nearest);
    const MapEntityPtr first = server.entity_registry.get(lit.front());
    EXPECT_EQ(first->type, retail::BLOCKFIRE);
    EXPECT_EQ(first->kind, "blockfire");
    EXPECT_NEAR(first->z, GROUND - 0.01, 1e-9);
    // An impact three blocks above the ground reaches no voxel, and one without a thrower lights
    // nothing even at a height that worked before. Both return an empty list.
    EXPECT_TRUE(fire().ignite_impact(256.5, 256.5, GROUND - 3.0, thrower.get(), 100.0).empty());
    EXPECT_TRUE(fire().ignite_impact(256.5, 256.5, GROUND - 0.5, nullptr, 100.0).empty());
}

TEST_F(AreaEffectsTest, RepeatedMolotovsStayWithinTheFireCaps) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 100.5, 100.5);
    // The impacts form a grid of 8 by 5 with 6 blocks between them, so each finds fresh ground: i
    // = 9 lands at 156.5, 156.5. Together they ask for up to 200 fires within 0.4 seconds, before
    // the first could burn out, so the cap has to do the limiting.
    for (int i = 0; i < 40; ++i) {
        const auto lit = fire().ignite_impact(150.5 + 6 * (i % 8), 150.5 + 6 * (i / 8),
                                              GROUND - 0.5, thrower.get(), 100.0 + 0.01 * i);
        EXPECT_LE(lit.size(), 5u);
        EXPECT_LE(fire().block_fires().size(), MAX_ACTIVE_BLOCK_FIRES);
    }
    EXPECT_EQ(fire().block_fires().size(), MAX_ACTIVE_BLOCK_FIRES);
    // At the cap the spread and drop attempts light nothing; the fires still burn out.
    fire().update(100.6);
    EXPECT_LE(fire().block_fires().size(), MAX_ACTIVE_BLOCK_FIRES);
    // Far past the four seconds a fire lives. The empty registry shows that the entities go
    // together with the fire records.
    fire().update(200.0);
    EXPECT_TRUE(fire().block_fires().empty());
    EXPECT_EQ(server.entity_registry.size(), 0u);
}

TEST_F(AreaEffectsTest, FireBurnsANearbyEnemyInTheTwoThreePatternUntilWater) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 200.5, 200.5);
    // The mate and the enemy stand equally far from the impact, two blocks away along x and along
    // y, so the team is what decides who burns.
    PlayerPtr mate = standing(2, retail::TEAM1, 258.5, 256.5);
    PlayerPtr enemy = standing(3, retail::TEAM2, 256.5, 258.5);
    ASSERT_FALSE(fire().ignite_impact(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0).empty());
    fire().update(100.0);
    EXPECT_TRUE(enemy->on_fire);
    EXPECT_FALSE(mate->on_fire);  // friendly fire is off
    EXPECT_TRUE(enemy->pack_action_flags() & 0x20);
    // Health is read after the update that sets the enemy alight, so the sums below count burn
    // damage alone.
    const int start = enemy->health;
    // Burn damage falls every 0.3 seconds and alternates between 2 and 3: 2 lost by 100.31, then 3
    // more by 100.61, which makes 5. The extra hundredth keeps rounding from putting the step just
    // before the due time.
    fire().update(100.31);
    EXPECT_EQ(enemy->health, start - 2);
    fire().update(100.61);
    EXPECT_EQ(enemy->health, start - 5);
    enemy->wade = true;
    fire().update(100.62);
    EXPECT_FALSE(enemy->on_fire);
    EXPECT_TRUE(fire().burning_players().empty());
}

TEST_F(AreaEffectsTest, AFireWhoseVoxelGoesDropsOntoTheVoxelBelow) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 200.5, 200.5);
    IgniteOptions options;
    const auto id = fire().ignite_block({256, 256, GROUND}, *thrower, 100.0, options);
    ASSERT_TRUE(id);
    // Taking the voxel away under a burning fire forces the move; the next update finds the gap
    // and relights one cell lower.
    world().set_block(256, 256, GROUND, false);
    fire().update(101.0);
    ASSERT_EQ(fire().block_fires().size(), 1u);
    const _BlockFire& below = fire().block_fires().begin()->second;
    EXPECT_EQ(below.block, (EntityCell{256, 256, GROUND + 1}));
    // The moved fire keeps the expiry of the first one: lit at 100.0 with four seconds to live, it
    // still ends at 104.0, not 105.0. Otherwise digging under a fire would prolong it.
    EXPECT_NEAR(below.expires_at, 104.0, 1e-9);
    EXPECT_FALSE(below.spread_pending);
}

TEST_F(AreaEffectsTest, AnImpactsFiresShareOneSpreadBudget) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 200.5, 200.5);
    int draws = 0;
    // A second controller on the same server, with its random source fixed at 0.0, so that each
    // spread attempt succeeds and the budget is the thing that stops the growth: 5 fires plus 5
    // children make 10.
    FireController always(server, [&draws] {
        ++draws;
        return 0.0;
    });
    ASSERT_EQ(always.ignite_impact(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0).size(), 5u);
    always.update(100.5);
    // Each of the five spent the impact's budget; their children make no attempt.
    EXPECT_EQ(always.block_fires().size(), 10u);
    always.update(101.0);
    EXPECT_EQ(always.block_fires().size(), 10u);
    // This controller is local to the test, so its fires are cleared while the server they were
    // lit on is still there.
    always.clear();
}

TEST_F(AreaEffectsTest, LeavingThrowerTakesFiresAndBurnsAlong) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 200.5, 200.5);
    PlayerPtr enemy = standing(3, retail::TEAM2, 256.5, 258.5);
    fire().ignite_impact(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0);
    fire().update(100.0);
    ASSERT_TRUE(enemy->on_fire);
    // No update runs between this call and the checks, so forgetting the thrower must itself
    // remove the fires, their entities and the burning flag on the other player.
    fire().forget_player(1);
    EXPECT_TRUE(fire().block_fires().empty());
    EXPECT_FALSE(enemy->on_fire);
    EXPECT_EQ(server.entity_registry.size(), 0u);
}

// --- goo ---------------------------------------------------------------------------------------

TEST_F(AreaEffectsTest, GooCoatsNearestFirstAndStaysWithinItsCaps) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 100.5, 100.5);
    // Flat ground offers the 37 top faces of the footprint's ground layer.
    const auto first = goo().splash(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0);
    ASSERT_EQ(first.size(), 37u);
    EXPECT_EQ(goo().goo().at(first.front()).block, (EntityCell{256, 256, GROUND}));
    // The same spot again at the same moment coats nothing, because voxels that already carry goo
    // aren't coated twice.
    EXPECT_TRUE(goo().splash(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0).empty());
    // Against a wall a bomb finds more exposed voxels than it may coat.
    for (int z = GROUND - 6; z < GROUND; ++z)
        for (int y = 200; y < 212; ++y) world().set_block(205, y, z, true, 0x808080);
    EXPECT_EQ(goo().splash(204.5, 205.5, GROUND - 1.5, thrower.get(), 100.0).size(),
              MAX_GOO_PER_BOMB);
    // The spots are 9 blocks apart, so each bomb finds uncoated ground. No update runs in the
    // loop, so goo can't expire to make room, and splash itself has to keep the total within the
    // cap.
    for (int i = 0; i < 10; ++i) {
        goo().splash(150.5 + 9 * i, 150.5, GROUND - 0.5, thrower.get(), 101.0 + i);
        EXPECT_LE(goo().goo().size(), MAX_ACTIVE_GOO);
    }
    EXPECT_EQ(goo().goo().size(), MAX_ACTIVE_GOO);
}

TEST_F(AreaEffectsTest, TouchingGooHurtsAtOnceAndOnlyWhileTouching) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 100.5, 100.5);
    // The mate stands one block from the enemy, on ground the same splash coats, so being spared
    // comes from the team and not from the distance.
    PlayerPtr mate = standing(2, retail::TEAM1, 256.5, 257.5);
    PlayerPtr enemy = standing(3, retail::TEAM2, 256.5, 256.5);
    goo().splash(256.5, 256.5, GROUND - 0.5, thrower.get(), 100.0);
    const int start = enemy->health;
    // Unlike fire, goo hurts on the very first update, which is why the starting health is read
    // before it. The amounts then alternate in the same way: 2 at 100.0 and 3 more at 100.31.
    goo().update(100.0);
    EXPECT_EQ(enemy->health, start - 2);
    EXPECT_TRUE(enemy->touching_goo);
    EXPECT_TRUE(enemy->pack_state_flags() & 0x08);
    EXPECT_EQ(mate->health, 100);
    EXPECT_FALSE(mate->touching_goo);
    goo().update(100.31);
    EXPECT_EQ(enemy->health, start - 5);
    enemy->set_position(256.5, 256.5, EYE_Z - 1.0);  // a cell above the coat
    // The next damage would be due by now, 0.3 seconds after the last, so unchanged health shows
    // that losing contact stops it at once.
    goo().update(100.62);
    EXPECT_FALSE(enemy->touching_goo);
    EXPECT_EQ(enemy->health, start - 5);
}

// Several owners' coats under one hull: the owner is the one of the first coated cell in x, then
// y, then z order, whatever order the coats were made in; coats outside the hull never count.
TEST_F(AreaEffectsTest, TheFirstCoatedCellUnderTheHullNamesTheOwner) {
    PlayerPtr first = standing(1, retail::TEAM1, 100.5, 100.5);
    PlayerPtr second = standing(2, retail::TEAM1, 110.5, 100.5);
    PlayerPtr third = standing(3, retail::TEAM1, 120.5, 100.5);
    PlayerPtr victim = standing(4, retail::TEAM2, 256.5, 256.5);
    // With no coat under the hull the result is empty, which differs from any player id.
    EXPECT_FALSE(goo().touching_owner(*victim));
    // Outside the hull in y, though inside it in x: never the answer.
    ASSERT_TRUE(goo().coat_block({255, 259, GROUND}, *first, 100.0));
    EXPECT_FALSE(goo().touching_owner(*victim));
    // From here the winning cell changes step by step: 257, 255 is alone and names player 1; 256,
    // 257 has the lower x and names 2; 256, 255 ties on x, has the lower y and names 3. When
    // player 3's coats go, 256, 257 wins again.
    ASSERT_TRUE(goo().coat_block({257, 255, GROUND}, *first, 100.0));
    EXPECT_EQ(goo().touching_owner(*victim), 1);
    ASSERT_TRUE(goo().coat_block({256, 257, GROUND}, *second, 100.0));
    EXPECT_EQ(goo().touching_owner(*victim), 2);
    // Below the hull's lowest cell: never the answer.
    ASSERT_TRUE(goo().coat_block({256, 256, GROUND + 1}, *third, 100.0));
    EXPECT_EQ(goo().touching_owner(*victim), 2);
    ASSERT_TRUE(goo().coat_block({256, 255, GROUND}, *third, 100.0));
    EXPECT_EQ(goo().touching_owner(*victim), 3);
    goo().forget_player(3);
    EXPECT_EQ(goo().touching_owner(*victim), 2);
}

TEST_F(AreaEffectsTest, GooOnAVanishedVoxelMovesDownAndEvictsAtTheCap) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 100.5, 100.5);
    ASSERT_TRUE(goo().coat_block({256, 256, GROUND}, *thrower, 100.0));
    world().set_block(256, 256, GROUND, false);
    goo().update(101.0);
    ASSERT_EQ(goo().goo().size(), 1u);
    EXPECT_EQ(goo().goo().begin()->second.block, (EntityCell{256, 256, GROUND + 1}));
    // As with fire, moving down doesn't renew the patch: coated at 100.0, it still expires at
    // 104.0.
    EXPECT_NEAR(goo().goo().begin()->second.expires_at, 104.0, 1e-9);
    goo().clear();
}

// A fire's or a goo patch's timed work (block damage, moving down off a vanished voxel) that
// falls due on a tick ending in a WorldUpdate broadcast waits for the next tick, and only while
// someone would be sent that broadcast; the fuse stays current meanwhile.
TEST_F(AreaEffectsTest, FireAndGooWaitOutABroadcastTick) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 100.5, 100.5);
    struct Case {
        const char* name;
        bool watched;           // an in-game client would receive the broadcast
        std::int64_t interval;  // ticks between broadcasts
        std::int64_t loop;      // the tick whose step finds the work due
        bool held;
    };
    // A tick broadcasts when its number is a multiple of the interval: 40 with 2 and 42 with 3 do,
    // 41 with 2 doesn't. With an interval of 1 every tick broadcasts, so waiting for a quiet one
    // would put the work off forever, and nothing is held.
    const Case cases[] = {
        {"broadcast tick", true, 2, 40, true},         {"quiet tick", true, 2, 41, false},
        {"every tick broadcasts", true, 1, 40, false}, {"first tick of three", true, 3, 42, true},
        {"nobody to send to", false, 2, 40, false},
    };
    // Each case moves ten columns on, because block damage and removed voxels from the case before
    // stay in the map.
    int column = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.config.worldupdate_broadcast_interval = c.interval;
        server.connections.clear();
        if (c.watched) {
            // The watcher has no network peer. Being in the connection list with in_game set is
            // enough to make it someone the broadcast would go to.
            auto watcher = std::make_shared<Connection>(server, nullptr);
            watcher->in_game = true;
            server.connections.add(watcher);
        }
        const EntityCell burning{column, 200, GROUND};
        const EntityCell coated{column, 220, GROUND};
        const EntityCell fire_dropping{column, 240, GROUND};
        const EntityCell goo_dropping{column, 260, GROUND};
        column += 10;
        const auto fire_id = fire().ignite_block(burning, *thrower, 100.0);
        const auto goo_id = goo().coat_block(coated, *thrower, 100.0);
        ASSERT_TRUE(fire_id && goo_id);
        ASSERT_TRUE(fire().ignite_block(fire_dropping, *thrower, 100.0));
        ASSERT_TRUE(goo().coat_block(goo_dropping, *thrower, 100.0));
        // The voxels go after the fire and the goo are on them, so both have a move down waiting
        // as well as the block damage of the other pair.
        world().set_block(fire_dropping[0], fire_dropping[1], fire_dropping[2], false);
        world().set_block(goo_dropping[0], goo_dropping[1], goo_dropping[2], false);
        const auto on = [](const auto& records, const EntityCell& cell) {
            for (const auto& [id, record] : records)
                if (record.block == cell) return true;
            return false;
        };
        const EntityCell fire_below{fire_dropping[0], fire_dropping[1], GROUND + 1};
        const EntityCell goo_below{goo_dropping[0], goo_dropping[1], GROUND + 1};

        // The tick number is set by hand, since the controllers read it from the server to tell
        // whether this tick broadcasts.
        server.loop_count = c.loop;
        fire().update(100.45);
        goo().update(100.45);
        // Comparing two booleans checks both directions at once: damage must be zero when the work
        // is held and above zero when it isn't.
        EXPECT_EQ(damage_of(burning) == 0.0, c.held);
        EXPECT_EQ(damage_of(coated) == 0.0, c.held);
        EXPECT_EQ(on(fire().block_fires(), fire_below), !c.held);
        EXPECT_EQ(on(goo().goo(), goo_below), !c.held);
        // The fuse is the time left until expiry, 104.0 - 100.45 = 3.55, and it has to be right in
        // the held cases too.
        EXPECT_NEAR(server.entity_registry.get(*goo_id)->fuse, 3.55, 1e-9);
        EXPECT_NEAR(server.entity_registry.get(*fire_id)->fuse, 3.55, 1e-9);

        // The next tick never broadcasts when the cadence is two or more apart.
        ++server.loop_count;
        fire().update(100.47);
        goo().update(100.47);
        EXPECT_GT(damage_of(burning), 0.0);
        EXPECT_GT(damage_of(coated), 0.0);
        EXPECT_TRUE(on(fire().block_fires(), fire_below));
        EXPECT_TRUE(on(goo().goo(), goo_below));
        // Held or not, the next damage is due the interval after the one dealt.
        const double dealt_at = c.held ? 100.47 : 100.45;
        // The interval runs from the moment damage was dealt, not from when it fell due. A held
        // case gives 100.47 + 0.4 = 100.87, the others 100.45 + 0.4 = 100.85, which also shows
        // that the second update didn't damage those twice.
        EXPECT_NEAR(fire().block_fires().at(*fire_id).next_block_damage, dealt_at + 0.4, 1e-9);
        EXPECT_NEAR(goo().goo().at(*goo_id).next_block_damage, dealt_at + 0.4, 1e-9);
        fire().clear();
        goo().clear();
    }
    server.connections.clear();
}

// --- turrets -----------------------------------------------------------------------------------

class TurretTest : public AreaEffectsTest {
  protected:
    // Places a turret on the ground voxel under x, y; the cast to int turns 256.5 into cell 256.
    // The result is null when placement is refused, for example with an empty stock.
    RocketTurretPtr turret_at(PlayerPtr owner, double x, double y, double yaw = 0.0) {
        return server.rocket_turret_controller->place(*owner, {x, y, GROUND - 0.5}, yaw, 0.0,
                                                      EntityCell{int(x), int(y), GROUND});
    }
    RocketTurretController& controller() { return *server.rocket_turret_controller; }
};

TEST_F(TurretTest, PlacementSpendsTheWalletAndRemovalFollowsTheOwner) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 250.5, 250.5);
    engineer->rocket_turret_stock = 1;
    ASSERT_TRUE(turret_at(engineer, 251.5, 250.5));
    // The first turret used up the stock of one, so this placement is refused although it names a
    // different cell.
    EXPECT_FALSE(turret_at(engineer, 252.5, 250.5));
    EXPECT_EQ(server.rocket_turrets.size(), 1u);
    EXPECT_EQ(controller().remove_by_owner(1).size(), 1u);
    EXPECT_TRUE(server.rocket_turrets.empty());
    EXPECT_EQ(server.entity_registry.size(), 0u);
}

TEST_F(TurretTest, AcquiresWithinDetectionTracksToTrackingAndTurnsAtItsRate) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 250.5, 250.5);
    const RocketTurretPtr turret = turret_at(engineer, 256.5, 256.5, 0.0);
    PlayerPtr enemy = standing(2, retail::TEAM2, 256.5 + 40.0, 256.5);
    // The time stays at 0.0 throughout, so no shot falls due and the steps show targeting and
    // turning alone.
    controller().update(1.0 / 60.0, 0.0);
    EXPECT_FALSE(turret->target_id);  // 40 blocks: out of detection
    enemy->set_position(256.5 + 25.0, 256.5, EYE_Z);
    controller().update(1.0 / 60.0, 0.0);
    EXPECT_EQ(turret->target_id, 2);
    EXPECT_NEAR(turret->yaw, 3.0, 1e-9);  // 180 degrees a second, a 60th of it
    // Keeping a target reaches further than finding one. At 49 blocks the turret holds on, though
    // 40 was too far to acquire, and at 51 it lets go. The gap keeps a player near the detection
    // edge from being picked up and dropped over and over.
    enemy->set_position(256.5 + 49.0, 256.5, EYE_Z);
    controller().update(1.0 / 60.0, 0.0);
    EXPECT_EQ(turret->target_id, 2);
    enemy->set_position(256.5 + 51.0, 256.5, EYE_Z);
    controller().update(1.0 / 60.0, 0.0);
    EXPECT_FALSE(turret->target_id);
}

TEST_F(TurretTest, FiresOnlyOnceAlignedAndDueAndRunsDry) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 250.5, 250.5);
    const RocketTurretPtr turret = turret_at(engineer, 256.5, 256.5, 0.0);
    PlayerPtr enemy = standing(2, retail::TEAM2, 256.5 + 20.0, 256.5);
    int ticks = 0;
    double now = 0.0;
    // The limit of 600 ticks, ten simulated seconds, ends the loop if the turret never fires; the
    // check after it then fails instead of the test hanging.
    while (server.projectile_engine.projectiles.empty() && ticks < 600) {
        controller().update(1.0 / 60.0, now);
        now += 1.0 / 60.0;
        ++ticks;
    }
    ASSERT_FALSE(server.projectile_engine.projectiles.empty());
    EXPECT_GE(now, 1.5);  // never before the interval
    EXPECT_EQ(turret->ammo, 9);
    const auto rocket = server.projectile_engine.projectiles.front();
    // The rocket carries the owner's id as its thrower, so its hits count for the player who
    // placed the turret.
    EXPECT_EQ(rocket->thrower_id, 1);
    ASSERT_TRUE(rocket->entity_id);
    EXPECT_EQ(server.entity_registry.get(rocket->entity_id)->type, retail::ROCKET_ENTITY);
    turret->ammo = 0;
    // Ten seconds on, the next shot is long overdue, so the missing ammunition is what makes the
    // turret give up its target.
    controller().update(1.0 / 60.0, now + 10.0);
    EXPECT_FALSE(turret->target_id);
}

TEST_F(TurretTest, TargetsBelowThePitchLimitAreNeverChosen) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 250.5, 250.5);
    RocketTurretPtr turret = turret_at(engineer, 256.5, 256.5);
    PlayerPtr low = add_player(2, retail::TEAM2);
    const auto pivot = turret->pivot();
    low->spawn(pivot[0] + 5.0, pivot[1], pivot[2] + 5.0 + 0.0);  // 45 degrees below
    // Both positions lie well within the range of 30 passed in, about 7.1 and 5.8 blocks from the
    // pivot, so the angle decides. The limits are uneven: 45 degrees down is refused, 80 degrees
    // up is accepted.
    EXPECT_FALSE(controller().valid_target(*turret, *low, 30.0));
    low->set_position(pivot[0] + 1.0, pivot[1], pivot[2] - 5.7);  // 80 degrees above
    EXPECT_TRUE(controller().valid_target(*turret, *low, 30.0));
}

TEST_F(TurretTest, ShotToZeroHealthItBlastsAndGoes) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 200.5, 200.5);
    PlayerPtr shooter = standing(2, retail::TEAM2, 210.5, 200.5);
    const RocketTurretPtr turret = turret_at(engineer, 256.5, 256.5);
    EntityContext ctx = server._build_entity_ctx();
    // Two hits of 60 against 100 health: the first leaves 40, the second takes it past zero and
    // removes the turret. The test's own pointer keeps the object readable, so its id can still be
    // looked up afterwards.
    server.entity_registry.damage_entity(turret->entity_id, 60.0, shooter.get(), ctx);
    EXPECT_DOUBLE_EQ(turret->health, 40.0);
    server.entity_registry.damage_entity(turret->entity_id, 60.0, shooter.get(), ctx);
    EXPECT_TRUE(server.rocket_turrets.empty());
    EXPECT_EQ(server.entity_registry.get(turret->entity_id), nullptr);
}

TEST_F(TurretTest, ARoundResetClearsEverythingAndIdsRestart) {
    PlayerPtr engineer = standing(1, retail::TEAM1, 200.5, 200.5);
    turret_at(engineer, 256.5, 256.5);
    fire().ignite_impact(300.5, 300.5, GROUND - 0.5, engineer.get(), 100.0);
    goo().splash(320.5, 320.5, GROUND - 0.5, engineer.get(), 100.0);
    server.reset_round_runtime();
    EXPECT_TRUE(server.rocket_turrets.empty());
    EXPECT_TRUE(fire().block_fires().empty());
    EXPECT_TRUE(goo().goo().empty());
    // Getting 0 from the allocator shows that the reset restarted the numbering and didn't just
    // empty the registry.
    EXPECT_EQ(server.entity_registry.allocate_id(), 0);
}

// --- attachments -------------------------------------------------------------------------------

TEST_F(AreaEffectsTest, AStickyGrenadeSwapsToItsStuckEntityWithTheFuseLeft) {
    PlayerPtr thrower = standing(1, retail::TEAM1, 256.5, 256.5);
    PlayerPtr carrier = standing(2, retail::TEAM2, 260.5, 256.5);
    auto projectile = server.projectile_engine.spawn(retail::STICKY_GRENADE_TOOL,
                                                     {256.5, 256.5, EYE_Z}, {0, 0, 0}, 0.0, 1);
    ASSERT_TRUE(projectile);
    EntityPlacement placement;
    placement.kind = "projectile";
    placement.player_id = 1;
    // The entity of the flying grenade is made and linked by hand here, because attaching replaces
    // the entity that the projectile names.
    const MapEntityPtr flying =
        server.entity_registry.place(retail::STICKY_GRENADE_ENTITY, 256.5, 256.5, EYE_Z, placement);
    projectile->entity_id = flying->entity_id;
    // This fuse runs on the real clock, so the time left is compared with a tolerance of 0.05
    // seconds.
    projectile->explode_at = wall_clock_seconds() + 1.5;
    const MapEntityPtr stuck = attachments::attach_sticky(server, *projectile, 2);
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->type, retail::ATTACHED_STICKY_GRENADE_ENTITY);
    EXPECT_NEAR(stuck->fuse, 1.5, 0.05);
    EXPECT_FALSE(flying->alive);
    // The projectile has to point at the new entity, since the detach at the end finds the stuck
    // grenade through it.
    EXPECT_EQ(projectile->entity_id, stuck->entity_id);
    // A second stick of the same grenade changes nothing: its flying entity is gone.
    EXPECT_FALSE(attachments::attach_sticky(server, *projectile, 2));
    EXPECT_TRUE(attachments::detach_sticky(server, *projectile));
}

TEST_F(AreaEffectsTest, AShieldAnchorIsMadeOnceAndRetiredWithItsBearer) {
    PlayerPtr bearer = standing(1, retail::TEAM1, 256.5, 256.5);
    attachments::riot_shield_hit(server, *bearer, {256.5, 257.0, EYE_Z}, false);
    ASSERT_TRUE(server._riot_shield_entities);
    ASSERT_EQ(server._riot_shield_entities->size(), 1u);
    // The anchor is copied out so that the second hit can be compared with the same object, and so
    // that its id is still known once the sweep has emptied the table.
    const MapEntityPtr anchor = server._riot_shield_entities->at(1).anchor;
    EXPECT_EQ(anchor->type, retail::RIOT_SHIELD_ENTITY);
    attachments::riot_shield_hit(server, *bearer, {256.5, 257.0, EYE_Z}, true);
    EXPECT_EQ(server._riot_shield_entities->at(1).anchor, anchor);
    // Changing team is enough to end the anchor's life; the bearer is still alive and still on the
    // server when the sweep runs.
    bearer->team = retail::TEAM2;
    attachments::sweep_riot_shields(server);
    EXPECT_TRUE(server._riot_shield_entities->empty());
    EXPECT_EQ(server.entity_registry.get(anchor->entity_id), nullptr);
}

}  // namespace
}  // namespace kelvarn

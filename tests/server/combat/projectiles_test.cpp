/*
 * Exercises the projectile engine alone: terrain is a set of cells behind a query, players are
 * bare objects, and the time is passed in, so no real clock is involved. A test spawns
 * projectiles, calls update() with a step, the query and a time, and examines the events it
 * returns. The engine only reports explosions, bores and deployments and leaves the terrain as it
 * is. Sticky attachments take a separate path and wait in the engine until they are drained. The
 * spec table and the damage footprints are checked on their own at either end.
 */
#include "server/combat/projectiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "server/players/player.h"
#include "shared/retail_enums.h"

namespace kelvarn::projectiles {
namespace {

// At this step a speed of 60 blocks per second is one block per tick, which makes most flights
// below easy to follow by hand.
constexpr double DT = 1.0 / 60.0;
constexpr double T0 = 1000.0;  // wall clock of every spawn below
constexpr int THROWER = 1;

// A few solid cells, the rest of space is air.
struct Cells {
    std::set<Cell> solid;
    // The query captures this object, so the Cells must outlive it. It reads the set at call time,
    // so cells added or removed later count at once.
    SolidQuery query() const {
        return [this](int x, int y, int z) { return solid.contains(Cell{x, y, z}); };
    }
};

// A living body at the position (its eye point; the body hangs below it, z grows downward).
std::shared_ptr<Player> body(int id, double x, double y, double z) {
    auto player = std::make_shared<Player>(id, "p" + std::to_string(id), retail::TEAM1,
                                           retail::RIFLE_TOOL, nullptr);
    // The state is set field by field instead of through a spawn, so the body stands exactly at
    // the given position.
    player->alive = true;
    player->spawned = true;
    player->x = x;
    player->y = y;
    player->z = z;
    return player;
}

// Picks the events of one type, copied in their order. Others are dropped silently, so a test that
// must rule them out checks the size of the full list.
template <class Event>
std::vector<Event> only(const std::vector<ProjectileEvent>& events) {
    std::vector<Event> found;
    for (const auto& event : events)
        if (const auto* e = std::get_if<Event>(&event)) found.push_back(*e);
    return found;
}

class EngineTest : public ::testing::Test {
  protected:
    // Runs ticks until an event arrives (or `limit` ticks pass); the events of the last tick.
    std::vector<ProjectileEvent> run_until_event(int limit = 600, double start = T0) {
        // The first update is at start + DT, not at start. A second call begins at the same start
        // again, so it suits a projectile newly spawned at T0. An empty result means that nothing
        // happened within the limit.
        for (int i = 1; i <= limit; ++i) {
            auto events = engine.update(DT, world.query(), start + i * DT, players);
            if (!events.empty()) return events;
        }
        return {};
    }

    ProjectileEngine engine;
    Cells world;
    // Empty unless a test fills it, so by default there is no body to hit.
    std::vector<std::shared_ptr<Player>> players;
};

// --- specs and spawning ----------------------------------------------------------------------

TEST(ProjectileSpecs, SixteenToolsAndTheMapCreatorCopiesKeepTheirNames) {
    const auto& specs = PROJECTILE_SPECS();
    EXPECT_EQ(specs.size(), 16u);
    struct Row {
        int tool;
        const char* name;
        const char* behavior;
        int kill_type;
        int damage_type;
        int entity_type;
    };
    // The entity type 0 belongs to the grenade, which flies without an entity. The two map creator
    // tools must carry the same names and numbers as a drill and a snowball.
    for (const Row row : {Row{retail::GRENADE_TOOL, "grenade", "bounce", 3, 7, 0},
                          Row{retail::STICKY_GRENADE_TOOL, "sticky_grenade", "stick", 34, 39, 34},
                          Row{retail::MINE_LAUNCHER_TOOL, "mine_projectile", "deploy", 35, 40, 37},
                          Row{retail::UGC_DRILLGUN_TOOL, "drill", "contact", 28, 33, 23},
                          Row{retail::UGC_SNOWBLOWER_TOOL, "snowball", "contact", 29, 32, 24}}) {
        ASSERT_TRUE(specs.contains(row.tool)) << row.tool;
        const ProjectileSpec& spec = *specs.at(row.tool);
        EXPECT_EQ(spec.name, row.name);
        EXPECT_EQ(spec.behavior, row.behavior);
        EXPECT_EQ(spec.kill_type, row.kill_type) << row.name;
        EXPECT_EQ(spec.damage_type, row.damage_type) << row.name;
        EXPECT_EQ(spec.entity_type, row.entity_type) << row.name;
        EXPECT_FALSE(spec.self_knockback_min || spec.self_knockback_max) << row.name;
    }
    // The destroyed numbers are the ones that a drill uses when its lifespan runs out, in place of
    // its normal ones.
    for (const int drill : {retail::DRILLGUN_TOOL, retail::UGC_DRILLGUN_TOOL}) {
        const ProjectileSpec& spec = *specs.at(drill);
        EXPECT_EQ(spec.lifespan, 3.0);
        EXPECT_EQ(spec.destroyed_damage, 95.0);
        EXPECT_EQ(spec.destroyed_block_damage, 10.0);
        EXPECT_EQ(spec.destroyed_blast_radius, 3.5);
    }
}

TEST_F(EngineTest, SpawnKeepsTheFuseOnlyWhereTheFlightUsesIt) {
    // A tool without a spec yields null and leaves the list untouched.
    EXPECT_EQ(engine.spawn(retail::RIFLE_TOOL, {1, 1, 1}, {0, 0, 0}, 2.0, THROWER, T0), nullptr);
    EXPECT_TRUE(engine.projectiles.empty());

    struct Case {
        int tool;
        std::optional<double> fuse;
        std::optional<double> explode_at;
    };
    // A bouncing grenade takes its fuse as given, with a negative one due at once: -1 gives T0.
    // Rockets and launched mines ignore the 2.5 s. For a sticky grenade 0 means no fuse yet, while
    // 1.5 counts from the spawn.
    for (const Case c :
         {Case{retail::GRENADE_TOOL, 2.5, T0 + 2.5}, Case{retail::GRENADE_TOOL, -1.0, T0},
          Case{retail::GRENADE_TOOL, std::nullopt, std::nullopt},
          Case{retail::RPG_TOOL, 2.5, std::nullopt},
          Case{retail::MINE_LAUNCHER_TOOL, 2.5, std::nullopt},
          Case{retail::STICKY_GRENADE_TOOL, 0.0, std::nullopt},
          Case{retail::STICKY_GRENADE_TOOL, 1.5, T0 + 1.5}}) {
        const auto p = engine.spawn(c.tool, {1, 2, 3}, {4, 5, 6}, c.fuse, THROWER, T0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->explode_at, c.explode_at) << c.tool;
        EXPECT_EQ(engine.projectiles.back(), p);
    }
    const auto drill = engine.spawn(retail::DRILLGUN_TOOL, {1, 2, 3}, {0, 0, 0}, {}, 7, T0);
    // The lifespan is counted from the spawn time: 1000 + 3 gives 1003.
    EXPECT_EQ(drill->lifespan_at, T0 + 3.0);
    EXPECT_EQ(drill->thrower_id, 7);
    // A projectile made directly from a spec has no tool, which it shows as tool -1.
    const auto shell =
        engine.spawn_spec(PROJECTILE_SPECS().at(retail::RPG_TOOL), {1, 2, 3}, {0, 0, 0}, -1, T0);
    EXPECT_EQ(shell->tool, -1);
    EXPECT_FALSE(shell->explode_at);
    // An engine without projectiles returns no events, and the player list may be omitted.
    EXPECT_TRUE(ProjectileEngine{}.update(DT, world.query(), T0).empty());
}

// --- the bounce arc ---------------------------------------------------------------------------

TEST_F(EngineTest, AZeroFuseExplodesAtTheFirstUpdateWhereItWasThrown) {
    engine.spawn(retail::GRENADE_TOOL, {30.25, 40.5, 50.75}, {20, 0, -5}, 0.0, THROWER, T0);
    // The time equals the due time, which is enough to explode. The position must match exactly
    // despite the speed of 20, so the fuse is checked before the grenade moves.
    const auto events = engine.update(DT, world.query(), T0, players);
    const auto explosions = only<Explosion>(events);
    ASSERT_EQ(explosions.size(), 1u);
    EXPECT_EQ(explosions[0].x, 30.25);
    EXPECT_EQ(explosions[0].y, 40.5);
    EXPECT_EQ(explosions[0].z, 50.75);
    EXPECT_EQ(explosions[0].damage, 230.0);
    EXPECT_EQ(explosions[0].blast_radius, 4.0);
    EXPECT_EQ(explosions[0].thrower_id, THROWER);
    EXPECT_TRUE(engine.projectiles.empty());
}

TEST_F(EngineTest, AFloorTurnsOnlyTheFallAndAPureCornerStopsInPlace) {
    // dt 0.1 from (10.5, 10.5, 10.5) at (7, 7, 7): gravity adds 3 to vz, so the arc would end at
    // (11.2, 11.2, 11.5), in cell (11, 11, 11), which is solid in both worlds.
    const double dt = 0.1;
    // Above this floor the cells beside the start are free and only the step down is blocked, so x
    // and y may advance.
    Cells floor;
    for (int x = 5; x <= 15; ++x)
        for (int y = 5; y <= 15; ++y) floor.solid.insert({x, y, 11});
    Cells corner;
    // Each step along a single axis would end in a free cell. Only the combined move reaches the
    // solid one, so no axis can be singled out and the grenade stays where it is.
    corner.solid = {{11, 11, 11}};
    struct Case {
        const char* what;
        const Cells* cells;
        Vec3 position;
    };
    for (const Case c : {Case{"floor: x and y go on, z stays", &floor, {11.2, 11.2, 10.5}},
                         Case{"corner: nothing moves", &corner, {10.5, 10.5, 10.5}}}) {
        ProjectileEngine arc;
        const auto p =
            arc.spawn(retail::GRENADE_TOOL, {10.5, 10.5, 10.5}, {7, 7, 7}, 5.0, THROWER, T0);
        EXPECT_TRUE(arc.update(dt, c.cells->query(), T0 + dt).empty());
        EXPECT_NEAR(p->x, c.position[0], 1e-12) << c.what;
        EXPECT_NEAR(p->y, c.position[1], 1e-12) << c.what;
        EXPECT_NEAR(p->z, c.position[2], 1e-12) << c.what;
        // Only the fall turns; all three components lose 64 %.
        EXPECT_NEAR(p->vx, 7 * 0.36, 1e-12) << c.what;
        EXPECT_NEAR(p->vy, 7 * 0.36, 1e-12) << c.what;
        // Gravity raises vz from 7 to 10 before the bounce, and turning it and keeping 36 % gives
        // -3.6. The two sideways speeds go from 7 to 2.52 without changing sign.
        EXPECT_NEAR(p->vz, -10 * 0.36, 1e-12) << c.what;
        EXPECT_EQ(p->contact_block, (std::optional<Cell>{{11, 11, 11}})) << c.what;
    }
}

TEST_F(EngineTest, ABounceGrenadeFliesThroughBodiesAStickyOneSticksToTheFirstNotItsThrower) {
    // The thrower stands in the path before the victim; both boxes span z 9.5 to 13.2.
    players = {body(THROWER, 17.5, 10.5, 10.0), body(2, 21.0, 10.5, 10.0)};
    const auto grenade =
        engine.spawn(retail::GRENADE_TOOL, {15.0, 10.5, 10.5}, {60, 0, 0}, 5.0, THROWER, T0);
    const auto sticky =
        engine.spawn(retail::STICKY_GRENADE_TOOL, {15.0, 10.5, 10.5}, {60, 0, 0}, 0.0, THROWER, T0);
    // Twelve ticks carry the grenade 12 blocks, from x 15 to 27. It falls by about 0.65 meanwhile,
    // so it passes through both boxes and not beneath them.
    for (int i = 1; i <= 12; ++i) engine.update(DT, world.query(), T0 + i * DT, players);

    EXPECT_GT(grenade->x, 26.0);
    EXPECT_FALSE(grenade->attached_player_id);
    EXPECT_TRUE(sticky->stuck);
    EXPECT_EQ(sticky->attached_player_id, 2);
    EXPECT_EQ(sticky->vx, 0.0);
    // Draining hands over the queued events and empties the queue, which is why the second call
    // below finds nothing.
    const auto events = engine.drain_attachment_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& attachment = std::get<StickyAttachment>(events[0]);
    EXPECT_EQ(attachment.projectile, sticky);
    EXPECT_EQ(attachment.target_id, 2);
    EXPECT_TRUE(engine.drain_attachment_events().empty());
}

TEST_F(EngineTest, AStickyGrenadeKeepsAGivenFuseArmsFiveSecondsWithoutOneAndStopsAfterTen) {
    world.solid = {{20, 10, 10}};
    struct Case {
        std::optional<double> fuse;
        bool wall;
        double explodes_after;  // seconds after the spawn, at tick resolution
    };
    // The first two throws hit the block at x 20. The others go straight up, as negative z is
    // upward, and touch nothing.
    for (const Case c : {Case{2.0, true, 2.0}, Case{0.0, true, 5.0}, Case{0.0, false, 10.0},
                         Case{std::nullopt, false, 10.0}}) {
        // A fresh engine for each case keeps earlier grenades out of the result.
        ProjectileEngine flight;
        const Vec3 velocity = c.wall ? Vec3{60, 0, 0} : Vec3{0, 0, -200};
        const auto p = flight.spawn(retail::STICKY_GRENADE_TOOL, {15.5, 10.5, 10.5}, velocity,
                                    c.fuse, THROWER, T0);
        double exploded_at = 0.0;
        double stuck_at = 0.0;
        // 800 ticks are about 13.3 s, enough to reach the longest wait of 10 s.
        for (int i = 1; i <= 800 && exploded_at == 0.0; ++i) {
            const double now = T0 + i * DT;
            if (!only<Explosion>(flight.update(DT, world.query(), now)).empty()) exploded_at = now;
            // The shared pointer keeps the grenade readable even after the engine has dropped it.
            if (p->stuck && stuck_at == 0.0) stuck_at = now;
        }
        ASSERT_GT(exploded_at, 0.0);
        // Gravity pulls the upward throw back down, but 10 s are not enough to land it.
        const double expected =
            c.wall && !(c.fuse && *c.fuse > 0.0) ? stuck_at + 5.0 : T0 + c.explodes_after;
        // A given fuse runs from the spawn, the five seconds from the moment of sticking. An
        // explosion is only noticed at a tick, hence the tolerance of one tick.
        EXPECT_NEAR(exploded_at, expected, DT + 1e-9) << c.explodes_after;
        if (c.explodes_after == 10.0) {
            // Ten seconds must have been exceeded, not just reached.
            EXPECT_GT(exploded_at - T0, 10.0);
        }
        EXPECT_EQ(c.wall, stuck_at > 0.0);
    }
}

TEST_F(EngineTest, AStuckGrenadeRidesItsCarrierAndIsFreedOnceWhenTheCarrierDies) {
    const auto carrier = body(2, 20.0, 10.5, 10.0);
    players = {carrier};
    // The fuse of 30 s lies far beyond the times used here, so nothing but the carrier affects the
    // grenade.
    const auto sticky = engine.spawn(retail::STICKY_GRENADE_TOOL, {15.0, 10.5, 10.5}, {60, 0, 0},
                                     30.0, THROWER, T0);
    for (int i = 1; i <= 10; ++i) engine.update(DT, world.query(), T0 + i * DT, players);
    ASSERT_EQ(sticky->attached_player_id, 2);
    // Clears the attachment event, so that the later drain shows only what the death caused.
    engine.drain_attachment_events();

    carrier->x = 40.0;
    carrier->y = 41.0;
    carrier->z = 42.0;
    engine.update(DT, world.query(), T0 + 1.0, players);
    EXPECT_EQ(sticky->x, 40.0);
    EXPECT_EQ(sticky->y, 41.0);
    // The grenade rides one block below the carrier's eye point: 42 + 1, since z grows downward.
    EXPECT_EQ(sticky->z, 43.0);

    carrier->alive = false;
    // The body moves in the same step in which it dies. The grenade must stay at x 40 and not
    // follow it to 60.
    carrier->x = 60.0;
    // Three updates after the death must still produce a single detachment event.
    for (int i = 0; i < 3; ++i) engine.update(DT, world.query(), T0 + 2.0 + i * DT, players);
    EXPECT_FALSE(sticky->attached_player_id);
    EXPECT_EQ(sticky->x, 40.0);
    const auto events = engine.drain_attachment_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<StickyDetachment>(events[0]).projectile, sticky);
    // Freed, it waits for its fuse where it was.
    EXPECT_TRUE(sticky->stuck);
    EXPECT_EQ(engine.projectiles.size(), 1u);
}

TEST_F(EngineTest, DetachingFreesOnlyTheGrenadesOnThatPlayer) {
    const auto on_two = engine.spawn(retail::STICKY_GRENADE_TOOL, {1, 1, 1}, {}, 3.0, THROWER, T0);
    const auto on_three = engine.spawn(retail::STICKY_GRENADE_TOOL, {1, 1, 1}, {}, 3.0, 4, T0);
    // Both are attached by hand to different players, and only the thrower ids 1 and 4 tell them
    // apart otherwise.
    on_two->stuck = on_three->stuck = true;
    on_two->attached_player_id = 2;
    on_three->attached_player_id = 3;
    const auto freed = engine.detach_from_player(2);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0], on_two);
    EXPECT_FALSE(on_two->attached_player_id);
    EXPECT_EQ(on_three->attached_player_id, 3);
    EXPECT_TRUE(engine.detach_from_player(2).empty());
    // The caller learns of the freed grenades from the return value, and no event is queued. A
    // carrier's death found by update() is reported through the queue instead.
    EXPECT_TRUE(engine.attachment_events.empty());
}

TEST_F(EngineTest, ATerrainStuckGrenadeGoesOffOnceItsCellIsGone) {
    world.solid = {{20, 10, 10}};
    const auto sticky = engine.spawn(retail::STICKY_GRENADE_TOOL, {15.5, 10.5, 10.5}, {60, 0, 0},
                                     30.0, THROWER, T0);
    for (int i = 1; i <= 10; ++i) engine.update(DT, world.query(), T0 + i * DT, players);
    ASSERT_TRUE(sticky->stuck);
    EXPECT_EQ(sticky->contact_block, (std::optional<Cell>{{20, 10, 10}}));
    // While its cell is solid the grenade stays quiet, with 29 s of fuse left.
    EXPECT_TRUE(engine.update(DT, world.query(), T0 + 1.0, players).empty());

    world.solid.clear();
    // The cell is gone, so the grenade explodes after 1.1 s instead of 30. The event still names
    // the vanished cell as its contact.
    const auto explosions = only<Explosion>(engine.update(DT, world.query(), T0 + 1.1, players));
    ASSERT_EQ(explosions.size(), 1u);
    EXPECT_EQ(explosions[0].damage, 200.0);
    EXPECT_EQ(explosions[0].contact_block, (std::optional<Cell>{{20, 10, 10}}));
    EXPECT_TRUE(engine.projectiles.empty());
}

// --- contact flights -------------------------------------------------------------------------

TEST_F(EngineTest, ADrillBoresOncePerTickFliesOnWhenFreeAndEndsHarderAtItsLifespan) {
    world.solid = {{20, 10, 10}};
    const auto drill =
        engine.spawn(retail::DRILLGUN_TOOL, {18.5, 10.5, 10.2}, {60, 0, 0}, {}, THROWER, T0);
    int contacts = 0;
    // The drill needs 1.5 blocks to reach the cell, so the first tick flies free. The engine does
    // not remove the cell, and the same contact comes back tick after tick.
    for (int i = 1; i <= 30; ++i) {
        const auto events = engine.update(DT, world.query(), T0 + i * DT, players);
        const auto bores = only<DrillContact>(events);
        // A tick reports at most one bore.
        ASSERT_LE(events.size(), 1u);
        if (!bores.empty()) {
            ++contacts;
            EXPECT_EQ(bores[0].projectile, drill);
            EXPECT_EQ(bores[0].block, (Cell{20, 10, 10}));
            // The drill is held in front of the cell that it bores.
            EXPECT_LT(drill->x, 20.0);
        }
    }
    EXPECT_GE(contacts, 28);
    ASSERT_EQ(engine.projectiles.size(), 1u);

    // This is the caller's part of the work: once the cell is gone the drill flies on, because the
    // contacts did not take its speed.
    world.solid.clear();
    const double x_before = drill->x;
    EXPECT_TRUE(engine.update(DT, world.query(), T0 + 1.0, players).empty());
    EXPECT_GT(drill->x, x_before);

    // Its lifespan ends before anything else can: the destroyed numbers, not the normal ones.
    drill->vx = drill->vy = drill->vz = 0.0;
    // At exactly T0 + 3 the lifespan is over. Standing still in empty space, the drill has no
    // other reason to explode.
    const auto explosions = only<Explosion>(engine.update(DT, world.query(), T0 + 3.0, players));
    ASSERT_EQ(explosions.size(), 1u);
    EXPECT_EQ(explosions[0].damage, 95.0);
    EXPECT_EQ(explosions[0].block_damage, 10.0);
    EXPECT_EQ(explosions[0].blast_radius, 3.5);
    EXPECT_EQ(explosions[0].knockback_min, 0.1);
    EXPECT_EQ(explosions[0].knockback_max, 0.2);
}

TEST_F(EngineTest, AGrenadeLauncherShellAtItsLifespanUsesItsNormalNumbers) {
    engine.spawn(retail::GRENADE_LAUNCHER_WEAPON_TOOL, {100, 100, 10}, {0, 0, 0}, {}, THROWER, T0);
    // Only the passed time counts for the lifespan, not the sum of the steps: one update with a
    // step of 1/60 s stands at 2.99 s here. The shell must still be silent.
    EXPECT_TRUE(engine.update(DT, world.query(), T0 + 2.99, players).empty());
    const auto explosions = only<Explosion>(engine.update(DT, world.query(), T0 + 3.0, players));
    ASSERT_EQ(explosions.size(), 1u);
    // The same numbers as for a hit, in contrast to the drill.
    EXPECT_EQ(explosions[0].damage, 100.0);
    EXPECT_EQ(explosions[0].block_damage, 6.0);
    EXPECT_EQ(explosions[0].blast_radius, 4.0);
    EXPECT_EQ(explosions[0].knockback_max, 0.25);
}

TEST_F(EngineTest, ARocketExplodesAtTheFirstTickThatEndsOutOfBounds) {
    struct Case {
        Vec3 start;
        Vec3 velocity;
        bool leaves;
    };
    // One tick moves 0.6 blocks along the velocity.
    for (const Case c :
         {Case{{0.5, 100, 100}, {-36, 0, 0}, true}, Case{{0.7, 100, 100}, {-36, 0, 0}, false},
          Case{{511.5, 100, 100}, {36, 0, 0}, true}, Case{{100, 511.3, 100}, {0, 36, 0}, false},
          Case{{100, 100, -63.5}, {0, 0, -36}, true}, Case{{100, 100, 299.5}, {0, 0, 36}, true},
          Case{{100, 100, 299.3}, {0, 0, 6}, false}}) {
        // The cases bracket the edges. Going down x, 0.5 ends at -0.1 and leaves, while 0.7 ends
        // at 0.1 and stays. At the far side 511.5 ends at 512.1 and 511.3 at 511.9. Along z, -63.5
        // ends at -64.1 and 299.5 at 300.1, while the slow last case stops at 299.4.
        ProjectileEngine flight;
        flight.spawn(retail::RPG_TOOL, c.start, c.velocity, {}, THROWER, T0);
        const auto events = only<Explosion>(flight.update(DT, world.query(), T0 + DT));
        EXPECT_EQ(events.size(), c.leaves ? 1u : 0u)
            << c.start[0] << "," << c.start[1] << "," << c.start[2];
        if (!events.empty()) {
            // Leaving the world strikes no cell, so none is reported.
            EXPECT_FALSE(events[0].contact_block);
        }
    }
}

TEST_F(EngineTest, AFastRocketIsSubSteppedAndCannotSkipAThinWall) {
    // 150 blocks per second is 2.5 blocks per tick in 6 sub-steps: the one-tick end (x 13.0)
    // lies beyond the wall at x 12, which a single test would miss.
    world.solid = {{12, 10, 10}};
    const auto rocket =
        engine.spawn(retail::RPG_TOOL, {10.5, 10.5, 10.5}, {150, 0, 0}, {}, THROWER, T0);
    const auto explosions = only<Explosion>(engine.update(DT, world.query(), T0 + DT, players));
    ASSERT_EQ(explosions.size(), 1u);
    EXPECT_EQ(explosions[0].contact_block, (std::optional<Cell>{{12, 10, 10}}));
    // Each sub-step is 2.5 / 6, about 0.417. Three of them reach 11.75, and the fourth would be at
    // 12.17 inside the wall, so the blast sits at the last free point.
    EXPECT_NEAR(explosions[0].x, 10.5 + 3 * 2.5 / 6, 1e-9);
    EXPECT_EQ(explosions[0].damage, 140.0);
    EXPECT_EQ(explosions[0].spec->damage_type, 8);
    EXPECT_EQ(rocket->spec->name, "rocket");
}

TEST_F(EngineTest, ARocketStopsAtTheFirstLivingBodyItEnters) {
    const auto dead = body(3, 13.0, 10.5, 10.0);
    dead->alive = false;
    // The dead body comes first in the path and must be ignored. The two living ones share a
    // position, yet the rocket may explode only once.
    players = {dead, body(2, 16.0, 10.5, 10.0), body(4, 16.0, 10.5, 10.0)};
    engine.spawn(retail::RPG_TOOL, {10.5, 10.5, 10.5}, {150, 0, 0}, {}, THROWER, T0);
    std::vector<ProjectileEvent> events = run_until_event(5);
    const auto explosions = only<Explosion>(events);
    ASSERT_EQ(explosions.size(), 1u);
    // Entered at the near face of the probe box: 16.0 - 0.45 - 0.5.
    EXPECT_NEAR(explosions[0].x, 15.05, 1e-9);
    // A hit on a body names no terrain cell.
    EXPECT_FALSE(explosions[0].contact_block);
}

TEST_F(EngineTest, ALaunchedMinePassesBodiesAndDeploysOnTerrainOrWithoutSupportOutside) {
    // This body spans z 8.5 to 12.2 and stands in the path at z 10.5, where a rocket would have
    // gone off.
    players = {body(2, 13.0, 10.5, 9.0)};
    world.solid = {{20, 10, 10}};
    engine.spawn(retail::MINE_LAUNCHER_TOOL, {10.5, 10.5, 10.5}, {60, 0, 0}, {}, THROWER, T0);
    auto deployments = only<ProjectileDeployment>(run_until_event());
    ASSERT_EQ(deployments.size(), 1u);
    EXPECT_EQ(deployments[0].support_cell, (std::optional<Cell>{{20, 10, 10}}));
    EXPECT_LT(deployments[0].x, 20.0);
    // Together with the check above, this places the mine in the last free cell before its
    // support.
    EXPECT_GT(deployments[0].x, 19.0);
    EXPECT_EQ(deployments[0].thrower_id, THROWER);
    EXPECT_TRUE(engine.projectiles.empty());

    // The first tick takes the mine from x 0.2 out of the world. It still deploys, but the empty
    // support cell tells the receiver that there is nothing to stand on.
    engine.spawn(retail::MINE_LAUNCHER_TOOL, {0.2, 10.5, 10.5}, {-60, 0, 0}, {}, THROWER, T0);
    deployments = only<ProjectileDeployment>(run_until_event());
    ASSERT_EQ(deployments.size(), 1u);
    EXPECT_FALSE(deployments[0].support_cell);
}

TEST_F(EngineTest, RemovingAThrowersProjectilesKeepsTheOthersInOrder) {
    const auto a = engine.spawn(retail::GRENADE_TOOL, {1, 1, 1}, {}, 3.0, 5, T0);
    const auto b = engine.spawn(retail::GRENADE_TOOL, {1, 1, 1}, {}, 3.0, 6, T0);
    const auto c = engine.spawn(retail::RPG_TOOL, {1, 1, 1}, {}, {}, 5, T0);
    const auto d = engine.spawn(retail::GRENADE_TOOL, {1, 1, 1}, {}, 3.0, 7, T0);
    // An unknown thrower changes nothing and returns an empty list.
    EXPECT_TRUE(engine.remove_by_thrower(9).empty());
    EXPECT_EQ(engine.projectiles.size(), 4u);
    // The removed projectiles are returned in spawn order, which lets the caller clean up what
    // belongs to them.
    EXPECT_EQ(engine.remove_by_thrower(5), (std::vector<ProjectilePtr>{a, c}));
    EXPECT_EQ(engine.projectiles, (std::vector<ProjectilePtr>{b, d}));
}

// --- footprints ------------------------------------------------------------------------------

TEST(RadiusOffsets, TheSphereLeavesTheCubeCornersOutAndTheCacheHoldsEveryRadius) {
    EXPECT_EQ(radius_damage_offsets(0), (std::vector<Cell>{{0, 0, 0}}));
    // A negative radius is treated like 0 and gives the centre cell alone.
    EXPECT_EQ(radius_damage_offsets(-3), (std::vector<Cell>{{0, 0, 0}}));
    const auto two = radius_damage_offsets(2);
    // Of the 125 cells in the cube, 81 have a squared distance of at most 6. (-2, -1, -1) has 4 +
    // 1 + 1 = 6 and is in, (-2, -2, 0) has 8 and is out. The order starts at the lowest x, then y,
    // then z.
    ASSERT_EQ(two.size(), 81u);
    EXPECT_EQ(two.front(), (Cell{-2, -1, -1}));
    // Here the limit is a squared distance of 2: the centre, 6 faces and 12 edges, without the 8
    // corners.
    EXPECT_EQ(radius_damage_offsets(1).size(), 19u);
    // Past eight radii the cache evicts, but an answer never changes.
    for (int r = 3; r <= 12; ++r) radius_damage_offsets(r);
    // The first result was copied into a local, so the comparison holds whatever the cache has
    // evicted since.
    EXPECT_EQ(radius_damage_offsets(2), two);

    const auto around = radius_damage_cells({10.9, -0.5, 5.2}, 2);
    ASSERT_EQ(around.size(), 81u);
    // The fractions are cut toward zero, not down: (10.9, -0.5, 5.2) counts as cell (10, 0, 5),
    // and the first offset (-2, -1, -1) leads to (8, -1, 4).
    EXPECT_EQ(around.front(), (Cell{8, -1, 4}));
    const auto bore = drill_contact_cells({30, 40, 50});
    ASSERT_EQ(bore.size(), 81u);
    // The bore has the shape of radius 2, and its last offset (2, 1, 1) mirrors the first one.
    EXPECT_EQ(bore.back(), (Cell{32, 41, 51}));
}

}  // namespace
}  // namespace kelvarn::projectiles

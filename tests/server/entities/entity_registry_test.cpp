/*
 * Drives an entity registry with small fake behaviours and checks which callbacks it makes, in
 * what order and with what result. The fakes write each call into a log or a public field; a test
 * places entities carrying them, fills in the context (clock, players, create and destroy hooks),
 * runs a tick, a support loss or a damage call, and compares the record. Ids count up from 0 in a
 * fresh registry, so the literal ids in the expectations are placement positions. The closing
 * tests leave the fakes aside and check an entity's network record and the per-connection memory
 * of which creations were sent.
 */
#include "server/entities/entity_registry.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/base/server_config.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn {
namespace {

// Records the order in which entities tick.
class TickRecorder : public EntityBehavior {
  public:
    // Keeps a reference to the caller's vector. The fixture's registry outlives a test's local
    // log, so no tick may run once that vector is gone.
    explicit TickRecorder(std::vector<int>& log) : log_(log) {}
    bool ticks() const override { return true; }
    void on_tick(MapEntity& entity, double, EntityContext&) override {
        log_.push_back(entity.entity_id);
    }

  private:
    std::vector<int>& log_;
};

// Overrides on_tick but declares that it does not tick: the registry must never call it.
class NonTicking : public EntityBehavior {
  public:
    // ticks() is left at the base class default, so a call counted here would also mean that this
    // default had changed.
    void on_tick(MapEntity&, double, EntityContext&) override { ++calls; }
    int calls = 0;
};

// Runs an action on its first tick (removing or killing other entities mid-pass).
class TickAction : public EntityBehavior {
  public:
    explicit TickAction(std::function<void()> action) : action_(std::move(action)) {}
    bool ticks() const override { return true; }
    void on_tick(MapEntity&, double, EntityContext&) override {
        // The exchange empties action_ before the call, so the action runs once even if the entity
        // ticks again. The moved-out callable lives until the call returns.
        if (action_) std::exchange(action_, nullptr)();
    }

  private:
    std::function<void()> action_;
};

// One on_touch call, player first: {6, 0} says that player 6 touched entity 0.
struct Touch {
    int player_id;
    int entity_id;
    // Lets whole logs be compared with EXPECT_EQ, which checks the order of the touches as well as
    // their content.
    bool operator==(const Touch&) const = default;
};

// A crate that is consumed by the first touch, optionally due back at once.
class TouchBehavior : public EntityBehavior {
  public:
    TouchBehavior(std::vector<Touch>& log, double radius, bool consume)
        : log_(log), radius_(radius), consume_(consume) {}
    double touch_radius() const override { return radius_; }
    // Logs first, then consumes. The result is true even when nothing is consumed, so a toucher
    // that stays alive can serve several players in one tick.
    bool on_touch(MapEntity& entity, Player& player, EntityContext& ctx) override {
        log_.push_back({player.id, entity.entity_id});
        if (consume_) {
            entity.alive = false;
            // Setting the deadline to the current time makes the crate due within the same tick,
            // while 0.0 stands for no respawn. A test of immediate respawn therefore needs a clock
            // other than zero.
            entity.respawn_at = respawn_immediately ? ctx.now : 0.0;
            // The hook is optional; tests that only look at touches leave it empty, and calling an
            // empty std::function would throw.
            if (ctx.destroy) ctx.destroy(entity.entity_id);
        }
        return true;
    }
    // Copies the entity's state at the moment of the callback. Looking after the tick could not
    // tell whether the entity was revived and its deadline cleared before or after this call.
    void on_respawn(MapEntity& entity, EntityContext&) override {
        respawned_alive = entity.alive;
        respawned_at_zero = entity.respawn_at == 0.0;
        events.push_back("respawn " + std::to_string(entity.entity_id));
    }
    bool respawn_immediately = false;
    bool respawned_alive = false;
    bool respawned_at_zero = false;
    // Tests append their create and destroy hooks to this same list, which makes the order between
    // hooks and on_respawn visible.
    std::vector<std::string> events;

  private:
    std::vector<Touch>& log_;
    double radius_;
    bool consume_;
};

// Tells the registry again about the same voxel from inside its callback, as a blast that
// removes the voxel a second time would.
class ReenteringSupport : public EntityBehavior {
  public:
    explicit ReenteringSupport(EntityRegistry& registry) : registry_(registry) {}
    void on_support_lost(MapEntity& entity, EntityContext& ctx) override {
        lost.push_back(entity.entity_id);
        // The nested call happens while the outer support_removed is still running. If the
        // registry still tied this entity to the voxel, it would be called back again from here;
        // the stored result shows how many entities the nested call told.
        reentered_told.push_back(registry_.support_removed(cell, ctx));
    }
    // Must be set to the voxel under test before support is removed, since the constructor takes
    // only the registry.
    EntityCell cell{};
    std::vector<int> lost;
    std::vector<int> reentered_told;

  private:
    EntityRegistry& registry_;
};

struct Hit {
    int entity_id;
    double amount;
    // Borrowed pointer, compared by address; it may be null when the damage has no source.
    Player* source;
};

class DamageRecorder : public EntityBehavior {
  public:
    // The flag only feeds takes_damage(). on_damage does not look at it, so a hit recorded with
    // the flag off shows that the registry failed to ask first.
    explicit DamageRecorder(bool takes) : takes_(takes) {}
    bool takes_damage() const override { return takes_; }
    void on_damage(MapEntity& entity, double amount, Player* source, EntityContext&) override {
        hits.push_back({entity.entity_id, amount, source});
    }
    std::vector<Hit> hits;

  private:
    bool takes_;
};

// Builds a player with an id, a derived name such as "p6" and a position. The pointers go into
// ctx.players, whose order matters to the touch tests.
PlayerPtr player_at(int id, double x, double y, double z) {
    auto player = std::make_shared<Player>(id, "p" + std::to_string(id), 2, 0, nullptr);
    player->x = x;
    player->y = y;
    player->z = z;
    return player;
}

// Keeps the order of the input, so comparing the result checks order as well as membership.
std::vector<int> ids_of(const std::vector<MapEntityPtr>& entities) {
    std::vector<int> ids;
    for (const auto& entity : entities) ids.push_back(entity->entity_id);
    return ids;
}

// GoogleTest builds a new fixture for each test, so ids start at 0 again and no players or hooks
// carry over from one test to the next.
class EntityRegistryTest : public ::testing::Test {
  protected:
    // Places an entity whose options are all defaults apart from the behaviour. Calls made in a
    // row therefore get consecutive ids, which the tests rely on.
    MapEntityPtr place_at(double x, double y, double z, std::shared_ptr<EntityBehavior> behavior) {
        EntityPlacement options;
        options.behavior = std::move(behavior);
        return registry.place(3, x, y, z, options);
    }

    EntityRegistry registry;
    EntityContext ctx;
};

// --- ids --------------------------------------------------------------------------------

TEST_F(EntityRegistryTest, IdsStartAtZeroAndRestartAfterClear) {
    // The three placements share one position on purpose: position is no key, and entities may
    // coincide.
    EXPECT_EQ(registry.place(3, 1, 2, 3)->entity_id, 0);
    EXPECT_EQ(registry.place(3, 1, 2, 3)->entity_id, 1);
    EXPECT_EQ(registry.place(3, 1, 2, 3)->entity_id, 2);
    // Unlike remove, clear also sets the id counter back.
    registry.clear();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.place(3, 1, 2, 3)->entity_id, 0);
}

TEST_F(EntityRegistryTest, RemovedIdIsNotReusedBeforeTheCounterWraps) {
    for (int i = 0; i < 10; ++i) registry.place(3, 0, 0, 0);
    // Ids 0 to 9 are taken, so removing 5 leaves a gap below the counter. The next placement must
    // get 10 and leave the gap open.
    ASSERT_NE(registry.remove(5), nullptr);
    EXPECT_EQ(registry.place(3, 0, 0, 0)->entity_id, 10);
    EXPECT_EQ(registry.get(5), nullptr);
}

TEST_F(EntityRegistryTest, CounterWrapsAndSkipsRegisteredIds) {
    // Registers 0 to 65534, which leaves 65535 as the one id not yet handed out. The freed 0 and 2
    // have to wait for it; then the counter wraps, takes 0, steps over 1 and takes 2.
    for (int i = 0; i < ENTITY_ID_SPACE - 1; ++i) registry.place(3, 0, 0, 0);
    registry.remove(0);
    registry.remove(2);
    EXPECT_EQ(registry.place(3, 0, 0, 0)->entity_id, 65535);
    EXPECT_EQ(registry.place(3, 0, 0, 0)->entity_id, 0);
    EXPECT_EQ(registry.place(3, 0, 0, 0)->entity_id, 2);  // 1 is still registered
}

TEST_F(EntityRegistryTest, ExhaustedIdSpaceRefusesPlacementAndChangesNothing) {
    for (int i = 0; i < ENTITY_ID_SPACE; ++i) registry.place(3, 0, 0, 0);
    const auto before = ids_of(registry.all());

    EntityPlacement options;
    // The refused placement names a voxel, so a registry that indexed the support before finding
    // an id would leave a trace that has_support_at can see.
    options.support_cell = EntityCell{4, 5, 6};
    // A try block is used because the message is checked too, which EXPECT_THROW cannot do.
    try {
        registry.place(3, 0, 0, 0, options);
        FAIL() << "place succeeded with every id registered";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "entity id space exhausted");
    }
    EXPECT_THROW(registry.allocate_id(), EntityIdSpaceExhausted);
    EXPECT_EQ(registry.size(), static_cast<std::size_t>(ENTITY_ID_SPACE));
    EXPECT_EQ(ids_of(registry.all()), before);
    EXPECT_FALSE(registry.has_support_at({4, 5, 6}));

    // With a single free id the search has to pass over registered ones until it reaches 100,
    // wherever the counter stands.
    registry.remove(100);
    EXPECT_EQ(registry.place(3, 0, 0, 0)->entity_id, 100);
}

// --- registration -----------------------------------------------------------------------

TEST_F(EntityRegistryTest, PlaceSetsHomeAndOptionsAndRemoveKeepsTheObjectReadable) {
    auto behavior = std::make_shared<NonTicking>();
    EntityPlacement options;
    options.state = 3;
    options.kind = "medpack";
    options.player_id = 7;
    options.behavior = behavior;
    options.face = 2;
    options.support_cell = EntityCell{1, 2, 3};
    const auto entity = registry.place(30, 1.5, 2.5, 3.5, options);
    EXPECT_EQ(entity->home, (EntityVec{1.5, 2.5, 3.5}));
    EXPECT_EQ(entity->kind, "medpack");
    EXPECT_EQ(entity->state, 3);
    EXPECT_EQ(entity->face, 2);
    EXPECT_EQ(entity->behavior, behavior);
    EXPECT_EQ(registry.get(entity->entity_id), entity);
    // The lookup accepts an optional id, so a caller holding no id gets null just as for an
    // unknown one.
    EXPECT_EQ(registry.get(std::nullopt), nullptr);
    EXPECT_EQ(registry.get(999), nullptr);

    // remove hands back the registered object itself, which stays readable through the shared
    // pointer. A second removal of the same id returns null.
    EXPECT_EQ(registry.remove(entity->entity_id), entity);
    EXPECT_TRUE(entity->alive);  // unregistering is not killing
    EXPECT_FALSE(registry.has_support_at({1, 2, 3}));
    EXPECT_EQ(registry.remove(entity->entity_id), nullptr);
}

TEST_F(EntityRegistryTest, AllIsAPlacementOrderCopySafeToRemoveFrom) {
    for (int i = 0; i < 5; ++i) registry.place(3, 0, 0, 0);
    registry.remove(1);
    registry.place(3, 0, 0, 0);
    const auto snapshot = registry.all();
    EXPECT_EQ(ids_of(snapshot), (std::vector<int>{0, 2, 3, 4, 5}));
    // The snapshot has its own vector and its own shared pointers, so removing from the registry
    // neither disturbs this loop nor destroys the entity being read.
    for (const auto& entity : snapshot) registry.remove(entity->entity_id);
    EXPECT_EQ(registry.size(), 0u);
}

// Ids 1, 2 and 3 are the dead, the invisible and the projectile entity. The grave shows that a
// kind of its own does not by itself keep an entity out.
TEST_F(EntityRegistryTest, StaticEntitiesLeaveOutDeadInvisibleAndProjectiles) {
    registry.place(3, 0, 0, 0);  // 0: shown
    registry.place(3, 0, 0, 0)->alive = false;
    EntityPlacement hidden;
    hidden.wire_visible = false;
    registry.place(1, 0, 0, 0, hidden);
    EntityPlacement projectile;
    projectile.kind = "projectile";
    registry.place(35, 0, 0, 0, projectile);
    EntityPlacement grave;
    grave.kind = "grave";
    registry.place(11, 0, 0, 0, grave);  // 4: shown
    EXPECT_EQ(ids_of(registry.static_entities()), (std::vector<int>{0, 4}));
}

// --- tick -------------------------------------------------------------------------------

TEST_F(EntityRegistryTest, CappedTickRotatesOverTheTickers) {
    std::vector<int> log;
    const auto ticking = std::make_shared<TickRecorder>(log);
    for (int i = 0; i < 10; ++i) place_at(0, 0, 0, ticking);

    // Each round resumes after the last entity visited. The third starts at 8, reaches 9 and wraps
    // to 0 and 1, so the fourth starts at 2.
    const std::vector<std::vector<int>> expected = {
        {0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 0, 1}, {2, 3, 4, 5}};
    for (const auto& round : expected) {
        log.clear();
        // The result counts the tickers that the cap left out: 10 tickers less 4 visited gives 6.
        EXPECT_EQ(registry.tick(ctx, 4), 6);
        EXPECT_EQ(log, round);
    }

    // Without a cap every ticker runs and the rotation starts over.
    log.clear();
    EXPECT_EQ(registry.tick(ctx), 0);
    EXPECT_EQ(log.size(), 10u);
    log.clear();
    // The capped rounds stopped after id 5. Starting at 0 here instead of 6 shows that the
    // uncapped pass reset the rotation.
    registry.tick(ctx, 4);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EntityRegistryTest, EntitiesThatDoNotTickAreNeverVisitedNorCounted) {
    std::vector<int> log;
    const auto ticking = std::make_shared<TickRecorder>(log);
    const auto inert = std::make_shared<NonTicking>();
    // Inert entities get the even ids 0, 2 and 4, ticking ones 1, 3 and 5. Id 6 follows without a
    // behaviour and id 7 is dead.
    for (int i = 0; i < 3; ++i) {
        place_at(0, 0, 0, inert);
        place_at(0, 0, 0, ticking);
    }
    registry.place(3, 0, 0, 0);  // no behaviour at all
    place_at(0, 0, 0, ticking)->alive = false;

    // The cap equals the number of living tickers. If an inert, bare or dead entity used up a
    // place, a ticker would drop out of the log and the result would not be 0.
    EXPECT_EQ(registry.tick(ctx, 3), 0);
    EXPECT_EQ(inert->calls, 0);
    EXPECT_EQ(log, (std::vector<int>{1, 3, 5}));
}

TEST_F(EntityRegistryTest, TickSkipsEntitiesRemovedOrKilledEarlierInThePass) {
    std::vector<int> log;
    const auto ticking = std::make_shared<TickRecorder>(log);
    MapEntityPtr placed_during_pass;
    // This is entity 0, so its action runs before 1, 2 and 3 are reached. The entity it places
    // gets id 4 and must wait for the next pass, although it was registered during this one.
    place_at(0, 0, 0, std::make_shared<TickAction>([&] {
                 registry.remove(1);
                 registry.get(2)->alive = false;
                 placed_during_pass = place_at(0, 0, 0, ticking);
             }));
    place_at(0, 0, 0, ticking);  // 1: removed
    place_at(0, 0, 0, ticking);  // 2: killed
    place_at(0, 0, 0, ticking);  // 3: ticks

    registry.tick(ctx);
    EXPECT_EQ(log, (std::vector<int>{3}));
    log.clear();
    // The action is spent by now, so this pass changes nothing and ticks the survivor 3 and the
    // newcomer 4.
    registry.tick(ctx);
    EXPECT_EQ(log, (std::vector<int>{3, placed_during_pass->entity_id}));
}

// --- touch ------------------------------------------------------------------------------

TEST_F(EntityRegistryTest, FirstPlayerInOrderTakesACrateBothReach) {
    std::vector<Touch> log;
    const auto crate = place_at(10, 10, 5, std::make_shared<TouchBehavior>(log, 2.5, true));
    const auto medpack = place_at(30, 30, 5, std::make_shared<TouchBehavior>(log, 3.0, false));
    // Each player stands at distance 1 from the crate or the medpack, so nearness cannot decide
    // who is served first; only the order in this list can.
    ctx.players = {player_at(6, 11, 10, 5), player_at(2, 10, 11, 5), player_at(4, 30, 31, 5),
                   player_at(3, 31, 30, 5)};

    registry.tick(ctx);
    EXPECT_FALSE(crate->alive);
    EXPECT_TRUE(medpack->alive);
    // The crate goes to the earlier player of the table, not the lower id; the medpack that
    // stays alive serves both of its players.
    EXPECT_EQ(log, (std::vector<Touch>{{6, 0}, {4, 1}, {3, 1}}));
}

TEST_F(EntityRegistryTest, TouchUsesThreeDimensionalReachAcrossBuckets) {
    struct Case {
        const char* name;
        double radius;
        EntityVec entity;
        EntityVec player;
        bool touched;
    };
    // Reach is the straight-line distance, limit included. "Too far" is off by 2 on both axes,
    // about 2.83 against 2.5, so a per-axis check would wrongly accept it. "Too high" differs only
    // in z, by 3. "Large radius, diagonal" is 24 and 26 apart, about 35.4, and so within 40.
    const std::vector<Case> cases = {
        {"same bucket", 2.5, {3, 3, 10}, {4, 4, 10}, true},
        {"neighbouring bucket", 2.5, {7.5, 0.5, 10}, {9, 0.5, 10}, true},
        {"negative neighbour", 2.5, {0.5, 0.5, 10}, {-1.5, -0.5, 10}, true},
        {"too far", 2.5, {0, 0, 10}, {2, 2, 10}, false},
        {"too high", 2.5, {0, 0, 10}, {0, 0, 7}, false},
        {"on the radius", 3.0, {0, 0, 0}, {3, 0, 0}, true},
        {"large radius, four buckets away", 30.0, {0, 0, 0}, {-29, 0, 0}, true},
        {"large radius, diagonal", 40.0, {4, 4, 0}, {28, 30, 0}, true},
        {"large radius, just out", 30.0, {0, 0, 0}, {30.5, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Touch> log;
        // Drops the toucher of the previous case, whose behaviour refers to a log that no longer
        // exists. Without this the next tick could write into it.
        registry.clear();
        place_at(c.entity[0], c.entity[1], c.entity[2],
                 std::make_shared<TouchBehavior>(log, c.radius, false));
        ctx.players = {player_at(1, c.player[0], c.player[1], c.player[2])};
        registry.tick(ctx);
        EXPECT_EQ(log.size(), c.touched ? 1u : 0u);
    }
}

TEST_F(EntityRegistryTest, OneLargeRadiusWidensTheBucketRangeForEveryToucher) {
    std::vector<Touch> log;
    // The large toucher sits far away; the small one next to the player is still found in its
    // own bucket, and a far-off small one stays out of reach.
    place_at(500, 500, 0, std::make_shared<TouchBehavior>(log, 100.0, false));
    place_at(16.5, 0, 0, std::make_shared<TouchBehavior>(log, 2.0, false));
    // This one is 25 away from the player: inside the widest radius of 100 but outside its own of
    // 2. The wider search may only find candidates, and each is still judged by its own radius.
    // Entity 1, at 1.5, passes.
    place_at(40, 0, 0, std::make_shared<TouchBehavior>(log, 2.0, false));
    ctx.players = {player_at(1, 15, 0, 0)};
    registry.tick(ctx);
    EXPECT_EQ(log, (std::vector<Touch>{{1, 1}}));
}

TEST_F(EntityRegistryTest, NoTouchesWithoutPlayers) {
    std::vector<Touch> log;
    const auto crate = place_at(0, 0, 0, std::make_shared<TouchBehavior>(log, 2.5, true));
    registry.tick(ctx);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(crate->alive);
}

// --- respawn ----------------------------------------------------------------------------

TEST_F(EntityRegistryTest, DueCrateComesBackUnderItsIdAndIsAnnounced) {
    std::vector<Touch> log;
    const auto behavior = std::make_shared<TouchBehavior>(log, 2.5, true);
    const auto due = place_at(0, 0, 0, behavior);
    const auto later = place_at(100, 100, 0, behavior);
    const auto gone = place_at(200, 200, 0, behavior);
    // The deadlines lie on either side of this time: 1000.0 counts as due already, 1000.5 does
    // not.
    ctx.now = 1000.0;
    due->alive = false;
    due->respawn_at = 1000.0;
    later->alive = false;
    later->respawn_at = 1000.5;
    gone->alive = false;  // respawn_at 0: never
    EXPECT_EQ(ids_of(registry.static_entities()), std::vector<int>{});
    // Asking for the due entities does not revive them; the tick below still finds the crate dead
    // and brings it back.
    EXPECT_EQ(ids_of(registry.due_respawns(1000.0)), std::vector<int>{0});

    std::vector<int> created;
    ctx.create = [&](const MapEntity& entity) {
        behavior->events.push_back("create " + std::to_string(entity.entity_id));
        created.push_back(entity.entity_id);
    };
    registry.tick(ctx);
    EXPECT_TRUE(due->alive);
    EXPECT_EQ(due->respawn_at, 0.0);
    EXPECT_TRUE(behavior->respawned_alive);
    EXPECT_TRUE(behavior->respawned_at_zero);
    // The behaviour hears of the respawn before the creation is announced, so on_respawn can still
    // change what the create hook gets to see.
    EXPECT_EQ(behavior->events, (std::vector<std::string>{"respawn 0", "create 0"}));
    // The same object comes back, so pointers held from before the respawn stay valid.
    EXPECT_EQ(registry.get(0), due);
    EXPECT_FALSE(later->alive);
    EXPECT_FALSE(gone->alive);
    EXPECT_EQ(ids_of(registry.static_entities()), std::vector<int>{0});
}

TEST_F(EntityRegistryTest, CrateWithoutRespawnDelayIsDestroyedAndRecreatedInOneTick) {
    std::vector<Touch> log;
    const auto behavior = std::make_shared<TouchBehavior>(log, 2.5, true);
    behavior->respawn_immediately = true;
    const auto crate = place_at(0, 0, 0, behavior);
    ctx.now = 50.0;
    // Distance 1, within the crate's 2.5, so the tick begins with a touch that consumes it.
    ctx.players = {player_at(1, 0, 1, 0)};
    ctx.destroy = [&](int id) { behavior->events.push_back("destroy " + std::to_string(id)); };
    ctx.create = [&](const MapEntity& entity) {
        behavior->events.push_back("create " + std::to_string(entity.entity_id));
    };
    registry.tick(ctx);
    EXPECT_TRUE(crate->alive);
    // Touches are handled before respawns, which is why one tick is enough. The touch sets the
    // deadline to 50.0, the respawn step finds it due, and the player still standing there does
    // not take the crate a second time in that tick.
    EXPECT_EQ(behavior->events, (std::vector<std::string>{"destroy 0", "respawn 0", "create 0"}));
}

// --- support ----------------------------------------------------------------------------

TEST_F(EntityRegistryTest, SupportLossResolvesEachEntityOnceUnderReentry) {
    const EntityCell cell{4, 5, 6};
    const auto charge = std::make_shared<ReenteringSupport>(registry);
    charge->cell = cell;
    EntityPlacement on_cell;
    on_cell.support_cell = cell;
    on_cell.behavior = charge;
    const auto first = registry.place(10, 4, 5, 6, on_cell);
    const auto second = registry.place(10, 4, 5, 6, on_cell);
    auto dead = registry.place(10, 4, 5, 6, on_cell);
    dead->alive = false;
    // The options are reused for the next placement. Entities placed earlier keep the behaviour
    // they were given.
    on_cell.behavior = nullptr;
    const auto marker = registry.place(2, 4, 5, 6, on_cell);
    EntityPlacement elsewhere;
    elsewhere.support_cell = EntityCell{4, 5, 7};
    elsewhere.behavior = charge;
    const auto other = registry.place(10, 4, 5, 7, elsewhere);

    ASSERT_TRUE(registry.has_support_at(cell));
    // Counts the entities whose callback ran, here first and second. The dead one and the marker
    // without a behaviour share the voxel but are not counted.
    EXPECT_EQ(registry.support_removed(cell, ctx), 2);
    EXPECT_EQ(charge->lost, (std::vector<int>{first->entity_id, second->entity_id}));
    // Even the nested call made from the first callback, with second still waiting, tells nobody.
    // The outer call then reaches second exactly once.
    EXPECT_EQ(charge->reentered_told, (std::vector<int>{0, 0}));
    EXPECT_FALSE(first->support_cell.has_value());
    // The marker has no callback to run, yet it loses its support cell like the others and stays
    // alive.
    EXPECT_FALSE(marker->support_cell.has_value());
    EXPECT_TRUE(marker->alive);
    EXPECT_FALSE(registry.has_support_at(cell));
    EXPECT_TRUE(registry.has_support_at({4, 5, 7}));
    EXPECT_EQ(registry.support_removed(cell, ctx), 0);
    EXPECT_EQ(other->support_cell, (EntityCell{4, 5, 7}));
}

TEST_F(EntityRegistryTest, SupportLossSkipsAnEntityThatNoLongerNamesTheCell) {
    const EntityCell cell{1, 1, 1};
    const auto charge = std::make_shared<ReenteringSupport>(registry);
    charge->cell = cell;
    EntityPlacement on_cell;
    on_cell.support_cell = cell;
    on_cell.behavior = charge;
    const auto moved = registry.place(10, 1, 1, 1, on_cell);
    // Writes the field directly, so the registry's index still files the entity under the old
    // voxel. The entity's own field has the last word, and the callback is not made.
    moved->support_cell = EntityCell{1, 1, 2};
    EXPECT_EQ(registry.support_removed(cell, ctx), 0);
    EXPECT_TRUE(charge->lost.empty());
}

TEST_F(EntityRegistryTest, SupportIndexDropsAVoxelWithItsLastEntity) {
    const EntityCell cell{0, 0, 63};
    EntityPlacement on_cell;
    on_cell.support_cell = cell;
    const auto a = registry.place(30, 0, 0, 63, on_cell);
    const auto b = registry.place(30, 0, 0, 63, on_cell);
    // Two entities share the voxel, so it has to stay indexed until the second one goes.
    registry.remove(a->entity_id);
    EXPECT_TRUE(registry.has_support_at(cell));
    registry.remove(b->entity_id);
    EXPECT_FALSE(registry.has_support_at(cell));

    // A new entity under a reused id is indexed afresh after clear.
    registry.place(30, 0, 0, 63, on_cell);
    // Ids restart after this, so an index entry left behind would attach itself to an unrelated
    // entity given the same id.
    registry.clear();
    EXPECT_FALSE(registry.has_support_at(cell));
}

// --- damage -----------------------------------------------------------------------------

TEST_F(EntityRegistryTest, DamageReachesOnlyLivingEntitiesWhoseBehaviourTakesIt) {
    const auto taking = std::make_shared<DamageRecorder>(true);
    const auto immune = std::make_shared<DamageRecorder>(false);
    const auto target = place_at(0, 0, 0, taking);
    const auto dead = place_at(0, 0, 0, taking);
    dead->alive = false;
    const auto shielded = place_at(0, 0, 0, immune);
    const auto bare = registry.place(3, 0, 0, 0);
    // Held here for the whole test because the recorded hit keeps only a raw pointer to the
    // player.
    const auto attacker = player_at(9, 0, 0, 0);

    registry.damage_entity(target->entity_id, 40.0, attacker.get(), ctx);
    registry.damage_entity(dead->entity_id, 40.0, attacker.get(), ctx);
    registry.damage_entity(shielded->entity_id, 40.0, attacker.get(), ctx);
    registry.damage_entity(bare->entity_id, 40.0, nullptr, ctx);
    // An id that was never registered is ignored quietly, as are the dead, the immune and the
    // behaviourless entity above.
    registry.damage_entity(4242, 40.0, nullptr, ctx);
    registry.remove(target->entity_id);
    // The object still exists through the local pointer, but damage is looked up by id, so an
    // unregistered entity takes none.
    registry.damage_entity(target->entity_id, 10.0, nullptr, ctx);

    ASSERT_EQ(taking->hits.size(), 1u);
    EXPECT_EQ(taking->hits[0].entity_id, target->entity_id);
    EXPECT_EQ(taking->hits[0].amount, 40.0);
    EXPECT_EQ(taking->hits[0].source, attacker.get());
    EXPECT_TRUE(immune->hits.empty());
}

// --- wire -------------------------------------------------------------------------------

TEST(EntityWireTest, IdsTravelAsSigned16Bit) {
    // From 32768 upwards the wire value is the id less 65536: 40000 becomes -25536 and 65535
    // becomes -1.
    const std::vector<std::pair<int, int>> cases = {
        {0, 0}, {1, 1}, {32767, 32767}, {32768, -32768}, {40000, -25536}, {65535, -1}};
    for (const auto& [id, wire] : cases) {
        MapEntity entity;
        entity.entity_id = id;
        EXPECT_EQ(entity.to_wire_entity().entity_id, wire) << id;
    }
}

TEST(EntityWireTest, RecordCarriesTheStoredFields) {
    MapEntity entity;
    entity.entity_id = 12;
    entity.type = 29;
    entity.x = 1.5;
    entity.y = 2.5;
    entity.z = 3.5;
    entity.vel = {0.25, -0.5, 1.0};
    entity.yaw = 90.0;
    entity.radius = 0.02;
    entity.fuse = 7.0;
    // Colour channels are clamped to a byte, not wrapped: 300 becomes 255 and -4 becomes 0.
    entity.color = EntityColor{10, 300, -4};
    entity.player_id = 255;
    entity.state = 3;
    entity.face = 1;
    // This field wraps where the colour clamps: 300 less 256 gives 44.
    entity.ugc_mode = 300;
    entity.int_properties = {5, -7};

    const packets::Entity wire = entity.to_wire_entity();
    EXPECT_EQ(wire.entity_id, 12);
    EXPECT_EQ(wire.type, 29);
    EXPECT_FLOAT_EQ(wire.pos_x, 1.5f);
    EXPECT_FLOAT_EQ(wire.pos_y, 2.5f);
    EXPECT_FLOAT_EQ(wire.pos_z, 3.5f);
    EXPECT_FLOAT_EQ(wire.vel_x, 0.25f);
    EXPECT_FLOAT_EQ(wire.vel_y, -0.5f);
    EXPECT_FLOAT_EQ(wire.vel_z, 1.0f);
    EXPECT_FLOAT_EQ(wire.yaw, 90.0f);
    // The entity stores doubles and the record floats, so a value such as 0.02 is rounded on the
    // way; the comparison allows for a few units in the last place.
    EXPECT_FLOAT_EQ(wire.radius, 0.02f);
    EXPECT_FLOAT_EQ(wire.fuse, 7.0f);
    ASSERT_TRUE(wire.color.has_value());
    EXPECT_EQ(*wire.color, (std::array<std::uint8_t, 3>{10, 255, 0}));
    EXPECT_EQ(wire.player_id, 255);
    EXPECT_EQ(wire.state, 3);
    EXPECT_EQ(wire.face, 1);
    EXPECT_EQ(wire.ugc_mode, 44);
    EXPECT_TRUE(wire.float_properties.empty());
    EXPECT_EQ(wire.int_properties, (std::vector<std::int32_t>{5, -7}));

    // Without a colour the record carries none, rather than a default that a receiver could take
    // for a real one.
    entity.color.reset();
    EXPECT_FALSE(entity.to_wire_entity().color.has_value());
}

TEST(EntityDeliveryTest, CreationIsSentAtMostOncePerConnectionLedger) {
    // Declared before the server so that it is destroyed after it, since the server holds its
    // executor. The context is never run in this test.
    asio::io_context io;
    KelvarnServer server(io.get_executor(), ServerConfig{});
    Connection connection(server, nullptr);
    EntityRegistry registry;
    const auto crate = registry.place(3, 1, 2, 3);

    EXPECT_TRUE(send_create_entity_to(connection, *crate));
    // A successful send records the id in the connection's ledger, and that entry is what makes
    // the next call return false.
    EXPECT_EQ(connection.known_entity_ids.ids(), (std::vector<int>{crate->entity_id}));
    EXPECT_FALSE(send_create_entity_to(connection, *crate));

    // Once the client was told of the destruction it may be told of a re-creation.
    connection.known_entity_ids.erase(crate->entity_id);
    EXPECT_TRUE(send_create_entity_to(connection, *crate));

    EntityPlacement hidden;
    hidden.wire_visible = false;
    const auto base = registry.place(1, 0, 0, 0, hidden);
    const auto dead = registry.place(3, 0, 0, 0);
    dead->alive = false;
    // A refused entity must not enter the ledger either. If it did, a later creation under that id
    // would be held back as already known.
    EXPECT_FALSE(send_create_entity_to(connection, *base));
    EXPECT_FALSE(send_create_entity_to(connection, *dead));
    EXPECT_EQ(connection.known_entity_ids.ids(), (std::vector<int>{crate->entity_id}));
}

}  // namespace
}  // namespace kelvarn

/*
 * Runs an occupation round by hand on an in-process server with flat ground, so every tick, drop
 * and death in a test is an explicit call. A test writes its settings, starts the mode, and then
 * usually puts a player on a bomb, ticks so that he takes it, and drops or detonates it. Settings
 * come first because the mode reads them while it is constructed, and the helpers work only once
 * the mode is installed on the server. Tests do not wait for delays to run out: they move
 * deadlines such as the fuse end or the pickup delay and tick again. Scores, bombs, carriers and
 * map entities are then read straight from the server and the mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "modes/mode_registry.h"
#include "modes/occupation_mode.h"
#include "server/base/clock.h"
#include "shared/retail_constants.h"
#include "support/flat_server.h"
#include "support/run_awaitable.h"

namespace kelvarn::test {
namespace {

using retail::TEAM1;
using retail::TEAM2;
// Height grows downward here: a smaller z is higher up, so G - 2.25 is a player standing on the
// ground and G - 1 is the air cell just above it.
constexpr int G = world::FLAT_MAP_GROUND_Z;

ServerConfig without_terrain_damage() {
    ServerConfig config;
    config.build_damage = false;  // the blasts leave the shared flat world as it is
    return config;
}

class OccupationOnFlatGround : public FlatServerTest {
  protected:
    OccupationOnFlatGround() : FlatServerTest(FlatMap::shared, without_terrain_damage()) {}
    // The mode was built on this server and goes first, then the entities it left behind. Both
    // steps run before the base class destroys the server itself.
    ~OccupationOnFlatGround() override {
        server.mode.reset();
        server.entity_registry.clear();
    }
    // Builds the mode, installs it on the server and only then runs its start. The reference is
    // taken before the move and stays good, because moving the unique_ptr hands over ownership and
    // leaves the object where it is. It goes stale once server.mode is reset.
    OccupationMode& start() {
        auto mode = std::make_unique<OccupationMode>(server);
        OccupationMode& ref = *mode;
        server.mode = std::move(mode);
        run_awaitable(io, ref.on_mode_start());
        return ref;
    }
    // Needs an installed mode; one of another type makes the cast throw std::bad_cast.
    OccupationMode& mode() { return dynamic_cast<OccupationMode&>(*server.mode); }
    // One pass of the mode's periodic work. Pickups, expired fuses and the carry pay all happen in
    // here, so a changed position or deadline shows no effect until the next call.
    void tick() { run_awaitable(io, server.mode->on_tick(server.loop_count)); }
    // Adds the player and marks him alive and spawned directly, without going through a spawn. He
    // can therefore be placed right on a bomb and take part in the next tick.
    PlayerPtr standing(int id, int team, double x, double y) {
        auto player = add_player(id, team);
        player->alive = true;
        player->spawned = true;
        player->set_position(x, y, G - 2.25);
        return player;
    }
    // Hands out the bomb stored in the map, not a copy, so tests can change its deadlines through
    // it. The reference survives being carried and dropped, but not the blast, which erases the
    // entry.
    OccupationBomb& only_bomb() {
        EXPECT_EQ(mode().bombs.size(), 1u);
        return mode().bombs.begin()->second;
    }
    // A player of `team` standing on the first bomb, which he has picked up.
    PlayerPtr carrier(int id, int team) {
        // The pickup is not forced: the player is put where the bomb lies and the tick makes him
        // take it. He is still on that spot afterwards, so a drop at his own position leaves him
        // on top of the bomb.
        const auto at = only_bomb().position;
        auto player = standing(id, team, at[0], at[1]);
        tick();
        EXPECT_TRUE(mode().carriers.contains(id));
        return player;
    }
    // True means the mode dealt with the request, not that the bomb was put down: a refused drop
    // returns true as well. Tests must look at the carriers or the armed flag to tell the two
    // apart. An empty result counts as false.
    bool drop(const PlayerPtr& player, const std::array<double, 3>& at) {
        return run_awaitable(io, mode().handle_drop_pickup(player, at, {0, 0, 0})).value_or(false);
    }
    // Puts the end of the fuse 0.1 seconds into the past, on the same wall clock the fuse was set
    // with, so that the tick finds it expired. The bomb passed in must be armed already, and its
    // reference is not to be used afterwards.
    void detonate_now(OccupationBomb& bomb) {
        bomb.explode_at = wall_clock_seconds() - 0.1;
        tick();
    }
    // A column 40 blocks clear of the target's footprint.
    std::array<double, 3> outside_target() {
        // Bounds hold the x range in the first two entries and the y range in the next two. The
        // spot lies east of the target if there is room, otherwise west: an east edge of 410 gives
        // x 450.5, while edges of 450 and 470 give 410.5, because 510 is not below 500. The z of 0
        // is a filler; callers use x and y only.
        const Bounds& b = mode().target_zone->bounds;
        const double x = b[1] + 40 < 500 ? b[1] + 40.5 : b[0] - 39.5;
        return {x, (b[2] + b[3]) / 2.0 + 0.5, 0.0};
    }
    // The added half block aims at the middle of a column: edges 390 and 410 give 400.5. Here too
    // z is a filler.
    std::array<double, 3> target_centre() {
        const Bounds& b = mode().target_zone->bounds;
        return {(b[0] + b[1]) / 2.0 + 0.5, (b[2] + b[3]) / 2.0 + 0.5, 0.0};
    }
};

TEST_F(OccupationOnFlatGround, DefaultsTheRegistryAndTheFallbackLayout) {
    OccupationMode& mode = start();
    EXPECT_EQ(mode.score_limit, 30);
    EXPECT_EQ(mode.max_active_bombs, 1);
    EXPECT_DOUBLE_EQ(mode.bomb_fuse_time, 10.0);
    EXPECT_DOUBLE_EQ(mode.time_limit, 900.0);
    EXPECT_EQ(mode.mode_code, "oc");
    EXPECT_EQ(mode.name, "Occupation");
    EXPECT_EQ(mode.end_message_id(TEAM2), retail::OCCUPATION_WIN_MESSAGE);
    EXPECT_EQ(mode.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
    // The short code, the long name and a padded, capitalised spelling must all find the class.
    // What it creates is checked by type, since the lookup alone would not show which mode comes
    // out.
    for (const char* name : {"oc", "occupation", " Occupation "}) {
        const modes::ModeClass* cls = modes::get_mode_class(name);
        ASSERT_NE(cls, nullptr) << name;
        auto made = cls->create(server);
        EXPECT_NE(dynamic_cast<OccupationMode*>(made.get()), nullptr) << name;
    }
    // No sidecar: a box around Green's anchor and three corridor points, one bomb out.
    ASSERT_TRUE(mode.target_zone.has_value());
    // Three places to spawn, yet one bomb: the number out at once follows max_active_bombs, not
    // the number of points.
    EXPECT_EQ(mode.bomb_spawn_points.size(), 3u);
    const OccupationBomb& bomb = only_bomb();
    EXPECT_EQ(bomb.serial, 1);
    EXPECT_FALSE(bomb.armed);
    const auto entity = server.entity_registry.get(bomb.entity_id);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->type, retail::BOMB_PICKUP);
    EXPECT_EQ(entity->kind, "occupation_bomb");
    EXPECT_DOUBLE_EQ(entity->fuse, 0.0);
    // Blue attacks and Green defends. The other tests rely on these roles when they choose a team
    // for a player.
    EXPECT_EQ(mode.start_cue_for(standing(5, TEAM1, 10, 10).get()), "OCCUPATION_START_ATTACK");
    EXPECT_EQ(mode.start_cue_for(standing(6, TEAM2, 10, 10).get()), "OCCUPATION_START_DEFEND");
}

TEST_F(OccupationOnFlatGround, TableSettingsAreClampedAndAnUnreadableOneStopsConstruction) {
    struct Case {
        ConfigValue value;
        const char* key;
        double expected;
    };
    // Numbers outside the range are pulled to its edge: 9 bombs become 3 and a fuse of 0.5 becomes
    // 1. The value false depends on the key: it gives 0 for the score limit, 1 for the bombs and
    // the default 10 for the fuse.
    const std::vector<Case> cases{
        {ConfigValue{false}, "score_limit", 0.0},  // off: no score limit
        {ConfigValue{std::int64_t{-4}}, "score_limit", 0.0},
        {ConfigValue{std::int64_t{9}}, "max_active_bombs", 3.0},
        {ConfigValue{false}, "max_active_bombs", 1.0},
        {ConfigValue{0.5}, "bomb_fuse_time", 1.0},
        {ConfigValue{false}, "bomb_fuse_time", 10.0},  // off is no fuse: the default
        {ConfigValue{std::int64_t{15}}, "bomb_fuse_time", 15.0},
    };
    for (const Case& c : cases) {
        // Replaces the whole table, so no key from the previous case is still set. It must come
        // before the constructor, which is where the values are read.
        server.config.mode_settings["oc"] = ConfigTable{{c.key, c.value}};
        OccupationMode mode(server);
        // Brings the three fields to one type for the comparison. Any key not named here is read
        // as the fuse, so a case with a new key needs its own branch.
        const double got = std::string(c.key) == "score_limit"        ? double(mode.score_limit)
                           : std::string(c.key) == "max_active_bombs" ? mode.max_active_bombs
                                                                      : mode.bomb_fuse_time;
        EXPECT_DOUBLE_EQ(got, c.expected) << c.key;
    }
    // Text that is no number is neither clamped nor replaced by the default: construction throws,
    // and the message has to name the key.
    server.config.mode_settings["oc"] = ConfigTable{{"bomb_fuse_time", std::string("soon")}};
    try {
        OccupationMode mode(server);
        ADD_FAILURE() << "an unreadable fuse was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("bomb_fuse_time"), std::string::npos);
    }
}

TEST_F(OccupationOnFlatGround, TheFuseStartsAtTheFirstAcceptedDropAndNeverRestarts) {
    start();
    const auto player = carrier(0, TEAM1);
    EXPECT_EQ(player->pickup_id, retail::BOMB_PICKUP);
    EXPECT_TRUE(player->pickup_burdensome);
    EXPECT_FALSE(only_bomb().entity_id.has_value());

    // Too far: refused, and a refused voluntary drop keeps the bomb unarmed with its carrier.
    const auto here = player->position();
    // Six blocks from the player is out of reach for a drop. The call still returns true, so the
    // two checks after it are what show the refusal.
    EXPECT_TRUE(drop(player, {here[0] + 6.0, here[1], here[2]}));
    EXPECT_TRUE(mode().carriers.contains(0));
    EXPECT_FALSE(only_bomb().armed);

    // The drop happens between this reading and the later one, so its fuse end must lie between
    // the two plus ten seconds, however slow the machine is.
    const double before = wall_clock_seconds();
    EXPECT_TRUE(drop(player, here));
    OccupationBomb& bomb = only_bomb();
    ASSERT_TRUE(bomb.armed);
    EXPECT_GE(bomb.explode_at, before + 10.0);
    EXPECT_LE(bomb.explode_at, wall_clock_seconds() + 10.0);
    const auto entity = server.entity_registry.get(bomb.entity_id);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->kind, "occupation_bomb_armed");
    EXPECT_GT(entity->fuse, 9.0);
    EXPECT_FALSE(player->pickup_id.has_value());

    // Nobody takes it back within the pickup delay, not even the dropper.
    tick();
    EXPECT_FALSE(mode().carriers.contains(0));
    // Ends the pickup delay. The player never left the bomb, so the next tick gives it back to
    // him, where the tick before did not.
    bomb.pickup_after = 0.0;
    // Kept to compare with the second drop: a restarted fuse would end later by the time that has
    // passed since the first one.
    const double fuse_end = bomb.explode_at;
    tick();
    ASSERT_TRUE(mode().carriers.contains(0));
    EXPECT_TRUE(drop(player, player->position()));
    EXPECT_DOUBLE_EQ(only_bomb().explode_at, fuse_end);
}

TEST_F(OccupationOnFlatGround, ABlastInsideTheTargetScoresThreeAndEndsTheRoundAtTheLimit) {
    // One blast in the target is worth three points, so this limit makes the first blast end the
    // round.
    server.config.mode_settings["oc"] = ConfigTable{{"score_limit", std::int64_t{3}}};
    start();
    const auto attacker = carrier(0, TEAM1);
    const auto centre = target_centre();
    attacker->set_position(centre[0], centre[1], G - 2.25);
    EXPECT_TRUE(drop(attacker, attacker->position()));
    attacker->set_position(10.5, 10.5, G - 2.25);  // out of the blast
    detonate_now(only_bomb());
    EXPECT_EQ(server.teams.at(TEAM1).score, 3);
    EXPECT_EQ(attacker->score, retail::OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE());
    EXPECT_TRUE(mode().bombs.empty());
    // The exploded bomb is not replaced on the spot: the map is empty and its successor waits in
    // the queue.
    EXPECT_EQ(mode()._pending_spawns.size(), 1u);
    EXPECT_TRUE(mode().ended);
    EXPECT_EQ(mode().winner, TEAM1);
}

TEST_F(OccupationOnFlatGround, ABombThatGoesOffElsewherePaysTheDefenderWhoTookItOut) {
    start();
    // A defender takes a bomb an attacker had lit: intercepted, so the disposal is 37's.
    const auto attacker = carrier(0, TEAM1);
    EXPECT_TRUE(drop(attacker, attacker->position()));
    // The attacker has to leave before the delay is cleared, or the tick could hand the bomb back
    // to him instead of to the defender.
    attacker->set_position(10.5, 10.5, G - 2.25);
    only_bomb().pickup_after = 0.0;
    const auto at = only_bomb().position;
    const auto defender = standing(1, TEAM2, at[0], at[1]);
    tick();
    ASSERT_TRUE(mode().carriers.contains(1));
    EXPECT_TRUE(only_bomb().intercepted);
    const auto away = outside_target();
    defender->set_position(away[0], away[1], G - 2.25);
    // Carried armed bombs go off in the carrier's hands.
    detonate_now(only_bomb());
    // Compares the defender's whole score, so any further payment for the same blast would fail
    // here too.
    EXPECT_EQ(defender->score, retail::OC_SCORE_FOR_DISPOSAL_INTERCEPT());
    EXPECT_FALSE(defender->pickup_id.has_value());
    EXPECT_TRUE(mode().carriers.empty());
    EXPECT_EQ(server.teams.at(TEAM1).score, 0);
    EXPECT_FALSE(mode().ended);
}

TEST_F(OccupationOnFlatGround, KillingAnEnemyCarrierScoresOneAndEndsTheRoundAtTheLimit) {
    server.config.mode_settings["oc"] = ConfigTable{{"score_limit", std::int64_t{1}}};
    start();
    const auto attacker = carrier(0, TEAM1);
    const auto at = attacker->position();
    const auto defender = standing(1, TEAM2, at[0] + 30.0, at[1]);
    // The death handler is called directly, so nothing else marks the victim as dead.
    attacker->alive = false;
    run_awaitable(io, mode().on_player_death(attacker, defender, retail::WEAPON_KILL));
    // The kill point reaches the limit of one inside the death handler, so the round is already
    // over when the bomb leaves the carrier.
    EXPECT_EQ(server.teams.at(TEAM2).score, 1);
    EXPECT_EQ(defender->score, retail::OC_SCORE_INTERCEPT());
    EXPECT_TRUE(mode().ended);
    EXPECT_EQ(mode().winner, TEAM2);
    // After the end the drop only releases the carry: nothing is armed.
    EXPECT_TRUE(mode().carriers.empty());
    EXPECT_FALSE(attacker->pickup_id.has_value());
    EXPECT_FALSE(only_bomb().armed);
}

TEST_F(OccupationOnFlatGround, ACarrierKilledMidRoundDropsAnArmedBomb) {
    start();
    const auto attacker = carrier(0, TEAM1);
    const auto at = attacker->position();
    const auto defender = standing(1, TEAM2, at[0] + 30.0, at[1]);
    attacker->alive = false;
    run_awaitable(io, mode().on_player_death(attacker, defender, retail::WEAPON_KILL));
    // The same kill under the default limit of 30 leaves the round running, and so the released
    // bomb is armed and lies on the ground again.
    EXPECT_EQ(server.teams.at(TEAM2).score, 1);
    EXPECT_TRUE(mode().carriers.empty());
    EXPECT_TRUE(only_bomb().armed);
    EXPECT_TRUE(only_bomb().entity_id.has_value());
    EXPECT_FALSE(mode().ended);
}

TEST_F(OccupationOnFlatGround, AForcedDropThePickupLayerRefusesStillTakesTheBombOffThePlayer) {
    start();
    const auto player = carrier(0, TEAM1);
    // Saved while x is still a number, because it serves as the requested position of the drop
    // below.
    const auto last = player->position();
    // A position the drop validation cannot accept: any drop of this player is refused.
    player->x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(drop(player, last));
    EXPECT_TRUE(mode().carriers.contains(0));  // voluntary: he keeps it

    // Leaving forces the drop. The mode must then clear the carry from the player and from its own
    // records, even though the normal drop is refused.
    run_awaitable(io, mode().on_player_leave(player));
    EXPECT_TRUE(mode().carriers.empty());
    EXPECT_FALSE(player->pickup_id.has_value());
    EXPECT_FALSE(player->pickup_burdensome);
    OccupationBomb& bomb = only_bomb();
    EXPECT_FALSE(bomb.carrier_id.has_value());
    EXPECT_TRUE(bomb.armed);
    ASSERT_TRUE(bomb.entity_id.has_value());
    // The leaver's own x is not a number, so the bomb's resting place cannot simply be his
    // position.
    EXPECT_TRUE(std::isfinite(bomb.position[0]));
    // A newcomer under the same id finds the bomb on the ground.
    server.players.remove(0);
    server.teams.at(TEAM1).remove_player(player.get());
    // Reuses id 0 on the other team. An entry left under that id would make the newcomer a carrier
    // without his having taken anything.
    const auto newcomer = standing(0, TEAM2, bomb.position[0], bomb.position[1]);
    bomb.pickup_after = 0.0;
    tick();
    EXPECT_TRUE(mode().carriers.contains(0));
    EXPECT_EQ(newcomer->pickup_id, retail::BOMB_PICKUP);
}

TEST_F(OccupationOnFlatGround, MissedPeriodsArePaidAtOnceAndTheClockStaysOnItsGrid) {
    start();
    const auto player = carrier(0, TEAM1);
    const auto away = outside_target();
    player->set_position(away[0], away[1], G - 2.25);
    const double now = wall_clock_seconds();
    // Pay falls due every 5 seconds. With the first due 12 seconds ago, the ones at -12, -7 and -2
    // are paid together and the next falls at +3. Counting anew from the moment of the tick would
    // give +5 and miss the tolerance below.
    mode()._next_personal_score_at = now - 12.0;
    tick();
    EXPECT_EQ(player->score, 3 * retail::OC_SCORE_CARRY_SCORE());
    EXPECT_NEAR(mode()._next_personal_score_at, now + 3.0, 0.5);
}

// The ground-bomb guard: an idle bomb on the ground that is buried is resurfaced onto the
// blocks at the first check once the grace (here none) has passed; a free bomb, an armed one
// (its fuse runs where it lies) and a carried one are left alone.
TEST_F(OccupationOnFlatGround, TheGuardResurfacesOnlyABuriedIdleBomb) {
    server.config.objective_entomb_seconds = 0.0;
    struct Case {
        const char* name;
        bool buried, armed, carried;
        bool raised;
    };
    const std::vector<Case> cases{
        {"idle and free: left alone", false, false, false, false},
        {"idle and buried: onto the blocks", true, false, false, true},
        {"armed and buried: left alone", true, true, false, false},
        {"carried: left alone", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        OccupationBomb& bomb = only_bomb();
        const auto at = bomb.position;
        // The bomb's z is the ground level, so one less is the cell resting on that ground.
        // Filling it buries the bomb.
        const int x = static_cast<int>(std::floor(at[0])), y = static_cast<int>(std::floor(at[1]));
        const int cell = static_cast<int>(std::lround(at[2])) - 1;  // the air on the ground
        if (c.buried) ASSERT_TRUE(world().set_block(x, y, cell, true, 0x808080));
        bomb.armed = c.armed;
        // No player has this id and the carriers map is left alone: the guard has to go by the
        // bomb's own field.
        if (c.carried) bomb.carrier_id = 99;
        // Just dropped: nobody may take it for a while yet, wherever it is moved to.
        const double pickup_after = monotonic_seconds() + 30.0;
        bomb.pickup_after = pickup_after;
        const std::optional<int> entity_before = bomb.entity_id;
        // Without a next check time the guard looks at once instead of waiting for its interval.
        mode()._guard_next_at.reset();
        mode()._guard_ground_bombs();
        // Lifting a bomb must not touch the pickup delay, or a bomb just dropped could be taken
        // early.
        EXPECT_EQ(bomb.pickup_after, pickup_after);
        // Whatever the guard did, the registry holds one bomb entity at most, the bomb's own,
        // and it lies where the bomb lies.
        std::vector<MapEntityPtr> entities;
        // Scans the whole registry, so an old entity left behind by a move would show up as a
        // second one.
        for (const MapEntityPtr& entity : server.entity_registry.all())
            if (entity->type == retail::BOMB_PICKUP) entities.push_back(entity);
        if (bomb.entity_id) {
            ASSERT_EQ(entities.size(), 1u);
            EXPECT_EQ(entities[0]->entity_id, *bomb.entity_id);
            EXPECT_NEAR(entities[0]->z, bomb.position[2], 1e-9);
            EXPECT_EQ(mode().entity_to_bomb.size(), 1u);
            EXPECT_EQ(mode().entity_to_bomb.at(*bomb.entity_id), bomb.serial);
        } else {
            EXPECT_TRUE(entities.empty());
        }
        if (c.raised) {
            // One block up is one less in z. The entity may get a new id when the bomb is raised,
            // so only its presence is checked; a bomb left alone must keep its id.
            EXPECT_NEAR(bomb.position[2], at[2] - 1.0, 1e-9);
            EXPECT_TRUE(bomb.entity_id.has_value()) << "the bomb lies on the blocks again";
        } else {
            EXPECT_EQ(bomb.position, at);
            EXPECT_EQ(bomb.entity_id, entity_before);
        }
        // The ground is shared between tests, so the added block has to go again before the next
        // case or test uses it.
        if (c.buried) world().set_block(x, y, cell, false);
        server.mode.reset();
        server.entity_registry.clear();
    }
}

TEST_F(OccupationOnFlatGround, OfTwoBombsInReachTheLowerSerialIsTakenAndEachTeamHearsIt) {
    server.config.mode_settings["oc"] = ConfigTable{{"max_active_bombs", std::int64_t{2}}};
    start();
    ASSERT_EQ(mode().bombs.size(), 2u);
    auto& first = mode().bombs.at(1);
    auto& second = mode().bombs.at(2);
    // The second lies right under the player, the first one block off.
    second.position = first.position;
    // Puts the lower serial farther away, so a choice by distance would take bomb 2 and fail the
    // test.
    first.position[0] += 1.0;
    const auto player = standing(0, TEAM2, second.position[0], second.position[1]);
    tick();
    ASSERT_TRUE(mode().carriers.contains(0));
    EXPECT_EQ(mode().carriers.at(0), 1);
    EXPECT_EQ(player->pickup_state, 1);
}

TEST_F(OccupationOnFlatGround, ADefendingBotDisposesOfItsBombTwentyBlocksOutOfTheFootprint) {
    start();
    const auto bot = carrier(0, TEAM2);
    bot->is_bot = true;
    const Bounds& b = mode().target_zone->bounds;
    // Picks the side of the target that has room for 20 blocks and stays on its middle line, so
    // the distance to the footprint is measured along x alone.
    const bool east = b[1] + 21 < 511;
    const double y = (b[2] + b[3]) / 2.0;
    // The limit itself counts as far enough. With an east edge of 410 the bot still carries at
    // 429.9 and lets go at 430.0. The order matters: the first step must leave him the bomb for
    // the second.
    for (const double off : {19.9, 20.0}) {
        bot->set_position(east ? b[1] + off : b[0] - off, y, G - 2.25);
        tick();
        EXPECT_EQ(mode().carriers.contains(0), off < 20.0) << off;
    }
    // Disposing is an ordinary drop in this respect: it lights the fuse.
    EXPECT_TRUE(only_bomb().armed);
}

TEST_F(OccupationOnFlatGround, TheCorridorPointsLieAlongTheLineBetweenTheBases) {
    start();
    const auto a = world().team_base_anchor(TEAM1);
    const auto b = world().team_base_anchor(TEAM2);
    // Shares of the way from Blue's base to Green's. With bases at x 100 and 400 the points are
    // sought around 205, 235 and 265, and each then settles on the dry surface found there.
    const std::array<double, 3> fractions{0.35, 0.45, 0.55};
    ASSERT_EQ(mode().bomb_spawn_points.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto expected = world().dry_surface_anchor(a[0] + (b[0] - a[0]) * fractions[i],
                                                         a[1] + (b[1] - a[1]) * fractions[i], 48);
        EXPECT_EQ(mode().bomb_spawn_points[i], expected) << i;
    }
}

// The kill events: the first that applies is paid; an armed bomb one's own team dropped is
// defended, never assaulted.
TEST_F(OccupationOnFlatGround, KillEventsFollowTheCarriersAndTheBombs) {
    OccupationMode& oc = start();
    const auto killer = standing(0, TEAM1, 100.5, 100.5);
    const auto victim = standing(1, TEAM2, 103.5, 100.5);
    const auto ally = standing(2, TEAM1, 400.5, 400.5);
    const auto friend_ = standing(3, TEAM2, 400.5, 100.5);
    struct Bomb {
        double dx;  // from the killer, along x; on the ground
        bool armed;
        int last_team;
        bool carried = false;
    };
    struct Case {
        const char* name;
        std::vector<Bomb> bombs;
        std::optional<double> ally_carrier_dx, friend_carrier_dx;  // from the killer
        bool victim_carries;
        std::int64_t killer_paid, victim_paid;
    };
    // The distances straddle the limits. A bomb at +18 is 18 blocks from the killer and 15 from
    // the victim; at -19 it is 19 and 22. At +21 it is only 18 from the victim but 21 from the
    // killer, and pays nothing: an assault goes by the killer's distance.
    const std::vector<Case> cases{
        {"a carrier's killer intercepts instead", {}, {}, {}, true, 0, 0},
        {"carrier defend", {}, 10.0, {}, false, 100, 0},
        {"a carrier too far to defend", {}, 15.0, {}, false, 0, 0},
        {"defend an own armed bomb near the victim", {{18.0, true, TEAM1}}, {}, {}, false, 50, 0},
        {"no assault near an own armed bomb", {{-19.0, true, TEAM1}}, {}, {}, false, 0, 0},
        {"assault near an unarmed bomb", {{-19.0, false, TEAM1}}, {}, {}, false, 100, 0},
        {"assault near the enemy's bomb", {{-19.0, true, TEAM2}}, {}, {}, false, 100, 0},
        {"the victim near it pays nothing", {{21.0, false, TEAM2}}, {}, {}, false, 0, 0},
        {"a carried bomb is no ground bomb", {{-5.0, false, TEAM2, true}}, {}, {}, false, 0, 0},
        {"distraction", {}, {}, 18.0, false, 0, 100},
        {"too far to distract", {}, {}, 24.0, false, 0, 0},
    };
    int serial = 100;
    for (const Case& c : cases) {
        // Awards add to the score, so each case starts from zero.
        for (const auto& p : {killer, victim, ally, friend_}) p->score = 0;
        oc.bombs.clear();
        oc.carriers.clear();
        // Sends both helpers back to their far corners, as an earlier case may have moved them
        // close.
        ally->set_position(400.5, 400.5, G - 2.25);
        friend_->set_position(400.5, 100.5, G - 2.25);
        // A carry is recorded twice, in the bomb and in the carriers map, and the two must agree.
        const auto carry = [&](const PlayerPtr& holder, int team) {
            OccupationBomb bomb;
            bomb.serial = ++serial;
            bomb.carrier_id = holder->id;
            bomb.last_carrier_team = team;
            oc.bombs[bomb.serial] = bomb;
            oc.carriers[holder->id] = bomb.serial;
        };
        for (const Bomb& b : c.bombs) {
            OccupationBomb bomb;
            bomb.serial = ++serial;
            bomb.position = {100.5 + b.dx, 100.5, static_cast<double>(G)};
            bomb.armed = b.armed;
            bomb.last_carrier_team = b.last_team;
            if (b.carried) {
                bomb.carrier_id = 99;
            } else {
                // Marks the bomb as lying on the ground. The id matches no registered entity;
                // having one at all is what sets it apart from the carried bomb.
                bomb.entity_id = 900 + serial;
            }
            oc.bombs[bomb.serial] = bomb;
        }
        if (c.victim_carries) carry(victim, TEAM2);
        if (c.ally_carrier_dx) {
            // Carrier offsets are added to the victim's x of 103.5, while bomb offsets start at
            // the killer's 100.5. An ally at 10 therefore stands at 113.5, 13 blocks from the
            // killer.
            ally->set_position(103.5 + *c.ally_carrier_dx, 100.5, G - 2.25);
            carry(ally, TEAM1);
        }
        if (c.friend_carrier_dx) {
            friend_->set_position(103.5 + *c.friend_carrier_dx, 100.5, G - 2.25);
            carry(friend_, TEAM2);
        }
        // Calls the award step alone, without the rest of the death handling. That is why killing
        // a carrier pays nothing here: the interception is paid elsewhere.
        oc._award_kill_events(victim, killer, retail::WEAPON_KILL);
        EXPECT_EQ(killer->score, c.killer_paid) << c.name;
        EXPECT_EQ(victim->score, c.victim_paid) << c.name;
    }
}

// The witnesses of a blast are the living players within 7 blocks of the bomb, without the
// thrower's side unless friendly fire is on; each one still standing afterwards is paid.
TEST_F(OccupationOnFlatGround, BlastWitnessesLeaveOutTheThrowersSideUnlessFriendlyFire) {
    // Along x the players stand 3, 5, 5, 8 and 2 blocks from the bomb at 100.5. The fourth is out
    // of range, and the fifth is close but dead.
    OccupationMode& oc = start();
    const auto thrower = standing(0, TEAM1, 103.5, 100.5);
    const auto mate = standing(1, TEAM1, 105.5, 100.5);
    const auto near = standing(2, TEAM2, 95.5, 100.5);
    const auto far = standing(3, TEAM2, 108.5, 100.5);
    const auto dead = standing(4, TEAM2, 102.5, 100.5);
    dead->alive = false;
    OccupationBomb bomb;
    bomb.position = {100.5, 100.5, static_cast<double>(G)};
    struct Case {
        const char* name;
        bool with_thrower, friendly_fire;
        std::vector<PlayerPtr> witnesses;
    };
    const std::vector<Case> cases{
        {"thrown, friendly fire off", true, false, {near}},
        {"thrown, friendly fire on", true, true, {thrower, mate, near}},
        {"never carried", false, false, {thrower, mate, near}},
    };
    for (const Case& c : cases) {
        server.config.friendly_fire = c.friendly_fire;
        // Without a thrower there is no side to leave out, so both teams count even with friendly
        // fire off. The comparison includes the order of the players.
        const auto witnesses = oc._blast_witnesses(bomb, c.with_thrower ? thrower : nullptr);
        EXPECT_EQ(witnesses, c.witnesses) << c.name;
    }
    // Survivors among the witnesses are paid 50; one the blast killed is not.
    server.config.friendly_fire = true;
    // The list is made before the deaths and paid after them, so the payment has to check again
    // who is alive.
    const auto witnesses = oc._blast_witnesses(bomb, thrower);
    mate->alive = false;
    for (const auto& p : {thrower, mate, near}) p->score = 0;
    oc._award_blast_survivors(witnesses);
    EXPECT_EQ(thrower->score, 50);
    EXPECT_EQ(mate->score, 0);
    EXPECT_EQ(near->score, 50);
    EXPECT_EQ(far->score, 0);
}

}  // namespace
}  // namespace kelvarn::test

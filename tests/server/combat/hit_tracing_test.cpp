/*
 * Checks how a shot or swing is turned into a hit, and a hit into damage, by calling the combat
 * system's internal steps directly on a server with a flat map. The tracing tests look at what a
 * ray meets first: terrain, player, corpse or entity. The hitscan and melee tests run the whole
 * path and read the result from the victim's health, the entity's behaviour or the shot tally. The
 * last tests take damage figures, the riot shield and its knockback one at a time. Distances are
 * in blocks and z grows downward, so a smaller z is higher up.
 */
#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/combat/shot_counters.h"
#include "server/data/blast.h"
#include "server/data/weapons.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"
#include "support/flat_ground.h"
#include "support/flat_server.h"

namespace kelvarn {
namespace {

using combat::Point;

using test::EYE_Z;

// A ray from a ring 12 blocks round (100.5, 100.5) aimed into the crowd's box; the draws come in
// the order the pinned results were recorded with.
template <class Uniform>
std::pair<Point, std::optional<Point>> ray_into_crowd(Uniform& uniform, double origin_top,
                                                      double aim_top) {
    // The range is slightly wider than a full turn, so origins fall all round the ring; a heading
    // of 0 starts at {100.5, 112.5}. Braced initialisers are evaluated left to right, which fixes
    // the draws as heading, origin height, then aim x, y and z. Reordering them changes every
    // later ray.
    const double heading = uniform(-3.2, 3.2);
    const Point origin{100.5 + 12 * std::sin(heading), 100.5 + 12 * std::cos(heading),
                       EYE_Z + uniform(-0.5, origin_top)};
    const Point aimed{100.5 + uniform(-3.5, 3.5), 100.5 + uniform(-3.5, 3.5),
                      EYE_Z + uniform(-0.5, aim_top)};
    // The direction is optional, so callers have to check it before they dereference it.
    return {origin,
            combat::_normalize(aimed[0] - origin[0], aimed[1] - origin[1], aimed[2] - origin[2])};
}
// DOWN is +z because heights decrease upward.
constexpr Point EAST{1, 0, 0}, NORTH{0, 1, 0}, DOWN{0, 0, 1};

// A real server on the flat map with a green attacker holding the rifle and a blue victim, both
// alive; a third, blue player stands by for team and corpse cases. Cells a test makes solid are
// made air again afterwards, since the flat world is shared.
class HitTracingTest : public test::FlatServerTest {
  protected:
    // The three stand far apart so that a test's rays meet just the bodies it moves into their
    // way. The victim faces +y, so a shot along NORTH strikes its back.
    HitTracingTest() {
        attacker = add_player(0, retail::TEAM2);
        victim = add_player(1, retail::TEAM1);
        ally = add_player(2, retail::TEAM1);
        attacker->spawn(50.5, 50.5, EYE_Z);
        victim->spawn(100.5, 100.5, EYE_Z);
        ally->spawn(200.5, 200.5, EYE_Z);
        victim->set_orientation_vector(0, 1, 0);
    }
    // Undoes just the cells recorded by solid(); a cell changed by any other route would stay
    // changed for later tests.
    ~HitTracingTest() override {
        for (const auto& cell : solid_)
            server.world_manager->set_block(cell[0], cell[1], cell[2], false);
    }

    void solid(int x, int y, int z) {
        // A failed assertion returns from this helper before the cell is recorded, but it does not
        // stop the test that called it.
        ASSERT_TRUE(server.world_manager->set_block(x, y, z, true, 0x808080));
        solid_.push_back({x, y, z});
    }

    // A destructible entity whose hit sphere (radius 0.75) is centred on `centre`.
    std::shared_ptr<DamageableEntityBehavior> place_entity(const Point& centre) {
        // The caller gets the same behaviour object the entity holds, so it can read the health
        // left after a hit.
        auto behavior = std::make_shared<DamageableEntityBehavior>(100.0);
        EntityPlacement placement;
        placement.behavior = behavior;
        // The hit sphere sits 0.5 below the entity, so the entity is placed 0.5 higher, which is a
        // smaller z.
        server.entity_registry.place(retail::ENTITY::DYNAMITE, centre[0], centre[1],
                                     centre[2] - 0.5, placement);
        return behavior;
    }

    // The ally dies where it stands and leaves a classic corpse there.
    std::shared_ptr<ClassicCorpseState> classic_corpse_at(const Point& position) {
        // The mode has to be installed before the ally dies, since it decides what kind of body
        // the death leaves. Callers check the returned pointer before using it.
        auto mode = std::make_unique<BaseMode>(server);
        mode->death_representation = CLASSIC_CORPSE_REPRESENTATION;
        server.mode = std::move(mode);
        ally->set_position(position[0], position[1], position[2]);
        ally->die();
        return server.corpse_lifecycle->get(ally->id);
    }

    CombatSystem& combat() { return get_combat_system(server); }

    // Must run before tally() is read: value() throws std::bad_optional_access when no tally has
    // been started.
    void begin_tally() { combat()._begin_shot_tally(*attacker); }
    const ShotTally& tally() { return combat()._shot_tally.value(); }

    static Point plus(const Point& a, const Point& b) {
        return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    }

    PlayerPtr attacker, victim, ally;
    std::vector<std::array<int, 3>> solid_;
};

// --- tracing --------------------------------------------------------------------------------

TEST_F(HitTracingTest, TerrainCapsTheRayAtTheCellCentre) {
    // The first solid cell on the ray has its centre 5.5 blocks from the origin (its face is at
    // 5.0); the victim's torso is entered 0.45 before its position along +x.
    solid(105, 100, 60);
    const Point origin{100.0, 100.5, 60.5};
    // Both entries lie past the cell's face at 5.0, so they show that the centre at 5.5 is the
    // limit. At 5.4 the torso is already inside the solid cell and is still hit; at 5.6 the block
    // wins.
    for (const double entry : {5.4, 5.6}) {
        // Turns the wanted entry distance into a position: for 5.4 the victim stands at x = 100.0
        // + 5.4 + 0.45 = 105.85.
        victim->set_position(origin[0] + entry + 0.45, 100.5, origin[2] - 1.08);
        const auto trace = combat()._trace_authoritative_hit(*attacker, origin, EAST, 10000.0);
        ASSERT_TRUE(trace) << entry;
        const PlayerTrace players = combat()._trace_player_hit(*attacker, origin, EAST, 10000.0);
        // The capping cell is reported whether or not a body was found in front of it.
        EXPECT_EQ(players.capping_cell, (combat::CellIndex{105, 100, 60})) << entry;
        if (entry < 5.5) {
            EXPECT_EQ(trace->kind, TraceKind::player);
            EXPECT_EQ(trace->player, victim.get());
            EXPECT_EQ(trace->part, retail::PART_TORSO);
            EXPECT_NEAR(trace->point[0], origin[0] + entry, 1e-9);
            EXPECT_EQ(players.target, victim.get());
        } else {
            EXPECT_EQ(trace->kind, TraceKind::block);
            EXPECT_EQ(trace->cell, (combat::CellIndex{105, 100, 60}));
            // A block hit reports the centre of the cell, not the point where the ray crosses its
            // face at x = 105.0.
            EXPECT_EQ(trace->point, (Point{105.5, 100.5, 60.5}));
            EXPECT_EQ(players.target, nullptr);
            EXPECT_FALSE(players.point);
        }
    }
}

TEST_F(HitTracingTest, EqualEntriesFavourPlayersThenCorpsesOverEntities) {
    // Origins inside both bodies: both are entered at exactly 0.
    const Point in_victim = plus(victim->position(), {0, 0, 0.8});
    place_entity(in_victim);
    auto trace = combat()._trace_authoritative_hit(*attacker, in_victim, NORTH, 100.0);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->kind, TraceKind::player);

    const Point corpse_spot{150.5, 150.5, 61.0};
    // 50 blocks away in x, so neither the victim nor the first entity is on this ray.
    const auto corpse = classic_corpse_at(corpse_spot);
    ASSERT_TRUE(corpse);
    place_entity(corpse_spot);
    trace = combat()._trace_authoritative_hit(*attacker, corpse_spot, NORTH, 100.0);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->kind, TraceKind::corpse);
    EXPECT_EQ(trace->corpse, corpse);
}

TEST_F(HitTracingTest, TheNearestKindWinsOtherwise) {
    // Along +y at torso height: an entity 3 blocks out, the victim 10 blocks out.
    const Point origin = plus(victim->position(), {0, -10.0, 0.8});
    place_entity(plus(origin, {0, 3.0, 0}));
    const auto trace = combat()._trace_authoritative_hit(*attacker, origin, NORTH, 100.0);
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->kind, TraceKind::entity);
    // The sphere is entered at its near side, 2.25 from the origin, well ahead of the victim.
    EXPECT_NEAR(trace->point[1], origin[1] + 3.0 - 0.75, 1e-9);
    // Body parts belong to players; an entity hit leaves the part empty.
    EXPECT_FALSE(trace->part);

    // Nothing at all: no hit (the ray leaves the map upward).
    EXPECT_FALSE(
        combat()._trace_authoritative_hit(*attacker, {10.5, 10.5, 30.0}, {0, 0, -1}, 100.0));
}

TEST_F(HitTracingTest, TeammatesDeadAndUnspawnedPlayersAreNotTargets) {
    // Along +y: the blue ally 3 blocks out, the blue victim 5 blocks out.
    const Point origin = plus(victim->position(), {0, -5.0, 0.8});
    // Ray origin, ally and victim now stand in one line at y = 95.5, 98.5 and 100.5, so taking the
    // ally out of play uncovers the victim behind it.
    ally->set_position(victim->x, victim->y - 2.0, victim->z);
    auto hit = combat()._find_first_player_hit(*attacker, origin, NORTH, 100.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, ally.get());

    // The blue ally, shooting from the same spot, passes through itself and its teammate
    // unless friendly fire is on.
    EXPECT_FALSE(combat()._find_first_player_hit(*ally, origin, NORTH, 100.0));
    // Friendly fire opens up the teammate but not the shooter: the ally's own body is nearer on
    // this ray, yet the victim is the one found.
    server.config.friendly_fire = true;
    hit = combat()._find_first_player_hit(*ally, origin, NORTH, 100.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, victim.get());
    server.config.friendly_fire = false;

    ally->die();
    hit = combat()._find_first_player_hit(*attacker, origin, NORTH, 100.0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, victim.get());
    // The victim is still alive here, so this shows that being spawned is a condition of its own.
    victim->spawned = false;
    EXPECT_FALSE(combat()._find_first_player_hit(*attacker, origin, NORTH, 100.0));
}

TEST_F(HitTracingTest, RaysThroughACrowdFindTheSameFirstBodies) {
    // 40 more players of both teams, some crouched, packed into 6 x 6 blocks so that most rays
    // pass several bodies; which body and part each ray finds first, and where, is pinned.
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    // A generator written out in full, so its sequence depends on nothing but the seed and the
    // number of draws. The unsigned product wraps modulo 2^64, which is well defined. The shift
    // keeps the top 53 bits, and dividing by 2^53 gives a fraction in [0, 1), so hi itself lies
    // outside the intended range.
    const auto uniform = [&state](double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<PlayerPtr> crowd;
    for (int i = 0; i < 40; ++i) {
        // Every third player, 14 of the 40, is on the attacker's team, so rays have to pass
        // through them to the enemies behind. The fixture's victim also stands in the middle of
        // this crowd and can be hit.
        auto player = add_player(10 + i, i % 3 == 0 ? retail::TEAM2 : retail::TEAM1);
        player->class_id = i % 18;
        player->spawn(100.5 + uniform(-3, 3), 100.5 + uniform(-3, 3), EYE_Z);
        const double yaw = uniform(-3.2, 3.2);
        player->set_orientation_vector(std::sin(yaw), std::cos(yaw), 0.0);
        crowd.push_back(player);
    }
    std::array<int, 6> parts{};  // misses, then PART_HEAD .. PART_RIGHT_LEG
    int ids = 0;
    double distances = 0.0;
    for (int i = 0; i < 4000; ++i) {
        const auto [origin, direction] = ray_into_crowd(uniform, 1.8, 2.2);
        ASSERT_TRUE(direction);
        // Every fourth ray takes one more draw for a cap of 8 to 16 blocks. The ring is 12 from
        // the middle of the crowd, so some of these rays end before or inside it. The extra draw
        // is part of the sequence: without it the rays that follow would differ.
        const double cap = i % 4 == 0 ? uniform(8, 16) : 100.0;
        const auto hit = combat()._find_first_player_hit(*attacker, origin, *direction, cap);
        if (!hit) {
            ++parts[0];
            continue;
        }
        // Part numbers start at 0 for the head, and slot 0 is kept for misses, hence the + 1. at()
        // throws if a part falls outside the table.
        ++parts.at(static_cast<std::size_t>(hit->part) + 1);
        ids += hit->target->id;
        distances += hit->distance;
    }
    // The six counts add up to 4000, one for each ray, so 3277 rays hit a body. The sums of ids
    // and distances below also catch a change of body or entry point that leaves the part counts
    // alone.
    EXPECT_EQ(parts, (std::array<int, 6>{723, 704, 1063, 543, 646, 321}));
    EXPECT_EQ(ids, 99179);
    EXPECT_NEAR(distances, 32817.807279549139, 1e-6);
}

TEST_F(HitTracingTest, RaysThroughEntitiesFindTheSameFirstEntities) {
    // 60 entities packed into 6 x 6 blocks: some dead, some without a behaviour, some sharing a
    // centre with the one before (an equal entry, which the earlier placed wins); which entity
    // each ray enters first, and where, is pinned.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto uniform = [&state](double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    // Declared outside the loop because every fifth entity reuses the centre left by the one
    // before it.
    Point centre{};
    for (int i = 0; i < 60; ++i) {
        // Entities 8 and 9 are such a pair: both are alive and have a behaviour, so a ray enters
        // them at equal distances and must report 8. No draws are made for the reused centre.
        if (i % 5 != 4)
            centre = {100.5 + uniform(-3, 3), 100.5 + uniform(-3, 3), EYE_Z + uniform(0, 2)};
        EntityPlacement placement;
        if (i % 4 != 3) placement.behavior = std::make_shared<DamageableEntityBehavior>(100.0);
        const MapEntityPtr entity = server.entity_registry.place(
            retail::ENTITY::DYNAMITE, centre[0], centre[1], centre[2] - 0.5, placement);
        ASSERT_TRUE(entity);
        // Marked dead after placing, so the entity stays in the registry and the search itself has
        // to pass over it.
        if (i % 7 == 6) entity->alive = false;
    }
    int misses = 0;
    int ids = 0;
    double distances = 0.0;
    for (int i = 0; i < 4000; ++i) {
        const auto [origin, direction] = ray_into_crowd(uniform, 2.5, 2.5);
        ASSERT_TRUE(direction);
        const double cap = i % 4 == 0 ? uniform(8, 16) : 100.0;
        // Takes no shooter, unlike the player search, so teams play no part in which entity is
        // found.
        const auto hit = combat()._find_first_entity_hit(origin, *direction, cap);
        if (!hit) {
            ++misses;
            continue;
        }
        ids += hit->entity->entity_id;
        distances += hit->distance;
    }
    // The other 3023 rays hit something, and the two sums pin which entities those were and how
    // far away they were entered.
    EXPECT_EQ(misses, 977);
    EXPECT_EQ(ids, 93463);
    EXPECT_NEAR(distances, 29439.149358370079, 1e-6);
}

// --- hitscan --------------------------------------------------------------------------------

TEST_F(HitTracingTest, ARayThroughHeadAndTorsoScoresTheTorso) {
    // The tally is started by hand because the test calls the resolving step directly and reads
    // the counts afterwards.
    begin_tally();
    // 5 blocks overhead, so the ray going down meets the head before the torso. The torso is
    // scored even though it is entered second.
    const Point above = plus(victim->position(), {0, 0, -5.0});
    EXPECT_TRUE(combat()._resolve_hitscan(*attacker, DOWN, above));
    EXPECT_EQ(victim->health, 100 - 70);  // the rifle's torso figure, not its head figure
    // One shot through two parts of the same body counts as one hit.
    EXPECT_EQ(tally().pellet_hits, 1);
    EXPECT_FALSE(tally().headshot);
}

TEST_F(HitTracingTest, MinerHeadTakesTheGunsHeadMultiplierButNotTheKnifes) {
    victim->class_id = retail::CLASS_MINER;
    const blast::Victim miner{retail::CLASS_MINER, false, 0};
    const double class_multiplier = blast::class_damage_multiplier(miner);
    const double head_multiplier = blast::class_headshot_multiplier(miner);
    // With a multiplier of 1.0 the gun and knife results below could not show whether it had been
    // applied.
    ASSERT_NE(head_multiplier, 1.0);
    // Level with the head: 0.1 above the player's position, and 3 blocks away from its back.
    const Point at_head = plus(victim->position(), {0, -3.0, -0.1});

    begin_tally();
    EXPECT_TRUE(combat()._resolve_hitscan(*attacker, NORTH, at_head));
    const auto& rifle = weapons::RIFLE_PROFILE();
    // Health is whole, so the expected loss is rounded first. In the default rounding mode
    // nearbyint sends halves to the even number, so 2.5 becomes 2 where lround alone would give 3;
    // lround then just converts to an integer.
    EXPECT_EQ(100 - victim->health,
              std::lround(std::nearbyint(rifle.damage_for_part(retail::PART_HEAD) *
                                         class_multiplier * head_multiplier)));
    EXPECT_TRUE(tally().headshot);

    victim->health = 100;
    attacker->set_tool(retail::KNIFE_TOOL);
    const auto& knife = attacker->get_weapon_profile();
    ASSERT_TRUE(knife.is_melee);
    // The head flag is set, yet the result is the base damage times the class multiplier, with no
    // head multiplier for a melee weapon.
    EXPECT_DOUBLE_EQ(combat()._calculate_damage(*attacker, knife, true, victim.get(), std::nullopt),
                     knife.base_damage * class_multiplier);
    // The swing starts at the candidate eye itself, so the reach check cannot be what decides this
    // case.
    const std::vector<Point> eyes{at_head};
    // Starts a new tally, so that the head flag checked below comes from the knife and not from
    // the rifle shot before it.
    begin_tally();
    EXPECT_TRUE(combat()._resolve_melee_hit(*attacker, at_head, NORTH, &eyes));
    EXPECT_EQ(100 - victim->health,
              std::lround(std::nearbyint(knife.base_damage * class_multiplier)));
    EXPECT_TRUE(tally().headshot) << "the tally keeps the part's head flag";
}

TEST_F(HitTracingTest, VetoedHitsCountAsHitsWithoutTakingHealth) {
    server.config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
    victim->spawned_at = monotonic_seconds();
    begin_tally();
    // The return value says that the shot struck something, not that it did harm. Callers that
    // need to know about damage have to look at the health or the tally, which counts no hit here.
    EXPECT_TRUE(
        combat()._resolve_hitscan(*attacker, NORTH, plus(victim->position(), {0, -3, 0.8})));
    EXPECT_EQ(victim->health, 100);
    EXPECT_EQ(tally().pellet_hits, 0);
}

TEST_F(HitTracingTest, EntityAndCorpseHitsGoToTheirOwners) {
    const Point origin{150.5, 140.5, 60.0};
    const auto behavior = place_entity(plus(origin, {0, 4.0, 0}));
    EXPECT_TRUE(combat()._resolve_hitscan(*attacker, NORTH, origin));
    // Entities lose the weapon's separate entity figure, 25 for the rifle, and not the 70 it does
    // to a torso.
    EXPECT_DOUBLE_EQ(behavior->health, 100.0 - weapons::RIFLE_PROFILE().entity_damage);
    EXPECT_DOUBLE_EQ(CombatSystem::_entity_damage(weapons::RIFLE_PROFILE()), 25.0);
    // A profile with no entity figure set falls back to its base damage.
    weapons::WeaponProfile plain;
    plain.base_damage = 12.0;
    EXPECT_DOUBLE_EQ(CombatSystem::_entity_damage(plain), 12.0);

    const auto corpse = classic_corpse_at({160.5, 160.5, 61.0});
    ASSERT_TRUE(corpse);
    // Fired from 6 blocks above the corpse, straight down. One rifle hit is enough to explode it.
    EXPECT_TRUE(combat()._resolve_hitscan(*attacker, DOWN, Point{160.5, 160.5, 55.0}));
    EXPECT_TRUE(corpse->exploded);
    // An exploded corpse is no longer hittable; the ray goes on to the ground, which takes
    // nothing with build damage off (the flat world is shared with later tests).
    server.config.build_damage = false;
    EXPECT_FALSE(combat()._resolve_hitscan(*attacker, DOWN, Point{160.5, 160.5, 55.0}));
}

// --- melee ----------------------------------------------------------------------------------

TEST_F(HitTracingTest, MeleeReachIsFourBlocksAndTerrainShortensIt) {
    attacker->set_tool(retail::SPADE_TOOL);
    const Point origin{100.5, 100.0, 60.5};
    // Puts the victim's torso `entry` blocks from the origin, at full health, and swings once; an
    // entry of 3.9 places it at y = 100.0 + 3.9 + 0.3 = 104.2. The health is restored each time so
    // that the checks after a swing see that swing alone.
    const auto swing_at = [&](double entry) {
        // The victim, back turned, has its torso entered 0.3 before its position.
        victim->set_position(origin[0], origin[1] + entry + 0.3, origin[2] - 0.8);
        victim->health = 100;
        const std::vector<Point> eyes{origin};
        return combat()._resolve_melee_hit(*attacker, origin, NORTH, &eyes);
    };
    EXPECT_TRUE(swing_at(3.9));
    EXPECT_LT(victim->health, 100);
    EXPECT_FALSE(swing_at(4.5));
    EXPECT_EQ(victim->health, 100);

    // The near face is 2.0 away, but as with bullets the centre is the limit: an entry of 3.0 is
    // blocked and one of 2.4 still lands.
    solid(100, 102, 60);  // its centre 2.5 from the origin
    EXPECT_FALSE(swing_at(3.0));
    EXPECT_EQ(victim->health, 100);
    EXPECT_TRUE(swing_at(2.4));
}

TEST_F(HitTracingTest, MeleeBeyondEveryCandidateEyeIsRejected) {
    attacker->set_tool(retail::SPADE_TOOL);
    const Point origin = plus(victim->position(), {0, -2.0, 0.8});
    // The torso is entered 1.7 from the origin, well within a swing, but that point is 11.7 from
    // this eye and the limit is 4.0 + 1.5 = 5.5.
    const std::vector<Point> far_eyes{plus(origin, {0, -10.0, 0})};
    EXPECT_FALSE(combat()._resolve_melee_hit(*attacker, origin, NORTH, &far_eyes));
    EXPECT_EQ(victim->health, 100);
    // at() throws if the counter was never created, so this also requires that the rejection was
    // recorded under this name.
    EXPECT_EQ(combat::anticheat_stats(*attacker).rejected.at("melee_out_of_reach"), 1);

    // 4.0 + 1.5 from an eye still reaches; without an eye list nothing is checked.
    const std::vector<Point> near_eyes{plus(origin, {0, -3.5, 0})};  // 5.2 from the hit
    // 5.2 is more than the plain reach of 4.0, so this hit passes because of the extra 1.5.
    EXPECT_TRUE(combat()._resolve_melee_hit(*attacker, origin, NORTH, &near_eyes));
    victim->health = 100;
    EXPECT_TRUE(combat()._resolve_melee_hit(*attacker, origin, NORTH, nullptr));
    // Still 1: neither accepted swing added a rejection.
    EXPECT_EQ(combat::anticheat_stats(*attacker).rejected.at("melee_out_of_reach"), 1);
}

// --- damage and the riot shield -------------------------------------------------------------

TEST_F(HitTracingTest, RiotShieldHalvesFrontalHitsOnly) {
    // 10 blocks from the victim on its -y side, so a victim facing {0, -1, 0} looks straight at
    // the shooter.
    attacker->set_position(100.5, 90.5, EYE_Z);
    struct Case {
        const char* name;
        int tool;
        bool display;
        Point facing;
        double damage;
    };
    // The shield must be in hand, shown and turned towards the shooter; each case from the third
    // on breaks one of these. At 45 degrees the hit is still halved, while at 90 degrees it is
    // taken in full. The reduction is all or nothing, 70 to 35, with no scaling by angle.
    const std::vector<Case> cases = {
        {"facing the shooter", retail::RIOTSHIELD_TOOL, true, {0, -1, 0}, 35.0},
        {"facing half towards", retail::RIOTSHIELD_TOOL, true, {1, -1, 0}, 35.0},
        {"from behind", retail::RIOTSHIELD_TOOL, true, {0, 1, 0}, 70.0},
        {"side on", retail::RIOTSHIELD_TOOL, true, {1, 0, 0}, 70.0},
        {"not shown", retail::RIOTSHIELD_TOOL, false, {0, -1, 0}, 70.0},
        {"another tool", retail::RIFLE_TOOL, true, {0, -1, 0}, 70.0},
    };
    for (const Case& c : cases) {
        victim->set_tool(c.tool);
        victim->input.can_display_weapon = c.display;
        victim->set_orientation_vector(c.facing[0], c.facing[1], c.facing[2]);
        // No impact point is passed here, as these cases are about the figure and not the effect.
        EXPECT_DOUBLE_EQ(
            combat()._apply_riot_shield_mitigation(*victim, *attacker, 70.0, std::nullopt, false),
            c.damage)
            << c.name;
    }

    // The shield's impact effect (its anchor entity) plays only for a hit it took something
    // from.
    victim->set_tool(retail::RIOTSHIELD_TOOL);
    victim->input.can_display_weapon = true;
    victim->set_orientation_vector(0, -1, 0);
    const Point impact = plus(victim->position(), {0, -0.5, 0});
    // The effect is seen through the size of the registry, so the count is taken before either
    // call.
    const std::size_t entities = server.entity_registry.size();
    EXPECT_DOUBLE_EQ(combat()._apply_riot_shield_mitigation(*victim, *attacker, 0.0, impact, false),
                     0.0);
    EXPECT_EQ(server.entity_registry.size(), entities) << "no effect for a hit of nothing";
    EXPECT_DOUBLE_EQ(
        combat()._apply_riot_shield_mitigation(*victim, *attacker, 70.0, impact, false), 35.0);
    EXPECT_EQ(server.entity_registry.size(), entities + 1) << "the effect of a real hit";

    // Through a real shot: the rifle's torso figure, halved.
    victim->set_tool(retail::RIOTSHIELD_TOOL);
    victim->input.can_display_weapon = true;
    victim->set_orientation_vector(0, -1, 0);
    EXPECT_TRUE(
        combat()._resolve_hitscan(*attacker, NORTH, plus(attacker->position(), {0, 0, 0.8})));
    // The earlier calls returned a reduced figure without touching the victim's health, so the
    // full 100 is still there for this shot.
    EXPECT_EQ(victim->health, 100 - 35);
}

TEST_F(HitTracingTest, ShieldBashPushesTheTargetHorizontally) {
    struct Case {
        const char* name;
        Point target;
        Point attacker_aim;
        Point push;
    };
    // The push has a fixed length of 0.5. In the first case the offset is {3, 4} with a length of
    // 5, giving 0.5 * {0.6, 0.8} = {0.3, 0.4}; the height difference of 1 does not count. When
    // both stand on one spot there is no offset to normalise, so the attacker's aim is used, and
    // an aim with no horizontal part gives no push.
    const std::vector<Case> cases = {
        {"away from the attacker", {103.5, 104.5, EYE_Z - 1}, {1, 0, 0}, {0.3, 0.4, 0}},
        {"same spot: along the attacker's aim", {100.5, 100.5, EYE_Z}, {0, 1, 0}, {0, 0.5, 0}},
        {"same spot, aim straight up: nothing", {100.5, 100.5, EYE_Z}, {0, 0, -1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        attacker->set_position(100.5, 100.5, EYE_Z);
        attacker->set_orientation_vector(c.attacker_aim[0], c.attacker_aim[1], c.attacker_aim[2]);
        victim->set_position(c.target[0], c.target[1], c.target[2]);
        // Horizontal speed is cleared so that pushes do not add up from case to case. The vertical
        // 0.25 is there to show that the knockback leaves it as it was.
        victim->set_velocity(0.0, 0.0, 0.25);
        combat()._apply_riot_shield_knockback(*attacker, *victim);
        EXPECT_NEAR(victim->vx, c.push[0], 1e-9) << c.name;
        EXPECT_NEAR(victim->vy, c.push[1], 1e-9) << c.name;
        EXPECT_NEAR(victim->vz, 0.25, 1e-9) << c.name;
    }
}

TEST_F(HitTracingTest, DamageIsThePartFigureTimesTheVictimsMultiplier) {
    const auto& rifle = weapons::RIFLE_PROFILE();
    struct Case {
        bool head;
        std::optional<int> part;
        double figure;
    };
    // With no part given, the head flag picks between the two larger figures; a given limb sets
    // its own. The null victim leaves out the class multiplier, so the bare figures show.
    for (const Case c : std::vector<Case>{{false, std::nullopt, 70.0},
                                          {true, std::nullopt, 150.0},
                                          {false, retail::PART_ARMS, 35.0},
                                          {false, retail::PART_RIGHT_LEG, 35.0}}) {
        EXPECT_DOUBLE_EQ(combat()._calculate_damage(*attacker, rifle, c.head, nullptr, c.part),
                         c.figure);
    }
    // Unrounded, and never below 0.
    victim->class_id = retail::CLASS_SCOUT;
    const double scout = blast::class_damage_multiplier(blast::Victim{retail::CLASS_SCOUT});
    // Compared without rounding, because whole numbers come in when the damage is taken from
    // health, not in this calculation.
    EXPECT_DOUBLE_EQ(
        combat()._calculate_damage(*attacker, rifle, false, victim.get(), std::nullopt),
        70.0 * scout);
    // A negative figure has to end at 0, or taking it from the victim's health would heal it.
    weapons::WeaponProfile negative;
    negative.base_damage = -5.0;
    EXPECT_DOUBLE_EQ(
        combat()._calculate_damage(*attacker, negative, false, victim.get(), std::nullopt), 0.0);
}

}  // namespace
}  // namespace kelvarn

/*
 * Exercises a bot's combat choices, from weapon range bands and aim height to sidesteps, cover,
 * hazard flight and footwork, against one small map that is built once and then shared read-only.
 * Time is passed in as a plain number, and what carries over between calls lives in an Engagement
 * or CombatFootwork object. A test therefore steps through a fight by calling with later times on
 * the same object, while a fresh object starts a new case. Choices that look random come from a
 * hash of identities, which is why expected values can be exact and runs repeat.
 */
#include "server/bots/controller/engagement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "server/bots/navigation/simple_voxel_world.h"
#include "shared/retail_enums.h"
#include "support/vxl_writer.h"

namespace kelvarn::bots {
namespace {

constexpr int GROUND = 200;               // support of the flat ground
constexpr double BODY_Z = GROUND - 2.25;  // a body standing on it
constexpr std::uint32_t COLOR = 0xFF405060u;

// Flat ground with a few features:
// - a tall wall x 110..112, y 90..110 (top 190: blocks sight and steps);
// - a low wall x 110, y 200..220 (top 198: hides a crouched eye and a torso, not a standing eye);
// - a step field at y 400..420: x 300..309 ground, x 310..319 one up, x >= 320 three up.
const nav::SimpleVoxelWorld& fixture_world() {
    // The static local builds the map on first use and keeps it for the whole run; the tests get a
    // const reference, so none can alter the ground under another. The unique_ptr lets the lambda
    // hand the world over without copying it.
    static const auto world = [] {
        test::VxlWriter writer(512, 240);
        writer.heightmap(
            [](int x, int y) {
                // A column's value is the z of its top, and smaller z is higher: 190 stands ten
                // above the ground at 200, and 198 two above it.
                if (x >= 110 && x <= 112 && y >= 90 && y <= 110) return 190;
                if (x == 110 && y >= 200 && y <= 220) return 198;
                // The outer step is 200 - 4 = 196, which is three above the neighbouring 199 and
                // four above the ground, so it cannot be walked up from the first step.
                if (y >= 400 && y <= 420 && x >= 310) return x >= 320 ? GROUND - 4 : GROUND - 1;
                return GROUND;
            },
            COLOR);
        writer.fill_column(511, 511, 239, COLOR);
        MapSnapshot snapshot;
        snapshot.map_epoch = 1;
        const auto bytes = writer.bytes();
        snapshot.raw_vxl = std::make_shared<const std::string>(bytes.begin(), bytes.end());
        auto out = std::make_unique<nav::SimpleVoxelWorld>();
        out->load(snapshot);
        return out;
    }();
    return *world;
}

// The eye sits at the body's own position, so sight lines in these tests run between body
// positions. At 197.75 it just clears the low wall's top at 198. Each body is on team 2 with life
// 1; a test that needs another life changes its copy.
PlayerSnapshot body(int id, double x, double y, double z = BODY_Z) {
    PlayerSnapshot p;
    p.player_id = id;
    p.generation = 1;
    p.life_id = 1;
    p.team = 2;
    p.alive = p.spawned = true;
    p.health = 100;
    p.position = {x, y, z};
    p.eye = {x, y, z};
    p.is_bot = true;
    return p;
}

BotProfile profile(double skill = 0.5) {
    BotProfile p;
    p.skill = skill;
    p.aggression = 0.5;
    p.caution = 0.5;
    p.creativity = 0.5;
    p.burst_discipline = 0.6;
    p.preferred_range = 20.0;
    return p;
}

double dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y;
}

TEST(EngagementEnvelope, TablesByCategoryClampedToTheWeaponsRange) {
    struct Case {
        int tool;
        EngagementEnvelope envelope;
        double kick;
    };
    // Tools without a band of their own share this one, with no kick. The last two rows show that
    // unknown ids such as -1 and 999 get it too instead of failing.
    const EngagementEnvelope fallback{10.0, 35.0, 70.0, false, {2, 5}, {0.4, 1.0}};
    const Case cases[] = {
        {retail::RIFLE_TOOL, {25.0, 70.0, 120.0, false, {2, 4}, {0.5, 1.1}}, 0.055},
        {retail::SMG_TOOL, {8.0, 30.0, 60.0, false, {4, 8}, {0.35, 0.8}}, 0.03},
        {retail::SHOTGUN_TOOL, {4.0, 14.0, 30.0, false, {1, 2}, {0.4, 0.9}}, 0.075},
        // Range 20, below the category's 30: the band shrinks to the weapon.
        {10, {4.0, 14.0, 19.0, false, {1, 2}, {0.4, 0.9}}, 0.075},
        {retail::MG_TOOL, {15.0, 50.0, 90.0, true, {6, 12}, {0.6, 1.2}}, 0.04},
        {retail::PISTOL_TOOL, {6.0, 25.0, 50.0, false, {2, 3}, {0.4, 0.9}}, 0.045},
        {retail::SNIPER_TOOL, {40.0, 120.0, 160.0, true, {1, 1}, {0.9, 1.8}}, 0.09},
        {retail::KNIFE_TOOL, fallback, 0.0},
        {retail::SPADE_TOOL, fallback, 0.0},
        {retail::GRENADE_TOOL, fallback, 0.0},
        {retail::BLOCK_TOOL, fallback, 0.0},
        {-1, fallback, 0.0},
        {999, fallback, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(envelope_for(c.tool), c.envelope) << c.tool;
        EXPECT_DOUBLE_EQ(recoil_kick_for(c.tool), c.kick) << c.tool;
    }
}

// The expected fractions over 65535 show a 16-bit hash scaled to 0..1. They are pinned because
// sidestep sides, hold times and hazard noticing derive from it, so a changed hash would change
// how bots behave.
TEST(EngagementTactics, MixIsTheFixedHash) {
    EXPECT_DOUBLE_EQ(mix(), 17879 / 65535.0);
    EXPECT_DOUBLE_EQ(mix(0), 25810 / 65535.0);
    EXPECT_DOUBLE_EQ(mix(1, 2, 3), 56360 / 65535.0);
    EXPECT_DOUBLE_EQ(mix(-1), mix(0xFFFFFFFFll)) << "negatives enter as 32-bit two's complement";
    EXPECT_DOUBLE_EQ(footwork_variation(0, 0, 1, 0.5), 14667 / 65535.0);
    EXPECT_DOUBLE_EQ(footwork_variation(5, 2, 3, 0.25), 1188 / 65535.0);
}

TEST(EngagementTactics, AimsAtTheTorsoOnlyWhileItIsInSight) {
    const auto& world = fixture_world();
    const PlayerSnapshot shooter = body(1, 100.5, 210.5);
    const PlayerSnapshot open = body(2, 100.5, 230.5);
    const PlayerSnapshot behind_low_wall = body(3, 120.5, 210.5);
    Engagement engagement;
    EXPECT_EQ(aim_offset(world, shooter, open, profile(0.5), engagement, 10.0), TORSO_OFFSET);
    EXPECT_EQ(aim_offset(world, shooter, behind_low_wall, profile(0.5), engagement, 10.0), 0.0)
        << "only the head shows over the low wall";
    EXPECT_EQ(aim_offset(world, shooter, open, profile(0.82), engagement, 10.0), 0.0)
        << "a skilled bot aims at the head";
    // Now is 10.0, so a limit of 10.5 is still running and forces the head although the torso is
    // in sight. fire_blocked sets this same limit when shots keep failing.
    engagement.head_aim_until = 10.5;
    EXPECT_EQ(aim_offset(world, shooter, open, profile(0.5), engagement, 10.0), 0.0);
}

TEST(EngagementTactics, FireWantedWithoutAcceptedShotsCountsAsBlocked) {
    struct Case {
        double cadence;
        double wait;  // seconds of wanting before the block
    };
    // Both rows fit a wait of 1.5 s or twice the cadence, whichever is longer: 0.3 doubles to 0.6,
    // so 1.5 holds, while 1.0 doubles to 2.0.
    for (const Case c : {Case{0.3, 1.5}, Case{1.0, 2.0}}) {
        Engagement engagement;
        PlayerSnapshot observer = body(1, 100.5, 300.5);
        EXPECT_FALSE(fire_blocked(engagement, observer, true, 10.0, c.cadence));
        EXPECT_FALSE(fire_blocked(engagement, observer, true, 10.0 + c.wait - 0.01, c.cadence));
        EXPECT_TRUE(fire_blocked(engagement, observer, true, 10.0 + c.wait, c.cadence))
            << c.cadence;
        // The block lasts 2.5 s from its start: with a wait of 1.5 it begins at 11.5 and ends at
        // 14.0. The head aim runs for the same time.
        EXPECT_DOUBLE_EQ(engagement.blocked_until, 12.5 + c.wait);
        EXPECT_DOUBLE_EQ(engagement.head_aim_until, 12.5 + c.wait);
        EXPECT_TRUE(fire_blocked(engagement, observer, false, 12.4 + c.wait, c.cadence))
            << "the block runs out on its own";
        EXPECT_FALSE(engagement.wanting_fire_since);
        EXPECT_FALSE(fire_blocked(engagement, observer, false, 12.5 + c.wait, c.cadence));
    }
    // Accepted shots keep restarting the wait; a reload clears it.
    Engagement engagement;
    PlayerSnapshot observer = body(1, 100.5, 300.5);
    observer.last_action_kind = "fire";
    observer.last_action_accepted = true;
    for (double now = 10.0; now < 16.0; now += 0.5) {
        observer.last_action_at = now - 0.2;
        EXPECT_FALSE(fire_blocked(engagement, observer, true, now, 0.3)) << now;
    }
    observer.last_action_accepted = false;
    // The wait restarts at the time of the call, not of the shot. The last loop pass ran at 15.5
    // with a shot at 15.3; counted from the shot, 16.9 would be 1.6 s later and already blocked.
    EXPECT_FALSE(fire_blocked(engagement, observer, true, 16.9, 0.3))
        << "1.4 s after the wait restarted";
    observer.reloading = true;
    EXPECT_FALSE(fire_blocked(engagement, observer, true, 20.0, 0.3));
    EXPECT_FALSE(engagement.wanting_fire_since);

    // A new enemy life clears the timers; the same one keeps them.
    engagement.blocked_until = 30.0;
    engagement.spot = Vector3{1, 2, 3};
    engagement.retarget({4, 1, 1});
    // The first retarget wiped the timer, so it is set again before the same identity is repeated.
    engagement.blocked_until = 30.0;
    engagement.retarget({4, 1, 1});
    EXPECT_EQ(engagement.blocked_until, 30.0);
    engagement.retarget({4, 1, 2});
    EXPECT_EQ(engagement.blocked_until, 0.0);
    EXPECT_TRUE(engagement.spot) << "the planted spot outlives a target change";
}

TEST(EngagementTactics, StridesNeedDryGroundWithinAStepPerProbe) {
    const auto& world = fixture_world();
    struct Case {
        Vector3 from;
        Vector3 heading;
        double reach;
        bool walkable;
    };
    // Reach decides what the probes touch: from 108.5, three cells end at 111.5 inside the wall at
    // 110..112, while one ends at 109.5 before it. From 318.5, two cells end at 320.5, where the
    // ground rises from 199 to 196. Bodies on the raised strip start one higher to match their
    // footing.
    const Case cases[] = {
        {{150.5, 150.5, BODY_Z}, {1, 0, 0}, 3.0, true},       // open ground
        {{108.5, 100.5, BODY_Z}, {1, 0, 0}, 3.0, false},      // into the tall wall
        {{108.5, 100.5, BODY_Z}, {1, 0, 0}, 1.0, true},       // stops short of it
        {{308.5, 410.5, BODY_Z}, {1, 0, 0}, 2.0, true},       // one step up
        {{318.5, 410.5, BODY_Z - 1}, {1, 0, 0}, 2.0, false},  // three up
        {{310.5, 410.5, BODY_Z - 1}, {-1, 0, 0}, 3.0, true},  // one down
        {{1.5, 1.5, BODY_Z}, {-1, 0, 0}, 3.0, false},         // off the map
    };
    for (const Case& c : cases) {
        PlayerSnapshot observer = body(1, c.from.x, c.from.y, c.from.z);
        EXPECT_EQ(walkable_heading(world, observer, c.heading, c.reach), c.walkable)
            << c.from.x << "," << c.from.y << " reach " << c.reach;
    }
}

TEST(EngagementTactics, SidestepsPickAWalkableSideDeterministically) {
    const auto& world = fixture_world();
    const BotProfile temper = profile();
    Engagement engagement;
    // Open ground, target to the north: the first candidate is a pure sidestep.
    const PlayerSnapshot observer = body(3, 150.5, 150.5);
    const PlayerSnapshot target = body(9, 150.5, 120.5);
    const auto heading = relocation_heading(world, observer, target, temper, engagement);
    ASSERT_TRUE(heading);
    // The hash picks the side tried first: below 0.5 it is +x, otherwise -x. Asking does not use
    // anything up, so the repeated call below gives the same heading.
    const double side = mix(3, 1, 0) < 0.5 ? 1.0 : -1.0;
    EXPECT_NEAR(heading->x, side, 1e-9);
    EXPECT_EQ(relocation_heading(world, observer, target, temper, engagement), heading);

    // Beside the tall wall only the side away from it is walkable.
    const PlayerSnapshot walled = body(3, 108.5, 100.5);
    const auto away = relocation_heading(world, walled, body(9, 108.5, 70.5), temper, engagement);
    ASSERT_TRUE(away);
    EXPECT_LT(away->x, 0.0);
    EXPECT_FALSE(relocation_heading(world, observer, observer, temper, engagement))
        << "no direction to a target on the same spot";
}

TEST(EngagementTactics, PlantedShooterHoldsItsSpotThenDisplaces) {
    const auto& world = fixture_world();
    BotProfile temper = profile();
    temper.caution = 0.0;
    PlayerSnapshot observer = body(4, 150.5, 150.5);
    const PlayerSnapshot target = body(9, 190.5, 150.5);

    // Unpressured: it holds for 4 to 8 seconds, then moves.
    Engagement calm;
    // The first call plants the bot: it stores the spot, draws the hold time and returns no
    // heading. The hold then counts from this 10.0.
    EXPECT_FALSE(stationary_relocation(world, observer, target, temper, calm, 10.0));
    ASSERT_TRUE(calm.spot);
    EXPECT_GE(calm.spot_hold, 4.0);
    EXPECT_LE(calm.spot_hold, 8.0);
    EXPECT_DOUBLE_EQ(calm.spot_hold, 4.0 + 4.0 * mix(4, 1, 0, 7));
    EXPECT_FALSE(
        stationary_relocation(world, observer, target, temper, calm, 9.99 + calm.spot_hold));
    const auto moved =
        stationary_relocation(world, observer, target, temper, calm, 10.0 + calm.spot_hold);
    ASSERT_TRUE(moved);
    EXPECT_EQ(calm.relocations, 1);
    EXPECT_FALSE(calm.spot);
    const double lasting = calm.relocate_until - (10.0 + calm.spot_hold);
    EXPECT_GE(lasting, 1.2);
    EXPECT_LE(lasting, 2.4);

    // Hit after the first half second on the spot: it displaces at once, for 0.9 to 1.8 s.
    Engagement hit;
    EXPECT_FALSE(stationary_relocation(world, observer, target, temper, hit, 20.0));
    observer.last_damage_at = 20.3;
    EXPECT_FALSE(stationary_relocation(world, observer, target, temper, hit, 20.4))
        << "a spot younger than half a second is not given up";
    // The spot is now 0.6 s old, and the hit at 20.3, which did not move the bot at 20.4, still
    // counts: damage taken while the spot is too young is acted on later, not lost.
    const auto displaced = stationary_relocation(world, observer, target, temper, hit, 20.6);
    ASSERT_TRUE(displaced);
    EXPECT_GE(hit.relocate_until - 20.6, 0.9);
    EXPECT_LE(hit.relocate_until - 20.6, 1.8);
    // 21.4 is 0.8 s into the move, below the shortest length of 0.9 s, so the move is still
    // running whatever the hash drew.
    EXPECT_EQ(stationary_relocation(world, observer, target, temper, hit, 21.4), displaced)
        << "the displacement heading is kept until it ends";
    EXPECT_NEAR(std::abs(dot(*displaced, {1, 0, 0})), 0.0, 0.4) << "roughly sideways";
}

TEST(EngagementTactics, CoverSearchDucksOrFindsAHiddenSpot) {
    const auto& world = fixture_world();
    // Behind the low wall a crouch hides the bot: no directions are probed.
    {
        Engagement engagement;
        const PlayerSnapshot observer = body(1, 109.5, 210.5);
        const Vector3 threat{130.5, 210.5, BODY_Z};
        EXPECT_EQ(find_cover(world, observer, threat, engagement, 10.0),
                  std::make_pair(std::optional<Vector3>{}, true));
        EXPECT_DOUBLE_EQ(engagement.cover_until, 13.0);
        EXPECT_EQ(find_cover(world, observer, threat, engagement, 12.9).second, true);
        // The search at 10.0 set this to 11.0. The call at 12.9 lies past it, so an unchanged
        // value proves that the standing duck answered without searching.
        EXPECT_EQ(engagement.next_cover_search_at, 11.0) << "no search while the duck stands";
    }
    // North of the tall wall's end a short move south hides it.
    {
        Engagement engagement;
        const PlayerSnapshot observer = body(1, 108.5, 86.5);
        const Vector3 threat{140.5, 100.5, BODY_Z};
        // Sight must be open at the start, or the hidden spot would prove nothing. The line gains
        // 14 in y over 32 in x, so at the wall's far face, x 113, it is near y 88.5, just north of
        // the wall's end at 90.
        ASSERT_TRUE(world.has_line_of_sight(observer.eye, threat));
        const auto [cover, duck] = find_cover(world, observer, threat, engagement, 10.0);
        ASSERT_TRUE(cover);
        EXPECT_FALSE(duck);
        EXPECT_FALSE(world.has_line_of_sight(*cover, threat));
        EXPECT_LE(std::hypot(cover->x - observer.position.x, cover->y - observer.position.y), 7.5);
        EXPECT_EQ(find_cover(world, observer, threat, engagement, 13.9).first, cover)
            << "kept for four seconds";
    }
    // In the open nothing hides it, and the next search waits a second.
    {
        Engagement engagement;
        const PlayerSnapshot observer = body(1, 150.5, 300.5);
        const Vector3 threat{170.5, 300.5, BODY_Z};
        EXPECT_EQ(find_cover(world, observer, threat, engagement, 10.0).first, std::nullopt);
        EXPECT_DOUBLE_EQ(engagement.next_cover_search_at, 11.0);
        EXPECT_EQ(find_cover(world, observer, threat, engagement, 10.5),
                  std::make_pair(std::optional<Vector3>{}, false));
    }
}

TEST(EngagementTactics, EvadesOnlySlowNoticedExplosives) {
    const auto& world = fixture_world();
    const PlayerSnapshot observer = body(1, 150.5, 150.5);
    // The charge lies two cells to the +x side, within its blast radius of 4. Team 2 is the
    // observer's own, so the rows vary the team and the remaining fuse.
    const auto charge = [](int team, double detonate_at) {
        EntitySnapshot e;
        e.entity_id = 40;
        e.kind = "dynamite";
        e.team = team;
        e.position = {152.5, 150.5, BODY_Z};
        e.hazardous = true;
        e.blast_radius = 4.0;
        e.detonate_at = detonate_at;
        return e;
    };
    // The projectile flies along y past the bot, not at it, so nearness and speed decide. Its id
    // of -1 must still be stored as the evaded entity.
    const auto projectile = [](double speed, Vector3 at = {152.5, 150.5, BODY_Z}) {
        EntitySnapshot e;
        e.entity_id = -1;
        e.kind = "projectile";
        e.position = at;
        e.velocity = {0, speed, 0};
        e.hazardous = true;
        e.blast_radius = 4.0;
        return e;
    };
    struct Case {
        const char* name;
        EntitySnapshot entity;
        bool evaded;
    };
    const Case cases[] = {
        {"own charge, 2 s left", charge(2, 12.0), true},
        {"own charge, 4.5 s left", charge(2, 14.5), false},
        {"own charge, fuse passed", charge(2, 9.0), false},
        {"enemy charge", charge(3, 12.0), false},
        {"slow projectile", projectile(10.0), true},
        {"fast projectile", projectile(60.0), false},
        {"far projectile", projectile(10.0, {170.5, 150.5, BODY_Z}), false},
    };
    for (const Case& c : cases) {
        PerceptionFrame frame;
        frame.entities = {c.entity};
        Engagement engagement;
        // The rows reuse the ids 40 and -1, and each id is noticed in at least one row at skill
        // 0.94, so the refusals come from the hazard's own data, not from inattention.
        const auto heading = hazard_escape(world, frame, observer, profile(0.94), engagement, 10.0);
        EXPECT_EQ(heading.has_value(), c.evaded) << c.name;
        if (!heading) continue;
        EXPECT_LT(heading->x, 0.0) << c.name << ": away from the danger";
        EXPECT_EQ(engagement.evade_entity, c.entity.entity_id);
        EXPECT_DOUBLE_EQ(engagement.evade_until, 10.6);
        // The entity is gone from this frame, yet the bot keeps running: the stored heading and
        // time limit carry the flight, not the sight of the danger.
        PerceptionFrame empty;
        EXPECT_EQ(hazard_escape(world, empty, observer, profile(0.94), engagement, 10.5), heading)
            << "the flight lasts its 0.6 s";
        EXPECT_FALSE(hazard_escape(world, empty, observer, profile(0.94), engagement, 10.6));
    }
    // An unskilled bot notices a hazard only when its hash falls under 0.3.
    int noticed = 0;
    // Each id gets a fresh engagement so that one evasion cannot carry into the next. The verdict
    // hangs on the observer and the entity id, so asking again about the same hazard gives the
    // same answer.
    for (int id = 0; id < 40; ++id) {
        PerceptionFrame frame;
        EntitySnapshot e = charge(2, 12.0);
        e.entity_id = id;
        frame.entities = {e};
        Engagement engagement;
        const bool seen =
            hazard_escape(world, frame, observer, profile(0.0), engagement, 10.0).has_value();
        EXPECT_EQ(seen, mix(1, 1, id) <= 0.3) << id;
        noticed += seen;
    }
    EXPECT_GT(noticed, 0);
    EXPECT_LT(noticed, 40);
}

TEST(CombatFootwork, RangeVerdictHasHysteresis) {
    // Shotgun band 4..14: retreat below 2.6 and until 3.8; approach above 14 and down to 12.32.
    struct Step {
        double distance;
        const char* mode;
    };
    // Order matters, because a verdict depends on the one before: 3.7 stays retreat after 2.5,
    // although 2.7 on the way down from 8.0 was still hold. Likewise 12.4 is approach only because
    // 14.1 came first. The limits are shares of the band: 0.65 x 4 = 2.6, 0.95 x 4 = 3.8 and 0.88
    // x 14 = 12.32.
    const Step steps[] = {{8.0, "hold"},  {2.7, "hold"},   {2.5, "retreat"},   {3.7, "retreat"},
                          {3.8, "hold"},  {14.0, "hold"},  {14.1, "approach"}, {12.4, "approach"},
                          {12.2, "hold"}, {1.0, "retreat"}};
    CombatFootwork footwork;
    for (const Step& step : steps)
        EXPECT_EQ(footwork.spacing(step.distance, 4.0, 14.0), step.mode) << step.distance;
}

TEST(CombatFootwork, StridesSettleAndAreTheSameForTheSameIdentities) {
    const BotProfile temper = profile();
    const PlayerSnapshot target = body(9, 150.5, 120.5);
    const auto run = [&](CombatFootwork& footwork) {
        std::vector<Vector3> headings;
        PlayerSnapshot observer = body(4, 150.5, 150.5);
        for (double now = 10.0; now < 16.0; now += 0.1) {
            const Vector3 heading = footwork.direction(observer, target, temper, now);
            headings.push_back(heading);
            // Moving the body feeds each heading into the next distance, so a difference in one
            // heading would spread through the rest of the run.
            observer.position.x += heading.x * 0.4;  // the body follows the heading
            observer.position.y += heading.y * 0.4;
        }
        return headings;
    };
    CombatFootwork first, second;
    const auto a = run(first);
    EXPECT_EQ(a, run(second));
    EXPECT_GE(first.sequence, 2) << "strides follow settles";
    bool settled = false;
    for (const Vector3& h : a) settled |= h == Vector3{};
    EXPECT_TRUE(settled);
    EXPECT_NEAR(std::hypot(a.front().x, a.front().y), 1.0, 1e-9);
    // Even observer id: the first stride goes to the +1 side (for a target north, that is +x);
    // at 30 blocks against a preferred 20 it also closes in a little.
    EXPECT_GT(a.front().x, 0.9);
    EXPECT_LT(a.front().y, 0.0);
}

TEST(CombatFootwork, ReloadAndStallsBreakTheStride) {
    const BotProfile temper = profile();
    const PlayerSnapshot target = body(9, 150.5, 120.5);
    PlayerSnapshot observer = body(4, 150.5, 150.5);
    CombatFootwork footwork;
    const Vector3 toward{0, -1, 0};
    footwork.direction(observer, target, temper, 10.0);
    EXPECT_EQ(footwork.sequence, 1);
    observer.reloading = true;
    const Vector3 backing = footwork.direction(observer, target, temper, 10.1);
    EXPECT_EQ(footwork.sequence, 2) << "a reload starts a new stride";
    EXPECT_LT(dot(backing, toward), 0.0) << "that backs away";

    observer.reloading = false;
    const double side = footwork.side;
    // A nonzero last argument reports a stall and swaps the stride for a pure sidestep: nothing
    // toward the target, full length to the current side.
    const Vector3 sidestep = footwork.direction(observer, target, temper, 10.2, 1);
    EXPECT_EQ(footwork.phase, "recovery");
    EXPECT_NEAR(dot(sidestep, toward), 0.0, 1e-9);
    EXPECT_NEAR(sidestep.x, side, 1e-9);
    footwork.direction(observer, target, temper, 10.3, 0);
    EXPECT_EQ(footwork.phase, "stride");
    EXPECT_EQ(footwork.sequence, 3);

    // A new target resets the footwork; an odd observer starts on the -1 side.
    PlayerSnapshot odd = body(5, 150.5, 150.5);
    PlayerSnapshot other = target;
    // A second life makes the same player a new target, so the count falls from 3 back to 1.
    other.life_id = 2;
    footwork.direction(odd, other, temper, 11.0);
    EXPECT_EQ(footwork.sequence, 1);
    EXPECT_EQ(footwork.side, -1.0);
    EXPECT_EQ(footwork.direction(odd, odd, temper, 11.1), Vector3{}) << "no offset, no move";
}

}  // namespace
}  // namespace kelvarn::bots

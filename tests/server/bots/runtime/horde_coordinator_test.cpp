// The horde coordinator on small fixtures: flat ground at level 200, pillars and a three-legged
// platform on it, survivors standing on top and the infected on the ground. Siege analyses come
// from the real collapse analysis; time is stepped by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "server/bots/runtime/collapse_analysis.h"
#include "server/bots/runtime/horde_coordinator.h"
#include "solid_world.h"

namespace kelvarn::bots {
namespace {

using Cell = VoxelCoordinate;

// Levels count downward, so a pillar up to level 190 stands ten cells above the terrain, and
// GROUND - 1 is the first cell on top of it.
constexpr int GROUND = SOLID_WORLD_GROUND;
// This is level 200 less the support offset of 2.25, the same z that on(x, y, GROUND) gives, so
// goals can be compared exactly.
constexpr double FLOOR_Z = 197.75;  // a body standing on the terrain
// A column's centre is at most half the diagonal of a unit square, about 0.71, from a point inside
// that column.
constexpr double SNAP = 0.75;       // a snapped point lies within this of its ring point

using World = SolidWorld;

// Puts the body over the middle of the column with the given level as the cell under its feet;
// level 190 gives z = 187.75.
Vector3 on(int x, int y, int level) {
    return {x + 0.5, y + 0.5, level - PLAYER_SUPPORT_OFFSET};
}

// The flags go in by position: takes orders, can dig, can build. Several tests turn digging off
// because a tunnel or climb order would otherwise hide the behaviour they check.
HordeMember bot(int id, Vector3 position, bool dig = true, bool build = false) {
    return {id, position, true, dig, build};
}

// A human adds to the load on a survivor but receives no order; the false in third place marks
// that.
HordeMember human(int id, Vector3 position) {
    return {id, position, false, true, false};
}

// Leaves height out, since ring goals lie on the terrain while the survivor may stand ten levels
// above them.
double planar(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The siege service's analysis, made with the real collapse analysis.
SiegeInfo analyse(const World& world, const Vector3& survivor,
                  const std::vector<HordeMember>& zombies) {
    const SolidProbe solid = world.probe();
    std::vector<Vector3> hunters;
    for (const auto& z : zombies) hunters.push_back(z.position);
    SiegeInfo info;
    info.isolated = isolation(solid, survivor, hunters).isolated;
    // Has to be set before the plan, which prices its cells from this level. A reachable survivor
    // gets the level under its own feet instead of the horde's.
    info.floor_z =
        info.isolated ? horde_floor(solid, survivor, hunters) : support_level(survivor.z);
    if (info.isolated)
        info.plan = plan_collapse(solid, support_cells(solid, survivor), info.floor_z);
    return info;
}

// Reduces the orders to their roles, so that one map comparison covers the whole group and also
// fails on an unexpected or absent id.
std::map<int, std::string> roles(const std::map<int, HordeOrder>& orders) {
    std::map<int, std::string> out;
    for (const auto& [id, order] : orders) out[id] = order.role;
    return out;
}

TEST(HordeCoordinator, RoleCodesAndNamesAreOneTable) {
    const std::vector<std::string_view> expected = {"hunt",  "flank",    "dig_root",
                                                    "climb", "surround", "tunnel"};
    ASSERT_EQ(ROLE_NAMES.size(), expected.size());
    // A code is also the index of its entry in the table, so moving an entry without changing its
    // code fails here.
    for (int code = 0; code < static_cast<int>(expected.size()); ++code) {
        EXPECT_EQ(role_name(code), expected[code]);
        EXPECT_EQ(role_code(expected[code]), code);
        EXPECT_EQ(ROLE_CODES[code].role, expected[code]);
        EXPECT_EQ(ROLE_CODES[code].code, code);
    }
    // An unknown name gives -1, and codes just outside 0 to 5 give an empty name, so a caller can
    // tell them from a real role.
    EXPECT_EQ(role_code("chase"), -1);
    EXPECT_EQ(role_name(-1), "");
    EXPECT_EQ(role_name(6), "");
    HordeOrder order;
    order.role = "surround";
    EXPECT_EQ(order.role_code(), 4);
}

// A bot pays its distance plus a charge for the claims a survivor already has. Bots claim nearest
// first and by lower id at equal distance, whatever order they are passed in; the first case lists
// them as 14, 12, 11, 13 to show it.
TEST(HordeCoordinator, AssignmentSpreadsByLoadAndBreaksTiesByLowerId) {
    const std::vector<SurvivorTarget> near_and_near = {{1, on(100, 100, GROUND)},
                                                       {2, on(120, 100, GROUND)}};
    const std::vector<SurvivorTarget> near_and_far = {{1, on(100, 100, GROUND)},
                                                      {2, on(200, 100, GROUND)}};
    struct Case {
        const char* name;
        std::vector<SurvivorTarget> survivors;
        std::vector<HordeMember> zombies;
        std::map<int, int> expected;
    };
    // In the first case survivor 1 is 8 blocks away and survivor 2 is 12. Bots 11 and 12 take 1,
    // their two claims outweigh the lead of 4 blocks and send 13 to 2, and that claim tips 14 back
    // to 1. In the second case the cap is three, so the fourth bot walks 99 blocks rather than pay
    // 1000 for a survivor one block away.
    const std::vector<Case> cases = {
        {"load raises the cost; equal distances claim in id order",
         near_and_near,
         {bot(14, on(108, 100, GROUND)), bot(12, on(108, 100, GROUND)),
          bot(11, on(108, 100, GROUND)), bot(13, on(108, 100, GROUND))},
         {{11, 1}, {12, 1}, {13, 2}, {14, 1}}},
        {"a survivor at the cap costs 1000 more",
         near_and_far,
         {bot(1, on(101, 100, GROUND)), bot(2, on(101, 100, GROUND)), bot(3, on(101, 100, GROUND)),
          bot(4, on(101, 100, GROUND))},
         {{1, 1}, {2, 1}, {3, 1}, {4, 2}}},
        {"equal costs go to the lower survivor id",
         {{5, on(100, 100, GROUND)}, {3, on(120, 100, GROUND)}},
         {bot(7, on(110, 100, GROUND))},
         {{7, 3}}},
        {"without pressure the nearer survivor",
         near_and_near,
         {bot(11, on(109, 100, GROUND))},
         {{11, 1}}},
        {"a human presses on his nearest survivor and gets no entry",
         near_and_near,
         {human(30, on(100, 100, GROUND)), bot(11, on(109, 100, GROUND))},
         {{11, 2}}},
        {"only humans", near_and_near, {human(30, on(100, 100, GROUND))}, {}},
        {"no survivors", {}, {bot(11, on(109, 100, GROUND))}, {}},
    };
    for (const auto& c : cases) {
        // A new coordinator for each case, because it remembers the last targets and would favour
        // them in the next one.
        HordeCoordinator coordinator;
        EXPECT_EQ(coordinator.assign_targets(c.zombies, c.survivors), c.expected) << c.name;
    }
}

// One coordinator runs through the passes in order, so each expected target depends on the one
// before it. A kept target survives while its distance is within 1.3 times the best alternative
// plus 8, and while it is not full.
TEST(HordeCoordinator, HysteresisKeepsATargetUntilItIsFarWorseOrFull) {
    const std::vector<SurvivorTarget> survivors = {{1, on(100, 100, GROUND)},
                                                   {2, on(120, 100, GROUND)}};
    // The gap of 1000 blocks is of the same size as the charge for a full survivor, so the last
    // pass can tell the cap from the distance margin.
    const std::vector<SurvivorTarget> far_apart = {{1, on(0, 100, GROUND)},
                                                   {2, on(1000, 100, GROUND)}};
    struct Pass {
        const char* name;
        std::vector<SurvivorTarget> survivors;
        std::vector<HordeMember> zombies;
        int expected;  // bot 11's target, -1 for none
    };
    // At x = 114 survivor 1 is 14 away and 2 is 6 away: 1.3 x 6 + 8 = 15.8, so 1 is kept. At x =
    // 118 it is 18 against 1.3 x 2 + 8 = 10.6, so the bot switches. In the last pass the full
    // target would cost about 1001 against a margin of about 1307, yet it is given up, because a
    // full target is not kept on cost alone.
    const std::vector<Pass> passes = {
        {"first pass: the nearer", survivors, {bot(11, on(109, 100, GROUND))}, 1},
        {"now 2 is nearer, 1 within 1.3 x + 8: kept",
         survivors,
         {bot(11, on(114, 100, GROUND))},
         1},
        {"1 far worse: switch", survivors, {bot(11, on(118, 100, GROUND))}, 2},
        {"the new target is kept the same way", survivors, {bot(11, on(109, 100, GROUND))}, 2},
        {"the kept target is at the cap: the best by cost",
         survivors,
         {bot(11, on(111, 100, GROUND)), bot(12, on(119, 100, GROUND)),
          bot(13, on(119, 100, GROUND)), bot(14, on(119, 100, GROUND))},
         1},
        {"no survivors", {}, {bot(11, on(111, 100, GROUND))}, -1},
        {"the previous target was forgotten", survivors, {bot(11, on(111, 100, GROUND))}, 2},
        {"far apart: the nearer", far_apart, {bot(11, on(999, 100, GROUND))}, 2},
        {"a full target is left even when its cost is within the margin",
         far_apart,
         {bot(11, on(999, 100, GROUND)), bot(12, on(1000, 100, GROUND)),
          bot(13, on(1000, 100, GROUND)), bot(14, on(1000, 100, GROUND))},
         1},
    };
    // Shared by the passes on purpose. The pass without survivors clears the memory: in the one
    // after it, survivor 1 at 11 blocks would still be within 1.3 x 9 + 8 = 19.7 and be kept if it
    // were remembered.
    HordeCoordinator coordinator;
    for (const auto& pass : passes) {
        const auto result = coordinator.assign_targets(pass.zombies, pass.survivors);
        const auto found = result.find(11);
        EXPECT_EQ(found == result.end() ? -1 : found->second, pass.expected) << pass.name;
    }
}

TEST(HordeCoordinator, PursuitHuntsWithTheNearestAndFlanksWithTheMiddleDistances) {
    World world;
    const SolidProbe solid = world.probe();
    const Vector3 survivor = on(200, 200, GROUND);
    const std::vector<SurvivorTarget> survivors = {{1, survivor}};
    // Places the bots at the given distances, 0.7 radians apart so they do not line up. The
    // distances ascend, so id - 101 is also a bot's rank by distance, which the checks below rely
    // on.
    auto members_at = [&](const std::vector<double>& distances) {
        std::vector<HordeMember> zombies;
        for (std::size_t i = 0; i < distances.size(); ++i) {
            const double angle = 0.7 * static_cast<double>(i);
            zombies.push_back(bot(101 + static_cast<int>(i),
                                  {survivor.x + distances[i] * std::cos(angle),
                                   survivor.y + distances[i] * std::sin(angle), FLOOR_Z}));
        }
        return zombies;
    };
    // Distances by rank; the two nearest always hunt, 12 < d <= 48 flank. The flank ring has
    // max(3, n - 2) slots.
    const std::vector<std::vector<double>> groups = {{2, 3, 5, 10, 13, 20, 30, 47, 49, 60},
                                                     {2, 3, 13, 20}};
    for (const auto& distances : groups) {
        const auto zombies = members_at(distances);
        // Ten bots give eight slots. Four bots would give two, so the minimum of three applies.
        const double slots = std::max(3.0, static_cast<double>(distances.size()) - 2.0);
        for (const SolidProbe* probe : {&solid, static_cast<const SolidProbe*>(nullptr)}) {
            HordeCoordinator coordinator;
            const auto orders = coordinator.plan(zombies, survivors, {}, 0.0, probe);
            ASSERT_EQ(orders.size(), distances.size());
            for (std::size_t r = 0; r < distances.size(); ++r) {
                const HordeOrder& order = orders.at(101 + static_cast<int>(r));
                EXPECT_EQ(order.target_id, 1);
                EXPECT_EQ(order.stuck_level, 0);
                // Both conditions matter: the bots at 5 and 10 blocks are past the first two ranks
                // but too close to flank, and those at 49 and 60 are too far away.
                const bool flank = r >= 2 && distances[r] > 12.0 && distances[r] <= 48.0;
                if (!flank) {
                    EXPECT_EQ(order.role, "hunt") << "rank " << r;
                    EXPECT_EQ(order.goal, survivor);
                    continue;
                }
                EXPECT_EQ(order.role, "flank") << "rank " << r;
                // Slots are numbered from the third-nearest bot. In the group of four, rank 2
                // takes slot 0 at angle 0.6, which gives the ring point (205.45, 203.89) and, once
                // snapped, the column centre (205.5, 203.5).
                const double angle =
                    0.6 + 2.0 * std::numbers::pi * static_cast<double>(r - 2) / slots;
                const Vector3 ring{survivor.x + 6.0 * std::cos(angle),
                                   survivor.y + 6.0 * std::sin(angle), FLOOR_Z};
                if (probe)
                    EXPECT_EQ(order.goal, (Vector3{std::floor(ring.x) + 0.5,
                                                   std::floor(ring.y) + 0.5, FLOOR_Z}))
                        << "rank " << r << " of " << distances.size();
                else
                    EXPECT_EQ(order.goal, ring) << "without a probe the raw ring point";
                // Cells belong to the roles that dig; a hunter or flanker carries none.
                EXPECT_TRUE(order.cells.empty());
            }
        }
    }

    // No floor near the flank ring: the flankers hunt instead.
    World void_world;
    // Without terrain a ring point has nothing to snap to. The bot still needs an order, so it
    // falls back to hunting the survivor directly.
    void_world.flat = false;
    const SolidProbe void_probe = void_world.probe();
    HordeCoordinator coordinator;
    for (const auto& [id, order] :
         coordinator.plan(members_at(groups.front()), survivors, {}, 0.0, &void_probe))
        EXPECT_EQ(order.role, "hunt") << id;
}

// A one-wide pillar from the terrain up to level 190 at (100, 100), survivor 1 on top.
struct PillarSiege : ::testing::Test {
    World world;
    // Filled in SetUp once the pillar has been added; the analysis below is made through this same
    // probe.
    SolidProbe solid;
    Vector3 survivor = on(100, 100, 190);
    std::vector<SurvivorTarget> survivors = {{1, survivor}};
    // By distance to the pillar's foot: 11 and 12 stand right beside it, under the survivor.
    std::vector<HordeMember> zombies = {
        bot(11, on(101, 100, GROUND)), bot(12, on(100, 102, GROUND)), bot(13, on(105, 100, GROUND)),
        bot(14, on(100, 94, GROUND)), bot(15, on(92, 100, GROUND))};
    // One analysis for the whole fixture. A test that needs another situation copies it and
    // changes the copy, as the case without a plan does.
    SiegeInfo siege;

    // The fatal assertions keep a test body from running when the analysis is not the one its
    // expectations are built on: isolated, horde floor 200 and a cut of the one cell at 199.
    void SetUp() override {
        world.pillar(100, 100, 190);
        solid = world.probe();
        siege = analyse(world, survivor, zombies);
        ASSERT_TRUE(siege.isolated);
        ASSERT_EQ(siege.floor_z, GROUND);
        ASSERT_TRUE(siege.plan.has_value());
        ASSERT_EQ(siege.plan->cut, (std::vector<Cell>{{100, 100, GROUND - 1}}));
    }
};

// The two bots nearest the foot dig and the other three take the ring. A site gets its second
// digger once the group has at least twice as many bots as sites, plus two, which for one site
// means four.
TEST_F(PillarSiege, DiggersAtTheClawSiteAndTheRestOnTheRing) {
    HordeCoordinator coordinator;
    const auto orders = coordinator.plan(zombies, survivors, {{1, siege}}, 0.0, &solid);
    ASSERT_EQ(orders.size(), 5u);
    const Cell site{100, 100, GROUND - 1};
    for (int id : {11, 12}) {
        const HordeOrder& order = orders.at(id);
        EXPECT_EQ(order.role, "dig_root") << "5 >= 2 x 1 + 2: two diggers at the one site";
        EXPECT_EQ(order.cells, (std::vector<Cell>{site}));
        EXPECT_EQ(order.aim, site);
        EXPECT_EQ(order.goal, (Vector3{99.5, 99.5, FLOOR_Z}))
            << "on the terrain, on the column farthest from the survivor, first examined";
    }
    // The others by rank k: ring slot k of 4, radius 7, 9, 7, on the terrain.
    const std::vector<std::pair<int, double>> ring = {{13, 7.0}, {14, 9.0}, {15, 7.0}};
    // Even slots lie at radius 7 and odd ones at 9, which staggers neighbours. There are four
    // slots here although three bots are left to fill them.
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const HordeOrder& order = orders.at(ring[k].first);
        EXPECT_EQ(order.role, "surround");
        EXPECT_NEAR(planar(order.goal, survivor), ring[k].second, SNAP) << ring[k].first;
        EXPECT_EQ(order.goal.z, FLOOR_Z);
        const double angle = 0.6 + 2.0 * std::numbers::pi * static_cast<double>(k) / 4.0;
        // atan2 returns angles between -pi and pi, so the slot angle is wrapped the same way: slot
        // 2 is at 0.6 + pi = 3.74, which becomes -2.54. Snapping moves a point by up to 0.71 at
        // radius 7, about 0.1 radians, which the tolerance covers.
        EXPECT_NEAR(std::atan2(order.goal.y - survivor.y, order.goal.x - survivor.x),
                    std::remainder(angle, 2.0 * std::numbers::pi), 0.15);
    }
    EXPECT_EQ(coordinator.metrics.dig_orders, 2);
    EXPECT_EQ(coordinator.metrics.surround_orders, 3);
    // The pile is keyed by survivor id and counts the infected close below. Bots 11 and 12 are 1
    // and 2 blocks from the pillar's axis; 13 is 5 away and does not count.
    EXPECT_EQ(coordinator.metrics.piles, (std::map<int, int>{{1, 2}}));
    EXPECT_EQ(coordinator.metrics.max_pile, 2);

    // The counters add up over passes until a reset, which clears the pile figures as well as the
    // order counts.
    coordinator.reset();
    EXPECT_EQ(coordinator.metrics.dig_orders, 0);
    EXPECT_EQ(coordinator.metrics.max_pile, 0);
    EXPECT_TRUE(coordinator.metrics.piles.empty());
}

TEST_F(PillarSiege, RolesByPlanAndAbilities) {
    struct Case {
        const char* name;
        bool with_plan;
        bool cut_dug;
        std::vector<std::pair<bool, bool>> abilities;  // can_dig, can_build by bot 11..15
        std::map<int, std::string> expected;
    };
    const std::pair<bool, bool> dig{true, false}, build{false, true}, none{false, false};
    // The expected maps follow two rules. A plan whose cut is already gone still rules out
    // climbing, so the group waits on the ring. Without a plan at most two bots climb, chosen from
    // those who can dig or build, so 14 and 15 climb when the three nearer bots can do neither.
    const std::vector<Case> cases = {
        {"the cut dug away: no diggers, no climbers",
         true,
         true,
         {dig, dig, dig, dig, dig},
         {{11, "surround"},
          {12, "surround"},
          {13, "surround"},
          {14, "surround"},
          {15, "surround"}}},
        {"no plan: the two nearest able bots climb",
         false,
         false,
         {dig, build, dig, dig, dig},
         {{11, "climb"}, {12, "climb"}, {13, "surround"}, {14, "surround"}, {15, "surround"}}},
        {"no plan: climbers are taken in group order among the able",
         false,
         false,
         {none, none, none, build, dig},
         {{11, "surround"}, {12, "surround"}, {13, "surround"}, {14, "climb"}, {15, "climb"}}},
        {"no plan and nobody can dig or build: everyone surrounds",
         false,
         false,
         {none, none, none, none, none},
         {{11, "surround"},
          {12, "surround"},
          {13, "surround"},
          {14, "surround"},
          {15, "surround"}}},
    };
    for (const auto& c : cases) {
        World w = world;
        // The plan still names this cell while the probe reports air there, as happens when the
        // cut is dug between two analyses.
        if (c.cut_dug) w.removed.insert({100, 100, GROUND - 1});
        const SolidProbe probe = w.probe();
        std::vector<HordeMember> members = zombies;
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].can_dig = c.abilities[i].first;
            members[i].can_build = c.abilities[i].second;
        }
        // The copy stays isolated with its floor unchanged, so taking the plan away is the one
        // difference from the fixture's siege.
        SiegeInfo info = siege;
        if (!c.with_plan) info.plan.reset();
        HordeCoordinator coordinator;
        const auto orders = coordinator.plan(members, survivors, {{1, info}}, 0.0, &probe);
        EXPECT_EQ(roles(orders), c.expected) << c.name;
        for (const auto& [id, order] : orders)
            if (order.role == "climb") {
                // A climber heads for the survivor's own position up on the pillar, not for a spot
                // on the ground.
                EXPECT_EQ(order.goal, survivor) << c.name;
            }
        EXPECT_EQ(coordinator.metrics.dig_orders, 0) << c.name;
    }
}

TEST(HordeCoordinator, ClawSitesServedFromAHandMadePlan) {
    // Cut cells in the terrain's top level, so the probe holds them solid.
    const Vector3 survivor = on(100, 100, 180);
    // The survivor's level does not matter to the cuts below, because the sieges are written by
    // hand and bypass the analysis.
    const std::vector<SurvivorTarget> survivors = {{1, survivor}};
    World world;
    const SolidProbe solid = world.probe();
    auto cells_along_x = [](int count, int step) {
        std::vector<Cell> out;
        for (int i = 0; i < count; ++i) out.push_back({90 + step * i, 100, GROUND});
        return out;
    };
    // Six sites with two diggers each: x = 90, 94, 98, 102, 106 and 110, each listed twice in
    // ascending order to match the sorted aims.
    std::vector<Cell> two_each;
    for (const Cell& c : cells_along_x(6, 4)) two_each.insert(two_each.end(), 2, c);
    struct Case {
        const char* name;
        std::vector<Cell> cut;
        std::vector<Cell> sites;
        int bots;
        std::vector<Cell> aims;  // of the dig_root orders, ascending
    };
    // In the first case the site at (104, 100) touches neither cut cell, so it is dropped for the
    // first cut cell; three bots are below 2 x 1 + 2, which leaves one digger. In the second,
    // eight sites are reduced to six and 20 bots exceed 2 x 6 + 2 = 14, so twelve dig and eight
    // surround.
    const std::vector<Case> cases = {
        {"sites no longer beside the live cut: its first cell is the one site",
         {{100, 101, GROUND}, {110, 100, GROUND}},
         {{104, 100, GROUND}},
         3,
         {{100, 101, GROUND}}},
        {"at most six sites, two diggers each with enough bots", cells_along_x(8, 4),
         cells_along_x(8, 4), 20, two_each},
    };
    for (const auto& c : cases) {
        std::vector<HordeMember> zombies;
        for (int i = 0; i < c.bots; ++i) zombies.push_back(bot(10 + i, on(80 + 2 * i, 90, GROUND)));
        const std::map<int, SiegeInfo> sieges = {
            {1, SiegeInfo{true, GROUND, CollapsePlan{{}, c.cut, c.sites, 1, 1, 1}, 0.0}}};
        HordeCoordinator coordinator;
        std::vector<Cell> aims;
        int surround = 0;
        for (const auto& [id, order] : coordinator.plan(zombies, survivors, sieges, 0.0, &solid)) {
            if (order.role == "dig_root") {
                ASSERT_TRUE(order.aim.has_value());
                aims.push_back(*order.aim);
                EXPECT_EQ(order.cells, (std::vector<Cell>{*order.aim})) << c.name;
            } else {
                EXPECT_EQ(order.role, "surround") << c.name;
                ++surround;
            }
        }
        // Orders come back by bot id, and the ids say nothing about which site a bot was given, so
        // the aims are sorted before comparing.
        std::sort(aims.begin(), aims.end());
        EXPECT_EQ(aims, c.aims) << c.name;
        EXPECT_EQ(surround, c.bots - static_cast<int>(c.aims.size())) << c.name;
    }
}

// Each leg has to be cut for the deck to fall, so the plan has three sites and the diggers must be
// spread over them instead of crowding the nearest leg.
TEST(HordeCoordinator, ThreeLeggedPlatformGetsOneOrTwoDiggersPerLeg) {
    World world;
    for (const auto& [x, y] : {std::pair{100, 100}, {106, 100}, {103, 106}})
        world.pillar(x, y, 191);
    // The deck lies one level above the leg tops at 191 and joins them, so the survivor in its
    // middle is held up by the three legs together.
    for (int x = 100; x <= 106; ++x)
        for (int y = 100; y <= 106; ++y) world.extra.insert({x, y, 190});
    const SolidProbe solid = world.probe();
    const Vector3 survivor = on(103, 103, 190);
    const std::vector<SurvivorTarget> survivors = {{1, survivor}};

    // Eight bots just reach the threshold for two diggers per leg and leave two for the ring.
    // Seven miss it by one, so three dig and four surround.
    for (const int bots : {8, 7}) {
        std::vector<HordeMember> zombies;
        for (int i = 0; i < bots; ++i) {
            const double angle = 2.0 * std::numbers::pi * i / bots;
            zombies.push_back(bot(20 + i, {survivor.x + 12.0 * std::cos(angle),
                                           survivor.y + 12.0 * std::sin(angle), FLOOR_Z}));
        }
        const SiegeInfo siege = analyse(world, survivor, zombies);
        ASSERT_TRUE(siege.plan.has_value());
        ASSERT_EQ(siege.plan->sites.size(), 3u);

        HordeCoordinator coordinator;
        const auto orders = coordinator.plan(zombies, survivors, {{1, siege}}, 0.0, &solid);
        ASSERT_EQ(orders.size(), static_cast<std::size_t>(bots));
        const int per_site = bots >= 8 ? 2 : 1;  // 2 x 3 sites + 2
        std::map<Cell, int> diggers;
        std::vector<double> radii;
        for (const auto& [id, order] : orders) {
            if (order.role == "dig_root") {
                ASSERT_TRUE(order.aim.has_value());
                ++diggers[*order.aim];
                EXPECT_EQ(order.cells, (std::vector<Cell>{*order.aim})) << "its own leg";
                // Digging spots lie in the ring of columns around the leg, where a corner column
                // is 1.41 from the leg's centre.
                EXPECT_LE(planar(order.goal, {order.aim->x + 0.5, order.aim->y + 0.5, 0}), 1.5);
            } else {
                EXPECT_EQ(order.role, "surround") << id;
                radii.push_back(planar(order.goal, survivor));
            }
        }
        EXPECT_EQ(diggers.size(), 3u) << bots;
        for (const auto& [site, count] : diggers) EXPECT_EQ(count, per_site) << bots;
        ASSERT_EQ(radii.size(), static_cast<std::size_t>(bots - 3 * per_site));
        std::sort(radii.begin(), radii.end());
        EXPECT_NEAR(radii.front(), 7.0, SNAP);
        EXPECT_NEAR(radii.back(), 9.0, SNAP) << "every second slot two blocks further out";
    }
}

// Runs passes at the given times with the same members and returns the order of `id` each time.
std::vector<HordeOrder> passes(HordeCoordinator& coordinator,
                               const std::vector<HordeMember>& zombies,
                               const std::vector<SurvivorTarget>& survivors,
                               const std::map<int, SiegeInfo>& sieges,
                               const std::vector<double>& times, const SolidProbe* solid, int id) {
    // Entry n belongs to the n-th time. The members do not move between passes, so the coordinator
    // sees a bot that makes no headway, and its stuck level climbs by one for every 7 seconds
    // stepped.
    std::vector<HordeOrder> out;
    for (double t : times)
        out.push_back(coordinator.plan(zombies, survivors, sieges, t, solid).at(id));
    return out;
}

TEST(HordeCoordinator, WatchdogRaisesAPinnedBotAndLowersItOnlyAfterProgress) {
    // An isolated survivor without a plan; bot 6 can neither dig nor build, so it surrounds and
    // its stuck level is visible without any escalation.
    const Vector3 survivor = on(100, 100, 190);
    const std::vector<SurvivorTarget> survivors = {{1, survivor}};
    const std::map<int, SiegeInfo> sieges = {{1, SiegeInfo{true, GROUND, std::nullopt, 0.0}}};
    struct Step {
        double time;
        double x;  // bot 6 on the terrain at (x, 100.5); its goal is about 7 from the survivor
        int level;
    };
    // A stall of 7 seconds raises the level: 6.9 is too early, 7, 14 and 21 each add one, and 3 is
    // the ceiling. Coming two blocks closer by t = 30 does not yet lower it; two more by t = 40
    // take off one level, not the whole count.
    const std::vector<Step> steps = {
        {0.0, 130.5, 0},  {6.9, 130.5, 0},  {7.0, 130.5, 1},  {14.0, 130.5, 2},
        {21.0, 130.5, 3}, {28.0, 130.5, 3}, {30.0, 128.5, 3}, {40.0, 126.5, 2},
    };
    HordeCoordinator coordinator;
    for (const auto& step : steps) {
        // No probe is passed, so the ring goal stays a raw point about 7 blocks from the survivor
        // and far from the bot.
        const auto orders = coordinator.plan({bot(6, {step.x, 100.5, FLOOR_Z}, false)}, survivors,
                                             sieges, step.time);
        EXPECT_EQ(orders.at(6).role, "surround");
        EXPECT_EQ(orders.at(6).stuck_level, step.level) << "t=" << step.time;
    }
    EXPECT_EQ(coordinator.metrics.stuck_events, 3) << "the capped stall at t=28 is no event";

    // A new order keeps the level: the survivor is reachable now, bot 6 hunts at level 2.
    const auto hunting =
        coordinator.plan({bot(6, {126.5, 100.5, FLOOR_Z}, false)}, survivors, {}, 41.0);
    EXPECT_EQ(hunting.at(6).role, "hunt");
    EXPECT_EQ(hunting.at(6).stuck_level, 2);
}

// Arrival counts as progress even though the bot stands still. Without that, the ten seconds
// beside the survivor would make it stuck at the first pass after the survivor moves.
TEST(HordeCoordinator, ABotAtItsGoalIsNotStuckWhenTheGoalMovesOff) {
    HordeCoordinator coordinator;
    const HordeMember member = bot(6, on(101, 100, GROUND), false);
    for (const double t : {0.0, 5.0, 10.0})
        coordinator.plan({member}, {{1, on(100, 100, GROUND)}}, {}, t);
    // The survivor steps 5 blocks off; the stall counts from the last arrival, not from t = 0.
    const std::vector<SurvivorTarget> moved = {{1, on(105, 104, GROUND)}};
    // The new goal is about 5.7 blocks away. Counted from the arrival at t = 10, the stall is 6.9
    // seconds at 16.9 and 7.5 at 17.5, on either side of the limit.
    EXPECT_EQ(coordinator.plan({member}, moved, {}, 10.5).at(6).stuck_level, 0);
    EXPECT_EQ(coordinator.plan({member}, moved, {}, 16.9).at(6).stuck_level, 0);
    EXPECT_EQ(coordinator.plan({member}, moved, {}, 17.5).at(6).stuck_level, 1);
}

TEST(HordeCoordinator, WatchdogSparesABotThatKeepsMoving) {
    // Bot 6 circles the survivor 25 blocks out, never closer; survivor 1 drifts as it is hunted.
    struct Case {
        const char* name;
        double step_angle;  // per 7 s pass
        double drift;       // survivor's y per pass
        std::vector<int> levels;
    };
    // On a circle of radius 25, a step of 0.3 radians moves the bot 2 x 25 x sin(0.15) = 7.5
    // blocks and a step of 0.1 moves it 2.5. In the drift case the bot stands still while the
    // survivor moves one block per pass, which must not pass for movement of the bot.
    const std::vector<Case> cases = {
        {"moves 7.5 blocks per stall: never stuck", 0.3, 0.0, {0, 0, 0, 0}},
        {"moves 2.5 blocks per stall: stuck", 0.1, 0.0, {0, 1, 2, 3}},
        {"a hunted survivor's drift does not reset the watchdog", 0.0, 1.0, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        HordeCoordinator coordinator;
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            const double a = c.step_angle * static_cast<double>(i);
            const Vector3 survivor{100.5, 100.5 + c.drift * static_cast<double>(i), FLOOR_Z};
            // The circle is centred on the survivor's starting point, so without drift the
            // distance stays at 25 and the bot's own movement is the one thing that can count as
            // progress.
            const HordeMember member =
                bot(6, {100.5 + 25.0 * std::cos(a), 100.5 + 25.0 * std::sin(a), FLOOR_Z}, false);
            const auto orders =
                coordinator.plan({member}, {{1, survivor}}, {}, 7.0 * static_cast<double>(i));
            EXPECT_EQ(orders.at(6).stuck_level, c.levels[i]) << c.name << " pass " << i;
        }
    }
}

// Escalation step by step: level 1 tries another way round, and from level 2 the bot digs through
// what stands between it and the survivor.
TEST(HordeCoordinator, StuckHunterDetoursThenTunnelsThroughTheWall) {
    World world;
    for (int y = 98; y <= 102; ++y) world.pillar(113, y, 198);  // a two-high wall
    const SolidProbe solid = world.probe();
    const Vector3 survivor = on(100, 100, GROUND);
    const std::vector<SurvivorTarget> survivors = {{1, survivor}};
    HordeCoordinator coordinator;
    const auto orders = passes(coordinator, {bot(6, on(115, 100, GROUND))}, survivors, {},
                               {0.0, 7.0, 14.0, 21.0}, &solid, 6);

    EXPECT_EQ(orders[0].role, "hunt");
    EXPECT_EQ(orders[1].role, "flank") << "level 1: a detour beside the survivor";
    // The slot comes from the bot's id: 6 x pi / 2 + pi / 4 is 5 pi / 4 after whole turns. Nine
    // blocks that way is (94.14, 94.14), which snaps to the centre of column (94, 94).
    EXPECT_EQ(orders[1].stuck_level, 1);
    // Slot 6 of 4 at 9 blocks and pi/4: the angle 5 pi / 4.
    EXPECT_EQ(orders[1].goal, (Vector3{94.5, 94.5, FLOOR_Z}));
    // The cell at foot level comes before the one at head height, and the first in the list is
    // also the aim. The line runs along row y = 100, so the other columns of the wall are left
    // alone.
    const std::vector<Cell> wall = {{113, 100, 199}, {113, 100, 198}};
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(orders[i].role, "tunnel") << i;
        EXPECT_EQ(orders[i].stuck_level, static_cast<int>(i));
        EXPECT_EQ(orders[i].goal, survivor);
        EXPECT_EQ(orders[i].cells, wall);
        EXPECT_EQ(orders[i].aim, wall.front());
    }
    // The counters cover the four passes: a stall at 7, 14 and 21 seconds, and a tunnel order at
    // the last two.
    EXPECT_EQ(coordinator.metrics.tunnel_orders, 2);
    EXPECT_EQ(coordinator.metrics.stuck_events, 3);
}

TEST(HordeCoordinator, LevelTwoAndThreeEscalationByAbilityAndRange) {
    struct Case {
        const char* name;
        bool dig;
        bool build;
        bool wall;
        int x;  // bot on the terrain at (x, 100); the survivor is at x = 100
        const char* level_two;
        const char* level_three;
    };
    // Tunnelling needs a digger, solid cells on the way and a survivor near enough. If one of
    // these fails, level 2 stays a hunt, and level 3 becomes a climb for a bot that can dig or
    // build. At 25 blocks neither is ordered, whatever the bot can do.
    const std::vector<Case> cases = {
        {"digger, wall in the way", true, false, true, 115, "tunnel", "tunnel"},
        {"digger, nothing in the way", true, false, false, 115, "hunt", "climb"},
        {"builder only, wall in the way", false, true, true, 115, "hunt", "climb"},
        {"neither", false, false, true, 115, "hunt", "hunt"},
        {"beyond the tunnel range", true, true, false, 125, "hunt", "hunt"},
    };
    for (const auto& c : cases) {
        World world;
        // The wall stands two columns in front of the bot on the line to the survivor, so it falls
        // within the stretch searched for a tunnel.
        if (c.wall) world.pillar(c.x - 2, 100, 198);
        const SolidProbe solid = world.probe();
        HordeCoordinator coordinator;
        const auto orders =
            passes(coordinator, {bot(6, on(c.x, 100, GROUND), c.dig, c.build)},
                   {{1, on(100, 100, GROUND)}}, {}, {0.0, 7.0, 14.0, 21.0}, &solid, 6);
        EXPECT_EQ(orders[2].role, c.level_two) << c.name;
        EXPECT_EQ(orders[2].stuck_level, 2) << c.name;
        EXPECT_EQ(orders[3].role, c.level_three) << c.name;
        EXPECT_EQ(orders[3].stuck_level, 3) << c.name;
    }
}

// A digger keeps its site and standing spot while stuck; the way there is added to its work if
// something solid blocks it. The wall at x = 108 lies between the bot at 110 and the pillar.
TEST_F(PillarSiege, StuckDiggerTunnelsOnlyWhenItsWayIsBlocked) {
    for (const bool wall : {true, false}) {
        World w = world;
        if (wall) w.pillar(108, 100, 198);
        const SolidProbe probe = w.probe();
        HordeCoordinator coordinator;
        const auto orders = passes(coordinator, {bot(6, on(110, 100, GROUND))}, survivors,
                                   {{1, siege}}, {0.0, 7.0, 14.0}, &probe, 6);
        EXPECT_EQ(orders[1].role, "dig_root") << "level 1 changes nothing for a digger";
        EXPECT_EQ(orders[1].stuck_level, 1);
        const HordeOrder& stuck = orders[2];
        EXPECT_EQ(stuck.stuck_level, 2);
        EXPECT_EQ(stuck.goal, (Vector3{99.5, 99.5, FLOOR_Z}));
        // The aim stays on the claw site even for a tunnel order, unlike a stuck hunter's, whose
        // aim is the first cell of the wall.
        EXPECT_EQ(stuck.aim, (Cell{100, 100, GROUND - 1}));
        if (wall) {
            EXPECT_EQ(stuck.role, "tunnel");
            EXPECT_EQ(stuck.cells,
                      (std::vector<Cell>{{108, 100, 199}, {108, 100, 198}, {100, 100, 199}}))
                << "the way first, then the cut";
        } else {
            // With open ground ahead there is nothing to tunnel through, so level 2 leaves the
            // role and the single cut cell as they were.
            EXPECT_EQ(stuck.role, "dig_root");
            EXPECT_EQ(stuck.cells, (std::vector<Cell>{{100, 100, 199}}));
        }
    }
}

TEST(HordeCoordinator, AVanishedBotStartsAfreshWhenItReturns) {
    const std::vector<SurvivorTarget> survivors = {{1, on(100, 100, GROUND)}};
    const HordeMember pinned = bot(6, on(130, 100, GROUND), false);
    // Keeps the middle pass from being empty, so that the pinned bot's absence is what is tested
    // and not a pass without infected.
    const HordeMember other = bot(7, on(90, 100, GROUND), false);
    for (const bool stays : {true, false}) {
        HordeCoordinator coordinator;
        coordinator.plan({pinned, other}, survivors, {}, 0.0);
        EXPECT_EQ(coordinator.plan({pinned, other}, survivors, {}, 7.0).at(6).stuck_level, 1);
        std::vector<HordeMember> middle = {other};
        // With the bot present the second stall runs from t = 7 to 14 and gives level 2. Left out
        // of this one pass, it loses its record, and at t = 14 it has been back for just 5
        // seconds, so its level is 0.
        if (stays) middle.push_back(pinned);
        coordinator.plan(middle, survivors, {}, 8.0);
        const auto back = coordinator.plan({pinned, other}, survivors, {}, 9.0);
        EXPECT_EQ(back.at(6).stuck_level, stays ? 1 : 0) << stays;
        EXPECT_EQ(coordinator.plan({pinned, other}, survivors, {}, 14.0).at(6).stuck_level,
                  stays ? 2 : 0)
            << "a returning bot's stall timer starts at its return";
    }
}

TEST(HordeCoordinator, SameInputSameOrdersWhateverTheInputOrder) {
    World world;
    world.pillar(100, 100, 190);
    const SolidProbe solid = world.probe();
    std::vector<SurvivorTarget> survivors = {
        {1, on(100, 100, 190)}, {2, on(140, 120, GROUND)}, {3, on(60, 150, GROUND)}};
    std::vector<HordeMember> zombies;
    // The bots stand in two rows of eight with mixed abilities: every third cannot dig, every
    // fourth can build, so some can do both and some neither. This brings several roles and many
    // equal choices into one plan.
    for (int i = 0; i < 16; ++i)
        zombies.push_back(
            bot(30 + i, on(70 + 5 * (i % 8), 90 + 20 * (i / 8), GROUND), i % 3 != 0, i % 4 == 0));
    zombies.push_back(human(50, on(100, 101, GROUND)));
    const std::map<int, SiegeInfo> sieges = {{1, analyse(world, survivors[0].position, zombies)}};
    ASSERT_TRUE(sieges.at(1).isolated);

    // Two coordinators, since each carries targets and stall timers from pass to pass. The passes
    // at 7 and 14 seconds check that this memory does not depend on the input order either.
    HordeCoordinator forward, backward;
    auto reversed_zombies = zombies;
    auto reversed_survivors = survivors;
    std::reverse(reversed_zombies.begin(), reversed_zombies.end());
    std::reverse(reversed_survivors.begin(), reversed_survivors.end());
    for (const double t : {0.0, 7.0, 14.0}) {
        const auto a = forward.plan(zombies, survivors, sieges, t, &solid);
        const auto b = backward.plan(reversed_zombies, reversed_survivors, sieges, t, &solid);
        EXPECT_EQ(a, b) << "t=" << t;
        EXPECT_EQ(a.size(), 16u) << "one order per bot, none for the human";
    }

    // An empty probe is no probe.
    const SolidProbe empty;
    // The later passes matter here as well: the stuck levels have had time to rise by then, and an
    // empty probe must still not be called.
    HordeCoordinator with_empty, without;
    for (const double t : {0.0, 7.0, 14.0})
        EXPECT_EQ(with_empty.plan(zombies, survivors, sieges, t, &empty),
                  without.plan(zombies, survivors, sieges, t, nullptr));
}

TEST(HordeCoordinator, WildInputStillGivesAnOrderPerBot) {
    World world;
    const SolidProbe solid = world.probe();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Not-a-number, infinite and huge values do not fit an int, and converting them is undefined
    // behaviour in C++, so level and column arithmetic has to deal with them first. Bot 5 has
    // ordinary numbers but stands outside the map.
    const std::vector<HordeMember> zombies = {
        bot(1, {nan, nan, nan}), bot(2, {inf, -inf, inf}), bot(3, {1e300, -1e300, 1e300}),
        bot(4, on(10, 10, GROUND)), bot(5, {-40.0, 600.0, 197.75})};
    const std::vector<SurvivorTarget> survivors = {{7, {nan, 5.0, 1e300}}, {8, on(20, 20, GROUND)}};
    // The floors are the extremes of int, where adding or subtracting even one level can overflow.
    const std::map<int, SiegeInfo> sieges = {
        {7, SiegeInfo{true, std::numeric_limits<int>::max(), std::nullopt, 0.0}},
        {8, SiegeInfo{true, std::numeric_limits<int>::min(),
                      CollapsePlan{{}, {{20, 20, 199}}, {{20, 20, 199}}, 1, 1, 1}, 0.0}}};
    // The four times run through the stuck levels, so the escalations meet these values too. What
    // is checked is that no bot is left without an order, not where it is sent.
    HordeCoordinator coordinator;
    for (const double t : {0.0, 7.0, 14.0, 21.0})
        EXPECT_EQ(coordinator.plan(zombies, survivors, sieges, t, &solid).size(), zombies.size());
}

// Looks for a floor in the point's column, up to three levels from the given one, with two free
// cells above it for the body. The point's own height is used just when there is no probe and the
// point is returned unchanged.
TEST(HordeGeometry, StandableNear) {
    World flat;
    World block;  // a block three high on the terrain at (50, 50)
    block.pillar(50, 50, 197);
    World roof;  // a cell at head height over (50, 50)
    roof.extra.insert({50, 50, 198});
    World top;  // a loose cell at level 1, too near the top to stand on
    top.extra.insert({50, 50, 1});
    // With the floor at 198, this cell is two levels above and the terrain two below, so the case
    // shows which side is tried first.
    World slab;  // a loose cell at 196 over the terrain at (50, 50)
    slab.extra.insert({50, 50, 196});
    World void_world;
    void_world.flat = false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        const World* world;
        Vector3 point;
        int floor_z;
        std::optional<Vector3> expected;
    };
    // The roof at 198 fills the head cell of a body on the terrain, which needs 199 and 198 free,
    // so the spot moves on top of the roof. A cell at level 1 leaves one level above it, too
    // little for a body. The largest int as floor would overflow if a level were added before the
    // range check.
    const std::vector<Case> cases = {
        {"no probe: the point itself",
         nullptr,
         {50.2, 50.7, 190.0},
         200,
         Vector3{50.2, 50.7, 190.0}},
        {"the terrain at the floor: the column centre",
         &flat,
         {50.2, 50.7, 0.0},
         200,
         Vector3{50.5, 50.5, FLOOR_Z}},
        {"the terrain two levels below the floor",
         &flat,
         {50.2, 50.7, 0.0},
         198,
         Vector3{50.5, 50.5, FLOOR_Z}},
        {"two levels up before two down", &slab, {50.5, 50.5, 0.0}, 198, on(50, 50, 196)},
        {"the block's top, 3 up", &block, {50.9, 50.1, 0.0}, 200, on(50, 50, 197)},
        {"a roof at head height: stand on it", &roof, {50.5, 50.5, 0.0}, 200, on(50, 50, 198)},
        {"a floor 4 away is not near", &flat, {50.5, 50.5, 0.0}, 196, std::nullopt},
        {"nothing solid", &void_world, {50.5, 50.5, 0.0}, 200, std::nullopt},
        {"west of the map", &flat, {-0.5, 50.5, 0.0}, 200, std::nullopt},
        {"north of the map", &flat, {50.5, 512.0, 0.0}, 200, std::nullopt},
        {"not a number", &flat, {nan, 50.5, 0.0}, 200, std::nullopt},
        {"too near the top of the map", &top, {50.5, 50.5, 0.0}, 3, std::nullopt},
        {"below the last level", &flat, {50.5, 50.5, 0.0}, 260, std::nullopt},
        {"a huge floor", &flat, {50.5, 50.5, 0.0}, std::numeric_limits<int>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        const SolidProbe probe = c.world ? c.world->probe() : SolidProbe{};
        EXPECT_EQ(standable_near(c.world ? &probe : nullptr, c.point, c.floor_z), c.expected)
            << c.name;
    }
}

TEST(HordeGeometry, PileCountTakesOnlyHuntersCloseBelow) {
    const Vector3 target = on(100, 100, 190);  // z 187.75
    struct Case {
        Vector3 hunter;
        bool counted;
    };
    // The target's axis is at x = 100.5, so 102.9 is 2.4 blocks off and counts while 103.1 is 2.6
    // off and does not. In height, 3 levels below counts and 2.75 does not, which leaves out a
    // hunter beside the survivor; one above is left out as well.
    const std::vector<Case> cases = {
        {{101.5, 100.5, FLOOR_Z}, true},  {{102.9, 100.5, FLOOR_Z}, true},
        {{103.1, 100.5, FLOOR_Z}, false}, {{100.5, 100.5, 190.75}, true},
        {{100.5, 100.5, 190.5}, false},   {{100.5, 100.5, 180.0}, false},
    };
    std::vector<Vector3> all;
    int expected = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(pile_count(target, {c.hunter}), c.counted ? 1 : 0)
            << c.hunter.x << "," << c.hunter.z;
        // The hunters are tried alone and then together: three of the six count, so one that is
        // refused does not stop the rest from being counted.
        all.push_back(c.hunter);
        expected += c.counted ? 1 : 0;
    }
    EXPECT_EQ(pile_count(target, all), expected);
    EXPECT_EQ(pile_count(target, {}), 0);
}

// Lists the solid cells a body would meet on its way, nearest first and foot before head, without
// repeats and with at most eight. Air is left out, so open ground gives an empty list.
TEST(HordeGeometry, TunnelCellsAlongTheBodyLine) {
    World cliff;  // solid from 190 down to the terrain in columns x 101..104 of row y = 100
    for (int x = 101; x <= 104; ++x) cliff.pillar(x, 100, 190);
    const SolidProbe probe = cliff.probe();
    const Vector3 start = on(100, 100, GROUND);
    struct Case {
        const char* name;
        const SolidProbe* solid;
        Vector3 target;
        double length;
        std::vector<Cell> expected;
    };
    // For the higher target, column 102 is met both before and after the line rises, which gives
    // 199, 198 and then 197, with 198 listed once. The limit of eight is reached at (104, 100,
    // 198), so 197 in that column is left out.
    const std::vector<Case> cases = {
        {"no probe", nullptr, {110.5, 100.5, FLOOR_Z}, 4.0, {}},
        {"no planar direction", &probe, {100.5, 100.5, 150.0}, 4.0, {}},
        {"level: both body cells per column, at most 8",
         &probe,
         {110.5, 100.5, FLOOR_Z},
         4.0,
         {{101, 100, 199},
          {101, 100, 198},
          {102, 100, 199},
          {102, 100, 198},
          {103, 100, 199},
          {103, 100, 198},
          {104, 100, 199},
          {104, 100, 198}}},
        {"a higher target lifts the line by one from t = 2 on",
         &probe,
         {110.5, 100.5, 180.0},
         4.0,
         {{101, 100, 199},
          {101, 100, 198},
          {102, 100, 199},
          {102, 100, 198},
          {102, 100, 197},
          {103, 100, 198},
          {103, 100, 197},
          {104, 100, 198}}},
        {"a short line", &probe, {110.5, 100.5, FLOOR_Z}, 1.0, {{101, 100, 199}, {101, 100, 198}}},
        {"away from the cliff", &probe, {90.5, 100.5, FLOOR_Z}, 4.0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel_cells(c.solid, start, c.target, c.length), c.expected) << c.name;
}

// Chooses where a digger stands: the ring next to the site before the second ring, then the level
// closest to the horde's, then the distance from the survivor, so that the digger is not under
// what it brings down.
TEST(HordeGeometry, DigStandSpot) {
    const Cell site{100, 100, GROUND - 1};
    World flat;
    // The wall tops at 190 are far above the horde's floor and their sides leave no room for a
    // body, so no column of the first ring can be used.
    World walled;  // ring 1 around the site is wall up to 190
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx != 0 || dy != 0) walled.pillar(100 + dx, 100 + dy, 190);
    // The free side at (101, 100) faces the survivor in the case below, so choosing by distance
    // alone would end up on one of the raised columns.
    World stepped;  // ring 1 is one cell higher than the terrain except at (101, 100)
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if ((dx != 0 || dy != 0) && !(dx == 1 && dy == 0))
                stepped.pillar(100 + dx, 100 + dy, 199);
    // Under the block, 199 and 200 are clear above a floor at 201, so a scan that went on past the
    // block would find room for a body there.
    World overhang;  // ring 1: a block at 196..198 over a pit at 199..200, solid again at 201
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx != 0 || dy != 0) {
                for (int z = 196; z <= 198; ++z) overhang.extra.insert({100 + dx, 100 + dy, z});
                overhang.removed.insert({100 + dx, 100 + dy, 200});
            }
    World void_world;
    void_world.flat = false;
    struct Case {
        const char* name;
        const World* world;
        std::optional<Vector3> away_from;
        Vector3 expected;
    };
    // With no survivor to avoid, the side column at 99 wins over the corners. With one to the
    // east, the corner (99, 99) is farther away than the side and wins. Without a probe or a
    // floor, the answer is the site's own column at the horde's level, so a digger still has a
    // goal.
    const std::vector<Case> cases = {
        {"no probe: the site's column at the floor",
         nullptr,
         Vector3{100.5, 100.5, 187.75},
         {100.5, 100.5, FLOOR_Z}},
        {"nothing to stand on: the same", &void_world, std::nullopt, {100.5, 100.5, FLOOR_Z}},
        {"no survivor: a side, not a corner", &flat, std::nullopt, {99.5, 100.5, FLOOR_Z}},
        {"farthest from a survivor to the east",
         &flat,
         Vector3{103.5, 100.5, 187.75},
         {99.5, 99.5, FLOOR_Z}},
        {"the horde's level wins over distance",
         &stepped,
         Vector3{103.5, 100.5, 187.75},
         {101.5, 100.5, FLOOR_Z}},
        {"ring 1 walled in: ring 2", &walled, std::nullopt, {98.5, 100.5, FLOOR_Z}},
        {"a column's first solid cell ends its scan",
         &overhang,
         std::nullopt,
         {98.5, 100.5, FLOOR_Z}},
    };
    for (const auto& c : cases) {
        const SolidProbe probe = c.world ? c.world->probe() : SolidProbe{};
        EXPECT_EQ(dig_stand_spot(c.world ? &probe : nullptr, site, GROUND, c.away_from), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace kelvarn::bots

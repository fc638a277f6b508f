#include "server/bots/navigation/skill_geometry.h"

#include <gtest/gtest.h>

#include "server/bots/navigation/climb_abilities.h"
#include "skill_world_fixture.h"

namespace kelvarn::bots {
namespace {

using test::CellWorld;

TEST(SkillGeometry, NodesMapBodiesToTheirFloor) {
    struct Case {
        Vector3 position;
        SkillNode node;
    };
    const Case cases[] = {
        {{3.2, 4.9, 236.75}, {3, 4, 239}},  // exactly on the waterbed
        {{3.2, 4.9, 237.5}, {3, 4, 239}},   // deeper in the water
        {{3.2, 4.9, 10.75}, {3, 4, 13}},
        {{3.2, 4.9, 10.72}, {3, 4, 13}},  // just above standing height still maps to the floor
        {{3.2, 4.9, 10.69}, {3, 4, 12}},
    };
    for (const Case& c : cases) EXPECT_EQ(node_of(c.position), c.node) << c.position.z;
    EXPECT_EQ(node_position({3, 4, 13}), (Vector3{3.5, 4.5, 10.75}));
}

TEST(SkillGeometry, TerrainRulesRefuseTheMapEdges) {
    CellWorld world(200);
    EXPECT_TRUE(standable(world, {5, 5, 200}));
    EXPECT_FALSE(standable(world, {5, 5, 3}));    // too high whatever the cells
    EXPECT_FALSE(standable(world, {5, 5, 240}));  // below the waterbed
    world.set(5, 5, 197);
    EXPECT_FALSE(standable(world, {5, 5, 200}));  // head cell solid
    for (const SkillCell& c : {SkillCell{5, 5, 0}, SkillCell{5, 5, 239}, SkillCell{-1, 5, 100},
                               SkillCell{512, 5, 100}, SkillCell{5, 512, 100}}) {
        EXPECT_FALSE(diggable(c));
        EXPECT_FALSE(buildable(c));
    }
    EXPECT_TRUE(diggable({5, 5, 1}));
    EXPECT_TRUE(buildable({5, 5, 238}));
}

TEST(SkillGeometry, FaceSupportHonoursPendingAndIgnoredNeighbours) {
    CellWorld world(200);
    const SkillCell floating{5, 5, 190};
    EXPECT_FALSE(face_supported(world, floating));
    world.set(6, 5, 190);
    EXPECT_TRUE(face_supported(world, floating));
    const SkillCell dug[] = {{6, 5, 190}};
    EXPECT_FALSE(face_supported(world, floating, {}, dug));
    const SkillCell placed[] = {{5, 5, 191}};
    EXPECT_TRUE(face_supported(CellWorld(200), floating, placed));
    EXPECT_TRUE(face_supported(world, {5, 5, 199}));  // the ground below
}

TEST(SkillGeometry, SwingEstimates) {
    CellWorld world(200);
    const dig::DigProfile column = test::slow_column();  // 2 damage: 3 swings per map block
    const SkillCell air[] = {{5, 5, 190}, {5, 5, 191}};
    EXPECT_EQ(estimate_swings(world, air, {}, std::nullopt), 0);
    world.set(5, 5, 190).set(5, 5, 191).set(5, 5, 192);
    EXPECT_EQ(estimate_swings(world, air, {}, std::nullopt), std::nullopt);
    const SkillCell stack[] = {{5, 5, 190}, {5, 5, 191}, {5, 5, 192}};
    // One column swing at the middle clears all three.
    EXPECT_EQ(estimate_swings(world, stack, {}, column), 3);
    // A protected required cell cannot be cleared.
    const SkillCell floor[] = {{5, 5, 192}};
    EXPECT_EQ(estimate_swings(world, stack, floor, column), std::nullopt);
    // The middle aim of two cells would touch the floor below: the cover aims one higher.
    world.set(5, 5, 193);
    const SkillCell two[] = {{5, 5, 191}, {5, 5, 192}};
    const SkillCell floor_below[] = {{5, 5, 193}};
    EXPECT_EQ(estimate_swings(world, two, floor_below, column), 3);
    EXPECT_EQ(*dig_aims(world, two, floor_below, column), (std::vector<SkillCell>{{5, 5, 191}}));
    // Single pattern: cells times swings; a damaged cell needs more.
    const dig::DigProfile single = test::instant_single();
    EXPECT_EQ(estimate_swings(world, stack, {}, single), 3);
    world.health(5, 5, 191, 20.0);
    EXPECT_EQ(estimate_swings(world, stack, {}, single), 9);
}

TEST(SkillGeometry, AimCoverGivesUpPastSixteenAimsOrOnProtectedFootprints) {
    CellWorld world(200);
    const dig::DigProfile single = test::instant_single();
    std::vector<SkillCell> many;
    for (int i = 0; i < 17; ++i) {
        world.set(10 + i, 5, 150);
        many.push_back({10 + i, 5, 150});
    }
    EXPECT_EQ(dig_aims(world, std::span(many).first(16), {}, single)->size(), 16u);
    EXPECT_EQ(dig_aims(world, many, {}, single), std::nullopt);
    const SkillCell one[] = {{10, 5, 150}};
    EXPECT_EQ(dig_aims(world, one, one, single), std::nullopt);
    // A column swing aims at the highest of equal covers.
    world.set(40, 5, 150).set(40, 5, 151);
    const SkillCell pair[] = {{40, 5, 151}, {40, 5, 150}};
    const auto aims = dig_aims(world, pair, {}, test::slow_column());
    ASSERT_TRUE(aims);
    EXPECT_EQ(*aims, (std::vector<SkillCell>{{40, 5, 150}}));
}

TEST(SkillGeometry, RaysStopAtTheFirstSolidCellWithinTheLimit) {
    CellWorld world(200);
    EXPECT_EQ(first_solid_on_ray(world, {5.5, 5.5, 150.5}, {5.5, 5.5, 150.5}), std::nullopt);
    world.set(12, 5, 150);
    // 10 blocks away behind air, a solid cell 6.5 out lies past the 6-block limit.
    EXPECT_EQ(first_solid_on_ray(world, {5.5, 5.5, 150.5}, {15.5, 5.5, 150.5}), std::nullopt);
    EXPECT_EQ(first_solid_on_ray(world, {5.5, 5.5, 150.5}, {15.5, 5.5, 150.5}, 8.0),
              (SkillCell{12, 5, 150}));
    // The target cell itself is entered.
    EXPECT_EQ(first_solid_on_ray(world, {9.5, 5.5, 150.5}, {12.5, 5.5, 150.5}),
              (SkillCell{12, 5, 150}));
}

TEST(SkillGeometry, AbilitiesFollowTheLoadout) {
    PlayerSnapshot snapshot;
    snapshot.loadout = {2, 5};  // spade and block tool
    snapshot.blocks = -4;
    auto a = ClimbAbilities::from_observer(snapshot);
    ASSERT_TRUE(a.dig);
    EXPECT_TRUE(a.can_build);
    EXPECT_EQ(a.blocks, 0);
    EXPECT_TRUE(a.instant_dig());
    EXPECT_DOUBLE_EQ(a.block_penalty(), 1.2);
    snapshot.can_shoot = false;
    snapshot.blocks = 30;
    a = ClimbAbilities::from_observer(snapshot);
    EXPECT_FALSE(a.dig);
    EXPECT_EQ(a.blocks, 30);
    EXPECT_DOUBLE_EQ(a.block_penalty(), 0.15);
    snapshot.loadout = {2};
    EXPECT_EQ(ClimbAbilities::from_observer(snapshot).blocks, 0);
}

TEST(SkillGeometry, WaterAndBodyHelpers) {
    CellWorld world(200);
    world.box(0, 0, 20, 20, 239);  // open water
    PlayerSnapshot swimmer;
    swimmer.position = {5.5, 5.5, 236.3};
    EXPECT_TRUE(in_water(world, swimmer));
    swimmer.position.z = 236.0;
    EXPECT_FALSE(in_water(world, swimmer));
    swimmer.wade = true;
    EXPECT_TRUE(in_water(world, swimmer));
    EXPECT_TRUE(body_overlaps_column({5.97, 5.5, 0}, {6, 5, 0}));
    EXPECT_FALSE(body_overlaps_column({5.5, 5.5, 0}, {6, 5, 0}));
    EXPECT_EQ(toward({0, 0, 5}, {3, 4, 9}, 0.1), (Vector3{0.6, 0.8, 0.0}));
    EXPECT_EQ(toward({0, 0, 5}, {0.1, 0, 9}, 0.2), (Vector3{}));
}

}  // namespace
}  // namespace kelvarn::bots

/*
 * Pins the per-class tables and the lookups on them: movement, damage and loadouts, with the
 * rounding applied to speeds. Tables hold one row per class id, in id order, and the movement,
 * damage and loadout lookups fall back to class 0 for an id outside them. The default client
 * loadout is the exception, as an unknown class gets only the common tail. A change to a row shows
 * up here as a changed literal, so table and test must be edited together.
 */
#include "server/data/class_tables.h"

#include <gtest/gtest.h>

namespace kelvarn::classes {
namespace {

TEST(ClassTables, WireRoundQuantisesToSixtyFourths) {
    EXPECT_DOUBLE_EQ(wire_round(1.4), 1.40625);
    EXPECT_DOUBLE_EQ(wire_round(1.25), 1.25);
    // Exact ties go to the even sixty-fourth.
    EXPECT_DOUBLE_EQ(wire_round(1.5 / 64.0), 2.0 / 64.0);
    // 2.5 goes down to 2 where 1.5 goes up to 2; rounding halves away from zero would give 3 here.
    EXPECT_DOUBLE_EQ(wire_round(2.5 / 64.0), 2.0 / 64.0);
    EXPECT_DOUBLE_EQ(wire_round(0.0), 0.0);
}

TEST(ClassTables, SpeedScalePerClassAndRule) {
    const std::vector<std::pair<int, double>> at_one{
        {0, 1.40625},  {1, 1.453125}, {2, 1.09375},   {3, 1.40625}, {4, 1.65625},
        {5, 1.328125}, {6, 1.5},      {11, 1.5},      {12, 1.25},   {13, 3.0},
        {14, 3.0},     {15, 1.0},     {16, 1.546875}, {17, 1.34375}};
    for (const auto& [id, scale] : at_one) EXPECT_DOUBLE_EQ(speed_scale(id), scale) << id;
    // The rule's multiplier is applied before rounding: 1.4 * 2 * 64 = 179.2 gives 179/64 =
    // 2.796875. Doubling the rounded 1.40625 would give 2.8125 instead.
    EXPECT_DOUBLE_EQ(speed_scale(0, 2.0), 2.796875);
    EXPECT_DOUBLE_EQ(speed_scale(1, 2.0), 2.90625);
    EXPECT_DOUBLE_EQ(speed_scale(12, 2.0), 2.5);
    EXPECT_DOUBLE_EQ(speed_scale(0, 0.5), 0.703125);
    EXPECT_DOUBLE_EQ(speed_scale(5, 0.5), 0.671875);
}

TEST(ClassTables, MovementRowsAndFallback) {
    const auto& rows = MOVEMENT();
    ASSERT_EQ(rows.size(), 18u);
    // Rows are reached by using the class id as the index, so a row inserted or moved out of order
    // would silently hand a class another one's movement.
    for (int id : CLASS_IDS) EXPECT_EQ(rows[static_cast<std::size_t>(id)].class_id, id);
    const auto& rocketeer = get_movement(2);
    EXPECT_DOUBLE_EQ(rocketeer.water_friction, 12.0);
    EXPECT_EQ(rocketeer.falling_damage_max_distance, 10);
    EXPECT_EQ(rocketeer.falling_damage_max_damage, 10);
    const auto& fast = get_movement(14);
    EXPECT_DOUBLE_EQ(fast.accel_multiplier, 1.1);
    EXPECT_DOUBLE_EQ(fast.crouch_sneak_multiplier, 0.25);
    EXPECT_DOUBLE_EQ(fast.jump_multiplier, 2.5);
    EXPECT_DOUBLE_EQ(fast.fall_on_water_damage_multiplier, 2.0);
    EXPECT_EQ(fast.falling_damage_max_damage, 500);
    // Class 13 only starts to take falling damage at distance 255, while 14 may lose up to 500.
    EXPECT_EQ(get_movement(13).falling_damage_min_distance, 255);
    for (int id : CLASS_IDS) {
        EXPECT_EQ(get_movement(id).can_sprint_uphill, id != 5 && id != 15) << id;
    }
    // 18 is the first id past the table and -1 would wrap to a huge index if cast unchecked; both
    // must land on class 0.
    EXPECT_EQ(get_movement(18).class_id, 0);
    EXPECT_EQ(get_movement(-1).class_id, 0);
}

// These multipliers are sent unrounded: 1.4 and 1.35 here, against 1.40625 and 1.34375 from
// speed_scale.
TEST(ClassTables, MovementMultipliersForInitialInfo) {
    const auto values = initial_info_movement_multipliers();
    ASSERT_EQ(values.size(), 18u);
    EXPECT_DOUBLE_EQ(values[0], 1.4);
    EXPECT_DOUBLE_EQ(values[12], 1.25);
    EXPECT_DOUBLE_EQ(values[17], 1.35);
}

TEST(ClassTables, DamageRows) {
    const std::vector<std::tuple<int, double, double>> expected{
        {0, 1.0, 1.0},  {1, 1.43, 1.5}, {2, 1.43, 1.5},    {3, 1.1765, 0.5},  {4, 0.6, 1.0},
        {5, 1.0, 1.0},  {6, 1.0, 1.2},  {10, 1.0, 1.2},    {12, 1.1765, 1.5}, {13, 0.0, 0.0},
        {14, 0.5, 2.5}, {15, 0.5, 1.5}, {16, 1.1765, 1.5}, {17, 1.0, 1.0}};
    // The id is printed on failure, since the loop's line number alone does not tell which class
    // is wrong.
    for (const auto& [id, damage, headshot] : expected) {
        EXPECT_DOUBLE_EQ(get_damage(id).damage_multiplier, damage) << id;
        EXPECT_DOUBLE_EQ(get_damage(id).headshot_multiplier, headshot) << id;
    }
    EXPECT_EQ(get_damage(18).class_id, 0);
    EXPECT_EQ(get_damage(-1).class_id, 0);
}

TEST(ClassTables, Loadouts) {
    const auto& soldier = get_loadout(0);
    EXPECT_EQ(soldier.primary, (std::vector<int>{8, 60}));
    EXPECT_EQ(soldier.secondary, (std::vector<int>{12, 13}));
    EXPECT_EQ(soldier.equipment, (std::vector<int>{11, 32, 72}));
    EXPECT_EQ(soldier.melee, (std::vector<int>{2, 1}));
    EXPECT_EQ(soldier.jetpack, 65);
    EXPECT_EQ(get_loadout(2).jetpack, 67);
    EXPECT_EQ(get_loadout(12).jetpack, 68);
    EXPECT_EQ(get_loadout(13).jetpack, 69);
    EXPECT_TRUE(get_loadout(4).melee.empty());
    EXPECT_EQ(get_loadout(99).class_id, 0);

    // The default takes the first option of a slot, and -1 marks a slot with no options, such as
    // the empty melee list of class 4.
    const auto zombie = default_loadout(4);
    EXPECT_EQ(zombie.at("primary"), 24);
    EXPECT_EQ(zombie.at("secondary"), -1);
    EXPECT_EQ(zombie.at("melee"), -1);
    EXPECT_EQ(zombie.at("jetpack"), 65);
    EXPECT_EQ(default_loadout(17).at("secondary"), 52);
}

// The order is part of the contract: block tool 5, then the melee, primary and secondary defaults,
// then equipment and further items, with 22 and 23 last. Repeated ids such as 23 and 30 are kept.
TEST(ClassTables, DefaultClientLoadout) {
    EXPECT_EQ(default_client_loadout(0),
              (std::vector<int>{5, 2, 8, 12, 11, 23, 30, 25, 26, 30, 22, 23}));
    EXPECT_EQ(default_client_loadout(4), (std::vector<int>{24, 28, 22, 23}));
    const auto no_flare = default_client_loadout(0, {22});
    EXPECT_EQ(std::count(no_flare.begin(), no_flare.end(), 22), 0);
    // A disabled default moves the slot to its next option; a disabled block stays out.
    EXPECT_EQ(default_client_loadout(0, {2, 8, 5}),
              (std::vector<int>{1, 60, 12, 11, 23, 30, 25, 26, 30, 22, 23}));
    // An unknown class does not borrow the loadout of class 0 here; it gets only the common tail,
    // and disabling still applies to that.
    EXPECT_EQ(default_client_loadout(42), (std::vector<int>{22, 23}));
    EXPECT_EQ(default_client_loadout(42, {23}), (std::vector<int>{22}));
}

TEST(ClassTables, TeamClassLists) {
    EXPECT_EQ(CLASS_IDS.size(), 18u);
    // Array equality also fixes the order of the list, not just its members.
    EXPECT_EQ(KELVARN_TEAM_CLASSES, (std::array<int, 7>{0, 1, 12, 3, 2, 16, 17}));
}

}  // namespace
}  // namespace kelvarn::classes

/*
 * Pins the weapon catalogue and its shared numbers to exact values, so a changed row, order or
 * fallback shows up as a failed check. Rows are reached in two ways, by walking the catalogue or
 * by tool id, and the first test ties the two together before the later ones rely on lookup by id.
 * The rest covers damage by body part, the values each weapon family gets, the constant tables,
 * and the build height and team helpers. The tests read and never write, so their order doesn't
 * matter.
 */
#include "server/data/weapons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace kelvarn::weapons {
namespace {

TEST(WeaponCatalog, EveryToolHasOneRowInFamilyOrder) {
    const auto& rows = WEAPON_CATALOG();
    EXPECT_EQ(rows.size(), 65u);
    std::set<int> ids;
    for (const auto& row : rows) ids.insert(row.tool_id);
    // The set drops duplicates, so 65 rows, 65 distinct ids, a lowest of 0 and a highest of 64
    // together prove that each id from 0 to 64 occurs exactly once.
    EXPECT_EQ(ids.size(), 65u);
    EXPECT_EQ(*ids.begin(), 0);
    EXPECT_EQ(*ids.rbegin(), 64);
    for (int id = 0; id <= 64; ++id) EXPECT_EQ(get_weapon_profile(id).tool_id, id);
    EXPECT_EQ(rows.front().name, "PICKAXE");
    EXPECT_EQ(rows[12].name, "RIFLE");  // guns follow the twelve melee rows
    EXPECT_EQ(rows.back().name, "UGC_PREFAB");
    // The two lookups treat an unknown id differently: get_weapon_profile falls back to the row of
    // tool 6, while find_weapon_profile returns null. Code that must notice a bad id needs the
    // second.
    EXPECT_EQ(get_weapon_profile(65).tool_id, 6);
    EXPECT_EQ(get_weapon_profile(-1).tool_id, 6);
    EXPECT_EQ(find_weapon_profile(65), nullptr);
    EXPECT_EQ(RIFLE_PROFILE().name, "RIFLE");
    EXPECT_EQ(SPADE_PROFILE().secondary_fire_interval, 1.0);
}

TEST(WeaponCatalog, HitScanProfiles) {
    const auto& guns = WEAPON_PROFILES();
    ASSERT_EQ(guns.size(), 17u);
    EXPECT_EQ(guns.front().tool_id, 6);
    for (const auto& gun : guns) {
        EXPECT_TRUE(gun.part_damage.has_value()) << gun.name;
        EXPECT_EQ(gun.kill_type, KILL_WEAPON);
        EXPECT_EQ(gun.accuracy_min, gun.spread);
    }
}

TEST(WeaponCatalog, DamageForPart) {
    const auto& rifle = get_weapon_profile(6);
    EXPECT_EQ(rifle.damage_for_part(PART_TORSO), 70);
    EXPECT_EQ(rifle.damage_for_part(PART_HEAD), 150);
    EXPECT_EQ(rifle.damage_for_part(PART_ARMS), 35);
    EXPECT_EQ(rifle.damage_for_part(PART_LEFT_LEG), 35);
    EXPECT_EQ(rifle.damage_for_part(PART_RIGHT_LEG), 35);
    // A part number outside the known ones, negative included, does torso damage: 7 and -3 both
    // give 70.
    EXPECT_EQ(rifle.damage_for_part(7), 70);
    EXPECT_EQ(rifle.damage_for_part(-3), 70);
    for (int part = -1; part <= 8; ++part) {
        EXPECT_EQ(get_weapon_profile(0).damage_for_part(part), 40) << part;
    }
    const auto& mg = get_weapon_profile(15);
    // The multiplier is head damage over torso damage, 150 / 70 for the rifle. For tool 15 it's 20
    // / 30, below one, so a multiplier can't be assumed to raise damage.
    EXPECT_DOUBLE_EQ(mg.headshot_multiplier, 20.0 / 30.0);
    EXPECT_EQ(mg.damage_for_part(PART_HEAD), 20);
    EXPECT_DOUBLE_EQ(rifle.headshot_multiplier, 150.0 / 70.0);
}

TEST(WeaponCatalog, FamilyDefaults) {
    const auto& knife = get_weapon_profile(1);
    EXPECT_TRUE(knife.is_melee);
    EXPECT_EQ(knife.kill_type, KILL_MELEE);
    EXPECT_EQ(knife.max_range, 4.0);
    EXPECT_EQ(knife.initial_reserve, -1);
    EXPECT_FALSE(knife.part_damage.has_value());

    const auto& dynamite = get_weapon_profile(21);
    EXPECT_TRUE(dynamite.is_projectile);
    EXPECT_EQ(dynamite.blast_radius, 8.0);
    EXPECT_EQ(dynamite.max_range, 8.0);
    EXPECT_EQ(dynamite.fuse_time, 7.0);
    EXPECT_EQ(dynamite.kill_type, 15);
    EXPECT_EQ(get_weapon_profile(11).kill_type, KILL_GRENADE);

    const auto& shotgun = get_weapon_profile(37);
    EXPECT_EQ(shotgun.pellet_count, 12);
    EXPECT_EQ(shotgun.reserve_ammo, 45);
    // The starting reserve is a separate number from reserve_ammo: 20 against 45 here.
    EXPECT_EQ(shotgun.initial_reserve, 20);
    EXPECT_TRUE(shotgun.clip_reload);
    EXPECT_EQ(shotgun.short_ranged_distance, 25);
    EXPECT_FALSE(get_weapon_profile(62).clip_reload);

    const auto& medpack = get_weapon_profile(51);
    EXPECT_EQ(medpack.category, CAT_DEPLOYABLE);
    EXPECT_EQ(medpack.clip_size, 2);
    EXPECT_EQ(medpack.reload_time, 1.5);
    EXPECT_EQ(medpack.base_damage, 0);
    for (const auto& row : WEAPON_CATALOG()) EXPECT_EQ(row.damage_type, DMG_WEAPON);
}

TEST(WeaponCatalog, SharedNumbers) {
    EXPECT_EQ(MAX_HEALTH(), 100);
    EXPECT_EQ(MAX_BLOCKS(), 3000);
    EXPECT_EQ(DEFAULT_BLOCK_HEALTH(), 5.0);
    EXPECT_EQ(MELEE_RANGE(), 4.0);
    EXPECT_EQ(WEAPON_RANGE(), 10000.0);
    EXPECT_DOUBLE_EQ(PLAYER_WIDTH_HALF(), 0.45);
    EXPECT_DOUBLE_EQ(PLAYER_HEIGHT(), 2.7);
    EXPECT_DOUBLE_EQ(PLAYER_CROUCH_HEIGHT(), 1.8);
    EXPECT_EQ(WATER_LEVEL(), 238);
    EXPECT_EQ(MAX_BUILD_Z(), 238);
    // Vector equality compares position by position, so these lists fix the order as well as the
    // members.
    EXPECT_EQ(DEFAULT_TEAM_CLASSES(), (std::vector<int>{0, 1, 12, 3, 16, 17}));
    EXPECT_EQ(SPADE_TOOL_IDS(), (std::vector<int>{0, 1, 2, 3, 4, 24, 34, 44, 45, 49, 50, 52}));
    EXPECT_EQ(GRENADE_TOOL_IDS(), (std::vector<int>{32, 11, 33, 54, 20, 21, 12, 13}));
    EXPECT_EQ(KILL_TYPES().size(), 37u);
    EXPECT_EQ(KILL_TYPES().at("WEAPON_KILL"), 0);
    EXPECT_EQ(KILL_TYPES().at("C4_KILL"), 36);
    EXPECT_EQ(DAMAGE_TYPES().size(), 44u);
    EXPECT_EQ(DAMAGE_TYPES().at("PICKAXE_DAMAGE"), 0);
    EXPECT_EQ(DAMAGE_TYPES().at("WEAPON_DAMAGE"), DMG_WEAPON);
    EXPECT_EQ(DAMAGE_TYPES().at("UNKNOWN_DAMAGE"), 43);
}

TEST(WeaponCatalog, BuildHeightAndTeams) {
    EXPECT_FALSE(build_z_is_safe(0));
    EXPECT_TRUE(build_z_is_safe(1));
    EXPECT_TRUE(build_z_is_safe(238));
    EXPECT_FALSE(build_z_is_safe(239));
    // The fraction is dropped before the range test: 238.7 counts as 238 and passes, 0.9 + 0.2
    // counts as 1 and passes, 0.99 counts as 0 and fails.
    EXPECT_TRUE(build_z_is_safe(238.7));
    EXPECT_TRUE(build_z_is_safe(0.9 + 0.2));
    EXPECT_FALSE(build_z_is_safe(0.99));
    // NaN and 1e300 have no int value, and converting them would be undefined behaviour, so they
    // have to be refused before any conversion.
    EXPECT_FALSE(build_z_is_safe(std::nan("")));
    EXPECT_FALSE(build_z_is_safe(1e300));
    // Text may carry spaces around the number. Words, an empty string, a doubled sign and a number
    // too long for an integer give false instead of throwing.
    EXPECT_TRUE(build_z_is_safe(std::string_view(" 12 ")));
    EXPECT_FALSE(build_z_is_safe(std::string_view("high")));
    EXPECT_FALSE(build_z_is_safe(std::string_view("")));
    EXPECT_FALSE(build_z_is_safe(std::string_view("+-5")));
    EXPECT_FALSE(build_z_is_safe(std::string_view("99999999999999999999")));

    EXPECT_TRUE(is_playable_team(2));
    EXPECT_TRUE(is_playable_team(3));
    EXPECT_FALSE(is_playable_team(0));
    EXPECT_FALSE(is_playable_team(1));
    EXPECT_EQ(get_enemy_team(2), 3);
    EXPECT_EQ(get_enemy_team(3), 2);
    // A team that isn't playable has no opponent, so the answer falls back to 2.
    EXPECT_EQ(get_enemy_team(0), 2);
    EXPECT_EQ(get_enemy_team(1), 2);
}

}  // namespace
}  // namespace kelvarn::weapons

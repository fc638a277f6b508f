/*
 * Pins the retail numbers in two forms: named C++ constants, held by static_assert so that a wrong
 * value stops the build, and the run-time table, which is asked by name. The table tells a flat
 * name, read with int_or, from a member of a named type, read with enum_member_or, and the same
 * text can give different numbers in the two. Where a lookup takes a fallback, the expected number
 * differs from it unless the test is about absence, so a missing name shows up as a mismatch. The
 * tests only read the table and can run in any order.
 */
#include "shared/retail_enums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/errors.h"
#include "shared/retail_constants.h"

namespace kelvarn::retail {
namespace {

const RetailTable& table() {
    return retail_constants().table();
}

TEST(RetailEnums, CompileTimeIdentitiesKeepTheRetailNumbers) {
    static_assert(RIFLE_TOOL == 6 && DISGUISE_TOOL == 64 && NOOF_SELECTABLE_TOOLS == 65);
    // The scoped and flat spellings are pinned side by side: CLASS::MEDIC and CLASS_MEDIC must
    // both stay 17, with NOOF one past them at 18.
    static_assert(CLASS::SOLDIER == 0 && CLASS::MEDIC == 17 && CLASS_MEDIC == 17);
    static_assert(CLASS_NOOF == 18 && CLASS::NOOF == 18);
    static_assert(DISCONNECT::ERROR_FULL == 4 && ERROR_DATA == 13 && ERROR_MATCH_ENDED == 18);
    static_assert(ERROR_UNKNOWN == 31 && ERROR_HOST_HAS_LEFT == 22);
    static_assert(C4_KILL == 36 && BLOCKFIRE_KILL == 25 && HEALTHCRATE_HP == 20);
    static_assert(UNKNOWN_DAMAGE == 43 && BLOCKFIRE_DAMAGE == 25 && WEAPON_DAMAGE == 6);
    static_assert(MOST_DOMINATIONS == 29 && NOOF_GAME_STATS_TO_SHOW == 3);
    static_assert(UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE == 18);
    // SERVERMODE_NOOF is 5, below both values beside it, so it cannot serve as an upper bound for
    // SERVERMODE numbers.
    static_assert(SERVERMODE_ANY == 15 && SERVERMODE_MONITOR == 16 && SERVERMODE_NOOF == 5);
    static_assert(CLASS_PREFABS_MEDIC == 14 && MAP_PREFABS == 8 && DEFAULT_PREFABS == 7);
    static_assert(JETPACK_DAMAGE_MULTIPLIER == 7 && TEAM_SCORES_DRAW == 8);
    static_assert(MAP_IS_UGC_CLIENT == 2 && UGC_REQUEST_MAPINFO == 4 && FACE_BOTTOM == 5);
    static_assert(HIT::PART_ENTITY2 == 8 && CHAT::CHAT_BIG == 3);
    SUCCEED();
}

TEST(RetailEnums, ItemIdsAboveTheTools) {
    // The tools end at 64, so their count, 65, is the first number after them, and NO_JETPACK
    // takes it.
    static_assert(NO_JETPACK == NOOF_SELECTABLE_TOOLS && NO_JETPACK == 65);
    static_assert(JETPACK_NORMAL == 66 && JETPACK_UGCBUILDER == 69 && NUMBER_OF_WEAPONS == 66);
    static_assert(A370 == 72);
    // 70 and 71 have no name: no flat whole number of the table maps to them as an item id.
    for (const char* name : {"NO_JETPACK", "JETPACK_NORMAL", "JETPACK2", "JETPACK_ENGINEER",
                             "JETPACK_UGCBUILDER", "A370"}) {
        // The loop only rules out 70 and 71; the exact check after it is what shows that A370 is
        // in the table.
        const std::int64_t id = table().int_or(name, -1);
        EXPECT_NE(id, 70) << name;
        EXPECT_NE(id, 71) << name;
    }
    EXPECT_EQ(table().int_or("A370", -1), 72);
}

TEST(RetailEnums, TeamAliasesAreTheSameMembers) {
    static_assert(TEAM::BLUE == TEAM::TEAM1 && TEAM::GREEN == TEAM::TEAM2);
    static_assert(TEAM::SPECTATOR == 0 && TEAM::NEUTRAL == 1);
    const auto members = table().enum_members("TEAM");
    // Six names are used here but the list has four entries, so an alias gets no entry of its own.
    // The lookups below still find BLUE and TEAM1 alike.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(table().enum_member_or("TEAM", "BLUE", -1), 2);
    EXPECT_EQ(table().enum_member_or("TEAM", "TEAM1", -1), 2);
    EXPECT_EQ(table().enum_member_or("TEAM", "GREEN", -1), 3);
}

TEST(RetailEnums, AutopistolStatisticQuirk) {
    // One name carries two numbers: 238 as a member of SCORE_REASON and 250 as a flat name. Code
    // that swaps one form for the other changes the statistic it counts.
    static_assert(SCORE_REASON::SPECIALIST_AUTOPISTOL_KILLS == 238);
    static_assert(SPECIALIST_AUTOPISTOL_KILLS == 250);
    EXPECT_EQ(table().enum_member_or("SCORE_REASON", "SPECIALIST_AUTOPISTOL_KILLS", -1), 238);
    EXPECT_EQ(table().int_or("SPECIALIST_AUTOPISTOL_KILLS", -1), 250);
    EXPECT_FALSE(table().contains("SPECIALIST_ASSAULTRIFLE__KILLS"));
    // Inside SCORE_REASON, 250 belongs to the spelling with two underscores, which has no flat
    // entry at all.
    EXPECT_EQ(table().enum_member_or("SCORE_REASON", "SPECIALIST_ASSAULTRIFLE__KILLS", -1), 250);
    EXPECT_EQ(table().int_or("MAX_NOOF_SCORE_REASONS", -1), 251);
    // No flat name holds 238.
    for (const auto& [name, value] : table().entries()) {
        // The kind is tested first because the table mixes kinds and as_int() throws on a text
        // value. Only names containing KILLS are ruled out for 238.
        if (value.kind() == RetailValue::Kind::Int && value.as_int() == 238) {
            EXPECT_EQ(name.find("KILLS"), std::string::npos) << name;
        }
    }
}

TEST(RetailEnums, EntityNamesAndAliases) {
    static_assert(ENTITY::ROCKET_TURRET == 8 && ROCKET_TURRET_ENTITY == 8);
    static_assert(ENTITY::UNKNOWN_ENTITY1 == 30 && MEDPACK_ENTITY == 30);
    static_assert(CHEMICAL_BOMB_ENTITY == 32 && CHEMICALBOMB_ENTITY == 32);
    static_assert(PROJECTILE_MINE_ENTITY == 37 && MINE_PROJECTILE_ENTITY == 37);
    static_assert(RIOT_SHIELD_ENTITY == 39 && CAPTURE_POINT_ENTITY == 25);
    EXPECT_EQ(table().int_or("UNKNOWN_ENTITY1", -1), 30);
    // Both flat names resolve to 30, so going from a number back to a name has no single answer
    // here.
    EXPECT_EQ(table().int_or("MEDPACK_ENTITY", -1), 30);
    EXPECT_EQ(table().enum_member_or("ENTITY", "ROCKET_TURRET", -1), 8);
    // The member name is not a flat name where the flat list renames it.
    EXPECT_FALSE(table().contains("ROCKET_TURRET"));
    EXPECT_EQ(table().enum_members("ENTITY").size(), 40u);
}

TEST(RetailEnums, SetTypeAndFlatSetKindsDiffer) {
    // The number 2 appears under both spellings with different meanings: SET::CARRIER is a member
    // of the type, SET_VELOCITY a flat name. The shared prefix does not join them.
    static_assert(SET::CARRIER == 2 && SET_VELOCITY == 2 && SET_PLAYER == 3);
    static_assert(SET_CHASE_CAM == 9);
    EXPECT_EQ(table().enum_member_or("SET", "CARRIER", -1), 2);
    EXPECT_EQ(table().int_or("SET_VELOCITY", -1), 2);
}

TEST(RetailEnums, LookupByTextFallsBackNeverThrows) {
    EXPECT_EQ(table().enum_member_or("KILL", "HEADSHOT_KILL", -1), 1);
    EXPECT_EQ(table().enum_member_or("KILL", "NO_SUCH_KILL", 99), 99);
    // An unknown type takes the same way out as an unknown member: the caller's fallback comes
    // back, here 7.
    EXPECT_EQ(table().enum_member_or("NO_SUCH_TYPE", "HEADSHOT_KILL", 7), 7);
    EXPECT_EQ(table().int_or("DYNAMITE_FUSE_TIME", 42), 42);
    EXPECT_DOUBLE_EQ(table().double_or("DYNAMITE_FUSE_TIME", 7.0), 7.0);
    // at() is the strict lookup: the name that gave 42 and 7.0 above throws KeyError here.
    EXPECT_THROW(table().at("DYNAMITE_FUSE_TIME"), KeyError);
}

TEST(RetailEnums, KillMembersInNameOrder) {
    const auto kills = table().enum_members("KILL");
    // ASSERT rather than EXPECT, since front() and back() below must not run on an empty list.
    ASSERT_EQ(kills.size(), 37u);
    EXPECT_EQ(kills.front().first, "AIRSTRIKE_KILL");
    EXPECT_EQ(kills.front().second.as_int(), 16);
    EXPECT_EQ(kills.back().first, "WEAPON_KILL");
    // The strict comparison proves both the order and that no name occurs twice.
    for (std::size_t i = 1; i < kills.size(); ++i) EXPECT_LT(kills[i - 1].first, kills[i].first);
}

TEST(RetailEnums, TimeScoreStatisticsByEnding) {
    const auto names = table().names_ending_with("_TIME_SCORE");
    // These names are not sorted by text: ANCIENT_EGYPT comes first and ALCATRAZ last. Their
    // values, 162 and 181, span 20 numbers, as many as there are names.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "ANCIENT_EGYPT_TIME_SCORE");
    EXPECT_EQ(names.back(), "ALCATRAZ_TIME_SCORE");
    EXPECT_EQ(table().int_or(names.front(), -1), 162);
    EXPECT_EQ(table().int_or(names.back(), -1), 181);
}

TEST(RetailEnums, PrefabIsAGroupOfTexts) {
    // The spelling of a name and of its text can differ, so a text cannot be derived from the
    // constant's name; both must be kept as they are.
    EXPECT_EQ(PREFAB::PREFAB_UTLRABARRIER, "prefab_ultrabarrier");
    EXPECT_EQ(PREFAB::PREFAB_CALTRAP, "prefab_caltrop");
    EXPECT_EQ(PREFAB::PREFAB_SUPERDOOM, "prefab_superdome");
    const RetailValue* prefab = table().find("PREFAB");
    ASSERT_NE(prefab, nullptr);
    const RetailValue* platform = prefab->enum_type().find("PREFAB_PLATFORM");
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platform->as_text(), "prefab_platform");
    EXPECT_EQ(prefab->enum_type().members.size(), 18u);
}

}  // namespace
}  // namespace kelvarn::retail

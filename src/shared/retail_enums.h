/*
 * Turns lists of (name, value) pairs into compile-time constants by handing each list a macro that
 * writes one declaration per pair. The lists are defined first; the structs then expand them into
 * scoped members such as WEAPON::RIFLE_TOOL, and a later block expands the flat lists into
 * namespace constants such as RIFLE_TOOL. Some flat lists reuse a struct's list, so one edit
 * reaches both forms, while others are written out separately and have to be kept in step by hand.
 * A few constants that no flat list carries are derived last, because they read values declared
 * before them. Nothing here runs or holds changeable state.
 */
#pragma once

// Retail numeric identities: tool, item, class, team, kill, damage, entity, disconnect, score
// reason and the smaller vocabularies of the retail client. They travel in packets and key every
// data table, so they are compile-time constants and never renumbered; read them directly
// (`retail::RIFLE_TOOL`, `retail::CLASS::SOLDIER`, `retail::DISCONNECT::ERROR_FULL`).
// The same names are also entries of the retail constants table (retail_constants.h), which
// serves lookups by text and the listings by type or by ending.
//
// Each list below is an X-macro of (name, value) so the constants and the table rows come from
// one source.

#include <string_view>

namespace kelvarn::retail {

// Used as the X argument inside a struct body, so X(RIFLE_TOOL, 6) becomes a static constexpr int
// named RIFLE_TOOL with the value 6. The semicolon is part of the macro, which is why the lists
// have no separators between their entries. A static constexpr data member is implicitly inline
// since C++17, so no definition in a source file is needed. Scoping lets two vocabularies share a
// name: MODE::ZOMBIE is 2 and CLASS::ZOMBIE is 4.
#define KELVARN_RETAIL_MEMBER(name, value) static constexpr int name = value;
// The namespace-scope counterpart of the member macro. The inline keyword gives all translation
// units that include the header one shared constant instead of a private copy in each. Since all
// flat names land in the same namespace, a name may occur once across all the flat lists: a second
// declaration is a redefinition error even when the value is equal. Values may repeat freely, as
// 66 does for NUMBER_OF_WEAPONS and JETPACK_NORMAL.
#define KELVARN_RETAIL_FLAT(name, value) inline constexpr int name = value;

// `ACTION`: 5 members.
#define KELVARN_RETAIL_ACTION(X) \
    X(BUILD, 0)                  \
    X(DESTROY, 1)                \
    X(SPADE, 2)                  \
    X(GRENADE, 3)                \
    X(WEAPON, 4)

// `SCORE`: 2 members.
#define KELVARN_RETAIL_SCORE(X) \
    X(TEAM, 0)                  \
    X(PLAYER, 1)

// `SET`: 4 members.
#define KELVARN_RETAIL_SET(X) \
    X(STATE, 0)               \
    X(POSITION, 1)            \
    X(CARRIER, 2)             \
    X(ORIENTATION, 3)

// `DAMAGE`: 3 members.
#define KELVARN_RETAIL_DAMAGE(X) \
    X(SELF, 0)                   \
    X(OTHER, 1)                  \
    X(HEAL, 2)

// `TEAM`: 4 members.
#define KELVARN_RETAIL_TEAM(X) \
    X(TEAM_SPECTATOR, 0)       \
    X(TEAM_NEUTRAL, 1)         \
    X(TEAM1, 2)                \
    X(TEAM2, 3)

// `MODE`: 13 members.
#define KELVARN_RETAIL_MODE(X) \
    X(NORMAL, 0)               \
    X(DEMOLITION, 1)           \
    X(ZOMBIE, 2)               \
    X(MULTIHILL, 3)            \
    X(OCCUPATION, 4)           \
    X(DIAMONDMINE, 5)          \
    X(TDM, 6)                  \
    X(VIP, 7)                  \
    X(CTF, 8)                  \
    X(TERRITORY, 9)            \
    X(TUTORIAL, 10)            \
    X(CCTF, 11)                \
    X(UGC, 12)

// `CLASS`: 19 members.
#define KELVARN_RETAIL_CLASS(X) \
    X(SOLDIER, 0)               \
    X(SCOUT, 1)                 \
    X(ROCKETEER, 2)             \
    X(MINER, 3)                 \
    X(ZOMBIE, 4)                \
    X(CLASSIC_SOLDIER, 5)       \
    X(GANGSTER_1, 6)            \
    X(GANGSTER_2, 7)            \
    X(GANGSTER_3, 8)            \
    X(GANGSTER_4, 9)            \
    X(GANGSTER_VIP_1, 10)       \
    X(GANGSTER_VIP_2, 11)       \
    X(ENGINEER, 12)             \
    X(UGCBUILDER, 13)           \
    X(FAST_ZOMBIE, 14)          \
    X(JUMP_ZOMBIE, 15)          \
    X(SPECIALIST, 16)           \
    X(MEDIC, 17)                \
    X(NOOF, 18)

// `WEAPON`: 66 members.
#define KELVARN_RETAIL_WEAPON(X)        \
    X(PICKAXE_TOOL, 0)                  \
    X(KNIFE_TOOL, 1)                    \
    X(SPADE_TOOL, 2)                    \
    X(SUPERSPADE_TOOL, 3)               \
    X(CLASSIC_SPADE_TOOL, 4)            \
    X(BLOCK_TOOL, 5)                    \
    X(RIFLE_TOOL, 6)                    \
    X(SMG_TOOL, 7)                      \
    X(MINIGUN_TOOL, 8)                  \
    X(SHOTGUN_TOOL, 9)                  \
    X(SHOTGUN2_TOOL, 10)                \
    X(GRENADE_TOOL, 11)                 \
    X(RPG_TOOL, 12)                     \
    X(RPG2_TOOL, 13)                    \
    X(DRILLGUN_TOOL, 14)                \
    X(MG_TOOL, 15)                      \
    X(ROCKET_TURRET_TOOL, 16)           \
    X(PISTOL_TOOL, 17)                  \
    X(SNIPER_TOOL, 18)                  \
    X(SNIPER2_TOOL, 19)                 \
    X(LANDMINE_TOOL, 20)                \
    X(DYNAMITE_TOOL, 21)                \
    X(FLAREBLOCK_TOOL, 22)              \
    X(PREFAB_TOOL, 23)                  \
    X(ZOMBIEHAND_TOOL, 24)              \
    X(BOMB_TOOL, 25)                    \
    X(DIAMOND_TOOL, 26)                 \
    X(SHRAPNEL_TOOL, 27)                \
    X(ZOMBIE_PREFAB_TOOL, 28)           \
    X(SNOWBLOWER_TOOL, 29)              \
    X(INTEL_TOOL, 30)                   \
    X(CLASSIC_GRENADE_TOOL, 31)         \
    X(ANTIPERSONNEL_GRENADE_TOOL, 32)   \
    X(MOLOTOV_TOOL, 33)                 \
    X(CROWBAR_TOOL, 34)                 \
    X(TOMMYGUN_TOOL, 35)                \
    X(SNUB_PISTOL_TOOL, 36)             \
    X(CLASSIC_SHOTGUN_TOOL, 37)         \
    X(CLASSIC_SMG_TOOL, 38)             \
    X(NULL_TOOL, 39)                    \
    X(FAKE_PISTOL_TOOL, 40)             \
    X(UGC_TOOL, 41)                     \
    X(UGC_PREFAB_TOOL, 42)              \
    X(PAINTBRUSH_TOOL, 43)              \
    X(UGC_PICKAXE_TOOL, 44)             \
    X(UGC_SUPERSPADE_TOOL, 45)          \
    X(UGC_RPG2_TOOL, 46)                \
    X(UGC_DRILLGUN_TOOL, 47)            \
    X(UGC_SNOWBLOWER_TOOL, 48)          \
    X(RIOTSTICK_TOOL, 49)               \
    X(MACHETE_TOOL, 50)                 \
    X(MEDPACK_TOOL, 51)                 \
    X(RIOTSHIELD_TOOL, 52)              \
    X(AUTOMATIC_PISTOL_TOOL, 53)        \
    X(CHEMICALBOMB_TOOL, 54)            \
    X(GRENADE_LAUNCHER_WEAPON_TOOL, 55) \
    X(RADAR_STATION_TOOL, 56)           \
    X(STICKY_GRENADE_TOOL, 57)          \
    X(MINE_LAUNCHER_TOOL, 58)           \
    X(C4_TOOL, 59)                      \
    X(ASSAULT_RIFLE_TOOL, 60)           \
    X(LIGHT_MACHINE_GUN_TOOL, 61)       \
    X(AUTO_SHOTGUN_TOOL, 62)            \
    X(BLOCK_SUCKER_TOOL, 63)            \
    X(DISGUISE_TOOL, 64)                \
    X(NOOF_SELECTABLE_TOOLS, 65)

// `SCORE_REASON`: 251 members. The list is cut at 238 and 250 because the flat score reasons
// below carry every member but those two.
#define KELVARN_RETAIL_SCORE_REASONS_TO_237(X)       \
    X(NO_SCORE_REASON, 0)                            \
    X(KILL_SCORE_REASON, 1)                          \
    X(SUICIDE_SCORE_REASON, 2)                       \
    X(KILL_SCORE_HEADSHOT_REASON, 3)                 \
    X(KILL_SCORE_MELEE_REASON, 4)                    \
    X(KILL_SCORE_ASSIST_REASON, 5)                   \
    X(KILL_SCORE_TEAMKILL_REASON, 6)                 \
    X(KILL_SCORE_REVENGE_REASON, 7)                  \
    X(KILL_SCORE_DISTRACT_REASON, 8)                 \
    X(KILL_SCORE_PAYBACK_REASON, 9)                  \
    X(KILL_SCORE_RELOAD_REASON, 10)                  \
    X(KILL_SCORE_DEFEND_REASON, 11)                  \
    X(VIP_SURVIVE_SCORE_REASON, 12)                  \
    X(VIP_ESCORT_SCORE_REASON, 13)                   \
    X(VIP_KILLENEMYVIP_SCORE_REASON, 14)             \
    X(VIP_DISTRACT_SCORE_REASON, 15)                 \
    X(VIP_KILL_SCORE_REASON, 16)                     \
    X(VIP_ASSAULT_SCORE_REASON, 17)                  \
    X(VIP_ASSAULT_ENEMY_SCORE_REASON, 18)            \
    X(VIP_DEFEND_SCORE_REASON, 19)                   \
    X(TC_OCCUPY_SCORE_REASON, 20)                    \
    X(TC_CLAIM_SCORE_REASON, 21)                     \
    X(TC_CONTROL_SCORE_REASON, 22)                   \
    X(TC_DEFEND_SCORE_REASON, 23)                    \
    X(TC_ASSAULT_SCORE_REASON, 24)                   \
    X(TC_CONTEND_SCORE_REASON, 25)                   \
    X(OCC_OCCUPY_SCORE_REASON, 26)                   \
    X(OCC_CARRY_SCORE_REASON, 27)                    \
    X(OCC_BOOM_SCORE_REASON, 28)                     \
    X(OCC_DISTRACT_SCORE_REASON, 29)                 \
    X(OCC_CARRIER_DEFEND_SCORE_REASON, 30)           \
    X(OCC_DEFEND_SCORE_REASON, 31)                   \
    X(OCC_ASSAULT_SCORE_REASON, 32)                  \
    X(OCC_SURVIVE_SCORE_REASON, 33)                  \
    X(OCC_INTERCEPT_SCORE_REASON, 34)                \
    X(OCC_LASTMAN_TOTAL, 35)                         \
    X(OCC_DISPOSAL_SCORE_REASON, 36)                 \
    X(OCC_INTERCEPT_DISPOSAL_SCORE_REASON, 37)       \
    X(DIA_CAPTURE_SCORE_REASON, 38)                  \
    X(DIA_UNCOVER_SCORE_REASON, 39)                  \
    X(DIA_CARRY_SCORE_REASON, 40)                    \
    X(DIA_ESCORT_SCORE_REASON, 41)                   \
    X(DIA_DISTRACT_SCORE_REASON, 42)                 \
    X(DIA_CARRIER_DEFEND_SCORE_REASON, 43)           \
    X(DIA_DEFEND_SCORE_REASON, 44)                   \
    X(DIA_ASSAULT_SCORE_REASON, 45)                  \
    X(DIA_INTERCEPT_SCORE_REASON, 46)                \
    X(DIA_STEAL_TOTAL, 47)                           \
    X(DIA_FINDANDCASHIN_TOTAL, 48)                   \
    X(CTF_CAPTURE_SCORE_REASON, 49)                  \
    X(CTF_CARRY_SCORE_REASON, 50)                    \
    X(CTF_ESCORT_SCORE_REASON, 51)                   \
    X(CTF_CLAIM_SCORE_REASON, 52)                    \
    X(CTF_DISTRACT_SCORE_REASON, 53)                 \
    X(CTF_DEFEND_SCORE_REASON, 54)                   \
    X(CTF_ASSAULT_SCORE_REASON, 55)                  \
    X(CTF_ASSAULT_ENEMY_SCORE_REASON, 56)            \
    X(CTF_CARRIER_DEFEND_SCORE_REASON, 57)           \
    X(CTF_INTERCEPT_SCORE_REASON, 58)                \
    X(ZOM_SURVIVE_SCORE_REASON, 59)                  \
    X(ZOM_LASTMAN_SCORE_REASON, 60)                  \
    X(ZOM_KILLSURVIVOR_SCORE_REASON, 61)             \
    X(ZOM_LASTMAN_ZOMBIEKILL_SCORE_REASON, 62)       \
    X(ZOM_ZOMBIES_KILLED_TOTAL, 63)                  \
    X(ZOM_TIME_SURVIVED_TOTAL, 64)                   \
    X(ZOM_LASTMAN_TIME_TOTAL, 65)                    \
    X(ZOM_PISTOL_ZOMBIEKILL_TOTAL, 66)               \
    X(ZOM_LASTMAN_KILLS_TOTAL, 67)                   \
    X(ZOM_LASTMANSTANDING_TOTAL, 68)                 \
    X(DEM_DESTROY_SCORE_REASON, 69)                  \
    X(DEM_REPAIR_SCORE_REASON, 70)                   \
    X(DEM_DEFEND_SCORE_REASON, 71)                   \
    X(DEM_ASSAULT_SCORE_REASON, 72)                  \
    X(DEM_REPAIR_TOTAL, 73)                          \
    X(DEM_DAMAGE_TOTAL, 74)                          \
    X(DEM_FINAL_DAMAGE_TOBASE_TOTAL, 75)             \
    X(MH_OCCUPY_SCORE_REASON, 76)                    \
    X(MH_FIRST_SCORE_REASON, 77)                     \
    X(MH_CLAIM_SCORE_REASON, 78)                     \
    X(MH_CONTROL_SCORE_REASON, 79)                   \
    X(MH_DEFEND_SCORE_REASON, 80)                    \
    X(MH_ASSAULT_SCORE_REASON, 81)                   \
    X(MH_CONTEST_SCORE_REASON, 82)                   \
    X(MH_SURVIVE_AIRSTRIKE_TOTAL, 83)                \
    X(MH_TRIGGER_AIRSTRIKE_TOTAL, 84)                \
    X(ZOMBIE_HUMANS_KILLED_TOTAL, 85)                \
    X(ZOMBIE_HUMANS_KILLED_IN_WATER_TOTAL, 86)       \
    X(ZOMBIE_HUMANS_KILLED_AS_PATIENTZERO_TOTAL, 87) \
    X(ZOMBIE_BLOCKS_DESTROYED_TOTAL, 88)             \
    X(ZOMBIE_HANDS_KILLS_TOTAL, 89)                  \
    X(SOLDIER_MINIGUN_KILLS, 90)                     \
    X(SOLDIER_RPG_KILLS, 91)                         \
    X(SOLDIER_RPG2_KILLS, 92)                        \
    X(SOLDIER_PISTOL_KILLS, 93)                      \
    X(SOLDIER_GRENADE_KILLS, 94)                     \
    X(SOLDIER_APG_KILLS, 95)                         \
    X(SOLDIER_SNOWBLOWER_KILLS, 96)                  \
    X(SOLDIER_SPADE_KILLS, 97)                       \
    X(SOLDIER_KNIFE_KILLS, 98)                       \
    X(SOLDIER_MINIGUN_DEMOLISH_TOTAL, 99)            \
    X(SOLDIER_RPG_FALL_TOTAL, 100)                   \
    X(SOLDIER_AIRBORNE_ROCKET_KILLS, 101)            \
    X(SCOUT_SNIPER_KILLS, 102)                       \
    X(SCOUT_SNIPER2_KILLS, 103)                      \
    X(SCOUT_LANDMINE_KILLS, 104)                     \
    X(SCOUT_SNOWBLOWER_KILLS, 105)                   \
    X(SCOUT_PICKAXE_KILLS, 106)                      \
    X(SCOUT_KNIFE_KILLS, 107)                        \
    X(SCOUT_SNIPER_STREAK3_TOTAL, 108)               \
    X(SCOUT_SNIPER_STREAK6_TOTAL, 109)               \
    X(SCOUT_SNIPER_HEADSHOT_TOTAL, 110)              \
    X(SCOUT_SNIPER2_SPEED_TOTAL, 111)                \
    X(ROCKETEER_SMG_KILLS, 112)                      \
    X(ROCKETEER_TURRET_KILLS, 113)                   \
    X(ROCKETEER_GRENADE_KILLS, 114)                  \
    X(ROCKETEER_SPADE_KILLS, 115)                    \
    X(ROCKETEER_PICKAXE_KILLS, 116)                  \
    X(ROCKETEER_JETPACK_KILLS, 117)                  \
    X(ROCKETEER_JETPACK_GRENADE_KILLS, 118)          \
    X(ROCKETEER_JETPACK_SMG_KILLS, 119)              \
    X(MINER_SHOTGUN_KILLS, 120)                      \
    X(MINER_SHOTGUN2_KILLS, 121)                     \
    X(MINER_DYNAMITE_KILLS, 122)                     \
    X(MINER_SNOWBLOWER_KILLS, 123)                   \
    X(MINER_SUPERSPADE_KILLS, 124)                   \
    X(MINER_PICKAXE_KILLS, 125)                      \
    X(MINER_DRILL_DEMOLISH_TOTAL, 126)               \
    X(MINER_DYNAMITE_BELOW_KILLS, 127)               \
    X(MINER_SHOTGUN_HEADSHOT_TOTAL, 128)             \
    X(MINER_SHOTGUN_ZOMBIE_KILLS, 129)               \
    X(GANGSTER_TOMMYGUN_KILLS, 130)                  \
    X(GANGSTER_PISTOL_KILLS, 131)                    \
    X(GANGSTER_MOLOTOV_KILLS, 132)                   \
    X(GANGSTER_CROWBAR_KILLS, 133)                   \
    X(CLASSIC_SOLDIER_RIFLE_KILLS, 134)              \
    X(CLASSIC_SOLDIER_GRENADE_KILLS, 135)            \
    X(CLASSIC_SOLDIER_SPADE_KILLS, 136)              \
    X(CLASSIC_SOLDIER_RIFLE_HEADSHOT_TOTAL, 137)     \
    X(CLASSIC_SOLDIER_INTEL_KILLS, 138)              \
    X(COMBAT_5INAROW_TOTAL, 139)                     \
    X(COMBAT_10INAROW_TOTAL, 140)                    \
    X(COMBAT_15INAROW_TOTAL, 141)                    \
    X(COMBAT_DISTANCE_RAN_TOTAL, 142)                \
    X(COMBAT_AMMO_DROP_TOTAL, 143)                   \
    X(COMBAT_HEALTH_DROP_TOTAL, 144)                 \
    X(COMBAT_BLOCK_DROP_TOTAL, 145)                  \
    X(COMBAT_GRENADE_DEMOLISH_TOTAL, 146)            \
    X(COMBAT_KILL_JETPACK_TOTAL, 147)                \
    X(COMBAT_PICKAXE_KILLS, 148)                     \
    X(COMBAT_PISTOL_KILLS, 149)                      \
    X(COMBAT_SPADE_KILLS, 150)                       \
    X(COMBAT_TURRET_EVASION_TOTAL, 151)              \
    X(COMBAT_TEABAG_TOTAL, 152)                      \
    X(COMBAT_TEABAG_CLASSIC_TOTAL, 153)              \
    X(COMBAT_KILLSATLOWHEALTH_TOTAL, 154)            \
    X(COMBAT_TIMEINAIR_TOTAL, 155)                   \
    X(MAP_SINGLEBLOCKS_ADDED_TOTAL, 156)             \
    X(MAP_PREFAB_ADDED_TOTAL, 157)                   \
    X(MAP_BLOCKS_DESTROYED_TOTAL, 158)               \
    X(GAME_WINS_TOTAL, 159)                          \
    X(GAME_LOSSES_TOTAL, 160)                        \
    X(GAME_DRAWS_TOTAL, 161)                         \
    X(ANCIENT_EGYPT_TIME_SCORE, 162)                 \
    X(ARCTIC_BASE_TIME_SCORE, 163)                   \
    X(BRAN_CASTLE_TIME_SCORE, 164)                   \
    X(DRAGON_ISLAND_TIME_SCORE, 165)                 \
    X(LONDON_TIME_SCORE, 166)                        \
    X(LUNAR_BASE_TIME_SCORE, 167)                    \
    X(MAYAN_JUNGLE_TIME_SCORE, 168)                  \
    X(SPOOKY_MANSION_TIME_SCORE, 169)                \
    X(TOKYO_NEON_TIME_SCORE, 170)                    \
    X(HIESVILLE_TIME_SCORE, 171)                     \
    X(BLOCK_NESS_TIME_SCORE, 172)                    \
    X(CASTLE_WARS_TIME_SCORE, 173)                   \
    X(DOUBLE_DRAGON_TIME_SCORE, 174)                 \
    X(WW1_TIME_SCORE, 175)                           \
    X(TO_THE_BRIDGE_TIME_SCORE, 176)                 \
    X(CROSSROADS_TIME_SCORE, 177)                    \
    X(WINTER_VALLEY_TIME_SCORE, 178)                 \
    X(TRENCHES_TIME_SCORE, 179)                      \
    X(CITY_OF_CHICAGO_TIME_SCORE, 180)               \
    X(ALCATRAZ_TIME_SCORE, 181)                      \
    X(ZOM_MODE_SCORE_REASON, 182)                    \
    X(TDM_MODE_SCORE_REASON, 183)                    \
    X(DIA_MODE_SCORE_REASON, 184)                    \
    X(OC_MODE_SCORE_REASON, 185)                     \
    X(DEM_MODE_SCORE_REASON, 186)                    \
    X(MH_MODE_SCORE_REASON, 187)                     \
    X(VIP_MODE_SCORE_REASON, 188)                    \
    X(CTF_MODE_SCORE_REASON, 189)                    \
    X(TC_MODE_SCORE_REASON, 190)                     \
    X(CCTF_MODE_SCORE_REASON, 191)                   \
    X(TDM_TOTAL_SCORE, 192)                          \
    X(VIP_TOTAL_SCORE, 193)                          \
    X(TC_TOTAL_SCORE, 194)                           \
    X(OCC_TOTAL_SCORE, 195)                          \
    X(DIA_TOTAL_SCORE, 196)                          \
    X(CTF_TOTAL_SCORE, 197)                          \
    X(ZOM_TOTAL_SCORE, 198)                          \
    X(DEM_TOTAL_SCORE, 199)                          \
    X(MH_TOTAL_SCORE, 200)                           \
    X(COMPLETE_TOTAL_SCORE, 201)                     \
    X(COM_TDM_ASSIST, 202)                           \
    X(COM_TDM_RETRIBUTION, 203)                      \
    X(COM_VIP_SURVIVE, 204)                          \
    X(COM_VIP_ASSAULT, 205)                          \
    X(COM_VIP_DEFEND, 206)                           \
    X(COM_VIP_ESCORT, 207)                           \
    X(COM_TC_CONTEND, 208)                           \
    X(COM_OCC_CARRY, 209)                            \
    X(COM_OCC_ASSIST, 210)                           \
    X(COM_OCC_DEFEND, 211)                           \
    X(COM_OCC_SURVIVAL, 212)                         \
    X(COM_DIA_ASSIST, 213)                           \
    X(COM_DIA_ASSAULT, 214)                          \
    X(COM_DIA_STEAL, 215)                            \
    X(COM_CTF_ASSIST, 216)                           \
    X(COM_CTF_DEFEND, 217)                           \
    X(COM_CTF_ASSAULT, 218)                          \
    X(COM_MH_CONTROL, 219)                           \
    X(DEATH_SCORE_REASON, 220)                       \
    X(TEABAG_SCORE_REASON, 221)                      \
    X(SUPER_MARKSMAN_SCORE_REASON, 222)              \
    X(SUPER_SPRINTER_SCORE_REASON, 223)              \
    X(KICKED_SCORE_REASON, 224)                      \
    X(ENGINEER_SMG_KILLS, 225)                       \
    X(ENGINEER_TURRET_KILLS, 226)                    \
    X(ENGINEER_GRENADE_KILLS, 227)                   \
    X(ENGINEER_SPADE_KILLS, 228)                     \
    X(ENGINEER_PICKAXE_KILLS, 229)                   \
    X(ENGINEER_JETPACK_KILLS, 230)                   \
    X(ENGINEER_JETPACK_GRENADE_KILLS, 231)           \
    X(ENGINEER_JETPACK_SMG_KILLS, 232)               \
    X(ENGINEER_SNOWBLOWER_KILLS, 233)                \
    X(MEDIC_RIOTSTICK_KILLS, 234)                    \
    X(MEDIC_RIOTSHIELD_KILLS, 235)                   \
    X(MEDIC_LIGHTMACHINEGUN_KILLS, 236)              \
    X(SPECIALIST_MACHETE_KILLS, 237)

// Holds the 11 ids between the two that are left out of the flat constants. It is expanded twice,
// once inside the full SCORE_REASON list and once inside the flat score reasons, so an entry added
// here appears in both. An entry meant for the struct alone belongs directly in the full list, as
// 238 and 250 do.
#define KELVARN_RETAIL_SCORE_REASONS_239_TO_249(X) \
    X(SPECIALIST_CHEMICALBOMB_KILLS, 239)          \
    X(SPECIALIST_GRENADELAUNCHER_KILLS, 240)       \
    X(SPECIALIST_STICKYGRENADE_KILLS, 241)         \
    X(SPECIALIST_AUTOSHOTGUN_KILLS, 242)           \
    X(SPECIALIST_SPADE_KILLS, 243)                 \
    X(SPECIALIST_SMG_KILLS, 244)                   \
    X(MEDIC_PICKAXE_KILLS, 245)                    \
    X(MEDIC_SHOTGUN2_KILLS, 246)                   \
    X(MINER_C4_KILLS, 247)                         \
    X(ENGINEER_MINELAUNCHER_KILLS, 248)            \
    X(SOLDIER_ASSAULTRIFLE_KILLS, 249)

// Rebuilds the unbroken run of ids from its pieces in ascending order: 238 entries for 0 to 237,
// then 238 itself, 11 entries for 239 to 249, and 250, which makes 251. The order matters to a
// reader that lists the members in declaration order; the constants themselves carry explicit
// values and would not change. The double underscore in the last name is part of its spelling, and
// the flat SPECIALIST_AUTOPISTOL_KILLS refers to it in that form.
#define KELVARN_RETAIL_SCORE_REASON(X)         \
    KELVARN_RETAIL_SCORE_REASONS_TO_237(X)     \
    X(SPECIALIST_AUTOPISTOL_KILLS, 238)        \
    KELVARN_RETAIL_SCORE_REASONS_239_TO_249(X) \
    X(SPECIALIST_ASSAULTRIFLE__KILLS, 250)

// `KILL`: 37 members.
#define KELVARN_RETAIL_KILL(X)        \
    X(WEAPON_KILL, 0)                 \
    X(HEADSHOT_KILL, 1)               \
    X(MELEE_KILL, 2)                  \
    X(GRENADE_KILL, 3)                \
    X(ROCKET_KILL, 4)                 \
    X(ROCKET2_KILL, 5)                \
    X(DRILL_KILL, 6)                  \
    X(FALL_KILL, 7)                   \
    X(FORCED_TEAM_CHANGE_KILL, 8)     \
    X(TEAM_CHANGE_KILL, 9)            \
    X(CLASS_CHANGE_KILL, 10)          \
    X(ENTITY_KILL, 11)                \
    X(CORPSE_KILL, 12)                \
    X(GRAVE_KILL, 13)                 \
    X(LANDMINE_KILL, 14)              \
    X(DYNAMITE_KILL, 15)              \
    X(AIRSTRIKE_KILL, 16)             \
    X(BOMB_KILL, 17)                  \
    X(ROCKET_TURRET_KILL, 18)         \
    X(SHRAPNEL_KILL, 19)              \
    X(HEALTHCRATE_HP, 20)             \
    X(SNOWBALL_KILL, 21)              \
    X(CLASSIC_GRENADE_KILL, 22)       \
    X(ANTIPERSONNEL_GRENADE_KILL, 23) \
    X(MOLOTOV_KILL, 24)               \
    X(BLOCKFIRE_KILL, 25)             \
    X(VIP_MODE_KILL, 26)              \
    X(UGC_ROCKET2_KILL, 27)           \
    X(UGC_DRILL_KILL, 28)             \
    X(UGC_SNOWBALL_KILL, 29)          \
    X(SOME_KILL, 30)                  \
    X(CHEMICALBOMB_KILL, 31)          \
    X(GRENADE_LAUNCHER_KILL, 32)      \
    X(RADAR_STATION_KILL, 33)         \
    X(STICKY_GRENADE_KILL, 34)        \
    X(MINE_KILL, 35)                  \
    X(C4_KILL, 36)

// `ENTITY`: 40 members.
#define KELVARN_RETAIL_ENTITY(X)  \
    X(FLAG, 0)                    \
    X(BASE, 1)                    \
    X(HELICOPTER, 2)              \
    X(AMMO_CRATE, 3)              \
    X(HEALTH_CRATE, 4)            \
    X(BLOCK_CRATE, 5)             \
    X(JETPACK_CRATE, 6)           \
    X(MACHINE_GUN, 7)             \
    X(ROCKET_TURRET, 8)           \
    X(LANDMINE, 9)                \
    X(DYNAMITE, 10)               \
    X(GRAVE, 11)                  \
    X(CORPSE, 12)                 \
    X(FLARE_BLOCK, 13)            \
    X(BOMB_PICKUP, 14)            \
    X(DIAMOND_PICKUP, 15)         \
    X(INTEL_PICKUP, 16)           \
    X(AIRSTRIKE_ENTITY, 17)       \
    X(AMMO_DROP_POINT, 18)        \
    X(HEALTH_DROP_POINT, 19)      \
    X(BLOCK_CRATE_DROP_POINT, 20) \
    X(ROCKET_ENTITY, 21)          \
    X(ROCKET2_ENTITY, 22)         \
    X(DRILL_ENTITY, 23)           \
    X(SNOWBALL_ENTITY, 24)        \
    X(CAPTURE_POINT, 25)          \
    X(TANK_ENTITY, 26)            \
    X(MOLOTOV_ENTITY, 27)         \
    X(BLOCKFIRE, 28)              \
    X(UGC_ENTITY, 29)             \
    X(UNKNOWN_ENTITY1, 30)        \
    X(UNKNOWN_ENTITY2, 31)        \
    X(UNKNOWN_ENTITY3, 32)        \
    X(UNKNOWN_ENTITY4, 33)        \
    X(UNKNOWN_ENTITY5, 34)        \
    X(UNKNOWN_ENTITY6, 35)        \
    X(UNKNOWN_ENTITY7, 36)        \
    X(UNKNOWN_ENTITY8, 37)        \
    X(UNKNOWN_ENTITY9, 38)        \
    X(UNKNOWN_ENTITY10, 39)

// `DISCONNECT`: 28 members.
#define KELVARN_RETAIL_DISCONNECT(X)     \
    X(ERROR_UNDEFINED, 0)                \
    X(ERROR_BANNED, 1)                   \
    X(ERROR_KICKED, 2)                   \
    X(ERROR_SERVER_OUT_OF_DATE, 3)       \
    X(ERROR_FULL, 4)                     \
    X(ERROR_NOSTEAM, 5)                  \
    X(ERROR_NOVAC, 6)                    \
    X(ERROR_NOTICKET, 8)                 \
    X(ERROR_VACBANNED, 9)                \
    X(ERROR_CLIENT_OUT_OF_DATE, 10)      \
    X(ERROR_TIMEOUT, 11)                 \
    X(ERROR_RANKED_SERVER, 12)           \
    X(ERROR_DATA, 13)                    \
    X(ERROR_AFK_TIMEOUT, 16)             \
    X(ERROR_CUSTOM_SERVER, 17)           \
    X(ERROR_MATCH_ENDED, 18)             \
    X(ERROR_TEMP_BANNED, 19)             \
    X(ERROR_CONTROL_ALREADY_BOUND, 20)   \
    X(ERROR_HOST_HAS_LEFT, 22)           \
    X(ERROR_KICK_GRIEFING, 23)           \
    X(ERROR_KICK_HACKING, 24)            \
    X(ERROR_KICK_ABUSE, 25)              \
    X(ERROR_LOBBY_CLOSED, 26)            \
    X(ERROR_LOBBY_FULL, 27)              \
    X(ERROR_LOBBY_UNKNOWN, 28)           \
    X(ERROR_LOBBY_CONNECTION_FAILED, 29) \
    X(ERROR_PUBLISHING_MAP_NO_JOIN, 30)  \
    X(ERROR_UNKNOWN, 31)

// `HIT`: 9 members.
#define KELVARN_RETAIL_HIT(X) \
    X(PART_HEAD, 0)           \
    X(PART_TORSO, 1)          \
    X(PART_ARMS, 2)           \
    X(PART_LEFT_LEG, 3)       \
    X(PART_RIGHT_LEG, 4)      \
    X(PART_TORSO_CROUCH, 5)   \
    X(PART_LEG_CROUCH, 6)     \
    X(PART_ENTITY1, 7)        \
    X(PART_ENTITY2, 8)

// `CHAT`: 4 members.
#define KELVARN_RETAIL_CHAT(X) \
    X(CHAT_ALL, 0)             \
    X(CHAT_TEAM, 1)            \
    X(CHAT_SYSTEM, 2)          \
    X(CHAT_BIG, 3)

// Extra names of `TEAM` members (the same members: listing `TEAM` yields four).
#define KELVARN_RETAIL_TEAM_ALIASES(X) \
    X(SPECTATOR, TEAM_SPECTATOR) X(NEUTRAL, TEAM_NEUTRAL) X(BLUE, TEAM1) X(GREEN, TEAM2)

// `PREFAB`: text constants, not an integer enumeration. Three member names differ in spelling
// from their id strings (ULTRA/UTLRA, CALTROP/CALTRAP, DOME/DOOM); both spellings stand.
#define KELVARN_RETAIL_PREFAB(X)                        \
    X(PREFAB_UTLRABARRIER, "prefab_ultrabarrier")       \
    X(PREFAB_SUPERBARRIER, "prefab_superbarrier")       \
    X(PREFAB_SUPERSMALLWALL, "prefab_supersmallwall")   \
    X(PREFAB_FORT_WALL, "prefab_fort_wall")             \
    X(PREFAB_SUPERTOWER, "prefab_supertower")           \
    X(PREFAB_SUPERBRIDGE, "prefab_superbridge")         \
    X(PREFAB_SUPERMINIBUNKER, "prefab_superminibunker") \
    X(PREFAB_CALTRAP, "prefab_caltrop")                 \
    X(PREFAB_ZOMBIEHAND, "prefab_zombiehand")           \
    X(PREFAB_ZOMBIEBONE, "prefab_zombiebone")           \
    X(PREFAB_ZOMBIEHEAD, "prefab_zombiehead")           \
    X(PREFAB_SAFETY_CORRIDOR, "prefab_safety_corridor") \
    X(PREFAB_SMALL_PLATFORM, "prefab_small_platform")   \
    X(PREFAB_LADDER, "prefab_ladder")                   \
    X(PREFAB_SQUARE_BUNKER, "prefab_square_bunker")     \
    X(PREFAB_SUPERDOOM, "prefab_superdome")             \
    X(PREFAB_SUPERPOLE, "prefab_superpole")             \
    X(PREFAB_PLATFORM, "prefab_platform")

// Serves purely as a scope: it has no per-object data, so its constants are read through the type
// without making an instance. The members are plain int rather than a distinct enumeration type,
// so the compiler accepts an ACTION value where a tool or kill id is expected. These names have no
// flat form and must be written with the ACTION prefix.
struct ACTION {
    // The numbers are unrelated to the tool ids even where the words look alike: ACTION::GRENADE
    // is 3 while GRENADE_TOOL is 11. ACTION::SPADE and SPADE_TOOL are both 2, but that is a
    // coincidence of two separate lists and no basis for converting one into the other.
    // ACTION::WEAPON is an int with the value 4, whereas WEAPON at namespace scope is a struct.
    KELVARN_RETAIL_ACTION(KELVARN_RETAIL_MEMBER)
};
// Has a flat counterpart in SCORE_TEAM and SCORE_PLAYER, which comes from a list of its own
// instead of from this one. The values agree, 0 and 1, because both lists say so; a change to one
// does not reach the other.
struct SCORE {
    // Inside this scope TEAM is the int 0, not the struct of team ids declared further down. A
    // score kind says which sort of score is meant, so SCORE::TEAM must not be compared with a
    // team id, where 0 is TEAM_SPECTATOR.
    KELVARN_RETAIL_SCORE(KELVARN_RETAIL_MEMBER)
};
// Not the scoped form of the flat SET_ constants, although the names suggest it. The two
// vocabularies agree on 0 and 1 and then part: SET::CARRIER is 2 where SET_VELOCITY is 2, and
// SET::ORIENTATION is 3 where SET_PLAYER is 3. The flat list also runs on to 9. Choose the one
// that the packet or table in question uses, and do not replace one form with the other.
struct SET {
    // Four contiguous values from 0, with no closing count entry. Code that checks a received
    // value against this set has to take its upper bound from ORIENTATION, 3.
    KELVARN_RETAIL_SET(KELVARN_RETAIL_MEMBER)
};
// A three-value vocabulary that is separate from the flat damage types, which run from
// PICKAXE_DAMAGE at 0 to UNKNOWN_DAMAGE at 43. Both are plain int and overlap in range, so mixing
// them up compiles without complaint: DAMAGE::HEAL and SPADE_DAMAGE are both 2.
struct DAMAGE {
    // These members have no flat names, so SELF, OTHER and HEAL are reachable through the struct
    // alone. Zero is SELF, which means that a zero-initialised field already reads as a meaningful
    // kind and not as unset.
    KELVARN_RETAIL_DAMAGE(KELVARN_RETAIL_MEMBER)
};
// Ends up with eight constants for four ids, because the aliases are added after the real members.
// The aliases exist in this scope alone: the flat teams expand the member list without them, so
// TEAM1 works at namespace scope while BLUE has to be written TEAM::BLUE. The two numbered teams
// start at 2, after spectator and neutral, so a two-element array kept per playing team needs the
// id minus TEAM1: TEAM2 gives 3 - 2 = 1.
struct TEAM {
    // Has to come before the alias expansion that follows, since each alias is initialised from a
    // member by name and a static member's initialiser sees just the names declared above it.
    // BLUE, for example, becomes a constexpr int equal to TEAM1 and therefore 2. Writing the alias
    // in terms of the member, not the number, keeps the two equal if the list is edited.
    KELVARN_RETAIL_TEAM(KELVARN_RETAIL_MEMBER)
#define KELVARN_RETAIL_TEAM_ALIAS(alias, member) static constexpr int alias = member;
    KELVARN_RETAIL_TEAM_ALIASES(KELVARN_RETAIL_TEAM_ALIAS)
#undef KELVARN_RETAIL_TEAM_ALIAS
};
// Reached through the struct alone, as no flat list carries the modes. The scope is needed here:
// ZOMBIE is also a class name with another value, and short names such as NORMAL would be
// ambiguous at namespace scope.
struct MODE {
    // Thirteen contiguous ids, 0 to 12, without a count entry, so the upper bound is UGC. They do
    // not line up with the per-mode score reasons: TDM is 6 and TDM_MODE_SCORE_REASON is 183, a
    // distance of 177, while VIP is 7 and VIP_MODE_SCORE_REASON is 188, a distance of 181. Going
    // from a mode to its score reason therefore takes an explicit mapping, not an added offset.
    KELVARN_RETAIL_MODE(KELVARN_RETAIL_MEMBER)
};
// The flat CLASS_ constants repeat these values from a separately written list, because their
// names carry a prefix that the members lack. A new class has to be entered in both lists with the
// same number, or CLASS::MEDIC and CLASS_MEDIC style pairs stop agreeing. The short member names
// are also why this list cannot be expanded flat as it stands: SOLDIER or NOOF would lose all sign
// of what they number.
struct CLASS {
    // NOOF is 18, one past MEDIC, so a loop from 0 to below NOOF visits the 18 class ids; NOOF
    // itself is not a class although it is listed as a member. Do not use a class id as an index
    // among the CLASS_PREFABS_ constants. Those match for 0 to 6, but the gangsters share one
    // entry there and 7 and 8 are DEFAULT_PREFABS and MAP_PREFABS, so ENGINEER is 12 here and 9
    // there.
    KELVARN_RETAIL_CLASS(KELVARN_RETAIL_MEMBER)
};
// The same list also produces the flat tool constants, so WEAPON::RIFLE_TOOL and RIFLE_TOOL are
// both 6 and cannot drift apart. The members are tool ids in the broad sense: blocks, prefabs and
// the Map Creator tools share the numbering with the guns, so being in this struct does not mean
// that a tool shoots.
struct WEAPON {
    // The ids 0 to 64 are contiguous and NOOF_SELECTABLE_TOOLS, 65, is one past the last of them,
    // so it suits a loop limit or an array size for tools. The tool named as null is NULL_TOOL at
    // 39, not 0: a zero-initialised tool id reads as PICKAXE_TOOL. A range check has to exclude 65
    // itself, which as an item id is NO_JETPACK.
    KELVARN_RETAIL_WEAPON(KELVARN_RETAIL_MEMBER)
};
// Covers more than reasons for awarding points: kill counts by class and weapon, running totals
// and time per map share the one number space. The scoped and flat forms agree except for one
// name. SCORE_REASON::SPECIALIST_AUTOPISTOL_KILLS is 238, while the flat
// SPECIALIST_AUTOPISTOL_KILLS is 250, so replacing one form with the other there changes which
// statistic is credited.
struct SCORE_REASON {
    // Expands the full list, including 238 and 250, so this is the place where all 251 ids have a
    // name. It must stay above the flat constants, because the flat SPECIALIST_AUTOPISTOL_KILLS
    // takes its value from a member of this struct.
    KELVARN_RETAIL_SCORE_REASON(KELVARN_RETAIL_MEMBER)
};
// Shares its list with the flat kill types, so KILL::FALL_KILL and FALL_KILL are both 7. Kill
// types and the flat damage types are two numberings that happen to meet in the middle: the
// classic grenade, antipersonnel grenade, molotov and block fire entries are 22 to 25 in both.
// Elsewhere they differ, as with GRENADE_KILL at 3 and GRENADE_DAMAGE at 7, so a damage type
// cannot be passed on as a kill type.
struct KILL {
    // The 37 ids run from 0 to 36 without a gap and without a count entry. HEALTHCRATE_HP at 20 is
    // the one member whose name does not end in _KILL, so a listing by that ending yields 36 names
    // and skips an id that is in use. Zero is WEAPON_KILL, so a field left at zero reads as a
    // weapon kill.
    KELVARN_RETAIL_KILL(KELVARN_RETAIL_MEMBER)
};
// Follows the flat entity kinds in value but not always in name: ENTITY::GRAVE and GRAVE_ENTITY
// are both 11. For 30 to 39 the struct has just the UNKNOWN_ENTITY names, while the flat list adds
// descriptive ones, such as MEDPACK_ENTITY for 30. The flat list is written out separately, so a
// new kind has to be added in both places.
struct ENTITY {
    // The ids are contiguous from 0 to 39, and each has one name in this scope. That makes the
    // struct convenient for a switch: with the flat names, labels for both UNKNOWN_ENTITY4 and
    // GL_GRENADE_ENTITY would be two cases for 33, which does not compile. Zero is FLAG, so it
    // cannot stand for the absence of an entity.
    KELVARN_RETAIL_ENTITY(KELVARN_RETAIL_MEMBER)
};
// The numbering has holes, so the member count says nothing about the range: there are 28 names
// but the highest value is 31. An array indexed by reason needs 32 elements, and a lookup by
// number has to cope with the four values that have no name. The flat disconnect constants come
// from the same list and have the same holes.
struct DISCONNECT {
    // ERROR_UNDEFINED is 0 and ERROR_UNKNOWN is 31, and they are different reasons, so a fallback
    // has to pick one deliberately. The values are written out one by one in the list, not counted
    // up, which is what keeps the numbers after a hole correct: ERROR_NOTICKET is 8 although it is
    // the eighth name and counting from 0 would give 7.
    KELVARN_RETAIL_DISCONNECT(KELVARN_RETAIL_MEMBER)
};
// Shared with the flat hit parts, so HIT::PART_HEAD and PART_HEAD are the same number. The PART_
// prefix belongs to the member names themselves, which is what allows the list to be expanded at
// namespace scope without renaming.
struct HIT {
    // Crouching has its own ids beside the standing ones: the torso is 1 or 5, and the legs are 3,
    // 4 or 6, with no left and right for the crouched leg. A test for a torso or leg hit therefore
    // has to compare against more than one value. The head and the arms have one id each, and the
    // last two, 7 and 8, are entity parts.
    KELVARN_RETAIL_HIT(KELVARN_RETAIL_MEMBER)
};
// The member names repeat the prefix, as in CHAT::CHAT_TEAM, because the same list is expanded
// flat, where CHAT_TEAM has to stand alone. An edit to the list changes both forms together.
struct CHAT {
    // Four contiguous values from 0 to 3. CHAT_ALL is 0, so a chat type that was left at zero
    // means the message goes out under the all-players type, not under an invalid one.
    KELVARN_RETAIL_CHAT(KELVARN_RETAIL_MEMBER)
};
// Unlike the other structs it holds text, so its members cannot serve as case labels or array
// indices and are compared by content. There is no flat form, and the names are reached as
// PREFAB::PREFAB_LADDER. Look up a prefab by the value and not by text made from the member name:
// PREFAB_SUPERDOOM holds "prefab_superdome", so lowering the case of the name would give an id
// that does not match.
struct PREFAB {
// A separate member macro is needed because the usual one declares an int and cannot take a string
// literal. Each view points at its literal, which lives for the whole run of the program, so
// copies of the view may be kept without owning any storage. The macro is undefined again right
// after its single use, so it does not reach the files that include this header.
#define KELVARN_RETAIL_TEXT_MEMBER(name, text) static constexpr std::string_view name = text;
    // Produces 18 string_view members. The length of a view is worked out from its literal at
    // compile time, so comparing against one of these needs no allocation and no scan for the
    // terminator of the constant.
    KELVARN_RETAIL_PREFAB(KELVARN_RETAIL_TEXT_MEMBER)
#undef KELVARN_RETAIL_TEXT_MEMBER
};

// Tool ids (the members of `WEAPON`).
#define KELVARN_RETAIL_FLAT_TOOLS(X) KELVARN_RETAIL_WEAPON(X)

// Item ids above the tools. 65 is both NOOF_SELECTABLE_TOOLS and NO_JETPACK; 70 and 71 have no
// name; A370 is the parachute.
#define KELVARN_RETAIL_FLAT_ITEMS(X) \
    X(NUMBER_OF_WEAPONS, 66)         \
    X(NUM_JETPACK, 5)                \
    X(NO_JETPACK, 65)                \
    X(JETPACK_NORMAL, 66)            \
    X(JETPACK2, 67)                  \
    X(JETPACK_ENGINEER, 68)          \
    X(JETPACK_UGCBUILDER, 69)        \
    X(A370, 72)

// Kill types (the members of `KILL`).
#define KELVARN_RETAIL_FLAT_KILLS(X) KELVARN_RETAIL_KILL(X)

// Entity kinds; some flat names differ from the `ENTITY` members and 30 to 39 have two
// or three names.
#define KELVARN_RETAIL_FLAT_ENTITIES(X)   \
    X(FLAG, 0)                            \
    X(BASE, 1)                            \
    X(HELICOPTER, 2)                      \
    X(AMMO_CRATE, 3)                      \
    X(HEALTH_CRATE, 4)                    \
    X(BLOCK_CRATE, 5)                     \
    X(JETPACK_CRATE, 6)                   \
    X(MACHINE_GUN, 7)                     \
    X(ROCKET_TURRET_ENTITY, 8)            \
    X(LANDMINE_ENTITY, 9)                 \
    X(DYNAMITE_ENTITY, 10)                \
    X(GRAVE_ENTITY, 11)                   \
    X(CORPSE_ENTITY, 12)                  \
    X(FLARE_BLOCK, 13)                    \
    X(BOMB_PICKUP, 14)                    \
    X(DIAMOND_PICKUP, 15)                 \
    X(INTEL_PICKUP, 16)                   \
    X(AIRSTRIKE_ENTITY, 17)               \
    X(AMMO_DROP_POINT_ENTITY, 18)         \
    X(HEALTH_DROP_POINT_ENTITY, 19)       \
    X(BLOCK_CRATE_DROP_POINT_ENTITY, 20)  \
    X(ROCKET_ENTITY, 21)                  \
    X(ROCKET2_ENTITY, 22)                 \
    X(DRILL_ENTITY, 23)                   \
    X(SNOWBALL_ENTITY, 24)                \
    X(CAPTURE_POINT_ENTITY, 25)           \
    X(TANK_ENTITY, 26)                    \
    X(MOLOTOV_ENTITY, 27)                 \
    X(BLOCKFIRE, 28)                      \
    X(UGC_ENTITY, 29)                     \
    X(UNKNOWN_ENTITY1, 30)                \
    X(MEDPACK_ENTITY, 30)                 \
    X(UNKNOWN_ENTITY2, 31)                \
    X(BLOCK_GOO_ENTITY, 31)               \
    X(UNKNOWN_ENTITY3, 32)                \
    X(CHEMICAL_BOMB_ENTITY, 32)           \
    X(CHEMICALBOMB_ENTITY, 32)            \
    X(UNKNOWN_ENTITY4, 33)                \
    X(GL_GRENADE_ENTITY, 33)              \
    X(GRENADE_LAUNCHER_ENTITY, 33)        \
    X(UNKNOWN_ENTITY5, 34)                \
    X(STICKY_GRENADE_ENTITY, 34)          \
    X(UNKNOWN_ENTITY6, 35)                \
    X(ATTACHED_STICKY_GRENADE_ENTITY, 35) \
    X(UNKNOWN_ENTITY7, 36)                \
    X(RADAR_STATION_ENTITY, 36)           \
    X(UNKNOWN_ENTITY8, 37)                \
    X(PROJECTILE_MINE_ENTITY, 37)         \
    X(MINE_PROJECTILE_ENTITY, 37)         \
    X(UNKNOWN_ENTITY9, 38)                \
    X(C4_ENTITY, 38)                      \
    X(UNKNOWN_ENTITY10, 39)               \
    X(RIOT_SHIELD_ENTITY, 39)

// Disconnect reasons (the members of `DISCONNECT`; 7, 14, 15 and 21 have no name).
#define KELVARN_RETAIL_FLAT_DISCONNECTS(X) KELVARN_RETAIL_DISCONNECT(X)

// Score reasons and statistic ids, without 238 and 250 (see SPECIALIST_AUTOPISTOL_KILLS).
#define KELVARN_RETAIL_FLAT_SCORE_REASONS(X) \
    KELVARN_RETAIL_SCORE_REASONS_TO_237(X)   \
    KELVARN_RETAIL_SCORE_REASONS_239_TO_249(X)

// Block faces.
#define KELVARN_RETAIL_FLAT_FACES(X) \
    X(FACE_RIGHT, 0)                 \
    X(FACE_LEFT, 1)                  \
    X(FACE_BACK, 2)                  \
    X(FACE_FRONT, 3)                 \
    X(FACE_TOP, 4)                   \
    X(FACE_BOTTOM, 5)

// Teams.
#define KELVARN_RETAIL_FLAT_TEAMS(X) KELVARN_RETAIL_TEAM(X)

// Team display values.
#define KELVARN_RETAIL_FLAT_TEAM_DISPLAY_VALUES(X) \
    X(TEAM_PLAYERS_COUNT_VALUE, 0)                 \
    X(TEAM_SCORE_VALUE, 1)                         \
    X(TEAM_4DIGIT_SCORE_VALUE, 2)                  \
    X(TEAM_SCORE_INACTIVE, 3)

// Territory base messages.
#define KELVARN_RETAIL_FLAT_TC_MESSAGES(X) \
    X(TC_INITIAL_INFO, 0)                  \
    X(TC_BASE_ACTIVATE, 1)                 \
    X(TC_BASE_DEACTIVATE, 2)               \
    X(TC_BASE_ENTERING, 3)                 \
    X(TC_BASE_LEAVING, 4)                  \
    X(TC_BASE_CAPTURE_UPDATE, 5)           \
    X(TC_BASE_CONTENDED, 6)                \
    X(TC_BASE_UNCONTENDED, 7)

// Set kinds.
#define KELVARN_RETAIL_FLAT_SET_KINDS(X) \
    X(SET_STATE, 0)                      \
    X(SET_POSITION, 1)                   \
    X(SET_VELOCITY, 2)                   \
    X(SET_PLAYER, 3)                     \
    X(SET_FORWARD_VECTOR, 4)             \
    X(SET_TARGET, 5)                     \
    X(SET_FUSE, 6)                       \
    X(SET_AMMO, 7)                       \
    X(SET_HIGH_MINIMAP_VISIBILITY, 8)    \
    X(SET_CHASE_CAM, 9)

// Score kinds.
#define KELVARN_RETAIL_FLAT_SCORE_KINDS(X) \
    X(SCORE_TEAM, 0)                       \
    X(SCORE_PLAYER, 1)

// Class item slots.
#define KELVARN_RETAIL_FLAT_CLASS_ITEM_SLOTS(X) \
    X(CLASS_MELEE, 0)                           \
    X(CLASS_PRIMARY_WEAPONS, 1)                 \
    X(CLASS_SECONDARY_WEAPONS, 2)               \
    X(CLASS_EQUIPMENT, 3)                       \
    X(CLASS_PREFABS, 4)                         \
    X(CLASS_COMMON, 5)                          \
    X(CLASS_UGC_TOOLS, 6)                       \
    X(CLASS_NOOF_ITEMS, 7)

// Class prefab lists.
#define KELVARN_RETAIL_FLAT_CLASS_PREFAB_LISTS(X) \
    X(CLASS_PREFABS_SOLDIER, 0)                   \
    X(CLASS_PREFABS_SCOUT, 1)                     \
    X(CLASS_PREFABS_ROCKETEER, 2)                 \
    X(CLASS_PREFABS_MINER, 3)                     \
    X(CLASS_PREFABS_ZOMBIE, 4)                    \
    X(CLASS_PREFABS_CLASSIC_SOLDIER, 5)           \
    X(CLASS_PREFABS_GANGSTER, 6)                  \
    X(DEFAULT_PREFABS, 7)                         \
    X(MAP_PREFABS, 8)                             \
    X(CLASS_PREFABS_ENGINEER, 9)                  \
    X(CLASS_PREFABS_UGCBUILDER, 10)               \
    X(CLASS_PREFABS_FAST_ZOMBIE, 11)              \
    X(CLASS_PREFABS_JUMP_ZOMBIE, 12)              \
    X(CLASS_PREFABS_SPECIALIST, 13)               \
    X(CLASS_PREFABS_MEDIC, 14)

// End-of-round message kinds.
#define KELVARN_RETAIL_FLAT_END_MESSAGES(X) \
    X(NEXT_MAP_MESSAGE, 0)                  \
    X(TEAM_SCORES_MESSAGE, 1)               \
    X(DEMOLITION_END_MESSAGE, 2)            \
    X(ZOMBIE_WIN_MESSAGE, 3)                \
    X(SURVIVOR_WIN_MESSAGE, 4)              \
    X(OCCUPATION_WIN_MESSAGE, 5)            \
    X(VIP_TEAM1_WIN_MESSAGE, 6)             \
    X(VIP_TEAM2_WIN_MESSAGE, 7)             \
    X(TEAM_SCORES_DRAW, 8)

// Map Creator requests.
#define KELVARN_RETAIL_FLAT_UGC_REQUESTS(X) \
    X(UGC_CONVERT_TO_GAME, 0)               \
    X(UGC_REQUEST_MAP_VALIDATION, 1)        \
    X(UGC_REQUEST_VXL, 2)                   \
    X(UGC_NO_VXL_USE_BASEPLATE, 3)          \
    X(UGC_REQUEST_MAPINFO, 4)

// Map Creator map role.
#define KELVARN_RETAIL_FLAT_UGC_MAP_ROLES(X) \
    X(MAP_IS_NOT_UGC, 0)                     \
    X(MAP_IS_UGC_HOST, 1)                    \
    X(MAP_IS_UGC_CLIENT, 2)

// Keys of each pack's row of JETPACK_PROPERTIES.
#define KELVARN_RETAIL_FLAT_JETPACK_PROPERTY_INDICES(X) \
    X(JETPACK_START_DELAY, 0)                           \
    X(JETPACK_MAX_FUEL, 1)                              \
    X(JETPACK_FUEL_ACTIVATION_COST, 2)                  \
    X(JETPACK_FUEL_REFILL_RATE, 3)                      \
    X(JETPACK_FUEL_FLYING_CONSUMPTION, 4)               \
    X(JETPACK_BURDENED_SLOW_DOWN, 5)                    \
    X(JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE, 6)          \
    X(JETPACK_DAMAGE_MULTIPLIER, 7)                     \
    X(JETPACK_DEATH_ACCELERATION, 8)

// Class ids (the `CLASS` members with the prefix CLASS_).
#define KELVARN_RETAIL_FLAT_CLASSES(X) \
    X(CLASS_SOLDIER, 0)                \
    X(CLASS_SCOUT, 1)                  \
    X(CLASS_ROCKETEER, 2)              \
    X(CLASS_MINER, 3)                  \
    X(CLASS_ZOMBIE, 4)                 \
    X(CLASS_CLASSIC_SOLDIER, 5)        \
    X(CLASS_GANGSTER_1, 6)             \
    X(CLASS_GANGSTER_2, 7)             \
    X(CLASS_GANGSTER_3, 8)             \
    X(CLASS_GANGSTER_4, 9)             \
    X(CLASS_GANGSTER_VIP_1, 10)        \
    X(CLASS_GANGSTER_VIP_2, 11)        \
    X(CLASS_ENGINEER, 12)              \
    X(CLASS_UGCBUILDER, 13)            \
    X(CLASS_FAST_ZOMBIE, 14)           \
    X(CLASS_JUMP_ZOMBIE, 15)           \
    X(CLASS_SPECIALIST, 16)            \
    X(CLASS_MEDIC, 17)                 \
    X(CLASS_NOOF, 18)

// Hit parts (the members of `HIT`).
#define KELVARN_RETAIL_FLAT_HIT_PARTS(X) KELVARN_RETAIL_HIT(X)

// Chat types (the members of `CHAT`).
#define KELVARN_RETAIL_FLAT_CHAT_TYPES(X) KELVARN_RETAIL_CHAT(X)

// Damage types.
#define KELVARN_RETAIL_FLAT_DAMAGE_TYPES(X) \
    X(PICKAXE_DAMAGE, 0)                    \
    X(KNIFE_DAMAGE, 1)                      \
    X(SPADE_DAMAGE, 2)                      \
    X(SUPERSPADE_DAMAGE, 3)                 \
    X(CLASSIC_SPADE_DAMAGE, 4)              \
    X(CLASSIC_SPADE_SECONDARY_DAMAGE, 5)    \
    X(WEAPON_DAMAGE, 6)                     \
    X(GRENADE_DAMAGE, 7)                    \
    X(ROCKET_DAMAGE, 8)                     \
    X(ROCKET2_DAMAGE, 9)                    \
    X(DRILL_DAMAGE, 10)                     \
    X(DRILL_DESTROYED_DAMAGE, 11)           \
    X(ROCKET_TURRET_DAMAGE, 12)             \
    X(CORPSE_DAMAGE, 13)                    \
    X(GRAVE_DAMAGE, 14)                     \
    X(LANDMINE_DAMAGE, 15)                  \
    X(DYNAMITE_DAMAGE, 16)                  \
    X(ZOMBIE_DAMAGE, 17)                    \
    X(AIRSTRIKE_DAMAGE, 18)                 \
    X(BOMB_DAMAGE, 19)                      \
    X(SNOWBALL_DAMAGE, 20)                  \
    X(ROCKET_TURRET_ROCKET_DAMAGE, 21)      \
    X(CLASSIC_GRENADE_DAMAGE, 22)           \
    X(ANTIPERSONNEL_GRENADE_DAMAGE, 23)     \
    X(MOLOTOV_DAMAGE, 24)                   \
    X(BLOCKFIRE_DAMAGE, 25)                 \
    X(CROWBAR_DAMAGE, 26)                   \
    X(MG_DAMAGE, 27)                        \
    X(UGC_PICKAXE_DAMAGE, 28)               \
    X(UGC_SUPERSPADE_DAMAGE, 29)            \
    X(UGC_ROCKET2_DAMAGE, 30)               \
    X(UGC_SUPERSPADE_SECONDARY_DAMAGE, 31)  \
    X(UGC_SNOWBALL_DAMAGE, 32)              \
    X(UGC_DRILL_DAMAGE, 33)                 \
    X(RIOTSTICK_DAMAGE, 34)                 \
    X(MACHETE_DAMAGE, 35)                   \
    X(RIOTSHIELD_DAMAGE, 36)                \
    X(GRENADE_LAUNCHER_DAMAGE, 37)          \
    X(SOME_DAMAGE, 38)                      \
    X(STICKY_GRENADE_DAMAGE, 39)            \
    X(MINE_LAUNCHER_DAMAGE, 40)             \
    X(C4_DAMAGE, 41)                        \
    X(BLOCK_SUCKER_DAMAGE, 42)              \
    X(UNKNOWN_DAMAGE, 43)

// End-of-match statistics.
#define KELVARN_RETAIL_FLAT_GAME_STATS(X) \
    X(MOST_DISTANCE_RAN, 0)               \
    X(MOST_TIME_IN_AIR, 1)                \
    X(MOST_HEALTH_CRATES_COLLECTED, 2)    \
    X(MOST_AMMO_CRATES_COLLECTED, 3)      \
    X(MOST_BLOCK_CRATES_COLLECTED, 4)     \
    X(MOST_KILLS, 5)                      \
    X(MOST_KILLS_AT_LOW_HEALTH, 6)        \
    X(MOST_TEABAGS, 7)                    \
    X(MOST_HEADSHOTS, 8)                  \
    X(MOST_BLOCKS_PLACED, 9)              \
    X(MOST_BLOCKS_DESTROYED, 10)          \
    X(BIGGEST_KILL_STREAK, 11)            \
    X(BIGGEST_COLLAPSING_OBJECT, 12)      \
    X(LONGEST_RANGED_KILL, 13)            \
    X(MOST_MELEE_KILLS, 14)               \
    X(MOST_BRAINS_EATEN, 15)              \
    X(MOST_DISTRACTIONS, 16)              \
    X(MOST_DEFENDS, 17)                   \
    X(MOST_ASSISTS, 18)                   \
    X(MOST_AIRSTRIKES_SURVIVED, 19)       \
    X(MOST_DAMAGE_TAKEN, 20)              \
    X(HIGHEST_BLOCK, 21)                  \
    X(MOST_HEADSHOTS_RECEIVED, 22)        \
    X(MOST_SNIPERS_KILLED, 23)            \
    X(FEWEST_SHOTS_FIRED, 24)             \
    X(MOST_SUICIDES, 25)                  \
    X(MOST_KILL_STEALS, 26)               \
    X(MOST_TIME_ON_FIRE, 27)              \
    X(MOST_DOMINATED, 28)                 \
    X(MOST_DOMINATIONS, 29)               \
    X(NOOF_GAME_STATS_TO_SHOW, 3)

// Map Creator items (green items belong to TEAM2, blue items to TEAM1).
#define KELVARN_RETAIL_FLAT_UGC_ITEMS(X)     \
    X(UGC_ITEM_HEALTH_DROP_POINT, 0)         \
    X(UGC_ITEM_AMMO_DROP_POINT, 1)           \
    X(UGC_ITEM_BLOCK_DROP_POINT, 2)          \
    X(UGC_ITEM_OCC_BOMB_POINT, 3)            \
    X(UGC_ITEM_GREEN_SPAWN_ZONE_SMALL, 4)    \
    X(UGC_ITEM_GREEN_SPAWN_ZONE_MEDIUM, 5)   \
    X(UGC_ITEM_GREEN_SPAWN_ZONE_LARGE, 6)    \
    X(UGC_ITEM_BLUE_SPAWN_ZONE_SMALL, 7)     \
    X(UGC_ITEM_BLUE_SPAWN_ZONE_MEDIUM, 8)    \
    X(UGC_ITEM_BLUE_SPAWN_ZONE_LARGE, 9)     \
    X(UGC_ITEM_GREEN_BASE_ZONE_SMALL, 10)    \
    X(UGC_ITEM_GREEN_BASE_ZONE_MEDIUM, 11)   \
    X(UGC_ITEM_GREEN_BASE_ZONE_LARGE, 12)    \
    X(UGC_ITEM_BLUE_BASE_ZONE_SMALL, 13)     \
    X(UGC_ITEM_BLUE_BASE_ZONE_MEDIUM, 14)    \
    X(UGC_ITEM_BLUE_BASE_ZONE_LARGE, 15)     \
    X(UGC_ITEM_NEUTRAL_BASE_ZONE_SMALL, 16)  \
    X(UGC_ITEM_NEUTRAL_BASE_ZONE_MEDIUM, 17) \
    X(UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE, 18)

// Server mode flags (bits); SERVERMODE_ANY is derived below.
#define KELVARN_RETAIL_FLAT_SERVERMODES(X) \
    X(SERVERMODE_PUBLIC, 1)                \
    X(SERVERMODE_RANKED, 2)                \
    X(SERVERMODE_TUTORIAL, 4)              \
    X(SERVERMODE_CUSTOM, 8)                \
    X(SERVERMODE_MONITOR, 16)              \
    X(SERVERMODE_NOOF, 5)

// From here on the flat lists become namespace constants, one expansion for each of the 25 lists.
// The same lists are named again in KELVARN_RETAIL_FLAT_LISTS at the end, so a new list has to be
// added in both places: missing here, the constant does not exist; missing there, the table has no
// row for it. Names must be unique over the whole block. Equal values are fine, but two flat names
// for one number, such as C4_ENTITY and UNKNOWN_ENTITY9 for 38, cannot both label cases of one
// switch.
KELVARN_RETAIL_FLAT_TOOLS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_ITEMS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_KILLS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_ENTITIES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_DISCONNECTS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_SCORE_REASONS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_FACES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_TEAMS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_TEAM_DISPLAY_VALUES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_TC_MESSAGES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_SET_KINDS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_SCORE_KINDS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_CLASS_ITEM_SLOTS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_CLASS_PREFAB_LISTS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_END_MESSAGES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_UGC_REQUESTS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_UGC_MAP_ROLES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_JETPACK_PROPERTY_INDICES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_CLASSES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_HIT_PARTS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_CHAT_TYPES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_DAMAGE_TYPES(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_GAME_STATS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_UGC_ITEMS(KELVARN_RETAIL_FLAT)
KELVARN_RETAIL_FLAT_SERVERMODES(KELVARN_RETAIL_FLAT)

// The retail table defines this name twice, 238 and then 250, and the later value stands: a
// reader that takes the statistic id from the flat name credits automatic-pistol kills under
// statistic 250, which is what the retail profile statistics expect.
inline constexpr int SPECIALIST_AUTOPISTOL_KILLS = SCORE_REASON::SPECIALIST_ASSAULTRIFLE__KILLS;
// One more than the highest score reason, 250, so an array of this size can be indexed by any id
// in SCORE_REASON. It is a literal and not computed from the list, so it has to be raised by hand
// when an id is added. Do not replace it with a count of the flat score reason names: 238 has no
// flat name, so that count is 250 and an array sized by it would have no element for 250. Like the
// constants on either side, it is not part of KELVARN_RETAIL_FLAT_LISTS.
inline constexpr int MAX_NOOF_SCORE_REASONS = 251;
// Works out to 1 | 2 | 4 | 8 = 15, which leaves out SERVERMODE_MONITOR: a mode of 16 masked with
// this gives 0, while 17, public and monitor, gives 1. A new flag is not picked up until it is
// added to the expression. SERVERMODE_NOOF sits in the same list but is the number of flags, 5,
// and not a bit; used as a mask it would match public and tutorial. The expression reads the flat
// constants, so it has to stay below their expansion.
inline constexpr int SERVERMODE_ANY =
    SERVERMODE_PUBLIC | SERVERMODE_RANKED | SERVERMODE_TUTORIAL | SERVERMODE_CUSTOM;

// Every flat list above, for the table builder.
#define KELVARN_RETAIL_FLAT_LISTS(X)                \
    KELVARN_RETAIL_FLAT_TOOLS(X)                    \
    KELVARN_RETAIL_FLAT_ITEMS(X)                    \
    KELVARN_RETAIL_FLAT_KILLS(X)                    \
    KELVARN_RETAIL_FLAT_ENTITIES(X)                 \
    KELVARN_RETAIL_FLAT_DISCONNECTS(X)              \
    KELVARN_RETAIL_FLAT_SCORE_REASONS(X)            \
    KELVARN_RETAIL_FLAT_FACES(X)                    \
    KELVARN_RETAIL_FLAT_TEAMS(X)                    \
    KELVARN_RETAIL_FLAT_TEAM_DISPLAY_VALUES(X)      \
    KELVARN_RETAIL_FLAT_TC_MESSAGES(X)              \
    KELVARN_RETAIL_FLAT_SET_KINDS(X)                \
    KELVARN_RETAIL_FLAT_SCORE_KINDS(X)              \
    KELVARN_RETAIL_FLAT_CLASS_ITEM_SLOTS(X)         \
    KELVARN_RETAIL_FLAT_CLASS_PREFAB_LISTS(X)       \
    KELVARN_RETAIL_FLAT_END_MESSAGES(X)             \
    KELVARN_RETAIL_FLAT_UGC_REQUESTS(X)             \
    KELVARN_RETAIL_FLAT_UGC_MAP_ROLES(X)            \
    KELVARN_RETAIL_FLAT_JETPACK_PROPERTY_INDICES(X) \
    KELVARN_RETAIL_FLAT_CLASSES(X)                  \
    KELVARN_RETAIL_FLAT_HIT_PARTS(X)                \
    KELVARN_RETAIL_FLAT_CHAT_TYPES(X)               \
    KELVARN_RETAIL_FLAT_DAMAGE_TYPES(X)             \
    KELVARN_RETAIL_FLAT_GAME_STATS(X)               \
    KELVARN_RETAIL_FLAT_UGC_ITEMS(X)                \
    KELVARN_RETAIL_FLAT_SERVERMODES(X)

}  // namespace kelvarn::retail

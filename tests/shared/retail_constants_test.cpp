#include "shared/retail_constants.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "shared/retail_audio_tables.h"
#include "shared/retail_mode_tables.h"

namespace kelvarn::retail {
namespace {

const RetailTable& table() {
    return retail_constants().table();
}

std::vector<int> int_list(const RetailValue& value) {
    std::vector<int> out;
    for (const RetailValue& item : value.items()) out.push_back(static_cast<int>(item.as_int()));
    return out;
}

const RetailValue& entry(const RetailValue& map, const RetailValue& key) {
    const RetailValue* found = map.find(key);
    if (found == nullptr) throw std::runtime_error("no entry " + key.plain_text());
    return *found;
}

template <class T>
std::string read_failure(const Key<T>& key) {
    try {
        (void)key();
        return "";
    } catch (const std::exception& error) {
        return std::string(key.name) + ": " + error.what();
    }
}

TEST(RetailConstants, EveryKeyReadsAsItsType) {
    // A key whose kind does not match its stored value fails here.
    std::vector<std::string> failures;
    std::size_t read = 0;
#define KELVARN_TEST_READ_KEY(kind, name)                      \
    if (auto failure = read_failure(name); !failure.empty()) { \
        failures.push_back(failure);                           \
    }                                                          \
    ++read;
    KELVARN_RETAIL_KEYS(KELVARN_TEST_READ_KEY)
#undef KELVARN_TEST_READ_KEY
    EXPECT_EQ(read, KEY_COUNT);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(RetailConstants, WorldPlayerAndLimits) {
    EXPECT_EQ(MAP_X(), 512);
    EXPECT_EQ(MAP_Z(), 240);
    EXPECT_EQ(Z_ABOVE_WATERPLANE(), 238);
    EXPECT_EQ(DEFAULT_PREFAB_HEALTH(), 9);
    EXPECT_DOUBLE_EQ(PLAYER_STANDING_HEIGHT(), 2.7);
    EXPECT_DOUBLE_EQ(PLAYER_CROUCHING_HEIGHT(), 1.8);
    EXPECT_DOUBLE_EQ(INITIAL_HEALTH(), 100.0);
    EXPECT_EQ(MAX_CHAT_MESSAGE_LENGTH(), 200);
    EXPECT_EQ(MAX_SERVER_NAME_SIZE(), 31);
    EXPECT_EQ(STATS_MAX_WEAPONS(), 66);
    EXPECT_EQ(UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE(), 18446744073709551615ULL);
    EXPECT_EQ(table().at("UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE").plain_text(),
              "18446744073709551615");
    EXPECT_EQ(MULTIKILLMAXTIMEGAP(), 6.0);
    EXPECT_EQ(NEVER_RESPAWN_TIME(), 255);
}

TEST(RetailConstants, DerivedValuesAreExact) {
    EXPECT_EQ(UPDATE_FREQUENCY(), 1.0 / 60.0);
    EXPECT_EQ(table().at("UPDATE_FREQUENCY").plain_text(), "0.016666666666666666");
    EXPECT_EQ(ZERO_FALL_DAMAGE_AIR_TIME(), UPDATE_INTERVAL());
    EXPECT_EQ(table().at("MAX_FALL_DAMAGE_AIR_TIME").plain_text(), "0.06666666666666667");
    EXPECT_EQ(ROCKET_TURRET_GUN_MODEL_OFFSET_Z(), -0.6599999999999999);
    EXPECT_NE(ROCKET_TURRET_GUN_MODEL_OFFSET_Z(), -0.66);
    EXPECT_EQ(table().at("SERVERMODE_ANY").as_int(), 15);
}

TEST(RetailConstants, LastDefinitionWins) {
    EXPECT_EQ(NETWORK_FPS(), 30.0);
    EXPECT_EQ(int_list(DEFAULT_TEAM_CLASSES()), (std::vector<int>{0, 1, 12, 3, 16, 17}));
    EXPECT_EQ(table().at("BOMB_EXPLOSION_FUSE").kind(), RetailValue::Kind::Int);
    EXPECT_EQ(BOMB_EXPLOSION_FUSE(), 10.0);
    EXPECT_EQ(table().at("BOMB_EXPLOSION_RADIUS").plain_text(), "7");
    EXPECT_EQ(DYNAMITE_STOCK(), 1);
    EXPECT_EQ(DYNAMITE_RESTOCK_AMOUNT(), 1);
    EXPECT_EQ(ROCKET2_EXPLOSION_DAMAGE(), 40.0);
    EXPECT_EQ(SPADE_SHOOT_INTERVAL(), 0.8);
    EXPECT_EQ(PICKAXE_DAMAGE_AMOUNT(), 7);
    EXPECT_EQ(KNIFE_HITPLAYER_DAMAGE_AMOUNT(), 80);
    EXPECT_EQ(PISTOL_RANGE(), 550);
    EXPECT_EQ(PISTOL_RECOIL_UP(), -0.05);
    EXPECT_EQ(SMG_RANGE(), 350);
    EXPECT_EQ(VIP_SELECTION_DELAY(), 10.0);
    // A redefinition keeps the name's first position.
    EXPECT_LT(table().index_of("NETWORK_FPS"), table().index_of("MAP_X"));
}

TEST(RetailConstants, ClassTables) {
    const RetailValue& blocks = CLASS_BLOCKS();
    EXPECT_EQ(entry(blocks, CLASS_ENGINEER).plain_text(), "(2000, 3000)");
    EXPECT_EQ(entry(blocks, CLASS_MINER).plain_text(), "(0, 1000)");
    EXPECT_EQ(entry(CLASS_SPRINT_MULTIPLIER(), CLASS_FAST_ZOMBIE).as_double(), 3.0);
    EXPECT_EQ(entry(CLASS_DAMAGE_MULTIPLIER(), CLASS_ROCKETEER).as_double(), 1.43);
    EXPECT_EQ(entry(CLASS_HEADSHOT_DAMAGE_MULTIPLIER(), CLASS_GANGSTER_VIP_2).as_double(), 1.2);
    EXPECT_EQ(entry(CLASS_WATER_FRICTION(), CLASS_SOLDIER).kind(), RetailValue::Kind::Int);
    EXPECT_EQ(entry(CLASS_WATER_FRICTION(), CLASS_ZOMBIE).plain_text(), "4.0");
    EXPECT_EQ(entry(CLASS_DAMAGE_MULTIPLIER(), CLASS_UGCBUILDER).plain_text(), "0");
    EXPECT_FALSE(entry(CLASS_CAN_SPRINT_UPHILL(), CLASS_JUMP_ZOMBIE).as_bool());
    EXPECT_EQ(entry(CLASS_FALLING_DAMAGE_MAX_DAMAGE(), CLASS_FAST_ZOMBIE).as_int(), 500);
    for (const auto* map : {&CLASS_BLOCKS(), &CLASS_JUMP_MULTIPLIER(), &CLASS_ITEMS()}) {
        EXPECT_EQ(map->entries().size(), 18u);
    }
    // The per-class scalars stand beside the maps (the gangster prefix serves 6 to 11).
    EXPECT_EQ(table().double_or("SCOUT_DAMAGE_MULTIPLIER", 0), 1.43);
    EXPECT_EQ(table().double_or("GANGSTER_HEADSHOT_DAMAGE_MULTIPLIER", 0), 1.2);
}

TEST(RetailConstants, ClassItemsAndPrefabLists) {
    const RetailValue& soldier = entry(CLASS_ITEMS(), CLASS_SOLDIER);
    EXPECT_EQ(soldier.entries().size(), 7u);
    EXPECT_EQ(int_list(entry(soldier, CLASS_EQUIPMENT)), (std::vector<int>{11, 32, 72}));
    EXPECT_EQ(int_list(entry(soldier, CLASS_COMMON)),
              (std::vector<int>{5, 23, 22, 30, 25, 26, 30}));
    EXPECT_EQ(int_list(entry(soldier, CLASS_PREFABS)), (std::vector<int>{0, 8, 7}));
    const RetailValue& rocketeer = entry(CLASS_ITEMS(), CLASS_ROCKETEER);
    EXPECT_EQ(int_list(entry(rocketeer, CLASS_EQUIPMENT)), (std::vector<int>{67, 66}));
    const RetailValue& zombie = entry(CLASS_ITEMS(), CLASS_JUMP_ZOMBIE);
    EXPECT_TRUE(entry(zombie, CLASS_MELEE).items().empty());
    EXPECT_EQ(int_list(entry(zombie, CLASS_COMMON)), (std::vector<int>{28}));
    // The builder's slot 6 holds the one key of the Map Creator tool lists.
    const RetailValue& builder = entry(CLASS_ITEMS(), CLASS_UGCBUILDER);
    const RetailValue& key = entry(builder, CLASS_UGC_TOOLS).items().at(0);
    ASSERT_EQ(UGCTOOL_LISTS().entries().size(), 1u);
    EXPECT_EQ(int_list(entry(UGCTOOL_LISTS(), key)).size(), 19u);

    const RetailValue& rocketeer_prefabs = entry(PREFAB_LISTS(), CLASS_PREFABS_ROCKETEER);
    EXPECT_EQ(rocketeer_prefabs.plain_text(),
              "['prefab_caltrop', 'prefab_superminibunker', 'prefab_safety_tube']");
    EXPECT_EQ(entry(PREFAB_LISTS(), CLASS_PREFABS_ENGINEER).items().size(), 7u);
    EXPECT_TRUE(entry(PREFAB_LISTS(), MAP_PREFABS).items().empty());
    EXPECT_EQ(entry(MAFIA_VIPS(), TEAM2).as_int(), CLASS_GANGSTER_VIP_2);
    EXPECT_EQ(DEFAULT_CLASS(), 5);
}

TEST(RetailConstants, JetpacksStatisticsAndMapCreator) {
    const RetailValue& normal = entry(JETPACK_PROPERTIES(), JETPACK_NORMAL);
    EXPECT_EQ(entry(normal, JETPACK_FUEL_FLYING_CONSUMPTION).as_int(), 75);
    EXPECT_EQ(entry(normal, JETPACK_DAMAGE_MULTIPLIER).as_double(), 2.0);
    const RetailValue& builder = entry(JETPACK_PROPERTIES(), JETPACK_UGCBUILDER);
    EXPECT_EQ(entry(builder, JETPACK_START_DELAY).as_double(), 0.1);
    EXPECT_EQ(entry(builder, JETPACK_FUEL_ACTIVATION_COST).as_int(), 0);

    EXPECT_EQ(entry(GAME_STAT_TYPES(), MOST_DISTANCE_RAN).as_text(), "MOST_DistanceTravelled");
    EXPECT_EQ(entry(GAME_STAT_TYPES(), LONGEST_RANGED_KILL).as_text(), "BIGGEST_RangedKill");
    EXPECT_EQ(int_list(entry(SCORE_REASONS_FOR_TOTALS(), 192)),
              (std::vector<int>{3, 4, 1, 202, 203, 11}));
    EXPECT_EQ(SCORE_REASONS_FOR_TOTALS().find(207), nullptr);

    EXPECT_EQ(entry(UGC_ZONE_SIZES(), UGC_ITEM_BLUE_BASE_ZONE_MEDIUM).plain_text(),
              "(-12, 12, -12, 12, -21, 3)");
    EXPECT_EQ(entry(UGC_ENTITY_TEAMS(), UGC_ITEM_GREEN_SPAWN_ZONE_SMALL).as_int(), TEAM2);
    EXPECT_EQ(entry(UGC_ENTITY_TEAMS(), UGC_ITEM_BLUE_BASE_ZONE_LARGE).as_int(), TEAM1);
    EXPECT_EQ(entry(UGC_ENTITY_TEAMS(), UGC_ITEM_NEUTRAL_BASE_ZONE_SMALL).as_int(), TEAM_NEUTRAL);
    EXPECT_EQ(UGC_ENTITY_TEAMS().find(UGC_ITEM_AMMO_DROP_POINT), nullptr);
    EXPECT_EQ(entry(UGC_TOOL_IMAGES(), UGC_ITEM_NEUTRAL_BASE_ZONE_MEDIUM).as_text(),
              "ugc_base_med");
    EXPECT_EQ(entry(FOG_COLORS(), "User_Urban.txt").plain_text(), "(128, 128, 127)");
    EXPECT_EQ(FOG_COLORS().entries().size(), 27u);
}

TEST(RetailConstants, CombatListsKeepRetailOrder) {
    EXPECT_EQ(int_list(THROWABLE_EXPLOSIVE_TOOLS()),
              (std::vector<int>{32, 11, 33, 54, 20, 21, 12, 13}));
    EXPECT_EQ(ALL_MELEE_WEAPONS().kind(), RetailValue::Kind::Tuple);
    EXPECT_EQ(int_list(ALL_MELEE_WEAPONS()),
              (std::vector<int>{0, 1, 2, 3, 4, 24, 34, 44, 45, 49, 50, 52}));
    EXPECT_EQ(int_list(ONE_HIT_KILL_WEAPONS()),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 21, 22, 23, 24, 18, 13, 14, 15, 16, 17, 19}));
    EXPECT_EQ(int_list(PREFAB_TOOLS()), (std::vector<int>{23, 28, 22, 41, 42}));
}

TEST(RetailConstants, ToolProjectileAndExplosiveValues) {
    struct Row {
        Key<double> key;
        double value;
    };
    const Row rows[] = {
        {AIRSTRIKE_EXPLOSION_DAMAGE, 400.0},
        {AIRSTRIKE_SHELL_SPEED, 100},
        {ANTIPERSONNEL_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS, 6.0},
        {C4_EXPLOSION_RADIUS, 8},
        {DRILL_FLYING_SPEED, 40.0},
        {DRILL_SPEED, 20.0},
        {DRILL_DESTROYED_EXPLOSION_DAMAGE, 95},
        {GRENADE_LAUNCHER_PROJECTILE_LIFESPAN, 3.0},
        {LANDMINE_EXPLOSION_RADIUS, 3.0},
        {ROCKET_GRAVITY_MULTIPLIER, 0.05},
        {ROCKET2_SPEED, 150},
        {STICKY_GRENADE_EXPLOSION_DAMAGE, 200.0},
        {UGC_SNOWBALL_GRAVITY_MULTIPLIER, 0.5},
        {MINE_LAUNCHER_PROJECTILE_SPEED, 75},
        {LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET, -0.5},
        {RADAR_STATION_SHOOT_INTERVAL, 1.5},
        {ROCKET_TURRET_FAR_RADIUS, 10},
        {BLOCKFIRE_CHARACTER_DAMAGE, 2.5},
        {BLOCKFIRE_MAX_RANDOM_CHANCE, 0.3},
        {PAINTBRUSH_SHOOT_INTERVAL, 0.03},
        {RIOTSHIELD_KNOCKBACK, 0.5},
        {UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT, 7.5},
        {ZOMBIEHAND_SHOOT_INTERVAL, 0.4},
    };
    for (const Row& row : rows) EXPECT_EQ(row.key(), row.value) << row.key.name;
    EXPECT_EQ(C4_STOCK(), 2);
    EXPECT_EQ(LANDMINE_INITIAL_STOCK(), 3);
    EXPECT_EQ(RADAR_STATION_HEALTH(), 45);
    EXPECT_EQ(GRENADE_INITIAL_STOCK(), 2);
    EXPECT_EQ(MG_AMMO(), 999);
    EXPECT_EQ(BLOCK_SUCKER_STATE_FULL_POWER(), 2);
    // Whole and floating-point numbers keep their kinds.
    EXPECT_EQ(table().at("AIRSTRIKE_EXPLOSION_RADIUS").kind(), RetailValue::Kind::Int);
    EXPECT_EQ(table().at("DRILL_EXPLOSION_RADIUS").kind(), RetailValue::Kind::Float);
    EXPECT_FALSE(table().contains("DYNAMITE_FUSE_TIME"));
}

TEST(RetailConstants, ModeAndAudioTablesAreCopiedIn) {
    for (const RetailTable* source : {&retail_mode_tables(), &retail_audio_tables()}) {
        for (const auto& [name, value] : source->entries()) {
            const RetailValue* copy = table().find(name);
            ASSERT_NE(copy, nullptr) << name;
            EXPECT_EQ(*copy, value) << name;
        }
    }
    EXPECT_EQ(GENERIC_SCORE_KILL(), 100);
    EXPECT_EQ(TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN(), 5.0);
    EXPECT_EQ(entry(MODE_MODE_IDS(), "cctf").as_int(), MODE_CTF);
    EXPECT_EQ(table().int_or("PAINT_PRIMARY_SOUND_ID", -1), 47);
    // The copies come before the early part, which redefines none of them.
    EXPECT_LT(table().index_of("MODE_UGC"), table().index_of("MAX_CHAT_MESSAGE_LENGTH"));
    EXPECT_LT(table().index_of("MAX_CHAT_MESSAGE_LENGTH"), table().index_of("SOUND_MAP"));
    EXPECT_LT(table().index_of("SOUND_MAP"), table().index_of("MAP_X"));
}

TEST(RetailConstants, ProcessTableIsBuiltOnce) {
    const RetailConstants& first = retail_constants();
    EXPECT_FALSE(prepare_retail_constants({"quorvane", "palisodrum"}));
    EXPECT_EQ(&first, &retail_constants());
}

}  // namespace
}  // namespace kelvarn::retail

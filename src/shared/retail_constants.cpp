/*
 * Builds the retail constants table in eight ordered steps and then resolves the typed keys to
 * positions in it. Defining a name again replaces its value, so order is the main rule: later
 * steps win over earlier ones, derived values read what stands at that moment, and the late part
 * runs after the optional override file. `retail_constants` builds the shared table on first use
 * with the arguments that `prepare_retail_constants` stored beforehand. A bad line in the override
 * file is skipped, while a typed key without a value stops the build.
 */
#include "shared/retail_constants.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shared/errors.h"
#include "shared/retail_audio_tables.h"
#include "shared/retail_build.h"
#include "shared/retail_mode_tables.h"

namespace kelvarn::retail {

namespace {

using namespace build;

// --- 1. the enumeration types -------------------------------------------------------------

template <class Fill>
V enum_type(const char* name, Fill fill) {
    // `fill` adds members and aliases to a fresh RetailEnum, which is then moved into the value.
    // Members keep the order in which `fill` appends them.
    RetailEnum type;
    type.name = name;
    fill(type);
    return V::enumeration(std::move(type));
}

// Expands one member list per type and stores the result under the type's own name. A further type
// takes a list macro named KELVARN_RETAIL_ plus the type and one line here; TEAM and PREFAB are
// written out because they use macros of their own.
void define_enum_types(RetailTable& t) {
#define KELVARN_RETAIL_ENUM_MEMBER(member, value) e.members.emplace_back(#member, value);
// `#type` and `##type` use the argument as spelled, so ACTION gives both the table name "ACTION"
// and the list KELVARN_RETAIL_ACTION. The member macro reaches the enumeration through the
// lambda's parameter, which must therefore stay named `e`.
#define KELVARN_RETAIL_ENUM_TYPE(type)                             \
    t.define(#type, enum_type(#type, [](RetailEnum& e) {           \
                 KELVARN_RETAIL_##type(KELVARN_RETAIL_ENUM_MEMBER) \
             }));
    KELVARN_RETAIL_ENUM_TYPE(ACTION)
    KELVARN_RETAIL_ENUM_TYPE(SCORE)
    KELVARN_RETAIL_ENUM_TYPE(SET)
    KELVARN_RETAIL_ENUM_TYPE(DAMAGE)
    t.define("TEAM", enum_type("TEAM", [](RetailEnum& e) {
                 // Besides its members, TEAM has aliases: second names whose value is taken from
                 // `TEAM::member`, so an alias cannot drift from the member it stands for.
                 KELVARN_RETAIL_TEAM(KELVARN_RETAIL_ENUM_MEMBER)
#define KELVARN_RETAIL_ENUM_ALIAS(alias, member) e.aliases.emplace_back(#alias, TEAM::member);
                 KELVARN_RETAIL_TEAM_ALIASES(KELVARN_RETAIL_ENUM_ALIAS)
#undef KELVARN_RETAIL_ENUM_ALIAS
             }));
    KELVARN_RETAIL_ENUM_TYPE(MODE)
    KELVARN_RETAIL_ENUM_TYPE(CLASS)
    KELVARN_RETAIL_ENUM_TYPE(WEAPON)
    t.define("PREFAB", enum_type("PREFAB", [](RetailEnum& e) {
// PREFAB members carry texts, the prefab ids that `define_class_items` later puts into
// PREFAB_LISTS.
#define KELVARN_RETAIL_ENUM_TEXT(member, text) e.members.emplace_back(#member, text);
                 KELVARN_RETAIL_PREFAB(KELVARN_RETAIL_ENUM_TEXT)
#undef KELVARN_RETAIL_ENUM_TEXT
             }));
    KELVARN_RETAIL_ENUM_TYPE(SCORE_REASON)
    KELVARN_RETAIL_ENUM_TYPE(KILL)
    KELVARN_RETAIL_ENUM_TYPE(ENTITY)
    KELVARN_RETAIL_ENUM_TYPE(DISCONNECT)
    KELVARN_RETAIL_ENUM_TYPE(HIT)
    KELVARN_RETAIL_ENUM_TYPE(CHAT)
#undef KELVARN_RETAIL_ENUM_TYPE
#undef KELVARN_RETAIL_ENUM_MEMBER
}

// --- 2. the head group --------------------------------------------------------------------

V ints(std::initializer_list<int> values) {
    // Makes a list value; `int_tuple` makes a tuple from the same input. The two are different
    // kinds in the table, so the choice of helper is part of a constant's value.
    V::Items items;
    for (int v : values) items.emplace_back(v);
    return V::list(std::move(items));
}

V int_tuple(std::initializer_list<int> values) {
    V::Items items;
    for (int v : values) items.emplace_back(v);
    return V::tuple(std::move(items));
}

// One source for THROWABLE_EXPLOSIVE_TOOLS, which the head group and the late part both define; a
// tool added here reaches both.
V throwable_explosive_tools() {
    return ints({ANTIPERSONNEL_GRENADE_TOOL, GRENADE_TOOL, MOLOTOV_TOOL, CHEMICALBOMB_TOOL,
                 LANDMINE_TOOL, DYNAMITE_TOOL, RPG_TOOL, RPG2_TOOL});
}

// Some of these values do not last: NETWORK_FPS is 10.0 here and 30.0 after `define_network`, and
// DEFAULT_TEAM_CLASSES is shortened by `define_class_items`. Steps that run in between see the
// early value.
void define_head_group(RetailTable& t) {
    t.define("MELEE_DISTANCE", 3);
    t.define("MAX_CHAT_SIZE", 90);
    t.define("UPDATE_FPS", 60.0);
    // 1.0 / 60.0, about 0.01667. It is computed once from the value standing now; changing
    // UPDATE_FPS later does not recompute it.
    t.define("UPDATE_FREQUENCY", 1.0 / t.at("UPDATE_FPS").as_double());
    t.define("NETWORK_FPS", 10.0);
    t.define("MAX_DAMAGE", 2);
    t.define("ROCKET_FALLOFF", 25.0);
    t.define("MG_SHOOT_RATE", 0.2);
    t.define("PROTOCOL_VERSION", 168);
    t.define("SERVER_KEYWORDS", tuple({"mafia", "classic", "ctf", "tdm", "dm", "dm_ctf", "dm_tdm",
                                       "dm_mafia", "dm_classic"}));
    // The early list still offers the Rocketeer; the later definition drops it and stands.
    t.define("DEFAULT_TEAM_CLASSES", ints({CLASS_SOLDIER, CLASS_SCOUT, CLASS_ENGINEER, CLASS_MINER,
                                           CLASS_ROCKETEER, CLASS_SPECIALIST, CLASS_MEDIC}));
    t.define("CLASSIC_TEAM_CLASSES", ints({CLASS_CLASSIC_SOLDIER}));
    t.define("MAFIA_TEAM_CLASSES",
             ints({CLASS_GANGSTER_1, CLASS_GANGSTER_2, CLASS_GANGSTER_3, CLASS_GANGSTER_4}));
    t.define("UGC_TEAM_CLASSES", ints({CLASS_UGCBUILDER}));
    t.define("ZOMBIE_TEAM_CLASSES", ints({CLASS_ZOMBIE, CLASS_FAST_ZOMBIE, CLASS_JUMP_ZOMBIE}));
    t.define("THROWABLE_EXPLOSIVE_TOOLS", throwable_explosive_tools());
}

// --- 6. the early part --------------------------------------------------------------------

void define_flat_enumerations(RetailTable& t) {
// The list's `value` is ignored: the table takes the C++ constant called `name`, so the table and
// code that uses the constant agree. `#name` supplies the key text.
#define KELVARN_RETAIL_DEFINE_FLAT(name, value) t.define(#name, name);
    KELVARN_RETAIL_FLAT_LISTS(KELVARN_RETAIL_DEFINE_FLAT)
#undef KELVARN_RETAIL_DEFINE_FLAT
    // Defined first with its member value, then again with 250, which stands.
    t.define("SPECIALIST_AUTOPISTOL_KILLS", SCORE_REASON::SPECIALIST_AUTOPISTOL_KILLS);
    t.define("SPECIALIST_AUTOPISTOL_KILLS", SPECIALIST_AUTOPISTOL_KILLS);
    t.define("MAX_NOOF_SCORE_REASONS", MAX_NOOF_SCORE_REASONS);
    t.define("SERVERMODE_ANY", SERVERMODE_ANY);
}

// Flat vocabularies that the table carries and the server never reads: numbered from 0.
void define_numbered(RetailTable& t, std::initializer_list<const char*> names) {
    // Numbers the names 0, 1, 2 in the order given, so the position in the call is the value and a
    // name inserted in the middle renumbers those after it.
    int value = 0;
    for (const char* name : names) t.define(name, value++);
}

// A group is one `define_numbered` call, and numbering restarts with the next: REGION_US_WEST and
// NOT_SORTING are both 0. Where a group ends in a count, as SPECIALISM_NOOF (3) and
// NOOF_DIRECTIONS (4) do, that name must stay last to equal the number of names before it.
void define_unread_enumerations(RetailTable& t) {
    define_numbered(t, {"REGION_US_WEST", "REGION_US_EAST", "REGION_EUROPE", "REGION_AUSTRALIA"});
    // Must follow the region names, whose numbers it reads back as its keys: 0 maps to us_west, 3
    // to australia.
    t.define("SERVER_REGIONS", map({{t.at("REGION_US_WEST"), "us_west"},
                                    {t.at("REGION_US_EAST"), "us_east"},
                                    {t.at("REGION_EUROPE"), "europe"},
                                    {t.at("REGION_AUSTRALIA"), "australia"}}));
    t.define("ACTION_BUILD", ACTION::BUILD);
    t.define("ACTION_DESTROY", ACTION::DESTROY);
    t.define("ACTION_SPADE", ACTION::SPADE);
    t.define("ACTION_GRENADE", ACTION::GRENADE);
    t.define("DAMAGE_SELF", DAMAGE::SELF);
    t.define("DAMAGE_OTHER", DAMAGE::OTHER);
    t.define("DAMAGE_HEAL", DAMAGE::HEAL);
    define_numbered(t, {"SET_TEAM_SCORE", "SET_PLAYER_SCORE"});
    define_numbered(t, {"NOT_SORTING", "SORTING_DOWN", "SORTING_UP"});
    define_numbered(t, {"DEBUGDRAW_LINE", "DEBUGDRAW_CUBE"});
    define_numbered(t, {"PACKET_SEQUENCED", "PACKET_UNSEQUENCED"});
    define_numbered(t, {"PACKET_SENT", "PACKET_RECEIVED"});
    define_numbered(t, {"LINE_OF_SIGHT_HEAD", "LINE_OF_SIGHT_TORSO", "LINE_OF_SIGHT_LEGS"});
    define_numbered(t, {"UPPER_ARM", "LOWER_ARM"});
    define_numbered(t, {"IMAGE_CENTRE", "IMAGE_LEFT", "IMAGE_RIGHT"});
    define_numbered(t, {"TRACKING_NOTHING", "TRACKING_ENTITY", "TRACKING_PLAYER"});
    define_numbered(t, {"NEVER_CROSSHAIR", "ZOOMED_CROSSHAIR", "UNZOOMED_CROSSHAIR",
                        "ALWAYS_CROSSHAIR", "HAS_AMMO_CROSSHAIR"});
    define_numbered(t, {"SPECIALISM_EXTRA_HEALTH", "SPECIALISM_SPEED", "SPECIALISM_DIG_SPEED",
                        "SPECIALISM_NOOF"});
    define_numbered(
        t, {"UGC_GROUP_DROP_POINT", "UGC_GROUP_GREEN_SPAWN_ZONE", "UGC_GROUP_BLUE_SPAWN_ZONE",
            "UGC_GROUP_GREEN_BASE", "UGC_GROUP_BLUE_BASE", "UGC_GROUP_NEUTRAL_BASE"});
    define_numbered(t, {"UGC_ZONE_TYPE_SPAWN1", "UGC_ZONE_TYPE_SPAWN2", "UGC_ZONE_TYPE_BASE1",
                        "UGC_ZONE_TYPE_BASE2", "UGC_ZONE_TYPE_BASE"});
    define_numbered(t, {"KICK_GRIEFING", "KICK_HACKING", "KICK_ABUSE", "KICK_CANCEL"});
    define_numbered(t, {"BAN_NONE", "BAN_TEMPORARY", "BAN_PERMANENT"});
    define_numbered(t, {"GENERIC_VOTE_START", "GENERIC_VOTE_CAST", "GENERIC_UPDATE_VOTE_COUNT",
                        "GENERIC_VOTE_CLOSED"});
    define_numbered(t, {"BLOCK_TYPE_PREFAB", "BLOCK_TYPE_SNOW"});
    define_numbered(t, {"NORTH", "EAST", "SOUTH", "WEST", "NOOF_DIRECTIONS"});
    define_numbered(t, {"SIMULATE_LAG_TRANSMIT", "SIMULATE_LAG_RECEIVE"});
    define_numbered(t, {"DRAW_DISTANCE_LOW", "DRAW_DISTANCE_MED", "DRAW_DISTANCE_HIGH"});
    define_numbered(t, {"RULE_DISABLED", "RULE_ENABLED"});
    define_numbered(t, {"NOT_CLASSIC", "CLASSIC"});
    define_numbered(t, {"COLOUR_PALETTE_DISABLED", "COLOUR_PALETTE_ENABLED"});
    define_numbered(t, {"EXPOSED_TEAMS_NOT_ALWAYS_ON_MINIMAP", "EXPOSED_TEAMS_ALWAYS_ON_MINIMAP"});
    define_numbered(t, {"DISABLE_NUMERIC_HP", "ENABLE_NUMERIC_HP"});
    define_numbered(t, {"DISABLE_MINIMAP_HEIGHT_ICONS", "ENABLE_MINIMAP_HEIGHT_ICONS"});
}

void define_network(RetailTable& t) {
    t.define("NETWORK_FPS", 30.0);
    t.define("MASTER_VERSION", 32);
    t.define("VALID_PACKET_AGE_ALLOWANCE_PAST", 60);
    t.define("VALID_PACKET_AGE_ALLOWANCE_FUTURE", 30);
    t.define("PACKET_COMPRESSION", 1);
    t.define("MAX_PACKET_DECOMPRESSION_SIZE", 1000000);
    t.define("SERVER_TIMEOUT_BEFORE_FIRST_RESPONSE", 20.0);
    t.define("SERVER_TIMEOUT_AFTER_FIRST_RESPONSE", 30.0);
    t.define("SERVER_TIMEOUT_AFTER_FIRST_RESPONSE_IN_UGC_MODE", 60.0);
    t.define("PROXY_STEAM", true);
    t.define("PROXY_NETWORK", true);
    t.define("PROXY_PACKET", true);
    t.define("PROXY_BYTES", false);
    t.define("PROXY_COMMON", false);
    t.define("UPDATE_FRAMERATE", 60.0);
    // 1.0 / 60.0, about 0.01667. The late part derives the fall-damage air times from this entry
    // and not from UPDATE_FRAMERATE, so an override has to name UPDATE_INTERVAL to change them.
    t.define("UPDATE_INTERVAL", 1.0 / t.at("UPDATE_FRAMERATE").as_double());
}

void define_world_and_player(RetailTable& t) {
    t.define("MAP_X", 512);
    t.define("MAP_Y", 512);
    t.define("MAP_Z", 240);
    // 240 - 2 = 238, fixed at this point. An override of MAP_Z comes later and leaves it at 238.
    t.define("Z_ABOVE_WATERPLANE", t.at("MAP_Z").as_int() - 2);
    t.define("MAX_BLOCK_DISTANCE", 10);
    t.define("CLASSIC_MAX_BLOCK_DISTANCE", 5);
    t.define("MIN_BLOCK_INTERVAL", 0.1);
    t.define("DEFAULT_BLOCK_HEALTH", 5);
    t.define("DEFAULT_PREFAB_HEALTH", 9);
    t.define("RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA", 2);

    t.define("PLAYER_RADIUS", 0.45);
    t.define("PLAYER_STANDING_POS_ABOVE_GROUND", 2.25);
    t.define("PLAYER_CROUCHING_POS_ABOVE_GROUND", 1.35);
    // Position above ground plus the radius: 2.25 + 0.45 = 2.7 standing, and below 1.35 + 0.45 =
    // 1.8 crouching. The three inputs must already be defined.
    t.define("PLAYER_STANDING_HEIGHT", t.at("PLAYER_STANDING_POS_ABOVE_GROUND").as_double() +
                                           t.at("PLAYER_RADIUS").as_double());
    t.define("PLAYER_CROUCHING_HEIGHT", t.at("PLAYER_CROUCHING_POS_ABOVE_GROUND").as_double() +
                                            t.at("PLAYER_RADIUS").as_double());
    t.define("BODY_PART_ARMS_CROUCH_Z", 0.4);
    t.define("BODY_PART_LEG_CROUCH_Y", -0.3);
    // A floating-point 100.0, so an override goes through `parse_float` and may carry a fraction
    // such as 87.5; a whole 100 would refuse one.
    t.define("INITIAL_HEALTH", 100.0);
}

void define_combat_and_pickups(RetailTable& t) {
    // Defined again by the late part with the same values.
    t.define("MELEE_RANGE", 3);
    t.define("MELEE_WORLD_RANGE", 4);
    t.define("WEAPON_WORLD_RANGE", 10000);
    t.define("SELF_EXPLOSION_DAMAGE_REDUCTION", 0.5);
    t.define("TEAM_EXPLOSION_DAMAGE_REDUCTION", 0.5);
    t.define("VIP_DAMAGE_MULTIPLIER", 0.5);
    t.define("ONE_HIT_KILL_WEAPONS",
             ints({WEAPON_KILL, HEADSHOT_KILL, MELEE_KILL, GRENADE_KILL, ROCKET_KILL, ROCKET2_KILL,
                   DRILL_KILL, SNOWBALL_KILL, CLASSIC_GRENADE_KILL, ANTIPERSONNEL_GRENADE_KILL,
                   MOLOTOV_KILL, ROCKET_TURRET_KILL, GRAVE_KILL, LANDMINE_KILL, DYNAMITE_KILL,
                   AIRSTRIKE_KILL, BOMB_KILL, SHRAPNEL_KILL}));
    t.define("ALL_MELEE_WEAPONS",
             int_tuple({PICKAXE_TOOL, KNIFE_TOOL, SPADE_TOOL, SUPERSPADE_TOOL, CLASSIC_SPADE_TOOL,
                        ZOMBIEHAND_TOOL, CROWBAR_TOOL, UGC_PICKAXE_TOOL, UGC_SUPERSPADE_TOOL,
                        RIOTSTICK_TOOL, MACHETE_TOOL, RIOTSHIELD_TOOL}));
    t.define("PREFAB_TOOLS",
             ints({PREFAB_TOOL, ZOMBIE_PREFAB_TOOL, FLAREBLOCK_TOOL, UGC_TOOL, UGC_PREFAB_TOOL}));
    t.define("PLAYER_INTERACTION_EXPIRY_SECONDS", 5.0);
    t.define("MULTIKILLMAXTIMEGAP", 6.0);
    t.define("TEABAG_CROUCH_COUNT", 3);
    t.define("TEABAG_MAX_DISTANCE", 1.75);
    t.define("TEABAG_TIME_THRESHOLD", 0.5);
    t.define("NEVER_RESPAWN_TIME", 255);
    t.define("FIRST_ZOMBIE_SPAWN_PROTECTION_TIME", 0.5);
    t.define("FLAREBLOCK_COST", 10);

    t.define("PICKUP_DISTANCE", 3.0);
    t.define("NO_PICKUP_AFTER_DROP_TIME", 2.5);
    t.define("CRATE_SPAWN_DELAY", 25);
    t.define("CRATE_PARACHUTE_DEPLOYMENT_HEIGHT", 10);
    t.define("CRATE_PARACHUTE_REMOVAL_HEIGHT", 2);
    t.define("CRATE_PARACHUTE_SLOWDOWN", 0.75);
    t.define("CAPTURE_POINT_REFILL_TIME", 10.0);
    t.define("BASE_ZONE_DISTANCE_TOLERANCE", 0.5);
    t.define("INTEL_MINIMAP_EXPOSURE_TIME", 30);
    t.define("INTEL_THROW_SPEED", 15);
    t.define("DIAMOND_THROW_SPEED", 15);

    t.define("MAX_CHAT_MESSAGE_LENGTH", 200);
    t.define("MAX_SERVER_NAME_SIZE", 31);
    t.define("STATS_MAX_WEAPONS", NUMBER_OF_WEAPONS);
    // The marker of a map without a Workshop file: 2^64 - 1.
    t.define("UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE", std::numeric_limits<std::uint64_t>::max());

    t.define("DEFAULT_RESPAWN_TIME", 10);
    t.define("DIAMOND_LIFETIME", 60);
    t.define("MAX_MAP_NAME_SIZE", 20);
    t.define("MAX_GAME_MODE_SIZE", 7);
}

// One row of the retail class table; whole and floating-point numbers are kept as written.
struct ClassRow {
    const char* prefix;  // of the per-class scalars (SOLDIER_SPRINT_MULTIPLIER, ...)
    int blocks_start;
    int blocks_max;
    // V instead of double keeps the written kind: a water friction of 8 stays whole while the
    // Rocketeer's 12.0 stays floating-point, and the override step parses a new value by that
    // kind.
    V accel, sprint, sneak, jump, water_friction;
    bool sprint_uphill;
    V fall_min, fall_max, fall_max_damage, water_fall, damage, headshot;
};

// Indexed by class id; the six gangster classes share the GANGSTER scalars.
const std::vector<ClassRow>& class_rows() {
    // Built once, on first use. Rows are positional aggregates, so the numbers must follow the
    // field order of ClassRow, and the row order must follow the class ids, because
    // `define_late_class_maps` numbers the rows by counting. There are 18 rows: Soldier is 0,
    // Engineer 12 and Medic 17.
    static const std::vector<ClassRow> rows = [] {
        // Repeated for ids 6 to 11 below, so the six rows cannot differ and one set of GANGSTER_
        // scalars serves them.
        const ClassRow gangster{"GANGSTER", 500, 1200, 0.7, 1.5, 0.5, 1.2, 8,
                                true,       10,  40,   100, 0.5, 1.0, 1.2};
        const ClassRow zombie{"ZOMBIE", 1000, 2000, 0.5, 1.65, 0.5, 1.5, 4.0,
                              true,     10,   60,   100, 0.25, 0.6, 1.0};
        return std::vector<ClassRow>{
            {"SOLDIER", 200, 1000, 0.7, 1.4, 0.5, 1.2, 8, true, 10, 40, 100, 0.5, 1.0, 1.0},
            {"SCOUT", 400, 1000, 0.7, 1.45, 0.5, 1.5, 8, true, 10, 30, 100, 0.5, 1.43, 1.5},
            {"ROCKETEER", 500, 1500, 0.7, 1.1, 0.5, 1.0, 12.0, true, 10, 10, 10, 0.5, 1.43, 1.5},
            {"MINER", 0, 1000, 0.7, 1.4, 0.5, 1.2, 8, true, 10, 40, 100, 0.5, 1.1765, 0.5},
            zombie,
            {"CLASSIC_SOLDIER", 25, 100, 1.0, 1.33, 0.5, 1.0, 8, false, 6, 26, 100, 1.0, 1.0, 1.0},
            gangster,
            gangster,
            gangster,
            gangster,
            gangster,
            gangster,
            {"ENGINEER", 2000, 3000, 0.7, 1.25, 0.5, 1.0, 8, true, 10, 40, 100, 0.5, 1.1765, 1.5},
            // The builder takes no damage: its two multipliers are whole zeros.
            {"UGCBUILDER", 1, 1, 1.0, 3.0, 0.5, 1.0, 1.0, true, 255, 255, 0, 1.0, 0, 0},
            {"FAST_ZOMBIE", 500, 1000, 1.1, 3.0, 0.25, 2.5, 12.0, true, 6, 20, 500, 2.0, 0.5, 2.5},
            {"JUMP_ZOMBIE", 500, 1000, 0.5, 1.0, 0.5, 3.0, 8, false, 15, 25, 100, 0.5, 0.5, 1.5},
            {"SPECIALIST", 400, 1000, 0.85, 1.55, 0.5, 1.5, 8, true, 10, 40, 100, 0.5, 1.1765, 1.5},
            {"MEDIC", 900, 2000, 0.6, 1.35, 0.5, 1.2, 8, true, 10, 40, 100, 0.5, 1.0, 1.0},
        };
    }();
    return rows;
}

// The per-class property names; each CLASS_<property> map is assembled from <prefix>_<property>.
struct ClassProperty {
    const char* name;
    // Pointer to the ClassRow member that holds the property, so one loop can read the eleven
    // properties from a row.
    V ClassRow::*field;
};

// Both the scalar step and the late maps walk this list, so a property added here gets its
// per-class scalars and its CLASS_ map together. BLOCKS and CAN_SPRINT_UPHILL are handled apart,
// since one is a pair and the other a bool.
const std::vector<ClassProperty>& class_properties() {
    static const std::vector<ClassProperty> properties{
        {"ACCEL_MULTIPLIER", &ClassRow::accel},
        {"SPRINT_MULTIPLIER", &ClassRow::sprint},
        {"CROUCH_SNEAK_MULTIPLIER", &ClassRow::sneak},
        {"JUMP_MULTIPLIER", &ClassRow::jump},
        {"WATER_FRICTION", &ClassRow::water_friction},
        {"FALLING_DAMAGE_MIN_DISTANCE", &ClassRow::fall_min},
        {"FALLING_DAMAGE_MAX_DISTANCE", &ClassRow::fall_max},
        {"FALLING_DAMAGE_MAX_DAMAGE", &ClassRow::fall_max_damage},
        {"FALL_ON_WATER_DAMAGE_MULTIPLIER", &ClassRow::water_fall},
        {"DAMAGE_MULTIPLIER", &ClassRow::damage},
        {"HEADSHOT_DAMAGE_MULTIPLIER", &ClassRow::headshot},
    };
    return properties;
}

// Defines one scalar per class and property, such as MINER_HEADSHOT_DAMAGE_MULTIPLIER = 0.5. The
// six gangster rows write the same GANGSTER_ names with the same values, so the repetition changes
// nothing.
void define_class_scalars(RetailTable& t) {
    for (const ClassRow& row : class_rows()) {
        const std::string prefix = std::string(row.prefix) + "_";
        t.define(prefix + "BLOCKS", int_tuple({row.blocks_start, row.blocks_max}));
        t.define(prefix + "CAN_SPRINT_UPHILL", row.sprint_uphill);
        for (const ClassProperty& property : class_properties()) {
            t.define(prefix + property.name, row.*property.field);
        }
    }
}

// Keys the lists by slot, counting up from CLASS_MELEE, so position decides the slot. Callers pass
// seven lists and use an empty one for a slot without items; leaving it out would move the later
// lists down a slot.
V slots(std::initializer_list<V> lists) {
    V::Entries entries;
    int slot = CLASS_MELEE;
    for (const V& list : lists) entries.emplace_back(slot++, list);
    return V::map(std::move(entries));
}

// The key of the one Map Creator tool list: opaque, it only ever meets itself.
constexpr int UGCTOOL_LIST_KEY = 0;

// Defines the tools and prefab lists of the classes, then the lists those entries refer to.
// CLASS_ITEMS holds ids: its fifth slot names keys of PREFAB_LISTS and, for the builder, its
// seventh slot names the key of UGCTOOL_LISTS, so a list id used in one map needs an entry in the
// other.
void define_class_items(RetailTable& t) {
    const V none = ints({});
    const V common = ints({BLOCK_TOOL, PREFAB_TOOL, FLAREBLOCK_TOOL, INTEL_TOOL, BOMB_TOOL,
                           DIAMOND_TOOL, INTEL_TOOL});
    const V gangster =
        slots({ints({CROWBAR_TOOL}), ints({TOMMYGUN_TOOL}), ints({SNUB_PISTOL_TOOL}),
               ints({MOLOTOV_TOOL}), ints({CLASS_PREFABS_GANGSTER, MAP_PREFABS, DEFAULT_PREFABS}),
               common, none});
    const V zombie = slots({none, ints({ZOMBIEHAND_TOOL}), none, none, ints({CLASS_PREFABS_ZOMBIE}),
                            ints({ZOMBIE_PREFAB_TOOL}), none});
    // The class's own list comes first, followed by the map's and the default one; both of these
    // are empty in PREFAB_LISTS below.
    auto prefabs = [](int own) { return ints({own, MAP_PREFABS, DEFAULT_PREFABS}); };
    // Keyed by class id, with an entry for each of the 18 classes. The Rocketeer keeps its entry
    // although the final DEFAULT_TEAM_CLASSES no longer lists it.
    t.define("CLASS_ITEMS",
             map({{CLASS_SOLDIER,
                   slots({ints({SPADE_TOOL, KNIFE_TOOL}), ints({MINIGUN_TOOL, ASSAULT_RIFLE_TOOL}),
                          ints({RPG_TOOL, RPG2_TOOL}),
                          ints({GRENADE_TOOL, ANTIPERSONNEL_GRENADE_TOOL, A370}),
                          prefabs(CLASS_PREFABS_SOLDIER), common, none})},
                  {CLASS_SCOUT,
                   slots({ints({PICKAXE_TOOL, KNIFE_TOOL}), ints({SNIPER_TOOL, SNIPER2_TOOL}),
                          ints({PISTOL_TOOL, AUTOMATIC_PISTOL_TOOL}),
                          ints({LANDMINE_TOOL, RADAR_STATION_TOOL}), prefabs(CLASS_PREFABS_SCOUT),
                          common, none})},
                  {CLASS_ROCKETEER, slots({ints({SPADE_TOOL, PICKAXE_TOOL}), ints({SMG_TOOL}),
                                           ints({ROCKET_TURRET_TOOL, GRENADE_TOOL}),
                                           ints({JETPACK2, JETPACK_NORMAL}),
                                           prefabs(CLASS_PREFABS_ROCKETEER), common, none})},
                  {CLASS_MINER,
                   slots({ints({SUPERSPADE_TOOL}), ints({SHOTGUN_TOOL, SHOTGUN2_TOOL}),
                          ints({DRILLGUN_TOOL, BLOCK_SUCKER_TOOL}), ints({DYNAMITE_TOOL, C4_TOOL}),
                          prefabs(CLASS_PREFABS_MINER), common, none})},
                  {CLASS_ZOMBIE, zombie},
                  {CLASS_CLASSIC_SOLDIER,
                   slots({ints({CLASSIC_SPADE_TOOL}),
                          ints({RIFLE_TOOL, CLASSIC_SMG_TOOL, CLASSIC_SHOTGUN_TOOL}), none,
                          ints({CLASSIC_GRENADE_TOOL}), none,
                          ints({BLOCK_TOOL, BOMB_TOOL, DIAMOND_TOOL, INTEL_TOOL}), none})},
                  {CLASS_GANGSTER_1, gangster},
                  {CLASS_GANGSTER_2, gangster},
                  {CLASS_GANGSTER_3, gangster},
                  {CLASS_GANGSTER_4, gangster},
                  {CLASS_GANGSTER_VIP_1, gangster},
                  {CLASS_GANGSTER_VIP_2, gangster},
                  {CLASS_ENGINEER,
                   slots({ints({PICKAXE_TOOL}), ints({SMG_TOOL}),
                          ints({ROCKET_TURRET_TOOL, SNOWBLOWER_TOOL, MINE_LAUNCHER_TOOL}),
                          ints({JETPACK_ENGINEER, DISGUISE_TOOL}), prefabs(CLASS_PREFABS_ENGINEER),
                          common, none})},
                  {CLASS_UGCBUILDER,
                   slots({ints({UGC_SUPERSPADE_TOOL}), ints({UGC_DRILLGUN_TOOL}),
                          ints({UGC_SNOWBLOWER_TOOL}), ints({JETPACK_UGCBUILDER}),
                          prefabs(CLASS_PREFABS_UGCBUILDER),
                          ints({BLOCK_TOOL, PAINTBRUSH_TOOL, FLAREBLOCK_TOOL, INTEL_TOOL,
                                UGC_PREFAB_TOOL, UGC_TOOL, BOMB_TOOL, DIAMOND_TOOL, INTEL_TOOL}),
                          ints({UGCTOOL_LIST_KEY})})},
                  {CLASS_FAST_ZOMBIE, zombie},
                  {CLASS_JUMP_ZOMBIE, zombie},
                  {CLASS_SPECIALIST,
                   slots({ints({SPADE_TOOL, MACHETE_TOOL}), ints({AUTO_SHOTGUN_TOOL, SMG_TOOL}),
                          ints({AUTOMATIC_PISTOL_TOOL, GRENADE_LAUNCHER_WEAPON_TOOL}),
                          ints({CHEMICALBOMB_TOOL, STICKY_GRENADE_TOOL}),
                          prefabs(CLASS_PREFABS_SPECIALIST), common, none})},
                  {CLASS_MEDIC,
                   slots({ints({PICKAXE_TOOL, RIOTSTICK_TOOL}),
                          ints({LIGHT_MACHINE_GUN_TOOL, SHOTGUN2_TOOL}), ints({RIOTSHIELD_TOOL}),
                          ints({MEDPACK_TOOL}), prefabs(CLASS_PREFABS_MEDIC), common, none})}}));
    t.define("CLASS_NOOF_SELECTABLE_ITEMS", 5);
    V::Items ugc_items;
    // Inclusive at both ends, so it takes in the last zone item. It relies on the UGC_ITEM ids
    // being consecutive, as the image list in `define_map_creator` does too.
    for (int item = UGC_ITEM_HEALTH_DROP_POINT; item <= UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE; ++item) {
        ugc_items.emplace_back(item);
    }
    t.define("UGCTOOL_LISTS", map({{UGCTOOL_LIST_KEY, V::list(std::move(ugc_items))}}));

    auto texts = [](std::initializer_list<std::string_view> ids) {
        V::Items items;
        for (std::string_view id : ids) items.emplace_back(std::string(id));
        return V::list(std::move(items));
    };
    const V zombie_prefabs =
        texts({PREFAB::PREFAB_ZOMBIEHAND, PREFAB::PREFAB_ZOMBIEBONE, PREFAB::PREFAB_ZOMBIEHEAD});
    const V empty = texts({});
    // Keyed by the prefab list ids that CLASS_ITEMS uses in its fifth slot. A list without prefabs
    // still gets an entry, so looking up the map, default, builder or classic soldier list finds
    // an empty list instead of nothing.
    t.define(
        "PREFAB_LISTS",
        map({{CLASS_PREFABS_SOLDIER,
              texts({PREFAB::PREFAB_UTLRABARRIER, PREFAB::PREFAB_SUPERBARRIER,
                     PREFAB::PREFAB_SUPERSMALLWALL, PREFAB::PREFAB_FORT_WALL})},
             {CLASS_PREFABS_SCOUT, texts({PREFAB::PREFAB_SUPERTOWER, PREFAB::PREFAB_SUPERBRIDGE,
                                          PREFAB::PREFAB_SUPERMINIBUNKER, PREFAB::PREFAB_CALTRAP})},
             // "prefab_safety_tube" has no PREFAB member.
             {CLASS_PREFABS_ROCKETEER,
              texts(
                  {PREFAB::PREFAB_CALTRAP, PREFAB::PREFAB_SUPERMINIBUNKER, "prefab_safety_tube"})},
             {CLASS_PREFABS_MINER, texts({PREFAB::PREFAB_SUPERDOOM, PREFAB::PREFAB_SUPERPOLE,
                                          PREFAB::PREFAB_SAFETY_CORRIDOR})},
             {CLASS_PREFABS_ZOMBIE, zombie_prefabs},
             {CLASS_PREFABS_CLASSIC_SOLDIER, empty},
             {CLASS_PREFABS_GANGSTER, texts({PREFAB::PREFAB_SMALL_PLATFORM, PREFAB::PREFAB_LADDER,
                                             PREFAB::PREFAB_SQUARE_BUNKER})},
             {DEFAULT_PREFABS, empty},
             {MAP_PREFABS, empty},
             {CLASS_PREFABS_ENGINEER,
              texts({PREFAB::PREFAB_CALTRAP, PREFAB::PREFAB_SUPERTOWER, PREFAB::PREFAB_UTLRABARRIER,
                     PREFAB::PREFAB_PLATFORM, PREFAB::PREFAB_SUPERMINIBUNKER,
                     PREFAB::PREFAB_SUPERDOOM, PREFAB::PREFAB_FORT_WALL})},
             {CLASS_PREFABS_UGCBUILDER, empty},
             {CLASS_PREFABS_FAST_ZOMBIE, zombie_prefabs},
             {CLASS_PREFABS_JUMP_ZOMBIE, zombie_prefabs},
             {CLASS_PREFABS_SPECIALIST,
              texts({PREFAB::PREFAB_CALTRAP, PREFAB::PREFAB_SUPERPOLE, PREFAB::PREFAB_FORT_WALL,
                     PREFAB::PREFAB_SAFETY_CORRIDOR})},
             {CLASS_PREFABS_MEDIC,
              texts({PREFAB::PREFAB_SUPERSMALLWALL, PREFAB::PREFAB_UTLRABARRIER,
                     PREFAB::PREFAB_FORT_WALL, PREFAB::PREFAB_SUPERBRIDGE})}}));

    t.define("DEFAULT_TEAM_CLASSES", ints({CLASS_SOLDIER, CLASS_SCOUT, CLASS_ENGINEER, CLASS_MINER,
                                           CLASS_SPECIALIST, CLASS_MEDIC}));
    t.define("MAFIA_VIPS", map({{TEAM1, CLASS_GANGSTER_VIP_1}, {TEAM2, CLASS_GANGSTER_VIP_2}}));
    t.define("DEFAULT_CLASS", CLASS_CLASSIC_SOLDIER);
}

// The arguments are not in the order of the keys: refill rate comes before consumption and
// activation cost. For JETPACK_NORMAL the leading 0.25, 10, 75, 10 mean delay 0.25, refill 10,
// consumption 75 and activation cost 10. Maximum fuel 100 and the burdened factor 0.5 are fixed
// here for the four packs.
V jetpack(double delay, int refill_rate, int consumption, int activation, double refill_delay,
          double damage, V death_acceleration) {
    // `death_acceleration` comes in as a V, so the whole 3 of one pack and the 0.25 of the others
    // keep their kinds.
    return map({{JETPACK_START_DELAY, delay},
                {JETPACK_MAX_FUEL, 100},
                {JETPACK_FUEL_ACTIVATION_COST, activation},
                {JETPACK_FUEL_REFILL_RATE, refill_rate},
                {JETPACK_FUEL_FLYING_CONSUMPTION, consumption},
                {JETPACK_BURDENED_SLOW_DOWN, 0.5},
                {JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE, refill_delay},
                {JETPACK_DAMAGE_MULTIPLIER, damage},
                {JETPACK_DEATH_ACCELERATION, death_acceleration}});
}

void define_jetpacks(RetailTable& t) {
    t.define("JETPACK_PROPERTIES",
             map({{JETPACK_NORMAL, jetpack(0.25, 10, 75, 10, 2.0, 2.0, 3)},
                  {JETPACK2, jetpack(0.25, 9, 17, 10, 2.0, 2.0, 0.25)},
                  {JETPACK_ENGINEER, jetpack(0.25, 3, 18, 10, 0.5, 1.0, 0.25)},
                  {JETPACK_UGCBUILDER, jetpack(0.1, 100, 0, 0, 0.1, 1.0, 0.25)}}));
}

void define_statistics(RetailTable& t) {
    // Ordered by statistic id: the first text belongs to MOST_DISTANCE_RAN and the other 29 take
    // the ids that follow. A text inserted in the middle would shift those after it.
    const char* const keys[] = {"MOST_DistanceTravelled",
                                "MOST_TimeInAir",
                                "MOST_HealthCratesCollected",
                                "MOST_AmmoCratesCollected",
                                "MOST_BlockCratesCollected",
                                "MOST_Kills",
                                "MOST_KillsAtLowHealth",
                                "MOST_Teabags",
                                "MOST_Headshots",
                                "MOST_BlocksPlaced",
                                "MOST_BlocksDestroyed",
                                "BIGGEST_KillStreak",
                                "BIGGEST_CollapsingObject",
                                "BIGGEST_RangedKill",
                                "MOST_MeleeKills",
                                "MOST_BrainsEaten",
                                "MOST_Distractions",
                                "MOST_Defends",
                                "MOST_Assists",
                                "MOST_AirStrikesSurvived",
                                "MOST_DamageTaken",
                                "HIGHEST_Block",
                                "MOST_HeadshotsReceived",
                                "MOST_SnipersKilled",
                                "FEWEST_ShotsFired",
                                "MOST_Suicides",
                                "MOST_KillSteals",
                                "MOST_TimeOnFire",
                                "MOST_Dominated",
                                "MOST_Dominations"};
    V::Entries stat_types;
    int stat = MOST_DISTANCE_RAN;
    for (const char* key : keys) stat_types.emplace_back(stat++, key);
    t.define("GAME_STAT_TYPES", V::map(std::move(stat_types)));

    // Maps a total's id to its member reasons. Some members are themselves keys, which makes two
    // levels: 192 lists 3, 4, 1, 11 and the groups 202 (5, 8, 10) and 203 (7, 9), nine plain
    // reasons in the end. A reader that wants plain reasons has to expand such groups.
    t.define("SCORE_REASONS_FOR_TOTALS", map({{202, ints({5, 8, 10})},
                                              {203, ints({7, 9})},
                                              {204, ints({12, 16})},
                                              {205, ints({14, 17, 18})},
                                              {206, ints({19, 15})},
                                              {208, ints({24, 25})},
                                              {209, ints({27, 29})},
                                              {210, ints({31, 30, 32})},
                                              {211, ints({34, 36, 37})},
                                              {212, ints({35, 33})},
                                              {213, ints({41, 42, 43})},
                                              {214, ints({44, 45, 46})},
                                              {215, ints({47, 48})},
                                              {216, ints({51, 53})},
                                              {217, ints({54, 57})},
                                              {218, ints({55, 56, 58})},
                                              {219, ints({78, 79})},
                                              {192, ints({3, 4, 1, 202, 203, 11})},
                                              {193, ints({13, 204, 205, 206})},
                                              {194, ints({20, 21, 22, 23, 208})},
                                              {195, ints({26, 28, 209, 210, 211, 212})},
                                              {196, ints({38, 39, 40, 213, 214, 215})},
                                              {197, ints({49, 50, 52, 216, 217, 218})},
                                              {198, ints({59, 60, 61, 62})},
                                              {199, ints({69, 70, 71, 72})},
                                              {200, ints({76, 77, 219, 80, 81, 82})}}));
}

// Defines the zone boxes, zone teams and tool images, three maps keyed by the same item ids. A box
// is (min, max) for three axes in turn, so small spans 10, medium 24 and large 40 on each axis.
void define_map_creator(RetailTable& t) {
    const V small = int_tuple({-5, 5, -5, 5, -8, 2});
    const V medium = int_tuple({-12, 12, -12, 12, -21, 3});
    const V large = int_tuple({-20, 20, -20, 20, -36, 4});
    V::Entries sizes;
    V::Entries teams;
    // Zone items come in (small, medium, large) triples from item 4: green spawn, blue spawn,
    // green base, blue base, neutral base.
    const int zone_teams[] = {TEAM2, TEAM1, TEAM2, TEAM1, TEAM_NEUTRAL};
    // Item ids are computed, not listed: group 2, the green base, starts at 4 + 3 * 2 = 10, so 10,
    // 11 and 12 are its small, medium and large boxes and belong to TEAM2. This needs the ids of
    // the fifteen zones to be consecutive in that order.
    for (int group = 0; group < 5; ++group) {
        const int first = UGC_ITEM_GREEN_SPAWN_ZONE_SMALL + 3 * group;
        sizes.emplace_back(first, small);
        sizes.emplace_back(first + 1, medium);
        sizes.emplace_back(first + 2, large);
        for (int i = 0; i < 3; ++i) teams.emplace_back(first + i, zone_teams[group]);
    }
    t.define("UGC_ZONE_SIZES", V::map(std::move(sizes)));
    t.define("UGC_ENTITY_TEAMS", V::map(std::move(teams)));
    // Ordered by item id from UGC_ITEM_HEALTH_DROP_POINT: four drop points, then the fifteen zones
    // in the order used above.
    const char* const images[] = {
        "ugc_health_drop",      "ugc_ammo_drop",        "ugc_block_drop",
        "ugc_bomb_drop",        "ugc_spawngreen_small", "ugc_spawngreen_med",
        "ugc_spawngreen_large", "ugc_spawnblue_small",  "ugc_spawnblue_med",
        "ugc_spawnblue_large",  "ugc_basegreen_small",  "ugc_basegreen_med",
        "ugc_basegreen_large",  "ugc_baseblue_small",   "ugc_baseblue_med",
        "ugc_baseblue_large",   "ugc_base_small",       "ugc_base_med",
        "ugc_base_large"};
    V::Entries tool_images;
    int item = UGC_ITEM_HEALTH_DROP_POINT;
    for (const char* image : images) tool_images.emplace_back(item++, image);
    t.define("UGC_TOOL_IMAGES", V::map(std::move(tool_images)));
}

// Each axis extent of a zone must be even; an odd one loses its lowest bit.
void check_zone_sizes(RetailTable& t, std::ostream& out) {
    // Works on a copy, because the table's value is replaced as a whole through `define` at the
    // end, and only if a box changed.
    V::Entries checked = t.at("UGC_ZONE_SIZES").entries();
    bool any = false;
    for (auto& [item, box] : checked) {
        V::Items values = box.items();
        bool changed = false;
        // Steps over (min, max) pairs; the `axis + 1` test keeps an odd last number from being
        // read as a pair.
        for (std::size_t axis = 0; axis + 1 < values.size(); axis += 2) {
            const std::int64_t min = values[axis].as_int();
            const std::int64_t extent = values[axis + 1].as_int() - min;
            // Clears the lowest bit: an extent of 11 becomes 10 and 10 stays 10. The minimum keeps
            // its place and the maximum moves in, so -5..6 becomes -5..5. The three boxes of
            // `define_map_creator` have even extents and pass unchanged.
            const std::int64_t even = extent & ~std::int64_t{1};
            if (even != extent) {
                values[axis + 1] = V(min + even);
                changed = true;
            }
        }
        if (!changed) continue;
        auto six = [](const V::Items& v) {
            std::string text;
            for (const V& x : v) text += " " + x.plain_text();
            return text;
        };
        // Must come before `box` is assigned: the message shows the old numbers from `box` and the
        // new ones from `values`.
        out << "zone size" << six(box.items()) << " adjusted to be of even dimensions"
            << six(values) << "\n";
        box = V::tuple(std::move(values));
        any = true;
    }
    if (any) t.define("UGC_ZONE_SIZES", V::map(std::move(checked)));
}

// Melee, pistol and SMG values: the early definitions here, the standing ones in the late part.
void define_early_tool_values(RetailTable& t) {
    // The values down to RIOTSHIELD_KNOCKBACK are not set again by the late part, so an override
    // of one of them lasts.
    t.define("AIRSTRIKE_EXPLOSION_RADIUS", 6);
    t.define("AIRSTRIKE_EXPLOSION_DAMAGE", 400.0);
    t.define("AIRSTRIKE_EXPLOSION_BLOCK_DAMAGE", 15);
    t.define("AIRSTRIKE_EXPLOSION_KNOCKBACK_MAX", 2.0);
    t.define("AIRSTRIKE_EXPLOSION_KNOCKBACK_MIN", 1.0);
    t.define("AIRSTRIKE_SHELL_SPEED", 100);
    t.define("AIRSTRIKE_GRAVITY_MULTIPLIER", 100);
    // The last definition stands, and its kind with it: the radius goes 7, 8.0, 7 and ends whole,
    // so an override of 8.5 is refused by `parse_whole` and its line skipped. BOMB_EXPLOSION_FUSE
    // likewise ends as a whole 10.
    t.define("BOMB_EXPLOSION_RADIUS", 7);
    t.define("BOMB_EXPLOSION_RADIUS", 8.0);
    t.define("BOMB_EXPLOSION_RADIUS", 7);
    t.define("BOMB_EXPLOSION_DAMAGE", 500);
    t.define("BOMB_EXPLOSION_BLOCK_DAMAGE", 20);
    t.define("BOMB_EXPLOSION_KNOCKBACK_MAX", 3.0);
    t.define("BOMB_EXPLOSION_KNOCKBACK_MIN", 2.0);
    t.define("BOMB_EXPLOSION_FUSE", 10.0);
    t.define("BOMB_EXPLOSION_FUSE", 7.0);
    t.define("BOMB_EXPLOSION_FUSE", 10);
    t.define("BOMB_THROW_SPEED", 10);
    t.define("CLASSIC_GRENADE_EXPLOSION_RADIUS", 2.0);
    t.define("CLASSIC_GRENADE_EXPLOSION_DAMAGE", 130.0);
    t.define("CLASSIC_GRENADE_EXPLOSION_BLOCK_DAMAGE", 15);
    t.define("CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MAX", 0.1);
    t.define("CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("CLASSIC_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 9.0);
    t.define("CLASSIC_GRENADE_EXPLOSION_FUSE", 3.0);
    t.define("CLASSIC_GRENADE_THROW_SPEED", 35.0);
    t.define("CORPSE_EXPLOSION_RADIUS", 3);
    t.define("CORPSE_EXPLOSION_DAMAGE", 0);
    t.define("CORPSE_EXPLOSION_BLOCK_DAMAGE", 1);
    t.define("CORPSE_EXPLOSION_KNOCKBACK_MAX", 0.1);
    t.define("CORPSE_EXPLOSION_KNOCKBACK_MIN", 0.05);
    t.define("CORPSE_EXPLOSION_FUSE", 0);
    t.define("GRAVE_EXPLOSION_RADIUS", 3);
    t.define("GRAVE_EXPLOSION_DAMAGE", 25);
    t.define("GRAVE_EXPLOSION_BLOCK_DAMAGE", 3);
    t.define("GRAVE_EXPLOSION_KNOCKBACK_MAX", 1.0);
    t.define("GRAVE_EXPLOSION_KNOCKBACK_MIN", 0.5);
    t.define("GRAVE_EXPLOSION_FUSE", 7);
    t.define("CLASSIC_GRENADE_STOCK", 4);
    t.define("CLASSIC_GRENADE_INITIAL_STOCK", 2);
    t.define("CLASSIC_GRENADE_RESTOCK_AMOUNT", 4);
    t.define("CLASSIC_GRENADE_SHOOT_INTERVAL", 0.5);
    t.define("CORPSE_EXPLOSION_JETPACK_FUSE", 1.0);
    t.define("RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT", 50);
    t.define("RIOTSHIELD_KNOCKBACK", 0.5);

    // Thirteen names get two values here; the override step sees the second, and the late part
    // then sets the first again. SPADE_SHOOT_INTERVAL goes 0.8, 0.4 and finally 0.8, whatever an
    // override said in between, and the default reported for such an override is 0.4.
    t.define("SPADE_SHOOT_INTERVAL", 0.8);
    t.define("SPADE_SHOOT_INTERVAL", 0.4);
    t.define("PICKAXE_SHOOT_INTERVAL", 0.6);
    t.define("PICKAXE_SHOOT_INTERVAL", 0.4);
    t.define("PICKAXE_DAMAGE_AMOUNT", 7);
    t.define("PICKAXE_DAMAGE_AMOUNT", 9);
    t.define("PICKAXE_HITPLAYER_DAMAGE_AMOUNT", 40);
    t.define("PICKAXE_HITPLAYER_DAMAGE_AMOUNT", 50);
    t.define("KNIFE_SHOOT_INTERVAL", 0.5);
    t.define("KNIFE_SHOOT_INTERVAL", 0.25);
    t.define("KNIFE_HITPLAYER_DAMAGE_AMOUNT", 80);
    t.define("KNIFE_HITPLAYER_DAMAGE_AMOUNT", 20);
    t.define("CROWBAR_SHOOT_INTERVAL", 0.5);
    t.define("CROWBAR_SHOOT_INTERVAL", 0.6);
    t.define("PISTOL_RANGE", 550);
    t.define("PISTOL_RANGE", 800);
    t.define("PISTOL_RELOAD_TIME", 0.6);
    t.define("PISTOL_RELOAD_TIME", 0.5);
    t.define("PISTOL_SHOOT_INTERVAL", 0.4);
    t.define("PISTOL_SHOOT_INTERVAL", 0.3);
    t.define("PISTOL_RECOIL_UP", -0.05);
    t.define("PISTOL_RECOIL_UP", -0.005);
    t.define("PISTOL_DAMAGE_HEAD", 45);
    t.define("PISTOL_DAMAGE_HEAD", 50);
    t.define("SMG_RANGE", 350);
    t.define("SMG_RANGE", 250);
}

// --- 8. the late part ---------------------------------------------------------------------

void define_late_class_maps(RetailTable& t) {
    // Assembled from the per-class scalars standing now, so an override of a scalar reaches
    // the map.
    auto assemble = [&t](const std::string& property) {
        // The rows supply the prefixes and the order; the values come from the table, not from
        // ClassRow. With GANGSTER_SPRINT_MULTIPLIER overridden, entries 6 to 11 of
        // CLASS_SPRINT_MULTIPLIER take the new value, since those six rows share the prefix.
        V::Entries entries;
        int id = 0;
        for (const ClassRow& row : class_rows()) {
            entries.emplace_back(id++, t.at(std::string(row.prefix) + "_" + property));
        }
        return V::map(std::move(entries));
    };
    t.define("CLASS_BLOCKS", assemble("BLOCKS"));
    t.define("CLASS_CAN_SPRINT_UPHILL", assemble("CAN_SPRINT_UPHILL"));
    for (const ClassProperty& property : class_properties()) {
        t.define(std::string("CLASS_") + property.name, assemble(property.name));
    }
}

V fog(int r, int g, int b) {
    return int_tuple({r, g, b});
}

// Runs after the overrides. A name set here gets this value whatever an override gave it, and a
// name that first appears here is not yet in the table when the override file is read, so a line
// for it is answered with "does not exist". What does follow an override is a value derived below
// through `at`.
void define_late_part(RetailTable& t) {
    t.define("CLIMB_SLOW_DOWN", 1.0);
    t.define("CLIMB_SLOW_DOWN_CLASSIC", 0.92);
    t.define("ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER", 0.2);
    // Copies the interval standing now, and the next line takes four of them: 4 / 60, about
    // 0.0667, unless UPDATE_INTERVAL was overridden.
    t.define("ZERO_FALL_DAMAGE_AIR_TIME", t.at("UPDATE_INTERVAL"));
    t.define("MAX_FALL_DAMAGE_AIR_TIME", 4 * t.at("UPDATE_INTERVAL").as_double());
    define_late_class_maps(t);
    // Keyed by map file name, extension included. Maps that share a look repeat the numbers, as
    // Egypt.txt and User_Desert.txt do, so changing one leaves the other as it is.
    t.define("FOG_COLORS", map({{"Alcatraz.txt", fog(77, 68, 66)},
                                {"ArcticBase.txt", fog(114, 174, 175)},
                                {"Atlantis.txt", fog(61, 100, 214)},
                                {"BranCastle.txt", fog(30, 30, 30)},
                                {"Chicago.txt", fog(0, 0, 0)},
                                {"Classic.txt", fog(30, 30, 30)},
                                {"Classic_B.txt", fog(111, 215, 223)},
                                {"Colosseum.txt", fog(162, 110, 64)},
                                {"Egypt.txt", fog(195, 116, 77)},
                                {"Frontier.txt", fog(163, 111, 65)},
                                {"GreatWall.txt", fog(163, 153, 138)},
                                {"Invasion.txt", fog(61, 61, 53)},
                                {"London.txt", fog(33, 32, 27)},
                                {"LunarBase.txt", fog(62, 59, 57)},
                                {"DarudOduvov.txt", fog(69, 76, 39)},
                                {"SecretBase.txt", fog(69, 92, 100)},
                                {"SecretBase_Night.txt", fog(0, 0, 0)},
                                {"Tokyo.txt", fog(0, 0, 0)},
                                {"User_Desert.txt", fog(195, 116, 77)},
                                {"User_Grassland.txt", fog(111, 215, 223)},
                                {"User_Lunar.txt", fog(62, 59, 57)},
                                {"User_Mountain.txt", fog(50, 59, 61)},
                                {"User_Temple.txt", fog(61, 61, 53)},
                                {"User_Urban.txt", fog(128, 128, 127)},
                                {"WW1.txt", fog(168, 134, 109)},
                                {"WW2.txt", fog(168, 134, 109)},
                                {"WW2_DockLands.txt", fog(168, 134, 109)}}));
    t.define("MAP_COMPRESSION_LEVEL", 9);
    t.define("UGC_MAX_LOADOUT_PREFABS", 5);
    // These five, THROWABLE_EXPLOSIVE_TOOLS and the thirteen tool values from SPADE_SHOOT_INTERVAL
    // to SMG_RANGE were defined before the override step; defining them here makes the values
    // below final.
    t.define("MELEE_RANGE", 3);
    t.define("MELEE_WORLD_RANGE", 4);
    t.define("WEAPON_WORLD_RANGE", 10000);
    t.define("SELF_EXPLOSION_DAMAGE_REDUCTION", 0.5);
    t.define("TEAM_EXPLOSION_DAMAGE_REDUCTION", 0.5);
    t.define("THROWABLE_EXPLOSIVE_TOOLS", throwable_explosive_tools());

    t.define("SPADE_SHOOT_INTERVAL", 0.8);
    t.define("PICKAXE_SHOOT_INTERVAL", 0.6);
    t.define("PICKAXE_DAMAGE_AMOUNT", 7);
    t.define("PICKAXE_HITPLAYER_DAMAGE_AMOUNT", 40);
    t.define("KNIFE_SHOOT_INTERVAL", 0.5);
    t.define("KNIFE_HITPLAYER_DAMAGE_AMOUNT", 80);
    t.define("CROWBAR_SHOOT_INTERVAL", 0.5);
    t.define("PISTOL_RANGE", 550);
    t.define("PISTOL_RELOAD_TIME", 0.6);
    t.define("PISTOL_SHOOT_INTERVAL", 0.4);
    t.define("PISTOL_RECOIL_UP", -0.05);
    t.define("PISTOL_DAMAGE_HEAD", 45);
    t.define("SMG_RANGE", 350);
    t.define("ZOMBIEHAND_SHOOT_INTERVAL", 0.4);
    t.define("UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT", 7.5);

    // Explosion values by weapon, down to the snowballs. Whole and floating-point spellings are
    // mixed, for example a radius of 8 for C4 and 2.0 here, and changing the spelling changes the
    // kind that is stored.
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_RADIUS", 2.0);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_DAMAGE", 500.0);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_BLOCK_DAMAGE", 0.5);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MAX", 0.5);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.25);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0);
    t.define("ANTIPERSONNEL_GRENADE_EXPLOSION_FUSE", 2.5);
    t.define("ANTIPERSONNEL_GRENADE_THROW_SPEED", 50.0);
    t.define("C4_EXPLOSION_RADIUS", 8);
    t.define("C4_EXPLOSION_DAMAGE", 300.0);
    t.define("C4_EXPLOSION_BLOCK_DAMAGE", 7);
    t.define("C4_EXPLOSION_KNOCKBACK_MAX", 0.15);
    t.define("C4_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("CHEMICALBOMB_EXPLOSION_RADIUS", 3.0);
    t.define("CHEMICALBOMB_EXPLOSION_DAMAGE", 50.0);
    t.define("CHEMICALBOMB_EXPLOSION_BLOCK_DAMAGE", 3.0);
    t.define("DRILL_EXPLOSION_RADIUS", 3.0);
    t.define("DRILL_EXPLOSION_DAMAGE", 50);
    t.define("DRILL_EXPLOSION_BLOCK_DAMAGE", 5.0);
    t.define("DRILL_EXPLOSION_KNOCKBACK_MAX", 0.1);
    t.define("DRILL_EXPLOSION_KNOCKBACK_MIN", 0.01);
    t.define("DRILL_FLYING_SPEED", 40.0);
    t.define("DRILL_SPEED", 20.0);
    t.define("DRILL_GRAVITY_MULTIPLIER", 1.5);
    t.define("DRILL_LIFESPAN", 3.0);
    t.define("DRILL_DESTROYED_EXPLOSION_RADIUS", 3.5);
    t.define("DRILL_DESTROYED_EXPLOSION_DAMAGE", 95);
    t.define("DRILL_DESTROYED_EXPLOSION_BLOCK_DAMAGE", 10.0);
    t.define("DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MAX", 0.2);
    t.define("DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("DYNAMITE_EXPLOSION_RADIUS", 5);
    t.define("DYNAMITE_EXPLOSION_DAMAGE", 300.0);
    t.define("DYNAMITE_EXPLOSION_BLOCK_DAMAGE", 7);
    t.define("DYNAMITE_EXPLOSION_KNOCKBACK_MAX", 0.15);
    t.define("DYNAMITE_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("DYNAMITE_EXPLOSION_FUSE", 7);
    t.define("GRENADE_EXPLOSION_RADIUS", 4);
    t.define("GRENADE_EXPLOSION_DAMAGE", 230.0);
    t.define("GRENADE_EXPLOSION_BLOCK_DAMAGE", 4);
    t.define("GRENADE_EXPLOSION_KNOCKBACK_MAX", 1.0);
    t.define("GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.5);
    t.define("GRENADE_EXPLOSION_FUSE", 2.5);
    t.define("GRENADE_THROW_SPEED", 50.0);
    t.define("GRENADE_LAUNCHER_EXPLOSION_RADIUS", 4.0);
    t.define("GRENADE_LAUNCHER_EXPLOSION_DAMAGE", 100.0);
    t.define("GRENADE_LAUNCHER_EXPLOSION_BLOCK_DAMAGE", 6.0);
    t.define("GRENADE_LAUNCHER_PROJECTILE_SPEED", 75.0);
    t.define("GRENADE_LAUNCHER_PROJECTILE_LIFESPAN", 3.0);
    t.define("LANDMINE_EXPLOSION_RADIUS", 3.0);
    t.define("LANDMINE_EXPLOSION_DAMAGE", 100);
    t.define("LANDMINE_EXPLOSION_BLOCK_DAMAGE", 15);
    t.define("LANDMINE_EXPLOSION_KNOCKBACK_MAX", 0.75);
    t.define("LANDMINE_EXPLOSION_KNOCKBACK_MIN", 0.75);
    t.define("LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0);
    t.define("MG_EXPLOSION_RADIUS", 3.0);
    t.define("MG_EXPLOSION_DAMAGE", 100);
    t.define("MG_EXPLOSION_BLOCK_DAMAGE", 5);
    t.define("MG_EXPLOSION_KNOCKBACK_MAX", 1.0);
    t.define("MG_EXPLOSION_KNOCKBACK_MIN", 0.2);
    t.define("MOLOTOV_EXPLOSION_RADIUS", 4);
    t.define("MOLOTOV_EXPLOSION_DAMAGE", 50);
    t.define("MOLOTOV_EXPLOSION_BLOCK_DAMAGE", 3);
    t.define("MOLOTOV_EXPLOSION_KNOCKBACK_MAX", 0.1);
    t.define("MOLOTOV_EXPLOSION_KNOCKBACK_MIN", 0.0);
    t.define("MOLOTOV_THROW_SPEED", 40.0);
    t.define("MOLOTOV_GRAVITY_MULTIPLIER", 1.0);
    t.define("ROCKET_EXPLOSION_RADIUS", 4.0);
    t.define("ROCKET_EXPLOSION_DAMAGE", 140);
    t.define("ROCKET_EXPLOSION_BLOCK_DAMAGE", 5);
    t.define("ROCKET_EXPLOSION_KNOCKBACK_MAX", 0.25);
    t.define("ROCKET_EXPLOSION_KNOCKBACK_MIN", 0);
    t.define("ROCKET_EXPLOSION_BLAST_WAVE_RADIUS", 6.0);
    t.define("ROCKET_SPEED", 75);
    t.define("ROCKET_GRAVITY_MULTIPLIER", 0.05);
    t.define("ROCKET2_EXPLOSION_RADIUS", 4.0);
    t.define("ROCKET2_EXPLOSION_DAMAGE", 50);
    // Replaces the 50 above at once; 40 is the damage that stands.
    t.define("ROCKET2_EXPLOSION_DAMAGE", 40);
    t.define("ROCKET2_EXPLOSION_BLOCK_DAMAGE", 2);
    t.define("ROCKET2_EXPLOSION_KNOCKBACK_MAX", 0.25);
    t.define("ROCKET2_EXPLOSION_KNOCKBACK_MIN", 0);
    t.define("ROCKET2_EXPLOSION_BLAST_WAVE_RADIUS", 4.0);
    t.define("ROCKET2_SPEED", 150);
    t.define("ROCKET2_GRAVITY_MULTIPLIER", 0.025);
    t.define("ROCKET_TURRET_EXPLOSION_RADIUS", 3.0);
    t.define("ROCKET_TURRET_EXPLOSION_DAMAGE", 100);
    t.define("ROCKET_TURRET_EXPLOSION_BLOCK_DAMAGE", 15);
    t.define("ROCKET_TURRET_EXPLOSION_KNOCKBACK_MAX", 1.0);
    t.define("ROCKET_TURRET_EXPLOSION_KNOCKBACK_MIN", 0.2);
    t.define("ROCKET_TURRET_ROCKET_EXPLOSION_RADIUS", 3);
    t.define("ROCKET_TURRET_ROCKET_EXPLOSION_DAMAGE", 50);
    t.define("ROCKET_TURRET_ROCKET_EXPLOSION_BLOCK_DAMAGE", 10);
    t.define("ROCKET_TURRET_ROCKET_EXPLOSION_KNOCKBACK_MAX", 0.3);
    t.define("ROCKET_TURRET_ROCKET_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("SNOWBALL_EXPLOSION_RADIUS", 5.0);
    t.define("SNOWBALL_EXPLOSION_DAMAGE", 10);
    t.define("SNOWBALL_EXPLOSION_BLOCK_DAMAGE", 0);
    t.define("SNOWBALL_EXPLOSION_KNOCKBACK_MAX", 0.3);
    t.define("SNOWBALL_EXPLOSION_KNOCKBACK_MIN", 0.3);
    t.define("SNOWBALL_SPEED", 50);
    t.define("SNOWBALL_GRAVITY_MULTIPLIER", 0.5);
    t.define("STICKY_GRENADE_EXPLOSION_RADIUS", 5.0);
    t.define("STICKY_GRENADE_EXPLOSION_DAMAGE", 200.0);
    t.define("STICKY_GRENADE_EXPLOSION_BLOCK_DAMAGE", 6.0);
    // The UGC_DRILL_ and UGC_SNOWBALL_ values equal their DRILL_ and SNOWBALL_ counterparts above
    // but are separate entries; tuning one set does not touch the other.
    t.define("UGC_DRILL_EXPLOSION_RADIUS", 3.0);
    t.define("UGC_DRILL_EXPLOSION_DAMAGE", 50);
    t.define("UGC_DRILL_EXPLOSION_BLOCK_DAMAGE", 5.0);
    t.define("UGC_DRILL_EXPLOSION_KNOCKBACK_MAX", 0.1);
    t.define("UGC_DRILL_EXPLOSION_KNOCKBACK_MIN", 0.01);
    t.define("UGC_DRILL_FLYING_SPEED", 40.0);
    t.define("UGC_DRILL_SPEED", 20.0);
    t.define("UGC_DRILL_GRAVITY_MULTIPLIER", 1.5);
    t.define("UGC_DRILL_LIFESPAN", 3.0);
    t.define("UGC_DRILL_DESTROYED_EXPLOSION_RADIUS", 3.5);
    t.define("UGC_DRILL_DESTROYED_EXPLOSION_DAMAGE", 95);
    t.define("UGC_DRILL_DESTROYED_EXPLOSION_BLOCK_DAMAGE", 10.0);
    t.define("UGC_DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MAX", 0.2);
    t.define("UGC_DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MIN", 0.1);
    t.define("UGC_SNOWBALL_EXPLOSION_RADIUS", 5.0);
    t.define("UGC_SNOWBALL_EXPLOSION_DAMAGE", 10);
    t.define("UGC_SNOWBALL_EXPLOSION_BLOCK_DAMAGE", 0);
    t.define("UGC_SNOWBALL_EXPLOSION_KNOCKBACK_MAX", 0.3);
    t.define("UGC_SNOWBALL_EXPLOSION_KNOCKBACK_MIN", 0.3);
    t.define("UGC_SNOWBALL_SPEED", 50);
    t.define("UGC_SNOWBALL_GRAVITY_MULTIPLIER", 0.5);
    // Stocks, restock amounts and use intervals by tool. DYNAMITE_STOCK and
    // DYNAMITE_RESTOCK_AMOUNT are defined twice in a row, 3 then 1, and 1 stands.
    t.define("C4_STOCK", 2);
    t.define("C4_INITIAL_STOCK", 2);
    t.define("C4_RESTOCK_AMOUNT", 1);
    t.define("C4_SHOOT_INTERVAL", 1.0);
    t.define("C4_FAR_RADIUS", 5.0);
    t.define("C4_HEALTH", 1);
    t.define("DYNAMITE_STOCK", 3);
    t.define("DYNAMITE_STOCK", 1);
    t.define("DYNAMITE_INITIAL_STOCK", 1);
    t.define("DYNAMITE_RESTOCK_AMOUNT", 3);
    t.define("DYNAMITE_RESTOCK_AMOUNT", 1);
    t.define("DYNAMITE_SHOOT_INTERVAL", 1.0);
    t.define("DYNAMITE_FAR_RADIUS", 5.0);
    t.define("DYNAMITE_HEALTH", 1);
    t.define("LANDMINE_STOCK", 5);
    t.define("LANDMINE_INITIAL_STOCK", 3);
    t.define("LANDMINE_RESTOCK_AMOUNT", 5);
    t.define("LANDMINE_SHOOT_INTERVAL", 1.0);
    t.define("LANDMINE_FAR_RADIUS", 5.0);
    t.define("LANDMINE_HEALTH", 1);
    t.define("MEDPACK_STOCK", 2);
    t.define("MEDPACK_INITIAL_STOCK", 2);
    t.define("MEDPACK_RESTOCK_AMOUNT", 1);
    t.define("MEDPACK_SHOOT_INTERVAL", 1.0);
    t.define("MEDPACK_FAR_RADIUS", 5.0);
    t.define("MEDPACK_HEALTH", 1);
    t.define("RADAR_STATION_STOCK", 1);
    t.define("RADAR_STATION_INITIAL_STOCK", 1);
    t.define("RADAR_STATION_RESTOCK_AMOUNT", 1);
    t.define("RADAR_STATION_SHOOT_INTERVAL", 1.5);
    t.define("RADAR_STATION_FAR_RADIUS", 10);
    t.define("RADAR_STATION_HEALTH", 45);
    t.define("DISGUISE_STOCK", 3);
    t.define("DISGUISE_INITIAL_STOCK", 2);
    t.define("DISGUISE_RESTOCK_AMOUNT", 3);
    t.define("DISGUISE_SHOOT_INTERVAL", 0.5);
    t.define("ROCKET_TURRET_STOCK", 4);
    t.define("ROCKET_TURRET_INITIAL_STOCK", 2);
    t.define("ROCKET_TURRET_RESTOCK_AMOUNT", 2);
    t.define("ROCKET_TURRET_SHOOT_INTERVAL", 1.5);
    t.define("ROCKET_TURRET_FAR_RADIUS", 10);
    t.define("ROCKET_TURRET_HEALTH", 100);
    t.define("MG_SHOOT_INTERVAL", 0.5);
    t.define("MG_FAR_RADIUS", 5.0);
    t.define("MG_HEALTH", 100);
    t.define("GRENADE_STOCK", 4);
    t.define("GRENADE_INITIAL_STOCK", 2);
    t.define("GRENADE_RESTOCK_AMOUNT", 4);
    t.define("GRENADE_SHOOT_INTERVAL", 0.5);
    t.define("ANTIPERSONNEL_GRENADE_STOCK", 4);
    t.define("ANTIPERSONNEL_GRENADE_INITIAL_STOCK", 2);
    t.define("ANTIPERSONNEL_GRENADE_RESTOCK_AMOUNT", 4);
    t.define("ANTIPERSONNEL_GRENADE_SHOOT_INTERVAL", 0.5);
    t.define("MOLOTOV_STOCK", 3);
    t.define("MOLOTOV_INITIAL_STOCK", 3);
    t.define("MOLOTOV_RESTOCK_AMOUNT", 3);
    t.define("MOLOTOV_SHOOT_INTERVAL", 1.0);
    t.define("MINE_LAUNCHER_PROJECTILE_SPEED", 75);
    t.define("STICKY_GRENADE_STICK_FUSE", 5.0);
    t.define("DRILL_DRILLING_BLOCK_DAMAGE", 20.0);
    t.define("LANDMINE_ACTIVATION_TIMER", 4);
    t.define("LANDMINE_DETECTION_RANGE", 2.5);
    t.define("LANDMINE_DETECTION_LAYERS", 3);
    t.define("LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET", -0.5);

    t.define("MEDPACK_HEAL_AMOUNT", 25);
    t.define("MEDPACK_USES", 3);
    t.define("RADAR_STATION_RANGE", 250);
    t.define("RADAR_STATION_LIFETIME", 45);
    t.define("MG_DEPLOYED_SHOOT_INTERVAL", 0.1);
    t.define("MG_AMMO", 999);
    t.define("ROCKET_TURRET_AMMO", 10);
    t.define("ROCKET_TURRET_TRACKING_RANGE", 50.0);
    t.define("ROCKET_TURRET_DETECTION_RANGE", 30.0);
    t.define("ROCKET_TURRET_TOLERANCE", 0.1);
    t.define("ROCKET_TURRET_AIMING_SPEED", 180);
    t.define("ROCKET_TURRET_LOWER_PITCH_LIMIT", 30);
    t.define("ROCKET_TURRET_MODEL_SIZE", 0.06);
    // The product as computed (-0.6599999999999999), not the rounded -0.66.
    t.define("ROCKET_TURRET_GUN_MODEL_OFFSET_Z",
             -11.0 * t.at("ROCKET_TURRET_MODEL_SIZE").as_double());

    t.define("BLOCKFIRE_CHARACTER_DAMAGE", 2.5);
    t.define("BLOCKFIRE_CHARACTER_DAMAGE_TIMER", 0.3);
    t.define("BLOCKFIRE_CHARACTER_DURATION", 10);
    t.define("BLOCKFIRE_CHARACTER_SPREAD_RANGE", 3);
    t.define("BLOCKFIRE_BLOCK_DAMAGE", 0.7);
    t.define("BLOCKFIRE_BLOCK_DAMAGE_TIMER", 0.4);
    t.define("BLOCKFIRE_MAX_LIFESPAN", 4.0);
    t.define("BLOCKFIRE_SPREAD_COUNT", 5);
    t.define("BLOCKFIRE_SPREAD_TIMER", 0.5);
    t.define("BLOCKFIRE_SPREAD_RADIUS", 2.0);
    t.define("BLOCKFIRE_MAX_RANDOM_CHANCE", 0.3);
    t.define("BLOCKFIRE_INITIAL_SPREAD_RADIUS", 2);
    t.define("BLOCKFIRE_MAX_FALLING_DISTANCE", 1.0);

    t.define("PAINTBRUSH_RANGE", 15);
    t.define("PAINTBRUSH_SHOOT_INTERVAL", 0.03);
    t.define("PAINTBRUSH_SECONDARY_RADIUS", 3);
    t.define("BLOCK_SUCKER_RANGE", 10.0);
    t.define("BLOCK_SUCKER_SHOOT_INTERVAL", 0.2);
    t.define("BLOCK_SUCKER_BLOCK_DAMAGE", 9);
    t.define("BLOCK_SUCKER_WARM_UP_DELAY", 1.0);
    define_numbered(t, {"BLOCK_SUCKER_STATE_INACTIVE", "BLOCK_SUCKER_STATE_WARMING_UP",
                        "BLOCK_SUCKER_STATE_FULL_POWER"});
}

// --- 7. the override step -----------------------------------------------------------------

constexpr std::string_view OVERRIDE_WORD_1 = "quorvane";
// Both words must be among the arguments, in any order, before the override file is looked at; one
// alone has no effect.
constexpr std::string_view OVERRIDE_WORD_2 = "palisodrum";
// Joined to the working directory of the build options, so that directory decides which file is
// read.
constexpr const char* OVERRIDE_FILE = "constants.txt";
// Bounds on what the hidden file can make the build read.
constexpr std::size_t MAX_OVERRIDE_FILE_BYTES = 1 << 20;
// Counts nesting from 0 for the outermost value, so 64 levels below it are accepted and the next
// one fails the line. It bounds the recursion of `from_json`.
constexpr int MAX_JSON_DEPTH = 64;

// Returns a view into the caller's text, so that text must outlive the result. Text made of white
// space alone comes back empty.
std::string_view strip(std::string_view text) {
    // The cast matters: `std::isspace` is undefined for most negative values, and bytes above 127
    // are negative where char is signed.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// A failed conversion: the line is skipped.
struct BadLine {};

// Removes the underscores and passes other characters on unchecked; rejecting a letter or a stray
// sign is left to the caller. "1_000" gives "1000", while "_1", "1_" and "1__0" throw BadLine.
std::string digits_only(std::string_view text) {
    // Underscores may group digits ("1_000"), never lead, trail or double.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // The index tests come first, so neither neighbour is read outside the text. In "1_.5"
            // the right neighbour is a point, not a digit, and the text fails.
            if (i == 0 || i + 1 >= text.size() ||
                !std::isdigit(static_cast<unsigned char>(text[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                throw BadLine{};
            }
            continue;
        }
        out += c;
    }
    return out;
}

// Parses an optional sign and decimal digits into a whole number from -2^63 to 2^64 - 1. The sign
// is taken off first and the magnitude read unsigned, which is what lets values above the signed
// range through.
V parse_whole(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::string digits = digits_only(text);
    // Refuses an empty text, a bare sign, a second sign and a fraction such as "8.5", which
    // therefore cannot replace a whole constant.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        throw BadLine{};
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // `from_chars` reports overflow instead of wrapping, so 18446744073709551616, one past the
    // largest value, is a bad line.
    if (error != std::errc() || end != digits.data() + digits.size()) throw BadLine{};
    if (!negative) return V(magnitude);
    constexpr std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > limit) throw BadLine{};
    // The limit, 2^63, has no positive signed counterpart, so it is mapped straight to the
    // minimum; casting and negating it would overflow. Smaller magnitudes are negated as usual: 5
    // gives -5.
    return V(magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude));
}

// Parses decimal numbers with optional sign, fraction and exponent, plus inf, infinity and nan in
// any letter case. A whole spelling is fine too: "8" gives 8.0, so a floating-point constant keeps
// its kind.
V parse_float(std::string_view text) {
    std::string body(text);
    bool negative = false;
    // `std::from_chars` takes no leading plus, so the sign is removed here and applied at the end.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.erase(0, 1);
    }
    std::string lower;
    for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double value = 0.0;
    if (lower == "inf" || lower == "infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (lower == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        // Lets a number start with a digit or a point. This stops a second sign, as in "--1", and
        // a form such as "nan(1)" that `from_chars` would itself accept.
        if (body.empty() ||
            !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
            throw BadLine{};
        }
        const std::string digits = digits_only(body);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Both left-over characters, as in "1.5x", and a value out of range, such as 1e999, fail
        // the line.
        if (error != std::errc() || end != digits.data() + digits.size()) throw BadLine{};
    }
    return V(negative ? -value : value);
}

// Turns parsed JSON into a table value, calling itself for arrays and objects. JSON has no tuples,
// so an array becomes a list even when it replaces a tuple.
V from_json(const nlohmann::json& json, int depth) {
    if (depth > MAX_JSON_DEPTH) throw BadLine{};
    switch (json.type()) {
        case nlohmann::json::value_t::null:
            return V();
        case nlohmann::json::value_t::boolean:
            return V(json.get<bool>());
        // The parser stores a non-negative whole number as unsigned and a negative one as signed,
        // so both cases are needed to cover the 64-bit range.
        case nlohmann::json::value_t::number_integer:
            return V(json.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return V(json.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return V(json.get<double>());
        case nlohmann::json::value_t::string:
            return V(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            V::Items items;
            for (const auto& item : json) items.push_back(from_json(item, depth + 1));
            return V::list(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            V::Entries entries;
            // Object keys are text by the JSON rules, and the library's default object sorts them,
            // so the entries come out in key order and not in the order written.
            for (const auto& [key, item] : json.items()) {
                entries.emplace_back(V(key), from_json(item, depth + 1));
            }
            return V::map(std::move(entries));
        }
        default:
            throw BadLine{};
    }
}

// Converts a value text by the kind of the value it replaces; `shown` receives the text that
// was converted.
V convert(const V& old, std::string_view text, std::string& shown) {
    shown = std::string(text);
    switch (old.kind()) {
        case V::Kind::Bool:
            // Does not fail: other text, such as "yes" or "TRUE", means false.
            return V(text == "True" || text == "true" || text == "1");
        case V::Kind::Float:
            return parse_float(text);
        case V::Kind::Int:
        case V::Kind::UInt:
            return parse_whole(text);
        case V::Kind::Text: {
            // Takes off the double quotes at both ends, so a text may be given with or without
            // them; quotes inside the text stay, and so do single quotes.
            std::string_view inner = text;
            while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
            while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
            return V(std::string(inner));
        }
        // Lists, tuples and maps are read as JSON. A block pair has to be written [200, 1000]; the
        // form (200, 1000) is not JSON and skips the line.
        default: {
            std::string json_text;
            for (char c : text) {
                // Plus signs vanish and single quotes become double ones, since JSON allows
                // neither +1 nor 'a': ['a', +1] is parsed as ["a", 1]. The replacement looks at
                // characters, not structure, so it also applies inside texts.
                if (c == '+') continue;
                json_text += c == '\'' ? '"' : c;
            }
            shown = json_text;
            // With exceptions turned off, a syntax error comes back as a discarded value, which
            // the next line turns into BadLine like the other failures.
            nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
            if (parsed.is_discarded()) throw BadLine{};
            return from_json(parsed, 0);
        }
    }
}

bool has_override_words(const std::vector<std::string>& arguments) {
    const auto has = [&arguments](std::string_view word) {
        return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
    };
    return has(OVERRIDE_WORD_1) && has(OVERRIDE_WORD_2);
}

// Handles one line of the form NAME = value # remark. An unknown name is reported and left, a
// value that does not convert is reported as skipped, and a good one replaces the table's value,
// is reported with its former value and is recorded in `applied`. BadLine does not leave this
// function, so the lines after it are still read.
void apply_override_line(RetailTable& t, const std::string& raw, std::ostream& out,
                         std::vector<ConstantOverride>& applied) {
    try {
        const std::string_view line(raw);
        // The first equals sign splits the line, so later ones belong to the value. A line without
        // any counts as bad.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) throw BadLine{};
        const std::string name(strip(line.substr(0, equals)));
        std::string_view value_part = line.substr(equals + 1);
        // Cuts the remark. Without a # `find` gives npos and `substr` keeps the rest; a # inside
        // quotes cuts as well, since quotes are not looked at here.
        value_part = value_part.substr(0, value_part.find('#'));
        const std::string_view value_text = strip(value_part);
        const V* old = t.find(name);
        // Overrides change constants and never add them. The names known at this point are those
        // of steps 1 to 6.
        if (old == nullptr) {
            out << "Constant " << name << " does not exist\n";
            return;
        }
        std::string shown;
        // Converted before anything is changed, so a bad value leaves the old one in the table.
        V converted = convert(*old, value_text, shown);
        // `old` points into the table, so its text has to be taken before `define` replaces the
        // value. For a name given twice, the second line reports the first override as its
        // default.
        ConstantOverride record{name, shown, old->plain_text()};
        t.define(name, std::move(converted));
        out << "Override applied: " << record.name << " = " << record.value_text << " (default "
            << record.default_text << ")\n";
        applied.push_back(std::move(record));
    } catch (const BadLine&) {
        // `raw` still has its line end, so an empty line is 1 character long and a line with a
        // single character 2; both pass in silence.
        if (raw.size() > 2) out << "Skipped line: " << raw << "\n";
    }
}

// Reads the override file, if there is one, and applies it in file order, so of two good lines for
// one name the later wins. A missing file is an ordinary case and prints nothing.
void parse_constant_overrides(RetailTable& t, const RetailConstantsOptions& options,
                              std::ostream& out, std::vector<ConstantOverride>& applied) {
    const std::filesystem::path path = options.working_directory / OVERRIDE_FILE;
    // The file system calls that take an error code report failure as false instead of throwing,
    // so a path that cannot be examined does not stop the build.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    out << "Loading overrides from " << OVERRIDE_FILE << "\n";
    // A folder of that name or an unreadable file reads as no lines.
    std::ifstream file(path, std::ios::binary);
    if (!file || std::filesystem::is_directory(path, error)) return;
    // Sized to the limit of 1 MiB first and cut to what `gcount` says was read. Bytes past the
    // limit are not read, and a shorter file is the ordinary case, not an error.
    std::string content(MAX_OVERRIDE_FILE_BYTES, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // Keeps the newline with its line, which moves `start` forward on every pass even over
        // empty lines; the last line may lack one and then ends with the content.
        end = end == std::string::npos ? content.size() : end + 1;
        std::string raw = content.substr(start, end - start);
        // Text mode: a CR LF line end reads as LF.
        if (raw.size() >= 2 && raw[raw.size() - 2] == '\r' && raw.back() == '\n') {
            // Takes out the CR, the last character but one, and leaves the LF, so the length test
            // for silent lines works alike for both line ends.
            raw.erase(raw.size() - 2, 1);
        }
        apply_override_line(t, raw, out, applied);
        start = end;
    }
}

}  // namespace

// --- the build ----------------------------------------------------------------------------

RetailConstants RetailConstants::build(const RetailConstantsOptions& options) {
    // Messages go to the caller's stream or, without one, to standard output. The stream is not
    // owned here and has to live through the call.
    std::ostream& out = options.out != nullptr ? *options.out : std::cout;
    RetailConstants result;
    RetailTable& t = result.table_;
    // The numbered order is part of the result. Moving the mode or audio copy could change which
    // of two definitions stands, and the class maps of step 8 need the scalars of step 6.
    define_enum_types(t);                      // 1
    define_head_group(t);                      // 2
    copy_into(t, retail_mode_tables());        // 3
    t.define("MAX_CHAT_MESSAGE_LENGTH", 200);  // 4
    t.define("PROTOCOL_VERSION", 168);
    copy_into(t, retail_audio_tables());  // 5
    define_flat_enumerations(t);          // 6
    define_unread_enumerations(t);
    define_network(t);
    define_world_and_player(t);
    define_combat_and_pickups(t);
    define_class_scalars(t);
    define_class_items(t);
    define_jetpacks(t);
    define_statistics(t);
    define_map_creator(t);
    define_early_tool_values(t);
    // Follows `define_map_creator`, which provides UGC_ZONE_SIZES, and precedes the overrides, so
    // it looks at the built-in boxes.
    check_zone_sizes(t, out);
    // Recorded even when no file is found: the flag tells that the words were given, `overrides_`
    // what was applied.
    result.override_mode_ = has_override_words(options.arguments);  // 7
    if (result.override_mode_) parse_constant_overrides(t, options, out, result.overrides_);
    define_late_part(t);  // 8
    out.flush();

    // Looks the typed keys up by name once and keeps their positions. It runs after the last
    // `define`, when the names of all eight steps are there.
    result.slots_.reserve(KEY_COUNT);
// Positions are pushed in the order of KELVARN_RETAIL_KEYS. A key whose name has no value is a
// mistake in the program, not in the input, and ends the build with a logic_error. The inner
// braces give each key an `index` of its own.
#define KELVARN_RETAIL_RESOLVE_KEY(kind, name)                                                 \
    {                                                                                          \
        const std::int64_t index = t.index_of(#name);                                          \
        if (index < 0) throw std::logic_error("retail constants key without a value: " #name); \
        result.slots_.push_back(static_cast<std::size_t>(index));                              \
    }
    KELVARN_RETAIL_KEYS(KELVARN_RETAIL_RESOLVE_KEY)
#undef KELVARN_RETAIL_RESOLVE_KEY
    return result;
}

// Whole constants are read as 64-bit numbers and an override can make one large, so the narrowing
// is checked: with a 32-bit int, 3000000000 raises ValueError with the key's name instead of
// turning into another number.
int RetailConstants::get(const Key<int>& key) const {
    const std::int64_t value = this->value(key.id).as_int();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw ValueError(std::string(key.name) + " does not fit an int");
    }
    return static_cast<int>(value);
}

namespace {

std::mutex& arguments_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by `arguments_mutex`; callers hold the lock while they touch the returned reference.
std::vector<std::string>& prepared_arguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

// Set when the shared build begins, not when it ends; nothing here resets it.
std::atomic<bool> table_built{false};

}  // namespace

// Stores the arguments for the first `retail_constants` call. Once that build has begun it returns
// false and leaves the stored ones alone; before that, a second call replaces the first. It
// belongs early in start-up, ahead of code that reads a constant.
bool prepare_retail_constants(std::vector<std::string> arguments) {
    std::lock_guard lock(arguments_mutex());
    if (table_built.load()) return false;
    prepared_arguments() = std::move(arguments);
    return true;
}

const RetailConstants& retail_constants() {
    // The language runs this initialiser once and lets other threads wait for it. If the build
    // throws, a later call tries again with the same arguments, since `table_built` stays true.
    static const RetailConstants table = [] {
        RetailConstantsOptions options;
        {
            // Flag and copy are handled under one lock, so a `prepare_retail_constants` call
            // either gets its arguments into this build or returns false. The lock ends with the
            // block, before the build starts.
            std::lock_guard lock(arguments_mutex());
            table_built.store(true);
            options.arguments = prepared_arguments();
        }
        std::error_code error;
        // The form with an error code does not throw; on failure it yields an empty path, and the
        // override file name stays relative.
        options.working_directory = std::filesystem::current_path(error);
        return RetailConstants::build(options);
    }();
    return table;
}

}  // namespace kelvarn::retail

/*
 * Turns compact literal rows into WeaponProfile records and serves them by tool id, beside limits
 * and name tables taken from the retail constants. Four builders each fill the fields of one kind
 * of tool, and build_catalog joins their rows into one vector. catalog_index maps a tool id to a
 * position in that vector; find_weapon_profile reads it, and get_weapon_profile adds a rifle
 * fallback. The tables are function-local statics built on first use, so they can call one another
 * without depending on static initialisation order, and the references they return last until
 * static destruction at program exit.
 */
#include "server/data/weapons.h"

#include <algorithm>
#include <cmath>

#include "server/data/retail_read.h"
#include "shared/retail_constants.h"
#include "shared/text.h"

namespace kelvarn::weapons {
namespace {

// Every melee row shares one kill type and a max_range of 4.0. Fields not set here, such as
// part_damage, keep their WeaponProfile defaults.
WeaponProfile melee(int id, std::string_view name, double damage, double block_damage,
                    double interval, double secondary_interval) {
    WeaponProfile p;
    p.tool_id = id;
    p.name = name;
    p.category = CAT_MELEE;
    p.kill_type = KILL_MELEE;
    p.base_damage = damage;
    p.block_damage = block_damage;
    p.fire_interval = interval;
    p.secondary_fire_interval = secondary_interval;
    p.max_range = 4.0;
    p.is_melee = true;
    return p;
}

// One line of the gun table. The rows in build_catalog fill it by position, so the field order
// here is the column order there, and swapping two neighbouring doubles would still compile while
// changing every gun.
struct GunRow {
    int id;
    std::string_view name;
    std::string_view category;
    std::array<double, 5> parts;  // torso, head, arms, left leg, right leg
    double interval;
    int clip;
    // The three reserve figures are independent: RIFLE has a maximum of 50, starts with 30 and
    // restocks 50.
    int max_reserve;
    int initial;
    int restock;
    double reload;
    int pellets;
    double range;
    double block;
    double entity;
    double spread;
    double bloom;
    bool single_reload;
    // 25 for the four shotgun rows and 0 for the other guns.
    double short_range;
};

WeaponProfile gun(const GunRow& row) {
    WeaponProfile p;
    p.tool_id = row.id;
    p.name = row.name;
    p.category = row.category;
    p.kill_type = KILL_WEAPON;
    p.base_damage = row.parts[0];
    p.head_damage = row.parts[1];
    // The guard avoids dividing by a zero torso damage. RIFLE gives 150 / 70, about 2.14; MG gives
    // 20 / 30, about 0.67, so the multiplier can be below 1.
    p.headshot_multiplier = row.parts[0] != 0.0 ? row.parts[1] / row.parts[0] : 1.0;
    p.part_damage = row.parts;
    p.fire_interval = row.interval;
    p.clip_size = row.clip;
    p.reserve_ammo = row.max_reserve;
    p.initial_reserve = row.initial;
    p.restock_amount = row.restock;
    p.reload_time = row.reload;
    p.pellet_count = row.pellets;
    p.max_range = row.range;
    p.block_damage = row.block;
    p.entity_damage = row.entity;
    p.spread = row.spread;
    // The table's spread column fills both spread and the lower accuracy bound, while bloom is the
    // upper bound. RIFLE has 0.003 for both, so its range has no width; SMG goes from 0.02 to
    // 0.04.
    p.accuracy_min = row.spread;
    p.accuracy_max = row.bloom;
    p.clip_reload = row.single_reload;
    p.short_ranged_distance = row.short_range;
    return p;
}

// The radius serves as both blast_radius and max_range. Only reserve_ammo is set from the reserve
// argument; initial_reserve and restock_amount keep their defaults, unlike in gun(). The kill type
// is an argument because each projectile row has its own.
WeaponProfile projectile(int id, std::string_view name, std::string_view category, double damage,
                         double radius, double interval, int clip, int reserve, double reload,
                         double block_damage, double fuse, int kill_type) {
    WeaponProfile p;
    p.tool_id = id;
    p.name = name;
    p.category = category;
    p.base_damage = damage;
    p.blast_radius = radius;
    p.max_range = radius;
    p.fire_interval = interval;
    p.clip_size = clip;
    p.reserve_ammo = reserve;
    p.reload_time = reload;
    p.block_damage = block_damage;
    p.fuse_time = fuse;
    p.kill_type = kill_type;
    p.is_projectile = true;
    return p;
}

// For tools that have no damage figures in the table: damage, range and kill type stay at the
// WeaponProfile defaults.
WeaponProfile utility(int id, std::string_view name, std::string_view category, double interval,
                      int clip, double reload) {
    WeaponProfile p;
    p.tool_id = id;
    p.name = name;
    p.category = category;
    p.fire_interval = interval;
    p.clip_size = clip;
    p.reload_time = reload;
    return p;
}

std::vector<WeaponProfile> build_catalog() {
    // After id and name come base damage, block damage, fire interval and secondary interval.
    // SPADE therefore has 35 base damage, 5 block damage, a 0.8 interval and a 1.0 secondary
    // interval. Together the four groups below hold ids 0 to 64 exactly once each, though not in
    // id order.
    std::vector<WeaponProfile> rows{
        melee(0, "PICKAXE", 40, 7, 0.6, 0),
        melee(1, "KNIFE", 80, 1, 0.5, 0),
        melee(2, "SPADE", 35, 5, 0.8, 1.0),
        melee(3, "SUPERSPADE", 50, 7.5, 0.6, 0),
        melee(4, "CLASSIC_SPADE", 50, 3, 0.3, 0.8),
        melee(24, "ZOMBIEHAND", 70, 2, 0.4, 0),
        melee(34, "CROWBAR", 80, 5, 0.5, 0),
        melee(44, "UGC_PICKAXE", 0, 9, 0.2, 0),
        melee(45, "UGC_SUPERSPADE", 0, 7.5, 0.2, 0.2),
        melee(49, "RIOTSTICK", 85, 1.75, 0.5, 0),
        melee(50, "MACHETE", 100, 2, 0.7, 0),
        melee(52, "RIOTSHIELD", 2, 2, 1.0, 0),
    };
    // clang-format off
    const GunRow guns[] = {
        {6, "RIFLE", CAT_RIFLE, {70, 150, 35, 35, 35}, 0.5, 10, 50, 30, 50, 2.5, 1, 10000, 2, 25, 0.003, 0.003, false, 0},
        {7, "SMG", CAT_SMG, {10, 15, 10, 10, 10}, 0.1, 25, 100, 100, 100, 1.25, 1, 350, 1, 15, 0.02, 0.04, false, 0},
        {8, "MINIGUN", CAT_MG, {15, 30, 15, 15, 15}, 0.3, 100, 300, 300, 300, 2.0, 1, 100, 2.5, 20, 0.015, 0.03, false, 0},
        {9, "SHOTGUN", CAT_SHOTGUN, {20, 30, 12, 12, 12}, 1.0, 5, 20, 20, 20, 0.5, 10, 60, 1, 25, 0.04, 0.08, true, 25},
        {10, "SHOTGUN2", CAT_SHOTGUN, {40, 50, 50, 50, 50}, 1.0, 2, 14, 14, 14, 1.0, 10, 20, 2.5, 25, 0.05, 0.1, true, 25},
        // The "MG" head damage is below its torso damage; the client's table has it so.
        {15, "MG", CAT_MG, {30, 20, 20, 20, 20}, 0.5, 100, 400, 400, 400, 4.0, 1, 300, 2, 20, 0.01, 0.06, false, 0},
        {17, "PISTOL", CAT_PISTOL, {20, 45, 20, 20, 20}, 0.4, 6, 30, 30, 30, 0.6, 1, 550, 3, 20, 0.015, 0.015, false, 0},
        {18, "SNIPER", CAT_SNIPER, {50, 175, 50, 50, 50}, 1.0, 1, 7, 7, 7, 2.0, 1, 10000, 5, 100, 0.025, 0.025, false, 0},
        {19, "SNIPER2", CAT_SNIPER, {34, 85, 34, 34, 34}, 1.1, 5, 15, 15, 15, 3.0, 1, 10000, 3, 100, 0.025, 0.025, false, 0},
        {35, "TOMMYGUN", CAT_SMG, {30, 35, 30, 30, 30}, 0.12, 30, 120, 120, 120, 2.0, 1, 500, 1, 30, 0.01, 0.05, false, 0},
        {36, "SNUB_PISTOL", CAT_PISTOL, {40, 70, 30, 30, 30}, 0.5, 6, 30, 30, 30, 0.75, 1, 500, 1, 20, 0.01, 0.01, true, 0},
        {37, "CLASSIC_SHOTGUN", CAT_SHOTGUN, {20, 30, 12, 12, 12}, 1.0, 5, 45, 20, 20, 0.5, 12, 75, 1, 25, 0.04, 0.08, true, 25},
        {38, "CLASSIC_SMG", CAT_SMG, {20, 20, 20, 20, 20}, 0.1, 25, 100, 100, 100, 1.25, 1, 100, 2, 20, 0.01, 0.06, false, 0},
        {53, "AUTOMATIC_PISTOL", CAT_PISTOL, {15, 30, 15, 15, 15}, 0.175, 15, 50, 50, 50, 1.0, 1, 300, 2.5, 15, 0.02, 0.04, false, 0},
        {60, "ASSAULT_RIFLE", CAT_RIFLE, {20, 40, 20, 20, 20}, 0.5, 15, 60, 60, 60, 0.9, 1, 400, 2.5, 20, 0.01, 0.02, false, 0},
        {61, "LIGHT_MACHINE_GUN", CAT_MG, {20, 37, 20, 20, 20}, 0.15, 50, 250, 250, 250, 2.0, 1, 175, 2.5, 20, 0.02, 0.04, false, 0},
        {62, "AUTO_SHOTGUN", CAT_SHOTGUN, {20, 25, 10, 10, 10}, 0.35, 8, 40, 40, 40, 2.5, 10, 60, 2, 20, 0.05, 0.1, false, 25},
    };
    // clang-format on
    for (const auto& row : guns) rows.push_back(gun(row));
    // The numbers follow the parameter order of projectile(). GRENADE reads as damage 230, radius
    // 4, interval 0.5, clip 4, reserve 0, reload 0, block damage 0, fuse 2.5 and kill type 3.
    const WeaponProfile projectiles[] = {
        projectile(11, "GRENADE", CAT_GRENADE, 230, 4, 0.5, 4, 0, 0, 0, 2.5, 3),
        projectile(12, "RPG", CAT_LAUNCHER, 140, 6, 0.7, 1, 3, 1.5, 5, 0, 4),
        projectile(13, "RPG2", CAT_LAUNCHER, 40, 6, 0.75, 3, 3, 1.0, 0, 0, 5),
        projectile(14, "DRILLGUN", CAT_LAUNCHER, 50, 3, 0.2, 1, 3, 4.0, 5, 0, 6),
        projectile(16, "ROCKET_TURRET", CAT_DEPLOYABLE, 50, 3, 1.5, 4, 0, 0, 0, 0, 18),
        projectile(20, "LANDMINE", CAT_DEPLOYABLE, 100, 6, 1.0, 5, 0, 0, 0, 0, 14),
        projectile(21, "DYNAMITE", CAT_DEPLOYABLE, 300, 8, 1.0, 1, 0, 0, 0, 7.0, 15),
        projectile(25, "BOMB", CAT_OBJECTIVE, 500, 7, 0, 0, 0, 0, 0, 10.0, 17),
        projectile(29, "SNOWBLOWER", CAT_LAUNCHER, 10, 5, 0.2, 0, 0, 3.0, 0, 0, 21),
        projectile(31, "CLASSIC_GRENADE", CAT_GRENADE, 130, 9, 0.5, 4, 0, 0, 0, 3.0, 22),
        projectile(32, "ANTIPERSONNEL_GRENADE", CAT_GRENADE, 500, 6, 0.5, 4, 0, 0, 0, 2.5, 23),
        projectile(33, "MOLOTOV", CAT_GRENADE, 50, 4, 1.0, 3, 0, 0, 3, 0, 24),
        projectile(46, "UGC_RPG2", CAT_LAUNCHER, 50, 4, 0.5, 1, 1, 1.0, 0, 0, 27),
        projectile(47, "UGC_DRILLGUN", CAT_LAUNCHER, 50, 3, 0.2, 1, 3, 4.0, 0, 0, 28),
        projectile(48, "UGC_SNOWBLOWER", CAT_LAUNCHER, 10, 5, 0.2, 0, 0, 3.0, 0, 0, 29),
        projectile(54, "CHEMICALBOMB", CAT_GRENADE, 50, 3, 1.0, 4, 0, 0, 3, 0, 31),
        projectile(55, "GRENADE_LAUNCHER_WEAPON", CAT_LAUNCHER, 100, 4, 0.35, 1, 5, 2.0, 6, 3.0,
                   32),
        projectile(57, "STICKY_GRENADE", CAT_GRENADE, 200, 5, 1.0, 4, 0, 0, 6, 5.0, 34),
        projectile(58, "MINE_LAUNCHER", CAT_LAUNCHER, 100, 6, 0.35, 1, 5, 2.0, 15, 0, 35),
        projectile(59, "C4", CAT_DEPLOYABLE, 300, 8, 1.0, 2, 0, 0, 7, 0, 36),
    };
    rows.insert(rows.end(), std::begin(projectiles), std::end(projectiles));
    // The numbers are fire interval, clip size and reload time, so MEDPACK has 1.0, 2 and 1.5.
    const WeaponProfile utilities[] = {
        utility(5, "BLOCK", CAT_DEPLOYABLE, 0.5, 0, 0),
        utility(22, "FLAREBLOCK", CAT_DEPLOYABLE, 0.5, 0, 0),
        utility(23, "PREFAB", CAT_DEPLOYABLE, 0.5, 0, 0),
        utility(28, "ZOMBIE_PREFAB", CAT_DEPLOYABLE, 0.5, 0, 0),
        utility(43, "PAINTBRUSH", CAT_DEPLOYABLE, 0.05, 0, 0),
        utility(51, "MEDPACK", CAT_DEPLOYABLE, 1.0, 2, 1.5),
        utility(56, "RADAR_STATION", CAT_DEPLOYABLE, 1.5, 1, 0),
        utility(63, "BLOCK_SUCKER", CAT_DEPLOYABLE, 0.2, 0, 1.0),
        utility(64, "DISGUISE", CAT_SPECIAL, 0.5, 3, 0),
        utility(26, "DIAMOND", CAT_OBJECTIVE, 0, 0, 0),
        utility(27, "SHRAPNEL", CAT_SPECIAL, 0, 0, 0),
        utility(30, "INTEL", CAT_OBJECTIVE, 0, 0, 0),
        utility(39, "NULL", CAT_SPECIAL, 0, 0, 0),
        utility(40, "FAKE_PISTOL", CAT_SPECIAL, 0, 0, 0),
        utility(41, "UGC", CAT_SPECIAL, 0.5, 0, 0),
        utility(42, "UGC_PREFAB", CAT_SPECIAL, 0.1, 0, 0),
    };
    rows.insert(rows.end(), std::begin(utilities), std::end(utilities));
    return rows;
}

// Row index by tool id; -1 for ids without a row.
constexpr int MAX_TOOL_ID = 64;

// Needed because a row's position differs from its id: the 12 melee rows come first, so RIFLE with
// id 6 sits at position 12. The positions stay right because the catalog is never changed after it
// is built.
const std::array<int, MAX_TOOL_ID + 1>& catalog_index() {
    static const auto index = [] {
        std::array<int, MAX_TOOL_ID + 1> out{};
        out.fill(-1);
        const auto& rows = WEAPON_CATALOG();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // This write is not range-checked, so every tool_id must lie in 0 to MAX_TOOL_ID;
            // raise that constant together with the first row above it. If two rows shared an id,
            // the later one would win.
            out[static_cast<std::size_t>(rows[i].tool_id)] = static_cast<int>(i);
        }
        return out;
    }();
    return index;
}

// The transparent comparator std::less<> lets callers look up a string_view without building a
// std::string. emplace keeps the first value when a name appears twice.
std::map<std::string, int, std::less<>> name_table(
    std::initializer_list<std::pair<std::string_view, int>> entries) {
    std::map<std::string, int, std::less<>> out;
    for (const auto& [name, value] : entries) out.emplace(std::string(name), value);
    return out;
}

}  // namespace

// These six categories are the ones used by the gun table, and no melee, projectile or utility row
// has one of them.
bool is_hitscan_category(std::string_view category) {
    return category == CAT_RIFLE || category == CAT_SMG || category == CAT_SHOTGUN ||
           category == CAT_SNIPER || category == CAT_PISTOL || category == CAT_MG;
}

// Uses the per-part table when the profile has one, as profiles made by gun() do, and otherwise
// the head and base figures. RIFLE gives 150 for the head and 35 for a leg.
double WeaponProfile::damage_for_part(int part) const {
    if (part_damage) {
        switch (part) {
            case PART_HEAD:
                return (*part_damage)[1];
            case PART_ARMS:
                return (*part_damage)[2];
            case PART_LEFT_LEG:
                return (*part_damage)[3];
            case PART_RIGHT_LEG:
                return (*part_damage)[4];
            default:
                // Torso damage also answers for an unknown part number, so a bad value never
                // indexes outside the array.
                return (*part_damage)[0];
        }
    }
    if (part == PART_HEAD && head_damage != 0.0) return head_damage;
    return base_damage;
}

const std::vector<WeaponProfile>& WEAPON_CATALOG() {
    static const std::vector<WeaponProfile> rows = build_catalog();
    return rows;
}

// Holds copies of the 17 gun rows in catalog order. A row here has a different address from the
// one find_weapon_profile returns for the same id, so compare tool ids and not pointers.
const std::vector<WeaponProfile>& WEAPON_PROFILES() {
    static const std::vector<WeaponProfile> rows = [] {
        std::vector<WeaponProfile> out;
        for (const auto& row : WEAPON_CATALOG()) {
            if (is_hitscan_category(row.category)) out.push_back(row);
        }
        return out;
    }();
    return rows;
}

const WeaponProfile* find_weapon_profile(int tool_id) {
    // The check must come before the cast, since a negative id would become a huge index.
    if (tool_id < 0 || tool_id > MAX_TOOL_ID) return nullptr;
    const int index = catalog_index()[static_cast<std::size_t>(tool_id)];
    return index < 0 ? nullptr : &WEAPON_CATALOG()[static_cast<std::size_t>(index)];
}

// Dereferences without a check, so the catalog must keep a row for RIFLE_TOOL; get_weapon_profile
// relies on it for its fallback. SPADE_PROFILE needs its own row in the same way.
const WeaponProfile& RIFLE_PROFILE() {
    return *find_weapon_profile(retail::RIFLE_TOOL);
}

const WeaponProfile& SPADE_PROFILE() {
    return *find_weapon_profile(retail::SPADE_TOOL);
}

// An unknown id quietly yields the rifle. Use find_weapon_profile where the caller has to tell an
// unknown tool from a real one.
const WeaponProfile& get_weapon_profile(int tool_id) {
    const auto* row = find_weapon_profile(tool_id);
    return row ? *row : RIFLE_PROFILE();
}

int MAX_HEALTH() {
    // The cast drops any fraction.
    return static_cast<int>(retail::INITIAL_HEALTH());
}

// Takes the largest second element among the values of the retail class table, computed once.
// Values of (10, 50) and (20, 75) would give 75.
int MAX_BLOCKS() {
    static const int value = [] {
        int most = 0;
        const auto& blocks = retail::CLASS_BLOCKS();
        // A table that is not a map gives 0, as does one without a positive number in second
        // place.
        if (blocks.kind() != retail::RetailValue::Kind::Map) return most;
        for (const auto& [key, pair] : blocks.entries()) {
            const auto* maximum = pair.at(1);
            // Entries without a second element, or with one that is not a number, are passed over.
            if (maximum && maximum->is_number()) {
                most = std::max(most, static_cast<int>(maximum->as_double()));
            }
        }
        return most;
    }();
    return value;
}

double DEFAULT_BLOCK_HEALTH() {
    return retail::DEFAULT_BLOCK_HEALTH();
}
double MELEE_RANGE() {
    return retail::MELEE_WORLD_RANGE();
}
double WEAPON_RANGE() {
    return retail::WEAPON_WORLD_RANGE();
}
double PLAYER_WIDTH_HALF() {
    return retail::PLAYER_RADIUS();
}
double PLAYER_STANDING_POS_ABOVE_GROUND() {
    return retail::PLAYER_STANDING_POS_ABOVE_GROUND();
}
double PLAYER_CROUCHING_POS_ABOVE_GROUND() {
    return retail::PLAYER_CROUCHING_POS_ABOVE_GROUND();
}
double PLAYER_HEIGHT() {
    return retail::PLAYER_STANDING_HEIGHT();
}
double PLAYER_CROUCH_HEIGHT() {
    return retail::PLAYER_CROUCHING_HEIGHT();
}
// Shares its source with MAX_BUILD_Z and with MAX_DAMAGEABLE_Z in terrain_damage, so a change to
// that retail constant moves all three together.
int WATER_LEVEL() {
    return retail::Z_ABOVE_WATERPLANE();
}
int MAX_BUILD_Z() {
    return retail::Z_ABOVE_WATERPLANE();
}

const std::vector<int>& DEFAULT_TEAM_CLASSES() {
    static const auto value = data_read::int_list(retail::DEFAULT_TEAM_CLASSES());
    return value;
}

// Read from a retail list and not from the CAT_MELEE rows, so adding a melee row to the catalog
// does not add its id here. GRENADE_TOOL_IDS is likewise separate from CAT_GRENADE.
const std::vector<int>& SPADE_TOOL_IDS() {
    static const auto value = data_read::int_list(retail::ALL_MELEE_WEAPONS());
    return value;
}

const std::vector<int>& GRENADE_TOOL_IDS() {
    static const auto value = data_read::int_list(retail::THROWABLE_EXPLOSIVE_TOOLS());
    return value;
}

const std::map<std::string, int, std::less<>>& KILL_TYPES() {
// The retail list macro applies this to each of its name and value pairs; #name turns the
// identifier into the text key. It stays defined until DAMAGE_TYPES has used it too.
#define KELVARN_NAME_ENTRY(name, value) {#name, value},
    static const auto table = name_table({KELVARN_RETAIL_KILL(KELVARN_NAME_ENTRY)});
    return table;
}

const std::map<std::string, int, std::less<>>& DAMAGE_TYPES() {
    static const auto table = name_table({KELVARN_RETAIL_FLAT_DAMAGE_TYPES(KELVARN_NAME_ENTRY)});
#undef KELVARN_NAME_ENTRY
    return table;
}

bool build_z_is_safe(double z) {
    // NaN and infinities are refused first, because converting them to an integer is undefined.
    if (!std::isfinite(z)) return false;
    // Truncation is toward zero, so 61.9 is checked as 61. The clamp keeps huge values within the
    // integer's range, and the cast to int64 selects the integer overload; without it this
    // function would call itself.
    return build_z_is_safe(static_cast<std::int64_t>(std::clamp(std::trunc(z), -1.0e9, 1.0e9)));
}

bool build_z_is_safe(std::string_view z) {
    const auto value = text::parse_int(z);
    // Text that does not parse as an integer is refused; otherwise the parsed number goes through
    // the numeric check.
    return value && build_z_is_safe(*value);
}

}  // namespace kelvarn::weapons

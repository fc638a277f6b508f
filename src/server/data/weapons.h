#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/retail_enums.h"

namespace kelvarn::weapons {

// Tool categories; the first six after melee are the hit-scan ones.
inline constexpr std::string_view CAT_MELEE = "melee";
inline constexpr std::string_view CAT_RIFLE = "rifle";
inline constexpr std::string_view CAT_SMG = "smg";
inline constexpr std::string_view CAT_SHOTGUN = "shotgun";
inline constexpr std::string_view CAT_SNIPER = "sniper";
inline constexpr std::string_view CAT_PISTOL = "pistol";
inline constexpr std::string_view CAT_MG = "mg";
inline constexpr std::string_view CAT_GRENADE = "grenade";
inline constexpr std::string_view CAT_LAUNCHER = "launcher";
inline constexpr std::string_view CAT_DEPLOYABLE = "deployable";
inline constexpr std::string_view CAT_OBJECTIVE = "objective";
inline constexpr std::string_view CAT_SPECIAL = "special";

/// True for "rifle", "smg", "shotgun", "sniper", "pistol" and "mg".
bool is_hitscan_category(std::string_view category);

// Per-tool statistics. Damage in health points (a player has 100), block damage in
// block-health points, times in seconds, distances in blocks.
struct WeaponProfile {
    double base_damage = 0.0;
    double headshot_multiplier = 1.0;
    double block_damage = 0.0;
    double fire_interval = 0.0;
    double max_range = 0.0;
    int clip_size = 0;
    int reserve_ammo = 0;
    double reload_time = 0.0;
    int pellet_count = 1;
    double spread = 0.0;  // client accuracy units, at rest
    int kill_type = 0;
    int tool_id = -1;
    std::string_view name;
    std::string_view category;
    double head_damage = 0.0;
    int damage_type = retail::WEAPON_DAMAGE;
    bool is_melee = false;
    bool is_projectile = false;
    double blast_radius = 0.0;
    double fuse_time = 0.0;
    // Guns only: torso, head, arms, left leg, right leg.
    std::optional<std::array<double, 5>> part_damage;
    double entity_damage = 0.0;
    int initial_reserve = -1;
    int restock_amount = -1;
    bool clip_reload = false;  // reloads one cartridge at a time
    double short_ranged_distance = 0.0;
    double accuracy_min = 0.0;
    double accuracy_max = 0.0;
    double secondary_fire_interval = 0.0;

    /// Stock damage of one hit on a body part (PART_HEAD .. PART_RIGHT_LEG; others: torso).
    double damage_for_part(int part) const;
};

/// Every row in catalogue order: melee, guns, projectiles, utilities.
const std::vector<WeaponProfile>& WEAPON_CATALOG();
/// The hit-scan rows in catalogue order; the first is the rifle.
const std::vector<WeaponProfile>& WEAPON_PROFILES();
/// The row of a tool id, or null when the id has none.
const WeaponProfile* find_weapon_profile(int tool_id);
/// The row of tool 6.
const WeaponProfile& RIFLE_PROFILE();
/// The row of tool 2.
const WeaponProfile& SPADE_PROFILE();

/// The row of a tool, or the rifle row for an id without one.
const WeaponProfile& get_weapon_profile(int tool_id);

// Shared game numbers.
inline constexpr int TEAM_SPECTATOR = retail::TEAM_SPECTATOR;
inline constexpr int TEAM_NEUTRAL = retail::TEAM_NEUTRAL;
inline constexpr int TEAM1 = retail::TEAM1;
inline constexpr int TEAM2 = retail::TEAM2;
inline constexpr std::array<int, 2> PLAYABLE_TEAMS{TEAM1, TEAM2};
inline constexpr int CHAT_ALL = retail::CHAT_ALL;
inline constexpr int CHAT_SYSTEM = retail::CHAT_SYSTEM;
inline constexpr int CHAT_BIG = retail::CHAT_BIG;
inline constexpr int BLOCK_ACTION_BUILD = retail::ACTION::BUILD;
inline constexpr int BLOCK_ACTION_DESTROY = retail::ACTION::DESTROY;
inline constexpr int BLOCK_ACTION_SPADE = retail::ACTION::SPADE;
inline constexpr int KILL_WEAPON = retail::WEAPON_KILL;
inline constexpr int KILL_HEADSHOT = retail::HEADSHOT_KILL;
inline constexpr int KILL_MELEE = retail::MELEE_KILL;
inline constexpr int KILL_GRENADE = retail::GRENADE_KILL;
inline constexpr int KILL_TEAM_CHANGE = retail::TEAM_CHANGE_KILL;
inline constexpr int KILL_CLASS_CHANGE = retail::CLASS_CHANGE_KILL;
inline constexpr int MAX_GRENADES = 2;
inline constexpr int MIN_BUILD_Z = 1;
inline constexpr int DEFAULT_WEAPON_TOOL = retail::RIFLE_TOOL;
inline constexpr int PART_HEAD = retail::PART_HEAD;
inline constexpr int PART_TORSO = retail::PART_TORSO;
inline constexpr int PART_ARMS = retail::PART_ARMS;
inline constexpr int PART_LEFT_LEG = retail::PART_LEFT_LEG;
inline constexpr int PART_RIGHT_LEG = retail::PART_RIGHT_LEG;
inline constexpr int DMG_WEAPON = retail::WEAPON_DAMAGE;

inline constexpr std::array<int, 2> BLOCK_TOOL_IDS{retail::BLOCK_TOOL, retail::FLAREBLOCK_TOOL};
inline constexpr std::array<int, 5> PALETTE_TOOL_IDS{
    retail::BLOCK_TOOL, retail::FLAREBLOCK_TOOL, retail::PAINTBRUSH_TOOL, retail::SNOWBLOWER_TOOL,
    retail::UGC_SNOWBLOWER_TOOL};
inline constexpr std::array<int, 20> WEAPON_TOOL_IDS{retail::RIFLE_TOOL,
                                                     retail::SMG_TOOL,
                                                     retail::MINIGUN_TOOL,
                                                     retail::SHOTGUN_TOOL,
                                                     retail::SHOTGUN2_TOOL,
                                                     retail::RPG_TOOL,
                                                     retail::RPG2_TOOL,
                                                     retail::DRILLGUN_TOOL,
                                                     retail::MG_TOOL,
                                                     retail::PISTOL_TOOL,
                                                     retail::SNIPER_TOOL,
                                                     retail::SNIPER2_TOOL,
                                                     retail::SNUB_PISTOL_TOOL,
                                                     retail::TOMMYGUN_TOOL,
                                                     retail::CLASSIC_SHOTGUN_TOOL,
                                                     retail::CLASSIC_SMG_TOOL,
                                                     retail::ASSAULT_RIFLE_TOOL,
                                                     retail::LIGHT_MACHINE_GUN_TOOL,
                                                     retail::AUTO_SHOTGUN_TOOL,
                                                     retail::AUTOMATIC_PISTOL_TOOL};

// Numbers read from the retail constants table (built on first use).
/// Health of a fresh player (100).
int MAX_HEALTH();
/// The largest per-class block maximum (3000).
int MAX_BLOCKS();
/// Health of a map block (5.0).
double DEFAULT_BLOCK_HEALTH();
/// Reach of melee tools against the world (4.0).
double MELEE_RANGE();
/// Reach of guns against the world (10000.0).
double WEAPON_RANGE();
/// Half the body width (0.45).
double PLAYER_WIDTH_HALF();
/// Height of a standing body's position above its support cell (2.25).
double PLAYER_STANDING_POS_ABOVE_GROUND();
/// Height of a crouching body's position above its support cell (1.35).
double PLAYER_CROUCHING_POS_ABOVE_GROUND();
/// Standing offset plus half width (2.7).
double PLAYER_HEIGHT();
/// Crouching offset plus half width (1.8).
double PLAYER_CROUCH_HEIGHT();
/// The lowest buildable layer above the water plane (238).
int WATER_LEVEL();
/// The highest layer a block may be built on (238).
int MAX_BUILD_Z();
/// The retail default team classes (0, 1, 12, 3, 16, 17).
const std::vector<int>& DEFAULT_TEAM_CLASSES();
/// Every melee tool.
const std::vector<int>& SPADE_TOOL_IDS();
/// The retail throwable explosives.
const std::vector<int>& GRENADE_TOOL_IDS();
/// Every retail kill-type name to its number.
const std::map<std::string, int, std::less<>>& KILL_TYPES();
/// Every retail damage-type name to its number.
const std::map<std::string, int, std::less<>>& DAMAGE_TYPES();

/// True when a live block may be placed on layer z (1 to MAX_BUILD_Z, fraction truncated).
bool build_z_is_safe(double z);
/// The same for a whole number.
template <std::integral Int>
bool build_z_is_safe(Int z) {
    return z >= MIN_BUILD_Z && z <= MAX_BUILD_Z();
}
/// The same for a decimal integer text; false for any text that is not one.
bool build_z_is_safe(std::string_view z);

/// True for the two playable teams.
constexpr bool is_playable_team(int team) {
    return team == TEAM1 || team == TEAM2;
}

/// TEAM2 for TEAM1, TEAM1 for every other id.
constexpr int get_enemy_team(int team) {
    return team == TEAM1 ? TEAM2 : TEAM1;
}

}  // namespace kelvarn::weapons

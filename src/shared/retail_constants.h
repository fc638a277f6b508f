/*
 * One macro list of kind and name pairs is expanded several times, giving an id enum, a row count
 * and a set of typed callable key objects that cannot drift apart. Calling a key fetches the
 * process's table, picks the `get` overload that matches the key's type, and turns the id into a
 * table position through an index held beside the table. A read by key therefore does no text
 * search. The first such call also builds the table, so the command-line arguments have to be
 * handed over before any key is called, including from static initialisers. After the build the
 * declared interface offers reading and nothing that changes a value.
 */
#pragma once

// The retail constants table: one flat, read-only namespace of the retail client's game numbers,
// built once per process on first read (with the override mode applied when it is on).
//
// How to read a constant:
//   - an identity (tool, class, kill, damage, entity, disconnect, ... id): the compile-time
//     constants of retail_enums.h, e.g. `retail::RIFLE_TOOL`, `retail::CLASS::SOLDIER`;
//   - a game number: call its key, e.g. `retail::MAP_X()` (int), `retail::PLAYER_RADIUS()`
//     (double), `retail::CLASS_BLOCKS()` (const RetailValue&, a map keyed by class id).
//     Keys read the built table, so they see the values the override mode set;
//   - a name known only as text: `retail::retail_constants().table().find("NAME")`, or
//     `int_or` / `double_or` / `enum_member_or` with the reader's fallback;
//   - listings: `table().enum_members("KILL")`, `table().names_ending_with("_TIME_SCORE")`.
// Keys whose values mix whole and floating-point numbers across a family read as double.
//
// The host calls `prepare_retail_constants(arguments)` before anything reads the table, then
// logs `retail_constants().applied_overrides()`.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "shared/retail_enums.h"
#include "shared/retail_table.h"
#include "shared/retail_value.h"

namespace kelvarn::retail {

// Typed keys of the table, by the kind a reader gets: I int, D double, B bool, S text,
// U unsigned 64-bit, V the value itself (lists, tuples, maps).
#define KELVARN_RETAIL_KEYS(X)                                    \
    /* World and geometry */                                      \
    X(I, MAP_X)                                                   \
    X(I, MAP_Y)                                                   \
    X(I, MAP_Z)                                                   \
    X(I, Z_ABOVE_WATERPLANE)                                      \
    X(I, MAX_BLOCK_DISTANCE)                                      \
    X(I, CLASSIC_MAX_BLOCK_DISTANCE)                              \
    X(D, MIN_BLOCK_INTERVAL)                                      \
    X(I, DEFAULT_BLOCK_HEALTH)                                    \
    X(I, DEFAULT_PREFAB_HEALTH)                                   \
    X(I, RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA)                        \
    X(V, FOG_COLORS)                                              \
    /* Player body and movement */                                \
    X(D, PLAYER_RADIUS)                                           \
    X(D, PLAYER_STANDING_POS_ABOVE_GROUND)                        \
    X(D, PLAYER_CROUCHING_POS_ABOVE_GROUND)                       \
    X(D, PLAYER_STANDING_HEIGHT)                                  \
    X(D, PLAYER_CROUCHING_HEIGHT)                                 \
    X(D, BODY_PART_ARMS_CROUCH_Z)                                 \
    X(D, BODY_PART_LEG_CROUCH_Y)                                  \
    X(D, INITIAL_HEALTH)                                          \
    X(D, ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER)                      \
    X(D, ZERO_FALL_DAMAGE_AIR_TIME)                               \
    X(D, MAX_FALL_DAMAGE_AIR_TIME)                                \
    X(D, UPDATE_FREQUENCY)                                        \
    /* Combat rules not tied to one tool */                       \
    X(I, MELEE_RANGE)                                             \
    X(I, MELEE_WORLD_RANGE)                                       \
    X(I, WEAPON_WORLD_RANGE)                                      \
    X(D, SELF_EXPLOSION_DAMAGE_REDUCTION)                         \
    X(D, TEAM_EXPLOSION_DAMAGE_REDUCTION)                         \
    X(D, VIP_DAMAGE_MULTIPLIER)                                   \
    X(V, ONE_HIT_KILL_WEAPONS)                                    \
    X(V, ALL_MELEE_WEAPONS)                                       \
    X(V, THROWABLE_EXPLOSIVE_TOOLS)                               \
    X(V, PREFAB_TOOLS)                                            \
    X(D, PLAYER_INTERACTION_EXPIRY_SECONDS)                       \
    X(D, MULTIKILLMAXTIMEGAP)                                     \
    X(I, TEABAG_CROUCH_COUNT)                                     \
    X(D, TEABAG_MAX_DISTANCE)                                     \
    X(D, TEABAG_TIME_THRESHOLD)                                   \
    X(I, NEVER_RESPAWN_TIME)                                      \
    X(D, FIRST_ZOMBIE_SPAWN_PROTECTION_TIME)                      \
    X(I, FLAREBLOCK_COST)                                         \
    /* Pickups, crates and objectives */                          \
    X(D, PICKUP_DISTANCE)                                         \
    X(D, NO_PICKUP_AFTER_DROP_TIME)                               \
    X(I, CRATE_SPAWN_DELAY)                                       \
    X(I, CRATE_PARACHUTE_DEPLOYMENT_HEIGHT)                       \
    X(I, CRATE_PARACHUTE_REMOVAL_HEIGHT)                          \
    X(D, CRATE_PARACHUTE_SLOWDOWN)                                \
    X(D, CAPTURE_POINT_REFILL_TIME)                               \
    X(D, BASE_ZONE_DISTANCE_TOLERANCE)                            \
    X(I, INTEL_MINIMAP_EXPOSURE_TIME)                             \
    X(I, INTEL_THROW_SPEED)                                       \
    X(I, DIAMOND_THROW_SPEED)                                     \
    /* Limits */                                                  \
    X(I, MAX_CHAT_MESSAGE_LENGTH)                                 \
    X(I, MAX_SERVER_NAME_SIZE)                                    \
    X(I, STATS_MAX_WEAPONS)                                       \
    X(I, UGC_MAX_LOADOUT_PREFABS)                                 \
    X(U, UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE)                 \
    /* Head group and network */                                  \
    X(I, MELEE_DISTANCE)                                          \
    X(I, MAX_CHAT_SIZE)                                           \
    X(D, UPDATE_FPS)                                              \
    X(D, NETWORK_FPS)                                             \
    X(I, MAX_DAMAGE)                                              \
    X(D, ROCKET_FALLOFF)                                          \
    X(D, MG_SHOOT_RATE)                                           \
    X(I, PROTOCOL_VERSION)                                        \
    X(V, SERVER_KEYWORDS)                                         \
    X(D, UPDATE_FRAMERATE)                                        \
    X(D, UPDATE_INTERVAL)                                         \
    X(D, CLIMB_SLOW_DOWN)                                         \
    X(D, CLIMB_SLOW_DOWN_CLASSIC)                                 \
    /* Classes */                                                 \
    X(V, CLASS_BLOCKS)                                            \
    X(V, CLASS_ACCEL_MULTIPLIER)                                  \
    X(V, CLASS_SPRINT_MULTIPLIER)                                 \
    X(V, CLASS_CROUCH_SNEAK_MULTIPLIER)                           \
    X(V, CLASS_JUMP_MULTIPLIER)                                   \
    X(V, CLASS_WATER_FRICTION)                                    \
    X(V, CLASS_CAN_SPRINT_UPHILL)                                 \
    X(V, CLASS_FALLING_DAMAGE_MIN_DISTANCE)                       \
    X(V, CLASS_FALLING_DAMAGE_MAX_DISTANCE)                       \
    X(V, CLASS_FALLING_DAMAGE_MAX_DAMAGE)                         \
    X(V, CLASS_FALL_ON_WATER_DAMAGE_MULTIPLIER)                   \
    X(V, CLASS_DAMAGE_MULTIPLIER)                                 \
    X(V, CLASS_HEADSHOT_DAMAGE_MULTIPLIER)                        \
    X(V, CLASS_ITEMS)                                             \
    X(V, UGCTOOL_LISTS)                                           \
    X(V, PREFAB_LISTS)                                            \
    X(V, DEFAULT_TEAM_CLASSES)                                    \
    X(V, CLASSIC_TEAM_CLASSES)                                    \
    X(V, MAFIA_TEAM_CLASSES)                                      \
    X(V, UGC_TEAM_CLASSES)                                        \
    X(V, ZOMBIE_TEAM_CLASSES)                                     \
    X(V, MAFIA_VIPS)                                              \
    X(V, JETPACK_PROPERTIES)                                      \
    X(I, DEFAULT_CLASS)                                           \
    X(I, CLASS_NOOF_SELECTABLE_ITEMS)                             \
    /* Statistics and Map Creator tables */                       \
    X(V, GAME_STAT_TYPES)                                         \
    X(V, SCORE_REASONS_FOR_TOTALS)                                \
    X(V, UGC_ZONE_SIZES)                                          \
    X(V, UGC_ENTITY_TEAMS)                                        \
    X(V, UGC_TOOL_IMAGES)                                         \
    /* Explosions and projectiles */                              \
    X(D, AIRSTRIKE_EXPLOSION_RADIUS)                              \
    X(D, AIRSTRIKE_EXPLOSION_DAMAGE)                              \
    X(D, AIRSTRIKE_EXPLOSION_BLOCK_DAMAGE)                        \
    X(D, AIRSTRIKE_EXPLOSION_KNOCKBACK_MAX)                       \
    X(D, AIRSTRIKE_EXPLOSION_KNOCKBACK_MIN)                       \
    X(D, AIRSTRIKE_SHELL_SPEED)                                   \
    X(D, AIRSTRIKE_GRAVITY_MULTIPLIER)                            \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_RADIUS)                  \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_DAMAGE)                  \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_BLOCK_DAMAGE)            \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MAX)           \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MIN)           \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS)       \
    X(D, ANTIPERSONNEL_GRENADE_EXPLOSION_FUSE)                    \
    X(D, ANTIPERSONNEL_GRENADE_THROW_SPEED)                       \
    X(D, BOMB_EXPLOSION_RADIUS)                                   \
    X(D, BOMB_EXPLOSION_DAMAGE)                                   \
    X(D, BOMB_EXPLOSION_BLOCK_DAMAGE)                             \
    X(D, BOMB_EXPLOSION_KNOCKBACK_MAX)                            \
    X(D, BOMB_EXPLOSION_KNOCKBACK_MIN)                            \
    X(D, BOMB_EXPLOSION_FUSE)                                     \
    X(D, BOMB_THROW_SPEED)                                        \
    X(D, C4_EXPLOSION_RADIUS)                                     \
    X(D, C4_EXPLOSION_DAMAGE)                                     \
    X(D, C4_EXPLOSION_BLOCK_DAMAGE)                               \
    X(D, C4_EXPLOSION_KNOCKBACK_MAX)                              \
    X(D, C4_EXPLOSION_KNOCKBACK_MIN)                              \
    X(D, CHEMICALBOMB_EXPLOSION_RADIUS)                           \
    X(D, CHEMICALBOMB_EXPLOSION_DAMAGE)                           \
    X(D, CHEMICALBOMB_EXPLOSION_BLOCK_DAMAGE)                     \
    X(D, CLASSIC_GRENADE_EXPLOSION_RADIUS)                        \
    X(D, CLASSIC_GRENADE_EXPLOSION_DAMAGE)                        \
    X(D, CLASSIC_GRENADE_EXPLOSION_BLOCK_DAMAGE)                  \
    X(D, CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MAX)                 \
    X(D, CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MIN)                 \
    X(D, CLASSIC_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS)             \
    X(D, CLASSIC_GRENADE_EXPLOSION_FUSE)                          \
    X(D, CLASSIC_GRENADE_THROW_SPEED)                             \
    X(D, CORPSE_EXPLOSION_RADIUS)                                 \
    X(D, CORPSE_EXPLOSION_DAMAGE)                                 \
    X(D, CORPSE_EXPLOSION_BLOCK_DAMAGE)                           \
    X(D, CORPSE_EXPLOSION_KNOCKBACK_MAX)                          \
    X(D, CORPSE_EXPLOSION_KNOCKBACK_MIN)                          \
    X(D, CORPSE_EXPLOSION_FUSE)                                   \
    X(D, DRILL_EXPLOSION_RADIUS)                                  \
    X(D, DRILL_EXPLOSION_DAMAGE)                                  \
    X(D, DRILL_EXPLOSION_BLOCK_DAMAGE)                            \
    X(D, DRILL_EXPLOSION_KNOCKBACK_MAX)                           \
    X(D, DRILL_EXPLOSION_KNOCKBACK_MIN)                           \
    X(D, DRILL_FLYING_SPEED)                                      \
    X(D, DRILL_SPEED)                                             \
    X(D, DRILL_GRAVITY_MULTIPLIER)                                \
    X(D, DRILL_LIFESPAN)                                          \
    X(D, DRILL_DESTROYED_EXPLOSION_RADIUS)                        \
    X(D, DRILL_DESTROYED_EXPLOSION_DAMAGE)                        \
    X(D, DRILL_DESTROYED_EXPLOSION_BLOCK_DAMAGE)                  \
    X(D, DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MAX)                 \
    X(D, DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MIN)                 \
    X(D, DYNAMITE_EXPLOSION_RADIUS)                               \
    X(D, DYNAMITE_EXPLOSION_DAMAGE)                               \
    X(D, DYNAMITE_EXPLOSION_BLOCK_DAMAGE)                         \
    X(D, DYNAMITE_EXPLOSION_KNOCKBACK_MAX)                        \
    X(D, DYNAMITE_EXPLOSION_KNOCKBACK_MIN)                        \
    X(D, DYNAMITE_EXPLOSION_FUSE)                                 \
    X(D, GRAVE_EXPLOSION_RADIUS)                                  \
    X(D, GRAVE_EXPLOSION_DAMAGE)                                  \
    X(D, GRAVE_EXPLOSION_BLOCK_DAMAGE)                            \
    X(D, GRAVE_EXPLOSION_KNOCKBACK_MAX)                           \
    X(D, GRAVE_EXPLOSION_KNOCKBACK_MIN)                           \
    X(D, GRAVE_EXPLOSION_FUSE)                                    \
    X(D, GRENADE_EXPLOSION_RADIUS)                                \
    X(D, GRENADE_EXPLOSION_DAMAGE)                                \
    X(D, GRENADE_EXPLOSION_BLOCK_DAMAGE)                          \
    X(D, GRENADE_EXPLOSION_KNOCKBACK_MAX)                         \
    X(D, GRENADE_EXPLOSION_KNOCKBACK_MIN)                         \
    X(D, GRENADE_EXPLOSION_FUSE)                                  \
    X(D, GRENADE_THROW_SPEED)                                     \
    X(D, GRENADE_LAUNCHER_EXPLOSION_RADIUS)                       \
    X(D, GRENADE_LAUNCHER_EXPLOSION_DAMAGE)                       \
    X(D, GRENADE_LAUNCHER_EXPLOSION_BLOCK_DAMAGE)                 \
    X(D, GRENADE_LAUNCHER_PROJECTILE_SPEED)                       \
    X(D, GRENADE_LAUNCHER_PROJECTILE_LIFESPAN)                    \
    X(D, LANDMINE_EXPLOSION_RADIUS)                               \
    X(D, LANDMINE_EXPLOSION_DAMAGE)                               \
    X(D, LANDMINE_EXPLOSION_BLOCK_DAMAGE)                         \
    X(D, LANDMINE_EXPLOSION_KNOCKBACK_MAX)                        \
    X(D, LANDMINE_EXPLOSION_KNOCKBACK_MIN)                        \
    X(D, LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS)                    \
    X(D, MG_EXPLOSION_RADIUS)                                     \
    X(D, MG_EXPLOSION_DAMAGE)                                     \
    X(D, MG_EXPLOSION_BLOCK_DAMAGE)                               \
    X(D, MG_EXPLOSION_KNOCKBACK_MAX)                              \
    X(D, MG_EXPLOSION_KNOCKBACK_MIN)                              \
    X(D, MOLOTOV_EXPLOSION_RADIUS)                                \
    X(D, MOLOTOV_EXPLOSION_DAMAGE)                                \
    X(D, MOLOTOV_EXPLOSION_BLOCK_DAMAGE)                          \
    X(D, MOLOTOV_EXPLOSION_KNOCKBACK_MAX)                         \
    X(D, MOLOTOV_EXPLOSION_KNOCKBACK_MIN)                         \
    X(D, MOLOTOV_THROW_SPEED)                                     \
    X(D, MOLOTOV_GRAVITY_MULTIPLIER)                              \
    X(D, ROCKET_EXPLOSION_RADIUS)                                 \
    X(D, ROCKET_EXPLOSION_DAMAGE)                                 \
    X(D, ROCKET_EXPLOSION_BLOCK_DAMAGE)                           \
    X(D, ROCKET_EXPLOSION_KNOCKBACK_MAX)                          \
    X(D, ROCKET_EXPLOSION_KNOCKBACK_MIN)                          \
    X(D, ROCKET_EXPLOSION_BLAST_WAVE_RADIUS)                      \
    X(D, ROCKET_SPEED)                                            \
    X(D, ROCKET_GRAVITY_MULTIPLIER)                               \
    X(D, ROCKET2_EXPLOSION_RADIUS)                                \
    X(D, ROCKET2_EXPLOSION_DAMAGE)                                \
    X(D, ROCKET2_EXPLOSION_BLOCK_DAMAGE)                          \
    X(D, ROCKET2_EXPLOSION_KNOCKBACK_MAX)                         \
    X(D, ROCKET2_EXPLOSION_KNOCKBACK_MIN)                         \
    X(D, ROCKET2_EXPLOSION_BLAST_WAVE_RADIUS)                     \
    X(D, ROCKET2_SPEED)                                           \
    X(D, ROCKET2_GRAVITY_MULTIPLIER)                              \
    X(D, ROCKET_TURRET_EXPLOSION_RADIUS)                          \
    X(D, ROCKET_TURRET_EXPLOSION_DAMAGE)                          \
    X(D, ROCKET_TURRET_EXPLOSION_BLOCK_DAMAGE)                    \
    X(D, ROCKET_TURRET_EXPLOSION_KNOCKBACK_MAX)                   \
    X(D, ROCKET_TURRET_EXPLOSION_KNOCKBACK_MIN)                   \
    X(D, ROCKET_TURRET_ROCKET_EXPLOSION_RADIUS)                   \
    X(D, ROCKET_TURRET_ROCKET_EXPLOSION_DAMAGE)                   \
    X(D, ROCKET_TURRET_ROCKET_EXPLOSION_BLOCK_DAMAGE)             \
    X(D, ROCKET_TURRET_ROCKET_EXPLOSION_KNOCKBACK_MAX)            \
    X(D, ROCKET_TURRET_ROCKET_EXPLOSION_KNOCKBACK_MIN)            \
    X(D, SNOWBALL_EXPLOSION_RADIUS)                               \
    X(D, SNOWBALL_EXPLOSION_DAMAGE)                               \
    X(D, SNOWBALL_EXPLOSION_BLOCK_DAMAGE)                         \
    X(D, SNOWBALL_EXPLOSION_KNOCKBACK_MAX)                        \
    X(D, SNOWBALL_EXPLOSION_KNOCKBACK_MIN)                        \
    X(D, SNOWBALL_SPEED)                                          \
    X(D, SNOWBALL_GRAVITY_MULTIPLIER)                             \
    X(D, STICKY_GRENADE_EXPLOSION_RADIUS)                         \
    X(D, STICKY_GRENADE_EXPLOSION_DAMAGE)                         \
    X(D, STICKY_GRENADE_EXPLOSION_BLOCK_DAMAGE)                   \
    X(D, UGC_DRILL_EXPLOSION_RADIUS)                              \
    X(D, UGC_DRILL_EXPLOSION_DAMAGE)                              \
    X(D, UGC_DRILL_EXPLOSION_BLOCK_DAMAGE)                        \
    X(D, UGC_DRILL_EXPLOSION_KNOCKBACK_MAX)                       \
    X(D, UGC_DRILL_EXPLOSION_KNOCKBACK_MIN)                       \
    X(D, UGC_DRILL_FLYING_SPEED)                                  \
    X(D, UGC_DRILL_SPEED)                                         \
    X(D, UGC_DRILL_GRAVITY_MULTIPLIER)                            \
    X(D, UGC_DRILL_LIFESPAN)                                      \
    X(D, UGC_DRILL_DESTROYED_EXPLOSION_RADIUS)                    \
    X(D, UGC_DRILL_DESTROYED_EXPLOSION_DAMAGE)                    \
    X(D, UGC_DRILL_DESTROYED_EXPLOSION_BLOCK_DAMAGE)              \
    X(D, UGC_DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MAX)             \
    X(D, UGC_DRILL_DESTROYED_EXPLOSION_KNOCKBACK_MIN)             \
    X(D, UGC_SNOWBALL_EXPLOSION_RADIUS)                           \
    X(D, UGC_SNOWBALL_EXPLOSION_DAMAGE)                           \
    X(D, UGC_SNOWBALL_EXPLOSION_BLOCK_DAMAGE)                     \
    X(D, UGC_SNOWBALL_EXPLOSION_KNOCKBACK_MAX)                    \
    X(D, UGC_SNOWBALL_EXPLOSION_KNOCKBACK_MIN)                    \
    X(D, UGC_SNOWBALL_SPEED)                                      \
    X(D, UGC_SNOWBALL_GRAVITY_MULTIPLIER)                         \
    X(D, MINE_LAUNCHER_PROJECTILE_SPEED)                          \
    X(D, STICKY_GRENADE_STICK_FUSE)                               \
    X(D, CORPSE_EXPLOSION_JETPACK_FUSE)                           \
    X(D, DRILL_DRILLING_BLOCK_DAMAGE)                             \
    X(D, LANDMINE_ACTIVATION_TIMER)                               \
    X(D, LANDMINE_DETECTION_RANGE)                                \
    X(I, LANDMINE_DETECTION_LAYERS)                               \
    X(D, LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET)        \
    /* Deployables and carried stocks */                          \
    X(I, C4_STOCK)                                                \
    X(I, C4_INITIAL_STOCK)                                        \
    X(I, C4_RESTOCK_AMOUNT)                                       \
    X(D, C4_SHOOT_INTERVAL)                                       \
    X(D, C4_FAR_RADIUS)                                           \
    X(I, C4_HEALTH)                                               \
    X(I, DYNAMITE_STOCK)                                          \
    X(I, DYNAMITE_INITIAL_STOCK)                                  \
    X(I, DYNAMITE_RESTOCK_AMOUNT)                                 \
    X(D, DYNAMITE_SHOOT_INTERVAL)                                 \
    X(D, DYNAMITE_FAR_RADIUS)                                     \
    X(I, DYNAMITE_HEALTH)                                         \
    X(I, LANDMINE_STOCK)                                          \
    X(I, LANDMINE_INITIAL_STOCK)                                  \
    X(I, LANDMINE_RESTOCK_AMOUNT)                                 \
    X(D, LANDMINE_SHOOT_INTERVAL)                                 \
    X(D, LANDMINE_FAR_RADIUS)                                     \
    X(I, LANDMINE_HEALTH)                                         \
    X(I, MEDPACK_STOCK)                                           \
    X(I, MEDPACK_INITIAL_STOCK)                                   \
    X(I, MEDPACK_RESTOCK_AMOUNT)                                  \
    X(D, MEDPACK_SHOOT_INTERVAL)                                  \
    X(D, MEDPACK_FAR_RADIUS)                                      \
    X(I, MEDPACK_HEALTH)                                          \
    X(I, RADAR_STATION_STOCK)                                     \
    X(I, RADAR_STATION_INITIAL_STOCK)                             \
    X(I, RADAR_STATION_RESTOCK_AMOUNT)                            \
    X(D, RADAR_STATION_SHOOT_INTERVAL)                            \
    X(D, RADAR_STATION_FAR_RADIUS)                                \
    X(I, RADAR_STATION_HEALTH)                                    \
    X(I, DISGUISE_STOCK)                                          \
    X(I, DISGUISE_INITIAL_STOCK)                                  \
    X(I, DISGUISE_RESTOCK_AMOUNT)                                 \
    X(D, DISGUISE_SHOOT_INTERVAL)                                 \
    X(I, ROCKET_TURRET_STOCK)                                     \
    X(I, ROCKET_TURRET_INITIAL_STOCK)                             \
    X(I, ROCKET_TURRET_RESTOCK_AMOUNT)                            \
    X(D, ROCKET_TURRET_SHOOT_INTERVAL)                            \
    X(D, ROCKET_TURRET_FAR_RADIUS)                                \
    X(I, ROCKET_TURRET_HEALTH)                                    \
    X(D, MG_SHOOT_INTERVAL)                                       \
    X(D, MG_FAR_RADIUS)                                           \
    X(I, MG_HEALTH)                                               \
    X(I, GRENADE_STOCK)                                           \
    X(I, GRENADE_INITIAL_STOCK)                                   \
    X(I, GRENADE_RESTOCK_AMOUNT)                                  \
    X(D, GRENADE_SHOOT_INTERVAL)                                  \
    X(I, MEDPACK_HEAL_AMOUNT)                                     \
    X(I, MEDPACK_USES)                                            \
    X(D, RADAR_STATION_RANGE)                                     \
    X(D, RADAR_STATION_LIFETIME)                                  \
    X(D, MG_DEPLOYED_SHOOT_INTERVAL)                              \
    X(I, MG_AMMO)                                                 \
    X(I, ROCKET_TURRET_AMMO)                                      \
    X(D, ROCKET_TURRET_TRACKING_RANGE)                            \
    X(D, ROCKET_TURRET_DETECTION_RANGE)                           \
    X(D, ROCKET_TURRET_TOLERANCE)                                 \
    X(D, ROCKET_TURRET_AIMING_SPEED)                              \
    X(D, ROCKET_TURRET_LOWER_PITCH_LIMIT)                         \
    X(D, ROCKET_TURRET_MODEL_SIZE)                                \
    X(D, ROCKET_TURRET_GUN_MODEL_OFFSET_Z)                        \
    /* Fire */                                                    \
    X(D, BLOCKFIRE_CHARACTER_DAMAGE)                              \
    X(D, BLOCKFIRE_CHARACTER_DAMAGE_TIMER)                        \
    X(D, BLOCKFIRE_CHARACTER_DURATION)                            \
    X(D, BLOCKFIRE_CHARACTER_SPREAD_RANGE)                        \
    X(D, BLOCKFIRE_BLOCK_DAMAGE)                                  \
    X(D, BLOCKFIRE_BLOCK_DAMAGE_TIMER)                            \
    X(D, BLOCKFIRE_MAX_LIFESPAN)                                  \
    X(I, BLOCKFIRE_SPREAD_COUNT)                                  \
    X(D, BLOCKFIRE_SPREAD_TIMER)                                  \
    X(D, BLOCKFIRE_SPREAD_RADIUS)                                 \
    X(D, BLOCKFIRE_MAX_RANDOM_CHANCE)                             \
    X(D, BLOCKFIRE_INITIAL_SPREAD_RADIUS)                         \
    X(D, BLOCKFIRE_MAX_FALLING_DISTANCE)                          \
    /* Special tools and melee */                                 \
    X(D, PAINTBRUSH_RANGE)                                        \
    X(D, PAINTBRUSH_SHOOT_INTERVAL)                               \
    X(I, PAINTBRUSH_SECONDARY_RADIUS)                             \
    X(D, BLOCK_SUCKER_RANGE)                                      \
    X(D, BLOCK_SUCKER_SHOOT_INTERVAL)                             \
    X(D, BLOCK_SUCKER_BLOCK_DAMAGE)                               \
    X(D, BLOCK_SUCKER_WARM_UP_DELAY)                              \
    X(I, BLOCK_SUCKER_STATE_INACTIVE)                             \
    X(I, BLOCK_SUCKER_STATE_WARMING_UP)                           \
    X(I, BLOCK_SUCKER_STATE_FULL_POWER)                           \
    X(D, RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT)                    \
    X(D, RIOTSHIELD_KNOCKBACK)                                    \
    X(D, UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT)                  \
    X(D, ZOMBIEHAND_SHOOT_INTERVAL)                               \
    X(D, SPADE_SHOOT_INTERVAL)                                    \
    X(D, PICKAXE_SHOOT_INTERVAL)                                  \
    X(I, PICKAXE_DAMAGE_AMOUNT)                                   \
    X(I, PICKAXE_HITPLAYER_DAMAGE_AMOUNT)                         \
    X(D, KNIFE_SHOOT_INTERVAL)                                    \
    X(I, KNIFE_HITPLAYER_DAMAGE_AMOUNT)                           \
    X(D, CROWBAR_SHOOT_INTERVAL)                                  \
    X(I, PISTOL_RANGE)                                            \
    X(D, PISTOL_RELOAD_TIME)                                      \
    X(D, PISTOL_SHOOT_INTERVAL)                                   \
    X(D, PISTOL_RECOIL_UP)                                        \
    X(I, PISTOL_DAMAGE_HEAD)                                      \
    X(I, SMG_RANGE)                                               \
    /* Mode tables (copies; an override changes only the copy) */ \
    X(V, MODE_MODE_IDS)                                           \
    X(V, MODE_IDS_MODE)                                           \
    X(V, MODE_MAP_TITLES)                                         \
    X(V, MODE_DESCRIPTIONS)                                       \
    X(V, UGC_OBJECTIVES_TYPES)                                    \
    X(V, UGC_OBJECTIVES)                                          \
    X(I, GENERIC_SCORE_KILL)                                      \
    X(I, GENERIC_SCORE_HEADSHOT)                                  \
    X(I, GENERIC_SCORE_MELEE)                                     \
    X(I, GENERIC_SCORE_ASSIST)                                    \
    X(I, GENERIC_SCORE_REVENGE)                                   \
    X(I, GENERIC_SCORE_PAYBACK)                                   \
    X(I, GENERIC_SCORE_RELOAD)                                    \
    X(I, GENERIC_SCORE_DEFEND)                                    \
    X(I, GENERIC_SCORE_SUICIDE)                                   \
    X(I, GENERIC_SCORE_TEAMKILL)                                  \
    X(D, GENERIC_ASSIST_PERCENTAGE)                               \
    X(I, NORMAL_SCORE_TEABAG)                                     \
    X(I, CLASSIC_SCORE_TEABAG)                                    \
    X(D, TIME_AFTER_MAP_VOTE_START_BEFORE_END)                    \
    X(I, TDM_TEAM_SCORE_FOR_KILL)                                 \
    X(I, TDM_SCORE_DISTRACT)                                      \
    X(D, ZOM_ROUND_TIME)                                          \
    X(I, ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP)                         \
    X(I, ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL)                 \
    X(I, ZOM_NOOF_FIRST_INFECTION_ZOMBIES)                        \
    X(I, ZOM_TIME_BEFORE_FIRST_INFECTION)                         \
    X(D, ZOM_TIME_AFTER_ZOMBIE_WIN_BEFORE_SCORES)                 \
    X(D, ZOM_TIME_AFTER_SURVIVOR_WIN_BEFORE_SCORES)               \
    X(D, ZOM_GAMEMODE_TIMEOUT)                                    \
    X(D, ZOM_RESPAWN_AS_ZOMBIE_TIME)                              \
    X(I, ZOM_SCORE_SURVIVE)                                       \
    X(D, ZOM_SCORE_SURVIVE_INTERVAL)                              \
    X(I, ZOM_SCORE_LASTMAN)                                       \
    X(D, ZOM_SCORE_LASTMAN_INTERVAL)                              \
    X(I, ZOM_SCORE_KILL_SURVIVOR)                                 \
    X(I, ZOM_SCORE_LASTMAN_ZOMBIEKILL)                            \
    X(I, MH_TEAM_SCORE_PER_TICK)                                  \
    X(D, MH_TEAM_SCORE_TICK_RATE)                                 \
    X(I, MH_DEFAULT_BASE_AUTO_TIMEOUT)                            \
    X(D, MH_TIME_BETWEEN_BASE_ACTIVATIONS)                        \
    X(I, MH_DEFAULT_NUMBER_OF_BASE_TO_ACTIVATE_AT_ONCE)           \
    X(I, MH_SCORE_OCCUPY)                                         \
    X(D, MH_SCORE_OCCUPY_INTERVAL)                                \
    X(I, MH_SCORE_DEFEND)                                         \
    X(I, MH_SCORE_ASSAULT)                                        \
    X(I, MH_SCORE_FIRST)                                          \
    X(I, MH_SCORE_CLAIM)                                          \
    X(I, MH_SCORE_CONTROL)                                        \
    X(I, MH_SCORE_CONTEST)                                        \
    X(D, TC_CAPTURE_TICK_RATE)                                    \
    X(V, TC_CAPTURE_RATE)                                         \
    X(D, TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN)                       \
    X(I, TC_DEFAULT_BASE_COUNT_TO_USE)                            \
    X(D, TC_SCORE_OCCUPY_INTERVAL)                                \
    X(I, TC_SCORE_OCCUPY_PERHILL)                                 \
    X(I, TC_SCORE_CLAIM)                                          \
    X(I, TC_SCORE_CONTROL)                                        \
    X(I, TC_SCORE_KILL_KILLERINHILL)                              \
    X(I, TC_SCORE_KILL_VICTIMINHILL)                              \
    X(D, TC_SCORE_CONTEND_INTERVAL)                               \
    X(I, TC_SCORE_CONTEND_HILL)                                   \
    X(V, TC_BASENAMES)                                            \
    X(I, OC_TEAM_SCORE_FOR_KILLING_CARRIER)                       \
    X(I, OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE)                \
    X(I, OC_EXTRA_INDIVIDUAL_SCORE_FOR_KILL_CARRIER)              \
    X(D, OC_BOMB_RESPAWN_TIME_ON_EXPLOSION)                       \
    X(I, OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE)                     \
    X(I, OC_SCORE_CARRY_SCORE)                                    \
    X(D, OC_SCORE_CARRY_INTERVAL)                                 \
    X(I, OC_SCORE_DISTRACT)                                       \
    X(I, OC_SCORE_CARRIER_DEFEND)                                 \
    X(D, OC_CARRIER_THREAT_RADIUS)                                \
    X(I, OC_SCORE_DEFEND)                                         \
    X(D, OC_THREAT_RADIUS)                                        \
    X(I, OC_SCORE_ASSAULT)                                        \
    X(I, OC_SCORE_INTERCEPT)                                      \
    X(I, OC_SCORE_SURVIVE)                                        \
    X(I, OC_SCORE_OCCUPY_SCORE)                                   \
    X(D, OC_SCORE_OCCUPY_INTERVAL)                                \
    X(I, OC_SCORE_FOR_DISPOSAL)                                   \
    X(I, OC_SCORE_FOR_DISPOSAL_INTERCEPT)                         \
    X(I, VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP)                         \
    X(I, VIP_TEAM_SCORE_FOR_KILL)                                 \
    X(I, VIP_SCORE_VIP_KILL_CONSTANT)                             \
    X(I, VIP_SCORE_VIP_KILL_PERCENT)                              \
    X(I, VIP_SCORE_OWN_VIP_KILL)                                  \
    X(I, VIP_SCORE_KILL_AS_VIP)                                   \
    X(I, VIP_MINIMUM_TEAM_SIZE_TO_START)                          \
    X(D, VIP_SELECTION_DELAY)                                     \
    X(I, VIP_SCORE_LIVEVIP_SCORE)                                 \
    X(D, VIP_SCORE_LIVEVIP_INTERVAL)                              \
    X(I, VIP_SCORE_ESCORT_SCORE)                                  \
    X(D, VIP_SCORE_ESCORT_INTERVAL)                               \
    X(D, VIP_ESCORT_RADIUS)                                       \
    X(D, VIP_ESCORT_HYSTERESIS)                                   \
    X(D, VIP_THREAT_RADIUS)                                       \
    X(I, VIP_SCORE_DISTRACT)                                      \
    X(I, VIP_SCORE_DEFEND)                                        \
    X(I, VIP_SUDDEN_DEATH_DAMAGE)                                 \
    X(I, VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY)                       \
    X(I, VIP_SUDDEN_DEATH_TIME)                                   \
    X(I, VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL)                   \
    X(I, DIA_DEFAULT_MAX_ACTIVE_DIAMONDS)                         \
    X(D, DIA_HIGHEST_DIAMOND_CHANCE)                              \
    X(D, DIA_LOWEST_DIAMOND_CHANCE)                               \
    X(I, DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND)                  \
    X(I, DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND)              \
    X(I, DIA_DEFAULT_ACTIVE_BASES_AT_ONCE)                        \
    X(I, DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION)                    \
    X(I, DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE)                        \
    X(I, DIA_TIME_BETWEEN_DIAMOND_SPAWN)                          \
    X(I, DIA_SCORE_CARRY_SCORE)                                   \
    X(D, DIA_SCORE_CARRY_INTERVAL)                                \
    X(I, DIA_SCORE_ESCORT_SCORE)                                  \
    X(D, DIA_SCORE_ESCORT_INTERVAL)                               \
    X(D, DIA_ESCORT_RADIUS)                                       \
    X(D, DIA_ESCORT_HYSTERESIS)                                   \
    X(I, DIA_SCORE_DISTRACT)                                      \
    X(I, DIA_SCORE_CARRIER_DEFEND)                                \
    X(D, DIA_CARRIER_THREAT_RADIUS)                               \
    X(I, DIA_SCORE_DEFEND)                                        \
    X(D, DIA_THREAT_RADIUS)                                       \
    X(I, DIA_SCORE_ASSAULT)                                       \
    X(I, DIA_SCORE_INTERCEPT)                                     \
    X(I, DEM_DEFAULT_BUILD_TIME)                                  \
    X(I, DEM_REPAIR_WARNING_PERCENT)                              \
    X(D, DEM_TIME_TO_WAIT_FOR_AIRSTRIKE)                          \
    X(I, DEM_BUILD_SPACE_PERCENT)                                 \
    X(I, DEM_SCORE_DESTROY_SCORE)                                 \
    X(I, DEM_SCORE_DESTROY_INTERVAL)                              \
    X(I, DEM_SCORE_REPAIR_SCORE)                                  \
    X(I, DEM_SCORE_REPAIR_INTERVAL)                               \
    X(B, DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE)                     \
    X(I, DEM_SCORE_DEFEND)                                        \
    X(I, DEM_SCORE_ASSAULT)                                       \
    X(I, CTF_TEAM_SCORE_FOR_CAPTURED_INTEL)                       \
    X(I, CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL)                 \
    X(I, CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL)                \
    X(I, CTF_INTEL_RETURN_TIME)                                   \
    X(I, CLASSIC_CTF_BASE_CAPTURE_DISTANCE)                       \
    X(I, CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE)                  \
    X(I, CTF_SCORE_CARRY_SCORE)                                   \
    X(D, CTF_SCORE_CARRY_INTERVAL)                                \
    X(I, CTF_SCORE_ESCORT_SCORE)                                  \
    X(D, CTF_SCORE_ESCORT_INTERVAL)                               \
    X(D, CTF_ESCORT_RADIUS)                                       \
    X(D, CTF_ESCORT_HYSTERESIS)                                   \
    X(I, CTF_SCORE_DISTRACT)                                      \
    X(I, CTF_SCORE_CARRIER_DEFEND)                                \
    X(D, CTF_CARRIER_THREAT_RADIUS)                               \
    X(I, CTF_SCORE_DEFEND)                                        \
    X(D, CTF_THREAT_RADIUS)                                       \
    X(I, CTF_SCORE_ASSAULT)                                       \
    X(I, CTF_SCORE_ASSAULT_ENEMY)                                 \
    X(I, CTF_SCORE_INTERCEPT)                                     \
    X(I, CTF_SCORE_CLAIM)

// Enumerators carry no explicit values, so they count up from 0 in list order: `MAP_X` is 0,
// `MAP_Y` 1, `MAP_Z` 2, `Z_ABOVE_WATERPLANE` 3. `RetailConstants` relies on this gapless run when
// it uses an id as a vector index. Inserting or moving a row renumbers the ids after it, so an id
// has meaning within one build of the program and should not be saved or sent. The 16-bit base
// type leaves room for 65536 rows. The enum is scoped because the key objects further down use the
// same names at namespace level.
enum class KeyId : std::uint16_t {
// The kind is dropped here because an id needs no type; it comes back when the key objects are
// generated. The comma after the last enumerator is legal in C++, so the last row needs no special
// form. Two rows with the same name stop compilation at this enum, which keeps names in the list
// unique.
#define KELVARN_RETAIL_KEY_ID(kind, name) name,
    // The list macro takes the name of another macro and applies it to its rows, so this line
    // becomes `MAP_X, MAP_Y, MAP_Z, ...`. The helper is undefined straight afterwards, while the
    // list itself stays defined, so a source file that includes this header can expand the rows
    // again with a macro of its own.
    KELVARN_RETAIL_KEYS(KELVARN_RETAIL_KEY_ID)
#undef KELVARN_RETAIL_KEY_ID
};

// Both parameters go unused: a row adds one to the sum whatever its kind or name. The comments
// inside the list vanish before macros are expanded, so the group titles between the rows do not
// count.
#define KELVARN_RETAIL_KEY_COUNT_ONE(kind, name) +1
// The rows expand to a chain of additions after the leading 0, so a list of three rows would give
// `0 +1 +1 +1`, which is 3. The 0 also keeps the expression valid for an empty list. As ids start
// at 0, the highest valid id is `KEY_COUNT - 1`, and the number follows the list by itself when a
// row is added or removed. It is a compile-time constant, so it can size an array or stand in a
// `static_assert`.
inline constexpr std::size_t KEY_COUNT = 0 KELVARN_RETAIL_KEYS(KELVARN_RETAIL_KEY_COUNT_ONE);
#undef KELVARN_RETAIL_KEY_COUNT_ONE

// `T` is not stored; it is there to choose the `get` overload and with it the type a call returns.
// The struct has no constructor, so a key is made by brace initialisation in member order, id
// first and name second. The call operator is only declared here because its body needs
// `RetailConstants`, which itself needs `Key`. Its `decltype(auto)` return type is deduced from
// that body, so a key cannot be called in this header above the definition.
template <class T>
struct Key {
    // Position of the key in the list, and the part of the key that a lookup uses. A key made by
    // hand with an id that does not belong to its `T` would still compile, and would read the
    // entry of that id through the wrong conversion, so keys should come from the list.
    KeyId id;
    // The key's own spelling, for example "MAP_X" for `MAP_X`. A view does not own its characters;
    // the generated keys point at string literals, which live as long as the program. A key built
    // by hand needs text that outlives it in the same way. The `get` overloads defined in this
    // header do not look at the name.
    std::string_view name;
    // The value in the process's table (built on first use).
    decltype(auto) operator()() const;
};

// One override the override mode applied: the name, the value text converted and the value it
// replaced in plain text form.
struct ConstantOverride {
    // An owned copy, so the record does not depend on the lifetime of whatever text the name was
    // taken from.
    std::string name;
    // Kept as text and not as a `RetailValue`, so an override of a number and one of a list have
    // the same shape, and a log line can print the record without knowing the constant's kind.
    std::string value_text;
    // Being text, it does not refer back into the table, so it still shows the earlier value after
    // the entry has been given the new one.
    std::string default_text;
};

// What a build takes from its surroundings is passed in through this struct. Because
// `RetailConstants::build` is public and returns its result by value, a second table can be made
// with chosen arguments, directory and output stream, without touching the table that the keys
// read. With the defaults there are no arguments, so the override step does not run.
struct RetailConstantsOptions {
    // Both command-line words have to be present for the override step to run; one of them alone
    // leaves `override_mode()` false, and so does an empty list. The strings are owned copies, so
    // the options do not depend on the lifetime of the original `argv`.
    std::vector<std::string> arguments;       // the process's command-line arguments
    // Left at its default this is an empty path, not the current directory, so a caller of `build`
    // that wants a certain folder has to set it. For the process's table the directory is taken at
    // build time, not when the arguments are recorded: a change of working directory between
    // `prepare_retail_constants` and the first read moves the place where the file is looked for.
    std::filesystem::path working_directory;  // where "constants.txt" is looked for
    // A borrowed pointer: the caller keeps ownership and must keep the stream alive until `build`
    // returns. `RetailConstants` has no member for it. The header includes just `<iosfwd>`, which
    // is enough to declare the pointer, so code that creates or writes to the stream has to
    // include the full stream header itself.
    std::ostream* out = nullptr;              // the build's printed lines; null: stdout
};

// Joins the table of named values with an index from `KeyId` to table position, so that a typed
// key finds its value by position and not by text. Take instances from `build`: a
// default-constructed object has an empty index, and `get` on it would read past the end of
// `slots_`. The declared members other than `build` are const, so values stay as the build left
// them and references into the table stay good while the object lives.
class RetailConstants {
  public:
    // Builds the table in its definition order, running the override step when both
    // command-line words are among the arguments.
    static RetailConstants build(const RetailConstantsOptions& options);

    // Gives access by text and to listings, for names that have no typed key. The reference points
    // into this object. It can be kept when it comes from `retail_constants()`, but
    // `build(options).table()` bound to a reference would dangle, because the temporary object is
    // gone at the end of that statement.
    const RetailTable& table() const { return table_; }
    // The overrides applied, in file order (also those a later definition replaced).
    const std::vector<ConstantOverride>& applied_overrides() const { return overrides_; }
    // True when the override step ran (both words present), whether or not a file was found.
    bool override_mode() const { return override_mode_; }

    // Serves the keys of kind I, such as `MAP_X`. Overloads are chosen by the key's type and not
    // by what the caller assigns to: `double x = MAP_X();` still comes here and converts the int
    // afterwards. Unlike its neighbours it is only declared in this header, so a change to how the
    // other overloads read a value has to be carried to its definition separately.
    int get(const Key<int>& key) const;
    // Serves the keys of kind D. Families that mix whole and floating-point numbers are listed as
    // D, so this path has to cope with an entry written as a whole number. Nothing in this header
    // compares a row's kind with the value stored in the table: a wrong letter in the list
    // compiles and shows up when the key is read.
    double get(const Key<double>& key) const { return value(key.id).as_double(); }
    // Serves the keys of kind B, such as `DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE`. `Key<bool>` and
    // `Key<int>` are unrelated types with no conversion between them, so without this overload a B
    // key would fail to compile and not fall back to the int one.
    bool get(const Key<bool>& key) const { return value(key.id).as_bool(); }
    // Returns a reference to the text inside the table, so a read copies no characters. It remains
    // valid as long as this object does; a caller that needs the text for longer has to copy it.
    const std::string& get(const Key<std::string>& key) const { return value(key.id).as_text(); }
    // Serves the keys of kind U, such as `UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE`. A 64-bit
    // handle needs its own path because the other number kinds could lose part of it: int is 32
    // bits wide on the common platforms, and a double holds every whole number exactly only up to
    // 2 to the power of 53.
    std::uint64_t get(const Key<std::uint64_t>& key) const { return value(key.id).as_uint64(); }
    // Serves the keys of kind V and hands out the stored value itself, with no conversion. Callers
    // should bind the result with `const auto&`: plain `auto` would make a `RetailValue` object of
    // its own out of a whole map such as `CLASS_BLOCKS()`.
    const RetailValue& get(const Key<RetailValue>& key) const { return value(key.id); }

  private:
    // The lookup step shared by the inline `get` overloads. It relies on the build having given
    // `slots_` a valid table position for the id, since the vector's `operator[]` does not check
    // the range. It returns a reference into the table, so `entries()` must go on returning a
    // reference to stored data; if it returned a copy, the result would dangle as soon as this
    // function ended.
    const RetailValue& value(KeyId id) const {
        // Two index steps and no search. `Z_ABOVE_WATERPLANE` has id 3, so if `slots_[3]` held 40,
        // the result would be the value half of table entry 40. The cast is needed because a
        // scoped enum does not convert to an integer by itself.
        return table_.entries()[slots_[static_cast<std::size_t>(id)]].second;
    }

    // The positions in `slots_` refer to the order of entries in this table. Once the index is
    // filled, giving an entry a new value in place would do no harm, but inserting, removing or
    // reordering entries would make keys read their neighbours' values.
    RetailTable table_;
    // Needed because the key list is grouped by topic while the table follows its definition
    // order, and the table can also hold names without a typed key. It must have `KEY_COUNT`
    // elements, one for each `KeyId`. Indices are stored and not pointers, so they still fit the
    // table after the object is copied, or moved out of `build`.
    std::vector<std::size_t> slots_;  // KeyId to index into table_.entries()
    // A record of what the override step did, not a view of the current values. If an override set
    // a constant to 5 and a later definition then set it to 7, the entry here still says 5 while
    // the key returns 7. To learn the value in force, read the key or the table.
    std::vector<ConstantOverride> overrides_;
    // Kept apart from `overrides_` because an empty list cannot tell the two cases apart: the step
    // may have run and applied nothing, for instance when no file was found, or it may not have
    // run at all. False is the right start for a build without both command-line words.
    bool override_mode_ = false;
};

// Records the process's command-line arguments for the override mode; the working directory is
// taken when the table is built. Returns false (and changes nothing) once the table is built.
bool prepare_retail_constants(std::vector<std::string> arguments);

// The process's table, built on first call from the prepared arguments (none when
// prepare_retail_constants was not called). Thread-safe.
const RetailConstants& retail_constants();

// Stands below the class and the declaration of `retail_constants()` because the body uses both.
// It has to stay in the header: the return type is deduced from the body, so code that calls a key
// must be able to see it. A key type without a matching `get` overload, such as `Key<float>`,
// fails to compile when it is first called.
template <class T>
decltype(auto) Key<T>::operator()() const {
    // Passing `*this` lets `T` select the overload, and `decltype(auto)` keeps that overload's
    // exact return type: an int comes back by value, while text and `RetailValue` stay references
    // into the table. With plain `auto` they would be returned as separate objects. The first key
    // called in the process builds the table here, and from then on `prepare_retail_constants`
    // returns false. A key read during static initialisation, before `main`, would therefore build
    // the table without the command-line arguments.
    return retail_constants().get(*this);
}

// These macros translate the kind letter of a list row into the `T` of its key. A letter without a
// macro here leaves an unknown type name, and the row fails to compile. A new kind takes two
// additions: a macro in this group and a `get` overload for the same type in `RetailConstants`.
#define KELVARN_RETAIL_KIND_I int
#define KELVARN_RETAIL_KIND_D double
// Gives the call a real bool, read through `as_bool`, so a flag can stand directly in a condition
// and does not pass as one of the int keys.
#define KELVARN_RETAIL_KIND_B bool
// This names the key's `T`, not what a call returns: the matching `get` returns `const
// std::string&`. Writing `auto text = KEY();` therefore copies the string, while `const auto& text
// = KEY();` does not.
#define KELVARN_RETAIL_KIND_S std::string
// A fixed-width type, so the value has the same 64 bits on Windows, where `unsigned long` has 32,
// as on 64-bit Linux, where it has 64.
#define KELVARN_RETAIL_KIND_U std::uint64_t
// The compile-time type says nothing about what is inside: a list, a tuple and a map keyed by
// class id all come back as the same type. A reader has to know the shape of the constant it asks
// for, and a mismatch cannot be found by the compiler.
#define KELVARN_RETAIL_KIND_V RetailValue
// The row `X(I, MAP_X)` becomes `inline constexpr Key<int> MAP_X{KeyId::MAP_X, "MAP_X"};`. The
// kind letter is pasted and not expanded first, so a macro called `I`, such as the one in C's
// `<complex.h>`, does not disturb it. `inline` gives one shared object across the source files
// that include the header, and `constexpr` makes the key ready before any code runs, although the
// table behind it is not. `KeyId::` is required, since the bare name would mean the object being
// declared.
#define KELVARN_RETAIL_KEY(kind, name) \
    inline constexpr Key<KELVARN_RETAIL_KIND_##kind> name{KeyId::name, #name};
// Adding a typed constant means adding one row to the list: its id, the count and this key object
// follow from it. The table must also hold an entry for the name, or the id would have no position
// to point at. The generated names sit directly in `kelvarn::retail`, together with the constants
// of `retail_enums.h` such as `RIFLE_TOOL`, so a row must not repeat a name already declared
// there.
KELVARN_RETAIL_KEYS(KELVARN_RETAIL_KEY)
#undef KELVARN_RETAIL_KEY

}  // namespace kelvarn::retail

#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace kelvarn::classes {

inline constexpr int CLASS_COUNT = 18;

// Every retail class id in ascending order.
inline constexpr std::array<int, CLASS_COUNT> CLASS_IDS{0, 1,  2,  3,  4,  5,  6,  7,  8,
                                                        9, 10, 11, 12, 13, 14, 15, 16, 17};

// The team classes of the program's own modes: Soldier, Scout, Engineer, Miner, Rocketeer,
// Specialist, Medic.
inline constexpr std::array<int, 7> KELVARN_TEAM_CLASSES{0, 1, 12, 3, 2, 16, 17};

// Movement-model factors and fall-damage thresholds of one class.
struct ClassMovement {
    int class_id = 0;
    double accel_multiplier = 1.0;
    double sprint_multiplier = 1.0;
    double crouch_sneak_multiplier = 1.0;
    double jump_multiplier = 1.0;
    double water_friction = 0.0;
    bool can_sprint_uphill = true;
    double fall_on_water_damage_multiplier = 1.0;
    int falling_damage_min_distance = 0;  // blocks fallen
    int falling_damage_max_distance = 0;  // blocks fallen
    int falling_damage_max_damage = 0;    // health points
};

// Multipliers of the damage a class takes and of a head hit on it.
struct ClassDamage {
    int class_id = 0;
    double damage_multiplier = 1.0;
    double headshot_multiplier = 1.0;
};

// Selectable tools per slot; each slot's first id is its default.
struct ClassLoadout {
    int class_id = 0;
    std::vector<int> primary;
    std::vector<int> secondary;
    std::vector<int> equipment;
    std::vector<int> melee;
    int jetpack = 65;  // 65 none, 66 jump, 67 glide, 68 Engineer, 69 Map Creator builder
};

/// Movement rows indexed by class id (0 to 17).
const std::vector<ClassMovement>& MOVEMENT();
/// Damage rows indexed by class id.
const std::vector<ClassDamage>& DAMAGE();
/// Loadout rows indexed by class id.
const std::vector<ClassLoadout>& LOADOUTS();

/// The movement row of a class, Soldier's for an id without a row.
const ClassMovement& get_movement(int class_id);

/// A value as the client decodes it from InitialInfo's 1/64 fixed point (ties to even).
double wire_round(double value);

/// The speed scale InitialInfo sends for a class: wire_round(sprint × rule multiplier).
double speed_scale(int class_id, double rule_multiplier = 1.0);

/// Sprint multipliers of classes 0 to 17 in id order; its length is the count InitialInfo sends.
std::vector<double> initial_info_movement_multipliers();

/// The damage row of a class, Soldier's for an id without a row.
const ClassDamage& get_damage(int class_id);

/// The loadout row of a class, Soldier's for an id without a row.
const ClassLoadout& get_loadout(int class_id);

/// Each slot's default ("primary", "secondary", "equipment", "melee"; -1 when empty) and
/// "jetpack".
std::map<std::string, int> default_loadout(int class_id);

/// The loadout the stock client builds for a class from the retail class item table.
std::vector<int> default_client_loadout(int class_id, const std::vector<int>& disabled_tools = {});

}  // namespace kelvarn::classes

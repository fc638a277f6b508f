/*
 * Copies per-class numbers and item lists out of the retail tables into rows, then answers lookups
 * of movement, damage and loadout by class id. Each of the three row tables is built on first use
 * and kept for the life of the program, so returned references stay valid. Rows stand in CLASS_IDS
 * order, which makes a class id double as its row's index; the getters depend on that.
 * default_client_loadout reads the retail item table directly instead, because it also needs the
 * common items, which the rows do not hold.
 */
#include "server/data/class_tables.h"

#include <algorithm>
#include <cmath>

#include "server/data/retail_read.h"
#include "shared/retail_constants.h"

namespace kelvarn::classes {
namespace {

// A missing or non-numeric entry reads as 0.0, and that replaces the row's member default even
// where the default is 1.0.
double real_of(const retail::RetailValue& map, int class_id) {
    const auto* value = data_read::entry(map, class_id);
    return (value && value->is_number()) ? value->as_double() : 0.0;
}

// The cast drops the fraction, so 2.9 becomes 2.
int whole_of(const retail::RetailValue& map, int class_id) {
    const auto* value = data_read::entry(map, class_id);
    return (value && value->is_number()) ? static_cast<int>(value->as_double()) : 0;
}

// Only a value stored as Bool counts: a number such as 1 reads as false, and so does a missing
// entry.
bool flag_of(const retail::RetailValue& map, int class_id) {
    const auto* value = data_read::entry(map, class_id);
    return value && value->kind() == retail::RetailValue::Kind::Bool && value->as_bool();
}

// One slot of the retail class item table; empty when the class or slot is absent.
std::vector<int> class_items(int class_id, int slot) {
    const auto* items = data_read::entry(retail::CLASS_ITEMS(), class_id);
    if (!items) return {};
    const auto* list = data_read::entry(*items, slot);
    return list ? data_read::int_list(*list) : std::vector<int>{};
}

int jetpack_of(int class_id) {
    switch (class_id) {
        case retail::CLASS_ROCKETEER:
            return retail::JETPACK2;
        case retail::CLASS_ENGINEER:
            return retail::JETPACK_ENGINEER;
        case retail::CLASS_UGCBUILDER:
            return retail::JETPACK_UGCBUILDER;
        default:
            return retail::NO_JETPACK;
    }
}

// CLASS_IDS runs upward from 0 without gaps, so rows[id] is the row of class id. A gap or another
// order there would make row_or_soldier return the wrong class.
std::vector<ClassMovement> build_movement() {
    std::vector<ClassMovement> rows;
    for (int id : CLASS_IDS) {
        ClassMovement row;
        row.class_id = id;
        row.accel_multiplier = real_of(retail::CLASS_ACCEL_MULTIPLIER(), id);
        row.sprint_multiplier = real_of(retail::CLASS_SPRINT_MULTIPLIER(), id);
        row.crouch_sneak_multiplier = real_of(retail::CLASS_CROUCH_SNEAK_MULTIPLIER(), id);
        row.jump_multiplier = real_of(retail::CLASS_JUMP_MULTIPLIER(), id);
        row.water_friction = real_of(retail::CLASS_WATER_FRICTION(), id);
        row.can_sprint_uphill = flag_of(retail::CLASS_CAN_SPRINT_UPHILL(), id);
        row.fall_on_water_damage_multiplier =
            real_of(retail::CLASS_FALL_ON_WATER_DAMAGE_MULTIPLIER(), id);
        row.falling_damage_min_distance = whole_of(retail::CLASS_FALLING_DAMAGE_MIN_DISTANCE(), id);
        row.falling_damage_max_distance = whole_of(retail::CLASS_FALLING_DAMAGE_MAX_DISTANCE(), id);
        row.falling_damage_max_damage = whole_of(retail::CLASS_FALLING_DAMAGE_MAX_DAMAGE(), id);
        rows.push_back(row);
    }
    return rows;
}

std::vector<ClassDamage> build_damage() {
    std::vector<ClassDamage> rows;
    for (int id : CLASS_IDS) {
        // These values fill ClassDamage by position, so they must follow the order of its members;
        // swapping the two doubles would still compile.
        rows.push_back({id, real_of(retail::CLASS_DAMAGE_MULTIPLIER(), id),
                        real_of(retail::CLASS_HEADSHOT_DAMAGE_MULTIPLIER(), id)});
    }
    return rows;
}

std::vector<ClassLoadout> build_loadouts() {
    std::vector<ClassLoadout> rows;
    for (int id : CLASS_IDS) {
        ClassLoadout row;
        row.class_id = id;
        row.primary = class_items(id, retail::CLASS_PRIMARY_WEAPONS);
        row.secondary = class_items(id, retail::CLASS_SECONDARY_WEAPONS);
        row.equipment = class_items(id, retail::CLASS_EQUIPMENT);
        row.melee = class_items(id, retail::CLASS_MELEE);
        row.jetpack = jetpack_of(id);
        rows.push_back(std::move(row));
    }
    return rows;
}

// An id outside the table, such as -1 or 18, gets the Soldier row, whose class_id then differs
// from the id asked for.
template <typename Row>
const Row& row_or_soldier(const std::vector<Row>& rows, int class_id) {
    if (class_id < 0 || static_cast<std::size_t>(class_id) >= rows.size()) {
        return rows[retail::CLASS_SOLDIER];
    }
    return rows[static_cast<std::size_t>(class_id)];
}

bool contains(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

const std::vector<ClassMovement>& MOVEMENT() {
    static const std::vector<ClassMovement> rows = build_movement();
    return rows;
}

const std::vector<ClassDamage>& DAMAGE() {
    static const std::vector<ClassDamage> rows = build_damage();
    return rows;
}

const std::vector<ClassLoadout>& LOADOUTS() {
    static const std::vector<ClassLoadout> rows = build_loadouts();
    return rows;
}

const ClassMovement& get_movement(int class_id) {
    return row_or_soldier(MOVEMENT(), class_id);
}

// Counts in 64ths: 1.3 becomes 83.2, rounds to 83 and returns as 1.296875. nearbyint follows the
// current floating-point rounding mode, so ties go to even only while that mode is the default.
double wire_round(double value) {
    return std::nearbyint(value * 64.0) / 64.0;
}

double speed_scale(int class_id, double rule_multiplier) {
    return wire_round(get_movement(class_id).sprint_multiplier * rule_multiplier);
}

// These are the unrounded sprint values; unlike speed_scale, no wire_round is applied here.
std::vector<double> initial_info_movement_multipliers() {
    std::vector<double> out(CLASS_COUNT, 1.0);
    for (const auto& row : MOVEMENT())
        out[static_cast<std::size_t>(row.class_id)] = row.sprint_multiplier;
    return out;
}

const ClassDamage& get_damage(int class_id) {
    return row_or_soldier(DAMAGE(), class_id);
}

const ClassLoadout& get_loadout(int class_id) {
    return row_or_soldier(LOADOUTS(), class_id);
}

// The map sorts by key, so iterating it gives equipment, jetpack, melee, primary, secondary rather
// than slot order.
std::map<std::string, int> default_loadout(int class_id) {
    const auto& row = get_loadout(class_id);
    auto first = [](const std::vector<int>& slot) { return slot.empty() ? -1 : slot.front(); };
    return {{"primary", first(row.primary)},
            {"secondary", first(row.secondary)},
            {"equipment", first(row.equipment)},
            {"melee", first(row.melee)},
            {"jetpack", row.jetpack}};
}

// An id absent from the item table does not fall back to Soldier here: it gets only the two tools
// appended at the end, less any that are disabled.
std::vector<int> default_client_loadout(int class_id, const std::vector<int>& disabled_tools) {
    std::vector<int> out;
    const bool known = data_read::entry(retail::CLASS_ITEMS(), class_id) != nullptr;
    if (known) {
        for (int slot : {retail::CLASS_MELEE, retail::CLASS_PRIMARY_WEAPONS,
                         retail::CLASS_SECONDARY_WEAPONS, retail::CLASS_EQUIPMENT}) {
            // Takes the slot's first item that is not disabled. With items {a, b} and a disabled,
            // b is chosen; if both are disabled the slot adds nothing.
            for (int item : class_items(class_id, slot)) {
                if (!contains(disabled_tools, item)) {
                    out.push_back(item);
                    break;
                }
            }
        }
        for (int item : class_items(class_id, retail::CLASS_COMMON)) {
            // The flare block is skipped because the last loop appends it; taking it here too
            // would list it twice.
            if (contains(disabled_tools, item) || item == retail::FLAREBLOCK_TOOL) continue;
            if (item == retail::BLOCK_TOOL) {
                // The block tool goes ahead of everything gathered so far, so melee, primary
                // becomes block, melee, primary.
                out.insert(out.begin(), item);
            } else {
                out.push_back(item);
            }
        }
    }
    for (int item : {retail::FLAREBLOCK_TOOL, retail::PREFAB_TOOL}) {
        if (!contains(disabled_tools, item)) out.push_back(item);
    }
    return out;
}

}  // namespace kelvarn::classes

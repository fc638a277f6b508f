/*
 * Describes how melee tools dig and picks the tool a bot should dig with. The primary table is
 * built once, from catalog damage and intervals plus a damage type and pattern set here. Swing
 * lookups read that table directly, while navigation lookups copy a row, adjust it where a bot
 * uses the secondary action, and rank the copies by score.
 */
#include "server/data/dig_profiles.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "server/data/terrain_damage.h"
#include "server/data/weapons.h"
#include "shared/retail_constants.h"

namespace kelvarn::dig {
namespace {

// Absorbs floating-point error before rounding up, so a quotient of 3.0000000001 costs 3 swings,
// not 4.
constexpr double SWING_TOLERANCE = 1e-9;
// Lower bound of the divisor in score_of, which would otherwise be zero for a zero fire interval.
constexpr double MIN_WORK = 0.05;

DigProfile from_catalog(int tool_id, int damage_type, std::string_view pattern) {
    const auto& weapon = weapons::get_weapon_profile(tool_id);
    return {tool_id, damage_type, weapon.block_damage, pattern, weapon.fire_interval, false};
}

std::vector<DigProfile> build_profiles() {
    using namespace retail;
    return {
        from_catalog(SPADE_TOOL, SPADE_DAMAGE, DIG_COLUMN),
        // The client reports the classic spade's dig with the spade's damage type.
        from_catalog(CLASSIC_SPADE_TOOL, SPADE_DAMAGE, DIG_COLUMN),
        from_catalog(SUPERSPADE_TOOL, SUPERSPADE_DAMAGE, DIG_CUBE),
        from_catalog(ZOMBIEHAND_TOOL, ZOMBIE_DAMAGE, DIG_CUBE),
        from_catalog(PICKAXE_TOOL, PICKAXE_DAMAGE, DIG_SINGLE),
        from_catalog(KNIFE_TOOL, KNIFE_DAMAGE, DIG_SINGLE),
        from_catalog(CROWBAR_TOOL, CROWBAR_DAMAGE, DIG_SINGLE),
        from_catalog(MACHETE_TOOL, MACHETE_DAMAGE, DIG_MACHETE),
        from_catalog(RIOTSTICK_TOOL, RIOTSTICK_DAMAGE, DIG_SINGLE),
        from_catalog(RIOTSHIELD_TOOL, RIOTSHIELD_DAMAGE, DIG_COLUMN),
        from_catalog(UGC_PICKAXE_TOOL, UGC_PICKAXE_DAMAGE, DIG_SINGLE),
        from_catalog(UGC_SUPERSPADE_TOOL, UGC_SUPERSPADE_DAMAGE, DIG_SINGLE),
    };
}

// Compared element by element; higher is better.
using Score = std::tuple<double, int, double, int>;

// The first element is vertical cells cleared per second. At 0.5 s and 5 swings a single pattern
// scores 1 / 2.5 = 0.4 and any other pattern 0.8. Ties go to a cube, then to higher block damage,
// then to the lower tool id, which is why the id is negated.
Score score_of(const DigProfile& profile) {
    const double vertical_yield = profile.pattern == DIG_SINGLE ? 1.0 : 2.0;
    const double work = std::max(MIN_WORK, profile.fire_interval * profile.swings_per_block());
    return {vertical_yield / work, profile.pattern == DIG_CUBE ? 1 : 0, profile.block_damage,
            -profile.tool_id};
}

}  // namespace

double DigProfile::random_extra() const {
    const auto kind = terrain_damage::footprint_kind(damage_type);
    if (!kind || kind->kind != terrain_damage::CUBE || pattern != DIG_CUBE) return 0.0;
    return std::max(0.0, kind->parameter);
}

// The mean estimate adds half the random bonus to each swing. For health 5, damage 2 and bonus 1
// it gives 5 / 2.5 = 2 swings, while the worst case gives 5 / 2, rounded up to 3. A result of 0
// means the tool cannot dig.
int DigProfile::swings_for_health(double health, bool worst_case) const {
    if (!(block_damage > 0.0)) return 0;
    const double per_swing = block_damage + (worst_case ? 0.0 : random_extra() / 2.0);
    const double swings = std::ceil(health / per_swing - SWING_TOLERANCE);
    // Zero or negative health still costs one swing; the negated test catches NaN as well.
    if (!(swings >= 1.0)) return 1;
    // Capped before the cast, since converting a double too large for int is undefined.
    return swings > 1e9 ? 1000000000 : static_cast<int>(swings);
}

int DigProfile::swings_per_block() const {
    return swings_for_health(MAP_BLOCK_HEALTH());
}

double MAP_BLOCK_HEALTH() {
    return retail::DEFAULT_BLOCK_HEALTH();
}

double BUILT_BLOCK_HEALTH() {
    return retail::DEFAULT_PREFAB_HEALTH();
}

const std::vector<DigProfile>& PRIMARY_DIG_PROFILES() {
    static const std::vector<DigProfile> rows = build_profiles();
    return rows;
}

// The pointer refers into the static table, so it stays valid and must not be freed.
const DigProfile* find_primary_dig_profile(int tool_id) {
    for (const auto& row : PRIMARY_DIG_PROFILES()) {
        if (row.tool_id == tool_id) return &row;
    }
    return nullptr;
}

std::optional<MeleeDig> melee_dig_profile(int tool_id) {
    const auto* row = find_primary_dig_profile(tool_id);
    if (!row) return std::nullopt;
    return MeleeDig{row->damage_type, row->block_damage, row->pattern};
}

// Dereferences without a check, so build_profiles must keep its spade row.
MeleeDig DEFAULT_MELEE_PROFILE() {
    return *melee_dig_profile(retail::SPADE_TOOL);
}

// With z growing downward, z + 1 is the cell below: a column takes one cell above and one below
// the aimed cell, the machete only the one below. An unknown pattern digs the aimed cell alone.
// Cells are not clipped to the map.
std::vector<Cell> melee_dig_positions(const Cell& cell, std::string_view pattern) {
    const auto [x, y, z] = cell;
    if (pattern == DIG_CUBE) {
        std::vector<Cell> out;
        out.reserve(27);
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) out.push_back({x + dx, y + dy, z + dz});
            }
        }
        return out;
    }
    if (pattern == DIG_COLUMN) return {{x, y, z - 1}, {x, y, z}, {x, y, z + 1}};
    if (pattern == DIG_MACHETE) return {{x, y, z}, {x, y, z + 1}};
    return {cell};
}

std::optional<DigProfile> navigation_dig_profile(int tool_id) {
    const auto* row = find_primary_dig_profile(tool_id);
    if (!row || !(row->block_damage > 0.0)) return std::nullopt;
    if (tool_id == retail::UGC_SUPERSPADE_TOOL) {
        // Bots dig with the Map Creator super spade's cube-shaped secondary action.
        DigProfile secondary = *row;
        secondary.damage_type = retail::UGC_SUPERSPADE_SECONDARY_DAMAGE;
        secondary.block_damage = retail::UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT();
        secondary.pattern = DIG_CUBE;
        secondary.secondary = true;
        return secondary;
    }
    return *row;
}

// An empty list, or one where no tool can dig, gives nothing. The strict comparison keeps the
// earlier of two equal scores, so repeated ids change nothing.
std::optional<DigProfile> best_navigation_dig_profile(std::span<const int> tool_ids) {
    std::optional<DigProfile> best;
    Score best_score{};
    for (int tool_id : tool_ids) {
        auto profile = navigation_dig_profile(tool_id);
        if (!profile) continue;
        const Score score = score_of(*profile);
        if (!best || score > best_score) {
            best = profile;
            best_score = score;
        }
    }
    return best;
}

}  // namespace kelvarn::dig

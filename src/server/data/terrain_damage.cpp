#include "server/data/terrain_damage.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "server/data/mt19937.h"
#include "shared/retail_constants.h"

namespace kelvarn::terrain_damage {
namespace {

using Offset = std::array<int, 3>;

// Radius offsets in the client's order (dz outermost, then dx, then dy), with d².
struct RadiusOffset {
    Offset offset;
    int distance_squared;
};

std::vector<RadiusOffset> build_radius_offsets(int radius) {
    std::vector<RadiusOffset> out;
    const int limit = radius * radius;
    for (int dz = -radius; dz <= radius; ++dz) {
        for (int dx = -radius; dx <= radius; ++dx) {
            for (int dy = -radius; dy <= radius; ++dy) {
                const int d2 = dx * dx + dy * dy + dz * dz;
                if (d2 < limit) out.push_back({{dx, dy, dz}, d2});
            }
        }
    }
    return out;
}

std::vector<FootprintKind> build_footprints() {
    const FootprintKind single{SINGLE, 0.0};
    const FootprintKind column{COLUMN, 0.0};
    const FootprintKind none{NONE, 0.0};
    auto cube = [](double extra) { return FootprintKind{CUBE, extra}; };
    auto radius = [](int r) { return FootprintKind{RADIUS, static_cast<double>(r)}; };
    return {
        single,          // 0 pickaxe
        single,          // 1 knife
        column,          // 2 spade
        cube(5.0),       // 3 super spade
        single,          // 4 classic spade
        column,          // 5 classic spade secondary
        single,          // 6 weapon
        radius(4),       // 7 grenade
        radius(4),       // 8 rocket
        radius(6),       // 9 rocket 2
        radius(3),       // 10 drill
        radius(3),       // 11 drill destroyed
        radius(3),       // 12 rocket turret
        radius(3),       // 13 corpse
        radius(3),       // 14 grave
        radius(3),       // 15 landmine
        radius(8),       // 16 dynamite
        cube(8.0),       // 17 zombie
        radius(6),       // 18 airstrike
        radius(7),       // 19 bomb
        none,            // 20 snowball
        radius(3),       // 21 rocket turret rocket
        radius(2),       // 22 classic grenade
        radius(2),       // 23 anti-personnel grenade
        radius(4),       // 24 Molotov
        single,          // 25 block fire
        single,          // 26 crowbar
        none,            // 27 MG
        single,          // 28 Map Creator pickaxe
        single,          // 29 Map Creator super spade
        radius(4),       // 30 Map Creator rocket 2
        cube(0.0),       // 31 Map Creator super spade secondary
        none,            // 32 Map Creator snowball
        radius(3),       // 33 Map Creator drill
        single,          // 34 riot stick
        {MACHETE, 0.0},  // 35 machete
        column,          // 36 riot shield
        radius(4),       // 37 grenade launcher
        radius(3),       // 38 some damage
        radius(5),       // 39 sticky grenade
        radius(3),       // 40 mine launcher
        radius(8),       // 41 C4
        single,          // 42 block sucker
        single,          // 43 unknown
    };
}

// Offsets of every radius the table uses (2 to 8), built once: an explosion's footprint is
// computed on the game loop for every blast and drill contact.
const std::vector<RadiusOffset>& radius_offsets(int radius) {
    static const auto cache = [] {
        std::map<int, std::vector<RadiusOffset>> out;
        for (const auto& entry : FOOTPRINTS()) {
            const int r = static_cast<int>(entry.parameter);
            if (entry.kind == RADIUS && !out.contains(r)) out.emplace(r, build_radius_offsets(r));
        }
        return out;
    }();
    return cache.at(radius);
}

}  // namespace

const std::vector<FootprintKind>& FOOTPRINTS() {
    static const std::vector<FootprintKind> table = build_footprints();
    return table;
}

int MAX_DAMAGEABLE_Z() {
    return retail::Z_ABOVE_WATERPLANE();
}

double ceil4(double value) {
    return std::ceil(value * 4.0) / 4.0;
}

double wire_damage(double amount) {
    double quarters = std::floor(amount * 4.0 + 0.5);
    if (!(quarters > 0.0)) quarters = 0.0;  // also NaN
    if (quarters > 255.0) quarters = 255.0;
    return quarters / 4.0;
}

Cell center_cell(const std::array<double, 3>& position) {
    Cell cell{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Clamped so a wild coordinate cannot overflow; such cells lie far outside the map.
        const double v = std::floor(position[axis] + 0.5);
        cell[axis] = std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -1.0e9, 1.0e9));
    }
    return cell;
}

std::optional<FootprintKind> footprint_kind(int damage_type) {
    const auto& table = FOOTPRINTS();
    if (damage_type < 0 || static_cast<std::size_t>(damage_type) >= table.size()) {
        return std::nullopt;
    }
    return table[static_cast<std::size_t>(damage_type)];
}

bool is_native(int damage_type) {
    const auto kind = footprint_kind(damage_type);
    return kind && kind->kind != NONE;
}

Footprint footprint(int damage_type, const std::array<double, 3>& position, double amount,
                    std::int64_t seed) {
    const auto entry = footprint_kind(damage_type);
    if (!entry || entry->kind == NONE) return {};
    const auto [x, y, z] = center_cell(position);
    if (entry->kind == SINGLE) return {{{x, y, z}, amount}};
    if (entry->kind == COLUMN) {
        return {{{x, y, z - 1}, amount}, {{x, y, z}, amount}, {{x, y, z + 1}, amount}};
    }
    if (entry->kind == MACHETE) return {{{x, y, z}, amount}, {{x, y, z + 1}, amount}};

    // The client seeds from the low byte of the packet's seed only.
    auto generator = Mt19937::from_word(static_cast<std::uint32_t>(seed) & 0xffU);
    Footprint out;
    if (entry->kind == CUBE) {
        const double extra = entry->parameter;
        out.reserve(27);
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const double r = generator.next_real();
                    out.push_back({{x + dx, y + dy, z + dz}, ceil4(amount + extra * r)});
                }
            }
        }
        return out;
    }
    const int radius = static_cast<int>(entry->parameter);
    const double r2 = static_cast<double>(radius) * radius;
    const double extra = retail::RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA();
    const auto& offsets = radius_offsets(radius);
    out.reserve(offsets.size());
    // Every cell takes its draw, air or not, so later cells keep the client's numbers.
    for (const auto& [offset, d2] : offsets) {
        const double r = generator.next_real();
        const double damage = ceil4(amount * (1.0 - d2 / r2) + extra * r);
        out.push_back({{x + offset[0], y + offset[1], z + offset[2]}, damage});
    }
    return out;
}

Footprint iter_damageable(const Footprint& cells) {
    Footprint out;
    const int max_x = retail::MAP_X();
    const int max_y = retail::MAP_Y();
    const int max_z = MAX_DAMAGEABLE_Z();
    for (const auto& entry : cells) {
        const auto& [x, y, z] = entry.cell;
        if (x >= 0 && x < max_x && y >= 0 && y < max_y && z >= 0 && z <= max_z &&
            entry.damage > 0.0) {
            out.push_back(entry);
        }
    }
    return out;
}

}  // namespace kelvarn::terrain_damage

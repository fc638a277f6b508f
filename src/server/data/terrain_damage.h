#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::terrain_damage {

// Footprint kinds.
inline constexpr std::string_view SINGLE = "single";
inline constexpr std::string_view COLUMN = "column";
inline constexpr std::string_view MACHETE = "machete";
inline constexpr std::string_view CUBE = "cube";
inline constexpr std::string_view RADIUS = "radius";
inline constexpr std::string_view NONE = "none";

// A damage type's footprint kind and parameter (a cube's random extra, or a radius in blocks).
struct FootprintKind {
    std::string_view kind;
    double parameter = 0.0;
};

using Cell = std::array<int, 3>;  // x, y, z

// One footprint cell and the block damage it takes, in block-health points.
struct CellDamage {
    Cell cell;
    double damage = 0.0;
    friend bool operator==(const CellDamage&, const CellDamage&) = default;
};

using Footprint = std::vector<CellDamage>;

/// The footprint table indexed by retail damage type (0 to 43).
const std::vector<FootprintKind>& FOOTPRINTS();

/// The highest z that takes damage; the waterbed below it never does.
int MAX_DAMAGEABLE_Z();

/// Rounds up to the next multiple of 0.25.
double ceil4(double value);

/// The amount a client decodes from the Damage packet's quarter-unit byte (0 to 63.75).
double wire_damage(double amount);

/// The centre cell of a position: floor(coordinate + 0.5) per axis.
Cell center_cell(const std::array<double, 3>& position);

/// The (kind, parameter) of a damage type, or nothing for a type without an entry.
std::optional<FootprintKind> footprint_kind(int damage_type);

/// True when the server can predict the client's footprint for the type.
bool is_native(int damage_type);

/// The cells one Damage packet touches, in the client's order; `amount` is already
/// wire-decoded. Every cell is listed, inside the map or not.
Footprint footprint(int damage_type, const std::array<double, 3>& position, double amount,
                    std::int64_t seed = 0);

/// The pairs inside the map (z 0 to MAX_DAMAGEABLE_Z) with damage above 0, in order.
Footprint iter_damageable(const Footprint& cells);

}  // namespace kelvarn::terrain_damage

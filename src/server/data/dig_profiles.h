#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelvarn::dig {

// Dig patterns.
inline constexpr std::string_view DIG_SINGLE = "single";
inline constexpr std::string_view DIG_COLUMN = "column";
inline constexpr std::string_view DIG_CUBE = "cube";
inline constexpr std::string_view DIG_MACHETE = "machete_vertical_pair";

using Cell = std::array<int, 3>;

// What one melee swing does to the terrain.
struct DigProfile {
    int tool_id = 0;
    int damage_type = 0;        // retail damage type
    double block_damage = 0.0;  // per cell per swing
    std::string_view pattern = DIG_SINGLE;
    double fire_interval = 0.0;  // seconds between swings
    bool secondary = false;      // the tool's secondary use

    /// Per-cell random bonus of a cube footprint (0 unless type and pattern are both cube).
    double random_extra() const;
    /// Swings to break one cell of that health: the mean estimate, or the worst case.
    int swings_for_health(double health, bool worst_case = false) const;
    /// Swings to break a map block.
    int swings_per_block() const;
};

// The triple the combat authority applies for a swing.
struct MeleeDig {
    int damage_type = 0;
    double block_damage = 0.0;
    std::string_view pattern;
};

/// Health of a block of the loaded map (5.0).
double MAP_BLOCK_HEALTH();
/// Health of a block a player built (9.0).
double BUILT_BLOCK_HEALTH();

/// The primary dig profile of every melee tool, in table order.
const std::vector<DigProfile>& PRIMARY_DIG_PROFILES();
/// The primary dig profile of a tool, or null.
const DigProfile* find_primary_dig_profile(int tool_id);
/// The (damage type, block damage, pattern) of a tool's swing, or nothing.
std::optional<MeleeDig> melee_dig_profile(int tool_id);
/// The triple for a held tool without a row: the spade's.
MeleeDig DEFAULT_MELEE_PROFILE();

/// The cells one swing touches around the aimed cell, in the client's order.
std::vector<Cell> melee_dig_positions(const Cell& cell, std::string_view pattern);

/// The profile a bot should plan with for one owned tool, or nothing when it cannot dig.
std::optional<DigProfile> navigation_dig_profile(int tool_id);

/// The best-scoring navigation profile among the tools, or nothing.
std::optional<DigProfile> best_navigation_dig_profile(std::span<const int> tool_ids);

}  // namespace kelvarn::dig

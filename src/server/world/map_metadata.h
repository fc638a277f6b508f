#pragma once

// The description of a map beside its voxels: environment, ambience, static lights and the
// gameplay layout, merged from the map's sidecar files for one mode. Sidecars are untrusted:
// every value is validated and bounded here before it reaches a client packet or the world.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn::world {

using Rgb = std::array<int, 3>;
using Vec3 = std::array<double, 3>;
using Point3i = std::array<int, 3>;

inline constexpr int TEAM_NEUTRAL = 1;
inline constexpr int TEAM1 = 2;  // Blue
inline constexpr int TEAM2 = 3;  // Green

inline constexpr std::string_view DEFAULT_SKYBOX_NAME = "User_Grassland.txt";
inline constexpr std::size_t MAX_AMBIENT_ROWS = 32;
inline constexpr std::size_t MAX_AMBIENT_POINTS = 255;
inline constexpr std::size_t MAX_GROUND_COLORS = 32;
inline constexpr std::size_t MAX_DISPLAY_NAME = 64;
// Sidecars larger than this are refused unread.
inline constexpr std::uintmax_t MAX_SIDECAR_BYTES = 4 * 1024 * 1024;

// An authored box.
struct MapZone {
    std::string kind;  // "spawn" or "base"
    int team = TEAM_NEUTRAL;
    double x = 0.0, y = 0.0, z = 0.0;
    std::array<double, 6> extents{};  // x0, x1, y0, y1, z0, z1 relative to the anchor
    std::string item;                 // source label

    /// (x + x0, x + x1, y + y0, y + y1), each truncated toward zero.
    std::array<int, 4> xy_bounds() const;
    /// Whether z + z0 <= s <= z + z1.
    bool contains_surface_z(double s) const;
    bool operator==(const MapZone&) const = default;
};

// A map-owned entity placement, in sidecar coordinates.
struct MapEntitySpec {
    int entity_type = 0;  // 3 ammo, 4 health, 5 block crate, 13 flare block
    std::string kind;     // "ammo", "health", "block", "static_flare"
    double x = 0.0, y = 0.0, z = 0.0;
    std::string item;
    std::optional<Rgb> color;  // static flares only
    bool operator==(const MapEntitySpec&) const = default;
};

// One ambient sound bed; no points makes it global.
struct MapAmbientSound {
    std::string name;
    std::vector<Point3i> points;
    double volume = 1.0;
    double attenuation = 0.0;
    bool operator==(const MapAmbientSound&) const = default;
};

using Rect = std::array<int, 4>;  // x0, y0, x1, y1, inclusive

// The merged description of the loaded map for the active mode.
struct MapMetadata {
    std::optional<std::filesystem::path> source;
    bool official_map = false;
    double gravity = 1.0;
    std::map<int, Rect> fallback_spawn_regions{{TEAM1, {64, 128, 192, 384}},
                                               {TEAM2, {320, 128, 448, 384}}};
    std::optional<std::string> skybox_name;
    std::optional<Rgb> fog_color;
    std::optional<Rgb> light_color, back_light_color, ambient_light_color;
    std::optional<Vec3> light_direction, back_light_direction;
    std::optional<double> ambient_light_intensity;
    std::vector<MapAmbientSound> ambient_sounds;
    std::vector<std::array<int, 4>> ground_colors;
    std::map<int, Rgb> static_light_colors;  // marker family 0 or 1
    std::map<int, std::vector<MapZone>> spawn_zones{{TEAM1, {}}, {TEAM2, {}}};
    std::map<int, std::vector<MapZone>> base_zones{{TEAM1, {}}, {TEAM2, {}}};
    std::vector<MapZone> neutral_base_zones;
    std::optional<MapZone> occupation_base_zone;
    std::vector<Vec3> occupation_bomb_points;
    std::vector<MapZone> diamond_base_zones;
    std::vector<int> diamond_base_capacities;
    std::map<int, int> base_min_destruction{{TEAM1, 0}, {TEAM2, 0}};
    std::vector<MapEntitySpec> entities;
    std::map<int, std::vector<Vec3>> spawn_points{{TEAM1, {}}, {TEAM2, {}}};
    std::optional<std::string> display_name;
    std::optional<long long> cap_limit;
    std::optional<double> time_limit;
    std::map<std::string, std::string> layout_sources;
    std::vector<std::string> retail_modes, retail_playlist_modes;
    std::optional<long long> retail_max_players;

    /// The zones of `team` of `kind` ("spawn" or "base"); empty for a team without any.
    const std::vector<MapZone>& zones(std::string_view kind, int team) const;
};

/// Reads and merges the sidecars of the map file at `map_path` for `mode`. Never fails on bad
/// sidecars: each problem is logged and its value falls back.
MapMetadata load_map_metadata(const std::filesystem::path& map_path, std::string_view mode);

/// The trimmed value when it is a plain skybox file name ("Name.txt"); nullopt otherwise.
std::optional<std::string> normalize_skybox_name(const nlohmann::json& value);
std::optional<std::string> normalize_skybox_name(std::string_view value);

/// The valid rows of a ground palette: at most 32 rows of four integers 0..255.
std::vector<std::array<int, 4>> normalize_ground_colors(const nlohmann::json& value);

/// The ambient bed of a map without authored rows.
std::string default_ambient_sound(std::string_view map_name,
                                  const std::optional<std::string>& skybox_name);

/// `value` as a gravity in (0, 8] on the 1/64 grid; `fallback` (then quantised) when invalid.
double canonical_gravity(const nlohmann::json& value, double fallback = 1.0);

/// A 0xRRGGBB integer or an array whose first three entries are channels 0..255.
std::optional<Rgb> normalize_rgb(const nlohmann::json& value);

/// An array whose first three entries are reals of magnitude at most 32767.
std::optional<Vec3> normalize_vector3(const nlohmann::json& value);

/// The trimmed name when it is one of the client's ambient assets.
std::optional<std::string> normalize_ambient_name(const nlohmann::json& value);

/// The fog colour of a stock skybox name, nullopt for any other name.
std::optional<Rgb> stock_fog_color(std::string_view skybox_name);

/// The stock skybox of a case-folded map key; nullopt for a map outside the stock table.
std::optional<std::string> stock_skybox(std::string_view map_key);

}  // namespace kelvarn::world

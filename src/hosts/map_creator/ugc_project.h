#pragma once

// One Map Creator project in memory: its editor objects, publishing data and the `.ugc`
// sidecar. Knows no server: the launcher builds or loads it before the server starts, and the
// Map Creator mode changes it on the event-loop thread only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn::ugc {

inline constexpr int WORLD_XY = 512;
inline constexpr int WORLD_Z = 256;
inline constexpr std::size_t MAX_UGC_ENTITIES = 8192;
inline constexpr std::string_view COMMON_MODE = "nor";
inline constexpr std::string_view UNTITLED_TITLE = "Untitled UGC";
inline constexpr std::string_view UNDESCRIBED_DESCRIPTION = "Undescribed UGC";
inline constexpr std::string_view UNKNOWN_AUTHOR = "Unknown";
inline constexpr std::size_t TITLE_LIMIT = 80;
inline constexpr std::size_t DESCRIPTION_LIMIT = 512;
inline constexpr std::size_t AUTHOR_LIMIT = 80;
inline constexpr std::size_t MAX_GROUND_COLORS = 32;
inline constexpr std::uint64_t NO_PUBLISHED_FILE = 18446744073709551615ull;
inline constexpr int ITEM_COUNT = 19;
inline constexpr int BOMB_POINT_ITEM = 3;

struct TerrainSpec {
    std::string_view key;
    std::string_view stem;
    int prefab_tag;
};

inline constexpr std::array<TerrainSpec, 9> TERRAINS{{
    {"desert", "DesertBaseplate", 1},
    {"lunar", "LunarBaseplate", 0},
    {"mountain", "MountainBaseplate", 3},
    {"grassland", "GrasslandBaseplate", 2},
    {"temple", "TempleBaseplate", 4},
    {"urban", "UrbanBaseplate", 5},
    {"marsh", "MarshBaseplate", 2},
    {"snowy", "SnowyBaseplate", 3},
    {"water", "WaterBaseplate", 2},
}};

// Palette index (prefab_set) to the terrain key whose palette it names.
inline constexpr std::array<std::string_view, 6> PREFAB_SET_TERRAINS{
    "lunar", "desert", "grassland", "mountain", "temple", "urban"};

inline constexpr std::array<std::string_view, 9> TARGET_MODES{"tdm", "ctf", "dem", "mh", "oc",
                                                              "tc",  "vip", "zom", "dia"};

/// The terrain of a key or a baseplate file name; ValueError when it names none.
const TerrainSpec& terrain_spec(std::string_view value);
/// The target mode code of `value` (aliases zombie and territory); ValueError otherwise.
std::string normalize_target_mode(std::string_view value);
/// The native one-byte mode id of "nor" or a target mode.
int mode_id(std::string_view code);
/// The mode code of a native id, or none.
std::optional<std::string> mode_code_of_id(int id);
/// The sidecar name of an item id; ValueError for an unknown id.
std::string item_name(int item_id);
/// An item id from a number or a sidecar name; ValueError for an unknown item.
int item_id(const nlohmann::json& value);
/// The mode stored with a newly placed object of `item`.
std::string authored_mode_for_item(int item, std::string_view target_mode);
/// The marker team (internal team id: 2 blue, 3 green, 1 neutral) of an item.
int marker_team(int item);
/// The portable base name of the three project files; ValueError when nothing is left.
std::string project_slug(std::string_view value);
/// NULs removed, stripped, `fallback` when empty, cut to `limit` characters.
std::string clean_text(std::string_view value, std::string_view fallback, std::size_t limit);
/// The low 8 bits of each of four numbers; ValueError for anything else.
std::array<int, 4> rgba(const nlohmann::json& value);
/// Stripped, lower-cased, empties and later duplicates dropped, "map" first.
std::vector<std::string> normalized_tags(const std::vector<std::string>& values);

struct UGCPlacement {
    int x = 0, y = 0, z = 0;
    int item_id = 0;
    std::string mode = std::string(COMMON_MODE);

    /// Validates and normalises; ValueError for a cell outside the world, an unknown item or
    /// an unknown mode.
    UGCPlacement(int x, int y, int z, int item, std::string_view mode = COMMON_MODE);

    std::array<int, 3> position() const { return {x, y, z}; }
    nlohmann::ordered_json to_sidecar() const;
    static UGCPlacement from_sidecar(const nlohmann::json& value);
    friend bool operator==(const UGCPlacement&, const UGCPlacement&) = default;
};

struct UGCObjectiveStatus {
    std::string objective_id;
    int value = 0, minimum = 0, maximum = 0, priority = 0;
    bool complete() const { return minimum <= value && value <= maximum; }
};

struct UGCValidation {
    std::string mode;
    std::vector<UGCObjectiveStatus> objectives;
    bool complete() const;
};

// The fields a project is built from; the constructor of UGCProject normalises them.
struct UGCProjectFields {
    std::string title;
    std::string description;
    std::string author;
    std::string baseplate;
    std::string target_mode = "tdm";
    std::vector<UGCPlacement> placements;
    std::vector<std::array<int, 4>> ground_colors;
    std::string skybox_name;
    bool use_overhead_image = false;
    std::uint64_t vrn_ugc_handle = NO_PUBLISHED_FILE;
    bool modified_since_publish = true;
    std::vector<std::string> tags{"map", "tdm"};
    std::optional<std::int64_t> prefab_set;
};

class UGCProject {
  public:
    /// Normalises `fields`; ValueError for a bad palette index, mode, terrain or object count.
    explicit UGCProject(UGCProjectFields fields);

    std::string title, description, author, baseplate, target_mode;
    std::vector<UGCPlacement> placements;
    std::vector<std::array<int, 4>> ground_colors;
    std::string skybox_name;
    bool use_overhead_image = false;
    std::uint64_t vrn_ugc_handle = NO_PUBLISHED_FILE;
    bool modified_since_publish = true;
    std::vector<std::string> tags;
    std::optional<int> prefab_set;

    const TerrainSpec& terrain() const;
    const TerrainSpec& prefab_terrain() const;

    /// Adds one object; none when the project is full or already holds an equal one.
    std::optional<UGCPlacement> place_placement(int x, int y, int z, const nlohmann::json& item,
                                                std::optional<std::string> mode = std::nullopt);
    /// Removes the best match at the cell or a face neighbour; none when nothing is near.
    std::optional<UGCPlacement> remove(int x, int y, int z,
                                       const std::optional<nlohmann::json>& item = std::nullopt);
    UGCValidation validation(std::optional<std::string_view> target_mode = std::nullopt) const;
    std::vector<std::string> publishable_modes() const;
    const std::vector<std::string>& refresh_tags();
    void set_target_mode(std::string_view value);
    /// Refreshes the tags, then the sidecar document in its fixed key order.
    nlohmann::ordered_json to_sidecar();
    /// The sidecar text: four-space indent, non-ASCII kept, one final line feed.
    std::string sidecar_text();
    /// Writes the sidecar through `<path>.tmp` and a rename; the path.
    std::filesystem::path save(const std::filesystem::path& path);
    /// Reads a sidecar; ValueError for anything malformed.
    static UGCProject load(const std::filesystem::path& path,
                           std::optional<std::string> target_mode = std::nullopt);
};

/// Writes `data` to `path` through `path.tmp` and a rename, creating the parent folders.
void atomic_write(const std::filesystem::path& path, std::string_view data);

}  // namespace kelvarn::ugc

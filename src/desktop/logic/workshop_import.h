#pragma once

// Turns one Workshop item into a hostable map: <name>.vxl, .txt and .ugc in the maps folder,
// checked by the server's own VXL and metadata readers, with every target restored byte for
// byte when any step fails. Background thread, one import at a time.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/logic/workshop.h"

namespace kelvarn::desktop {

inline constexpr int VXL_COLUMNS = 262144;
inline constexpr std::size_t MAX_STEM = 40;
inline constexpr std::string_view INDEX_NAME = ".workshop_imports.json";
// Room for tens of thousands of imports; an index past it reads as empty.
inline constexpr std::uintmax_t MAX_INDEX_BYTES = 4194304;

struct ImportResult {
    WorkshopItem item;
    bool ok = false;
    std::string stem;
    std::string message;
};

// Throws WorkshopError when the server could not load the bytes as a map.
void validate_vxl(std::string_view vxl);
// A portable ASCII map name from a title: Cyrillic transliterated, accents dropped.
std::string safe_stem(std::string_view title, std::string_view published_id);
std::string choose_stem(const std::filesystem::path& maps_dir, std::string_view title,
                        std::string_view published_id, const ImportIndex* index = nullptr);
ImportIndex load_index(const std::filesystem::path& maps_dir);
ImportResult import_item(WorkshopItem item, const std::filesystem::path& maps_dir);
// Map name to the hostable modes its .ugc sidecar names (maps naming none are left out).
std::map<std::string, std::vector<std::string>> custom_map_modes(
    const std::filesystem::path& maps_dir);
// Replaces `target` through "."<name>"."<random>".partial" in its folder.
void write_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelvarn::desktop

#pragma once

// Workshop maps found on disk (read only): the retail map container, the JSON sidecar, Steam's
// library folders and the item layouts. Every size is bounded before anything is read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/logic/platform.h"

namespace kelvarn::desktop {

inline constexpr std::string_view APP_ID = "583071";
inline constexpr std::uint64_t MAX_ITEM_BYTES = 67108864;
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 1048576;
inline const std::vector<std::string> HOSTABLE_MODES{"tdm", "ctf", "cctf", "zom", "vip",
                                                     "mh",  "tc",  "dia",  "dem", "oc"};

// The one error of the Workshop import; its message is shown as it stands.
class WorkshopError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct VrnContainer {
    std::string vxl;
    std::string ugc;
};

struct WorkshopItem {
    std::string published_id;
    std::filesystem::path source;
    std::optional<std::filesystem::path> sidecar;
    std::string title;
    std::string author;
    std::vector<std::string> modes;
    std::uint64_t size = 0;
    std::string error;
    std::string imported_as;

    bool ok() const { return error.empty(); }
    std::string display_title() const { return title.empty() ? "Workshop " + published_id : title; }
};

// Published id to the map name it was imported as.
using ImportIndex = std::map<std::string, std::string>;

VrnContainer parse_container(std::string_view data);
nlohmann::json parse_sidecar(std::string_view raw);
std::vector<std::string> sidecar_modes(const nlohmann::json& sidecar);
// A sidecar text value without non-printable characters, trimmed and cut to `limit` characters.
std::string clean_text(const nlohmann::json& sidecar, const char* key, std::size_t limit);

std::vector<std::filesystem::path> steam_roots(
    Platform platform = current_platform(), const std::optional<std::filesystem::path>& home = {},
    const std::function<std::optional<std::string>(const char*)>& environment = {});
std::vector<std::string> parse_libraryfolders(std::string_view text);
std::vector<std::filesystem::path> steam_libraries(const std::vector<std::filesystem::path>& roots);
std::vector<std::filesystem::path> workshop_folders(
    const std::vector<std::filesystem::path>& libraries);

std::vector<WorkshopItem> scan_folder(const std::filesystem::path& folder);
VrnContainer read_item(const WorkshopItem& item);
WorkshopItem& describe(WorkshopItem& item,
                       const std::optional<std::filesystem::path>& maps_dir = {},
                       const ImportIndex* index = nullptr);
// Every item on the computer, one per published id, usable ones first. `libraries` defaults to
// the Steam libraries found on this computer.
std::vector<WorkshopItem> find_items(
    const std::vector<std::filesystem::path>& extra_folders = {},
    const std::optional<std::filesystem::path>& maps_dir = {},
    const std::optional<std::vector<std::filesystem::path>>& libraries = {});

}  // namespace kelvarn::desktop

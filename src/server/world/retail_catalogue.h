#pragma once

// The optional retail catalogue `retail_map_info.json` of a maps folder: the retail maps and
// their single-mode playlists, and the one normalisation of mode names to short codes.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvarn::world {

inline constexpr std::string_view RETAIL_MAP_INFO_FILE = "retail_map_info.json";

// Case-folded map name to its map entry (a JSON object).
using RetailCatalogue = std::map<std::string, nlohmann::json>;

/// The catalogue's map table of `maps_folder`, parsed once per modification of the file (a
/// process-wide cache safe from any thread); empty when the file is absent or unreadable.
std::shared_ptr<const RetailCatalogue> retail_map_catalogue(
    const std::filesystem::path& maps_folder);

/// The released maps of the retail playlist of `mode`, in playlist order, spelled as the map
/// table spells them; empty without a catalogue, a playlist or a match. Parses the file afresh.
std::vector<std::string> retail_mode_pool(const std::filesystem::path& maps_folder,
                                          std::string_view mode);

/// The short code of a mode name or alias ("occupation" gives "oc"); an unknown name is kept
/// trimmed and lower-cased; empty stays empty.
std::string canonical_mode_code(std::string_view mode);

/// The retail playlist name of a mode code, nullopt for a code without one.
std::optional<std::string> mode_playlist(std::string_view code);

/// Whether `code` is one of the 11 retail mode codes.
bool is_retail_mode_code(std::string_view code);

}  // namespace kelvarn::world

#pragma once

// Map constructs: the prefabs a map adds to the construct menu of every class that carries map
// constructs. The list comes from the `[lobby] map_prefabs` table of the configuration, or from
// built-in defaults when the configuration has no table; a present table replaces the defaults
// entirely. It reaches clients that negotiated the flight capability through StateData, and
// class selection keeps the requested map constructs a class may carry. The Map Creator offers
// none.
//
// Pure functions over the configuration and the prefab registry; any thread the registry
// allows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/config_value.h"

namespace kelvarn {
struct ServerConfig;
}

namespace kelvarn::map_constructs {

inline constexpr std::size_t MAX_MAP_PREFABS = 8;
inline constexpr std::size_t MAX_CONSTRUCT_NAME_LENGTH = 64;

// One built-in entry: the map and its constructs in menu order.
using MapConstructs = std::pair<std::string, std::vector<std::string>>;

/// The built-in table, used only when the configuration holds none.
const std::vector<MapConstructs>& DEFAULT_MAP_PREFABS();

/// Whether the text is a construct name: 1 to 64 ASCII letters, digits or "_".
bool valid_name(std::string_view value);

/// The validated table: each map to an array of its distinct names (first spelling kept, case
/// ignored), at most MAX_MAP_PREFABS of them. ValueError with the loader's message otherwise.
ConfigTable normalize_table(const ConfigTable& table);

/// The constructs `map_name` (default: the map being played) adds, in menu order: of its entry's
/// first 8 names those that are construct names with a loadable model. Empty without a
/// configuration and in the Map Creator.
std::vector<std::string> map_prefabs(const ServerConfig* config,
                                     std::optional<std::string_view> map_name = std::nullopt);

/// The requested names that are map constructs of the current map which the class carries, in
/// request order, each once (case ignored), spelled as the table spells them.
std::vector<std::string> selected_map_prefabs(const ServerConfig* config, int class_id,
                                              const std::vector<std::string>& requested);

}  // namespace kelvarn::map_constructs

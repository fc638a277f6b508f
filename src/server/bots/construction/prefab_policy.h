#pragma once

// Which prefabs bots may carry for which purpose, and what they cost, from a fixed table of the
// shipped models' voxel counts: no model is loaded for these decisions. The turned shapes of the
// small models, which the cover finder needs, are prepared once per map snapshot by
// `load_bot_prefab_geometry`, the one routine here that runs on the gameplay thread (it reads
// the process-wide prefab registry); everything else is pure and runs anywhere.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bots/runtime/records.h"

namespace kelvarn::bots {

inline constexpr std::size_t MAX_PROJECT_PREFABS = 20;
inline constexpr std::size_t MAX_PROJECT_PREFAB_CELLS = 256;

/// The shipped bot prefabs and their voxel counts, in table order.
const std::vector<std::pair<std::string, int>>& BOT_PREFAB_BLOCK_COUNTS();
/// The table's names in table order: what the director hands to the geometry loader.
std::vector<std::string> bot_prefab_names();
/// The table's count for the name in any letter case; none for an unlisted name.
std::optional<int> bot_prefab_block_count(std::string_view name);
/// Whether the name is listed and small enough for the purpose ("climb", "cover", "traversal",
/// "variety"; any other purpose uses the cover limit).
bool bot_prefab_is_suitable(std::string_view name, std::string_view purpose);
/// Whether the name, in any letter case, begins with "prefab_zombie".
bool is_zombie_prefab(std::string_view name);

/// The turned cells of at most the first 20 names whose models the registry has and that hold
/// 1 to 256 voxels, in input order. Gameplay thread.
std::vector<PrefabGeometry> load_bot_prefab_geometry(const std::vector<std::string>& names);

}  // namespace kelvarn::bots

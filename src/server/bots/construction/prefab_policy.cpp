/*
 * Answers which prefabs a bot may use for a purpose and prepares the turned shapes of the models
 * small enough for cover. Suitability rests only on the fixed count table and a limit per purpose,
 * so it needs no registry. The loader works the other way round: it takes names, asks the registry
 * for each model and measures the real points. Names are compared in lower case throughout.
 */
#include "server/bots/construction/prefab_policy.h"

#include <algorithm>
#include <map>
#include <set>

#include "server/world/prefabs.h"
#include "shared/text.h"

namespace kelvarn::bots {

namespace {

// Cover has no case of its own: it gets 128 like any unknown purpose.
int purpose_limit(std::string_view purpose) {
    if (purpose == "climb") return 160;
    if (purpose == "traversal") return 256;
    if (purpose == "variety") return 160;
    return 128;
}

}  // namespace

// Built once on first use and kept for the life of the program, so references to it stay valid.
// Names must be entered in lower case, because lookups lower only the name asked for.
const std::vector<std::pair<std::string, int>>& BOT_PREFAB_BLOCK_COUNTS() {
    static const std::vector<std::pair<std::string, int>> table{
        {"prefab_caltrop", 11},          {"prefab_fort_wall", 39},
        {"prefab_ladder", 20},           {"prefab_platform", 36},
        {"prefab_safety_corridor", 452}, {"prefab_safety_tube", 120},
        {"prefab_small_platform", 6},    {"prefab_small_wall", 6},
        {"prefab_square_bunker", 50},    {"prefab_superbarrier", 96},
        {"prefab_superbridge", 222},     {"prefab_superdome", 675},
        {"prefab_superminibunker", 68},  {"prefab_superpole", 126},
        {"prefab_supersmallwall", 32},   {"prefab_supertower", 138},
        {"prefab_ultrabarrier", 268},    {"prefab_zombiebone", 142},
        {"prefab_zombiehand", 135},      {"prefab_zombiehead", 446},
    };
    return table;
}

// The table has 20 entries, exactly `MAX_PROJECT_PREFABS`; the loader would pass over a 21st.
std::vector<std::string> bot_prefab_names() {
    std::vector<std::string> names;
    for (const auto& [name, count] : BOT_PREFAB_BLOCK_COUNTS()) names.push_back(name);
    return names;
}

std::optional<int> bot_prefab_block_count(std::string_view name) {
    const std::string wanted = text::to_lower(name);
    for (const auto& [listed, count] : BOT_PREFAB_BLOCK_COUNTS())
        if (listed == wanted) return count;
    return std::nullopt;
}

// `prefab_supertower` with 138 blocks passes for "climb" (160) but not for cover (128).
bool bot_prefab_is_suitable(std::string_view name, std::string_view purpose) {
    const auto count = bot_prefab_block_count(name);
    return count && *count <= purpose_limit(purpose);
}

bool is_zombie_prefab(std::string_view name) {
    return text::to_lower(name).starts_with("prefab_zombie");
}

std::vector<PrefabGeometry> load_bot_prefab_geometry(const std::vector<std::string>& names) {
    std::vector<PrefabGeometry> geometries;
    const std::shared_ptr<prefabs::PrefabRegistry> registry = prefabs::get_registry();
    if (!registry) return geometries;
    std::set<std::string> handled;
    // The limit counts places in the input, so repeated and unknown names use it up as well.
    for (std::size_t i = 0; i < names.size() && i < MAX_PROJECT_PREFABS; ++i) {
        const std::string name = text::to_lower(names[i]);
        if (!handled.insert(name).second) continue;
        const prefabs::ModelPtr model = registry->get(name);
        if (!model) continue;
        const auto& points = model->get_points();
        // An empty model must be dropped here because the bounds below start from `cells.front()`.
        if (points.empty() || points.size() > MAX_PROJECT_PREFAB_CELLS) continue;
        PrefabGeometry geometry;
        geometry.name = name;
        geometry.block_count = static_cast<int>(points.size());
        for (int yaw = 0; yaw < 4; ++yaw) {
            auto& cells = geometry.cells_by_yaw[static_cast<std::size_t>(yaw)];
            cells.reserve(points.size());
            for (const auto& point : points) {
                const prefabs::PrefabCell turned = prefabs::rotate_point(
                    static_cast<double>(point.x), static_cast<double>(point.y),
                    static_cast<double>(point.z), yaw, 0, 0);
                cells.push_back({turned[0], turned[1], turned[2]});
            }
            // Turning about the origin can make coordinates negative, so each yaw gets its own
            // bounds, with both corners inclusive.
            VoxelCoordinate low = cells.front();
            VoxelCoordinate high = cells.front();
            for (const VoxelCoordinate& cell : cells) {
                low = {std::min(low.x, cell.x), std::min(low.y, cell.y), std::min(low.z, cell.z)};
                high = {std::max(high.x, cell.x), std::max(high.y, cell.y),
                        std::max(high.z, cell.z)};
            }
            geometry.bounds_by_yaw[static_cast<std::size_t>(yaw)] = {low, high};
        }
        geometry.cells = geometry.cells_by_yaw[0];
        geometries.push_back(std::move(geometry));
    }
    return geometries;
}

}  // namespace kelvarn::bots

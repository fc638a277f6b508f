/*
 * Turns a prefab name into coloured world cells and answers whether those cells may go where they
 * are wanted. A process-wide registry maps lower-cased names to .kv6 files and keeps the parsed
 * models; `expand_prefab` rotates a model's points, adds the anchor and mixes in a base colour.
 * The predicates then test class permission, contact with solid blocks and overlap with living
 * players. One mutex guards the choice of registry and another, inside each registry, its index
 * and caches; the geometry functions hold no shared state.
 */
#include "server/world/prefabs.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "server/data/retail_read.h"
#include "server/base/logging.h"
#include "server/base/runtime_paths.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"

namespace kelvarn::prefabs {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.prefabs");
    return logger;
}

// Client-chosen names reach the registry only after authorisation, but the set of names found
// missing stays bounded whatever asks.
constexpr std::size_t MAX_MISSING_NAMES = 4096;

// The length test comes first because `size() - 4` would wrap around for a shorter name and make
// `substr` throw.
bool has_kv6_extension(const std::string& file_name) {
    return file_name.size() >= 4 &&
           text::to_lower(file_name.substr(file_name.size() - 4)) == ".kv6";
}

// Normalising is purely textual and needs no existing folder; if the absolute path can't be
// formed, the folder is kept as given.
fs::path absolute_or_same(const fs::path& folder) {
    std::error_code ec;
    fs::path out = fs::absolute(folder, ec);
    return ec ? folder : out.lexically_normal();
}

// Fixing the folders when the registry is built keeps a later change of working directory from
// redirecting the lazy index scan.
std::vector<fs::path> made_absolute(std::vector<fs::path> folders) {
    for (auto& folder : folders) folder = absolute_or_same(folder);
    return folders;
}

// An offset of a model or a position component as a whole number, truncated toward zero; a
// value that is not finite or far outside any map gives none.
std::optional<int> whole(double value) {
    // The bound makes the cast to int defined and leaves headroom: an anchor and an offset of 1e9
    // each sum to 2e9, still within a 32-bit int. Truncation takes 2.7 to 2 and -2.7 to -2.
    if (!std::isfinite(value) || std::fabs(value) > 1e9) return std::nullopt;
    return static_cast<int>(std::trunc(value));
}

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared pointer itself, so callers must hold `registry_mutex` for as
// long as they use it.
std::shared_ptr<PrefabRegistry>& registry_slot() {
    static std::shared_ptr<PrefabRegistry> registry;
    return registry;
}

// Gathers the body cells of all players into one set first, so each prefab cell costs a single
// lookup however many players there are. `cell_of` extracts the coordinates, which lets both
// overloads of `collides_with_player` share this. Null players are skipped.
template <class Cells, class CellOf>
bool any_cell_in_bodies(const Cells& cells, std::span<const std::shared_ptr<Player>> players,
                        CellOf cell_of) {
    if (cells.empty()) return false;
    std::set<PrefabCell> occupied;
    for (const auto& player : players) {
        if (!player) continue;
        for (const PrefabCell& c : occupied_cells(*player)) occupied.insert(c);
    }
    if (occupied.empty()) return false;
    for (const auto& entry : cells) {
        if (occupied.contains(cell_of(entry))) return true;
    }
    return false;
}

}  // namespace

// --- registry ---------------------------------------------------------------------------------

PrefabRegistry::PrefabRegistry(std::vector<fs::path> search_dirs)
    : search_dirs_(made_absolute(std::move(search_dirs))) {}

std::string PrefabRegistry::searched_text() const {
    std::vector<std::string> names;
    names.reserve(search_dirs_.size());
    for (const auto& folder : search_dirs_) names.push_back(folder.string());
    return text::join(names, ", ");
}

// The caller must hold `mutex_`. The flag is set before scanning, so the folders are read once per
// registry and files added later stay unseen until a new registry is configured.
void PrefabRegistry::build_index_locked() {
    indexed_ = true;
    for (const fs::path& folder : search_dirs_) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that is missing or can't be opened is skipped, leaving the others to supply
        // models.
        if (ec) continue;
        // Sorted, so that two spellings of one name in a folder always resolve the same way.
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : it) {
            std::error_code type_error;
            if (!entry.is_regular_file(type_error) || type_error) continue;
            const std::string file_name = entry.path().filename().string();
            if (has_kv6_extension(file_name)) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            const std::string file_name = file.filename().string();
            // "Tower.KV6" is stored as "tower"; `get` lowers its argument the same way, so lookups
            // ignore case.
            const std::string key = text::to_lower(file_name.substr(0, file_name.size() - 4));
            index_.emplace(key, file);  // the first folder's file wins
        }
    }
}

// The lock is held through the disk read, so simultaneous first requests for a model parse it once
// while the others wait. Returns null for an unknown name or a file that fails to load.
ModelPtr PrefabRegistry::get(std::string_view name) {
    const std::string key = text::to_lower(name);
    std::lock_guard lock(mutex_);
    if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    if (missing_.contains(key)) return nullptr;
    if (!indexed_) build_index_locked();
    if (auto found = index_.find(key); found != index_.end()) {
        const fs::path& path = found->second;
        try {
            auto model = std::make_shared<const Model>(Model::from_file(path));
            log().info("Prefab loaded: %s (%d blocks) from %s", key, model->get_points().size(),
                       path.parent_path().string());
            cache_.emplace(key, model);
            return model;
        } catch (const std::exception& error) {
            log().log_with_trace(LogLevel::WARNING, error, "Prefab load FAILED: %s",
                                 path.string() + ": " + error.what());
        }
    }
    // Load failures are remembered as well as unknown names, so neither is retried or logged
    // again. Once the set is full, further names are still refused but go through the index and
    // the log each time.
    if (missing_.size() < MAX_MISSING_NAMES) missing_.insert(key);
    log().warning("Prefab model not found: %s (searched %s)", key, searched_text());
    return nullptr;
}

void configure_prefab_search_dirs(std::vector<fs::path> folders) {
    if (folders.empty()) throw ValueError("at least one prefab search directory is required");
    // Built before the lock is taken, so a failure leaves the current registry in place. Holders
    // of the old one keep it alive through their shared pointer; its cached models are not carried
    // over.
    auto fresh = std::make_shared<PrefabRegistry>(std::move(folders));
    std::lock_guard lock(registry_mutex());
    registry_slot() = std::move(fresh);
}

// Creates a default registry on first use if none was configured, falling back to the working
// directory when the runtime root can't be discovered.
std::shared_ptr<PrefabRegistry> get_registry() {
    std::lock_guard lock(registry_mutex());
    auto& slot = registry_slot();
    if (!slot) {
        fs::path root;
        try {
            root = RuntimePaths::discover().root;
        } catch (const std::exception&) {
            root = fs::current_path();
        }
        slot = std::make_shared<PrefabRegistry>(
            std::vector<fs::path>{root / std::string(PREFAB_SEARCH_DIRS)});
    }
    return slot;
}

// --- rotation and colour ----------------------------------------------------------------------

PrefabCell rotate_z_axis(int x, int y, int z, int n) {
    for (int i = 0; i < (n & 3); ++i) x = std::exchange(y, -x);
    return {x, y, z};
}

// Each quarter turn maps (y, z) to (z, -y).
PrefabCell rotate_x_axis(int x, int y, int z, int n) {
    for (int i = 0; i < (n & 3); ++i) y = std::exchange(z, -y);
    return {x, y, z};
}

// Each quarter turn maps (x, z) to (-z, x), so (1, 0) becomes (0, 1).
PrefabCell rotate_y_axis(int x, int y, int z, int n) {
    for (int i = 0; i < (n & 3); ++i) {
        const int old_x = x;
        x = -z;
        z = old_x;
    }
    return {x, y, z};
}

// The order roll, pitch, yaw matters because quarter turns about different axes don't commute.
// With one turn of each, (1, 0, 0) goes to (0, 0, 1), (0, 1, 0) and back to (1, 0, 0); the reverse
// order would end at (-1, 0, 0). A component that `whole` rejects counts as 0.
PrefabCell rotate_point(double x, double y, double z, int yaw, int pitch, int roll) {
    PrefabCell p{whole(x).value_or(0), whole(y).value_or(0), whole(z).value_or(0)};
    p = rotate_y_axis(p[0], p[1], p[2], roll);
    p = rotate_x_axis(p[0], p[1], p[2], pitch);
    return rotate_z_axis(p[0], p[1], p[2], yaw);
}

// `factor` is the weight of `a`. Channels are truncated, not rounded: 255 and 100 at 0.5 give
// 177.5, stored as 177. Nothing is clamped, so a factor outside 0..1 can leave the colour range.
PrefabColor blend_color(const PrefabColor& a, const PrefabColor& b, double factor) {
    PrefabColor out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int>(std::trunc(a[i] * factor + b[i] * (1.0 - factor)));
    }
    return out;
}

// Yields one cell per model point in model order, without merging duplicates or checking map
// bounds. Anchor and offset are truncated separately, so an anchor of 10.9 with an offset of 2
// gives 12. An unusable anchor yields no cells.
std::vector<ExpandedCell> expand_prefab(const Model& model, const std::array<double, 3>& position,
                                        int yaw, int pitch, int roll,
                                        std::optional<PrefabColor> base_color) {
    const auto ax = whole(position[0]);
    const auto ay = whole(position[1]);
    const auto az = whole(position[2]);
    if (!ax || !ay || !az) return {};
    std::vector<ExpandedCell> cells;
    cells.reserve(model.get_points().size());
    for (const vrnlib::Kv6Point& point : model.get_points()) {
        const PrefabCell offset = rotate_point(point.x, point.y, point.z, yaw, pitch, roll);
        const PrefabColor own{point.r, point.g, point.b};
        cells.push_back({{*ax + offset[0], *ay + offset[1], *az + offset[2]},
                         base_color ? blend_color(*base_color, own, 0.5) : own});
    }
    return cells;
}

// --- placement predicates ---------------------------------------------------------------------

std::set<std::string> allowed_prefabs_for_class(int class_id) {
    std::set<std::string> names;
    try {
        const retail::RetailValue* row = data_read::entry(retail::CLASS_ITEMS(), class_id);
        if (row == nullptr) return names;
        const retail::RetailValue* lists = data_read::entry(*row, retail::CLASS_PREFABS);
        if (lists == nullptr) return names;
        for (int list_id : data_read::int_list(*lists)) {
            const retail::RetailValue* list = data_read::entry(retail::PREFAB_LISTS(), list_id);
            if (list == nullptr || !list->is_sequence()) continue;
            for (const retail::RetailValue& name : list->items()) {
                if (name.kind() == retail::RetailValue::Kind::Text)
                    names.insert(text::to_lower(name.as_text()));
            }
        }
    } catch (const std::exception&) {
        // A malformed table allows nothing.
        names.clear();
    }
    // Names are lower-cased here to match the comparison in `prefab_allowed`; an unknown class
    // gives an empty set.
    return names;
}

// Either source is enough: the class tables or the player's own chosen prefabs.
bool prefab_allowed(const Player& player, std::string_view name) {
    const std::string wanted = text::to_lower(name);
    if (allowed_prefabs_for_class(player.class_id).contains(wanted)) return true;
    return std::any_of(player.prefabs.begin(), player.prefabs.end(),
                       [&](const std::string& chosen) { return text::to_lower(chosen) == wanted; });
}

// One face shared with a solid block supports the whole prefab; edge or corner contact doesn't
// count. Only the world is consulted, so the prefab's own cells never support each other, and an
// empty list gives false.
bool touches_world(const world::WorldManager& world, std::span<const ExpandedCell> cells) {
    static constexpr std::array<PrefabCell, 6> FACES{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (const ExpandedCell& entry : cells) {
        for (const auto& [dx, dy, dz] : FACES) {
            try {
                if (world.get_solid(entry.cell[0] + dx, entry.cell[1] + dy, entry.cell[2] + dz))
                    return true;
            } catch (const std::exception&) {
                // A lookup that fails counts as air.
            }
        }
    }
    return false;
}

// A 3x3x3 box centred on the player in x and y but starting at the player's own z. A player at
// (10.5, 20.2, 30.9) fills x 9..11, y 19..21 and z 30..32. Dead or unspawned players fill nothing
// and so block no placement.
std::vector<PrefabCell> occupied_cells(const Player& player) {
    if (!player.alive || !player.spawned) return {};
    const auto px = whole(player.x);
    const auto py = whole(player.y);
    const auto pz = whole(player.z);
    if (!px || !py || !pz) return {};
    std::vector<PrefabCell> cells;
    cells.reserve(27);
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = 0; dz <= 2; ++dz) cells.push_back({*px + dx, *py + dy, *pz + dz});
        }
    }
    return cells;
}

bool collides_with_player(std::span<const ExpandedCell> cells,
                          std::span<const std::shared_ptr<Player>> players) {
    return any_cell_in_bodies(cells, players, [](const ExpandedCell& e) { return e.cell; });
}

bool collides_with_player(std::span<const PrefabCell> cells,
                          std::span<const std::shared_ptr<Player>> players) {
    return any_cell_in_bodies(cells, players, [](const PrefabCell& c) { return c; });
}

}  // namespace kelvarn::prefabs

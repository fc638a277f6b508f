#pragma once

// Prefabs (constructs): small voxel structures stored as KV6 models and built in one action.
// This module holds the process-wide registry that finds and loads models by name, the exact
// quarter-turn rotation and colour blend that turn a model into world cells, and the placement
// predicates that prefab and flare-block placement share (which prefabs a class may carry,
// contact with the world, overlap with living bodies). Its only state is the model cache.
//
// Threads: the registry is shared by the gameplay thread and the Map Creator's preparation
// worker; its lookups are safe from both. Everything else here is a pure function; the
// predicates that read the world or players run on the gameplay thread.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrnlib/kv6.h"

namespace kelvarn {
class Player;
namespace world {
class WorldManager;
}
}  // namespace kelvarn

namespace kelvarn::prefabs {

// Initial health of every cell of a competitive prefab.
inline constexpr double DEFAULT_PREFAB_HEALTH = 9.0;
// The default search folder, below the application root.
inline constexpr std::string_view PREFAB_SEARCH_DIRS = "prefabs";

using Model = vrnlib::KV6;
// Loaded models are immutable and shared by every holder, on any thread.
using ModelPtr = std::shared_ptr<const Model>;
using PrefabCell = std::array<int, 3>;   // world x, y, z
using PrefabColor = std::array<int, 3>;  // r, g, b, 0..255 each

// One world cell of an expanded prefab and its colour.
struct ExpandedCell {
    PrefabCell cell{};
    PrefabColor color{};
    bool operator==(const ExpandedCell&) const = default;
};

// Finds prefab models by name in its folders and loads each at most once. Names match without
// regard to case. Safe for concurrent lookups.
class PrefabRegistry {
  public:
    /// Folders searched in order; each is made absolute.
    explicit PrefabRegistry(std::vector<std::filesystem::path> search_dirs);

    /// The model of `name`, or null when no file of that name exists or it fails to load.
    ModelPtr get(std::string_view name);

    /// The absolute folders, in search order.
    const std::vector<std::filesystem::path>& search_dirs() const { return search_dirs_; }

  private:
    void build_index_locked();
    std::string searched_text() const;

    const std::vector<std::filesystem::path> search_dirs_;
    std::mutex mutex_;
    bool indexed_ = false;
    std::map<std::string, std::filesystem::path> index_;  // lower-case stem -> file
    std::map<std::string, ModelPtr> cache_;
    std::set<std::string> missing_;
};

/// Replaces the process-wide registry by one over `folders` (made absolute), dropping every
/// cached model and missing name. ValueError "at least one prefab search directory is
/// required" without a folder.
void configure_prefab_search_dirs(std::vector<std::filesystem::path> folders);

/// The process-wide registry; one over the default folder of the application root when none
/// was configured. The returned reference stays valid after a later reconfiguration.
std::shared_ptr<PrefabRegistry> get_registry();

// Quarter turns about one axis; n is masked to 0..3, so -1 turns three times.
/// About Z (yaw): (x, y, z) becomes (y, -x, z) per turn.
PrefabCell rotate_z_axis(int x, int y, int z, int n);
/// About X (pitch): (x, y, z) becomes (x, z, -y) per turn.
PrefabCell rotate_x_axis(int x, int y, int z, int n);
/// About Y (roll): (x, y, z) becomes (-z, y, x) per turn.
PrefabCell rotate_y_axis(int x, int y, int z, int n);
/// Truncates the offset to integers, then rolls, pitches and yaws it.
PrefabCell rotate_point(double x, double y, double z, int yaw, int pitch, int roll);

/// Per channel a x factor + b x (1 - factor), truncated.
PrefabColor blend_color(const PrefabColor& a, const PrefabColor& b, double factor = 0.5);

/// The model's cells in voxel order: each offset rotated and moved to the anchor (the position
/// truncated to integers), coloured with the half-and-half blend of `base_color` and the
/// voxel's colour, or the voxel's own colour without a base. No cell is filtered; a position
/// that is not finite gives no cell.
std::vector<ExpandedCell> expand_prefab(const Model& model, const std::array<double, 3>& position,
                                        int yaw, int pitch, int roll,
                                        std::optional<PrefabColor> base_color = std::nullopt);

/// The lower-case names of every construct list of the class's row; empty for a class without
/// a row.
std::set<std::string> allowed_prefabs_for_class(int class_id);

/// Whether the player's class carries the prefab, or its committed selection names it (case
/// ignored both ways).
bool prefab_allowed(const Player& player, std::string_view name);

/// True when some face neighbour of some cell is solid in the world (a failing lookup counts
/// as air). The cells themselves are not in the world yet.
bool touches_world(const world::WorldManager& world, std::span<const ExpandedCell> cells);

/// The 27 cells a living, spawned body occupies: the integer parts of its position, x and y
/// one either side, z from the head cell down two.
std::vector<PrefabCell> occupied_cells(const Player& player);

/// True when a cell lies among the occupied cells of a living, spawned player.
bool collides_with_player(std::span<const ExpandedCell> cells,
                          std::span<const std::shared_ptr<Player>> players);
/// The same over bare cells (a flare block is one).
bool collides_with_player(std::span<const PrefabCell> cells,
                          std::span<const std::shared_ptr<Player>> players);

}  // namespace kelvarn::prefabs

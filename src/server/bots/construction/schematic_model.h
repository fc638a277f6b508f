#pragma once

// Authored structures and their fit to terrain. A schematic is drawn in layers of text rows in a
// local frame that faces a threat (u to the right, f toward the threat, h up); `fit` turns it at
// an anchor column and a quarter turn into the exact world cells to build, the foundation cells
// that level low ground and the cells that must stay air. Plain data and pure functions: the
// world is read only through the solid query the caller passes. Bot worker owner only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::bots::schematics {

// (x, y, z), z downward.
using Cell = std::array<int, 3>;
using Column = std::pair<int, int>;
// Solid at (x, y, z); the worker's collision world answers true outside the map.
using SolidFn = std::function<bool(int, int, int)>;

inline constexpr std::string_view BUILD_CHARS = "#+=";
inline constexpr char CLEAR_CHAR = '_';
inline constexpr int MIN_BUILD_Z = 1;
inline constexpr int MAX_BUILD_Z = 238;
inline constexpr int MIN_FIT_COLUMN = 1;
inline constexpr int MAX_FIT_COLUMN = 510;

/// Colour tokens and their 0xRRGGBB colours; "team" has none (the builder's colour is kept).
const std::map<std::string, std::optional<std::uint32_t>>& PALETTE();
/// The token's colour; none for "team" and for an unknown token.
std::optional<std::uint32_t> palette_rgb(std::string_view token);

// A drawing error: a bad legend character, palette token or ground mode, or no block.
class SchematicError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SchematicCell {
    int u = 0;
    int f = 0;
    int h = 0;
    std::string token;
    bool operator==(const SchematicCell&) const = default;
};

using LocalCell = std::array<int, 3>;  // (u, f, h)

// The authored fields of a schematic, as they are drawn.
struct SchematicSpec {
    std::string name;
    std::vector<std::vector<std::string>> layers;  // bottom layer first, rows front to back
    std::pair<int, int> anchor{0, 0};              // (column, row) in the drawing
    std::map<char, std::string> palette;
    std::vector<std::string> tags;
    std::string purpose = "cover";
    std::string description;
    std::string ground_mode = "fill";  // "fill" or "deck"
    int max_fill = 2;
    int base_level = 0;
    std::optional<LocalCell> occupant;
    int max_builders = 3;
    bool operator==(const SchematicSpec&) const = default;
};

class Schematic {
  public:
    /// Validates the drawing and derives its cells; SchematicError for a bad drawing.
    explicit Schematic(SchematicSpec spec);
    /// A deck-mode schematic of ready local cells (palette {'#': "team"}, no keep-clear cells).
    static Schematic custom(std::string name, std::string purpose, std::vector<std::string> tags,
                            std::vector<SchematicCell> cells);

    const SchematicSpec& spec() const { return spec_; }
    const std::string& name() const { return spec_.name; }
    const std::string& purpose() const { return spec_.purpose; }
    const std::vector<std::string>& tags() const { return spec_.tags; }
    const std::string& ground_mode() const { return spec_.ground_mode; }
    int max_builders() const { return spec_.max_builders; }
    const std::optional<LocalCell>& occupant() const { return spec_.occupant; }
    /// Every block cell in drawing order.
    const std::vector<SchematicCell>& cells() const { return cells_; }
    /// Every keep-clear cell in drawing order.
    const std::vector<LocalCell>& clear() const { return clear_; }

    int block_count() const { return static_cast<int>(cells_.size()); }
    /// The largest h among the cells plus 1.
    int height() const;
    /// Every (u, f) column holding cells or keep-clear cells.
    std::set<Column> footprint() const;
    /// The largest |u| or |f| over the footprint.
    int radius() const;

    /// Compares the authored fields only.
    bool operator==(const Schematic& other) const { return spec_ == other.spec_; }

  private:
    Schematic() = default;
    SchematicSpec spec_;
    std::vector<SchematicCell> cells_;
    std::vector<LocalCell> clear_;
};

using SchematicPtr = std::shared_ptr<const Schematic>;

/// The forward vector of a rotation (taken modulo 4).
Column forward_of(int rotation);
/// The right vector of a rotation: (-forward y, forward x).
Column right_of(int rotation);
/// The world column of a local (u, f) column.
Column local_to_world(Column anchor, int rotation, int u, int f);
/// The rotation whose forward vector best matches the direction; 0 for a degenerate one.
int rotation_for_facing(double dx, double dy);

// A schematic fitted to terrain at an anchor column and rotation.
struct Placement {
    SchematicPtr schematic;
    Cell anchor{};  // (x, y, ground_z)
    int rotation = 0;
    std::vector<std::pair<Cell, std::string>> cells;  // to build, in fit order
    std::set<Cell> foundation;
    std::set<Cell> clear;
    std::set<Column> columns;
    std::optional<std::array<double, 3>> occupant;

    const std::string& name() const { return schematic->name(); }
    Column forward() const { return forward_of(rotation); }
    int ground_z() const { return anchor[2]; }
    int cost() const { return static_cast<int>(cells.size()); }
    /// (smallest x - margin, largest x + margin, smallest y - margin, largest y + margin).
    std::array<int, 4> bounds(int margin = 0) const;
    /// Whether the cell is one to build.
    bool has_cell(const Cell& cell) const;
};

struct FitResult {
    std::optional<Placement> placement;
    std::string reason;  // "" on success
};

/// Fits a schematic at an anchor column whose terrain top is ground_z; a refusal is a reason
/// code ("out_of_map", "uneven_ground", "out_of_build_band", "clearance_blocked", "obstructed",
/// "already_built", "clearance_conflict"), never an error.
FitResult fit(const SchematicPtr& schematic, const SolidFn& solid, Column anchor_xy, int ground_z,
              int rotation, int allow_obstruction = 0);

/// Wraps world cells (with tokens) as a deck placement without terrain fitting; anchored under
/// the lowest cell when no anchor is given. SchematicError "empty structure" for no cell.
Placement structure_placement(const std::string& name,
                              const std::vector<std::pair<Cell, std::string>>& cells,
                              std::optional<Cell> anchor = std::nullopt,
                              const std::string& purpose = "traversal",
                              std::vector<std::string> tags = {"custom"});
/// The same for plain cells, each of the token "team".
Placement structure_placement(const std::string& name, const std::vector<Cell>& cells,
                              std::optional<Cell> anchor = std::nullopt,
                              const std::string& purpose = "traversal",
                              std::vector<std::string> tags = {"custom"});

}  // namespace kelvarn::bots::schematics

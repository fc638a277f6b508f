/*
 * Turns drawn text layers into local block and keep-clear cells, then turns those into world cells
 * for one anchor column and quarter turn. The Schematic constructor checks a drawing once and
 * stores its cells, so fit works from plain cell lists. fit reads terrain through the caller's
 * solid query and answers with a Placement or a reason code, while structure_placement wraps ready
 * world cells without looking at terrain. World z grows downward, so local height h lies at z =
 * ground_z - 1 - h, and the conversions here rest on that relation.
 */
#include "server/bots/construction/schematic_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelvarn::bots::schematics {

namespace {

// The % operator keeps the sign of its left operand, so the added 4 brings negative turns into
// range: -1 becomes -1 + 4 = 3, and 5 becomes 1.
int mod4(int rotation) {
    return ((rotation % 4) + 4) % 4;
}

// Indexed by rotation 0 to 3: +x, +y, -x, -y. right_of gives the entry after the current one,
// wrapping round, so changing the order here changes handedness as well.
constexpr std::array<Column, 4> FORWARD{{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};

// The first solid z of the column within `span` of z, scanning downward from z - span.
std::optional<int> column_top(const SolidFn& solid, int x, int y, int z, int span) {
    // Smaller z is higher, so counting up walks down through the world and the first hit is the
    // highest solid cell of the window. A column that is solid at z - span gives that level even
    // if it goes on above it.
    for (int level = z - span; level <= z + span; ++level)
        if (solid(x, y, level)) return level;
    return std::nullopt;
}

// Groups items by local column, columns in first-appearance order.
template <class Item, class Key>
std::vector<std::pair<Column, std::vector<const Item*>>> by_column(const std::vector<Item>& items,
                                                                   Key key) {
    // The groups point into the caller's vector, so that vector must outlive them and stay
    // unchanged.
    std::vector<std::pair<Column, std::vector<const Item*>>> groups;
    std::map<Column, std::size_t> where;
    for (const Item& item : items) {
        const Column column = key(item);
        // The map holds an index rather than a pointer because push_back may move the groups.
        // emplace leaves an existing entry alone, so a repeated column finds its first group.
        auto [it, fresh] = where.emplace(column, groups.size());
        if (fresh) groups.push_back({column, {}});
        groups[it->second].second.push_back(&item);
    }
    return groups;
}

}  // namespace

const std::map<std::string, std::optional<std::uint32_t>>& PALETTE() {
    // The Schematic constructor accepts only these keys as tokens, so a new colour has to be added
    // here before a drawing can name it.
    static const std::map<std::string, std::optional<std::uint32_t>> palette{
        {"team", std::nullopt}, {"sand", 0xC8B27Au}, {"concrete", 0x8C8C8Cu},
        {"wood", 0x8A5A2Eu},    {"dark", 0x4A4A4Au}, {"olive", 0x6B7A3Au},
        {"brick", 0x9A4A3Au},   {"gold", 0xD4AF37u}, {"stone", 0x77736Bu},
    };
    return palette;
}

std::optional<std::uint32_t> palette_rgb(std::string_view token) {
    const auto& palette = PALETTE();
    auto it = palette.find(std::string(token));
    // An unknown token and "team" both come back empty; a caller that must tell them apart has to
    // look in PALETTE() itself.
    if (it == palette.end()) return std::nullopt;
    return it->second;
}

// Walks layers, rows and characters in order, which fixes the order of cells() and with it the
// build order fit produces. A bad character or token throws at once, so no half-read schematic can
// exist.
Schematic::Schematic(SchematicSpec spec) : spec_(std::move(spec)) {
    const auto [anchor_column, anchor_row] = spec_.anchor;
    for (std::size_t l = 0; l < spec_.layers.size(); ++l) {
        const auto& rows = spec_.layers[l];
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                const char ch = rows[r][c];
                // Rows run front to back, so f falls as the row number grows. With anchor (2, 3),
                // the character at column 4, row 1 of layer 0 gets u = 2, f = 2 and, for
                // base_level 0, h = 0.
                const int u = static_cast<int>(c) - anchor_column;
                const int f = anchor_row - static_cast<int>(r);
                const int h = static_cast<int>(l) + spec_.base_level;
                if (BUILD_CHARS.find(ch) != std::string_view::npos) {
                    auto it = spec_.palette.find(ch);
                    // A build character without a palette entry takes the builder's colour instead
                    // of failing; only a token that is named but unknown is an error.
                    const std::string token = it == spec_.palette.end() ? "team" : it->second;
                    if (!PALETTE().contains(token))
                        throw SchematicError(spec_.name + ": unknown palette '" + token + "'");
                    cells_.push_back({u, f, h, token});
                } else if (ch == CLEAR_CHAR) {
                    clear_.push_back({u, f, h});
                } else if (ch != '.' && ch != ' ') {
                    throw SchematicError(spec_.name + ": unknown legend '" + std::string(1, ch) +
                                         "'");
                }
            }
        }
    }
    // A drawing made only of keep-clear cells is refused too. height() counts on at least one
    // block, since its maximum starts at the smallest int.
    if (cells_.empty()) throw SchematicError(spec_.name + ": empty schematic");
    // fit compares with "fill" alone and treats everything else as a deck, so a misspelt mode has
    // to be stopped here.
    if (spec_.ground_mode != "deck" && spec_.ground_mode != "fill")
        throw SchematicError(spec_.name + ": unknown ground mode '" + spec_.ground_mode + "'");
}

// Goes round the drawing constructor: the tokens are not checked against PALETTE, layers stay
// empty and the other fields keep their defaults. The cells live outside spec_, so operator== on
// two custom schematics compares name, purpose and tags but not their blocks.
Schematic Schematic::custom(std::string name, std::string purpose, std::vector<std::string> tags,
                            std::vector<SchematicCell> cells) {
    if (cells.empty()) throw SchematicError(name + ": empty schematic");
    Schematic schematic;
    schematic.spec_.name = std::move(name);
    schematic.spec_.purpose = std::move(purpose);
    schematic.spec_.tags = std::move(tags);
    schematic.spec_.palette = {{'#', "team"}};
    schematic.spec_.ground_mode = "deck";
    schematic.cells_ = std::move(cells);
    return schematic;
}

int Schematic::height() const {
    int top = std::numeric_limits<int>::min();
    for (const SchematicCell& cell : cells_) top = std::max(top, cell.h);
    return top + 1;
}

std::set<Column> Schematic::footprint() const {
    std::set<Column> columns;
    for (const SchematicCell& cell : cells_) columns.insert({cell.u, cell.f});
    for (const LocalCell& cell : clear_) columns.insert({cell[0], cell[1]});
    return columns;
}

// Measured from the anchor as a square, not a circle, and keep-clear columns count: a column at u
// = 3, f = -4 gives at least 4.
int Schematic::radius() const {
    int radius = 0;
    for (const auto& [u, f] : footprint()) radius = std::max({radius, std::abs(u), std::abs(f)});
    return radius;
}

Column forward_of(int rotation) {
    return FORWARD[static_cast<std::size_t>(mod4(rotation))];
}

Column right_of(int rotation) {
    const Column forward = forward_of(rotation);
    return {-forward.second, forward.first};
}

// With anchor (100, 50) and rotation 1, forward is (0, 1) and right is (-1, 0), so u = 2, f = 3
// lands at (98, 53).
Column local_to_world(Column anchor, int rotation, int u, int f) {
    const Column right = right_of(rotation);
    const Column forward = forward_of(rotation);
    return {anchor.first + u * right.first + f * forward.first,
            anchor.second + u * right.second + f * forward.second};
}

// Picks the axis with the largest dot product. The early return keeps NaN, infinite and near-zero
// directions out of the comparison.
int rotation_for_facing(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::abs(dx) + std::abs(dy) < 1e-9) return 0;
    int best = 0;
    double best_dot = -std::numeric_limits<double>::infinity();
    for (int rotation = 0; rotation < 4; ++rotation) {
        const Column forward = FORWARD[static_cast<std::size_t>(rotation)];
        const double dot = forward.first * dx + forward.second * dy;
        // The strict comparison lets the lower rotation win a tie, so the diagonal (1, 1) gives 0
        // rather than 1.
        if (dot > best_dot) {
            best_dot = dot;
            best = rotation;
        }
    }
    return best;
}

std::array<int, 4> Placement::bounds(int margin) const {
    int x0 = std::numeric_limits<int>::max(), x1 = std::numeric_limits<int>::min();
    int y0 = x0, y1 = x1;
    for (const auto& [x, y] : columns) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    // Without columns the limits would still be the int extremes, and applying the margin would
    // overflow; the anchor column stands in.
    if (columns.empty()) x0 = x1 = anchor[0], y0 = y1 = anchor[1];
    return {x0 - margin, x1 + margin, y0 - margin, y1 + margin};
}

// A linear scan, because cells is a list kept in build order; a caller with many lookups does
// better with a set of its own.
bool Placement::has_cell(const Cell& cell) const {
    return std::any_of(cells.begin(), cells.end(), [&](const auto& c) { return c.first == cell; });
}

// Works in stages: check each column, gather blocks and foundation, test the keep-clear cells,
// then judge the totals. The first refusal met is the one returned, so the order of stages decides
// which reason a caller sees when several apply.
FitResult fit(const SchematicPtr& schematic, const SolidFn& solid, Column anchor_xy, int ground_z,
              int rotation, int allow_obstruction) {
    rotation = mod4(rotation);
    const bool fill = schematic->ground_mode() == "fill";
    const int max_fill = schematic->spec().max_fill;
    const auto cell_columns = by_column(schematic->cells(), [](const SchematicCell& c) {
        return Column{c.u, c.f};
    });
    const auto clear_columns = by_column(schematic->clear(), [](const LocalCell& c) {
        return Column{c[0], c[1]};
    });

    // Every footprint column: world position and, in fill mode, its terrain top.
    std::map<Column, Column> world_of;
    std::map<Column, int> top_of;
    // Returns a reason, or an empty string when the column is usable. It fills world_of and
    // top_of, which the later loops read with operator[]; they rely on every column having passed
    // through here first.
    auto visit = [&](const Column& local) -> std::string {
        if (world_of.contains(local)) return "";
        const Column world = local_to_world(anchor_xy, rotation, local.first, local.second);
        if (world.first < MIN_FIT_COLUMN || world.first > MAX_FIT_COLUMN ||
            world.second < MIN_FIT_COLUMN || world.second > MAX_FIT_COLUMN)
            return "out_of_map";
        world_of[local] = world;
        if (fill) {
            const auto top = column_top(solid, world.first, world.second, ground_z, 3);
            // Accepts ground from one block above the anchor's level to max_fill below it. For
            // ground_z 60 and max_fill 2, tops 59 to 62 pass.
            if (!top || *top < ground_z - 1 || *top > ground_z + max_fill) return "uneven_ground";
            top_of[local] = *top;
        }
        return "";
    };
    for (const auto& group : cell_columns)
        if (std::string reason = visit(group.first); !reason.empty()) return {std::nullopt, reason};
    for (const auto& group : clear_columns)
        if (std::string reason = visit(group.first); !reason.empty()) return {std::nullopt, reason};

    Placement placement;
    placement.schematic = schematic;
    placement.anchor = {anchor_xy.first, anchor_xy.second, ground_z};
    placement.rotation = rotation;
    std::set<Cell> added;
    int obstructions = 0;
    for (const auto& [local, items] : cell_columns) {
        const auto [x, y] = world_of[local];
        if (fill) {
            const int top = top_of[local];
            int lowest = std::numeric_limits<int>::max();
            const SchematicCell* base = nullptr;
            for (const SchematicCell* cell : items) {
                lowest = std::min(lowest, cell->h);
                if (cell->h == 0 && base == nullptr) base = cell;
            }
            // Lower ground is filled only beneath a column whose lowest block is at h = 0. With
            // ground_z 60 and top 62, cells 60 and 61 are added in the token of that block,
            // closing the gap down to the terrain.
            if (top > ground_z && lowest == 0 && base != nullptr) {
                for (int z = ground_z; z < top; ++z) {
                    const Cell cell{x, y, z};
                    if (added.insert(cell).second) placement.cells.push_back({cell, base->token});
                    placement.foundation.insert(cell);
                }
            }
        }
        for (const SchematicCell* item : items) {
            const int z = ground_z - 1 - item->h;
            if (z < MIN_BUILD_Z || z > MAX_BUILD_Z) return {std::nullopt, "out_of_build_band"};
            if (solid(x, y, z)) {
                // In fill mode a solid cell at h = 0 is terrain one block high and simply takes
                // the place of the drawn block. Higher up, or anywhere in a deck, it counts as an
                // obstruction; in both cases the cell is left out of the build list.
                if (item->h >= 1 || !fill) ++obstructions;
                continue;
            }
            const Cell cell{x, y, z};
            if (added.insert(cell).second) placement.cells.push_back({cell, item->token});
        }
    }
    for (const auto& [local, items] : clear_columns) {
        const auto [x, y] = world_of[local];
        for (const LocalCell* item : items) {
            const int z = ground_z - 1 - (*item)[2];
            // No tolerance applies here: allow_obstruction covers blocks only, and one solid
            // keep-clear cell refuses the fit.
            if (solid(x, y, z)) return {std::nullopt, "clearance_blocked"};
            placement.clear.insert({x, y, z});
        }
    }
    if (obstructions > allow_obstruction) return {std::nullopt, "obstructed"};
    if (placement.cells.empty()) return {std::nullopt, "already_built"};
    // A drawing gives each local cell one character, so blocks and keep-clear cells cannot overlap
    // by themselves. A foundation can still reach a keep-clear cell drawn at h = -1, which lies at
    // z = ground_z.
    for (const Cell& cell : placement.clear)
        if (added.contains(cell)) return {std::nullopt, "clearance_conflict"};
    if (const auto& occupant = schematic->occupant()) {
        const auto [x, y] = local_to_world(anchor_xy, rotation, (*occupant)[0], (*occupant)[1]);
        // The middle of the column, raised above the support: ground_z 60 and occupant height 0
        // give z = 57.75.
        placement.occupant =
            std::array<double, 3>{x + 0.5, y + 0.5, ground_z - (*occupant)[2] - 2.25};
    }
    // Includes columns that hold only keep-clear cells, so bounds() covers the whole footprint and
    // not just the blocks.
    for (const auto& [local, world] : world_of) placement.columns.insert(world);
    return {std::move(placement), ""};
}

// The solid query is not involved, so cells that are already solid stay in the list, and
// foundation, clear and occupant stay empty.
Placement structure_placement(const std::string& name,
                              const std::vector<std::pair<Cell, std::string>>& cells,
                              std::optional<Cell> anchor, const std::string& purpose,
                              std::vector<std::string> tags) {
    std::vector<std::pair<Cell, std::string>> unique;
    std::map<Cell, std::size_t> where;
    for (const auto& [cell, token] : cells) {
        // A repeated cell keeps its first place in the order but takes the last token given.
        auto [it, fresh] = where.emplace(cell, unique.size());
        if (fresh)
            unique.push_back({cell, token});
        else
            unique[it->second].second = token;
    }
    if (unique.empty()) throw SchematicError("empty structure");
    if (!anchor) {
        Cell lowest = unique.front().first;
        for (const auto& [cell, token] : unique) {
            // The largest z is the lowest cell; among equals the smallest x, then y, wins, so the
            // anchor does not depend on input order.
            if (cell[2] > lowest[2] || (cell[2] == lowest[2] && cell < lowest)) lowest = cell;
        }
        // One below the lowest cell, which puts that cell at h = 0: for lowest z 60 the anchor is
        // 61, and a cell at z 59 gets h = 61 - 1 - 59 = 1. A given anchor may leave cells with
        // negative h.
        anchor = Cell{lowest[0], lowest[1], lowest[2] + 1};
    }
    std::vector<SchematicCell> local;
    for (const auto& [cell, token] : unique)
        local.push_back(
            {cell[0] - (*anchor)[0], cell[1] - (*anchor)[1], (*anchor)[2] - 1 - cell[2], token});
    Placement placement;
    placement.schematic = std::make_shared<const Schematic>(
        Schematic::custom(name, purpose, std::move(tags), std::move(local)));
    placement.anchor = *anchor;
    placement.rotation = 0;
    placement.cells = std::move(unique);
    for (const auto& [cell, token] : placement.cells) placement.columns.insert({cell[0], cell[1]});
    return placement;
}

Placement structure_placement(const std::string& name, const std::vector<Cell>& cells,
                              std::optional<Cell> anchor, const std::string& purpose,
                              std::vector<std::string> tags) {
    std::vector<std::pair<Cell, std::string>> tokens;
    tokens.reserve(cells.size());
    for (const Cell& cell : cells) tokens.push_back({cell, "team"});
    return structure_placement(name, tokens, anchor, purpose, std::move(tags));
}

}  // namespace kelvarn::bots::schematics

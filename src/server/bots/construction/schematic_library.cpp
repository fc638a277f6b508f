/*
 * Holds a fixed catalogue of building plans drawn as text, and the generators for stairs, bridges
 * and rings that fill part of it. Each plan is a stack of layers from the lowest up, each layer a
 * list of rows from front to back, each character one cell. The hand-drawn plans and the
 * generators both fill a SchematicSpec and turn it into a Schematic. The catalogue is built once,
 * on the first call to library(), and the lookups by name and by tag scan that same list in its
 * build order.
 */
#include "server/bots/construction/schematic_library.h"

#include <algorithm>

#include "shared/text.h"

namespace kelvarn::bots::schematics {

namespace {

using Layers = std::vector<std::vector<std::string>>;

// Palettes map a drawn character to a colour name. '_' and '.' have no entry in any palette here:
// the drawings use '_' for rooms, openings and headroom, and '.' for the rest of the rectangle.
const std::map<char, std::string> HUT_PALETTE{{'#', "wood"}, {'=', "dark"}, {'+', "brick"}};
const std::map<char, std::string> CONCRETE{{'#', "concrete"}, {'=', "dark"}, {'+', "olive"}};

// Leaves ground_mode and base_level at the defaults of SchematicSpec; of the plans here, only
// make_bridge sets them. The anchor is column first, then row.
SchematicSpec entry(std::string name, std::vector<std::string> tags, std::string purpose,
                    std::string description, Layers layers, std::pair<int, int> anchor,
                    std::map<char, std::string> palette, int builders,
                    std::optional<LocalCell> occupant = std::nullopt) {
    SchematicSpec spec;
    spec.name = std::move(name);
    spec.tags = std::move(tags);
    spec.purpose = std::move(purpose);
    spec.description = std::move(description);
    spec.layers = std::move(layers);
    spec.anchor = anchor;
    spec.palette = std::move(palette);
    spec.max_builders = builders;
    spec.occupant = occupant;
    return spec;
}

std::vector<SchematicPtr> build_library() {
    std::vector<Schematic> entries;
    entries.emplace_back(entry("sandbag_wall", {"cover", "barrier", "any"}, "cover",
                               "waist-high 5-wide sandbag line", {{"#####"}, {"#####"}}, {2, 0},
                               {{'#', "sand"}}, 2));
    entries.emplace_back(entry("cover_wall", {"cover", "barrier", "any"}, "cover",
                               "head-high 7-wide wall with two firing slits",
                               {{"#######"}, {"#_###_#"}, {"#######"}}, {3, 0}, {{'#', "concrete"}},
                               2));
    entries.emplace_back(entry(
        "corner_cover", {"cover", "barrier", "any"}, "cover", "L-shaped waist-high cover",
        {{"#####", "#....", "#...."}, {"#####", "#....", "#...."}}, {2, 1}, {{'#', "sand"}}, 2));
    // The door is the '_' in the fifth row, repeated in the sixth row so that the cell outside it
    // is drawn open too. The occupant's offset counts from the anchor: column 2, row 2 of layer 0
    // is a '_' in the middle of the room, so moving the anchor or the walls means checking that
    // this cell stays open.
    entries.emplace_back(entry("small_hut", {"shelter", "house", "any"}, "shelter",
                               "5x5 hut: back door, three windows, flat roof",
                               {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                                {"##_##", "#___#", "_____", "#___#", "##_##", ".._.."},
                                {"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                                {"=====", "=====", "=====", "=====", "=====", "....."}},
                               {2, 2}, HUT_PALETTE, 3, LocalCell{0, 0, 0}));
    entries.emplace_back(entry("bunker", {"shelter", "bunker", "defend", "any"}, "defend",
                               "7x5 bunker: wide front firing slit, back door, roof",
                               {{"#######", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                                {"#_____#", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                                {"#######", "#_____#", "#_____#", "#_____#", "###_###", "..._..."},
                                {"=======", "=======", "=======", "=======", "======="}},
                               {3, 2}, CONCRETE, 3, LocalCell{0, 0, 0}));
    entries.emplace_back(entry("pillbox", {"shelter", "pillbox", "defend", "any"}, "defend",
                               "5x5 pillbox: front and side slits, back door",
                               {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                                {"#___#", "_____", "#___#", "#___#", "##_##", ".._.."},
                                {"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                                {"=====", "=====", "=====", "=====", "====="}},
                               {2, 2}, CONCRETE, 3, LocalCell{0, 0, 0}));
    // The one hand-drawn plan without the "any" tag, so by_tag("any") does not return it. The
    // generated plans lack that tag as well.
    entries.emplace_back(entry("vip_shelter", {"vip", "shelter", "defend"}, "vip_shelter",
                               "VIP box around its occupant: slits, back door, roof",
                               {{"#####", "#___#", "#___#", "#___#", "##_##", ".._.."},
                                {"##_##", "#___#", "_____", "#___#", "##_##", ".._.."},
                                {"+++++", "+___+", "+___+", "+___+", "++_++", ".._.."},
                                {"=====", "=====", "=====", "=====", "====="}},
                               {2, 2}, {{'#', "concrete"}, {'+', "gold"}, {'=', "dark"}}, 4,
                               LocalCell{0, 0, 0}));
    // The four rows behind the platform form the stair: they are 4, 3, 2 and 1 blocks high going
    // outward, each with three '_' cells above. The platform is layer 4, so the occupant stands in
    // layer 5, where the parapet's back row is left open towards the stair. Changing the leg
    // height means changing the stair rows and the occupant's level with it.
    entries.emplace_back(entry("watchtower", {"overwatch", "tower", "climb", "any"}, "overwatch",
                               "4-high leg tower, 3x3 platform, parapet and back stair",
                               {{"#.#", "...", "#.#", ".#.", ".#.", ".#.", ".#."},
                                {"#.#", "...", "#.#", ".#.", ".#.", ".#.", "._."},
                                {"#.#", "...", "#.#", ".#.", ".#.", "._.", "._."},
                                {"#.#", "...", "#.#", ".#.", "._.", "._.", "._."},
                                {"###", "###", "###", "._.", "._.", "._.", "..."},
                                {"###", "#_#", "___", "._.", "._.", "...", "..."},
                                {"...", "___", "___", "._.", "...", "...", "..."},
                                {"...", "___", "___", "...", "...", "...", "..."}},
                               {1, 1}, {{'#', "wood"}}, 2, LocalCell{0, 0, 5}));
    // Layers 0 and 1 are solid under the 3x3 step, which puts the occupant in layer 2. The single
    // block in the back row of layer 0 splits the two-block climb into two one-block steps.
    entries.emplace_back(entry("sniper_nest", {"sniper", "overwatch", "any"}, "overwatch",
                               "2-high raised firing step with parapet and back step",
                               {{"###", "###", "###", ".#."},
                                {"###", "###", "###", "._."},
                                {"###", "#_#", "___", "._."},
                                {"...", "___", "___", "._."},
                                {"...", "___", "___", "..."}},
                               {1, 1}, {{'#', "olive"}}, 2, LocalCell{0, 0, 2}));
    entries.push_back(make_stair(4, 2, "stairs"));
    entries.push_back(make_ring(4, 2, "objective_ring"));
    entries.push_back(make_ring(7, 2, "base_ring", "concrete"));
    entries.push_back(make_bridge(4, "bridge_4"));
    entries.push_back(make_bridge(6, "bridge_6"));
    std::vector<SchematicPtr> out;
    out.reserve(entries.size());
    // Moves each plan into a shared, read-only object in the same order, so callers can keep a
    // pointer but cannot alter the catalogue.
    for (Schematic& schematic : entries)
        out.push_back(std::make_shared<const Schematic>(std::move(schematic)));
    return out;
}

}  // namespace

// The local static is built by the first caller, while concurrent first callers wait for it. If a
// generator throws during the build, the exception reaches the caller and the next call tries
// again.
const std::vector<SchematicPtr>& library() {
    static const std::vector<SchematicPtr> entries = build_library();
    return entries;
}

// Only the requested name is lowered, so "Bunker" finds "bunker", but an entry whose name holds
// capitals would not match. The first match wins, and an unknown name gives null, which callers
// must handle.
SchematicPtr get(std::string_view name) {
    const std::string wanted = text::to_lower(name);
    for (const SchematicPtr& schematic : library())
        if (schematic->name() == wanted) return schematic;
    return nullptr;
}

// Unlike get, this compares case exactly. Results keep library order, so "climb" gives the
// watchtower before the stairs; an unknown tag gives an empty list.
std::vector<SchematicPtr> by_tag(std::string_view tag) {
    std::vector<SchematicPtr> found;
    for (const SchematicPtr& schematic : library()) {
        const auto& tags = schematic->tags();
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) found.push_back(schematic);
    }
    return found;
}

Schematic make_stair(int height, int width, std::string name, const std::string& color) {
    // Checked before any cast to std::size_t, so a negative size cannot turn into a huge row
    // length.
    if (height < 1 || height > 12 || width < 1 || width > 3)
        throw SchematicError("stair dimensions out of range");
    Layers layers;
    // The three extra layers give the tallest step its full headroom: at height 4 its top block is
    // in layer 3 and its headroom fills layers 4 to 6.
    for (int h = 0; h < height + 3; ++h) {
        std::vector<std::string> rows;
        for (int k = height - 1; k >= 0; --k) {
            // k is a step's top block layer, counted down so that the tallest step is row 0. With
            // height 4, k = 1 gives '#' in layers 0 and 1, '_' in layers 2 to 4 and '.' above.
            const char ch = h <= k ? '#' : (h <= k + 3 ? '_' : '.');
            rows.emplace_back(static_cast<std::size_t>(width), ch);
        }
        layers.push_back(std::move(rows));
    }
    SchematicSpec spec;
    spec.name = name.empty() ? "stairs_" + std::to_string(height) + "x" + std::to_string(width)
                             : std::move(name);
    spec.layers = std::move(layers);
    // The anchor sits on the last row, the one-block step where the climb starts. An even width
    // has no middle column, so width 2 takes column 1.
    spec.anchor = {width / 2, height - 1};
    spec.palette = {{'#', color}};
    spec.tags = {"traversal", "climb", "stairs", "zombie"};
    spec.purpose = "traversal";
    spec.description = std::to_string(height) + "-step straight stair";
    spec.max_builders = 2;
    return Schematic(std::move(spec));
}

Schematic make_bridge(int length, std::string name, const std::string& color) {
    if (length < 1 || length > 10) throw SchematicError("bridge length out of range");
    Layers layers;
    for (int layer = 0; layer < 4; ++layer) {
        // Layer 0 is the one-wide deck and the three layers above it are headroom. The extra '.'
        // row added to every layer is the near end, before the first deck cell, and gives the
        // anchor at row length a place outside the deck.
        std::vector<std::string> rows(static_cast<std::size_t>(length), layer == 0 ? "#" : "_");
        rows.emplace_back(".");
        layers.push_back(std::move(rows));
    }
    SchematicSpec spec;
    spec.name = name.empty() ? "bridge_" + std::to_string(length) : std::move(name);
    spec.layers = std::move(layers);
    spec.anchor = {0, length};
    spec.palette = {{'#', color}};
    spec.tags = {"traversal", "bridge"};
    spec.purpose = "traversal";
    spec.description = std::to_string(length) + "-cell walking deck";
    spec.ground_mode = "deck";
    spec.base_level = -1;
    spec.max_builders = 1;
    return Schematic(std::move(spec));
}

// The ring is square: radius 4 gives 9x9 cells with the anchor in the exact centre, since the side
// is always odd.
Schematic make_ring(int radius, int height, std::string name, const std::string& color, bool gaps) {
    if (radius < 2 || radius > 8 || height < 1 || height > 3)
        throw SchematicError("ring dimensions out of range");
    const auto size = static_cast<std::size_t>(2 * radius + 1);
    std::vector<std::string> rows;
    for (std::size_t row = 0; row < size; ++row) {
        if (row == 0 || row + 1 == size) {
            rows.emplace_back(size, '#');
        } else {
            // Gaps open only the left and right sides, in the middle row; the front and back rows
            // stay solid. At radius 4 that leaves 30 of the 32 wall cells in a layer.
            const char side = gaps && row == static_cast<std::size_t>(radius) ? '_' : '#';
            rows.push_back(std::string(1, side) + std::string(size - 2, '.') + side);
        }
    }
    SchematicSpec spec;
    spec.name = name.empty() ? "ring_" + std::to_string(radius) : std::move(name);
    // Every layer copies the same rows, so a gap runs the full height of the wall.
    spec.layers = Layers(static_cast<std::size_t>(height), rows);
    spec.anchor = {radius, radius};
    spec.palette = {{'#', color}};
    spec.tags = {"objective", "defend", "ring", "barrier"};
    spec.purpose = "objective";
    spec.description = "defensive ring radius " + std::to_string(radius);
    spec.max_builders = 4;
    return Schematic(std::move(spec));
}

}  // namespace kelvarn::bots::schematics

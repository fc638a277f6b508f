/*
 * Reads a Map Creator project from its JSON sidecar, holds it in memory, edits it and writes it
 * back. UGCProject::load checks the text and the shape of the document and gathers
 * UGCProjectFields; the UGCProject constructor then normalizes codes, cleans text and enforces
 * limits. Edits go through place_placement, remove and set_target_mode, which mark the project as
 * modified since publishing. The retail tables supply mode ids, marker teams and objective rows,
 * and validation counts placements against those rows. Saving first recomputes the tags from that
 * validation, so the written tags follow the placements. Refused input is reported as ValueError,
 * while an edit that changes nothing returns an empty optional.
 */
#include "hosts/map_creator/ugc_project.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "server/base/atomic_file.h"
#include "server/base/bounded_json.h"
#include "server/world/map_metadata.h"
#include "shared/bounded_file.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::ugc {
namespace fs = std::filesystem;

namespace {

// The position in this list is the item id: item_name indexes it and item_id searches it. The
// names are written into sidecars, so reordering or renaming entries changes what stored projects
// mean. A list that is too short would still compile and leave empty names at the end.
constexpr std::array<std::string_view, ITEM_COUNT> ITEM_NAMES{
    "ugc_health_drop",      "ugc_ammo_drop",       "ugc_block_drop",       "ugc_bomb_drop",
    "ugc_spawngreen_small", "ugc_spawngreen_med",  "ugc_spawngreen_large", "ugc_spawnblue_small",
    "ugc_spawnblue_med",    "ugc_spawnblue_large", "ugc_basegreen_small",  "ugc_basegreen_med",
    "ugc_basegreen_large",  "ugc_baseblue_small",  "ugc_baseblue_med",     "ugc_baseblue_large",
    "ugc_base_small",       "ugc_base_med",        "ugc_base_large"};

std::string join_views(const auto& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Counts code points rather than bytes, so the cut cannot fall inside a multi-byte UTF-8
// character. Text within the limit is returned as it came, without being encoded again.
std::string cut_characters(std::string_view value, std::size_t limit) {
    std::u32string points = utf8::decode(value);
    if (points.size() <= limit) return std::string(value);
    points.resize(limit);
    return utf8::encode(points);
}

// Strings come back without JSON quotes and null becomes "None"; other values give their JSON
// text, so 12 becomes "12" and true becomes "true".
std::string json_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    return value.dump();
}

// A JSON value's truth as a document of another program writes it: zero, empty and null are false.
bool truth(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Only the length of a string counts, so the text "false" is true here.
    if (value.is_string()) return !value.get<std::string>().empty();
    // What is left is an array or an object, which is true when it has at least one element.
    return !value.empty();
}

// A whole number from a JSON number (a fraction cut toward zero); ValueError otherwise.
std::int64_t json_int(const nlohmann::json& value, std::string_view message) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError(std::string(message));
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The bound lies just below 2^63 (about 9.22e18), so the cast below stays in range;
        // casting a larger double, an infinity or a NaN would be undefined. A value of -2.9 passes
        // and becomes -2.
        if (!std::isfinite(v) || std::abs(v) > 9.0e18) throw ValueError(std::string(message));
        return static_cast<std::int64_t>(std::trunc(v));
    }
    throw ValueError(std::string(message));
}

// Capped at 2 because remove only needs to tell apart the same cell (0), a cell sharing a face (1)
// and anything further. A diagonal neighbour, one step off in both x and y, already gives 2.
int squared_distance(const UGCPlacement& p, int x, int y, int z) {
    const long dx = p.x - x, dy = p.y - y, dz = p.z - z;
    const long d = dx * dx + dy * dy + dz * dz;
    return d > 2 ? 2 : static_cast<int>(d);
}

// Null when the retail table has no row of that name; validation skips such names.
const retail::RetailValue* objective_row(std::string_view name) {
    return retail::UGC_OBJECTIVES_TYPES().find(retail::RetailValue(std::string(name)));
}

}  // namespace

// Accepts a key, a stem or a path to a terrain file in any letter case:
// "maps/GrasslandBaseplate.vxl" is reduced to "grasslandbaseplate" before the search. The result
// refers to an entry of TERRAINS, not to a copy.
const TerrainSpec& terrain_spec(std::string_view value) {
    std::string stem(text::strip(value));
    stem = fs::path(stem).stem().string();
    const std::string folded = utf8::case_folded(stem);
    // Keys are tried over the whole table before any stem, so a key wins over an earlier entry's
    // stem. The key is compared as it is written, so keys in the table have to be in case-folded
    // form.
    for (const auto& terrain : TERRAINS) {
        if (folded == terrain.key) return terrain;
    }
    for (const auto& terrain : TERRAINS) {
        if (folded == utf8::case_folded(terrain.stem)) return terrain;
    }
    std::vector<std::string_view> keys;
    for (const auto& terrain : TERRAINS) keys.push_back(terrain.key);
    throw ValueError("unknown UGC terrain " + text::quoted(value) +
                     "; choose one of: " + join_views(keys));
}

// Gives the stored form of a target mode: surrounding space and letter case are dropped and two
// long names are shortened, so " Zombie " becomes "zom". Code that compares modes with == relies
// on both sides having passed through here.
std::string normalize_target_mode(std::string_view value) {
    std::string code = text::to_lower(text::strip(value));
    if (code == "zombie") code = "zom";
    if (code == "territory") code = "tc";
    if (std::find(TARGET_MODES.begin(), TARGET_MODES.end(), code) == TARGET_MODES.end()) {
        throw ValueError("unsupported UGC target mode " + text::quoted(value) +
                         "; choose one of: " + join_views(TARGET_MODES));
    }
    return code;
}

int mode_id(std::string_view code) {
    std::string key = text::to_lower(code);
    // The common mode is accepted before normalization, which is meant for target modes; other
    // codes have to pass normalize_target_mode.
    if (key != COMMON_MODE) key = normalize_target_mode(code);
    const auto* id = retail::MODE_MODE_IDS().find(retail::RetailValue(key));
    if (id == nullptr) throw ValueError("unsupported UGC target mode " + text::quoted(code));
    return static_cast<int>(id->as_int());
}

// The reverse of mode_id, but an unknown id or a row that is not text gives an empty optional
// instead of an exception.
std::optional<std::string> mode_code_of_id(int id) {
    const auto* code = retail::MODE_IDS_MODE().find(retail::RetailValue(id));
    if (code == nullptr || code->kind() != retail::RetailValue::Kind::Text) return std::nullopt;
    return code->as_text();
}

std::string item_name(int item) {
    if (item < 0 || item >= ITEM_COUNT) {
        throw ValueError("unknown UGC item id " + std::to_string(item));
    }
    return std::string(ITEM_NAMES[static_cast<std::size_t>(item)]);
}

// Takes an id as a number, as digits in a string, or as an item name in any letter case: 3, "3"
// and "UGC_BOMB_DROP" all give 3. Other JSON types, fractions and booleans included, leave id at
// -1 and fail the range check at the end.
int item_id(const nlohmann::json& value) {
    std::int64_t id = -1;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // A large unsigned value is turned into -1 so that it meets the same refusal as any other
        // unknown id.
        id = value.is_number_unsigned() && value.get<std::uint64_t>() > INT32_MAX
                 ? -1
                 : value.get<std::int64_t>();
    } else if (value.is_string()) {
        const std::string text(text::strip(value.get<std::string>()));
        if (auto number = text::parse_int(text)) {
            id = *number;
        } else {
            const std::string folded = text::to_lower(text);
            for (std::size_t i = 0; i < ITEM_NAMES.size(); ++i) {
                if (ITEM_NAMES[i] == folded) id = static_cast<std::int64_t>(i);
            }
        }
    }
    if (id < 0 || id >= ITEM_COUNT) throw ValueError("unknown UGC item " + json_text(value));
    return static_cast<int>(id);
}

// Picks the mode for an item placed without an explicit one. The choice depends on the order of
// ids: the bomb point is fixed to "oc", items after it belong to the current target mode, and
// items before it get the common mode, which validation counts for any mode.
std::string authored_mode_for_item(int item, std::string_view target_mode) {
    if (item == BOMB_POINT_ITEM) return "oc";
    if (item > BOMB_POINT_ITEM && item < ITEM_COUNT) return normalize_target_mode(target_mode);
    return std::string(COMMON_MODE);
}

int marker_team(int item) {
    const auto* team = retail::UGC_ENTITY_TEAMS().find(retail::RetailValue(item));
    if (team != nullptr && team->is_whole()) {
        const auto value = team->as_int();
        // Only the two playing teams are taken from the table; a missing row, a value that is not
        // whole or another team number makes the marker neutral.
        if (value == retail::TEAM1 || value == retail::TEAM2) return static_cast<int>(value);
    }
    return retail::TEAM_NEUTRAL;
}

// Builds an ASCII name from free text, replacing each run of other bytes with one underscore. "My
// map!" first becomes "My_map_" and, after trimming, "My_map". A letter outside ASCII takes
// several bytes but still yields a single underscore.
std::string project_slug(std::string_view value) {
    const std::string_view stripped = text::strip(value);
    std::string out;
    bool in_run = false;
    for (char c : stripped) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    // Leading and trailing separators go. If nothing else is present the name is refused, so the
    // result is never empty.
    const auto first = out.find_first_not_of("_-");
    if (first == std::string::npos) {
        throw ValueError("UGC project name must contain a letter or digit");
    }
    out = out.substr(first, out.find_last_not_of("_-") - first + 1);
    // The text is plain ASCII by now, so cutting by bytes cannot split a character.
    if (out.size() > 64) out.resize(64);
    return out;
}

// NUL bytes are removed before stripping, so that spaces behind a leading NUL are stripped too.
// The fallback is used when nothing remains, and it is subject to the same limit, counted in
// characters.
std::string clean_text(std::string_view value, std::string_view fallback, std::size_t limit) {
    std::string without_nul;
    for (char c : value) {
        if (c != '\0') without_nul += c;
    }
    std::string cleaned(text::strip(without_nul));
    if (cleaned.empty()) cleaned = std::string(fallback);
    return cut_characters(cleaned, limit);
}

std::array<int, 4> rgba(const nlohmann::json& value) {
    const char* message = "ground colors must be four-byte RGBA values";
    if (!value.is_array() || value.size() != 4) throw ValueError(message);
    std::array<int, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& component = value[i];
        if (!component.is_number() || component.is_boolean()) throw ValueError(message);
        // Keeps the low eight bits instead of refusing values outside 0..255: 300 becomes 44 and
        // -1 becomes 255. Fractions are cut toward zero first.
        out[i] = static_cast<int>(static_cast<std::uint64_t>(json_int(component, message)) & 0xFF);
    }
    return out;
}

// Lowercases and strips the tags, drops empty ones and keeps the first of each duplicate in its
// original order. "map" is put in front only when absent: {"TDM"} gives {"map", "tdm"}, while
// {"TDM", "map"} keeps its order.
std::vector<std::string> normalized_tags(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& value : values) {
        std::string tag = text::to_lower(text::strip(value));
        if (tag.empty() || std::find(out.begin(), out.end(), tag) != out.end()) continue;
        out.push_back(std::move(tag));
    }
    if (std::find(out.begin(), out.end(), "map") == out.end()) out.insert(out.begin(), "map");
    return out;
}

// --- UGCPlacement -----------------------------------------------------------------------------

UGCPlacement::UGCPlacement(int x_, int y_, int z_, int item, std::string_view mode_)
    : x(x_), y(y_), z(z_), item_id(item) {
    // place_placement and from_sidecar both build placements through this constructor and leave
    // the checks on world bounds to it.
    if (x < 0 || x >= WORLD_XY || y < 0 || y >= WORLD_XY) {
        throw ValueError("UGC entity is outside the 512x512 world: (" + std::to_string(x) + ", " +
                         std::to_string(y) + ", " + std::to_string(z) + ")");
    }
    if (z < 0 || z >= WORLD_Z) {
        throw ValueError("UGC entity z is outside 0..255: " + std::to_string(z));
    }
    if (item < 0 || item >= ITEM_COUNT) {
        throw ValueError("unknown UGC item id " + std::to_string(item));
    }
    // A placement may carry the common mode as well as a target mode, so the common mode is tested
    // before normalize_target_mode can refuse it.
    const std::string folded = text::to_lower(text::strip(mode_));
    mode = folded == COMMON_MODE ? std::string(COMMON_MODE) : normalize_target_mode(mode_);
}

nlohmann::ordered_json UGCPlacement::to_sidecar() const {
    nlohmann::ordered_json out;
    out["position"] = {x, y, z};
    out["mode"] = mode;
    // The item is stored by name; item_id reads back either a name or a number.
    out["item"] = item_name(item_id);
    return out;
}

UGCPlacement UGCPlacement::from_sidecar(const nlohmann::json& value) {
    if (!value.is_object()) throw ValueError("UGC entity must be an object");
    const auto position = value.find("position");
    if (position == value.end() || !position->is_array()) {
        throw ValueError("UGC entity position must be a three-number array");
    }
    if (position->size() != 3) {
        throw ValueError("UGC entity position must contain exactly three values");
    }
    const char* numbers = "UGC entity position must be a three-number array";
    std::array<std::int64_t, 3> cell{};
    for (std::size_t i = 0; i < 3; ++i) {
        if ((*position)[i].is_boolean()) throw ValueError(numbers);
        // Fractions are accepted and cut toward zero, so 12.9 becomes 12 and -0.5 becomes 0, which
        // is inside the world.
        cell[i] = json_int((*position)[i], numbers);
        // Far outside the world either way; kept in range for the int fields.
        cell[i] = std::clamp<std::int64_t>(cell[i], -1, 100000);
    }
    // A row without an item gets -1, which item_id refuses, so the item is required. A missing
    // mode is allowed and falls back to "nor".
    const int item = ugc::item_id(value.value("item", nlohmann::json(-1)));
    const nlohmann::json mode = value.value("mode", nlohmann::json("nor"));
    return UGCPlacement(static_cast<int>(cell[0]), static_cast<int>(cell[1]),
                        static_cast<int>(cell[2]), item, json_text(mode));
}

// An empty list counts as complete, so a mode for which no objective rows were found is reported
// as complete.
bool UGCValidation::complete() const {
    return std::all_of(objectives.begin(), objectives.end(),
                       [](const UGCObjectiveStatus& row) { return row.complete(); });
}

// --- UGCProject -------------------------------------------------------------------------------

UGCProject::UGCProject(UGCProjectFields f) {
    // Checked while the value is still 64 bits wide, before the narrowing below could turn a large
    // number into a valid index.
    if (f.prefab_set && (*f.prefab_set < 0 || *f.prefab_set > 5)) {
        throw ValueError("prefab_set must be a retail palette index from 0 to 5");
    }
    if (f.prefab_set) prefab_set = static_cast<int>(*f.prefab_set);
    target_mode = normalize_target_mode(f.target_mode);
    // Stores the table's own stem whatever spelling came in, so terrain() can look it up again
    // later. An unknown baseplate throws here.
    baseplate = std::string(terrain_spec(f.baseplate).stem);
    title = clean_text(f.title, UNTITLED_TITLE, TITLE_LIMIT);
    description = clean_text(f.description, UNDESCRIBED_DESCRIPTION, DESCRIPTION_LIMIT);
    author = clean_text(f.author, UNKNOWN_AUTHOR, AUTHOR_LIMIT);
    // Counted before duplicates go: a file cannot smuggle more rows than the limit.
    if (f.placements.size() > MAX_UGC_ENTITIES) {
        throw ValueError("UGC project exceeds " + std::to_string(MAX_UGC_ENTITIES) + " entities");
    }
    for (auto& placement : f.placements) {
        // The first of several equal placements stays and the order is preserved; remove uses that
        // order to prefer the newest.
        if (std::find(placements.begin(), placements.end(), placement) == placements.end()) {
            placements.push_back(std::move(placement));
        }
    }
    for (const auto& color : f.ground_colors) {
        // Surplus colors are dropped without an error, whereas surplus placements refuse the whole
        // project.
        if (ground_colors.size() >= MAX_GROUND_COLORS) break;
        ground_colors.push_back(
            {color[0] & 0xFF, color[1] & 0xFF, color[2] & 0xFF, color[3] & 0xFF});
    }
    skybox_name = std::move(f.skybox_name);
    use_overhead_image = f.use_overhead_image;
    vrn_ugc_handle = f.vrn_ugc_handle;
    modified_since_publish = f.modified_since_publish;
    tags = normalized_tags(f.tags);
}

const TerrainSpec& UGCProject::terrain() const {
    return terrain_spec(baseplate);
}

// Without a palette choice the prefabs follow the baseplate's terrain. The index needs no check
// here because the constructor accepts only 0 to 5.
const TerrainSpec& UGCProject::prefab_terrain() const {
    if (!prefab_set) return terrain();
    return terrain_spec(PREFAB_SET_TERRAINS[static_cast<std::size_t>(*prefab_set)]);
}

// Returns a copy of the new placement, or an empty optional when the project is full or already
// holds an equal one. A bad item, mode or coordinate throws ValueError, but only if there is room,
// since the limit is tested first.
std::optional<UGCPlacement> UGCProject::place_placement(int x, int y, int z,
                                                        const nlohmann::json& item,
                                                        std::optional<std::string> mode) {
    if (placements.size() >= MAX_UGC_ENTITIES) return std::nullopt;
    const int id = item_id(item);
    UGCPlacement placement(x, y, z, id, mode ? *mode : authored_mode_for_item(id, target_mode));
    if (std::find(placements.begin(), placements.end(), placement) != placements.end()) {
        return std::nullopt;
    }
    placements.push_back(placement);
    modified_since_publish = true;
    return placement;
}

// Removes at most one placement, in the given cell or in one sharing a face with it. The item is a
// preference and not a filter: if no such item is in reach, another one is removed, so callers
// should use the returned placement to learn what went. An unknown item throws even when nothing
// is near.
std::optional<UGCPlacement> UGCProject::remove(int x, int y, int z,
                                               const std::optional<nlohmann::json>& item) {
    const std::optional<int> wanted =
        item ? std::optional<int>(item_id(*item)) : std::optional<int>();
    std::optional<std::size_t> best;
    std::tuple<int, int, int, long> best_rank{};
    // The decrement inside the condition lets the unsigned index reach 0 and stop without
    // wrapping.
    for (std::size_t i = placements.size(); i-- > 0;) {
        const UGCPlacement& p = placements[i];
        const int distance = squared_distance(p, x, y, z);
        if (distance > 1) continue;
        // The smallest rank wins, compared from left to right: current or common mode, wanted
        // item, distance, then the highest index, which is the newest. A wanted item one cell away
        // (0, 0, 1) therefore beats a different item in the exact cell (0, 1, 0).
        const std::tuple<int, int, int, long> rank{
            p.mode == COMMON_MODE || p.mode == target_mode ? 0 : 1,
            !wanted || p.item_id == *wanted ? 0 : 1, distance, -static_cast<long>(i)};
        if (!best || rank < best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    if (!best) return std::nullopt;
    // Copied before the erase, which shifts later placements into this slot.
    UGCPlacement removed = placements[*best];
    placements.erase(placements.begin() + static_cast<std::ptrdiff_t>(*best));
    modified_since_publish = true;
    return removed;
}

// Counts the placements toward each objective of one mode, the project's own unless another is
// given. It changes nothing, so publishable_modes can try one mode after another.
UGCValidation UGCProject::validation(std::optional<std::string_view> mode) const {
    UGCValidation out;
    out.mode = normalize_target_mode(mode ? *mode : std::string_view(target_mode));
    std::vector<std::string> names;
    const auto& lists = retail::UGC_OBJECTIVES();
    std::vector<std::string> common;
    if (const auto* row = lists.find(retail::RetailValue("COMMON"))) {
        for (const auto& name : row->items()) common.push_back(name.as_text());
    }
    if (const auto* row = lists.find(retail::RetailValue(out.mode))) {
        for (const auto& name : row->items()) names.push_back(name.as_text());
    }
    // Mode objectives go before the common ones, and the stable sort below keeps that order among
    // equal priorities.
    names.insert(names.end(), common.begin(), common.end());
    for (const std::string& name : names) {
        const auto* row = objective_row(name);
        if (row == nullptr) continue;
        UGCObjectiveStatus status;
        status.objective_id = name;
        // Relies on each objective row having "min", "max", "priority" and "entity_ids", since the
        // lookups are dereferenced directly.
        status.minimum = static_cast<int>(row->find(retail::RetailValue("min"))->as_int());
        status.maximum = static_cast<int>(row->find(retail::RetailValue("max"))->as_int());
        status.priority = static_cast<int>(row->find(retail::RetailValue("priority"))->as_int());
        // A set, so an id listed twice in a row still counts a placement once.
        std::set<int> items;
        for (const auto& id : row->find(retail::RetailValue("entity_ids"))->items()) {
            items.insert(static_cast<int>(id.as_int()));
        }
        for (const auto& p : placements) {
            // Placements authored for another mode stay in the project but do not count here. One
            // placement can count toward several objectives that list its item.
            if (items.contains(p.item_id) && (p.mode == COMMON_MODE || p.mode == out.mode)) {
                ++status.value;
            }
        }
        out.objectives.push_back(std::move(status));
    }
    std::stable_sort(out.objectives.begin(), out.objectives.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    return out;
}

// Runs a full validation per target mode and keeps the order of TARGET_MODES, which becomes the
// order of the tags.
std::vector<std::string> UGCProject::publishable_modes() const {
    std::vector<std::string> out;
    for (const auto mode : TARGET_MODES) {
        if (validation(mode).complete()) out.emplace_back(mode);
    }
    return out;
}

// Replaces the tags outright, so tags read from a sidecar survive only until the next to_sidecar
// call.
const std::vector<std::string>& UGCProject::refresh_tags() {
    tags = {"map"};
    for (auto& mode : publishable_modes()) tags.push_back(std::move(mode));
    return tags;
}

void UGCProject::set_target_mode(std::string_view value) {
    // An unsupported mode throws here, before anything has changed. Existing placements keep the
    // mode they were authored for, so objective counts can drop after a switch.
    target_mode = normalize_target_mode(value);
    modified_since_publish = true;
}

// Not const, because the tags are recomputed first. The ordered JSON type writes the keys in the
// order they are added here.
nlohmann::ordered_json UGCProject::to_sidecar() {
    refresh_tags();
    nlohmann::ordered_json doc;
    doc["use_overhead_image"] = use_overhead_image;
    doc["description"] = description;
    doc["title"] = title;
    auto entities = nlohmann::ordered_json::array();
    for (const auto& p : placements) entities.push_back(p.to_sidecar());
    doc["ugc_entities"] = std::move(entities);
    auto colors = nlohmann::ordered_json::array();
    for (const auto& c : ground_colors) colors.push_back({c[0], c[1], c[2], c[3]});
    doc["ground_colors"] = std::move(colors);
    doc["skybox_name"] = skybox_name;
    doc["vrn_ugc_handle"] = vrn_ugc_handle;
    doc["author"] = author;
    doc["baseplate"] = baseplate;
    doc["modified_since_publish"] = modified_since_publish;
    doc["tags"] = tags;
    doc["ugc_target_mode"] = target_mode;
    doc["prefab_set"] = prefab_set ? nlohmann::ordered_json(*prefab_set) : nullptr;
    return doc;
}

std::string UGCProject::sidecar_text() {
    // Indents by four spaces and writes characters outside ASCII as UTF-8. Invalid bytes become
    // the replacement character; the default handler would throw and the save would fail.
    return to_sidecar().dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The whole text is built before the file is touched. Saving leaves modified_since_publish as it
// is, since saving is not publishing.
fs::path UGCProject::save(const fs::path& path) {
    atomic_write(path, sidecar_text());
    return path;
}

// Reads in three stages: bounded file bytes, bounded JSON, then fields whose limits and spelling
// are settled by the constructor. Refusals in each stage are thrown as ValueError and no partial
// project is returned.
UGCProject UGCProject::load(const fs::path& path, std::optional<std::string> forced_mode) {
    std::string text;
    try {
        // A regular file of bounded size only: a FIFO would block the host.
        text = read_regular_file(path, world::MAX_SIDECAR_BYTES);
    } catch (const UnreadableFile& refusal) {
        throw ValueError("cannot read UGC sidecar " + path.string() + ": " + refusal.reason());
    }
    // A leading UTF-8 byte order mark is dropped so that the parser starts at the JSON itself.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (!utf8::is_valid(text)) throw ValueError("UGC sidecar is not UTF-8 text: " + path.string());
    // Depth-bounded: reading the document copies parts of it, and a copy recurses per level.
    const nlohmann::json doc = parse_bounded(text);
    if (doc.is_discarded()) {
        throw ValueError("UGC sidecar is not valid JSON (or nests deeper than " +
                         std::to_string(MAX_JSON_DEPTH) + " levels): " + path.string());
    }
    if (!doc.is_object()) throw ValueError("UGC sidecar root must be an object: " + path.string());

    UGCProjectFields f;
    // A missing key means no entities, but a key that is present with null or another type is
    // refused.
    const auto entities = doc.value("ugc_entities", nlohmann::json::array());
    if (!entities.is_array()) throw ValueError("ugc_entities must be an array");
    // The limit is checked before reading rows, so a huge file costs no object per row.
    if (entities.size() > MAX_UGC_ENTITIES) {
        throw ValueError("UGC project exceeds " + std::to_string(MAX_UGC_ENTITIES) + " entities");
    }
    for (const auto& row : entities) f.placements.push_back(UGCPlacement::from_sidecar(row));

    std::vector<std::string> tags;
    const auto tag_rows = doc.value("tags", nlohmann::json::array());
    if (!tag_rows.is_array()) throw ValueError("tags must be an array");
    for (const auto& tag : tag_rows) tags.push_back(json_text(tag));

    auto is_target = [](const std::string& code) {
        return std::find(TARGET_MODES.begin(), TARGET_MODES.end(), code) != TARGET_MODES.end();
    };
    std::string mode = "tdm";
    // The mode comes from the caller first, then from a recognized "ugc_target_mode", then from
    // the first tag naming a target mode, and otherwise it is "tdm". A forced mode is not checked
    // here; the constructor throws if it is unsupported.
    if (forced_mode) {
        mode = *forced_mode;
    } else if (doc.contains("ugc_target_mode") &&
               is_target(text::to_lower(text::strip(json_text(doc["ugc_target_mode"]))))) {
        mode = text::to_lower(text::strip(json_text(doc["ugc_target_mode"])));
    } else {
        for (const auto& tag : tags) {
            if (is_target(text::to_lower(tag))) {
                mode = text::to_lower(tag);
                break;
            }
        }
    }
    f.target_mode = mode;
    f.tags = tags;
    // The fallback applies only when the key is absent; a value of another type is turned into
    // text, so a title of 12 becomes "12". A missing title takes the file's name without its
    // extension.
    auto text_of = [&](const char* key, std::string fallback) {
        return doc.contains(key) ? json_text(doc[key]) : fallback;
    };
    f.title = text_of("title", path.stem().string());
    f.description = text_of("description", std::string(UNDESCRIBED_DESCRIPTION));
    f.author = text_of("author", std::string(UNKNOWN_AUTHOR));
    f.baseplate = text_of("baseplate", "GrasslandBaseplate");
    f.skybox_name = text_of("skybox_name", "");
    const auto colors = doc.value("ground_colors", nlohmann::json::array());
    if (!colors.is_array()) throw ValueError("ground colors must be four-byte RGBA values");
    for (const auto& color : colors) {
        // Stops before reading the next color, so rows past the limit are not even checked.
        if (f.ground_colors.size() >= MAX_GROUND_COLORS) break;
        f.ground_colors.push_back(rgba(color));
    }
    f.use_overhead_image = doc.contains("use_overhead_image") && truth(doc["use_overhead_image"]);
    if (doc.contains("vrn_ugc_handle")) {
        const auto& handle = doc["vrn_ugc_handle"];
        // Read directly as unsigned, which keeps handles above INT64_MAX intact. Other numbers go
        // through json_int, and a negative one wraps: -1 is stored as 18446744073709551615.
        if (handle.is_number_unsigned()) {
            f.vrn_ugc_handle = handle.get<std::uint64_t>();
        } else {
            f.vrn_ugc_handle =
                static_cast<std::uint64_t>(json_int(handle, "vrn_ugc_handle must be an integer"));
        }
    }
    // A sidecar without this key counts as modified, the opposite default to use_overhead_image.
    f.modified_since_publish =
        !doc.contains("modified_since_publish") || truth(doc["modified_since_publish"]);
    // Null is what to_sidecar writes when no palette is chosen, so it reads the same as a missing
    // key.
    if (doc.contains("prefab_set") && !doc["prefab_set"].is_null()) {
        const auto& set = doc["prefab_set"];
        // Fractions are refused here rather than cut as they are for positions.
        if (!set.is_number_integer() && !set.is_number_unsigned()) {
            throw ValueError("prefab_set must be a retail palette index from 0 to 5");
        }
        // Unsigned values above 5 become 6, which the constructor refuses with its range error;
        // negative values pass through and are refused there too.
        f.prefab_set =
            set.is_number_unsigned() && set.get<std::uint64_t>() > 5 ? 6 : set.get<std::int64_t>();
    }
    return UGCProject(std::move(f));
}

void atomic_write(const fs::path& path, std::string_view data) {
    // Creates missing folders so that a first save into a new directory works. A bare file name
    // has no parent path, so there is nothing to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    replace_file_atomically(path, data);
}

}  // namespace kelvarn::ugc

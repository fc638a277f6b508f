/*
 * Builds one MapMetadata record for a map from the sidecar files beside it, with built-in tables
 * filling the gaps. load_map_metadata merges the sidecars into a SidecarDocument, then settles the
 * fields in sequence. The order matters: the skybox comes first because the default fog and the
 * default ambience are both looked up by its name. Raw JSON values pass through the normalize
 * functions, which answer malformed input with nullopt or fewer rows, so a bad value costs a field
 * or a row and not the whole load. Zones and entities are added to the same record by
 * apply_legacy_layout and apply_ugc_entities.
 */
#include "server/world/map_metadata.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "server/base/bounded_json.h"
#include "server/base/logging.h"
#include "server/world/map_layout.h"
#include "server/world/retail_catalogue.h"
#include "server/world/sidecar_literal.h"
#include "server/world/sidecar_values.h"
#include "shared/bounded_file.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::world {
namespace {

Logger logger() {
    return get_logger("server.map_metadata");
}

// The allow list for both sidecar forms. A key absent from this set is dropped while decoding, so
// SidecarDocument::find returns nullptr for it later. A new setting must be added here before
// load_map_metadata can see it. The one exception is ugc_entities, which decode_sidecar admits
// separately and just for JSON.
const std::set<std::string>& legacy_keys() {
    static const std::set<std::string> keys{"skybox_texture",
                                            "skybox_name",
                                            "skybox",
                                            "fog_color",
                                            "gravity",
                                            "light_color",
                                            "light_direction",
                                            "back_light_color",
                                            "back_light_direction",
                                            "ambient_light_color",
                                            "ambient_light_intensity",
                                            "ambient_sounds",
                                            "static_light_color0",
                                            "static_light_color1",
                                            "ammo_crate_drop_points",
                                            "health_crate_drop_points",
                                            "block_crate_drop_points",
                                            "team_one_spawn_area",
                                            "team_two_spawn_area",
                                            "team_one_base_point",
                                            "team_one_base_w_h_d",
                                            "team_two_base_point",
                                            "team_two_base_w_h_d",
                                            "team_one_min_destruction",
                                            "team_two_min_destruction",
                                            "mh_base_points",
                                            "mh_base_w_h_d",
                                            "occupation_base_point",
                                            "occupation_base_w_h_d",
                                            "occupation_bomb_points",
                                            "diamond_base_points",
                                            "diamond_base_w_h_d",
                                            "diamond_base_teams",
                                            "diamond_base_capacity",
                                            "ctf_base_points",
                                            "ctf_base_w_h_d",
                                            "tc_base_points",
                                            "tc_base_w_h_d",
                                            "oc_team_one_spawn_area",
                                            "oc_team_two_spawn_area",
                                            "zombie_spawn_area",
                                            "survivor_spawn_area",
                                            "team_one_spawn",
                                            "team_two_spawn",
                                            "ground_colors",
                                            "name",
                                            "cap_limit",
                                            "time_limit"};
    return keys;
}

// Keys are lower-case map file stems, since load_map_metadata lowers the stem before comparing.
// Being listed here is also what makes a map count as official.
struct StockMap {
    std::string_view key;
    std::string_view skybox;
};
// The array size is written by hand. A new row needs the count raised with it, and a count that is
// too high would leave trailing rows with empty keys.
constexpr std::array<StockMap, 28> STOCK_SKYBOXES{{
    {"20thcenturytown", "WW1.txt"},      {"alcatraz", "Alcatraz.txt"},
    {"ancientegypt", "Egypt.txt"},       {"arcticbase", "ArcticBase.txt"},
    {"atlantis", "Atlantis.txt"},        {"blockness", "User_Grassland.txt"},
    {"brancastle", "BranCastle.txt"},    {"castlewars", "Invasion.txt"},
    {"cityofchicago", "Chicago.txt"},    {"classic", "Classic.txt"},
    {"crossroads", "WW1.txt"},           {"doubledragon", "SecretBase_Night.txt"},
    {"dragonisland", "SecretBase.txt"},  {"frontier", "Frontier.txt"},
    {"greatwall", "GreatWall.txt"},      {"hiesville", "WW2.txt"},
    {"invasion", "Invasion.txt"},        {"london", "London.txt"},
    {"lunarbase", "LunarBase.txt"},      {"mayanjungle", "DarudOduvov.txt"},
    {"spookymansion", "BranCastle.txt"}, {"thecolosseum", "Colosseum.txt"},
    {"tokyoneon", "Tokyo.txt"},          {"tothebridge", "WW2_DockLands.txt"},
    {"training", "Classic_B.txt"},       {"trenches", "WW1.txt"},
    {"wintervalley", "ArcticBase.txt"},  {"ww1", "WW1.txt"},
}};

// Spawn rectangles for stock maps, used as fallback regions: blue goes to TEAM1 and green to
// TEAM2.
struct StockRegions {
    std::string_view key;
    Rect blue, green;
};
constexpr std::array<StockRegions, 7> STOCK_REGIONS{{
    {"tokyoneon", {320, 128, 448, 384}, {64, 128, 192, 384}},
    {"castlewars", {336, 336, 480, 480}, {32, 32, 176, 176}},
    {"atlantis", {48, 48, 176, 176}, {336, 336, 464, 464}},
    {"doubledragon", {160, 352, 288, 496}, {224, 16, 352, 160}},
    {"ww1", {64, 352, 448, 464}, {64, 48, 448, 160}},
    {"tothebridge", {64, 336, 448, 480}, {64, 32, 448, 176}},
    {"crossroads", {160, 80, 352, 208}, {160, 304, 352, 432}},
}};

// Sidecar ambience must match one of these names exactly, case included. Anything else is refused
// by normalize_ambient_name, so a new sound has to be listed here before a sidecar can ask for it.
constexpr std::array<std::string_view, 21> AMBIENT_ASSETS{
    "amb_alcatraz", "amb_arctic",  "amb_area51",         "amb_castlewars", "amb_castula",
    "amb_city",     "amb_desert",  "amb_doomwind",       "amb_harbour",    "amb_high",
    "amb_invasion", "amb_jungle",  "amb_moon",           "amb_oldchicago", "amb_poolhall",
    "amb_rural",    "amb_western", "amb_ww_coastalcold", "amb_ww_lighter", "amb_zombieisland",
    "em_river"};

// Consulted before SKYBOX_AMBIENT, so a map can differ from other maps under the same sky.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> MAP_AMBIENT{{
    {"20thcenturytown", "amb_city"},
    {"alcatraz", "amb_alcatraz"},
    {"arcticbase", "amb_arctic"},
    {"castlewars", "amb_castlewars"},
    {"cityofchicago", "amb_oldchicago"},
    {"dragonisland", "amb_doomwind"},
    {"mayanjungle", "amb_jungle"},
    {"spookymansion", "amb_zombieisland"},
    {"trenches", "amb_ww_lighter"},
}};

// Keyed by the exact skybox file name. The comparison is case-sensitive, unlike the map name,
// which is lowered first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> SKYBOX_AMBIENT{{
    {"Alcatraz.txt", "amb_alcatraz"},
    {"ArcticBase.txt", "amb_arctic"},
    {"Atlantis.txt", "amb_harbour"},
    {"BranCastle.txt", "amb_castula"},
    {"Chicago.txt", "amb_oldchicago"},
    {"Classic.txt", "amb_rural"},
    {"Classic_B.txt", "amb_rural"},
    {"Colosseum.txt", "amb_desert"},
    {"Egypt.txt", "amb_desert"},
    {"Frontier.txt", "amb_western"},
    {"GreatWall.txt", "amb_high"},
    {"Invasion.txt", "amb_invasion"},
    {"London.txt", "amb_city"},
    {"LunarBase.txt", "amb_moon"},
    {"DarudOduvov.txt", "amb_jungle"},
    {"SecretBase.txt", "amb_area51"},
    {"SecretBase_Night.txt", "amb_area51"},
    {"Tokyo.txt", "amb_city"},
    {"User_Desert.txt", "amb_desert"},
    {"User_Grassland.txt", "amb_ww_lighter"},
    {"User_Lunar.txt", "amb_moon"},
    {"User_Mountain.txt", "amb_castula"},
    {"User_Temple.txt", "amb_invasion"},
    {"User_Urban.txt", "amb_ww_lighter"},
    {"WW1.txt", "amb_ww_lighter"},
    {"WW2.txt", "amb_ww_coastalcold"},
    {"WW2_DockLands.txt", "amb_harbour"},
}};

// Tests ASCII ranges directly, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters are refused. std::isalnum would need a cast first, as a negative
// char is undefined there.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string rgb_text(const std::optional<Rgb>& c) {
    if (!c) return "default";
    return "(" + std::to_string((*c)[0]) + ", " + std::to_string((*c)[1]) + ", " +
           std::to_string((*c)[2]) + ")";
}

struct Decoded {
    std::filesystem::path path;
    nlohmann::json payload;
};

// One sidecar's payload: a JSON object or the recognised assignments of the text form.
std::optional<nlohmann::json> decode_sidecar(const std::filesystem::path& path) {
    std::string bytes;
    try {
        // The size cap applies before any parsing. An UnreadableFile ends in a warning and
        // nullopt, so the caller moves on to the next candidate; other exceptions pass through.
        bytes = read_regular_file(path, MAX_SIDECAR_BYTES);
    } catch (const UnreadableFile& refusal) {
        logger().warning("Ignoring unreadable map metadata %s: %s", path.string(),
                         refusal.reason());
        return std::nullopt;
    }
    // A leading UTF-8 byte order mark is cut off so that the JSON parser and the text decoder both
    // start at the first real character.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    if (!utf8::is_valid(bytes)) {
        logger().warning("Ignoring unreadable map metadata %s: %s", path.string(), "invalid UTF-8");
        return std::nullopt;
    }
    nlohmann::json doc = parse_bounded(bytes);
    // The bytes are tried as JSON first, and the text form is attempted just when that parse
    // fails. Valid JSON that is not an object, such as a bare array, is refused here and does not
    // fall through to the text decoder.
    if (!doc.is_discarded()) {
        if (!doc.is_object()) {
            logger().warning("Ignoring invalid map metadata %s", path.string());
            return std::nullopt;
        }
        // An object with no recognised key still returns an empty object, so read_sidecars counts
        // the file as decoded. The text form differs: with no recognised assignment it is refused
        // below.
        nlohmann::json kept = nlohmann::json::object();
        for (auto& [key, value] : doc.items()) {
            if (legacy_keys().contains(key) || key == "ugc_entities") kept[key] = value;
        }
        return kept;
    }
    auto legacy = decode_legacy_assignments(bytes, legacy_keys());
    if (!legacy || legacy->empty()) {
        logger().warning("Ignoring invalid map metadata %s", path.string());
        return std::nullopt;
    }
    return legacy;
}

SidecarDocument read_sidecars(const std::filesystem::path& map_path) {
    const auto folder = map_path.parent_path();
    const std::string stem = map_path.stem().string();
    const std::vector<std::filesystem::path> candidates{
        folder / (stem + ".json"), folder / (stem + ".ugc"), folder / (stem + ".txt"),
        folder / (map_path.filename().string() + ".json")};
    SidecarDocument doc;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // The error_code overload reports a missing or inaccessible path as false instead of
        // throwing, so absent sidecars are passed over silently.
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        auto payload = decode_sidecar(candidate);
        if (!payload) continue;
        ++doc.decoded;
        // The first file that decodes becomes the primary, even if a later one supplies most of
        // the keys.
        if (!doc.primary) doc.primary = candidate;
        for (auto& [key, value] : payload->items()) {
            // Presence decides, not content: a null in an earlier file still claims the key and
            // hides a usable value in a later one.
            if (doc.values.contains(key)) continue;
            doc.values[key] = value;
            doc.origin[key] = candidate;
        }
    }
    return doc;
}

std::string primary_text(const SidecarDocument& doc) {
    return doc.primary ? doc.primary->string() : std::string("<stock inference>");
}

// Lower-cased extension, with its dot, of the file that supplied the key; empty when no sidecar
// did. The fog rule in load_map_metadata uses it to tell .ugc values from .txt values.
std::string suffix_of(const SidecarDocument& doc, const std::string& key) {
    auto it = doc.origin.find(key);
    if (it == doc.origin.end()) return {};
    return text::to_lower(it->second.extension().string());
}

// Each row is read as [name, points, volume, attenuation], where everything after the name may be
// left out. A null pointer or a non-array gives an empty list, which makes the caller fall back to
// a default sound.
std::vector<MapAmbientSound> read_ambient_sounds(const nlohmann::json* rows) {
    std::vector<MapAmbientSound> out;
    if (rows == nullptr || !rows->is_array()) return out;
    std::size_t considered = 0;
    for (const auto& row : *rows) {
        // The cap counts rows looked at, not rows accepted, so a long list of bad rows cannot
        // extend the work. The point cap below counts the same way.
        if (considered++ >= MAX_AMBIENT_ROWS) break;
        if (!row.is_array() || row.empty()) continue;
        const auto name = normalize_ambient_name(row[0]);
        if (!name) {
            logger().warning("Ignoring unknown/unsafe ambient resource %s", sidecar::repr(row[0]));
            continue;
        }
        MapAmbientSound sound;
        sound.name = *name;
        if (row.size() > 1 && row[1].is_array()) {
            std::size_t taken = 0;
            for (const auto& p : row[1]) {
                if (taken++ >= MAX_AMBIENT_POINTS) break;
                // A malformed point is skipped while the row stays. normalize_vector3 limits each
                // component to 32767 in magnitude, so the casts to int cannot overflow.
                if (auto v = normalize_vector3(p)) {
                    // Halves go to the even neighbour under the default rounding mode.
                    sound.points.push_back({static_cast<int>(std::nearbyint((*v)[0])),
                                            static_cast<int>(std::nearbyint((*v)[1])),
                                            static_cast<int>(std::nearbyint((*v)[2]))});
                }
            }
        }
        // Defaults apply to missing columns only. A column that is present but does not convert
        // leaves the optional empty, and the row is dropped below.
        std::optional<double> volume = 1.0;
        if (row.size() > 2) volume = sidecar::to_float(row[2]);
        // A sound without accepted points gets attenuation 0, one with points gets 1. This has to
        // follow the point loop, because a row whose points were all rejected counts as having
        // none.
        std::optional<double> attenuation = sound.points.empty() ? 0.0 : 1.0;
        if (row.size() > 3) attenuation = sidecar::to_float(row[3]);
        if (!volume || !attenuation) continue;
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected
        // too.
        if (!(*volume >= 0.0 && *volume <= 4.0)) continue;
        if (!(*attenuation >= 0.0 && *attenuation <= 16.0)) continue;
        sound.volume = *volume;
        sound.attenuation = *attenuation;
        out.push_back(std::move(sound));
    }
    return out;
}

// Copies the catalogue's mode lists and player limit into the record. A map missing from the
// catalogue leaves those fields untouched, and a mode listed as invalid leads to a warning but
// does not stop the load.
void apply_catalogue(MapMetadata& md, const std::filesystem::path& map_path,
                     const std::string& mode_code) {
    const std::string stem = map_path.stem().string();
    const auto catalogue = retail_map_catalogue(map_path.parent_path());
    auto it = catalogue->find(text::to_lower(stem));
    if (it == catalogue->end()) return;
    const nlohmann::json& entry = it->second;
    auto texts = [&](const char* key) {
        std::vector<std::string> out;
        if (auto v = entry.find(key); v != entry.end() && v->is_array()) {
            // Entries that are not strings are kept as their JSON text, so a number 7 becomes "7"
            // and the list keeps its length.
            for (const auto& m : *v)
                out.push_back(m.is_string() ? m.get<std::string>() : dump_bounded(m));
        }
        return out;
    };
    md.retail_modes = texts("valid_modes");
    md.retail_playlist_modes = texts("playlist_modes");
    if (auto v = entry.find("max_players"); v != entry.end()) {
        md.retail_max_players = sidecar::to_int(*v);
    }
    // The catalogue is checked under "ctf" when the mode is "cctf", while the warning still names
    // the mode that was requested.
    const std::string retail_code = mode_code == "cctf" ? "ctf" : mode_code;
    if (!is_retail_mode_code(retail_code)) return;
    const auto invalid = texts("invalid_modes");
    if (std::find(invalid.begin(), invalid.end(), retail_code) == invalid.end()) return;
    logger().warning(
        "Retail catalogue lists %s as invalid for mode %s (valid: %s)", stem, mode_code,
        md.retail_modes.empty() ? std::string("none") : text::join(md.retail_modes, ","));
}

}  // namespace

// Returns the two x bounds, then the two y bounds, in whole units. Fractions are cut toward zero:
// x 10.5 with extent -3.75 gives 6.75 and so 6, while -2.5 gives -2. The clamp comes before the
// cast because converting a double outside the range of int is undefined.
std::array<int, 4> MapZone::xy_bounds() const {
    auto t = [](double v) { return static_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9)); };
    return {t(x + extents[0]), t(x + extents[1]), t(y + extents[2]), t(y + extents[3])};
}

// Both ends are inclusive. With z 60 and extents -4 and 10, surfaces from 56 to 70 match.
bool MapZone::contains_surface_z(double s) const {
    return z + extents[4] <= s && s <= z + extents[5];
}

// Any kind other than "spawn" reads the base zones. A team without zones gets a shared empty
// vector, so the returned reference is valid in that case as well; otherwise it points into this
// record and must not outlive it.
const std::vector<MapZone>& MapMetadata::zones(std::string_view kind, int team) const {
    static const std::vector<MapZone> none;
    const auto& table = kind == "spawn" ? spawn_zones : base_zones;
    auto it = table.find(team);
    return it == table.end() ? none : it->second;
}

// Accepts a bare file name only: 1 to 63 characters plus a lower-case ".txt", starting with a
// letter or digit. Slashes and backslashes are outside the allowed set, so a name cannot carry a
// directory. Surrounding whitespace is stripped first, and the stripped form is returned.
std::optional<std::string> normalize_skybox_name(std::string_view raw) {
    const std::string_view v = text::strip(raw);
    if (v.size() < 5 || v.size() > 67 || !v.ends_with(".txt")) return std::nullopt;
    const std::string_view body = v.substr(0, v.size() - 4);
    if (!is_alnum(body.front())) return std::nullopt;
    for (char c : body) {
        if (!is_alnum(c) && c != ' ' && c != '_' && c != '.' && c != '-') return std::nullopt;
    }
    return std::string(v);
}

std::optional<std::string> normalize_skybox_name(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return normalize_skybox_name(std::string_view(value.get_ref<const std::string&>()));
}

// Keeps rows of exactly four integers from 0 to 255 and drops the others whole. The order of the
// surviving rows is preserved, but their indexes shift when an earlier row is dropped.
std::vector<std::array<int, 4>> normalize_ground_colors(const nlohmann::json& value) {
    std::vector<std::array<int, 4>> rows;
    if (!value.is_array()) return rows;
    std::size_t considered = 0;
    for (const auto& row : value) {
        if (considered++ >= MAX_GROUND_COLORS) break;
        if (!row.is_array() || row.size() != 4) continue;
        std::array<int, 4> out{};
        bool ok = true;
        for (std::size_t i = 0; i < 4 && ok; ++i) {
            const auto c = sidecar::to_int(row[i]);
            ok = c && *c >= 0 && *c <= 255;
            if (ok) out[i] = static_cast<int>(*c);
        }
        if (ok) rows.push_back(out);
    }
    return rows;
}

// Takes either a packed integer or an array. 16744448 is 0xFF8000 and gives 255, 128, 0. An array
// needs at least three components from 0 to 255; extra ones, such as an alpha, are ignored.
// Out-of-range values are refused, not clamped.
std::optional<Rgb> normalize_rgb(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        const auto v = sidecar::to_int(value);
        if (!v || *v < 0 || *v > 0xFFFFFF) return std::nullopt;
        return Rgb{static_cast<int>((*v >> 16) & 0xFF), static_cast<int>((*v >> 8) & 0xFF),
                   static_cast<int>(*v & 0xFF)};
    }
    if (!value.is_array() || value.size() < 3) return std::nullopt;
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto c = sidecar::to_int(value[i]);
        if (!c || *c < 0 || *c > 255) return std::nullopt;
        out[i] = static_cast<int>(*c);
    }
    return out;
}

std::optional<Vec3> normalize_vector3(const nlohmann::json& value) {
    if (!value.is_array() || value.size() < 3) return std::nullopt;
    Vec3 out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = sidecar::to_float(value[i]);
        // The negated comparison also rejects NaN, and infinity fails the limit. One bad component
        // refuses the whole vector.
        if (!v || !(std::fabs(*v) <= 32767.0)) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

std::optional<std::string> normalize_ambient_name(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view v = text::strip(value.get_ref<const std::string&>());
    if (v.empty() || v.size() > 63 || !is_alnum(v.front())) return std::nullopt;
    for (char c : v) {
        if (!is_alnum(c) && c != '_' && c != '-') return std::nullopt;
    }
    // The character checks above are not enough on their own: the name must also be one of the
    // known assets.
    if (std::find(AMBIENT_ASSETS.begin(), AMBIENT_ASSETS.end(), v) == AMBIENT_ASSETS.end()) {
        return std::nullopt;
    }
    return std::string(v);
}

// Rounds to the nearest 1/64. A value of 0.4 becomes 25.6, then floor(26.1) is 26, and 26/64 is
// 0.40625. Input that does not convert, or lies outside the range above 0 up to 8, is replaced by
// the fallback, which is rounded the same way.
double canonical_gravity(const nlohmann::json& value, double fallback) {
    auto quantise = [](double g) { return std::floor(g * 64.0 + 0.5) / 64.0; };
    const auto g = sidecar::to_float(value);
    if (!g || !std::isfinite(*g) || *g <= 0.0 || *g > 8.0) return quantise(fallback);
    return quantise(*g);
}

// Looks the sky up by its exact name. An unknown sky, or an entry with fewer than three
// components, gives nullopt, which load_map_metadata also uses to test whether a sky is known at
// all.
std::optional<Rgb> stock_fog_color(std::string_view skybox_name) {
    const retail::RetailValue& table = retail::FOG_COLORS();
    const retail::RetailValue* entry = table.find(retail::RetailValue(std::string(skybox_name)));
    if (entry == nullptr || !entry->is_sequence() || entry->items().size() < 3) {
        return std::nullopt;
    }
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const retail::RetailValue& c = entry->items()[i];
        // Just the low byte is kept, so 300 would become 44. A component that is not a number
        // counts as 0 and does not refuse the color.
        out[i] =
            c.is_number() ? static_cast<int>(static_cast<std::int64_t>(c.as_double()) & 0xFF) : 0;
    }
    return out;
}

// Expects a key that is already lower-case; no folding happens here.
std::optional<std::string> stock_skybox(std::string_view map_key) {
    for (const auto& row : STOCK_SKYBOXES) {
        if (row.key == map_key) return std::string(row.skybox);
    }
    return std::nullopt;
}

std::string default_ambient_sound(std::string_view map_name,
                                  const std::optional<std::string>& skybox_name) {
    const std::string key = text::to_lower(map_name);
    for (const auto& [name, asset] : MAP_AMBIENT) {
        if (name == key) return std::string(asset);
    }
    if (skybox_name) {
        if (auto sky = normalize_skybox_name(std::string_view(*skybox_name))) {
            for (const auto& [name, asset] : SKYBOX_AMBIENT) {
                if (name == *sky) return std::string(asset);
            }
        }
    }
    return "amb_rural";
}

MapMetadata load_map_metadata(const std::filesystem::path& map_path, std::string_view mode) {
    MapMetadata md;
    const std::string mode_code = canonical_mode_code(mode);
    const std::string stem = map_path.stem().string();
    const std::string key = text::to_lower(stem);
    md.official_map = stock_skybox(key).has_value();

    const SidecarDocument doc = read_sidecars(map_path);
    md.source = doc.primary;

    // Skybox: the first key present; an unsafe name is refused and the stock choice used.
    std::string skybox_key;
    // The first non-null key ends the search even if its value is refused; the remaining keys are
    // not tried as substitutes. skybox_key is cleared on refusal so that the fog rule below does
    // not treat the stock sky as one the sidecar chose.
    for (const char* k : {"skybox_name", "skybox_texture", "skybox"}) {
        const nlohmann::json* v = doc.find(k);
        if (v == nullptr || v->is_null()) continue;
        skybox_key = k;
        md.skybox_name = normalize_skybox_name(*v);
        if (!md.skybox_name) {
            logger().warning("Ignoring unsafe skybox name %s in %s", sidecar::repr(*v),
                             primary_text(doc));
            skybox_key.clear();
        }
        break;
    }
    if (!md.skybox_name) {
        if (auto stock = stock_skybox(key)) {
            // A map outside the stock table may still be named after a known sky. The stem keeps
            // its original case here because the fog table is searched by exact name.
            md.skybox_name = *stock;
        } else if (stock_fog_color(stem + ".txt")) {
            md.skybox_name = stem + ".txt";
        }
    }

    // Fog: a Map Creator sky choice overrides the fog pinned by its baseplate text.
    if (const nlohmann::json* v = doc.find("fog_color")) md.fog_color = normalize_rgb(*v);
    // A missing or malformed fog color takes the sky's table color. The replacement in the other
    // branch needs skybox_name from a .ugc file and fog_color from a .txt file, and happens only
    // if the table knows that sky; otherwise the color from the text stays.
    if (!md.fog_color) {
        if (md.skybox_name) md.fog_color = stock_fog_color(*md.skybox_name);
    } else if (md.skybox_name && skybox_key == "skybox_name" &&
               suffix_of(doc, "skybox_name") == ".ugc" && suffix_of(doc, "fog_color") == ".txt") {
        if (auto table = stock_fog_color(*md.skybox_name)) md.fog_color = table;
    }

    for (int family : {0, 1}) {
        const std::string k = "static_light_color" + std::to_string(family);
        if (const nlohmann::json* v = doc.find(k)) {
            if (auto c = normalize_rgb(*v)) md.static_light_colors[family] = *c;
        }
    }

    md.ambient_sounds = read_ambient_sounds(doc.find("ambient_sounds"));
    // Leaves the list with at least one sound, including when the sidecar gave rows but all were
    // rejected. It relies on the skybox having been settled above.
    if (md.ambient_sounds.empty()) {
        MapAmbientSound bed;
        bed.name = default_ambient_sound(stem, md.skybox_name);
        md.ambient_sounds.push_back(std::move(bed));
    }

    if (const nlohmann::json* v = doc.find("ambient_light_intensity")) {
        const auto f = sidecar::to_float(*v);
        if (f && *f >= 0.0 && *f <= 4.0) md.ambient_light_intensity = *f;
    }

    // A gravity key that is present but invalid goes to canonical_gravity's own fallback, not to
    // the lunarbase value, which applies just when the key is absent.
    if (const nlohmann::json* v = doc.find("gravity")) {
        md.gravity = canonical_gravity(*v);
    } else {
        md.gravity = canonical_gravity(key == "lunarbase" ? 0.4 : 1.0);
    }

    for (const auto& row : STOCK_REGIONS) {
        // For ww1, TEAM1 gets {64, 352, 448, 464} and TEAM2 gets {64, 48, 448, 160}. A map without
        // a row keeps the record's default.
        if (row.key == key) md.fallback_spawn_regions = {{TEAM1, row.blue}, {TEAM2, row.green}};
    }

    if (const nlohmann::json* v = doc.find("light_color")) md.light_color = normalize_rgb(*v);
    if (const nlohmann::json* v = doc.find("back_light_color")) {
        md.back_light_color = normalize_rgb(*v);
    }
    if (const nlohmann::json* v = doc.find("ambient_light_color")) {
        md.ambient_light_color = normalize_rgb(*v);
    }
    if (const nlohmann::json* v = doc.find("light_direction")) {
        md.light_direction = normalize_vector3(*v);
    }
    if (const nlohmann::json* v = doc.find("back_light_direction")) {
        md.back_light_direction = normalize_vector3(*v);
    }
    if (const nlohmann::json* v = doc.find("ground_colors")) {
        md.ground_colors = normalize_ground_colors(*v);
    }

    apply_legacy_layout(md, doc, mode_code);

    if (const nlohmann::json* v = doc.find("name"); v != nullptr && v->is_string()) {
        // Cut by characters, not bytes, so a name never ends inside a UTF-8 sequence.
        const std::string_view name = text::strip(v->get_ref<const std::string&>());
        std::size_t chars = 0, end = 0;
        while (end < name.size() && chars < MAX_DISPLAY_NAME) {
            // Takes one lead byte, then the continuation bytes (10xxxxxx) that belong to it, and
            // counts them as one character. "é" is C3 A9, so end moves by two and chars by one.
            // The text was checked as valid UTF-8 when the sidecar was decoded.
            ++end;
            while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
                ++end;
            }
            ++chars;
        }
        md.display_name = std::string(name.substr(0, end));
    }
    if (const nlohmann::json* v = doc.find("cap_limit")) {
        // Values below 1 are raised to 1, whereas a time limit that is zero, negative or not
        // finite is ignored and the default stays.
        if (auto c = sidecar::to_int(*v)) md.cap_limit = std::max(1LL, *c);
    }
    if (const nlohmann::json* v = doc.find("time_limit")) {
        const auto t = sidecar::to_float(*v);
        if (t && std::isfinite(*t) && *t > 0.0) md.time_limit = *t;
    }

    apply_catalogue(md, map_path, mode_code);

    // On a malformed value the record is returned with everything set so far, catalogue data
    // included, and the summary below is not logged.
    if (!apply_ugc_entities(md, doc, mode_code)) return md;

    std::vector<std::string> ambience;
    for (const auto& s : md.ambient_sounds) ambience.push_back(s.name);
    std::vector<std::string> sources;
    // Each entry pairs a layout family with the source recorded for it; an empty table is logged
    // as terrain fallback.
    for (const auto& [family, k] : md.layout_sources) sources.push_back(family + "=" + k);
    logger().info(
        "Loaded map metadata %s (sources %d, official %s, skybox %s, fog %s, ambience %s, "
        "static lights %d, spawn zones %d/%d, bases %d/%d, neutral bases %d, occupation %s/%d, "
        "diamond bases %d, entities %d, layout %s)",
        primary_text(doc), doc.decoded, md.official_map ? "True" : "False",
        md.skybox_name.value_or("default"), rgb_text(md.fog_color),
        ambience.empty() ? std::string("none") : text::join(ambience, ","),
        md.static_light_colors.size(), md.zones("spawn", TEAM1).size(),
        md.zones("spawn", TEAM2).size(), md.zones("base", TEAM1).size(),
        md.zones("base", TEAM2).size(), md.neutral_base_zones.size(),
        md.occupation_base_zone ? "base" : "fallback", md.occupation_bomb_points.size(),
        md.diamond_base_zones.size(), md.entities.size(),
        sources.empty() ? std::string("terrain fallback") : text::join(sources, ","));
    return md;
}

}  // namespace kelvarn::world

/*
 * Turns the layout data of a map's sidecar document into zones, spawn points and entities in a
 * MapMetadata. apply_legacy_layout reads the general team keys first and then lets the keys of the
 * given mode replace or extend them; apply_ugc_entities appends the ugc_entities rows that fit the
 * mode. Where both fill the same metadata, the legacy step has to run first, because its mode
 * branches assign whole zone lists and would discard zones appended earlier. An unreadable row is
 * skipped without giving up the rest.
 */
#include "server/world/map_layout.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "server/base/logging.h"
#include "server/world/retail_catalogue.h"
#include "server/world/sidecar_values.h"
#include "shared/text.h"

namespace kelvarn::world {
namespace {

using sidecar::to_point;

// A size: a point whose components are all above 0.
std::optional<Vec3> to_size(const nlohmann::json& value) {
    auto p = to_point(value);
    // A component of 0 or less would give a box that is flat or has its low and high ends swapped.
    if (!p || (*p)[0] <= 0 || (*p)[1] <= 0 || (*p)[2] <= 0) return std::nullopt;
    return p;
}

// Offsets from the centre, ordered low x, high x, low y, high y, low z, high z: a size of 10 by 6
// by 4 gives -5, 5, -3, 3, -2, 2.
std::array<double, 6> centred(const Vec3& size) {
    return {-size[0] / 2, size[0] / 2, -size[1] / 2, size[1] / 2, -size[2] / 2, size[2] / 2};
}

// ext holds offsets from the position, not map coordinates. item records the document key or item
// name the zone came from.
MapZone make_zone(std::string kind, int team, const Vec3& at, const std::array<double, 6>& ext,
                  std::string item) {
    MapZone zone;
    zone.kind = std::move(kind);
    zone.team = team;
    zone.x = at[0];
    zone.y = at[1];
    zone.z = at[2];
    zone.extents = ext;
    zone.item = std::move(item);
    return zone;
}

// A key that holds something other than an array is treated like a missing key, so callers test
// only for null.
const nlohmann::json* array_value(const SidecarDocument& doc, const std::string& key) {
    const nlohmann::json* v = doc.find(key);
    return v != nullptr && v->is_array() ? v : nullptr;
}

// Spawn areas: (centre, size) rows whose box reaches down to the bottom layer.
std::vector<MapZone> spawn_areas(const SidecarDocument& doc, const std::string& key, int team) {
    std::vector<MapZone> zones;
    const nlohmann::json* rows = array_value(doc, key);
    if (rows == nullptr) return zones;
    for (const auto& row : *rows) {
        // Elements after the second are ignored; a shorter row is skipped.
        if (!row.is_array() || row.size() < 2) continue;
        const auto centre = to_point(row[0]);
        const auto size = to_size(row[1]);
        if (!centre || !size) continue;
        auto ext = centred(*size);
        // The z axis grows downwards, so the high z offset is stretched to layer 239. With centre
        // z 200 and height 20 it becomes max(10, 39) = 39; with centre z 235 it stays max(10, 4) =
        // 10.
        ext[5] = std::max((*size)[2] / 2, 239.0 - (*centre)[2]);
        zones.push_back(make_zone("spawn", team, *centre, ext, key));
    }
    return zones;
}

// Paired centre and size arrays, up to the shorter one; `team_of` gives each row's team.
template <class TeamOf>
std::vector<std::pair<std::size_t, MapZone>> paired_zones(const SidecarDocument& doc,
                                                          const std::string& points_key,
                                                          const std::string& sizes_key,
                                                          TeamOf team_of) {
    // Each zone is returned with the index of its source row, because skipped rows shift the
    // positions in the result. If row 1 is unreadable, row 2 becomes the second zone but must
    // still find its team and capacity at index 2.
    std::vector<std::pair<std::size_t, MapZone>> zones;
    const nlohmann::json* points = array_value(doc, points_key);
    const nlohmann::json* sizes = array_value(doc, sizes_key);
    if (points == nullptr || sizes == nullptr) return zones;
    const std::size_t n = std::min(points->size(), sizes->size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto centre = to_point((*points)[i]);
        const auto size = to_size((*sizes)[i]);
        if (!centre || !size) continue;
        zones.emplace_back(i, make_zone("base", team_of(i), *centre, centred(*size),
                                        points_key + "[" + std::to_string(i) + "]"));
    }
    return zones;
}

// Yields a zone only when both keys are present and readable; a point without a size gives none.
std::optional<MapZone> single_zone(const SidecarDocument& doc, const std::string& point_key,
                                   const std::string& size_key, int team) {
    const nlohmann::json* p = doc.find(point_key);
    const nlohmann::json* s = doc.find(size_key);
    if (p == nullptr || s == nullptr) return std::nullopt;
    const auto centre = to_point(*p);
    const auto size = to_size(*s);
    if (!centre || !size) return std::nullopt;
    return make_zone("base", team, *centre, centred(*size), point_key);
}

// Appends without clearing, so points already in out stay in front.
void points_into(const SidecarDocument& doc, const std::string& key, std::vector<Vec3>& out) {
    const nlohmann::json* rows = array_value(doc, key);
    if (rows == nullptr) return;
    for (const auto& row : *rows) {
        if (auto p = to_point(row)) out.push_back(*p);
    }
}

// label ends up as the entity's item, which tells these drops apart from those placed through
// ugc_entities.
struct DropKey {
    const char* key;
    int type;
    const char* kind;
    const char* label;
};
// The pairs of type and kind have to agree with the ones apply_ugc_entities uses for its ammo,
// health and block drops.
constexpr std::array<DropKey, 3> DROP_KEYS{{
    {"ammo_crate_drop_points", 3, "ammo", "legacy_ammo_drop"},
    {"health_crate_drop_points", 4, "health", "legacy_health_drop"},
    {"block_crate_drop_points", 5, "block", "legacy_block_drop"},
}};

MapEntitySpec make_entity(int type, std::string kind, const Vec3& at, std::string item) {
    MapEntitySpec e;
    e.entity_type = type;
    e.kind = std::move(kind);
    e.x = at[0];
    e.y = at[1];
    e.z = at[2];
    e.item = std::move(item);
    return e;
}

struct ZoneItem {
    std::string_view name;
    int team;
    std::array<double, 6> extents;
};
// Cubes with sides of 10, 24 and 40, shifted towards lower z, which is upwards: placed at z 200,
// SMALL spans z 192 to 202. Unlike the legacy spawn areas they are not stretched to the bottom
// layer.
constexpr std::array<double, 6> SMALL{-5, 5, -5, 5, -8, 2};
constexpr std::array<double, 6> MEDIUM{-12, 12, -12, 12, -21, 3};
constexpr std::array<double, 6> LARGE{-20, 20, -20, 20, -36, 4};
// Names must be in lower case, since the item is lowered before an exact comparison. The neutral
// names are all bases, which lets the neutral branch of apply_ugc_entities file zones without
// testing their kind.
constexpr std::array<ZoneItem, 15> ZONE_ITEMS{{
    {"ugc_spawnblue_small", TEAM1, SMALL},
    {"ugc_spawngreen_small", TEAM2, SMALL},
    {"ugc_baseblue_small", TEAM1, SMALL},
    {"ugc_basegreen_small", TEAM2, SMALL},
    {"ugc_base_small", TEAM_NEUTRAL, SMALL},
    {"ugc_spawnblue_med", TEAM1, MEDIUM},
    {"ugc_spawngreen_med", TEAM2, MEDIUM},
    {"ugc_baseblue_med", TEAM1, MEDIUM},
    {"ugc_basegreen_med", TEAM2, MEDIUM},
    {"ugc_base_med", TEAM_NEUTRAL, MEDIUM},
    {"ugc_spawnblue_large", TEAM1, LARGE},
    {"ugc_spawngreen_large", TEAM2, LARGE},
    {"ugc_baseblue_large", TEAM1, LARGE},
    {"ugc_basegreen_large", TEAM2, LARGE},
    {"ugc_base_large", TEAM_NEUTRAL, LARGE},
}};

// get<std::string> throws on a value that is not text, so such a value is turned into its printed
// form instead.
std::string as_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : sidecar::repr(value);
}

}  // namespace

// The pointer leads into the document's own values, so it is usable only while the document lives
// and stays unchanged.
const nlohmann::json* SidecarDocument::find(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &*it;
}

// mode_code is compared exactly with lower-case codes; any other spelling gets the general layout
// without a mode's changes.
void apply_legacy_layout(MapMetadata& md, const SidecarDocument& doc,
                         const std::string& mode_code) {
    for (const DropKey& drop : DROP_KEYS) {
        const nlohmann::json* rows = array_value(doc, drop.key);
        if (rows == nullptr) continue;
        for (const auto& row : *rows) {
            if (auto p = to_point(row)) {
                md.entities.push_back(make_entity(drop.type, drop.kind, *p, drop.label));
            }
        }
    }

    struct TeamKeys {
        int team;
        std::string prefix;
    };
    for (const TeamKeys& t : {TeamKeys{TEAM1, "team_one"}, TeamKeys{TEAM2, "team_two"}}) {
        for (auto& zone : spawn_areas(doc, t.prefix + "_spawn_area", t.team)) {
            md.spawn_zones[t.team].push_back(std::move(zone));
        }
        points_into(doc, t.prefix + "_spawn", md.spawn_points[t.team]);
        if (auto zone =
                single_zone(doc, t.prefix + "_base_point", t.prefix + "_base_w_h_d", t.team)) {
            md.base_zones[t.team].push_back(std::move(*zone));
        }
        long long min_destruction = 0;
        if (const nlohmann::json* v = doc.find(t.prefix + "_min_destruction")) {
            // A negative or unreadable value becomes 0. The later cap of 1 << 30, which is
            // 1073741824, keeps the conversion to int in range.
            min_destruction = std::max(0LL, sidecar::to_int(*v).value_or(0));
        }
        md.base_min_destruction[t.team] = static_cast<int>(std::min(min_destruction, 1LL << 30));
    }

    for (auto& [i, zone] : paired_zones(doc, "mh_base_points", "mh_base_w_h_d",
                                        [](std::size_t) { return TEAM_NEUTRAL; })) {
        md.neutral_base_zones.push_back(std::move(zone));
    }

    if (auto zone = single_zone(doc, "occupation_base_point", "occupation_base_w_h_d", TEAM2)) {
        md.occupation_base_zone = std::move(*zone);
    }
    points_into(doc, "occupation_bomb_points", md.occupation_bomb_points);

    {
        const nlohmann::json* teams = array_value(doc, "diamond_base_teams");
        const nlohmann::json* caps = array_value(doc, "diamond_base_capacity");
        // Looked up by source row. A row beyond the end of the teams array, or a number outside 1
        // to 3, leaves the zone neutral.
        auto team_of = [teams](std::size_t i) {
            if (teams == nullptr || i >= teams->size()) return TEAM_NEUTRAL;
            const auto t = sidecar::to_int((*teams)[i]);
            return t && *t >= 1 && *t <= 3 ? static_cast<int>(*t) : TEAM_NEUTRAL;
        };
        for (auto& [i, zone] :
             paired_zones(doc, "diamond_base_points", "diamond_base_w_h_d", team_of)) {
            // Stays 1 when the capacity is missing or unreadable. A listed 0 or negative number is
            // raised to 1, and the upper bound keeps the later conversion to int in range.
            long long capacity = 1;
            if (caps != nullptr && i < caps->size()) {
                capacity = std::clamp(sidecar::to_int((*caps)[i]).value_or(1), 1LL, 1LL << 30);
            }
            // Zones and capacities are parallel lists, so both must grow by one entry in each
            // pass.
            md.diamond_base_zones.push_back(std::move(zone));
            md.diamond_base_capacities.push_back(static_cast<int>(capacity));
        }
    }

    // Sources are noted before the mode branches, which overwrite an entry when they change its
    // zones. A group without zones gets no entry here.
    if (!md.spawn_zones[TEAM1].empty()) md.layout_sources["spawn2"] = "team_one_spawn_area";
    if (!md.spawn_zones[TEAM2].empty()) md.layout_sources["spawn3"] = "team_two_spawn_area";
    if (!md.base_zones[TEAM1].empty()) md.layout_sources["base2"] = "team_one_base_point";
    if (!md.base_zones[TEAM2].empty()) md.layout_sources["base3"] = "team_two_base_point";
    if (!md.neutral_base_zones.empty()) md.layout_sources["neutral"] = "mh_base_points";
    if (md.occupation_base_zone) md.layout_sources["occupation"] = "occupation_base_point";
    if (!md.diamond_base_zones.empty()) md.layout_sources["diamond"] = "diamond_base_points";

    if (mode_code == "ctf" || mode_code == "cctf") {
        auto rows = paired_zones(doc, "ctf_base_points", "ctf_base_w_h_d",
                                 [](std::size_t i) { return i == 0 ? TEAM1 : TEAM2; });
        // With fewer than two readable rows, the general base zones stay as they are.
        if (rows.size() >= 2) {
            MapZone blue = rows[0].second;
            MapZone green = rows[1].second;
            // Teams are assigned again because the callback went by source row: if row 0 is
            // unreadable, rows 1 and 2 both arrive as TEAM2, and the first of them has to become
            // TEAM1.
            blue.team = TEAM1;
            green.team = TEAM2;
            md.base_zones[TEAM1] = {std::move(blue)};
            md.base_zones[TEAM2] = {std::move(green)};
            md.layout_sources["base2"] = "ctf_base_points";
            md.layout_sources["base3"] = "ctf_base_points";
        }
    } else if (mode_code == "tc") {
        auto rows = paired_zones(doc, "tc_base_points", "tc_base_w_h_d",
                                 [](std::size_t) { return TEAM_NEUTRAL; });
        // Zones from mh_base_points are given up only when at least one tc row can replace them.
        if (!rows.empty()) {
            md.neutral_base_zones.clear();
            for (auto& [i, zone] : rows) md.neutral_base_zones.push_back(std::move(zone));
            md.layout_sources["neutral"] = "tc_base_points";
        }
    } else if (mode_code == "oc") {
        struct OcKey {
            int team;
            const char* key;
            const char* family;
        };
        for (const OcKey& k : {OcKey{TEAM1, "oc_team_one_spawn_area", "spawn2"},
                               OcKey{TEAM2, "oc_team_two_spawn_area", "spawn3"}}) {
            auto zones = spawn_areas(doc, k.key, k.team);
            // Without a readable oc area, the team keeps its general spawn areas and their source
            // entry.
            if (zones.empty()) continue;
            md.spawn_zones[k.team] = std::move(zones);
            md.layout_sources[k.family] = k.key;
        }
    } else if (mode_code == "zom") {
        // The two sides differ: survivor areas replace the spawn zones of TEAM2, while zombie
        // areas are added to those of TEAM1.
        auto survivors = spawn_areas(doc, "survivor_spawn_area", TEAM2);
        if (!survivors.empty()) {
            md.spawn_zones[TEAM2] = std::move(survivors);
            md.layout_sources["spawn3"] = "survivor_spawn_area";
        }
        auto zombies = spawn_areas(doc, "zombie_spawn_area", TEAM1);
        if (!zombies.empty()) {
            auto& blue = md.spawn_zones[TEAM1];
            // Must be read before the insert, after which the list is never empty. It decides
            // whether the source entry names one key or both.
            const bool had = !blue.empty();
            // Zombie areas go in front, so code that reads the list in order meets them before the
            // team's general areas.
            blue.insert(blue.begin(), zombies.begin(), zombies.end());
            md.layout_sources["spawn2"] =
                had ? "zombie_spawn_area+team_one_spawn_area" : "zombie_spawn_area";
        }
    }
}

// Returns false only when ugc_entities is present but not an array. A missing key and skipped rows
// still count as success.
bool apply_ugc_entities(MapMetadata& md, const SidecarDocument& doc, const std::string& mode_code) {
    const nlohmann::json* rows = doc.find("ugc_entities");
    if (rows == nullptr) return true;
    if (!rows->is_array()) {
        get_logger("server.map_metadata")
            .warning("Ignoring malformed ugc_entities in %s",
                     doc.primary ? doc.primary->string() : std::string("<stock inference>"));
        return false;
    }
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        // A row without a mode counts as "nor" and so applies to every mode, as does one whose
        // mode is blank.
        std::string row_mode = "nor";
        if (auto it = row.find("mode"); it != row.end()) row_mode = as_text(*it);
        row_mode = text::to_lower(text::strip(row_mode));
        const bool every_mode =
            row_mode.empty() || row_mode == "nor" || row_mode == "all" || row_mode == "any";
        // Only the row's code goes through canonical_mode_code, so mode_code has to arrive in
        // canonical form already.
        if (!every_mode && canonical_mode_code(row_mode) != mode_code) continue;

        std::string item;
        if (auto it = row.find("item"); it != row.end()) item = text::to_lower(as_text(*it));
        auto pos_it = row.find("position");
        if (pos_it == row.end()) continue;
        const auto pos = to_point(*pos_it);
        if (!pos) continue;

        if (item == "ugc_ammo_drop") {
            md.entities.push_back(make_entity(3, "ammo", *pos, item));
        } else if (item == "ugc_health_drop") {
            md.entities.push_back(make_entity(4, "health", *pos, item));
        } else if (item == "ugc_block_drop") {
            md.entities.push_back(make_entity(5, "block", *pos, item));
        } else if (item == "ugc_bomb_drop") {
            md.occupation_bomb_points.push_back(*pos);
        } else if (item == "flare_block" || item == "flareblock" || item == "glowblock" ||
                   item == "static_flare") {
            auto color_it = row.find("color");
            // A flare without a readable colour is dropped, not given a default one.
            if (color_it == row.end()) continue;
            const auto color = normalize_rgb(*color_it);
            if (!color) continue;
            MapEntitySpec flare = make_entity(13, "static_flare", *pos, item);
            flare.color = color;
            md.entities.push_back(std::move(flare));
        } else {
            auto zi = std::find_if(ZONE_ITEMS.begin(), ZONE_ITEMS.end(),
                                   [&](const ZoneItem& z) { return z.name == item; });
            if (zi == ZONE_ITEMS.end()) continue;
            // The spawn names in ZONE_ITEMS contain "_spawn", as in ugc_spawnblue_small, and the
            // base names do not, so the name alone settles the kind.
            const std::string kind = item.find("_spawn") != std::string::npos ? "spawn" : "base";
            MapZone zone = make_zone(kind, zi->team, *pos, zi->extents, item);
            if (zi->team == TEAM1 || zi->team == TEAM2) {
                auto& list = kind == "spawn" ? md.spawn_zones[zi->team] : md.base_zones[zi->team];
                list.push_back(zone);
                // In oc the first TEAM2 base also serves as the occupation zone, but only while
                // none is set, so one already read from occupation_base_point is kept.
                if (mode_code == "oc" && kind == "base" && zi->team == TEAM2 &&
                    !md.occupation_base_zone) {
                    md.occupation_base_zone = zone;
                }
            } else {
                md.neutral_base_zones.push_back(zone);
                // In dia a neutral base is filed in both lists. The capacity of 1 is added
                // alongside to keep the zone and capacity lists equally long, and it equals the
                // legacy step's default.
                if (mode_code == "dia") {
                    md.diamond_base_zones.push_back(zone);
                    md.diamond_base_capacities.push_back(1);
                }
            }
        }
    }
    return true;
}

}  // namespace kelvarn::world

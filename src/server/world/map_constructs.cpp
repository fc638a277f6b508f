/*
 * Works out which extra constructs a map offers and which requested ones a class receives.
 * normalize_table checks a configured table and throws on a bad entry. map_prefabs takes the map's
 * entry from the configuration or the defaults and drops names without a model in the registry,
 * and selected_map_prefabs filters a request through that result. Map names and requested names
 * are matched without regard to case, while results keep the table's spelling.
 */
#include "server/world/map_constructs.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "server/base/config_switch.h"
#include "server/base/server_config.h"
#include "server/data/retail_read.h"
#include "server/world/prefabs.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn::map_constructs {

namespace {

// A table entry as the loader's messages show it: a text quoted, anything else as written.
std::string shown(const ConfigValue& value) {
    return shown_config_value(value);
}

// Follows the class's row to its prefab list and looks for the MAP_PREFABS id there. A missing row
// or list counts as no.
bool class_offers_map_constructs(int class_id) {
    const retail::RetailValue* row = data_read::entry(retail::CLASS_ITEMS(), class_id);
    if (row == nullptr) return false;
    const retail::RetailValue* lists = data_read::entry(*row, retail::CLASS_PREFABS);
    if (lists == nullptr) return false;
    const std::vector<int> ids = data_read::int_list(*lists);
    return std::find(ids.begin(), ids.end(), retail::MAP_PREFABS) != ids.end();
}

// The names of the first entry whose map matches `wanted` (case-folded); empty when none.
template <class Entries, class NamesOf>
std::vector<std::string> entry_for(const Entries& entries, const std::string& wanted,
                                   NamesOf names_of) {
    // The first match wins, so of two keys that differ only in case the later one is not reached.
    // Only the table's side is folded here; wanted must arrive folded.
    for (const auto& [map, value] : entries) {
        if (utf8::case_folded(map) == wanted) return names_of(value);
    }
    return {};
}

std::vector<std::string> texts_of(const ConfigValue& value) {
    std::vector<std::string> names;
    // A value of another type gives an empty list and items that are not text are passed over;
    // normalize_table is the step that throws for them.
    if (const auto* array = value.as_array()) {
        for (const ConfigValue& item : *array) {
            if (const auto* s = item.as_string()) names.push_back(*s);
        }
    }
    return names;
}

}  // namespace

const std::vector<MapConstructs>& DEFAULT_MAP_PREFABS() {
    static const std::vector<MapConstructs> table{
        {"London", {"prefab_london_taxi", "prefab_london_postbox", "prefab_london_duck"}},
        {"LunarBase", {"prefab_lunarcargo", "prefab_lunarshield", "prefab_lunarsteps"}},
    };
    return table;
}

bool valid_name(std::string_view value) {
    if (value.empty() || value.size() > MAX_CONSTRUCT_NAME_LENGTH) return false;
    // Explicit ranges do not depend on the C locale, and the bytes of a non-ASCII UTF-8 character
    // match none of them.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    });
}

ConfigTable normalize_table(const ConfigTable& table) {
    ConfigTable out;
    for (const auto& [map_name, value] : table) {
        const ConfigArray* entries = value.as_array();
        if (entries == nullptr)
            throw ValueError("lobby.map_prefabs." + map_name + " must be an array of names");
        ConfigArray kept;
        std::set<std::string> seen;
        for (const ConfigValue& entry : *entries) {
            const std::string* name = entry.as_string();
            if (name == nullptr || !valid_name(*name)) {
                throw ValueError("lobby.map_prefabs." + map_name + ": " + shown(entry) +
                                 " is not a construct name");
            }
            // seen holds the lower-case form and kept the original, so "Duck" followed by "duck"
            // leaves only "Duck".
            if (seen.insert(text::to_lower(*name)).second) kept.emplace_back(*name);
        }
        // Checked after duplicates are gone: nine entries with one repeated name leave eight and
        // pass.
        if (kept.size() > MAX_MAP_PREFABS) {
            throw ValueError("lobby.map_prefabs." + map_name + " lists more than " +
                             std::to_string(MAX_MAP_PREFABS) + " names");
        }
        out.emplace(map_name, std::move(kept));
    }
    return out;
}

std::vector<std::string> map_prefabs(const ServerConfig* config,
                                     std::optional<std::string_view> map_name) {
    if (config == nullptr || config->ugc_runtime) return {};
    const std::string wanted = utf8::case_folded(map_name ? *map_name : config->default_map);
    const std::vector<std::string> listed =
        config->map_prefabs
            ? entry_for(*config->map_prefabs, wanted, texts_of)
            : entry_for(DEFAULT_MAP_PREFABS(), wanted,
                        [](const std::vector<std::string>& names) { return names; });
    std::vector<std::string> offered;
    const auto registry = prefabs::get_registry();
    // The limit counts listed names, not accepted ones. If the second of nine names has no model,
    // at most seven are offered and the ninth does not move up.
    for (std::size_t i = 0; i < listed.size() && i < MAX_MAP_PREFABS; ++i) {
        if (valid_name(listed[i]) && registry->get(listed[i])) offered.push_back(listed[i]);
    }
    return offered;
}

std::vector<std::string> selected_map_prefabs(const ServerConfig* config, int class_id,
                                              const std::vector<std::string>& requested) {
    // Tested first, so a class without map constructs costs no registry lookups.
    if (!class_offers_map_constructs(class_id)) return {};
    std::map<std::string, std::string> offered;  // lower-case -> table spelling
    for (const std::string& name : map_prefabs(config)) offered.emplace(text::to_lower(name), name);
    if (offered.empty()) return {};
    std::vector<std::string> chosen;
    std::set<std::string> seen;
    for (const std::string& name : requested) {
        const std::string key = text::to_lower(name);
        // Repeats are found by their lower-case key, so two spellings of one name yield one
        // construct, at the place of the first.
        if (!seen.insert(key).second) continue;
        // The table's spelling is returned, not the request's: PREFAB_London_Taxi comes back as
        // prefab_london_taxi when that is how the table writes it.
        if (auto found = offered.find(key); found != offered.end()) chosen.push_back(found->second);
    }
    return chosen;
}

}  // namespace kelvarn::map_constructs

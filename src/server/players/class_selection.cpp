/*
 * Turns a requested class, loadout, construct list and editor item list into one ClassSelection
 * the class tables permit, and judges held tools against what the player carries. Requests pass
 * through normalize_class_selection; normalize_server_selection wraps it with the configuration's
 * disabled tools, map constructs and Map Creator constructs. The authorisation functions build on
 * each other: deployable_authorized asks active_tool_authorized, which asks
 * equipped_tool_authorized. The normalisers drop or replace what is not permitted, and they must
 * remove duplicates before building the result, because the ClassSelection constructor throws on
 * them.
 */
#include "server/players/class_selection.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "modes/base_mode.h"
#include "server/data/retail_read.h"
#include "server/entities/machine_gun.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/map_constructs.h"
#include "shared/retail_constants.h"
#include "shared/text.h"
#include "shared/utf8.h"

namespace kelvarn {
namespace {

using retail::RetailValue;

// A null result is how the rest of the code learns that a class has no table, so check it before
// dereferencing.
const RetailValue* class_row(int class_id) {
    return data_read::entry(retail::CLASS_ITEMS(), class_id);
}

// One slot of a class row as whole numbers; empty when the slot is absent.
std::vector<int> slot_ids(const RetailValue& row, int slot) {
    // An absent slot and an empty one look the same to callers: both offer no options and add
    // nothing.
    const RetailValue* list = data_read::entry(row, slot);
    return list ? data_read::int_list(*list) : std::vector<int>{};
}

bool contains(const std::vector<int>& ids, int id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Keeps request order, so {4, 2, 4, 7} becomes {4, 2, 7}. The search is quadratic, which suits the
// short lists of a selection.
template <class T>
std::vector<T> first_occurrences(const std::vector<T>& items) {
    std::vector<T> out;
    for (const T& item : items) {
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    return out;
}

template <class T>
bool has_duplicates(const std::vector<T>& items) {
    return first_occurrences(items).size() != items.size();
}

// Lower-cased names of every construct list the class carries.
std::set<std::string> allowed_constructs(const RetailValue& row) {
    std::set<std::string> out;
    for (int list_id : slot_ids(row, retail::CLASS_PREFABS)) {
        const RetailValue* names = data_read::entry(retail::PREFAB_LISTS(), list_id);
        // A list id without a matching sequence is passed over, so one bad entry costs only its
        // own names and not the whole class.
        if (!names || !names->is_sequence()) continue;
        for (const RetailValue& name : names->items()) {
            if (name.kind() == RetailValue::Kind::Text) out.insert(text::to_lower(name.as_text()));
        }
    }
    return out;
}

// Every editor item of the class's Map Creator item lists.
std::vector<int> allowed_ugc_items(const RetailValue& row) {
    std::vector<int> out;
    for (int list_id : slot_ids(row, retail::CLASS_UGC_TOOLS)) {
        const RetailValue* items = data_read::entry(retail::UGCTOOL_LISTS(), list_id);
        // Items may repeat when two lists share one; that does no harm, as the result is only
        // searched and never stored in a selection.
        if (!items) continue;
        for (int item : data_read::int_list(*items)) out.push_back(item);
    }
    return out;
}

// A player without a connection has no server here; callers then skip the server's rules and judge
// by the player's own state.
KelvarnServer* server_of(const Player& player) {
    return player.connection ? &player.connection->server() : nullptr;
}

// Item ids that share the tool range but name a jetpack slot, never a held tool.
bool is_tool_id(int tool) {
    return tool >= 0 && tool < retail::NUMBER_OF_WEAPONS && tool != retail::NO_JETPACK;
}

}  // namespace

ClassSelection::ClassSelection(int class_id, std::vector<int> loadout,
                               std::vector<std::string> prefabs, std::vector<int> ugc_tools)
    : class_id_(class_id),
      loadout_(std::move(loadout)),
      prefabs_(std::move(prefabs)),
      ugc_tools_(std::move(ugc_tools)) {
    // The checks read the members and not the parameters, which the initialisers have already
    // moved from. Construct names are compared exactly here, so "Fort" and "fort" count as two.
    if (!has_class_table(class_id_) || has_duplicates(loadout_) || has_duplicates(prefabs_) ||
        has_duplicates(ugc_tools_)) {
        throw SelectionTypeError();
    }
}

// The table is built on the first call and shared afterwards, so references and iterators into it
// stay valid for the life of the process.
const std::vector<DeployableClasses>& DEPLOYABLE_CLASSES() {
    static const std::vector<DeployableClasses> rows{
        {retail::DYNAMITE_TOOL, {retail::CLASS_MINER}},
        {retail::C4_TOOL, {retail::CLASS_MINER}},
        {retail::BLOCK_SUCKER_TOOL, {retail::CLASS_MINER}},
        {retail::LANDMINE_TOOL, {retail::CLASS_SCOUT}},
        {retail::RADAR_STATION_TOOL, {retail::CLASS_SCOUT}},
        {retail::MEDPACK_TOOL, {retail::CLASS_MEDIC}},
        {retail::ROCKET_TURRET_TOOL, {retail::CLASS_ENGINEER, retail::CLASS_ROCKETEER}},
        {retail::DISGUISE_TOOL, {retail::CLASS_ENGINEER}},
        {retail::MG_TOOL, {retail::CLASS_SOLDIER}},
    };
    return rows;
}

bool has_class_table(int class_id) {
    return class_row(class_id) != nullptr;
}

ClassSelection normalize_class_selection(int class_id, const std::vector<int>& loadout,
                                         const std::vector<std::string>& prefabs,
                                         const std::vector<int>& ugc_tools,
                                         std::optional<int> fallback_class_id,
                                         const std::vector<int>& disabled_tools) {
    // The request wins, then the fallback, then the default. The row is dereferenced below without
    // a check, so the default class must have a table.
    int chosen = retail::DEFAULT_CLASS();
    if (has_class_table(class_id)) {
        chosen = class_id;
    } else if (fallback_class_id && has_class_table(*fallback_class_id)) {
        chosen = *fallback_class_id;
    }
    const RetailValue& row = *class_row(chosen);
    const std::vector<int> requested = first_occurrences(loadout);
    auto enabled = [&](const std::vector<int>& ids) {
        std::vector<int> out;
        for (int id : ids) {
            if (!contains(disabled_tools, id)) out.push_back(id);
        }
        return out;
    };

    // One tool per slot. The options are walked in table order, not request order: with options
    // {5, 7} and a request of {7, 5}, the pick is 5. If nothing requested fits, the first enabled
    // option stands in, so a slot stays empty only when all its options are disabled or it has
    // none.
    std::vector<int> built;
    for (int slot : {retail::CLASS_MELEE, retail::CLASS_PRIMARY_WEAPONS,
                     retail::CLASS_SECONDARY_WEAPONS, retail::CLASS_EQUIPMENT}) {
        const std::vector<int> options = enabled(slot_ids(row, slot));
        if (options.empty()) continue;
        auto pick = std::find_if(options.begin(), options.end(),
                                 [&](int id) { return contains(requested, id); });
        built.push_back(pick != options.end() ? *pick : options.front());
    }

    const std::vector<int> common = enabled(slot_ids(row, retail::CLASS_COMMON));
    // The block tool goes to the front whenever the class has it, and the other common tools
    // follow the slot picks. The flare block is held back because it depends on the request.
    if (contains(common, retail::BLOCK_TOOL)) built.insert(built.begin(), retail::BLOCK_TOOL);
    for (int id : common) {
        if (id != retail::BLOCK_TOOL && id != retail::FLAREBLOCK_TOOL) built.push_back(id);
    }
    // An empty request means no preference and gets the flare block; a request that names tools
    // must name this one too.
    if (contains(common, retail::FLAREBLOCK_TOOL) &&
        (requested.empty() || contains(requested, retail::FLAREBLOCK_TOOL))) {
        built.push_back(retail::FLAREBLOCK_TOOL);
    }
    // Added whatever constructs the class carries, so only the disabled list can keep it out.
    if (!contains(disabled_tools, retail::PREFAB_TOOL)) built.push_back(retail::PREFAB_TOOL);

    const std::set<std::string> construct_names = allowed_constructs(row);
    std::vector<std::string> constructs;
    // Names match without regard to case but keep the client's spelling, and only exact repeats
    // are removed: "Fort" and "fort" can both pass.
    for (const std::string& name : first_occurrences(prefabs)) {
        if (construct_names.count(text::to_lower(name))) constructs.push_back(name);
    }

    const std::vector<int> items = allowed_ugc_items(row);
    std::vector<int> chosen_items;
    for (int item : first_occurrences(ugc_tools)) {
        if (contains(items, item)) chosen_items.push_back(item);
    }
    // A tool can be in a slot and in the common list, or the prefab tool can be in both places.
    // Without this last pass the constructor would throw on the repeat.
    return ClassSelection(chosen, first_occurrences(built), std::move(constructs),
                          std::move(chosen_items));
}

// With no fallback, an unknown class yields the default class's loadout. An absent selection
// behaves like an empty one, which also brings the flare block where the class has it.
std::vector<int> complete_client_loadout(int class_id,
                                         const std::optional<std::vector<int>>& selected,
                                         const std::vector<int>& disabled_tools) {
    return normalize_class_selection(class_id, selected.value_or(std::vector<int>{}), {}, {},
                                     std::nullopt, disabled_tools)
        .loadout();
}

ClassSelection normalize_server_selection(const ServerConfig& config, int class_id,
                                          const std::vector<int>& loadout,
                                          const std::vector<std::string>& prefabs,
                                          const std::vector<int>& ugc_tools,
                                          std::optional<int> fallback_class_id,
                                          const std::vector<int>& disabled_tools) {
    // The rules' disabled tools and the caller's are joined, so a tool named by either is gone
    // before slots are filled and the next enabled option can take its place.
    std::vector<int> disabled = get_rules(config).selection_disabled_tools();
    disabled.insert(disabled.end(), disabled_tools.begin(), disabled_tools.end());
    ClassSelection selection = normalize_class_selection(class_id, loadout, prefabs, ugc_tools,
                                                         fallback_class_id, disabled);
    // The lookup gets the normalised class, which may differ from the requested one, but the raw
    // names, since the class filter has already dropped those that only the map offers.
    const std::vector<std::string> map_names =
        map_constructs::selected_map_prefabs(&config, selection.class_id(), prefabs);
    if (!map_names.empty()) {
        // Map constructs join the class's own, in request order; a map construct takes the
        // table's spelling, a class construct keeps the client's.
        std::map<std::string, std::string> map_spelling;
        for (const std::string& name : map_names) map_spelling.emplace(text::to_lower(name), name);
        std::set<std::string> class_kept;
        for (const std::string& name : selection.prefabs()) class_kept.insert(text::to_lower(name));
        std::vector<std::string> kept;
        std::set<std::string> seen;
        for (const std::string& name : prefabs) {
            const std::string key = text::to_lower(name);
            // Repeats are judged by the lower-cased name here, so only the first of "Fort" and
            // "fort" survives, and a map construct wins when both sources know the name.
            if (!seen.insert(key).second) continue;
            if (auto found = map_spelling.find(key); found != map_spelling.end()) {
                kept.push_back(found->second);
            } else if (class_kept.contains(key)) {
                kept.push_back(name);
            }
        }
        selection = ClassSelection(selection.class_id(), selection.loadout(), std::move(kept),
                                   selection.ugc_tools());
    }
    if (selection.class_id() != retail::CLASS_UGCBUILDER || !config.ugc_runtime) {
        return selection;
    }
    // For the builder class the constructs are chosen afresh from the raw request against the
    // configured list, replacing the class and map choices made above. The prefab tool also leaves
    // the loadout here.
    const std::vector<std::string>& configured = config.ugc_prefabs;
    std::vector<int> tools;
    for (int id : selection.loadout()) {
        if (id != retail::PREFAB_TOOL) tools.push_back(id);
    }
    return ClassSelection(selection.class_id(), std::move(tools),
                          select_ugc_prefabs(prefabs, configured), selection.ugc_tools());
}

std::vector<std::string> select_ugc_prefabs(const std::vector<std::string>& requested,
                                            const std::vector<std::string>& configured) {
    // A negative limit is raised to 0 before the cast; otherwise it would turn into a huge
    // unsigned number and lift the cap.
    const auto limit = static_cast<std::size_t>(std::max(0, retail::UGC_MAX_LOADOUT_PREFABS()));
    std::vector<std::string> out;
    for (const std::string& name : requested) {
        if (out.size() >= limit) break;
        const std::string folded = utf8::case_folded(name);
        auto match = std::find_if(configured.begin(), configured.end(), [&](const auto& entry) {
            return utf8::case_folded(entry) == folded;
        });
        // Repeats are checked on the configured spelling. With a limit of 2, configured {"a", "b",
        // "c"} and a request of {"A", "a", "B", "C"}, the result is {"a", "b"}: the repeat uses no
        // place.
        if (match != configured.end() && std::find(out.begin(), out.end(), *match) == out.end()) {
            out.push_back(*match);
        }
    }
    return out;
}

bool equipped_tool_authorized(const Player& player, int tool) {
    if (!is_tool_id(tool) || !player.alive || !player.spawned) return false;
    const KelvarnServer* server = server_of(player);
    if (server && !get_rules(server->config).is_tool_enabled(tool)) return false;
    if (server && server->mode) {
        // The mode can only veto. No answer or a yes falls through to the loadout check, so a mode
        // cannot grant a tool the player does not carry.
        const auto allowed = server->mode->allows_equipped_tool(player, tool);
        if (allowed && !*allowed) return false;
    }
    if (contains(player.loadout, tool)) return true;
    // A mounted machine gun may be held without being in the loadout, but only after the rules and
    // the mode have let the tool pass.
    return tool == retail::MG_TOOL && server && _mounted_machine_gun_authorized(player, server);
}

bool active_tool_authorized(const Player& player, int tool) {
    return equipped_tool_authorized(player, tool) && player.tool == tool;
}

bool deployable_authorized(const Player& player, int tool) {
    const auto& rows = DEPLOYABLE_CLASSES();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const DeployableClasses& entry) { return entry.tool == tool; });
    // Three conditions must hold together: the tool has a row, the player holds it with authority
    // now, and the class is listed. Carrying a landmine tool is therefore not enough for a class
    // other than the scout.
    return row != rows.end() && active_tool_authorized(player, tool) &&
           contains(row->classes, player.class_id);
}

bool _mounted_machine_gun_authorized(const Player& player, const KelvarnServer* server) {
    // The link is checked from both ends: the player names the entity, and the entity and its gun
    // behaviour name the player. An id left over from a dead gun, or one carried by someone else,
    // gives no authority.
    if (!player.mounted_entity_id || !server) return false;
    const MapEntityPtr entity = server->entity_registry.get(player.mounted_entity_id);
    if (!entity || !entity->alive || entity->type != retail::MACHINE_GUN ||
        entity->player_id != player.id || !entity->behavior) {
        return false;
    }
    const MachineGunBehavior* gun = machine_gun_of(*entity);
    return gun != nullptr && gun->carrier_id == player.id;
}

}  // namespace kelvarn

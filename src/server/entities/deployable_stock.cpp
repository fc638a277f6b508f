/*
 * Answers two questions from a rule table and a few player fields: may this tool be used now, and
 * how many uses are left. deployable_ready only reads, and commit_deployable_use is its writing
 * partner: it checks nothing itself, so it belongs after a readiness check and a successful
 * placement. The five stocked tools count in a map on the player; turret and disguise counts are
 * read from their own player fields and are not spent here. deployable_stock narrows the carried
 * count by what is live in the server's registry, and the snapshot is built from it.
 */
#include "server/entities/deployable_stock.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "server/entities/machine_gun.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// The tools a bot snapshot lists: the cadence tools and the disguise.
bool snapshot_tool(int tool) {
    return DEPLOYABLE_CADENCE().contains(tool) || tool == retail::DISGUISE_TOOL;
}

bool in_loadout(const Player& player, int tool) {
    return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

}  // namespace

const std::map<int, DeployableStockRule>& STOCK_RULES() {
    // Built once on the first call, so the returned reference stays valid for the rest of the run.
    static const std::map<int, DeployableStockRule> rules{
        {retail::MEDPACK_TOOL,
         {retail::MEDPACK_INITIAL_STOCK(), retail::MEDPACK_STOCK(),
          retail::MEDPACK_RESTOCK_AMOUNT(), retail::MEDPACK_SHOOT_INTERVAL()}},
        {retail::DYNAMITE_TOOL,
         {retail::DYNAMITE_INITIAL_STOCK(), retail::DYNAMITE_STOCK(),
          retail::DYNAMITE_RESTOCK_AMOUNT(), retail::DYNAMITE_SHOOT_INTERVAL()}},
        {retail::LANDMINE_TOOL,
         {retail::LANDMINE_INITIAL_STOCK(), retail::LANDMINE_STOCK(),
          retail::LANDMINE_RESTOCK_AMOUNT(), retail::LANDMINE_SHOOT_INTERVAL()}},
        {retail::C4_TOOL,
         {retail::C4_INITIAL_STOCK(), retail::C4_STOCK(), retail::C4_RESTOCK_AMOUNT(),
          retail::C4_SHOOT_INTERVAL()}},
        {retail::RADAR_STATION_TOOL,
         {retail::RADAR_STATION_INITIAL_STOCK(), retail::RADAR_STATION_STOCK(),
          retail::RADAR_STATION_RESTOCK_AMOUNT(), retail::RADAR_STATION_SHOOT_INTERVAL()}},
    };
    return rules;
}

const std::map<int, double>& DEPLOYABLE_CADENCE() {
    static const std::map<int, double> cadence = [] {
        std::map<int, double> table;
        // Intervals of the stocked tools are taken from their rules, so a tool added there gains
        // its cadence without a second entry here.
        for (const auto& [tool, rule] : STOCK_RULES()) table[tool] = rule.interval;
        table[retail::ROCKET_TURRET_TOOL] = retail::ROCKET_TURRET_SHOOT_INTERVAL();
        table[retail::MG_TOOL] = retail::MG_SHOOT_INTERVAL();
        return table;
    }();
    return cadence;
}

void reset_deployable_inventory(Player& player) {
    std::map<int, int> stock;
    for (const auto& [tool, rule] : STOCK_RULES()) stock[tool] = rule.initial;
    player.deployable_stock = std::move(stock);
    // A tool without an entry reads as due at 0.0, so clearing the map is what removes the wait.
    player._deployable_next_use.clear();
}

void restock_deployable_inventory(Player& player) {
    for (const auto& [tool, rule] : STOCK_RULES()) {
        const auto found = player.deployable_stock.find(tool);
        // A missing or negative count restocks as if it were 0.
        const int current = found == player.deployable_stock.end() ? 0 : std::max(0, found->second);
        // Held 4, restock 2 and maximum 5 give 5, not 6.
        player.deployable_stock[tool] = std::min(rule.maximum, current + rule.restock);
    }
}

int carried_deployable_stock(const Player& player, int tool) {
    if (const auto rule = STOCK_RULES().find(tool); rule != STOCK_RULES().end()) {
        const auto found = player.deployable_stock.find(tool);
        const int held = found == player.deployable_stock.end() ? 0 : found->second;
        return std::clamp(held, 0, rule->second.maximum);
    }
    if (tool == retail::ROCKET_TURRET_TOOL) {
        return std::clamp(player.rocket_turret_stock, 0, Player::ROCKET_TURRET_STOCK);
    }
    if (tool == retail::DISGUISE_TOOL) return std::max(0, player.disguise_stock);
    // The gun has no count to run out, so its readiness depends on cadence alone.
    if (tool == retail::MG_TOOL) return 1;
    return 0;
}

bool deployable_ready(const Player& player, int tool, double now) {
    // The disguise is not in the cadence table, so this answers false for it whatever its stock.
    if (!DEPLOYABLE_CADENCE().contains(tool) || !std::isfinite(now)) return false;
    const auto due = player._deployable_next_use.find(tool);
    const double next = due == player._deployable_next_use.end() ? 0.0 : due->second;
    // With a due time of 10.0, a request at 9.96 passes (10.01 is not below 10.0) and one at 9.94
    // is refused.
    if (now + DEPLOYABLE_CADENCE_GRACE < next) return false;
    return carried_deployable_stock(player, tool) > 0;
}

void commit_deployable_use(Player& player, int tool, double now) {
    if (STOCK_RULES().contains(tool)) {
        int& held = player.deployable_stock[tool];
        // The lookup above creates a 0 for a missing tool; the floor keeps that from becoming -1.
        held = std::max(0, held - 1);
    }
    const auto interval = DEPLOYABLE_CADENCE().find(tool);
    if (interval == DEPLOYABLE_CADENCE().end()) return;
    // With interval 1.0 and due time 10.0, a use at 9.96 sets 11.0 rather than 10.96, and a use at
    // 12.0 sets 13.0.
    const auto due = player._deployable_next_use.find(tool);
    const double previous = due == player._deployable_next_use.end() ? 0.0 : due->second;
    // Counted from the previous due time when that is still ahead: early arrivals within the
    // grace never raise the long-run rate.
    player._deployable_next_use[tool] = std::max(now, previous) + interval->second;
}

int deployable_stock(const Player& player, int tool) {
    if (!snapshot_tool(tool) || !in_loadout(player, tool)) return 0;
    const int carried = carried_deployable_stock(player, tool);
    const KelvarnServer* server = player.get_server();
    // Without a server there is no registry to consult, so live entities cannot lower the count.
    if (server == nullptr) return carried;
    const EntityRegistry& registry = server->entity_registry;
    if (tool == retail::C4_TOOL) {
        // The set makes an id listed twice count as one charge.
        const std::set<int> ids(player._c4_entity_ids.begin(), player._c4_entity_ids.end());
        int live = 0;
        for (const int id : ids) {
            const MapEntityPtr entity = registry.get(id);
            if (entity && entity->alive) ++live;
        }
        // Live charges use up the same limit as carried ones: with a limit of 3, two live and
        // three carried leave one.
        return std::min(carried, std::max(0, retail::C4_STOCK() - live));
    }
    if (tool == retail::MG_TOOL) {
        for (const MapEntityPtr& entity : registry.all()) {
            if (!entity->alive) continue;
            const auto* gun = dynamic_cast<const MachineGunBehavior*>(entity->behavior.get());
            if (gun != nullptr && gun->owner_id == player.id && gun->carrier_id) return 0;
        }
        return 1;
    }
    return carried;
}

std::vector<std::pair<int, int>> deployable_inventory_snapshot(const Player& player) {
    // The set gives the ascending order and drops repeated loadout entries.
    std::set<int> tools;
    for (const int tool : player.loadout)
        if (snapshot_tool(tool)) tools.insert(tool);
    std::vector<std::pair<int, int>> out;
    for (const int tool : tools) out.emplace_back(tool, deployable_stock(player, tool));
    return out;
}

}  // namespace kelvarn

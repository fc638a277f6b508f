#pragma once

// The per-life stock of the deployable items and the placement cadence of every deployable
// tool, shared by placed and thrown charges and by bots. Plain functions over fields of the
// Player that nothing else writes (`deployable_stock`, `_deployable_next_use`); they create no
// entity and send nothing. Gameplay thread only; times are monotonic seconds.

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kelvarn {

class Player;

// One stocked tool: what a life starts with, the most it can carry, what an ammo crate adds and
// the least time between two placements.
struct DeployableStockRule {
    int initial = 0;
    int maximum = 0;
    int restock = 0;
    double interval = 0.0;
};

// A placement this much before its due time is still accepted.
inline constexpr double DEPLOYABLE_CADENCE_GRACE = 0.05;

/// The five stocked tools (medpack, dynamite, landmine, C4, radar station) by tool id.
const std::map<int, DeployableStockRule>& STOCK_RULES();
/// The placement interval of the seven cadence tools (the stocked five, rocket turret,
/// machine gun), by tool id.
const std::map<int, double>& DEPLOYABLE_CADENCE();

/// A life begins: each stocked tool at its initial stock, no cadence wait.
void reset_deployable_inventory(Player& player);
/// An ammo-crate restock: each stocked tool gains its restock amount up to its maximum.
void restock_deployable_inventory(Player& player);
/// Whether the tool may be placed at `now`: a cadence tool, finite `now`, due (with grace) and
/// stock above 0. Looks at nothing else and changes nothing.
bool deployable_ready(const Player& player, int tool, double now);
/// One placement committed after its entity exists: one item spent (stocked tools), the next
/// due time moved on by the interval from the later of `now` and the previous due time.
void commit_deployable_use(Player& player, int tool, double now);
/// What the player carries of the tool, clamped to its limits, ignoring live entities.
int carried_deployable_stock(const Player& player, int tool);
/// The placements left for an equipped tool, ignoring cadence; live C4 and a mounted own gun
/// count against it.
int deployable_stock(const Player& player, int tool);
/// (tool, stock) for each snapshot tool in the loadout, ascending tool id; zeros included.
std::vector<std::pair<int, int>> deployable_inventory_snapshot(const Player& player);

}  // namespace kelvarn

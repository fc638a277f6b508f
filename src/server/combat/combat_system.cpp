/*
 * Holds the combat service's per-player cleanup, its sight check on cells and two hand-offs that
 * other combat code ends with. Refused cells go to the terrain repair, while destroyed ones become
 * a queued mode event. The state lives in maps keyed by player id, and get_combat_system creates
 * the service on first use.
 */
#include "server/combat/combat_system.h"

#include <string>

#include "server/host/kelvarn_server.h"
#include "server/host/mode_events.h"
#include "server/players/player.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"

namespace kelvarn {

CombatSystem::CombatSystem(KelvarnServer& server_) : server(server_) {}

void CombatSystem::forget_player(int player_id) {
    // Ids can be reused, so an entry left in one of these maps would pass to the next player under
    // that id.
    _pellet_spread.erase(player_id);
    _assault_bursts.erase(player_id);
    _minigun_runs.erase(player_id);
    _paint_budgets.erase(player_id);
    _paintbrush_next_stroke.erase(player_id);
    _block_liberate_next.erase(player_id);
}

bool CombatSystem::_cell_in_sight(Player& player, const combat::CellIndex& cell,
                                  std::optional<std::int64_t> loop, std::string_view kind) {
    if (player.is_bot) return true;
    const combat::ReferenceEyes eyes = combat::reference_eyes(player, loop);
    // No candidate eyes counts as not visible, so the cell is refused.
    if (!eyes.candidates.empty() &&
        combat::cell_visible(server.world_manager.get(), eyes.candidates, cell)) {
        return true;
    }
    // Cell {10, 20, 5} is reported as "10,20,5".
    _reject(player, kind,
            {{"cell", std::to_string(cell[0]) + "," + std::to_string(cell[1]) + "," +
                          std::to_string(cell[2])}});
    return false;
}

void CombatSystem::_queue_canonical_terrain_repair(const std::vector<combat::CellIndex>& cells) {
    // Without a repair service the cells are dropped silently.
    if (server.terrain_repair == nullptr || cells.empty()) return;
    server.terrain_repair->record_cells(cells);
}

void CombatSystem::_queue_blocks_destroyed(Player* player,
                                           const std::vector<combat::CellIndex>& cells,
                                           bool mined) {
    if (player == nullptr || cells.empty()) return;
    // The event outlives this call, so it holds the roster's own entry; a player object the
    // roster does not hold (already departed) has no event.
    PlayerPtr entry = server.players.get(player->id);
    if (entry.get() != player) return;
    // The cells are copied, so the caller may change its list afterwards.
    server.queue_mode_event(ModeEvent::blocks_destroyed(
        std::move(entry), std::vector<CellTriple>(cells.begin(), cells.end()), mined));
}

CombatSystem& get_combat_system(KelvarnServer& server) {
    // The check and creation take no lock, so calls must stay on one thread.
    if (!server.combat) server.combat = std::make_unique<CombatSystem>(server);
    return *server.combat;
}

}  // namespace kelvarn

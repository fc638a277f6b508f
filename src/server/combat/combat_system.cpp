#include "server/combat/combat_system.h"

#include "server/host/kelvarn_server.h"

namespace kelvarn {

CombatSystem::CombatSystem(KelvarnServer& server_) : server(server_) {}

void CombatSystem::forget_player(int player_id) {
    _pellet_spread.erase(player_id);
    _assault_bursts.erase(player_id);
    _minigun_runs.erase(player_id);
}

CombatSystem& get_combat_system(KelvarnServer& server) {
    if (!server.combat) server.combat = std::make_unique<CombatSystem>(server);
    return *server.combat;
}

}  // namespace kelvarn

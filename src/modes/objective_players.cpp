/*
 * Downcasts the running mode to answer questions about a player's role, so a null mode or one of
 * another type gives false or a null pointer.
 */
#include "modes/objective_players.h"

#include "modes/vip_mode.h"
#include "modes/zombie_mode.h"
#include "server/players/player.h"

namespace kelvarn::modes {

bool is_vip(const BaseMode* mode, const Player& player) {
    const auto* vip = dynamic_cast<const VIPMode*>(mode);
    if (vip == nullptr) return false;
    // Holders are compared by object address, so a different player object with an equal id does
    // not match.
    for (const auto& [team, holder] : vip->vips)
        if (holder.get() == &player) return true;
    return false;
}

const std::set<int>* patient_zero_ids(const BaseMode* mode) {
    const auto* zombie = dynamic_cast<const ZombieMode*>(mode);
    return zombie == nullptr ? nullptr : &zombie->patient_zero_ids;
}

bool is_last_survivor(const BaseMode* mode, const Player& player) {
    const auto* zombie = dynamic_cast<const ZombieMode*>(mode);
    return zombie != nullptr && zombie->last_survivor_id == player.id;
}

}  // namespace kelvarn::modes

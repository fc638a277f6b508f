/*
 * Decides whether an offered player gets a refill, using a per-player record of the last one
 * granted. offer writes the record, while forget and reset erase it so that the next eligible
 * offer is granted at once. The constructor keeps the configured interval from falling below its
 * floor.
 */
#include "modes/capture_point_resupply.h"

#include <algorithm>

#include "modes/mode_settings.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/player_packets.h"
#include "shared/retail_constants.h"

namespace kelvarn {

CapturePointResupply::CapturePointResupply(KelvarnServer& server, std::string_view mode_code)
    : server_(server) {
    enabled = mode_settings::strict_flag(server.config, mode_code, "capture_point_resupply")
                  .value_or(true);
    interval = std::max(MIN_INTERVAL, mode_settings::strict_real(server.config, mode_code,
                                                                 "capture_point_refill_time")
                                          .value_or(retail::CAPTURE_POINT_REFILL_TIME()));
}

void CapturePointResupply::reset() {
    _last.clear();
}

void CapturePointResupply::forget(const Player& player) {
    _last.erase(player.id);
}

bool CapturePointResupply::offer(Player& player, double now) {
    if (!enabled || !player.alive) return false;
    const auto it = _last.find(player.id);
    if (it != _last.end()) {
        const auto earlier = it->second.first.lock();
        // With an interval of 10 and a refill at 100.0, an offer at 109.9 is refused and one at
        // 110.0 is granted. A different player object under the same id skips the wait.
        if (earlier.get() == &player && now - it->second.second < interval) return false;
    }
    const PlayerPtr self = server_.players.get(player.id);
    _last.insert_or_assign(
        player.id,
        std::make_pair(
            self.get() == &player ? std::weak_ptr<Player>(self) : std::weak_ptr<Player>(), now));
    // A max_health of zero or less counts as 100.
    const int maximum = player.max_health > 0 ? player.max_health : 100;
    if (player.health < maximum) player.heal(maximum);
    player.restock_ammo(packets::RESTOCK_AMMO_CRATE);
    player.restock_blocks();
    return true;
}

}  // namespace kelvarn

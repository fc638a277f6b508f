// Shots (6) and reload requests (76), both decided by the combat authority.

#include <asio/awaitable.hpp>

#include "server/combat/combat_system.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/tool_packets.h"

namespace kelvarn {

namespace {

asio::awaitable<void> handle_shoot(KelvarnServer& server, const PlayerPtr& player,
                                   const packets::ShootPacket& packet) {
    // Swings and digs come this way too; a flood ends here before any hit or dig is traced.
    if (!_rate_allowed(server, player, InputRateKind::shot)) co_return;
    if (!player->alive) co_return;
    get_combat_system(server).handle_shot(*player, packet);
    co_return;
}

// The server runs its own reload timer, so a client's "reload done" changes nothing.
asio::awaitable<void> handle_weapon_reload(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::WeaponReload& packet) {
    if (packet.is_done != 0) co_return;
    if (!player->alive) co_return;
    get_combat_system(server).handle_weapon_reload(*player);
    co_return;
}

}  // namespace

void register_combat_handlers() {
    register_handler<packets::ShootPacket>("ShootPacket", &handle_shoot);
    register_handler<packets::WeaponReload>("WeaponReload", &handle_weapon_reload);
}

}  // namespace kelvarn

// Shots (6) and reload requests (76). The combat authority decides a shot; a reload needs only
// the player's own reload cycle.

#include <string_view>

#include <asio/awaitable.hpp>

#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/host/logging.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/tool_packets.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("Kelvarn");
    return logger;
}

// A packet whose authority does not run on this server ends here; DEBUG shows why.
void drop_without(const Player& player, std::string_view packet, std::string_view authority) {
    log().debug("%s from %s dropped: no %s", packet, player.name, authority);
}

asio::awaitable<void> handle_shoot(KelvarnServer&, const PlayerPtr& player,
                                   const packets::ShootPacket&) {
    if (!player->alive) co_return;
    // get_combat_system(server).handle_shot(player, packet); its answer is not used.
    drop_without(*player, "ShootPacket", "combat authority");
    co_return;
}

// The server runs its own reload timer, so a client's "reload done" changes nothing. An
// accepted request is relayed to every in-game client, the reloader included; this is all
// the combat authority's handle_weapon_reload(player) does, and it moves there with it.
asio::awaitable<void> handle_weapon_reload(KelvarnServer&, const PlayerPtr& player,
                                           const packets::WeaponReload& packet) {
    if (packet.is_done != 0) co_return;
    if (!player->alive) co_return;
    if (player->start_reload()) player->_broadcast_reload_state(false);
    co_return;
}

}  // namespace

void register_combat_handlers() {
    register_handler<packets::ShootPacket>("ShootPacket", &handle_shoot);
    register_handler<packets::WeaponReload>("WeaponReload", &handle_weapon_reload);
}

}  // namespace kelvarn

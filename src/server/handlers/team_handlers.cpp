// Team, colour, spectator and menu-state packets of admitted players. Every team move goes
// through change_team; the colour relay and the spectator admission live beside it.

#include <memory>

#include <asio/awaitable.hpp>

#include "server/base/logging.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/handlers/team_change.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "shared/packets/admission_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/team_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.team_handlers");
    return logger;
}

asio::awaitable<void> handle_change_team(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::ChangeTeam& packet) {
    if (!_rate_allowed(server, player, InputRateKind::team_change)) co_return;
    const std::optional<int> team = wire_team_to_internal(packet.team);
    if (!team) {
        log().debug("Ignoring ChangeTeam from %s for wire team %s", player->name, packet.team);
        co_return;
    }
    change_team(server, player, *team);
}

// The stock client's spectator picks a side with SetClassLoadout and a second
// NewPlayerConnection instead of ChangeTeam; from anyone else the packet means nothing.
asio::awaitable<void> handle_spectator_rejoin(KelvarnServer& server, const PlayerPtr& player,
                                              const packets::NewPlayerConnection& packet) {
    if (!_rate_allowed(server, player, InputRateKind::spectator_join)) co_return;
    if (player->team != retail::TEAM_SPECTATOR) {
        log().debug("Ignoring NewPlayerConnection from joined %s", player->name);
        co_return;
    }
    const std::optional<int> team = wire_team_to_internal(packet.team);
    if (!team || *team == retail::TEAM_SPECTATOR) co_return;
    change_team(server, player, *team, true);
}

asio::awaitable<void> handle_set_color(KelvarnServer& server, const PlayerPtr& player,
                                       const packets::SetColor& packet) {
    if (!player->alive || !player->spawned) co_return;
    if (!server.config.game_rules.enabled("RULE_ENABLE_COLOUR_PICKER")) co_return;
    // Never echoed to the sender.
    player->set_color(packet.value & 0xFFFFFFu);
    relay_color_change(server, player);
}

asio::awaitable<void> handle_client_in_menu(KelvarnServer& server, const PlayerPtr& player,
                                            const packets::ClientInMenu& packet) {
    Connection* connection = player->connection;
    if (connection == nullptr) co_return;
    connection->in_menu = packet.in_menu;
    connection->note_scene_transition_menu(packet.in_menu);
    // A spectator sends no ClientData, so its scene leaving the menus is where it enters.
    if (!packet.in_menu && player->team == retail::TEAM_SPECTATOR) {
        admit_spectator(server, connection);
    }
}

}  // namespace

void register_team_handlers() {
    register_handler<packets::SetColor>("SetColor", &handle_set_color);
    register_handler<packets::NewPlayerConnection>("NewPlayerConnection", &handle_spectator_rejoin);
    register_handler<packets::ChangeTeam>("ChangeTeam", &handle_change_team);
    register_handler<packets::ClientInMenu>("ClientInMenu", &handle_client_in_menu);
}

}  // namespace kelvarn

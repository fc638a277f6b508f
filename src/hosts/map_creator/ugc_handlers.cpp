/*
 * Turns the editor's decoded client packets into calls on the running UGCMode. Each handler first
 * asks active_ugc_mode for the mode and does nothing when it gets null, so the handlers can sit in
 * a table shared with other modes. Placement gets its tool, range, reach and support checks here,
 * while the other edits pass almost straight through and are judged by the mode's own host check.
 * The handlers keep no state between packets, and a refused request gets no reply from this code.
 */
#include "hosts/map_creator/ugc_handlers.h"

#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "hosts/map_creator/ugc_mode.h"
#include "server/base/logging.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/session/runtime_decoders.h"
#include "server/world/world_manager.h"
#include "shared/packets/client_packets.h"
#include "shared/packets/join_packets.h"
#include "shared/packets/ugc_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn::ugc {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("hosts.map_creator.handlers");
    return logger;
}

// Compared with a squared distance, so no square root is needed. The reach is 12 blocks inclusive:
// an offset of (12, 0, 0) gives 144 and passes, while (12, 1, 0) gives 145 and is refused.
constexpr long MAX_REACH_SQUARED = 144;

asio::awaitable<void> handle_set_ugc_edit_mode(KelvarnServer& server, const PlayerPtr& player,
                                               const packets::SetUGCEditMode& packet) {
    UGCMode* mode = active_ugc_mode(server);
    if (mode == nullptr) co_return;
    if (!mode->set_target_mode(*player, packet.mode)) {
        log().debug("Rejected UGC mode change from %s", player->name);
    }
}

asio::awaitable<void> handle_ugc_skybox(KelvarnServer& server, const PlayerPtr& player,
                                        const packets::SkyboxData& packet) {
    if (UGCMode* mode = active_ugc_mode(server)) mode->set_skybox(*player, packet.name);
    co_return;
}

asio::awaitable<void> handle_ugc_ground_colors(KelvarnServer& server, const PlayerPtr& player,
                                               const packets::SetGroundColors& packet) {
    if (UGCMode* mode = active_ugc_mode(server))
        mode->set_ground_colors(*player, packet.ground_colors);
    co_return;
}

// The await covers only the checks, the start of the file write and the relay to the other
// editors. The write itself runs on as a separate task of the mode.
asio::awaitable<void> handle_ugc_map_info(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::UGCMapInfo& packet) {
    if (UGCMode* mode = active_ugc_mode(server)) {
        co_await mode->receive_preview(*player, packet.png_data);
    }
}

// The cell below (z grows downward) must be solid and the cell itself empty; an unreadable
// world counts as no support.
bool placement_supported(KelvarnServer& server, int x, int y, int z) {
    if (!server.world_manager) return true;
    try {
        // The lowest layer has nothing beneath it to stand on. With a map_size_z of 240, z = 239
        // gives 240 >= 240 and is refused before a cell outside the map is read.
        if (z + 1 >= server.world_manager->config().map_size_z) return false;
        return server.world_manager->get_solid(x, y, z + 1) &&
               !server.world_manager->get_solid(x, y, z);
    } catch (const std::exception&) {
        return false;
    }
}

// Checks run from identity to tool, fields, range, reach and support, and the first that fails
// ends the request silently. The range check must precede the world lookups, which use the
// client's coordinates directly.
asio::awaitable<void> handle_place_ugc(KelvarnServer& server, const PlayerPtr& player,
                                       const packets::Placement& packet) {
    UGCMode* mode = active_ugc_mode(server);
    if (mode == nullptr) co_return;
    Player& p = *player;
    // is_host returns an optional, so comparing with true refuses an empty answer as well as a
    // plain false.
    if (mode->is_host(p) != true) co_return;
    if (!active_tool_authorized(p, retail::UGC_TOOL) || !p.tool_is_raw) co_return;
    if (!packet.ugc_item_id || !packet.placing) co_return;
    const int x = packet.x, y = packet.y, z = packet.z, item = *packet.ugc_item_id;
    const bool placing = *packet.placing != 0;
    if (x < 0 || x >= WORLD_XY || y < 0 || y >= WORLD_XY || z < 0 || z >= WORLD_Z || item < 0 ||
        item >= ITEM_COUNT) {
        co_return;
    }
    const double dx = p.x - x, dy = p.y - y, dz = p.z - z;
    if (dx * dx + dy * dy + dz * dz > static_cast<double>(MAX_REACH_SQUARED)) co_return;
    // Only placing needs support. Removal skips the test, because an occupied cell or dug-out
    // ground would otherwise leave an object that could not be taken away.
    if (placing && !placement_supported(server, x, y, z)) co_return;
    mode->place_object(p, x, y, z, item, placing);
}

// Sends the same three things in the same order as UGCMode::reveal_to, but only once the
// connection is in the game.
asio::awaitable<void> handle_request_ugc_entities(KelvarnServer& server, const PlayerPtr& player,
                                                  const packets::RequestUGCEntities& /*packet*/) {
    UGCMode* mode = active_ugc_mode(server);
    if (mode == nullptr || player->connection == nullptr || !player->connection->in_game) {
        co_return;
    }
    mode->send_initial_batch(*player->connection);
    mode->send_objectives(player->connection);
    mode->reveal_markers(*player->connection);
}

asio::awaitable<void> handle_ugc_message(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::UGCMessage& packet) {
    UGCMode* mode = active_ugc_mode(server);
    if (mode == nullptr || player->connection == nullptr) co_return;
    Connection& connection = *player->connection;
    // Saving and checkpointing change stored state, so those cases demand the host. The preview
    // request is open to the other editors too, and send_preview limits its rate. Unknown ids are
    // ignored.
    switch (packet.message_id) {
        case retail::UGC_CONVERT_TO_GAME:
            if (mode->is_host(*player) != true) co_return;
            mode->send_objectives(&connection);
            mode->request_save(*player);
            break;
        case retail::UGC_REQUEST_MAP_VALIDATION:
            if (mode->is_host(*player) != true) co_return;
            mode->send_objectives(&connection);
            mode->request_checkpoint();
            break;
        case retail::UGC_REQUEST_VXL:
        case retail::UGC_NO_VXL_USE_BASEPLATE:
            log().debug("Ignored late UGC source-map request %d from %s", packet.message_id,
                        player->name);
            break;
        case retail::UGC_REQUEST_MAPINFO:
            co_await mode->send_preview(connection);
            break;
        default:
            break;
    }
}

}  // namespace

void register_ugc_handlers() {
    register_handler<packets::SetUGCEditMode>("SetUGCEditMode", &handle_set_ugc_edit_mode);
    register_handler<packets::SkyboxData>("SkyboxData", &handle_ugc_skybox);
    register_handler<packets::SetGroundColors>("SetGroundColors", &handle_ugc_ground_colors);
    register_handler<packets::UGCMapInfo>("UGCMapInfo", &handle_ugc_map_info);
    // This packet goes through its own payload decoder and arrives as a Placement, whose optional
    // item id and placing flag handle_place_ugc must test before reading them.
    register_hand_decoded_handler<packets::Placement>(
        packets::PlaceUGC::id, "PlaceUGC",
        [](int id, std::span<const std::uint8_t> payload) {
            return decode_place_entity_payload(id, payload);
        },
        &handle_place_ugc);
    register_handler<packets::RequestUGCEntities>("RequestUGCEntities",
                                                  &handle_request_ugc_entities);
    register_handler<packets::UGCMessage>("UGCMessage", &handle_ugc_message);
}

}  // namespace kelvarn::ugc

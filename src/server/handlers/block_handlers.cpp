// Terrain requests: paint (7), prefab build and erase (30, 31), single block (32), block removal
// (35) and block line (40). Each checks only the sender's state and rate; the combat authority
// and the prefab service validate, change the world and replicate.
//
// On a Map Creator runtime only the editor owner edits: every other joiner watches, and its
// terrain requests are dropped first (ugc_watcher). Where the voxel capacity is reached,
// BlockBuild, BlockLine and BuildPrefabAction are dropped too (ugc_capacity_full).

#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes/base_mode.h"
#include "server/base/logging.h"
#include "server/combat/combat_system.h"
#include "server/combat/voxel_sight.h"
#include "server/handlers/client_checks.h"
#include "server/handlers/client_rates.h"
#include "server/handlers/handler_modules.h"
#include "server/handlers/packet_handler.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/prefab_actions.h"
#include "shared/packets/action_packets.h"

namespace kelvarn {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("server.block_handlers");
    return logger;
}

// A packet whose authority does not run on this server ends here; DEBUG shows why.
void drop_without(const Player& player, std::string_view packet, std::string_view authority) {
    log().debug("%s from %s dropped: no %s", packet, player.name, authority);
}

// A terrain request passes its rate before any reach or sight test. The Map Creator's owner
// builds and removes at the editor's rate, and sprays paint within the editor's paint budget
// of the combat authority; a watcher changes nothing. The editor shows an edit before the server
// takes it, so an owner's edit refused for its rate has `cells` repaired on the owner's screen,
// as a refused build is in the game.
bool terrain_rate_allowed(KelvarnServer& server, const PlayerPtr& player, InputRateKind kind,
                          const std::function<std::vector<combat::CellIndex>()>& cells = {}) {
    if (!server.config.ugc_runtime) return _rate_allowed(server, player, kind);
    if (ugc_watcher(server, *player)) return false;
    if (kind == InputRateKind::paint || _rate_allowed(server, player, InputRateKind::editor_block))
        return true;
    if (cells) get_combat_system(server)._queue_canonical_terrain_repair(cells());
    return false;
}

// The cells of one named cell, or none outside the map.
std::vector<combat::CellIndex> cell_of(int x, int y, int z) {
    const combat::CellIndex cell{x, y, z};
    if (!combat::_cell_in_map(cell)) return {};
    return {cell};
}

// The cells of a line the client may have drawn: none for an end outside the map or a line
// longer than any the server builds.
std::vector<combat::CellIndex> line_of(const packets::BlockLine& line) {
    const combat::CellIndex a{line.x1, line.y1, line.z1};
    const combat::CellIndex b{line.x2, line.y2, line.z2};
    if (!combat::_cell_in_map(a) || !combat::_cell_in_map(b)) return {};
    const int span = std::abs(b[0] - a[0]) + std::abs(b[1] - a[1]) + std::abs(b[2] - a[2]) + 1;
    if (span > BLOCK_LINE_MAX_CELLS) return {};
    return CombatSystem::block_line_cells(a, b);
}

bool prefabs_enabled(const KelvarnServer& server) {
    return get_rules(server.config).enabled("RULE_ENABLE_PREFABS");
}

asio::awaitable<void> handle_paint_block(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::PaintBlockPacket& packet) {
    if (!terrain_rate_allowed(server, player, InputRateKind::paint)) co_return;
    // The combat authority checks life, tool, reach and sight itself.
    if (!get_combat_system(server).handle_paint_packet(*player, packet)) co_return;
    // The spray of a held secondary button arrives as one packet per cell; only single paints
    // are cued.
    if (!server.config.ugc_runtime || player->ugc_paint_secondary_held || !server.mode) co_return;
    try {
        server.mode->on_single_paint(*player, packet.x, packet.y, packet.z);
    } catch (const std::exception& error) {
        log().debug("Single paint cue failed for %s: %s", player->name, error.what());
    }
}

asio::awaitable<void> handle_block_build(KelvarnServer& server, const PlayerPtr& player,
                                         const packets::BlockBuild& packet) {
    if (!terrain_rate_allowed(server, player, InputRateKind::block_build,
                              [&] { return cell_of(packet.x, packet.y, packet.z); }))
        co_return;
    if (ugc_capacity_full(server) || !player->alive) co_return;
    if (get_combat_system(server).handle_block_build(*player, packet)) player->break_disguise();
}

asio::awaitable<void> handle_block_line(KelvarnServer& server, const PlayerPtr& player,
                                        const packets::BlockLine& packet) {
    if (!terrain_rate_allowed(server, player, InputRateKind::block_line,
                              [&] { return line_of(packet); }))
        co_return;
    if (ugc_capacity_full(server) || !player->alive) co_return;
    if (get_combat_system(server).handle_block_line(*player, packet)) player->break_disguise();
}

// The stock client never sends BlockLiberate; only the Map Creator editor removes cells so.
asio::awaitable<void> handle_block_destroy(KelvarnServer& server, const PlayerPtr& player,
                                           const packets::BlockLiberate& packet) {
    if (!server.config.ugc_runtime) {
        protocol_violation(server, *player, "block_liberate");
        co_return;
    }
    if (!terrain_rate_allowed(server, player, InputRateKind::editor_block,
                              [&] { return cell_of(packet.x, packet.y, packet.z); }) ||
        !player->alive)
        co_return;
    get_combat_system(server).handle_block_destroy(*player, packet);
}

asio::awaitable<void> handle_build_prefab(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::BuildPrefabAction& packet) {
    if (ugc_watcher(server, *player) || ugc_capacity_full(server) || !prefabs_enabled(server))
        co_return;
    if (!terrain_rate_allowed(server, player, InputRateKind::prefab_build)) co_return;
    if (!server.prefab_actions) {
        drop_without(*player, "BuildPrefabAction", "prefab service");
        co_return;
    }
    server.prefab_actions->place_packet(*player, packet);
}

asio::awaitable<void> handle_erase_prefab(KelvarnServer& server, const PlayerPtr& player,
                                          const packets::ErasePrefabAction& packet) {
    if (!player->alive || !player->spawned || !prefabs_enabled(server)) co_return;
    if (!server.config.ugc_runtime || ugc_watcher(server, *player)) co_return;
    if (!server.prefab_actions) {
        drop_without(*player, "ErasePrefabAction", "prefab service");
        co_return;
    }
    server.prefab_actions->erase_packet(*player, packet);
}

}  // namespace

void register_block_handlers() {
    register_handler<packets::PaintBlockPacket>("PaintBlockPacket", &handle_paint_block);
    register_handler<packets::BuildPrefabAction>("BuildPrefabAction", &handle_build_prefab);
    register_handler<packets::ErasePrefabAction>("ErasePrefabAction", &handle_erase_prefab);
    register_handler<packets::BlockBuild>("BlockBuild", &handle_block_build);
    register_handler<packets::BlockLiberate>("BlockLiberate", &handle_block_destroy);
    register_handler<packets::BlockLine>("BlockLine", &handle_block_line);
}

}  // namespace kelvarn

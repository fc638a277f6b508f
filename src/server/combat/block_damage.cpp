// Terrain damage as the server decides it and as every client must replay it: one Damage (37)
// per decision, quantised to what the wire carries so the server applies exactly what clients
// decode, and the collapse that follows every removal.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>

#include "modes/base_mode.h"
#include "server/combat/combat_scores.h"
#include "server/combat/combat_system.h"
#include "server/data/terrain_damage.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/session/connection.h"
#include "server/world/terrain_repair.h"
#include "server/world/world_manager.h"
#include "shared/packets/terrain_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using combat::CellIndex;
using combat::Point;

constexpr double CELL_BREAK_THRESHOLD = world::DEFAULT_BLOCK_HEALTH;
constexpr int MAX_WIRE_CAUSER = 0xFFFF;

// The block-hit sound of a damage type, or none.
std::optional<int> block_hit_sound(int damage_type) {
    switch (damage_type) {
        case retail::PICKAXE_DAMAGE:
        case retail::UGC_PICKAXE_DAMAGE:
            return audio::SND_PICKAXE_HIT_BLOCK;
        case retail::KNIFE_DAMAGE:
        case retail::MACHETE_DAMAGE:
            return audio::SND_KNIFE_HIT_BLOCK;
        case retail::SPADE_DAMAGE:
        case retail::CLASSIC_SPADE_DAMAGE:
            return audio::SND_DIG_HIT_BLOCK;
        case retail::SUPERSPADE_DAMAGE:
        case retail::UGC_SUPERSPADE_DAMAGE:
        case retail::UGC_SUPERSPADE_SECONDARY_DAMAGE:
            return audio::SND_SUPER_SPADE_HIT_BLOCK;
        case retail::ZOMBIE_DAMAGE:
            return audio::SND_ZOMBIE_HAND_HIT_BLOCK;
        case retail::CROWBAR_DAMAGE:
            return audio::SND_CROWBAR_HIT_BLOCK;
        default:
            return std::nullopt;
    }
}

Point cell_point(const CellIndex& cell) {
    return {static_cast<double>(cell[0]), static_cast<double>(cell[1]),
            static_cast<double>(cell[2])};
}

world::Cell to_world(const CellIndex& cell) {
    return {cell[0], cell[1], cell[2]};
}

CellIndex to_index(const world::Cell& cell) {
    return {cell.x, cell.y, cell.z};
}

// An id the causer field cannot carry would make the packet unsendable after the map already
// changed; such a causer is sent as 0 instead.
int wire_causer(int causer) {
    return causer >= 0 && causer <= MAX_WIRE_CAUSER ? causer : 0;
}

// Every Damage variant: `position` is a cell's coordinates or a blast centre.
packets::Damage damage_packet(const Player* player, const Point& position, double damage,
                              int damage_type, int seed, std::optional<int> causer_id) {
    packets::Damage packet;
    packet.player_id = player != nullptr ? player->id : -1;
    packet.type = damage_type;
    const double capped = std::isfinite(damage) ? std::clamp(damage, 0.0, BLOCK_KILL_DAMAGE) : 0.0;
    packet.damage = static_cast<float>(capped);
    packet.face = 0;
    packet.chunk_check = 1;
    packet.seed = seed & 0xFF;
    packet.causer_id = wire_causer(causer_id.value_or(player != nullptr ? player->id : 0));
    for (std::size_t axis = 0; axis < 3; ++axis)
        packet.position[axis] = static_cast<float>(position[axis]);
    return packet;
}

// The per-packet draw of a cube or radius footprint; the client derives every cell from it.
int draw_footprint_seed() {
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 255)(generator);
}

}  // namespace

packets::Damage CombatSystem::_build_block_damage_packet(const Player* player,
                                                         const CellIndex& cell, double damage,
                                                         int damage_type, int seed,
                                                         std::optional<int> causer_id) {
    return damage_packet(player, cell_point(cell), damage, damage_type, seed, causer_id);
}

void CombatSystem::_broadcast_block_damage(const Player* player, const CellIndex& cell,
                                           double damage, int damage_type, int seed,
                                           std::optional<int> causer_id) {
    const auto packet =
        _build_block_damage_packet(player, cell, damage, damage_type, seed, causer_id);
    server.broadcast(packet.generate(), nullptr, true, true, true);
    if (const auto sound = block_hit_sound(damage_type)) {
        audio::play_sound(server, *sound, 1.0, cell_point(cell), 1.0, nullptr, false);
    }
}

void CombatSystem::_broadcast_block_destroy(Player* player, const std::vector<CellIndex>& cells,
                                            int damage_type, std::optional<int> causer_id) {
    for (const CellIndex& cell : cells) {
        _broadcast_block_damage(player, cell, BLOCK_KILL_DAMAGE, damage_type, 0, causer_id);
    }
    _collapse_unsupported(player, cells);
    if (player != nullptr) _queue_blocks_destroyed(player, cells, player->is_spade_tool());
}

bool CombatSystem::_apply_block_damage(Player* attacker, const CellIndex& cell, double damage,
                                       int damage_type, std::optional<int> causer_id) {
    if (!server.config.build_damage || server.world_manager == nullptr) return false;
    // A Map Creator watcher's drill and spade leave the project alone.
    if (attacker != nullptr && ugc_watcher(server, *attacker)) return false;
    const double amount = terrain_damage::wire_damage(damage);
    const world::DamageResult result = server.world_manager->apply_block_damage(
        cell[0], cell[1], cell[2], amount, CELL_BREAK_THRESHOLD);
    if (result.destroyed) {
        _broadcast_block_destroy(attacker, {cell}, damage_type, causer_id);
    } else if (result.total > 0.0) {
        _broadcast_block_damage(attacker, cell, amount, damage_type, 0, causer_id);
    }
    return result.total > 0.0;
}

NativeTerrainDamage CombatSystem::apply_native_terrain_damage(Player*, const Point& position,
                                                              int damage_type, double amount,
                                                              std::optional<int> seed) {
    NativeTerrainDamage out;
    out.amount = terrain_damage::wire_damage(amount);
    if (seed) {
        out.seed = *seed & 0xFF;
    } else {
        const auto kind = terrain_damage::footprint_kind(damage_type);
        const bool drawn =
            kind && (kind->kind == terrain_damage::CUBE || kind->kind == terrain_damage::RADIUS);
        out.seed = drawn ? draw_footprint_seed() : 0;
    }
    if (!(out.amount > 0.0) || server.world_manager == nullptr) return out;

    world::WorldManager& world = *server.world_manager;
    const auto cells = terrain_damage::iter_damageable(
        terrain_damage::footprint(damage_type, position, out.amount, out.seed));
    // Read once for the whole footprint: nothing the cells' removal sets off changes the rules.
    const double health_scale = world.block_health_scale();
    for (const auto& [cell, damage] : cells) {
        if (!world.get_solid(cell[0], cell[1], cell[2])) continue;
        const world::DamageResult result = world.apply_block_damage_scaled(
            cell[0], cell[1], cell[2], damage, CELL_BREAK_THRESHOLD, health_scale);
        if (result.destroyed) {
            out.destroyed.push_back(cell);
        } else if (result.total > 0.0) {
            out.damaged.emplace_back(cell, damage);
        }
    }
    return out;
}

void CombatSystem::broadcast_native_radius_destroy(
    Player* player, const Point& center, const std::vector<CellIndex>& destroyed, double damage,
    int damage_type, int causer_entity_id, int seed,
    const std::vector<std::pair<CellIndex, double>>& damaged) {
    const auto native =
        damage_packet(player, center, damage, damage_type, seed, causer_entity_id).generate();
    if (server.connections.empty()) {
        server.broadcast(native, nullptr, true, true, false);
    } else if (!server._stopping) {
        // A client resolves the charge by its entity id: one that never saw the entity is sent
        // the outcome cell by cell instead. Each body is framed once for all its recipients, as
        // a broadcast is: a charge's outcome runs to hundreds of cells.
        SharedFrame native_frame(native);
        std::vector<std::vector<std::uint8_t>> exact;
        std::deque<SharedFrame> exact_frames;
        bool exact_built = false;
        for (const auto& connection : server.connections.snapshot()) {
            if (!connection->in_game) continue;
            if (connection->known_entity_ids.contains(causer_entity_id)) {
                connection->send_shared(native_frame, true);
                continue;
            }
            if (!exact_built) {
                exact = _exact_outcome_packets(player, destroyed, damaged);
                for (const auto& bytes : exact) exact_frames.emplace_back(bytes);
                exact_built = true;
            }
            for (SharedFrame& frame : exact_frames) connection->send_shared(frame, true);
        }
    }
    // The native packet is never journalled: a joiner may load after the charge has gone.
    record_exact_block_destroy_catchup(player, destroyed, player != nullptr ? player->id : 0);
    _collapse_unsupported(player, destroyed);
    _queue_blocks_destroyed(player, destroyed, false);
}

void CombatSystem::broadcast_native_terrain_damage(Player* player, const Point& center,
                                                   const std::vector<CellIndex>& destroyed,
                                                   double damage, int damage_type, int seed,
                                                   bool mined) {
    const int actor = player != nullptr ? player->id : 0;
    const auto packet = damage_packet(player, center, damage, damage_type, seed, actor);
    server.broadcast(packet.generate(), nullptr, true, true, false);
    if (destroyed.empty()) return;
    record_exact_block_destroy_catchup(player, destroyed, actor);
    _collapse_unsupported(player, destroyed);
    _queue_blocks_destroyed(player, destroyed, mined);
}

std::vector<std::vector<std::uint8_t>> CombatSystem::_exact_outcome_packets(
    const Player* player, const std::vector<CellIndex>& destroyed,
    const std::vector<std::pair<CellIndex, double>>& damaged) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(destroyed.size() + damaged.size());
    for (const CellIndex& cell : destroyed) {
        out.push_back(
            _build_block_damage_packet(player, cell, BLOCK_KILL_DAMAGE, retail::WEAPON_DAMAGE)
                .generate());
    }
    for (const auto& [cell, damage] : damaged) {
        auto packet = _build_block_damage_packet(player, cell, damage, retail::WEAPON_DAMAGE);
        packet.chunk_check = 0;
        out.push_back(packet.generate());
    }
    return out;
}

void CombatSystem::record_exact_block_destroy_catchup(const Player* player,
                                                      const std::vector<CellIndex>& cells,
                                                      std::optional<int> causer_id) {
    for (const CellIndex& cell : cells) {
        const auto packet = _build_block_damage_packet(player, cell, BLOCK_KILL_DAMAGE,
                                                       retail::WEAPON_DAMAGE, 0, causer_id);
        server._record_map_mutation(packet.generate());
    }
}

void CombatSystem::_collapse_unsupported(Player* player, const std::vector<CellIndex>& removed) {
    if (removed.empty() || server.world_manager == nullptr) return;
    world::WorldManager& world = *server.world_manager;
    std::vector<world::Cell> seeds;
    seeds.reserve(removed.size());
    for (const CellIndex& cell : removed) seeds.push_back(to_world(cell));

    // Each chunk goes as one batch; clients drop the same chunks themselves from the chunk
    // check of the Damage that removed their support, so nothing is sent for them here.
    std::vector<CellIndex> collapsed;
    std::vector<std::int64_t> chunk_sizes;
    for (const auto& chunk : world.find_unsupported_chunks(seeds)) {
        const auto gone = world.destroy_blocks(chunk);
        if (gone.empty()) continue;
        chunk_sizes.push_back(static_cast<std::int64_t>(gone.size()));
        for (const world::Cell& cell : gone) collapsed.push_back(to_index(cell));
    }
    if (player != nullptr) {
        profile_stats::add(player, profile_stats::MAP_BLOCKS_DESTROYED_TOTAL,
                           static_cast<std::int64_t>(removed.size() + collapsed.size()));
        combat_scores::record_blocks_destroyed(
            &server, *player, static_cast<std::int64_t>(removed.size() + collapsed.size()),
            chunk_sizes);
    }
    // A client whose topology diverged may keep some of them: the repair lane confirms them.
    if (!collapsed.empty() && server.terrain_repair != nullptr) {
        server.terrain_repair->record_collapse_cells(collapsed);
    }
}

}  // namespace kelvarn

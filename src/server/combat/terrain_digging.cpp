// Digs and removals by a held tool. A dig takes effect at once and is replicated as one Damage
// the client expands itself; a block-tool removal waits in the world mutation queue like a
// build, since the client predicted it against its own, older collision map.

#include <algorithm>
#include <memory>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/combat/combat_system.h"
#include "server/data/dig_profiles.h"
#include "server/data/terrain_damage.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/presentation/audio.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"
#include "shared/packets/action_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using combat::CellIndex;
using combat::Point;

// Shared by the apply_block_damage calls below, so single-cell digs and footprints break a cell at
// the same point.
constexpr double CELL_BREAK_THRESHOLD = world::DEFAULT_BLOCK_HEALTH;

SpadeProfile spade_profile(const dig::MeleeDig& dig) {
    return {dig.damage_type, dig.block_damage, std::string(dig.pattern)};
}

// The tool's own row, or the spade's for a melee tool without one.
SpadeProfile primary_profile(int tool) {
    return spade_profile(dig::melee_dig_profile(tool).value_or(dig::DEFAULT_MELEE_PROFILE()));
}

// The patterns that _apply_native_dig handles. The machete pattern has its own path, and any other
// pattern digs a single cell.
bool native_pattern(const std::string& pattern) {
    return pattern == dig::DIG_COLUMN || pattern == dig::DIG_CUBE;
}

}  // namespace

// The secondary profile exists for the super spade alone; other tools use their normal row
// whatever the packet's secondary flag says. handle_block_destroy takes primary_profile directly,
// so the secondary dig is reached through a swing.
SpadeProfile CombatSystem::_spade_profile_for_packet(const Player& player,
                                                     const packets::ShootPacket& packet) const {
    if (player.tool == retail::UGC_SUPERSPADE_TOOL && packet.secondary) {
        return {retail::UGC_SUPERSPADE_SECONDARY_DAMAGE,
                retail::UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT(), std::string(dig::DIG_CUBE)};
    }
    return primary_profile(player.tool);
}

// Finds the cell by casting a ray from the origin over the melee range, checks it against the eye
// positions, then digs according to the tool's pattern. Returns true when terrain was damaged or
// destroyed, and false for a miss, a refusal or a swing without effect.
bool CombatSystem::_resolve_spade_dig(Player& player, const Point& origin, const Point& direction,
                                      const packets::ShootPacket& packet,
                                      const std::vector<Point>* reach_eyes, double reach_slack) {
    const auto unit = combat::_normalize(direction);
    // The null check belongs to this first test because the raycast below uses the world manager
    // without asking again.
    if (!unit || !combat::_finite(origin[0], origin[1], origin[2]) ||
        server.world_manager == nullptr) {
        return false;
    }
    // A Map Creator watcher's spade leaves the project alone.
    if (ugc_watcher(server, player)) return false;
    const double range = weapons::MELEE_RANGE();
    const auto hit = server.world_manager->raycast(origin[0], origin[1], origin[2], (*unit)[0],
                                                   (*unit)[1], (*unit)[2], range);
    if (!hit) return false;
    const CellIndex cell{hit->x, hit->y, hit->z};

    // The ray stops at the cell's surface but the reach is measured to its centre, which can lie
    // up to half a cell diagonal further on. Without that term, a fair hit at full range could be
    // refused.
    const double reach =
        range + combat::MELEE_EYE_SLACK + combat::_CELL_HALF_DIAGONAL + reach_slack;
    if (!combat::_within_eye_reach(reach_eyes, combat::_block_center(cell), reach)) {
        // The client may already show the cell dug, so the refusal is counted and the cell is sent
        // back as the map has it.
        _reject(player, "dig_out_of_reach");
        _queue_canonical_terrain_repair({cell});
        return false;
    }

    const SpadeProfile profile = _spade_profile_for_packet(player, packet);
    // Worked out before the damage check because a dig that comes to nothing must repair the whole
    // footprint, not just the cell that was hit.
    const auto positions = dig::melee_dig_positions(cell, profile.pattern);
    if (!(profile.block_damage > 0.0)) {
        _queue_canonical_terrain_repair(positions);
        return false;
    }
    if (profile.pattern == dig::DIG_MACHETE) {
        return _apply_accumulating_melee_footprint(player, cell, positions, profile.damage_type,
                                                   profile.block_damage);
    }
    if (native_pattern(profile.pattern)) {
        return _apply_native_dig(player, cell, positions, profile.damage_type,
                                 profile.block_damage);
    }

    // A single cell the client may not have predicted: a swing that does nothing repairs nothing.
    const double amount = terrain_damage::wire_damage(profile.block_damage);
    const world::DamageResult result = server.world_manager->apply_block_damage(
        cell[0], cell[1], cell[2], amount, CELL_BREAK_THRESHOLD);
    if (result.destroyed) {
        player.add_blocks(1);
        _broadcast_block_destroy(&player, {cell}, profile.damage_type);
        return true;
    }
    if (result.total > 0.0) {
        _broadcast_block_damage(&player, cell, amount, profile.damage_type);
        return true;
    }
    return false;
}

// Lets apply_native_terrain_damage decide which cells are hit. The positions passed in serve only
// to repair the client's view when the damage type is not native or nothing was affected.
bool CombatSystem::_apply_native_dig(Player& player, const CellIndex& cell,
                                     const std::vector<CellIndex>& positions, int damage_type,
                                     double amount) {
    if (!terrain_damage::is_native(damage_type)) {
        _queue_canonical_terrain_repair(positions);
        return false;
    }
    const Point at{static_cast<double>(cell[0]), static_cast<double>(cell[1]),
                   static_cast<double>(cell[2])};
    const NativeTerrainDamage outcome =
        apply_native_terrain_damage(&player, at, damage_type, amount);
    if (outcome.destroyed.empty() && outcome.damaged.empty()) {
        _queue_canonical_terrain_repair(positions);
        return false;
    }
    // Credits the cells the dig itself broke; whatever collapses afterwards is not added here.
    player.add_blocks(static_cast<std::int64_t>(outcome.destroyed.size()));
    // Sends the amount and seed from the outcome rather than the requested amount, since the
    // client expands this packet itself and needs the values the server worked with.
    _broadcast_block_damage(&player, cell, outcome.amount, damage_type, outcome.seed);
    if (!outcome.destroyed.empty()) {
        // Runs after the dig has been broadcast and needs the destroyed cells, since their loss is
        // what can leave other blocks without support.
        _collapse_unsupported(&player, outcome.destroyed);
        _queue_blocks_destroyed(&player, outcome.destroyed, true);
    }
    return true;
}

// Deals the full block_damage to each cell of the footprint instead of splitting it. If one cell
// breaks and the other is merely damaged, the player gains one block, one damage packet goes out,
// and the broken cell alone goes on to the collapse step.
bool CombatSystem::_apply_accumulating_melee_footprint(Player& player, const CellIndex& cell,
                                                       const std::vector<CellIndex>& positions,
                                                       int damage_type, double block_damage) {
    if (server.world_manager == nullptr) return false;
    std::vector<CellIndex> broken;
    bool effective = false;
    for (const CellIndex& target : positions) {
        const world::DamageResult result = server.world_manager->apply_block_damage(
            target[0], target[1], target[2], block_damage, CELL_BREAK_THRESHOLD);
        if (result.destroyed) broken.push_back(target);
        // One affected cell is enough for the swing to count. With none, the footprint is repaired
        // and nothing is broadcast.
        if (result.destroyed || result.total > 0.0) effective = true;
    }
    if (!effective) {
        _queue_canonical_terrain_repair(positions);
        return false;
    }
    player.add_blocks(static_cast<std::int64_t>(broken.size()));
    // The client expands the one packet to the same pair itself.
    _broadcast_block_damage(&player, cell, block_damage, damage_type);
    if (!broken.empty()) {
        _collapse_unsupported(&player, broken);
        _queue_blocks_destroyed(&player, broken, true);
    }
    return true;
}

// Serves a client's request to remove a named cell, as opposed to a swing that has to find one.
// Block tools remove it through the mutation queue, spade tools dig at once, and other tools are
// refused. For a queued removal the result is what enqueue returns, and the cell is still in the
// map at that point.
bool CombatSystem::handle_block_destroy(Player& player, const packets::BlockLiberate& packet) {
    if (!(player.alive && player.spawned)) return false;
    if (!get_rules(server.config).is_tool_enabled(player.tool)) return false;
    const CellIndex cell{packet.x, packet.y, packet.z};
    // Bounds are checked before the coordinates from the packet reach the sight test or the map.
    if (!combat::_cell_in_map(cell) || server.world_manager == nullptr) return false;
    const std::int64_t loop = packet.loop_count;

    if (player.is_block_tool()) {
        if (!combat::_cell_within_reach(player, cell, combat::BUILD_REACH)) return false;
        if (!_cell_in_sight(player, cell, loop, "liberate_occluded")) return false;
        const double now = monotonic_seconds();
        const auto next = _block_liberate_next.find(player.id);
        // The wait is kept per player id, and a player without an entry has none.
        if (next != _block_liberate_next.end() && now < next->second) {
            // The editor already shows the cell gone: it is sent back as the map keeps it.
            _queue_canonical_terrain_repair({cell});
            return false;
        }
        if (!server.world_manager->get_solid(cell[0], cell[1], cell[2])) return false;
        // Started after the solid check, so asking for an empty cell costs no waiting time. It
        // counts from the request, not from the later commit.
        _block_liberate_next[player.id] = now + BLOCK_TOOL_LIBERATE_INTERVAL;

        // Without a queue the removal is carried out straight away.
        if (server.world_mutations == nullptr) {
            _commit_block_tool_destroy(player, cell);
            return true;
        }
        // The queue outlives the player's connection: the commit finds the player again, and
        // one that is gone only has its cell repaired.
        std::weak_ptr<Player> owner = server.players.get(player.id);
        // Compared again at commit time: a Player object that still exists but has a different
        // identity by then is treated as gone.
        const std::uint64_t identity = player.roster_identity;
        PendingWorldMutation mutation;
        mutation.owner_id = player.id;
        // A negative loop from the packet is raised to 0, so -3 is queued as 0.
        mutation.action_loop = std::max<std::int64_t>(0, loop);
        mutation.enqueued_tick = server.loop_count;
        mutation.kind = "block_destroy";
        mutation.cell_count = 1;
        // The cell is copied into the closure, but this is a bare pointer, so the CombatSystem
        // must outlive the mutations it has queued.
        mutation.apply = [this, owner, identity, cell] {
            const PlayerPtr found = owner.lock();
            if (found == nullptr || found->roster_identity != identity) {
                _queue_canonical_terrain_repair({cell});
                return;
            }
            _commit_block_tool_destroy(*found, cell);
        };
        // The client already removed the cell on its side, so a cancelled mutation has to give it
        // back.
        mutation.cancel = [this, cell] { _queue_canonical_terrain_repair({cell}); };
        return server.world_mutations->enqueue(std::move(mutation));
    }

    if (player.is_spade_tool()) {
        const SpadeProfile profile = primary_profile(player.tool);
        if (!combat::_cell_within_reach(player, cell, combat::DIG_REACH)) return false;
        if (!_cell_in_sight(player, cell, loop, "liberate_occluded")) return false;
        const auto positions = dig::melee_dig_positions(cell, profile.pattern);
        // The machete pattern digs through _resolve_spade_dig alone. A request for it here is
        // refused, and its footprint is restored on the client.
        if (profile.pattern == dig::DIG_MACHETE || !(profile.block_damage > 0.0)) {
            _queue_canonical_terrain_repair(positions);
            return false;
        }
        // Comes after the other refusals, so a request out of reach or sight spends no shot, and
        // before any damage, so digging cannot outrun the tool.
        if (!player.consume_shot(monotonic_seconds())) {
            _queue_canonical_terrain_repair(positions);
            return false;
        }
        if (native_pattern(profile.pattern)) {
            return _apply_native_dig(player, cell, positions, profile.damage_type,
                                     profile.block_damage);
        }
        const world::DamageResult result = server.world_manager->apply_block_damage(
            cell[0], cell[1], cell[2], profile.block_damage, CELL_BREAK_THRESHOLD);
        if (result.destroyed) {
            player.add_blocks(1);
            _broadcast_block_destroy(&player, {cell}, profile.damage_type);
            return true;
        }
        if (result.total > 0.0) {
            _broadcast_block_damage(&player, cell, profile.block_damage, profile.damage_type);
            return true;
        }
        // Unlike a swing without effect, this request named the cell as removed, so the client
        // needs it back.
        _queue_canonical_terrain_repair({cell});
        return false;
    }
    return false;
}

// Used directly or from the queue, where the map may have changed since the request. It therefore
// goes by what destroy_blocks reports as removed, for the blocks credited and for the cells
// broadcast.
void CombatSystem::_commit_block_tool_destroy(Player& player, const CellIndex& cell) {
    if (server.world_manager == nullptr) return;
    const auto removed = server.world_manager->destroy_blocks({{cell[0], cell[1], cell[2]}});
    // Nothing was removed, so there is no credit, broadcast or sound; the client just gets the
    // cell's present state.
    if (removed.empty()) {
        _queue_canonical_terrain_repair({cell});
        return;
    }
    player.add_blocks(static_cast<std::int64_t>(removed.size()));
    std::vector<CellIndex> cells;
    cells.reserve(removed.size());
    for (const world::Cell& gone : removed) cells.push_back({gone.x, gone.y, gone.z});
    _broadcast_block_destroy(&player, cells, retail::WEAPON_DAMAGE);
    audio::play_sound(server, audio::SND_DIG_HIT_BLOCK, 1.0,
                      audio::Position{static_cast<double>(cell[0]), static_cast<double>(cell[1]),
                                      static_cast<double>(cell[2])},
                      1.0, nullptr, false);
}

}  // namespace kelvarn

/*
 * A gun and its carrier are linked three ways: the behaviour's carrier_id, the entity's player_id
 * and the player's mounted_entity_id. Mounting sets all three and then broadcasts; unmounting
 * undoes them. The tick, which ends a mount on death, distance or movement, and the destruction
 * path both release through unmount, so clients and the player's hook learn of it the same way.
 * Damage and lost support both end in destroy, which frees the carrier first, then blasts, then
 * drops the entity from the registry.
 */
#include "server/entities/machine_gun.h"

#include <algorithm>

#include "server/base/clock.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/entity_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

void broadcast_carrier(KelvarnServer& server, const MapEntity& entity, int player_id) {
    packets::ChangeEntity packet;
    packet.entity_id = entity.entity_id;
    packet.action = packets::CHANGE_ENTITY_SET_PLAYER;
    packet.player_id = player_id;
    server.broadcast(packet.generate());
}

}  // namespace

// The starting health and ammunition come from the retail values, which replace the defaults in
// the class declaration.
MachineGunBehavior::MachineGunBehavior(int owner_id_, int team_)
    : owner_id(owner_id_),
      team(team_),
      health(static_cast<double>(retail::MG_HEALTH())),
      ammo(retail::MG_AMMO()) {}

bool MachineGunBehavior::mount(MapEntity& entity, Player& player, KelvarnServer& server) {
    if (carrier_id) return false;
    carrier_id = player.id;
    mounted_at = wall_clock_seconds();
    entity.player_id = player.id;
    player.mounted_entity_id = entity.entity_id;
    broadcast_carrier(server, entity, player.id);
    return true;
}

bool MachineGunBehavior::unmount(MapEntity& entity, KelvarnServer& server) {
    if (!carrier_id) return false;
    const PlayerPtr carrier = server.players.get(*carrier_id);
    // Taken before anything is cleared, because both the reset and the hook below depend on it. A
    // carrier who has left gives null, and one whose mounted_entity_id names another entity keeps
    // that link; the gun is freed in either case.
    const bool named_this = carrier && carrier->mounted_entity_id == entity.entity_id;
    if (named_this) carrier->mounted_entity_id.reset();
    carrier_id.reset();
    entity.player_id = UNMOUNTED_PLAYER_ID;
    broadcast_carrier(server, entity, UNMOUNTED_PLAYER_ID);
    // Runs last, when the links are cleared and the broadcast is out, so a hook that asks for
    // another unmount finds no carrier and gets false.
    if (named_this) carrier->on_machine_gun_unmounted();
    return true;
}

void MachineGunBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    if (!carrier_id || ctx.server == nullptr) return;
    KelvarnServer& server = *ctx.server;
    const PlayerPtr carrier = server.players.get(*carrier_id);
    if (!carrier || !carrier->alive || !carrier->spawned) {
        unmount(entity, server);
        return;
    }
    const double dx = carrier->x - entity.x, dy = carrier->y - entity.y, dz = carrier->z - entity.z;
    // Squares are compared, so no root is needed: an offset of (3, 2, 2) gives 17, above 16, and
    // releases. The limit is wider than the mounting radius, so a player who mounts at 3.0 is not
    // dropped by a small shift.
    if (dx * dx + dy * dy + dz * dz > MOUNT_BREAK_RADIUS * MOUNT_BREAK_RADIUS) {
        unmount(entity, server);
        return;
    }
    // Keys still held from walking up to the gun would otherwise end the mount on its first tick.
    // The difference has meaning only while ctx.now is on the wall clock that mount reads.
    if (ctx.now - mounted_at < MOUNT_INPUT_GRACE) return;
    const InputState& in = carrier->input;
    if (in.up || in.down || in.left || in.right || in.jump || in.crouch || in.sneak || in.sprint) {
        unmount(entity, server);
    }
}

void MachineGunBehavior::on_damage(MapEntity& entity, double amount, Player* source,
                                   EntityContext& ctx) {
    // A negative amount counts as zero, so damage cannot heal the gun.
    health -= std::max(0.0, amount);
    if (health <= 0.0 && entity.alive) destroy(entity, source, ctx);
}

void MachineGunBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    destroy(entity, nullptr, ctx);
}

void MachineGunBehavior::destroy(MapEntity& entity, Player* destroyer, EntityContext& ctx) {
    if (!entity.alive) return;
    if (carrier_id && ctx.server != nullptr) unmount(entity, *ctx.server);
    // Cleared before the blast: if the blast damages this same gun, on_damage and the guard above
    // find it dead and no second explosion starts.
    entity.alive = false;
    if (ctx.server != nullptr) {
        KelvarnServer& server = *ctx.server;
        const PlayerPtr thrower = _roster_entry(&server, destroyer);
        BlastOptions options;
        options.blast_radius = retail::MG_EXPLOSION_RADIUS();
        options.knockback_min = retail::MG_EXPLOSION_KNOCKBACK_MIN();
        options.knockback_max = retail::MG_EXPLOSION_KNOCKBACK_MAX();
        server._apply_blast(entity.x, entity.y, entity.z, retail::MG_EXPLOSION_DAMAGE(),
                            retail::MG_EXPLOSION_BLOCK_DAMAGE(), retail::ENTITY_KILL, thrower,
                            options);
    }
    if (ctx.destroy) ctx.destroy(entity.entity_id);
    _unregister_entity(entity, ctx);
}

MapEntityPtr nearest_free_machine_gun(const EntityRegistry& registry, const Player& player) {
    MapEntityPtr best;
    // Starts at the squared radius, 9.0, and shrinks with each closer gun. A gun at exactly 3.0
    // still qualifies, since only greater distances are skipped.
    double best_distance = MOUNT_RADIUS * MOUNT_RADIUS;
    for (const MapEntityPtr& entity : registry.all()) {
        if (!entity->alive) continue;
        const MachineGunBehavior* gun = machine_gun_of(*entity);
        if (gun == nullptr || gun->carrier_id) continue;
        const double dx = player.x - entity->x, dy = player.y - entity->y,
                     dz = player.z - entity->z;
        const double distance = dx * dx + dy * dy + dz * dz;
        if (distance > best_distance) continue;
        if (best && distance == best_distance && entity->entity_id > best->entity_id) continue;
        best = entity;
        best_distance = distance;
    }
    return best;
}

MachineGunBehavior* machine_gun_of(const MapEntity& entity) {
    // The cast gives null both for an entity without a behaviour and for one with another type of
    // behaviour.
    return dynamic_cast<MachineGunBehavior*>(entity.behavior.get());
}

}  // namespace kelvarn

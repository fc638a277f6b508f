/*
 * Carries destructible entities and explosives from damage, a timer, a nearby enemy or lost
 * support to a single ending. Damage runs down the health in the base class, which then calls the
 * virtual on_destroyed; each type decides there whether to explode or just vanish. Explosions
 * share _detonate_deployable, which reads the settings the constructors stored in ExplosiveCharge.
 * The alive flag guards both endings: whichever runs first clears it, and later calls return at
 * once.
 */
#include "server/entities/entity_behaviors.h"

#include <algorithm>
#include <cmath>

#include "server/host/kelvarn_server.h"
#include "server/moderation/conduct.h"
#include "server/players/player.h"

namespace kelvarn {

void _unregister_entity(const MapEntity& entity, EntityContext& ctx) {
    if (ctx.server == nullptr) return;
    // Comparing object addresses, not just ids, keeps a late removal from deleting a different
    // entity that now has the same id.
    EntityRegistry& registry = ctx.server->entity_registry;
    // Its id may already belong to a later entity.
    if (registry.get(entity.entity_id).get() == &entity) registry.remove(entity.entity_id);
}

PlayerPtr _roster_entry(const KelvarnServer* server, const Player* player) {
    if (server == nullptr || player == nullptr) return nullptr;
    PlayerPtr entry = server->players.get(player->id);
    // Callers holding a raw pointer get shared ownership only when the roster still has that same
    // object.
    return entry.get() == player ? entry : nullptr;
}

EntityVec attachment_face_center(const MapEntity& entity) {
    // The range check comes before the cast, since a negative face would turn into a huge index. A
    // charge at (10, 20, 30) on face 4 has its centre at (10.5, 20.5, 30.0).
    const EntityVec offset = entity.face >= 0 && entity.face < 6
                                 ? _ATTACHMENT_FACE_OFFSETS[static_cast<std::size_t>(entity.face)]
                                 : UNKNOWN_FACE_OFFSET;
    return {entity.x + offset[0], entity.y + offset[1], entity.z + offset[2]};
}

void _remove_entity(MapEntity& entity, EntityContext& ctx) {
    if (!entity.alive) return;
    // Cleared before the callback, so anything that leads back here for this entity finds it dead
    // and stops.
    entity.alive = false;
    if (ctx.destroy) ctx.destroy(entity.entity_id);
    _unregister_entity(entity, ctx);
}

// --- health base ------------------------------------------------------------------------------

DamageableEntityBehavior::DamageableEntityBehavior(double health_)
    : health(std::max(0.0, health_)) {}

void DamageableEntityBehavior::on_damage(MapEntity& entity, double amount, Player* source,
                                         EntityContext& ctx) {
    // NaN counts as no damage.
    const double taken = amount > 0.0 ? amount : 0.0;
    if (taken == 0.0 || !entity.alive) return;
    // The floor makes the result exactly 0.0 on overkill, which the equality test below relies on:
    // health 1.0 less damage 300.0 gives 0.0, not -299.0.
    health = std::max(0.0, health - taken);
    // A virtual call: dynamite and the landmine explode here, while C4 is removed without a blast.
    if (health == 0.0) on_destroyed(entity, source, ctx);
}

void DamageableEntityBehavior::on_destroyed(MapEntity& entity, Player*, EntityContext& ctx) {
    _remove_entity(entity, ctx);
}

// --- shared detonation ------------------------------------------------------------------------

void ExplosiveCharge::_detonate_deployable(MapEntity& entity, EntityContext& ctx) {
    if (!entity.alive) return;
    // Dead before the blast, so a chain reaction that reaches it again cannot set it off twice.
    entity.alive = false;
    // The blast goes before DestroyEntity: its Damage names this charge, which every client that
    // knows the charge must still know. Kills are credited to the owner.
    if (ctx.server != nullptr) {
        // Looked up by id at the moment of the blast, because the charge keeps no pointer to its
        // owner.
        const PlayerPtr owner = ctx.server->players.get(thrower_id);
        // ExplosiveCharge is not itself an entity behaviour, so the centre comes through the
        // entity's own behaviour and its override. Without one, the raw position serves.
        const EntityVec centre = entity.behavior ? entity.behavior->get_explosion_center(entity)
                                                 : EntityVec{entity.x, entity.y, entity.z};
        BlastOptions options;
        options.crater_radius = crater_radius;
        options.force_destroy = force_destroy;
        options.blast_radius = blast_radius;
        options.knockback_min = knockback_min;
        options.knockback_max = knockback_max;
        // Stays empty for a charge whose constructor sets no damage type, such as the grave.
        options.native_damage_type = damage_type;
        options.causer_entity_id = entity.entity_id;
        options.ignore_player_los = ignore_player_los;
        // Whoever set the charge off answers for its harm to teammates, else its owner.
        PlayerPtr instigator = triggered_by.lock();
        // The weak reference yields null when nobody was recorded or that player object is gone,
        // and the owner then stands in. The scope object must outlive the _apply_blast call below,
        // so keep both in this block. Kill credit is separate and stays with the owner passed to
        // the blast.
        const conduct::BlastInstigator scope(ctx.server, instigator ? instigator : owner);
        ctx.server->_apply_blast(centre[0], centre[1], centre[2], damage, block_damage, kill_type,
                                 owner, options);
    }
    if (ctx.destroy) ctx.destroy(entity.entity_id);
    _unregister_entity(entity, ctx);
}

void ExplosiveCharge::_record_trigger(Player* source, EntityContext& ctx) {
    if (source == nullptr || ctx.server == nullptr) return;
    // The weak reference needs the roster's shared pointer, not the raw one. If the id now belongs
    // to another player object, nothing is recorded and the owner answers for the blast.
    PlayerPtr entry = ctx.server->players.get(source->id);
    if (entry.get() == source) triggered_by = std::move(entry);
}

// --- dynamite ---------------------------------------------------------------------------------

TimedExplosiveBehavior::TimedExplosiveBehavior(int thrower_id_, double fuse_, double damage_,
                                               double block_damage_, int crater_radius_,
                                               int kill_type_, double blast_radius_,
                                               bool force_destroy_, double knockback_min_,
                                               double knockback_max_, double health_)
    : DamageableEntityBehavior(health_), fuse(fuse_) {
    // These fields belong to the ExplosiveCharge base, so they are assigned in the body; a
    // constructor's initialiser list cannot name inherited members.
    thrower_id = thrower_id_;
    damage = damage_;
    block_damage = block_damage_;
    crater_radius = crater_radius_;
    kill_type = kill_type_;
    blast_radius = blast_radius_;
    force_destroy = force_destroy_;
    knockback_min = knockback_min_;
    knockback_max = knockback_max_;
    damage_type = retail::DYNAMITE_DAMAGE;
}

void TimedExplosiveBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    // The first tick only arms, so even a fuse of 0 waits for a second tick. With fuse 5.0 and a
    // first tick at 100.0, the charge goes off on the first tick at or after 105.0.
    if (!_detonate_at) {
        _detonate_at = ctx.now + fuse;
        return;
    }
    if (ctx.now >= *_detonate_at) _detonate_deployable(entity, ctx);
}

void TimedExplosiveBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    // No trigger is recorded on this path, so the owner answers for the blast.
    _detonate_deployable(entity, ctx);
}

// The face centre lies outside the support voxel, so that voxel shadows nobody in front of it.
EntityVec TimedExplosiveBehavior::get_hit_center(const MapEntity& entity) const {
    return attachment_face_center(entity);
}

EntityVec TimedExplosiveBehavior::get_explosion_center(const MapEntity& entity) const {
    return attachment_face_center(entity);
}

void TimedExplosiveBehavior::on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) {
    // Must come before the detonation, which reads the recorded player while it builds the blast.
    _record_trigger(source, ctx);
    _detonate_deployable(entity, ctx);
}

// --- landmine ---------------------------------------------------------------------------------

ProximityMineBehavior::ProximityMineBehavior(
    int thrower_id_, int team_, double damage_, double block_damage_, int crater_radius_,
    int kill_type_, double trigger_radius_, double arm_delay_, double blast_radius_,
    bool force_destroy_, double detection_layers_, double knockback_min_, double knockback_max_,
    double health_, double vertical_offset_, int damage_type_)
    : DamageableEntityBehavior(health_),
      team(team_),
      trigger_radius(trigger_radius_),
      arm_delay(arm_delay_),
      detection_layers(detection_layers_),
      vertical_offset(vertical_offset_) {
    thrower_id = thrower_id_;
    damage = damage_;
    block_damage = block_damage_;
    crater_radius = crater_radius_;
    kill_type = kill_type_;
    blast_radius = blast_radius_;
    force_destroy = force_destroy_;
    knockback_min = knockback_min_;
    knockback_max = knockback_max_;
    damage_type = damage_type_;
    // Passed on as a blast option; the other charges here leave it false.
    ignore_player_los = true;
}

EntityVec ProximityMineBehavior::center(const MapEntity& entity) const {
    return {entity.x + 0.5, entity.y + 0.5, entity.z + vertical_offset};
}

void ProximityMineBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    // Detection starts arm_delay after the first tick: with 1.0 and a first tick at 50.0, enemies
    // are ignored until 51.0.
    if (!_armed_at) {
        _armed_at = ctx.now + arm_delay;
        return;
    }
    if (ctx.now < *_armed_at) return;
    const EntityVec at = center(entity);
    // z grows downward, so the feet lie at a larger z than the player's position, and crouching
    // changes the distance between them.
    const double crouching = retail::PLAYER_CROUCHING_POS_ABOVE_GROUND();
    const double standing = retail::PLAYER_STANDING_POS_ABOVE_GROUND();
    const auto players = ctx.players;
    for (const PlayerPtr& player : players) {
        if (!player || player->team == team) continue;
        // An upright cylinder: horizontal reach, and the feet within the detection layers.
        const double feet = player->z + (player->input.crouch ? crouching : standing);
        // Squared distances avoid a square root, and the edge counts as inside. With radius 2.5,
        // an enemy 1.5 away in x and 2.0 in y gives 2.25 + 4.0 = 6.25, which equals 2.5 squared
        // and triggers if the height also fits.
        const double dx = player->x - at[0];
        const double dy = player->y - at[1];
        if (dx * dx + dy * dy <= trigger_radius * trigger_radius &&
            std::abs(feet - at[2]) <= detection_layers) {
            _detonate_deployable(entity, ctx);
            // One enemy is enough; the mine is dead now, so scanning further would serve no
            // purpose.
            return;
        }
    }
}

void ProximityMineBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    _detonate_deployable(entity, ctx);
}

EntityVec ProximityMineBehavior::get_hit_center(const MapEntity& entity) const {
    return center(entity);
}

EntityVec ProximityMineBehavior::get_explosion_center(const MapEntity& entity) const {
    return center(entity);
}

void ProximityMineBehavior::on_destroyed(MapEntity& entity, Player* source, EntityContext& ctx) {
    // As with dynamite, the shooter has to be on record before the blast is built.
    _record_trigger(source, ctx);
    _detonate_deployable(entity, ctx);
}

// --- remote charge ----------------------------------------------------------------------------

RemoteChargeBehavior::RemoteChargeBehavior(int thrower_id_, double damage_, double block_damage_,
                                           int crater_radius_, int kill_type_, double blast_radius_,
                                           double health_)
    : DamageableEntityBehavior(health_) {
    thrower_id = thrower_id_;
    damage = damage_;
    block_damage = block_damage_;
    crater_radius = crater_radius_;
    kill_type = kill_type_;
    blast_radius = blast_radius_;
    // Fixed for this charge, as are the knockback and damage type below; callers can vary only the
    // constructor's parameters.
    force_destroy = true;
    knockback_min = retail::C4_EXPLOSION_KNOCKBACK_MIN();
    knockback_max = retail::C4_EXPLOSION_KNOCKBACK_MAX();
    damage_type = retail::C4_DAMAGE;
}

void RemoteChargeBehavior::detonate(MapEntity& entity, EntityContext& ctx) {
    // The id stays in the owner's charge list, so the caller has to clear it. A blast that empties
    // another C4's health removes that charge's id from its owner's list through on_destroyed, so
    // do not iterate the live list while detonating.
    if (entity.alive) _detonate_deployable(entity, ctx);
}

void RemoteChargeBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    // Done first, so the owner's list no longer names this charge while the blast runs.
    _forget_owner(entity, ctx);
    _detonate_deployable(entity, ctx);
}

EntityVec RemoteChargeBehavior::get_hit_center(const MapEntity& entity) const {
    return attachment_face_center(entity);
}

EntityVec RemoteChargeBehavior::get_explosion_center(const MapEntity& entity) const {
    return attachment_face_center(entity);
}

void RemoteChargeBehavior::on_destroyed(MapEntity& entity, Player*, EntityContext& ctx) {
    // Without this the owner's list would keep the id of a charge that no longer exists. The
    // source is ignored because no blast follows for anyone to answer for.
    _forget_owner(entity, ctx);
    _remove_entity(entity, ctx);
}

void RemoteChargeBehavior::_forget_owner(const MapEntity& entity, EntityContext& ctx) {
    if (ctx.server == nullptr) return;
    // Found through the entity's player id, whereas blast credit uses thrower_id; the two must
    // name the same player.
    const PlayerPtr owner = ctx.server->players.get(entity.player_id);
    if (!owner) return;
    // Removes every copy of the id and does nothing when it is absent, so repeated calls do no
    // harm.
    std::erase(owner->_c4_entity_ids, entity.entity_id);
}

// --- grave ------------------------------------------------------------------------------------

GraveBehavior::GraveBehavior(int thrower_id_, double fuse_, double damage_, double block_damage_,
                             double blast_radius_, int kill_type_,
                             std::optional<EntityVec> explosion_center_)
    : fuse(fuse_), explosion_center(explosion_center_) {
    thrower_id = thrower_id_;
    damage = damage_;
    block_damage = block_damage_;
    // Crater size and force_destroy are fixed here rather than passed in, and damage_type is left
    // empty.
    crater_radius = 1;
    kill_type = kill_type_;
    blast_radius = blast_radius_;
    force_destroy = false;
    knockback_min = retail::GRAVE_EXPLOSION_KNOCKBACK_MIN();
    knockback_max = retail::GRAVE_EXPLOSION_KNOCKBACK_MAX();
}

void GraveBehavior::on_tick(MapEntity& entity, double, EntityContext& ctx) {
    // Unlike dynamite, arming does not return, so a fuse of 0 bursts on the first tick. With fuse
    // 7.0 and a first tick at 200.0, it bursts on the first tick from 207.0 on.
    if (!_detonate_at) _detonate_at = ctx.now + fuse;
    if (ctx.now >= *_detonate_at) _detonate_deployable(entity, ctx);
}

EntityVec GraveBehavior::get_explosion_center(const MapEntity& entity) const {
    // Lets the burst start somewhere other than the grave's own position.
    return explosion_center.value_or(EntityVec{entity.x, entity.y, entity.z});
}

}  // namespace kelvarn

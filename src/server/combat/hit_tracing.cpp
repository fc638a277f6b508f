// Hit tracing and damage of CombatSystem: every ray is cut short at the terrain it meets, then
// the body, entity or corpse it enters first in front of that point is struck.

#include <algorithm>
#include <cmath>

#include "server/combat/combat_system.h"
#include "server/combat/hitboxes.h"
#include "server/data/blast.h"
#include "server/data/weapons.h"
#include "server/entities/attachments.h"
#include "server/entities/corpse_lifecycle.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/online/profile_stats.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/packets/combat_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// Shortest horizontal length that still counts as a direction. The knockback divides by that
// length, so anything at or below this is treated as having no direction.
constexpr double DIRECTION_EPSILON = 1e-6;

// The traces call this before any raycast or distance test, since NaN compares false with
// everything and would make the nearest-hit choices below meaningless.
bool finite_point(const combat::Point& p) {
    return combat::_finite(p[0], p[1], p[2]);
}

// The first solid cell along the ray within `range`, and the cap it sets: the distance to that
// cell's centre, not to its face.
struct TerrainCap {
    // Empty when the ray met nothing solid; the cap is then the full range that was asked for.
    std::optional<combat::CellIndex> cell;
    double cap = 0.0;
};

// Without a world manager, or when the raycast finds nothing, the ray counts as unobstructed and
// keeps its full range.
TerrainCap terrain_cap(const KelvarnServer& server, const combat::Point& origin,
                       const combat::Point& direction, double range) {
    TerrainCap result{std::nullopt, range};
    if (server.world_manager == nullptr) return result;
    const auto cell = server.world_manager->raycast(origin[0], origin[1], origin[2], direction[0],
                                                    direction[1], direction[2], range);
    if (!cell) return result;
    result.cell = combat::CellIndex{cell->x, cell->y, cell->z};
    // A cell can be met within range while its centre lies beyond it, so the smaller value is
    // taken. With a range of 100, a centre at 37.5 gives a cap of 37.5 and a centre at 100.4 gives
    // 100.
    result.cap = std::min(range, combat::_distance(origin, combat::_block_center(*result.cell)));
    return result;
}

blast::Victim victim_of(const Player& target) {
    return blast::Victim{target.class_id, target.jetpack_active, target.jetpack_id};
}

}  // namespace

// Scans every player and keeps the nearest hit by lowering the threshold each time one is
// accepted. On equal distances the earlier player in the list stays, because the comparison is
// strict. The result holds a plain pointer to the player, so use it at once rather than storing
// it.
std::optional<PlayerHit> CombatSystem::_find_first_player_hit(Player& attacker,
                                                              const combat::Point& origin,
                                                              const combat::Point& direction,
                                                              double cap) {
    std::optional<PlayerHit> best;
    // Starting one unit past the cap lets the strict comparison below accept a hit at exactly the
    // cap: with a cap of 40 the threshold is 41, so 40 passes. A later hit at 25 then replaces it
    // and becomes the new threshold.
    double threshold = cap + 1.0;
    for (const PlayerPtr& candidate : server.players) {
        Player& target = *candidate;
        if (&target == &attacker || !(target.alive && target.spawned)) continue;
        // With friendly fire off, teammates are skipped rather than blocking the ray, so an enemy
        // standing behind one can still be struck.
        if (target.team == attacker.team && !server.config.friendly_fire) continue;
        // The ray is tested against the body that lag compensation supplies, so the hit point need
        // not agree with the target's current x, y and z.
        const lag_compensation::Body body = lag_compensation::body_for(*this, target);
        const auto hit = combat::_ray_hits_target(origin, direction, cap, body, threshold);
        // The negated form also drops a NaN distance, which a plain greater-or-equal test would
        // let through.
        if (!hit || !(hit->distance < threshold)) continue;
        threshold = hit->distance;
        best = PlayerHit{&target, hit->head, hit->distance, hit->point, hit->part};
    }
    return best;
}

// Treats each entity as a sphere around its behavior's hit center and keeps the nearest entry. On
// a tie the entity that comes first in registry order stays.
std::optional<EntityHit> CombatSystem::_find_first_entity_hit(const combat::Point& origin,
                                                              const combat::Point& direction,
                                                              double cap) {
    std::optional<EntityHit> best;
    // A pure query of every pellet: the registry is walked as it stands, not copied.
    for (const MapEntityPtr& entity : server.entity_registry.in_order()) {
        if (!entity->alive || !entity->behavior || !entity->behavior->takes_damage()) continue;
        const double radius = entity->behavior->hit_radius();
        // A zero, negative or NaN radius makes the entity impossible to hit, even though it takes
        // damage.
        if (!(radius > 0.0)) continue;
        const auto hit = combat::_ray_sphere_entry(
            origin, direction, cap, entity->behavior->get_hit_center(*entity), radius);
        if (hit && (!best || hit->distance < best->distance))
            best = EntityHit{entity, hit->distance, hit->point};
    }
    return best;
}

// Same nearest-entry search over the corpses that the lifecycle lists as hittable; without a
// lifecycle there is nothing to hit.
std::optional<CorpseHit> CombatSystem::_find_first_classic_corpse_hit(
    const combat::Point& origin, const combat::Point& direction, double cap) {
    std::optional<CorpseHit> best;
    if (server.corpse_lifecycle == nullptr) return best;
    for (const auto& corpse : server.corpse_lifecycle->iter_hittable()) {
        const auto hit = combat::ray_hits_classic_corpse(origin, direction, cap, corpse->position,
                                                         corpse->orientation);
        if (hit && (!best || hit->distance < best->distance))
            best = CorpseHit{corpse, hit->distance, hit->point};
    }
    return best;
}

// Looks for players only, so entities and corpses in the way do not stop this ray. The capping
// cell is filled in even when a player is hit in front of it, so its presence alone does not mean
// the terrain was struck.
PlayerTrace CombatSystem::_trace_player_hit(Player& attacker, const combat::Point& origin,
                                            const combat::Point& direction, double range) {
    PlayerTrace trace;
    // Only a NaN range is refused, so an infinite one goes through. Refused input yields a trace
    // with no cell and no target set here.
    if (!finite_point(origin) || !finite_point(direction) || std::isnan(range)) return trace;
    const TerrainCap terrain = terrain_cap(server, origin, direction, range);
    trace.capping_cell = terrain.cell;
    if (const auto hit = _find_first_player_hit(attacker, origin, direction, terrain.cap)) {
        trace.target = hit->target;
        trace.head = hit->head;
        trace.point = hit->point;
    }
    return trace;
}

// Runs three independent searches under one terrain cap, then takes the nearest result. With a
// player and a corpse both at 12.0 and an entity at 11.5, the first two tests fail against the
// entity and the entity is returned. An empty result means bad input or a ray that met nothing.
std::optional<TraceHit> CombatSystem::_trace_authoritative_hit(Player& attacker,
                                                               const combat::Point& origin,
                                                               const combat::Point& direction,
                                                               double range) {
    if (!finite_point(origin) || !finite_point(direction) || std::isnan(range)) return std::nullopt;
    const TerrainCap terrain = terrain_cap(server, origin, direction, range);
    const auto player = _find_first_player_hit(attacker, origin, direction, terrain.cap);
    const auto entity = _find_first_entity_hit(origin, direction, terrain.cap);
    const auto corpse = _find_first_classic_corpse_hit(origin, direction, terrain.cap);

    // On equal entry a player beats a corpse and an entity, and a corpse beats an entity.
    TraceHit trace;
    if (player && (!entity || player->distance <= entity->distance) &&
        (!corpse || player->distance <= corpse->distance)) {
        trace.kind = TraceKind::player;
        trace.player = player->target;
        trace.head = player->head;
        trace.point = player->point;
        trace.part = player->part;
        return trace;
    }
    // A player who lost the test above needs no second look: whatever beat them was strictly
    // nearer, so the nearer of corpse and entity is the overall nearest.
    if (corpse && (!entity || corpse->distance <= entity->distance)) {
        trace.kind = TraceKind::corpse;
        trace.corpse = corpse->corpse;
        trace.point = corpse->point;
        return trace;
    }
    if (entity) {
        trace.kind = TraceKind::entity;
        trace.entity = entity->entity;
        trace.point = entity->point;
        return trace;
    }
    // Terrain comes last because its cap already bounded the three searches. The reported point is
    // the cell's centre, not the spot where the ray entered.
    if (terrain.cell) {
        trace.kind = TraceKind::block;
        trace.cell = terrain.cell;
        trace.point = combat::_block_center(*terrain.cell);
        return trace;
    }
    return std::nullopt;
}

// Traces one ray to the weapon's maximum range and applies the effect for whatever was struck. For
// players and entities the result is true even if no damage was taken; for corpses and blocks it
// is whatever the called method reports.
bool CombatSystem::_resolve_hitscan(Player& attacker, const combat::Point& direction,
                                    std::optional<combat::Point> origin) {
    const combat::Point start = origin.value_or(attacker.eye());
    const weapons::WeaponProfile& profile = attacker.get_weapon_profile();
    const auto trace = _trace_authoritative_hit(attacker, start, direction, profile.max_range);
    if (!trace) return false;

    switch (trace->kind) {
        case TraceKind::player: {
            Player& target = *trace->player;
            double amount = _calculate_damage(attacker, profile, trace->head, &target, trace->part);
            // The shield must reduce the amount before it reaches the target, since damage() is
            // what changes health.
            amount = _apply_riot_shield_mitigation(target, attacker, amount, trace->point, false);
            const int kill_type = trace->head ? weapons::KILL_HEADSHOT : profile.kill_type;
            // Health is compared before and after because damage() may take nothing. Stats and hit
            // feedback follow only a real loss.
            const int health_before = target.health;
            target.damage(amount, &attacker, kill_type);
            if (target.health < health_before) {
                profile_stats::hit(&attacker, &target);
                _note_player_hit(attacker, trace->head);
                _broadcast_player_hit_feedback(attacker, trace->point);
            }
            // A vetoed hit (protection, the mode) still counts as a hit of the shot.
            return true;
        }
        case TraceKind::entity: {
            // Sent before the damage is applied, so clients get the hit ahead of anything the
            // damage itself broadcasts.
            _broadcast_entity_hit(*trace->entity, trace->point);
            EntityContext ctx = server._build_entity_ctx();
            server.entity_registry.damage_entity(trace->entity->entity_id, _entity_damage(profile),
                                                 &attacker, ctx);
            return true;
        }
        case TraceKind::corpse:
            if (server.corpse_lifecycle == nullptr) return false;
            return server.corpse_lifecycle->explode(trace->corpse, &attacker, true);
        case TraceKind::block:
            return _apply_block_damage(&attacker, *trace->cell, profile.block_damage);
    }
    return false;
}

// A swing strikes players only; terrain shortens it, but no block, entity or corpse is damaged
// here. The result is true once a player is struck within reach, even if no health is lost.
bool CombatSystem::_resolve_melee_hit(Player& attacker, std::optional<combat::Point> origin,
                                      std::optional<combat::Point> direction,
                                      const std::vector<combat::Point>* candidate_eyes,
                                      double reach_slack) {
    const combat::Point start = origin.value_or(attacker.eye());
    const combat::Point aim = direction.value_or(attacker.orientation());
    if (!finite_point(start) || !finite_point(aim)) return false;
    const double range = weapons::MELEE_RANGE();
    const TerrainCap terrain = terrain_cap(server, start, aim, range);
    const auto hit = _find_first_player_hit(attacker, start, aim, terrain.cap);
    if (!hit) return false;
    // The ray was held to the bare melee range; this second test measures the hit point against
    // the candidate eyes with both slacks added. Failing it rejects the swing before any damage,
    // shield effect or push.
    if (!combat::_within_eye_reach(candidate_eyes, hit->point,
                                   range + combat::MELEE_EYE_SLACK + reach_slack)) {
        _reject(attacker, "melee_out_of_reach");
        return false;
    }

    Player& target = *hit->target;
    const weapons::WeaponProfile& profile = attacker.get_weapon_profile();
    // The head never multiplies a swing: the torso figure.
    double amount = _calculate_damage(attacker, profile, false, &target, std::nullopt);
    amount = _apply_riot_shield_mitigation(target, attacker, amount, hit->point, true);
    // Comes before the damage and depends only on the attacker's tool, so the target is pushed
    // even when the swing then takes no health.
    if (attacker.tool == retail::RIOTSHIELD_TOOL) _apply_riot_shield_knockback(attacker, target);
    const int health_before = target.health;
    target.damage(amount, &attacker, profile.kill_type);
    if (target.health < health_before) {
        profile_stats::hit(&attacker, &target);
        // The head flag did not affect the damage, but it is still passed on from the trace.
        _note_player_hit(attacker, hit->head);
        _broadcast_player_hit_feedback(attacker, hit->point);
    }
    return true;
}

// A given part decides the table figure; the head flag picks between head and torso only when no
// part is given. The flag still reaches the victim multiplier by itself, except for melee weapons.
// A negative or NaN result becomes 0.
double CombatSystem::_calculate_damage(const Player&, const weapons::WeaponProfile& profile,
                                       bool head, const Player* target, std::optional<int> part) {
    const int chosen = part.value_or(head ? weapons::PART_HEAD : weapons::PART_TORSO);
    double amount = profile.damage_for_part(chosen);
    if (target != nullptr)
        amount *= blast::victim_damage_multiplier(victim_of(*target), head && !profile.is_melee);
    // Unrounded: the victim's damage rounds once, after the rules' scale.
    return amount > 0.0 ? amount : 0.0;
}

// A profile without a positive entity figure falls back to its base damage.
double CombatSystem::_entity_damage(const weapons::WeaponProfile& profile) {
    return profile.entity_damage > 0.0 ? profile.entity_damage : profile.base_damage;
}

// Reduces damage when the attacker is in front of a target who has the shield out. The direction
// comes from both players' current positions, not from the ray or the impact point, which serves
// only the shield's hit effect.
double CombatSystem::_apply_riot_shield_mitigation(Player& target, const Player& attacker,
                                                   double damage,
                                                   std::optional<combat::Point> impact,
                                                   bool melee) {
    if (target.tool != retail::RIOTSHIELD_TOOL || !target.input.can_display_weapon) return damage;
    const auto to_source =
        combat::_normalize(attacker.x - target.x, attacker.y - target.y, attacker.z - target.z);
    const auto facing = combat::_normalize(target.o_x, target.o_y, target.o_z);
    // Two players at the same spot, or a target without a usable facing, give no direction to
    // compare, so the full damage stands.
    if (!to_source || !facing) return damage;
    // Dot product of two unit vectors, the cosine of the angle between them. An attacker 45
    // degrees off the facing gives about 0.71 and is shielded; one exactly to the side gives 0 and
    // is not. The value only decides yes or no and does not scale the absorption.
    const double front = (*to_source)[0] * (*facing)[0] + (*to_source)[1] * (*facing)[1] +
                         (*to_source)[2] * (*facing)[2];
    if (front <= 0.0) return damage;
    // Clamped so that the shield can neither add damage nor turn it into healing. At 80 percent,
    // 50 damage becomes 10; at 150 percent the clamp gives 1.0 and nothing gets through.
    const double absorption =
        std::clamp(retail::RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT() / 100.0, 0.0, 1.0);
    // The shield shows a hit only when it took something from one.
    if (impact && absorption > 0.0 && damage > 0.0)
        attachments::riot_shield_hit(server, target, *impact, melee);
    return std::max(0.0, damage * (1.0 - absorption));
}

// Pushes the target horizontally away from the attacker. The push is added to the existing
// velocity, and vertical speed is left alone. With an offset of 3 and 4 the length is 5, so x
// gains 0.6 of the push and y gains 0.8.
void CombatSystem::_apply_riot_shield_knockback(const Player& attacker, Player& target) {
    double dx = target.x - attacker.x, dy = target.y - attacker.y;
    double length = std::hypot(dx, dy);
    // When one player is directly above the other there is no horizontal offset, so the attacker's
    // facing is used instead. If that is vertical too, there is no push, which avoids dividing by
    // nearly zero.
    if (!(length > DIRECTION_EPSILON)) {
        dx = attacker.o_x;
        dy = attacker.o_y;
        length = std::hypot(dx, dy);
        if (!(length > DIRECTION_EPSILON)) return;
    }
    const double push = retail::RIOTSHIELD_KNOCKBACK();
    target.set_velocity(target.vx + dx / length * push, target.vy + dy / length * push, target.vz);
}

void CombatSystem::_broadcast_entity_hit(const MapEntity& entity, const combat::Point& position) {
    packets::HitEntity packet;
    packet.entity_id = entity.entity_id;
    packet.x = static_cast<float>(position[0]);
    packet.y = static_cast<float>(position[1]);
    packet.z = static_cast<float>(position[2]);
    packet.type = packets::HIT_ENTITY_PART;
    server.broadcast(packet.generate(), nullptr, true);
}

// Callers send this only after the target's health has dropped, which is why the damaged and blood
// flags are fixed at 1.
void CombatSystem::_broadcast_player_hit_feedback(const Player& attacker,
                                                  const combat::Point& position) {
    packets::ShootResponse packet;
    packet.damage_by = attacker.id;
    packet.damaged = 1;
    packet.blood = 1;
    packet.position_x = static_cast<float>(position[0]);
    packet.position_y = static_cast<float>(position[1]);
    packet.position_z = static_cast<float>(position[2]);
    server.broadcast(packet.generate(), nullptr, false);
}

}  // namespace kelvarn

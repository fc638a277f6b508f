/*
 * Places turrets, aims and fires them each update, and takes them away. A turret is held twice
 * under one entity id: as a map entity in the registry and as a RocketTurret in
 * server_.rocket_turrets, which holds aim, health, ammo and target. place creates both and remove
 * drops both, so the two stay in step. update picks a target, turns toward it by a limited angle
 * and calls fire once the aim is close enough and the interval has passed. Damage and lost support
 * arrive through RocketTurretBehavior and end in destroy, which sets off a blast before calling
 * remove.
 */
#include "server/entities/rocket_turrets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/combat/projectiles.h"
#include "server/entities/entity_behaviors.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "shared/packets/entity_packets.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

constexpr double DEGREES = 180.0 / std::numbers::pi;

// Brings an angle into the range from -180 up to but not including 180: 190 becomes -170 and 180
// becomes -180. fmod keeps the sign of its input, hence the added turn for negative results.
double wrap_degrees(double angle) {
    angle = std::fmod(angle + 180.0, 360.0);
    if (angle < 0.0) angle += 360.0;
    return angle - 180.0;
}

// Yaw from +y toward +x; pitch positive upward (z grows down).
std::pair<double, double> aim_angles(const std::array<double, 3>& from, const Vec3& to) {
    // A target 10 cells along +x and 10 cells up has dx 10, dy 0, dz -10, which gives yaw 90 and
    // pitch 45.
    const double dx = to[0] - from[0], dy = to[1] - from[1], dz = to[2] - from[2];
    return {std::atan2(dx, dy) * DEGREES, -std::atan2(dz, std::hypot(dx, dy)) * DEGREES};
}

// Lands exactly on the desired value once it is within one step, so the aim does not swing around
// it. It does no wrapping, which suits pitch, as that stays between -90 and 90.
double step_toward(double current, double desired, double step) {
    const double difference = desired - current;
    if (std::abs(difference) <= step) return desired;
    return current + (difference > 0.0 ? step : -step);
}

}  // namespace

// The point that aiming, sight tests and rocket starts are measured from. It differs from the
// placed position, which choose_target uses to compare distances.
std::array<double, 3> RocketTurret::pivot() const {
    const double offset = retail::ROCKET_TURRET_GUN_MODEL_OFFSET_Z();
    return {x - 0.5, y - 0.5, z - (0.5 - offset)};
}

const projectiles::ProjectileSpec& rocket_turret_rocket_spec() {
    static const projectiles::ProjectileSpec spec = [] {
        projectiles::ProjectileSpec s;
        s.name = "rocket_turret_rocket";
        s.behavior = "contact";
        s.gravity_mult = retail::ROCKET_GRAVITY_MULTIPLIER();
        s.damage = retail::ROCKET_TURRET_ROCKET_EXPLOSION_DAMAGE();
        s.block_damage = 10.0;
        s.kill_type = retail::ROCKET_TURRET_KILL;
        s.damage_type = retail::ROCKET_TURRET_ROCKET_DAMAGE;
        s.entity_type = retail::ROCKET_ENTITY;
        s.blast_radius = 3.0;
        s.knockback_min = 0.1;
        s.knockback_max = 0.3;
        return s;
    }();
    return spec;
}

RocketTurretPtr RocketTurretController::place(Player& player, const std::array<double, 3>& position,
                                              double yaw, double now,
                                              std::optional<EntityCell> support_cell) {
    // The stock is checked here but reduced only after the registry has accepted the entity, so a
    // failed placement costs the player nothing.
    if (player.rocket_turret_stock <= 0) return nullptr;
    auto turret = std::make_shared<RocketTurret>();
    EntityPlacement placement;
    placement.state = internal_team_to_wire(player.team);
    placement.kind = "rocket_turret";
    placement.player_id = player.id;
    placement.behavior = std::make_shared<RocketTurretBehavior>(*this);
    placement.support_cell = support_cell;
    const MapEntityPtr entity = server_.entity_registry.place(
        retail::ROCKET_TURRET_ENTITY, position[0], position[1], position[2], placement);
    if (!entity) return nullptr;
    turret->entity_id = entity->entity_id;
    turret->owner_id = player.id;
    turret->team = player.team;
    turret->x = position[0];
    turret->y = position[1];
    turret->z = position[2];
    turret->yaw = yaw;
    turret->health = static_cast<double>(retail::ROCKET_TURRET_HEALTH());
    turret->ammo = retail::ROCKET_TURRET_AMMO();
    // The first shot has to wait a full interval after placement.
    turret->next_shot_at = now + retail::ROCKET_TURRET_SHOOT_INTERVAL();
    player.rocket_turret_stock -= 1;
    server_.rocket_turrets[turret->entity_id] = turret;
    // The create message goes out before the properties, which refer to the entity by its id.
    server_.broadcast_create_entity(*entity);
    server_.broadcast_turret_properties(*turret);
    return turret;
}

bool RocketTurretController::valid_target(const RocketTurret& turret, const Player& player,
                                          double radius) const {
    if (!player.alive || !player.spawned || player.team == turret.team) return false;
    const auto pivot = turret.pivot();
    const Vec3 eye = player.eye();
    const double dx = eye[0] - pivot[0], dy = eye[1] - pivot[1], dz = eye[2] - pivot[2];
    const double distance = dx * dx + dy * dy + dz * dz;
    // Distances are compared squared. A non-finite distance is refused, and so is one near zero,
    // which would give no direction to aim in.
    if (!std::isfinite(distance) || distance <= 1e-12 || distance > radius * radius) return false;
    // Pitch is positive upward, so this refuses targets too far below the turret: with a limit of
    // 30, one at pitch -40 is out. There is no matching upper limit here.
    if (aim_angles(pivot, eye).second < -retail::ROCKET_TURRET_LOWER_PITCH_LIMIT()) return false;
    return !server_._blocked_los(pivot[0], pivot[1], pivot[2], eye[0], eye[1], eye[2]);
}

PlayerPtr RocketTurretController::choose_target(const RocketTurret& turret) const {
    // The present target is kept while it stays valid within the tracking range, even if another
    // enemy is closer. Only when it fails does the search below run, and that uses the detection
    // range.
    if (turret.target_id) {
        const PlayerPtr current = server_.players.get(*turret.target_id);
        if (current && valid_target(turret, *current, retail::ROCKET_TURRET_TRACKING_RANGE())) {
            return current;
        }
    }
    PlayerPtr best;
    double best_distance = 0.0;
    for (const PlayerPtr& player : server_.players) {
        if (!valid_target(turret, *player, retail::ROCKET_TURRET_DETECTION_RANGE())) continue;
        const double dx = player->x - turret.x, dy = player->y - turret.y,
                     dz = player->z - turret.z;
        const double distance = dx * dx + dy * dy + dz * dz;
        if (!best || distance < best_distance) {
            best = player;
            best_distance = distance;
        }
    }
    return best;
}

void RocketTurretController::update(double dt, double now) {
    if (server_.rocket_turrets.empty()) return;
    // The largest turn in degrees for this pass, applied to yaw and pitch separately; at 90
    // degrees per second and a dt of 0.05 it is 4.5. A negative dt gives no turn.
    const double step = retail::ROCKET_TURRET_AIMING_SPEED() * std::max(0.0, dt);
    // A copy: a rocket fired now may end a turret before this pass is over.
    const auto turrets = server_.rocket_turrets;
    for (const auto& [id, turret] : turrets) {
        // The copied pointers keep the turret objects alive, so a turret removed earlier in this
        // pass has to be skipped by looking in the live map.
        if (!server_.rocket_turrets.contains(id)) continue;
        // An empty turret stays standing but no longer aims. Its target is cleared once, with one
        // message, and later passes do nothing for it.
        if (turret->ammo <= 0) {
            if (turret->target_id) {
                turret->target_id.reset();
                server_.broadcast_turret_properties(*turret);
            }
            continue;
        }
        const PlayerPtr target = choose_target(*turret);
        const std::optional<int> target_id = target ? std::optional<int>(target->id) : std::nullopt;
        // Only a change of target is sent from here; the turning below is not broadcast step by
        // step.
        if (target_id != turret->target_id) {
            turret->target_id = target_id;
            server_.broadcast_turret_properties(*turret);
        }
        if (!target) continue;
        const auto [yaw, pitch] = aim_angles(turret->pivot(), target->eye());
        // Wrapping the difference turns the turret the short way round: from 170 to -170 the raw
        // difference is -340, which becomes +20. The stored yaw may pass 180 on the way, and this
        // wrap copes with that too.
        const double yaw_error = wrap_degrees(yaw - turret->yaw);
        turret->yaw =
            std::abs(yaw_error) <= step ? yaw : turret->yaw + (yaw_error > 0 ? step : -step);
        turret->pitch = step_toward(turret->pitch, pitch, step);
        // Measured after the turn, as the larger of the two errors, so a turret can fire in the
        // same pass in which it comes within tolerance.
        const double remaining =
            std::max(std::abs(wrap_degrees(yaw - turret->yaw)), std::abs(pitch - turret->pitch));
        if (now >= turret->next_shot_at && remaining <= retail::ROCKET_TURRET_TOLERANCE())
            fire(*turret, *target, now);
    }
}

void RocketTurretController::fire(RocketTurret& turret, const Player& target, double now) {
    const auto pivot = turret.pivot();
    const Vec3 eye = target.eye();
    const double dx = eye[0] - pivot[0], dy = eye[1] - pivot[1], dz = eye[2] - pivot[2];
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Guards the division below; the negated form also stops a NaN length.
    if (!(length > 1e-6)) return;
    const projectiles::Vec3 direction{dx / length, dy / length, dz / length};
    // The rocket starts one cell out from the pivot and flies straight at the eye, not along the
    // turret's yaw and pitch, so the aim error still allowed by the tolerance does not bend the
    // shot.
    const projectiles::Vec3 start{pivot[0] + direction[0], pivot[1] + direction[1],
                                  pivot[2] + direction[2]};
    const double speed = retail::ROCKET_SPEED();
    const projectiles::Vec3 velocity{direction[0] * speed, direction[1] * speed,
                                     direction[2] * speed};
    // One shared copy of the spec serves every turret rocket.
    static const projectiles::SpecPtr spec =
        std::make_shared<const projectiles::ProjectileSpec>(rocket_turret_rocket_spec());
    const projectiles::ProjectilePtr rocket =
        server_.projectile_engine.spawn_spec(spec, start, velocity, turret.owner_id);
    // The owner may no longer be among the players, in which case a null owner is passed on; the
    // rocket itself still carries owner_id.
    const PlayerPtr owner = server_.players.get(turret.owner_id);
    server_.spawn_projectile_entity(rocket, owner.get(), start, velocity);
    turret.ammo -= 1;
    turret.next_shot_at = now + retail::ROCKET_TURRET_SHOOT_INTERVAL();
    // Sent after the ammo count has dropped, so clients get the new value.
    server_.broadcast_turret_properties(turret);
}

// Takes the turret away with no blast and no stock given back. The turret record is erased even if
// the registry does not know the id; the result says only whether an entity was there.
bool RocketTurretController::remove(int entity_id) {
    server_.rocket_turrets.erase(entity_id);
    const MapEntityPtr entity = server_.entity_registry.remove(entity_id);
    if (!entity) return false;
    entity->alive = false;
    server_.broadcast_destroy_entity(entity_id);
    return true;
}

std::vector<int> RocketTurretController::remove_by_owner(int owner_id) {
    // The ids are collected first because remove erases from the map being walked, which would
    // invalidate the loop's iterator.
    std::vector<int> ids;
    for (const auto& [id, turret] : server_.rocket_turrets)
        if (turret->owner_id == owner_id) ids.push_back(id);
    for (const int id : ids) remove(id);
    return ids;
}

void RocketTurretController::destroy(MapEntity& entity, Player* source, EntityContext&) {
    if (!entity.alive) return;
    // Must be cleared before the blast: should the blast damage this same turret, on_damage and
    // destroy both return at their alive test, so it cannot explode twice.
    entity.alive = false;
    BlastOptions options;
    options.blast_radius = 3.0;
    options.knockback_min = 0.2;
    options.knockback_max = 1.0;
    server_._apply_blast(entity.x, entity.y, entity.z, retail::ROCKET_TURRET_EXPLOSION_DAMAGE(),
                         15.0, retail::ENTITY_KILL, _roster_entry(&server_, source), options);
    remove(entity.entity_id);
}

void RocketTurretBehavior::on_damage(MapEntity& entity, double amount, Player* source,
                                     EntityContext& ctx) {
    if (ctx.server == nullptr || !entity.alive) return;
    const auto found = ctx.server->rocket_turrets.find(entity.entity_id);
    if (found == ctx.server->rocket_turrets.end()) return;
    RocketTurret& turret = *found->second;
    // Negative damage counts as zero, so it cannot heal, and health stops at 0: a hit of 50 on 30
    // health leaves 0 and destroys the turret.
    turret.health = std::max(0.0, turret.health - std::max(0.0, amount));
    if (turret.health <= 0.0) controller_.destroy(entity, source, ctx);
}

void RocketTurretBehavior::on_support_lost(MapEntity& entity, EntityContext& ctx) {
    // Destroys the turret whatever health it has left, with no player named as the source of the
    // blast.
    controller_.destroy(entity, nullptr, ctx);
}

}  // namespace kelvarn

// The one explosion operation of the server: terrain first, then every live player and every
// damageable entity in range, with distance falloff and a three-ray sight weight. Projectile
// detonations, deployed explosives, corpses, turrets and the objective bomb all come here.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/base/logging.h"
#include "server/bots/senses/stimulus_bus.h"
#include "server/combat/combat_system.h"
#include "server/data/blast.h"
#include "server/data/terrain_damage.h"
#include "server/entities/entity_registry.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/world/world_manager.h"
#include "shared/retail_enums.h"

namespace kelvarn {

namespace {

// The damage types whose Damage packet the stock client also takes as an explosion cue and
// pushes its own player on. Neither the grave (14) nor the Map Creator snowball (32) is one.
const std::set<int>& stock_explosion_damage_types() {
    // Built on the first call and shared from then on. Both users only ask whether a type is in
    // it: _apply_blast to choose a delayed push, _apply_blast_terrain to send a packet for a blast
    // that hit nothing solid.
    static const std::set<int> types{retail::GRENADE_DAMAGE,
                                     retail::ROCKET_DAMAGE,
                                     retail::ROCKET2_DAMAGE,
                                     retail::DRILL_DAMAGE,
                                     retail::DRILL_DESTROYED_DAMAGE,
                                     retail::ROCKET_TURRET_DAMAGE,
                                     retail::CORPSE_DAMAGE,
                                     retail::LANDMINE_DAMAGE,
                                     retail::DYNAMITE_DAMAGE,
                                     retail::AIRSTRIKE_DAMAGE,
                                     retail::BOMB_DAMAGE,
                                     retail::SNOWBALL_DAMAGE,
                                     retail::ROCKET_TURRET_ROCKET_DAMAGE,
                                     retail::CLASSIC_GRENADE_DAMAGE,
                                     retail::ANTIPERSONNEL_GRENADE_DAMAGE,
                                     retail::MOLOTOV_DAMAGE,
                                     retail::UGC_ROCKET2_DAMAGE,
                                     retail::UGC_DRILL_DAMAGE,
                                     retail::GRENADE_LAUNCHER_DAMAGE,
                                     retail::SOME_DAMAGE,
                                     retail::STICKY_GRENADE_DAMAGE,
                                     retail::MINE_LAUNCHER_DAMAGE,
                                     retail::C4_DAMAGE};
    return types;
}

// The stock client's own push of its player waits this many of its input frames.
constexpr int STOCK_PREDICTION_FRAME_DELAY = 3;
// Below this length _blocked_los reports a clear line without casting, because dividing by a
// length near zero would give a meaningless direction.
constexpr double MIN_LOS_LENGTH = 1e-6;
constexpr double LOS_END_SLACK = 0.5;

// Looked up once; lines written from here appear under the server.main logger.
const Logger& log() {
    static const Logger logger = get_logger("server.main");
    return logger;
}

// snprintf cuts the text at the buffer's size and still terminates it, so a huge coordinate
// shortens the log line instead of overrunning the array.
std::string vec_text(const Vec3& v) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.4f, %.4f, %.4f)", v[0], v[1], v[2]);
    return text;
}

std::string optional_text(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("None");
}

// The push record of movement debugging.
BlastImpulseDebug impulse_debug(const KelvarnServer& server, const Player& player,
                                std::optional<int> delay, std::optional<std::int64_t> target,
                                const Vec3& position, const Vec3& velocity, const Vec3& push,
                                const Vec3& origin) {
    BlastImpulseDebug record;
    record.server_loop = server.loop_count;
    record.prediction_frame_delay = delay;
    record.target_input_sequence = target;
    record.last_applied_input_loop = player.last_applied_input_loop;
    // Lists the labels received but not yet simulated. With 100 applied last and 99 to 102 in the
    // history, 101 and 102 are listed; before any input has been applied, the whole history is.
    for (const auto& [label, frame] : player.input_history) {
        (void)frame;
        if (player.last_applied_input_loop && label <= *player.last_applied_input_loop) continue;
        record.queued_input_loops.push_back(label);
    }
    record.position_before = position;
    record.velocity_before = velocity;
    record.impulse_preview = push;
    record.origin = origin;
    return record;
}

// The record in the map form the debug log has always shown.
std::string impulse_debug_text(const BlastImpulseDebug& record) {
    std::string queued = "[";
    for (const std::int64_t label : record.queued_input_loops) {
        // The text starts as the bracket alone, so a size above 1 means a label is already there
        // and a comma is due.
        if (queued.size() > 1) queued += ", ";
        queued += std::to_string(label);
    }
    queued += "]";
    const auto delay = record.prediction_frame_delay;
    return "{'server_loop': " + std::to_string(record.server_loop) +
           ", 'prediction_frame_delay': " + (delay ? std::to_string(*delay) : std::string("None")) +
           ", 'target_input_sequence': " + optional_text(record.target_input_sequence) +
           ", 'last_applied_input_loop': " + optional_text(record.last_applied_input_loop) +
           ", 'queued_input_loops': " + queued +
           ", 'position_before': " + vec_text(record.position_before) +
           ", 'velocity_before': " + vec_text(record.velocity_before) +
           ", 'impulse_preview': " + vec_text(record.impulse_preview) +
           ", 'origin': " + vec_text(record.origin) + "}";
}

// Whether the roster still holds this very player. Asked only of players the blast reaches: a
// roster look-up of every player for every blast (a corpse's burst for each death among them)
// was a scan of the roster each.
bool still_in_roster(const KelvarnServer& server, const Player& player) {
    // The address is compared as well as the id, so an object whose id now belongs to another
    // player does not pass.
    return server.players.find(player.id) == &player;
}

}  // namespace

// Terrain goes first, then players, then entities. The sight rays therefore see the world as the
// terrain step left it, and that step's result decides how players are pushed. A null thrower is
// allowed: nobody is then a teammate or gets the self knockback.
void KelvarnServer::_apply_blast(double gx, double gy, double gz, double damage,
                                 double block_damage, int kill_type, const PlayerPtr& thrower,
                                 const BlastOptions& options) {
    const Vec3 origin{gx, gy, gz};
    if (bot_stimuli) {
        // Published before any damage is done. Without a thrower both id and team are -1, and a
        // small blast is still noticed out to the minimum stimulus radius.
        bot_stimuli->publish(
            bots::StimulusKind::EXPLOSION, {gx, gy, gz}, thrower ? thrower->id : -1,
            thrower ? thrower->team : -1,
            std::max(bots::EXPLOSION_STIMULUS_MIN_RADIUS,
                     options.blast_radius * bots::EXPLOSION_STIMULUS_RADIUS_FACTOR),
            bots::EXPLOSION_STIMULUS_LIFETIME);
    }

    // The native type wins over the terrain type when both are given. The causer entity is passed
    // on only with a native type.
    const std::optional<int> terrain_type =
        options.native_damage_type ? options.native_damage_type : options.terrain_damage_type;
    bool native_sent = false;
    if (config.build_damage && block_damage > 0.0) {
        native_sent = _apply_blast_terrain(
            gx, gy, gz, block_damage, thrower, options.crater_radius, terrain_type,
            options.native_damage_type ? options.causer_entity_id : std::nullopt);
    }
    // A delay from the caller is kept. Otherwise one is chosen only when the native packet really
    // went out with a stock explosion type, since only then does the client push its own player
    // too; the server's push must wait for the same frame. In the other cases the push is applied
    // at once.
    std::optional<int> delay = options.prediction_frame_delay;
    if (!delay && native_sent && terrain_type &&
        stock_explosion_damage_types().contains(*terrain_type)) {
        delay = STOCK_PREDICTION_FRAME_DELAY;
    }

    double radius = options.blast_radius;
    double knockback_min = options.knockback_min;
    double knockback_max = options.knockback_max;
    bool classic = false;
    // A row for this kill type and damage replaces the radius and both knockback bounds from the
    // options; without one the options stand. The thrower's self knockback still overrides the
    // bounds further down, and the classic flag only affects player damage.
    if (const blast::RetailExplosion* row = blast::retail_explosion_for(kill_type, damage)) {
        radius = row->radius;
        knockback_min = row->knockback_min;
        knockback_max = row->knockback_max;
        classic = row->classic;
    }

    // Without a world there is no terrain to hide behind.
    std::optional<blast::SegmentTest> sight;
    // An empty test means full sight for players, and it also skips the ray for entities, so
    // ignore_player_los reaches both loops.
    if (!options.ignore_player_los && world_manager != nullptr) {
        const world::WorldManager* world = world_manager.get();
        sight = blast::raycast_segment_blocker(
            [world](const Vec3& start, const Vec3& direction, double length) {
                return world
                    ->raycast(start[0], start[1], start[2], direction[0], direction[1],
                              direction[2], length)
                    .has_value();
            });
    }

    for (const PlayerPtr& target : players.snapshot()) {
        // Read again on each turn, so a player who died earlier in this same loop is passed over.
        if (!target || !target->alive || !target->spawned) continue;
        Player& p = *target;
        const bool crouched = p.hitbox_crouched();
        const Vec3 position = p.position();
        const double falloff = blast::explosion_falloff(
            origin, position, radius,
            crouched ? blast::BODY_OFFSET_CROUCHING : blast::BODY_OFFSET_STANDING);
        // Written as a negated comparison so that a NaN falloff is refused as well. Distance is
        // tested before the roster and the rays, which keeps the costlier work to players in
        // range.
        if (!(falloff > 0.0) || !still_in_roster(*this, p)) continue;
        // The visible share weighs both the push bounds and the damage; a player with none gets
        // neither.
        const double fraction =
            sight ? blast::explosion_los_fraction(&*sight, origin, position, crouched) : 1.0;
        if (!(fraction > 0.0)) continue;

        const bool is_thrower = thrower && target.get() == thrower.get();
        double own_min = knockback_min;
        double own_max = knockback_max;
        if (is_thrower) {
            // Each bound falls back on its own, so the options may override just one of them for
            // the thrower.
            own_min = options.self_knockback_min.value_or(own_min);
            own_max = options.self_knockback_max.value_or(own_max);
        }
        const auto [push_min, push_max] = blast::scale_knockback(own_min, own_max, fraction);
        const auto push =
            blast::explosion_impulse(origin, position, radius, push_min, push_max, crouched);
        if (push) {
            if (is_thrower) p.note_own_blast_push(kill_type);
            // Taken before the push changes it, so the debug record shows the velocity the push
            // was added to.
            const Vec3 velocity_before = p.velocity();
            std::optional<std::int64_t> target_sequence;
            if (delay) {
                // The queue takes the origin, radius and bounds rather than the finished vector.
                // The label it returns is used only by the debug record.
                target_sequence =
                    p.queue_explosion_impulse(*delay, origin, radius, push_min, push_max);
            } else {
                p.set_velocity(p.vx + (*push)[0], p.vy + (*push)[1], p.vz + (*push)[2]);
            }
            if (config.movement_debug_capture) {
                p.last_explosion_impulse_debug = impulse_debug(
                    *this, p, delay, target_sequence, position, velocity_before, *push, origin);
                log().info("BLAST IMPULSE DEBUG player=%s %s", p.name,
                           impulse_debug_text(*p.last_explosion_impulse_debug));
            }
        }

        // Teammates are pushed like everyone else, but only friendly fire lets a blast hurt them.
        if (thrower && !is_thrower && p.team == thrower->team && !config.friendly_fire) continue;
        // Enemies and the thrower get here whatever the friendly fire setting, as does everyone in
        // reach when the blast has no thrower.
        blast::PlayerDamageOptions hurt;
        hurt.crouched = crouched;
        hurt.sight_fraction = fraction;
        hurt.self = is_thrower;
        hurt.target_team = p.team;
        hurt.classic = classic;
        double amount = blast::explosion_player_damage(origin, position, radius, damage, hurt);
        amount *= blast::victim_damage_multiplier({p.class_id, p.jetpack_active, p.jetpack_id});
        // A zero or NaN amount is not reported as a hit.
        if (amount > 0.0) p.damage(amount, thrower.get(), kill_type);
    }

    // Built for the first entity hurt, as nothing between here and there changes what it holds:
    // most blasts (every corpse's burst) hurt none.
    std::optional<EntityContext> ctx;
    for (const MapEntityPtr& entity : entity_registry.all()) {
        if (!entity || !entity->alive || !entity->behavior || !entity->behavior->takes_damage())
            continue;
        // An entity removed or replaced in the registry while the loop runs no longer matches its
        // id, so it is not hurt through an old pointer.
        if (entity_registry.get(entity->entity_id) != entity) continue;
        const Vec3 centre = entity->behavior->get_hit_center(*entity);
        // Entities differ from players here: one ray to the hit centre decides all or nothing,
        // instead of a fraction, and no team test is made. The distance is tried first to save the
        // ray.
        const double amount = blast::explosion_entity_damage(origin, centre, radius, damage);
        if (!(amount > 0.0)) continue;
        if (sight && blast::los_ray_blocked(*sight, origin, centre)) continue;
        if (!ctx) ctx.emplace(_build_entity_ctx());
        entity_registry.damage_entity(entity->entity_id, amount, thrower.get(), *ctx);
    }
}

// Returns true only when a native terrain packet was broadcast, which _apply_blast needs for its
// delay. The cell-by-cell path returns false even when it damaged blocks.
bool KelvarnServer::_apply_blast_terrain(double gx, double gy, double gz, double block_damage,
                                         const PlayerPtr& thrower, int crater_radius,
                                         std::optional<int> damage_type,
                                         std::optional<int> causer_entity_id) {
    CombatSystem& combat_system = get_combat_system(*this);
    const combat::Point center{gx, gy, gz};
    // WEAPON_DAMAGE takes the cell-by-cell path whatever is_native says of it.
    if (damage_type && *damage_type != retail::WEAPON_DAMAGE &&
        terrain_damage::is_native(*damage_type)) {
        const NativeTerrainDamage result = combat_system.apply_native_terrain_damage(
            thrower.get(), center, *damage_type, block_damage);
        // A stock type is the client's push cue, so it goes out even when nothing was solid.
        if (result.destroyed.empty() && result.damaged.empty() &&
            !stock_explosion_damage_types().contains(*damage_type)) {
            return false;
        }
        // Both broadcasts repeat the amount and seed of this result. The one naming a causer also
        // carries the damaged cells, the other only the destroyed ones.
        if (causer_entity_id) {
            combat_system.broadcast_native_radius_destroy(
                thrower.get(), center, result.destroyed, result.amount, *damage_type,
                *causer_entity_id, result.seed, result.damaged);
        } else {
            combat_system.broadcast_native_terrain_damage(thrower.get(), center, result.destroyed,
                                                          result.amount, *damage_type, result.seed);
        }
        return true;
    }

    // Without a footprint the client can expand, the cube is damaged cell by cell.
    if (world_manager == nullptr) return false;
    // Rounds to the nearest whole cell: 10.4 gives 10 and 10.5 gives 11. The clamp comes before
    // the cast because converting a double outside the range of int is undefined.
    const auto centre_of = [](double v) {
        return static_cast<int>(std::clamp(std::floor(v + 0.5), -1e6, 1e6));
    };
    // Must precede centre_of, as std::clamp lets a NaN through to the cast.
    if (!(std::isfinite(gx) && std::isfinite(gy) && std::isfinite(gz))) return false;
    const int cx = centre_of(gx), cy = centre_of(gy), cz = centre_of(gz);
    // A radius of zero or less still covers the cells around the centre: 1 gives 3 x 3 x 3 = 27
    // cells, 2 gives 125. Each solid one takes the full block damage, with no falloff.
    const int r = std::max(1, crater_radius);
    for (int x = cx - r; x <= cx + r; ++x) {
        for (int y = cy - r; y <= cy + r; ++y) {
            for (int z = cz - r; z <= cz + r; ++z) {
                // Asked right before each hit, so a cell that an earlier hit in this loop removed
                // is skipped.
                if (!world_manager->get_solid(x, y, z)) continue;
                combat_system._apply_block_damage(thrower.get(), {x, y, z}, block_damage,
                                                  damage_type.value_or(retail::WEAPON_DAMAGE),
                                                  causer_entity_id);
            }
        }
    }
    return false;
}

bool KelvarnServer::_blocked_los(double x0, double y0, double z0, double x1, double y1,
                                 double z1) const {
    const double dx = x1 - x0, dy = y1 - y0, dz = z1 - z0;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Input that is not finite counts as blocked. A bad far end needs no test of its own, since it
    // makes the length infinite or NaN.
    if (!std::isfinite(length) || !std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(z0)) {
        return true;
    }
    if (length < MIN_LOS_LENGTH) return false;
    // The far end usually sits on the target's own surface, so its last half block is skipped.
    const double reach = length - LOS_END_SLACK;
    // Over 10 blocks the ray runs 9.5; at half a block or less nothing is left to cast and the
    // line is clear, as it is without a world.
    if (world_manager == nullptr || !(reach > 0.0)) return false;
    return world_manager->raycast(x0, y0, z0, dx / length, dy / length, dz / length, reach)
        .has_value();
}

}  // namespace kelvarn

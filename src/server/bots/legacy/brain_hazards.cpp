// Blast volumes, the bot's own charge, hits from unseen enemies, and explosive safety tests.

#include <algorithm>
#include <cmath>

#include "server/bots/legacy/brain_util.h"
#include "server/combat/projectiles.h"
#include "shared/retail_constants.h"

namespace kelvarn::bots::legacy {

using namespace util;

// Sums a push away from each hazard in range and runs along the result. Range is measured in three
// dimensions, but the push is planar.
std::optional<BotIntent> BotBrain::_active_hazard_retreat(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer,
                                                          _BrainState& state, double now) {
    std::vector<const EntitySnapshot*> nearby;
    // Bots react from two units outside the blast radius, before they are inside the volume.
    for (const auto& e : frame.entities)
        if (e.alive && e.hazardous && e.blast_radius > 0.0 &&
            distance3(e.position, observer.position) <= e.blast_radius + 2.0)
            nearby.push_back(&e);
    if (nearby.empty()) return std::nullopt;
    double ax = 0.0, ay = 0.0, largest = 0.0;
    const EntitySnapshot* nearest = nullptr;
    for (const EntitySnapshot* e : nearby) {
        const double dx = observer.position.x - e->position.x;
        const double dy = observer.position.y - e->position.y;
        // The lower bound of 0.5 prevents division by zero when the bot stands on the hazard.
        const double d = std::max(0.5, std::hypot(dx, dy));
        // Dividing by d squared leaves a push of (blast radius + 2) / d. With radius 4 that is 2
        // at distance 3 and 1 at distance 6, so near and large hazards dominate.
        ax += dx * (e->blast_radius + 2.0) / (d * d);
        ay += dy * (e->blast_radius + 2.0) / (d * d);
        largest = std::max(largest, e->blast_radius);
        if (!nearest || _distance_squared(e->position, observer.position) <
                            _distance_squared(nearest->position, observer.position))
            nearest = e;
    }
    Vector3 away = _normalized_xy(ax, ay);
    // Opposing pushes can cancel out, as can standing exactly on one hazard; the patrol heading
    // then supplies a direction.
    if (planar_length(away) <= 0.1) away = heading(state.patrol_heading);
    // The goal lies four units beyond the largest radius, which is more than the two-unit margin
    // that triggers the retreat.
    const double escape = largest + 4.0;
    const Vector3 goal{observer.position.x + away.x * escape, observer.position.y + away.y * escape,
                       observer.position.z};
    Vector3 direction = _path_for(observer, goal, state, now);
    // When the path gives no usable direction, the bot runs straight away instead of standing
    // still.
    if (planar_length(direction) <= 0.1) direction = away;
    return _intent(frame, now,
                   spec({direction, false, false, false, true, state.last_affordance},
                        look_at(nearest->position), -1, {}, BotIntentPriority::SURVIVAL,
                        "explosive_hazard_escape"));
}

// Runs from the remembered point until retreat_until passes. From 12 units outward it stops and
// keeps facing that point. Once the time is over the point is cleared, so an old one cannot be
// used later.
std::optional<BotIntent> BotBrain::_blast_retreat(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer,
                                                  _BrainState& state, double now) {
    if (state.retreat_until <= now || !state.retreat_from) {
        state.retreat_from.reset();
        return std::nullopt;
    }
    const Vector3 from = *state.retreat_from;
    if (distance3(observer.position, from) >= 12.0)
        return _intent(frame, now,
                       spec({{}, false, true}, look_at(from), -1, {}, BotIntentPriority::SURVIVAL,
                            "blast_overwatch"));
    Vector3 away = _normalized_xy(observer.position.x - from.x, observer.position.y - from.y);
    // Almost on top of the point, the offset is too short to give a meaningful direction, so the
    // patrol heading replaces it.
    if (planar_distance(observer.position, from) <= 0.1) away = heading(state.patrol_heading);
    return _intent(frame, now,
                   spec({away, false, false, false, true}, look_at(from), -1, {},
                        BotIntentPriority::SURVIVAL, "blast_retreat"));
}

// Answers a hit by its recorded source, so the attacker need not be visible. It applies for two
// seconds after the damage and needs both a source position and a non-negative source id.
std::optional<BotIntent> BotBrain::_damage_reaction(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer,
                                                    _BrainState& state, double now) {
    if (!observer.last_damage_source_position || observer.last_damage_source_id < 0 ||
        now - observer.last_damage_at > 2.0)
        return std::nullopt;
    const Vector3 source = *observer.last_damage_source_position;
    // Three choices in order: the cover direction, then a path to a point 10 units away from the
    // source, then a straight run. Each is used only if the one before is 0.1 or shorter.
    Vector3 direction = world.cover_direction(observer.position, source);
    if (planar_length(direction) <= 0.1) {
        Vector3 away =
            _normalized_xy(observer.position.x - source.x, observer.position.y - source.y);
        if (planar_distance(observer.position, source) <= 0.1) away = heading(state.patrol_heading);
        const Vector3 goal = add(observer.position, scale(away, 10.0));
        direction = _path_for(observer, goal, state, now);
        if (planar_length(direction) <= 0.1) direction = away;
    }
    const int weapon = has_tool(observer, observer.weapon_tool) ? observer.weapon_tool : -1;
    BotAction act;
    // Reloading is requested only with an empty clip, ammunition in reserve and no reload running.
    // Otherwise the action stays at its default and the bot just moves and looks at the source.
    if (weapon >= 0 && observer.ammo_clip <= 0 && observer.ammo_reserve > 0 && !observer.reloading)
        act = action(BotActionKind::RELOAD, weapon);
    return _intent(
        frame, now,
        spec({direction, false, false, false, true, state.last_affordance}, look_at(source), weapon,
             act, BotIntentPriority::COMBAT, "damage_reaction"));
}

// Tests a blast at the given position against living teammates and other hazards. The observer
// belongs to its own team and is counted too, unless ignore_observer is set.
bool BotBrain::_explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                      const Vector3& position, int tool_id, bool ignore_observer) {
    double radius = 0.0;
    if (tool_id == retail::DYNAMITE_TOOL) radius = retail::DYNAMITE_EXPLOSION_RADIUS();
    if (tool_id == retail::LANDMINE_TOOL) radius = retail::LANDMINE_EXPLOSION_RADIUS();
    if (tool_id == retail::C4_TOOL) radius = retail::C4_EXPLOSION_RADIUS();
    const auto& specs = projectiles::PROJECTILE_SPECS();
    // A tool may have both a fixed radius and a projectile entry; the larger one decides.
    if (auto it = specs.find(tool_id); it != specs.end() && it->second)
        radius = std::max(radius, it->second->blast_radius);
    // A tool with no blast radius passes without looking at players or hazards.
    if (radius <= 0.0) return true;
    for (const auto& p : frame.players) {
        if (p.team != observer.team || !p.alive || !p.spawned) continue;
        if (ignore_observer && p.player_id == observer.player_id) continue;
        if (distance3(p.position, position) <= radius + 1.5) return false;
    }
    for (const auto& e : frame.entities)
        if (e.alive && e.hazardous &&
            distance3(e.position, position) <= radius + e.blast_radius + 1.0)
            return false;
    return true;
}

// Projects each teammate's eye onto the straight line from the observer's eye to the target and
// measures how far it is from that line.
bool BotBrain::_friendly_launch_lane_clear(const PerceptionFrame& frame,
                                           const PlayerSnapshot& observer, const Vector3& target) {
    const Vector3 start = observer.eye;
    const Vector3 delta = sub(target, start);
    const double length2 = dot(delta, delta);
    // Start and target practically coincide, so there is no direction to test, and the division
    // below would fail.
    if (length2 <= 1e-6) return false;
    for (const auto& p : frame.players) {
        if (p.player_id == observer.player_id || p.team != observer.team || !p.alive || !p.spawned)
            continue;
        const double fraction = dot(sub(p.eye, start), delta) / length2;
        // Teammates level with either end of the line, or beyond it, are skipped. On a 100-unit
        // shot the checked part runs from 3 to 97.
        if (!(fraction > 0.03 && fraction < 0.97)) continue;
        const Vector3 closest = add(start, scale(delta, fraction));
        // 5.0625 is 2.25 squared, so a teammate within 2.25 units of the line blocks the shot.
        if (_distance_squared(p.eye, closest) <= 5.0625) return false;
    }
    return true;
}

// Rates a projectile tool against one target. Zero means it should not be used, and the range
// limits come first because they are cheaper than the scans over players and hazards.
double BotBrain::_oriented_attack_utility(const PerceptionFrame& frame,
                                          const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, int tool_id) {
    const auto& specs = projectiles::PROJECTILE_SPECS();
    const auto it = specs.find(tool_id);
    if (it == specs.end() || !it->second) return 0.0;
    const projectiles::ProjectileSpec& spec = *it->second;
    const double distance = planar_distance(observer.position, target.position);
    const double radius = std::max(0.0, spec.blast_radius);
    const std::string& b = spec.behavior;
    const bool lobbed = b == "stick" || b == "bounce" || b == "deploy";
    // The radius sets the lower limit for large blasts: radius 6 gives 10 for a direct shot and 15
    // for a lobbed one, while radius 12 gives 16 for both.
    const double minimum = std::max(radius + 4.0, lobbed ? 15.0 : 10.0);
    const double maximum = b == "bounce"    ? 50.0
                           : b == "stick"   ? 55.0
                           : b == "deploy"  ? 45.0
                           : b == "contact" ? 90.0
                                            : 60.0;
    if (distance < minimum || distance > maximum) return 0.0;
    if (!_explosive_target_safe(frame, observer, target.position, tool_id, false)) return 0.0;
    if (!_friendly_launch_lane_clear(frame, observer, target.position)) return 0.0;
    // The target is in this count as well if it is a living, spawned enemy, so 1 means it stands
    // alone.
    int cluster = 0;
    for (const auto& p : frame.players)
        if (p.team != observer.team && p.alive && p.spawned &&
            distance3(p.position, target.position) <= radius + 2.0)
            ++cluster;
    // A lone target with 25 health or less is not worth an explosive.
    if (cluster <= 1 && target.health <= 25) return 0.0;
    const double damage = std::clamp(spec.damage, 0.0, 250.0);
    // Damage 100, radius 6 and three enemies give 0.5 + 0.4 + 0.5 + 2 = 3.4, so each further enemy
    // outweighs a good deal of damage. Damage is capped at 250 and adds at most 1.
    double utility = 0.5 + damage / 250.0 + radius / 12.0 + std::max(0, cluster - 1);
    const double speed = std::sqrt(dot(target.velocity, target.velocity));
    // A target faster than 4 is likely to have moved on before a bouncing projectile takes effect;
    // the 3.4 above would drop to 2.21.
    if (b == "bounce" && speed > 4.0) utility *= 0.65;
    return utility;
}

}  // namespace kelvarn::bots::legacy

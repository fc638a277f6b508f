/*
 * Works out how a bot handles a gun fight: what distances suit its weapon, when to hold fire, and
 * where to step, hide or flee. The free functions read player and world snapshots and keep their
 * timers in the caller's Engagement, so a choice made in one call holds over later calls until its
 * time runs out. CombatFootwork keeps its own state for strafing and distance. Variation comes
 * from hashing ids and counters instead of a random generator, so equal inputs give equal choices.
 * Headings are horizontal, and the relocation, cover and escape headings are tested against the
 * voxel surface first.
 */
#include "server/bots/controller/engagement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <string_view>

#include "server/bots/navigation/simple_voxel_world.h"
#include "server/data/weapons.h"

namespace kelvarn::bots {

namespace {

struct CategoryRow {
    EngagementEnvelope envelope;
    double kick = 0.0;
};

// Built once, on the first call. The rows are filled by position, so they depend on the field
// order of EngagementEnvelope, and the string_view keys do not own their text.
const std::map<std::string_view, CategoryRow>& category_rows() {
    static const std::map<std::string_view, CategoryRow> rows{
        {weapons::CAT_SNIPER, {{40.0, 120.0, 160.0, true, {1, 1}, {0.9, 1.8}}, 0.09}},
        {weapons::CAT_RIFLE, {{25.0, 70.0, 120.0, false, {2, 4}, {0.5, 1.1}}, 0.055}},
        {weapons::CAT_SMG, {{8.0, 30.0, 60.0, false, {4, 8}, {0.35, 0.8}}, 0.03}},
        {weapons::CAT_SHOTGUN, {{4.0, 14.0, 30.0, false, {1, 2}, {0.4, 0.9}}, 0.075}},
        {weapons::CAT_MG, {{15.0, 50.0, 90.0, true, {6, 12}, {0.6, 1.2}}, 0.04}},
        {weapons::CAT_PISTOL, {{6.0, 25.0, 50.0, false, {2, 3}, {0.4, 0.9}}, 0.045}},
    };
    return rows;
}

// Returns a pointer into the profile list, or null when no profile has this tool id; callers turn
// null into default values.
const weapons::WeaponProfile* hitscan_profile(int tool_id) {
    for (const weapons::WeaponProfile& profile : weapons::WEAPON_PROFILES())
        if (profile.tool_id == tool_id) return &profile;
    return nullptr;
}

const CategoryRow* row_of(const weapons::WeaponProfile& profile) {
    auto found = category_rows().find(profile.category);
    return found == category_rows().end() ? nullptr : &found->second;
}

double horizontal_distance(const Vector3& a, const Vector3& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                     (a.z - b.z) * (a.z - b.z));
}

// Adds to z, because a larger z is treated as lower here.
Vector3 lowered(Vector3 point, double by) {
    point.z += by;
    return point;
}

// Whether the timestamp lies within `window` seconds before now (inclusive).
bool within(double now, double at, double window) {
    // A timestamp later than now gives a negative age and is rejected: with now 10 and a window of
    // 1, 9.0 passes but 10.5 does not.
    const double since = now - at;
    return since >= 0.0 && since <= window;
}

}  // namespace

// An unknown tool gets the default envelope, and so does a profile whose category has no row,
// though its weapon range may still shrink that default.
EngagementEnvelope envelope_for(int tool_id) {
    const weapons::WeaponProfile* profile = hitscan_profile(tool_id);
    if (profile == nullptr) return {};
    const CategoryRow* row = row_of(*profile);
    EngagementEnvelope envelope = row ? row->envelope : EngagementEnvelope{};
    const double range = profile->max_range;
    // Shrinks the envelope when the weapon cannot reach the category's hard limit. With an ideal
    // band of 40 to 120, a limit of 160 and a range of 100, the band becomes 37.5 to 75 and the
    // limit 95. ideal_min is computed last because it uses the reduced ideal_max, which keeps the
    // band from inverting.
    if (range > 0.0 && range < envelope.hard_max) {
        envelope.ideal_max = std::min(envelope.ideal_max, 0.75 * range);
        envelope.hard_max = 0.95 * range;
        envelope.ideal_min = std::min(envelope.ideal_min, envelope.ideal_max / 2.0);
    }
    return envelope;
}

double recoil_kick_for(int tool_id) {
    const weapons::WeaponProfile* profile = hitscan_profile(tool_id);
    if (profile == nullptr) return 0.0;
    const CategoryRow* row = row_of(*profile);
    return row ? row->kick : 0.0;
}

// Hashes the values, in order, to a fraction from 0 to 1 with both ends possible. Only the low 32
// bits of each value count, and the arithmetic relies on unsigned wraparound.
double mix(std::initializer_list<std::int64_t> values) {
    std::uint32_t state = 0x9E3779B9u;
    for (std::int64_t value : values) {
        const auto v = static_cast<std::uint32_t>(value);
        state ^= v + 0x7F4A7C15u + (state << 6) + (state >> 2);
        state *= 0x9E3779B1u;
    }
    state ^= state >> 15;
    return static_cast<double>(state & 0xFFFFu) / 65535.0;
}

LifeIdentity life_identity(const PlayerSnapshot& player) {
    return {player.player_id, player.generation, player.life_id};
}

void Engagement::retarget(const LifeIdentity& identity) {
    // Keeping the same target must leave the timers alone, or calling this repeatedly would cancel
    // a running fire block. A new target clears only the firing and aim timers; spot, cover and
    // evade state carry over.
    if (target == identity) return;
    target = identity;
    wanting_fire_since.reset();
    blocked_until = 0.0;
    head_aim_until = 0.0;
}

double aim_offset(const nav::SimpleVoxelWorld& world, const PlayerSnapshot& observer,
                  const PlayerSnapshot& target, const BotProfile& profile,
                  const Engagement& engagement, double now) {
    // Zero means aiming at the eye. Skilled bots do so at once, others while the window opened by
    // fire_blocked lasts, or when the torso has no clear line.
    if (profile.skill >= 0.82 || now < engagement.head_aim_until) return 0.0;
    return world.has_line_of_sight(observer.eye, lowered(target.eye, TORSO_OFFSET)) ? TORSO_OFFSET
                                                                                    : 0.0;
}

// Detects a bot that keeps wanting to fire without any shot being accepted, and holds its fire for
// a while. Returns true while the hold lasts.
bool fire_blocked(Engagement& engagement, const PlayerSnapshot& observer, bool wants_fire,
                  double now, double cadence) {
    // Forgets the wait, since not firing is expected here, but a hold already running still counts
    // down.
    if (!wants_fire || observer.reloading) {
        engagement.wanting_fire_since.reset();
        return now < engagement.blocked_until;
    }
    const bool accepted_recently = observer.last_action_kind == "fire" &&
                                   observer.last_action_accepted &&
                                   within(now, observer.last_action_at, std::max(1.0, cadence));
    if (accepted_recently || !engagement.wanting_fire_since) {
        engagement.wanting_fire_since = now;
    } else if (now - *engagement.wanting_fire_since >= std::max(1.5, cadence + 1.0)) {
        // With a cadence of 0.2 the wait is 1.5 seconds, with a cadence of 2 it is 3. The same 2.5
        // seconds also switch aim_offset to the eye, which may be visible where the torso is not.
        engagement.blocked_until = now + 2.5;
        engagement.head_aim_until = now + 2.5;
        // Restarts the wait so that another full period must pass before the hold is extended.
        engagement.wanting_fire_since = now;
    }
    return now < engagement.blocked_until;
}

// Samples the ground at one unit and at reach only, so what lies between is not examined. The
// heading must have unit length for reach to be a true distance.
bool walkable_heading(const nav::SimpleVoxelWorld& world, const PlayerSnapshot& observer,
                      const Vector3& heading, double reach) {
    double z = observer.position.z;
    for (const double distance : {1.0, reach}) {
        const double x = observer.position.x + heading.x * distance;
        const double y = observer.position.y + heading.y * distance;
        // floor is needed because a plain cast rounds toward zero and would put -0.5 in cell 0
        // instead of -1.
        const auto node = world.surface(static_cast<int>(std::floor(x)),
                                        static_cast<int>(std::floor(y)), z, 2, 2, false);
        if (!node) return false;
        const double next = node->position().z;
        if (std::abs(next - z) > 1.1) return false;
        // Each step is measured from the previous sample, so a slope may change height by up to
        // 2.2 over the whole reach.
        z = next;
    }
    return true;
}

// Picks a mostly sideways heading around the target, trying three blends on the preferred side
// before the other side. Gives nothing when both stand at the same horizontal point or no heading
// is walkable.
std::optional<Vector3> relocation_heading(const nav::SimpleVoxelWorld& world,
                                          const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, const BotProfile& profile,
                                          const Engagement& engagement) {
    const double dx = target.position.x - observer.position.x;
    const double dy = target.position.y - observer.position.y;
    const double length = std::hypot(dx, dy);
    if (length <= 1e-6) return std::nullopt;
    const double ux = dx / length, uy = dy / length;
    // The side stays fixed until the relocation counter changes, so repeated calls do not flip it.
    const double side =
        mix(observer.player_id, observer.life_id, engagement.relocations) < 0.5 ? 1.0 : -1.0;
    // Positive closes in and negative backs off: aggression 0.8 with caution 0.2 gives 0.21.
    const double radial = 0.35 * (profile.aggression - profile.caution);
    for (const double sign : {side, -side}) {
        for (const double blend : {radial, 0.0, -0.4}) {
            // (-uy, ux) is perpendicular to the target direction. For a target along +x, sign 1
            // and blend -0.4 give (-0.4, 1), a sidestep that also backs away.
            const double hx = -uy * sign + ux * blend;
            const double hy = ux * sign + uy * blend;
            const double h = std::hypot(hx, hy);
            if (h <= 1e-9) continue;
            const Vector3 heading{hx / h, hy / h, 0.0};
            if (walkable_heading(world, observer, heading, 3.0)) return heading;
        }
    }
    return std::nullopt;
}

std::optional<Vector3> stationary_relocation(const nav::SimpleVoxelWorld& world,
                                             const PlayerSnapshot& observer,
                                             const PlayerSnapshot& target,
                                             const BotProfile& profile, Engagement& engagement,
                                             double now) {
    // A move in progress reuses its heading without testing the ground again.
    if (now < engagement.relocate_until) return engagement.relocate_heading;
    if (!engagement.spot || horizontal_distance(observer.position, *engagement.spot) > 1.5) {
        engagement.spot = observer.position;
        engagement.spot_since = now;
        // Remembering the latest hit on arrival means only newer damage counts as pressure on this
        // spot.
        engagement.spot_pressure_at = observer.last_damage_at;
        // With caution 0.5 and a hash of 0.5 the bot stays 4 + 3.5 + 2 = 9.5 seconds.
        engagement.spot_hold =
            4.0 + 7.0 * profile.caution +
            4.0 * mix(observer.player_id, observer.life_id, engagement.relocations, 7);
        return std::nullopt;
    }
    const bool pressured = observer.last_damage_at > engagement.spot_pressure_at &&
                           within(now, observer.last_damage_at, 1.0) &&
                           now - engagement.spot_since >= 0.5;
    if (!pressured && now - engagement.spot_since < engagement.spot_hold) return std::nullopt;
    const std::optional<Vector3> heading =
        relocation_heading(world, observer, target, profile, engagement);
    // Counted and reset even when no heading was found, so the next call starts a fresh hold with
    // a new hash instead of searching every time.
    engagement.relocations += 1;
    engagement.spot.reset();
    if (!heading) return std::nullopt;
    const double variation = mix(observer.player_id, observer.life_id, engagement.relocations, 11);
    engagement.relocate_heading = *heading;
    engagement.relocate_until =
        pressured ? now + 0.9 + 0.9 * variation : now + 1.2 + 1.2 * variation;
    return heading;
}

// Returns a position to move to, or no position with true when crouching in place is enough. No
// position with false means no cover is available for now.
std::pair<std::optional<Vector3>, bool> find_cover(const nav::SimpleVoxelWorld& world,
                                                   const PlayerSnapshot& observer,
                                                   const Vector3& threat_eye,
                                                   Engagement& engagement, double now) {
    // A cached answer is reused until it expires, even if threat_eye has moved since.
    if (now < engagement.cover_until && (engagement.cover || engagement.cover_duck))
        return {engagement.cover, engagement.cover_duck};
    if (now < engagement.next_cover_search_at) return {std::nullopt, false};
    // Set before searching, so failed searches are also limited to one per second.
    engagement.next_cover_search_at = now + 1.0;
    engagement.cover.reset();
    engagement.cover_duck = false;
    // Crouching is tried first because it costs one sight test and no movement.
    if (!world.has_line_of_sight(lowered(observer.eye, CROUCH_DROP), threat_eye)) {
        engagement.cover_duck = true;
        engagement.cover_until = now + 3.0;
        return {std::nullopt, true};
    }
    const double away =
        std::atan2(observer.position.y - threat_eye.y, observer.position.x - threat_eye.x);
    static constexpr std::array<int, COVER_DIRECTIONS> STEPS{0,  1, -1, 2, -2, 3,
                                                             -3, 4, -4, 5, -5, 6};
    int rays = 0;
    for (const double radius : COVER_RADII) {
        for (const int step : STEPS) {
            // Steps are 30 degrees each, starting directly away from the threat and alternating
            // sides; this stops at 120 degrees, leaving out headings toward the threat.
            if (std::abs(step) > 4) continue;
            const double angle = away + step * (std::numbers::pi / 6.0);
            const Vector3 heading{std::cos(angle), std::sin(angle), 0.0};
            const double x = observer.position.x + heading.x * radius;
            const double y = observer.position.y + heading.y * radius;
            const auto node =
                world.surface(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                              observer.position.z, 2, 2, false);
            if (!node) continue;
            const Vector3 position = node->position();
            if (std::abs(position.z - observer.position.z) > 1.6) continue;
            if (!walkable_heading(world, observer, heading, std::min(radius, 3.0))) continue;
            // Only spots that passed the terrain checks use up the sight test budget.
            ++rays;
            if (!world.has_line_of_sight(position, threat_eye)) {
                engagement.cover = position;
                engagement.cover_until = now + 4.0;
                return {position, false};
            }
            if (rays >= MAX_COVER_RAYS) return {std::nullopt, false};
        }
    }
    return {std::nullopt, false};
}

std::optional<Vector3> hazard_escape(const nav::SimpleVoxelWorld& world,
                                     const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const BotProfile& profile, Engagement& engagement,
                                     double now) {
    // Commits to a chosen heading for 0.6 seconds so the bot does not waver between directions.
    if (now < engagement.evade_until) return engagement.evade_heading;
    const EntitySnapshot* nearest = nullptr;
    Vector3 nearest_point;
    double nearest_distance = std::numeric_limits<double>::infinity();
    for (const EntitySnapshot& entity : frame.entities) {
        if (!entity.alive || !entity.hazardous || entity.blast_radius <= 0.0) continue;
        if (entity.kind == "projectile") {
            const Vector3& v = entity.velocity;
            if (std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) > 45.0) continue;
        } else {
            const double fuse = entity.detonate_at - now;
            // Other hazards count only when they belong to the observer's team and go off within
            // four seconds.
            if (entity.team != observer.team || !(fuse > 0.0 && fuse <= 4.0)) continue;
        }
        // Predicts up to 0.4 seconds ahead, but not past detonation; a detonate_at of zero means
        // no known time and uses the full 0.4.
        const double lead =
            std::clamp(entity.detonate_at != 0.0 ? entity.detonate_at - now : 0.4, 0.0, 0.4);
        const Vector3 point{entity.position.x + entity.velocity.x * lead,
                            entity.position.y + entity.velocity.y * lead, entity.position.z};
        const double distance = distance3(observer.position, point);
        if (distance > entity.blast_radius + 3.0) continue;
        // Decides whether the bot notices this hazard. Skill 0.4 gives a threshold of 0.6, so
        // higher hashes are ignored, and the same hazard stays ignored for that life while skill
        // is unchanged.
        if (mix(observer.player_id, observer.life_id, entity.entity_id) >
            0.3 + 0.75 * profile.skill)
            continue;
        if (distance < nearest_distance) {
            nearest_distance = distance;
            nearest = &entity;
            nearest_point = point;
        }
    }
    if (nearest == nullptr) return std::nullopt;
    double angle;
    // Standing on the hazard leaves no direction away from it, so a hashed angle is used.
    if (horizontal_distance(observer.position, nearest_point) <= 0.001)
        angle = mix(observer.player_id, nearest->entity_id, 3) * 2.0 * std::numbers::pi;
    else
        angle = std::atan2(observer.position.y - nearest_point.y,
                           observer.position.x - nearest_point.x);
    // All turns stay below a right angle, so every heading still leads away from the hazard.
    for (const double turn : {0.0, 0.7, -0.7, 1.4, -1.4}) {
        const Vector3 heading{std::cos(angle + turn), std::sin(angle + turn), 0.0};
        if (!walkable_heading(world, observer, heading, 3.0)) continue;
        engagement.evade_heading = heading;
        engagement.evade_until = now + 0.6;
        engagement.evade_entity = nearest->entity_id;
        return heading;
    }
    return std::nullopt;
}

// Uses separate thresholds for entering and leaving a mode, so small distance changes do not
// toggle it. For a band of 25 to 70, retreat starts below 16.25 and lasts to 23.75, while approach
// starts above 70 and lasts to 61.6. The returned reference shows later changes of range_mode.
const std::string& CombatFootwork::spacing(double distance, double ideal_min, double ideal_max) {
    if (range_mode == "retreat" && distance < std::max(3.0, 0.95 * ideal_min)) return range_mode;
    if (distance < std::max(2.0, 0.65 * ideal_min))
        range_mode = "retreat";
    else if (range_mode == "approach" && distance > 0.88 * ideal_max)
        range_mode = "approach";
    else if (distance > ideal_max)
        range_mode = "approach";
    else
        range_mode = "hold";
    return range_mode;
}

double footwork_variation(int observer_id, int target_id, int sequence, double creativity) {
    std::uint32_t v = static_cast<std::uint32_t>(observer_id + 1) * 73856093u;
    // A negative target id hashes like id 0.
    v ^= static_cast<std::uint32_t>(target_id >= 0 ? target_id + 1 : 1) * 19349663u;
    v ^= static_cast<std::uint32_t>(sequence) * 83492791u;
    v ^= static_cast<std::uint32_t>(static_cast<std::int64_t>(creativity * 65535.0));
    v ^= v >> 13;
    return static_cast<double>(v & 0xFFFFu) / 65535.0;
}

// Alternates strides with short pauses. An empty or recovery phase starts a new stride, and a zero
// vector means stand still.
Vector3 CombatFootwork::direction(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                  const BotProfile& profile, double now, int blocked_stage) {
    const double dx = target.position.x - observer.position.x;
    const double dy = target.position.y - observer.position.y;
    const double length = std::hypot(dx, dy);
    if (length < 1e-6) return {};
    const LifeIdentity identity = life_identity(target);
    if (this->target != identity) {
        this->target = identity;
        phase.clear();
        sequence = 0;
        side = observer.player_id % 2 != 0 ? -1.0 : 1.0;
    }
    // Reacts only to the start of a reload, otherwise every call during it would restart the
    // stride.
    if (observer.reloading && !was_reloading) phase.clear();
    was_reloading = observer.reloading;
    // When blocked, sidesteps at a right angle to the target; the next unblocked call plans a new
    // stride.
    if (blocked_stage != 0) {
        phase = "recovery";
        return {-dy * side / length, dx * side / length, 0.0};
    }
    // Needs a hit not yet handled and a stride at least 0.6 seconds old, so steady damage cannot
    // restart the movement on every call.
    const bool pressure = observer.last_damage_at > last_pressure_at &&
                          within(now, observer.last_damage_at, 0.8) && now - started_at >= 0.6;
    if (pressure) {
        last_pressure_at = observer.last_damage_at;
        phase.clear();
    }
    if (phase == "stride" &&
        (now >= until || horizontal_distance(observer.position, origin) >= stride_length)) {
        const double variation =
            footwork_variation(observer.player_id, target.player_id, sequence, profile.creativity);
        const bool hurried = observer.reloading ||
                             (observer.last_damage_at > 0.0 && now - observer.last_damage_at < 1.2);
        phase = "settle";
        // Discipline 0.6 and variation 0.4 give a pause of 0.62 seconds, or about 0.28 when
        // hurried.
        until = now +
                (0.22 + 0.5 * profile.burst_discipline + 0.25 * variation) * (hurried ? 0.45 : 1.0);
        return {};
    }
    if (phase == "settle" && now < until) return {};
    if (phase != "stride") {
        sequence += 1;
        const double variation =
            footwork_variation(observer.player_id, target.player_id, sequence, profile.creativity);
        // The first stride against a target keeps its starting side. With caution 0.5, later ones
        // switch when the variation is below 0.4.
        if (sequence >= 2 && variation < 0.3 + 0.2 * profile.caution) side = -side;
        const double desired = std::max(3.0, profile.preferred_range);
        // At distance 30 with a preferred 20 the ratio 0.5 is clamped to 0.25, so strafing still
        // dominates.
        double radial = std::clamp((length - desired) / desired, -0.25, 0.25);
        // Overrides the range correction with a backward lean while vulnerable.
        if (observer.reloading || pressure || observer.health < 45)
            radial = -0.45 - 0.2 * profile.caution;
        const double ux = dx / length, uy = dy / length;
        const double hx = -uy * side + ux * radial;
        const double hy = ux * side + uy * radial;
        const double h = std::hypot(hx, hy);
        heading = h > 1e-9 ? Vector3{hx / h, hy / h, 0.0} : Vector3{};
        origin = observer.position;
        stride_length = 2.0 + 2.4 * profile.aggression + 1.4 * variation;
        started_at = now;
        until = now + 0.8 + 0.6 * profile.caution + 0.5 * variation;
        phase = "stride";
    }
    // The heading stays fixed for the whole stride, even as the target moves.
    return heading;
}

}  // namespace kelvarn::bots

/*
 * Works out how hard an explosion hits and pushes a player or an entity, from geometry and the
 * retail constants. One quadratic falloff feeds both damage and knockback, each with its own body
 * offsets. Sight is a separate step: three points on the body become short ray segments, a test
 * supplied by the caller checks them, and the weights of the clear ones add up to a fraction. The
 * caller hands that fraction to explosion_player_damage and scale_knockback, and has to apply
 * victim_damage_multiplier itself, as the damage functions leave it out. Nothing here changes
 * shared state.
 */
#include "server/data/blast.h"

#include <algorithm>
#include <cmath>

#include "server/data/retail_read.h"
#include "shared/retail_constants.h"

namespace kelvarn::blast {
namespace {

// Damage figures are doubles, so they are matched within this margin and not by exact equality.
constexpr double EXPLOSION_MATCH_TOLERANCE = 1e-6;
constexpr double SAME_POINT = 1e-9;
// Compared with a squared length, so it stands for the same distance of 1e-9 as SAME_POINT without
// needing a square root.
constexpr double MIN_RAY_SQUARED = 1e-18;
constexpr double MIN_SEGMENT = 1e-9;

double squared_length(const Vec3& v) {
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

Vec3 minus(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 along(const Vec3& origin, const Vec3& v, double t) {
    return {origin[0] + v[0] * t, origin[1] + v[1] * t, origin[2] + v[2] * t};
}

// A victim without a class is treated as a soldier. A missing or non-numeric entry gives 1.0,
// which leaves the damage unscaled.
double class_entry(const retail::RetailValue& table, const Victim& target) {
    const int class_id = target.class_id.value_or(retail::CLASS_SOLDIER);
    const auto* value = data_read::entry(table, class_id);
    return (value && value->is_number()) ? value->as_double() : 1.0;
}

}  // namespace

double SELF_EXPLOSION_DAMAGE_REDUCTION() {
    return retail::SELF_EXPLOSION_DAMAGE_REDUCTION();
}

double TEAM_EXPLOSION_DAMAGE_REDUCTION() {
    return retail::TEAM_EXPLOSION_DAMAGE_REDUCTION();
}

// The table is built once, on the first call, and never changes afterwards, so the row pointers
// handed out by the two lookups stay valid while the program runs.
const std::vector<RetailExplosion>& RETAIL_EXPLOSIONS() {
    static const std::vector<RetailExplosion> rows{
        {"grenade", 3, 4.0, 0.5, 1.0, 230.0},
        {"classic_grenade", 22, 9.0, 0.1, 0.1, 130.0, true},
        {"antipersonnel_grenade", 23, 6.0, 0.25, 0.5, 500.0},
        {"rocket", 4, 6.0, 0.0, 0.25, 140.0},
        {"rocket2", 5, 6.0, 0.0, 0.25, 40.0},
        {"ugc_rocket2", 27, 4.0, 0.0, 0.25, 50.0},
        {"drill", 6, 3.0, 0.01, 0.1, 50.0},
        {"drill_destroyed", 6, 3.5, 0.1, 0.2, 95.0},
        {"ugc_drill", 28, 3.0, 0.01, 0.1, 50.0},
        {"rocket_turret", 18, 3.0, 0.2, 1.0, 100.0},
        {"rocket_turret_rocket", 18, 3.0, 0.1, 0.3, 50.0},
        {"corpse", 12, 3.0, 0.05, 0.1, 0.0},
        {"landmine", 14, 6.0, 0.75, 0.75, 100.0},
        {"dynamite", 15, 8.0, 0.1, 0.15, 300.0},
        {"molotov", 24, 4.0, 0.0, 0.1, 50.0},
        {"airstrike", 16, 6.0, 1.0, 2.0, 400.0},
        {"bomb", 17, 7.0, 2.0, 3.0, 500.0},
        {"snowball", 21, 5.0, 0.3, 0.3, 10.0},
        {"gl_grenade", 32, 4.0, 0.0, 0.25, 100.0},
        {"radar_station", 33, 3.0, 0.0, 0.1, 7.0},
        // The sticky grenade's edge knockback exceeds its centre knockback; the client's
        // figures are so and the impulse interpolates between them as given.
        {"sticky_grenade", 34, 5.0, 0.75, 0.1, 200.0},
        {"c4", 36, 8.0, 0.1, 0.15, 300.0},
        {"mine_launcher", 35, 6.0, 0.75, 0.75, 100.0},
    };
    return rows;
}

const RetailExplosion* retail_explosion_by_name(std::string_view name) {
    for (const auto& row : RETAIL_EXPLOSIONS()) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// The kill type alone is not enough, because some rows share one: type 6 with damage 50 finds
// "drill", and with damage 95 "drill_destroyed". The first matching row wins, and null means no
// row fits.
const RetailExplosion* retail_explosion_for(int kill_type, double damage) {
    if (!std::isfinite(damage)) return nullptr;
    for (const auto& row : RETAIL_EXPLOSIONS()) {
        if (row.kill_type == kill_type &&
            std::fabs(row.damage - damage) <= EXPLOSION_MATCH_TOLERANCE) {
            return &row;
        }
    }
    return nullptr;
}

// Gives 1 at the centre and 0 at the edge, falling with the square of the distance. At distance 3
// in a radius of 6 it is (36 - 9) / 36 = 0.75, where a linear falloff would give 0.5. The offset
// moves the measured point along the third axis only.
double explosion_falloff(const Vec3& blast, const Vec3& position, double radius,
                         double body_offset) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // radii; the division below needs a positive radius.
    if (!(radius > 0.0)) return 0.0;
    const Vec3 body{position[0], position[1], position[2] + body_offset};
    const double d2 = squared_length(minus(body, blast));
    const double r2 = radius * radius;
    if (!(d2 < r2)) return 0.0;
    return (r2 - d2) / r2;
}

double impulse::explosion_falloff(const Vec3& blast, const Vec3& target, double radius,
                                  bool crouched) {
    // The qualifier is needed: the bare name would find this very function, with the offset
    // converted to bool, and recurse without end.
    return blast::explosion_falloff(blast, target, radius,
                                    crouched ? CROUCHING_BODY_OFFSET : STANDING_BODY_OFFSET);
}

std::optional<Vec3> explosion_impulse(const Vec3& blast, const Vec3& target, double radius,
                                      double knockback_min, double knockback_max, bool crouched) {
    const double f = impulse::explosion_falloff(blast, target, radius, crouched);
    if (!(f > 0.0)) return std::nullopt;
    // The push points from the blast to the target's own position, while the strength above was
    // measured to the offset body point.
    const Vec3 direction = minus(target, blast);
    const double length = std::sqrt(squared_length(direction));
    // With both points in one place there is no direction to push in, and the division below would
    // be by zero.
    if (length <= SAME_POINT) return std::nullopt;
    // Runs from the edge value to the centre value as f goes from 0 to 1: with 0.0, 0.25 and f =
    // 0.75 the magnitude is 0.1875.
    const double magnitude = knockback_min + f * (knockback_max - knockback_min);
    if (magnitude == 0.0 || !std::isfinite(magnitude)) return std::nullopt;
    const double scale = magnitude / length;
    return Vec3{direction[0] * scale, direction[1] * scale, direction[2] * scale};
}

// The order of the points matters, because explosion_los_fraction pairs them with the sight
// weights by index.
std::array<Vec3, 3> los_sight_points(const Vec3& position, bool crouched) {
    const auto& offsets = crouched ? LOS_OFFSETS_CROUCHING : LOS_OFFSETS_STANDING;
    std::array<Vec3, 3> points{};
    for (std::size_t i = 0; i < 3; ++i) {
        points[i] = {position[0], position[1], position[2] + offsets[i]};
    }
    return points;
}

std::optional<Segment> los_ray_segment(const Vec3& blast, const Vec3& sight_point) {
    const Vec3 v = minus(sight_point, blast);
    if (squared_length(v) <= MIN_RAY_SQUARED) return std::nullopt;
    // Both ends move forward by the same fraction, so the segment keeps the full distance but
    // starts just off the blast and ends just past the sight point. With a fraction of 0.01 and a
    // distance of 10 it would run from 0.1 to 10.1.
    return Segment{along(blast, v, LOS_RAY_START_FRACTION),
                   along(blast, v, 1.0 + LOS_RAY_START_FRACTION)};
}

// Adapts a raycast that wants a start, a unit direction and a length to the segment form used
// here. The raycast is moved into the returned test, which then owns it. A segment too short to
// have a direction counts as clear.
SegmentTest raycast_segment_blocker(Raycast raycast) {
    return [raycast = std::move(raycast)](const Segment& segment) {
        const Vec3 v = minus(segment.end, segment.start);
        const double length = std::sqrt(squared_length(v));
        if (length < MIN_SEGMENT) return false;
        const Vec3 unit{v[0] / length, v[1] / length, v[2] / length};
        return raycast(segment.start, unit, length);
    };
}

bool los_ray_blocked(const SegmentTest& test, const Vec3& blast, const Vec3& sight_point) {
    const auto segment = los_ray_segment(blast, sight_point);
    if (!segment) return false;
    return test(*segment);
}

double explosion_los_fraction(const SegmentTest* test, const Vec3& blast, const Vec3& position,
                              bool crouched) {
    // Without a usable test, sight counts as full, so walls then do not weaken the blast.
    if (test == nullptr || !*test) return 1.0;
    const auto points = los_sight_points(position, crouched);
    double fraction = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!los_ray_blocked(*test, blast, points[i])) fraction += LINE_OF_SIGHT_WEIGHTS[i];
    }
    return fraction;
}

double explosion_player_damage(const Vec3& blast, const Vec3& position, double radius,
                               double damage, const PlayerDamageOptions& options) {
    const double offset = options.crouched ? BODY_OFFSET_CROUCHING : BODY_OFFSET_STANDING;
    const double f = explosion_falloff(blast, position, radius, offset);
    if (!(f > 0.0) || !(options.sight_fraction > 0.0)) return 0.0;
    // Factors multiply: damage 100, falloff 0.75 and sight 0.5 give 37.5 before any reduction. A
    // classic blast skips the reductions below.
    double amount = damage * f * options.sight_fraction;
    if (!options.classic) {
        // The self case comes first, so a player's own blast gets the self reduction only. The
        // constant is the share taken away: 0.25 would leave 0.75.
        if (options.self) {
            amount *= 1.0 - SELF_EXPLOSION_DAMAGE_REDUCTION();
        } else if (options.target_team == retail::TEAM_NEUTRAL) {
            amount *= 1.0 - TEAM_EXPLOSION_DAMAGE_REDUCTION();
        }
    }
    return amount;
}

// Measures to the given centre with no body offset, and applies neither sight nor the self and
// team reductions: 100 damage at half the radius leaves 75.
double explosion_entity_damage(const Vec3& blast, const Vec3& centre, double radius,
                               double damage) {
    return damage * explosion_falloff(blast, centre, radius, 0.0);
}

double class_damage_multiplier(const Victim& target) {
    return class_entry(retail::CLASS_DAMAGE_MULTIPLIER(), target);
}

double class_headshot_multiplier(const Victim& target) {
    return class_entry(retail::CLASS_HEADSHOT_DAMAGE_MULTIPLIER(), target);
}

// Two lookups, first the jetpack's row and then its multiplier. An inactive jetpack, an unknown id
// or a non-numeric value gives the neutral 1.0.
double jetpack_damage_multiplier(const Victim& target) {
    if (!target.jetpack_active) return 1.0;
    const auto* row = data_read::entry(retail::JETPACK_PROPERTIES(), target.jetpack_id);
    const auto* value = row ? data_read::entry(*row, retail::JETPACK_DAMAGE_MULTIPLIER) : nullptr;
    return (value && value->is_number()) ? value->as_double() : 1.0;
}

// The headshot factor comes on top of the class and jetpack factors and does not replace them.
double victim_damage_multiplier(const Victim& target, bool headshot) {
    double multiplier = class_damage_multiplier(target) * jetpack_damage_multiplier(target);
    if (headshot) multiplier *= class_headshot_multiplier(target);
    return multiplier;
}

// Both ends shrink by the same share, so 2.0 and 3.0 at half sight become 1.0 and 1.5. Negative
// results are raised to zero.
std::pair<double, double> scale_knockback(double knockback_min, double knockback_max,
                                          double sight_fraction) {
    return {std::max(0.0, knockback_min * sight_fraction),
            std::max(0.0, knockback_max * sight_fraction)};
}

}  // namespace kelvarn::blast

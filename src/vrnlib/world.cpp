#include "vrnlib/world.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace kelvarn::vrnlib {

namespace {

namespace ph = physics;

// The tunable values, their names and the range an override must lie in; sorted by name.
struct TuningSpec {
    const char* name;
    double MovementTuning::*field;
    double min;
    double max;
};

constexpr TuningSpec TUNING_SPECS[] = {
    {"air_accel_factor", &MovementTuning::air_accel_factor, 0.0, 4.0},
    {"air_friction", &MovementTuning::air_friction, 0.0, 64.0},
    {"burdened_factor", &MovementTuning::burdened_factor, 0.0, 4.0},
    {"crouching_pos_above_ground", &MovementTuning::crouching_pos_above_ground, 0.1, 4.0},
    {"ground_friction", &MovementTuning::ground_friction, 0.0, 64.0},
    {"hover_damping", &MovementTuning::hover_damping, 0.0, 64.0},
    {"jetpack_passive_gravity_scale", &MovementTuning::jetpack_passive_gravity_scale, 0.0, 4.0},
    {"jetpack_thrust", &MovementTuning::jetpack_thrust, 0.0, 16.0},
    {"jump_velocity", &MovementTuning::jump_velocity, 0.0, 4.0},
    {"standing_pos_above_ground", &MovementTuning::standing_pos_above_ground, 0.1, 4.0},
    {"step_up_height", &MovementTuning::step_up_height, 0.0, 2.0},
    {"walk_accel", &MovementTuning::walk_accel, 0.0, 16.0},
    {"water_accel_factor", &MovementTuning::water_accel_factor, 0.0, 4.0},
};

const TuningSpec* find_spec(std::string_view name) {
    for (const auto& spec : TUNING_SPECS) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// The one piece of process-wide state: overrides in force, guarded by their mutex.
struct OverrideTable {
    std::mutex mutex;
    std::map<std::string, double> values;
    // Mirrors values.size(), written under the mutex: lets every mover skip the lock while no
    // override is in force, which is all the time outside a parity session.
    std::atomic<std::size_t> count{0};
};

OverrideTable& override_table() {
    static OverrideTable table;
    return table;
}

bool finite3(double a, double b, double c) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

double clamp_speed(double v) {
    return std::clamp(v, -ph::MAX_SPEED, ph::MAX_SPEED);
}

double& axis_ref(Vec3& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// Cell solidity as the body sees it: the clipbox rules on whole cells.
bool cell_blocks(const VXL& map, int cx, int cy, int cz) {
    if (cx < 0 || cx >= MAP_X || cy < 0 || cy >= MAP_Y) return true;
    if (cz < 0) return false;
    if (cz >= MAP_Z) return true;
    if (cz == WATERBED_Z) cz = WATERBED_Z - 1;
    return map.get_solid(cx, cy, cz);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Overrides.

std::map<std::string, double> get_debug_movement_overrides() {
    auto& table = override_table();
    std::lock_guard lock(table.mutex);
    return table.values;
}

std::optional<double> get_debug_movement_override(std::string_view name) {
    auto& table = override_table();
    if (table.count.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(table.mutex);
    for (const auto& [key, value] : table.values)
        if (key == name) return value;
    return std::nullopt;
}

std::vector<std::string> get_debug_movement_override_names() {
    std::vector<std::string> names;
    for (const auto& spec : TUNING_SPECS) names.emplace_back(spec.name);
    return names;
}

void set_debug_movement_override(std::string_view name, double value) {
    const TuningSpec* spec = find_spec(name);
    if (!spec) throw WorldError("unknown movement override: " + std::string(name));
    if (!std::isfinite(value) || value < spec->min || value > spec->max) {
        throw WorldError("movement override " + std::string(name) + " out of range");
    }
    auto& table = override_table();
    std::lock_guard lock(table.mutex);
    table.values[spec->name] = value;
    table.count.store(table.values.size(), std::memory_order_release);
}

void reset_debug_movement_override(std::string_view name) {
    const TuningSpec* spec = find_spec(name);
    if (!spec) throw WorldError("unknown movement override: " + std::string(name));
    auto& table = override_table();
    std::lock_guard lock(table.mutex);
    table.values.erase(spec->name);
    table.count.store(table.values.size(), std::memory_order_release);
}

void reset_debug_movement_overrides() {
    auto& table = override_table();
    std::lock_guard lock(table.mutex);
    table.values.clear();
    table.count.store(0, std::memory_order_release);
}

MovementTuning effective_movement_tuning() {
    MovementTuning tuning;
    auto& table = override_table();
    if (table.count.load(std::memory_order_acquire) == 0) return tuning;
    std::lock_guard lock(table.mutex);
    for (const auto& [name, value] : table.values) {
        if (const TuningSpec* spec = find_spec(name)) tuning.*(spec->field) = value;
    }
    return tuning;
}

// ---------------------------------------------------------------------------------------------
// Lines and rays.

std::vector<Cell> cube_line(int x1, int y1, int z1, int x2, int y2, int z2) {
    // Steps through the cell whose boundary the centre-to-centre segment crosses first; exact
    // integer comparisons of (2k + 1) / (2n) per axis, ties broken x, then y, then z.
    const long long n[3] = {std::llabs(static_cast<long long>(x2) - x1),
                            std::llabs(static_cast<long long>(y2) - y1),
                            std::llabs(static_cast<long long>(z2) - z1)};
    const int step[3] = {x2 >= x1 ? 1 : -1, y2 >= y1 ? 1 : -1, z2 >= z1 ? 1 : -1};
    long long k[3] = {0, 0, 0};
    int cur[3] = {x1, y1, z1};
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(n[0] + n[1] + n[2] + 1));
    cells.push_back({x1, y1, z1});
    for (long long left = n[0] + n[1] + n[2]; left > 0; --left) {
        int best = -1;
        for (int a = 0; a < 3; ++a) {
            if (k[a] >= n[a]) continue;
            // Crossing of axis a at t = (2k_a + 1) / (2 n_a); smaller t wins.
            if (best < 0 || (2 * k[a] + 1) * n[best] < (2 * k[best] + 1) * n[a]) best = a;
        }
        ++k[best];
        cur[best] += step[best];
        cells.push_back({cur[0], cur[1], cur[2]});
    }
    return cells;
}

World::World(std::shared_ptr<VXL> map) : map_(std::move(map)) {
    if (!map_) throw WorldError("world needs a map");
}

void World::set_gravity(double g) {
    if (!std::isfinite(g) || std::fabs(g) > 64.0) throw WorldError("gravity out of range");
    gravity_ = g;
}

bool World::clipbox(double x, double y, double z) const {
    if (!(x >= 0.0 && x < MAP_X && y >= 0.0 && y < MAP_Y)) return true;
    if (z < 0.0) return false;
    if (!(z < MAP_Z)) return true;
    return cell_blocks(*map_, int(x), int(y), int(std::floor(z)));
}

std::optional<Hit> World::hitscan_accurate(Vec3 start, Vec3 direction, double distance) const {
    if (!finite3(start.x, start.y, start.z) || !finite3(direction.x, direction.y, direction.z) ||
        !std::isfinite(distance) || distance < 0.0) {
        return std::nullopt;
    }
    // Far enough to cross the whole map; keeps the walk bounded.
    distance = std::min(distance, 2048.0);
    const double len = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                 direction.z * direction.z);
    if (len < 1e-12) return std::nullopt;
    const double d[3] = {direction.x / len, direction.y / len, direction.z / len};
    const double p[3] = {start.x, start.y, start.z};
    if (std::fabs(p[0]) > 1e6 || std::fabs(p[1]) > 1e6 || std::fabs(p[2]) > 1e6) {
        return std::nullopt;
    }
    long long cell[3] = {(long long)std::floor(p[0]), (long long)std::floor(p[1]),
                         (long long)std::floor(p[2])};
    auto solid = [&](const long long* c) {
        return c[0] >= 0 && c[0] < MAP_X && c[1] >= 0 && c[1] < MAP_Y && c[2] >= 0 &&
               c[2] < MAP_Z && map_->get_solid(int(c[0]), int(c[1]), int(c[2]));
    };
    if (solid(cell)) return Hit{start, {int(cell[0]), int(cell[1]), int(cell[2])}};
    const long long limit[3] = {MAP_X, MAP_Y, MAP_Z};
    int step[3];
    double t_max[3];
    double t_delta[3];
    for (int a = 0; a < 3; ++a) {
        if (d[a] > 0) {
            step[a] = 1;
            t_max[a] = (double(cell[a]) + 1.0 - p[a]) / d[a];
            t_delta[a] = 1.0 / d[a];
        } else if (d[a] < 0) {
            step[a] = -1;
            t_max[a] = (p[a] - double(cell[a])) / -d[a];
            t_delta[a] = -1.0 / d[a];
        } else {
            step[a] = 0;
            t_max[a] = std::numeric_limits<double>::infinity();
            t_delta[a] = t_max[a];
        }
    }
    for (;;) {
        int a = 0;
        if (t_max[1] < t_max[a]) a = 1;
        if (t_max[2] < t_max[a]) a = 2;
        const double t = t_max[a];
        if (t > distance) return std::nullopt;
        cell[a] += step[a];
        t_max[a] += t_delta[a];
        // Outside the map and heading away from it: nothing more can be hit.
        if ((cell[a] < 0 && step[a] < 0) || (cell[a] >= limit[a] && step[a] > 0)) {
            return std::nullopt;
        }
        if (solid(cell)) {
            return Hit{{p[0] + d[0] * t, p[1] + d[1] * t, p[2] + d[2] * t},
                       {int(cell[0]), int(cell[1]), int(cell[2])}};
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The mover.

Player::Player(std::shared_ptr<const World> world)
    : world_(std::move(world)), tuning_(effective_movement_tuning()) {
    if (!world_) throw WorldError("mover needs a world");
}

void Player::set_position(double x, double y, double z) {
    if (!finite3(x, y, z)) return;
    position_ = {x, y, z};
    fall_apex_.reset();
}

void Player::set_velocity(double vx, double vy, double vz) {
    if (!finite3(vx, vy, vz)) return;
    velocity_ = {clamp_speed(vx), clamp_speed(vy), clamp_speed(vz)};
}

void Player::set_orientation(Vec3 f) {
    if (!finite3(f.x, f.y, f.z)) return;
    const double len = std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z);
    if (len < 1e-12) return;
    orientation_ = {f.x / len, f.y / len, f.z / len};
    const double h = std::sqrt(orientation_.x * orientation_.x + orientation_.y * orientation_.y);
    if (h > 1e-9) side_ = {-orientation_.y / h, orientation_.x / h, 0.0};
}

void Player::set_dead(bool dead) {
    dead_ = dead;
}

void Player::set_walk(bool up, bool down, bool left, bool right) {
    walk_up_ = up;
    walk_down_ = down;
    walk_left_ = left;
    walk_right_ = right;
}

void Player::set_class_accel_multiplier(double v) {
    if (std::isfinite(v)) accel_multiplier_ = v;
}
void Player::set_class_sprint_multiplier(double v) {
    if (std::isfinite(v)) sprint_multiplier_ = v;
}
void Player::set_class_jump_multiplier(double v) {
    if (std::isfinite(v)) jump_multiplier_ = v;
}
void Player::set_class_crouch_sneak_multiplier(double v) {
    if (std::isfinite(v)) crouch_sneak_multiplier_ = v;
}
void Player::set_class_can_sprint_uphill(bool v) {
    can_sprint_uphill_ = v;
}
void Player::set_class_water_friction(double v) {
    if (std::isfinite(v) && v >= 0.0) water_friction_ = v;
}
void Player::set_class_fall_on_water_damage_multiplier(double v) {
    if (std::isfinite(v) && v >= 0.0) fall_on_water_multiplier_ = v;
}
void Player::set_class_falling_damage_min_distance(int v) {
    fall_min_distance_ = v;
}
void Player::set_class_falling_damage_max_distance(int v) {
    fall_max_distance_ = v;
}
void Player::set_class_falling_damage_max_damage(int v) {
    fall_max_damage_ = std::max(0, v);
}

double Player::contact_offset() const {
    return crouched_ ? tuning_.crouching_pos_above_ground : tuning_.standing_pos_above_ground;
}

Player::Box Player::body_box(Vec3 eye, double offset) const {
    const double r = ph::PLAYER_RADIUS;
    return {eye.x - r, eye.y - r, eye.z - ph::HEAD_ABOVE_EYE, eye.x + r, eye.y + r, eye.z + offset};
}

bool Player::terrain_blocked(const Box& box) const {
    const VXL& map = world_->map();
    // Every cell beyond the map answers like the nearest one past its edge, so the box is cut to
    // that margin before any conversion: a huge coordinate neither overflows nor walks far.
    // Within that margin a truncation and one comparison give floor and ceil exactly, without
    // the library calls this build makes for them; only NaN, which no clamp moves, takes those.
    const auto low = [](double v, int limit) {
        const double c = std::clamp(v, -2.0, limit + 1.0);
        if (!(c >= -2.0)) return int(std::floor(c));
        const int whole = int(c);
        return whole - (c < whole ? 1 : 0);
    };
    const auto high = [](double v, int limit) {
        const double c = std::clamp(v, -1.0, limit + 2.0);
        if (!(c >= -1.0)) return int(std::ceil(c)) - 1;
        const int whole = int(c);
        return whole + (c > whole ? 1 : 0) - 1;
    };
    const int x0 = low(box.x0, MAP_X), x1 = high(box.x1, MAP_X);
    const int y0 = low(box.y0, MAP_Y), y1 = high(box.y1, MAP_Y);
    const int z0 = low(box.z0, MAP_Z), z1 = high(box.z1, MAP_Z);
    if (z0 > z1) return false;
    // The answer of cell_blocks over each column's run of cells, found with one search of the
    // column's solid cells instead of a look-up per cell.
    const bool below_the_bottom = z1 >= MAP_Z;
    int from = std::max(z0, 0), to = z1;
    if (to >= WATERBED_Z) {
        // The waterbed row answers as the row above it.
        to = WATERBED_Z - 1;
        from = std::min(from, to);
    }
    for (int cx = x0; cx <= x1; ++cx) {
        for (int cy = y0; cy <= y1; ++cy) {
            if (cx < 0 || cx >= MAP_X || cy < 0 || cy >= MAP_Y || below_the_bottom) return true;
            if (z1 >= 0 && map.get_z(cx, cy, from) <= to) return true;
        }
    }
    return false;
}

namespace {

// How far the eye can travel on each axis in `seconds` of steps: the clamped speed bounds it.
double travel_in(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0) return 0.0;
    return ph::MAX_SPEED * seconds * ph::UPDATE_UNITS_PER_SECOND;
}

// The same for one step of dt, which the mover clamps.
double step_travel(double dt) {
    return travel_in(std::min(dt, ph::MAX_STEP_SECONDS));
}

// Slack on every reach, far above any rounding of the summed substeps.
constexpr double REACH_MARGIN = 1.0;

}  // namespace

double Player::step_reach(double dt) {
    // A body within reach overlaps the region `bodies_in_reach` keeps; one more margin on top.
    return 2.0 * ph::PLAYER_RADIUS + step_travel(dt) + 2.0 * REACH_MARGIN;
}

bool Player::can_reach(Vec3 from, Vec3 eye, double seconds) const {
    const double travel = travel_in(seconds);
    const double d[3] = {eye.x - from.x, eye.y - from.y, eye.z - from.z};
    for (const double c : d) {
        if (!(std::fabs(c) <= travel)) return false;  // NaN is never within reach
    }
    const double offset = contact_offset();
    // A report rounded to the wire's floats may sink its box this far into a face it touches.
    constexpr double TOLERANCE = 0.01;
    const auto clear = [&](Vec3 a, Vec3 b) {
        const double e[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
        const double largest = std::max({std::fabs(e[0]), std::fabs(e[1]), std::fabs(e[2])});
        const int substeps = std::max(1, int(std::ceil(largest / ph::MAX_SUBSTEP)));
        for (int i = 1; i <= substeps; ++i) {
            const double f = double(i) / substeps;
            Box box = body_box({a.x + e[0] * f, a.y + e[1] * f, a.z + e[2] * f}, offset);
            box.x0 += TOLERANCE;
            box.y0 += TOLERANCE;
            box.z0 += TOLERANCE;
            box.x1 -= TOLERANCE;
            box.y1 -= TOLERANCE;
            box.z1 -= TOLERANCE;
            if (terrain_blocked(box)) return false;
        }
        return true;
    };
    if (clear(from, eye)) return true;
    // z grows downward: a rise climbs first, as the mover's step-up does, then goes across.
    if (!(eye.z < from.z)) return false;
    const Vec3 risen{from.x, from.y, eye.z};
    return clear(from, risen) && clear(risen, eye);
}

std::span<const BodyBox> Player::bodies_in_reach(std::span<const BodyBox> others, double reach_xy,
                                                 double reach_up, double reach_down) {
    // The caller's reach bounds how far the eye can go in the coming tests, so a body outside
    // the region they sweep can block none of them: skipping it changes no answer, and most
    // bodies of a crowded map are that far away.
    constexpr double MARGIN = REACH_MARGIN;
    const double r = ph::PLAYER_RADIUS;
    const Box me = body_box(position_, contact_offset());
    const double deepest =
        std::max(tuning_.standing_pos_above_ground, tuning_.crouching_pos_above_ground) +
        ph::GROUND_PROBE;
    const Box region{me.x0 - reach_xy - MARGIN,
                     me.y0 - reach_xy - MARGIN,
                     position_.z - ph::HEAD_ABOVE_EYE - reach_up - MARGIN,
                     me.x1 + reach_xy + MARGIN,
                     me.y1 + reach_xy + MARGIN,
                     position_.z + deepest + reach_down + MARGIN};
    near_.clear();
    for (const BodyBox& o : others) {
        if (!finite3(o.x, o.y, o.z) || !std::isfinite(o.height)) continue;
        const double top = o.z - ph::HEAD_ABOVE_EYE;
        const auto meets = [&](const Box& b) {
            return b.x0 < o.x + r && b.x1 > o.x - r && b.y0 < o.y + r && b.y1 > o.y - r &&
                   b.z0 < top + o.height && b.z1 > top;
        };
        // Bodies already overlapping this one at the start are passed through, so two bodies
        // spawned into each other separate instead of locking.
        if (meets(me) || !meets(region)) continue;
        near_.push_back(o);
    }
    return near_;
}

bool Player::box_blocked(const Box& box, std::span<const BodyBox> near) const {
    if (terrain_blocked(box)) return true;
    const double r = ph::PLAYER_RADIUS;
    for (const BodyBox& o : near) {
        const double top = o.z - ph::HEAD_ABOVE_EYE;
        if (box.x0 < o.x + r && box.x1 > o.x - r && box.y0 < o.y + r && box.y1 > o.y - r &&
            box.z0 < top + o.height && box.z1 > top) {
            return true;
        }
    }
    return false;
}

bool Player::move_axis(int axis, double delta, std::span<const BodyBox> near) {
    if (delta == 0.0) return false;
    const double offset = contact_offset();
    Vec3 moved = position_;
    axis_ref(moved, axis) += delta;
    if (!box_blocked(body_box(moved, offset), near)) {
        position_ = moved;
        return false;
    }
    // Blocked: close the gap up to the nearest blocking face (a cell layer or a body).
    const Box old_box = body_box(position_, offset);
    const Box new_box = body_box(moved, offset);
    auto lo_of = [axis](const Box& b) { return axis == 0 ? b.x0 : axis == 1 ? b.y0 : b.z0; };
    auto hi_of = [axis](const Box& b) { return axis == 0 ? b.x1 : axis == 1 ? b.y1 : b.z1; };
    const bool up = delta > 0;
    double face =
        up ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    if (terrain_blocked(new_box)) {
        face = up ? std::ceil(hi_of(new_box)) - 1.0 : std::floor(lo_of(new_box)) + 1.0;
    }
    const double r = ph::PLAYER_RADIUS;
    for (const BodyBox& o : near) {
        const double top = o.z - ph::HEAD_ABOVE_EYE;
        const Box ob{o.x - r, o.y - r, top, o.x + r, o.y + r, top + o.height};
        if (new_box.x0 < ob.x1 && new_box.x1 > ob.x0 && new_box.y0 < ob.y1 && new_box.y1 > ob.y0 &&
            new_box.z0 < ob.z1 && new_box.z1 > ob.z0) {
            face = up ? std::min(face, lo_of(ob)) : std::max(face, hi_of(ob));
        }
    }
    double shift = 0.0;
    if (up && face >= hi_of(old_box) && face < hi_of(new_box)) shift = face - hi_of(old_box);
    if (!up && face <= lo_of(old_box) && face > lo_of(new_box)) shift = face - lo_of(old_box);
    if (shift != 0.0) {
        Vec3 snapped = position_;
        axis_ref(snapped, axis) += shift;
        if (!box_blocked(body_box(snapped, offset), near)) position_ = snapped;
    }
    return true;
}

bool Player::on_ground(std::span<const BodyBox> near) const {
    Box probe = body_box(position_, contact_offset());
    probe.z0 = probe.z1;
    probe.z1 += ph::GROUND_PROBE;
    return box_blocked(probe, near);
}

bool Player::try_stand(std::span<const BodyBox> near) {
    const double diff = tuning_.standing_pos_above_ground - tuning_.crouching_pos_above_ground;
    const bool grounded = on_ground(near);
    // On ground the feet stay and the eye rises; in the air the eye stays and the feet drop,
    // falling back to rising when there is no room below.
    const Vec3 rise{position_.x, position_.y, position_.z - diff};
    const Vec3 candidates[2] = {grounded ? rise : position_, grounded ? position_ : rise};
    for (const Vec3& eye : candidates) {
        if (!box_blocked(body_box(eye, tuning_.standing_pos_above_ground), near)) {
            position_ = eye;
            crouched_ = false;
            return true;
        }
    }
    return false;
}

void Player::set_crouch(bool crouch, std::span<const BodyBox> collisions) {
    if (dead_) return;
    tuning_ = effective_movement_tuning();
    // The tests here stand the eye where it is or one offset difference above it, and only a
    // change of crouch runs any.
    const auto near = [&] {
        const double diff =
            std::fabs(tuning_.standing_pos_above_ground - tuning_.crouching_pos_above_ground);
        return bodies_in_reach(collisions, 0.0, diff, diff);
    };
    const bool want = crouch && !wade_;
    if (want && !crouched_) {
        if (on_ground(near())) {
            position_.z += tuning_.standing_pos_above_ground - tuning_.crouching_pos_above_ground;
        }
        crouched_ = true;
    } else if (!want && crouched_) {
        try_stand(near());
    }
}

int Player::landing_damage(double fall_blocks, double gravity) const {
    const double fall = fall_blocks * gravity;
    if (!(fall > 0.0)) return 0;
    const double lo = fall_min_distance_;
    const double hi = fall_max_distance_;
    double ratio;
    if (hi > lo) {
        ratio = std::clamp((fall - lo) / (hi - lo), 0.0, 1.0);
    } else {
        ratio = fall >= hi ? 1.0 : 0.0;
    }
    double damage = std::trunc(double(fall_max_damage_) * ratio);
    if (position_.z > ph::WATER_LANDING_Z) damage = std::trunc(damage * fall_on_water_multiplier_);
    return int(std::clamp(damage, 0.0, 1e6));
}

int Player::update(double dt, std::span<const BodyBox> collisions) {
    jump_this_frame_ = false;
    if (!std::isfinite(dt) || dt <= 0.0) return 0;
    dt = std::min(dt, ph::MAX_STEP_SECONDS);
    tuning_ = effective_movement_tuning();
    const double g = world_->get_gravity();
    // A grounded body may also climb a ledge on both horizontal axes in every substep, and a
    // wading one stand up at the end.
    const double travel = step_travel(dt);
    const double substeps_at_most = std::max(1.0, std::ceil(travel / ph::MAX_SUBSTEP)) + 1.0;
    const double stand =
        std::fabs(tuning_.standing_pos_above_ground - tuning_.crouching_pos_above_ground);
    const double climb = 2.0 * substeps_at_most * std::max(0.0, tuning_.step_up_height);
    const std::span<const BodyBox> near =
        bodies_in_reach(collisions, travel, travel + climb + stand, travel + stand);
    const bool grounded = on_ground(near);
    const bool in_water = position_.z + contact_offset() > ph::WATER_SURFACE_Z;

    const bool thrust = !dead_ && flags.jetpack_active && flags.jetpack != ph::NO_JETPACK_ID;
    hovering_ = thrust && flags.jetpack == ph::JETPACK_BUILDER_ID && flags.hover;
    const bool glide = thrust && flags.jetpack == ph::JETPACK_SECOND_ID;
    const bool lift = thrust && !hovering_ && !glide;
    const bool canopy = !dead_ && flags.parachute == ph::PARACHUTE_ID && flags.parachute_active;

    if (!dead_) {
        // Walk keys: forward along the horizontal facing, right along the side vector.
        double fx = orientation_.x, fy = orientation_.y;
        double fh = std::sqrt(fx * fx + fy * fy);
        if (fh < 1e-9) {
            fx = side_.y;
            fy = -side_.x;
            fh = std::sqrt(fx * fx + fy * fy);
        }
        if (fh > 1e-9) {
            fx /= fh;
            fy /= fh;
        }
        const double forward = (walk_up_ ? 1.0 : 0.0) - (walk_down_ ? 1.0 : 0.0);
        const double right = (walk_right_ ? 1.0 : 0.0) - (walk_left_ ? 1.0 : 0.0);
        double dx = fx * forward + side_.x * right;
        double dy = fy * forward + side_.y * right;
        const double dl = std::sqrt(dx * dx + dy * dy);
        if (dl > 1e-9) {
            dx /= dl;
            dy /= dl;
            const bool sprinting = flags.sprint && grounded && !crouched_ && !flags.sneak &&
                                   (can_sprint_uphill_ || velocity_.z >= 0.0);
            double accel =
                tuning_.walk_accel * (sprinting ? sprint_multiplier_ : accel_multiplier_);
            if (crouched_ || flags.sneak) accel *= crouch_sneak_multiplier_;
            if (flags.burdened) accel *= tuning_.burdened_factor;
            if (hovering_) {
                // full control while hovering
            } else if (!grounded) {
                accel *= flags.jetpack == ph::JETPACK_ENGINEER_ID && lift
                             ? flags.engineer_flight_accel
                             : tuning_.air_accel_factor;
            } else if (in_water) {
                accel *= tuning_.water_accel_factor;
            }
            velocity_.x += dx * dt * accel;
            velocity_.y += dy * dt * accel;
        }
        if (flags.jump && grounded && !hovering_) {
            velocity_.z = -tuning_.jump_velocity * jump_multiplier_;
            jump_this_frame_ = true;
        }
    }

    // Vertical: gravity with the air friction, the canopy's own step, thrust, or hover hold.
    if (hovering_) {
        velocity_.z /= 1.0 + dt * tuning_.hover_damping;
    } else if (canopy && !grounded) {
        const double scale = flags.parachute_gravity_scale;
        double vz = (velocity_.z + dt * g * scale) / (1.0 + dt);
        if (flags.parachute_free_fall_floor) {
            vz = std::max(vz, std::min((velocity_.z + dt * g) / (1.0 + dt), scale * g));
        }
        velocity_.z = vz;
    } else {
        double accel = g * (glide ? tuning_.jetpack_passive_gravity_scale : 1.0);
        if (lift) accel -= g * tuning_.jetpack_thrust;
        velocity_.z = (velocity_.z + dt * accel) / (1.0 + dt * tuning_.air_friction);
    }
    const double horizontal_friction = (hovering_ || !grounded) ? tuning_.air_friction
                                       : in_water               ? water_friction_
                                                                : tuning_.ground_friction;
    velocity_.x /= 1.0 + dt * horizontal_friction;
    velocity_.y /= 1.0 + dt * horizontal_friction;
    velocity_ = {clamp_speed(velocity_.x), clamp_speed(velocity_.y), clamp_speed(velocity_.z)};

    // Move axis by axis in short substeps; a grounded body climbs ledges up to step_up_height.
    const double start_feet = position_.z + contact_offset();
    const double scale = dt * ph::UPDATE_UNITS_PER_SECOND;
    Vec3 delta{velocity_.x * scale, velocity_.y * scale, velocity_.z * scale};
    const double largest = std::max({std::fabs(delta.x), std::fabs(delta.y), std::fabs(delta.z)});
    const int substeps = std::max(1, int(std::ceil(largest / ph::MAX_SUBSTEP)));
    bool blocked[3] = {false, false, false};
    for (int i = 0; i < substeps; ++i) {
        for (int axis = 0; axis < 2; ++axis) {
            if (blocked[axis]) continue;
            const double d = axis_ref(delta, axis) / substeps;
            const Vec3 before = position_;
            if (!move_axis(axis, d, near)) continue;
            if (grounded && !dead_ && tuning_.step_up_height > 0.0) {
                Vec3 up = before;
                up.z -= tuning_.step_up_height;
                Vec3 across = up;
                axis_ref(across, axis) += d;
                const double offset = contact_offset();
                if (!box_blocked(body_box(up, offset), near) &&
                    !box_blocked(body_box(across, offset), near)) {
                    position_ = across;
                    continue;
                }
            }
            blocked[axis] = true;
            axis_ref(velocity_, axis) = 0.0;
        }
        if (!blocked[2]) {
            const double d = delta.z / substeps;
            if (move_axis(2, d, near)) {
                blocked[2] = true;
                velocity_.z = 0.0;
            }
        }
    }

    const bool now_grounded = on_ground(near);
    if (now_grounded && velocity_.z > 0.0) velocity_.z = 0.0;
    airborne_ = !now_grounded;
    const double feet = position_.z + contact_offset();
    wade_ = feet > ph::WATER_SURFACE_Z;
    if (wade_ && crouched_) try_stand(near);

    int damage = 0;
    if (airborne_) {
        const double highest = std::min(start_feet, feet);
        fall_apex_ = fall_apex_ ? std::min(*fall_apex_, highest) : highest;
        if (canopy || hovering_) fall_apex_ = feet;
    } else if (fall_apex_) {
        damage = landing_damage(feet - *fall_apex_, g);
        fall_apex_.reset();
    }
    return damage;
}

}  // namespace kelvarn::vrnlib

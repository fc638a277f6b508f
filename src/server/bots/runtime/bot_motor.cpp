// The bot's body on the gameplay thread: the motor step turns the current intent into held
// keys and flags, points the view through the aim motor and tries the latched action. Local
// steering slides along walls without changing the worker's route; probes of the live terrain
// check every step; a wade lease and a landing brake keep water transitions stable.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/runtime/bot_director.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player_body.h"
#include "server/world/world_manager.h"

namespace kelvarn::bots {

namespace {

// The function-local static is built on the first call, so no logger is created while the
// program's globals are still being set up.
const Logger& log() {
    static const Logger logger = get_logger("server.bots");
    return logger;
}

// z grows downward here: the ground lies at a larger z than the body, and a test such as p.z >=
// WATERPLANE - 0.1 picks bodies at this height or lower.
constexpr double WATERPLANE = 238.0;
constexpr int WATERBED = 239;
constexpr double DEGREE = std::numbers::pi / 180.0;
// Degrees away from the wanted heading, smallest first. The fan in _live_movement_direction takes
// the first angle that passes, so the order decides how gentle the detour is.
constexpr std::array<double, 3> WALK_STEER_ANGLES{20.0, 40.0, 60.0};
constexpr std::array<double, 4> WATER_STEER_ANGLES{20.0, 40.0, 60.0, 80.0};
constexpr int FALL_KILL = 7;

double planar(const Vector3& v) {
    return std::hypot(v.x, v.y);
}

// Walk and crouch share the long water look-ahead, the wall sliding and the steering cache; the
// other affordances get none of these.
bool ordinary_walk(MovementAffordance a) {
    return a == MovementAffordance::WALK || a == MovementAffordance::CROUCH;
}

// Quantises a value for a cache key: 12.3 at scale 8 becomes 98, so positions that round to the
// same eighth of a cell share a key. The clamp keeps huge values inside the range that llround can
// return.
std::int64_t scaled(double value, double scale) {
    return static_cast<std::int64_t>(std::llround(std::clamp(value * scale, -1e15, 1e15)));
}

// A true result guarantees that travel_source and travel_waypoint are both set;
// _travel_movement_direction dereferences them on that promise. A pending action kind or a visible
// look target turns travel steering off, so the view and feet then follow the plain intent.
bool has_travel_target(const BotIntent& intent) {
    const MovementIntent& m = intent.movement;
    const bool edge =
        m.affordance == MovementAffordance::WALK || m.affordance == MovementAffordance::CROUCH ||
        m.affordance == MovementAffordance::DROP || m.affordance == MovementAffordance::JUMP;
    return m.travel_source && m.travel_waypoint && edge &&
           intent.action.kind == BotActionKind::NONE && !(intent.look && intent.look->visible);
}

// Short legs of up to 2.25 cells in the plane, such as a diagonal step of 1.41, get their own
// purpose, but a gaze waypoint overrules this because the view then looks past the leg.
std::string_view travel_gaze_purpose(const BotIntent& intent) {
    const MovementIntent& m = intent.movement;
    if (m.gaze_waypoint) return "travel";
    if (m.travel_source && m.travel_waypoint &&
        std::hypot(m.travel_waypoint->x - m.travel_source->x,
                   m.travel_waypoint->y - m.travel_source->y) <= 2.25)
        return "traverse";
    return "travel";
}

}  // namespace

// Turns a free direction into one of eight key directions and carries the rounding error into the
// next call, so the average course matches the wish. For 30 degrees (0.87, 0.5) the first call
// presses 45 degrees and leaves (0.16, -0.21); the next sees (1.02, 0.29), about 16 degrees, and
// presses straight ahead.
std::pair<int, int> BotDirector::_movement_keys(RuntimeBot& runtime, double forward, double side) {
    const double length = std::hypot(forward, side);
    // Stopping also forgets the carried error; otherwise the first step of the next move would be
    // bent by a course that no longer matters.
    if (length <= 0.1) {
        runtime.key_residual = {0.0, 0.0};
        return {0, 0};
    }
    const double wx = forward / length + runtime.key_residual.first;
    const double wy = side / length + runtime.key_residual.second;
    const double angle = std::atan2(wy, wx);
    const double octant = angle / (std::numbers::pi / 4.0);
    double nearest = std::round(octant);
    if (std::abs(octant - std::trunc(octant)) == 0.5) {
        // An exact tie goes to the even multiple of 45 degrees.
        const double low = std::floor(octant);
        // std::round would push ties away from zero, so 0.5 would become 1. Here 0.5 gives 0, 1.5
        // gives 2 and -0.5 gives 0. fmod yields -1 for a negative odd number, which is why the
        // test compares with zero and not with one.
        nearest = std::fmod(low, 2.0) == 0.0 ? low : low + 1.0;
    }
    const double pressed_angle = nearest * std::numbers::pi / 4.0;
    const double px = std::cos(pressed_angle);
    const double py = std::sin(pressed_angle);
    double rx = wx - px;
    double ry = wy - py;
    const double residual = std::hypot(rx, ry);
    // The carried error is held to length one, no longer than the unit wish it is added to, so it
    // cannot build up over many calls and outlast a change of course.
    if (residual > 1.0) {
        rx /= residual;
        ry /= residual;
    }
    runtime.key_residual = {rx, ry};
    // The pressed direction has components of 0, about 0.71 or 1 in size, so 0.3 separates them
    // cleanly and also swallows the tiny non-zero cosine of 90 degrees.
    const auto axis = [](double v) { return v > 0.3 ? 1 : (v < -0.3 ? -1 : 0); };
    return {axis(px), axis(py)};
}

// Re-aims the worker's direction from where the body is now, since the intent was computed for an
// earlier position. On a leg from (0, 0) to (4, 0), a body drifted to (2, 1) with a request
// straight along the leg is sent towards (0.89, -0.45), back to the waypoint.
Vector3 BotDirector::_travel_movement_direction(const RuntimeBot& runtime,
                                                const BotIntent& intent) const {
    const Vector3& requested = intent.movement.direction;
    if (!has_travel_target(intent) || planar(requested) <= 1e-6) return requested;
    const Vector3& source = *intent.movement.travel_source;
    const Vector3& waypoint = *intent.movement.travel_waypoint;
    const double lx = waypoint.x - source.x;
    const double ly = waypoint.y - source.y;
    const double leg = std::hypot(lx, ly);
    if (leg <= 1e-6) return requested;
    const Player& p = *runtime.player;
    const double dx = waypoint.x - p.x;
    const double dy = waypoint.y - p.y;
    const double remaining = std::hypot(dx, dy);
    if (remaining <= 1e-6) return {0.0, 0.0, 0.0};
    // Distance still to go along the leg, negative once the body has passed its end; the next line
    // is the sideways distance from the line of the leg.
    const double along = (dx * lx + dy * ly) / leg;
    const double across = std::abs(dx * ly - dy * lx) / leg;
    // Arrival stops the feet so the body does not circle the waypoint. For a leg to (4, 0), a body
    // at (4.2, 0.4) is 0.45 away, too far for the radius, but along is -0.2 and across 0.4, so it
    // counts as arrived. A body more than one cell below the waypoint keeps moving.
    if (p.z <= waypoint.z + 1.0 && (remaining <= 0.35 || (along <= 0.0 && across <= 0.55)))
        return {0.0, 0.0, 0.0};
    // The angle between the request and the leg is kept and applied to the new line to the
    // waypoint, so a deliberate sidestep in the request survives the correction. The length of the
    // request is kept too.
    const double turn = std::atan2(requested.y, requested.x) - std::atan2(ly, lx);
    const double ux = dx / remaining;
    const double uy = dy / remaining;
    const double length = planar(requested);
    return {(ux * std::cos(turn) - uy * std::sin(turn)) * length,
            (ux * std::sin(turn) + uy * std::cos(turn)) * length, requested.z};
}

// Judges a single point of terrain for a body that would arrive there at the player's present
// height. It knows nothing of the body's width or of the path to the point; _waypoint_is_live adds
// those by probing several points.
bool BotDirector::_probe_surface_is_live(const Player& player, double x, double y,
                                         MovementAffordance affordance, int walk_drop) const {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return false;
    const double z = player.z;
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    // Flight needs no ground, only three free samples around the body and a height above the
    // water, so this case returns before any search for a surface.
    if (affordance == MovementAffordance::JETPACK) {
        return jetpack_properties(player.jetpack_id).has_value() && !player.wade && z < 237.0 &&
               !world->clipbox(x, y, z - 1.0) && !world->clipbox(x, y, z) &&
               !world->clipbox(x, y, z + 1.0);
    }
    const bool water = world->is_water_column(cx, cy);
    // In water the body needs free room at the surface, not a floor. If that room is blocked, only
    // a jump goes on, because it may still climb onto a bank that the search below finds.
    if ((player.wade || affordance == MovementAffordance::SWIM) && (water || z >= 235.75)) {
        if (!world->clipbox(x, y, 238.0) && !world->clipbox(x, y, 237.0)) return true;
        if (affordance != MovementAffordance::JUMP) return false;
    }
    // A jump skips this test because the body rises: a block at its present height may be the very
    // ledge it is going to land on.
    if (affordance != MovementAffordance::JUMP &&
        (world->clipbox(x, y, z) || world->clipbox(x, y, z + 1.0)))
        return false;
    // A dry body must not treat the bed under water as ground, even where the floor search would
    // accept it; only a swim may enter the column.
    if (!player.wade && water && affordance != MovementAffordance::SWIM) return false;
    // The cell expected under the feet. At z 100 it is 102, and a walk with a drop of 1 searches
    // cells 101 to 103, a jump 100 to 105 and a drop 101 to 106.
    const int expected = static_cast<int>(std::lround(z + 2.25));
    int climb = 1;
    int drop = walk_drop;
    if (affordance == MovementAffordance::JUMP) {
        climb = 2;
        drop = 3;
    } else if (affordance == MovementAffordance::DROP) {
        climb = 1;
        drop = 4;
    }
    // A surface is a solid cell with two open cells above it, room for a standing body. Starting
    // at 2 or later keeps s - 2 from going negative, and the end stops at the waterbed.
    for (int s = std::max(2, expected - climb); s <= std::min(WATERBED, expected + drop); ++s) {
        if (world->get_solid(cx, cy, s) && !world->get_solid(cx, cy, s - 1) &&
            !world->get_solid(cx, cy, s - 2))
            return true;
    }
    return false;
}

// Whether the first column ahead that is not level with the feet is a ledge two cells above them
// with room for a crouched body: the jump of most classes lifts the feet 1.1 to 1.6 cells, and
// the crouch in the air 0.9 more.
bool BotDirector::_rises_two_cells(const Player& player, const Vector3& direction) const {
    world::WorldManager* world = server.world_manager.get();
    const double length = planar(direction);
    if (world == nullptr || length <= 1e-6) return false;
    const int feet = static_cast<int>(std::lround(player.z + player._current_contact_offset()));
    const int bx = static_cast<int>(std::floor(player.x));
    const int by = static_cast<int>(std::floor(player.y));
    for (int step = 0; step <= 4; ++step) {
        // Samples from 0.5 to 1.5 cells ahead in quarter steps, so a thin corner of a column on a
        // slanted heading is less easily stepped over.
        const double at = 0.5 + 0.25 * step;
        const int cx = static_cast<int>(std::floor(player.x + direction.x / length * at));
        const int cy = static_cast<int>(std::floor(player.y + direction.y / length * at));
        // Samples that still fall into the body's own column say nothing about the ground ahead.
        if (cx == bx && cy == by) continue;
        if (world->get_solid(cx, cy, feet) && !world->get_solid(cx, cy, feet - 1)) continue;
        // The first column that is not level decides, whatever lies behind it. With the feet at
        // 102 the ledge needs 101 and 100 solid and 99 and 98 open; a single step, a hole or a
        // taller wall gives false.
        return world->get_solid(cx, cy, feet - 1) && world->get_solid(cx, cy, feet - 2) &&
               !world->get_solid(cx, cy, feet - 3) && !world->get_solid(cx, cy, feet - 4);
    }
    return false;
}

// The crouch of a jump armed at a two-cell rise: held once the body is off the ground and until
// it lands, whatever the intents of the flight say, for one flight at most; a jump that never
// left the ground disarms.
bool BotDirector::_hold_ledge_crouch(RuntimeBot& runtime) {
    const Player& p = *runtime.player;
    const std::int64_t armed = runtime.ledge_crouch_armed_loop;
    if (p.alive && p.spawned && !p.wade && armed >= 0 &&
        server.loop_count <= armed + LEDGE_CROUCH_TICKS) {
        // The flag records that the jump did leave the ground, so the next grounded call is known
        // to be a landing and falls through to the reset.
        if (!p.grounded) {
            runtime.ledge_crouch_airborne = true;
            return true;
        }
        // Still on the ground within the jump pulse: stay armed, but do not crouch yet, since the
        // body may simply not have lifted off.
        if (!runtime.ledge_crouch_airborne && server.loop_count <= armed + JUMP_PULSE_TICKS)
            return false;
    }
    // Reached on landing, death, wading, timeout or a jump that never rose. Calls with nothing
    // armed end here too, so both fields always leave this point in their rest state.
    runtime.ledge_crouch_armed_loop = -1;
    runtime.ledge_crouch_airborne = false;
    return false;
}

// Tells whether a body of real width can take the next step in this direction. It probes the
// centre and a point 0.45 to each side, then, for affordances that allow it, relaxes the test step
// by step. _live_movement_direction calls it for the wanted heading and for each detour it tries.
bool BotDirector::_waypoint_is_live(RuntimeBot& runtime, const Vector3& direction,
                                    MovementAffordance affordance) {
    world::WorldManager* world = server.world_manager.get();
    if (world == nullptr) return false;
    const double length = planar(direction);
    // Standing still needs no terrain, so a zero direction passes without a probe.
    if (length <= 1e-6) return true;
    const Player& p = *runtime.player;
    const double dx = direction.x / length;
    const double dy = direction.y / length;
    const bool walking = ordinary_walk(affordance);
    const double speed = std::hypot(p.vx, p.vy);
    // A dry walker looks further ahead the faster it moves, as it cannot stop at once: at speed
    // 0.2 the distance is 0.65 + 2.0 = 2.65, and it is capped at 5. Others look only one step
    // ahead.
    const double distance = walking && !p.wade ? std::min(5.0, 0.65 + speed * 10.0) : 0.65;
    const int drop = walking ? runtime.walk_drop_allowance : 1;
    // Holds what the result depends on, with position in eighths of a cell. The topology version
    // is part of it so that a built or destroyed block invalidates the stored answer; a new input
    // to the probes must be added here as well.
    const std::array<std::int64_t, 12> key{scaled(p.x, 8),
                                           scaled(p.y, 8),
                                           scaled(p.z, 8),
                                           scaled(dx, 100),
                                           scaled(dy, 100),
                                           static_cast<std::int64_t>(world->topology_version()),
                                           p.wade,
                                           p.grounded,
                                           scaled(distance, 100),
                                           static_cast<std::int64_t>(affordance),
                                           drop,
                                           0};
    if (runtime.waypoint_probe_key == key) return runtime.waypoint_probe_result;
    const auto probes = [&](double at) {
        const double cx = p.x + dx * at;
        const double cy = p.y + dy * at;
        return std::array<std::pair<double, double>, 3>{std::pair{cx, cy},
                                                        std::pair{cx - dy * 0.45, cy + dx * 0.45},
                                                        std::pair{cx + dy * 0.45, cy - dx * 0.45}};
    };
    const auto free_at = [&](double x, double y) {
        return !world->clipbox(x, y, p.z) && !world->clipbox(x, y, p.z + 1.0);
    };
    const auto near = probes(0.65);
    bool live = std::all_of(near.begin(), near.end(), [&](const auto& point) {
        return _probe_surface_is_live(p, point.first, point.second, affordance, drop);
    });
    // A nearly stopped walker whose own centre has no footing, for example one caught on the edge
    // of a block, could fail at a side point forever. It may leave if the centre ahead holds it
    // and the sides are merely free of walls.
    if (!live && walking && p.grounded && speed < 0.1 &&
        _probe_surface_is_live(p, near[0].first, near[0].second, affordance, 1) &&
        !_probe_surface_is_live(p, p.x, p.y, affordance, 1)) {
        live = free_at(near[1].first, near[1].second) && free_at(near[2].first, near[2].second);
    }
    // The look-ahead searches for water only; walls and ledges further out are left to later
    // steps. At distance 2.65 it samples 1.0, 1.5, 2.0, 2.5 and finally 2.65.
    if (live && walking && !p.wade && distance > 0.65) {
        // Samples every half block from 1.0 on; the first that reaches the probe distance is
        // clamped to it and is the last, so the far end is always looked at.
        for (double at = 1.0; live; at += 0.5) {
            for (const auto& point : probes(std::min(at, distance))) {
                if (world->is_water_column(static_cast<int>(std::floor(point.first)),
                                           static_cast<int>(std::floor(point.second)))) {
                    live = false;
                    break;
                }
            }
            if (at >= distance) break;
        }
    }
    // Going over an edge needs a landing under the centre alone. The sides need only be clear,
    // because their columns may end at another depth than the allowed one.
    if (!live && (affordance == MovementAffordance::DROP || drop > 1)) {
        live = _probe_surface_is_live(p, near[0].first, near[0].second, affordance, drop) &&
               free_at(near[1].first, near[1].second) && free_at(near[2].first, near[2].second);
    }
    // A jump across a gap: nothing to land on one step ahead, but the air there is free at all
    // three points, and the full width finds a surface 2.05 cells out.
    if (!live && affordance == MovementAffordance::JUMP &&
        std::all_of(near.begin(), near.end(),
                    [&](const auto& point) { return free_at(point.first, point.second); })) {
        const auto far = probes(2.05);
        live = std::all_of(far.begin(), far.end(), [&](const auto& point) {
            return _probe_surface_is_live(p, point.first, point.second, affordance, drop);
        });
    }
    runtime.waypoint_probe_key = key;
    runtime.waypoint_probe_result = live;
    return live;
}

// Returns the wanted direction if the terrain allows it, otherwise the first detour that passes,
// otherwise zero, which stops the feet. Detours keep the requested length and z, so only the
// heading changes. For walking, walk_drop_allowance must be set first, as both the probes and the
// cache key read it.
Vector3 BotDirector::_live_movement_direction(RuntimeBot& runtime, const Vector3& direction,
                                              MovementAffordance affordance, double now) {
    const Player& p = *runtime.player;
    const bool walking = ordinary_walk(affordance);
    // Affordances outside this set are never bent: a drop, or a jump from dry ground, is taken as
    // asked or not at all. A dry body asking to swim also gets only the straight heading.
    const bool steerable = walking || (p.wade && (affordance == MovementAffordance::SWIM ||
                                                  affordance == MovementAffordance::JUMP));
    const std::int64_t topology =
        server.world_manager ? static_cast<std::int64_t>(server.world_manager->topology_version())
                             : -1;
    const std::array<std::int64_t, 7> key{scaled(direction.x, 100),
                                          scaled(direction.y, 100),
                                          scaled(direction.z, 100),
                                          static_cast<std::int64_t>(affordance),
                                          topology,
                                          p.wade,
                                          runtime.walk_drop_allowance};
    // The position is kept out of the key and compared by distance instead, so a walking body can
    // reuse a result over a short stretch rather than losing it at every movement.
    if (walking && runtime.steering_cache_key == key && runtime.steering_cache_position) {
        const double travel = std::hypot(p.x - runtime.steering_cache_position->x,
                                         p.y - runtime.steering_cache_position->y);
        if (now < runtime.steering_cache_until && travel <= STEERING_PROBE_MAX_TRAVEL)
            return runtime.steering_cache_direction;
        // Once the tick's probe budget is spent, an expired result is still used, provided the
        // body has not strayed too far from where it was computed. The counter belongs to the
        // director, so all bots draw on the same budget.
        if (travel <= STEERING_PROBE_DEFER_TRAVEL &&
            _steering_evaluations_this_tick >= MOVEMENT_PROBE_TICK_BUDGET)
            return runtime.steering_cache_direction;
    }
    ++_steering_evaluations_this_tick;
    Vector3 result{0.0, 0.0, 0.0};
    const double length = planar(direction);
    if (_waypoint_is_live(runtime, direction, affordance)) {
        result = direction;
    } else if (steerable && length > 1e-6) {
        const double dx = direction.x / length;
        const double dy = direction.y / length;
        const auto scaled_to = [&](double x, double y) {
            const double l = std::hypot(x, y);
            return l <= 1e-9 ? Vector3{} : Vector3{x / l * length, y / l * length, direction.z};
        };
        bool found = false;
        const auto attempt = [&](const Vector3& candidate) {
            // The first candidate that passes wins and later ones cost no probes. The original
            // heading is skipped because it has just failed.
            if (found || candidate == direction || planar(candidate) <= 1e-9) return;
            if (_waypoint_is_live(runtime, candidate, affordance)) {
                result = candidate;
                found = true;
            }
        };
        if (walking) {
            const double cx = std::floor(p.x) + 0.5 - p.x;
            const double cy = std::floor(p.y) + 0.5 - p.y;
            // First try: move on along the main axis while drifting to the middle of the body's
            // own column, which frees a shoulder caught on a corner. At y 10.2 heading mostly
            // towards +x, the offset is 0.3 and the candidate points along (0.65, 0.3).
            if (std::abs(dx) >= std::abs(dy))
                attempt(scaled_to(dx >= 0 ? 0.65 : -0.65, cy));
            else
                attempt(scaled_to(cx, dy >= 0 ? 0.65 : -0.65));
            Vector3 along_x{dx >= 0 ? length : -length, 0.0, direction.z};
            Vector3 along_y{0.0, dy >= 0 ? length : -length, direction.z};
            std::array<Vector3, 2> axes{along_x, along_y};
            // Sliding along a wall means keeping one axis of the heading; the stronger one comes
            // first, as it loses less progress.
            if (std::abs(dy) > std::abs(dx)) std::swap(axes[0], axes[1]);
            for (const Vector3& axis : axes) {
                // With dx exactly 0 the x axis still gets a positive length above, though the
                // heading has no part in it. The dot product is then 0 and the axis is dropped.
                if ((axis.x * dx + axis.y * dy) <= 1e-6) continue;
                attempt(axis);
            }
        }
        // The parity of id plus generation picks the side tried first at each angle, so bots
        // meeting the same obstacle do not all turn the same way.
        const double side = (runtime.player->id + runtime.generation) % 2 != 0 ? -1.0 : 1.0;
        const auto fan = [&](const auto& angles) {
            for (double degrees : angles) {
                for (double sign : {side, -side}) {
                    const double a = sign * degrees * DEGREE;
                    attempt(scaled_to(dx * std::cos(a) - dy * std::sin(a),
                                      dx * std::sin(a) + dy * std::cos(a)));
                }
            }
        };
        if (walking)
            fan(WALK_STEER_ANGLES);
        else
            fan(WATER_STEER_ANGLES);
    }
    // A zero result is stored as well: a blocked walker waits out the interval instead of running
    // the whole fan every tick. Water steering is not stored, so it probes afresh on each call.
    if (walking) {
        runtime.steering_cache_key = key;
        runtime.steering_cache_direction = result;
        runtime.steering_cache_position = Vector3{p.x, p.y, p.z};
        runtime.steering_cache_until = now + STEERING_PROBE_INTERVAL;
    }
    return result;
}

// Only an intent made no later than the landing counts as finished. A newer swim or jump intent
// was planned from the shore and must be allowed to run.
bool BotDirector::_water_movement_completed(const RuntimeBot& runtime) const {
    if (!runtime.intent) return false;
    const MovementAffordance a = runtime.intent->movement.affordance;
    return runtime.intent->created_at <= runtime.water_landed_at &&
           (a == MovementAffordance::SWIM || a == MovementAffordance::JUMP);
}

// Takes the speed out of a body that has just come ashore by pressing the keys against its
// velocity, so it does not slide back into the water. Below 0.015, in the air or without a live
// intent the keys are simply released. The jump state is cleared first so that no leftover pulse
// lifts it again.
void BotDirector::_brake_completed_water_movement(RuntimeBot& runtime, double now) {
    if (!_water_movement_completed(runtime)) return;
    runtime.jump_until_loop = -1;
    runtime.jump_rearm_loop = -1;
    const Player& p = *runtime.player;
    const double speed = std::hypot(p.vx, p.vy);
    MovementKeys keys{};
    if (runtime.intent->expires_at > now && p.alive && p.spawned && p.grounded && !p.wade &&
        speed > 0.015) {
        const double bx = -p.vx / speed;
        const double by = -p.vy / speed;
        double fx = p.o_x, fy = p.o_y;
        const double flat = std::hypot(fx, fy);
        if (flat < 1e-6) {
            fx = std::cos(runtime.aim.yaw);
            fy = std::sin(runtime.aim.yaw);
        } else {
            fx /= flat;
            fy /= flat;
        }
        // The braking direction in the body's frame. Facing (1, 0) and moving with (0.3, 0) gives
        // forward -1 and side 0, so only the back key is pressed; the 0.25 threshold leaves out a
        // key that would barely contribute.
        const double forward = bx * fx + by * fy;
        const double side = bx * -fy + by * fx;
        keys[0] = forward > 0.25;
        keys[1] = forward < -0.25;
        keys[2] = side < -0.25;
        keys[3] = side > 0.25;
    }
    _set_movement_state(runtime, keys);
}

void BotDirector::_recover_buried_bot(RuntimeBot& runtime, double now) {
    Player& p = *runtime.player;
    world::WorldManager* world = server.world_manager.get();
    const bool buried = p.alive && p.spawned && world != nullptr && p.z >= WATERPLANE - 0.1 &&
                        world->get_solid(static_cast<int>(std::floor(p.x)),
                                         static_cast<int>(std::floor(p.y)), WATERBED);
    if (!buried) {
        runtime.buried_since.reset();
        runtime.buried_anchor.reset();
        return;
    }
    // The clock starts at the first sighting and restarts once the body is 2 cells from its
    // anchor, so one that still makes headway is left alone. Only about six seconds near the same
    // spot lead to the death below.
    if (!runtime.buried_since || !runtime.buried_anchor ||
        std::hypot(p.x - runtime.buried_anchor->first, p.y - runtime.buried_anchor->second) >=
            2.0) {
        runtime.buried_since = now;
        runtime.buried_anchor = std::make_pair(p.x, p.y);
        return;
    }
    if (now - *runtime.buried_since < 6.0) return;
    log().warning(
        "Bot %s remained below solid waterbed at %s; normal death recovery", p.id,
        "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z) + ")");
    runtime.buried_since.reset();
    runtime.buried_anchor.reset();
    p.death_penalty_exempt = true;
    p.die(nullptr, FALL_KILL);
}

// Watches for the change from wading to standing on land. Each wading call extends a lease of half
// a second; a landing is recognised only while it lasts, which bridges short moments when the body
// bobs out of the water.
void BotDirector::observe_player_physics(Player& player, double now) {
    if (!player.is_bot) return;
    RuntimeBot* runtime = _record(player.id);
    // An id may have passed to another player object, so the record must hold this very player
    // before its state is touched.
    if (runtime == nullptr || runtime->player.get() != &player) return;
    _enforce_weapon_capability(*runtime);
    if (player.wade) {
        runtime->wade_observed_until = std::max(runtime->wade_observed_until, now + 0.5);
        return;
    }
    if (runtime->wade_observed_until > now && player.grounded && server.world_manager &&
        server.world_manager->spawn_position_is_safe({player.x, player.y, player.z})) {
        // Ending the lease makes the landing count once; without that, each grounded call within
        // the half second would move water_landed_at forward and finish newer intents too.
        runtime->wade_observed_until = 0.0;
        runtime->water_landed_at = now;
        if (runtime->intent && (runtime->intent->movement.affordance == MovementAffordance::SWIM ||
                                runtime->intent->movement.affordance == MovementAffordance::JUMP)) {
            runtime->jump_until_loop = -1;
            runtime->jump_rearm_loop = -1;
            // Marking the frame as already jumped stops the same intent from starting another
            // pulse on the shore.
            runtime->last_jump_frame = runtime->intent->frame_id;
            _set_movement_state(*runtime, MovementKeys{});
        }
    }
    _brake_completed_water_movement(*runtime, now);
}

// Collects the cells that living teammates are about to walk through, at three distances along
// their intent and in two layers. From (10.5, 20.5) towards +x the samples fall in columns 11, 12
// and 12; the set absorbs the repeat.
std::set<std::array<int, 3>> BotDirector::friendly_path_cells(int team, int exclude_owner) const {
    std::set<std::array<int, 3>> cells;
    for (const auto& [id, runtime] : _runtime) {
        const Player& p = *runtime->player;
        if (p.id == exclude_owner || p.team != team || !p.alive || !p.spawned || !runtime->intent)
            continue;
        const Vector3& d = runtime->intent->movement.direction;
        const double length = planar(d);
        // Converting a non-finite coordinate to int is undefined, so such a body is skipped before
        // the floors below.
        if (length <= 1e-6 || !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        const int layer = static_cast<int>(std::floor(p.z));
        for (double r : {0.75, 1.5, 2.25}) {
            const int x = static_cast<int>(std::floor(p.x + d.x / length * r));
            const int y = static_cast<int>(std::floor(p.y + d.y / length * r));
            cells.insert({x, y, layer});
            cells.insert({x, y, layer + 1});
        }
    }
    return cells;
}

// One motor step. Stale state is dropped first, then the view is aimed before the action is tried,
// so the shot or placement uses this step's facing. The feet come last, because their keys are
// relative to that facing.
void BotDirector::_apply_motor(RuntimeBot& runtime, double now, double dt) {
    Player& player = *runtime.player;
    _drop_stale_motor_state(runtime, now);
    const bool alive = player.alive && player.spawned;
    const BotIntent* intent = runtime.intent.get();
    if (!alive || intent == nullptr || intent->expires_at <= now) {
        _idle_motor(runtime, alive, now, dt);
        return;
    }
    // The intent stays alive for this step even if the gate or a latch replaces it.
    const Shared<BotIntent> held = runtime.intent;
    const MovementIntent& movement = held->movement;
    if (held->tool_id >= 0 && held->tool_id != player.tool)
        gateway.select_tool(player, held->tool_id);
    _run_due_action(runtime, *held, now);
    const Vector3 heading = _travel_movement_direction(runtime, *held);
    _aim_for_intent(runtime, *held, heading, now, dt);
    // Primary and hover are passed on here as they stand, so the flags are in place before the
    // action is tried; _press_movement_keys writes them again with this step's values.
    _set_action_state(runtime, runtime.action_primary, held->secondary_fire, held->zoom,
                      runtime.action_hover);
    _try_pending_action(runtime, now);

    // Must precede the steering call, whose probes and cache key read the allowance.
    runtime.walk_drop_allowance = std::clamp(movement.walk_drop, 1, 4);
    MovementAffordance affordance = movement.affordance;
    // The affordance is a local copy: _steer_out_of_water may replace it and the steered direction
    // for this step, while the intent itself stays as the worker sent it.
    Vector3 steered = _live_movement_direction(runtime, heading, affordance, now);
    const bool completed = _water_movement_completed(runtime);
    _steer_out_of_water(runtime, *held, steered, affordance, now);
    _press_movement_keys(runtime, *held, steered, affordance, completed, now);
}

// An intent of an earlier life and an action past its deadline or life are dropped before the
// motor acts.
void BotDirector::_drop_stale_motor_state(RuntimeBot& runtime, double now) {
    Player& player = *runtime.player;
    _enforce_weapon_capability(runtime);
    // A negative life_id ties the intent to no particular life, so it passes this check. The reset
    // comes before the physics call, which would otherwise credit a landing to an intent of the
    // previous life.
    if (runtime.intent && runtime.intent->life_id >= 0 &&
        runtime.intent->life_id != player.replication_generation) {
        _clear_pending_action(runtime);
        runtime.intent.reset();
    }
    observe_player_physics(player, now);
    _recover_buried_bot(runtime, now);
    if (runtime.pending_action &&
        (!player.alive || !player.spawned || now > runtime.pending_action_deadline ||
         (runtime.pending_action_life_id >= 0 &&
          runtime.pending_action_life_id != player.replication_generation)))
        _clear_pending_action(runtime);
}

void BotDirector::_aim_motor_at(RuntimeBot& runtime, const Vector3& target, double noise,
                                std::string_view purpose, double dt) {
    Player& player = *runtime.player;
    const Vector3 eye{player.eye_x, player.eye_y, player.eye_z};
    if (auto facing =
            update_aim(runtime.aim, runtime.profile, runtime.rng, eye, target, dt, noise, purpose))
        player.set_orientation_vector(facing->x, facing->y, facing->z);
}

// No live intent: the feet stop, and only a pending action still aims and commits.
void BotDirector::_idle_motor(RuntimeBot& runtime, bool alive, double now, double dt) {
    const auto aim_at = [&](const Vector3& target, double noise, std::string_view purpose) {
        _aim_motor_at(runtime, target, noise, purpose, dt);
    };
    runtime.jump_until_loop = -1;
    runtime.jump_rearm_loop = -1;
    if (const auto goal = _pending_look_goal(runtime)) {
        aim_at(*goal, 1.0,
               runtime.pending_action && runtime.pending_action->position ? "precise" : "combat");
        _try_pending_action(runtime, now);
    } else {
        hold_aim(runtime.aim);
    }
    MovementKeys keys{};
    // The ledge crouch is held even without an intent; an intent that expires in mid-flight would
    // otherwise stand the body up before it clears the ledge.
    keys[5] = _hold_ledge_crouch(runtime);
    _set_movement_state(runtime, keys);
    // A primary press already begun runs to its last tick although no intent is left to ask for
    // it.
    const bool primary = alive && server.loop_count <= runtime.action_primary_until_loop;
    _set_action_state(runtime, primary,
                      runtime.pending_action ? runtime.pending_action_secondary : false,
                      runtime.pending_action ? runtime.pending_action_zoom : false, false);
}

// The look: a pending action's cell first, then the intent's travel gaze or its target, then a
// pending action's look.
void BotDirector::_aim_for_intent(RuntimeBot& runtime, const BotIntent& intent,
                                  const Vector3& heading, double now, double dt) {
    const Player& player = *runtime.player;
    const Vector3 eye{player.eye_x, player.eye_y, player.eye_z};
    const auto aim_at = [&](const Vector3& target, double noise, std::string_view purpose) {
        _aim_motor_at(runtime, target, noise, purpose, dt);
    };
    const BotIntent* held = &intent;
    const BotAction& action = held->action;
    const MovementIntent& movement = held->movement;
    if (runtime.pending_action && runtime.pending_action->position) {
        aim_at(*runtime.pending_action->position, 1.0, "precise");
    } else if (held->look) {
        if (has_travel_target(*held)) {
            double hx = heading.x, hy = heading.y;
            // Heading is zero once the waypoint is reached. Falling back to the current yaw keeps
            // the view steady and keeps l below from being zero.
            if (std::hypot(hx, hy) < 1e-6) {
                hx = std::cos(runtime.aim.yaw);
                hy = std::sin(runtime.aim.yaw);
            }
            // A gaze waypoint within 2 cells is ignored, since the bearing to a point that close
            // swings wildly as the body passes it.
            if (movement.gaze_waypoint && std::hypot(movement.gaze_waypoint->x - eye.x,
                                                     movement.gaze_waypoint->y - eye.y) > 2.0) {
                hx = movement.gaze_waypoint->x - eye.x;
                hy = movement.gaze_waypoint->y - eye.y;
            }
            const double l = std::hypot(hx, hy);
            // The target lies six cells out at eye height, so the view stays level while
            // travelling.
            aim_at({eye.x + hx / l * 6.0, eye.y + hy / l * 6.0, eye.z}, 1.0,
                   travel_gaze_purpose(*held));
        } else {
            const auto [point, settle] = _live_aim_point(runtime, *held->look, now);
            // Aim noise shrinks as settle grows, and faster for skilled bots: at settle 1 it falls
            // to 0.33 with skill 1 and to 0.59 with skill 0.
            const double noise = 1.0 / (1.0 + 2.0 * settle * (0.35 + 0.65 * runtime.profile.skill));
            std::string_view purpose = "focus";
            if (held->look->visible)
                purpose = "combat";
            else if (movement.affordance == MovementAffordance::BREACH || action.position)
                purpose = "precise";
            aim_at(point, noise, purpose);
        }
    } else if (runtime.pending_action_look) {
        aim_at(*runtime.pending_action_look, 1.0, "combat");
    } else {
        hold_aim(runtime.aim);
    }
}

// A bot standing still in water or over a water column swims, or failing that jumps, towards
// where it was going.
void BotDirector::_steer_out_of_water(RuntimeBot& runtime, const BotIntent& intent,
                                      Vector3& steered, MovementAffordance& affordance,
                                      double now) {
    const Player& player = *runtime.player;
    const BotIntent* held = &intent;
    const MovementIntent& movement = held->movement;
    world::WorldManager* world = server.world_manager.get();
    const bool over_water = world != nullptr && player.z >= WATERPLANE - 4.25 &&
                            world->is_water_column(static_cast<int>(std::floor(player.x)),
                                                   static_cast<int>(std::floor(player.y)));
    // Acts only when the normal steering has come to a stop. Swims, jumps and build steps are left
    // to their own logic, as are intents whose role starts with water_.
    if ((player.wade || over_water) && planar(steered) <= 0.1 &&
        affordance != MovementAffordance::SWIM && affordance != MovementAffordance::BUILD_STEP &&
        affordance != MovementAffordance::JUMP && !held->debug_role.starts_with("water_")) {
        // The heading is sought in order from the intent's direction, its goal and finally the way
        // the body faces, so a bot without any plan still tries to get out.
        Vector3 fallback = movement.direction;
        if (planar(fallback) <= 1e-6 && held->debug_goal)
            fallback = {held->debug_goal->x - player.x, held->debug_goal->y - player.y, 0.0};
        if (planar(fallback) <= 1e-6) fallback = {player.o_x, player.o_y, 0.0};
        const double l = planar(fallback);
        if (l > 1e-6) {
            fallback = {fallback.x / l, fallback.y / l, 0.0};
            const Vector3 swim =
                _live_movement_direction(runtime, fallback, MovementAffordance::SWIM, now);
            if (planar(swim) > 0.1) {
                steered = swim;
                affordance = MovementAffordance::SWIM;
            } else {
                const Vector3 jump =
                    _live_movement_direction(runtime, fallback, MovementAffordance::JUMP, now);
                if (planar(jump) > 0.1) {
                    steered = jump;
                    affordance = MovementAffordance::JUMP;
                }
            }
        }
    }
}

// The movement keys for the steered direction in the body's frame, the jump pulse and the
// action keys of this step.
void BotDirector::_press_movement_keys(RuntimeBot& runtime, const BotIntent& intent,
                                       const Vector3& steered, MovementAffordance affordance,
                                       bool completed, double now) {
    Player& player = *runtime.player;
    const BotIntent* held = &intent;
    const MovementIntent& movement = held->movement;
    double fx = player.o_x, fy = player.o_y;
    const double flat = std::hypot(fx, fy);
    if (flat < 1e-6) {
        fx = std::cos(runtime.aim.yaw);
        fy = std::sin(runtime.aim.yaw);
    } else {
        fx /= flat;
        fy /= flat;
    }
    // Projection on the facing and on its perpendicular (-fy, fx); the brake uses the same frame,
    // so the signs of the side keys must agree in both.
    const double forward = steered.x * fx + steered.y * fy;
    const double side = steered.x * -fy + steered.y * fx;

    const bool thrust = affordance == MovementAffordance::JETPACK && movement.jetpack_thrust &&
                        player.jetpack_id > 0 && player.jetpack_fuel > 0.0;
    const bool builder_pack = player.jetpack_id == PlayerBody::JETPACK_UGCBUILDER;
    const bool wants_jump = !completed && (movement.jump || affordance == MovementAffordance::JUMP);
    // Rising through water needs the jump key held down, not pulsed. The jump affordance is
    // excluded because it leaves the water by a pulse.
    const bool wading_ascent = player.wade && !completed &&
                               (movement.jump || affordance == MovementAffordance::SWIM ||
                                affordance == MovementAffordance::BREACH) &&
                               affordance != MovementAffordance::JUMP;
    if (wading_ascent) {
        runtime.jump_until_loop = -1;
        runtime.jump_rearm_loop = -1;
    } else if (wants_jump && held->frame_id != runtime.last_jump_frame &&
               server.loop_count >= runtime.jump_rearm_loop) {
        // One pulse per intent frame, with a pause before the next. If a pulse lasted 3 ticks and
        // began at loop 500, the key would be held through 503 and a new frame could jump from
        // 505.
        runtime.last_jump_frame = held->frame_id;
        runtime.jump_until_loop = server.loop_count + JUMP_PULSE_TICKS;
        runtime.jump_rearm_loop = runtime.jump_until_loop + 2;
    }
    const bool jump = !completed && ((thrust && !builder_pack) || wading_ascent ||
                                     server.loop_count <= runtime.jump_until_loop);
    // The armed loop is the tick on which the pulse began, so later ticks of the same pulse store
    // the same value and do not lengthen the crouch. This runs before _hold_ledge_crouch below,
    // which relies on it.
    if (jump && !thrust && !wading_ascent && player.grounded && !runtime.ledge_crouch_airborne &&
        _rises_two_cells(player, planar(steered) > 0.1 ? steered : movement.direction))
        runtime.ledge_crouch_armed_loop = runtime.jump_until_loop - JUMP_PULSE_TICKS;
    // The key slots are forward, back, the two sides, jump, crouch, sneak and sprint, in that
    // order.
    MovementKeys keys{};
    if (!completed) {
        const auto [forward_key, side_key] = _movement_keys(runtime, forward, side);
        keys[0] = forward_key > 0;
        keys[1] = forward_key < 0;
        keys[2] = side_key < 0;
        keys[3] = side_key > 0;
        keys[4] = jump;
        // The ledge check stands first because it also updates the flight state; behind one of the
        // other conditions it would be short-circuited on some ticks and miss a take-off or
        // landing.
        keys[5] = _hold_ledge_crouch(runtime) || movement.crouch ||
                  affordance == MovementAffordance::CROUCH;
        keys[6] = movement.sneak;
        keys[7] = movement.sprint && planar(steered) > 0.1;
        _set_movement_state(runtime, keys);
    } else {
        _set_movement_state(runtime, keys);
        // After a finished water move the intent's own keys are ignored; the release above is
        // followed by the brake, which may press keys against the remaining speed.
        _brake_completed_water_movement(runtime, now);
    }
    const bool primary = server.loop_count <= runtime.action_primary_until_loop;
    // For the builder pack, thrust is delivered through the hover flag; for other packs it was
    // already turned into the jump key above.
    _set_action_state(runtime, primary, held->secondary_fire, held->zoom, thrust && builder_pack);
}

}  // namespace kelvarn::bots

/*
 * Moves a player's body on the server: held input, equipment and class numbers become settings on
 * a native mover, which is stepped against the world and nearby bodies. While a mover exists it
 * holds the real position and velocity; the setters write to both sides, and _sync_cached_vectors
 * copies the mover's state into the cached fields. One call of update handles equipment, input
 * flags, the native step, the sync, fall damage and the client position pin, in that order,
 * because each stage reads what the one before it left. Knockback can wait in queues keyed by
 * input label or receive sequence until that input is reached. The spawn and death hooks clear
 * this state and bring the mover into line with it.
 */
#include "server/players/player_body.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/combat/action_clock.h"
#include "server/combat/lag_compensation.h"
#include "server/data/blast.h"
#include "server/data/class_tables.h"
#include "server/data/flight_profile.h"
#include "server/data/retail_read.h"
#include "server/data/weapons.h"
#include "server/handlers/client_checks.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/errors.h"
#include "shared/retail_constants.h"
#include "shared/rounding.h"
#include "shared/text.h"
#include "vrnlib/vxl.h"

namespace kelvarn {
namespace {

Logger body_log() {
    return get_logger("server.player");
}

// Set once when the server object is built; read on the gameplay thread.
std::mutex authority_mutex;
// Shared by every body in the process. It holds "server" or "client" in lower case, since
// set_movement_authority rejects other words.
std::string movement_authority = "server";

Vec3 round_vec(const vrnlib::Vec3& v, int places) {
    return {round_places(v.x, places), round_places(v.y, places), round_places(v.z, places)};
}

// Keeps the first four boxes, rounded to four places, so a capture on a crowded server stays
// small; the full count is stored beside it.
std::vector<vrnlib::BodyBox> collision_preview(const std::vector<vrnlib::BodyBox>& collisions) {
    std::vector<vrnlib::BodyBox> out;
    for (std::size_t i = 0; i < collisions.size() && i < 4; ++i) {
        const auto& c = collisions[i];
        out.push_back({round_places(c.x, 4), round_places(c.y, 4), round_places(c.z, 4),
                       round_places(c.height, 4)});
    }
    return out;
}

// Accepts a rule stored as a double or as an integer, so an integer 2 comes back as 2.0. A value
// of another type, or a lookup that throws, gives the fallback.
double rule_number(const GameRules& rules, std::string_view key, double fallback) {
    try {
        const RuleValue value = rules.get(key);
        if (const auto* d = std::get_if<double>(&value)) return *d;
        if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    } catch (const std::exception&) {
    }
    return fallback;
}

// The fallback covers a lookup that throws. A rule that is present and switched off still gives
// false, even with a fallback of true.
bool rule_enabled(const GameRules& rules, std::string_view key, bool fallback) {
    try {
        return rules.enabled(key);
    } catch (const std::exception&) {
        return fallback;
    }
}

// A movement override of the native model, or none; a failing read counts as none.
std::optional<double> movement_override(const char* name) {
    try {
        const auto value = vrnlib::get_debug_movement_override(name);
        // A NaN or infinite override is dropped here because callers use the value as a body
        // height, where it would spoil the contact offset and the collision boxes.
        if (value && std::isfinite(*value)) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Gives the starting and the maximum block count. A table row counts when its first two cells are
// both numbers; otherwise both results are the largest block count, so a half-filled row is not
// used in part.
std::pair<int, int> class_blocks(int class_id) {
    const auto* row = data_read::entry(retail::CLASS_BLOCKS(), class_id);
    if (row != nullptr) {
        const auto* start = row->at(0);
        const auto* max = row->at(1);
        if (start && max && start->is_number() && max->is_number()) {
            return {static_cast<int>(start->as_double()), static_cast<int>(max->as_double())};
        }
    }
    const int largest = weapons::MAX_BLOCKS();
    return {largest, largest};
}

}  // namespace

// --- movement authority ---------------------------------------------------------------------

void set_movement_authority(std::string_view value) {
    // Case is ignored, so "Client" is stored as "client". The word is checked before the lock is
    // taken, so a bad one throws and leaves the old setting in force.
    const std::string lowered = text::to_lower(value);
    if (lowered != "server" && lowered != "client") {
        throw ValueError("movement_authority must be 'server' or 'client', got '" +
                         std::string(value) + "'");
    }
    std::lock_guard lock(authority_mutex);
    movement_authority = lowered;
}

// Returns a copy made under the lock, so the caller holds no reference into a string that another
// thread may replace.
std::string get_movement_authority() {
    std::lock_guard lock(authority_mutex);
    return movement_authority;
}

// The ranges are half-open: x = 0 is inside and x = MAP_X is not. Negative z is allowed down to
// -MAP_Z, one map height past zero. A NaN fails the comparisons and so counts as outside.
bool reported_position_in_map(double x, double y, double z) {
    using vrnlib::MAP_X;
    using vrnlib::MAP_Y;
    using vrnlib::MAP_Z;
    return x >= 0.0 && x < MAP_X && y >= 0.0 && y < MAP_Y && z >= -MAP_Z && z < MAP_Z;
}

// Joins the movement, damage and block tables of one class into a flat copy. The body works from
// that copy, so a changed class has no effect until a spawn or refresh_movement_profile builds a
// new one.
MovementProfile get_movement_profile(int class_id) {
    const auto& movement = classes::get_movement(class_id);
    const auto& damage = classes::get_damage(class_id);
    const auto [start, max] = class_blocks(class_id);
    MovementProfile p;
    p.starting_blocks = start;
    p.max_blocks = max;
    p.accel_multiplier = movement.accel_multiplier;
    p.sprint_multiplier = movement.sprint_multiplier;
    p.jump_multiplier = movement.jump_multiplier;
    p.crouch_sneak_multiplier = movement.crouch_sneak_multiplier;
    p.can_sprint_uphill = movement.can_sprint_uphill;
    p.water_friction = movement.water_friction;
    p.damage_multiplier = damage.damage_multiplier;
    p.headshot_damage_multiplier = damage.headshot_multiplier;
    p.fall_on_water_damage_multiplier = movement.fall_on_water_damage_multiplier;
    p.falling_damage_min_distance = movement.falling_damage_min_distance;
    p.falling_damage_max_distance = movement.falling_damage_max_distance;
    p.falling_damage_max_damage = movement.falling_damage_max_damage;
    return p;
}

// --- composition ----------------------------------------------------------------------------

PlayerBody::PlayerBody() = default;
PlayerBody::~PlayerBody() = default;

// The cast holds as long as this object is the base part of a Player. Do not call it from the
// constructor or destructor, where the Player part is not alive.
Player& PlayerBody::self() {
    return static_cast<Player&>(*this);
}
const Player& PlayerBody::self() const {
    return static_cast<const Player&>(*this);
}

// Null when the player has no connection. Callers then act as if there were no server: no
// collision list, no world and no fall damage.
KelvarnServer* PlayerBody::body_server() const {
    const Connection* connection = self().connection;
    return connection == nullptr ? nullptr : &connection->server();
}

bool PlayerBody::debug_capture_on() const {
    const KelvarnServer* server = body_server();
    return server != nullptr && server->config.movement_debug_capture;
}

// Has three answers: empty without a connection, false for a bot, and otherwise what the
// connection carries. Callers must keep empty and false apart.
std::optional<bool> PlayerBody::flight_capability() const {
    const Player& p = self();
    if (p.connection == nullptr) return std::nullopt;
    return !p.is_bot && p.connection->flight_profile_capable;
}

// The result is a reference, which for a connected human refers to what the connection carries.
// Use it within the call rather than storing it.
const flight::FlightProfile& PlayerBody::flight_profile() const {
    // A bot never predicts with a negotiated profile, whatever its connection carries.
    const Player& p = self();
    if (p.connection == nullptr || p.is_bot) return flight::RETAIL_FLIGHT();
    return p.connection->flight_profile;
}

double PlayerBody::_round_trip_ms() const {
    return lag_compensation::shooter_rtt_ms(self());
}

// --- cached vectors, teleports, facing ------------------------------------------------------

double PlayerBody::_current_contact_offset() const {
    // Wading cancels the crouch, so a player who holds crouch in water gets the standing offset.
    // _collect_player_collision_positions applies the same rule to other bodies, and the two must
    // stay in step.
    if (self().input.crouch && !wade) {
        return movement_override("crouching_pos_above_ground")
            .value_or(PLAYER_CROUCHING_POS_ABOVE_GROUND);
    }
    return movement_override("standing_pos_above_ground")
        .value_or(PLAYER_STANDING_POS_ABOVE_GROUND);
}

// Once a mover exists its own crouch state decides, not the held key, and a hovering mover counts
// as standing. The key is used when there is no mover to ask.
bool PlayerBody::hitbox_crouched() const {
    if (_world_object == nullptr) return self().input.crouch;
    return _world_object->crouch() && !_world_object->hover();
}

// Places the body at once, as for a teleport. The wade mark is set after the sync on purpose: the
// sync clears the mark when it finds the mover on the ground, and the wade flag from the old place
// would then be believed. Dropping the anchor makes the next client report be measured from the
// new place.
void PlayerBody::set_position(double x_, double y_, double z_) {
    x = x_;
    y = y_;
    z = z_;
    eye_x = x_;
    eye_y = y_;
    eye_z = z_;
    if (_world_object != nullptr) {
        _world_object->set_position(x_, y_, z_);
        _sync_cached_vectors();
    }
    wade = false;
    _wade_stale_after_teleport = true;
    _parachute_used_this_fall = false;
    _client_authority_anchor.reset();
}

// With a mover present, the sync overwrites the cached values with what the mover reports, so
// components below VELOCITY_ZERO_THRESHOLD end up as 0 in the cache.
void PlayerBody::set_velocity(double vx_, double vy_, double vz_) {
    vx = vx_;
    vy = vy_;
    vz = vz_;
    if (_world_object != nullptr) {
        _world_object->set_velocity(vx_, vy_, vz_);
        _sync_cached_vectors();
    }
}

// Stores the unit facing and hands the mover a version that _orientation_for_world may have
// tilted. The cached facing is set before the sync, because the sync derives the head vector from
// it. Yaw and pitch are left alone.
void PlayerBody::set_orientation_vector(double x_, double y_, double z_) {
    // A non-finite facing is outside input: counted and ignored.
    if (!std::isfinite(x_) || !std::isfinite(y_) || !std::isfinite(z_)) {
        anticheat::report(body_server(), &self(), "orientation_nonfinite");
        return;
    }
    const double length = std::sqrt(x_ * x_ + y_ * y_ + z_ * z_);
    // Squaring huge finite numbers can overflow to infinity, and a vector near zero has no
    // direction. Either one leaves the previous facing in place.
    if (!std::isfinite(length) || length <= 1e-06) return;
    const Vec3 facing{x_ / length, y_ / length, z_ / length};
    // Decides about the log alone. An input of (0, 0, 2) has length 2, which is 1.0 off unit
    // length, yet it is still accepted as (0, 0, 1).
    if (std::abs(length - 1.0) > 0.25 && body_log().is_enabled_for(LogLevel::DEBUG)) {
        body_log().debug(
            "Normalizing suspicious orientation for %s: raw=(%.4f, %.4f, %.4f) "
            "sanitized=(%.4f, %.4f, %.4f) magnitude=%.4f",
            self().name, x_, y_, z_, facing[0], facing[1], facing[2], length);
    }
    o_x = facing[0];
    o_y = facing[1];
    o_z = facing[2];
    if (_world_object != nullptr) {
        const Vec3 w = _orientation_for_world(facing);
        _world_object->set_orientation({w[0], w[1], w[2]});
        _sync_cached_vectors();
    }
}

// Records the two angles and nothing else; the facing vector and the mover change through
// set_orientation_vector.
void PlayerBody::set_orientation(double yaw_, double pitch_) {
    yaw = yaw_;
    pitch = pitch_;
}

// Gives the mover a usable heading when the player looks almost straight up or down. The heading
// is the cached side vector turned a quarter, scaled to the small length e, with z filling up to
// unit length. Side (0, 1, 0) and facing (0, 0, 1) give (e, 0, sqrt(1 - e * e)). The caller's own
// facing stays unchanged.
Vec3 PlayerBody::_orientation_for_world(const Vec3& facing) const {
    // Nearly every facing leans well away from straight up or down: its square settles it
    // without the slower hypot, which decides only the facings near the threshold.
    const double square = facing[0] * facing[0] + facing[1] * facing[1];
    // This is the square of twice the threshold. The margin means a rounding error in the plain
    // square cannot disagree with what hypot would decide.
    constexpr double CLEARLY_HORIZONTAL =
        4.0 * WORLD_ORIENTATION_HORIZONTAL_EPSILON * WORLD_ORIENTATION_HORIZONTAL_EPSILON;
    if (square > CLEARLY_HORIZONTAL) return facing;
    const double horizontal = std::hypot(facing[0], facing[1]);
    if (horizontal > WORLD_ORIENTATION_HORIZONTAL_EPSILON) return facing;
    double fx = side_y;
    double fy = -side_x;
    const double length = std::hypot(fx, fy);
    // A side vector with no horizontal part holds no heading to rebuild, so the facing goes
    // through as it is.
    if (length <= 1e-06) return facing;
    fx /= length;
    fy /= length;
    // Here the horizontal and the vertical part are both tiny, so there is no up or down to keep
    // and the level heading is used.
    if (std::abs(facing[2]) <= 1e-06) return {fx, fy, 0.0};
    const double e = WORLD_ORIENTATION_HORIZONTAL_EPSILON;
    return {fx * e, fy * e, std::copysign(std::sqrt(1.0 - e * e), facing[2])};
}

// --- mover bridge ---------------------------------------------------------------------------

std::vector<vrnlib::BodyBox> PlayerBody::_build_player_collision_positions() const {
    // Without a centre no body is left out for its distance, so this gives the full list. update
    // avoids the cost by filling a reused buffer and passing a reach.
    std::vector<vrnlib::BodyBox> out;
    _collect_player_collision_positions(out);
    return out;
}

// Replaces the contents of out with the bodies this one can bump into; without a server it stays
// empty. Clearing rather than rebuilding lets a reused buffer keep its memory. The distance filter
// applies when a centre is given and ignores height.
void PlayerBody::_collect_player_collision_positions(std::vector<vrnlib::BodyBox>& out,
                                                     const vrnlib::Vec3* centre,
                                                     double reach) const {
    out.clear();
    const KelvarnServer* server = body_server();
    if (server == nullptr) return;
    const Player& me = self();
    const bool same_team = server->config.same_team_collision;
    // Looked up once for the whole list rather than once per body.
    const double standing =
        movement_override("standing_pos_above_ground").value_or(PLAYER_STANDING_POS_ABOVE_GROUND) +
        PLAYER_RADIUS;
    const double crouching = movement_override("crouching_pos_above_ground")
                                 .value_or(PLAYER_CROUCHING_POS_ABOVE_GROUND) +
                             PLAYER_RADIUS;
    for (const PlayerPtr& other : server->players) {
        if (!other || other.get() == &me) continue;
        // Tests a square, not a circle: with a reach of 2, a body 1.5 away on both x and y stays,
        // and one exactly 2 away on either axis is skipped. The negated form also skips a body
        // whose distance is NaN.
        if (centre != nullptr &&
            !(std::abs(other->x - centre->x) < reach && std::abs(other->y - centre->y) < reach))
            continue;
        if (!other->alive || !other->spawned) continue;
        // With same_team_collision off, team mates drop out of the list and so pass through one
        // another; opponents remain.
        if (!same_team && other->team == me.team) continue;
        const bool crouched = other->input.crouch && !other->wade;
        out.push_back({other->x, other->y, other->z, crouched ? crouching : standing});
    }
}

// Returns the current mover, building a new one on reset, when there is none, or when the server's
// world is a different object. The new mover starts from the cached position, velocity and facing,
// so a change of world carries the body over. Without a world the mover is dropped and null comes
// back. A later call may destroy the mover, so do not keep the pointer.
vrnlib::Player* PlayerBody::_ensure_world_object(bool reset) {
    const KelvarnServer* server = body_server();
    std::shared_ptr<const vrnlib::World> world;
    if (server != nullptr && server->world_manager != nullptr) {
        world = server->world_manager->world_ptr();
    }
    if (world == nullptr) {
        _world_object.reset();
        _world_parent.reset();
        return nullptr;
    }
    if (reset || _world_object == nullptr || _world_parent != world) {
        auto mover = std::make_unique<vrnlib::Player>(world);
        mover->set_position(x, y, z);
        mover->set_velocity(vx, vy, vz);
        const Vec3 w = _orientation_for_world(orientation());
        mover->set_orientation({w[0], w[1], w[2]});
        mover->set_dead(!self().alive);
        _world_object = std::move(mover);
        _world_parent = std::move(world);
        _apply_class_profile_to_world(*_world_object);
        _apply_input_state_to_world(_world_object.get(), nullptr);
    }
    return _world_object.get();
}

// One scale, made from the class and the speed rules, covers acceleration, sprint and crouch or
// sneak speed; the jump multiplier is not scaled. With RULE_CHARACTER_SPEED 1.5 and
// RULE_CLASS_SPEED 2, speed_scale receives 3.0 in zombie mode and 1.5 in other modes. Rules are
// read during this call, so an existing mover keeps the old numbers until it runs again.
void PlayerBody::_apply_class_profile_to_world(vrnlib::Player& mover) {
    const MovementProfile& profile = movement_profile;
    double rule_multiplier = 1.0;
    double water_multiplier = profile.fall_on_water_damage_multiplier;
    if (const KelvarnServer* server = body_server()) {
        const GameRules& rules = server->config.game_rules;
        // The rule zeroes the number sent to the mover, while the stored profile keeps its own, so
        // switching the rule on again needs no new profile.
        if (!rule_enabled(rules, "RULE_ENABLE_FALL_ON_WATER_DAMAGE", true)) water_multiplier = 0.0;
        rule_multiplier *= rule_number(rules, "RULE_CHARACTER_SPEED", 1.0);
        const std::string mode = text::to_lower(server->config.default_mode);
        if (mode == "zom" || mode == "zombie") {
            rule_multiplier *= rule_number(rules, "RULE_CLASS_SPEED", 1.0);
        }
    }
    const double scale = classes::speed_scale(self().class_id, rule_multiplier);
    mover.set_class_accel_multiplier(profile.accel_multiplier * scale);
    mover.set_class_sprint_multiplier(profile.sprint_multiplier * scale);
    mover.set_class_jump_multiplier(profile.jump_multiplier);
    mover.set_class_crouch_sneak_multiplier(profile.crouch_sneak_multiplier * scale);
    mover.set_class_can_sprint_uphill(profile.can_sprint_uphill);
    mover.set_class_water_friction(profile.water_friction);
    mover.set_class_fall_on_water_damage_multiplier(water_multiplier);
    mover.set_class_falling_damage_min_distance(profile.falling_damage_min_distance);
    mover.set_class_falling_damage_max_distance(profile.falling_damage_max_distance);
    mover.set_class_falling_damage_max_damage(profile.falling_damage_max_damage);
}

// A null mover means the body's own, and null collisions means the full list is built here. During
// a step this must run after _update_jetpack and _update_parachute, since it copies the physics
// flags they settle. The crouch change is given the collision list because it depends on the
// bodies around.
void PlayerBody::_apply_input_state_to_world(vrnlib::Player* mover,
                                             const std::vector<vrnlib::BodyBox>* collisions) {
    vrnlib::Player* m = mover != nullptr ? mover : _world_object.get();
    if (m == nullptr) return;
    const Player& p = self();
    const InputState& in = p.input;
    m->set_walk(in.up, in.down, in.left, in.right);
    m->flags.jump = in.jump;
    m->flags.sneak = in.sneak;
    m->flags.sprint = in.sprint;
    // The hover key has no effect unless JETPACK_UGCBUILDER is worn.
    m->flags.hover = in.hover && jetpack_id == JETPACK_UGCBUILDER;
    m->flags.burdened = p.pickup_burdensome;
    // An id outside the pack range, such as the 0 set at spawn for a loadout without a pack,
    // reaches the mover as NO_JETPACK.
    const bool pack = jetpack_id >= JETPACK_NORMAL && jetpack_id <= JETPACK_UGCBUILDER;
    m->flags.jetpack = pack ? jetpack_id : NO_JETPACK;
    m->flags.jetpack_active = _jetpack_physics_active;
    m->flags.jetpack_passive = jetpack_id == JETPACK2 && _jetpack_physics_active;
    m->flags.parachute = parachute_id;
    m->flags.parachute_active = _parachute_physics_active;
    flight::apply_mover_tuning(m->flags, flight_profile());
    if (collisions != nullptr) {
        m->set_crouch(in.crouch, *collisions);
    } else {
        const auto built = _build_player_collision_positions();
        m->set_crouch(in.crouch, built);
    }
}

// Run this after changing the mover's position or velocity, or the cached fields describe the old
// state. The facing is not read back, because the mover may hold the tilted version from
// _orientation_for_world.
void PlayerBody::_sync_cached_vectors() {
    const vrnlib::Player* m = _world_object.get();
    if (m == nullptr) return;
    const auto p = m->position();
    x = p.x;
    y = p.y;
    z = p.z;
    const auto v = m->velocity();
    // The mover keeps its tiny speed for now, but _add_velocity starts from the cached value, so
    // the next push writes the zero back.
    const auto zeroed = [](double c) { return std::abs(c) < VELOCITY_ZERO_THRESHOLD ? 0.0 : c; };
    vx = zeroed(v.x);
    vy = zeroed(v.y);
    vz = zeroed(v.z);
    const auto s = m->s();
    side_x = s.x;
    side_y = s.y;
    side_z = s.z;
    // The head vector is facing cross side: facing (1, 0, 0) and side (0, 1, 0) give (0, 0, 1).
    // When the two are parallel the product has no length, and the fixed vector (0, 0, 1) prevents
    // a division by zero.
    const double hx = o_y * side_z - o_z * side_y;
    const double hy = o_z * side_x - o_x * side_z;
    const double hz = o_x * side_y - o_y * side_x;
    const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
    if (hl > 1e-06) {
        head_x = hx / hl;
        head_y = hy / hl;
        head_z = hz / hl;
    } else {
        head_x = 0.0;
        head_y = 0.0;
        head_z = 1.0;
    }
    eye_x = x;
    eye_y = y;
    eye_z = z;
    airborne = m->airborne();
    // After a teleport the mover's wade flag is ignored while the body is in the air. The first
    // sync that finds it on the ground removes the mark and trusts the flag again.
    if (_wade_stale_after_teleport) {
        if (airborne) {
            wade = false;
        } else {
            _wade_stale_after_teleport = false;
            wade = m->wade();
        }
    } else {
        wade = m->wade();
    }
    grounded = !airborne;
}

// In "client" mode, puts the mover where the client reported itself. With no mover, no recent
// report, or "server" mode, the anchor is dropped, so following starts over from the server's own
// position. The age of a report is judged by the wall clock, while the travel allowance adds up
// step times.
void PlayerBody::_apply_client_authority_pin(double dt) {
    if (_world_object == nullptr || !last_reported_position || !(last_position_update > 0.0) ||
        wall_clock_seconds() - last_position_update > CLIENT_AUTHORITY_FRESHNESS_SECONDS ||
        get_movement_authority() != "client") {
        _client_authority_anchor.reset();
        return;
    }
    const Vec3& r = *last_reported_position;
    // A report moves the body only where it could be: in the map, within the travel of the time
    // since the last report taken, clear of solid cells and with none between. It is measured
    // from that report, not from the server's step, so a body the server's mover cannot follow
    // (a step it does not climb) is not left behind for good. The time is not capped: a client
    // refused for a while (it walked through a cell only the server holds) is followed again
    // once a clear way leads to it, however far it went meanwhile.
    if (!_client_authority_anchor) _client_authority_elapsed = 0.0;
    // With an anchor the time adds up across refused steps: three refusals at 0.02 s leave the
    // fourth step 0.08 s of travel. Before a first report is taken there is no anchor, so each
    // step starts again from the current position with just its own dt.
    _client_authority_elapsed += dt;
    const auto at = _client_authority_anchor.value_or(Vec3{x, y, z});
    // The walk along the way costs with its length, up to the map's width: a report farther
    // than one step of the mover goes is looked at a few times a second, not at every step.
    const double far = std::max({std::abs(r[0] - at[0]), std::abs(r[1] - at[1]),
                                 std::abs(r[2] - at[2])}) > FAR_REPORT_DISTANCE;
    if (far) {
        // This return is not a refusal. The time of the skipped step has already been added, so
        // waiting for the next look does not shrink the distance allowed.
        if (movement_time < _client_authority_far_check_at) return;
        _client_authority_far_check_at = movement_time + CLIENT_AUTHORITY_FAR_CHECK_SECONDS;
    }
    // The map test comes first, so can_reach is not asked about a place outside the map or one
    // with NaN in it.
    const bool reachable = reported_position_in_map(r[0], r[1], r[2]) &&
                           _world_object->can_reach({at[0], at[1], at[2]}, {r[0], r[1], r[2]},
                                                    _client_authority_elapsed);
    if (!reachable) {
        // Once a report: the pin meets the same one at every step until the next arrives.
        if (_client_authority_refused_update != last_position_update) {
            _client_authority_refused_update = last_position_update;
            if (KelvarnServer* server = body_server(); server != nullptr)
                report_client_check(*server, &self(), "position_unreachable");
        }
        return;
    }
    // Anchor and elapsed time must change together. If the time were kept, the next report would
    // be granted travel that this one has already used.
    _client_authority_anchor = r;
    _client_authority_elapsed = 0.0;
    _world_object->set_position(r[0], r[1], r[2]);
    _sync_cached_vectors();
    _record_position_drift();
}

// The vector is reported minus server position, so adding it to the body moves it toward the
// client. A gap of 3 on x and 4 on y gives a drift of 5. Without a report both values are zero.
void PlayerBody::_record_position_drift() {
    if (!last_reported_position) {
        last_position_drift_vector = {0.0, 0.0, 0.0};
        last_position_drift = 0.0;
        return;
    }
    const Vec3& r = *last_reported_position;
    last_position_drift_vector = {r[0] - x, r[1] - y, r[2] - z};
    const auto& d = last_position_drift_vector;
    last_position_drift = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Works in three bands. Drift up to POSITION_DRIFT_DEADZONE is left alone, drift above
// POSITION_HARD_SNAP_THRESHOLD jumps straight to the report, and the range between closes a
// limited share of the gap. A missing or old report changes nothing.
void PlayerBody::_apply_soft_drift_correction() {
    if (_world_object == nullptr || !last_reported_position) return;
    if (!(last_position_update > 0.0)) return;
    if (wall_clock_seconds() - last_position_update > POSITION_SAMPLE_FRESHNESS_SECONDS) return;
    _record_position_drift();
    if (last_position_drift <= POSITION_DRIFT_DEADZONE) return;
    if (last_position_drift > POSITION_HARD_SNAP_THRESHOLD) {
        const Vec3& r = *last_reported_position;
        _world_object->set_position(r[0], r[1], r[2]);
    } else {
        const auto& d = last_position_drift_vector;
        // x and y are limited separately. If the rate were 0.1 and the limit 0.2, a gap of 1 would
        // move the body 0.1 and a gap of 5 would move it 0.2.
        const double cx =
            std::clamp(d[0] * POSITION_SOFT_CORRECTION_RATE, -MAX_HORIZONTAL_SOFT_CORRECTION,
                       MAX_HORIZONTAL_SOFT_CORRECTION);
        const double cy =
            std::clamp(d[1] * POSITION_SOFT_CORRECTION_RATE, -MAX_HORIZONTAL_SOFT_CORRECTION,
                       MAX_HORIZONTAL_SOFT_CORRECTION);
        double cz = 0.0;
        // Height is corrected on the ground and for small gaps. In the air the arc of a jump or
        // fall stays with the mover.
        if (grounded && std::abs(d[2]) <= MAX_VERTICAL_SOFT_CORRECTION_DISTANCE) {
            cz = std::clamp(d[2] * POSITION_SOFT_CORRECTION_RATE, -MAX_VERTICAL_SOFT_CORRECTION,
                            MAX_VERTICAL_SOFT_CORRECTION);
        }
        if (cx == 0.0 && cy == 0.0 && cz == 0.0) return;
        _world_object->set_position(x + cx, y + cy, z + cz);
    }
    _sync_cached_vectors();
    // Measured again so that the stored drift is what remains after the correction, not what
    // caused it.
    _record_position_drift();
}

// Call this after the class changes. A body without a mover just stores the profile, which
// _ensure_world_object applies when it builds one.
void PlayerBody::refresh_movement_profile() {
    movement_profile = get_movement_profile(self().class_id);
    if (_world_object != nullptr) _apply_class_profile_to_world(*_world_object);
}

// --- life hooks -----------------------------------------------------------------------------

void PlayerBody::_reset_body_for_spawn(double x_, double y_, double z_) {
    // The loadout, the class id and the alive flag must be set before this runs, because
    // equipment, profile and the mover's dead flag come from them. The mover is rebuilt last,
    // since it copies the position, velocity and equipment state reset above it.
    const Player& p = self();
    jetpack_id = 0;
    // The first pack in the loadout wins and later ones are ignored; with none the id stays 0.
    for (const int item : p.loadout) {
        if (item >= JETPACK_NORMAL && item <= JETPACK_UGCBUILDER) {
            jetpack_id = item;
            break;
        }
    }
    jetpack_fuel = 100.0;
    _reset_jetpack_state();
    parachute_id = std::find(p.loadout.begin(), p.loadout.end(), PARACHUTE_ID) != p.loadout.end()
                       ? PARACHUTE_ID
                       : 0;
    _reset_parachute_state();

    disguised = false;
    _disguise_anchor.reset();
    _disguise_pending_input.reset();
    _pending_velocity_impulses.clear();
    _pending_explosion_impulses.clear();

    // The spawn point stands in for a client report, so the new life starts with no drift from a
    // position reported in the last one.
    last_reported_position = Vec3{x_, y_, z_};
    _client_authority_anchor.reset();
    // This time is compared with movement_time, which restarts at zero below. A value kept from a
    // long earlier life would hold back far reports until the new life had lasted as long.
    _client_authority_far_check_at = 0.0;
    last_position_drift_vector = {0.0, 0.0, 0.0};
    last_position_drift = 0.0;
    movement_time = 0.0;
    grounded = true;
    airborne = false;
    wade = false;
    _wade_stale_after_teleport = false;
    last_trigger_jump = false;
    last_retail_jump_loop.reset();
    last_fall_result = 0;
    _fall_air_time = 0.0;
    _rocket_jump_blast_at.reset();
    last_landed = false;
    last_step_delta = 0.0;
    last_native_update_dt = 0.0;
    last_collision_count = 0;
    last_collision_preview.clear();
    last_native_pre_update.reset();
    last_native_post_update.reset();
    last_native_result.reset();
    last_applied_explosion_impulse_debug.reset();

    x = x_;
    y = y_;
    z = z_;
    vx = vy = vz = 0.0;
    eye_x = x_;
    eye_y = y_;
    eye_z = z_;

    movement_profile = get_movement_profile(p.class_id);
    // Without a world there is no mover to read from, and the fields set above stand as they are.
    if (_ensure_world_object(true) != nullptr) _sync_cached_vectors();
}

// Stops the body but keeps its position and velocity. Queued pushes are dropped so they cannot
// move it after death. Both ground flags go false first; with a mover, the closing sync replaces
// them with its answer, and without one they stay false.
void PlayerBody::_reset_body_for_death() {
    grounded = false;
    airborne = false;
    wade = false;
    disguised = false;
    _disguise_pending_input.reset();
    jetpack_active = false;
    _reset_jetpack_state();
    _reset_parachute_state();
    _pending_velocity_impulses.clear();
    _pending_explosion_impulses.clear();
    // This may build a new mover, which copies the keys still held in the input. The walk state
    // and flags are therefore cleared after it, directly on the mover.
    vrnlib::Player* m = _ensure_world_object();
    if (m == nullptr) return;
    m->set_dead(true);
    m->set_walk(false, false, false, false);
    m->flags.jump = false;
    m->flags.sneak = false;
    m->flags.sprint = false;
    m->flags.hover = false;
    m->flags.jetpack_active = false;
    m->flags.jetpack_passive = false;
    m->flags.parachute_active = false;
    _sync_cached_vectors();
}

// --- movement step --------------------------------------------------------------------------

void PlayerBody::update(double dt) {
    // Advances the body by dt seconds. A body that is dead, not spawned or without a world is left
    // untouched, before any clock moves. The order below matters: equipment settles before the
    // input flags are copied, and the sync comes before anything that reads the cached position or
    // airborne flag.
    Player& p = self();
    if (!p.alive || !p.spawned) return;
    vrnlib::Player* mover = _ensure_world_object();
    if (mover == nullptr) return;
    p._advance_reload_and_announce();
    last_update = wall_clock_seconds();
    movement_time += dt;
    // Saved before the step so that it can be compared with ended_airborne later; the pair tells a
    // takeoff from a landing.
    const bool began_airborne = airborne;
    last_trigger_jump = p.input.jump && !mover->airborne();
    // Taken out while the step runs, in case anything it calls steps this body again.
    std::vector<vrnlib::BodyBox> collisions = std::move(_collision_scratch);
    const bool capture = debug_capture_on();
    if (capture) {
        _collect_player_collision_positions(collisions);  // the capture shows the whole list
    } else {
        // Nothing moves the mover across before its step, so bodies beyond its reach change no
        // answer of the crouch change and the step below.
        const vrnlib::Vec3 eye = mover->position();
        _collect_player_collision_positions(collisions, &eye, vrnlib::Player::step_reach(dt));
    }
    double start_z = z;
    if (capture) {
        if (p.input.jump && body_log().is_enabled_for(LogLevel::DEBUG)) {
            body_log().debug("movement jump %s airborne=%s trigger=%s z=%.3f vz=%.3f", p.name,
                             mover->airborne(), last_trigger_jump, z, mover->velocity().z);
        }
        last_native_update_dt = dt;
        last_collision_count = collisions.size();
        last_collision_preview = collision_preview(collisions);
        last_native_pre_update = _capture_native_debug_state(*mover, "pre_update", collisions);
        start_z = last_native_pre_update->position[2];
    }

    _update_jetpack(dt);
    _update_parachute(dt);
    if (_jetpack_activity() || _parachute_activity()) last_retail_jump_loop.reset();
    _apply_input_state_to_world(mover, &collisions);

    // The vertical speed and the canopy state are saved here because the mover's step changes the
    // speed, and _parachute_after_move needs the values from before a landing.
    const double vz_before = mover->velocity().z;
    const bool canopy_physics = _parachute_physics_active;
    const int result = mover->update(dt, collisions);
    // The comparison with false is deliberate: flight_capability is empty without a connection,
    // and an empty value does not equal false. It does answer false for bots, which is why they
    // are tested separately.
    if (mover->jump_this_frame() && !p.is_bot && flight_capability() == false &&
        !_jetpack_activity() && !_parachute_activity()) {
        last_retail_jump_loop = p.last_applied_input_loop;
    }
    last_fall_result = result;
    _sync_cached_vectors();
    // The parachute code may replace the fall result, and damage below uses the replacement. A
    // capture keeps the mover's own answer in last_native_result.
    last_fall_result =
        _parachute_after_move(dt, began_airborne, vz_before, canopy_physics, last_fall_result);
    if (disguised) _check_disguise_stationary();

    const bool ended_airborne = airborne;
    // Time is added for steps that began in the air, including the one that lands. The takeoff
    // step adds none and records the moment instead. Three steps begun in the air at 0.02 s give
    // 0.06 s.
    if (began_airborne) {
        _fall_air_time += dt;
    } else if (ended_airborne) {
        _airborne_since = monotonic_seconds();
    }
    // Damage must come before the reset below, because scaled_fall_damage reads both the air time
    // and the rocket blast mark that a landing clears.
    if (last_fall_result > 0) _apply_fall_damage();
    if (!ended_airborne) {
        _fall_air_time = 0.0;
        if (began_airborne) _rocket_jump_blast_at.reset();
    }
    // The pin runs after the landing work, so landing and fall damage rest on the mover's own
    // step. The step delta is taken afterwards and includes any move the pin made.
    _apply_client_authority_pin(dt);
    last_landed = began_airborne && !ended_airborne;
    last_step_delta = round_places(z - start_z, 4);
    if (capture) {
        last_native_result = result;
        // The mover is read through the member again because _ensure_world_object can replace or
        // drop it; if a call above led there, the local pointer would be stale.
        if (_world_object != nullptr) {
            last_native_post_update =
                _capture_native_debug_state(*_world_object, "post_update", collisions);
        }
    }
    // Hands the buffer back so the next step reuses its memory. The early returns come before it
    // is taken out, so none of them loses it.
    _collision_scratch = std::move(collisions);
}

void PlayerBody::_apply_fall_damage() {
    const KelvarnServer* server = body_server();
    if (server == nullptr || !server->config.fall_damage) return;
    // A landing with z greater than WATER_LANDING_Z counts as water, and it costs nothing when the
    // rule is off. A landing on ground skips this test.
    if (z > WATER_LANDING_Z &&
        !rule_enabled(server->config.game_rules, "RULE_ENABLE_FALL_ON_WATER_DAMAGE", true)) {
        return;
    }
    const double amount = scaled_fall_damage(last_fall_result, _fall_air_time);
    if (amount > 0.0) self().damage(amount, nullptr, FALL_KILL);
}

// Scales the raw result linearly by time in the air: nothing up to ZERO_FALL_DAMAGE_AIR_TIME, the
// full amount from MAX_FALL_DAMAGE_AIR_TIME on. Halfway between the two, a raw 40 becomes 20.
double PlayerBody::scaled_fall_damage(double raw, double air_time) const {
    const double span = MAX_FALL_DAMAGE_AIR_TIME - ZERO_FALL_DAMAGE_AIR_TIME;
    const double ratio = std::clamp((air_time - ZERO_FALL_DAMAGE_AIR_TIME) / span, 0.0, 1.0);
    double amount = raw * ratio;
    // The blast may come shortly before takeoff or at any moment after it. With takeoff at 100.0
    // and a window of w seconds, a blast at 100.0 - w or later counts. Both times come from
    // monotonic_seconds, so they can be compared.
    if (_rocket_jump_blast_at &&
        *_rocket_jump_blast_at >= _airborne_since - ROCKET_JUMP_TAKEOFF_WINDOW_SECONDS) {
        amount *= ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER;
    }
    return amount;
}

// Tells the caller whether a disguise was really ended: the first call on a disguised body gives
// true, a second one false.
bool PlayerBody::break_disguise() {
    const bool was = disguised;
    disguised = false;
    return was;
}

// Expects synced fields, as it compares the current position with the anchor. While a pending
// input label is awaited, the anchor follows the body and movement is excused. After that, a walk
// or jump key, or leaving the anchor by more than DISGUISE_MOVE_TOLERANCE, ends the disguise.
void PlayerBody::_check_disguise_stationary() {
    const Player& p = self();
    if (_disguise_pending_input) {
        const auto [label, deadline] = *_disguise_pending_input;
        // With a label of 120, an applied loop of 118 still waits and 120 ends the wait; no
        // applied loop counts as not there yet. The deadline and the plausibility check keep a
        // label that never arrives from excusing movement for good.
        const auto& source = p._applied_input_source_loop;
        if (monotonic_seconds() < deadline && action_clock::label_plausible(p, label) &&
            (!source || *source < label)) {
            _disguise_anchor = position();
            return;
        }
        _disguise_pending_input.reset();
    }
    const InputState& in = p.input;
    if (in.up || in.down || in.left || in.right || in.jump) {
        break_disguise();
        return;
    }
    if (!_disguise_anchor) _disguise_anchor = position();
    const Vec3& a = *_disguise_anchor;
    // Only x and y are measured, so a change of height alone does not end the disguise.
    if (std::hypot(x - a[0], y - a[1]) > DISGUISE_MOVE_TOLERANCE) break_disguise();
}

// Marks the time for these three rocket kinds; other blasts leave an earlier mark as it is.
// scaled_fall_damage reads the mark, and a landing or a spawn clears it.
void PlayerBody::note_own_blast_push(int kill_type) {
    if (kill_type == retail::ROCKET_KILL || kill_type == retail::ROCKET2_KILL ||
        kill_type == retail::UGC_ROCKET2_KILL) {
        _rocket_jump_blast_at = monotonic_seconds();
    }
}

void PlayerBody::_add_velocity(const Vec3& v) {
    set_velocity(vx + v[0], vy + v[1], vz + v[2]);
}

// Holds a push until the input with this label is consumed. It is applied at once for a bot, for a
// label already reached (last applied 50, label 50), and when the queue is full, so a push is not
// lost in those cases.
void PlayerBody::queue_velocity_impulse(std::int64_t label, const Vec3& v) {
    const Player& p = self();
    const bool past = p.last_applied_input_loop && *p.last_applied_input_loop >= label;
    if (p.is_bot || past || _pending_velocity_impulses.size() >= PENDING_VELOCITY_IMPULSE_LIMIT) {
        _add_velocity(v);
        return;
    }
    _pending_velocity_impulses.push_back({label, v});
}

// The queue need not be sorted, as the whole of it is split. With labels 10, 14 and 12 waiting, a
// call with 12 applies 10 and 12 in that order and keeps 14.
void PlayerBody::_apply_velocity_impulses_through(std::int64_t label) {
    // Runs for every consumed frame and nearly always finds nothing: no queues built then.
    if (_pending_velocity_impulses.empty()) return;
    std::deque<PendingVelocityImpulse> keep;
    std::vector<Vec3> due;
    for (const auto& impulse : _pending_velocity_impulses) {
        if (impulse.label <= label) {
            due.push_back(impulse.velocity);
        } else {
            keep.push_back(impulse);
        }
    }
    _pending_velocity_impulses = std::move(keep);
    for (const Vec3& v : due) _add_velocity(v);
}

// The target lies at least one receive sequence ahead: at sequence 200, frames of 0 gives 201 and
// 3 gives 203. The blast itself is queued rather than a finished push, so the push follows from
// where the body is when it falls due. An empty result means it was applied right away, for a bot
// or a full queue.
std::optional<std::int64_t> PlayerBody::queue_explosion_impulse(int frames, const Vec3& origin,
                                                                double radius, double knockback_min,
                                                                double knockback_max) {
    const Player& p = self();
    const PendingExplosionImpulse impulse{p._input_receive_sequence + std::max(1, frames), origin,
                                          radius, knockback_min, knockback_max};
    if (p.is_bot || _pending_explosion_impulses.size() >= PENDING_VELOCITY_IMPULSE_LIMIT) {
        _apply_explosion_impulse(impulse, p._input_receive_sequence);
        return std::nullopt;
    }
    _pending_explosion_impulses.push_back(impulse);
    return impulse.target_input_sequence;
}

// Splits the queue as the velocity version does, but counts by receive sequence instead of input
// label; the two numberings must not be mixed.
void PlayerBody::_apply_explosion_impulses_through(std::int64_t receive_sequence) {
    if (_pending_explosion_impulses.empty()) return;
    std::deque<PendingExplosionImpulse> keep;
    std::vector<PendingExplosionImpulse> due;
    for (const auto& impulse : _pending_explosion_impulses) {
        if (impulse.target_input_sequence <= receive_sequence) {
            due.push_back(impulse);
        } else {
            keep.push_back(impulse);
        }
    }
    _pending_explosion_impulses = std::move(keep);
    for (const auto& impulse : due) _apply_explosion_impulse(impulse, receive_sequence);
}

// The push depends on the body's position and held crouch at this moment, not when the blast
// happened. If blast::explosion_impulse gives no push, velocity and debug record stay unchanged.
void PlayerBody::_apply_explosion_impulse(const PendingExplosionImpulse& impulse,
                                          std::optional<std::int64_t> receive_sequence) {
    const Vec3 at = position();
    const auto push =
        blast::explosion_impulse(impulse.origin, at, impulse.blast_radius, impulse.knockback_min,
                                 impulse.knockback_max, self().input.crouch);
    if (!push) return;
    _add_velocity(*push);
    if (debug_capture_on()) {
        last_applied_explosion_impulse_debug = ExplosionImpulseDebug{
            receive_sequence, impulse.target_input_sequence, at, *push, impulse.origin};
        const auto vector = [](const Vec3& v) {
            return format_log_message("(%s, %s, %s)", {v[0], v[1], v[2]});
        };
        body_log().info(
            "BLAST IMPULSE APPLY DEBUG player=%s {receive_sequence=%s, target=%s, position=%s, "
            "push=%s, origin=%s}",
            self().name, receive_sequence ? std::to_string(*receive_sequence) : std::string("None"),
            impulse.target_input_sequence, vector(at), vector(*push), vector(impulse.origin));
    }
}

NativeDebugState PlayerBody::_capture_native_debug_state(
    const vrnlib::Player& mover, std::string phase,
    const std::vector<vrnlib::BodyBox>& collisions) {
    // Keys come from the held input, while position, airborne and wade come from the mover, so
    // crouch here means the key and not the mover's stance. The contact offset uses the cached
    // wade flag, which in the pre-update capture dates from the last sync.
    const InputState& in = self().input;
    NativeDebugState s;
    s.phase = std::move(phase);
    s.position = round_vec(mover.position(), 4);
    s.velocity = round_vec(mover.velocity(), 4);
    s.orientation = round_vec(mover.orientation(), 4);
    s.side = round_vec(mover.s(), 4);
    s.airborne = mover.airborne();
    s.grounded = !s.airborne;
    s.wade = mover.wade();
    s.crouch = in.crouch;
    s.sprint = in.sprint;
    s.sneak = in.sneak;
    s.hover = in.hover;
    s.jump_held = in.jump;
    s.pending_jump = false;
    s.contact_offset = round_places(_current_contact_offset(), 4);
    s.height = round_places(_current_height(), 4);
    s.collision_count = collisions.size();
    s.collision_preview = collision_preview(collisions);
    return s;
}

// Gathers what the last steps left behind without touching the mover. The native states, native
// result, dt and collision fields are refreshed by update while capture is on, so after it is
// switched off they can be older than the fall, landing and jetpack values next to them.
MovementDebugState PlayerBody::get_debug_movement_state() const {
    const Player& p = self();
    MovementDebugState s;
    s.pre_update = last_native_pre_update;
    s.post_update = last_native_post_update;
    s.collision_count = last_collision_count;
    s.collision_preview = last_collision_preview;
    s.trigger_jump = last_trigger_jump;
    s.landed = last_landed;
    s.step_delta = round_places(last_step_delta, 4);
    s.fall_result = last_fall_result;
    s.native_result = last_native_result;
    s.dt = round_places(last_native_update_dt, 6);
    s.input_receive_sequence = p._input_receive_sequence;
    s.current_input_receive_sequence = p._current_input_receive_sequence;
    s.current_input_owner_sequence = p._current_input_owner_sequence;
    s.input_history_depth = p.input_history.size();
    s.applied_input_source_loop = p._applied_input_source_loop;
    s.jetpack_active = jetpack_active;
    s.jetpack_physics_active = _jetpack_physics_active;
    s.jetpack_activation_defer_remaining = _jetpack_activation_defer_remaining;
    s.jetpack_exhaustion_tail_remaining = _jetpack_exhaustion_tail_remaining;
    s.jetpack_transition = last_jetpack_transition_debug;
    return s;
}

// A delayed start and the tail after running dry count as activity too, not just a burning pack.
// update relies on this to forget or withhold the retail jump mark throughout.
bool PlayerBody::_jetpack_activity() const {
    return jetpack_active || _jetpack_physics_active || _jetpack_activation_defer_remaining > 0 ||
           _jetpack_exhaustion_tail_remaining > 0;
}

// A deployment still pending counts, so the steps before the canopy takes effect are covered as
// well.
bool PlayerBody::_parachute_activity() const {
    return parachute_active || _parachute_physics_active || _parachute_deploy_pending;
}

}  // namespace kelvarn

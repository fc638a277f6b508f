// Jetpack and parachute rules of the body: each keeps an advertised state (what the owner's
// WorldUpdate rows show) apart from the physics state the mover gets, and moves the physics
// only on the client frame at which the owner will have applied the row.

#include <algorithm>
#include <array>
#include <cmath>

#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/data/flight_profile.h"
#include "server/data/retail_read.h"
#include "server/host/kelvarn_server.h"
#include "server/players/player.h"
#include "server/players/player_body.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "shared/retail_constants.h"
#include "shared/rounding.h"

namespace kelvarn {
namespace {

// Runs the per-tick rules for jetpack thrust, fuel and the parachute canopy, and prices landings
// made after a canopy was in use. The jetpack update turns the held key into an activation, then
// counts frames down before thrust starts and, when fuel runs out, before it stops. The parachute
// update turns key presses into an advertised canopy and queues the matching physics change
// against an input clock. Both delays grow with the input frames still buffered and with
// round-trip time. The after-move step expects the parachute update's state, closes the canopy on
// touchdown and settles the fall damage.
Logger flight_log() {
    return get_logger("server.player");
}

// A missing entry and one that is not a number both give the fallback, so a malformed row degrades
// to defaults rather than failing.
double property(const retail::RetailValue& row, int key, double fallback) {
    const auto* value = data_read::entry(row, key);
    return value != nullptr && value->is_number() ? value->as_double() : fallback;
}

// Relies on the pack ids forming one contiguous range. The parachute code uses the same test to
// refuse a canopy to anyone wearing a pack.
bool is_pack(int id) {
    return id >= PlayerBody::JETPACK_NORMAL && id <= PlayerBody::JETPACK_UGCBUILDER;
}

}  // namespace

// Gives nullopt both for an id outside the pack range and for a pack without a data row; the
// update treats either as wearing no pack. Fields absent from a row that exists take the defaults
// below.
std::optional<JetpackProperties> jetpack_properties(int pack_id) {
    if (!is_pack(pack_id)) return std::nullopt;
    const auto* row = data_read::entry(retail::JETPACK_PROPERTIES(), pack_id);
    if (row == nullptr) return std::nullopt;
    JetpackProperties p;
    p.start_delay = property(*row, retail::JETPACK_START_DELAY, 0.25);
    p.max_fuel = property(*row, retail::JETPACK_MAX_FUEL, 100.0);
    p.activation_cost = property(*row, retail::JETPACK_FUEL_ACTIVATION_COST, 0.0);
    p.refill = property(*row, retail::JETPACK_FUEL_REFILL_RATE, 0.0);
    p.drain = property(*row, retail::JETPACK_FUEL_FLYING_CONSUMPTION, 0.0);
    p.refill_delay = property(*row, retail::JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE, 0.0);
    return p;
}

// --- jetpack --------------------------------------------------------------------------------

void PlayerBody::_reset_jetpack_state() {
    // Fuel is not part of this reset and keeps its value.
    jetpack_active = false;
    _jetpack_physics_active = false;
    _jetpack_activation_defer_remaining = 0;
    _jetpack_exhaustion_tail_remaining = 0;
    _jetpack_requires_release = false;
    _hover_since = 0.0;
    _jetpack_idle_seconds = 0.0;
}

// The order matters: the exhaustion tail, then the countdown to thrust, then the key, then drain,
// then refill. Activation comes after the countdown step, so the tick that activates does not use
// up one of its own deferred frames.
void PlayerBody::_update_jetpack(double dt) {
    const Player& p = self();
    const bool thrust_at_start = _jetpack_physics_active;
    const auto props = jetpack_properties(jetpack_id);
    if (!props || !p.alive) {
        // Same clearing as the reset, except that the idle time is kept. Returning here also means
        // no refill while dead or without a pack.
        jetpack_active = false;
        _jetpack_physics_active = false;
        _jetpack_activation_defer_remaining = 0;
        _jetpack_exhaustion_tail_remaining = 0;
        _jetpack_requires_release = false;
        _hover_since = 0.0;
        return;
    }
    const flight::FlightProfile& profile = flight_profile();
    // Packs up to JETPACK_ENGINEER take drain and refill from the flight profile, whose arrays are
    // indexed from JETPACK_NORMAL; later ids use their data row. The start delay, activation cost
    // and fuel cap come from the row for every pack.
    const bool profiled = jetpack_id <= JETPACK_ENGINEER;
    const auto index = static_cast<std::size_t>(jetpack_id - JETPACK_NORMAL);
    const double drain = profiled ? profile.drain[index] : props->drain;
    const double refill = profiled ? profile.refill[index] : props->refill;
    const bool key = jetpack_id == JETPACK_UGCBUILDER ? p.input.hover : p.input.jump;

    // Idle time counts only ticks with no key, no advertised jetpack and no thrust; the profile's
    // refill rule below reads it.
    if (key || jetpack_active || _jetpack_physics_active) {
        _jetpack_idle_seconds = 0.0;
    } else {
        _jetpack_idle_seconds += dt;
    }

    // Out of fuel with the key still held: thrust runs out its tail, no new activation.
    if (key && _jetpack_requires_release && _jetpack_exhaustion_tail_remaining > 0) {
        // Returning early keeps fuel at zero and skips refill during the tail. Releasing the key
        // fails the condition above, and the release branch below then ends thrust at once.
        jetpack_active = false;
        _jetpack_physics_active = true;
        _jetpack_activation_defer_remaining = 0;
        _jetpack_exhaustion_tail_remaining -= 1;
        jetpack_fuel = 0.0;
        return;
    }

    // With a deferral of 2, activation on tick 10 leaves thrust off on ticks 10, 11 and 12 and
    // turns it on at tick 13. Once the count is zero, physics simply follows the advertised state.
    if (jetpack_active && _jetpack_activation_defer_remaining > 0) {
        _jetpack_physics_active = false;
        _jetpack_activation_defer_remaining -= 1;
    } else {
        _jetpack_physics_active = jetpack_active;
    }

    bool new_activation = false;
    if (key) {
        _hover_since += dt;
        // The key must be held for the whole start delay; at 0.25 s and 60 ticks a second that is
        // about 15 ticks. A pack with no activation cost still needs one unit of fuel.
        if (!jetpack_active && !_jetpack_requires_release && _hover_since >= props->start_delay &&
            jetpack_fuel >= std::max(props->activation_cost, 1.0)) {
            jetpack_active = true;
            jetpack_fuel -= props->activation_cost;
            _jetpack_physics_active = false;
            _jetpack_activation_defer_remaining = _jetpack_handoff_frames(
                "jetpack_activation_defer_frames", JETPACK_ACTIVATION_DEFER_FRAMES, false);
            _jetpack_exhaustion_tail_remaining = 0;
            new_activation = true;
        }
    } else {
        // Release drops the advertised state and thrust together, with no handoff delay. It is
        // also what lifts the block set by running dry, so holding the key through exhaustion
        // can't reactivate the pack as fuel returns.
        _hover_since = 0.0;
        jetpack_active = false;
        _jetpack_physics_active = false;
        _jetpack_activation_defer_remaining = 0;
        _jetpack_exhaustion_tail_remaining = 0;
        _jetpack_requires_release = false;
    }

    // The activating tick pays just the activation cost. The following ticks drain even while
    // thrust is still deferred, because the advertised state is already on.
    if (!new_activation && (jetpack_active || _jetpack_physics_active)) {
        jetpack_fuel -= drain * dt;
        if (jetpack_fuel <= 0.0) {
            jetpack_fuel = 0.0;
            jetpack_active = false;
            _jetpack_requires_release = true;
            _jetpack_activation_defer_remaining = 0;
            // A tail is granted only if thrust was really on. If fuel runs out during the
            // deferral, the owner's activation ends without thrust having started.
            _jetpack_exhaustion_tail_remaining =
                _jetpack_physics_active
                    ? _jetpack_handoff_frames("jetpack_exhaustion_tail_frames",
                                              JETPACK_EXHAUSTION_TAIL_FRAMES, true)
                    : 0;
        }
    }

    // Refill waits until both states are off and the damage delay has passed.
    if (!jetpack_active && !_jetpack_physics_active && jetpack_fuel < props->max_fuel &&
        wall_clock_seconds() - p._last_damage_at >= props->refill_delay) {
        bool allowed = true;
        if (profiled && profile.grounded_refill_only) {
            // The small tolerance absorbs rounding in the summed tick lengths, which could
            // otherwise leave the idle time a hair under the threshold and cost an extra tick.
            allowed =
                (grounded || wade) && _jetpack_idle_seconds + 1e-09 >= profile.refill_idle_seconds;
        }
        if (allowed) jetpack_fuel = std::min(props->max_fuel, jetpack_fuel + refill * dt);
    }

    // Completes the record made when an activation was sent, on the first tick where thrust goes
    // from off to on. The physics_started flag keeps later ticks from overwriting it.
    if (_jetpack_physics_active && !thrust_at_start && last_jetpack_transition_debug &&
        last_jetpack_transition_debug->active && !last_jetpack_transition_debug->physics_started) {
        auto& record = *last_jetpack_transition_debug;
        record.physics_started = true;
        record.physics_started_input_receive_sequence = p._current_input_receive_sequence;
        record.physics_started_owner_sequence = p._current_input_owner_sequence;
        record.physics_started_source_loop = p._applied_input_source_loop;
        const KelvarnServer* server = body_server();
        record.physics_started_server_loop =
            server != nullptr ? std::optional<std::int64_t>(server->loop_count) : std::nullopt;
    }
}

// Frames to wait before physics follows an advertised change. A flight-capable client gets the
// default as is, ignoring both configuration and latency; for others the configured value, clamped
// to the permitted range, is the floor that latency can raise.
int PlayerBody::_jetpack_handoff_frames(std::string_view name, int default_frames,
                                        bool latest) const {
    const Player& p = self();
    const bool capable = flight_capability() == true;
    int base = default_frames;
    const KelvarnServer* server = body_server();
    if (!capable && server != nullptr) {
        std::int64_t setting = default_frames;
        if (name == "jetpack_activation_defer_frames") {
            setting = server->config.jetpack_activation_defer_frames;
        } else if (name == "jetpack_exhaustion_tail_frames") {
            setting = server->config.jetpack_exhaustion_tail_frames;
        }
        base = static_cast<int>(std::clamp<std::int64_t>(setting, 0, JETPACK_HANDOFF_MAX_FRAMES));
    }
    const bool latency_aware = server == nullptr || server->config.jetpack_handoff_latency_aware;
    if (capable || !latency_aware) return base;

    // Counts input frames received but not yet simulated. The cap of 10 keeps a jump in the
    // client's labels from inflating the delay.
    std::int64_t ahead = 0;
    if (p.last_applied_input_loop && !p.input_history.empty()) {
        ahead = std::clamp<std::int64_t>(
            p.input_history.rbegin()->first - *p.last_applied_input_loop, 0, 10);
    }
    const int after_newest =
        latest ? JETPACK_HANDOFF_LATEST_AFTER_NEWEST : JETPACK_HANDOFF_EARLIEST_AFTER_NEWEST;
    std::int64_t frames = std::max<std::int64_t>(base, ahead + after_newest - 1);
    // Converts round-trip time beyond the local allowance into frames at 60 per second. An excess
    // of 60 ms is 3.6 frames, which becomes 3 for an activation and 4 for an exhaustion tail.
    const double network =
        std::max(0.0, _round_trip_ms() - JETPACK_HANDOFF_LOCAL_RTT_MS) * 60.0 / 1000.0;
    frames += static_cast<std::int64_t>(latest ? std::ceil(network) : std::floor(network));
    return static_cast<int>(std::clamp<std::int64_t>(frames, 0, JETPACK_HANDOFF_MAX_FRAMES));
}

// Replaces the previous record, so a start of thrust that was never logged for an earlier
// activation is lost once the next transition is sent.
void PlayerBody::note_jetpack_transition_sent(bool active, std::int64_t stamp) {
    const Player& p = self();
    JetpackTransitionRecord record;
    record.active = active;
    record.stamp = stamp;
    record.sent_input_receive_sequence = p._input_receive_sequence;
    if (!p._owner_anchor_history.empty()) {
        record.sent_owner_sequence = p._owner_anchor_history.back().queued_owner_sequence;
    }
    record.buffered_input_count = p.input_history.size();
    const KelvarnServer* server = body_server();
    record.server_loop = server != nullptr ? server->loop_count : 0;
    last_jetpack_transition_debug = record;
}

// --- parachute ------------------------------------------------------------------------------

bool PlayerBody::immediate_canopy_owner() const {
    // With no connection, a bot, or a profile limited to descending parachutes, there is no owner
    // to wait for, and canopy physics follows the advertised state in the same tick.
    const Player& p = self();
    return p.connection == nullptr || p.is_bot || flight_profile().descending_parachute_only;
}

bool PlayerBody::_parachute_can_hold_canopy() const {
    return self().alive && parachute_id == PARACHUTE_ID && !is_pack(jetpack_id);
}

void PlayerBody::_reset_parachute_state() {
    // Clearing the held flags means a key still down at the next update counts as a fresh press.
    // The schedule has to go along with the fallback clock, since its due times may be measured on
    // that clock.
    parachute_active = false;
    _parachute_physics_active = false;
    _parachute_physics_schedule.clear();
    _parachute_owner_state = false;
    _parachute_unsent_frames = 0;
    _parachute_deploy_last_held = false;
    _parachute_jump_last_held = false;
    _parachute_deploy_pending = false;
    _parachute_used_this_fall = false;
    _parachute_open_frames = 0;
    _parachute_fall_touched = false;
    _parachute_fallback_clock = 0;
}

// Smallest drop from the feet to the ground under the body's centre and four corners. Height grows
// downward here, so feet at 40.5 over ground at 60 and 45 give 4.5. Nullopt means the clearance
// can't be determined, and the deploy check accepts that as enough room.
std::optional<double> PlayerBody::_parachute_ground_clearance() const {
    std::shared_ptr<const vrnlib::World> world = _world_parent;
    if (world == nullptr) {
        const KelvarnServer* server = body_server();
        if (server != nullptr && server->world_manager != nullptr) {
            world = server->world_manager->world_ptr();
        }
    }
    if (world == nullptr) return std::nullopt;
    const vrnlib::VXL& map = world->map();
    const double feet = z + _current_contact_offset();
    if (!std::isfinite(feet) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    // Feet above the top of the map start the search at row 0.
    const int start = std::max(0, static_cast<int>(std::floor(std::min(feet, 1e6))));
    constexpr double corner = PLAYER_RADIUS;
    constexpr std::array<std::array<double, 2>, 5> probes{
        {{0.0, 0.0}, {-corner, -corner}, {corner, -corner}, {-corner, corner}, {corner, corner}}};
    std::optional<double> clearance;
    for (const auto& [dx, dy] : probes) {
        const double px = std::floor(x + dx);
        const double py = std::floor(y + dy);
        if (std::abs(px) > 1e6 || std::abs(py) > 1e6) return std::nullopt;
        const int ground = map.get_z(static_cast<int>(px), static_cast<int>(py), start);
        const double drop = static_cast<double>(ground) - feet;
        if (!clearance || drop < *clearance) clearance = drop;
    }
    return clearance;
}

// Due times follow the client's applied input label once there is one; before that, a counter that
// rises by one per parachute update stands in.
std::int64_t PlayerBody::_parachute_clock() const {
    const auto& applied = self().last_applied_input_loop;
    return applied ? *applied : _parachute_fallback_clock;
}

int PlayerBody::_parachute_handoff_frames() const {
    const Player& p = self();
    std::int64_t frames = PARACHUTE_OWNER_HANDOFF_FRAMES;
    if (p.last_applied_input_loop && !p.input_history.empty()) {
        const std::int64_t ahead = std::min<std::int64_t>(
            p.input_history.rbegin()->first - *p.last_applied_input_loop, 10);
        // The backlog extends the wait but never shortens it: 4 frames ahead gives the base plus
        // 3, while 0 or 1 ahead gives the base itself.
        frames = std::max<std::int64_t>(PARACHUTE_OWNER_HANDOFF_FRAMES,
                                        ahead + PARACHUTE_OWNER_HANDOFF_FRAMES - 1);
    }
    // Round-trip time is added in full, without the jetpack's local allowance: 100 ms adds 6
    // frames. The clamp below keeps the result at one frame or more, so a change is not due at the
    // moment it is queued.
    frames += static_cast<std::int64_t>(std::nearbyint(_round_trip_ms() * 60.0 / 1000.0));
    return static_cast<int>(
        std::clamp<std::int64_t>(frames, 1, PARACHUTE_OWNER_HANDOFF_MAX_FRAMES));
}

// Entries are appended rather than replaced, so a quick open and close both reach the physics in
// order. The owner state records what was last queued, which stops the same change from being
// queued twice.
void PlayerBody::_schedule_parachute_physics(bool state) {
    const std::int64_t due = _parachute_clock() + std::max(1, _parachute_handoff_frames());
    _parachute_physics_schedule.push_back({due, state});
    _parachute_owner_state = state;
    _parachute_unsent_frames = 0;
}

void PlayerBody::_note_parachute_owner_row() {
    if (immediate_canopy_owner()) return;
    if (parachute_active != _parachute_owner_state) _schedule_parachute_physics(parachute_active);
}

void PlayerBody::_set_parachute_advertised(bool active, std::string_view reason) {
    // Repeated calls with the same state do nothing, so they can't restart the open timer or
    // overwrite the last event.
    if (parachute_active == active) return;
    parachute_active = active;
    if (active) {
        _parachute_open_frames = 0;
        _parachute_used_this_fall = true;
        _parachute_deploy_pending = false;
    }
    const auto& loop = self().last_applied_input_loop;
    last_parachute_event =
        ParachuteEvent{active, std::string(reason), loop, round_places(z, 3), round_places(vz, 4)};
    if (flight_log().is_enabled_for(LogLevel::DEBUG)) {
        flight_log().debug("parachute %s %s: %s loop=%s z=%.2f vz=%.4f", active ? "open" : "close",
                           self().name, reason, loop ? std::to_string(*loop) : std::string("None"),
                           z, vz);
    }
}

// Settles the advertised state first, then the physics handoff, so a change made this tick is seen
// by the handoff below.
void PlayerBody::_update_parachute(double dt) {
    const Player& p = self();
    const bool hover = p.input.hover;
    const bool jump = p.input.jump;
    const bool hover_press = hover && !_parachute_deploy_last_held;
    const bool jump_press = jump && !_parachute_jump_last_held;
    // Updated before any branch, so a key held since standing on the ground is not taken as a
    // press once airborne.
    _parachute_deploy_last_held = hover;
    _parachute_jump_last_held = jump;
    const bool deploy_press = hover_press || (jump_press && !p.is_bot);

    const bool on_ground = !airborne || wade;
    // One canopy per fall: after a timeout or a lift closes it, another press does nothing until
    // the body touches ground or wades.
    if (on_ground) _parachute_used_this_fall = false;
    if (on_ground || !_parachute_can_hold_canopy()) {
        _parachute_deploy_pending = false;
        if (parachute_active)
            _set_parachute_advertised(false, on_ground ? "grounded" : "unequipped");
    } else if (parachute_active) {
        _parachute_open_frames += 1;
        if (static_cast<double>(_parachute_open_frames) * dt >= PARACHUTE_MAX_OPEN_SECONDS) {
            // An upward speed beyond the limit also closes the canopy; upward is negative vz.
            _set_parachute_advertised(false, "timeout");
        } else if (vz < -PARACHUTE_MAX_RISE_VELOCITY) {
            _set_parachute_advertised(false, "lifted");
        }
    } else {
        // A press while still rising is remembered and opens the canopy on the first tick that is
        // no longer rising and has enough clearance.
        if (deploy_press && !_parachute_used_this_fall) _parachute_deploy_pending = true;
        if (_parachute_deploy_pending && vz >= 0.0) {
            const auto clearance = _parachute_ground_clearance();
            if (!clearance || *clearance >= PARACHUTE_MIN_DEPLOY_CLEARANCE) {
                _set_parachute_advertised(true, "deploy");
            }
        }
    }

    // Physics handoff.
    _parachute_fallback_clock += 1;
    if (immediate_canopy_owner()) {
        _parachute_physics_schedule.clear();
        _parachute_owner_state = parachute_active;
        _parachute_physics_active = parachute_active;
        _parachute_unsent_frames = 0;
        return;
    }
    // Almost always empty; building the waiting queue would allocate every tick.
    if (!_parachute_physics_schedule.empty()) {
        // All due entries are applied in queue order, so if several fall due together the last one
        // wins. Those not yet due keep their order.
        const std::int64_t clock = _parachute_clock();
        std::deque<ParachuteScheduleEntry> waiting;
        for (const auto& entry : _parachute_physics_schedule) {
            if (entry.due <= clock) {
                _parachute_physics_active = entry.state;
            } else {
                waiting.push_back(entry);
            }
        }
        _parachute_physics_schedule = std::move(waiting);
    }
    // Fallback for when no row triggers the handoff: after enough ticks of disagreement the change
    // is queued anyway. If the canopy returns to the old state first, the count restarts and
    // physics never moves.
    if (parachute_active != _parachute_owner_state) {
        _parachute_unsent_frames += 1;
        if (_parachute_unsent_frames >= PARACHUTE_UNSENT_HANDOFF_FRAMES) {
            _schedule_parachute_physics(parachute_active);
        }
    } else {
        _parachute_unsent_frames = 0;
    }
}

int PlayerBody::_parachute_after_move(double dt, bool began_airborne, double vz_before,
                                      bool canopy_physics, int raw_damage) {
    // Remembered until touchdown, so a canopy that closed midway through the fall still brings in
    // the canopy damage rule.
    if (began_airborne && (canopy_physics || parachute_active)) _parachute_fall_touched = true;
    if (airborne && !wade) return raw_damage;

    if (parachute_active) _set_parachute_advertised(false, wade ? "water" : "landed");
    _parachute_deploy_pending = false;
    _parachute_used_this_fall = false;
    // For other owners physics is left alone here; the close passes through the schedule like any
    // other change.
    if (immediate_canopy_owner()) {
        _parachute_physics_schedule.clear();
        _parachute_owner_state = parachute_active;
        _parachute_physics_active = parachute_active;
        if (_world_object != nullptr) _world_object->flags.parachute_active = parachute_active;
    }
    int result = raw_damage;
    if (_parachute_fall_touched && began_airborne) {
        // The canopy estimate can raise the damage but not lower it, and a negative raw value
        // counts as zero. Landings without a canopy return the raw value unchanged.
        result = std::max(std::max(raw_damage, 0),
                          _canopy_landing_damage(dt, vz_before, canopy_physics));
    }
    _parachute_fall_touched = false;
    return result;
}

// Converts the landing speed into the free-fall distance that would produce it, then applies the
// ordinary distance-based damage range to that distance.
int PlayerBody::_canopy_landing_damage(double dt, double vz_before, bool canopy_physics) const {
    double g = 1.0;
    if (_world_parent != nullptr) g = _world_parent->get_gravity();
    if (!std::isfinite(g)) g = 1.0;
    if (!(dt > 0.0) || !std::isfinite(dt)) dt = 1.0 / 60.0;
    if (g <= 0.0 || !std::isfinite(vz_before)) return 0;

    // Advances the speed by the tick that made the landing, using the canopy step or the plain
    // fall step according to the physics in force, not the advertised state.
    const double landing = canopy_physics
                               ? flight::canopy_vz_step(vz_before, dt, g, flight_profile())
                               : (vz_before + dt * g) / (1.0 + dt);
    if (!(landing > 0.0)) return 0;
    double speed = 0.0;
    double distance = 0.0;
    // Drops an imaginary body from rest until it matches the landing speed. With this drag the
    // speed approaches g without passing it, so a faster landing would never be matched and the
    // step limit ends the loop with a very long fall.
    for (int i = 0; i < 1800; ++i) {
        speed = (speed + dt * g) / (1.0 + dt);
        if (speed >= landing) break;
        distance += speed * dt * 32.0;
    }
    const double fall = distance * g;
    const double min = movement_profile.falling_damage_min_distance;
    const double max = movement_profile.falling_damage_max_distance;
    double ratio = 0.0;
    // Linear between the two distances: with a range of 10 to 50, a fall of 30 gives 0.5. An empty
    // or inverted range becomes a plain threshold, which also avoids dividing by zero.
    if (max > min) {
        ratio = std::clamp((fall - min) / (max - min), 0.0, 1.0);
    } else {
        ratio = fall >= max ? 1.0 : 0.0;
    }
    int damage = static_cast<int>(std::trunc(movement_profile.falling_damage_max_damage * ratio));
    // The water multiplier is applied to damage already truncated, then truncated again: 12.5
    // becomes 12, and a multiplier of 0.3 then gives 3.
    if (z > WATER_LANDING_Z) {
        damage =
            static_cast<int>(std::trunc(damage * movement_profile.fall_on_water_damage_multiplier));
    }
    return damage;
}

}  // namespace kelvarn

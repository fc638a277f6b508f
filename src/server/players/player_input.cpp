/*
 * Buffers a player's input frames by label as they arrive, then simulates them in label order,
 * normally one per server tick. record_input_frame fills input_history, and simulate_tick drains
 * it through _consume_input_frame, which installs keys, actions and facing before running the
 * player's update. The cursor last_applied_input_loop ties the two halves together: labels at or
 * below it are over, small gaps above it are filled with guessed frames, and a late real frame can
 * still hand back a lost press. Starvation and backlog rules decide when a tick runs no frame, two
 * frames, or drops some. The rest answers lookups by label and packs the state into the outgoing
 * row; _reset_input_for_spawn must run for each new life so that old labels don't block new ones.
 */
#include "server/players/player_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/base/clock.h"
#include "server/combat/combat_scores.h"
#include "server/combat/lag_compensation.h"
#include "server/combat/shot_counters.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat.h"
#include "server/players/debug_parity.h"
#include "server/players/player.h"
#include "server/session/connection.h"
#include "server/world/world_manager.h"
#include "server/world/world_mutations.h"

namespace kelvarn {

namespace {

// Hover reaches the world object and the packed state byte only while jetpack_id has this value;
// with another pack the hover key is stored but has no effect there.
constexpr int BUILDER_PACK = 69;
constexpr int SECOND_PACK = 67;

// The range is inclusive at both ends. Its one user is the idle catch-up check, which refuses to
// double frames for a player carrying one of these ids.
bool is_pack(int id) {
    return id >= 66 && id <= 69;
}

// One NaN or infinite component rejects the whole vector. Such a value would otherwise reach the
// facing sum in _consume_input_frame and stay in the stored orientation for later frames.
bool finite3(const Vec3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

bool any_set(const MovementFlags& flags) {
    return std::any_of(flags.begin(), flags.end(), [](bool b) { return b; });
}

// One-frame input latch: on unless configured off.
bool latch_on(const KelvarnServer* server) {
    // Clamping turns every setting of 1 or more into on and every setting of 0 or less into off.
    // Without a server the latch counts as on.
    return server == nullptr ||
           std::clamp<std::int64_t>(server->config.movement_input_latch_frames, 0, 1) == 1;
}

// Gives the largest number of missing frames that may be guessed in a row, held within 0 to 9.
// Zero switches gap filling off; without a server the limit is 8.
std::int64_t gap_fill_limit(const KelvarnServer* server) {
    return server == nullptr ? 8
                             : std::clamp<std::int64_t>(server->config.input_gap_fill_limit, 0, 9);
}

// One simulated owner tick for the parity telemetry's input trace, when the server has one.
void trace_input_sample(KelvarnServer* server, const Player& player,
                        std::optional<std::int64_t> label, std::optional<MovementFlags> flags,
                        bool starved, bool synthesized) {
    if (server == nullptr || !server->debug_parity) return;
    server->debug_parity->write_input_sample(player, label, flags, starved, synthesized);
}

}  // namespace

// The order is part of the packed format: pack_input_flags uses the array position as the bit
// number, so up is bit 0 and sprint is bit 7. Moving an entry changes the byte sent.
MovementFlags InputState::movement_flags() const {
    return {up, down, left, right, jump, crouch, sneak, sprint};
}

// There are nine flags here, one too many for a byte packed by position, so pack_action_flags
// picks its bits by name instead.
ActionFlags InputState::action_flags() const {
    return {primary_fire, secondary_fire,     zoom,  can_pickup,     can_display_weapon,
            is_on_fire,   is_weapon_deployed, hover, palette_enabled};
}

// The cast holds only while this object is the base part of a real Player. A PlayerInput created
// on its own would make it undefined behaviour.
Player& PlayerInput::self() {
    return static_cast<Player&>(*this);
}
const Player& PlayerInput::self() const {
    return static_cast<const Player&>(*this);
}

// Returns null when the player has no connection, so callers must test the result or pass it to
// helpers that have a default for null.
KelvarnServer* PlayerInput::_input_server() const {
    const Player& p = self();
    return p.connection != nullptr ? &p.connection->server() : nullptr;
}

// --- arrival ----------------------------------------------------------------------------------

void PlayerInput::record_input_frame(std::int64_t label, const MovementFlags& flags,
                                     const Vec3& orientation,
                                     const std::optional<ActionFlags>& action_flags,
                                     std::optional<std::int64_t> received_server_tick,
                                     std::optional<std::int64_t> owner_sequence,
                                     std::optional<int> wire_unknown_byte) {
    Player& p = self();
    KelvarnServer* server = _input_server();
    // Set before any check that can refuse the frame, so stale, duplicate and rejected frames, and
    // those of a dead player, still count as a sign of life for _check_starvation_timeout.
    _last_client_data_at = monotonic_seconds();
    _record_label_arrival(label, action_flags);
    last_input_arrival_fresh = _observe_input_arrival_order(label, received_server_tick);
    if (!(p.alive && p.spawned)) return;

    // Claimed before the stale and duplicate checks, so a refused frame still moves the shared
    // owner timeline forward.
    const std::int64_t sequence = _claim_owner_sequence(owner_sequence);
    // The step for this label has already run or been skipped, so the frame can't be simulated any
    // more. _salvage_late_frame may still rescue its keys if that step was a guess; the frame
    // counts as stale and dropped either way.
    if (last_applied_input_loop && label <= *last_applied_input_loop) {
        _salvage_late_frame(label, flags, orientation, action_flags);
        ++input_frames_stale;
        ++input_frames_dropped;
        return;
    }
    if (input_history.contains(label)) {
        // The first copy wins.
        ++input_frames_stale;
        ++input_frames_dropped;
        return;
    }
    if (_label_far_ahead(label, received_server_tick)) return;

    BufferedInputFrame frame;
    frame.movement_flags = flags;
    // A bad facing costs only the facing: the keys and actions of the frame are still used, with
    // the last applied orientation in its place, or the player's current one if no frame has been
    // applied yet.
    if (finite3(orientation)) {
        frame.orientation = orientation;
    } else {
        anticheat::report(server, &p, "orientation_nonfinite");
        frame.orientation =
            _applied_orientation ? *_applied_orientation : Vec3{p.o_x, p.o_y, p.o_z};
    }
    frame.action_flags = action_flags;
    frame.received_server_tick = received_server_tick;
    frame.received_owner_sequence = sequence;
    // Counts only frames that get this far, starting at 1 after each spawn. Explosion impulses are
    // released by this number, not by label, so refused frames must not raise it.
    frame.received_input_sequence = ++_input_receive_sequence;
    if (wire_unknown_byte)
        frame.wire_unknown_byte = static_cast<std::uint8_t>(*wire_unknown_byte & 0xFF);
    // The version is taken at arrival. _backlog_pair_safe compares it with the version at
    // simulation time and refuses to double frames if the map changed while they waited.
    if (server != nullptr && server->world_manager) {
        frame.topology_version = server->world_manager->topology_version();
    }
    input_history.emplace(label, frame);

    // The lowest label is evicted first. That can be the frame just inserted, if it arrived out of
    // order into a full buffer.
    while (input_history.size() > INPUT_HISTORY_LIMIT) {
        input_history.erase(input_history.begin());
        ++input_frames_overflow;
        ++input_frames_dropped;
    }
}

// A frame without action flags leaves neither a zoom entry nor an arrival tick. The contains test
// keeps the tick of the first arrival, so a repeated label doesn't move it.
void PlayerInput::_record_label_arrival(std::int64_t label,
                                        const std::optional<ActionFlags>& actions) {
    if (!actions) return;
    _zoom_by_label.put(label, (*actions)[ACTION_ZOOM]);
    const KelvarnServer* server = _input_server();
    if (server == nullptr || _label_arrival_tick.contains(label)) return;
    _label_arrival_tick.put(label, server->loop_count);
}

// Input frames and owner anchors draw from this one counter, which makes their order comparable. A
// supplied number is returned unchanged but can only raise the counter: at 10, a supplied 7
// returns 7 and leaves 10, and the next call without a number gets 11.
std::int64_t PlayerInput::_claim_owner_sequence(std::optional<std::int64_t> supplied) {
    if (supplied) {
        _owner_timeline_sequence = std::max(_owner_timeline_sequence, *supplied);
        return *supplied;
    }
    return ++_owner_timeline_sequence;
}

// Returns true when the label is a new highest or the client's clock restarted, false for a repeat
// or a late frame. Late frames are also logged by how far they trail: with 100 as the newest
// label, 97 has a lateness of 3.
bool PlayerInput::_observe_input_arrival_order(std::int64_t label,
                                               std::optional<std::int64_t> received_server_tick) {
    if (!_input_newest_label || label > *_input_newest_label) {
        _input_newest_label = label;
        return true;
    }
    const std::int64_t lateness = *_input_newest_label - label;
    // Past this distance the frame isn't treated as late. The newest label moves down to it, so
    // that following frames are measured against the new clock instead of all counting as
    // reordered.
    if (lateness > INPUT_REORDER_MAX_FRAMES) {
        // The client's frame clock jumped back.
        _input_newest_label = label;
        return true;
    }
    if (lateness == 0) return false;

    ++input_frames_reordered;
    const std::int64_t tick = received_server_tick.value_or(0);
    // Late frames close together in time share one bucket that keeps the worst lateness, so a
    // burst can't push older events out of the bounded queue. A negative age, from a tick lower
    // than the bucket's, opens a new bucket.
    if (!_input_reorder_events.empty()) {
        InputReorderBucket& last = _input_reorder_events.back();
        const std::int64_t age = tick - last.tick;
        if (age >= 0 && age < INPUT_REORDER_BUCKET_TICKS) {
            last.lateness = std::max(last.lateness, lateness);
            return false;
        }
    }
    _input_reorder_events.push_back({tick, lateness});
    while (_input_reorder_events.size() > INPUT_REORDER_BUCKET_LIMIT)
        _input_reorder_events.pop_front();
    return false;
}

// Returns the worst lateness still inside the time window, or 0 if there is none. Expired buckets
// are removed on the way, so the call changes state and now_tick should not run ahead of the real
// tick.
std::int64_t PlayerInput::input_reorder_spread_frames(std::int64_t now_tick) {
    std::erase_if(_input_reorder_events, [now_tick](const InputReorderBucket& bucket) {
        return now_tick - bucket.tick > INPUT_REORDER_WINDOW_TICKS;
    });
    std::int64_t spread = 0;
    for (const auto& bucket : _input_reorder_events) spread = std::max(spread, bucket.lateness);
    return spread;
}

// A label must be too far ahead of both the server tick and the applied cursor to be reported;
// before a first frame is applied, only the server tick counts. It returns true, and so refuses
// the frame, only when enforcement is on. Otherwise the report is made and the frame is buffered
// as usual.
bool PlayerInput::_label_far_ahead(std::int64_t label,
                                   std::optional<std::int64_t> received_server_tick) {
    if (!received_server_tick) return false;
    if (label <= *received_server_tick + INPUT_LABEL_AHEAD_OF_SERVER) return false;
    if (last_applied_input_loop &&
        label <= *last_applied_input_loop + INPUT_LABEL_AHEAD_OF_APPLIED) {
        return false;
    }
    const KelvarnServer* server = _input_server();
    if (server == nullptr) return false;
    const bool enforced = server->config.anticheat.enforce_input_starvation;
    anticheat::report(
        server, &self(), "input_label_ahead", enforced,
        {{"label", std::to_string(label)},
         {"server_tick", std::to_string(*received_server_tick)},
         {"applied", last_applied_input_loop ? std::to_string(*last_applied_input_loop)
                                             : std::string("None")}});
    if (!enforced) return false;
    ++input_frames_rejected_ahead;
    return true;
}

void PlayerInput::_salvage_late_frame(std::int64_t label, const MovementFlags& flags,
                                      const Vec3& orientation,
                                      const std::optional<ActionFlags>& actions) {
    // Only a label whose step was guessed has anything to rescue. A frame that was simulated from
    // its real packet, or dropped from the backlog, isn't in this map.
    auto refill = _synthesized_labels.find(label);
    if (refill == _synthesized_labels.end()) return;
    // Salvaged at most once.
    const SynthesizedInput assumed = refill->second;
    _synthesized_labels.erase(refill);
    ++input_frames_salvaged;

    if (latch_on(_input_server()) && last_applied_input_loop == label) {
        // Nothing newer was simulated: the real packet drives the next step.
        _pending_packet_flags = flags;
        _pending_packet_loop = label;
        // With a valid facing the next step no longer has to average over a guess, so the mark is
        // cleared. With a non-finite one the keys are still taken, but the guessed facing and the
        // mark stay.
        if (finite3(orientation)) {
            _applied_orientation = orientation;
            _orientation_after_synth = false;
        }
    } else if (flags[MOVE_JUMP] && !assumed.movement_flags[MOVE_JUMP] &&
               !_pending_packet_flags[MOVE_JUMP] &&
               std::none_of(input_history.begin(), input_history.end(), [](const auto& entry) {
                   return entry.second.movement_flags[MOVE_JUMP];
               })) {
        // The step that should have jumped is past, so the press is kept for _consume_input_frame
        // to merge into the next real frame. It isn't kept if the guess already jumped, or if the
        // pending packet or a buffered frame still holds jump, since the press then arrives
        // without help.
        if (!_press_latch_flags) _press_latch_flags = IDLE_INPUT_FLAGS;
        (*_press_latch_flags)[MOVE_JUMP] = true;
        ++input_presses_latched;
    }

    // Hover is the one action rescued this way, under the same rule: nothing is latched if the
    // guess, the last applied actions or a waiting frame already has it.
    if (!actions || !(*actions)[ACTION_HOVER]) return;
    const auto hover_in = [](const std::optional<ActionFlags>& a) {
        return a && (*a)[ACTION_HOVER];
    };
    if (hover_in(assumed.action_flags) || hover_in(_applied_action_flags)) return;
    for (const auto& entry : input_history) {
        if (hover_in(entry.second.action_flags)) return;
    }
    if (!_press_latch_actions) _press_latch_actions = ActionFlags{};
    (*_press_latch_actions)[ACTION_HOVER] = true;
    ++input_presses_latched;
}

void PlayerInput::update_input(bool up, bool down, bool left, bool right, bool jump, bool crouch,
                               bool sneak, bool sprint) {
    // The crouch-press detector follows arrivals and bot input only, never simulated frames.
    bool crouch_pressed = false;
    if (!_applying_buffered_frame) {
        // A press is a change from released to held. The arrivals released, held, held, released,
        // held give two presses, not three.
        crouch_pressed = crouch && !_crouch_edge_held;
        _crouch_edge_held = crouch;
    }
    input.up = up;
    input.down = down;
    input.left = left;
    input.right = right;
    input.jump = jump;
    input.crouch = crouch;
    input.sneak = sneak;
    input.sprint = sprint;
    // The old value must be saved before jump_held is overwritten; in the other order both would
    // be equal and a new press would look like a held key.
    jump_last_held = jump_held;
    jump_held = jump;
    if (crouch_pressed) {
        Player& p = self();
        if (KelvarnServer* server = p.get_server(); server != nullptr && p.alive) {
            combat_scores::record_teabag_crouch(server, p);
        }
    }
}

void PlayerInput::update_action_input(bool primary, bool secondary, bool zoom, bool can_pickup,
                                      bool can_display_weapon, bool is_on_fire,
                                      bool is_weapon_deployed, bool hover, bool palette_enabled) {
    input.primary_fire = primary;
    input.secondary_fire = secondary;
    input.zoom = zoom;
    input.can_pickup = can_pickup;
    input.can_display_weapon = can_display_weapon;
    input.is_on_fire = is_on_fire;
    input.is_weapon_deployed = is_weapon_deployed;
    input.hover = hover;
    input.palette_enabled = palette_enabled;
    Player& p = self();
    if (p._world_object) {
        // input.hover keeps the raw key, while the world object sees it only with the matching
        // pack. Changing jetpack_id alone therefore doesn't refresh this flag until actions are
        // installed again.
        p._world_object->flags.hover = hover && p.jetpack_id == BUILDER_PACK;
        p._sync_cached_vectors();
    }
}

// The mark is set around the call so that update_input leaves the crouch-press detector alone.
// Without it, the same crouch could be judged once on arrival and again when its frame is
// simulated.
void PlayerInput::_install_buffered_keys(const MovementFlags& k) {
    _applying_buffered_frame = true;
    update_input(k[MOVE_UP], k[MOVE_DOWN], k[MOVE_LEFT], k[MOVE_RIGHT], k[MOVE_JUMP],
                 k[MOVE_CROUCH], k[MOVE_SNEAK], k[MOVE_SPRINT]);
    _applying_buffered_frame = false;
}

void PlayerInput::_install_actions(const ActionFlags& a) {
    update_action_input(a[ACTION_PRIMARY], a[ACTION_SECONDARY], a[ACTION_ZOOM],
                        a[ACTION_CAN_PICKUP], a[ACTION_CAN_DISPLAY_WEAPON], a[ACTION_IS_ON_FIRE],
                        a[ACTION_WEAPON_DEPLOYED], a[ACTION_HOVER], a[ACTION_PALETTE_ENABLED]);
}

// --- per-tick consumption ---------------------------------------------------------------------

void PlayerInput::simulate_tick(double dt) {
    Player& p = self();
    // Called ahead of every early return and before any movement of this tick, so it also covers
    // dead players and bots.
    lag_compensation::record_player(p);
    if (!(p.alive && p.spawned)) return;
    if (p.is_bot) {
        p.update(dt);
        return;
    }
    KelvarnServer* server = _input_server();
    // True means the connection has just been told to disconnect, so no frame is spent on this
    // player.
    if (_check_starvation_timeout(server)) return;

    // upper_bound finds the first label above the cursor, so everything up to and including the
    // cursor goes. With the cursor at 50 and 49, 50, 51 buffered, two frames are dropped and 51
    // stays.
    if (last_applied_input_loop) {
        const auto stale_end = input_history.upper_bound(*last_applied_input_loop);
        const auto stale =
            static_cast<std::int64_t>(std::distance(input_history.begin(), stale_end));
        input_history.erase(input_history.begin(), stale_end);
        input_frames_stale += stale;
        input_frames_dropped += stale;
    }

    if (input_history.empty()) {
        // The body waits, frozen, for the client's next frame.
        ++input_starved_ticks;
        ++_starved_streak;
        _backlog_over_ticks = 0;
        // A true result means the gravity step already ran the player's update. Otherwise only the
        // reload moves on and the body stays where it is.
        if (!_starvation_gravity_step(server, dt)) _tick_idle();
        trace_input_sample(server, p, std::nullopt, std::nullopt, true, false);
        return;
    }

    _starved_streak = 0;
    // Asked before the first frame is consumed, because the policy examines the two labels after
    // the cursor and consuming one would shift them. The first step can kill the player, so life,
    // spawn state and the next label are tested again before the second.
    const bool second = _input_backlog_policy(server);
    _consume_input_frame(server, dt);
    if (second && p.alive && p.spawned && last_applied_input_loop &&
        input_history.contains(*last_applied_input_loop + 1)) {
        ++input_frames_catchup;
        _consume_input_frame(server, dt);
    }
}

void PlayerInput::_store_queue_delay(std::int64_t delay) {
    input_queue_delays.push_back(delay);
    while (input_queue_delays.size() > INPUT_QUEUE_DELAY_LIMIT) input_queue_delays.pop_front();
}

// Called after the step, so the stored position is where the frame left the player, not where it
// began.
void PlayerInput::_record_eye(std::int64_t label, const Vec3& orientation) {
    const Player& p = self();
    _eye_history.put(label, EyeRecord{{p.x, p.y, p.z}, orientation});
}

void PlayerInput::_consume_input_frame(KelvarnServer* server, double dt) {
    Player& p = self();
    // The buffer must not be empty here. simulate_tick makes sure of it, and _input_backlog_policy
    // leaves at least one frame behind when it drops some.
    const std::int64_t label = input_history.begin()->first;

    // With the cursor at 10, label 13 as the lowest and a limit of 8, the gap is 3: this call
    // guesses 11, the next guesses 12, and only the one after consumes 13. The real frame stays
    // buffered meanwhile. A limit of 8 allows gaps up to 9, which is eight missing frames.
    const std::int64_t gap_limit = gap_fill_limit(server);
    if (gap_limit > 0 && last_applied_input_loop) {
        const std::int64_t gap = label - *last_applied_input_loop;
        // A wider gap is a client clock jump: never refilled.
        if (gap > 1 && gap <= gap_limit + 1) {
            _synthesize_missing_frame(*last_applied_input_loop + 1, dt);
            return;
        }
    }

    // A copy, since the erase below destroys the map entry and the frame is used to the end of the
    // method.
    const BufferedInputFrame frame = input_history.begin()->second;
    input_history.erase(input_history.begin());
    if (frame.received_server_tick && server != nullptr) {
        _store_queue_delay(
            std::max<std::int64_t>(0, server->loop_count - *frame.received_server_tick));
    }
    _current_input_receive_sequence = frame.received_input_sequence;
    _current_input_owner_sequence = frame.received_owner_sequence;

    const bool latch = latch_on(server);
    MovementFlags keys = frame.movement_flags;
    if (latch) {
        // The step of a frame moves with the previous packet's keys, but its own crouch.
        keys = _pending_packet_flags;
        keys[MOVE_CROUCH] = frame.movement_flags[MOVE_CROUCH];
        // These fields name the packet the keys came from, not the step. Under the latch, step 12
        // usually names 11; if 12 was guessed, step 13 still names 11.
        _applied_input_source_loop = _pending_packet_loop;
        _applied_input_source_received_server_tick = _pending_packet_received_server_tick;
        _applied_input_source_received_owner_sequence = _pending_packet_received_owner_sequence;
    } else {
        _applied_input_source_loop = label;
        _applied_input_source_received_server_tick = frame.received_server_tick;
        _applied_input_source_received_owner_sequence = frame.received_owner_sequence;
    }

    Vec3 facing = frame.orientation;
    if (latch && _applied_orientation) {
        facing = *_applied_orientation;
        // The first real step after a guess turns halfway between the last known facing and its
        // own, which softens the jump. Facings (1,0,0) and (0,1,0) sum to length 1.414 and give
        // (0.707, 0.707, 0). Opposite facings sum to almost zero, which can't be normalised, so
        // the last known one is kept.
        if (_orientation_after_synth) {
            const Vec3 sum{(*_applied_orientation)[0] + frame.orientation[0],
                           (*_applied_orientation)[1] + frame.orientation[1],
                           (*_applied_orientation)[2] + frame.orientation[2]};
            const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
            if (length > 1e-06) facing = {sum[0] / length, sum[1] / length, sum[2] / length};
        }
    }
    _orientation_after_synth = false;

    // The cursor moves before the update runs, so a step that throws is not tried again: its frame
    // is already out of the buffer and its label counts as applied.
    last_applied_input_loop = label;
    last_applied_input_synthesized = false;

    if (_press_latch_flags) {
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = keys[i] || (*_press_latch_flags)[i];
        _press_latch_flags.reset();
    }
    // A latched action waits until a frame carries action flags, while latched movement keys are
    // spent on the next real frame whatever it holds.
    std::optional<ActionFlags> actions = frame.action_flags;
    if (actions && _press_latch_actions) {
        for (std::size_t i = 0; i < actions->size(); ++i) {
            (*actions)[i] = (*actions)[i] || (*_press_latch_actions)[i];
        }
        _press_latch_actions.reset();
    }

    p.set_orientation_vector(facing[0], facing[1], facing[2]);
    _install_buffered_keys(keys);
    if (actions) _install_actions(*actions);

    // Stores the frame's own flags, without the latched press, so that a rescued hover lasts one
    // frame and doesn't count as the client's current state.
    _applied_action_flags = frame.action_flags;
    _applied_orientation = frame.orientation;
    // The frame becomes the pending packet only after the keys for this step were chosen. Done
    // earlier, the latch would read the frame's own keys and lose its one-frame delay.
    _pending_packet_flags = frame.movement_flags;
    _pending_packet_loop = label;
    _pending_packet_received_server_tick = frame.received_server_tick;
    _pending_packet_received_owner_sequence = frame.received_owner_sequence;
    _pending_packet_wire_unknown_byte = frame.wire_unknown_byte;
    ++input_frames_applied;

    p._apply_velocity_impulses_through(label);
    p._apply_explosion_impulses_through(frame.received_input_sequence);

    // The step may run with a borrowed facing. Restoring the frame's own facing on failure too
    // keeps that borrowed value from staying on the player.
    try {
        p.update(dt);
    } catch (...) {
        p.set_orientation_vector(frame.orientation[0], frame.orientation[1], frame.orientation[2]);
        throw;
    }
    // The step of L ends facing L's own direction, which is also the facing recorded for L.
    p.set_orientation_vector(frame.orientation[0], frame.orientation[1], frame.orientation[2]);
    _record_eye(label, frame.orientation);
    trace_input_sample(server, p, label, keys, false, false);
}

// Stands in for a frame that hasn't arrived by repeating the last packet's keys and facing. The
// pending packet fields are left alone, so several guesses in a row repeat the same real packet.
// Actions are not installed again and press latches are not spent.
void PlayerInput::_synthesize_missing_frame(std::int64_t label, double dt) {
    Player& p = self();
    const MovementFlags keys = _pending_packet_flags;
    const Vec3 facing = _applied_orientation.value_or(Vec3{p.o_x, p.o_y, p.o_z});

    last_applied_input_loop = label;
    last_applied_input_synthesized = true;
    _orientation_after_synth = true;
    // Remembers what was assumed so that _salvage_late_frame can compare it with the real packet.
    // Once a label is evicted by the limit, its late packet is simply dropped.
    _synthesized_labels.insert_or_assign(label, SynthesizedInput{keys, _applied_action_flags});
    while (_synthesized_labels.size() > SYNTHESIZED_LABEL_LIMIT) {
        _synthesized_labels.erase(_synthesized_labels.begin());
    }

    p.set_orientation_vector(facing[0], facing[1], facing[2]);
    _install_buffered_keys(keys);
    ++input_frames_synthesized;
    // Explosion impulses wait for a real frame: they count real receives.
    p._apply_velocity_impulses_through(label);
    p.update(dt);
    _record_eye(label, facing);
    trace_input_sample(_input_server(), p, label, keys, false, true);
}

// Measures how long a simulated player has sent nothing, reports it once per silent stretch, and
// disconnects if enforcement is on. It returns true only when it has just called disconnect.
bool PlayerInput::_check_starvation_timeout(KelvarnServer* server) {
    Player& p = self();
    const double now = monotonic_seconds();
    // A pause of the simulation, a map change or a death is not silence.
    if (!_last_simulated_at || now - *_last_simulated_at > 1.0) _starvation_baseline = now;
    _last_simulated_at = now;
    if (server == nullptr) return false;
    const double timeout = server->config.anticheat.starvation_timeout_seconds;
    // Written as a negation so that a NaN setting switches the check off too, along with zero and
    // negative values.
    if (!(timeout > 0.0)) return false;

    // Silence is counted from the latest of three moments: the last resume of simulation, the
    // spawn, and the last received data. A player who spawned two seconds ago therefore has at
    // most two seconds of silence, however old the last packet is.
    double latest = std::max(_starvation_baseline, p.spawned_at);
    if (_last_client_data_at) latest = std::max(latest, *_last_client_data_at);
    if (now - latest < timeout) {
        _starvation_timeout_flagged = false;
        return false;
    }
    if (_starvation_timeout_flagged) return false;
    _starvation_timeout_flagged = true;
    const bool enforced = server->config.anticheat.enforce_input_starvation;
    anticheat::report(server, &p, "input_starvation_timeout", enforced,
                      {{"seconds", combat::fixed(now - latest, 2)}});
    if (!enforced || p.connection == nullptr) return false;
    p.connection->disconnect(ERROR_TIMEOUT);
    return true;
}

// Keeps a player who has stopped sending from hanging in the air, by running physics without
// movement keys. The label cursor doesn't move, so frames that arrive later are still accepted.
// Returns true only if the update ran.
bool PlayerInput::_starvation_gravity_step(KelvarnServer* server, double dt) {
    Player& p = self();
    if (server == nullptr) return false;
    const std::int64_t limit = server->config.anticheat.starvation_airborne_ticks;
    // The streak already includes the current tick. With a limit of 30, ticks 1 to 29 stay frozen
    // and steps begin on tick 30. A limit of 0 or less switches this off.
    if (limit <= 0 || _starved_streak < limit) return false;
    if (p.grounded || p.wade) return false;
    const bool enforced = server->config.anticheat.enforce_input_starvation;
    // Once per starved stretch, on the tick the streak reaches the limit.
    if (_starved_streak == limit) {
        anticheat::report(server, &p, "input_starvation_airborne", enforced,
                          {{"ticks", std::to_string(_starved_streak)}});
    }
    if (!enforced) return false;
    MovementFlags neutral = IDLE_INPUT_FLAGS;
    // Crouch is carried over so that the body keeps its posture; releasing it would be a change
    // the client never sent.
    neutral[MOVE_CROUCH] = input.crouch;
    _install_buffered_keys(neutral);
    input.hover = false;
    ++input_frames_starvation_steps;
    p.update(dt);
    return true;
}

// Decides whether this tick may simulate a second frame, and may drop frames itself. Catch-up has
// separate start and stop marks so that it doesn't flicker: with a cap of 10, the delay must
// exceed 10 for more than tick_rate counted ticks to start it, and it lasts until the delay is 5
// or less.
bool PlayerInput::_input_backlog_policy(KelvarnServer* server) {
    if (input_history.empty() || server == nullptr) return false;
    if (_retail_idle_backlog_pair_safe(server)) return true;
    const auto& lowest = input_history.begin()->second;
    if (!lowest.received_server_tick) return false;
    const std::int64_t delay = server->loop_count - *lowest.received_server_tick;
    // At least 1, so that a zero or negative setting can't make every frame overdue or let the
    // drop below empty the buffer.
    const std::int64_t cap = std::max<std::int64_t>(1, server->config.anticheat.backlog_max_frames);

    if (_backlog_catchup) {
        if (delay <= std::max<std::int64_t>(1, cap / 2)) {
            _backlog_catchup = false;
            _backlog_over_ticks = 0;
            return false;
        }
    } else {
        if (delay <= cap) {
            _backlog_over_ticks = 0;
            return false;
        }
        ++_backlog_over_ticks;
        if (_backlog_over_ticks <= server->tick_rate) return false;
        const bool enforced = server->config.anticheat.enforce_input_backlog;
        anticheat::report(
            server, &self(), "input_backlog", enforced,
            {{"delay", std::to_string(delay)}, {"depth", std::to_string(input_history.size())}});
        // Clearing the counter without enforcement makes the next report wait for the full count
        // again instead of repeating each tick.
        if (!enforced) {
            _backlog_over_ticks = 0;
            return false;
        }
        _backlog_catchup = true;
    }

    // Simulating two frames is preferred because no input is lost. Only when the pair is refused
    // are the oldest frames above the cap dropped: a depth of 14 with a cap of 10 drops 4.
    if (_backlog_pair_safe(server)) return true;
    const auto depth = static_cast<std::int64_t>(input_history.size());
    if (depth > cap) _drop_backlog_frames(static_cast<std::size_t>(depth - cap));
    return false;
}

// Tells whether the next two labels can both run in this tick. Both must be buffered with no gap,
// since a hole would turn one of the steps into a guess. The remaining tests refuse whenever
// something is in progress that depends on one step per tick.
bool PlayerInput::_backlog_pair_safe(KelvarnServer* server) const {
    const Player& p = self();
    if (!last_applied_input_loop) return false;
    const auto first = input_history.find(*last_applied_input_loop + 1);
    const auto second = input_history.find(*last_applied_input_loop + 2);
    if (first == input_history.end() || second == input_history.end()) return false;
    const BufferedInputFrame& a = first->second;
    const BufferedInputFrame& b = second->second;
    if (server != nullptr && server->world_manager) {
        const std::uint64_t version = server->world_manager->topology_version();
        if (a.topology_version != version || b.topology_version != version) return false;
    }
    // A queued terrain edit commits only after this tick's simulation, so a second frame could
    // run against a map that lacks an edit its client had already made.
    if (server != nullptr && server->world_mutations &&
        server->world_mutations->pending_count() > 0)
        return false;
    if (!p._pending_velocity_impulses.empty() || !p._pending_explosion_impulses.empty()) {
        return false;
    }
    if (p.jetpack_active || p._jetpack_physics_active ||
        p._jetpack_activation_defer_remaining > 0 || p._jetpack_exhaustion_tail_remaining > 0) {
        return false;
    }
    if (p.parachute_active || p._parachute_physics_active || p._parachute_deploy_pending ||
        !p._parachute_physics_schedule.empty()) {
        return false;
    }
    // A jump could start a pack or parachute in the middle of the pair. The pending packet is
    // tested as well because under the latch its keys drive the first of the two steps.
    if ((p.jetpack_id != 0 || p.parachute_id != 0) &&
        (a.movement_flags[MOVE_JUMP] || b.movement_flags[MOVE_JUMP] ||
         _pending_packet_flags[MOVE_JUMP])) {
        return false;
    }
    const auto hover = [](const BufferedInputFrame& f) {
        return f.action_flags && (*f.action_flags)[ACTION_HOVER];
    };
    // A frame without action flags counts as not hovering.
    return !hover(a) && !hover(b);
}

// Lets a motionless player work off waiting frames early, without the delay having to pass the
// backlog cap. Each test must show that two steps in one tick would look the same as two steps in
// two ticks, so new movement state that breaks this needs a test here.
bool PlayerInput::_retail_idle_backlog_pair_safe(KelvarnServer* server) const {
    const Player& p = self();
    // Only a stock client: a flight-capable one predicts its own pair of frames differently.
    if (p.is_bot || p.connection == nullptr || p.connection->flight_profile_capable) return false;
    // At least three frames must wait, so that one is left for the next tick after the pair is
    // consumed.
    if (input_history.size() <= 2) return false;
    if (!p.grounded || p.wade) return false;
    if (std::abs(p.vx) > 1e-07 || std::abs(p.vy) > 1e-07 || std::abs(p.vz) > 1e-07) return false;
    if (is_pack(p.jetpack_id)) return false;
    // Tested even though both buffered frames are checked below: under the latch the first step
    // moves with these keys.
    if (any_set(_pending_packet_flags)) return false;
    if (_press_latch_flags && any_set(*_press_latch_flags)) return false;
    if (_press_latch_actions &&
        std::any_of(_press_latch_actions->begin(), _press_latch_actions->end(),
                    [](bool b) { return b; })) {
        return false;
    }
    if (input.up || input.down || input.left || input.right || input.jump || input.crouch ||
        input.sprint || input.hover) {
        return false;
    }
    // Must come before the two at() calls: it proves that the cursor is set and both labels are
    // present, without which they would fail.
    if (!_backlog_pair_safe(server)) return false;
    const BufferedInputFrame& a = input_history.at(*last_applied_input_loop + 1);
    const BufferedInputFrame& b = input_history.at(*last_applied_input_loop + 2);
    if (any_set(a.movement_flags) || any_set(b.movement_flags)) return false;
    // The actions must match each other and the last applied ones, so that running the pair
    // changes no action state. Two frames that both lack action flags match only if the last
    // applied frame lacked them too.
    if (a.action_flags != b.action_flags || a.action_flags != _applied_action_flags) return false;
    if (a.action_flags) {
        const ActionFlags& f = *a.action_flags;
        for (std::size_t i = 0; i < f.size(); ++i) {
            const bool allowed = i == ACTION_CAN_PICKUP || i == ACTION_CAN_DISPLAY_WEAPON ||
                                 i == ACTION_PALETTE_ENABLED;
            if (f[i] && !allowed) return false;
        }
    }
    // Refuses if an entry is closer than 4 units, compared as a squared distance to avoid the
    // root. Offsets (2,2,2) give 12 and refuse; (4,0,0) gives exactly 16 and passes.
    for (const auto& entry : p._build_player_collision_positions()) {
        const double dx = entry.x - p.x, dy = entry.y - p.y, dz = entry.z - p.z;
        if (dx * dx + dy * dy + dz * dz < 16.0) return false;
    }
    return true;
}

// Skips the oldest frames without moving the player, yet carries over what later steps rely on:
// the keys and facing for the latch, the actions, and the impulses due by then. Under the latch,
// the last dropped frame's keys drive the next step.
void PlayerInput::_drop_backlog_frames(std::size_t count) {
    Player& p = self();
    for (std::size_t i = 0; i < count && !input_history.empty(); ++i) {
        const std::int64_t label = input_history.begin()->first;
        const BufferedInputFrame frame = input_history.begin()->second;
        input_history.erase(input_history.begin());
        // The label cursor moves past it, so it is never refilled.
        last_applied_input_loop = label;
        last_applied_input_synthesized = false;
        _pending_packet_flags = frame.movement_flags;
        _pending_packet_loop = label;
        _pending_packet_received_server_tick = frame.received_server_tick;
        _pending_packet_received_owner_sequence = frame.received_owner_sequence;
        _pending_packet_wire_unknown_byte = frame.wire_unknown_byte;
        _applied_orientation = frame.orientation;
        if (frame.action_flags) _install_actions(*frame.action_flags);
        p._apply_velocity_impulses_through(label);
        p._apply_explosion_impulses_through(frame.received_input_sequence);
        ++input_frames_backlog_dropped;
        ++input_frames_dropped;
    }
}

// The reload keeps running through a starved tick although the body is frozen.
void PlayerInput::_tick_idle() {
    self()._advance_reload_and_announce();
}

InputQueueDelayStats PlayerInput::input_queue_delay_stats() const {
    InputQueueDelayStats stats;
    stats.samples = input_queue_delays.size();
    if (input_queue_delays.empty()) return stats;
    std::vector<std::int64_t> sorted(input_queue_delays.begin(), input_queue_delays.end());
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle values: delays 1, 2, 3, 4 give 3. The
    // early return above keeps the index valid.
    stats.p50 = sorted[sorted.size() / 2];
    stats.max = sorted.back();
    return stats;
}

// --- label histories, owner anchors, WorldUpdate row ------------------------------------------

std::optional<Vec3> PlayerInput::eye_at_loop(std::optional<std::int64_t> label) const {
    if (!label) return std::nullopt;
    // Guessed frames have a record too, but frames dropped from the backlog don't, so a label
    // below the cursor can still be missing.
    const EyeRecord* record = _eye_history.find(*label);
    return record ? std::optional<Vec3>(record->eye) : std::nullopt;
}

std::optional<Vec3> PlayerInput::orientation_at_loop(std::optional<std::int64_t> label) const {
    if (!label) return std::nullopt;
    const EyeRecord* record = _eye_history.find(*label);
    return record ? std::optional<Vec3>(record->orientation) : std::nullopt;
}

bool PlayerInput::zoom_for_action(std::optional<std::int64_t> label) const {
    // The zoom recorded for a shot's own frame may already show the state after the shot.
    if (!label || _zoom_by_label.empty()) return input.zoom;
    const std::int64_t l = *label;
    // One zoomed frame among the label and those just before it is enough, so a shot that ends the
    // zoom still counts as zoomed.
    for (std::int64_t back = 0; back <= ZOOM_ACTION_LOOKBACK; ++back) {
        const bool* zoom = _zoom_by_label.find(l - back);
        if (zoom && *zoom) return true;
    }
    // With no record for the shot's frame or the one before it, the answer is zoomed; missing data
    // isn't held against the player. Otherwise the nearest earlier record decides, and if none
    // lies within the search range the answer is false.
    if (!_zoom_by_label.contains(l) && !_zoom_by_label.contains(l - 1)) return true;
    for (std::int64_t older = l - 1; older >= l - ZOOM_ACTION_SEARCH; --older) {
        if (const bool* zoom = _zoom_by_label.find(older)) return *zoom;
    }
    return false;
}

std::optional<std::int64_t> PlayerInput::label_arrival_tick(
    std::optional<std::int64_t> label) const {
    if (!label) return std::nullopt;
    const std::int64_t* tick = _label_arrival_tick.find(*label);
    return tick ? std::optional<std::int64_t>(*tick) : std::nullopt;
}

// The sequence comes from the same counter as input frames, which later shows whether this row was
// queued before a given frame arrived.
void PlayerInput::record_owner_anchor(std::int64_t stamp, const Vec3& position,
                                      const Vec3& velocity,
                                      std::optional<std::int64_t> queued_server_tick,
                                      std::optional<std::int64_t> owner_sequence) {
    const std::int64_t sequence = _claim_owner_sequence(owner_sequence);
    _owner_anchor_history.push_back(
        OwnerAnchor{stamp, position, velocity, queued_server_tick, sequence});
    while (_owner_anchor_history.size() > OWNER_ANCHOR_HISTORY_LIMIT)
        _owner_anchor_history.pop_front();
    last_advertised_owner_position = position;
    self()._note_parachute_owner_row();
}

// Picks the latest queued row that has both a lower stamp and a lower sequence than the input.
// With rows 8 (sequence 20) and 9 (sequence 22), an input labelled 10 with sequence 22 gets row 8,
// because row 9 is not strictly earlier. Without a sequence only the stamp filters.
std::optional<OwnerAnchor> PlayerInput::_owner_anchor_entry_before_input(
    std::optional<std::int64_t> source_label, std::optional<std::int64_t> owner_sequence) const {
    if (!source_label) return std::nullopt;
    const OwnerAnchor* best = nullptr;
    for (const OwnerAnchor& anchor : _owner_anchor_history) {
        // A row stamped S is built only after frame S was simulated.
        if (anchor.stamp >= *source_label) continue;
        if (owner_sequence && anchor.queued_owner_sequence >= *owner_sequence) continue;
        if (best == nullptr || anchor.queued_owner_sequence > best->queued_owner_sequence)
            best = &anchor;
    }
    return best ? std::optional<OwnerAnchor>(*best) : std::nullopt;
}

Vec3 PlayerInput::_owner_anchor_before_input(std::optional<std::int64_t> source_label,
                                             std::optional<std::int64_t> owner_sequence) const {
    if (!source_label) return last_advertised_owner_position;
    const auto anchor = _owner_anchor_entry_before_input(source_label, owner_sequence);
    // When no row qualifies, as at the start of a life, the spawn point stands in. A missing label
    // is different and gets the last advertised position.
    return anchor ? anchor->position : _spawn_owner_anchor;
}

// Flag i becomes bit i, so holding up and jump gives 1 + 16 = 17. Eight flags fill the byte
// exactly; a ninth would be lost in the cast.
std::uint8_t PlayerInput::pack_input_flags() const {
    const MovementFlags keys = input.movement_flags();
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i]) byte = static_cast<std::uint8_t>(byte | (1u << i));
    }
    return byte;
}

std::uint8_t PlayerInput::pack_action_flags() const {
    const Player& p = self();
    unsigned byte = 0;
    if (input.primary_fire) byte |= WU_ACTION_PRIMARY;
    if (input.secondary_fire) byte |= WU_ACTION_SECONDARY;
    // Reports whether the pack is actually running, not whether its key is held. The second bit is
    // only ever sent together with the first.
    if (p.jetpack_active) {
        byte |= WU_ACTION_JETPACK;
        if (p.jetpack_id == SECOND_PACK) byte |= WU_ACTION_JETPACK_SECOND;
    }
    if (input.can_display_weapon) byte |= WU_ACTION_DISPLAY_WEAPON;
    // The server's burning state, not the client's own bit.
    if (p.on_fire) byte |= WU_ACTION_ON_FIRE;
    if (input.zoom) byte |= WU_ACTION_ZOOM;
    if (input.is_weapon_deployed) byte |= WU_ACTION_WEAPON_DEPLOYED;
    return static_cast<std::uint8_t>(byte);
}

std::uint8_t PlayerInput::pack_state_flags() const {
    const Player& p = self();
    unsigned byte = 0;
    if (p.parachute_active) byte |= WU_STATE_CANOPY;
    if (p.disguised) byte |= WU_STATE_DISGUISE;
    // The hover key alone is not enough: with another pack the bit stays clear, matching what
    // update_action_input gives the world object.
    if (p.jetpack_id == BUILDER_PACK && input.hover) byte |= WU_STATE_BUILDER_HOVER;
    if (p.touching_goo) byte |= WU_STATE_GOO;
    return static_cast<std::uint8_t>(byte);
}

WorldUpdateSnapshot PlayerInput::world_update_snapshot() const {
    const Player& p = self();
    WorldUpdateSnapshot row;
    row.position = {p.x, p.y, p.z};
    row.orientation = {p.o_x, p.o_y, p.o_z};
    row.velocity = {p.vx, p.vy, p.vz};
    row.ping = 0;
    row.ack_loop = wu_ack_loop;
    // The cast cuts off any fraction, so a health of 0.6 would be sent as 0.
    row.health = static_cast<int>(p.health);
    row.input_byte = pack_input_flags();
    row.action_byte = pack_action_flags();
    row.state_byte = pack_state_flags();
    row.tool = p.tool;
    // 255 stands for no pickup, so it can't also serve as a real pickup id in this row.
    row.pickup_id = p.pickup_id ? static_cast<int>(*p.pickup_id) : 255;
    row.jetpack_fuel = p.jetpack_fuel;
    row.spawn_protection_remaining = p.spawn_protection_remaining();
    row.trailing = 0.0;
    return row;
}

// Wipes the input state of the previous life so that its frames, guesses and latched presses can't
// act on the new one. The owner timeline counter isn't reset and keeps rising across lives.
void PlayerInput::_reset_input_for_spawn(const Vec3& spawn_point) {
    input = InputState{};
    // Bots never reach the frame path in simulate_tick, so no buffered frame would set this flag
    // for them.
    if (self().is_bot) input.can_display_weapon = true;
    input_history.clear();
    _input_receive_sequence = 0;
    _synthesized_labels.clear();
    _press_latch_flags.reset();
    _press_latch_actions.reset();
    _crouch_edge_held = false;
    _applying_buffered_frame = false;
    jump_held = false;
    jump_last_held = false;

    // With no cursor, the first frame of the new life is accepted whatever its label and triggers
    // no gap filling.
    last_applied_input_loop.reset();
    last_applied_input_synthesized = false;
    _pending_packet_flags = IDLE_INPUT_FLAGS;
    _pending_packet_loop.reset();
    _pending_packet_received_server_tick.reset();
    _pending_packet_received_owner_sequence.reset();
    _pending_packet_wire_unknown_byte.reset();
    _applied_input_source_loop.reset();
    _applied_input_source_received_server_tick.reset();
    _applied_input_source_received_owner_sequence.reset();
    _applied_orientation.reset();
    _applied_action_flags.reset();
    _orientation_after_synth = false;
    _current_input_receive_sequence.reset();
    _current_input_owner_sequence.reset();
    _starved_streak = 0;
    // Makes the next _check_starvation_timeout start its count from that moment, so time spent
    // dead isn't taken for silence.
    _last_simulated_at.reset();
    _starvation_timeout_flagged = false;
    _backlog_over_ticks = 0;
    _backlog_catchup = false;

    _eye_history.clear();
    _owner_anchor_history.clear();
    // Both positions start at the spawn point, so _owner_anchor_before_input has a valid answer
    // before a first row is recorded.
    last_advertised_owner_position = spawn_point;
    _spawn_owner_anchor = spawn_point;
}

}  // namespace kelvarn

/*
 * Decides at which ticks a player's own row is due in world updates, and keeps the per-player
 * memory that decision rests on. row_due() and has_transition() read that memory without changing
 * it; record() updates it for a row, with the jump hold worked out from the stamp, the input
 * history and the round trip. A changed jetpack or parachute flag makes a row due at once, ahead
 * of both the jump hold and the interval. The maps are keyed by player id and keep their entries
 * until forget_player().
 */
#include "server/session/world_update_owner_rows.h"

#include <algorithm>
#include <cmath>

#include "server/base/server_config.h"
#include "server/combat/lag_compensation.h"
#include "server/players/player.h"
#include "server/session/connection.h"

namespace kelvarn {

namespace {

// Longest and shortest hold after a jump, in ticks; frames the hold adds beyond the round trip.
constexpr std::int64_t JUMP_HOLD_MAX_TICKS = 120;
constexpr std::int64_t JUMP_HOLD_MIN_TICKS = 15;
constexpr std::int64_t JUMP_HOLD_MARGIN_FRAMES = 3;
// Caps the round trip at 1000 * 60 / 1000 = 60 frames, and stands in for one that is not finite.
constexpr double JUMP_HOLD_RTT_LIMIT_MS = 1000.0;
constexpr double CLIENT_FRAMES_PER_SECOND = 60.0;

bool flight_capable(const Player& player) {
    return player.connection != nullptr && player.connection->flight_profile_capable;
}

}  // namespace

OwnerRowSettings OwnerRowSettings::from(const ServerConfig& config,
                                        std::int64_t broadcast_interval) {
    OwnerRowSettings settings;
    settings.include_self = config.worldupdate_include_self;
    // The largest of the three wins, so a configured 0 with a broadcast every 2 ticks gives 2. The
    // airborne intervals leave the broadcast out because row_due() never lets them go below this
    // one.
    settings.ground_interval =
        std::max({std::int64_t{1}, broadcast_interval, config.worldupdate_self_row_interval});
    settings.airborne_interval =
        std::max<std::int64_t>(1, config.worldupdate_airborne_self_row_interval);
    settings.retail_airborne_interval =
        std::max<std::int64_t>(1, config.worldupdate_retail_airborne_self_row_interval);
    settings.loop_offset = config.worldupdate_loop_offset;
    return settings;
}

double replication_rtt_ms(const Player& player) {
    return lag_compensation::shooter_rtt_ms(player);
}

bool OwnerRowPolicy::self_row_is_safe(const Player&) {
    return true;
}

std::int64_t OwnerRowPolicy::owner_stamp(const Player& player, std::int64_t loop_offset) {
    if (!player.last_applied_input_loop) return 0;
    // Clamped so a negative offset cannot give a negative stamp: loop 3 with offset -5 yields 0,
    // the same as no applied input.
    return std::max<std::int64_t>(0, *player.last_applied_input_loop + loop_offset);
}

bool OwnerRowPolicy::jump_hold_allowed(const Player& p) {
    if (p.connection == nullptr || p.connection->flight_profile_capable || p.is_bot) return false;
    return !p.jetpack_active && !p._jetpack_physics_active &&
           p._jetpack_activation_defer_remaining <= 0 &&
           p._jetpack_exhaustion_tail_remaining <= 0 && !p.parachute_active &&
           !p._parachute_physics_active && !p._parachute_deploy_pending;
}

bool OwnerRowPolicy::row_due(const Player& player, std::int64_t loop_count,
                             const OwnerRowSettings& settings) const {
    if (!settings.include_self || !self_row_is_safe(player)) return false;
    if (!player.last_applied_input_loop || player.last_applied_input_synthesized) return false;
    // Must come before the hold and interval checks, or a flag change would wait for them.
    if (has_transition(player, settings)) return true;

    if (const auto jump = _retail_jump_recovery.find(player.id);
        jump != _retail_jump_recovery.end() && player.airborne && jump_hold_allowed(player)) {
        const std::int64_t applied = *player.last_applied_input_loop;
        const RetailJumpRecovery& hold = jump->second;
        // Either bound ends the hold: applied input passing `through`, or the tick reaching
        // `expiry`, which frees a player whose input has stalled.
        if (hold.launch <= applied && applied <= hold.through && loop_count < hold.expiry) {
            return false;
        }
    }

    std::int64_t interval = settings.ground_interval;
    if (player.airborne) {
        interval = std::max(interval, flight_capable(player) ? settings.airborne_interval
                                                             : settings.retail_airborne_interval);
    }
    const auto last = _last_self_row_loop.find(player.id);
    // A player without a recorded row is due immediately.
    return last == _last_self_row_loop.end() || loop_count - last->second >= interval;
}

bool OwnerRowPolicy::has_transition(const Player& player, const OwnerRowSettings& settings) const {
    if (!settings.include_self || !player.last_applied_input_loop) return false;
    if (!self_row_is_safe(player)) return false;
    const auto jetpack = _last_advertised_jetpack_active.find(player.id);
    const auto canopy = _last_advertised_parachute_active.find(player.id);
    // No entry counts as told "off", so a new player with both flags off has no transition.
    const bool told_jetpack = jetpack != _last_advertised_jetpack_active.end() && jetpack->second;
    const bool told_canopy = canopy != _last_advertised_parachute_active.end() && canopy->second;
    return player.jetpack_active != told_jetpack || player.parachute_active != told_canopy;
}

void OwnerRowPolicy::record(Player& player, std::int64_t stamp, std::int64_t loop_count,
                            bool transition) {
    record_jump(player, stamp, loop_count);
    settle(player, loop_count);
    // The row's position and velocity, read without building the whole row again.
    player.record_owner_anchor(stamp, Vec3{player.x, player.y, player.z},
                               Vec3{player.vx, player.vy, player.vz}, loop_count);
    // The caller must work out `transition` before this call: settle() has just stored the current
    // flags, so has_transition() would now answer false.
    if (transition) player.note_jetpack_transition_sent(player.jetpack_active, stamp);
}

void OwnerRowPolicy::settle(const Player& player, std::int64_t loop_count) {
    _last_self_row_loop[player.id] = loop_count;
    _last_advertised_jetpack_active[player.id] = player.jetpack_active;
    _last_advertised_parachute_active[player.id] = player.parachute_active;
}

// Anything left behind would pass to a later player with the same id, such as an old row tick
// delaying the first row.
void OwnerRowPolicy::forget_player(int player_id) {
    _last_self_row_loop.erase(player_id);
    _last_advertised_jetpack_active.erase(player_id);
    _last_advertised_parachute_active.erase(player_id);
    _retail_jump_recovery.erase(player_id);
}

void OwnerRowPolicy::record_jump(const Player& player, std::int64_t stamp,
                                 std::int64_t loop_count) {
    if (!jump_hold_allowed(player)) {
        _retail_jump_recovery.erase(player.id);
        return;
    }
    if (!player.last_retail_jump_loop) return;
    const std::int64_t launch = *player.last_retail_jump_loop;
    if (!player.airborne) {
        // Holds nothing, but remembers that this launch is handled.
        _retail_jump_recovery[player.id] = {launch, stamp - 1, loop_count};
        return;
    }
    const auto known = _retail_jump_recovery.find(player.id);
    // Later rows of the same launch leave the hold as it is; otherwise each would push the expiry
    // further out.
    if (known != _retail_jump_recovery.end() && known->second.launch >= launch) return;

    // The client replays its correction under the old label until its input catches up with
    // the newest frame it had sent when this row reaches it.
    std::int64_t newest = stamp;
    if (!player.input_history.empty()) {
        newest = std::max(newest, player.input_history.rbegin()->first);
    }
    double rtt = replication_rtt_ms(player);
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (!std::isfinite(rtt)) rtt = JUMP_HOLD_RTT_LIMIT_MS;
    rtt = std::clamp(rtt, 0.0, JUMP_HOLD_RTT_LIMIT_MS);
    const auto rtt_frames =
        static_cast<std::int64_t>(std::ceil(rtt * CLIENT_FRAMES_PER_SECOND / 1000.0));
    const std::int64_t through = newest + rtt_frames + JUMP_HOLD_MARGIN_FRAMES;
    // With stamp 1000, newest input 1006 and a 100 ms round trip, `through` is 1006 + 6 + 3 = 1015
    // and the span 2 * 15 = 30 ticks.
    const std::int64_t span =
        std::min(JUMP_HOLD_MAX_TICKS, std::max(JUMP_HOLD_MIN_TICKS, 2 * (through - stamp)));
    _retail_jump_recovery[player.id] = {launch, through, loop_count + span};
}

}  // namespace kelvarn

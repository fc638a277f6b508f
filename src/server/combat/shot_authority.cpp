// Deciding one trigger pull: state and rules, validation against the eyes and aims the server
// simulated, the weapon's cadence, then resolution under lag compensation.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "server/base/clock.h"
#include "server/base/logging.h"
#include "server/bots/senses/stimulus_bus.h"
#include "server/combat/action_clock.h"
#include "server/combat/combat_scores.h"
#include "server/combat/combat_system.h"
#include "server/combat/lag_compensation.h"
#include "server/data/game_rules.h"
#include "server/data/weapons.h"
#include "server/host/kelvarn_server.h"
#include "server/moderation/anticheat_report.h"
#include "server/online/profile_stats.h"
#include "server/players/class_selection.h"
#include "server/players/player.h"
#include "shared/packets/action_packets.h"
#include "shared/packets/combat_packets.h"
#include "shared/retail_enums.h"

namespace kelvarn {
namespace {

using combat::fixed;
using combat::Point;
using combat::shortest;

// The logger is a function-local static, so it is built on the first call and shared by every
// later one.
const Logger& log() {
    static const Logger logger = get_logger("server.combat");
    return logger;
}

double dot(const Point& a, const Point& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The unit form of a server-side vector; none when it is missing, not finite or zero.
std::optional<Point> unit_of(const std::optional<Point>& vector) {
    // The test on the optional comes first because the normalizer takes a plain point; its own
    // empty result is passed straight on.
    return vector ? combat::_normalize(*vector) : std::nullopt;
}

// Passes a point through unchanged, or turns it into none when a coordinate is NaN or infinite, so
// callers need only one test for a usable position.
std::optional<Point> finite_point(const std::optional<Point>& point) {
    if (!point || !combat::_finite((*point)[0], (*point)[1], (*point)[2])) return std::nullopt;
    return point;
}

}  // namespace

// Runs the refusals first, then validation, then the cadence gate, and only after that touches
// stats, disguise, broadcasts and the world. The return value tells whether the shot resolved to a
// hit or a dig, so false covers an admitted miss as well as a refused packet.
bool CombatSystem::handle_shot(Player& player, const packets::ShootPacket& packet) {
    const auto drop = [&](std::string_view reason) {
        _log_shot_drop(player, packet, reason);
        return false;
    };
    if (!(player.alive && player.spawned)) return drop("not_spawned");
    if (!get_rules(server.config).is_tool_enabled(player.tool)) {
        return drop("tool_disabled_by_rules");
    }
    // A missing mode counts as one that forbids shooting while carrying, so the refusal also holds
    // when no mode is loaded.
    if (player.pickup_burdensome && !(server.mode && server.mode->shoot_with_intel)) {
        return drop("carrying_objective");
    }
    // The spade is let through even when it does not count as a weapon tool; the same flag later
    // picks dig and melee resolution instead of pellets.
    const bool melee = player.is_spade_tool();
    if (!player.is_weapon_tool() && !melee) return drop("held_tool_not_a_weapon");

    // Cleared before validation so that a reason left by an earlier packet cannot be logged for
    // this one.
    _shot_drop_reason.reset();
    const std::optional<ShotValidation> validation = _validate_shot_packet(player, packet);
    if (!validation) return drop(_shot_drop_reason.value_or("malformed_packet"));

    const weapons::WeaponProfile& profile = player.get_weapon_profile();
    // One clock reading serves cadence, the anticheat report, the bot stimulus and pellet spread,
    // so they all agree on when this shot happened.
    const double now = monotonic_seconds();
    const std::int64_t label = packet.loop_count;

    bool admitted = false;
    if (player.tool == retail::ASSAULT_RIFLE_TOOL) {
        admitted = _accept_assault_burst_packet(player, packet, profile, now);
    } else if (player.tool == retail::MINIGUN_TOOL) {
        admitted = _accept_minigun_packet(player, packet, now);
    } else if (player.tool == retail::MG_TOOL) {
        // The mount is checked before consume_shot, so an unmounted trigger pull never reaches the
        // cadence state.
        if (!_mounted_machine_gun_authorized(player, &server)) {
            _reject(player, "mg_fire_unmounted");
            return drop("mg_fire_unmounted");
        }
        admitted = player.consume_shot(now, MG_DEPLOYED_SHOOT_INTERVAL, label);
    } else {
        // Every remaining tool, the spade included, uses the fire interval of its own profile.
        admitted = player.consume_shot(now, profile.fire_interval, label);
    }
    if (!admitted) {
        // Cadence refusals have their own log call, which also takes the time, instead of going
        // through drop.
        _log_cadence_drop(player, packet, now);
        return false;
    }

    // From here on the shot counts. Everything above can still refuse, so moving these side
    // effects up would charge players for shots that never happened.
    player.disguised = false;
    profile_stats::shot(&player);
    combat_scores::record_shot(&server, player);
    // Must be matched by _end_shot_tally on every way out; nothing between here and the try block
    // returns early.
    _begin_shot_tally(player);
    anticheat_report::observe_shot(&server, &player, label, {packet.x, packet.y, packet.z},
                                   {packet.ori_x, packet.ori_y, packet.ori_z}, now);

    // A melee swing neither ends spawn protection nor sends shoot feedback.
    if (!melee) {
        player.end_spawn_protection();
        packets::ShootFeedbackPacket feedback;
        // This is the server's own loop number, narrowed to 32 bits, not the label the client put
        // on its packet.
        feedback.loop_count = static_cast<std::int32_t>(server.loop_count);
        feedback.shooter_id = player.id;
        feedback.tool_id = player.tool;
        feedback.shot_on_world_update = packet.shot_on_world_update;
        // Only the low byte of the seed is passed on: 0x1234 goes out as 0x34.
        feedback.seed = packet.seed & 0xFF;
        server.broadcast(feedback.generate(), &player, false);
    }
    if (server.bot_stimuli) {
        server.bot_stimuli->publish(bots::StimulusKind::SHOT, {packet.x, packet.y, packet.z},
                                    player.id, player.team, bots::SHOT_STIMULUS_RADIUS,
                                    bots::SHOT_STIMULUS_LIFETIME, now);
    }

    const Point origin{packet.x, packet.y, packet.z};
    // Validation has already refused an orientation that cannot be normalized, so the fallback
    // axis merely keeps the expression total.
    const Point direction =
        combat::_normalize(packet.ori_x, packet.ori_y, packet.ori_z).value_or(Point{1, 0, 0});

    // The tally is folded whatever resolution does; the rewind scope removes itself.
    bool result = false;
    // The rewind object lives inside this block, so it is destroyed before the tally is ended,
    // both on normal exit and when an exception unwinds into the handler.
    try {
        const auto rewind = lag_compensation::compensated(*this, server, player, packet);
        if (melee) {
            // Dig and strike are stored separately before being combined; joining the calls with
            // || would skip the strike whenever the dig succeeded.
            const bool dug = _resolve_spade_dig(player, origin, direction, packet,
                                                &validation->eyes, validation->slack);
            const bool struck =
                _resolve_melee_hit(player, origin, direction, &validation->eyes, validation->slack);
            result = dug || struck;
        } else {
            _observe_pellet_seed(player, packet);
            // The loop does not stop at the first hit: each pellet is resolved, and one success is
            // enough to make the result true.
            for (const Point& pellet :
                 _seeded_pellet_directions(player, direction, profile, packet, now)) {
                if (_resolve_hitscan(player, pellet, origin)) result = true;
            }
            // Uses the tally's pellet hits rather than the result, and checks that the tally
            // belongs to this shooter, before deciding whether to log a near miss.
            const bool took_health =
                _shot_tally && _shot_tally->shooter == &player && _shot_tally->pellet_hits > 0;
            if (!took_health) _log_near_miss(player, packet, origin, direction, profile);
        }
    } catch (...) {
        _end_shot_tally(player);
        throw;
    }
    _end_shot_tally(player);
    return result;
}

// The reload state is broadcast only when the player really started reloading; a refused request
// is silent.
bool CombatSystem::handle_weapon_reload(Player& player) {
    if (!player.start_reload()) return false;
    player._broadcast_reload_state(false);
    return true;
}

// Hard checks on origin, line of sight and aim apply to everyone. The tighter drift checks skip
// bots and refuse only when their enforce setting is on, otherwise they just record. A refusal
// leaves its text in _shot_drop_reason for the caller; success returns the eyes and slack that
// melee resolution reuses.
std::optional<ShotValidation> CombatSystem::_validate_shot_packet(
    Player& player, const packets::ShootPacket& packet) {
    // A decoded packet always carries the six fields, so "malformed_packet" is left to the
    // decoder, which refuses a short body before it gets here.
    const auto refuse = [&](std::string reason) -> std::optional<ShotValidation> {
        _shot_drop_reason = std::move(reason);
        return std::nullopt;
    };
    // Must come first: comparisons with NaN are false, so a NaN error would slip through the
    // "greater than allowed" tests below.
    if (!combat::_finite(packet.x, packet.y, packet.z, packet.ori_x, packet.ori_y, packet.ori_z)) {
        log().debug("Rejecting shoot packet from %s with non-finite values", player.name);
        return refuse("non_finite_values");
    }
    const Point origin{packet.x, packet.y, packet.z};
    const std::optional<Point> aim = combat::_normalize(packet.ori_x, packet.ori_y, packet.ori_z);
    if (!aim) {
        log().debug("Rejecting shoot packet from %s with zero orientation", player.name);
        return refuse("zero_orientation");
    }

    const std::int64_t label = packet.loop_count;
    const combat::ReferenceEyes refs = combat::reference_eyes(player, label);
    if (refs.candidates.empty()) return refuse("no_server_eye");

    // Starts at infinity so the first candidate always replaces it; the empty list was refused
    // above.
    double nearest = std::numeric_limits<double>::infinity();
    for (const Point& eye : refs.candidates)
        nearest = std::min(nearest, combat::_distance(eye, origin));
    if (!(nearest <= combat::SHOT_ORIGIN_TOLERANCE)) {
        _reject(player, "shot_origin_far", {{"distance", fixed(nearest, 2)}});
        return refuse("shot_origin_far(" + fixed(nearest, 2) + ")");
    }
    const world::WorldManager* world = server.world_manager.get();
    // One eye with a clear segment to the origin is enough, and it need not be the nearest one,
    // although the nearest distance is what gets reported.
    const bool seen =
        std::any_of(refs.candidates.begin(), refs.candidates.end(),
                    [&](const Point& eye) { return combat::segment_clear(world, eye, origin); });
    if (!seen) {
        _reject(player, "shot_origin_occluded", {{"distance", fixed(nearest, 2)}});
        return refuse("shot_origin_occluded");
    }

    const AntiCheatConfig& anticheat = server.config.anticheat;
    // Slack is granted only when the eye at the packet's label is unknown; with that eye at hand
    // the comparison needs no lag allowance.
    const double slack = refs.at_label ? 0.0 : combat::lag_slack(player);
    if (!player.is_bot) {
        const std::optional<Point> current = finite_point(player.eye());
        // The error is the smaller distance to the label's eye and the current eye: 0.8 and 0.3
        // give 0.3. With neither available it falls back to the nearest candidate.
        double error = std::numeric_limits<double>::infinity();
        if (refs.at_label) error = combat::_distance(*refs.at_label, origin);
        if (current) error = std::min(error, combat::_distance(*current, origin));
        if (!refs.at_label && !current) error = nearest;
        const double allowed = anticheat.shot_origin_tolerance + slack;
        combat::AnticheatStats& stats = combat::anticheat_stats(player);
        // Counted before the limit is tested, so the histogram holds accepted shots too; shots
        // measured without a label eye are kept apart.
        auto& histogram = refs.at_label ? stats.origin_error : stats.origin_error_fallback;
        ++histogram[combat::bucket_label(error, combat::ORIGIN_ERROR_BUCKETS)];
        if (error > allowed) {
            const combat::Details details{{"error", fixed(error, 3)},
                                          {"allowed", fixed(allowed, 3)},
                                          {"ref", refs.at_label ? "loop" : "current"}};
            if (anticheat.enforce_shot_origin) {
                _reject(player, "shot_origin_drift", details);
                return refuse("shot_origin_drift(" + fixed(error, 2) + ")");
            }
            // Without enforcement the drift is recorded and validation carries on.
            _observe(player, "shot_origin_drift", details);
        }
    }

    const std::optional<Point> label_aim = unit_of(player.orientation_at_loop(label));
    const std::optional<Point> current_aim = unit_of(player.orientation());
    if (!label_aim && !current_aim) return refuse("no_server_orientation");
    // The label's aim comes first: the soft check measures against it when it exists.
    const bool by_label = label_aim.has_value();
    // Reading current_aim without a test is sound here, because the case where both aims are
    // missing has just returned.
    const double first_dot = by_label ? dot(*aim, *label_aim) : dot(*aim, *current_aim);
    double best = first_dot;
    // The hard check takes the better of the two aims, while the soft check keeps first_dot. A
    // shot 20 degrees off the label's aim but exactly on the current one passes here and is still
    // measured as 20 degrees below.
    if (by_label && current_aim) best = std::max(best, dot(*aim, *current_aim));
    if (best < SHOT_ORIENTATION_DOT_TOLERANCE) {
        _reject(player, "shot_direction_mismatch", {{"dot", fixed(best, 3)}});
        return refuse("shot_direction_mismatch(" + fixed(best, 2) + ")");
    }

    if (!player.is_bot) {
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos yields
        // NaN and the angle limit would never trigger.
        const double first = std::clamp(first_dot, -1.0, 1.0);
        const double angle = std::acos(first) * 180.0 / std::numbers::pi;
        combat::AnticheatStats& stats = combat::anticheat_stats(player);
        auto& histogram = by_label ? stats.aim_angle : stats.aim_angle_fallback;
        ++histogram[combat::bucket_label(angle, combat::AIM_ANGLE_BUCKETS)];
        if (angle > anticheat.aim_direction_tolerance_deg) {
            const combat::Details details{
                {"angle_deg", fixed(angle, 2)},
                {"allowed_deg", shortest(anticheat.aim_direction_tolerance_deg)},
                {"ref", by_label ? "loop" : "current"},
                {"tool", std::to_string(player.tool)}};
            if (anticheat.enforce_aim_direction) {
                _reject(player, "aim_direction_mismatch", details);
                return refuse("aim_direction_mismatch(" + fixed(angle, 1) + "deg)");
            }
            _observe(player, "aim_direction_mismatch", details);
        }
    }

    return ShotValidation{refs.candidates, slack};
}

// The first round of a burst goes through consume_shot and opens a record; later rounds are
// admitted against that record until it is full, too old, or the label comes too soon, and then
// the packet is treated as a new first round.
bool CombatSystem::_accept_assault_burst_packet(Player& player, const packets::ShootPacket& packet,
                                                const weapons::WeaponProfile& profile, double now) {
    const std::int64_t label = packet.loop_count;
    const auto found = _assault_bursts.find(player.id);
    if (found != _assault_bursts.end()) {
        AssaultBurst& burst = found->second;
        // Lets a burst continue by client label when its packets arrive too late for the
        // wall-clock window. With a loop interval of 5, labels 1 to 10 past the first would
        // qualify.
        const bool continues_by_label =
            action_clock::label_plausible(player, label) && burst.first_loop &&
            label - *burst.first_loop > 0 &&
            label - *burst.first_loop <= 2 * ASSAULT_BURST_LOOP_INTERVAL;
        if (burst.count < ASSAULT_BURST_SIZE &&
            label - burst.last_loop >= ASSAULT_BURST_LOOP_INTERVAL &&
            (now - burst.started_at <= ASSAULT_BURST_WINDOW || continues_by_label)) {
            // Follow-up rounds ride on the burst's first admission, not on the fire lane.
            if (player.ammo_clip <= 0 || player.reloading) return false;
            // Follow-up rounds bypass consume_shot, so the clip is reduced here by hand. An empty
            // clip or a reload refuses outright and does not fall through to open a new burst.
            --player.ammo_clip;
            ++burst.count;
            burst.last_loop = label;
            player._note_auto_reload_floor(label, profile.fire_interval);
            return true;
        }
    }
    if (!player.consume_shot(now, profile.fire_interval, label)) return false;
    // Written only after admission, replacing any earlier burst; this round is number one, and its
    // label is both first and last.
    _assault_bursts[player.id] = AssaultBurst{1, label, label, now};
    return true;
}

// Estimates the current firing interval from the last admitted shot, demands a slightly shorter
// gap from consume_shot, and stores the estimate only if the shot is admitted, so refused packets
// do not advance the spin.
bool CombatSystem::_accept_minigun_packet(Player& player, const packets::ShootPacket& packet,
                                          double now) {
    // The client shortens its interval while a button is down and lengthens it at rest; the
    // server sees the buttons only as each packet finds them, so it models the spin.
    const std::int64_t label = packet.loop_count;
    const bool pre_spun = player.input.secondary_fire;
    const bool still_firing = player.input.primary_fire;
    // Used as it stands only when the player has no earlier run on record.
    double interval = pre_spun ? MINIGUN_INTERVAL_MIN : MINIGUN_FIRST_SHOT_INTERVAL;
    if (const auto found = _minigun_runs.find(player.id); found != _minigun_runs.end()) {
        const MinigunRun& run = found->second;
        double gap = std::max(0.0, now - run.last_packet_at);
        if (action_clock::label_plausible(player, label) && run.loop) {
            const double label_gap =
                static_cast<double>(label - *run.loop) / action_clock::TICK_RATE;
            // The label gap replaces the arrival gap only if it is not negative and exceeds the
            // arrival gap by no more than the link's stall time. The bound matters because a
            // longer gap earns a larger cut in the interval below.
            if (label_gap >= 0.0 && label_gap <= action_clock::link_stall_seconds(player) + gap) {
                gap = label_gap;
            }
        }
        interval = run.interval;
        if (gap <= interval + MINIGUN_CONTINUITY_SLACK ||
            (still_firing && gap <= MINIGUN_HELD_GAP_LIMIT)) {
            // Continuous fire speeds up in proportion to the time passed: an interval of 0.20 with
            // a ramp of 0.1 per second and a gap of 0.2 becomes 0.18.
            interval -= MINIGUN_INTERVAL_RAMP_PER_SECOND * gap;
        } else if (pre_spun) {
            interval = MINIGUN_INTERVAL_MIN;
        } else {
            // After a real pause the interval grows back with the gap, but not beyond the
            // first-shot value.
            interval = std::min(MINIGUN_FIRST_SHOT_INTERVAL,
                                interval + MINIGUN_INTERVAL_RECOVER_PER_SECOND * gap);
        }
    }
    // Bounds the outcome of every branch, including the ramp, which could otherwise fall below the
    // minimum after a long held gap.
    interval = std::clamp(interval, MINIGUN_INTERVAL_MIN, MINIGUN_INTERVAL_INITIAL);
    // Tolerates packets arriving somewhat early: an interval of 0.115 asks for a gap of 0.1,
    // unless the minimum is larger. The run stores the undivided interval, so the allowance does
    // not compound from shot to shot.
    const double next_gap = std::max(MINIGUN_INTERVAL_MIN, interval / 1.15);
    if (!player.consume_shot(now, next_gap, label)) return false;
    _minigun_runs[player.id] = MinigunRun{now, interval, label};
    return true;
}

}  // namespace kelvarn

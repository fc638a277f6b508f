// The gate between the worker's expiring intents and the game: stale or foreign intents are
// dropped, look-dependent actions are latched until the view converges, converged actions are
// committed one per tick through the gateway, and results are fed back to the next frame.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "server/base/clock.h"
#include "server/bots/controller/engagement.h"
#include "server/bots/runtime/bot_director.h"
#include "server/data/weapons.h"
#include "server/entities/deployable_stock.h"
#include "server/host/kelvarn_server.h"
#include "server/world/world_manager.h"

namespace kelvarn::bots {

namespace {

Vector3 eye_of(const Player& player) {
    return {player.eye_x, player.eye_y, player.eye_z};
}

// ORIENTED is left out although it is latched like these two, so losing the right to shoot does
// not cancel an oriented action.
bool weapon_kind(BotActionKind kind) {
    return kind == BotActionKind::FIRE || kind == BotActionKind::MELEE;
}

}  // namespace

// Accepts intents that match the bot's present generation, life, map and mode, then updates the
// latch and the target lock. Accepting an intent does not run its own action; that happens later
// through _run_due_action.
void BotDirector::_drain_intents(double now) {
    for (Shared<BotIntent>& intent : supervisor->drain_intents(INTENTS_PER_TICK)) {
        RuntimeBot* runtime = _record(intent->bot_id);
        if (runtime == nullptr || !_runtime_is_live(*runtime)) continue;
        if (intent->bot_generation != runtime->generation) continue;
        // A negative life id ties the intent to no particular life and skips this test.
        if (intent->life_id >= 0 && intent->life_id != runtime->player->replication_generation)
            continue;
        if (intent->map_epoch != _map_epoch || intent->mode_epoch != _mode_epoch) continue;
        // Only a topology newer than the director's own is refused; an intent planned on an older
        // one still passes.
        if (intent->topology_version > _topology_version) continue;
        if (intent->expires_at <= now) continue;
        // Frames must rise strictly, which drops duplicates and late arrivals.
        if (intent->frame_id <= runtime->last_intent_frame) continue;
        // The bot's motor runs only every few ticks: an action whose intent is replaced before
        // it ran is carried out now, since the worker asked for it once and will not again.
        if (const Shared<BotIntent> replaced = runtime->intent;
            replaced && replaced->expires_at > now &&
            (replaced->life_id < 0 || replaced->life_id == runtime->player->replication_generation))
            _run_due_action(*runtime, *replaced, now);
        // This runs after the replaced intent had its turn, so an action latched a moment ago can
        // be cancelled here too. Equal or lower priority leaves the latch alone, except when the
        // bot stops breaching: a swing meant for the wall has no purpose once the movement has
        // changed.
        if (runtime->pending_action) {
            if (static_cast<int>(intent->priority) >
                static_cast<int>(runtime->pending_action_priority)) {
                _clear_pending_action(*runtime);
            } else if (runtime->intent &&
                       runtime->intent->movement.affordance == MovementAffordance::BREACH &&
                       intent->movement.affordance != MovementAffordance::BREACH) {
                _clear_pending_action(*runtime);
            }
        }
        runtime->last_intent_frame = intent->frame_id;
        runtime->intent = intent;
        // Visible players alone refresh the lock. Any other look leaves it as it was, and it then
        // runs out after LOCK_LEASE.
        if (intent->look && intent->look->visible && intent->look->target_player_id >= 0) {
            const LookIntent& look = *intent->look;
            // A new target restarts the settling time and the burst. The fire lane is assumed
            // clear, but the probe time of zero makes a fresh probe due at once.
            if (look.target_player_id != runtime->lock_player_id) {
                runtime->lock_started_at = now;
                runtime->wall_probe_clear = true;
                runtime->next_wall_probe_at = 0.0;
                runtime->burst_remaining = 0;
                const Vector3 eye = eye_of(*runtime->player);
                const double bearing = std::atan2(look.target.y - eye.y, look.target.x - eye.x);
                // Wrapping gives the shorter way round, so a target just across the half-turn does
                // not count as a large swing.
                const double error = wrap_angle(bearing - runtime->aim.yaw);
                // A turn of more than 0.35 radians adds yaw noise in the direction of the turn,
                // less for a skilled bot. At skill 0.5 a draw of 0.1 adds 0.05, and at skill 1
                // nothing is added.
                if (std::abs(error) > 0.35) {
                    const double kick =
                        runtime->rng.uniform(0.05, 0.18) * (1.0 - runtime->profile.skill);
                    runtime->aim.yaw_noise += (error > 0 ? 1.0 : -1.0) * kick;
                }
            }
            runtime->lock_player_id = look.target_player_id;
            runtime->lock_generation = look.target_generation;
            // Renewed for a known target as well, while lock_started_at stays, so aim keeps
            // settling as long as the same player is tracked.
            runtime->lock_confirmed_at = now;
        }
    }
}

// Returns true and changes nothing when the player may shoot. Otherwise it removes what could
// still lead to a shot or swing: the latch, its queue entry, the weapon part of the intent, the
// burst and the lock. It can clear pending_action, so callers must look at that again afterwards.
bool BotDirector::_enforce_weapon_capability(RuntimeBot& runtime) {
    Player& player = *runtime.player;
    if (_can_shoot(player)) return true;
    bool active = false;
    if (runtime.pending_action && weapon_kind(runtime.pending_action->kind)) {
        active = true;
        // A queued entry is always the latched action or a stale one; both go.
        std::erase_if(_pending_gateway_actions, [&](const PendingGatewayAction& entry) {
            return entry.player_id == player.id;
        });
        _clear_pending_action(runtime);
    }
    if (runtime.intent) {
        const BotIntent& intent = *runtime.intent;
        const bool weapon_action = weapon_kind(intent.action.kind);
        // A breach intent without an action can still carry the aim, tool or zoom of a swing, so
        // it is stripped as well.
        const bool breach_aim =
            intent.action.kind == BotActionKind::NONE &&
            intent.movement.affordance == MovementAffordance::BREACH &&
            (intent.look || intent.tool_id >= 0 || intent.secondary_fire || intent.zoom);
        if (weapon_action) active = true;
        if (weapon_action || breach_aim) {
            // The intent is shared, so a copy is edited and other holders keep theirs intact.
            // Movement survives in the copy, and the bot goes on walking.
            auto stripped = std::make_shared<BotIntent>(intent);
            stripped->action = BotAction{};
            stripped->look.reset();
            stripped->tool_id = -1;
            stripped->secondary_fire = false;
            stripped->zoom = false;
            runtime.intent = std::move(stripped);
        }
    }
    if (runtime.burst_remaining > 0 || weapon_kind(runtime.action_primary_kind) ||
        player.is_weapon_tool() || player.is_spade_tool())
        active = true;
    // The action keys are released only if something weapon-like was going on, so other work is
    // not interrupted by a check that runs often. Hover keeps its value.
    if (active) {
        runtime.action_primary_until_loop = -1;
        runtime.action_primary_kind = BotActionKind::NONE;
        _set_action_state(runtime, false, false, false, runtime.action_hover);
    }
    runtime.burst_remaining = 0;
    runtime.next_fire_at = 0.0;
    runtime.lock_player_id = -1;
    return false;
}

// Copies what the action needs out of the intent, so it can wait for the view even after a newer
// intent arrives. The new serial makes queue entries for an earlier latch stale, and the deadline
// outlasts the intent by ACTION_CONVERGENCE_GRACE.
void BotDirector::_latch_action(RuntimeBot& runtime, const BotIntent& intent) {
    runtime.pending_action = intent.action;
    ++runtime.pending_action_serial;
    runtime.pending_action_life_id = intent.life_id;
    runtime.pending_action_look =
        intent.look ? std::optional<Vector3>(intent.look->target) : std::nullopt;
    runtime.pending_action_visible = intent.look && intent.look->visible;
    runtime.pending_action_deadline = intent.expires_at + ACTION_CONVERGENCE_GRACE;
    runtime.pending_action_priority = intent.priority;
    runtime.pending_action_secondary = intent.secondary_fire;
    runtime.pending_action_zoom = intent.zoom;
    runtime.pending_action_breach = intent.movement.affordance == MovementAffordance::BREACH;
}

void BotDirector::_run_due_action(RuntimeBot& runtime, const BotIntent& intent, double now) {
    const BotAction& action = intent.action;
    // The frame id is the guard against running one intent twice, since both the motor and the
    // intent drain may come here. It is recorded before the action runs, so a refused action is
    // not repeated either.
    if (action.kind == BotActionKind::NONE || runtime.last_action_frame == intent.frame_id) return;
    runtime.last_action_frame = intent.frame_id;
    // These kinds depend on where the bot looks and go through the latch. The rest are carried out
    // at once and report their result directly.
    if (action.kind == BotActionKind::FIRE || action.kind == BotActionKind::MELEE ||
        action.kind == BotActionKind::ORIENTED) {
        _latch_action(runtime, intent);
    } else {
        const bool accepted = _execute_task_action(runtime, action);
        _record_action_result(runtime, action, accepted, now);
    }
}

void BotDirector::_clear_pending_action(RuntimeBot& runtime) {
    runtime.pending_action.reset();
    // Clearing also moves the serial on, so an entry already waiting in the gateway queue no
    // longer matches and is skipped by drain_actions.
    ++runtime.pending_action_serial;
    runtime.pending_action_look.reset();
    runtime.pending_action_visible = false;
    runtime.pending_action_deadline = 0.0;
    runtime.pending_action_priority = BotIntentPriority::ROUTINE;
    runtime.pending_action_secondary = false;
    runtime.pending_action_zoom = false;
    runtime.pending_action_breach = false;
}

// A fixed position on the action outranks the look saved with it, the same preference
// _try_pending_action uses when it tests the facing.
std::optional<Vector3> BotDirector::_pending_look_goal(const RuntimeBot& runtime) const {
    if (!runtime.pending_action) return std::nullopt;
    if (runtime.pending_action->position) return runtime.pending_action->position;
    return runtime.pending_action_look;
}

// Resolves the lock to a live player, or null when the look names someone else, the lease has run
// out, or the player is dead or of another generation. The pointer carries no ownership, so use it
// at once and do not store it.
Player* BotDirector::_lock_target(const RuntimeBot& runtime, const LookIntent& look,
                                  double now) const {
    if (look.target_player_id < 0 || look.target_player_id != runtime.lock_player_id)
        return nullptr;
    if (now - runtime.lock_confirmed_at > LOCK_LEASE) return nullptr;
    const PlayerPtr target = server.players.get(look.target_player_id);
    if (!target || !target->alive || !target->spawned) return nullptr;
    if (_player_generation_readonly(*target) != runtime.lock_generation) return nullptr;
    return target.get();
}

// Tracks the locked player's current eye instead of the older point in the look. Without a valid
// lock it returns that point unchanged and a settle value of 0.
std::pair<Vector3, double> BotDirector::_live_aim_point(const RuntimeBot& runtime,
                                                        const LookIntent& look, double now) const {
    const Player* target = _lock_target(runtime, look, now);
    if (target == nullptr) return {look.target, 0.0};
    const double settle =
        std::min(1.0, std::max(0.0, now - runtime.lock_started_at) / LOCK_SETTLE_TIME);
    // Aim trails a moving target, less so as the lock settles. With a delay of 0.2 seconds and a
    // target at 10 units per second, it is 2 units behind at first and 0.6 once settled.
    const double lag = runtime.profile.tracking_delay * (1.0 - 0.7 * settle);
    return {{target->eye_x - target->vx * lag, target->eye_y - target->vy * lag,
             target->eye_z - target->vz * lag + look.aim_offset_z},
            settle};
}

// Returns the lowest cosine that counts as facing, so a smaller value is more forgiving.
double BotDirector::_facing_threshold(const RuntimeBot& runtime, const BotAction& action,
                                      double distance) const {
    // Sized to a target about one cell wide. At distance 2 the allowed angle is atan(0.225) +
    // 0.03, about 0.25 radians, which gives a cosine near 0.97.
    if (action.position) return std::cos(std::atan2(0.45, std::max(distance, 0.75)) + 0.03);
    if (action.kind == BotActionKind::MELEE) {
        // Up close anything in the front half counts. The limit then rises evenly to 0.72, passing
        // 0.36 at distance 1.85, with no jump at either end.
        if (distance <= 1.2) return 0.0;
        if (distance <= 2.5) return 0.72 * (distance - 1.2) / 1.3;
        return 0.72;
    }
    // Weak or noisy bots may fire from further off target. At distance 10 with skill 0.5 and noise
    // 0.02 the angle is 0.067 + 0.024 + 0.01, about 0.10 radians. The cap of a quarter turn keeps
    // the cosine from going below zero.
    const double e =
        std::atan2(0.5, std::max(distance, 2.0)) * (0.9 + 0.9 * (1.0 - runtime.profile.skill)) +
        runtime.profile.aim_noise * 1.2 + 0.01;
    return std::cos(std::min(e, 1.5707963267948966));
}

// The facing test allows an angle, so a neighbouring cell could still take the swing; this asks
// which cell the view ray meets first. It has an opinion only on a positioned swing under a
// current BREACH intent and returns true for the rest.
bool BotDirector::_breach_ray_hits_target(const RuntimeBot& runtime,
                                          const BotAction& action) const {
    if (action.kind != BotActionKind::MELEE || !action.position || !runtime.intent ||
        runtime.intent->movement.affordance != MovementAffordance::BREACH)
        return true;
    const world::WorldManager* world = server.world_manager.get();
    // Without a world the target cannot be confirmed, so the swing waits.
    if (world == nullptr) return false;
    const Player& p = *runtime.player;
    const auto hit = world->raycast(p.eye_x, p.eye_y, p.eye_z, p.o_x, p.o_y, p.o_z, 4.0);
    if (!hit) return false;
    return hit->x == static_cast<int>(std::floor(action.position->x)) &&
           hit->y == static_cast<int>(std::floor(action.position->y)) &&
           hit->z == static_cast<int>(std::floor(action.position->z));
}

// Answers from the last probe and renews it when the bot's interval has passed and the budget
// shared by all bots in the tick allows. A skipped probe therefore returns the earlier result.
bool BotDirector::_fire_lane_clear(RuntimeBot& runtime, const Vector3& delta, double distance,
                                   double now) {
    if (distance > 2.0 && now >= runtime.next_wall_probe_at &&
        _wall_probes_this_tick < WALL_PROBE_TICK_BUDGET) {
        ++_wall_probes_this_tick;
        runtime.next_wall_probe_at = now + WALL_PROBE_INTERVAL;
        bool clear = true;
        if (const world::WorldManager* world = server.world_manager.get()) {
            const Player& p = *runtime.player;
            // The ray stops one unit short so that the target's own surroundings do not count as a
            // wall. The distance test above keeps this length greater than 1.
            clear =
                !world->raycast(p.eye_x, p.eye_y, p.eye_z, delta.x / distance, delta.y / distance,
                                delta.z / distance, std::min(distance - 1.0, 128.0));
        }
        runtime.wall_probe_clear = clear;
    }
    return runtime.wall_probe_clear;
}

// Decides whether the latched action may go to the gateway yet. A plain return keeps it for
// another attempt before the deadline; dropping it takes an explicit clear.
void BotDirector::_try_pending_action(RuntimeBot& runtime, double now) {
    _enforce_weapon_capability(runtime);
    if (!runtime.pending_action) return;
    Player& player = *runtime.player;
    if (!player.alive || !player.spawned || now > runtime.pending_action_deadline ||
        (runtime.pending_action_life_id >= 0 &&
         runtime.pending_action_life_id != player.replication_generation)) {
        _clear_pending_action(runtime);
        return;
    }
    const BotAction& action = *runtime.pending_action;
    if (action.kind == BotActionKind::FIRE && now < runtime.next_fire_at) return;
    // A short wait for the next swing is sat out. One longer than SWING_CADENCE_MAX_HOLD drops the
    // action, so that it does not land long after it was wanted.
    if (action.kind == BotActionKind::MELEE) {
        const double wait = player.next_shot_time - SWING_CADENCE_GRACE - now;
        if (wait > 0.0) {
            if (wait > SWING_CADENCE_MAX_HOLD) _clear_pending_action(runtime);
            return;
        }
    }
    // The aim reference is chosen in order: the action's fixed position, the live aim point of an
    // unexpired intent, then the look saved at latch time. A fixed position counts as visible.
    std::optional<Vector3> reference;
    bool visible = false;
    if (action.position) {
        reference = action.position;
        visible = true;
    } else if (runtime.intent && runtime.intent->look && runtime.intent->expires_at > now) {
        reference = _live_aim_point(runtime, *runtime.intent->look, now).first;
        visible = runtime.intent->look->visible;
    } else {
        reference = runtime.pending_action_look;
        visible = runtime.pending_action_visible;
    }
    if ((action.kind == BotActionKind::FIRE || action.kind == BotActionKind::ORIENTED) && !visible)
        return;
    // With nothing to face there is nothing to converge on. FIRE and ORIENTED get this far only
    // with a visible reference, so in practice this serves a swing without a look.
    if (!reference) {
        _execute_pending(runtime, now);
        return;
    }
    const Vector3 eye = eye_of(player);
    const Vector3 delta{reference->x - eye.x, reference->y - eye.y, reference->z - eye.z};
    const double distance = std::sqrt(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z);
    // Avoids dividing by zero when the reference coincides with the eye.
    if (distance <= 1e-6) {
        _execute_pending(runtime, now);
        return;
    }
    // Only the offset is normalised here, so the comparison relies on the player's orientation
    // being a unit vector.
    const double cosine =
        (player.o_x * delta.x + player.o_y * delta.y + player.o_z * delta.z) / distance;
    if (cosine < _facing_threshold(runtime, action, distance)) return;
    if (action.kind == BotActionKind::MELEE && runtime.pending_action_breach &&
        !_breach_ray_hits_target(runtime, action))
        return;
    // Kept as the last test because it may cast a ray and spend the shared budget.
    if ((action.kind == BotActionKind::FIRE || action.kind == BotActionKind::ORIENTED) &&
        !_fire_lane_clear(runtime, delta, distance, now))
        return;
    _execute_pending(runtime, now);
}

// Queues the action without running it or clearing the latch. There is at most one entry per
// player, and it holds the serial instead of the action, so drain_actions can tell whether the
// latch has changed since.
void BotDirector::_execute_pending(RuntimeBot& runtime, double now) {
    const int id = runtime.player->id;
    for (const PendingGatewayAction& entry : _pending_gateway_actions)
        if (entry.player_id == id) return;
    _pending_gateway_actions.push_back(
        {id, runtime.generation, runtime.pending_action_serial, now});
}

// The limit counts entries taken from the queue, stale ones included, while the return value
// counts those handed on for commit. During a reconnect the queue is left as it is.
int BotDirector::drain_actions(int limit) {
    if (_reconnect_count) return 0;
    int committed = 0;
    for (int i = 0; i < std::max(0, limit) && !_pending_gateway_actions.empty(); ++i) {
        const PendingGatewayAction entry = _pending_gateway_actions.front();
        // Removed before the commit because the capability check inside it may erase entries from
        // this same queue.
        _pending_gateway_actions.erase(_pending_gateway_actions.begin());
        RuntimeBot* runtime = _record(entry.player_id);
        if (runtime == nullptr || runtime->generation != entry.generation ||
            !_runtime_is_live(*runtime) || !runtime->pending_action ||
            runtime->pending_action_serial != entry.serial)
            continue;
        const Player& player = *runtime->player;
        if (!player.alive || !player.spawned) continue;
        if (runtime->pending_action_life_id >= 0 &&
            runtime->pending_action_life_id != player.replication_generation)
            continue;
        // Has to be a copy: committing can reset pending_action and still reads the action
        // afterwards.
        const BotAction action = *runtime->pending_action;
        _commit_pending_action(*runtime, action, std::max(entry.queued_at, monotonic_seconds()));
        ++committed;
    }
    return committed;
}

void BotDirector::_commit_pending_action(RuntimeBot& runtime, const BotAction& action, double now) {
    // Checked again because the right to shoot may have gone since the action was queued. The
    // check has then already cleared the latch.
    if (weapon_kind(action.kind) && !_enforce_weapon_capability(runtime)) return;
    const auto started = std::chrono::steady_clock::now();
    const bool accepted = _execute_task_action(runtime, action);
    if (server.metrics)
        server.metrics->record_subsystem(
            "bots_gateway",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
    _record_action_result(runtime, action, accepted, now);
    if (accepted && action.kind == BotActionKind::FIRE) _apply_recoil(runtime);
    const bool locked =
        runtime.lock_player_id >= 0 && now - runtime.lock_confirmed_at <= LOCK_LEASE;
    // An accepted shot at a locked target keeps its latch, which is how one FIRE intent repeats
    // until its deadline. All other outcomes clear it.
    if (accepted && action.kind == BotActionKind::FIRE && locked) {
        const weapons::WeaponProfile* profile = hitscan_weapon_profile(runtime.player->tool);
        double interval = std::max(1.0 / 30.0, profile ? profile->fire_interval : 0.0);
        if (action.burst > 0) {
            // A finished burst starts over here. With burst 3, interval 0.1 and pause 0.4, the
            // first two shots are followed by 0.1 seconds and the third by 0.5.
            if (runtime.burst_remaining <= 0) runtime.burst_remaining = action.burst;
            --runtime.burst_remaining;
            if (runtime.burst_remaining <= 0) interval += std::max(0.0, action.burst_pause);
        }
        runtime.next_fire_at = now + interval;
    } else {
        _clear_pending_action(runtime);
    }
    if (accepted) {
        // Shows the primary key for at least two more loops; taking the maximum means a new action
        // cannot shorten an earlier hold.
        runtime.action_primary_until_loop =
            std::max(runtime.action_primary_until_loop, server.loop_count + 2);
        runtime.action_primary_kind = action.kind;
    }
}

// Makes numbered requests run at most once in a life. A repeated id gets its remembered result,
// refusals included, without reaching the gateway again. Ids of zero or less are not tracked.
bool BotDirector::_execute_task_action(RuntimeBot& runtime, const BotAction& action) {
    if (action.request_id <= 0) return gateway.execute(*runtime.player, action);
    const std::int64_t life = runtime.player->replication_generation;
    if (life != runtime.committed_request_life) {
        runtime.committed_requests.clear();
        runtime.committed_request_life = life;
        runtime.committed_request_high_water = 0;
    }
    const auto key = std::make_pair(life, action.request_id);
    for (const auto& [seen, result] : runtime.committed_requests)
        if (seen == key) return result;
    // Covers ids that have dropped out of the memory or arrive out of order: after 5 and 7 have
    // run, a late 6 is refused.
    if (action.request_id <= runtime.committed_request_high_water) return false;
    const bool accepted = gateway.execute(*runtime.player, action);
    runtime.committed_request_high_water = action.request_id;
    runtime.committed_requests.emplace_back(key, accepted);
    while (runtime.committed_requests.size() > TASK_MEMORY_LIMIT)
        runtime.committed_requests.pop_front();
    return accepted;
}

void BotDirector::_record_action_result(RuntimeBot& runtime, const BotAction& action, bool accepted,
                                        double now) {
    runtime.feedback_action_kind = std::string(to_string(action.kind));
    runtime.feedback_action_accepted = accepted;
    runtime.feedback_action_position = action.position;
    runtime.feedback_action_frame = runtime.last_action_frame;
    runtime.feedback_action_at = now;
    // Task feedback changes only for numbered requests, so an ordinary shot in between does not
    // overwrite the outcome of a task.
    if (action.request_id > 0) {
        runtime.feedback_request_id = action.request_id;
        runtime.feedback_task_accepted = accepted;
        runtime.feedback_task_at = now;
        if (accepted)
            runtime.feedback_reason = "accepted";
        else if (action.kind == BotActionKind::DEPLOY &&
                 deployable_stock(*runtime.player, action.tool_id) <= 0)
            runtime.feedback_reason = "no_stock";
        else
            runtime.feedback_reason = "service_rejected";
    }
}

// Control reduces the kick but does not remove it. A kick of 0.04 at control 0.5 moves pitch by
// 0.025 and spreads yaw with a deviation of 0.0075; at control 1 a quarter of the pitch kick
// remains.
void BotDirector::_apply_recoil(RuntimeBot& runtime) {
    const double kick = recoil_kick_for(runtime.player->tool);
    if (kick <= 0.0) return;
    const double control = runtime.profile.recoil_control;
    runtime.aim.pitch_noise -= kick * (1.0 - 0.75 * control);
    runtime.aim.yaw_noise += runtime.rng.gauss(0.0, kick * 0.25 * (1.0 - 0.5 * control));
}

void BotDirector::_set_movement_state(RuntimeBot& runtime, const MovementKeys& flags) {
    // Unchanged keys are not sent again, so movement_input must keep matching what the player last
    // received.
    if (runtime.movement_input == flags) return;
    runtime.movement_input = flags;
    runtime.player->update_input(flags[0], flags[1], flags[2], flags[3], flags[4], flags[5],
                                 flags[6], flags[7]);
}

void BotDirector::_set_action_state(RuntimeBot& runtime, bool primary, bool secondary, bool zoom,
                                    bool hover) {
    Player& player = *runtime.player;
    const bool display = player.alive && player.spawned;
    // The player's own display flag is compared too, so a change made elsewhere is corrected even
    // when the requested keys are the same. While the weapon is not displayed, the state is sent
    // on each call.
    if (runtime.action_display && primary == runtime.action_primary &&
        secondary == runtime.action_secondary && zoom == runtime.action_zoom &&
        hover == runtime.action_hover && player.input.can_display_weapon == display)
        return;
    runtime.action_primary = primary;
    runtime.action_secondary = secondary;
    runtime.action_zoom = zoom;
    runtime.action_hover = hover;
    runtime.action_display = display;
    player.update_action_input(primary, secondary, zoom, false, display, false, false, hover);
}

}  // namespace kelvarn::bots

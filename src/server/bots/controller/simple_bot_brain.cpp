/*
 * Turns a perception frame into at most one intent for the bot that observes it. decide() lets
 * _decide() pick the behaviour and then adds a reload if the bot has nothing better to do with its
 * hands. _decide() works as a ladder: flight, water, evasion, mode policy, cover reload and
 * skills, cooperation, combat, block work and finally travel to a goal, where the first step to
 * return an intent wins. The steps share one _BotState per player id and generation, holding goal,
 * route, water memory and blocked edges, and it is replaced when the life, map, mode, load or
 * shooting right changes. The later helpers are mostly geometry and bookkeeping that keep the
 * route, its reached steps and its excluded edges consistent.
 */
#include "server/bots/controller/simple_bot_brain.h"

#include <algorithm>
#include <cmath>

#include "server/base/clock.h"
#include "server/bots/construction/cooperative_behavior.h"
#include "server/bots/controller/engagement.h"
#include "server/bots/navigation/locomotion_skill_driver.h"
#include "server/bots/navigation/path_following.h"
#include "server/bots/senses/action_gateway.h"
#include "server/data/retail_read.h"
#include "server/data/weapons.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

bool is_firearm(int tool_id) {
    return hitscan_weapon_profile(tool_id) != nullptr;
}

}  // namespace

// _set_goal treats two hunt goals as the same errand when they lie under 8 blocks apart, even if
// their keys differ, so a fresh sound near the last sighting does not throw the route away.
bool _is_hunt_role(const std::string& role) {
    return role == "chase_last_seen" || role == "investigate_sound";
}

bool _is_casual_errand(const std::string& role) {
    return _is_hunt_role(role) || role == "squad_advance" || role == "tdm_squad_support" ||
           role == "tdm_flank_approach" || role == "tdm_overwatch_lane" ||
           role == "team_assault_search" || role == "team_assault_enemy_side";
}

std::string_view to_string(_TraversalStyle style) {
    switch (style) {
        case _TraversalStyle::DRY:
            return "dry";
        case _TraversalStyle::SWIM:
            return "swim";
        case _TraversalStyle::BRIDGE:
            return "bridge";
    }
    // The switch covers the three styles without a default; this line only serves a value outside
    // them.
    return "dry";
}

// Id and generation must both match, so a reused player id does not pass for the old bot. The
// pointer refers into frame.players and is good only while the frame lives unchanged;
// _crowd_adjusted_movement relies on it to skip the observer by address.
const PlayerSnapshot* frame_observer(const PerceptionFrame& frame) {
    for (const PlayerSnapshot& player : frame.players)
        if (player.player_id == frame.observer_id && player.generation == frame.observer_generation)
            return &player;
    return nullptr;
}

// The decision rate has a floor of 1 per second, which also keeps a zero or negative rate from
// breaking the division: 4 Hz gives 0.25 s between decisions, 0 Hz gives 1 s.
SimpleBotBrain::SimpleBotBrain(nav::SimpleVoxelWorld& w, double decision_hz)
    : world(w),
      cooperative(std::make_shared<CooperativeBehavior>(w)),
      skills(std::make_shared<LocomotionSkillDriver>(w)),
      decision_interval_(1.0 / std::max(1.0, decision_hz)) {
    cooperative->weapon_reach = [](int tool_id) { return envelope_for(tool_id).hard_max; };
}

SimpleBotBrain::~SimpleBotBrain() = default;

// The pointer refers to the stored state itself, so it must not be kept across a reset or a prune,
// both of which erase entries.
_BotState* SimpleBotBrain::state_of(const ObserverKey& key) {
    auto found = _states.find(key);
    return found == _states.end() ? nullptr : &found->second;
}

// A repeated call with the current epoch does nothing, so callers need not check. A new epoch
// drops all memory tied to the old terrain, in this class and in its cooperative, policy and skill
// helpers alike.
void SimpleBotBrain::reset_for_map(std::int64_t epoch) {
    if (epoch == map_epoch_) return;
    map_epoch_ = epoch;
    _states.clear();
    _team_oriented_at.clear();
    if (cooperative) cooperative->reset();
    mode_policy.reset();
    if (skills) skills->reset();
}

void SimpleBotBrain::reset_bot(int player_id, std::int64_t generation) {
    _states.erase({player_id, generation});
    if (cooperative) cooperative->forget(player_id, generation);
    mode_policy.forget(player_id, generation);
    if (skills) skills->forget(player_id, generation);
}

// The reload is added only to an intent without an action, below survival priority and not looking
// at a visible enemy, so it never replaces a shot, a build or an escape. Movement and look stay as
// _decide() set them.
std::optional<BotIntent> SimpleBotBrain::decide(const PerceptionFrame& frame) {
    std::optional<BotIntent> intent = _decide(frame);
    if (!intent || intent->action.kind != BotActionKind::NONE ||
        intent->priority >= BotIntentPriority::SURVIVAL || (intent->look && intent->look->visible))
        return intent;
    const PlayerSnapshot* observer = frame_observer(frame);
    if (observer == nullptr || observer->reloading) return intent;
    const weapons::WeaponProfile* profile = hitscan_weapon_profile(intent->tool_id);
    if (profile == nullptr) return intent;
    const auto [clip, reserve] = _weapon_wallet(*observer, intent->tool_id);
    const int size = profile->clip_size;
    // The threshold is 40 percent of the clip, rounded down: a clip of 30 reloads at 12 or fewer,
    // a clip of 8 at 3 or fewer, and a clip of 2 only when empty.
    const int low = std::max(0, static_cast<int>(size * 0.4));
    // The gun must already be in hand, since the intent's tool may still be one the bot is
    // switching to. The bot must also have gone more than 1.5 seconds without damage. For a
    // profile with clip size 0, the test of clip against size is what prevents endless reloads.
    if (reserve > 0 && clip < size && clip <= low && observer->weapon_tool == intent->tool_id &&
        frame.created_at - observer->last_damage_at > 1.5) {
        intent->action = BotAction{};
        intent->action.kind = BotActionKind::RELOAD;
        intent->action.tool_id = intent->tool_id;
    }
    return intent;
}

// Returns nothing for an observer that is missing, dead or not spawned, and between two decisions.
// The order of the steps below is their precedence, so moving one changes which behaviour can
// interrupt which.
std::optional<BotIntent> SimpleBotBrain::_decide(const PerceptionFrame& frame) {
    const PlayerSnapshot* found = frame_observer(frame);
    if (found == nullptr || !found->alive || !found->spawned) return std::nullopt;
    const PlayerSnapshot& observer = *found;
    // This has to come before the state is looked up: the reset clears _states, and _decision_due
    // then creates the entry that the rest of the function uses.
    if (frame.map_epoch != map_epoch_) reset_for_map(frame.map_epoch);
    const double now = frame.created_at;
    if (!_decision_due(frame, observer, now)) return std::nullopt;

    // Pruning erases entries, so it runs before the reference is taken. The observer's own entry
    // passes the age and life tests because _decision_due has just matched its life and moved its
    // next decision into the future.
    _prune_state(frame);
    _BotState& state = _states.at(ObserverKey{observer.player_id, observer.generation});
    _prune_blocked_edges(state, now);
    const Vector3& body = observer.position;

    // A flight in progress comes even before water, so a bot crossing a pond by air is not handed
    // to the swimming logic halfway. Without an intent from the flight, the normal ladder
    // continues.
    if (state.flight_step) {
        if (auto intent = _flight_intent(frame, observer, state, now)) return intent;
    }

    _track_water_commitment(observer, state, now);
    if (state.water_committed) return _water_committed_intent(frame, observer, state, now);

    _forget_water_once_dry(state, now);
    if (skills) skills->left_water(observer, now);

    const BotProfile profile =
        frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
    // Evasion runs before the mode policy is asked, so on a decision spent evading the policy is
    // not consulted and its memory for this bot is not advanced.
    if (auto intent = _evasion_intent(frame, observer, state, profile, now)) return intent;

    std::optional<ModeBotDecision> decision = mode_policy.decide(frame, observer);
    // This may rewrite the decision in place into mining on the spot. It must run before the
    // target choice, the cooperative step and the mode work, which all read the decision.
    _hold_diamond_guard(observer, state, decision, now);

    const PlayerSnapshot* target = _visible_target(frame, observer, state, decision);
    // Cover reloads and half-finished movement skills get their turn only with no target in view;
    // a target skips both and leads on to cooperation or combat.
    if (target == nullptr) {
        if (auto intent = _cover_reload_intent(frame, observer, state, now)) return intent;
        if (skills && skills->active(observer)) {
            if (auto intent = _continue_skill(frame, observer, state, now)) return intent;
        }
    }
    if (auto intent = _cooperative_owner(frame, observer, state, target, decision, now))
        return intent;
    const bool cooperative_mode = frame.behavior_version == "cooperative";
    if (target != nullptr)
        return _combat_intent(frame, observer, *target, state, profile, now, decision);

    if (auto intent = _mode_work_intent(frame, observer, state, decision, cooperative_mode, now))
        return intent;

    if (auto intent = _skill_directive_intent(frame, observer, decision)) return intent;
    const std::optional<_Goal> goal = _select_goal(frame, observer, state, now, decision);
    if (!goal) {
        // Clearing the goal also drops route, corridor and escape search, so the bot does not
        // resume a stale path once a goal appears again.
        _set_goal(state, std::nullopt, body, now);
        _IntentArgs args;
        args.tool_id = _weapon_tool(observer);
        args.debug_role = "idle_no_goal";
        return _intent(frame, std::move(args));
    }
    return _navigation_intent(frame, observer, state, *goal, now);
}

// A fresh state for a new life, map, mode, carried entity or shooting right; whether the bot's
// decision interval has run out.
bool SimpleBotBrain::_decision_due(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   double now) {
    const ObserverKey key{observer.player_id, observer.generation};
    auto held = _states.find(key);
    // A mismatch in one field replaces the whole state, not just that field. A bot that picks up
    // an objective, for example, gets another carried_entity_id and with it loses goal, route,
    // blocked edges and water memory, so it plans afresh for the carry.
    if (held == _states.end() || held->second.map_epoch != frame.map_epoch ||
        held->second.mode_epoch != frame.mode_epoch || held->second.life_id != observer.life_id ||
        held->second.carried_entity_id != observer.carried_entity_id ||
        held->second.can_shoot != observer.can_shoot) {
        _BotState fresh;
        fresh.map_epoch = frame.map_epoch;
        fresh.mode_epoch = frame.mode_epoch;
        fresh.life_id = observer.life_id;
        fresh.carried_entity_id = observer.carried_entity_id;
        fresh.can_shoot = observer.can_shoot;
        held = _states.insert_or_assign(key, std::move(fresh)).first;
    }
    // The small tolerance lets a frame that lands on the due time count despite rounding. The next
    // time is counted from now, not from the missed due time, so late frames cause no burst: with
    // a 0.25 s interval, a decision due at 10.00 but made at 10.10 is followed by one at 10.35.
    if (now + 1e-9 < held->second.next_decision_at) return false;
    held->second.next_decision_at = now + decision_interval_;

    return true;
}

// Two seconds on dry ground end the water memory: steps, breaches, escape and search.
void SimpleBotBrain::_forget_water_once_dry(_BotState& state, double now) {
    // Also runs on each dry decision with no landing time set, which keeps the water clocks at the
    // present. Within the two seconds the memory survives: a bot that lands at 10.0 and slips back
    // at 11.0 continues its old escape, because _track_water_commitment then clears the landing
    // time.
    if (!state.water_dry_since || now - *state.water_dry_since >= 2.0) {
        state.water_step_key.reset();
        state.water_landing_step.reset();
        state.water_breach_target.reset();
        state.water_escape_position.reset();
        state.water_search_heading.reset();
        state.water_search_origin.reset();
        state.water_dry_since.reset();
        state.water_best_distance = INF;
        state.water_progress_at = now;
        state.water_escape_at = now;
        state.water_recovery = false;
        state.water_goal_reached = false;
        state.water_search_until = 0.0;
    }
}

// Contact with water commits the bot to getting out; landing on a dry surface releases it.
void SimpleBotBrain::_track_water_commitment(const PlayerSnapshot& observer, _BotState& state,
                                             double now) {
    // Between the two cases nothing changes: a bot in the air that neither touches water nor has
    // landed stays committed. This keeps a hop at the shore from switching to land navigation
    // before it is known to have worked.
    if (_water_contact(observer)) {
        state.water_committed = true;
        state.water_dry_since.reset();
    } else if (state.water_committed && _landed_on_dry_surface(observer)) {
        state.water_committed = false;
        state.water_dry_since = now;
        // A detour chosen before the swim started from another place, so the count of failed dry
        // routes and the detour goal begin again from the bank.
        state.dry_detour_goal.reset();
        state.dry_detour_until = 0.0;
        state.dry_route_failures = 0;
    }
}

// While committed to water: breach targets, escape progress, skills, the goal's route through
// the water and otherwise the nearest way out.
std::optional<BotIntent> SimpleBotBrain::_water_committed_intent(const PerceptionFrame& frame,
                                                                 const PlayerSnapshot& observer,
                                                                 _BotState& state, double now) {
    const Vector3& body = observer.position;
    // Once the voxel to be dug is no longer solid the breach is done. The escape clock restarts so
    // that the time spent digging does not count as being stuck.
    if (state.water_breach_target) {
        const auto& c = *state.water_breach_target;
        if (!world.solid(c[0], c[1], c[2])) {
            state.water_breach_target.reset();
            state.water_escape_at = now;
        }
    }
    // Recovery means leaving the water by a near exit instead of following the goal's route
    // through it. Squad support goes straight to that, and so do the stuck, goal-reached and
    // blocked-edge cases below.
    if (state.goal && state.goal->role == "tdm_squad_support") state.water_recovery = true;
    // The land navigation's progress clock is held at the present while the bot swims; otherwise
    // it could count the swim as time without progress after the landing.
    state.navigation_progress_position.reset();
    state.navigation_progress_at = now;
    bool forced = false;
    // Progress is measured from an anchor. Moving _WATER_ESCAPE_PROGRESS_DISTANCE in the plane
    // sets a new anchor; failing to do so for _WATER_ESCAPE_PROGRESS_SECONDS drops the route and
    // forces a new way out. Bobbing up and down on one spot does not count, since height is
    // ignored.
    if (!state.water_escape_position) {
        state.water_escape_position = body;
        state.water_escape_at = now;
    } else if (_planar_distance(*state.water_escape_position, body) >=
               _WATER_ESCAPE_PROGRESS_DISTANCE) {
        state.water_escape_position = body;
        state.water_escape_at = now;
    } else if (now - state.water_escape_at >= _WATER_ESCAPE_PROGRESS_SECONDS) {
        state.water_escape_position = body;
        state.water_escape_at = now;
        state.water_recovery = true;
        _clear_route(state, now);
        forced = true;
    }
    if (skills && skills->active(observer)) {
        if (auto intent = _continue_skill(frame, observer, state, now)) return intent;
    }
    // The z axis grows downward, so the last test asks that the bot is still more than 0.25 above
    // the landing. While it falls towards a waypoint within 1.75 blocks it keeps steering there,
    // instead of picking another step in mid-air; 1.2 seconds without progress end this.
    if (state.water_landing_step && !forced && !observer.grounded &&
        now - state.water_progress_at < 1.2 &&
        _planar_distance(body, state.water_landing_step->waypoint) <= 1.75 &&
        body.z < state.water_landing_step->waypoint.z - 0.25) {
        const nav::RouteStep landing = *state.water_landing_step;
        return _water_intent(frame, observer, landing, now, false);
    }
    const nav::EdgeSet exclusions = _water_exclusions(state, now);
    bool water_edge_blocked = false;
    // Only edges that start at water level count. A blocked edge up on dry land says nothing about
    // the swim and leaves the goal's route in use.
    for (const EdgeKey& edge : exclusions)
        if (edge.first[2] >= nav::WATER_SUPPORT_Z) water_edge_blocked = true;
    // The distance ignores height, so this also holds when the goal lies above the swimming bot.
    // Swimming on towards it would then gain nothing, and the bot turns to finding a way out.
    if (state.goal && _planar_distance(body, state.goal->position) <=
                          std::max(_WATER_GOAL_RELEASE_RADIUS, state.goal->arrival_radius)) {
        state.water_goal_reached = true;
        state.water_recovery = true;
    } else if (water_edge_blocked) {
        state.water_recovery = true;
    }
    if (skills) {
        std::optional<Vector3> goal_position;
        if (state.goal) goal_position = state.goal->position;
        const double swim =
            LocomotionSkillDriver::swim_seconds_to_shore(world, observer, goal_position);
        const auto climb = skills->consider_water(observer, frame.profile, now, goal_position, swim,
                                                  state.water_recovery);
        if (auto intent = _skill_result(frame, observer, state, climb, now)) return intent;
    }
    // The route intent counts only if it acts or moves. An empty one would leave the bot floating
    // in place, so it switches to recovery and falls through to the nearest exit.
    if (state.goal && !state.water_recovery) {
        const _Goal goal = *state.goal;
        BotIntent intent = _navigation_intent(frame, observer, state, goal, now, true);
        if (intent.action.kind != BotActionKind::NONE ||
            std::hypot(intent.movement.direction.x, intent.movement.direction.y) > 1e-6)
            return intent;
        state.water_recovery = true;
    }
    std::optional<Vector3> preferred;
    if (state.goal && !state.water_goal_reached && !state.water_recovery)
        preferred = state.goal->position;
    // The exclusions are built again instead of reusing the earlier set, so an edge blocked since
    // then is left out of this search as well.
    const auto step = world.water_step(body, preferred, _water_exclusions(state, now));
    return _water_intent(frame, observer, step, now, forced);
}

// A diamond guard that makes no progress to its drop-off mines where it stands for a while.
void SimpleBotBrain::_hold_diamond_guard(const PlayerSnapshot& observer, _BotState& state,
                                         std::optional<ModeBotDecision>& decision, double now) {
    const Vector3& body = observer.position;
    if (decision && decision->role == "diamond_guard_dropoff") {
        const double distance = std::sqrt(_distance_squared(body, decision->position));
        // Progress means coming more than 1 block closer than the best distance so far; smaller
        // gains do not restart the 10 second clock. The drop-off is compared with the one first
        // stored, so slow drift adds up and counts as a new target once it passes 8 blocks.
        if (now >= state.guard_retry_at) {
            if (!state.guard_target ||
                std::sqrt(_distance_squared(*state.guard_target, decision->position)) > 8.0) {
                state.guard_target = decision->position;
                state.guard_best_distance = distance;
                state.guard_progress_at = now;
            } else if (distance + 1.0 < state.guard_best_distance) {
                state.guard_best_distance = distance;
                state.guard_progress_at = now;
            }
            if (state.guard_target && now - state.guard_progress_at >= 10.0 &&
                distance > decision->arrival_radius) {
                // The pause depends on the player id, so guards that got stuck together do not all
                // set off again together: player 12 has 12 % 7 = 5 and mines for 40 seconds,
                // player 14 for 35.
                state.guard_retry_at = now + 35.0 + (observer.player_id % 7);
                state.guard_target.reset();
                _set_goal(state, std::nullopt, body, now);
            }
        }
        // Checked after the pause is set, so the change to mining takes effect in the same
        // decision. Only these fields are replaced; the objective priority stays and still governs
        // the medic and deploy steps.
        if (now < state.guard_retry_at) {
            decision->position = body;
            decision->role = "diamond_mine_blocks";
            decision->directive = "mine";
            decision->posture = ModeBotPosture::MINE;
            decision->arrival_radius = 0.5;
        }
    } else {
        // Only the progress target is dropped. guard_retry_at stays, so a bot that leaves the role
        // and returns before the pause is over goes back to mining.
        state.guard_target.reset();
    }
}

// The mode's block work (mining, demolition, repair, siege), then medic support and strategic
// deployables where the mode leaves room for them.
std::optional<BotIntent> SimpleBotBrain::_mode_work_intent(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer,
                                                           _BotState& state,
                                                           std::optional<ModeBotDecision>& decision,
                                                           bool cooperative_mode, double now) {
    // If nothing can be mined from here, the decision is turned into a walk to a mining site. It
    // is passed by reference, so _select_goal later in _decide() sees the new position and radius.
    if (decision && decision->directive == "mine") {
        if (auto intent = _objective_mine_intent(frame, observer, state, now)) return intent;
        decision->position = _mine_site(frame, observer, state, now);
        decision->arrival_radius = 1.25;
    }
    if (decision && (decision->directive == "demolish" || decision->directive == "repair" ||
                     decision->directive == "siege")) {
        if (auto intent = _objective_block_work_intent(frame, observer, state, now, *decision))
            return intent;
    }
    // The two gates differ. At priority 0.87 without a defending or escorting posture, medic
    // support is tried but deployables are not, unless the directive is to fortify. At 0.95 a
    // defender may still heal, while an attacker goes straight on to its goal. Without a decision
    // both are tried.
    if (!cooperative_mode && (!decision || decision->objective_priority < 0.9 ||
                              decision->posture == ModeBotPosture::DEFEND ||
                              decision->posture == ModeBotPosture::ESCORT)) {
        if (auto intent = _medic_support_intent(frame, observer, state, now)) return intent;
    }
    if (!cooperative_mode &&
        (!decision || decision->directive == "fortify" || decision->objective_priority < 0.85)) {
        if (auto intent = _strategic_deploy_intent(frame, observer, state, now, decision))
            return intent;
    }

    return std::nullopt;
}

void SimpleBotBrain::_prune_state(const PerceptionFrame& frame) {
    const double now = frame.created_at;
    for (auto it = _states.begin(); it != _states.end();) {
        // A player absent from this frame is not proof of death, so such a state goes only by age.
        // One seen dead or living another life goes at once.
        bool retire = it->second.next_decision_at < now - _STATE_RETIRE_SECONDS;
        for (const PlayerSnapshot& player : frame.players) {
            if (player.player_id != it->first.first || player.generation != it->first.second)
                continue;
            if (!player.alive || player.life_id != it->second.life_id) retire = true;
        }
        if (retire) {
            // The policy's memory is dropped before the erase, because the key is read through the
            // iterator that the erase invalidates.
            mode_policy.forget(it->first.first, it->first.second);
            it = _states.erase(it);
        } else {
            ++it;
        }
    }
    // A state dropped for the bound is forgotten everywhere too, so no memory keyed by it
    // outlives it.
    while (_states.size() > _MAX_STATES) {
        // The state whose next decision lies furthest back belongs to the bot that has gone
        // longest without deciding, so bots in active use are kept.
        auto oldest = _states.begin();
        for (auto it = _states.begin(); it != _states.end(); ++it)
            if (it->second.next_decision_at < oldest->second.next_decision_at) oldest = it;
        mode_policy.forget(oldest->first.first, oldest->first.second);
        _states.erase(oldest);
    }
}

// --- intent emission ------------------------------------------------------------------------

BotIntent SimpleBotBrain::_intent(const PerceptionFrame& frame, _IntentArgs args) const {
    // The crowd step reads both movement and action, so it must precede the moves out of args
    // further down.
    if (args.crowd_adjust)
        args.movement = _crowd_adjusted_movement(frame, args.movement, args.action);
    BotIntent intent;
    intent.bot_id = frame.observer_id;
    intent.bot_generation = frame.observer_generation;
    intent.frame_id = frame.frame_id;
    intent.map_epoch = frame.map_epoch;
    intent.mode_epoch = frame.mode_epoch;
    intent.topology_version = frame.topology_version;
    // Taking the later of clock and frame time keeps an intent from being dated before the frame
    // it answers. Its lifetime then counts from the moment of the decision, not from when the
    // frame was captured.
    intent.created_at = std::max(monotonic_seconds(), frame.created_at);
    intent.expires_at = intent.created_at + _INTENT_TTL_SECONDS;
    intent.movement = std::move(args.movement);
    intent.look = args.look;
    intent.tool_id = args.tool_id;
    intent.action = std::move(args.action);
    intent.priority = args.priority;
    intent.secondary_fire = args.secondary_fire;
    intent.zoom = args.zoom;
    intent.debug_goal = args.debug_goal;
    intent.debug_path = std::move(args.debug_path);
    intent.debug_role = std::move(args.debug_role);
    const PlayerSnapshot* observer = frame_observer(frame);
    intent.life_id = observer != nullptr ? observer->life_id : -1;
    auto state = _states.find({frame.observer_id, frame.observer_generation});
    if (state != _states.end())
        intent.debug_navigation = _navigation_diagnostics(state->second, frame.created_at);
    return intent;
}

// Bends a bot's heading away from teammate bots that are too close, while keeping its speed and
// most of its direction. Human players and enemies do not push, nor do bots on another level
// beyond the vertical tolerance.
MovementIntent SimpleBotBrain::_crowd_adjusted_movement(const PerceptionFrame& frame,
                                                        const MovementIntent& movement,
                                                        const BotAction& action) {
    using MA = MovementAffordance;
    // Other affordances, such as jumps, jetpack flight and breaches, need the planned heading to
    // reach their landing or target block, so they are never bent. The same goes for the building,
    // digging and deploying actions below.
    if (movement.affordance != MA::WALK && movement.affordance != MA::CROUCH &&
        movement.affordance != MA::SWIM)
        return movement;
    switch (action.kind) {
        case BotActionKind::BUILD:
        case BotActionKind::BUILD_LINE:
        case BotActionKind::MINE:
        case BotActionKind::PLACE_PREFAB:
        case BotActionKind::DEPLOY:
            return movement;
        default:
            break;
    }
    const PlayerSnapshot* observer = frame_observer(frame);
    const double length = std::hypot(movement.direction.x, movement.direction.y);
    if (observer == nullptr || length <= 1e-6) return movement;
    const double ux = movement.direction.x / length, uy = movement.direction.y / length;
    double sx = 0.0, sy = 0.0;
    bool any = false;
    for (const PlayerSnapshot& other : frame.players) {
        if (&other == observer || !other.is_bot || !other.alive || !other.spawned) continue;
        if (other.team != observer->team) continue;
        if (std::abs(other.position.z - observer->position.z) > _CROWD_VERTICAL_TOLERANCE) continue;
        const double dx = observer->position.x - other.position.x;
        const double dy = observer->position.y - other.position.y;
        const double d = std::hypot(dx, dy);
        if (d >= _CROWD_PERSONAL_SPACE) continue;
        double px, py;
        // Two bots on the same spot have no direction to part in, so they split to the sides of
        // the heading by id. Both heading along +x, the lower id is pushed to +y and the higher to
        // -y; without the sign they would move together.
        if (d <= 0.0001) {
            const double sign = observer->player_id < other.player_id ? 1.0 : -1.0;
            px = -uy * sign;
            py = ux * sign;
        } else {
            px = dx / d;
            py = dy / d;
        }
        // The push fades linearly: full strength at zero distance, half at half the personal space
        // and nothing at its edge, so there is no jolt when a teammate enters the circle.
        const double strength = 1.0 - d / _CROWD_PERSONAL_SPACE;
        sx += px * strength;
        sy += py * strength;
        any = true;
    }
    if (!any) return movement;
    double cx = ux + sx * _CROWD_REPULSION_WEIGHT, cy = uy + sy * _CROWD_REPULSION_WEIGHT;
    const double cl = std::hypot(cx, cy);
    if (cl <= 1e-6) return movement;
    cx /= cl;
    cy /= cl;
    // The turn is capped at a cosine of 0.35, about 70 degrees, so a crowd cannot send a bot
    // backwards. With heading (1, 0) and a blend of (-0.6, 0.8), the sideways part becomes (0, 1)
    // and the result about (0.35, 0.94). The factor 0.8775 is 1 - 0.35 squared, which keeps the
    // length at 1.
    const double forward = cx * ux + cy * uy;
    if (forward < 0.35) {
        double rx = cx - forward * ux, ry = cy - forward * uy;
        const double rl = std::hypot(rx, ry);
        // A push straight back has no sideways part to normalise, so the original heading stays.
        if (rl <= 1e-9) {
            cx = ux;
            cy = uy;
        } else {
            rx /= rl;
            ry /= rl;
            cx = 0.35 * ux + std::sqrt(0.8775) * rx;
            cy = 0.35 * uy + std::sqrt(0.8775) * ry;
        }
    }
    MovementIntent out = movement;
    // The original length is restored, so a slow approach stays slow; anything longer than 1 is
    // cut to 1.
    const double scale = std::min(1.0, length);
    out.direction = {cx * scale, cy * scale, 0.0};
    return out;
}

namespace {

// Seconds since `at`, rounded to milliseconds: 12.3456 against 10.0 gives 2.346. A time still
// ahead gives 0 instead of a negative age.
double age(double now, double at) {
    return std::round(std::max(0.0, now - at) * 1000.0) / 1000.0;
}

DebugValue point_or_none(const std::optional<Vector3>& point) {
    if (!point) return std::monostate{};
    return *point;
}

}  // namespace

std::vector<std::pair<std::string, DebugValue>> SimpleBotBrain::_navigation_diagnostics(
    const _BotState& state, double now) {
    std::vector<std::pair<std::string, DebugValue>> out;
    const auto& corridor = state.corridor_search;
    out.emplace_back("corridor_expansions", std::int64_t(corridor ? corridor->expansions() : -1));
    out.emplace_back("corridor_done",
                     corridor ? DebugValue(corridor->done()) : DebugValue(std::monostate{}));
    // The sizes are unsigned, so the comparison must come before the subtraction; an index past
    // the end would otherwise wrap to a huge count. route_remaining below follows the same rule.
    out.emplace_back("corridor_remaining",
                     std::int64_t(state.corridor.size() > state.corridor_index
                                      ? state.corridor.size() - state.corridor_index
                                      : 0));
    out.emplace_back("corridor_yield_local", state.corridor_yield_local);
    out.emplace_back("corridor_endpoint_failure", state.corridor_failed_goal.has_value());
    out.emplace_back("escape_goal", point_or_none(state.escape_goal));
    out.emplace_back("escape_query_index",
                     std::int64_t(state.escape_search ? state.escape_search->next : -1));
    out.emplace_back("escape_attempts", std::int64_t(state.escape_attempts));
    out.emplace_back("step_note", state.step_note);
    out.emplace_back("goal_progress_age", age(now, state.goal_progress_at));
    out.emplace_back("coverage_age", age(now, state.navigation_coverage_at));
    out.emplace_back("route_index", std::int64_t(state.route_index));
    out.emplace_back("route_remaining", std::int64_t(state.route.size() > state.route_index
                                                         ? state.route.size() - state.route_index
                                                         : 0));
    out.emplace_back("planning_results", std::int64_t(state.planning_results.size()));
    out.emplace_back("planning_wait", state.planning_wait_at.has_value());
    out.emplace_back("blocked_edges", std::int64_t(state.blocked_edges.size()));
    out.emplace_back("support_no_progress_time",
                     std::round(state.support_no_progress_time * 1000.0) / 1000.0);
    out.emplace_back("support_progress_anchor", point_or_none(state.support_progress_anchor));
    out.emplace_back("support_failed_goal", point_or_none(state.support_failed_goal));
    out.emplace_back("support_failure_age", state.support_failed_goal
                                                ? DebugValue(age(now, state.support_failure_at))
                                                : DebugValue(std::monostate{}));
    out.emplace_back("support_escape_attempted", state.support_escape_attempted);
    return out;
}

std::optional<Vector3> SimpleBotBrain::_travel_gaze(_BotState& state,
                                                    const PlayerSnapshot& observer, double now) {
    if (state.contact_position) {
        // Only the end of the contact is stored, so its start is found by taking _CONTACT_SECONDS
        // off again. The gaze holds for the first _CONTACT_GAZE_SECONDS, and only for a spot more
        // than 3 blocks away, as a nearer one would swing the view with each step.
        const double since = now - (state.contact_until - _CONTACT_SECONDS);
        if (since >= 0.0 && since <= _CONTACT_GAZE_SECONDS &&
            _planar_distance(*state.contact_position, observer.position) > 3.0)
            return state.contact_position;
    }
    if (auto gaze = nav::gaze_waypoint(state.route, state.route_index, observer.position)) {
        state.travel_gaze = gaze;
        state.travel_gaze_at = now;
        return gaze;
    }
    // When the route offers no point to look at, for instance between two plans, the last one
    // serves for up to 1.5 seconds, so the view does not snap around at each replan.
    if (state.travel_gaze && now - state.travel_gaze_at <= 1.5 &&
        _planar_distance(*state.travel_gaze, observer.position) > 3.0)
        return state.travel_gaze;
    return std::nullopt;
}

// --- weapon choice, body abilities and route-step tests -------------------------------------

std::pair<int, int> SimpleBotBrain::_weapon_wallet(const PlayerSnapshot& observer, int tool_id) {
    // Each row holds tool id, clip and reserve. Without a row for the tool, the observer's general
    // clip and reserve are returned, whichever tool was asked for.
    for (const auto& entry : observer.weapon_ammo)
        if (entry[0] == tool_id) return {entry[1], entry[2]};
    return {observer.ammo_clip, observer.ammo_reserve};
}

int SimpleBotBrain::_weapon_tool(const PlayerSnapshot& observer, std::optional<double> distance) {
    std::vector<int> guns;
    for (int tool : observer.loadout)
        if (is_firearm(tool)) guns.push_back(tool);
    const auto owned = [&](int tool) {
        return std::find(observer.loadout.begin(), observer.loadout.end(), tool) !=
               observer.loadout.end();
    };
    const auto live = [&](int tool) {
        for (const auto& entry : observer.weapon_ammo)
            if (entry[0] == tool) return entry[1] + entry[2] > 0;
        return false;
    };
    // Loadout order decides: the first firearm is the primary, and it is used as long as it has a
    // round in clip or reserve. A gun without a row in weapon_ammo does not count as loaded here.
    std::optional<int> first_live;
    for (int gun : guns)
        if (live(gun)) {
            first_live = gun;
            break;
        }
    if (first_live) {
        const int primary = guns.front();
        int choice = live(primary) ? primary : *first_live;
        std::optional<int> sidearm;
        for (int gun : guns)
            if (gun != primary && live(gun)) {
                sidearm = gun;
                break;
            }
        if (distance && sidearm && choice == primary) {
            const auto [side_clip, side_reserve] = _weapon_wallet(observer, *sidearm);
            const auto [primary_clip, primary_reserve] = _weapon_wallet(observer, primary);
            const weapons::WeaponProfile* profile = hitscan_weapon_profile(primary);
            const bool sniper = profile != nullptr && profile->category == "sniper";
            // The limits differ so that the bot does not flip between guns at one distance. At 18
            // blocks a sidearm in hand stays, since 18 is under 22, but a sniper rifle in hand is
            // not swapped, since 18 is not under 13.
            const bool held = observer.weapon_tool == *sidearm;
            // Under 28 blocks, drawing a loaded sidearm is preferred to reloading an empty
            // primary. Further away the primary is kept even with an empty clip.
            if (side_clip > 0 && primary_clip <= 0 && *distance < 28.0)
                choice = *sidearm;
            else if (sniper && *distance < (held ? 22.0 : 13.0))
                choice = *sidearm;
            (void)side_reserve;
            (void)primary_reserve;
        }
        return choice;
    }
    // With no loaded gun known the choice goes down a list: the firearm in hand, the current tool
    // if it is an owned firearm, the first firearm, the first item of the loadout and last the
    // current tool. The caller thus gets a tool id even for an empty loadout.
    if (observer.weapon_tool >= 0 && owned(observer.weapon_tool) &&
        is_firearm(observer.weapon_tool))
        return observer.weapon_tool;
    if (owned(observer.tool) && is_firearm(observer.tool)) return observer.tool;
    if (!guns.empty()) return guns.front();
    if (!observer.loadout.empty()) return observer.loadout.front();
    return observer.tool;
}

std::optional<int> SimpleBotBrain::_melee_tool(const PlayerSnapshot& observer) {
    if (!observer.can_shoot) return std::nullopt;
    const std::vector<int>& spades = weapons::SPADE_TOOL_IDS();
    for (int tool : observer.loadout)
        if (std::find(spades.begin(), spades.end(), tool) != spades.end()) return tool;
    return std::nullopt;
}

// The floor of 0.35 seconds also applies without a tool or a profile, so the result is never zero
// and swings cannot follow one another without a pause.
double SimpleBotBrain::_melee_swing_interval(std::optional<int> tool_id) {
    double interval = 0.0;
    if (tool_id)
        if (const weapons::WeaponProfile* row = weapons::find_weapon_profile(*tool_id))
            interval = row->fire_interval;
    return std::max(0.35, interval);
}

std::optional<dig::DigProfile> SimpleBotBrain::_dig_profile(const PlayerSnapshot& observer) {
    if (!observer.can_shoot) return std::nullopt;
    return dig::best_navigation_dig_profile(observer.loadout);
}

// Fuel needed before a flight may be planned: activation, burn for the flight time and 5 spare. If
// activation cost 10 and flying 20 a second, the normal pack would need 10 + 12 + 5 = 27. A result
// of -1 means the pack does not fly, which callers must test before comparing fuel.
double SimpleBotBrain::_jetpack_fuel_reserve(int jetpack_id) {
    // The seconds of one flight the reserve is kept for; no other pack flies.
    double flight_seconds = 0.0;
    if (jetpack_id == retail::JETPACK_NORMAL)
        flight_seconds = 0.6;
    else if (jetpack_id == retail::JETPACK2 || jetpack_id == retail::JETPACK_ENGINEER)
        flight_seconds = 2.3;
    else
        return -1.0;
    const auto property = [&](int key) {
        const auto* row = data_read::entry(retail::JETPACK_PROPERTIES(), jetpack_id);
        const auto* value = row != nullptr ? data_read::entry(*row, key) : nullptr;
        return value != nullptr && value->is_number() ? value->as_double() : 0.0;
    };
    // Activation, the flight's burn and 5.0 spare.
    return property(retail::JETPACK_FUEL_ACTIVATION_COST) +
           property(retail::JETPACK_FUEL_FLYING_CONSUMPTION) * flight_seconds + 5.0;
}

std::set<MovementAffordance> SimpleBotBrain::_movement_abilities(const PlayerSnapshot& observer) {
    std::set<MovementAffordance> out{MovementAffordance::JUMP};
    const double reserve = _jetpack_fuel_reserve(observer.jetpack_id);
    // Climbing is narrower than flying: JETPACK2 can plan a flight but gets no climb steps.
    const bool climbing = observer.jetpack_id == retail::JETPACK_NORMAL ||
                          observer.jetpack_id == retail::JETPACK_ENGINEER;
    // The test of `reserve` comes first because -1 would pass the fuel comparison for a bot
    // without a flying pack. A bot in the air or wading does not plan a takeoff.
    if (reserve >= 0.0 && observer.grounded && !observer.wade && observer.jetpack_fuel >= reserve) {
        out.insert(MovementAffordance::JETPACK);
        if (climbing) out.insert(MovementAffordance::JETPACK_CLIMB);
    }
    if (_dig_profile(observer)) out.insert(MovementAffordance::BREACH);
    return out;
}

// A vector too short to have a direction gives zero instead of a division by almost nothing.
Vector3 SimpleBotBrain::_normalized_xy(double dx, double dy) {
    const double length = std::hypot(dx, dy);
    if (length <= 1e-6) return {};
    return {dx / length, dy / length, 0.0};
}

// Tells whether a new plan begins with the step already being made. Waypoints may differ by up to
// 0.25 blocks, but a breach must aim at the same cell; two steps without a breach match on that
// point. A missing step never matches.
bool SimpleBotBrain::_same_traversal_step(const std::optional<nav::RouteStep>& previous,
                                          const std::optional<nav::RouteStep>& current) {
    if (!previous || !current) return false;
    if (previous->affordance != current->affordance) return false;
    if (_distance_squared(previous->waypoint, current->waypoint) > 0.25 * 0.25) return false;
    const auto target = [](const nav::RouteStep& s) {
        return s.breach ? std::optional<nav::CellTriple>(s.breach->target_cell) : std::nullopt;
    };
    return target(*previous) == target(*current);
}

namespace {

// Floor, not truncation, so a coordinate just below zero falls in cell -1 and not in cell 0.
NodeKey node_of_point(const Vector3& p) {
    return {static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
            nav::expected_support(p.z)};
}

}  // namespace

// Lists the cell-to-cell edges a route uses, so they can be compared with edge sets such as the
// blocked ones. Breaches and steps with an entry edge name theirs exactly; the rest are traced
// along a straight line.
nav::EdgeSet SimpleBotBrain::_route_edges(const Vector3& start,
                                          const std::vector<nav::RouteStep>& steps) {
    nav::EdgeSet out;
    Vector3 previous = start;
    for (const nav::RouteStep& step : steps) {
        if (step.breach) {
            out.insert({step.breach->source, step.breach->destination});
        } else if (step.entry_edge) {
            out.insert(*step.entry_edge);
        } else {
            const double d = std::sqrt(_distance_squared(previous, step.waypoint));
            // Four samples a block keep the line from jumping over a cell it crosses at any
            // length. From x 0.5 to 3.5 there are 12 samples, giving the edges 0 to 1, 1 to 2 and
            // 2 to 3. The bounds keep at least one sample and limit the work for a far waypoint.
            const int count = std::clamp(static_cast<int>(std::ceil(d * 4.0)), 1, 4096);
            NodeKey current = node_of_point(previous);
            for (int i = 1; i <= count; ++i) {
                const double f = static_cast<double>(i) / count;
                const Vector3 p{previous.x + (step.waypoint.x - previous.x) * f,
                                previous.y + (step.waypoint.y - previous.y) * f,
                                previous.z + (step.waypoint.z - previous.z) * f};
                const NodeKey next = node_of_point(p);
                if (next != current) {
                    out.insert({current, next});
                    current = next;
                }
            }
        }
        previous = step.waypoint;
    }
    return out;
}

// A plan whose steps all count as reached where the bot stands would be used up without moving it.
// One open step, or one block to dig, makes it worth taking.
bool SimpleBotBrain::_plan_can_advance(const nav::RoutePlan& plan, const Vector3& position) {
    for (const nav::RouteStep& step : plan.steps)
        if (step.affordance == MovementAffordance::BREACH ||
            !_route_step_reached(step, position, false))
            return true;
    return false;
}

// True when the step after this one is a jump, swim, flight or breach. Such a step starts from a
// particular cell, so being merely near the current waypoint is not enough. The last step has no
// successor and gives false.
bool SimpleBotBrain::_requires_traversal_entry(const std::vector<nav::RouteStep>& steps,
                                               std::size_t index) {
    return index + 1 < steps.size() && steps[index + 1].affordance != MovementAffordance::WALK;
}

bool SimpleBotBrain::_route_step_reached(const nav::RouteStep& step, const Vector3& position,
                                         bool wading, const std::optional<Vector3>& previous,
                                         bool final_step, bool current_cell) {
    using MA = MovementAffordance;
    const auto in_column = [&] {
        return std::floor(position.x) == std::floor(step.waypoint.x) &&
               std::floor(position.y) == std::floor(step.waypoint.y);
    };
    if (current_cell && !in_column()) return false;
    // Standing near a breach does not finish it; the step ends by the block being dug, not by
    // position.
    if (step.affordance == MA::BREACH) return false;
    const Vector3& w = step.waypoint;
    // Catches a waypoint passed between two updates. Moving from x 0 to 2 past a waypoint at (1,
    // 0.3) gives t = 0.5 and a miss of 0.3, within 0.45, so it is reached although neither end was
    // close. Moves over 4 blocks are left out, as a teleport does not walk the line between its
    // ends.
    if (step.affordance == MA::WALK && previous && _distance_squared(*previous, position) <= 16.0 &&
        std::abs(position.z - w.z) <= 0.75 && std::abs(previous->z - w.z) <= 0.75) {
        const double sx = position.x - previous->x, sy = position.y - previous->y;
        const double length2 = sx * sx + sy * sy;
        if (length2 > 1e-6) {
            const double t = ((w.x - previous->x) * sx + (w.y - previous->y) * sy) / length2;
            if (t > 0.0 && t < 1.0 &&
                std::hypot(previous->x + sx * t - w.x, previous->y + sy * t - w.y) <= 0.45)
                return true;
        }
    }
    if (_planar_distance(position, w) > _WAYPOINT_RADIUS) return false;
    // A jump that ended in water has not landed, even if the bot floats close to the landing
    // point.
    if (step.affordance == MA::JUMP && wading) return false;
    // Entering the water and ending a walk both need the exact column. Within the radius alone, a
    // bot could stop on the bank or in the cell beside its destination.
    if (((step.affordance == MA::SWIM && !wading) || (final_step && step.affordance == MA::WALK)) &&
        !in_column())
        return false;
    return std::abs(position.z - w.z) <= 0.75;
}

// Gives two bots that block each other a shared line to part along. The hash uses the smaller and
// larger id, so both find the same angle, and the order of the arguments flips the sign: when each
// passes its own id first, they go opposite ways. Negative ids count as 0.
Vector3 SimpleBotBrain::_deterministic_pair_axis(int a, int b) {
    const std::uint64_t low = static_cast<std::uint64_t>(std::max(0, std::min(a, b)));
    const std::uint64_t high = static_cast<std::uint64_t>(std::max(0, std::max(a, b)));
    const std::uint64_t mixed = (low * 73856093ULL) ^ (high * 19349663ULL) ^ 2654435769ULL;
    const double angle = static_cast<double>(mixed % 360) * M_PI / 180.0;
    const Vector3 axis{std::cos(angle), std::sin(angle), 0.0};
    if (a <= b) return axis;
    return {-axis.x, -axis.y, 0.0};
}

// Stands in wherever a frame carries no profile. The values are near the middle, so derived traits
// stay small: the forward bias comes to (0.5 - 0.5) * 8 + (0.5 - 0.55) * 4 = -0.2.
BotProfile SimpleBotBrain::_fallback_profile(int player_id) {
    BotProfile p;
    p.name = "Bot" + std::to_string(player_id);
    p.difficulty = "normal";
    p.skill = 0.55;
    p.aggression = 0.55;
    p.caution = 0.5;
    p.teamwork = 0.55;
    p.creativity = 0.5;
    p.reaction_time = 0.32;
    p.tracking_delay = 0.12;
    p.turn_speed = 3.8;
    p.turn_acceleration = 13.0;
    p.recoil_control = 0.6;
    p.burst_discipline = 0.6;
    p.preferred_range = 24.0;
    p.aim_noise = 0.055;
    return p;
}

// --- traversal personality, dry detours and team lanes --------------------------------------

namespace {

// The rank of the observer among its team's bots in the frame and the number of those bots;
// no rank when the observer is not one of them.
std::pair<std::optional<int>, int> team_rank(const PerceptionFrame& frame,
                                             const PlayerSnapshot& observer) {
    // Dead bots in the frame count too, so a death does not shift the ranks, and with them the
    // lanes and styles, of the survivors.
    std::vector<int> ids;
    for (const PlayerSnapshot& player : frame.players)
        if (player.is_bot && player.team == observer.team) ids.push_back(player.player_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto it = std::find(ids.begin(), ids.end(), observer.player_id);
    if (it == ids.end() || !observer.is_bot) return {std::nullopt, static_cast<int>(ids.size())};
    return {static_cast<int>(it - ids.begin()), static_cast<int>(ids.size())};
}

double clamp_column(double v) {
    return std::clamp(v, 1.0, 510.0);
}

}  // namespace

// Derives a steady travel style from the rank, so a team spreads over several ways across water.
// Five bots get dry, swim, bridge, dry, swim; the first two detour to side -1 and the last two to
// +1. The middle one is decided by parity, here rank 2 and so +1.
_TraversalPersonality SimpleBotBrain::_traversal_personality(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer) {
    const auto [found, count] = team_rank(frame, observer);
    // An observer without a rank falls back to its player id, which keeps its style steady from
    // frame to frame.
    const int rank = found ? *found : std::abs(observer.player_id);
    const double centred = rank - (count - 1) / 2.0;
    _TraversalPersonality p;
    p.style = rank % 3 == 0 ? _TraversalStyle::DRY
                            : (rank % 3 == 1 ? _TraversalStyle::SWIM : _TraversalStyle::BRIDGE);
    if (centred > -0.5 && centred < 0.5)
        p.detour_sign = rank % 2 == 1 ? -1 : 1;
    else
        p.detour_sign = centred < 0 ? -1 : 1;
    const BotProfile profile =
        frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
    p.forward_bias = std::clamp(
        (profile.creativity - 0.5) * 8.0 + (profile.caution - profile.aggression) * 4.0, -6.0, 6.0);
    return p;
}

Vector3 SimpleBotBrain::_dry_detour_segment_goal(const PlayerSnapshot& observer,
                                                 const Vector3& strategic_goal,
                                                 const _TraversalPersonality& personality,
                                                 int attempt) {
    const double dx = strategic_goal.x - observer.position.x;
    const double dy = strategic_goal.y - observer.position.y;
    const double length = std::hypot(dx, dy);
    if (length <= 1e-6) return strategic_goal;
    const double ux = dx / length, uy = dy / length;
    // Successive attempts alternate sides, beginning at attempt 1 with the bot's own. The reach
    // grows too: attempts 0 and 1 use the base distance, attempt 2 adds 12 and attempt 3 or later
    // adds 24. Since the point lies only 8 blocks ahead, the detour runs mostly along the
    // obstacle.
    const int side = attempt % 2 == 0 ? -personality.detour_sign : personality.detour_sign;
    const double sideways = _DRY_DETOUR_DISTANCE + 12.0 * std::min(2, std::max(0, attempt - 1));
    return {clamp_column(observer.position.x + ux * 8.0 - uy * sideways * side),
            clamp_column(observer.position.y + uy * 8.0 + ux * sideways * side),
            observer.position.z};
}

// Places a point partway to the goal, shifted sideways by rank, so that a team advances side by
// side instead of in single file. A near goal, or an observer without a rank, gets the goal
// itself, which lets the lanes meet at the end.
Vector3 SimpleBotBrain::_team_lane_segment_goal(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer,
                                                const Vector3& strategic_goal) {
    const double dx = strategic_goal.x - observer.position.x;
    const double dy = strategic_goal.y - observer.position.y;
    const double distance = std::hypot(dx, dy);
    const auto [rank, count] = team_rank(frame, observer);
    if (distance < _TEAM_LANE_MIN_GOAL_DISTANCE || !rank) return strategic_goal;
    const double raw = (*rank - (count - 1) / 2.0) * _TEAM_LANE_SPACING;
    const double offset = std::clamp(raw, -_TEAM_LANE_MAX_OFFSET, _TEAM_LANE_MAX_OFFSET);
    // Bots past the widest lane share its offset, so half of the excess is taken off their reach
    // instead; they follow staggered behind each other and not on one point. The reach stays at 36
    // or more unless the goal itself is nearer.
    const double overflow = std::max(0.0, std::abs(raw) - _TEAM_LANE_MAX_OFFSET);
    const _TraversalPersonality personality = _traversal_personality(frame, observer);
    const double reach = std::min(
        distance,
        std::max(36.0, _TEAM_LANE_SEGMENT_DISTANCE - overflow * 0.5 + personality.forward_bias));
    const double ux = dx / distance, uy = dy / distance;
    return {clamp_column(observer.position.x + ux * reach - uy * offset),
            clamp_column(observer.position.y + uy * reach + ux * offset), observer.position.z};
}

// --- goal ownership and edge exclusion -------------------------------------------------------

void SimpleBotBrain::_set_goal(_BotState& state, const std::optional<_Goal>& goal,
                               const Vector3& position, double now) {
    // `old` is a reference to state.goal and changes with the assignment further down, so all
    // comparisons must be made before it.
    const std::optional<_Goal>& old = state.goal;
    if (!old && !goal) return;
    bool matching = false, moved = false;
    double moved_by = 0.0;
    if (old && goal) {
        matching =
            old->key == goal->key || (_is_hunt_role(old->role) && _is_hunt_role(goal->role) &&
                                      _distance_squared(old->position, goal->position) < 64.0);
        moved = _planar_distance(old->position, goal->position) >= 3.0;
        moved_by = std::sqrt(_distance_squared(old->position, goal->position));
    }
    // A small shift of the same goal updates the position but keeps the route and the progress
    // clocks. Without this, a moving target would restart the planning on each decision.
    if (matching && !moved) {
        state.goal = goal;
        return;
    }
    const bool in_use = !state.corridor.empty() || state.corridor_search ||
                        state.route_index < state.route.size() || state.escape_search.has_value();
    // A plan in use tolerates a larger shift. A pursued target that moves 10 blocks leaves the
    // route running, while one that moves 20 starts it over; with nothing in use, 3 blocks are
    // enough.
    if (matching && moved_by < 16.0 && in_use) {
        state.goal = goal;
        return;
    }
    state.goal = goal;
    // From here everything that depended on the old goal is dropped, including pending planning
    // results that would otherwise be taken for the new one. Blocked edges stay, because they
    // describe the ground and not the goal.
    state.navigation_previous_position.reset();
    state.planning_context.reset();
    state.planning_results.clear();
    state.planning_wait_at.reset();
    state.escape_search.reset();
    state.route.clear();
    state.route_index = 0;
    state.route_topology_version = -1;
    state.waypoint_best_distance = INF;
    state.waypoint_progress_at = now;
    state.goal_best_distance = goal ? _planar_distance(position, goal->position) : INF;
    state.goal_progress_at = now;
    state.yielded_breach_edge.reset();
    state.yielded_breach_started_at = now;
    state.dry_detour_goal.reset();
    state.dry_detour_until = 0.0;
    state.dry_route_failures = 0;
    _reset_breach(state, now);
    state.corridor_search.reset();
    state.corridor.clear();
    state.corridor_index = 0;
    state.corridor_join_index = 0;
    state.corridor_yield_local = false;
    state.corridor_failed_goal.reset();
    state.corridor_retry_at = now;
}

void SimpleBotBrain::_invalidate_current_edge(_BotState& state, const Vector3& position, double now,
                                              std::optional<double> lifetime) {
    using MA = MovementAffordance;
    if (state.route_index >= state.route.size()) return;
    const nav::RouteStep& step = state.route[state.route_index];
    const auto water_level = [](const NodeKey& node) { return node[2] >= nav::WATER_SUPPORT_Z; };
    // A jump that names its entry edge is blocked by that edge and not by the cell under the bot,
    // which may already have left the takeoff. Jumps out of water have their own lifetime.
    if (step.affordance == MA::JUMP && step.entry_edge) {
        const double life =
            lifetime ? *lifetime
                     : (water_level(step.entry_edge->first) ? _WATER_BLOCKED_EDGE_SECONDS
                                                            : _JUMP_BLOCKED_EDGE_SECONDS);
        _remember_blocked_edge(state, *step.entry_edge, now, life);
        return;
    }
    if (step.breach) {
        _remember_blocked_edge(state, {step.breach->source, step.breach->destination}, now,
                               lifetime.value_or(_BLOCKED_EDGE_SECONDS));
        return;
    }
    const int bx = static_cast<int>(std::floor(position.x));
    const int by = static_cast<int>(std::floor(position.y));
    // Without a surface near the body there is no source cell to name, so a bot in mid-air blocks
    // nothing here.
    const auto body = world.surface(bx, by, position.z, 8, 2, true);
    if (!body) return;
    const NodeKey from = body->node();
    const auto target =
        world.surface(static_cast<int>(std::floor(step.waypoint.x)),
                      static_cast<int>(std::floor(step.waypoint.y)), step.waypoint.z, 8, 2, true);
    if (target && step.affordance == MA::JUMP) {
        _remember_blocked_edge(state, {from, target->node()}, now,
                               lifetime ? *lifetime
                                        : (water_level(from) ? _WATER_BLOCKED_EDGE_SECONDS
                                                             : _JUMP_BLOCKED_EDGE_SECONDS));
        return;
    }
    // Blocks only the next cell along the longer axis, not the way to the waypoint as a whole.
    // From cell (10, 10) with dx 2.4 and dy 1.0, the edge to (11, 10) is excluded, and the planner
    // can still reach the waypoint by another side. A tie goes to x.
    const double dx = step.waypoint.x - position.x, dy = step.waypoint.y - position.y;
    int nx = bx, ny = by;
    if (std::abs(dx) >= std::abs(dy))
        nx += dx > 0 ? 1 : -1;
    else
        ny += dy > 0 ? 1 : -1;
    const bool water = water_level(from) || step.affordance == MA::SWIM;
    // The source's support height is turned back into a body height, which is what surface() takes
    // elsewhere in this method. Water counts as ground only for a bot that is already in it or
    // about to swim.
    const auto neighbour = world.surface(nx, ny, from[2] - nav::PLAYER_SUPPORT_OFFSET, 8, 2, water);
    if (!neighbour) return;
    _remember_blocked_edge(
        state, {from, neighbour->node()}, now,
        lifetime ? *lifetime
                 : (water_level(from) ? _WATER_BLOCKED_EDGE_SECONDS : _BLOCKED_EDGE_SECONDS));
}

void SimpleBotBrain::_remember_blocked_edge(_BotState& state, const EdgeKey& edge, double now,
                                            double lifetime) {
    // A full table gives up the edge that would expire first, and among equals the one recorded
    // longest ago. Renewing an edge already in the table evicts nothing.
    if (!state.blocked_edges.contains(edge) && state.blocked_edges.size() >= _MAX_BLOCKED_EDGES) {
        auto evict = state.blocked_edges.begin();
        double evict_since = INF;
        for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end(); ++it) {
            const auto since = state.blocked_edge_since.find(it->first);
            // An edge without a recorded time counts as the oldest, so it goes first among edges
            // of equal expiry.
            const double s = since == state.blocked_edge_since.end() ? -INF : since->second;
            if (it->second < evict->second || (it->second == evict->second && s < evict_since)) {
                evict = it;
                evict_since = s;
            }
        }
        // The time entry goes first, since its key is read through the iterator that the next line
        // invalidates.
        state.blocked_edge_since.erase(evict->first);
        state.blocked_edges.erase(evict);
    }
    state.blocked_edges[edge] = now + std::max(0.1, lifetime);
    state.blocked_edge_since[edge] = now;
    // A search still running is told about the edge and may go on; a finished corridor might cross
    // it and is dropped. Waiting a second before the next search keeps a series of blocked edges
    // from starting one each.
    if (state.corridor_search) state.corridor_search->exclude_edge(edge.first, edge.second);
    state.corridor.clear();
    state.corridor_index = 0;
    state.corridor_retry_at = now + 1.0;
}

void SimpleBotBrain::_reset_breach(_BotState& state, double now) {
    state.breach_key.reset();
    state.breach_started_at = now;
    state.next_breach_at = now;
}

// Drops only the local route and the breach that belongs to it. Goal, corridor and blocked edges
// stay, so the next plan can take up the same corridor, unlike after a change of goal in
// _set_goal.
void SimpleBotBrain::_clear_route(_BotState& state, double now) {
    state.route.clear();
    state.route_index = 0;
    state.route_topology_version = -1;
    state.waypoint_best_distance = INF;
    state.waypoint_progress_at = now;
    _reset_breach(state, now);
}

// Both maps are erased together, so no recorded time outlives its edge. An edge is free again at
// the very moment of its expiry.
void SimpleBotBrain::_prune_blocked_edges(_BotState& state, double now) {
    for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end();) {
        if (it->second <= now) {
            state.blocked_edge_since.erase(it->first);
            it = state.blocked_edges.erase(it);
        } else {
            ++it;
        }
    }
}

// Expiry is not checked here. The set is current because _decide() prunes the table before the
// steps that plan; a caller on another path must prune first, or old blocks still apply.
nav::EdgeSet SimpleBotBrain::_current_exclusions(const _BotState& state) const {
    nav::EdgeSet out;
    for (const auto& [edge, expiry] : state.blocked_edges) out.insert(edge);
    return out;
}

}  // namespace kelvarn::bots

// The brain's fighting owners: explosive evasion, the crouch behind cover while a reload runs,
// the combat intent against a visible enemy (weapon and tool choice, range keeping, footwork,
// bursts, reloads, melee, projectiles, cover, hops, keeping a committed mode route) and the
// medic's support step. Worker owner thread only.

#include <algorithm>
#include <cmath>

#include "server/bots/controller/simple_bot_brain.h"
#include "server/bots/senses/action_gateway.h"
#include "server/combat/projectiles.h"
#include "server/data/weapons.h"
#include "shared/retail_constants.h"
#include "shared/retail_enums.h"

namespace kelvarn::bots {

namespace {

using MA = MovementAffordance;

// Only tools with a hitscan profile count here. Launched tools and melee tools are told apart by
// other lookups.
bool is_firearm(int tool_id) {
    return hitscan_weapon_profile(tool_id) != nullptr;
}

// Full three-axis distance. Where only the horizontal gap matters the fight uses std::hypot or
// _planar_distance, so swapping one for the other changes the result whenever the two players
// stand at different heights.
double distance3(const Vector3& a, const Vector3& b) {
    return std::sqrt(_distance_squared(a, b));
}

bool is_zombie_class(int class_id) {
    return class_id == retail::CLASS_ZOMBIE || class_id == retail::CLASS_FAST_ZOMBIE ||
           class_id == retail::CLASS_JUMP_ZOMBIE;
}

bool is_rocket(int tool) {
    return tool == retail::RPG_TOOL || tool == retail::RPG2_TOOL;
}

// Returns a borrowed pointer into the shared spec table, or nullptr when the tool launches
// nothing. Callers must test it before use, unless is_oriented_attack_tool has already passed for
// the same tool.
const projectiles::ProjectileSpec* projectile_spec(int tool) {
    const auto& specs = projectiles::PROJECTILE_SPECS();
    const auto found = specs.find(tool);
    return found == specs.end() ? nullptr : found->second.get();
}

// Tools a bot launches at an enemy: every projectile tool but the placed charges.
bool is_oriented_attack_tool(int tool) {
    return projectile_spec(tool) != nullptr && tool != retail::DYNAMITE_TOOL &&
           tool != retail::LANDMINE_TOOL && tool != retail::C4_TOOL;
}

// Launch speed used to estimate flight time. A tool that is not listed gives nullopt, and
// _projectile_aim_offset then aims straight at the target with no lift, so a new arcing tool needs
// a case here.
std::optional<double> oriented_speed(int tool) {
    switch (tool) {
        case retail::GRENADE_TOOL:
            return retail::GRENADE_THROW_SPEED();
        case retail::CLASSIC_GRENADE_TOOL:
            return retail::CLASSIC_GRENADE_THROW_SPEED();
        case retail::ANTIPERSONNEL_GRENADE_TOOL:
            return retail::ANTIPERSONNEL_GRENADE_THROW_SPEED();
        case retail::MOLOTOV_TOOL:
            return retail::MOLOTOV_THROW_SPEED();
        case retail::RPG_TOOL:
            return retail::ROCKET_SPEED();
        case retail::RPG2_TOOL:
            return retail::ROCKET2_SPEED();
        case retail::DRILLGUN_TOOL:
            return retail::DRILL_FLYING_SPEED();
        case retail::SNOWBLOWER_TOOL:
            return retail::SNOWBALL_SPEED();
        case retail::CHEMICALBOMB_TOOL:
            return 40.0;
        case retail::GRENADE_LAUNCHER_WEAPON_TOOL:
            return retail::GRENADE_LAUNCHER_PROJECTILE_SPEED();
        case retail::STICKY_GRENADE_TOOL:
            return 50.0;
        case retail::MINE_LAUNCHER_TOOL:
            return retail::MINE_LAUNCHER_PROJECTILE_SPEED();
        default:
            return std::nullopt;
    }
}

// A tool missing from the list counts as zero stock, so callers need no separate check for having
// it. If an id appeared twice, the first entry would win.
int stock_of(const ToolCounts& counts, int tool) {
    for (const auto& [id, count] : counts)
        if (id == tool) return count;
    return 0;
}

bool live_enemy(const PlayerSnapshot& observer, const PlayerSnapshot& other) {
    return other.alive && other.spawned && other.team != observer.team;
}

// The observer is left out, since players in the frame are filtered by team alone. Without the id
// test a bot would block its own launch lane and could pick itself as a patient.
bool live_teammate(const PlayerSnapshot& observer, const PlayerSnapshot& other) {
    return other.alive && other.spawned && other.team == observer.team &&
           other.player_id != observer.player_id;
}

// The size test must come first. The subtraction is unsigned and would wrap for a text shorter
// than the suffix, making compare throw.
bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Runs only while grounded and only when hazard_escape finds a heading. The old route is cleared
// before the intent is built, so the bot does not keep following it into the blast. This is the
// one intent here sent at SURVIVAL priority, and crowd adjustment is turned off for it.
std::optional<BotIntent> SimpleBotBrain::_evasion_intent(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer,
                                                         _BotState& state,
                                                         const BotProfile& profile, double now) {
    if (!observer.grounded) return std::nullopt;
    const auto heading = hazard_escape(world, frame, observer, profile, state.engagement, now);
    if (!heading) return std::nullopt;
    _clear_route(state, now);
    _IntentArgs args;
    args.movement.direction = *heading;
    args.movement.sprint = true;
    args.tool_id = _weapon_tool(observer);
    args.priority = BotIntentPriority::SURVIVAL;
    args.debug_role = "evade_explosive";
    args.crowd_adjust = false;
    return _intent(frame, std::move(args));
}

// Holds a crouch between combat turns while a reload finishes behind cover that was found earlier.
// It depends on the cover fields in state.engagement and lapses when the reload ends, when
// cover_until passes, or when the bot leaves the ground.
std::optional<BotIntent> SimpleBotBrain::_cover_reload_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state, double now) {
    const Engagement& engagement = state.engagement;
    if (!observer.reloading || !observer.grounded || now >= engagement.cover_until) return {};
    if (!engagement.cover_duck && !engagement.cover) return std::nullopt;
    // A hit within the last 0.6 seconds means the cover is not holding, so the bot gives up the
    // crouch and leaves the turn to other behaviour.
    if (now - observer.last_damage_at <= 0.6) return std::nullopt;
    _IntentArgs args;
    args.movement.crouch = true;
    // The look takes x and y from the last contact but z from the bot's own eye, which keeps the
    // gaze level instead of tilting it to the contact's height. No target id is attached, because
    // this is a remembered place and not a visible player.
    if (state.contact_position)
        args.look =
            LookIntent{{state.contact_position->x, state.contact_position->y, observer.eye.z},
                       false,
                       -1,
                       0,
                       0.0};
    // The firearm already in hand is kept, because switching to another gun would abandon the
    // reload this crouch exists to protect. The default weapon is chosen only if the bot holds no
    // firearm.
    args.tool_id = is_firearm(observer.weapon_tool) ? observer.weapon_tool : _weapon_tool(observer);
    args.priority = BotIntentPriority::COMBAT;
    args.debug_goal = state.contact_position;
    args.debug_role = "cover_reload";
    return _intent(frame, std::move(args));
}

// Detects a fight in which the bot wants to move but gets nowhere. It keeps an anchor position and
// time. Covering _COMBAT_PROGRESS_DISTANCE from the anchor resets the stage to 0, while each full
// stall period without that raises the stage by one, up to 4. _combat_unstall and the footwork
// read the stage later in the same turn.
void SimpleBotBrain::_update_combat_progress(_BotState& state, const Vector3& position,
                                             double now) {
    const auto anchor = [&] {
        state.combat_progress_position = position;
        state.combat_progress_at = now;
        state.combat_stall_stage = 0;
    };
    // combat_wants_movement was set by _combat_finish on an earlier turn, so progress is judged
    // against what was asked for before this one. A bot that chose to stand still, as for a
    // crouched shot, must not count as stalled.
    if (!state.combat_wants_movement) {
        // A gap of more than 0.75 seconds since the last combat turn starts a fresh measurement.
        // Otherwise time spent outside the fight would count as a stall at once.
        anchor();
    } else if (!state.combat_progress_position || now - state.combat_last_at > 0.75) {
        anchor();
    } else if (_planar_distance(*state.combat_progress_position, position) >=
               _COMBAT_PROGRESS_DISTANCE) {
        anchor();
    } else if (now - state.combat_progress_at >= _COMBAT_STRAFE_STALL_SECONDS) {
        // The anchor moves to the present spot as the stage rises, so each stage gets a whole
        // period of its own to show progress. Stage 4 then holds until one of the resets above
        // applies.
        state.combat_progress_position = position;
        state.combat_progress_at = now;
        state.combat_stall_stage = std::min(4, state.combat_stall_stage + 1);
    }
    state.combat_last_at = now;
}

// Builds one _CombatTurn and passes it through the steps in a fixed order: choice picks the action
// and the feet, cover or pursuit may overrule the feet, unstall changes feet that make no headway,
// and finish turns the result into an intent. Each step relies on what the earlier ones wrote, so
// they can't be reordered freely.
BotIntent SimpleBotBrain::_combat_intent(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer,
                                         const PlayerSnapshot& target, _BotState& state,
                                         const BotProfile& profile, double now,
                                         const std::optional<ModeBotDecision>& mode_decision) {
    const Vector3& body = observer.position;
    // Must run before the steps below, since they read the stall stage it updates.
    _update_combat_progress(state, body, now);
    const double dx = target.position.x - body.x, dy = target.position.y - body.y;
    _CombatTurn turn;
    // The turn keeps a pointer to the caller's optional, not a copy. It is valid only during this
    // call, so the turn must not be stored beyond it.
    turn.mode_decision = &mode_decision;
    // Horizontal distance only. A target straight above the bot gives a value near zero, which is
    // why the empty-clip swing in _combat_choice measures in three dimensions instead.
    turn.distance = std::hypot(dx, dy);
    turn.toward = _normalized_xy(dx, dy);
    turn.gun = _weapon_tool(observer, turn.distance);
    std::tie(turn.clip, turn.reserve) = _weapon_wallet(observer, turn.gun);
    // A reload counts only if it belongs to the gun chosen for this range. If the bot is reloading
    // one gun and this distance calls for another, the turn treats it as not reloading.
    turn.reloading = observer.reloading && observer.weapon_tool == turn.gun;
    turn.melee = _melee_tool(observer);
    // A zombie class without a melee tool fights like any other class. Because of this, the zombie
    // branches may dereference turn.melee without testing it.
    turn.zombie = is_zombie_class(observer.class_id) && turn.melee.has_value();
    turn.envelope = envelope_for(turn.gun);
    turn.guarded = _combat_guarded(observer, target, turn.envelope, mode_decision, turn.zombie);
    turn.tool = turn.gun;
    turn.pursuit_goal = _combat_pursuit_goal(target, mode_decision, turn.guarded, turn.zombie);

    _combat_choice(frame, observer, target, state, profile, now, turn);
    state.engagement.retarget(life_identity(target));
    _combat_cover_or_pursuit(frame, observer, target, state, profile, now, turn);
    _combat_unstall(frame, observer, target, state, profile, now, turn);
    return _combat_finish(frame, observer, target, state, profile, now, turn);
}

// Whether the bot keeps following its mode route while it shoots: a high-priority objective
// posture, or a committed job the fight would pull it away from.
bool SimpleBotBrain::_combat_guarded(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                     const EngagementEnvelope& envelope,
                                     const std::optional<ModeBotDecision>& mode_decision,
                                     bool zombie) {
    const Vector3& body = observer.position;
    const ModeBotPosture posture =
        mode_decision ? mode_decision->posture : ModeBotPosture::BALANCED;
    bool guarded = false;
    // First way to be guarded: an objective priority of at least 0.7 together with one of the
    // listed postures. ASSAULT and BALANCED are not in the list and are judged by distance below.
    if (!zombie && mode_decision && mode_decision->objective_priority >= 0.7) {
        switch (posture) {
            case ModeBotPosture::EVASIVE:
            case ModeBotPosture::SURVIVE:
            case ModeBotPosture::DEFEND:
            case ModeBotPosture::ESCORT:
            case ModeBotPosture::BUILD:
            case ModeBotPosture::MINE:
                guarded = true;
                break;
            default:
                break;
        }
    }
    // Second way, for attacking postures: the bot is far from its job and so is the enemy, so
    // chasing would lead away from the objective. The dereferences below rely on
    // mode_objective_committed being false when there is no decision.
    if (!zombie && mode_objective_committed(mode_decision) &&
        (posture == ModeBotPosture::ASSAULT || posture == ModeBotPosture::BALANCED)) {
        const double from_job = distance3(body, mode_decision->position);
        // Both limits have a floor. With an arrival radius of 5 the bot must be more than 12 from
        // the job, and with a radius of 8 more than 16. With an ideal_max of 30 the enemy must be
        // more than 24 from the job. An enemy nearer than that is worth fighting, as it stands
        // near the objective.
        guarded = from_job > std::max(12.0, 2.0 * mode_decision->arrival_radius) &&
                  distance3(target.position, mode_decision->position) >
                      std::max(16.0, 0.8 * envelope.ideal_max);
        // This role is the exception to the distance rule: within 18 of the job the bot keeps
        // going for it even though it is close, where the test above would release it to fight.
        if (ends_with(mode_decision->role, "ctf_attack_intel") && from_job <= 18.0) guarded = true;
    }
    return guarded;
}

// Where a pursuit goes: the mode's job while guarded, else the target.
_Goal SimpleBotBrain::_combat_pursuit_goal(const PlayerSnapshot& target,
                                           const std::optional<ModeBotDecision>& mode_decision,
                                           bool guarded, bool zombie) {
    _Goal pursuit_goal;
    // guarded is only ever true when a mode decision exists, so the dereference holds. Any new way
    // to become guarded must keep that rule.
    if (guarded) {
        pursuit_goal = _goal_from_mode_decision(*mode_decision);
    } else {
        // The key joins player id and generation, so a target whose generation changes gives a
        // different goal and not a continuation of the old chase.
        pursuit_goal.key = {"enemy", std::to_string(target.player_id),
                            std::to_string(target.generation)};
        pursuit_goal.position = target.position;
        pursuit_goal.role = "combat_pursuit";
        // A zombie has to arrive closer because it can only swing: 1.5 lies inside its 2.35 swing
        // distance, whereas stopping at 3.0 would leave it out of reach.
        pursuit_goal.arrival_radius = zombie ? 1.5 : 3.0;
        pursuit_goal.sprint = true;
    }
    return pursuit_goal;
}

// The feet follow a route to the pursuit goal, planned once a step.
void SimpleBotBrain::_combat_pursue(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    _BotState& state, double now, _CombatTurn& turn) {
    // Several steps of one turn may ask to pursue. The first plans the route and the later ones
    // reuse it, so navigation state advances once a turn. A step that wants other feet has to
    // reset turn.pursuit, because a held pursuit overrides the direction in _combat_finish.
    if (!turn.pursuit)
        turn.pursuit = _navigation_intent(frame, observer, state, turn.pursuit_goal, now);
    turn.direction = turn.pursuit->movement.direction;
    turn.affordance = turn.pursuit->movement.affordance;
}

// The action and the feet: a zombie's swing or chase; melee, a reload or the knife when the
// clip is empty; otherwise the spacing, a launch or a burst.
void SimpleBotBrain::_combat_choice(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    const PlayerSnapshot& target, _BotState& state,
                                    const BotProfile& profile, double now, _CombatTurn& turn) {
    // These references alias the turn, so writing to them is how this step hands its result on.
    // The const copies below are inputs that must stay as _combat_intent set them.
    BotAction& action = turn.action;
    Vector3& direction = turn.direction;
    bool& crouch = turn.crouch;
    bool& sprint = turn.sprint;
    int& tool = turn.tool;
    std::optional<double>& oriented_offset = turn.oriented_offset;
    bool& reloading = turn.reloading;
    const bool zombie = turn.zombie;
    const bool guarded = turn.guarded;
    const double distance = turn.distance;
    const Vector3& body = observer.position;
    const int gun = turn.gun;
    const int clip = turn.clip;
    const int reserve = turn.reserve;
    const std::optional<int>& melee = turn.melee;
    const Vector3& toward = turn.toward;
    const EngagementEnvelope& envelope = turn.envelope;
    const auto pursue = [&] { _combat_pursue(frame, observer, state, now, turn); };
    // Dropping the goal stops an old chase from resuming once the bot has chosen its own footwork.
    // A guarded bot keeps its goal, since that goal is its mode route.
    const auto forget_goal = [&] {
        if (!guarded) _set_goal(state, std::nullopt, body, now);
    };
    // The action is rebuilt from empty so that no field from an earlier choice, such as a burst or
    // an end position, travels along with the swing.
    const auto swing = [&](int with) {
        action = BotAction{};
        action.kind = BotActionKind::MELEE;
        action.tool_id = with;
    };
    if (zombie) {
        tool = *melee;
        // In reach the zombie stands still and swings; beyond it, it only follows the route and
        // sends no attack.
        if (distance <= 2.35) {
            _set_goal(state, std::nullopt, body, now);
            direction = {};
            swing(*melee);
        } else {
            pursue();
        }
    } else {
        const std::string verdict =
            state.footwork.spacing(distance, envelope.ideal_min, envelope.ideal_max);
        // An empty gun at arm's length means a swing even if a reload is running or spare
        // ammunition is left. Clearing the reload flag matters: otherwise _combat_cover_or_pursuit
        // would send the bot to cover in the middle of the swing.
        if (clip <= 0 && melee && distance3(body, target.position) <= 3.2) {
            tool = *melee;
            direction = {};
            sprint = false;
            reloading = false;
            swing(*melee);
        } else if (reloading) {
            // the reload runs; cover below decides the feet
        } else if (clip <= 0 && reserve > 0) {
            // Only the action is set here. The cover step recognises the RELOAD kind and picks the
            // feet on this same turn, before the server reports the reload as running.
            action.kind = BotActionKind::RELOAD;
            action.tool_id = gun;
        } else if (clip <= 0 && melee) {
            // Nothing is left to reload, so the bot turns to melee for good: it swings within 3.0
            // and otherwise runs the target down.
            tool = *melee;
            if (distance <= 3.0) {
                forget_goal();
                direction = {};
                swing(*melee);
            } else {
                pursue();
            }
        } else {
            // Feet are chosen from the spacing verdict first, and the attack is chosen separately
            // below, so the bot can shoot while approaching or backing away.
            if (verdict == "approach") {
                pursue();
                sprint = true;
            } else if (verdict == "retreat") {
                forget_goal();
                direction = {-toward.x, -toward.y, 0.0};
                sprint = false;
            } else if (envelope.prefers_stationary) {
                // Guns that shoot best from a standstill hold a crouch unless
                // stationary_relocation gives a heading. While it does, the bot walks upright to
                // its new spot.
                forget_goal();
                const auto heading =
                    stationary_relocation(world, observer, target, profile, state.engagement, now);
                if (heading) {
                    direction = *heading;
                } else {
                    direction = {};
                    crouch = true;
                }
                sprint = false;
            } else {
                forget_goal();
                direction = state.footwork.direction(observer, target, profile, now,
                                                     state.combat_stall_stage);
                sprint = false;
            }
            // A launch is preferred to a burst whenever one is allowed. The call starts the
            // cooldowns as soon as it returns a tool, so it must not be called just to ask whether
            // a launch is possible.
            if (const auto launch =
                    _oriented_attack_choice(frame, observer, target, state, profile, now)) {
                tool = launch->first;
                oriented_offset = launch->second;
                action.kind = BotActionKind::ORIENTED;
                action.tool_id = tool;
                // Only rockets carry an explicit end point. Other launched tools are aimed through
                // the look and its height offset.
                if (is_rocket(tool)) action.end_position = target.eye;
            } else if (clip > 0 && distance <= envelope.hard_max &&
                       now - state.acquired_at >= profile.reaction_time) {
                const auto [low, high] = envelope.burst_shots;
                // Discipline slides the burst between its limits: with 2 to 6 shots and a
                // discipline of 0.75 the result is 5. The clamp keeps a discipline outside 0 to 1
                // from leaving the range.
                const double wanted = std::nearbyint(low + (high - low) * profile.burst_discipline);
                action.kind = BotActionKind::FIRE;
                action.tool_id = gun;
                action.burst = std::clamp(static_cast<int>(wanted), low, high);
                // The pause runs the other way, from long to short. With pauses of 0.2 to 0.6
                // seconds and a discipline of 0.75 the bot waits 0.6 - 0.4 * 0.75 = 0.3 seconds.
                action.burst_pause = envelope.burst_pause.second -
                                     (envelope.burst_pause.second - envelope.burst_pause.first) *
                                         profile.burst_discipline;
            }
        }
    }
}

// While reloading the bot takes cover or ducks; a blocked fire lane sends it after the target;
// a guarded bot keeps to its route.
void SimpleBotBrain::_combat_cover_or_pursuit(const PerceptionFrame& frame,
                                              const PlayerSnapshot& observer,
                                              const PlayerSnapshot& target, _BotState& state,
                                              const BotProfile& profile, double now,
                                              _CombatTurn& turn) {
    BotAction& action = turn.action;
    Vector3& direction = turn.direction;
    bool& crouch = turn.crouch;
    bool& sprint = turn.sprint;
    std::optional<BotIntent>& pursuit = turn.pursuit;
    bool& reloading = turn.reloading;
    const bool zombie = turn.zombie;
    const bool guarded = turn.guarded;
    const Vector3& body = observer.position;
    const std::optional<ModeBotDecision>& mode_decision = *turn.mode_decision;
    const auto pursue = [&] { _combat_pursue(frame, observer, state, now, turn); };
    // Both signs of a reload are needed: the flag covers one already running, the action covers
    // one ordered this turn. Zombies and guarded bots are left out because their feet are already
    // settled.
    if (!zombie && !guarded && (reloading || action.kind == BotActionKind::RELOAD)) {
        _set_goal(state, std::nullopt, body, now);
        const auto [cover, duck] = find_cover(world, observer, target.eye, state.engagement, now);
        // Ducking wins over walking to cover, as it protects at once. The pursuit has to be
        // dropped in both cases, or _combat_finish would move the bot along the route and ignore
        // these feet.
        if (duck) {
            pursuit.reset();
            direction = {};
            crouch = true;
            sprint = false;
        } else if (cover) {
            pursuit.reset();
            const double away = _planar_distance(body, *cover);
            // Within 0.6 the bot counts as having arrived and crouches. It walks the last stretch
            // and sprints only beyond 2.0, so it is less likely to overshoot: from 5 away it
            // sprints, from 1.5 it walks.
            if (away <= 0.6) {
                direction = {};
                crouch = true;
            } else {
                direction = _normalized_xy(cover->x - body.x, cover->y - body.y);
            }
            sprint = away > 2.0;
        } else {
            direction =
                state.footwork.direction(observer, target, profile, now, state.combat_stall_stage);
            sprint = false;
        }
    } else if (!zombie && !guarded) {
        // fire_blocked is told whether this turn fires and how long the pause between bursts is,
        // so it runs on every turn of an unguarded fighter that isn't reloading, including turns
        // without a shot.
        const bool blocked =
            fire_blocked(state.engagement, observer, action.kind == BotActionKind::FIRE, now,
                         action.burst_pause);
        // A blocked lane starts a chase only at stall stage 0. From stage 1 on, _combat_unstall is
        // already trying other directions and a route here would switch it off.
        if (blocked && !pursuit && state.combat_stall_stage == 0) {
            pursue();
            crouch = false;
        }
    }
    // Comes last so that the mode route overrides whatever feet were chosen above. The action is
    // left alone, so a guarded bot still shoots, reloads or swings on the way.
    if (guarded) {
        pursue();
        sprint = mode_decision->sprint;
        crouch = false;
    }
}

// A stalled fight changes the feet by stage: back off, press in, fall back, then pursue.
void SimpleBotBrain::_combat_unstall(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const PlayerSnapshot& /*target*/, _BotState& state,
                                     const BotProfile& /*profile*/, double now, _CombatTurn& turn) {
    Vector3& direction = turn.direction;
    std::optional<BotIntent>& pursuit = turn.pursuit;
    const Vector3& toward = turn.toward;
    const auto pursue = [&] { _combat_pursue(frame, observer, state, now, turn); };
    // Feet that already follow a route, or that stand still on purpose, are left alone. The small
    // threshold also keeps the reversal below from acting on a zero direction.
    if (!pursuit && std::hypot(direction.x, direction.y) > 1e-6) {
        switch (state.combat_stall_stage) {
            case 4:
                pursue();
                break;
            case 1:
                // Stage 1 reverses the chosen direction, whereas stages 2 and 3 ignore it and move
                // straight at or away from the target. A strafe to the left thus becomes one to
                // the right, then an advance, then a withdrawal.
                direction = {-direction.x, -direction.y, 0.0};
                break;
            case 2:
                direction = toward;
                break;
            case 3:
                direction = {-toward.x, -toward.y, 0.0};
                break;
            default:
                break;
        }
    }
}

// The look, the scope, a pursuit's special step, a jetpack hop or prefab cover, and the
// intent.
BotIntent SimpleBotBrain::_combat_finish(const PerceptionFrame& frame,
                                         const PlayerSnapshot& observer,
                                         const PlayerSnapshot& target, _BotState& state,
                                         const BotProfile& profile, double now, _CombatTurn& turn) {
    BotAction& action = turn.action;
    Vector3& direction = turn.direction;
    MA& affordance = turn.affordance;
    bool& crouch = turn.crouch;
    bool& sprint = turn.sprint;
    int& tool = turn.tool;
    std::optional<double>& oriented_offset = turn.oriented_offset;
    std::optional<BotIntent>& pursuit = turn.pursuit;
    bool& reloading = turn.reloading;
    const bool zombie = turn.zombie;
    const bool guarded = turn.guarded;
    const double distance = turn.distance;
    const std::optional<ModeBotDecision>& mode_decision = *turn.mode_decision;
    // A launch brings its own lift for the drop of the projectile, so the usual aim offset is
    // asked for only without one. The offset goes both into the aim point and into the look
    // itself.
    const double offset = oriented_offset
                              ? *oriented_offset
                              : aim_offset(world, observer, target, profile, state.engagement, now);
    const LookIntent look{{target.eye.x, target.eye.y, target.eye.z + offset},
                          true,
                          target.player_id,
                          target.generation,
                          offset};

    const weapons::WeaponProfile* row = hitscan_weapon_profile(tool);
    // The scope depends on the tool finally chosen, not on the gun. A sniper who switched to a
    // launcher or a knife has no matching profile and stays unscoped.
    const bool scoped =
        !zombie && row != nullptr && row->category == weapons::CAT_SNIPER && distance >= 18.0;

    if (pursuit) {
        const MA special = pursuit->movement.affordance;
        // FIRE from the route is ignored because this turn has an attack of its own. Other
        // actions, like digging or placing, are what lets the route continue.
        const bool acts = pursuit->action.kind != BotActionKind::NONE &&
                          pursuit->action.kind != BotActionKind::FIRE;
        if (acts || special == MA::BREACH || special == MA::BUILD_STEP ||
            special == MA::BUILD_BRIDGE || special == MA::PLACE_PREFAB || special == MA::JETPACK) {
            // The route's intent is passed on whole, with its own look and tool, because these
            // steps would fail if the bot aimed at the enemy instead. Only the priority and the
            // role are changed, and this turn's attack is given up.
            BotIntent out = *pursuit;
            out.priority = BotIntentPriority::COMBAT;
            out.debug_role = "combat_pursuit:" + pursuit->debug_role;
            return out;
        }
    }
    if (!pursuit && !zombie && !guarded && !scoped) {
        if (auto hop = _combat_jetpack_hop(frame, observer, target, state, profile, now))
            return *hop;
    }

    MovementIntent locomotion;
    // A held route replaces the turn's direction, crouch, sprint and affordance together. To
    // change how a pursuing bot moves, change the goal or the route's intent, not these turn
    // fields.
    if (pursuit) {
        locomotion = pursuit->movement;
    } else {
        locomotion.direction = direction;
        locomotion.jump = affordance == MA::JUMP;
        locomotion.crouch = crouch;
        locomotion.sprint = sprint;
        locomotion.affordance = affordance;
    }
    // Remembered for the next _update_combat_progress call. The small threshold means a token
    // movement doesn't count as wanting to move.
    state.combat_wants_movement = std::hypot(locomotion.direction.x, locomotion.direction.y) > 0.1;
    if (!pursuit && !scoped)
        locomotion.jump = _safe_tactical_hop(frame, observer, state, locomotion, now);
    // Prefab cover is for a bot in real trouble: under 60 health, hit within 3 seconds and unable
    // to shoot because of a reload. It replaces the whole combat intent when it can be placed.
    if (!pursuit && !zombie && observer.health < 60 && now - observer.last_damage_at <= 3.0 &&
        reloading) {
        if (auto cover = _prefab_cover_intent(frame, observer, state, target.position, now))
            return *cover;
    }

    _IntentArgs args;
    args.movement = locomotion;
    args.look = look;
    args.tool_id = tool;
    args.action = action;
    args.priority = BotIntentPriority::COMBAT;
    args.secondary_fire = scoped;
    args.zoom = scoped;
    args.debug_goal = guarded && pursuit ? pursuit->debug_goal : target.position;
    if (pursuit) args.debug_path = pursuit->debug_path;
    if (guarded)
        args.debug_role = "combat_objective:" + mode_decision->role;
    else if (pursuit)
        args.debug_role = "combat_pursuit";
    else if (zombie)
        args.debug_role = "combat_melee";
    else if (oriented_offset)
        args.debug_role = "combat_oriented";
    else
        args.debug_role = "combat_visible";
    return _intent(frame, std::move(args));
}

// Checks the cooldowns and the reaction time first, then scores each usable tool in the loadout
// and returns the best one with its aim offset. A returned choice has already used up the bot's
// and the team's cooldown, so the caller must act on it.
std::optional<std::pair<int, double>> SimpleBotBrain::_oriented_attack_choice(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, const PlayerSnapshot& target,
    _BotState& state, const BotProfile& profile, double now) {
    if (observer.reloading || now < state.next_oriented_at) return std::nullopt;
    // The team shares one timer, so several bots facing the same enemy don't all launch at once.
    if (const auto team = _team_oriented_at.find(observer.team);
        team != _team_oriented_at.end() && now < team->second)
        return std::nullopt;
    if (now - state.acquired_at < profile.reaction_time) return std::nullopt;
    const double distance = distance3(observer.eye, target.eye);
    // Counts live enemies within 8 of the target. The target itself is at distance zero, so a lone
    // enemy listed in the frame gives 1.
    int cluster = 0;
    for (const PlayerSnapshot& other : frame.players)
        if (live_enemy(observer, other) && distance3(other.position, target.position) <= 8.0)
            ++cluster;

    std::optional<std::tuple<double, int, double>> best;  // score, tool, offset
    for (int tool : observer.loadout) {
        if (!is_oriented_attack_tool(tool) || stock_of(observer.oriented_stock, tool) <= 0)
            continue;
        // The dereference is covered by is_oriented_attack_tool, which requires a spec.
        const projectiles::ProjectileSpec& spec = *projectile_spec(tool);
        const double radius = std::max(0.0, spec.blast_radius);
        // The lower limit grows with the blast so the bot stays out of it: a radius of 5 gives
        // max(9, 10) = 10, and a radius of 8 gives 12. The upper limit follows how the projectile
        // behaves.
        double low = std::max(radius + 4.0, 10.0);
        double high = 60.0;
        if (spec.behavior == "bounce")
            high = 42.0;
        else if (spec.behavior == "stick")
            high = 48.0;
        else if (spec.behavior == "deploy")
            high = 52.0;
        else if (spec.behavior == "contact")
            high = 92.0;
        if (tool == retail::DRILLGUN_TOOL) {
            low = 9.0;
            high = 42.0;
        }
        if (is_rocket(tool)) {
            low = std::max(radius + 5.0, 12.0);
            high = 100.0;
            // Rockets are given the target's eye as their end point, so a wall in between rules
            // them out. The other tools are not tested for sight here.
            if (!world.has_line_of_sight(observer.eye, target.eye)) continue;
        }
        if (distance < low || distance > high) continue;
        if (!_explosive_target_safe(frame, observer, target.position, tool, false)) continue;
        if (!_friendly_launch_lane_clear(frame, observer, target.eye)) continue;
        // A single enemy with 22 health or less is left to the gun; a group still justifies the
        // launch.
        if (cluster <= 1 && target.health <= 22) continue;
        // Damage adds at most 1, capped at 250, radius adds a tenth of its value, and each further
        // enemy adds 0.8. Damage 125, radius 6 and three enemies give 0.5 + 0.6 + 1.6 = 2.7, so
        // crowds weigh heavily.
        double score = std::min(250.0, std::max(0.0, spec.damage)) / 250.0 + radius / 10.0 +
                       std::max(0, cluster - 1) * 0.8;
        if (is_rocket(tool)) score += 0.35;
        const double offset = _projectile_aim_offset(tool, distance);
        // Equal scores go to the lower tool id, so the choice doesn't depend on the order of the
        // loadout.
        if (!best || score > std::get<0>(*best) ||
            (score == std::get<0>(*best) && tool < std::get<1>(*best)))
            best = std::tuple{score, tool, offset};
    }
    if (!best) return std::nullopt;
    // Creative bots launch more often, and the id term spreads bots apart. A creativity of 0.5 and
    // player id 4 give 5.5 + 2.0 + 0.6 = 8.1 seconds.
    state.next_oriented_at =
        now + 5.5 + (1.0 - profile.creativity) * 4.0 + (observer.player_id % 3) * 0.6;
    _team_oriented_at[observer.team] = now + _TEAM_ORIENTED_SPACING_SECONDS;
    return std::pair{std::get<1>(*best), std::get<2>(*best)};
}

double SimpleBotBrain::_projectile_aim_offset(int tool, double distance) {
    const projectiles::ProjectileSpec* spec = projectile_spec(tool);
    const auto speed = oriented_speed(tool);
    if (spec == nullptr || !speed || *speed <= 0.0) return 0.0;
    const double t = std::max(0.0, distance) / *speed;
    double drop = 0.5 * projectiles::BASE_GRAVITY * std::max(0.0, spec->gravity_mult) * t * t;
    const bool lobbed = spec->behavior == "stick" || spec->behavior == "bounce";
    drop = std::min(drop, lobbed ? 9.0 : 6.0);
    return -drop;
}

// Projects each teammate's eye onto the line from the observer's eye to the aim point and fails if
// one lies within 2.25 of it (5.0625 is 2.25 squared).
bool SimpleBotBrain::_friendly_launch_lane_clear(const PerceptionFrame& frame,
                                                 const PlayerSnapshot& observer,
                                                 const Vector3& point) {
    const Vector3 lane{point.x - observer.eye.x, point.y - observer.eye.y,
                       point.z - observer.eye.z};
    const double length2 = lane.x * lane.x + lane.y * lane.y + lane.z * lane.z;
    // Start and end coincide, so there is no lane to judge and the division below would break
    // down. The launch is refused.
    if (length2 <= 1e-6) return false;
    for (const PlayerSnapshot& mate : frame.players) {
        if (!live_teammate(observer, mate)) continue;
        const Vector3 rel{mate.eye.x - observer.eye.x, mate.eye.y - observer.eye.y,
                          mate.eye.z - observer.eye.z};
        const double t = (rel.x * lane.x + rel.y * lane.y + rel.z * lane.z) / length2;
        // Mates behind the bot, beyond the target or at either end of the lane don't block it. On
        // a lane of 40 the ignored ends are 1.2 long each.
        if (t <= 0.03 || t >= 0.97) continue;
        const Vector3 nearest{observer.eye.x + lane.x * t, observer.eye.y + lane.y * t,
                              observer.eye.z + lane.z * t};
        if (_distance_squared(nearest, mate.eye) <= 5.0625) return false;
    }
    return true;
}

bool SimpleBotBrain::_explosive_target_safe(const PerceptionFrame& frame,
                                            const PlayerSnapshot& observer, const Vector3& position,
                                            int tool, bool ignore_observer) {
    const projectiles::ProjectileSpec* spec = projectile_spec(tool);
    // A tool without a spec or without a blast is refused, so _oriented_attack_choice never picks
    // a projectile that has no blast radius.
    if (spec == nullptr || spec->blast_radius <= 0.0) return false;
    const double radius = spec->blast_radius;
    // The bot keeps the widest margin for itself: with a radius of 6 it must be more than 9 from
    // the point, and teammates more than 7.5. Passing ignore_observer drops only the bot's own
    // test.
    if (!ignore_observer && distance3(observer.position, position) <= radius + 3.0) return false;
    for (const PlayerSnapshot& mate : frame.players)
        if (live_teammate(observer, mate) && distance3(mate.position, position) <= radius + 1.5)
            return false;
    // Live hazards nearby could be caught in the explosion, so both radii are added. A blast of 6
    // near a hazard of 4 needs more than 11 between them.
    for (const EntitySnapshot& entity : frame.entities)
        if (entity.alive && entity.hazardous &&
            distance3(entity.position, position) <= radius + entity.blast_radius + 1.0)
            return false;
    return true;
}

// Picks the live teammate at 70 health or below and within 30 who is worst off, then places a
// medpack when close or walks there when not. It returns nothing without a medpack in the loadout,
// during the cooldown or when nobody qualifies.
std::optional<BotIntent> SimpleBotBrain::_medic_support_intent(const PerceptionFrame& frame,
                                                               const PlayerSnapshot& observer,
                                                               _BotState& state, double now) {
    const auto& loadout = observer.loadout;
    if (std::find(loadout.begin(), loadout.end(), retail::MEDPACK_TOOL) == loadout.end())
        return std::nullopt;
    if (now < state.next_support_at) return std::nullopt;
    const PlayerSnapshot* patient = nullptr;
    double patient_distance = 0.0;
    for (const PlayerSnapshot& mate : frame.players) {
        if (!live_teammate(observer, mate) || mate.health > 70) continue;
        const double d = distance3(observer.position, mate.position);
        if (d > 30.0) continue;
        // Lowest health wins and distance only breaks ties, so a badly hurt mate 25 away comes
        // before a lightly hurt one close by.
        if (patient == nullptr || mate.health < patient->health ||
            (mate.health == patient->health && d < patient_distance)) {
            patient = &mate;
            patient_distance = d;
        }
    }
    if (patient == nullptr) return std::nullopt;
    // A medpack already within 7 of the patient is enough. The short 3-second wait avoids
    // repeating the search each turn, yet lets the bot look again soon.
    if (_deployable_near(frame, retail::MEDPACK_TOOL, patient->position, 7.0)) {
        state.next_support_at = now + 3.0;
        return std::nullopt;
    }
    if (patient_distance <= 4.25 && observer.grounded) {
        _set_goal(state, std::nullopt, observer.position, now);
        // The cooldown starts when the placement is requested, not when it succeeds, so a refused
        // placement also waits 10 seconds.
        state.next_support_at = now + 10.0;
        _IntentArgs args;
        args.movement.crouch = true;
        args.look = LookIntent{patient->position, false, -1, 0, 0.0};
        args.tool_id = retail::MEDPACK_TOOL;
        args.action.kind = BotActionKind::DEPLOY;
        args.action.tool_id = retail::MEDPACK_TOOL;
        args.action.position = patient->position;
        args.action.face = 4;
        args.priority = BotIntentPriority::ROUTINE;
        args.debug_goal = patient->position;
        args.debug_role = "medic_place_medpack";
        return _intent(frame, std::move(args));
    }
    // Reached when the patient is too far away or the bot is in the air. The arrival radius of 3.5
    // is below the placing range of 4.25, which leaves some slack for a patient who moves a
    // little.
    _Goal goal;
    goal.key = {"support", std::to_string(patient->player_id), std::to_string(patient->generation)};
    goal.position = patient->position;
    goal.role = "medic_support";
    goal.arrival_radius = 3.5;
    goal.sprint = true;
    return _navigation_intent(frame, observer, state, goal, now);
}

// Starts a short flight to break up a fight: first straight up to a perch if the bot can climb,
// else sideways to a new spot. It sets up the flight state and lets _flight_intent fly it. The
// enemy must be at least 9 away.
std::optional<BotIntent> SimpleBotBrain::_combat_jetpack_hop(
    const PerceptionFrame& frame, const PlayerSnapshot& observer, const PlayerSnapshot& target,
    _BotState& state, const BotProfile& profile, double now) {
    if (now < state.next_combat_hop_at || now < state.next_flight_at) return std::nullopt;
    const auto abilities = _movement_abilities(observer);
    if (!abilities.contains(MA::JETPACK)) return std::nullopt;
    if (distance3(observer.position, target.position) < 9.0) return std::nullopt;
    const double since_damage = now - observer.last_damage_at;
    // Pressure means a hit within the last second. The test against zero keeps a bot that has
    // never been damaged from counting as hit early in the session.
    const bool pressured =
        observer.last_damage_at > 0.0 && since_damage >= 0.0 && since_damage <= 1.0;
    // The draw is keyed to the player, the life and a 2.5-second time slot, so it stays the same
    // within a slot instead of being rolled again each turn. At 12.4 seconds the slot is 4.
    const double whim =
        mix(observer.player_id, observer.life_id, static_cast<std::int64_t>(std::trunc(now / 2.5)));
    const bool climber = abilities.contains(MA::JETPACK_CLIMB);
    // A creativity of 0.6 gives 0.1 + 0.15 = 0.25, and a climber reaches 0.4. A bot under pressure
    // skips this test.
    const double eagerness = 0.1 + 0.25 * profile.creativity + (climber ? 0.15 : 0.0);
    if (!pressured && whim > eagerness) return std::nullopt;
    // Set before the search, so a search that finds no landing also waits 2.5 seconds and the
    // world queries don't run each turn. A successful hop overwrites it with a longer wait.
    state.next_combat_hop_at = now + 2.5;

    // All flight fields must be filled before _flight_intent is called, since it works from this
    // state. The goal is cleared so that no ground route competes with the flight.
    const auto take_off = [&](const Vector3& landing) {
        nav::RouteStep step;
        step.waypoint = landing;
        step.affordance = MA::JETPACK;
        state.flight_step = step;
        state.flight_source = observer.position;
        state.flight_started_at = now;
        state.flight_departed = false;
        state.flight_watch = target.eye;
        _set_goal(state, std::nullopt, observer.position, now);
        return _flight_intent(frame, observer, state, now);
    };
    if (climber) {
        if (const auto perch = _high_ground_perch(observer, target)) {
            ++state.engagement.relocations;
            state.next_combat_hop_at = now + 10.0 + 6.0 * profile.caution;
            return take_off(*perch);
        }
    }
    const auto heading = relocation_heading(world, observer, target, profile, state.engagement);
    if (!heading) return std::nullopt;
    ++state.engagement.relocations;
    const Vector3& body = observer.position;
    // The longer hop is tried first and the shorter one only if it has no usable landing. The
    // landing must lie within 2.5 of the present height.
    for (double reach : {7.0, 5.5}) {
        const int x = static_cast<int>(std::floor(body.x + heading->x * reach));
        const int y = static_cast<int>(std::floor(body.y + heading->y * reach));
        const auto surface = world.surface(x, y, body.z, 3);
        if (!surface) continue;
        const Vector3 landing = surface->position();
        if (std::abs(landing.z - body.z) > 2.5) continue;
        // Subtracting 3 from z raises the point. Sight is tested up to this apex and then down to
        // the landing, a rough check that the arc clears walls and ceilings.
        const Vector3 apex{body.x, body.y, body.z - 3.0};
        if (!world.has_line_of_sight(observer.eye, apex) || !world.has_line_of_sight(apex, landing))
            continue;
        state.next_combat_hop_at = now + 9.0 + 6.0 * profile.caution;
        return take_off(landing);
    }
    return std::nullopt;
}

// Looks at the four directly adjacent columns for the highest ledge that can be reached by flying
// straight up and from which the target's eye is visible. Needs firm, dry ground to start from.
std::optional<Vector3> SimpleBotBrain::_high_ground_perch(const PlayerSnapshot& observer,
                                                          const PlayerSnapshot& target) const {
    if (!observer.grounded || observer.wade) return std::nullopt;
    const Vector3& body = observer.position;
    const int x = static_cast<int>(std::floor(body.x));
    const int y = static_cast<int>(std::floor(body.y));
    const int support = static_cast<int>(std::lround(body.z + nav::PLAYER_SUPPORT_OFFSET));
    // The eye offset is measured now and added to the landing, so the sight test uses the bot's
    // eye height and not its body position.
    const Vector3 eye_lift{observer.eye.x - body.x, observer.eye.y - body.y,
                           observer.eye.z - body.z};
    std::optional<Vector3> best;
    int best_rise = 0;
    for (const auto& [ox, oy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        const auto surface = world.surface(x + ox, y + oy, body.z, 8);
        if (!surface) continue;
        // z grows downward, so a positive difference is a climb: support at 60 and a ledge at 55
        // make a rise of 5. Less than 3 isn't worth a flight, and more than 8 is refused. Among
        // equal rises the first direction tried wins.
        const int rise = support - surface->support_z;
        if (rise < 3 || rise > 8 || rise <= best_rise) continue;
        if (!world.climb_column_is_clear(x, y, support, surface->support_z)) continue;
        const Vector3 landing = surface->position();
        const Vector3 eye{landing.x + eye_lift.x, landing.y + eye_lift.y, landing.z + eye_lift.z};
        if (!world.has_line_of_sight(eye, target.eye)) continue;
        best = landing;
        best_rise = rise;
    }
    return best;
}

// Allows a dodge jump after a fresh hit, and only over level ground with headroom. Although the
// method is const it changes the state passed in: a true result uses up both the damage stamp and
// the hop timer, so the caller has to carry out the jump.
bool SimpleBotBrain::_safe_tactical_hop(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer, _BotState& state,
                                        const MovementIntent& movement, double now) const {
    const BotProfile profile =
        frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
    // Any affordance other than WALK has movement needs of its own that a hop would disturb.
    if (!observer.grounded || observer.wade || movement.crouch || movement.affordance != MA::WALK)
        return false;
    if (profile.aggression < 0.4 || now < state.next_hop_at || observer.reloading ||
        observer.health > 75)
        return false;
    const double since_damage = now - observer.last_damage_at;
    // Each hit allows one hop at most: the stamp of the last hop's damage must be older than the
    // current one. The hit must also be no more than 0.8 seconds old.
    if (observer.last_damage_at <= state.last_hop_damage_at || since_damage < 0.0 ||
        since_damage > 0.8)
        return false;
    const double length = std::hypot(movement.direction.x, movement.direction.y);
    if (length < 0.5) return false;
    const Vector3 unit{movement.direction.x / length, movement.direction.y / length, 0.0};
    const Vector3& body = observer.position;
    // Probes five points, from the bot's feet to 4 ahead. Each needs a surface within 0.3 of the
    // present height, so a step, a ledge or a gap on the way stops the hop.
    for (int along = 0; along <= 4; ++along) {
        const double px = body.x + unit.x * along, py = body.y + unit.y * along;
        const auto surface = world.surface(static_cast<int>(px), static_cast<int>(py), body.z, 1);
        if (!surface || std::abs(surface->position().z - body.z) > 0.3) return false;
        // Tests four corners around the point, about the width of a body, so a wall beside the
        // path counts as well as one in it.
        for (const auto& [ox, oy] :
             {std::pair{0.45, 0.45}, {0.45, -0.45}, {-0.45, 0.45}, {-0.45, -0.45}}) {
            const int cx = static_cast<int>(px + ox), cy = static_cast<int>(py + oy);
            // Smaller z is higher, so this covers the four cells from 2 to 5 above the support,
            // the space a jumping body passes through. The lower cell next to the support isn't
            // tested.
            for (int z = surface->support_z - 5; z <= surface->support_z - 2; ++z)
                if (world.solid(cx, cy, z)) return false;
        }
    }
    state.last_hop_damage_at = observer.last_damage_at;
    // Cautious bots hop less, and the id term keeps bots out of step. A caution of 0.5 and player
    // id 3 give 3.5 + 1.0 + 0.41 = 4.91 seconds.
    state.next_hop_at =
        now + 3.5 + 2.0 * profile.caution + std::fmod(observer.player_id * 0.37, 0.7);
    return true;
}

}  // namespace kelvarn::bots
